// Statement time-outs: a statement that runs past the query time-out is
// cancelled from a watch thread. Drivers differ in what they make of the
// ODBC time-out attribute (the MariaDB driver ignores it), but a cancel from
// another thread is what every driver supports, and it leaves the
// connection usable.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "sql_internal.h"
#include "zovos.h"

namespace {

struct watched {
  SQLHSTMT stmt;
  std::chrono::steady_clock::time_point deadline;
  bool cancelling = false;
  bool cancelled = false;
};

// Never destroyed: the watch thread may still wait on them while the
// process ends.
struct watch_state {
  std::mutex lock;
  std::condition_variable cv;
  std::map<const sqlserver *, watched> entries;
  bool thread_started = false;
};

watch_state &state() {
  static watch_state *s = new watch_state;
  return *s;
}

void watch_loop() {
  watch_state &s = state();
  std::unique_lock<std::mutex> lk(s.lock);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    watched *due = nullptr;
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto &[db, w] : s.entries) {
      if (w.cancelling || w.cancelled) continue;
      if (w.deadline <= now) {
        due = &w;
        break;
      }
      if (w.deadline < next) next = w.deadline;
    }
    if (!due) {
      if (next == std::chrono::steady_clock::time_point::max())
        s.cv.wait(lk);
      else
        s.cv.wait_until(lk, next);
      continue;
    }
    // The entry stays (and its statement with it) until the cancel has
    // returned: sql_watch_disarm waits for that.
    due->cancelling = true;
    SQLHSTMT stmt = due->stmt;
    lk.unlock();
    SQLCancel(stmt);
    lk.lock();
    due->cancelling = false;
    due->cancelled = true;
    s.cv.notify_all();
  }
}

}  // namespace

void sql_watch_arm(const sqlserver *db) {
  watch_state &s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  if (!s.thread_started) {
    std::thread(watch_loop).detach();
    s.thread_started = true;
  }
  watched w;
  w.stmt = db->stmt;
  w.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(sql_query_timeout());
  s.entries[db] = w;
  s.cv.notify_all();
}

bool sql_watch_disarm(const sqlserver *db) {
  watch_state &s = state();
  std::unique_lock<std::mutex> lk(s.lock);
  auto it = s.entries.find(db);
  if (it == s.entries.end()) return false;
  s.cv.wait(lk, [&] { return !it->second.cancelling; });
  bool cancelled = it->second.cancelled;
  s.entries.erase(it);
  return cancelled;
}
