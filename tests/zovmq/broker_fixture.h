// The broker the test script started, and a plain rabbitmq-c client that
// reads and prepares queues without going through the layer under test.
#ifndef ZOV_TESTS_BROKER_FIXTURE_H
#define ZOV_TESTS_BROKER_FIXTURE_H

#include <amqp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zovmq.h"

struct BrokerAddress {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user = "guest";
  std::string password = "guest";
};

// False when the test script did not start a broker.
bool BrokerFromEnv(BrokerAddress *out);

#define REQUIRE_BROKER(addr)                                                                          \
  do {                                                                                                \
    if (!BrokerFromEnv(&(addr)))                                                                      \
      GTEST_SKIP() << "ZOV_AMQP_PORT not set: no RabbitMQ broker (see scripts/services/rabbitmq.sh)"; \
  } while (0)

// A queue or exchange name no other test (or parallel run) uses.
std::string UniqueName(const char *what);

mq_conn_info ConnInfo(const BrokerAddress &b, int port, bool reconnect);
std::string Spec(const std::string &exchange, const std::string &key);

class PlainClient {
 public:
  explicit PlainClient(const BrokerAddress &b);
  ~PlainClient();
  bool ok() const { return conn_ != nullptr; }
  // Reads messages off `queue` (no_ack) until `expected` arrived or none
  // came for 10 s (two minutes at most), then keeps reading for `grace_ms`
  // to catch extras.
  std::vector<std::string> Drain(const std::string &queue, size_t expected, int grace_ms = 300);
  bool DeclareExchange(const std::string &name, const char *type);
  bool DeclareQueue(const std::string &name);
  // A durable queue that holds at most `max_bytes` of message bodies and
  // makes the broker refuse (nack) what would not fit, bound to a durable
  // direct exchange with `key`.
  bool DeclareBoundedQueue(const std::string &name, const std::string &exchange, const std::string &key, int max_bytes);
  bool DeleteQueue(const std::string &name);
  // Takes the binding of `queue` to `exchange` with `key` away: what is
  // published afterwards no longer reaches the queue, what it holds stays.
  bool Unbind(const std::string &queue, const std::string &exchange, const std::string &key);
  bool DeleteExchange(const std::string &name);
  // Messages ready in the queue (not counting unacknowledged ones); -1 when
  // the queue does not exist.
  int Ready(const std::string &queue);
  // Consumers of the queue; -1 where it does not exist.
  int Consumers(const std::string &queue);

 private:
  bool Reopen();
  // The queue's passive declaration; null where it does not exist.
  amqp_queue_declare_ok_t *Look(const std::string &queue);
  BrokerAddress b_;
  amqp_connection_state_t conn_ = nullptr;
};

#endif
