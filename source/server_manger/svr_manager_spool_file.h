/*
 * Spool files: texts kept on disk until the broker confirmed them, as
 * records of [length u32 LE][state u32 LE][bytes], state "WAIT" until the
 * text is settled, then "DONE". Writes go to the page cache without an
 * fsync: a crash of the service loses nothing written, a crash of the
 * machine may lose the last records.
 *
 * The texts are JSON (one value, with or without a terminating zero): the
 * format has no check field, so a record whose text is not one whole JSON
 * value is taken for damage. The file itself (its place, room, rewrites and
 * whether it is as the spool left it) is the platform's store file
 * (os_store_*).
 */
#ifndef ZOV_SVR_MANAGER_SPOOL_FILE_H
#define ZOV_SVR_MANAGER_SPOOL_FILE_H

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zovos.h"

/* Bytes of a record's head. */
constexpr size_t k_spool_head = 8;
/* The state of a waiting record ("WAIT"). */
constexpr uint32_t svr_spool_waiting_state = 0x54494157;

/* Appends `text` as a waiting record at the file's end. false with errno
 * set when the file does not take all of it (a full disk, a file size
 * limit); the file then ends where it ended, as far as it can be cut. */
bool svr_spool_file_append(os_store_t *file, const std::string &text);
/* Marks the record at `off` done; false when the write failed. */
bool svr_spool_file_mark_done(os_store_t *file, off_t off);
/* Whether a write or a reservation failed for want of room (a full disk, a
 * quota, the file-size limit), which settled records may give back. */
inline bool svr_spool_file_out_of_room(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

/* "Done" marks that failed: a failing disk fails every one, and a line per
 * text would only fill the log, so they are told at most once a second with
 * their count. Used under the store's lock. */
class svr_spool_mark_failures {
 public:
  void add() { count_++; }
  /* The count to tell now, and from then on none until the next second;
   * 0 when there is nothing to tell or its line is not due yet. */
  uint64_t take() {
    if (count_ == 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (told_ && now - last_ < std::chrono::seconds(1)) return 0;
    const uint64_t n = count_;
    count_ = 0;
    told_ = true;
    last_ = now;
    return n;
  }

 private:
  uint64_t count_ = 0;
  bool told_ = false;
  std::chrono::steady_clock::time_point last_;
};
/* Tests: while set, every mark fails with EIO, as on a failing disk. */
void svr_spool_file_fail_marks_for_test(bool fail);

struct svr_spool_record {
  off_t off;
  std::string text;
};
/* What a spool file holds. */
struct svr_spool_contents {
  std::vector<svr_spool_record> waiting;  // in file order
  off_t size = 0;
  size_t skipped = 0;  // bytes that are no whole record
  // Where the last whole record ends; with skipped bytes only after it, the
  // file is whole up to here.
  off_t whole_end = 0;
};
/* Reads the waiting records of the file. Bytes that are not a whole record
 * (a write cut short at the end, a damaged record further in, a length that
 * cuts its text or takes in the records after it, zeros other than those of
 * a hole the spool punched) are skipped up to the next whole record, so that
 * one damaged record costs no record after it. false (errno set) when the
 * file cannot be read. */
bool svr_spool_file_read(os_store_t *file, svr_spool_contents *out);

/* The helpers below serve a store that keeps its records in file order in
 * `recs` (a sequence of records with `off` and `text`); `live(record)`
 * tells the records still waiting in the file from the others. */

/* Writes the live records anew into a fresh file at the store's name and
 * sets each one's `off`. A rewrite that fails (errno set) leaves everything
 * as it was. */
template <class Records, class Live>
bool svr_spool_file_compact(os_store_t *file, Records &recs, Live live) {
  std::vector<uint32_t> heads;
  std::vector<struct iovec> parts;
  for (const auto &r : recs) {
    if (!live(r)) continue;
    heads.push_back(static_cast<uint32_t>(r.text.size()));
    heads.push_back(svr_spool_waiting_state);
  }
  size_t h = 0;
  for (const auto &r : recs) {
    if (!live(r)) continue;
    parts.push_back({&heads[h], k_spool_head});
    parts.push_back({const_cast<char *>(r.text.data()), r.text.size()});
    h += 2;
  }
  if (!os_store_rewrite(file, parts.data(), static_cast<int>(parts.size()))) return false;
  off_t at = 0;
  for (auto &r : recs) {
    if (!live(r)) continue;
    r.off = at;
    at += static_cast<off_t>(k_spool_head + r.text.size());
  }
  return true;
}

/* Puts right what svr_spool_file_read found in the store's file, once the
 * store took the waiting records into `recs`: bytes skipped only at the end
 * (a write cut short) are cut off, bytes skipped further in are written away
 * with svr_spool_file_compact. false when the cut fails. */
template <class Records, class Live>
bool svr_spool_file_mend(os_store_t *file, const svr_spool_contents &contents, Records &recs, Live live) {
  if (contents.skipped == 0) return true;
  if (static_cast<off_t>(contents.skipped) == contents.size - contents.whole_end)
    return os_store_cut(file, contents.whole_end) != 0;
  svr_spool_file_compact(file, recs, live);
  return true;
}

/* The offset of the first record `live` accepts; -1 when there is none. */
template <class Records, class Live>
off_t svr_spool_file_first(const Records &recs, Live live) {
  for (const auto &r : recs)
    if (live(r)) return r.off;
  return -1;
}

/* After a record was settled and the settled ones left the front of `recs`:
 * the normal tidy-up of os_store_tidy (`live_bytes`: the bytes of the live
 * records, heads included). */
template <class Records, class Live>
void svr_spool_file_tidy(os_store_t *file, Records &recs, size_t live_bytes, Live live) {
  if (os_store_tidy(file, svr_spool_file_first(recs, live), static_cast<off_t>(live_bytes)) == OS_STORE_REWRITE)
    svr_spool_file_compact(file, recs, live);
}

/* Gives back the room of the store's own settled records after a write or a
 * reservation of room failed (os_store_give_back; `by_size`: against the
 * file-size limit, else a full disk). true when room was given back. */
template <class Records, class Live>
bool svr_spool_file_give_back_own(os_store_t *file, Records &recs, size_t live_bytes, bool by_size, Live live) {
  switch (os_store_give_back(file, svr_spool_file_first(recs, live), static_cast<off_t>(live_bytes), by_size)) {
    case OS_STORE_EMPTIED:
    case OS_STORE_PUNCHED:
      return true;
    case OS_STORE_REWRITE:
      return svr_spool_file_compact(file, recs, live);
    default:
      return false;
  }
}

/* As svr_spool_file_give_back_own, and on a full disk every other store of
 * the process on that disk gives its settled room back too: settled records
 * of one store never hold the room another needs. true when any room was
 * given back, so that the failed step is worth one more try. */
template <class Records, class Live>
bool svr_spool_file_give_back(os_store_t *file, Records &recs, size_t live_bytes, bool by_size, Live live) {
  bool gave = svr_spool_file_give_back_own(file, recs, live_bytes, by_size, live);
  if (!by_size && os_store_room_short(file, ENOSPC) > 0) gave = true;
  return gave;
}

#endif
