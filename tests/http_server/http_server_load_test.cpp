// Many clients at once, each on a connection it asks to close, and clients
// that leave before their answer: libevent makes the next request where the
// last freed one was, so a request known by its address is confused with the
// next. The test runs with ASan's quarantine off (see CMakeLists.txt), so
// that freed memory is reused at once, as it is in a release build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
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

// The server has read everything fd sent: its side of the connection
// holds no unread bytes, or is gone. False when neither came by timeout.
bool server_took_all(int port, int fd, std::chrono::milliseconds timeout) {
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) != 0) return false;
  // As the kernel lists it: the address's bytes as one word, the port.
  char remote[16];
  snprintf(remote, sizeof remote, "%08X:%04X", me.sin_addr.s_addr, ntohs(me.sin_port));
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    bool unread = false;
    for (const auto &c : zovtest::server_side(port))
      if (c.remote == remote && c.unread > 0) unread = true;
    if (!unread) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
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

// Bodies over 8 KiB are read into mappings that the bodies before them
// left, of the same length: a mapping handed to a body while another still
// wrote into it, or a body read past what it was sent, would show here as
// another body's bytes. Bodies of many lengths at once, each of bytes of
// its own, to a route run by the workers and to a quick one, beside
// clients that leave half-way through theirs once the server has read that
// half (their mappings go back partly written); each comes back exactly.
// The leavers go one at a time at the server's pace: a flood of them that
// the server cannot keep up with on a busy processor (the sanitizers'
// malloc is far slower than the server's own blocks) holds the bodies
// beyond the request deadline, whose close is no answer at all. The
// service's own time-out (60 s) bounds a body and a reply's write: a client
// thread that a busy processor leaves unscheduled for a few seconds is no
// slow client.
TEST_F(HttpServerTest, BodiesInReusedMappingsArriveExactly) {
  intptr_t svr = make_server(60, 8);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/echo", echo_handler, nullptr), 1);
  ASSERT_EQ(http_server_set_quick_cb(svr, "/quick", echo_handler, nullptr), 1);
  // Lengths about the sizes the mappings come in (a page, 64 KiB and its
  // doublings).
  const size_t lengths[] = {8 * 1024 + 1, 64 * 1024 - 1, 64 * 1024,  64 * 1024 + 17,
                            100 * 1000,   256 * 1024,    300 * 1000, 512 * 1024 + 4095};
  constexpr int kClients = 8, kEach = 12;
  std::atomic<int> exact{0}, wrong{0}, unanswered{0}, left{0};
  std::atomic<bool> leaving{true};
  std::thread leavers([&] {
    const std::string half =
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 600000\r\n\r\n" + std::string(300 * 1000, 'x');
    while (leaving) {
      // From an address of their own, whose share of the body budget they
      // may fill without refusing the others'.
      int fd = raw_connect_from("127.0.0.2", port);
      if (fd < 0) continue;
      if (zovtest::load_send(fd, half) && server_took_all(port, fd, 10s)) left++;
      close(fd);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; i++) {
        size_t length = lengths[(c + i) % std::size(lengths)];
        // Bytes of this body alone: its client, its number, its offset.
        std::string body(length, '\0');
        for (size_t k = 0; k < length; k++) body[k] = static_cast<char>('a' + (c * 7 + i * 3 + k / 4096) % 26);
        const std::string tag = std::to_string(c) + "/" + std::to_string(i) + "/";
        body.replace(0, tag.size(), tag);
        http_reply r = http_call(port, "POST", i % 2 == 0 ? "/echo" : "/quick", body);
        std::string want = "len=" + std::to_string(length) + ";q=;body=" + body;
        bool same = r.ok && r.status == 200 && r.body.size() >= want.size() &&
                    r.body.compare(r.body.size() - want.size(), want.size(), want) == 0;
        if (same) {
          exact++;
        } else if (!r.ok) {
          // Closed at a bound of the server's before its reply was whole,
          // or given up: never taken for an answer.
          if (unanswered++ == 0)
            ADD_FAILURE() << tag << " of " << length << " bytes: no whole reply, curl error " << r.error;
        } else if (wrong++ == 0) {
          ADD_FAILURE() << tag << " of " << length << " bytes: status " << r.status << ", " << r.body.size()
                        << " bytes: " << r.body.substr(0, 120);
        }
      }
    });
  for (auto &t : clients) t.join();
  leaving = false;
  leavers.join();
  EXPECT_EQ(wrong.load(), 0) << "replies that are not the body sent";
  EXPECT_EQ(unanswered.load(), 0) << "bodies without a whole reply";
  EXPECT_EQ(exact.load(), kClients * kEach);
  EXPECT_GT(left.load(), 0) << "no client left half-way through its body";
}
