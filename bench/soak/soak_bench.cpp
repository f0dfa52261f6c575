// Memory under open/close cycles: threads log in, send commands and log out,
// open and stop live videos (an in-process player, or a player process every
// other time) and upload small files, against the platform simulator, which
// runs in a child process so that its own records do not count. The heap in
// use and the resident size are sampled every second; after a warm-up the
// slope of each (least squares) is printed in MB per hour, with the bytes
// kept per cycle, for each workload on its own beside the login cycle as the
// baseline.
//
//   soak_bench [seconds per workload, default 120] [threads, default 8]
//              [workloads: all | a comma list of login,live,upload,mixed]
//   soak_bench --sim    (the simulator alone; prints "port N", ends with its
//                        input; a soak given SOAK_SIM_PORT=N uses it)
//
// Run by hand (a release build): flat means within noise of the baseline.
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_realplay_api.h"
#include "client_upload.h"
#include "clientsdk.h"
#include "service_dir.h"
#include "sim_live.h"
#include "sim_platform.h"
#include "sim_upload.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kType = 5;

// The simulator as the soak needs it, until `until_closed` reports end of
// file; `port_out` gets its port.
int serve_simulator(int port_out, int until_closed) {
  zovsim::PlatformSim sim;
  sim.set_record_commands(false);
  zovsim::LiveSim live(sim);
  zovsim::LiveAnswer a;
  a.video_type = kType;
  a.head = std::string(40, 'h');
  a.data_count = 50;
  a.data_size = 4000;
  live.set_answer(a);
  zovsim::UploadSim uploads(sim);
  if (!sim.start()) return 1;
  int p = sim.port();
  if (port_out == 1) {
    printf("port %d\n", p);
    fflush(stdout);
  } else if (write(port_out, &p, sizeof p) != sizeof p) {
    return 1;
  }
  char c;
  while (read(until_closed, &c, 1) > 0) {
  }
  sim.stop();
  return 0;
}

// The simulator in a child process; the port comes back through a pipe, and
// the child ends when the pipe to it closes.
struct SimChild {
  pid_t pid = -1;
  int port = 0;
  int to_child = -1;

  bool start() {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      _exit(serve_simulator(up[1], down[0]));
    }
    close(up[1]);
    close(down[0]);
    to_child = down[1];
    bool ok = read(up[0], &port, sizeof port) == sizeof port;
    close(up[0]);
    return ok;
  }
  void stop() {
    if (to_child >= 0) close(to_child);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

double heap_mb() {
  struct mallinfo2 mi = mallinfo2();
  return double(mi.uordblks + mi.hblkhd) / 1e6;
}

double rss_mb() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  int n = fscanf(f, "%ld %ld", &pages, &resident);
  fclose(f);
  return n == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

// Least-squares slope of y over x.
double slope(const std::vector<double> &x, const std::vector<double> &y) {
  size_t n = x.size();
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; i++) {
    mx += x[i];
    my += y[i];
  }
  mx /= double(n);
  my /= double(n);
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < n; i++) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  return sxx > 0 ? sxy / sxx : 0;
}

bool wait_for(const std::function<bool()> &pred, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Env {
  int port = 0;
  std::string file;  // what the uploads send
  size_t file_size = 0;
};

// Media links whose resource stands (message 69 on their handle). A cycle
// forgets its own handle, or the soak's bookkeeping is what grows.
std::mutex g_ok_mu;
std::set<handle_qk> g_ok;

void forget_ok(handle_qk fd) {
  std::lock_guard<std::mutex> g(g_ok_mu);
  g_ok.erase(fd);
}

bool login_cycle(const Env &e, int t) {
  std::string id = "soak-" + std::to_string(t);
  handle_qk fd = client_sdk_login2_by_id(id.c_str(), "", "", id.c_str(), id.c_str(), "127.0.0.1", e.port, 128);
  if (fd == -1) return false;
  bool ok = wait_for([&] { return client_sdk_is_login(fd, nullptr) == 1; }, 10000);
  for (int i = 0; ok && i < 5; i++) {
    char buf[64];
    int n = sizeof buf;
    ok = client_sdk_send_return(fd, "soak", 4, buf, &n) == 1;
  }
  client_sdk_logout(fd);
  forget_ok(fd);  // a login's link says 69 too
  return ok;
}

int on_message(handle_qk fd, int msg, void *, int, intptr_t) {
  if (msg == 69) {
    std::lock_guard<std::mutex> g(g_ok_mu);
    g_ok.insert(fd);
  }
  return 1;
}

int count_data(handle_qk, int type, const void *, int, intptr_t usr) {
  if (type == 2) reinterpret_cast<std::atomic<int> *>(usr)->fetch_add(1);
  return 1;
}

bool live_cycle(const Env &e, int t, int round) {
  std::atomic<int> packages{0};
  client_realplay_info info{1, 0, 0x1};
  std::string id = "cam-" + std::to_string(t);
  handle_qk h = client_sdk_realplay6_ex(id.c_str(), "u", "p", "c", "d", "127.0.0.1", uint16_t(e.port), &info,
                                        count_data, reinterpret_cast<intptr_t>(&packages), 0, 0, 1, round % 2);
  if (h == -1) return false;
  bool ok = wait_for([&] { return packages >= 50; }, 10000);
  client_sdk_stop_realplay(h);
  forget_ok(h);  // a live video's link also says 69
  return ok;
}

bool upload_cycle(const Env &e, int t) {
  file_info fi{};
  snprintf(fi.filename, sizeof fi.filename, "soak-%d.dat", t);
  snprintf(fi.devid, sizeof fi.devid, "dev-%d", t);
  fi.lock_time = {2026, 1, 2, 3, 4, 5};
  handle_qk fd = client_sdk_upload3_file_ex(fi.devid, "", "", "CS", "DS", &fi, e.file.c_str(), 1, "127.0.0.1",
                                            uint16_t(e.port), 5, 0, 0);
  if (fd == -1) return false;
  bool ok = wait_for(
      [&] {
        std::lock_guard<std::mutex> g(g_ok_mu);
        return g_ok.count(fd) != 0;
      },
      10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // some data goes out
  client_sdk_stop_upload(fd);
  forget_ok(fd);
  return ok;
}

struct Result {
  double heap_mb_h = 0, rss_mb_h = 0;
  int64_t cycles = 0, failed = 0;
  double seconds = 0;
};

Result run(const std::string &what, const Env &e, int seconds, int threads) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> cycles{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int round = 0; !stop; round++) {
        std::string w = what;
        if (w == "mixed") {
          const char *kinds[] = {"login", "live", "upload"};
          w = kinds[(t + round) % 3];
        }
        bool ok = w == "login" ? login_cycle(e, t) : w == "live" ? live_cycle(e, t, round) : upload_cycle(e, t);
        cycles++;
        if (!ok) failed++;
      }
    });
  }
  std::vector<double> xs, heap, rss;
  auto t0 = Clock::now();
  int warm = seconds / 4;
  for (int s = 1; s <= seconds; s++) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    if (s <= warm) continue;
    malloc_trim(0);
    xs.push_back(double(s) / 3600.0);
    heap.push_back(heap_mb());
    rss.push_back(rss_mb());
  }
  int64_t cycles_measured = cycles;
  stop = true;
  for (auto &th : ts) th.join();
  Result r;
  r.heap_mb_h = slope(xs, heap);
  r.rss_mb_h = slope(xs, rss);
  r.cycles = cycles_measured;
  r.failed = failed;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  // "--sim": only the simulator, for a run under a heap profiler that does
  // not follow a fork (SOAK_SIM_PORT then names its port).
  if (argc > 1 && strcmp(argv[1], "--sim") == 0) return serve_simulator(1, 0);
  int seconds = argc > 1 ? atoi(argv[1]) : 120;
  int threads = argc > 2 ? atoi(argv[2]) : 8;
  std::string list = argc > 3 ? argv[3] : "all";
  if (seconds < 8) seconds = 8;
  if (threads < 1) threads = 1;
  if (list == "all") list = "login,live,upload,mixed";
  signal(SIGPIPE, SIG_IGN);

  SimChild child;
  const char *given = getenv("SOAK_SIM_PORT");
  if (given != nullptr) {
    child.port = atoi(given);
  } else if (!child.start()) {
    fprintf(stderr, "cannot start the simulator\n");
    return 1;
  }
  Env e;
  e.port = child.port;
  char path[] = "/tmp/zov_soak_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  std::string content(64 * 1024, 'u');
  if (write(fd, content.data(), content.size()) != ssize_t(content.size())) return 1;
  close(fd);
  e.file = path;
  e.file_size = content.size();

  client_sdk_set_local_id("soak-bench");
  if (!client_sdk_startup()) return 1;
  client_sdk_set_mess_callback(on_message, 0);
  std::string lib = service_dir() + "libbench_player.so";
  if (access(lib.c_str(), R_OK) == 0) client_player_set_lib(kType, lib.c_str());

  printf("soak: %d s per workload, %d threads, slopes after a warm-up of a quarter\n", seconds, threads);
  printf("  %-8s %10s %10s %12s %10s %8s %14s\n", "workload", "heap MB/h", "RSS MB/h", "bytes/cycle", "cycles",
         "failed", "vs baseline");
  double base_per_cycle = 0;
  bool have_base = false;
  std::stringstream names(list);
  std::string w;
  while (std::getline(names, w, ',')) {
    if (w != "login" && w != "live" && w != "upload" && w != "mixed") {
      fprintf(stderr, "unknown workload %s\n", w.c_str());
      continue;
    }
    Result r = run(w, e, seconds, threads);
    double per_hour = r.seconds > 0 ? double(r.cycles) / r.seconds * 3600.0 : 0;
    double per_cycle = per_hour > 0 ? r.heap_mb_h * 1e6 / per_hour : 0;
    if (w == "login") {
      base_per_cycle = per_cycle;
      have_base = true;
    }
    char ratio[32] = "-";
    if (have_base && w != "login") snprintf(ratio, sizeof ratio, "%+.1f B/cycle", per_cycle - base_per_cycle);
    printf("  %-8s %10.2f %10.2f %12.1f %10lld %8lld %14s\n", w.c_str(), r.heap_mb_h, r.rss_mb_h, per_cycle,
           (long long)r.cycles, (long long)r.failed, ratio);
    fflush(stdout);
  }
  child.stop();
  unlink(path);
  return 0;
}
