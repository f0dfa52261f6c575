// Log lines that one peer can repeat at will (a refused push or request, a
// failed reply): counted, and written at most once a second each, the last
// second's count by a clock thread once that second has ended. Header only:
// each library that includes it keeps its own counters and clock.
#ifndef COMM_BURST_LOG_H
#define COMM_BURST_LOG_H

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "zovos.h"

// Counts the events of one log line: the first of a burst is written at
// once, the rest of its second when that second has ended (by the next
// event, or the clock thread when none comes), with their count and the
// address of the line's first event; events of other addresses counted
// into it are said to be there. A flood must become neither a flood of
// lines nor a count that goes unsaid.
class comm_burst {
 public:
  comm_burst(int level, const char *file, int line) : level_(level), file_(file), line_(line) {}
  // One event from `from` (an address, or ""); text() makes the line's text
  // (which names the address), called only when the text is needed.
  template <class F>
  void count(const char *from, F &&text) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!from) from = "";
    if (pending_++ == 0) {
      from_ = from;
      try {
        text_ = text();
      } catch (...) {
        // Out of memory: the count goes out without its text.
      }
    } else if (from_ != from) {
      others_++;
    }
    const int64_t now = now_s();
    if (now != last_s_) {
      write_locked(now);
      return;
    }
    if (pending_ > 1) return;
    lock.unlock();
    remember();
  }
  // Writes what waits once its second has ended (the clock thread); false
  // while its second lasts.
  bool flush() {
    std::lock_guard<std::mutex> lock(lock_);
    if (pending_ == 0) return true;
    const int64_t now = now_s();
    if (now == last_s_) return false;
    write_locked(now);
    return true;
  }

 private:
  static int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void write_locked(int64_t now) {
    if (others_ > 0)
      log_debug_ex(level_, file_, line_, "%d %s (%d of them from other addresses)", pending_, text_.c_str(), others_);
    else
      log_debug_ex(level_, file_, line_, "%d %s", pending_, text_.c_str());
    pending_ = others_ = 0;
    text_.clear();
    from_.clear();
    last_s_ = now;
  }
  inline void remember();

  const int level_;
  const char *const file_;
  const int line_;
  std::mutex lock_;
  int64_t last_s_ = 0;
  int pending_ = 0, others_ = 0;
  std::string text_, from_;
};

namespace comm_burst_clock {

// Never destroyed: threads may still count while the process exits, and the
// clock waits on them then.
inline std::mutex &lock = *new std::mutex;
inline std::condition_variable &cv = *new std::condition_variable;
inline std::unordered_set<comm_burst *> &waiting = *new std::unordered_set<comm_burst *>;

// Sleeps while nothing waits: an idle service wakes no thread for it.
inline void run() {
  for (;;) {
    std::vector<comm_burst *> due;
    {
      std::unique_lock<std::mutex> g(lock);
      cv.wait(g, [] { return !waiting.empty(); });
      // Just after the steady clock's next whole second, when the second
      // the waiting events came in has ended.
      auto next =
          std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
      cv.wait_until(g, next, [] { return false; });
      try {
        due.assign(waiting.begin(), waiting.end());
      } catch (...) {
        continue;
      }
      waiting.clear();
    }
    for (comm_burst *counter : due) {
      if (counter->flush()) continue;
      std::lock_guard<std::mutex> g(lock);
      try {
        waiting.insert(counter);
      } catch (...) {
      }
    }
  }
}

}  // namespace comm_burst_clock

inline void comm_burst::remember() {
  // Not std::call_once: it runs its callable through a standard-library
  // template that every library including this header exports under one
  // name, so all but the first library loaded would start that library's
  // clock instead of their own, and their counts would wait for a next
  // event that may never come. A local static's guard is the library's own.
  static const bool clock_started = [] {
    try {
      std::thread(comm_burst_clock::run).detach();
      return true;
    } catch (...) {
      // Without the clock, a second's count waits for the next event.
      OS_LOG_E("log clock thread not started");
      return false;
    }
  }();
  (void)clock_started;
  {
    std::lock_guard<std::mutex> g(comm_burst_clock::lock);
    try {
      comm_burst_clock::waiting.insert(this);
    } catch (...) {
      return;
    }
  }
  comm_burst_clock::cv.notify_one();
}

__attribute__((format(printf, 1, 2))) inline std::string comm_burst_text(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// At most `most` bytes of a text from outside, for a log line: control
// characters shown as '?', and the whole length said when it is cut.
inline std::string comm_log_head(const char *text, size_t most = 200) {
  if (!text) return "";
  const size_t len = strlen(text);
  std::string head(text, std::min(len, most));
  // A line of the log stays one line whatever a peer put in its text.
  for (char &c : head)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (len > most) head += "... (" + std::to_string(len) + " bytes)";
  return head;
}

// The same for `len` bytes that need not end in a zero (a message off a
// queue): a zero among them is shown as '?' too.
inline std::string comm_log_head_n(const char *text, size_t len, size_t most = 200) {
  if (!text) return "";
  std::string head(text, std::min(len, most));
  for (char &c : head)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (len > most) head += "... (" + std::to_string(len) + " bytes)";
  return head;
}

// Logs "<count> <text>" at `level` (1 info, 2 error) for the events of the
// call site, at most once a second. The counter is never destroyed: its
// clock may write while the process exits.
#define COMM_BURST_LOG(level, from, fmt, ...)                                             \
  do {                                                                                    \
    static comm_burst &s_burst = *new comm_burst(level, __FILE__, __LINE__);              \
    s_burst.count(from, [&] { return comm_burst_text(fmt __VA_OPT__(, ) __VA_ARGS__); }); \
  } while (0)
#define COMM_BURST_E(from, fmt, ...) COMM_BURST_LOG(2, from, fmt __VA_OPT__(, ) __VA_ARGS__)
#define COMM_BURST_I(from, fmt, ...) COMM_BURST_LOG(1, from, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif
