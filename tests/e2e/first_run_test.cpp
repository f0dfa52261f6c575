// The sample site as the README tells a newcomer to try it: scripts/run.sh
// in a folder of its own, the three lines it prints pasted into a shell, a
// card swipe read from the queue, the host ended with SIGTERM, and nothing
// of the run left behind; a run whose host restarts, more than once, ended
// through the script with Ctrl+C, after which the next run comes up; and a
// site of one's own (--folder) across restarts.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "support/files.h"
#include "support/listen_port.h"
#include "support/one_cpu.h"
#include "support/processes.h"
#include "support/small_disk.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// A site (re)started by run.sh serving, or its first swipe delivered: the
// bound is for one that never does, long enough for one on a busy machine.
constexpr auto kSiteUpBound = std::chrono::seconds(180);
using namespace std::chrono_literals;
// A site run.sh starts may go this long without a sign of progress: its
// longest silent step is within a start of its private broker, which run.sh
// gives up once the broker's output has stood still for five minutes,
// saying so or trying again on new ports.
constexpr auto kSiteQuietBound = std::chrono::seconds(330);
// And this long in all: a broker's start tried again (a port lost to
// another run meanwhile) on a machine busy with other brokers' starts.
// Short of the test's ctest TIMEOUT, so that a run that never comes up is
// reported with its logs.
constexpr auto kSiteStartBound = std::chrono::minutes(18);

bool on_path(const char *program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// A child in a process group of its own, its stdout on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  bool closed = false;  // its stdout ended
  std::string pending;

  void start(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &err_file) {
    if (out >= 0) close(out);
    out = -1;
    closed = false;
    pending.clear();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) dup2(err, 2);
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      for (int fd = 3; fd < 1024; fd++) close(fd);
      // As from a terminal, whatever started this test: a background job
      // of a shell without job control inherits SIGINT and SIGQUIT ignored,
      // and a shell cannot trap a signal ignored when it started, so Ctrl+C
      // would never reach run.sh's clean-up.
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (auto &e : env) putenv(const_cast<char *>(e.c_str()));
      std::vector<char *> args;
      for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(pid, pid);
    close(fds[1]);
    out = fds[0];
  }

  // The next whole line, or false once the deadline passed or output ended.
  bool read_line(std::string *line, Clock::time_point deadline) {
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        *line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) {
        closed = true;
        return false;
      }
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for the child's end; its exit status, or -1 when it outlived
  // the deadline.
  int wait_exit(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(50 * 1000);
    }
    return -1;
  }

  // SIGTERM first, so that the child can end what it started.
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (wait_exit(Clock::now() + 60s) < 0) kill_group();
  }

  void kill_group() {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  ~Child() {
    kill_group();
    if (out >= 0) close(out);
  }
};

std::string shell_quote(const std::string &text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs one pasted line in bash; what it printed. The bound is for a line
// that never ends: a door's open waits for the controller's reply, which a
// busy machine may hold back well past the seconds it takes on a quiet one.
std::string run_shell(const std::string &line) {
  std::string out;
  FILE *p = popen(("timeout 180 bash -c " + shell_quote(line)).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Holds the sample's broker port on loopback as something that is no broker:
// a socket that listens and never answers, or one that accepts each
// connection and closes it at once. With SO_REUSEPORT, so that another copy
// of this test may hold it as well, while a broker (whose socket is made
// without it) is refused by either; when another program (another run's
// broker) has the port already, the port is just as taken.
class PortHolder {
 public:
  void hold(int port, bool accept_and_close) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Another run's holder shares the port (SO_REUSEPORT); a socket
    // without it (another site's private broker of the moment, which ends
    // with its run) is waited out, so that this run finds the port held by
    // something that is no broker, as it expects.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EADDRINUSE);
      if (std::chrono::steady_clock::now() > give_up) {
        // Held by a program that stays: the port is taken all the same.
        std::fprintf(stderr, "port %d is held by another program\n", port);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(listen(fd_, 64), 0);
    if (!accept_and_close) return;
    closer_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) close(c);
      }
    });
  }
  ~PortHolder() {
    stop_ = true;
    if (closer_.joinable()) closer_.join();
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread closer_;
};

// Processes whose command line, program or working folder lies in dir.
std::set<pid_t> processes_in(const std::string &dir) {
  std::set<pid_t> found;
  DIR *d = opendir("/proc");
  if (!d) return found;
  while (dirent *e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    std::string base = std::string("/proc/") + e->d_name;
    if (!zovtest::pid_alive(pid)) continue;  // a zombie runs nothing
    std::string cmdline = zovtest::read_file(base + "/cmdline");
    std::string cwd = zovtest::process_link(base, "cwd").string();
    std::string exe = zovtest::process_link(base, "exe").string();
    if (cmdline.find(dir) != std::string::npos || cwd.rfind(dir, 0) == 0 || exe.rfind(dir, 0) == 0) found.insert(pid);
  }
  closedir(d);
  return found;
}

// One run of run.sh: the folder of its site, and the script.
struct SiteRun {
  std::string dir;
  std::string err = "run.err";  // run.sh's standard error, in dir
  Child run;

  // The host that holds the site's lock now.
  pid_t host() const { return static_cast<pid_t>(atoi(zovtest::read_file(dir + "/zovhost.lock").c_str())); }

  // The private broker of the run, when it needed one: the Erlang VM that
  // keeps its files in the site.
  pid_t broker() const {
    for (pid_t pid : processes_in(dir))
      if (zovtest::read_file("/proc/" + std::to_string(pid) + "/comm") == "beam.smp\n") return pid;
    return -1;
  }
};

// The bound of a wait for a site run.sh starts, which moves with the signs
// the run gives of progress: a line on its console, its private broker's
// output growing or begun anew by another start. A busy machine makes each
// step slower, and only a run that stalls runs out of it.
class SiteProgress {
 public:
  explicit SiteProgress(const SiteRun &s) : s_(s) {}

  bool expired() {
    std::string now = zovtest::read_file(s_.dir + "/" + s_.err) + '\0' + zovtest::read_file(s_.dir + "/log/broker.out");
    // The broker's own log: how far its start has gone.
    std::error_code ec;
    for (fs::directory_iterator it(s_.dir + "/broker/log", ec), end; !ec && it != end; it.increment(ec))
      now += '\0' + it->path().filename().string() + ' ' + std::to_string(it->file_size(ec));
    const auto at = Clock::now();
    if (now != seen_) {
      seen_ = std::move(now);
      last_ = at;
    }
    return at - last_ > kSiteQuietBound || at - started_ > kSiteStartBound;
  }

 private:
  const SiteRun &s_;
  const Clock::time_point started_ = Clock::now();
  Clock::time_point last_ = started_;
  std::string seen_;
};

// Waits for f while the site's run makes progress.
bool wait_for_site(const SiteRun &s, const std::function<bool()> &f) {
  SiteProgress progress(s);
  while (!f()) {
    if (progress.expired()) return f();
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// Waits while the site's run makes progress until its console says `stage`;
// fails at once when the run ended first. The failure's message is the
// console.
::testing::AssertionResult wait_for_stage(const SiteRun &s, const std::string &stage) {
  const std::string console = s.dir + "/" + s.err;
  bool ended = false;
  wait_for_site(s, [&] {
    if (zovtest::read_file(console).find(stage) != std::string::npos) return true;
    return ended = !zovtest::pid_alive(s.run.pid);
  });
  const std::string text = zovtest::read_file(console);
  if (!ended && text.find(stage) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text;
}

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *tool : {"curl", "jq", "amqp-consume"})
      if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    // The site gets a broker of its own (ZOV_RUN_OWN_PORTS).
    if (!on_path("rabbitmq-server")) GTEST_SKIP() << "rabbitmq-server is not installed";
    ASSERT_NO_FATAL_FAILURE(make_site(&main_));
    site_ = main_.dir;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    build_ = fs::path(self).parent_path().parent_path().parent_path().string();  // <build>/service/tests/<test>
  }
  void TearDown() override {
    for (SiteRun *s : {&main_, &other_}) s->run.stop();
    for (SiteRun *s : {&main_, &other_}) {
      if (s->dir.empty()) continue;
      // Reported, and then ended, so that a failed run leaves nothing behind.
      for (pid_t pid : processes_in(s->dir)) {
        ADD_FAILURE() << "left running: " << pid;
        kill(pid, SIGKILL);
      }
      if (::testing::Test::HasFailure()) report_site(*s);
    }
    // After both are reported: two runs may share a site.
    for (SiteRun *s : {&main_, &other_}) {
      std::error_code ec;
      if (!s->dir.empty()) fs::remove_all(s->dir, ec);
    }
  }

  // What a failed run left to read: its console, and the last lines of its
  // service's, controller's and broker's logs, without the lines the
  // controller's status and swipes bring every second, which would hide the
  // rest.
  static void report_site(const SiteRun &s) {
    std::cerr << "--- run.sh stderr (" << s.dir << ")\n" << zovtest::read_file(s.dir + "/" + s.err);
    const struct {
      const char *file;
      std::vector<std::string> chatter;
    } logs[] = {
        {"zovhost.log", {"recv heart beat", "status has changed", "card_records->type", "ev_type ="}},
        {"gt_sim.out", {"got frame 'V'", "swiped card"}},
        {"broker.out", {}},
        {"broker.failed.out", {}},
    };
    for (const auto &l : logs) {
      if (!fs::exists(s.dir + "/log/" + l.file)) continue;
      std::istringstream in(zovtest::read_file(s.dir + "/log/" + l.file));
      std::vector<std::string> kept;
      size_t dropped = 0;
      for (std::string line; std::getline(in, line);) {
        bool noise = false;
        for (const std::string &c : l.chatter) noise = noise || line.find(c) != std::string::npos;
        if (noise) {
          dropped++;
        } else {
          kept.push_back(line);
        }
      }
      std::cerr << "--- " << l.file << " (last lines; " << dropped << " status and swipe lines left out)\n";
      print_last(kept, 40);
    }
    // The private broker's own log: where its start stood.
    std::error_code ec;
    for (fs::directory_iterator it(s.dir + "/broker/log", ec), end; !ec && it != end; it.increment(ec)) {
      std::istringstream in(zovtest::read_file(it->path().string()));
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      std::cerr << "--- broker/log/" << it->path().filename().string() << " (last lines of " << lines.size() << ")\n";
      print_last(lines, 20);
    }
  }

  static void print_last(const std::vector<std::string> &lines, size_t n) {
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); i++) std::cerr << lines[i] << "\n";
  }

  static void make_site(SiteRun *s) {
    char tmpl[] = "/tmp/zov-first-run.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    s->dir = tmpl;
    // The private broker runs as its own user and keeps its files here.
    chmod(s->dir.c_str(), 0755);
  }

  // Starts run.sh on the sample site in s->dir, with env besides the build's.
  void start_run(SiteRun *s, const std::vector<std::string> &env) {
    std::vector<std::string> all = {"ZOV_RUN_BUILD=" + build_, "ZOV_SAMPLE_DIR=" + s->dir, "QT_QPA_PLATFORM=offscreen"};
    all.insert(all.end(), env.begin(), env.end());
    s->run.start({"bash", ZOV_SOURCE_DIR "/scripts/run.sh"}, all, s->dir + "/" + s->err);
  }

  // The three lines run.sh prints once its site is up.
  static void read_lines(SiteRun *s, std::vector<std::string> *lines) {
    // The three lines follow "Try"; the site is up once they are printed.
    lines->clear();
    std::string line;
    bool trying = false;
    // A private broker's start alone may take minutes on a busy machine,
    // and be tried again: waited for while the run makes progress.
    SiteProgress progress(*s);
    while (lines->size() < 3 && !s->run.closed && !progress.expired()) {
      if (!s->run.read_line(&line, Clock::now() + 1s)) continue;
      if (line.rfind("Try", 0) == 0) trying = true;
      if (trying && line.rfind("  ", 0) == 0) lines->push_back(line.substr(2));
    }
    ASSERT_EQ(lines->size(), 3u) << "run.sh never printed its three lines";
    ASSERT_EQ((*lines)[0].rfind("curl ", 0), 0u) << (*lines)[0];
    ASSERT_EQ((*lines)[1].rfind("curl ", 0), 0u) << (*lines)[1];
    ASSERT_EQ((*lines)[2].rfind("amqp-consume ", 0), 0u) << (*lines)[2];
  }

  // Starts run.sh on the site with ports of its own; the three lines it
  // prints once the site is up.
  void start_site(std::vector<std::string> *lines, const std::vector<std::string> &env = {"ZOV_RUN_OWN_PORTS=1"}) {
    start_run(&main_, env);
    read_lines(&main_, lines);
  }

  // A site with ports of its own and the tests' broker, where there is one:
  // a private broker's start takes minutes on a busy machine, and only the
  // runs that end during that start, or that are about the private broker,
  // need one. Without the tests' broker, a private one.
  static std::vector<std::string> tests_broker_env() {
    const char *amqp = getenv("ZOV_AMQP_PORT");
    if (!amqp) return {"ZOV_RUN_OWN_PORTS=1"};
    return {"ZOV_RUN_PORTS=" + std::to_string(zovtest::listen_port()) + " " + std::to_string(zovtest::listen_port()) +
            " " + std::to_string(zovtest::listen_port()) + " " + amqp};
  }

  pid_t site_host() { return main_.host(); }
  pid_t site_broker() { return main_.broker(); }

  // The exit status of a run that ends by itself, waited for while it
  // makes progress; a run that stalls is stopped (-1), so that the next
  // row starts on a site no run holds.
  static int wait_run_end(SiteRun *s) {
    int status = -1;
    wait_for_site(*s, [&] { return (status = s->run.wait_exit(Clock::now() + 200ms)) != -1; });
    if (status == -1) s->run.stop();
    return status;
  }

  // run.sh ends with status, and nothing of its run is left: no host, no
  // simulator, no private broker.
  static void expect_run_ended(SiteRun *s, int status, pid_t broker) {
    EXPECT_EQ(s->run.wait_exit(Clock::now() + 90s), status);
    auto gone_by = Clock::now() + 30s;
    std::set<pid_t> left = processes_in(s->dir);
    while (!left.empty() && Clock::now() < gone_by) {
      usleep(200 * 1000);
      left = processes_in(s->dir);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the run are still there";
    if (broker > 0) {
      while (kill(broker, 0) == 0 && Clock::now() < gone_by) usleep(200 * 1000);
      EXPECT_NE(kill(broker, 0), 0) << "the private broker still runs";
    }
  }
  void expect_run_ended(int status, pid_t broker) { expect_run_ended(&main_, status, broker); }

  // Restarts the site's host through /restartapp: a new copy takes the lock
  // and serves again while run.sh runs on.
  void restart_once(const std::string &base, const std::function<bool()> &serves) {
    pid_t before = site_host();
    ASSERT_GT(before, 0);
    EXPECT_EQ(run_shell("curl -s -X POST " + base + "/restartapp"), "{\"ret\":0, \"content\":{}}");
    auto until = Clock::now() + kSiteUpBound;
    bool up = false;
    while (!up && Clock::now() < until) {
      pid_t now = site_host();
      up = now > 0 && now != before && kill(now, 0) == 0 && serves();
      if (!up) usleep(200 * 1000);
    }
    ASSERT_TRUE(up) << "no new host served after the restart";
    EXPECT_EQ(waitpid(run_.pid, nullptr, WNOHANG), 0) << "run.sh ended with the host it started";
  }
  void restart_twice(const std::string &base, const std::function<bool()> &serves) {
    for (int restart = 1; restart <= 2; restart++) {
      SCOPED_TRACE("restart " + std::to_string(restart));
      ASSERT_NO_FATAL_FAILURE(restart_once(base, serves));
    }
  }

  SiteRun main_, other_;
  Child &run_ = main_.run;
  std::string site_, build_;
};

// The base URL of the site's HTTP routes, as the first pasted line names it.
std::string base_url(const std::string &curl_line) {
  size_t from = curl_line.find("http://");
  size_t to = curl_line.find("/doorserver/");
  return from == std::string::npos || to == std::string::npos ? "" : curl_line.substr(from, to - from);
}

// The pasted amqp-consume line reads a swipe of gate-a from the queue.
void expect_swipe_read(const std::string &consume_line, const std::string &site) {
  Child reader;
  reader.start({"bash", "-c", consume_line}, {}, site + "/reader.err");
  std::string text;
  bool swipe = false;
  auto until = Clock::now() + kSiteUpBound;
  while (!swipe && reader.read_line(&text, until))
    swipe = text.find("\"event\":10044") != std::string::npos &&
            text.find("\"parent\":{\"id\":\"gate-a\"}") != std::string::npos;
  EXPECT_TRUE(swipe) << "no swipe reached the queue; last text: " << text << "\n"
                     << zovtest::read_file(site + "/reader.err");
}

// The three pasted lines do what the README says.
void expect_readme_lines(const std::vector<std::string> &lines, const std::string &site) {
  // 1: the door opens.
  EXPECT_EQ(run_shell(lines[0]), "{\"ret\":0, \"content\":{}}");

  // 2: the panel's partitions, each with the state the panel reports.
  std::string partitions = run_shell(lines[1]);
  json_object *reply = json_tokener_parse(partitions.c_str());
  ASSERT_NE(reply, nullptr) << partitions;
  EXPECT_EQ(json_object_get_field_int(reply, "ret", -1), 0) << partitions;
  json_object *content = nullptr, *partions = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(reply, "content", &content)) << partitions;
  json_object *panel = json_object_array_get_idx(content, 0);
  ASSERT_NE(panel, nullptr) << partitions;
  EXPECT_STREQ(json_object_get_field_string(panel, "host_id"), "panel-1");
  ASSERT_TRUE(json_object_object_get_ex(panel, "partions", &partions)) << partitions;
  ASSERT_EQ(json_object_array_length(partions), 2u) << partitions;
  for (size_t i = 0; i < 2; i++) {
    json_object *p = json_object_array_get_idx(partions, i);
    EXPECT_EQ(json_object_get_field_int(p, "ch", -1), static_cast<int>(i) + 1) << partitions;
    EXPECT_STREQ(json_object_get_field_string(p, "status"), "disarmed") << partitions;
  }
  json_object_put(reply);

  // 3: a swipe of the controller's, read from the queue.
  expect_swipe_read(lines[2], site);
}

}  // namespace

// The port a pasted amqp-consume line names, 0 when none.
int amqp_port(const std::string &line) {
  size_t at = line.find("--port=");
  return at == std::string::npos ? 0 : atoi(line.c_str() + at + 7);
}

// Run after run on one site, as a newcomer goes: the first as the README
// tells, ended at the host; then one whose host restarts, more than once
// (/restartapp, as the tray and a settings save with restart do: a new
// process the script did not start), ended by SIGINT to the script alone,
// as Ctrl+C; then the next, which comes up after it and which SIGTERM to
// the script ends. The site takes ports of its own, and a broker of its own
// at the sample's port 5672 unless something holds that: the first two runs
// find it held by something that is no broker, and the site's broker and
// both of its links go elsewhere, as the pasted line says.
TEST_F(FirstRun, SampleSiteAsTheReadmeDescribesIt) {
  enum Hold { kNothing, kSilent, kClosing };
  const struct {
    const char *what;
    Hold hold;      // what holds port 5672 during the run (besides others)
    bool readme;    // the pasted lines, the console and the log checked
    int restarts;   // through /restartapp before the end
    bool end_host;  // the signal goes to the host that runs, else to run.sh
    int sig;
    int status;  // run.sh's exit status
  } runs[] = {
      {"as the README tells, 5672 silent, ended at the host", kSilent, true, 0, true, SIGTERM, 0},
      {"5672 closing at once, restarted twice, then Ctrl+C to the script", kClosing, false, 2, false, SIGINT, 130},
      {"the next run, ended by SIGTERM to the script", kNothing, false, 0, false, SIGTERM, 143},
  };
  for (const auto &r : runs) {
    SCOPED_TRACE(r.what);
    PortHolder holder;
    if (r.hold != kNothing) {
      ASSERT_NO_FATAL_FAILURE(holder.hold(5672, r.hold == kClosing));
    }
    std::vector<std::string> lines;
    // The rows about the private broker's port have one; the last row is
    // about the run after them.
    ASSERT_NO_FATAL_FAILURE(
        start_site(&lines, r.hold == kNothing ? tests_broker_env() : std::vector<std::string>{"ZOV_RUN_OWN_PORTS=1"}));
    // The pasted line names the broker the site's two links were given.
    const int broker_port = amqp_port(lines[2]);
    EXPECT_GT(broker_port, 0) << lines[2];
    if (r.hold != kNothing) {
      EXPECT_NE(broker_port, 5672) << lines[2];
    }
    json_object *mq = json_object_from_file(std::string(site_ + "/mq_config.json").c_str());
    json_object *alarm = json_object_from_file(std::string(site_ + "/alarm_config.json").c_str());
    json_object *queue = nullptr;
    ASSERT_TRUE(mq && alarm && json_object_object_get_ex(alarm, "alarm_queue", &queue));
    EXPECT_EQ(json_object_get_field_int(mq, "port", -1), broker_port);
    EXPECT_EQ(json_object_get_field_int(queue, "port", -1), broker_port);
    json_object_put(mq);
    json_object_put(alarm);
    if (r.readme) {
      ASSERT_NO_FATAL_FAILURE(expect_readme_lines(lines, site_));
    }
    if (r.restarts) {
      const std::string base = base_url(lines[0]);
      ASSERT_FALSE(base.empty()) << lines[0];
      // Served again once the new copy has its controller back.
      ASSERT_NO_FATAL_FAILURE(restart_twice(base, [&] {
        return run_shell("curl -s --max-time 2 " + base + "/doorserver/onlinestatus").find("\"status\": 1") !=
               std::string::npos;
      }));
    }
    EXPECT_EQ(run_shell(lines[0]), "{\"ret\":0, \"content\":{}}");

    pid_t host = site_host();
    ASSERT_GT(host, 0) << "zovhost.lock: " << zovtest::read_file(site_ + "/zovhost.lock");
    EXPECT_TRUE(processes_in(site_).count(host)) << "the host does not run from the site";
    // The script alone, not its process group: after a restart the script
    // itself must end the host that runs then.
    ASSERT_EQ(kill(r.end_host ? host : run_.pid, r.sig), 0);
    expect_run_ended(r.status, site_broker());
    if (!r.readme) continue;

    // The console: one line per stage and what needs attention, never the
    // service's info lines (a controller's heartbeat every second among
    // them), which are all in the log file.
    std::string console = zovtest::read_file(site_ + "/run.err");
    for (const char *stage : {"[1/3] ", "[2/3] starting the simulated GT controller", "[3/3] starting the service"})
      EXPECT_NE(console.find(stage), std::string::npos) << stage << "\n" << console;
    EXPECT_EQ(console.find("[info] "), std::string::npos) << console;

    // No start-up failure in the service's log.
    std::string log = zovtest::read_file(site_ + "/log/zovhost.log");
    EXPECT_NE(log.find("[info] "), std::string::npos);
    EXPECT_NE(log.find("door startup ok"), std::string::npos);
    EXPECT_NE(log.find("alarm startup ok"), std::string::npos);
    EXPECT_NE(log.find("lockgate_bussiness startup ok"), std::string::npos);
    EXPECT_EQ(log.find("startup err"), std::string::npos);
    EXPECT_EQ(log.find("[fatal]"), std::string::npos);
  }
}

namespace {

// The port of a URL's "http://host:port".
int url_port(const std::string &url) {
  size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : atoi(url.c_str() + colon + 1);
}

// Process pid holds a socket that listens on TCP port.
bool listens(pid_t pid, int port) {
  std::string sockets = run_shell("ss -Hltnp '( sport = :" + std::to_string(port) + " )'");
  return pid > 0 && sockets.find("pid=" + std::to_string(pid) + ",") != std::string::npos;
}

// The simulated controller the run started in its site.
pid_t site_sim(const std::string &dir) {
  for (pid_t pid : processes_in(dir)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::path(dir + "/sim/gt_sim")) return pid;
  }
  return -1;
}

// The controller's port as the site's service was told it.
int site_controller_port(const std::string &dir) {
  json_object *doors = json_object_from_file(std::string(dir + "/door_config.json").c_str());
  json_object *ctrls = nullptr;
  int port = 0;
  if (doors && json_object_object_get_ex(doors, "door_ctrls", &ctrls) && json_object_array_length(ctrls) > 0)
    port = json_object_get_field_int(json_object_array_get_idx(ctrls, 0), "port", 0);
  json_object_put(doors);
  return port;
}

// Door opens the site's controller has been sent, as it logs them.
size_t opens_seen(const std::string &dir) {
  std::string out = zovtest::read_file(dir + "/log/gt_sim.out");
  size_t n = 0;
  for (size_t at = out.find("got frame ','"); at != std::string::npos; at = out.find("got frame ','", at + 1)) n++;
  return n;
}

// Each of two sites is served by its own run: its printed lines name ports
// its own host, controller and broker listen on, its curl line opens a door
// of its own controller, not the other's, and its amqp-consume line reads
// the swipes of its own service's broker.
void expect_own_site(const SiteRun &site, const std::vector<std::string> &lines, const SiteRun &other) {
  SCOPED_TRACE(site.dir);
  const int http = url_port(base_url(lines[0]));
  // Each looked at again for a while: a listing may not name a port's owner
  // yet, and a broker start the run gave up may still be ending beside the
  // one that serves.
  auto listens_soon = [](auto pid_of, int port) {
    return zovtest::wait_until([&] { return listens(pid_of(), port); }, 60s);
  };
  EXPECT_TRUE(listens_soon([&] { return site.host(); }, http)) << "the host does not serve " << lines[0];
  EXPECT_TRUE(listens_soon([&] { return site_sim(site.dir); }, site_controller_port(site.dir)))
      << "the controller is not the site's own";
  EXPECT_TRUE(listens_soon([&] { return site.broker(); }, amqp_port(lines[2])))
      << "the broker is not the site's own: " << lines[2];
  const size_t own = opens_seen(site.dir), others = opens_seen(other.dir);
  EXPECT_EQ(run_shell(lines[0]), "{\"ret\":0, \"content\":{}}");
  EXPECT_TRUE(zovtest::wait_until([&] { return opens_seen(site.dir) > own; }, 30s))
      << "the site's own controller got no open";
  EXPECT_EQ(opens_seen(other.dir), others) << "the other site's controller got the open";
  expect_swipe_read(lines[2], site.dir);
}

}  // namespace

// Two sample sites started close together, from one build, on the same
// sample ports (ZOV_RUN_PORTS): the second starts while the first starts
// its private broker, when both have chosen their ports and neither has
// bound them, or once the first's broker serves and its controller and
// service are about to bind, or once the first site is up. Whichever binds
// a port second moves; the second does not take the first's private broker
// for one that answers, nor cut the first's service off its controller as
// it looks for free ports. Each comes up as its own site, and ending the
// first (Ctrl+C) leaves the second working. Each row is a test of its own:
// each starts two private brokers, minutes on a busy machine.
const struct {
  const char *name;
  const char *what;
  const char *after;  // the first run's console line the second waits for;
                      // none: the second starts once the first is up
} kTwoSitesRows[] = {
    {"AsTheFirstStartsItsBroker", "the second started as the first starts its broker", "starting a private RabbitMQ"},
    {"OnceTheFirstsBrokerServes", "the second started once the first's broker serves",
     "starting the simulated GT controller"},
    {"OnceTheFirstServes", "the second started once the first serves", nullptr},
};

class TwoSitesStartedTogether : public FirstRun, public ::testing::WithParamInterface<size_t> {};

TEST_P(TwoSitesStartedTogether, ServeEachItsOwn) {
  const auto &r = kTwoSitesRows[GetParam()];
  std::string ports;
  for (int i = 0; i < 4; i++) {
    const int port = zovtest::listen_port();
    ASSERT_GT(port, 0);
    ports += (i ? " " : "") + std::to_string(port);
  }
  const std::vector<std::string> env = {"ZOV_RUN_PORTS=" + ports};
  SCOPED_TRACE(r.what);
  ASSERT_NO_FATAL_FAILURE(make_site(&other_));
  start_run(&main_, env);
  std::vector<std::string> first, second;
  size_t first_log = 0;  // of the first site's log, what was written before the second started
  if (r.after) {
    ASSERT_TRUE(wait_for_stage(main_, r.after));
  } else {
    ASSERT_NO_FATAL_FAILURE(read_lines(&main_, &first));
    first_log = zovtest::read_file(main_.dir + "/log/zovhost.log").size();
  }
  start_run(&other_, env);
  if (r.after) {
    ASSERT_NO_FATAL_FAILURE(read_lines(&main_, &first));
  }
  ASSERT_NO_FATAL_FAILURE(read_lines(&other_, &second));
  if (!r.after) {
    // The first site's service kept its link to its controller while the
    // second run chose its ports and came up.
    const std::string log = zovtest::read_file(main_.dir + "/log/zovhost.log");
    EXPECT_EQ(log.find("client door gt disconnected", first_log), std::string::npos) << log.substr(first_log);
  }
  EXPECT_NE(base_url(first[0]), base_url(second[0]));
  EXPECT_NE(amqp_port(first[2]), amqp_port(second[2]));
  EXPECT_NE(site_controller_port(main_.dir), site_controller_port(other_.dir));
  ASSERT_NO_FATAL_FAILURE(expect_own_site(main_, first, other_));
  ASSERT_NO_FATAL_FAILURE(expect_own_site(other_, second, main_));
  if (!r.after || std::string(r.after).find("controller") != std::string::npos) {
    EXPECT_NE(zovtest::read_file(other_.dir + "/run.err").find("another run's private one"), std::string::npos)
        << zovtest::read_file(other_.dir + "/run.err");
  }

  // Ctrl+C to the first run ends its site, broker included; the second
  // serves on with its own.
  const pid_t first_broker = main_.broker();
  ASSERT_EQ(kill(main_.run.pid, SIGINT), 0);
  expect_run_ended(&main_, 130, first_broker);
  EXPECT_TRUE(listens(other_.host(), url_port(base_url(second[0]))));
  EXPECT_EQ(run_shell(second[0]), "{\"ret\":0, \"content\":{}}");
  expect_swipe_read(second[2], other_.dir);
  const pid_t second_broker = other_.broker();
  ASSERT_EQ(kill(other_.run.pid, SIGTERM), 0);
  expect_run_ended(&other_, 143, second_broker);
}

INSTANTIATE_TEST_SUITE_P(FirstRun, TwoSitesStartedTogether, ::testing::Range<size_t>(0, std::size(kTwoSitesRows)),
                         [](const ::testing::TestParamInfo<size_t> &row) { return kTwoSitesRows[row.param].name; });

namespace {

// The processes whose environment holds text (the private broker's start
// and the broker know their node by RABBITMQ_NODENAME). Erlang's port
// mapper, which the first node on the machine starts and every node shares,
// is no part of a broker.
std::set<pid_t> processes_with_env(const std::string &text) {
  std::set<pid_t> found;
  DIR *d = opendir("/proc");
  if (!d) return found;
  while (dirent *e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (!zovtest::pid_alive(pid)) continue;
    if (zovtest::read_file(std::string("/proc/") + e->d_name + "/comm") == "epmd\n") continue;
    std::string env = zovtest::read_file(std::string("/proc/") + e->d_name + "/environ");
    for (char &c : env) c = c == '\0' ? '\n' : c;
    if (("\n" + env).find("\n" + text) != std::string::npos) found.insert(pid);
  }
  closedir(d);
  return found;
}

// The site's configuration files that its service reads.
std::vector<std::string> site_configs(const std::string &dir) {
  std::vector<std::string> texts;
  for (const char *name : {"http_svr_config.json", "http_svr_jielink_config.json", "door_config.json", "mq_config.json",
                           "alarm_config.json"})
    texts.push_back(zovtest::read_file(dir + "/" + name));
  return texts;
}

}  // namespace

// One site, one run: a second run.sh on the site a run serves, or started at
// the same moment as that run, ends at once, names the run that has the site
// (its pid, and how to end it) and changes nothing of it; the first serves
// on, and Ctrl+C ends it and leaves nothing. A run killed outright holds the
// site no longer, and what it started ends with it, with no next run to end
// it (its broker too, killed alone, with its process group, or while its
// broker starts); the next run comes up.
TEST_F(FirstRun, ASecondRunOfOneSiteLeavesTheFirstAlone) {
  enum Case { kWhileUp, kAtOnce, kAfterKill, kAfterGroupKill, kKilledStartingBroker };
  const struct {
    const char *what;
    Case c;
  } rows[] = {
      {"a second run while the first serves; then Ctrl+C to the first", kWhileUp},
      {"two runs started at the same moment", kAtOnce},
      {"the next run once the first was killed with SIGKILL (its watcher ends its host)", kAfterKill},
      {"the next run once the first was killed with its process group", kAfterGroupKill},
      {"the next run once the first was killed while its broker started (no watcher yet)", kKilledStartingBroker},
  };
  other_.dir = main_.dir;
  other_.err = "run2.err";
  // Only the run killed while its broker starts needs a private one.
  const std::vector<std::string> env = tests_broker_env(), private_broker = {"ZOV_RUN_OWN_PORTS=1"};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    for (SiteRun *s : {&main_, &other_}) {
      std::error_code ec;
      fs::remove(s->dir + "/" + s->err, ec);
    }
    std::vector<std::string> lines;
    if (r.c == kAtOnce) {
      start_run(&main_, env);
      start_run(&other_, env);
      const pid_t pids[] = {main_.run.pid, other_.run.pid};
      SiteRun *refused = nullptr;
      int status = -1;
      auto until = Clock::now() + 150s;
      while (!refused && Clock::now() < until) {
        for (SiteRun *s : {&main_, &other_}) {
          status = s->run.wait_exit(Clock::now() + 100ms);
          if (status >= 0) {
            refused = s;
            break;
          }
        }
      }
      ASSERT_NE(refused, nullptr) << "neither run ended";
      SiteRun *up = refused == &main_ ? &other_ : &main_;
      const pid_t up_pid = refused == &main_ ? pids[1] : pids[0];
      const std::string said = zovtest::read_file(refused->dir + "/" + refused->err);
      EXPECT_EQ(status, 1) << said;
      EXPECT_NE(said.find("run.sh, pid " + std::to_string(up_pid) + ";"), std::string::npos) << said;
      ASSERT_NO_FATAL_FAILURE(read_lines(up, &lines));
      EXPECT_EQ(run_shell(lines[0]), "{\"ret\":0, \"content\":{}}");
      const pid_t broker = up->broker();
      ASSERT_EQ(kill(up->run.pid, SIGTERM), 0);
      expect_run_ended(up, 143, broker);
      continue;
    }

    if (r.c == kKilledStartingBroker) {
      start_run(&main_, private_broker);
      const std::string node = "RABBITMQ_NODENAME=zovrun" + std::to_string(main_.run.pid) + "x";
      ASSERT_TRUE(zovtest::wait_until([&] { return !processes_with_env(node).empty(); }, 150s))
          << "the broker never started\n"
          << zovtest::read_file(main_.dir + "/" + main_.err);
      ASSERT_EQ(kill(main_.run.pid, SIGKILL), 0);
      EXPECT_EQ(main_.run.wait_exit(Clock::now() + 30s), 128 + SIGKILL);
      EXPECT_TRUE(zovtest::wait_until([&] { return processes_with_env(node).empty(); }, 30s))
          << "the killed run's broker still runs: " << processes_with_env(node).size() << " processes";
      start_run(&other_, env);
      ASSERT_NO_FATAL_FAILURE(read_lines(&other_, &lines));
      const pid_t next_broker = other_.broker();
      ASSERT_EQ(kill(other_.run.pid, SIGTERM), 0);
      expect_run_ended(&other_, 143, next_broker);
      continue;
    }

    start_run(&main_, env);
    ASSERT_NO_FATAL_FAILURE(read_lines(&main_, &lines));
    const pid_t host = main_.host(), broker = main_.broker();
    const bool own_broker = env[0] == private_broker[0];
    ASSERT_TRUE(zovtest::pid_alive(host));
    if (own_broker) {
      ASSERT_TRUE(zovtest::pid_alive(broker)) << "the site has no private broker";
    }

    if (r.c == kWhileUp) {
      const std::vector<std::string> configs = site_configs(main_.dir);
      start_run(&other_, env);
      EXPECT_EQ(wait_run_end(&other_), 1) << "the second run did not end by itself";
      const std::string said = zovtest::read_file(other_.dir + "/" + other_.err);
      const std::string first = std::to_string(main_.run.pid);
      EXPECT_NE(said.find("is run by another run.sh, pid " + first +
                          "; end that run first (Ctrl+C in its terminal, or: kill " + first + ")"),
                std::string::npos)
          << said;
      EXPECT_EQ(said.find("[1/"), std::string::npos) << "the second run went on: " << said;
      EXPECT_EQ(site_configs(main_.dir), configs) << "the second run rewrote the site's configuration";
      if (own_broker) {
        EXPECT_TRUE(fs::exists(main_.dir + "/broker/mnesia")) << "the second run removed the broker's folder";
        EXPECT_TRUE(zovtest::pid_alive(broker));
      }
      EXPECT_EQ(main_.host(), host);
      EXPECT_EQ(run_shell(lines[0]), "{\"ret\":0, \"content\":{}}");
      expect_swipe_read(lines[2], main_.dir);

      ASSERT_EQ(kill(main_.run.pid, SIGINT), 0);
      expect_run_ended(&main_, 130, broker);
      continue;
    }

    // Killed outright: the script alone, or the script and everything in its
    // process group (its watcher, host and controller). Its host ends with
    // it all the same, which its watcher ends when the script was killed
    // alone (and a private broker, in a session of its own, where the run
    // has one).
    ASSERT_EQ(kill(r.c == kAfterKill ? main_.run.pid : -main_.run.pid, SIGKILL), 0);
    EXPECT_EQ(main_.run.wait_exit(Clock::now() + 30s), 128 + SIGKILL);
    EXPECT_TRUE(zovtest::wait_until([&] { return !zovtest::pid_alive(host) && !zovtest::pid_alive(broker); }, 40s))
        << "the killed run's " << (zovtest::pid_alive(host) ? "host" : "broker") << " still runs";
    start_run(&other_, env);
    std::vector<std::string> next;
    ASSERT_NO_FATAL_FAILURE(read_lines(&other_, &next));
    EXPECT_EQ(run_shell(next[0]), "{\"ret\":0, \"content\":{}}");
    const pid_t next_broker = other_.broker();
    ASSERT_EQ(kill(other_.run.pid, SIGTERM), 0);
    expect_run_ended(&other_, 143, next_broker);
  }
}

// However a run ends, at whatever stage, nothing it started is left, and
// nothing has to end it later: the end of its terminal (SIGHUP to its
// process group), Ctrl+C, or SIGKILL to the script alone or to its group,
// while its private broker starts, while its controller or its service
// starts, or once it serves. No process runs from the site, none of its
// broker's node (the broker's scripts, its Erlang VM, its port mapper) is
// left, and the next run comes up.
TEST_F(FirstRun, AnEndAtAnyStageLeavesNothing) {
  const char *broker = "starting a private RabbitMQ", *controller = "starting the simulated GT controller",
             *service = "starting the service";
  const struct {
    const char *what;
    const char *stage;  // the console line the signal follows; none: once the site serves
    int sig;
    bool group;  // to the script's process group, else to the script alone
  } rows[] = {
      {"the terminal's end while the broker starts", broker, SIGHUP, true},
      {"the terminal's end while the controller starts", controller, SIGHUP, true},
      {"the terminal's end while the service starts", service, SIGHUP, true},
      {"the terminal's end once the site serves", nullptr, SIGHUP, true},
      {"Ctrl+C while the broker starts", broker, SIGINT, true},
      {"SIGKILL to the script while the broker starts", broker, SIGKILL, false},
      {"SIGKILL to the script while the service starts", service, SIGKILL, false},
  };
  const std::vector<std::string> env = {"ZOV_RUN_OWN_PORTS=1"};
  // Past the broker's stage, the tests' own broker where there is one: a
  // private broker's start takes minutes on a busy machine, and those rows
  // are about the controller and the host.
  const char *amqp = getenv("ZOV_AMQP_PORT");
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    std::error_code ec;
    fs::remove(main_.dir + "/" + main_.err, ec);
    if (r.stage != broker && amqp) {
      start_run(&main_, tests_broker_env());
    } else {
      start_run(&main_, env);
    }
    const std::string node = "RABBITMQ_NODENAME=zovrun" + std::to_string(main_.run.pid) + "x";
    if (r.stage) {
      ASSERT_TRUE(wait_for_stage(main_, r.stage));
      if (r.stage == broker) {
        // Inside the broker's start: its programs run, and it does not serve yet.
        ASSERT_TRUE(zovtest::wait_until([&] { return !processes_with_env(node).empty(); }, 60s))
            << "the broker never started";
      }
    } else {
      std::vector<std::string> lines;
      ASSERT_NO_FATAL_FAILURE(read_lines(&main_, &lines));
    }
    ASSERT_EQ(kill(r.group ? -main_.run.pid : main_.run.pid, r.sig), 0);
    EXPECT_EQ(main_.run.wait_exit(Clock::now() + 90s), 128 + r.sig);
    std::set<pid_t> left, node_left;
    const bool gone = zovtest::wait_until(
        [&] {
          left = processes_in(main_.dir);
          node_left = processes_with_env(node);
          return left.empty() && node_left.empty();
        },
        40s);
    if (!gone) {
      for (pid_t pid : left) ADD_FAILURE() << "left running from the site: " << pid;
      for (pid_t pid : node_left)
        ADD_FAILURE() << "left running of the broker's node: " << pid << " "
                      << zovtest::read_file("/proc/" + std::to_string(pid) + "/comm");
      report_site(main_);
    }
  }
  std::vector<std::string> lines;
  start_run(&main_, tests_broker_env());
  ASSERT_NO_FATAL_FAILURE(read_lines(&main_, &lines));
  EXPECT_EQ(run_shell(lines[0]), "{\"ret\":0, \"content\":{}}");
  const pid_t next_broker = main_.broker();
  ASSERT_EQ(kill(main_.run.pid, SIGTERM), 0);
  expect_run_ended(143, next_broker);
}

// A broker that answers at the site's broker port and is no run's private
// one (here the tests' own) is the site's broker as it is: no private one
// starts, and the site's swipes reach it; it still serves once the run ends.
TEST_F(FirstRun, BrokerThatAnswersIsUsedAsItIs) {
  const char *amqp = getenv("ZOV_AMQP_PORT");
  if (!amqp) GTEST_SKIP() << "no test broker (scripts/test.sh starts one)";
  std::string ports = std::to_string(zovtest::listen_port()) + " " + std::to_string(zovtest::listen_port()) + " " +
                      std::to_string(zovtest::listen_port()) + " " + amqp;
  start_run(&main_, {"ZOV_RUN_PORTS=" + ports});
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(read_lines(&main_, &lines));
  EXPECT_EQ(amqp_port(lines[2]), atoi(amqp)) << lines[2];
  std::string console = zovtest::read_file(site_ + "/run.err");
  EXPECT_NE(console.find("a broker answers at 127.0.0.1:" + std::string(amqp) + "; the site uses it"),
            std::string::npos)
      << console;
  EXPECT_FALSE(fs::exists(site_ + "/broker")) << "a private broker was started";
  expect_swipe_read(lines[2], site_);
  ASSERT_EQ(kill(run_.pid, SIGTERM), 0);
  expect_run_ended(143, 0);
  EXPECT_EQ(run_shell("timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::string(amqp) +
                      "; printf \"AMQP\\x00\\x00\\x09\\x01\" >&3; head -c 1 <&3 | od -An -tx1'"),
            " 01\n")
      << "the broker ended with the run";
}

namespace {

// Writes an executable script.
void write_script(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// A folder of stand-ins for programs the run calls, put first on its PATH;
// it goes with the object. `dir` is empty when it could not be made.
struct Shims {
  std::string dir;
  Shims() {
    char tmpl[] = "/tmp/zov-first-run-path.XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
  }
  ~Shims() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  std::string path_env() const { return "PATH=" + dir + ":" + getenv("PATH"); }
};

// Where the program a stand-in passes its calls on to stands.
std::string real_program(const char *name) {
  return run_shell(std::string("command -v ") + name + " | tr -d '\\n'");
}

}  // namespace

// What the run looks at may be caught half-way, by its own programs or by
// another run's: ss reads the processes' descriptors before it lists the
// sockets, so a socket that starts listening in between is listed without
// its owner; and a port found free for the broker's node may be taken by
// another run's broker or rabbitmqctl before the broker binds it. Neither
// ends the run's wait for its site, nor its broker's start: the site comes
// up, its door opens, and Ctrl+C ends it with nothing left. Nor does a
// broker's boot that fails once for a cause the run cannot name (a busy
// machine's time-out): it is tried once more, and a second such end ends
// the run with the broker's words kept. Stand-ins on PATH bring each about:
// an ss whose first listing of each listening port names no owner, and a
// rabbitmq-server whose first start finds its node's port held, or ends.
TEST_F(FirstRun, AHalfWayLookIsTakenAgain) {
  enum Case { kOwnerNotYetListed, kNodePortTaken, kBootEndsOnce, kBootAlwaysEnds };
  const struct {
    const char *what;
    Case c;
  } rows[] = {
      {"the first listing of each listening port names no owner", kOwnerNotYetListed},
      {"the broker's first start finds its node's port held", kNodePortTaken},
      {"the broker's first start ends before it serves", kBootEndsOnce},
      {"every start of the broker ends before it serves", kBootAlwaysEnds},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const Shims stand_ins;
    ASSERT_FALSE(stand_ins.dir.empty());
    const std::string &shims = stand_ins.dir;
    std::error_code ec;
    fs::remove(site_ + "/run.err", ec);
    if (r.c == kOwnerNotYetListed) {
      fs::create_directory(shims + "/marks");
      write_script(shims + "/ss",
                   "#!/bin/bash\n"
                   "out=$(" +
                       real_program("ss") +
                       " \"$@\"); rc=$?\n"
                       "if [[ $1 == -*p* && -n $out ]]; then\n"
                       "  mark=" +
                       shims +
                       "/marks/$(printf '%s' \"$*\" | md5sum | cut -c1-32)\n"
                       "  if [ ! -e \"$mark\" ]; then : >\"$mark\"; out=$(sed 's/ *users:(.*)//' <<<\"$out\"); fi\n"
                       "fi\n"
                       "[ -z \"$out\" ] || printf '%s\\n' \"$out\"\n"
                       "exit $rc\n");
    } else if (r.c == kBootEndsOnce || r.c == kBootAlwaysEnds) {
      write_script(shims + "/rabbitmq-server",
                   "#!/bin/bash\n"
                   "echo start >>" +
                       shims + "/starts\n" +
                       (r.c == kBootEndsOnce ? "[ \"$(wc -l <" + shims +
                                                   "/starts)\" = 1 ] || exec "
                                                   "/usr/lib/rabbitmq/bin/rabbitmq-server "
                                                   "\"$@\"\n"
                                             : std::string()) +
                       "echo 'boot failed: timeout_waiting_for_tables'\n"
                       "exit 1\n");
    } else {
      if (!on_path("perl")) {
        std::cout << "skipped, needs perl: " << r.what << "\n";
        continue;
      }
      // The first start holds the node's port (RABBITMQ_DIST_PORT) on a
      // socket the broker inherits, so that its own listen there fails.
      write_script(
          shims + "/rabbitmq-server",
          "#!/bin/bash\n"
          "echo start >>" +
              shims +
              "/starts\n"
              "real=/usr/lib/rabbitmq/bin/rabbitmq-server\n"
              "[ \"$(wc -l <" +
              shims +
              "/starts)\" = 1 ] || exec \"$real\" \"$@\"\n"
              "exec perl -MIO::Socket::INET -e '$^F = 1000;\n"
              "  my $s = IO::Socket::INET->new(LocalAddr => \"0.0.0.0\", LocalPort => $ENV{RABBITMQ_DIST_PORT},\n"
              "    Listen => 1, ReuseAddr => 1) or die \"hold: $!\";\n"
              "  exec @ARGV' \"$real\" \"$@\"\n");
    }
    std::vector<std::string> env = {"ZOV_RUN_OWN_PORTS=1", stand_ins.path_env()};
    if (r.c != kOwnerNotYetListed) env.push_back("ZOV_RUN_BROKER=" + shims + "/rabbitmq-server");
    start_run(&main_, env);
    if (r.c == kBootAlwaysEnds) {
      // Two starts, then the run ends; the first start's words are kept.
      EXPECT_EQ(wait_run_end(&main_), 1);
      const std::string said = zovtest::read_file(site_ + "/run.err");
      EXPECT_NE(said.find("the private broker did not start"), std::string::npos) << said;
      EXPECT_EQ(zovtest::read_file(shims + "/starts"), "start\nstart\n") << said;
      EXPECT_NE(zovtest::read_file(site_ + "/log/broker.failed.out").find("timeout_waiting_for_tables"),
                std::string::npos);
      continue;
    }
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(read_lines(&main_, &lines));
    const std::string said = zovtest::read_file(site_ + "/run.err");
    EXPECT_EQ(said.find("did not come up"), std::string::npos) << said;
    EXPECT_EQ(run_shell(lines[0]), "{\"ret\":0, \"content\":{}}");
    if (r.c == kOwnerNotYetListed) {
      EXPECT_FALSE(fs::is_empty(shims + "/marks")) << "ss was never asked";
    } else {
      // The first start, then the one that served. On a busy machine a
      // start between them may lose a port to another program, which the
      // run tries again as often as it comes; a start that ends for another
      // cause is tried once more only (the row where every start ends).
      EXPECT_EQ(zovtest::read_file(shims + "/starts").rfind("start\nstart\n", 0), 0u) << said;
    }
    if (r.c == kBootEndsOnce) {
      const size_t ended = said.find("ended before it served");
      EXPECT_NE(ended, std::string::npos) << said;
      EXPECT_EQ(ended, said.rfind("ended before it served")) << said;
    }
    const pid_t broker = main_.broker();
    ASSERT_EQ(kill(run_.pid, SIGINT), 0);
    expect_run_ended(130, broker);
  }
}

// A machine that refuses the namespaces the private broker runs in (for a
// user other than root, unprivileged user namespaces; "No space left on
// device" where user.max_user_namespaces is 0): the run names the cause and
// what to do, tries no second start that cannot help, and ends with nothing
// left. A stand-in unshare on PATH refuses as the kernel would; a stand-in
// id makes the script's user another than root.
TEST_F(FirstRun, RefusedNamespacesAreNamedAndNotTriedAgain) {
  const struct {
    const char *what;
    bool root;
    const char *said;
  } rows[] = {
      {"a user other than root", false, "refuses newcomer the user namespace its pid namespace needs"},
      {"root in a container", true, "its pid namespace cannot be made here"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const Shims stand_ins;
    ASSERT_FALSE(stand_ins.dir.empty());
    const std::string &shims = stand_ins.dir;
    std::error_code ec;
    fs::remove(site_ + "/run.err", ec);
    write_script(shims + "/unshare", "#!/bin/bash\necho start >>" + shims +
                                         "/starts\necho 'unshare: unshare failed: No space left on device' >&2\n"
                                         "exit 1\n");
    if (!r.root)
      write_script(shims + "/id", "#!/bin/bash\ncase \"$1\" in -u) echo 1000 ;; -un) echo newcomer ;; *) exec " +
                                      real_program("id") + " \"$@\" ;; esac\n");
    start_run(&main_, {"ZOV_RUN_OWN_PORTS=1", stand_ins.path_env()});
    EXPECT_EQ(wait_run_end(&main_), 1);
    const std::string said = zovtest::read_file(site_ + "/run.err");
    EXPECT_NE(said.find(r.said), std::string::npos) << said;
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    EXPECT_NE(said.find("examples/mq_config.json"), std::string::npos) << said;
    if (!r.root) {
      EXPECT_NE(said.find("unprivileged user namespaces"), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("trying once more"), std::string::npos) << said;
    EXPECT_EQ(zovtest::read_file(shims + "/starts"), "start\n") << said;
    EXPECT_TRUE(zovtest::wait_until([&] { return processes_in(site_).empty(); }, 30s));
  }
}

// Ctrl+C ends the run at any moment of its wait for the private broker,
// with nothing of the run left. The wait looks at the broker's port and
// output several times a second, each look a program whose output the
// script takes; stand-ins on PATH hold the run in that wait and make the
// looks most of it, as a busy machine does: a broker that talks and never
// serves, a look at its port that finds nothing at once (the look's program
// runs in a process group of its own, out of Ctrl+C's reach), and a pause
// between looks that ends at once. On one CPU, so that the script is often
// taken off it in the middle of a look, the rounds' signals fall at random
// moments.
TEST_F(FirstRun, CtrlCAtAnyMomentOfTheBrokersStartEndsTheRun) {
  const Shims stand_ins;
  ASSERT_FALSE(stand_ins.dir.empty());
  const std::string &shims = stand_ins.dir;
  write_script(shims + "/rabbitmq-server",
               "#!/bin/bash\nwhile :; do echo booting; " + real_program("sleep") + " 0.3; done\n");
  write_script(shims + "/timeout", "#!/bin/bash\ntrap '' INT\nexit 1\n");
  write_script(shims + "/sleep", "#!/bin/bash\nexit 0\n");
  const zovtest::OneCpu one_cpu;
  ASSERT_TRUE(one_cpu.ok());
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> after_ms(100, 1500);
  for (int round = 0; round < 40 && !HasFailure(); round++) {
    const int ms = after_ms(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", Ctrl+C " + std::to_string(ms) + " ms into the wait");
    std::error_code ec;
    fs::remove(main_.dir + "/" + main_.err, ec);
    start_run(&main_, {"ZOV_RUN_OWN_PORTS=1", "ZOV_RUN_BROKER=" + shims + "/rabbitmq-server", stand_ins.path_env()});
    ASSERT_TRUE(wait_for_stage(main_, "starting a private RabbitMQ"));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ASSERT_EQ(kill(-main_.run.pid, SIGINT), 0);
    expect_run_ended(&main_, 130, -1);
  }
}

// A full temporary folder (TMPDIR, /tmp) does not stop the run: what the
// script keeps for itself while it runs lies in memory where the machine
// has it. The run reaches its broker's start, and Ctrl+C ends it.
TEST_F(FirstRun, AFullTempFolderDoesNotStopTheRun) {
  const Shims stand_ins;
  ASSERT_FALSE(stand_ins.dir.empty());
  write_script(stand_ins.dir + "/rabbitmq-server", "#!/bin/bash\nwhile :; do echo booting; sleep 0.3; done\n");
  zovtest::SmallDisk tmp(stand_ins.dir + "/tmp", 64 * 1024);
  if (!tmp.mounted()) GTEST_SKIP() << tmp.why();
  ASSERT_TRUE(tmp.fill_but(0));
  start_run(&main_, {"ZOV_RUN_OWN_PORTS=1", "ZOV_RUN_BROKER=" + stand_ins.dir + "/rabbitmq-server",
                     "TMPDIR=" + stand_ins.dir + "/tmp"});
  ASSERT_TRUE(wait_for_stage(main_, "starting a private RabbitMQ"));
  ASSERT_EQ(kill(-main_.run.pid, SIGINT), 0);
  expect_run_ended(&main_, 130, -1);
}

// A site of one's own (--folder) the same: the script runs the host as its
// child and follows it across restarts. A signal that comes while a restart
// is under way (the new copy started, the old one not yet ended) ends both;
// so does a SIGINT to the script alone that comes as it looks for the new
// copy after a restart: a stand-in pgrep on PATH holds the first such look
// open (its answer given, its end two seconds on) and says when. A second
// restart that comes between that look's list and the script's check of it
// (the stand-in keeps its answer open until told) leaves the script
// following the newest copy, not ending the run with a status of 0.
TEST_F(FirstRun, FolderSiteFollowsItsHostAcrossRestarts) {
  const int port = zovtest::listen_port();
  std::ofstream(site_ + "/config.xml") << "<root><http/></root>";
  std::ofstream(site_ + "/http_svr_config.json") << R"({"id":"own-site","port":)" << port << "}";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto serves = [&] {
    return run_shell("curl -s --max-time 2 -X POST -d '{}' " + base + "/config") == "{\"ret\":-1, \"content\":{}}";
  };
  enum When { kTwoRestarts, kMidRestart, kAtTheLook, kRestartInTheLook };
  const struct {
    const char *what;
    int sig;
    When when;
  } rows[] = {
      {"SIGINT after two restarts", SIGINT, kTwoRestarts},
      {"SIGTERM after two restarts", SIGTERM, kTwoRestarts},
      {"SIGTERM while a restart is under way", SIGTERM, kMidRestart},
      {"SIGINT as the script looks for the restarted copy", SIGINT, kAtTheLook},
      {"SIGTERM after a restart inside the script's look", SIGTERM, kRestartInTheLook},
  };
  const Shims stand_ins;
  ASSERT_FALSE(stand_ins.dir.empty());
  const std::string &shims = stand_ins.dir, looks = shims + "/looks", hold = shims + "/hold";
  // The first look for the host's copies: with a file "hold" beside it, its
  // answer stays open until that file is gone; without, it is closed and
  // the stand-in ends two seconds on.
  write_script(shims + "/pgrep", "#!/bin/bash\n" + real_program("pgrep") +
                                     " \"$@\"\nrc=$?\n"
                                     "if [[ \" $* \" == *' -x zovhost '* ]] && mkdir " +
                                     looks +
                                     "/first 2>/dev/null; then\n"
                                     "  if [ -e " +
                                     hold + " ]; then for ((i = 0; i < 1200; i++)); do [ -e " + hold +
                                     " ] || break; sleep 0.1; done\n"
                                     "  else exec >&-; sleep 2; fi\nfi\nexit $rc\n");
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(looks);
    fs::create_directories(looks);
    if (r.when == kRestartInTheLook) std::ofstream(hold).flush();
    std::vector<std::string> env = {"ZOV_RUN_BUILD=" + build_, "QT_QPA_PLATFORM=offscreen"};
    if (r.when == kAtTheLook || r.when == kRestartInTheLook) env.push_back(stand_ins.path_env());
    run_.start({"bash", ZOV_SOURCE_DIR "/scripts/run.sh", "--folder", site_}, env, site_ + "/run.err");
    auto until = Clock::now() + kSiteUpBound;
    while (!serves() && Clock::now() < until) usleep(200 * 1000);
    ASSERT_TRUE(serves()) << "the site did not come up";
    if (r.when == kTwoRestarts) {
      ASSERT_NO_FATAL_FAILURE(restart_twice(base, serves));
    } else if (r.when == kRestartInTheLook) {
      // The look after the first restart lists the second copy and is held;
      // the second restart ends that copy before the script checks it.
      ASSERT_NO_FATAL_FAILURE(restart_once(base, serves));
      ASSERT_TRUE(zovtest::wait_until([&] { return fs::exists(looks + "/first"); }, kSiteUpBound))
          << "the script never looked for the new copy";
      const pid_t listed = site_host();
      ASSERT_NO_FATAL_FAILURE(restart_once(base, serves));
      const pid_t newest = site_host();
      ASSERT_TRUE(zovtest::wait_until([&] { return !zovtest::pid_alive(listed); }, kSiteUpBound))
          << "the restarted copy " << listed << " did not end";
      fs::remove(hold);
      const std::string line = "the service restarted; zovhost runs as pid " + std::to_string(newest) + "\n";
      int ended = -1;
      EXPECT_TRUE(zovtest::wait_until(
          [&] {
            return zovtest::read_file(site_ + "/run.err").find(line) != std::string::npos ||
                   (ended = run_.wait_exit(Clock::now() + 50ms)) != -1;
          },
          kSiteUpBound));
      ASSERT_EQ(ended, -1) << "run.sh ended with a copy of its host serving:\n"
                           << zovtest::read_file(site_ + "/run.err");
      EXPECT_TRUE(serves());
    } else {
      // Answered once the new copy has been started; the old one ends
      // half a second later.
      EXPECT_EQ(run_shell("curl -s -X POST " + base + "/restartapp"), "{\"ret\":0, \"content\":{}}");
    }
    if (r.when == kAtTheLook) {
      ASSERT_TRUE(zovtest::wait_until([&] { return !fs::is_empty(looks); }, kSiteUpBound))
          << "the script never looked for the new copy";
    }
    ASSERT_EQ(kill(run_.pid, r.sig), 0);
    expect_run_ended(128 + r.sig, 0);
    EXPECT_FALSE(serves());
  }
}
