// The two links over the real message-queue layer and a real broker, checked
// by a separate plain rabbitmq-c client.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "mgr_fixture.h"
#include "spool_file.h"
#include "svr_manager_alarm_spool.h"
#include "svr_manager_outbox.h"
#include "tcp_proxy.h"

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

  // Empties the queue at once; the number of messages it held, -1 on failure.
  int purge(const std::string &queue) {
    amqp_queue_purge_ok_t *ok = amqp_queue_purge(conn_, 1, amqp_cstring_bytes(queue.c_str()));
    return ok ? static_cast<int>(ok->message_count) : -1;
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
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL || !declare_queue(q)) return false;
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(q.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }

  // A durable queue, as a producer on the default exchange declares it.
  bool declare_queue(const std::string &q) {
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(q.c_str()), 0, 1, 0, 0, amqp_empty_table);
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

namespace {

// The real layer behind a clock of the test's own: the broker "answers" only
// once 70 s of pauses have passed, and a pause takes a millisecond. The link
// thread parks in its pause at 30 s until the test let it go on.
std::atomic<int64_t> s_virtual_ms{0};
std::atomic<bool> s_hold{false};

int late_connect(intptr_t mq, const mq_conn_info *info) {
  return s_virtual_ms.load() >= 70000 ? mq_connection_create(mq, info) : 0;
}

void virtual_sleep(int ms) {
  s_virtual_ms.fetch_add(ms);
  while (s_hold.load() && s_virtual_ms.load() >= 30000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

const svr_mq_ops k_late_broker = {
    mq_set_lib,       mq_create_mq,  late_connect,  mq_producer_create, mq_consumer_create, mq_consumer_set_listener,
    mq_producer_send, mq_destroy_mq, virtual_sleep, mq_producer_post,
};

std::string swipe(int i) {
  return R"({"event":10044,"time":1700000000,"obj":{"type":50,"idx":1,"param":{"card_no":")" + std::to_string(i) +
         R"("},"parent":{"id":"gt-1"}}})";
}

// Gives the queue room for every swipe at once by emptying it of the
// `fills` texts that filled it (room that came a little at a time would let
// a text still on its way in pass an older one refused meanwhile, which the
// outbox cannot prevent), then reads swipes 0..texts-1 in order, each once,
// and the spool empties.
void expect_room_then_swipes(plain_client &c, const std::string &queue, int fills, int texts,
                             const std::function<std::string()> &log) {
  ASSERT_EQ(c.purge(queue), fills);
  std::string got;
  for (int i = 0; i < texts; i++) {
    ASSERT_TRUE(c.get(queue, &got, 400)) << i << "\n" << log();
    EXPECT_EQ(got, swipe(i));
  }
  EXPECT_FALSE(c.get(queue, &got, 10)) << "a text came twice";
  for (int i = 0; i < 400 && svr_outbox_waiting() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(svr_outbox_waiting(), 0u);
}

}  // namespace

// A broker that comes up 70 s after the service still gets every text handed
// in while the link was trying: the link keeps trying after its first minute.
TEST_F(BrokerTest, BrokerStartedSeventySecondsLaterGetsTheTextsQueuedMeanwhile) {
  const std::string queue = unique("late");
  write("libs_config.json", R"({"mq_libs":{"type":1,"name":"zovrabbit"}})");
  write("mq_config.json", "{" + conn_keys() + R"(,"is_reconnect":1,"weather_station_queue_name":")" + queue + "\"}");
  s_virtual_ms.store(0);
  s_hold.store(true);
  svr_manager_set_mq_ops(&k_late_broker);
  ASSERT_EQ(svr_manager_start_mq_thread(), 1);
  for (int i = 0; i < 5000 && s_virtual_ms.load() < 30000; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(s_virtual_ms.load(), 30000);
  for (int i = 0; i < 20; i++) EXPECT_EQ(SendMQFunc(1, swipe(i).data(), static_cast<int32_t>(swipe(i).size()), 0), 1);
  s_hold.store(false);
  wait_links();
  EXPECT_GE(s_virtual_ms.load(), 70000);
  EXPECT_TRUE(log_has("trying every 10000 ms from now on")) << log_text();

  plain_client c(b_);
  ASSERT_TRUE(c.ok());
  std::string got;
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(c.get(queue, &got)) << i;
    EXPECT_EQ(got, swipe(i));
  }
  EXPECT_FALSE(c.get(queue, &got, 10)) << "a text came twice";
  c.delete_queue(queue);
}

// Swipes acknowledged while the broker is away survive a service that is
// killed: the next start sends each of them exactly once, in order, and the
// spool is empty afterwards.
TEST_F(BrokerTest, SwipesKeptWhileTheBrokerIsAwaySurviveAKilledService) {
  const std::string queue = unique("spool");
  const int away_port = zovtest::listen_port();  // nothing listens there
  write("libs_config.json", R"({"mq_libs":{"type":1,"name":"zovrabbit"}})");
  write("mq_config.json",
        R"({"ip":"127.0.0.1","port":)" + std::to_string(away_port) +
            R"(,"username":"guest","password":"guest","is_reconnect":1,"weather_station_queue_name":")" + queue +
            "\"}");
  constexpr int kSwipes = 500;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The service that dies: its link keeps trying the empty port while
    // every swipe is acknowledged, then the process ends without a word.
    svr_manager_start_mq_thread();
    int first = 0;
    for (int i = 0; i < 5000 && first != 1; i++) {
      first = SendMQFunc(1, swipe(0).data(), static_cast<int32_t>(swipe(0).size()), 0);
      if (first != 1) usleep(1000);
    }
    int ok = first == 1;
    for (int i = 1; i < kSwipes; i++)
      ok &= SendMQFunc(1, swipe(i).data(), static_cast<int32_t>(swipe(i).size()), 0) == 1;
    _exit(ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "a swipe was not acknowledged";
  const std::vector<std::string> kept = spool_waiting_texts((dir_ / "mq_spool.bin").string());
  ASSERT_EQ(kept.size(), static_cast<size_t>(kSwipes));
  EXPECT_EQ(kept.front(), swipe(0));
  EXPECT_EQ(kept.back(), swipe(kSwipes - 1));

  // The next start, with the broker there.
  write("mq_config.json", "{" + conn_keys() + R"(,"is_reconnect":1,"weather_station_queue_name":")" + queue + "\"}");
  ASSERT_EQ(svr_manager_start_mq_thread(), 1);
  wait_links();
  plain_client c(b_);
  ASSERT_TRUE(c.ok());
  std::string got;
  for (int i = 0; i < kSwipes; i++) {
    ASSERT_TRUE(c.get(queue, &got)) << i;
    ASSERT_EQ(got, swipe(i));
  }
  EXPECT_FALSE(c.get(queue, &got, 10)) << "a swipe came twice";
  for (int i = 0; i < 400 && svr_outbox_waiting() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(svr_outbox_waiting(), 0u);
  EXPECT_TRUE(spool_waiting_texts((dir_ / "mq_spool.bin").string()).empty());
  c.delete_queue(queue);
}

// Modules on many threads keep sending while the link is cut and comes back:
// every call returns 1, every text reaches the queue, each thread's texts in
// their order; only texts out when the link went may come twice.
TEST_F(BrokerTest, GeneralLinkCutWhileModulesSendKeepsEveryText) {
  TcpProxy proxy(b_.host.c_str(), b_.port);
  const std::string queue = unique("cut");
  write("libs_config.json", R"({"mq_libs":{"type":1,"name":"zovrabbit"}})");
  write("mq_config.json", R"({"ip":"127.0.0.1","port":)" + std::to_string(proxy.port()) + ",\"username\":\"" + b_.user +
                              "\",\"password\":\"" + b_.password +
                              R"(","is_reconnect":1,"weather_station_queue_name":")" + queue + "\"}");
  ASSERT_EQ(svr_manager_start_mq_thread(), 1);
  wait_links();

  constexpr int kThreads = 8, kEach = 120;
  std::atomic<int> sent{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        if (SendMQFunc(1, text.data(), static_cast<int32_t>(text.size()), 0) != 1) failed++;
        sent++;
      }
    });
  for (int i = 0; i < 2000 && sent.load() < kThreads * kEach / 3; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  proxy.Cut();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  proxy.Restore();
  for (auto &th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  // Texts kept while the link was down go out once it is back.
  for (int i = 0; i < 3000 && svr_outbox_waiting() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(svr_outbox_waiting(), 0u);

  plain_client c(b_);
  ASSERT_TRUE(c.ok());
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kEach, 0));
  std::vector<int> next(kThreads, 0);
  std::string got;
  while (c.get(queue, &got, 20)) {
    size_t colon = got.find(':');
    ASSERT_NE(colon, std::string::npos) << got;
    int t = std::stoi(got.substr(0, colon)), i = std::stoi(got.substr(colon + 1));
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEach) << got;
    if (seen[t][i]++ == 0) {
      EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
      next[t] = i + 1;
    }
  }
  int lost = 0, twice = 0;
  for (auto &v : seen)
    for (int n : v) {
      lost += n == 0;
      twice += n > 1;
    }
  EXPECT_EQ(lost, 0);
  EXPECT_LE(twice, static_cast<int>(k_outbox_max_in_flight)) << "only texts out when the link went come twice";
  EXPECT_GE(proxy.accepted(), 2);
  c.delete_queue(queue);
}

// An alarm plugin hands its alarm over on a panel's event thread: it goes on
// while the broker answers nothing; the alarm reaches the queue once the
// broker answers again.
TEST_F(BrokerTest, AlarmWhileTheBrokerHoldsItsAnswersLeavesThePanelThreadFree) {
  ASSERT_EQ(svr_mq().set_lib(MQ_TYPE_RABBIT, "zovrabbit"), 1);
  TcpProxy proxy(b_.host.c_str(), b_.port);
  const std::string channel = unique("held_alarms");
  write("alarm_config.json", R"({"alarm_queue":{"ip":"127.0.0.1","port":)" + std::to_string(proxy.port()) +
                                 ",\"username\":\"" + b_.user + "\",\"password\":\"" + b_.password +
                                 R"(","channel":")" + channel + R"(","type":"workqueue"}})");
  ASSERT_EQ(svr_manager_start_alarm_thread(), 1);
  wait_links();

  proxy.Hold();
  const std::string alarm = R"({"event":10043,"time":1700000000,"obj":{"parent":{"id":"panel-1"}}})";
  std::atomic<bool> returned{false};
  std::thread panel([&] {
    SendBroadCastFunc(1, alarm.c_str(), 0, 2);
    returned = true;
  });
  // The broker's answer would come after the layer's 10 s wait for it.
  for (int i = 0; i < 2500 && !returned.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(returned.load()) << "the panel's thread waits for the broker";
  proxy.Release();
  panel.join();

  plain_client c(b_);
  ASSERT_TRUE(c.ok());
  std::string got;
  ASSERT_TRUE(c.get(channel, &got)) << log_text();
  EXPECT_EQ(got, std::string(alarm.c_str(), alarm.size() + 1));
  c.delete_queue(channel);
}

// The broker refuses texts while the queue is full; each was acknowledged to
// its device, so each stays in the spool and reaches the queue once, in
// order, when the queue has room again. The refusals are logged once.
TEST_F(BrokerTest, TextsRefusedByAFullQueueArriveOnceInOrderWhenItHasRoom) {
  // The queue is filled up to its bound; the texts all fit once it has
  // been read.
  constexpr int kFill = 30, kTexts = 20;
  const std::string fill(100, 'f');
  const std::string exchange = unique("bounded"), queue = unique("bounded_q");
  plain_client c(b_);
  ASSERT_TRUE(c.ok());
  PlainClient declaring(BrokerAddress{b_.host, b_.port, b_.user, b_.password});
  ASSERT_TRUE(declaring.DeclareBoundedQueue(queue, exchange, queue, kFill * static_cast<int>(fill.size())));
  for (int i = 0; i < kFill; i++) ASSERT_TRUE(c.publish(exchange, queue, fill));
  write("libs_config.json", R"({"mq_libs":{"type":1,"name":"zovrabbit"}})");
  write("mq_config.json", "{" + conn_keys() + R"(,"is_reconnect":1,"rabbit_exchange_name":")" + exchange +
                              R"(","weather_station_queue_name":")" + queue + "\"}");
  ASSERT_EQ(svr_manager_start_mq_thread(), 1);
  wait_links();

  for (int i = 0; i < kTexts; i++)
    EXPECT_EQ(SendMQFunc(1, swipe(i).data(), static_cast<int32_t>(swipe(i).size()), 0), 1);
  for (int i = 0; i < 2500 && !log_has("mq_producer_send() failed"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(log_has("mq_producer_send() failed")) << "the broker refused nothing\n" << log_text();
  EXPECT_EQ(svr_outbox_waiting(), static_cast<size_t>(kTexts));
  // The queue gets room only once every text out has had its answer: a text
  // still on its way when room comes is taken ahead of an older one already
  // refused, a reordering the outbox cannot prevent.
  for (int i = 0; i < 2500 && svr_outbox_in_flight() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(svr_outbox_in_flight(), 0u);

  ASSERT_NO_FATAL_FAILURE(expect_room_then_swipes(c, queue, kFill, kTexts, [this] { return log_text(); }));
  const std::string log = log_text();
  size_t lines = 0;
  for (size_t at = log.find("mq_producer_send() failed"); at != std::string::npos;
       at = log.find("mq_producer_send() failed", at + 1))
    lines++;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_TRUE(log_has("the broker takes texts again after")) << log;
  c.delete_queue(queue);
  c.delete_exchange(exchange);
}

// A start that finds texts a previous run left waiting, in front of a queue
// that still refuses them, offers the oldest alone with its growing pause
// instead of all of them at once; once the queue has room each text arrives
// once, in order.
TEST_F(BrokerTest, TextsLeftInTheSpoolMeetAFullQueueOneAtATimeAfterARestart) {
  // The texts all fit once the queue was emptied.
  constexpr int kFill = 30, kTexts = 20;
  const std::string fill(100, 'f');
  const std::string exchange = unique("bounded"), queue = unique("bounded_q");
  plain_client c(b_);
  ASSERT_TRUE(c.ok());
  PlainClient declaring(BrokerAddress{b_.host, b_.port, b_.user, b_.password});
  ASSERT_TRUE(declaring.DeclareBoundedQueue(queue, exchange, queue, kFill * static_cast<int>(fill.size())));
  for (int i = 0; i < kFill; i++) ASSERT_TRUE(c.publish(exchange, queue, fill));
  std::string spool;
  for (int i = 0; i < kTexts; i++) spool += record_bytes(swipe(i), "WAIT");
  write("mq_spool.bin", spool);
  write("libs_config.json", R"({"mq_libs":{"type":1,"name":"zovrabbit"}})");
  write("mq_config.json", "{" + conn_keys() + R"(,"is_reconnect":1,"rabbit_exchange_name":")" + exchange +
                              R"(","weather_station_queue_name":")" + queue + "\"}");
  ASSERT_EQ(svr_manager_start_mq_thread(), 1);
  wait_links();

  auto nacks = [this] {
    const std::string log = log_text();
    size_t n = 0;
    for (size_t at = log.find("broker refused a message (nack)"); at != std::string::npos;
         at = log.find("broker refused a message (nack)", at + 1))
      n++;
    return n;
  };
  for (int i = 0; i < 2500 && nacks() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(nacks(), 0u) << "the broker refused nothing\n" << log_text();
  // Offers 250, 500 and 1000 ms after the first refusal: four at most.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(nacks(), 4u) << "texts offered all at once to a queue that refuses them\n" << log_text();
  EXPECT_EQ(svr_outbox_waiting(), static_cast<size_t>(kTexts));

  ASSERT_NO_FATAL_FAILURE(expect_room_then_swipes(c, queue, kFill, kTexts, [this] { return log_text(); }));
  EXPECT_TRUE(log_has("the broker takes texts again after")) << log_text();
  c.delete_queue(queue);
  c.delete_exchange(exchange);
}

namespace {

// The broker goes away between a link's login and its producer's own
// connection: the producer is made on a link that is down, and the layer
// brings its connection up once it can.
TcpProxy *s_cut_proxy = nullptr;

intptr_t producer_create_cut_off(intptr_t mq, const char *spec) {
  s_cut_proxy->Cut();
  return mq_producer_create(mq, spec);
}

const svr_mq_ops k_cut_at_producer = {
    mq_set_lib,
    mq_create_mq,
    mq_connection_create,
    producer_create_cut_off,
    mq_consumer_create,
    mq_consumer_set_listener,
    mq_producer_send,
    mq_destroy_mq,
    os_sleep,
    mq_producer_post,
};

}  // namespace

// A lone text handed in while the link is down, with nothing sent after it,
// reaches the queue once the link is back: its first try found the link
// down, and the thread that sends it again had nothing to do until then.
// Both links' spools, each through its own callback.
TEST_F(BrokerTest, LoneTextSentWhileTheLinkIsDownArrivesOnceItIsBack) {
  ASSERT_EQ(svr_mq().set_lib(MQ_TYPE_RABBIT, "zovrabbit"), 1);
  TcpProxy proxy(b_.host.c_str(), b_.port);
  s_cut_proxy = &proxy;
  plain_client c(b_);
  ASSERT_TRUE(c.ok());
  const std::string at = R"("ip":"127.0.0.1","port":)" + std::to_string(proxy.port()) + ",\"username\":\"" + b_.user +
                         "\",\"password\":\"" + b_.password + "\"";
  for (bool alarm : {false, true}) {
    SCOPED_TRACE(alarm ? "alarm link" : "general link");
    svr_manager_reset_links_for_test();
    svr_manager_set_mq_ops(&k_cut_at_producer);
    proxy.Restore();
    // There to be read before the producer is back to declare it.
    const std::string queue = unique("lone");
    ASSERT_TRUE(c.declare_queue(queue));
    if (alarm) {
      write("alarm_config.json", R"({"alarm_queue":{)" + at + R"(,"channel":")" + queue + R"(","type":"workqueue"}})");
      ASSERT_EQ(svr_manager_start_alarm_thread(), 1);
    } else {
      write("libs_config.json", R"({"mq_libs":{"type":1,"name":"zovrabbit"}})");
      write("mq_config.json", "{" + at + R"(,"is_reconnect":1,"weather_station_queue_name":")" + queue + "\"}");
      ASSERT_EQ(svr_manager_start_mq_thread(), 1);
    }
    wait_links();

    const std::string text =
        alarm ? R"({"event":10057,"time":1700000000,"obj":{"idx":3,"parent":{"id":"p-1"}}})" : swipe(0);
    if (alarm) {
      SendBroadCastFunc(1, text.c_str(), 0, 2);
      EXPECT_EQ(svr_alarm_spool_waiting(), 1u);
    } else {
      ASSERT_EQ(SendMQFunc(1, text.data(), static_cast<int32_t>(text.size()), 0), 1);
      EXPECT_EQ(svr_outbox_waiting(), 1u);
      EXPECT_EQ(svr_outbox_in_flight(), 0u) << "the layer took the text in hand on a link that is down";
    }
    proxy.Restore();
    std::string got;
    ASSERT_TRUE(c.get(queue, &got, 400)) << "the text never went out\n" << log_text();
    EXPECT_EQ(got, alarm ? std::string(text.c_str(), text.size() + 1) : text);
    for (int i = 0; i < 400 && svr_outbox_waiting() + svr_alarm_spool_waiting() > 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(svr_outbox_waiting() + svr_alarm_spool_waiting(), 0u);
    c.delete_queue(queue);
  }
  svr_manager_reset_links_for_test();
}
