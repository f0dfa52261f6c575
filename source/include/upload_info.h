/*
 * Records of the upload exports: the caller's records (vs_upload_param and
 * the two face_param records, passed by address) and the bytes the uploads
 * put on a link (the uploader's 288-byte request record, the uploader's
 * byte-count attribute, the recording upload's fixed attributes). Wire bytes
 * are little-endian and written and read field by field by the serializers
 * below, independent of the host's byte order and padding.
 */
#ifndef ZOV_UPLOAD_INFO_H
#define ZOV_UPLOAD_INFO_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "media_info.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPLOAD_PATH_LEN 260
#define MAX_FACE_DVR_NUM 64
#define MAX_FACE_DEV_CH 16
#define MP_MAX_FACELIB 64

/* ---- caller records ----------------------------------------------------- */

typedef struct vs_upload_param {
  char dev_id[60];
  char client_sup_id[60];
  char ip[16];
  uint16_t port;
  char dev_sup_id[60];
  char username[60];
  char password[60];
  char filename[UPLOAD_PATH_LEN];
  int32_t pathtype; /* 0: filename is a local path */
} vs_upload_param;

typedef struct face_lib_info {
  char libuuid[64];
  char libversion[64];
  int32_t model;
  int32_t facekey;
  int32_t libkey;
} face_lib_info;

typedef struct face_dev_ch {
  int32_t ch;
  face_lib_info facelib[MP_MAX_FACELIB];
  int32_t count;
} face_dev_ch;

typedef struct face_host_info {
  char host_id[60];
  face_dev_ch dev_ch[MAX_FACE_DEV_CH];
  int32_t count;
} face_host_info;

/* Type 0: a face library for several hosts and channels. */
typedef struct face_lib_param {
  char faceuuid[64];
  int32_t checkcode;
  int32_t filetype;
  char name[64];
  int32_t sex;
  char birthtime[16];
  int32_t nation;
  int32_t place;
  int32_t certtype;
  char certnumber[64];
  char verifycode[64];
  face_host_info face_host[MAX_FACE_DVR_NUM];
  int32_t count;
  char reserved[512];
} face_lib_param;

/* Type 1: one face picture. */
typedef struct face_pic_param {
  int32_t filetype;
  int32_t checkcode;
  char faceuuid[64];
  char host_id[60];
  int32_t ch;
  char reserved[512];
} face_pic_param;

#define VS_UPLOAD_PARAM_LEN 584
#define FACE_LIB_PARAM_LEN 9188140
#define FACE_PIC_PARAM_LEN 648

/* ---- wire records ------------------------------------------------------- */

#define UPLOAD2_REQUEST_LEN 288
#define UPLOAD_ATTR_FILE_SIZE_LEN 16
#define UPLOAD_REFUSAL_LEN 16

static inline uint8_t *upload_put_u64(uint8_t *p, uint64_t v) {
  p = media_put_u32(p, (uint32_t)v);
  return media_put_u32(p, (uint32_t)(v >> 32));
}
static inline uint64_t upload_get_u64(const uint8_t *p) {
  uint32_t lo, hi;
  media_get_u32(p, &lo);
  media_get_u32(p + 4, &hi);
  return ((uint64_t)hi << 32) | lo;
}

/* The uploader's request record. Fields that a request does not carry stay
 * zero: set_type_276 and set_type_280 choose which upload-type words are
 * written. */
static inline void upload2_request_serialize(const char *des_file, uint64_t file_size, uint16_t option,
                                             int set_type_276, int set_type_280, int32_t upload_type,
                                             uint8_t out[UPLOAD2_REQUEST_LEN]) {
  memset(out, 0, UPLOAD2_REQUEST_LEN);
  if (des_file != NULL) {
    /* strnlen is not in ISO C: a client program may build with -std=c11. */
    size_t n = 0;
    while (n < UPLOAD_PATH_LEN - 1 && des_file[n] != '\0') n++;
    memcpy(out, des_file, n);
  }
  upload_put_u64(out + 264, file_size);
  media_put_u16(out + 272, option);
  if (set_type_276) media_put_u32(out + 276, (uint32_t)upload_type);
  if (set_type_280) media_put_u32(out + 280, (uint32_t)upload_type);
}

/* The uploader's byte count: a whole attribute (head included) of
 * UPLOAD_ATTR_FILE_SIZE_LEN bytes. 0 when the length is not exact. */
static inline int upload_attr_file_size_parse(const uint8_t *attr, int attr_len, uint64_t *file_size) {
  if (attr == NULL || attr_len != UPLOAD_ATTR_FILE_SIZE_LEN) return 0;
  *file_size = upload_get_u64(attr + 8);
  return 1;
}

/* Message data of a refusal: the peer's code and 12 zero bytes. */
static inline void upload_refusal_serialize(uint32_t code, uint8_t out[UPLOAD_REFUSAL_LEN]) {
  memset(out, 0, UPLOAD_REFUSAL_LEN);
  media_put_u32(out, code);
}

#ifdef __cplusplus
static_assert(sizeof(vs_upload_param) == VS_UPLOAD_PARAM_LEN, "vs_upload_param");
static_assert(offsetof(vs_upload_param, port) == 136 && offsetof(vs_upload_param, dev_sup_id) == 138 &&
                  offsetof(vs_upload_param, pathtype) == 580,
              "vs_upload_param layout");
static_assert(sizeof(face_lib_info) == 140, "face_lib_info");
static_assert(sizeof(face_dev_ch) == 8968, "face_dev_ch");
static_assert(sizeof(face_host_info) == 143552, "face_host_info");
static_assert(sizeof(face_lib_param) == FACE_LIB_PARAM_LEN, "face_lib_param");
static_assert(offsetof(face_lib_param, face_host) == 296, "face_lib_param layout");
static_assert(sizeof(face_pic_param) == FACE_PIC_PARAM_LEN, "face_pic_param");
#endif

#ifdef __cplusplus
}
#endif

#endif
