// Command round trips through the client library's command channel against
// the in-process platform simulator, beside a plain TCP ping-pong of the same
// bytes on loopback.
//
//   client_bench [seconds per figure, default 2] [sizes ...]
//
// Each figure is the mean over alternating rounds of both sides.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "clientsdk.h"
#include "loopback.h"
#include "sim_platform.h"

namespace {

using Clock = std::chrono::steady_clock;

bool full_io(int fd, char *buf, size_t n, bool writing) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = writing ? send(fd, buf + done, n - done, MSG_NOSIGNAL) : recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

// A blocking echo over loopback: the plain TCP ping-pong that the command
// channel is measured against. The connection stays up across rounds.
class TcpPingPong {
 public:
  explicit TcpPingPong(size_t size) : size_(size), buf_(size, 'p') {
    sockaddr_in addr;
    ls_ = listen_loopback(&addr);
    if (ls_ < 0) return;
    echo_ = std::thread([this] {
      int fd = accept(ls_, nullptr, nullptr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<char> buf(size_);
      while (full_io(fd, buf.data(), size_, false) && full_io(fd, buf.data(), size_, true)) {
      }
      close(fd);
    });
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TcpPingPong() {
    if (fd_ >= 0) close(fd_);
    if (echo_.joinable()) {
      if (fd_ < 0) shutdown(ls_, SHUT_RDWR);
      echo_.join();
    }
    close(ls_);
  }
  // Round trips for this long; false when the echo failed.
  bool run(double seconds, long *n, double *elapsed) {
    *n = 0;
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    bool ok = fd_ >= 0;
    while (ok && Clock::now() < end) {
      ok = full_io(fd_, buf_.data(), size_, true) && full_io(fd_, buf_.data(), size_, false);
      if (ok) ++*n;
    }
    *elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    return ok;
  }

 private:
  size_t size_;
  std::vector<char> buf_;
  int ls_ = -1, fd_ = -1;
  std::thread echo_;
};

// Command round trips for this long; false when one failed.
bool command_round_trips(handle_qk login, const std::string &text, std::vector<char> &reply, double seconds, long *n,
                         double *elapsed) {
  *n = 0;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    int got = int(reply.size());
    if (client_sdk_send_return(login, text.data(), int(text.size()), reply.data(), &got) != 1 ||
        got != int(text.size())) {
      fprintf(stderr, "command failed: 0x%08x\n", client_sdk_get_last_error());
      return false;
    }
    ++*n;
  }
  *elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  return true;
}

// The load of a shared machine comes and goes within seconds: both sides run
// in alternating short rounds, so that each sees the same load, and the
// spread of the rounds' ratios is printed beside the overall one.
constexpr int kRounds = 8;

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  zovsim::PlatformSim sim;
  if (!sim.start()) {
    fprintf(stderr, "the simulator cannot listen\n");
    return 1;
  }
  sim.set_record_commands(false);
  client_sdk_set_max_client_num(10);
  if (!client_sdk_startup()) {
    fprintf(stderr, "client_sdk_startup failed: 0x%08x\n", client_sdk_get_last_error());
    return 1;
  }
  handle_qk login = client_sdk_login2_by_id("bench", "", "", "bench", "bench", "127.0.0.1", sim.port(), 128);
  for (int i = 0; i < 500 && client_sdk_is_login(login, nullptr) != 1; i++) usleep(10000);
  if (client_sdk_is_login(login, nullptr) != 1) {
    fprintf(stderr, "no login\n");
    return 1;
  }
  printf("%10s %14s %16s %8s %15s\n", "bytes", "commands/s", "tcp ping-pong/s", "ratio", "round ratios");
  std::vector<size_t> sizes = {64, 1024, 16384, 64512, 204800};
  if (argc > 2) {
    sizes.clear();
    for (int i = 2; i < argc; i++) sizes.push_back(size_t(atol(argv[i])));
  }
  for (size_t size : sizes) {
    std::string text(size, 'c');
    std::vector<char> reply(size);
    TcpPingPong tcp(size);
    long cmd_n = 0, tcp_n = 0;
    double cmd_t = 0, tcp_t = 0, lo = 1e9, hi = 0;
    for (int r = 0; r < kRounds; r++) {
      long n1, n2;
      double t1, t2;
      if (!command_round_trips(login, text, reply, seconds / kRounds, &n1, &t1)) return 1;
      if (!tcp.run(seconds / kRounds, &n2, &t2)) {
        fprintf(stderr, "the ping-pong failed\n");
        return 1;
      }
      cmd_n += n1, cmd_t += t1, tcp_n += n2, tcp_t += t2;
      double ratio = n2 > 0 ? (n1 / t1) / (n2 / t2) : 0;
      lo = std::min(lo, ratio);
      hi = std::max(hi, ratio);
    }
    double cmd = cmd_n / cmd_t, ping = tcp_n / tcp_t;
    printf("%10zu %14.0f %16.0f %8.3f %7.3f-%-7.3f\n", size, cmd, ping, ping > 0 ? cmd / ping : 0.0, lo, hi);
    fflush(stdout);
  }
  client_sdk_logout(login);
  sim.stop();
  return 0;
}
