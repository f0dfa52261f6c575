// Process players over the test player program: every command and the text
// the program receives for it, process start, reuse and retirement, the
// fallback to an in-process player, replies, and peers that misbehave.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "clientsdk.h"
#include "player_fixture.h"
#include "support/files.h"

namespace {

constexpr int kType = 12;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// argv of a running process.
std::vector<std::string> cmdline(int pid) {
  std::string raw = zovtest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\0', pos);
    out.push_back(raw.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Polls pred until it holds or ms have passed; whether it held.
bool wait_for(const std::function<bool()> &pred, int ms) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool running(int pid) {
  return pid > 0 && kill(pid, 0) == 0;
}

int pid_of(handle_qk h) {
  cp_player_ref ref(h, nullptr);
  return ref ? clientplayer_process_pid(ref.player()) : 0;
}

bool is_process(handle_qk h) {
  cp_player_ref ref(h, nullptr);
  return ref && clientplayer_is_process(ref.player());
}

class PlayerProcess : public ::testing::Test {
 protected:
  TestPlayer full{"full"};
  std::string trace_path;
  std::vector<std::string> folders;  // made by SetUp, which a test may call again

  void SetUp() override {
    char dir[] = "/tmp/zovproc-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folders.push_back(dir);
    trace_path = std::string(dir) + "/trace";
    setenv("TEST_PLAYER_TRACE", trace_path.c_str(), 1);
    for (const char *knob : {"TEST_ZOVPLAYER_NO_CONNECT", "TEST_ZOVPLAYER_EXIT_AFTER", "TEST_ZOVPLAYER_STALL_AFTER",
                             "TEST_ZOVPLAYER_REPLY_DELAY_MS", "TEST_ZOVPLAYER_NOISE", "TEST_ZOVPLAYER_REPLY_33"})
      unsetenv(knob);
    clientplayer_process_set_program((service_dir() + "test_zovplayer").c_str());
    clientplayer_process_set_wait_ms(kProgramStartMs);
    clientplayer_process_set_random_retire(false);
    ASSERT_EQ(client_player_set_lib(kType, variant_path("full").c_str()), 1);
  }
  void TearDown() override {
    client_player_release_all_decode_process(1);
    unsetenv("TEST_PLAYER_TRACE");
    std::error_code ec;
    for (const std::string &f : folders) std::filesystem::remove_all(f, ec);
  }

  std::vector<std::string> pipe_lines() {
    std::vector<std::string> out;
    for (const std::string &l : lines_of(zovtest::read_file(trace_path)))
      if (l.rfind("pipe ", 0) == 0) out.push_back(l);
    return out;
  }
  // The next package the program took after the first `seen`, once it is in
  // the trace; with want_after, once the library's trace line that follows
  // it is in too. Only whole lines count: the program may be writing one.
  std::pair<std::string, std::string> next_package(size_t seen, bool want_after = false) {
    std::pair<std::string, std::string> got;
    wait_for(
        [&] {
          std::string text = zovtest::read_file(trace_path);
          auto all = lines_of(text.substr(0, text.rfind('\n') + 1));
          size_t n = 0;
          for (size_t k = 0; k < all.size(); k++) {
            if (all[k].rfind("pipe ", 0) != 0 || n++ != seen) continue;
            got = {all[k], ""};
            if (k + 1 < all.size() && all[k + 1].rfind("pipe ", 0) != 0) got.second = all[k + 1];
            return !want_after || !got.second.empty();
          }
          return false;
        },
        kProgramStartMs);
    return got;
  }
  // Returns once the program has carried out everything sent so far.
  void sync(handle_qk h) {
    int w = 0, hh = 0;
    client_player_get_video_size(h, &w, &hh);
  }
};

int kIndex = -1;
char kKey[64];
int kW, kH;

struct CodeRow {
  int code;
  std::function<intptr_t(handle_qk)> call;
  intptr_t result;
  std::string line;  // the package as the program took it
  int slot;          // the library member it reached (-1: none)
};

#define CALL(expr) [](handle_qk h) -> intptr_t { return intptr_t(expr); }
const client_player_rect kRect{1, 2, 3, 4};
const double kSrc[4] = {0.5, 1.25, 2, 3.75};

// clang-format off
const std::vector<CodeRow> kCodes = {
  {1, CALL(client_player_stop(h)), 1, "pipe 1", 8},
  {2, CALL(client_player_fast(h)), 1, "pipe 2", 10},
  {3, CALL(client_player_slow(h)), 1, "pipe 3", 13},
  {4, CALL(client_player_normal(h)), 1, "pipe 4", 12},
  {5, CALL(client_player_set_play_pos(h, -55)), 1, "pipe 5|-55", 14},
  {6, CALL(client_player_set_volume(h, 66)), 1, "pipe 6|66", 16},
  {7, CALL(client_player_play_sound(h)), 1, "pipe 7", 17},
  {8, CALL(client_player_stop_sound(h)), 1, "pipe 8", 18},
  {9, CALL(client_player_open_stream(h, "HD\x01\x02", 4, 2, 0x30201)), 1, "pipe 9|#48440102|#02000000|#01020300", 19},
  {10, CALL(client_player_input_data(h, "a|b", 3)), 1, "pipe 10|#617c62", 20},
  {11, CALL(client_player_close_stream(h)), 1, "pipe 11", 21},
  {12, CALL(client_player_one_by_one_f(h)), 1, "pipe 12", 26},
  {13, CALL(client_player_one_by_one_b(h)), 1, "pipe 13", 27},
  {14, CALL(client_player_set_played_time(h, 77)), 1, "pipe 14|77", 30},
  {15, CALL(client_player_set_played_frame(h, 9)), 1, "pipe 15|#09000000", 31},
  {16, CALL(client_player_set_stream_open_mode(h, 1)), 1, "pipe 16|1", 32},
  {17, CALL(client_player_set_display_buf(h, 6)), 1, "pipe 17|6", 34},
  {18, CALL(client_player_throw_b_frame(h, 1)), 1, "pipe 18|#01000000", 35},
  {19, CALL(client_player_cap_bmp(h, "a b.bmp")), 1, "pipe 19|a b.bmp", 39},
  {20, CALL(client_player_cap_jpeg(h, "c.jpg")), 1, "pipe 20|c.jpg", 40},
  {21, CALL(client_player_reset_buffer(h)), 1, "pipe 21", 42},
  {22, CALL(client_player_set_display_device(h, 2)), 1, "pipe 22|2", 47},
  {23, CALL(client_player_set_video_decrypt_key(h, "k\x01y", 3)), 1, "pipe 23|#6b0179", 50},
  {24, CALL(client_player_set_play_mode_rule(h, 4)), 1, "pipe 24|#04000000", 61},
  {27, CALL(client_player_pause(h, 1)), 1, "pipe 27|1", 9},
  {28, CALL(client_player_get_video_decrypt_key(h, kKey, sizeof kKey)), 1, "pipe 28", 51},
  {29, CALL(client_player_set_local_osd(h, 1, -2, 3, "osd text")), 1, "pipe 29|1|-2|3|osd text", -1},
  {30, CALL(client_player_add_ezoom(h, 0xABC, &kRect, 0, &kIndex)), 1, "pipe 30|0000000000000ABC|1-3-2-4", 53},
  {31, CALL(client_player_set_ezoom(h, 2, kRect)), 1, "pipe 31|1-3-2-4", 54},
  {32, CALL(client_player_remove_ezoom(h, 2)), 1, "pipe 32", 55},
  {33, CALL(client_player_get_video_size(h, &kW, &kH)), 1, "pipe 33", 41},
  {34, CALL(client_player_set_src_rect(h, kSrc)), 0, "pipe 34|0.500000-2.000000-1.250000-3.750000", 63},
  {35, CALL(client_player_set_frame_buf_size(h, 5, 6)), 0, "pipe 35|5|6", 64},
  {36, CALL(client_player_max_fast_no_lost_frame(h)), 1, "pipe 36", 11},
  {37, CALL(client_player_set_play_pos_by_real_timestamp(h, 1234)), 1, "pipe 37|1234", 77},
};
// clang-format on

TEST_F(PlayerProcess, FirstCreateStartsOneProcessAndEachCodeReachesItsMember) {
  handle_qk h = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(h));
  int pid = pid_of(h);
  ASSERT_TRUE(running(pid));
  std::vector<std::string> argv = cmdline(pid);
  ASSERT_EQ(argv.size(), 4u);
  // Socket names are numbered through the process: 1 for the first player
  // process, and so on (a repeated run of this test in one process goes on
  // counting).
  const std::string command_prefix = "/mutiproc_command_";
  const size_t at = argv[1].rfind(command_prefix);
  ASSERT_NE(at, std::string::npos) << argv[1];
  const long seq = atol(argv[1].c_str() + at + command_prefix.size());
  EXPECT_GE(seq, 1) << argv[1];
  EXPECT_EQ(argv[1].substr(at), command_prefix + std::to_string(seq)) << argv[1];
  EXPECT_LT(argv[1].size(), 108u);
  EXPECT_EQ(argv[2], variant_path("full"));
  EXPECT_EQ(argv[3], std::to_string(kType));
  struct stat st {};
  ASSERT_EQ(stat(argv[1].substr(0, argv[1].rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(next_package(0).first, "pipe 25|" + variant_path("full") + "|" + std::to_string(kType));

  EXPECT_EQ(client_player_play(h, 0x1234), 1);
  auto play = next_package(1, true);
  std::string data_name = argv[1].substr(0, at) + "/mutiproc_" + std::to_string(seq + 1);
  EXPECT_EQ(play.first, "pipe 0|" + data_name + "|0000000000001234");
  EXPECT_EQ(play.second.substr(0, 2), "7 ");

  size_t seen = 2;
  kIndex = -1;
  for (const CodeRow &row : kCodes) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(row.call(h), row.result);
    auto got = next_package(seen++, row.slot >= 0);
    EXPECT_EQ(got.first, row.line);
    if (row.slot >= 0) {
      EXPECT_EQ(got.second.substr(0, got.second.find(' ')), std::to_string(row.slot));
    }
  }
  EXPECT_EQ(kIndex, 0);  // set by add_ezoom, left by set_ezoom and remove_ezoom
  EXPECT_EQ(client_player_destroy(h), 1);
  EXPECT_EQ(next_package(seen).first, "pipe 26|1");
}

TEST_F(PlayerProcess, ADestroyedPlayersProcessServesTheNextAndItsDataSocketReconnects) {
  handle_qk a = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(a));
  int pid = pid_of(a);
  ASSERT_EQ(client_player_play(a, 1), 1);
  EXPECT_EQ(client_player_input_data(a, "x", 1), 1);
  std::string first_play = next_package(1).first;
  EXPECT_EQ(client_player_destroy_ex(a, 0), 1);
  // Media data after the destroy no longer has a socket.
  EXPECT_EQ(client_player_input_data(a, "x", 1), 0);

  handle_qk b = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(b));
  EXPECT_EQ(pid_of(b), pid);
  ASSERT_EQ(client_player_play(b, 1), 1);
  EXPECT_EQ(client_player_input_data(b, "yz", 2), 1);
  std::vector<std::string> seen;
  for (size_t i = 0; i < 7; i++) seen.push_back(next_package(i).first);
  std::sort(seen.begin() + 1, seen.end());  // data and commands race
  EXPECT_EQ(seen[0].substr(0, 8), "pipe 25|");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), first_play), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "pipe 26|0"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "pipe 10|#78"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "pipe 10|#797a"), 1);
  EXPECT_EQ(client_player_destroy(b), 1);
  EXPECT_TRUE(running(pid));
}

TEST_F(PlayerProcess, WithoutAProgramThatConnectsThePlayerIsMadeInProcess) {
  clientplayer_process_set_wait_ms(300);
  struct Case {
    const char *name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"missing program", [] { clientplayer_process_set_program((service_dir() + "no_such_player").c_str()); }},
      {"relative program", [] { clientplayer_process_set_program("test_zovplayer"); }},
      {"never connects", [] { setenv("TEST_ZOVPLAYER_NO_CONNECT", "1", 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    handle_qk h = client_player_create_ex(kType, 1);
    ASSERT_NE(h, -1);
    EXPECT_FALSE(is_process(h));
    EXPECT_EQ(client_player_get_type(h), kType);
    EXPECT_EQ(client_player_stop(h), 1);  // the library's own member
    EXPECT_EQ(client_player_destroy(h), 1);
    SetUp();
    clientplayer_process_set_wait_ms(300);
  }
}

TEST_F(PlayerProcess, AProcessThatExitsIsMarkedDeadAndEndedWithItsPlayer) {
  setenv("TEST_ZOVPLAYER_EXIT_AFTER", "3", 1);  // 25, 0, one more
  handle_qk h = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(h));
  int pid = pid_of(h);
  ASSERT_EQ(client_player_play(h, 1), 1);
  // The first stop is the program's last command; once it has gone, a stop
  // fails.
  int stops = 0;
  EXPECT_TRUE(wait_for([&] { return stops++, client_player_stop(h) == 0; }, kProgramStartMs));
  EXPECT_GE(stops, 2);
  EXPECT_EQ(client_player_input_data(h, "x", 1), 0);
  EXPECT_EQ(client_player_destroy(h), 1);
  EXPECT_FALSE(running(pid));  // reaped, not a zombie
  unsetenv("TEST_ZOVPLAYER_EXIT_AFTER");
  handle_qk next = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(next));
  EXPECT_NE(pid_of(next), pid);
  EXPECT_EQ(client_player_destroy(next), 1);
}

TEST_F(PlayerProcess, AFailedPlayLeavesThePlayerWithAnEndedProcess) {
  // The program leaves after the second player's create: the first play made
  // the data socket, the second finds it and fails.
  setenv("TEST_ZOVPLAYER_EXIT_AFTER", "4", 1);
  handle_qk a = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(a));
  int pid = pid_of(a);
  ASSERT_EQ(client_player_play(a, 1), 1);
  EXPECT_EQ(client_player_destroy(a), 1);
  handle_qk b = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(b));
  ASSERT_EQ(pid_of(b), pid);
  EXPECT_EQ(client_player_play(b, 1), 0);
  EXPECT_FALSE(running(pid));
  EXPECT_EQ(client_player_stop(b), 0);
  EXPECT_EQ(client_player_input_data(b, "x", 1), 0);
  EXPECT_EQ(client_player_destroy(b), 1);
  unsetenv("TEST_ZOVPLAYER_EXIT_AFTER");
  handle_qk c = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(c));
  EXPECT_NE(pid_of(c), pid);
  EXPECT_EQ(client_player_play(c, 1), 1);
  EXPECT_EQ(client_player_destroy(c), 1);
}

TEST_F(PlayerProcess, ReleaseAllEndsIdleProcessesOrEveryProcess) {
  handle_qk busy = client_player_create_ex(kType, 1);
  handle_qk idle = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(busy));
  ASSERT_TRUE(is_process(idle));
  int busy_pid = pid_of(busy), idle_pid = pid_of(idle);
  ASSERT_NE(busy_pid, idle_pid);
  EXPECT_EQ(client_player_destroy(idle), 1);
  EXPECT_TRUE(running(idle_pid));

  EXPECT_EQ(client_player_release_all_decode_process(0), 1);
  EXPECT_FALSE(running(idle_pid));
  EXPECT_TRUE(running(busy_pid));
  EXPECT_EQ(client_player_stop(busy), 1);

  EXPECT_EQ(client_player_release_all_decode_process(1), 1);
  EXPECT_FALSE(running(busy_pid));
  // The player keeps a record that is ended, not freed: its calls fail.
  EXPECT_EQ(client_player_stop(busy), 0);
  EXPECT_EQ(client_player_play(busy, 1), 0);
  int w = 7, hh = 8;
  EXPECT_EQ(client_player_get_video_size(busy, &w, &hh), 0);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(client_player_destroy(busy), 1);

  handle_qk fresh = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(fresh));
  EXPECT_NE(pid_of(fresh), busy_pid);
  EXPECT_EQ(client_player_destroy(fresh), 1);
}

TEST_F(PlayerProcess, RepliesAreTakenWithinTheirWaitAndCutToTheirSlot) {
  std::string long_text(300, 'w');
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, std::string>> env;
    int result;
    int w, h;
    bool times_out = false;
  };
  const Case cases[] = {
      {"plain", {{"TEST_ZOVPLAYER_REPLY_33", "640-480"}}, 1, 640, 480},
      {"after other packages", {{"TEST_ZOVPLAYER_REPLY_33", "640-480"}, {"TEST_ZOVPLAYER_NOISE", "50"}}, 1, 640, 480},
      {"too late",
       {{"TEST_ZOVPLAYER_REPLY_33", "640-480"}, {"TEST_ZOVPLAYER_REPLY_DELAY_MS", "1500"}},
       0,
       -1,
       -1,
       true},
      {"not a size", {{"TEST_ZOVPLAYER_REPLY_33", "wide"}}, 0, -1, -1},
      {"negative numbers", {{"TEST_ZOVPLAYER_REPLY_33", "-5--7"}}, 0, -1, -1},
      {"a negative height", {{"TEST_ZOVPLAYER_REPLY_33", "640--480"}}, 0, -1, -1},
      {"overflowing digits", {{"TEST_ZOVPLAYER_REPLY_33", "99999999999-480"}}, 0, -1, -1},
      {"an overflowing height", {{"TEST_ZOVPLAYER_REPLY_33", "640-4294967776"}}, 0, -1, -1},
      {"no height", {{"TEST_ZOVPLAYER_REPLY_33", "640-"}}, 0, -1, -1},
      {"bytes after the size", {{"TEST_ZOVPLAYER_REPLY_33", "640-480x"}}, 0, -1, -1},
      {"the largest size", {{"TEST_ZOVPLAYER_REPLY_33", "999999999-0"}}, 1, 999999999, 0},
      {"over its slot", {{"TEST_ZOVPLAYER_REPLY_33", long_text}}, 0, -1, -1},
      {"endless other packages", {{"TEST_ZOVPLAYER_NOISE", "100000000"}}, 0, -1, -1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    client_player_release_all_decode_process(1);
    for (auto &[k, v] : c.env) setenv(k, v.c_str(), 1);
    clientplayer_process_set_wait_ms(kProgramStartMs);
    handle_qk h = client_player_create_ex(kType, 1);
    ASSERT_TRUE(is_process(h));
    // The reply's wait: short only where the reply is meant not to come in
    // time, so that a busy machine cannot make a good reply late.
    clientplayer_process_set_wait_ms(c.times_out ? 400 : kProgramStartMs);
    int w = -1, hh = -1;
    EXPECT_EQ(client_player_get_video_size(h, &w, &hh), c.result);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(hh, c.h);
    char small[8];
    memset(small, 'x', sizeof small);
    if (c.result == 1) {
      EXPECT_EQ(client_player_get_video_decrypt_key(h, small, sizeof small), 1);
      EXPECT_LT(strnlen(small, sizeof small), sizeof small);
    }
    EXPECT_EQ(client_player_destroy(h), 1);
    for (auto &[k, v] : c.env) unsetenv(k);
  }
}

// A playing process player whose program stops reading after its create and
// play, fed until a data write times out; its handle, or -1.
handle_qk stalled_player(int *pid) {
  setenv("TEST_ZOVPLAYER_STALL_AFTER", "2", 1);  // 25 and 0
  handle_qk h = client_player_create_ex(kType, 1);
  *pid = pid_of(h);
  if (!is_process(h) || client_player_play(h, 1) != 1) return -1;
  clientplayer_process_set_wait_ms(300);
  std::vector<char> block(60000, 'd');
  int sent = 0;
  while (sent < 1000 && client_player_input_data(h, block.data(), int(block.size())) == 1) sent++;
  return sent < 1000 ? h : -1;
}

TEST_F(PlayerProcess, AProgramThatStopsReadingIsGivenUpAndEndedWithItsPlayer) {
  int pid = 0;
  handle_qk h = stalled_player(&pid);
  ASSERT_NE(h, -1);
  EXPECT_EQ(client_player_destroy(h), 1);
  EXPECT_FALSE(running(pid));
}

TEST_F(PlayerProcess, AfterAWriteTimedOutEveryLaterWriteFailsAtOnce) {
  int pid = 0;
  handle_qk h = stalled_player(&pid);
  ASSERT_NE(h, -1);
  // A write that waited again would now wait ten minutes.
  clientplayer_process_set_wait_ms(600000);
  struct Row {
    const char *name;
    std::function<int(handle_qk)> call;
  };
  const std::vector<Row> rows = {
      {"data", [](handle_qk p) { return client_player_input_data(p, "data", 4); }},
      {"a command", [](handle_qk p) { return client_player_stop(p); }},
      {"a command with a text", [](handle_qk p) { return client_player_set_volume(p, 5); }},
      {"a stream head", [](handle_qk p) { return client_player_open_stream(p, "HD", 2, 1, 1); }},
      {"a request",
       [](handle_qk p) {
         int w = 0, hh = 0;
         return client_player_get_video_size(p, &w, &hh);
       }},
  };
  // Run on a thread of their own so that a write that waits fails the test
  // instead of holding it; the release below wakes such a write.
  auto results = std::make_shared<std::promise<std::vector<int>>>();
  std::thread([results, rows, h] {
    std::vector<int> r;
    for (const Row &row : rows) r.push_back(row.call(h));
    results->set_value(r);
  }).detach();
  auto got = results->get_future();
  if (got.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    client_player_release_all_decode_process(1);
    FAIL() << "a later write waited for the program";
  }
  std::vector<int> r = got.get();
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(r[i], 0) << rows[i].name;
  EXPECT_EQ(client_player_destroy(h), 1);
  EXPECT_FALSE(running(pid));
}

TEST_F(PlayerProcess, AReplyThatComesTooLateNeverAnswersALaterRequest) {
  setenv("TEST_ZOVPLAYER_REPLY_DELAY_MS", "1500", 1);
  const struct {
    const char *name;
    bool reply_in_first;  // the late reply is in before the next request goes
  } cases[] = {{"the late reply comes during the next wait", false},
               {"the late reply is in before the next request", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    client_player_release_all_decode_process(1);
    clientplayer_process_set_wait_ms(kProgramStartMs);
    handle_qk h = client_player_create_ex(kType, 1);
    ASSERT_TRUE(is_process(h));
    ASSERT_EQ(client_player_set_video_decrypt_key(h, "old", 3), 1);
    char key[64] = "none";
    sync(h);  // every package so far is in the trace
    const size_t asked = pipe_lines().size();
    clientplayer_process_set_wait_ms(300);  // shorter than the program's delay
    EXPECT_EQ(client_player_get_video_decrypt_key(h, key, sizeof key), 0);
    EXPECT_STREQ(key, "none");
    clientplayer_process_set_wait_ms(kProgramStartMs);
    // On a busy machine the program may take the request only after the
    // library gave up on it: the packages after it are the ones looked at.
    next_package(asked);
    const size_t seen = asked + 1;
    ASSERT_EQ(client_player_set_video_decrypt_key(h, "new", 3), 1);
    // The program takes the new key only after it has sent the late reply.
    if (c.reply_in_first) {
      EXPECT_EQ(next_package(seen).first.rfind("pipe 23", 0), 0u);
    }
    EXPECT_EQ(client_player_get_video_decrypt_key(h, key, sizeof key), 1);
    EXPECT_STREQ(key, "new");
    // Still in step: the next request has its own reply.
    ASSERT_EQ(client_player_set_video_decrypt_key(h, "newer", 5), 1);
    EXPECT_EQ(client_player_get_video_decrypt_key(h, key, sizeof key), 1);
    EXPECT_STREQ(key, "newer");
    EXPECT_EQ(client_player_destroy(h), 1);
  }
  unsetenv("TEST_ZOVPLAYER_REPLY_DELAY_MS");
}

TEST_F(PlayerProcess, DataThatCannotFitOnePackageIsRefusedWhole) {
  handle_qk h = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(h));
  ASSERT_EQ(client_player_play(h, 1), 1);
  std::vector<char> big(65520, 'b');
  EXPECT_EQ(client_player_input_data(h, big.data(), 65520), 0);
  EXPECT_EQ(client_player_input_data(h, big.data(), 65519), 1);
  EXPECT_EQ(client_player_set_video_decrypt_key(h, big.data(), 65520), 0);
  EXPECT_EQ(client_player_open_stream(h, big.data(), 65504, 1, 1), 0);
  EXPECT_EQ(client_player_open_stream(h, big.data(), 65503, 1, 1), 1);
  EXPECT_EQ(client_player_input_data(h, nullptr, 4), 0);
  EXPECT_EQ(client_player_open_stream(h, big.data(), -1, 1, 1), 0);
  sync(h);  // the program is still in step
  EXPECT_EQ(client_player_stop(h), 1);
  EXPECT_EQ(client_player_destroy(h), 1);
}

// The running program that was given this command socket, 0 when none.
int program_serving(const std::string &command_socket) {
  int found = 0;
  DIR *d = opendir("/proc");
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::vector<std::string> argv = cmdline(pid);
    if (argv.size() >= 2 && argv[1] == command_socket) found = pid;
  }
  if (d != nullptr) closedir(d);
  return found;
}

TEST_F(PlayerProcess, AForeignPeerIsRefusedAndNeverGetsACommand) {
  // Learn the private folder from a first process.
  handle_qk first = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(first));
  std::string cmd = cmdline(pid_of(first))[1];
  std::string dir = cmd.substr(0, cmd.rfind('/'));
  client_player_release_all_decode_process(1);
  client_player_destroy(first);

  // The program never connects; the library waits for it while the
  // intruder connects. Once turned away, the intruder ends the program, and
  // with it the library's wait: the create does not depend on how long the
  // intruder took to come.
  clientplayer_process_set_wait_ms(kProgramStartMs);
  setenv("TEST_ZOVPLAYER_NO_CONNECT", "1", 1);
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0}, got_bytes{0};
  std::thread intruder([&] {
    while (!stop && connected == 0) {
      DIR *d = opendir(dir.c_str());
      if (d == nullptr) break;
      while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "mutiproc_command_", 17) != 0) continue;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = dir + "/" + e->d_name;
        if (path.size() >= sizeof addr.sun_path) continue;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
          char b[64];
          ssize_t n = recv(fd, b, sizeof b, 0);  // ends when we are turned away
          if (n > 0) got_bytes += int(n);
          connected++;
          if (int pid = program_serving(path)) kill(pid, SIGKILL);
        }
        close(fd);
        break;
      }
      closedir(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  handle_qk h = client_player_create_ex(kType, 1);
  stop = true;
  intruder.join();
  EXPECT_GE(connected.load(), 1);
  EXPECT_EQ(got_bytes.load(), 0);
  EXPECT_FALSE(is_process(h));
  EXPECT_EQ(client_player_destroy(h), 1);
}

// The private folder of the sockets of a process player.
std::string socket_folder(handle_qk h) {
  std::vector<std::string> argv = cmdline(pid_of(h));
  if (argv.size() < 2) return "";
  return argv[1].substr(0, argv[1].rfind('/'));
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST_F(PlayerProcess, CleanUpRemovesTheSocketFolderOnceNoProgramNeedsIt) {
  handle_qk busy = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(busy));
  std::string folder = socket_folder(busy);
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(client_player_play(busy, 1), 1);
  // A program still serving a player connects to its data socket again at
  // its next play: the folder stays.
  EXPECT_EQ(client_sdk_cleanup(), 1);
  EXPECT_TRUE(exists(folder));
  EXPECT_EQ(client_player_play(busy, 1), 1);
  EXPECT_EQ(client_player_destroy(busy), 1);
  EXPECT_EQ(client_sdk_cleanup(), 1);
  EXPECT_FALSE(exists(folder));
  // The library goes on: the next process player gets a folder again.
  handle_qk next = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(next));
  EXPECT_TRUE(exists(socket_folder(next)));
  EXPECT_EQ(client_player_play(next, 1), 1);
  EXPECT_EQ(client_player_destroy(next), 1);
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  closedir(d);
  return out;
}

// An application (the helper program clientplayer_exit_child) makes a
// process player and ends, with the player destroyed or still playing: its
// socket folder goes with it, and so does its player program. The runtime
// folder the application is given holds nothing afterwards.
TEST_F(PlayerProcess, TheSocketFolderGoesAtExit) {
  for (const char *mode : {"idle", "busy"}) {
    SCOPED_TRACE(mode);
    const std::string out = trace_path + ".folder", run = folders.back() + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + run, "ASAN_OPTIONS=detect_leaks=0"};
    for (char **e = environ; *e != nullptr; e++)
      if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.push_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = service_dir() + "tests/clientplayer_exit_child", program = service_dir() + "test_zovplayer",
                lib = variant_path("full");
    std::vector<char *> argv = {
        self.data(), const_cast<char *>(out.c_str()), const_cast<char *>(mode), program.data(), lib.data(), nullptr};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execve(self.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> written = lines_of(zovtest::read_file(out));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].rfind(run + "/", 0), 0u) << written[0];
    EXPECT_FALSE(exists(written[0]));
    EXPECT_EQ(entries(run), std::vector<std::string>{});
    // The program sees its sockets close and ends; once ended it is a zombie
    // at most, and its pid, if taken again, belongs to another program.
    const int pid = atoi(written[1].c_str());
    auto program_runs = [&] {
      std::vector<std::string> args = cmdline(pid);
      return args.size() >= 2 && args[1].rfind(written[0] + "/", 0) == 0;
    };
    EXPECT_TRUE(wait_for([&] { return !program_runs(); }, 20000)) << "player program " << pid << " still runs";
    ASSERT_EQ(rmdir(run.c_str()), 0);
    unlink(out.c_str());
  }
}

// What a descriptor of this process is ("pipe:[123]", "socket:[456]", a path).
std::string fd_target(const std::string &proc, int fd) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + proc + "/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

std::vector<std::string> fd_targets(int pid) {
  std::vector<std::string> out;
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(fd_target(std::to_string(pid), atoi(e->d_name)));
  closedir(d);
  return out;
}

// An application that left a pipe to a child of its own and a socket open
// (not close-on-exec) starts a process player: the program holds neither,
// and the pipe's reader sees its end as soon as the application closes it.
TEST_F(PlayerProcess, TheProgramHoldsNoneOfTheApplicationsDescriptors) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  const std::string pipe_end = fd_target("self", p[1]), sock_name = fd_target("self", sock);
  handle_qk h = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(h));
  ASSERT_EQ(client_player_play(h, 1), 1);
  int pid = pid_of(h);
  std::vector<std::string> held = fd_targets(pid);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(std::count(held.begin(), held.end(), pipe_end), 0);
  EXPECT_EQ(std::count(held.begin(), held.end(), fd_target("self", p[0])), 0);
  EXPECT_EQ(std::count(held.begin(), held.end(), sock_name), 0);
  EXPECT_EQ(fd_target(std::to_string(pid), 0), "/dev/null");
  EXPECT_EQ(fd_target(std::to_string(pid), 1), "/dev/null");

  close(p[1]);
  pollfd pf{p[0], POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 5000), 1) << "the reader waits while the player runs";
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 0);
  EXPECT_TRUE(running(pid));
  EXPECT_EQ(client_player_destroy(h), 1);
  close(p[0]);
  close(sock);
}

// One thread destroys its process players while another ends every process:
// the socket a player's destroy closes is never shut again by number (it may
// belong to another socket by then), and each program is killed and waited
// for once. Meant for the ThreadSanitizer build as much as for this one.
TEST_F(PlayerProcess, DestroyRacingReleaseAllLeavesNothingBehind) {
  auto open_fds = [] {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  };
  // What the first player opens for good (the library's own set-up) is not
  // counted.
  handle_qk first = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(first));
  ASSERT_EQ(client_player_play(first, 1), 1);
  EXPECT_EQ(client_player_destroy(first), 1);
  EXPECT_EQ(client_player_release_all_decode_process(1), 1);
  const int fds_before = open_fds();
  std::vector<int> pids;
  std::atomic<bool> go{true};
  std::thread releaser([&] {
    while (go) {
      client_player_release_all_decode_process(1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  for (int i = 0; i < 25; i++) {
    handle_qk h = client_player_create_ex(kType, 1);
    ASSERT_NE(h, -1);
    if (is_process(h)) pids.push_back(pid_of(h));
    client_player_play(h, 1);
    client_player_input_data(h, "x", 1);
    EXPECT_EQ(client_player_destroy(h), 1);
  }
  go = false;
  releaser.join();
  EXPECT_EQ(client_player_release_all_decode_process(1), 1);
  EXPECT_FALSE(pids.empty());
  for (int pid : pids) EXPECT_FALSE(running(pid)) << pid << " not ended or not waited for";
  EXPECT_EQ(open_fds(), fds_before);

  handle_qk after = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(after));
  EXPECT_EQ(client_player_play(after, 1), 1);
  EXPECT_EQ(client_player_destroy(after), 1);
}

TEST_F(PlayerProcess, TheDecryptKeyNeverReachesTheLog) {
  // Inside the test's folder, so that it goes with it.
  const std::string dir = folders.back() + "/log";
  ASSERT_EQ(log_set_path(dir.c_str()), 1);
  ASSERT_EQ(log_start("proc", 1), 1);
  handle_qk h = client_player_create_ex(kType, 1);
  ASSERT_TRUE(is_process(h));
  const char key[] = "SECRETKEY1234567";
  EXPECT_EQ(client_player_set_video_decrypt_key(h, key, 16), 1);
  sync(h);
  // A failed send logs too.
  client_player_release_all_decode_process(1);
  EXPECT_EQ(client_player_set_video_decrypt_key(h, key, 16), 0);
  EXPECT_EQ(client_player_destroy(h), 1);
  std::string all;
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') all += zovtest::read_file(dir + "/" + e->d_name);
  closedir(d);
  EXPECT_NE(all.find("WriteFile"), std::string::npos);
  EXPECT_EQ(all.find("SECRETKEY"), std::string::npos);
}

}  // namespace
