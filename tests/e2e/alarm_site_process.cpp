// The alarm site of a service folder in a process of its own, ended the ways
// the host program ends it, for tests that stop and start the service:
//
//   alarm_site_process FOLDER PERIOD_MS ONE_CPU [EVENT IDX TYPE TIME]
//
// starts the service of FOLDER (its manager, the alarm module sending open
// alarms again every PERIOD_MS, the simulated panel "panel-1"); with ONE_CPU
// 1 the process and every thread it starts run on one CPU (see
// run_on_one_cpu). The optional
// event is reported by the panel as soon as the start-up returned. It then
// prints "started R E" (R: what server_manager_startup returned, E: what the
// report returned, or 0) and reads lines from stdin:
//
//   emit EVENT IDX TYPE TIME [COUNT]
//                              reports an event, or one for each of COUNT
//                              zones from IDX on; prints "emitted E" (the
//                              first result that is not 0, else 0)
//   flap EVENT EVENT2 IDX TYPE TIME COUNT
//                              reports EVENT and then EVENT2 for zone IDX,
//                              COUNT times over (a zone flapping); prints
//                              "emitted E" as emit does
//   exit                       ends at once with _exit(0), as the host's
//                              restart does
//
// SIGTERM ends it as the host's signal handling does: the service's
// clean-up, then _exit(0). End of input ends it with _exit(0) as well.
//
// With ZOV_SITE_FILE_SIZE_LIMIT set to a number of bytes, no file of the
// process grows past it (RLIMIT_FSIZE, SIGXFSZ ignored as the service
// ignores it); the log then goes to files of 4 KiB.
//
// With ZOV_SITE_PROGRESS set to a path, the file there holds the count of
// reports that returned so far (8 bytes, native order), written as each
// returns: a test that kills the process amid a command knows which reports
// the service acknowledged.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/one_cpu.h"
#include "zovos.h"

namespace {

using emit_fn = int (*)(const char *, int, int, int, int, int *);
using plain_fn = int32_t (*)(void);
using period_fn = int32_t (*)(int32_t);

template <class T>
T sym(void *lib, const char *name) {
  return lib ? reinterpret_cast<T>(os_lib_symbol(lib, name)) : nullptr;
}

// Every thread started from here on inherits the CPU and the policy. Where
// the system allows it, the threads are real-time threads of one priority,
// which run until they wait: a thread that the start-up makes then runs only
// once the start-up waits for something, not as soon as the scheduler would
// give it a turn. Elsewhere they share the one CPU as usual.
void run_on_one_cpu() {
  if (!zovtest::run_on_one_cpu()) return;
  struct sched_param param = {};
  param.sched_priority = 1;
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
    std::fprintf(stderr, "no real-time policy (%s): threads share the CPU as usual\n", std::strerror(errno));
}

int g_progress_fd = -1;
uint64_t g_returned = 0;

// What the panel's report returned, counted in the progress file.
int reported(int result) {
  g_returned++;
  if (g_progress_fd >= 0 && pwrite(g_progress_fd, &g_returned, sizeof g_returned, 0) != sizeof g_returned)
    std::fprintf(stderr, "progress not written: %s\n", std::strerror(errno));
  return result;
}

void say(const std::string &line) {
  std::string out = line + "\n";
  ssize_t n = write(1, out.data(), out.size());
  (void)n;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 && argc != 8) {
    std::fprintf(stderr, "usage: %s FOLDER PERIOD_MS ONE_CPU [EVENT IDX TYPE TIME]\n", argv[0]);
    return 2;
  }
  const char *dir = argv[1];
  // The log of the folder, where the test reads it.
  log_set_path((std::string(dir) + "log/").c_str());
  if (const char *limit = std::getenv("ZOV_SITE_FILE_SIZE_LIMIT")) {
    signal(SIGXFSZ, SIG_IGN);
    log_set_rotate(4096, 100);
    struct rlimit lim;
    getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = std::strtoull(limit, nullptr, 10);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) std::fprintf(stderr, "no file-size limit: %s\n", std::strerror(errno));
  }
  // Taken through a descriptor: every thread the service starts inherits
  // the mask, so none of them takes the signal itself.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  int sig_fd = signalfd(-1, &term, SFD_CLOEXEC);
  if (std::atoi(argv[3]) == 1) run_on_one_cpu();
  if (const char *progress = std::getenv("ZOV_SITE_PROGRESS"))
    g_progress_fd = open(progress, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  void *mgr = os_lib_load(dir, "zovmgr");
  auto startup = sym<plain_fn>(mgr, "server_manager_startup");
  auto cleanup = sym<plain_fn>(mgr, "server_manager_cleanup");
  auto set_period = sym<period_fn>(os_lib_load(dir, "zovalarm"), "alarm_bussiness_set_check_period");
  auto emit = sym<emit_fn>(os_lib_load(dir, "simalarm"), "simalarm_emit");
  if (!startup || !cleanup || !set_period || !emit) {
    std::fprintf(stderr, "the service folder %s lacks a library or entry point\n", dir);
    return 2;
  }
  set_period(std::atoi(argv[2]));
  int started = startup();
  int first = 0;
  if (argc == 8)
    first = reported(
        emit("panel-1", std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]), nullptr));
  say("started " + std::to_string(started) + " " + std::to_string(first));

  std::string pending;
  for (;;) {
    struct pollfd fds[2] = {{0, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      cleanup();
      _exit(0);
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buf[256];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) _exit(0);
    pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      int event, idx, type, time, count = 1, event2;
      if (line == "exit") _exit(0);
      if (std::sscanf(line.c_str(), "flap %d %d %d %d %d %d", &event, &event2, &idx, &type, &time, &count) == 6) {
        int result = 0;
        for (int i = 0; i < 2 * count; i++) {
          const int r = reported(emit("panel-1", i % 2 ? event2 : event, idx, type, time, nullptr));
          if (result == 0) result = r;
        }
        say("emitted " + std::to_string(result));
        continue;
      }
      const int n = std::sscanf(line.c_str(), "emit %d %d %d %d %d", &event, &idx, &type, &time, &count);
      if (n == 4 || (n == 5 && count > 0)) {
        int result = 0;
        for (int i = 0; i < count; i++) {
          const int r = reported(emit("panel-1", event, idx + i, type, time, nullptr));
          if (result == 0) result = r;
        }
        say("emitted " + std::to_string(result));
      } else {
        say("unknown " + line);
      }
    }
  }
}
