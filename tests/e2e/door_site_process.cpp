// The service of a folder in a process of its own, under a descriptor limit
// that the test sets and the clients of the test do not share:
//
//   door_site_process FOLDER FD_LIMIT
//
// sets the soft and the hard descriptor limit to FD_LIMIT, starts the
// service of FOLDER (its log in FOLDER/log/), prints "started R" (R: what
// server_manager_startup returned) and ends with _exit(0) when its input
// closes.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zovos.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER FD_LIMIT\n", argv[0]);
    return 2;
  }
  const char *dir = argv[1];
  const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
  struct rlimit lim = {limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::fprintf(stderr, "descriptor limit %s not set: %s\n", argv[2], std::strerror(errno));
    return 2;
  }
  log_set_path((std::string(dir) + "log/").c_str());
  void *mgr = os_lib_load(dir, "zovmgr");
  auto startup = mgr ? reinterpret_cast<int32_t (*)(void)>(os_lib_symbol(mgr, "server_manager_startup")) : nullptr;
  if (!startup) {
    std::fprintf(stderr, "the service folder %s lacks its manager\n", dir);
    return 2;
  }
  const std::string said = "started " + std::to_string(startup()) + "\n";
  if (write(1, said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(3);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  _exit(0);
}
