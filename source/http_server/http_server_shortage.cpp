// Descriptors: the process's limit, the reserve kept from the connections
// for the rest of the process (log files, the broker, devices, databases),
// the descriptors that rest holds, and the connections that have not sent
// their whole request, which go, oldest first, when descriptors run short;
// and the bytes the unfinished heads hold.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "http_server_internal.h"
#include "zovos.h"

namespace {

// What the unfinished heads of the process cost at once: their bytes, and
// their connections and lines at what libevent keeps for them
// (HTTP_HEAD_CONN_COST, HTTP_HEAD_LINE_COST); far more than clients that
// send their head at once ever hold.
constexpr int64_t HEAD_BUDGET = 16 * 1024 * 1024;

// However many descriptors the rest of the process holds, this many
// connections are served: the port stays open to a few clients, the way it
// does while accept fails.
constexpr int64_t MIN_CONNS = 16;
// How old the count of the process's descriptors may be when the
// connections are within a reserve of their cap, and when they are not.
// Other modules open and close descriptors at any time; the reserve covers
// what they open between two counts. Counts come no oftener than a hundred
// times their own length apart: a count takes a microsecond or so for each
// descriptor, and at a high limit a loop must not spend its time counting.
constexpr int64_t COUNT_NEAR_US = 50'000, COUNT_FAR_US = 1'000'000, COUNT_SPACING = 100;
// Within a reserve of the cap, at most this many slots are taken on one
// count: a burst of clients would otherwise take the rest of a cap counted
// before the process's modules opened theirs, faster than any period.
constexpr int64_t NEAR_TAKES = 8;

std::once_flag s_raise_once;
std::atomic<int64_t> s_limit{0};  // 0: no limit to keep a reserve of
std::atomic<int64_t> s_reserve{0};
// The descriptors of the process that are not connections, as last counted.
std::atomic<int64_t> s_others{0};
std::atomic<int64_t> s_counted_us{std::numeric_limits<int64_t>::min() / 2};
std::atomic<int64_t> s_count_took_us{0};
std::atomic<bool> s_counting{false};
std::atomic<bool> s_count_failed{false};
std::atomic<int64_t> s_near_takes{0};  // slots taken near the cap since the last count
// The connections' sockets that may be open, and the slots loops hold for
// the socket they accept next: a slot is taken before the accept and given
// back only once the socket is closed, so the connections never hold more
// than the cap, however the loops' accepts and closes interleave.
std::atomic<int64_t> s_slots{0};
// Sockets of connections set up, and of them those let go, ever: those
// set up before a count began and not let go before it ended were open
// throughout it, whatever else came and went meanwhile.
std::atomic<int64_t> s_set_up{0};
std::atomic<int64_t> s_let_go{0};
// Sockets let go (or let go by libevent) whose slots are not given back
// yet; and whether the last count met some, which it took for the rest's.
std::atomic<int64_t> s_unsettled{0};
std::atomic<bool> s_count_loose{false};
// Connections taken to be closed to make room and not closed yet: the room
// they make is not made again for the next accept.
std::atomic<int64_t> s_going{0};
std::atomic<uint64_t> s_next_id{0};

// A connection that has not sent its whole request is closed to make room
// only once it has been at it this long: a client's head or body may be on
// its way just after the accept, or just after the head, and closing it
// then would only make room for the next client to be closed in its turn,
// while those that hold their connections with whole requests stay.
constexpr auto SHED_AFTER = std::chrono::seconds(1);

struct head_entry {
  http_shed shed;
  uint32_t addr = 0;
  int64_t bytes = 0;
  std::chrono::steady_clock::time_point since;  // its accept
  uint64_t order = 0;                           // its place on its address's list
};

struct trickle_entry {
  http_shed shed;
  uint32_t addr = 0;
  std::chrono::steady_clock::time_point since;  // the end of its head
  uint64_t order = 0;
};

// The unfinished requests of one client address, each list in the order
// they joined it (so the order of their `since`): their id by their place.
// The choice of the next to close looks at each address's first and last
// only: a walk over every unfinished request for each close, under the
// lists' lock, took a core and held every connection's set-up with 55,000
// of them open.
struct addr_lists {
  std::map<uint64_t, uint64_t> heads, trickles;
};

std::mutex s_lists_lock;
// By their place in the order of accepts. Never destroyed: loops may still
// run while the process exits.
auto &s_heads = *new std::map<uint64_t, head_entry>;
int64_t s_head_bytes = 0;
auto &s_trickles = *new std::map<uint64_t, trickle_entry>;
auto &s_going_ids = *new std::unordered_set<uint64_t>;
// The bytes of heads each client address holds.
auto &s_head_addrs = *new std::unordered_map<uint32_t, int64_t>;
auto &s_addr_lists = *new std::unordered_map<uint32_t, addr_lists>;
uint64_t s_list_order = 0;

// Takes id off its address's list (heads or trickles).
void unlist(uint32_t addr, uint64_t order, bool head) {
  auto a = s_addr_lists.find(addr);
  if (a == s_addr_lists.end()) return;
  (head ? a->second.heads : a->second.trickles).erase(order);
  if (a->second.heads.empty() && a->second.trickles.empty()) s_addr_lists.erase(a);
}

// Puts id on its address's list; false (nothing changed) when it cannot.
bool enlist(uint32_t addr, uint64_t id, bool head, uint64_t *order) {
  try {
    auto &lists = s_addr_lists[addr];
    *order = ++s_list_order;
    try {
      (head ? lists.heads : lists.trickles).emplace(*order, id);
    } catch (...) {
      if (lists.heads.empty() && lists.trickles.empty()) s_addr_lists.erase(addr);
      throw;
    }
    return true;
  } catch (...) {
    return false;
  }
}

int64_t head_bytes_of(uint32_t addr) {
  auto it = s_head_addrs.find(addr);
  return it == s_head_addrs.end() ? 0 : it->second;
}

void forget_head(std::map<uint64_t, head_entry>::iterator it) {
  s_head_bytes -= it->second.bytes;
  auto a = s_head_addrs.find(it->second.addr);
  if (a != s_head_addrs.end() && (a->second -= it->second.bytes) <= 0) s_head_addrs.erase(a);
  unlist(it->second.addr, it->second.order, true);
  s_heads.erase(it);
}

void forget_trickle(std::map<uint64_t, trickle_entry>::iterator it) {
  unlist(it->second.addr, it->second.order, false);
  s_trickles.erase(it);
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The descriptors the process holds, or -1 when they cannot be counted (the
// count needs a descriptor of its own). One read of the kernel's list, about
// a microsecond for every ten descriptors.
int64_t count_descriptors() {
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int64_t n = 0;
  alignas(struct dirent64) char buf[8192];
  for (;;) {
    ssize_t got = getdents64(dir, buf, sizeof(buf));
    if (got <= 0) {
      if (got < 0) n = -1;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      auto *entry = reinterpret_cast<struct dirent64 *>(buf + at);
      if (entry->d_name[0] != '.') n++;
      at += entry->d_reclen;
    }
  }
  int err = errno;
  close(dir);
  errno = err;
  return n < 0 ? -1 : n - 1;  // not the list's own
}

// Counts what the rest of the process holds: all its descriptors less the
// connections' sockets that were surely open while the list was read. A
// socket accepted and not yet set up, or let go and not yet closed, counts
// with the rest for that count: the rest may so seem larger than it is for
// a while, never smaller.
// False when another loop counts now.
bool count_others() {
  if (s_counting.exchange(true)) return false;
  int64_t start = now_us();
  int64_t set_up = s_set_up.load();
  int64_t all = count_descriptors();
  int64_t let_go = s_let_go.load();
  s_count_loose = s_unsettled.load() > 0;
  s_near_takes = 0;
  s_counted_us = start;
  s_count_took_us = now_us() - start;
  if (all >= 0) {
    s_others = std::max<int64_t>(0, all - std::max<int64_t>(0, set_up - let_go));
  } else if (errno != EMFILE && errno != ENFILE && !s_count_failed.exchange(true)) {
    OS_LOG_E("descriptors of the process not counted (/proc/self/fd: %s): the reserve counts only the connections",
             strerror(errno));
  }
  s_counting = false;
  return true;
}

// The sockets the connections may hold: the limit less the reserve and
// what the rest of the process holds.
int64_t conn_cap(int64_t limit) {
  return std::max(MIN_CONNS,
                  limit - s_reserve.load(std::memory_order_relaxed) - s_others.load(std::memory_order_relaxed));
}

// Open connections per client address, over every port of the process.
http_addr_counts &addr_conns() {
  static http_addr_counts &counts = *new http_addr_counts;
  return counts;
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
    s_reserve = std::max<int64_t>(16, limit / 8);
    s_limit = limit;
    count_others();
  });
}

bool http_slot_take() {
  int64_t slots = s_slots.load();
  int64_t limit = s_limit.load(std::memory_order_relaxed);
  if (limit == 0) {
    ++s_slots;
    return true;
  }
  int64_t reserve = s_reserve.load(std::memory_order_relaxed);
  int64_t cap = conn_cap(limit);
  bool near = slots + reserve >= cap;
  int64_t age = now_us() - s_counted_us.load(std::memory_order_relaxed);
  int64_t period = std::max(near ? COUNT_NEAR_US : COUNT_FAR_US, COUNT_SPACING * s_count_took_us.load());
  // A count that took sockets about to close for the rest's is made again
  // sooner once they hold the connections back: a loop that closed many at
  // once would otherwise keep new clients waiting, or close unfinished
  // ones, for nothing.
  bool loose = slots >= cap && s_count_loose.load(std::memory_order_relaxed) &&
               age >= COUNT_SPACING * s_count_took_us.load(std::memory_order_relaxed);
  bool spent = near && s_near_takes.load() >= NEAR_TAKES;
  if (age >= std::min(COUNT_FAR_US, period) || loose || spent) {
    // Near the cap a slot waits for the count another loop makes.
    if (!count_others() && near) return false;
    cap = conn_cap(limit);
    near = slots + reserve >= cap;
  }
  while (slots < cap) {
    if (s_slots.compare_exchange_weak(slots, slots + 1)) {
      if (near) ++s_near_takes;
      return true;
    }
  }
  return false;
}

void http_slot_give() {
  --s_slots;
}

int64_t http_slots_short() {
  int64_t limit = s_limit.load(std::memory_order_relaxed);
  return limit == 0 ? 0 : s_slots.load() + 1 - s_going.load() - conn_cap(limit);
}

bool http_slots_owed() {
  return s_going.load() > 0;
}

void http_conns_set_up() {
  ++s_set_up;
}

bool http_conns_let_go(uint64_t id) {
  ++s_let_go;
  if (id == 0 || s_going.load() == 0) return false;
  std::lock_guard lock(s_lists_lock);
  return s_going_ids.erase(id) > 0;
}

void http_conns_closed(int64_t n, int64_t going) {
  // The slots first: for a moment the room still owed would otherwise be
  // made again.
  s_slots -= n;
  s_going -= going;
  s_unsettled -= n;
}

void http_conns_unsettled() {
  ++s_unsettled;
}

void http_conns_stay(uint64_t id) {
  if (s_going.load() == 0) return;
  std::lock_guard lock(s_lists_lock);
  if (s_going_ids.erase(id) > 0) --s_going;
}

int64_t http_addr_share_now() {
  int64_t limit = s_limit.load(std::memory_order_relaxed);
  return limit == 0 ? std::numeric_limits<int>::max() : http_addr_share(conn_cap(limit), MIN_CONNS);
}

bool http_addr_share_take(uint32_t addr) {
  return addr_conns().take(addr,
                           static_cast<int>(std::min<int64_t>(http_addr_share_now(), std::numeric_limits<int>::max())));
}

void http_addr_share_give(uint32_t addr) {
  addr_conns().give(addr);
}

uint64_t http_conn_new_id() {
  return ++s_next_id;
}

bool http_heads_add(uint64_t id, uint32_t addr, http_loop *loop, struct evhttp_connection *evcon) {
  std::lock_guard lock(s_lists_lock);
  uint64_t order = 0;
  if (!enlist(addr, id, true, &order)) return false;
  try {
    s_heads.emplace(
        id, head_entry{http_shed{loop, evcon, id, HTTP_STAGE_HEAD}, addr, 0, std::chrono::steady_clock::now(), order});
    return true;
  } catch (...) {
    unlist(addr, order, true);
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
  try {
    s_head_addrs[it->second.addr] += static_cast<int64_t>(n);
  } catch (...) {
    // Uncounted for its address, which so weighs less than it holds.
  }
  while (s_head_bytes > HEAD_BUDGET) {
    // The heads of the address that holds the most, the oldest first: an
    // address that reopens each head closed at once keeps all its heads
    // younger than a client's that comes a line at a time, which would so
    // be the oldest and go for good; by what they hold, theirs go.
    auto victim = s_heads.end();
    int64_t most = -1;
    for (auto &[addr, lists] : s_addr_lists) {
      // Its head longest on the list, other than the growing one.
      auto first = lists.heads.begin();
      if (first != lists.heads.end() && first->second == id) ++first;
      if (first == lists.heads.end()) continue;
      int64_t held = head_bytes_of(addr);
      if (held < most || (held == most && first->second > victim->first)) continue;
      auto other = s_heads.find(first->second);
      if (other == s_heads.end()) continue;
      most = held;
      victim = other;
    }
    if (victim == s_heads.end()) break;
    // Closed through the loop's mail even when it is this one: this runs
    // while libevent reads into another of its connections.
    http_loop_post_shed(victim->second.shed);
    forget_head(victim);
  }
}

void http_trickles_add(uint64_t id, uint32_t addr, http_loop *loop, struct evhttp_connection *evcon) {
  std::lock_guard lock(s_lists_lock);
  uint64_t order = 0;
  // Not kept when it cannot be: its request deadline still ends it.
  if (!enlist(addr, id, false, &order)) return;
  try {
    s_trickles.emplace(
        id, trickle_entry{http_shed{loop, evcon, id, HTTP_STAGE_BODY}, addr, std::chrono::steady_clock::now(), order});
  } catch (...) {
    unlist(addr, order, false);
  }
}

void http_trickles_remove(uint64_t id) {
  std::lock_guard lock(s_lists_lock);
  auto it = s_trickles.find(id);
  if (it != s_trickles.end()) forget_trickle(it);
}

std::vector<http_shed> http_sheds_take(size_t n, http_loop *self, int *posted) {
  std::vector<http_shed> own;
  *posted = 0;
  // The connections each address holds, less those taken here: an address
  // that reopens each connection closed at once keeps every one of its
  // unfinished requests younger than a client's upload at 64 KiB/s, which
  // would so be the oldest and go for good; by what the addresses hold,
  // theirs go and close one another.
  std::unordered_map<uint32_t, int> held;
  try {
    own.reserve(n);
    held = addr_conns().counts();
  } catch (...) {
    return own;
  }
  auto weight = [&held](uint32_t addr) {
    auto it = held.find(addr);
    return it == held.end() ? 0 : it->second;
  };
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(s_lists_lock);
  while (own.size() + static_cast<size_t>(*posted) < n) {
    // Those that have been at it for a second, of the address that holds
    // the most, the oldest first (a client that just connected may not
    // have sent its head yet, and must not go before one that has trickled
    // for long); none of an address that holds less than another with
    // requests not yet a second old.
    auto head = s_heads.end();
    auto body = s_trickles.end();
    int most = -1, most_young = -1;
    uint64_t first = 0;
    auto better = [&](uint32_t addr, uint64_t id) {
      int w = weight(addr);
      if (w < most || (w == most && id > first)) return false;
      most = w;
      first = id;
      return true;
    };
    // Each list holds its address's requests in the order of their since:
    // its first is its oldest, its last its youngest.
    for (auto &[addr, lists] : s_addr_lists) {
      if (!lists.heads.empty()) {
        auto first = s_heads.find(lists.heads.begin()->second);
        auto last = s_heads.find(lists.heads.rbegin()->second);
        if (last != s_heads.end() && now - last->second.since < SHED_AFTER)
          most_young = std::max(most_young, weight(addr));
        if (first != s_heads.end() && now - first->second.since >= SHED_AFTER && better(addr, first->first)) {
          head = first;
          body = s_trickles.end();
        }
      }
      if (!lists.trickles.empty()) {
        auto first = s_trickles.find(lists.trickles.begin()->second);
        auto last = s_trickles.find(lists.trickles.rbegin()->second);
        if (last != s_trickles.end() && now - last->second.since < SHED_AFTER)
          most_young = std::max(most_young, weight(addr));
        if (first != s_trickles.end() && now - first->second.since >= SHED_AFTER && better(addr, first->first)) {
          body = first;
          head = s_heads.end();
        }
      }
    }
    // An address that holds more has unfinished requests that will have
    // been at it for a second soon: the new client waits for one of them
    // rather than close one of a lighter address, which the heavier could
    // otherwise always make the only one old enough.
    if (most_young > most) break;
    http_shed shed;
    uint32_t addr = 0;
    if (body != s_trickles.end()) {
      shed = body->second.shed;
      addr = body->second.addr;
      forget_trickle(body);
    } else if (head != s_heads.end()) {
      shed = head->second.shed;
      addr = head->second.addr;
      forget_head(head);
    } else {
      break;
    }
    auto it = held.find(addr);
    if (it != held.end()) it->second--;
    try {
      if (s_going_ids.insert(shed.id).second) ++s_going;
    } catch (...) {
      // Counted until it closes: the next accept may take one more.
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
  for (auto it = s_trickles.begin(); it != s_trickles.end();) {
    auto cur = it++;
    if (cur->second.shed.loop == loop) forget_trickle(cur);
  }
}
