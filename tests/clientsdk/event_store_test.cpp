// The event store under a platform that sends large event objs over a
// login: the bytes it keeps stay bounded, and what it drops is forgotten the
// way the entry bound forgets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "clientsdk/client_fixture.h"
#include "ev_opt.h"

namespace {

class EventStore : public ClientWithPlatform {};

TEST_F(EventStore, LargeObjsAreKeptWithinTheByteBound) {
  log_in_and_wait();
  constexpr size_t kBound = 512 * 1024;
  ev_opt_set_max_bytes(kBound);
  // Near a package's worth each: 40 of them hold three times the bound.
  const std::string fill(40000, 'f');
  auto event = [&](int i) {
    return "{\"event\":60,\"event_sub\":0,\"time\":1000,\"obj\":{\"id\":\"big-" + std::to_string(i) + "\",\"fill\":\"" +
           fill + "\"}}";
  };
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; i++) {
    ASSERT_EQ(sim.push_event(event(i)), 1);
    ASSERT_TRUE(rec.wait(CLIENT_MSG_EVENT, size_t(i) + 1, 10000));
    EXPECT_LE(ev_opt_byte_count(), kBound);
  }
  // The newest is still known (a repeat is not newer); the oldest was
  // dropped, so its repeat counts as new.
  ASSERT_EQ(sim.push_event(event(kEvents - 1)), 1);
  ASSERT_EQ(sim.push_event(event(0)), 1);
  ASSERT_TRUE(rec.wait(CLIENT_MSG_EVENT, kEvents + 1, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto got = rec.of(CLIENT_MSG_EVENT);
  ASSERT_EQ(got.size(), size_t(kEvents) + 1);
  EXPECT_NE(got.back().data.find("\"big-0\""), std::string::npos);
  EXPECT_LE(ev_opt_byte_count(), kBound);
  ev_opt_set_max_bytes(0);
}

}  // namespace
