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
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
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

// Writes the records from the first one not settled to the end into a
// fresh file and puts it in place.
void compact_locked(journal &j) {
  if (j.recs.empty()) return;
  const off_t from = j.recs.front().off;
  std::string data(static_cast<size_t>(j.end - from), '\0');
  if (pread(j.fd, data.data(), data.size(), from) != static_cast<ssize_t>(data.size())) return;
  const std::string path = journal_path(), tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()) ||
      rename(tmp.c_str(), path.c_str()) != 0) {
    close(fd);
    unlink(tmp.c_str());
    return;
  }
  close(j.fd);
  j.fd = fd;
  j.end -= from;
  for (entry &e : j.recs) e.off -= from;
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
      pos++;
      skipped++;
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
    if (ftruncate(j.fd, 0) == 0) j.end = 0;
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
  // be told a record arrived that the next start could not take back.
  if (pwritev(j.fd, iov, 2, j.end) != want) {
    const int err = errno;
    // A part written before the disk filled would read as damage; should
    // the cut fail too, the next record is written over it.
    bool cut = ftruncate(j.fd, j.end) == 0;
    (void)cut;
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
  unsigned char done[4];
  put_u32(done, k_done);
  if (pwrite(j.fd, done, sizeof done, e->off + 4) != sizeof done)
    OS_LOG_E("journal %s: marking a record handed over failed; the next start hands it over again",
             journal_path().c_str());
  e->done = true;
  j.live_bytes -= e->size;
  while (!j.recs.empty() && j.recs.front().done) j.recs.pop_front();
  if (j.recs.empty()) {
    if (j.end >= k_truncate_bytes && ftruncate(j.fd, 0) == 0) j.end = 0;
  } else if (j.recs.front().off > k_compact_bytes && j.recs.front().off > j.live_bytes) {
    compact_locked(j);
  }
}
