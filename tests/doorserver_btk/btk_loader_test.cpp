// zovbtk loaded by name the way the outside door-server module loads it, in
// its calling order, against the real database and the simulated web
// service: listing, door commands, door states and events, with the web
// service hanging and the database going away.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "btk_sim.h"
#include "doorserver_loader.h"
#include "zovsql.h"
#include "zovsql/test_db.h"

namespace {

bool eventually(const std::function<bool()> &cond, int timeout_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

int read_int(const int &field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

std::string status_text(char door, char online) {
  std::string s(40, '0');
  s[18] = door;
  s[36] = online;
  return s;
}

class BtkLoaded : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_DATABASE(s_);
    base_ = time(nullptr);
    own_ = std::make_unique<testdb::own_database>(s_);
    ASSERT_TRUE(own_->ok());
    admin_ = own_->connect();
    ASSERT_NE(admin_, nullptr);
    ASSERT_TRUE(testdb::exec(admin_,
                             "CREATE TABLE DAS_IODataDetail (IODataID int, DataDate varchar(8), DataTime varchar(6), "
                             "StaffCardID varchar(60), ControllerID varchar(60), ReaderID varchar(16), DataDoorNo "
                             "int, EventNo int, [TimeStamp] datetime(3))"));
    ASSERT_TRUE(sim_.ok());
    btksim::controller c;
    c.ctrl_id = "K1";
    c.name = "西门";
    c.ctrl_no = 5;
    sim_.set_controllers(std::vector<btksim::controller>{c});
    btksim::door d;
    d.floor_id = "F1";
    d.floor_name = "西门一";
    d.door_no = "K1-1";
    d.floor_no = 1;
    sim_.set_doors("K1", std::vector<btksim::door>{d});
    ASSERT_TRUE(loader_.load("zovbtk.dll"));
    cfg_.id = "btk-loaded";
    cfg_.ip = sim_.host();
    cfg_.dsn = s_.dsn;
    cfg_.db_ip = s_.ip;
    cfg_.db_port = s_.port;
    cfg_.database = own_->name();
    cfg_.db_user = s_.user;
    cfg_.db_password = s_.password;
    dsloader::clear_events();
  }
  void TearDown() override {
    dsloader::set_on_event(nullptr);
    if (server_) {
      EXPECT_EQ(loader_.destroy(server_), 1);
    }
    // After the server: its event thread may still be in a hook.
    if (hook_db_) sqlserver_destroy(hook_db_);
    if (admin_) sqlserver_destroy(admin_);
    own_.reset();
  }

  // The moment rows are stamped from: after the server's connection was
  // made, which reports only rows from then on.
  void mark() { base_ = time(nullptr); }

  // A row stamped offset seconds and ms after the marked moment.
  void insert(int id, int door, int event_no, int offset_s, int ms) {
    time_t t = base_ + offset_s;
    struct tm tm_val;
    localtime_r(&t, &tm_val);
    char ts[40];
    snprintf(ts, sizeof(ts), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm_val.tm_year + 1900, tm_val.tm_mon + 1,
             tm_val.tm_mday, tm_val.tm_hour, tm_val.tm_min, tm_val.tm_sec, ms);
    ASSERT_TRUE(testdb::exec(admin_, "INSERT INTO DAS_IODataDetail VALUES (?, '', '', '', 'K1', '', ?, ?, ?)",
                             {std::to_string(id), std::to_string(door), std::to_string(event_no), ts}));
  }

  testdb::settings s_;
  time_t base_ = 0;
  std::unique_ptr<testdb::own_database> own_;
  sqlserver_t *admin_ = nullptr;
  sqlserver_t *hook_db_ = nullptr;  // a hook's own session (see its test)
  btksim::service sim_;
  dsloader::Loader loader_;
  dsloader::Config cfg_;
  Server *server_ = nullptr;
};

TEST_F(BtkLoaded, WholeCallingOrderFromLoadToDestroy) {
  std::optional<std::string> devlist;
  server_ = loader_.open_server(cfg_, true, &devlist);
  ASSERT_NE(server_, nullptr);
  std::vector<std::string> want = {"load zovbtk.dll: ok", "init_lib=1",    "create_server=server",
                                   "bind_on_event=1",     "startup=1",     "get_resource=text",
                                   "resource_release=1",  "load_devlist=1"};
  EXPECT_EQ(loader_.calls(), want);
  ASSERT_TRUE(devlist.has_value());
  EXPECT_NE(devlist->find("\"server_id\": \"btk-loaded\""), std::string::npos) << *devlist;
  EXPECT_NE(devlist->find("西门一"), std::string::npos) << *devlist;
  EXPECT_EQ(server_->type, 1);
  EXPECT_EQ(server_->started, 1);
  EXPECT_EQ(server_->handle, 0);
  EXPECT_NE(server_->link, nullptr);
  EXPECT_EQ(loader_.get_controller_num(server_), -2);  // no slot
  ASSERT_EQ(server_->controller_num, 1);
  Controller *k1 = server_->controllers[0];
  ASSERT_EQ(k1->count, 1);
  Door *door = k1->doors[0];
  EXPECT_EQ(door->door_no, 1);

  EXPECT_EQ(loader_.door_operation(door, 3), 1);
  auto opens = sim_.calls_of("AddRemoteOpen");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].args.at("ControllerID"), "K1");
  EXPECT_EQ(opens[0].args.at("DoorNo"), "1");
  EXPECT_EQ(opens[0].args.at("RemoteAction"), "1");

  sim_.set_status("K1001", status_text('1', '1'));
  EXPECT_TRUE(eventually([&] { return read_int(door->status) == 4 && read_int(k1->status) == 1; }));
  EXPECT_EQ(loader_.door_operation(door, 6), 1);

  mark();
  // Three rows between two polls become three events, oldest first. One
  // transaction makes them visible at once, so that no poll falls between.
  ASSERT_TRUE(testdb::exec(admin_, "START TRANSACTION"));
  insert(1, 1, 1, 2, 300);
  insert(2, 1, 7, 2, 100);
  insert(3, 0, 3, 2, 200);
  ASSERT_TRUE(testdb::exec(admin_, "COMMIT"));
  ASSERT_TRUE(dsloader::wait_events(3, 20000));
  auto events = dsloader::events();
  ASSERT_EQ(events.size(), 3u);
  int codes[] = {10043, 0, 10041};
  int idx[] = {1, 0, 1};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].ctrl_id, "K1");
    EXPECT_EQ(events[i].event, codes[i]);
    EXPECT_EQ(events[i].idx, idx[i]);
    EXPECT_EQ(events[i].type, 0);
    EXPECT_EQ(events[i].reserved, 0);
    EXPECT_EQ(events[i].time, (int)base_ + 2);
    EXPECT_EQ(events[i].door_text, "");
    EXPECT_EQ(events[i].card_no, "");
    EXPECT_FALSE(events[i].has_param_ex);
  }

  // A second start-up keeps its connection and where the poll stands:
  // nothing is reported again.
  void *link = server_->link;
  EXPECT_EQ(loader_.startup(server_), 1);
  EXPECT_EQ(server_->link, link);
  insert(4, 0, 24, 3, 0);
  ASSERT_TRUE(dsloader::wait_events(4, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  events = dsloader::events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].event, 10049);
}

// Door states hang on a web service that never answers; events from the
// database still come.
TEST_F(BtkLoaded, EventsFlowWhileTheWebServiceHangs) {
  server_ = loader_.open_server(cfg_, true);
  ASSERT_NE(server_, nullptr);
  ASSERT_EQ(server_->controller_num, 1);
  auto set_timeouts = reinterpret_cast<void (*)(int, int)>(loader_.symbol("soapsdk_set_timeouts"));
  ASSERT_NE(set_timeouts, nullptr);
  set_timeouts(3000, 60000);
  sim_.set_delay("GetDeviceStatusByDeviceID", 60000);
  sim_.clear_calls();
  ASSERT_TRUE(sim_.wait_calls("GetDeviceStatusByDeviceID", 1, 20000));

  mark();
  insert(1, 1, 22, 2, 0);
  ASSERT_TRUE(dsloader::wait_events(1, 20000));
  EXPECT_EQ(dsloader::events().at(0).event, 10042);
  sim_.set_delay("GetDeviceStatusByDeviceID", 0);
  set_timeouts(3000, 5000);
}

// The database unreachable at start-up, then reachable, then gone under the
// running poll and back: no event is lost or sent twice.
TEST_F(BtkLoaded, DatabaseDownAndBack) {
  testdb::tcp_relay relay(s_.ip, s_.port);
  ASSERT_NE(relay.port(), 0);
  relay.refuse(true);
  cfg_.db_port = relay.port();
  server_ = loader_.open_server(cfg_, true);
  ASSERT_NE(server_, nullptr);
  EXPECT_EQ(loader_.calls().at(4), "startup=0");
  EXPECT_EQ(server_->link, nullptr);
  // The web service does not depend on the database.
  EXPECT_EQ(server_->controller_num, 1);

  relay.refuse(false);
  ASSERT_EQ(loader_.startup(server_), 1);
  mark();
  insert(1, 1, 1, 2, 0);
  ASSERT_TRUE(dsloader::wait_events(1, 20000));

  relay.refuse(true);
  relay.drop_all();
  insert(2, 1, 7, 2, 100);
  insert(3, 1, 10, 2, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few failing polls
  relay.refuse(false);
  ASSERT_TRUE(dsloader::wait_events(3, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may come
  auto events = dsloader::events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].event, 10043);
  EXPECT_EQ(events[2].event, 10047);
}

// A backlog larger than one poll (BTK_POLL_ROWS, 10,000 rows) goes out
// poll by poll: the event thread hands one poll's rows to the callback
// before it reads more. The rows past the first poll are deleted while its
// first event is delivered (and a last row written), and none of them
// comes; the others come once, each poll's oldest first.
TEST_F(BtkLoaded, BacklogLargerThanAPollGoesOutPollByPoll) {
  const int poll = 10000, total = 2 * poll + poll / 2, gone_from = poll + 1, gone_to = poll + poll / 5;
  server_ = loader_.open_server(cfg_, true);
  ASSERT_NE(server_, nullptr);
  mark();
  // Row n is stamped n ms before `newest`: the higher the number, the
  // older the row. The last row is the newest of all.
  auto text_of = [](time_t t) {
    struct tm tm_val;
    localtime_r(&t, &tm_val);
    char text[40];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm_val);
    return std::string(text);
  };
  const std::string newest = text_of(base_ + total / 1000 + 2), last = text_of(base_ + total / 1000 + 3);
  std::atomic<bool> first{true}, hook_ok{false};
  // The hook runs on the event thread, which may deliver the first rows
  // while this thread is still ending its insert on admin_: a handle serves
  // one thread at a time, so the hook has a session of its own.
  hook_db_ = own_->connect();
  ASSERT_NE(hook_db_, nullptr);
  dsloader::set_on_event([&](const dsloader::Event &) {
    if (!first.exchange(false)) return;
    hook_ok = testdb::exec(hook_db_, "DELETE FROM DAS_IODataDetail WHERE IODataID BETWEEN " +
                                         std::to_string(gone_from) + " AND " + std::to_string(gone_to)) &&
              testdb::exec(hook_db_,
                           "INSERT INTO DAS_IODataDetail (IODataID, ControllerID, DataDoorNo, EventNo, [TimeStamp]) "
                           "VALUES (?, 'LAST', 1, 1, ?)",
                           {std::to_string(total + 1), last});
  });
  {
    testdb::long_statements bound;
    ASSERT_TRUE(testdb::exec(admin_,
                             "INSERT INTO DAS_IODataDetail (IODataID, ControllerID, DataDoorNo, EventNo, [TimeStamp]) "
                             "SELECT n, CONCAT('C', n), 1, 1, TIMESTAMPADD(MICROSECOND, -1000 * n, CAST(? AS "
                             "DATETIME(3))) FROM " +
                                 testdb::numbers("numbers") + " WHERE n BETWEEN 1 AND " + std::to_string(total),
                             {newest}));
  }
  std::vector<int> numbers;
  for (int n = 1; n <= total; n++)
    if (n < gone_from || n > gone_to) numbers.push_back(n);
  std::vector<std::string> want;
  for (size_t at = 0; at < numbers.size(); at += poll) {
    size_t end = std::min(numbers.size(), at + poll);
    for (size_t i = end; i > at; i--) want.push_back("C" + std::to_string(numbers[i - 1]));
  }
  want.push_back("LAST");
  EXPECT_TRUE(dsloader::wait_events(want.size(), 60000));
  dsloader::set_on_event(nullptr);
  EXPECT_TRUE(hook_ok);
  std::vector<std::string> got;
  for (const auto &e : dsloader::events()) got.push_back(e.ctrl_id);
  EXPECT_EQ(got.size(), want.size());
  size_t differ = 0;
  while (differ < got.size() && differ < want.size() && got[differ] == want[differ]) differ++;
  EXPECT_EQ(differ, std::min(got.size(), want.size()))
      << "event " << differ << ": " << (differ < got.size() ? got[differ] : "") << ", expected "
      << (differ < want.size() ? want[differ] : "");
}

// Another session holds the event table: the polls time out instead of
// waiting with the lock, the row written meanwhile comes once the lock is
// gone, and a destroy while the table is held returns.
TEST_F(BtkLoaded, TableHeldByAnotherSession) {
  sqlserver_set_timeouts(0, 1);
  server_ = loader_.open_server(cfg_, true);
  ASSERT_NE(server_, nullptr);
  mark();
  insert(1, 1, 1, 2, 0);
  ASSERT_TRUE(dsloader::wait_events(1, 20000));

  sqlserver_t *locker = own_->connect();
  ASSERT_NE(locker, nullptr);
  ASSERT_TRUE(testdb::exec(locker, "LOCK TABLES DAS_IODataDetail WRITE"));
  ASSERT_TRUE(testdb::exec(locker,
                           "INSERT INTO DAS_IODataDetail (IODataID, ControllerID, DataDoorNo, EventNo, [TimeStamp]) "
                           "VALUES (2, 'K1', 1, 7, NOW(3))"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a poll runs into the lock
  ASSERT_TRUE(testdb::exec(locker, "UNLOCK TABLES"));
  ASSERT_TRUE(dsloader::wait_events(2, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may come
  auto events = dsloader::events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, 10043);

  ASSERT_TRUE(testdb::exec(locker, "LOCK TABLES DAS_IODataDetail WRITE"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(loader_.destroy(server_), 1);
  server_ = nullptr;
  ASSERT_TRUE(testdb::exec(locker, "UNLOCK TABLES"));
  sqlserver_destroy(locker);
  sqlserver_set_timeouts(0, 5);
}

}  // namespace
