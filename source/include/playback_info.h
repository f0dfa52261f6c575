/*
 * Records of remote playback that travel whole between the client library
 * and the platform: analysis rules in a playback request, the hard-play
 * figures of an accept, slice information and analysis results in data
 * packages. The layouts are fixed and little-endian; the serializers below
 * write and read them field by field (docs/protocols/playback.md).
 */
#ifndef ZOV_PLAYBACK_INFO_H
#define ZOV_PLAYBACK_INFO_H

#include <stdint.h>
#include <string.h>

#include "media_info.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ANALYZE_RULE_LEN 124
#define ANALYZE_RULE_DATA_LEN 116
#define MAX_REC_ANALYZE_RULE_NUM 8
#define HARDPLAY_INFO_LEN 16
#define SLICE_INFO_LEN 276
#define REC_ANALYZE_RESULT_LEN 28

/* One analysis rule: kind 0 carries 60 bytes of data, kind 2 all 116, other
 * kinds none. */
typedef struct analyze_rule {
  uint32_t type;
  uint32_t kind;
  uint8_t data[ANALYZE_RULE_DATA_LEN];
} analyze_rule;

/* What the platform sends for each slice; the library replaces the name with
 * the path of the picture it wrote. */
typedef struct slice_info {
  uint32_t number;
  char name[MEDIA_FILENAME_LEN];
  uint8_t extra[12];
} slice_info;

/* One result of a record analysis. offset is rewritten by the library. */
typedef struct rec_analyze_result {
  uint32_t a;
  uint32_t b;
  uint32_t c;
  uint8_t d;
  uint8_t unused[3];
  uint32_t e;
  uint32_t time;
  uint32_t offset;
} rec_analyze_result;

/* A typed result as handed to the caller (not a wire record: it carries a
 * pointer to the platform's payload). kind: 0 alarm, 3 plate, 4 face. */
typedef struct rec_analyze_result_ex {
  uint32_t alarm1;
  uint32_t alarm2;
  uint32_t w1;
  uint8_t w2;
  uint8_t unused[3];
  uint32_t w3;
  uint32_t w4;
  uint32_t w5;
  uint32_t kind;
  const void *data;
} rec_analyze_result_ex;

#ifdef __cplusplus
static_assert(sizeof(analyze_rule) == ANALYZE_RULE_LEN, "analyze_rule");
static_assert(sizeof(slice_info) == SLICE_INFO_LEN, "slice_info");
static_assert(sizeof(rec_analyze_result) == REC_ANALYZE_RESULT_LEN, "rec_analyze_result");
static_assert(sizeof(rec_analyze_result_ex) == 40, "rec_analyze_result_ex: 36 bytes and a 64-bit pointer slot");
#endif

/* The wire bytes of a rule that the request carries: type, kind, the data
 * the kind uses, zeros after it. Writes ANALYZE_RULE_LEN bytes. */
static inline void analyze_rule_serialize(const analyze_rule *r, uint8_t *out) {
  memset(out, 0, ANALYZE_RULE_LEN);
  uint8_t *p = media_put_u32(out, r->type);
  p = media_put_u32(p, r->kind);
  size_t n = r->kind == 0 ? 60 : r->kind == 2 ? ANALYZE_RULE_DATA_LEN : 0;
  media_put_bytes(p, r->data, n);
}

/* The figures of an accept (16 bytes): total frames, total time, begin time
 * and a word that is not read. */
typedef struct hardplay_info {
  uint32_t total_frames;
  uint32_t total_time;
  uint32_t begin_time;
} hardplay_info;

static inline void hardplay_info_parse(const uint8_t *in, hardplay_info *h) {
  const uint8_t *p = media_get_u32(in, &h->total_frames);
  p = media_get_u32(p, &h->total_time);
  media_get_u32(p, &h->begin_time);
}

static inline void slice_info_parse(const uint8_t *in, slice_info *s) {
  const uint8_t *p = media_get_u32(in, &s->number);
  p = media_get_bytes(p, s->name, sizeof s->name);
  media_get_bytes(p, s->extra, sizeof s->extra);
  s->name[sizeof s->name - 1] = '\0';
}

static inline void slice_info_serialize(const slice_info *s, uint8_t *out) {
  uint8_t *p = media_put_u32(out, s->number);
  p = media_put_bytes(p, s->name, sizeof s->name);
  media_put_bytes(p, s->extra, sizeof s->extra);
}

static inline void rec_analyze_result_parse(const uint8_t *in, rec_analyze_result *r) {
  memset(r, 0, sizeof *r);
  const uint8_t *p = media_get_u32(in, &r->a);
  p = media_get_u32(p, &r->b);
  p = media_get_u32(p, &r->c);
  r->d = p[0];
  p += 4;
  p = media_get_u32(p, &r->e);
  p = media_get_u32(p, &r->time);
  media_get_u32(p, &r->offset);
}

static inline void rec_analyze_result_serialize(const rec_analyze_result *r, uint8_t *out) {
  memset(out, 0, REC_ANALYZE_RESULT_LEN);
  uint8_t *p = media_put_u32(out, r->a);
  p = media_put_u32(p, r->b);
  p = media_put_u32(p, r->c);
  p[0] = r->d;
  p += 4;
  p = media_put_u32(p, r->e);
  p = media_put_u32(p, r->time);
  media_put_u32(p, r->offset);
}

#ifdef __cplusplus
}
#endif

#endif
