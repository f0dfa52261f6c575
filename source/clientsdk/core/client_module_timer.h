// A module's periodic timer: made at the module's start-up, made again when
// its period changes (the modules' set_timer_period seams, with which tests
// run ten-second paths in milliseconds).
#ifndef ZOV_CLIENT_MODULE_TIMER_H
#define ZOV_CLIENT_MODULE_TIMER_H

#include <mutex>

#include "client_internal.h"

class client_module_timer {
 public:
  client_module_timer(int period_ms, const char *name) : period_(period_ms), name_(name) {}

  // 1 once the timer runs (later calls keep it), or 0 with QK_ERROR_TIMER.
  int start(os_timer_func fn) {
    std::lock_guard<std::mutex> g(mu_);
    fn_ = fn;
    if (tm_ == nullptr) tm_ = os_timer_create(fn_, period_, nullptr);
    if (tm_ == nullptr) {
      OS_LOG_E("%s == NULL", name_);
      client_set_error(QK_ERROR_TIMER);
      return 0;
    }
    return 1;
  }

  // At once when the timer runs, else from its start; ms <= 0 is ignored.
  void set_period(int ms) {
    if (ms <= 0) return;
    std::lock_guard<std::mutex> g(mu_);
    period_ = ms;
    if (tm_ == nullptr) return;
    os_timer_destroy(tm_);
    tm_ = os_timer_create(fn_, period_, nullptr);
  }

 private:
  std::mutex mu_;
  os_timer_t *tm_ = nullptr;
  os_timer_func fn_ = nullptr;
  int period_;
  const char *name_;
};

#endif
