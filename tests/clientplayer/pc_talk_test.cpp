// PC talk over the audio layer's simulator: blocks from a table reach the one
// callback, pushes are played only while talk runs, and a failed start leaves
// nothing running.
#include <gtest/gtest.h>

#include <mutex>

#include "client_player.h"
#include "wave_sim.h"

namespace {

// Drives talk in both directions against simulated audio devices. Captured blocks arrive through a
// plain function callback, which copies them under a mutex into a file-level collector, and the
// tests read a copy of that collector once the simulator reports its blocks fed. Pushed data goes
// the other way and is checked against the simulator's list of what was played. Talk and simulator
// state outlive a single test, so the fixture stops talk, resets the simulator and empties the
// collectors before each one.
struct Received {
  std::mutex mu;
  std::vector<std::pair<std::string, intptr_t>> blocks;
  bool null_seen = false;
};
// Two collectors show which of two registered callbacks got a block; the user value cannot serve
// for that, being under test itself.
Received first, second;

// A null pointer is only flagged, since no string can be built from it. A non-null block of length
// 0 would be stored as an empty string and so upset the count of blocks.
void take(Received &r, const void *data, int len, intptr_t user) {
  std::lock_guard<std::mutex> g(r.mu);
  if (data == nullptr) {
    r.null_seen = true;
    return;
  }
  r.blocks.emplace_back(std::string(static_cast<const char *>(data), size_t(len)), user);
}
void to_first(const void *data, int len, intptr_t user) {
  take(first, data, len, user);
}
void to_second(const void *data, int len, intptr_t user) {
  take(second, data, len, user);
}

// The copy is made under the lock, so a test can compare it while a callback may still be adding
// blocks.
std::vector<std::pair<std::string, intptr_t>> blocks_of(Received &r) {
  std::lock_guard<std::mutex> g(r.mu);
  return r.blocks;
}

class PcTalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Works with no talk running too, as stop then still returns 1.
    client_player_pc_talk_stop();
    wavesim::reset();
    for (Received *r : {&first, &second}) {
      std::lock_guard<std::mutex> g(r->mu);
      r->blocks.clear();
      r->null_seen = false;
    }
  }
  void TearDown() override { client_player_pc_talk_stop(); }
};

TEST_F(PcTalk, CapturedBlocksReachTheCallbackInOrderAndEmptyOnesNever) {
  std::string a(640, 'a'), b(640, 'b'), c(100, 'c');
  // The nullopt and the empty string carry no data, so five entries must give three calls. The
  // last block is shorter than the 640-byte buffer and must arrive as 100 bytes, not padded.
  wavesim::set_capture_blocks({a, std::nullopt, b, std::string(), c});
  ASSERT_EQ(client_player_pc_talk_start(to_first, 42), 1);
  ASSERT_TRUE(wavesim::wait_fed(5000));
  auto got = blocks_of(first);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, a);
  EXPECT_EQ(got[1].first, b);
  EXPECT_EQ(got[2].first, c);
  for (auto &blk : got) EXPECT_EQ(blk.second, 42);
  EXPECT_FALSE(first.null_seen);

  auto starts = wavesim::capture_starts();
  // This start names no format, so these are its defaults: 8000 samples of 2 bytes make 16000
  // bytes a second, and a 640-byte block lasts 40 ms.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].channels, 1);
  EXPECT_EQ(starts[0].samples_per_sec, 8000);
  EXPECT_EQ(starts[0].bits, 16);
  EXPECT_EQ(starts[0].block_bytes, 640);
}

TEST_F(PcTalk, ASecondStartKeepsTheFirstCallback) {
  wavesim::set_capture_blocks({std::string(640, 'x')});
  ASSERT_EQ(client_player_pc_talk_start_ex(16000, 8, to_first, 1), 1);
  // Reports success because talk is running, but drops its own callback, user value and format:
  // one capture start is recorded, still at 16000 and 8 bits.
  EXPECT_EQ(client_player_pc_talk_start(to_second, 2), 1);
  ASSERT_TRUE(wavesim::wait_fed(5000));
  EXPECT_EQ(blocks_of(first).size(), 1u);
  EXPECT_TRUE(blocks_of(second).empty());
  EXPECT_EQ(wavesim::capture_starts().size(), 1u);
  EXPECT_EQ(wavesim::capture_starts()[0].samples_per_sec, 16000);
  EXPECT_EQ(wavesim::capture_starts()[0].bits, 8);
  EXPECT_EQ(wavesim::startups(), 1);
}

TEST_F(PcTalk, PushesArePlayedOnlyWhileTalkRuns) {
  EXPECT_EQ(client_player_pc_talk_stop(), 1);  // never started
  EXPECT_EQ(client_player_pc_talk_push_data("early", 5), 0);
  ASSERT_EQ(client_player_pc_talk_start(to_first, 0), 1);
  EXPECT_EQ(client_player_pc_talk_push_data("block-1", 7), 1);
  wavesim::refuse_push(true);
  EXPECT_EQ(client_player_pc_talk_push_data("refused", 7), 0);
  wavesim::refuse_push(false);
  EXPECT_EQ(client_player_pc_talk_stop(), 1);
  EXPECT_EQ(client_player_pc_talk_stop(), 1);
  EXPECT_EQ(client_player_pc_talk_push_data("late", 4), 0);
  EXPECT_EQ(wavesim::played(), (std::vector<std::string>{"block-1"}));
  // Three stop calls in this test close each device once; the calls without a running talk do not
  // reach the devices.
  EXPECT_EQ(wavesim::in_stops(), 1);
  EXPECT_EQ(wavesim::out_stops(), 1);
  EXPECT_EQ(wavesim::running_in(), 0);
  EXPECT_EQ(wavesim::running_out(), 0);

  // Talk starts again after a stop, with the new callback.
  wavesim::set_capture_blocks({std::string(640, 'y')});
  ASSERT_EQ(client_player_pc_talk_start(to_second, 3), 1);
  ASSERT_TRUE(wavesim::wait_fed(5000));
  EXPECT_EQ(blocks_of(second).size(), 1u);
}

TEST_F(PcTalk, AFailedStartLeavesNothingRunning) {
  struct Case {
    const char *what;
    void (*arrange)();
    // Capture is started before playback, so only a playback failure leaves a capture to undo.
    int captures_stopped;
  };
  const Case cases[] = {
      {"audio layer start", [] { wavesim::fail_startup(true); }, 0},
      {"capture start", [] { wavesim::fail_in_start(true); }, 0},
      {"playback start", [] { wavesim::fail_out_start(true); }, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Also lifts the fault set by the case before, so that each case fails for its own reason.
    wavesim::reset();
    c.arrange();
    EXPECT_EQ(client_player_pc_talk_start(to_first, 0), 0);
    EXPECT_EQ(wavesim::running_in(), 0);
    EXPECT_EQ(wavesim::running_out(), 0);
    EXPECT_EQ(wavesim::in_stops(), c.captures_stopped);
    EXPECT_EQ(client_player_pc_talk_push_data("x", 1), 0);
  }
  // Nothing half-started blocks the next start.
  wavesim::reset();
  EXPECT_EQ(client_player_pc_talk_start(to_first, 0), 1);
  EXPECT_EQ(wavesim::running_in(), 1);
  EXPECT_EQ(wavesim::running_out(), 1);
}

TEST_F(PcTalk, RaiseVolumeTakesFactorsOneToSixteen) {
  struct Case {
    int times;
    int result;
    int16_t first;  // of the samples {100, -3000}
    int16_t second;
  };
  // With factor 16, 100 becomes 1600, while -3000 would become -48000 and is held at the 16-bit
  // minimum, -32768. Refused factors leave both samples as they were.
  const Case cases[] = {
      {0, 0, 100, -3000}, {1, 1, 100, -3000}, {16, 1, 1600, -32768}, {17, 0, 100, -3000}, {-1, 0, 100, -3000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.times);
    int16_t s[2] = {100, -3000};
    EXPECT_EQ(client_player_pc_talk_raise_volume(s, sizeof s, c.times), c.result);
    EXPECT_EQ(s[0], c.first);
    EXPECT_EQ(s[1], c.second);
  }
  int16_t s[1] = {5};
  EXPECT_EQ(client_player_pc_talk_raise_volume(nullptr, 2, 2), 0);
  EXPECT_EQ(client_player_pc_talk_raise_volume(s, 0, 2), 0);
  EXPECT_EQ(s[0], 5);
}

}  // namespace
