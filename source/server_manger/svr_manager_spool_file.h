/*
 * Spool files: texts kept on disk until the broker confirmed them, as
 * records of [length u32 LE][state u32 LE][bytes], state "WAIT" until the
 * text is settled, then "DONE". Writes go to the page cache without an
 * fsync: a crash of the service loses nothing written, a crash of the
 * machine may lose the last records.
 *
 * The texts are JSON (one value, with or without a terminating zero): the
 * format has no check field, so a record whose text is not one whole JSON
 * value is taken for damage. Zero bytes at the start of a file are the room
 * of settled records given back (a punched hole), not damage.
 */
#ifndef ZOV_SVR_MANAGER_SPOOL_FILE_H
#define ZOV_SVR_MANAGER_SPOOL_FILE_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* Bytes of a record's head. */
constexpr size_t k_spool_head = 8;
/* A file with nothing waiting is emptied once it has grown past this:
 * emptying costs the file system a journal entry, worth it only then. */
constexpr off_t k_spool_truncate_bytes = 1024 * 1024;
/* Settled records ahead of the first waiting one are written away once they
 * lie past this, and past the bytes of the records still waiting. */
constexpr off_t k_spool_compact_bytes = 4 * 1024 * 1024;

/* Appends `text` as a waiting record at `off`, the file's end. false with
 * errno set when the file does not take all of it (a full disk, a file size
 * limit); the file then ends at `off` again, as far as it can be cut. */
bool svr_spool_file_append(int fd, off_t off, const std::string &text);
/* Marks the record at `off` done; false when the write failed. */
bool svr_spool_file_mark_done(int fd, off_t off);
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
 * cuts its text or takes in the records after it) are skipped up to the next
 * whole record, so that one damaged record costs no record after it. false
 * (errno set) when the file cannot be read. */
bool svr_spool_file_read(int fd, svr_spool_contents *out);
/* Writes `texts` as waiting records into a fresh file put in place of
 * `path` (through a temporary file and a rename; a `path` that is a link is
 * followed, so the file stays where the link points), with each record's
 * offset in `offs` and the end in `*end`. The new file's descriptor, or -1
 * (the file at `path` untouched). */
int svr_spool_file_rewrite(const std::string &path, const std::vector<const std::string *> &texts,
                           std::vector<off_t> *offs, off_t *end);

/* Whether `fd` is still the file `path` names: false once the file was
 * deleted or another one put in its place. */
bool svr_spool_file_is_at(int fd, const std::string &path);

/* The helpers below serve a store that keeps its records in file order in
 * `recs` (a sequence of records with `off` and `text`), its file's descriptor
 * in *fd and the file's end in *end; `live(record)` tells the records still
 * waiting from the settled ones. */

/* Writes the live records anew (svr_spool_file_rewrite) and makes the new
 * file the store's: *fd (the old one closed), *end and each live record's
 * `off`. A rewrite that fails leaves everything as it was. */
template <class Records, class Live>
void svr_spool_file_compact(const std::string &path, int *fd, off_t *end, Records &recs, Live live) {
  std::vector<const std::string *> texts;
  for (const auto &r : recs)
    if (live(r)) texts.push_back(&r.text);
  std::vector<off_t> offs;
  off_t new_end = 0;
  int new_fd = svr_spool_file_rewrite(path, texts, &offs, &new_end);
  if (new_fd < 0) return;
  close(*fd);
  *fd = new_fd;
  *end = new_end;
  size_t i = 0;
  for (auto &r : recs)
    if (live(r)) r.off = offs[i++];
}

/* Puts right what svr_spool_file_read found in the store's file, once the
 * store took the waiting records into `recs`: *end becomes the file's end;
 * bytes skipped only at the end (a write cut short) are cut off, bytes
 * skipped further in are written away with svr_spool_file_compact. false
 * when the cut fails. */
template <class Records, class Live>
bool svr_spool_file_mend(const std::string &path, int *fd, off_t *end, const svr_spool_contents &file, Records &recs,
                         Live live) {
  *end = file.size;
  if (file.skipped == 0) return true;
  if (static_cast<off_t>(file.skipped) == file.size - file.whole_end) {
    if (ftruncate(*fd, file.whole_end) != 0) return false;
    *end = file.whole_end;
  } else {
    svr_spool_file_compact(path, fd, end, recs, live);
  }
  return true;
}

/* After a record was settled and the settled ones left the front of `recs`:
 * empties a file with nothing live that has grown past
 * k_spool_truncate_bytes, or writes the live records anew once the first of
 * them lies past k_spool_compact_bytes and past `live_bytes` (the bytes of
 * the live records, heads included). */
template <class Records, class Live>
void svr_spool_file_tidy(const std::string &path, int *fd, off_t *end, off_t *hole, Records &recs, size_t live_bytes,
                         Live live) {
  if (recs.empty()) {
    if (*end >= k_spool_truncate_bytes && ftruncate(*fd, 0) == 0) *end = *hole = 0;
  } else if (recs.front().off > k_spool_compact_bytes && recs.front().off > static_cast<off_t>(live_bytes)) {
    const int old = *fd;
    svr_spool_file_compact(path, fd, end, recs, live);
    if (*fd != old) *hole = 0;
  }
}

/* Once a write or a reservation of room failed (`by_size`: against the
 * file-size limit, else a full disk): gives back the room of settled records,
 * whatever the file's size. A file with nothing live (no live record with a
 * place in it) is emptied; the settled records ahead of the first live one
 * give their blocks back in place on a full disk (a punched hole needs no
 * temporary file, which a full disk cannot hold, and leaves every offset as
 * it is); past that, or against a size limit (which counts the file's size,
 * not its blocks), the live records are written anew into a fresh file.
 * `live_bytes`: the bytes of the live records in the file, heads included;
 * *hole: how much of the file's start is a hole already. true when room was
 * given back, so that the failed step is worth one more try. */
template <class Records, class Live>
bool svr_spool_file_give_back(const std::string &path, int *fd, off_t *end, off_t *hole, Records &recs,
                              size_t live_bytes, bool by_size, Live live) {
  auto in_file = [&](const auto &r) { return live(r) && r.off >= 0; };
  off_t first = -1;
  for (const auto &r : recs) {
    if (!in_file(r)) continue;
    first = r.off;
    break;
  }
  if (first < 0) {
    if (*end == 0 || ftruncate(*fd, 0) != 0) return false;
    *end = *hole = 0;
    return true;
  }
  const off_t settled = *end - static_cast<off_t>(live_bytes);
  if (!by_size && first > *hole && fallocate(*fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, first) == 0) {
    *hole = first;
    return true;
  }
  // Settled bytes a rewrite would give back: under a full disk those of the
  // hole have no blocks any more.
  if (settled - (by_size ? 0 : *hole) <= 0) return false;
  const int old = *fd;
  svr_spool_file_compact(path, fd, end, recs, in_file);
  if (*fd == old) return false;
  *hole = 0;
  return true;
}

#endif
