// Running on one CPU, to open the timing windows a busy machine opens: a
// thread taken off the CPU inside a step lets the others meet that step.
#pragma once

#include <sched.h>
#include <unistd.h>

namespace zovtest {

// Moves the calling thread, and every thread or process it starts from here
// on, to one of the CPUs it may run on. Which one depends on the process, so
// that test runs side by side do not all crowd onto the first CPU. False
// where the affinity cannot be set.
inline bool run_on_one_cpu() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  const int count = CPU_COUNT(&allowed);
  if (count == 0) return false;
  int pick = static_cast<int>(static_cast<unsigned>(getpid()) % static_cast<unsigned>(count));
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &allowed) || pick-- > 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

// One CPU for a scope; the CPUs the thread had are given back at its end.
class OneCpu {
 public:
  OneCpu() : saved_ok_(sched_getaffinity(0, sizeof saved_, &saved_) == 0), ok_(saved_ok_ && run_on_one_cpu()) {}
  ~OneCpu() {
    if (saved_ok_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCpu(const OneCpu &) = delete;
  OneCpu &operator=(const OneCpu &) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool saved_ok_;
  bool ok_;
};

}  // namespace zovtest
