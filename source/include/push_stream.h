/* The push request record: the extra data of a push-stream resource request
 * (request type 0x800F to the decoder unit, module 133), 528 bytes,
 * little-endian, written and read only by the serializers below. */
#ifndef ZOV_PUSH_STREAM_H
#define ZOV_PUSH_STREAM_H

#include <stdint.h>
#include <string.h>

#define PUSH_STREAM_HEAD_MAX 512
#define PUSH_STREAM_RECORD_LEN 528

#ifdef __cplusplus
extern "C" {
#endif

typedef struct push_request_record {
  int32_t decoder_out;
  int32_t region;
  int32_t player_type;
  uint8_t vide_head[PUSH_STREAM_HEAD_MAX]; /* zero behind size bytes */
  int32_t size;                            /* 0..512 */
} push_request_record;

static inline void push_put32(uint8_t *p, int32_t v) {
  uint32_t u = (uint32_t)v;
  p[0] = (uint8_t)u;
  p[1] = (uint8_t)(u >> 8);
  p[2] = (uint8_t)(u >> 16);
  p[3] = (uint8_t)(u >> 24);
}

static inline int32_t push_get32(const uint8_t *p) {
  return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

static inline void push_request_write(const push_request_record *r, uint8_t out[PUSH_STREAM_RECORD_LEN]) {
  push_put32(out, r->decoder_out);
  push_put32(out + 4, r->region);
  push_put32(out + 8, r->player_type);
  memcpy(out + 12, r->vide_head, PUSH_STREAM_HEAD_MAX);
  push_put32(out + 524, r->size);
}

static inline void push_request_read(const uint8_t in[PUSH_STREAM_RECORD_LEN], push_request_record *r) {
  r->decoder_out = push_get32(in);
  r->region = push_get32(in + 4);
  r->player_type = push_get32(in + 8);
  memcpy(r->vide_head, in + 12, PUSH_STREAM_HEAD_MAX);
  r->size = push_get32(in + 524);
}

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(push_request_record) == PUSH_STREAM_RECORD_LEN, "528 bytes on the wire");
#else
_Static_assert(sizeof(push_request_record) == PUSH_STREAM_RECORD_LEN, "528 bytes on the wire");
#endif

#endif
