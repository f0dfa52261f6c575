// The platform simulator program with --media as a client program meets it:
// started on its own, driven only through the client library's public calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "client_hardplay.h"
#include "client_ptz.h"
#include "clientsdk.h"
#include "net_findfile.h"

namespace {

// Each test starts the simulator as a separate process, learns its port from the line it prints,
// logs in over loopback and ends it with SIGTERM. The fixture owns the process and the read end of
// its output pipe. The library reports through callbacks, which leave their results in the shared
// set and counter below, and the tests poll those until a deadline. start() must come before
// login(), which needs the port.
constexpr int kPlaybackAccepted = 11;
constexpr int kPlaybackPackages = 50;  // what the simulator streams per playback

std::mutex s_mu;
std::set<std::pair<handle_qk, int>> s_messages;
std::atomic<int> s_media_items{0};

int on_message(handle_qk fd, int msg, void *, int, intptr_t) {
  std::lock_guard<std::mutex> g(s_mu);
  s_messages.insert({fd, msg});
  return 1;
}

// Messages stay in the set, so one that came before the test began waiting still counts.
bool got(handle_qk fd, int msg) {
  std::lock_guard<std::mutex> g(s_mu);
  return s_messages.count({fd, msg}) > 0;
}

int on_playback_data(handle_qk, int type, const void *, int, intptr_t) {
  if (type == RECV_DATA_TYPE_MEDIA) s_media_items++;
  return 0;
}

// The condition is tested before the clock, so one that already holds passes even with ms at 0.
bool wait_for(const std::function<bool()> &done, int ms = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

enum class Input { dev_null, closed };

class MediaProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client_sdk_startup(), 1);
    client_sdk_set_mess_callback(on_message, 0);
  }

  // Matters when a test failed before stop(): the program is killed and reaped here. After stop()
  // pid_ is -1 and this is skipped.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Starts the program as a script's background job gets started: its input
  // at an end from the start.
  void start(Input input = Input::dev_null) {
    char exe[4096];
    // readlink adds no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    // The program is looked for one directory above the test's own: /b/tests/x gives
    // /b/tests/../zovsim_platform.
    std::string program = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/../zovsim_platform";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (input == Input::dev_null) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
      } else {
        close(0);
      }
      dup2(out[1], 1);
      close(out[0]);
      execl(program.c_str(), program.c_str(), "--media", nullptr);
      // Reached only if execl failed. _exit skips the exit handlers and buffered output copied
      // from the test process.
      _exit(127);
    }
    // With the parent's write end closed, a program that dies before printing gives the read below
    // an end of file instead of blocking it for good.
    close(out[1]);
    out_ = out[0];
    char line[64] = {};
    ASSERT_GT(read(out_, line, sizeof line - 1), 0);
    ASSERT_EQ(sscanf(line, "port %d", &port_), 1);
  }

  handle_qk login() {
    handle_qk fd = client_sdk_login2_by_id("sim-dev", "user", "password", "test-client", "sim-platform", "127.0.0.1",
                                           port_, MODULE_VS);
    // EXPECT, not ASSERT: the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_NE(fd, -1);
    EXPECT_TRUE(wait_for([&] { return client_sdk_is_login(fd, nullptr) == 1; }));
    return fd;
  }

  // SIGTERM ends the program as its input would: exit code 0.
  void stop() {
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    // The process is reaped, so TearDown must not signal this number, which the system may give to
    // another process.
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

TEST_F(MediaProgram, KeepsServingWithItsInputAtAnEnd) {
  for (Input input : {Input::dev_null, Input::closed}) {
    SCOPED_TRACE(input == Input::dev_null ? "/dev/null" : "no input");
    start(input);
    handle_qk fd = login();
    char reply[16];
    int size = sizeof reply;
    EXPECT_EQ(client_sdk_send_return(fd, "ping", 4, reply, &size), 1);
    EXPECT_EQ(kill(pid_, 0), 0) << "the program ended";
    client_sdk_logout(fd);
    stop();
    // The next round's start() overwrites out_, so this round's pipe is closed first.
    close(out_);
    out_ = -1;
  }
}

TEST_F(MediaProgram, PlaysBackAFoundRecording) {
  start();
  handle_qk login_fd = login();
  vod_time from{2026, 1, 1, 0, 0, 0}, to{2026, 1, 1, 23, 59, 59};
  handle_qk find = client_sdk_find_file(login_fd, 2, 0, &from, &to, "");
  ASSERT_NE(find, -1);
  file_info f{};
  // 2 means no result yet and is asked again; 1 means f holds a recording, which the playback
  // below needs.
  int r;
  while ((r = client_sdk_find_next_file(find, &f)) == 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(r, 1);
  client_sdk_find_close(find);

  handle_qk pb = client_sdk_playback2_by_file_ex("sim-dev", "user", "password", "test-client", "sim-platform", &f, 0,
                                                 MODULE_VOD, "127.0.0.1", uint16_t(port_));
  ASSERT_NE(pb, -1);
  ASSERT_EQ(client_sdk_set_hplaydata_callback(pb, on_playback_data, 0), 1);
  EXPECT_TRUE(wait_for([&] { return got(pb, kPlaybackAccepted); }));
  EXPECT_TRUE(wait_for([&] { return s_media_items.load() >= kPlaybackPackages; })) << s_media_items.load() << " items";
  EXPECT_EQ(client_sdk_stop_playback(pb), 1);
  client_sdk_logout(login_fd);
  stop();
}

TEST_F(MediaProgram, AnswersThePtzPositionOfEachChannel) {
  start();
  handle_qk fd = login();
  // Starting at -1 makes a call that reports success without writing the values fail the checks.
  double p = -1, t = -1, z = -1;
  ASSERT_EQ(client_sdk_get_ptz_pos(fd, 1, &p, &t, &z), 1) << std::hex << client_sdk_get_last_error();
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(t, 0.0);
  EXPECT_EQ(z, 1.0);
  // These values are exact in binary, so they can come back unchanged.
  ASSERT_EQ(client_sdk_set_ptz_pos(fd, 3, 0, 12.5, -3.25, 2.5), 1) << std::hex << client_sdk_get_last_error();
  ASSERT_EQ(client_sdk_get_ptz_pos(fd, 3, &p, &t, &z), 1);
  EXPECT_DOUBLE_EQ(p, 12.5);
  EXPECT_DOUBLE_EQ(t, -3.25);
  EXPECT_DOUBLE_EQ(z, 2.5);
  ASSERT_EQ(client_sdk_get_ptz_pos(fd, 1, &p, &t, &z), 1);
  EXPECT_EQ(p, 0.0) << "another channel's camera did not move";
  client_sdk_logout(fd);
  stop();
}

}  // namespace
