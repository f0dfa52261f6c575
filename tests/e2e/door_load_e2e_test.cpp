// The service under many clients at once: a load tool's closing connections,
// clients that give up on a silent controller, and a crowd of opens to a
// slow controller beside a prompt one. Runs with ASan's quarantine off (see
// CMakeLists.txt), so that a request the service confuses with the next one
// at its address fails here as it would in a release build.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "gt_sim.h"
#include "json.h"
#include "service_env.h"
#include "support/http_client.h"
#include "support/http_load.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

const std::string k_ok = "{\"ret\":0, \"content\":{}}";
const std::string k_fail = "{\"ret\":-1, \"content\":{}}";

using zovtest::wait_until;

std::string open_body(const char *ctrl) {
  return std::string(R"({"ctrl_id":")") + ctrl + R"(","door_no":0})";
}

// The service with its HTTP server, 16 workers, and two GT controllers.
class DoorLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    log_set_path(svc_.path("log/").c_str());
    ASSERT_TRUE(slow_.start_tcp());
    ASSERT_TRUE(prompt_.start_tcp());
    port_ = zovtest::listen_port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    svc_.write("config.xml", "<?xml version=\"1.0\"?><root><http/><door/></root>");
    svc_.write("http_svr_config.json", "{\"id\":\"svc-1\",\"port\":" + std::to_string(port_) + ",\"reboot\":0}");
    svc_.write("other_config.json", R"({"http_server":{"max_thr":16,"timeout":)" + std::to_string(timeout_s_) + "}}");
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
    // A TCP controller sends its status now and then, and the service logs
    // out one that sent none for 31 s: on a busy machine a test here may
    // last that long.
    slow_.send_status_every(5s);
    prompt_.send_status_every(5s);
  }

  int timeout_s_ = 30;  // the server's, and so each request's deadline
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
  EXPECT_EQ(zovtest::http_request("POST", base_ + "/doorserver/open", open_body("slow")).body, k_ok)
      << e2e::log_tail(svc_, 12000);
}

namespace {

// The reply's body, or "" without a whole 200 reply.
std::string post_from(const char *from, int port, const std::string &target, const std::string &body) {
  int fd = zovtest::load_connect(port, from);
  if (fd < 0) return "";
  std::string reply =
      zovtest::load_send(fd, zovtest::closing_request("POST", target, body)) ? zovtest::load_read(fd, 60000) : "";
  close(fd);
  size_t end = reply.find("\r\n\r\n");
  return reply.rfind("HTTP/1.1 200 ", 0) == 0 && end != std::string::npos ? reply.substr(end + 4) : "";
}

// The server side of the service's connections that are open, or closed by
// the client but not yet by the service.
std::vector<zovtest::ServerSide> server_side(int port) {
  std::vector<zovtest::ServerSide> conns = zovtest::server_side(port);
  std::erase_if(conns, [](const zovtest::ServerSide &c) { return c.state != "01" && c.state != "08"; });
  return conns;
}

// The local end of a client socket as /proc/net/tcp writes it.
std::string kernel_name(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  char name[16];
  snprintf(name, sizeof name, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
  return name;
}

// A client connection that sends a body it never finishes.
struct Holder {
  int fd = -1;
  std::string name;
  const char *from = nullptr;
  int64_t cost = 0;        // what its head and body count against the body budget
  bool answered() const {  // refused, or closed: it holds nothing
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
  }
};

// What a request whose head and `sent` body bytes have arrived counts
// against the body budget: 4 KiB for its connection, and its head's bytes
// and 128 bytes for each of its lines (the request line too) besides.
int64_t body_cost(const std::string &head, int64_t sent) {
  int64_t lines = -1;  // the empty line that ends the head is not kept
  for (size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1)) lines++;
  return 4096 + static_cast<int64_t>(head.size()) + 128 * lines + sent;
}

}  // namespace

class DoorBodies : public DoorLoad {
 protected:
  // The held bodies must outlast the other address's requests however
  // slow the machine: the deadline closing them would free the budget.
  DoorBodies() { timeout_s_ = 120; }
};

// Clients that send bodies and never finish them take the process's budget
// for bodies (64 MiB) as far as they may, from one address or from several
// together. Door opens and a configuration from another address are
// answered and carried out meanwhile: one address holds no more than its
// share, and a full budget gives way to small bodies.
TEST_F(DoorBodies, HeldBodiesLeaveDoorOpensAndConfigToAnotherAddress) {
  constexpr int kMiB = 1024 * 1024;
  constexpr int64_t kShare = 16 * kMiB;  // a quarter of the budget
  // Each entry of a row sends 15 bodies one byte short of the body limit
  // (1 MiB), all but their last byte, and one more that takes its address,
  // by what it all costs, to a byte short of its share. Four entries fill
  // the budget but for 4 bytes, less than any request costs.
  struct Row {
    const char *name;
    std::vector<const char *> from;
    bool full;  // each address within its share: the budget is full
  };
  const Row rows[] = {
      {"one address", {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"}, false},
      {"several addresses", {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}, true},
  };
  auto head_of = [](const char *target, int length) {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Holder> holders;
    std::vector<std::string> requests;  // what each holder sends
    for (const char *from : row.from) {
      int64_t left = kShare - 1;
      auto add = [&](const char *target, int64_t sent) {
        const std::string head = head_of(target, kMiB - 1);
        Holder h;
        h.from = from;
        h.cost = body_cost(head, sent);
        left -= h.cost;
        holders.push_back(h);
        requests.push_back(head + std::string(static_cast<size_t>(sent), ' '));
      };
      for (int i = 0; i < 15; i++) add("/doorserver/open", kMiB - 2);
      const int64_t last = left - body_cost(head_of("/config", kMiB - 1), 0);
      ASSERT_TRUE(last > 0 && last < kMiB - 1) << last;
      add("/config", last);
      ASSERT_EQ(left, 0);
    }
    for (Holder &h : holders) {
      h.fd = zovtest::load_connect(port_, h.from);
      ASSERT_GE(h.fd, 0) << h.from;
      h.name = kernel_name(h.fd);
    }
    // Every holder sends at once; a refused one's send fails.
    std::vector<std::thread> senders;
    for (size_t i = 0; i < holders.size(); i++)
      senders.emplace_back([fd = holders[i].fd, &bytes = requests[i]] { zovtest::load_send(fd, bytes); });
    for (auto &t : senders) t.join();
    auto holding = [&] {
      return static_cast<int>(
          std::count_if(holders.begin(), holders.end(), [](const Holder &h) { return !h.answered(); }));
    };
    // Each holder's bytes are all in the service's hands, or the service
    // refused it: nothing waits in the client's or the service's queue, and
    // no address holds more than its share.
    auto settled = [&] {
      auto server = server_side(port_);
      std::map<std::string, int64_t> by_addr;
      for (const Holder &h : holders) {
        if (h.answered()) continue;
        int queued = -1;
        if (ioctl(h.fd, TIOCOUTQ, &queued) != 0 || queued != 0) return false;
        auto it = std::find_if(server.begin(), server.end(), [&](const auto &c) { return c.remote == h.name; });
        if (it == server.end() || it->unread != 0) return false;
        by_addr[h.from] += h.cost;
      }
      return std::all_of(by_addr.begin(), by_addr.end(), [&](const auto &a) { return a.second <= kShare; });
    };
    ASSERT_TRUE(wait_until(settled, 60s));
    const int held = holding();
    if (row.full) {
      ASSERT_EQ(held, static_cast<int>(holders.size()));
    }

    // Door opens and a configuration from another address, at once.
    prompt_.clear_received();
    const int opens = 4;
    const std::string config = R"({"zovhost_cfg":[{"file_name":"mq_config.json","data":{"new":1}}]})";
    std::vector<std::string> replies(opens + 1);
    std::vector<std::thread> others;
    for (int i = 0; i < opens; i++)
      others.emplace_back([&, i] {
        replies[i] = post_from("127.0.0.3", port_, "/doorserver/open", R"({"ctrl_id":"prompt","door_no":0,"time":5})");
      });
    others.emplace_back([&] { replies[opens] = post_from("127.0.0.3", port_, "/config", config); });
    for (auto &t : others) t.join();
    for (const std::string &r : replies) EXPECT_EQ(r, k_ok);
    EXPECT_TRUE(wait_until(
        [&] {
          auto frames = prompt_.received();
          return std::count_if(frames.begin(), frames.end(),
                               [](const gt_sim::Frame &f) { return f.command == ',' && f.door == 1; }) >= opens;
        },
        15s))
        << "the opens never reached the controller";
    json_object *written = json_object_from_file_ex(svc_.path("mq_config.json").c_str());
    EXPECT_EQ(json_object_get_field_int(written, "new", -1), 1);
    json_object_put(written);
    svc_.write("mq_config.json", "");  // the next row shows its own write

    if (row.full) {
      // The budget, full but for 4 bytes, made room for the first of them
      // by closing one held body, which left room for all the others.
      EXPECT_TRUE(wait_until([&] { return holding() < held; }, 15s)) << "no held body gave way";
      EXPECT_EQ(holding(), held - 1);
    } else {
      // The budget had room: the others took it and closed no holder (the
      // bound allows for bodies refused at their share whose 413 was still
      // on its way when they were counted).
      EXPECT_GE(holding(), held - (opens + 1));
    }

    for (Holder &h : holders) close(h.fd);
    // The service has closed them too, and given back what they held.
    ASSERT_TRUE(wait_until(
        [&] {
          auto server = server_side(port_);
          return std::none_of(holders.begin(), holders.end(), [&](const Holder &h) {
            return std::any_of(server.begin(), server.end(), [&](const auto &c) { return c.remote == h.name; });
          });
        },
        60s));
  }
}
