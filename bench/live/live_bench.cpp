// Live video throughput: the platform simulator streams 64 KiB packages on
// loopback, as fast as they are read, into a live video that feeds a player
// (in the process, then in a player process), beside a plain TCP read loop
// of the same bytes.
//
//   live_bench [packages per figure, default 20000]
#include <arpa/inet.h>
#include <dlfcn.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_realplay_api.h"
#include "loopback.h"
#include "service_dir.h"
#include "sim_live.h"
#include "sim_platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kType = 5;
constexpr int kDataSize = 65000;  // a 64 KiB package: head, attribute head, data

// MB/s of reading n packages' bytes from a blocking sender over loopback.
double plain_loop(int n, size_t package) {
  sockaddr_in addr;
  // The socket listens before the sender thread starts, so the connect below can succeed even if
  // accept has not been reached yet.
  int ls = listen_loopback(&addr);
  if (ls < 0) return 0;
  std::thread sender([ls, n, package] {
    int fd = accept(ls, nullptr, nullptr);
    std::vector<char> buf(package, 'd');
    for (int i = 0; i < n; i++) {
      size_t done = 0;
      while (done < package) {
        // MSG_NOSIGNAL turns a closed receiver into an error return instead of a SIGPIPE that
        // would end the process.
        ssize_t r = send(fd, buf.data() + done, package - done, MSG_NOSIGNAL);
        if (r <= 0) break;
        done += size_t(r);
      }
    }
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 0;
  std::vector<char> buf(256 * 1024);
  int64_t total = int64_t(n) * int64_t(package), got = 0;
  auto t0 = Clock::now();
  while (got < total) {
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += r;
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  sender.join();
  close(ls);
  return double(got) / s / 1e6;
}

// Filled by on_data while live_run polls it from its own thread, hence the atomics. The times are
// steady-clock nanoseconds.
struct Counter {
  std::atomic<int64_t> packages{0}, bytes{0};
  std::atomic<int64_t> t_first{0}, t_last{0};
};

int on_data(handle_qk, int type, const void *, int len, intptr_t usr) {
  if (type != 2) return 1;
  Counter *c = reinterpret_cast<Counter *>(usr);
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  // The post-increment yields the old count, so only the first package takes this branch and
  // starts the clock.
  if (c->packages++ == 0) {
    c->t_first = now;
  } else {
    c->bytes += len;  // bytes after the first package, over the time after it
  }
  c->t_last = now;
  return 1;
}

struct LiveFigure {
  double mbps = 0;
  int64_t lost = 0;
};

// Plays one stream of n packages and derives the figures from what on_data counted; force_process
// is handed on to choose where the player runs.
LiveFigure live_run(zovsim::PlatformSim &sim, zovsim::LiveSim &live, int n, int force_process) {
  zovsim::LiveAnswer a;
  a.video_type = kType;
  // Forty bytes, the same length that get_file_head_size reports in the bench player.
  a.head = std::string(40, 'h');
  a.data_count = n;
  a.data_size = kDataSize;
  live.set_answer(a);
  Counter c;
  client_realplay_info info{1, 0, 0x1};
  handle_qk h = client_sdk_realplay6_ex("dev", "u", "p", "c", "d", "127.0.0.1", uint16_t(sim.port()), &info, on_data,
                                        reinterpret_cast<intptr_t>(&c), 0, 0, 1, force_process);
  LiveFigure f;
  if (h == -1) return f;
  // Both waits share this deadline, so a stalled stream holds them for about 120 seconds at most.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (c.packages < n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  while (!live.streams_done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // With 20000 packages of 65000 bytes, c.bytes ends at 19999 * 65000 = 1299935000; over 2 s that
  // gives about 650 MB/s.
  double s = double(c.t_last - c.t_first) / 1e9;
  f.mbps = s > 0 ? double(c.bytes) / s / 1e6 : 0;
  f.lost = int64_t(n) - c.packages;
  // The callback holds the address of c, which lives in this stack frame, so the stream has to be
  // stopped before returning.
  client_sdk_stop_realplay(h);
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : 20000;
  // The first package only starts the clock, so a single one would leave no time span and a figure
  // of 0.
  if (n < 2) n = 2;
  client_sdk_set_local_id("live-bench");
  if (!client_sdk_startup()) return 1;
  std::string lib = service_dir() + "libbench_player.so";
  if (!client_player_set_lib(kType, lib.c_str())) {
    fprintf(stderr, "cannot load %s\n", lib.c_str());
    return 1;
  }
  // Opening a library already loaded in this process yields the same copy, so these are the
  // counters the in-process player adds to.
  void *dl = dlopen(lib.c_str(), RTLD_NOW);
  auto player_bytes = reinterpret_cast<int64_t (*)()>(dlsym(dl, "bp_input_bytes"));
  zovsim::PlatformSim sim;
  if (!sim.start()) return 1;
  zovsim::LiveSim live(sim);
  size_t package = MP_HEAD_LEN + MP_ATTR_HEAD_LEN + kDataSize;

  double plain = plain_loop(n, package);
  int64_t before = player_bytes ? player_bytes() : 0;
  LiveFigure in = live_run(sim, live, n, 0);
  // Compares the bytes the player took in this run with n * kDataSize; -1 means the counter was
  // not found, which also makes the exit code 2.
  int64_t player_lost = player_bytes ? int64_t(n) * kDataSize - (player_bytes() - before) : -1;
  LiveFigure proc = live_run(sim, live, n, 1);

  printf("live video, %d packages of %zu bytes on loopback\n", n, package);
  printf("  plain TCP read loop      %9.1f MB/s\n", plain);
  printf("  live, in-process player  %9.1f MB/s  ratio %.2f  lost %lld (player short by %lld bytes)\n", in.mbps,
         plain > 0 ? in.mbps / plain : 0, (long long)in.lost, (long long)player_lost);
  printf("  live, process player     %9.1f MB/s  ratio %.2f  lost %lld\n", proc.mbps, plain > 0 ? proc.mbps / plain : 0,
         (long long)proc.lost);
  sim.stop();
  return in.lost == 0 && proc.lost == 0 && player_lost == 0 ? 0 : 2;
}
