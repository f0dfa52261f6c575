// The request record of a recording, its times, and file positions past 2 GiB.
#include <string.h>

#include "client_internal.h"
#include "media_frames.h"

int copy_media_info(mp_info *mp, const file_info *c_info) {
  if (mp == NULL) {
    OS_LOG_E("mp_info == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  if (c_info == NULL) {
    OS_LOG_E("c_info == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  mp->start_time = c_info->start_time;
  mp->end_time = c_info->end_time;
  mp->size = c_info->size;
  mp->driveno = c_info->driveno;
  mp->startcluster = c_info->startcluster;
  mp->filetype = (uint16_t)c_info->filetype;
  mp->mode = 0;
  memcpy(mp->filename, c_info->filename, sizeof mp->filename);
  // A search result is a device's text; the request must carry a terminated one.
  mp->filename[sizeof mp->filename - 1] = '\0';
  return 1;
}

int64_t vod_time_to_time_t(const vod_time *t) {
  if (t == NULL) {
    OS_LOG_E("vod_time == NULL");
    return -1;
  }
  return dvr_time_to_time_t(t);
}

int file_fseek(FILE *fp, uint32_t offset_low, int32_t offset_high, int origin) {
  if (fp == NULL) return -1;
  off_t off = (off_t)(((uint64_t)(uint32_t)offset_high << 32) | offset_low);
  return fseeko(fp, off, origin);
}

int64_t file_ftell(FILE *fp) {
  if (fp == NULL) return -1;
  return (int64_t)ftello(fp);
}
