// The message-queue layer against a real broker: declarations, confirmations,
// delivery to listeners, reconnects with the pending queue, handles.
#include "zovmq.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "tcp_proxy.h"
#include "zovos.h"

namespace {

// True once pred holds; the bound is a busy machine's.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 60000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

int Send(handle_qk producer, const std::string &bytes) {
  mq_msg msg = {{0, 0, 0}, (int32_t)bytes.size(), bytes.data()};
  return mq_producer_send(producer, &msg);
}

// A port where nothing listens: bound, never listening.
struct ClosedPort {
  ClosedPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd); }
  int fd;
  int port;
};

// What a listener saw, shared with the test thread.
struct Inbox {
  std::mutex m;
  std::vector<std::string> texts;
  bool all_terminated = true;
  handle_qk consumer_seen = INVALID_QK_HANDLE;
  intptr_t user_seen = 0;
  intptr_t reserved_seen = 0;

  size_t size() {
    std::lock_guard<std::mutex> lk(m);
    return texts.size();
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lk(m);
    return texts;
  }
};

Inbox *g_inbox = nullptr;

int RecordingListener(handle_qk consumer, intptr_t reserved, const char *data, int len, intptr_t user) {
  std::lock_guard<std::mutex> lk(g_inbox->m);
  g_inbox->texts.emplace_back(data, (size_t)len);
  if (data[len] != '\0') g_inbox->all_terminated = false;
  g_inbox->consumer_seen = consumer;
  g_inbox->user_seen = user;
  g_inbox->reserved_seen = reserved;
  return 0;
}

class MqBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_BROKER(broker_);
    ASSERT_EQ(1, mq_set_lib(MQ_TYPE_RABBIT, "zovrabbit.dll"));
  }
  // A connected link straight to the broker or through `port`.
  handle_qk Link(bool reconnect, int port = 0) {
    handle_qk mq = mq_create_mq(MQ_TYPE_RABBIT);
    EXPECT_NE(INVALID_QK_HANDLE, mq);
    mq_conn_info info = ConnInfo(broker_, port ? port : broker_.port, reconnect);
    EXPECT_EQ(1, mq_connection_create(mq, &info));
    links_.push_back(mq);
    return mq;
  }
  // A link through `port` that retries every 20 ms, so a cut link comes back
  // within the test's patience.
  void QuickLink(int port, handle_qk *out) {
    handle_qk mq = mq_create_mq(MQ_TYPE_RABBIT);
    links_.push_back(mq);
    ASSERT_EQ(1, mq_set_reconnect_period(mq, 20));
    mq_conn_info info = ConnInfo(broker_, port, true);
    ASSERT_EQ(1, mq_connection_create(mq, &info));
    *out = mq;
  }
  void TearDown() override {
    for (handle_qk mq : links_) mq_destroy_mq(mq);
    g_inbox = nullptr;
  }
  BrokerAddress broker_;
  std::vector<handle_qk> links_;
};

TEST(MqLib, BackEndChosenByLibraryName) {
  struct Case {
    int type;
    const char *name;
    int want;
  } cases[] = {
      {MQ_TYPE_RABBIT, "zovrabbit", 1},
      {MQ_TYPE_RABBIT, "zovrabbit.dll", 1},
      {2, "libzovrabbit.so", 1},
      {MQ_TYPE_RABBIT, "zovkafka.dll", 0},
      {MQ_TYPE_RABBIT, "../zovrabbit.dll", 0},
      {MQ_TYPE_RABBIT, "plugins/zovrabbit.dll", 0},
      {MQ_TYPE_RABBIT, "", 0},
      {MQ_TYPE_RABBIT, nullptr, 0},
      {-1, "zovrabbit.dll", 0},
      {MQ_MAX_TYPE, "zovrabbit.dll", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.want, mq_set_lib(c.type, c.name)) << c.type << " " << (c.name ? c.name : "(null)");
  }
  // A type nobody bound has no back end.
  EXPECT_EQ(INVALID_QK_HANDLE, mq_create_mq(MQ_MAX_TYPE - 1));
  EXPECT_EQ(INVALID_QK_HANDLE, mq_create_mq(-1));
  handle_qk mq = mq_create_mq(2);
  EXPECT_NE(INVALID_QK_HANDLE, mq);
  EXPECT_EQ(1, mq_destroy_mq(mq));
}

TEST(MqLib, UnknownAndStaleHandlesAreRefused) {
  ASSERT_EQ(1, mq_set_lib(MQ_TYPE_RABBIT, "zovrabbit"));
  handle_qk mq = mq_create_mq(MQ_TYPE_RABBIT);
  ASSERT_NE(INVALID_QK_HANDLE, mq);
  const char *spec = "{\"exchange_name\":\"\",\"routing_key\":\"q\"}";
  // Not connected yet: nothing can be made on it.
  EXPECT_EQ(INVALID_QK_HANDLE, mq_producer_create(mq, spec));
  EXPECT_EQ(INVALID_QK_HANDLE, mq_consumer_create(mq, spec));
  ASSERT_EQ(1, mq_destroy_mq(mq));
  std::string bytes = "x";
  mq_msg msg = {{0, 0, 0}, 1, bytes.data()};
  mq_conn_info info = {};
  for (handle_qk h : {INVALID_QK_HANDLE, mq, mq + 1000, (handle_qk)0}) {
    EXPECT_EQ(0, mq_destroy_mq(h)) << h;
    EXPECT_EQ(0, mq_connection_create(h, &info)) << h;
    EXPECT_EQ(INVALID_QK_HANDLE, mq_producer_create(h, spec)) << h;
    EXPECT_EQ(0, mq_producer_send(h, &msg)) << h;
    EXPECT_EQ(0, mq_consumer_set_listener(h, RecordingListener, 0)) << h;
    EXPECT_EQ(0, mq_set_max_pending(h, 5)) << h;
  }
}

TEST(MqLib, ConnectFailsWithoutABrokerToTalkTo) {
  ASSERT_EQ(1, mq_set_lib(MQ_TYPE_RABBIT, "zovrabbit"));
  ClosedPort closed;
  BrokerAddress nobody;
  struct Case {
    const char *what;
    mq_conn_info info;
  } cases[] = {
      {"closed port", ConnInfo(nobody, closed.port, true)},
      {"port 0", ConnInfo(nobody, 0, true)},
      {"port out of range", ConnInfo(nobody, 70000, false)},
      {"no address", ConnInfo(BrokerAddress{""}, closed.port, false)},
  };
  for (const Case &c : cases) {
    handle_qk mq = mq_create_mq(MQ_TYPE_RABBIT);
    EXPECT_EQ(0, mq_connection_create(mq, &c.info)) << c.what;
    EXPECT_EQ(0, mq_connection_create(mq, nullptr)) << c.what;
    mq_destroy_mq(mq);
  }
}

TEST_F(MqBroker, WrongPasswordIsRefusedAndTheLinkCanTryAgain) {
  handle_qk mq = mq_create_mq(MQ_TYPE_RABBIT);
  links_.push_back(mq);
  BrokerAddress wrong = broker_;
  wrong.password = "not-the-password";
  mq_conn_info bad = ConnInfo(wrong, broker_.port, false);
  EXPECT_EQ(0, mq_connection_create(mq, &bad));
  mq_conn_info good = ConnInfo(broker_, broker_.port, false);
  EXPECT_EQ(1, mq_connection_create(mq, &good));
  EXPECT_EQ(1, mq_connection_create(mq, &good));
}

TEST_F(MqBroker, UnusableSpecsAreRefused) {
  handle_qk mq = Link(false);
  std::string ex = UniqueName("ex");
  struct Case {
    const char *what;
    std::string spec;
    bool producer_ok;
    bool consumer_ok;
  } cases[] = {
      {"not json", "{\"exchange_name\":", false, false},
      {"not an object", "[1,2]", false, false},
      {"no routing key", "{\"exchange_name\":\"\"}", false, false},
      {"no exchange", "{\"routing_key\":\"k\"}", false, false},
      {"key not a text", "{\"exchange_name\":\"\",\"routing_key\":5}", false, false},
      {"empty key on default exchange", Spec("", ""), false, false},
      {"empty key on a named exchange", Spec(ex, ""), true, false},
      {"broker's own exchange", Spec("amq.direct", UniqueName("k")), true, true},
      {"name too long", Spec("", std::string(256, 'q')), false, false},
  };
  for (const Case &c : cases) {
    handle_qk p = mq_producer_create(mq, c.spec.c_str());
    EXPECT_EQ(c.producer_ok, p != INVALID_QK_HANDLE) << c.what;
    handle_qk s = mq_consumer_create(mq, c.spec.c_str());
    EXPECT_EQ(c.consumer_ok, s != INVALID_QK_HANDLE) << c.what;
  }
  EXPECT_EQ(INVALID_QK_HANDLE, mq_producer_create(mq, nullptr));
}

// The broker's close text names what it refused, and so repeats the name a
// declaration gave: a name holding the link's password, whole or cut
// short, reaches the log with no piece of 3 bytes or more of it.
TEST_F(MqBroker, PasswordEchoedInACloseTextNeverLogged) {
  const std::string &pw = broker_.password;
  for (char c : pw)
    if (!isalnum(static_cast<unsigned char>(c))) GTEST_SKIP() << "the password cannot stand in an exchange's name";
  char dir[] = "/tmp/zovmq_echo.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(1, log_set_path(dir));
  PlainClient plain(broker_);
  ASSERT_TRUE(plain.ok());
  struct {
    const char *what;
    std::string echoed;
  } cases[] = {
      {"whole", pw},
      {"cut short", pw.substr(0, std::min<size_t>(pw.size(), 4))},
  };
  handle_qk mq = Link(true);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The broker refuses to declare an exchange of another type by its name.
    const std::string ex = UniqueName("echo") + "-" + c.echoed;
    ASSERT_TRUE(plain.DeclareExchange(ex, "fanout"));
    EXPECT_EQ(INVALID_QK_HANDLE, mq_producer_create(mq, Spec(ex, "k").c_str()));
  }
  std::ifstream f(std::string(dir) + "/zov.log");
  std::stringstream all;
  all << f.rdbuf();
  std::vector<std::string> lines;
  for (std::string line; std::getline(all, line);)
    if (line.find("closed by broker") != std::string::npos) lines.push_back(line);
  EXPECT_GE(lines.size(), std::size(cases)) << all.str();
  for (const std::string &line : lines)
    for (size_t len = 3; len <= pw.size(); len++)
      for (size_t at = 0; at + len <= pw.size(); at++)
        EXPECT_EQ(line.find(pw.substr(at, len)), std::string::npos) << line;
  char home[4096];
  if (os_module_dir(reinterpret_cast<const void *>(&log_set_path), home, sizeof home) > 0)
    log_set_path((std::string(home) + "log/").c_str());
  std::filesystem::remove_all(dir);
}

// Both queue layouts the service uses: the default exchange with a queue named
// by the key ("workqueue"), and a direct exchange with a bound queue.
class MqRoundTrip : public MqBroker, public ::testing::WithParamInterface<bool> {};

TEST_P(MqRoundTrip, ListenerGetsEveryTextZeroTerminatedInOrder) {
  const bool direct = GetParam();
  Inbox inbox;
  g_inbox = &inbox;
  handle_qk mq = Link(false);
  std::string spec = Spec(direct ? UniqueName("ex") : "", UniqueName("q"));
  handle_qk consumer = mq_consumer_create(mq, spec.c_str());
  ASSERT_NE(INVALID_QK_HANDLE, consumer);
  handle_qk producer = mq_producer_create(mq, spec.c_str());
  ASSERT_NE(INVALID_QK_HANDLE, producer);
  std::vector<std::string> sent = {"{\"event\":10044}", "", std::string("a\0b", 3), std::string(70000, 'x')};
  for (const std::string &s : sent) EXPECT_EQ(1, Send(producer, s));
  // Messages wait in the durable queue until a listener is set.
  ASSERT_EQ(1, mq_consumer_set_listener(consumer, RecordingListener, 77));
  EXPECT_EQ(0, mq_consumer_set_listener(consumer, RecordingListener, 77));
  ASSERT_TRUE(WaitFor([&] { return inbox.size() >= sent.size(); }));
  EXPECT_EQ(sent, inbox.copy());
  EXPECT_TRUE(inbox.all_terminated);
  EXPECT_EQ(consumer, inbox.consumer_seen);
  EXPECT_EQ(77, inbox.user_seen);
  EXPECT_EQ(0, inbox.reserved_seen);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MqRoundTrip, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Direct" : "WorkQueue"; });

TEST_F(MqBroker, PlainClientReadsTheSentBytesExactly) {
  handle_qk mq = Link(false);
  std::string queue = UniqueName("q");
  handle_qk producer = mq_producer_create(mq, Spec("", queue).c_str());
  ASSERT_NE(INVALID_QK_HANDLE, producer);
  std::string binary;
  for (int i = 0; i < 512; i++) binary.push_back((char)(i * 37 % 256));
  std::string text(200, 'T');
  ASSERT_EQ(1, Send(producer, binary));
  ASSERT_EQ(1, Send(producer, text));
  PlainClient plain(broker_);
  ASSERT_TRUE(plain.ok());
  std::vector<std::string> got = plain.Drain(queue, 2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(binary, got[0]);
  EXPECT_EQ(text, got[1]);
}

// Results of posted texts, as they were told.
struct PostLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<intptr_t, int>> results;
};

void RecordPost(intptr_t user, int result) {
  auto *log = reinterpret_cast<std::pair<PostLog *, intptr_t> *>(user);
  std::lock_guard<std::mutex> lk(log->first->m);
  log->first->results.emplace_back(log->second, result);
  log->first->cv.notify_all();
}

// A group published at once goes out as one stream of frames: texts on both
// sides of the body frame size (131072 bytes less 8 of framing), several
// frames long, and empty ones, all handed in together, read back byte for
// byte and in order.
TEST_F(MqBroker, GroupOfTextsAcrossFrameSizesArrivesExactly) {
  handle_qk mq = Link(false);
  std::string queue = UniqueName("q");
  handle_qk producer = mq_producer_create(mq, Spec("", queue).c_str());
  ASSERT_NE(INVALID_QK_HANDLE, producer);
  const size_t body_max = 131072 - 8;
  std::vector<std::string> texts;
  for (size_t len : {body_max - 1, body_max, (size_t)0, body_max + 1, 3 * body_max + 5, (size_t)1, (size_t)200}) {
    std::string t;
    for (size_t i = 0; i < len; i++) t.push_back((char)((i * 131 + len) % 251));
    texts.push_back(t);
  }
  PostLog log;
  std::vector<std::pair<PostLog *, intptr_t>> users;
  for (size_t i = 0; i < texts.size(); i++) users.emplace_back(&log, (intptr_t)i);
  for (size_t i = 0; i < texts.size(); i++) {
    mq_msg msg = {{0, 0, 0}, (int32_t)texts[i].size(), texts[i].data()};
    ASSERT_EQ(1, mq_producer_post(producer, &msg, RecordPost, reinterpret_cast<intptr_t>(&users[i])));
  }
  {
    std::unique_lock<std::mutex> lk(log.m);
    ASSERT_TRUE(log.cv.wait_for(lk, std::chrono::seconds(10), [&] { return log.results.size() == texts.size(); }));
    for (auto &r : log.results) EXPECT_EQ(1, r.second) << "text " << r.first;
  }
  // The link is still in step after the large frames.
  ASSERT_EQ(1, Send(producer, "after"));
  texts.push_back("after");
  PlainClient plain(broker_);
  std::vector<std::string> got = plain.Drain(queue, texts.size());
  ASSERT_EQ(texts.size(), got.size());
  for (size_t i = 0; i < texts.size(); i++) EXPECT_TRUE(texts[i] == got[i]) << "text " << i;
  plain.DeleteQueue(queue);
}

TEST_F(MqBroker, SendNoQueueTakesIsReportedAsFailed) {
  handle_qk mq = Link(false);
  std::string ex = UniqueName("ex");
  std::string key = UniqueName("k");
  handle_qk producer = mq_producer_create(mq, Spec(ex, key).c_str());
  ASSERT_NE(INVALID_QK_HANDLE, producer);
  // The exchange exists but nothing is bound with this key yet.
  EXPECT_EQ(0, Send(producer, "lost"));
  ASSERT_NE(INVALID_QK_HANDLE, mq_consumer_create(mq, Spec(ex, key).c_str()));
  EXPECT_EQ(1, Send(producer, "kept"));
  PlainClient plain(broker_);
  EXPECT_EQ(std::vector<std::string>{"kept"}, plain.Drain(key, 1));
}

TEST_F(MqBroker, DeclarationTheBrokerRefusesFailsTheCreate) {
  PlainClient plain(broker_);
  ASSERT_TRUE(plain.ok());
  std::string ex = UniqueName("fanout");
  ASSERT_TRUE(plain.DeclareExchange(ex, "fanout"));
  handle_qk mq = Link(true);
  EXPECT_EQ(INVALID_QK_HANDLE, mq_producer_create(mq, Spec(ex, "k").c_str()));
  EXPECT_EQ(INVALID_QK_HANDLE, mq_consumer_create(mq, Spec(ex, "k").c_str()));
  // The link itself stays usable.
  EXPECT_NE(INVALID_QK_HANDLE, mq_producer_create(mq, Spec("", UniqueName("q")).c_str()));
}

// The link drops in the middle of a stream of sends; every text still arrives
// exactly once and in order.
TEST_F(MqBroker, DroppedLinkComesBackAndPendingTextsGoOutInOrder) {
  TcpProxy proxy(broker_.host.c_str(), broker_.port);
  handle_qk mq = INVALID_QK_HANDLE;
  ASSERT_NO_FATAL_FAILURE(QuickLink(proxy.port(), &mq));
  std::string queue = UniqueName("q");
  handle_qk producer = mq_producer_create(mq, Spec("", queue).c_str());
  ASSERT_NE(INVALID_QK_HANDLE, producer);
  std::vector<std::string> sent;
  for (int i = 0; i < 300; i++) {
    if (i == 100) proxy.Cut();
    if (i == 200) proxy.Restore();
    sent.push_back("{\"seq\":" + std::to_string(i) + "}");
    ASSERT_EQ(1, Send(producer, sent.back())) << i;
  }
  PlainClient plain(broker_);
  EXPECT_EQ(sent, plain.Drain(queue, sent.size(), 500));
  EXPECT_GE(proxy.accepted(), 2);
}

TEST_F(MqBroker, FullPendingQueueDropsTheOldestTexts) {
  TcpProxy proxy(broker_.host.c_str(), broker_.port);
  handle_qk mq = mq_create_mq(MQ_TYPE_RABBIT);
  links_.push_back(mq);
  ASSERT_EQ(1, mq_set_reconnect_period(mq, 20));
  ASSERT_EQ(1, mq_set_max_pending(mq, 4));
  EXPECT_EQ(0, mq_set_max_pending(mq, 0));
  mq_conn_info info = ConnInfo(broker_, proxy.port(), true);
  ASSERT_EQ(1, mq_connection_create(mq, &info));
  std::string queue = UniqueName("q");
  handle_qk producer = mq_producer_create(mq, Spec("", queue).c_str());
  ASSERT_EQ(1, Send(producer, "before"));
  proxy.Cut();
  for (int i = 0; i < 10; i++) ASSERT_EQ(1, Send(producer, "down" + std::to_string(i)));
  proxy.Restore();
  PlainClient plain(broker_);
  std::vector<std::string> want = {"before", "down6", "down7", "down8", "down9"};
  EXPECT_EQ(want, plain.Drain(queue, want.size(), 500));
}

// Texts kept while the link is down: one equal to the last text kept, which
// still waits, is merged with it, so a text repeated all through an outage
// takes one place; an equal text with another kept after it is not (an
// alarm that started, ended and started again keeps all three). Past the
// bound the oldest is dropped. What is left goes out in order once the link
// is back.
TEST_F(MqBroker, KeptTextsMergeOnlyWithTheLastOneWhileTheLinkIsDown) {
  TcpProxy proxy(broker_.host.c_str(), broker_.port);
  handle_qk mq = mq_create_mq(MQ_TYPE_RABBIT);
  links_.push_back(mq);
  ASSERT_EQ(1, mq_set_reconnect_period(mq, 20));
  ASSERT_EQ(1, mq_set_max_pending(mq, 4));
  mq_conn_info info = ConnInfo(broker_, proxy.port(), true);
  ASSERT_EQ(1, mq_connection_create(mq, &info));
  struct row {
    const char *name;
    std::vector<std::string> kept;
    std::vector<std::string> want;
  };
  const row rows[] = {
      {"start, end, start again with the same text; then repeats of the last",
       {"start", "end", "start", "start", "start"},
       {"start", "end", "start"}},
      {"texts repeated in turn each take a place; the bound drops the oldest",
       {"a", "b", "a", "b", "c"},
       {"b", "a", "b", "c"}},
  };
  PlainClient plain(broker_);
  std::vector<std::string> queues;
  std::vector<handle_qk> producers;
  // Made while the broker is away, the producers start with their link down.
  proxy.Cut();
  for (const row &r : rows) {
    queues.push_back(UniqueName("q"));
    ASSERT_TRUE(plain.DeclareQueue(queues.back()));
    producers.push_back(mq_producer_create(mq, Spec("", queues.back()).c_str()));
    ASSERT_NE(INVALID_QK_HANDLE, producers.back());
    for (const std::string &text : r.kept) {
      mq_msg msg = {{0, 0, 0}, (int32_t)text.size(), text.data()};
      ASSERT_EQ(1, mq_producer_keep(producers.back(), &msg)) << text;
    }
  }
  proxy.Restore();
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rows[i].want, plain.Drain(queues[i], rows[i].want.size(), 500));
    plain.DeleteQueue(queues[i]);
  }
  mq_msg bad = {{0, 0, 0}, -1, "x"};
  EXPECT_EQ(0, mq_producer_keep(producers[0], &bad));
  EXPECT_EQ(0, mq_producer_keep(INVALID_QK_HANDLE, &bad));
}

TEST_F(MqBroker, WithoutReconnectADroppedLinkFailsEverySend) {
  TcpProxy proxy(broker_.host.c_str(), broker_.port);
  handle_qk mq = Link(false, proxy.port());
  std::string queue = UniqueName("q");
  handle_qk producer = mq_producer_create(mq, Spec("", queue).c_str());
  ASSERT_NE(INVALID_QK_HANDLE, producer);
  EXPECT_EQ(1, Send(producer, "one"));
  proxy.Cut();
  EXPECT_EQ(0, Send(producer, "two"));
  proxy.Restore();
  EXPECT_EQ(0, Send(producer, "three"));
  PlainClient plain(broker_);
  EXPECT_EQ(std::vector<std::string>{"one"}, plain.Drain(queue, 1));
}

// The acknowledgement goes out only after the listener returned: a link lost
// while the listener runs brings the same message again.
struct BlockingListener {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;
};
BlockingListener *g_blocking = nullptr;

int BlockOnFirst(handle_qk, intptr_t, const char *data, int len, intptr_t) {
  std::unique_lock<std::mutex> lk(g_blocking->m);
  g_blocking->seen.emplace_back(data, (size_t)len);
  g_blocking->cv.notify_all();
  if (g_blocking->seen.size() == 1) g_blocking->cv.wait(lk, [] { return g_blocking->release; });
  return 0;
}

TEST_F(MqBroker, MessageIsAcknowledgedOnlyAfterTheListenerReturned) {
  BlockingListener state;
  g_blocking = &state;
  TcpProxy proxy(broker_.host.c_str(), broker_.port);
  handle_qk mq = INVALID_QK_HANDLE;
  ASSERT_NO_FATAL_FAILURE(QuickLink(proxy.port(), &mq));
  std::string queue = UniqueName("q");
  handle_qk consumer = mq_consumer_create(mq, Spec("", queue).c_str());
  ASSERT_NE(INVALID_QK_HANDLE, consumer);
  handle_qk producer = mq_producer_create(mq, Spec("", queue).c_str());
  ASSERT_EQ(1, Send(producer, "confirm-1"));
  ASSERT_EQ(1, mq_consumer_set_listener(consumer, BlockOnFirst, 0));
  {
    std::unique_lock<std::mutex> lk(state.m);
    ASSERT_TRUE(state.cv.wait_for(lk, std::chrono::seconds(10), [&] { return !state.seen.empty(); }));
  }
  proxy.Cut();
  proxy.Restore();
  {
    std::lock_guard<std::mutex> lk(state.m);
    state.release = true;
    state.cv.notify_all();
  }
  std::unique_lock<std::mutex> lk(state.m);
  ASSERT_TRUE(state.cv.wait_for(lk, std::chrono::seconds(10), [&] { return state.seen.size() >= 2; }));
  EXPECT_EQ("confirm-1", state.seen[0]);
  EXPECT_EQ("confirm-1", state.seen[1]);
  lk.unlock();
  PlainClient plain(broker_);
  EXPECT_TRUE(WaitFor([&] { return plain.Ready(queue) == 0; }));
  g_blocking = nullptr;
}

handle_qk g_link_to_destroy = INVALID_QK_HANDLE;
std::atomic<int> g_destroy_result{-5};

int DestroyFromListener(handle_qk, intptr_t, const char *, int, intptr_t) {
  g_destroy_result = mq_destroy_mq(g_link_to_destroy);
  return 0;
}

TEST_F(MqBroker, DestroyEndsEveryHandleOfTheLink) {
  handle_qk mq = Link(true);
  std::string queue = UniqueName("q");
  handle_qk producer = mq_producer_create(mq, Spec("", queue).c_str());
  handle_qk consumer = mq_consumer_create(mq, Spec("", queue).c_str());
  ASSERT_NE(INVALID_QK_HANDLE, producer);
  ASSERT_NE(INVALID_QK_HANDLE, consumer);
  g_link_to_destroy = mq;
  ASSERT_EQ(1, mq_consumer_set_listener(consumer, DestroyFromListener, 0));
  ASSERT_EQ(1, Send(producer, "bye"));
  // The listener destroys its own link without waiting for itself.
  ASSERT_TRUE(WaitFor([] { return g_destroy_result == 1; }));
  EXPECT_EQ(0, Send(producer, "after"));
  EXPECT_EQ(0, mq_consumer_set_listener(consumer, RecordingListener, 0));
  EXPECT_EQ(0, mq_destroy_mq(mq));
}

}  // namespace

namespace {

// The service never destroys its links: they end with the process, whose exit
// must not trip over threads that are still running.
TEST_F(MqBroker, ProcessEndsCleanlyWithLinksStillUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        handle_qk mq = mq_create_mq(MQ_TYPE_RABBIT);
        mq_conn_info info = ConnInfo(broker_, broker_.port, true);
        if (mq_connection_create(mq, &info) != 1) std::exit(3);
        std::string spec = Spec("", UniqueName("q"));
        handle_qk producer = mq_producer_create(mq, spec.c_str());
        handle_qk consumer = mq_consumer_create(mq, spec.c_str());
        Inbox inbox;
        g_inbox = &inbox;
        if (!mq_consumer_set_listener(consumer, RecordingListener, 0) || Send(producer, "last") != 1) std::exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

TEST_F(MqBroker, ProducerAndConsumerMadeWhileTheBrokerIsAwayWorkOnceItIsBack) {
  Inbox inbox;
  g_inbox = &inbox;
  TcpProxy proxy(broker_.host.c_str(), broker_.port);
  handle_qk mq = INVALID_QK_HANDLE;
  ASSERT_NO_FATAL_FAILURE(QuickLink(proxy.port(), &mq));
  handle_qk plain_mq = Link(false, proxy.port());
  proxy.Cut();
  // The default exchange: the producer declares the queue itself, so the text
  // is routable whichever of the two comes back first.
  std::string spec = Spec("", UniqueName("q"));
  // Without the reconnect flag there is nothing to wait for.
  EXPECT_EQ(INVALID_QK_HANDLE, mq_producer_create(plain_mq, spec.c_str()));
  EXPECT_EQ(INVALID_QK_HANDLE, mq_consumer_create(plain_mq, spec.c_str()));
  handle_qk consumer = mq_consumer_create(mq, spec.c_str());
  ASSERT_NE(INVALID_QK_HANDLE, consumer);
  ASSERT_EQ(1, mq_consumer_set_listener(consumer, RecordingListener, 0));
  handle_qk producer = mq_producer_create(mq, spec.c_str());
  ASSERT_NE(INVALID_QK_HANDLE, producer);
  ASSERT_EQ(1, Send(producer, "queued while away"));
  proxy.Restore();
  ASSERT_TRUE(WaitFor([&] { return inbox.size() >= 1; }));
  EXPECT_EQ(std::vector<std::string>{"queued while away"}, inbox.copy());
}

}  // namespace

// A queue that refuses what does not fit in its byte bound makes the broker
// nack single texts in the middle of one group of published texts: only those
// fail, the texts around them are taken, and blocking sends see the same.
TEST_F(MqBroker, NackInTheMiddleOfAGroupFailsOnlyItsOwnTexts) {
  handle_qk mq = Link(false);
  std::string exchange = UniqueName("ex");
  std::string queue = UniqueName("bounded");
  PlainClient plain(broker_);
  ASSERT_TRUE(plain.DeclareBoundedQueue(queue, exchange, queue, 100));
  handle_qk producer = mq_producer_create(mq, Spec(exchange, queue).c_str());
  ASSERT_NE(INVALID_QK_HANDLE, producer);

  // Sizes against a bound of 100 bytes: 80 fits, 50 does not, 10 fits (90),
  // 50 does not, 5 fits (95), 6 does not.
  const std::vector<std::pair<std::string, int>> group = {
      {std::string(80, 'a'), 1}, {std::string(50, 'b'), 0}, {std::string(10, 'c'), 1},
      {std::string(50, 'd'), 0}, {std::string(5, 'e'), 1},  {std::string(6, 'f'), 0},
  };
  PostLog log;
  std::vector<std::pair<PostLog *, intptr_t>> users;
  for (size_t i = 0; i < group.size(); i++) users.emplace_back(&log, (intptr_t)i);
  for (size_t i = 0; i < group.size(); i++) {
    mq_msg msg = {{0, 0, 0}, (int32_t)group[i].first.size(), group[i].first.data()};
    ASSERT_EQ(1, mq_producer_post(producer, &msg, RecordPost, reinterpret_cast<intptr_t>(&users[i])));
  }
  {
    std::unique_lock<std::mutex> lk(log.m);
    ASSERT_TRUE(log.cv.wait_for(lk, std::chrono::seconds(10), [&] { return log.results.size() == group.size(); }));
    // A nack may come before the acknowledgement of an earlier text: each
    // result is matched to its own text, not to a position.
    std::vector<int> by_text(group.size(), -2);
    for (auto &r : log.results) by_text[r.first] = r.second;
    for (size_t i = 0; i < group.size(); i++) EXPECT_EQ(group[i].second, by_text[i]) << "text " << i;
  }
  EXPECT_EQ(0, Send(producer, std::string(6, 'g'))) << "a blocking send the broker nacks fails";
  EXPECT_EQ(1, Send(producer, std::string(5, 'h')));
  std::vector<std::string> want = {group[0].first, group[2].first, group[4].first, std::string(5, 'h')};
  EXPECT_EQ(want, plain.Drain(queue, want.size()));

  // Blocking senders settled together each learn their own text's result.
  // These sizes fit the emptied queue (or never fit) in any order of arrival.
  const std::vector<std::pair<std::string, int>> senders = {
      {std::string(30, 'p'), 1},  {std::string(101, 'q'), 0}, {std::string(20, 'r'), 1},
      {std::string(150, 's'), 0}, {std::string(40, 't'), 1},  {std::string(200, 'u'), 0},
  };
  std::vector<int> results(senders.size(), -2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < senders.size(); i++)
    threads.emplace_back([&, i] { results[i] = Send(producer, senders[i].first); });
  for (auto &th : threads) th.join();
  for (size_t i = 0; i < senders.size(); i++) EXPECT_EQ(senders[i].second, results[i]) << "sender " << i;
  EXPECT_EQ(3u, plain.Drain(queue, 3).size());
  plain.DeleteQueue(queue);
  plain.DeleteExchange(exchange);
}

// Sixteen threads send at once through one producer while the link is cut
// and restored: every call returns 1, every text reaches the queue (texts
// whose confirmation was lost with the link may come twice) and each
// thread's texts keep their order.
TEST_F(MqBroker, LinkCutDuringGroupsSendsUnconfirmedTextsAgain) {
  TcpProxy proxy(broker_.host.c_str(), broker_.port);
  handle_qk mq = INVALID_QK_HANDLE;
  ASSERT_NO_FATAL_FAILURE(QuickLink(proxy.port(), &mq));
  std::string queue = UniqueName("q");
  handle_qk producer = mq_producer_create(mq, Spec("", queue).c_str());
  ASSERT_NE(INVALID_QK_HANDLE, producer);

  constexpr int kThreads = 16, kEach = 150;
  std::atomic<int> sent{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        if (Send(producer, std::to_string(t) + ":" + std::to_string(i)) != 1) failed++;
        sent++;
      }
    });
  }
  // Not an ASSERT: the senders must be joined whatever happens. A busy
  // machine's broker confirms slowly, so the third gets a busy machine's time.
  EXPECT_TRUE(WaitFor([&] { return sent.load() >= kThreads * kEach / 3; }, 120000));
  proxy.Cut();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  proxy.Restore();
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, failed.load());

  PlainClient plain(broker_);
  std::vector<std::string> got = plain.Drain(queue, kThreads * kEach, 1000);
  std::vector<int> next(kThreads, 0);
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kEach, 0));
  for (const std::string &s : got) {
    size_t colon = s.find(':');
    ASSERT_NE(std::string::npos, colon) << s;
    int t = std::stoi(s.substr(0, colon)), i = std::stoi(s.substr(colon + 1));
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEach) << s;
    if (seen[t][i]++ == 0) {
      EXPECT_EQ(next[t], i) << "thread " << t << " out of order";
      next[t] = i + 1;
    }
  }
  int lost = 0, twice = 0;
  for (auto &v : seen)
    for (int n : v) {
      lost += n == 0;
      twice += n > 1;
    }
  EXPECT_EQ(0, lost);
  // Only texts published and unconfirmed when the link went may come again.
  EXPECT_LE(twice, kThreads);
  EXPECT_GE(proxy.accepted(), 2);
}
