// The process-decode table: per video type, whether live videos and
// playbacks of that type decode in a player process.
#include <mutex>

#include "client_media_settings.h"
#include "client_player.h"

namespace {

std::mutex s_mu;
client_decode_info s_table[MAX_DECODE_INFO_NUM];

int word(int video_type, int32_t client_decode_info::*field) {
  if (video_type < 0 || video_type >= MAX_DECODE_INFO_NUM) return 0;
  std::lock_guard<std::mutex> g(s_mu);
  return s_table[video_type].*field;
}

}  // namespace

int client_decode_real_play(int video_type) {
  return word(video_type, &client_decode_info::real_play);
}

int client_decode_hard_play(int video_type) {
  return word(video_type, &client_decode_info::hard_play);
}

extern "C" {

CLIENT_SETTINGS_API int client_sdk_set_process_decode_info(const client_decode_info *items, int count) {
  if (items == nullptr || count <= 0) {
    OS_LOG_E("decode_info == NULL || size == 0");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  std::lock_guard<std::mutex> g(s_mu);
  for (auto &e : s_table) e = client_decode_info{};
  for (int i = 0; i < count; ++i) {
    const client_decode_info &it = items[i];
    // A negative type would index before the table.
    if (it.video_type < 0 || it.video_type >= MAX_DECODE_INFO_NUM) {
      OS_LOG_E("decode_info[i].video_type > MAX_PLAYER_LIB_NUM");
      continue;
    }
    s_table[it.video_type] = it;
    OS_LOG_I("decode_info[%d] video_type %d hard_play %d real_play %d", i, it.video_type, it.hard_play, it.real_play);
  }
  return 1;
}

CLIENT_SETTINGS_API int client_sdk_release_all_decode_process(int flag) {
  return client_player_release_all_decode_process(flag);
}

}  // extern "C"
