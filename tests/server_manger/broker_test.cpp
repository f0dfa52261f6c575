// The two links over the real message-queue layer and a real broker, checked
// by a separate plain rabbitmq-c client.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "mgr_fixture.h"

using namespace mgrtest;

namespace {

struct broker {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user = "guest";
  std::string password = "guest";
};

bool broker_from_env(broker *b) {
  const char *port = getenv("ZOV_AMQP_PORT");
  if (!port || !*port) return false;
  b->port = atoi(port);
  if (const char *h = getenv("ZOV_AMQP_HOST"); h && *h) b->host = h;
  if (const char *u = getenv("ZOV_AMQP_USER"); u && *u) b->user = u;
  if (const char *p = getenv("ZOV_AMQP_PASSWORD"); p && *p) b->password = p;
  return true;
}

class plain_client {
 public:
  explicit plain_client(const broker &b) {
    conn_ = amqp_new_connection();
    amqp_socket_t *sock = amqp_tcp_socket_new(conn_);
    ok_ = sock && amqp_socket_open(sock, b.host.c_str(), b.port) == AMQP_STATUS_OK &&
          amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, b.user.c_str(), b.password.c_str()).reply_type ==
              AMQP_RESPONSE_NORMAL &&
          amqp_channel_open(conn_, 1) && amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~plain_client() {
    if (ok_) {
      amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }

  // Waits (bounded) for one message of the queue; false when none came.
  bool get(const std::string &queue, std::string *body, int tries = 200) {
    for (int i = 0; i < tries; i++) {
      amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) return false;
      if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
        amqp_message_t msg;
        if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) return false;
        body->assign(static_cast<const char *>(msg.body.bytes), msg.body.len);
        amqp_destroy_message(&msg);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool publish(const std::string &exchange, const std::string &key, const std::string &body) {
    amqp_bytes_t bytes{body.size(), const_cast<char *>(body.data())};
    return amqp_basic_publish(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()), 0, 0,
                              nullptr, bytes) == AMQP_STATUS_OK;
  }

  // A durable queue bound to a durable direct exchange (both declared).
  bool bind_queue(const std::string &q, const std::string &exchange, const std::string &key) {
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("direct"), 0, 1, 0, 0,
                          amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(q.c_str()), 0, 1, 0, 0, amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(q.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }

  void delete_queue(const std::string &q) {
    amqp_queue_delete(conn_, 1, amqp_cstring_bytes(q.c_str()), 0, 0);
    amqp_get_rpc_reply(conn_);
  }
  void delete_exchange(const std::string &e) {
    amqp_exchange_delete(conn_, 1, amqp_cstring_bytes(e.c_str()), 0);
    amqp_get_rpc_reply(conn_);
  }

 private:
  amqp_connection_state_t conn_;
  bool ok_ = false;
};

std::string unique(const char *what) {
  static int seq = 0;
  return std::string("zovmgr.") + what + "." + std::to_string(getpid()) + "." + std::to_string(seq++);
}

class BrokerTest : public MgrTest {
 protected:
  void SetUp() override {
    MgrTest::SetUp();
    if (!broker_from_env(&b_))
      GTEST_SKIP() << "ZOV_AMQP_PORT not set: no RabbitMQ broker (scripts/services/rabbitmq.sh)";
    svr_manager_set_mq_ops(nullptr);
  }
  std::string conn_keys() const {
    return "\"ip\":\"" + b_.host + "\",\"port\":" + std::to_string(b_.port) + ",\"username\":\"" + b_.user +
           "\",\"password\":\"" + b_.password + "\"";
  }
  broker b_;
};

}  // namespace

TEST_F(BrokerTest, GeneralLinkCarriesTheExactBytes) {
  const std::string queue = unique("general");
  write("libs_config.json", R"({"mq_libs":{"type":1,"name":"zovrabbit.dll"}})");
  write("mq_config.json", "{" + conn_keys() + R"(,"is_reconnect":1,"weather_station_queue_name":")" + queue + "\"}");
  ASSERT_EQ(svr_manager_start_mq_thread(), 1);
  wait_links();
  const std::string record("{\"plate\":\"A1\"}\0", 15);
  ASSERT_EQ(SendMQFunc(1, record.data(), static_cast<int32_t>(record.size()), 0), 1) << log_text();
  ASSERT_EQ(SendMQFunc(1, "door", 4, 0), 1);

  plain_client c(b_);
  ASSERT_TRUE(c.ok());
  std::string got;
  ASSERT_TRUE(c.get(queue, &got));
  EXPECT_EQ(got, record);
  ASSERT_TRUE(c.get(queue, &got));
  EXPECT_EQ(got, "door");
  c.delete_queue(queue);
}

TEST_F(BrokerTest, AlarmLinkSendsAlarmsAndReceivesConfirmations) {
  g_alarm_confirm.store([](int32_t reserved, const char *data, int32_t len) -> int32_t {
    std::lock_guard<std::mutex> g(rec().m);
    rec().confirms.push_back(std::to_string(reserved) + ":" + std::string(data, len) + ":" +
                             std::to_string(data[len] == '\0'));
    return 0;
  });
  // Start-up chooses the back end before the alarm link is made.
  ASSERT_EQ(svr_mq().set_lib(MQ_TYPE_RABBIT, "zovrabbit.dll"), 1);
  plain_client c(b_);
  ASSERT_TRUE(c.ok());

  for (const char *type : {"workqueue", "direct"}) {
    SCOPED_TRACE(type);
    svr_manager_reset_links_for_test();
    rec().confirms.clear();
    const bool direct = std::string(type) == "direct";
    const std::string channel = unique("alarms");
    const std::string confirm = unique("confirm");
    const std::string routing_key = unique("rk");
    // Alarms of a direct link go to the exchange; a queue of the reader's
    // own is bound to it with the routing key.
    const std::string alarm_queue = direct ? routing_key : channel;
    if (direct) {
      ASSERT_TRUE(c.bind_queue(alarm_queue, channel, routing_key));
    }
    write("alarm_config.json", R"({"alarm_queue":{)" + conn_keys() + R"(,"channel":")" + channel + R"(","type":")" +
                                   type + R"(","routingKey":")" + routing_key + R"(","confirmRoutringKey":")" +
                                   confirm + "\"}}");
    ASSERT_EQ(svr_manager_start_alarm_thread(), 1);
    wait_links();

    const std::string alarm = R"({"event":10043,"time":1700000000,"obj":{"parent":{"id":"panel-1"}}})";
    SendBroadCastFunc(1, alarm.c_str(), 0, 2);
    SendBroadCastFunc(1, "not an alarm", 0, 0);
    std::string got;
    ASSERT_TRUE(c.get(alarm_queue, &got)) << log_text();
    EXPECT_EQ(got, std::string(alarm.c_str(), alarm.size() + 1));
    EXPECT_FALSE(c.get(alarm_queue, &got, 10)) << "a broadcast with user value 0 reached the alarm queue";

    ASSERT_TRUE(c.publish(channel, confirm, alarm));
    for (int i = 0; i < 400; i++) {
      {
        std::lock_guard<std::mutex> g(rec().m);
        if (!rec().confirms.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    {
      std::lock_guard<std::mutex> g(rec().m);
      EXPECT_EQ(rec().confirms, std::vector<std::string>{"0:" + alarm + ":1"});
    }
    c.delete_queue(alarm_queue);
    c.delete_queue(confirm);
    c.delete_exchange(channel);
  }
}
