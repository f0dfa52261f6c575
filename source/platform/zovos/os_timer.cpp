// Periodic timers, one thread each, destroyed synchronously.
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "zovos.h"

struct os_timer {
  os_timer_func fn;
  void *arg;
  int period_ms;
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

namespace {

void run(os_timer_t *t) {
  std::unique_lock<std::mutex> lk(t->m);
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(t->period_ms);
  for (;;) {
    if (t->cv.wait_until(lk, next, [t] { return t->stop; })) break;
    lk.unlock();
    t->fn(t->arg);
    lk.lock();
    if (t->stop) break;
    next += std::chrono::milliseconds(t->period_ms);
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a slow callback does not cause a burst
  }
  bool self_destroyed = t->thread.get_id() == std::thread::id();
  lk.unlock();
  // Destroyed from inside its own callback: the thread was detached and the
  // record is ours to free.
  if (self_destroyed) delete t;
}

}  // namespace

extern "C" {

ZOV_API os_timer_t *os_timer_create(os_timer_func fn, int period_ms, void *arg) {
  if (!fn || period_ms <= 0) return nullptr;
  auto *t = new (std::nothrow) os_timer_t;
  if (!t) return nullptr;
  t->fn = fn;
  t->arg = arg;
  t->period_ms = period_ms;
  try {
    std::lock_guard<std::mutex> g(t->m);  // run() reads t->thread under the lock
    t->thread = std::thread(run, t);
  } catch (...) {
    delete t;
    return nullptr;
  }
  return t;
}

ZOV_API void os_timer_destroy(os_timer_t *t) {
  if (!t) return;
  std::unique_lock<std::mutex> lk(t->m);
  t->stop = true;
  if (t->thread.get_id() == std::this_thread::get_id()) {
    t->thread.detach();  // run() frees the record when the callback returns
    return;
  }
  lk.unlock();
  t->cv.notify_all();
  t->thread.join();
  delete t;
}

}  // extern "C"
