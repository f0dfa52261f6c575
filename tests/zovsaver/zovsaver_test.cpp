// The file-saver client: address checks, what goes on the wire, and storing
// into a real WebDAV server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "support/listen_port.h"
#include "zovsaver.h"

namespace {

// Answers one HTTP request with a fixed status and keeps what it received.
class OneShotHttp {
 public:
  // On `port`, or on one the kernel chooses (0): a port that is to stay
  // without a server once this one is gone comes from zovtest::listen_port().
  explicit OneShotHttp(int status, int port = 0) : status_(status) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = bind(fd_, (sockaddr *)&a, sizeof a) == 0 && listen(fd_, 1) == 0;
    socklen_t len = sizeof a;
    getsockname(fd_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotHttp() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  bool ok() const { return ok_; }
  // Headers and body as received; valid once the request was answered.
  std::string head;
  std::string body;

 private:
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[8192];
    size_t want = std::string::npos;
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        head = in.substr(0, end + 4);
        size_t cl = head.find("Content-Length: ");
        want = end + 4 + (cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10));
      }
      if (want != std::string::npos && in.size() >= want) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, (size_t)n);
    }
    if (want != std::string::npos) body = in.substr(head.size());
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(c, reply.data(), reply.size());
    close(c);
  }
  int fd_;
  int port_;
  bool ok_;
  int status_;
  std::thread thread_;
};

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string PictureBytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back((char)((i * 131 + 7) % 256));
  s[0] = '\xff';
  s[1] = '\xd8';
  s[2] = '\0';
  return s;
}

TEST(ZovsaverInit, AcceptsOnlyIpColonPort) {
  struct Case {
    const char *address;
    int ok;
  } cases[] = {
      {"127.0.0.1:8080", 1}, {"10.1.2.3:1", 1},      {"10.1.2.3:65535", 1}, {"127.0.0.1", 0},
      {":8080", 0},          {"127.0.0.1:", 0},      {"127.0.0.1:0", 0},    {"127.0.0.1:65536", 0},
      {"127.0.0.1:80x", 0},  {"host.example:80", 0}, {"1.2.3:80", 0},       {"", 0},
      {nullptr, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.ok, zovsaver_init(c.address) != 0) << (c.address ? c.address : "(null)");
}

TEST(ZovsaverWire, PutsExactlyDataLengthBytesUnderTheKey) {
  OneShotHttp server(201);
  ASSERT_NE(0, zovsaver_init(Addr(server.port()).c_str()));
  // The buffer holds more than the picture: only data_len bytes may go out.
  std::string buffer = PictureBytes(3000);
  char result[ZOVSAVER_RESULT_SIZE] = {0};
  ASSERT_EQ(0, zovsaver_submit("", ZOVSAVER_TYPE_STORE, buffer.data(), 2500, "in 1.jpg", result, sizeof result));
  EXPECT_EQ(0u, server.head.rfind("PUT /in%201.jpg HTTP/1.1\r\n", 0)) << server.head;
  EXPECT_NE(std::string::npos, server.head.find("\r\nContent-Length: 2500\r\n")) << server.head;
  EXPECT_EQ(buffer.substr(0, 2500), server.body);
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(server.port()) + "/in%201.jpg", std::string(result));
}

TEST(ZovsaverWire, FailureAnswersAndUnreachableServersFail) {
  for (int status : {403, 404, 500, 507}) {
    OneShotHttp server(status);
    ASSERT_NE(0, zovsaver_init(Addr(server.port()).c_str()));
    EXPECT_EQ(-1, zovsaver_submit(nullptr, ZOVSAVER_TYPE_STORE, "abc", 3, "k.jpg", nullptr, 0)) << status;
  }
  int closed_port;
  {
    std::unique_ptr<OneShotHttp> gone;
    closed_port = zovtest::start_on_listen_port([&](int port) {
      gone = std::make_unique<OneShotHttp>(200, port);
      return gone->ok();
    });
    ASSERT_NE(closed_port, 0);
    // Answer and close it so the port no longer listens.
    ASSERT_NE(0, zovsaver_init(Addr(closed_port).c_str()));
    ASSERT_EQ(0, zovsaver_submit(nullptr, ZOVSAVER_TYPE_STORE, "abc", 3, "k.jpg", nullptr, 0));
  }
  EXPECT_EQ(-1, zovsaver_submit(nullptr, ZOVSAVER_TYPE_STORE, "abc", 3, "k.jpg", nullptr, 0));
}

class ZovsaverDav : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *port = std::getenv("ZOV_SAVER_PORT");
    const char *dir = std::getenv("ZOV_SAVER_DIR");
    if (!port || !*port || !dir || !*dir)
      GTEST_SKIP() << "ZOV_SAVER_PORT not set: no WebDAV server (see scripts/services/nginx-dav.sh)";
    dir_ = dir;
    ASSERT_NE(0, zovsaver_init(Addr(std::atoi(port)).c_str()));
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = std::string(t->name()) + "." + std::to_string(getpid()) + ".";
  }
  std::string Stored(const std::string &name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
  std::string prefix_;
};

TEST_F(ZovsaverDav, StoresPicturesByteForByteAndReplacesByKey) {
  struct Case {
    std::string key;
    std::string data;
  } cases[] = {
      {prefix_ + "plate.jpg", PictureBytes(200000)},
      {prefix_ + "empty.jpg", ""},
      {prefix_ + "粤B12345 车牌%.jpg", PictureBytes(10)},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(0, zovsaver_submit("", ZOVSAVER_TYPE_STORE, c.data.data(), (int)c.data.size(), c.key.c_str(), nullptr, 0))
        << c.key;
    EXPECT_EQ(c.data, Stored(c.key)) << c.key;
  }
  std::string again = "second";
  ASSERT_EQ(
      0, zovsaver_submit("", ZOVSAVER_TYPE_STORE, again.data(), (int)again.size(), cases[0].key.c_str(), nullptr, 0));
  EXPECT_EQ(again, Stored(cases[0].key));
}

TEST_F(ZovsaverDav, RefusesKeysThatAreNotBareNamesAndBadArguments) {
  std::string data = "picture";
  std::string ok_key = prefix_ + "ok.jpg";
  struct Case {
    const char *what;
    const char *group;
    int type;
    const char *data;
    int len;
    std::string key;
  } cases[] = {
      {"parent path", "", 3, data.c_str(), 7, "../" + prefix_ + "up.jpg"},
      {"sub folder", "", 3, data.c_str(), 7, "sub/" + prefix_ + "a.jpg"},
      {"back slash", "", 3, data.c_str(), 7, "sub\\" + prefix_ + "a.jpg"},
      {"dot dot", "", 3, data.c_str(), 7, ".."},
      {"empty key", "", 3, data.c_str(), 7, ""},
      {"control character", "", 3, data.c_str(), 7, prefix_ + "a\n.jpg"},
      {"other type", "", 2, data.c_str(), 7, ok_key},
      {"group given", "pictures", 3, data.c_str(), 7, ok_key},
      {"no data", "", 3, nullptr, 7, ok_key},
      {"negative length", "", 3, data.c_str(), -1, ok_key},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(-1, zovsaver_submit(c.group, c.type, c.data, c.len, c.key.c_str(), nullptr, 0)) << c.what;
  }
  EXPECT_EQ(-1, zovsaver_submit("", 3, data.c_str(), 7, nullptr, nullptr, 0));
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_.parent_path()))
    EXPECT_EQ(std::string::npos, entry.path().string().find(prefix_)) << entry.path();
}

}  // namespace
