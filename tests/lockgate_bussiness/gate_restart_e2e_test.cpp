// Parking records the service acknowledged to the platform reach the
// broker's queue once each, whatever ends the service in between: a
// restart through /restartapp, SIGTERM, SIGKILL. The real host program runs
// from a private service folder with the real broker; the platform's
// picture host holds its answers, so that each stop finds the record thread
// waiting for a picture with records queued behind it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../zovmq/broker_fixture.h"
#include "gate_queue_text.h"
#include "jielink_sim.h"
#include "json.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/listen_port.h"
#include "support/service_folder.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char OK_REPLY[] = R"({"code":0, "msg":""})";

template <typename F>
bool eventually(F done, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class GateRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_BROKER(broker_);
    // The copy a restart starts is the first copy's child: once that one
    // has ended it becomes this process's, to be waited for and reaped.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    queue_ = UniqueName("gate_restart");
    PlainClient plain(broker_);
    ASSERT_TRUE(plain.DeclareQueue(queue_));
    fs::copy_file(svc_.build_dir() + "zovhost", svc_.path("zovhost"));
    fs::create_directory_symlink(svc_.build_dir() + "Lang", svc_.path("Lang"));
    port_ = zovtest::listen_port();
    listener_ = zovtest::listen_port();
    svc_.write("config.xml", "<?xml version=\"1.0\"?><root><http/><lockgate/></root>");
    svc_.write("http_svr_config.json", "{\"id\":\"gate-restart\",\"port\":" + std::to_string(port_) + "}");
    svc_.write("http_svr_jielink_config.json", "{\"port\":" + std::to_string(listener_) + "}");
    svc_.write("other_config.json", R"({"http_server":{"max_thr":4,"timeout":10}})");
    svc_.write("libs_config.json",
               R"({"mq_libs":{"type":1,"name":"zovrabbit"},"lockgate_libs":[{"type":1,"name":"zovjielink"}]})");
    svc_.write("mq_config.json", "{\"ip\":\"" + broker_.host + "\",\"port\":" + std::to_string(broker_.port) +
                                     ",\"username\":\"" + broker_.user + "\",\"password\":\"" + broker_.password +
                                     "\",\"is_reconnect\":1,\"rabbit_exchange_name\":\"\"," +
                                     "\"weather_station_queue_name\":\"" + queue_ + "\"}");
    svc_.write(
        "lockgate_config.json",
        R"({"lockgate_servers":[{"type":1,"server_id":"gate-restart","ip":")" + sim_.ip() + R"(","port":)" +
            std::to_string(sim_.port()) +
            R"(,"username":"admin","password":"secret-pass","save_file":1,"record_enable":{"lockgateopen":0}}]})");
    // A stand-in watchdog that records its pid.
    svc_.write("zovdaemon", "#!/bin/sh\necho $$ >> '" + svc_.path("zovdaemon.pids") + "'\nexec sleep 60\n");
    chmod(svc_.path("zovdaemon").c_str(), 0755);
    sim_.set_picture("/pic/fast.jpg", {std::string(500, 'f'), 200, "", false});
    sim_.set_picture("/pic/held.jpg", {std::string(700, 'h'), 200, "", true});
  }

  void TearDown() override {
    for (pid_t pid : hosts_) kill(pid, SIGKILL);
    for (pid_t pid : zovtest::read_pids(svc_.path("zovdaemon.pids"))) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    sim_.release_held();
    if (queue_.empty()) return;
    PlainClient plain(broker_);
    if (plain.ok()) plain.DeleteQueue(queue_);
  }

  pid_t start_host() {
    std::string program = svc_.path("zovhost"), out = svc_.path("host.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    char *argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) hosts_.push_back(pid);
    return pid;
  }

  // The copy that holds the lock once it is not `before` (0: any).
  pid_t host_holding_the_lock(pid_t before) {
    pid_t now = -1;
    eventually([&] {
      std::vector<pid_t> lock = zovtest::read_pids(svc_.path("zovhost.lock"));
      if (lock.empty() || lock[0] == before || kill(lock[0], 0) != 0) return false;
      now = lock[0];
      return true;
    });
    if (now > 0) hosts_.push_back(now);
    return now;
  }

  // How a process ended: its exit code, 128 + the signal, or -1 in time.
  int wait_end(pid_t pid) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string entry(int n, const char *picture) const {
    return R"({"inRecordId":"r)" + std::to_string(n) +
           R"(","parkId":"P1","inDeviceId":"dev-in","inDeviceName":"east","inTime":"08:00","inImage":")" +
           sim_.url(picture) + R"(","plateNumber":"B)" + std::to_string(10000 + n) + R"(","plateColor":"blue"})";
  }

  // Pushes record n as the platform does: again until it is acknowledged
  // (a copy just started may not listen yet, or not take records yet).
  bool push(int n, const char *picture) {
    for (int i = 0; i < 1500; i++) {
      if (sim_.push(listener_, "/api/park/carin", entry(n, picture)).body == OK_REPLY) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string diagnostics() {
    return zovtest::read_file(svc_.path("host.err")) + zovtest::read_file(svc_.path("log/zov.log"));
  }

  BrokerAddress broker_;
  std::string queue_;
  zovtest::ServiceFolder svc_;
  jielinksim::Platform sim_{"127.0.0.1"};
  int port_ = 0, listener_ = 0;
  std::vector<pid_t> hosts_;
};

}  // namespace

TEST_F(GateRestart, AcknowledgedRecordsReachTheQueueOnceAcrossRestartStopAndKill) {
  PlainClient plain(broker_);
  ASSERT_TRUE(plain.ok());
  int next = 0;
  auto push_many = [&](int count, const char *picture) {
    for (int end = next + count; next < end; next++)
      if (!push(next, picture)) return false;
    return true;
  };

  // Handed over before anything ends: never sent a second time.
  pid_t first = start_host();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(push_many(3, "/pic/fast.jpg")) << diagnostics();
  ASSERT_TRUE(eventually([&] { return plain.Ready(queue_) == 3; })) << diagnostics();
  // The record thread waits for a held picture (so the records before it
  // are settled), the later ones wait in the queue.
  ASSERT_TRUE(push_many(7, "/pic/held.jpg")) << diagnostics();
  ASSERT_TRUE(eventually([&] { return sim_.held_count() == 1; })) << diagnostics();

  auto reply = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/restartapp");
  EXPECT_NE(reply.body.find("\"ret\":0"), std::string::npos) << reply.body;
  EXPECT_EQ(wait_end(first), 0) << diagnostics();
  pid_t second = host_holding_the_lock(first);
  ASSERT_GT(second, 0) << diagnostics();
  // The successor took the records back and fetches the first one's picture.
  EXPECT_TRUE(eventually([&] { return sim_.held_count() == 2; })) << diagnostics();
  ASSERT_TRUE(push_many(5, "/pic/held.jpg")) << diagnostics();
  kill(second, SIGTERM);
  EXPECT_EQ(wait_end(second), 0) << diagnostics();

  pid_t third = start_host();
  ASSERT_GT(third, 0);
  EXPECT_TRUE(eventually([&] { return sim_.held_count() == 3; })) << diagnostics();
  ASSERT_TRUE(push_many(5, "/pic/held.jpg")) << diagnostics();
  kill(third, SIGKILL);
  EXPECT_EQ(wait_end(third), 128 + SIGKILL);

  // The picture host answers again; the next start hands every record over.
  sim_.release_held();
  pid_t fourth = start_host();
  ASSERT_GT(fourth, 0);
  std::vector<std::string> want, got;
  for (int i = 0; i < next; i++) want.push_back("r" + std::to_string(i));
  // Every record first, however slow the machine; then what else comes.
  EXPECT_TRUE(eventually([&] { return plain.Ready(queue_) >= next; }, 120s)) << diagnostics();
  for (const std::string &m : plain.Drain(queue_, want.size(), 1500)) got.push_back(record_id_of(m));
  EXPECT_EQ(got, want) << diagnostics();
  kill(fourth, SIGTERM);
  EXPECT_EQ(wait_end(fourth), 0);
}

namespace {

// Connects to port again and again, at once after each refusal, and sends
// request as soon as the connection stands; the status line of each reply
// (what came, when it is not one), for the first `rounds` connections that
// stood.
std::vector<std::string> statuses_from_the_start(int port, const std::string &request, int rounds) {
  std::vector<std::string> statuses;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (static_cast<int>(statuses.size()) < rounds && std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
      close(fd);
      continue;
    }
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string reply;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    statuses.push_back(reply.substr(0, reply.find("\r\n")));
  }
  return statuses;
}

}  // namespace

// The parking listener set its routes after it began to accept, and the
// pushes of its first 15-45 ms got libevent's 404; the service's own port
// likewise, before the modules set their routes on it. Requests sent the
// moment each port takes connections are answered by their routes.
TEST_F(GateRestart, RequestsFromTheFirstMomentAreNeverAnswered404) {
  std::string body = entry(0, "/pic/fast.jpg");
  const std::string push =
      "POST /api/park/carin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string devlist = "GET /lockgate_server/devlist?server_id=none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::string> pushes, lists;
  std::thread listener([&] { pushes = statuses_from_the_start(listener_, push, 20); });
  std::thread service([&] { lists = statuses_from_the_start(port_, devlist, 20); });
  pid_t host = start_host();
  listener.join();
  service.join();
  ASSERT_GT(host, 0);
  ASSERT_EQ(pushes.size(), 20u) << diagnostics();
  ASSERT_EQ(lists.size(), 20u) << diagnostics();
  for (size_t i = 0; i < pushes.size(); i++) EXPECT_EQ(pushes[i], "HTTP/1.1 200 ok") << "push " << i << diagnostics();
  for (size_t i = 0; i < lists.size(); i++) EXPECT_EQ(lists[i], "HTTP/1.1 200 ok") << "request " << i << diagnostics();
  kill(host, SIGTERM);
  EXPECT_EQ(wait_end(host), 0);
}
