// Workers: the threads that run route handlers, fed from one queue per port
// (every server of the port adds its workers to it), and the shares of them
// that handlers waiting on a peer may hold.
#include <event2/buffer.h>
#include <event2/http.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>

#include "http_server_internal.h"
#include "zovos.h"

struct http_worker {
  std::thread thr;
  http_svr *owner = nullptr;
  bool stop = false;
};

struct http_pool {
  std::mutex lock;
  std::condition_variable cv;       // a job queued, or a worker told to stop
  std::condition_variable done_cv;  // a job finished
  std::deque<http_job *> queue;
  std::list<http_worker> threads;
  std::atomic<int> workers{0};
  // Jobs running per server whose loop accepted them.
  std::unordered_map<http_svr *, int> running;

  std::mutex peer_lock;
  std::unordered_map<std::string, int> peers;
  // Keyed by peer class and device, a zero between them.
  std::unordered_map<std::string, int> devices;
  int peer_total = 0;
};

namespace {

// Requests whose handlers run, with their jobs. Not thread_local: the
// library may be loaded with dlopen, and leak checkers trip over dynamic TLS.
std::mutex s_running_lock;
// Never destroyed: workers may still run while the process exits.
auto &s_running = *new std::unordered_map<struct evhttp_request *, http_job *>;

// A client that closed (or half-closed) its side no longer waits for the
// answer; nginx treats a half-close the same way.
bool client_gone(const http_job *job) {
  struct pollfd p = {job->fd, POLLRDHUP, 0};
  return job->fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool waited_too_long(const http_job *job) {
  auto waited = std::chrono::steady_clock::now() - job->arrived;
  return waited > std::chrono::seconds(job->loop_svr->limits.timeout_s);
}

// Why the request should not be acted on any more, or null.
const char *stale_reason(const http_job *job) {
  if (client_gone(job)) return "its client has gone";
  if (waited_too_long(job)) return "it waited longer than the time-out";
  return nullptr;
}

std::string device_key(const std::string &peer, const std::string &device) {
  std::string key = peer;
  key += '\0';
  key += device;
  return key;
}

void give_back(std::unordered_map<std::string, int> &counts, const std::string &key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

}  // namespace

void http_job_release_peer(http_job *job) {
  if (job->peer.empty()) return;
  http_pool *pool = job->pool;
  std::lock_guard lock(pool->peer_lock);
  give_back(pool->peers, job->peer);
  give_back(pool->devices, job->peer_device);
  pool->peer_total--;
  job->peer.clear();
  job->peer_device.clear();
}

namespace {

void run_job(http_job *job) {
  if (client_gone(job)) {
    OS_LOG_E("request dropped before its handler: its client has gone");
    http_loop_post(job->loop, job->req, 0, nullptr, nullptr);
    delete job;
    return;
  }
  if (waited_too_long(job)) {
    OS_LOG_E("request dropped before its handler: it waited longer than the time-out");
    http_loop_post(job->loop, job->req, 503, "Service Unavailable", evbuffer_new());
    delete job;
    return;
  }
  job->worker = std::this_thread::get_id();
  {
    std::lock_guard lock(s_running_lock);
    try {
      s_running[job->req] = job;
    } catch (...) {
      OS_LOG_F("s_running full");
    }
  }
  job->route.cb(job->req, job->route.arg);
  {
    std::lock_guard lock(s_running_lock);
    s_running.erase(job->req);
  }
  http_job_release_peer(job);
  if (!job->answered) {
    // Left as it is, the connection would never be read or closed again.
    OS_LOG_E("a handler left its request unanswered");
    struct evbuffer *body = evbuffer_new();
    http_loop_post(job->loop, job->req, 500, "Internal Server Error", body);
  }
  delete job;
}

void pool_main(http_pool *pool, http_worker *self) {
  for (;;) {
    http_job *job = nullptr;
    {
      std::unique_lock lock(pool->lock);
      pool->cv.wait(lock, [pool, self] { return self->stop || !pool->queue.empty(); });
      if (self->stop) return;
      job = pool->queue.front();
      pool->queue.pop_front();
      pool->running[job->loop_svr]++;
    }
    http_svr *from = job->loop_svr;
    run_job(job);
    {
      std::lock_guard lock(pool->lock);
      if (--pool->running[from] == 0) pool->running.erase(from);
    }
    pool->done_cv.notify_all();
  }
}

}  // namespace

std::shared_ptr<http_pool> http_pool_new() {
  return std::shared_ptr<http_pool>(new (std::nothrow) http_pool);
}

int http_pool_add_workers(http_pool *pool, http_svr *svr, int count) {
  int started = 0;
  std::lock_guard lock(pool->lock);
  for (int i = 0; i < count; i++) {
    try {
      http_worker &w = pool->threads.emplace_back();
      w.owner = svr;
      try {
        w.thr = std::thread(pool_main, pool, &w);
        started++;
      } catch (...) {
        pool->threads.pop_back();
      }
    } catch (...) {
    }
  }
  if (started < count) OS_LOG_E("%d of %d workers did not start", count - started, count);
  pool->workers += started;
  return started;
}

void http_pool_remove_server(http_pool *pool, http_svr *svr) {
  std::list<http_worker> leaving;
  {
    std::unique_lock lock(pool->lock);
    for (auto it = pool->threads.begin(); it != pool->threads.end();) {
      auto next = std::next(it);
      if (it->owner == svr) {
        it->stop = true;
        leaving.splice(leaving.end(), pool->threads, it);
      }
      it = next;
    }
    pool->workers -= static_cast<int>(leaving.size());
    // Requests of this server's loops go with the loops.
    auto gone = std::remove_if(pool->queue.begin(), pool->queue.end(), [svr](http_job *job) {
      if (job->loop_svr != svr) return false;
      delete job;
      return true;
    });
    pool->queue.erase(gone, pool->queue.end());
  }
  pool->cv.notify_all();
  for (http_worker &w : leaving) w.thr.join();
  // Workers of other servers may still run requests of this server's loops.
  std::unique_lock lock(pool->lock);
  pool->done_cv.wait(lock, [pool, svr] { return pool->running.count(svr) == 0; });
}

bool http_pool_is_own_thread(http_pool *pool) {
  auto self = std::this_thread::get_id();
  std::lock_guard lock(pool->lock);
  return std::any_of(pool->threads.begin(), pool->threads.end(),
                     [self](http_worker &w) { return w.thr.get_id() == self; });
}

void http_pool_push(http_pool *pool, http_job *job) {
  {
    std::lock_guard lock(pool->lock);
    try {
      pool->queue.push_back(job);
    } catch (...) {
      OS_LOG_F("queue.push_back failed");
    }
  }
  pool->cv.notify_one();
}

http_job *http_job_of(struct evhttp_request *req) {
  if (req == nullptr) return nullptr;
  std::lock_guard lock(s_running_lock);
  auto it = s_running.find(req);
  return it != s_running.end() && it->second->worker == std::this_thread::get_id() ? it->second : nullptr;
}

extern "C" int http_server_peer_enter_device(struct evhttp_request *req, const char *peer, const char *device) {
  http_job *job = http_job_of(req);
  if (job == nullptr || peer == nullptr || *peer == '\0') {
    OS_LOG_E("peer_enter outside its request's handler, or no peer");
    return 0;
  }
  if (!job->peer.empty()) {
    OS_LOG_E("the request already waits on %s", job->peer.c_str());
    return 0;
  }
  if (const char *why = stale_reason(job)) {
    OS_LOG_E("request not sent on to %s: %s", peer, why);
    return 0;
  }
  if (device == nullptr) device = "";
  http_pool *pool = job->pool;
  // A quarter of the workers (at least one) per device, half of them per
  // peer class, so that one hanging device leaves the others of its class
  // workers; all peers together leave a quarter free, so that routes that
  // wait on nothing stay served however many peers hang.
  int workers = pool->workers;
  int share = std::max(1, workers / 4);
  int class_share = std::max(share, workers / 2);
  int all_peers = std::max(1, workers - share);
  std::string key;
  try {
    key = device_key(peer, device);
  } catch (...) {
    OS_LOG_E("request refused: its peer could not be counted");
    return 0;
  }
  std::lock_guard lock(pool->peer_lock);
  auto in_class = pool->peers.find(peer);
  auto on_device = pool->devices.find(key);
  int n_class = in_class != pool->peers.end() ? in_class->second : 0;
  int n_device = on_device != pool->devices.end() ? on_device->second : 0;
  if (n_device >= share || n_class >= class_share || pool->peer_total >= all_peers) {
    OS_LOG_E("request refused: %d workers wait on %s %s, %d on %s, %d on all peers (shares %d, %d and %d of %d)",
             n_device, peer, device, n_class, peer, pool->peer_total, share, class_share, all_peers, workers);
    return 0;
  }
  try {
    // Everything that may allocate first, so that a failure counts nothing.
    std::string name = peer;
    int &class_count = pool->peers[peer];
    int &device_count = pool->devices[key];
    class_count++;
    device_count++;
    job->peer = std::move(name);
    job->peer_device = std::move(key);
  } catch (...) {
    OS_LOG_E("request refused: its peer could not be counted");
    return 0;
  }
  pool->peer_total++;
  return 1;
}

extern "C" int http_server_peer_enter(struct evhttp_request *req, const char *peer) {
  return http_server_peer_enter_device(req, peer, "");
}

extern "C" int http_server_peer_leave(struct evhttp_request *req) {
  http_job *job = http_job_of(req);
  if (job == nullptr || job->peer.empty()) return 0;
  http_job_release_peer(job);
  return 1;
}

extern "C" int http_server_request_stale(struct evhttp_request *req) {
  http_job *job = http_job_of(req);
  if (job == nullptr) return 0;
  if (const char *why = stale_reason(job)) {
    OS_LOG_E("request not acted on: %s", why);
    return 1;
  }
  return 0;
}
