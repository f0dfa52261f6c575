// The journal: every push the listener acknowledges is in a file of the
// service folder before the platform hears "code 0", and stays there until
// the record's text was handed to the module (or the record was dropped on
// purpose). The platform sends again only what it was not told arrived, so
// what the journal holds at a start is taken back into the queue: a stop, a
// restart or a crash of the service costs no acknowledged record.
//
// Records: [length u32][state u32 "WAIT"/"DONE"][check u32][payload of
// `length` bytes], little-endian; the payload is [record type u8][0 u8]
// [sender port u16][sender address, 16 bytes, zero-padded][pushed body], the
// check its FNV-1a hash. Bytes that are not a whole record with its check
// (a write cut short, damage) are skipped up to the next one that is.
// Written to the page cache before the answer, without an fsync each, as the
// general link's spool: a crash of the service loses none, one of the
// machine may lose the last ones.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "jielink_internal.h"

namespace {

constexpr uint32_t k_waiting = 0x54494157;  // "WAIT"
constexpr uint32_t k_done = 0x454e4f44;     // "DONE"
constexpr size_t k_head = 12;
constexpr size_t k_fixed = 20;
// Records handed over whose mark failed, remembered to be marked again; past
// this many the oldest are left for the next start to hand over again.
constexpr size_t k_max_unmarked = 65536;

using clock_type = std::chrono::steady_clock;

struct entry {
  uint64_t seq;
  off_t off;
  uint32_t size;  // head included
  bool done;
  // The record's bytes while it waits: a file overwritten in place (an
  // older copy put over it) no longer holds them, and they are written anew.
  std::string bytes;
};

struct journal {
  std::mutex m;
  os_store_t *file = nullptr;
  // Records not yet settled, in file order; settled ones leave from the
  // front, so sequence numbers run without gaps and index the deque.
  std::deque<entry> recs;
  uint64_t next_seq = 1;
  off_t live_bytes = 0;
  // Pushes refused since the journal last took one.
  RefusalRun refusals;
  // Another store on the journal's disk ran out of room while the
  // journal's lock was taken: the settled records give their room back at
  // the next look.
  std::atomic<bool> room_wanted{false};
  // Offsets of records handed over whose "DONE" did not reach the file.
  std::vector<off_t> unmarked;
  // Failed marks not yet logged, and when the last such line was written.
  uint64_t marks_failed = 0;
  bool marks_said = false;
  clock_type::time_point marks_line;
  // The last look at whether the path still names the open file, and
  // whether its loss was told.
  clock_type::time_point looked;
  bool loss_said = false;
};

// Lives as long as the process: the record thread may still settle a record
// while it exits.
journal &jr() {
  static journal *j = new journal;
  return *j;
}

std::string journal_path() {
  return std::string(jielink_module_dir()) + "jielink_journal.bin";
}

void put_u32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get_u32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t fnv1a(uint32_t h, const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}
constexpr uint32_t k_fnv_start = 2166136261u;

void refuse_locked(journal &j, const char *why) {
  if (j.refusals.refuse())
    OS_LOG_E("journal %s: %s; pushes get the failure reply (the platform sends them again) until it takes one",
             journal_path().c_str(), why);
}

// Writes the waiting records into a fresh file at the journal's name (a
// link followed). False (errno set) when it cannot; the open file then
// serves as it is.
bool rewrite_live_locked(journal &j) {
  std::vector<struct iovec> parts;
  for (entry &e : j.recs)
    if (!e.done) parts.push_back({e.bytes.data(), e.bytes.size()});
  if (!os_store_rewrite(j.file, parts.data(), static_cast<int>(parts.size()))) return false;
  off_t at = 0;
  for (entry &e : j.recs) {
    if (e.done) continue;
    e.off = at;
    at += e.size;
  }
  // Every record whose mark failed was settled: none is in the new file.
  j.unmarked.clear();
  return true;
}

off_t first_live(const journal &j) {
  for (const entry &e : j.recs)
    if (!e.done) return e.off;
  return -1;
}

// Gives back the room of the journal's own settled records after a write
// failed for room (`by_size`: the file-size limit, else a full disk). A file
// whose records are all settled is emptied; else the blocks of those ahead
// of the first waiting one are freed in place on a full disk (no temporary
// file needed), or what waits is written anew. True when room was given
// back.
bool give_own_room_back_locked(journal &j, bool by_size) {
  j.room_wanted = false;
  const off_t first = first_live(j);
  switch (os_store_give_back(j.file, first, j.live_bytes, by_size)) {
    case OS_STORE_EMPTIED:
      j.unmarked.clear();
      return true;
    case OS_STORE_PUNCHED:
      // A mark written into the hole would take a block again.
      j.unmarked.erase(std::remove_if(j.unmarked.begin(), j.unmarked.end(), [&](off_t off) { return off < first; }),
                       j.unmarked.end());
      return true;
    case OS_STORE_REWRITE:
      return rewrite_live_locked(j);
    default:
      return false;
  }
}

// As give_own_room_back_locked, and on a full disk the other stores of the
// process on that disk (the spools) give theirs back too.
bool give_room_back_locked(journal &j, int err) {
  bool gave = give_own_room_back_locked(j, err == EFBIG);
  if (os_store_room_short(j.file, err) > 0) gave = true;
  return gave;
}

// Another store on the journal's disk found no room: the settled records
// give theirs back, now when the lock is free, else at the next look.
int room_short_elsewhere(void *) {
  journal &j = jr();
  std::unique_lock<std::mutex> lk(j.m, std::try_to_lock);
  if (!lk.owns_lock()) {
    j.room_wanted = true;
    return 0;
  }
  return j.file && give_own_room_back_locked(j, false);
}

// A whole record at pos: its head, a length that fits, a known state and a
// payload that checks out.
bool record_at(const std::string &all, size_t pos, uint32_t *len, uint32_t *state) {
  if (pos + k_head > all.size()) return false;
  auto *p = reinterpret_cast<const unsigned char *>(all.data()) + pos;
  *len = get_u32(p);
  *state = get_u32(p + 4);
  if (*state != k_waiting && *state != k_done) return false;
  if (*len < k_fixed || *len > all.size() - pos - k_head) return false;
  if (p[k_head] < 1 || p[k_head] > 4) return false;
  return fnv1a(k_fnv_start, p + k_head, *len) == get_u32(p + 8);
}

// Puts the record read from a payload in the queue; false when its body is
// no longer a record (then it is dropped with the rest of the damage).
bool take_back(const unsigned char *payload, uint32_t len, uint64_t seq) {
  std::string body(reinterpret_cast<const char *>(payload) + k_fixed, len - k_fixed);
  json_object *jso = json_tokener_parse(body.c_str());
  if (!jso) return false;
  // Parsed again from the journal's bytes when its turn comes.
  json_object_put(jso);
  auto *record = static_cast<lockgate_record *>(calloc(1, sizeof(lockgate_record)));
  if (!record) OS_LOG_F("err malloc lockgate_record");
  record->record_type = payload[0];
  record->port = static_cast<uint16_t>(payload[2] | payload[3] << 8);
  memcpy(record->ip, payload + 4, sizeof record->ip - 1);
  record->bytes = static_cast<int32_t>(body.size());
  record->journal_seq = seq;
  jielink_queue_count(record->bytes);
  adt_dlist_add(BrakeRecords, 0, &record);
  jielink_records_wake();
  return true;
}

// Takes back what an earlier run left waiting, in its order, and leaves
// the file holding just that.
bool load_locked(journal &j) {
  char *data = nullptr;
  size_t size = 0, freed = 0;
  if (!os_store_read(j.file, &data, &size, &freed)) return false;
  const std::string all(data, size);
  free(data);
  size_t pos = 0, skipped = 0, kept = 0;
  bool ahead = true;
  while (pos < all.size()) {
    uint32_t len = 0, state = 0;
    if (!record_at(all, pos, &len, &state)) {
      // Zeros ahead of the first record, where a punched hole freed the
      // room of settled records, are that room; any others are damage.
      if (!ahead || pos >= freed || all[pos] != '\0') {
        ahead = false;
        skipped++;
      }
      pos++;
      continue;
    }
    ahead = false;
    const auto *rec = reinterpret_cast<const unsigned char *>(all.data()) + pos;
    if (state == k_waiting && take_back(rec + k_head, len, j.next_seq)) {
      j.recs.push_back({j.next_seq++, static_cast<off_t>(pos), static_cast<uint32_t>(k_head + len), false,
                        all.substr(pos, k_head + len)});
      j.live_bytes += static_cast<off_t>(k_head + len);
      kept += k_head + len;
    }
    pos += k_head + len;
  }
  if (skipped) OS_LOG_E("journal %s: %zu bytes are not whole records, skipped", journal_path().c_str(), skipped);
  if (!j.recs.empty())
    OS_LOG_I("journal %s: %zu records acknowledged by an earlier run are taken back", journal_path().c_str(),
             j.recs.size());
  if (kept == all.size()) return true;
  // The file is written anew with only what waits; should that fail, the
  // old one serves as it is.
  if (kept == 0)
    os_store_cut(j.file, 0);
  else
    rewrite_live_locked(j);
  return true;
}

bool open_locked(journal &j) {
  const std::string path = journal_path();
  j.file = os_store_open(path.c_str());
  if (!j.file) {
    // Tried again by every push while it fails: counted.
    OS_LOG_COUNT_E("journal %s cannot be opened: %s", path.c_str(), strerror(errno));
    return false;
  }
  if (!load_locked(j)) {
    OS_LOG_COUNT_E("journal %s cannot be read: %s", path.c_str(), strerror(errno));
    os_store_close(j.file);
    j.file = nullptr;
    return false;
  }
  os_store_on_room_short(j.file, room_short_elsewhere, nullptr);
  return true;
}

entry *find_locked(journal &j, uint64_t seq) {
  if (j.recs.empty() || seq < j.recs.front().seq) return nullptr;
  uint64_t i = seq - j.recs.front().seq;
  return i < j.recs.size() ? &j.recs[i] : nullptr;
}

bool mark_done_locked(journal &j, off_t off) {
  unsigned char done[4];
  put_u32(done, k_done);
  return pwrite(os_store_fd(j.file), done, sizeof done, off + 4) == sizeof done;
}

// Failed marks are told at most once a second, with their count.
void tell_marks_locked(journal &j) {
  if (!j.marks_failed) return;
  const auto now = clock_type::now();
  if (j.marks_said && now - j.marks_line < std::chrono::seconds(1)) return;
  OS_LOG_E(
      "journal %s: %llu records handed over could not be marked so; marked again each second, the next start hands "
      "over again those still unmarked",
      journal_path().c_str(), static_cast<unsigned long long>(j.marks_failed));
  j.marks_failed = 0;
  j.marks_said = true;
  j.marks_line = now;
}

// Marks again, oldest first, until one fails: the file still refuses.
void remark_locked(journal &j) {
  size_t n = 0;
  while (n < j.unmarked.size() && (j.unmarked[n] + 8 > os_store_end(j.file) || mark_done_locked(j, j.unmarked[n]))) n++;
  j.unmarked.erase(j.unmarked.begin(), j.unmarked.begin() + static_cast<std::ptrdiff_t>(n));
}

// Whether the path still names the open file, as the journal left it. A
// file deleted or replaced under the service would take pushes that no start
// reads, and one overwritten in place (an older copy put over it) would hand
// over settled records again and lose those it no longer holds: what waits
// is written anew at the path. False while that cannot be done.
bool path_holds_locked(journal &j) {
  j.looked = clock_type::now();
  const int state = os_store_check(j.file);
  if (state == OS_STORE_AS_LEFT) return true;
  const char *what =
      state == OS_STORE_CHANGED ? "was overwritten (it is not as the journal left it)" : "was deleted or replaced";
  if (!j.loss_said)
    OS_LOG_E("journal %s %s while in use; the %zu records waiting in it are written anew there", journal_path().c_str(),
             what, j.recs.size());
  const bool said = j.loss_said;
  j.loss_said = true;
  if (rewrite_live_locked(j)) {
    j.loss_said = false;
    return true;
  }
  if (!said)
    OS_LOG_E("journal %s cannot be written anew: %s; pushes get the failure reply until it can", journal_path().c_str(),
             strerror(errno));
  return false;
}

}  // namespace

int jielink_journal_open() {
  journal &j = jr();
  std::lock_guard<std::mutex> lk(j.m);
  if (j.file) return 1;
  return open_locked(j) ? 1 : 0;
}

int jielink_journal_keep(lockgate_record *record, const char *body, size_t len) {
  journal &j = jr();
  std::lock_guard<std::mutex> lk(j.m);
  if (!j.file && !open_locked(j)) {
    refuse_locked(j, "it cannot be opened");
    return 0;
  }
  if (!path_holds_locked(j)) {
    refuse_locked(j, "its file was deleted, replaced or overwritten and cannot be written anew");
    return 0;
  }
  if (len > UINT32_MAX - k_fixed - k_head) {
    refuse_locked(j, "a push too large for a record");
    return 0;
  }
  unsigned char head[k_head + k_fixed] = {0};
  unsigned char *fixed = head + k_head;
  fixed[0] = static_cast<unsigned char>(record->record_type);
  fixed[2] = static_cast<unsigned char>(record->port);
  fixed[3] = static_cast<unsigned char>(record->port >> 8);
  memcpy(fixed + 4, record->ip, strnlen(record->ip, sizeof record->ip));
  const uint32_t payload = static_cast<uint32_t>(k_fixed + len);
  put_u32(head, payload);
  put_u32(head + 4, k_waiting);
  put_u32(head + 8, fnv1a(fnv1a(k_fnv_start, fixed, k_fixed), reinterpret_cast<const unsigned char *>(body), len));
  std::string bytes(reinterpret_cast<const char *>(head), sizeof head);
  bytes.append(body, len);
  struct iovec part = {bytes.data(), bytes.size()};
  // A full disk and a file-size limit (EFBIG) alike: the platform must not
  // be told a record arrived that the next start could not take back. Room
  // the settled records hold is given back first.
  off_t at = os_store_end(j.file);
  bool written = os_store_append(j.file, &part, 1);
  int err = written ? 0 : errno;
  if (!written && (err == ENOSPC || err == EDQUOT || err == EFBIG) && give_room_back_locked(j, err)) {
    at = os_store_end(j.file);
    written = os_store_append(j.file, &part, 1);
    if (!written) err = errno;
  }
  if (!written) {
    refuse_locked(j, err ? strerror(err) : "a write cut short");
    return 0;
  }
  j.recs.push_back({j.next_seq, at, static_cast<uint32_t>(bytes.size()), false, std::move(bytes)});
  if (uint64_t n = j.refusals.take())
    OS_LOG_E("journal %s takes pushes again; %llu were refused", journal_path().c_str(),
             static_cast<unsigned long long>(n));
  record->journal_seq = j.next_seq++;
  j.live_bytes += j.recs.back().size;
  // Queued under the journal's lock: the queue and the file hold the
  // records in the same order, the order the next start takes them back in.
  adt_dlist_add(BrakeRecords, 0, &record);
  jielink_records_wake();
  return 1;
}

json_object *jielink_journal_parse(const lockgate_record *record) {
  if (!record || !record->journal_seq) return nullptr;
  journal &j = jr();
  std::lock_guard<std::mutex> lk(j.m);
  const entry *e = find_locked(j, record->journal_seq);
  if (!e || e->done || e->bytes.size() < k_head + k_fixed) return nullptr;
  // Read as a start reads it back: the body is the end of the bytes, and
  // a body holds no zero byte.
  return json_tokener_parse(e->bytes.c_str() + k_head + k_fixed);
}

void jielink_journal_settle(lockgate_record *record) {
  if (!record || !record->journal_seq) return;
  journal &j = jr();
  std::lock_guard<std::mutex> lk(j.m);
  entry *e = find_locked(j, record->journal_seq);
  record->journal_seq = 0;
  if (!e || e->done) return;
  if (!mark_done_locked(j, e->off)) {
    // Remembered, to be marked with the next look or given up with the
    // file's room; a record is never handed over twice by one run.
    if (j.unmarked.size() >= k_max_unmarked) j.unmarked.erase(j.unmarked.begin());
    j.unmarked.push_back(e->off);
    j.marks_failed++;
    tell_marks_locked(j);
  }
  e->done = true;
  e->bytes = std::string();
  j.live_bytes -= e->size;
  while (!j.recs.empty() && j.recs.front().done) j.recs.pop_front();
  switch (os_store_tidy(j.file, first_live(j), j.live_bytes)) {
    case OS_STORE_EMPTIED:
      j.unmarked.clear();
      break;
    case OS_STORE_REWRITE:
      rewrite_live_locked(j);
      break;
    default:
      break;
  }
}

void jielink_journal_look() {
  journal &j = jr();
  std::lock_guard<std::mutex> lk(j.m);
  if (!j.file) return;
  if (j.room_wanted) give_own_room_back_locked(j, false);
  if (clock_type::now() - j.looked < std::chrono::seconds(1)) return;
  path_holds_locked(j);
  remark_locked(j);
  tell_marks_locked(j);
}
