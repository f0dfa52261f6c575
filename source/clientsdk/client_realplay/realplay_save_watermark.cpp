// The watermarked save: the data path puts packages into a ring, and a thread
// of the save takes whole frames out of it and writes them, the first one
// carrying the mark (media_frames' save_frame_with_watermark).
#include <chrono>
#include <new>

#include "realplay_save.h"

struct realplay_watermark {
  water_mark_info wm{};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  int64_t written = 0;
  std::thread thread;
};

namespace {

// Whole frames while more than a header waits; false once nothing more can
// go out now (no whole frame yet, or the file failed).
bool write_frames(realplay_watermark *w) {
  bool any = false;
  while (!w->failed && ringbuf_datasize(w->wm.ring_buf) > STREAM_FRAME_HEADER_LEN) {
    int r = save_frame_with_watermark(&w->wm, ringbuf_datasize(w->wm.ring_buf), &w->written);
    if (r == 1) {
      any = true;
      continue;
    }
    if (r < 0) {
      OS_LOG_E("save_frame_with_watermark failed: the save stops writing");
      w->failed = true;
      client_realplay_file_failed(w->wm.save_fp);
    }
    break;
  }
  return any;
}

void client_sdk_realplay_save_thread_with_watermark(realplay_watermark *w) {
  while (!w->stop) {
    write_frames(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // What came before the stop goes to the file before it is closed.
  write_frames(w);
}

}  // namespace

realplay_watermark *realplay_watermark_start(FILE *fp, const char *name, const uint8_t *mark) {
  realplay_watermark *w = new (std::nothrow) realplay_watermark;
  if (w == nullptr) OS_LOG_F("water_mark_info  malloc faild!");
  w->wm.ring_buf = ringbuf_create(REALPLAY_WATERMARK_RING, 1);
  if (w->wm.ring_buf == nullptr) {
    OS_LOG_E("water_mark_info->ring_buf create failed");
    delete w;
    return nullptr;
  }
  snprintf(w->wm.filename, sizeof w->wm.filename, "%s", name);
  w->wm.save_fp = fp;
  if (set_water_mark_info(&w->wm, mark) != 1) {
    OS_LOG_E("set_water_mark_info FALSE!");
    ringbuf_destroy(w->wm.ring_buf);
    delete w;
    return nullptr;
  }
  try {
    w->thread = std::thread(client_sdk_realplay_save_thread_with_watermark, w);
  } catch (...) {
    OS_LOG_E("os_thread_create error!");
    ringbuf_destroy(w->wm.ring_buf);
    delete w;
    return nullptr;
  }
  return w;
}

bool realplay_watermark_put(realplay_watermark *w, const uint8_t *data, int size) {
  if (w->failed) return false;
  if (ringbuf_write(size, data, w->wm.ring_buf) != size) {
    OS_LOG_E("water_mark_info->ring_buf full: %d bytes lost", size);
    return false;
  }
  return true;
}

void realplay_watermark_stop(realplay_watermark *w) {
  if (w == nullptr) return;
  w->stop = true;
  w->thread.join();
  ringbuf_destroy(w->wm.ring_buf);
  delete w;
}
