// Memory that clients can make the process hold before a handler runs:
// the bytes of unfinished bodies, against one bound for the whole process,
// and what is given back to the system once a wave of them has gone.
#include <malloc.h>

#include <atomic>

#include "http_server_internal.h"

namespace {

// A body whose last bytes came this long ago has stalled: a client that
// sends its body sends it without a pause of a second, and one that holds
// it unfinished gives way to bodies that are being sent.
constexpr auto STALLED = std::chrono::seconds(1);

// A wave that made heads and bodies hold this much is worth giving back
// once they hold less than IDLE again. glibc keeps what is freed for the
// next allocation, in one arena per thread that allocated, and gives back
// only the top of the main one: the memory of a wave shed would stay with
// the process for good, and the next wave's in other arenas add to it.
constexpr int64_t WATCH_FROM = 4 * 1024 * 1024;
constexpr int64_t IDLE = 1024 * 1024;

std::atomic<int64_t> s_heads{0};
std::atomic<bool> s_watching{false};

}  // namespace

// The sanitizers' allocators keep freed memory themselves and do not
// answer malloc_trim; this is theirs, absent from a build without them.
extern "C" __attribute__((weak)) void __sanitizer_purge_allocator();

namespace {

int64_t guarded() {
  return s_heads.load(std::memory_order_relaxed) + http_bodies().held();
}

}  // namespace

http_body_budget &http_bodies() {
  static http_body_budget &bodies = *new http_body_budget;
  return bodies;
}

void http_body_budget::set_bound(int64_t bytes) {
  std::lock_guard lock(lock_);
  bound_ = bytes;
}

void http_body_budget::serve_body_limit(int64_t max_body) {
  std::lock_guard lock(lock_);
  // A body counts with its head.
  max_body_ = std::max(max_body_, max_body + HTTP_HEAD_MAX_COST);
}

int64_t http_body_budget::limit() {
  std::lock_guard lock(lock_);
  return limit_locked();
}

int64_t http_body_budget::share() {
  std::lock_guard lock(lock_);
  return share_locked();
}

http_body_budget::holder *http_body_budget::victim(uint64_t self_id, const holder &self,
                                                   std::chrono::steady_clock::time_point now, uint64_t *id) {
  holder *stalled = nullptr, *largest = nullptr;
  uint64_t stalled_id = 0, largest_id = 0;
  for (auto &[key, h] : conns_) {
    if (key == self_id || !h.open || h.closing) continue;
    if (now - h.last >= STALLED) {
      if (stalled == nullptr || h.last < stalled->last) {
        stalled = &h;
        stalled_id = key;
      }
    } else if (h.held > self.held && (largest == nullptr || h.held > largest->held)) {
      largest = &h;
      largest_id = key;
    }
  }
  *id = stalled != nullptr ? stalled_id : largest_id;
  return stalled != nullptr ? stalled : largest;
}

bool http_body_budget::take(const http_shed &shed, uint32_t addr, size_t n) {
  auto bytes = static_cast<int64_t>(n);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(lock_);
  held_ += bytes;
  held_now_.store(held_, std::memory_order_relaxed);
  holder *self = nullptr;
  int64_t by_addr = bytes;
  try {
    by_addr = addrs_[addr] += bytes;
    self = &conns_[shed.id];
  } catch (...) {
    // Uncounted per address and connection: refused, as the bound can no
    // longer be kept for it.
    return false;
  }
  self->loop = shed.loop;
  self->evcon = shed.evcon;
  self->held += bytes;
  self->last = now;
  if (self->closing) {
    closing_ += bytes;
    return false;
  }
  bool kept = by_addr <= share_locked();
  for (int64_t over = held_ - closing_ - limit_locked(); kept && over > 0;) {
    // A client that holds its body unfinished, or sends a large one
    // slowly, gives way to one that sends its body now.
    uint64_t id = 0;
    holder *h = victim(shed.id, *self, now, &id);
    if (h == nullptr) {
      kept = false;
      break;
    }
    h->closing = true;
    closing_ += h->held;
    over -= h->held;
    // Under the lock: the connection, and so its loop, is alive until its
    // close gives its bytes back here.
    http_loop_post_shed(http_shed{h->loop, h->evcon, id, HTTP_STAGE_BODY});
  }
  if (!kept) {
    self->closing = true;
    closing_ += self->held;
  }
  return kept;
}

void http_body_budget::finished(uint64_t id) {
  std::lock_guard lock(lock_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second.open = false;
  // Its request came whole before its loop could close it: it stays.
  if (it->second.closing) {
    it->second.closing = false;
    closing_ -= it->second.held;
  }
}

void http_body_budget::give(uint64_t id, uint32_t addr, size_t held) {
  auto bytes = static_cast<int64_t>(held);
  std::lock_guard lock(lock_);
  held_ -= bytes;
  held_now_.store(held_, std::memory_order_relaxed);
  auto a = addrs_.find(addr);
  if (a != addrs_.end() && (a->second -= bytes) <= 0) addrs_.erase(a);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (it->second.closing) closing_ -= it->second.held;
  conns_.erase(it);
}

void http_memory_heads(int64_t delta) {
  s_heads.fetch_add(delta, std::memory_order_relaxed);
}

void http_memory_grew() {
  if (s_watching.load(std::memory_order_relaxed) || guarded() < WATCH_FROM) return;
  if (!s_watching.exchange(true)) http_clock_watch_memory();
}

bool http_memory_tick() {
  if (guarded() > IDLE) return true;
  s_watching = false;
  if (&__sanitizer_purge_allocator != nullptr)
    __sanitizer_purge_allocator();
  else
    malloc_trim(0);
  return false;
}
