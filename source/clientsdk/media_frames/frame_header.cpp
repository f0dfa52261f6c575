// The frame header on the wire and the checks every reader of a stream makes.
#include <string.h>

#include "media_frames.h"

// Converts the 32-byte frame header between wire bytes and a struct, field by field at fixed
// offsets, and decides whether 32 bytes can be such a header. Both public checks run one shared
// routine and differ only in whether a size mismatch is logged. The last two functions look up
// video type numbers, one for acceptance, the other for a magic.
void stream_frame_header_parse(const uint8_t *p, stream_frame_header *h) {
  media_get_u32(p, &h->magic);
  media_get_u32(p + 4, &h->frame_size);
  h->frame_type = p[8];
  memcpy(h->reserved1, p + 9, 3);
  media_get_u32(p + 12, &h->frame_no);
  media_get_u32(p + 16, &h->time_stamp);
  media_get_u32(p + 20, &h->video_len);
  h->audio_num[0] = p[24];
  h->audio_num[1] = p[25];
  media_get_u16(p + 26, &h->audio_frame_size);
  memcpy(h->reserved2, p + 28, 4);
}

// Puts the reserved bytes back too, so a header can be parsed, given new sizes and written again
// without losing anything.
void stream_frame_header_write(const stream_frame_header *h, uint8_t *p) {
  media_put_u32(p, h->magic);
  media_put_u32(p + 4, h->frame_size);
  p[8] = h->frame_type;
  memcpy(p + 9, h->reserved1, 3);
  media_put_u32(p + 12, h->frame_no);
  media_put_u32(p + 16, h->time_stamp);
  media_put_u32(p + 20, h->video_len);
  p[24] = h->audio_num[0];
  p[25] = h->audio_num[1];
  media_put_u16(p + 26, h->audio_frame_size);
  memcpy(p + 28, h->reserved2, 4);
}

static int check_frame_header(const uint8_t *p, bool log) {
  if (p == NULL) return 0;
  stream_frame_header h;
  stream_frame_header_parse(p, &h);
  if (h.magic != STREAM_FRAME_MAGIC) return 0;
  // video_len must stay strictly below frame_size because the header itself takes 32 bytes of the
  // frame.
  if (h.frame_size > STREAM_FRAME_MAX || h.video_len > STREAM_FRAME_MAX || h.video_len >= h.frame_size) {
    if (log) OS_LOG_E("FS:%d,VL:%d,AFS:%d", (int)h.frame_size, (int)h.video_len, h.audio_frame_size);
    return 0;
  }
  // 64-bit so that a lying audio count cannot wrap the sum into agreement.
  uint64_t an = (uint64_t)h.audio_num[0] + h.audio_num[1];
  // With video_len 1000, audio counts 2 and 1 and audio_frame_size 160, frame_size has to be 1000
  // + 3 * 160 + 32 = 1512.
  if ((uint64_t)h.frame_size != (uint64_t)h.video_len + an * h.audio_frame_size + STREAM_FRAME_HEADER_LEN) {
    if (log) OS_LOG_E("FS:%d,VL:%d,AN:%d,AFS:%d", (int)h.frame_size, (int)h.video_len, (int)an, h.audio_frame_size);
    return 0;
  }
  return 1;
}

int is_valid_frame_header(const uint8_t *p) {
  return check_frame_header(p, true);
}

int frame_header_adds_up(const uint8_t *p) {
  return check_frame_header(p, false);
}

int is_known_frame_type(const uint8_t *file_head) {
  if (file_head == NULL) return 0;
  // The low byte comes first: 0x15 0x00 reads as 21.
  switch (file_head[6] | (file_head[7] << 8)) {
    case 11:
    case 21:
    case 23:
    case 31:
    case 32:
    case 41:
      return 1;
    default:
      return 0;
  }
}

int64_t stream_frame_magic_of_type(int video_type) {
  switch (video_type) {
    case 11:
      return 0x00800000;
    case 21:
    case 22:
    case 41:
      return 0x02000000;
    case 31:
      return 0x03000000;
    case 32:
      return 0x04000000;
    default:
      return -1;
  }
}
