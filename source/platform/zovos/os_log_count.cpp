// Counted lines: the lines of one call site that outside input can repeat
// at will, written at most once a second with the number they stand for.
// The first of a burst goes out at once; the rest of its second is written
// once that second has ended, by the site's next line or, when none comes,
// by a clock thread of this library. A flood must not become a flood of log
// lines, nor its tail go unsaid.
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "os_internal.h"
#include "zovos.h"

struct os_log_counter {
  int level = OS_LOG_INFO;
  // Copied: a module that logs through a site may be unloaded while its
  // count still waits for the clock.
  std::string file;
  int line = 0;
  std::mutex lock;
  int64_t last_s = INT64_MIN;  // the second of the last line written
  uint64_t pending = 0;        // events not yet in a line
  std::string text;            // the first pending event's text
};

namespace {

// Never destroyed: modules may log while the process exits, and the clock
// thread waits on these then.
auto &s_lock = *new std::mutex;
auto &s_cv = *new std::condition_variable;
// Every site made, so that a site whose module was unloaded stays reachable.
auto &s_sites = *new std::vector<log_count_t *>;
// Sites with a count that waits for its second to end.
auto &s_waiting = *new std::unordered_set<log_count_t *>;
std::once_flag s_clock_once;

int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The caller holds site->lock.
void write_line(log_count_t *site, int64_t now) {
  uint64_t n = site->pending;
  site->pending = 0;
  site->last_s = now;
  if (n > 1)
    log_debug_ex(site->level, site->file.c_str(), site->line, "%s (and %llu more like it)", site->text.c_str(),
                 static_cast<unsigned long long>(n - 1));
  else
    log_debug_ex(site->level, site->file.c_str(), site->line, "%s", site->text.c_str());
  site->text.clear();
}

// Writes what waits once its second has ended; false when it has not.
bool flush(log_count_t *site) {
  std::lock_guard<std::mutex> g(site->lock);
  if (site->pending == 0) return true;
  int64_t now = now_s();
  if (now == site->last_s) return false;
  write_line(site, now);
  return true;
}

void clock_main() {
  for (;;) {
    std::vector<log_count_t *> due;
    {
      std::unique_lock<std::mutex> lk(s_lock);
      s_cv.wait(lk, [] { return !s_waiting.empty(); });
      // Wakes just after the steady clock's next whole second, when the
      // second the waiting events came in has ended.
      auto next = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(1));
      s_cv.wait_until(lk, next, [] { return false; });
      try {
        due.assign(s_waiting.begin(), s_waiting.end());
      } catch (...) {
        continue;
      }
      s_waiting.clear();
    }
    for (log_count_t *site : due) {
      if (flush(site)) continue;
      std::lock_guard<std::mutex> lk(s_lock);
      try {
        s_waiting.insert(site);
      } catch (...) {
      }
    }
  }
}

void remember(log_count_t *site) {
  std::call_once(s_clock_once, [] {
    try {
      std::thread(clock_main).detach();
    } catch (...) {
      // Without the clock a second's count waits for the site's next line.
      OS_LOG_E("log count clock thread not started");
    }
  });
  {
    std::lock_guard<std::mutex> lk(s_lock);
    try {
      s_waiting.insert(site);
    } catch (...) {
      return;
    }
  }
  s_cv.notify_one();
}

}  // namespace

namespace {

void count_v(log_count_t *site, unsigned n, const char *fmt, va_list ap) {
  if (!site) {
    // No site could be made: the line goes out uncounted.
    std::string text = zovos::vformat(fmt, ap);
    log_debug_ex(OS_LOG_ERROR, "", 0, "%s", text.c_str());
    return;
  }
  if (n == 0) return;
  bool wait_for_clock = false;
  {
    std::lock_guard<std::mutex> g(site->lock);
    bool first_pending = site->pending == 0;
    site->pending += n;
    int64_t now = now_s();
    bool due = now != site->last_s;
    // Only the first event of a second is formatted: the rest are counted.
    if (due || first_pending) {
      try {
        site->text = zovos::vformat(fmt, ap);
      } catch (...) {
        site->text.clear();  // out of memory: the count goes out without its text
      }
    }
    if (due) {
      write_line(site, now);
    } else if (first_pending) {
      wait_for_clock = true;
    }
  }
  if (wait_for_clock) remember(site);
}

}  // namespace

extern "C" {

ZOV_API log_count_t *log_count_site(int level, const char *file, int line) {
  try {
    auto *site = new os_log_counter;
    site->level = level;
    site->file = file ? file : "";
    site->line = line;
    std::lock_guard<std::mutex> lk(s_lock);
    s_sites.push_back(site);
    return site;
  } catch (...) {
    return nullptr;
  }
}

ZOV_API void log_count_ex(log_count_t *site, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  count_v(site, 1, fmt, ap);
  va_end(ap);
}

ZOV_API void log_count_n(log_count_t *site, unsigned n, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  count_v(site, n, fmt, ap);
  va_end(ap);
}

}  // extern "C"
