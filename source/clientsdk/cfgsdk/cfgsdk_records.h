/*
 * Records of the platform's configuration services as the client library
 * hands them to the application: fixed layouts in the caller's memory.
 *
 * Texts are zero-terminated character arrays; numbers are signed 32-bit
 * unless their type says otherwise. A number the service left out reads as
 * -1 (rec_ms_port: 0). Counts name how many leading entries of an array are
 * valid; slots that a reply left empty (a JSON null, a skipped time range)
 * are zero-filled.
 */
#ifndef ZOV_CFGSDK_RECORDS_H
#define ZOV_CFGSDK_RECORDS_H

#include <stdint.h>

#ifndef MP_MAX_DEVID_LEN
/* Size of a whole field with its terminator, so 59 characters fit. An earlier definition wins, but
   one with another value makes the size checks below fail to compile. */
#define MP_MAX_DEVID_LEN 60
#endif
#ifndef MP_MAX_DATA_LEN
/* Counts characters without the terminator, which is why cms_info.url adds one byte. */
#define MP_MAX_DATA_LEN 64512
#endif
#ifndef MAX_PATH
/* The Windows headers define the same name with the same value; the guard avoids a second
   definition. */
#define MAX_PATH 260
#endif
#define MAX_IP_LEN 16
#define MAX_USERNAME_LEN 60
/* Must stay equal to MAX_USERNAME_LEN: the registry's reader of dynamic logins takes both fields
   as arrays of that length, and a different size would not compile. */
#define MAX_PASSWORD_LEN 60
#define MAX_DEV_ID_LEN 64
/* From here the lengths of template names, weekdays, months and time strings leave out the
   terminator, and the arrays add 1 for it. */
#define MAX_REC_TEMPLATE_NAME_LEN 100
#define MAX_WEEKDAY 7
#define MAX_MONTH 12
#define MAX_TIME_STRING_LEN 8
#define MAX_REC_TEMPLATE_TIME_NUM 10
/* Counts the terminator again: the description array has exactly this size. */
#define MAX_DESCRIPTION 120
/* Channels a video host or an NVR host holds. */
#define MAX_HOST_CHANNEL_NUM 640
/* Entries of an alarm-control state. */
#define MAX_ALARM_CONTROL_CHANNEL_NUM 320
/* Has its own limit, so a loop over alarm_in must not borrow the 320 of the video arrays. */
#define MAX_ALARM_CONTROL_IN_NUM 384
/* Bytes of each of the caller's date and time buffers of the time reader. */
#define MAX_DATE_TIME_LEN 64
/* Highest count of characters in a version text of sys_info. */
#define MAX_VERSION_TEXT_LEN 16

#ifdef __cplusplus
/* Breaks the build when a field is added, resized or reordered so that the total changes. A swap
   of two fields of equal size passes unnoticed, so the order has to be guarded by hand. */
#define CFGSDK_SIZE(rec, n) static_assert(sizeof(rec) == (n), #rec " is shared with applications")
extern "C" {
#else
#define CFGSDK_SIZE(rec, n) _Static_assert(sizeof(rec) == (n), #rec " is shared with applications")
#endif

/* ---- device registry --------------------------------------------------- */

typedef struct video_channel {
  /* The reader refuses a channel when one of these nine numbers is missing or -1. */
  int32_t num;
  int32_t conn_type;
  int32_t data_type;
  int32_t buf_num;
  int32_t delay_num;
  int32_t protocol_type;
  int32_t ptz_addr;
  int32_t com_port;
  int32_t baudrate;
} video_channel;
CFGSDK_SIZE(video_channel, 36);

/* Has no padding: the two 16-bit ports together make up 4 bytes, so dns_type falls on offset 284
   and channels on 348, both multiples of 4. Moving one port alone would shift the layout. */
typedef struct video_host {
  char id[MP_MAX_DEVID_LEN];
  int32_t type;
  int32_t apply_type;
  char ip[MAX_IP_LEN];
  uint16_t port;
  char username[MAX_USERNAME_LEN];
  char password[MAX_PASSWORD_LEN];
  char dns[MP_MAX_DEVID_LEN];
  char dns_ip[MAX_IP_LEN];
  uint16_t dns_port;
  int32_t dns_type;
  char product_id[MP_MAX_DEVID_LEN];
  video_channel channels[MAX_HOST_CHANNEL_NUM];
  /* The reader may store fewer channels than the JSON array holds. The writer refuses values
     outside 0 to 640. */
  int32_t channels_count;
  /* An empty text means that the reply did not carry the member. */
  char dynamic_username[MAX_USERNAME_LEN];
  char dynamic_password[MAX_PASSWORD_LEN];
} video_host;
CFGSDK_SIZE(video_host, 23512);

typedef struct dsm_register_info {
  char host_id[MP_MAX_DEVID_LEN];
  char factory_id[MP_MAX_DEVID_LEN];
  int32_t is_register;
} dsm_register_info;
CFGSDK_SIZE(dsm_register_info, 124);

typedef struct nvr_video_channel {
  int32_t num;
  int32_t data_type;
  char template_id[MP_MAX_DEVID_LEN];
} nvr_video_channel;
CFGSDK_SIZE(nvr_video_channel, 68);

/* 640 channels of 68 bytes take 43520 of the 43848 bytes, so an array of hosts grows quickly. */
typedef struct nvr_video_host {
  char dev_id[MP_MAX_DEVID_LEN];
  char dev_username[MAX_USERNAME_LEN];
  char dev_password[MAX_PASSWORD_LEN];
  char dev_ms_id[MP_MAX_DEVID_LEN];
  char rec_ms_id[MP_MAX_DEVID_LEN];
  char rec_ms_ip[MAX_IP_LEN];
  /* 0 marks a missing port here, so a reply with port 0 is refused. */
  int32_t rec_ms_port;
  int32_t is_static_link;
  nvr_video_channel rec_channels[MAX_HOST_CHANNEL_NUM];
  int32_t channels_count;
} nvr_video_host;
CFGSDK_SIZE(nvr_video_host, 43848);

/* ---- record templates -------------------------------------------------- */

typedef struct nvr_rec_time {
  int32_t enabled;
  /* The two 9-byte texts end at offset 22, and 2 bytes of padding bring the record to 24. */
  char begin[MAX_TIME_STRING_LEN + 1];
  char end[MAX_TIME_STRING_LEN + 1];
} nvr_rec_time;
CFGSDK_SIZE(nvr_rec_time, 24);

/* Three bytes of padding follow id, 101 bytes, and three more follow month, so that times and
   package_time start on multiples of 4. */
typedef struct nvr_rec_template {
  char id[MAX_REC_TEMPLATE_NAME_LEN + 1];
  nvr_rec_time times[MAX_REC_TEMPLATE_TIME_NUM];
  char week_day[MAX_WEEKDAY + 1];
  char month[MAX_MONTH + 1];
  int32_t package_time;
} nvr_rec_template;
CFGSDK_SIZE(nvr_rec_template, 372);

/* Unlike nvr_rec_time, each range carries its own months, weekdays, package time and days to keep. */
typedef struct nvr_rec_time_ex {
  int32_t enabled;
  char begin[MAX_TIME_STRING_LEN + 1];
  char end[MAX_TIME_STRING_LEN + 1];
  char month[MAX_MONTH + 1];
  int32_t package_time;
  int32_t save_days;
  char week_day[MAX_WEEKDAY + 1];
} nvr_rec_time_ex;
CFGSDK_SIZE(nvr_rec_time_ex, 52);

/* Ten ranges of 52 bytes make it 280 bytes larger than nvr_rec_template, so the two types cannot
   stand in for each other. */
typedef struct nvr_rec_template_ex {
  char id[MAX_REC_TEMPLATE_NAME_LEN + 1];
  nvr_rec_time_ex times[MAX_REC_TEMPLATE_TIME_NUM];
  char week_day[MAX_WEEKDAY + 1];
  char month[MAX_MONTH + 1];
  int32_t package_time; /* that of the last range read */
} nvr_rec_template_ex;
CFGSDK_SIZE(nvr_rec_template_ex, 652);

/* ---- service performance ----------------------------------------------- */

typedef struct vs_performance {
  char host_id[MP_MAX_DEVID_LEN];
  int32_t channel_count;
  int32_t io_speed;
} vs_performance;
CFGSDK_SIZE(vs_performance, 68);

typedef struct nvr_performance {
  char host_id[MP_MAX_DEVID_LEN];
  int32_t ch;
  int32_t data_type;
  int32_t io_speed;
} nvr_performance;
CFGSDK_SIZE(nvr_performance, 72);

typedef struct tv_performance {
  char decoder_id[MP_MAX_DEVID_LEN];
  int32_t io_speed;
} tv_performance;
CFGSDK_SIZE(tv_performance, 64);

/* The 64-bit sizes need 8-byte alignment: 4 bytes of padding follow is_free and 4 follow
   free_drive, giving 296. An ABI that aligns int64_t to 4 would fail the check. */
typedef struct nvr_disk_info {
  int32_t is_free;
  int64_t all_space;
  int64_t cfg_space;
  int64_t free_space;
  char free_drive[MAX_PATH];
} nvr_disk_info;
CFGSDK_SIZE(nvr_disk_info, 296);

/* ---- platform information ---------------------------------------------- */

typedef struct net_adapter_info {
  /* The reader's macros turn field names into JSON keys, so renaming a field, even just its
     capitals, changes the key that is looked up. */
  char IP_Address[MAX_IP_LEN];
  char IP_Mask[MAX_IP_LEN];
  char GateWay[MAX_IP_LEN];
  char MAC[MP_MAX_DEVID_LEN];
  char AdapterName[MP_MAX_DEVID_LEN];
  char AdapterName_Num[MP_MAX_DEVID_LEN];
  char AdapterDesc[MAX_PATH];
  int32_t Bond_Status;
} net_adapter_info;
CFGSDK_SIZE(net_adapter_info, 492);

/* Holds only characters, so it has no padding and its odd size of 581 is exact. */
typedef struct sys_info {
  char video_versioninfo[MAX_PATH];
  char versioninfo[MAX_PATH];
  char devid[MP_MAX_DEVID_LEN + 1];
} sys_info;
CFGSDK_SIZE(sys_info, 581);

typedef struct link_info {
  char id[MP_MAX_DEVID_LEN];
  char ip[MAX_IP_LEN];
  int32_t port;
} link_info;
CFGSDK_SIZE(link_info, 80);

/* One record takes 64753 bytes, nearly all of it for url, which matters for where a caller places
   it. */
typedef struct cms_info {
  char driver[MP_MAX_DEVID_LEN];
  char username[MAX_USERNAME_LEN];
  char password[MAX_PASSWORD_LEN];
  char testTable[MP_MAX_DEVID_LEN];
  char url[MP_MAX_DATA_LEN + 1];
} cms_info;
CFGSDK_SIZE(cms_info, 64753);

typedef struct gps_info {
  char url[MAX_PATH];
  int32_t interval;
} gps_info;
CFGSDK_SIZE(gps_info, 264);

typedef struct dsm_info {
  int32_t reserved;
  int32_t enabled;
  char username[MAX_USERNAME_LEN];
  char password[MAX_PASSWORD_LEN];
  char ip[MAX_IP_LEN];
  int32_t port;
} dsm_info;
CFGSDK_SIZE(dsm_info, 148);

typedef struct dev_info {
  int32_t type_used_by_client;
  int32_t type;
  char ip[MAX_IP_LEN];
  char mask[MAX_IP_LEN];
  char gateway[MAX_IP_LEN];
  char dns[MAX_IP_LEN];
  char mac[MP_MAX_DEVID_LEN];
  char id[MAX_DEV_ID_LEN];
  int32_t port;
  int32_t channel_num;
} dev_info;
CFGSDK_SIZE(dev_info, 204);

/* ---- status reports ---------------------------------------------------- */

typedef struct nvr_rec_channel_status {
  char host_id[MP_MAX_DEVID_LEN];
  int32_t ch;
  int32_t data_type;
  char vs_id[MP_MAX_DEVID_LEN];
  char ms_id[MP_MAX_DEVID_LEN];
  char ms_ip[MAX_IP_LEN];
  int32_t ms_port;
  int32_t file_type;
  int32_t is_rec;
  int32_t rec_error_type;
} nvr_rec_channel_status;
CFGSDK_SIZE(nvr_rec_channel_status, 220);

/* The sizes are 32-bit here and 64-bit in nvr_disk_info, and the path field is named free_driver
   instead of free_drive. */
typedef struct nvr_disk_status {
  char free_driver[MAX_PATH];
  int32_t all_space;
  int32_t free_space;
} nvr_disk_status;
CFGSDK_SIZE(nvr_disk_status, 268);

/* Three arrays of 320 numbers and one of 384 make up 5376 of the 5444 bytes. */
typedef struct alarm_control_info {
  char host_id[MP_MAX_DEVID_LEN];
  int32_t channel_count;
  int32_t video_channel_move[MAX_ALARM_CONTROL_CHANNEL_NUM];
  int32_t video_channel_lost[MAX_ALARM_CONTROL_CHANNEL_NUM];
  int32_t video_channel_vca[MAX_ALARM_CONTROL_CHANNEL_NUM];
  int32_t alarm_in_count;
  int32_t alarm_in[MAX_ALARM_CONTROL_IN_NUM];
} alarm_control_info;
CFGSDK_SIZE(alarm_control_info, 5444);

/* ---- TV-wall templates ------------------------------------------------- */

typedef struct tv_template_info {
  char caption[MP_MAX_DEVID_LEN];
  char description[MAX_DESCRIPTION];
} tv_template_info;
CFGSDK_SIZE(tv_template_info, 180);

/* Four bytes of padding after region_no align the doubles to 8. */
typedef struct tvlayout_info {
  int32_t region_no;
  double top;
  double left;
  double width;
  double height;
} tvlayout_info;
CFGSDK_SIZE(tvlayout_info, 40);

#ifdef __cplusplus
}
#endif

#undef CFGSDK_SIZE

#endif
