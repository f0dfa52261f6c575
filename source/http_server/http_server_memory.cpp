// Memory that clients can make the process hold before a handler runs:
// the bytes of unfinished bodies, against one bound for the whole process,
// and what is given back to the system once a wave of them has gone.
#include <event2/buffer.h>
#include <event2/event.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <vector>

#include "http_server_internal.h"
#include "zovos.h"

#if defined(__has_feature)
#define HTTP_HAS_FEATURE(x) __has_feature(x)
#else
#define HTTP_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || HTTP_HAS_FEATURE(address_sanitizer) || \
    HTTP_HAS_FEATURE(thread_sanitizer) || HTTP_HAS_FEATURE(memory_sanitizer)
#define HTTP_CHECKED_BLOCKS 1
#else
#define HTTP_CHECKED_BLOCKS 0
#endif

namespace {

// A body keeps pace while at least this much of it came in its last
// seconds (the current one and the three before: 2-2.7 KiB/s). A client
// that sends its body, a configuration or a push with its picture, even at
// 64 KiB/s or with a pause of a second or two, sends far more; one that
// holds its body open with a byte now and then sends far less. A body is
// judged once it has been sent for the whole window: until then what came
// with its head counts for it.
constexpr int64_t PACE_FLOOR = 8 * 1024;

int64_t second_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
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

void http_body_budget::arrived(holder &h, int64_t bytes, std::chrono::steady_clock::time_point now) {
  int64_t second = second_of(now);
  if (h.start == std::chrono::steady_clock::time_point{}) {
    h.start = now;
    h.second = second;
  }
  // A take that waited for the lock may come after a later one.
  second = std::max(second, h.second);
  // The seconds since its last bytes came nothing.
  for (int64_t s = h.second + 1; s <= second && s <= h.second + PACE_SECONDS; s++) h.came[s % PACE_SECONDS] = 0;
  h.second = second;
  h.came[second % PACE_SECONDS] += bytes;
  h.last = now;
}

int64_t http_body_budget::recent(const holder &h, std::chrono::steady_clock::time_point now) {
  int64_t sum = 0;
  for (int64_t s = std::max(h.second, second_of(now)) - PACE_SECONDS + 1; s <= h.second; s++)
    sum += h.came[s % PACE_SECONDS];
  return sum;
}

bool http_body_budget::slow(const holder &h, std::chrono::steady_clock::time_point now) {
  return now - h.start >= std::chrono::seconds(PACE_SECONDS) && recent(h, now) < PACE_FLOOR;
}

int64_t http_body_budget::staying(uint32_t addr) const {
  auto it = addrs_.find(addr);
  return it == addrs_.end() ? 0 : it->second.held - it->second.closing;
}

void http_body_budget::close_holder(holder &h, uint64_t id) {
  unlist(h, id);
  h.closing = true;
  closing_ += h.held;
  auto it = addrs_.find(h.addr);
  if (it != addrs_.end()) it->second.closing += h.held;
}

void http_body_budget::unlist(holder &h, uint64_t id) {
  if (!h.listed) return;
  h.listed = false;
  auto a = addrs_.find(h.addr);
  if (a != addrs_.end()) a->second.open.erase({h.start, id});
}

void http_body_budget::list_slow(std::chrono::steady_clock::time_point now) {
  int64_t second = second_of(now);
  if (second == slow_second_) return;
  slow_second_ = second;
  slow_.clear();
  slow_next_ = 0;
  std::vector<std::pair<std::pair<int64_t, std::chrono::steady_clock::time_point>, uint64_t>> found;
  try {
    for (auto &[key, h] : conns_)
      if (h.open && !h.closing && slow(h, now)) found.push_back({{recent(h, now), h.last}, key});
    std::sort(found.begin(), found.end());
    slow_.reserve(found.size());
  } catch (...) {
    // None listed this second: the heaviest addresses' bodies go instead.
    return;
  }
  for (auto &f : found) slow_.push_back(f.second);
}

http_body_budget::holder *http_body_budget::victim(uint64_t self_id, const holder &self,
                                                   std::chrono::steady_clock::time_point now, uint64_t *id) {
  list_slow(now);
  for (; slow_next_ < slow_.size(); slow_next_++) {
    uint64_t key = slow_[slow_next_];
    if (key == self_id) continue;
    auto it = conns_.find(key);
    if (it == conns_.end() || !it->second.open || it->second.closing || !slow(it->second, now)) continue;
    *id = key;
    return &it->second;
  }
  // Whoever starts last, an address that reopens each body closed at
  // once keeps every body of its younger than the one a client of a body
  // or two sends at 64 KiB/s: by age, its new bodies would close that one
  // for good. By what their addresses hold, they close their own, the
  // oldest first (a client that began its body first keeps it the longest
  // among its address's).
  const int64_t own_weight = staying(self.addr);
  const std::pair<std::chrono::steady_clock::time_point, uint64_t> *best = nullptr;
  int64_t best_weight = 0;
  for (auto &[addr, a] : addrs_) {
    int64_t weight = a.held - a.closing;
    if (weight < own_weight || (best != nullptr && weight < best_weight)) continue;
    auto first = a.open.begin();
    if (first != a.open.end() && first->second == self_id) ++first;
    if (first == a.open.end()) continue;
    if (best == nullptr || weight > best_weight || *first < *best) {
      best = &*first;
      best_weight = weight;
    }
  }
  if (best == nullptr) return nullptr;
  auto it = conns_.find(best->second);
  if (it == conns_.end()) return nullptr;
  *id = best->second;
  return &it->second;
}

size_t http_body_budget::lend(uint64_t id, uint32_t addr, size_t want) {
  std::lock_guard lock(lock_);
  auto c = conns_.find(id);
  if (c != conns_.end() && c->second.closing) return 0;
  auto a = addrs_.find(addr);
  const int64_t own = a == addrs_.end() ? 0 : a->second.held;
  // Bytes of connections about to close are still held: they are not room.
  int64_t room = std::min(limit_locked() - held_, share_locked() - own);
  room = std::min(room, static_cast<int64_t>(want));
  if (room <= 0) return 0;
  try {
    addrs_[addr].held += room;
  } catch (...) {
    return 0;
  }
  held_ += room;
  held_now_.store(held_, std::memory_order_relaxed);
  return static_cast<size_t>(room);
}

void http_body_budget::repay(uint32_t addr, size_t lent) {
  if (lent == 0) return;
  auto bytes = static_cast<int64_t>(lent);
  std::lock_guard lock(lock_);
  held_ -= bytes;
  held_now_.store(held_, std::memory_order_relaxed);
  auto a = addrs_.find(addr);
  if (a != addrs_.end() && (a->second.held -= bytes) <= 0) addrs_.erase(a);
}

bool http_body_budget::take(const http_shed &shed, uint32_t addr, size_t n, size_t lent) {
  auto bytes = static_cast<int64_t>(n);
  // The loan the bytes were read within is held already.
  const int64_t more = bytes - static_cast<int64_t>(lent);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(lock_);
  held_ += more;
  held_now_.store(held_, std::memory_order_relaxed);
  holder *self = nullptr;
  addr_hold *own = nullptr;
  try {
    own = &addrs_[addr];
    own->held += more;
    self = &conns_[shed.id];
  } catch (...) {
    // Uncounted per connection: refused, as the bound can no longer be
    // kept for it.
    return false;
  }
  self->loop = shed.loop;
  self->evcon = shed.evcon;
  self->addr = addr;
  self->held += bytes;
  const bool first = self->start == std::chrono::steady_clock::time_point{};
  arrived(*self, bytes, now);
  if (first && !self->closing) {
    try {
      own->open.insert({self->start, shed.id});
      self->listed = true;
    } catch (...) {
      // Not on its address's list: it may still go as one that keeps no
      // pace.
    }
  }
  if (self->closing) {
    closing_ += bytes;
    own->closing += bytes;
    return false;
  }
  bool kept = own->held <= share_locked();
  int64_t over = held_ - closing_ - limit_locked();
  // One that keeps no pace makes room for nobody.
  if (over > 0 && slow(*self, now)) kept = false;
  while (kept && over > 0) {
    // A client that holds its body unfinished, or keeps it moving just
    // enough, gives way to one that sends its body now; an address that
    // holds more of the budget gives way to one that holds less.
    uint64_t id = 0;
    holder *h = victim(shed.id, *self, now, &id);
    if (h == nullptr) {
      kept = false;
      break;
    }
    close_holder(*h, id);
    over -= h->held;
    // Under the lock: the connection, and so its loop, is alive until its
    // close gives its bytes back here.
    http_loop_post_shed(http_shed{h->loop, h->evcon, id, HTTP_STAGE_BODY});
  }
  if (!kept) close_holder(*self, shed.id);
  return kept;
}

void http_body_budget::finished(uint64_t id) {
  std::lock_guard lock(lock_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  unlist(it->second, id);
  it->second.open = false;
  // Its request came whole before its loop could close it: it stays.
  if (it->second.closing) {
    it->second.closing = false;
    closing_ -= it->second.held;
    auto a = addrs_.find(it->second.addr);
    if (a != addrs_.end()) a->second.closing -= it->second.held;
  }
}

void http_body_budget::give(uint64_t id, uint32_t addr, size_t held) {
  auto bytes = static_cast<int64_t>(held);
  std::lock_guard lock(lock_);
  held_ -= bytes;
  held_now_.store(held_, std::memory_order_relaxed);
  auto a = addrs_.find(addr);
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    unlist(it->second, id);
    if (it->second.closing) {
      closing_ -= it->second.held;
      if (a != addrs_.end()) a->second.closing -= it->second.held;
    }
    conns_.erase(it);
  }
  if (a != addrs_.end() && (a->second.held -= bytes) <= 0) addrs_.erase(a);
}

namespace {

// The blocks libevent makes for a body's room, or to pull a body up whole
// for its handler, are mappings of their own from this size up, given back
// to the system when libevent frees them: a body leaves nothing in the
// allocator's arenas once its request has gone, whatever the wave around
// it, and nothing has to be trimmed for it. glibc maps only what is above
// a threshold it raises to the largest block freed so far (up to 32 MiB),
// so a body freed would make the next ones come from the arenas.
constexpr size_t OWN_MAPPING = 64 * 1024;
// The sanitizers put redzones around each of malloc's blocks, poison it
// whole once freed and hold it back from reuse; spans and mappings of our
// own have none of that, and a read or write past a request's block, or
// one freed, would go unreported on the most exposed input path. There
// every block is malloc's, unless a test of the give-back asks otherwise
// through the environment (read once, before main).
std::atomic<bool> s_own_blocks{!HTTP_CHECKED_BLOCKS};

// Set (non-null) while this thread asks libevent for a body's blocks. Not
// thread_local: the library may be loaded with dlopen, and leak checkers
// trip over dynamic TLS.
pthread_key_t s_body_blocks;
bool s_body_blocks_made = false;

bool asking_body_blocks() {
  return s_body_blocks_made && pthread_getspecific(s_body_blocks) != nullptr;
}

struct body_blocks {
  body_blocks() {
    if (s_body_blocks_made) pthread_setspecific(s_body_blocks, &s_body_blocks);
  }
  ~body_blocks() {
    if (s_body_blocks_made) pthread_setspecific(s_body_blocks, nullptr);
  }
  body_blocks(const body_blocks &) = delete;
  body_blocks &operator=(const body_blocks &) = delete;
};
// A body gets its mappings once this much of it came: what comes before,
// and smaller bodies, are read into libevent's blocks of a few KiB, as
// heads are.
constexpr size_t BODY_MAPPED_FROM = 8 * 1024;
// Room is made again before the last mapping has less than a read's worth
// left (libevent reads at most 4 KiB at a time; kept well above).
constexpr size_t BODY_ROOM_LOW = 32 * 1024;
// Above what libevent's record of a block (struct evbuffer_chain) takes.
constexpr size_t BLOCK_RECORD_ROOM = 256;
// libevent 2.1 resizes the last block for room asked, rather than adding
// one, when it holds at most this much (MAX_TO_COPY_IN_EXPAND): the new
// block holds those bytes and the room.
constexpr size_t LIBEVENT_RESIZE_COPY_MAX = 4096;

struct mappings {
  std::mutex lock;
  std::unordered_map<uintptr_t, size_t> lengths;
};

// Never destroyed: libevent frees while the process exits.
mappings &s_mappings = *new mappings;
std::atomic<size_t> s_mapped_n{0};

// Mappings of bodies gone, kept for the bodies that come next and given
// back to the system once none has needed them for a while. A fresh
// mapping costs a page fault for each page a body reaches, and an unmap
// costs a stop of every thread of the process that runs meanwhile (its
// address cache is flushed): with one mapping made and unmapped per body,
// 64 KiB POSTs ran 13 times slower than small ones. Reused, a mapping's
// pages are there already. A mapping is reused only whole, for the same
// length, and libevent hands its callers only the bytes it wrote into a
// block, never what an earlier body left beyond them.
struct mapping_cache {
  std::mutex lock;
  struct kept {
    void *p;
    std::chrono::steady_clock::time_point since;  // when it was freed
  };
  // By length; the newest at the back, reused first, so that those at the
  // front are the ones the bodies of the moment do without.
  std::map<size_t, std::deque<kept>> free;
  size_t bytes = 0;
  bool watched = false;  // the clock thread has been asked to watch it
};

// At most this much is kept, what is above goes back at once: enough for
// the bodies that come and go at a steady rate (16 clients that send
// 256 KiB bodies each free about 1 MiB of mappings per request), and no more:
// a wave of bodies shed left the process holding 64 MiB of them beside the
// bodies it still held, until they went idle.
constexpr size_t CACHE_MAX = 16 * 1024 * 1024;
mapping_cache &s_cache = *new mapping_cache;
std::atomic<int> s_cache_idle_ms{2000};

void *cache_take(size_t len) {
  std::lock_guard lock(s_cache.lock);
  auto it = s_cache.free.find(len);
  if (it == s_cache.free.end() || it->second.empty()) return nullptr;
  void *p = it->second.back().p;
  it->second.pop_back();
  s_cache.bytes -= len;
  return p;
}

// False when the mapping is not kept: the caller unmaps it.
bool cache_put(void *p, size_t len) {
  bool wake = false;
  {
    std::lock_guard lock(s_cache.lock);
    if (s_cache.bytes + len > CACHE_MAX) return false;
    try {
      s_cache.free[len].push_back({p, std::chrono::steady_clock::now()});
    } catch (...) {
      return false;
    }
    s_cache.bytes += len;
    wake = !s_cache.watched;
    s_cache.watched = true;
  }
  if (wake) http_clock_watch_memory();
  return true;
}

// Gives back the mappings none has needed for the idle period; false once
// none is kept. The clock thread's, never a loop's: an unmap stops the
// process's running threads for a moment.
bool cache_tick() {
  std::vector<std::pair<void *, size_t>> gone;
  bool kept;
  {
    std::lock_guard lock(s_cache.lock);
    auto until = std::chrono::steady_clock::now() - std::chrono::milliseconds(s_cache_idle_ms.load());
    for (auto it = s_cache.free.begin(); it != s_cache.free.end();) {
      auto &list = it->second;
      while (!list.empty() && list.front().since <= until) {
        try {
          gone.emplace_back(list.front().p, it->first);
        } catch (...) {
          break;
        }
        list.pop_front();
        s_cache.bytes -= it->first;
      }
      it = list.empty() ? s_cache.free.erase(it) : std::next(it);
    }
    kept = s_cache.bytes > 0;
    s_cache.watched = kept;
  }
  for (auto &[p, len] : gone) munmap(p, len);
  return kept;
}

// libevent may allocate before this file's statics are made.
size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The length of the mapping that starts at p, taken out of the registry;
// 0 when p came from malloc. Only a page's start can be one of ours.
size_t mapping_take(void *p) {
  if ((reinterpret_cast<uintptr_t>(p) & (page_size() - 1)) != 0 || s_mapped_n.load(std::memory_order_relaxed) == 0)
    return 0;
  std::lock_guard lock(s_mappings.lock);
  auto it = s_mappings.lengths.find(reinterpret_cast<uintptr_t>(p));
  if (it == s_mappings.lengths.end()) return 0;
  size_t len = it->second;
  s_mappings.lengths.erase(it);
  s_mapped_n.fetch_sub(1, std::memory_order_relaxed);
  return len;
}

// libevent's blocks of the loops, below OWN_MAPPING: what heads are read
// into and kept as (a connection's records, its buffers' blocks, each
// header line's entry and copies), the first 8-12 KiB of each body,
// replies.
// glibc keeps what is freed in the arena of the thread that allocated it
// and gives back only the top of the main one: a wave of heads shed would
// stay with the process for good. Its only give-back, malloc_trim, holds
// each arena's lock while it walks that arena: a loop that allocates there
// meanwhile waits for all of it (up to 0.8 s after a wave of 600 heads on
// a loaded machine). These blocks come instead from spans of our own, in one
// range of address space reserved at start: each loop has a pool of them
// behind a lock of its own, a span serves blocks of one size, and a span
// none of whose blocks is held goes back to the system once none has
// needed it for the idle period, by the clock thread, which takes it out
// of its pool under the pool's lock (a few pointers) and gives its pages
// back after. A block freed anywhere goes back to its span's pool. libevent
// hands some blocks to its callers (a line read, a decoded URI), who may
// give them to free(): a handler runs with the arenas serving libevent
// (http_user_blocks), and the library's own code gives them back with
// libevent's free.
constexpr size_t SPAN = 64 * 1024;
constexpr size_t SPAN_COUNT = 16 * 1024;  // 1 GiB of address space
// Made usable this much at a time, so that the range stays one mapping.
constexpr size_t SPAN_GROWTH = 16;
// Blocks above this are mappings of their own.
constexpr size_t SMALL_MAX = 32 * 1024;
// Four sizes for each power of two (eight of 16 bytes up to 128): a block
// holds at most a quarter more than asked (16 bytes up to 128). All
// multiples of 16, as malloc's.
constexpr size_t SIZES[] = {
    16,   32,   48,   64,   80,    96,    112,   128,   160,   192,   224,   256,       320,  384,
    448,  512,  640,  768,  896,   1024,  1280,  1536,  1792,  2048,  2560,  3072,      3584, 4096,
    5120, 6144, 7168, 8192, 10240, 12288, 14336, 16384, 20480, 24576, 28672, SMALL_MAX,
};
constexpr int SIZE_COUNT = sizeof(SIZES) / sizeof(SIZES[0]);

int size_class(size_t n) {
  return static_cast<int>(std::lower_bound(SIZES, SIZES + SIZE_COUNT, n) - SIZES);
}

struct block_pool;

// A span's record, in a table apart from the spans, so that a block
// written beyond its end cannot spoil it. Changed only under its pool's
// lock, or, with no pool, under the range's.
struct span {
  span *prev = nullptr;        // in its size's list of spans with room, or in the pool's idle list
  span *next = nullptr;        // the same, or in the range's list of spans no pool holds
  void *freed = nullptr;       // blocks freed, linked through their first bytes
  block_pool *pool = nullptr;  // the pool that holds it: fixed while one of its blocks is held
  uint32_t fresh = 0;          // where the blocks never handed out begin
  uint32_t held = 0;           // blocks held
  int32_t size = 0;            // its blocks' size class
  bool listed = false;         // in its size's list (it has room)
  int64_t idle_since = 0;      // steady clock, ns: when its last block was freed
};

struct block_pool {
  std::mutex lock;
  span *room[SIZE_COUNT] = {};  // spans of each size with a block to hand out
  // Spans with no block held, the longest idle first.
  span *idle_first = nullptr;
  span *idle_last = nullptr;
  bool taken = false;  // a loop uses it (the range's lock)
};

// The range: its start, set once, by the first loop that starts, and the
// spans' records. Read by any thread that frees a block.
std::atomic<char *> s_range{nullptr};
span s_spans[SPAN_COUNT];

struct span_range {
  std::mutex lock;
  bool tried = false;    // the range was asked for (made or refused)
  size_t made = 0;       // spans usable from the start on
  span *free = nullptr;  // spans no pool holds, their pages given back
  std::vector<block_pool *> pools;
};
span_range &s_span_range = *new span_range;
// Set while a pool holds an idle span: the clock thread watches them.
std::atomic<bool> s_idle_watched{false};

pthread_key_t s_loop_pool;
bool s_loop_pool_made = false;

block_pool *loop_pool() {
  return s_loop_pool_made ? static_cast<block_pool *>(pthread_getspecific(s_loop_pool)) : nullptr;
}

char *span_start(const span *s) {
  return s_range.load(std::memory_order_acquire) + static_cast<size_t>(s - s_spans) * SPAN;
}

// The span of a block of ours; null for any other.
span *span_of(const void *p) {
  char *range = s_range.load(std::memory_order_acquire);
  auto at = reinterpret_cast<uintptr_t>(p), start = reinterpret_cast<uintptr_t>(range);
  if (range == nullptr || at < start || at >= start + SPAN_COUNT * SPAN) return nullptr;
  return &s_spans[(at - start) / SPAN];
}

// AddressSanitizer's marks on blocks free and held, where it runs: our
// own code reading a block freed, or beyond the size asked, is caught.
extern "C" __attribute__((weak)) void __asan_poison_memory_region(void const volatile *, size_t);
extern "C" __attribute__((weak)) void __asan_unpoison_memory_region(void const volatile *, size_t);
// LeakSanitizer looks for pointers in the blocks held, as in malloc's.
extern "C" __attribute__((weak)) void __lsan_register_root_region(const void *, size_t);

void mark_free(void *p, size_t n) {
  if (&__asan_poison_memory_region != nullptr) __asan_poison_memory_region(p, n);
}
void mark_held(void *p, size_t n) {
  if (&__asan_unpoison_memory_region != nullptr) __asan_unpoison_memory_region(p, n);
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void room_add(block_pool *pool, span *s) {
  span *&first = pool->room[s->size];
  s->prev = nullptr;
  s->next = first;
  if (first != nullptr) first->prev = s;
  first = s;
  s->listed = true;
}

void room_remove(block_pool *pool, span *s) {
  if (s->prev != nullptr)
    s->prev->next = s->next;
  else
    pool->room[s->size] = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  s->listed = false;
}

void idle_add(block_pool *pool, span *s) {
  s->idle_since = steady_ns();
  s->next = nullptr;
  s->prev = pool->idle_last;
  if (pool->idle_last != nullptr)
    pool->idle_last->next = s;
  else
    pool->idle_first = s;
  pool->idle_last = s;
}

void idle_remove(block_pool *pool, span *s) {
  (s->prev != nullptr ? s->prev->next : pool->idle_first) = s->next;
  (s->next != nullptr ? s->next->prev : pool->idle_last) = s->prev;
  s->prev = s->next = nullptr;
}

// A span for pool: the one idle the shortest, whose pages are still there,
// or one of the range's. Under the pool's lock.
span *span_take(block_pool *pool) {
  if (span *s = pool->idle_last) {
    idle_remove(pool, s);
    return s;
  }
  std::lock_guard lock(s_span_range.lock);
  span *s = s_span_range.free;
  if (s != nullptr) {
    s_span_range.free = s->next;
  } else {
    if (s_span_range.made == SPAN_COUNT) return nullptr;
    size_t more = std::min(SPAN_GROWTH, SPAN_COUNT - s_span_range.made);
    if (mprotect(s_range.load() + s_span_range.made * SPAN, more * SPAN, PROT_READ | PROT_WRITE) != 0) return nullptr;
    s = &s_spans[s_span_range.made];
    for (size_t i = 1; i < more; i++) {
      s[i].next = s_span_range.free;
      s_span_range.free = &s[i];
    }
    s_span_range.made += more;
  }
  s->next = nullptr;
  s->pool = pool;
  return s;
}

void *pool_new(block_pool *pool, size_t n) {
  const int size = size_class(n);
  const auto bytes = static_cast<uint32_t>(SIZES[size]);
  std::lock_guard lock(pool->lock);
  span *s = pool->room[size];
  if (s == nullptr) {
    s = span_take(pool);
    if (s == nullptr) return nullptr;
    s->size = size;
    s->fresh = 0;
    s->freed = nullptr;
    s->held = 0;
    room_add(pool, s);
  }
  void *p;
  if (s->freed != nullptr) {
    p = s->freed;
    mark_held(p, bytes);
    s->freed = *static_cast<void **>(p);
  } else {
    p = span_start(s) + s->fresh;
    s->fresh += bytes;
    mark_held(p, bytes);
  }
  s->held++;
  if (s->freed == nullptr && s->fresh + bytes > SPAN) room_remove(pool, s);
  return p;
}

void pool_free(span *s, void *p) {
  // Its block is held: its pool stays.
  block_pool *pool = s->pool;
  bool watch = false;
  {
    std::lock_guard lock(pool->lock);
    *static_cast<void **>(p) = s->freed;
    s->freed = p;
    mark_free(p, SIZES[s->size]);
    if (--s->held == 0) {
      if (s->listed) room_remove(pool, s);
      idle_add(pool, s);
      watch = !s_idle_watched.exchange(true);
    } else if (!s->listed) {
      room_add(pool, s);
    }
  }
  if (watch) http_clock_watch_memory();
}

// The size of a block of ours.
size_t pool_size(span *s) {
  std::lock_guard lock(s->pool->lock);
  return SIZES[s->size];
}

// Gives back the spans idle for the idle period; false once no pool holds
// an idle span. The pools' locks are held for a few pointers a span, never
// while pages go back: a loop waits for no give-back.
bool blocks_tick(int idle_ms) {
  std::vector<block_pool *> pools;
  {
    std::lock_guard lock(s_span_range.lock);
    try {
      pools = s_span_range.pools;
    } catch (...) {
      return true;
    }
  }
  s_idle_watched = false;
  const int64_t until = steady_ns() - int64_t{idle_ms} * 1000000;
  bool left = false;
  std::vector<span *> gone;
  bool short_of_memory = false;
  for (block_pool *pool : pools) {
    for (bool more = true; more;) {
      std::lock_guard lock(pool->lock);
      // A few at a time: a loop that frees or asks meanwhile waits for no
      // more than these.
      for (int i = 0; i < 64 && pool->idle_first != nullptr && pool->idle_first->idle_since <= until; i++) {
        span *s = pool->idle_first;
        try {
          gone.push_back(s);
        } catch (...) {
          short_of_memory = true;
          break;
        }
        idle_remove(pool, s);
        s->pool = nullptr;
      }
      more = !short_of_memory && pool->idle_first != nullptr && pool->idle_first->idle_since <= until;
      if (pool->idle_first != nullptr) left = true;
    }
  }
  // Neighbours go back together, a MiB at most: each give-back stops the
  // process's running threads for a moment, and a loop that maps or
  // unmaps meanwhile waits for it.
  std::sort(gone.begin(), gone.end());
  for (size_t i = 0, j; i < gone.size(); i = j) {
    for (j = i + 1; j < gone.size() && j - i < SPAN_GROWTH && gone[j] == gone[j - 1] + 1;) j++;
    madvise(span_start(gone[i]), (j - i) * SPAN, MADV_DONTNEED);
  }
  {
    std::lock_guard lock(s_span_range.lock);
    for (span *s : gone) {
      s->next = s_span_range.free;
      s_span_range.free = s;
    }
  }
  // One that went idle meanwhile set the flag again, or sees it set.
  if (left) s_idle_watched = true;
  return left || s_idle_watched.load();
}

// The address space of the spans, none of it usable yet, reserved once a
// server starts its loops; under s_span_range.lock. Without it the loops'
// blocks are malloc's. Reserved space counts against an address-space
// limit (RLIMIT_AS) as any mapping does: under one, the range would take
// what the process's threads and its other work need, so none is asked
// for there.
void range_reserve_locked() {
  if (s_span_range.tried) return;
  s_span_range.tried = true;
  struct rlimit as = {};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    OS_LOG_I("the address space is limited (%llu MiB): the connection loops' blocks come from malloc",
             static_cast<unsigned long long>(as.rlim_cur >> 20));
    return;
  }
  void *p = mmap(nullptr, SPAN_COUNT * SPAN, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    OS_LOG_E("no address space for the connection loops' blocks (%s): they come from malloc", strerror(errno));
    return;
  }
  if (&__lsan_register_root_region != nullptr) __lsan_register_root_region(p, SPAN_COUNT * SPAN);
  s_range.store(static_cast<char *>(p), std::memory_order_release);
}

// A mapping of our own for n bytes; null where the system refuses it.
void *own_mapping(size_t n) {
  size_t len = (n + page_size() - 1) & ~(page_size() - 1);
  void *p = cache_take(len);
  if (p == nullptr) p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Out of mappings (vm.max_map_count) or of address space.
  if (p == MAP_FAILED) return nullptr;
  try {
    std::lock_guard lock(s_mappings.lock);
    s_mappings.lengths.emplace(reinterpret_cast<uintptr_t>(p), len);
    s_mapped_n.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    munmap(p, len);
    return nullptr;
  }
  return p;
}

void *event_block_new(size_t n) {
  if (!s_own_blocks.load(std::memory_order_relaxed)) return malloc(n);
  void *p = nullptr;
  if (n >= OWN_MAPPING && asking_body_blocks()) {
    p = own_mapping(n);
  } else if (block_pool *pool = loop_pool()) {
    p = n <= SMALL_MAX ? pool_new(pool, n) : own_mapping(n);
  }
  // Where neither can be had, the arenas serve it, as before.
  return p != nullptr ? p : malloc(n);
}

void event_block_free(void *p) {
  if (p == nullptr) return;
  if (span *s = span_of(p)) {
    pool_free(s, p);
    return;
  }
  // Out of the registry before the address can be mapped again.
  size_t len = mapping_take(p);
  if (len == 0)
    free(p);
  else if (!cache_put(p, len))
    munmap(p, len);
}

void *event_block_resize(void *p, size_t n) {
  if (p == nullptr) return event_block_new(n);
  size_t len = 0;
  if (span *s = span_of(p)) {
    len = pool_size(s);
    // Its block holds it already.
    if (n <= len && (n > len / 2 || len <= 16)) return p;
  } else if ((reinterpret_cast<uintptr_t>(p) & (page_size() - 1)) == 0 &&
             s_mapped_n.load(std::memory_order_relaxed) != 0) {
    std::lock_guard lock(s_mappings.lock);
    auto it = s_mappings.lengths.find(reinterpret_cast<uintptr_t>(p));
    if (it != s_mappings.lengths.end()) len = it->second;
  }
  if (len == 0) return realloc(p, n);
  void *q = event_block_new(n);
  if (q == nullptr) return nullptr;
  memcpy(q, p, std::min(len, n));
  event_block_free(p);
  return q;
}

// Before main, while no thread can be inside libevent: its allocator is
// one set of plain pointers. What libevent allocated before (in another
// library's constructor) is not in the registry and goes back to free().
__attribute__((constructor)) void event_blocks_install() {
  // Without the key, every block is malloc's.
  s_body_blocks_made = pthread_key_create(&s_body_blocks, nullptr) == 0;
  // Without it, or without the range, the loops' blocks are malloc's.
  s_loop_pool_made = pthread_key_create(&s_loop_pool, nullptr) == 0;
  if (HTTP_CHECKED_BLOCKS) {
    const char *own = getenv("ZOV_HTTP_OWN_BLOCKS");
    if (own != nullptr && strcmp(own, "1") == 0) s_own_blocks = true;
  }
  event_set_mem_functions(event_block_new, event_block_resize, event_block_free);
}

}  // namespace

bool http_memory_tick() {
  bool blocks = blocks_tick(s_cache_idle_ms.load());
  bool cache = cache_tick();
  return blocks || cache;
}

void http_memory_set_idle(int ms) {
  s_cache_idle_ms = ms;
}

void http_memory_body_room(http_body_room &r, size_t came, size_t coming, struct evbuffer *buf) {
  if (came + coming < BODY_MAPPED_FROM || came + BODY_ROOM_LOW <= r.end) return;
  // Each mapping twice the last, 64 KiB first: a body of any size takes a
  // few, never maps more than about twice what it sent, and a body of a
  // length takes mappings of the same lengths each time, whatever its
  // reads' sizes, so that the mappings kept from the bodies gone fit the
  // next ones. Asked less libevent's record of the block and the most it
  // copies into a block it resizes: the block is the power of two itself
  // either way.
  const size_t length = r.last == 0 ? OWN_MAPPING : r.last * 2;
  const size_t asked = length - BLOCK_RECORD_ROOM - LIBEVENT_RESIZE_COPY_MAX;
  body_blocks mapped;
  // Failing, the body goes on in libevent's small blocks.
  if (evbuffer_expand(buf, asked) != 0) return;
  r.end = std::max(r.end, came) + asked;
  r.last = length;
}

int http_memory_body_reserve(struct evbuffer *buf, size_t n, struct evbuffer_iovec *vec, int n_vec) {
  body_blocks mapped;
  return evbuffer_reserve_space(buf, static_cast<ev_ssize_t>(n), vec, n_vec);
}

unsigned char *http_memory_pullup(struct evbuffer *body) {
  body_blocks mapped;
  return evbuffer_pullup(body, -1);
}

void http_memory_loop_start() {
  if (!s_loop_pool_made || !s_own_blocks.load()) return;
  block_pool *pool = nullptr;
  {
    std::lock_guard lock(s_span_range.lock);
    range_reserve_locked();
    if (s_range.load() == nullptr) return;
    for (block_pool *p : s_span_range.pools)
      if (!p->taken) {
        pool = p;
        break;
      }
    if (pool == nullptr) {
      // Never destroyed: its blocks may be freed while the process exits.
      pool = new (std::nothrow) block_pool;
      if (pool == nullptr) return;
      try {
        s_span_range.pools.push_back(pool);
      } catch (...) {
        delete pool;
        return;
      }
    }
    pool->taken = true;
  }
  pthread_setspecific(s_loop_pool, pool);
}

void http_memory_loop_end() {
  block_pool *pool = loop_pool();
  if (pool == nullptr) return;
  pthread_setspecific(s_loop_pool, nullptr);
  // Its spans stay with it, for the loop that takes it next; the idle ones
  // go back as any.
  std::lock_guard lock(s_span_range.lock);
  pool->taken = false;
}

http_user_blocks::http_user_blocks() : pool_(loop_pool()) {
  if (pool_ != nullptr) pthread_setspecific(s_loop_pool, nullptr);
}

http_user_blocks::~http_user_blocks() {
  if (pool_ != nullptr) pthread_setspecific(s_loop_pool, pool_);
}

void http_memory_free(void *p) {
  event_block_free(p);
}
