// Threads, mutexes, the process-wide main lock and sleeping.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "zovos.h"

namespace {

struct MutexImpl {
  pthread_mutex_t m;
};
// The mutex is kept in the caller's opaque bytes, so a platform with a larger pthread_mutex_t must
// fail to build rather than overrun them.
static_assert(sizeof(MutexImpl) <= sizeof(os_mutex_t), "os_mutex_t too small");

pthread_mutex_t *native(os_mutex_t *m) {
  return &reinterpret_cast<MutexImpl *>(m->opaque)->m;
}

// Allocated on first use and never deleted, so threads still running while the process exits find
// a live lock.
std::recursive_mutex &main_lock() {
  static std::recursive_mutex *m = new std::recursive_mutex;
  return *m;
}

}  // namespace

extern "C" {

ZOV_API int os_startup(int /*link_capacity*/, int /*seconds*/) {
  return 1;
}

// The new thread may already be running fn before *thread is stored, so fn must not rely on the
// caller's handle.
ZOV_API int os_thread_create(os_thread_t *thread, int attr, os_thread_func fn, void *arg) {
  if (!thread || attr != 0 || !fn) return 0;
  pthread_t t;
  if (pthread_create(&t, nullptr, fn, arg) != 0) return 0;
  *thread = static_cast<os_thread_t>(t);
  return 1;
}

ZOV_API int os_thread_join(os_thread_t *thread) {
  if (!thread || !*thread) return 0;
  int r = pthread_join(static_cast<pthread_t>(*thread), nullptr);
  // Zeroing the handle makes a second join through it return 0 instead of reaching pthread_join.
  if (r == 0) *thread = 0;
  return r == 0;
}

// Takes the handle by value, so the caller's copy stays nonzero and must not be joined afterwards.
ZOV_API int os_thread_detach(os_thread_t thread) {
  if (!thread) return 0;
  return pthread_detach(static_cast<pthread_t>(thread)) == 0;
}

ZOV_API void os_signal_ignore_if_default(int sig) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(sig, SIG_IGN);
}

ZOV_API void os_sleep(int ms) {
  if (ms <= 0) return;
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps tv_nsec below one second, as
  // nanosleep requires.
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // An interrupted nanosleep stores the time left in ts, so the retry sleeps only the rest.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

ZOV_API int64_t os_time_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ZOV_API int os_mutex_init(os_mutex_t *m, int recursive) {
  if (!m) return 0;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int r = pthread_mutex_init(native(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return r == 0;
}

ZOV_API void os_mutex_destroy(os_mutex_t *m) {
  if (m) pthread_mutex_destroy(native(m));
}

ZOV_API os_mutex_t *os_mutex_create(int recursive) {
  auto *m = new (std::nothrow) os_mutex_t;
  if (!m) return nullptr;
  if (!os_mutex_init(m, recursive)) {
    // Plain delete, not os_mutex_free: there is no initialised mutex to destroy.
    delete m;
    return nullptr;
  }
  return m;
}

ZOV_API void os_mutex_free(os_mutex_t *m) {
  if (!m) return;
  os_mutex_destroy(m);
  delete m;
}

ZOV_API void os_mutex_lock(os_mutex_t *m) {
  if (m) pthread_mutex_lock(native(m));
}

ZOV_API void os_mutex_unlock(os_mutex_t *m) {
  if (m) pthread_mutex_unlock(native(m));
}

// The same thread may nest this; each lock needs its own unlock from that thread.
ZOV_API void os_main_lock(void) {
  main_lock().lock();
}
ZOV_API void os_main_unlock(void) {
  main_lock().unlock();
}

}  // extern "C"
