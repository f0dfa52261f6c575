// The log a client program names for itself: its folder is made with those
// above it, a folder that cannot be made leaves the log where it was, and
// the level leaves out the lines below it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "clientsdk.h"
#include "support/files.h"
#include "zovos.h"

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path &p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Back to the library's own log beside the libraries.
void back_to_the_librarys_own_log() {
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  exe[len] = 0;
  ASSERT_EQ(client_sdk_set_log_manage("zov", 1, (fs::path(exe).parent_path().parent_path() / "log").c_str()), 1);
}

TEST(ClientLog, ManageMakesItsFolderAndHonoursItsLevel) {
  const fs::path root = fs::temp_directory_path() / ("zov-logmanage-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "plain-file") << "x";
  struct {
    const char *what;
    std::string folder;
    int level;
    int result;
    int error;
    fs::path file;  // where the lines go afterwards
    bool info_kept;
  } rows[] = {
      {"folder whose parents are missing", (root / "a/b/c").string(), 1, 1, 0, root / "a/b/c/lm.log", true},
      {"level 2 leaves information out", (root / "a/b/c").string(), 2, 1, 0, root / "a/b/c/lm.log", false},
      {"folder under a plain file", (root / "plain-file/d").string(), 1, 0, QK_ERROR_FILE, root / "a/b/c/lm.log",
       false},
      {"level outside 1..5", (root / "e").string(), 6, 0, QK_ERROR_PARAM, root / "a/b/c/lm.log", false},
      {"level 1 again, in another folder", (root / "e").string(), 1, 1, 0, root / "e/lm.log", true},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // A thread of its own: the error code it reads is this call's alone.
    std::thread([&] {
      EXPECT_EQ(client_sdk_set_log_manage("lm", r.level, r.folder.c_str()), r.result);
      EXPECT_EQ(client_sdk_get_last_error(), r.error);
    }).join();
    const std::string info = "information line " + std::to_string(n);
    const std::string error = "error line " + std::to_string(n++);
    OS_LOG_I("%s", info.c_str());
    OS_LOG_E("%s", error.c_str());
    const std::string text = text_of(r.file);
    EXPECT_NE(text.find(error), std::string::npos) << text;
    EXPECT_EQ(text.find(info) != std::string::npos, r.info_kept) << text;
  }
  back_to_the_librarys_own_log();
  fs::remove_all(root);
}

// The file checked is the one of the name the call gives: a folder holding
// another user's file of the new name is refused (the log stays where it
// was, and stderr says why once), and one holding another user's file of
// the old name only is taken.
TEST(ClientLog, ManageChecksTheFileOfTheNewName) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of another user needs root";
  const fs::path root = fs::temp_directory_path() / ("zov-logmanage-names-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path first = root / "first", second = root / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  auto theirs = [](const fs::path &p) {
    std::ofstream(p) << "theirs\n";
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
  };
  theirs(second / "newname.log");
  theirs(second / "oldname.log");
  ASSERT_EQ(client_sdk_set_log_manage("oldname", 1, first.c_str()), 1);
  const fs::path err = root / "stderr.txt";
  fflush(stderr);
  const int saved = dup(2);
  const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  close(fd);
  int refused[2];
  for (int &r : refused) {
    std::thread([&] {
      r = client_sdk_set_log_manage("newname", 1, second.c_str());
      if (r == 0) r -= client_sdk_get_last_error();
    }).join();
  }
  dup2(saved, 2);
  close(saved);
  for (int r : refused) EXPECT_EQ(r, -QK_ERROR_FILE);
  const std::string said = text_of(err);
  EXPECT_EQ(zovtest::count_of(said, "second/newname.log refused: it belongs to another user"), 1u) << said;
  OS_LOG_E("still in the first folder");
  EXPECT_NE(text_of(first / "oldname.log").find("still in the first folder"), std::string::npos);
  EXPECT_EQ(text_of(second / "newname.log"), "theirs\n");
  // The old name's file there is not the one the log is to write.
  fs::remove(second / "newname.log");
  ASSERT_EQ(client_sdk_set_log_manage("newname", 1, second.c_str()), 1);
  OS_LOG_E("now in the second folder");
  EXPECT_NE(text_of(second / "newname.log").find("now in the second folder"), std::string::npos);
  EXPECT_EQ(text_of(second / "oldname.log"), "theirs\n");
  back_to_the_librarys_own_log();
  fs::remove_all(root);
}

}  // namespace
