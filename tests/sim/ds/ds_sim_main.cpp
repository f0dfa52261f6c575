// ds_sim [status_port [command_port]] : a DS system on loopback (ports 18030
// and 18001 by default). Prints each status request and door command in
// hexadecimal; each line "report <controller hex> <s0> <s1> <s2>" on stdin
// sends a report with those status bytes to the last requester.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "ds_sim.h"

int main(int argc, char **argv) {
  int status_port = argc > 1 ? atoi(argv[1]) : 18030;
  int command_port = argc > 2 ? atoi(argv[2]) : 18001;
  dssim::system sys(status_port, command_port);
  if (!sys.ok()) {
    fprintf(stderr, "ds_sim: cannot bind ports %d and %d\n", status_port, command_port);
    return 1;
  }
  printf("ds_sim: status port %d, command port %d\n", sys.status_port(), sys.command_port());
  fflush(stdout);
  for (;;) {
    pollfd fds[3] = {{sys.status_fd(), POLLIN, 0}, {sys.command_fd(), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) return 1;
    if (fds[0].revents & POLLIN) {
      std::string text;
      if (sys.wait_request(&text, 0)) printf("request: %s\n", text.c_str());
    }
    if (fds[1].revents & POLLIN) {
      std::vector<uint8_t> cmd;
      if (sys.next_command(&cmd, 0)) printf("command: %s\n", dssim::hex(cmd).c_str());
    }
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      char line[256];
      if (!fgets(line, sizeof(line), stdin)) return 0;
      unsigned no, s0, s1, s2;
      if (sscanf(line, "report %x %u %u %u", &no, &s0, &s1, &s2) == 4) {
        dssim::report r;
        r.controller_no = no;
        r.s[0] = (uint8_t)s0;
        r.s[1] = (uint8_t)s1;
        r.s[2] = (uint8_t)s2;
        printf(sys.send(r.encode()) ? "sent\n" : "no requester yet\n");
      }
    }
    fflush(stdout);
  }
}
