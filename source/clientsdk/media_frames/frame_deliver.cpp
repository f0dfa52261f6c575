// Cutting a received byte stream into frames. Frames are cut in place in one
// buffer per stream; the pieces mode passes bytes on as they come and keeps
// only a header, for large frames at low latency.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "media_frames.h"

static const uint8_t k_magic[4] = {0x00, 0x00, 0x00, 0x02};

// First position >= from where the magic starts with a whole header after it.
static int find_header(const uint8_t *buf, int from, int len) {
  for (int i = from; i + STREAM_FRAME_HEADER_LEN <= len; ++i) {
    const void *hit = memchr(buf + i + 3, 0x02, (size_t)(len - STREAM_FRAME_HEADER_LEN + 1 - i));
    if (hit == NULL) return -1;
    i = (int)((const uint8_t *)hit - buf) - 3;
    if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 0) return i;
  }
  return -1;
}

// 1 when a sound header lies wholly inside the frame at i, after its own
// header. Only the frame's own bytes are looked at, so the answer is the
// same wherever the stream was cut.
static bool swallows_header(const uint8_t *buf, int i, int frame_size) {
  int end = i + frame_size;
  for (int j = find_header(buf, i + STREAM_FRAME_HEADER_LEN, end); j >= 0; j = find_header(buf, j + 1, end))
    if (frame_header_adds_up(buf + j)) return true;
  return false;
}

static void deliver_one(intptr_t link, const uint8_t *frame, int mode, stream_frame_func func, intptr_t usr) {
  stream_frame_header h;
  stream_frame_header_parse(frame, &h);
  if (h.video_len == 0) return;  // audio-only frames are not for these readers
  if (mode == FRAME_DELIVER_SPLIT) {
    func(link, h.frame_type, frame + STREAM_FRAME_HEADER_LEN, (int)h.video_len, usr);
    int audio = (h.audio_num[0] + h.audio_num[1]) * h.audio_frame_size;
    if (audio > 0) func(link, STREAM_FRAME_TYPE_AUDIO, frame + STREAM_FRAME_HEADER_LEN + h.video_len, audio, usr);
  } else {
    func(link, h.frame_type, frame, (int)h.frame_size, usr);
  }
}

// Delivers every whole frame held and keeps what may still become one.
static void cut_frames(intptr_t link, frame_deliver_param *param, stream_frame_func func, intptr_t usr) {
  uint8_t *buf = param->v_frame_buf;
  int len = param->len;
  int pos = 0;
  int keep_from;
  for (;;) {
    int i = find_header(buf, pos, len);
    if (i < 0) {
      // A magic whose header is not all here yet lies in the last 31 bytes.
      keep_from = std::max(pos, len - (STREAM_FRAME_HEADER_LEN - 1));
      break;
    }
    if (!is_valid_frame_header(buf + i)) {
      // A false magic must not cost the frames behind it: search on from the
      // next byte.
      OS_LOG_E("!is_valid_frame_header");
      pos = i + 1;
      continue;
    }
    stream_frame_header h;
    stream_frame_header_parse(buf + i, &h);
    if (len - i < (int)h.frame_size) {
      keep_from = i;
      break;
    }
    // Stray bytes after a frame are skipped by the next search; only a length
    // that runs over a sound header has lied, and the frames it would
    // swallow are searched for. Whether it lied is told by the frame and the
    // four bytes after it (do they begin the next frame?), never by where the
    // stream was cut: such a frame waits for those bytes, unless it fills
    // the buffer and no more can come in.
    int after = len - i - (int)h.frame_size;
    if (swallows_header(buf, i, (int)h.frame_size)) {
      const uint8_t *next = buf + i + h.frame_size;
      bool next_begins = memcmp(next, k_magic, (size_t)std::min(after, 4)) == 0;
      if (!next_begins) {
        OS_LOG_E("FS:%d runs over a frame", (int)h.frame_size);
        pos = i + 1;
        continue;
      }
      if (after < 4 && !(i == 0 && len == STREAM_FRAME_MAX)) {
        keep_from = i;
        break;
      }
    }
    deliver_one(link, buf + i, param->mode, func, usr);
    pos = i + (int)h.frame_size;
  }
  if (keep_from > 0) memmove(buf, buf + keep_from, (size_t)(len - keep_from));
  param->len = len - keep_from;
}

static int deliver_pieces(intptr_t link, const uint8_t *buf, int size, stream_frame_func func, intptr_t usr,
                          frame_deliver_param *param) {
  uint8_t *hdr = param->v_frame_buf;
  while (size > 0) {
    if (param->frame_left > 0) {
      int n = std::min(size, (int)param->frame_left);
      func(link, STREAM_FRAME_TYPE_PIECE, buf, n, usr);
      buf += n;
      size -= n;
      param->frame_left -= n;
      if (param->frame_left == 0) param->len = 0;
      continue;
    }
    int n = std::min(size, STREAM_FRAME_HEADER_LEN - (int)param->len);
    memcpy(hdr + param->len, buf, (size_t)n);
    param->len += n;
    buf += n;
    size -= n;
    if (param->len < STREAM_FRAME_HEADER_LEN) break;
    if (is_valid_frame_header(hdr)) {
      stream_frame_header h;
      stream_frame_header_parse(hdr, &h);
      func(link, h.frame_type, NULL, (int)h.frame_size, usr);
      func(link, STREAM_FRAME_TYPE_PIECE, hdr, STREAM_FRAME_HEADER_LEN, usr);
      param->frame_left = (int32_t)h.frame_size - STREAM_FRAME_HEADER_LEN;
      if (param->frame_left == 0) param->len = 0;
      continue;
    }
    // Keep from the next place where the magic could begin, a partial one at
    // the end included.
    int p = 1;
    for (; p < STREAM_FRAME_HEADER_LEN; ++p) {
      int m = std::min(4, STREAM_FRAME_HEADER_LEN - p);
      if (memcmp(hdr + p, k_magic, (size_t)m) == 0) break;
    }
    memmove(hdr, hdr + p, (size_t)(STREAM_FRAME_HEADER_LEN - p));
    param->len = STREAM_FRAME_HEADER_LEN - p;
  }
  return 1;
}

int deliver_stream_frames(intptr_t link, const uint8_t *buf, int size, stream_frame_func func, intptr_t usr,
                          frame_deliver_param *param) {
  if (param == NULL) {
    OS_LOG_E("param == NULL");
    return 0;
  }
  if (buf == NULL) {
    OS_LOG_E("buf == NULL");
    return 0;
  }
  if (func == NULL) {
    OS_LOG_E("func == NULL");
    return 0;
  }
  if (size <= 0) {
    OS_LOG_E("size <= 0");
    return 0;
  }
  int mode = param->mode;
  if (mode != FRAME_DELIVER_SPLIT && mode != FRAME_DELIVER_PIECES && mode != FRAME_DELIVER_WHOLE) {
    OS_LOG_E("not support h264 type:%d", mode);
    return 0;
  }
  if (param->v_frame_buf == NULL) {
    param->v_frame_buf = (uint8_t *)malloc(mode == FRAME_DELIVER_PIECES ? STREAM_FRAME_HEADER_LEN : STREAM_FRAME_MAX);
    if (param->v_frame_buf == NULL) {
      OS_LOG_E("param->v_frame_buf == NULL");
      return 0;
    }
    param->len = 0;
    param->frame_left = 0;
  }
  if (mode == FRAME_DELIVER_PIECES) return deliver_pieces(link, buf, size, func, usr, param);

  // Whatever is held after a cut is shorter than one frame, so taking the
  // new bytes in portions that fit always makes room again: nothing is dropped.
  while (size > 0) {
    int n = std::min(size, STREAM_FRAME_MAX - (int)param->len);
    memcpy(param->v_frame_buf + param->len, buf, (size_t)n);
    param->len += n;
    buf += n;
    size -= n;
    cut_frames(link, param, func, usr);
  }
  return 1;
}
