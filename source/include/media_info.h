/*
 * Records of recordings that travel whole: the request record of playback and
 * download (mp_info) and the recording-search result (file_info in its three
 * lengths). Both sides of a wire or a file see these bytes, so the layout is
 * fixed and little-endian; the serializers below write and read it field by
 * field, independent of the host's byte order and padding.
 */
#ifndef ZOV_MEDIA_INFO_H
#define ZOV_MEDIA_INFO_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vod_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MEDIA_FILENAME_LEN 260

/* 300 bytes. */
typedef struct mp_info {
  vod_time start_time;
  vod_time end_time;
  uint32_t size;
  uint32_t driveno;
  uint32_t startcluster;
  uint16_t filetype;
  uint16_t mode; /* 0 for a download; a playback request sets it */
  char filename[MEDIA_FILENAME_LEN];
} mp_info;

/* 416 bytes: the record of client_sdk_find_next_file and _ex. */
typedef struct file_info {
  uint32_t ch;
  char filename[MEDIA_FILENAME_LEN];
  uint32_t size;
  vod_time start_time;
  vod_time end_time;
  uint32_t driveno;
  uint32_t startcluster;
  uint32_t filetype;
  char pbtData[40];
  char devid[60];
  vod_time lock_time;
} file_info;

/* 420 bytes (_ex2). */
typedef struct file_info_ex2 {
  file_info base;
  int32_t level;
} file_info_ex2;

/* 436 bytes (_ex3 and _v3). */
typedef struct file_info_ex3 {
  file_info base;
  int32_t level;
  int32_t operate;
  vod_time operate_time;
} file_info_ex3;

#define MP_INFO_LEN 300
#define FILE_INFO_LEN 416
#define FILE_INFO_EX2_LEN 420
#define FILE_INFO_EX3_LEN 436

#ifdef __cplusplus
static_assert(sizeof(vod_time) == 12, "vod_time is six u16");
static_assert(sizeof(mp_info) == MP_INFO_LEN, "mp_info");
static_assert(offsetof(mp_info, filetype) == 36 && offsetof(mp_info, filename) == 40, "mp_info layout");
static_assert(sizeof(file_info) == FILE_INFO_LEN, "file_info");
static_assert(offsetof(file_info, start_time) == 268 && offsetof(file_info, pbtData) == 304 &&
                  offsetof(file_info, lock_time) == 404,
              "file_info layout");
static_assert(sizeof(file_info_ex2) == FILE_INFO_EX2_LEN, "file_info_ex2");
static_assert(sizeof(file_info_ex3) == FILE_INFO_EX3_LEN, "file_info_ex3");
#else
_Static_assert(sizeof(mp_info) == MP_INFO_LEN, "mp_info");
_Static_assert(sizeof(file_info) == FILE_INFO_LEN, "file_info");
_Static_assert(sizeof(file_info_ex2) == FILE_INFO_EX2_LEN, "file_info_ex2");
_Static_assert(sizeof(file_info_ex3) == FILE_INFO_EX3_LEN, "file_info_ex3");
#endif

/* ---- little-endian field writers and readers --------------------------- */

static inline uint8_t *media_put_u16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  return p + 2;
}
static inline uint8_t *media_put_u32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
  return p + 4;
}
static inline uint8_t *media_put_bytes(uint8_t *p, const void *src, size_t n) {
  memcpy(p, src, n);
  return p + n;
}
static inline uint8_t *media_put_vod_time(uint8_t *p, const vod_time *t) {
  p = media_put_u16(p, t->year);
  p = media_put_u16(p, t->month);
  p = media_put_u16(p, t->day);
  p = media_put_u16(p, t->hour);
  p = media_put_u16(p, t->minute);
  return media_put_u16(p, t->second);
}
static inline const uint8_t *media_get_u16(const uint8_t *p, uint16_t *v) {
  *v = (uint16_t)(p[0] | (p[1] << 8));
  return p + 2;
}
static inline const uint8_t *media_get_u32(const uint8_t *p, uint32_t *v) {
  *v = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
  return p + 4;
}
static inline const uint8_t *media_get_bytes(const uint8_t *p, void *dst, size_t n) {
  memcpy(dst, p, n);
  return p + n;
}
static inline const uint8_t *media_get_vod_time(const uint8_t *p, vod_time *t) {
  p = media_get_u16(p, &t->year);
  p = media_get_u16(p, &t->month);
  p = media_get_u16(p, &t->day);
  p = media_get_u16(p, &t->hour);
  p = media_get_u16(p, &t->minute);
  return media_get_u16(p, &t->second);
}

/* ---- mp_info ------------------------------------------------------------ */

/* Writes MP_INFO_LEN bytes. */
static inline void mp_info_serialize(const mp_info *m, uint8_t *out) {
  uint8_t *p = media_put_vod_time(out, &m->start_time);
  p = media_put_vod_time(p, &m->end_time);
  p = media_put_u32(p, m->size);
  p = media_put_u32(p, m->driveno);
  p = media_put_u32(p, m->startcluster);
  p = media_put_u16(p, m->filetype);
  p = media_put_u16(p, m->mode);
  media_put_bytes(p, m->filename, MEDIA_FILENAME_LEN);
}

/* Reads MP_INFO_LEN bytes. */
static inline void mp_info_parse(const uint8_t *in, mp_info *m) {
  const uint8_t *p = media_get_vod_time(in, &m->start_time);
  p = media_get_vod_time(p, &m->end_time);
  p = media_get_u32(p, &m->size);
  p = media_get_u32(p, &m->driveno);
  p = media_get_u32(p, &m->startcluster);
  p = media_get_u16(p, &m->filetype);
  p = media_get_u16(p, &m->mode);
  media_get_bytes(p, m->filename, MEDIA_FILENAME_LEN);
}

/* ---- file_info ---------------------------------------------------------- */
/*
 * `len` is the record length the caller exchanges: FILE_INFO_LEN,
 * FILE_INFO_EX2_LEN or FILE_INFO_EX3_LEN; the fields a shorter record lacks
 * are neither written nor read (a parse leaves them zero). Any other length
 * gives 0 and touches nothing; success gives len.
 */
static inline int file_info_serialize(const file_info_ex3 *f, int len, uint8_t *out) {
  if (len != FILE_INFO_LEN && len != FILE_INFO_EX2_LEN && len != FILE_INFO_EX3_LEN) return 0;
  const file_info *b = &f->base;
  uint8_t *p = media_put_u32(out, b->ch);
  p = media_put_bytes(p, b->filename, MEDIA_FILENAME_LEN);
  p = media_put_u32(p, b->size);
  p = media_put_vod_time(p, &b->start_time);
  p = media_put_vod_time(p, &b->end_time);
  p = media_put_u32(p, b->driveno);
  p = media_put_u32(p, b->startcluster);
  p = media_put_u32(p, b->filetype);
  p = media_put_bytes(p, b->pbtData, sizeof b->pbtData);
  p = media_put_bytes(p, b->devid, sizeof b->devid);
  p = media_put_vod_time(p, &b->lock_time);
  if (len >= FILE_INFO_EX2_LEN) p = media_put_u32(p, (uint32_t)f->level);
  if (len >= FILE_INFO_EX3_LEN) {
    p = media_put_u32(p, (uint32_t)f->operate);
    media_put_vod_time(p, &f->operate_time);
  }
  return len;
}

static inline int file_info_parse(const uint8_t *in, int len, file_info_ex3 *f) {
  if (len != FILE_INFO_LEN && len != FILE_INFO_EX2_LEN && len != FILE_INFO_EX3_LEN) return 0;
  memset(f, 0, sizeof *f);
  file_info *b = &f->base;
  const uint8_t *p = media_get_u32(in, &b->ch);
  p = media_get_bytes(p, b->filename, MEDIA_FILENAME_LEN);
  p = media_get_u32(p, &b->size);
  p = media_get_vod_time(p, &b->start_time);
  p = media_get_vod_time(p, &b->end_time);
  p = media_get_u32(p, &b->driveno);
  p = media_get_u32(p, &b->startcluster);
  p = media_get_u32(p, &b->filetype);
  p = media_get_bytes(p, b->pbtData, sizeof b->pbtData);
  p = media_get_bytes(p, b->devid, sizeof b->devid);
  p = media_get_vod_time(p, &b->lock_time);
  uint32_t v;
  if (len >= FILE_INFO_EX2_LEN) {
    p = media_get_u32(p, &v);
    f->level = (int32_t)v;
  }
  if (len >= FILE_INFO_EX3_LEN) {
    p = media_get_u32(p, &v);
    f->operate = (int32_t)v;
    media_get_vod_time(p, &f->operate_time);
  }
  return len;
}

#ifdef __cplusplus
}
#endif

#endif
