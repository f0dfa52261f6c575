#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "zovos.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zovos-log-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ASSERT_TRUE(log_set_path(dir_.c_str()));
    ASSERT_TRUE(log_start("unit", 1));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST_F(LogTest, LinesHaveDateTagAndPosition) {
  log_debug_ex(1, "/some/where/alpha.cpp", 12, "ip == NULL");
  log_debug_ex(2, "beta.cpp", 34, "open %s failed", "x.json");
  log_buf_lock();
  log_buf_date();
  log_buf_msg("[error] file: %s line: %d ", "gamma.cpp", 56);
  log_buf_msg_unlock("buf == %s", "NULL");
  std::string text = read_all(dir_ / "unit.log");
  std::regex line1(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[info\] file: alpha\.cpp line: 12 ip == NULL\n)");
  std::regex line2(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[error\] file: beta\.cpp line: 34 open x\.json failed\n)");
  std::regex line3(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[error\] file: gamma\.cpp line: 56 buf == NULL\n)");
  EXPECT_TRUE(std::regex_search(text, line1)) << text;
  EXPECT_TRUE(std::regex_search(text, line2)) << text;
  EXPECT_TRUE(std::regex_search(text, line3)) << text;
}

TEST_F(LogTest, CallerTextIsNotReinterpreted) {
  log_debug_ex(1, "a.cpp", 1, "%s", "100%s done %d");
  EXPECT_NE(read_all(dir_ / "unit.log").find("100%s done %d"), std::string::npos);
}

TEST_F(LogTest, FatalEndsProcessWithExitCodeOne) {
  EXPECT_EXIT(log_debug_ex(5, "f.cpp", 9, "calloc failed"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(log_debug_ex(4, "f.cpp", 9, "thread failed"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(err_quit("bind failed"), ::testing::ExitedWithCode(1), "");
  std::string text = read_all(dir_ / "unit.log");
  EXPECT_NE(text.find("[fatal] file: f.cpp line: 9 calloc failed"), std::string::npos) << text;
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; i++) log_debug_ex(1, "c.cpp", t, "thread %d line %d end", t, i);
    });
  for (auto &t : ts) t.join();
  std::istringstream in(read_all(dir_ / "unit.log"));
  std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[info\] file: c\.cpp line: (\d) thread \1 line \d+ end)");
  int n = 0;
  for (std::string l; std::getline(in, l); n++) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  EXPECT_EQ(n, 8 * 200);
}
