// Live video (object kind 1): the live-video record `netreal`, its lists and
// the operations the live-video sources share - requests, the accept and
// data path, device commands on the live link, the timer, saving and the
// player settings kept in the record (docs/client-realplay.md).
//
// Lifetime: the handle is a registry number (client_obj_register). The link
// dispatcher resolves it for every event and holds a reference while the
// handler runs; a stop unlists and unregisters the record and stops its link
// and player, but the record is freed only when the last reference goes
// (netreal_destroy). So a stop never waits for a handler and never frees
// under one; a handler that runs on after a stop sees fd == -1, a player of
// -1 or a refused player handle, and touches only memory it still owns.
//
// Locks, outermost first: os_main_lock (requests, stops, settings), the list
// lock, player_mu (the player and the settings it gets), save_mu (saving),
// input_mu (the input list). No callback into the application runs under
// any of them except player calls under player_mu, which settings exports
// make under os_main_lock as well.
#ifndef ZOV_CLIENT_REALPLAY_H
#define ZOV_CLIENT_REALPLAY_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client_modules.h"
#include "client_realplay_api.h"
#include "media_frames.h"

#define MAX_VIDEO_HEAD_LEN 512
#define REALPLAY_VIDEO_TYPE_RTSP 50
#define REALPLAY_INPUT_MAX 10000  // packages the input list holds; one more is taken, then drops
#define REALPLAY_SAVE_NAME_LEN 260
#define REALPLAY_LOCAL_OSD_WORDS 68

// The parameters of client_player_set_local_osd kept for the next player:
// three ints and a 260-byte text, 68 words in all; a = 0 means not set.
struct realplay_local_osd {
  int32_t a, b, c;
  char text[260];
};
static_assert(sizeof(realplay_local_osd) == REALPLAY_LOCAL_OSD_WORDS * 4, "68 words");

// The record handed to client_player_play_control for the two notify
// registrations: size, function, user value.
struct realplay_notify_reg {
  int32_t iSize;
  void *func;
  intptr_t usr;
};
#define CTRL_REGIST_USERDATA_NOTIFY 4
#define CTRL_REGIST_DRAW_NOTIFY 5

// One package waiting for the player (input buffering).
struct realplay_input {
  int size;
  uint8_t *data;  // malloc'd copy
};

struct netreal : client_object {
  // ---- link and request (head.type 1, head.fd, head.status in the base)
  std::atomic<mslink_t *> mslink{nullptr};  // changed under os_main_lock
  client_realplay_info info{};
  remote_info ri{};  // `remote_info`
  uint8_t module = MODULE_VS;
  int is_decode = 0;
  int force_process = 0;
  std::atomic<int> tick{0};           // seconds without status OK (timer)
  std::atomic<int> no_data_ticks{0};  // seconds without a data package (timer)
  std::atomic<uint64_t> rate_bytes{0};
  std::atomic<int> front_supplement{0};

  // ---- raw data and frames (read by the media thread per package)
  std::atomic<client_realdata_func> realdata_func{nullptr};
  std::atomic<intptr_t> realdata_usr{0};
  std::atomic<stream_frame_func> h264_func{nullptr};
  std::atomic<intptr_t> h264_usr{0};
  std::atomic<int> h264_mode{0};       // mode given to client_sdk_set_h264_callback_ex
  std::atomic<int> h264_head_sent{0};  // the 0xFFEE head went out since the last accept
  frame_deliver_param h264_state{};    // media thread only; v_frame_buf freed at destroy
  uint32_t h264_last_time = 0;         // media thread only
  std::atomic<int> split_frames{0};

  // ---- stream head (written by the accept under player_mu)
  std::atomic<uint16_t> video_type{0};
  uint8_t file_head[MAX_VIDEO_HEAD_LEN] = {};
  std::atomic<int> file_head_size{0};
  std::atomic<int> head_known{0};  // an accept has set file_head

  // ---- the player and the settings it gets (under player_mu)
  std::mutex player_mu;
  std::atomic<handle_qk> playerfd{-1};
  void *draw_func = nullptr;
  intptr_t draw_usr = 0;
  void *draw_func_ex = nullptr;
  intptr_t draw_usr_ex = 0;
  uint8_t *draw_user_cmd = nullptr;  // malloc'd, freed at destroy
  int draw_user_len = 0;
  client_player_yuv_func dec_func = nullptr;
  intptr_t dec_usr = 0;
  client_player_yuv_func dec_func_ex = nullptr;
  intptr_t dec_usr_ex = 0;
  client_player_yuv_func yuv_ex3_func = nullptr;
  intptr_t yuv_ex3_usr = 0;
  client_player_yuv_func yuv_v3_func = nullptr;
  intptr_t yuv_v3_usr = 0;
  void *draw_notify_func = nullptr;
  intptr_t draw_notify_usr = 0;
  void *usr_notify_func = nullptr;
  intptr_t usr_notify_usr = 0;
  int buf_num = 0;
  int throw_b_frame = 0;
  int sound_on = 0;
  uint16_t volume = 0;
  int play_mode_rule = -1;
  realplay_local_osd local_osd{};
  int display_face[2] = {-1, -1};
  int player_opt1 = -1;
  // Registered decoded-picture functions; the dispatcher handed to the player.
  std::mutex regyuv_mu;
  std::vector<std::pair<client_player_yuv_func, intptr_t>> ls_regyuv_func;
  client_player_yuv_func reg_yuv_func = nullptr;  // under player_mu

  // ---- input buffering (client_sdk_enable_realplay_buf)
  std::atomic<int> input_buffering{0};
  std::mutex input_mu;
  std::deque<realplay_input> ls_input;
  os_timer_t *input_timer = nullptr;  // created on first use under input_mu

  // ---- saving (save_mu; the save sources own these)
  std::mutex save_mu;
  char save_name[REALPLAY_SAVE_NAME_LEN] = {};
  FILE *save_file = nullptr;
  std::atomic<int> saving{0};  // save_file is open: the data path takes save_mu
  uint64_t save_size = 0;
  char audio_name[REALPLAY_SAVE_NAME_LEN] = {};
  FILE *audio_file = nullptr;
  uint64_t audio_size = 0;
  uint8_t avi_frame_head[STREAM_FRAME_HEADER_LEN] = {};
  int avi_frame_count = 0;
  uint8_t *avi_frame_buf = nullptr;
  uint8_t audio_frame_head[STREAM_FRAME_HEADER_LEN] = {};
  int audio_frame_count = 0;
  // Received bytes not yet cut into frames by the AVI and audio-only writers.
  std::vector<uint8_t> avi_scan, audio_scan;
  int izovaviID = -1;
  bool avi_failed = false;    // the conversion could not write: told once, fed no more
  bool audio_failed = false;  // the same for the audio file
  int blHasRecHeader = 0;
  int first_key_seen = 0;
  struct realplay_watermark *water_mark_info = nullptr;  // the watermark writer
  int watermark_on = 0;

  // ---- RTSP objects (video type 50, no link)
  int is_rtsp = 0;
  char rtsp_url[260] = {};
};

// ---- lists and state --------------------------------------------------------

// A locked list of records; entries hold no reference (the close takes a
// record out before it lets go of it).
struct realplay_list {
  std::mutex mu;
  std::vector<netreal *> objs;
  // Live members with a reference each (release with client_obj_release).
  std::vector<netreal *> snapshot();
  bool remove(netreal *r);
  size_t size();
};
realplay_list &client_realplay_list();  // s_ls_realplay_chs
realplay_list &client_rtsp_list();      // s_ls_rtsp_chs

// The process-decode table: per video type 0..199, whether live video and
// playback decode in a player process. Filled by
// client_sdk_set_process_decode_info; read at every accept.
struct client_decode_info {
  int32_t video_type;
  int32_t live_process;      // the word after the type: tested by live video
  int32_t playback_process;  // the next one: tested by playback
  int32_t reserved;
};
static_assert(sizeof(client_decode_info) == 16, "16-byte entries");
void client_decode_table_clear();
// False for a type outside 0..199.
bool client_decode_table_set(const client_decode_info &e);
bool client_decode_live_process(int video_type);
bool client_decode_playback_process(int video_type);

// ---- records ----------------------------------------------------------------

// A new record with a reference for the caller (register, list: the caller
// releases its reference once it has set the record up).
netreal *client_realplay_new();
// The same for an RTSP record (listed on s_ls_rtsp_chs).
netreal *client_realplay_new_rtsp();
// The live record of a handle with a reference, or NULL (0x1000015, "playfd
// == -1" for -1; unknown handles and other kinds alike).
netreal *client_realplay_from_fd(handle_qk playfd);
// Stops the record: unlist, unregister, stop the link, destroy the player
// with flag, stop the input timer, end saving. 1, or 0 (0x1000002) for NULL.
// The memory goes with the last reference.
int client_realplay_close(netreal *r, int flag);
// Message delivery of live video (the object's callback, else the library's).
void client_realplay_notify(netreal *r, int msg, const void *data, int len);
void client_realplay_on_disconnect(netreal *r, mslink_t *link);

// The message callback of RTSP players: usr is the record's handle.
int client_realplay_rtsp_on_player_message(intptr_t player, int msg, void *data, int len, intptr_t usr);

// ---- request ----------------------------------------------------------------

// The no-data limit of client_sdk_set_lost_frame_time (0 = off).
int client_realplay_lost_frame_time();
// The channel word of a first request.
uint16_t client_realplay_channel_word(int ch, int stream_type);
// Builds the resource request from the record (req_channel given); false on
// failure with the text of the failed step in *why.
bool client_realplay_build_request(netreal *r, uint16_t channel, uint8_t *buf, int buf_size, MpPackage *pkg,
                                   const char **why);
// Requests the resource and attaches the link; the link or NULL.
mslink_t *client_realplay_request(netreal *r, MpPackage *pkg);

// ---- accept and data path ---------------------------------------------------

void client_realplay_flush_input(netreal *r);
// Applies the kept settings to a player made by the accept (player_mu held).
void client_realplay_apply_settings(netreal *r, handle_qk player);
// Masks user:password@ of an URL for logs.
std::string client_realplay_mask_url(const char *url);

// ---- saving (realplay_save.cpp) ---------------------------------------------

// Accept: the head goes to an open save file that has nothing yet.
void client_realplay_save_on_accept(netreal *r);
// Data path steps 2 and 3 (save file, AVI); false drops the package.
bool client_realplay_save_on_data(netreal *r, const uint8_t *data, int size);
// Data path step 6 (audio-only save).
void client_realplay_audio_on_data(netreal *r, const uint8_t *data, int size);
// Close: ends every save of the record.
void client_realplay_save_on_close(netreal *r);
// Start-up: the save thread and zovavi (realplay_save.cpp), the player
// settings' table of the live kind (realplay_settings.cpp).
int client_realplay_save_startup();
void client_realplay_settings_startup();
// Each pass of the live timer: logs the save queue's losses when they grew.
void client_realplay_save_on_timer();

// ---- seams (the library's own tests) ----------------------------------------

void client_realplay_set_input_period(int ms);
// The period of the live timer and of the RTSP check's passes (1000 ms).
void client_realplay_set_timer_period(int ms);
// Start-up of the timer and the RTSP check (realplay_timer.cpp).
bool client_realplay_timer_startup();

#endif
