// Slice sessions (one JPEG picture per interval, written by the player's
// picture callback) and record analysis (results from the platform, handed
// on as they come or rebased by the timer).
#include <string.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "hardplay_internal.h"
#include "picture.h"

namespace {

// Slice records and their pictures arrive on separate paths and are paired by order.
// hardplay_slice_data queues each record, hardplay_slice_picture takes the oldest one for the next
// decoded picture and writes the JPEG, and hardplay_slice_tick reports the end once the queue has
// drained or stalled. Analysis results go to the data queue at once, and those kept in the list
// are handed on by hardplay_analyze_tick. slice_mu and analyze_mu guard the two lists and are
// released before a callback runs. Callbacks get status 0 with a result, 1 at the end and 2 when a
// picture could not be stored.
enum { SUB_SLICE = 221, SUB_RESULT = 255, SUB_TYPED = 254 };
// 200 * 1024 * 1024 bytes. The test against it is <=, so exactly this much free space already
// counts as full.
constexpr uint64_t MIN_SLIVE_DISK_FREE = 209715200;
// Slice records wait for their decoded pictures, analysis results for the
// next timer tick. A platform that sends far more than the player decodes or
// the timer hands on is broken; past this many the newest are dropped, so
// the pictures already on their way keep their names.
constexpr size_t HPLAY_LIST_LIMIT = 65536;
// Read at each insertion. Lowering it removes nothing already queued; it only refuses new items
// until the list has shrunk below it.
std::atomic<size_t> s_list_limit{HPLAY_LIST_LIMIT};

// Keeps an item unless the list is full; the first refusal of a burst is
// logged, and the burst ends once the list has room again.
template <typename List, typename Item>
void keep_bounded(List &list, const Item &item, bool *refusing, const char *what, long fd) {
  // The caller holds the mutex of the list, which also covers the refusing flag. With a limit of
  // 2, the third item is refused and the first two stay.
  if (list.size() < s_list_limit.load()) {
    list.push_back(item);
    *refusing = false;
    return;
  }
  if (!*refusing) OS_LOG_E("%s of %ld: %zu waiting, newer ones dropped", what, fd, list.size());
  *refusing = true;
}

// Never destroyed: the timer walks it until the process ends.
struct slice_list {
  std::mutex mu;
  // Guarded by mu; hardplay_slice_list takes the reference and hardplay_slice_unlist gives it
  // back.
  std::vector<NetHardplay *> objs;  // each holds a reference
};
slice_list &s_ls_slic_fd = *new slice_list;
// Counts pictures across all playbacks together and serves only the log.
std::atomic<int> s_pictures{0};

// Bytes an unprivileged process may still use: 1000 available blocks of 4096 bytes give 4,096,000.
// A failure is -1, which keeps it apart from a full disk at 0.
int64_t statvfs_free(const char *folder) {
  struct statvfs st;
  if (statvfs(folder, &st) != 0) return -1;
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}
std::atomic<hardplay_free_space_func> s_free_space{statvfs_free};

// Each object gets an extra reference under the lock, so one unlisted meanwhile stays valid for
// the caller, who must release every entry. The copy lets the tick run callbacks without holding
// the list lock.
std::vector<NetHardplay *> slice_snapshot() {
  std::lock_guard<std::mutex> g(s_ls_slic_fd.mu);
  for (NetHardplay *p : s_ls_slic_fd.objs) p->refs++;
  return s_ls_slic_fd.objs;
}

// A slice name from the platform names a picture inside the folder.
bool bare_slice_name(const char *name) {
  // Two dots are refused anywhere in the name, so "a..b" fails as well.
  return os_is_bare_name(name) && strstr(name, "..") == nullptr;
}

// The payload is a kind, a length and then that many bytes. The caller has already matched the
// length against the attribute, so the reads here stay inside it.
void take_typed_result(NetHardplay *p, const uint8_t *payload, hplay_analyze_ex_func f) {
  uint32_t kind, len;
  media_get_u32(payload, &kind);
  media_get_u32(payload + 4, &len);
  const uint8_t *data = payload + 8;
  rec_analyze_result_ex r{};
  r.data = data;
  uint32_t words[7] = {};
  // Only whole words are read, at most seven: a len of 10 gives two words, and the rest stay 0.
  size_t n = std::min<size_t>(len / 4, 7);
  for (size_t i = 0; i < n; i++) media_get_u32(data + 4 * i, &words[i]);
  const uint32_t *five = words;
  switch (kind) {
    case 0:
      r.alarm1 = words[0];
      r.alarm2 = words[1];
      // Kind 0 puts two alarm words ahead of the five common values, so these start at word 2; the
      // other known kinds start at word 0.
      five = words + 2;
      r.kind = 0;
      break;
    case 1:
      r.kind = 3;
      break;
    case 2:
      r.kind = 4;
      break;
    default:
      OS_LOG_E("unknown type：%u", kind);
      // An unknown kind still reaches the callback, with only the data pointer set and the other
      // fields zero.
      five = nullptr;
      break;
  }
  if (five != nullptr) {
    r.w1 = five[0];
    r.w2 = uint8_t(five[1]);
    r.w3 = five[2];
    r.w4 = five[3];
    r.w5 = five[4];
  }
  f(p->handle, &r, 0, p->analyze_usr);
}

}  // namespace

void hardplay_set_list_limit(size_t n) {
  // Zero restores the default limit.
  s_list_limit = n > 0 ? n : HPLAY_LIST_LIMIT;
}

void hardplay_set_free_space_func(hardplay_free_space_func f) {
  // Null restores the statvfs measurement.
  s_free_space = f != nullptr ? f : statvfs_free;
}

// attr_len counts four bytes more than the payload, so 4 means an empty payload, which marks the
// end. The result is true when the attribute was consumed.
bool hardplay_slice_data(NetHardplay *p, int sub, const uint8_t *payload, int attr_len) {
  if (attr_len == 4) {
    bool listed;
    {
      std::lock_guard<std::mutex> g(p->slice_mu);
      listed = !p->ls_sliceInfo.empty();
    }
    if (listed) {
      // Pictures are still due for the listed records, so the end is only noted here and
      // hardplay_slice_tick reports it later.
      p->blSliceOver = 1;
      OS_LOG_I("slice over :%ld", long(p->head.fd));
    } else {
      if (hplay_slice_func f = p->slice_func) f(p->handle, nullptr, 1, p->slice_usr);
      if (p->data_func) hardplay_queue_push(p, VIDEO_DATA_TYPE_PLAYBACKOVER, nullptr, 0);
    }
    return true;
  }
  if (attr_len == 4 + SLICE_INFO_LEN && sub == SUB_SLICE) {
    // Only a playing session has pictures to wait for. The data callback gets the raw record
    // either way.
    if (p->play_flag) {
      slice_info s;
      slice_info_parse(payload, &s);
      std::lock_guard<std::mutex> g(p->slice_mu);
      keep_bounded(p->ls_sliceInfo, s, &p->slice_refusing, "slice records", long(p->head.fd));
    }
    if (p->data_func) hardplay_queue_push(p, RECV_DATA_TYPE_SLICE_INFO, payload, SLICE_INFO_LEN);
    return true;
  }
  return false;
}

bool hardplay_analyze_data(NetHardplay *p, int sub, const uint8_t *payload, int attr_len) {
  if (attr_len == 4) {
    // The timer reports this end to analyze_func after the waiting results, while the extended
    // callback below hears of it at once.
    p->analyze_over = 1;
    if (p->data_func) hardplay_queue_push(p, VIDEO_DATA_TYPE_PLAYBACKOVER, nullptr, 0);
    if (hplay_analyze_ex_func f = p->analyze_ex_func) f(p->handle, nullptr, 1, p->analyze_usr);
    return true;
  }
  if (attr_len == 4 + REC_ANALYZE_RESULT_LEN && sub == SUB_RESULT) {
    rec_analyze_result r;
    rec_analyze_result_parse(payload, &r);
    if (p->analyze_func) {
      std::lock_guard<std::mutex> g(p->analyze_mu);
      if (p->analyze_list)
        keep_bounded(p->ls_rec_analyze, r, &p->analyze_refusing, "analysis results", long(p->head.fd));
    }
    if (p->data_func) {
      uint8_t copy[REC_ANALYZE_RESULT_LEN];
      rec_analyze_result_serialize(&r, copy);
      hardplay_queue_push(p, RECV_DATA_TYPE_ANALYZE, copy, sizeof copy);
    }
    return true;
  }
  if (sub == SUB_TYPED && attr_len != 4 + REC_ANALYZE_RESULT_LEN) {
    hplay_analyze_ex_func f = p->analyze_ex_func;
    if (attr_len >= 12 && f != nullptr) {
      uint32_t len;
      media_get_u32(payload + 4, &len);
      // The 12 bytes are the attribute's own four plus the kind and the length, so a len of 28
      // needs an attr_len of 40. The sum is made in 64 bits and cannot wrap.
      if (uint64_t(len) + 12 == uint64_t(attr_len)) {
        take_typed_result(p, payload, f);
        return true;
      }
    }
    OS_LOG_E("!rec_analyze_func_ex");
  }
  return false;
}

void hardplay_slice_picture(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int width, int height,
                            intptr_t usr) {
  int count = ++s_pictures;
  OS_LOG_I("slice picture %d", count);
  if (y == nullptr) {
    OS_LOG_E("------------------failed");
    return;
  }
  // usr is a handle and not a pointer, so the playback is looked up anew for each picture and its
  // type checked before the cast.
  client_object *o = client_obj_acquire(usr);
  if (o == nullptr || o->head.type != CLIENT_NET_TYPE_HARDPLAY) {
    client_obj_release(o);
    return;
  }
  client_obj_ref ref(o);
  NetHardplay *p = static_cast<NetHardplay *>(o);
  slice_info s;
  size_t left;
  {
    std::lock_guard<std::mutex> g(p->slice_mu);
    if (p->ls_sliceInfo.empty()) {
      OS_LOG_E("no sliceInfo for the picture");
      return;
    }
    // The record leaves the list before the checks below, so a picture that fails uses up its own
    // name and the next picture still gets the next one.
    s = p->ls_sliceInfo.front();
    p->ls_sliceInfo.pop_front();
    left = p->ls_sliceInfo.size();
  }
  if (!bare_slice_name(s.name)) {
    OS_LOG_E("slice name is not a bare name");
    return;
  }
  char path[MEDIA_FILENAME_LEN];
  // No separator is added, so the folder must end with one: "/tmp/" and "a" give "/tmp/a.jpg".
  int n = snprintf(path, sizeof path, "%s%s.jpg", p->slice_folder, s.name);
  if (n < 0 || n >= int(sizeof path)) {
    OS_LOG_E("slice path too long");
    return;
  }
  int64_t free_bytes = s_free_space.load()(p->slice_folder);
  if (free_bytes < 0) {
    OS_LOG_E("GetDiskFreeSpaceExA failed");
    return;
  }
  hplay_slice_func f = p->slice_func;
  // The cast needs the negative check above: -1 as unsigned would pass for a huge amount of free
  // space.
  if (uint64_t(free_bytes) <= MIN_SLIVE_DISK_FREE) {
    OS_LOG_E("Disk full!");
    if (f) f(p->handle, nullptr, 2, p->slice_usr);
    return;
  }
  if (cb == nullptr || cr == nullptr || width <= 0 || height <= 0) {
    OS_LOG_E("no picture data");
    return;
  }
  if (jpeg_write_yuv420_file(y, cb, cr, width, height, path) != 0) {
    // The disk took less than the picture (the encoder removed what it
    // wrote): told as a full disk is, so the picture is not silently missing.
    OS_LOG_E("jpeg_write_yuv420_file(%s) failed", path);
    if (f) f(p->handle, nullptr, 2, p->slice_usr);
    return;
  }
  // The callback receives the full path in the name field instead of the bare name; clearing first
  // leaves no rest of the old name behind it.
  memset(s.name, 0, sizeof s.name);
  memcpy(s.name, path, size_t(n));
  if (f) f(p->handle, &s, 0, p->slice_usr);
  // This only restarts the log counter; the end callback comes from the tick.
  if (p->blSliceOver && left <= 3) {
    OS_LOG_I("Slice Over...");
    s_pictures = 0;
  }
}

// Listing twice adds neither a second entry nor a second reference.
void hardplay_slice_list(NetHardplay *p) {
  std::lock_guard<std::mutex> g(s_ls_slic_fd.mu);
  if (std::find(s_ls_slic_fd.objs.begin(), s_ls_slic_fd.objs.end(), p) != s_ls_slic_fd.objs.end()) return;
  p->refs++;
  s_ls_slic_fd.objs.push_back(p);
}

void hardplay_slice_unlist(NetHardplay *p) {
  bool listed = false;
  {
    std::lock_guard<std::mutex> g(s_ls_slic_fd.mu);
    auto it = std::find(s_ls_slic_fd.objs.begin(), s_ls_slic_fd.objs.end(), p);
    if (it != s_ls_slic_fd.objs.end()) {
      s_ls_slic_fd.objs.erase(it);
      listed = true;
    }
  }
  // Drops the reference the list held, and only if there was an entry. It happens outside the
  // lock, so any teardown it triggers does not run under the list mutex.
  if (listed) client_obj_release(p);
}

void hardplay_slice_tick() {
  for (NetHardplay *p : slice_snapshot()) {
    if (p->head.fd != -1) {
      if (!p->blSliceOver) {
        OS_LOG_I("slice session %ld not over", long(p->head.fd));
      } else {
        int left;
        {
          std::lock_guard<std::mutex> g(p->slice_mu);
          left = int(p->ls_sliceInfo.size());
        }
        // Detects pictures that never come. If 4 records are left on three ticks in a row, the
        // first stores the count, the second and third raise slice_unchanged to 1 and 2, and the
        // end is reported with records still waiting.
        if (left == p->slice_count) {
          p->slice_unchanged++;
          OS_LOG_I("Slice left %d...", left);
        } else {
          p->slice_unchanged = 0;
        }
        p->slice_count = left;
        if (left == 0 || p->slice_unchanged >= 2) {
          OS_LOG_I("Slice Over...");
          if (hplay_slice_func f = p->slice_func) f(p->handle, nullptr, 1, p->slice_usr);
        }
      }
    }
    client_obj_release(p);
  }
}

void hardplay_analyze_tick(NetHardplay *p) {
  hplay_analyze_func f = p->analyze_func;
  if (f == nullptr) return;
  std::deque<rec_analyze_result> results;
  {
    std::lock_guard<std::mutex> g(p->analyze_mu);
    if (!p->analyze_list) return;
    // The swap empties the shared list in one step, so new results can be queued while the
    // callbacks run.
    results.swap(p->ls_rec_analyze);
  }
  for (rec_analyze_result &r : results) {
    if (!p->analyze_based) {
      // The first result fixes the base for all later ones. With time 1000 and offset 40 the base
      // is 960, so a later result at time 1030 gets offset 70, whatever offset it carried.
      p->analyze_base = int32_t(r.time - r.offset);
      p->analyze_based = true;
    }
    r.offset = r.time - uint32_t(p->analyze_base);
    f(p->handle, &r, 0, p->analyze_usr);
  }
  // Comes after the loop so that the results taken in this tick precede the end.
  if (p->analyze_over) f(p->handle, nullptr, 1, p->analyze_usr);
}
