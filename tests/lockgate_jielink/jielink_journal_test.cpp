// The plugin's journal: each push is in jielink_journal.bin before the
// platform hears it arrived, settled there once handed over, and what an
// earlier run left waiting is taken back at the start, in order, past a
// record cut short and damaged bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "jielink_env.h"

using jielinksim::Picture;
using jielinksim::Platform;

namespace {

const char OK_REPLY[] = R"({"code":0, "msg":""})";

uint32_t fnv1a(const std::string &bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

std::string u32le(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// One record of the journal, written as the plugin writes it.
std::string journal_record(const char *state, int type, const std::string &ip, uint16_t port, const std::string &body) {
  std::string payload;
  payload += static_cast<char>(type);
  payload += '\0';
  payload += static_cast<char>(port & 0xff);
  payload += static_cast<char>(port >> 8);
  payload += ip + std::string(16 - ip.size(), '\0');
  payload += body;
  return u32le(static_cast<uint32_t>(payload.size())) + state + u32le(fnv1a(payload)) + payload;
}

struct JournalRecord {
  std::string state;
  int type = 0;
  std::string ip;
  uint16_t port = 0;
  std::string body;
};

// The records of a journal file as a reader that checks every one sees
// them; stops at the first that does not check out.
std::vector<JournalRecord> read_journal(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<JournalRecord> out;
  size_t pos = 0;
  while (pos + 12 <= all.size()) {
    uint32_t len = 0, check = 0;
    for (int i = 3; i >= 0; i--) {
      len = len << 8 | static_cast<unsigned char>(all[pos + i]);
      check = check << 8 | static_cast<unsigned char>(all[pos + 8 + i]);
    }
    if (len < 20 || len > all.size() - pos - 12) break;
    std::string payload = all.substr(pos + 12, len);
    if (fnv1a(payload) != check) break;
    JournalRecord r;
    r.state = all.substr(pos + 4, 4);
    r.type = static_cast<unsigned char>(payload[0]);
    r.port =
        static_cast<uint16_t>(static_cast<unsigned char>(payload[2]) | static_cast<unsigned char>(payload[3]) << 8);
    r.ip = payload.substr(4, 16).c_str();
    r.body = payload.substr(20);
    out.push_back(r);
    pos += 12 + len;
  }
  return out;
}

std::string entry_body(const Platform &sim, const std::string &plate, const char *picture = "/pic/in.jpg",
                       size_t pad = 0) {
  return R"({"inRecordId":"in-)" + plate +
         R"(","parkId":"P1","inDeviceId":"dev-in","inDeviceName":"east","inTime":"08:00","inImage":")" +
         sim.url(picture) + R"(","plateNumber":")" + plate + R"(","plateColor":"blue","pad":")" +
         std::string(pad, 'x') + R"("})";
}

std::string exit_body(const Platform &sim, const std::string &plate) {
  return R"({"outRecordId":"out-1","inRecordId":"in-1","parkId":"P1","outDeviceId":"dev-out","inDeviceId":"dev-in","outDeviceName":"west","inDeviceName":"east","outTime":"09:00","inTime":"08:00","inImage":")" +
         sim.url("/pic/in.jpg") + R"(","outImage":")" + sim.url("/pic/in.jpg") + R"(","plateNumber":")" + plate +
         R"(","plateColor":"blue"})";
}

std::string plate_of(const Captured &c) {
  json_object *rec = json_tokener_parse(c.text.c_str());
  const char *v = rec ? json_object_get_field_string(rec, "plate_number") : nullptr;
  std::string plate = v ? v : "<none>";
  json_object_put(rec);
  return plate;
}

// The plates handed over to s, in order (data callbacks only).
std::vector<std::string> plates(const std::vector<Captured> &calls) {
  std::vector<std::string> out;
  for (const Captured &c : calls)
    if (c.cb == "data") out.push_back(plate_of(c));
  return out;
}

// A test whose files must be in the folder before the plugin's first start
// runs in a process of its own: gtest's threadsafe death test runs the
// program again for this test alone, where `body` starts the plugin afresh.
template <class F>
void in_a_fresh_process(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

// The layout is fixed: an earlier run's file must read the same in the next.
TEST(JieLinkJournal, RecordLayout) {
  const char pinned[] =
      "\x1b\x00\x00\x00"
      "WAIT"
      "\x75\x69\x4a\xac"
      "\x01\x00\x34\x12"
      "127.0.0.1\0\0\0\0\0\0\0"
      "{\"a\":1}";
  EXPECT_EQ(journal_record("WAIT", 1, "127.0.0.1", 0x1234, "{\"a\":1}"), std::string(pinned, sizeof pinned - 1));
}

// What an earlier run acknowledged and did not hand over is handed over
// once the objects are made, in its order; what it settled, a record cut
// short at the end and damaged bytes are not. The file then holds only what
// was taken back, settled once handed over.
static void records_an_earlier_run_left() {
  Platform sim("127.0.0.1");
  sim.set_picture("/pic/in.jpg", {"picture", 200, "", false});
  auto rec = [&](const char *state, int type, const std::string &body) {
    return journal_record(state, type, sim.ip(), 40000, body);
  };
  std::string damaged = rec("WAIT", 1, entry_body(sim, "DAMAGED"));
  damaged[damaged.size() - 5] ^= 0x20;
  const std::string cut = rec("WAIT", 1, entry_body(sim, "CUT"));
  const std::string file = rec("WAIT", 1, entry_body(sim, "A")) + rec("DONE", 1, entry_body(sim, "SETTLED")) +
                           rec("WAIT", 2, exit_body(sim, "C")) + "xyzzy" + damaged + rec("WAIT", 3, "not JSON") +
                           rec("WAIT", 1, entry_body(sim, "E")) + cut.substr(0, cut.size() - 5);
  auto &env = JieLinkEnv::get({{"jielink_journal.bin", file}}, true);
  lockgate_server *s = env.make_server(sim);
  // Nothing is handed over before the module says its objects are made.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(wait_calls(s, 0).empty());
  env.start();
  auto got = wait_calls(s, 6);
  EXPECT_EQ(plates(got), (std::vector<std::string>{"A", "C", "E"})) << env.log_text();
  // A push after them comes after them.
  EXPECT_EQ(sim.push(env.listener_port, "/api/park/carin", entry_body(sim, "NEW")).body, OK_REPLY);
  got = wait_calls(s, 8);
  EXPECT_EQ(plates(got), (std::vector<std::string>{"A", "C", "E", "NEW"}));
  const std::string log = env.log_text();
  EXPECT_NE(log.find("bytes are not whole records, skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("3 records acknowledged by an earlier run are taken back"), std::string::npos) << log;

  std::vector<JournalRecord> now;
  for (int i = 0; i < 500; i++) {
    now = read_journal(env.svc.path("jielink_journal.bin"));
    if (now.size() == 4 && now.back().state == "DONE") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(now.size(), 4u);
  for (const JournalRecord &r : now) EXPECT_EQ(r.state, "DONE") << r.body;
  EXPECT_EQ(now[1].type, 2);
  EXPECT_EQ(now[1].body, exit_body(sim, "C"));
  s->func->destroy(s);
}

TEST(JieLinkJournal, RecordsAnEarlierRunLeftAreHandedOverOnce) {
  in_a_fresh_process([] { records_an_earlier_run_left(); });
}

// A push is in the file, as it came, before its answer; it is settled once
// its text was handed over.
TEST(JieLinkJournal, PushIsWrittenBeforeItsAnswerAndSettledOnceHandedOver) {
  auto &env = JieLinkEnv::get();
  Platform sim("127.0.0.3");
  sim.set_picture("/pic/in.jpg", {"picture", 200, "", false});
  sim.set_picture("/pic/held.jpg", {"held", 200, "", true});
  lockgate_server *s = env.make_server(sim);
  const std::string held = entry_body(sim, "HELD", "/pic/held.jpg"), next = exit_body(sim, "NEXT");
  ASSERT_EQ(sim.push(env.listener_port, "/api/park/carin", held).body, OK_REPLY);
  for (int i = 0; i < 1000 && sim.held_count() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sim.held_count(), 1);
  ASSERT_EQ(sim.push(env.listener_port, "/api/park/carout", next).body, OK_REPLY);
  // The tests before this one in the process may have left theirs.
  auto ours = [&] {
    std::vector<JournalRecord> out;
    for (JournalRecord &r : read_journal(env.svc.path("jielink_journal.bin")))
      if (r.body == held || r.body == next) out.push_back(r);
    return out;
  };
  std::vector<JournalRecord> now = ours();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].state, "WAIT");
  EXPECT_EQ(now[0].type, 1);
  EXPECT_EQ(now[0].ip, "127.0.0.3");
  EXPECT_NE(now[0].port, 0);
  EXPECT_EQ(now[0].body, held);
  EXPECT_EQ(now[1].state, "WAIT");
  EXPECT_EQ(now[1].type, 2);
  EXPECT_EQ(now[1].body, next);

  sim.release_held();
  EXPECT_EQ(plates(wait_calls(s, 4)), (std::vector<std::string>{"HELD", "NEXT"}));
  for (int i = 0; i < 500; i++) {
    now = ours();
    if (now.size() == 2 && now[1].state == "DONE") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].state, "DONE");
  EXPECT_EQ(now[1].state, "DONE");
  s->func->destroy(s);
}

// Records handed over leave the file: it does not grow with the records
// that ever passed through it.
TEST(JieLinkJournal, FileIsEmptiedOnceItsRecordsAreHandedOver) {
  auto &env = JieLinkEnv::get();
  Platform sim("127.0.0.4");
  sim.set_picture("/pic/in.jpg", {"picture", 200, "", false});
  lockgate_server *s = env.make_server(sim);
  const int n = 1500;  // some 1.7 MB of records in all
  for (int i = 0; i < n; i++)
    ASSERT_EQ(
        sim.push(env.listener_port, "/api/park/carin", entry_body(sim, "P" + std::to_string(i), "/pic/in.jpg", 1000))
            .body,
        OK_REPLY);
  ASSERT_EQ(wait_calls(s, 2 * n).size(), static_cast<size_t>(2 * n));
  EXPECT_LT(std::filesystem::file_size(env.svc.path("jielink_journal.bin")), 1024u * 1024u);
  s->func->destroy(s);
}

// Zeros are freed room only where a hole was punched at the file's start: a
// record zeroed in the middle (a disk fault) is damage, counted and said,
// and costs no record after it.
static void zeroed_record_is_counted_as_damage() {
  Platform sim("127.0.0.1");
  sim.set_picture("/pic/in.jpg", {"picture", 200, "", false});
  auto rec = [&](const char *state, const std::string &plate) {
    return journal_record(state, 1, sim.ip(), 40000, entry_body(sim, plate));
  };
  const std::string zeroed(rec("WAIT", "ZEROED").size(), '\0');
  auto &env = JieLinkEnv::get({{"jielink_journal.bin", rec("WAIT", "A") + zeroed + rec("WAIT", "C")}}, true);
  lockgate_server *s = env.make_server(sim);
  env.start();
  EXPECT_EQ(plates(wait_calls(s, 4)), (std::vector<std::string>{"A", "C"})) << env.log_text();
  const std::string log = env.log_text();
  EXPECT_NE(log.find(": " + std::to_string(zeroed.size()) + " bytes are not whole records, skipped"), std::string::npos)
      << log;
  s->func->destroy(s);
}

TEST(JieLinkJournal, ZeroedRecordIsCountedAsDamage) {
  in_a_fresh_process([] { zeroed_record_is_counted_as_damage(); });
}
