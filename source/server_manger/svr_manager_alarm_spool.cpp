// The alarm link's spool and its file (see svr_manager_alarm_spool.h).
// Texts are posted to the producer in spool order under the spool's lock, so
// the broker sees them in the order the panels reported them; a text whose
// link was lost goes back to waiting, every later one with it, and the
// drainer posts them again, in order, once the link takes posts. A text the
// broker refuses is dropped (logged): the alarm module sends an open alarm
// again until its confirmation arrives.
// The file always holds the oldest texts kept: once one could not be
// written, no later one is written before it, so that the next start sends
// them in their order.
#include "svr_manager_alarm_spool.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "json.h"
#include "svr_manager_internal.h"
#include "svr_manager_spool_file.h"
#include "zovos.h"

namespace {

// While the link is down the drainer asks again this often; a refused post
// costs nothing, the layer reconnects by itself.
constexpr int k_retry_ms = 200;
// While texts are in memory only, the file is tried again this often.
constexpr int k_rewrite_ms = 1000;
// Bytes of a dropped text that its log line shows.
constexpr size_t k_logged_bytes = 200;
// How often an idle spool checks that its name still names its file, and
// tells the count of marks that failed since its last line.
constexpr auto k_check_period = std::chrono::seconds(1);

struct record {
  uint64_t seq = 0;
  off_t off = -1;  // -1: in memory only
  std::string text;
  uint64_t key = 0;  // the alarm the text is about, when keyed
  bool keyed = false;
  bool end = false;  // keyed, and an end of its alarm
  // Equal to the last text handed in for its alarm: the alarm module sends
  // its open alarms again each period, so such a text is sent again later
  // and gives way to any text sent only once (see k_alarm_spool_max_repeats).
  bool repeat = false;
  enum state_t { waiting, posted, done } state = waiting;
};

// The sequence numbers of the live records of one alarm, oldest first: the
// newest is found when another settles without a walk back over the
// records between them (an alarm's start dropped while its end from an
// earlier round waits far behind).
struct key_state {
  std::vector<uint64_t> seqs;
};

// Takes `seq` out of `seqs`, which are in order; usually the oldest.
void erase_seq(std::vector<uint64_t> &seqs, uint64_t seq) {
  auto at = std::lower_bound(seqs.begin(), seqs.end(), seq);
  if (at != seqs.end() && *at == seq) seqs.erase(at);
}

// The last text handed in for an alarm whose last text was no end, kept
// after its record settled: a text equal to it is one the alarm module sends
// again. The least recently handed in give way past the bound; an alarm
// forgotten so only has its next text count as sent once.
struct last_text {
  uint64_t hash = 0;
  std::list<uint64_t>::iterator at;
};
constexpr size_t k_last_texts_max = 2 * k_alarm_spool_max_repeats;

// Texts dropped or not kept and not yet told: one line a second at most, so
// that a re-send pass meeting a full spool does not write a line per text.
// Ends are counted apart and the first of them named: an end is never sent
// again, so a reader of the log must be able to tell that one was lost.
// Texts a newer waiting text of their alarm supersedes are counted apart
// from those: what their alarm reported last still goes out, so an end
// among them (a flapping zone's) loses no alarm's state.
struct drop_tally {
  uint64_t count = 0;
  uint64_t total = 0;
  uint64_t ends = 0;
  uint64_t ends_total = 0;
  uint64_t superseded = 0;
  uint64_t superseded_total = 0;
  std::string first;      // the bytes of the first one not yet told, as logged
  std::string first_end;  // likewise of the first end
  bool told = false;
  std::chrono::steady_clock::time_point last;

  void add(const std::string &text, bool end = false, bool replaced = false) {
    if (count++ == 0) first = text;
    total++;
    if (replaced) {
      superseded++;
      superseded_total++;
      return;
    }
    if (!end) return;
    if (ends++ == 0) first_end = text;
    ends_total++;
  }
  void told_now() {
    count = ends = superseded = 0;
    first.clear();
    first_end.clear();
  }
  // Whether a line is due now; it then takes the count.
  bool due() {
    const auto now = std::chrono::steady_clock::now();
    if (count == 0 || (told && now - last < std::chrono::seconds(1))) return false;
    told = true;
    last = now;
    return true;
  }
};

struct spool {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;  // texts are kept
  bool gave_up = false;  // the link gave up: new texts are not kept
  bool stop = false;
  os_store_t *file = nullptr;  // none: no file this run
  std::string path;
  // The file was deleted, replaced or overwritten: its texts are in memory
  // only until a fresh file at its name takes them.
  bool file_lost = false;
  // Another store on the spool's disk ran out of room while the spool's
  // lock was taken: the settled records give their room back at the next
  // step.
  std::atomic<bool> room_wanted{false};
  std::chrono::steady_clock::time_point checked;
  // Marks "done" that failed and no line counted yet (one line a second).
  svr_spool_mark_failures marks;
  // Records in spool order, by sequence number. Settled ones leave from the
  // front; those settled behind a record that still waits (a text the bound
  // dropped while a re-send waits ahead of it) are swept out once they
  // outnumber the live ones (sweep_locked), so that an outage of any length
  // holds no more records than its bounds.
  std::deque<record> recs;
  uint64_t next_seq = 1;
  size_t live = 0;  // waiting or posted
  size_t waiting = 0;
  size_t posted = 0;
  size_t file_bytes = 0;  // of live records in the file, heads included
  size_t unwritten = 0;   // live records in memory only
  // A rewrite of the settled records' room failed: not tried again before
  // the file reaches this end.
  int64_t retry_rewrite_at = 0;
  // A run of failed writes: logged when it begins and when it ends.
  bool write_failing = false;
  uint64_t memory_only = 0;
  // Texts sent once that the bound dropped, re-sends it did not keep.
  drop_tally dropped;
  drop_tally repeats_not_kept;
  // Texts the broker refused: a broker that refuses every text (a queue at
  // its length limit) would otherwise write a line for each.
  drop_tally refused;
  uint64_t not_kept = 0;  // without an alarm link
  std::unordered_map<uint64_t, key_state> keys;
  // Of the live records that name no alarm, in order.
  std::vector<uint64_t> keyless;
  size_t repeats = 0;  // live records that are repeats
  // Sequence numbers of the records sent once, in order: the oldest waiting
  // one is found without walking past the repeats. `once_starts` holds the
  // starts of alarms (keyed, no end), `once_rest` the ends and the texts
  // that name no alarm. Settled ones leave from the front, and with the
  // sweep.
  std::deque<uint64_t> once_starts;
  std::deque<uint64_t> once_rest;
  // Sequence numbers of the live texts sent once that a newer live text of
  // the same alarm supersedes, in order: they give way before any end and
  // before the only text of an alarm (drop_oldest_locked).
  std::set<uint64_t> superseded;
  // Where the file ended when its disk's free room was last looked at
  // (keep_room_locked).
  int64_t room_checked_end = 0;
  std::unordered_map<uint64_t, last_text> last;
  std::list<uint64_t> last_order;  // least recently handed in first
  intptr_t producer = -1;
  bool link_ok = false;
  std::thread drainer;
};

// Lives as long as the process: the drainer and the layer's callbacks may
// still run while it exits.
spool &box() {
  static spool *s = new spool;
  return *s;
}

// The alarm a text is about, as the alarm module keys its open alarms: the
// panel's id, the zone and the event code without the 10000 that makes a
// start's code an end's; *end when the code is an end's. False for a text
// that does not say.
bool alarm_key(const std::string &text, uint64_t *key, bool *end) {
  size_t len = text.size();
  if (len > 0 && text[len - 1] == '\0') len--;
  json_object *o = json_object_from_text_ex(text.data(), len);
  if (!o) return false;
  json_object *obj = nullptr, *parent = nullptr;
  int64_t event = 0, idx = 0;
  const char *id = nullptr;
  bool ok = json_object_is_type(o, json_type_object) &&
            json_object_get_field_int_checked(o, "event", INT32_MIN, INT32_MAX, 0, 0, &event) == JSON_FIELD_OK &&
            json_object_object_get_ex(o, "obj", &obj) && json_object_is_type(obj, json_type_object) &&
            json_object_get_field_int_checked(obj, "idx", INT32_MIN, INT32_MAX, 0, 0, &idx) == JSON_FIELD_OK &&
            json_object_object_get_ex(obj, "parent", &parent) && json_object_is_type(parent, json_type_object) &&
            (id = json_object_get_field_string(parent, "id")) != nullptr;
  if (ok) {
    // Two alarms that share a hash count as one: they merge less, never more.
    std::string k = std::string(id) + '\0' + std::to_string(idx) + '\0' + std::to_string(event % 10000);
    *key = std::hash<std::string>{}(k);
    *end = event >= 10000;
  }
  json_object_put(o);
  return ok;
}

// The index of the first record numbered `seq` or later.
size_t index_of(const spool &s, uint64_t seq) {
  return static_cast<size_t>(
      std::lower_bound(s.recs.begin(), s.recs.end(), seq, [](const record &r, uint64_t n) { return r.seq < n; }) -
      s.recs.begin());
}

record *find_locked(spool &s, uint64_t seq) {
  const size_t i = index_of(s, seq);
  return i < s.recs.size() && s.recs[i].seq == seq ? &s.recs[i] : nullptr;
}

bool is_live(const record &r) {
  return r.state != record::done;
}

// A start of an alarm sent once: the alarm module sends an open alarm again
// each period, so of the texts sent once it is the one that may give way.
bool is_start(const record &r) {
  return r.keyed && !r.end && !r.repeat;
}

void index_add(spool &s, const record &r) {
  if (r.repeat)
    s.repeats++;
  else
    (is_start(r) ? s.once_starts : s.once_rest).push_back(r.seq);
  if (r.keyed) {
    std::vector<uint64_t> &seqs = s.keys[r.key].seqs;
    if (!seqs.empty()) {
      const record *older = find_locked(s, seqs.back());
      if (older && !older->repeat) s.superseded.insert(older->seq);
    }
    seqs.push_back(r.seq);
  } else {
    s.keyless.push_back(r.seq);
  }
}

void index_remove(spool &s, const record &r) {
  if (r.repeat) s.repeats--;
  if (r.keyed) {
    s.superseded.erase(r.seq);
    auto it = s.keys.find(r.key);
    if (it == s.keys.end()) return;
    std::vector<uint64_t> &seqs = it->second.seqs;
    const bool newest = !seqs.empty() && seqs.back() == r.seq;
    erase_seq(seqs, r.seq);
    // The text before it is its alarm's newest again.
    if (newest && !seqs.empty()) s.superseded.erase(seqs.back());
    if (seqs.empty()) s.keys.erase(it);
  } else {
    erase_seq(s.keyless, r.seq);
  }
}

// Whether the text is equal to the last one handed in for its alarm (see
// record::repeat); it then becomes that last one. An end leaves nothing to
// repeat: the alarm's next start counts as sent once, even with the text of
// the start before the end.
bool note_last_locked(spool &s, const record &r, uint64_t hash) {
  if (!r.keyed) return false;
  auto it = s.last.find(r.key);
  if (r.end) {
    if (it != s.last.end()) {
      s.last_order.erase(it->second.at);
      s.last.erase(it);
    }
    return false;
  }
  if (it != s.last.end()) {
    s.last_order.splice(s.last_order.end(), s.last_order, it->second.at);
    if (it->second.hash == hash) return true;
    it->second.hash = hash;
    return false;
  }
  s.last_order.push_back(r.key);
  s.last[r.key] = last_text{hash, std::prev(s.last_order.end())};
  if (s.last.size() > k_last_texts_max) {
    s.last.erase(s.last_order.front());
    s.last_order.pop_front();
  }
  return false;
}

// Whether an equal text waits as the newest text kept for the same alarm.
// Merging with an older one would lose what a text kept after it changed (an
// alarm that ended in between); a text that names no alarm may be about any,
// so it merges only with the newest text kept of all, and a keyed text not
// past one.
bool merges_locked(spool &s, const std::string &text, bool keyed, uint64_t key) {
  uint64_t seq = 0;
  if (keyed) {
    auto it = s.keys.find(key);
    if (it == s.keys.end()) return false;
    seq = it->second.seqs.back();
    if (!s.keyless.empty() && s.keyless.back() > seq) return false;
  } else {
    if (s.recs.empty()) return false;
    seq = s.recs.back().seq;
  }
  const record *r = find_locked(s, seq);
  return r && r->state == record::waiting && r->text == text;
}

bool in_file(const record &r) {
  return is_live(r) && r.off >= 0;
}

// Settled records behind a waiting one (texts the bound dropped while a
// re-send or an end waits ahead of them) give their room back only through a
// rewrite, which needs room for a copy of the waiting ones: at the first
// refused write that copy no longer fits, and texts would stay in memory
// only for the rest of an outage. So on a disk whose free room falls near
// the size of that copy the settled bytes are written away while it still
// fits, once they are worth a rewrite (a quarter of the waiting bytes, and
// at least this), so that a rewrite copies at most four bytes for each one
// it gives back.
constexpr int64_t k_room_rewrite_bytes = 256 * 1024;
// Bytes appended between two looks at the disk's free room.
constexpr int64_t k_room_check_bytes = 16 * 1024;

void keep_room_locked(spool &s) {
  const int64_t end = os_store_end(s.file);
  if (end < s.room_checked_end) s.room_checked_end = 0;  // written anew meanwhile
  if (end - s.room_checked_end < k_room_check_bytes) return;
  const int64_t first = svr_spool_file_first(s.recs, in_file);
  if (first < 0) return;
  const int64_t live = static_cast<int64_t>(s.file_bytes);
  const int64_t worth = std::max(k_room_rewrite_bytes, live / 4);
  if (end - first - live < worth) return;
  s.room_checked_end = end;
  struct statvfs st;
  if (fstatvfs(os_store_fd(s.file), &st) != 0) return;
  const int64_t room = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  if (room >= live + 2 * worth) return;
  // Only the texts in the file: the file always holds the oldest ones kept.
  if (svr_spool_file_compact(s.file, s.recs, in_file)) s.room_checked_end = 0;
}

// The file took texts: the end of a run of failed writes is told.
void took_again_locked(spool &s) {
  if (!s.write_failing) return;
  OS_LOG_I("alarm spool %s takes texts again; %llu alarm texts were kept in memory only meanwhile", s.path.c_str(),
           static_cast<unsigned long long>(s.memory_only));
  s.write_failing = false;
  s.memory_only = 0;
}

// Appends the record to the file; false (the first of a run logged) when the
// file does not take it, which then ends where it ended before.
bool write_locked(spool &s, record &r) {
  if (!s.file || s.file_lost) return false;
  off_t at = os_store_end(s.file);
  bool kept = svr_spool_file_append(s.file, r.text);
  // Settled records give their room back before the text is left in memory.
  if (!kept && svr_spool_file_out_of_room(errno) &&
      svr_spool_file_give_back(s.file, s.recs, s.file_bytes, errno == EFBIG, in_file)) {
    at = os_store_end(s.file);
    kept = svr_spool_file_append(s.file, r.text);
  }
  if (!kept) {
    int err = errno;
    if (!s.write_failing) {
      s.write_failing = true;
      OS_LOG_E(
          "alarm spool %s cannot be written (%s): alarm texts are kept in memory only, and a stop or restart "
          "loses them, until it takes them again",
          s.path.c_str(), strerror(err));
    }
    return false;
  }
  r.off = at;
  s.file_bytes += k_spool_head + r.text.size();
  keep_room_locked(s);
  took_again_locked(s);
  return true;
}

// Writes, in order, the live records only memory holds; false when the file
// still does not take them. They are the newest live ones (the file always
// holds the oldest), found from the end.
bool write_unwritten_locked(spool &s) {
  if (s.unwritten == 0) return true;
  size_t from = s.recs.size();
  for (size_t left = s.unwritten; from > 0 && left > 0;) {
    const record &r = s.recs[--from];
    if (is_live(r) && r.off < 0) left--;
  }
  for (size_t i = from; i < s.recs.size(); i++) {
    record &r = s.recs[i];
    if (!is_live(r) || r.off >= 0) continue;
    if (!write_locked(s, r)) return false;
    s.unwritten--;
  }
  return true;
}

// Logs the marks that failed since the last line, at most once a second;
// the drainer tells a count left over once its second is up.
void mark_failures_locked(spool &s) {
  if (const uint64_t n = s.marks.take())
    OS_LOG_E("alarm spool %s: marking %llu settled alarm texts done failed; the next start sends them again",
             s.path.c_str(), static_cast<unsigned long long>(n));
}

// Another store on the spool's disk found no room: the settled records give
// theirs back, now when the lock is free, else at the spool's next step.
int room_short_elsewhere(void *) {
  spool &s = box();
  std::unique_lock<std::mutex> lk(s.m, std::try_to_lock);
  if (!lk.owns_lock()) {
    s.room_wanted = true;
    s.cv.notify_one();
    return 0;
  }
  return s.file && !s.file_lost && svr_spool_file_give_back_own(s.file, s.recs, s.file_bytes, false, in_file);
}

void room_wanted_locked(spool &s) {
  if (s.room_wanted.exchange(false) && s.file && !s.file_lost)
    svr_spool_file_give_back_own(s.file, s.recs, s.file_bytes, false, in_file);
}

// Whether the spool's name still names the file it writes, as the spool
// left it. A file deleted or replaced under the service would take texts
// that no start finds, and one overwritten in place (an older copy put over
// it) would send settled texts again and lose those it no longer holds: its
// texts count as kept in memory only until a fresh file at the name holds
// every waiting text. That file is written whole before it takes the name,
// so that a process ended meanwhile leaves the file that was there, never
// one that holds only some of them. false while there is no such file.
bool file_in_place_locked(spool &s) {
  s.checked = std::chrono::steady_clock::now();
  if (!s.file) return false;  // no file this run
  const int state = s.file_lost ? OS_STORE_GONE : os_store_check(s.file);
  if (state == OS_STORE_AS_LEFT) return true;
  if (!s.file_lost) {
    size_t n = 0;
    for (record &r : s.recs) {
      if (!in_file(r)) continue;
      r.off = -1;
      s.unwritten++;
      n++;
    }
    OS_LOG_E("alarm spool %s %s while the service runs: the %zu alarm texts it held are written anew into a fresh file",
             s.path.c_str(),
             state == OS_STORE_CHANGED ? "was overwritten (it is not as the spool left it)" : "was deleted or replaced",
             n);
    s.file_lost = true;
    s.file_bytes = 0;
  }
  if (!svr_spool_file_compact(s.file, s.recs, is_live)) {
    if (!s.write_failing) {
      s.write_failing = true;
      OS_LOG_E(
          "alarm spool %s cannot be made anew (%s): alarm texts are kept in memory only, and a stop or restart "
          "loses them, until it takes them again",
          s.path.c_str(), strerror(errno));
    }
    return false;
  }
  s.file_lost = false;
  s.unwritten = 0;
  s.file_bytes = 0;
  for (const record &r : s.recs)
    if (is_live(r)) s.file_bytes += k_spool_head + r.text.size();
  s.room_checked_end = 0;
  took_again_locked(s);
  return true;
}

// Settled records kept behind a live one, past which they are swept out:
// with the sweep costing at most twice what it removes, and the records
// never more than twice the live ones and this.
constexpr size_t k_sweep_slack = 4096;

// Takes out the settled records that a live one ahead of them holds in
// place, once they outnumber the live ones: a long outage whose re-sends
// wait at the front while the bound drops texts behind them then holds no
// more records than what waits.
void sweep_locked(spool &s) {
  const size_t settled = s.recs.size() - s.live;
  if (settled <= s.live + k_sweep_slack) return;
  s.recs.erase(std::remove_if(s.recs.begin(), s.recs.end(), [](const record &r) { return !is_live(r); }),
               s.recs.end());
  for (std::deque<uint64_t> *once : {&s.once_starts, &s.once_rest})
    once->erase(std::remove_if(once->begin(), once->end(),
                               [&](uint64_t seq) {
                                 const record *f = find_locked(s, seq);
                                 return !f || !is_live(*f);
                               }),
                once->end());
  s.recs.shrink_to_fit();
  s.once_starts.shrink_to_fit();
  s.once_rest.shrink_to_fit();
}

// Settled bytes in the file past which the live records are written into a
// fresh one, once they are also more than the live ones.
constexpr int64_t k_settled_rewrite_bytes = 4 * 1024 * 1024;

// The texts the bound drops while a re-send waits ahead of them stay in the
// file as settled records, which the tidy-up (by the first live record)
// never gives back: a long outage would fill the disk with them. Written
// away once they outweigh what waits, each byte so rewritten stands for at
// least one settled; a rewrite that fails (a full disk) is tried again only
// after as many more.
void settled_room_locked(spool &s) {
  const int64_t end = os_store_end(s.file);
  const int64_t live = static_cast<int64_t>(s.file_bytes);
  if (end - live <= k_settled_rewrite_bytes || end - live <= live || end < s.retry_rewrite_at) return;
  s.retry_rewrite_at = svr_spool_file_compact(s.file, s.recs, is_live) ? 0 : end + k_settled_rewrite_bytes;
}

// The record is answered or dropped: marked done in the file and forgotten.
void settle_locked(spool &s, record &r) {
  if (r.off >= 0) {
    if (!svr_spool_file_mark_done(s.file, r.off)) {
      s.marks.add();
      mark_failures_locked(s);
    }
    s.file_bytes -= k_spool_head + r.text.size();
  } else {
    s.unwritten--;
  }
  if (r.state == record::waiting) s.waiting--;
  if (r.state == record::posted) s.posted--;
  s.live--;
  index_remove(s, r);
  r.state = record::done;
  r.text = std::string();
  while (!s.recs.empty() && !is_live(s.recs.front())) s.recs.pop_front();
  for (std::deque<uint64_t> *once : {&s.once_starts, &s.once_rest}) {
    while (!once->empty()) {
      const record *f = find_locked(s, once->front());
      if (f && is_live(*f)) break;
      once->pop_front();
    }
  }
  sweep_locked(s);
  // A rewrite would put texts only memory holds into the file unannounced;
  // they go there, in order, through write_unwritten_locked.
  if (s.file && !s.file_lost && s.unwritten == 0) {
    svr_spool_file_tidy(s.file, s.recs, s.file_bytes, is_live);
    settled_room_locked(s);
  }
}

// How much of a dropped text its log line shows: up to its zero.
int logged_length(const record &r) {
  return static_cast<int>(strnlen(r.text.data(), std::min(r.text.size(), k_logged_bytes)));
}

// Tells the texts dropped or not kept since the last line, when its line is
// due (`now`: whatever is left, as at a stop).
// What a line of dropped texts says of the ends among them.
std::string ends_told(const drop_tally &t) {
  std::string told;
  const char *them = "them";
  if (t.superseded > 0) {
    told = "superseded by a newer waiting text of their alarm: " + std::to_string(t.superseded) + " (" +
           std::to_string(t.superseded_total) + " so far); ";
    them = "the others";
  }
  if (t.ends == 0) return told + "no end among " + them + " (" + std::to_string(t.ends_total) + " ends dropped so far)";
  return told + std::to_string(t.ends) + " of " + them + " ends of alarms, now lost (" + std::to_string(t.ends_total) +
         " so far), the first end: " + t.first_end;
}

void tell_drops_locked(spool &s, bool now = false) {
  if (now) s.dropped.told = s.repeats_not_kept.told = s.refused.told = false;
  if (s.dropped.due()) {
    OS_LOG_E(
        "alarm spool full (%zu texts sent once wait for the broker): %llu oldest alarm texts dropped (%llu so "
        "far), the first of them: %s; %s",
        k_alarm_spool_max_texts, static_cast<unsigned long long>(s.dropped.count),
        static_cast<unsigned long long>(s.dropped.total), s.dropped.first.c_str(), ends_told(s.dropped).c_str());
    s.dropped.told_now();
  }
  if (s.refused.due()) {
    OS_LOG_E("mq_producer_send() failed: the broker refused %llu alarm texts, dropped (%llu so far), the first of "
             "them: %s; %s",
             static_cast<unsigned long long>(s.refused.count), static_cast<unsigned long long>(s.refused.total),
             s.refused.first.c_str(), ends_told(s.refused).c_str());
    s.refused.told_now();
  }
  if (s.repeats_not_kept.due()) {
    OS_LOG_E(
        "alarm spool full (%zu re-sent alarm texts wait for the broker): %llu re-sends of open alarms not kept "
        "(%llu so far), the alarm module sends them again; the first of them: %s",
        k_alarm_spool_max_repeats, static_cast<unsigned long long>(s.repeats_not_kept.count),
        static_cast<unsigned long long>(s.repeats_not_kept.total), s.repeats_not_kept.first.c_str());
    s.repeats_not_kept.told_now();
  }
}

std::string logged(const record &r) {
  return std::string(r.text.data(), static_cast<size_t>(logged_length(r)));
}

// The oldest waiting text of `once`; null when none waits.
record *oldest_waiting(spool &s, const std::deque<uint64_t> &once) {
  for (uint64_t seq : once) {
    record *r = find_locked(s, seq);
    if (r && r->state == record::waiting) return r;
  }
  return nullptr;
}

// The waiting text sent once that gives way first; null when none waits.
// A text that a newer one of its alarm supersedes goes first, the oldest of
// them first, so that what an alarm keeps is always the newest part of what
// it reported: a flapping zone pushes out its own older states, never
// another alarm's end. Then a start before any end: a re-send never pushes
// one out. Which text is a re-send is told by a memory that a restart
// empties and a flood of new alarms outgrows; a re-send it no longer tells
// counts as a start, which the alarm module sends again while the alarm is
// open, while an end is never sent again. `incoming`: a text about to be
// kept, which supersedes the newest one of its alarm.
record *victim_locked(spool &s, const record *incoming = nullptr) {
  record *newest = nullptr;
  if (incoming && incoming->keyed) {
    auto it = s.keys.find(incoming->key);
    if (it != s.keys.end()) newest = find_locked(s, it->second.seqs.back());
    if (newest && (newest->repeat || newest->state != record::waiting)) newest = nullptr;
  }
  for (uint64_t seq : s.superseded) {
    record *r = find_locked(s, seq);
    if (r && r->state == record::waiting) return newest && newest->seq < r->seq ? newest : r;
  }
  if (newest) return newest;
  record *r = oldest_waiting(s, s.once_starts);
  return r ? r : oldest_waiting(s, s.once_rest);
}

// Whether a newer waiting text of its alarm supersedes the record (or the
// text about to be kept, `incoming`).
bool superseded_locked(const spool &s, const record &r, const record *incoming = nullptr) {
  return s.superseded.count(r.seq) > 0 || (incoming && incoming->keyed && r.keyed && incoming->key == r.key);
}

void drop_oldest_locked(spool &s, const record &incoming) {
  record *r = victim_locked(s, &incoming);
  if (!r) return;
  s.dropped.add(logged(*r), r->end, superseded_locked(s, *r, &incoming));
  settle_locked(s, *r);
}

void settle_answer(intptr_t user, int result) {
  spool &s = box();
  std::lock_guard<std::mutex> lk(s.m);
  record *r = find_locked(s, static_cast<uint64_t>(user));
  if (!r || r->state != record::posted) return;
  if (result == 1) {
    settle_locked(s, *r);
  } else if (result == 0) {
    // A nack, or no queue took it: sent again it would be refused again.
    s.refused.add(logged(*r), r->end);
    settle_locked(s, *r);
    tell_drops_locked(s);
  } else {
    // Lost with the link: it waits in its place and goes out again with
    // everything after it.
    r->state = record::waiting;
    s.posted--;
    s.waiting++;
    s.link_ok = false;
  }
  if (s.waiting > 0) s.cv.notify_one();
}

// Runs on a thread of the layer, which no exception may reach.
void on_done(intptr_t user, int result) {
  svr_manager_guard(0, [&] {
    settle_answer(user, result);
    return 1;
  });
}

// Posts one waiting record; false (and the link marked down) when the layer
// cannot take it now.
bool post_locked(spool &s, record &r) {
  mq_msg msg;
  memset(&msg, 0, sizeof msg);
  msg.len = static_cast<int32_t>(r.text.size());
  msg.data = r.text.data();
  r.state = record::posted;
  s.waiting--;
  s.posted++;
  if (svr_mq().producer_post(s.producer, &msg, on_done, static_cast<intptr_t>(r.seq)) == 1) return true;
  r.state = record::waiting;
  s.posted--;
  s.waiting++;
  s.link_ok = false;
  return false;
}

void drain(spool &s) {
  std::unique_lock<std::mutex> lk(s.m);
  while (!s.stop) {
    if (std::chrono::steady_clock::now() - s.checked >= k_check_period) {
      file_in_place_locked(s);
      mark_failures_locked(s);
      tell_drops_locked(s);
    }
    room_wanted_locked(s);
    if (s.unwritten > 0) write_unwritten_locked(s);
    if (s.producer == -1 || s.waiting == 0 || s.posted >= k_alarm_spool_max_in_flight) {
      s.cv.wait_for(lk, s.unwritten > 0 ? std::chrono::milliseconds(k_rewrite_ms) : k_check_period);
      continue;
    }
    bool ok = true;
    for (record &r : s.recs) {
      if (s.posted >= k_alarm_spool_max_in_flight) break;
      if (r.state != record::waiting) continue;
      if (!post_locked(s, r)) {
        ok = false;
        break;
      }
    }
    if (ok)
      s.link_ok = true;
    else
      s.cv.wait_for(lk, std::chrono::milliseconds(k_retry_ms));
  }
}

// Takes back the records a previous run left waiting. Bytes that are not a
// whole record cost no record after them; the file is then written anew
// without them (or cut, when they are only at its end).
bool load_locked(spool &s) {
  svr_spool_contents file;
  if (!svr_spool_file_read(s.file, &file)) return false;
  for (svr_spool_record &w : file.waiting) {
    record r;
    r.seq = s.next_seq++;
    r.off = w.off;
    r.text = std::move(w.text);
    r.keyed = alarm_key(r.text, &r.key, &r.end);
    r.repeat = note_last_locked(s, r, std::hash<std::string>{}(r.text));
    s.file_bytes += k_spool_head + r.text.size();
    s.waiting++;
    s.live++;
    index_add(s, r);
    s.recs.push_back(std::move(r));
  }
  if (file.skipped) OS_LOG_E("alarm spool %s: %zu bytes are not whole records, skipped", s.path.c_str(), file.skipped);
  if (!svr_spool_file_mend(s.file, file, s.recs, is_live)) return false;
  // Each kind to its own bound, as while running: of the texts sent once
  // the superseded ones first, then the oldest starts, and ends only when
  // no start is left. The last run's re-sends count as starts here, since
  // the memory that told them is gone, so none of them pushes out an end.
  const size_t over_repeats = s.repeats > k_alarm_spool_max_repeats ? s.repeats - k_alarm_spool_max_repeats : 0;
  drop_tally once, resent;
  if (over_repeats > 0) {
    std::vector<uint64_t> oldest_repeats;
    for (const record &r : s.recs) {
      if (oldest_repeats.size() == over_repeats) break;
      if (is_live(r) && r.repeat) oldest_repeats.push_back(r.seq);
    }
    for (uint64_t seq : oldest_repeats) {
      record *r = find_locked(s, seq);
      resent.add(logged(*r));
      settle_locked(s, *r);
    }
  }
  // The last run kept up to its bound of texts sent once beside up to its
  // bound of re-sends, and the re-sends it told apart count as starts here:
  // starts past the bound of texts sent once take the re-sends' room that
  // is free, so that a start is kept as the running spool kept it (the
  // restarted alarm module may not hold its alarm, and then never sends it
  // again). The oldest go there, as they would give way first.
  if (s.live - s.repeats > k_alarm_spool_max_texts && s.repeats < k_alarm_spool_max_repeats) {
    size_t move = std::min(s.live - s.repeats - k_alarm_spool_max_texts, k_alarm_spool_max_repeats - s.repeats);
    for (uint64_t seq : s.once_starts) {
      if (move == 0) break;
      record *r = find_locked(s, seq);
      if (!r || r->state != record::waiting || s.superseded.count(seq)) continue;
      r->repeat = true;
      s.repeats++;
      move--;
    }
    s.once_starts.erase(std::remove_if(s.once_starts.begin(), s.once_starts.end(),
                                       [&](uint64_t seq) {
                                         const record *f = find_locked(s, seq);
                                         return !f || f->repeat;
                                       }),
                        s.once_starts.end());
  }
  const size_t over_once =
      s.live - s.repeats > k_alarm_spool_max_texts ? s.live - s.repeats - k_alarm_spool_max_texts : 0;
  if (over_once + over_repeats > 0) {
    for (size_t i = 0; i < over_once; i++) {
      record *r = victim_locked(s);
      if (!r) break;
      once.add(logged(*r), r->end, superseded_locked(s, *r));
      settle_locked(s, *r);
    }
    OS_LOG_E(
        "alarm spool %s holds more waiting texts than it keeps: %zu sent once dropped (superseded ones first, then "
        "the oldest starts), "
        "the first of them: %s; %s; %zu re-sent dropped%s%s",
        s.path.c_str(), over_once, once.first.empty() ? "(none)" : once.first.c_str(), ends_told(once).c_str(),
        over_repeats, over_repeats ? ", the first of them: " : "", resent.first.c_str());
    s.dropped.total += once.total;
    s.dropped.ends_total += once.ends_total;
    s.dropped.superseded_total += once.superseded_total;
    s.repeats_not_kept.total += resent.total;
  }
  if (s.recs.empty() && os_store_end(s.file) > 0) os_store_cut(s.file, 0);
  if (!s.recs.empty())
    OS_LOG_I("alarm spool %s: %zu alarm texts from the last run wait for the broker", s.path.c_str(), s.live);
  return true;
}

void forget_records_locked(spool &s) {
  s.recs.clear();
  s.keys.clear();
  s.keyless.clear();
  s.repeats = 0;
  s.once_starts.clear();
  s.once_rest.clear();
  s.superseded.clear();
  s.room_checked_end = 0;
  s.last.clear();
  s.last_order.clear();
  s.live = s.waiting = s.posted = s.file_bytes = s.unwritten = 0;
  s.file_lost = false;
  s.retry_rewrite_at = 0;
  s.room_wanted = false;
  s.marks = {};
}

void open_locked(spool &s) {
  s.file = os_store_open(s.path.c_str());
  if (!s.file) {
    OS_LOG_E("alarm spool %s cannot be opened (%s): alarm texts are kept in memory only", s.path.c_str(),
             strerror(errno));
    return;
  }
  if (!load_locked(s)) {
    OS_LOG_E("alarm spool %s cannot be read (%s): alarm texts are kept in memory only", s.path.c_str(),
             strerror(errno));
    os_store_close(s.file);
    s.file = nullptr;
    forget_records_locked(s);
    return;
  }
  os_store_on_room_short(s.file, room_short_elsewhere, nullptr);
}

void log_not_kept_locked(spool &s) {
  if (s.not_kept == 0) return;
  OS_LOG_E("%llu alarm texts were not kept for the alarm queue: no alarm link was set up",
           static_cast<unsigned long long>(s.not_kept));
  s.not_kept = 0;
}

}  // namespace

void svr_alarm_spool_open(const std::string &path) {
  spool &s = box();
  std::lock_guard<std::mutex> lk(s.m);
  if (s.gave_up) s.gave_up = false;
  log_not_kept_locked(s);
  if (s.started) return;
  s.path = path;
  s.stop = false;
  open_locked(s);
  s.started = true;
  s.drainer = std::thread([&s] { drain(s); });
}

void svr_alarm_spool_set_producer(intptr_t producer) {
  spool &s = box();
  std::lock_guard<std::mutex> lk(s.m);
  s.producer = producer;
  // A producer just made stands on a link that answered.
  s.link_ok = producer != -1;
  s.cv.notify_one();
}

void svr_alarm_spool_link_gave_up() {
  spool &s = box();
  std::lock_guard<std::mutex> lk(s.m);
  if (s.producer != -1 || s.gave_up) return;
  s.gave_up = true;
  OS_LOG_E(
      "alarm link not set up: %zu alarm texts wait in %s for a start whose alarm link stands; alarm texts "
      "from now on are not kept for the alarm queue",
      s.live, s.path.empty() ? "(no file)" : s.path.c_str());
}

int svr_alarm_spool_put(const char *text, size_t len) {
  record r;
  r.text.assign(text, len);
  r.keyed = alarm_key(r.text, &r.key, &r.end);
  const uint64_t hash = std::hash<std::string>{}(r.text);
  spool &s = box();
  std::lock_guard<std::mutex> lk(s.m);
  if (!s.started || s.gave_up) {
    if (s.not_kept++ == 0)
      OS_LOG_E("no alarm link: alarm texts are not kept for the alarm queue (they still go to the platform)");
    return 0;
  }
  r.repeat = note_last_locked(s, r, hash);
  if (merges_locked(s, r.text, r.keyed, r.key)) return 1;
  if (r.repeat && s.repeats >= k_alarm_spool_max_repeats) {
    s.repeats_not_kept.add(logged(r));
    tell_drops_locked(s);
    return 1;
  }
  if (!r.repeat && s.live - s.repeats >= k_alarm_spool_max_texts) {
    drop_oldest_locked(s, r);
    tell_drops_locked(s);
  }
  // Numbered only once kept, in spool order.
  r.seq = s.next_seq++;
  file_in_place_locked(s);
  index_add(s, r);
  s.live++;
  s.waiting++;
  s.unwritten++;
  s.recs.push_back(std::move(r));
  // Written once it is one of the records: a rewrite that its own write
  // sets off (keep_room_locked) then carries it, at the offset of the new
  // file.
  if (!write_unwritten_locked(s)) s.memory_only++;
  // Straight to the layer when nothing older waits to go first; the layer
  // takes it in hand and returns at once. Otherwise, and when the layer
  // finds the link down, the drainer sends it: it may be idle, waiting for
  // texts.
  bool posted = s.producer != -1 && s.link_ok && s.waiting == 1 && s.posted < k_alarm_spool_max_in_flight &&
                post_locked(s, s.recs.back());
  if (!posted) s.cv.notify_one();
  return 1;
}

void svr_alarm_spool_stopping() {
  spool &s = box();
  std::lock_guard<std::mutex> lk(s.m);
  if (!s.started) return;
  file_in_place_locked(s);
  write_unwritten_locked(s);
  if (s.unwritten > 0)
    OS_LOG_E(
        "%zu alarm texts are kept in memory only (alarm spool %s cannot be written): a process end now "
        "loses them",
        s.unwritten, s.path.c_str());
  tell_drops_locked(s, true);
  if (s.live > s.unwritten)
    OS_LOG_I("%zu alarm texts wait for the broker in alarm spool %s; the next start sends them first",
             s.live - s.unwritten, s.path.c_str());
  log_not_kept_locked(s);
}

size_t svr_alarm_spool_waiting() {
  spool &s = box();
  std::lock_guard<std::mutex> lk(s.m);
  return s.live;
}

size_t svr_alarm_spool_held_for_test() {
  spool &s = box();
  std::lock_guard<std::mutex> lk(s.m);
  return s.recs.size() + s.once_starts.size() + s.once_rest.size();
}

void svr_alarm_spool_reset_for_test() {
  spool &s = box();
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(s.m);
    s.stop = true;
    s.cv.notify_all();
    t.swap(s.drainer);
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lk(s.m);
  os_store_close(s.file);
  s.file = nullptr;
  forget_records_locked(s);
  s.started = false;
  s.gave_up = false;
  s.write_failing = false;
  s.memory_only = 0;
  s.dropped = {};
  s.repeats_not_kept = {};
  s.refused = {};
  s.not_kept = 0;
  s.producer = -1;
  s.link_ok = false;
  s.path.clear();
}
