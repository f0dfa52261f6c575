// The service under many clients at once: a load tool's closing connections,
// clients that give up on a silent controller, and a crowd of opens to a
// slow controller beside a prompt one. Runs with ASan's quarantine off (see
// CMakeLists.txt), so that a request the service confuses with the next one
// at its address fails here as it would in a release build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "gt_sim.h"
#include "service_env.h"
#include "support/http_client.h"
#include "support/http_load.h"

namespace {

using namespace std::chrono_literals;

const std::string k_ok = "{\"ret\":0, \"content\":{}}";
const std::string k_fail = "{\"ret\":-1, \"content\":{}}";

bool wait_until(const std::function<bool()> &f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    os_sleep(20);
  }
  return f();
}

std::string open_body(const char *ctrl) {
  return std::string(R"({"ctrl_id":")") + ctrl + R"(","door_no":0})";
}

// The service with its HTTP server, 16 workers, and two GT controllers.
class DoorLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slow_.start_tcp());
    ASSERT_TRUE(prompt_.start_tcp());
    port_ = zovtest::listen_port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    svc_.write("config.xml", "<?xml version=\"1.0\"?><root><http/><door/></root>");
    svc_.write("http_svr_config.json", "{\"id\":\"svc-1\",\"port\":" + std::to_string(port_) + ",\"reboot\":0}");
    svc_.write("other_config.json", R"({"http_server":{"max_thr":16,"timeout":30}})");
    svc_.write("libs_config.json", R"({"door_libs":[{"type":12,"name":"zovgt"}]})");
    svc_.write("door_config.json", R"({"door_ctrls":[)"
                                   R"({"ctrl_id":"slow","type":12,"ip":"127.0.0.1","port":)" +
                                       std::to_string(slow_.port()) +
                                       R"(,"pro_type":0},{"ctrl_id":"prompt","type":12,"ip":"127.0.0.1","port":)" +
                                       std::to_string(prompt_.port()) + R"(,"pro_type":0}]})");
    ASSERT_NE(port_ = e2e::start_service(svc_), 0);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(slow_.wait_accepted(1, 15s));
    ASSERT_TRUE(prompt_.wait_accepted(1, 15s));
    ASSERT_TRUE(wait_until(
        [&] {
          auto body = zovtest::http_request("GET", base_ + "/doorserver/onlinestatus").body;
          size_t first = body.find("\"status\": 1");
          return first != std::string::npos && body.find("\"status\": 1", first + 1) != std::string::npos;
        },
        15s))
        << "the controllers never came online";
  }

  gt_sim::Controller slow_, prompt_;
  zovtest::ServiceFolder svc_;
  std::string base_;
  int port_ = 0;
};

}  // namespace

TEST_F(DoorLoad, ClosingClientsAndClientsThatLeaveNeverBreakTheService) {
  // A load tool on /config, and a crowd opening doors on the prompt
  // controller beside it.
  const std::string config = zovtest::closing_request("GET", "/config");
  zovtest::LoadResult opens;
  std::thread crowd([&] {
    opens = zovtest::closing_flood(port_, zovtest::closing_request("POST", "/doorserver/open", open_body("prompt")), 16,
                                   3s);
  });
  auto r = zovtest::closing_flood(port_, config, 64, 3s);
  crowd.join();
  for (const auto &load : {r, opens}) {
    EXPECT_GT(load.sent, 0);
    EXPECT_EQ(load.answered, load.sent);
    EXPECT_EQ(load.twice, 0);
  }

  // Opens to a controller that never answers, whose clients give up while
  // their requests wait on the controller or for a worker, beside the flood.
  slow_.set_reply_all(gt_sim::Reply::kSilent);
  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0}, answered{0}, twice{0};
  std::thread flood([&] {
    while (flooding) {
      auto f = zovtest::closing_flood(port_, config, 16, 300ms);
      sent += f.sent;
      answered += f.answered;
      twice += f.twice;
    }
  });
  const std::string open = zovtest::closing_request("POST", "/doorserver/open", open_body("slow"));
  for (auto stay : {0ms, 50ms, 300ms, 1200ms}) EXPECT_EQ(zovtest::leaving_clients(port_, open, 24, stay), 24);
  flooding = false;
  flood.join();
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(twice, 0);

  // The service is whole: the prompt controller still opens.
  EXPECT_EQ(zovtest::http_request("POST", base_ + "/doorserver/open", open_body("prompt")).body, k_ok);
}

TEST_F(DoorLoad, OpensToASlowControllerLeaveWorkersForTheOthers) {
  // The slow controller keeps its answers until the test lets it go: each
  // open to it holds its worker for the whole of its command's wait, and a
  // crowd of them fills its share many times over.
  slow_.set_reply_all(gt_sim::Reply::kSilent);
  auto reached_slow = [&] {
    int n = 0;
    for (const auto &f : slow_.received())
      n += f.command == ',' || f.command == '-' || f.command == '.' || f.command == '/';
    return n;
  };
  const int crowd = 120, workers = 16, share = workers / 4;
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < crowd; i++)
    clients.emplace_back([&] {
      auto r = zovtest::http_request("POST", base_ + "/doorserver/open", open_body("slow"), 60000);
      (r.body == k_ok ? ok : r.body == k_fail ? refused : other)++;
    });
  // The slow controller's share is taken (30 s only guards against a hang).
  ASSERT_TRUE(wait_until([&] { return reached_slow() >= share; }, 30s));

  // Meanwhile the prompt controller and the service's own routes are served.
  // Had the crowd taken every worker, the first prompt open would have waited
  // behind it until every open queued before it had gone to the slow
  // controller. With the share, opens reach it only a share at a time, each
  // after the one before gave up its whole command's wait (1.1 s at least,
  // however loaded the machine): to get through the crowd that way takes
  // longer than the hang guard.
  int reached_at_first_open = -1;
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(zovtest::http_request("POST", base_ + "/doorserver/open", open_body("prompt")).body, k_ok);
    if (i == 0) reached_at_first_open = reached_slow();
    EXPECT_EQ(zovtest::http_request("GET", base_ + "/config").status, 200);
  }
  EXPECT_LT(reached_at_first_open, crowd - workers) << "the prompt open waited behind the crowd";

  slow_.set_reply_all(gt_sim::Reply::kDone);
  for (auto &t : clients) t.join();
  EXPECT_EQ(ok + refused, crowd) << ok << " opened, " << refused << " refused";
  EXPECT_EQ(other, 0);
  // The crowd's workers were all given back: the controller, answering
  // again, opens.
  EXPECT_EQ(zovtest::http_request("POST", base_ + "/doorserver/open", open_body("slow")).body, k_ok);
}
