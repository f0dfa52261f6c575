#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "other_user.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/small_disk.h"
#include "zovos.h"

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zovos-log-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ASSERT_TRUE(log_set_path(dir_.c_str()));
    ASSERT_TRUE(log_start("unit", 1));
  }
  void TearDown() override {
    log_set_rotate(10 * 1024 * 1024, 5);
    fs::remove_all(dir_);
  }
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
  std::string text = zovtest::read_file(dir_ / "unit.log");
  std::regex line1(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[info\] file: alpha\.cpp line: 12 ip == NULL\n)");
  std::regex line2(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[error\] file: beta\.cpp line: 34 open x\.json failed\n)");
  std::regex line3(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[error\] file: gamma\.cpp line: 56 buf == NULL\n)");
  EXPECT_TRUE(std::regex_search(text, line1)) << text;
  EXPECT_TRUE(std::regex_search(text, line2)) << text;
  EXPECT_TRUE(std::regex_search(text, line3)) << text;
}

TEST_F(LogTest, CallerTextIsNotReinterpreted) {
  log_debug_ex(1, "a.cpp", 1, "%s", "100%s done %d");
  EXPECT_NE(zovtest::read_file(dir_ / "unit.log").find("100%s done %d"), std::string::npos);
}

TEST_F(LogTest, FatalEndsProcessWithExitCodeOne) {
  EXPECT_EXIT(log_debug_ex(5, "f.cpp", 9, "calloc failed"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(err_quit("bind failed"), ::testing::ExitedWithCode(1), "");
  std::string text = zovtest::read_file(dir_ / "unit.log");
  EXPECT_NE(text.find("[fatal] file: f.cpp line: 9 calloc failed"), std::string::npos) << text;
}

TEST_F(LogTest, SeriousLineLetsTheCallerFailItsCall) {
  // The client library logs a list or thread it could not make at level 4
  // and then returns its failure; the process must still be there.
  log_debug_ex(4, "s.cpp", 3, "list == NULL");
  log_debug_ex(4, "s.cpp", 4, "after");
  std::string text = zovtest::read_file(dir_ / "unit.log");
  EXPECT_NE(text.find("[error] file: s.cpp line: 3 list == NULL\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[error] file: s.cpp line: 4 after\n"), std::string::npos) << text;
}

TEST_F(LogTest, OutsideTextCannotStartALine) {
  struct row {
    std::string text;
    std::string written;
  };
  const row rows[] = {
      {"id=a\n2026-01-01 00:00:00 [info] forged", "id=a\\n2026-01-01 00:00:00 [info] forged"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"bell\x07 del\x7f esc\x1b[2J", "bell\\x07 del\\x7F esc\\x1B[2J"},
      {"utf-8 中心站 stays", "utf-8 中心站 stays"},
  };
  for (const row &r : rows) log_debug_ex(1, "q.cpp", 1, "query %s end", r.text.c_str());
  log_msg("plain %c%c%c", 'x', '\n', '\0');
  log_buf_lock();
  log_buf_date();
  log_buf_msg("piece\n");
  log_buf_msg_unlock("end");
  std::string text = zovtest::read_file(dir_ / "unit.log");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), std::size(rows) + 2) << text;
  for (size_t i = 0; i < std::size(rows); i++)
    EXPECT_NE(lines[i].find("query " + rows[i].written + " end"), std::string::npos) << lines[i];
  EXPECT_EQ(lines[std::size(rows)], "plain x\\n\\x00");
  EXPECT_NE(lines.back().find("piece\\nend"), std::string::npos) << lines.back();
}

TEST_F(LogTest, FilesRotateAtTheirSizeAndOnlyTheCountIsKept) {
  ASSERT_EQ(log_set_rotate(4096, 2), 1);
  // Bounds out of range are refused and the ones set stay: the files below
  // are held to 4096 bytes and 2 older files.
  EXPECT_EQ(log_set_rotate(4095, 2), 0);
  EXPECT_EQ(log_set_rotate(4096, -1), 0);
  EXPECT_EQ(log_set_rotate(4096, 101), 0);
  EXPECT_EQ(log_set_rotate(-1, 5), 0);
  const std::string pad(60, 'p');
  for (int i = 0; i < 400; i++) log_msg("line %04d %s", i, pad.c_str());
  EXPECT_FALSE(fs::exists(dir_ / "unit.log.3"));
  // The kept files hold the newest lines, whole and without a gap, oldest in
  // the highest number; none is above the bound.
  std::vector<std::string> lines;
  for (const char *f : {"unit.log.2", "unit.log.1", "unit.log"}) {
    ASSERT_TRUE(fs::exists(dir_ / f)) << f;
    EXPECT_LE(fs::file_size(dir_ / f), 4096u) << f;
    std::istringstream in(zovtest::read_file(dir_ / f));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "line 0399 " + pad);
  int first = std::stoi(lines.front().substr(5, 4));
  EXPECT_GT(first, 0);
  for (size_t i = 0; i < lines.size(); i++)
    EXPECT_EQ(
        lines[i], "line " + [&] {
          char b[8];
          snprintf(b, sizeof b, "%04d", first + static_cast<int>(i));
          return std::string(b);
        }() + " " + pad);

  // With no old files kept the file is begun anew.
  ASSERT_EQ(log_set_rotate(4096, 0), 1);
  for (int i = 0; i < 100; i++) log_msg("again %04d %s", i, pad.c_str());
  EXPECT_LE(fs::file_size(dir_ / "unit.log"), 4096u);
  EXPECT_NE(zovtest::read_file(dir_ / "unit.log").find("again 0099"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; i++) log_debug_ex(1, "c.cpp", t, "thread %d line %d end", t, i);
    });
  for (auto &t : ts) t.join();
  std::istringstream in(zovtest::read_file(dir_ / "unit.log"));
  std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[info\] file: c\.cpp line: (\d) thread \1 line \d+ end)");
  int n = 0;
  for (std::string l; std::getline(in, l); n++) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  EXPECT_EQ(n, 8 * 200);
}

// A library the caller can do without is not an error when it is simply not
// installed; one that is there and broken still is.
TEST_F(LogTest, OptionalLibraryMissingIsSilentBrokenIsLogged) {
  const fs::path libs = dir_ / "libs";
  fs::create_directories(libs);
  const std::string folder = libs.string() + "/";
  EXPECT_EQ(os_lib_load_optional(folder.c_str(), "zovabsent"), nullptr);
  EXPECT_EQ(zovtest::read_file(dir_ / "unit.log").find("zovabsent"), std::string::npos);
  std::ofstream(libs / "libzovbroken.so") << "not a library";
  EXPECT_EQ(os_lib_load_optional(folder.c_str(), "zovbroken"), nullptr);
  EXPECT_NE(zovtest::read_file(dir_ / "unit.log").find("[error] file: os_files.cpp"), std::string::npos);
  EXPECT_EQ(os_lib_load_optional(folder.c_str(), "../zovbroken"), nullptr);
}

// The console copy: "warn" keeps stderr to what needs someone's attention,
// any other setting copies every line, none copies nothing; the file always
// gets every line.
TEST_F(LogTest, ConsoleCopyFollowsTheSetting) {
  struct row {
    const char *setting;  // nullptr: unset
    bool info, warning, error, pieced_info, pieced_error, errno_line;
  } rows[] = {
      {nullptr, false, false, false, false, false, false},
      {"0", false, false, false, false, false, false},
      {"warn", false, true, true, false, true, true},
      {"1", true, true, true, true, true, true},
  };
  const fs::path err_file = dir_ / "stderr.txt";
  for (const row &r : rows) {
    SCOPED_TRACE(r.setting ? r.setting : "(unset)");
    if (r.setting)
      setenv("ZOV_LOG_STDERR", r.setting, 1);
    else
      unsetenv("ZOV_LOG_STDERR");
    fflush(stderr);
    int saved = dup(2);
    int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    log_debug_ex(OS_LOG_INFO, "c.cpp", 1, "an info line");
    log_debug_ex(OS_LOG_WARN, "c.cpp", 2, "a warning line");
    log_debug_ex(OS_LOG_ERROR, "c.cpp", 3, "an error line");
    log_msg("a plain line");
    log_buf_lock();
    log_buf_date();
    log_buf_msg("[info] file: %s line: %d ", "p.cpp", 4);
    log_buf_msg_unlock("a pieced info line");
    log_buf_lock();
    log_buf_date();
    log_buf_msg("[error] file: %s line: %d ", "p.cpp", 5);
    log_buf_msg_unlock("a pieced error line");
    log_buf_lock();
    log_buf_date();
    log_buf_msg("[info] file: %s line: %d ", "p.cpp", 6);
    log_buf_msg_unlock("a pieced line quoting [error] in its text");
    log_buf_lock();
    errno = ENOENT;
    err_buf_msg_unlock("an errno line");
    dup2(saved, 2);
    close(saved);
    unsetenv("ZOV_LOG_STDERR");

    std::string console = zovtest::read_file(err_file);
    auto shown = [&](const char *text) { return console.find(text) != std::string::npos; };
    EXPECT_EQ(shown("an info line"), r.info) << console;
    EXPECT_EQ(shown("a plain line"), r.info) << console;
    EXPECT_EQ(shown("a warning line"), r.warning) << console;
    EXPECT_EQ(shown("an error line"), r.error) << console;
    EXPECT_EQ(shown("a pieced info line"), r.pieced_info) << console;
    EXPECT_EQ(shown("a pieced line quoting"), r.pieced_info) << console;
    EXPECT_EQ(shown("a pieced error line"), r.pieced_error) << console;
    EXPECT_EQ(shown("an errno line"), r.errno_line) << console;
    std::string file = zovtest::read_file(dir_ / "unit.log");
    for (const char *text : {"an info line", "a plain line", "a warning line", "an error line", "a pieced info line",
                             "a pieced error line", "an errno line"})
      EXPECT_NE(file.find(text), std::string::npos) << text;
    fs::remove(dir_ / "unit.log");
    log_start("unit", 1);
  }
}

// A line longer than the file size limit can never be written: its cut bytes
// are taken back, so no broken line stays, and the note of the lost line
// comes before the next one. A file that ends inside a line (a crash) gets
// that line ended first. The file size limit of a child process stands in
// for the full disk.
TEST_F(LogTest, LineTooLongForTheLimitIsTakenBackAndCounted) {
  fs::path file = dir_ / "unit.log";
  { std::ofstream(file, std::ios::binary) << "cut by a crash"; }
  log_debug_ex(1, "a.cpp", 1, "before");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {};
    getrlimit(RLIMIT_FSIZE, &lim);
    struct rlimit low = lim;
    low.rlim_cur = 160;
    setrlimit(RLIMIT_FSIZE, &low);
    log_debug_ex(1, "a.cpp", 2, "%s", std::string(200, 'x').c_str());  // longer than any file may be
    log_debug_ex(1, "a.cpp", 3, "while limited");
    setrlimit(RLIMIT_FSIZE, &lim);
    log_debug_ex(1, "a.cpp", 4, "after");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text;
  for (const char *f : {"unit.log.2", "unit.log.1", "unit.log"})
    if (fs::exists(dir_ / f)) text += zovtest::read_file(dir_ / f);
  std::regex order(R"(^cut by a crash\n\S+ \S+ \[info\] file: a\.cpp line: 1 before\n)"
                   R"(\S+ \S+ \[error\] 1 log lines lost: the log file could not be written\n)"
                   R"(\S+ \S+ \[info\] file: a\.cpp line: 3 while limited\n)"
                   R"(\S+ \S+ \[info\] file: a\.cpp line: 4 after\n$)");
  EXPECT_TRUE(std::regex_search(text, order)) << text;
  EXPECT_EQ(text.find("xxx"), std::string::npos) << text;
}

// A line longer than a whole file may be is dropped before it costs a kept
// line (no turn-over for it), and one line before the next that is written
// says how many went; a line of just the bound is written.
TEST_F(LogTest, LineLongerThanTheFileBoundIsDroppedAndCounted) {
  ASSERT_EQ(log_set_rotate(4096, 2), 1);
  log_msg("first");
  log_msg("%s", std::string(5000, 'x').c_str());
  log_msg("%s", std::string(4096, 'y').c_str());  // one byte past the bound with its newline
  log_msg("%s", std::string(3000, 'z').c_str());
  log_msg("last");
  EXPECT_FALSE(fs::exists(dir_ / "unit.log.1"));
  const std::string text = zovtest::read_file(dir_ / "unit.log");
  const std::string tail = std::string(3000, 'z') + "\nlast\n";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string head = text.substr(0, text.size() - tail.size());
  EXPECT_TRUE(std::regex_match(
      head,
      std::regex(R"(first\n\S+ \S+ \[error\] 2 log lines dropped: longer than the log file's bound of 4096 bytes\n)")))
      << head;
  // Exactly the bound, newline and all, fills a file of its own.
  log_msg("%s", std::string(4095, 'w').c_str());
  EXPECT_EQ(zovtest::read_file(dir_ / "unit.log"), std::string(4095, 'w') + "\n");
  EXPECT_NE(zovtest::read_file(dir_ / "unit.log.1").find("last\n"), std::string::npos);
}

// Filled up, the log gives its own room away for the newest lines: a
// warning written after the disk or the file size limit is reached is in
// the log file, whole, with the lines just before it; the log stays within
// the limit and the count of files. Each row fills the log past its room
// with ordinary lines, or the disk with another file, then warns.
TEST_F(LogTest, FullLogGivesWayForTheNewestLines) {
  struct row {
    const char *what;
    size_t disk;        // a small file system of this size under the log; 0: none
    rlim_t limit;       // a file size limit; 0: none
    int64_t max_bytes;  // log_set_rotate
    int max_files;      // log_set_rotate
    int lines;          // ordinary lines written first
    bool fill_disk;     // then another file takes the disk's last room
  } rows[] = {
      {"file size limit below the file bound", 0, 16 * 1024, 1024 * 1024, 3, 2000, false},
      {"file size limit, no old files kept", 0, 16 * 1024, 1024 * 1024, 0, 2000, false},
      {"small disk below the log's bound", 64 * 1024, 0, 1024 * 1024, 5, 2000, false},
      {"small disk, no old files kept", 64 * 1024, 0, 1024 * 1024, 0, 2000, false},
      {"small disk another file filled", 128 * 1024, 0, 16 * 1024, 5, 400, true},
  };
  const std::string pad(80, 'p');
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fs::path logs = dir_ / "logs";
    fs::remove_all(logs);
    fs::create_directories(logs);
    std::unique_ptr<zovtest::SmallDisk> disk;
    if (r.disk) {
      disk = std::make_unique<zovtest::SmallDisk>(logs.string(), r.disk);
      if (!disk->mounted()) GTEST_SKIP() << disk->why();
    }
    ASSERT_TRUE(log_set_path(logs.c_str()));
    ASSERT_TRUE(log_set_rotate(r.max_bytes, r.max_files));
    {
      std::unique_ptr<zovtest::FileSizeLimit> limit;
      if (r.limit) limit = std::make_unique<zovtest::FileSizeLimit>(r.limit);
      for (int i = 0; i < r.lines; i++) log_msg("line %04d %s", i, pad.c_str());
      if (r.fill_disk) {
        ASSERT_TRUE(disk->fill_but(0));
      }
      log_debug_ex(OS_LOG_ERROR, "w.cpp", 7, "the last warning");
      // The log is closed so that the file system can go.
      log_start("unit", 1);
    }
    const std::string text = zovtest::read_file(logs / "unit.log");
    EXPECT_NE(text.find("[error] file: w.cpp line: 7 the last warning\n"), std::string::npos) << text;
    char before[32];
    snprintf(before, sizeof before, "line %04d ", r.lines - 1);
    std::string all;
    for (auto &e : fs::directory_iterator(logs)) {
      const std::string name = e.path().filename().string();
      if (name == "filler") continue;
      EXPECT_TRUE(name == "unit.log" || (name.rfind("unit.log.", 0) == 0 && std::stoi(name.substr(9)) <= r.max_files))
          << name;
      if (r.limit) {
        EXPECT_LE(e.file_size(), r.limit) << name;
      }
      all += zovtest::read_file(e.path());
    }
    EXPECT_NE(all.find(std::string(before) + pad + "\n"), std::string::npos);
    EXPECT_EQ(all.find("lines lost"), std::string::npos);
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);)
      EXPECT_TRUE(l.rfind("line ", 0) == 0 || std::regex_search(l, std::regex(R"(^\d{4}-\d\d-\d\d )"))) << l;
    ASSERT_TRUE(log_set_path(dir_.c_str()));
  }
}

// On a full disk the log gives away only the turned-over files its count
// keeps: a file beside it that merely has such a name (a user's copy, one
// past the count, or any number when no old files are kept) stays whole,
// and the newest lines still find room.
TEST_F(LogTest, FullDiskSparesFilesPastTheCount) {
  struct row {
    const char *what;
    int max_files;
    const char *users_file;
  } rows[] = {
      {"a number past the count", 3, "unit.log.57"},
      {"the highest number a count may keep", 3, "unit.log.100"},
      {"no old files kept", 0, "unit.log.1"},
  };
  const std::string pad(80, 'p');
  const std::string users_text(4096, 'u');
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fs::path logs = dir_ / "logs";
    fs::remove_all(logs);
    fs::create_directories(logs);
    zovtest::SmallDisk disk(logs.string(), 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    {
      std::ofstream users(logs / r.users_file);
      users << users_text;
    }
    ASSERT_TRUE(log_set_path(logs.c_str()));
    ASSERT_TRUE(log_set_rotate(1024 * 1024, r.max_files));
    for (int i = 0; i < 2000; i++) log_msg("line %04d %s", i, pad.c_str());
    log_debug_ex(OS_LOG_ERROR, "w.cpp", 7, "the last warning");
    // The log is closed so that the file system can go.
    log_start("unit", 1);
    EXPECT_EQ(zovtest::read_file(logs / r.users_file), users_text);
    const std::string text = zovtest::read_file(logs / "unit.log");
    EXPECT_NE(text.find("[error] file: w.cpp line: 7 the last warning\n"), std::string::npos);
    EXPECT_NE(text.find("line 1999 " + pad + "\n"), std::string::npos);
    EXPECT_EQ(text.find("lines lost"), std::string::npos);
    ASSERT_TRUE(log_set_path(dir_.c_str()));
  }
}

namespace {

using zovtest::run_as_other_user;

std::string entry_kind(const fs::path &p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return "none";
  const char *kind = S_ISREG(st.st_mode)    ? "file"
                     : S_ISLNK(st.st_mode)  ? "link"
                     : S_ISFIFO(st.st_mode) ? "fifo"
                     : S_ISDIR(st.st_mode)  ? "folder"
                                            : "other";
  return std::string(kind) + " of " + std::to_string(st.st_uid);
}

}  // namespace

// In a folder open to all with the sticky bit (a system's temporary folder,
// a shared prefix's log folder), another user's entry at a name the turn-over
// needs makes no turn-over fail for good: the file stays within its bound,
// a full disk never holds the logging thread, the entry is left as it is,
// and the newest lines are kept.
TEST_F(LogTest, TurnOverNamesTakenByAnotherUserInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "making entries of another user needs root";
  const uid_t nobody = 65534;
  const fs::path base = dir_ / "shared";
  const fs::path target = dir_ / "target";
  struct row {
    const char *what;
    const char *name;  // the name another user holds
    std::function<void(const fs::path &)> plant;
    bool full_disk;
  } rows[] = {
      {"a file at .1", "unit.log.1",
       [&](const fs::path &p) {
         std::ofstream(p) << "theirs";
         chown(p.c_str(), nobody, nobody);
       },
       false},
      {"a link at .1", "unit.log.1",
       [&](const fs::path &p) {
         fs::create_symlink(target, p);
         lchown(p.c_str(), nobody, nobody);
       },
       false},
      {"a fifo at .1", "unit.log.1",
       [&](const fs::path &p) {
         mkfifo(p.c_str(), 0666);
         chown(p.c_str(), nobody, nobody);
       },
       false},
      {"a folder at .1", "unit.log.1",
       [&](const fs::path &p) {
         fs::create_directory(p);
         chown(p.c_str(), nobody, nobody);
       },
       false},
      {"a file at .2", "unit.log.2",
       [&](const fs::path &p) {
         std::ofstream(p) << "theirs";
         chown(p.c_str(), nobody, nobody);
       },
       false},
      {"a folder at .1 on a full disk", "unit.log.1",
       [&](const fs::path &p) {
         fs::create_directory(p);
         chown(p.c_str(), nobody, nobody);
       },
       true},
  };
  const std::string pad(80, 'p');
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(base);
    fs::create_directories(base);
    std::unique_ptr<zovtest::SmallDisk> disk;
    if (r.full_disk) {
      disk = std::make_unique<zovtest::SmallDisk>(base.string(), 256 * 1024);
      if (!disk->mounted()) {
        std::cerr << "row skipped: " << disk->why() << "\n";
        continue;
      }
    }
    ASSERT_EQ(chmod(base.c_str(), 01777), 0);
    { std::ofstream(target) << "target"; }
    const fs::path taken = base / r.name;
    r.plant(taken);
    const std::string kind = entry_kind(taken);
    const int rc = run_as_other_user(
        [&] {
          log_start("unit", 1);
          if (!log_set_path(base.c_str()) || !log_set_rotate(8192, 3)) return 2;
          for (int i = 0; i < 200; i++) log_msg("line %04d %s", i, pad.c_str());
          if (r.full_disk && !disk->fill_but(0)) return 3;
          for (int i = 200; i < 400; i++) log_msg("line %04d %s", i, pad.c_str());
          log_debug_ex(OS_LOG_ERROR, "w.cpp", 7, "the last warning");
          return 0;
        },
        dir_ / "child.err");
    ASSERT_EQ(rc, 0) << (rc == 128 + SIGALRM ? "the logging thread hung" : "")
                     << zovtest::read_file(dir_ / "child.err");
    EXPECT_EQ(entry_kind(taken), kind);
    if (kind.rfind("file", 0) == 0) {
      EXPECT_EQ(zovtest::read_file(taken), "theirs");
    }
    EXPECT_EQ(zovtest::read_file(target), "target");
    for (auto &e : fs::directory_iterator(base)) {
      if (e.is_regular_file() && !e.is_symlink() && e.path().filename() != "filler") {
        EXPECT_LE(e.file_size(), 8192u) << e.path();
      }
    }
    const std::string text = zovtest::read_file(base / "unit.log");
    EXPECT_NE(text.find("[error] file: w.cpp line: 7 the last warning\n"), std::string::npos) << text;
    if (!r.full_disk) {
      EXPECT_NE(text.find("line 0399 " + pad + "\n"), std::string::npos);
    }
    disk.reset();
  }
  fs::remove_all(base);
  fs::remove(target);
}

// Another user's log file the process cannot write: the folder is refused
// by log_set_path (the log stays where it was, and stderr says so once,
// since the log that stays may be one that loses its lines), and a name
// taken later that way sends the lines to stderr with one line that says
// why.
TEST_F(LogTest, AnotherUsersLogFileIsRefusedAndSaid) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of another user needs root";
  const fs::path base = dir_ / "shared";
  fs::create_directories(base);
  ASSERT_EQ(chmod(base.c_str(), 01777), 0);
  const fs::path theirs = base / "theirs.log";
  { std::ofstream(theirs) << "theirs\n"; }
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0644), 0);
  const fs::path own = base / "own";
  const fs::path err = dir_ / "child.err";
  const int rc = run_as_other_user(
      [&] {
        if (mkdir(own.c_str(), 0700) != 0 || !log_set_path(own.c_str())) return 2;
        log_start("theirs", 1);
        // The file is not ours to write; asked twice, said once.
        if (log_set_path(base.c_str()) || log_set_path(base.c_str())) return 3;
        // A folder that cannot be made.
        if (log_set_path("/proc/self/no-such-folder") || log_set_path("/proc/self/no-such-folder")) return 5;
        log_msg("stays in the own folder");
        log_start("mine", 1);
        if (!log_set_path(base.c_str())) return 4;
        // The name taken afterwards: said once, the lines kept on stderr.
        log_start("theirs", 1);
        for (int i = 0; i < 3; i++) log_msg("kept line %d", i);
        return 0;
      },
      err);
  const std::string said = zovtest::read_file(err);
  ASSERT_EQ(rc, 0) << said;
  EXPECT_EQ(zovtest::read_file(theirs), "theirs\n");
  EXPECT_NE(zovtest::read_file(own / "theirs.log").find("stays in the own folder"), std::string::npos);
  EXPECT_EQ(zovtest::count_of(said, "shared/theirs.log refused: it cannot be opened: Permission denied; the log stays"),
            1u)
      << said;
  EXPECT_EQ(zovtest::count_of(said, "no-such-folder/ refused:"), 1u) << said;
  EXPECT_EQ(
      zovtest::count_of(said, "theirs.log refused: it cannot be opened: Permission denied; log lines go to stderr"), 1u)
      << said;
  for (int i = 0; i < 3; i++) EXPECT_NE(said.find("kept line " + std::to_string(i)), std::string::npos) << said;
}

// The folder the log opened is the one it keeps writing in: swapped for a
// link to another folder after a turn-over, it still takes every line.
TEST_F(LogTest, FolderSwappedForALinkKeepsTheLines) {
  const fs::path logs = dir_ / "logs";
  const fs::path moved = dir_ / "logs.moved";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(logs);
  fs::create_directories(elsewhere);
  ASSERT_TRUE(log_set_path(logs.c_str()));
  ASSERT_TRUE(log_set_rotate(4096, 2));
  const std::string pad(60, 'p');
  for (int i = 0; i < 100; i++) log_msg("before %04d %s", i, pad.c_str());
  ASSERT_TRUE(fs::exists(logs / "unit.log.1"));
  fs::rename(logs, moved);
  fs::create_directory_symlink(elsewhere, logs);
  // Enough for turn-overs after the swap.
  for (int i = 0; i < 100; i++) log_msg("after %04d %s", i, pad.c_str());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_NE(zovtest::read_file(moved / "unit.log").find("after 0099"), std::string::npos);
  ASSERT_TRUE(log_set_path(dir_.c_str()));
}
