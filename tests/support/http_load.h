// Load from many real clients at once, as a load tool or a crowd of clients
// that give up makes it: every request on a fresh connection that the client
// asks to close, and clients that leave before their answer.
#ifndef TESTS_SUPPORT_HTTP_LOAD_H
#define TESTS_SUPPORT_HTTP_LOAD_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zovtest {

// A connection to the loopback port, from the loopback address `from` when
// one is given (127.0.0.2, say: another client of the server's); -1 when it
// failed.
inline int load_connect(int port, const char *from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (from != nullptr &&
      (inet_pton(AF_INET, from, &a.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)) {
    close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The server side of a port's connections, as the kernel lists them in
// /proc/net/tcp: the remote end ("0200007F:9C40" for 127.0.0.2:40000), the
// state ("01" established, "08" closed by the client but not yet by the
// server) and the bytes the server has not read yet.
struct ServerSide {
  std::string remote, state;
  unsigned long unread;
};
inline std::vector<ServerSide> server_side(int port) {
  std::vector<ServerSide> conns;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues;
    f >> sl >> local >> remote >> state >> queues;
    if (local.find(':') == std::string::npos || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port)
      continue;
    conns.push_back({remote, state, std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)});
  }
  return conns;
}

inline bool load_send(int fd, const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes, or what came by timeout_ms.
inline std::string load_read(int fd, int timeout_ms) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A request with "Connection: close"; body may be empty.
inline std::string closing_request(const std::string &method, const std::string &target, const std::string &body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

struct LoadResult {
  int sent = 0;
  int answered = 0;  // whole replies with a status line
  int twice = 0;     // connections that carried more than one reply
};

// `clients` threads, each sending request over a fresh connection again and
// again for `duration`, reading every reply to its close.
inline LoadResult closing_flood(int port, const std::string &request, int clients, std::chrono::milliseconds duration) {
  std::atomic<int> sent{0}, answered{0}, twice{0};
  auto end = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++)
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        int fd = load_connect(port);
        if (fd < 0) continue;
        if (load_send(fd, request)) {
          sent++;
          std::string got = load_read(fd, 10000);
          if (got.rfind("HTTP/1.1 ", 0) == 0) answered++;
          if (got.find("HTTP/1.1 ", 1) != std::string::npos) twice++;
        }
        close(fd);
      }
    });
  for (auto &t : threads) t.join();
  return LoadResult{sent.load(), answered.load(), twice.load()};
}

// `clients` connections that send request and close after `stay`, before
// their answer can come; returns how many were sent.
inline int leaving_clients(int port, const std::string &request, int clients, std::chrono::milliseconds stay) {
  std::vector<int> fds;
  for (int i = 0; i < clients; i++) {
    int fd = load_connect(port);
    if (fd < 0) continue;
    if (load_send(fd, request))
      fds.push_back(fd);
    else
      close(fd);
  }
  std::this_thread::sleep_for(stay);
  for (int fd : fds) close(fd);
  return static_cast<int>(fds.size());
}

}  // namespace zovtest

#endif
