// The service folder, libraries loaded from it, and safe file writes.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zovos.h"

extern "C" {

// Writes the folder with its trailing slash and returns its length without the terminator. For a
// library at /opt/app/libx.so that is "/opt/app/" and 9, so out needs 10 bytes; a smaller buffer
// gives 0 rather than a cut path.
ZOV_API int os_module_dir(const void *address, char *out, int out_size) {
  if (!out || out_size <= 1) return 0;
  std::string path;
  Dl_info info;
  if (address && dladdr(address, &info) && info.dli_fname && strchr(info.dli_fname, '/')) {
    // The folder the library was loaded from, links not resolved: a service
    // folder may be assembled from links to shared builds.
    path = info.dli_fname;
  } else {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return 0;
    // readlink does not terminate its result, so the length it returned is used.
    path.assign(buf, n);
  }
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return 0;
  path.resize(slash + 1);
  if (path.size() + 1 > static_cast<size_t>(out_size)) return 0;
  memcpy(out, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

ZOV_API int os_is_bare_name(const char *name) {
  if (!name || !*name) return 0;
  if (!strcmp(name, ".") || !strcmp(name, "..")) return 0;
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would be negative
  // and count as control characters.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f) return 0;
  }
  return 1;
}

// Brings the spellings of a library name to one file name: "zovrabbit", "zovrabbit.dll" and
// "libzovrabbit.so" all give "libzovrabbit.so". The suffix is matched in either case, the "lib"
// prefix in lower case.
ZOV_API int os_lib_file_name(const char *name, char *out, int out_size) {
  if (!name || !out || out_size <= 0) return 0;
  if (!os_is_bare_name(name) || strstr(name, "..")) return 0;
  std::string base = name;
  auto ends_with = [&](const char *suffix) {
    size_t n = strlen(suffix);
    return base.size() > n && strcasecmp(base.c_str() + base.size() - n, suffix) == 0;
  };
  if (ends_with(".dll"))
    base.resize(base.size() - 4);
  else if (ends_with(".so"))
    base.resize(base.size() - 3);
  if (base.size() > 3 && base.compare(0, 3, "lib") == 0) base.erase(0, 3);
  if (base.empty()) return 0;
  std::string file = "lib" + base + ".so";
  if (file.size() + 1 > static_cast<size_t>(out_size)) return 0;
  memcpy(out, file.c_str(), file.size() + 1);
  return 1;
}

namespace {

void *lib_load(const char *dir, const char *name, bool optional) {
  char file[512];
  if (!dir || !*dir || !os_lib_file_name(name, file, sizeof file)) return nullptr;
  std::string path = dir;
  if (path.back() != '/') path += '/';
  path += file;
  // Just a missing file is passed over quietly. One that exists but cannot be loaded, or whose
  // folder cannot be searched, goes on to dlopen and is logged.
  if (optional && access(path.c_str(), F_OK) != 0 && errno == ENOENT) return nullptr;
  // Binding all functions now makes a library with an unresolved one fail here instead of at a
  // later call; its symbols stay out of the lookups of other libraries.
  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) OS_LOG_E("dlopen %s failed: %s", path.c_str(), dlerror());
  return lib;
}

}  // namespace

ZOV_API void *os_lib_load(const char *dir, const char *name) {
  return lib_load(dir, name, false);
}

ZOV_API void *os_lib_load_optional(const char *dir, const char *name) {
  return lib_load(dir, name, true);
}

ZOV_API void *os_lib_symbol(void *lib, const char *symbol) {
  if (!lib || !symbol) return nullptr;
  return dlsym(lib, symbol);
}

ZOV_API void os_lib_unload(void *lib) {
  if (lib) dlclose(lib);
}

// Writes the data to a new file beside path and leaves its name in tmp_out for the caller to
// rename or remove. The same folder keeps that rename within one file system. The name is 10
// characters longer than path, so cap must be at least the path's length plus 11.
ZOV_API int os_file_write_temp(const char *path, const void *data, size_t len, char *tmp_out, size_t cap) {
  if (!path || !*path || (len && !data) || !tmp_out) return 0;
  std::string tmp = std::string(path) + ".tmpXXXXXX";
  if (tmp.size() >= cap) return 0;
  // Files the process puts in place go only into a folder of its own: in
  // one another user may write, the name could be theirs the moment after.
  const char *slash = strrchr(path, '/');
  const std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
  char why[256];
  int dfd = os_own_dir_open(dir.c_str(), why, sizeof why);
  if (dfd < 0) {
    const int err = errno;
    OS_LOG_E("%s not written: %s", path, why);
    // Restored because logging may have changed it, and the caller may want the reason for the
    // refusal.
    errno = err;
    return 0;
  }
  close(dfd);
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return 0;
  const char *p = static_cast<const char *>(data);
  size_t left = len;
  bool ok = true;
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; a signal
    // before any byte was written just repeats the call.
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before a caller renames the file, or a crash could leave the
  // final name on incomplete contents.
  if (ok && fsync(fd) != 0) ok = false;
  // The replacement keeps the mode the owner gave the file (a broker
  // password must not become readable by all); a new file stays 0600 as
  // mkstemp made it.
  struct stat old;
  if (stat(path, &old) == 0 && S_ISREG(old.st_mode) && fchmod(fd, old.st_mode & 07777) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(tmp.c_str());
    return 0;
  }
  memcpy(tmp_out, tmp.c_str(), tmp.size() + 1);
  return 1;
}

ZOV_API int os_file_open_plain(const char *path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  // Without O_NONBLOCK, opening a fifo would wait for a writer before the type check below could
  // refuse it.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the file examined is the one returned.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Readers of path find either the old contents or the new ones, since rename swaps the name in one
// step. On failure the old file stays and the temporary one is removed.
ZOV_API int os_file_write_atomic(const char *path, const void *data, size_t len) {
  if (!path) return 0;
  // Room for the 10 added characters and the terminator, with some to spare.
  std::string tmp(strlen(path) + 16, '\0');
  if (!os_file_write_temp(path, data, len, tmp.data(), tmp.size())) return 0;
  if (rename(tmp.c_str(), path) == 0) return 1;
  unlink(tmp.c_str());
  return 0;
}

}  // extern "C"
