// The event hub on its own: a recording public-event function, ticks driven
// by the test. Every test names its objects uniquely, since the table lives
// as long as the process.
#include "ev_opt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zovos.h"

namespace {

struct Pub {
  int32_t event, sub;
  int64_t time;
  int32_t msec;
  std::string text;
  void *usr;
};

std::mutex g_mu;
std::vector<Pub> g_pubs;
std::atomic<int> g_result{1};
// Called from inside the public-event function, to show that the hub holds
// none of its locks while delivering.
std::atomic<void (*)(const Pub &)> g_inside{nullptr};

int record(int32_t event, int32_t sub, int64_t time, int32_t msec, const char *text, void *usr) {
  Pub p{event, sub, time, msec, text, usr};
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_pubs.push_back(p);
  }
  if (auto f = g_inside.load()) f(p);
  return g_result;
}

class EvOpt : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ev_opt_set_check_period(0);  // ticks come from the tests only
    ev_opt_set_public_event_func(record);
    ASSERT_EQ(ev_opt_startup(), 1);
  }
  void SetUp() override {
    static int seq = 0;
    id_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::to_string(seq++);
    g_result = 1;
    g_inside = nullptr;
  }

  // Publishes with an obj of {"id": id_ + suffix} plus extra members.
  void pub(int32_t event, int64_t time, int32_t msec = 0, int32_t sub = 0, const std::string &suffix = "",
           const std::string &extra = "", void *usr = nullptr) {
    std::string text = "{\"id\":\"" + id_ + suffix + "\"" + extra + "}";
    pub_obj(event, time, text, msec, sub, usr);
  }
  static void pub_obj(int32_t event, int64_t time, const std::string &obj_text, int32_t msec = 0, int32_t sub = 0,
                      void *usr = nullptr) {
    json_object *obj = json_tokener_parse(obj_text.c_str());
    ASSERT_NE(obj, nullptr) << obj_text;
    ev_opt_publish(event, sub, time, obj, usr, msec);
    json_object_put(obj);
  }
  // What was published for this test's objects.
  std::vector<Pub> mine() const { return of(id_); }
  static std::vector<Pub> of(const std::string &needle) {
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<Pub> out;
    for (auto &p : g_pubs)
      if (p.text.find("\"" + needle) != std::string::npos) out.push_back(p);
    return out;
  }
  static void ticks(int n) {
    for (int i = 0; i < n; i++) ev_opt_on_check_timer();
  }

  std::string id_;
};

TEST_F(EvOpt, StartIsPublishedOnlyWhenNewerAndEndOnlyWhileActive) {
  int usr;
  pub(5, 1000, 3, 1, "", "", &usr);
  pub(5, 1000, 3, 1);  // same time and ms: not newer
  pub(5, 999, 9, 1);   // older
  pub(5, 1000, 4, 1);  // later ms
  pub(5, 1001, 0, 1);  // later second
  pub(10005, 1500, 7, 1, "", "", &usr);
  pub(10005, 1600, 0, 1);  // already ended
  pub(5, 1001, 0, 1);      // after an end any start with a time is newer
  auto p = mine();
  ASSERT_EQ(p.size(), 5u);
  struct {
    int32_t event;
    int64_t time;
    int32_t msec;
  } want[] = {{5, 1000, 3}, {5, 1000, 4}, {5, 1001, 0}, {10005, 1500, 7}, {5, 1001, 0}};
  for (size_t i = 0; i < p.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p[i].event, want[i].event);
    EXPECT_EQ(p[i].time, want[i].time);
    EXPECT_EQ(p[i].msec, want[i].msec);
    EXPECT_EQ(p[i].sub, 1);
  }
  EXPECT_EQ(p[0].usr, &usr);
  EXPECT_EQ(p[3].usr, &usr);
  EXPECT_EQ(p[0].text, "{ \"id\": \"" + id_ + "\" }");  // obj as json-c prints it
}

TEST_F(EvOpt, EndWithoutAKnownStartIsDropped) {
  pub(10007, 1000);
  pub(7, 0);  // a start at time 0 is published but never active
  pub(10007, 1000);
  ticks(120);
  auto p = mine();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].event, 7);
}

TEST_F(EvOpt, ConditionEndsAfterSixtyTicksWithoutRenewal) {
  int usr;
  pub(5, 2000, 11, 2, "", "", &usr);
  ticks(30);
  pub(5, 2000, 11, 2);  // not newer, but renews the count
  ticks(59);
  ASSERT_EQ(mine().size(), 1u);
  ticks(1);
  auto p = mine();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].event, 10005);
  EXPECT_EQ(p[1].sub, 2);
  EXPECT_EQ(p[1].time, 2060);
  EXPECT_EQ(p[1].msec, 11);
  EXPECT_EQ(p[1].usr, nullptr);  // library-wide, whatever the start came on
  ticks(120);
  pub(10005, 2100);  // already ended by the time-out
  EXPECT_EQ(mine().size(), 2u);
}

TEST_F(EvOpt, TimeOutTimeWrapsInThirtyTwoBits) {
  pub(5, 0x7FFFFFF0);
  ticks(60);
  auto p = mine();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].time, int32_t(uint32_t(0x7FFFFFF0) + 60u));
}

TEST_F(EvOpt, SingleEventsNeverEndOrTimeOut) {
  struct {
    int32_t code;
    int32_t msec;
    bool published;
  } seq[] = {
      {10044, 0, true}, {10044, 0, false}, {10044, 1, true},  // newer by its ms
      {60, 0, true},    {60, 0, false},                       // 60 is a single event too
      {10300, 0, true}, {10300, 0, true},  {10300, 0, true},  // 10300 also for an equal time
      {26004, 5, true}, {26004, 4, false},
  };
  for (auto &s : seq) pub(s.code, 3000, s.msec);
  ticks(200);
  auto p = mine();
  std::vector<int32_t> got, want;
  for (auto &x : p) got.push_back(x.event);
  for (auto &s : seq)
    if (s.published) want.push_back(s.code);
  EXPECT_EQ(got, want);
}

TEST_F(EvOpt, KeysTellConditionsApart) {
  auto parent = [&](int type, int idx, const std::string &pid) {
    return "{\"type\":" + std::to_string(type) + ",\"idx\":" + std::to_string(idx) + ",\"parent\":{\"id\":\"" + pid +
           "\"},\"tag\":\"" + id_ + "\"}";
  };
  std::string id_only = "{\"id\":\"" + id_ + "\"}";
  struct {
    const char *name;
    std::string first, second;
    int32_t sub2;
    bool separate;
  } cases[] = {
      {"same id", id_only, "{\"id\":\"" + id_ + "\",\"other\":1}", 0, false},
      {"child_id differs", id_only, "{\"id\":\"" + id_ + "\",\"child_id\":\"c\"}", 0, true},
      {"event_sub differs", id_only, id_only, 9, true},
      {"same parent, type and idx", parent(1, 2, "p" + id_), parent(1, 2, "p" + id_), 0, false},
      {"idx differs", parent(1, 2, "p" + id_), parent(1, 3, "p" + id_), 0, true},
      {"type differs", parent(1, 2, "p" + id_), parent(4, 2, "p" + id_), 0, true},
  };
  int32_t code = 100;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    code++;
    size_t before = mine().size() + of("p" + id_).size();
    pub_obj(code, 4000, c.first, 0, 0);
    pub_obj(code, 4000, c.second, 0, c.sub2);  // same time: a second publication means a second key
    size_t after = mine().size() + of("p" + id_).size();
    // parent objects carry the test's id twice (parent id and tag); count them once
    size_t got = after - before;
    if (c.first.find("parent") != std::string::npos) got /= 2;
    EXPECT_EQ(got, c.separate ? 2u : 1u);
  }
}

TEST_F(EvOpt, RefusedKeysPublishNothing) {
  std::string i59(59 - id_.size(), 'x'), i60(60 - id_.size(), 'x');
  std::string p60 = id_ + i60;
  struct {
    const char *name;
    std::string obj;
    bool accepted;
  } cases[] = {
      {"59-byte id", "{\"id\":\"" + id_ + i59 + "\"}", true},
      {"60-byte id", "{\"id\":\"" + id_ + i60 + "\"}", false},
      {"60-byte child_id", "{\"id\":\"" + id_ + "\",\"child_id\":\"" + p60 + "\"}", true},
      {"61-byte child_id", "{\"id\":\"" + id_ + "\",\"child_id\":\"" + p60 + "y\"}", false},
      {"60-byte parent id", "{\"type\":1,\"idx\":1,\"parent\":{\"id\":\"" + p60 + "\"}}", true},
      {"61-byte parent id", "{\"type\":1,\"idx\":2,\"parent\":{\"id\":\"" + p60 + "y\"}}", false},
      {"parent without id", "{\"type\":1,\"idx\":3,\"parent\":{},\"k\":\"" + id_ + "\"}", true},
      {"no type", "{\"idx\":1,\"parent\":{\"id\":\"" + id_ + "\"}}", false},
      {"no idx", "{\"type\":1,\"parent\":{\"id\":\"" + id_ + "\"}}", false},
      {"parent not an object", "{\"type\":1,\"idx\":1,\"parent\":\"" + id_ + "\"}", false},
  };
  int32_t code = 200;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = mine().size();
    pub_obj(++code, 5000, c.obj);
    EXPECT_EQ(mine().size() - before, c.accepted ? 1u : 0u);
  }
  ev_opt_publish(5, 0, 5000, nullptr, nullptr, 0);  // no obj: logged and dropped
}

TEST_F(EvOpt, LatestObjTextIsCarriedByTheEnd) {
  pub(8, 6000, 0, 0, "", ",\"v\":1");
  pub(8, 6000, 0, 0, "", ",\"v\":2");  // not newer, yet its text is kept
  pub(10008, 6001);
  ASSERT_EQ(mine().size(), 2u);
  EXPECT_EQ(mine()[1].text, "{ \"id\": \"" + id_ + "\" }");  // and the end's own obj replaces it too
  pub(8, 6100, 0, 0, "", ",\"v\":3");
  pub(8, 6100, 0, 0, "", ",\"v\":4");
  ticks(60);
  auto p = mine();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_NE(p[3].text.find("\"v\": 4"), std::string::npos);
}

TEST_F(EvOpt, UndeliveredEndKeepsTheConditionActive) {
  pub(9, 7000);
  g_result = 0;
  pub(10009, 7001);
  g_result = 1;
  pub(10009, 7002);
  pub(10009, 7003);
  auto p = mine();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].event, 10009);
  EXPECT_EQ(p[2].time, 7002);
}

TEST_F(EvOpt, EndedAndAgedEntriesAreForgotten) {
  ticks(200);  // what earlier tests left active ends and goes
  size_t before = ev_opt_entry_count();
  constexpr int kKeys = 200;
  for (int i = 0; i < kKeys; i++) pub(5, 8000, 0, 0, "-c" + std::to_string(i));
  for (int i = 0; i < kKeys; i++) pub(60, 8000, 0, 0, "-s" + std::to_string(i));
  EXPECT_EQ(ev_opt_entry_count(), before + 2 * kKeys);
  for (int i = 0; i < kKeys / 2; i++) pub(10005, 8001, 0, 0, "-c" + std::to_string(i));
  EXPECT_EQ(ev_opt_entry_count(), before + kKeys + kKeys / 2);
  ticks(60);  // the other conditions time out, the single events age
  EXPECT_EQ(ev_opt_entry_count(), before);
  EXPECT_EQ(mine().size(), size_t(3 * kKeys));  // starts, single events, ends

  // A forgotten key starts afresh: the same single event counts as new, and
  // an end of a forgotten condition is one without a known start.
  pub(60, 8000, 0, 0, "-s0");
  pub(10005, 8002, 0, 0, "-c0");
  auto p = mine();
  ASSERT_EQ(p.size(), size_t(3 * kKeys + 1));
  EXPECT_EQ(p.back().event, 60);
}

TEST_F(EvOpt, BoundedStoreDropsTheOldestSingleEventFirst) {
  ev_opt_set_max_entries(1);
  pub(5, 9000, 0, 0, "-x");  // the store now holds this condition alone
  ASSERT_EQ(ev_opt_entry_count(), 1u);
  ev_opt_set_max_entries(3);
  pub(60, 9000, 0, 0, "-a");
  pub(5, 9000, 0, 0, "-b");
  pub(5, 9000, 0, 0, "-c");  // full: the single event goes, not a condition
  EXPECT_EQ(ev_opt_entry_count(), 3u);
  // Forgotten, so published again; with no single event left to drop, the
  // oldest condition (x) makes room, and its end is then never published.
  pub(60, 9000, 0, 0, "-a");
  pub(5, 9000, 0, 0, "-d");  // the single event goes again
  EXPECT_EQ(ev_opt_entry_count(), 3u);
  for (const char *k : {"-x", "-b", "-c", "-d"}) pub(10005, 9001, 0, 0, k);
  ev_opt_set_max_entries(0);

  std::vector<std::string> got;
  for (auto &x : mine()) got.push_back(std::to_string(x.event) + x.text.substr(x.text.find(id_) + id_.size(), 2));
  std::vector<std::string> want = {"5-x", "60-a", "5-b", "5-c", "60-a", "5-d", "10005-b", "10005-c", "10005-d"};
  EXPECT_EQ(got, want);
}

// The byte bound drops as the entry bound does; a longer text of a known
// condition makes room among the others and never drops the condition.
TEST_F(EvOpt, ByteBoundMakesRoomForALongerTextAmongTheOthers) {
  ticks(200);  // what earlier tests left ends and goes
  pub(60, 9500, 0, 0, "-a");
  pub(60, 9500, 0, 0, "-b");
  pub(5, 9500, 0, 0, "-c");
  const size_t bound = ev_opt_byte_count();
  ev_opt_set_max_bytes(bound);
  const std::string pad(100, 'p');
  pub(5, 9501, 0, 0, "-c", ",\"pad\":\"" + pad + "\"");  // room: the oldest, a, goes
  EXPECT_LE(ev_opt_byte_count(), bound);
  pub(60, 9500, 0, 0, "-b");  // still known: not newer
  pub(10005, 9502, 0, 0, "-c");  // still known: its end is published
  ev_opt_set_max_bytes(0);
  pub(60, 9500, 0, 0, "-a");  // forgotten: new again

  std::vector<std::string> got;
  for (auto &x : mine()) got.push_back(std::to_string(x.event) + x.text.substr(x.text.find(id_) + id_.size(), 2));
  std::vector<std::string> want = {"60-a", "60-b", "5-c", "5-c", "10005-c", "60-a"};
  EXPECT_EQ(got, want);
  EXPECT_NE(mine()[3].text.find(pad), std::string::npos);
}

TEST_F(EvOpt, QueuedTextsArePublishedByTheWorker) {
  std::string ok = "{\"event\":12,\"event_sub\":3,\"time\":8000,\"msec_time\":5,\"obj\":{\"id\":\"" + id_ + "\"}}";
  ev_opt_push_event(nullptr);
  ev_opt_push_event("not json");
  ev_opt_push_event(("{\"time\":8000,\"obj\":{\"id\":\"" + id_ + "\"}}").c_str());  // no event
  ev_opt_push_event(("{\"event\":12,\"obj\":{\"id\":\"" + id_ + "\"}}").c_str());   // no time
  ev_opt_push_event("{\"event\":12,\"time\":8000}");                                // no obj
  ev_opt_push_event(ok.c_str());
  ev_opt_push_event(ok.c_str());  // the same start again: not newer
  ev_opt_push_event(("{\"event\":10012,\"event_sub\":3,\"time\":8001,\"obj\":{\"id\":\"" + id_ + "\"}}").c_str());
  auto done = [&] { return mine().size() >= 2; };
  for (int i = 0; i < 4000 && !done(); i++) os_sleep(5);
  auto p = mine();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].event, 12);
  EXPECT_EQ(p[0].sub, 3);
  EXPECT_EQ(p[0].msec, 5);
  EXPECT_EQ(p[0].usr, nullptr);
  EXPECT_EQ(p[1].event, 10012);
}

// Threads racing on one key: its first start is inserted and published
// once, and one end of it is published once.
TEST_F(EvOpt, RacingPublicationsOfOneKeyDeliverOnce) {
  constexpr int kThreads = 8;
  for (int32_t code : {41, 10041}) {
    SCOPED_TRACE(code);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::string obj = "{\"id\":\"" + id_ + "\"}";
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        pub_obj(code, 11000, obj);
      });
    go = true;
    for (auto &th : threads) th.join();
  }
  auto p = mine();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].event, 41);
  EXPECT_EQ(p[1].event, 10041);
}

// Threads publishing starts and ends of their own keys while another drives
// the timer, with a public-event function that publishes again from inside:
// nothing deadlocks and every start gets exactly one end (its own, or the
// time-out's when a thread was starved for 60 ticks).
TEST_F(EvOpt, SeveralThreadsWithoutDeadlock) {
  static std::string s_id;
  s_id = id_;
  g_inside = [](const Pub &p) {
    if (p.event == 10031) pub_obj(99, p.time, "{\"id\":\"" + s_id + "-inner\"}");
  };
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<bool> go{false}, stop{false};
  std::thread ticker([&] {
    while (!stop) ev_opt_on_check_timer();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::string obj = "{\"id\":\"" + s_id + "-" + std::to_string(t) + "\"}";
      while (!go) std::this_thread::yield();
      for (int r = 1; r <= kRounds; r++) {
        pub_obj(31, 10000 + r, obj);
        pub_obj(10031, 10000 + r, obj);
      }
    });
  }
  go = true;
  for (auto &th : threads) th.join();
  stop = true;
  ticker.join();
  g_inside = nullptr;
  for (int t = 0; t < kThreads; t++) {
    SCOPED_TRACE(t);
    auto p = of(id_ + "-" + std::to_string(t) + "\"");
    int starts = 0, ends = 0;
    for (auto &x : p) (x.event == 31 ? starts : ends)++;
    EXPECT_EQ(starts, kRounds);
    EXPECT_EQ(ends, kRounds);
  }
  EXPECT_FALSE(of(id_ + "-inner").empty());
}

}  // namespace

namespace {

// While a start is being delivered, another thread publishes on the same
// condition; its call must return at once, its publication must not overtake
// the one in progress, and both arrive in the order decided.
class EvOptOrder : public EvOpt {};

TEST_F(EvOptOrder, DeliveriesOfOneConditionNeverOvertakeEachOther) {
  struct {
    const char *name;
    std::function<void(EvOptOrder &)> second;  // runs on another thread
    std::vector<int32_t> expected;
  } cases[] = {
      {"a newer start from a link thread", [](EvOptOrder &t) { t.pub(9, 20001); }, {9, 9}},
      {"an end from a link thread", [](EvOptOrder &t) { t.pub(10009, 20002); }, {9, 10009}},
      {"the timer's end", [](EvOptOrder &) { ticks(60); }, {9, 10009}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh condition per case
    static std::atomic<int> inside_count;
    static std::atomic<bool> returned_early;
    static std::function<void()> run_second;
    static std::string needle;
    inside_count = 0;
    returned_early = false;
    needle = id_;
    run_second = [&] {
      std::thread th([&] { c.second(*this); });
      th.join();  // the second publisher returns without waiting for us
      returned_early = true;
      // Nothing of this condition was delivered meanwhile.
      EXPECT_EQ(of(needle).size(), 1u);
    };
    g_inside = [](const Pub &p) {
      if (p.text.find(needle) == std::string::npos || inside_count++ != 0) return;
      run_second();
    };
    pub(9, 20000);
    g_inside = nullptr;
    EXPECT_TRUE(returned_early);
    std::vector<int32_t> got;
    for (auto &p : mine()) got.push_back(p.event);
    EXPECT_EQ(got, c.expected);
  }
}

// A publication from inside the delivery of its own condition is queued,
// not delivered inside it, and follows it.
TEST_F(EvOptOrder, PublishingFromInsideADeliveryFollowsIt) {
  static std::string needle;
  static EvOptOrder *self;
  static std::atomic<int> depth, max_depth;
  needle = id_;
  self = this;
  depth = max_depth = 0;
  g_inside = [](const Pub &p) {
    if (p.text.find(needle) == std::string::npos) return;
    int d = ++depth;
    if (d > max_depth) max_depth = d;
    if (p.event == 9) self->pub(10009, 30001);
    --depth;
  };
  pub(9, 30000);
  g_inside = nullptr;
  EXPECT_EQ(max_depth, 1);
  auto p = mine();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].event, 9);
  EXPECT_EQ(p[1].event, 10009);
}

}  // namespace
