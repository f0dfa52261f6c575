// Spool files' records (see svr_manager_spool_file.h).
#include "svr_manager_spool_file.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json.h"

namespace {

constexpr uint32_t k_waiting = svr_spool_waiting_state;
constexpr uint32_t k_done = 0x454e4f44;  // "DONE"

std::atomic<bool> s_marks_fail{false};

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

bool svr_spool_file_append(os_store_t *file, const std::string &text) {
  uint32_t head[2] = {static_cast<uint32_t>(text.size()), k_waiting};
  const struct iovec parts[2] = {{head, k_spool_head}, {const_cast<char *>(text.data()), text.size()}};
  return os_store_append(file, parts, 2) != 0;
}

bool svr_spool_file_mark_done(os_store_t *file, off_t off) {
  if (s_marks_fail.load()) {
    errno = EIO;
    return false;
  }
  uint32_t done = k_done;
  return pwrite(os_store_fd(file), &done, sizeof done, off + 4) == sizeof done;
}

bool svr_spool_file_read(os_store_t *file, svr_spool_contents *out) {
  *out = svr_spool_contents();
  char *data = nullptr;
  size_t len = 0, freed = 0;
  if (!os_store_read(file, &data, &len, &freed)) return false;
  const std::string all(data, len);
  free(data);
  size_t pos = 0;
  // Zeros ahead of the first record, within what a punched hole freed, are
  // the room settled records gave back; any others are damage.
  bool hole = true;
  while (pos < all.size()) {
    uint32_t head[2];
    if (!record_at(all, pos, head)) {
      if (!hole || pos >= freed || all[pos] != '\0') {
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

void svr_spool_file_fail_marks_for_test(bool fail) {
  s_marks_fail.store(fail);
}
