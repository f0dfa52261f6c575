// wg_sim USER PASSWORD [NAME:SN:STATE ...] - serves the simulated WG
// management service on an ephemeral loopback port, printed on stdout, until
// stdin closes. Lines read from stdin are pushed to every connection as
// records of type 20 for the door they name.
#include <cstdio>
#include <iostream>
#include <string>

#include "wg_sim.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s USER PASSWORD [NAME:SN:STATE ...]\n", argv[0]);
    return 2;
  }
  wgsim::Sim sim(argv[1], argv[2]);
  std::vector<wgsim::Door> doors;
  for (int i = 3; i < argc; i++) {
    std::string arg = argv[i];
    size_t a = arg.find(':'), b = arg.rfind(':');
    if (a == std::string::npos || a == b) {
      fprintf(stderr, "bad door %s\n", argv[i]);
      return 2;
    }
    doors.push_back({arg.substr(0, a), arg.substr(a + 1, b - a - 1), std::stoi(arg.substr(b + 1))});
  }
  sim.set_doors(doors);
  if (!sim.start()) {
    fprintf(stderr, "cannot listen\n");
    return 1;
  }
  printf("%d\n", sim.port());
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line))
    if (!line.empty()) sim.push(wgsim::door_record(20, line));
  return 0;
}
