// The ALSA build of the audio layer refuses what it cannot play before it
// opens a device (the test machines have no sound card).
#include <gtest/gtest.h>

#include "zovwave.h"

namespace {

void ignore_block(int, const void *, int, intptr_t) {}

TEST(ZovwaveAlsa, RefusesBadFormatsBlocksAndHandles) {
  EXPECT_NE(wave_startup(), 0);
  EXPECT_NE(wave_is_startup(), 0);
  struct Case {
    int channels, rate, bits, block;
  };
  for (Case c : {Case{0, 8000, 16, 640}, Case{3, 8000, 16, 640}, Case{1, 0, 16, 640}, Case{1, 8000, 12, 640},
                 Case{1, 8000, 16, 0}, Case{2, 8000, 16, 642}, Case{1, 8000, 16, -640}}) {
    EXPECT_EQ(wave_in_start(c.channels, c.rate, c.bits, c.block, ignore_block, 0), -1)
        << c.channels << " " << c.rate << " " << c.bits << " " << c.block;
  }
  EXPECT_EQ(wave_in_start(1, 8000, 16, 640, nullptr, 0), -1);
  EXPECT_EQ(wave_out_start(0, 8000, 16), -1);
  EXPECT_EQ(wave_out_start(1, 8000, 24), -1);
  char block[640] = {};
  EXPECT_EQ(wave_out_push_data(12345, block, sizeof block), 0);
  wave_in_stop(12345);
  wave_out_stop(-1);
}

}  // namespace
