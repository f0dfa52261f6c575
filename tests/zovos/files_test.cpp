#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "zovos.h"

namespace fs = std::filesystem;

TEST(LibraryNames, Table) {
  struct {
    const char *in;
    const char *out;  // nullptr: refused
  } cases[] = {
      {"zovgt", "libzovgt.so"},
      {"zovgt.dll", "libzovgt.so"},
      {"libzovgt.so", "libzovgt.so"},
      {"ZOVGT.DLL", "libZOVGT.so"},
      {"../zovgt", nullptr},
      {"a/zovgt", nullptr},
      {"a\\zovgt.dll", nullptr},
      {"", nullptr},
      {"..", nullptr},
      {"x..y", nullptr},
      {"lib.so", "liblib.so"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    char out[64];
    int r = os_lib_file_name(c.in, out, sizeof out);
    if (c.out) {
      ASSERT_EQ(r, 1);
      EXPECT_STREQ(out, c.out);
    } else {
      EXPECT_EQ(r, 0);
    }
  }
}

TEST(BareNames, Table) {
  EXPECT_TRUE(os_is_bare_name("config.xml"));
  EXPECT_TRUE(os_is_bare_name("门禁.json"));
  for (const char *bad : {"", ".", "..", "../x.json", "/etc/passwd", "a/b", "a\\b", "x\ny"})
    EXPECT_FALSE(os_is_bare_name(bad)) << bad;
}

TEST(ModuleDir, EndsWithSlashAndHoldsTheBinary) {
  char dir[4096];
  int n = os_module_dir(reinterpret_cast<const void *>(&os_startup), dir, sizeof dir);
  ASSERT_GT(n, 0);
  EXPECT_EQ(dir[n - 1], '/');
  EXPECT_TRUE(fs::exists(std::string(dir) + "libzovos.so"));
  char tiny[4];
  EXPECT_EQ(os_module_dir(reinterpret_cast<const void *>(&os_startup), tiny, sizeof tiny), 0);
}

TEST(LibraryLoad, OnlyFromTheGivenFolder) {
  char dir[4096];
  os_module_dir(reinterpret_cast<const void *>(&os_startup), dir, sizeof dir);
  void *lib = os_lib_load(dir, "zovos.dll");
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(os_lib_symbol(lib, "os_code_convert"), nullptr);
  EXPECT_EQ(os_lib_symbol(lib, "no_such_symbol"), nullptr);
  os_lib_unload(lib);
  EXPECT_EQ(os_lib_load(dir, "../zovos"), nullptr);
  EXPECT_EQ(os_lib_load("/nonexistent-dir/", "zovos"), nullptr);
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporaries) {
  fs::path dir = fs::temp_directory_path() / ("zovos-files-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path p = dir / "a.json";
  ASSERT_TRUE(os_file_write_atomic(p.c_str(), "first version, long", 19));
  ASSERT_TRUE(os_file_write_atomic(p.c_str(), "second", 6));
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "second");
  int files = 0;
  for (auto &e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(os_file_write_atomic((dir / "missing" / "x").c_str(), "x", 1));
  fs::remove_all(dir);
}

// A file read where others may put something in its place (a configuration
// file) opens only as a plain file, and a fifo there does not hold the
// reader.
TEST(PlainFileOpen, TakesOnlyAPlainFileAndNeverWaits) {
  fs::path dir = fs::temp_directory_path() / ("zovos-plain-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string plain = (dir / "a.json").string(), fifo = (dir / "fifo.json").string(),
                    none = (dir / "none.json").string();
  { std::ofstream(plain, std::ios::binary) << "{\"k\":1}"; }
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int fd = os_file_open_plain(plain.c_str());
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  char buf[16];
  EXPECT_EQ(read(fd, buf, sizeof buf), 7);
  close(fd);
  // Had the open waited for a writer, one comes so that the test ends.
  auto opening = std::async(std::launch::async, [&] {
    const int fd = os_file_open_plain(fifo.c_str());
    return std::make_pair(fd, errno);
  });
  if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the open waits on a fifo";
    close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  auto [fifo_fd, fifo_err] = opening.get();
  EXPECT_EQ(fifo_fd, -1);
  EXPECT_EQ(fifo_err, EINVAL);
  if (fifo_fd >= 0) close(fifo_fd);
  struct {
    const char *what;
    const char *path;
    int err;
  } refused[] = {
      {"a folder", dir.c_str(), EISDIR},
      {"no file", none.c_str(), ENOENT},
      {"no path", nullptr, EINVAL},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.what);
    errno = 0;
    EXPECT_EQ(os_file_open_plain(r.path), -1);
    EXPECT_EQ(errno, r.err);
  }
  fs::remove_all(dir);
}

TEST(AtomicWrite, ReplacementKeepsTheModeAndANewFileIsPrivate) {
  fs::path dir = fs::temp_directory_path() / ("zovos-modes-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct row {
    const char *name;
    int existing;  // -1: no file before
    int expected;
  };
  const row rows[] = {{"new", -1, 0600}, {"private", 0600, 0600}, {"group", 0640, 0640}, {"everyone", 0644, 0644}};
  // A lax umask must not widen a new file either.
  mode_t old_mask = umask(0);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::path p = dir / (std::string(r.name) + ".json");
    if (r.existing >= 0) {
      ASSERT_TRUE(os_file_write_atomic(p.c_str(), "old", 3));
      ASSERT_EQ(chmod(p.c_str(), static_cast<mode_t>(r.existing)), 0);
    }
    ASSERT_TRUE(os_file_write_atomic(p.c_str(), "new", 3));
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(r.expected));
  }
  umask(old_mask);
  fs::remove_all(dir);
}

namespace {

int append(os_store_t *s, const std::string &bytes) {
  struct iovec part = {const_cast<char *>(bytes.data()), bytes.size()};
  return os_store_append(s, &part, 1);
}

}  // namespace

// Whether a store file is as its store left it: a file deleted, another put
// in its place, or an older copy written over it in place (which keeps the
// inode) are each told apart from the store's own writes.
TEST(StoreFile, TellsAFileChangedUnderIt) {
  const fs::path dir = fs::temp_directory_path() / ("zov_store_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "store.bin";
  struct row {
    const char *name;
    void (*change)(const fs::path &);
    int state;
  };
  const row rows[] = {
      {"as left", [](const fs::path &) {}, OS_STORE_AS_LEFT},
      {"deleted", [](const fs::path &p) { fs::remove(p); }, OS_STORE_GONE},
      {"replaced",
       [](const fs::path &p) {
         std::ofstream(p.string() + ".new") << "other";
         fs::rename(p.string() + ".new", p);
       },
       OS_STORE_GONE},
      {"older copy over it", [](const fs::path &p) { std::ofstream(p, std::ios::trunc) << "old"; }, OS_STORE_CHANGED},
      {"longer copy over it", [](const fs::path &p) { std::ofstream(p, std::ios::trunc) << std::string(100, 'n'); },
       OS_STORE_CHANGED},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(path);
    os_store_t *s = os_store_open(path.c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(append(s, "record-1;"), 1);
    ASSERT_EQ(append(s, "record-2;"), 1);
    r.change(path);
    EXPECT_EQ(os_store_check(s), r.state);
    // Written anew, the file at the name is the store's again.
    struct iovec part = {const_cast<char *>("record-2;"), 9};
    ASSERT_EQ(os_store_rewrite(s, &part, 1), 1);
    EXPECT_EQ(os_store_check(s), OS_STORE_AS_LEFT);
    EXPECT_EQ(zovtest::read_file(path), "record-2;");
    os_store_close(s);
  }
  fs::remove_all(dir);
}

// A name that is a link stays one: rewrites go where it points, and the
// temporary file a rewrite cut by a kill left there is removed at the open.
TEST(StoreFile, FollowsItsLinkAndClearsALeftTemporaryFile) {
  const fs::path dir = fs::temp_directory_path() / ("zov_store_link_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "disk");
  const fs::path name = dir / "store.bin", file = dir / "disk" / "store.bin";
  fs::create_symlink(file, name);
  std::ofstream(file.string() + ".tmp") << std::string(4096, 'x');
  os_store_t *s = os_store_open(name.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  struct iovec part = {const_cast<char *>("kept"), 4};
  ASSERT_EQ(os_store_rewrite(s, &part, 1), 1);
  EXPECT_TRUE(fs::is_symlink(name));
  EXPECT_EQ(zovtest::read_file(file), "kept");
  os_store_close(s);
  fs::remove_all(dir);
}

// Where another user may write (a folder open to all with the sticky bit,
// as a system's temporary folder; a folder the group writes), a store takes
// only what its own user or root put there: a link of theirs is followed, a
// link, file or second name another user made is refused and left as it is.
// Where no other user may write, the store's own second name is its own.
TEST(StoreFile, TakesOnlyWhatItsOwnUserPutWhereOthersWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of another user needs root";
  const uid_t other = 65534;
  const fs::path dir = fs::temp_directory_path() / ("zov_store_own_" + std::to_string(getpid()));
  const fs::path theirs = dir.string() + "-theirs";
  struct {
    const char *what;
    mode_t folder_mode;
    gid_t folder_group;  // -1: the process's
    std::function<void(const fs::path &name)> plant;
    bool taken;
  } cases[] = {
      {"an own link, sticky folder", 01777, gid_t(-1), [&](const fs::path &name) { fs::create_symlink(theirs, name); },
       true},
      {"another user's link, sticky folder", 01777, gid_t(-1),
       [&](const fs::path &name) {
         fs::create_symlink(theirs, name);
         lchown(name.c_str(), other, gid_t(-1));
       },
       false},
      {"another user's file, sticky folder", 01777, gid_t(-1),
       [&](const fs::path &name) {
         std::ofstream(name) << "x";
         chown(name.c_str(), other, gid_t(-1));
       },
       false},
      {"a second name of an own file, sticky folder", 01777, gid_t(-1),
       [&](const fs::path &name) { fs::create_hard_link(theirs, name); }, false},
      {"a second name of an own file, own folder", 0755, gid_t(-1),
       [&](const fs::path &name) { fs::create_hard_link(theirs, name); }, true},
      {"a folder another group writes", 0775, gid_t(65534), [](const fs::path &) {}, false},
      {"a folder its own group writes", 0775, gid_t(-1), [](const fs::path &) {}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_EQ(chown(dir.c_str(), geteuid(), c.folder_group == gid_t(-1) ? getegid() : c.folder_group), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.folder_mode), 0);
    { std::ofstream(theirs, std::ios::binary | std::ios::trunc) << "theirs"; }
    const fs::path name = dir / "store.bin";
    c.plant(name);
    os_store_t *s = os_store_open(name.c_str());
    EXPECT_EQ(s != nullptr, c.taken);
    if (s) {
      struct iovec part = {const_cast<char *>("rec;"), 4};
      EXPECT_EQ(os_store_append(s, &part, 1), 1);
      os_store_close(s);
    } else {
      EXPECT_EQ(zovtest::read_file(theirs), "theirs");
    }
  }
  fs::remove_all(dir);
  fs::remove(theirs);
}

// In a folder open to all with the sticky bit, another user's entry at the
// name a rewrite writes to first (a file, a link, a fifo, a folder) never
// stops the store giving its room back, and is left as it is.
TEST(StoreFile, RewriteWhenAnotherUserHoldsItsTemporaryName) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of another user needs root";
  const uid_t other = 65534;
  const fs::path dir = fs::temp_directory_path() / ("zov_store_tmp_" + std::to_string(getpid()));
  struct {
    const char *what;
    std::function<void(const fs::path &)> plant;
  } cases[] = {
      {"a file", [](const fs::path &p) { std::ofstream(p) << "theirs"; }},
      {"a link", [&](const fs::path &p) { fs::create_symlink(dir / "elsewhere", p); }},
      {"a fifo", [](const fs::path &p) { mkfifo(p.c_str(), 0666); }},
      {"a folder", [](const fs::path &p) { fs::create_directory(p); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const fs::path name = dir / "store.bin";
    os_store_t *s = os_store_open(name.c_str());
    ASSERT_NE(s, nullptr);
    struct iovec part = {const_cast<char *>("old;old;"), 8};
    ASSERT_EQ(os_store_append(s, &part, 1), 1);
    const fs::path tmp = dir / "store.bin.tmp";
    c.plant(tmp);
    ASSERT_EQ(lchown(tmp.c_str(), other, other), 0);
    struct iovec kept = {const_cast<char *>("new;"), 4};
    EXPECT_EQ(os_store_rewrite(s, &kept, 1), 1);
    EXPECT_EQ(zovtest::read_file(name), "new;");
    struct stat st;
    ASSERT_EQ(lstat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(zovtest::read_file(tmp), "theirs");
    }
    // Nothing of the rewrite is left beside the store.
    int entries = 0;
    for (auto &e : fs::directory_iterator(dir)) entries += e.path() != name && e.path() != tmp;
    EXPECT_EQ(entries, 0);
    os_store_close(s);
  }
  fs::remove_all(dir);
}

// A file the application names for the library to write, in a folder of its
// choice: a new file is made, our own file is rewritten or appended to, and
// whatever else stands at the name (a link, dangling or not, a fifo, a
// device, another user's file, a second name of a file) is refused without
// waiting and left as it was, with the file a link or a name leads to.
TEST(OwnFileCreate, TakesANewOrOwnFileAndLeavesEverythingElse) {
  const bool root = geteuid() == 0;
  const uid_t other = 65534;
  const fs::path dir = fs::temp_directory_path() / ("zov_own_create_" + std::to_string(getpid()));
  const fs::path target = dir.string() + "-target";
  struct {
    const char *what;
    const char *mode;
    bool needs_root;
    mode_t folder_mode;
    std::function<void(const fs::path &name)> plant;
    const char *after;  // the file's bytes after "new" went in; nullptr: refused
  } cases[] = {
      {"a new file", "wb", false, 0755, [](const fs::path &) {}, "new"},
      {"a new file in a sticky folder all write", "wb+", false, 01777, [](const fs::path &) {}, "new"},
      {"a new file in another user's folder", "wb", true, 0777,
       [&](const fs::path &) { ASSERT_EQ(chown(dir.c_str(), other, other), 0); }, "new"},
      {"our own file rewritten", "wb+", false, 0755, [](const fs::path &name) { std::ofstream(name) << "old"; }, "new"},
      {"our own file appended to", "ab+", false, 0755, [](const fs::path &name) { std::ofstream(name) << "old"; },
       "oldnew"},
      {"a link to our own file", "wb", false, 0755, [&](const fs::path &name) { fs::create_symlink(target, name); },
       nullptr},
      {"a link, appended to", "ab+", false, 0755, [&](const fs::path &name) { fs::create_symlink(target, name); },
       nullptr},
      {"a dangling link", "wb", false, 0755,
       [&](const fs::path &name) { fs::create_symlink(dir.string() + "-nowhere", name); }, nullptr},
      {"another user's link in a sticky folder", "wb+", true, 01777,
       [&](const fs::path &name) {
         fs::create_symlink(target, name);
         ASSERT_EQ(lchown(name.c_str(), other, other), 0);
       },
       nullptr},
      {"a fifo", "wb", false, 0755, [](const fs::path &name) { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); }, nullptr},
      {"a fifo, read and written", "wb+", false, 0755,
       [](const fs::path &name) { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); }, nullptr},
      {"a device", "wb", true, 0755,
       [](const fs::path &name) { ASSERT_EQ(mknod(name.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); }, nullptr},
      {"another user's file", "wb", true, 0755,
       [&](const fs::path &name) {
         std::ofstream(name) << "theirs";
         ASSERT_EQ(chown(name.c_str(), other, other), 0);
       },
       nullptr},
      {"another user's file, appended to", "ab+", true, 0755,
       [&](const fs::path &name) {
         std::ofstream(name) << "theirs";
         ASSERT_EQ(chown(name.c_str(), other, other), 0);
       },
       nullptr},
      {"a second name of our own file", "wb", false, 0755,
       [&](const fs::path &name) { fs::create_hard_link(target, name); }, nullptr},
      {"a second name of our own file, appended to", "ab+", false, 0755,
       [&](const fs::path &name) { fs::create_hard_link(target, name); }, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), c.folder_mode), 0);
    { std::ofstream(target, std::ios::binary | std::ios::trunc) << "target"; }
    const fs::path name = dir / "save.dat";
    c.plant(name);
    struct stat before {};
    const bool was_there = lstat(name.c_str(), &before) == 0;
    errno = 0;
    FILE *fp = os_own_file_fopen(name.c_str(), c.mode);
    const int err = errno;
    EXPECT_EQ(fp != nullptr, c.after != nullptr) << strerror(err);
    if (fp) {
      EXPECT_EQ(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(fcntl(fileno(fp), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_EQ(fwrite("new", 1, 3, fp), 3u);
      EXPECT_EQ(fclose(fp), 0);
      EXPECT_EQ(zovtest::read_file(name), c.after);
      struct stat st {};
      ASSERT_EQ(lstat(name.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, geteuid());
    } else {
      EXPECT_NE(err, 0);
      // The entry at the name is the one planted, untouched.
      struct stat st {};
      ASSERT_EQ(lstat(name.c_str(), &st) == 0, was_there);
      EXPECT_EQ(st.st_mode, before.st_mode);
      EXPECT_EQ(st.st_uid, before.st_uid);
      EXPECT_EQ(st.st_ino, before.st_ino);
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_size, before.st_size);
      }
      EXPECT_EQ(zovtest::read_file(target), "target");
      EXPECT_FALSE(fs::exists(dir.string() + "-nowhere"));
    }
  }
  // The descriptor form, as the recordings take it: read and write, emptied
  // only when it is ours.
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir / "rec.avi") << "old recording"; }
  int fd = os_own_file_create((dir / "rec.avi").c_str(), O_RDWR | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  close(fd);
  fs::create_symlink(target, dir / "link.avi");
  EXPECT_EQ(os_own_file_create((dir / "link.avi").c_str(), O_RDWR | O_TRUNC, 0600), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(zovtest::read_file(target), "target");
  EXPECT_EQ(os_own_file_fopen((dir / "r.dat").c_str(), "rb"), nullptr) << "to write only";
  fs::remove_all(dir);
  fs::remove(target);
}
