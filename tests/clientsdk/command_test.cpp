// The command channel against the platform simulator.
#include <string.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "client_fixture.h"
#include "client_internal.h"
#include "client_vs.h"
#include "zovos.h"

namespace {

using Command = ClientWithPlatform;

std::string pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + size_t(seed)) % 26);
  return s;
}

TEST_F(Command, LongTextsTravelInFragmentsBothWays) {
  log_in_and_wait();
  struct {
    size_t size;
    int fragments;
  } cases[] = {{1, 1}, {MP_MAX_DATA_LEN, 1}, {MP_MAX_DATA_LEN + 1, 2}, {200 * 1024, 4}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.size);
    std::string text = pattern(c.size, int(c.size));
    std::vector<char> reply(c.size + 10);
    int reply_size = int(reply.size());
    ASSERT_EQ(client_sdk_send_return(login, text.data(), int(text.size()), reply.data(), &reply_size), 1);
    ASSERT_EQ(reply_size, int(c.size));
    EXPECT_EQ(std::string(reply.data(), size_t(reply_size)), text);  // the simulator echoes
    auto cmds = sim.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().fragments, c.fragments);
    EXPECT_EQ(cmds.back().module_d, 128);
  }
}

TEST_F(Command, ExtraDataGoesWithEveryFragmentAndShortRepliesAreRead) {
  log_in_and_wait();
  sim.set_reply_code(18);
  std::string text = pattern(100000, 3);
  std::string reply(text.size(), 0);
  int n = int(reply.size());
  ASSERT_EQ(client_sdk_send_return_ex2(login, text.data(), int(text.size()), "XTRA", 4, reply.data(), &n), 1);
  EXPECT_EQ(reply, text);
  EXPECT_EQ(sim.commands().back().extra, "XTRA");
}

TEST_F(Command, WaitsAndRefusals) {
  log_in_and_wait();
  char buf[64];
  int n = sizeof buf;
  // Under 5 ms there is no wait at all.
  EXPECT_EQ(client_sdk_send_return_ex3(login, "x", 1, nullptr, 0, 4, buf, &n), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  // Nothing sent, nothing to wait for.
  client_sdk_set_conn_time(50);
  EXPECT_EQ(client_sdk_send_return(login, "", 0, buf, &n), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  client_sdk_set_conn_time(10000);

  struct {
    const char *name;
    handle_qk fd;
    const void *data;
    void *recv;
    int *size;
    int code;
  } cases[] = {
      {"no data", login, nullptr, buf, &n, QK_ERROR_PARAM},
      {"no buffer", login, "x", nullptr, &n, QK_ERROR_PARAM},
      {"no size", login, "x", buf, nullptr, QK_ERROR_PARAM},
      {"no login", -1, "x", buf, &n, QK_ERROR_BAD_HANDLE},
      {"made-up handle", 0x7777, "x", buf, &n, QK_ERROR_BAD_HANDLE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_sdk_send_return(c.fd, c.data, 1, c.recv, c.size), 0);
    EXPECT_EQ(client_sdk_get_last_error(), c.code);
  }
}

// Replies are gathered straight into the caller's buffer: one that outgrows
// it, in its first piece or a later one, is refused and nothing past the
// buffer is touched.
TEST_F(Command, ReplyLargerThanTheBufferLeavesTheSizeAlone) {
  log_in_and_wait();
  struct {
    int reply, cap;
  } cases[] = {{100, 99}, {3 * MP_MAX_DATA_LEN - 5, 2 * MP_MAX_DATA_LEN + 7}, {MP_MAX_DATA_LEN + 1, MP_MAX_DATA_LEN}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.reply);
    sim.set_handler([&](const zovsim::SimCommand &) { return std::string(size_t(c.reply), 'r'); });
    std::vector<char> buf(size_t(c.cap) + 64, 'g');
    int n = c.cap;
    EXPECT_EQ(client_sdk_send_return(login, "q", 1, buf.data(), &n), 0);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BUF_SMALL);
    EXPECT_EQ(n, c.cap);
    EXPECT_EQ(std::string(buf.data() + c.cap, 64), std::string(64, 'g'));
  }
}

TEST_F(Command, LateReplyAfterTheCallerGaveUpBecomesAStrayMessage) {
  log_in_and_wait();
  sim.set_reply_delay_ms(300);
  char buf[64];
  int n = sizeof buf;
  EXPECT_EQ(client_sdk_send_return_ex3(login, "late", 4, nullptr, 0, 50, buf, &n), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  ASSERT_TRUE(rec.wait(CLIENT_MSG_STRAY_REPLY, 1, 10000));
  Message m = rec.of(CLIENT_MSG_STRAY_REPLY)[0];
  EXPECT_EQ(m.fd, login);
  EXPECT_EQ(m.len, 88);
  // The login still works afterwards.
  sim.set_reply_delay_ms(0);
  n = sizeof buf;
  EXPECT_EQ(client_sdk_send_return(login, "next", 4, buf, &n), 1);
  EXPECT_EQ(std::string(buf, size_t(n)), "next");
}

TEST_F(Command, ReplyToAnotherSessionIsNotTakenAsOurs) {
  log_in_and_wait();
  sim.set_wrong_session_offset(1000);
  char buf[64];
  int n = sizeof buf;
  EXPECT_EQ(client_sdk_send_return_ex3(login, "who", 3, nullptr, 0, 200, buf, &n), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  EXPECT_TRUE(rec.wait(CLIENT_MSG_STRAY_REPLY, 1, 10000));
}

// Keeps the link's one-package queue full against a stalled platform.
class Filler {
 public:
  explicit Filler(handle_qk login) : text_(pattern(MP_MAX_DATA_LEN, 1)) {
    thread_ = std::thread([this, login] {
      while (!stop_) {
        if (client_sdk_send_command(login, text_.data(), int(text_.size())) == 1) {
          sent_++;
        } else {
          if (client_sdk_get_last_error() == QK_ERROR_TRY_AGAIN) busy_ = true;
          std::this_thread::yield();
        }
      }
    });
  }
  ~Filler() {
    stop_ = true;
    thread_.join();
  }
  // Busy, and the platform has taken nothing for a while: the socket
  // buffers are full too.
  bool stuck() {
    if (!busy_) return false;
    int before = sent_;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return sent_ == before;
  }

 private:
  std::string text_;
  std::atomic<bool> stop_{false}, busy_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

TEST_F(Command, BusyLinkFailsAfterItsTries) {
  log_in_and_wait();
  ASSERT_EQ(client_sdk_set_send_buf_size(login, 1), 1);
  client_sdk_set_conn_time(300);  // a command that slipped through must not wait long
  sim.set_stall(true);
  {
    Filler filler(login);
    // "Stuck" is judged by time: on a busy machine the link may only have
    // been kept from the CPU, and the command then finds room, goes out and
    // waits for the stalled platform's reply in vain. The link is filled
    // again and the command tried once more. A link that takes commands
    // however full it is still fails the test: no try ends in the send error.
    int error = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
      ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return filler.stuck(); }, 8000));
      char buf[16];
      int n = sizeof buf;
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(client_sdk_send_return(login, "x", 1, buf, &n), 0);
      error = client_sdk_get_last_error();
      if (error == QK_ERROR_RECV_CMD_TIMEOUT) continue;                                  // it found room after all
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));  // it did try
      break;
    }
    EXPECT_EQ(error, QK_ERROR_SEND_CMD);
  }
  sim.set_stall(false);
}

TEST_F(Command, BusyLinkThatFreesUpTakesTheCommand) {
  log_in_and_wait();
  ASSERT_EQ(client_sdk_set_send_buf_size(login, 1), 1);
  sim.set_stall(true);
  std::string text = pattern(MP_MAX_DATA_LEN, 1);
  int queued = 0;
  while (queued < 5000 && client_sdk_send_command(login, text.data(), int(text.size())) == 1) queued++;
  ASSERT_EQ(client_sdk_get_last_error(), QK_ERROR_TRY_AGAIN);
  // The platform reads again as the command is tried: its first tries find
  // the link full. The library's tries last about 300 ms, and a loaded
  // machine may not give the platform and the link's writer that long to
  // make room: such a call fails as a busy link, having tried, and the
  // caller sends it again, as an application does. Any other failure, or a
  // link that never frees up, is a fault. The reply comes after the platform
  // has read all that was queued ahead of it, which on one loaded CPU takes
  // longer than the default reply time.
  client_sdk_set_conn_time(60000);
  sim.set_stall(false);
  char buf[16] = {};
  int n = 0, busy = 0;
  ASSERT_TRUE(zovsim::PlatformSim::wait_until(
      [&] {
        n = sizeof buf;
        auto t0 = std::chrono::steady_clock::now();
        if (client_sdk_send_return(login, "y", 1, buf, &n) == 1) return true;
        EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_SEND_CMD);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));  // it did try
        busy++;
        return false;
      },
      120000))
      << busy << " calls found the link busy";
  EXPECT_EQ(std::string(buf, size_t(n)), "y");
}

TEST_F(Command, LinkLostDuringACommandFailsItAtOnce) {
  log_in_and_wait();
  sim.set_drop_on_command(true);
  std::string text = pattern(150000, 2);
  std::vector<char> buf(16);
  int n = int(buf.size());
  // A lost link must not hold the caller for the reply time; the reply time
  // is long enough that a loaded machine's delays stay far inside it.
  client_sdk_set_conn_time(60000);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client_sdk_send_return(login, text.data(), int(text.size()), buf.data(), &n), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  client_sdk_set_conn_time(10000);
  EXPECT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, 1, 10000));
  EXPECT_EQ(client_sdk_is_login(login, nullptr), 0);
  n = int(buf.size());
  EXPECT_EQ(client_sdk_send_return(login, "x", 1, buf.data(), &n), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
}

TEST_F(Command, ManyThreadsOnOneLogin) {
  log_in_and_wait();
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Every fifth command is long enough to be split.
        std::string text = pattern(i % 5 == 0 ? 70000 : 100 + size_t(i), t * 100 + i);
        std::vector<char> reply(text.size());
        int n = int(reply.size());
        if (client_sdk_send_return(login, text.data(), int(text.size()), reply.data(), &n) == 1 &&
            std::string(reply.data(), size_t(n)) == text)
          good++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(good, kThreads * kEach);
}

TEST_F(Command, CollectedLaterAndDetailInfo) {
  log_in_and_wait();
  handle_qk s = client_sdk_send_command2(login, "async", 5);
  ASSERT_NE(s, -1);
  void *data = nullptr;
  int size = -1;
  ASSERT_TRUE(
      zovsim::PlatformSim::wait_until([&] { return client_sdk_get_command2_status(s, &data, &size) == 1; }, 3000));
  EXPECT_EQ(std::string(static_cast<char *>(data), size_t(size)), "async");
  EXPECT_EQ(client_sdk_delete_command2(s), 1);
  EXPECT_EQ(client_sdk_get_command2_status(s, &data, &size), 2);  // gone
  EXPECT_EQ(client_sdk_delete_command2(s), 0);
  EXPECT_EQ(client_sdk_get_command2_status(-1, &data, &size), -1);

  sim.set_reply_delay_ms(200);
  handle_qk pending = client_sdk_send_command2(login, "slow", 4);
  ASSERT_NE(pending, -1);
  size = 5;
  EXPECT_EQ(client_sdk_get_command2_status(pending, &data, &size), 0);
  EXPECT_EQ(size, 0);
  client_sdk_delete_command2(pending);
  sim.set_reply_delay_ms(0);

  const char text[] = "detail";
  handle_qk d = client_sdk_get_detail_info(login, text, int(strlen(text)));
  ASSERT_NE(d, -1);
  char small[4];
  int n = sizeof small;
  ASSERT_TRUE(zovsim::PlatformSim::wait_until(
      [&] {
        n = sizeof small;
        return client_sdk_is_get_detail_info(d, small, &n) == 0 && n == 7;
      },
      3000));
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  char buf[32];
  n = sizeof buf;
  ASSERT_EQ(client_sdk_is_get_detail_info(d, buf, &n), 1);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(std::string(buf, 7), std::string("detail", 7));  // sent with its zero
  EXPECT_EQ(client_sdk_stop_get_detail_info(d), 1);
  EXPECT_EQ(client_sdk_stop_get_detail_info(d), 0);
}

TEST_F(Command, OnePackageSendsAndBatch) {
  log_in_and_wait();
  ASSERT_EQ(client_sdk_command_confirm(login, 42), 1);
  std::string big(MP_MAX_DATA_LEN + 1, 'b');
  EXPECT_EQ(client_sdk_send_command(login, big.data(), int(big.size())), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return !sim.commands().empty(); }, 10000));
  zovsim::SimCommand c = sim.commands()[0];
  EXPECT_EQ(c.text, "{\"cmd\":\"command_confirm\",\"param\":{\"session_id\":42}}");  // no terminating zero
  EXPECT_EQ(c.session, 0u);

  const char *texts[] = {"one", "two", "three"};
  const void *send[3];
  int sizes[3];
  char bufs[3][16];
  void *recv[3];
  int recv_sizes[3];
  int *recv_size_ptrs[3];
  for (int i = 0; i < 3; i++) {
    send[i] = texts[i];
    sizes[i] = int(strlen(texts[i]));
    recv[i] = bufs[i];
    recv_sizes[i] = 16;
    recv_size_ptrs[i] = &recv_sizes[i];
  }
  static std::vector<int> progress;
  progress.clear();
  auto on_progress = [](int percent, intptr_t) { progress.push_back(percent); };
  ASSERT_EQ(client_sdk_send_return_ex(login, send, sizes, 3, recv, recv_size_ptrs, on_progress, 0), 1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(std::string(bufs[i], size_t(recv_sizes[i])), texts[i]);
  EXPECT_EQ(progress, (std::vector<int>{0, 16, 33, 50, 66, 83}));
}

TEST_F(Command, CloudDispatchReadsRet) {
  log_in_and_wait();
  std::string seen;
  sim.set_handler([&](const zovsim::SimCommand &c) {
    seen = c.text;
    return std::string("{\"ret\":0}");
  });
  const char *ids[] = {"d1", "d2"};
  EXPECT_EQ(client_sdk_cloud_dispatch(login, 135, "src", "dst", ids, 2), 1);
  EXPECT_NE(seen.find("\"cmd\": \"dispatch_res\""), std::string::npos);  // json-c's spacing
  EXPECT_NE(seen.find("\"dev_ids\": [ \"d1\", \"d2\" ]"), std::string::npos);
  EXPECT_EQ(seen.back(), '\0');
  sim.set_handler([](const zovsim::SimCommand &) { return std::string("{\"ret\":5}"); });
  EXPECT_EQ(client_sdk_cloud_dispatch(login, 135, "src", "dst", ids, 2), 0);
  EXPECT_EQ(client_sdk_cloud_dispatch(login, 255, "src", "dst", ids, 2), 0);
}

// A refused dispatch's reply is logged: one that repeats the login's
// password, whole or cut short, reaches the log with no piece of 3 bytes
// or more of it.
TEST_F(Command, RefusedDispatchEchoingThePasswordNeverLogged) {
  char dir[] = "/tmp/zovclient_echo.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(log_set_path(dir), 1);
  const std::string pw = "Qz7#Kx9%Wv";
  sim.set_password("op", pw);
  login = client_sdk_login2_by_id("svc-1", "op", pw.c_str(), "svc-1", "svc-1", "127.0.0.1", sim.port(), 128);
  ASSERT_NE(login, -1);
  ASSERT_TRUE(logged_in(login));
  const char *ids[] = {"d1"};
  for (const std::string &echo : {pw, pw.substr(0, 5), pw.substr(4)}) {
    SCOPED_TRACE(echo);
    sim.set_handler([&](const zovsim::SimCommand &) { return "{\"ret\":5,\"msg\":\"bad password " + echo + "\"}"; });
    EXPECT_EQ(client_sdk_cloud_dispatch(login, 135, "src", "dst", ids, 1), 0);
  }
  std::ifstream f(std::string(dir) + "/zov.log");
  std::stringstream all;
  all << f.rdbuf();
  EXPECT_NE(all.str().find("ret != 0 5"), std::string::npos) << all.str();
  for (size_t len = 3; len <= pw.size(); len++)
    for (size_t at = 0; at + len <= pw.size(); at++)
      EXPECT_EQ(all.str().find(pw.substr(at, len)), std::string::npos) << all.str();
  char home[4096];
  if (os_module_dir(reinterpret_cast<const void *>(&log_set_path), home, sizeof home) > 0)
    log_set_path((std::string(home) + "log/").c_str());
  std::filesystem::remove_all(dir);
}

// A reply the library gathers itself is bounded: past the ceiling its call
// fails with QK_ERROR_MEM_OUT, what was gathered is freed at once, and the
// login goes on working.
TEST_F(Command, ReplyPastTheCeilingFailsItsCallAndFreesWhatCame) {
  log_in_and_wait();
  constexpr int kCeiling = 1 << 20;
  command_session_set_max_reply(kCeiling);
  std::string huge(size_t(3 * kCeiling), 'h');
  sim.set_handler([&](const zovsim::SimCommand &c) { return c.text == "small" ? c.text : huge; });
  struct Case {
    const char *name;
    // Sends "big" and returns once the call has failed; its error code.
    std::function<int()> fail;
  } cases[] = {
      {"collected later",
       [&] {
         handle_qk s = client_sdk_send_command2(login, "big", 3);
         EXPECT_NE(s, -1);
         void *data = nullptr;
         int size = 0;
         EXPECT_TRUE(zovsim::PlatformSim::wait_until(
             [&] { return client_sdk_get_command2_status(s, &data, &size) == 2; }, 10000));
         int code = client_sdk_get_last_error();
         EXPECT_EQ(size, 0);
         EXPECT_EQ(command_session_held_bytes(), 0);  // freed before the delete
         EXPECT_EQ(client_sdk_delete_command2(s), 1);
         return code;
       }},
      {"detail info",
       [&] {
         handle_qk d = client_sdk_get_detail_info(login, "big", 3);
         EXPECT_NE(d, -1);
         char buf[16];
         EXPECT_TRUE(zovsim::PlatformSim::wait_until(
             [&] {
               client_set_error(0);
               int n = sizeof buf;
               return client_sdk_is_get_detail_info(d, buf, &n) == 0 && client_sdk_get_last_error() != 0;
             },
             10000));
         int code = client_sdk_get_last_error();
         EXPECT_EQ(command_session_held_bytes(), 0);
         EXPECT_EQ(client_sdk_stop_get_detail_info(d), 1);
         return code;
       }},
      {"device command",
       [&] {
         EXPECT_EQ(client_sdk_reboot(login), 0);
         return client_sdk_get_last_error();
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fail(), QK_ERROR_MEM_OUT);
    EXPECT_EQ(command_session_held_bytes(), 0);
    char buf[16];
    int n = sizeof buf;
    ASSERT_EQ(client_sdk_send_return(login, "small", 5, buf, &n), 1);
    EXPECT_EQ(std::string(buf, size_t(n)), "small");
  }
  command_session_set_max_reply(0);
}

// A logout ends the waits on its login at once with the lost-link error,
// whatever they wait for; the wait here would otherwise last a minute.
TEST_F(Command, LogoutEndsTheWaitsOnItsLogin) {
  struct Case {
    const char *name;
    std::function<int(handle_qk)> wait;  // 1 when the call succeeded
  } cases[] = {
      {"command",
       [](handle_qk l) {
         char buf[16];
         int n = sizeof buf;
         return client_sdk_send_return(l, "quiet", 5, buf, &n);
       }},
      {"long command",
       [](handle_qk l) {
         std::string text = pattern(150000, 5);
         char buf[16];
         int n = sizeof buf;
         return client_sdk_send_return(l, text.data(), int(text.size()), buf, &n);
       }},
      {"device command", [](handle_qk l) { return client_sdk_reboot(l); }},
  };
  client_sdk_set_conn_time(60000);
  sim.set_handler([](const zovsim::SimCommand &) { return std::string(); });
  sim.set_reply_delay_ms(600000);  // never, as far as the test goes
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    log_in_and_wait();
    size_t before = sim.commands().size();
    std::atomic<int> result{-1}, code{0};
    std::thread waiter([&] {
      result = c.wait(login);
      code = client_sdk_get_last_error();
    });
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.commands().size() > before; }, 10000));
    EXPECT_EQ(client_sdk_logout(login), 1);
    login = -1;
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(code, QK_ERROR_NOT_LINK);
  }
}

// A message callback runs on the thread that reads its link: a reply on that
// link cannot be read before the callback returns, so a wait for one fails
// at once instead of lasting its whole time.
TEST_F(Command, WaitFromTheMessageCallbackOnItsOwnLinkFailsAtOnce) {
  log_in_and_wait();
  client_sdk_set_conn_time(60000);
  static std::atomic<int> result{-1}, code{0}, strays{0};
  static handle_qk s_login;
  s_login = login;
  result = -1;
  strays = 0;
  auto on_message = [](handle_qk fd, int msg, void *, int, intptr_t) {
    if (msg == CLIENT_MSG_STRAY_REPLY) strays++;
    if (msg != CLIENT_MSG_EVENT || fd != s_login) return 1;
    char buf[16];
    int n = sizeof buf;
    int r = client_sdk_send_return(fd, "inside", 6, buf, &n);
    code = client_sdk_get_last_error();
    result = r;
    return 1;
  };
  ASSERT_EQ(client_sdk_set_mess_callback_ex(login, on_message, 0), 1);
  ASSERT_EQ(sim.push_event("{\"event\":5,\"event_sub\":0,\"time\":1000,\"obj\":{\"id\":\"cb-wait\"}}"), 1);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return result != -1; }, 30000));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(code, QK_ERROR_RECV_CMD_TIMEOUT);
  // Its reply is read after the callback, with no session left: message 62.
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return strays >= 1; }, 10000));
  // Outside the callback the same wait works.
  char buf[16];
  int n = sizeof buf;
  EXPECT_EQ(client_sdk_send_return(login, "after", 5, buf, &n), 1);
}

}  // namespace
