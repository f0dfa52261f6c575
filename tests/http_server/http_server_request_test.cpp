// Command records and replies, over real requests.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "http_test_util.h"

namespace {

// Drives the server over real connections and compares the bytes that come back, or what a handler
// noted down, with exact text. The small handlers here run the calls under test inside a live
// request and put the results in their reply, so the client side can check them. Reply notices
// come outside the reply, so they are collected in a reply_notices record that handler, callback
// and test share under its lock. The test must wait on that record before it goes out of scope.
TEST_F(HttpServerTest, RecordHoldsMethodPeerBodyAndQuery) {
  intptr_t svr = make_server();
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/echo", echo_handler, nullptr), 1);
  // The length is given because the text holds a zero byte: built from the bare literal, the
  // string would end after "a". The eight bytes are a, 0, b, %, s, %, n and 0xff.
  const std::string binary("a\0b%s%n\xff", 8);
  // A key with an empty value is kept (c= gives c:), but one pair without = empties the whole
  // list: a=1&b is expected as q= with not even a:1 left.
  struct {
    const char *name;
    const char *method;
    std::string target, body;
    std::string expect;  // the reply from "len=" on
  } cases[] = {
      {"plain get", "GET", "/echo", "", "len=0;q=;body="},
      {"query", "GET", "/echo?a=1&b=x%20y&c=", "", "len=0;q=a:1,b:x y,c:;body="},
      {"plus is a space", "GET", "/echo?a=1+2", "", "len=0;q=a:1 2;body="},
      {"broken escapes stay as sent", "GET", "/echo?a=%zz&b=%4", "", "len=0;q=a:%zz,b:%4;body="},
      {"pair without =", "GET", "/echo?a=1&b", "", "len=0;q=;body="},
      {"ten byte body", "POST", "/echo", "0123456789", "len=10;q=;body=0123456789"},
      {"binary body as sent", "POST", "/echo?k=v", binary, "len=8;q=k:v;body=" + binary},
      {"put", "PUT", "/echo", "x", "len=1;q=;body=x"},
  };
  const char *types[] = {"GET", "POST", "PUT"};
  // Matched to types by index. They are libevent's method bits, so PUT is 8 and not 3.
  const int type_numbers[] = {1, 2, 8};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    http_reply r = http_call(port, c.method, c.target, c.body);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.status, 200);
    // Stays 0 for a method missing from types, so a case with a new method fails until both arrays
    // and the loop's bound have it.
    int type = 0;
    for (int i = 0; i < 3; i++) {
      if (std::string(types[i]) == c.method) type = type_numbers[i];
    }
    // Built after the call, since the port in the record is the client's own and is known only
    // once it has connected.
    std::string head = "type=" + std::to_string(type) + ";host=127.0.0.1;port=" + std::to_string(r.local_port) + ";";
    EXPECT_EQ(r.body, head + c.expect);
  }
}

// Destroying a null record counts as done and gives 1, so the result of a failed parse can be
// passed on unchecked; the reply and header calls give 0 for a null request.
TEST_F(HttpServerTest, RecordCallsOutsideARequest) {
  EXPECT_EQ(http_sever_request_parse(nullptr), nullptr);
  EXPECT_EQ(http_sever_httpcmd_destroy(nullptr), 1);
  EXPECT_EQ(http_server_send_reply(nullptr, "x", 1, 200, "ok"), 0);
  EXPECT_EQ(http_server_add_header(nullptr, "a", "b"), 0);
}

// Adds the headers named by the query's keys, then replies with the text
// that arg points to, status 201 and reason "made".
void header_handler(struct evhttp_request *req, void *arg) {
  httpcmd *cmd = http_sever_request_parse(req);
  // Walks libevent's list from its head, so the headers are added in the order of the query; the
  // test relies on X-First coming before X-Second.
  for (struct evkeyval *kv = cmd->query.tqh_first; kv != nullptr; kv = kv->next.tqe_next) {
    http_server_add_header(req, kv->key, kv->value);
  }
  // The record goes before the reply is sent, and the test still expects the headers in that
  // reply: they must not depend on the record's life.
  http_sever_httpcmd_destroy(cmd);
  const char *text = static_cast<const char *>(arg);
  http_server_send_reply(req, text, static_cast<int>(strlen(text)), 201, "made");
}

// The percent sequences must reach the client unchanged, which shows that the text is not taken as
// a format.
char kPercent[] = "100% %s %d done";
char kEmpty[] = "";

TEST_F(HttpServerTest, ReplyIsSentAsGivenWithFixedHeadersLast) {
  intptr_t svr = make_server();
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/percent", header_handler, kPercent), 1);
  ASSERT_EQ(http_server_set_cb(svr, "/empty", header_handler, kEmpty), 1);
  struct {
    const char *request;
    const char *body;
  } cases[] = {
      {"GET /percent?X-First=1&X-Second=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "100% %s %d done"},
      {"GET /empty?X-First=1&X-Second=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    bool closed = false;
    std::string raw = raw_exchange(port, c.request, 5000, &closed);
    EXPECT_TRUE(closed) << "every reply closes its connection";
    ASSERT_EQ(raw.rfind("HTTP/1.1 201 made\r\n", 0), 0u) << raw;
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(raw.substr(end + 4), c.body);
    // Two bytes past the end found keep the line break of the last header, so that a search for a
    // whole line with its \r\n matches there too.
    std::string head = raw.substr(0, end + 2);
    size_t first = head.find("X-First: 1\r\n");
    size_t second = head.find("X-Second: 2\r\n");
    size_t server = head.find("Server: libevent http server 1.0\r\n");
    size_t type = head.find("Content-Type: text/plain; charset=UTF-8\r\n");
    size_t conn = head.find("Connection: close\r\n");
    // Only the last position needs this check: npos is the largest size_t, so a header that is
    // missing further up breaks the chain of less-than checks below.
    ASSERT_NE(conn, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, server);
    EXPECT_LT(server, type);
    EXPECT_LT(type, conn);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(strlen(c.body)) + "\r\n"), std::string::npos);
  }
}

TEST_F(HttpServerTest, PipelinedRequestGetsOneReplyAndClose) {
  intptr_t svr = make_server();
  ASSERT_EQ(http_server_set_cb(svr, "/empty", header_handler, kEmpty), 1);
  bool closed = false;
  std::string two = "GET /empty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /empty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string raw = raw_exchange(port_of(svr), two, 5000, &closed);
  EXPECT_TRUE(closed);
  // The search starts at 1 to step over the status line of the first reply at 0; a match would be
  // a second reply.
  EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
}

// Runs the reply and header calls with bad arguments and answers with their
// results, one digit each.
void bad_args_handler(struct evhttp_request *req, void *) {
  // Braced initializers are evaluated in order, so the digits of the answer follow the calls. None
  // of them may use up the request, as the real reply is still to come.
  int results[] = {
      http_server_send_reply(req, nullptr, 5, 200, "ok"),
      http_server_send_reply(req, "x", -1, 200, "ok"),
      http_server_send_reply(req, "x", 1, 200, "ok\r\nX-Injected: 1"),
      http_server_send_reply(req, "x", 1, 42, "ok"),
      http_server_add_header(req, nullptr, "v"),
      http_server_add_header(req, "X-A", nullptr),
      http_server_add_header(req, "X-A\r\nX-Injected", "1"),
      http_server_add_header(req, "X-A", "1\r\nX-Injected: 1"),
  };
  std::string out;
  for (int r : results) out += std::to_string(r);
  http_server_send_reply(req, out.data(), static_cast<int>(out.size()), 200, "ok");
}

TEST_F(HttpServerTest, BadReplyArgumentsAreRefusedAndRequestStaysAnswerable) {
  intptr_t svr = make_server();
  ASSERT_EQ(http_server_set_cb(svr, "/bad", bad_args_handler, nullptr), 1);
  http_reply r = http_call(port_of(svr), "GET", "/bad");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "00000000");
  // The line breaks in the reason, the header name and the value would each start a header line
  // X-Injected if they were passed on as given.
  EXPECT_EQ(r.header("X-Injected"), "");
}

// What the reply notices said, in order, and the results of the calls that
// asked for them.
struct reply_notices {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<int> said;
  std::string calls;  // one digit per http_server_on_reply_sent call
  bool handled = false;  // the handler has returned (it goes on after its reply)
  gate *hold = nullptr;
  bool reply = true;
  static void say(void *arg, int sent) {
    auto *n = static_cast<reply_notices *>(arg);
    std::lock_guard g(n->lock);
    n->said.push_back(sent);
    // Notified with the lock held: expect cannot return, and its caller destroy the record, until
    // this thread has let go.
    n->cv.notify_all();
  }
  // Waits for the one notice, which must have said sent; the calls' results
  // must be calls (nullptr: not checked).
  void expect(int sent, const char *results) {
    std::unique_lock g(lock);
    // The notice alone is not enough: the handler still adds its last digit after the reply, so
    // returning early could find "010" and destroy a record in use.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return !said.empty() && handled; }))
        << "no notice, or the handler still runs";
    // Compared as a whole list, so a second notice that has come by now fails as well.
    EXPECT_EQ(said, std::vector<int>{sent});
    if (results != nullptr) {
      EXPECT_EQ(calls, results);
    }
  }
};

void notice_handler(struct evhttp_request *req, void *arg) {
  auto *n = static_cast<reply_notices *>(arg);
  // Ends as "0100": 0 for the null callback, 1 for the ask that is taken, 0 for the second ask and
  // 0 for the late one. The refused null does not use up the one ask.
  std::string calls;
  calls += std::to_string(http_server_on_reply_sent(req, nullptr, n));
  calls += std::to_string(http_server_on_reply_sent(req, reply_notices::say, n));
  calls += std::to_string(http_server_on_reply_sent(req, reply_notices::say, n));
  {
    // Held for this line only: say takes the same lock, and the notice may come while the handler
    // is still replying or waiting at the gate.
    std::lock_guard g(n->lock);
    n->calls += calls;
  }
  // A gate takes precedence over reply. With neither, the handler returns without an answer and
  // the client gets the server's 500.
  if (n->hold != nullptr) gate_handler(req, n->hold);  // replies "done" once opened
  else if (n->reply) http_server_send_reply(req, "done", 4, 200, "ok");
  int late = http_server_on_reply_sent(req, reply_notices::say, n);
  std::lock_guard g(n->lock);
  n->calls += std::to_string(late);
  n->handled = true;
  n->cv.notify_all();
}

void quick_notice_handler(struct evhttp_request *req, void *arg) {
  auto *n = static_cast<reply_notices *>(arg);
  int r = http_server_on_reply_sent(req, reply_notices::say, n);
  {
    // Noted before the reply goes out, so a client that has its answer can read the result without
    // waiting for the handler.
    std::lock_guard g(n->lock);
    n->calls += std::to_string(r);
  }
  http_server_send_reply(req, "done", 4, 200, "ok");
}

// A handler that asks is told once whether its reply left: 1 once it was
// written, 0 when its client is gone first or it gave none; a second ask, a
// null callback, one after the reply and one from a quick handler are
// refused and never told.
TEST_F(HttpServerTest, ReplyNoticeSaysWhetherTheReplyLeft) {
  intptr_t svr = make_server();
  const int port = port_of(svr);
  {
    SCOPED_TRACE("read by its client");
    reply_notices n;
    // Each block sets its route with a record of its own; for /n this replaces the argument that
    // pointed to the block before's record.
    ASSERT_EQ(http_server_set_cb(svr, "/n", notice_handler, &n), 1);
    http_reply r = http_call(port, "GET", "/n");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "done");
    n.expect(1, "0100");
  }
  {
    SCOPED_TRACE("its client reset the connection before the reply");
    reply_notices n;
    n.hold = &make_gate();
    ASSERT_EQ(http_server_set_cb(svr, "/n", notice_handler, &n), 1);
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0);
    const std::string get = "GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    // The handler has made its asks and is held before its reply, so the reset below falls between
    // the two.
    ASSERT_TRUE(n.hold->wait_inside(1, 10000));
    // Lingering for zero seconds makes close send a reset. After a plain close the server could
    // still write its reply and count it as sent.
    linger reset{1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(fd);
    n.hold->release();
    n.expect(0, nullptr);
  }
  {
    SCOPED_TRACE("no reply of the handler's own");
    reply_notices n;
    n.reply = false;
    ASSERT_EQ(http_server_set_cb(svr, "/n", notice_handler, &n), 1);
    http_reply r = http_call(port, "GET", "/n");
    EXPECT_EQ(r.status, 500);
    n.expect(0, "0100");
  }
  {
    SCOPED_TRACE("quick handler");
    reply_notices n;
    ASSERT_EQ(http_server_set_quick_cb(svr, "/q", quick_notice_handler, &n), 1);
    EXPECT_EQ(http_call(port, "GET", "/q").body, "done");
    // A notice would have come with the reply's end, before the close the
    // client saw.
    std::lock_guard g(n.lock);
    EXPECT_EQ(n.calls, "0");
    EXPECT_TRUE(n.said.empty());
  }
}

}  // namespace
