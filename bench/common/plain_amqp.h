// The benchmarks' baseline: a broker address and what an application would
// write directly over rabbitmq-c to publish with one confirmation per message.
#ifndef BENCH_PLAIN_AMQP_H
#define BENCH_PLAIN_AMQP_H

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace plain_amqp {

struct Broker {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user = "guest";
  std::string pass = "guest";
};

// The broker the run script started (ZOV_AMQP_*); false, with a message
// naming `script`, when none was.
inline bool FromEnv(Broker *b, const char *script) {
  const char *port = std::getenv("ZOV_AMQP_PORT");
  if (!port) {
    std::fprintf(stderr, "ZOV_AMQP_PORT not set (%s starts a broker)\n", script);
    return false;
  }
  b->port = std::atoi(port);
  if (const char *h = std::getenv("ZOV_AMQP_HOST")) b->host = h;
  if (const char *u = std::getenv("ZOV_AMQP_USER")) b->user = u;
  if (const char *p = std::getenv("ZOV_AMQP_PASSWORD")) b->pass = p;
  return true;
}

inline amqp_connection_state_t Open(const Broker &b) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t *s = amqp_tcp_socket_new(c);
  if (amqp_socket_open(s, b.host.c_str(), b.port) != AMQP_STATUS_OK) return nullptr;
  if (amqp_login(c, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, b.user.c_str(), b.pass.c_str())
          .reply_type != AMQP_RESPONSE_NORMAL)
    return nullptr;
  amqp_channel_open(c, 1);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) return nullptr;
  return c;
}

inline void DeleteQueue(const Broker &b, const std::string &q) {
  amqp_connection_state_t c = Open(b);
  if (!c) return;
  amqp_queue_delete(c, 1, amqp_cstring_bytes(q.c_str()), 0, 0);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

// The baseline: what an application would write directly over rabbitmq-c,
// either one confirmation per message (Send) or publishing `window` messages
// back to back and then waiting for their confirmations (SendWindow).
struct PlainProducer {
  amqp_connection_state_t c = nullptr;
  std::string q;
  amqp_basic_properties_t props;

  bool Open(const Broker &b, const std::string &queue) {
    q = queue;
    c = plain_amqp::Open(b);
    if (!c) return false;
    amqp_queue_declare(c, 1, amqp_cstring_bytes(q.c_str()), 0, 1, 0, 0, amqp_empty_table);
    amqp_confirm_select(c, 1);
    if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) return false;
    std::memset(&props, 0, sizeof props);
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = 2;
    return true;
  }
  bool Send(const std::string &text) {
    amqp_bytes_t body = {text.size(), const_cast<char *>(text.data())};
    if (amqp_basic_publish(c, 1, amqp_empty_bytes, amqp_cstring_bytes(q.c_str()), 1, 0, &props, body) != 0)
      return false;
    for (;;) {
      amqp_frame_t f;
      amqp_maybe_release_buffers(c);
      if (amqp_simple_wait_frame(c, &f) != AMQP_STATUS_OK) return false;
      if (f.frame_type != AMQP_FRAME_METHOD) continue;
      if (f.payload.method.id == AMQP_BASIC_ACK_METHOD) return true;
      if (f.payload.method.id == AMQP_BASIC_NACK_METHOD) return false;
    }
  }
  // n messages in windows; false on a nack or a lost link.
  bool SendWindow(const std::string &text, int n, int window) {
    uint64_t tag = 0, confirmed = 0;
    amqp_bytes_t body = {text.size(), const_cast<char *>(text.data())};
    for (int done = 0; done < n;) {
      int w = std::min(window, n - done);
      for (int i = 0; i < w; i++)
        if (amqp_basic_publish(c, 1, amqp_empty_bytes, amqp_cstring_bytes(q.c_str()), 1, 0, &props, body) != 0)
          return false;
      tag += (uint64_t)w;
      while (confirmed < tag) {
        amqp_frame_t f;
        amqp_maybe_release_buffers(c);
        if (amqp_simple_wait_frame(c, &f) != AMQP_STATUS_OK) return false;
        if (f.frame_type != AMQP_FRAME_METHOD) continue;
        if (f.payload.method.id == AMQP_BASIC_NACK_METHOD) return false;
        if (f.payload.method.id != AMQP_BASIC_ACK_METHOD) continue;
        auto *ack = static_cast<amqp_basic_ack_t *>(f.payload.method.decoded);
        confirmed = ack->multiple ? ack->delivery_tag : std::max(confirmed, ack->delivery_tag);
      }
      done += w;
    }
    return true;
  }
  ~PlainProducer() {
    if (!c) return;
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }
};

// Reads the queue (no acknowledgements) on a thread of its own until n
// messages came or nothing came for 5 s; a broker confirms a persistent
// message that a consumer already took without waiting for its disk, so a
// baseline must be drained like the path it is compared with.
class Drainer {
 public:
  Drainer(const Broker &b, const std::string &q, long n) {
    thread_ = std::thread([this, b, q, n] {
      amqp_connection_state_t c = plain_amqp::Open(b);
      if (c) {
        amqp_queue_declare(c, 1, amqp_cstring_bytes(q.c_str()), 0, 1, 0, 0, amqp_empty_table);
        amqp_basic_consume(c, 1, amqp_cstring_bytes(q.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
      }
      ready_ = true;
      for (long got = 0; c && got < n; got++) {
        amqp_envelope_t env;
        amqp_maybe_release_buffers(c);
        struct timeval tv = {5, 0};
        if (amqp_consume_message(c, &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
        amqp_destroy_envelope(&env);
      }
      if (c) {
        amqp_connection_close(c, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(c);
      }
    });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Drainer() { thread_.join(); }

 private:
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// Messages per second of the plain loop over n persistent texts confirmed in
// windows of `window` (1: one confirmation per message); 0 on failure.
// drained: a consumer takes the messages as they come.
inline double PlainRate(const Broker &b, const std::string &text, int n, int window, bool drained = false) {
  std::string q = "bench.plain." + std::to_string(window) + "." + std::to_string(::getpid());
  double rate = 0;
  {
    PlainProducer p;
    if (p.Open(b, q)) {
      std::unique_ptr<Drainer> d;
      if (drained) d = std::make_unique<Drainer>(b, q, n);
      auto t0 = std::chrono::steady_clock::now();
      if (p.SendWindow(text, n, window))
        rate = n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
  }
  DeleteQueue(b, q);
  return rate;
}

}  // namespace plain_amqp

#endif
