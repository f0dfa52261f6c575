#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zovos.h"

namespace {

void *add_one(void *arg) {
  static_cast<std::atomic<int> *>(arg)->fetch_add(1);
  return nullptr;
}

// Long enough for a thread of a busy machine to be run; a test that waits
// for a signal stops as soon as it comes.
constexpr auto k_patience = std::chrono::seconds(60);

struct TimerState {
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  // Published by the creating thread once create returned; the first ticks
  // may come before that.
  std::atomic<os_timer_t *> self{nullptr};
  int destroy_at = -1;
  // Each call is told here, for a test that waits for the timer's own calls.
  std::mutex m;
  std::condition_variable ticked;

  // Until `n` calls have come, or an overlap ends the wait at once: false
  // when the patience ran out first.
  bool wait_calls(int n) {
    std::unique_lock<std::mutex> lk(m);
    return ticked.wait_for(lk, k_patience, [&] { return calls.load() >= n || overlap.load(); });
  }
};

void on_tick(void *arg) {
  auto *s = static_cast<TimerState *>(arg);
  if (s->inside.fetch_add(1) != 0) s->overlap = true;
  int n = ++s->calls;
  os_sleep(2);
  s->inside.fetch_sub(1);
  {
    std::lock_guard<std::mutex> g(s->m);
    s->ticked.notify_all();
  }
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
  // The detached thread's own count is the signal.
  const auto until = std::chrono::steady_clock::now() + k_patience;
  while (n.load() < 2 && std::chrono::steady_clock::now() < until) os_sleep(1);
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

// The timer's own calls are waited for, however long a busy machine keeps
// its thread from running; its period bounds them from above: call n comes
// no sooner than n periods after the start, however late the calls before.
TEST(Timers, RunsPeriodicallyWithoutOverlap) {
  constexpr int k_period_ms = 10;
  constexpr int k_calls = 5;
  TimerState s;
  const auto start = std::chrono::steady_clock::now();
  os_timer_t *t = os_timer_create(on_tick, k_period_ms, &s);
  ASSERT_NE(t, nullptr);
  const bool came = s.wait_calls(k_calls);
  const int calls = s.calls.load();  // before the time it is held against
  const auto seen_at = std::chrono::steady_clock::now();
  os_timer_destroy(t);
  EXPECT_FALSE(s.overlap.load());
  EXPECT_TRUE(came) << calls << " calls in " << k_patience.count() << " s";
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(seen_at - start).count();
  EXPECT_LE(calls, elapsed / k_period_ms) << "calls faster than the period: " << calls << " in " << elapsed << " ms";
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
  ASSERT_TRUE(s.wait_calls(3)) << s.calls.load() << " calls";
  os_sleep(100);  // a timer that lived on would tick again meanwhile
  EXPECT_EQ(s.calls.load(), 3);
}

TEST(Timers, RefusesBadArguments) {
  EXPECT_EQ(os_timer_create(nullptr, 10, nullptr), nullptr);
  EXPECT_EQ(os_timer_create(on_tick, 0, nullptr), nullptr);
  os_timer_destroy(nullptr);
}
