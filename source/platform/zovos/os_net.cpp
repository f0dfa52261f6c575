/*
 * Lets one thread end another's loop: a wake makes the eventfd readable so that a poll on it
 * returns, and join then waits for the loop to finish. The loop's handle, id and joining flag
 * change only under its mutex. The remaining helpers convert IPv4 addresses and set descriptor
 * flags.
 */
#include "os_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace zovos {

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}
void Waker::wake() {
  uint64_t one = 1;
  ssize_t r = write(fd_, &one, sizeof one);
  (void)r;
}
void Waker::drain() {
  uint64_t v;
  // One read takes the whole count: three wakes read as 3 and leave 0. With none pending it fails
  // at once instead of blocking.
  ssize_t r = read(fd_, &v, sizeof v);
  (void)r;
}

void LoopThread::join() {
  std::unique_lock<std::mutex> g(mx_);
  if (id_ == std::this_thread::get_id()) return;
  if (joining_) {
    cv_.wait(g, [this] { return !joining_; });
    return;
  }
  if (!thread_.joinable()) return;
  std::thread t = std::move(thread_);
  joining_ = true;
  // Unlocked while joining, since the ending thread may still call is_self, which takes this
  // mutex.
  g.unlock();
  t.join();
  g.lock();
  joining_ = false;
  id_ = std::thread::id();
  cv_.notify_all();
}

void LoopThread::detach() {
  std::lock_guard<std::mutex> g(mx_);
  if (id_ != std::this_thread::get_id() || !thread_.joinable()) return;
  // id_ stays set, so is_self still holds on the detached thread while running turns false.
  thread_.detach();
}

bool LoopThread::running() const {
  std::lock_guard<std::mutex> g(mx_);
  return thread_.joinable() || joining_;
}

bool LoopThread::is_self() const {
  std::lock_guard<std::mutex> g(mx_);
  return id_ == std::this_thread::get_id();
}

bool make_addr(const std::string &ip, int port, sockaddr_in &addr) {
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  // Checked before the cast, which would turn 65536 into port 0.
  if (port < 0 || port > 65535) return false;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (ip.empty() || ip == "0.0.0.0") {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1;
}

void addr_text(const sockaddr_in &addr, char ip[16], int *port) {
  if (ip) {
    if (!inet_ntop(AF_INET, &addr.sin_addr, ip, 16)) ip[0] = '\0';
  }
  if (port) *port = ntohs(addr.sin_port);
}

bool set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace zovos
