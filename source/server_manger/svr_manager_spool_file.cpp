// Spool files' records (see svr_manager_spool_file.h).
#include "svr_manager_spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json.h"

namespace {

constexpr uint32_t k_waiting = 0x54494157;  // "WAIT"
constexpr uint32_t k_done = 0x454e4f44;     // "DONE"

std::atomic<bool> s_marks_fail{false};

// Writes all of buf at off; false with errno set when the file does not take
// it.
bool write_all(int fd, off_t off, const std::string &buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = pwrite(fd, buf.data() + done, buf.size() - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string record_bytes(const std::string &text) {
  uint32_t head[2] = {static_cast<uint32_t>(text.size()), k_waiting};
  std::string buf(reinterpret_cast<const char *>(head), k_spool_head);
  return buf + text;
}

// A head at `pos` with a known state and a length that fits the file.
bool head_at(const std::string &all, size_t pos, uint32_t head[2]) {
  if (pos + k_spool_head > all.size()) return false;
  memcpy(head, all.data() + pos, k_spool_head);
  return (head[1] == k_waiting || head[1] == k_done) && head[0] <= all.size() - pos - k_spool_head;
}

// Whether the text of the record at `pos` is one whole JSON value, with or
// without its terminating zero: a length that cut the text short, or took in
// the heads of the records after it, leaves no such text.
bool text_whole(const std::string &all, size_t pos, uint32_t len) {
  const char *text = all.data() + pos + k_spool_head;
  size_t n = len;
  if (n > 0 && text[n - 1] == '\0') n--;
  json_object *o = json_object_from_text_ex(text, n);
  if (!o) return false;
  json_object_put(o);
  return true;
}

// Where the record at `pos` ends, when what follows it reads as the end of
// the file, a head cut short, or the next record's head.
bool ends_well(const std::string &all, size_t pos, const uint32_t head[2]) {
  const size_t next = pos + k_spool_head + head[0];
  if (next + k_spool_head > all.size()) return true;
  uint32_t after[2];
  memcpy(after, all.data() + next, k_spool_head);
  return after[1] == k_waiting || after[1] == k_done;
}

// A whole record at `pos`. One followed by bytes that are no record is still
// whole (the damage is after it), unless a record that ends well begins
// within it: then its own length is the damage, and it swallowed that one.
bool record_at(const std::string &all, size_t pos, uint32_t head[2]) {
  if (!head_at(all, pos, head) || !text_whole(all, pos, head[0])) return false;
  if (ends_well(all, pos, head)) return true;
  const size_t next = pos + k_spool_head + head[0];
  for (size_t p = pos + 1; p < next; p++) {
    uint32_t inner[2];
    if (head_at(all, p, inner) && ends_well(all, p, inner) && text_whole(all, p, inner[0])) return false;
  }
  return true;
}

}  // namespace

bool svr_spool_file_append(int fd, off_t off, const std::string &text) {
  if (write_all(fd, off, record_bytes(text))) return true;
  int err = errno;
  // A part written before the disk filled would read as a damaged record;
  // should the cut fail as well, the next record is written over it.
  bool cut = ftruncate(fd, off) == 0;
  (void)cut;
  errno = err;
  return false;
}

bool svr_spool_file_mark_done(int fd, off_t off) {
  if (s_marks_fail.load()) {
    errno = EIO;
    return false;
  }
  uint32_t done = k_done;
  return pwrite(fd, &done, sizeof done, off + 4) == sizeof done;
}

bool svr_spool_file_read(int fd, svr_spool_contents *out) {
  *out = svr_spool_contents();
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  std::string all(static_cast<size_t>(st.st_size), '\0');
  if (st.st_size > 0 && pread(fd, all.data(), all.size(), 0) != st.st_size) {
    if (errno == 0) errno = EIO;
    return false;
  }
  size_t pos = 0;
  // Zeros ahead of the first record are the room settled records gave back.
  bool hole = true;
  while (pos < all.size()) {
    uint32_t head[2];
    if (!record_at(all, pos, head)) {
      if (!hole || all[pos] != '\0') {
        hole = false;
        out->skipped++;
      }
      pos++;
      continue;
    }
    hole = false;
    if (head[1] == k_waiting)
      out->waiting.push_back({static_cast<off_t>(pos), all.substr(pos + k_spool_head, head[0])});
    pos += k_spool_head + head[0];
    out->whole_end = static_cast<off_t>(pos);
  }
  out->size = static_cast<off_t>(all.size());
  return true;
}

bool svr_spool_file_is_at(int fd, const std::string &path) {
  struct stat open_file, named;
  if (fstat(fd, &open_file) != 0) return true;  // nothing to tell
  return stat(path.c_str(), &named) == 0 && named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

int svr_spool_file_rewrite(const std::string &name, const std::vector<const std::string *> &texts,
                           std::vector<off_t> *offs, off_t *end) {
  // A spool put elsewhere through a link (a disk of its own) stays there.
  std::string path = name;
  if (char *real = realpath(name.c_str(), nullptr)) {
    path = real;
    free(real);
  }
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  off_t at = 0;
  offs->clear();
  for (const std::string *text : texts) {
    if (!write_all(fd, at, record_bytes(*text))) {
      close(fd);
      unlink(tmp.c_str());
      return -1;
    }
    offs->push_back(at);
    at += static_cast<off_t>(k_spool_head + text->size());
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  *end = at;
  return fd;
}

void svr_spool_file_fail_marks_for_test(bool fail) {
  s_marks_fail.store(fail);
}
