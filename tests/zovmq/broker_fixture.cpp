/*
 * Reads the broker address from the environment, builds unique names, connection settings and JSON
 * specs, and drives the broker over one blocking rabbitmq-c link. The client sends its requests on
 * channel 1 and waits there for the reply. A refused request closes that channel, so the
 * declaring, deleting and counting calls run Reopen before they report failure. Reopen leaves no
 * link when the login fails, so check ok() before asking for more.
 */
#include "broker_fixture.h"

#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// The port alone decides whether there is a broker; host, user and password keep their
// BrokerAddress defaults when unset or empty. atoi turns text such as "abc" into 0, which the last
// line reports as false.
bool BrokerFromEnv(BrokerAddress *out) {
  const char *port = std::getenv("ZOV_AMQP_PORT");
  if (!port || !*port) return false;
  out->port = std::atoi(port);
  if (const char *h = std::getenv("ZOV_AMQP_HOST"); h && *h) out->host = h;
  if (const char *u = std::getenv("ZOV_AMQP_USER"); u && *u) out->user = u;
  if (const char *p = std::getenv("ZOV_AMQP_PASSWORD"); p && *p) out->password = p;
  return out->port > 0;
}

// The pid keeps parallel processes apart, the counter keeps calls within one process apart: the
// first call with "q" in test Foo under pid 123 gives zovtest.q.Foo.123.0. Outside a running test
// the test's part stays empty.
std::string UniqueName(const char *what) {
  static std::atomic<int> n{0};
  const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "zovtest.";
  name += what;
  name += ".";
  if (t) name += t->name();
  name += "." + std::to_string(getpid()) + "." + std::to_string(n++);
  return name;
}

mq_conn_info ConnInfo(const BrokerAddress &b, int port, bool reconnect) {
  mq_conn_info info;
  // Zeroed first so that fields not set below don't hold stack garbage; snprintf cuts overlong
  // text and still terminates it.
  std::memset(&info, 0, sizeof info);
  std::snprintf(info.ip, sizeof info.ip, "%s", b.host.c_str());
  info.port = port;
  info.is_reconnect = reconnect ? 1 : 0;
  std::snprintf(info.username, sizeof info.username, "%s", b.user.c_str());
  std::snprintf(info.password, sizeof info.password, "%s", b.password.c_str());
  return info;
}

// Nothing is escaped, so a quote or backslash in either name would break the JSON.
std::string Spec(const std::string &exchange, const std::string &key) {
  return "{\"exchange_name\":\"" + exchange + "\",\"routing_key\":\"" + key + "\"}";
}

PlainClient::PlainClient(const BrokerAddress &b) : b_(b) {
  Reopen();
}

PlainClient::~PlainClient() {
  if (conn_) {
    amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
}

// A refused declaration closes the channel; start again from a fresh link so
// the client stays usable.
bool PlainClient::Reopen() {
  if (conn_) amqp_destroy_connection(conn_);
  conn_ = amqp_new_connection();
  amqp_socket_t *s = amqp_tcp_socket_new(conn_);
  // The 0 after the frame size turns heartbeats off, so the broker doesn't drop a client that sits
  // idle while a test works elsewhere.
  if (amqp_socket_open(s, b_.host.c_str(), b_.port) != AMQP_STATUS_OK ||
      amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, b_.user.c_str(),
                 b_.password.c_str())
              .reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    return false;
  }
  amqp_channel_open(conn_, 1);
  return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
}

std::vector<std::string> PlainClient::Drain(const std::string &queue, size_t expected, int grace_ms) {
  std::vector<std::string> got;
  if (!conn_) return got;
  using clock = std::chrono::steady_clock;
  // Each message is a round trip to the broker, which a busy machine can
  // stretch to many milliseconds: a delivery that goes on is read to its
  // end (within two minutes), one that stopped is told by 10 s without a
  // message.
  const auto bound = clock::now() + std::chrono::minutes(2);
  auto deadline = clock::now() + std::chrono::seconds(10);
  bool grace = false;
  while (clock::now() < std::min(deadline, bound)) {
    // Tested before the read, so an expected count of 0 enters the grace period at once and the
    // call just watches grace_ms for unwanted messages.
    if (!grace && got.size() >= expected) {
      grace = true;
      deadline = clock::now() + std::chrono::milliseconds(grace_ms);
    }
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      ADD_FAILURE() << "basic.get on " << queue << " failed";
      Reopen();
      return got;
    }
    // An empty queue is a normal reply, so it is polled again after a pause; the deadline isn't
    // moved.
    if (r.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The get reply only announces the message; its header and body frames must be read off the
    // channel before the next request.
    amqp_message_t msg;
    if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) {
      ADD_FAILURE() << "reading a message from " << queue << " failed";
      return got;
    }
    // Copied by length, before the message is freed, so zero bytes in the body survive.
    got.emplace_back(static_cast<const char *>(msg.body.bytes), msg.body.len);
    amqp_destroy_message(&msg);
    amqp_maybe_release_buffers(conn_);
    // During grace the deadline stands still, so a steady stream of extras can't prolong the call.
    if (!grace) deadline = clock::now() + std::chrono::seconds(10);
  }
  return got;
}

// Not durable, unlike the exchange DeclareBoundedQueue makes; the broker refuses an existing name
// with other settings.
bool PlainClient::DeclareExchange(const std::string &name, const char *type) {
  amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(type), 0, 0, 0, 0,
                        amqp_empty_table);
  if (amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL) return true;
  Reopen();
  return false;
}

bool PlainClient::DeclareQueue(const std::string &name) {
  amqp_queue_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0, amqp_empty_table);
  if (amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL) return true;
  Reopen();
  return false;
}

bool PlainClient::DeclareBoundedQueue(const std::string &name, const std::string &exchange, const std::string &key,
                                      int max_bytes) {
  amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("direct"), 0, 1, 0, 0,
                        amqp_empty_table);
  // Reopen runs for its effect and the result is false either way; the later failures leave what
  // was already declared on the broker.
  if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return Reopen() && false;
  amqp_table_entry_t args[2];
  args[0].key = amqp_cstring_bytes("x-max-length-bytes");
  args[0].value.kind = AMQP_FIELD_KIND_I32;
  args[0].value.value.i32 = max_bytes;
  // Without this RabbitMQ makes room by dropping the oldest messages instead of refusing the new
  // one.
  args[1].key = amqp_cstring_bytes("x-overflow");
  args[1].value.kind = AMQP_FIELD_KIND_UTF8;
  args[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
  amqp_table_t table = {2, args};
  amqp_queue_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0, table);
  if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return Reopen() && false;
  amqp_queue_bind(conn_, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(key.c_str()), amqp_empty_table);
  if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return Reopen() && false;
  return true;
}

bool PlainClient::DeleteQueue(const std::string &name) {
  amqp_queue_delete(conn_, 1, amqp_cstring_bytes(name.c_str()), 0, 0);
  if (amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL) return true;
  Reopen();
  return false;
}

bool PlainClient::Unbind(const std::string &queue, const std::string &exchange, const std::string &key) {
  amqp_queue_unbind(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
  if (amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL) return true;
  Reopen();
  return false;
}

bool PlainClient::DeleteExchange(const std::string &name) {
  amqp_exchange_delete(conn_, 1, amqp_cstring_bytes(name.c_str()), 0);
  if (amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL) return true;
  Reopen();
  return false;
}

// Passive, so looking doesn't create a missing queue. The result lives in the connection's memory:
// read it before the next call on this client and don't free it.
amqp_queue_declare_ok_t *PlainClient::Look(const std::string &queue) {
  amqp_queue_declare_ok_t *ok =
      amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
  if (amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL && ok) return ok;
  // A missing queue closes the channel.
  Reopen();
  return nullptr;
}

int PlainClient::Ready(const std::string &queue) {
  amqp_queue_declare_ok_t *ok = Look(queue);
  return ok ? (int)ok->message_count : -1;
}

int PlainClient::Consumers(const std::string &queue) {
  amqp_queue_declare_ok_t *ok = Look(queue);
  return ok ? (int)ok->consumer_count : -1;
}
