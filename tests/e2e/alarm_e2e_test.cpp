// The service started by its manager with the alarm module and the simulated
// alarm plugin, and a real RabbitMQ broker: an alarm reaches the alarm queue,
// is sent again while open, and a confirmation on the confirmation routing
// key clears it.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "../server_manger/spool_file.h"
#include "../zovmq/tcp_proxy.h"
#include "service_env.h"
#include "support/child_process.h"
#include "support/counted_log.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/preload.h"
#include "support/small_disk.h"
#include "support/wait.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

// Connects `c` to the broker and logs in; false when either fails.
bool log_in(amqp_connection_state_t c, const BrokerAddress &b) {
  amqp_socket_t *s = amqp_tcp_socket_new(c);
  return s && amqp_socket_open(s, b.host.c_str(), b.port) == AMQP_STATUS_OK &&
         amqp_login(c, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, b.user.c_str(), b.password.c_str())
                 .reply_type == AMQP_RESPONSE_NORMAL;
}

// Publishes messages in order over one connection, the way a confirming
// receiver would.
bool publish_all(const BrokerAddress &b, const std::string &exchange, const std::string &key,
                 const std::vector<std::string> &bodies) {
  amqp_connection_state_t c = amqp_new_connection();
  bool ok = log_in(c, b);
  if (ok) {
    amqp_channel_open(c, 1);
    ok = amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL;
    for (size_t i = 0; ok && i < bodies.size(); i++) {
      amqp_bytes_t bytes{bodies[i].size(), const_cast<char *>(bodies[i].data())};
      ok = amqp_basic_publish(c, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()), 0, 0,
                              nullptr, bytes) == AMQP_STATUS_OK;
    }
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(c);
  return ok;
}

// Waits (up to 60 s) until the service consumes `queue`: it binds the queue
// before it consumes it, and a text published before the binding is routed
// nowhere and lost.
bool consumed(const BrokerAddress &b, const std::string &queue) {
  PlainClient plain(b);
  return zovtest::wait_until([&] { return plain.Consumers(queue) > 0; }, std::chrono::seconds(60),
                             std::chrono::milliseconds(100));
}

bool publish(const BrokerAddress &b, const std::string &exchange, const std::string &key, const std::string &body) {
  return publish_all(b, exchange, key, {body});
}

// An event text as the service sends it, with its terminating zero.
std::string alarm_text(int event, int time, int type, int idx) {
  return "{\"event\":" + std::to_string(event) + ",\"time\":" + std::to_string(time) +
         ",\"obj\":{\"type\":" + std::to_string(type) + ",\"idx\":" + std::to_string(idx) +
         ",\"parent\":{\"id\":\"panel-1\"}}}" + std::string(1, '\0');
}

// How long a step of the service is waited for: a site process's answer to
// a command (its start, a flood of reports) or its end, and the delivery of
// what a start sends. A start takes a second or two of the CPU (the
// sanitizers' own start, a spool of ten thousand texts read back), their
// delivery as much again; on a machine busy with other builds and tests a
// start has taken more than a minute. A process that ends answers at once
// (its pipe closes) and a delivery is read until its last text came, so the
// bound only tells a step that hangs.
constexpr std::chrono::seconds kBusyBound(180);

// Reads the queue onto `got` until `done` holds, then for `grace_ms` more to
// catch what comes twice. A delivery that has stopped is told by 30 s
// without a text; one that goes on, however slowly a busy machine lets the
// broker answer each read, is read to its end (within kBusyBound).
template <class Done>
void read_until(PlainClient &reader, const std::string &queue, std::vector<std::string> *got, Done done, int grace_ms) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const auto bound = now() + kBusyBound;
  for (auto silent_until = now() + 30s; !done(*got) && now() < std::min(silent_until, bound);) {
    std::vector<std::string> more = reader.Drain(queue, 1, 0);
    if (!more.empty()) silent_until = now() + 30s;
    got->insert(got->end(), more.begin(), more.end());
  }
  std::vector<std::string> more = reader.Drain(queue, 0, grace_ms);
  got->insert(got->end(), more.begin(), more.end());
}

size_t count_of(const std::vector<std::string> &got, const std::string &text) {
  return static_cast<size_t>(std::count(got.begin(), got.end(), text));
}

using emit_fn = int (*)(const char *, int, int, int, int, int *);

// The files of a service with the alarm module and the simulated panel
// "panel-1", its alarm link to the broker at `port` (the broker's own, or a
// proxy's).
void write_alarm_site(const zovtest::ServiceFolder &svc, const BrokerAddress &broker, int port,
                      const std::string &channel) {
  svc.write("config.xml", "<root><http/><alarm/></root>");
  svc.write("http_svr_config.json", "{\"id\":\"svc-1\",\"port\":" + std::to_string(zovtest::listen_port()) + "}");
  svc.write("libs_config.json",
            R"({"mq_libs":{"type":1,"name":"zovrabbit"},"alarm_libs":[{"type":4,"name":"simalarm"}]})");
  svc.write("alarm_config.json", "{\"alarm_queue\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                                     ",\"username\":\"" + broker.user + "\",\"password\":\"" + broker.password +
                                     "\",\"channel\":\"" + channel +
                                     "\",\"type\":\"workqueue\"},\"hosts\":[{\"id\":\"panel-1\",\"type\":4,\"ip\":"
                                     "\"127.0.0.1\",\"port\":1,\"username\":\"u\",\"password\":\"p\"}]}");
}

// The alarm module's settings for the broker itself, with confirmations
// read from the queue `confirm`.
void write_confirmed_alarm_config(const zovtest::ServiceFolder &svc, const BrokerAddress &broker,
                                  const std::string &channel, const std::string &confirm) {
  svc.write("alarm_config.json", "{\"alarm_queue\":{\"ip\":\"" + broker.host +
                                     "\",\"port\":" + std::to_string(broker.port) + ",\"username\":\"" + broker.user +
                                     "\",\"password\":\"" + broker.password + "\",\"channel\":\"" + channel +
                                     "\",\"type\":\"workqueue\",\"confirmRoutringKey\":\"" + confirm +
                                     "\"},\"hosts\":[{\"id\":\"panel-1\",\"type\":4,\"ip\":\"127.0.0.1\",\"port\":1,"
                                     "\"username\":\"u\",\"password\":\"p\"}]}");
}

// Starts the service of the folder with open alarms sent again every
// `period_ms`; `emit` reports an event from the panel.
void start_site(const zovtest::ServiceFolder &svc, int period_ms, emit_fn *emit) {
  void *alarm = svc.load("zovalarm");
  auto set_period = e2e::sym<int32_t (*)(int32_t)>(alarm, "alarm_bussiness_set_check_period");
  ASSERT_TRUE(set_period);
  set_period(period_ms);
  ASSERT_TRUE(e2e::start_service(svc)) << zovtest::read_file(svc.path("log/zov.log"));
  *emit = e2e::sym<emit_fn>(svc.load("simalarm"), "simalarm_emit");
  ASSERT_TRUE(*emit);
}

// The service with the alarm module and the simulated panel, its alarm link
// through `proxy` to the broker, open alarms sent again every `period_ms`.
void start_behind_proxy(zovtest::ServiceFolder &svc, const BrokerAddress &broker, const TcpProxy &proxy,
                        const std::string &channel, emit_fn *emit, int period_ms = 300) {
  write_alarm_site(svc, broker, proxy.port(), channel);
  ASSERT_TRUE(PlainClient(broker).DeclareQueue(channel));
  start_site(svc, period_ms, emit);
}

// Waits (up to 30 s) until the file holds `text`.
bool wait_for_text(const std::string &path, const std::string &text) {
  for (int i = 0; i < 3000; i++) {
    if (zovtest::read_file(path).find(text) != std::string::npos) return true;
    os_sleep(10);
  }
  return false;
}

// A sanitizer report of a site process goes to its error output, which the
// test's own output does not show.
void expect_no_sanitizer_report(const zovtest::ServiceFolder &svc) {
  const std::string err = zovtest::read_file(svc.path("site.err"));
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

// The alarm site of a folder in a process of its own (alarm_site_process),
// which a test ends the ways the host program ends the service: SIGTERM (the
// clean-up, then _exit), a restart (_exit(0) at once) or SIGKILL.
class SiteProcess {
 public:
  // first: {event, idx, type, time} the panel reports as soon as the
  // start-up returned, or empty.
  SiteProcess(const zovtest::ServiceFolder &svc, int period_ms, bool one_cpu, const std::vector<int> &first = {}) {
    std::vector<std::string> args = {svc.build_dir() + "tests/alarm_site_process", svc.dir(), std::to_string(period_ms),
                                     one_cpu ? "1" : "0"};
    for (int v : first) args.push_back(std::to_string(v));
    zovtest::PipedChild child = zovtest::spawn_piped(std::move(args), svc.path("site.err"));
    pid_ = child.pid;
    to_ = child.to;
    from_ = child.from;
  }
  ~SiteProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }
  SiteProcess(const SiteProcess &) = delete;
  SiteProcess &operator=(const SiteProcess &) = delete;

  // True when server_manager_startup said 1; *first gets what the report
  // right after it returned.
  bool started(int *first = nullptr) {
    int ok = 0, result = -100;
    if (std::sscanf(line().c_str(), "started %d %d", &ok, &result) != 2) return false;
    if (first) *first = result;
    return ok == 1;
  }
  // What the panel's report returned; -100 when the process did not answer.
  // With `count`, one report for each of that many zones from `idx` on, and
  // the first result that is not 0.
  int emit(int event, int idx, int type, int time, int count = 1) {
    if (!say("emit " + std::to_string(event) + " " + std::to_string(idx) + " " + std::to_string(type) + " " +
             std::to_string(time) + " " + std::to_string(count)))
      return -100;
    int result = -100;
    return std::sscanf(line().c_str(), "emitted %d", &result) == 1 ? result : -100;
  }
  // Zone `idx` reports `event` and then `event2`, `count` times over; what
  // emit returns.
  int flap(int event, int event2, int idx, int type, int time, int count) {
    if (!say("flap " + std::to_string(event) + " " + std::to_string(event2) + " " + std::to_string(idx) + " " +
             std::to_string(type) + " " + std::to_string(time) + " " + std::to_string(count)))
      return -100;
    int result = -100;
    return std::sscanf(line().c_str(), "emitted %d", &result) == 1 ? result : -100;
  }
  void end_at_once() { say("exit"); }
  pid_t pid() const { return pid_; }
  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The exit code, 128 + the signal that ended it, or -1 when it did not end
  // within kBusyBound.
  int wait() {
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + kBusyBound; std::chrono::steady_clock::now() < until;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      os_sleep(10);
    }
    return -1;
  }

 private:
  bool say(const std::string &text) {
    std::string out = text + "\n";
    return to_ >= 0 && write(to_, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }
  // The next line it printed; empty once it ended (its end of the pipe
  // closes with it) or when none came within kBusyBound.
  std::string line() {
    const auto until = std::chrono::steady_clock::now() + kBusyBound;
    for (;;) {
      size_t eol = pending_.find('\n');
      if (eol != std::string::npos) {
        std::string l = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      struct pollfd p = {from_, POLLIN, 0};
      char buf[256];
      ssize_t n = from_ >= 0 && left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) > 0
                      ? read(from_, buf, sizeof buf)
                      : 0;
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

}  // namespace

TEST(AlarmEndToEnd, AlarmIsQueuedResentAndClearedByItsConfirmation) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  const std::string channel = UniqueName("alarms");
  const std::string confirm = UniqueName("alarm_confirm");
  zovtest::ServiceFolder svc;
  write_alarm_site(svc, broker, broker.port, channel);
  write_confirmed_alarm_config(svc, broker, channel, confirm);
  ASSERT_TRUE(PlainClient(broker).DeclareQueue(channel));

  // The module re-sends open alarms every 300 ms here instead of 10 s.
  void *alarm = svc.load("zovalarm");
  auto set_period = e2e::sym<int32_t (*)(int32_t)>(alarm, "alarm_bussiness_set_check_period");
  ASSERT_TRUE(set_period);
  set_period(300);
  ASSERT_TRUE(e2e::start_service(svc)) << zovtest::read_file(svc.path("log/zov.log"));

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
  ASSERT_TRUE(consumed(broker, confirm)) << "the confirmations are not consumed";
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

// A client may repeat a refused command or query at will: each kind of
// refusal is counted into at most one line a second, every request counted,
// the reply to each as before, and a text the client sent cut and kept on
// its line.
TEST(AlarmEndToEnd, RefusedRequestsAreCountedIntoFewLines) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  const std::string channel = UniqueName("alarms");
  zovtest::ServiceFolder svc;
  write_alarm_site(svc, broker, broker.port, channel);
  ASSERT_TRUE(PlainClient(broker).DeclareQueue(channel));
  // The log of this process, which serves the folder's service, in the folder.
  ASSERT_TRUE(log_set_path(svc.path("log/").c_str()));
  const int port = e2e::start_service(svc);
  ASSERT_NE(port, 0) << zovtest::read_file(svc.path("log/zov.log"));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string command_fail = R"({"ret":-1, "content":{}})", query_fail = R"({ "content": [ ], "ret": -1 })";
  const std::string forged = "a\\n[error] forged" + std::string(3000, 'x');
  struct {
    const char *method;
    std::string path, body;
    const std::string &reply;
    const char *line;
  } rows[] = {
      {"POST", "arm", "not json", command_fail, "is_error(jso_param), request from 127.0.0.1"},
      {"POST", "arm", R"({"host_id":"panel-1","ch":"x"})", command_fail,
       " ch is not an integer, request from 127.0.0.1"},
      {"POST", "bypass", R"({"ch":1})", command_fail, "host_id == NULL, request from 127.0.0.1"},
      {"POST", "disarm", R"({"host_id":")" + forged + R"(","ch":1})", command_fail,
       "host == NULL (host_id a?[error] forged"},
      {"GET", "partition_status?host_id=panel-1&partion_ch=x", "", query_fail,
       "partion_ch is not an integer, request from 127.0.0.1"},
      {"GET", "defence_status?host_id=panel-1&partion_ch=1", "", query_fail,
       "defence_type_str == NULL, request from 127.0.0.1"},
      {"GET", "partition_status?host_id=nobody&partion_ch=1", "", query_fail,
       "host == NULL (host_id nobody), request from 127.0.0.1"},
  };
  const std::string log = svc.path("log/zov.log");
  const int n = 30;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++)
    for (auto &r : rows)
      ASSERT_EQ(zovtest::http_request(r.method, base + "/alarmserver/" + r.path, r.body).body, r.reply)
          << r.path << " " << r.body.substr(0, 60);
  std::vector<std::string> texts;
  for (auto &r : rows) texts.push_back(r.line);
  zovtest::expect_counted(log, texts, n, begin, 600);
  zovtest::expect_forged_kept(log);
  PlainClient(broker).DeleteQueue(channel);
}

// Whoever may publish to the confirmation queue can send refused
// confirmations at will: they are counted into at most a line a second at
// each of the two places that refuse them, every one counted, the first
// one's text cut and kept on its line; a good confirmation after them
// still clears its alarm.
TEST(AlarmEndToEnd, RefusedConfirmationsAreCountedAndAGoodOneStillClears) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  const std::string channel = UniqueName("alarm_flood");
  const std::string confirm = UniqueName("alarm_flood_confirm");
  zovtest::ServiceFolder svc;
  write_alarm_site(svc, broker, broker.port, channel);
  write_confirmed_alarm_config(svc, broker, channel, confirm);
  ASSERT_TRUE(PlainClient(broker).DeclareQueue(channel));
  log_set_path(svc.path("log/").c_str());
  emit_fn emit = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_site(svc, 300, &emit));
  ASSERT_EQ(emit("panel-1", 330, 7, 2, 1700000100, nullptr), 0);
  const std::string open7 = alarm_text(57, 1700000100, 2, 7);
  PlainClient reader(broker);
  ASSERT_TRUE(reader.ok());
  std::vector<std::string> got;
  read_until(
      reader, channel, &got, [&](const std::vector<std::string> &g) { return count_of(g, open7) > 0; }, 0);
  ASSERT_GT(count_of(got, open7), 0u) << "the link did not come up";

  // The first is the one its line names: a line feed and a forged level
  // inside it, and far longer than a line should be.
  const std::string good = open7;
  const std::string refused[] = {
      "\n[error] forged" + std::string(3000, 'x'),
      "not json",
      "",
      std::string(1, '\0'),
      good.substr(0, good.size() - 4),
      R"({"event":57,"time":1700000100,"obj":{"type":2,"idx":7}})",
      R"({"event":57,"time":1700000100,"obj":{"type":2,"idx":"7","parent":{"id":"panel-1"}}})",
      R"({"time":1700000100,"obj":{"type":2,"idx":7,"parent":{"id":"panel-1"}}})",
      good + "x",
  };
  const int rounds = 40;
  std::vector<std::string> bodies;
  for (int i = 0; i < rounds; i++) bodies.insert(bodies.end(), std::begin(refused), std::end(refused));
  const int n = static_cast<int>(bodies.size());
  bodies.push_back(good);
  ASSERT_TRUE(consumed(broker, confirm)) << "the confirmations are not consumed";
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(publish_all(broker, channel, confirm, bodies));

  // Messages come in order: once the good one cleared its alarm, every
  // refused one was counted, its line perhaps still waiting for its second.
  ASSERT_TRUE(wait_for_text(svc.path("log/zov.log"), "hash_del is success"))
      << "the good confirmation did not clear its alarm\n"
      << zovtest::read_file(svc.path("log/zov.log")).substr(0, 20000);
  const char *sites[] = {"alarm confirmations refused, the first", "alarm_bussiness_alarm_confirm(0, buf, size) < 0"};
  for (const char *site : sites) {
    SCOPED_TRACE(site);
    // As long as the count goes on growing: a busy machine takes minutes.
    int counted = 0;
    zovtest::wait_while_moving(
        [&] { return (counted = zovtest::counted(zovtest::log_lines(svc.path("log/zov.log"), site))) >= n; },
        [&] { return uint64_t(counted); }, std::chrono::seconds(30));
    EXPECT_EQ(counted, n);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  for (const char *site : sites) {
    SCOPED_TRACE(site);
    auto lines = zovtest::log_lines(svc.path("log/zov.log"), site);
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds.count()) + 2);
    for (const auto &line : lines) EXPECT_LT(line.size(), 600u) << line.substr(0, 300);
  }
  // The line feed stays inside its line.
  auto forged = zovtest::log_lines(svc.path("log/zov.log"), "forged");
  EXPECT_FALSE(forged.empty());
  for (const auto &line : forged) {
    EXPECT_NE(line.find("(is_error(jso_rabbitmq_tem)): ?[error] forged"), std::string::npos) << line.substr(0, 300);
    EXPECT_NE(line.find("... (3015 bytes)"), std::string::npos) << line.substr(0, 300);
  }

  // Cleared: after what was copied before the confirmation, no re-send
  // comes over five periods.
  reader.Drain(channel, 0, 600);
  EXPECT_TRUE(reader.Drain(channel, 0, 1500).empty()) << "re-sent after its confirmation";
  PlainClient plain(broker);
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

// An end the panel reports the moment the start-up returned, with the broker
// up the whole time, while the alarm link's own thread has not yet run: the
// process on one CPU, so that the thread the start-up made waits for the one
// that made it. The end reaches the queue, in every round.
TEST(AlarmEndToEnd, EndReportedRightAfterStartUpOnOneCpuArrives) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  PlainClient reader(broker);
  ASSERT_TRUE(reader.ok());
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    zovtest::ServiceFolder svc;
    const std::string channel = UniqueName("alarm_first");
    write_alarm_site(svc, broker, broker.port, channel);
    ASSERT_TRUE(reader.DeclareQueue(channel));
    // An end without an open start: the module sends it once, never again.
    const int time = 1700000100 + round;
    SiteProcess site(svc, 300, true, {10231, 9, 4, time});
    int first = -1;
    ASSERT_TRUE(site.started(&first)) << zovtest::read_file(svc.path("site.err"))
                                      << zovtest::read_file(svc.path("log/zov.log"));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(reader.Drain(channel, 1, 0), std::vector<std::string>{alarm_text(10231, time, 4, 9)})
        << zovtest::read_file(svc.path("log/zov.log"));
    site.end_at_once();
    EXPECT_EQ(site.wait(), 0);
    expect_no_sanitizer_report(svc);
    reader.DeleteQueue(channel);
    if (HasFailure()) break;
  }
}

// The broker goes away while an alarm is open; the panel ends it; the
// service is stopped before the broker is back, the ways the host stops it.
// The next start sends the end once, after its start, and before anything
// the new run reports.
TEST(AlarmEndToEnd, EndWaitingWhenTheServiceStopsArrivesOnceAfterTheNextStart) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  PlainClient reader(broker);
  ASSERT_TRUE(reader.ok());
  enum stop_kind { sigterm, restart, sigkill };
  struct stop_case {
    const char *name;
    stop_kind how;
    int status;
  };
  const stop_case cases[] = {
      {"SIGTERM: the clean-up, then _exit", sigterm, 0},
      {"restart: _exit(0) at once", restart, 0},
      {"kill -9", sigkill, 128 + SIGKILL},
  };
  int t = 1700000200;
  for (const stop_case &c : cases) {
    SCOPED_TRACE(c.name);
    TcpProxy proxy(broker.host.c_str(), broker.port);
    zovtest::ServiceFolder svc;
    const std::string channel = UniqueName("alarm_stop");
    write_alarm_site(svc, broker, proxy.port(), channel);
    ASSERT_TRUE(reader.DeclareQueue(channel));
    t += 10;
    const std::string start5 = alarm_text(57, t, 2, 5), end5 = alarm_text(10057, t + 1, 2, 5),
                      start6 = alarm_text(57, t + 2, 2, 6);
    std::vector<std::string> got;
    {
      SiteProcess first(svc, 300, false);
      ASSERT_TRUE(first.started()) << zovtest::read_file(svc.path("site.err"))
                                   << zovtest::read_file(svc.path("log/zov.log"));
      ASSERT_EQ(first.emit(330, 5, 2, t), 0);
      read_until(
          reader, channel, &got, [&](const std::vector<std::string> &g) { return count_of(g, start5) > 0; }, 0);
      ASSERT_GT(count_of(got, start5), 0u) << "the link did not come up";
      proxy.Cut();
      ASSERT_EQ(first.emit(331, 5, 2, t + 1), 0);
      switch (c.how) {
        case sigterm:
          first.signal(SIGTERM);
          break;
        case restart:
          first.end_at_once();
          break;
        case sigkill:
          first.signal(SIGKILL);
          break;
      }
      ASSERT_EQ(first.wait(), c.status);
    }
    const std::string first_log = zovtest::read_file(svc.path("log/zov.log"));
    if (c.how == sigterm) {
      EXPECT_NE(first_log.find("wait for the broker in alarm spool"), std::string::npos) << first_log;
    }
    proxy.Restore();
    SiteProcess next(svc, 300, false);
    ASSERT_TRUE(next.started()) << zovtest::read_file(svc.path("site.err"))
                                << zovtest::read_file(svc.path("log/zov.log"));
    ASSERT_EQ(next.emit(330, 6, 2, t + 2), 0);
    read_until(
        reader, channel, &got,
        [&](const std::vector<std::string> &g) { return count_of(g, end5) > 0 && count_of(g, start6) > 0; }, 1000);
    EXPECT_EQ(count_of(got, end5), 1u) << zovtest::read_file(svc.path("log/zov.log"));
    auto end_at = std::find(got.begin(), got.end(), end5);
    EXPECT_EQ(std::find(end_at, got.end(), start5), got.end()) << "the alarm was started again after its end";
    EXPECT_NE(std::find(end_at, got.end(), start6), got.end()) << "the new run's alarm went before the end";
    for (const std::string &g : got) EXPECT_TRUE(g == start5 || g == end5 || g == start6) << g;
    next.end_at_once();
    EXPECT_EQ(next.wait(), 0);
    expect_no_sanitizer_report(svc);
    reader.DeleteQueue(channel);
  }
}

// A zone starts, ends and starts again with the same text while the broker
// is away (its open alarm is not sent again within the test, so only the
// second start can tell the receiver it is open). All three arrive, in
// order.
TEST(AlarmEndToEnd, StartEndAndTheSameStartAgainDuringAnOutageArriveInOrder) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  TcpProxy proxy(broker.host.c_str(), broker.port);
  const std::string channel = UniqueName("alarm_again");
  zovtest::ServiceFolder svc;
  log_set_path(svc.path("log/").c_str());
  emit_fn emit = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_behind_proxy(svc, broker, proxy, channel, &emit, 600000));
  PlainClient reader(broker);
  ASSERT_TRUE(reader.ok());
  std::vector<std::string> got;
  const std::string end8 = alarm_text(10231, 1700000300, 4, 8), end9 = alarm_text(10231, 1700000301, 4, 9),
                    start4 = alarm_text(57, 1700000302, 2, 4), end4 = alarm_text(10057, 1700000302, 2, 4);
  ASSERT_EQ(emit("panel-1", 10231, 8, 4, 1700000300, nullptr), 0);
  read_until(
      reader, channel, &got, [&](const std::vector<std::string> &g) { return count_of(g, end8) > 0; }, 0);
  ASSERT_EQ(got, std::vector<std::string>{end8}) << "the link did not come up";
  // Confirmed, so that the outage sends it no second time.
  ASSERT_TRUE(spool_settled(svc.path("alarm_spool.bin"))) << zovtest::read_file(svc.path("log/zov.log"));
  // The outage is known to the service before the zone reports.
  proxy.Cut();
  ASSERT_EQ(emit("panel-1", 10231, 9, 4, 1700000301, nullptr), 0);
  ASSERT_TRUE(wait_for_text(svc.path("log/zov.log"), "lost with")) << zovtest::read_file(svc.path("log/zov.log"));
  ASSERT_EQ(emit("panel-1", 330, 4, 2, 1700000302, nullptr), 0);
  ASSERT_EQ(emit("panel-1", 331, 4, 2, 1700000302, nullptr), 0);
  ASSERT_EQ(emit("panel-1", 330, 4, 2, 1700000302, nullptr), 0);
  proxy.Restore();
  read_until(
      reader, channel, &got, [&](const std::vector<std::string> &g) { return count_of(g, start4) >= 2; }, 1000);
  EXPECT_EQ(got, (std::vector<std::string>{end8, end9, start4, end4, start4}));
  PlainClient(broker).DeleteQueue(channel);
}

namespace {

// Every log file of the folder (a log under a file-size limit is kept in
// many small files), one after another.
std::string all_logs(const zovtest::ServiceFolder &svc) {
  std::string all;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(svc.path("log"), ec))
    all += zovtest::read_file(e.path().string());
  return all;
}

size_t count_in(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Ends without an open start (sent once each, never again) of zone 9, at
// times [first, last).
std::vector<std::string> ends(int first, int last) {
  std::vector<std::string> out;
  for (int t = first; t < last; t++) out.push_back(alarm_text(10231, t, 4, 9));
  return out;
}

bool emit_ends(SiteProcess &site, int first, int last) {
  for (int t = first; t < last; t++)
    if (site.emit(10231, 9, 4, t) != 0) return false;
  return true;
}

// Reads the queue until every text of `want` arrived (or none came for
// 30 s); true when each came exactly once.
bool arrive_once(PlainClient &reader, const std::string &channel, const std::vector<std::string> &want) {
  // Each text is counted once, as it is read: looking every wanted text up
  // in all that was read, at each read, grows with the cube of a burst (seconds
  // of the CPU for 450 texts), which a busy machine stretches past any
  // bound.
  std::unordered_map<std::string, size_t> times;
  for (const std::string &w : want) times.emplace(w, 0);
  size_t counted = 0, missing = times.size();
  auto count_new = [&](const std::vector<std::string> &g) {
    for (; counted < g.size(); counted++) {
      auto it = times.find(g[counted]);
      if (it != times.end() && it->second++ == 0) missing--;
    }
  };
  std::vector<std::string> got;
  read_until(
      reader, channel, &got,
      [&](const std::vector<std::string> &g) {
        count_new(g);
        return missing == 0;
      },
      500);
  count_new(got);
  bool ok = true;
  for (const std::string &w : want) {
    if (times[w] == 1) continue;
    ADD_FAILURE() << times[w] << " times: " << w.c_str();
    ok = false;
  }
  return ok;
}

// Defined below.
bool consume_until(const BrokerAddress &b, const std::string &queue, std::vector<std::string> *got,
                   const std::string &last);
bool consume_until(const BrokerAddress &b, const std::string &queue, std::vector<std::string> *got,
                   const std::function<bool(const std::string &)> &last, std::chrono::seconds bound);

enum class Room { kSmallDisk, kFileSizeLimit };

struct RoomRow {
  const char *name;
  Room room;
};

void PrintTo(const RoomRow &row, std::ostream *os) {
  *os << row.name;
}

class AlarmSpoolRoom : public ::testing::TestWithParam<RoomRow> {};

constexpr size_t kRoom = 16 * 1024;

// The environment a site process reads its file-size limit from, set while
// one lives.
class SiteLimit {
 public:
  explicit SiteLimit(bool on, size_t bytes = kRoom) : on_(on) {
    if (on_) setenv("ZOV_SITE_FILE_SIZE_LIMIT", std::to_string(bytes).c_str(), 1);
  }
  ~SiteLimit() {
    if (on_) unsetenv("ZOV_SITE_FILE_SIZE_LIMIT");
  }

 private:
  bool on_;
};

}  // namespace

// The alarm spool alone on a 16 KiB disk, or under a 16 KiB file-size limit:
// the texts of a run take the room many times over. With the broker up,
// settled texts give their room back; through an outage longer than the
// room the later texts are kept in memory only, and once the broker took
// them the spool keeps texts on disk again (said in the log): ends of a
// second outage survive a kill -9 and arrive once after the next start.
TEST_P(AlarmSpoolRoom, SettledTextsGiveTheirRoomBackAndTextsAreKeptOnDiskAgain) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  TcpProxy proxy(broker.host.c_str(), broker.port);
  const std::string channel = UniqueName("alarm_room");
  zovtest::ServiceFolder svc;
  std::unique_ptr<zovtest::SmallDisk> disk;
  if (GetParam().room == Room::kSmallDisk) {
    disk = std::make_unique<zovtest::SmallDisk>(svc.path("small"), kRoom);
    if (!disk->mounted()) GTEST_SKIP() << disk->why();
    ASSERT_TRUE(disk->hold(svc.dir(), "alarm_spool.bin"));
  }
  write_alarm_site(svc, broker, proxy.port(), channel);
  PlainClient reader(broker);
  ASSERT_TRUE(reader.DeclareQueue(channel));
  SiteLimit limit(GetParam().room == Room::kFileSizeLimit);
  constexpr int t = 1700001000;
  {
    SiteProcess first(svc, 600000, false);
    ASSERT_TRUE(first.started()) << zovtest::read_file(svc.path("site.err")) << all_logs(svc);
    // Some 110 bytes a record: three times the room, then an outage that
    // outgrows it.
    ASSERT_TRUE(emit_ends(first, t, t + 450));
    ASSERT_TRUE(arrive_once(reader, channel, ends(t, t + 450))) << all_logs(svc);
    proxy.Cut();
    ASSERT_TRUE(emit_ends(first, t + 450, t + 700));
    proxy.Restore();
    ASSERT_TRUE(arrive_once(reader, channel, ends(t + 450, t + 700))) << all_logs(svc);
    EXPECT_NE(all_logs(svc).find("kept in memory only"), std::string::npos) << "the outage did not outgrow the room";

    proxy.Cut();
    ASSERT_TRUE(emit_ends(first, t + 700, t + 705));
    const std::string log = all_logs(svc);
    EXPECT_NE(log.find("takes texts again"), std::string::npos) << log;
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(), 128 + SIGKILL);
  }
  proxy.Restore();
  SiteProcess next(svc, 600000, false);
  ASSERT_TRUE(next.started()) << zovtest::read_file(svc.path("site.err"));
  EXPECT_TRUE(arrive_once(reader, channel, ends(t + 700, t + 705))) << all_logs(svc);
  next.end_at_once();
  EXPECT_EQ(next.wait(), 0);
  expect_no_sanitizer_report(svc);
  reader.DeleteQueue(channel);
}

namespace {

// The site process started while one lives ends itself at a step of a
// rewrite of its alarm spool (tests/e2e/kill_at_step.cpp, `at` as
// ZOV_KILL_AT there), and counts the reports that returned in `progress`.
class KillAtStep {
 public:
  KillAtStep(const zovtest::ServiceFolder &svc, const std::string &at, const std::string &progress) : on_(!at.empty()) {
    if (!on_) return;
    setenv("LD_PRELOAD", zovtest::preload_after_sanitizer(svc.build_dir() + "tests/libzov_kill_at_step.so").c_str(), 1);
    setenv("ZOV_KILL_FILE", "alarm_spool.bin", 1);
    setenv("ZOV_KILL_AT", at.c_str(), 1);
    setenv("ZOV_SITE_PROGRESS", progress.c_str(), 1);
  }
  ~KillAtStep() {
    if (!on_) return;
    for (const char *name : {"LD_PRELOAD", "ZOV_KILL_FILE", "ZOV_KILL_AT", "ZOV_SITE_PROGRESS"}) unsetenv(name);
  }
  KillAtStep(const KillAtStep &) = delete;
  KillAtStep &operator=(const KillAtStep &) = delete;

 private:
  bool on_;
};

// Texts sent once that the alarm spool keeps waiting, at most.
constexpr int kSentOnceBound = 10000;

// The count of reports that returned, as the site process wrote it.
uint64_t reports_returned(const std::string &progress) {
  uint64_t n = 0;
  std::ifstream f(progress, std::ios::binary);
  f.read(reinterpret_cast<char *>(&n), sizeof n);
  return f ? n : 0;
}

// A point where the site process ends during the flood: a step of a
// rewrite of its alarm spool (kill_at_step's ZOV_KILL_AT), or none for a
// kill -9 once the flood is in.
struct KillPoint {
  const char *name;
  const char *at;
};

void PrintTo(const KillPoint &point, std::ostream *os) {
  *os << point.name;
}

const KillPoint kFloodKills[] = {
    {"KilledAfterTheFlood", ""},
    {"TempFileOpened", "1 opened"},
    {"FirstPartWritten", "1 written 1"},
    {"JustBeforeTheRename", "1 renaming"},
    {"JustAfterTheRename", "1 renamed"},
    {"FirstWriteAfterTheRename", "1 after 1"},
    {"SecondWriteAfterTheRename", "1 after 2"},
    {"ThirdWriteAfterTheRename", "1 after 3"},
    {"SecondWriteAfterTheSecondRename", "2 after 2"},
};

// One room and one kill point a test: each a minute and more on a busy
// machine (ten thousand texts read back and sent by the next start), so
// that the table is not one test of many minutes.
class AlarmSpoolRoomKill : public ::testing::TestWithParam<std::tuple<RoomRow, KillPoint>> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rooms, AlarmSpoolRoom,
                         ::testing::Values(RoomRow{"SmallDisk", Room::kSmallDisk},
                                           RoomRow{"FileSizeLimit", Room::kFileSizeLimit}),
                         [](const ::testing::TestParamInfo<RoomRow> &info) { return info.param.name; });

// The alarm spool alone on a small disk (2.5 MiB), or under a file-size
// limit (1.25 MiB), while a flood of new alarms during an outage passes
// through it behind an end: some 10,000 texts wait (about 1 MB), and each
// text past the bound drops one behind the end, whose records, settled,
// fill the room: the disk's free room falls under what a rewrite needs, or
// a write meets the limit, two or three times in the flood. The spool
// writes them away while it can, so that every text stays on disk: an end
// reported after the flood survives a kill -9 and arrives once after the
// next start, as does the end before it. The process also ends (on one
// CPU) at each step of the spool's first rewrite and at the first writes
// after its rename, and at a write after the second one's: the file then
// holds the end and the newest texts the service acknowledged, none missing
// before a later one, and they arrive after the next start. The spool never
// takes its own file for one overwritten under it.
TEST_P(AlarmSpoolRoomKill, FloodBehindAnEndLeavesRoomForTheTextsAfterIt) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  const Room room = std::get<0>(GetParam()).room;
  const KillPoint &kill = std::get<1>(GetParam());
  // The first rewrite comes once some 260 KiB of settled texts lie behind
  // the 1 MB that waits (on the disk), or at the limit: at about the
  // 13,000th text of the flood either way, the second some 3,000 to 4,000
  // texts later.
  constexpr size_t kFloodRoom = 5 * 512 * 1024, kFloodLimit = 5 * 256 * 1024;
  constexpr int kFlood = 20000, kFloodIdx = 100, t = 1700006000;
  const bool aimed = *kill.at != '\0';
  TcpProxy proxy(broker.host.c_str(), broker.port);
  const std::string channel = UniqueName("alarm_flood_room");
  zovtest::ServiceFolder svc;
  std::unique_ptr<zovtest::SmallDisk> disk;
  if (room == Room::kSmallDisk) {
    disk = std::make_unique<zovtest::SmallDisk>(svc.path("small"), kFloodRoom);
    if (!disk->mounted()) GTEST_SKIP() << disk->why();
    ASSERT_TRUE(disk->hold(svc.dir(), "alarm_spool.bin"));
  }
  write_alarm_site(svc, broker, proxy.port(), channel);
  PlainClient reader(broker);
  ASSERT_TRUE(reader.DeclareQueue(channel));
  SiteLimit limit(room == Room::kFileSizeLimit, kFloodLimit);
  const std::string end8 = alarm_text(10231, t + 1, 4, 8), end9 = alarm_text(10231, t + 2, 4, 9);
  const std::string progress = svc.path("progress");
  int flooded = 0;  // starts acknowledged
  {
    KillAtStep kill_at(svc, kill.at, progress);
    SiteProcess first(svc, 600000, aimed);
    ASSERT_TRUE(first.started()) << zovtest::read_file(svc.path("site.err")) << all_logs(svc);
    ASSERT_TRUE(emit_ends(first, t, t + 1));
    ASSERT_TRUE(arrive_once(reader, channel, ends(t, t + 1))) << "the link did not come up";
    // Confirmed: sent again after the outage, it would take a place the
    // newest starts are counted on below.
    ASSERT_TRUE(spool_settled(svc.path("alarm_spool.bin"))) << all_logs(svc);
    proxy.Cut();
    // Ends of two zones: an end of the same zone would supersede the first.
    ASSERT_EQ(first.emit(10231, 8, 4, t + 1), 0);
    // In parts, each well within the time a report is waited for.
    bool ended = false;
    for (int from = 0; from < kFlood && !ended; from += kFlood / 4) {
      const int result = first.emit(330, kFloodIdx + from, 2, t, kFlood / 4);
      ended = aimed && result == -100;
      if (!ended) {
        ASSERT_EQ(result, 0);
      }
    }
    if (aimed) {
      ASSERT_TRUE(ended) << "the flood met no such step of a rewrite\n" << zovtest::read_file(svc.path("site.err"));
      ASSERT_EQ(first.wait(), 128 + SIGKILL);
      // Less the two ends reported before the flood.
      flooded = static_cast<int>(reports_returned(progress)) - 2;
    } else {
      ASSERT_TRUE(emit_ends(first, t + 2, t + 3));
      flooded = kFlood;
      const std::string log = all_logs(svc);
      EXPECT_NE(log.find("alarm spool full"), std::string::npos) << "the flood did not fill the spool";
      EXPECT_EQ(log.find("kept in memory only"), std::string::npos) << log.substr(0, 4000);
      first.signal(SIGKILL);
      ASSERT_EQ(first.wait(), 128 + SIGKILL);
    }
  }
  EXPECT_EQ(all_logs(svc).find("was overwritten"), std::string::npos) << all_logs(svc).substr(0, 4000);
  // The end and the newest starts acknowledged, but for one the text in
  // hand may have dropped, wait in the file.
  const std::vector<std::string> waiting = spool_waiting_texts(svc.path("alarm_spool.bin"));
  const std::set<std::string> kept(waiting.begin(), waiting.end());
  EXPECT_EQ(kept.count(end8), 1u);
  const int keeps = kSentOnceBound - 2;
  int missing = 0;
  for (int i = std::max(0, flooded - keeps); i < flooded; i++)
    if (!kept.count(alarm_text(57, t, 2, kFloodIdx + i)) && missing++ == 0)
      ADD_FAILURE() << "acknowledged start " << i << " of " << flooded << " is not in the file";
  EXPECT_EQ(missing, 0) << waiting.size() << " texts wait in the file";
  proxy.Restore();
  SiteProcess next(svc, 600000, false);
  ASSERT_TRUE(next.started()) << zovtest::read_file(svc.path("site.err")) << all_logs(svc);
  const std::string last = aimed ? alarm_text(57, t, 2, kFloodIdx + flooded - 1) : end9;
  std::vector<std::string> got;
  ASSERT_TRUE(consume_until(broker, channel, &got, last));
  std::vector<std::string> once = {end8, last};
  for (const std::string &text : once)
    EXPECT_EQ(count_of(got, text), 1u) << text.c_str() << " (" << got.size() << " texts read)\n" << all_logs(svc);
  next.end_at_once();
  EXPECT_EQ(next.wait(), 0);
  expect_no_sanitizer_report(svc);
  reader.DeleteQueue(channel);
}

// Named by the room and the kill point: SmallDisk_TempFileOpened.
INSTANTIATE_TEST_SUITE_P(Rooms, AlarmSpoolRoomKill,
                         ::testing::Combine(::testing::Values(RoomRow{"SmallDisk", Room::kSmallDisk},
                                                              RoomRow{"FileSizeLimit", Room::kFileSizeLimit}),
                                            ::testing::ValuesIn(kFloodKills)),
                         [](const ::testing::TestParamInfo<std::tuple<RoomRow, KillPoint>> &info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The alarm spool's file is deleted, or another one put in its place, while
// ends wait for the broker; then the service is killed: after the next
// text, or (on one CPU) as the fresh file the spool writes then takes the
// name, or at the first write after that. Every end the service
// acknowledged before the loss, and after it when it was killed later,
// arrives once after the next start, and the log says once what happened.
TEST(AlarmEndToEnd, EndsKeptAroundALostSpoolFileArriveAfterAKill) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  PlainClient reader(broker);
  ASSERT_TRUE(reader.ok());
  struct kill_row {
    const char *name;
    const char *at;  // kill_at_step's step of the fresh file's rewrite, or "" for a kill -9 later
  };
  const kill_row kills[] = {
      {"a kill -9 after the next texts", ""},
      {"a kill as the fresh file takes the name", "1 renamed"},
      {"a kill at the first write after it", "1 after 1"},
  };
  int t = 1700002000;
  for (bool replaced : {false, true})
    for (const kill_row &kill : kills) {
      SCOPED_TRACE(std::string(replaced ? "replaced, " : "deleted, ") + kill.name);
      const bool aimed = *kill.at != '\0';
      TcpProxy proxy(broker.host.c_str(), broker.port);
      zovtest::ServiceFolder svc;
      const std::string channel = UniqueName("alarm_lost_file");
      write_alarm_site(svc, broker, proxy.port(), channel);
      ASSERT_TRUE(reader.DeclareQueue(channel));
      t += 100;
      {
        KillAtStep kill_at(svc, kill.at, svc.path("progress"));
        SiteProcess first(svc, 600000, aimed);
        ASSERT_TRUE(first.started()) << zovtest::read_file(svc.path("site.err"));
        ASSERT_TRUE(emit_ends(first, t, t + 1));
        ASSERT_TRUE(arrive_once(reader, channel, ends(t, t + 1))) << "the link did not come up";
        proxy.Cut();
        ASSERT_TRUE(emit_ends(first, t + 1, t + 4));
        if (replaced) {
          svc.write("other.bin", "not the service's");
          ASSERT_EQ(std::rename(svc.path("other.bin").c_str(), svc.path("alarm_spool.bin").c_str()), 0);
        } else {
          ASSERT_EQ(std::remove(svc.path("alarm_spool.bin").c_str()), 0);
        }
        if (aimed) {
          EXPECT_NE(first.emit(10231, 9, 4, t + 4), 0) << "the process did not end at " << kill.at;
          ASSERT_EQ(first.wait(), 128 + SIGKILL);
        } else {
          ASSERT_TRUE(emit_ends(first, t + 4, t + 6));
          first.signal(SIGKILL);
          ASSERT_EQ(first.wait(), 128 + SIGKILL);
        }
      }
      const std::string log = all_logs(svc);
      EXPECT_EQ(count_in(log, "was deleted or replaced while the service runs"), 1u) << log;
      proxy.Restore();
      SiteProcess next(svc, 600000, false);
      ASSERT_TRUE(next.started()) << zovtest::read_file(svc.path("site.err"));
      // The end in hand at the kill was not acknowledged: it may come or not.
      EXPECT_TRUE(arrive_once(reader, channel, ends(t + 1, aimed ? t + 4 : t + 6))) << all_logs(svc);
      next.end_at_once();
      EXPECT_EQ(next.wait(), 0);
      expect_no_sanitizer_report(svc);
      reader.DeleteQueue(channel);
    }
}

namespace {

// Reads the queue as a consumer (a message at a time is too slow for the
// thousands a re-send period brings) onto `got` until `last` says the last
// text waited for came or `bound` passed, then for a second more to catch
// what comes twice.
bool consume_until(const BrokerAddress &b, const std::string &queue, std::vector<std::string> *got,
                   const std::function<bool(const std::string &)> &last, std::chrono::seconds bound) {
  amqp_connection_state_t c = amqp_new_connection();
  bool ok = log_in(c, b);
  if (ok) {
    amqp_channel_open(c, 1);
    amqp_basic_consume(c, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    ok = amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL;
  }
  auto until = std::chrono::steady_clock::now() + bound;
  bool seen = false;
  while (ok && std::chrono::steady_clock::now() < until) {
    amqp_maybe_release_buffers(c);
    amqp_envelope_t env;
    struct timeval wait = {0, 100000};
    amqp_rpc_reply_t r = amqp_consume_message(c, &env, &wait, 0);
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
    if (r.reply_type != AMQP_RESPONSE_NORMAL) break;
    got->emplace_back(static_cast<const char *>(env.message.body.bytes), env.message.body.len);
    amqp_destroy_envelope(&env);
    if (!seen && last(got->back())) {
      seen = true;
      until = std::chrono::steady_clock::now() + 1s;
    }
  }
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
  return ok;
}

bool consume_until(const BrokerAddress &b, const std::string &queue, std::vector<std::string> *got,
                   const std::string &last) {
  return consume_until(
      b, queue, got, [&](const std::string &text) { return text == last; }, kBusyBound);
}

}  // namespace

// More alarms open than the alarm spool keeps texts sent once (10,000), the
// broker cut off, one alarm ending at once and a new one starting: the
// re-sends of the open alarms that follow push out neither the end, nor the
// new start, nor one another, so that the spool holds the end, the start and
// a re-send of every other open alarm. Once the broker is back the end and
// the new start arrive once, and never a start of the ended alarm after its
// end, the open alarms are sent again, and the log tells of no text dropped.
TEST(AlarmEndToEnd, EndDuringAnOutageWithMoreAlarmsOpenThanTheSpoolKeepsArrives) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  TcpProxy proxy(broker.host.c_str(), broker.port);
  const std::string channel = UniqueName("alarm_many");
  zovtest::ServiceFolder svc;
  write_alarm_site(svc, broker, proxy.port(), channel);
  PlainClient reader(broker);
  ASSERT_TRUE(reader.DeclareQueue(channel));
  constexpr int kOpen = 10200, kEnded = 1000, t = 1700003000;
  SiteProcess site(svc, 1000, false);
  ASSERT_TRUE(site.started()) << zovtest::read_file(svc.path("site.err")) << all_logs(svc);
  // The starts are texts sent once: all at once, a broker slower than the
  // panel (a busy machine) would leave more of them waiting than that bound
  // keeps, and the spool would drop the oldest before the outage (told
  // partly in a line a second later) and more once the end and the new
  // start come. In thirds, each once the broker took the last start of the
  // one before (those sent once go out in order; the re-sends of the open
  // alarms, every second, come beside them), none is dropped.
  constexpr int kPart = kOpen / 3;
  for (int from = 0; from < kOpen; from += kPart) {
    ASSERT_EQ(site.emit(330, from, 2, t, kPart), 0);
    const std::string last = alarm_text(57, t, 2, from + kPart - 1);
    std::vector<std::string> taken;
    ASSERT_TRUE(consume_until(broker, channel, &taken, last));
    ASSERT_GT(count_of(taken, last), 0u) << "the broker did not take the starts";
  }
  proxy.Cut();
  // What reached the queue so far is of no interest; the service cannot
  // publish meanwhile.
  ASSERT_TRUE(reader.DeleteQueue(channel));
  ASSERT_TRUE(reader.DeclareQueue(channel));
  ASSERT_EQ(site.emit(331, kEnded, 2, t + 1), 0);
  ASSERT_EQ(site.emit(330, kOpen + 5, 2, t + 1), 0);
  const std::string end = alarm_text(10057, t + 1, 2, kEnded), start = alarm_text(57, t, 2, kEnded),
                    fresh = alarm_text(57, t + 1, 2, kOpen + 5);
  // A whole re-send period while the broker is away: the file holds what
  // the next start would send.
  auto all_kept = [&] {
    const std::vector<std::string> waiting = spool_waiting_texts(svc.path("alarm_spool.bin"));
    const std::set<std::string> kept(waiting.begin(), waiting.end());
    if (!kept.count(end) || !kept.count(fresh)) return false;
    for (int idx = 0; idx < kOpen; idx++)
      if (idx != kEnded && !kept.count(alarm_text(57, t, 2, idx))) return false;
    return true;
  };
  bool kept = false;
  for (int i = 0; i < 300 && !(kept = all_kept()); i++) os_sleep(200);
  ASSERT_TRUE(kept) << "the spool does not hold the end, the new start and every open alarm; "
                    << count_in(all_logs(svc), "alarm spool full") << " lines of a full spool";
  proxy.Restore();

  std::vector<std::string> got;
  ASSERT_TRUE(consume_until(broker, channel, &got, end));
  const std::string log = all_logs(svc);
  ASSERT_EQ(count_of(got, end), 1u) << "the end did not arrive (" << got.size() << " texts read); "
                                    << count_in(log, "alarm spool full") << " lines of a full spool";
  // The new alarm is open: a re-send pass after the link came back may send
  // it again.
  EXPECT_GE(count_of(got, fresh), 1u) << "the new start did not arrive";
  // The open alarms' re-sends wait behind the end, and on a busy machine
  // some come after the reader's last second: they are read until each has
  // come, within a bound.
  std::set<std::string> seen(got.begin(), got.end());
  auto first_missing = [&] {
    for (int idx = 0; idx < kOpen; idx++)
      if (idx != kEnded && seen.count(alarm_text(57, t, 2, idx)) == 0) return idx;
    return -1;
  };
  if (first_missing() >= 0) {
    // A pass re-sends every open alarm, so on one busy processor the queue
    // holds several passes' copies ahead of the last ones missing: read as a
    // consumer until each has come.
    std::set<std::string> missing;
    for (int idx = 0; idx < kOpen; idx++)
      if (idx != kEnded && seen.count(alarm_text(57, t, 2, idx)) == 0) missing.insert(alarm_text(57, t, 2, idx));
    std::vector<std::string> more;
    ASSERT_TRUE(consume_until(
        broker, channel, &more,
        [&](const std::string &text) {
          missing.erase(text);
          return missing.empty();
        },
        300s));
    got.insert(got.end(), more.begin(), more.end());
    seen.insert(more.begin(), more.end());
  }
  // Its start went out before the outage, or with a re-send copied before
  // the end; never after it.
  auto end_at = std::find(got.begin(), got.end(), end);
  EXPECT_EQ(std::find(end_at, got.end(), start), got.end()) << "the alarm was started again after its end";
  if (const int idx = first_missing(); idx >= 0) ADD_FAILURE() << "open alarm " << idx << " was not sent again";
  EXPECT_EQ(count_in(log, "alarm spool full"), 0u) << "texts dropped";
  site.end_at_once();
  EXPECT_EQ(site.wait(), 0);
  expect_no_sanitizer_report(svc);
  reader.DeleteQueue(channel);
}

// An alarm ends while the broker is cut off, and then more texts than the
// spool keeps (10,000 sent once) follow it: one zone flapping (a start and
// an end, over and over), or as many new alarms starting. The flapping
// zone's older texts give way to its newer ones, the new alarms' oldest
// starts to the later ones (the module sends an open alarm again), never
// the other alarm's end: it arrives once when the broker is back, and the
// flapping zone's texts that arrive are the last of what it reported, a
// start and an end in turn.
TEST(AlarmEndToEnd, EndDuringAnOutageOutlastsAFlappingZoneOrAFloodOfNewAlarms) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  PlainClient reader(broker);
  ASSERT_TRUE(reader.ok());
  // Past the bound by more than every start it holds: each text past it
  // drops one, a start before any end. The new alarms' zones lie apart from
  // the ended one, whose start would supersede its end.
  constexpr int kTimes = 10100, kEnded = 100, kZone = 500;
  for (bool flapping : {true, false}) {
    SCOPED_TRACE(flapping ? "one zone flapping" : "new alarms starting");
    const int t = flapping ? 1700007000 : 1700007100;
    TcpProxy proxy(broker.host.c_str(), broker.port);
    const std::string channel = UniqueName("alarm_flap");
    zovtest::ServiceFolder svc;
    write_alarm_site(svc, broker, proxy.port(), channel);
    ASSERT_TRUE(reader.DeclareQueue(channel));
    SiteProcess site(svc, 600000, false);
    ASSERT_TRUE(site.started()) << zovtest::read_file(svc.path("site.err")) << all_logs(svc);
    const std::string start = alarm_text(57, t, 2, kEnded), end = alarm_text(10057, t + 1, 2, kEnded);
    ASSERT_EQ(site.emit(330, kEnded, 2, t), 0);
    ASSERT_TRUE(arrive_once(reader, channel, {start})) << "the link did not come up";
    proxy.Cut();
    ASSERT_EQ(site.emit(331, kEnded, 2, t + 1), 0);
    // The end waits, not out with a link the layer still thought up.
    ASSERT_TRUE(wait_for_text(svc.path("log/zov.log"), "lost with")) << all_logs(svc);
    std::string last;
    if (flapping) {
      // Its texts repeat; the last start and end, at a later time, tell the
      // end of them.
      ASSERT_EQ(site.flap(330, 331, kZone, 2, t + 2, kTimes), 0);
      ASSERT_EQ(site.flap(330, 331, kZone, 2, t + 3, 1), 0);
      last = alarm_text(10057, t + 3, 2, kZone);
    } else {
      ASSERT_EQ(site.emit(330, kZone, 2, t + 2, 2 * kTimes), 0);
      last = alarm_text(57, t + 2, 2, kZone + 2 * kTimes - 1);
    }
    proxy.Restore();
    std::vector<std::string> got;
    ASSERT_TRUE(consume_until(broker, channel, &got, last));
    const std::string log = all_logs(svc);
    EXPECT_NE(log.find("alarm spool full"), std::string::npos) << "the texts did not fill the spool";
    EXPECT_EQ(count_of(got, end), 1u) << "the end did not arrive (" << got.size() << " texts read)\n"
                                      << log.substr(0, 4000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), last) << got.size() << " texts read, the last of them at "
                                << std::distance(got.begin(), std::find(got.rbegin(), got.rend(), last).base());
    if (flapping) {
      // Its starts and ends in turn: true for a start.
      std::vector<bool> zone;
      for (const std::string &g : got)
        for (int at : {t + 2, t + 3})
          if (g == alarm_text(57, at, 2, kZone) || g == alarm_text(10057, at, 2, kZone))
            zone.push_back(g == alarm_text(57, at, 2, kZone));
      for (size_t i = 1; i < zone.size(); i++)
        if (zone[i] == zone[i - 1]) {
          ADD_FAILURE() << "the zone's texts do not take turns at " << i;
          break;
        }
    }
    site.end_at_once();
    EXPECT_EQ(site.wait(), 0);
    expect_no_sanitizer_report(svc);
    reader.DeleteQueue(channel);
  }
}

namespace {

// The resident memory of a process in bytes; 0 when it cannot be read.
size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A way the first run ends, a test each: each is minutes on a busy
// machine. Stopped: SIGTERM (the clean-up, then _exit); killed: kill -9.
struct StopRow {
  const char *name;
  int sig;
  int status;
  int t;  // the time of its texts
};

void PrintTo(const StopRow &row, std::ostream *os) {
  *os << row.name;
}

class AlarmStop : public ::testing::TestWithParam<StopRow> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Ends, AlarmStop,
                         ::testing::Values(StopRow{"Stopped", SIGTERM, 0, 1700004010},
                                           StopRow{"Killed", SIGKILL, 128 + SIGKILL, 1700004020}),
                         [](const ::testing::TestParamInfo<StopRow> &info) { return info.param.name; });

// More alarms open than the spool keeps texts sent once, the broker cut off,
// one alarm ending and a new one starting, and a re-send period of the
// others waiting behind them; then the service is stopped, or killed,
// before the broker is back. The next start cannot tell the last run's
// re-sends from starts, and keeps what the running spool kept: the end
// arrives once, after its start, and so does the new start, which the
// restarted alarm module does not hold and never sends again; the start
// drops nothing.
TEST_P(AlarmStop, EndBehindMoreOpenAlarmsThanTheSpoolKeepsArrivesAfterAStopOrAKill) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  constexpr int kOpen = 10200, kEnded = 3;
  const StopRow &c = GetParam();
  const int t = c.t;
  TcpProxy proxy(broker.host.c_str(), broker.port);
  const std::string channel = UniqueName("alarm_many_stop");
  zovtest::ServiceFolder svc;
  write_alarm_site(svc, broker, proxy.port(), channel);
  PlainClient reader(broker);
  ASSERT_TRUE(reader.DeclareQueue(channel));
  const std::string spool = svc.path("alarm_spool.bin");
  const std::string start = alarm_text(57, t, 2, kEnded), end = alarm_text(10057, t + 1, 2, kEnded),
                    fresh = alarm_text(57, t + 1, 2, kOpen + 5);
  {
    // Open alarms go again every 12 s: long enough between passes for
    // the spool to be seen with nothing waiting before the cut.
    SiteProcess first(svc, 12000, false);
    ASSERT_TRUE(first.started()) << zovtest::read_file(svc.path("site.err")) << all_logs(svc);
    ASSERT_EQ(first.emit(330, 0, 2, t, kOpen), 0);
    std::vector<std::string> before;
    ASSERT_TRUE(consume_until(broker, channel, &before, alarm_text(57, t, 2, kOpen - 1))) << "the link did not come up";
    // More starts than the spool keeps came at once: on a busy machine the
    // broker may not have taken them as fast, and the spool gave the
    // oldest starts up; their alarms are open and go again at the next pass.
    if (count_of(before, start) == 0) {
      ASSERT_TRUE(consume_until(broker, channel, &before, start));
    }
    // Nothing the broker took waits any more: what the file holds from
    // here on is the end and the re-sends after it. Each pass sends ten
    // thousand texts again, and on a busy machine the next pass may come
    // before the broker confirmed the last, more than once over.
    constexpr auto kBusyPasses = std::chrono::seconds(180);
    ASSERT_TRUE(spool_settled(spool, kBusyPasses));
    proxy.Cut();
    ASSERT_EQ(first.emit(331, kEnded, 2, t + 1), 0);
    ASSERT_EQ(first.emit(330, kOpen + 5, 2, t + 1), 0);
    // A pass that began just before the cut leaves its re-sends ahead of
    // the end; the next one puts them behind it.
    auto end_behind_resends = [&](const std::vector<std::string> &w) {
      const std::set<std::string> kept(w.begin(), w.end());
      if (!kept.count(end) || !kept.count(fresh)) return false;
      for (int idx = 0; idx < kOpen; idx++)
        if (idx != kEnded && !kept.count(alarm_text(57, t, 2, idx))) return false;
      return true;
    };
    ASSERT_TRUE(wait_for_spool(spool, end_behind_resends, kBusyPasses))
        << "the file does not hold the end, the new start and a re-send of every other open alarm";
    first.signal(c.sig);
    ASSERT_EQ(first.wait(), c.status);
  }
  SiteProcess next(svc, 12000, false);
  ASSERT_TRUE(next.started()) << zovtest::read_file(svc.path("site.err")) << all_logs(svc);
  proxy.Restore();
  std::vector<std::string> got;
  ASSERT_TRUE(consume_until(broker, channel, &got, fresh));
  const std::string log = all_logs(svc);
  EXPECT_EQ(count_of(got, end), 1u) << "the end did not arrive (" << got.size() << " texts read)";
  EXPECT_EQ(count_of(got, fresh), 1u) << "the new start did not arrive once (" << got.size() << " texts read)";
  auto end_at = std::find(got.begin(), got.end(), end);
  EXPECT_EQ(std::find(end_at, got.end(), start), got.end()) << "the alarm was started again after its end";
  const size_t trim = log.find("holds more waiting texts than it keeps");
  EXPECT_EQ(trim, std::string::npos) << log.substr(trim, log.find('\n', trim) - trim);
  EXPECT_EQ(log.find("ends of alarms, now lost ("), std::string::npos) << "an end was dropped";
  next.end_at_once();
  EXPECT_EQ(next.wait(), 0);
  expect_no_sanitizer_report(svc);
  reader.DeleteQueue(channel);
}

// A long outage while alarms keep starting and ending: far more texts than
// the spool keeps pass through it, each past the bound dropping one, while
// the re-send of an alarm opened before the outage waits ahead of them all.
// The service's memory stays flat from one round of them to the next (the
// site runs without the sanitizer's hold on freed memory, which would show
// as growth).
TEST(AlarmEndToEnd, LongOutageWithManyAlarmsStartingAndEndingKeepsTheMemoryFlat) {
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  TcpProxy proxy(broker.host.c_str(), broker.port);
  const std::string channel = UniqueName("alarm_long");
  zovtest::ServiceFolder svc;
  write_alarm_site(svc, broker, proxy.port(), channel);
  PlainClient reader(broker);
  ASSERT_TRUE(reader.DeclareQueue(channel));
  const char *had = std::getenv("ASAN_OPTIONS");
  const std::string saved = had ? had : "";
  setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  SiteProcess site(svc, 1000, false);
  if (had)
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(site.started()) << zovtest::read_file(svc.path("site.err")) << all_logs(svc);
  constexpr int t = 1700005000;
  const std::string open = alarm_text(57, t, 2, 0);
  ASSERT_EQ(site.emit(330, 0, 2, t), 0);
  std::vector<std::string> got;
  ASSERT_TRUE(consume_until(broker, channel, &got, open));
  ASSERT_GT(count_of(got, open), 0u) << "the link did not come up";
  proxy.Cut();
  ASSERT_TRUE(wait_for_spool(svc.path("alarm_spool.bin"), [&](const std::vector<std::string> &w) {
    return !w.empty() && w.front() == open;
  })) << "the open alarm's re-send does not wait";
  // A round: 5,000 zones start and end, five times over: 50,000 texts.
  constexpr int kZones = 5000;
  int round_time = t;
  auto round = [&] {
    for (int i = 0; i < 5; i++) {
      round_time++;
      if (site.emit(330, 1, 2, round_time, kZones) != 0 || site.emit(331, 1, 2, round_time, kZones) != 0) return false;
    }
    return true;
  };
  // Until the spool, its file and the allocator's free lists have all
  // been through a few rounds of drops, sweeps and rewrites, the memory
  // still settles; the most it took then is what it may take after.
  size_t settled = 0;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(round());
    settled = std::max(settled, resident_bytes(site.pid()));
  }
  ASSERT_GT(settled, 0u);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(round());
  const size_t after = resident_bytes(site.pid());
  // Records kept for the 200,000 texts dropped meanwhile would take some
  // 20 MB.
  EXPECT_LT(after, settled + (8u << 20)) << "grew from " << settled << " to " << after << " bytes over 200,000 texts";
  EXPECT_GT(count_in(all_logs(svc), "alarm spool full"), 0u) << "the rounds did not fill the spool";
  site.end_at_once();
  EXPECT_EQ(site.wait(), 0);
  expect_no_sanitizer_report(svc);
  reader.DeleteQueue(channel);
}
