// Water-marked download: a remote playback of the recording feeds a 20 MiB
// ring through its data callback; a writer thread of the download stamps
// the water mark into the first frame and writes whole frames to the save
// file. The playback is held while the ring is full and let go once it has
// drained.
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "download_internal.h"
#include "hardplay_internal.h"
#include "zovos.h"

namespace {

constexpr int kRingSize = 0x1400000;
constexpr int kHoldAbove = 0x300000;
constexpr int kResumeBelow = 0x100000;
constexpr int kMinBytes = 32;

enum { WM_RUN = 0, WM_PAUSE = 1, WM_STOP = 2, WM_PROGRESS = 3, WM_WRITTEN = 4 };

struct wm_download {
  handle_qk handle = -1;
  handle_qk playfd = -1;
  water_mark_info wm{};  // ring, mark, file
  std::atomic<bool> head_written{false};
  std::atomic<bool> play_over{false};
  // The file could not be made, written or closed: nothing more goes to it,
  // and progress never says 100.
  std::atomic<bool> failed{false};
  // The playback is over and everything it sent is in the file, closed.
  std::atomic<bool> complete{false};
  int64_t head_len = 0;  // set with head_written
  std::atomic<int> state{WM_RUN};
  std::atomic<uint64_t> total_size{0};
  std::atomic<int64_t> written{0};
  // Whether the playback is held; changed by whoever holds or lets go, so
  // that a flow report goes out only when it changes.
  std::mutex hold_mu;
  bool held = false;
  std::mutex mu;  // the file head and the wake-up
  std::condition_variable cv;
};

// Records by handle: a stale or guessed handle finds nothing.
std::mutex s_wm_mu;
std::map<handle_qk, std::shared_ptr<wm_download>> &s_wm = *new std::map<handle_qk, std::shared_ptr<wm_download>>;
handle_qk s_wm_next = 0x57D0000;

std::shared_ptr<wm_download> find_wm(handle_qk h) {
  std::lock_guard<std::mutex> g(s_wm_mu);
  auto it = s_wm.find(h);
  return it == s_wm.end() ? nullptr : it->second;
}

// What reached the file after a failure: its size on disk past the head (a
// device that takes nothing holds nothing).
void fail_file(wm_download *d, const char *what) {
  OS_LOG_E("%s failed: %s", what, d->wm.filename);
  int64_t reached = 0;
  struct stat st;
  if (d->wm.save_fp != nullptr && fstat(fileno(d->wm.save_fp), &st) == 0 && S_ISREG(st.st_mode))
    reached = std::max<int64_t>(0, int64_t(st.st_size) - d->head_len);
  d->written = reached;
  d->failed = true;
}

// The playback lost its link before its end (dropped, or stopped past its
// stall bound): nothing more comes, and the download would wait for good.
bool playback_lost(handle_qk playfd) {
  NetHardplay *p = client_obj_acquire_as<NetHardplay>(playfd, CLIENT_NET_TYPE_HARDPLAY);
  if (p == nullptr) return false;
  client_obj_ref r(p);
  return p->mslink.load() == nullptr && !p->play_over;
}

void set_hold(wm_download *d, bool hold) {
  std::lock_guard<std::mutex> g(d->hold_mu);
  if (d->held == hold) return;
  d->held = hold;
  client_sdk_vod_stream_pause(d->playfd, hold ? 1 : 0);
}

int on_play_data(handle_qk playfd, int type, const void *data, int len, intptr_t usr) {
  if (data == nullptr || usr == 0) {
    OS_LOG_E("buf == NULL || usr == 0");
    return -1;
  }
  std::shared_ptr<wm_download> d = find_wm(handle_qk(usr));
  if (d == nullptr) return 0;
  if (d->total_size == 0) {
    NetHardplay *p = net_hardplay_find(playfd);
    if (p != nullptr) {
      d->total_size = p->file_size.load();
      client_obj_release(p);
    }
  }
  switch (type) {
    case RECV_DATA_TYPE_HEAD: {
      std::lock_guard<std::mutex> g(d->mu);
      if (d->wm.save_fp != nullptr || d->failed) break;
      d->wm.save_fp = os_own_file_fopen(d->wm.filename, "wb+");
      if (d->wm.save_fp == nullptr) {
        OS_LOG_E("fopen err:%s", d->wm.filename);
        d->failed = true;
        break;
      }
      // The frames go behind a whole head or not at all.
      if ((len > 0 && fwrite(data, 1, size_t(len), d->wm.save_fp) != size_t(len)) || fflush(d->wm.save_fp) != 0) {
        fail_file(d.get(), "writing the head");
        break;
      }
      d->head_len = len > 0 ? len : 0;
      d->head_written = true;
      break;
    }
    case RECV_DATA_TYPE_MEDIA: {
      if (!d->head_written || d->failed || len <= 0) break;
      if (ringbuf_datasize(d->wm.ring_buf) > kHoldAbove) set_hold(d.get(), true);
      // A full ring holds the item: the playback offers it again.
      if (ringbuf_write(len, data, d->wm.ring_buf) != len) return 1;
      d->cv.notify_one();
      break;
    }
    case VIDEO_DATA_TYPE_PLAYBACKOVER:
      OS_LOG_I("VIDEO_DATA_TYPE_PLAYBACKOVER");
      d->play_over = true;
      break;
    default:
      break;
  }
  return 0;
}

void wait_a_little(wm_download *d, int ms) {
  std::unique_lock<std::mutex> l(d->mu);
  d->cv.wait_for(l, std::chrono::milliseconds(ms));
}

// The playback is over and the ring holds no whole frame: the file is closed
// here, so that 100 is told only for a file that is whole on disk.
void finish_file(wm_download *d) {
  std::lock_guard<std::mutex> g(d->mu);
  if (d->wm.save_fp != nullptr && fclose(d->wm.save_fp) != 0) {
    OS_LOG_E("fclose failed: %s", d->wm.filename);
    d->failed = true;
  }
  d->wm.save_fp = nullptr;
  if (!d->failed) d->complete = true;
}

void writer_thread(std::shared_ptr<wm_download> d) {
  int64_t written = 0;
  for (;;) {
    int state = d->state;
    if (state == WM_STOP) {
      if (client_sdk_stop_playback(d->playfd)) break;
      // A playback that is gone already needs no stop.
      if (client_sdk_get_last_error() == QK_ERROR_BAD_HANDLE) break;
      OS_LOG_E("!client_sdk_stop_playback(water_mark_info->playfd)");
      wait_a_little(d.get(), 10);
      continue;
    }
    if (state == WM_PAUSE) {
      set_hold(d.get(), true);
      wait_a_little(d.get(), 10);
      continue;
    }
    if (!d->head_written || d->failed || d->complete) {
      wait_a_little(d.get(), 10);
      continue;
    }
    // Read before the ring: once the playback is over, all it sent is there.
    bool over = d->play_over;
    int size = ringbuf_datasize(d->wm.ring_buf);
    if (size < kResumeBelow) set_hold(d.get(), false);
    int r = size > kMinBytes ? save_frame_with_watermark(&d->wm, size, &written) : 0;
    if (r < 0) {
      fail_file(d.get(), "writing a frame");
      continue;
    }
    d->written = written;
    if (r == 0 && over) finish_file(d.get());
    if (r != 1) wait_a_little(d.get(), 10);
  }
  {
    std::lock_guard<std::mutex> g(s_wm_mu);
    s_wm.erase(d->handle);
  }
  ringbuf_destroy(d->wm.ring_buf);
  d->wm.ring_buf = nullptr;
  // A download stopped before its end: nobody is left to tell.
  if (d->wm.save_fp != nullptr && fclose(d->wm.save_fp) != 0) OS_LOG_E("fclose failed: %s", d->wm.filename);
  d->wm.save_fp = nullptr;
  OS_LOG_I("client_sdk_hardplay_download_thread");
}

const char *check(const char *dev_id, const char *username, const char *password, const char *client_sup_id,
                  const char *dev_sup_id, const file_info *info, const char *ip, const uint8_t *mark,
                  const char *filename) {
  if (dev_id == nullptr) return "dev_id == NULL";
  if (client_sup_id == nullptr) return "client_sup_id == NULL";
  if (dev_sup_id == nullptr) return "dev_sup_id == NULL";
  if (ip != nullptr && strlen(ip) >= MP_MAX_IP_LEN) return "strlen(client_sup_ip) >= MAX_IP_LEN";
  if (strlen(dev_id) >= MP_MAX_DEVID_LEN || (username && strlen(username) >= MP_MAX_DEVID_LEN) ||
      (password && strlen(password) >= MP_MAX_DEVID_LEN) || strlen(client_sup_id) >= MP_MAX_DEVID_LEN ||
      strlen(dev_sup_id) >= MP_MAX_DEVID_LEN)
    return "strlen(%s) >= MP_MAX_DEVID_LEN";
  if (info == nullptr) return "file_info == NULL";
  if (mark == nullptr) return "water_mark == NULL";
  if (filename == nullptr) return "filename == NULL";
  if (strlen(filename) >= MEDIA_FILENAME_LEN) return "strlen(filename) >= MAX_PATH";
  return nullptr;
}

}  // namespace

extern "C" {

CLIENT_API handle_qk client_sdk_hardplay_download_with_watermark(const char *dev_id, const char *username,
                                                                 const char *password, const char *client_sup_id,
                                                                 const char *dev_sup_id, const file_info *info,
                                                                 uint8_t module, const char *client_sup_ip,
                                                                 uint16_t port, const uint8_t *water_mark,
                                                                 const char *filename) {
  if (const char *why =
          check(dev_id, username, password, client_sup_id, dev_sup_id, info, client_sup_ip, water_mark, filename)) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  // The record is made first, so that the playback finds it from its first
  // package on.
  auto d = std::make_shared<wm_download>();
  d->total_size = info->size;
  snprintf(d->wm.filename, sizeof d->wm.filename, "%s", filename);
  d->wm.ring_buf = ringbuf_create(kRingSize, 1);
  if (d->wm.ring_buf == nullptr) {
    OS_LOG_E("water_mark_info->ring_buf create failed");
    client_set_error(QK_ERROR_MEM_OUT);
    return -1;
  }
  if (!set_water_mark_info(&d->wm, water_mark)) {
    OS_LOG_E("set_water_mark_info FALSE!");
    ringbuf_destroy(d->wm.ring_buf);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(s_wm_mu);
    d->handle = s_wm_next++;
    s_wm[d->handle] = d;
  }
  auto forget = [&d] {
    std::lock_guard<std::mutex> g(s_wm_mu);
    s_wm.erase(d->handle);
    ringbuf_destroy(d->wm.ring_buf);
    d->wm.ring_buf = nullptr;
  };
  bool by_file = info->filename[0] != '\0' && strcmp(info->filename, "TIME") != 0;
  handle_qk playfd;
  if (by_file) {
    playfd = client_sdk_playback4_by_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, 0, module,
                                             client_sup_ip, port, nullptr, 0, 0, 0, nullptr, 0);
  } else {
    file_info copy = *info;
    playfd = client_sdk_playback4_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, &copy, 0, module,
                                             client_sup_ip, port, on_play_data, d->handle, 0);
  }
  if (playfd == -1) {
    OS_LOG_E("client_sdk_download_record failed");
    forget();
    return -1;
  }
  d->playfd = playfd;
  try {
    std::thread(writer_thread, d).detach();
  } catch (const std::system_error &) {
    OS_LOG_E("os_thread_create error!");
    client_sdk_stop_playback(playfd);
    forget();
    client_set_error(QK_ERROR_MEM_OUT);
    return -1;
  }
  if (by_file) client_sdk_set_hplaydata_callback_ex(playfd, on_play_data, d->handle);
  return d->handle;
}

CLIENT_API int client_sdk_hardplay_download_control_with_watermark(handle_qk fd, int opt, int *pos, int64_t *size) {
  std::shared_ptr<wm_download> d = find_wm(fd);
  if (d == nullptr) {
    OS_LOG_E("water_mark_info == NULL");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  if (opt < 0) {
    OS_LOG_E("opt <0 ");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  switch (opt) {
    case WM_RUN:
    case WM_PAUSE:
    case WM_STOP:
      // Stop is final.
      if (d->state != WM_STOP) d->state = opt;
      d->cv.notify_one();
      break;
    case WM_PROGRESS: {
      uint64_t total = d->total_size;
      if (size != nullptr && *size == 0) *size = int64_t(total);
      int64_t done = d->written;
      int percent = 0;
      if (d->complete)
        percent = 100;
      else if (total > 0)
        percent = uint64_t(done) >= total ? 100 : int(uint64_t(done) * 100 / total);
      if (d->failed) {
        // A file that is not whole is never 100, and the caller is told why.
        if (pos != nullptr) *pos = std::min(percent, 99);
        client_set_error(QK_ERROR_FILE);
        return 0;
      }
      if (!d->complete && !d->play_over && playback_lost(d->playfd)) {
        if (pos != nullptr) *pos = std::min(percent, 99);
        client_set_error(QK_ERROR_NOT_LINK);
        return 0;
      }
      if (pos != nullptr) *pos = percent;
      break;
    }
    case WM_WRITTEN:
      if (size != nullptr) *size = d->written;
      break;
    default:
      break;
  }
  return 1;
}

}  // extern "C"
