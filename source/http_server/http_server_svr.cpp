// Library start-up, servers and their worker threads.
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <signal.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "http_server_internal.h"
#include "zovos.h"

namespace {

constexpr int MIN_THR_NUM = 3;
constexpr int MAX_THR_NUM = 1024;
constexpr ev_ssize_t MAX_HEADERS_SIZE = 64 * 1024;
// libevent reads a time-out of 0 as none: a client that never sends would
// keep its connection for ever.
constexpr int DEFAULT_TIMEOUT = 60;

struct http_svr;

struct http_thr_info {
  std::thread thr;
  http_svr *svr = nullptr;
  struct evhttp *httpd = nullptr;
  struct event_base *base = nullptr;
  struct evhttp_bound_socket *handle = nullptr;
  struct evconnlistener *listener = nullptr;
  struct event *resume = nullptr;  // takes the next connection once this one is set up
};

struct http_svr {
  int port = 0;
  http_socket *socket = nullptr;
  int timeout = 0;
  std::shared_ptr<http_routes> routes;
  std::mutex thr_lock;
  std::vector<http_thr_info *> ls_http_thr_info;
};

std::mutex s_startup_lock;
// Live servers in creation order; also the registry that handles are checked
// against before use.
std::mutex s_svr_lock;
std::vector<http_svr *> s_ls_http_svr;
std::atomic<int64_t> s_max_body_size{1024 * 1024};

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

void http_worker_main(http_thr_info *thr) {
  if (thr == nullptr) {
    OS_LOG_E("thr == NULL");
    return;
  }
  if (thr->svr->socket->sfd == -1) {
    OS_LOG_E("svr->socket->sfd == -1");
    return;
  }
  if (thr->base == nullptr) {
    OS_LOG_E("thr->base == NULL");
    return;
  }
  event_base_loop(thr->base, EVLOOP_NO_EXIT_ON_EMPTY);
}

// One connection per wake-up: libevent's listener would otherwise accept
// every pending connection at once, and a worker that then enters a slow
// handler keeps the rest waiting while other workers idle.
struct bufferevent *http_worker_accepted(struct event_base *, void *arg) {
  auto *thr = static_cast<http_thr_info *>(arg);
  evconnlistener_disable(thr->listener);
  event_active(thr->resume, EV_TIMEOUT, 0);
  return nullptr;  // libevent's own socket bufferevent
}

void http_worker_resume(evutil_socket_t, short, void *arg) {
  evconnlistener_enable(static_cast<http_thr_info *>(arg)->listener);
}

void http_worker_free(http_thr_info *thr) {
  // Freeing the HTTP object frees its listener, which was made without
  // close-on-free: the shared socket stays open for the other workers.
  if (thr->httpd != nullptr) evhttp_free(thr->httpd);
  if (thr->resume != nullptr) event_free(thr->resume);
  if (thr->base != nullptr) event_base_free(thr->base);
  delete thr;
}

// A worker with its own loop and HTTP object accepting on the shared socket,
// started; null when any part of it could not be made.
http_thr_info *http_worker_start(http_svr *svr, int64_t max_body) {
  auto *thr = new (std::nothrow) http_thr_info;
  if (thr == nullptr) {
    OS_LOG_F("svr_child == NULL");
    return nullptr;
  }
  thr->svr = svr;
  // With a change list, the event changes of one loop pass (the listener's
  // disable and enable around each accept, a connection's read and write
  // switches) reach epoll merged, one call per descriptor. Only the shared
  // socket sits in several loops, and it is never closed while they run.
  struct event_config *cfg = event_config_new();
  if (cfg != nullptr) {
    event_config_set_flag(cfg, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
    thr->base = event_base_new_with_config(cfg);
    event_config_free(cfg);
  }
  if (thr->base == nullptr) {
    OS_LOG_E("base == NULL");
    http_worker_free(thr);
    return nullptr;
  }
  thr->httpd = evhttp_new(thr->base);
  if (thr->httpd == nullptr) {
    OS_LOG_E("httpd == NULL");
    http_worker_free(thr);
    return nullptr;
  }
  // evhttp_accept_socket_with_handle would close the shared socket when this
  // worker ends, so the listener is made here without close-on-free.
  thr->resume = event_new(thr->base, -1, 0, http_worker_resume, thr);
  thr->listener = evconnlistener_new(thr->base, nullptr, nullptr, 0, 0, svr->socket->sfd);
  if (thr->listener != nullptr && thr->resume != nullptr) thr->handle = evhttp_bind_listener(thr->httpd, thr->listener);
  if (thr->handle == nullptr) {
    OS_LOG_E("handle == NULL");
    if (thr->listener != nullptr) evconnlistener_free(thr->listener);
    http_worker_free(thr);
    return nullptr;
  }
  evhttp_set_bevcb(thr->httpd, http_worker_accepted, thr);
  evhttp_set_timeout(thr->httpd, svr->timeout > 0 ? svr->timeout : DEFAULT_TIMEOUT);
  evhttp_set_max_body_size(thr->httpd, max_body);
  evhttp_set_max_headers_size(thr->httpd, MAX_HEADERS_SIZE);
  evhttp_set_gencb(thr->httpd, http_routes_dispatch, svr->routes.get());
  try {
    thr->thr = std::thread(http_worker_main, thr);
  } catch (...) {
    http_worker_free(thr);
    return nullptr;
  }
  return thr;
}

// Stops every worker and waits for it; running handlers finish first.
void http_workers_stop(http_svr *svr) {
  std::lock_guard lock(svr->thr_lock);
  for (http_thr_info *thr : svr->ls_http_thr_info) {
    if (thr == nullptr) {
      OS_LOG_E("svr_thr == NULL");
      continue;
    }
    event_base_loopexit(thr->base, nullptr);
    if (thr->thr.joinable()) thr->thr.join();
    http_worker_free(thr);
  }
  svr->ls_http_thr_info.clear();
}

bool http_svr_is_own_worker(http_svr *svr) {
  std::lock_guard lock(svr->thr_lock);
  for (http_thr_info *thr : svr->ls_http_thr_info) {
    if (thr != nullptr && thr->thr.get_id() == std::this_thread::get_id()) return true;
  }
  return false;
}

}  // namespace

std::atomic<bool> s_is_startup{false};

extern "C" int http_server_startup(void) {
  std::lock_guard lock(s_startup_lock);
  if (s_is_startup) {
    OS_LOG_E("already startup!");
    return 1;
  }
  // A client that leaves before its reply is written must cost a failed
  // write, not the process.
  struct sigaction old = {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);

  if (!http_socket_table_init()) OS_LOG_F("s_socket_array == NULL");
  if (evthread_use_pthreads() != 0) OS_LOG_F("evthread_use_pthreads() failed");
  event_set_log_callback(http_log_cb);
  event_set_fatal_callback(http_fatal_cb);
  s_is_startup = true;
  return 1;
}

extern "C" int http_server_cleanup(void) {
  return 1;
}

extern "C" int http_server_set_max_body_size(int64_t bytes) {
  if (bytes <= 0 || bytes > INT32_MAX) {
    OS_LOG_E("bytes <= 0 || bytes > INT32_MAX");
    return 0;
  }
  s_max_body_size = bytes;
  return 1;
}

extern "C" intptr_t http_server_svr_create(int port, int timeout, int thr_num) {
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
  svr->timeout = timeout;
  {
    std::lock_guard lock(entry->lock);
    svr->routes = entry->routes;
  }

  int64_t max_body = s_max_body_size;
  {
    std::lock_guard lock(svr->thr_lock);
    for (int i = 0; i < thr_num; i++) {
      http_thr_info *thr = http_worker_start(svr, max_body);
      if (thr == nullptr) continue;
      try {
        svr->ls_http_thr_info.push_back(thr);
      } catch (...) {
        event_base_loopexit(thr->base, nullptr);
        thr->thr.join();
        http_worker_free(thr);
      }
    }
  }

  // A server without a single worker would hold the port and answer nobody.
  bool added = false;
  if (!svr->ls_http_thr_info.empty()) {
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
    http_workers_stop(svr);
    unbind_http_socket(svr->port);
    delete svr;
    return -1;
  }
  return reinterpret_cast<intptr_t>(svr);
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
    if (http_svr_is_own_worker(svr)) {
      OS_LOG_E("destroy from the server's own worker");
      return 0;
    }
    // Out of the registry first: from here on the handle is stale for every
    // other caller, and a second destroy of it is refused.
    s_ls_http_svr.erase(std::find(s_ls_http_svr.begin(), s_ls_http_svr.end(), svr));
  }
  http_workers_stop(svr);
  if (!unbind_http_socket(svr->port)) OS_LOG_E("!unbind_http_socket(svr->port)");
  delete svr;
  return 1;
}

extern "C" intptr_t http_server_svr_get(int port) {
  if (!s_is_startup) {
    OS_LOG_E("!s_is_startup");
    return -1;
  }
  http_socket *entry = http_socket_of(port);
  if (entry == nullptr) {
    OS_LOG_E("port < 0 || port > MAX_SOCKET_NUM");
    return -1;
  }
  {
    std::lock_guard lock(entry->lock);
    if (entry->sfd == -1) {
      OS_LOG_E("socket_fd->sfd == -1");
      return -1;
    }
  }
  std::lock_guard lock(s_svr_lock);
  for (http_svr *svr : s_ls_http_svr) {
    if (svr->socket == entry) return reinterpret_cast<intptr_t>(svr);
  }
  OS_LOG_E("svr == NULL");
  return -1;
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
