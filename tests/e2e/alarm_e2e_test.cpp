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

#include "../zovmq/tcp_proxy.h"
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

// An event text as the service sends it, with its terminating zero.
std::string alarm_text(int event, int time, int type, int idx) {
  return "{\"event\":" + std::to_string(event) + ",\"time\":" + std::to_string(time) +
         ",\"obj\":{\"type\":" + std::to_string(type) + ",\"idx\":" + std::to_string(idx) +
         ",\"parent\":{\"id\":\"panel-1\"}}}" + std::string(1, '\0');
}

// Reads the queue onto `got` until `done` holds or 30 s passed, then for
// `grace_ms` more to catch what comes twice.
template <class Done>
void read_until(PlainClient &reader, const std::string &queue, std::vector<std::string> *got, Done done, int grace_ms) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!done(*got) && std::chrono::steady_clock::now() < until) {
    std::vector<std::string> more = reader.Drain(queue, 1, 0);
    got->insert(got->end(), more.begin(), more.end());
  }
  std::vector<std::string> more = reader.Drain(queue, 0, grace_ms);
  got->insert(got->end(), more.begin(), more.end());
}

size_t count_of(const std::vector<std::string> &got, const std::string &text) {
  return static_cast<size_t>(std::count(got.begin(), got.end(), text));
}

using emit_fn = int (*)(const char *, int, int, int, int, int *);

// The service with the alarm module and the simulated panel, its alarm link
// through `proxy` to the broker, open alarms sent again every 300 ms; `emit`
// reports an event from the panel.
void start_behind_proxy(zovtest::ServiceFolder &svc, const BrokerAddress &broker, const TcpProxy &proxy,
                        const std::string &channel, emit_fn *emit) {
  svc.write("config.xml", "<root><http/><alarm/></root>");
  svc.write("http_svr_config.json", "{\"id\":\"svc-1\",\"port\":" + std::to_string(e2e::free_port()) + "}");
  svc.write("libs_config.json",
            R"({"mq_libs":{"type":1,"name":"zovrabbit"},"alarm_libs":[{"type":4,"name":"simalarm"}]})");
  svc.write("alarm_config.json", "{\"alarm_queue\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(proxy.port()) +
                                     ",\"username\":\"" + broker.user + "\",\"password\":\"" + broker.password +
                                     "\",\"channel\":\"" + channel +
                                     "\",\"type\":\"workqueue\"},\"hosts\":[{\"id\":\"panel-1\",\"type\":4,\"ip\":"
                                     "\"127.0.0.1\",\"port\":1,\"username\":\"u\",\"password\":\"p\"}]}");
  ASSERT_TRUE(PlainClient(broker).DeclareQueue(channel));
  void *alarm = svc.load("zovalarm");
  auto set_period = e2e::sym<int32_t (*)(int32_t)>(alarm, "alarm_bussiness_set_check_period");
  ASSERT_TRUE(set_period);
  set_period(300);
  ASSERT_TRUE(e2e::start_service(svc));
  *emit = e2e::sym<emit_fn>(svc.load("simalarm"), "simalarm_emit");
  ASSERT_TRUE(*emit);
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

// Texts the alarm module sends only once (an end, an end without an open
// start) reach the queue after an outage of the broker and after a link
// lost with them on the way: each end exactly once, after its start, and no
// start of an ended alarm after its end. Open starts are sent again every
// period, so a start may come several times.
TEST(AlarmEndToEnd, EndsDuringAnOutageOrInFlightWhenTheLinkDropsArriveOnceAfterTheirStart) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  TcpProxy proxy(broker.host.c_str(), broker.port);
  const std::string channel = UniqueName("alarm_outage");
  zovtest::ServiceFolder svc;
  emit_fn emit = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_behind_proxy(svc, broker, proxy, channel, &emit));
  PlainClient reader(broker);
  ASSERT_TRUE(reader.ok());
  std::vector<std::string> got;
  auto has = [](const std::string &text) {
    return [text](const std::vector<std::string> &g) { return count_of(g, text) > 0; };
  };

  // Zone 5 is open before the outage (re-sent every period, also while the
  // broker is away); the panel ends it while the broker is away, beside an
  // alarm that starts and ends meanwhile and an end without an open start.
  const std::string start5 = alarm_text(57, 1700000005, 2, 5);
  ASSERT_EQ(emit("panel-1", 330, 5, 2, 1700000005, nullptr), 0);
  read_until(reader, channel, &got, has(start5), 0);
  ASSERT_GT(count_of(got, start5), 0u) << "the link did not come up";
  proxy.Cut();
  os_sleep(10000);  // open starts sent again meanwhile wait for the link
  ASSERT_EQ(emit("panel-1", 331, 5, 2, 1700000015, nullptr), 0);
  ASSERT_EQ(emit("panel-1", 232, 8, 3, 1700000018, nullptr), 0);
  ASSERT_EQ(emit("panel-1", 10232, 8, 3, 1700000019, nullptr), 0);
  ASSERT_EQ(emit("panel-1", 10231, 9, 4, 1700000020, nullptr), 0);
  os_sleep(10000);
  proxy.Restore();
  const std::string end5 = alarm_text(10057, 1700000015, 2, 5), start8 = alarm_text(232, 1700000018, 3, 8),
                    end8 = alarm_text(10232, 1700000019, 3, 8), end9 = alarm_text(10231, 1700000020, 4, 9);
  read_until(reader, channel, &got, has(end9), 1000);

  // Zone 7 is open; its end is written to the link while the broker reads
  // nothing, and the link breaks with it on the way.
  const std::string start7 = alarm_text(57, 1700000030, 2, 7), end7 = alarm_text(10057, 1700000031, 2, 7);
  ASSERT_EQ(emit("panel-1", 332, 7, 2, 1700000030, nullptr), 0);
  read_until(reader, channel, &got, has(start7), 0);
  ASSERT_GT(count_of(got, start7), 0u) << "the link did not come back";
  proxy.Stall();
  ASSERT_EQ(emit("panel-1", 333, 7, 2, 1700000031, nullptr), 0);
  os_sleep(500);  // the end is written out and waits for its confirmation
  proxy.Cut();
  proxy.Release();
  proxy.Restore();
  read_until(reader, channel, &got, has(end7), 1000);

  struct alarm_case {
    const char *name;
    std::string start, end;
  };
  const alarm_case cases[] = {
      {"end of an alarm open before the outage", start5, end5},
      {"alarm started and ended during the outage", start8, end8},
      {"end without an open start, during the outage", "", end9},
      {"end on the way when the link broke", start7, end7},
  };
  for (const alarm_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_of(got, c.end), 1u);
    auto end_at = std::find(got.begin(), got.end(), c.end);
    if (c.start.empty() || end_at == got.end()) continue;
    EXPECT_NE(std::find(got.begin(), end_at, c.start), end_at) << "the end came before its start";
    EXPECT_EQ(std::find(end_at, got.end(), c.start), got.end()) << "the alarm was started again after its end";
  }
  for (const std::string &g : got)
    EXPECT_TRUE(g == start5 || g == start7 || g == start8 || g == end5 || g == end7 || g == end8 || g == end9) << g;
  PlainClient(broker).DeleteQueue(channel);
}

// The broker is away when the service starts: the alarm link has never
// stood when the panel starts and ends an alarm and reports an end without
// an open start. Both ends reach the queue once the broker answers, the
// ended alarm's end after its start.
TEST(AlarmEndToEnd, EndsBeforeTheLinkFirstStandsArriveOnceItDoes) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  TcpProxy proxy(broker.host.c_str(), broker.port);
  proxy.Cut();
  const std::string channel = UniqueName("alarm_late_broker");
  zovtest::ServiceFolder svc;
  emit_fn emit = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_behind_proxy(svc, broker, proxy, channel, &emit));

  ASSERT_EQ(emit("panel-1", 330, 6, 2, 1700000040, nullptr), 0);
  ASSERT_EQ(emit("panel-1", 331, 6, 2, 1700000041, nullptr), 0);
  ASSERT_EQ(emit("panel-1", 10231, 9, 4, 1700000042, nullptr), 0);
  os_sleep(3000);  // several connection attempts fail meanwhile
  proxy.Restore();
  const std::string start6 = alarm_text(57, 1700000040, 2, 6), end6 = alarm_text(10057, 1700000041, 2, 6),
                    end9 = alarm_text(10231, 1700000042, 4, 9);
  PlainClient reader(broker);
  ASSERT_TRUE(reader.ok());
  std::vector<std::string> got;
  read_until(
      reader, channel, &got, [&](const std::vector<std::string> &g) { return count_of(g, end6) && count_of(g, end9); },
      1000);
  EXPECT_EQ(count_of(got, start6), 1u);
  EXPECT_EQ(count_of(got, end6), 1u);
  EXPECT_EQ(count_of(got, end9), 1u);
  auto end_at = std::find(got.begin(), got.end(), end6);
  EXPECT_NE(std::find(got.begin(), end_at, start6), end_at) << "the end came before its start";
  for (const std::string &g : got) EXPECT_TRUE(g == start6 || g == end6 || g == end9) << g;
  PlainClient(broker).DeleteQueue(channel);
}
