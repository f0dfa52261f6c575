// The zovhost program itself, headless, run from a private service folder:
// one copy at a time, restart through the service's route, a busy port, and
// ending on a signal. A stand-in watchdog records the pid of every copy the
// host starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/service_folder.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool serving(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

template <typename F>
bool eventually(F done, int seconds = 30) {
  auto until = clock_type::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (clock_type::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool pid_alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t close = line.rfind(')');
  return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

std::string read_text(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<pid_t> read_pids(const std::string &path) {
  std::vector<pid_t> pids;
  std::ifstream f(path);
  long pid;
  while (f >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The program finds its libraries and settings beside itself, so it is
    // copied (a link would resolve to the build's folder).
    fs::copy_file(folder_.build_dir() + "zovhost", folder_.path("zovhost"));
    fs::create_directory_symlink(folder_.build_dir() + "Lang", folder_.path("Lang"));
    port_ = free_port();
    folder_.write("config.xml", "<root><http/></root>");
    folder_.write("http_svr_config.json", "{\"id\":\"host-test\",\"port\":" + std::to_string(port_) + "}");
    folder_.write("zovdaemon", "#!/bin/sh\necho $$ >> '" + folder_.path("zovdaemon.pids") + "'\nexec sleep 60\n");
    chmod(folder_.path("zovdaemon").c_str(), 0755);
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      if (pid_alive(pid)) kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : read_pids(folder_.path("zovdaemon.pids")))
      if (pid_alive(pid)) kill(pid, SIGKILL);
  }

  // Starts a copy with its output in <folder>host-N.err.
  pid_t start_host() {
    std::string err = folder_.path("host-" + std::to_string(started_.size()) + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string program = folder_.path("zovhost");
    char *argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    started_.push_back(pid);
    return pid;
  }

  // The exit code, or -1 when it did not end in time.
  int wait_exit(pid_t pid) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string output(size_t n) const { return read_text(folder_.path("host-" + std::to_string(n) + ".err")); }

  // Running copies of this folder's program.
  std::vector<pid_t> running_hosts() const {
    std::vector<pid_t> pids;
    for (auto &e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == fs::path(folder_.path("zovhost"))) {
        pid_t pid = static_cast<pid_t>(std::stol(e.path().filename().string()));
        if (pid_alive(pid)) pids.push_back(pid);
      }
    }
    return pids;
  }

  zovtest::ServiceFolder folder_;
  uint16_t port_ = 0;
  std::vector<pid_t> started_;
};

}  // namespace

// A display number nothing serves on this machine.
std::string dead_display() {
  for (int n = 97; n < 200; n++) {
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (!fs::exists(socket)) return ":" + std::to_string(n);
  }
  return ":199";
}

// Without a display, whichever way it shows, the program runs headless; a
// display that is named but cannot be reached (a stale DISPLAY) included.
TEST_F(HostProgram, ServesHeadlessUntilASignalThenEndsItsWatchdog) {
  std::string dead = dead_display();
  struct {
    const char *platform;  // nullptr: not set
    const char *display;   // nullptr: not set
    const char *wayland;   // nullptr: not set
    int sig;
    const char *log;  // what the log says about it
  } cases[] = {
      {"offscreen", nullptr, nullptr, SIGTERM, "windowless"},
      {nullptr, nullptr, nullptr, SIGINT, "no DISPLAY"},
      {"xcb", nullptr, nullptr, SIGTERM, "no DISPLAY"},
      {"xcb", dead.c_str(), nullptr, SIGTERM, "cannot be reached"},
      {nullptr, dead.c_str(), nullptr, SIGTERM, "cannot be reached"},
      {nullptr, dead.c_str(), "wayland-nowhere", SIGINT, "WAYLAND_DISPLAY wayland-nowhere cannot be reached"},
      {"wayland", nullptr, "wayland-nowhere", SIGTERM, "cannot be reached"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.platform ? c.platform : "(no platform)") + " DISPLAY=" +
                 (c.display ? c.display : "(unset)") + " WAYLAND_DISPLAY=" + (c.wayland ? c.wayland : "(unset)"));
    auto set = [](const char *name, const char *value) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    };
    set("QT_QPA_PLATFORM", c.platform);
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland);
    pid_t host = start_host();
    size_t n = started_.size() - 1;
    ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(n);
    // The log file has the whole story; the console only what needs
    // attention.
    std::string log = read_text(folder_.path("log/zovhost.log"));
    EXPECT_NE(log.find("running headless"), std::string::npos) << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(output(n).find("[info] "), std::string::npos) << output(n);
    ASSERT_TRUE(eventually([&] { return !read_pids(folder_.path("zovdaemon.pids")).empty(); }));
    pid_t watchdog = read_pids(folder_.path("zovdaemon.pids")).back();
    EXPECT_TRUE(pid_alive(watchdog));

    kill(host, c.sig);
    EXPECT_EQ(wait_exit(host), 0) << output(n);
    EXPECT_FALSE(pid_alive(watchdog));
    EXPECT_FALSE(serving(port_));
    fs::remove(folder_.path("zovdaemon.pids"));
  }
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// ZOV_LOG_STDERR=1 brings every line of the log back to the console.
TEST_F(HostProgram, WholeLogOnTheConsoleWhenAsked) {
  setenv("ZOV_LOG_STDERR", "1", 1);
  pid_t host = start_host();
  unsetenv("ZOV_LOG_STDERR");
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(0);
  EXPECT_NE(output(0).find("[info] "), std::string::npos) << output(0);
  EXPECT_NE(output(0).find("running headless"), std::string::npos) << output(0);
  kill(host, SIGTERM);
  EXPECT_EQ(wait_exit(host), 0);
}

TEST_F(HostProgram, SecondCopyIsRefused) {
  pid_t first = start_host();
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(0);
  pid_t second = start_host();
  EXPECT_EQ(wait_exit(second), 1);
  EXPECT_NE(output(1).find("服务已经启动，请关闭当前程序！"), std::string::npos) << output(1);
  EXPECT_TRUE(pid_alive(first));
  EXPECT_TRUE(serving(port_));
  EXPECT_EQ(read_pids(folder_.path("zovdaemon.pids")).size(), 1u);
  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
}

TEST_F(HostProgram, RestartThroughTheRouteLeavesOneNewCopy) {
  pid_t first = start_host();
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(0);
  ASSERT_TRUE(eventually([&] { return read_pids(folder_.path("zovdaemon.pids")).size() == 1; }));

  auto reply = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/restartapp");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"ret\":0"), std::string::npos) << reply.body;
  EXPECT_EQ(wait_exit(first), 0) << output(0);

  pid_t successor = -1;
  ASSERT_TRUE(eventually([&] {
    std::vector<pid_t> lock = read_pids(folder_.path("zovhost.lock"));
    if (lock.empty() || lock[0] == first || !pid_alive(lock[0]) || !serving(port_)) return false;
    successor = lock[0];
    return true;
  })) << output(0);
  EXPECT_EQ(running_hosts(), std::vector<pid_t>{successor});

  // The first watchdog went with the first copy; the successor has its own.
  ASSERT_TRUE(eventually([&] { return read_pids(folder_.path("zovdaemon.pids")).size() == 2; }));
  std::vector<pid_t> watchdogs = read_pids(folder_.path("zovdaemon.pids"));
  EXPECT_FALSE(pid_alive(watchdogs[0]));
  EXPECT_TRUE(pid_alive(watchdogs[1]));

  kill(successor, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !pid_alive(successor); }));
  EXPECT_TRUE(eventually([&] { return !pid_alive(watchdogs[1]); }));
  // Nobody may reap the successor; its port goes with its last thread.
  EXPECT_TRUE(eventually([&] { return !serving(port_); }));
}

// A careless client asks twice at once: both are answered, one successor
// starts, and no second one is left behind waiting or failing on the lock.
TEST_F(HostProgram, RestartAskedTwiceAtOnceLeavesOneNewCopy) {
  pid_t first = start_host();
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(0);
  ASSERT_TRUE(eventually([&] { return read_pids(folder_.path("zovdaemon.pids")).size() == 1; }));

  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/restartapp";
  auto second = std::async(std::launch::async, [&] { return zovtest::http_request("POST", url); });
  auto reply = zovtest::http_request("POST", url);
  auto reply2 = second.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply2.status, 200);
  EXPECT_NE(reply.body.find("\"ret\":0"), std::string::npos) << reply.body;
  EXPECT_NE(reply2.body.find("\"ret\":0"), std::string::npos) << reply2.body;
  EXPECT_EQ(wait_exit(first), 0) << output(0);

  pid_t successor = -1;
  ASSERT_TRUE(eventually([&] {
    std::vector<pid_t> lock = read_pids(folder_.path("zovhost.lock"));
    if (lock.empty() || lock[0] == first || !pid_alive(lock[0]) || !serving(port_)) return false;
    successor = lock[0];
    return true;
  })) << output(0);
  // A second successor would come up within its wait for the first copy.
  sleep(2);
  EXPECT_EQ(running_hosts(), std::vector<pid_t>{successor});

  kill(successor, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !pid_alive(successor); }));
  EXPECT_TRUE(eventually([&] { return !serving(port_); }));
}

TEST_F(HostProgram, RestartWhoseSuccessorCannotStartIsAnsweredAsFailed) {
  pid_t first = start_host();
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(0);
  // The watchdog starts once the service's start-up has returned.
  ASSERT_TRUE(eventually([&] { return read_pids(folder_.path("zovdaemon.pids")).size() == 1; }));
  // The running copy keeps its image; only a new one cannot be started.
  fs::remove(folder_.path("zovhost"));

  auto reply = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/restartapp");
  EXPECT_EQ(reply.status, 200) << output(0);
  EXPECT_NE(reply.body.find("\"ret\":-1"), std::string::npos) << reply.body;
  // Nothing ended: the same copy still holds the lock and serves.
  EXPECT_TRUE(pid_alive(first));
  EXPECT_TRUE(serving(port_));
  EXPECT_EQ(read_pids(folder_.path("zovhost.lock")), std::vector<pid_t>{first});
  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
}

TEST_F(HostProgram, BusyPortIsReportedAndNothingStarts) {
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);

  pid_t host = start_host();
  EXPECT_EQ(wait_exit(host), 1);
  EXPECT_NE(output(0).find("本地端口发生冲突，请修改端口并重启服务！"), std::string::npos) << output(0);
  EXPECT_FALSE(fs::exists(folder_.path("zovdaemon.pids")));
  close(busy);
}
