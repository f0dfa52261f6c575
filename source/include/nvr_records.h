/*
 * Records of a video server's recording state that travel as the bytes of a
 * configuration item (hexadecimal text of the record in memory order): the
 * channel's recording state (item 20012, 72 bytes) and the record template of
 * one channel on one weekday (item 20013, 148 bytes). The device reads and
 * writes them little-endian; the serializers below write and read them field
 * by field, independent of the host's byte order and padding.
 */
#ifndef ZOV_NVR_RECORDS_H
#define ZOV_NVR_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NVR_HOST_ID_LEN 60
#define NVR_TEMPLATE_LEN 140
#define CFG_CHANNEL_REC_STATUS_LEN 72
#define RECORD_TEMPLATE_LEN 148

/* Command types of the two configuration items. */
#define CFG_TYPE_CHANNEL_REC_STATUS 20012
#define CFG_TYPE_RECORD_TEMPLATE 20013

typedef struct cfg_channel_rec_status {
  char host_id[NVR_HOST_ID_LEN]; /* zero in a request; not read from a reply */
  int32_t ch;
  int32_t is_rec;
  int32_t rec_error_type;
} cfg_channel_rec_status;

typedef struct record_template {
  int32_t ch;
  int32_t weekday; /* an unsigned 16-bit weekday, widened */
  uint8_t templ[NVR_TEMPLATE_LEN];
} record_template;

#ifdef __cplusplus
static_assert(sizeof(cfg_channel_rec_status) == CFG_CHANNEL_REC_STATUS_LEN, "cfg_channel_rec_status");
static_assert(offsetof(cfg_channel_rec_status, ch) == 60 && offsetof(cfg_channel_rec_status, rec_error_type) == 68,
              "cfg_channel_rec_status layout");
static_assert(sizeof(record_template) == RECORD_TEMPLATE_LEN, "record_template");
static_assert(offsetof(record_template, templ) == 8, "record_template layout");
#else
_Static_assert(sizeof(cfg_channel_rec_status) == CFG_CHANNEL_REC_STATUS_LEN, "cfg_channel_rec_status");
_Static_assert(sizeof(record_template) == RECORD_TEMPLATE_LEN, "record_template");
#endif

static inline void nvr_put_i32(uint8_t *p, int32_t v) {
  uint32_t u = (uint32_t)v;
  p[0] = (uint8_t)u;
  p[1] = (uint8_t)(u >> 8);
  p[2] = (uint8_t)(u >> 16);
  p[3] = (uint8_t)(u >> 24);
}

static inline int32_t nvr_get_i32(const uint8_t *p) {
  return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

static inline void cfg_channel_rec_status_put(uint8_t out[CFG_CHANNEL_REC_STATUS_LEN],
                                              const cfg_channel_rec_status *r) {
  memcpy(out, r->host_id, NVR_HOST_ID_LEN);
  nvr_put_i32(out + 60, r->ch);
  nvr_put_i32(out + 64, r->is_rec);
  nvr_put_i32(out + 68, r->rec_error_type);
}

static inline void cfg_channel_rec_status_get(const uint8_t in[CFG_CHANNEL_REC_STATUS_LEN], cfg_channel_rec_status *r) {
  memcpy(r->host_id, in, NVR_HOST_ID_LEN);
  r->ch = nvr_get_i32(in + 60);
  r->is_rec = nvr_get_i32(in + 64);
  r->rec_error_type = nvr_get_i32(in + 68);
}

static inline void record_template_put(uint8_t out[RECORD_TEMPLATE_LEN], const record_template *r) {
  nvr_put_i32(out, r->ch);
  nvr_put_i32(out + 4, r->weekday);
  memcpy(out + 8, r->templ, NVR_TEMPLATE_LEN);
}

static inline void record_template_get(const uint8_t in[RECORD_TEMPLATE_LEN], record_template *r) {
  r->ch = nvr_get_i32(in);
  r->weekday = nvr_get_i32(in + 4);
  memcpy(r->templ, in + 8, NVR_TEMPLATE_LEN);
}

#ifdef __cplusplus
}
#endif

#endif
