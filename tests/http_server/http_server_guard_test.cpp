// Requests a browser makes for a web page, by the service's address or by a
// name the page rebinds to it, through the real server: nothing that acts
// runs and no state is read; curl and scripts are served as before.
#include <atomic>
#include <string>

#include "http_test_util.h"

namespace {

const std::string kRefused = "{\"ret\":-1, \"content\":{}}";
const char kChrome[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";

char kState[] = "controllers: gate-a";
std::atomic<int> g_acted{0};

void act_handler(struct evhttp_request *req, void *) {
  g_acted++;
  http_server_send_reply(req, "acted", 5, 200, "ok");
}

std::string body_of(const std::string &raw) {
  size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? "" : raw.substr(at + 4);
}

// A request with the given target and header lines, over a raw socket.
std::string ask(int port, const std::string &target, const std::vector<std::string> &headers) {
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  for (const auto &h : headers) req += h + "\r\n";
  bool closed = false;
  return body_of(raw_exchange(port, req + "\r\n", 5000, &closed));
}

class HttpGuardTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    svr_ = make_server();
    port_ = port_of(svr_);
    ASSERT_EQ(http_server_set_cb(svr_, "/state", text_handler, kState), 1);
    ASSERT_EQ(http_server_set_quick_cb(svr_, "/act", act_handler, nullptr), 1);
    ASSERT_EQ(http_server_refuse_browsers(svr_, "/act"), 1);
  }
  void TearDown() override {
    http_server_set_host_names(nullptr, 0);
    HttpServerTest::TearDown();
  }
  intptr_t svr_ = -1;
  int port_ = 0;
};

TEST_F(HttpGuardTest, HostMustBeAnAddressLocalhostOrANameOfTheSetting) {
  const char *names[] = {"svc.site.lan", "GATE-PC."};
  ASSERT_EQ(http_server_set_host_names(names, 2), 1);
  struct {
    std::vector<std::string> headers;
    bool served;
  } rows[] = {
      {{}, true},  // HTTP/1.1 without Host: raw tools
      {{"Host: 127.0.0.1"}, true},
      {{"Host: 10.20.30.40:9500"}, true},
      {{"Host: 10.20.30.40."}, true},
      {{"Host: [::1]:9500"}, true},
      {{"Host: [fe80::1%eth0]"}, true},
      {{"Host: localhost:9500"}, true},
      {{"Host: LOCALHOST"}, true},
      {{"Host: svc.site.lan:9500"}, true},
      {{"Host: Svc.Site.Lan."}, true},
      {{"Host: gate-pc"}, true},
      {{"Host: "}, true},
      {{"Host: evil.example:9500"}, false},  // a page that rebinds its own name
      {{"Host: evil.example"}, false},
      {{"Host: 10.20.30.40.evil.example"}, false},
      {{"Host: svc.site.lan.evil.example"}, false},
      {{"Host: localhost.evil.example"}, false},
      {{"Host: 127.0.0.1:95x0"}, false},
      {{"Host: [::1"}, false},
      {{"Host: [evil.example]:9500"}, false},
      {{"Host: ::1"}, false},
      {{"Host: 127.0.0.1", "Host: evil.example"}, false},
      {{"Host: evil.example", "Host: 127.0.0.1"}, false},
      {{"Host: evil.example", "User-Agent: curl/7.88.1"}, false},
  };
  for (const auto &r : rows) {
    std::string trace;
    for (const auto &h : r.headers) trace += h + "; ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(ask(port_, "/state", r.headers), r.served ? kState : kRefused);
  }
  // The authority of an absolute target counts as a Host.
  EXPECT_EQ(ask(port_, "http://evil.example:9500/state", {"Host: 127.0.0.1"}), kRefused);
  EXPECT_EQ(ask(port_, "http://127.0.0.1:9500/state", {"Host: 127.0.0.1"}), kState);
  // curl as a client of the service, by its address.
  EXPECT_EQ(http_call(port_, "GET", "/state").body, kState);

  // Without the setting, the names are refused like any other.
  ASSERT_EQ(http_server_set_host_names(nullptr, 0), 1);
  EXPECT_EQ(ask(port_, "/state", {"Host: svc.site.lan"}), kRefused);
  EXPECT_EQ(ask(port_, "/state", {"Host: localhost"}), kState);
}

// One mistyped entry of the setting (a port, a URL, a space) used to drop
// every listed name, and the clients using them were all refused.
TEST_F(HttpGuardTest, HostNamesThatAreNotBareNamesAreSkippedAlone) {
  const char *bad[] = {"gate-pc:9500", "", "a b", nullptr, "x/y", "http://gate-pc"};
  for (const char *entry : bad) {
    SCOPED_TRACE(entry != nullptr ? entry : "null");
    const char *names[] = {"svc.site.lan", entry, "gate-pc"};
    EXPECT_EQ(http_server_set_host_names(names, 3), 1);
    EXPECT_EQ(ask(port_, "/state", {"Host: svc.site.lan"}), kState);
    EXPECT_EQ(ask(port_, "/state", {"Host: gate-pc:9500"}), kState);
    EXPECT_EQ(ask(port_, "/state", {"Host: other.lan"}), kRefused);
  }
  // A list that is not there changes nothing.
  const char *other[] = {"other.lan"};
  EXPECT_EQ(http_server_set_host_names(nullptr, 1), 0);
  EXPECT_EQ(http_server_set_host_names(other, -1), 0);
  EXPECT_EQ(ask(port_, "/state", {"Host: svc.site.lan"}), kState);
  EXPECT_EQ(ask(port_, "/state", {"Host: other.lan"}), kRefused);
}

// An image, a frame or a link on any page, to a plain-HTTP LAN address:
// a GET with the browser's User-Agent and neither Origin nor Sec-Fetch-*.
TEST_F(HttpGuardTest, BrowserRequestsOnARouteThatActsAreRefused) {
  const std::string ua = std::string("User-Agent: ") + kChrome;
  struct {
    const char *name;
    const char *target;
    std::vector<std::string> headers;
    std::string reply;
  } rows[] = {
      {"image", "/act", {"Host: 10.20.30.40:9500", ua, "Accept: image/avif,image/webp,*/*"}, kRefused},
      {"frame or link", "/act?x=1", {"Host: 10.20.30.40:9500", ua, "Accept: text/html"}, kRefused},
      {"Firefox",
       "/act",
       {"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0"},
       kRefused},
      {"second agent header", "/act", {"User-Agent: curl/8.0", ua}, kRefused},
      {"curl", "/act", {"Host: 10.20.30.40:9500", "User-Agent: curl/7.88.1", "Accept: */*"}, "acted"},
      {"Qt's own agent", "/act", {"User-Agent: Mozilla/5.0"}, "acted"},
      {"Python", "/act", {"User-Agent: python-requests/2.31.0"}, "acted"},
      {"no agent", "/act", {}, "acted"},
      // Reading state from the address bar stays possible.
      {"browser reading state", "/state", {ua, "Accept: text/html"}, kState},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    int before = g_acted;
    EXPECT_EQ(ask(port_, r.target, r.headers), r.reply);
    EXPECT_EQ(g_acted - before, r.reply == "acted" ? 1 : 0);
  }
  // Whatever handler the path has later, and whatever the method.
  ASSERT_EQ(http_server_set_cb(svr_, "/act", act_handler, nullptr), 1);
  bool closed = false;
  std::string form = "POST /act HTTP/1.1\r\nHost: 10.20.30.40\r\n" + ua +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1";
  EXPECT_EQ(body_of(raw_exchange(port_, form, 5000, &closed)), kRefused);
  EXPECT_EQ(ask(port_, "/act", {"User-Agent: curl/7.88.1"}), "acted");
  EXPECT_EQ(http_server_refuse_browsers(svr_, nullptr), 0);
  EXPECT_EQ(http_server_refuse_browsers(-1, "/x"), 0);
}

}  // namespace
