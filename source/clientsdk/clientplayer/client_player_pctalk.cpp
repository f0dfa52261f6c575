// PC talk: the PC's sound input in blocks to one callback, and blocks from
// the other side played back, over the audio layer.
#include <atomic>

#include "clientplayer_internal.h"
#include "zovwave.h"

namespace {

// Captured blocks of 16-bit mono PCM, in bytes (40 ms at 8000 Hz).
constexpr int kTalkBlockBytes = 640;

struct wave_client {
  std::atomic<int> used{0};
  std::atomic<int> wave_in_id{0};
  std::atomic<int> wave_out_id{0};
  std::atomic<client_player_talk_callback> talk_callback{nullptr};
};
wave_client s_wave_client;

void pc_talk_capture_callback(int, const void *data, int len, intptr_t user) {
  // A block without data would reach the application as a NULL buffer it
  // never expects; it is dropped here.
  if (data == nullptr || len <= 0) {
    OS_LOG_E("data == NULL");
    return;
  }
  client_player_talk_callback cb = s_wave_client.talk_callback.load();
  if (cb != nullptr) cb(data, len, user);
}

}  // namespace

extern "C" {

CLIENT_PLAYER_API int client_player_pc_talk_start_ex(int samples_per_sec, int bits,
                                                     client_player_talk_callback callback, intptr_t user) {
  if (s_wave_client.used) {
    OS_LOG_E("s_wave_client.used");
    return 1;
  }
  s_wave_client.talk_callback = callback;
  if (!wave_is_startup() && !wave_startup()) {
    OS_LOG_E("wave startup");
    return 0;
  }
  int in = wave_in_start(1, samples_per_sec, bits, kTalkBlockBytes, pc_talk_capture_callback, user);
  if (in == -1) {
    OS_LOG_E("wave_in_start  failed!");
    return 0;
  }
  int out = wave_out_start(1, samples_per_sec, bits);
  if (out == -1) {
    OS_LOG_E("wave_in_start  failed!");
    wave_in_stop(in);
    return 0;
  }
  s_wave_client.wave_in_id = in;
  s_wave_client.wave_out_id = out;
  s_wave_client.used = 1;
  return 1;
}

CLIENT_PLAYER_API int client_player_pc_talk_start(client_player_talk_callback callback, intptr_t user) {
  return client_player_pc_talk_start_ex(8000, 16, callback, user);
}

CLIENT_PLAYER_API int client_player_pc_talk_stop(void) {
  if (!s_wave_client.used) return 1;
  // Cleared first so that a push racing with the stop is refused.
  s_wave_client.used = 0;
  int in = s_wave_client.wave_in_id.exchange(-1);
  int out = s_wave_client.wave_out_id.exchange(-1);
  if (in != -1) wave_in_stop(in);
  if (out != -1) wave_out_stop(out);
  return 1;
}

CLIENT_PLAYER_API int client_player_pc_talk_push_data(const void *data, int len) {
  if (!s_wave_client.used) return 0;
  int out = s_wave_client.wave_out_id;
  if (out == -1) return 0;
  return wave_out_push_data(out, data, len) ? 1 : 0;
}

CLIENT_PLAYER_API int client_player_pc_talk_raise_volume(void *data, int len, int times) {
  if (data == nullptr || len == 0 || times < 1 || times > 16) return 0;
  wave_raise_volume(data, len, times);
  return 1;
}

}  // extern "C"
