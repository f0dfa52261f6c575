// 4 MiB requests and 4 MiB replies through client_sdk_cfg_send_buf and the
// in-process platform simulator, beside a plain loopback TCP exchange of the
// same bytes in the same pieces, each piece answered by a short reply.
//
//   cfgxfer_bench [seconds per figure, default 3] [MiB, default 4]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_cfg.h"
#include "clientsdk.h"
#include "loopback.h"
#include "sim_cfg.h"
#include "sim_platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// The baseline and the simulator both cut by this size, which keeps the two figures comparable.
constexpr size_t kChunk = 40960;      // request pieces and reply pieces alike
const char kShort[] = "{\"ret\":0}";  // a short reply with its zero

// Moves exactly n bytes, looping because a stream socket may take or give fewer per call. False
// means an error or, when reading, that the other end closed. MSG_NOSIGNAL turns a write to a
// closed peer into an error instead of a SIGPIPE.
bool full_io(int fd, char *buf, size_t n, bool writing) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = writing ? send(fd, buf + done, n - done, MSG_NOSIGNAL) : recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

// Without this, Nagle's algorithm could hold back a small segment until earlier data is
// acknowledged, and the baseline would measure that delay.
void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Request and reply bytes per second of the plain exchange: the request in
// pieces, each answered short, then the reply in pieces, each asked for by a
// short request.
double plain_tcp(size_t bytes, double seconds) {
  sockaddr_in addr;
  int ls = listen_loopback(&addr);
  if (ls < 0) return 0;
  // Rounded up so that a remainder gets its own piece: 4 MiB makes 103 pieces, 102 full ones and a
  // last one of 16,384 bytes.
  size_t pieces = (bytes + kChunk - 1) / kChunk;
  // The socket already listens, so the connect below can complete before this thread reaches
  // accept.
  std::thread peer([ls, bytes, pieces] {
    int fd = accept(ls, nullptr, nullptr);
    no_delay(fd);
    std::vector<char> buf(kChunk), small(sizeof kShort);
    std::string reply(bytes, 'r');
    // The peer isn't told how many rounds to expect; it serves until an exchange fails, which
    // happens when the client shuts the connection down.
    for (;;) {
      bool ok = true;
      for (size_t i = 0; i < pieces && ok; i++) {
        size_t n = std::min(kChunk, bytes - i * kChunk);
        ok = full_io(fd, buf.data(), n, false) && full_io(fd, const_cast<char *>(kShort), sizeof kShort, true);
      }
      // Mirrors the client's second loop. Both ends must agree on piece count, piece sizes and who
      // speaks first, or each would wait for the other.
      for (size_t i = 0; i < pieces && ok; i++) {
        size_t n = std::min(kChunk, bytes - i * kChunk);
        ok = full_io(fd, small.data(), small.size(), false) && full_io(fd, reply.data() + i * kChunk, n, true);
      }
      if (!ok) break;
    }
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  no_delay(fd);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 0;
  std::string request(bytes, 'q');
  std::vector<char> reply(bytes), small(sizeof kShort);
  long rounds = 0;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  // The deadline is checked between rounds, so a round under way is finished. The elapsed time is
  // therefore measured anew instead of taken from the argument.
  while (Clock::now() < end) {
    bool ok = true;
    for (size_t i = 0; i < pieces && ok; i++) {
      size_t n = std::min(kChunk, bytes - i * kChunk);
      ok = full_io(fd, request.data() + i * kChunk, n, true) && full_io(fd, small.data(), small.size(), false);
    }
    for (size_t i = 0; i < pieces && ok; i++) {
      size_t n = std::min(kChunk, bytes - i * kChunk);
      ok = full_io(fd, const_cast<char *>(kShort), sizeof kShort, true) &&
           full_io(fd, reply.data() + i * kChunk, n, false);
    }
    if (!ok) break;
    rounds++;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  // Ends the peer's blocked read, so it has to come before the join, which would otherwise wait
  // forever.
  shutdown(fd, SHUT_RDWR);
  close(fd);
  peer.join();
  close(ls);
  // A round carries the bytes once in each direction, hence the 2; the short messages aren't
  // counted. 100 rounds of 4 MiB in 2 s give about 419 MB/s.
  return double(rounds) * 2 * double(bytes) / elapsed;
}

// Same round count and formula as plain_tcp, with one library call making up a whole round. A
// failed transfer discards the figure and returns 0.
double transfers(handle_qk login, size_t bytes, double seconds) {
  std::string request(bytes, 'q');
  std::vector<char> reply(bytes);
  long rounds = 0;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    int n = client_sdk_cfg_send_buf(login, 135, request.data(), int(bytes), reply.data(), int(reply.size()));
    // The reply must be as long as the request, which holds because main sets a reply of the same
    // size for command 135.
    if (n != int(bytes)) {
      fprintf(stderr, "transfer failed: %d, 0x%08x\n", n, client_sdk_get_last_error());
      return 0;
    }
    rounds++;
  }
  return double(rounds) * 2 * double(bytes) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  // The cast cuts the fraction before the shift, so 2.5 gives 2 MiB.
  size_t bytes = size_t(argc > 2 ? atof(argv[2]) : 4.0) << 20;
  zovsim::PlatformSim sim;
  if (!sim.start()) {
    fprintf(stderr, "the simulator cannot listen\n");
    return 1;
  }
  sim.set_record_commands(false);
  zovsim::CfgSim cfg(sim, 128);
  cfg.set_keep(false);
  cfg.set_piece(int(kChunk));
  cfg.set_reply_bytes(135, "", std::string(bytes, 'r'));
  client_sdk_set_max_client_num(10);
  if (!client_sdk_startup()) {
    fprintf(stderr, "client_sdk_startup failed: 0x%08x\n", client_sdk_get_last_error());
    return 1;
  }
  handle_qk login = client_sdk_login2_by_id("bench", "", "", "bench", "bench", "127.0.0.1", sim.port(), 128);
  // The login may complete after the call returns, so it is polled for up to 5 s (500 steps of 10
  // ms). The check that follows tells success from a timeout.
  for (int i = 0; i < 500 && client_sdk_is_login(login, nullptr) != 1; i++) usleep(10000);
  if (client_sdk_is_login(login, nullptr) != 1) {
    fprintf(stderr, "no login\n");
    return 1;
  }
  // The two sides run one after the other, so a change in machine load between them shifts the
  // ratio.
  double xfer = transfers(login, bytes, seconds);
  double tcp = plain_tcp(bytes, seconds);
  printf("%zu-byte requests and replies in %zu-byte pieces (MB/s, request and reply bytes together)\n", bytes, kChunk);
  printf("%14s %14s %8s\n", "cfg_send_buf", "plain tcp", "ratio");
  // Units here are decimal megabytes, while the size argument counts in MiB. A failed baseline
  // gives a ratio of 0 instead of a division by zero.
  printf("%14.1f %14.1f %8.3f\n", xfer / 1e6, tcp / 1e6, tcp > 0 ? xfer / tcp : 0.0);
  client_sdk_logout(login);
  sim.stop();
  return 0;
}
