// Preloaded (LD_PRELOAD) into a service process by tests: the writes to one
// file fail with EIO while a switch file exists, as a failing disk's would,
// and every other write goes through.
//   ZOV_FAIL_WRITES_FILE      the file's name (the last part of its path)
//   ZOV_FAIL_WRITES_SWITCH    writes fail while this path exists
//   ZOV_FAIL_WRITES_AT_MOST   only writes of at most this many bytes fail
//                             (unset: every size)
#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool should_fail(int fd, size_t bytes) {
  const char *name = getenv("ZOV_FAIL_WRITES_FILE");
  const char *on = getenv("ZOV_FAIL_WRITES_SWITCH");
  if (!name || !on) return false;
  const char *at_most = getenv("ZOV_FAIL_WRITES_AT_MOST");
  if (at_most && bytes > strtoull(at_most, nullptr, 10)) return false;
  const int saved = errno;
  bool fail = false;
  if (access(on, F_OK) == 0) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      const char *base = strrchr(path, '/');
      fail = strcmp(base ? base + 1 : path, name) == 0;
    }
  }
  errno = saved;
  return fail;
}

size_t total(const struct iovec *iov, int n) {
  size_t sum = 0;
  for (int i = 0; i < n; i++) sum += iov[i].iov_len;
  return sum;
}

template <class F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t write(int fd, const void *buf, size_t n) {
  static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
  if (should_fail(fd, n)) return errno = EIO, -1;
  return real(fd, buf, n);
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
  static auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  if (should_fail(fd, n)) return errno = EIO, -1;
  return real(fd, buf, n, off);
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) {
  static auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
  if (should_fail(fd, n)) return errno = EIO, -1;
  return real(fd, buf, n, off);
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const struct iovec *iov, int cnt) {
  static auto real = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
  if (should_fail(fd, total(iov, cnt))) return errno = EIO, -1;
  return real(fd, iov, cnt);
}

__attribute__((visibility("default"))) ssize_t pwritev(int fd, const struct iovec *iov, int cnt, off_t off) {
  static auto real = next<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
  if (should_fail(fd, total(iov, cnt))) return errno = EIO, -1;
  return real(fd, iov, cnt, off);
}

__attribute__((visibility("default"))) ssize_t pwritev64(int fd, const struct iovec *iov, int cnt, off_t off) {
  static auto real = next<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev64");
  if (should_fail(fd, total(iov, cnt))) return errno = EIO, -1;
  return real(fd, iov, cnt, off);
}

}  // extern "C"
