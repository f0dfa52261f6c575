// Objects of the message-queue layer and the RabbitMQ wire helpers they share.
#ifndef ZOVMQ_INTERNAL_H
#define ZOVMQ_INTERNAL_H

#include <amqp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zovmq.h"

namespace zovmq {

// What every producer and consumer of a link copies at its creation.
struct settings {
  std::string ip;
  int port = 0;
  bool reconnect = false;
  std::string user;
  std::string pass;
  size_t max_pending = MQ_DEFAULT_MAX_PENDING;
  int reconnect_ms = MQ_DEFAULT_RECONNECT_MS;
};

struct target {
  std::string exchange;
  std::string key;
};

// Parses the queue spec text; false (and logs) when it is not usable.
bool spec_parse(const char *spec, bool consumer, target *out);

enum class open_result { ok, unreachable, refused };

// Connects, logs in and opens channel 1; nullptr on failure with the reason.
// quiet: a retry of a failure already logged, so the log does not fill with
// one line per try while a broker stays away.
amqp_connection_state_t rabbit_open(const settings &s, open_result *why, bool quiet);
// Declares what a producer publishes to or a consumer reads from.
open_result rabbit_declare(amqp_connection_state_t conn, const target &t, bool consumer);
// Puts channel 1 into confirm mode.
bool rabbit_confirm_select(amqp_connection_state_t conn);
enum class send_result { taken, refused, link_lost };
// Publishes one persistent message and waits for the broker's confirmation.
send_result rabbit_publish(amqp_connection_state_t conn, uint64_t *tag, const target &t, const void *data, size_t len);
void rabbit_close(amqp_connection_state_t conn, bool polite);

struct object {
  enum kind_t { link_kind, producer_kind, consumer_kind };
  explicit object(kind_t k) : kind(k) {}
  virtual ~object() = default;
  // Stops threads and closes connections; called once, after the object left
  // the registry.
  virtual void shutdown() {}
  const kind_t kind;
  handle_qk handle = INVALID_QK_HANDLE;
};

struct broker_link : object {
  broker_link() : object(link_kind) {}
  std::mutex m;
  bool connected = false;
  bool destroyed = false;
  bool failed_before = false;
  settings s;
  std::vector<handle_qk> children;
};

class producer : public object {
 public:
  producer(const settings &s, const target &t) : object(producer_kind), s_(s), t_(t) {}
  // Opens the producer's own connection; false when the producer cannot
  // exist (see mq_producer_create).
  bool start();
  int send(const void *data, size_t len);
  void shutdown() override;

 private:
  amqp_connection_state_t connect_declared(open_result *why, bool quiet);
  void push_pending(const void *data, size_t len);
  void run();

  const settings s_;
  const target t_;
  std::mutex m_;
  std::condition_variable cv_;
  amqp_connection_state_t conn_ = nullptr;
  uint64_t tag_ = 0;
  std::deque<std::string> pending_;
  bool stop_ = false;
  std::thread worker_;
};

class consumer : public object {
 public:
  consumer(const settings &s, const target &t) : object(consumer_kind), s_(s), t_(t) {}
  bool start();
  int set_listener(mq_listener fn, intptr_t user, std::shared_ptr<consumer> self);
  void shutdown() override;

 private:
  amqp_connection_state_t connect_declared(open_result *why, bool quiet);
  void run(std::shared_ptr<consumer> self);
  bool consume(amqp_connection_state_t conn);

  const settings s_;
  const target t_;
  std::mutex m_;
  amqp_connection_state_t conn_ = nullptr;  // handed to the thread when it starts
  mq_listener fn_ = nullptr;
  intptr_t user_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zovmq

#endif
