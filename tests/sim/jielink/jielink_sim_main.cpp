// jielink_sim: serves the parking platform's API until stdin closes, or
// pushes one record to a plugin's listener.
//   jielink_sim serve [ip] [port]
//   jielink_sim push <listener_port> <path> <json body> [ip]
#include <cstdio>
#include <iostream>
#include <string>

#include "jielink_sim.h"

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "serve";
  if (mode == "push" && argc >= 5) {
    jielinksim::Platform sim(argc > 5 ? argv[5] : "127.0.0.1");
    auto r = sim.push(std::stoi(argv[2]), argv[3], argv[4]);
    printf("%ld %s\n", r.status, r.body.c_str());
    return r.status == 200 ? 0 : 1;
  }
  if (mode != "serve") {
    fprintf(stderr, "usage: jielink_sim serve [ip] [port] | push <listener_port> <path> <json> [ip]\n");
    return 2;
  }
  jielinksim::Platform sim(argc > 2 ? argv[2] : "127.0.0.1", argc > 3 ? std::stoi(argv[3]) : 0);
  printf("listening %s:%d\n", sim.ip().c_str(), sim.port());
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
