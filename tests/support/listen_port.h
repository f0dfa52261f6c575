// Ports for servers a test starts later: the service of a folder, a host
// program, a simulator that comes back after a stop, or a peer that is
// meant to be down. A port the kernel chose for a bind to port 0 comes from
// the range it also hands out as local ports of outgoing connections
// (/proc/sys/net/ipv4/ip_local_port_range): once closed, on a machine that
// runs the suite in parallel, some connection soon holds it or leaves it in
// TIME_WAIT, and the server's later bind fails; a client of the test itself
// may even connect to its own socket there. Servers that bind port 0
// themselves and are asked for their port afterwards need none of this.
#ifndef TESTS_SUPPORT_LISTEN_PORT_H
#define TESTS_SUPPORT_LISTEN_PORT_H

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace zovtest {

// Takes the machine-wide lease on the port for the rest of this process:
// false when another live test process holds it. Where the lease files
// cannot be made, every port counts as unleased.
inline bool lease_port(int port) {
  static const char *dir = "/tmp/zovtest-ports";
  if (mkdir(dir, 01777) == 0) chmod(dir, 01777);
  const std::string path = std::string(dir) + "/" + std::to_string(port);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lease ends with the process
}

// True when a bind of the port on every address succeeds for `type` now.
// Without SO_REUSEADDR, so that a connection in TIME_WAIT counts as taken.
inline bool port_free_now(int port, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// A port for a server the test starts later (TCP or UDP), or for a peer
// where nothing is to answer:
// - outside the range of outgoing connections and of binds to port 0, so
//   neither a client nor a server asking for any port lands on it, and
//   outside the range of the services the test script starts;
// - free right now for TCP and UDP, TIME_WAIT included;
// - chosen at random, so that tests running in parallel rarely pick the
//   same one, and never handed out twice in one process.
// - leased to this process until it ends (a lock on a file of its own
//   under /tmp/zovtest-ports), so that no other test process, of this run
//   or of another run on the machine, picks it before the server binds it.
// Another program may still bind it between this pick and the server's
// bind; start_on_listen_port() takes another port then. 0 when none is
// found.
inline int listen_port() {
  static std::mutex m;
  static std::set<int> handed_out;
  static std::mt19937 pick{std::random_device{}()};
  int lo = 32768, hi = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  // Below the range, above the ports of well-known services and of the
  // services the test script starts (10000-11999, scripts/services/lib/
  // ports.sh); above it when the range leaves more room there.
  const int services_end = 12000;
  const bool below = lo - services_end >= 65535 - hi;
  const int first = below ? services_end : hi + 1;
  const int span = below ? lo - first : 65536 - first;
  std::lock_guard<std::mutex> g(m);
  for (int i = 0; i < 1000 && span > 0; i++) {
    const int port = first + static_cast<int>(pick() % static_cast<unsigned>(span));
    if (handed_out.count(port) || !port_free_now(port, SOCK_STREAM) || !port_free_now(port, SOCK_DGRAM)) continue;
    if (!lease_port(port)) continue;
    handed_out.insert(port);
    return port;
  }
  return 0;
}

// Runs start(port) with a listen_port(). A start that failed while the
// port is held by somebody else lost the race for it: it runs again with
// another port, a few times. A start that fails for any other cause is not
// repeated. Returns the port of the start that worked, or 0.
template <class Start>
int start_on_listen_port(Start &&start) {
  for (int attempt = 0; attempt < 3; attempt++) {
    const int port = listen_port();
    if (port == 0) return 0;
    if (start(port)) return port;
    if (port_free_now(port, SOCK_STREAM) && port_free_now(port, SOCK_DGRAM)) return 0;
  }
  return 0;
}

}  // namespace zovtest

#endif
