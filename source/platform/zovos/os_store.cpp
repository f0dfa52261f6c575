// Store files: where they lie, their room, and whether they are as the
// store left them (see zovos.h).
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zovos.h"

struct os_store {
  std::string name;  // as given: a link stays a link
  int fd = -1;
  // Where the next record goes, and the size the file has as the store left
  // it (past the end only where a cut after a failed write failed too).
  off_t end = 0;
  off_t size = 0;
  // The start of the file given back as a punched hole.
  off_t hole = 0;
  off_t block = 4096;
  // The disk, read by the registry while another store asks for room.
  std::atomic<uint64_t> dev{0};
  // The open file's inode (0 when it could not be read): the name still
  // leads to the store's own file while it leads to this inode.
  uint64_t ino = 0;
  os_store_room_fn room_fn = nullptr;
  void *room_user = nullptr;
};

namespace {

constexpr off_t k_truncate_bytes = 1024 * 1024;
constexpr off_t k_compact_bytes = 4 * 1024 * 1024;

std::mutex &registry_lock() {
  static std::mutex *m = new std::mutex;
  return *m;
}

std::vector<os_store *> &registry() {
  static std::vector<os_store *> *r = new std::vector<os_store *>;
  return *r;
}

// The file a name stands for: links followed, also one whose file is gone,
// so that a fresh file goes where the link points.
std::string resolve(const std::string &name) {
  std::string path = name;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) break;
    std::string target(buf, static_cast<size_t>(n));
    if (target[0] != '/') {
      size_t slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = target;
  }
  return path;
}

void learn_file(os_store *s, const struct stat &st) {
  s->dev.store(static_cast<uint64_t>(st.st_dev));
  s->ino = static_cast<uint64_t>(st.st_ino);
  if (st.st_blksize > 0) s->block = st.st_blksize;
}

void learn_file(os_store *s) {
  struct stat st;
  if (fstat(s->fd, &st) != 0) {
    s->ino = 0;
    return;
  }
  learn_file(s, st);
}

// Writes all parts at `off`; false with errno set when the file does not
// take them.
bool write_parts(int fd, off_t off, const struct iovec *parts, int n) {
  std::vector<struct iovec> left(parts, parts + n);
  size_t i = 0;
  while (i < left.size()) {
    if (left[i].iov_len == 0) {
      i++;
      continue;
    }
    const int count = static_cast<int>(std::min<size_t>(left.size() - i, IOV_MAX));
    ssize_t done = pwritev(fd, left.data() + i, count, off);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = ENOSPC;
      return false;
    }
    off += done;
    size_t d = static_cast<size_t>(done);
    while (d > 0 && i < left.size()) {
      const size_t take = std::min(d, left[i].iov_len);
      left[i].iov_base = static_cast<char *>(left[i].iov_base) + take;
      left[i].iov_len -= take;
      d -= take;
      if (left[i].iov_len == 0) i++;
    }
  }
  return true;
}

void remove_leftover(const std::string &tmp) {
  struct stat st;
  if (lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (unlink(tmp.c_str()) == 0)
    OS_LOG_E("%s, %lld bytes left by a process ended while it rewrote its store, removed", tmp.c_str(),
             static_cast<long long>(st.st_size));
  else
    OS_LOG_E("%s, left by a process ended while it rewrote its store, cannot be removed: %s", tmp.c_str(),
             strerror(errno));
}

}  // namespace

extern "C" {

ZOV_API os_store_t *os_store_open(const char *path) {
  if (!path || !*path) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string name = path;
  int fd = os_own_file_open(path, O_RDWR | O_CREAT, 0600, OS_OWN_LINK_OK);
  if (fd < 0) return nullptr;
  // A rewrite cut by the process's end left its temporary file; older
  // runs put it beside the link rather than the file. Only once the name is
  // known to be ours: a link of another user leads nowhere we remove from.
  const std::string file = resolve(name);
  remove_leftover(file + ".tmp");
  if (file != name) remove_leftover(name + ".tmp");
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  auto *s = new os_store;
  s->name = name;
  s->fd = fd;
  s->end = s->size = st.st_size;
  learn_file(s, st);
  return s;
}

ZOV_API void os_store_close(os_store_t *s) {
  if (!s) return;
  os_store_on_room_short(s, nullptr, nullptr);
  close(s->fd);
  delete s;
}

ZOV_API int os_store_fd(const os_store_t *s) {
  return s ? s->fd : -1;
}

ZOV_API int64_t os_store_end(const os_store_t *s) {
  return s ? s->end : 0;
}

ZOV_API int os_store_read(os_store_t *s, char **data, size_t *len, size_t *freed) {
  *data = nullptr;
  *len = *freed = 0;
  struct stat st;
  if (fstat(s->fd, &st) != 0) return 0;
  const size_t size = static_cast<size_t>(st.st_size);
  char *buf = static_cast<char *>(malloc(size ? size : 1));
  if (!buf) return 0;
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(s->fd, buf + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      free(buf);
      return 0;
    }
    got += static_cast<size_t>(n);
  }
  // A hole the store punched frees whole blocks from the start; the block
  // it ends in holds zeros up to the first record. Without a hole at the
  // start, zeros are no room the store gave back.
  off_t data_at = lseek(s->fd, 0, SEEK_DATA);
  if (data_at < 0) data_at = errno == ENXIO ? static_cast<off_t>(size) : 0;
  if (data_at > 0) *freed = std::min(size, static_cast<size_t>(data_at + s->block));
  s->end = s->size = st.st_size;
  *data = buf;
  *len = size;
  return 1;
}

ZOV_API int os_store_append(os_store_t *s, const struct iovec *parts, int n) {
  off_t total = 0;
  for (int i = 0; i < n; i++) total += static_cast<off_t>(parts[i].iov_len);
  if (write_parts(s->fd, s->end, parts, n)) {
    s->end += total;
    s->size = std::max(s->size, s->end);
    return 1;
  }
  const int err = errno;
  // A part written before the disk filled would read as damage; should the
  // cut fail as well, the next record is written over it.
  if (ftruncate(s->fd, s->end) == 0) {
    s->size = s->end;
  } else {
    struct stat st;
    if (fstat(s->fd, &st) == 0) s->size = std::max(s->end, st.st_size);
  }
  errno = err;
  return 0;
}

ZOV_API int os_store_cut(os_store_t *s, int64_t end) {
  if (ftruncate(s->fd, end) != 0) return 0;
  s->end = s->size = end;
  if (s->hole > end) s->hole = end;
  return 1;
}

ZOV_API int os_store_rewrite(os_store_t *s, const struct iovec *parts, int n) {
  // A store put elsewhere through a link (a disk of its own) stays there.
  const std::string file = resolve(s->name);
  std::string tmp = file + ".tmp";
  int fd = os_own_file_open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, 0);
  if (fd < 0 &&
      (errno == EPERM || errno == ELOOP || errno == ENXIO || errno == EINVAL || errno == EACCES || errno == EISDIR)) {
    // Another user holds the usual name (a folder open to all): a name
    // made new beside it, never one that was there, takes the rewrite, so
    // that the store can still give its room back.
    tmp += "XXXXXX";
    fd = mkostemp(tmp.data(), O_CLOEXEC);
  }
  if (fd < 0) return 0;
  if (!write_parts(fd, 0, parts, n) || rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = err;
    return 0;
  }
  off_t total = 0;
  for (int i = 0; i < n; i++) total += static_cast<off_t>(parts[i].iov_len);
  close(s->fd);
  s->fd = fd;
  s->end = s->size = total;
  s->hole = 0;
  learn_file(s);
  return 1;
}

ZOV_API int os_store_check(os_store_t *s) {
  if (s->ino == 0) return OS_STORE_AS_LEFT;  // nothing to tell
  // One look at the name: while it leads to the open file, its size is the
  // open file's.
  struct stat named;
  if (stat(s->name.c_str(), &named) != 0 || static_cast<uint64_t>(named.st_dev) != s->dev.load() ||
      static_cast<uint64_t>(named.st_ino) != s->ino)
    return OS_STORE_GONE;
  return named.st_size == s->size ? OS_STORE_AS_LEFT : OS_STORE_CHANGED;
}

ZOV_API int os_store_tidy(os_store_t *s, int64_t first_live, int64_t live_bytes) {
  if (first_live < 0) {
    // Emptying costs the file system a journal entry: worth it only once
    // the file has grown.
    if (s->end >= k_truncate_bytes && os_store_cut(s, 0)) return OS_STORE_EMPTIED;
    return OS_STORE_KEEP;
  }
  return first_live > k_compact_bytes && first_live > live_bytes ? OS_STORE_REWRITE : OS_STORE_KEEP;
}

ZOV_API int os_store_give_back(os_store_t *s, int64_t first_live, int64_t live_bytes, int by_size) {
  if (first_live < 0) return s->end > 0 && os_store_cut(s, 0) ? OS_STORE_EMPTIED : OS_STORE_KEEP;
  // A hole frees whole blocks only; one that frees none would leave zeros
  // no later start could tell from damage.
  if (!by_size && first_live >= s->block && first_live > s->hole &&
      fallocate(s->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, first_live) == 0) {
    s->hole = first_live;
    return OS_STORE_PUNCHED;
  }
  // Settled bytes a rewrite would give back: under a full disk those of the
  // hole have no blocks any more.
  const off_t settled = s->end - live_bytes - (by_size ? 0 : s->hole);
  return settled > 0 ? OS_STORE_REWRITE : OS_STORE_KEEP;
}

ZOV_API void os_store_on_room_short(os_store_t *s, os_store_room_fn fn, void *user) {
  std::lock_guard<std::mutex> lk(registry_lock());
  auto &r = registry();
  r.erase(std::remove(r.begin(), r.end(), s), r.end());
  s->room_fn = fn;
  s->room_user = user;
  if (fn) r.push_back(s);
}

ZOV_API int os_store_room_short(os_store_t *s, int err) {
  if (err != ENOSPC && err != EDQUOT) return 0;
  const uint64_t dev = s ? s->dev.load() : 0;
  int gave = 0;
  std::lock_guard<std::mutex> lk(registry_lock());
  for (os_store *other : registry())
    if (other != s && other->dev.load() == dev && other->room_fn(other->room_user)) gave++;
  return gave;
}

}  // extern "C"
