// The one save queue of the library and its thread: media threads only copy
// packages in; every write, flush and close of a save file happens here, in
// queue order. Also the write buffers of save files and the zovavi loader.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "media_info.h"
#include "realplay_save.h"

namespace {

enum entry_kind { ENTRY_DATA = 0, ENTRY_CLOSE = 1, ENTRY_FLUSH = 2 };

struct save_entry {
  int kind;
  FILE *fp;
  std::vector<uint8_t> bytes;  // data, or the name with its zero
  uint64_t flush_seq = 0;
};

// Never destroyed: media threads and the save thread use it until the
// process ends.
struct save_queue {
  std::mutex mu;
  std::condition_variable cv;       // entries or a release of the hold
  std::condition_variable done_cv;  // a flush reached its file
  std::deque<save_entry> entries;
  uint64_t s_save_buf = 0;  // data bytes waiting
  uint64_t s_lost_num = 0;  // data bytes dropped over the limit
  uint64_t limit = REALPLAY_SAVE_LIMIT;
  uint64_t flush_next = 1, flush_done = 0;
  bool hold = false;
};
save_queue &s_queue = *new save_queue;

std::mutex &s_vbuf_mu = *new std::mutex;
std::map<FILE *, std::unique_ptr<char[]>> &s_hash_file_vbuf = *new std::map<FILE *, std::unique_ptr<char[]>>;

// A stream file's fate as the save thread meets it: once a write fails,
// nothing more goes to the file, and its size is what the file holds.
struct file_state {
  handle_qk fd;
  bool failed = false;
  uint64_t reached = 0;
};
std::mutex &s_state_mu = *new std::mutex;
std::map<FILE *, file_state> &s_file_state = *new std::map<FILE *, file_state>;

// Message 63 for a closed file (fd 0, the name), or message 16 for a save
// that failed (fd, which). The application's handler runs on a thread of its
// own: a handler that takes os_main_lock (or reads a save back) must not stop
// the save thread, which a read-back waits for while it holds that lock; nor
// may a failure found under save_mu call the application there.
struct save_note {
  handle_qk fd = 0;
  int which = 0;
  std::vector<uint8_t> name;
};
struct closed_names {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<save_note> notes;
};
closed_names &s_closed = *new closed_names;

void post(save_note &&n) {
  std::lock_guard<std::mutex> g(s_closed.mu);
  s_closed.notes.push_back(std::move(n));
  s_closed.cv.notify_one();
}

bool file_failed(FILE *fp) {
  std::lock_guard<std::mutex> g(s_state_mu);
  auto it = s_file_state.find(fp);
  return it != s_file_state.end() && it->second.failed;
}

// The first failure of a stream file: what reached it is what a regular file
// holds now (nothing stays on a device that refused it). Told once.
void fail_file(FILE *fp) {
  OS_LOG_E("save file could not be written");
  handle_qk fd;
  {
    std::lock_guard<std::mutex> g(s_state_mu);
    auto it = s_file_state.find(fp);
    if (it == s_file_state.end() || it->second.failed) return;
    struct stat st;
    it->second.failed = true;
    it->second.reached = fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
    fd = it->second.fd;
  }
  client_realplay_report_save_failed(fd, REALPLAY_SAVE_STREAM);
}

std::atomic<bool> s_thread_started{false};

realplay_avi_api s_avi{};
std::atomic<bool> s_avi_loaded{false};
std::atomic<bool> s_avi_enabled{true};

std::unique_ptr<char[]> take_vbuf(FILE *fp) {
  std::lock_guard<std::mutex> g(s_vbuf_mu);
  auto it = s_hash_file_vbuf.find(fp);
  if (it == s_hash_file_vbuf.end()) return nullptr;
  std::unique_ptr<char[]> buf = std::move(it->second);
  s_hash_file_vbuf.erase(it);
  return buf;
}

void close_file(FILE *fp, const std::vector<uint8_t> &name) {
  // Out of the hash before the close: once closed, the same FILE address may
  // be handed to a new file, whose buffer must not be taken for this one's.
  std::unique_ptr<char[]> buf = take_vbuf(fp);
  // The last buffered bytes meet the disk here.
  if (!file_failed(fp) && fflush(fp) != 0) fail_file(fp);
  file_state st{0};
  bool tracked;
  {
    std::lock_guard<std::mutex> g(s_state_mu);
    auto it = s_file_state.find(fp);
    tracked = it != s_file_state.end();
    if (tracked) {
      st = it->second;
      s_file_state.erase(it);
    }
  }
  if (fclose(fp) != 0 && tracked && !st.failed) {
    OS_LOG_E("fclose save file failed");
    st.failed = true;
    client_realplay_report_save_failed(st.fd, REALPLAY_SAVE_STREAM);
  }
  buf.reset();
  // A file that could not be written is not announced as closed: its save
  // was reported failed instead.
  if (name.empty() || st.failed) return;
  post({0, 0, name});
}

void closed_thr_func() {
  for (;;) {
    save_note n;
    {
      std::unique_lock<std::mutex> g(s_closed.mu);
      s_closed.cv.wait(g, [] { return !s_closed.notes.empty(); });
      n = std::move(s_closed.notes.front());
      s_closed.notes.pop_front();
    }
    if (n.which == 0) {
      client_call_message_func(0, REALPLAY_MSG_SAVE_CLOSED, n.name.data(), (int)n.name.size());
      continue;
    }
    netreal *r = client_realplay_from_fd(n.fd);
    if (r == nullptr) continue;  // the live video is gone: nobody to tell
    uint8_t rec[16] = {};
    media_put_u32(media_put_u32(rec, QK_ERROR_FILE), (uint32_t)n.which);
    client_realplay_notify(r, REALPLAY_MSG_SAVE_FAILED, rec, (int)sizeof rec);
    client_obj_release(r);
  }
}

void save_thr_func() {
  for (;;) {
    save_entry e;
    {
      std::unique_lock<std::mutex> g(s_queue.mu);
      s_queue.cv.wait(g, [] { return !s_queue.hold && !s_queue.entries.empty(); });
      e = std::move(s_queue.entries.front());
      s_queue.entries.pop_front();
      if (e.kind == ENTRY_DATA) s_queue.s_save_buf -= e.bytes.size();
    }
    switch (e.kind) {
      case ENTRY_DATA:
        if (!file_failed(e.fp) && fwrite(e.bytes.data(), 1, e.bytes.size(), e.fp) != e.bytes.size()) fail_file(e.fp);
        break;
      case ENTRY_CLOSE:
        close_file(e.fp, e.bytes);
        break;
      case ENTRY_FLUSH: {
        if (!file_failed(e.fp) && fflush(e.fp) != 0) fail_file(e.fp);
        std::lock_guard<std::mutex> g(s_queue.mu);
        s_queue.flush_done = e.flush_seq;
        s_queue.done_cv.notify_all();
        break;
      }
    }
  }
}

void push(save_entry &&e) {
  s_queue.entries.push_back(std::move(e));
  s_queue.cv.notify_one();
}

void load_zovavi() {
  char dir[4096];
  if (os_module_dir(reinterpret_cast<const void *>(&load_zovavi), dir, sizeof dir) <= 0) return;
  void *lib = os_lib_load_optional(dir, "zovavi");
  if (lib == nullptr) {
    OS_LOG_E("::LoadLibrary('zovavi.dll') FAILED!");
    return;
  }
  auto init = reinterpret_cast<RV_AVICreatorInit_fn>(os_lib_symbol(lib, "RV_AVICreatorInit"));
  realplay_avi_api api{
      reinterpret_cast<RV_AVICreatorCreate_fn>(os_lib_symbol(lib, "RV_AVICreatorCreate")),
      reinterpret_cast<RV_AVIStartRecord_fn>(os_lib_symbol(lib, "RV_AVIStartRecord")),
      reinterpret_cast<RV_AVISetHeaderInfo_fn>(os_lib_symbol(lib, "RV_AVISetHeaderInfo")),
      reinterpret_cast<RV_AVIPutData_fn>(os_lib_symbol(lib, "RV_AVIPutData")),
      reinterpret_cast<RV_AVIStopRecord_fn>(os_lib_symbol(lib, "RV_AVIStopRecord")),
      reinterpret_cast<RV_AVICreatorDelete_fn>(os_lib_symbol(lib, "RV_AVICreatorDelete")),
  };
  // All or nothing: a library without one of them is never called at all.
  if (init == nullptr || !api.create || !api.start || !api.set_header || !api.put || !api.stop || !api.destroy) {
    OS_LOG_E("zovavi lacks an RV_AVI entry point: AVI saving off");
    return;
  }
  if (init() != 0) OS_LOG_E("RV_AVICreatorInit failed!");
  s_avi = api;
  s_avi_loaded = true;
}

}  // namespace

int realplay_save_queue_startup() {
  if (s_thread_started.exchange(true)) return 1;
  load_zovavi();
  try {
    std::thread(save_thr_func).detach();
    std::thread(closed_thr_func).detach();
  } catch (...) {
    OS_LOG_E("os_thread_create save_thr_func failed");
    s_thread_started = false;
    client_set_error(QK_ERROR_TIMER);
    return 0;
  }
  return 1;
}

const realplay_avi_api *client_realplay_avi() {
  return s_avi_loaded && s_avi_enabled ? &s_avi : nullptr;
}

bool client_realplay_queue_data(const void *data, int len, FILE *fp) {
  if (data == nullptr || len <= 0 || fp == nullptr) return true;
  if (file_failed(fp)) return false;
  std::lock_guard<std::mutex> g(s_queue.mu);
  if (s_queue.s_save_buf > s_queue.limit) {
    s_queue.s_lost_num += (uint64_t)len;
    return true;
  }
  save_entry e{ENTRY_DATA, fp, std::vector<uint8_t>((const uint8_t *)data, (const uint8_t *)data + len)};
  s_queue.s_save_buf += (uint64_t)len;
  push(std::move(e));
  return true;
}

void client_realplay_file_track(FILE *fp, handle_qk fd) {
  std::lock_guard<std::mutex> g(s_state_mu);
  s_file_state[fp] = file_state{fd};
}

uint64_t client_realplay_file_saved(FILE *fp, uint64_t counted) {
  std::lock_guard<std::mutex> g(s_state_mu);
  auto it = s_file_state.find(fp);
  if (it == s_file_state.end() || !it->second.failed) return counted;
  return it->second.reached < counted ? it->second.reached : counted;
}

void client_realplay_file_failed(FILE *fp) {
  fail_file(fp);
}

void client_realplay_report_save_failed(handle_qk fd, int which) {
  if (fd != -1) post({fd, which, {}});
}

void client_realplay_queue_close(FILE *fp, const char *name) {
  if (fp == nullptr) return;
  save_entry e{ENTRY_CLOSE, fp, {}};
  if (name != nullptr && name[0] != '\0') e.bytes.assign(name, name + strlen(name) + 1);
  std::lock_guard<std::mutex> g(s_queue.mu);
  push(std::move(e));
}

void client_realplay_queue_flush(FILE *fp) {
  if (fp == nullptr) return;
  std::unique_lock<std::mutex> g(s_queue.mu);
  uint64_t seq = s_queue.flush_next++;
  save_entry e{ENTRY_FLUSH, fp, {}};
  e.flush_seq = seq;
  push(std::move(e));
  s_queue.done_cv.wait(g, [seq] { return s_queue.flush_done >= seq; });
}

void client_realplay_file_vbuf(FILE *fp) {
  char *buf = static_cast<char *>(operator new[](REALPLAY_FILE_VBUF, std::nothrow));
  if (buf == nullptr) OS_LOG_F("file_vbuf == NULL");
  setvbuf(fp, buf, _IOFBF, REALPLAY_FILE_VBUF);
  std::lock_guard<std::mutex> g(s_vbuf_mu);
  s_hash_file_vbuf[fp].reset(buf);
}

void client_realplay_file_close_now(FILE *fp) {
  std::unique_ptr<char[]> buf = take_vbuf(fp);
  {
    std::lock_guard<std::mutex> g(s_state_mu);
    s_file_state.erase(fp);
  }
  fclose(fp);
}

void client_realplay_save_on_timer() {
  static uint64_t s_lost_logged = 0;  // the timer's thread only
  uint64_t lost, waiting;
  {
    std::lock_guard<std::mutex> g(s_queue.mu);
    lost = s_queue.s_lost_num;
    waiting = s_queue.s_save_buf;
  }
  if (lost == 0 || lost <= s_lost_logged) return;
  OS_LOG_E("!!!!!!!!!!!s_lost_num:%llu(KB), s_save_buf:%llu(KB)", (unsigned long long)(lost / 1024),
           (unsigned long long)(waiting / 1024));
  s_lost_logged = lost;
}

void client_realplay_set_save_limit(uint64_t bytes) {
  std::lock_guard<std::mutex> g(s_queue.mu);
  s_queue.limit = bytes;
}

size_t client_realplay_save_entries() {
  std::lock_guard<std::mutex> g(s_queue.mu);
  return s_queue.entries.size();
}

void client_realplay_save_counts(uint64_t *waiting, uint64_t *lost) {
  std::lock_guard<std::mutex> g(s_queue.mu);
  if (waiting) *waiting = s_queue.s_save_buf;
  if (lost) *lost = s_queue.s_lost_num;
}

void client_realplay_save_hold(bool hold) {
  std::lock_guard<std::mutex> g(s_queue.mu);
  s_queue.hold = hold;
  s_queue.cv.notify_all();
}

void client_realplay_avi_enable(bool on) {
  s_avi_enabled = on;
}
