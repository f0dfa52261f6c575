// Counted lines: a flood from one place in the code is one line a second,
// and every event is in some line's count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/wait.h"
#include "zovos.h"

namespace fs = std::filesystem;

namespace {

// The lines of text holding `what`, and the events they stand for.
struct Tally {
  int lines = 0;
  unsigned long long events = 0;
};
Tally tally(const std::string &text, const std::string &what) {
  Tally t;
  std::istringstream in(text);
  static const std::regex more(R"(\(and (\d+) more like it\)$)");
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) == std::string::npos) continue;
    t.lines++;
    std::smatch m;
    t.events += 1 + (std::regex_search(line, m, more) ? std::stoull(m[1]) : 0);
  }
  return t;
}

class LogCount : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zovos-count-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ASSERT_TRUE(log_set_path(dir_.c_str()));
    ASSERT_TRUE(log_start("count", 1));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string log() const { return zovtest::read_file(dir_ / "count.log"); }
  fs::path dir_;
};

void flood_a(int id) {
  OS_LOG_COUNT_E("frame %d from the flood dropped", id);
}
void flood_b(int id) {
  OS_LOG_COUNT_I("datagram %d of the other flood dropped", id);
}

}  // namespace

// The first line of a site goes out at once: a single event plain, as an
// uncounted line would be; several that one input brought (counted at once)
// with the number of the others.
TEST_F(LogCount, FirstLineGoesOutAtOnce) {
  OS_LOG_COUNT_E("controller %s sent a short frame", "10.0.0.9");
  OS_LOG_COUNT_N_E(5, "record %s refused", "R-1");
  OS_LOG_COUNT_N_E(0, "nothing %s", "counted");
  std::string text = log();
  EXPECT_NE(text.find("[error] file: log_count_test.cpp line: "), std::string::npos) << text;
  EXPECT_NE(text.find("controller 10.0.0.9 sent a short frame\n"), std::string::npos) << text;
  EXPECT_NE(text.find("record R-1 refused (and 4 more like it)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("nothing"), std::string::npos) << text;
  EXPECT_EQ(tally(text, "").lines, 2) << text;
}

// Floods from several threads and two places: each place writes about one
// line a second, the first event's text goes out at once, and once the
// clock has written the last second every event is counted exactly once.
TEST_F(LogCount, FloodsAreOneLineASecondAndEveryEventIsCounted) {
  constexpr int kThreads = 4, kEach = 50000;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; i++) {
        flood_a(t * kEach + i);
        if (i % 2 == 0) flood_b(i);
      }
    });
  for (auto &th : threads) th.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const unsigned long long want_a = kThreads * kEach, want_b = kThreads * kEach / 2;
  ASSERT_TRUE(zovtest::wait_until(
      [&] {
        std::string text = log();
        return tally(text, "from the flood dropped").events >= want_a && tally(text, "of the other flood").events >= want_b;
      },
      std::chrono::seconds(30)))
      << log();
  std::string text = log();
  Tally a = tally(text, "from the flood dropped"), b = tally(text, "of the other flood");
  EXPECT_EQ(a.events, want_a);
  EXPECT_EQ(b.events, want_b);
  // One line at once, then one per second the flood lasted, and the clock's
  // line for the last.
  const int bound = static_cast<int>(seconds) + 3;
  EXPECT_LE(a.lines, bound) << text;
  EXPECT_LE(b.lines, bound) << text;
  EXPECT_GE(a.lines, 1);
  EXPECT_NE(text.find("[info] "), std::string::npos);
}

// The lead form, as the lockgate modules write it: the count first on
// every line, the first line too, the text cut at 511 bytes, and how many
// of a line's events came from another address than its first's.
TEST_F(LogCount, LeadFormCountsFirstAndSaysTheOtherAddresses) {
  log_count_t *site = log_count_site_as(OS_LOG_ERROR, __FILE__, __LINE__, LOG_COUNT_LEAD);
  ASSERT_NE(site, nullptr);
  const std::string body(3000, 'x');
  const char *from[] = {"10.0.0.1", "10.0.0.2"};
  constexpr int kEvents = 20001;
  for (int i = 0; i < kEvents; i++) log_count_from(site, from[i % 2], "push of %s refused", body.c_str());
  static const std::regex counted(R"(line: \d+ (\d+) push of (x*)(?: \((\d+) of them from other addresses\))?$)");
  struct Line {
    long long count, others, text;
  };
  auto lines = [&] {
    std::vector<Line> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, counted))
        out.push_back({std::stoll(m[1]), m[3].matched ? std::stoll(m[3]) : 0, static_cast<long long>(m[2].length())});
    }
    return out;
  };
  auto events = [](const std::vector<Line> &v) {
    long long n = 0;
    for (const Line &l : v) n += l.count;
    return n;
  };
  ASSERT_TRUE(zovtest::wait_until([&] { return events(lines()) >= kEvents; }, std::chrono::seconds(30))) << log();
  const std::vector<Line> got = lines();
  EXPECT_EQ(events(got), kEvents);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].count, 1);
  EXPECT_EQ(got[0].others, 0);
  const long long cut = 511 - static_cast<long long>(strlen("push of "));
  for (const Line &l : got) {
    EXPECT_EQ(l.text, cut);
    // The addresses alternate: about half of a line's events are others'.
    EXPECT_GE(2 * l.others, l.count - 1);
    EXPECT_LE(2 * l.others, l.count);
  }
}
