/*
 * Relays TCP connections between a loopback port and an upstream address, and lets a test break,
 * refuse or freeze them. One thread runs the poll loop and works on the socket pairs; callers set
 * flags and write to a pipe that wakes it. Cut and Stall then wait for a counter the loop
 * advances, so they must not run on that thread. After Cut new connections are refused until
 * Restore; held or stalled traffic waits for Release.
 */
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

TcpProxy::TcpProxy(const char *upstream_ip, int upstream_port) : upstream_port_(upstream_port) {
  std::snprintf(upstream_ip_, sizeof upstream_ip_, "%s", upstream_ip);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (listen_fd_ < 0 || bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_fd_, 16) != 0)
    throw std::runtime_error("proxy listen failed");
  socklen_t len = sizeof a;
  getsockname(listen_fd_, (sockaddr *)&a, &len);
  port_ = ntohs(a.sin_port);
  // Non-blocking, so that Run can drain the pipe until it is empty and Wake doesn't wait on a full
  // one.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  Wake();
  // Run uses the pairs and descriptors without a lock, so it must have ended before they are
  // closed.
  thread_.join();
  for (auto &p : pairs_) {
    close(p.client);
    close(p.server);
  }
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpProxy::Wake() {
  char c = 1;
  (void)!write(wake_[1], &c, 1);
}

void TcpProxy::Cut() {
  int target;
  {
    // Both flags change under one lock, so no new connection slips in between the cut and the
    // refusing.
    std::lock_guard<std::mutex> lk(m_);
    cut_requested_ = true;
    refusing_ = true;
    target = ++cuts_asked_;
  }
  Wake();
  // Returns once the relay thread has closed the connections.
  while (cuts_done_ < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TcpProxy::Restore() {
  std::lock_guard<std::mutex> lk(m_);
  refusing_ = false;
}

// Stops only the way from server to client, and doesn't wait: the turn under way may still relay
// with the old flag.
void TcpProxy::Hold() {
  held_ = true;
  Wake();
}

void TcpProxy::Stall() {
  stalled_ = true;
  held_ = true;
  // Returns once a relay turn begun after the flag was set: it relays
  // nothing the client writes from now on.
  const int turn = turns_;
  Wake();
  while (turns_ <= turn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TcpProxy::Release() {
  stalled_ = false;
  held_ = false;
  Wake();
}

void TcpProxy::Run() {
  char buf[65536];
  while (!stop_) {
    // Counted before the flags are read: if Stall saw 7, turn 8 began after its flag was set and
    // must see it.
    turns_++;
    const bool held = held_;
    const bool stalled = stalled_;
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (auto &p : pairs_) {
      fds.push_back({p.client, static_cast<short>(stalled ? 0 : POLLIN), 0});
      fds.push_back({p.server, static_cast<short>(held ? 0 : POLLIN), 0});
    }
    if (poll(fds.data(), fds.size(), 200) < 0) continue;
    // Drained before the requests are read, so one made later leaves a byte that wakes the next
    // poll.
    if (fds[0].revents) {
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    bool cut;
    bool refusing;
    {
      std::lock_guard<std::mutex> lk(m_);
      cut = cut_requested_;
      cut_requested_ = false;
      refusing = refusing_;
    }
    if (cut) {
      for (auto &p : pairs_) {
        // RST rather than FIN, the way a broken link looks to both ends.
        linger lg{1, 0};
        setsockopt(p.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(p.client);
        close(p.server);
      }
      pairs_.clear();
      cuts_done_++;
      continue;
    }
    if (fds[1].revents & POLLIN) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        if (refusing) {
          // Accepted first, since a connection left in the backlog looks established to the
          // client.
          close(c);
        } else {
          int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(upstream_port_);
          inet_pton(AF_INET, upstream_ip_, &a.sin_addr);
          if (connect(s, (sockaddr *)&a, sizeof a) == 0) {
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            pairs_.push_back({c, s});
            accepted_++;
          } else {
            close(s);
            close(c);
          }
        }
      }
    }
    // Relay; a pair whose either side ended is closed as a whole.
    std::vector<Pair> keep;
    for (size_t i = 0; i < pairs_.size(); i++) {
      Pair p = pairs_[i];
      bool dead = false;
      // A pair accepted in this turn was not polled yet.
      const bool polled = 2 + 2 * i < fds.size();
      // One polled pair makes 4 entries: i = 0 gives 2 < 4, while a pair just added at i = 1 gives
      // 4 < 4 and waits for the next turn.
      short rc = polled ? fds[2 + 2 * i].revents : 0, rs = polled ? fds[3 + 2 * i].revents : 0;
      auto pump = [&](int from, int to) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) return false;
        // write may take less than asked: with 60 of 100 bytes written, the next pass sends 40
        // from offset 60.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = write(to, buf + off, n - off);
          if (w <= 0) return false;
          off += w;
        }
        return true;
      };
      // poll reports hang-ups and errors even where no events were asked for, so the flags are
      // tested again here.
      if (rc && !stalled && !pump(p.client, p.server)) dead = true;
      if (!dead && rs && !held && !pump(p.server, p.client)) dead = true;
      if (dead) {
        close(p.client);
        close(p.server);
      } else {
        keep.push_back(p);
      }
    }
    pairs_.swap(keep);
  }
}
