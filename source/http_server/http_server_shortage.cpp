// Descriptors: the process's limit, the reserve kept from the connections
// for the rest of the process (log files, the broker, devices, databases),
// and the connections that have not sent their whole request head, which go
// first, oldest first, when descriptors run short.
#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <map>

#include "http_server_internal.h"
#include "zovos.h"

namespace {

std::once_flag s_raise_once;
std::atomic<int64_t> s_conns{0};
std::atomic<int64_t> s_conn_cap{std::numeric_limits<int64_t>::max()};

std::mutex s_heads_lock;
uint64_t s_next_seq = 0;
// By their place in the order of accepts. Never destroyed: loops may still
// run while the process exits.
auto &s_heads = *new std::map<uint64_t, http_shed>;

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

uint64_t http_heads_add(http_loop *loop, struct evhttp_connection *evcon) {
  std::lock_guard lock(s_heads_lock);
  try {
    uint64_t seq = ++s_next_seq;
    s_heads.emplace(seq, http_shed{loop, evcon, seq});
    return seq;
  } catch (...) {
    return 0;
  }
}

void http_heads_remove(uint64_t seq) {
  if (seq == 0) return;
  std::lock_guard lock(s_heads_lock);
  s_heads.erase(seq);
}

std::vector<http_shed> http_heads_take(size_t n, uint64_t spare, http_loop *self, int *posted) {
  std::vector<http_shed> own;
  *posted = 0;
  try {
    own.reserve(n);
  } catch (...) {
    return own;
  }
  std::lock_guard lock(s_heads_lock);
  for (auto it = s_heads.begin(); it != s_heads.end() && n > 0;) {
    if (it->first == spare) {
      ++it;
      continue;
    }
    if (it->second.loop == self) {
      own.push_back(it->second);
    } else {
      http_loop_post_shed(it->second);
      ++*posted;
    }
    it = s_heads.erase(it);
    n--;
  }
  return own;
}

void http_heads_forget(http_loop *loop) {
  std::lock_guard lock(s_heads_lock);
  std::erase_if(s_heads, [loop](const auto &entry) { return entry.second.loop == loop; });
}
