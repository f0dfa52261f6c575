// Socket plumbing shared by the TCP and UDP parts of the layer.
#ifndef ZOVOS_NET_H
#define ZOVOS_NET_H

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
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

// Who holds a record that its own thread and its callers share: the owner
// from create until destroy, the thread while it runs, and every call that
// may wait for the thread. The last one to let go frees the record, so a
// destroy made on the record's own thread never frees it under a caller
// that is still joining that thread.
class Holders {
 public:
  void take() { n_.fetch_add(1, std::memory_order_relaxed); }
  // True for the last holder, which then frees the record.
  bool drop() { return n_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  std::atomic<int> n_{1};  // the owner's
};

// A caller's hold on a record for the length of one call: taken on entry,
// dropped on return through Release, which frees the record for the last
// holder.
template <class T, void (*Release)(T *)>
class Held {
 public:
  explicit Held(T *r) : r_(r) { r_->holders.take(); }
  ~Held() { Release(r_); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

 private:
  T *r_;
};

// A thread that runs a loop. Several threads may stop one at the same time
// (a link's owner and its writer, say): exactly one of them joins it, since
// two joins of one thread abort or hang the process, and every other one
// waits until that join is over. The thread itself never joins or waits for
// itself; stopping from its own thread only asks it to end.
class LoopThread {
 public:
  // Starts fn; false while an earlier thread is still held or being joined.
  template <class F>
  bool start(F fn) {
    std::lock_guard<std::mutex> g(mx_);
    if (thread_.joinable() || joining_) return false;
    thread_ = std::thread(std::move(fn));
    id_ = thread_.get_id();
    return true;
  }
  // Returns once the thread has ended and been joined, by this caller or by
  // another one; at once when called on the thread itself or with none.
  void join();
  // From the thread itself: it runs on alone and frees its own record.
  void detach();
  // A thread was started and is not joined yet.
  bool running() const;
  bool is_self() const;

 private:
  mutable std::mutex mx_;
  std::condition_variable cv_;
  std::thread thread_;
  std::thread::id id_;  // kept while the join runs, so the thread knows itself
  bool joining_ = false;
};

}  // namespace zovos

#endif
