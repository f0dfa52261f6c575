// Many clients at once, each on a connection it asks to close, and clients
// that leave before their answer: libevent makes the next request where the
// last freed one was, so a request known by its address is confused with the
// next. The test runs with ASan's quarantine off (see CMakeLists.txt), so
// that freed memory is reused at once, as it is in a release build.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "http_test_util.h"
#include "support/http_load.h"

namespace {

using namespace std::chrono_literals;

const char kOk[] = "ok";

// Works a moment before and after its answer, as the service's handlers
// read and write files before it and free their records and log after it.
void answer_then_work(struct evhttp_request *req, void *) {
  std::this_thread::sleep_for(5ms);
  http_server_send_reply(req, kOk, 2, 200, "ok");
  std::this_thread::sleep_for(20ms);
}

// Answers with a header of its own, so that a reply reaching the client
// shows which handler's request it belongs to.
void tagged_handler(struct evhttp_request *req, void *) {
  http_server_add_header(req, "X-Tag", "tagged");
  http_server_send_reply(req, kOk, 2, 200, "ok");
}

}  // namespace

TEST_F(HttpServerTest, ClosingClientsAndClientsThatLeaveNeverConfuseRequests) {
  intptr_t svr = make_server(10, 16);
  int port = port_of(svr);
  gate &g = make_gate();
  ASSERT_EQ(http_server_set_cb(svr, "/a", answer_then_work, nullptr), 1);
  ASSERT_EQ(http_server_set_cb(svr, "/t", tagged_handler, nullptr), 1);
  ASSERT_EQ(http_server_set_cb(svr, "/gate", gate_handler, &g), 1);

  struct {
    const char *name;
    const char *target;
  } floods[] = {{"answer then work", "/a"}, {"own header", "/t"}};
  for (const auto &f : floods) {
    SCOPED_TRACE(f.name);
    auto r = zovtest::closing_flood(port, zovtest::closing_request("GET", f.target), 64, 3s);
    EXPECT_GT(r.sent, 0);
    EXPECT_EQ(r.answered, r.sent);
    EXPECT_EQ(r.twice, 0);
  }

  // Clients that leave while their request waits for a worker that a held
  // handler keeps, and while their handler runs.
  std::vector<std::thread> holders;
  for (int i = 0; i < 16; i++) holders.emplace_back([port] { http_call(port, "GET", "/gate"); });
  ASSERT_TRUE(g.wait_inside(16, 5000));
  EXPECT_EQ(zovtest::leaving_clients(port, zovtest::closing_request("GET", "/a"), 40, 100ms), 40);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) zovtest::closing_flood(port, zovtest::closing_request("GET", "/t"), 8, 200ms);
  });
  g.release();
  for (auto &t : holders) t.join();
  EXPECT_EQ(zovtest::leaving_clients(port, zovtest::closing_request("GET", "/a"), 40, 0ms), 40);
  flooding = false;
  flood.join();

  // The server still answers each request once.
  auto r = zovtest::closing_flood(port, zovtest::closing_request("GET", "/t"), 16, 1s);
  EXPECT_EQ(r.answered, r.sent);
  EXPECT_EQ(r.twice, 0);
}
