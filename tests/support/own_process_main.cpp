// The main of a test binary whose tests each need a process of their own:
// the service they start runs once per process (its modules' threads and
// statics stay, and a library loaded again from another test's folder is the
// one already loaded, reading the first folder). ctest runs every test in a
// process of its own; run whole, or a test repeated, this main does the
// same: each test the flags select runs in a child started from the binary
// with a filter naming only it, one after another, and the run fails when
// one of them failed.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

// gtest's patterns: '*' any text, '?' any one character.
bool glob(const char *p, const char *s) {
  if (*p == '\0') return *s == '\0';
  if (*p == '*') return glob(p + 1, s) || (*s != '\0' && glob(p, s + 1));
  return *s != '\0' && (*p == '?' || *p == *s) && glob(p + 1, s + 1);
}

bool any_pattern(const std::string &patterns, const std::string &name) {
  for (size_t begin = 0;;) {
    const size_t end = patterns.find(':', begin);
    if (glob(patterns.substr(begin, end - begin).c_str(), name.c_str())) return true;
    if (end == std::string::npos) return false;
    begin = end + 1;
  }
}

// gtest's filter: "positive patterns[-negative patterns]", an empty positive
// part meaning every test.
bool selected(const std::string &filter, const std::string &name) {
  const size_t dash = filter.find('-');
  std::string positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  return any_pattern(positive, name) && (dash == std::string::npos || !any_pattern(filter.substr(dash + 1), name));
}

bool disabled(const std::string &name) {
  return name.rfind("DISABLED_", 0) == 0 || name.find("/DISABLED_") != std::string::npos;
}

// The test `name` in a child of its own: true when it passed.
bool run_alone(const std::string &name, const std::vector<std::string> &flags) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    printf("[ ALONE    ] %s: the binary is not found: %s\n", name.c_str(), strerror(errno));
    return false;
  }
  exe[n] = '\0';
  std::vector<std::string> args = {exe, "--gtest_filter=" + name, "--gtest_repeat=1"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A report file named for the run would be written by each child in turn.
  std::vector<char *> env;
  for (char **e = environ; *e; e++)
    if (strncmp(*e, "GTEST_OUTPUT=", 13) != 0) env.push_back(*e);
  env.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  pid_t pid;
  if (posix_spawn(&pid, exe, nullptr, nullptr, argv.data(), env.data()) != 0) {
    printf("[ ALONE    ] %s: not started\n", name.c_str());
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) printf("[ ALONE    ] %s: ended by signal %d\n", name.c_str(), WTERMSIG(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  // The flags the children take as they are; the run's own (which tests,
  // how often, a report file) are this main's.
  std::vector<std::string> flags;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    bool own = false;
    for (const char *f : {"--gtest_filter", "--gtest_repeat", "--gtest_shuffle", "--gtest_random_seed",
                          "--gtest_output", "--gtest_list_tests"})
      own = own || a.rfind(f, 0) == 0;
    if (!own) flags.push_back(a);
  }
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  const std::string filter = GTEST_FLAG_GET(filter);
  const bool with_disabled = GTEST_FLAG_GET(also_run_disabled_tests);
  std::vector<std::string> names;
  const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); i++) {
    const testing::TestSuite &suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); j++) {
      const std::string test = suite.GetTestInfo(j)->name();
      const std::string name = std::string(suite.name()) + "." + test;
      if (!selected(filter, name)) continue;
      if (!with_disabled && (disabled(suite.name()) || disabled(test))) continue;
      names.push_back(name);
    }
  }
  const int repeat = GTEST_FLAG_GET(repeat);
  // One test once: this process is its own already.
  if (names.size() <= 1 && repeat == 1) return RUN_ALL_TESTS();

  std::vector<std::string> failed;
  for (int round = 0; repeat < 0 || round < repeat; round++) {
    if (repeat != 1) printf("\nRepeating all tests (iteration %d), each in a process of its own . . .\n\n", round + 1);
    for (const std::string &name : names)
      if (!run_alone(name, flags)) failed.push_back(name);
  }
  const size_t runs = names.size() * static_cast<size_t>(repeat < 0 ? 1 : repeat);
  printf("\n[==========] %zu test runs, each in a process of its own.\n", runs);
  printf("[  PASSED  ] %zu test runs.\n", runs - failed.size());
  if (!failed.empty()) {
    printf("[  FAILED  ] %zu test runs, listed below:\n", failed.size());
    for (const std::string &name : failed) printf("[  FAILED  ] %s\n", name.c_str());
  }
  return failed.empty() ? 0 : 1;
}
