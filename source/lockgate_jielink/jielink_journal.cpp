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
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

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
// A journal with nothing waiting is emptied once it has grown past this;
// emptying costs the file system a journal entry of its own.
constexpr off_t k_truncate_bytes = 1024 * 1024;
// Settled records ahead of the first waiting one are rewritten away past this.
constexpr off_t k_compact_bytes = 4 * 1024 * 1024;
// Records handed over whose mark failed, remembered to be marked again; past
// this many the oldest are left for the next start to hand over again.
constexpr size_t k_max_unmarked = 65536;

using clock_type = std::chrono::steady_clock;

struct entry {
  uint64_t seq;
  off_t off;
  uint32_t size;  // head included
  bool done;
};

struct journal {
  std::mutex m;
  int fd = -1;
  off_t end = 0;
  // Records not yet settled, in file order; settled ones leave from the
  // front, so sequence numbers run without gaps and index the deque.
  std::deque<entry> recs;
  uint64_t next_seq = 1;
  off_t live_bytes = 0;
  // Pushes refused since the journal last took one.
  RefusalRun refusals;
  // The settled bytes at the file's start whose blocks were given back, and
  // where the first waiting record stood when a rewrite to give room back
  // last failed: neither is tried again before records settle.
  off_t punched_to = 0;
  off_t rewrite_failed_from = -1;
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

// Writes the records from `from` to the end into a fresh file and puts it
// in place of the path, with the marks that failed written in the copy. False
// when it cannot; the open file then serves as it is.
bool rewrite_from_locked(journal &j, off_t from) {
  std::string data(static_cast<size_t>(j.end - from), '\0');
  if (!data.empty() && pread(j.fd, data.data(), data.size(), from) != static_cast<ssize_t>(data.size())) return false;
  for (off_t off : j.unmarked)
    if (off >= from && off + 8 <= j.end)
      put_u32(reinterpret_cast<unsigned char *>(data.data()) + (off - from) + 4, k_done);
  const std::string path = journal_path(), tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if ((!data.empty() && pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) ||
      rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = err;
    return false;
  }
  close(j.fd);
  j.fd = fd;
  j.end -= from;
  for (entry &e : j.recs) e.off -= from;
  j.unmarked.clear();
  j.punched_to = 0;
  j.rewrite_failed_from = -1;
  return true;
}

// Writes the records from the first one not settled to the end into a
// fresh file and puts it in place.
void compact_locked(journal &j) {
  if (!j.recs.empty()) rewrite_from_locked(j, j.recs.front().off);
}

// Empties a file whose records are all settled.
bool empty_locked(journal &j) {
  if (ftruncate(j.fd, 0) != 0) return false;
  j.end = 0;
  j.unmarked.clear();
  j.punched_to = 0;
  j.rewrite_failed_from = -1;
  return true;
}

// A write failed: gives back the room of the settled records, so that a
// file full of them never refuses pushes for good. All settled: emptied.
// Else the blocks of those ahead of the first waiting one are freed in
// place (a full disk holds no temporary file), and the waiting ones are
// rewritten into a fresh file, which alone helps under a file-size limit,
// where the size counts and not the blocks. True when room was given back.
bool give_room_back_locked(journal &j) {
  if (j.recs.empty()) return j.end > 0 && empty_locked(j);
  const off_t from = j.recs.front().off;
  if (from == 0) return false;
  bool freed = false;
  if (j.punched_to < from && fallocate(j.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, from) == 0) {
    j.punched_to = from;
    freed = true;
  }
  if (j.rewrite_failed_from != from) {
    if (rewrite_from_locked(j, from))
      freed = true;
    else
      j.rewrite_failed_from = from;
  }
  return freed;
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
  auto *record = static_cast<lockgate_record *>(calloc(1, sizeof(lockgate_record)));
  if (!record) OS_LOG_F("err malloc lockgate_record");
  record->record_type = payload[0];
  record->port = static_cast<uint16_t>(payload[2] | payload[3] << 8);
  memcpy(record->ip, payload + 4, sizeof record->ip - 1);
  record->jso = jso;
  record->bytes = static_cast<int32_t>(body.size());
  record->journal_seq = seq;
  jielink_queue_count(record->bytes);
  adt_dlist_add(BrakeRecords, 0, &record);
  return true;
}

// Takes back what an earlier run left waiting, in its order, and leaves
// the file holding just that.
bool load_locked(journal &j) {
  struct stat st;
  if (fstat(j.fd, &st) != 0) return false;
  std::string all(static_cast<size_t>(st.st_size), '\0');
  if (st.st_size > 0 && pread(j.fd, all.data(), all.size(), 0) != st.st_size) return false;
  size_t pos = 0, skipped = 0;
  std::string kept;
  std::vector<off_t> kept_at;
  while (pos < all.size()) {
    uint32_t len = 0, state = 0;
    if (!record_at(all, pos, &len, &state)) {
      // Zeros are the room of settled records given back in place.
      if (all[pos] != '\0') skipped++;
      pos++;
      continue;
    }
    const auto *rec = reinterpret_cast<const unsigned char *>(all.data()) + pos;
    if (state == k_waiting && take_back(rec + k_head, len, j.next_seq)) {
      j.recs.push_back({j.next_seq++, static_cast<off_t>(pos), static_cast<uint32_t>(k_head + len), false});
      j.live_bytes += static_cast<off_t>(k_head + len);
      kept_at.push_back(static_cast<off_t>(kept.size()));
      kept.append(all, pos, k_head + len);
    }
    pos += k_head + len;
  }
  if (skipped) OS_LOG_E("journal %s: %zu bytes are not whole records, skipped", journal_path().c_str(), skipped);
  if (!j.recs.empty())
    OS_LOG_I("journal %s: %zu records acknowledged by an earlier run are taken back", journal_path().c_str(),
             j.recs.size());
  j.end = static_cast<off_t>(all.size());
  if (kept.size() == all.size()) return true;
  // The file is written anew with only what waits; should that fail, the
  // old one serves as it is.
  if (kept.empty()) {
    empty_locked(j);
    return true;
  }
  const std::string path = journal_path(), tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (pwrite(fd, kept.data(), kept.size(), 0) != static_cast<ssize_t>(kept.size()) ||
      rename(tmp.c_str(), path.c_str()) != 0) {
    close(fd);
    unlink(tmp.c_str());
    return true;
  }
  close(j.fd);
  j.fd = fd;
  j.end = static_cast<off_t>(kept.size());
  for (size_t i = 0; i < j.recs.size(); i++) j.recs[i].off = kept_at[i];
  return true;
}

bool open_locked(journal &j) {
  const std::string path = journal_path();
  j.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (j.fd < 0) {
    OS_LOG_E("journal %s cannot be opened: %s", path.c_str(), strerror(errno));
    return false;
  }
  if (!load_locked(j)) {
    OS_LOG_E("journal %s cannot be read: %s", path.c_str(), strerror(errno));
    close(j.fd);
    j.fd = -1;
    return false;
  }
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
  return pwrite(j.fd, done, sizeof done, off + 4) == sizeof done;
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
  while (n < j.unmarked.size() && (j.unmarked[n] + 8 > j.end || mark_done_locked(j, j.unmarked[n]))) n++;
  j.unmarked.erase(j.unmarked.begin(), j.unmarked.begin() + static_cast<std::ptrdiff_t>(n));
}

// Whether the path still names the open file. A file deleted or replaced
// under the service would take pushes that no start reads: what waits in
// it is written anew at the path. False while that cannot be done.
bool path_holds_locked(journal &j) {
  j.looked = clock_type::now();
  struct stat open_st, path_st;
  if (fstat(j.fd, &open_st) != 0) return true;
  if (stat(journal_path().c_str(), &path_st) == 0 && path_st.st_dev == open_st.st_dev &&
      path_st.st_ino == open_st.st_ino)
    return true;
  if (!j.loss_said)
    OS_LOG_E("journal %s was deleted or replaced while in use; the %zu records waiting in it are written anew there",
             journal_path().c_str(), j.recs.size());
  const bool said = j.loss_said;
  j.loss_said = true;
  if (rewrite_from_locked(j, j.recs.empty() ? j.end : j.recs.front().off)) {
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
  if (j.fd >= 0) return 1;
  return open_locked(j) ? 1 : 0;
}

int jielink_journal_keep(lockgate_record *record, const char *body, size_t len) {
  journal &j = jr();
  std::lock_guard<std::mutex> lk(j.m);
  if (j.fd < 0 && !open_locked(j)) {
    refuse_locked(j, "it cannot be opened");
    return 0;
  }
  if (!path_holds_locked(j)) {
    refuse_locked(j, "its file was deleted or replaced and cannot be written anew");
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
  struct iovec iov[2] = {{head, sizeof head}, {const_cast<char *>(body), len}};
  const ssize_t want = static_cast<ssize_t>(k_head + payload);
  // A full disk and a file-size limit (EFBIG) alike: the platform must not
  // be told a record arrived that the next start could not take back. Room
  // the settled records hold is given back first.
  bool written = pwritev(j.fd, iov, 2, j.end) == want;
  for (int tries = 0; !written && tries < 2; tries++) {
    const int err = errno;
    // A part written before the disk filled would read as damage; should
    // the cut fail too, the next record is written over it.
    bool cut = ftruncate(j.fd, j.end) == 0;
    (void)cut;
    if (tries == 0 && give_room_back_locked(j)) {
      written = pwritev(j.fd, iov, 2, j.end) == want;
      continue;
    }
    refuse_locked(j, err ? strerror(err) : "a write cut short");
    return 0;
  }
  if (uint64_t n = j.refusals.take())
    OS_LOG_E("journal %s takes pushes again; %llu were refused", journal_path().c_str(),
             static_cast<unsigned long long>(n));
  j.recs.push_back({j.next_seq, j.end, static_cast<uint32_t>(want), false});
  record->journal_seq = j.next_seq++;
  j.end += want;
  j.live_bytes += want;
  // Queued under the journal's lock: the queue and the file hold the
  // records in the same order, the order the next start takes them back in.
  adt_dlist_add(BrakeRecords, 0, &record);
  return 1;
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
  j.live_bytes -= e->size;
  while (!j.recs.empty() && j.recs.front().done) j.recs.pop_front();
  if (j.recs.empty()) {
    if (j.end >= k_truncate_bytes) empty_locked(j);
  } else if (j.recs.front().off > k_compact_bytes && j.recs.front().off > j.live_bytes) {
    compact_locked(j);
  }
}

void jielink_journal_look() {
  journal &j = jr();
  std::lock_guard<std::mutex> lk(j.m);
  if (j.fd < 0 || clock_type::now() - j.looked < std::chrono::seconds(1)) return;
  path_holds_locked(j);
  remark_locked(j);
  tell_marks_locked(j);
}
