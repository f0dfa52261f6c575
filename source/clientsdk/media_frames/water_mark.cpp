// The watermark a saved recording carries: an H.264 SEI unit of our own
// payload type, put after the header of the first frame each save writes.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "media_frames.h"
#include "zovos.h"

#define SEI_RAW_LEN 159
#define SEI_PEEK 64

int set_water_mark_info(water_mark_info *wm, const uint8_t *watermark) {
  if (wm == NULL) {
    OS_LOG_E("water_mark_info == NULL");
    return 0;
  }
  if (watermark == NULL) {
    OS_LOG_E("watermark == NULL");
    return 0;
  }
  uint8_t raw[SEI_RAW_LEN] = {0x00, 0x00, 0x00, 0x01, 0x06, 0xF0, 0x98, 'Q', 'K', 'S', 'T'};
  media_put_u16(raw + 11, 1);
  media_put_u16(raw + 13, 144);
  media_put_u16(raw + 15, 0xFEF1);
  media_put_u16(raw + 17, WATER_MARK_LEN);
  memcpy(raw + 19, watermark, WATER_MARK_LEN);

  // Emulation prevention over everything after the NAL header: no run of two
  // zeros may be followed by 00..03 inside the unit, or a decoder would see a
  // start code in the middle of the mark.
  uint8_t *out = wm->sei;
  int n = 0;
  memcpy(out, raw, 5);
  n = 5;
  int zeros = 0;
  for (int i = 5; i < SEI_RAW_LEN; ++i) {
    if (zeros == 2 && raw[i] <= 3) {
      out[n++] = 0x03;
      zeros = 0;
    }
    out[n++] = raw[i];
    zeros = raw[i] == 0 ? zeros + 1 : 0;
  }
  out[n++] = 0x80;  // rbsp stop bit
  wm->sei_len = n;
  return 1;
}

// Moves the ring to the next valid frame header; false when none is there
// yet.
static bool find_frame(ringbuf_t *ring) {
  uint8_t peek[SEI_PEEK];
  for (;;) {
    int got = ringbuf_copy(SEI_PEEK, peek, ring);
    if (got < STREAM_FRAME_HEADER_LEN) return false;
    for (int i = 0; i + STREAM_FRAME_HEADER_LEN <= got; ++i) {
      if (peek[i] == 0 && peek[i + 1] == 0 && peek[i + 2] == 0 && peek[i + 3] == 2 && is_valid_frame_header(peek + i)) {
        if (i > 0) ringbuf_remove(i, ring);
        return true;
      }
    }
    // Nothing valid starts in the part already checked; a header may still
    // begin in the last bytes.
    ringbuf_remove(got - STREAM_FRAME_HEADER_LEN, ring);
    if (got < SEI_PEEK) return false;
  }
}

static bool open_save_file(water_mark_info *wm) {
  if (wm->save_fp != NULL) return true;
  wm->save_fp = os_own_file_fopen(wm->filename, "ab+");
  if (wm->save_fp == NULL) {
    OS_LOG_E("realplay_save->save_fp == NULL");
    return false;
  }
  return true;
}

int save_frame_with_watermark(water_mark_info *wm, int size, int64_t *written) {
  if (wm == NULL || written == NULL) {
    OS_LOG_E("water_mark_info == NULL");
    return -1;
  }
  if (*written == 0) wm->sei_written = 0;
  if (wm->ring_buf == NULL) {
    OS_LOG_E("water_mark_info->ring_buf == NULL");
    return -1;
  }
  (void)size;  // the ring's own count is the one that holds after a search
  if (!find_frame(wm->ring_buf)) {
    OS_LOG_E("!blfindFrame");
    return 0;
  }
  uint8_t hb[STREAM_FRAME_HEADER_LEN];
  ringbuf_copy(STREAM_FRAME_HEADER_LEN, hb, wm->ring_buf);
  stream_frame_header h;
  stream_frame_header_parse(hb, &h);
  int fs = (int)h.frame_size;
  if (ringbuf_datasize(wm->ring_buf) < fs) return 0;

  int sei_len = wm->sei_written ? 0 : wm->sei_len;
  // A frame that the mark would push past the largest frame is saved as it
  // is; the mark goes into the next one.
  if (fs + sei_len > STREAM_FRAME_MAX) sei_len = 0;
  uint8_t *frame = (uint8_t *)malloc((size_t)fs + (size_t)wm->sei_len + 1);
  if (frame == NULL) {
    OS_LOG_E("bad error ptempframe is null, malloc =%d B failed!", fs + wm->sei_len + 1);
    return -1;
  }
  int got = ringbuf_read(fs, frame, wm->ring_buf);
  if (got < fs) {
    OS_LOG_E("ph->u32FrameSize: %d > framesize: %d", fs, got);
    free(frame);
    return 0;
  }
  if (!open_save_file(wm)) {
    free(frame);
    return -1;
  }
  int out_len = fs;
  if (sei_len > 0) {
    memmove(frame + STREAM_FRAME_HEADER_LEN + sei_len, frame + STREAM_FRAME_HEADER_LEN,
            (size_t)(fs - STREAM_FRAME_HEADER_LEN));
    memcpy(frame + STREAM_FRAME_HEADER_LEN, wm->sei, (size_t)sei_len);
    h.frame_size += (uint32_t)sei_len;
    h.video_len += (uint32_t)sei_len;
    stream_frame_header_write(&h, frame);
    out_len = fs + sei_len;
  }
  size_t put = fwrite(frame, 1, (size_t)out_len, wm->save_fp);
  free(frame);
  if (put != (size_t)out_len) {
    OS_LOG_E("fwrite(save_fp) %d of %d", (int)put, out_len);
    return -1;
  }
  // A frame counts once it is in the file: a failed flush loses what the
  // stream held (glibc drops it), so the count would claim bytes that are
  // nowhere. How much of a failed frame reached the file is the owner's to
  // find out (the file's size).
  if (fflush(wm->save_fp) != 0) {
    OS_LOG_E("fflush(save_fp) failed");
    return -1;
  }
  *written += (int64_t)put;
  wm->written_bytes += (int64_t)put;
  if (sei_len > 0) wm->sei_written = 1;
  return 1;
}
