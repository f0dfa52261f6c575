// The process decode table: per video type, whether live video and playback
// play it in a player process (nonzero) or in the process. All zero until an
// application sets it.
#include <atomic>

#include "client_internal.h"

namespace {

struct decode_entry {
  std::atomic<int32_t> real_play{0};
  std::atomic<int32_t> hard_play{0};
};

decode_entry s_decode_table[CLIENT_DECODE_TABLE_SIZE];

}  // namespace

int client_decode_real_play(int video_type) {
  if (video_type < 0 || video_type >= CLIENT_DECODE_TABLE_SIZE) return 0;
  return s_decode_table[video_type].real_play;
}

int client_decode_hard_play(int video_type) {
  if (video_type < 0 || video_type >= CLIENT_DECODE_TABLE_SIZE) return 0;
  return s_decode_table[video_type].hard_play;
}

void client_decode_set(int video_type, int32_t real_play, int32_t hard_play) {
  if (video_type < 0 || video_type >= CLIENT_DECODE_TABLE_SIZE) return;
  s_decode_table[video_type].real_play = real_play;
  s_decode_table[video_type].hard_play = hard_play;
}
