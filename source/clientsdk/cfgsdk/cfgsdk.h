/*
 * cfgsdk - the codec between the configuration services' JSON objects and
 * the records of cfgsdk_records.h. Used by the library's command modules;
 * nothing here is exported.
 *
 * No state and no lock: any thread may call, as long as no two threads share
 * one JSON object or one caller record. Readers never take over jso; a
 * writer's result belongs to the caller. A failed json-c allocation is a
 * fatal log line (the process ends).
 *
 * Single-record readers: 1 accepted, 0 refused (nvr_disk_info: 0 / -1).
 * Fields are stored as they are accepted, so a refused record may be partly
 * written. Every refusal is one error log line naming the failed condition;
 * no line carries a password.
 *
 * Array readers take a JSON array and the caller's capacity (size):
 * - packing (video channels): refused entries are left out, the rest packed
 *   from slot 0; result: entries stored.
 * - strict (video hosts, NVR channels and hosts, templates, record-channel
 *   and disk status, alarm-control states): element i to slot i, a null
 *   element zero-fills its slot, the first refused element fails the call;
 *   result: the array's length.
 * - tolerant (DSM registrations): an over-long array is cut to size, a null
 *   or refused element zero-fills its slot; result: elements examined.
 * - performance reports: element i to slot i, a null or refused element
 *   fails the call; result: the array's length.
 * All but the tolerant reader refuse an array longer than size with -1 and
 * QK_ERROR_PARAM for the calling thread; nothing else sets an error code
 * except the whole-reply readers parse_json_net_info and parse_json_link_info.
 */
#ifndef ZOV_CFGSDK_H
#define ZOV_CFGSDK_H

#include <json-c/json.h>

#include "cfgsdk_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- device registry --------------------------------------------------- */

int json_parse_video_channel(json_object *jso, video_channel *channel);
int json_parse_video_channels(json_object *jso, video_channel *channels, int size);
/* port and dns_port: 0..65535; the channels are read with a capacity of 640. */
int json_parse_video_host(json_object *jso, video_host *host);
int json_parse_video_hosts(json_object *jso, video_host *hosts, int size);
int json_parse_dsm_register_infos(json_object *jso, dsm_register_info *infos, int size);
int json_parse_nvr_video_channel(json_object *jso, nvr_video_channel *channel);
int json_parse_nvr_video_channels(json_object *jso, nvr_video_channel *channels, int size);
int json_parse_nvr_video_host(json_object *jso, nvr_video_host *host);
int json_parse_nvr_video_hosts(json_object *jso, nvr_video_host *hosts, int size);

json_object *json_create_video_channel(const video_channel *channel);
json_object *json_create_video_channels(const video_channel *channels, int count);
/* Writes apply_type first and leaves the dynamic credentials out. */
json_object *json_create_video_host(const video_host *host);
json_object *json_create_video_hosts(const video_host *hosts, int count);
json_object *json_create_nvr_video_channel(const nvr_video_channel *channel);
json_object *json_create_nvr_video_channels(const nvr_video_channel *channels, int count);
json_object *json_create_nvr_video_host(const nvr_video_host *host);
json_object *json_create_nvr_video_hosts(const nvr_video_host *hosts, int count);

/* ---- record templates -------------------------------------------------- */

/* "times" must hold exactly ten ranges. */
int json_parse_nvr_rec_template(json_object *jso, nvr_rec_template *tmpl);
int json_parse_nvr_rec_templates(json_object *jso, nvr_rec_template *tmpls, int size);
/* Up to ten ranges; a range with a bad mask or without save_days is skipped
 * (its slot zero-filled), so are the slots past the array's end. */
int json_parse_nvr_rec_template_ex(json_object *jso, nvr_rec_template_ex *tmpl);
int json_parse_nvr_rec_templates_ex(json_object *jso, nvr_rec_template_ex *tmpls, int size);

json_object *json_create_nvr_rec_template(const nvr_rec_template *tmpl);
json_object *json_create_nvr_rec_templates(const nvr_rec_template *tmpls, int count);
/* Only the ranges that are enabled, package > 0 and save_days >= 0. */
json_object *json_create_nvr_rec_template_ex(const nvr_rec_template_ex *tmpl);
json_object *json_create_nvr_rec_templates_ex(const nvr_rec_template_ex *tmpls, int count);

/* ---- service performance ----------------------------------------------- */

int json_parse_vs_performance(json_object *jso, vs_performance *infos, int size);
int json_parse_nvr_performance(json_object *jso, nvr_performance *infos, int size);
int json_parse_tv_performance(json_object *jso, tv_performance *infos, int size);
/* 0 accepted, -1 refused; a missing "free_drive" leaves the field as it was. */
int json_parse_nvr_disk_info(json_object *jso, nvr_disk_info *info);

/* ---- platform information ---------------------------------------------- */

/* Whole replies: "ret" other than 0 becomes the thread's error code (-1);
 * "Count" -1 or below sets -1 (-1), 0 sets 0 (0), above size sets
 * QK_ERROR_PARAM (-1). Otherwise the result is "Count"; the records are read
 * when the reply holds its array, and slots below "Count" without a record
 * are zero-filled. */
int parse_json_net_info(json_object *jso, net_adapter_info *pAdapter, int size);
int parse_json_link_info(json_object *jso, link_info *pLinkInfo, int size);
json_object *json_create_link_info(const link_info *pLinkInfo, int count);

int parse_json_sys_info(json_object *jso, sys_info *pSystemInfo);
/* date and time: MAX_DATE_TIME_LEN bytes each. */
int parse_json_time_info(json_object *jso, char *date, char *time);
/* ms_id: MP_MAX_DEVID_LEN bytes. */
int json_parse_ms_info(json_object *jso, char *ms_id, int *ms_port);
int json_parse_cms_info(json_object *jso, cms_info *pCmsInfo);
int json_parse_gps_info(json_object *jso, gps_info *pGpsInfo);
/* reserved is neither read nor written. */
int json_parse_dsm_info(json_object *jso, dsm_info *pDsmInfo);
int json_parse_dev_info(json_object *jso, dev_info *pDeviceInfo);

/* ---- status reports ---------------------------------------------------- */

int json_parse_rec_channel_status(json_object *jso, nvr_rec_channel_status *info, int size);
json_object *json_create_rec_channel_status(const nvr_rec_channel_status *info, int count);
int json_parse_disk_status(json_object *jso, nvr_disk_status *info, int size);
json_object *json_create_disk_status(const nvr_disk_status *info, int count);
/* -1 when jso or the key is missing. */
int json_parse_remain_time(json_object *jso);
json_object *json_create_remain_time(int remain_time);

/* Arrays of up to 320 channels and 384 alarm inputs; the lost and vca
 * arrays fill channel_count entries, zero where they hold none. */
int json_parse_get_alarm_control_info(json_object *jso, alarm_control_info *info);
int json_parse_alarm_control_infos(json_object *jso, alarm_control_info *infos, int size);
json_object *json_create_alarm_control_info(const alarm_control_info *info);
json_object *json_create_alarm_control_infos(const alarm_control_info *infos, int count);

/* ---- TV-wall ----------------------------------------------------------- */

/* {"cmd":"save_template","param":{decoder_id, decoder_out, caption,
 * description, layouts}}; NULL for missing arguments or size <= 0. */
json_object *json_create_save_template(const char *decoder_id, int decoder_out, const tv_template_info *tmplate,
                                       const tvlayout_info *tv_outs, int size);

#ifdef __cplusplus
}
#endif

#endif
