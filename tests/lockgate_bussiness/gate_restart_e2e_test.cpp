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
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../zovmq/broker_fixture.h"
#include "../zovmq/tcp_proxy.h"
#include "gate_queue_text.h"
#include "jielink_sim.h"
#include "json.h"
#include "sim_platform.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/listen_port.h"
#include "support/preload.h"
#include "support/service_folder.h"
#include "support/small_disk.h"
#include "support/wait.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char OK_REPLY[] = R"({"code":0, "msg":""})";

// Waits for a count (a queue's, -1 where it could not be read) to reach
// what it should as long as it keeps growing: a busy machine takes minutes
// over a thousand records, and only a site whose count stood still for a
// minute has stopped.
template <typename C>
bool reaches(C count, uint64_t wanted) {
  uint64_t last = 0;  // read once a look, by the check
  return zovtest::wait_while_moving(
      [&] {
        last = static_cast<uint64_t>(std::max<int64_t>(count(), 0));
        return last >= wanted;
      },
      [&] { return last; }, 60s);
}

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
    // The test's settings replace those of the same name.
    std::vector<char *> env;
    for (char **e = environ; *e; e++) {
      const std::string name(*e, strcspn(*e, "="));
      bool replaced = false;
      for (const std::string &x : extra_env_) replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
      if (!replaced) env.push_back(*e);
    }
    for (std::string &e : extra_env_) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) pid = -1;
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

  // Pushes `count` records from next on.
  bool push_many(int count, const char *picture) {
    for (int end = next_ + count; next_ < end; next_++)
      if (!push(next_, picture)) return false;
    return true;
  }

  // The copies started from now on fail their writes to the file `name`
  // while the file `on` exists (tests/lockgate_bussiness/failing_writes.cpp);
  // only writes of at most `at_most` bytes when it is given.
  void fail_writes(const std::string &name, const std::string &on, const std::string &at_most = "") {
    extra_env_.push_back("LD_PRELOAD=" +
                         zovtest::preload_after_sanitizer(svc_.build_dir() + "tests/libzov_failing_writes.so"));
    extra_env_.push_back("ZOV_FAIL_WRITES_FILE=" + name);
    extra_env_.push_back("ZOV_FAIL_WRITES_SWITCH=" + on);
    if (!at_most.empty()) extra_env_.push_back("ZOV_FAIL_WRITES_AT_MOST=" + at_most);
  }

  // A fifo in the log's place (a test of the log's guard) would hold the
  // reader: only a plain file is read.
  std::string log_text() {
    std::error_code ec;
    const std::string path = svc_.path("log/zovhost.log");
    return std::filesystem::is_regular_file(path, ec) ? zovtest::read_file(path) : std::string();
  }

  // The general link goes through `proxy` from the next start on.
  void link_through(const TcpProxy &proxy) {
    svc_.write("mq_config.json", "{\"ip\":\"" + broker_.host + "\",\"port\":" + std::to_string(proxy.port()) +
                                     ",\"username\":\"" + broker_.user + "\",\"password\":\"" + broker_.password +
                                     "\",\"is_reconnect\":1,\"rabbit_exchange_name\":\"\"," +
                                     "\"weather_station_queue_name\":\"" + queue_ + "\"}");
  }

  // The record ids the queue holds, in order, once it holds `count`.
  std::vector<std::string> queued(int count) {
    PlainClient plain(broker_);
    reaches([&] { return plain.Ready(queue_); }, static_cast<uint64_t>(count));
    std::vector<std::string> got;
    for (const std::string &m : plain.Drain(queue_, static_cast<size_t>(count), 1500)) got.push_back(record_id_of(m));
    return got;
  }

  std::vector<std::string> ids(int from, int to) const {
    std::vector<std::string> out;
    for (int i = from; i < to; i++) out.push_back("r" + std::to_string(i));
    return out;
  }

  std::string diagnostics() { return zovtest::read_file(svc_.path("host.err")) + log_text(); }

  BrokerAddress broker_;
  std::string queue_;
  zovtest::ServiceFolder svc_;
  jielinksim::Platform sim_{"127.0.0.1"};
  int port_ = 0, listener_ = 0;
  std::vector<pid_t> hosts_;
  std::vector<std::string> extra_env_;
  int next_ = 0;
};

using zovtest::count_of;

using zovtest::sum_after;

// The sum of the numbers just before each ` what` in text.
uint64_t sum_before(const std::string &text, const std::string &what) {
  uint64_t sum = 0;
  for (size_t at = text.find(" " + what); at != std::string::npos; at = text.find(" " + what, at + 1)) {
    size_t from = at;
    while (from > 0 && isdigit(static_cast<unsigned char>(text[from - 1]))) from--;
    if (from < at) sum += std::stoull(text.substr(from, at - from));
  }
  return sum;
}

void touch(const std::string &path) {
  std::ofstream(path).put('1');
}

// The records a store (the spool or the journal) still holds as waiting.
size_t waiting_in(const std::string &path) {
  return count_of(zovtest::read_file(path), "WAIT");
}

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
  // Confirmed too: the spool sends again, after a restart, what the broker
  // had not confirmed yet.
  ASSERT_TRUE(eventually([&] { return plain.Ready(queue_) == 3 && waiting_in(svc_.path("mq_spool.bin")) == 0; }))
      << diagnostics();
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
  EXPECT_TRUE(reaches([&] { return plain.Ready(queue_); }, static_cast<uint64_t>(next))) << diagnostics();
  for (const std::string &m : plain.Drain(queue_, want.size(), 1500)) got.push_back(record_id_of(m));
  EXPECT_EQ(got, want) << diagnostics();
  kill(fourth, SIGTERM);
  EXPECT_EQ(wait_end(fourth), 0);
}

// A spool write that fails (EIO) when the record thread hands a record over
// loses no record: the spool answers "not kept", the record is handed over
// again, the records after it wait in order, and all of them reach the
// queue once the disk writes again; the refusals are told once.
TEST_F(GateRestart, RecordTheSpoolCouldNotWriteIsHandedOverAgain) {
  PlainClient plain(broker_);
  ASSERT_TRUE(plain.ok());
  const std::string on = svc_.path("spool_fails");
  fail_writes("mq_spool.bin", on);
  pid_t host = start_host();
  ASSERT_GT(host, 0);
  ASSERT_TRUE(push_many(2, "/pic/fast.jpg")) << diagnostics();
  ASSERT_TRUE(eventually([&] { return plain.Ready(queue_) == 2; })) << diagnostics();

  touch(on);
  // Acknowledged: the room is there, the write fails.
  ASSERT_TRUE(push_many(5, "/pic/fast.jpg")) << diagnostics();
  ASSERT_TRUE(eventually([&] { return log_text().find("parking record not kept") != std::string::npos; }))
      << diagnostics();
  EXPECT_EQ(plain.Ready(queue_), 2);
  // Tried again for a while.
  std::this_thread::sleep_for(1500ms);
  unlink(on.c_str());
  ASSERT_TRUE(eventually([&] { return plain.Ready(queue_) >= 7; })) << diagnostics();
  ASSERT_TRUE(push_many(1, "/pic/fast.jpg")) << diagnostics();
  ASSERT_TRUE(eventually([&] { return plain.Ready(queue_) >= 8; })) << diagnostics();
  EXPECT_EQ(queued(8), ids(0, 8)) << diagnostics();
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "parking record not kept"), 1u) << log;
  EXPECT_GE(sum_after(log, "the message queue keeps parking records again; "), 1u) << log;
  EXPECT_EQ(log.find("record lost"), std::string::npos) << log;
  kill(host, SIGTERM);
  EXPECT_EQ(wait_end(host), 0);
}

// The journal deleted, or replaced by another file, while the service runs
// and records wait in it: the service says so once and writes what waits
// anew at its path, so that the records acknowledged before and after reach
// the queue once each after a kill and the next start.
TEST_F(GateRestart, JournalDeletedOrReplacedUnderTheServiceLosesNoRecord) {
  PlainClient plain(broker_);
  ASSERT_TRUE(plain.ok());
  const std::string journal = svc_.path("jielink_journal.bin");
  for (const char *how : {"deleted", "replaced"}) {
    SCOPED_TRACE(how);
    const int first = next_;
    pid_t host = start_host();
    ASSERT_GT(host, 0);
    // The record thread waits for a held picture, the later ones wait in
    // the journal.
    ASSERT_TRUE(push_many(4, "/pic/held.jpg")) << diagnostics();
    ASSERT_TRUE(eventually([&] { return sim_.held_count() >= 1; })) << diagnostics();
    if (std::string(how) == "deleted") {
      ASSERT_EQ(unlink(journal.c_str()), 0);
    } else {
      // An old copy put in its place.
      const std::string copy = svc_.path("journal.old");
      fs::copy_file(journal, copy, fs::copy_options::overwrite_existing);
      ASSERT_EQ(rename(copy.c_str(), journal.c_str()), 0);
    }
    ASSERT_TRUE(push_many(3, "/pic/held.jpg")) << diagnostics();
    ASSERT_TRUE(eventually([&] { return count_of(log_text(), "was deleted or replaced while in use") >= 1; }))
        << diagnostics();
    kill(host, SIGKILL);
    EXPECT_EQ(wait_end(host), 128 + SIGKILL);
    sim_.release_held();
    host = start_host();
    ASSERT_GT(host, 0);
    ASSERT_TRUE(reaches([&] { return plain.Ready(queue_); }, static_cast<uint64_t>(next_ - first))) << diagnostics();
    std::vector<std::string> got;
    for (const std::string &m : plain.Drain(queue_, static_cast<size_t>(next_ - first), 1500))
      got.push_back(record_id_of(m));
    EXPECT_EQ(got, ids(first, next_)) << diagnostics();
    kill(host, SIGTERM);
    EXPECT_EQ(wait_end(host), 0);
    sim_.set_picture("/pic/held.jpg", {std::string(700, 'h'), 200, "", true});
  }
  EXPECT_EQ(count_of(log_text(), "was deleted or replaced while in use"), 2u) << diagnostics();
}

// The journal's "DONE" marks fail (its other writes go through): the
// records reach the queue, the failures are told at most once a second with
// their count, and the marks are written once the file takes them again.
// Records whose mark never reached the file are handed over again by the
// next start, as documented.
TEST_F(GateRestart, FailedJournalMarksAreToldWithTheirCountAndWrittenLater) {
  PlainClient plain(broker_);
  ASSERT_TRUE(plain.ok());
  const std::string on = svc_.path("marks_fail"), journal = svc_.path("jielink_journal.bin");
  fail_writes("jielink_journal.bin", on, "4");
  touch(on);
  pid_t host = start_host();
  ASSERT_GT(host, 0);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(push_many(6, "/pic/fast.jpg")) << diagnostics();
  ASSERT_TRUE(eventually([&] { return plain.Ready(queue_) == 6; })) << diagnostics();
  const std::string told = "records handed over could not be marked so";
  ASSERT_TRUE(eventually([&] { return sum_before(log_text(), told) >= 6; })) << diagnostics();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  std::string log = log_text();
  EXPECT_LE(count_of(log, told), static_cast<size_t>(1 + seconds.count())) << log;
  // The file takes marks again: they are written within a second or so.
  unlink(on.c_str());
  ASSERT_TRUE(eventually([&] { return waiting_in(journal) == 0; })) << diagnostics();

  // Marks that fail until the end.
  touch(on);
  ASSERT_TRUE(push_many(3, "/pic/fast.jpg")) << diagnostics();
  // The broker's confirms settled in the spool too: a text still waiting
  // there at the kill would rightly be sent again by the next start.
  ASSERT_TRUE(eventually([&] { return plain.Ready(queue_) == 9 && waiting_in(svc_.path("mq_spool.bin")) == 0; }))
      << diagnostics();
  kill(host, SIGKILL);
  EXPECT_EQ(wait_end(host), 128 + SIGKILL);
  unlink(on.c_str());
  host = start_host();
  ASSERT_GT(host, 0);
  ASSERT_TRUE(reaches([&] { return plain.Ready(queue_); }, 12)) << diagnostics();
  std::vector<std::string> want = ids(0, 9), again = ids(6, 9), got;
  want.insert(want.end(), again.begin(), again.end());
  for (const std::string &m : plain.Drain(queue_, want.size(), 1500)) got.push_back(record_id_of(m));
  EXPECT_EQ(got, want) << diagnostics();
  kill(host, SIGTERM);
  EXPECT_EQ(wait_end(host), 0);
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

namespace {

// A file saver that takes every PUT (one request per connection, as the
// service's client sends them) and counts the stores of each key.
class CountingSaver {
 public:
  CountingSaver() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 64) == 0;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~CountingSaver() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Stores per key, in the order the keys first came.
  std::vector<std::pair<std::string, int>> stores() {
    std::lock_guard<std::mutex> g(m_);
    return stores_;
  }

 private:
  void serve() {
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(c)) {
      struct timeval tv = {10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      size_t want = std::string::npos;
      char buf[8192];
      while (want == std::string::npos || in.size() < want) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        const size_t end = in.find("\r\n\r\n");
        if (want != std::string::npos || end == std::string::npos) continue;
        const size_t cl = in.find("Content-Length: ");
        want = end + 4 + (cl < end ? std::stoul(in.substr(cl + 16)) : 0);
      }
      if (want == std::string::npos || in.size() < want || in.compare(0, 5, "PUT /") != 0) continue;
      const std::string key = in.substr(5, in.find(' ', 5) - 5);
      {
        std::lock_guard<std::mutex> g(m_);
        auto it = std::find_if(stores_.begin(), stores_.end(), [&](const auto &s) { return s.first == key; });
        if (it == stores_.end()) {
          stores_.emplace_back(key, 1);
        } else {
          it->second++;
        }
      }
      const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, reply.data(), reply.size());
    }
  }

  int fd_ = -1, port_ = 0;
  bool ok_ = false;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::pair<std::string, int>> stores_;
};

// The key of the first picture of a queued record text.
std::string picture_key_of(const std::string &message) {
  json_object *msg = json_tokener_parse(message.c_str()), *obj = nullptr, *pics = nullptr;
  std::string key;
  json_object *param = nullptr;
  if (msg && json_object_object_get_ex(msg, "obj", &obj))
    param = json_tokener_parse(json_object_get_field_string(obj, "param"));
  if (param && json_object_object_get_ex(param, "pic_info", &pics) && json_object_array_length(pics) > 0) {
    const char *v = json_object_get_field_string(json_object_array_get_idx(pics, 0), "key");
    if (v) key = v;
  }
  json_object_put(param);
  json_object_put(msg);
  return key;
}

}  // namespace

// A record handed over again and again through a spool that cannot write
// stores its picture once: each hand-over used to store it anew, once a
// second for as long as the disk failed. The text that reaches the queue
// names the key that was stored.
TEST_F(GateRestart, PictureIsStoredOnceAcrossHandOversAgain) {
  PlainClient plain(broker_);
  ASSERT_TRUE(plain.ok());
  CountingSaver saver;
  ASSERT_TRUE(saver.ok());
  svc_.write("config.xml", "<?xml version=\"1.0\"?><root><http/><lockgate/><saveserver/></root>");
  const std::string saver_at = "127.0.0.1:" + std::to_string(saver.port());
  svc_.write("save_server.json", "{\"type\":1,\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(saver.port()) +
                                     ",\"weburl\":\"http://" + saver_at + "/\"}");
  const std::string on = svc_.path("spool_fails");
  fail_writes("mq_spool.bin", on);
  pid_t host = start_host();
  ASSERT_GT(host, 0);
  ASSERT_TRUE(push_many(1, "/pic/fast.jpg")) << diagnostics();
  ASSERT_TRUE(eventually([&] { return plain.Ready(queue_) == 1; })) << diagnostics();

  touch(on);
  ASSERT_TRUE(push_many(3, "/pic/fast.jpg")) << diagnostics();
  // Handed over again for a few seconds: 50 ms doubled up to 1 s.
  ASSERT_TRUE(eventually([&] { return count_of(log_text(), "parking record not kept") == 1; })) << diagnostics();
  std::this_thread::sleep_for(3s);
  unlink(on.c_str());
  ASSERT_TRUE(eventually([&] { return plain.Ready(queue_) >= 4; })) << diagnostics();
  std::vector<std::string> got, keys;
  for (const std::string &m : plain.Drain(queue_, 4, 1500)) {
    got.push_back(record_id_of(m));
    keys.push_back(picture_key_of(m));
  }
  EXPECT_EQ(got, ids(0, 4)) << diagnostics();
  std::vector<std::pair<std::string, int>> once;
  for (const std::string &k : keys) once.emplace_back(k, 1);
  EXPECT_EQ(saver.stores(), once) << diagnostics();
  EXPECT_GE(sum_after(log_text(), "the message queue keeps parking records again; "), 2u) << diagnostics();
  kill(host, SIGTERM);
  EXPECT_EQ(wait_end(host), 0);
}

namespace {

// The record id of a record's broadcast (its event text), or "".
std::string broadcast_record_id(const std::string &text) {
  json_object *msg = json_tokener_parse(text.c_str()), *obj = nullptr;
  const char *v =
      msg && json_object_object_get_ex(msg, "obj", &obj) ? json_object_get_field_string(obj, "record_id") : nullptr;
  std::string id = v ? v : "";
  json_object_put(msg);
  return id;
}

struct NoQueueRow {
  const char *name;
  const char *libs;  // libs_config.json
};

void PrintTo(const NoQueueRow &row, std::ostream *os) {
  *os << row.name;
}

// A parking site whose records go to the platform's broadcast only, logged
// into the platform simulator: no general link, as it leaves out mq_libs.
class GateWithoutQueue : public GateRestart, public ::testing::WithParamInterface<NoQueueRow> {
 protected:
  void SetUp() override {
    GateRestart::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(platform_.start(0));
    svc_.write("config.xml", "<?xml version=\"1.0\"?><root><http/><midware/><lockgate/></root>");
    svc_.write("midware_config.json",
               "{\"id\":\"gate-site\",\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(platform_.port()) + "}");
    svc_.write("libs_config.json", GetParam().libs);
  }
  void TearDown() override {
    GateRestart::TearDown();
    platform_.stop();
  }

  // How often each record id was broadcast to the platform.
  std::map<std::string, int> broadcast_ids() {
    std::map<std::string, int> seen;
    for (const zovsim::SimBroadcast &b : platform_.broadcasts()) seen[broadcast_record_id(b.data)]++;
    return seen;
  }

  zovsim::PlatformSim platform_;
};

}  // namespace

// Nothing keeps the record texts there, and nothing ever will: each record
// is settled with its broadcast, as before the hand-over was repeated,
// instead of the first being handed over again for good while the pushes
// after it were still acknowledged up to the listener's bound (1,000).
TEST_P(GateWithoutQueue, RecordsAreBroadcastAndSettled) {
  pid_t host = start_host();
  ASSERT_GT(host, 0);
  // The platform login stands once a record's broadcast arrives.
  ASSERT_TRUE(eventually([&] {
    if (!push(100000 + next_++, "/pic/fast.jpg")) return false;
    return eventually([&] { return !broadcast_ids().empty(); }, 1s);
  })) << "no record was broadcast\n"
      << diagnostics();
  const int first = next_;
  ASSERT_TRUE(push_many(1100, "/pic/fast.jpg")) << "record r" << next_ << " not taken\n" << diagnostics();
  // Every id of them broadcast, while the broadcasts go on.
  uint64_t broadcasts = 0;  // counted once a look, by the check
  ASSERT_TRUE(zovtest::wait_while_moving(
      [&] {
        auto seen = broadcast_ids();
        broadcasts = 0;
        for (const auto &id : seen) broadcasts += static_cast<uint64_t>(id.second);
        for (const std::string &id : ids(first, next_))
          if (!seen.count(id)) return false;
        return true;
      },
      [&] { return broadcasts; }, 60s))
      << diagnostics();
  // Each once, and the journal holds none of them for the next start.
  auto seen = broadcast_ids();
  for (const std::string &id : ids(first, next_)) EXPECT_EQ(seen[id], 1) << id;
  const std::string journal = svc_.path("jielink_journal.bin");
  EXPECT_TRUE(eventually([&] { return waiting_in(journal) == 0; }, 10s)) << diagnostics();
  PlainClient plain(broker_);
  EXPECT_EQ(plain.Ready(queue_), 0);
  // The site is told once that its records go to no queue.
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "parking record lost"), 1u) << log;
  EXPECT_EQ(count_of(log, "parking record not kept"), 0u) << log;
  kill(host, SIGTERM);
  EXPECT_EQ(wait_end(host), 0);
}

INSTANTIATE_TEST_SUITE_P(Sites, GateWithoutQueue,
                         ::testing::Values(NoQueueRow{"NoMqLibs",
                                                      R"({"lockgate_libs":[{"type":1,"name":"zovjielink"}]})"}),
                         [](const ::testing::TestParamInfo<NoQueueRow> &row) { return std::string(row.param.name); });

namespace {

struct SlipRow {
  const char *name;
  const char *mq_libs;   // nullptr: as it should be
  const char *mq_key;    // a key of mq_config.json set to mq_value, or nullptr
  const char *mq_value;  // its JSON text; nullptr: the key is left out
  const char *says;      // the error line's words; nullptr: the entry is taken
};

void PrintTo(const SlipRow &row, std::ostream *os) {
  *os << row.name;
}

// A slip in the queue settings: the site is not one without a queue.
class GateQueueSettingSlip : public GateRestart, public ::testing::WithParamInterface<SlipRow> {};

// mq_config.json as SetUp writes it, with `key` set to the JSON `value`, or
// left out when value is nullptr.
std::string with_key(const std::string &text, const std::string &key, const char *value) {
  json_object *o = json_tokener_parse(text.c_str());
  json_object_object_del(o, key.c_str());
  if (value) json_object_object_add(o, key.c_str(), json_tokener_parse(value));
  std::string out = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_put(o);
  return out;
}

}  // namespace

// Records acknowledged while the setting is wrong are kept, and reach the
// queue once each when the service is started again with it mended.
TEST_P(GateQueueSettingSlip, AcknowledgedRecordsArriveOnceTheSettingIsMended) {
  const SlipRow &row = GetParam();
  const std::string libs = zovtest::read_file(svc_.path("libs_config.json"));
  const std::string mq = zovtest::read_file(svc_.path("mq_config.json"));
  if (row.mq_libs)
    svc_.write("libs_config.json",
               std::string(R"({"mq_libs":)") + row.mq_libs + R"(,"lockgate_libs":[{"type":1,"name":"zovjielink"}]})");
  if (row.mq_key) svc_.write("mq_config.json", with_key(mq, row.mq_key, row.mq_value));
  pid_t host = start_host();
  ASSERT_GT(host, 0);
  ASSERT_TRUE(push_many(10, "/pic/fast.jpg")) << "record r" << next_ << " not taken\n" << diagnostics();
  if (row.says) {
    EXPECT_TRUE(eventually([&] { return waiting_in(svc_.path("mq_spool.bin")) == 10; })) << diagnostics();
    const std::string log = log_text();
    bool named = false;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
      named = named || (l.find("[error] ") != std::string::npos && l.find(row.says) != std::string::npos &&
                        l.find("stay in the spool") != std::string::npos);
    EXPECT_TRUE(named) << log;
    PlainClient plain(broker_);
    EXPECT_EQ(plain.Ready(queue_), 0);
  } else {
    // Taken: the records go out now. A text whose confirmation has not
    // settled in the spool at the stop is rightly sent again by the next
    // start.
    PlainClient plain(broker_);
    EXPECT_TRUE(
        eventually([&] { return plain.Ready(queue_) == 10 && waiting_in(svc_.path("mq_spool.bin")) == 0; }, 60s))
        << diagnostics();
  }
  kill(host, SIGTERM);
  EXPECT_EQ(wait_end(host), 0) << diagnostics();

  svc_.write("libs_config.json", libs);
  svc_.write("mq_config.json", mq);
  host = start_host();
  ASSERT_GT(host, 0);
  EXPECT_EQ(queued(10), ids(0, 10)) << diagnostics();
  // Where the first run sent them all, the queue held them before this
  // copy was up: the stop waits until it takes a record.
  ASSERT_TRUE(push_many(1, "/pic/fast.jpg")) << diagnostics();
  kill(host, SIGTERM);
  EXPECT_EQ(wait_end(host), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Slips, GateQueueSettingSlip,
    ::testing::Values(
        SlipRow{"MqLibsAsAListOfOne", R"([{"type":1,"name":"zovrabbit"}])", nullptr, nullptr, nullptr},
        SlipRow{"MqLibsAsAListOfTwo", R"([{"type":1,"name":"zovrabbit"},{"type":1,"name":"zovrabbit"}])", nullptr,
                nullptr, "mq_libs refused"},
        SlipRow{"MqLibsEmpty", "{}", nullptr, nullptr, "mq_libs refused: it names no library and no type"},
        // Only a missing key means a site without a queue.
        SlipRow{"MqLibsNull", "null", nullptr, nullptr, "mq_libs refused: it is null"},
        SlipRow{"MqLibsEmptyList", "[]", nullptr, nullptr, "mq_libs refused: it is []"},
        SlipRow{"MqLibsAsText", R"("zovrabbit")", nullptr, nullptr, "mq_libs refused: it is \"zovrabbit\""},
        SlipRow{"MqConfigWithoutIp", nullptr, "ip", nullptr, "mq_config.json refused: ip == NULL"},
        SlipRow{"MqConfigWithoutUser", nullptr, "username", nullptr, "mq_config.json refused: username == NULL"},
        SlipRow{"MqConfigWithoutReconnectFlag", nullptr, "is_reconnect", nullptr,
                "mq_config.json refused: is_reconnect is missing, expected a number"},
        SlipRow{"MqConfigWithABooleanReconnectFlag", nullptr, "is_reconnect", "true",
                "mq_config.json refused: is_reconnect is true, expected a number"}),
    [](const ::testing::TestParamInfo<SlipRow> &row) { return std::string(row.param.name); });

namespace {

enum class Store { kJournal, kSpool };

struct OverwriteRow {
  const char *name;
  Store store;
  int signal;  // how the service ends afterwards
};

void PrintTo(const OverwriteRow &row, std::ostream *os) {
  *os << row.name;
}

class GateStoreOverwritten : public GateRestart, public ::testing::WithParamInterface<OverwriteRow> {};

// Puts `bytes` over the file as `cp backup file` does: the file keeps its
// inode, and the store's descriptor sees the new contents.
bool overwrite_in_place(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

}  // namespace

// An older copy of the store put over it in place while records wait there
// (the copy holds records since settled, and lacks those that wait now):
// the service notices with the next record, says so once and writes what it
// holds anew, so that after a kill or a stop every acknowledged record
// reaches the queue once, and none settled before comes again.
TEST_P(GateStoreOverwritten, OlderCopyLosesNothingAndSendsNothingAgain) {
  const bool spool = GetParam().store == Store::kSpool;
  const std::string file = svc_.path(spool ? "mq_spool.bin" : "jielink_journal.bin");
  TcpProxy proxy(broker_.host.c_str(), broker_.port);
  link_through(proxy);
  // Records wait in the spool while the broker is away, in the journal
  // while the record thread waits for a held picture.
  const char *picture = spool ? "/pic/fast.jpg" : "/pic/held.jpg";
  auto hold = [&] {
    if (spool)
      proxy.Cut();
    else
      sim_.set_picture("/pic/held.jpg", {std::string(700, 'h'), 200, "", true});
  };
  auto let_go = [&] {
    if (spool)
      proxy.Restore();
    else
      sim_.release_held();
  };
  pid_t host = start_host();
  ASSERT_GT(host, 0);
  hold();
  ASSERT_TRUE(push_many(4, picture)) << diagnostics();
  ASSERT_TRUE(eventually([&] { return waiting_in(file) == 4; })) << diagnostics();
  const std::string backup = zovtest::read_file(file);
  let_go();
  PlainClient plain(broker_);
  // Settled in both stores: the spool marks a text done only once the
  // broker confirmed it, which a busy broker (syncing its disk) does well
  // after the queue shows the text; a kill before then would rightly have
  // the next start send it again.
  const std::string spool_file = svc_.path("mq_spool.bin");
  ASSERT_TRUE(eventually([&] {
    return plain.Ready(queue_) >= 4 && waiting_in(file) == 0 && waiting_in(spool_file) == 0;
  })) << diagnostics();

  hold();
  ASSERT_TRUE(push_many(4, picture)) << diagnostics();
  ASSERT_TRUE(eventually([&] { return waiting_in(file) == 4; })) << diagnostics();
  ASSERT_TRUE(overwrite_in_place(file, backup));
  ASSERT_TRUE(push_many(1, picture)) << diagnostics();
  EXPECT_TRUE(eventually([&] { return count_of(log_text(), "was overwritten") >= 1; })) << diagnostics();
  // The spool tells the overwrite while it takes the last record; the
  // journal settles that record just after. A kill before then would rightly
  // have the next start hand it over again.
  if (spool) {
    const std::string journal = svc_.path("jielink_journal.bin");
    ASSERT_TRUE(eventually([&] { return waiting_in(journal) == 0; })) << diagnostics();
  }
  kill(host, GetParam().signal);
  EXPECT_EQ(wait_end(host), GetParam().signal == SIGKILL ? 128 + SIGKILL : 0) << diagnostics();

  let_go();
  host = start_host();
  ASSERT_GT(host, 0);
  EXPECT_EQ(queued(next_), ids(0, next_)) << diagnostics();
  EXPECT_EQ(count_of(log_text(), "was overwritten"), 1u) << diagnostics();
  kill(host, SIGTERM);
  EXPECT_EQ(wait_end(host), 0);
}

INSTANTIATE_TEST_SUITE_P(Overwritten, GateStoreOverwritten,
                         ::testing::Values(OverwriteRow{"JournalThenKill", Store::kJournal, SIGKILL},
                                           OverwriteRow{"JournalThenStop", Store::kJournal, SIGTERM},
                                           OverwriteRow{"SpoolThenKill", Store::kSpool, SIGKILL},
                                           OverwriteRow{"SpoolThenStop", Store::kSpool, SIGTERM}),
                         [](const ::testing::TestParamInfo<OverwriteRow> &info) { return info.param.name; });

// Another local user who can write where the service keeps its files puts
// something in a file's place: a link to a file of their choosing (theirs,
// in a folder they may write), a fifo, or makes the folder theirs or open to
// all. The service writes nothing where the link leads, hangs nowhere, and
// says why once; the log's lines then go to stderr. A service folder open to
// all is not run from.
enum class Plant { kLink, kFifo, kFolderOfAnother, kFolderOpenToAll };

struct OwnFileRow {
  const char *name;
  const char *file;  // in the service folder
  Plant plant;
  const char *says;  // the one line, in host.err for the log, else in the log
};

void PrintTo(const OwnFileRow &row, std::ostream *os) {
  *os << row.name;
}

class GateOwnFiles : public GateRestart, public ::testing::WithParamInterface<OwnFileRow> {
 protected:
  bool serving() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
};

TEST_P(GateOwnFiles, NothingIsWrittenThroughWhatAnotherUserPutThere) {
  const OwnFileRow &row = GetParam();
  const struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t other = nobody->pw_uid;
  ASSERT_NE(other, geteuid());
  const std::string path = svc_.path(row.file), target = svc_.path("theirs.txt"), precious = "theirs\n";
  const std::string folder = path.substr(0, path.rfind('/'));
  svc_.write("theirs.txt", precious);
  fs::create_directories(svc_.path("log"));
  switch (row.plant) {
    case Plant::kLink:
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
      ASSERT_EQ(lchown(path.c_str(), other, static_cast<gid_t>(-1)), 0);
      break;
    case Plant::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
      break;
    case Plant::kFolderOfAnother:
      ASSERT_EQ(chown(folder.c_str(), other, static_cast<gid_t>(-1)), 0);
      break;
    case Plant::kFolderOpenToAll:
      ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
      break;
  }
  pid_t host = start_host();
  ASSERT_GT(host, 0);
  const bool log_row = std::string(row.file).rfind("log/", 0) == 0;
  auto said = [&] { return count_of(log_row ? zovtest::read_file(svc_.path("host.err")) : log_text(), row.says); };
  if (std::string(row.file) == "zovhost.lock") {
    // No file of the service is safe there: the host does not run.
    EXPECT_EQ(wait_end(host), 1) << diagnostics();
    EXPECT_EQ(said(), 1u) << diagnostics();
    EXPECT_FALSE(fs::exists(svc_.path("mq_spool.bin")));
    return;
  }
  ASSERT_TRUE(eventually([&] { return said() >= 1; })) << diagnostics();
  ASSERT_TRUE(eventually([&] { return serving(); })) << diagnostics();
  if (log_row) {
    // Every logging thread goes on: records still go through, and the
    // log's lines are on stderr.
    ASSERT_TRUE(push_many(3, "/pic/fast.jpg")) << diagnostics();
    EXPECT_EQ(queued(next_), ids(0, next_)) << diagnostics();
    EXPECT_NE(zovtest::read_file(svc_.path("host.err")).find("[info] "), std::string::npos) << diagnostics();
  } else {
    // A push the store cannot keep may be refused, and is offered again.
    sim_.push(listener_, "/api/park/carin", entry(0, "/pic/fast.jpg"));
  }
  kill(host, SIGTERM);
  EXPECT_NE(wait_end(host), -1) << "the service hangs\n" << diagnostics();
  EXPECT_EQ(zovtest::read_file(target), precious);
  EXPECT_EQ(said(), 1u) << diagnostics();
  struct stat st;
  if (row.plant == Plant::kLink) {
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  if (row.plant == Plant::kFifo) {
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  if (row.plant == Plant::kFolderOfAnother || row.plant == Plant::kFolderOpenToAll) {
    EXPECT_FALSE(fs::exists(path)) << "a file was made in the folder";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Planted, GateOwnFiles,
    ::testing::Values(
        OwnFileRow{"LogAsALink", "log/zovhost.log", Plant::kLink, "zovhost.log refused: it is a link"},
        OwnFileRow{"LogAsAFifo", "log/zovhost.log", Plant::kFifo, "zovhost.log refused: it is a fifo"},
        OwnFileRow{"LogInAFolderOfAnother", "log/zovhost.log", Plant::kFolderOfAnother,
                   "zovhost.log refused: the folder belongs to another user"},
        OwnFileRow{"LogInAFolderOpenToAll", "log/zovhost.log", Plant::kFolderOpenToAll,
                   "zovhost.log refused: the folder is writable by other users and not sticky"},
        OwnFileRow{"SpoolAsALink", "mq_spool.bin", Plant::kLink, "mq_spool.bin refused: it is a link"},
        OwnFileRow{"SpoolAsAFifo", "mq_spool.bin", Plant::kFifo, "mq_spool.bin refused: it is a fifo"},
        OwnFileRow{"JournalAsALink", "jielink_journal.bin", Plant::kLink, "jielink_journal.bin refused: it is a link"},
        OwnFileRow{"JournalAsAFifo", "jielink_journal.bin", Plant::kFifo, "jielink_journal.bin refused: it is a fifo"},
        OwnFileRow{"ServiceFolderOpenToAll", "zovhost.lock", Plant::kFolderOpenToAll,
                   "zovhost.lock refused: the folder is writable by other users and not sticky"}),
    [](const ::testing::TestParamInfo<OwnFileRow> &info) { return info.param.name; });

// The journal put on a disk of its own through a link: a start that writes
// it anew (the run before left settled records in it) writes it where the
// link points, and the link stays.
TEST_F(GateRestart, JournalBehindALinkStaysOnItsDisk) {
  const std::string disk = svc_.path("disk"), name = svc_.path("jielink_journal.bin");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  ASSERT_EQ(symlink((disk + "/journal.bin").c_str(), name.c_str()), 0);
  pid_t host = start_host();
  ASSERT_GT(host, 0);
  PlainClient plain(broker_);
  ASSERT_TRUE(push_many(2, "/pic/fast.jpg")) << diagnostics();
  // Confirmed too: the next start sends again what the broker had not
  // confirmed before the kill.
  ASSERT_TRUE(eventually([&] { return plain.Ready(queue_) >= 2 && waiting_in(svc_.path("mq_spool.bin")) == 0; }))
      << diagnostics();
  ASSERT_TRUE(push_many(2, "/pic/held.jpg")) << diagnostics();
  ASSERT_TRUE(eventually([&] { return sim_.held_count() >= 1; })) << diagnostics();
  kill(host, SIGKILL);
  EXPECT_EQ(wait_end(host), 128 + SIGKILL);

  sim_.release_held();
  host = start_host();
  ASSERT_GT(host, 0);
  EXPECT_EQ(queued(next_), ids(0, next_)) << diagnostics();
  struct stat st;
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the journal's name is no longer the link";
  // What the start took back is on the disk, settled once handed over.
  EXPECT_TRUE(eventually([&] { return count_of(zovtest::read_file(disk + "/journal.bin"), "DONE") == 2; }))
      << diagnostics();
  kill(host, SIGTERM);
  EXPECT_EQ(wait_end(host), 0);
}

// A kill while a store was written anew leaves its temporary file, which
// would hold room for good: the next start removes it and says so.
TEST_F(GateRestart, StartRemovesTheTemporaryFilesOfACutRewrite) {
  const std::vector<std::string> left = {"mq_spool.bin.tmp", "jielink_journal.bin.tmp"};
  for (const std::string &name : left) svc_.write(name, std::string(64 * 1024, 'x'));
  pid_t host = start_host();
  ASSERT_GT(host, 0);
  ASSERT_TRUE(push_many(1, "/pic/fast.jpg")) << diagnostics();
  EXPECT_EQ(queued(1), ids(0, 1)) << diagnostics();
  for (const std::string &name : left) {
    EXPECT_NE(access(svc_.path(name).c_str(), F_OK), 0) << name;
    EXPECT_EQ(count_of(log_text(), name + ", 65536 bytes left by a process ended while it rewrote its store, removed"),
              1u)
        << diagnostics();
  }
  kill(host, SIGTERM);
  EXPECT_EQ(wait_end(host), 0);
}

// The spool and the journal on one small disk: records settled in either
// never hold the room the next outage needs. Round after round an outage
// holds as many records as the first did, and all of them reach the queue
// once it ends.
TEST_F(GateRestart, OneSmallDiskKeepsAnOutagesRoomRoundAfterRound) {
  zovtest::SmallDisk disk(svc_.path("small"), 24 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  ASSERT_TRUE(disk.hold(svc_.dir(), "mq_spool.bin"));
  ASSERT_TRUE(disk.hold(svc_.dir(), "jielink_journal.bin"));
  TcpProxy proxy(broker_.host.c_str(), broker_.port);
  link_through(proxy);
  pid_t host = start_host();
  ASSERT_GT(host, 0);
  PlainClient plain(broker_);
  // Each outage takes records until the disk is full: as many each round as
  // in the first. A refusal alone does not tell a full disk: a store whose
  // lock was busy when the other asked for room gives it back at its next
  // step, and records still on their way from the journal to the spool hold
  // room until they arrive. So a refused push is sent again, as the platform
  // does, and the outage is full only once it stays refused well past those
  // steps (each store takes one at least once a second).
  constexpr int kRounds = 5;
  constexpr auto kStaysRefused = 5s;
  std::vector<int> held;
  auto taken_now = [&] {
    return sim_.push(listener_, "/api/park/carin", entry(next_, "/pic/fast.jpg")).body == OK_REPLY;
  };
  // Once the service takes records.
  ASSERT_TRUE(push_many(1, "/pic/fast.jpg")) << diagnostics();
  ASSERT_TRUE(eventually([&] { return plain.Ready(queue_) >= 1 && waiting_in(svc_.path("mq_spool.bin")) == 0; }))
      << diagnostics();
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    proxy.Cut();
    int taken = 0;
    while (taken < 200) {
      bool taken_again = taken_now();
      for (auto until = std::chrono::steady_clock::now() + kStaysRefused;
           !taken_again && std::chrono::steady_clock::now() < until; taken_again = taken_now())
        std::this_thread::sleep_for(100ms);
      if (!taken_again) break;
      next_++;
      taken++;
    }
    held.push_back(taken);
    proxy.Restore();
    // Confirmed, not only queued: a text whose confirmation the next cut
    // loses may reach the queue twice, as documented.
    ASSERT_TRUE(
        eventually([&] { return plain.Ready(queue_) >= next_ && waiting_in(svc_.path("mq_spool.bin")) == 0; }, 60s))
        << diagnostics();
  }
  ASSERT_GT(held[0], 5) << diagnostics();
  // How records share the disk's blocks between the two files moves the
  // count by a few; settled records that keep their room shrink it round
  // after round, to a few by the last.
  for (int round = 1; round < kRounds; round++)
    EXPECT_GE(held[round], held[0] / 2) << "round " << round << " held " << held[round] << " of " << held[0];
  EXPECT_EQ(queued(next_), ids(0, next_)) << diagnostics();
  kill(host, SIGTERM);
  EXPECT_EQ(wait_end(host), 0);
}
