// Limits that keep slow or greedy clients, and a shortage of descriptors,
// from taking the server away from everybody else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "http_test_util.h"

extern char **environ;

namespace {

char kA[] = "a";
const std::string kGet = "GET /a HTTP/1.1\r\nHost: t\r\n\r\n";

std::string body_of(const std::string &raw) {
  size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? "" : raw.substr(at + 4);
}

// Sends one piece every step_ms until the server closes the connection or
// limit_ms passes; returns how long the connection lasted.
std::chrono::milliseconds trickle(int fd, const std::vector<std::string> &pieces, int step_ms, int limit_ms) {
  auto start = std::chrono::steady_clock::now();
  size_t next = 0;
  for (;;) {
    auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (lasted.count() >= limit_ms) return lasted;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, step_ms) > 0) {
      char buf[256];
      if (recv(fd, buf, sizeof(buf), 0) <= 0) return lasted;
      continue;
    }
    const std::string &piece = pieces[std::min(next++, pieces.size() - 1)];
    if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return lasted;
  }
}

TEST_F(HttpServerTest, TricklingClientIsCutOffAtTheRequestDeadline) {
  // The idle time-out (10 s) never fires while bytes keep coming; the
  // deadline for the whole request does.
  ASSERT_EQ(http_server_set_request_deadline(600), 1);
  intptr_t svr = make_server(10, 3);
  ASSERT_EQ(http_server_set_request_deadline(0), 1);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);
  struct {
    const char *name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"head line by line", {"GET /a HTTP/1.1\r\n", "X-Slow: 1\r\n"}},
      {"body byte by byte", {"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n", "x"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0);
    auto lasted = trickle(fd, c.pieces, 100, 8000);
    close(fd);
    EXPECT_GE(lasted.count(), 300) << "cut off long before the deadline";
    EXPECT_LT(lasted.count(), 5000) << "the trickling client kept its connection";
  }
  // A request that arrives in time is served as before.
  EXPECT_EQ(http_call(port, "GET", "/a").body, "a");
  bool closed = false;
  EXPECT_EQ(body_of(raw_exchange(port, kGet, 5000, &closed)), "a");
}

TEST_F(HttpServerTest, DeadlineAndAddressLimitSettersCheckTheirValues) {
  EXPECT_EQ(http_server_set_request_deadline(-1), 0);
  EXPECT_EQ(http_server_set_max_conns_per_addr(0), 0);
  EXPECT_EQ(http_server_set_max_conns_per_addr(-5), 0);
}

int connect_from(const char *local, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, local, &addr.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a request on fd and returns the body of the reply, "" when the
// connection was closed without one.
std::string ask(int fd) {
  if (send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL) < 0) return "";
  bool closed = false;
  return body_of(raw_read_all(fd, 5000, &closed));
}

TEST_F(HttpServerTest, OneAddressHoldsABoundedNumberOfConnections) {
  ASSERT_EQ(http_server_set_max_conns_per_addr(4), 1);
  intptr_t svr = make_server(10, 3);
  ASSERT_EQ(http_server_set_max_conns_per_addr(256), 1);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);

  std::vector<int> held;
  for (int i = 0; i < 4; i++) held.push_back(connect_from("127.0.0.1", port));
  for (int fd : held) ASSERT_GE(fd, 0);

  // A loop counts a connection just after accepting it, so a later one may
  // be counted first and an earlier one refused in its place: such a held
  // connection is opened again until all four stand and a fifth is refused.
  auto server_closed = [](int fd) {
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  bool refused = false;
  for (int i = 0; i < 100 && !refused; i++) {
    for (int &fd : held) {
      if (!server_closed(fd)) continue;
      close(fd);
      fd = connect_from("127.0.0.1", port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int fifth = connect_from("127.0.0.1", port);
    refused = ask(fifth).empty();
    close(fifth);
    for (int fd : held) refused = refused && !server_closed(fd);
  }
  EXPECT_TRUE(refused) << "a fifth connection from one address is served";
  // Another address is not affected.
  int other = connect_from("127.0.0.2", port);
  ASSERT_GE(other, 0);
  EXPECT_EQ(ask(other), "a");
  close(other);
  // A closed connection frees its place.
  close(held[2]);
  held.erase(held.begin() + 2);
  bool served = false;
  for (int i = 0; i < 50 && !served; i++) {
    int fd = connect_from("127.0.0.1", port);
    served = ask(fd) == "a";
    close(fd);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  for (int fd : held) close(fd);
}

// The shortage server runs as a child with a low descriptor limit.
class StarvedServer {
 public:
  bool start(const std::string &err_path) {
    char exe[PATH_MAX] = {};
    if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0) return false;
    std::string prog = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/http_starve_server";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env_text = {"ZOV_LOG_STDERR=1"};
    for (char **e = environ; *e != nullptr; e++) env_text.emplace_back(*e);
    std::vector<char *> env;
    for (auto &e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char *argv[] = {prog.data(), nullptr};
    int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (rc != 0) return false;
    std::string word;
    if (!line(&word) || sscanf(word.c_str(), "port %d", &port_) != 1) return false;
    return true;
  }
  // Sends a command and returns its answer line.
  std::string command(const char *cmd) {
    fprintf(to_, "%s\n", cmd);
    fflush(to_);
    std::string answer;
    line(&answer);
    return answer;
  }
  // Processor time the child has used, user and system.
  double cpu_seconds() {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  int port() const { return port_; }
  ~StarvedServer() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }

 private:
  bool line(std::string *text) {
    char buf[128];
    if (from_ == nullptr || fgets(buf, sizeof(buf), from_) == nullptr) return false;
    *text = buf;
    return true;
  }
  pid_t pid_ = -1;
  int port_ = 0;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

TEST(HttpServerStarved, OutOfDescriptorsPausesAcceptingAndKeepsServing) {
  char tmpl[] = "/tmp/zov-http-starve.XXXXXX";
  std::string err_path = std::string(mkdtemp(tmpl)) + "/stderr.txt";
  {
    StarvedServer child;
    ASSERT_TRUE(child.start(err_path));
    int port = child.port();
    bool closed = false;
    ASSERT_EQ(body_of(raw_exchange(port, kGet, 5000, &closed)), "a");

    // Open and set up before the shortage: the answer to its request shows
    // the server still serves what it has.
    int early = raw_connect(port);
    ASSERT_GE(early, 0);
    ASSERT_EQ(send(early, "GET /a HTTP/1.1\r\n", 17, MSG_NOSIGNAL), 17);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(child.command("fill").rfind("filled ", 0), 0u);

    // Waits in the backlog: accepting it fails for want of a descriptor.
    int late = raw_connect(port);
    ASSERT_GE(late, 0);
    ASSERT_EQ(send(late, kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
    double cpu_before = child.cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    double cpu_used = child.cpu_seconds() - cpu_before;
    // Three loops retrying at once would burn about 6 s in these 2 s.
    EXPECT_LT(cpu_used, 0.8) << "the server spins while out of descriptors";

    ASSERT_EQ(send(early, "Host: t\r\n\r\n", 11, MSG_NOSIGNAL), 11);
    EXPECT_EQ(body_of(raw_read_all(early, 5000, &closed)), "a");
    close(early);

    EXPECT_EQ(child.command("free"), "freed\n");
    EXPECT_EQ(body_of(raw_read_all(late, 5000, &closed)), "a") << "not served once descriptors were free";
    close(late);
  }
  std::ifstream err(err_path);
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  size_t lines = 0;
  for (size_t at = text.find("pausing 500 ms"); at != std::string::npos; at = text.find("pausing 500 ms", at + 1))
    lines++;
  EXPECT_EQ(lines, 1u) << text;
  unlink(err_path.c_str());
  rmdir(err_path.substr(0, err_path.rfind('/')).c_str());
}

}  // namespace
