// Socket plumbing shared by the TCP and UDP parts of the layer.
#ifndef ZOVOS_NET_H
#define ZOVOS_NET_H

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace zovos {

// An eventfd that interrupts a poll when a thread must stop.
class Waker {
 public:
  Waker();
  ~Waker();
  int fd() const { return fd_; }
  void wake();
  void drain();

 private:
  int fd_;
};

// Fills addr from a dotted address ("" or NULL: any) and port.
bool make_addr(const std::string &ip, int port, sockaddr_in &addr);
void addr_text(const sockaddr_in &addr, char ip[16], int *port);
bool set_nonblocking(int fd);

// A thread that runs a loop and can be stopped and joined from any thread but
// its own; stopping from its own thread only asks it to end.
struct LoopThread {
  std::thread thread;
  bool running() const { return thread.joinable(); }
  bool is_self() const { return thread.get_id() == std::this_thread::get_id(); }
};

}  // namespace zovos

#endif
