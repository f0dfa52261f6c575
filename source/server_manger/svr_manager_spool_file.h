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

#include <cstddef>
#include <string>
#include <vector>

/* Bytes of a record's head. */
constexpr size_t k_spool_head = 8;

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

#endif
