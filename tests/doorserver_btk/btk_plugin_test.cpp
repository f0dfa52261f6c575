// The BTK door server through its tables, against the simulated web service:
// reading device lists by the plugin's rules, door operations, and door
// states kept current by the status thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "btk_sim.h"
#include "doorserver_btk.h"

namespace {

// Checks the condition every 10 ms and once more after the deadline, so a change that lands during
// the last sleep still counts. The steady clock keeps the limit unaffected by changes to the wall
// clock.
bool eventually(const std::function<bool()> &cond, int timeout_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The plugin's status thread changes these fields while the test polls them, so each poll makes a
// fresh atomic load. A plain read here would be a data race.
int read_int(const int &field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

// Positions count from zero: index 18 holds the door's character and index 36 the online one, the
// rest is filler. status_text('1', '0') is thus a door reported as '1' on a device that is
// offline.
std::string status_text(char door, char online) {
  std::string s(40, '0');
  s[18] = door;
  s[36] = online;
  return s;
}

// Only its address matters: bind_on_event needs a callback that is not null.
int on_event(door_server_event *) {
  return 0;
}

// Gives each test a fresh server with an id but no address. A test that destroys the server itself
// must set server_ to null, or TearDown would destroy it a second time.
class BtkPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_lib(), 1);
    server_ = create_server();
    ASSERT_NE(server_, nullptr);
    snprintf(server_->id, sizeof(server_->id), "BTK-1");
  }
  void TearDown() override {
    // TearDown runs even when an assertion ended SetUp early, so there may be no server here.
    if (server_) {
      EXPECT_EQ(server_->func->destroy(server_), 1);
    }
  }
  Server *server_ = nullptr;
};

TEST_F(BtkPlugin, CreatedServerAndItsTables) {
  EXPECT_EQ(server_->type, 1);
  EXPECT_EQ(server_->started, 0);
  EXPECT_EQ(server_->handle, 0);
  const server_func *f = server_->func;
  EXPECT_NE(f->destroy, nullptr);
  // Empty slots are part of the table's contract: a caller has to test these two for null before
  // calling through them.
  EXPECT_EQ(f->get_controller_num, nullptr);
  EXPECT_EQ(f->get_controller, nullptr);
  EXPECT_NE(f->get_resource, nullptr);
  EXPECT_NE(f->load_devlist, nullptr);
  EXPECT_NE(f->startup, nullptr);
  EXPECT_EQ(f->resource_release(nullptr), 0);
  EXPECT_EQ(f->bind_on_event(nullptr, on_event), 0);
  EXPECT_EQ(f->bind_on_event(server_, nullptr), 0);
  EXPECT_EQ(f->bind_on_event(server_, on_event), 1);
  EXPECT_EQ(f->destroy(nullptr), 0);
  EXPECT_EQ(f->get_resource(nullptr), nullptr);
  EXPECT_EQ(f->startup(nullptr), 0);

  // Controllers and doors, and so their function tables, exist only once a list has been loaded.
  // One controller with one door is enough to reach both tables.
  ASSERT_EQ(f->load_devlist(server_, R"({"devlist":{"controllers":[{"ctrl_id":"C1","doors":[
      {"door_id":"D1","door_no":0}]}]}})"),
            1);
  Controller *c = server_->controllers[0];
  EXPECT_NE(c->func->destroy, nullptr);
  // A controller offers no status call. Its state is read from its status field, which the status
  // thread test below does.
  EXPECT_EQ(c->func->get_status, nullptr);
  Door *d = c->doors[0];
  EXPECT_NE(d->func->door_open, nullptr);
  EXPECT_NE(d->func->door_close, nullptr);
  EXPECT_NE(d->func->door_keepopen, nullptr);
  EXPECT_NE(d->func->get_status, nullptr);
}

TEST_F(BtkPlugin, DeviceListReadingRules) {
  // Of C1's four doors, the one without door_no and the one without door_id are passed over, which
  // leaves D1 and D4 in list order. The controller without ctrl_id is skipped too. C2 stays
  // although its doors are not an array: it counts as having none, and its numeric sn becomes the
  // text "7".
  const char *list = R"({"devlist":{"server_id":"x","controllers":[
    {"ctrl_id":"C1","ip":"10.0.0.1","name":"东门","sn":"12","doors":[
      {"description":"F1","name":"大厅","door_id":"D1","door_no":2},
      {"description":"F2","name":"无号","door_id":"D2"},
      {"description":"F3","name":"无编号","door_no":3},
      {"door_id":"D4","door_no":1}]},
    {"name":"no id","doors":[]},
    {"ctrl_id":"C2","sn":7,"doors":{"not":"an array"}},
    {"ctrl_id":"C3","doors":[{"door_id":"D5","door_no":0}]}]}})";
  ASSERT_EQ(server_->func->load_devlist(server_, list), 1);
  ASSERT_EQ(server_->controller_num, 3);
  Controller *c1 = server_->controllers[0];
  EXPECT_STREQ(c1->ctrl_id, "C1");
  EXPECT_STREQ(c1->ip, "10.0.0.1");
  EXPECT_STREQ(c1->name, "东门");
  EXPECT_STREQ(c1->sn, "12");
  EXPECT_EQ(c1->server, server_);
  ASSERT_EQ(c1->count, 2);
  EXPECT_STREQ(c1->doors[0]->door_id, "D1");
  EXPECT_STREQ(c1->doors[0]->name, "大厅");
  EXPECT_STREQ(c1->doors[0]->description, "F1");
  EXPECT_EQ(c1->doors[0]->door_no, 2);
  EXPECT_EQ(c1->doors[0]->controller, c1);
  EXPECT_STREQ(c1->doors[1]->door_id, "D4");
  EXPECT_STREQ(c1->doors[1]->name, "");
  EXPECT_STREQ(c1->doors[1]->description, "");
  Controller *c2 = server_->controllers[1];
  EXPECT_STREQ(c2->ctrl_id, "C2");
  EXPECT_STREQ(c2->sn, "7");
  EXPECT_STREQ(c2->ip, "");
  EXPECT_EQ(c2->count, 0);
  EXPECT_EQ(server_->controllers[2]->count, 1);
}

// A missing doors key is treated more strictly than one of the wrong type: the load returns 0 and
// C3 is not reached. Nothing is rolled back, so C1 and C2 itself stay on the server, and a result
// of 0 does not mean an empty server.
TEST_F(BtkPlugin, ControllerWithoutDoorsKeyEndsTheReading) {
  const char *list = R"({"devlist":{"controllers":[
    {"ctrl_id":"C1","doors":[{"door_id":"D1","door_no":0}]},
    {"ctrl_id":"C2"},
    {"ctrl_id":"C3","doors":[]}]}})";
  EXPECT_EQ(server_->func->load_devlist(server_, list), 0);
  ASSERT_EQ(server_->controller_num, 2);
  EXPECT_EQ(server_->controllers[0]->count, 1);
  EXPECT_STREQ(server_->controllers[1]->ctrl_id, "C2");
}

TEST_F(BtkPlugin, TextsThatAreNoDeviceList) {
  // What decides is whether devlist has a controllers key. Without it the result is 0; with it the
  // result is 1, even when the value is an object or an empty array.
  struct {
    const char *text;
    int result;
  } cases[] = {
      {"not json", 0},
      {R"({"other":{}})", 0},
      {R"({"devlist":{"server_id":"x"}})", 0},
      {R"({"devlist":{"controllers":{"ctrl_id":"C1"}}})", 1},
      {R"({"devlist":{"controllers":[]}})", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(server_->func->load_devlist(server_, c.text), c.result);
  }
  EXPECT_EQ(server_->func->load_devlist(server_, nullptr), 0);
  EXPECT_EQ(server_->func->load_devlist(nullptr, "{}"), 0);
  // All the texts went to the same server, so this also shows that none of them left a controller
  // behind.
  EXPECT_EQ(server_->controller_num, 0);
}

class BtkPluginService : public BtkPlugin {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    BtkPlugin::SetUp();
    // get_resource is given nothing but the server, so the service's address has to be in place
    // before load() runs.
    snprintf(server_->ip, sizeof(server_->ip), "%s", sim_.host().c_str());
    btksim::controller c;
    c.ctrl_id = "C1";
    c.name = "东门";
    c.ctrl_no = 12;
    sim_.set_controllers(std::vector<btksim::controller>{c});
    // The service's fields change names on the way in: door_no becomes the door_id text and
    // floor_no the numeric door_no. The second door is therefore door_id "0102" with door_no 2.
    btksim::door d0, d1;
    d0.floor_id = "F0";
    d0.floor_name = "大厅";
    d0.door_no = "0100";
    d0.floor_no = 0;
    d1.door_no = "0102";
    d1.floor_no = 2;
    sim_.set_doors("C1", std::vector<btksim::door>{d0, d1});
  }
  // The server is destroyed while sim_ still exists, since fixture members go only after TearDown.
  void TearDown() override {
    BtkPlugin::TearDown();
    server_ = nullptr;
  }
  // Follows the calling order of a real load: fetch the text, read it, release it. The tests use
  // the controllers after the release, so these must not point into the text.
  void load() {
    char *res = server_->func->get_resource(server_);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(server_->func->load_devlist(server_, res), 1);
    EXPECT_EQ(server_->func->resource_release(res), 1);
    ASSERT_EQ(server_->controller_num, 1);
    ASSERT_EQ(server_->controllers[0]->count, 2);
  }
  btksim::service sim_;
};

TEST_F(BtkPluginService, ListedDoorsTakeCommandsByTheirNumber) {
  load();
  Controller *c = server_->controllers[0];
  EXPECT_STREQ(c->sn, "12");
  EXPECT_STREQ(c->doors[1]->door_id, "0102");
  EXPECT_EQ(c->doors[1]->door_no, 2);
  Door *door = c->doors[1];
  // Each case names a slot of the door's table by member pointer. Close expects two actions,
  // because its restore ("4") follows the close ("3") by itself.
  struct {
    int (*door_func::*op)(Door *);
    std::vector<std::string> actions;
  } cases[] = {
      {&door_func::door_open, {"1"}}, {&door_func::door_keepopen, {"2"}}, {&door_func::door_close, {"3", "4"}}};
  for (const auto &k : cases) {
    sim_.clear_calls();
    ASSERT_EQ((door->func->*k.op)(door), 1);
    // The restore is sent about half a second after the close, so the calls are waited for before
    // they are counted.
    ASSERT_TRUE(sim_.wait_calls("AddRemoteOpen", k.actions.size(), 3000));
    auto calls = sim_.calls_of("AddRemoteOpen");
    ASSERT_EQ(calls.size(), k.actions.size());
    for (size_t i = 0; i < calls.size(); i++) {
      EXPECT_EQ(calls[i].args.at("RemoteAction"), k.actions[i]);
      EXPECT_EQ(calls[i].args.at("ControllerID"), "C1");
      // The command carries door_no, 2, and not the door_id "0102".
      EXPECT_EQ(calls[i].args.at("DoorNo"), "2");
    }
  }
  sim_.set_fault("AddRemoteOpen", true);
  EXPECT_EQ(door->func->door_open(door), 0);
  EXPECT_EQ(door->func->door_open(nullptr), 0);
}

TEST_F(BtkPluginService, StatusThreadKeepsDoorAndControllerStates) {
  load();
  Controller *c = server_->controllers[0];
  Door *d0 = c->doors[0];
  Door *d2 = c->doors[1];
  // The status key is the controller id followed by the door number in three digits: C1 with door
  // 0 gives "C1000", with door 2 "C1002".
  sim_.set_status("C1000", status_text('1', '1'));
  sim_.set_status("C1002", status_text('2', '1'));
  // For an online device, character '1' shows as status 4 and '2' as status 5.
  EXPECT_TRUE(eventually([&] { return read_int(d0->status) == 4 && read_int(d2->status) == 5; }));
  // Read once, without waiting: the controller's state must already be current when both doors
  // show theirs.
  EXPECT_EQ(read_int(c->status), 1);

  // Offline, then the service failing: states become unknown.
  sim_.set_status("C1000", status_text('1', '0'));
  sim_.set_status("C1002", status_text('1', '0'));
  // The door characters still say '1', so the online character alone turns both doors to -1.
  EXPECT_TRUE(eventually([&] { return read_int(d0->status) == -1 && read_int(d2->status) == -1; }));
  EXPECT_EQ(read_int(c->status), 0);
  // Known states come back first; otherwise the -1 expected under the fault could be left over
  // from the offline step.
  sim_.set_status("C1000", status_text('2', '1'));
  sim_.set_status("C1002", status_text('2', '1'));
  EXPECT_TRUE(eventually([&] { return read_int(d0->status) == 5 && read_int(c->status) == 1; }));
  sim_.set_fault("GetDeviceStatusByDeviceID", true);
  EXPECT_TRUE(eventually([&] { return read_int(d0->status) == -1 && read_int(c->status) == 0; }));
}

// The restore after a close carries its own copies: it is sent also when
// the server is destroyed right after the close.
TEST_F(BtkPluginService, RestoreOutlivesTheServer) {
  load();
  Door *door = server_->controllers[0]->doors[0];
  sim_.clear_calls();
  ASSERT_EQ(door->func->door_close(door), 1);
  ASSERT_EQ(server_->func->destroy(server_), 1);
  // Keeps TearDown from destroying it again. The door pointer is dead from here on as well, so the
  // checks below use only the recorded calls.
  server_ = nullptr;
  ASSERT_TRUE(sim_.wait_calls("AddRemoteOpen", 2, 20000));
  auto calls = sim_.calls_of("AddRemoteOpen");
  EXPECT_EQ(calls[1].args.at("RemoteAction"), "4");
  EXPECT_EQ(calls[1].args.at("ControllerID"), "C1");
  EXPECT_EQ(calls[1].args.at("DoorNo"), "0");
}

// A status call that hangs holds no lock: another server is made and
// destroyed meanwhile.
TEST_F(BtkPluginService, HangingStatusCallBlocksNoOtherServer) {
  load();
  sim_.set_delay("GetDeviceStatusByDeviceID", 60000);
  // The receive limit is raised to match the delay, so that the status call really hangs instead
  // of timing out after a few seconds.
  soapsdk_set_timeouts(3000, 60000);
  ASSERT_TRUE(sim_.wait_calls("GetDeviceStatusByDeviceID", 1, 20000));
  auto other = std::async(std::launch::async, [] {
    Server *s = create_server();
    return s != nullptr && s->func->destroy(s) == 1;
  });
  // A bound far above the work, only so that a lock-up fails instead of
  // hanging.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  sim_.set_delay("GetDeviceStatusByDeviceID", 0);
  // The time-outs belong to no single server, so the values are put back for the tests that
  // follow.
  soapsdk_set_timeouts(3000, 5000);
}

}  // namespace
