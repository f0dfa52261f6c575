// The zovhost program itself, run from a private service folder, headless
// and on a virtual X display (Xvfb) with a system tray that comes and goes:
// one copy at a time, restart through the service's route, refusals with
// their reasons, and ending on a signal. A stand-in watchdog records the pid
// of every copy the host starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/listen_port.h"
#include "support/one_cpu.h"
#include "support/preload.h"
#include "support/processes.h"
#include "support/service_folder.h"
#include "support/small_disk.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// A connection to the local port, or -1.
int connect_local(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

bool serving(uint16_t port) {
  int fd = connect_local(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// A state the host reaches (started, ended, serving): the bound is for a
// host that never does, long enough for one on a busy machine, or on one
// CPU shared with other runs.
template <typename F>
bool eventually(F done, int seconds = 120) {
  auto until = clock_type::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (clock_type::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

using zovtest::pid_alive;

// Starts a program with its output appended to out; extra_fd, when not -1,
// becomes descriptor 3 of the child.
pid_t spawn(const std::vector<std::string> &args, const std::string &out, int extra_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void end_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Sets an environment variable for one scope (nullptr: unset).
class scoped_env {
 public:
  scoped_env(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~scoped_env() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A virtual X display of this test's own, and what a process shows there.
class x_display {
 public:
  explicit x_display(const std::string &log) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Xvfb picks a free display and writes its number once it serves.
    server_ = spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, log, fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (server_ > 0 && poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    conn_ = xcb_connect(name_.c_str(), nullptr);
  }
  ~x_display() {
    if (conn_) xcb_disconnect(conn_);
    end_child(server_);
  }
  bool ok() const { return conn_ && !xcb_connection_has_error(conn_); }
  const std::string &name() const { return name_; }

  // The tray icon of process pid sits in a tray (the tray has taken it
  // from the root window).
  bool icon_docked(pid_t pid) {
    for (const auto &w : windows_of(pid))
      if (w.parent != root() && w.name != k_dialog_title) return true;
    return false;
  }
  // A system tray has taken the display's tray selection.
  bool tray_present() {
    auto *r =
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atom("_NET_SYSTEM_TRAY_S0")), nullptr);
    bool owned = r && r->owner != XCB_WINDOW_NONE;
    free(r);
    return owned;
  }
  // The settings dialog of process pid is on the screen.
  bool dialog_shown(pid_t pid) { return window_shown(pid, k_dialog_title); }
  // A window of process pid with that title is on the screen.
  bool window_shown(pid_t pid, const std::string &title) {
    for (const auto &w : windows_of(pid))
      if (w.parent == root() && w.name == title && w.viewable) return true;
    return false;
  }

 private:
  static constexpr const char *k_dialog_title = "安防系统对接服务";
  struct window {
    xcb_window_t parent;
    std::string name;
    bool viewable;
  };

  xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root; }

  xcb_atom_t atom(const char *name) {
    auto *r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return a;
  }

  std::string property(xcb_window_t w, xcb_atom_t prop) {
    auto *r =
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    std::string v;
    if (r) v.assign(static_cast<const char *>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    free(r);
    return v;
  }

  // Every window of the display that carries _NET_WM_PID pid.
  std::vector<window> windows_of(pid_t pid) {
    std::vector<window> found;
    xcb_atom_t pid_atom = atom("_NET_WM_PID"), name_atom = atom("_NET_WM_NAME");
    std::vector<xcb_window_t> todo{root()};
    while (!todo.empty()) {
      xcb_window_t parent = todo.back();
      todo.pop_back();
      auto *tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, parent), nullptr);
      if (!tree) continue;
      xcb_window_t *children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_window_t w = children[i];
        todo.push_back(w);
        std::string p = property(w, pid_atom);
        if (p.size() != 4 || *reinterpret_cast<const uint32_t *>(p.data()) != static_cast<uint32_t>(pid)) continue;
        auto *attr = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
        found.push_back({parent, property(w, name_atom), attr && attr->map_state == XCB_MAP_STATE_VIEWABLE});
        free(attr);
      }
      free(tree);
    }
    return found;
  }

  pid_t server_ = -1;
  std::string name_;
  xcb_connection_t *conn_ = nullptr;
};

// A desktop session on a display of its own: Qt is left to find it.
struct desktop {
  explicit desktop(const std::string &log)
      : x(log),
        platform("QT_QPA_PLATFORM", nullptr),
        display("DISPLAY", x.name().c_str()),
        wayland("WAYLAND_DISPLAY", nullptr) {}
  // A small XEmbed tray, as a desktop's panel holds one.
  pid_t start_tray(const std::string &log) {
    return spawn({"wmsystemtray", "--non-wmaker", "-display", x.name()}, log);
  }
  x_display x;
  scoped_env platform, display, wayland;
};

// The test's end of a copy's step seam (ZOV_TEST_HOST_STEP_FD): the steps
// of its restart by name, each held until the test lets it go on.
struct step_peer {
  int fd = -1;
  std::thread acker;
  step_peer() = default;
  step_peer(const step_peer &) = delete;
  step_peer &operator=(const step_peer &) = delete;
  ~step_peer() {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (acker.joinable()) acker.join();
    if (fd >= 0) close(fd);
  }
  // The next step; "" when none came within ms or the copy has ended.
  std::string next(int ms) const {
    std::string line;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (poll(&p, 1, ms) != 1 || read(fd, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  bool go() const { return write(fd, "g", 1) == 1; }
  // From here every step goes on as it comes, until the copy ends or the
  // peer goes.
  void go_on() {
    acker = std::thread([this] {
      for (char c; read(fd, &c, 1) == 1;)
        if (c == '\n' && !go()) return;
    });
  }
};

class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The program finds its libraries and settings beside itself, so it is
    // copied (a link would resolve to the build's folder).
    fs::copy_file(folder_.build_dir() + "zovhost", folder_.path("zovhost"));
    fs::create_directory_symlink(folder_.build_dir() + "Lang", folder_.path("Lang"));
    port_ = zovtest::listen_port();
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
    end_watchdogs();
  }

  // Ends the stand-in watchdogs the copies started.
  void end_watchdogs() {
    for (pid_t pid : zovtest::read_pids(folder_.path("zovdaemon.pids")))
      if (pid_alive(pid)) kill(pid, SIGKILL);
  }

  // Starts a copy with its output in <folder>host-N.err.
  pid_t start_host(std::vector<std::string> args = {}, const std::string &program = "") {
    args.insert(args.begin(), program.empty() ? folder_.path("zovhost") : program);
    pid_t pid = spawn(args, folder_.path("host-" + std::to_string(started_.size()) + ".err"));
    EXPECT_GT(pid, 0);
    started_.push_back(pid);
    return pid;
  }

  // A stop for the site while a restart hands over: sent to the old copy,
  // held still meanwhile so that it cannot end between the look and the
  // signal, or, once it has ended, to the copy the lock names then (as an
  // operator's "kill $(cat zovhost.lock)"); a signal to the old copy's
  // remains would reach no copy at all.
  // True when it reached the old copy.
  bool stop_the_site(pid_t first, int sig) {
    kill(first, SIGSTOP);
    siginfo_t info{};
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(first), &info, WSTOPPED | WEXITED | WNOWAIT), 0);
    if (info.si_code == CLD_STOPPED) {
      EXPECT_EQ(kill(first, sig), 0);
      kill(first, SIGCONT);
      return true;
    }
    std::vector<pid_t> lock = zovtest::read_pids(folder_.path("zovhost.lock"));
    EXPECT_EQ(lock.size(), 1u);
    if (lock.empty()) return false;
    EXPECT_NE(lock[0], first);
    EXPECT_EQ(kill(lock[0], sig), 0);
    return false;
  }

  // Starts a copy whose restart steps wait on peer, with no log or
  // watchdog pids of earlier copies; returns once it serves (its watchdog
  // runs), -1 when it does not start.
  pid_t start_host_stepped(step_peer &peer) {
    fs::remove(folder_.path("log/zovhost.log"));
    fs::remove(folder_.path("zovdaemon.pids"));
    const size_t n = started_.size();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      ADD_FAILURE() << "socketpair";
      return -1;
    }
    pid_t pid;
    {
      scoped_env seam("ZOV_TEST_HOST_STEP_FD", "3");
      pid = spawn({folder_.path("zovhost")}, folder_.path("host-" + std::to_string(n) + ".err"), sv[1]);
    }
    close(sv[1]);
    peer.fd = sv[0];
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    started_.push_back(pid);
    if (!eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) {
      ADD_FAILURE() << "the copy does not serve" << output(n);
      return -1;
    }
    return pid;
  }

  // Starts a copy with SIGHUP ignored (as under nohup) or not, whatever
  // this test process was started under.
  pid_t start_host_hangup(bool ignored) {
    struct sigaction hangup {
    }, old{};
    hangup.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    sigemptyset(&hangup.sa_mask);
    sigaction(SIGHUP, &hangup, &old);
    pid_t pid = start_host();
    sigaction(SIGHUP, &old, nullptr);
    return pid;
  }

  // Starts a copy under a file size limit of limit bytes, set in the child
  // before the program runs as a shell's "ulimit -f" does.
  pid_t start_host_limited(rlim_t limit) {
    const std::string out = folder_.path("host-" + std::to_string(started_.size()) + ".err");
    const std::string program = folder_.path("zovhost");
    pid_t pid = fork();
    if (pid == 0) {
      struct rlimit lim {};
      getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = limit;
      setrlimit(RLIMIT_FSIZE, &lim);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    started_.push_back(pid);
    return pid;
  }

  // The exit code, or -1 when it did not end in time; a copy that did not
  // is reported with where each of its threads waits and the log's end, so
  // that a stop that hangs names its cause.
  int wait_exit(pid_t pid) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
      ADD_FAILURE() << "process " << pid << " has not ended:\n"
                    << threads_of(pid) << "end of log/zovhost.log:\n"
                    << log_tail(40);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Each thread of pid: name, state, where it waits in the kernel, and its
  // kernel stack where that may be read.
  static std::string threads_of(pid_t pid) {
    std::ostringstream out;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (auto &e : fs::directory_iterator(task, ec)) {
      auto first_line = [&](const char *name) {
        std::ifstream f(e.path() / name);
        std::string line;
        std::getline(f, line);
        return line;
      };
      std::string stat = first_line("stat");
      size_t close = stat.rfind(')');
      out << "  thread " << e.path().filename().string() << " " << first_line("comm") << " state "
          << (close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?") << " wchan "
          << first_line("wchan") << "\n";
      std::ifstream stack(e.path() / "stack");
      for (std::string line; std::getline(stack, line);) out << "    " << line << "\n";
    }
    return out.str();
  }

  std::string log_tail(size_t lines) const {
    std::string log = zovtest::read_file(folder_.path("log/zovhost.log"));
    size_t at = log.size();
    for (size_t n = 0; at > 0 && n <= lines;)
      if (log[--at] == '\n') n++;
    return log.substr(at);
  }

  std::string output(size_t n) const { return zovtest::read_file(folder_.path("host-" + std::to_string(n) + ".err")); }

  // The copy that replaced first once it holds the lock and serves; -1 when
  // none does in time.
  pid_t successor_of(pid_t first) const {
    pid_t successor = -1;
    eventually([&] {
      std::vector<pid_t> lock = zovtest::read_pids(folder_.path("zovhost.lock"));
      if (lock.empty() || lock[0] == first || !pid_alive(lock[0]) || !serving(port_)) return false;
      successor = lock[0];
      return true;
    });
    return successor;
  }

  // Running copies of this folder's program (or of program). A child a copy
  // starts shows the program too until its exec: callers wait for it.
  std::vector<pid_t> running_hosts(const std::string &program = "") const {
    std::vector<pid_t> pids;
    for (auto &e : fs::directory_iterator("/proc")) {
      if (zovtest::process_link(e.path(), "exe") == fs::path(program.empty() ? folder_.path("zovhost") : program)) {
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
      // A closed terminal or session.
      {"offscreen", nullptr, nullptr, SIGHUP, "windowless"},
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
    // Started as from a terminal: a copy started under nohup outlives a
    // hangup, and a test run under nohup would start it so.
    pid_t host = start_host_hangup(false);
    size_t n = started_.size() - 1;
    ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(n);
    // The log file has the whole story; the console only what needs
    // attention.
    std::string log = zovtest::read_file(folder_.path("log/zovhost.log"));
    EXPECT_NE(log.find("running headless"), std::string::npos) << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(output(n).find("[info] "), std::string::npos) << output(n);
    ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); }));
    pid_t watchdog = zovtest::read_pids(folder_.path("zovdaemon.pids")).back();
    EXPECT_TRUE(pid_alive(watchdog));

    kill(host, c.sig);
    EXPECT_EQ(wait_exit(host), 0) << output(n);
    EXPECT_NE(zovtest::read_file(folder_.path("log/zovhost.log")).find("signal: ending"), std::string::npos);
    EXPECT_FALSE(pid_alive(watchdog));
    EXPECT_FALSE(serving(port_));
    fs::remove(folder_.path("zovdaemon.pids"));
  }
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// Under a file size limit (ulimit -f) a write past it fails as on a full
// disk, and the service goes on serving: the log that grows to the limit
// (it turns over there and keeps its newest lines),
// the kept copy of a configuration file larger than the limit, and a
// rewrite through /config past it (refused, the old file left in place).
TEST_F(HostProgram, ServesOnPastTheFileSizeLimit) {
  constexpr rlim_t k_limit = 32 * 1024;
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string log_path = folder_.path("log/zovhost.log");
  const std::string large(k_limit + 8 * 1024, 'x');
  const std::string site = R"({"k":1})";
  auto no_temporaries = [&] {
    for (auto &e : fs::recursive_directory_iterator(folder_.dir()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(folder_.path("config_last_good.new")));
  };
  struct {
    const char *what;
    std::function<void()> before;  // the folder before the start
    std::function<void()> cross;   // what the running service writes past the limit
  } cases[] = {
      {"the log",
       [&] {
         // An earlier run's log just short of the limit: refused requests
         // are counted into a line a second, and would take minutes to
         // fill it.
         fs::create_directories(folder_.path("log"));
         const std::string line = "2026-01-01 00:00:00 [info] file: earlier.cpp line: 1 an earlier run\n";
         std::string old;
         while (old.size() + line.size() < k_limit - 256) old += line;
         folder_.write("log/zovhost.log", old);
       },
       [&] {
         // The start's lines and those of refused requests reach the limit;
         // there the file turns over, and the warning written last is in
         // the file.
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         while (!fs::exists(log_path + ".1") && std::chrono::steady_clock::now() < end)
           zovtest::http_request("POST", base + "/config", "{}");
         EXPECT_TRUE(fs::exists(log_path + ".1"));
         for (int i = 0; i < 20; i++) zovtest::http_request("POST", base + "/config", "{}");
         zovtest::http_request("POST", base + "/config", "\xff");
         const std::string log = zovtest::read_file(log_path);
         EXPECT_NE(log.find("/config refused: the body is not UTF-8, request from 127.0.0.1\n"), std::string::npos)
             << log;
         for (auto &e : fs::directory_iterator(folder_.path("log"))) EXPECT_LE(e.file_size(), k_limit) << e.path();
       }},
      {"a kept configuration file", [&] { folder_.write("large.json", "[\"" + large + "\"]"); },
       [&] {
         std::string log = zovtest::read_file(log_path);
         EXPECT_NE(log.find("large.json cannot be written"), std::string::npos) << log;
         EXPECT_NE(log.find("the configuration files of this start are not kept aside"), std::string::npos) << log;
         EXPECT_FALSE(fs::exists(folder_.path("config_last_good/large.json")));
         no_temporaries();
       }},
      {"a rewrite through /config", [&] { folder_.write("site.json", site); },
       [&] {
         auto reply = zovtest::http_request(
             "POST", base + "/config", R"({"zovhost_cfg":[{"file_name":"site.json","data":[")" + large + R"("]}]})");
         EXPECT_EQ(reply.status, 200);
         EXPECT_NE(reply.body.find("\"ret\":-1,"), std::string::npos) << reply.body;
         EXPECT_EQ(zovtest::read_file(folder_.path("site.json")), site);
         no_temporaries();
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *name : {"large.json", "site.json", "zovdaemon.pids"}) fs::remove(folder_.path(name));
    fs::remove_all(folder_.path("log"));
    fs::remove_all(folder_.path("config_last_good"));
    c.before();
    size_t n = started_.size();
    pid_t host = start_host_limited(k_limit);
    // The start is over once the watchdog runs.
    bool started = eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); });
    EXPECT_TRUE(started) << output(n) << "exit: " << wait_exit(host);
    if (!started) continue;
    c.cross();
    auto served = zovtest::http_request("POST", base + "/config", "{}");
    EXPECT_EQ(served.status, 200) << output(n);
    EXPECT_NE(served.body.find("\"ret\":-1,"), std::string::npos) << served.body;
    EXPECT_TRUE(pid_alive(host));
    kill(host, SIGTERM);
    EXPECT_EQ(wait_exit(host), 0) << output(n);
    end_watchdogs();
  }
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
  // The watchdog starts once the service's start-up has returned.
  EXPECT_TRUE(eventually([&] { return zovtest::read_pids(folder_.path("zovdaemon.pids")).size() == 1; }));
  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
}

TEST_F(HostProgram, RestartThroughTheRouteLeavesOneNewCopy) {
  pid_t first = start_host();
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(0);
  ASSERT_TRUE(eventually([&] { return zovtest::read_pids(folder_.path("zovdaemon.pids")).size() == 1; }));
  // A client's idle connection across the restart: no program the first
  // copy started may keep it open once that copy has ended.
  int idle = connect_local(port_);
  ASSERT_GE(idle, 0);

  auto reply = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/restartapp");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"ret\":0"), std::string::npos) << reply.body;
  EXPECT_EQ(wait_exit(first), 0) << output(0);
  pollfd p{idle, POLLIN, 0};
  char c;
  EXPECT_TRUE(poll(&p, 1, 10000) == 1 && recv(idle, &c, 1, 0) <= 0) << "the connection outlived its copy";
  close(idle);

  pid_t successor = successor_of(first);
  ASSERT_GT(successor, 0) << output(0);
  // The first watchdog went with the first copy; the successor has its own.
  // Counted once it has written its pid: until its exec it shows the
  // host's program.
  ASSERT_TRUE(eventually([&] { return zovtest::read_pids(folder_.path("zovdaemon.pids")).size() == 2; }));
  EXPECT_EQ(running_hosts(), std::vector<pid_t>{successor});
  std::vector<pid_t> watchdogs = zovtest::read_pids(folder_.path("zovdaemon.pids"));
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
  ASSERT_TRUE(eventually([&] { return zovtest::read_pids(folder_.path("zovdaemon.pids")).size() == 1; }));

  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/restartapp";
  auto second = std::async(std::launch::async, [&] { return zovtest::http_request("POST", url); });
  auto reply = zovtest::http_request("POST", url);
  auto reply2 = second.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply2.status, 200);
  EXPECT_NE(reply.body.find("\"ret\":0"), std::string::npos) << reply.body;
  EXPECT_NE(reply2.body.find("\"ret\":0"), std::string::npos) << reply2.body;
  EXPECT_EQ(wait_exit(first), 0) << output(0);

  pid_t successor = successor_of(first);
  ASSERT_GT(successor, 0) << output(0);
  // A second successor would come up within its wait for the first copy;
  // the successor's watchdog is counted once it has exec'd.
  sleep(2);
  ASSERT_TRUE(eventually([&] { return zovtest::read_pids(folder_.path("zovdaemon.pids")).size() == 2; }));
  EXPECT_EQ(running_hosts(), std::vector<pid_t>{successor});

  kill(successor, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !pid_alive(successor); }));
  EXPECT_TRUE(eventually([&] { return !serving(port_); }));
}

TEST_F(HostProgram, RestartWhoseSuccessorCannotStartIsAnsweredAsFailed) {
  pid_t first = start_host();
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(0);
  // The watchdog starts once the service's start-up has returned.
  ASSERT_TRUE(eventually([&] { return zovtest::read_pids(folder_.path("zovdaemon.pids")).size() == 1; }));
  // The running copy keeps its image; only a new one cannot be started.
  fs::remove(folder_.path("zovhost"));

  auto reply = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/restartapp");
  EXPECT_EQ(reply.status, 200) << output(0);
  EXPECT_NE(reply.body.find("\"ret\":-1"), std::string::npos) << reply.body;
  // Nothing ended: the same copy still holds the lock and serves.
  EXPECT_TRUE(pid_alive(first));
  EXPECT_TRUE(serving(port_));
  EXPECT_EQ(zovtest::read_pids(folder_.path("zovhost.lock")), std::vector<pid_t>{first});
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

// A settings file that cannot be read: headless, the reason goes with the
// refusal, and the program ends since nobody can correct it there.
TEST_F(HostProgram, UnreadableSettingsAreReportedWithTheReason) {
  struct {
    const char *settings;  // nullptr: no file
    std::string reason;
  } cases[] = {
      {nullptr, "无法读取 " + folder_.path("http_svr_config.json") + "："},
      {R"({"id":"host-test","port":0})",
       folder_.path("http_svr_config.json") + " 中缺少 port，或其值不在 1~65535 之间"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "(no file)");
    fs::remove(folder_.path("http_svr_config.json"));
    if (c.settings) folder_.write("http_svr_config.json", c.settings);
    size_t n = started_.size();
    pid_t host = start_host();
    EXPECT_EQ(wait_exit(host), 1);
    EXPECT_NE(output(n).find("读取配置信息失败！ " + c.reason), std::string::npos) << output(n);
    EXPECT_FALSE(fs::exists(folder_.path("zovdaemon.pids")));
  }
}

// --help and --version answer and end; nothing else happens.
TEST_F(HostProgram, HelpAndVersionPrintAndExit) {
  struct {
    const char *arg;
    const char *text;
  } cases[] = {{"--help", "Usage: zovhost"}, {"-h", "Usage: zovhost"}, {"--version", "zovhost 7.15\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arg);
    size_t n = started_.size();
    pid_t host = start_host({c.arg});
    EXPECT_EQ(wait_exit(host), 0);
    EXPECT_EQ(output(n).find(c.text), 0u) << output(n);
    EXPECT_FALSE(serving(port_));
    EXPECT_FALSE(fs::exists(folder_.path("zovhost.lock")));
    EXPECT_FALSE(fs::exists(folder_.path("zovdaemon.pids")));
  }
}

// The copy that a restart after a save starts says that the service
// restarted; one started by the restart route does not.
TEST_F(HostProgram, RestartedNoticeComesFromTheNewCopy) {
  const std::string restarted = "服务已经重启生效！";
  pid_t plain = start_host();
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(0);
  // The routes are there once the start-up has returned and the watchdog runs.
  ASSERT_TRUE(eventually([&] { return zovtest::read_pids(folder_.path("zovdaemon.pids")).size() == 1; }));
  auto reply = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/restartapp");
  EXPECT_NE(reply.body.find("\"ret\":0"), std::string::npos) << reply.body;
  EXPECT_EQ(wait_exit(plain), 0) << output(0);
  pid_t successor = successor_of(plain);
  ASSERT_GT(successor, 0) << output(0);
  // The successor writes where its predecessor did.
  sleep(1);
  EXPECT_EQ(output(0).find(restarted), std::string::npos) << output(0);
  kill(successor, SIGTERM);
  ASSERT_TRUE(eventually([&] { return !pid_alive(successor) && !serving(port_); }));

  pid_t told = start_host({"--wait-pid", std::to_string(plain), "--restarted"});
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(1);
  EXPECT_TRUE(eventually([&] { return output(1).find(restarted) != std::string::npos; })) << output(1);
  kill(told, SIGTERM);
  EXPECT_EQ(wait_exit(told), 0);
}

// The usual order at login: the host first, the desktop's panel with its
// system tray after it. The icon goes to each tray that comes, the dialog
// behind it; when the tray goes, the dialog comes back as a window.
TEST_F(HostProgram, TrayThatComesLaterTakesTheIcon) {
  desktop d(folder_.path("xvfb.log"));
  x_display &x = d.x;
  ASSERT_TRUE(x.ok()) << zovtest::read_file(folder_.path("xvfb.log"));

  pid_t host = start_host();
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(0);
  EXPECT_EQ(output(0).find("running headless"), std::string::npos) << output(0);
  // No tray yet: the dialog is the program's window.
  EXPECT_TRUE(eventually([&] { return x.dialog_shown(host); })) << output(0);
  EXPECT_FALSE(x.icon_docked(host));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("tray " + std::to_string(round));
    std::string log = folder_.path("tray-" + std::to_string(round) + ".log");
    pid_t tray = d.start_tray(log);
    ASSERT_GT(tray, 0);
    EXPECT_TRUE(eventually([&] { return x.icon_docked(host); })) << zovtest::read_file(log) << output(0);
    EXPECT_TRUE(eventually([&] { return !x.dialog_shown(host); }));
    end_child(tray);
    EXPECT_TRUE(eventually([&] { return !x.icon_docked(host); }));
    EXPECT_TRUE(eventually([&] { return x.dialog_shown(host); }));
  }
  EXPECT_TRUE(pid_alive(host));
  EXPECT_TRUE(serving(port_));
  kill(host, SIGTERM);
  EXPECT_EQ(wait_exit(host), 0) << output(0);
}

// With a tray there at start the dialog waits hidden behind the icon, and
// comes back when the tray goes.
TEST_F(HostProgram, TrayThereAtStartHoldsTheIcon) {
  desktop d(folder_.path("xvfb.log"));
  x_display &x = d.x;
  ASSERT_TRUE(x.ok()) << zovtest::read_file(folder_.path("xvfb.log"));
  pid_t tray = d.start_tray(folder_.path("tray.log"));
  ASSERT_GT(tray, 0);
  ASSERT_TRUE(eventually([&] { return x.tray_present(); })) << zovtest::read_file(folder_.path("tray.log"));

  pid_t host = start_host();
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(0);
  EXPECT_TRUE(eventually([&] { return x.icon_docked(host); })) << output(0);
  EXPECT_FALSE(x.dialog_shown(host));
  end_child(tray);
  EXPECT_TRUE(eventually([&] { return !x.icon_docked(host); }));
  EXPECT_TRUE(eventually([&] { return x.dialog_shown(host); }));
  kill(host, SIGTERM);
  EXPECT_EQ(wait_exit(host), 0) << output(0);
}

// A listening socket on a free port, as another program holding it.
struct busy_port {
  busy_port() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~busy_port() { close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// Whatever a client sends through /config before a restart, or a hand edit
// put there, a service serves on the port afterwards: files the start-up
// would refuse are refused early, and a copy that cannot start on the new
// files goes back to those of the last good start.
TEST_F(HostProgram, ServiceServesAgainAfterAnyConfigAndRestart) {
  busy_port busy;
  const std::string held = std::to_string(busy.port);
  const std::string settings = "{\"id\":\"host-test\",\"port\":" + std::to_string(port_) + "}";
  // A lockgate module whose listener has its own port.
  folder_.write("config.xml", "<root><http/><lockgate/></root>");
  folder_.write("libs_config.json", R"({"lockgate_libs":[{"type":1,"name":"zovjielink"}]})");
  folder_.write("lockgate_config.json",
                R"({"lockgate_servers":[{"type":1,"server_id":"park","ip":"127.0.0.1","port":)" +
                    std::to_string(zovtest::listen_port()) + R"(,"username":"u","password":"p"}]})");
  folder_.write("http_svr_jielink_config.json", "{\"port\":" + std::to_string(zovtest::listen_port()) + "}");
  const std::string jielink = zovtest::read_file(folder_.path("http_svr_jielink_config.json"));
  struct {
    const char *what;
    const char *file;
    std::string data;
    bool by_hand;     // written into the folder, not sent through /config
    int config_ret;   // /config's answer (by hand: not asked)
    int restart_ret;  // /restartapp's answer
    bool went_back;   // the new copy went back to the last good files
  } cases[] = {
      {"settings without id", "http_svr_config.json", "{\"port\":" + std::to_string(port_) + "}", false, -1, 0, false},
      {"time-out -1", "other_config.json", R"({"http_server":{"timeout":-1}})", false, -1, 0, false},
      {"time-out -1 by hand", "other_config.json", R"({"http_server":{"timeout":-1}})", true, 0, -1, false},
      {"listener port held", "http_svr_jielink_config.json", "{\"port\":" + held + "}", false, 0, 0, false},
      {"service port held", "http_svr_config.json", "{\"id\":\"host-test\",\"port\":" + held + "}", false, 0, 0, true},
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    folder_.write("http_svr_config.json", settings);
    folder_.write("http_svr_jielink_config.json", jielink);
    fs::remove(folder_.path("other_config.json"));
    size_t n = started_.size();
    pid_t first = start_host();
    ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(n);
    // The routes are there once the start-up has returned and the watchdog runs.
    ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); }));
    fs::remove(folder_.path("zovdaemon.pids"));

    if (c.by_hand) {
      folder_.write(c.file, c.data);
    } else {
      std::string body = R"({"zovhost_cfg":[{"file_name":")" + std::string(c.file) + R"(","data":)" + c.data + "}]}";
      auto reply = zovtest::http_request("POST", base + "/config", body);
      EXPECT_NE(reply.body.find("\"ret\":" + std::to_string(c.config_ret) + ","), std::string::npos) << reply.body;
    }
    auto reply = zovtest::http_request("POST", base + "/restartapp");
    EXPECT_NE(reply.body.find("\"ret\":" + std::to_string(c.restart_ret) + ","), std::string::npos) << reply.body;
    pid_t now = first;
    if (c.restart_ret == 0) {
      EXPECT_EQ(wait_exit(first), 0) << output(n);
      now = successor_of(first);
      ASSERT_GT(now, 0) << output(n) << zovtest::read_file(folder_.path("log/zovhost.log"));
    }
    // Served by the routes, not merely a port held open: they are there once
    // the start-up has returned and the watchdog runs.
    if (c.restart_ret == 0) {
      EXPECT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(n);
    }
    auto served = zovtest::http_request("POST", base + "/config", "{}");
    EXPECT_EQ(served.status, 200) << output(n);
    EXPECT_NE(served.body.find("\"ret\":-1,"), std::string::npos) << served.body;
    EXPECT_EQ(zovtest::read_pids(folder_.path("zovhost.lock")), std::vector<pid_t>{now});
    std::string log = zovtest::read_file(folder_.path("log/zovhost.log"));
    EXPECT_EQ(log.find("[fatal] ") == std::string::npos, true) << log;
    if (c.went_back) {
      EXPECT_NE(log.find("the files of the last good start are back in place"), std::string::npos) << log;
      EXPECT_EQ(zovtest::read_file(folder_.path("http_svr_config.json")), settings);
      EXPECT_EQ(zovtest::read_file(folder_.path("config_refused/http_svr_config.json")).find(held) != std::string::npos,
                true);
    }
    kill(now, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !pid_alive(now) && !serving(port_); }));
    end_watchdogs();
    fs::remove(folder_.path("zovdaemon.pids"));
    fs::remove(folder_.path("log/zovhost.log"));
  }
}

// Files put in place by hand that the service cannot start on: a copy
// started by a restart goes back to the files of the last good start and
// serves; one started by hand says why it did not start and ends.
TEST_F(HostProgram, RestartedCopyGoesBackToTheLastGoodFiles) {
  pid_t good = start_host();
  ASSERT_TRUE(eventually([&] { return serving(port_); })) << output(0);
  ASSERT_TRUE(eventually([&] { return zovtest::read_pids(folder_.path("zovdaemon.pids")).size() == 1; }));
  kill(good, SIGTERM);
  ASSERT_EQ(wait_exit(good), 0);
  fs::remove(folder_.path("zovdaemon.pids"));
  const std::string refused = R"({"http_server":{"timeout":-1}})";
  folder_.write("other_config.json", refused);

  pid_t by_hand = start_host();
  EXPECT_EQ(wait_exit(by_hand), 1);
  EXPECT_NE(output(1).find("服务启动失败"), std::string::npos) << output(1);
  EXPECT_EQ(zovtest::read_file(folder_.path("other_config.json")), refused);

  pid_t restarted = start_host({"--wait-pid", std::to_string(good)});
  ASSERT_TRUE(eventually([&] { return zovtest::read_pids(folder_.path("zovdaemon.pids")).size() == 1; })) << output(2);
  auto served = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/config", "{}");
  EXPECT_NE(served.body.find("\"ret\":-1,"), std::string::npos) << served.body << output(2);
  // The file the good start had none of is gone, kept for a look.
  EXPECT_FALSE(fs::exists(folder_.path("other_config.json")));
  EXPECT_EQ(zovtest::read_file(folder_.path("config_refused/other_config.json")), refused);
  EXPECT_NE(output(2).find("the files of the last good start are back in place"), std::string::npos) << output(2);
  kill(restarted, SIGTERM);
  EXPECT_EQ(wait_exit(restarted), 0) << output(2);
}

// A /config request that the end of the process (kill -9) cuts between its
// renames: the next start puts every file it had replaced back and removes
// the one it had made, so none of the request stays, and says which files
// were half applied. A request cut after it had put all its files in place
// (only its leftovers were still to go) stays whole. Either way the start
// removes the request's leftovers and nothing else: names like them that a
// request never makes stay.
TEST_F(HostProgram, ConfigCutBetweenItsRenamesIsUndoneAtTheNextStart) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string old_a = R"({"a":"old"})", old_b = R"({"b":"old"})";
  const std::string body =
      R"({"zovhost_cfg":[{"file_name":"a.json","data":{"a":"new"}},{"file_name":"n.json","data":{"n":"new"}},)"
      R"({"file_name":"b.json","data":{"b":"new"}}]})";
  const std::string preload = zovtest::preload_after_sanitizer(folder_.build_dir() + "tests/libzov_kill_after.so");
  const std::vector<std::string> not_ours = {"x.json.keep12345",  "x.json.tmpABCDEFG", "x.txt.keepABCDEF",
                                             "x.json.keepABCDE-", "x.jsonkeepABCDEF",  "x.json.oldABCDEF"};
  struct {
    const char *killed_after;  // the step after which the process ends
    bool undone;
    const char *said;  // what the start says
  } rows[] = {
      {"a.json", true, "half applied: a.json; each is put back"},
      {"n.json", true, "half applied: a.json, n.json; each is put back"},
      {"b.json", true, "half applied: a.json, b.json, n.json; each is put back"},
      {".config.applying", false, "leftovers of /config or of a rewrite removed: "},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string("killed after ") + r.killed_after);
    folder_.write("a.json", old_a);
    folder_.write("b.json", old_b);
    fs::remove(folder_.path("n.json"));
    for (const std::string &name : not_ours) folder_.write(name, "not ours");
    fs::create_directory(folder_.path("d.json.keepABCDEF"));
    fs::create_symlink(folder_.path("a.json"), folder_.path("l.json.tmpABCDEF"));
    fs::remove_all(folder_.path("log"));

    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ZOV_KILL_AFTER", folder_.path(r.killed_after).c_str(), 1);
    size_t n = started_.size();
    pid_t cut = start_host();
    unsetenv("LD_PRELOAD");
    unsetenv("ZOV_KILL_AFTER");
    ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(n);
    zovtest::http_request("POST", base + "/config", body);
    ASSERT_EQ(wait_exit(cut), 128 + SIGKILL) << output(n);
    // The cut left its leftovers, the folder part new.
    int leftovers = 0;
    for (auto &e : fs::directory_iterator(folder_.dir())) {
      const std::string name = e.path().filename().string();
      if (std::find(not_ours.begin(), not_ours.end(), name) != not_ours.end() || name == "d.json.keepABCDEF" ||
          name == "l.json.tmpABCDEF")
        continue;
      leftovers += name.find(".json.keep") != std::string::npos || name.find(".json.tmp") != std::string::npos ||
                   name.find(".json.new") != std::string::npos;
    }
    EXPECT_EQ(leftovers, 3);
    EXPECT_EQ(fs::exists(folder_.path(".config.applying")), r.undone);
    end_watchdogs();
    fs::remove(folder_.path("zovdaemon.pids"));

    n = started_.size();
    pid_t next = start_host();
    ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(n);
    EXPECT_EQ(zovtest::read_file(folder_.path("a.json")), r.undone ? old_a : "{\n  \"a\":\"new\"\n}");
    EXPECT_EQ(zovtest::read_file(folder_.path("b.json")), r.undone ? old_b : "{\n  \"b\":\"new\"\n}");
    EXPECT_EQ(fs::exists(folder_.path("n.json")), !r.undone);
    std::vector<std::string> left;
    for (auto &e : fs::directory_iterator(folder_.dir())) {
      const std::string name = e.path().filename().string();
      if (name.find(".json.") != std::string::npos || name.find(".config") != std::string::npos) left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    std::vector<std::string> stay = not_ours;
    stay.push_back("d.json.keepABCDEF");
    stay.push_back("l.json.tmpABCDEF");
    stay.erase(std::remove(stay.begin(), stay.end(), "x.jsonkeepABCDEF"), stay.end());
    stay.erase(std::remove(stay.begin(), stay.end(), "x.txt.keepABCDEF"), stay.end());
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(left, stay);
    for (const std::string &name : not_ours) EXPECT_EQ(zovtest::read_file(folder_.path(name)), "not ours") << name;
    const std::string log = zovtest::read_file(folder_.path("log/zovhost.log"));
    EXPECT_NE(log.find(r.said), std::string::npos) << log;
    // What is in place now is taken as a whole by the next request.
    auto again =
        zovtest::http_request("POST", base + "/config", R"({"zovhost_cfg":[{"file_name":"a.json","data":1}]})");
    EXPECT_NE(again.body.find("\"ret\":0,"), std::string::npos) << again.body;
    kill(next, SIGTERM);
    EXPECT_EQ(wait_exit(next), 0) << output(n);
    end_watchdogs();
    fs::remove(folder_.path("zovdaemon.pids"));
    for (const std::string &name : not_ours) fs::remove(folder_.path(name));
    fs::remove(folder_.path("d.json.keepABCDEF"));
    fs::remove(folder_.path("l.json.tmpABCDEF"));
  }
}

// Texts the copies say about a restart.
const char k_took_effect[] = "服务已经重启生效！";
const char k_reverted[] = "服务重启失败：新的配置无法启动服务，已恢复原来的配置继续运行！";

// A stop (SIGTERM, SIGINT) that comes while a restart is under way, to the
// old copy while it lives and to the new one once it has ended: the site
// ends, the new copy included, and the old copy's exit status says so; the
// reply and the log say what happened. On one CPU, at several moments from
// before the reply to well after it.
TEST_F(HostProgram, StopDuringARestartEndsTheNewCopyToo) {
  // The copies inherit it.
  zovtest::OneCpu one_cpu;
  ASSERT_TRUE(one_cpu.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/restartapp";
  const int moments_ms[] = {-1, 0, 50, 150, 300};  // -1: while the request is on its way
  int round = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (int sig : {SIGTERM, SIGINT})
      for (int ms : moments_ms) {
        SCOPED_TRACE("round " + std::to_string(round++) + ": signal " + std::to_string(sig) + " at " +
                     std::to_string(ms) + " ms");
        fs::remove(folder_.path("log/zovhost.log"));
        size_t n = started_.size();
        pid_t first = start_host();
        ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); }))
            << output(n);
        zovtest::HttpResult reply;
        bool to_old = true;
        if (ms < 0) {
          auto pending = std::async(std::launch::async, [&] { return zovtest::http_request("POST", url); });
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          to_old = stop_the_site(first, sig);
          reply = pending.get();
        } else {
          reply = zovtest::http_request("POST", url);
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          to_old = stop_the_site(first, sig);
        }
        EXPECT_EQ(wait_exit(first), 0) << output(n);
        // Nothing of the site is left: a stop that came as the old copy
        // ended was passed on, and the new copy ends without serving. One
        // sent once the old copy had ended reached the new copy, which may
        // have served (and started its watchdog) by then.
        EXPECT_TRUE(eventually([&] { return running_hosts().empty(); })) << output(n);
        EXPECT_TRUE(eventually([&] { return !serving(port_); }));
        const size_t watchdogs = zovtest::read_pids(folder_.path("zovdaemon.pids")).size();
        if (to_old)
          EXPECT_EQ(watchdogs, 1u);
        else
          EXPECT_LE(watchdogs, 2u);
        const std::string log = zovtest::read_file(folder_.path("log/zovhost.log"));
        if (!to_old) {
          // The new copy's log says only that it ended.
        } else if (reply.body.find("\"ret\":0,") != std::string::npos) {
          // Or it came after the old copy's last look, which passed it on
          // to the new copy (silent when it came before its first moments).
          EXPECT_TRUE(log.find("a stop came during a restart: the restart is called off, the new copy ") !=
                          std::string::npos ||
                      log.find("a stop came before this copy took over") != std::string::npos ||
                      log.find(" restart\n") != std::string::npos)
              << log;
        } else if (reply.body.find("\"ret\":-1,") != std::string::npos) {
          EXPECT_NE(log.find("restart refused: the service is stopping"), std::string::npos) << log;
        }
        end_watchdogs();
        fs::remove(folder_.path("zovdaemon.pids"));
      }
}

// A stop aimed at each step of the old copy's end after a restart, sent to
// the old copy or to whichever pid the lock names then (as an operator's
// "kill $(cat zovhost.lock)"): the whole site ends, the new copy without ever
// serving, and the old copy's exit status is that of a stop. The old copy
// pauses at each step (a test seam) while the signal is sent. On one CPU.
TEST_F(HostProgram, StopAtEachStepOfTheHandOverEndsTheSite) {
  zovtest::OneCpu one_cpu;
  ASSERT_TRUE(one_cpu.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/restartapp";
  const char *const steps[] = {"due", "passing stops on", "watchdog ended", "handed over", "ending"};
  int round = 0;
  for (const char *at : steps)
    for (bool by_lock : {false, true}) {
      const int sig = round % 2 ? SIGINT : SIGTERM;
      SCOPED_TRACE(std::string("round ") + std::to_string(round++) + ": signal " + std::to_string(sig) + " at \"" + at +
                   "\" to " + (by_lock ? "the pid in the lock" : "the old copy"));
      size_t n = started_.size();
      step_peer peer;
      pid_t first = start_host_stepped(peer);
      ASSERT_GT(first, 0);
      // Answered while the steps go on: the first step is the host's answer.
      auto pending = std::async(std::launch::async, [&] { return zovtest::http_request("POST", url); });
      // Each step in turn until the old copy has ended (its end of the
      // socket closes).
      std::string seen;
      pid_t target = -1;
      for (std::string line; !(line = peer.next(60000)).empty();) {
        seen += line + "; ";
        if (line == at) {
          target = by_lock ? zovtest::read_pids(folder_.path("zovhost.lock")).at(0) : first;
          EXPECT_EQ(kill(target, sig), 0);
        }
        ASSERT_TRUE(peer.go());
      }
      auto reply = pending.get();
      EXPECT_NE(reply.body.find("\"ret\":0,"), std::string::npos) << reply.body;
      EXPECT_NE(seen.find(std::string(at) + ";"), std::string::npos) << seen;
      EXPECT_EQ(wait_exit(first), 0) << output(n);
      // Nothing of the site is left, and the new copy never served: it
      // would have started a watchdog of its own.
      EXPECT_TRUE(eventually([&] { return running_hosts().empty(); })) << output(n);
      EXPECT_FALSE(serving(port_));
      EXPECT_EQ(zovtest::read_pids(folder_.path("zovdaemon.pids")).size(), 1u);
      // The old copy says so where the stop reached it before its last
      // look; later, the new copy ends on it (without a word when the
      // stop came before its first moments).
      const std::string log = zovtest::read_file(folder_.path("log/zovhost.log"));
      const std::string step = at;
      if (step != "ending" && (step != "handed over" || target == first)) {
        EXPECT_NE(log.find("the restart is called off, the new copy "), std::string::npos) << log;
      }
      if (step == "handed over" && target == first) {
        EXPECT_NE(log.find("a stop came as this copy handed over to the new copy"), std::string::npos) << log;
      }
      end_watchdogs();
    }
}

// The old copy of a restart ends once its reply to the restart request has
// left, however long the service takes to write it (held here at the host's
// answer for three times what a fixed pause once allowed), and it does not
// wait out its bound for a client that has gone.
TEST_F(HostProgram, RestartEndsTheOldCopyOnceItsReplyHasLeft) {
  for (bool client_leaves : {false, true}) {
    SCOPED_TRACE(client_leaves ? "the client resets its connection" : "the client waits for the reply");
    size_t n = started_.size();
    step_peer peer;
    pid_t first = start_host_stepped(peer);
    ASSERT_GT(first, 0);
    int client = connect_local(port_);
    ASSERT_GE(client, 0);
    const std::string ask = "POST /restartapp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(write(client, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    ASSERT_EQ(peer.next(60000), "answered") << output(n);
    if (client_leaves) {
      linger reset{1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(client);
      client = -1;
    } else {
      EXPECT_EQ(peer.next(1500), "") << "the old copy went on to end while its reply was still held";
    }
    ASSERT_TRUE(peer.go());
    ASSERT_EQ(peer.next(60000), "due") << output(n);
    if (!client_leaves) {
      // Written before the old copy's end began: the client has all of it.
      std::string reply;
      char buf[512];
      pollfd p{client, POLLIN, 0};
      while (poll(&p, 1, 10000) == 1) {
        ssize_t got = recv(client, buf, sizeof buf, 0);
        if (got <= 0) break;
        reply.append(buf, static_cast<size_t>(got));
      }
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
      EXPECT_NE(reply.find("{\"ret\":0,"), std::string::npos) << reply;
      close(client);
    }
    ASSERT_TRUE(peer.go());
    peer.go_on();
    EXPECT_EQ(wait_exit(first), 0) << output(n);
    pid_t successor = successor_of(first);
    ASSERT_GT(successor, 0) << output(n);
    EXPECT_EQ(zovtest::read_file(folder_.path("log/zovhost.log")).find("had not left"), std::string::npos);
    kill(successor, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !pid_alive(successor); }));
    EXPECT_TRUE(eventually([&] { return !serving(port_); }));
    end_watchdogs();
  }
}

// A restart whose new files cannot start (the service port held) goes back
// to the files of the last good start and says that the restart failed, not
// that it took effect: asked through the route, and after a settings save
// (the new copy is told to announce the restart).
TEST_F(HostProgram, RestartThatWentBackSaysItFailed) {
  busy_port busy;
  const std::string good = "{\"id\":\"host-test\",\"port\":" + std::to_string(port_) + "}";
  const std::string held = "{\"id\":\"host-test\",\"port\":" + std::to_string(busy.port) + "}";
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  for (bool after_save : {false, true}) {
    SCOPED_TRACE(after_save ? "after a save" : "through /restartapp");
    folder_.write("http_svr_config.json", good);
    fs::remove(folder_.path("log/zovhost.log"));
    size_t n = started_.size();
    pid_t first = start_host();
    ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(n);
    fs::remove(folder_.path("zovdaemon.pids"));
    pid_t now;
    if (!after_save) {
      auto reply = zovtest::http_request(
          "POST", base + "/config", R"({"zovhost_cfg":[{"file_name":"http_svr_config.json","data":)" + held + "}]}");
      EXPECT_NE(reply.body.find("\"ret\":0,"), std::string::npos) << reply.body;
      reply = zovtest::http_request("POST", base + "/restartapp");
      EXPECT_NE(reply.body.find("\"ret\":0,"), std::string::npos) << reply.body;
      EXPECT_EQ(wait_exit(first), 0) << output(n);
      now = successor_of(first);
    } else {
      kill(first, SIGTERM);
      EXPECT_EQ(wait_exit(first), 0) << output(n);
      end_watchdogs();
      folder_.write("http_svr_config.json", held);
      n = started_.size();
      start_host({"--wait-pid", std::to_string(first), "--restarted"});
      now = successor_of(first);
    }
    ASSERT_GT(now, 0) << output(n);
    ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(n);
    // Whatever the new copy says once its event loop runs comes before the
    // signal is seen.
    kill(now, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !pid_alive(now); }));
    const std::string said = output(n), log = zovtest::read_file(folder_.path("log/zovhost.log"));
    EXPECT_NE(said.find(k_reverted), std::string::npos) << said;
    EXPECT_EQ(said.find(k_took_effect), std::string::npos) << said;
    EXPECT_NE(log.find("the restart did not take effect: the service serves on the settings of the last good start"),
              std::string::npos)
        << log;
    EXPECT_EQ(zovtest::read_file(folder_.path("http_svr_config.json")), good);
    end_watchdogs();
    fs::remove(folder_.path("zovdaemon.pids"));
  }
}

// A restart on a nearly full disk whose new files do not start (the service
// port held): a client's files are removed or replaced only once a whole copy
// of them is kept in config_refused/; where the copy, or the kept files, do
// not fit, every new file stays as it was and the log says so.
TEST_F(HostProgram, FullDiskUnderARestartLeavesTheClientsFiles) {
  busy_port busy;
  const std::string site = folder_.path("site/");
  const std::string program = site + "zovhost";
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string big = "[\"" + std::string(40 * 1024, 'b') + "\"]";
  const size_t page = 4096;
  struct {
    const char *what;
    size_t room;  // free bytes on the disk at the restart
    bool went_back;
    const char *said;
  } cases[] = {
      {"no room for the refused copy", 2 * page, false,
       "the refused configuration files cannot be copied to " /* ... */},
      {"no room for the kept files", 8 * page, false, "the files of the last good start cannot be put back"},
      {"room enough", 64 * page, true, "the files of the last good start are back in place, the refused ones are in"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(site);
    zovtest::SmallDisk disk(site, fs::file_size(folder_.path("zovhost")) + 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    fs::copy_file(folder_.path("zovhost"), program);
    fs::create_directory_symlink(folder_.build_dir() + "Lang", site + "Lang");
    for (auto &e : fs::directory_iterator(folder_.dir()))
      if (e.is_symlink() && e.path().filename().string().rfind("lib", 0) == 0)
        fs::create_symlink(fs::read_symlink(e.path()), site + e.path().filename().string());
    // The log lies off the small disk: what it says must reach it.
    fs::remove_all(folder_.path("site-log"));
    fs::create_directory(folder_.path("site-log"));
    fs::create_directory_symlink(folder_.path("site-log"), site + "log");
    auto write = [&](const std::string &name, const std::string &data) { std::ofstream(site + name) << data; };
    write("config.xml", "<root><http/></root>");
    write("http_svr_config.json", "{\"id\":\"host-test\",\"port\":" + std::to_string(port_) + "}");
    write("a.json", R"({"a":"old"})");
    write("big.json", big);

    size_t n = started_.size();
    pid_t first = start_host({}, program);
    ASSERT_TRUE(eventually([&] { return fs::exists(site + "config_last_good/big.json") && serving(port_); }))
        << output(n);
    // A client's changes: one file changed, one added, the big one made
    // small, the service port one that another program holds.
    auto reply = zovtest::http_request(
        "POST", base + "/config",
        R"({"zovhost_cfg":[{"file_name":"a.json","data":{"a":"changed"}},{"file_name":"b.json","data":{"b":"new"}},)"
        R"({"file_name":"big.json","data":1},{"file_name":"http_svr_config.json","data":{"id":"host-test","port":)" +
            std::to_string(busy.port) + "}}]}");
    EXPECT_NE(reply.body.find("\"ret\":0,"), std::string::npos) << reply.body;
    std::map<std::string, std::string> before;
    for (const char *name : {"a.json", "b.json", "big.json", "http_svr_config.json", "config.xml"})
      before[name] = zovtest::read_file(site + name);
    ASSERT_TRUE(disk.fill_but(c.room));
    reply = zovtest::http_request("POST", base + "/restartapp");
    EXPECT_NE(reply.body.find("\"ret\":0,"), std::string::npos) << reply.body;
    EXPECT_EQ(wait_exit(first), 0) << output(n);
    const std::string log_path = folder_.path("site-log/zovhost.log");
    // The new copy has said its last word once it has gone back, or ended.
    ASSERT_TRUE(eventually([&] {
      if (running_hosts(program).empty()) return true;
      std::vector<pid_t> lock = zovtest::read_pids(site + "zovhost.lock");
      return serving(port_) && !lock.empty() && lock[0] != first;
    })) << output(n);
    const std::string log = zovtest::read_file(log_path);
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    if (c.went_back) {
      for (auto &[name, data] : before) EXPECT_EQ(zovtest::read_file(site + "config_refused/" + name), data) << name;
      EXPECT_FALSE(fs::exists(site + "b.json"));
      EXPECT_EQ(zovtest::read_file(site + "a.json"), R"({"a":"old"})");
      EXPECT_TRUE(eventually([&] { return serving(port_); }));
    } else {
      // Nothing removed, nothing replaced, and nothing claimed to be kept.
      for (auto &[name, data] : before) EXPECT_EQ(zovtest::read_file(site + name), data) << name;
      EXPECT_EQ(log.find("the refused ones are in"), std::string::npos) << log;
      EXPECT_NE(log.find("the new files stay in place"), std::string::npos) << log;
      EXPECT_TRUE(eventually([&] { return running_hosts(program).empty(); })) << output(n);
    }
    for (auto &e : fs::directory_iterator(site))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(site + "config_refused.new"));
    for (pid_t pid : running_hosts(program)) {
      kill(pid, SIGTERM);
      EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }));
    }
    for (pid_t pid : zovtest::read_pids(site + "zovdaemon.pids"))
      if (pid_alive(pid)) kill(pid, SIGKILL);
    disk.empty();
  }
  fs::remove_all(site);
}

// The old copy stalls after it answered the restart (stopped here), past the
// new copy's wait: the site ends up served all the same, by the new copy once
// the old one is gone, or by the old one when the new one ended meanwhile;
// the logs say which.
TEST_F(HostProgram, OldCopyThatStallsAfterTheRestartLeavesTheSiteServed) {
  setenv("ZOV_TEST_HOST_WAIT_MS", "300", 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/restartapp";
  for (bool new_one_ends : {false, true}) {
    SCOPED_TRACE(new_one_ends ? "the new copy ends meanwhile" : "the old copy ends late");
    size_t n = started_.size();
    step_peer peer;
    pid_t first = start_host_stepped(peer);
    ASSERT_GT(first, 0);
    auto pending = std::async(std::launch::async, [&] { return zovtest::http_request("POST", url); });
    ASSERT_EQ(peer.next(60000), "answered") << output(n);
    ASSERT_TRUE(peer.go());
    // Stalls once its reply has left, as it begins to end.
    ASSERT_EQ(peer.next(60000), "due") << output(n);
    kill(first, SIGSTOP);
    ASSERT_TRUE(peer.go());
    peer.go_on();
    auto reply = pending.get();
    EXPECT_NE(reply.body.find("\"ret\":0,"), std::string::npos) << reply.body;
    const std::string log_path = folder_.path("log/zovhost.log");
    // The new copy's wait runs out while the old one is stopped.
    ASSERT_TRUE(eventually([&] {
      const std::string log = zovtest::read_file(log_path);
      return log.find("holds the lock: waiting for it to end") != std::string::npos ||
             log.find("AlREADY EXISTS") != std::string::npos;
    })) << output(n);
    std::vector<pid_t> copies = running_hosts();
    copies.erase(std::remove(copies.begin(), copies.end(), first), copies.end());
    ASSERT_EQ(copies.size(), 1u) << zovtest::read_file(log_path);
    pid_t second = copies[0];
    if (new_one_ends) {
      kill(second, SIGKILL);
      ASSERT_TRUE(eventually([&] { return !pid_alive(second); }));
    }
    kill(first, SIGCONT);
    pid_t serves = new_one_ends ? first : successor_of(first);
    if (new_one_ends) {
      EXPECT_TRUE(eventually([&] {
        return zovtest::read_file(log_path).find(
                   "ended before it took over: the restart did not happen, this copy "
                   "serves on") != std::string::npos;
      })) << zovtest::read_file(log_path);
      EXPECT_TRUE(pid_alive(first));
    } else {
      EXPECT_EQ(wait_exit(first), 0) << output(n);
      EXPECT_EQ(serves, second) << zovtest::read_file(log_path);
      // Its routes are there once its start-up has returned and its
      // watchdog runs.
      EXPECT_TRUE(eventually([&] { return zovtest::read_pids(folder_.path("zovdaemon.pids")).size() == 2; }));
      EXPECT_NE(zovtest::read_file(log_path).find("has ended: this copy takes over"), std::string::npos);
    }
    EXPECT_TRUE(serving(port_));
    auto served = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/config", "{}");
    EXPECT_NE(served.body.find("\"ret\":-1,"), std::string::npos) << served.body;
    EXPECT_EQ(zovtest::read_pids(folder_.path("zovhost.lock")), std::vector<pid_t>{serves});
    kill(serves, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !pid_alive(serves) && !serving(port_); }));
    end_watchdogs();
    fs::remove(folder_.path("zovdaemon.pids"));
  }
  unsetenv("ZOV_TEST_HOST_WAIT_MS");
}

// A start cut (kill -9) while it keeps its files aside leaves a part-made
// copy; the next start, which may never serve, removes it, and a copy that
// goes back goes to the last whole set.
TEST_F(HostProgram, KeptCopyCutShortIsNeverTrusted) {
  const std::string preload = zovtest::preload_after_sanitizer(folder_.build_dir() + "tests/libzov_kill_after.so");
  const std::string old_a = R"({"a":"good"})";
  folder_.write("a.json", old_a);
  pid_t good = start_host();
  ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(0);
  kill(good, SIGTERM);
  ASSERT_EQ(wait_exit(good), 0);
  end_watchdogs();

  folder_.write("a.json", R"({"a":"cut"})");
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("ZOV_KILL_AFTER", folder_.path("config_last_good.new/a.json").c_str(), 1);
  pid_t cut = start_host();
  unsetenv("LD_PRELOAD");
  unsetenv("ZOV_KILL_AFTER");
  ASSERT_EQ(wait_exit(cut), 128 + SIGKILL) << output(1);
  ASSERT_TRUE(fs::exists(folder_.path("config_last_good.new/a.json")));
  end_watchdogs();

  // A start by hand that cannot serve (its port held).
  busy_port busy;
  const std::string held = "{\"id\":\"host-test\",\"port\":" + std::to_string(busy.port) + "}";
  const std::string settings = zovtest::read_file(folder_.path("http_svr_config.json"));
  folder_.write("http_svr_config.json", held);
  pid_t by_hand = start_host();
  EXPECT_EQ(wait_exit(by_hand), 1) << output(2);
  EXPECT_FALSE(fs::exists(folder_.path("config_last_good.new")));
  EXPECT_NE(zovtest::read_file(folder_.path("log/zovhost.log"))
                .find("config_last_good.new, left by a copy that was cut short, removed"),
            std::string::npos);
  // A copy that goes back takes the last whole set.
  pid_t restarted = start_host({"--wait-pid", std::to_string(by_hand)});
  pid_t serves = successor_of(by_hand);
  ASSERT_EQ(serves, restarted) << output(3);
  EXPECT_EQ(zovtest::read_file(folder_.path("a.json")), old_a);
  EXPECT_EQ(zovtest::read_file(folder_.path("http_svr_config.json")), settings);
  kill(restarted, SIGTERM);
  EXPECT_EQ(wait_exit(restarted), 0) << output(3);
}

// A lock file the program refuses to use (here a link): the message says why
// and what to do, in a message box on a desktop and on the console headless;
// the program ends without serving.
TEST_F(HostProgram, RefusedLockSaysWhyAndTheFix) {
  const std::string fix = "请删除该文件";
  fs::create_symlink(folder_.path("elsewhere.lock"), folder_.path("zovhost.lock"));

  pid_t headless = start_host();
  EXPECT_EQ(wait_exit(headless), 1);
  EXPECT_NE(output(0).find(fix), std::string::npos) << output(0);
  EXPECT_NE(output(0).find(folder_.path("zovhost.lock")), std::string::npos) << output(0);
  EXPECT_NE(zovtest::read_file(folder_.path("log/zovhost.log")).find(fix), std::string::npos);
  EXPECT_FALSE(serving(port_));

  desktop d(folder_.path("xvfb.log"));
  ASSERT_TRUE(d.x.ok()) << zovtest::read_file(folder_.path("xvfb.log"));
  pid_t shown = start_host();
  EXPECT_TRUE(eventually([&] { return d.x.window_shown(shown, "::提示::") || !pid_alive(shown); })) << output(1);
  EXPECT_TRUE(d.x.window_shown(shown, "::提示::")) << output(1);
  EXPECT_FALSE(serving(port_));
  EXPECT_FALSE(fs::exists(folder_.path("zovdaemon.pids")));
}

// SIGHUP is taken as a stop, unless the program was started under nohup
// (SIGHUP ignored): then it outlives its terminal. SIGTERM ends it either way.
TEST_F(HostProgram, HangupStopsUnlessIgnoredAtStart) {
  // The signal's bit in a mask of /proc/<pid>/status.
  auto in_mask = [](pid_t pid, const std::string &mask, int sig) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind(mask + ":", 0) == 0)
        return ((std::stoull(line.substr(mask.size() + 1), nullptr, 16) >> (sig - 1)) & 1) != 0;
    return false;
  };
  for (bool nohup : {false, true}) {
    SCOPED_TRACE(nohup ? "under nohup" : "plain");
    size_t n = started_.size();
    pid_t host = start_host_hangup(nohup);
    ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(n);
    EXPECT_EQ(in_mask(host, "SigIgn", SIGHUP), nohup);
    EXPECT_EQ(in_mask(host, "SigCgt", SIGHUP), !nohup);
    kill(host, SIGTERM);
    EXPECT_EQ(wait_exit(host), 0) << output(n);
    end_watchdogs();
    fs::remove(folder_.path("zovdaemon.pids"));
  }
}

// A return to the files of the last good start cut (kill -9) after the
// refused files were copied, in the middle of removing and replacing: the
// next start finishes it, whoever starts it, and the only copy of the
// client's files stays in config_refused/.
TEST_F(HostProgram, ReturnCutShortIsFinishedAtTheNextStart) {
  const std::string preload = zovtest::preload_after_sanitizer(folder_.build_dir() + "tests/libzov_kill_after.so");
  const std::string good = zovtest::read_file(folder_.path("http_svr_config.json"));
  const std::string old_a = R"({"a":"good"})";
  folder_.write("a.json", old_a);
  busy_port busy;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // The new copy dies right after it removes the client's added file.
  setenv("ZOV_KILL_AFTER", folder_.path("c.json").c_str(), 1);
  pid_t first = start_host();
  unsetenv("LD_PRELOAD");
  unsetenv("ZOV_KILL_AFTER");
  ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(0);
  ASSERT_TRUE(fs::exists(folder_.path("config_last_good/a.json")));
  // A client's files, put there by hand.
  const std::string held = "{\"id\":\"host-test\",\"port\":" + std::to_string(busy.port) + "}";
  folder_.write("a.json", R"({"a":"client"})");
  folder_.write("c.json", R"({"c":"client"})");
  folder_.write("http_svr_config.json", held);
  auto reply = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/restartapp");
  EXPECT_NE(reply.body.find("\"ret\":0,"), std::string::npos) << reply.body;
  EXPECT_EQ(wait_exit(first), 0) << output(0);
  ASSERT_TRUE(eventually([&] { return running_hosts().empty(); })) << output(0);
  ASSERT_FALSE(fs::exists(folder_.path("c.json")));
  EXPECT_EQ(zovtest::read_file(folder_.path("config_refused/c.json")), R"({"c":"client"})");
  end_watchdogs();
  fs::remove(folder_.path("zovdaemon.pids"));

  pid_t next = start_host();
  ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(1);
  EXPECT_TRUE(serving(port_));
  EXPECT_EQ(zovtest::read_file(folder_.path("a.json")), old_a);
  EXPECT_EQ(zovtest::read_file(folder_.path("http_svr_config.json")), good);
  for (const char *name : {"a.json", "c.json", "http_svr_config.json"})
    EXPECT_TRUE(fs::exists(folder_.path(std::string("config_refused/") + name))) << name;
  EXPECT_EQ(zovtest::read_file(folder_.path("config_refused/a.json")), R"({"a":"client"})");
  EXPECT_FALSE(fs::exists(folder_.path("config_refused/.unfinished")));
  for (auto &e : fs::directory_iterator(folder_.dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  EXPECT_NE(zovtest::read_file(folder_.path("log/zovhost.log"))
                .find("a return to the files of the last good start was cut short: finished now"),
            std::string::npos)
      << zovtest::read_file(folder_.path("log/zovhost.log"));
  kill(next, SIGTERM);
  EXPECT_EQ(wait_exit(next), 0) << output(1);
}

// A return to the kept files cut (kill -9) before it marked itself
// unfinished, or after; then the operator mends the failed setting by hand
// (a free port) and adds a file, and starts the host: it serves on the
// operator's port, the operator's files stay as written, the kept copies the
// return had staged beside their places are gone, and the log says which
// files were left as changed since the cut.
TEST_F(HostProgram, OperatorsEditAfterACutReturnIsKept) {
  const std::string preload = zovtest::preload_after_sanitizer(folder_.build_dir() + "tests/libzov_kill_after.so");
  const std::string old_a = R"({"a":"good"})";
  struct {
    const char *killed_after;
    bool marked;  // the cut came after .unfinished was made
  } rows[] = {{"config_refused", false}, {"c.json", true}};
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string("killed after ") + r.killed_after);
    fs::remove_all(folder_.path("config_refused"));
    fs::remove_all(folder_.path("config_last_good"));
    fs::remove_all(folder_.path("log"));
    folder_.write("http_svr_config.json", "{\"id\":\"host-test\",\"port\":" + std::to_string(port_) + "}");
    folder_.write("a.json", old_a);
    fs::remove(folder_.path("c.json"));
    fs::remove(folder_.path("d.json"));
    busy_port busy;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ZOV_KILL_AFTER", folder_.path(r.killed_after).c_str(), 1);
    size_t n = started_.size();
    pid_t first = start_host();
    unsetenv("LD_PRELOAD");
    unsetenv("ZOV_KILL_AFTER");
    ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(n);
    folder_.write("a.json", R"({"a":"client"})");
    folder_.write("c.json", R"({"c":"client"})");
    folder_.write("http_svr_config.json", "{\"id\":\"host-test\",\"port\":" + std::to_string(busy.port) + "}");
    auto reply = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/restartapp");
    EXPECT_NE(reply.body.find("\"ret\":0,"), std::string::npos) << reply.body;
    EXPECT_EQ(wait_exit(first), 0) << output(n);
    ASSERT_TRUE(eventually([&] { return running_hosts().empty(); })) << output(n);
    EXPECT_EQ(fs::exists(folder_.path("config_refused/.unfinished")), r.marked);
    int staged = 0;
    for (auto &e : fs::directory_iterator(folder_.dir()))
      staged += e.path().filename().string().find(".json.tmp") != std::string::npos;
    EXPECT_GT(staged, 0);
    end_watchdogs();
    fs::remove(folder_.path("zovdaemon.pids"));

    // The operator's mend.
    const uint16_t mended = zovtest::listen_port();
    const std::string mine = "{\"id\":\"host-test\",\"port\":" + std::to_string(mended) + "}";
    folder_.write("http_svr_config.json", mine);
    folder_.write("d.json", R"({"d":"operator"})");
    n = started_.size();
    pid_t next = start_host();
    ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(n);
    EXPECT_TRUE(serving(mended));
    EXPECT_EQ(zovtest::read_file(folder_.path("http_svr_config.json")), mine);
    EXPECT_EQ(zovtest::read_file(folder_.path("d.json")), R"({"d":"operator"})");
    // What the cut return had replaced, or not yet, is as the return left it.
    EXPECT_EQ(zovtest::read_file(folder_.path("a.json")), r.marked ? old_a : R"({"a":"client"})");
    for (auto &e : fs::directory_iterator(folder_.dir()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    const std::string log = zovtest::read_file(folder_.path("log/zovhost.log"));
    if (r.marked) {
      EXPECT_NE(log.find("back in place but for d.json, http_svr_config.json, changed since the cut and left as they "
                         "are"),
                std::string::npos)
          << log;
      EXPECT_EQ(zovtest::read_file(folder_.path("config_refused/c.json")), R"({"c":"client"})");
      EXPECT_FALSE(fs::exists(folder_.path("config_refused/.unfinished")));
    } else {
      EXPECT_NE(log.find("staged, left by a copy that was cut short, removed: "), std::string::npos) << log;
    }
    kill(next, SIGTERM);
    EXPECT_EQ(wait_exit(next), 0) << output(n);
    end_watchdogs();
    fs::remove(folder_.path("zovdaemon.pids"));
  }
}

// The kept set is this user's own folder: a link planted in the service
// folder in its place, or a folder of another user, is refused, and a
// restart whose files do not start puts none of its files in place.
TEST_F(HostProgram, KeptSetOfAnotherUserOrALinkIsRefused) {
  busy_port busy;
  const std::string theirs = folder_.path("theirs");
  const std::string good = zovtest::read_file(folder_.path("http_svr_config.json"));
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "another user's folder");
    fs::remove_all(folder_.path("config_last_good"));
    fs::remove_all(folder_.path("config_refused"));
    fs::remove_all(theirs);
    fs::remove_all(folder_.path("log"));
    folder_.write("http_svr_config.json", good);
    fs::remove(folder_.path("planted.json"));
    size_t n = started_.size();
    pid_t first = start_host();
    ASSERT_TRUE(eventually([&] { return !zovtest::read_pids(folder_.path("zovdaemon.pids")).empty(); })) << output(n);
    // Planted once the copy has kept its files.
    fs::create_directory(theirs);
    std::ofstream(theirs + "/http_svr_config.json") << good;
    std::ofstream(theirs + "/planted.json") << "{}";
    fs::remove_all(folder_.path("config_last_good"));
    if (link) {
      fs::create_directory_symlink(theirs, folder_.path("config_last_good"));
    } else {
      fs::rename(theirs, folder_.path("config_last_good"));
      for (auto &e : fs::directory_iterator(folder_.path("config_last_good")))
        ASSERT_EQ(lchown(e.path().c_str(), 4321, 4321), 0);
      ASSERT_EQ(lchown(folder_.path("config_last_good").c_str(), 4321, 4321), 0);
    }
    const std::string held = "{\"id\":\"host-test\",\"port\":" + std::to_string(busy.port) + "}";
    folder_.write("http_svr_config.json", held);
    auto reply = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/restartapp");
    EXPECT_NE(reply.body.find("\"ret\":0,"), std::string::npos) << reply.body;
    EXPECT_EQ(wait_exit(first), 0) << output(n);
    ASSERT_TRUE(eventually([&] { return running_hosts().empty(); })) << output(n);
    EXPECT_EQ(zovtest::read_file(folder_.path("http_svr_config.json")), held);
    EXPECT_FALSE(fs::exists(folder_.path("planted.json")));
    const std::string log = zovtest::read_file(folder_.path("log/zovhost.log"));
    EXPECT_NE(log.find(folder_.path("config_last_good") + " refused: "), std::string::npos) << log;
    end_watchdogs();
    fs::remove(folder_.path("zovdaemon.pids"));
  }
}
