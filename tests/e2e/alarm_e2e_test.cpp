// The service started by its manager with the alarm module and the simulated
// alarm plugin, and a real RabbitMQ broker: an alarm reaches the alarm queue,
// is sent again while open, and a confirmation on the confirmation routing
// key clears it.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "service_env.h"

namespace {

using namespace std::chrono_literals;

// Publishes one message the way a confirming receiver would.
bool publish(const BrokerAddress &b, const std::string &exchange, const std::string &key, const std::string &body) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t *s = amqp_tcp_socket_new(c);
  bool ok =
      s && amqp_socket_open(s, b.host.c_str(), b.port) == AMQP_STATUS_OK &&
      amqp_login(c, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, b.user.c_str(), b.password.c_str())
              .reply_type == AMQP_RESPONSE_NORMAL;
  if (ok) {
    amqp_channel_open(c, 1);
    amqp_bytes_t bytes{body.size(), const_cast<char *>(body.data())};
    ok = amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL &&
         amqp_basic_publish(c, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()), 0, 0, nullptr,
                            bytes) == AMQP_STATUS_OK;
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(c);
  return ok;
}

}  // namespace

TEST(AlarmEndToEnd, AlarmIsQueuedResentAndClearedByItsConfirmation) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  const std::string channel = UniqueName("alarms");
  const std::string confirm = UniqueName("alarm_confirm");
  zovtest::ServiceFolder svc;
  svc.write("config.xml", "<root><http/><alarm/></root>");
  svc.write("http_svr_config.json", "{\"id\":\"svc-1\",\"port\":" + std::to_string(e2e::free_port()) + "}");
  svc.write("libs_config.json",
            R"({"mq_libs":{"type":1,"name":"zovrabbit"},"alarm_libs":[{"type":4,"name":"simalarm"}]})");
  svc.write("alarm_config.json", "{\"alarm_queue\":{\"ip\":\"" + broker.host +
                                     "\",\"port\":" + std::to_string(broker.port) + ",\"username\":\"" + broker.user +
                                     "\",\"password\":\"" + broker.password + "\",\"channel\":\"" + channel +
                                     "\",\"type\":\"workqueue\",\"confirmRoutringKey\":\"" + confirm +
                                     "\"},\"hosts\":[{\"id\":\"panel-1\",\"type\":4,\"ip\":\"127.0.0.1\",\"port\":1,"
                                     "\"username\":\"u\",\"password\":\"p\"}]}");
  ASSERT_TRUE(PlainClient(broker).DeclareQueue(channel));

  // The module re-sends open alarms every 300 ms here instead of 10 s.
  void *alarm = svc.load("zovalarm");
  auto set_period = e2e::sym<int32_t (*)(int32_t)>(alarm, "alarm_bussiness_set_check_period");
  ASSERT_TRUE(set_period);
  set_period(300);
  ASSERT_TRUE(e2e::start_service(svc));

  void *sim = svc.load("simalarm");
  auto emit = e2e::sym<int (*)(const char *, int, int, int, int, int *)>(sim, "simalarm_emit");
  ASSERT_TRUE(emit);
  // The alarm link comes up on its own thread; the first alarm may wait in
  // its queue until then, none is lost. The second carries -1 where an
  // alarm may, and is confirmed the same way.
  ASSERT_EQ(emit("panel-1", 330, 7, 2, 1700000000, nullptr), 0);
  ASSERT_EQ(emit("panel-1", 231, -1, -1, -1, nullptr), 0);
  // Broadcast texts carry their zero.
  const std::string texts[] = {
      R"({"event":57,"time":1700000000,"obj":{"type":2,"idx":7,"parent":{"id":"panel-1"}}})" + std::string(1, '\0'),
      R"({"event":231,"time":-1,"obj":{"type":-1,"idx":-1,"parent":{"id":"panel-1"}}})" + std::string(1, '\0')};
  std::vector<std::string> got;
  {
    // A reader of its own: its consumer goes with its connection, so that
    // later messages stay in the queue to be counted.
    PlainClient reader(broker);
    got = reader.Drain(channel, 6, 0);
  }
  ASSERT_GE(got.size(), 6u) << "the alarms and their re-sends";
  for (const std::string &g : got) EXPECT_TRUE(g == texts[0] || g == texts[1]) << g;

  // A receiver confirms by sending back exactly the bytes it got.
  for (const std::string &text : texts) {
    ASSERT_NE(std::find(got.begin(), got.end(), text), got.end()) << text;
    ASSERT_TRUE(publish(broker, channel, confirm, text));
  }
  os_sleep(1000);  // the confirmations travel; a re-send already copied may still go out
  PlainClient plain(broker);
  int before = plain.Ready(channel);
  os_sleep(1500);  // five periods
  int after = plain.Ready(channel);
  EXPECT_EQ(after, before) << "re-sent after its confirmation";
  plain.DeleteQueue(channel);
  plain.DeleteQueue(confirm);
  plain.DeleteExchange(channel);
}
