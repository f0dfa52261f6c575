// Open alarms at scale: the re-send pass over 10,000 open alarms, the memory
// they take, and the time a confirmation needs to clear one, beside a plain
// loop that prints and hands over the same texts.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "alarm_bussiness.h"
#include "http_server.h"
#include "support/service_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast is unchecked, so T has to spell the exported function's exact signature. main tests the
// pointers for startup, period, confirm and emit before it uses them.
template <class T>
T sym(void *lib, const char *name) {
  return reinterpret_cast<T>(os_lib_symbol(lib, name));
}

// Atomic because the module may call count_send from a thread of its own while main polls the
// count.
std::atomic<int64_t> g_calls{0};
// Steady-clock times of the first and last call. Zero in g_first_ns means that no call has come
// since the reset.
std::atomic<int64_t> g_first_ns{0}, g_last_ns{0};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Serves as the module's broadcast callback and is also called directly by the baseline loop, so
// both sides bear the same receiving cost.
int32_t count_send(int32_t, const char *text, int32_t len, intptr_t) {
  int64_t t = now_ns();
  int64_t zero = 0;
  // The exchange succeeds only while g_first_ns is still zero, so later calls leave the first time
  // alone.
  g_first_ns.compare_exchange_strong(zero, t);
  g_last_ns.store(t);
  // Raised last: once main reads the full count, the times belonging to those calls are already
  // stored.
  g_calls.fetch_add(1);
  return text && len > 0;
}

// Resident memory of the whole process in kB. stol skips the blanks after the label and stops
// before the unit; without the label the result is 0.
long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const int alarms = argc > 1 ? atoi(argv[1]) : 10000;
  zovtest::ServiceFolder svc;
  http_server_startup();
  intptr_t srv = http_server_svr_create(0, 5, 3);
  // The port is read back from the running server, so the config names the one it really listens
  // on. The files are in place before the module is loaded and started.
  svc.write("http_svr_config.json", "{\"port\":" + std::to_string(http_server_svr_get_port(srv)) + "}");
  svc.write("libs_config.json", R"({"alarm_libs":[{"type":4,"name":"simalarm"}]})");
  svc.write("alarm_config.json",
            R"({"hosts":[{"id":"bench-host","type":4,"ip":"127.0.0.1","port":1,"username":"u","password":"p"}]})");
  void *lib = svc.load("zovalarm");
  void *sim = svc.load("simalarm");
  auto set_period = sym<int32_t (*)(int32_t)>(lib, "alarm_bussiness_set_check_period");
  auto set_cb = sym<int32_t (*)(broadcast_cb_func, intptr_t)>(lib, "alarm_bussiness_set_broadcast_callback");
  auto startup = sym<int32_t (*)(void)>(lib, "alarm_bussiness_startup");
  auto confirm = sym<int32_t (*)(int32_t, const char *, int32_t)>(lib, "alarm_bussiness_alarm_confirm");
  auto emit = sym<int (*)(const char *, int, int, int, int, int *)>(sim, "simalarm_emit");
  if (!set_period || !startup || !emit || !confirm) {
    fprintf(stderr, "alarm module or simulated plugin not found\n");
    return 1;
  }
  const int period_ms = 3000;
  set_period(period_ms);
  set_cb(count_send, 2);
  if (startup() != 1) {
    fprintf(stderr, "alarm module did not start\n");
    return 1;
  }

  long rss0 = rss_kb();
  auto t0 = Clock::now();
  // The index i makes every alarm distinct and is the idx by which the confirmations below name
  // it.
  for (int i = 0; i < alarms; i++) emit("bench-host", 330, i, 6, 1700000000, nullptr);
  double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  long rss1 = rss_kb();

  // One re-send pass: the burst of `alarms` texts the timer sends.
  g_calls = 0;
  // Cleared after the opening phase, so that calls made while alarms were being opened don't
  // stretch the measured pass.
  g_first_ns = 0;
  // Polls in 10 ms steps and gives up after three periods, about 9 s, so a pass that falls short
  // can't hang the run.
  for (int waited = 0; g_calls.load() < alarms && waited < 3 * period_ms; waited += 10) usleep(10000);
  // Leaves time for texts still on their way, so sent may exceed the number of alarms. The sleep
  // itself isn't measured, as the span ends at the last call.
  usleep(200000);
  double pass_ms = (g_last_ns.load() - g_first_ns.load()) / 1e6;
  int64_t sent = g_calls.load();

  // Baseline: print and hand over the same texts in a plain loop.
  char text[64512];
  auto b0 = Clock::now();
  for (int i = 0; i < alarms; i++) {
    int n = snprintf(text, sizeof text,
                     "{\"event\":%d,\"time\":%d,\"obj\":{\"type\":%d,\"idx\":%d,\"parent\":{\"id\":\"%s\"}}}", 57,
                     1700000000, 6, i, "bench-host");
    count_send(1, text, n + 1, 2);
  }
  double base_ms = std::chrono::duration<double, std::milli>(Clock::now() - b0).count();

  // Confirmations: the newest alarms sit at the end of the table's walk.
  const int confirms = alarms < 200 ? alarms : 200;
  auto c0 = Clock::now();
  // With 10,000 alarms this walks idx 9999 down to 9800.
  for (int i = alarms - 1; i >= alarms - confirms; i--) {
    int n = snprintf(
        text, sizeof text,
        "{\"event\":57,\"time\":1700000000,\"obj\":{\"type\":6,\"idx\":%d,\"parent\":{\"id\":\"bench-host\"}}}", i);
    confirm(0, text, n);
  }
  double confirm_us = std::chrono::duration<double, std::micro>(Clock::now() - c0).count() / confirms;

  printf("open alarms                 %d (opened in %.1f ms)\n", alarms, open_ms);
  // Growth of the process spread over the alarms: 5,000 KiB for 10,000 alarms would print as 512
  // bytes each.
  printf("memory for open alarms      %ld KiB (%.0f bytes each)\n", rss1 - rss0,
         alarms ? (rss1 - rss0) * 1024.0 / alarms : 0.0);
  printf("re-send pass                %.2f ms for %lld texts\n", pass_ms, static_cast<long long>(sent));
  printf("baseline print-and-send     %.2f ms for %d texts\n", base_ms, alarms);
  printf("ratio pass/baseline         %.2f\n", base_ms > 0 ? pass_ms / base_ms : 0.0);
  printf("confirmation clears one     %.1f us (average of %d, newest first)\n", confirm_us, confirms);
  fflush(stdout);
  // _exit runs no destructors and flushes no stdio buffers, hence the fflush before it. The status
  // is 0 only if the pass delivered at least as many texts as there are alarms.
  _exit(sent >= alarms ? 0 : 1);  // the module's timer lives until the process ends
}
