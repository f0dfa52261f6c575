// The BTK plugin against the simulated web service: the device list, door
// commands, door states, and a service that faults, hangs or is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "btk_sim.h"
#include "doorserver_btk.h"
#include "json.h"
#include "support/counted_settle.h"
#include "support/files.h"
#include "support/sanitizer.h"
#include "support/wait.h"
#include "zovos.h"

namespace {

std::string normal(const std::string &json) {
  json_object *o = json_tokener_parse(json.c_str());
  if (!o) return "not JSON: " + json;
  std::string s = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return s;
}

// A state text with the given characters at the positions the plugin reads.
std::string status_text(char door, char online) {
  std::string s(40, '0');
  s[18] = door;
  s[36] = online;
  return s;
}

const std::string kDoorPath = "/Wcommon/DASData/DASController.svc";

// A TCP socket bound to an ephemeral loopback port, and the address the
// plugin takes for it; -1 on failure.
int bound_loopback_socket(std::string *host) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, (sockaddr *)&addr, sizeof(addr)) != 0 || getsockname(fd, (sockaddr *)&addr, &len) != 0) {
    close(fd);
    return -1;
  }
  *host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return fd;
}

class BtkSoap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    host_ = sim_.host();
  }
  btksim::service sim_;
  std::string host_;
};

TEST_F(BtkSoap, DeviceListFromControllersAndTheirDoors) {
  btksim::controller c1;
  c1.area_id = "A1";
  c1.area_name = "一区";
  c1.ctrl_id = "C1";
  c1.name = "东门控制器";
  c1.ctrl_no = 12;
  btksim::controller c2;  // its doors cannot be read: left out
  c2.ctrl_id = "C2";
  c2.area_name = "二区";
  c2.ctrl_no = 3;
  btksim::controller c3;  // no area name, no number, no doors
  c3.ctrl_id = "C3";
  c3.name = "";
  sim_.set_controllers(std::vector<btksim::controller>{c1, c2, c3});
  btksim::door d1;
  d1.floor_id = "F1";
  d1.floor_name = "大厅";
  d1.floor_no = 2;
  d1.door_no = "0102";
  btksim::door d2;  // no number: listed so that the reader passes it over
  d2.door_no = "0103";
  sim_.set_doors("C1", std::vector<btksim::door>{d1, d2});
  sim_.set_doors("C3", std::vector<btksim::door>{});

  char *res = nullptr;
  int size = 0;
  ASSERT_EQ(soapsdk_get_resource("BTK-1", host_.c_str(), &res, &size), 1);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(size, (int)strlen(res));
  std::string want = R"({"devlist":{"server_id":"BTK-1","controllers":[)"
                     R"({"ctrl_id":"C1","ip":"","name":"东门控制器","sn":"12","doors":[)"
                     R"({"description":"F1","name":"大厅","door_id":"0102","door_no":2},)"
                     R"({"description":"","name":"","door_id":"0103","door_no":-1}]},)"
                     R"({"ctrl_id":"C3","ip":"","name":"","sn":"","doors":[]}]}})";
  EXPECT_EQ(normal(res), normal(want));
  // Keys in the order the list is written.
  std::string text(res);
  EXPECT_LT(text.find("\"description\""), text.find("\"door_id\""));
  EXPECT_LT(text.find("\"sn\""), text.find("\"doors\""));
  EXPECT_EQ(soapsdk_resource_release(res), 1);

  auto list_calls = sim_.calls_of("GetControllerDatas");
  ASSERT_EQ(list_calls.size(), 1u);
  EXPECT_EQ(list_calls[0].path, "/WCommon/DASData/DASController.svc");
  EXPECT_EQ(list_calls[0].action, "http://tempuri.org/IDASController/GetControllerDatas");
  auto door_calls = sim_.calls_of("GetDoorDatasByControllerID");
  ASSERT_EQ(door_calls.size(), 3u);
  EXPECT_EQ(door_calls[1].args.at("controllerId"), "C2");
  EXPECT_EQ(door_calls[0].path, kDoorPath);
  EXPECT_EQ(door_calls[0].action, "http://tempuri.org/IDASController/GetDoorDatasByControllerID");
}

TEST_F(BtkSoap, LongTextsAreCutOnACharacterBoundary) {
  btksim::controller c;
  c.ctrl_id = "C1";
  std::string name;
  for (int i = 0; i < 30; i++) name += "门";  // 90 bytes
  c.name = name;
  sim_.set_controllers(std::vector<btksim::controller>{c});
  sim_.set_doors("C1", std::vector<btksim::door>{});
  char *res = nullptr;
  int size = 0;
  ASSERT_EQ(soapsdk_get_resource("S", host_.c_str(), &res, &size), 1);
  json_object *o = json_tokener_parse(res);
  ASSERT_NE(o, nullptr) << res;
  json_object *ctrls = json_object_object_get(json_object_object_get(o, "devlist"), "controllers");
  std::string got = json_object_get_string(json_object_object_get(json_object_array_get_idx(ctrls, 0), "name"));
  EXPECT_EQ(got, name.substr(0, 63 - 63 % 3));
  json_object_put(o);
  soapsdk_resource_release(res);
}

TEST_F(BtkSoap, DeviceListFailures) {
  char *res = nullptr;
  int size = 0;
  // No list in the response.
  sim_.set_controllers(std::nullopt);
  EXPECT_EQ(soapsdk_get_resource("S", host_.c_str(), &res, &size), 0);
  // A fault.
  sim_.set_controllers(std::vector<btksim::controller>{});
  sim_.set_fault("GetControllerDatas", true);
  EXPECT_EQ(soapsdk_get_resource("S", host_.c_str(), &res, &size), 0);
  sim_.set_fault("GetControllerDatas", false);
  // Missing arguments.
  EXPECT_EQ(soapsdk_get_resource("S", nullptr, &res, &size), 0);
  EXPECT_EQ(soapsdk_get_resource("S", host_.c_str(), nullptr, &size), 0);
  EXPECT_EQ(soapsdk_get_resource("S", host_.c_str(), &res, nullptr), 0);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(soapsdk_resource_release(nullptr), 0);
  // An empty list is a list.
  ASSERT_EQ(soapsdk_get_resource("S", host_.c_str(), &res, &size), 1);
  EXPECT_EQ(normal(res), normal(R"({"devlist":{"server_id":"S","controllers":[]}})"));
  soapsdk_resource_release(res);
}

// The peak of the memory the process holds since the last call, in MiB.
long peak_mib_since_reset() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A device list is bounded as a whole: controllers, doors of a controller
// and doors in all. A list past a bound is refused whole with one line,
// after reading no more than the answer that passed it; a list within the
// bounds goes out whole. Controllers whose doors cannot be read, or whose
// ids do not fit, cost counted lines, not a line each.
TEST_F(BtkSoap, DeviceListIsBoundedAsAWhole) {
  // Answers of 100,001 doors take the simulator and the parser seconds on a
  // busy machine. A call past its time-out leaves its controller out and
  // the list goes on to the next one, which this test would count as a
  // door asked for past the bound: time enough that only the bounds end a
  // call here.
  struct call_bound {
    call_bound() { soapsdk_set_timeouts(3000, 60000); }
    ~call_bound() { soapsdk_set_timeouts(3000, 5000); }
  } bound;
  char dir[] = "/tmp/btk_listXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log_dir = std::string(dir) + "/";
  ASSERT_TRUE(log_set_path(log_dir.c_str()));
  // A count an earlier test left waiting (a controller without an area, say)
  // is written before the first case.
  zovtest::settle_counted_lines(log_dir + "zov.log");
  // Doors with their keys only, so that an answer of 100,001 stays within
  // the bound of one answer.
  auto doors_of = [](int n) {
    std::vector<btksim::door> doors(n);
    for (int i = 0; i < n; i++) {
      doors[i].door_no = "D" + std::to_string(i);
      doors[i].floor_no = i;
    }
    return doors;
  };
  struct Case {
    const char *what;
    int controllers;    // named by the list
    int failing;        // the first ones: their doors cannot be read
    int long_ids;       // the last ones: ids that do not fit, left out unasked
    int doors;          // of each controller
    int last_doors;     // of one more controller at the end (-1: none)
    bool listed;        // the list goes out
    size_t door_calls;  // the doors asked for
    long most_mib;      // the peak while the list is made (0: not checked)
  } cases[] = {
      {"controllers at the bound, 100 failing, 923 with ids too long", 1024, 100, 923, 1, -1, true, 101, 0},
      {"one controller past the bound", 1025, 0, 1025, 1, -1, false, 0, 0},
      {"doors of a controller at the bound", 1, 0, 0, 1024, -1, true, 1, 0},
      {"one door past a controller's bound", 1, 0, 0, 1025, -1, false, 1, 0},
      {"doors in all at the bound", 64, 0, 0, 1024, -1, true, 64, 0},
      {"one door past the bound in all", 64, 0, 0, 1024, 1, false, 65, 0},
      {"controllers of 100,001 doors each", 3, 0, 0, 100001, -1, false, 1, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int n = c.controllers + (c.last_doors >= 0 ? 1 : 0);
    std::vector<btksim::controller> ctrls(n);
    const std::vector<btksim::door> doors = doors_of(c.doors);
    for (int i = 0; i < n; i++) {
      ctrls[i].ctrl_id = "C" + std::to_string(i);
      if (i >= c.controllers - c.long_ids && i < c.controllers) *ctrls[i].ctrl_id += std::string(60, 'x');
      ctrls[i].name = "controller " + std::to_string(i);
      ctrls[i].ctrl_no = i;
      ctrls[i].area_name = "A";
      if (i < c.failing) continue;
      sim_.set_doors(*ctrls[i].ctrl_id, i < c.controllers ? doors : doors_of(c.last_doors));
    }
    sim_.set_controllers(ctrls);
    sim_.clear_calls();
    // The last count of the case before (a single event is written as its
    // plain line) goes out before this one begins.
    zovtest::settle_counted_lines(log_dir + "zov.log");
    const size_t logged = zovtest::read_folder(dir).size();
    reset_peak();
    char *res = nullptr;
    int size = 0;
    ASSERT_EQ(soapsdk_get_resource("S", host_.c_str(), &res, &size), c.listed ? 1 : 0);
    const long peak = peak_mib_since_reset();
    EXPECT_EQ(sim_.calls_of("GetDoorDatasByControllerID").size(), c.door_calls);
    if (c.most_mib && zovtest::peak_memory_told()) {
      EXPECT_LT(peak, c.most_mib) << "MiB at the peak";
    }
    std::string log = zovtest::read_folder(dir).substr(logged);
    // Lines that carry a count of further events are not counted.
    size_t lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines += line.find(" more like it)") == std::string::npos;
    if (c.listed) {
      json_object *o = json_tokener_parse(res);
      ASSERT_NE(o, nullptr);
      json_object *listed = json_object_object_get(json_object_object_get(o, "devlist"), "controllers");
      size_t want = (size_t)(n - c.failing - c.long_ids), in_all = 0;
      ASSERT_EQ(json_object_array_length(listed), want);
      for (size_t i = 0; i < want; i++)
        in_all += json_object_array_length(json_object_object_get(json_object_array_get_idx(listed, i), "doors"));
      EXPECT_EQ(in_all, want * (size_t)c.doors);
      json_object_put(o);
      soapsdk_resource_release(res);
      // A line for each controller left out would be hundreds.
      EXPECT_LT(lines, 50u) << log.substr(0, 2000);
    } else {
      EXPECT_EQ(res, nullptr);
      EXPECT_EQ(lines, 1u) << log.substr(0, 2000);
      EXPECT_NE(log.find("device list of " + host_ + " refused"), std::string::npos) << log.substr(0, 2000);
    }
    for (int i = 0; i < n; i++) sim_.set_doors(*ctrls[i].ctrl_id, std::nullopt);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(BtkSoap, DoorCommandsSendTheirRemoteActions) {
  struct {
    int type;
    std::string action;
  } cases[] = {{BTK_DOOR_OPEN, "1"}, {BTK_DOOR_KEEPOPEN, "2"}, {BTK_DOOR_RESTORE, "4"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    sim_.clear_calls();
    ASSERT_EQ(soapsdk_control(host_.c_str(), "C'1", 3, c.type), 1);
    auto calls = sim_.calls_of("AddRemoteOpen");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/Wcommon/DASData/DASRemteOpen.svc");
    EXPECT_EQ(calls[0].action, "http://tempuri.org/IRemoteOpen/AddRemoteOpen");
    std::map<std::string, std::string> want = {
        {"ControllerID", "C'1"}, {"DoorNo", "3"}, {"DeviceType", "0"}, {"RemoteAction", c.action}};
    EXPECT_EQ(calls[0].args, want);
  }
  // A type without an action is taken without a call.
  sim_.clear_calls();
  EXPECT_EQ(soapsdk_control(host_.c_str(), "C1", 0, 9), 1);
  EXPECT_TRUE(sim_.calls().empty());
}

TEST_F(BtkSoap, CloseIsFollowedByRestoreHalfASecondLater) {
  ASSERT_EQ(soapsdk_control(host_.c_str(), "C7", 1, BTK_DOOR_CLOSE), 1);
  ASSERT_TRUE(sim_.wait_calls("AddRemoteOpen", 2, 20000));
  auto calls = sim_.calls_of("AddRemoteOpen");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args.at("RemoteAction"), "3");
  EXPECT_EQ(calls[1].args.at("RemoteAction"), "4");
  EXPECT_EQ(calls[1].args.at("ControllerID"), "C7");
  EXPECT_EQ(calls[1].args.at("DoorNo"), "1");
  // The restore waits at least its half second after the close was answered.
  EXPECT_GE(calls[1].at_ms - calls[0].at_ms, 500);
}

int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The remote actions the service took for each door, in order.
std::map<std::string, std::string> actions_by_door(const std::vector<btksim::call> &calls) {
  std::map<std::string, std::string> out;
  for (const btksim::call &c : calls)
    out[c.args.at("ControllerID") + "/" + c.args.at("DoorNo")] += c.args.at("RemoteAction");
  return out;
}

// A restore ("4") goes out only while the close ("3") before it is the
// door's last command: never after an open or a keep-open.
void expect_restores_follow_their_close(const std::string &door, const std::string &actions) {
  char last = 0;
  for (char a : actions) {
    if (a == '4' && last != '3') ADD_FAILURE() << door << ": a restore after " << last << " in " << actions;
    if (a != '4') last = a;
  }
}

class BtkSoapLogged : public BtkSoap {
 protected:
  void SetUp() override {
    BtkSoap::SetUp();
    ASSERT_NE(mkdtemp(dir_), nullptr);
    ASSERT_TRUE(log_set_path((std::string(dir_) + "/").c_str()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string log() { return zovtest::read_folder(dir_); }
  // Until every close's restore went out or was called off.
  bool restores_settled(size_t closes, size_t restores_asked) {
    auto settled = [&] {
      size_t sent = 0;
      for (const btksim::call &c : sim_.calls_of("AddRemoteOpen")) sent += c.args.at("RemoteAction") == "4";
      return sent + count_of(log(), "called off: a newer command was sent") == closes + restores_asked;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!settled() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return settled();
  }
  char dir_[32] = "/tmp/btk_restoreXXXXXX";
};

// A command on a door after a close calls the close's pending restore off:
// the keep-open or open stands, a second close gets its own restore, an
// asked restore goes out once.
TEST_F(BtkSoapLogged, ANewerCommandCallsOffTheRestoreOfAClose) {
  struct {
    int door;
    int then;
    const char *want;  // the door's actions at the end
  } cases[] = {
      {1, BTK_DOOR_KEEPOPEN, "32"},
      {2, BTK_DOOR_OPEN, "31"},
      {3, BTK_DOOR_CLOSE, "334"},
      {4, BTK_DOOR_RESTORE, "34"},
  };
  // Doors side by side, from a thread each.
  std::vector<std::thread> callers;
  for (const auto &c : cases)
    callers.emplace_back([this, &c] {
      EXPECT_EQ(soapsdk_control(host_.c_str(), "C5", c.door, BTK_DOOR_CLOSE), 1);
      EXPECT_EQ(soapsdk_control(host_.c_str(), "C5", c.door, c.then), 1);
    });
  for (std::thread &t : callers) t.join();
  ASSERT_TRUE(restores_settled(5, 1)) << log();
  auto actions = actions_by_door(sim_.calls_of("AddRemoteOpen"));
  for (const auto &c : cases) {
    const std::string door = "C5/" + std::to_string(c.door);
    expect_restores_follow_their_close(door, actions[door]);
    // A machine too busy to send the second command within the half second
    // lets the first restore go before it; the second still stands.
    std::string seen = actions[door];
    if (c.then != BTK_DOOR_CLOSE && c.then != BTK_DOOR_RESTORE && seen == std::string("34") + c.want[1]) continue;
    EXPECT_EQ(seen, c.want) << door;
  }
}

// A command the service refused does not call the restore off: the door is
// still in the close's mode.
TEST_F(BtkSoapLogged, ARefusedCommandLeavesTheRestorePending) {
  ASSERT_EQ(soapsdk_control(host_.c_str(), "C4", 1, BTK_DOOR_CLOSE), 1);
  sim_.set_open_result(false);
  EXPECT_EQ(soapsdk_control(host_.c_str(), "C4", 1, BTK_DOOR_KEEPOPEN), 0);
  sim_.set_open_result(true);
  // The restore goes, tried again should it meet the refusal too: each
  // refused call says so.
  auto restored = [&] {
    size_t restores = 0;
    for (const btksim::call &c : sim_.calls_of("AddRemoteOpen")) restores += c.args.at("RemoteAction") == "4";
    const size_t refused = count_of(log(), "FALSE == *result.AddRemoteOpenResult");
    return refused >= 1 && restores == refused;  // the keep-open's, and one restore taken
  };
  ASSERT_TRUE(zovtest::wait_until(restored, std::chrono::seconds(20))) << log();
  EXPECT_EQ(count_of(log(), "called off"), 0u) << log();
  EXPECT_EQ(actions_by_door(sim_.calls_of("AddRemoteOpen"))["C4/1"].substr(0, 2), "32");
  EXPECT_EQ(actions_by_door(sim_.calls_of("AddRemoteOpen"))["C4/1"].back(), '4');
}

// Two callers sending commands on one door at once: whatever the order the
// service took them in, no restore comes after a newer command.
TEST_F(BtkSoapLogged, TwoCallersOnOneDoorNeverSeeAStaleRestore) {
  const int kTypes[] = {BTK_DOOR_OPEN, BTK_DOOR_CLOSE, BTK_DOOR_KEEPOPEN, BTK_DOOR_CLOSE};
  std::atomic<size_t> closes{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; t++)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 24; i++) {
        int type = kTypes[(i * 7 + t * 3) % 4];
        if (soapsdk_control(host_.c_str(), "C6", 2, type) == 1 && type == BTK_DOOR_CLOSE) closes++;
        // Now and then a pause past the restore's half second.
        if (i % 6 == 5) std::this_thread::sleep_for(std::chrono::milliseconds(600));
      }
    });
  for (std::thread &t : callers) t.join();
  ASSERT_TRUE(restores_settled(closes.load(), 0)) << log();
  auto actions = actions_by_door(sim_.calls_of("AddRemoteOpen"));
  expect_restores_follow_their_close("C6/2", actions["C6/2"]);
}

// A restore that fails is tried again; one that fails every time names the
// controller and door it left closed.
TEST_F(BtkSoapLogged, FailedRestoreIsTriedAgainAndNamesTheDoorItLeftClosed) {
  // The service faults from just after the close was taken: the restore's
  // first try must come after that moment (a machine too busy to set the
  // fault within the half second tries again).
  auto close_then_fault = [&](int door) {
    for (int round = 0; round < 5; round++) {
      sim_.set_fault("AddRemoteOpen", false);
      sim_.clear_calls();
      if (soapsdk_control(host_.c_str(), "C8", door, BTK_DOOR_CLOSE) != 1) return false;
      sim_.set_fault("AddRemoteOpen", true);
      const int64_t faulted = mono_ms();
      if (!sim_.wait_calls("AddRemoteOpen", 2, 20000)) return false;
      if (sim_.calls_of("AddRemoteOpen")[1].at_ms > faulted) return true;
      sim_.set_fault("AddRemoteOpen", false);
      // Its restore went; the next round starts from a door restored.
    }
    return false;
  };
  {
    SCOPED_TRACE("fails once");
    ASSERT_TRUE(close_then_fault(1));
    // Its first try was answered with the fault.
    ASSERT_TRUE(
        zovtest::wait_until([&] { return log().find("web_service_remote_open is failed!") != std::string::npos; },
                            std::chrono::seconds(20)));
    sim_.set_fault("AddRemoteOpen", false);
    ASSERT_TRUE(sim_.wait_calls("AddRemoteOpen", 3, 20000));
    auto calls = sim_.calls_of("AddRemoteOpen");
    EXPECT_EQ(calls[2].args.at("RemoteAction"), "4");
    EXPECT_EQ(calls[2].args.at("DoorNo"), "1");
    EXPECT_GE(calls[2].at_ms - calls[1].at_ms, 500);
  }
  {
    SCOPED_TRACE("fails every time");
    ASSERT_TRUE(close_then_fault(2));
    const std::string line = "door 2 of controller C8 at " + host_ + " left closed: its restore failed 3 times";
    ASSERT_TRUE(zovtest::wait_until([&] { return log().find(line) != std::string::npos; }, std::chrono::seconds(30)))
        << log();
    auto calls = sim_.calls_of("AddRemoteOpen");
    EXPECT_EQ(calls.size(), 4u);
    for (size_t i = 1; i < calls.size(); i++) EXPECT_EQ(calls[i].args.at("RemoteAction"), "4");
    sim_.set_fault("AddRemoteOpen", false);
  }
  EXPECT_EQ(count_of(log(), "left closed"), 1u) << log();
}

TEST_F(BtkSoap, RefusedOrFailedCommandsReportFailure) {
  EXPECT_EQ(soapsdk_control(nullptr, "C1", 0, BTK_DOOR_OPEN), 0);
  EXPECT_EQ(soapsdk_control(host_.c_str(), nullptr, 0, BTK_DOOR_OPEN), 0);
  EXPECT_EQ(soapsdk_control(host_.c_str(), "C1", -1, BTK_DOOR_OPEN), 0);
  // No host, or a host that would change the address, makes no call (an
  // endpoint without a host would be the process's own standard streams).
  for (const char *bad : {"", "127.0.0.1/x", "a@b", "h ost", "h?x"}) {
    SCOPED_TRACE(bad);
    int online = 7;
    EXPECT_EQ(soapsdk_control(bad, "C1", 0, BTK_DOOR_OPEN), 0);
    EXPECT_EQ(soapsdk_get_door_status(bad, "C1", 0, &online), -1);
    EXPECT_EQ(online, 0);
  }
  EXPECT_TRUE(sim_.calls().empty());

  const int types[] = {BTK_DOOR_OPEN, BTK_DOOR_CLOSE, BTK_DOOR_KEEPOPEN, BTK_DOOR_RESTORE};
  // The service says no, or sends no answer, or faults.
  for (int mode = 0; mode < 3; mode++) {
    sim_.set_open_result(mode == 0 ? std::optional<bool>(false) : std::nullopt);
    sim_.set_fault("AddRemoteOpen", mode == 2);
    for (int type : types) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " type " << type);
      EXPECT_EQ(soapsdk_control(host_.c_str(), "C1", 0, type), 0);
    }
  }
  // A failed close sends no restore.
  sim_.clear_calls();
  sim_.set_fault("AddRemoteOpen", false);
  sim_.set_open_result(true);
  EXPECT_FALSE(sim_.wait_calls("AddRemoteOpen", 1, 800));
}

TEST_F(BtkSoap, DoorStateIsReadByPosition) {
  struct {
    std::optional<std::string> text;
    int result, online;
  } cases[] = {
      {status_text('1', '1'), 1, 1},  {status_text('2', '1'), 0, 1},   {status_text('1', '0'), -1, 0},
      {status_text('2', '2'), -1, 0}, {status_text('7', '1'), -1, 99},  // other door character: online untouched
      {std::string(36, '1'), -1, 0},                                    // too short to hold position 36
      {std::nullopt, -1, 0},                                            // no text at all
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    sim_.set_status("CTRL9003", c.text);
    int online = 99;
    EXPECT_EQ(soapsdk_get_door_status(host_.c_str(), "CTRL9", 3, &online), c.result);
    EXPECT_EQ(online, c.online);
  }
  auto calls = sim_.calls_of("GetDeviceStatusByDeviceID");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].args.at("DeviceID"), "CTRL9003");
  EXPECT_EQ(calls[0].path, "/Wcommon/DASData/DASDeviceStatus.svc");
  EXPECT_EQ(calls[0].action, "http://tempuri.org/IDeviceStatus/GetDeviceStatusByDeviceID");

  int online = 99;
  sim_.set_fault("GetDeviceStatusByDeviceID", true);
  EXPECT_EQ(soapsdk_get_door_status(host_.c_str(), "CTRL9", 3, &online), -1);
  EXPECT_EQ(online, 0);
  EXPECT_EQ(soapsdk_get_door_status(nullptr, "CTRL9", 3, &online), -1);
}

// A service that is gone, or that takes the call and never answers in time:
// each call fails within its time-outs.
TEST(BtkSoapDown, DeadOrHangingServiceFailsTheCall) {
  // A port bound but not listening refuses every connection, and no other
  // test can take it meanwhile.
  std::string gone;
  int fd = bound_loopback_socket(&gone);
  ASSERT_GE(fd, 0);
  int online = 5;
  EXPECT_EQ(soapsdk_control(gone.c_str(), "C1", 0, BTK_DOOR_OPEN), 0);
  EXPECT_EQ(soapsdk_get_door_status(gone.c_str(), "C1", 0, &online), -1);
  EXPECT_EQ(online, 0);
  char *res = nullptr;
  int size = 0;
  EXPECT_EQ(soapsdk_get_resource("S", gone.c_str(), &res, &size), 0);

  btksim::service slow;
  ASSERT_TRUE(slow.ok());
  slow.set_delay("", 5000);
  soapsdk_set_timeouts(1000, 300);
  std::string host = slow.host();
  EXPECT_EQ(soapsdk_control(host.c_str(), "C1", 0, BTK_DOOR_OPEN), 0);
  EXPECT_EQ(soapsdk_get_door_status(host.c_str(), "C1", 0, &online), -1);
  EXPECT_EQ(soapsdk_get_resource("S", host.c_str(), &res, &size), 0);
  soapsdk_set_timeouts(3000, 5000);
  close(fd);
}

// A service that answers 200 with a large Content-Length, then one byte
// now and then, each well within the per-receive limit: the call still ends
// by its whole-message limit.
TEST_F(BtkSoap, DribblingServiceIsBoundedPerMessage) {
  using namespace std::chrono_literals;
  std::string host;
  int listener = bound_loopback_socket(&host);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 4), 0);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)!read(c, buf, sizeof(buf));
    const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 100000\r\n\r\n<";
    bool ok = send(c, head, sizeof(head) - 1, MSG_NOSIGNAL) > 0;
    while (ok && !stop) {
      std::this_thread::sleep_for(100ms);
      ok = send(c, " ", 1, MSG_NOSIGNAL) == 1;
    }
    close(c);
  });
  // 1 s per receive, 2 s for the whole message; a byte every 100 ms.
  soapsdk_set_timeouts(1000, 1000);
  std::atomic<bool> done{false};
  int result = 0, online = 5;
  std::thread caller([&] {
    result = soapsdk_get_door_status(host.c_str(), "C1", 0, &online);
    done = true;
  });
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  bool in_time = done;
  stop = true;
  caller.join();
  peer.join();
  close(listener);
  soapsdk_set_timeouts(3000, 5000);
  EXPECT_TRUE(in_time) << "the call waited on a dribbling service past its whole-message limit";
  EXPECT_EQ(result, -1);
  EXPECT_EQ(online, 0);
}

// A service that answers with more than any answer holds: a fault whose
// text is large, and an answer that streams far past the message bound. The
// call fails, reads no more than its bound, and logs no line longer than a
// short head of the service's text.
TEST_F(BtkSoap, OversizedAnswersAreCutAndLoggedShort) {
  char dir[] = "/tmp/btk_bigXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client</"
      "faultcode><faultstring>";
  const std::string tail = "</faultstring></s:Fault></s:Body></s:Envelope>";
  struct Case {
    const char *what;
    size_t text_bytes;  // of the fault's text
    size_t most_read;   // the call reads no more than this (0: no bound checked)
  } cases[] = {
      {"a fault with a text of 1 MiB", 1u << 20, 0},
      {"an answer of 96 MiB", 96u << 20, 48u << 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string host;
    int listener = bound_loopback_socket(&host);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 4), 0);
    std::atomic<size_t> sent{0};
    std::thread peer([&] {
      int conn = accept(listener, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      (void)!read(conn, buf, sizeof(buf));
      std::string start =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml; charset=utf-8\r\n"
          "Content-Length: " +
          std::to_string(head.size() + c.text_bytes + tail.size()) + "\r\n\r\n" + head;
      const std::string chunk(64 << 10, 'A');
      bool ok = send(conn, start.data(), start.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(start.size());
      for (size_t left = c.text_bytes; ok && left > 0;) {
        size_t n = std::min(left, chunk.size());
        ssize_t w = send(conn, chunk.data(), n, MSG_NOSIGNAL);
        ok = w > 0;
        if (ok) {
          left -= static_cast<size_t>(w);
          sent += static_cast<size_t>(w);
        }
      }
      if (ok) (void)!send(conn, tail.data(), tail.size(), MSG_NOSIGNAL);
      close(conn);
    });
    // Time enough to read it all: only the bound may end the call early.
    soapsdk_set_timeouts(3000, 60000);
    int online = 5;
    EXPECT_EQ(soapsdk_get_door_status(host.c_str(), "C1", 0, &online), -1);
    soapsdk_set_timeouts(3000, 5000);
    peer.join();
    close(listener);
    if (c.most_read) {
      EXPECT_LT(sent.load(), c.most_read);
    }
  }
  std::string text = zovtest::read_folder(dir);
  std::filesystem::remove_all(dir);
  size_t longest = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 1024u);
  EXPECT_NE(text.find("soap error:"), std::string::npos) << text.substr(0, 2000);
}

}  // namespace
