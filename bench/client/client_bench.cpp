// Command round trips through the client library's command channel against
// the in-process platform simulator, beside a plain TCP ping-pong of the same
// bytes on loopback.
//
//   client_bench [seconds per figure, default 2] [sizes ...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "clientsdk.h"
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

// Round trips per second of a blocking echo over loopback.
double tcp_ping_pong(size_t size, double seconds) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return 0;
  std::thread echo([ls, size] {
    int fd = accept(ls, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buf(size);
    while (full_io(fd, buf.data(), size, false) && full_io(fd, buf.data(), size, true)) {
    }
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 0;
  std::vector<char> buf(size, 'p');
  long n = 0;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto t0 = Clock::now();
  while (Clock::now() < end) {
    if (!full_io(fd, buf.data(), size, true) || !full_io(fd, buf.data(), size, false)) break;
    n++;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  echo.join();
  close(ls);
  return n / elapsed;
}

double command_round_trips(handle_qk login, size_t size, double seconds) {
  std::string text(size, 'c');
  std::vector<char> reply(size);
  long n = 0;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto t0 = Clock::now();
  while (Clock::now() < end) {
    int got = int(reply.size());
    if (client_sdk_send_return(login, text.data(), int(text.size()), reply.data(), &got) != 1 || got != int(size)) {
      fprintf(stderr, "command failed: 0x%08x\n", client_sdk_get_last_error());
      return 0;
    }
    n++;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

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
  printf("%10s %18s %18s %8s\n", "bytes", "commands/s", "tcp ping-pong/s", "ratio");
  std::vector<size_t> sizes = {64, 1024, 16384, 64512, 204800};
  if (argc > 2) {
    sizes.clear();
    for (int i = 2; i < argc; i++) sizes.push_back(size_t(atol(argv[i])));
  }
  for (size_t size : sizes) {
    double cmd = command_round_trips(login, size, seconds);
    double tcp = tcp_ping_pong(size, seconds);
    printf("%10zu %18.0f %18.0f %8.3f\n", size, cmd, tcp, tcp > 0 ? cmd / tcp : 0.0);
    fflush(stdout);
  }
  client_sdk_logout(login);
  sim.stop();
  return 0;
}
