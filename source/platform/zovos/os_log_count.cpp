// Counted lines: the lines of one call site that outside input can repeat
// at will, written at most once a second with the number they stand for.
// The first of a burst goes out at once; the rest of its second is written
// once that second has ended, by the site's next line or, when none comes,
// by the clock thread of this library, one for every module of the process.
// A flood must not become a flood of log lines, nor its tail go unsaid.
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
  int form = LOG_COUNT_MORE;
  // Copied: a module that logs through a site may be unloaded while its
  // count still waits for the clock.
  std::string file;
  int line = 0;
  std::mutex lock;
  int64_t last_s = INT64_MIN;  // the second of the last line written
  uint64_t pending = 0;        // events not yet in a line
  uint64_t others = 0;         // of them, from another address than the first's
  std::string text;            // the first pending event's text
  std::string from;            // and its address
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
  const unsigned long long n = site->pending, others = site->others;
  site->pending = site->others = 0;
  site->last_s = now;
  const char *file = site->file.c_str();
  if (site->form == LOG_COUNT_LEAD) {
    if (others > 0)
      log_debug_ex(site->level, file, site->line, "%llu %s (%llu of them from other addresses)", n, site->text.c_str(),
                   others);
    else
      log_debug_ex(site->level, file, site->line, "%llu %s", n, site->text.c_str());
  } else if (n > 1) {
    log_debug_ex(site->level, file, site->line, "%s (and %llu more like it)", site->text.c_str(), n - 1);
  } else {
    log_debug_ex(site->level, file, site->line, "%s", site->text.c_str());
  }
  site->text.clear();
  site->from.clear();
}

// The text of a site's event; the lead form's lines stay short whatever
// their arguments.
std::string event_text(const log_count_t *site, const char *fmt, va_list ap) {
  if (site->form != LOG_COUNT_LEAD) return zovos::vformat(fmt, ap);
  char buf[512];
  if (vsnprintf(buf, sizeof buf, fmt, ap) < 0) return {};
  return buf;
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

void count_v(log_count_t *site, const char *from, unsigned n, const char *fmt, va_list ap) {
  if (!site) {
    // No site could be made: the line goes out uncounted.
    std::string text = zovos::vformat(fmt, ap);
    log_debug_ex(OS_LOG_ERROR, "", 0, "%s", text.c_str());
    return;
  }
  if (n == 0) return;
  if (!from) from = "";
  bool wait_for_clock = false;
  {
    std::lock_guard<std::mutex> g(site->lock);
    bool first_pending = site->pending == 0;
    // Only the first pending event is formatted: the rest are counted into
    // its line.
    if (first_pending) {
      try {
        site->text = event_text(site, fmt, ap);
        site->from = from;
      } catch (...) {
        // Out of memory: the count goes out without its text.
        site->text.clear();
        site->from.clear();
      }
    } else if (site->from != from) {
      site->others += n;
    }
    site->pending += n;
    int64_t now = now_s();
    if (now != site->last_s) {
      write_line(site, now);
    } else if (first_pending) {
      wait_for_clock = true;
    }
  }
  if (wait_for_clock) remember(site);
}

}  // namespace

extern "C" {

ZOV_API log_count_t *log_count_site_as(int level, const char *file, int line, int form) {
  try {
    auto *site = new os_log_counter;
    site->level = level;
    site->form = form == LOG_COUNT_LEAD ? LOG_COUNT_LEAD : LOG_COUNT_MORE;
    site->file = file ? file : "";
    site->line = line;
    std::lock_guard<std::mutex> lk(s_lock);
    s_sites.push_back(site);
    return site;
  } catch (...) {
    return nullptr;
  }
}

ZOV_API log_count_t *log_count_site(int level, const char *file, int line) {
  return log_count_site_as(level, file, line, LOG_COUNT_MORE);
}

ZOV_API void log_count_ex(log_count_t *site, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  count_v(site, nullptr, 1, fmt, ap);
  va_end(ap);
}

ZOV_API void log_count_n(log_count_t *site, unsigned n, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  count_v(site, nullptr, n, fmt, ap);
  va_end(ap);
}

ZOV_API void log_count_from(log_count_t *site, const char *from, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  count_v(site, from, 1, fmt, ap);
  va_end(ap);
}

}  // extern "C"
