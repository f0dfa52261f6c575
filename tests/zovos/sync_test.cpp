#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zovos.h"

namespace {

void *add_one(void *arg) {
  static_cast<std::atomic<int> *>(arg)->fetch_add(1);
  return nullptr;
}

struct TimerState {
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  // Published by the creating thread once create returned; the first ticks
  // may come before that.
  std::atomic<os_timer_t *> self{nullptr};
  int destroy_at = -1;
};

void on_tick(void *arg) {
  auto *s = static_cast<TimerState *>(arg);
  if (s->inside.fetch_add(1) != 0) s->overlap = true;
  int n = ++s->calls;
  os_sleep(2);
  s->inside.fetch_sub(1);
  if (n != s->destroy_at) return;
  os_timer_t *t;
  while ((t = s->self.load()) == nullptr) os_sleep(1);
  os_timer_destroy(t);
}

}  // namespace

TEST(Threads, CreateJoinAndDetach) {
  std::atomic<int> n{0};
  os_thread_t t = 0;
  ASSERT_TRUE(os_thread_create(&t, 0, add_one, &n));
  ASSERT_TRUE(os_thread_join(&t));
  EXPECT_EQ(n.load(), 1);
  os_thread_t d = 0;
  ASSERT_TRUE(os_thread_create(&d, 0, add_one, &n));
  EXPECT_TRUE(os_thread_detach(d));
  for (int i = 0; i < 200 && n.load() < 2; i++) os_sleep(5);
  EXPECT_EQ(n.load(), 2);
  EXPECT_FALSE(os_thread_create(&t, 1, add_one, &n));  // attributes are not supported
}

TEST(Locks, RecursiveMutexAndMainLock) {
  os_mutex_t m;
  ASSERT_TRUE(os_mutex_init(&m, 1));
  os_mutex_lock(&m);
  os_mutex_lock(&m);  // must not deadlock
  os_mutex_unlock(&m);
  os_mutex_unlock(&m);
  os_mutex_destroy(&m);

  os_mutex_t *h = os_mutex_create(0);
  ASSERT_NE(h, nullptr);
  long counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; k++) {
        os_mutex_lock(h);
        counter++;
        os_mutex_unlock(h);
        os_main_lock();
        os_main_lock();
        os_main_unlock();
        os_main_unlock();
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(counter, 40000);
  os_mutex_free(h);
}

TEST(Timers, RunsPeriodicallyWithoutOverlap) {
  TimerState s;
  os_timer_t *t = os_timer_create(on_tick, 10, &s);
  ASSERT_NE(t, nullptr);
  os_sleep(200);
  os_timer_destroy(t);
  // Bounds, not exact counts: the machine may be loaded.
  EXPECT_GE(s.calls.load(), 3);
  EXPECT_LE(s.calls.load(), 25);
  EXPECT_FALSE(s.overlap.load());
}

TEST(Timers, NoCallbackAfterDestroyReturns) {
  for (int round = 0; round < 20; round++) {
    TimerState s;
    os_timer_t *t = os_timer_create(on_tick, 1, &s);
    ASSERT_NE(t, nullptr);
    os_sleep(round % 5);
    os_timer_destroy(t);
    int after = s.calls.load();
    EXPECT_EQ(s.inside.load(), 0);
    os_sleep(10);
    EXPECT_EQ(s.calls.load(), after);
  }
}

TEST(Timers, DestroyFromInsideItsCallback) {
  // Outlives the test: the last tick is still ending on the timer's thread,
  // which let go of itself, when the count is seen here.
  static TimerState s;
  s.calls = 0;  // a run before in this process (the binary repeated) counted its own
  s.destroy_at = 3;
  s.self = os_timer_create(on_tick, 5, &s);
  ASSERT_NE(s.self.load(), nullptr);
  for (int i = 0; i < 1000 && s.calls.load() < 3; i++) os_sleep(5);
  os_sleep(100);  // a timer that lived on would tick again meanwhile
  EXPECT_EQ(s.calls.load(), 3);
}

TEST(Timers, RefusesBadArguments) {
  EXPECT_EQ(os_timer_create(nullptr, 10, nullptr), nullptr);
  EXPECT_EQ(os_timer_create(on_tick, 0, nullptr), nullptr);
  os_timer_destroy(nullptr);
}
