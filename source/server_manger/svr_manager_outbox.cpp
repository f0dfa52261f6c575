// The general link's outbox and its spool file (see svr_manager_outbox.h).
// Texts are posted to the producer in spool order under the outbox lock, so
// the broker sees them in the order the modules handed them in; a text whose
// link was lost goes back to waiting and every later one with it, and the
// drainer thread posts them again, in order, once the link takes posts. So
// does a text the broker refused, but then alone, after a pause, until the
// broker takes one: a refused text beside a taken one after it would reach
// the queue out of order. At most k_outbox_max_in_flight texts are out at a
// time: those are what a lost link may bring to the broker twice, and the
// layer holds no more than that.
// A sender never waits for the broker: its device thread also reads the
// device's answers to commands, which would come too late while a backlog
// drains. Once the text is in the spool it is the spool's to deliver.
#include "svr_manager_outbox.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "svr_manager_internal.h"
#include "svr_manager_spool_file.h"
#include "zovos.h"

namespace {

// While the link is down the drainer asks again this often; a refused post
// costs nothing, the layer reconnects by itself.
constexpr int k_retry_ms = 200;
// A refusal by the broker (a queue at its length limit, a queue process
// failing) usually passes: the refused text is offered again after this,
// doubled with each refusal in a row up to the most below.
constexpr int k_refused_first_ms = 250;
constexpr int k_refused_max_ms = 10000;
// How often an idle spool checks that its name still names its file, and
// tells the count of marks that failed since its last line.
constexpr auto k_check_period = std::chrono::seconds(1);
struct record {
  uint64_t seq = 0;
  off_t off = 0;
  std::string text;
  enum state_t { waiting, posted, done } state = waiting;
};

struct outbox {
  std::mutex m;
  std::condition_variable drain_cv;
  bool open = false;
  bool stop = false;
  os_store_t *file = nullptr;
  std::string path;
  size_t max_bytes = k_outbox_default_max_bytes;
  size_t bytes = 0;  // of live records, heads included
  // Another store on the spool's disk ran out of room while the spool's
  // lock was taken: the settled records give their room back at the next
  // step.
  std::atomic<bool> room_wanted{false};
  // Unconfirmed records in spool order; settled ones leave from the front,
  // so sequence numbers run without gaps and index the deque.
  std::deque<record> recs;
  uint64_t next_seq = 1;
  size_t waiting = 0;
  intptr_t producer = -1;
  bool link_ok = false;
  // Records handed to the layer and not yet answered.
  size_t posted = 0;
  // Refusals by the broker since it last took a text; while there are any,
  // one text at a time goes out (the probe), each after the back-off, so
  // that the refused text keeps its place ahead of the later ones.
  uint64_t refusals = 0;
  uint64_t probe = 0;
  // Texts a previous run left waiting: the broker may still refuse them (the
  // queue that refused them then may still be full), so the oldest goes out
  // alone first, as a probe, and the rest only once the broker took it.
  bool unproven = false;
  int backoff_ms = 0;
  std::chrono::steady_clock::time_point retry_at;
  // Texts refused since the last line that the spool takes texts again: a
  // full disk refuses every text, and a line per text would only fill the
  // log that shares the disk. A spool held at its bound takes a text as the
  // broker confirms one and refuses the next: the line that refusals begin
  // is written at most once a second, and a run it did not announce is
  // counted into the next line.
  uint64_t refused = 0;
  bool refusals_announced = false;
  bool refusal_logged = false;
  std::chrono::steady_clock::time_point refusal_line;
  // A write failed (a full disk, a file-size limit, a folder that became
  // read-only): the room question says no until a write or a reservation
  // of room succeeds again.
  bool unwritable = false;
  // The file was deleted, replaced or overwritten and could not be written
  // anew yet: texts are refused until it is.
  bool file_lost = false;
  std::chrono::steady_clock::time_point checked;
  // Marks "done" that failed and no line counted yet: a failing disk fails
  // every mark, and a line per text would only fill the log.
  svr_spool_mark_failures marks;
  // The settings name no general link: told once, with the first text given
  // up, since every later one is given up alike.
  bool no_link_told = false;
  std::thread drainer;
};

// Lives as long as the process: the drainer and the layer's callbacks may
// still run while it exits.
outbox &box() {
  static outbox *b = new outbox;
  return *b;
}

record *find_locked(outbox &b, uint64_t seq) {
  if (b.recs.empty() || seq < b.recs.front().seq) return nullptr;
  uint64_t i = seq - b.recs.front().seq;
  return i < b.recs.size() ? &b.recs[i] : nullptr;
}

bool is_live(const record &r) {
  return r.state != record::done;
}

// Logs the marks that failed since the last line, at most once a second;
// the drainer tells a count left over once its second is up.
void mark_failures_locked(outbox &b) {
  if (const uint64_t n = b.marks.take())
    OS_LOG_E("spool %s: marking %llu confirmed texts done failed; the next start sends them again", b.path.c_str(),
             static_cast<unsigned long long>(n));
}

void settle_locked(outbox &b, record &r) {
  if (!svr_spool_file_mark_done(b.file, r.off)) {
    b.marks.add();
    mark_failures_locked(b);
  }
  if (r.state == record::waiting) b.waiting--;
  r.state = record::done;
  b.bytes -= k_spool_head + r.text.size();
  r.text = std::string();
  while (!b.recs.empty() && !is_live(b.recs.front())) b.recs.pop_front();
  svr_spool_file_tidy(b.file, b.recs, b.bytes, is_live);
}

// Gives back the room of settled records after a write or a reservation
// failed; true when the step is worth one more try.
bool give_back_locked(outbox &b, bool by_size) {
  b.room_wanted = false;
  return svr_spool_file_give_back(b.file, b.recs, b.bytes, by_size, is_live);
}

// Another store on the spool's disk found no room: the settled records give
// theirs back, now when the lock is free, else at the spool's next step.
int room_short_elsewhere(void *) {
  outbox &b = box();
  std::unique_lock<std::mutex> lk(b.m, std::try_to_lock);
  if (!lk.owns_lock()) {
    b.room_wanted = true;
    b.drain_cv.notify_one();
    return 0;
  }
  return b.file && svr_spool_file_give_back_own(b.file, b.recs, b.bytes, false, is_live);
}

void room_wanted_locked(outbox &b) {
  if (b.room_wanted.exchange(false) && b.file) svr_spool_file_give_back_own(b.file, b.recs, b.bytes, false, is_live);
}

// Whether the spool's name still names the file it writes, as the spool
// left it. A file deleted or replaced under the service would take texts
// that no start finds, and one overwritten in place (an older copy put over
// it) would send texts settled long ago again and lose those it no longer
// holds: what the spool holds is written anew into a fresh file at its name.
// false while that cannot be done.
bool file_in_place_locked(outbox &b) {
  b.checked = std::chrono::steady_clock::now();
  const int state = os_store_check(b.file);
  if (!b.file_lost && state == OS_STORE_AS_LEFT) return true;
  const char *what =
      state == OS_STORE_CHANGED ? "was overwritten (it is not as the spool left it)" : "was deleted or replaced";
  if (svr_spool_file_compact(b.file, b.recs, is_live)) {
    OS_LOG_E("spool %s %s while the service runs: the %zu texts it holds were written anew", b.path.c_str(), what,
             b.waiting + b.posted);
    b.file_lost = false;
    return true;
  }
  if (!b.file_lost)
    OS_LOG_E("spool %s %s while the service runs and cannot be written anew (%s): texts are refused until it can",
             b.path.c_str(), what, strerror(errno));
  b.file_lost = true;
  return false;
}

void on_done(intptr_t user, int result) {
  outbox &b = box();
  std::lock_guard<std::mutex> lk(b.m);
  record *r = find_locked(b, static_cast<uint64_t>(user));
  if (!r || r->state != record::posted) return;
  b.posted--;
  const bool was_probe = r->seq == b.probe;
  if (was_probe) b.probe = 0;
  if (result == 1) {
    if (was_probe) b.unproven = false;
    if (was_probe && b.refusals > 0) {
      OS_LOG_I("the broker takes texts again after %llu refusals", static_cast<unsigned long long>(b.refusals));
      b.refusals = 0;
    }
    settle_locked(b, *r);
  } else {
    // Lost with the link, or refused by the broker (a nack, or no queue
    // took it): the sender was told the text is kept, so it waits in its
    // place and goes out again with everything after it.
    r->state = record::waiting;
    b.waiting++;
    if (result == -1) {
      b.link_ok = false;
    } else {
      if (++b.refusals == 1) {
        OS_LOG_E("mq_producer_send() failed: the broker refuses texts; they wait in the spool");
        b.backoff_ms = k_refused_first_ms;
      } else if (was_probe) {
        b.backoff_ms = std::min(b.backoff_ms * 2, k_refused_max_ms);
      }
      // The rest of the window refused with it does not push the next try
      // further out.
      if (was_probe || b.refusals == 1)
        b.retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(b.backoff_ms);
    }
  }
  // The window has room again for what waits.
  if (b.waiting > 0) b.drain_cv.notify_one();
}

// Posts one waiting record; false (and the link marked down) when the layer
// cannot take it now.
bool post_locked(outbox &b, record &r) {
  mq_msg msg;
  memset(&msg, 0, sizeof msg);
  msg.len = static_cast<int32_t>(r.text.size());
  msg.data = r.text.data();
  r.state = record::posted;
  b.waiting--;
  if (svr_mq().producer_post(b.producer, &msg, on_done, static_cast<intptr_t>(r.seq)) == 1) {
    b.posted++;
    return true;
  }
  r.state = record::waiting;
  b.waiting++;
  b.link_ok = false;
  return false;
}

void drain(outbox &b) {
  std::unique_lock<std::mutex> lk(b.m);
  while (!b.stop) {
    if (std::chrono::steady_clock::now() - b.checked >= k_check_period) {
      file_in_place_locked(b);
      mark_failures_locked(b);
    }
    room_wanted_locked(b);
    if (b.producer == -1 || b.waiting == 0 || b.posted >= k_outbox_max_in_flight) {
      b.drain_cv.wait_for(lk, k_check_period);
      continue;
    }
    if (b.refusals > 0 || b.unproven) {
      // The answers to the texts already out come first: those refused go
      // back in their place before the probe is chosen.
      if (b.refusals > 0 && std::chrono::steady_clock::now() < b.retry_at) {
        b.drain_cv.wait_until(lk, b.retry_at);
      } else if (b.posted > 0) {
        b.drain_cv.wait_for(lk, k_check_period);
      } else {
        for (record &r : b.recs) {
          if (r.state != record::waiting) continue;
          if (post_locked(b, r)) {
            b.probe = r.seq;
            b.link_ok = true;
          } else {
            b.drain_cv.wait_for(lk, std::chrono::milliseconds(k_retry_ms));
          }
          break;
        }
      }
      continue;
    }
    bool ok = true;
    for (record &r : b.recs) {
      if (b.posted >= k_outbox_max_in_flight) break;
      if (r.state != record::waiting) continue;
      if (!post_locked(b, r)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      b.link_ok = true;
    } else {
      b.drain_cv.wait_for(lk, std::chrono::milliseconds(k_retry_ms));
    }
  }
}

// Takes back the records a previous run left waiting. Bytes that are not a
// whole record cost no record after them; the file is then written anew
// without them (or cut, when they are only at its end).
bool load_locked(outbox &b) {
  svr_spool_contents file;
  if (!svr_spool_file_read(b.file, &file)) return false;
  for (svr_spool_record &w : file.waiting) {
    record r;
    r.seq = b.next_seq++;
    r.off = w.off;
    r.text = std::move(w.text);
    b.bytes += k_spool_head + r.text.size();
    b.waiting++;
    b.recs.push_back(std::move(r));
  }
  if (file.skipped) OS_LOG_E("spool %s: %zu bytes are not whole records, skipped", b.path.c_str(), file.skipped);
  if (!svr_spool_file_mend(b.file, file, b.recs, is_live)) return false;
  if (b.recs.empty() && os_store_end(b.file) > 0) os_store_cut(b.file, 0);
  if (!b.recs.empty()) {
    OS_LOG_I("spool %s: %zu texts from the last run wait for the broker", b.path.c_str(), b.recs.size());
    b.unproven = true;
  }
  return true;
}

// Opens b.path and takes back what it holds; the drainer starts with it.
bool open_locked(outbox &b, bool log) {
  b.file = os_store_open(b.path.c_str());
  if (!b.file) {
    if (log) OS_LOG_E("spool %s cannot be opened (%s)", b.path.c_str(), strerror(errno));
    return false;
  }
  b.recs.clear();
  b.bytes = 0;
  b.waiting = 0;
  b.file_lost = false;
  if (!load_locked(b)) {
    if (log) OS_LOG_E("spool %s cannot be read (%s)", b.path.c_str(), strerror(errno));
    os_store_close(b.file);
    b.file = nullptr;
    b.recs.clear();
    b.bytes = 0;
    b.waiting = 0;
    return false;
  }
  if (!log) OS_LOG_I("spool %s opened", b.path.c_str());
  os_store_on_room_short(b.file, room_short_elsewhere, nullptr);
  b.stop = false;
  b.link_ok = b.producer != -1;
  b.open = true;
  b.drainer = std::thread([&b] { drain(b); });
  return true;
}

// The first text refused in a run is logged (at most once a second); the
// count follows once the spool takes a text again.
void refuse_locked(outbox &b, const char *why) {
  b.refused++;
  if (b.refusals_announced) return;
  const auto now = std::chrono::steady_clock::now();
  if (b.refusal_logged && now - b.refusal_line < std::chrono::seconds(1)) return;
  b.refusals_announced = b.refusal_logged = true;
  b.refusal_line = now;
  OS_LOG_E("spool %s: %s; texts are refused (left with their senders) until it takes one again",
           b.path.empty() ? "(none)" : b.path.c_str(), why);
}

void taken_locked(outbox &b) {
  if (!b.refusals_announced) return;
  b.refusals_announced = false;
  OS_LOG_E("spool %s takes texts again; %llu were refused and left with their senders", b.path.c_str(),
           static_cast<unsigned long long>(b.refused));
  b.refused = 0;
}

bool past_size_limit(const outbox &b, size_t n) {
  struct rlimit lim;
  return getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
         static_cast<uint64_t>(os_store_end(b.file)) + n > static_cast<uint64_t>(lim.rlim_cur);
}

int take_room(const outbox &b, size_t n) {
  int rc;
  do {
    rc = fallocate(os_store_fd(b.file), FALLOC_FL_KEEP_SIZE, os_store_end(b.file), static_cast<off_t>(n));
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Takes the disk room for n more bytes at the spool's end now, beyond the
// file's size (which stays), so that the write of a text that is still to
// come finds it there: nullptr when it could, else why not. A file-size
// limit (RLIMIT_FSIZE) is checked as well, since the room past it is no
// room for this process.
const char *reserve_locked(outbox &b, size_t n) {
  // Settled records give their room back before a text is refused.
  if (past_size_limit(b, n) && (!give_back_locked(b, true) || past_size_limit(b, n)))
    return "the spool cannot be written (past the file-size limit)";
  int rc = take_room(b, n);
  if (rc != 0 && svr_spool_file_out_of_room(errno) && give_back_locked(b, errno == EFBIG)) rc = take_room(b, n);
  if (rc == 0) {
    b.unwritable = false;
    return nullptr;
  }
  // A file system that cannot reserve leaves only what the last write said.
  if (errno == EOPNOTSUPP || errno == ENOSYS) return b.unwritable ? "the spool cannot be written" : nullptr;
  return errno == ENOSPC ? "the spool cannot be written (the disk is full)" : "the spool cannot be written";
}

// Why a text of len bytes would not be kept now, or nullptr when it would.
// Called with b.m held.
const char *refusal_locked(outbox &b, size_t len) {
  if (!b.open && !b.path.empty()) open_locked(b, false);
  if (!b.open) return "it cannot be opened";
  room_wanted_locked(b);
  if (!file_in_place_locked(b)) return "its file was deleted, replaced or overwritten and cannot be written anew";
  if (k_spool_head + len > b.max_bytes || len > INT32_MAX) return "a text does not fit spool_max_bytes";
  // Every text kept was acknowledged to its device: none is dropped for a
  // new one. A full spool leaves the new text with its sender instead.
  if (b.bytes + k_spool_head + len > b.max_bytes) return "it is full (spool_max_bytes)";
  return nullptr;
}

}  // namespace

int svr_outbox_open(const std::string &path, size_t max_bytes) {
  outbox &b = box();
  std::lock_guard<std::mutex> lk(b.m);
  b.max_bytes = max_bytes;
  if (b.open) return 1;
  // Kept also when the open fails: a folder that cannot be written now (a
  // full disk, a read-only mount) is tried again by the next text.
  b.path = path;
  return open_locked(b, true) ? 1 : 0;
}

void svr_outbox_set_producer(intptr_t producer) {
  outbox &b = box();
  std::lock_guard<std::mutex> lk(b.m);
  b.producer = producer;
  // A producer just made stands on a link that answered; should its own
  // connection be down even so, the first post finds out.
  b.link_ok = producer != -1;
  b.drain_cv.notify_one();
}

int svr_outbox_put(const char *data, size_t len) {
  outbox &b = box();
  std::unique_lock<std::mutex> lk(b.m);
  // A site without a general link has no spool now and gets none later: its
  // senders are told so, or they would hold the text back and send it again
  // for good. The settings are read before any module starts.
  if (b.path.empty()) {
    if (!b.no_link_told)
      OS_LOG_E("no general link is configured: texts for the message queue are given up, none is kept");
    b.no_link_told = true;
    return -1;
  }
  if (const char *why = refusal_locked(b, len)) {
    refuse_locked(b, why);
    return 0;
  }
  const size_t need = k_spool_head + len;
  record r;
  r.off = os_store_end(b.file);
  r.text.assign(data, len);
  // A full disk and a file-size limit (EFBIG, with SIGXFSZ ignored) alike;
  // settled records give their room back first.
  bool kept = svr_spool_file_append(b.file, r.text);
  if (!kept && svr_spool_file_out_of_room(errno) && give_back_locked(b, errno == EFBIG)) {
    r.off = os_store_end(b.file);
    kept = svr_spool_file_append(b.file, r.text);
  }
  if (!kept) {
    b.unwritable = true;
    refuse_locked(b, "the spool cannot be written");
    return 0;
  }
  b.unwritable = false;
  taken_locked(b);
  // Numbered only once kept: the numbers index the records without gaps.
  r.seq = b.next_seq++;
  b.bytes += need;
  b.waiting++;
  b.recs.push_back(std::move(r));
  // Straight to the layer when nothing older waits to go first; the layer
  // takes it in hand and returns at once. Otherwise, and when the layer
  // finds the link down, the drainer sends it: it may be idle, and nothing
  // else may come to wake it (the layer tells no one that the link is back).
  bool posted = b.producer != -1 && b.link_ok && b.refusals == 0 && !b.unproven && b.waiting == 1 &&
                b.posted < k_outbox_max_in_flight && post_locked(b, b.recs.back());
  if (!posted) b.drain_cv.notify_one();
  return 1;
}

int svr_outbox_has_room(size_t len) {
  outbox &b = box();
  std::unique_lock<std::mutex> lk(b.m);
  if (b.path.empty()) return 1;
  // "Yes" means the write will fit: the bound, and the disk's room taken now.
  const char *why = refusal_locked(b, len);
  if (!why) why = reserve_locked(b, k_spool_head + len);
  if (!why) return 1;
  refuse_locked(b, why);
  return 0;
}

size_t svr_outbox_waiting() {
  outbox &b = box();
  std::lock_guard<std::mutex> lk(b.m);
  size_t n = 0;
  for (const record &r : b.recs) n += r.state != record::done;
  return n;
}

size_t svr_outbox_in_flight() {
  outbox &b = box();
  std::lock_guard<std::mutex> lk(b.m);
  return b.posted;
}

void svr_outbox_reset_for_test() {
  outbox &b = box();
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(b.m);
    if (!b.open) return;
    b.stop = true;
    b.drain_cv.notify_all();
    t.swap(b.drainer);
  }
  t.join();
  std::lock_guard<std::mutex> lk(b.m);
  b.recs.clear();
  os_store_close(b.file);
  b.file = nullptr;
  b.open = false;
  b.producer = -1;
  b.link_ok = false;
  b.posted = 0;
  b.bytes = 0;
  b.waiting = 0;
  b.path.clear();
  b.refused = 0;
  b.refusals_announced = false;
  b.refusal_logged = false;
  b.unwritable = false;
  b.file_lost = false;
  b.room_wanted = false;
  b.marks = {};
  b.no_link_told = false;
  b.probe = 0;
  b.refusals = 0;
  b.unproven = false;
}
