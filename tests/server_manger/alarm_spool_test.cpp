// The alarm link's spool, fed through the alarm callback as the alarm module
// feeds it: which repeats merge during an outage, its bound, what an earlier
// run left in its file, a file that cannot be written, and a link that gives
// up.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mgr_fixture.h"
#include "spool_file.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/one_cpu.h"
#include "svr_manager_alarm_spool.h"
#include "svr_manager_spool_file.h"

using namespace mgrtest;

namespace {

// A layer whose link a test takes down and up; posts taken are answered in
// order with `answer` on a thread of the layer, as the real one answers. A
// connection attempt waits while `hold_connect` is set.
struct fake_layer {
  struct answer_t {
    mq_send_done done;
    intptr_t user;
    int result;
  };
  std::mutex m;
  std::condition_variable cv;
  bool up = true;
  int answer = 1;
  bool hold_connect = false;
  bool stop = false;
  std::vector<std::string> posted;
  std::deque<answer_t> answers;
  std::thread answering;

  fake_layer() {
    answering = std::thread([this] {
      std::unique_lock<std::mutex> g(m);
      for (;;) {
        cv.wait(g, [this] { return stop || !answers.empty(); });
        if (answers.empty()) return;
        answer_t a = answers.front();
        answers.pop_front();
        g.unlock();
        a.done(a.user, a.result);
        g.lock();
      }
    });
  }
  ~fake_layer() {
    {
      std::lock_guard<std::mutex> g(m);
      stop = true;
      cv.notify_all();
    }
    answering.join();
  }
};
fake_layer *g_layer = nullptr;

int fake_post(intptr_t, const mq_msg *msg, mq_send_done done, intptr_t user) {
  std::lock_guard<std::mutex> g(g_layer->m);
  if (!g_layer->up) return -1;
  g_layer->posted.emplace_back(static_cast<const char *>(msg->data), msg->len);
  g_layer->answers.push_back({done, user, g_layer->answer});
  g_layer->cv.notify_all();
  return 1;
}

int fake_connect(intptr_t mq, const mq_conn_info *info) {
  {
    std::unique_lock<std::mutex> g(g_layer->m);
    g_layer->cv.wait(g, [] { return !g_layer->hold_connect; });
  }
  return k_double_mq.connection_create(mq, info);
}

const svr_mq_ops k_fake = [] {
  svr_mq_ops o = k_double_mq;
  o.producer_post = fake_post;
  o.connection_create = fake_connect;
  return o;
}();

// An alarm text as the alarm module sends it (the callback adds the zero).
std::string alarm(int event, int time, int idx) {
  return "{\"event\":" + std::to_string(event) + ",\"time\":" + std::to_string(time) +
         ",\"obj\":{\"type\":2,\"idx\":" + std::to_string(idx) + ",\"parent\":{\"id\":\"panel-1\"}}}";
}

// The start of alarm `idx` as the alarm module sends it at the start and
// again every period while it is open, and its end.
std::string open_alarm(int idx) {
  return alarm(57, 1700000000, idx);
}
std::string ended_alarm(int idx) {
  return alarm(10057, 1700000001, idx);
}

class AlarmSpoolTest : public MgrTest {
 protected:
  void SetUp() override {
    MgrTest::SetUp();
    g_layer = &layer_;
    svr_manager_set_mq_ops(&k_fake);
    spool_ = (dir_ / "alarm_spool.bin").string();
  }
  void TearDown() override {
    set_hold_connect(false);
    MgrTest::TearDown();
    g_layer = nullptr;
  }
  void set_layer(bool up, int answer) {
    std::lock_guard<std::mutex> g(layer_.m);
    layer_.up = up;
    layer_.answer = answer;
  }
  void set_hold_connect(bool hold) {
    std::lock_guard<std::mutex> g(layer_.m);
    layer_.hold_connect = hold;
    layer_.cv.notify_all();
  }
  // Reports an alarm text through the alarm module's callback.
  void report(const std::string &text) { SendBroadCastFunc(1, text.c_str(), 0, 2); }
  // What went to the broker, without the terminating zeros (see file_texts).
  std::vector<std::string> posted() {
    std::lock_guard<std::mutex> g(layer_.m);
    std::vector<std::string> out;
    for (const std::string &p : layer_.posted) out.push_back(shown(p.substr(0, p.find('\0'))));
    return out;
  }
  void clear_posted() {
    std::lock_guard<std::mutex> g(layer_.m);
    layer_.posted.clear();
  }
  // Waits until everything kept was answered.
  void settle() {
    for (int i = 0; i < 5000 && svr_alarm_spool_waiting() > 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(svr_alarm_spool_waiting(), 0u);
  }
  // Opens alarms 0 to n-1 with the link up, each answered as it goes (more
  // than the bound of texts sent once may pass), then cuts the link.
  void open_alarms_then_cut(int n) {
    set_layer(true, 1);
    svr_alarm_spool_open(spool_);
    svr_alarm_spool_set_producer(7);
    for (int i = 0; i < n; i++) {
      report(open_alarm(i));
      if (i % 5000 == 4999) settle();
    }
    settle();
    clear_posted();
    set_layer(false, 1);
  }
  // The spool of the service folder on its own, with a producer whose link
  // is down.
  void open_with_link_down() {
    set_layer(false, 1);
    svr_alarm_spool_open(spool_);
    svr_alarm_spool_set_producer(7);
  }
  // Brings the link back and waits until everything kept was confirmed.
  void link_back() {
    set_layer(true, 1);
    settle();
  }
  // The file's waiting texts, without their zeros; one longer than 200
  // bytes as its length.
  std::vector<std::string> file_texts() {
    std::vector<std::string> out;
    for (const std::string &t : spool_waiting_texts(spool_)) out.push_back(shown(t.substr(0, t.find('\0'))));
    return out;
  }
  static std::string shown(const std::string &t) {
    return t.size() > 200 ? "(" + std::to_string(t.size()) + " bytes)" : t;
  }
  fake_layer layer_;
  std::string spool_;
};

}  // namespace

// While the broker is away, a text equal to the newest one kept for its
// alarm is not kept again, so the open alarms the module sends every period
// take one place each however long the outage lasts; a text that merged
// with an older one would lose what came between.
TEST_F(AlarmSpoolTest, RepeatsMergeOnlyWithTheNewestTextOfTheirAlarm) {
  const std::string a = alarm(57, 1, 1), b = alarm(57, 2, 2), c = alarm(231, 3, 3), end_b = alarm(10057, 4, 2),
                    start = alarm(57, 5, 4), end = alarm(10057, 5, 4), again = alarm(57, 6, 4),
                    other_family = alarm(231, 7, 1), x = "not an alarm", y = "{\"event\":10043}";
  struct row {
    const char *name;
    std::vector<std::string> reported;
    std::vector<std::string> sent;
  };
  std::vector<std::string> resent;
  for (int period = 0; period < 1000; period++) resent.insert(resent.end(), {a, b, c});
  const row rows[] = {
      {"open alarms sent again every period through a long outage", resent, {a, b, c}},
      {"start, end, start with the same text", {start, end, start, start}, {start, end, start}},
      {"start, end, start, end, each pair equal", {start, end, start, end}, {start, end, start, end}},
      {"an open alarm started again with a new time", {start, again, again}, {start, again}},
      {"another alarm's end between the repeats", {a, b, end_b, a, b}, {a, b, end_b, b}},
      {"two open alarms of one zone, of two event codes", {a, other_family, a, other_family}, {a, other_family}},
      {"texts that name no alarm merge with the last text only", {x, y, x, x}, {x, y, x}},
      {"a text that names no alarm between repeats", {a, x, a}, {a, x, a}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    svr_alarm_spool_reset_for_test();
    std::remove(spool_.c_str());
    clear_posted();
    open_with_link_down();
    for (const std::string &text : r.reported) report(text);
    EXPECT_EQ(svr_alarm_spool_waiting(), r.sent.size());
    EXPECT_EQ(file_texts(), r.sent) << "the file holds what the next start sends";
    link_back();
    EXPECT_EQ(posted(), r.sent);
    EXPECT_TRUE(spool_waiting_texts(spool_).empty());
  }
}

// A text reported while the link is down, with nothing reported after it,
// goes out once the link is back: the drainer that sends it again was idle
// when the text's first try failed. The test and the spool's threads run on
// one CPU, and the test gives the drainer its turn before it reports, so
// that the drainer is idle then.
TEST_F(AlarmSpoolTest, LoneTextReportedWhileTheLinkIsDownGoesOutOnceItIsBack) {
  zovtest::OneCpu one_cpu;
  ASSERT_TRUE(one_cpu.ok());
  for (int round = 0; round < 20 && !HasFailure(); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string end = alarm(10231, round, 9);
    svr_alarm_spool_reset_for_test();
    std::remove(spool_.c_str());
    clear_posted();
    open_with_link_down();
    std::this_thread::yield();
    report(end);
    link_back();
    EXPECT_EQ(posted(), (std::vector<std::string>{end}));
  }
}

// At most 10,000 texts sent once wait; past that the oldest waiting is
// dropped, and the log names the first and counts the rest, at most one
// line a second rather than one a text. Ends of one zone, each superseded
// by the next, are counted apart from the ends of alarms now lost: what the
// zone reported last still waits.
TEST_F(AlarmSpoolTest, BoundDropsTheOldestWaitingTextAndNamesIt) {
  constexpr size_t kOver = 500;
  struct row {
    const char *name;
    int zones;  // the ends take turns over this many zones
    std::string told;
    uint64_t superseded;
  };
  const row rows[] = {
      {"ends of one zone", 1, "; no end among the others (0 ends dropped so far)", kOver},
      {"ends of as many zones", static_cast<int>(k_alarm_spool_max_texts + kOver),
       "1 of them ends of alarms, now lost (1 so far), the first end: ", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    svr_alarm_spool_reset_for_test();
    std::remove(spool_.c_str());
    clear_posted();
    open_with_link_down();
    // The row's own lines.
    const size_t from = log_text().size();
    auto row_log = [&] { return log_text().substr(from); };
    std::vector<std::string> texts;
    for (size_t i = 0; i < k_alarm_spool_max_texts + kOver; i++)
      texts.push_back(alarm(10231, static_cast<int>(i), 9 + static_cast<int>(i) % r.zones));
    const auto began = std::chrono::steady_clock::now();
    for (const std::string &t : texts) report(t);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(svr_alarm_spool_waiting(), k_alarm_spool_max_texts);
    EXPECT_NE(row_log().find("1 oldest alarm texts dropped (1 so far), the first of them: " + texts[0]),
              std::string::npos)
        << row_log();
    EXPECT_NE(row_log().find(r.told), std::string::npos) << row_log();
    const size_t lines = zovtest::count_of(row_log(), "oldest alarm texts dropped");
    EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 2) << "a line a text";
    link_back();
    EXPECT_EQ(posted(), std::vector<std::string>(texts.begin() + kOver, texts.end()));
    svr_alarm_spool_stopping();
    EXPECT_NE(row_log().find("(" + std::to_string(kOver) + " so far)"), std::string::npos)
        << "a stop tells the drops not yet told";
    EXPECT_EQ(zovtest::sum_after(row_log(), "newer waiting text of their alarm: "), r.superseded) << row_log();
  }
}

// More alarms open than texts sent once are kept, the broker away for two
// re-send periods, and one alarm ending between them: its end is not pushed
// out by the re-sends, and the re-sends of the second period take no place
// beside those of the first. Once the link is back the end goes out after
// the alarm's start, and every open alarm is sent again once.
TEST_F(AlarmSpoolTest, ReSendsOfMoreOpenAlarmsThanTheBoundPushOutNeitherAnEndNorEachOther) {
  constexpr int kOpen = static_cast<int>(k_alarm_spool_max_texts) + 2000, kEnded = 1000;
  open_alarms_then_cut(kOpen);
  auto period = [&](bool ended) {
    for (int i = 0; i < kOpen; i++)
      if (!ended || i != kEnded) report(open_alarm(i));
  };
  period(false);
  report(ended_alarm(kEnded));
  period(true);
  EXPECT_EQ(svr_alarm_spool_waiting(), static_cast<size_t>(kOpen) + 1);
  link_back();
  const std::vector<std::string> sent = posted();
  EXPECT_EQ(sent.size(), static_cast<size_t>(kOpen) + 1);
  auto end_at = std::find(sent.begin(), sent.end(), ended_alarm(kEnded));
  ASSERT_NE(end_at, sent.end()) << "the end was pushed out";
  EXPECT_NE(std::find(sent.begin(), end_at, open_alarm(kEnded)), end_at) << "the end went before the start";
  EXPECT_EQ(std::find(end_at, sent.end(), open_alarm(kEnded)), sent.end()) << "started again after its end";
  for (int i : {0, kOpen / 2, kOpen - 1}) EXPECT_EQ(std::count(sent.begin(), sent.end(), open_alarm(i)), 1) << i;
  EXPECT_FALSE(log_has("alarm spool full")) << log_text();
}

// An end waits behind more open alarms than texts sent once are kept, while
// the spool can no longer tell their re-sends from starts: after a restart
// (its memory of the last texts is empty, and the file holds the re-sends
// after the end), or once a flood of new alarms made it forget the open
// ones. The end goes out, after its start and never before it. After the
// flood the re-sends count as starts sent once and give way before the end,
// and the drops name the starts they took and say that no end was among
// them; a restart keeps what the running spool kept (the re-sends take the
// re-sends' room), and drops nothing.
TEST_F(AlarmSpoolTest, EndNeverGivesWayToReSendsTheSpoolNoLongerTellsApart) {
  constexpr int kOpen = static_cast<int>(k_alarm_spool_max_texts) + 2000, kEnded = 7;
  // Alarms that start after the open ones and neither end nor come again,
  // more than the memory of last texts holds beside the open ones.
  constexpr int kFlood = 45000, kFloodFrom = 100000;
  struct row {
    const char *name;
    bool flood;
    bool restart;
    std::string dropped_line;
  };
  const row rows[] = {
      {"a restart between the end and the re-sends", false, true, ""},
      {"a flood of new alarms before the outage", true, false, "; no end among them (0 ends dropped so far)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    svr_alarm_spool_reset_for_test();
    std::remove(spool_.c_str());
    clear_posted();
    set_layer(true, 1);
    svr_alarm_spool_open(spool_);
    svr_alarm_spool_set_producer(7);
    for (int i = 0; i < kOpen; i++) report(open_alarm(i));
    settle();
    for (int i = 0; r.flood && i < kFlood; i++) {
      report(open_alarm(kFloodFrom + i));
      if (i % 5000 == 4999) settle();
    }
    settle();
    clear_posted();
    set_layer(false, 1);
    report(ended_alarm(kEnded));
    if (r.restart) {
      // One period's re-sends wait behind the end when the service stops.
      for (int i = 0; i < kOpen; i++)
        if (i != kEnded) report(open_alarm(i));
      svr_alarm_spool_reset_for_test();
      open_with_link_down();
    }
    for (int i = 0; i < kOpen; i++)
      if (i != kEnded) report(open_alarm(i));
    link_back();
    const std::vector<std::string> sent = posted();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), ended_alarm(kEnded)), 1) << "the end was pushed out";
    auto end_at = std::find(sent.begin(), sent.end(), ended_alarm(kEnded));
    EXPECT_EQ(std::find(end_at, sent.end(), open_alarm(kEnded)), sent.end()) << "started again after its end";
    if (r.dropped_line.empty()) {
      EXPECT_FALSE(log_has("dropped")) << log_text().substr(0, 4000);
    } else {
      EXPECT_TRUE(log_has(r.dropped_line)) << log_text().substr(0, 4000);
    }
    EXPECT_FALSE(log_has("ends of alarms, now lost (")) << log_text().substr(0, 4000);
  }
}

// An end waits while more texts than the bound keeps follow it: one zone
// flapping (a start and an end, over and over), or as many other alarms
// starting. The flapping zone's older texts give way to its newer ones, the
// oldest starts to later ones; the end goes out, and of the flapping zone
// the newest of what it reported, its starts and ends in turn.
TEST_F(AlarmSpoolTest, EndOutlastsAFlappingZoneOrAFloodOfStarts) {
  constexpr int kTimes = static_cast<int>(k_alarm_spool_max_texts) + 100, kEnded = 1000, kZone = 500;
  for (bool flapping : {true, false}) {
    SCOPED_TRACE(flapping ? "one zone flapping" : "other alarms starting");
    svr_alarm_spool_reset_for_test();
    std::remove(spool_.c_str());
    clear_posted();
    open_with_link_down();
    report(ended_alarm(kEnded));
    std::string last;
    for (int i = 0; i < kTimes; i++) {
      if (flapping) {
        report(alarm(57, 1700000002, kZone));
        report(last = alarm(10057, 1700000002, kZone));
      } else {
        report(alarm(57, 1700000002, 2 * i + 2000));
        report(last = alarm(57, 1700000002, 2 * i + 2001));
      }
    }
    EXPECT_EQ(svr_alarm_spool_waiting(), k_alarm_spool_max_texts);
    link_back();
    const std::vector<std::string> sent = posted();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), ended_alarm(kEnded)), 1) << "the end was pushed out";
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), last);
    for (size_t i = 1; flapping && i < sent.size(); i++)
      if (sent[i] == sent[i - 1]) {
        ADD_FAILURE() << "the zone's texts do not take turns at " << i;
        break;
      }
  }
}

// A long outage with many alarms starting and ending: each text past the
// bound drops one, while a re-send of an alarm opened before the outage
// waits ahead of them all. What the spool holds in memory, and its file,
// stay within the bound's size however many texts pass; the drops are
// counted, ends apart, and what waits goes out once the link is back.
TEST_F(AlarmSpoolTest, LongOutageHoldsNoMoreThanItsBoundsInMemoryAndOnDisk) {
  open_alarms_then_cut(1);
  report(open_alarm(0));  // its re-send, ahead of everything below
  constexpr int kZones = 5000, kRounds = 10;
  size_t most = 0;
  uintmax_t largest = 0;
  for (int round = 0; round < kRounds; round++) {
    for (int i = 0; i < kZones; i++) report(alarm(57, 1700000000 + round, 1 + i));
    for (int i = 0; i < kZones; i++) report(alarm(10057, 1700000000 + round, 1 + i));
    most = std::max(most, svr_alarm_spool_held_for_test());
    largest = std::max(largest, std::filesystem::file_size(spool_));
  }
  EXPECT_EQ(svr_alarm_spool_waiting(), k_alarm_spool_max_texts + 1);
  // Settled records up to the live ones and a few thousand more, each also
  // in one index of the texts sent once.
  EXPECT_LE(most, 4 * k_alarm_spool_max_texts + 20000) << "records of dropped texts kept";
  // The live texts (about 1 MB) and at most 4 MiB of settled ones.
  EXPECT_LE(largest, 8u << 20) << "the file keeps the dropped texts";
  svr_alarm_spool_stopping();  // tells the drops not yet told
  const std::string log = log_text();
  EXPECT_EQ(zovtest::sum_after(log, "texts sent once wait for the broker): "),
            static_cast<size_t>(2 * kZones * kRounds) - k_alarm_spool_max_texts)
      << log.substr(0, 4000);
  // Each zone's texts take turns, so that every text dropped is superseded
  // by a newer one of its zone: none of them an alarm's last state.
  EXPECT_EQ(zovtest::sum_after(log, "newer waiting text of their alarm: "),
            static_cast<size_t>(2 * kZones * kRounds) - k_alarm_spool_max_texts)
      << log.substr(0, 4000);
  EXPECT_FALSE(log_has("ends of alarms, now lost (")) << "superseded ends counted as lost";
  link_back();
  const std::vector<std::string> sent = posted();
  ASSERT_EQ(sent.size(), k_alarm_spool_max_texts + 1);
  EXPECT_EQ(sent.front(), open_alarm(0));
  EXPECT_EQ(sent.back(), alarm(10057, 1700000000 + kRounds - 1, kZones));
}

// A broker that refuses every text (a queue at its length limit): the
// refused texts are dropped and counted at most once a second, not a line
// each, with the ends among them counted apart and the first named.
TEST_F(AlarmSpoolTest, RefusedTextsAreCountedOnceASecondWithTheirEndsNamed) {
  set_layer(true, 0);
  svr_alarm_spool_open(spool_);
  svr_alarm_spool_set_producer(7);
  constexpr int kTexts = 3000;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kTexts; i++) report(i % 2 ? ended_alarm(i) : open_alarm(i));
  for (int i = 0; i < 5000 && svr_alarm_spool_waiting() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(svr_alarm_spool_waiting(), 0u);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  svr_alarm_spool_stopping();
  const std::string log = log_text();
  const std::string key = "the broker refused ";
  EXPECT_EQ(zovtest::sum_after(log, key), static_cast<uint64_t>(kTexts)) << log.substr(0, 4000);
  EXPECT_LE(zovtest::count_of(log, key), static_cast<size_t>(seconds.count()) + 2) << "a line a text";
  EXPECT_TRUE(log_has("the broker refused 1 alarm texts, dropped (1 so far), the first of them: " + open_alarm(0) +
                      "; no end among them (0 ends dropped so far)"))
      << log.substr(0, 4000);
  EXPECT_TRUE(log_has(" so far), the first end: " + ended_alarm(1))) << "the refused ends are not named\n"
                                                                     << log.substr(0, 4000);
}

// Re-sends past their own bound are not kept; they push out nothing, a
// text sent once is still kept beside them, and the log counts them at most
// once a second. The re-sends kept go out once the link is back.
TEST_F(AlarmSpoolTest, ReSendsPastTheirBoundAreNotKeptAndPushOutNothing) {
  constexpr int kOver = 300, kOpen = static_cast<int>(k_alarm_spool_max_repeats) + kOver;
  open_alarms_then_cut(kOpen);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kOpen; i++) report(open_alarm(i));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_EQ(svr_alarm_spool_waiting(), k_alarm_spool_max_repeats);
  const std::string end = alarm(10231, 5, 1);
  report(end);
  EXPECT_EQ(svr_alarm_spool_waiting(), k_alarm_spool_max_repeats + 1);
  EXPECT_TRUE(log_has("re-sends of open alarms not kept (1 so far)")) << log_text();
  const size_t lines = zovtest::count_of(log_text(), "re-sends of open alarms not kept");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 2) << "a line a text";
  EXPECT_FALSE(log_has("oldest alarm texts dropped")) << log_text();
  link_back();
  const std::vector<std::string> sent = posted();
  ASSERT_EQ(sent.size(), k_alarm_spool_max_repeats + 1);
  EXPECT_EQ(sent.front(), open_alarm(0));
  EXPECT_EQ(sent.back(), end);
}

// What an earlier run left waiting goes out first, in order, before what
// this run reports; records cut short or damaged cost no whole record.
TEST_F(AlarmSpoolTest, FileLeftByAnEarlierRunGoesFirst) {
  const std::string a = alarm(10057, 1, 1), b = alarm(10057, 2, 2), c = alarm(10057, 3, 3), now = alarm(57, 4, 4);
  auto z = [](const std::string &t) { return t + std::string(1, '\0'); };
  // b's length reaching over the two records after it to the end.
  std::string swallowing = record_bytes(z(b), "WAIT");
  const uint32_t swallowed =
      static_cast<uint32_t>(z(b).size() + record_bytes(z(c), "WAIT").size() + record_bytes(z(a), "DONE").size());
  swallowing.replace(0, 4, reinterpret_cast<const char *>(&swallowed), 4);
  // Settled records past the first block: a hole punched up to the first
  // waiting record frees that block and zeros the rest.
  const std::string settled =
      record_bytes(z(alarm(10057, 5, 5)), "DONE") + record_bytes('"' + std::string(5000, 's') + '"', "DONE");
  struct row {
    const char *name;
    std::string bytes;
    std::vector<std::string> sent;
    bool damaged;
    size_t punched = 0;  // bytes at the start given back as a hole
  };
  const row rows[] = {
      {"none", "", {now}, false},
      {"a hole punched over settled records", settled + record_bytes(z(a), "WAIT"), {a, now}, false, settled.size()},
      {"waiting and done",
       record_bytes(z(a), "WAIT") + record_bytes(z(c), "DONE") + record_bytes(z(b), "WAIT"),
       {a, b, now},
       false},
      {"last record cut short", record_bytes(z(a), "WAIT") + record_bytes(z(b), "WAIT").substr(0, 9), {a, now}, true},
      {"bytes between records", record_bytes(z(a), "WAIT") + "xyzzy" + record_bytes(z(c), "WAIT"), {a, c, now}, true},
      // The format has no check field: a text that is not one whole JSON
      // value is what gives a damaged length away.
      {"length that cuts the text short",
       record_bytes(z(a), "WAIT").replace(0, 1, "\x10") + record_bytes(z(c), "WAIT"),
       {c, now},
       true},
      {"length that takes in the records after it",
       record_bytes(z(a), "WAIT") + swallowing + record_bytes(z(c), "WAIT") + record_bytes(z(a), "DONE"),
       {a, c, now},
       true},
      {"a zeroed record ahead of the first",
       std::string(record_bytes(z(b), "WAIT").size(), '\0') + record_bytes(z(a), "WAIT"),
       {a, now},
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const size_t damage_lines = zovtest::count_of(log_text(), "are not whole records, skipped");
    svr_alarm_spool_reset_for_test();
    clear_posted();
    std::ofstream(spool_, std::ios::binary | std::ios::trunc) << r.bytes;
    if (r.punched) {
      ASSERT_TRUE(zovtest::punch_hole(spool_, r.punched));
    }
    open_with_link_down();
    report(now);
    EXPECT_EQ(file_texts(), r.sent);
    link_back();
    EXPECT_EQ(posted(), r.sent);
    // One line for each file with damage: the log holds those of the rows before.
    EXPECT_EQ(zovtest::count_of(log_text(), "are not whole records, skipped") - damage_lines, r.damaged ? 1u : 0u);
    EXPECT_TRUE(spool_waiting_texts(spool_).empty());
  }
}

// A file that does not take a text (a full disk, here a file size limit)
// leaves the text in memory: it is still sent, the log says so once, a stop
// names what a process end would lose, and once the file takes texts again
// (tried with the next text, and every second) it gets them in their order.
TEST_F(AlarmSpoolTest, FileThatCannotBeWrittenKeepsTextsInMemory) {
  // A text a run left waiting makes the file larger than the limit below.
  const std::string left = '"' + std::string(64 * 1024 - 2, 'w') + '"', a = alarm(57, 1, 1), b = alarm(10057, 2, 1),
                    c = alarm(57, 3, 1);
  std::ofstream(spool_, std::ios::binary | std::ios::trunc) << record_bytes(left, "WAIT");
  open_with_link_down();
  {
    zovtest::FileSizeLimit limit(32 * 1024);
    ASSERT_TRUE(limit.ok());
    report(a);
    report(b);
    EXPECT_EQ(svr_alarm_spool_waiting(), 3u);
    svr_alarm_spool_stopping();
    EXPECT_EQ(file_texts(), std::vector<std::string>{shown(left)});
  }
  const std::string log = log_text();
  size_t lines = 0;
  for (size_t at = log.find("cannot be written"); at != std::string::npos; at = log.find("cannot be written", at + 1))
    lines++;
  EXPECT_EQ(lines, 2u) << "the first failed write, and the stop's note\n" << log;
  EXPECT_TRUE(log_has("File too large")) << log;
  EXPECT_TRUE(log_has("2 alarm texts are kept in memory only")) << log;

  report(c);
  EXPECT_TRUE(log_has("takes texts again; 2 alarm texts were kept in memory only meanwhile")) << log_text();
  EXPECT_EQ(file_texts(), (std::vector<std::string>{shown(left), a, b, c}));
  link_back();
  EXPECT_EQ(posted(), (std::vector<std::string>{shown(left), a, b, c}));
}

// Texts reported before the link gives up wait in the file for a start
// whose link stands; the link's end is logged, and so is every text not
// kept afterwards (once, then their count at the stop). A later start-up in
// the same process makes the link again and sends what waited first.
TEST_F(AlarmSpoolTest, LinkThatGivesUpSaysSoAndKeepsWhatWaits) {
  const std::string a = alarm(57, 1, 1), b = alarm(10057, 2, 1), lost = alarm(10231, 3, 9), c = alarm(57, 4, 2);
  write(
      "alarm_config.json",
      R"({"hosts":[],"alarm_queue":{"ip":"h","port":1,"username":"u","password":"p","channel":"c","type":"workqueue"}})");
  set_hold_connect(true);
  rec().producer_fails = true;
  ASSERT_EQ(svr_manager_start_alarm_thread(), 1);
  // The link's thread is connecting: the texts are kept meanwhile.
  report(a);
  report(b);
  set_hold_connect(false);
  wait_links();
  EXPECT_TRUE(log_has("alarm link not set up: 2 alarm texts wait in")) << log_text();
  report(lost);
  report(lost);
  EXPECT_TRUE(log_has("no alarm link: alarm texts are not kept")) << log_text();
  EXPECT_EQ(server_manager_cleanup(), 1);
  EXPECT_TRUE(log_has("2 alarm texts were not kept for the alarm queue")) << log_text();
  EXPECT_EQ(file_texts(), (std::vector<std::string>{a, b}));

  rec().producer_fails = false;
  ASSERT_EQ(svr_manager_start_alarm_thread(), 1);
  wait_links();
  report(c);
  settle();
  EXPECT_EQ(posted(), (std::vector<std::string>{a, b, c}));
}

// A disk that fails every mark "done": one line a second with the count,
// never a line per text, and the texts whose mark failed are sent again by
// the next start.
TEST_F(AlarmSpoolTest, FailedMarksAreCountedOnceASecondAndSentAgainAtTheNextStart) {
  svr_alarm_spool_open(spool_);
  svr_alarm_spool_set_producer(7);
  svr_spool_file_fail_marks_for_test(true);
  std::vector<std::string> texts;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; i++) {
    texts.push_back(alarm(10231, i, 9));
    report(texts.back());
  }
  settle();
  const std::string key = "marking ";
  auto told = [&](const std::string &log) { return zovtest::sum_after(log, key); };
  for (int i = 0; i < 500 && told(log_text()) < texts.size(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  svr_spool_file_fail_marks_for_test(false);
  const std::string log = log_text();
  EXPECT_EQ(told(log), texts.size()) << log;
  EXPECT_LE(zovtest::count_of(log, key), static_cast<size_t>(2 + seconds)) << log;

  svr_alarm_spool_reset_for_test();
  clear_posted();
  open_with_link_down();
  link_back();
  EXPECT_EQ(posted(), texts);
}
