// Producer: one connection of its own in confirm mode, used under the
// producer's lock by whichever thread sends. With the reconnect flag a worker
// thread brings a lost link back and sends what waited meanwhile, in order.
#include <chrono>

#include "mq_internal.h"
#include "zovos.h"

namespace zovmq {

amqp_connection_state_t producer::connect_declared(open_result *why, bool quiet) {
  amqp_connection_state_t conn = rabbit_open(s_, why, quiet);
  if (!conn) return nullptr;
  *why = rabbit_declare(conn, t_, false);
  if (*why == open_result::ok && !rabbit_confirm_select(conn)) *why = open_result::unreachable;
  if (*why != open_result::ok) {
    rabbit_close(conn, false);
    return nullptr;
  }
  return conn;
}

bool producer::start() {
  open_result why;
  amqp_connection_state_t conn = connect_declared(&why, false);
  if (!conn && (why == open_result::refused || !s_.reconnect)) return false;
  std::lock_guard<std::mutex> lk(m_);
  conn_ = conn;
  tag_ = 0;
  if (s_.reconnect) worker_ = std::thread([this] { run(); });
  return true;
}

void producer::push_pending(const void *data, size_t len) {
  if (pending_.size() >= s_.max_pending) {
    OS_LOG_E("pending queue full (%zu), oldest message dropped (%zu bytes) for exchange \"%s\" key \"%s\"",
             s_.max_pending, pending_.front().size(), t_.exchange.c_str(), t_.key.c_str());
    pending_.pop_front();
  }
  pending_.emplace_back(static_cast<const char *>(data), len);
  cv_.notify_all();
}

int producer::send(const void *data, size_t len) {
  std::lock_guard<std::mutex> lk(m_);
  if (stop_) return 0;
  // Once anything waits, later messages queue behind it to keep the order.
  if (!conn_ || !pending_.empty()) {
    if (!s_.reconnect) {
      OS_LOG_E("link to %s:%d is down", s_.ip.c_str(), s_.port);
      return 0;
    }
    push_pending(data, len);
    return 1;
  }
  switch (rabbit_publish(conn_, &tag_, t_, data, len)) {
    case send_result::taken:
      return 1;
    case send_result::refused:
      return 0;
    case send_result::link_lost:
      break;
  }
  rabbit_close(conn_, false);
  conn_ = nullptr;
  if (!s_.reconnect) return 0;
  // Not confirmed: it goes out again once the link is back.
  push_pending(data, len);
  return 1;
}

void producer::run() {
  std::unique_lock<std::mutex> lk(m_);
  bool reported = false;
  while (!stop_) {
    if (conn_ && pending_.empty()) {
      cv_.wait(lk);
      continue;
    }
    if (!conn_) {
      lk.unlock();
      open_result why;
      amqp_connection_state_t conn = connect_declared(&why, reported);
      lk.lock();
      if (stop_) {
        rabbit_close(conn, true);
        break;
      }
      if (!conn) {
        if (!reported) OS_LOG_E("reconnect to %s:%d failed, will retry", s_.ip.c_str(), s_.port);
        reported = true;
        cv_.wait_for(lk, std::chrono::milliseconds(s_.reconnect_ms), [this] { return stop_; });
        continue;
      }
      OS_LOG_I("link to %s:%d is back, %zu pending", s_.ip.c_str(), s_.port, pending_.size());
      reported = false;
      conn_ = conn;
      tag_ = 0;
    }
    // One message per turn of the lock, so senders and shutdown get in.
    if (!pending_.empty()) {
      switch (rabbit_publish(conn_, &tag_, t_, pending_.front().data(), pending_.front().size())) {
        case send_result::taken:
          pending_.pop_front();
          break;
        case send_result::refused:
          OS_LOG_E("broker refused a pending message (%zu bytes), dropped", pending_.front().size());
          pending_.pop_front();
          break;
        case send_result::link_lost:
          rabbit_close(conn_, false);
          conn_ = nullptr;
          break;
      }
      lk.unlock();
      lk.lock();
    }
  }
}

void producer::shutdown() {
  {
    std::lock_guard<std::mutex> lk(m_);
    stop_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lk(m_);
  if (!pending_.empty()) {
    OS_LOG_E("%zu pending messages dropped with the producer for exchange \"%s\" key \"%s\"", pending_.size(),
             t_.exchange.c_str(), t_.key.c_str());
    pending_.clear();
  }
  rabbit_close(conn_, true);
  conn_ = nullptr;
}

}  // namespace zovmq
