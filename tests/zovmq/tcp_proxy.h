// A loopback TCP relay between a client and a server that a test can cut
// (every open connection closed, new ones refused) and restore, to drop a
// link without touching the server behind it.
#ifndef ZOV_TESTS_TCP_PROXY_H
#define ZOV_TESTS_TCP_PROXY_H

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class TcpProxy {
 public:
  TcpProxy(const char *upstream_ip, int upstream_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy &) = delete;
  TcpProxy &operator=(const TcpProxy &) = delete;

  int port() const { return port_; }
  // Closes every relayed connection; until Restore, new ones are closed as
  // soon as they are accepted.
  void Cut();
  void Restore();
  // Stops relaying what the server sends (it waits in the socket) while the
  // connections stay open, as a broker that answers nothing; Release relays
  // it all in order.
  void Hold();
  // Holds what the client sends as well: it waits in the socket, so that a
  // Cut meanwhile loses it on the way, as a link that breaks with texts
  // written and not yet read by the server. Release relays both directions.
  void Stall();
  void Release();
  // Connections accepted and relayed so far.
  int accepted() const { return accepted_; }

 private:
  struct Pair {
    int client;
    int server;
  };
  void Run();
  void Wake();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  char upstream_ip_[16];
  int upstream_port_;
  std::mutex m_;
  std::vector<Pair> pairs_;
  bool cut_requested_ = false;
  bool refusing_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int> turns_{0};  // relay turns begun
  std::atomic<int> accepted_{0};
  std::atomic<int> cuts_done_{0};
  int cuts_asked_ = 0;
  std::thread thread_;
};

#endif
