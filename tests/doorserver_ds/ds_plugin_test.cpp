// The DS door server through its tables, against the real database and the
// DS simulator: the device list from the DS tables, states and events from
// status reports, door commands, and the database down or gone.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "doorserver_ds.h"
#include "ds_sim.h"
#include "json.h"
#include "support/counted_settle.h"
#include "support/files.h"
#include "support/sanitizer.h"
#include "zovos.h"
#include "zovsql/test_db.h"

namespace {

struct event_log {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<door_server_event> events;

  bool next(door_server_event *out, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> g(lock);
    if (!cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return !events.empty(); })) return false;
    *out = events.front();
    events.pop_front();
    return true;
  }
};

event_log g_events;

int on_event(door_server_event *ev) {
  std::lock_guard<std::mutex> g(g_events.lock);
  g_events.events.push_back(*ev);
  g_events.cv.notify_all();
  return 0;
}

// Names as the DS tables keep them: Chinese, in the national code page.
const char kEastName[] = "东门控制器";
const char kLobbyName[] = "大厅";
const char kRearName[] = "后门";

std::string long_name() {
  std::string s;
  for (int i = 0; i < 100; i++) s += "门";
  return s;
}

void copy(char *dst, size_t size, const std::string &src) {
  snprintf(dst, size, "%s", src.c_str());
}

std::string normal(const std::string &json) {
  json_object *o = json_tokener_parse(json.c_str());
  if (!o) return "not JSON: " + json;
  std::string s = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return s;
}

class DsPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_DATABASE(s_);
    own_ = std::make_unique<testdb::own_database>(s_);
    ASSERT_TRUE(own_->ok());
    sqlserver_t *db = own_->connect();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(testdb::exec(db,
                             "CREATE TABLE [NDr2_Dev] ([DevID] varchar(60), [DevIP] varchar(16), [DevName] "
                             "varchar(256), [DevMacAddr] varchar(60), [DevType] varchar(120))"));
    ASSERT_TRUE(testdb::exec(db,
                             "CREATE TABLE [NDr2_Door] ([DoorID] varchar(60), [DoorName] varchar(256), [ReaderNo] "
                             "int, [DevID] varchar(60))"));
    const std::string dev = "INSERT INTO [NDr2_Dev] VALUES (?, ?, ?, ?, ?)";
    ASSERT_TRUE(testdb::exec(db, dev, {"C1", "127.0.0.1", testdb::gbk(kEastName), "00AB12", "3"}));
    // An id with a quote in it: it must reach the door query as a value.
    ASSERT_TRUE(testdb::exec(db, dev, {"C'2", "127.0.0.1", testdb::gbk(long_name()), "1a2b3c", "12"}));
    ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Dev] VALUES ('C3', '10.0.0.3', NULL, 'ff', NULL)"));
    const std::string door = "INSERT INTO [NDr2_Door] VALUES (?, ?, ?, ?)";
    ASSERT_TRUE(testdb::exec(db, door, {"D10", testdb::gbk(kLobbyName), "0", "C1"}));
    ASSERT_TRUE(testdb::exec(db, door, {"D12", testdb::gbk(kRearName), "2", "C1"}));
    ASSERT_TRUE(testdb::exec(db, door, {"D23", "", "3", "C'2"}));
    ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Door] VALUES ('D24', NULL, 0, 'C''2')"));
    sqlserver_destroy(db);

    ASSERT_TRUE(sim_.ok());
    netsdk_set_ports(0, 0, sim_.status_port(), sim_.command_port());
    ASSERT_EQ(init_lib(), 1);
    server_ = create_server();
    ASSERT_NE(server_, nullptr);
    configure(server_, s_.port);
    ASSERT_EQ(server_->func->bind_on_event(server_, on_event), 1);
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->func->destroy(server_), 1);
    }
    own_.reset();
  }

  void configure(Server *server, uint16_t db_port) {
    copy(server->id, sizeof(server->id), "DS-1");
    copy(server->ip, sizeof(server->ip), "127.0.0.1");
    copy(server->dsn, sizeof(server->dsn), s_.dsn);
    copy(server->db_ip, sizeof(server->db_ip), s_.ip);
    server->db_port = db_port;
    copy(server->database, sizeof(server->database), own_->name());
    copy(server->db_user, sizeof(server->db_user), s_.user);
    copy(server->db_password, sizeof(server->db_password), s_.password);
  }

  void start_and_load() {
    ASSERT_EQ(server_->func->startup(server_), 1);
    std::string request;
    ASSERT_TRUE(sim_.wait_request(&request, 2000));
    ASSERT_EQ(request, "MJStatusBeginReadingRequest");
    char *res = server_->func->get_resource(server_);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(server_->func->load_devlist(server_, res), 1);
    EXPECT_EQ(server_->func->resource_release(res), 1);
    ASSERT_EQ(server_->func->get_controller_num(server_), 3);
  }

  Door *door_of(int ctrl, int index) { return server_->func->get_controller(server_, ctrl)->doors[index]; }

  testdb::settings s_;
  std::unique_ptr<testdb::own_database> own_;
  dssim::system sim_;
  Server *server_ = nullptr;
};

TEST_F(DsPlugin, DeviceListComesFromTheDsTables) {
  ASSERT_EQ(server_->func->startup(server_), 1);
  char *res = server_->func->get_resource(server_);
  ASSERT_NE(res, nullptr);
  std::string want = std::string(R"({"devlist":{"server_id":"DS-1","controllers":[)") +
                     R"({"ctrl_id":"C1","ip":"127.0.0.1","name":")" + kEastName +
                     R"(","sn":"00AB12","type":3,"doors":[)" + R"({"door_id":"D10","name":")" + kLobbyName +
                     R"(","door_no":0},)" + R"({"door_id":"D12","name":")" + kRearName + R"(","door_no":2}]},)" +
                     R"({"ctrl_id":"C'2","ip":"127.0.0.1","name":")" + long_name() +
                     R"(","sn":"1a2b3c","type":12,"doors":[)" + R"({"door_id":"D23","name":"","door_no":3},)" +
                     R"({"door_id":"D24","name":"","door_no":0}]},)" +
                     R"({"ctrl_id":"C3","ip":"10.0.0.3","name":"","sn":"ff","type":0,"doors":[]}]}})";
  EXPECT_EQ(normal(res), normal(want));
  EXPECT_EQ(server_->func->resource_release(res), 1);

  // db_get_resource hands out the length with the terminator.
  char *text = nullptr;
  int size = 0;
  ASSERT_EQ(db_get_resource("X", reinterpret_cast<sqlserver_t *>(server_->handle), &text, &size), 1);
  EXPECT_EQ(size, (int)strlen(text) + 1);
  EXPECT_EQ(db_resource_release(text), 1);
  EXPECT_EQ(db_resource_release(nullptr), 0);
  EXPECT_EQ(db_get_resource(nullptr, reinterpret_cast<sqlserver_t *>(server_->handle), &text, &size), 0);
  EXPECT_EQ(db_get_resource("X", nullptr, &text, &size), 0);
}

// Names longer than the buffer are cut on a character boundary, never
// inside one, so the controller and its doors stay in the list; rows whose
// key columns are NULL are left out instead of becoming a controller
// without an id or a door numbered 0.
TEST_F(DsPlugin, LongNamesAreCutCleanlyAndRowsWithoutKeysOrUnreadableAreLeftOut) {
  std::string long400;
  for (int i = 0; i < 200; i++) long400 += "门";  // 400 bytes in GBK
  std::string cut;
  for (int i = 0; i < 127; i++) cut += "门";  // 254 of the 255 bytes the buffer holds
  sqlserver_t *db = own_->connect();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Dev] VALUES (NULL, NULL, NULL, NULL, NULL)"));
  ASSERT_TRUE(
      testdb::exec(db, "INSERT INTO [NDr2_Dev] VALUES ('C4', '10.0.0.4', ?, 'ee', '1')", {testdb::gbk(long400)}));
  ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Door] VALUES ('D40', ?, 1, 'C4')", {testdb::gbk(long400)}));
  ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Door] VALUES (NULL, 'x', 2, 'C4')"));
  ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Door] VALUES ('D41', 'y', NULL, 'C4')"));
  // A reader number out of range for its field leaves its door out, not
  // the whole list, and the doors after it come.
  ASSERT_TRUE(testdb::exec(db, "ALTER TABLE [NDr2_Door] MODIFY [ReaderNo] bigint"));
  ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Door] VALUES ('D42', 'z', 5000000000, 'C4'), ('D43', 'w', 3, 'C4')"));
  sqlserver_destroy(db);

  ASSERT_EQ(server_->func->startup(server_), 1);
  char *res = server_->func->get_resource(server_);
  ASSERT_NE(res, nullptr);
  json_object *root = json_tokener_parse(res);
  ASSERT_NE(root, nullptr) << res;
  json_object *devlist = nullptr, *ctrls = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(root, "devlist", &devlist));
  ASSERT_TRUE(json_object_object_get_ex(devlist, "controllers", &ctrls));
  std::vector<std::string> ids;
  for (size_t i = 0; i < json_object_array_length(ctrls); i++)
    ids.push_back(json_object_get_field_string(json_object_array_get_idx(ctrls, i), "ctrl_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"C1", "C'2", "C3", "C4"}));
  json_object *c4 = json_object_array_get_idx(ctrls, 3);
  EXPECT_STREQ(json_object_get_field_string(c4, "name"), cut.c_str());
  json_object *doors = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(c4, "doors", &doors));
  ASSERT_EQ(json_object_array_length(doors), 2u);
  json_object *d40 = json_object_array_get_idx(doors, 0);
  EXPECT_STREQ(json_object_get_field_string(d40, "door_id"), "D40");
  EXPECT_STREQ(json_object_get_field_string(d40, "name"), cut.c_str());
  EXPECT_EQ(json_object_get_field_int(d40, "door_no", -1), 1);
  EXPECT_STREQ(json_object_get_field_string(json_object_array_get_idx(doors, 1), "door_id"), "D43");
  json_object_put(root);

  ASSERT_EQ(server_->func->load_devlist(server_, res), 1);
  EXPECT_EQ(server_->func->resource_release(res), 1);
  ASSERT_EQ(server_->func->get_controller_num(server_), 4);
  Controller *loaded = server_->func->get_controller(server_, 3);
  EXPECT_STREQ(loaded->ctrl_id, "C4");
  ASSERT_EQ(loaded->count, 2);
  EXPECT_EQ(loaded->doors[0]->door_no, 1);
  EXPECT_EQ(loaded->doors[1]->door_no, 3);
}

// Keys are never cut. Cut to 59 bytes, a 60-byte DevID became the id of the
// controller holding that 59-byte prefix: listed under it, with its doors,
// so that a command went to one controller with the other's reader number.
// A key that does not fit the objects whole (59 bytes of UTF-8) leaves its
// row out; a GBK key is measured once converted.
TEST_F(DsPlugin, KeysThatDoNotFitWholeLeaveTheirRowOut) {
  auto chinese = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "门";  // two bytes in GBK, three in UTF-8
    return s;
  };
  struct Case {
    const char *what;
    std::string key;  // UTF-8; stored in GBK
    bool kept;
  } cases[] = {
      {"59 bytes", std::string(58, 'K') + "1", true},   {"60 bytes", std::string(59, 'K') + "2", false},
      {"61 bytes", std::string(59, 'K') + "23", false}, {"59 bytes once converted", "ab" + chinese(19), true},
      {"60 bytes once converted", chinese(20), false},  {"61 bytes once converted", "a" + chinese(20), false},
      {"59 bytes in GBK", "a" + chinese(29), false},    {"60 bytes in GBK", chinese(30), false},
      {"61 bytes in GBK", "a" + chinese(30), false},
  };
  sqlserver_t *db = own_->connect();
  ASSERT_NE(db, nullptr);
  // Wider than any key the objects hold, as some sites' columns are.
  ASSERT_TRUE(testdb::exec(db, "ALTER TABLE [NDr2_Dev] MODIFY [DevID] varchar(100)"));
  ASSERT_TRUE(testdb::exec(db, "ALTER TABLE [NDr2_Door] MODIFY [DoorID] varchar(100), MODIFY [DevID] varchar(100)"));
  ASSERT_EQ(server_->func->startup(server_), 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Beside it, the controller whose id is what the key was cut to.
    std::string prefix = c.key.substr(0, std::min<size_t>(59, c.key.size()));
    while (prefix.size() < c.key.size() && (static_cast<unsigned char>(c.key[prefix.size()]) & 0xC0) == 0x80)
      prefix.pop_back();
    if (prefix == c.key) {
      size_t n = prefix.size() - 1;
      while (n > 0 && (static_cast<unsigned char>(prefix[n]) & 0xC0) == 0x80) n--;
      prefix.resize(n);
    }
    ASSERT_TRUE(testdb::exec(db, "DELETE FROM [NDr2_Dev]"));
    ASSERT_TRUE(testdb::exec(db, "DELETE FROM [NDr2_Door]"));
    const std::string dev = "INSERT INTO [NDr2_Dev] VALUES (?, '127.0.0.1', 'n', '01', '1')";
    ASSERT_TRUE(testdb::exec(db, dev, {testdb::gbk(c.key)}));
    ASSERT_TRUE(testdb::exec(db, dev, {testdb::gbk(prefix)}));
    const std::string door = "INSERT INTO [NDr2_Door] VALUES (?, 'd', ?, ?)";
    ASSERT_TRUE(testdb::exec(db, door, {"DK", "1", testdb::gbk(c.key)}));
    ASSERT_TRUE(testdb::exec(db, door, {"DP", "2", testdb::gbk(prefix)}));
    ASSERT_TRUE(testdb::exec(db, door, {testdb::gbk(c.key), "3", testdb::gbk(prefix)}));

    char *res = server_->func->get_resource(server_);
    ASSERT_NE(res, nullptr);
    json_object *root = json_tokener_parse(res);
    ASSERT_NE(root, nullptr) << res;
    json_object *devlist = nullptr, *ctrls = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "devlist", &devlist));
    ASSERT_TRUE(json_object_object_get_ex(devlist, "controllers", &ctrls));
    std::string shape;
    for (size_t i = 0; i < json_object_array_length(ctrls); i++) {
      json_object *ctrl = json_object_array_get_idx(ctrls, i), *doors = nullptr;
      shape += std::string(i ? ";" : "") + json_object_get_field_string(ctrl, "ctrl_id") + ":";
      ASSERT_TRUE(json_object_object_get_ex(ctrl, "doors", &doors));
      for (size_t j = 0; j < json_object_array_length(doors); j++) {
        json_object *d = json_object_array_get_idx(doors, j);
        shape += std::string(j ? "," : "") + json_object_get_field_string(d, "door_id") + "/" +
                 std::to_string(json_object_get_field_int(d, "door_no", -1));
      }
    }
    json_object_put(root);
    EXPECT_EQ(shape, c.kept ? c.key + ":DK/1;" + prefix + ":DP/2," + c.key + "/3" : prefix + ":DP/2");

    // Read back, each controller holds its own doors under its own id.
    Server *check = create_server();
    ASSERT_NE(check, nullptr);
    ASSERT_EQ(check->func->load_devlist(check, res), 1);
    EXPECT_EQ(server_->func->resource_release(res), 1);
    ASSERT_EQ(check->func->get_controller_num(check), c.kept ? 2 : 1);
    Controller *last = check->func->get_controller(check, c.kept ? 1 : 0);
    EXPECT_EQ(std::string(last->ctrl_id), prefix);
    ASSERT_EQ(last->count, c.kept ? 2 : 1);
    EXPECT_EQ(last->doors[0]->door_no, 2);
    EXPECT_EQ(check->func->destroy(check), 1);
  }
  sqlserver_destroy(db);
}

// The device list is bounded as a whole: controllers, doors of a controller
// and doors in all. A list past a bound is refused whole with one line; one
// within the bounds goes out whole.
TEST_F(DsPlugin, DeviceListIsBoundedAsAWhole) {
  char dir[] = "/tmp/ds_listXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
  testdb::long_statements bound;
  std::unique_ptr<sqlserver_t, int (*)(sqlserver_t *)> handle(own_->connect(), sqlserver_destroy);
  sqlserver_t *db = handle.get();
  ASSERT_NE(db, nullptr);
  // Numbers 0 .. 99,999 from five digits, so that a table of many rows is
  // one statement.
  const std::string digit =
      "(SELECT 0 i UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
      "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL "
      "SELECT 9)";
  const std::string numbers = "(SELECT a.i + 10 * b.i + 100 * c.i + 1000 * d.i + 10000 * e.i n FROM " + digit + " a, " +
                              digit + " b, " + digit + " c, " + digit + " d, " + digit + " e)";
  struct Case {
    const char *what;
    int controllers;
    int doors;  // in all, numbered across the controllers a controller's worth at a time
    int doors_a_controller;
    bool listed;
  } cases[] = {
      {"controllers at the bound", 1024, 0, 1, true},
      {"one controller past the bound", 1025, 0, 1, false},
      {"doors of a controller at the bound", 1, 1024, 1024, true},
      {"one door past a controller's bound", 1, 1025, 1025, false},
      {"doors in all at the bound", 64, 65536, 1024, true},
      {"one door past the bound in all", 65, 65537, 1024, false},
  };
  ASSERT_EQ(server_->func->startup(server_), 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testdb::exec(db, "TRUNCATE TABLE [NDr2_Dev]"));
    ASSERT_TRUE(testdb::exec(db, "TRUNCATE TABLE [NDr2_Door]"));
    ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Dev] SELECT CONCAT('C', n), '127.0.0.1', 'n', '01', '1' FROM " +
                                     numbers + " x WHERE n < " + std::to_string(c.controllers)));
    ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Door] SELECT CONCAT('D', n), 'd', n, CONCAT('C', n DIV " +
                                     std::to_string(c.doors_a_controller) + ") FROM " + numbers + " x WHERE n < " +
                                     std::to_string(c.doors)));
    const size_t logged = zovtest::read_folder(dir).size();
    char *res = nullptr;
    int size = 0;
    EXPECT_EQ(db_get_resource("X", reinterpret_cast<sqlserver_t *>(server_->handle), &res, &size), c.listed ? 1 : 0);
    std::string log = zovtest::read_folder(dir).substr(logged);
    if (!c.listed) {
      EXPECT_EQ(res, nullptr);
      // The list's own lines: the plugin's status poll may log meanwhile.
      size_t list_lines = 0;
      for (size_t at = log.find("dbinter_sdk.cpp"); at != std::string::npos; at = log.find("dbinter_sdk.cpp", at + 1))
        list_lines++;
      EXPECT_EQ(list_lines, 1u) << log.substr(0, 2000);
      EXPECT_NE(log.find("device list refused"), std::string::npos) << log.substr(0, 2000);
    }
    if (res == nullptr) continue;
    json_object *root = json_tokener_parse(res);
    ASSERT_NE(root, nullptr);
    json_object *ctrls = json_object_object_get(json_object_object_get(root, "devlist"), "controllers");
    size_t doors = 0;
    for (size_t i = 0; i < json_object_array_length(ctrls); i++)
      doors += json_object_array_length(json_object_object_get(json_object_array_get_idx(ctrls, i), "doors"));
    EXPECT_EQ(json_object_array_length(ctrls), (size_t)c.controllers);
    EXPECT_EQ(doors, (size_t)c.doors);
    json_object_put(root);
    EXPECT_EQ(db_resource_release(res), 1);
  }
  std::filesystem::remove_all(dir);
}

// A table far past a bound is refused after reading one row past it: the
// driver never fetches the rest, so the process holds no more for a table
// of hundreds of thousands of rows than for one at the bound.
TEST_F(DsPlugin, ListFarPastItsBoundIsRefusedWithoutReadingItAll) {
  testdb::long_statements bound;
  std::unique_ptr<sqlserver_t, int (*)(sqlserver_t *)> handle(own_->connect(), sqlserver_destroy);
  sqlserver_t *db = handle.get();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(server_->func->startup(server_), 1);
  const int blocks = 4;
  struct {
    const char *what;
    const char *insert;  // over n + k, the block's first number
  } cases[] = {
      {"controllers",
       "INSERT INTO [NDr2_Dev] SELECT CONCAT('CONTROLLER-', n + k), '127.0.0.1', 'controller name', "
       "'01', '1' FROM "},
      {"doors of one controller", "INSERT INTO [NDr2_Door] SELECT CONCAT('DOOR-', n + k), 'door name', n, 'C0' FROM "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testdb::exec(db, "TRUNCATE TABLE [NDr2_Dev]"));
    ASSERT_TRUE(testdb::exec(db, "TRUNCATE TABLE [NDr2_Door]"));
    ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Dev] VALUES ('C0', '127.0.0.1', 'n', '01', '1')"));
    for (int b = 0; b < blocks; b++)
      ASSERT_TRUE(testdb::exec(
          db, std::string(c.insert) + testdb::numbers("x") + ", (SELECT " + std::to_string(b * 100000) + " k) y"));
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = zovtest::status_kib("VmRSS:");
    char *res = nullptr;
    int size = 0;
    EXPECT_EQ(db_get_resource("X", reinterpret_cast<sqlserver_t *>(server_->handle), &res, &size), 0);
    EXPECT_EQ(res, nullptr);
    // All of it in the driver would be over 20 MiB.
    if (zovtest::peak_memory_told()) {
      EXPECT_LT((zovtest::status_kib("VmHWM:") - before) / 1024, 12) << "the list was read past its bound";
    }
    // The refused read left nothing open on the handle: a list within the
    // bounds reads at once.
    ASSERT_TRUE(testdb::exec(db, "TRUNCATE TABLE [NDr2_Dev]"));
    ASSERT_TRUE(testdb::exec(db, "TRUNCATE TABLE [NDr2_Door]"));
    ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Dev] VALUES ('C0', '127.0.0.1', 'n', '01', '1')"));
    ASSERT_EQ(db_get_resource("X", reinterpret_cast<sqlserver_t *>(server_->handle), &res, &size), 1);
    EXPECT_NE(std::string(res).find("\"C0\""), std::string::npos) << res;
    EXPECT_EQ(db_resource_release(res), 1);
  }
}

TEST_F(DsPlugin, ListReadBackBuildsTheControllersAndDoors) {
  start_and_load();
  Controller *c1 = server_->func->get_controller(server_, 0);
  EXPECT_STREQ(c1->ctrl_id, "C1");
  EXPECT_STREQ(c1->name, kEastName);
  EXPECT_STREQ(c1->sn, "00AB12");
  EXPECT_STREQ(c1->ip, "127.0.0.1");
  EXPECT_STREQ(c1->type, "3");
  ASSERT_EQ(c1->count, 2);
  EXPECT_STREQ(c1->doors[1]->door_id, "D12");
  EXPECT_STREQ(c1->doors[1]->name, kRearName);
  EXPECT_EQ(c1->doors[1]->door_no, 2);
  EXPECT_EQ(c1->doors[1]->controller, c1);
  Controller *c2 = server_->func->get_controller(server_, 1);
  // The long name is cut to its field on a character boundary.
  EXPECT_EQ(strlen(c2->name), 255u - 255u % 3);
  EXPECT_EQ(server_->func->get_controller(server_, 2)->count, 0);
}

TEST_F(DsPlugin, StatusReportsSetControllerAndDoorStates) {
  start_and_load();
  // C1's number 00AB12 comes as 0xAB12; C3's is ff.
  dssim::report r;
  r.controller_no = 0x00AB12;
  r.s[0] = 1;
  r.s[1] = 0x05;
  r.s[2] = 0x01;
  ASSERT_TRUE(sim_.send(r.encode()));
  dssim::report other;
  other.controller_no = 0xFF;
  other.s[0] = 7;
  other.s[1] = 0x0F;
  other.s[2] = 0x0F;
  ASSERT_TRUE(sim_.send(other.encode()));
  // A report for a controller the list does not hold changes nothing.
  dssim::report unknown;
  unknown.controller_no = 0x123;
  unknown.s[0] = 9;
  unknown.alarm[0] = 131;
  ASSERT_TRUE(sim_.send(unknown.encode()));
  // The last one shows when the others have been handled.
  dssim::report marker;
  marker.controller_no = 0x1A2B3C;
  marker.s[0] = 5;
  marker.alarm[3] = 131;
  ASSERT_TRUE(sim_.send(marker.encode()));
  door_server_event ev;
  ASSERT_TRUE(g_events.next(&ev));
  EXPECT_STREQ(ev.ctrl_id, "C'2");

  Controller *c1 = server_->func->get_controller(server_, 0);
  EXPECT_EQ(c1->func->get_status(c1), 1);
  EXPECT_EQ(c1->doors[0]->status, 3);  // door 0: bit 0 of s2 and of s1
  EXPECT_EQ(c1->doors[1]->status, 1);  // door 2: bit 2 of s1 only
  EXPECT_EQ(c1->doors[0]->func->get_status(c1->doors[0]), 1);
  EXPECT_EQ(server_->func->get_controller(server_, 2)->status, 7);
  Controller *c2 = server_->func->get_controller(server_, 1);
  EXPECT_EQ(c2->status, 5);
  EXPECT_EQ(c2->doors[0]->status, 0);
  EXPECT_FALSE(g_events.next(&ev, 200)) << "event for " << ev.ctrl_id;
}

TEST_F(DsPlugin, ReportsBecomeDoorServerEvents) {
  start_and_load();
  const uint32_t card = 0x00BEEF;
  struct {
    uint32_t card;
    uint8_t event_no;
    uint8_t alarm;
    std::vector<int> want;
  } cases[] = {
      {card, 0, 128, {10044}},
      {card, 1, 128, {10046}},
      {card, 2, 128, {10046}},
      {card, 5, 128, {10046}},
      {card, 3, 128, {10048}},
      {card, 10, 128, {10048}},
      {card, 4, 128, {10047}},
      {card, 9, 128, {10041}},
      {card, 11, 128, {10041}},
      {card, 12, 128, {10041}},
      {card, 6, 128, {}},
      {card, 7, 129, {}},
      {card, 8, 130, {}},
      {card, 13, 133, {}},
      {0xFFFFFF, 0, 135, {}},
      {0xFFFFFF, 4, 0, {}},
      {0xFFFFFF, 0, 127, {}},
      {0xFFFFFF, 0, 138, {}},
      {0xFFFFFF, 0, 255, {}},
      {0xFFFFFF, 0, 131, {10040}},
      {0xFFFFFF, 0, 132, {10042}},
      {0xFFFFFF, 0, 134, {10043}},
      {0xFFFFFF, 0, 136, {10048}},
      {0xFFFFFF, 0, 137, {10049}},
      {card, 0, 134, {10044, 10043}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "card " << c.card << " event " << (int)c.event_no << " alarm " << (int)c.alarm);
    // Door 2 of C1 carries the case; door 0 ends each report with a known
    // alarm so that "no event" is seen, not waited for.
    dssim::report r;
    r.controller_no = 0xAB12;
    r.card[2] = c.card;
    r.event_no[2] = c.event_no;
    r.alarm[2] = c.alarm;
    r.alarm[3] = 131;  // C1 has no door 3: nothing comes of it
    time_t before = time(nullptr);
    ASSERT_TRUE(sim_.send(r.encode()));
    r = dssim::report();
    r.controller_no = 0x1A2B3C;
    r.alarm[0] = 137;
    ASSERT_TRUE(sim_.send(r.encode()));
    for (int code : c.want) {
      door_server_event ev;
      ASSERT_TRUE(g_events.next(&ev));
      EXPECT_EQ(ev.event, code);
      EXPECT_STREQ(ev.ctrl_id, "C1");
      EXPECT_EQ(ev.idx, 2);
      EXPECT_STREQ(ev.door_text, "D12");
      EXPECT_STREQ(ev.card_no, "");
      EXPECT_EQ(ev.type, 0);
      EXPECT_EQ(ev.reserved, 0);
      EXPECT_EQ(ev.param_ex, nullptr);
      EXPECT_GE(ev.time, before);
      EXPECT_LE(ev.time, time(nullptr));
    }
    door_server_event marker;
    ASSERT_TRUE(g_events.next(&marker));
    EXPECT_STREQ(marker.ctrl_id, "C'2") << "unexpected event " << marker.event;
    EXPECT_EQ(marker.event, 10049);
    EXPECT_EQ(marker.idx, 0);
    EXPECT_STREQ(marker.door_text, "D24");
  }
}

// A server that floods reports whose every part writes a line (a
// controller the list does not hold, event and alarm codes nobody knows)
// writes about a line a second for each, with its count; the reports that
// make events still make them.
TEST_F(DsPlugin, FloodsOfUnusableReportsAreCountedIntoALineASecond) {
  start_and_load();
  char dir[] = "/tmp/ds_reportsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
  // Earlier tests' reports of the same kinds are written before ours, and
  // ours start lines of their own at once.
  const std::string log = std::string(dir) + "/zov.log";
  const size_t from = zovtest::settle_counted_lines(log);
  dssim::report stranger;
  stranger.controller_no = 0x777777;
  dssim::report unknown;
  unknown.controller_no = 0xAB12;
  unknown.card[2] = 0x00BEEF;
  unknown.event_no[2] = 0x7F;
  unknown.alarm[2] = 200;
  constexpr int kReports = 10000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReports; i++) ASSERT_TRUE(sim_.send((i % 2 ? stranger : unknown).encode()));
  // A report that makes an event, sent until one arrives (a flood may
  // overrun the socket).
  dssim::report marker;
  marker.controller_no = 0x1A2B3C;
  marker.alarm[0] = 137;
  door_server_event ev;
  bool got = false;
  for (int i = 0; i < 200 && !got; i++) {
    ASSERT_TRUE(sim_.send(marker.encode()));
    got = g_events.next(&ev, 100);
  }
  ASSERT_TRUE(got);
  EXPECT_STREQ(ev.ctrl_id, "C'2");
  while (g_events.next(&ev, 200)) {
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string text = zovtest::read_file(log, from);
  std::filesystem::remove_all(dir);
  for (const char *marker_text : {"controller == NULL", "unknown event_no", "unknown alarm"}) {
    SCOPED_TRACE(marker_text);
    int lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines += line.find(marker_text) != std::string::npos;
    EXPECT_GE(lines, 1) << text.substr(0, 2000);
    EXPECT_LE(lines, static_cast<int>(seconds) + 2) << seconds << " s\n" << text.substr(0, 2000);
  }
}

// The DS server restarts under a running plugin and forgets who asked for
// reports: the plugin hears nothing, asks again, and states and events flow
// once more.
TEST_F(DsPlugin, ServerRestartedMidRunIsAskedAgain) {
  netsdk_set_resend_period(100);
  start_and_load();
  netsdk_set_resend_period(30000);
  Controller *c1 = server_->func->get_controller(server_, 0);
  dssim::report r;
  r.controller_no = 0xAB12;
  r.s[0] = 1;
  r.alarm[0] = 137;
  ASSERT_TRUE(sim_.send(r.encode()));
  door_server_event ev;
  ASSERT_TRUE(g_events.next(&ev));
  EXPECT_EQ(ev.event, 10049);
  EXPECT_EQ(std::atomic_ref<int>(c1->status).load(), 1);

  sim_.restart();
  ASSERT_TRUE(sim_.ok());
  std::string request;
  ASSERT_TRUE(sim_.wait_request(&request, 5000)) << "no request after the restart";
  EXPECT_EQ(request, "MJStatusBeginReadingRequest");
  r.s[0] = 4;
  r.s[1] = 0x04;  // door 2 (D12) open
  r.alarm[0] = 128;
  r.alarm[2] = 131;
  ASSERT_TRUE(sim_.send(r.encode()));
  ASSERT_TRUE(g_events.next(&ev));
  EXPECT_EQ(ev.event, 10040);
  EXPECT_STREQ(ev.door_text, "D12");
  EXPECT_EQ(c1->status, 4);
  EXPECT_EQ(server_->func->get_controller(server_, 0)->doors[1]->status, 1);
}

TEST_F(DsPlugin, DoorOperationsSendTheCommandsToTheController) {
  start_and_load();
  Door *d23 = door_of(1, 0);  // C'2 (1a2b3c), door 3
  ASSERT_EQ(d23->door_no, 3);
  ASSERT_EQ(d23->func->door_open(d23), 1);
  std::vector<uint8_t> got;
  ASSERT_TRUE(sim_.next_command(&got, 2000));
  EXPECT_EQ(dssim::hex(got), "55 04 1A 2B 3C 2D 00 01 08 00 01 10");

  Door *d12 = door_of(0, 1);  // C1 (00AB12), door 2
  ASSERT_EQ(d12->func->door_close(d12), 1);
  for (uint8_t mode : {0x10, 0x00}) {
    ASSERT_TRUE(sim_.next_command(&got, 2000));
    ASSERT_EQ(got.size(), 57u);
    EXPECT_EQ(got[2], 0x00);
    EXPECT_EQ(got[3], 0xAB);
    EXPECT_EQ(got[4], 0x12);
    EXPECT_EQ(got[8], 2);
    EXPECT_EQ(got[25], mode);
  }
  ASSERT_EQ(d12->func->door_keepopen(d12), 1);
  ASSERT_TRUE(sim_.next_command(&got, 2000));
  EXPECT_EQ(got[25], 0x11);

  // C3's controller is at an address with no simulator; a door without a
  // controller cannot be reached at all.
  Door orphan;
  memset(&orphan, 0, sizeof(orphan));
  EXPECT_EQ(d12->func->door_open(&orphan), 0);
  EXPECT_EQ(d12->func->door_open(nullptr), 0);
  EXPECT_EQ(d12->func->get_status(nullptr), 0);
  EXPECT_FALSE(sim_.next_command(&got, 100));
}

TEST_F(DsPlugin, DatabaseDownAtStartFailsTheStartAndOpensNoLink) {
  testdb::tcp_relay relay(s_.ip, s_.port);
  relay.refuse(true);
  configure(server_, relay.port());
  EXPECT_EQ(server_->func->startup(server_), 0);
  EXPECT_EQ(server_->handle, 0);
  EXPECT_EQ(server_->link, nullptr);
  EXPECT_EQ(server_->started, 0);
  EXPECT_EQ(server_->func->get_resource(server_), nullptr);
  std::string request;
  EXPECT_FALSE(sim_.wait_request(&request, 200)) << request;

  // Once the database is there, a new start-up works.
  configure(server_, s_.port);
  EXPECT_EQ(server_->func->startup(server_), 1);
}

TEST_F(DsPlugin, DatabaseGoneMidRunFailsTheListButNotTheLink) {
  testdb::tcp_relay relay(s_.ip, s_.port);
  configure(server_, relay.port());
  start_and_load();

  relay.refuse(true);
  relay.drop_all();
  EXPECT_EQ(server_->func->get_resource(server_), nullptr);

  // Reports and commands go on without the database.
  dssim::report r;
  r.controller_no = 0xAB12;
  r.alarm[0] = 132;
  ASSERT_TRUE(sim_.send(r.encode()));
  door_server_event ev;
  ASSERT_TRUE(g_events.next(&ev));
  EXPECT_EQ(ev.event, 10042);
  ASSERT_EQ(door_of(0, 0)->func->door_open(door_of(0, 0)), 1);

  // Back again: the connection is made anew.
  relay.refuse(false);
  char *res = server_->func->get_resource(server_);
  ASSERT_NE(res, nullptr);
  EXPECT_NE(std::string(res).find("\"D23\""), std::string::npos);
  server_->func->resource_release(res);
}

TEST_F(DsPlugin, DestroyEndsTheLinkSoLaterReportsReachNobody) {
  start_and_load();
  ASSERT_EQ(server_->func->destroy(server_), 1);
  server_ = nullptr;
  dssim::report r;
  r.controller_no = 0xAB12;
  r.alarm[0] = 131;
  sim_.send(r.encode());
  door_server_event ev;
  EXPECT_FALSE(g_events.next(&ev, 200));

  // A new server can take the place of the old one.
  server_ = create_server();
  configure(server_, s_.port);
  server_->func->bind_on_event(server_, on_event);
  start_and_load();
}

TEST(DsPluginNoDatabase, OperationsRefuseMissingObjects) {
  ASSERT_EQ(init_lib(), 1);
  Server *server = create_server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->type, 2);
  EXPECT_EQ(server->started, 0);
  EXPECT_EQ(server->handle, 0);
  const server_func *f = server->func;
  EXPECT_EQ(f->startup(nullptr), 0);
  EXPECT_EQ(f->get_resource(nullptr), nullptr);
  EXPECT_EQ(f->resource_release(nullptr), 0);
  // Without a database connection there is no list to read.
  EXPECT_EQ(f->get_resource(server), nullptr);
  EXPECT_EQ(db_startup(nullptr, "ip", 0, "dsn", "u", "p"), 0);
  EXPECT_EQ(db_startup("db", nullptr, 0, "dsn", "u", "p"), 0);
  EXPECT_EQ(db_startup("db", "ip", 0, nullptr, "u", "p"), 0);
  EXPECT_EQ(db_startup("db", "ip", 0, "dsn", nullptr, "p"), 0);
  EXPECT_EQ(db_startup("db", "ip", 0, "dsn", "u", nullptr), 0);
  EXPECT_EQ(db_create_connect(nullptr, "u", "p"), nullptr);
  EXPECT_EQ(db_connect_release(nullptr), 0);
  EXPECT_EQ(f->destroy(nullptr), 0);
  EXPECT_EQ(f->destroy(server), 1);
}

}  // namespace
