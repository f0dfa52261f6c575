// Consumer: one connection of its own, read by one thread that calls the
// listener and acknowledges each message after the listener returned, so a
// message whose listener never finished is delivered again.
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "mq_internal.h"
#include "zovos.h"

namespace zovmq {
namespace {

constexpr amqp_channel_t kChannel = 1;
// How often the reading thread looks at the stop flag.
constexpr int kPollMs = 100;
constexpr uint16_t kPrefetch = 64;

}  // namespace

amqp_connection_state_t consumer::connect_declared(open_result *why, bool quiet) {
  amqp_connection_state_t conn = rabbit_open(s_, why, quiet);
  if (!conn) return nullptr;
  *why = rabbit_declare(conn, s_, t_, true);
  if (*why != open_result::ok) {
    rabbit_close(conn, false);
    return nullptr;
  }
  return conn;
}

bool consumer::start() {
  open_result why;
  amqp_connection_state_t conn = connect_declared(&why, false);
  if (!conn && (why == open_result::refused || !s_.reconnect)) return false;
  std::lock_guard<std::mutex> lk(m_);
  conn_ = conn;
  return true;
}

int consumer::set_listener(mq_listener fn, intptr_t user, std::shared_ptr<consumer> self) {
  std::lock_guard<std::mutex> lk(m_);
  if (!fn || fn_ || stop_) return 0;
  fn_ = fn;
  user_ = user;
  thread_ = std::thread([this, self] { run(self); });
  return 1;
}

// Reads until the link fails (false) or the consumer stops (true).
bool consumer::consume(amqp_connection_state_t conn) {
  amqp_basic_qos(conn, kChannel, 0, kPrefetch, 0);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return false;
  amqp_basic_consume(conn, kChannel, amqp_cstring_bytes(t_.key.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  r = amqp_get_rpc_reply(conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    OS_LOG_E("amqp_basic_consume on \"%s\" failed", t_.key.c_str());
    return false;
  }
  std::string body;
  while (!stop_) {
    amqp_maybe_release_buffers(conn);
    struct timeval tv = {0, kPollMs * 1000};
    amqp_envelope_t env;
    r = amqp_consume_message(conn, &env, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // Something other than a delivery: a close ends the link, the rest
      // (such as a stray heartbeat) is skipped.
      amqp_frame_t frame;
      if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK) return false;
      if (frame.frame_type == AMQP_FRAME_METHOD && (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
                                                    frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD)) {
        OS_LOG_E("broker closed the consumer of \"%s\"", t_.key.c_str());
        return false;
      }
      continue;
    }
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      OS_LOG_E("consumer of \"%s\" lost its link", t_.key.c_str());
      return false;
    }
    // The listener parses the bytes as text: hand them on zero-terminated.
    body.assign(static_cast<const char *>(env.message.body.bytes), env.message.body.len);
    const uint64_t tag = env.delivery_tag;
    amqp_destroy_envelope(&env);
    fn_(handle, 0, body.c_str(), (int)body.size(), user_);
    if (amqp_basic_ack(conn, kChannel, tag, 0) != AMQP_STATUS_OK) return false;
  }
  return true;
}

void consumer::run(std::shared_ptr<consumer> self) {
  amqp_connection_state_t conn;
  {
    std::lock_guard<std::mutex> lk(m_);
    conn = conn_;
    conn_ = nullptr;
  }
  bool reported = false;
  while (!stop_) {
    if (!conn) {
      open_result why;
      conn = connect_declared(&why, reported);
      if (!conn) {
        if (!s_.reconnect) break;
        if (!reported) OS_LOG_E("consumer reconnect to %s:%d failed, will retry", s_.ip.c_str(), s_.port);
        reported = true;
        for (int waited = 0; waited < s_.reconnect_ms && !stop_; waited += kPollMs)
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kPollMs, s_.reconnect_ms - waited)));
        continue;
      }
      if (reported) OS_LOG_I("consumer of \"%s\" is back", t_.key.c_str());
      reported = false;
    }
    bool stopped = consume(conn);
    rabbit_close(conn, stopped);
    conn = nullptr;
    if (!stopped && !s_.reconnect) {
      OS_LOG_E("consumer of \"%s\" ends: link lost and no reconnect", t_.key.c_str());
      break;
    }
  }
  rabbit_close(conn, true);
  // The thread may be the last owner when the consumer was destroyed from its
  // own listener.
  self.reset();
}

void consumer::shutdown() {
  stop_ = true;
  std::thread t;
  amqp_connection_state_t conn;
  {
    std::lock_guard<std::mutex> lk(m_);
    t = std::move(thread_);
    conn = conn_;
    conn_ = nullptr;
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  rabbit_close(conn, true);
}

}  // namespace zovmq
