// Card swipes that the service acknowledged to the controller while the
// broker could not be reached survive the service being killed: the next
// start sends each to the queue exactly once, in order. A controller's
// commands never wait for the broker.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../server_manger/spool_file.h"
#include "../zovmq/tcp_proxy.h"
#include "gt_sim.h"
#include "service_env.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/small_disk.h"

namespace {

using namespace std::chrono_literals;

std::string door_config(int controller_port) {
  return R"({"door_ctrls":[{"ctrl_id":"gate-a","type":12,"ip":"127.0.0.1","port":)" + std::to_string(controller_port) +
         R"(,"pro_type":0,"is_rabbitmq":1,"is_broadcast":0}]})";
}

// Returns the service's HTTP port.
int write_common(zovtest::ServiceFolder &svc) {
  const int port = zovtest::listen_port();
  svc.write("config.xml", "<?xml version=\"1.0\"?><root><http/><door/></root>");
  svc.write("http_svr_config.json", "{\"id\":\"svc-1\",\"port\":" + std::to_string(port) + ",\"reboot\":0}");
  svc.write("other_config.json", R"({"http_server":{"max_thr":4,"timeout":10}})");
  svc.write("libs_config.json",
            R"({"mq_libs":{"type":1,"name":"zovrabbit"},"door_libs":[{"type":12,"name":"zovgt.dll"}]})");
  return port;
}

int count_acks(gt_sim::Controller &c) {
  int n = 0;
  for (const gt_sim::Frame &f : c.received()) n += f.command == 'S';
  return n;
}

bool wait_online(int http_port) {
  const std::string online = "http://127.0.0.1:" + std::to_string(http_port) + "/doorserver/onlinestatus";
  for (int i = 0; i < 750; i++) {
    if (zovtest::http_request("GET", online).body.find("\"status\": 1") != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

// Starts the service of the folder with controller c and the general link
// to broker b; 0 once the controller is online, else the step that failed
// (10-13). http_port is the port the service serves on then.
int start_with_controller(zovtest::ServiceFolder &svc, int &http_port, const BrokerAddress &b, const std::string &queue,
                          gt_sim::Controller &c) {
  if (!c.start_tcp()) return 10;
  svc.write("mq_config.json", e2e::mq_config(b, queue));
  svc.write("door_config.json", door_config(c.port()));
  if (!(http_port = e2e::start_service(svc))) return 11;
  if (!c.wait_accepted(1, 15s)) return 12;
  return wait_online(http_port) ? 0 : 13;
}

// The service that dies: the broker's port has nobody behind it, every
// swipe is acknowledged, then the process ends without a word. Returns the
// exit code.
int run_and_die(zovtest::ServiceFolder &svc, int &http_port, const BrokerAddress &b, const std::string &queue,
                int swipes) {
  gt_sim::Controller c;
  BrokerAddress away = b;
  away.port = zovtest::listen_port();
  if (int failed = start_with_controller(svc, http_port, away, queue, c)) return failed;
  gt_sim::RecordTime t{2024, 1, 2, 3, 4, 5};
  c.clear_received();
  for (int k = 0; k < swipes; k++) c.send_raw(gt_sim::tcp_card(static_cast<uint32_t>(k), t, 0x0A, 1, 0));
  for (int i = 0; i < 2000 && count_acks(c) < swipes; i++) usleep(5000);
  return count_acks(c) == swipes ? 0 : 14;
}

// The card numbers of event texts, in order ("?" and the text for one
// without a card number).
std::vector<std::string> card_numbers(const std::vector<std::string> &texts) {
  std::vector<std::string> cards;
  for (const std::string &text : texts) {
    size_t p = text.find("\"card_no\":\"");
    if (p == std::string::npos) {
      cards.push_back("?" + text);
      continue;
    }
    p += 11;
    cards.push_back(text.substr(p, text.find('"', p) - p));
  }
  return cards;
}

// A private service folder and a queue of its own on the broker.
class DoorSpoolEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_BROKER(broker_);
    setenv("TZ", "UTC", 1);
    tzset();
    PlainClient plain(broker_);
    queue_ = UniqueName("door_spool");
    ASSERT_TRUE(plain.DeclareQueue(queue_));
    http_port_ = write_common(svc_);
  }
  void TearDown() override {
    if (queue_.empty()) return;
    PlainClient plain(broker_);
    if (plain.ok()) plain.DeleteQueue(queue_);
  }
  // What the service said last (the end of its current log file), for a
  // failure's message: a swipe left unacknowledged tells which refusal, or
  // none.
  std::string log_tail() const { return e2e::log_tail(svc_); }
  BrokerAddress broker_;
  std::string queue_;
  zovtest::ServiceFolder svc_;
  int http_port_ = 0;
};

}  // namespace

// A swipe whose text could not be kept is not acknowledged, so the
// controller keeps it; sent again once the disk has room, it reaches the
// queue once. The log tells of the refusals in one line per run of them.
TEST_F(DoorSpoolEndToEnd, SwipesNotKeptOnAFullDiskAreLeftWithTheController) {
  log_set_path(svc_.path("log/").c_str());
  gt_sim::Controller c;
  ASSERT_EQ(start_with_controller(svc_, http_port_, broker_, queue_, c), 0);
  PlainClient plain(broker_);

  gt_sim::RecordTime t{2024, 1, 2, 3, 4, 5};
  // The controller being online says nothing of the general link: on a busy
  // machine its spool and producer may still be on their way. A swipe kept
  // and queued shows both ready before the disk fills.
  c.clear_received();
  ASSERT_TRUE(c.send_raw(gt_sim::tcp_card(100, t, 0x0A, 1, 0)));
  ASSERT_TRUE(c.wait_for([](const gt_sim::Frame &f) { return f.command == 'S'; }, 30s)) << log_tail();
  ASSERT_EQ(card_numbers(plain.Drain(queue_, 1, 0)), std::vector<std::string>{"100"}) << log_tail();
  const int links = c.accepted();

  c.clear_received();
  {
    zovtest::FileSizeLimit full(0);  // the spool and the log alike
    ASSERT_TRUE(full.ok());
    for (uint32_t card = 101; card <= 103; card++) ASSERT_TRUE(c.send_raw(gt_sim::tcp_card(card, t, 0x0A, 1, 0)));
    // Frames are handled in order: once the status record after the swipes
    // is answered, every swipe has had its answer, or none.
    ASSERT_TRUE(c.send_raw(gt_sim::tcp_status(0)));
    ASSERT_TRUE(c.wait_for([](const gt_sim::Frame &f) { return f.command == 'V'; }, 15s));
  }
  EXPECT_EQ(count_acks(c), 0) << "a swipe that was not kept was acknowledged";

  // The controller sends them again, as it does with records it was not
  // told of, on the link it has.
  for (uint32_t card = 101; card <= 103; card++) ASSERT_TRUE(c.send_raw(gt_sim::tcp_card(card, t, 0x0A, 1, 0)));
  for (int i = 0; i < 3000 && count_acks(c) < 3; i++) usleep(5000);
  EXPECT_EQ(count_acks(c), 3) << "links accepted: " << c.accepted() << " (" << links << " before)\n" << log_tail();
  EXPECT_EQ(card_numbers(plain.Drain(queue_, 3, 1000)), (std::vector<std::string>{"101", "102", "103"}));

  EXPECT_NE(zovtest::read_file(svc_.path("log/zov.log")).find("3 were refused"), std::string::npos) << log_tail();
}

TEST_F(DoorSpoolEndToEnd, SwipesAcknowledgedWhileTheBrokerIsAwayReachItOnceAfterARestart) {
  constexpr int kSwipes = 40;
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = run_and_die(svc_, http_port_, broker_, queue_, kSwipes);
    (void)!write(result[1], &failed, sizeof failed);
    // Killed, as a service that dies is: none of its threads is ended.
    raise(SIGKILL);
  }
  close(result[1]);
  int failed = -1;
  ASSERT_EQ(read(result[0], &failed, sizeof failed), static_cast<ssize_t>(sizeof failed));
  close(result[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(failed, 0) << "10-13: the first service did not come up with its controller "
                          "online; 14: a swipe was not acknowledged";

  // The next start, the broker reachable, the controller quiet.
  gt_sim::Controller c;
  ASSERT_TRUE(c.start_tcp());
  write_common(svc_);
  svc_.write("mq_config.json", e2e::mq_config(broker_, queue_));
  svc_.write("door_config.json", door_config(c.port()));
  ASSERT_NE(http_port_ = e2e::start_service(svc_), 0);

  PlainClient plain(broker_);
  ASSERT_TRUE(plain.ok());
  std::vector<std::string> want;
  for (int k = 0; k < kSwipes; k++) want.push_back(std::to_string(k));
  EXPECT_EQ(card_numbers(plain.Drain(queue_, kSwipes, 1000)), want);
}

// The controller's records and its answers to commands share one thread of
// the service. After an outage, while the backlog goes out and the broker
// answers nothing for a moment, a swipe is still acknowledged at once and a
// door command gets the controller's prompt "done"; every swipe reaches the
// queue once, in order.
TEST_F(DoorSpoolEndToEnd, DoorCommandAfterAnOutageIsAnsweredWhileTheBacklogDrains) {
  constexpr uint32_t kBacklog = 200;
  TcpProxy proxy(broker_.host.c_str(), broker_.port);
  BrokerAddress via = broker_;
  via.port = proxy.port();
  gt_sim::Controller c;
  ASSERT_EQ(start_with_controller(svc_, http_port_, via, queue_, c), 0);
  PlainClient plain(broker_);
  gt_sim::RecordTime t{2024, 1, 2, 3, 4, 5};
  c.clear_received();
  c.send_raw(gt_sim::tcp_card(0, t, 0x0A, 1, 0));
  std::vector<std::string> got = card_numbers(plain.Drain(queue_, 1, 0));
  ASSERT_EQ(got, std::vector<std::string>{"0"}) << "the link stands";
  ASSERT_TRUE(spool_settled(svc_.path("mq_spool.bin")));

  proxy.Cut();
  for (uint32_t card = 1; card <= kBacklog; card++) c.send_raw(gt_sim::tcp_card(card, t, 0x0A, 1, 0));
  for (int i = 0; i < 3000 && count_acks(c) < static_cast<int>(kBacklog) + 1; i++) usleep(5000);
  ASSERT_EQ(count_acks(c), static_cast<int>(kBacklog) + 1) << "swipes kept during the outage are acknowledged";

  // The broker is back and the backlog begins to arrive; then it holds
  // its answers.
  proxy.Restore();
  std::vector<std::string> first = card_numbers(plain.Drain(queue_, 1, 0));
  ASSERT_FALSE(first.empty()) << "the link did not come back";
  got.insert(got.end(), first.begin(), first.end());
  proxy.Hold();
  c.send_raw(gt_sim::tcp_card(kBacklog + 1, t, 0x0A, 1, 0));
  auto r = zovtest::http_request("POST", "http://127.0.0.1:" + std::to_string(http_port_) + "/doorserver/open",
                                 R"({"ctrl_id":"gate-a","door_no":0})");
  EXPECT_EQ(r.body, "{\"ret\":0, \"content\":{}}") << "the controller's answer was read too late";
  for (int i = 0; i < 400 && count_acks(c) < static_cast<int>(kBacklog) + 2; i++) usleep(5000);
  EXPECT_EQ(count_acks(c), static_cast<int>(kBacklog) + 2) << "a swipe waited for the broker";
  proxy.Release();

  std::vector<std::string> rest = card_numbers(plain.Drain(queue_, kBacklog + 2 - got.size(), 1000));
  got.insert(got.end(), rest.begin(), rest.end());
  std::vector<std::string> want;
  for (uint32_t card = 0; card <= kBacklog + 1; card++) want.push_back(std::to_string(card));
  EXPECT_EQ(got, want);
}

namespace {

// Sends swipes of cards [first, last) and waits until the controller got
// `acks` acknowledgements in all; false when it did not within 20 s.
bool swipe(gt_sim::Controller &c, uint32_t first, uint32_t last, int acks) {
  gt_sim::RecordTime t{2024, 1, 2, 3, 4, 5};
  for (uint32_t card = first; card < last; card++) c.send_raw(gt_sim::tcp_card(card, t, 0x0A, 1, 0));
  for (int i = 0; i < 4000 && count_acks(c) < acks; i++) usleep(5000);
  return count_acks(c) == acks;
}

std::vector<std::string> cards(uint32_t first, uint32_t last) {
  std::vector<std::string> out;
  for (uint32_t card = first; card < last; card++) out.push_back(std::to_string(card));
  return out;
}

using zovtest::count_of;

// Where the spool finds less room than its records take over a run.
enum class Room { kSmallDisk, kFileSizeLimit };

struct RoomRow {
  const char *name;
  Room room;
};

void PrintTo(const RoomRow &row, std::ostream *os) {
  *os << row.name;
}

class DoorSpoolRoom : public DoorSpoolEndToEnd, public ::testing::WithParamInterface<RoomRow> {
 protected:
  void TearDown() override {
    log_set_rotate(10 * 1024 * 1024, 5);
    DoorSpoolEndToEnd::TearDown();
  }
};

constexpr size_t kRoom = 16 * 1024;

}  // namespace

// The spool alone on a 16 KiB disk, or under a 16 KiB file-size limit, far
// less than the swipes of the run take: settled records give their room
// back, so every swipe is acknowledged and reaches the queue once, in order,
// those of an outage (kept beside settled ones) included, and the next one
// after it is taken too.
TEST_P(DoorSpoolRoom, SettledSwipesGiveTheirRoomBack) {
  std::unique_ptr<zovtest::SmallDisk> disk;
  if (GetParam().room == Room::kSmallDisk) {
    disk = std::make_unique<zovtest::SmallDisk>(svc_.path("small"), kRoom);
    if (!disk->mounted()) GTEST_SKIP() << disk->why();
    ASSERT_TRUE(disk->hold(svc_.dir(), "mq_spool.bin"));
  }
  // Small log files, so that the log stays within the limit below.
  log_set_rotate(4096, 100);
  log_set_path(svc_.path("log/").c_str());
  TcpProxy proxy(broker_.host.c_str(), broker_.port);
  BrokerAddress via = broker_;
  via.port = proxy.port();
  gt_sim::Controller c;
  ASSERT_EQ(start_with_controller(svc_, http_port_, via, queue_, c), 0);
  std::unique_ptr<zovtest::FileSizeLimit> limit;
  if (GetParam().room == Room::kFileSizeLimit) {
    limit = std::make_unique<zovtest::FileSizeLimit>(kRoom);
    ASSERT_TRUE(limit->ok());
  }
  PlainClient plain(broker_);
  c.clear_received();
  const int links = c.accepted();

  // Some 120 bytes a record: three times the room, in runs that the broker
  // takes before the next (the room holds some 130 records).
  constexpr uint32_t kSettled = 400, kRun = 20, kOutage = 40;
  std::vector<std::string> got;
  for (uint32_t first = 0; first < kSettled; first += kRun) {
    ASSERT_TRUE(swipe(c, first, first + kRun, static_cast<int>(first + kRun)))
        << count_acks(c) << " acknowledged; links accepted: " << c.accepted() << " (" << links << " before)\n"
        << log_tail();
    std::vector<std::string> run = card_numbers(plain.Drain(queue_, kRun, 0));
    got.insert(got.end(), run.begin(), run.end());
  }
  std::vector<std::string> rest = card_numbers(plain.Drain(queue_, 0, 500));
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, cards(0, kSettled));
  ASSERT_TRUE(spool_settled(svc_.path("mq_spool.bin")));

  proxy.Cut();
  ASSERT_TRUE(swipe(c, kSettled, kSettled + kOutage, kSettled + kOutage)) << count_acks(c) << " acknowledged";
  proxy.Restore();
  ASSERT_TRUE(swipe(c, kSettled + kOutage, kSettled + kOutage + 1, kSettled + kOutage + 1));
  EXPECT_EQ(card_numbers(plain.Drain(queue_, kOutage + 1, 1000)), cards(kSettled, kSettled + kOutage + 1));
}

INSTANTIATE_TEST_SUITE_P(Rooms, DoorSpoolRoom,
                         ::testing::Values(RoomRow{"SmallDisk", Room::kSmallDisk},
                                           RoomRow{"FileSizeLimit", Room::kFileSizeLimit}),
                         [](const ::testing::TestParamInfo<RoomRow> &info) { return info.param.name; });

namespace {

enum class Loss { kDeleted, kReplaced };

struct LossRow {
  const char *name;
  Loss loss;
};

void PrintTo(const LossRow &row, std::ostream *os) {
  *os << row.name;
}

class DoorSpoolLostFile : public DoorSpoolEndToEnd, public ::testing::WithParamInterface<LossRow> {};

// Takes the spool file from under the service, as a careless clean-up would.
void take_away(const zovtest::ServiceFolder &svc, Loss loss) {
  if (loss == Loss::kDeleted) {
    std::remove(svc.path("mq_spool.bin").c_str());
    return;
  }
  svc.write("other.bin", "not the service's");
  std::rename(svc.path("other.bin").c_str(), svc.path("mq_spool.bin").c_str());
}

}  // namespace

// The spool's file is deleted, or another one put in its place, while the
// service runs with the broker away; the service is then killed. Every
// swipe it acknowledged, before and after, reaches the queue once after the
// next start, and the log says once what happened.
TEST_P(DoorSpoolLostFile, SwipesAcknowledgedAroundTheLossReachTheQueueAfterAKill) {
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    log_set_path(svc_.path("log/").c_str());
    gt_sim::Controller c;
    BrokerAddress away = broker_;
    away.port = zovtest::listen_port();
    int failed = start_with_controller(svc_, http_port_, away, queue_, c);
    c.clear_received();
    if (!failed && !swipe(c, 0, 5, 5)) failed = 14;
    if (!failed) take_away(svc_, GetParam().loss);
    if (!failed && !swipe(c, 5, 10, 10)) failed = 15;
    // The step that failed, the swipes acknowledged and the controller's
    // links: a swipe left unacknowledged on a link made again tells apart
    // from one the service never answered.
    const int report[3] = {failed, count_acks(c), c.accepted()};
    (void)!write(result[1], report, sizeof report);
    raise(SIGKILL);
  }
  close(result[1]);
  int report[3] = {-1, 0, 0};
  ASSERT_EQ(read(result[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
  close(result[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(report[0], 0) << "10-13: the service did not come up with its controller online; 14, 15: a swipe "
                             "before or after the loss was not acknowledged ("
                          << report[1] << " acknowledged, links accepted: " << report[2] << ")\n"
                          << log_tail();
  const std::string log = zovtest::read_file(svc_.path("log/zov.log"));
  EXPECT_EQ(count_of(log, "was deleted or replaced while the service runs"), 1u) << log;

  gt_sim::Controller c;
  ASSERT_TRUE(c.start_tcp());
  write_common(svc_);
  svc_.write("mq_config.json", e2e::mq_config(broker_, queue_));
  svc_.write("door_config.json", door_config(c.port()));
  ASSERT_TRUE(e2e::start_service(svc_));
  PlainClient plain(broker_);
  EXPECT_EQ(card_numbers(plain.Drain(queue_, 10, 1000)), cards(0, 10));
}

INSTANTIATE_TEST_SUITE_P(Losses, DoorSpoolLostFile,
                         ::testing::Values(LossRow{"Deleted", Loss::kDeleted}, LossRow{"Replaced", Loss::kReplaced}),
                         [](const ::testing::TestParamInfo<LossRow> &info) { return info.param.name; });
