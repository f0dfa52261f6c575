// Preloaded (LD_PRELOAD) into a service process by tests: the process kills
// itself (SIGKILL, as kill -9) right after it renames a file onto, or
// unlinks, one path, so that a test can cut a sequence of file operations
// at an exact step.
//   ZOV_KILL_AFTER   the path (as the process passes it)
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void kill_if(const char *path, int result) {
  const char *at = getenv("ZOV_KILL_AFTER");
  if (result == 0 && at && path && strcmp(path, at) == 0) kill(getpid(), SIGKILL);
}

template <class F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int rename(const char *from, const char *to) {
  static auto real = next<int (*)(const char *, const char *)>("rename");
  int r = real(from, to);
  kill_if(to, r);
  return r;
}

__attribute__((visibility("default"))) int unlink(const char *path) {
  static auto real = next<int (*)(const char *)>("unlink");
  int r = real(path);
  kill_if(path, r);
  return r;
}

}  // extern "C"
