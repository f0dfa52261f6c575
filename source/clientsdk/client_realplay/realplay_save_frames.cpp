// The two writers that need whole stream frames out of the received bytes:
// the audio-only file and the AVI conversion. Both scan with a state kept in
// the record (the frame header so far and how much of the frame has passed),
// so a frame may come in any number of packages.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "realplay_save.h"

namespace {

bool magic_prefix(const uint8_t *head, int count) {
  static const uint8_t magic[4] = {0x00, 0x00, 0x00, 0x02};
  return memcmp(head, magic, (size_t)std::min(count, 4)) == 0;
}

// Keeps the collected bytes starting on something that may be a header: a
// byte that cannot begin the magic goes; a whole header that does not add up
// loses its magic, and the search goes on from its fifth byte.
void settle(uint8_t *head, int &count) {
  for (;;) {
    if (count > 0 && !magic_prefix(head, count)) {
      memmove(head, head + 1, (size_t)--count);
      continue;
    }
    if (count == STREAM_FRAME_HEADER_LEN && !is_valid_frame_header(head)) {
      count -= 4;
      memmove(head, head + 4, (size_t)count);
      continue;
    }
    return;
  }
}

// count < 32: header bytes collected; else bytes of the frame passed, its
// header included. on_head(h) once per sound header, on_body(offset in the
// frame, bytes, n) for the rest, on_end() when the frame is complete.
template <class OnHead, class OnBody, class OnEnd>
void scan_frames(uint8_t *head, int &count, const uint8_t *p, int n, OnHead on_head, OnBody on_body, OnEnd on_end) {
  while (n > 0) {
    stream_frame_header h;
    if (count < STREAM_FRAME_HEADER_LEN) {
      int take = std::min(n, STREAM_FRAME_HEADER_LEN - count);
      memcpy(head + count, p, (size_t)take);
      count += take;
      p += take;
      n -= take;
      settle(head, count);  // drops from the front only: the order holds
      if (count < STREAM_FRAME_HEADER_LEN) continue;
      stream_frame_header_parse(head, &h);
      on_head(h);
      if (h.frame_size == STREAM_FRAME_HEADER_LEN) {
        on_end(h);
        count = 0;
      }
      continue;
    }
    stream_frame_header_parse(head, &h);
    int take = std::min(n, (int)h.frame_size - count);
    on_body(h, count, p, take);
    count += take;
    p += take;
    n -= take;
    if (count == (int)h.frame_size) {
      on_end(h);
      count = 0;
    }
  }
}

void write_audio(netreal *r, const void *data, size_t n) {
  if (n == 0) return;
  size_t put = fwrite(data, 1, n, r->audio_file);
  if (put != n) OS_LOG_E("fwrite audio file %d of %d", (int)put, (int)n);
  r->audio_size += put;
}

}  // namespace

int save_auido_data(netreal *r, const uint8_t *data, int size) {
  if (r == nullptr || size < 0 || (data == nullptr && size > 0)) return -1;
  if (size == 8 && memcmp(data, "FEOF", 4) == 0) return 0;
  if (r->audio_file == nullptr) return -1;
  scan_frames(
      r->audio_frame_head, r->audio_frame_count, data, size,
      [&](const stream_frame_header &h) {
        stream_frame_header a = h;
        a.frame_size -= a.video_len;
        a.video_len = 0;
        if (a.frame_type == 1) a.frame_type = STREAM_FRAME_TYPE_AUDIO;
        uint8_t out[STREAM_FRAME_HEADER_LEN];
        stream_frame_header_write(&a, out);
        write_audio(r, out, sizeof out);
      },
      [&](const stream_frame_header &h, int offset, const uint8_t *p, int n) {
        int audio_from = STREAM_FRAME_HEADER_LEN + (int)h.video_len;
        int skip = std::max(0, audio_from - offset);
        if (skip < n) write_audio(r, p + skip, (size_t)(n - skip));
      },
      [](const stream_frame_header &) {});
  return 1;
}

void client_realplay_avi_reset(netreal *r) {
  free(r->avi_frame_buf);
  r->avi_frame_buf = nullptr;
  r->avi_frame_count = 0;
  r->first_key_seen = 0;
}

int client_realplay_put_avi(netreal *r, const uint8_t *data, int size) {
  if (!r->blHasRecHeader) {
    OS_LOG_E("-----------!blHasRecHeader------------");
    return -1;
  }
  const realplay_avi_api *avi = client_realplay_avi();
  scan_frames(
      r->avi_frame_head, r->avi_frame_count, data, size,
      [&](const stream_frame_header &h) {
        // A file starts with a key frame; what comes before it is useless.
        if (!r->first_key_seen && h.frame_type != 0) {
          OS_LOG_I("--------not I");
          return;
        }
        r->first_key_seen = 1;
        r->avi_frame_buf = static_cast<uint8_t *>(malloc(h.frame_size));
        if (r->avi_frame_buf == nullptr) {
          OS_LOG_E("malloc fail");
          return;
        }
        memcpy(r->avi_frame_buf, r->avi_frame_head, STREAM_FRAME_HEADER_LEN);
      },
      [&](const stream_frame_header &, int offset, const uint8_t *p, int n) {
        if (r->avi_frame_buf != nullptr) memcpy(r->avi_frame_buf + offset, p, (size_t)n);
      },
      [&](const stream_frame_header &h) {
        if (r->avi_frame_buf == nullptr) return;
        if (avi != nullptr && r->izovaviID != -1) {
          int ret = avi->put(r->izovaviID, r->avi_frame_buf, (int)h.frame_size);
          if (ret != 0) OS_LOG_E("RV_AVIPutData failed, iret is %d", ret);
          r->save_size += h.frame_size;
        }
        free(r->avi_frame_buf);
        r->avi_frame_buf = nullptr;
      });
  return 1;
}
