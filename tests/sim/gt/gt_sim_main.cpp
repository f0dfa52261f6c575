// A GT controller on the command line: answers every door command with
// 0x06, sends a status record every second, prints what it receives.
//   gt_sim tcp [port]          listen on 127.0.0.1
//   gt_sim udp port peer_port  exchange datagrams with 127.0.0.1:peer_port
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gt_sim.h"

int main(int argc, char **argv) {
  if (argc < 2 || (strcmp(argv[1], "tcp") != 0 && strcmp(argv[1], "udp") != 0) ||
      (strcmp(argv[1], "udp") == 0 && argc < 4)) {
    fprintf(stderr, "usage: %s tcp [port] | udp port peer_port\n", argv[0]);
    return 2;
  }
  gt_sim::Controller c;
  bool tcp = strcmp(argv[1], "tcp") == 0;
  int port = argc > 2 ? atoi(argv[2]) : 0;
  if (!(tcp ? c.start_tcp(port) : c.start_udp(port))) {
    fprintf(stderr, "cannot open port %d\n", port);
    return 1;
  }
  if (!tcp) c.set_udp_peer(atoi(argv[3]));
  printf("gt_sim %s on 127.0.0.1:%d\n", argv[1], c.port());
  fflush(stdout);
  size_t shown = 0;
  for (;;) {
    c.send_raw(tcp ? gt_sim::tcp_status(0) : gt_sim::udp_status(0, 0));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto frames = c.received();
    for (; shown < frames.size(); ++shown) {
      const auto &f = frames[shown];
      printf("%s frame '%c' door %u, %zu data bytes\n", f.sound ? "got" : "bad", f.command, f.door, f.data.size());
    }
    fflush(stdout);
  }
}
