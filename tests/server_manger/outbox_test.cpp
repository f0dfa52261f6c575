// The general link's spool: its bound, what a previous run left in the file
// (also cut short), and texts lost with the link going out again in order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "mgr_fixture.h"
#include "spool_file.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "svr_manager_outbox.h"
#include "svr_manager_spool_file.h"

using namespace mgrtest;

namespace {

// A layer whose link a test takes down and up; posts taken are answered on a
// thread of its own with `answer`.
struct fake_layer {
  std::mutex m;
  bool up = true;
  int answer = 1;
  // Answers kept back until the test gives them (the broker is slow).
  bool hold = false;
  std::vector<std::pair<mq_send_done, intptr_t>> held;
  std::vector<std::string> posted;
};
fake_layer *g_layer = nullptr;

int fake_post(intptr_t, const mq_msg *msg, mq_send_done done, intptr_t user) {
  int answer;
  {
    std::lock_guard<std::mutex> g(g_layer->m);
    if (!g_layer->up) return -1;
    g_layer->posted.emplace_back(static_cast<const char *>(msg->data), msg->len);
    if (g_layer->hold) {
      g_layer->held.emplace_back(done, user);
      return 1;
    }
    answer = g_layer->answer;
    // Like the layer: a text lost with the link leaves the link down.
    if (answer == -1) g_layer->up = false;
  }
  std::thread([=] { done(user, answer); }).detach();
  return 1;
}

const svr_mq_ops k_fake = [] {
  svr_mq_ops o = k_double_mq;
  o.producer_post = fake_post;
  return o;
}();

class OutboxTest : public MgrTest {
 protected:
  void SetUp() override {
    MgrTest::SetUp();
    g_layer = &layer_;
    svr_manager_set_mq_ops(&k_fake);
    spool_ = (dir_ / "mq_spool.bin").string();
  }
  void TearDown() override {
    svr_outbox_reset_for_test();
    MgrTest::TearDown();
    g_layer = nullptr;
  }
  void set_layer(bool up, int answer) {
    std::lock_guard<std::mutex> g(layer_.m);
    layer_.up = up;
    layer_.answer = answer;
  }
  int put(const std::string &text) { return svr_outbox_put(text.data(), text.size()); }
  std::vector<std::string> posted() {
    std::lock_guard<std::mutex> g(layer_.m);
    return layer_.posted;
  }
  // Waits until everything kept was confirmed or refused.
  void settle() {
    for (int i = 0; i < 5000 && svr_outbox_waiting() > 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(svr_outbox_waiting(), 0u);
  }
  // Lets the outbox send what it holds and waits until all is confirmed.
  void flush() {
    svr_outbox_set_producer(7);
    settle();
  }
  // The broker confirms the oldest text it holds back.
  void confirm_one() {
    std::pair<mq_send_done, intptr_t> next;
    {
      std::lock_guard<std::mutex> g(layer_.m);
      ASSERT_FALSE(layer_.held.empty());
      next = layer_.held.front();
      layer_.held.erase(layer_.held.begin());
    }
    next.first(next.second, 1);
  }
  fake_layer layer_;
  std::string spool_;
};

using zovtest::count_of;

// The counts N of every "takes texts again; N were refused" line.
uint64_t refusals_told(const std::string &log) {
  return zovtest::sum_after(log, "takes texts again; ");
}

}  // namespace

// Every text kept was acknowledged to its device, so a full spool keeps
// them all and leaves new ones with their senders until the broker took the
// older ones.
TEST_F(OutboxTest, FullSpoolRefusesNewTextsAndKeepsTheOlderOnes) {
  ASSERT_EQ(svr_outbox_open(spool_, 1024), 1);
  std::vector<std::string> texts;
  for (int i = 0; i < 20; i++) {
    texts.push_back('"' + std::string(88, 'a' + i) + '"');
    // 98 bytes per record: ten fit in 1024.
    EXPECT_EQ(put(texts.back()), i < 10 ? 1 : 0) << i;
  }
  EXPECT_EQ(put(std::string(1020, 'x')), 0) << "a text larger than the bound";
  EXPECT_EQ(svr_outbox_waiting(), 10u);
  EXPECT_TRUE(log_has("it is full")) << log_text();

  // What the file holds is what the next run sends: the first ten, in order.
  svr_outbox_reset_for_test();
  ASSERT_EQ(svr_outbox_open(spool_, 1024), 1);
  EXPECT_EQ(put(texts[10]), 0) << "still full after a restart";
  flush();
  EXPECT_EQ(posted(), std::vector<std::string>(texts.begin(), texts.begin() + 10));
  EXPECT_EQ(put(texts[10]), 1) << "room again once the broker took the older ones";
  settle();
  EXPECT_TRUE(log_has("takes texts again; 1 were refused")) << log_text();
  EXPECT_TRUE(spool_waiting_texts(spool_).empty());
}

// Texts are JSON, with or without their terminating zero: a record whose
// text is not one whole JSON value is damage (a length that cuts its text
// short, or takes in the records after it), and the records after it count.
TEST_F(OutboxTest, FileLeftByAnEarlierRun) {
  const std::string a = "{\"card_no\":\"1\"}", b = std::string("{\"b\":[1]}\0", 10), c = "[3]";
  // b's length reaching over c to the end of the file.
  std::string swallowing = record_bytes(b, "WAIT");
  swallowing[0] = static_cast<char>(b.size() + record_bytes(c, "WAIT").size());
  const std::string d = '"' + std::string(30, 'd') + '"';
  // Settled records past the first block: a hole punched up to the first
  // waiting record frees that block and zeros the rest.
  const std::string settled = record_bytes('"' + std::string(5000, 's') + '"', "DONE");
  struct row {
    const char *name;
    std::string bytes;
    std::vector<std::string> sent;
    bool cut;
    size_t punched = 0;  // bytes at the start given back as a hole
  };
  const row rows[] = {
      {"empty", "", {}, false},
      {"a hole punched over settled records", settled + record_bytes(a, "WAIT"), {a}, false, settled.size()},
      {"waiting and done", record_bytes(a, "WAIT") + record_bytes(c, "DONE") + record_bytes(b, "WAIT"), {a, b}, false},
      {"last record cut short", record_bytes(a, "WAIT") + record_bytes(b, "WAIT").substr(0, 9), {a}, true},
      {"head cut short", record_bytes(a, "WAIT") + "\x03\x00", {a}, true},
      {"length past the end", record_bytes(a, "WAIT") + record_bytes(b, "WAIT").replace(0, 1, "\x7f"), {a}, true},
      {"state not known", record_bytes(a, "WAIT") + record_bytes(b, "WOOT") + record_bytes(c, "WAIT"), {a, c}, true},
      {"length too long in the middle",
       record_bytes(a, "WAIT") + record_bytes(b, "WAIT").replace(0, 1, "\x0d") + record_bytes(c, "WAIT") +
           record_bytes(a, "DONE") + record_bytes(b, "WAIT"),
       {a, c, b},
       true},
      {"garbage between records", record_bytes(a, "WAIT") + "xyzzy" + record_bytes(c, "WAIT"), {a, c}, true},
      {"length that cuts the text short",
       record_bytes(a, "WAIT") + record_bytes(b, "WAIT").replace(0, 1, "\x04") + record_bytes(c, "WAIT"),
       {a, c},
       true},
      {"length that takes in the records after it",
       record_bytes(a, "WAIT") + swallowing + record_bytes(c, "WAIT"),
       {a, c},
       true},
      // The byte taken in (the next length's 32) reads as a blank after the
      // JSON value: the next record's head inside it gives it away.
      {"length that takes in a blank byte of the next head",
       record_bytes("[2]", "WAIT").replace(0, 1, "\x04") + record_bytes(d, "WAIT") + record_bytes(a, "WAIT"),
       {d, a},
       true},
      {"a text that is not JSON",
       record_bytes(a, "WAIT") + record_bytes("c", "WAIT") + record_bytes(c, "WAIT"),
       {a, c},
       true},
      {"a zeroed record ahead of the first",
       std::string(record_bytes(c, "WAIT").size(), '\0') + record_bytes(a, "WAIT"),
       {a},
       true},
      {"zeros that no hole freed", std::string(300, '\0') + record_bytes(a, "WAIT"), {a}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const size_t damage_lines = count_of(log_text(), "are not whole records, skipped");
    svr_outbox_reset_for_test();
    {
      std::lock_guard<std::mutex> g(layer_.m);
      layer_.posted.clear();
    }
    std::ofstream(spool_, std::ios::binary | std::ios::trunc) << r.bytes;
    if (r.punched) {
      ASSERT_TRUE(zovtest::punch_hole(spool_, r.punched));
    }
    ASSERT_EQ(svr_outbox_open(spool_, 1 << 20), 1);
    EXPECT_EQ(svr_outbox_waiting(), r.sent.size());
    flush();
    EXPECT_EQ(posted(), r.sent);
    // One line for each file with damage: the log holds those of the rows before.
    EXPECT_EQ(count_of(log_text(), "are not whole records, skipped") - damage_lines, r.cut ? 1u : 0u);
    EXPECT_TRUE(spool_waiting_texts(spool_).empty());
    svr_outbox_set_producer(-1);
  }
}

namespace {

std::string file_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

// What the file holds, byte for byte, as the spool takes texts, marks them
// confirmed and tidies up: damage a previous run left is written away (or
// cut off at the end), settled records ahead of the first waiting one go
// once they lie past 4 MiB, and a file with nothing waiting is emptied once
// it is past 1 MiB. A mark that lands beside its record would confirm the
// wrong text after a restart.
TEST_F(OutboxTest, FileHoldsTheRecordsAsTheyAreKeptConfirmedAndTidied) {
  const std::string a = "1", b = std::string("{\"b\":[1]}\0", 10), c = "\"c\"";
  struct row {
    const char *name;
    std::string left, after;
  };
  const row rows[] = {
      {"whole", record_bytes(a, "WAIT") + record_bytes(c, "DONE") + record_bytes(b, "WAIT"),
       record_bytes(a, "WAIT") + record_bytes(c, "DONE") + record_bytes(b, "WAIT")},
      {"damage between records", record_bytes(a, "WAIT") + "xyzzy" + record_bytes(c, "WAIT"),
       record_bytes(a, "WAIT") + record_bytes(c, "WAIT")},
      {"damaged record before a settled one",
       record_bytes(a, "WAIT") + record_bytes(b, "WAIT").replace(0, 1, "\x0e") + record_bytes(c, "DONE") +
           record_bytes(b, "WAIT"),
       record_bytes(a, "WAIT") + record_bytes(b, "WAIT")},
      {"cut short at the end", record_bytes(a, "WAIT") + record_bytes(b, "WAIT").substr(0, 9), record_bytes(a, "WAIT")},
      {"nothing waits", record_bytes(a, "DONE") + record_bytes(c, "DONE"), ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    svr_outbox_reset_for_test();
    std::ofstream(spool_, std::ios::binary | std::ios::trunc) << r.left;
    ASSERT_EQ(svr_outbox_open(spool_, 1 << 24), 1);
    EXPECT_EQ(file_bytes(spool_), r.after);
  }

  svr_outbox_reset_for_test();
  std::remove(spool_.c_str());
  ASSERT_EQ(svr_outbox_open(spool_, 1 << 24), 1);
  {
    std::lock_guard<std::mutex> g(layer_.m);
    layer_.hold = true;
  }
  svr_outbox_set_producer(7);
  ASSERT_EQ(put("x"), 1);
  confirm_one();
  EXPECT_EQ(file_bytes(spool_), record_bytes("x", "DONE")) << "emptied below 1 MiB";

  std::vector<std::string> big;
  std::string expected = record_bytes("x", "DONE");
  for (char ch = '1'; ch <= '5'; ch++) {
    big.push_back(std::string(1 << 20, ch));
    ASSERT_EQ(put(big.back()), 1);
    expected += record_bytes(big.back(), "WAIT");
  }
  ASSERT_EQ(put("six"), 1);
  expected += record_bytes("six", "WAIT");
  EXPECT_TRUE(file_bytes(spool_) == expected) << "the texts as kept";
  for (int i = 0; i < 4; i++) confirm_one();
  EXPECT_TRUE(file_bytes(spool_) == record_bytes(big[4], "WAIT") + record_bytes("six", "WAIT"))
      << "settled records past 4 MiB ahead of the first waiting one stay";
  confirm_one();
  EXPECT_TRUE(file_bytes(spool_) == record_bytes(big[4], "DONE") + record_bytes("six", "WAIT"))
      << "a mark after the rewrite missed its record";
  confirm_one();
  EXPECT_EQ(file_bytes(spool_), "") << "not emptied past 1 MiB with nothing waiting";
  EXPECT_EQ(svr_outbox_waiting(), 0u);
  std::lock_guard<std::mutex> g(layer_.m);
  layer_.hold = false;
}

// Texts posted while the link goes down come back to waiting and go out
// again in their order once it is back; so does a text the broker refuses,
// offered alone until the broker takes it, the later ones after it. A sender
// is never told the broker's answer: kept is kept.
TEST_F(OutboxTest, LostLinkAndRefusedTextsAreSentAgainInOrder) {
  ASSERT_EQ(svr_outbox_open(spool_, 1 << 20), 1);
  svr_outbox_set_producer(7);
  EXPECT_EQ(put("one"), 1);
  settle();
  set_layer(false, 1);
  EXPECT_EQ(put("two"), 1) << "kept while the link is down";
  EXPECT_EQ(put("three"), 1);
  EXPECT_EQ(svr_outbox_waiting(), 2u);
  set_layer(true, 1);
  settle();
  EXPECT_EQ(put("four"), 1);
  settle();
  EXPECT_EQ(posted(), (std::vector<std::string>{"one", "two", "three", "four"}));

  set_layer(true, 0);
  EXPECT_EQ(put("refused"), 1);
  EXPECT_EQ(put("five"), 1);
  auto tries = [this] {
    std::vector<std::string> p = posted();
    return std::count(p.begin(), p.end(), "refused");
  };
  for (int i = 0; i < 1000 && tries() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(tries(), 3) << "a refused text is offered again";
  EXPECT_EQ(svr_outbox_waiting(), 2u);
  set_layer(true, 1);
  settle();
  std::vector<std::string> p = posted();
  // "five" may have gone out once beside "refused" before the first refusal
  // came back; after that only "refused" is offered, until it is taken.
  ASSERT_GE(p.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(p.end() - 2, p.end()), (std::vector<std::string>{"refused", "five"}));
  EXPECT_LE(std::count(p.begin(), p.end(), "five"), 2);
  const std::string log = log_text();
  size_t failed = 0;
  for (size_t at = log.find("mq_producer_send() failed"); at != std::string::npos;
       at = log.find("mq_producer_send() failed", at + 1))
    failed++;
  EXPECT_EQ(failed, 1u) << "one line per run of refusals\n" << log;
  EXPECT_TRUE(log_has("the broker takes texts again after")) << log;
  {
    std::lock_guard<std::mutex> g(layer_.m);
    layer_.posted.clear();
  }

  // Taken in hand, then lost with the link before the broker confirmed it.
  set_layer(true, -1);
  EXPECT_EQ(put("six"), 1);
  EXPECT_EQ(svr_outbox_waiting(), 1u);
  set_layer(true, 1);
  settle();
  EXPECT_EQ(posted(), (std::vector<std::string>{"six", "six"}));
  EXPECT_TRUE(spool_waiting_texts(spool_).empty());
}

// A spool held at its bound by a slow broker takes a text each time the
// broker confirms one and refuses the next: its refusals are logged at most
// once a second, and every one of them is counted in a later line.
TEST_F(OutboxTest, SpoolHeldAtItsBoundLogsItsRefusalsAtMostOnceASecond) {
  ASSERT_EQ(svr_outbox_open(spool_, 1024), 1);
  {
    std::lock_guard<std::mutex> g(layer_.m);
    layer_.hold = true;
  }
  svr_outbox_set_producer(7);
  const std::string text(90, 't');  // 98 bytes per record: ten fit in 1024
  for (int i = 0; i < 10; i++) ASSERT_EQ(put(text), 1) << i;
  uint64_t refused = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(put(text), 0) << i;
    refused++;
    confirm_one();
    EXPECT_EQ(put(text), 1) << i;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  std::string log = log_text();
  EXPECT_LE(count_of(log, "it is full"), static_cast<size_t>(1 + seconds)) << log;
  EXPECT_LE(count_of(log, "takes texts again"), static_cast<size_t>(1 + seconds)) << log;

  // Once the second is up a refusal is told again, and the text taken after
  // it brings the count of every refusal not yet told.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(put(text), 0);
  refused++;
  confirm_one();
  EXPECT_EQ(put(text), 1);
  log = log_text();
  EXPECT_EQ(refusals_told(log), refused) << log;
  {
    std::lock_guard<std::mutex> g(layer_.m);
    layer_.hold = false;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> g(layer_.m);
      if (layer_.held.empty()) break;
    }
    confirm_one();
  }
}

// Without a general link nothing will ever keep a text: the question and
// the text agree that the sender goes on without it, instead of holding it
// back for good (told once).
TEST_F(OutboxTest, WithoutALinkTheQuestionAndTheTextsLetTheSenderGoOn) {
  svr_outbox_reset_for_test();
  EXPECT_EQ(svr_outbox_has_room(100), 1);
  EXPECT_EQ(put("one"), -1);
  EXPECT_EQ(put("two"), -1);
  EXPECT_EQ(svr_outbox_has_room(100), 1);
  EXPECT_EQ(count_of(log_text(), "no general link is configured: texts for the message queue are given up"), 1u)
      << log_text();
}

// A disk that fails every mark "done" (the broker confirmed, the file does
// not say so): one line a second with the count, never a line per text, and
// the texts whose mark failed are sent again by the next start.
TEST_F(OutboxTest, FailedMarksAreCountedOnceASecondAndSentAgainAtTheNextStart) {
  ASSERT_EQ(svr_outbox_open(spool_, 1 << 20), 1);
  svr_outbox_set_producer(7);
  svr_spool_file_fail_marks_for_test(true);
  std::vector<std::string> texts;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; i++) {
    texts.push_back("{\"n\":" + std::to_string(i) + "}");
    ASSERT_EQ(put(texts.back()), 1);
  }
  settle();
  // The count left over is told once its second is up.
  auto told = [](const std::string &log) { return zovtest::sum_after(log, "marking "); };
  for (int i = 0; i < 500 && told(log_text()) < texts.size(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  svr_spool_file_fail_marks_for_test(false);
  const std::string log = log_text();
  EXPECT_EQ(told(log), texts.size()) << log;
  EXPECT_LE(count_of(log, "the next start sends them again"), static_cast<size_t>(2 + seconds)) << log;

  svr_outbox_reset_for_test();
  {
    std::lock_guard<std::mutex> g(layer_.m);
    layer_.posted.clear();
  }
  ASSERT_EQ(svr_outbox_open(spool_, 1 << 20), 1);
  flush();
  EXPECT_EQ(posted(), texts);
}

// The room question of a sender that asks before it acknowledges (the
// parking pushes) under a file-size limit that texts the broker took fill:
// their room is given back and the answer is yes, whatever the file's size;
// it is no only while waiting texts fill the room.
TEST_F(OutboxTest, RoomQuestionGivesBackTheRoomOfConfirmedTexts) {
  ASSERT_EQ(svr_outbox_open(spool_, 1 << 20), 1);
  svr_outbox_set_producer(7);
  const std::string text = '"' + std::string(90, 't') + '"';  // 100 bytes a record
  zovtest::FileSizeLimit limit(4096);
  ASSERT_TRUE(limit.ok());
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(svr_outbox_has_room(text.size()), 1) << i;
    ASSERT_EQ(put(text), 1) << i;
    settle();
  }
  set_layer(false, 1);
  int kept = 0;
  while (kept < 100 && svr_outbox_has_room(text.size()) == 1) {
    ASSERT_EQ(put(text), 1);
    kept++;
  }
  EXPECT_EQ(kept, 40) << "waiting texts fill the room, and only they";
  set_layer(true, 1);
  settle();
  EXPECT_EQ(svr_outbox_has_room(text.size()), 1);
}

// The spool's file is deleted where its name's link points, and the folder
// with it: the spool cannot write what it holds anew, refuses texts and says
// why; once the folder is back it writes them there and takes texts again.
TEST_F(OutboxTest, SpoolThatCannotBeWrittenAnewSaysWhy) {
  const fs::path disk = dir_ / "disk";
  ASSERT_TRUE(fs::create_directory(disk));
  fs::create_symlink(disk / "mq_spool.bin", spool_);
  ASSERT_EQ(svr_outbox_open(spool_, 1 << 20), 1);
  ASSERT_EQ(put("[1]"), 1);
  ASSERT_EQ(put("[2]"), 1);
  fs::remove_all(disk);
  EXPECT_EQ(put("[3]"), 0);
  EXPECT_TRUE(log_has("cannot be written anew (No such file or directory)")) << log_text();

  ASSERT_TRUE(fs::create_directory(disk));
  EXPECT_EQ(put("[3]"), 1);
  EXPECT_TRUE(log_has("the 2 texts it holds were written anew")) << log_text();
  EXPECT_EQ(spool_waiting_texts((disk / "mq_spool.bin").string()), (std::vector<std::string>{"[1]", "[2]", "[3]"}));
}
