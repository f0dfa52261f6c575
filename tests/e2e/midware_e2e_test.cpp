// The service with its platform login switched on: started by its manager
// from a private folder, logged into the platform simulator through the real
// client library, with the door module and a simulated GT controller. A
// second client (a login of its own on the same simulator) sees what the
// service broadcasts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientsdk.h"
#include "gt_sim.h"
#include "service_start.h"
#include "sim_platform.h"
#include "support/http_client.h"
#include "support/listen_port.h"
#include "support/service_folder.h"
#include "zovos.h"

namespace {

using namespace std::chrono_literals;

// The service starts the client library it shares with this test: its
// 10-tick reconnect and 60-tick event time-out in fractions of a second. A
// login not answered within its 10 ticks (a second here) is closed and asked
// again, also on a busy machine.
const bool kFastClientTimers = setenv("ZOV_TEST_CLIENT_TIMER_MS", "100,10", 1) == 0;

bool wait_until(const std::function<bool()> &f, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    os_sleep(10);
  }
  return f();
}

struct Msg {
  handle_qk fd;
  int msg;
  std::string data;
};

class Recorder {
 public:
  static int callback(handle_qk fd, int msg, void *data, int len, intptr_t usr) {
    auto *r = reinterpret_cast<Recorder *>(usr);
    std::lock_guard<std::mutex> g(r->mu_);
    r->msgs_.push_back({fd, msg, data && len > 0 ? std::string(static_cast<char *>(data), size_t(len)) : ""});
    return 1;
  }
  // Whether the last of the login messages (up or lost) of any handle but
  // `other` says the login is up.
  bool login_up(handle_qk other) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto m = msgs_.rbegin(); m != msgs_.rend(); ++m)
      if (m->fd != other && (m->msg == CLIENT_MSG_LOGIN_OK || m->msg == CLIENT_MSG_LINK_LOST))
        return m->msg == CLIENT_MSG_LOGIN_OK;
    return false;
  }
  // Texts of `msg` containing `needle`.
  std::vector<Msg> with(int msg, const std::string &needle) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Msg> out;
    for (auto &m : msgs_)
      if (m.msg == msg && m.data.find(needle) != std::string::npos) out.push_back(m);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Msg> msgs_;
};

// The library-wide message function lives as long as the process; it feeds
// whichever test runs.
Recorder *g_library_wide = nullptr;

class MidwareEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // Started on a port of its own: the platform comes back on it in a test.
    ASSERT_NE(zovtest::start_on_listen_port([&](int port) { return platform_.start(port); }), 0);
    ASSERT_TRUE(controller_.start_tcp());
    http_ = "http://127.0.0.1:" + std::to_string(zovtest::listen_port());
  }
  void TearDown() override {
    if (viewer_ != -1) client_sdk_logout(viewer_);
    // The service's platform login ends with the service, before the platform
    // goes: left to the platform's end, its link would drop and wait for the
    // next reconnect tick, which the test's process does not live to see.
    if (mgr_ != nullptr) {
      auto cleanup = reinterpret_cast<int32_t (*)(void)>(os_lib_symbol(mgr_, "server_manager_cleanup"));
      if (cleanup) cleanup();
    }
    platform_.stop();
  }

  // is_rabbitmq: the controller's events go to the message queue too; the
  // site has no general link (no mq_libs) either way.
  void start_service(int is_rabbitmq = 0) {
    int port = std::stoi(http_.substr(http_.rfind(':') + 1));
    svc_.write("config.xml", "<?xml version=\"1.0\"?><root><http/><door/><midware/></root>");
    svc_.write("http_svr_config.json", "{\"id\":\"svc-1\",\"port\":" + std::to_string(port) + ",\"reboot\":0}");
    svc_.write("other_config.json", R"({"http_server":{"max_thr":4,"timeout":10}})");
    svc_.write("libs_config.json", R"({"door_libs":[{"type":12,"name":"zovgt"}]})");
    svc_.write("midware_config.json",
               "{\"id\":\"svc-1\",\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(platform_.port()) + "}");
    svc_.write("door_config.json", R"({"door_ctrls":[{"ctrl_id":"gate-a","type":12,"ip":"127.0.0.1","port":)" +
                                       std::to_string(controller_.port()) + R"(,"pro_type":0,"is_rabbitmq":)" +
                                       std::to_string(is_rabbitmq) + R"(,"is_broadcast":1}]})");
    // Set before the service starts: its login has no callback of its own,
    // so its messages (the login coming up among them) come here.
    if (g_library_wide == nullptr) {
      g_library_wide = new Recorder;
      client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(g_library_wide));
    }
    void *mgr = svc_.load("zovmgr");
    ASSERT_NE(mgr, nullptr);
    const int served = e2e::start_service(svc_);
    ASSERT_NE(served, 0);
    http_ = "http://127.0.0.1:" + std::to_string(served);
    mgr_ = mgr;
    ASSERT_TRUE(kFastClientTimers);
    ASSERT_TRUE(controller_.wait_accepted(1, 15s)) << "the GT plugin never connected";
    ASSERT_TRUE(wait_until([&] { return online(); })) << "the controller never came online";
  }

  // The service's own login is up. A login the platform counted is not yet
  // the service's: one whose last answer is still on its way when the
  // login's ticks run out is closed and asked again.
  bool service_logged_in() {
    return wait_until([&] { return g_library_wide->login_up(viewer_); }, 60s);
  }

  bool online() {
    return zovtest::http_request("GET", http_ + "/doorserver/onlinestatus").body.find("\"status\": 1") !=
           std::string::npos;
  }

  void viewer_logs_in() {
    viewer_ = client_sdk_login2_by_id("viewer", "", "", "viewer", "viewer", "127.0.0.1", platform_.port(), 128);
    ASSERT_NE(viewer_, -1);
    client_sdk_set_mess_callback_ex(viewer_, Recorder::callback, reinterpret_cast<intptr_t>(&seen_));
    ASSERT_TRUE(wait_until([&] { return client_sdk_is_login(viewer_, nullptr) == 1; }));
  }

  void swipe(uint32_t card) {
    ASSERT_TRUE(controller_.send_raw(gt_sim::tcp_card(card, gt_sim::RecordTime{}, 0x0A, 2, 0)));
  }
  static std::string card_text(uint32_t card) { return "\"card_no\":\"" + std::to_string(card) + "\""; }
  // The broadcast of a card reached the viewer (as a JSON text, message 29).
  bool viewer_saw(uint32_t card, std::chrono::milliseconds limit = 15s) {
    return wait_until([&] { return !seen_.with(CLIENT_MSG_JSON_DATA, card_text(card)).empty(); }, limit);
  }
  bool platform_got(uint32_t card) {
    for (auto &b : platform_.broadcasts())
      if (b.data.find(card_text(card)) != std::string::npos) return true;
    return false;
  }
  // Swipes new cards until one reaches the viewer: the login came back.
  uint32_t swipe_until_seen(uint32_t first) {
    for (uint32_t card = first; card < first + 100; card++) {
      swipe(card);
      if (viewer_saw(card, 300ms)) return card;
    }
    return 0;
  }

  zovsim::PlatformSim platform_;
  gt_sim::Controller controller_;
  zovtest::ServiceFolder svc_;
  std::string http_;
  Recorder seen_;
  handle_qk viewer_ = -1;
  void *mgr_ = nullptr;  // the service's manager, once started
};

}  // namespace

TEST_F(MidwareEndToEnd, DoorEventReachesAnotherClientAndLoginComesBackAfterAnOutage) {
  start_service();
  ASSERT_TRUE(service_logged_in()) << "the service never logged in";
  viewer_logs_in();

  swipe(1001);
  ASSERT_TRUE(viewer_saw(1001));
  auto texts = seen_.with(CLIENT_MSG_JSON_DATA, card_text(1001));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].data.rfind("{\"event\":10044,", 0), 0u);
  EXPECT_EQ(texts[0].data.back(), '\0');  // sent with its terminating zero
  ASSERT_FALSE(platform_.broadcasts().empty());
  EXPECT_EQ(platform_.broadcasts()[0].type, 1);

  // The platform goes away: events are skipped, the service keeps serving.
  int port = platform_.port();
  platform_.stop();
  ASSERT_TRUE(wait_until([&] { return client_sdk_is_login(viewer_, nullptr) == 0; }));
  swipe(1002);
  os_sleep(200);
  EXPECT_TRUE(online());
  auto r = zovtest::http_request("POST", http_ + "/doorserver/open", R"({"ctrl_id":"gate-a","door_no":0})");
  EXPECT_EQ(r.body, "{\"ret\":0, \"content\":{}}");

  // It comes back on the same port: both logins return by themselves.
  ASSERT_TRUE(platform_.start(port));
  ASSERT_NE(swipe_until_seen(1003), 0u) << "broadcasts never flowed again";
  EXPECT_GE(platform_.logins(), 4);
  EXPECT_FALSE(platform_got(1002));  // skipped, not queued
  EXPECT_TRUE(seen_.with(CLIENT_MSG_JSON_DATA, card_text(1002)).empty());
}

// A controller whose events are to go to the message queue, on a site
// without a general link: nothing will ever keep them there, so each swipe
// is broadcast once rather than refused and left with the controller.
TEST_F(MidwareEndToEnd, DoorEventsOfASiteWithoutAGeneralLinkAreBroadcast) {
  start_service(1);
  ASSERT_TRUE(service_logged_in()) << "the service never logged in";
  viewer_logs_in();
  for (uint32_t card = 2001; card <= 2005; card++) {
    swipe(card);
    ASSERT_TRUE(viewer_saw(card)) << card;
  }
  for (uint32_t card = 2001; card <= 2005; card++) {
    size_t n = 0;
    for (auto &b : platform_.broadcasts()) n += b.data.find(card_text(card)) != std::string::npos;
    EXPECT_EQ(n, 1u) << card;
  }
}

// A platform that refuses the login, or never answers it: the service starts
// and serves anyway, skips its broadcasts, asks again every 10 ticks, and
// logs in once the platform takes it.
TEST_F(MidwareEndToEnd, RefusedOrUnansweredLoginIsAskedAgainUntilTaken) {
  struct {
    const char *name;
    zovsim::PlatformSim::LoginMode mode;
  } cases[] = {{"refused", zovsim::PlatformSim::LoginMode::refuse},
               {"never answered", zovsim::PlatformSim::LoginMode::silent}};
  bool started = false;
  uint32_t card = 2000;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    platform_.set_login_mode(c.mode);
    if (!started) {
      start_service();
      started = true;
    } else {
      platform_.drop_all();  // the standing login is lost and asked again
    }
    int before = platform_.requests();
    ASSERT_TRUE(wait_until([&] { return platform_.requests() >= before + 2; })) << "not asked again";
    int logins = platform_.logins();
    swipe(++card);
    os_sleep(200);
    EXPECT_FALSE(platform_got(card));
    EXPECT_TRUE(online());
    platform_.set_login_mode(zovsim::PlatformSim::LoginMode::accept);
    ASSERT_TRUE(wait_until([&] { return platform_.logins() > logins; })) << "never logged in";
    ASSERT_TRUE(wait_until([&] {
      swipe(++card);
      return wait_until([&] { return platform_got(card); }, 200ms);
    })) << "broadcasts never flowed";
  }
}

// The platform drops every link while door events are being broadcast: the
// service neither stalls nor crashes, and the next events flow once the login
// is back.
TEST_F(MidwareEndToEnd, PlatformDroppingTheLinkMidBroadcast) {
  start_service();
  ASSERT_TRUE(service_logged_in()) << "the service never logged in";
  viewer_logs_in();
  std::atomic<bool> done{false};
  std::thread burst([&] {
    for (uint32_t card = 3000; card < 3200; card++) controller_.send_raw(gt_sim::tcp_card(card, {}, 0x0A, 2, 0));
    done = true;
  });
  ASSERT_TRUE(wait_until([&] { return platform_.broadcasts().size() >= 5; }));
  platform_.drop_all();
  burst.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(online());
  ASSERT_NE(swipe_until_seen(4000), 0u) << "broadcasts never flowed again";
}

// Events the platform pushes reach the application through the event hub:
// one condition is published once, whichever login it came on, and ends by
// itself when nobody renews it.
TEST_F(MidwareEndToEnd, PushedEventsArePublishedOnceAndEndAfterTheirTimeOut) {
  start_service();
  ASSERT_TRUE(service_logged_in()) << "the service never logged in";
  viewer_logs_in();
  const std::string start = R"({"event":5,"event_sub":0,"time":1700000000,"msec_time":1,"obj":{"id":"cam-e2e"}})";
  ASSERT_EQ(platform_.push_event(start), 2);  // to the service's login and the viewer's
  ASSERT_EQ(platform_.push_event(start), 2);  // again: not newer
  const std::string needle = "\"cam-e2e\"";
  auto starts = [&] {
    return seen_.with(CLIENT_MSG_EVENT, needle).size() + g_library_wide->with(CLIENT_MSG_EVENT, needle).size();
  };
  ASSERT_TRUE(wait_until([&] { return starts() >= 1; }));
  // The time-out's end goes library-wide with handle 0.
  ASSERT_TRUE(wait_until([&] {
    for (auto &m : g_library_wide->with(CLIENT_MSG_EVENT, needle))
      if (m.fd == 0 && m.data.rfind("{\"event\":10005,", 0) == 0) return true;
    return false;
  })) << "the condition never ended";
  std::vector<std::string> all;
  for (auto &m : seen_.with(CLIENT_MSG_EVENT, needle)) all.push_back(m.data);
  for (auto &m : g_library_wide->with(CLIENT_MSG_EVENT, needle)) all.push_back(m.data);
  int n_start = 0, n_end = 0;
  for (auto &t : all) {
    if (t.rfind("{\"event\":5,", 0) == 0) n_start++;
    if (t.rfind("{\"event\":10005,\"event_sub\":0,\"time\":1700000060,\"msec_time\":1,", 0) == 0) n_end++;
  }
  EXPECT_EQ(n_start, 1);
  EXPECT_EQ(n_end, 1);
}
