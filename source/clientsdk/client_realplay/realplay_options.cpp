// The live record's own settings: input buffering, the no-data limit, the
// raw-data callback, and the player settings of the live exports (B frames,
// display buffers, picture capture, display face).
#include <string.h>

#include "client_realplay.h"

namespace {

// One limit for the whole process, not one per video.
std::atomic<int> s_lost_frame_time{0};

}  // namespace

int client_realplay_lost_frame_time() {
  return s_lost_frame_time;
}

extern "C" {

CLIENT_API int client_sdk_set_realplay_buf_size(int, int) {
  return 1;
}

CLIENT_API int client_sdk_enable_realplay_buf(handle_qk playfd, int on, int) {
  netreal *r = client_realplay_from_fd(playfd);
  if (r == nullptr) return 0;
  client_obj_ref ref(r);
  // Stored as 0 or 1, so 5 and -1 both switch it on.
  r->input_buffering = on != 0 ? 1 : 0;
  return 1;
}

CLIENT_API int client_sdk_set_lost_frame_time(int seconds) {
  s_lost_frame_time = seconds;
  return 1;
}

// Sets or, with a null func, removes the raw-data callback. If the stream's head is already known,
// the new callback gets it at once as message 1, so one registered in mid-stream does not miss it.
CLIENT_API int client_sdk_set_realdata_callback(handle_qk playfd, client_realdata_func func, intptr_t usr) {
  netreal *r = client_realplay_from_fd(playfd);
  if (r == nullptr) return 0;
  client_obj_ref ref(r);
  os_main_lock();
  r->realdata_usr = usr;
  r->realdata_func = func;
  uint8_t head[MAX_VIDEO_HEAD_LEN];
  int n = 0;
  if (func != nullptr && r->head_known) {
    // The head is copied out under player_mu so that the callback below can run with no lock held
    // and may call the SDK itself.
    std::lock_guard<std::mutex> g(r->player_mu);
    n = r->file_head_size;
    memcpy(head, r->file_head, size_t(n));
  }
  os_main_unlock();
  if (func != nullptr && r->head_known) func(playfd, 1, head, n, usr);
  return 1;
}

CLIENT_API int client_sdk_throw_b_frame(handle_qk playfd, int num) {
  netreal *r = client_realplay_from_fd(playfd);
  if (r == nullptr) return 0;
  client_obj_ref ref(r);
  os_main_lock();
  int ok = 1;
  {
    // client_realplay_close takes the player off the record under player_mu, so the player cannot
    // be destroyed while it is being called here.
    std::lock_guard<std::mutex> g(r->player_mu);
    handle_qk p = r->playerfd;
    if (p != -1 && !client_player_throw_b_frame(p, num)) {
      client_set_error(0x01000016);
      ok = 0;
    } else {
      // Reached when there is no player yet or the player took the value. A refusal keeps the old
      // number.
      r->throw_b_frame = num;
    }
  }
  os_main_unlock();
  return ok;
}

CLIENT_API int client_sdk_set_player_buf(handle_qk playfd, int num) {
  netreal *r = client_realplay_from_fd(playfd);
  if (r == nullptr) return 0;
  client_obj_ref ref(r);
  os_main_lock();
  int ok = 1;
  {
    std::lock_guard<std::mutex> g(r->player_mu);
    // Stored before the player is asked, unlike the B-frame number above: a refused value stays on
    // the record although the call returns 0.
    r->buf_num = num;
    handle_qk p = r->playerfd;
    if (p != -1 && !client_player_set_display_buf(p, num)) {
      client_set_error(0x01000016);
      ok = 0;
    }
  }
  os_main_unlock();
  return ok;
}

CLIENT_API int client_sdk_capture_bmp(handle_qk playfd, const char *filename) {
  // Tested before the handle, so a null name gives QK_ERROR_PARAM even with a bad handle.
  if (filename == nullptr) {
    OS_LOG_E("filename == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  netreal *r = client_realplay_from_fd(playfd);
  if (r == nullptr) return 0;
  client_obj_ref ref(r);
  return client_player_cap_bmp(r->playerfd, filename);
}

CLIENT_API int client_sdk_set_display_face(handle_qk playfd, int a, int b) {
  netreal *r = client_realplay_from_fd(playfd);
  if (r == nullptr) return 0;
  client_obj_ref ref(r);
  std::lock_guard<std::mutex> g(r->player_mu);
  r->display_face[0] = a;
  r->display_face[1] = b;
  handle_qk p = r->playerfd;
  // Without a player the pair is only stored, and that counts as success.
  return p == -1 ? 1 : client_player_set_display_face(p, a, b);
}

}  // extern "C"
