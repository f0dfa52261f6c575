/*
 * Spool files: texts kept on disk until the broker confirmed them, as
 * records of [length u32 LE][state u32 LE][bytes], state "WAIT" until the
 * text is settled, then "DONE". Writes go to the page cache without an
 * fsync: a crash of the service loses nothing written, a crash of the
 * machine may lose the last records.
 */
#ifndef ZOV_SVR_MANAGER_SPOOL_FILE_H
#define ZOV_SVR_MANAGER_SPOOL_FILE_H

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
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
 * (a write cut short at the end, a damaged record further in) are skipped up
 * to the next whole record, so that one damaged record costs no record after
 * it. false (errno set) when the file cannot be read. */
bool svr_spool_file_read(int fd, svr_spool_contents *out);
/* Writes `texts` as waiting records into a fresh file put in place of
 * `path` (through a temporary file and a rename), with each record's offset
 * in `offs` and the end in `*end`. The new file's descriptor, or -1 (the
 * file at `path` untouched). */
int svr_spool_file_rewrite(const std::string &path, const std::vector<const std::string *> &texts,
                           std::vector<off_t> *offs, off_t *end);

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
void svr_spool_file_tidy(const std::string &path, int *fd, off_t *end, Records &recs, size_t live_bytes, Live live) {
  if (recs.empty()) {
    if (*end >= k_spool_truncate_bytes && ftruncate(*fd, 0) == 0) *end = 0;
  } else if (recs.front().off > k_spool_compact_bytes && recs.front().off > static_cast<off_t>(live_bytes)) {
    svr_spool_file_compact(path, fd, end, recs, live);
  }
}

#endif
