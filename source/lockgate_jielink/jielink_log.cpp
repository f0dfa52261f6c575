// Log lines that one peer can repeat at will: counted, and written at most
// once a second each, the last second's count by a clock thread once that
// second has ended.
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include "jielink_internal.h"

namespace {

// Never destroyed: the listener and the record thread may still count while
// the process exits, and the clock waits on them then.
auto &s_waiting_lock = *new std::mutex;
auto &s_waiting_cv = *new std::condition_variable;
auto &s_waiting = *new std::unordered_set<jielink_burst *>;
std::once_flag s_clock_once;

// Sleeps while nothing waits: an idle site wakes no thread for it.
void clock_main() {
  for (;;) {
    std::vector<jielink_burst *> due;
    {
      std::unique_lock lock(s_waiting_lock);
      s_waiting_cv.wait(lock, [] { return !s_waiting.empty(); });
      // Just after the steady clock's next whole second, when the second
      // the waiting events came in has ended.
      auto next = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(1));
      s_waiting_cv.wait_until(lock, next, [] { return false; });
      try {
        due.assign(s_waiting.begin(), s_waiting.end());
      } catch (...) {
        continue;
      }
      s_waiting.clear();
    }
    for (jielink_burst *counter : due) {
      if (counter->flush()) continue;
      std::lock_guard lock(s_waiting_lock);
      try {
        s_waiting.insert(counter);
      } catch (...) {
      }
    }
  }
}

}  // namespace

std::string jielink_burst_text(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string jielink_log_head(const char *text, size_t most) {
  if (!text) return "";
  const size_t len = strlen(text);
  std::string head(text, std::min(len, most));
  // A line of the log stays one line whatever a peer put in its text.
  for (char &c : head)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (len > most) head += "... (" + std::to_string(len) + " bytes)";
  return head;
}

int64_t jielink_burst::now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void jielink_burst::write_locked(int64_t now) {
  if (others_ > 0)
    log_debug_ex(level_, file_, line_, "%d %s (%d of them from other addresses)", pending_, text_.c_str(), others_);
  else
    log_debug_ex(level_, file_, line_, "%d %s", pending_, text_.c_str());
  pending_ = others_ = 0;
  text_.clear();
  from_.clear();
  last_s_ = now;
}

bool jielink_burst::flush() {
  std::lock_guard lock(lock_);
  if (pending_ == 0) return true;
  const int64_t now = now_s();
  if (now == last_s_) return false;
  write_locked(now);
  return true;
}

void jielink_burst::remember() {
  std::call_once(s_clock_once, [] {
    try {
      std::thread(clock_main).detach();
    } catch (...) {
      // Without the clock, a second's count waits for the next event.
      OS_LOG_E("log clock thread not started");
    }
  });
  {
    std::lock_guard lock(s_waiting_lock);
    try {
      s_waiting.insert(this);
    } catch (...) {
      return;
    }
  }
  s_waiting_cv.notify_one();
}
