// A transfer that waits on its peer's data: a peer that keeps the link open
// and sends nothing more would hold it for good, since only a link that
// drops is told. The module's timer counts its passes without data; at the
// module's bound the transfer is handled as a lost link. Passes rather than
// a clock: the module timer's period is the seam that runs the bound in
// milliseconds in tests.
#ifndef ZOV_CLIENT_STALL_H
#define ZOV_CLIENT_STALL_H

#include <atomic>

class client_stall {
 public:
  // Data came from the peer (any thread).
  void feed() { fed_.store(true, std::memory_order_relaxed); }

  // One pass of the module's timer (the timer's alone). waiting: the
  // transfer waits for data now (not paused, held or at its end). True once
  // `bound` passes in a row went by waiting without data; the count then
  // starts again.
  bool pass(bool waiting, int bound) {
    bool came = fed_.exchange(false, std::memory_order_relaxed);
    if (came || !waiting) {
      idle_ = 0;
      return false;
    }
    if (++idle_ < bound) return false;
    idle_ = 0;
    return true;
  }

 private:
  std::atomic<bool> fed_{false};
  int idle_ = 0;
};

#endif
