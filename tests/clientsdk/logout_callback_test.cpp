// Logout against the login's own callbacks: once client_sdk_logout has
// returned no callback of that login runs any more, so an application may
// free what its callback uses; and every callback names the login by its
// handle, also one that races the logout.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "client_fixture.h"

namespace {

using LogoutCallback = ClientWithPlatform;

// What an application hands its callback; freed right after the logout.
struct CallbackContext {
  static constexpr uint32_t kAlive = 0xA11CE;
  std::atomic<uint32_t> magic{kAlive};
  handle_qk fd = -1;
  std::atomic<bool> link_lost{false};
  std::atomic<bool> logout_begun{false};
  std::atomic<int> messages{0};
  std::atomic<int> wrong_handle{0};
  std::atomic<int> logout_result{-2};
  bool logout_inside = false;
};

// Seen after the context's owner let go of it.
std::atomic<int> g_late_callbacks{0};

int on_message(handle_qk fd, int msg, void *, int, intptr_t usr) {
  auto *c = reinterpret_cast<CallbackContext *>(usr);
  if (c->magic.load() != CallbackContext::kAlive) {
    g_late_callbacks++;
    return 1;
  }
  if (fd != c->fd) c->wrong_handle++;
  c->messages++;
  if (msg != CLIENT_MSG_LINK_LOST) return 1;
  if (c->logout_inside) {
    c->logout_result = client_sdk_logout(fd);
    c->link_lost = true;
    return 1;
  }
  c->link_lost = true;
  // The logout is called while this callback runs; it must not return before
  // the callback has.
  zovsim::PlatformSim::wait_until([&] { return c->logout_begun.load(); }, 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (c->magic.load() != CallbackContext::kAlive) g_late_callbacks++;
  return 1;
}

handle_qk log_in_with(zovsim::PlatformSim &sim, CallbackContext *c, const char *id) {
  handle_qk fd = client_sdk_login2_by_id(id, "", "", id, id, "127.0.0.1", sim.port(), 128);
  c->fd = fd;
  if (fd != -1) client_sdk_set_mess_callback_ex(fd, on_message, reinterpret_cast<intptr_t>(c));
  return fd;
}

void forget(CallbackContext *c) {
  c->magic = 0;
  delete c;
}

TEST_F(LogoutCallback, LogoutWaitsForTheLinkLostMessageItRaces) {
  g_late_callbacks = 0;
  auto *c = new CallbackContext;
  handle_qk fd = log_in_with(sim, c, "race-1");
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(logged_in(fd));
  // The link's thread takes the link and reports its loss before the
  // logout comes: the logout finds no link of its own to stop.
  sim.drop_all();
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return c->link_lost.load(); }, 10000));
  c->logout_begun = true;
  EXPECT_EQ(client_sdk_logout(fd), 1);
  forget(c);
  EXPECT_EQ(g_late_callbacks, 0);
}

TEST_F(LogoutCallback, LogoutFromItsOwnCallbackReturns) {
  auto *c = new CallbackContext;
  c->logout_inside = true;
  handle_qk fd = log_in_with(sim, c, "race-2");
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(logged_in(fd));
  sim.drop_all();
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return c->link_lost.load(); }, 10000));
  EXPECT_EQ(c->logout_result, 1);
  EXPECT_EQ(client_sdk_logout(fd), 0);  // already gone
  forget(c);
}

// Messages keep coming on the link's thread while the caller logs out: each
// names the login, and none comes after the logout.
TEST_F(LogoutCallback, MessagesRacingALogoutNameTheLogin) {
  g_late_callbacks = 0;
  const std::string text = std::string("{\"n\":1}") + '\0';
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    auto *c = new CallbackContext;
    handle_qk fd = log_in_with(sim, c, "race-3");
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(logged_in(fd));
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
      while (!stop) sim.push_package(13, {text});
    });
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return c->messages.load() > 2; }, 10000));
    EXPECT_EQ(client_sdk_logout(fd), 1);
    int wrong = c->wrong_handle;
    forget(c);
    stop = true;
    pusher.join();
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_EQ(g_late_callbacks, 0);
}

// Several applications log in and out while the platform keeps dropping every
// link: no callback outlives its logout and nothing hangs.
TEST_F(LogoutCallback, LoginsAndLogoutsOnADroppingPlatform) {
  g_late_callbacks = 0;
  constexpr int kThreads = 6;
  std::atomic<bool> stop{false};
  std::thread dropper([&] {
    while (!stop) {
      sim.drop_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> users;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; t++) {
    users.emplace_back([&, t] {
      std::string id = "drop-" + std::to_string(t);
      for (int k = 0; k < 8; k++) {
        auto *c = new CallbackContext;
        handle_qk fd = log_in_with(sim, c, id.c_str());
        if (fd == -1) {
          delete c;
          continue;
        }
        zovsim::PlatformSim::wait_until([&] { return c->messages.load() > 0; }, 200);
        c->logout_begun = true;
        client_sdk_logout(fd);
        wrong += c->wrong_handle;
        forget(c);
      }
    });
  }
  for (auto &u : users) u.join();
  stop = true;
  dropper.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(g_late_callbacks, 0);
}

int on_wide_message(handle_qk, int, void *, int, intptr_t usr) {
  auto *c = reinterpret_cast<CallbackContext *>(usr);
  if (c->magic.load() != CallbackContext::kAlive) {
    g_late_callbacks++;
    return 1;
  }
  c->messages++;
  return 1;
}

// An application that hands its library-wide function a new user value may
// free the old one once the call has returned, while messages keep coming.
TEST_F(LogoutCallback, ReplacedLibraryWideUserValueIsNotUsedAfterwards) {
  g_late_callbacks = 0;
  handle_qk fd = client_sdk_login2_by_id("wide-1", "", "", "wide-1", "wide-1", "127.0.0.1", sim.port(), 128);
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(logged_in(fd));
  auto *first = new CallbackContext;
  // Registered for good: the library keeps its library-wide functions.
  static CallbackContext &second = *new CallbackContext;
  ASSERT_EQ(client_sdk_set_mess_callback(on_wide_message, reinterpret_cast<intptr_t>(first)), 1);
  const std::string text = std::string("{\"n\":2}") + '\0';
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop) sim.push_package(13, {text});
  });
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return first->messages.load() > 2; }, 10000));
  ASSERT_EQ(client_sdk_set_mess_callback(on_wide_message, reinterpret_cast<intptr_t>(&second)), 1);
  forget(first);
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return second.messages.load() > 2; }, 10000));
  stop = true;
  pusher.join();
  EXPECT_EQ(client_sdk_logout(fd), 1);
  EXPECT_EQ(g_late_callbacks, 0);
}

// A force-disconnect makes the link's writer close it while the logout stops
// the same link: both close one link thread at the same moment, round after
// round, and both calls return.
TEST_F(LogoutCallback, ForceDisconnectRacingALogoutBothReturn) {
  for (int round = 0; round < 30; round++) {
    SCOPED_TRACE(round);
    handle_qk fd = client_sdk_login2_by_id("force-1", "", "", "force-1", "force-1", "127.0.0.1", sim.port(), 128);
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(logged_in(fd));
    std::atomic<int> ready{0}, done{0};
    std::atomic<int> logout_result{-2};
    auto together = [&] {
      ready++;
      while (ready.load() < 2) {
      }
    };
    std::thread forcer([&] {
      together();
      client_sdk_force_disconnect(fd);
      done++;
    });
    std::thread leaver([&] {
      together();
      // Now and then the writer gets a head start.
      if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(300));
      logout_result = client_sdk_logout(fd);
      done++;
    });
    if (!zovsim::PlatformSim::wait_until([&] { return done.load() == 2; }, 15000)) {
      ADD_FAILURE() << "the logout or the force-disconnect did not return";
      fflush(nullptr);
      std::_Exit(1);
    }
    forcer.join();
    leaver.join();
    EXPECT_EQ(logout_result.load(), 1);
  }
}

}  // namespace
