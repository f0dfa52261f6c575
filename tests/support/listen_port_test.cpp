// The machine-wide port leases between test processes, also of different
// users: a lease one process holds is taken for every other, whoever made
// its file; nothing planted in the lease folder is followed; a process that
// cannot lease says so, once.
#include "support/listen_port.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using zovtest::PortLeases;
using Lease = PortLeases::Lease;

constexpr uid_t kOther = 65534;  // nobody

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int lines_of(const std::string &text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class LeaseFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zovtest-lease-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top = tmpl;
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);  // another user reaches the folders inside, and makes none here
    shared = top + "/ports";
    own = top + "/own";
  }
  void TearDown() override { std::filesystem::remove_all(top); }

  // Whether the test can start a process of another user.
  static bool other_user() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

  struct Helper {
    zovtest::PipedChild child;
    std::string answer;  // its line: one word per port
    std::string err;     // its standard error's file
  };

  // The helper taking the leases of `ports` as user `uid`, holding them
  // until end(); its answer is read by read_answer().
  Helper spawn(uid_t uid, const std::string &shared_dir, const std::string &own_dir, const std::vector<int> &ports) {
    std::vector<std::string> args;
    if (uid != geteuid())
      args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
              "--"};
    args.insert(args.end(), {LEASE_HELPER, shared_dir, own_dir});
    for (int p : ports) args.push_back(std::to_string(p));
    Helper h;
    h.err = top + "/helper" + std::to_string(helpers++) + ".err";
    h.child = zovtest::spawn_piped(args, h.err);
    EXPECT_GT(h.child.pid, 0);
    return h;
  }
  static void read_answer(Helper &h) {
    char c;
    while (h.child.pid > 0 && read(h.child.from, &c, 1) == 1 && c != '\n') h.answer += c;
  }
  Helper start(uid_t uid, const std::string &shared_dir, const std::string &own_dir, const std::vector<int> &ports) {
    Helper h = spawn(uid, shared_dir, own_dir, ports);
    read_answer(h);
    return h;
  }
  static void end(Helper &h) {
    if (h.child.pid <= 0) return;
    close(h.child.to);
    close(h.child.from);
    int status = 0;
    waitpid(h.child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    h.child.pid = -1;
  }
  std::string answer_of(uid_t uid, int port) {
    Helper h = start(uid, shared, own, {port});
    end(h);
    return h.answer;
  }

  std::string top, shared, own;
  int helpers = 0;
};

// The leases of the suite's processes hold against each other, also between
// a run as root and a run as another user, whichever made the file and
// under whatever umask (the helper's takes every bit).
TEST_F(LeaseFolders, ALeaseOneProcessHoldsIsTakenForEveryOther) {
  const uid_t self = geteuid();
  PortLeases first(shared, own);  // this user makes the folder, as the first run of the suite does
  struct Case {
    const char *name;
    uid_t holder, asker;
    int port;
    mode_t earlier;  // a file an older run left, with this mode; 0: none
  };
  const Case cases[] = {
      {"this user holds, another asks", self, kOther, 1001, 0},
      {"another user holds, this one asks", kOther, self, 1002, 0},
      {"two processes of another user", kOther, kOther, 1003, 0},
      {"two processes of this user", self, self, 1004, 0},
      {"another user holds a file of this user's older run", kOther, self, 1005, 0644},
      {"this user holds a file another user cannot write", self, kOther, 1006, 0600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.holder != self || c.asker != self) && !other_user()) {
      std::cout << "skipped, no second user here: " << c.name << "\n";
      continue;
    }
    const std::string file = shared + "/" + std::to_string(c.port);
    if (c.earlier != 0) {
      int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, c.earlier);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fchmod(fd, c.earlier), 0);
      close(fd);
    }
    Helper holder = start(c.holder, shared, own, {c.port});
    EXPECT_EQ(holder.answer, "leased");
    EXPECT_EQ(answer_of(c.asker, c.port), "taken");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u) << "open to every user's runs";
    end(holder);
    EXPECT_EQ(answer_of(c.asker, c.port), "leased") << "free once its holder ended";
    EXPECT_EQ(read_file(holder.err), "");
  }
}

// Names in the shared folder another user may have planted (a link to a
// file of root's choosing, a hard link, a pipe, a folder): the port counts as
// taken and nothing behind the name is opened up or made.
TEST_F(LeaseFolders, NothingPlantedInTheFolderIsFollowed) {
  // In a folder of this user, and in a sticky folder another user made.
  const std::string others = top + "/others-ports";
  std::vector<std::string> folders = {shared};
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(others.c_str(), 0777), 0);
    ASSERT_EQ(chmod(others.c_str(), 01777), 0);
    ASSERT_EQ(chown(others.c_str(), kOther, kOther), 0);
    folders.push_back(others);
  }
  const std::string victim = top + "/victim", hard = top + "/hard", missing = top + "/missing";
  for (const std::string &f : {victim, hard}) {
    std::ofstream(f) << "keep";
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
  }
  struct Case {
    const char *name;
    int port;
    std::function<int(const std::string &)> plant;
  };
  const Case cases[] = {
      {"a link to a file", 2001, [&](const std::string &p) { return symlink(victim.c_str(), p.c_str()); }},
      {"a link to no file yet", 2002, [&](const std::string &p) { return symlink(missing.c_str(), p.c_str()); }},
      {"a hard link to a file", 2003, [&](const std::string &p) { return link(hard.c_str(), p.c_str()); }},
      {"a pipe", 2004, [](const std::string &p) { return mkfifo(p.c_str(), 0666); }},
      {"a folder", 2005, [](const std::string &p) { return mkdir(p.c_str(), 0777); }},
  };
  for (const std::string &folder : folders) {
    SCOPED_TRACE(folder);
    ::testing::internal::CaptureStderr();
    PortLeases leases(folder, own);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(c.plant(folder + "/" + std::to_string(c.port)), 0);
      EXPECT_EQ(leases.take(c.port), Lease::taken);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    for (const std::string &f : {victim, hard}) {
      struct stat st {};
      ASSERT_EQ(stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
      EXPECT_EQ(read_file(f), "keep");
    }
    EXPECT_EQ(leases.take(2006), Lease::leased) << "the names beside them still lease";
    EXPECT_TRUE(std::filesystem::exists(folder + "/2006")) << "leased in another folder";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// The shared folder is made by whichever user's run comes first; when that
// is another user, it is still the one folder of every user's runs: runs of
// this user and of that one leasing the same ports at the same moment never
// both have one, and neither says it leases apart.
TEST_F(LeaseFolders, AFolderAnotherUserMadeIsShared) {
  if (!other_user()) GTEST_SKIP() << "no second user here";
  // The other user may make folders here, this test's folder being root's.
  const std::string theirs = top + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
  const std::string folder = theirs + "/ports";
  Helper maker = start(kOther, folder, theirs + "/own", {6000});
  EXPECT_EQ(maker.answer, "leased");
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_mode & 07777, 01777u) << "made for every user's runs, whatever the umask";

  std::vector<int> ports;
  for (int p = 6001; p <= 6060; p++) ports.push_back(p);
  const std::string own_dir = top + "/own-race";
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Both spawned before either is read, so that they lease at once.
    Helper mine = spawn(geteuid(), folder, own_dir, ports);
    Helper other = spawn(kOther, folder, theirs + "/own", ports);
    read_answer(mine);
    read_answer(other);
    std::istringstream a(mine.answer), b(other.answer);
    int both = 0, none = 0, words = 0;
    for (std::string x, y; a >> x && b >> y; words++) {
      both += x == "leased" && y == "leased";
      none += x != "leased" && y != "leased";
    }
    EXPECT_EQ(words, 60) << mine.answer << "\n" << other.answer;
    EXPECT_EQ(both, 0) << "ports leased by both:\n" << mine.answer << "\n" << other.answer;
    EXPECT_EQ(none, 0) << mine.answer << "\n" << other.answer;
    end(mine);
    end(other);
    EXPECT_EQ(read_file(mine.err), "") << "this user's run leased apart";
    EXPECT_EQ(read_file(other.err), "");
  }
  // The port the maker holds is taken for this user's runs too.
  Helper asker = start(geteuid(), folder, own_dir, {6000});
  end(asker);
  EXPECT_EQ(asker.answer, "taken");
  end(maker);
  EXPECT_FALSE(std::filesystem::exists(own_dir)) << "this user's run made a folder of its own";
}

// A shared folder that is unsafe to create files in is not used: the leases
// go to the user's own folder, and the process says so once.
TEST_F(LeaseFolders, AnUnsafeSharedFolderIsLeftForTheUsersOwn) {
  const std::string real = top + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0777), 0);
  ASSERT_EQ(chmod(real.c_str(), 01777), 0);
  struct Case {
    const char *name;
    std::function<int(const std::string &)> make;
    bool needs_root;
  };
  const Case cases[] = {
      {"a link to a folder", [&](const std::string &p) { return symlink(real.c_str(), p.c_str()); }, false},
      {"a file", [](const std::string &p) { return close(open(p.c_str(), O_CREAT | O_WRONLY, 0666)); }, false},
      {"another user's folder, not sticky",
       [](const std::string &p) {
         return mkdir(p.c_str(), 0777) || chmod(p.c_str(), 0777) || chown(p.c_str(), kOther, kOther);
       },
       true},
      {"another user's sticky folder that only its owner writes",
       [](const std::string &p) {
         return mkdir(p.c_str(), 0777) || chmod(p.c_str(), 01755) || chown(p.c_str(), kOther, kOther);
       },
       true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    const std::string folder = top + "/unsafe" + std::to_string(n);
    const std::string mine = top + "/own" + std::to_string(n++);
    ASSERT_EQ(c.make(folder), 0);
    ::testing::internal::CaptureStderr();
    {
      PortLeases leases(folder, mine);
      EXPECT_EQ(leases.take(3001), Lease::leased);
      EXPECT_EQ(leases.take(3002), Lease::leased);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(said), 1) << said;
    EXPECT_NE(said.find(folder), std::string::npos) << said;
    EXPECT_NE(said.find("this user's runs only"), std::string::npos) << said;
    EXPECT_TRUE(std::filesystem::exists(mine + "/3001"));
    EXPECT_FALSE(std::filesystem::exists(real + "/3001"));
  }
}

// A process that cannot lease at all (no safe shared folder, and its own
// cannot be made) still runs, with every port unleased, and says so in one
// line, not one per port.
TEST_F(LeaseFolders, AProcessThatCannotLeaseSaysSoOnce) {
  // Another user meets a folder of root's that only root writes, and cannot
  // make a folder of its own in this test's folder.
  const std::string roots = top + "/roots";
  ASSERT_EQ(mkdir(roots.c_str(), 0755), 0);
  const std::string file = top + "/file";
  std::ofstream(file) << "";
  struct Case {
    const char *name;
    uid_t uid;
    std::string shared_dir, own_dir;
  };
  const Case cases[] = {
      {"a folder only root writes, as another user", kOther, roots, top + "/own-other"},
      {"no folder at all", geteuid(), file, top + "/none/own"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != geteuid() && !other_user()) continue;
    Helper h = start(c.uid, c.shared_dir, c.own_dir, {4001, 4002, 4003});
    end(h);
    EXPECT_EQ(h.answer, "unleased unleased unleased");
    const std::string said = read_file(h.err);
    EXPECT_EQ(lines_of(said), 1) << said;
    EXPECT_NE(said.find("ports are not leased"), std::string::npos) << said;
  }
}

}  // namespace
