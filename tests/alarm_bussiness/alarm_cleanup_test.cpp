// The alarm module's end as a host meets it: events in flight and the
// re-send timer running while the module is cleaned up, then the host frees
// what its broadcast callback uses. Nothing of the module may call the
// callback after the clean-up has returned. Each round runs in a process of
// its own, as the module is ended once in a process's life.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm_bussiness.h"
#include "http_server.h"
#include "support/one_cpu.h"
#include "support/service_folder.h"

namespace {

template <class T>
T sym(void *lib, const char *name) {
  return reinterpret_cast<T>(os_lib_symbol(lib, name));
}

// What the host's callback uses; freed once the module's clean-up returned.
// Calls come from the panels' threads and the re-send timer at once.
struct HostState {
  std::atomic<int> calls{0};
  std::mutex lock;
  std::vector<char> last = std::vector<char>(256);
};

std::atomic<bool> g_freed{false};
std::atomic<int> g_late{0};

int32_t on_text(int32_t, const char *text, int32_t len, intptr_t user) {
  if (g_freed.load()) g_late++;
  auto *state = reinterpret_cast<HostState *>(user);
  // Long enough that the clean-up often comes while a call is under way.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  {
    std::lock_guard<std::mutex> g(state->lock);
    snprintf(state->last.data(), state->last.size(), "%.*s", len, text);
  }
  state->calls++;
  return 1;
}

std::atomic<int> g_resent{0};

int32_t on_text_again(int32_t, const char *text, int32_t, intptr_t) {
  if (strstr(text, "\"idx\":999,")) g_resent++;
  return 1;
}

// The alarm module with a simulated panel "h1", loaded from a service
// folder of its own.
struct Module {
  int (*emit)(const char *, int, int, int, int, int *) = nullptr;
  int32_t (*startup)(void) = nullptr;
  int32_t (*cleanup)(void) = nullptr;
  int32_t (*set_broadcast)(broadcast_cb_func, intptr_t) = nullptr;
  int32_t (*set_period)(int32_t) = nullptr;

  bool load(zovtest::ServiceFolder &svc) {
    http_server_startup();
    intptr_t srv = http_server_svr_create(0, 5, 4);
    svc.write("http_svr_config.json", "{\"port\":" + std::to_string(http_server_svr_get_port(srv)) + "}");
    svc.write("libs_config.json", R"({"alarm_libs":[{"type":4,"name":"simalarm"}]})");
    svc.write("alarm_config.json", R"({"hosts":[{"id":"h1","type":4,"ip":"127.0.0.1","port":4000,"username":"u",
    "password":"p","partiton_area":[]}]})");
    void *sim = svc.load("simalarm");
    void *lib = svc.load("zovalarm");
    if (!sim || !lib) return false;
    emit = sym<decltype(emit)>(sim, "simalarm_emit");
    startup = sym<decltype(startup)>(lib, "alarm_bussiness_startup");
    cleanup = sym<decltype(cleanup)>(lib, "alarm_bussiness_cleanup");
    set_broadcast = sym<decltype(set_broadcast)>(lib, "alarm_bussiness_set_broadcast_callback");
    set_period = sym<decltype(set_period)>(lib, "alarm_bussiness_set_check_period");
    return emit && startup && cleanup && set_broadcast && set_period;
  }
};

enum RoundResult { kRoundOk = 0, kNoStart = 2, kCalledLate = 3, kNoEvents = 4, kNoResend = 5 };

int one_round() {
  zovtest::ServiceFolder svc;
  Module m;
  if (!m.load(svc)) return kNoStart;
  auto emit = m.emit;
  auto startup = m.startup;
  auto cleanup = m.cleanup;
  auto set_broadcast = m.set_broadcast;
  auto set_period = m.set_period;

  auto *state = new HostState;
  set_broadcast(on_text, reinterpret_cast<intptr_t>(state));
  set_period(1);
  if (startup() != 1) return kNoStart;
  // Two panels' threads report alarms that stay open, so the timer re-sends
  // them all along.
  std::atomic<bool> stop{false};
  std::vector<std::thread> panels;
  for (int t = 0; t < 2; t++)
    panels.emplace_back([&, t] {
      for (int i = 0; !stop.load(); i++) emit("h1", 330, t * 100 + i % 32, 6, 1000, nullptr);
    });
  bool flowing = false;
  for (int i = 0; i < 2000 && !(flowing = state->calls.load() >= 50); i++) os_sleep(5);
  cleanup();
  g_freed = true;
  delete state;
  // Long enough for many re-send periods and many more reports.
  os_sleep(50);
  stop = true;
  for (std::thread &p : panels) p.join();
  if (!flowing) return kNoEvents;
  if (g_late.load() != 0) return kCalledLate;
  // The service manager's restart in one process: the callback set again
  // and the module started again re-send its open alarms again.
  set_broadcast(on_text_again, 0);
  if (startup() != 1) return kNoStart;
  emit("h1", 330, 999, 6, 1000, nullptr);
  for (int i = 0; i < 2000 && g_resent.load() < 2; i++) os_sleep(5);
  const bool resent = g_resent.load() >= 2;
  cleanup();
  return resent ? kRoundOk : kNoResend;
}

// A round in a child process: its exit status. A child that a signal ended
// fails, and so does one that hangs (a deadlock at the end): one still
// running after three minutes, far past a round's time on a busy machine,
// has its threads' stacks printed and is ended.
void round_in_child(int (*round)(), int *code) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(round());
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 18000 && (done = waitpid(pid, &status, WNOHANG)) == 0; i++) usleep(10000);
  if (done == 0) {
    std::system(("timeout 60 gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' >&2 2>/dev/null").c_str());
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the round did not end";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  *code = WEXITSTATUS(status);
}

TEST(AlarmCleanup, NothingCallsTheHostAfterCleanup) {
  const int rounds = 20;
  for (int r = 0; r < rounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    int code = -1;
    ASSERT_NO_FATAL_FAILURE(round_in_child(one_round, &code));
    ASSERT_NE(code, kCalledLate) << "the callback was called after the module's clean-up";
    ASSERT_EQ(code, kRoundOk);
  }
}

// Callbacks that set the other one in their place from inside each call,
// as the header allows, while `g_resetting` holds: the two panels' threads
// and the re-send timer each swap from inside a call, beside the others
// doing the same. Once the first state is freed, no call of either may
// come.
struct SwapState {
  std::atomic<int> calls{0};
  std::atomic<int> swaps{0};
};
std::atomic<bool> g_resetting{true};
std::atomic<bool> g_old_freed{false};
int32_t (*g_set_broadcast)(broadcast_cb_func, intptr_t) = nullptr;

int32_t flip_b(int32_t, const char *, int32_t, intptr_t user);

int32_t flip_a(int32_t, const char *, int32_t, intptr_t user) {
  if (g_old_freed.load()) g_late++;
  auto *state = reinterpret_cast<SwapState *>(user);
  state->calls++;
  if (g_resetting.load() && g_set_broadcast(flip_b, user) == 1) state->swaps++;
  return 1;
}

int32_t flip_b(int32_t, const char *, int32_t, intptr_t user) {
  if (g_old_freed.load()) g_late++;
  auto *state = reinterpret_cast<SwapState *>(user);
  state->calls++;
  if (g_resetting.load() && g_set_broadcast(flip_a, user) == 1) state->swaps++;
  return 1;
}

int32_t count_only(int32_t, const char *, int32_t, intptr_t user) {
  reinterpret_cast<SwapState *>(user)->calls++;
  return 1;
}

// Waits (at most 30 s) until `n` holds at least `want`.
bool reached(const std::atomic<int> &n, int want) {
  for (int i = 0; i < 3000 && n.load() < want; i++) os_sleep(10);
  return n.load() >= want;
}

int swap_round() {
  // A thread is often taken off the one CPU inside a call, so that the
  // others' swaps meet its call.
  zovtest::run_on_one_cpu();
  zovtest::ServiceFolder svc;
  Module m;
  if (!m.load(svc)) return kNoStart;
  g_set_broadcast = m.set_broadcast;
  auto *first = new SwapState;
  m.set_broadcast(flip_a, reinterpret_cast<intptr_t>(first));
  m.set_period(1);
  if (m.startup() != 1) return kNoStart;
  std::atomic<bool> stop{false};
  std::vector<std::thread> panels;
  for (int t = 0; t < 2; t++)
    panels.emplace_back([&, t] {
      for (int i = 0; !stop.load(); i++) m.emit("h1", 330, t * 100 + i % 32, 6, 1000, nullptr);
    });
  if (!reached(first->swaps, 300)) return kNoEvents;
  // The module's end while its timer and the panels swap from inside their
  // calls: the timer's thread is joined, the callback let go.
  m.cleanup();
  m.set_broadcast(flip_a, reinterpret_cast<intptr_t>(first));
  if (m.startup() != 1) return kNoStart;
  const int swaps = first->swaps.load();
  if (!reached(first->swaps, swaps + 300)) return kNoEvents;
  // No call starts to swap from here on; a call that still may is one that
  // began before the first set below, which waits for it. The second set
  // is then the last, and once it returned the first state is not used.
  g_resetting = false;
  auto *last = new SwapState;
  m.set_broadcast(count_only, reinterpret_cast<intptr_t>(last));
  m.set_broadcast(count_only, reinterpret_cast<intptr_t>(last));
  g_old_freed = true;
  delete first;
  if (!reached(last->calls, 100)) return kNoEvents;
  stop = true;
  for (std::thread &p : panels) p.join();
  m.cleanup();
  delete last;
  return g_late.load() != 0 ? kCalledLate : kRoundOk;
}

// Two panels' threads and the module's re-send timer each set the callback
// from inside their calls, on one CPU, while the module is ended and started
// again: no swap waits for another for good, and once a set made outside
// any call returned the callback it replaced is never called.
// A round that hangs fails.
TEST(AlarmCleanup, SwapsFromInsideCallsOnSeveralThreadsNeverWaitForEachOther) {
  const int rounds = 30;
  for (int r = 0; r < rounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    int code = -1;
    ASSERT_NO_FATAL_FAILURE(round_in_child(swap_round, &code));
    ASSERT_NE(code, kCalledLate) << "a replaced callback was called";
    ASSERT_EQ(code, kRoundOk);
  }
}

// A host that ends its process with the module running, without its
// clean-up (a program's exit, a service manager that returns from main):
// the panels' calls into the host's callback go on while the process runs
// its exit handlers, and must find what they use alive.
int exit_round() {
  // Removed by the exit handlers too.
  static zovtest::ServiceFolder svc;
  Module m;
  if (!m.load(svc)) return kNoStart;
  // Never freed, as a host's that lives with its process.
  HostState &state = *new HostState;
  m.set_broadcast(on_text, reinterpret_cast<intptr_t>(&state));
  m.set_period(1);
  if (m.startup() != 1) return kNoStart;
  for (int t = 0; t < 2; t++)
    std::thread([emit = m.emit, t] {
      for (int i = 0;; i++) emit("h1", 330, t * 100 + i % 32, 6, 1000, nullptr);
    }).detach();
  bool flowing = false;
  for (int i = 0; i < 2000 && !(flowing = state.calls.load() >= 50); i++) os_sleep(5);
  if (!flowing) return kNoEvents;
  std::exit(kRoundOk);
}

TEST(AlarmCleanup, ExitWithoutCleanupWhileCallsRun) {
  const int rounds = 10;
  for (int r = 0; r < rounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    int code = -1;
    ASSERT_NO_FATAL_FAILURE(round_in_child(exit_round, &code));
    // A sanitizer's report ends the process with 1.
    ASSERT_EQ(code, kRoundOk);
  }
}

}  // namespace
