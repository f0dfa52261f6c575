// A GT controller on the command line: answers every door command with
// 0x06, sends a status record every second, prints what it receives.
//   gt_sim tcp [port] [--swipe seconds]   listen on 127.0.0.1
//   gt_sim udp port peer_port             exchange datagrams with 127.0.0.1:peer_port
// With --swipe, a card is swiped at door 1 every that many seconds (TCP),
// stamped with the local time, the card number counting up from 10001.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "gt_sim.h"

namespace {

gt_sim::RecordTime now_local() {
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int usage(const char *self) {
  fprintf(stderr, "usage: %s tcp [port] [--swipe seconds] | udp port peer_port\n", self);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || (strcmp(argv[1], "tcp") != 0 && strcmp(argv[1], "udp") != 0) ||
      (strcmp(argv[1], "udp") == 0 && argc < 4))
    return usage(argv[0]);
  bool tcp = strcmp(argv[1], "tcp") == 0;
  int port = 0, swipe_every = 0, peer = 0;
  int arg = 2;
  if (arg < argc && strncmp(argv[arg], "--", 2) != 0) port = atoi(argv[arg++]);
  if (!tcp) peer = atoi(argv[arg++]);
  for (; arg < argc; ++arg) {
    if (tcp && strcmp(argv[arg], "--swipe") == 0 && arg + 1 < argc) {
      swipe_every = atoi(argv[++arg]);
      if (swipe_every <= 0) return usage(argv[0]);
    } else {
      return usage(argv[0]);
    }
  }
  gt_sim::Controller c;
  if (!(tcp ? c.start_tcp(port) : c.start_udp(port))) {
    fprintf(stderr, "cannot open port %d\n", port);
    return 1;
  }
  if (!tcp) c.set_udp_peer(peer);
  printf("gt_sim %s on 127.0.0.1:%d\n", argv[1], c.port());
  fflush(stdout);
  size_t shown = 0;
  uint32_t card = 10001;
  for (int tick = 1;; ++tick) {
    c.send_raw(tcp ? gt_sim::tcp_status(0) : gt_sim::udp_status(0, 0));
    if (swipe_every > 0 && tick % swipe_every == 0 && c.connected()) {
      if (c.send_raw(gt_sim::tcp_card(card, now_local(), 0x0A, 1, 0))) printf("swiped card %u at door 1\n", card++);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto frames = c.received();
    for (; shown < frames.size(); ++shown) {
      const auto &f = frames[shown];
      printf("%s frame '%c' door %u, %zu data bytes\n", f.sound ? "got" : "bad", f.command, f.door, f.data.size());
    }
    fflush(stdout);
  }
}
