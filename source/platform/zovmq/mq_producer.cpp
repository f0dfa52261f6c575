// Producer: one connection of its own in confirm mode, driven by one I/O
// thread. Senders queue texts and wait; while a group is out, what senders
// hand in gathers, and the thread publishes it back to back as the next group
// once the broker answered, settling each text by the acknowledgement or nack
// that covers it (group commit). With the
// reconnect flag the same thread brings a lost link back and sends what waited
// meanwhile, in order and in windows. Kept texts (keep) wait with the pending
// ones and never block their sender.
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mq_internal.h"
#include "zovos.h"

namespace zovmq {
namespace {

// Texts published and not yet confirmed, at most: bounds what one lost link
// has to send again and what the broker holds for one channel.
constexpr size_t kWindow = 1024;
// A broker that confirms nothing for this long is treated as a lost link.
constexpr int kConfirmSeconds = 10;
// How long the I/O thread waits for released senders to come back.
constexpr int kLingerMicros = 1000;
// Senders woken by the I/O thread, and by each woken sender (see ticket).
constexpr size_t kWakeFanout = 4;

}  // namespace

// A blocked sender sleeps on its own word, so that a confirmation wakes
// exactly the senders it covers, each once. Waking a sleeping thread costs
// the waker some ten microseconds here, so the I/O thread wakes only the
// first kWakeFanout senders of a settled group and each woken sender passes
// the wake-up on to as many more: sixteen senders are back after two steps
// instead of sixteen in a row. Each step waits for a woken thread to be
// scheduled, which on a busy machine costs far more than the wake-up calls.
// A group is passed on only once every result in it is stored: a sender
// woken before its own result would sleep again, and nobody would wake it.
struct producer::settled_group {
  std::vector<std::atomic<int> *> words;
  std::atomic<bool> ready{false};  // every result stored
};

struct producer::ticket {
  std::atomic<int> result{-2};  // -2 while unsettled; the futex word
  // Set before the result: the senders settled together, this one's place.
  std::shared_ptr<settled_group> group;
  size_t index = 0;
};

namespace {

void futex_wait(std::atomic<int> *word, int value) {
  syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

// Only the word's address is used: a sender that saw its result without
// sleeping may be gone already, and a wake-up without a sleeper is harmless.
void futex_wake(std::atomic<int> *word) {
  syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Wakes kWakeFanout senders of a settled group from `first` on: the I/O
// thread wakes the first ones, the sender at i wakes those from
// kWakeFanout * (i + 1) on once it has its result, whether it slept or not,
// so that every sender of the group is reached.
void wake_group(const std::vector<std::atomic<int> *> &group, size_t first) {
  for (size_t i = first; i < first + kWakeFanout && i < group.size(); i++) futex_wake(group[i]);
}

}  // namespace

producer::~producer() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

amqp_connection_state_t producer::connect_declared(open_result *why, bool quiet) {
  amqp_connection_state_t conn = rabbit_open(s_, why, quiet);
  if (!conn) return nullptr;
  *why = rabbit_declare(conn, s_, t_, false);
  if (*why == open_result::ok && !rabbit_confirm_select(conn, s_)) *why = open_result::unreachable;
  if (*why != open_result::ok) {
    rabbit_close(conn, false);
    return nullptr;
  }
  return conn;
}

bool producer::start() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    OS_LOG_E("eventfd failed");
    return false;
  }
  open_result why;
  amqp_connection_state_t conn = connect_declared(&why, false);
  if (!conn && (why == open_result::refused || !s_.reconnect)) return false;
  std::lock_guard<std::mutex> lk(m_);
  conn_ = conn;
  up_ = conn != nullptr;
  tag_ = 0;
  worker_ = std::thread([this] { run(); });
  return true;
}

void producer::wake() {
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the thread
}

void producer::wait_wake(int timeout_ms, bool with_socket) {
  if (timeout_ms < 0) {
    wait_wake_for(nullptr, with_socket);
  } else {
    struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    wait_wake_for(&ts, with_socket);
  }
}

void producer::wait_wake_for(const struct timespec *timeout, bool with_socket) {
  if (with_socket && rabbit_has_input(conn_)) return;
  struct pollfd fds[2];
  fds[0] = {wake_fd_, POLLIN, 0};
  nfds_t n = 1;
  if (with_socket) {
    fds[1] = {amqp_get_sockfd(conn_), POLLIN, 0};
    n = 2;
  }
  if (ppoll(fds, n, timeout, nullptr) > 0 && (fds[0].revents & POLLIN)) {
    uint64_t count;
    ssize_t r = read(wake_fd_, &count, sizeof count);
    (void)r;
  }
}

bool producer::enqueue_locked(entry &&e, bool may_publish) {
  queue_.push_back(std::move(e));
  // The thread is woken only where it waits for texts: idle, or lingering
  // for the senders the last confirmation released (once the last of them is
  // back). While a group is out it looks at the queue once the group is
  // settled, and while the link is down it sleeps between reconnect tries.
  if (linger_want_ != 0 && queue_.size() == linger_want_) {
    linger_want_ = 0;
    // The sender that completes the group sends it itself: waking the
    // lingering thread first would put one more wake-up between the
    // confirmation and the next group.
    if (may_publish) {
      publishing_ = true;
      return true;
    }
    wake();
  } else if (idle_) {
    idle_ = false;
    wake();
  }
  return false;
}

void producer::publish_for_thread(std::unique_lock<std::mutex> &lk) {
  // The I/O thread waits in linger until publishing_ is cleared and leaves
  // the connection alone till then.
  if (!publish_batch(lk)) publish_failed_ = true;
  publishing_ = false;
  wake();
}

void producer::push_pending_locked(std::string &&text, bool merges) {
  if (pending_ >= s_.max_pending) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (!it->is_pending()) continue;
      OS_LOG_E("pending queue full (%zu), oldest message dropped (%zu bytes) for exchange \"%s\" key \"%s\"",
               s_.max_pending, it->text.size(), t_.exchange.c_str(), t_.key.c_str());
      queue_.erase(it);
      pending_--;
      break;
    }
  }
  entry e;
  e.text = std::move(text);
  e.merges = merges;
  pending_++;
  enqueue_locked(std::move(e), false);
}

int producer::send(const void *data, size_t len) {
  // The copy is made before the lock: sixteen senders released together all
  // come back for it at once.
  entry e;
  e.text.assign(static_cast<const char *>(data), len);
  ticket t;
  {
    std::unique_lock<std::mutex> lk(m_);
    if (stop_) return 0;
    // Once anything waits for the link, later messages queue behind it to
    // keep the order.
    if (!up_ || pending_ > 0) {
      if (!s_.reconnect) {
        OS_LOG_E("link to %s:%d is down", s_.ip.c_str(), s_.port);
        return 0;
      }
      push_pending_locked(std::move(e.text), false);
      return 1;
    }
    e.waiter = &t;
    if (enqueue_locked(std::move(e), true)) publish_for_thread(lk);
  }
  int result;
  while ((result = t.result.load(std::memory_order_acquire)) == -2) futex_wait(&t.result, -2);
  if (t.group) {
    // The I/O thread is storing the last results of the group, if any.
    while (!t.group->ready.load(std::memory_order_acquire)) std::this_thread::yield();
    wake_group(t.group->words, kWakeFanout * (t.index + 1));
  }
  return result;
}

int producer::post(const void *data, size_t len, mq_send_done done, intptr_t user) {
  entry e;
  e.text.assign(static_cast<const char *>(data), len);
  e.done = done;
  e.user = user;
  std::lock_guard<std::mutex> lk(m_);
  if (stop_) return 0;
  if (!up_) return -1;
  enqueue_locked(std::move(e), false);
  return 1;
}

int producer::keep(const void *data, size_t len) {
  std::string text(static_cast<const char *>(data), len);
  std::lock_guard<std::mutex> lk(m_);
  if (stop_) return 0;
  if (!up_) {
    if (!s_.reconnect) {
      OS_LOG_E("link to %s:%d is down", s_.ip.c_str(), s_.port);
      return 0;
    }
    // Merged only with the text kept last, which still waits: a sender that
    // repeats a text until it is answered adds nothing per repeat however
    // long the broker stays away. An equal text with another one kept after
    // it is not merged: the other may have changed what it says (an alarm
    // that started, ended and started again with the same text), and only
    // the sender knows which texts concern the same thing.
    if (!queue_.empty()) {
      const entry &last = queue_.back();
      if (last.merges && last.is_pending() && last.text == text) return 1;
    }
  }
  push_pending_locked(std::move(text), true);
  return 1;
}

bool producer::reconnect(std::unique_lock<std::mutex> &lk, bool *reported) {
  lk.unlock();
  open_result why;
  amqp_connection_state_t conn = connect_declared(&why, *reported);
  lk.lock();
  if (stop_) {
    rabbit_close(conn, true);
    return false;
  }
  if (!conn) {
    if (!*reported) OS_LOG_E("reconnect to %s:%d failed, will retry", s_.ip.c_str(), s_.port);
    *reported = true;
    lk.unlock();
    wait_wake(s_.reconnect_ms, false);
    lk.lock();
    return false;
  }
  OS_LOG_I("link to %s:%d is back, %zu pending", s_.ip.c_str(), s_.port, pending_);
  *reported = false;
  conn_ = conn;
  tag_ = 0;
  up_ = true;
  return true;
}

// Publishes what waits, up to the window; false when the link is lost.
bool producer::publish_batch(std::unique_lock<std::mutex> &lk) {
  size_t room = kWindow - inflight_.size();
  if (room == 0 || queue_.empty()) return true;
  std::vector<entry> batch;
  size_t n = std::min(room, queue_.size());
  batch.reserve(n);
  for (size_t i = 0; i < n; i++) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  lk.unlock();
  // When the write fails all of them stay unconfirmed and are settled as
  // lost below, in order.
  std::vector<const std::string *> texts;
  texts.reserve(batch.size());
  for (entry &e : batch) {
    texts.push_back(&e.text);
    e.tag = ++tag_;
  }
  bool ok = rabbit_publish_group(conn_, t_, texts.data(), texts.size(), &wire_);
  lk.lock();
  for (entry &e : batch) inflight_.push_back(std::move(e));
  return ok;
}

void producer::settle(uint64_t tag, bool multiple, bool taken, std::vector<finished> *out) {
  if (inflight_.empty() || tag < inflight_.front().tag) return;
  size_t last = std::min<size_t>(tag - inflight_.front().tag, inflight_.size() - 1);
  size_t first = multiple ? 0 : last;
  for (size_t i = first; i <= last; i++) {
    entry &e = inflight_[i];
    if (e.tag == 0) continue;  // settled by an earlier, single acknowledgement
    int result = taken && !e.returned ? 1 : 0;
    // A broker that refuses refuses each message offered again: counted,
    // one line a second each.
    if (e.returned && taken)
      OS_LOG_COUNT_E("message to exchange \"%s\" key \"%s\" reached no queue", t_.exchange.c_str(), t_.key.c_str());
    else if (!taken)
      OS_LOG_COUNT_E("broker refused a message (nack) for exchange \"%s\" key \"%s\"", t_.exchange.c_str(),
                     t_.key.c_str());
    out->push_back({e.waiter, e.done, e.user, result, e.is_pending()});
    e.tag = 0;
  }
  while (!inflight_.empty() && inflight_.front().tag == 0) inflight_.pop_front();
}

// Reads what the broker said; false when the link is lost.
bool producer::read_events(std::vector<finished> *out) {
  for (;;) {
    broker_event ev = rabbit_next_event(conn_);
    switch (ev.kind) {
      case broker_event::none:
        return true;
      case broker_event::lost:
        return false;
      case broker_event::ack:
      case broker_event::nack:
        settle(ev.tag, ev.multiple, ev.kind == broker_event::ack, out);
        break;
      case broker_event::returned:
        // Returns come in the order of publishing and carry no tag: the
        // first unsettled text with these bytes is the one that came back.
        for (entry &e : inflight_) {
          if (e.tag != 0 && !e.returned && e.text == ev.body) {
            e.returned = true;
            break;
          }
        }
        break;
    }
  }
}

// Settles everything the lost connection left unconfirmed, in order: a
// waiting sender of a reconnecting producer is told 1 and its text is kept
// for the link's return; without the flag it is told 0; a posted text is
// reported lost to its caller, who keeps it.
void producer::link_lost(std::vector<finished> *out) {
  rabbit_close(conn_, false);
  conn_ = nullptr;
  up_ = false;
  std::deque<entry> kept;
  size_t unconfirmed = inflight_.size();
  auto sort = [&](entry &e) {
    if (e.done) {
      out->push_back({nullptr, e.done, e.user, -1, false});
    } else if (e.waiter && !s_.reconnect) {
      out->push_back({e.waiter, nullptr, 0, 0, false});
    } else {
      if (e.waiter) {
        out->push_back({e.waiter, nullptr, 0, 1, false});
        e.waiter = nullptr;
        pending_++;
      }
      e.tag = 0;
      e.returned = false;
      kept.push_back(std::move(e));
    }
  };
  for (entry &e : inflight_) sort(e);
  for (entry &e : queue_) sort(e);
  inflight_.clear();
  queue_.swap(kept);
  while (pending_ > s_.max_pending && !queue_.empty()) {
    OS_LOG_E("pending queue full (%zu), oldest message dropped (%zu bytes) for exchange \"%s\" key \"%s\"",
             s_.max_pending, queue_.front().text.size(), t_.exchange.c_str(), t_.key.c_str());
    queue_.pop_front();
    pending_--;
  }
  OS_LOG_E("link to %s:%d lost with %zu messages unconfirmed, %zu kept", s_.ip.c_str(), s_.port, unconfirmed, pending_);
}

void producer::deliver(std::unique_lock<std::mutex> &lk, std::vector<finished> &&out) {
  size_t told = 0, waiters = 0;
  for (finished &f : out) {
    if (f.was_pending) {
      pending_--;
      if (f.result != 1) OS_LOG_E("broker refused a pending message, dropped");
    }
    if (f.waiter || f.done) told++;
    if (f.waiter) waiters++;
  }
  if (told == 0) return;
  // Texts already waiting when the first senders are told came from senders
  // that missed the group out; those told come back on top of them.
  if (released_ == 0) linger_base_ = queue_.size();
  released_ += told;
  // Senders and callers are told without the lock, so they may send again at
  // once. A sender may return (and its ticket go) as soon as it sees its
  // result; the wake-up after the store only names the word's address.
  lk.unlock();
  if (waiters > 0) {
    auto group = std::make_shared<settled_group>();
    group->words.reserve(waiters);
    for (const finished &f : out)
      if (f.waiter) group->words.push_back(&f.waiter->result);
    size_t index = 0;
    for (const finished &f : out) {
      if (!f.waiter) continue;
      f.waiter->group = group;
      f.waiter->index = index++;
      f.waiter->result.store(f.result, std::memory_order_release);
    }
    group->ready.store(true, std::memory_order_release);
    wake_group(group->words, 0);
  }
  for (const finished &f : out)
    if (f.done) f.done(f.user, f.result);
  lk.lock();
}

// Senders released by the last confirmation usually come straight back with
// their next text; waiting a moment for them sends one group per round trip
// instead of a first small group followed by the rest a round trip later.
void producer::linger(std::unique_lock<std::mutex> &lk) {
  const size_t expected = linger_base_ + released_;
  released_ = 0;
  linger_base_ = 0;
  if (queue_.size() >= expected) return;
  // The sender that completes the count publishes the group in the thread's
  // place, or wakes it (enqueue_locked).
  linger_want_ = expected;
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kLingerMicros);
  while (!stop_ && up_ && linger_want_ != 0 && queue_.size() < expected) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    struct timespec ts = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
    lk.unlock();
    wait_wake_for(&ts, false);
    lk.lock();
  }
  linger_want_ = 0;
  while (publishing_) {
    lk.unlock();
    wait_wake(-1, false);
    lk.lock();
  }
}

void producer::run() {
  std::unique_lock<std::mutex> lk(m_);
  bool reported = false;
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    if (stop_) {
      // Senders already waiting get their broker's answer, as they would
      // have before the destroy; texts kept for a link's return are dropped
      // (and logged) by shutdown.
      if (!conn_) break;
      for (auto it = queue_.begin(); it != queue_.end();) it = it->is_pending() ? queue_.erase(it) : it + 1;
      if (queue_.empty() && inflight_.empty()) break;
    }
    if (!conn_) {
      if (!s_.reconnect) {
        // A dead link without the flag stays dead; sends fail at once.
        lk.unlock();
        wait_wake(-1, false);
        lk.lock();
        continue;
      }
      if (!reconnect(lk, &reported)) continue;
    }
    std::vector<finished> out;
    const bool was_idle = inflight_.empty();
    // One group per round trip: a broker kept busy by a steady trickle of
    // publishes delays its disk syncs and so every confirmation, while a
    // group followed by a pause is synced and confirmed at once.
    bool lost = false;
    if (was_idle) {
      linger(lk);
      lost = publish_failed_;
      publish_failed_ = false;
    }
    if (was_idle && (lost || !publish_batch(lk))) {
      link_lost(&out);
      deliver(lk, std::move(out));
      continue;
    }
    if (inflight_.empty()) {
      if (!queue_.empty() || stop_) continue;
      idle_ = true;
      lk.unlock();
      wait_wake(-1, false);
      lk.lock();
      idle_ = false;
      continue;
    }
    if (was_idle) last_progress = std::chrono::steady_clock::now();
    lk.unlock();
    auto waited = std::chrono::steady_clock::now() - last_progress;
    int left_ms = kConfirmSeconds * 1000 - (int)std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    bool ok = left_ms > 0;
    if (ok) {
      wait_wake(left_ms, true);
      size_t before = out.size();
      ok = read_events(&out);
      if (out.size() != before) last_progress = std::chrono::steady_clock::now();
    } else {
      OS_LOG_E("no confirmation from the broker within %d s", kConfirmSeconds);
    }
    lk.lock();
    if (!ok) link_lost(&out);
    deliver(lk, std::move(out));
  }
}

void producer::shutdown() {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (stop_) return;
    stop_ = true;
  }
  if (worker_.joinable()) {
    wake();
    worker_.join();
  }
  std::unique_lock<std::mutex> lk(m_);
  std::vector<finished> out;
  size_t dropped = 0;
  auto sort = [&](entry &e) {
    if (e.waiter || e.done)
      out.push_back({e.waiter, e.done, e.user, e.done ? -1 : 0, false});
    else
      dropped++;
  };
  for (entry &e : inflight_) sort(e);
  for (entry &e : queue_) sort(e);
  inflight_.clear();
  queue_.clear();
  dropped = std::max(dropped, pending_);
  pending_ = 0;
  if (dropped)
    OS_LOG_E("%zu pending messages dropped with the producer for exchange \"%s\" key \"%s\"", dropped,
             t_.exchange.c_str(), t_.key.c_str());
  deliver(lk, std::move(out));
  rabbit_close(conn_, true);
  conn_ = nullptr;
  up_ = false;
}

}  // namespace zovmq
