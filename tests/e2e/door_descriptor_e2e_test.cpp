// The service at a low descriptor limit, in a process of its own
// (door_site_process), while clients hold connections with bodies they
// trickle and others send whole requests: the descriptors kept for the rest
// of the process stay free for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "gt_sim.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/http_load.h"
#include "support/listen_port.h"
#include "support/service_folder.h"
#include "support/wait.h"
#include "zovos.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

const std::string k_ok = "{\"ret\":0, \"content\":{}}";

using zovtest::wait_until;

// The service of a folder in door_site_process, with its descriptor limit.
class SiteChild {
 public:
  SiteChild(const zovtest::ServiceFolder &svc, int fd_limit) {
    std::vector<std::string> args = {svc.build_dir() + "tests/door_site_process", svc.dir(), std::to_string(fd_limit)};
    zovtest::PipedChild child = zovtest::spawn_piped(std::move(args), svc.path("site.err"));
    pid_ = child.pid;
    to_ = child.to;
    from_ = child.from;
  }
  ~SiteChild() {
    if (to_ >= 0) close(to_);  // its end of input ends it
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; i++) os_sleep(10);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }
  SiteChild(const SiteChild &) = delete;
  SiteChild &operator=(const SiteChild &) = delete;

  // True when server_manager_startup said 1. A start takes a second or so
  // of the CPU, and on a machine busy with other builds and tests has taken
  // more than a minute; a process that ends answers at once (its pipe
  // closes), so the bound only tells one that hangs.
  bool started() {
    const auto until = std::chrono::steady_clock::now() + 180s;
    std::string got;
    char c = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      struct pollfd p = {from_, POLLIN, 0};
      if (from_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
          read(from_, &c, 1) != 1 || c == '\n')
        break;
      got += c;
    }
    return got == "started 1";
  }
  // The descriptors it holds open now.
  int descriptors() const {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      n++;
    return n;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// The reply to one whole request on a fresh connection from `from`: the
// status line's code and the body, or {0, ""} when none came whole.
std::pair<int, std::string> ask(const char *from, int port, const std::string &request) {
  int fd = zovtest::load_connect(port, from);
  if (fd < 0) return {0, ""};
  std::string reply = zovtest::load_send(fd, request) ? zovtest::load_read(fd, 20000) : "";
  close(fd);
  size_t end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return {0, ""};
  return {std::atoi(reply.c_str() + 9), reply.substr(end + 4)};
}

// Connections that each send `request`, from a few addresses, `per_addr`
// each; with `trickle`, a byte a second after it. One the service closed
// (answered, or closed at once) is opened again: the service meets them at
// every moment of the test.
class Holders {
 public:
  Holders(int port, std::vector<std::string> from, int per_addr, std::string request, bool trickle)
      : port_(port), from_(std::move(from)), request_(std::move(request)), trickle_(trickle) {
    fds_.assign(from_.size() * static_cast<size_t>(per_addr), -1);
    thread_ = std::thread([this] { run(); });
  }
  ~Holders() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int reopened() const { return reopened_; }

 private:
  void run() {
    auto last_byte = std::chrono::steady_clock::now();
    while (!stop_) {
      for (size_t i = 0; i < fds_.size() && !stop_; i++) {
        int &fd = fds_[i];
        if (fd >= 0) {
          struct pollfd p = {fd, POLLIN, 0};
          if (poll(&p, 1, 0) == 0) continue;  // still held
          close(fd);
          reopened_++;
        }
        fd = zovtest::load_connect(port_, from_[i % from_.size()].c_str());
        if (fd >= 0) send(fd, request_.data(), request_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (trickle_ && std::chrono::steady_clock::now() - last_byte >= 1s) {
        for (int fd : fds_)
          if (fd >= 0) send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        last_byte = std::chrono::steady_clock::now();
      }
      os_sleep(20);
    }
  }

  int port_;
  std::vector<std::string> from_;
  std::string request_;
  bool trickle_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// The first line of text that holds what, or "".
std::string line_of(const std::string &text, const std::string &what) {
  size_t at = text.find(what);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// Threads that run until the scope ends, however it ends.
class Running {
 public:
  ~Running() {
    on_ = false;
    for (auto &t : threads_) t.join();
  }
  template <class F>
  void start(F f) {
    threads_.emplace_back([this, f] {
      while (on_) f();
    });
  }

 private:
  std::atomic<bool> on_{true};
  std::vector<std::thread> threads_;
};

// The most descriptors the site process held, read as often as they can be
// until stop().
class PeakDescriptors {
 public:
  explicit PeakDescriptors(SiteChild &site) {
    run_->start([this, &site] {
      int now = site.descriptors();
      if (now > most_) most_ = now;
      os_sleep(1);
    });
  }
  int stop() {
    run_.reset();
    return most_;
  }

 private:
  std::atomic<int> most_{0};
  std::unique_ptr<Running> run_ = std::make_unique<Running>();
};

// The service of svc with ctrl as its door controller c1, in
// door_site_process at fd_limit descriptors, once the controller is online;
// null (the failure added) when it is not. *port: the service's port.
std::unique_ptr<SiteChild> start_site(zovtest::ServiceFolder &svc, gt_sim::Controller &ctrl, int fd_limit, int *port) {
  svc.write("config.xml", "<?xml version=\"1.0\"?><root><http/><door/></root>");
  svc.write("other_config.json", R"({"http_server":{"max_thr":16,"timeout":30}})");
  svc.write("libs_config.json", R"({"door_libs":[{"type":12,"name":"zovgt"}]})");
  svc.write("door_config.json", R"({"door_ctrls":[{"ctrl_id":"c1","type":12,"ip":"127.0.0.1","port":)" +
                                    std::to_string(ctrl.port()) + R"(,"pro_type":0}]})");
  // Another program may take the port between the helper's choice and the
  // service's bind: the start then fails, and is tried on another port.
  std::unique_ptr<SiteChild> site;
  for (int attempt = 0; attempt < 3 && site == nullptr; attempt++) {
    *port = zovtest::listen_port();
    if (*port == 0) break;
    svc.write("http_svr_config.json", "{\"id\":\"svc-1\",\"port\":" + std::to_string(*port) + ",\"reboot\":0}");
    site = std::make_unique<SiteChild>(svc, fd_limit);
    if (!site->started()) site.reset();
  }
  if (site == nullptr) {
    ADD_FAILURE() << "the service did not start: " << zovtest::read_file(svc.path("site.err"));
    return nullptr;
  }
  if (!ctrl.wait_accepted(1, 30s)) {
    ADD_FAILURE() << "the controller's link was never made";
    return nullptr;
  }
  const std::string online = zovtest::closing_request("GET", "/doorserver/onlinestatus");
  if (!wait_until([&] { return ask("127.0.0.1", *port, online).second.find("\"status\": 1") != std::string::npos; },
                  30s)) {
    ADD_FAILURE() << "the controller never came online";
    return nullptr;
  }
  return site;
}

}  // namespace

// At soft = hard = 256 the service holds about 40 descriptors at rest; the
// connections were capped at the limit less an eighth without them, so
// trickled bodies and whole requests together took the process to its
// limit: accept failed with EMFILE many times a second, and any other part
// of the process that needed a descriptor then failed too. Here the
// process's descriptors stay within the limit less the reserve throughout,
// while the controller's link is dropped and made again, door opens reach
// the controller and /config is answered.
TEST(DoorDescriptors, TrickledBodiesAndWholeRequestsLeaveTheReserveToTheProcess) {
  constexpr int kLimit = 256, kReserve = kLimit / 8;
  gt_sim::Controller ctrl;
  ASSERT_TRUE(ctrl.start_tcp());
  zovtest::ServiceFolder svc;
  int port = 0;
  std::unique_ptr<SiteChild> site = start_site(svc, ctrl, kLimit, &port);
  ASSERT_NE(site, nullptr);
  const std::string log_path = svc.path("log/zov.log");
  const std::string online = zovtest::closing_request("GET", "/doorserver/onlinestatus");
  const int at_rest = site->descriptors();

  auto watch = std::make_unique<PeakDescriptors>(*site);

  {
    // Five addresses' trickled bodies, more than the port can hold...
    Holders slow(port, {"127.0.0.40", "127.0.0.41", "127.0.0.42", "127.0.0.43", "127.0.0.44"}, 60,
                 "POST /doorserver/open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nx", true);
    // ...and whole requests from several others, each on a connection of
    // its own, all along.
    std::atomic<int> whole_sent{0};
    const std::string config = zovtest::closing_request("GET", "/config");
    Running crowd;
    for (int a = 0; a < 4; a++)
      for (int i = 0; i < 6; i++)
        crowd.start([&, from = "127.0.0." + std::to_string(60 + a)] {
          ask(from.c_str(), port, online);
          whole_sent++;
        });

    // The service meets them at its limit for a while; meanwhile the
    // controller's link is lost, and made again.
    ASSERT_TRUE(wait_until([&] { return slow.reopened() >= 100 && whole_sent >= 200; }, 60s))
        << slow.reopened() << " trickled bodies closed, " << whole_sent << " whole requests";
    ctrl.drop_link();
    EXPECT_TRUE(ctrl.wait_accepted(2, 60s)) << "the controller's link was not made again";
    EXPECT_TRUE(wait_until(
        [&] { return ask("127.0.0.3", port, online).second.find("\"status\": 1") != std::string::npos; }, 60s))
        << "the controller never came online again";

    // Another address opens the door and reads the configuration, several
    // times, while the load goes on.
    const std::string open =
        zovtest::closing_request("POST", "/doorserver/open", R"({"ctrl_id":"c1","door_no":0,"time":5})");
    for (int i = 0; i < 5; i++) {
      SCOPED_TRACE("round " + std::to_string(i + 1));
      ctrl.clear_received();
      EXPECT_EQ(ask("127.0.0.3", port, open), std::make_pair(200, k_ok));
      EXPECT_TRUE(ctrl.wait_for([](const gt_sim::Frame &f) { return f.command == ',' && f.door == 1; }, 15s))
          << "the open never reached the controller";
      EXPECT_EQ(ask("127.0.0.3", port, config).first, 200);
    }
  }
  const int most = watch->stop();

  // Over the limit less the reserve only by what the rest of the process
  // opened since it was last counted (a file a handler reads, the count's
  // own descriptor): the connections' sockets never exceed their cap. The
  // old cap took the process to its limit, and on a busy machine now and
  // then still did.
  EXPECT_LE(most, kLimit - kReserve / 2) << at_rest << " at rest";
  const std::string log = zovtest::read_file(log_path);
  EXPECT_EQ(log.find("Too many open files"), std::string::npos)
      << zovtest::count_of(log, "Too many open files")
      << " lines say so, the first: " << line_of(log, "Too many open files");
  EXPECT_EQ(zovtest::read_file(svc.path("site.err")).find("Sanitizer"), std::string::npos)
      << zovtest::read_file(svc.path("site.err"));
}

// At 256 descriptors one address that held 200 door opens to a controller
// that never answers took every connection the process may hold (its own
// cap per address, 256, is above them all): a third of the other clients'
// new connections were closed at once. One address now holds at most a
// share of them, a quarter, and so does each of a few addresses together:
// the others' requests are all answered, and the process stays within its
// limit less the reserve. Five addresses fill every connection together:
// the others' clients then wait in the backlog for one to end, and are
// answered.
TEST(DoorDescriptors, OpensHeldByAFewAddressesLeaveConnectionsToTheOthers) {
  constexpr int kLimit = 256, kReserve = kLimit / 8;
  struct Case {
    const char *name;
    std::vector<std::string> from;
    int per_addr;
    bool at_share;  // each address meets its share before they fill the cap
  };
  const Case cases[] = {
      {"one address", {"127.0.0.50"}, 200, true},
      {"three addresses", {"127.0.0.51", "127.0.0.52", "127.0.0.53"}, 100, true},
      {"five addresses", {"127.0.0.54", "127.0.0.55", "127.0.0.56", "127.0.0.57", "127.0.0.58"}, 60, false},
  };
  const std::string open =
      zovtest::closing_request("POST", "/doorserver/open", R"({"ctrl_id":"c1","door_no":0,"time":5})");
  const std::string config = zovtest::closing_request("GET", "/config");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gt_sim::Controller ctrl;
    ASSERT_TRUE(ctrl.start_tcp());
    zovtest::ServiceFolder svc;
    int port = 0;
    std::unique_ptr<SiteChild> site = start_site(svc, ctrl, kLimit, &port);
    ASSERT_NE(site, nullptr);
    // The service logs out a controller silent for 31 s.
    ctrl.send_status_every(5s);
    ctrl.set_reply_all(gt_sim::Reply::kSilent);
    const std::string log_path = svc.path("log/zov.log");
    const int at_rest = site->descriptors();

    auto watch = std::make_unique<PeakDescriptors>(*site);
    int answered = 0;
    const int asked = 20;
    {
      Holders opens(port, c.from, c.per_addr, open, false);
      // The service meets them for a while: those beyond the share are
      // closed at once, and the peer's share of the workers refuses more.
      ASSERT_TRUE(wait_until([&] { return opens.reopened() >= 300; }, 60s)) << opens.reopened() << " opens closed";
      for (int i = 0; i < asked; i++) answered += ask("127.0.0.3", port, config).first == 200 ? 1 : 0;
    }
    const int most = watch->stop();
    EXPECT_EQ(answered, asked) << "of the other address's /config";
    EXPECT_LE(most, kLimit - kReserve / 2) << at_rest << " at rest";
    const std::string log = zovtest::read_file(log_path);
    if (c.at_share) {
      EXPECT_NE(log.find("holds its share of the connections"), std::string::npos);
    }
    EXPECT_EQ(log.find("Too many open files"), std::string::npos)
        << zovtest::count_of(log, "Too many open files")
        << " lines say so, the first: " << line_of(log, "Too many open files");
    EXPECT_EQ(zovtest::read_file(svc.path("site.err")).find("Sanitizer"), std::string::npos)
        << zovtest::read_file(svc.path("site.err"));
  }
}
