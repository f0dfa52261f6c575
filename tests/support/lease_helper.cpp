// zovtest_lease_helper SHARED OWN PORT...: takes the leases of the ports
// from the folders, as listen_port() does, under a umask that takes every
// bit; prints "leased", "taken" or "unleased" for each on one line, then
// holds them until its standard input ends.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "support/listen_port.h"

int main(int argc, char **argv) {
  if (argc < 4) {
    std::cerr << "usage: zovtest_lease_helper SHARED OWN PORT...\n";
    return 2;
  }
  umask(077);
  zovtest::PortLeases leases(argv[1], argv[2]);
  std::string line;
  for (int i = 3; i < argc; i++) {
    const char *names[] = {"leased", "taken", "unleased"};
    line += std::string(i > 3 ? " " : "") + names[int(leases.take(std::stoi(argv[i])))];
  }
  std::cout << line << std::endl;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
