// The WG door-server plugin loaded by name and driven in the loader's order
// against the simulated management service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "doorserver_loader.h"
#include "json.h"
#include "support/files.h"
#include "wg_sim.h"
#include "zovos.h"

namespace {

using SetTiming = void (*)(int, int, int);

// National-code-page (CP936) texts as the service sends them.
const std::string kDoorA =
    "\xC3\xC5"
    "A";  // 门A
const std::string kDoorB =
    "\x95\x5C"
    "B";  // 昞B: the second byte is a backslash
const std::string kDoorC = "C1";
const std::string kZhangSan = "\xD5\xC5\xC8\xFD";     // 张三
const std::string kRnD = "\xD1\xD0\xB7\xA2\xB2\xBF";  // 研发部
const std::string kEnter = "\xBD\xF8\xC3\xC5";        // 进门
const std::string kLeave = "\xB3\xF6\xC3\xC5";        // 出门

constexpr int kWaitMs = 10000;  // bound of every wait; never reached when things work

bool wait_until(const std::function<bool()> &pred, int timeout_ms = kWaitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Whether an event of one kind has been recorded since it was made (made
// before the text that brings it is pushed). Looking through a copy of every
// recorded event instead would hold the recorder's lock, which the plugin's
// thread takes for each event, for a time that grows with their number: on a
// busy machine a backlog of thousands is then read slower than it is polled.
class EventSeen {
 public:
  explicit EventSeen(int event) {
    auto seen = seen_;
    dsloader::set_on_event([seen, event](const dsloader::Event &e) {
      if (e.event == event) seen->store(true);
    });
  }
  ~EventSeen() { dsloader::set_on_event(nullptr); }
  EventSeen(const EventSeen &) = delete;
  EventSeen &operator=(const EventSeen &) = delete;
  bool wait(int timeout_ms) {
    return wait_until([&] { return seen_->load(); }, timeout_ms);
  }

 private:
  std::shared_ptr<std::atomic<bool>> seen_ = std::make_shared<std::atomic<bool>>(false);
};

int load_int(const int &field) {
  return std::atomic_ref<int>(const_cast<int &>(field)).load();
}

// "ctrl:door/no,door/no;ctrl:..." of a device-list text, "" when it is not one.
std::string devlist_shape(const std::string &text, std::string *server_id = nullptr) {
  json_object *root = json_tokener_parse(text.c_str());
  if (!root) return "";
  if (server_id) {
    const char *id = json_object_get_field_string(root, "server_id");
    *server_id = id ? id : "";
  }
  std::string out;
  json_object *devlist = nullptr, *ctrls = nullptr;
  if (json_object_object_get_ex(root, "devlist", &devlist) &&
      json_object_object_get_ex(devlist, "controllers", &ctrls)) {
    for (size_t i = 0; i < json_object_array_length(ctrls); i++) {
      json_object *c = json_object_array_get_idx(ctrls, i);
      out += std::string(i ? ";" : "") + json_object_get_field_string(c, "ctrl_id") + ":";
      json_object *doors = nullptr;
      json_object_object_get_ex(c, "doors", &doors);
      for (size_t j = 0; doors && j < json_object_array_length(doors); j++) {
        json_object *d = json_object_array_get_idx(doors, j);
        out += std::string(j ? "," : "") + json_object_get_field_string(d, "door_id") + "/" +
               std::to_string(json_object_get_field_int(d, "door_no", -9));
      }
    }
  }
  json_object_put(root);
  return out;
}

std::string server_shape(Server *s) {
  std::string out;
  for (int i = 0; i < load_int(s->controller_num); i++) {
    Controller *c = s->controllers[i];
    out += std::string(i ? ";" : "") + c->ctrl_id + ":";
    for (int j = 0; j < load_int(c->count); j++)
      out += std::string(j ? "," : "") + c->doors[j]->door_id + "/" + std::to_string(c->doors[j]->door_no);
  }
  return out;
}

// param_ex is meant to be placed inside a JSON string: unwrap it once as a
// string, then parse the object it holds.
// Both parses are strict and take only UTF-8, as the strictest receiver's.
json_object *strict_parse(const std::string &text) {
  json_tokener *tok = json_tokener_new();
  json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
  json_object *obj = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size() + 1));
  if (json_tokener_get_error(tok) != json_tokener_success) {
    json_object_put(obj);
    obj = nullptr;
  }
  json_tokener_free(tok);
  return obj;
}

json_object *unwrap_param_ex(const std::string &param_ex) {
  json_object *str = strict_parse("\"" + param_ex + "\"");
  if (!str || !json_object_is_type(str, json_type_string)) {
    json_object_put(str);
    return nullptr;
  }
  json_object *obj = strict_parse(json_object_get_string(str));
  json_object_put(str);
  return obj;
}

// Everything written to the log files of dir; with `remove`, the files and
// dir are removed. Nothing once dir is gone.
// The echoes are counted lines (one a second, with the text of the
// second's first event not yet written): a test that looks for the texts of
// its own echoes begins once the second of an earlier test's last echo, and
// the second its count was written in, have ended.
void after_counted_second() {
  auto second = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const auto began = second();
  while (second() < began + 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string take_logs(const std::string &dir, bool remove = true) {
  if (!std::filesystem::exists(dir)) return {};
  std::string all = zovtest::read_folder(dir);
  if (remove) std::filesystem::remove_all(dir);
  return all;
}

class WgPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    dsloader::clear_events();
    dsloader::set_callback_result(1);
    ASSERT_TRUE(loader.load("zovwg"));
    timing = reinterpret_cast<SetTiming>(loader.symbol("zovwg_set_timing"));
    ASSERT_NE(timing, nullptr);
    // No status cycle unless a test asks for one.
    timing(600000, 10000, 40);
    ASSERT_TRUE(sim.start());
    sim.set_doors({{kDoorA, "111", 1}, {kDoorB, "222", 0}, {kDoorC, "111", 5}});
    cfg.id = "wg-7";
    cfg.port = static_cast<uint16_t>(sim.port());
    cfg.user = "op";
    cfg.password = "S3cr3t!";
  }
  void TearDown() override {
    if (server) loader.destroy(server);
    sim.stop();
  }

  // Started, connected and, with `load`, holding the service's device list.
  void open(bool load) {
    server = loader.open_server(cfg, false);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(wait_until([&] { return load_int(server->status) == 1; }));
    if (!load) return;
    auto text = loader.get_resource(server);
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(loader.load_devlist(server, *text), 1);
  }

  // A second server of the same plugin, at `other` (user op2).
  Server *open_second(wgsim::Sim &other) {
    dsloader::Config second = cfg;
    second.id = "wg-8";
    second.port = static_cast<uint16_t>(other.port());
    second.user = "op2";
    second.password = "pw2";
    return loader.open_server(second, false);
  }

  // A server of the plugin at `service` (id wg-7), with the credentials it
  // takes.
  Server *open_at(wgsim::Sim &service, const std::string &user, const std::string &password) {
    dsloader::Config conf = cfg;
    conf.port = static_cast<uint16_t>(service.port());
    conf.user = user;
    conf.password = password;
    return loader.open_server(conf, false);
  }

  dsloader::Loader loader;
  SetTiming timing = nullptr;
  wgsim::Sim sim{"op", "S3cr3t!"};
  dsloader::Config cfg;
  Server *server = nullptr;
};

TEST_F(WgPlugin, DeviceListFromTheService) {
  ASSERT_EQ(loader.init_lib(), 1);
  server = loader.create_server(cfg);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->type, 4);
  EXPECT_EQ(server->started, -1);
  EXPECT_EQ(server->controller_num, 0);
  loader.bind_on_event(server);
  ASSERT_EQ(loader.startup(server), 1);
  ASSERT_TRUE(wait_until([&] { return load_int(server->status) == 1; }));
  EXPECT_EQ(load_int(server->started), 1);
  EXPECT_EQ(std::atomic_ref<intptr_t>(server->handle).load(), 1);

  auto text = loader.get_resource(server);
  ASSERT_TRUE(text.has_value());
  std::string server_id;
  // One controller per serial number in order of first appearance, doors
  // numbered in reply order; names in UTF-8 (昞 keeps its backslash byte).
  EXPECT_EQ(devlist_shape(*text, &server_id), "111:门A/0,C1/1;222:昞B/0");
  EXPECT_EQ(server_id, "wg-7");

  std::vector<std::string> cmds = sim.commands();
  std::vector<std::string> want = {
      wgsim::door_status_command("op", "S3cr3t!"), wgsim::serial_command("op", "S3cr3t!", kDoorA),
      wgsim::serial_command("op", "S3cr3t!", kDoorB), wgsim::serial_command("op", "S3cr3t!", kDoorC)};
  EXPECT_EQ(cmds, want);
  EXPECT_EQ(sim.auth_failures(), 0);

  ASSERT_EQ(loader.load_devlist(server, *text), 1);
  EXPECT_EQ(server_shape(server), "111:门A/0,C1/1;222:昞B/0");
  // Loaded while the link is up: the controllers are served by it.
  EXPECT_EQ(load_int(server->controllers[0]->status), 1);
  EXPECT_EQ(load_int(server->controllers[1]->status), 1);
  EXPECT_STREQ(server->controllers[0]->doors[1]->name, "C1");
  EXPECT_EQ(server->controllers[0]->server, server);

  // Controllers and doors of this plugin cannot be commanded.
  EXPECT_EQ(loader.get_controller_num(server), -2);
  EXPECT_EQ(loader.door_operation(server->controllers[0]->doors[0], 3), -2);
  std::vector<std::string> calls = {"load zovwg: ok",     "init_lib=1",     "create_server=server",
                                    "bind_on_event=1",    "startup=1",      "get_resource=text",
                                    "resource_release=1", "load_devlist=1", "get_controller_num: no slot",
                                    "door 3: no slot"};
  EXPECT_EQ(loader.calls(), calls);
}

TEST_F(WgPlugin, DoorStatesFollowTheService) {
  timing(50, 10000, 20);
  ASSERT_NO_FATAL_FAILURE(open(true));
  auto states = [&] {
    std::string out;
    for (int i = 0; i < load_int(server->controller_num); i++)
      for (int j = 0; j < load_int(server->controllers[i]->count); j++)
        out += std::to_string(load_int(server->controllers[i]->doors[j]->status)) + " ";
    return out;
  };
  // Order in the server: 门A, C1 (controller 111), 昞B (controller 222).
  EXPECT_TRUE(wait_until([&] { return states() == "1 5 0 "; })) << states();
  sim.set_doors({{kDoorA, "111", 0}, {kDoorB, "222", 3}, {kDoorC, "111", 5}});
  EXPECT_TRUE(wait_until([&] { return states() == "0 5 3 "; })) << states();
  // Every status command carries the credentials exactly.
  for (const std::string &cmd : sim.commands())
    if (cmd.find("GETSN") == std::string::npos) {
      EXPECT_EQ(cmd, wgsim::door_status_command("op", "S3cr3t!"));
    }
}

TEST_F(WgPlugin, OneAnswerServesBothWaiters) {
  timing(50, 60000, 20);
  ASSERT_NO_FATAL_FAILURE(open(true));
  sim.set_doors({{kDoorA, "111", 4}, {kDoorB, "222", 4}, {kDoorC, "111", 4}});
  // Only the second door-list command from now on is answered: whichever of
  // get_resource and the status thread asked first is still waiting then,
  // and both must take that one answer.
  // The simulator keeps answering the status thread after the test body
  // ended: what the responder uses lives with it.
  auto asked = std::make_shared<std::atomic<int>>(0);
  const std::string status_cmd = wgsim::door_status_command("op", "S3cr3t!");
  sim.set_responder([this, asked, status_cmd](const std::string &cmd) {
    if (cmd == status_cmd && ++*asked != 2) return std::string();
    return sim.answer(cmd);
  });
  auto text = loader.get_resource(server);
  ASSERT_TRUE(text.has_value());
  Door *a = server->controllers[0]->doors[0];
  Door *b = server->controllers[1]->doors[0];
  EXPECT_TRUE(wait_until([&] { return load_int(a->status) == 4 && load_int(b->status) == 4; }));
}

TEST_F(WgPlugin, StartupWithAnUnusableAddress) {
  cfg.ip = "not-an-ip";
  loader.init_lib();
  server = loader.create_server(cfg);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(loader.startup(server), 0);
  EXPECT_EQ(server->started, -1);
  EXPECT_EQ(server->link, nullptr);
  EXPECT_FALSE(loader.get_resource(server).has_value());
  // A second startup is refused while a link stands.
  cfg.ip = "127.0.0.1";
  Server *ok = loader.create_server(cfg);
  ASSERT_EQ(loader.startup(ok), 1);
  EXPECT_EQ(loader.startup(ok), 0);
  EXPECT_EQ(loader.destroy(ok), 1);
}

struct EventCase {
  const char *what;
  std::string push;
  int event;
  std::string ctrl_id;
  int idx;
  std::string door_text, card_no;
  // Expected param_ex fields once unwrapped (UTF-8).
  std::string p_card, p_job, p_name, p_dept, p_door;
  int p_in_out;
  // The values take more than param_ex's room: each comes whole or cut on a
  // character boundary, and short ones whole.
  bool cut = false;
};

std::string times(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

std::string control_chars(int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    char c = static_cast<char>(1 + i % 31);
    out += c == '\n' || c == '\r' ? '\x1f' : c;
  }
  return out;
}

TEST_F(WgPlugin, PushedRecordsBecomeEvents) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  std::vector<EventCase> cases = {
      {"card, leaving", wgsim::card_record(1, "12345", "J7", kZhangSan, kRnD, kDoorA, kLeave), 10044, "111", 0, kDoorA,
       "12345", "12345", "J7", "张三", "研发部", "门A", 1},
      {"card refused, entering", wgsim::card_record(7, "88", "J8", "Li", "Ops", kDoorC, kEnter), 10040, "111", 1,
       kDoorC, "88", "88", "J8", "Li", "Ops", "C1", 0},
      {"card type 45", wgsim::card_record(45, "9", "", "", "", kDoorB, "?"), 10405, "222", 0, kDoorB, "9", "9", "", "",
       "", "昞B", -1},
      {"door alarm", wgsim::door_record(20, kDoorB), 10043, "222", 0, kDoorB, "", "", "", "", "", "昞B", -1},
      {"door record 31", wgsim::door_record(31, kDoorA), 10401, "111", 0, kDoorA, "", "", "", "", "", "门A", -1},
      {"card at door", wgsim::card_at_door_record(44, "999", kDoorA), 10060, "111", 0, kDoorA, "", "999", "", "", "",
       "门A", -1},
      {"door not in the list", wgsim::door_record(34, "Nowhere"), 10049, "", -1, "Nowhere", "", "", "", "", "",
       "Nowhere", -1},
      {"quotes and backslashes", wgsim::card_record(1, "1\"2", "a\\b", "x\"}", "d", kDoorC, kEnter), 10044, "111", 1,
       kDoorC, "1\"2", "1\"2", "a\\b", "x\"}", "d", "C1", 0},
      // The reader takes values up to 511 bytes; escaped twice they may take
      // several times the room.
      {"three long values",
       wgsim::card_record(1, "5", std::string(400, 'J'), std::string(400, 'N'), std::string(400, 'D'), kDoorC, kEnter),
       10044, "111", 1, kDoorC, "5", "5", std::string(400, 'J'), std::string(400, 'N'), std::string(400, 'D'), "C1", 0,
       true},
      {"long GB2312 names", wgsim::card_record(1, "6", "J", times(kZhangSan, 127), times(kRnD, 85), kDoorA, kLeave),
       10044, "111", 0, kDoorA, "6", "6", "J", times("张三", 127), times("研发部", 85), "门A", 1, true},
      {"control characters", wgsim::card_record(1, "7", control_chars(500), "a\x01b\tc\"d\\e/\x1f", "", kDoorC, kEnter),
       10044, "111", 1, kDoorC, "7", "7", control_chars(500), "a\x01b\tc\"d\\e/\x1f", "", "C1", 0, true},
      {"quotes and backslashes, long", wgsim::card_at_door_record(44, times("\"\\", 250), kDoorA), 10060, "111", 0,
       kDoorA, "", times("\"\\", 250), "", "", "", "门A", -1, true},
      {"name not in the code page",
       wgsim::card_record(1, "8", "J",
                          "\xFF\xFF"
                          "ab",
                          "d", kDoorC, kEnter),
       10044, "111", 1, kDoorC, "8", "8", "J", "??ab", "d", "C1", 0},
  };
  for (const EventCase &c : cases) {
    dsloader::clear_events();
    int before = static_cast<int>(time(nullptr));
    ASSERT_TRUE(sim.push(c.push));
    ASSERT_TRUE(dsloader::wait_events(1, kWaitMs)) << c.what;
    dsloader::Event e = dsloader::events().front();
    EXPECT_EQ(e.event, c.event) << c.what;
    EXPECT_EQ(e.ctrl_id, c.ctrl_id) << c.what;
    EXPECT_EQ(e.idx, c.idx) << c.what;
    EXPECT_EQ(e.door_text, c.door_text) << c.what;
    EXPECT_EQ(e.card_no, c.card_no) << c.what;
    EXPECT_EQ(e.type, 0);
    EXPECT_GE(e.time, before);
    EXPECT_LE(e.time, static_cast<int>(time(nullptr)));
    ASSERT_TRUE(e.has_param_ex) << c.what;
    EXPECT_EQ(e.param_ex.rfind("{\\\"card_no\\\":\\\"", 0), 0u) << e.param_ex;
    json_object *p = unwrap_param_ex(e.param_ex);
    ASSERT_NE(p, nullptr) << c.what << ": " << e.param_ex;
    EXPECT_LE(e.param_ex.size(), 1023u) << c.what;
    size_t whole = 0, sent = 0;
    for (auto [key, want] : {std::pair{"card_no", &c.p_card},
                             {"job_number", &c.p_job},
                             {"name", &c.p_name},
                             {"department", &c.p_dept},
                             {"door_name", &c.p_door}}) {
      const char *value = json_object_get_field_string(p, key);
      std::string got = value ? value : "(missing)";
      whole += want->size();
      sent += got.size();
      if (!c.cut || want->size() < 60) {
        EXPECT_EQ(got, *want) << c.what << " " << key;
        continue;
      }
      ASSERT_LE(got.size(), want->size()) << c.what << " " << key;
      EXPECT_EQ(want->compare(0, got.size(), got), 0) << c.what << " " << key;
      if (got.size() < want->size()) {
        EXPECT_NE((*want)[got.size()] & 0xC0, 0x80) << c.what << " " << key << " cut inside a character";
      }
    }
    if (c.cut) {
      EXPECT_LT(sent, whole) << c.what;
    }
    EXPECT_EQ(json_object_get_field_int(p, "in_and_out", -9), c.p_in_out) << c.what;
    json_object_put(p);
  }
}

// A backlog the service flushes in one write, far beyond the bound on an
// unfinished block, becomes one event per record.
TEST_F(WgPlugin, BacklogInOneWriteBecomesEveryEvent) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  for (int n : {1000, 3000, 10000}) {
    SCOPED_TRACE(n);
    dsloader::clear_events();
    std::string backlog;
    for (int i = 0; i < n; i++) backlog += wgsim::card_record(1, std::to_string(i), "J", "N", "D", kDoorA, kEnter);
    ASSERT_GT(backlog.size(), n >= 3000 ? 256u << 10 : 0u);
    EventSeen marker(10043);
    ASSERT_TRUE(sim.push(backlog));
    // A record after the backlog shows it has all been read.
    ASSERT_TRUE(sim.push(wgsim::door_record(20, kDoorB)));
    ASSERT_TRUE(marker.wait(60000));
    std::vector<int> seen(static_cast<size_t>(n), 0);
    for (const dsloader::Event &e : dsloader::events()) {
      if (e.event != 10044) continue;
      int card = std::stoi(e.card_no);
      ASSERT_TRUE(card >= 0 && card < n) << e.card_no;
      seen[static_cast<size_t>(card)]++;
    }
    for (int i = 0; i < n; i++) ASSERT_EQ(seen[static_cast<size_t>(i)], 1) << "card " << i;
  }
}

TEST_F(WgPlugin, RecordsThatMakeNoEvent) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  const std::string marker = wgsim::door_record(20, kDoorA);
  struct Case {
    const char *what;
    std::string push;
  } cases[] = {
      {"unknown type", wgsim::door_record(2, kDoorA)},
      {"type line without colon", "Rec: 1\nType 20\nTime: t\nDoor: A\n"},
      {"card number too long", wgsim::card_record(1, std::string(60, '7'), "", "", "", kDoorA, kEnter)},
      {"door name too long", wgsim::door_record(20, std::string(60, 'D'))},
      {"bytes outside any block", std::string("\x01\x02garbage\n\xff\xfe\n")},
  };
  for (const Case &c : cases) {
    dsloader::clear_events();
    ASSERT_TRUE(sim.push(c.push + marker));
    ASSERT_TRUE(dsloader::wait_events(1, kWaitMs)) << c.what;
    // Only the marker's event: it follows on the same link, so an event of the
    // first record would have come before it.
    std::vector<dsloader::Event> got = dsloader::events();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].event, 10043) << c.what;
  }
}

TEST_F(WgPlugin, BindingAgainReplacesTheCallback) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  ASSERT_TRUE(sim.push(wgsim::door_record(20, kDoorA)));
  ASSERT_TRUE(dsloader::wait_events(1, kWaitMs));
  ASSERT_EQ(loader.bind_on_event(server, 1), 1);
  ASSERT_TRUE(sim.push(wgsim::door_record(20, kDoorA)));
  ASSERT_TRUE(dsloader::wait_events(2, kWaitMs));
  std::vector<dsloader::Event> got = dsloader::events();
  EXPECT_EQ(got[0].sink, 0);
  EXPECT_EQ(got[1].sink, 1);
}

TEST_F(WgPlugin, WritesCutInPiecesAreReassembled) {
  timing(600000, 10000, 300);
  ASSERT_NO_FATAL_FAILURE(open(false));
  sim.set_split(3, 1);
  auto text = loader.get_resource(server);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(devlist_shape(*text), "111:门A/0,C1/1;222:昞B/0");
  ASSERT_EQ(loader.load_devlist(server, *text), 1);

  ASSERT_TRUE(sim.push(wgsim::card_record(1, "4242", "J1", kZhangSan, kRnD, kDoorC, kLeave)));
  ASSERT_TRUE(dsloader::wait_events(1, kWaitMs));
  dsloader::Event e = dsloader::events().front();
  EXPECT_EQ(e.event, 10044);
  EXPECT_EQ(e.card_no, "4242");
  EXPECT_EQ(e.ctrl_id, "111");
  EXPECT_EQ(e.idx, 1);
}

// Where a read ends never decides what a record holds: blank lines inside a
// record count for nothing in the reassembly, as in the parser. The same
// stream, its writes cut into pieces of every size (so a read may end at
// every position), gives the same events with the same doors.
TEST_F(WgPlugin, RecordsWithBlankLinesReadAlikeWhereverAReadEnds) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  const std::string stream =
      "Rec: 1001\n\nType:1\nCardNo: 11\n\nJobNo: J\nName: N\nDept: D\nTime: t\n\nDoor: " + kDoorC +
      "\nDirection: " + kEnter + "\n" + "Rec: 1002\r\n\r\nType:20\r\nTime: t\r\n\r\nDoor: " + kDoorA +
      "\r\n\n\nRec: 1003\nType:44\nCardNo: 33\n\n\nTime: t\nDoor: " + kDoorB + "\n";
  struct Want {
    int event;
    std::string door_text, ctrl_id;
    int idx;
    std::string p_card, p_door;
  } want[] = {{10044, kDoorC, "111", 1, "11", "C1"},
              {10043, kDoorA, "111", 0, "", "门A"},
              {10060, kDoorB, "222", 0, "33", "昞B"}};
  for (size_t piece = 1; piece <= stream.size(); piece++) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    dsloader::clear_events();
    sim.set_split(piece, 1);
    ASSERT_TRUE(sim.push(stream));
    ASSERT_TRUE(dsloader::wait_events(3, kWaitMs));
    std::vector<dsloader::Event> got = dsloader::events();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(got[i].event, want[i].event) << i;
      EXPECT_EQ(got[i].door_text, want[i].door_text) << i;
      EXPECT_EQ(got[i].ctrl_id, want[i].ctrl_id) << i;
      EXPECT_EQ(got[i].idx, want[i].idx) << i;
      json_object *p = unwrap_param_ex(got[i].param_ex);
      ASSERT_NE(p, nullptr) << got[i].param_ex;
      EXPECT_STREQ(json_object_get_field_string(p, "card_no"), want[i].p_card.c_str()) << i;
      EXPECT_STREQ(json_object_get_field_string(p, "door_name"), want[i].p_door.c_str()) << i;
      json_object_put(p);
    }
  }
}

TEST_F(WgPlugin, ReplyAndRecordInOneWrite) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  auto joined = std::make_shared<std::atomic<bool>>(false);  // outlives the body with the simulator
  sim.set_responder([this, joined](const std::string &cmd) {
    std::string out = sim.answer(cmd);
    if (cmd.find("GETSN") != std::string::npos && !joined->exchange(true))
      out += wgsim::door_record(20, kDoorB) + wgsim::door_record(24, kDoorA);
    return out;
  });
  auto text = loader.get_resource(server);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(devlist_shape(*text), "111:门A/0,C1/1;222:昞B/0");
  ASSERT_TRUE(dsloader::wait_events(2, kWaitMs));
  std::vector<dsloader::Event> got = dsloader::events();
  EXPECT_EQ(got[0].event, 10043);
  EXPECT_EQ(got[1].event, 10313);
}

TEST_F(WgPlugin, LinkDroppedAndRestored) {
  timing(50, 10000, 20);
  ASSERT_NO_FATAL_FAILURE(open(true));
  Controller *c0 = server->controllers[0];
  ASSERT_TRUE(sim.wait_accepted(1, kWaitMs));
  // Keep the link down long enough to see the dropped state.
  sim.set_refuse(true);
  sim.drop_connections();
  EXPECT_TRUE(wait_until([&] {
    return load_int(server->status) == 0 && std::atomic_ref<intptr_t>(server->handle).load() == 0 &&
           load_int(c0->status) == -1;
  }));
  EXPECT_TRUE(sim.wait_accepted(3, kWaitMs)) << "the status thread keeps trying";
  sim.set_refuse(false);
  ASSERT_TRUE(wait_until([&] { return sim.open_connections() == 1; }));
  EXPECT_TRUE(wait_until([&] { return load_int(server->status) == 1 && load_int(c0->status) == 1; }));
  EXPECT_EQ(load_int(server->started), 1);
  EXPECT_EQ(load_int(server->controllers[1]->status), 1);
  ASSERT_TRUE(sim.push(wgsim::door_record(20, kDoorB)));
  ASSERT_TRUE(dsloader::wait_events(1, kWaitMs));
  EXPECT_EQ(dsloader::events().front().ctrl_id, "222");
  auto text = loader.get_resource(server);
  EXPECT_TRUE(text.has_value());
}

TEST_F(WgPlugin, TwoServersKeepTheirOwnLinks) {
  timing(30, 10000, 20);
  ASSERT_NO_FATAL_FAILURE(open(true));
  wgsim::Sim other("op2", "pw2");
  ASSERT_TRUE(other.start());
  other.set_doors({{"Z9", "999", 2}});
  Server *second = open_second(other);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait_until([&] { return load_int(second->status) == 1; }));
  auto text = loader.get_resource(second);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(devlist_shape(*text), "999:Z9/0");
  ASSERT_EQ(loader.load_devlist(second, *text), 1);

  // Dropping one service's link leaves the other's alone, and the first
  // comes back.
  other.drop_connections();
  EXPECT_TRUE(wait_until([&] { return other.accepted() >= 2 && load_int(second->status) == 1; }));
  EXPECT_EQ(sim.accepted(), 1);
  EXPECT_TRUE(wait_until([&] { return load_int(second->controllers[0]->doors[0]->status) == 2; }));

  // Destroying the second while both status threads run leaves the first
  // working.
  EXPECT_EQ(loader.destroy(second), 1);
  EXPECT_TRUE(wait_until([&] { return other.open_connections() == 0; }));
  text = loader.get_resource(server);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(devlist_shape(*text), "111:门A/0,C1/1;222:昞B/0");
  EXPECT_EQ(sim.auth_failures() + other.auth_failures(), 0);
}

// A status query whose link drops before its answer came is given up with
// that link, even when another server's status thread has the link back
// before this server's thread looks again: the next query goes out over the
// new link at once, not after the reply time-out (far beyond this test's
// waits here). The other thread wins that race now and then, so the drop is
// repeated.
TEST_F(WgPlugin, StatusQueryLostWithItsLinkIsAskedAgain) {
  timing(5, 600000, 20);
  ASSERT_NO_FATAL_FAILURE(open(true));
  wgsim::Sim other("op2", "pw2");
  ASSERT_TRUE(other.start());
  other.set_doors({{"Z9", "999", 2}});
  const std::string status_cmd = wgsim::door_status_command("op2", "pw2");
  auto answer = std::make_shared<std::atomic<bool>>(true);  // outlives the body with the simulator
  other.set_responder([&other, answer, status_cmd](const std::string &cmd) {
    return cmd == status_cmd && !answer->load() ? std::string() : other.answer(cmd);
  });
  auto queries = [&] {
    std::vector<std::string> cmds = other.commands();
    return std::count(cmds.begin(), cmds.end(), status_cmd);
  };
  Server *second = open_second(other);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait_until([&] { return load_int(second->status) == 1; }));
  auto text = loader.get_resource(second);
  ASSERT_TRUE(text.has_value());
  ASSERT_EQ(loader.load_devlist(second, *text), 1);

  // Each drop comes while a query waits for its answer.
  answer->store(false);
  const auto answered = queries();
  ASSERT_TRUE(wait_until([&] { return queries() > answered; }));
  for (int drop = 1; drop <= 100 && !HasFailure(); drop++) {
    SCOPED_TRACE("drop " + std::to_string(drop));
    const auto asked = queries();
    other.drop_connections();
    EXPECT_TRUE(wait_until([&] { return queries() > asked; })) << "no query over the new link";
  }
  // The query that waits now gets its answer, and the door its state.
  answer->store(true);
  ASSERT_TRUE(other.push(other.answer(status_cmd)));
  EXPECT_TRUE(wait_until([&] { return load_int(second->controllers[0]->doors[0]->status) == 2; }));
  EXPECT_EQ(loader.destroy(second), 1);
  EXPECT_EQ(sim.accepted(), 1) << "the first server's link stayed";
}

TEST_F(WgPlugin, ServiceAnswersGarbage) {
  timing(600000, 10000, 20);
  ASSERT_NO_FATAL_FAILURE(open(false));
  const std::string status_echo = wgsim::door_status_command("op", "S3cr3t!");
  struct Case {
    const char *what;
    std::function<std::string(const std::string &)> answer;
  } cases[] = {
      {"no answer", [](const std::string &) { return std::string(); }},
      {"bytes without blocks", [](const std::string &) { return std::string("\x01\x02\x03zzz\n\n"); }},
      {"another command's echo",
       [](const std::string &) { return std::string("N3000 -user op -password x -Other\nDoorStatus:\nA,1,1\n"); }},
      {"status refused with iRet=0", [&](const std::string &c) { return c + "\niRet=0\n"; }},
      {"status failed", [&](const std::string &c) { return c + "\nFailed\n"; }},
      {"echo without lines", [&](const std::string &c) { return c + "\n"; }},
      {"serial without value",
       [&](const std::string &c) { return c == status_echo ? sim.answer(c) : c + "\nSN111,Port=1\n"; }},
      {"serial of another door",
       [&](const std::string &c) {
         return c == status_echo ? sim.answer(c) : wgsim::serial_command("op", "S3cr3t!", "Other") + "\nSN=5\n";
       }},
      {"endless text",
       [](const std::string &c) { return c + "\nDoorStatus:\n" + std::string((256 << 10) + 4096, 'x'); }},
  };
  for (const Case &c : cases) {
    // Short waits where nothing sensible comes, long ones where it does.
    timing(0, 1000, 0);
    sim.set_responder(c.answer);
    EXPECT_FALSE(loader.get_resource(server).has_value()) << c.what;
    // The link still serves once the service makes sense again.
    timing(0, 10000, 0);
    sim.set_responder(nullptr);
    auto text = loader.get_resource(server);
    ASSERT_TRUE(text.has_value()) << "after " << c.what;
    EXPECT_EQ(devlist_shape(*text), "111:门A/0,C1/1;222:昞B/0") << "after " << c.what;
  }
  EXPECT_TRUE(dsloader::events().empty());
}

TEST_F(WgPlugin, WrongPasswordIsAFailedList) {
  timing(600000, 500, 20);
  cfg.password = "wrong";
  ASSERT_NO_FATAL_FAILURE(open(false));
  EXPECT_FALSE(loader.get_resource(server).has_value());
  EXPECT_TRUE(wait_until([&] { return sim.auth_failures() >= 1; }));
}

// The service never sends a record again, so records the receiver refuses
// (its outbox full) are lost: a read's are named in one log line, the first
// with the count of the others; records it takes are not.
TEST_F(WgPlugin, RefusedRecordsAreNamedInOneLinePerRead) {
  char dir[] = "/tmp/zovwg_refusedXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
  ASSERT_NO_FATAL_FAILURE(open(true));
  dsloader::set_callback_result(0);
  ASSERT_TRUE(sim.push(wgsim::door_record(20, kDoorA) + wgsim::door_record(24, kDoorB) +
                       wgsim::card_record(1, "5", "J", "N", "D", kDoorC, kEnter)));
  ASSERT_TRUE(dsloader::wait_events(3, kWaitMs));
  dsloader::set_callback_result(1);
  ASSERT_TRUE(sim.push(wgsim::door_record(20, kDoorA)));
  ASSERT_TRUE(dsloader::wait_events(4, kWaitMs));
  // The plugin logs after its callbacks return; a record after the refused
  // ones shows their read is done.
  std::string all = take_logs(dir);
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);)
    if (line.find("WG record refused") != std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << all;
  EXPECT_NE(lines[0].find("\"Rec: 1002\" of door 门A (and 2 more like it)"), std::string::npos) << lines[0];
}

TEST_F(WgPlugin, PasswordNeverLogged) {
  char dir[] = "/tmp/zovwg_logXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
  after_counted_second();
  ASSERT_NO_FATAL_FAILURE(open(true));
  ASSERT_TRUE(sim.push(wgsim::door_record(20, kDoorA)));
  ASSERT_TRUE(dsloader::wait_events(1, kWaitMs));

  // The echoes were logged, with the password hidden; replies that come
  // within one second are counted into one line once it has ended.
  EXPECT_TRUE(wait_until([&] {
    std::string all = take_logs(dir, false);
    return all.find("-password ***") != std::string::npos && all.find("-PASSWORD ***") != std::string::npos;
  })) << take_logs(dir, false);
  std::string all = take_logs(dir);
  EXPECT_EQ(all.find("S3cr3t!"), std::string::npos);
}

// A password whose every piece of three bytes or more is recognisable in a
// log: no such piece may ever be there.
const std::string kPieces = "Qz7#Kx9%Wv";

std::string first_piece_of(const std::string &text, const std::string &secret) {
  for (size_t len = 3; len <= secret.size(); len++)
    for (size_t at = 0; at + len <= secret.size(); at++)
      if (text.find(secret.substr(at, len)) != std::string::npos) return secret.substr(at, len);
  return {};
}

// The echo of every command holds the password; wherever the service's
// write is cut (so that a read ends inside the password), no piece of it
// reaches the log, and the answers still read whole.
TEST_F(WgPlugin, PasswordEchoCutAnywhereNeverLogged) {
  char dir[] = "/tmp/zovwg_cutXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
  after_counted_second();
  wgsim::Sim service("op", kPieces);
  ASSERT_TRUE(service.start());
  service.set_doors({{kDoorA, "111", 1}, {kDoorC, "222", 0}});
  Server *srv = open_at(service, "op", kPieces);
  ASSERT_NE(srv, nullptr);
  ASSERT_TRUE(wait_until([&] { return load_int(srv->status) == 1; }));
  // The door-list and serial-number echoes put the password at the same
  // offset ("-user" and "-USER" alike).
  const std::string echo = wgsim::door_status_command("op", kPieces);
  const size_t at = echo.find(kPieces);
  ASSERT_EQ(wgsim::serial_command("op", kPieces, "x").find(kPieces), at);
  for (size_t cut = at - 2; cut <= at + kPieces.size() + 1; cut++) {
    SCOPED_TRACE(cut);
    service.set_cut(cut, 30);
    auto text = loader.get_resource(srv);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(devlist_shape(*text), "111:门A/0;222:C1/0");
  }
  EXPECT_EQ(loader.destroy(srv), 1);
  // The echoes were logged (the last second's once it has ended).
  EXPECT_TRUE(wait_until([&] {
    std::string logs = take_logs(dir, false);
    return logs.find("-password ***") != std::string::npos && logs.find("-PASSWORD ***") != std::string::npos;
  }));
  std::string logs = take_logs(dir);
  EXPECT_EQ(first_piece_of(logs, kPieces), "") << logs;
}

size_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A service (or whatever answers at its address) that streams without end:
// what the plugin holds stays within the reassembler's bound while it
// streams, every log line is short, lines come about one a second from each
// place, no piece of the password shows, and the link reads on afterwards.
TEST_F(WgPlugin, StreamingServiceKeepsMemoryAndLogBounded) {
  char dir[] = "/tmp/zovwg_streamXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
  wgsim::Sim service("op", kPieces);
  ASSERT_TRUE(service.start());
  service.set_doors({{kDoorA, "111", 1}});
  Server *srv = open_at(service, "op", kPieces);
  ASSERT_NE(srv, nullptr);
  ASSERT_TRUE(wait_until([&] { return load_int(srv->status) == 1; }));
  auto devlist = loader.get_resource(srv);
  ASSERT_TRUE(devlist.has_value());
  ASSERT_EQ(loader.load_devlist(srv, *devlist), 1);

  auto repeat = [](const std::string &unit) {
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += unit;
    return chunk;
  };
  // The growth bound is 32 MiB: a stream half again as long shows a
  // reassembler that keeps it; the log's bounds show within a few MiB.
  struct Case {
    const char *what;
    std::string head, chunk;
    bool memory;  // few allocations per read: the process's size tells what it holds
    int chunks;   // of 1 MiB
  } cases[] = {
      {"a record that never ends", "Rec: 1\nType:1\nCardNo: ", std::string(1u << 20, 'x'), true, 48},
      {"records of an unknown type", "", repeat("Rec: 9\nType:99\nDoor: x\n"), false, 8},
      {"echoes of a command with the password", "",
       repeat("N3000 -user op -password " + kPieces + " -Other\nFailed: unknown command\n"), false, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    take_logs(dir);
    ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
    dsloader::clear_events();
    size_t before = resident_bytes();
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false}, sent{true};
    std::thread writer([&] {
      sent = service.push(c.head);
      for (int i = 0; i < c.chunks && sent; i++) sent = service.push(c.chunk);
      done = true;
    });
    size_t peak = before;
    while (!done) {
      peak = std::max(peak, resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writer.join();
    ASSERT_TRUE(sent);
    // A record after the stream shows it has all been read.
    EventSeen marker(10043);
    ASSERT_TRUE(service.push("\n" + wgsim::door_record(20, kDoorA)));
    ASSERT_TRUE(marker.wait(60000));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (c.memory) {
      EXPECT_LT(peak - before, 32u << 20) << "grew by " << (peak - before) / 1024 << " KiB";
    }
    std::string logs = take_logs(dir);
    int lines = 0;
    size_t longest = 0;
    std::istringstream in(logs);
    for (std::string line; std::getline(in, line);) {
      lines++;
      longest = std::max(longest, line.size());
    }
    EXPECT_LT(longest, 2048u);
    EXPECT_LE(lines, 4 * (static_cast<int>(seconds) + 3)) << logs.substr(0, 4096);
    EXPECT_EQ(first_piece_of(logs, kPieces), "");
  }
  EXPECT_EQ(loader.destroy(srv), 1);
}

// Credentials, door names and record values holding the protocol's own
// words: device lists and events come whole, states follow, and no word of
// a password reaches the log.
TEST_F(WgPlugin, ValuesHoldingProtocolWords) {
  char dir[] = "/tmp/zovwg_markXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
  after_counted_second();
  timing(30, 10000, 20);
  struct Case {
    const char *what;
    std::string user, password;
    std::vector<wgsim::Door> doors;
    std::string shape;  // device list, names in UTF-8
  } cases[] = {
      {"password Rec0rd", "op", "Rec0rd", {{"Reception", "111", 2}, {"Lobby", "111", 3}}, "111:Reception/0,Lobby/1"},
      {"command word in the credentials",
       "N3000",
       "pw N3000 -x",
       {{"N3000East", "7", 1}, {"Back N3000 -door", "8", 2}},
       "7:N3000East/0;8:Back N3000 -door/0"},
      {"failure word everywhere",
       "Failed",
       "Failed Rec: two",
       {{"Failed Exit", "Failed1", 3}, {"Rec", "Failed1", 1}, {"Gate", "9", 4}},
       "Failed1:Failed Exit/0,Rec/1;9:Gate/0"},
  };
  std::string passwords;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wgsim::Sim service(c.user, c.password);
    ASSERT_TRUE(service.start());
    service.set_doors(c.doors);
    // Every serial-number answer goes out behind a door list in one write,
    // so the words meet across replies too.
    const std::string status_cmd = wgsim::door_status_command(c.user, c.password);
    service.set_responder([&service, status_cmd](const std::string &cmd) {
      std::string out = service.answer(cmd);
      return cmd == status_cmd ? out : service.answer(status_cmd) + out;
    });
    Server *srv = open_at(service, c.user, c.password);
    ASSERT_NE(srv, nullptr);
    ASSERT_TRUE(wait_until([&] { return load_int(srv->status) == 1; }));
    auto text = loader.get_resource(srv);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(devlist_shape(*text), c.shape);
    ASSERT_EQ(loader.load_devlist(srv, *text), 1);
    EXPECT_EQ(server_shape(srv), c.shape);

    // States reach every door, those named like markers included.
    auto states = [&] {
      std::string out;
      for (int i = 0; i < load_int(srv->controller_num); i++)
        for (int j = 0; j < load_int(srv->controllers[i]->count); j++)
          out += std::string(srv->controllers[i]->doors[j]->door_id) + "=" +
                 std::to_string(load_int(srv->controllers[i]->doors[j]->status)) + " ";
      return out;
    };
    std::string want;
    for (const wgsim::Door &d : c.doors) want += d.name + "=" + std::to_string(d.state) + " ";
    // Doors are held by controller; the table lists them in reply order,
    // which here is also controller order.
    EXPECT_TRUE(wait_until([&] { return states() == want; })) << states();

    // A record whose every value holds the words, at the first door.
    const std::string &door = c.doors[0].name;
    dsloader::clear_events();
    ASSERT_TRUE(service.push(wgsim::card_record(1, "Rec", "N3000 -user x", "Failed", "Reception N3000", door, kEnter) +
                             wgsim::door_record(20, door)));
    ASSERT_TRUE(dsloader::wait_events(2, kWaitMs));
    std::vector<dsloader::Event> got = dsloader::events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event, 10044);
    EXPECT_EQ(got[0].card_no, "Rec");
    EXPECT_EQ(got[0].door_text, door);
    EXPECT_EQ(got[0].ctrl_id, c.doors[0].sn);
    EXPECT_EQ(got[0].idx, 0);
    json_object *p = unwrap_param_ex(got[0].param_ex);
    ASSERT_NE(p, nullptr) << got[0].param_ex;
    EXPECT_STREQ(json_object_get_field_string(p, "job_number"), "N3000 -user x");
    EXPECT_STREQ(json_object_get_field_string(p, "name"), "Failed");
    EXPECT_STREQ(json_object_get_field_string(p, "department"), "Reception N3000");
    EXPECT_STREQ(json_object_get_field_string(p, "door_name"), door.c_str());
    EXPECT_EQ(json_object_get_field_int(p, "in_and_out", -9), 0);
    json_object_put(p);
    EXPECT_EQ(got[1].event, 10043);
    EXPECT_EQ(got[1].ctrl_id, c.doors[0].sn);
    EXPECT_EQ(service.auth_failures(), 0);
    EXPECT_EQ(loader.destroy(srv), 1);
  }
  // The echoes were logged, with the password hidden (the last second's
  // once it has ended).
  EXPECT_TRUE(wait_until([&] { return take_logs(dir, false).find("-password ***") != std::string::npos; }))
      << take_logs(dir, false);
  std::string logs = take_logs(dir);
  for (const char *secret : {"Rec0rd", "pw N3000", "-x -Get", "Failed Rec: two", "Rec: two"})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(WgPlugin, DestroyEndsThreadAndLink) {
  timing(20, 10000, 10);
  ASSERT_NO_FATAL_FAILURE(open(true));
  // Records keep arriving and status cycles keep running while the server
  // goes away; the sanitizer reports any use after the free.
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop) {
      sim.push(wgsim::door_record(20, kDoorA));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(dsloader::wait_events(3, kWaitMs));
  int accepted = sim.accepted();
  EXPECT_EQ(loader.destroy(server), 1);
  server = nullptr;
  size_t after = dsloader::events().size();
  EXPECT_TRUE(wait_until([&] { return sim.open_connections() == 0; }));
  stop = true;
  pusher.join();
  size_t commands = sim.commands().size();
  // Nothing reconnects and nothing asks for states any more.
  EXPECT_FALSE(sim.wait_accepted(accepted + 1, 200));
  EXPECT_EQ(sim.commands().size(), commands);
  EXPECT_EQ(dsloader::events().size(), after);
}

TEST_F(WgPlugin, DestroyWhileWaitingAndBeforeStartup) {
  timing(20, 10000, 10);
  sim.set_responder([](const std::string &) { return std::string(); });
  ASSERT_NO_FATAL_FAILURE(open(false));
  // The status thread is now waiting for an answer that never comes.
  ASSERT_TRUE(sim.wait_commands(1, kWaitMs));
  EXPECT_EQ(loader.destroy(server), 1);
  server = nullptr;

  Server *idle = loader.create_server(cfg);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(loader.destroy(idle), 1);
}

TEST_F(WgPlugin, NullAndUnknownServers) {
  loader.init_lib();
  Server *s = loader.create_server(cfg);
  ASSERT_NE(s, nullptr);
  const server_func *f = s->func;
  EXPECT_EQ(f->get_controller_num, nullptr);
  EXPECT_EQ(f->get_controller, nullptr);
  EXPECT_EQ(f->startup(nullptr), 0);
  EXPECT_EQ(f->get_resource(nullptr), nullptr);
  EXPECT_EQ(f->load_devlist(nullptr, "{}"), 0);
  EXPECT_EQ(f->load_devlist(s, nullptr), 0);
  EXPECT_EQ(f->bind_on_event(s, nullptr), 0);
  EXPECT_EQ(f->resource_release(nullptr), 0);
  EXPECT_EQ(f->destroy(nullptr), 0);
  // Without a link, nothing is asked and nothing hangs.
  EXPECT_EQ(f->get_resource(s), nullptr);
  EXPECT_EQ(loader.destroy(s), 1);

  // A server this plugin did not make, or one already destroyed, is refused
  // without being touched.
  Server foreign{};
  foreign.func = f;
  EXPECT_EQ(f->startup(&foreign), 0);
  EXPECT_EQ(f->get_resource(&foreign), nullptr);
  EXPECT_EQ(f->load_devlist(&foreign, "{\"devlist\":{\"controllers\":[{\"ctrl_id\":\"c\"}]}}"), 0);
  EXPECT_EQ(f->bind_on_event(&foreign, [](door_server_event *) { return 0; }), 0);
  EXPECT_EQ(f->destroy(&foreign), 0);
  EXPECT_EQ(foreign.controller_num, 0);
  EXPECT_EQ(f->destroy(s), 0);
  EXPECT_EQ(f->startup(s), 0);
}

}  // namespace
