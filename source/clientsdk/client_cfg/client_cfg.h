/*
 * client_cfg - configuration of the platform's services through a login.
 *
 * Transfers. client_sdk_cfg_send_buf addresses a request of any length to a
 * platform service by module number: start_send_buf with the first 40,960
 * bytes, send_buf idx 1, 2, ... with the rest, then get_ret_buf until the
 * platform says the reply is complete (or at once when the first reply's
 * payload is the whole of it). client_sdk_cfg_send_file sends a named file
 * in 64,000-byte pieces as the extra data of send_file idx 0, 1, ... between
 * start_send_file and stop_send_file. Every reply is a JSON text with "ret",
 * its zero, then payload bytes; a reply without that zero is refused
 * (0x0100001B). Transfers on one login run one after the other. What a
 * transfer gathers is bounded (cfg_set_transfer_limits in cfg_internal.h).
 *
 * Service commands (video server 1, NVR 136, TV 134, system 135, GPS 2,
 * VOD 131) are one export each; caller texts are escaped into the command
 * text. Results: "count" exports return the records read or -1; "flag"
 * exports 1 / 0; exceptions are said below. A non-zero "ret" of a service
 * reached by the transfer becomes the thread's error code.
 *
 * client_sdk_get_config and client_sdk_get_config_ex read the recorded time
 * span (type 20011) and the month distribution (type 50001); other types are
 * refused with 0x01000007.
 */
#ifndef ZOV_CLIENT_CFG_H
#define ZOV_CLIENT_CFG_H

#include "cfgsdk_records.h"
#include "clientsdk.h"

/* Caller buffers of reply texts: username and password of
 * client_sdk_cfg_get_user_info hold MAX_USERNAME_LEN / MAX_PASSWORD_LEN
 * bytes, the router document MP_MAX_DATA_LEN, the system type of
 * client_sdk_get_sys_use_percent CFG_SYSTEM_TYPE_LEN. A longer reply text
 * fails the call and writes nothing. */
#define CFG_SYSTEM_TYPE_LEN 260

/* A change of one network adapter (client_sdk_cfg_set_net_info). */
typedef struct net_info_modify {
  char ip[MAX_IP_LEN];
  char mask[MAX_IP_LEN];
  char gateway[MAX_IP_LEN];
  char mac[MP_MAX_DEVID_LEN];
  char adapter_name[MP_MAX_DEVID_LEN];
  int32_t operate_type;
  char ip_need_to_be_modified[MAX_IP_LEN];
} net_info_modify;
#ifdef __cplusplus
static_assert(sizeof(net_info_modify) == 188, "net_info_modify is shared with applications");
#else
_Static_assert(sizeof(net_info_modify) == 188, "net_info_modify is shared with applications");
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- transfers ------------------------------------------------------------ */

/* The reply payload's length (written to recv_data, nothing appended), or
 * -1. size and recv_size below 0 are refused (0x01000002) before sending;
 * a reply longer than recv_size fails with 0x01000002. */
CLIENT_API int client_sdk_cfg_send_buf(handle_qk loginfd, uint8_t module, const void *send_data, int size,
                                       void *recv_data, int recv_size);
/* The reply payload's length (and *out a new buffer, freed with
 * client_sdk_free_inner_buf; NULL when no payload came), or -1 with
 * nothing handed out. */
CLIENT_API int client_sdk_cfg_send_buf_ex(handle_qk loginfd, uint8_t module, const void *data, int size, void **out,
                                          int *out_size);
/* 1 when every piece and the closing command were accepted, 0 otherwise
 * (no closing command after a refused piece). */
CLIENT_API int client_sdk_cfg_send_file(handle_qk loginfd, const char *filename, const void *data, int size);

/* ---- device configuration reads ------------------------------------------- */

CLIENT_API int client_sdk_get_config(handle_qk loginfd, int command_type, void *record, int size);
CLIENT_API int client_sdk_get_config_ex(handle_qk loginfd, int command_type, int channel, const void *in, int in_size,
                                        void *out, int out_size);

/* ---- video-server service (module 1) --------------------------------------- */

/* Record lists: an array of more than max records fails with 0x01000002. */
CLIENT_API int client_sdk_cfg_vs_get_all_video_host(handle_qk loginfd, video_host *hosts, int max);
CLIENT_API int client_sdk_cfg_vs_get_video_host_by_id(handle_qk loginfd, const char *id, video_host *host);
CLIENT_API int client_sdk_cfg_vs_add_video_host(handle_qk loginfd, const video_host *hosts, int count);
CLIENT_API int client_sdk_cfg_vs_modify_video_host(handle_qk loginfd, const video_host *hosts, int count);
CLIENT_API int client_sdk_cfg_vs_del_video_host_by_id(handle_qk loginfd, const char *const *ids, int count);
CLIENT_API int client_sdk_cfg_vs_del_all_video_host(handle_qk loginfd);
CLIENT_API int client_sdk_cfg_vs_add_video_channels(handle_qk loginfd, const char *host_id,
                                                    const video_channel *channels, int count);
CLIENT_API int client_sdk_cfg_vs_modify_video_channel(handle_qk loginfd, const char *host_id,
                                                      const video_channel *channel);
CLIENT_API int client_sdk_cfg_vs_del_video_channel(handle_qk loginfd, const char *host_id, int num, int data_type);
CLIENT_API int client_sdk_cfg_vs_del_all_video_channel(handle_qk loginfd, const char *host_id);
CLIENT_API int client_sdk_cfg_get_vs_performance(handle_qk loginfd, vs_performance *entries, int max);
/* Reads the first max registrations of a longer list. */
CLIENT_API int client_sdk_cfg_get_all_dsm_register_infos(handle_qk loginfd, dsm_register_info *infos, int max);
/* The service's reply text as it came, with its zero, when it fits size. */
CLIENT_API int client_sdk_vs_get_all_channel_status_from_json(handle_qk loginfd, char *buf, int size);

/* ---- NVR service (module 136) ---------------------------------------------- */

CLIENT_API int client_sdk_cfg_nvr_get_all_video_host(handle_qk loginfd, nvr_video_host *hosts, int max);
CLIENT_API int client_sdk_cfg_nvr_get_video_host_by_id(handle_qk loginfd, const char *id, nvr_video_host *host);
CLIENT_API int client_sdk_cfg_nvr_add_video_host(handle_qk loginfd, const nvr_video_host *hosts, int count);
CLIENT_API int client_sdk_cfg_nvr_modify_video_host(handle_qk loginfd, const nvr_video_host *hosts, int count);
CLIENT_API int client_sdk_cfg_nvr_del_video_host_by_id(handle_qk loginfd, const char *const *ids, int count);
CLIENT_API int client_sdk_cfg_nvr_del_all_video_host(handle_qk loginfd);
CLIENT_API int client_sdk_cfg_nvr_add_video_channel(handle_qk loginfd, const char *host_id,
                                                    const nvr_video_channel *channels, int count);
CLIENT_API int client_sdk_cfg_nvr_modify_video_channel(handle_qk loginfd, const char *host_id,
                                                       const nvr_video_channel *channels, int count);
CLIENT_API int client_sdk_cfg_nvr_del_video_channel(handle_qk loginfd, const char *host_id, int num, int data_type);
CLIENT_API int client_sdk_cfg_nvr_del_all_video_channel(handle_qk loginfd, const char *host_id);
CLIENT_API int client_sdk_cfg_nvr_get_all_rec_template(handle_qk loginfd, nvr_rec_template *templates, int max);
CLIENT_API int client_sdk_cfg_nvr_get_rec_template_by_id(handle_qk loginfd, const char *id,
                                                         nvr_rec_template *rec_template);
CLIENT_API int client_sdk_cfg_nvr_add_rec_template(handle_qk loginfd, const nvr_rec_template *templates, int count);
CLIENT_API int client_sdk_cfg_nvr_modify_rec_template(handle_qk loginfd, const nvr_rec_template *templates, int count);
CLIENT_API int client_sdk_cfg_nvr_add_rec_template_ex(handle_qk loginfd, const nvr_rec_template_ex *templates,
                                                      int count);
CLIENT_API int client_sdk_cfg_nvr_modify_rec_template_ex(handle_qk loginfd, const nvr_rec_template_ex *templates,
                                                         int count);
CLIENT_API int client_sdk_cfg_nvr_del_rec_template_by_id(handle_qk loginfd, const char *const *ids, int count);
CLIENT_API int client_sdk_cfg_nvr_del_all_rec_template(handle_qk loginfd);
CLIENT_API int client_sdk_cfg_get_nvr_performance(handle_qk loginfd, nvr_performance *entries, int max);
/* 0 filled, -1 failure. */
CLIENT_API int client_sdk_cfg_get_nvr_diskinfo(handle_qk loginfd, nvr_disk_info *info);
CLIENT_API int client_sdk_cfg_nvr_set_dsk_pre_alarm_data(handle_qk loginfd, int value);
/* The value comes as the reply's "ret"; -1 or none fails (code -1). */
CLIENT_API int client_sdk_cfg_nvr_get_dsk_pre_alarm_data(handle_qk loginfd, int *value);

/* ---- TV service (module 134) and the merged report ------------------------- */

CLIENT_API int client_sdk_cfg_get_tv_performance(handle_qk loginfd, tv_performance *entries, int max);
/* {"vs":..,"nvr":{"record":..,"disk":..},"tv":..}: a part whose service
 * fails is left out; without the video-server part the call fails. */
CLIENT_API int client_sdk_get_all_status_from_json(handle_qk loginfd, char *buf, int size);

/* ---- system service (module 135) ------------------------------------------- */

CLIENT_API int client_sdk_cfg_stop_app(handle_qk loginfd);
CLIENT_API int client_sdk_cfg_stop_dev(handle_qk loginfd);
CLIENT_API int client_sdk_cfg_change_sys_time(handle_qk loginfd, const char *date, const char *time);
/* Each text below MAX_USERNAME_LEN / MAX_PASSWORD_LEN bytes. */
CLIENT_API int client_sdk_cfg_set_user_info(handle_qk loginfd, const char *username, const char *old_password,
                                            const char *new_password);
CLIENT_API int client_sdk_cfg_get_user_info(handle_qk loginfd, char *username, char *password);
CLIENT_API int client_sdk_cfg_set_net_info(handle_qk loginfd, const net_info_modify *ip);
CLIENT_API int client_sdk_cfg_get_net_info(handle_qk loginfd, net_adapter_info *adapters, int max);
CLIENT_API int client_sdk_cfg_get_sys_info(handle_qk loginfd, sys_info *info);
/* date and time: MAX_DATE_TIME_LEN bytes each. */
CLIENT_API int client_sdk_cfg_get_time_info(handle_qk loginfd, char *date, char *time);
CLIENT_API int client_sdk_cfg_set_ms_info(handle_qk loginfd, const char *ms_id, int port);
/* ms_id: MP_MAX_DEVID_LEN bytes. */
CLIENT_API int client_sdk_cfg_get_ms_info(handle_qk loginfd, char *ms_id, int *port);
CLIENT_API int client_sdk_cfg_set_link_info(handle_qk loginfd, const link_info *links, int count);
CLIENT_API int client_sdk_cfg_get_link_info(handle_qk loginfd, link_info *links, int max);
CLIENT_API int client_sdk_cfg_set_router_info(handle_qk loginfd, const char *xml_string);
CLIENT_API int client_sdk_cfg_get_router_info(handle_qk loginfd, char *xml_string);
CLIENT_API int client_sdk_cfg_set_cms_info(handle_qk loginfd, const cms_info *info);
CLIENT_API int client_sdk_cfg_get_cms_info(handle_qk loginfd, cms_info *info);
CLIENT_API int client_sdk_cfg_set_gps_info(handle_qk loginfd, const gps_info *info);
/* The same command to the GPS service (module 2). */
CLIENT_API int client_sdk_cfg_set_gps_info_ex(handle_qk loginfd, const gps_info *info);
CLIENT_API int client_sdk_cfg_get_gps_info(handle_qk loginfd, gps_info *info);
CLIENT_API int client_sdk_cfg_set_dsm_info(handle_qk loginfd, const dsm_info *info);
/* The same command to the video-server service (module 1). */
CLIENT_API int client_sdk_cfg_set_dsm_info_ex(handle_qk loginfd, const dsm_info *info);
/* 0 filled, 1 the service answered "ret" 1 (record untouched), -1 failure. */
CLIENT_API int client_sdk_cfg_get_dsm_info(handle_qk loginfd, dsm_info *info);
/* operate_type 0, 1 or 2, passed through. */
CLIENT_API int client_sdk_cfg_operate_oracle(handle_qk loginfd, int operate_type);
CLIENT_API int client_sdk_cfg_operate_tomcat(handle_qk loginfd, int operate_type);
/* The reply's "status" (-1 when it has none), -1 on failure. */
CLIENT_API int client_sdk_cfg_get_oracle_status(handle_qk loginfd);
CLIENT_API int client_sdk_cfg_get_tomcat_status(handle_qk loginfd);

/* ---- host commands (the login's module) ------------------------------------ */

CLIENT_API int client_sdk_cfg_restart_app(handle_qk loginfd);
CLIENT_API int client_sdk_cfg_restart_dev(handle_qk loginfd);
CLIENT_API int client_sdk_cfg_restart_network(handle_qk loginfd);
/* The device scan: start, one device per call, stop. */
CLIENT_API int client_sdk_cfg_get_all_dev_info(handle_qk loginfd);
CLIENT_API int client_sdk_cfg_get_next_dev_info(handle_qk loginfd, dev_info *info);
CLIENT_API int client_sdk_cfg_stop_get_all_dev_info(handle_qk loginfd);
CLIENT_API int client_sdk_cfg_reload_router(handle_qk loginfd, const char *filename);
/* The file (client_sdk_cfg_send_file), then the reload command. */
CLIENT_API int client_sdk_cfg_set_alarm_control(handle_qk loginfd, const char *filename, const void *buf, int len);
/* Numbers missing from the reply are -1; system_type holds
 * CFG_SYSTEM_TYPE_LEN bytes (left as it was when the reply has none). */
CLIENT_API int client_sdk_get_sys_use_percent(handle_qk loginfd, int *cpu_use, int *mem_use, int64_t *mem_total_size,
                                              int64_t *disk_total_size, int64_t *disk_free_size, int *handle_count,
                                              char *system_type);
CLIENT_API int client_sdk_update_msg_proxy_mq_config(handle_qk loginfd, const char *content);
/* str_ch_list must be one JSON value (0x01000002 otherwise). */
CLIENT_API int client_sdk_cfg_get_channels_angle(handle_qk loginfd, const char *str_ch_list);
/* An XML command to the VOD service (module 131); 1 when it answered "ok"
 * (link_num set when the reply holds it), 0 otherwise. */
CLIENT_API int client_sdk_get_vod_link_num(handle_qk loginfd, int type, int *link_num);

#ifdef __cplusplus
}
#endif

#endif
