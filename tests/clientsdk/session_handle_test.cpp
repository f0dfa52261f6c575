// Collected-later sessions as handles: numbers an application guesses, keeps
// after deleting, passes to the other kind's calls or races on are refused,
// and a command another thread is waiting on survives all of it.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "client_internal.h"

namespace {

using SessionHandles = ClientWithPlatform;

// Every call that takes a session handle, with what it returns for a refusal.
struct Use {
  const char *name;
  std::function<int(handle_qk)> call;
  int refused;
};

const Use kUses[] = {
    {"delete_command2", [](handle_qk h) { return client_sdk_delete_command2(h); }, 0},
    {"get_command2_status",
     [](handle_qk h) {
       void *data = nullptr;
       int size = 0;
       return client_sdk_get_command2_status(h, &data, &size);
     },
     2},
    {"is_get_detail_info",
     [](handle_qk h) {
       char buf[64];
       int n = sizeof buf;
       return client_sdk_is_get_detail_info(h, buf, &n);
     },
     0},
    {"stop_get_detail_info", [](handle_qk h) { return client_sdk_stop_get_detail_info(h); }, 0},
};

TEST_F(SessionHandles, NumbersTheApplicationDoesNotOwnAreRefused) {
  log_in_and_wait();
  // A command of the library's own that waits while the table is tried: its
  // session number is the next one, and guessing it must not touch it.
  sim.set_reply_delay_ms(400);
  int next = client_sdk_get_new_session_id();
  std::string reply;
  std::atomic<int> ok{-1};
  std::thread waiter([&] {
    char buf[64];
    int n = sizeof buf;
    ok = client_sdk_send_return(login, "in flight", 9, buf, &n);
    if (ok == 1) reply.assign(buf, size_t(n));
  });
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return !sim.commands().empty(); }, 5000));
  sim.set_reply_delay_ms(0);

  handle_qk stale2 = client_sdk_send_command2(login, "a", 1);
  ASSERT_NE(stale2, -1);
  ASSERT_EQ(client_sdk_delete_command2(stale2), 1);
  handle_qk stale_d = client_sdk_get_detail_info(login, "b", 1);
  ASSERT_NE(stale_d, -1);
  ASSERT_EQ(client_sdk_stop_get_detail_info(stale_d), 1);
  handle_qk live2 = client_sdk_send_command2(login, "c", 1);
  handle_qk live_d = client_sdk_get_detail_info(login, "d", 1);
  ASSERT_NE(live2, -1);
  ASSERT_NE(live_d, -1);

  struct {
    const char *name;
    handle_qk handle;
    const char *only_for;  // the one call that owns this handle, else none
  } handles[] = {
      {"guessed: another thread's waiting command", next + 1, nullptr},
      {"guessed: a number never handed out", next + 100000, nullptr},
      {"stale command2", stale2, nullptr},
      {"stale detail info", stale_d, nullptr},
      {"command2 handle", live2, "command2"},
      {"detail-info handle", live_d, "detail"},
      {"zero", 0, nullptr},
      {"none", -1, nullptr},
      {"pointer-sized", handle_qk(INT64_C(0x7fff00000001)), nullptr},
  };
  for (auto &h : handles) {
    for (const Use &u : kUses) {
      bool owner = h.only_for != nullptr && strstr(u.name, h.only_for) != nullptr;
      if (owner) continue;
      SCOPED_TRACE(std::string(h.name) + " -> " + u.name);
      client_sdk_get_last_error();
      int r = u.call(h.handle);
      if (h.handle <= 0 && strcmp(u.name, "get_command2_status") == 0)
        EXPECT_EQ(r, -1);
      else
        EXPECT_EQ(r, u.refused);
    }
  }
  waiter.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(reply, "in flight");
  // The handles that were only misused still work for their own calls.
  void *data = nullptr;
  int size = 0;
  ASSERT_TRUE(
      zovsim::PlatformSim::wait_until([&] { return client_sdk_get_command2_status(live2, &data, &size) == 1; }, 5000));
  EXPECT_EQ(std::string(static_cast<char *>(data), size_t(size)), "c");
  EXPECT_EQ(client_sdk_delete_command2(live2), 1);
  char buf[8];
  int n = sizeof buf;
  ASSERT_TRUE(zovsim::PlatformSim::wait_until(
      [&] {
        n = sizeof buf;
        return client_sdk_is_get_detail_info(live_d, buf, &n) == 1;
      },
      5000));
  EXPECT_EQ(std::string(buf, size_t(n)), std::string("d", 2));
  EXPECT_EQ(client_sdk_stop_get_detail_info(live_d), 1);
}

TEST_F(SessionHandles, TwoThreadsDeletingOneSessionFreeItOnce) {
  log_in_and_wait();
  struct {
    const char *name;
    std::function<handle_qk()> make;
    std::function<int(handle_qk)> remove;
  } kinds[] = {
      {"command2", [&] { return client_sdk_send_command2(login, "x", 1); }, client_sdk_delete_command2},
      {"detail info", [&] { return client_sdk_get_detail_info(login, "y", 1); }, client_sdk_stop_get_detail_info},
  };
  for (auto &k : kinds) {
    SCOPED_TRACE(k.name);
    for (int round = 0; round < 40; round++) {
      handle_qk h = k.make();
      ASSERT_NE(h, -1);
      std::atomic<int> wins{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
          while (!go) std::this_thread::yield();
          wins += k.remove(h);
        });
      }
      go = true;
      for (auto &th : threads) th.join();
      EXPECT_EQ(wins, 1);
    }
  }
}

// Past the top of their range session numbers start again at 1, skipping
// the numbers still held: an application's command the platform has not
// answered and an answered one it has not deleted keep theirs. Commands
// across the wrap, from several threads at once and collected later, each
// get a number of their own on the wire and their own reply, and the held
// ones still take theirs.
TEST_F(SessionHandles, NumbersWrapPastTheTopAndSkipThoseStillHeld) {
  sim.set_responder(128, [](const zovsim::SimCommand &c) {
    return c.text == "held" ? zovsim::SimAnswer::stay_silent() : zovsim::SimAnswer::reply_with(c.text);
  });
  log_in_and_wait();
  command_session_set_next_id(1);
  handle_qk held = client_sdk_send_command2(login, "held", 4);
  handle_qk kept = client_sdk_send_command2(login, "kept", 4);
  // The numbers the wrap reaches first.
  ASSERT_EQ(held, 1);
  ASSERT_EQ(kept, 2);
  void *data = nullptr;
  int size = 0;
  ASSERT_TRUE(
      zovsim::PlatformSim::wait_until([&] { return client_sdk_get_command2_status(kept, &data, &size) == 1; }, 10000));

  command_session_set_next_id(INT32_MAX - 3);
  constexpr int kThreads = 4, kEach = 3, kLater = 3;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string text = "thread " + std::to_string(t) + " command " + std::to_string(i);
        char buf[64];
        int n = sizeof buf;
        if (client_sdk_send_return(login, text.data(), int(text.size()), buf, &n) == 1 &&
            std::string(buf, size_t(n)) == text)
          good++;
      }
    });
  }
  std::vector<std::pair<handle_qk, std::string>> later;
  for (int i = 0; i < kLater; i++) {
    std::string text = "later " + std::to_string(i);
    later.emplace_back(client_sdk_send_command2(login, text.data(), int(text.size())), text);
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(good, kThreads * kEach);
  std::set<handle_qk> handles = {held, kept};
  for (auto &l : later) {
    handle_qk h = l.first;
    const std::string &text = l.second;
    SCOPED_TRACE(text);
    EXPECT_GT(h, 0);
    EXPECT_TRUE(handles.insert(h).second) << h;
    ASSERT_TRUE(
        zovsim::PlatformSim::wait_until([&] { return client_sdk_get_command2_status(h, &data, &size) == 1; }, 10000));
    EXPECT_EQ(std::string(static_cast<char *>(data), size_t(size)), text);
    EXPECT_EQ(client_sdk_delete_command2(h), 1);
  }

  // On the wire: one number per command, none of the held ones, none past
  // the top, and the range was crossed.
  std::set<uint32_t> numbers;
  int conn = 0;
  for (const zovsim::SimCommand &c : sim.commands()) {
    conn = c.conn;
    if (c.text == "held" || c.text == "kept") continue;
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(numbers.insert(c.session).second) << c.session;
    EXPECT_LE(c.session, uint32_t(INT32_MAX));
  }
  EXPECT_EQ(numbers.size(), size_t(kThreads * kEach + kLater));
  EXPECT_EQ(numbers.count(uint32_t(INT32_MAX)), 1u);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(*numbers.begin(), 3u);

  // The held numbers still lead to their own sessions.
  ASSERT_TRUE(sim.send_reply(conn, 1, "held, answered late"));
  ASSERT_TRUE(
      zovsim::PlatformSim::wait_until([&] { return client_sdk_get_command2_status(held, &data, &size) == 1; }, 10000));
  EXPECT_EQ(std::string(static_cast<char *>(data), size_t(size)), "held, answered late");
  ASSERT_EQ(client_sdk_get_command2_status(kept, &data, &size), 1);
  EXPECT_EQ(std::string(static_cast<char *>(data), size_t(size)), "kept");
  EXPECT_EQ(client_sdk_delete_command2(held), 1);
  EXPECT_EQ(client_sdk_delete_command2(kept), 1);
}

}  // namespace
