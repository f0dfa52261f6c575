// The log's turn-over against the ways its files meet the world: an owner or
// a log rotation that moves the live file aside, other users' entries in a
// folder open to all, a kill at each step, threads logging through it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "other_user.h"
#include "support/files.h"
#include "zovos.h"

namespace fs = std::filesystem;

// A process of this binary that arms the count is killed (SIGKILL, as
// kill -9) right after its n-th file step that succeeds: a rename, a
// removal, a folder made or a file emptied. The log's calls to these come
// here first, as this binary defines them.
namespace {

std::atomic<int> g_kill_at{0};

void step_done(int result) {
  if (result != 0 || g_kill_at.load() <= 0) return;
  if (g_kill_at.fetch_sub(1) == 1) kill(getpid(), SIGKILL);
}

template <class F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Seen by the libraries, which call them.
#define ZOV_TEST_STEP __attribute__((visibility("default")))

extern "C" {

ZOV_TEST_STEP int renameat(int fd1, const char *from, int fd2, const char *to) {
  static auto f = real<int (*)(int, const char *, int, const char *)>("renameat");
  int r = f(fd1, from, fd2, to);
  step_done(r);
  return r;
}

ZOV_TEST_STEP int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) {
  static auto f = real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  int r = f(fd1, from, fd2, to, flags);
  step_done(r);
  return r;
}

ZOV_TEST_STEP int unlinkat(int fd, const char *name, int flags) {
  static auto f = real<int (*)(int, const char *, int)>("unlinkat");
  int r = f(fd, name, flags);
  step_done(r);
  return r;
}

ZOV_TEST_STEP int mkdirat(int fd, const char *name, mode_t mode) {
  static auto f = real<int (*)(int, const char *, mode_t)>("mkdirat");
  int r = f(fd, name, mode);
  step_done(r);
  return r;
}

ZOV_TEST_STEP int ftruncate(int fd, off_t size) {
  static auto f = real<int (*)(int, off_t)>("ftruncate");
  int r = f(fd, size);
  step_done(r);
  return r;
}

}  // extern "C"

namespace {

const std::string k_pad(80, 'p');
constexpr int64_t k_bound = 4096;
// "line NNNNN " and the pad with its newline: 44 lines fill a file.
constexpr int k_line = 92;
constexpr int k_per_file = k_bound / k_line;

void log_line(int n) {
  log_msg("line %05d %s", n, k_pad.c_str());
}

// The numbers of a file's lines; every line must be whole.
std::vector<int> numbers_in(const fs::path &file) {
  std::vector<int> out;
  std::istringstream in(zovtest::read_file(file));
  for (std::string l; std::getline(in, l);) {
    int n = -1;
    char rest[128] = "";
    if (sscanf(l.c_str(), "line %05d %127s", &n, rest) == 2 && rest == k_pad) {
      out.push_back(n);
    } else {
      ADD_FAILURE() << file << ": not a whole line: " << l;
    }
  }
  return out;
}

// The folders of our own a log in a shared folder keeps its older files in.
std::vector<fs::path> own_folders(const fs::path &dir) {
  std::vector<fs::path> out;
  for (auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("unit.log.old.", 0) == 0 && !e.is_symlink() && e.is_directory())
      out.push_back(e.path());
  return out;
}

// The kept files, oldest first: <name>.log.N ... .1 where they are kept
// (the folder itself, or the one folder of our own in it), then <name>.log.
std::vector<fs::path> kept_files(const fs::path &dir, bool shared, int max_files) {
  fs::path older = dir;
  if (shared) {
    auto own = own_folders(dir);
    EXPECT_LE(own.size(), 1u);
    if (own.empty()) return {dir / "unit.log"};
    older = own[0];
  }
  std::vector<fs::path> out;
  for (int i = max_files; i >= 1; i--)
    if (fs::exists(older / ("unit.log." + std::to_string(i)))) out.push_back(older / ("unit.log." + std::to_string(i)));
  out.push_back(dir / "unit.log");
  return out;
}

// The lines kept, oldest first; each file within the bound, no number out
// of its order (nothing lost between the first and the last kept).
std::vector<int> kept_lines(const std::vector<fs::path> &files) {
  std::vector<int> all;
  for (const auto &f : files) {
    EXPECT_LE(fs::file_size(f), static_cast<uintmax_t>(k_bound)) << f;
    for (int n : numbers_in(f)) all.push_back(n);
  }
  for (size_t i = 1; i < all.size(); i++) EXPECT_EQ(all[i], all[i - 1] + 1) << "a gap or a line out of order at " << i;
  return all;
}

class LogTurnOver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zovos-turnover-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    log_set_rotate(10 * 1024 * 1024, 5);
    log_start("unit", 1);
    fs::remove_all(dir_);
  }
  // A folder open to all with the sticky bit, as a shared prefix's log
  // folder or the system's temporary folder.
  fs::path shared_folder() {
    const fs::path base = dir_ / "shared";
    fs::remove_all(base);
    fs::create_directories(base);
    chmod(base.c_str(), 01777);
    return base;
  }
  fs::path dir_;
};

}  // namespace

// The live file moved aside by its owner (kept for a support case) or by a
// log rotation keeps every line it held and the lines written to it until
// the turn-over, which begins a new file at its name instead of emptying
// the moved one; the log's own turned-over files go on as before.
TEST_F(LogTurnOver, AFileMovedAsideIsKeptWhole) {
  struct row {
    const char *what;
    int max_files;
    const char *moved_to;  // within the log's folder
    bool new_file_made;    // the rotation makes an empty file at the name
  } rows[] = {
      {"moved aside by its owner", 3, "unit.log.saved", false},
      {"moved aside, no older files kept", 0, "unit.log.saved", false},
      {"a log rotation's move onto .1, a new file made", 3, "unit.log.1", true},
      {"a log rotation's move, no older files kept", 0, "unit.log.1", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path logs = dir_ / "logs";
    fs::remove_all(logs);
    fs::create_directories(logs);
    log_start("unit", 1);
    ASSERT_TRUE(log_set_path(logs.c_str()));
    ASSERT_TRUE(log_set_rotate(k_bound, r.max_files));
    // Two files' worth first, so that a .1 of the log's own is there.
    for (int i = 0; i < 2 * k_per_file - 5; i++) log_line(i);
    const std::vector<int> before = numbers_in(logs / "unit.log");
    ASSERT_FALSE(before.empty());
    fs::rename(logs / "unit.log", logs / r.moved_to);
    if (r.new_file_made) std::ofstream(logs / "unit.log").flush();
    for (int i = 2 * k_per_file - 5; i < 5 * k_per_file; i++) log_line(i);
    log_start("unit", 1);

    // The moved file: what it held, then the lines up to the turn-over.
    fs::path moved;
    for (auto &e : fs::recursive_directory_iterator(logs)) {
      if (!e.is_regular_file()) continue;
      const auto n = numbers_in(e.path());
      if (!n.empty() && n.front() == before.front()) moved = e.path();
    }
    ASSERT_FALSE(moved.empty()) << "the moved file's lines are gone";
    const std::vector<int> moved_lines = numbers_in(moved);
    ASSERT_GE(moved_lines.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), moved_lines.begin()));
    EXPECT_LE(fs::file_size(moved), static_cast<uintmax_t>(k_bound));
    EXPECT_GT(moved_lines.back(), before.back()) << "it took the lines until the turn-over";
    // Every line written since the move is in exactly one file, once the
    // count keeps them all.
    std::map<int, int> seen;
    for (auto &e : fs::recursive_directory_iterator(logs))
      if (e.is_regular_file())
        for (int n : numbers_in(e.path())) seen[n]++;
    for (int i = before.front(); i < 5 * k_per_file; i++) {
      // Without older files kept, the files begun anew after the move go.
      if (r.max_files > 0) {
        EXPECT_EQ(seen[i], 1) << "line " << i;
      } else {
        EXPECT_LE(seen[i], 1) << "line " << i;
      }
    }
    EXPECT_EQ(numbers_in(logs / "unit.log").back(), 5 * k_per_file - 1);
  }
}

// In a folder open to all with the sticky bit, another user's entries at
// the names a turn-over would use (and at a name like the folder of our
// own) take no line: the older files are kept in a folder of the
// process's own, up to the count, found again after a restart.
TEST_F(LogTurnOver, SharedFolderKeepsTheOlderFilesUpToTheBound) {
  if (geteuid() != 0) GTEST_SKIP() << "making entries of another user needs root";
  const uid_t nobody = 65534;
  auto theirs_file = [&](const fs::path &p) {
    std::ofstream(p) << "theirs";
    chown(p.c_str(), nobody, nobody);
  };
  auto theirs_folder = [&](const fs::path &p) {
    fs::create_directory(p);
    chmod(p.c_str(), 0777);
    chown(p.c_str(), nobody, nobody);
  };
  struct row {
    const char *what;
    std::vector<std::pair<const char *, std::function<void(const fs::path &)>>> planted;
    bool restart;  // a new process logs the second half
  } rows[] = {
      {"a file of theirs at .1", {{"unit.log.1", theirs_file}}, false},
      {"every name the count keeps theirs",
       {{"unit.log.1", theirs_file}, {"unit.log.2", theirs_folder}, {"unit.log.3", theirs_file}},
       false},
      {"a folder of theirs named as ours", {{"unit.log.old.AAAAAAAA", theirs_folder}}, false},
      {"a restart between", {{"unit.log.1", theirs_file}}, true},
  };
  constexpr int k_files = 3;
  constexpr int k_lines = 760;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path base = shared_folder();
    for (auto &[name, plant] : r.planted) plant(base / name);
    auto run = [&](int from, int to) {
      return zovtest::run_as_other_user(
          [&] {
            log_start("unit", 1);
            if (!log_set_path(base.c_str()) || !log_set_rotate(k_bound, k_files)) return 2;
            for (int i = from; i < to; i++) log_line(i);
            return 0;
          },
          dir_ / "child.err");
    };
    if (r.restart) {
      ASSERT_EQ(run(0, k_lines / 2), 0) << zovtest::read_file(dir_ / "child.err");
      ASSERT_EQ(run(k_lines / 2, k_lines), 0) << zovtest::read_file(dir_ / "child.err");
    } else {
      ASSERT_EQ(run(0, k_lines), 0) << zovtest::read_file(dir_ / "child.err");
    }
    for (auto &[name, plant] : r.planted) {
      struct stat st;
      ASSERT_EQ(lstat((base / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, nobody) << name;
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(zovtest::read_file(base / name), "theirs") << name;
      } else {
        EXPECT_TRUE(fs::is_empty(base / name)) << name;
      }
    }
    const auto own = own_folders(base);
    ASSERT_EQ(own.size(), r.planted[0].first == std::string("unit.log.old.AAAAAAAA") ? 2u : 1u);
    fs::path ours;
    for (const auto &f : own) {
      struct stat st;
      ASSERT_EQ(lstat(f.c_str(), &st), 0);
      if (st.st_uid != zovtest::k_other_uid) continue;
      ours = f;
      EXPECT_EQ(st.st_mode & 077, 0u) << "no one else may take a name in it";
    }
    ASSERT_FALSE(ours.empty());
    std::vector<fs::path> files;
    uintmax_t total = 0;
    for (int i = k_files; i >= 1; i--) {
      const fs::path f = ours / ("unit.log." + std::to_string(i));
      ASSERT_TRUE(fs::exists(f)) << f;
      files.push_back(f);
    }
    for (auto &e : fs::directory_iterator(ours)) total += e.file_size();
    EXPECT_EQ(std::distance(fs::directory_iterator(ours), fs::directory_iterator()), k_files);
    files.push_back(base / "unit.log");
    total += fs::file_size(base / "unit.log");
    EXPECT_LE(total, static_cast<uintmax_t>(k_bound * (k_files + 1)));
    const auto lines = kept_lines(files);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), k_lines - 1);
    // Each older file full but for less than a line.
    EXPECT_GE(lines.size(), static_cast<size_t>(k_files * k_per_file + 1));
  }
}

// A kill after any step of a turn-over loses no file the count keeps: a
// new process goes on where it stopped, and its next turn-over fills the
// name the kill left free rather than dropping another older file. Each
// row kills a process after its n-th file step for every n a turn-over
// has, from a log with every older file there or with none yet (in a
// shared folder that first turn-over also makes the folder of our own).
TEST_F(LogTurnOver, KillAtEachStepLosesNoKeptFile) {
  constexpr int k_files = 3;
  struct row {
    const char *what;
    bool shared;
    bool full_first;  // every older file there before the kill is armed
  } rows[] = {
      {"own folder, every older file there", false, true},
      {"own folder, from the first turn-over", false, false},
      {"shared folder, every older file there", true, true},
      {"shared folder, from the first turn-over", true, false},
  };
  for (const row &r : rows) {
    if (r.shared && geteuid() != 0) {
      std::cerr << "row skipped: logging as another user needs root\n";
      continue;
    }
    int kill_at = 1;
    for (;; kill_at++) {
      SCOPED_TRACE(std::string(r.what) + ", killed after step " + std::to_string(kill_at));
      ASSERT_LT(kill_at, 40) << "a turn-over of more steps than it can have";
      const fs::path logs = r.shared ? shared_folder() : dir_ / "logs";
      if (!r.shared) {
        fs::remove_all(logs);
        fs::create_directories(logs);
      }
      auto in_child = [&](const std::function<int()> &body) {
        if (r.shared) return zovtest::run_as_other_user(body, dir_ / "child.err");
        const pid_t pid = fork();
        if (pid == 0) {
          alarm(60);
          _exit(body());
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      };
      const int filled = r.full_first ? (k_files + 1) * k_per_file : 0;
      const int armed_lines = r.full_first ? k_per_file : (k_files + 2) * k_per_file;
      const int rc = in_child([&] {
        log_start("unit", 1);
        if (!log_set_path(logs.c_str()) || !log_set_rotate(k_bound, k_files)) return 2;
        for (int i = 0; i < filled; i++) log_line(i);
        g_kill_at = kill_at;
        for (int i = filled; i < filled + armed_lines; i++) log_line(i);
        return 0;
      });
      ASSERT_TRUE(rc == 0 || rc == 128 + SIGKILL) << rc << zovtest::read_file(dir_ / "child.err");
      const bool killed = rc == 128 + SIGKILL;
      // Where the killed process stopped.
      int last = -1;
      for (auto &e : fs::recursive_directory_iterator(logs))
        if (e.is_regular_file())
          for (int n : numbers_in(e.path())) last = std::max(last, n);
      ASSERT_GE(last, 0);
      // One file's worth: the turn-over the kill cut short is done, and no
      // other (a full log must keep every older file through it); from
      // none yet, enough to fill every older file.
      const int more = r.full_first ? k_per_file : (k_files + 2) * k_per_file;
      ASSERT_EQ(in_child([&] {
                  log_start("unit", 1);
                  if (!log_set_path(logs.c_str()) || !log_set_rotate(k_bound, k_files)) return 2;
                  for (int i = last + 1; i <= last + more; i++) log_line(i);
                  return 0;
                }),
                0)
          << zovtest::read_file(dir_ / "child.err");
      const auto files = kept_files(logs, r.shared, k_files);
      EXPECT_EQ(files.size(), static_cast<size_t>(k_files + 1)) << "an older file lost";
      const auto lines = kept_lines(files);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), last + more);
      EXPECT_GE(lines.size(), static_cast<size_t>(k_files * k_per_file + 1));
      if (r.shared) {
        EXPECT_EQ(own_folders(logs).size(), 1u);
      }
      if (!killed) break;  // every step of the turn-overs was cut once
    }
    // A full log's turn-over has a removal and a move for each file.
    EXPECT_GT(kill_at, k_files + 1) << r.what << ": the kills never reached the turn-over's steps";
  }
}

// Threads logging while the file turns over and its owner moves it aside
// now and then: every line is in exactly one file, whole, and no file
// passes its bound.
TEST_F(LogTurnOver, ThreadsLoggingThroughTurnOversAndMoves) {
  struct row {
    const char *what;
    bool shared;
  } rows[] = {{"own folder", false}, {"shared folder, as another user", true}};
  constexpr int k_threads = 2;
  constexpr int k_each = 600;
  constexpr int k_moves = 6;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.shared && geteuid() != 0) {
      std::cerr << "row skipped: logging as another user needs root\n";
      continue;
    }
    const fs::path logs = r.shared ? shared_folder() : dir_ / "logs";
    if (!r.shared) {
      fs::remove_all(logs);
      fs::create_directories(logs);
    }
    auto body = [&] {
      log_start("unit", 1);
      // Enough files that the count drops none of these lines.
      if (!log_set_path(logs.c_str()) || !log_set_rotate(k_bound, 100)) return 2;
      std::atomic<int> written{0};
      std::vector<std::thread> ts;
      for (int t = 0; t < k_threads; t++)
        ts.emplace_back([&, t] {
          for (int i = 0; i < k_each; i++) {
            log_msg("thread %d line %05d %s", t, i, k_pad.c_str());
            written++;
          }
        });
      // The owner moves the live file aside at points the threads' own
      // progress marks.
      for (int m = 0; m < k_moves; m++) {
        while (written.load() < (m + 1) * k_threads * k_each / (k_moves + 1)) std::this_thread::yield();
        rename((logs / "unit.log").c_str(), (logs / ("aside." + std::to_string(m))).c_str());
      }
      for (auto &t : ts) t.join();
      return 0;
    };
    const int rc = r.shared ? zovtest::run_as_other_user(body, dir_ / "child.err") : body();
    log_start("unit", 1);
    ASSERT_EQ(rc, 0) << zovtest::read_file(dir_ / "child.err");
    std::map<std::pair<int, int>, int> seen;
    for (auto &e : fs::recursive_directory_iterator(logs)) {
      if (!e.is_regular_file()) continue;
      EXPECT_LE(e.file_size(), static_cast<uintmax_t>(k_bound)) << e.path();
      std::istringstream in(zovtest::read_file(e.path()));
      for (std::string l; std::getline(in, l);) {
        int t = -1, n = -1;
        char rest[128] = "";
        if (sscanf(l.c_str(), "thread %d line %05d %127s", &t, &n, rest) == 3 && rest == k_pad)
          seen[{t, n}]++;
        else
          ADD_FAILURE() << e.path() << ": not a whole line: " << l;
      }
    }
    for (int t = 0; t < k_threads; t++)
      for (int i = 0; i < k_each; i++) EXPECT_EQ((seen[{t, i}]), 1) << "thread " << t << " line " << i;
  }
}
