// Library start-up, servers and their worker threads.
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

#include "http_server_internal.h"
#include "zovos.h"

namespace {

constexpr int MIN_THR_NUM = 3;
constexpr int MAX_THR_NUM = 1024;
// libevent reads a time-out of 0 as none: a client that never sends would
// keep its connection for ever.
constexpr int DEFAULT_TIMEOUT = 60;
constexpr int DEFAULT_MAX_CONNS_PER_ADDR = 256;
// A client sends its request head at once; ten seconds leave room for a slow
// link, and a client that trickles its head holds its descriptor no longer.
constexpr int DEFAULT_HEAD_DEADLINE_MS = 10 * 1000;

std::mutex s_startup_lock;
// Live servers in creation order; also the registry that handles are checked
// against before use.
std::mutex s_svr_lock;
std::vector<http_svr *> s_ls_http_svr;
std::atomic<int64_t> s_max_body_size{1024 * 1024};
std::atomic<int> s_request_deadline_ms{0};
std::atomic<int> s_max_conns_per_addr{DEFAULT_MAX_CONNS_PER_ADDR};
std::atomic<int> s_head_deadline_ms{0};

const char *severity_name(int severity) {
  switch (severity) {
    case EVENT_LOG_DEBUG:
      return "debug";
    case EVENT_LOG_MSG:
      return "msg";
    case EVENT_LOG_WARN:
      return "warn";
    case EVENT_LOG_ERR:
      return "error";
    default:
      return "?";
  }
}

void http_log_cb(int severity, const char *msg) {
  if (severity == EVENT_LOG_ERR) OS_LOG_E("[%s] %s\n", severity_name(severity), msg);
}

void http_fatal_cb(int err) {
  OS_LOG_F("err:%d", err);
}

http_svr *find_live_locked(intptr_t handle) {
  auto it = std::find(s_ls_http_svr.begin(), s_ls_http_svr.end(), reinterpret_cast<http_svr *>(handle));
  return it == s_ls_http_svr.end() ? nullptr : *it;
}

// Stops the workers first: a handler still running may post its reply to a
// loop, and the loops then write it before they go.
void http_svr_stop(http_svr *svr) {
  std::lock_guard lock(svr->thr_lock);
  if (svr->pool != nullptr) http_pool_remove_server(svr->pool.get(), svr);
  for (http_loop *loop : svr->loops) http_loop_stop(loop);
  svr->loops.clear();
  svr->pool.reset();
}

bool http_svr_is_own_thread(http_svr *svr) {
  std::lock_guard lock(svr->thr_lock);
  if (svr->pool != nullptr && http_pool_is_own_thread(svr->pool.get())) return true;
  auto self = std::this_thread::get_id();
  return std::any_of(svr->loops.begin(), svr->loops.end(),
                     [self](http_loop *l) { return http_loop_thread(l) == self; });
}

}  // namespace

std::atomic<bool> s_is_startup{false};

extern "C" int http_server_startup(void) {
  std::lock_guard lock(s_startup_lock);
  if (s_is_startup) {
    // The service manager and the JieLink listener both start the library;
    // the second start is a success and must not read as a failure.
    OS_LOG_I("already startup!");
    return 1;
  }
  // A client that leaves before its reply is written must cost a failed
  // write, not the process.
  os_signal_ignore_if_default(SIGPIPE);

  if (!http_socket_table_init()) OS_LOG_F("s_socket_array == NULL");
  http_fd_limit_raise();
  http_burst_clock_start();
  if (evthread_use_pthreads() != 0) OS_LOG_F("evthread_use_pthreads() failed");
  event_set_log_callback(http_log_cb);
  event_set_fatal_callback(http_fatal_cb);
  s_is_startup = true;
  return 1;
}

extern "C" int http_server_cleanup(void) {
  return 1;
}

namespace {

// Stores a setting after checking its range; logs the check that failed.
template <class T, class V>
int set_setting(std::atomic<T> &to, V value, V low, V high, const char *refused) {
  if (value < low || value > high) {
    OS_LOG_E("%s", refused);
    return 0;
  }
  to = static_cast<T>(value);
  return 1;
}

}  // namespace

extern "C" int http_server_set_max_body_size(int64_t bytes) {
  return set_setting(s_max_body_size, bytes, int64_t{1}, int64_t{INT32_MAX}, "bytes <= 0 || bytes > INT32_MAX");
}

extern "C" int http_server_set_request_deadline(int ms) {
  return set_setting(s_request_deadline_ms, ms, 0, INT_MAX, "ms < 0");
}

extern "C" int http_server_set_head_deadline(int ms) {
  return set_setting(s_head_deadline_ms, ms, 0, INT_MAX, "ms < 0");
}

extern "C" int http_server_set_body_budget(int64_t bytes) {
  if (bytes <= 0) {
    OS_LOG_E("bytes <= 0");
    return 0;
  }
  http_bodies().set_bound(bytes);
  return 1;
}

extern "C" int http_server_set_memory_idle(int ms) {
  if (ms < 0) {
    OS_LOG_E("ms < 0");
    return 0;
  }
  http_memory_set_idle(ms);
  return 1;
}

extern "C" int http_server_set_max_conns_per_addr(int conns) {
  return set_setting(s_max_conns_per_addr, conns, 1, INT_MAX, "conns <= 0");
}

extern "C" int http_server_workers_bound(int thr_num, const char *what) {
  if (thr_num <= MAX_THR_NUM) return thr_num;
  OS_LOG_E("%s %d above %d, %d used", what ? what : "worker count", thr_num, MAX_THR_NUM, MAX_THR_NUM);
  return MAX_THR_NUM;
}

extern "C" intptr_t http_server_svr_create_stopped(int port, int timeout, int thr_num) {
  if (!s_is_startup) {
    OS_LOG_E("!s_is_startup");
    return -1;
  }
  if (port < 0 || port > MAX_SOCKET_NUM) {
    OS_LOG_E("port < 0 || port > MAX_SOCKET_NUM");
    return -1;
  }
  if (timeout < 0) {
    OS_LOG_E("timeout < 0 ");
    return -1;
  }
  if (thr_num > MAX_THR_NUM) {
    OS_LOG_E("thr_num > %d", MAX_THR_NUM);
    return -1;
  }
  thr_num = std::max(thr_num, static_cast<int>(MIN_THR_NUM));

  http_socket *entry = bind_http_socket(port);
  if (entry == nullptr) {
    OS_LOG_E("bind_http_socket(port) == -1");
    return -1;
  }
  auto *svr = new (std::nothrow) http_svr;
  if (svr == nullptr) OS_LOG_F("http_svr == NULL");
  svr->port = static_cast<int>(entry - http_socket_of(0));
  svr->socket = entry;
  svr->limits.timeout_s = timeout > 0 ? timeout : DEFAULT_TIMEOUT;
  svr->limits.max_body = s_max_body_size;
  svr->limits.deadline_ms = s_request_deadline_ms > 0 ? s_request_deadline_ms.load() : svr->limits.timeout_s * 1000;
  int head_ms = s_head_deadline_ms > 0 ? s_head_deadline_ms.load() : DEFAULT_HEAD_DEADLINE_MS;
  svr->limits.head_ms = std::min(head_ms, svr->limits.deadline_ms);
  svr->limits.max_conns_per_addr = s_max_conns_per_addr;
  {
    std::lock_guard lock(entry->lock);
    svr->routes = entry->routes;
    if (entry->pool == nullptr) entry->pool = http_pool_new();
    svr->pool = entry->pool;
  }
  svr->addrs = entry->addrs;
  http_bodies().serve_body_limit(svr->limits.max_body);

  // Loops only read requests and write replies, so a few of them keep up
  // with any number of workers.
  int loops = std::min(thr_num, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  bool has_workers = false;
  {
    std::lock_guard lock(svr->thr_lock);
    has_workers = svr->pool != nullptr && http_pool_add_workers(svr->pool.get(), svr, thr_num) > 0;
    for (int i = 0; has_workers && i < loops; i++) {
      http_loop *loop = http_loop_start(svr);
      if (loop == nullptr) continue;
      try {
        svr->loops.push_back(loop);
      } catch (...) {
        http_loop_stop(loop);
      }
    }
  }

  // A server without a single worker would hold the port and answer nobody.
  bool added = false;
  if (has_workers && !svr->loops.empty()) {
    std::lock_guard lock(s_svr_lock);
    try {
      s_ls_http_svr.push_back(svr);
      added = true;
    } catch (...) {
    }
  } else {
    OS_LOG_E("no worker started on port %d", svr->port);
  }
  if (!added) {
    http_svr_stop(svr);
    unbind_http_socket(svr->port);
    delete svr;
    return -1;
  }
  return reinterpret_cast<intptr_t>(svr);
}

extern "C" int http_server_svr_start(intptr_t handle) {
  std::lock_guard lock(s_svr_lock);
  http_svr *svr = find_live_locked(handle);
  if (svr == nullptr) {
    OS_LOG_E("svr == NULL");
    return 0;
  }
  if (svr->accepting.exchange(true)) return 1;
  std::lock_guard thr_lock(svr->thr_lock);
  for (http_loop *loop : svr->loops) http_loop_accept(loop);
  return 1;
}

extern "C" intptr_t http_server_svr_create(int port, int timeout, int thr_num) {
  intptr_t svr = http_server_svr_create_stopped(port, timeout, thr_num);
  if (svr != -1) http_server_svr_start(svr);
  return svr;
}

extern "C" int http_server_svr_destroy(intptr_t handle) {
  if (!s_is_startup) {
    OS_LOG_E("!s_is_startup");
    return 0;
  }
  if (handle == -1) {
    OS_LOG_E("server_fd == -1");
    return 0;
  }
  if (handle == 0) return 1;

  http_svr *svr = nullptr;
  {
    std::lock_guard lock(s_svr_lock);
    svr = find_live_locked(handle);
    if (svr == nullptr) {
      OS_LOG_E("svr == NULL");
      return 0;
    }
    // Joining our own thread would never return.
    if (http_svr_is_own_thread(svr)) {
      OS_LOG_E("destroy from the server's own worker");
      return 0;
    }
    // Out of the registry first: from here on the handle is stale for every
    // other caller, and a second destroy of it is refused.
    s_ls_http_svr.erase(std::find(s_ls_http_svr.begin(), s_ls_http_svr.end(), svr));
  }
  http_svr_stop(svr);
  if (!unbind_http_socket(svr->port)) OS_LOG_E("!unbind_http_socket(svr->port)");
  delete svr;
  return 1;
}

namespace {

// The server bound to port, or -1; logs why when asked to.
intptr_t svr_of_port(int port, bool log) {
  if (!s_is_startup) {
    if (log) OS_LOG_E("!s_is_startup");
    return -1;
  }
  http_socket *entry = http_socket_of(port);
  if (entry == nullptr) {
    if (log) OS_LOG_E("port < 0 || port > MAX_SOCKET_NUM");
    return -1;
  }
  {
    std::lock_guard lock(entry->lock);
    if (entry->sfd == -1) {
      if (log) OS_LOG_E("socket_fd->sfd == -1");
      return -1;
    }
  }
  std::lock_guard lock(s_svr_lock);
  for (http_svr *svr : s_ls_http_svr) {
    if (svr->socket == entry) return reinterpret_cast<intptr_t>(svr);
  }
  if (log) OS_LOG_E("svr == NULL");
  return -1;
}

}  // namespace

extern "C" intptr_t http_server_svr_get(int port) {
  return svr_of_port(port, true);
}

extern "C" int http_server_port_is_served(int port) {
  return svr_of_port(port, false) != -1;
}

extern "C" int http_server_svr_get_port(intptr_t handle) {
  std::lock_guard lock(s_svr_lock);
  http_svr *svr = find_live_locked(handle);
  return svr == nullptr ? -1 : svr->port;
}

std::shared_ptr<http_routes> http_server_routes_of(intptr_t handle) {
  if (handle == 0) {
    OS_LOG_E("svr == NULL");
    return nullptr;
  }
  std::lock_guard lock(s_svr_lock);
  http_svr *svr = find_live_locked(handle);
  if (svr == nullptr) {
    OS_LOG_E("svr == NULL");
    return nullptr;
  }
  return svr->routes;
}
