// The audio layer's test build: the zovwave interface without a sound card.
// A capture feeds the blocks of a table, one by one on its own thread, then
// waits for its stop; playback records every block it takes. Each start can
// be made to fail.
#ifndef ZOV_TESTS_WAVE_SIM_H
#define ZOV_TESTS_WAVE_SIM_H

#include <optional>
#include <string>
#include <vector>

#include "zovwave.h"

namespace wavesim {

struct capture_start {
  int channels, samples_per_sec, bits, block_bytes;
};

// Forgets every stream, call and setting (started state included).
void reset();
// Blocks the next capture feeds; std::nullopt is a block without data.
void set_capture_blocks(std::vector<std::optional<std::string>> blocks);
void fail_startup(bool fail);
void fail_in_start(bool fail);
void fail_out_start(bool fail);
// A later push is refused (a full queue).
void refuse_push(bool refuse);

// Waits until the running capture has fed its whole table; false after ms.
bool wait_fed(int ms);
std::vector<capture_start> capture_starts();
std::vector<std::string> played();
int startups();
int in_stops();
int out_stops();
// Captures and playbacks started and not stopped.
int running_in();
int running_out();

}  // namespace wavesim

#endif
