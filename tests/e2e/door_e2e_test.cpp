// The service started by its manager with the door module and the GT plugin,
// a simulated GT controller, and a real RabbitMQ broker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gt_sim.h"
#include "service_env.h"
#include "support/counted_log.h"
#include "support/http_client.h"
#include "support/wrong_values.h"

namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()> &f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    os_sleep(20);
  }
  return f();
}

// A service folder with the HTTP server on `port` and the door module with
// the GT plugin.
void write_door_service(zovtest::ServiceFolder &svc, int port, int max_thr) {
  svc.write("config.xml", "<?xml version=\"1.0\"?><root><http/><door/></root>");
  svc.write("http_svr_config.json", "{\"id\":\"svc-1\",\"port\":" + std::to_string(port) + ",\"reboot\":0}");
  svc.write("other_config.json", R"({"http_server":{"max_thr":)" + std::to_string(max_thr) + R"(,"timeout":30}})");
  svc.write("libs_config.json", R"({"door_libs":[{"type":12,"name":"zovgt"}]})");
}

class DoorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_BROKER(broker_);
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(controller_.start_tcp());
    queue_ = UniqueName("door_events");
    svc_.write("config.xml", "<?xml version=\"1.0\"?><root><http/><door/></root>");
    svc_.write("other_config.json", R"({"http_server":{"max_thr":4,"timeout":10}})");
    svc_.write("libs_config.json",
               R"({"mq_libs":{"type":1,"name":"zovrabbit"},"door_libs":[{"type":12,"name":"zovgt.dll"}]})");
    svc_.write("mq_config.json", e2e::mq_config(broker_, queue_));
    svc_.write("door_config.json", R"({"door_ctrls":[{"ctrl_id":"gate-a","type":12,"ip":"127.0.0.1","port":)" +
                                       std::to_string(controller_.port()) +
                                       R"(,"pro_type":0,"is_rabbitmq":1,"is_broadcast":1}]})");
    PlainClient plain(broker_);
    ASSERT_TRUE(plain.DeclareQueue(queue_));
    svc_.write("http_svr_config.json",
               "{\"id\":\"svc-1\",\"port\":" + std::to_string(zovtest::listen_port()) + ",\"reboot\":0}");
    port_ = e2e::start_service(svc_);
    ASSERT_NE(port_, 0) << "the service did not start";
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(controller_.wait_accepted(1, 15s)) << "the GT plugin never connected";
    ASSERT_TRUE(wait_until([&] {
      return zovtest::http_request("GET", base_ + "/doorserver/onlinestatus").body.find("\"status\": 1") !=
             std::string::npos;
    })) << "the controller never came online";
  }
  void TearDown() override {
    PlainClient plain(broker_);
    if (plain.ok()) plain.DeleteQueue(queue_);
  }

  BrokerAddress broker_;
  gt_sim::Controller controller_;
  zovtest::ServiceFolder svc_;
  std::string queue_, base_;
  int port_ = 0;
};

}  // namespace

TEST_F(DoorEndToEnd, HttpCommandReachesTheControllerAsAFrame) {
  controller_.clear_received();
  auto r = zovtest::http_request("POST", base_ + "/doorserver/open", R"({"ctrl_id":"gate-a","door_no":1,"time":3})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ret\":0, \"content\":{}}");
  gt_sim::Frame f;
  ASSERT_TRUE(controller_.wait_for([](const gt_sim::Frame &fr) { return fr.command == ','; }, 5s, &f));
  EXPECT_TRUE(f.sound);
  EXPECT_EQ(f.door, 2);  // doors count from 1 on the wire

  controller_.set_reply(',', gt_sim::Reply::kRefused);
  r = zovtest::http_request("POST", base_ + "/doorserver/open", R"({"ctrl_id":"gate-a","door_no":0})");
  EXPECT_EQ(r.body, "{\"ret\":-1, \"content\":{}}");

  // The state the controller reports is what a query shows.
  ASSERT_TRUE(controller_.send_raw(gt_sim::tcp_status(0x01)));
  EXPECT_TRUE(wait_until([&] {
    auto s = zovtest::http_request("GET", base_ + "/doorserver/all_doorstatus").body;
    return s.find("{ \"door_no\": 0, \"door_status\": 1,") != std::string::npos;
  }));
}

TEST_F(DoorEndToEnd, BadRequestsAnswerAtOnceAndTheServiceKeepsServing) {
  struct {
    const char *method, *route, *body;
  } cases[] = {
      {"POST", "open", "not json"},
      {"POST", "open", R"({"ctrl_id":"gate-a","door_no":"x"})"},
      {"POST", "open", R"({"door_no":0})"},
      {"POST", "close", R"({"ctrl_id":"nobody","door_no":0})"},
      {"POST", "lock", R"({"ctrl_id":"gate-a","door_no":9})"},
      {"GET", "open", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    auto t0 = std::chrono::steady_clock::now();
    auto r = zovtest::http_request(c.method, base_ + "/doorserver/" + c.route, c.body);
    EXPECT_EQ(r.body, "{\"ret\":-1, \"content\":{}}");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  // A controller that drops offline fails commands at once.
  controller_.stop();
  ASSERT_TRUE(wait_until(
      [&] {
        return zovtest::http_request("GET", base_ + "/doorserver/onlinestatus").body.find("\"status\": 0") !=
               std::string::npos;
      },
      40s));
  auto r = zovtest::http_request("POST", base_ + "/doorserver/open", R"({"ctrl_id":"gate-a","door_no":0})");
  EXPECT_EQ(r.body, "{\"ret\":-1, \"content\":{}}");
}

// A client may repeat a refused or failed command at will: each kind of
// refusal is counted into at most one line a second, every request counted,
// the reply to each as before, and a text the client sent cut and kept on
// its line.
TEST_F(DoorEndToEnd, RefusedCommandsAreCountedIntoFewLines) {
  const std::string forged = "a\\n[error] forged" + std::string(3000, 'x');
  struct {
    const char *route;
    std::string body;
    const char *line;
  } rows[] = {
      {"open", "not json", "is_error(jso_param), request from 127.0.0.1"},
      {"open", R"({"ctrl_id":"gate-a","door_no":"x"})", "door_no is not an integer, request from 127.0.0.1"},
      {"open", R"({"ctrl_id":"gate-a","door_no":0,"time":1.5})", "time is not an integer, request from 127.0.0.1"},
      {"close", R"({"door_no":0})", "ctrl_id == NULL, request from 127.0.0.1"},
      {"lock", R"({"ctrl_id":"gate-a","door_no":-2})", "door_no < 0, request from 127.0.0.1"},
      {"close", R"({"ctrl_id":")" + forged + R"(","door_no":0})", "door_host == NULL (ctrl_id a?[error] forged"},
      {"open", R"({"ctrl_id":"gate-a","door_no":0})", "!door_open(door_host, door_no, time), request from 127.0.0.1"},
  };
  controller_.set_reply(',', gt_sim::Reply::kRefused);
  // The log of this process, which serves the folder's service, in the folder.
  ASSERT_TRUE(log_set_path(svc_.path("log/").c_str()));
  const std::string log = svc_.path("log/zov.log");
  const int n = 30;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++)
    for (auto &r : rows)
      ASSERT_EQ(zovtest::http_request("POST", base_ + "/doorserver/" + r.route, r.body).body,
                "{\"ret\":-1, \"content\":{}}")
          << r.route << " " << r.body.substr(0, 60);
  std::vector<std::string> texts;
  for (auto &r : rows) texts.push_back(r.line);
  zovtest::expect_counted(log, texts, n, begin, 600);
  zovtest::expect_forged_kept(log);
}

TEST_F(DoorEndToEnd, CardSwipeReachesTheQueueAsTheExactEventText) {
  gt_sim::RecordTime t{2024, 5, 6, 7, 8, 9};  // controller's local time; the service runs in UTC here
  PlainClient plain(broker_);
  // The queue link comes up on its own thread after start-up, and an event
  // from before that is not kept. Swipes of another card show when the link
  // is there; they reach the queue in order, ahead of the one under test.
  const std::string probe = R"("card_no":"777")";
  bool linked = false;
  for (int i = 0; i < 6 && !linked; i++) {
    ASSERT_TRUE(controller_.send_raw(gt_sim::tcp_card(777, t, 0x0A, 2, 0)));
    for (const std::string &m : plain.Drain(queue_, 1, 0)) {
      EXPECT_NE(m.find(probe), std::string::npos) << m;
      linked = true;
    }
  }
  ASSERT_TRUE(linked) << "no event reached the queue";

  ASSERT_TRUE(controller_.send_raw(gt_sim::tcp_card(123456, t, 0x0A, 2, 0)));
  std::vector<std::string> got;
  while (got.empty()) {
    auto next = plain.Drain(queue_, 1, 0);
    if (next.empty()) break;
    for (const std::string &m : next)
      if (!got.empty() || m.find(probe) == std::string::npos) got.push_back(m);  // else a late probe
  }
  auto extra = plain.Drain(queue_, 0, 300);
  got.insert(got.end(), extra.begin(), extra.end());
  ASSERT_EQ(got.size(), 1u);
  // The queue gets the text without its terminating zero.
  EXPECT_EQ(got[0], R"({"event":10044,"time":1714979289,"obj":{"type":50,"idx":1,"param":{"card_no":"123456"},)"
                    R"("parent":{"id":"gate-a"}}})");
}

TEST_F(DoorEndToEnd, WronglyTypedFieldsAnswerMinusOneAndNothingReachesTheController) {
  const std::string fail = "{\"ret\":-1, \"content\":{}}";
  controller_.set_reply_all(gt_sim::Reply::kDone);
  auto commands = [&] {
    int n = 0;
    for (const gt_sim::Frame &f : controller_.received())
      if (f.command == ',' || f.command == '-' || f.command == '.' || f.command == '/') ++n;
    return n;
  };
  // Frames reach the controller in order: once the frame of a good open is
  // there, any frame of the requests before it would be too.
  auto expect_nothing_sent = [&](const std::string &what) {
    auto r = zovtest::http_request("POST", base_ + "/doorserver/open", R"({"ctrl_id":"gate-a","door_no":3})");
    ASSERT_EQ(r.body, "{\"ret\":0, \"content\":{}}") << what;
    EXPECT_EQ(commands(), 1) << what;
    controller_.clear_received();
  };

  struct Route {
    const char *name;
    std::vector<std::string> int_fields;
  } routes[] = {
      {"open", {"door_no", "time"}}, {"close", {"door_no"}}, {"keepopen", {"door_no"}},
      {"stop", {"door_no"}},         {"lock", {"door_no"}},  {"unlock", {"door_no"}},
  };
  for (const Route &route : routes) {
    for (const std::string &field : route.int_fields) {
      controller_.clear_received();
      for (const std::string &value : zovtest::wrong_integers()) {
        std::vector<std::pair<std::string, std::string>> members = {
            {"ctrl_id", "\"gate-a\""}, {"door_no", "1"}, {"time", "2"}};
        for (auto &m : members)
          if (m.first == field) m.second = value;
        std::string body = zovtest::json_body(members);
        auto r = zovtest::http_request("POST", base_ + "/doorserver/" + route.name, body);
        EXPECT_EQ(r.body, fail) << route.name << " " << body;
      }
      expect_nothing_sent(std::string(route.name) + " " + field);
    }
  }

  // Ids holding a zero, and bodies with bytes after their JSON value.
  const std::string good = R"({"ctrl_id":"gate-a","door_no":1})";
  const std::string bodies[] = {
      R"({"ctrl_id":"gate-a\u0000evil","door_no":1})",
      good + " garbage",
      good + "{}",
      good + std::string(1, '\0'),
      good + ",",
  };
  controller_.clear_received();
  for (const std::string &body : bodies) {
    for (const char *route : {"open", "close", "keepopen", "lock", "unlock"}) {
      auto r = zovtest::http_request("POST", base_ + "/doorserver/" + route, body);
      EXPECT_EQ(r.body, fail) << route << " " << body;
    }
  }
  expect_nothing_sent("texts and trailing bytes");
}

namespace {

// Whether something holds the UDP port on 127.0.0.1.
bool udp_port_taken(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool taken = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

}  // namespace

// A controller on the default link kind (UDP) shows online only once it
// answered; until then commands fail at once and send nothing.
TEST(DoorEndToEndUdp, ControllerIsOnlineOnlyOnceItAnswered) {
  gt_sim::Controller controller;
  ASSERT_TRUE(controller.start_udp());
  controller.set_reply_all(gt_sim::Reply::kDone);
  int local = zovtest::listen_port();  // the plugin binds it for its UDP link
  ASSERT_FALSE(udp_port_taken(local));
  controller.set_udp_peer(local);
  int port = zovtest::listen_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  zovtest::ServiceFolder svc;
  write_door_service(svc, port, 4);
  svc.write("door_config.json", R"({"door_ctrls":[{"ctrl_id":"gate-u","type":12,"ip":"127.0.0.1","port":)" +
                                    std::to_string(controller.port()) + R"(,"local_ip":"127.0.0.1","local_port":)" +
                                    std::to_string(local) + "}]}");
  ASSERT_NE(port = e2e::start_service(svc), 0);
  base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(wait_until([&] { return udp_port_taken(local); })) << "the plugin never opened its socket";

  auto status = [&] { return zovtest::http_request("GET", base + "/doorserver/onlinestatus").body; };
  EXPECT_NE(status().find("\"status\": 0"), std::string::npos) << status();
  auto t0 = std::chrono::steady_clock::now();
  auto r = zovtest::http_request("POST", base + "/doorserver/open", R"({"ctrl_id":"gate-u","door_no":0})");
  EXPECT_EQ(r.body, "{\"ret\":-1, \"content\":{}}");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  ASSERT_TRUE(controller.send_raw(gt_sim::udp_status(0x01, 0x00)));
  ASSERT_TRUE(wait_until([&] { return status().find("\"status\": 1") != std::string::npos; })) << status();
  r = zovtest::http_request("POST", base + "/doorserver/open", R"({"ctrl_id":"gate-u","door_no":0})");
  EXPECT_EQ(r.body, "{\"ret\":0, \"content\":{}}");
  std::vector<gt_sim::Frame> sent = controller.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, ',');
}

// One controller that never answers door commands holds only its own share
// of the workers: while requests to it hang, every open of a healthy
// controller is carried out. The share is that of the controller the body
// names, whatever id a careless client puts in the query.
TEST(DoorEndToEndShares, ASilentControllerDoesNotHoldOffAnother) {
  gt_sim::Controller healthy, silent;
  ASSERT_TRUE(healthy.start_tcp());
  ASSERT_TRUE(silent.start_tcp());
  healthy.set_reply_all(gt_sim::Reply::kDone);
  silent.set_reply_all(gt_sim::Reply::kSilent);
  int port = zovtest::listen_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  zovtest::ServiceFolder svc;
  write_door_service(svc, port, 8);
  auto ctrl = [](const char *id, int p) {
    return R"({"ctrl_id":")" + std::string(id) + R"(","type":12,"ip":"127.0.0.1","port":)" + std::to_string(p) +
           R"(,"pro_type":0})";
  };
  svc.write("door_config.json",
            R"({"door_ctrls":[)" + ctrl("healthy", healthy.port()) + "," + ctrl("silent", silent.port()) + "]}");
  ASSERT_NE(port = e2e::start_service(svc), 0);
  base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(wait_until([&] {
    std::string s = zovtest::http_request("GET", base + "/doorserver/onlinestatus").body;
    size_t n = 0;
    for (size_t p = s.find("\"status\": 1"); p != std::string::npos; p = s.find("\"status\": 1", p + 1)) n++;
    return n == 2;
  })) << "the controllers never came online";

  // Requests to the silent controller keep its share full the whole time.
  std::atomic<bool> stop{false};
  std::vector<std::thread> hangers;
  for (int i = 0; i < 6; i++) {
    hangers.emplace_back([&, i] {
      for (int k = 0; !stop; k++) {
        std::string query = i % 2 ? "?ctrl_id=q" + std::to_string(i) + "-" + std::to_string(k) : "";
        auto r =
            zovtest::http_request("POST", base + "/doorserver/open" + query, R"({"ctrl_id":"silent","door_no":0})");
        if (r.body != "{\"ret\":-1, \"content\":{}}") ADD_FAILURE() << "the silent controller answered: " << r.body;
        os_sleep(5);
      }
    });
  }
  ASSERT_TRUE(silent.wait_for([](const gt_sim::Frame &f) { return f.command == ','; }, 10s));
  healthy.clear_received();
  constexpr int kOpens = 10;
  int ok = 0;
  for (int i = 0; i < kOpens; i++) {
    auto r = zovtest::http_request("POST", base + "/doorserver/open",
                                   R"({"ctrl_id":"healthy","door_no":)" + std::to_string(i % 4) + "}");
    ok += r.body == "{\"ret\":0, \"content\":{}}";
  }
  stop = true;
  for (std::thread &t : hangers) t.join();
  EXPECT_EQ(ok, kOpens);
  int frames = 0;
  for (const gt_sim::Frame &f : healthy.received()) frames += f.command == ',';
  EXPECT_EQ(frames, kOpens);
}

// The shares are for controllers that do not answer in time: a burst of
// opens to one that does is carried out whole, none refused.
TEST(DoorEndToEndShares, ConcurrentOpensToAHealthyControllerAllArrive) {
  gt_sim::Controller healthy;
  ASSERT_TRUE(healthy.start_tcp());
  healthy.set_reply_all(gt_sim::Reply::kDone);
  int port = zovtest::listen_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  zovtest::ServiceFolder svc;
  write_door_service(svc, port, 20);
  svc.write("door_config.json", R"({"door_ctrls":[{"ctrl_id":"healthy","type":12,"ip":"127.0.0.1","port":)" +
                                    std::to_string(healthy.port()) + R"(,"pro_type":0}]})");
  ASSERT_NE(port = e2e::start_service(svc), 0);
  base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(wait_until([&] {
    return zovtest::http_request("GET", base + "/doorserver/onlinestatus").body.find("\"status\": 1") !=
           std::string::npos;
  })) << "the controller never came online";
  healthy.clear_received();

  constexpr int kOpens = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kOpens; i++)
    clients.emplace_back([&, i] {
      auto r = zovtest::http_request("POST", base + "/doorserver/open",
                                     R"({"ctrl_id":"healthy","door_no":)" + std::to_string(i % 4) + "}");
      if (r.body == "{\"ret\":0, \"content\":{}}")
        ok++;
      else
        ADD_FAILURE() << r.body;
    });
  for (std::thread &t : clients) t.join();
  EXPECT_EQ(ok, kOpens);
  int frames = 0;
  for (const gt_sim::Frame &f : healthy.received()) frames += f.command == ',';
  EXPECT_EQ(frames, kOpens);
}

// A client may repeat at will a command the GT plugin refuses before it
// reaches the controller: a door number out of range, a controller offline,
// more commands at once than the plugin keeps waiting for answers. Each kind
// is counted into at most one line a second, every refusal counted (each
// request either reaches the controller as a frame or is refused), each
// command's range refusals apart from another's, and every reply as before.
TEST(DoorEndToEndFlood, CommandsRefusedBeforeTheControllerAreCountedIntoFewLines) {
  gt_sim::Controller silent;
  ASSERT_TRUE(silent.start_tcp());
  silent.set_reply_all(gt_sim::Reply::kSilent);
  // A quarter of the workers is one controller's share: every request of a
  // round of that many reaches the plugin, and more than the 32 commands it
  // keeps waiting are among them.
  constexpr int kWorkers = 160, kShare = kWorkers / 4;
  int port = zovtest::listen_port();
  zovtest::ServiceFolder svc;
  write_door_service(svc, port, kWorkers);
  auto ctrl = [](const char *id, const char *ip, int p) {
    return R"({"ctrl_id":")" + std::string(id) + R"(","type":12,"ip":")" + ip + R"(","port":)" + std::to_string(p) +
           R"(,"pro_type":0})";
  };
  // Nobody listens at the second controller's address.
  svc.write("door_config.json", R"({"door_ctrls":[)" + ctrl("gate-a", "127.0.0.1", silent.port()) + "," +
                                    ctrl("gate-off", "127.0.0.9", zovtest::listen_port()) + "]}");
  ASSERT_TRUE(log_set_path(svc.path("log/").c_str()));
  const std::string log = svc.path("log/zov.log");
  ASSERT_NE(port = e2e::start_service(svc), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(wait_until([&] {
    return zovtest::http_request("GET", base + "/doorserver/onlinestatus").body.find("\"status\": 1") !=
           std::string::npos;
  })) << "the controller never came online";

  const std::string refused = "{\"ret\":-1, \"content\":{}}";
  auto frames = [&] {
    int k = 0;
    for (const gt_sim::Frame &f : silent.received()) k += f.command >= ',' && f.command <= '/';
    return k;
  };
  auto command = [&](const char *route, const char *ctrl, int door) {
    return zovtest::http_request("POST", base + "/doorserver/" + route,
                                 R"({"ctrl_id":")" + std::string(ctrl) + R"(","door_no":)" + std::to_string(door) + "}")
        .body;
  };
  // Commands of every kind in turn, so that one kind's line never counts
  // another's.
  struct {
    const char *route, *ctrl;
    int door;
    const char *line;
  } rows[] = {
      {"open", "gate-a", 4, "door_open door_no 4 is wrong"},
      {"close", "gate-a", 4, "door_close door_no 4 is wrong"},
      {"keepopen", "gate-a", 7, "keepopen door_no 7 is wrong"},
      {"lock", "gate-a", 4, "lock door_no 4 is wrong"},
      {"unlock", "gate-a", 9, "unlock door_no 9 is wrong"},
      {"open", "gate-off", 0, "!door_host_is_login(127.0.0.9)"},
      {"lock", "gate-off", 1, "!door_host_is_login(127.0.0.9)"},
  };
  const int n = 30;
  std::map<std::string, int> expected;
  for (auto &r : rows) expected[r.line] += n;
  silent.clear_received();
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++)
    for (auto &r : rows) ASSERT_EQ(command(r.route, r.ctrl, r.door), refused) << r.route << " " << r.ctrl;
  // One deadline for all: a line written uncounted fails within it.
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto &[line, count] : expected)
          if (zovtest::counted_more(zovtest::log_lines(log, line)) < count) return false;
        return true;
      },
      20s));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  for (auto &[line, count] : expected) {
    SCOPED_TRACE(line);
    auto lines = zovtest::log_lines(log, line);
    EXPECT_EQ(zovtest::counted_more(lines), count);
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds.count()) + 2);
  }
  EXPECT_EQ(frames(), 0) << "a refused command reached the controller";

  // Past the bound of waiting commands: each request of a round either
  // reaches the controller as a frame or is refused.
  const std::string bound = "32 commands of 127.0.0.1 wait for answers, cmd:2c refused";
  silent.clear_received();
  begin = std::chrono::steady_clock::now();
  int sent = 0;
  for (int round = 0; round < 4; round++) {
    std::vector<std::thread> clients;
    std::atomic<int> wrong{0};
    for (int i = 0; i < kShare; i++)
      clients.emplace_back([&, i] { wrong += command("open", "gate-a", i % 4) != refused; });
    for (std::thread &t : clients) t.join();
    ASSERT_EQ(wrong, 0) << "a reply changed";
    sent += kShare;
  }
  // Frames may still be on their way to the controller.
  EXPECT_TRUE(wait_until([&] { return zovtest::counted_more(zovtest::log_lines(log, bound)) == sent - frames(); }, 20s))
      << zovtest::counted_more(zovtest::log_lines(log, bound)) << " counted, " << sent << " sent, " << frames()
      << " reached the controller";
  seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  auto lines = zovtest::log_lines(log, bound);
  EXPECT_GT(zovtest::counted_more(lines), 0) << "no command was refused";
  EXPECT_LE(lines.size(), static_cast<size_t>(seconds.count()) + 2);
}
