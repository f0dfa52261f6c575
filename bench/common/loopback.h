// A listening socket on a free loopback port, for the plain baselines the
// benchmarks measure against.
#ifndef ZOV_BENCH_LOOPBACK_H
#define ZOV_BENCH_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The socket with its address in *addr, or -1.
inline int listen_loopback(sockaddr_in *addr) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  if (ls < 0) return -1;
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *addr;
  if (bind(ls, reinterpret_cast<sockaddr *>(addr), sizeof *addr) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
    close(ls);
    return -1;
  }
  return ls;
}

#endif
