// Preloaded (LD_PRELOAD) into a site process by tests: the process ends
// itself with SIGKILL at one step of a rewrite of one store file, as a kill
// -9 or a power cut at that moment would end it.
//   ZOV_KILL_FILE   the file's name (the last part of its path); a rewrite
//                   writes "<name>.tmp" and renames it over the file
//   ZOV_KILL_AT     "<rewrite> <step> [<n>]": in the rewrite-th rewrite of
//                   the file (1 for the first), at the step:
//                     opened    the temporary file was opened (empty)
//                     written   the n-th write to it (default 1) is done
//                     renaming  just before the rename
//                     renamed   just after the rename
//                     after     the n-th write to the renamed file (an
//                               appended record, or a record's mark) is
//                               done
// A line on stderr says where the process ended.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum step_t { none, opened, written, renaming, renamed, after };

struct plan_t {
  const char *file = nullptr;
  int rewrite = 0;
  step_t step = none;
  int n = 1;
};

plan_t read_plan() {
  plan_t p;
  p.file = getenv("ZOV_KILL_FILE");
  const char *at = getenv("ZOV_KILL_AT");
  char name[16] = {0};
  if (!p.file || !at || sscanf(at, "%d %15s %d", &p.rewrite, name, &p.n) < 2) return p;
  const struct {
    const char *name;
    step_t step;
  } steps[] = {
      {"opened", opened}, {"written", written}, {"renaming", renaming}, {"renamed", renamed}, {"after", after}};
  for (const auto &s : steps)
    if (strcmp(name, s.name) == 0) p.step = s.step;
  return p;
}

const plan_t &plan() {
  static const plan_t p = read_plan();
  return p;
}

// The rewrite under way (counted from 1), its temporary file, and the writes
// to it and, once renamed, to the file.
std::atomic<int> g_rewrites{0};
std::atomic<int> g_tmp_fd{-1};
std::atomic<int> g_file_fd{-1};
std::atomic<int> g_writes{0};

const char *base(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool is_tmp(const char *path) {
  const plan_t &p = plan();
  if (!p.file || !path) return false;
  const char *b = base(path);
  const size_t len = strlen(p.file);
  return strncmp(b, p.file, len) == 0 && strncmp(b + len, ".tmp", 4) == 0;
}

void end_here(const char *where) {
  char line[160];
  const int n = snprintf(line, sizeof line, "kill_at_step: ended at %s of rewrite %d (write %d)\n", where,
                         g_rewrites.load(), g_writes.load());
  if (n > 0) {
    ssize_t w = ::write(2, line, static_cast<size_t>(n));
    (void)w;
  }
  raise(SIGKILL);
}

bool aimed(step_t step) {
  const plan_t &p = plan();
  return p.step == step && g_rewrites.load() == p.rewrite;
}

// Only a rewrite opens the temporary file (to write it from its start).
void opened_file(const char *path, int flags, int fd) {
  if (fd < 0 || !(flags & (O_WRONLY | O_RDWR)) || !is_tmp(path)) return;
  g_rewrites++;
  g_tmp_fd = fd;
  g_writes = 0;
  if (aimed(opened)) end_here("the temporary file's open");
}

void wrote(int fd, ssize_t done) {
  if (done <= 0 || fd < 0) return;
  if (fd == g_tmp_fd.load()) {
    const int n = ++g_writes;
    if (aimed(written) && n == plan().n) end_here("a write to the temporary file");
  } else if (fd == g_file_fd.load()) {
    const int n = ++g_writes;
    if (aimed(after) && n == plan().n) end_here("a write after the rename");
  }
}

template <class F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int openat(int dir, const char *path, int flags, ...) {
  static auto real = next<int (*)(int, const char *, int, ...)>("openat");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  const int fd = real(dir, path, flags, mode);
  opened_file(path, flags, fd);
  return fd;
}

__attribute__((visibility("default"))) int openat64(int dir, const char *path, int flags, ...) {
  static auto real = next<int (*)(int, const char *, int, ...)>("openat64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  const int fd = real(dir, path, flags, mode);
  opened_file(path, flags, fd);
  return fd;
}

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
  static auto real = next<int (*)(const char *, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  const int fd = real(path, flags, mode);
  opened_file(path, flags, fd);
  return fd;
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
  static auto real = next<int (*)(const char *, int, ...)>("open64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  const int fd = real(path, flags, mode);
  opened_file(path, flags, fd);
  return fd;
}

__attribute__((visibility("default"))) int rename(const char *from, const char *to) {
  static auto real = next<int (*)(const char *, const char *)>("rename");
  const plan_t &p = plan();
  const bool ours = is_tmp(from) && p.file && strcmp(base(to), p.file) == 0;
  if (ours && aimed(renaming)) end_here("the rename");
  const int rc = real(from, to);
  if (ours && rc == 0) {
    g_file_fd = g_tmp_fd.load();
    g_tmp_fd = -1;
    g_writes = 0;
    if (aimed(renamed)) end_here("the rename, done");
  }
  return rc;
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *buf, size_t n) {
  static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
  const ssize_t done = real(fd, buf, n);
  wrote(fd, done);
  return done;
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
  static auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  const ssize_t done = real(fd, buf, n, off);
  wrote(fd, done);
  return done;
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) {
  static auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
  const ssize_t done = real(fd, buf, n, off);
  wrote(fd, done);
  return done;
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const struct iovec *iov, int cnt) {
  static auto real = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
  const ssize_t done = real(fd, iov, cnt);
  wrote(fd, done);
  return done;
}

__attribute__((visibility("default"))) ssize_t pwritev(int fd, const struct iovec *iov, int cnt, off_t off) {
  static auto real = next<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
  const ssize_t done = real(fd, iov, cnt, off);
  wrote(fd, done);
  return done;
}

__attribute__((visibility("default"))) ssize_t pwritev64(int fd, const struct iovec *iov, int cnt, off_t off) {
  static auto real = next<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev64");
  const ssize_t done = real(fd, iov, cnt, off);
  wrote(fd, done);
  return done;
}

}  // extern "C"
