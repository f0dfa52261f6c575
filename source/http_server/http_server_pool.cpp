// Workers: the threads that run route handlers, fed from one queue per port
// (every server of the port adds its workers to it), and the shares of them
// that handlers waiting on a peer may hold.
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <set>

#include "http_server_internal.h"
#include "zovos.h"

using http_time = std::chrono::steady_clock::time_point;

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

  // Handlers holding a share, by when they took it: per peer class, per
  // device (keyed by class and device, a zero between them) and in all.
  std::mutex peer_lock;
  std::unordered_map<std::string, std::multiset<http_time>> peers;
  std::unordered_map<std::string, std::multiset<http_time>> devices;
  std::multiset<http_time> peer_all;
  // Requests waiting for a full share, without a worker, in the order they
  // came (under peer_lock), and the earliest time one of them may be
  // refused (under lock; a free worker wakes then).
  std::list<http_job *> parked;
  http_time next_wake = http_time::max();

  // What no server removed: none is left once every server is.
  ~http_pool() {
    for (http_job *job : queue) delete job;
    for (http_job *job : parked) delete job;
  }
};

namespace {

// What each thread that runs handlers runs now: a worker its job, a loop a
// quick handler's request. Keyed by thread, never by the request's address:
// libevent makes the next request at the address of one just freed, while
// the worker that answered the first may not have let go of it yet. Not
// thread_local: the library may be loaded with dlopen, and leak checkers
// trip over dynamic TLS.
struct http_running {
  http_job *job = nullptr;
  struct evhttp_request *quick = nullptr;
  bool quick_answered = false;
};
std::mutex s_running_lock;
// Never destroyed: workers may still run while the process exits.
auto &s_running = *new std::unordered_map<std::thread::id, http_running>;

// A client that closed (or half-closed) its side no longer waits for the
// answer; nginx treats a half-close the same way. The link's lock keeps the
// loop from closing the socket (and its number going to another) meanwhile.
bool client_gone(const http_job *job) {
  std::lock_guard lock(job->link->lock);
  if (job->link->gone) return true;
  struct pollfd p = {job->link->fd, POLLRDHUP, 0};
  return job->link->fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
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

void give_back(std::multiset<http_time> &since, http_time at) {
  auto it = since.find(at);
  if (it != since.end()) since.erase(it);
}

void give_back(std::unordered_map<std::string, std::multiset<http_time>> &holders, const std::string &key,
               http_time at) {
  auto it = holders.find(key);
  if (it == holders.end()) return;
  give_back(it->second, at);
  if (it->second.empty()) holders.erase(it);
}

// A device that holds a worker longer than this is not answering in time.
constexpr auto k_in_time = std::chrono::seconds(1);

const std::multiset<http_time> &holders_of(const std::unordered_map<std::string, std::multiset<http_time>> &all,
                                           const std::string &key) {
  static const std::multiset<http_time> none;
  auto it = all.find(key);
  return it != all.end() ? it->second : none;
}

// The shares a request to a device of a class may take, under peer_lock.
struct share_state {
  int workers, share, class_share, all_peers;
  int n_device, n_class, n_all;
  bool room;
  http_time oldest;  // the longest holder of a full share; max when there is room
};

share_state shares_of(http_pool *pool, const std::string &name, const std::string &key) {
  share_state st{};
  // A quarter of the workers (at least one) per device, half of them per
  // peer class, so that one hanging device leaves the others of its class
  // workers; all peers together leave a quarter free, so that routes that
  // wait on nothing stay served however many peers hang.
  st.workers = pool->workers;
  st.share = std::max(1, st.workers / 4);
  st.class_share = std::max(st.share, st.workers / 2);
  st.all_peers = std::max(1, st.workers - st.share);
  const auto &on_device = holders_of(pool->devices, key);
  const auto &in_class = holders_of(pool->peers, name);
  st.n_device = static_cast<int>(on_device.size());
  st.n_class = static_cast<int>(in_class.size());
  st.n_all = static_cast<int>(pool->peer_all.size());
  st.room = st.n_device < st.share && st.n_class < st.class_share && st.n_all < st.all_peers;
  st.oldest = http_time::max();
  if (st.n_device >= st.share) st.oldest = std::min(st.oldest, *on_device.begin());
  if (st.n_class >= st.class_share) st.oldest = std::min(st.oldest, *in_class.begin());
  if (st.n_all >= st.all_peers) st.oldest = std::min(st.oldest, *pool->peer_all.begin());
  return st;
}

// Puts waiting requests back at the head of the queue, for the next free
// worker to run their handlers again; under peer_lock. A request whose
// server's workers have left goes instead, as http_pool_push refuses it:
// its loops are going, and nothing may run after them.
void requeue(http_pool *pool, const std::vector<http_job *> &jobs, http_time next_wake) {
  {
    std::lock_guard lock(pool->lock);
    for (http_job *job : jobs) {
      if (job->loop_svr->workers_gone) {
        delete job;
        continue;
      }
      job->parked = false;
      job->rerun = true;
      try {
        pool->queue.push_front(job);
      } catch (...) {
        OS_LOG_F("queue.push_front failed");
      }
    }
    pool->next_wake = std::min(pool->next_wake, next_wake);
  }
  pool->cv.notify_all();
}

// Takes the first waiting request that now has room in its shares; under
// peer_lock.
void wake_one_with_room(http_pool *pool) {
  for (auto it = pool->parked.begin(); it != pool->parked.end(); ++it) {
    if (!shares_of(pool, (*it)->park_class, (*it)->park_key).room) continue;
    http_job *job = *it;
    pool->parked.erase(it);
    requeue(pool, {job}, http_time::max());
    return;
  }
}

// Runs again the waiting requests whose shares' holders have held them too
// long by now (or whose time-out came): their handlers refuse them.
void wake_due(http_pool *pool) {
  std::lock_guard lock(pool->peer_lock);
  http_time now = std::chrono::steady_clock::now();
  std::vector<http_job *> due;
  http_time next = http_time::max();
  for (auto it = pool->parked.begin(); it != pool->parked.end();) {
    if ((*it)->park_until <= now) {
      try {
        due.push_back(*it);
      } catch (...) {
        OS_LOG_F("due.push_back failed");
      }
      it = pool->parked.erase(it);
    } else {
      next = std::min(next, (*it)->park_until);
      ++it;
    }
  }
  requeue(pool, due, next);
}

// Keeps a request whose handler returned to wait for its share.
void park(http_job *job) {
  http_pool *pool = job->pool;
  std::lock_guard lock(pool->peer_lock);
  if (shares_of(pool, job->park_class, job->park_key).room || std::chrono::steady_clock::now() >= job->park_until) {
    requeue(pool, {job}, http_time::max());
    return;
  }
  try {
    pool->parked.push_back(job);
  } catch (...) {
    OS_LOG_F("parked.push_back failed");
  }
  requeue(pool, {}, job->park_until);
}

}  // namespace

void http_job_release_peer(http_job *job) {
  if (job->peer.empty()) return;
  http_pool *pool = job->pool;
  {
    std::lock_guard lock(pool->peer_lock);
    give_back(pool->peers, job->peer, job->peer_since);
    give_back(pool->devices, job->peer_device, job->peer_since);
    give_back(pool->peer_all, job->peer_since);
    wake_one_with_room(pool);
  }
  job->peer.clear();
  job->peer_device.clear();
}

namespace {

void post_close(http_job *job) {
  http_answer a;
  a.close = true;
  http_loop_post(job->loop, job->serial, std::move(a));
}

void post_error(http_job *job, int code, const char *reason) {
  http_answer a;
  a.code = code;
  a.has_reason = true;
  a.reason = reason;
  http_loop_post(job->loop, job->serial, std::move(a));
}

void run_job(http_job *job) {
  // Clients that send and close at once can make thousands of these a
  // second.
  if (client_gone(job)) {
    HTTP_BURST_LOG("requests dropped before their handler: their client has gone");
    post_close(job);
    delete job;
    return;
  }
  // A request that waited for its share is refused by its handler, which
  // answers in the route's own way.
  if (!job->rerun && waited_too_long(job)) {
    HTTP_BURST_LOG("requests dropped before their handler: they waited longer than the time-out");
    post_error(job, 503, "Service Unavailable");
    delete job;
    return;
  }
  auto self = std::this_thread::get_id();
  {
    std::lock_guard lock(s_running_lock);
    try {
      s_running[self].job = job;
    } catch (...) {
      OS_LOG_F("s_running full");
    }
  }
  job->route.cb(job->req, job->route.arg);
  {
    std::lock_guard lock(s_running_lock);
    s_running.erase(self);
  }
  http_job_release_peer(job);
  if (job->parked && !job->answered) {
    park(job);
    return;
  }
  if (!job->answered) {
    // Left as it is, the connection would never be read or closed again.
    OS_LOG_E("a handler left its request unanswered");
    post_error(job, 500, "Internal Server Error");
  }
  delete job;
}

void pool_main(http_pool *pool, http_worker *self) {
  for (;;) {
    http_job *job = nullptr;
    {
      std::unique_lock lock(pool->lock);
      auto ready = [pool, self] {
        return self->stop || !pool->queue.empty() || pool->next_wake <= std::chrono::steady_clock::now();
      };
      while (!ready()) {
        if (pool->next_wake == http_time::max())
          pool->cv.wait(lock);
        else
          pool->cv.wait_until(lock, pool->next_wake);
      }
      if (self->stop) return;
      if (pool->queue.empty()) {
        pool->next_wake = http_time::max();
        lock.unlock();
        wake_due(pool);
        continue;
      }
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

// Drops the queued requests of svr's loops; under lock.
void drop_queued(http_pool *pool, http_svr *svr) {
  auto gone = std::remove_if(pool->queue.begin(), pool->queue.end(), [svr](http_job *job) {
    if (job->loop_svr != svr) return false;
    delete job;
    return true;
  });
  pool->queue.erase(gone, pool->queue.end());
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
    // Requests of this server's loops go with the loops, and those they
    // finish from now on are never queued.
    svr->workers_gone = true;
    drop_queued(pool, svr);
  }
  pool->cv.notify_all();
  for (http_worker &w : leaving) w.thr.join();
  // Workers of other servers may still run requests of this server's loops.
  {
    std::unique_lock lock(pool->lock);
    pool->done_cv.wait(lock, [pool, svr] { return pool->running.count(svr) == 0; });
  }
  // Requests of its loops that waited for a share (none is put back in the
  // queue any more: requeue drops them).
  std::lock_guard peer_lock(pool->peer_lock);
  std::lock_guard lock(pool->lock);
  for (auto it = pool->parked.begin(); it != pool->parked.end();) {
    if ((*it)->loop_svr != svr) {
      ++it;
      continue;
    }
    delete *it;
    it = pool->parked.erase(it);
  }
}

bool http_pool_is_own_thread(http_pool *pool) {
  auto self = std::this_thread::get_id();
  std::lock_guard lock(pool->lock);
  return std::any_of(pool->threads.begin(), pool->threads.end(),
                     [self](http_worker &w) { return w.thr.get_id() == self; });
}

bool http_pool_push(http_pool *pool, http_job *job) {
  {
    std::lock_guard lock(pool->lock);
    if (job->loop_svr->workers_gone) return false;
    try {
      pool->queue.push_back(job);
    } catch (...) {
      OS_LOG_F("queue.push_back failed");
      return false;
    }
  }
  pool->cv.notify_one();
  return true;
}

http_job *http_job_of(struct evhttp_request *req) {
  if (req == nullptr) return nullptr;
  std::lock_guard lock(s_running_lock);
  auto it = s_running.find(std::this_thread::get_id());
  return it != s_running.end() && it->second.job != nullptr && it->second.job->req == req ? it->second.job : nullptr;
}

void http_quick_enter(struct evhttp_request *req) {
  std::lock_guard lock(s_running_lock);
  try {
    s_running[std::this_thread::get_id()] = http_running{nullptr, req, false};
  } catch (...) {
    OS_LOG_F("s_running full");
  }
}

void http_quick_leave() {
  std::lock_guard lock(s_running_lock);
  s_running.erase(std::this_thread::get_id());
}

namespace {

// The calling thread's quick handler, when it runs for req and has not
// answered yet; under s_running_lock.
http_running *unanswered_quick(struct evhttp_request *req) {
  auto it = s_running.find(std::this_thread::get_id());
  if (it == s_running.end() || req == nullptr || it->second.quick != req || it->second.quick_answered) return nullptr;
  return &it->second;
}

}  // namespace

bool http_quick_take(struct evhttp_request *req) {
  std::lock_guard lock(s_running_lock);
  http_running *quick = unanswered_quick(req);
  if (quick == nullptr) return false;
  quick->quick_answered = true;
  return true;
}

bool http_quick_of(struct evhttp_request *req) {
  std::lock_guard lock(s_running_lock);
  return unanswered_quick(req) != nullptr;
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
    // A burst may name several peers and reasons: the line names its first.
    HTTP_BURST_LOG("requests not sent on to their peer, the first of them to %s: %s", peer, why);
    return 0;
  }
  if (device == nullptr) device = "";
  http_pool *pool = job->pool;
  std::string key, name;
  try {
    key = device_key(peer, device);
    name = peer;
  } catch (...) {
    OS_LOG_E("request refused: its peer could not be counted");
    return 0;
  }
  std::unique_lock lock(pool->peer_lock);
  // A full share refuses only while a handler in it has waited too long: a
  // device that answers in time frees its workers soon, and a request
  // beyond its share waits for one of them instead of failing. It waits
  // without its worker, which the other devices and the routes that wait on
  // nothing need meanwhile.
  share_state st = shares_of(pool, name, key);
  if (!st.room) {
    if (std::chrono::steady_clock::now() - st.oldest >= k_in_time) {
      // A crowd of requests to a hanging device meets this one after another.
      HTTP_BURST_LOG(
          "requests refused, the first of them while %d workers wait on %s %s, %d on %s, %d on all peers (shares %d, "
          "%d and %d of %d): a handler in a full share waits too long",
          st.n_device, peer, device, st.n_class, peer, st.n_all, st.share, st.class_share, st.all_peers, st.workers);
      return 0;
    }
    job->park_class = std::move(name);
    job->park_key = std::move(key);
    job->park_until = st.oldest + k_in_time;
    job->parked = true;
    return HTTP_SERVER_PEER_PARKED;
  }
  try {
    // Everything that may allocate first, so that a failure counts nothing.
    http_time now = std::chrono::steady_clock::now();
    auto &class_holders = pool->peers[name];
    auto &device_holders = pool->devices[key];
    auto c = class_holders.insert(now);
    try {
      auto d = device_holders.insert(now);
      try {
        pool->peer_all.insert(now);
      } catch (...) {
        device_holders.erase(d);
        throw;
      }
    } catch (...) {
      class_holders.erase(c);
      throw;
    }
    job->peer_since = now;
    job->peer = std::move(name);
    job->peer_device = std::move(key);
  } catch (...) {
    OS_LOG_E("request refused: its peer could not be counted");
    return 0;
  }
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
    HTTP_BURST_LOG("requests not acted on, the first of them: %s", why);
    return 1;
  }
  return 0;
}
