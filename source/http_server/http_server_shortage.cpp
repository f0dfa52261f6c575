// Descriptors: the process's limit, the reserve kept from the connections
// for the rest of the process (log files, the broker, devices, databases),
// and the connections that have not sent their whole request, which go,
// oldest first, when descriptors run short; and the bytes the unfinished
// heads hold.
#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <map>

#include "http_server_internal.h"
#include "zovos.h"

namespace {

// What the unfinished heads of the process cost at once: their bytes, and
// their connections and lines at what libevent keeps for them
// (HTTP_HEAD_CONN_COST, HTTP_HEAD_LINE_COST); far more than clients that
// send their head at once ever hold.
constexpr int64_t HEAD_BUDGET = 16 * 1024 * 1024;

std::once_flag s_raise_once;
std::atomic<int64_t> s_conns{0};
std::atomic<int64_t> s_conn_cap{std::numeric_limits<int64_t>::max()};
std::atomic<uint64_t> s_next_id{0};

struct head_entry {
  http_shed shed;
  int64_t bytes = 0;
};

std::mutex s_lists_lock;
// By their place in the order of accepts. Never destroyed: loops may still
// run while the process exits.
auto &s_heads = *new std::map<uint64_t, head_entry>;
int64_t s_head_bytes = 0;
auto &s_trickles = *new std::map<uint64_t, http_shed>;

void forget_head(std::map<uint64_t, head_entry>::iterator it) {
  s_head_bytes -= it->second.bytes;
  s_heads.erase(it);
}

}  // namespace

void http_fd_limit_raise() {
  std::call_once(s_raise_once, [] {
    struct rlimit lim = {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
      OS_LOG_E("getrlimit(RLIMIT_NOFILE) failed: %s", strerror(errno));
      return;
    }
    // The soft limit is 1024 on most systems, far below what the kernel
    // lets the process have: a few clients would otherwise use it up.
    if (lim.rlim_cur < lim.rlim_max) {
      struct rlimit raised = {lim.rlim_max, lim.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        OS_LOG_I("descriptor limit raised from %llu to %llu", static_cast<unsigned long long>(lim.rlim_cur),
                 static_cast<unsigned long long>(raised.rlim_cur));
        lim = raised;
      } else {
        OS_LOG_E("descriptor limit not raised from %llu to %llu: %s", static_cast<unsigned long long>(lim.rlim_cur),
                 static_cast<unsigned long long>(lim.rlim_max), strerror(errno));
      }
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int64_t>::max() / 2))
      return;
    auto limit = static_cast<int64_t>(lim.rlim_cur);
    s_conn_cap = limit - std::max<int64_t>(16, limit / 8);
  });
}

bool http_conns_open() {
  return ++s_conns > s_conn_cap.load(std::memory_order_relaxed);
}

void http_conns_close() {
  --s_conns;
}

uint64_t http_conn_new_id() {
  return ++s_next_id;
}

bool http_heads_add(uint64_t id, http_loop *loop, struct evhttp_connection *evcon) {
  std::lock_guard lock(s_lists_lock);
  try {
    s_heads.emplace(id, head_entry{http_shed{loop, evcon, id, HTTP_STAGE_HEAD}, 0});
    return true;
  } catch (...) {
    return false;
  }
}

void http_heads_remove(uint64_t id) {
  std::lock_guard lock(s_lists_lock);
  auto it = s_heads.find(id);
  if (it != s_heads.end()) forget_head(it);
}

void http_heads_grow(uint64_t id, size_t n) {
  std::lock_guard lock(s_lists_lock);
  auto it = s_heads.find(id);
  if (it == s_heads.end()) return;
  it->second.bytes += static_cast<int64_t>(n);
  s_head_bytes += static_cast<int64_t>(n);
  for (auto old = s_heads.begin(); s_head_bytes > HEAD_BUDGET && old != s_heads.end();) {
    if (old->first == id) {
      ++old;
      continue;
    }
    // Closed through the loop's mail even when it is this one: this runs
    // while libevent reads into another of its connections.
    http_loop_post_shed(old->second.shed);
    forget_head(old++);
  }
}

void http_trickles_add(uint64_t id, http_loop *loop, struct evhttp_connection *evcon) {
  std::lock_guard lock(s_lists_lock);
  try {
    s_trickles.emplace(id, http_shed{loop, evcon, id, HTTP_STAGE_BODY});
  } catch (...) {
    // Not kept: its request deadline still ends it.
  }
}

void http_trickles_remove(uint64_t id) {
  std::lock_guard lock(s_lists_lock);
  s_trickles.erase(id);
}

std::vector<http_shed> http_sheds_take(size_t n, uint64_t spare, http_loop *self, int *posted) {
  std::vector<http_shed> own;
  *posted = 0;
  try {
    own.reserve(n);
  } catch (...) {
    return own;
  }
  std::lock_guard lock(s_lists_lock);
  auto head = s_heads.begin();
  auto body = s_trickles.begin();
  while (own.size() + static_cast<size_t>(*posted) < n) {
    if (head != s_heads.end() && head->first == spare) ++head;
    if (body != s_trickles.end() && body->first == spare) ++body;
    bool heads_left = head != s_heads.end(), bodies_left = body != s_trickles.end();
    if (!heads_left && !bodies_left) break;
    http_shed shed;
    // The older of the two: a client that just connected may not have
    // sent its head yet, and must not go before one that has trickled for
    // long.
    if (heads_left && (!bodies_left || head->first < body->first)) {
      shed = head->second.shed;
      forget_head(head++);
    } else {
      shed = body->second;
      body = s_trickles.erase(body);
    }
    if (shed.loop == self) {
      own.push_back(shed);
    } else {
      http_loop_post_shed(shed);
      ++*posted;
    }
  }
  return own;
}

void http_heads_forget(http_loop *loop) {
  std::lock_guard lock(s_lists_lock);
  for (auto it = s_heads.begin(); it != s_heads.end();) {
    auto cur = it++;
    if (cur->second.shed.loop == loop) forget_head(cur);
  }
  std::erase_if(s_trickles, [loop](const auto &entry) { return entry.second.loop == loop; });
}
