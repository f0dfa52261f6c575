// btk_sim_server [CTRL_ID:DOOR_NO:FLOOR_NO ...] - serves the simulated BTK
// web service on an ephemeral loopback port (its "127.0.0.1:port" printed
// on stdout) until stdin closes. Each argument adds a door to its controller
// (controllers are listed in the order first named, numbered from 1). Lines
// read from stdin set a door state: "DEVICE_ID TEXT".
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "btk_sim.h"

int main(int argc, char **argv) {
  btksim::service sim;
  if (!sim.ok()) {
    fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::vector<btksim::controller> controllers;
  std::map<std::string, std::vector<btksim::door>> doors;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    size_t a = arg.find(':'), b = arg.rfind(':');
    if (a == std::string::npos || a == b) {
      fprintf(stderr, "usage: %s [CTRL_ID:DOOR_NO:FLOOR_NO ...]\n", argv[0]);
      return 2;
    }
    std::string ctrl = arg.substr(0, a);
    if (!doors.count(ctrl)) {
      btksim::controller c;
      c.ctrl_id = ctrl;
      c.name = ctrl;
      c.ctrl_no = (int)controllers.size() + 1;
      controllers.push_back(c);
    }
    btksim::door d;
    d.door_no = arg.substr(a + 1, b - a - 1);
    d.floor_no = std::stoi(arg.substr(b + 1));
    doors[ctrl].push_back(d);
  }
  sim.set_controllers(controllers);
  for (auto &entry : doors) sim.set_doors(entry.first, entry.second);
  printf("%s\n", sim.host().c_str());
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t sp = line.find(' ');
    if (sp != std::string::npos) sim.set_status(line.substr(0, sp), line.substr(sp + 1));
  }
  return 0;
}
