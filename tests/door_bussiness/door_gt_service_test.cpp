// The door module with the GT plugin behind its HTTP routes, against
// simulated GT controllers: door commands whose answers come late, twice or
// out of order, and bursts of UDP records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "door_gt/gt_test_util.h"
#include "door_test_env.h"
#include "gt_sim.h"
#include "json.h"

namespace {

using namespace std::chrono_literals;
using gt_sim::Answer;
using gt_sim::Reply;
using gt_test::wait_until;

const std::string kOk = "{\"ret\":0, \"content\":{}}";
const std::string kFail = "{\"ret\":-1, \"content\":{}}";

// One simulated controller and how the service knows it.
struct Site {
  const char *id;
  bool udp;
  bool echo;  // whether its answers carry their command's sequence number
  gt_sim::Controller ctrl;
  int local_port = 0;
};

zovtest::ServiceFolder *g_svc;
std::string g_base;
std::vector<std::unique_ptr<Site>> g_sites;
std::thread g_keepalive;
std::atomic<bool> g_stop{false};

Site &site(const char *id) {
  for (auto &s : g_sites)
    if (std::string(s->id) == id) return *s;
  throw std::runtime_error(id);
}

std::string command(const char *route, const char *id, int door) {
  return zovtest::http_request("POST", g_base + "/doorserver/" + route,
                               std::string(R"({"ctrl_id":")") + id + R"(","door_no":)" + std::to_string(door) + "}")
      .body;
}

// door_status and lock_status of a door as all_doorstatus shows them.
std::pair<int, int> door_state_of(const char *id, int door) {
  std::string body = zovtest::http_request("GET", g_base + "/doorserver/all_doorstatus").body;
  std::pair<int, int> out{-9, -9};
  json_object *root = json_tokener_parse(body.c_str());
  json_object *content = nullptr, *ctrls = nullptr;
  if (root && json_object_object_get_ex(root, "content", &content) &&
      json_object_object_get_ex(content, "ctrls_status", &ctrls)) {
    for (size_t i = 0; i < json_object_array_length(ctrls); i++) {
      json_object *c = json_object_array_get_idx(ctrls, i);
      if (std::string(json_object_get_field_string(c, "ctrl_id")) != id) continue;
      json_object *doors = nullptr;
      json_object_object_get_ex(c, "doors", &doors);
      json_object *d = json_object_array_get_idx(doors, static_cast<size_t>(door));
      out = {json_object_get_field_int(d, "door_status", -9), json_object_get_field_int(d, "lock_status", -9)};
    }
  }
  json_object_put(root);
  return out;
}

bool online(const char *id) {
  std::string body = zovtest::http_request("GET", g_base + "/doorserver/onlinestatus").body;
  return body.find(std::string("\"ctrl_id\": \"") + id + "\", \"status\": 1") != std::string::npos;
}

class DoorGtService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_svc = new zovtest::ServiceFolder;
    // Workers enough that each controller may hold two waiting commands
    // while the others do the same.
    http_server_startup();
    intptr_t srv = http_server_svr_create(0, 5, 16);
    int port = http_server_svr_get_port(srv);
    g_svc->write("http_svr_config.json", "{\"id\":\"svc\",\"port\":" + std::to_string(port) + "}");
    g_base = "http://127.0.0.1:" + std::to_string(port);
    g_sites.push_back(std::unique_ptr<Site>(new Site{"echo", false, true, {}}));
    g_sites.push_back(std::unique_ptr<Site>(new Site{"plain", false, false, {}}));
    g_sites.push_back(std::unique_ptr<Site>(new Site{"udp", true, true, {}}));
    g_sites.push_back(std::unique_ptr<Site>(new Site{"burst", true, true, {}}));
    // Controllers whose answers lose the sequence number (the UDP one echoes
    // it at first and stops).
    g_sites.push_back(std::unique_ptr<Site>(new Site{"quiet", false, false, {}}));
    g_sites.push_back(std::unique_ptr<Site>(new Site{"quiet_udp", true, true, {}}));
    std::string doors = R"({"door_ctrls":[)";
    for (auto &s : g_sites) {
      ASSERT_TRUE(s->udp ? s->ctrl.start_udp() : s->ctrl.start_tcp());
      s->ctrl.set_echo_sequence(s->echo);
      s->ctrl.set_reply_all(Reply::kDone);
      std::string entry = R"({"ctrl_id":")" + std::string(s->id) + R"(","type":12,"ip":"127.0.0.1","port":)" +
                          std::to_string(s->ctrl.port());
      if (s->udp) {
        s->local_port = zovtest::listen_port();
        s->ctrl.set_udp_peer(s->local_port);
        entry += R"(,"pro_type":1,"local_ip":"127.0.0.1","local_port":)" + std::to_string(s->local_port);
      } else {
        entry += R"(,"pro_type":0)";
      }
      doors += (doors.back() == '[' ? "" : ",") + entry + "}";
    }
    g_svc->write("libs_config.json", R"({"door_libs":[{"type":12,"name":"zovgt"}]})");
    g_svc->write("door_config.json", doors + "]}");
    DoorModule m = load_door_module(*g_svc);
    ASSERT_EQ(m.set_broadcast(record_broadcast, 1), 1);
    ASSERT_EQ(m.startup(), 1);
    for (auto &s : g_sites) {
      // A UDP host is online once its controller was heard, and its socket
      // opens with the login thread's first pass.
      ASSERT_TRUE(wait_until(
          [&] {
            if (s->udp) s->ctrl.send_raw(gt_sim::udp_status(0x00, 0x00));
            return online(s->id);
          },
          10s))
          << s->id;
    }
    // A UDP host counts as offline after 31 s without a datagram; a record
    // type it does not read keeps it heard without touching any state.
    g_keepalive = std::thread([] {
      while (!g_stop.load()) {
        for (auto &s : g_sites)
          if (s->udp) s->ctrl.send_raw(gt_sim::r_record(0));
        for (int i = 0; i < 100 && !g_stop.load(); i++) std::this_thread::sleep_for(30ms);
      }
    });
  }
  static void TearDownTestSuite() {
    g_stop = true;
    if (g_keepalive.joinable()) g_keepalive.join();
  }
};

struct Step {
  const char *route;
  Answer answer;
  const std::string *want;
  // The next step is sent while this one still waits for its answer.
  bool overlap = false;
};

struct Case {
  const char *what;
  std::vector<Step> steps;
  int want_door, want_lock;  // -2: not looked at
  // Whether a controller that does not echo sequence numbers can be told
  // apart here: answers that differ only in that number cannot.
  bool without_echo;
};

void run_case(Site &s, const Case &c, int door) {
  SCOPED_TRACE(std::string(s.id) + ": " + c.what);
  std::vector<Answer> plan;
  for (const Step &st : c.steps) plan.push_back(st.answer);
  s.ctrl.clear_received();
  s.ctrl.plan_answers(plan);
  std::vector<std::thread> waiting;
  size_t sent = 0;
  for (const Step &st : c.steps) {
    sent++;
    if (st.overlap) {
      waiting.emplace_back([&s, &st, door] { EXPECT_EQ(command(st.route, s.id, door), *st.want) << st.route; });
      ASSERT_TRUE(wait_until([&] { return s.ctrl.received().size() >= sent; }));
    } else {
      EXPECT_EQ(command(st.route, s.id, door), *st.want) << st.route;
    }
  }
  for (std::thread &t : waiting) t.join();
  // Every planned answer, late and repeated ones too, has gone out by now.
  std::this_thread::sleep_for(1500ms);
  auto want = [&] {
    auto [ds, ls] = door_state_of(s.id, door);
    return (c.want_door == -2 || ds == c.want_door) && (c.want_lock == -2 || ls == c.want_lock);
  };
  EXPECT_TRUE(wait_until(want, 3s)) << door_state_of(s.id, door).first << " " << door_state_of(s.id, door).second;
}

}  // namespace

// The controller's answers, however late, repeated or reordered, complete
// only the command they answer: results and door states are what the
// controller did, never what another command asked for.
TEST_F(DoorGtService, AnswersCompleteOnlyTheirOwnCommand) {
  // A late answer comes inside the next command's wait, however long the
  // first wait took on a busy machine.
  const Answer late{Reply::kDone, 0, -1, 200}, silent{Reply::kSilent}, done{};
  // Held until the next command comes and sent at once, just ahead of that
  // command's own answer: late, and still inside the next wait however busy
  // the machine.
  const Answer twice{Reply::kDone, 0, 600}, refused_late{Reply::kRefused, 0, -1, 0};
  const Case cases[] = {
      // Without the echo the late answer may as well be the unlock's:
      // WithoutTheSequenceEchoALostAnswerCostsOneCommand.
      {"lock answered after its wait, unlock unanswered",
       {{"lock", late, &kFail}, {"unlock", silent, &kFail}},
       -2,
       1,
       false},
      {"open answered after its wait, open again unanswered",
       {{"open", late, &kFail}, {"open", silent, &kFail}},
       1,
       -2,
       true},
      {"close refused after its wait, open answered",
       {{"close", refused_late, &kFail}, {"open", done, &kOk}},
       1,
       -2,
       true},
      {"lock answered twice, unlock unanswered", {{"lock", twice, &kOk}, {"unlock", silent, &kFail}}, -2, 1, false},
      {"keep-open answered twice, keep-open again unanswered",
       {{"keepopen", twice, &kOk}, {"keepopen", silent, &kFail}},
       1,
       -2,
       false},
      {"unlock answered before the lock sent ahead of it",
       // Answered after the unlock that follows it, unless a busy machine
       // brings the unlock later than 300 ms; well inside its wait either way.
       {{"lock", {Reply::kDone, 300}, &kOk, true}, {"unlock", done, &kOk}},
       -2,
       0,
       true},
  };
  std::vector<std::thread> sites;
  for (const char *id : {"echo", "plain", "udp"}) {
    sites.emplace_back([&cases, id] {
      Site &s = site(id);
      int door = 0;
      for (const Case &c : cases) {
        if (!s.echo && !c.without_echo) continue;
        run_case(s, c, door);
        door = (door + 1) % 4;
      }
      s.ctrl.plan_answers({});
    });
  }
  for (std::thread &t : sites) t.join();
}

// UDP records are never sent again: a burst at the rate a busy site reaches
// becomes one event per record.
TEST_F(DoorGtService, UdpBurstBecomesEveryEvent) {
  Site &s = site("burst");
  constexpr int kRecords = 10000;
  {
    std::lock_guard<std::mutex> g(callback_log().m);
    callback_log().broadcast.clear();
  }
  // About 10,000 records a second.
  for (int i = 0; i < kRecords; i++) {
    ASSERT_TRUE(s.ctrl.send_raw(gt_sim::udp_card(static_cast<uint32_t>(i), 0x0A, 1 + i % 4)));
    if (i % 10 == 9) std::this_thread::sleep_for(1ms);
  }
  auto count = [] {
    std::lock_guard<std::mutex> g(callback_log().m);
    return callback_log().broadcast.size();
  };
  EXPECT_TRUE(wait_until([&] { return count() >= kRecords; }, 60s)) << count();
  std::multiset<std::string> cards;
  {
    std::lock_guard<std::mutex> g(callback_log().m);
    for (const Sent &e : callback_log().broadcast) {
      size_t p = e.text.find("\"card_no\":\"");
      ASSERT_NE(p, std::string::npos) << e.text;
      ASSERT_NE(e.text.find("\"parent\":{\"id\":\"burst\"}"), std::string::npos) << e.text;
      p += 11;
      cards.insert(e.text.substr(p, e.text.find('"', p) - p));
    }
  }
  for (int i = 0; i < kRecords; i++) ASSERT_EQ(cards.count(std::to_string(i)), 1u) << "card " << i;
}

namespace {

// A sequence number the service never sends (it counts 0..99): answers of a
// controller that does not echo it never match a command by chance.
const uint8_t kNoEcho = 0xEE;

struct Row {
  const char *what;
  int door;
  bool lock;  // the state looked at: lock state, else door state
  std::vector<std::pair<const char *, Answer>> steps;
  std::vector<const std::string *> want;
  int want_state;  // as all_doorstatus shows it at the end; -1 unknown
};

void run_row(Site &s, const Row &r) {
  SCOPED_TRACE(std::string(s.id) + ": " + r.what);
  // A TCP controller that sends no status for 31 s counts as gone; its
  // status carries the door states it really has.
  if (!s.udp) {
    ASSERT_TRUE(wait_until(
        [&] {
          uint8_t bits = 0;
          for (int i = 0; i < 4; i++) bits |= (s.ctrl.door_state(i).first == 1 ? 1 : 0) << i;
          return s.ctrl.send_raw(gt_sim::tcp_status(bits)) && online(s.id);
        },
        15s));
  }
  std::vector<Answer> plan;
  for (const auto &st : r.steps) plan.push_back(st.second);
  s.ctrl.plan_answers(plan);
  for (size_t i = 0; i < r.steps.size(); i++)
    EXPECT_EQ(command(r.steps[i].first, s.id, r.door), *r.want[i]) << "step " << i << " " << r.steps[i].first;
  auto shown = [&] {
    auto st = door_state_of(s.id, r.door);
    return r.lock ? st.second : st.first;
  };
  auto real = [&] {
    auto st = s.ctrl.door_state(r.door);
    return r.lock ? st.second : st.first;
  };
  EXPECT_TRUE(wait_until([&] { return shown() == r.want_state; }, 2s)) << shown() << ", the controller's " << real();
  // Never a state the controller is not in; unknown where answers could
  // not be told apart.
  EXPECT_TRUE(shown() == real() || shown() == -1) << shown() << ", the controller's " << real();
}

}  // namespace

// A controller that does not echo the sequence number: a lost answer and a
// late one look the same, so either costs at most the next command of its
// kind on that door (reported failed); no command is reported done that
// the controller did not carry out, no later answer shifts onto the command
// before it, and no state is taken from an answer that may be either
// command's. The UDP controller first echoes the number and then stops: it
// is learnt again.
TEST_F(DoorGtService, WithoutTheSequenceEchoALostAnswerCostsOneCommand) {
  const Answer now{}, lost{Reply::kLost}, silent{Reply::kSilent};
  // Late: after its command's wait, inside the next command's.
  const Answer late{Reply::kDone, 0, -1, 0}, later{Reply::kDone, 0, -1, 300}, slow{Reply::kDone, 300};
  const std::string *ok = &kOk, *fail = &kFail;
  const Row rows[] = {
      {"an open's answer lost, then three opens answered at once",
       0,
       false,
       {{"open", lost}, {"open", now}, {"open", now}, {"open", now}},
       {fail, fail, ok, ok},
       1},
      {"an unlock's answer lost, then lock, unlock, lock answered at once",
       1,
       true,
       {{"lock", now}, {"unlock", lost}, {"lock", now}, {"unlock", now}, {"lock", now}},
       {ok, fail, fail, ok, ok},
       1},
      {"a lock answered late, then an unlock never answered",
       2,
       true,
       {{"unlock", now}, {"lock", late}, {"unlock", silent}},
       {ok, fail, fail},
       -1},
      {"a lock answered late, after the unlock that followed it was answered at once",
       3,
       true,
       {{"unlock", now}, {"lock", later}, {"unlock", now}},
       {ok, fail, ok},
       0},
      {"a lock answered late, then an unlock answered after it",
       0,
       true,
       {{"unlock", now}, {"lock", late}, {"unlock", slow}},
       {ok, fail, ok},
       0},
      {"two answers lost in a row",
       1,
       true,
       {{"lock", now},
        {"unlock", lost},
        {"lock", lost},
        {"unlock", now},
        {"lock", now},
        {"unlock", now},
        {"lock", now}},
       {ok, fail, fail, fail, fail, ok, ok},
       1},
  };
  std::vector<std::thread> sites;
  for (const char *id : {"quiet", "quiet_udp"}) {
    sites.emplace_back([&rows, &now, id] {
      Site &s = site(id);
      if (s.udp) {
        // Learnt as echoing, then it stops: two answers go unread before
        // its answers are taken in command order again.
        s.ctrl.plan_answers({now, now, now});
        for (int i = 0; i < 3; i++) EXPECT_EQ(command("open", s.id, 2), kOk) << "echoed " << i;
        s.ctrl.set_echo_sequence(false, kNoEcho);
        s.ctrl.plan_answers({now, now, now, now});
        const std::string *want[] = {&kFail, &kFail, &kOk, &kOk};
        for (const std::string *w : want) EXPECT_EQ(command("open", s.id, 2), *w) << "after the echo stopped";
      } else {
        s.ctrl.set_echo_sequence(false, kNoEcho);
      }
      for (const Row &r : rows) run_row(s, r);
      s.ctrl.plan_answers({});
    });
  }
  for (std::thread &t : sites) t.join();
}

// An answer that comes after the plugin forgot its command (10 s after the
// command's wait ended) is known for a late one: it never completes a later
// command of its kind on that door, with or without the sequence number,
// and right after a reconnect, while the echo is not yet learnt. The
// command it would have completed was never carried out: it reports
// failure, and the door is not shown in the state it asked for.
TEST_F(DoorGtService, AnswerAfterItsCommandWasForgottenCompletesNoLaterCommand) {
  const Answer now{}, silent{Reply::kSilent};
  // Held back until the next command arrives, however late that is.
  const Answer late{Reply::kDone, 0, -1, 0};
  const int door = 3;
  std::vector<std::thread> sites;
  // "echo" just after a reconnect, "udp" once its echo is learnt.
  for (const char *id : {"plain", "echo", "quiet_udp", "udp"}) {
    sites.emplace_back([&, id] {
      Site &s = site(id);
      SCOPED_TRACE(id);
      if (std::string(id) == "quiet_udp") s.ctrl.set_echo_sequence(false, kNoEcho);
      std::atomic<bool> done{false};
      std::thread status;
      if (!s.udp) {
        // A TCP controller silent for 31 s counts as gone.
        status = std::thread([&] {
          while (!done.load()) {
            uint8_t bits = 0;
            for (int i = 0; i < 4; i++) bits |= (s.ctrl.door_state(i).first == 1 ? 1 : 0) << i;
            s.ctrl.send_raw(gt_sim::tcp_status(bits));
            for (int i = 0; i < 20 && !done.load(); i++) std::this_thread::sleep_for(50ms);
          }
        });
      }
      if (!s.udp && s.echo) {
        // A new link: its answers are taken in command order until three
        // carried their command's number.
        const int links = s.ctrl.accepted();
        s.ctrl.drop_link();
        EXPECT_TRUE(s.ctrl.wait_accepted(links + 1, 15s));
        EXPECT_TRUE(wait_until([&] { return online(s.id); }, 15s));
      }
      // Whatever earlier commands left owed is settled first.
      bool settled = false;
      for (int i = 0; i < 2 * 32 + 2 && !settled; i++) {
        s.ctrl.plan_answers({now});
        settled = command("unlock", s.id, door) == kOk;
      }
      EXPECT_TRUE(settled);
      if (s.udp && std::string(id) == "udp") {
        // Three answers in a row with their command's number teach the echo.
        s.ctrl.plan_answers({now, now, now});
        for (int i = 0; i < 3; i++) EXPECT_EQ(command("unlock", s.id, door), kOk);
      }

      s.ctrl.plan_answers({late, silent, now});
      EXPECT_EQ(command("unlock", s.id, door), kFail);
      // The plugin forgets the unlock 10 s after its wait ended, which was
      // before the route answered.
      std::this_thread::sleep_for(10s + 500ms);
      // The unlock's answer arrives with the lock, which the controller
      // never carries out.
      EXPECT_EQ(command("lock", s.id, door), kFail);
      EXPECT_EQ(s.ctrl.door_state(door).second, 0);
      EXPECT_NE(door_state_of(s.id, door).second, 1);
      // Nothing is left owed: the next lock is its own answer's.
      EXPECT_EQ(command("lock", s.id, door), kOk);
      EXPECT_TRUE(wait_until([&] { return door_state_of(s.id, door).second == 1; }, 2s));
      s.ctrl.plan_answers({});
      done = true;
      if (status.joinable()) status.join();
    });
  }
  for (std::thread &t : sites) t.join();
}
