// Card records a simulated GT controller sends over UDP: records per second
// that become door events through the GT plugin, and how many are lost,
// beside a plain loop that reads the same datagrams from a socket with the
// system's default receive buffer, in the same run.
//
//   gt_udp_bench [records] [rate per second, 0: as fast as possible]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "door_gt/gt_test_util.h"
#include "door_host.h"
#include "gt_sim.h"
#include "support/listen_port.h"
#include "zovos.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  double rate = 0;  // received per second, from the first send to the last arrival
  long received = 0;
};

// Sends `n` card records at `rate` a second (0: at once) from the
// controller, then waits until `count` has not moved for a second.
Result drive(gt_sim::Controller &c, long n, long rate, const std::atomic<long> &count) {
  auto start = Clock::now();
  for (long i = 0; i < n; i++) {
    c.send_raw(gt_sim::udp_card(static_cast<uint32_t>(i), 0x0A, 1));
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
  }
  long last = -1;
  auto last_change = Clock::now();
  while (Clock::now() - last_change < std::chrono::seconds(1)) {
    long now = count.load();
    if (now != last) {
      last = now;
      last_change = Clock::now();
    }
    if (now >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Result r;
  r.received = count.load();
  double secs = std::chrono::duration<double>(last_change - start).count();
  r.rate = secs > 0 ? r.received / secs : 0;
  return r;
}

// The baseline: recvfrom in a loop on a socket left as the system makes it.
Result plain(long n, long rate) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  std::atomic<long> count{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    unsigned char buf[4096];
    while (!stop) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) count++;
    }
  });
  gt_sim::Controller c;
  c.start_udp();
  c.set_udp_peer(ntohs(a.sin_port));
  Result r = drive(c, n, rate, count);
  stop = true;
  reader.join();
  close(fd);
  return r;
}

std::atomic<long> g_events{0};

int on_event(door_event *) {
  g_events++;
  return 1;
}

// The same records through the GT plugin, counted as door events.
Result plugin(door_create_host_func create, long n, long rate) {
  gt_sim::Controller c;
  c.start_udp();
  int local = zovtest::listen_port();
  c.set_udp_peer(local);
  door_host *h = create();
  h->pro_type = DOOR_HOST_PRO_UDP;
  snprintf(h->ip, sizeof h->ip, "127.0.0.1");
  h->port = c.port();
  snprintf(h->id, sizeof h->id, "bench");
  snprintf(h->local_ip, sizeof h->local_ip, "127.0.0.1");
  h->local_port = local;
  h->func->bind_on_event(h, on_event);
  h->func->login(h);
  // Online once the controller was heard on the plugin's socket.
  while (std::atomic_ref<int32_t>(h->online).load() != 1) {
    c.send_raw(gt_sim::udp_status(0, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  g_events = 0;
  Result r = drive(c, n, rate, g_events);
  h->func->destroy(h);
  return r;
}

void print(const char *what, long n, const Result &r) {
  printf("  %-7s %9.0f records/s  %7ld of %ld  lost %ld\n", what, r.rate, r.received, n, n - r.received);
}

}  // namespace

int main(int argc, char **argv) {
  os_startup(1024, 10);
  char dir[4096];
  os_module_dir(reinterpret_cast<const void *>(&os_startup), dir, sizeof dir);
  void *lib = os_lib_load(dir, "zovgt");
  auto init = reinterpret_cast<door_init_lib_func>(os_lib_symbol(lib, "init_lib"));
  auto create = reinterpret_cast<door_create_host_func>(os_lib_symbol(lib, "create_host"));
  if (init == nullptr || create == nullptr || init() != 1) {
    fprintf(stderr, "cannot load zovgt from %s\n", dir);
    return 1;
  }
  long runs[][2] = {{30000, 10000}, {50000, 0}};
  if (argc > 1) runs[0][0] = runs[1][0] = atol(argv[1]);
  if (argc > 2) runs[0][1] = runs[1][1] = atol(argv[2]);
  for (auto &run : runs) {
    long n = run[0], rate = run[1];
    printf("%ld UDP card records, %s:\n", n, rate ? (std::to_string(rate) + " a second").c_str() : "at once");
    Result base = plain(n, rate);
    Result gt = plugin(create, n, rate);
    print("plain", n, base);
    print("zovgt", n, gt);
    printf("  ratio zovgt/plain: %.2f (rate), %.3f (received)\n", base.rate > 0 ? gt.rate / base.rate : 0,
           base.received > 0 ? static_cast<double>(gt.received) / base.received : 0);
  }
  return 0;
}
