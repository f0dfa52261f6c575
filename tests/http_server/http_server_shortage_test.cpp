// Shortages a few clients can cause for everybody: descriptors and memory.
// The server runs as a child process (http_starve_server) so that its
// descriptor limit can be lowered and its memory read from /proc.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "http_test_util.h"
#include "support/files.h"
#include "support/http_load.h"
#include "support/sanitizer.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kGet = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// Never finished: the blank line that ends a head does not come.
const std::string kHalfHead = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

std::string body_of(const std::string &raw) {
  size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? "" : raw.substr(at + 4);
}

std::string file_text(const fs::path &path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

using zovtest::count_of;

// Removes a test's memory group and folders once the test process has
// ended, however it ends: a test killed half-way (its time-out, a ^C) runs
// no destructor, and left its group, with the server still in it, and its
// files behind. A process of its own, in a session of its own (a kill of
// the test's process group spares it), waits for the test to close its
// pipe, which the kernel does when the test ends; then it kills what is
// left in the group and removes the group and the folders. Ended at once
// by its owner's destructor, after the owner removed what it could itself.
class Remover {
 public:
  // group: a cgroup's folder, or empty; paths: folders to remove.
  Remover(const fs::path &group, const std::vector<fs::path> &paths) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    static const char kScript[] =
        "cat >/dev/null; g=$1; shift;"
        " if [ -n \"$g\" ]; then"
        "  [ -e \"$g/cgroup.kill\" ] && echo 1 >\"$g/cgroup.kill\" 2>/dev/null;"
        "  for p in $(cat \"$g/cgroup.procs\" 2>/dev/null); do kill -9 \"$p\" 2>/dev/null; done;"
        "  i=0; while [ -d \"$g\" ] && [ $i -lt 200 ]; do rmdir \"$g\" 2>/dev/null || sleep 0.05; i=$((i+1)); done;"
        " fi;"
        " [ $# -eq 0 ] || rm -rf -- \"$@\"";
    std::vector<std::string> args = {"sh", "-c", kScript, "zov-test-remover", group.string()};
    for (const fs::path &p : paths) args.push_back(p.string());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawn(&pid_, "/bin/sh", &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    if (pid_ > 0)
      pipe_ = fds[1];
    else
      close(fds[1]);
  }
  ~Remover() {
    if (pipe_ >= 0) close(pipe_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  Remover(const Remover &) = delete;
  Remover &operator=(const Remover &) = delete;

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
};

// A folder for the child's standard error, removed at the end, however
// the test ends.
struct TempDir {
  TempDir() : path(make()), remover({}, {path}) {}
  ~TempDir() { fs::remove_all(path); }
  static fs::path make() {
    char tmpl[] = "/tmp/zov-http-starve.XXXXXX";
    return mkdtemp(tmpl);
  }
  fs::path path;
  Remover remover;
};

// The shortage server, a child with its own limits (see
// http_starve_server.cpp for the arguments and commands).
class StarvedServer {
 public:
  bool start(const fs::path &err_path, std::vector<std::string> args = {}) {
    // A command to a server that ended fails with EPIPE and is reported
    // (see command), rather than ending the test without a word.
    signal(SIGPIPE, SIG_IGN);
    err_path_ = err_path;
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
    env_text.insert(env_text.end(), env.begin(), env.end());
    for (char **e = environ; *e != nullptr; e++) env_text.emplace_back(*e);
    std::vector<char *> env;
    for (auto &e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    args.insert(args.begin(), prog);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (rc != 0) return false;
    std::string word;
    if (!line(&word) || sscanf(word.c_str(), "port %d %d", &port_, &second_port_) < 1) return false;
    return true;
  }
  // Sends a command and returns its answer line; without one, how the
  // server ended and the end of what it wrote to its standard error.
  std::string command(const char *cmd) {
    std::string answer;
    if (fprintf(to_, "%s\n", cmd) < 0 || fflush(to_) != 0 || !line(&answer)) return no_answer(cmd);
    return answer;
  }
  // Takes every descriptor the server has left ("fill"), once each of its
  // threads has run into a wait. A thread the server started that first runs
  // after the fill (the log's clock, say, on a busy machine) meets the
  // undefined-behaviour sanitizer's first look at its type then, and that
  // look needs a pipe: with no descriptor left it takes the thread's own
  // start for a bad object and ends the server.
  std::string fill() {
    for (int i = 0; i < 600 && !all_waiting(); i++) std::this_thread::sleep_for(50ms);
    return command("fill");
  }
  // Processor time the child has used, user and system.
  double cpu_seconds() {
    std::string text = file_text("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // A "<name>: <n> kB" line of /proc/<pid>/status, in kB; -1 when absent.
  long status_kb(const std::string &name) {
    std::istringstream in(file_text("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
  }
  // The soft limit of open files, as /proc/<pid>/limits tells it.
  long soft_fd_limit() {
    std::istringstream in(file_text("/proc/" + std::to_string(pid_) + "/limits"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(strlen("Max open files")));
    return -1;
  }
  // The sockets the child holds open.
  int sockets() {
    int n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(e.path(), link_ec).string().rfind("socket:", 0) == 0) n++;
    }
    return n;
  }
  bool alive() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Its exit status once it has ended (waiting at most ms); -1 while it
  // runs.
  int wait_exit(int ms) {
    for (int i = 0; i <= ms / 10; i++) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (r != 0) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Added to the child's environment (see http_starve_server.cpp).
  std::vector<std::string> env;
  int port() const { return port_; }
  int second_port() const { return second_port_; }
  pid_t pid() const { return pid_; }
  ~StarvedServer() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; i++) std::this_thread::sleep_for(50ms);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }

 private:
  // Whether every thread of the server sleeps (state S).
  bool all_waiting() {
    std::error_code ec;
    for (const auto &t : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::string stat = file_text(t.path() / "stat");
      size_t at = stat.rfind(')');
      if (at == std::string::npos || at + 2 >= stat.size() || stat[at + 2] != 'S') return false;
    }
    return !ec;
  }
  std::string no_answer(const char *cmd) {
    std::string end = "still runs";
    const int status = wait_exit(5000);
    if (status != -1)
      end = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "exited with " + std::to_string(WEXITSTATUS(status));
    std::string err = file_text(err_path_);
    if (err.size() > 3000) err = err.substr(err.size() - 3000);
    return std::string("no answer to \"") + cmd + "\": the server " + end + "; its stderr ends:\n" + err;
  }
  bool line(std::string *text) {
    char buf[128];
    if (from_ == nullptr || fgets(buf, sizeof(buf), from_) == nullptr) return false;
    *text = buf;
    return true;
  }
  pid_t pid_ = -1;
  fs::path err_path_;
  int port_ = 0;
  int second_port_ = 0;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

// Connections from local address `from` that send bytes and keep quiet.
std::vector<int> open_quiet(const std::string &from, int port, int count, const std::string &bytes) {
  std::vector<int> fds;
  for (int i = 0; i < count; i++) {
    int fd = raw_connect_from(from.c_str(), port);
    if (fd < 0) break;
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

void close_all(std::vector<int> &fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// The body of the reply to GET /a on a new connection from `from`.
std::string ask_from(const std::string &from, int port, int timeout_ms) {
  int fd = raw_connect_from(from.c_str(), port);
  if (fd < 0) return "";
  bool closed = false;
  send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL);
  std::string body = body_of(raw_read_all(fd, timeout_ms, &closed));
  close(fd);
  return body;
}

// Served at all, asked again while the server is still closing what the
// test's clients left (bounded).
bool served_soon(int port) {
  for (int i = 0; i < 50; i++) {
    if (ask_from("127.0.0.1", port, 2000) == "a") return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Sends all of bytes on fd (blocking); false when the peer closed.
bool send_all(int fd, const std::string &bytes) {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// How long a POST's client waits for its answer once it has sent its body.
// The server answers, or closes the connection, within its request deadline
// (the starved server's time-out, 30 s, from the accept), so the wait ends
// with the server's close at once, whatever it is; a wait of its own as
// short as 5 s lost the answer to a 300 KB body at load 35-56, the server
// being slow, not wrong.
constexpr int kAnswerMs = 40000;

// The body of the reply to a POST of body on path, from `from`.
std::string post_from(const std::string &from, int port, const std::string &path, const std::string &body) {
  int fd = raw_connect_from(from.c_str(), port);
  if (fd < 0) return "";
  std::string bytes = "POST " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
  bool closed = false;
  std::string reply = send_all(fd, bytes) ? raw_read_all(fd, kAnswerMs, &closed) : "";
  close(fd);
  return body_of(reply);
}

// True once the server has read everything its clients sent on port: no
// connection of the port has bytes waiting in its receive queue.
bool server_read_all(int port) {
  for (const zovtest::ServerSide &c : zovtest::server_side(port))
    if (c.state == "01" && c.unread != 0) return false;
  return true;
}

// Waits until the server has read all its clients sent, as long as a busy
// machine takes (what the wait's caller measures then says whether it did).
void wait_server_read_all(int port) {
  for (int i = 0; i < 2400 && !server_read_all(port); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The sum of the counts of the log lines that report `what` ("<count> what").
int logged_count(const std::string &text, const std::string &what) {
  int sum = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(" " + what);
    if (at == std::string::npos) continue;
    size_t start = line.rfind(' ', at - 1);
    sum += std::stoi(line.substr(start + 1, at - start - 1));
  }
  return sum;
}

TEST(HttpServerStarved, OutOfDescriptorsPausesAcceptingAndKeepsServing) {
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  {
    StarvedServer child;
    ASSERT_TRUE(child.start(err_path));
    int port = child.port();
    bool closed = false;
    ASSERT_EQ(body_of(raw_exchange(port, kGet, 5000, &closed)), "a");

    // Open before the shortage, its request with a handler that waits: the
    // answer to it shows the server still serves what it has. Nothing else
    // holds a descriptor that may go.
    int early = raw_connect(port);
    ASSERT_GE(early, 0);
    const std::string hold = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(early, hold.data(), hold.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hold.size()));
    for (int i = 0; i < 100 && child.command("inside") != "inside 1\n"; i++) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(child.command("inside"), "inside 1\n");
    ASSERT_EQ(child.fill().rfind("filled ", 0), 0u);

    // Waits in the backlog: accepting it fails for want of a descriptor, and
    // no connection without its head is there to make room.
    int late = raw_connect(port);
    ASSERT_GE(late, 0);
    ASSERT_EQ(send(late, kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
    double cpu_before = child.cpu_seconds();
    std::this_thread::sleep_for(2000ms);
    double cpu_used = child.cpu_seconds() - cpu_before;
    // Three loops retrying at once would burn about 6 s in these 2 s.
    EXPECT_LT(cpu_used, 0.8) << "the server spins while out of descriptors";

    EXPECT_EQ(child.command("release"), "released\n");
    EXPECT_EQ(body_of(raw_read_all(early, 5000, &closed)), "held");
    close(early);

    EXPECT_EQ(child.command("free"), "freed\n");
    EXPECT_EQ(body_of(raw_read_all(late, 5000, &closed)), "a") << "not served once descriptors were free";
    close(late);
  }
  std::string text = file_text(err_path);
  EXPECT_EQ(count_of(text, "pausing 500 ms"), 1u) << text;
}

TEST(HttpServerStarved, OutOfDescriptorsClientsWithoutTheirHeadMakeRoom) {
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  {
    StarvedServer child;
    ASSERT_TRUE(child.start(err_path));
    int port = child.port();
    // A request served before the shortage: the sanitizers check a type the
    // first time they meet it through a pipe, which they could not open
    // once the descriptors are gone.
    int before = child.sockets();
    ASSERT_EQ(ask_from("127.0.0.3", port, 5000), "a");
    for (int i = 0; i < 100 && child.sockets() > before; i++) std::this_thread::sleep_for(50ms);
    std::vector<int> quiet = open_quiet("127.0.0.2", port, 10, kHalfHead);
    ASSERT_EQ(quiet.size(), 10u);
    for (int i = 0; i < 100 && child.sockets() < before + 10; i++) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(child.sockets(), before + 10) << "the quiet connections are not all accepted";
    ASSERT_EQ(child.fill().rfind("filled ", 0), 0u);

    // No descriptor is free until the server closes a quiet one.
    EXPECT_EQ(ask_from("127.0.0.3", port, 5000), "a") << "a new client waits while quiet ones hold the port";
    close_all(quiet);
    EXPECT_EQ(child.command("free"), "freed\n");
  }
  std::string text = file_text(err_path);
  EXPECT_NE(text.find("had not sent their whole request head closed"), std::string::npos) << text;
}

// Five addresses with 250 connections each, sending a head that never ends,
// held every descriptor of a 1024 limit: nobody else was served until they
// timed out, and again with every new wave. The same here at a quarter of
// the scale, to spare the machine's ports for the other tests.
TEST(HttpServerStarved, UnfinishedHeadsFromAFewAddressesLeaveThePortToOthers) {
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  {
    StarvedServer child;
    ASSERT_TRUE(child.start(err_path, {"256", "256"}));
    int port = child.port();
    // Served once before descriptors run short: the sanitizers check a type
    // the first time they meet it through a pipe, which they cannot open
    // while the port's clients hold every descriptor (see
    // OutOfDescriptorsClientsWithoutTheirHeadMakeRoom).
    ASSERT_EQ(ask_from("127.0.0.1", port, 5000), "a");
    for (int wave = 0; wave < 2; wave++) {
      SCOPED_TRACE("wave " + std::to_string(wave + 1));
      std::vector<int> quiet;
      for (int a = 0; a < 5; a++) {
        auto fds = open_quiet("127.0.0." + std::to_string(10 * (wave + 1) + a), port, 60, kHalfHead);
        EXPECT_EQ(fds.size(), 60u);
        quiet.insert(quiet.end(), fds.begin(), fds.end());
      }
      // Well within the head deadline (10 s) and the time-out (30 s).
      EXPECT_EQ(ask_from("127.0.0.99", port, 5000), "a") << "the port stays shut for a new client";
      close_all(quiet);
    }
    EXPECT_TRUE(served_soon(port));
  }
  std::string text = file_text(err_path);
  EXPECT_NE(text.find("had not sent their whole request head closed"), std::string::npos) << text;
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "the server's standard error:\n" << text;
}

TEST(HttpServerStarved, SoftDescriptorLimitIsRaisedToTheHardOne) {
  TempDir dir;
  StarvedServer child;
  ASSERT_TRUE(child.start(dir.path / "stderr.txt", {"64", "512"}));
  EXPECT_EQ(child.soft_fd_limit(), 512);
  // The server uses them: more clients than the old soft limit are served.
  std::vector<int> quiet = open_quiet("127.0.0.2", child.port(), 100, "GET /a HTTP/1.1\r\n");
  EXPECT_EQ(ask_from("127.0.0.3", child.port(), 5000), "a");
  close_all(quiet);
}

// A thousand bodies one byte short of the body limit took the process to
// a gigabyte: each is read whole before its handler runs.
TEST(HttpServerStarved, BodiesHeldAtOnceStayWithinTheBudget) {
  constexpr int kAddrs = 4, kPerAddr = 25;
  constexpr size_t kLength = 1024 * 1024 - 1;  // the body limit less one
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  {
    StarvedServer child;
    ASSERT_TRUE(child.start(err_path, {"1024", "1024", std::to_string(4 * 1024 * 1024)}));
    int port = child.port();
    ASSERT_EQ(ask_from("127.0.0.1", port, 5000), "a");
    long before_kb = child.status_kb("VmHWM");
    ASSERT_GT(before_kb, 0);

    const std::string head =
        "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n";
    const std::string body(kLength - 1, 'b');
    std::vector<int> fds[kAddrs];
    std::vector<std::thread> senders;
    for (int a = 0; a < kAddrs; a++) {
      senders.emplace_back([&, a] {
        for (int i = 0; i < kPerAddr; i++) {
          int fd = raw_connect_from(("127.0.0." + std::to_string(20 + a)).c_str(), port);
          if (fd < 0) continue;
          fds[a].push_back(fd);
          std::string bytes = head + body;
          for (size_t off = 0; off < bytes.size();) {
            ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;  // refused meanwhile
            off += static_cast<size_t>(n);
          }
        }
      });
    }
    for (auto &t : senders) t.join();
    std::vector<int> all;
    for (auto &v : fds) all.insert(all.end(), v.begin(), v.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kAddrs * kPerAddr));

    // Four such bodies fill the budget; every other one is refused, and its
    // connection closed, while its body is still incomplete.
    auto closed_by_server = [&all] {
      size_t n = 0;
      for (int fd : all) {
        struct pollfd p = {fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) n++;
      }
      return n;
    };
    size_t refused = 0;
    for (int i = 0; i < 150 && (refused = closed_by_server()) < all.size() - 5; i++) std::this_thread::sleep_for(100ms);
    EXPECT_GE(refused, all.size() - 5) << "bodies beyond the budget are held";
    // The bodies are 100 MiB, the budget 4 MiB; ThreadSanitizer's shadow
    // takes several times what the process holds.
    long grown_mb = (child.status_kb("VmHWM") - before_kb) / 1024;
    EXPECT_LT(grown_mb, 80) << "the bodies took " << grown_mb << " MiB";
    close_all(all);

    // The budget is given back with the connections.
    bool taken = false;
    for (int i = 0; i < 50 && !taken; i++) {
      bool closed = false;
      std::string raw = raw_exchange(
          port, "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'c'), 5000,
          &closed);
      taken = body_of(raw) == "a";
      if (!taken) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(taken);
  }
  std::string text = file_text(err_path);
  EXPECT_NE(text.find("request bodies refused (413)"), std::string::npos) << text;
}

// Bodies that never finish, sent to port from each of `from`: per_addr each,
// of length bytes less the last `unsent`, at once or (`piece` bytes) in
// pieces a millisecond apart. Returns their connections (those the server
// refused are closed by it). The server has read them all on return.
std::vector<int> hold_bodies(int port, const std::vector<std::string> &from, int per_addr, size_t length,
                             size_t unsent = 1, size_t piece = 0) {
  const std::string bytes = "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
                            "\r\n\r\n" + std::string(length - unsent, 'h');
  std::vector<int> held;
  std::mutex held_lock;
  std::vector<std::thread> senders;
  for (const std::string &addr : from) {
    senders.emplace_back([&, addr] {
      for (int i = 0; i < per_addr; i++) {
        int fd = raw_connect_from(addr.c_str(), port);
        if (fd < 0) continue;
        if (piece == 0) {
          send_all(fd, bytes);  // fails once refused
        } else {
          for (size_t at = 0; at < bytes.size(); at += piece) {
            if (!send_all(fd, bytes.substr(at, piece))) break;
            std::this_thread::sleep_for(1ms);
          }
        }
        std::lock_guard lock(held_lock);
        held.push_back(fd);
      }
    });
  }
  for (auto &t : senders) t.join();
  wait_server_read_all(port);
  return held;
}

// One address that holds the port's whole body budget (64 bodies one byte
// short of the body limit, well under its connection cap) made every POST
// from anybody else answer 413. Its bodies now stay within its share; and
// when several addresses fill the budget, a small body closes the largest
// unfinished one instead of being refused.
TEST(HttpServerStarved, OneClientsBodiesLeaveThePostRoutesToOthers) {
  constexpr size_t kLength = 1024 * 1024 - 1;  // the body limit less one
  struct Case {
    const char *name;
    std::string budget;
    std::vector<std::string> holders;
    int per_holder;
  };
  const Case cases[] = {
      {"one address, the default budget", "-", {"127.0.0.2"}, 64},
      {"four addresses, each within its share of a 4 MiB budget",
       std::to_string(4 * 1024 * 1024),
       {"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path err_path = dir.path / "stderr.txt";
    StarvedServer child;
    ASSERT_TRUE(child.start(err_path, {"1024", "1024", c.budget}));
    int port = child.port();
    ASSERT_EQ(ask_from("127.0.0.1", port, 5000), "a");

    // Their last bytes never come.
    std::vector<int> held = hold_bodies(port, c.holders, c.per_holder, kLength);
    ASSERT_EQ(held.size(), c.holders.size() * static_cast<size_t>(c.per_holder));
    // Every byte of theirs is in: the bodies hold what they can.
    ASSERT_TRUE(server_read_all(port));

    // Door commands and configuration from another address, small and not.
    const std::string command = R"({"ctrl_id":"c1","door_id":1,"pad":")" + std::string(900, 'p') + "\"}";
    for (int i = 0; i < 5; i++)
      EXPECT_EQ(post_from("127.0.0.3", port, "/b", command), "b" + std::to_string(command.size())) << i;
    const std::string config(200 * 1024, 'c');
    EXPECT_EQ(post_from("127.0.0.3", port, "/b", config), "b" + std::to_string(config.size()));
    close_all(held);
  }
}

// Clients that send `bytes` anew at once, from the same local address,
// on a new connection for each of theirs that the server closes, until
// destroyed; one thread per address. They own the connections.
class Reopener {
 public:
  Reopener(int port, const std::vector<int> &fds, std::string bytes) : bytes_(std::move(bytes)) {
    std::map<std::string, std::vector<int>> by_addr;
    for (int fd : fds) {
      struct sockaddr_in local = {};
      socklen_t len = sizeof(local);
      char text[INET_ADDRSTRLEN] = "";
      if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) == 0 &&
          inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr)
        by_addr[text].push_back(fd);
      else
        close(fd);
    }
    for (auto &[addr, own] : by_addr)
      threads_.emplace_back([this, port, addr = addr, own = own]() mutable { run(port, addr, own); });
  }
  ~Reopener() {
    stop_ = true;
    for (auto &t : threads_) t.join();
  }
  int reopened() const { return reopened_; }

 private:
  void run(int port, const std::string &addr, std::vector<int> &own) {
    std::vector<struct pollfd> polled;
    while (!stop_) {
      polled.clear();
      for (int fd : own) polled.push_back({fd, POLLRDHUP, 0});
      if (poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (size_t i = 0; i < polled.size() && !stop_; i++) {
        if ((polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        close(own[i]);
        own[i] = raw_connect_from(addr.c_str(), port);
        if (own[i] < 0) {
          own[i] = own.back();
          own.pop_back();
          break;
        }
        send_all(own[i], bytes_);  // fails once refused
        ++reopened_;
      }
    }
    for (int fd : own) close(fd);
  }
  const std::string bytes_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::vector<std::thread> threads_;
};

// The body of the reply to a POST of body on path from `from`, sent `pace`
// bytes at a time, `every` apart, with a pause of `pause` once half of it
// is out.
std::string post_paced(const std::string &from, int port, const std::string &path, const std::string &body, size_t pace,
                       std::chrono::milliseconds every, std::chrono::milliseconds pause) {
  int fd = raw_connect_from(from.c_str(), port);
  if (fd < 0) return "";
  bool sent =
      send_all(fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n");
  bool paused = false;
  for (size_t off = 0; sent && off < body.size(); off += pace) {
    if (!paused && off >= body.size() / 2) {
      std::this_thread::sleep_for(pause);
      paused = true;
    }
    sent = send_all(fd, body.substr(off, pace));
    if (off + pace < body.size()) std::this_thread::sleep_for(every);
  }
  bool closed = false;
  std::string reply = sent ? raw_read_all(fd, kAnswerMs, &closed) : "";
  close(fd);
  return body_of(reply);
}

// Four addresses, each filling its share of the budget with idle bodies of
// 68 KiB, made a 300 KB POST from anybody else answer 413 five times of
// five: a body that found the budget full closed only larger ones, and the
// idle ones are closed by their request deadline alone. And bodies that
// each got a byte every 900 ms, never a second without one, never counted
// as stalled: they refused the 300 KB body whether it came at once, at
// 64 KiB/s or with a pause of 1.5 s, and their own bytes closed it as a
// body larger than theirs; on the second port they shut the first one's
// POST routes as well, both sharing one budget. Bodies that keep no pace
// now give way to one that is being sent, whatever their size, and bodies
// that keep just enough pace to pass give way to one newer than they are.
// A fifth address here fills what the shares leave of the budget.
// Five addresses that sent each closed body anew at once kept every held
// body younger than the window its pace is judged over, and closed a
// configuration sent at 64 KiB/s three times of three, as the oldest body
// that kept pace: the bodies of the addresses that hold the most now go
// first, and never for a body whose address holds more.
TEST(HttpServerStarved, IdleBodiesGiveWayToABodyBeingSent) {
  struct Case {
    const char *name;
    std::string budget;
    int addrs, per_addr;
    size_t held_length, sent_length;
    // What each held body gets, and how often (nothing, when 0).
    size_t drip;
    std::chrono::milliseconds drip_every;
    bool held_on_second_port;
    // Each held body that the server closes is sent anew at once, from its
    // address, as long as the test's bodies are being sent.
    bool reopened = false;
  };
  const Case cases[] = {
      {"five addresses' shares of 68 KiB bodies, a 300 KB body", "-", 5, 240, 68 * 1024, 300 * 1000, 0, 0ms, false},
      {"eight addresses' 34 KB bodies, a 60 KB body", std::to_string(16 * 1024 * 1024), 8, 64, 34 * 1000, 60 * 1000, 0,
       0ms, false},
      {"68 KiB bodies that get a byte every 900 ms, on the other port", "-", 5, 240, 68 * 1024, 300 * 1000, 1, 900ms,
       true},
      {"68 KiB bodies that get 3 bytes every 500 ms", "-", 5, 240, 68 * 1024, 300 * 1000, 3, 500ms, false},
      {"68 KiB bodies that get 3 KiB every second, just past the pace asked", "-", 5, 240, 68 * 1024, 300 * 1000,
       3 * 1024, 1000ms, false},
      // A budget that the reopened bodies turn over faster than a body's
      // pace is judged: none of them is ever old enough to count as idle.
      {"68 KiB bodies reopened the moment they are closed", std::to_string(16 * 1024 * 1024), 5, 64, 68 * 1024,
       300 * 1000, 0, 0ms, false, true},
  };
  // Declared beyond what the held bodies send at first: room for the drip.
  constexpr size_t kRoom = 256 * 1024;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path err_path = dir.path / "stderr.txt";
    {
      StarvedServer child;
      ASSERT_TRUE(child.start(err_path, {"4096", "4096", c.budget, "-", "two"}));
      const int port = child.port(), held_port = c.held_on_second_port ? child.second_port() : port;
      ASSERT_EQ(ask_from("127.0.0.1", port, 5000), "a");
      std::vector<std::string> from;
      for (int a = 0; a < c.addrs; a++) from.push_back("127.0.0." + std::to_string(50 + a));
      std::vector<int> held = c.drip == 0 ? hold_bodies(held_port, from, c.per_addr, c.held_length)
                                          : hold_bodies(held_port, from, c.per_addr, c.held_length + kRoom, kRoom);
      ASSERT_TRUE(server_read_all(held_port));
      std::atomic<bool> stop{false};
      std::thread drip;
      if (c.drip != 0)
        drip = std::thread([&] {
          const std::string bytes(c.drip, 'd');
          while (!stop) {
            for (int fd : held) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            for (auto waited = 0ms; waited < c.drip_every && !stop; waited += 50ms) std::this_thread::sleep_for(50ms);
          }
        });
      std::unique_ptr<Reopener> reopener;
      if (c.reopened) {
        reopener = std::make_unique<Reopener>(
            held_port, held,
            "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(c.held_length) + "\r\n\r\n" +
                std::string(c.held_length - 1, 'h'));
        held.clear();  // the reopener's own
      }
      // Long enough for the held bodies' pace to be judged: idle ones have
      // stalled, dripping ones have had the few seconds it is judged over.
      std::this_thread::sleep_for(c.drip == 0 ? 1500ms : 5000ms);
      const std::string body(c.sent_length, 'c');
      const std::string answer = "b" + std::to_string(body.size());
      for (int i = 0; i < (c.drip == 0 && !c.reopened ? 3 : 1); i++)
        EXPECT_EQ(post_from("127.0.0.3", port, "/b", body), answer) << i;
      if (c.drip != 0) {
        EXPECT_EQ(post_paced("127.0.0.3", port, "/b", body, 16 * 1024, 250ms, 0ms), answer) << "at 64 KiB/s";
        EXPECT_EQ(post_paced("127.0.0.3", port, "/b", body, body.size() / 2, 0ms, 1500ms), answer)
            << "with a pause of 1.5 s";
      }
      if (c.reopened) {
        // Outlasting the turnover of the whole budget several times: a
        // configuration at 64 KiB/s, and a push with its picture at 16 KiB/s
        // to the other port (the parking listener's, which shares the
        // budget), at once.
        const std::string push(96 * 1024, 'p');
        std::string pushed;
        std::thread slow_push(
            [&] { pushed = post_paced("127.0.0.4", child.second_port(), "/b", push, 4 * 1024, 250ms, 0ms); });
        EXPECT_EQ(post_paced("127.0.0.3", port, "/b", body, 16 * 1024, 250ms, 0ms), answer) << "at 64 KiB/s";
        slow_push.join();
        EXPECT_EQ(pushed, "b" + std::to_string(push.size())) << "at 16 KiB/s";
        EXPECT_GT(reopener->reopened(), 0) << "no held body was closed, and so none reopened";
      }
      stop = true;
      if (drip.joinable()) drip.join();
      reopener.reset();
      close_all(held);
    }
    std::string text = file_text(err_path);
    EXPECT_NE(text.find("whose request body had not all arrived closed"), std::string::npos) << text;
  }
}

// Heads of five-byte header lines cost libevent about a megabyte each, and
// five addresses' worth took the process past a gigabyte; heads of long
// lines are bounded by the bytes of heads the process holds. Both kinds
// from five addresses, never finished, while another client is served.
TEST(HttpServerStarved, HeadsOfManyLinesStayBounded) {
  struct Case {
    const char *name;
    std::string line;
    int lines;
    bool refused;  // answered 431, rather than closed oldest first
  };
  const Case cases[] = {
      {"short lines", "a:b\r\n", 13000, true},
      {"long lines", "X-Long: " + std::string(1200, 'l') + "\r\n", 50, false},
  };
  constexpr int kAddrs = 5, kPerAddr = 60;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path err_path = dir.path / "stderr.txt";
    {
      StarvedServer child;
      ASSERT_TRUE(child.start(err_path, {"1024", "1024"}));
      int port = child.port();
      ASSERT_EQ(ask_from("127.0.0.1", port, 5000), "a");
      long before_kb = child.status_kb("VmHWM");
      ASSERT_GT(before_kb, 0);
      std::string head = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      for (int i = 0; i < c.lines; i++) head += c.line;
      std::vector<int> fds[kAddrs];
      std::vector<std::thread> senders;
      for (int a = 0; a < kAddrs; a++) {
        senders.emplace_back([&, a] {
          for (int i = 0; i < kPerAddr; i++) {
            int fd = raw_connect_from(("127.0.0." + std::to_string(30 + a)).c_str(), port);
            if (fd < 0) continue;
            send_all(fd, head);
            fds[a].push_back(fd);
          }
        });
      }
      for (auto &t : senders) t.join();
      // Served while the loops still take in the heads, which keeps a
      // sanitized server on a busy machine for many seconds.
      EXPECT_EQ(ask_from("127.0.0.99", port, 30000), "a") << "the port stays shut for a new client";
      for (int i = 0; i < 300 && !server_read_all(port); i++) std::this_thread::sleep_for(50ms);
      if (c.refused) {
        bool closed = false;
        EXPECT_EQ(raw_read_all(fds[0][0], 5000, &closed).rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0),
                  0u);
      }
      // 300 heads of short lines held about 300 MiB; those of long lines
      // are 18 MiB as sent. The sanitizers' shadow takes several times what
      // the process holds (44 and 78 MiB under AddressSanitizer).
      long grown_mb = (child.status_kb("VmHWM") - before_kb) / 1024;
      EXPECT_LT(grown_mb, 150) << "the heads took " << grown_mb << " MiB";
      for (auto &v : fds) close_all(v);
      EXPECT_TRUE(served_soon(port));
    }
    std::string text = file_text(err_path);
    EXPECT_NE(text.find(c.refused ? "header lines refused (431)" : "had not sent their whole request head closed"),
              std::string::npos)
        << text;
  }
}

// A memory cgroup of this test's own, under the process's own group, with
// a limit; removed, once what it held has ended, when it goes.
class MemoryGroup {
 public:
  // Makes the group in the memory hierarchy the process belongs to, v2's
  // or v1's, and sets its limit (no swap beyond it). False, with *why set,
  // where neither can be made here (no memory controller, none this
  // process may write).
  bool make(const std::string &name, int64_t limit, std::string *why) {
    std::string v2_why, v1_why;
    if (make_v2(name, limit, &v2_why) || make_v1(name, limit, &v1_why)) {
      // Removed however the test ends.
      remover_ = std::make_unique<Remover>(dir_, std::vector<fs::path>{});
      return true;
    }
    *why = "cgroup v2: " + v2_why + "; cgroup v1: " + v1_why;
    return false;
  }
  ~MemoryGroup() {
    if (dir_.empty()) return;
    // Its processes have been waited for, but the kernel may still be
    // letting the last of them go.
    for (int i = 0; i < 100 && rmdir(dir_.c_str()) != 0 && errno == EBUSY; i++) std::this_thread::sleep_for(50ms);
    // The remover ends here (its destructor runs after this one's body).
  }
  const fs::path &dir() const { return dir_; }
  // The most the group held, in bytes; -1 from a kernel that does not say.
  long long peak() const {
    std::string text = file_text(dir_ / (v1_ ? "memory.max_usage_in_bytes" : "memory.peak"));
    return text.empty() ? -1 : std::stoll(text);
  }
  // The kernel's count of processes it killed in the group for its limit
  // ("unknown" from a kernel that does not say it).
  std::string kills() const {
    std::string text = file_text(dir_ / (v1_ ? "memory.oom_control" : "memory.events"));
    size_t at = text.find("oom_kill ");
    if (at == std::string::npos) return "unknown";
    return text.substr(at + 9, text.find('\n', at) - at - 9);
  }

 private:
  // The process's group in v2's hierarchy ("0::<path>" in /proc/self/cgroup)
  // or in v1's with the memory controller ("<n>:<controllers>:<path>"), as
  // a path under the hierarchy's root.
  static std::string own_path(bool v1) {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
      size_t a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
      if (v1 ? controllers.find(",memory,") != std::string::npos : line.rfind("0::", 0) == 0) return line.substr(b + 1);
    }
    return {};
  }
  // Where v2's hierarchy, or v1's with the memory controller, is mounted,
  // and which of its folders the mount shows at its top.
  static bool mount_of(bool v1, fs::path *at, std::string *root) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
      std::istringstream in(line);
      std::string id, parent, dev, mroot, point, field;
      in >> id >> parent >> dev >> mroot >> point;
      while (in >> field && field != "-") {
      }
      std::string type, source, options;
      in >> type >> source >> options;
      if (type != (v1 ? "cgroup" : "cgroup2")) continue;
      if (v1 && ("," + options + ",").find(",memory,") == std::string::npos) continue;
      *at = point;
      *root = mroot;
      return true;
    }
    return false;
  }
  // The folder of the process's own group, as mounted here.
  static fs::path own_dir(bool v1, std::string *why) {
    std::string path = own_path(v1);
    fs::path at;
    std::string root;
    if (path.empty() || !mount_of(v1, &at, &root)) {
      *why = "no memory hierarchy mounted";
      return {};
    }
    // A mount of a folder below the root shows only what is under it.
    if (root != "/") {
      if (path.rfind(root, 0) != 0) {
        *why = "the process's group " + path + " is not under the mount's " + root;
        return {};
      }
      path = path.substr(root.size());
    }
    return at / fs::path(path).relative_path();
  }
  bool make_in(const fs::path &parent, const std::string &name, std::string *why) {
    fs::path dir = parent / name;
    if (mkdir(dir.c_str(), 0755) != 0) {
      *why = "cannot make a group in " + parent.string() + ": " + strerror(errno);
      return false;
    }
    dir_ = dir;
    return true;
  }
  bool write(const char *file, int64_t value, std::string *why) {
    std::ofstream out(dir_ / file);
    out << value;
    out.close();
    if (out) return true;
    *why = std::string("cannot set ") + file;
    rmdir(dir_.c_str());
    dir_.clear();
    return false;
  }
  bool make_v2(const std::string &name, int64_t limit, std::string *why) {
    fs::path parent = own_dir(false, why);
    if (parent.empty()) return false;
    if (file_text(parent / "cgroup.controllers").find("memory") == std::string::npos) {
      *why = "no memory controller in " + parent.string();
      return false;
    }
    if (file_text(parent / "cgroup.subtree_control").find("memory") == std::string::npos) {
      std::ofstream control(parent / "cgroup.subtree_control");
      control << "+memory";
      control.close();
      if (!control) {
        *why = "the memory controller cannot be handed to groups under " + parent.string();
        return false;
      }
    }
    if (!make_in(parent, name, why) || !write("memory.max", limit, why)) return false;
    // Without swap accounting there is no swap limit to set.
    return !fs::exists(dir_ / "memory.swap.max") || write("memory.swap.max", 0, why);
  }
  bool make_v1(const std::string &name, int64_t limit, std::string *why) {
    fs::path parent = own_dir(true, why);
    if (parent.empty()) return false;
    v1_ = true;
    // The limit of memory and swap together can be set only once the
    // limit of memory is at most it.
    return make_in(parent, name, why) && write("memory.limit_in_bytes", limit, why) &&
           (!fs::exists(dir_ / "memory.memsw.limit_in_bytes") || write("memory.memsw.limit_in_bytes", limit, why));
  }

  fs::path dir_;
  bool v1_ = false;
  std::unique_ptr<Remover> remover_;
};

// Bodies and heads from a few addresses on both ports of one process, in
// waves: the service's port and the parking listener's took the service
// from 270 to 294 to 315 MB, none of it given back, and a 256 MiB limit
// killed it at the second wave. What they hold is bounded for the whole
// process, and given back once they are shed. A client that kept two
// bodies of 1 MiB unfinished after a wave kept it all from being given
// back; it now keeps its own.
// group: a cgroup to run the server in, or empty; workers: each server's.
void waves_on_two_ports(const fs::path &group, int workers) {
  // docs/http_server.md: 64 MiB of bodies and 16 MiB of heads at their
  // cost, and what the allocator keeps beside them, more with more loops
  // (a server has a loop per worker, up to the processors), given back but
  // for a few. AddressSanitizer adds its redzones and shadow to every
  // allocation, and keeps the shadow of what was freed (about 22 MiB here)
  // and caches per thread, more on a busier machine: with the kept bodies
  // the process settled at 43-47 MiB at load 57 while bodies were in the
  // allocator's arenas, and at 12-22 at load 16-24 with bodies in mappings
  // of their own. With heads there, at load 10-13, the waves took 261-280
  // MiB (above the bound) and settled at 48-74; with libevent's blocks of
  // the loops in spans of the library's own, 129-137 and 21-28. glibc's
  // allocator, in the builds without AddressSanitizer, is held to the
  // close bound.
  // ThreadSanitizer's shadow, several times every byte touched and kept
  // after it is freed (475-485 MiB here), makes the process's memory no
  // measure of what the library holds: there the waves run for the races
  // alone.
  constexpr bool kMeasured = !zovtest::k_tsan;
  const long bound_mb = (zovtest::k_asan ? 160 : 150) + (workers > 3 ? 40 : 0);
  constexpr long kBackMb = zovtest::k_asan ? 48 : 12;
  constexpr size_t kKept = 1024 * 1024 - 1;  // the body limit less one
  // What two such bodies keep, with what holds them (more under the
  // sanitizers).
  constexpr long kKeptMb = 16;
  {
    TempDir dir;
    fs::path err_path = dir.path / "stderr.txt";
    {
      StarvedServer child;
      child.env = {"ZOV_HTTP_OWN_BLOCKS=1"};
      ASSERT_TRUE(child.start(err_path, {"4096", "4096", "-", "-", "two", std::to_string(workers)}));
      const int ports[] = {child.port(), child.second_port()};
      ASSERT_GT(ports[1], 0);
      if (!group.empty()) {
        std::ofstream procs(group / "cgroup.procs");
        procs << child.pid();
        procs.close();
        ASSERT_TRUE(procs) << "the server could not be moved into " << group;
      }
      for (int port : ports) ASSERT_EQ(ask_from("127.0.0.1", port, 5000), "a");
      long before_kb = child.status_kb("VmRSS");
      ASSERT_GT(before_kb, 0);
      long peak_mb = 0;
      std::string head = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      for (int i = 0; i < 62; i++) head += "X-Long-" + std::to_string(i) + ": " + std::string(1000, 'l') + "\r\n";
      for (int wave = 0; wave < 3; wave++) {
        SCOPED_TRACE("wave " + std::to_string(wave + 1));
        std::vector<int> held;
        for (int port : ports) {
          std::vector<std::string> from;
          for (int a = 0; a < 5; a++) from.push_back("127.0.0." + std::to_string(60 + a));
          std::vector<int> bodies = hold_bodies(port, from, 40, 400 * 1000);
          held.insert(held.end(), bodies.begin(), bodies.end());
          for (int a = 0; a < 5; a++) {
            std::vector<int> heads = open_quiet("127.0.0." + std::to_string(70 + a), port, 60, head);
            held.insert(held.end(), heads.begin(), heads.end());
          }
        }
        for (int port : ports) {
          wait_server_read_all(port);
          EXPECT_EQ(ask_from("127.0.0.99", port, 5000), "a") << "port " << port;
        }
        // Two bodies the wave's end leaves held: they make room for
        // themselves, as any body being sent does.
        std::vector<int> kept = hold_bodies(ports[0], {"127.0.0.80"}, 2, kKept);
        long grown_mb = (child.status_kb("VmRSS") - before_kb) / 1024;
        peak_mb = std::max(peak_mb, grown_mb);
        if (kMeasured) {
          EXPECT_LT(grown_mb, bound_mb) << "the waves took " << grown_mb << " MiB";
        }
        close_all(held);
        // Given back once shed: the clock thread's next second, after the
        // loops have closed what their clients left; the kept bodies, and
        // what holds them, stay.
        long back_mb = 0;
        // (Within 20 s: the kept bodies' request deadline is 30 s.) Once
        // below the bound, until it has stopped falling for two of the
        // clock's seconds: the first sample below the bound, which the
        // report showed, was 27 MiB against 28 in most waves while the
        // give-backs were still going on.
        long lowest = LONG_MAX;
        for (int i = 0, steady = 0; kMeasured && i < 200; i++) {
          back_mb = (child.status_kb("VmRSS") - before_kb) / 1024;
          if (back_mb < kBackMb + kKeptMb && (steady = back_mb < lowest ? 0 : steady + 1) >= 20) break;
          lowest = std::min(lowest, back_mb);
          std::this_thread::sleep_for(100ms);
        }
        if (kMeasured) {
          EXPECT_LT(back_mb, kBackMb + kKeptMb) << "not given back after the wave";
        }
        for (int fd : kept) {
          pollfd p{fd, POLLIN, 0};
          EXPECT_EQ(poll(&p, 1, 0), 0) << "a kept body was closed";
        }
        close_all(kept);
        fprintf(stderr, "[ memory   ] wave %d: %ld MiB, back to %ld\n", wave + 1, grown_mb, back_mb);
        ASSERT_TRUE(child.alive()) << file_text(err_path);
      }
      fprintf(stderr, "[ memory   ] %d workers: peak growth %ld MiB\n", workers, peak_mb);
    }
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "the server's standard error:\n" << file_text(err_path);
  }
}

// With the library's own tests' servers of 3 workers, and with the
// service's 20 (a loop per processor).
TEST(HttpServerStarved, WavesOnTwoPortsStayWithinTheProcessBoundAndAreGivenBack) {
  for (int workers : {3, 20}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    waves_on_two_ports({}, workers);
  }
}

TEST(HttpServerStarved, WavesOnTwoPortsInA256MiBLimitKillNothing) {
  // Its shadow alone takes more than the limit; the other waves' test runs
  // the same waves for the races.
  if (zovtest::k_tsan) GTEST_SKIP() << "ThreadSanitizer's shadow takes more than the limit";
  MemoryGroup group;
  std::string why;
  if (!group.make("zov-http-waves-" + std::to_string(getpid()), 256 * 1024 * 1024, &why))
    GTEST_SKIP() << "no memory cgroup this test may make a group of its own in here (" << why << ")";
  waves_on_two_ports(group.dir(), 20);
  // The server's waves, not a group left empty: the process starts at tens
  // of MiB and its waves add about 100.
  long long peak = group.peak();
  if (peak >= 0) {
    EXPECT_GT(peak, 64LL * 1024 * 1024) << "the server's memory was not counted in the group";
  }
  fprintf(stderr, "[ memory   ] the group held at most %lld MiB\n", peak / (1024 * 1024));
  // Where the kernel does not count them, each wave checks that the server
  // lives.
  std::string kills = group.kills();
  if (kills != "unknown") {
    EXPECT_EQ(kills, "0") << "processes killed for the group's limit";
  }
}

// The memory of bodies went back to the system only through a give-back of
// the whole allocator, which holds each arena while it walks it: requests
// waited up to half a second at each give-back on a busy machine. Bodies
// are read into mappings of their own, given back as each is freed: half a
// wave of bodies closed, their blocks between those of the half that stays
// and too few in their heads and starts for any give-back to run, leaves
// the process holding the half that stays.
// The time-out, and so the request deadline, of the server whose memory is
// measured: what it holds stays until the test lets it go. Under the 30 s
// of the other tests, a busy machine that took 30 s to send a wave of
// bodies saw the first ones closed by their deadline before the wave was
// measured (13 MiB held of 60 sent, every body kept closed).
constexpr int kMemoryTimeoutS = 600;

// The shortage server started for a measure of its memory: answering, its
// idle period set when `idle` names one ("idle <ms>"), and *before_kb its
// resident memory then.
::testing::AssertionResult started_for_memory(StarvedServer &child, const fs::path &err_path, const char *idle,
                                              long *before_kb) {
  // The library's own blocks, whose give-back these tests measure, in the
  // sanitizers' builds too.
  child.env.push_back("ZOV_HTTP_OWN_BLOCKS=1");
  child.env.push_back("HTTP_STARVE_TIMEOUT_S=" + std::to_string(kMemoryTimeoutS));
  if (!child.start(err_path, {"4096", "4096"})) return ::testing::AssertionFailure() << "the server did not start";
  if (ask_from("127.0.0.1", child.port(), 5000) != "a") return ::testing::AssertionFailure() << "no answer";
  if (idle != nullptr && child.command(idle) != "idle 1\n")
    return ::testing::AssertionFailure() << "\"" << idle << "\" refused";
  *before_kb = child.status_kb("VmRSS");
  if (*before_kb <= 0) return ::testing::AssertionFailure() << "no resident size";
  return ::testing::AssertionSuccess();
}

TEST(HttpServerStarved, BodiesGoBackToTheSystemAsTheyAreFreed) {
  if (zovtest::k_tsan) GTEST_SKIP() << "ThreadSanitizer's shadow keeps what was freed";
  constexpr size_t kLength = 1024 * 1024 - 1;  // the body limit less one
  // What stays of the closed half: libevent's and the connections' small
  // blocks, and under AddressSanitizer their shadow.
  constexpr long kBackMb = 8;
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  {
    StarvedServer child;
    long before_kb = 0;
    ASSERT_TRUE(started_for_memory(child, err_path, nullptr, &before_kb));
    int port = child.port();
    // Four addresses at their share each, the whole budget, sent at once:
    // their blocks alternate in each loop's arena.
    std::vector<int> closed, kept;
    {
      std::vector<int> fds[4];
      std::vector<std::thread> senders;
      for (int a = 0; a < 4; a++)
        senders.emplace_back(
            [&, a] { fds[a] = hold_bodies(port, {"127.0.0." + std::to_string(60 + a)}, 15, kLength); });
      for (auto &t : senders) t.join();
      for (int a = 0; a < 4; a++)
        (a % 2 == 0 ? closed : kept).insert((a % 2 == 0 ? closed : kept).end(), fds[a].begin(), fds[a].end());
    }
    long grown_mb = (child.status_kb("VmRSS") - before_kb) / 1024;
    EXPECT_GT(grown_mb, 40) << "the bodies were not held";
    close_all(closed);
    const long kept_mb = grown_mb / 2;
    long back_mb = grown_mb;
    for (int i = 0; i < 200 && back_mb >= kept_mb + kBackMb; i++) {
      std::this_thread::sleep_for(100ms);
      back_mb = (child.status_kb("VmRSS") - before_kb) / 1024;
    }
    EXPECT_LT(back_mb, kept_mb + kBackMb) << "of " << grown_mb << " MiB held, half closed";
    for (int fd : kept) {
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 0), 0) << "a kept body was closed";
    }
    close_all(kept);
    EXPECT_EQ(ask_from("127.0.0.99", port, 5000), "a");
    fprintf(stderr, "[ memory   ] bodies: %ld MiB, half closed: %ld\n", grown_mb, back_mb);
  }
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "the server's standard error:\n" << file_text(err_path);
}

// What a wave of heads left in the allocator's arenas went back to the
// system only through a give-back of the whole allocator (malloc_trim),
// which holds each arena while it walks it: a loop that allocated in it
// waited for all of it (0.3-0.7 s after a wave of 600 heads on a loaded
// machine; requests waited up to 0.1 s). libevent's blocks of the loops
// are spans of the library's own, given back by themselves once idle: a
// wave of heads shed goes back, and nothing asks the allocator to give
// back all it keeps.
TEST(HttpServerStarved, AWaveOfHeadsGoesBackWithoutAGiveBackOfTheWholeAllocator) {
  if (zovtest::k_tsan) GTEST_SKIP() << "ThreadSanitizer's shadow keeps what was freed";
  // What stays of the wave: the connections' own records in the arenas,
  // spans a few blocks still hold, and under AddressSanitizer the shadow
  // of the spans' blocks and its allocator's caches.
  constexpr long kBackMb = zovtest::k_asan ? 8 : 4;
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  {
    StarvedServer child;
    // The heads are never finished. Each stays until the budget sheds it or
    // the test closes it, not only the head deadline's 10 s: a busy machine
    // took 15-20 s over the wave, and the heads closed by then had gone back
    // before the wave was measured.
    child.env.push_back("HTTP_STARVE_HEAD_MS=" + std::to_string(kMemoryTimeoutS * 1000));
    // Given back at the clock's next second once idle.
    long before_kb = 0;
    ASSERT_TRUE(started_for_memory(child, err_path, "idle 0", &before_kb));
    const int port = child.port();
    // Heads of 62 KiB from five addresses, more than the heads' budget:
    // the oldest are shed as the newest come.
    std::string head = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 62; i++) head += "X-Long-" + std::to_string(i) + ": " + std::string(1000, 'l') + "\r\n";
    std::vector<int> held;
    for (int a = 0; a < 5; a++) {
      std::vector<int> heads = open_quiet("127.0.0." + std::to_string(70 + a), port, 60, head);
      held.insert(held.end(), heads.begin(), heads.end());
    }
    wait_server_read_all(port);
    long grown_mb = (child.status_kb("VmRSS") - before_kb) / 1024;
    EXPECT_GT(grown_mb, kBackMb + 4) << "the heads were not held";
    close_all(held);
    long back_mb = grown_mb;
    for (int i = 0; i < 200 && back_mb >= kBackMb; i++) {
      std::this_thread::sleep_for(100ms);
      back_mb = (child.status_kb("VmRSS") - before_kb) / 1024;
    }
    EXPECT_LT(back_mb, kBackMb) << "of " << grown_mb << " MiB of heads, not given back";
    EXPECT_EQ(ask_from("127.0.0.99", port, 5000), "a");
    EXPECT_EQ(child.command("trims"), "trims 0\n");
    fprintf(stderr, "[ memory   ] heads: %ld MiB, back to %ld\n", grown_mb, back_mb);
  }
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "the server's standard error:\n" << file_text(err_path);
}

// Each body over 8 KiB was read into mappings made for it and unmapped as
// it went, on its loop: a page fault for each page and an unmap for each
// body made 64 KiB POSTs 13 times slower than small ones. The mappings of
// bodies gone are kept for the next bodies, and given back once none has
// needed them for the idle period: a wave of bodies answered leaves its
// mappings with the process while the period lasts, and the process is
// back where it was once it has passed.
TEST(HttpServerStarved, MappingsOfBodiesGoneAreKeptForANewWaveAndGivenBackOnceIdle) {
  if (zovtest::k_tsan) GTEST_SKIP() << "ThreadSanitizer's shadow keeps what was freed";
  // Bodies whose mappings are kept whole: the library keeps 16 MiB of them
  // at most, and each of these bodies maps less than 1 MiB (room made as
  // it comes, 64 KiB doubled up to 512 KiB, the next made while less than
  // 32 KiB of room is left).
  constexpr size_t kLength = 900 * 1000;
  constexpr int kEach = 4;  // bodies of each address
  // What a wave leaves beside the kept mappings: libevent's and the
  // connections' small blocks. AddressSanitizer's allocator keeps their
  // shadow and caches of its own (5-7 MiB here): under it the bound shows
  // only that nothing grew; the builds without it show the give-back.
  constexpr long kBackMb = zovtest::k_asan ? 16 : 3;
  // Beside the kept mappings, a wave whose bodies all fit them leaves a
  // few blocks more; one that mapped its bodies anew, as much as it held.
  constexpr long kAgainKb = zovtest::k_asan ? 16 * 1024 : 512;
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  {
    StarvedServer child;
    // Longer than the test: nothing goes back by itself.
    long before_kb = 0;
    ASSERT_TRUE(started_for_memory(child, err_path, "idle 600000", &before_kb));
    const int port = child.port();
    // Bodies held at once, from four addresses within their shares, then
    // let go: their mappings are the process's until the idle period ends.
    auto wave = [&](size_t piece) {
      std::vector<int> held = hold_bodies(port, {"127.0.0.60", "127.0.0.61"}, kEach, kLength, 1, piece);
      long grown_mb = (child.status_kb("VmRSS") - before_kb) / 1024;
      close_all(held);
      // Until the server has closed its side of each (the client's close
      // leaves it in CLOSE_WAIT until then), and so freed their bodies.
      auto open_on_server = [port] {
        int n = 0;
        for (const zovtest::ServerSide &c : zovtest::server_side(port)) n += c.state == "01" || c.state == "08";
        return n;
      };
      for (int i = 0; i < 200 && open_on_server() > 0; i++) std::this_thread::sleep_for(50ms);
      EXPECT_EQ(open_on_server(), 0);
      return grown_mb;
    };
    long held_mb = wave(0);
    EXPECT_GE(held_mb, 6) << "the bodies were not held";
    const long kept_kb = child.status_kb("VmRSS") - before_kb;
    EXPECT_GE(kept_kb / 1024, held_mb / 2) << "the mappings of the bodies gone were not kept";
    // A second wave reuses them: the process does not grow by another wave,
    // though its bodies come in pieces where the first came whole, and the
    // server reads them in other sizes.
    wave(5000);
    const long again_kb = child.status_kb("VmRSS") - before_kb;
    EXPECT_LT(again_kb - kept_kb, kAgainKb) << "a second wave mapped anew";
    const long again_mb = again_kb / 1024;
    ASSERT_EQ(child.command("idle 0"), "idle 1\n");
    // The library's clock gives them back at its next second.
    long back_mb = again_mb;
    for (int i = 0; i < 100 && back_mb >= kBackMb; i++) {
      std::this_thread::sleep_for(100ms);
      back_mb = (child.status_kb("VmRSS") - before_kb) / 1024;
    }
    EXPECT_LT(back_mb, kBackMb) << "of " << again_mb << " MiB kept, not given back once idle";
    EXPECT_EQ(ask_from("127.0.0.99", port, 5000), "a");
    fprintf(stderr,
            "[ memory   ] bodies held: %ld MiB, kept once gone %ld KiB, after a second wave %ld KiB, once idle %ld "
            "MiB\n",
            held_mb, kept_kb, again_kb, back_mb);
  }
}

// libevent's blocks of the loops came from spans of the library's own in
// the sanitizers' builds too, with no redzone and a whole size class
// unpoisoned: a read past a request's block went unreported. There they
// are malloc's, and a handler that reads one byte past its header's value,
// a block libevent made on a loop as it read the head, is reported.
TEST(HttpServerStarved, SanitizerSeesAReadPastARequestsBlock) {
  if (!zovtest::k_asan) GTEST_SKIP() << "AddressSanitizer's build only";
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  StarvedServer child;
  ASSERT_TRUE(child.start(err_path, {"4096", "4096"}));
  ASSERT_EQ(ask_from("127.0.0.1", child.port(), 5000), "a");
  // 1,000 bytes: a block of 1,001, inside a size class of 1,024 in a span.
  std::string head = "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: " + std::string(1000, 'p') + "\r\n\r\n";
  int fd = raw_connect_from("127.0.0.1", child.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  int status = child.wait_exit(60000);
  close(fd);
  ASSERT_NE(status, -1) << "the server lived on: " << file_text(err_path);
  std::string text = file_text(err_path);
  EXPECT_NE(text.find("heap-buffer-overflow"), std::string::npos) << text;
  EXPECT_NE(text.find("probe_handler"), std::string::npos) << text;
}

// The spans' range, 1 GiB of address space, was reserved in every process
// that loaded the library, and counted against an address-space limit: a
// service under one had 8 of its 20 workers not start. None is reserved
// under a limit, and the loops' blocks come from malloc, said once.
TEST(HttpServerStarved, AnAddressSpaceLimitLeavesEveryWorkerStarted) {
  if (zovtest::k_tsan) GTEST_SKIP() << "ThreadSanitizer maps its shadow as threads and memory come";
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  {
    StarvedServer child;
    // Room for two servers' threads and their memory, not for the range
    // beside them.
    child.env = {"ZOV_HTTP_OWN_BLOCKS=1", "HTTP_STARVE_AS_ROOM_MB=1024"};
    ASSERT_TRUE(child.start(err_path, {"4096", "4096", "-", "-", "two", "20"})) << file_text(err_path);
    for (int port : {child.port(), child.second_port()}) {
      ASSERT_EQ(ask_from("127.0.0.1", port, 5000), "a") << file_text(err_path);
      // A body in mappings of its own, its head in small blocks.
      EXPECT_EQ(post_from("127.0.0.60", port, "/b", std::string(300 * 1000, 'b')), "b300000");
    }
  }
  std::string text = file_text(err_path);
  EXPECT_EQ(text.find("did not start"), std::string::npos) << text;
  size_t said = 0;
  for (size_t at = 0; (at = text.find("the address space is limited", at)) != std::string::npos; at++) said++;
  EXPECT_EQ(said, 1u) << text;
}

// A test killed half-way (its time-out, a ^C) ran no destructor: the 256 MiB
// test left its memory group, with its server in it, and its folder behind.
// Both go once the test process has ended, however it ends.
TEST(HttpServerStarved, AKilledTestLeavesNeitherItsGroupNorItsFiles) {
  TempDir outside;
  const fs::path told = outside.path / "told.txt";
  auto killed = [&told] {
    auto *left = new TempDir;
    auto *group = new MemoryGroup;
    std::string why;
    fs::path group_dir;
    if (group->make("zov-http-killed-" + std::to_string(getpid()), 256 * 1024 * 1024, &why)) {
      group_dir = group->dir();
      // A process of the test's in the group, as the server is.
      pid_t pid = 0;
      char sleep_arg[] = "600";
      char prog[] = "sleep";
      char *argv[] = {prog, sleep_arg, nullptr};
      if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) {
        std::ofstream procs(group_dir / "cgroup.procs");
        procs << pid;
      }
    }
    {
      std::ofstream out(told);
      out << left->path.string() << "\n" << group_dir.string() << "\n";
    }
    raise(SIGKILL);
  };
  EXPECT_EXIT(killed(), ::testing::KilledBySignal(SIGKILL), "");
  std::ifstream in(told);
  std::string left, group;
  std::getline(in, left);
  std::getline(in, group);
  ASSERT_FALSE(left.empty()) << "the killed test made no folder";
  // The remover starts as soon as the kernel has closed the killed
  // process's end of its pipe.
  for (int i = 0; i < 200 && (fs::exists(left) || (!group.empty() && fs::exists(group))); i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(left)) << left;
  if (!group.empty()) {
    EXPECT_FALSE(fs::exists(group)) << group;
  }
}

// Five addresses' connections that sent a whole POST head and then trickle
// its body held every descriptor of a low hard limit: nobody else was
// served until the request time-out, again with every wave. The eighth of
// the descriptors kept for the rest of the process stays kept.
TEST(HttpServerStarved, TrickledBodiesLeaveThePortToOthers) {
  constexpr int kLimit = 256, kReserve = kLimit / 8;
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  {
    StarvedServer child;
    ASSERT_TRUE(child.start(err_path, {std::to_string(kLimit), std::to_string(kLimit)}));
    int port = child.port();
    ASSERT_EQ(ask_from("127.0.0.1", port, 5000), "a");
    const std::string head = "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nx";
    for (int wave = 0; wave < 2; wave++) {
      SCOPED_TRACE("wave " + std::to_string(wave + 1));
      std::vector<int> slow;
      for (int a = 0; a < 5; a++) {
        auto fds = open_quiet("127.0.0." + std::to_string(40 + 10 * wave + a), port, 60, head);
        slow.insert(slow.end(), fds.begin(), fds.end());
      }
      // A byte a second on each, as long as the test asks.
      std::atomic<bool> stop{false};
      std::thread trickle([&] {
        while (!stop) {
          for (int fd : slow) send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          for (int i = 0; i < 20 && !stop; i++) std::this_thread::sleep_for(50ms);
        }
      });
      EXPECT_EQ(ask_from("127.0.0.99", port, 5000), "a") << "the port stays shut for a new client";
      // A few over, for closes handed to other loops and not yet done.
      EXPECT_LE(child.sockets(), kLimit - kReserve + 8) << "the connections reach into the reserve";
      stop = true;
      trickle.join();
      close_all(slow);
    }
    EXPECT_TRUE(served_soon(port));
  }
  std::string text = file_text(err_path);
  EXPECT_NE(text.find("whose request body had not all arrived closed"), std::string::npos) << text;
}

// Five addresses that fill the heads' budget with heads of long lines and
// send each one closed anew at once made a client's head that came a line
// at a time the oldest unfinished head within a fraction of a second, and
// it was closed. The heads of the address that holds the most of the
// budget now go first.
TEST(HttpServerStarved, HeadsReopenedAtOnceLeaveASlowHeadItsPlace) {
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  {
    StarvedServer child;
    ASSERT_TRUE(child.start(err_path, {"4096", "4096"}));
    const int port = child.port();
    ASSERT_EQ(ask_from("127.0.0.1", port, 5000), "a");
    std::string head = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 50; i++) head += "X-Long: " + std::string(1200, 'l') + "\r\n";
    std::vector<int> held;
    for (int a = 0; a < 5; a++) {
      std::vector<int> fds = open_quiet("127.0.0." + std::to_string(90 + a), port, 60, head);
      held.insert(held.end(), fds.begin(), fds.end());
    }
    Reopener reopener(port, held, head);
    for (int i = 0; i < 600 && reopener.reopened() == 0; i++) std::this_thread::sleep_for(50ms);
    ASSERT_GT(reopener.reopened(), 0) << "no held head was closed, and so none reopened";

    // A line every 100 ms, as over a link that is slow to start.
    const std::string slow = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-1: a\r\nX-2: b\r\nX-3: c\r\n\r\n";
    int fd = raw_connect_from("127.0.0.3", port);
    ASSERT_GE(fd, 0);
    bool sent = true;
    for (size_t at = 0; sent && at < slow.size();) {
      size_t end = slow.find('\n', at) + 1;
      sent = send_all(fd, slow.substr(at, end - at));
      at = end;
      std::this_thread::sleep_for(100ms);
    }
    bool closed = false;
    EXPECT_EQ(body_of(sent ? raw_read_all(fd, 5000, &closed) : ""), "a");
    close(fd);
  }
  std::string text = file_text(err_path);
  EXPECT_NE(text.find("had not sent their whole request head closed"), std::string::npos) << text;
}

// Five addresses that hold unfinished requests and send each one the
// server closes anew at once kept all theirs younger than a second, which
// made an upload at 64 KiB/s the oldest unfinished request, closed at the
// next accept that needed room (0 of 3), and a push at 16 KiB/s to the
// other port with it. The connections of the address that holds the most
// now go first, and none of a lighter address while a heavier one's are
// only younger.
TEST(HttpServerStarved, UnfinishedRequestsReopenedAtOnceLeaveUploadsTheirPlace) {
  constexpr int kLimit = 256, kReserve = kLimit / 8;
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  {
    StarvedServer child;
    ASSERT_TRUE(child.start(err_path, {std::to_string(kLimit), std::to_string(kLimit), "-", "-", "two"}));
    const int port = child.port();
    ASSERT_EQ(ask_from("127.0.0.1", port, 5000), "a");
    const std::string bytes = "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nx";
    std::vector<int> held;
    for (int a = 0; a < 5; a++) {
      std::vector<int> fds = open_quiet("127.0.0." + std::to_string(80 + a), port, 45, bytes);
      held.insert(held.end(), fds.begin(), fds.end());
    }
    Reopener reopener(port, held, bytes);
    for (int i = 0; i < 600 && reopener.reopened() == 0; i++) std::this_thread::sleep_for(50ms);
    ASSERT_GT(reopener.reopened(), 0) << "no held request was closed, and so none reopened";

    const std::string body(300 * 1000, 'c'), push(96 * 1024, 'p');
    std::string pushed;
    std::thread slow_push(
        [&] { pushed = post_paced("127.0.0.4", child.second_port(), "/b", push, 4 * 1024, 250ms, 0ms); });
    EXPECT_EQ(post_paced("127.0.0.3", port, "/b", body, 16 * 1024, 250ms, 0ms), "b" + std::to_string(body.size()))
        << "at 64 KiB/s";
    slow_push.join();
    EXPECT_EQ(pushed, "b" + std::to_string(push.size())) << "at 16 KiB/s";
    // A few over, for closes handed to other loops and not yet done.
    EXPECT_LE(child.sockets(), kLimit - kReserve + 8) << "the connections reach into the reserve";
  }
  std::string text = file_text(err_path);
  EXPECT_NE(text.find("whose request body had not all arrived closed"), std::string::npos) << text;
}

// A burst of refusals within one second, and then none: the count of its
// last second is written once that second ends, without a further refusal.
TEST(HttpServerStarved, LastSecondOfARefusalBurstIsLogged) {
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  StarvedServer child;
  ASSERT_TRUE(child.start(err_path));
  const std::string what = "requests a browser sent for a web page refused";
  for (int i = 0; i < 5; i++) {
    bool closed = false;
    raw_exchange(child.port(), "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://page.example\r\n\r\n", 5000,
                 &closed);
  }
  for (int i = 0; i < 100 && logged_count(file_text(err_path), what) < 5; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logged_count(file_text(err_path), what), 5) << file_text(err_path);
}

// Connections beyond their address's share of the connections, from two
// addresses in one burst: the count of the burst's line was laid on the
// address of its first close alone. Every address's closes are now counted
// by lines that name it.
TEST(HttpServerStarved, ShareClosesNameEveryAddressTheyClose) {
  const std::string what = "new connections closed: their address holds its share of the connections";
  const std::vector<std::string> from = {"127.0.0.71", "127.0.0.72"};
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  StarvedServer child;
  ASSERT_TRUE(child.start(err_path, {"128", "128"}));
  const int port = child.port();
  ASSERT_EQ(ask_from("127.0.0.1", port, 5000), "a");
  // Each address meets its share (at most a quarter of 128) on its own, and
  // then both go on by turns.
  std::vector<std::vector<int>> fds(from.size());
  for (size_t a = 0; a < from.size(); a++) fds[a] = open_quiet(from[a], port, 40, kHalfHead);
  for (int i = 0; i < 5; i++)
    for (size_t a = 0; a < from.size(); a++) {
      std::vector<int> more = open_quiet(from[a], port, 1, kHalfHead);
      fds[a].insert(fds[a].end(), more.begin(), more.end());
    }
  auto closed_of = [&](size_t a) {
    int n = 0;
    for (int fd : fds[a]) {
      struct pollfd p = {fd, POLLRDHUP, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) n++;
    }
    return n;
  };
  // The lines that name addr, by their counts.
  auto named = [&](const std::string &text, const std::string &addr) {
    int sum = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find(" " + what);
      if (at == std::string::npos) continue;
      bool names = false;
      for (const char *after : {")", ",", " and", " on"})
        names = names || line.find(addr + after, at) != std::string::npos;
      size_t start = line.rfind(' ', at - 1);
      if (names) sum += std::stoi(line.substr(start + 1, at - start - 1));
    }
    return sum;
  };
  // Settled once every close is logged and no more come.
  int closed = -1, logged = -2;
  for (int i = 0; i < 100; i++) {
    int now = closed_of(0) + closed_of(1);
    logged = logged_count(file_text(err_path), what);
    if (now > 0 && now == closed && logged == now) break;
    closed = now;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(closed, 0) << "no connection was beyond its address's share";
  EXPECT_EQ(logged, closed) << file_text(err_path);
  const std::string text = file_text(err_path);
  for (size_t a = 0; a < from.size(); a++) {
    SCOPED_TRACE(from[a]);
    EXPECT_GT(closed_of(a), 0);
    EXPECT_GE(named(text, from[a]), closed_of(a)) << text;
  }
  for (auto &v : fds) close_all(v);
}

// wrk's connections, some of which never finish their head, churn through
// a server on one processor whose descriptors run short all the time, and
// leave mid-request when the run ends: the server serves on, and neither
// sanitizer reports anything.
TEST(HttpServerStarved, WrkWithClientsLeavingMidRequest) {
  std::string wrk;
  for (const char *d : {"/usr/bin/wrk", "/usr/local/bin/wrk"})
    if (access(d, X_OK) == 0) wrk = d;
  ASSERT_FALSE(wrk.empty()) << "wrk is missing (scripts/deps.d/http.txt)";
  TempDir dir;
  fs::path err_path = dir.path / "stderr.txt";
  fs::path script = dir.path / "mix.lua";
  {
    std::ofstream lua(script);
    lua << "local n = 0\n"
           "request = function()\n"
           "  n = n + 1\n"
           "  if n % 3 == 0 then return 'GET /a HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nX-Slow: ' end\n"
           "  return 'GET /a HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n'\n"
           "end\n";
  }
  {
    StarvedServer child;
    ASSERT_TRUE(child.start(err_path, {"128", "128", "-", "cpu0"}));
    // Served once before descriptors run short (see
    // OutOfDescriptorsClientsWithoutTheirHeadMakeRoom).
    ASSERT_TRUE(served_soon(child.port()));
    std::string url = "http://127.0.0.1:" + std::to_string(child.port()) + "/a";
    std::string out_path = (dir.path / "wrk.txt").string();
    for (int round = 0; round < 3; round++) {
      std::string cmd =
          wrk + " -t1 -c150 -d1s --timeout 1s -s " + script.string() + " " + url + " >" + out_path + " 2>&1";
      EXPECT_EQ(system(cmd.c_str()), 0) << file_text(out_path);
      ASSERT_TRUE(child.alive()) << file_text(err_path);
      EXPECT_TRUE(served_soon(child.port()));
    }
    std::string report = file_text(out_path);
    EXPECT_NE(report.find("requests in"), std::string::npos) << report;
  }
  std::string text = file_text(err_path);
  // Printed so that the run's own check for sanitizer reports sees them.
  if (text.find("Sanitizer") != std::string::npos) fprintf(stderr, "%s\n", text.c_str());
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos);
}

}  // namespace
