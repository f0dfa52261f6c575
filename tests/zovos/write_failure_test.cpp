// A write that the file system refuses, through the real writers in a child
// process: the file size limit (ulimit -f; EFBIG, with SIGXFSZ ignored as
// the service manager and the host do) and a full file system (ENOSPC: a
// small tmpfs in a mount namespace of the child's own) end alike. A file
// rewrite leaves the old file and reports the failure; the log gives its own
// room away for a line that then fits, drops one that cannot fit, and says
// how many it dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "support/files.h"
#include "zovos.h"

namespace fs = std::filesystem;

namespace {

bool write_text(const fs::path &p, const std::string &text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

// What makes the writes fail, set on and off inside the child.
class refusal {
 public:
  virtual ~refusal() = default;
  // Prepares dir (the child's own view of it); false when this machine
  // cannot make the refusal.
  virtual bool prepare(const fs::path &dir) = 0;
  virtual void on() = 0;
  virtual void off() = 0;
};

// RLIMIT_FSIZE at the size of the largest file there: every write past it
// fails with EFBIG.
class size_limit : public refusal {
 public:
  bool prepare(const fs::path &dir) override {
    dir_ = dir;
    signal(SIGXFSZ, SIG_IGN);
    return getrlimit(RLIMIT_FSIZE, &saved_) == 0;
  }
  void on() override {
    rlim_t largest = 0;
    for (auto &e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) largest = std::max<rlim_t>(largest, e.file_size());
    struct rlimit low = saved_;
    low.rlim_cur = largest + 100;  // a long line written then is cut part way
    setrlimit(RLIMIT_FSIZE, &low);
  }
  void off() override { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  fs::path dir_;
  struct rlimit saved_ {};
};

// A small tmpfs over dir, filled by one more file until it takes nothing.
class full_disk : public refusal {
 public:
  bool prepare(const fs::path &dir) override {
    filler_ = dir / "filler";
    if (unshare(CLONE_NEWNS) != 0 && !own_user_namespace()) return false;
    // Nothing mounted here may show in the test's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  void on() override {
    int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    static const char block[4096] = {};
    while (fd >= 0 && write(fd, block, sizeof block) > 0) {
    }
    // The last page of a file may still take a few bytes; a write as long as
    // a page never fits whole.
    if (fd >= 0) close(fd);
  }
  void off() override { unlink(filler_.c_str()); }

 private:
  // Without root: a user namespace of the child's own, the user mapped to
  // its root, may mount a tmpfs.
  static bool own_user_namespace() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    return write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  fs::path filler_;
};

// Runs body in a child whose writes the refusal can fail; what body
// reported, "unsupported" when the refusal cannot be made here.
std::string in_child(const fs::path &dir, refusal &r, const std::function<std::string(refusal &)> &body) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(fds[0]);
    std::string out = r.prepare(dir) ? body(r) : "unsupported";
    ssize_t n = write(fds[1], out.data(), out.size());
    (void)n;
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
  return out;
}

// A rewrite of a configuration file: refused, then again with room.
std::string rewrite_outcome(const fs::path &dir, refusal &r) {
  fs::path file = dir / "site.json";
  if (!os_file_write_atomic(file.c_str(), "{\"old\":1}", 9)) return "the first write failed";
  r.on();
  std::string big(64 * 1024, 'x');
  std::ostringstream out;
  out << "refused: returned " << os_file_write_atomic(file.c_str(), big.data(), big.size()) << ", file "
      << zovtest::read_file(file);
  r.off();
  out << "; with room: returned " << os_file_write_atomic(file.c_str(), "{\"new\":1}", 9) << ", file "
      << zovtest::read_file(file);
  for (auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos) out << "; left " << e.path().filename();
  return out.str();
}

// Log lines while the file has no room: one longer than any room the log
// can make, one that fits once the log has given its own room away, then
// one with room again.
std::string log_outcome(const fs::path &dir, refusal &r) {
  if (!log_set_path((dir / "log").c_str())) return "log_set_path failed";
  log_start("unit", 1);
  log_debug_ex(1, "a.cpp", 1, "before");
  r.on();
  log_debug_ex(1, "a.cpp", 2, "%s", std::string(8192, 'x').c_str());
  log_debug_ex(1, "a.cpp", 3, "while full");
  r.off();
  log_debug_ex(1, "a.cpp", 4, "after");
  std::string text = zovtest::read_file(dir / "log" / "unit.log");
  std::ostringstream out;
  static const std::regex dated(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  std::istringstream lines(text);
  int undated = 0;
  for (std::string line; std::getline(lines, line);) undated += !std::regex_search(line, dated);
  std::smatch m;
  static const std::regex tail(
      R"(^\S+ \S+ (\[error\] \d+ log lines lost: [^\n]*)\n\S+ \S+ (\[info\] [^\n]*)\n\S+ \S+ (\[info\] [^\n]*)\n$)");
  out << "cut: " << (text.find("xxx") != std::string::npos) << "; undated: " << undated
      << "; file: " << (std::regex_search(text, m, tail) ? m[1].str() + " / " + m[2].str() + " / " + m[3].str() : text);
  return out.str();
}

}  // namespace

TEST(WriteRefused, FileSizeLimitAndFullDiskEndAlike) {
  struct {
    const char *writer;
    std::function<std::string(const fs::path &, refusal &)> run;
    std::string expected;
  } writers[] = {
      {"os_file_write_atomic", rewrite_outcome,
       "refused: returned 0, file {\"old\":1}; with room: returned 1, file {\"new\":1}"},
      {"log", log_outcome,
       "cut: 0; undated: 0; file: [error] 1 log lines lost: the log file could not be written / "
       "[info] file: a.cpp line: 3 while full / [info] file: a.cpp line: 4 after"},
  };
  bool full_disk_made = true;
  for (const auto &w : writers) {
    for (bool by_limit : {true, false}) {
      SCOPED_TRACE(std::string(w.writer) + (by_limit ? ", file size limit" : ", full disk"));
      fs::path dir = fs::temp_directory_path() / ("zovos-refused-" + std::to_string(getpid()));
      fs::remove_all(dir);
      fs::create_directories(dir);
      size_limit limit;
      full_disk full;
      refusal &r = by_limit ? static_cast<refusal &>(limit) : full;
      std::string got = in_child(dir, r, [&](refusal &on) { return w.run(dir, on); });
      fs::remove_all(dir);
      if (got == "unsupported" && !by_limit) {
        full_disk_made = false;
        continue;
      }
      EXPECT_EQ(got, w.expected);
    }
  }
  if (!full_disk_made) GTEST_SKIP() << "no mount namespace for a small tmpfs here: the full-disk rows did not run";
}
