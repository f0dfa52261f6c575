// Statement time-outs: a statement that runs past the query time-out is
// cancelled from a watch thread. Drivers differ in what they make of the
// ODBC time-out attribute (the MariaDB driver ignores it), but a cancel from
// another thread is what every driver supports, and it leaves the
// connection usable.
//
// A cancel may itself wait on the silent server (the MariaDB driver opens a
// second link to it to kill the query), so each runs on a thread of its own:
// the watch thread goes on checking the other handles' deadlines, and a
// caller whose statement has ended waits for a cancel only briefly before
// handing it the statement and the connection to free when it returns.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "sql_internal.h"
#include "zovos.h"

namespace {

// How long a statement that has ended waits for its cancel: a healthy
// server answers a cancel at once.
constexpr std::chrono::milliseconds kCancelGrace{1000};

struct watched {
  SQLHSTMT stmt;
  SQLHDBC dbc;
  std::chrono::steady_clock::time_point deadline;
  bool cancelling = false;
  bool cancelled = false;
};

// Never destroyed: cancel threads may still use them while the process
// ends.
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

// The statement and the connection of a cancel that outlived its caller's
// wait; freed by the cancel's thread.
struct orphan {
  SQLHSTMT stmt;
  SQLHDBC dbc;
};

void free_orphan(const orphan &o) {
  SQLFreeHandle(SQL_HANDLE_STMT, o.stmt);
  SQLDisconnect(o.dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, o.dbc);
}

// Runs one cancel. The entry is found again by its statement: when the
// caller stopped waiting, the entry is gone and the handles are this
// thread's to free.
void cancel_one(const sqlserver *db, SQLHSTMT stmt, SQLHDBC dbc) {
  SQLCancel(stmt);
  watch_state &s = state();
  std::unique_lock<std::mutex> lk(s.lock);
  auto it = s.entries.find(db);
  if (it != s.entries.end() && it->second.stmt == stmt && it->second.cancelling) {
    it->second.cancelling = false;
    it->second.cancelled = true;
    s.cv.notify_all();
    return;
  }
  lk.unlock();
  free_orphan(orphan{stmt, dbc});
}

void watch_loop() {
  watch_state &s = state();
  std::unique_lock<std::mutex> lk(s.lock);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto &[db, w] : s.entries) {
      if (w.cancelling || w.cancelled) continue;
      if (w.deadline <= now) {
        w.cancelling = true;
        try {
          std::thread(cancel_one, db, w.stmt, w.dbc).detach();
        } catch (...) {
          // No thread for it: the driver's own read time-out still ends
          // the statement.
          OS_LOG_E("no thread for a statement's cancel");
          w.cancelling = false;
          w.cancelled = true;
        }
        continue;
      }
      if (w.deadline < next) next = w.deadline;
    }
    if (next == std::chrono::steady_clock::time_point::max())
      s.cv.wait(lk);
    else
      s.cv.wait_until(lk, next);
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
  w.dbc = db->dbc;
  w.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(sql_query_timeout());
  s.entries[db] = w;
  s.cv.notify_all();
}

sql_watch_result sql_watch_disarm(const sqlserver *db) {
  watch_state &s = state();
  std::unique_lock<std::mutex> lk(s.lock);
  auto it = s.entries.find(db);
  if (it == s.entries.end()) return SQL_WATCH_IN_TIME;
  s.cv.wait_for(lk, kCancelGrace, [&] { return !it->second.cancelling; });
  sql_watch_result r = it->second.cancelling  ? SQL_WATCH_HANDED_OFF
                       : it->second.cancelled ? SQL_WATCH_CANCELLED
                                              : SQL_WATCH_IN_TIME;
  s.entries.erase(it);
  return r;
}
