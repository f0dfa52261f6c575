// Log lines of events that come in floods: counted, and written at most
// once a second each, the last second's count by a clock thread once that
// second has ended. The same thread watches the memory the guards hold
// fall idle after a wave (http_server_memory.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>

#include <condition_variable>

#include "http_server_internal.h"
#include "zovos.h"

namespace {

// Never destroyed: loops and workers may still count while the process
// exits, and the clock waits on them then.
auto &s_waiting_lock = *new std::mutex;
auto &s_waiting_cv = *new std::condition_variable;
// Counters with events not yet written.
auto &s_waiting = *new std::unordered_set<http_burst_count *>;
std::once_flag s_clock_once;
// Set while the memory the guards hold is watched (http_memory_tick).
bool s_memory_watch = false;

void clock_main() {
  for (;;) {
    std::vector<http_burst_count *> due;
    bool watch = false;
    {
      std::unique_lock lock(s_waiting_lock);
      s_waiting_cv.wait(lock, [] { return !s_waiting.empty() || s_memory_watch; });
      // Wakes just after the steady clock's next whole second, when the
      // second that the waiting events came in has ended.
      auto now = std::chrono::steady_clock::now();
      auto next = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1));
      s_waiting_cv.wait_until(lock, next, [] { return false; });
      try {
        due.assign(s_waiting.begin(), s_waiting.end());
      } catch (...) {
        continue;
      }
      s_waiting.clear();
      watch = s_memory_watch;
      s_memory_watch = false;
    }
    for (http_burst_count *counter : due) {
      // One that counted again within the same second waits for the next.
      if (!counter->flush()) {
        std::lock_guard lock(s_waiting_lock);
        try {
          s_waiting.insert(counter);
        } catch (...) {
        }
      }
    }
    if (watch && http_memory_tick()) {
      std::lock_guard lock(s_waiting_lock);
      s_memory_watch = true;
    }
  }
}

}  // namespace

std::string http_burst_text(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

void http_burst_count::note(const http_burst_source &from) {
  for (int i = 0; i < sources_n_; i++)
    if (sources_[i].addr == from.addr && sources_[i].port == from.port) return;
  if (sources_n_ < SOURCES_NAMED)
    sources_[sources_n_++] = from;
  else
    sources_more_ = true;
}

void http_burst_count::write(const std::string &text) {
  int n = pending_;
  pending_ = 0;
  last_s_ = now_s();
  text_.clear();
  // Fixed room: a line is written even where memory has run out.
  char from[SOURCES_NAMED * 40 + 64] = "";
  size_t at = 0;
  for (int i = 0; i < sources_n_ && at < sizeof(from); i++) {
    char addr[INET_ADDRSTRLEN] = "?";
    struct in_addr in = {htonl(sources_[i].addr)};
    inet_ntop(AF_INET, &in, addr, sizeof(addr));
    const char *sep = i == 0 ? " (from " : (i + 1 == sources_n_ && !sources_more_ ? " and " : ", ");
    int len = sources_[i].port != 0 ? snprintf(from + at, sizeof(from) - at, "%s%s on port %d", sep, addr, sources_[i].port)
                                    : snprintf(from + at, sizeof(from) - at, "%s%s", sep, addr);
    if (len > 0) at += static_cast<size_t>(len);
  }
  if (sources_n_ > 0 && at < sizeof(from))
    snprintf(from + at, sizeof(from) - at, "%s)", sources_more_ ? " and others" : "");
  sources_n_ = 0;
  sources_more_ = false;
  log_debug_ex(2, file_, line_, "%d %s%s", n, text.c_str(), from);
}

bool http_burst_count::flush() {
  std::lock_guard lock(lock_);
  if (pending_ == 0) return true;
  if (!due(now_s())) return false;
  std::string text = std::move(text_);
  write(text);
  return true;
}

void http_burst_clock_start() {
  std::call_once(s_clock_once, [] {
    try {
      std::thread(clock_main).detach();
    } catch (...) {
      // Without the clock, the last second's count waits for the next event.
      OS_LOG_E("log clock thread not started");
    }
  });
}

void http_clock_watch_memory() {
  {
    std::lock_guard lock(s_waiting_lock);
    s_memory_watch = true;
  }
  s_waiting_cv.notify_one();
}

void http_burst_count::remember() {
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
