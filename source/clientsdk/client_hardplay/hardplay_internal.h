// The playback object and what the playback sources share.
//
// Lock order (docs/playback.md): os_main_lock, then a list lock
// (s_ls_hardplay_chs, s_ls_slic_fd, s_lst_syn_groups), then the object's
// mutex, then its data queue's lock. No player call and no application or
// timer callback runs under a list or queue lock.
#ifndef ZOV_HARDPLAY_INTERNAL_H
#define ZOV_HARDPLAY_INTERNAL_H

#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "client_hardplay.h"
#include "client_modules.h"
#include "client_stall.h"
#include "media_frames.h"

#define MAX_VIDEO_HEAD_LEN 512
// Waiting items beyond which new media data is dropped.
#define HPLAY_QUEUE_MAX 10000
// The count a flow report carries while the stream is held.
#define HPLAY_HOLD_COUNT 8000

enum {
  HPLAY_MSG_REQUESTED = 10,
  HPLAY_MSG_ACCEPTED = 11,
  HPLAY_MSG_REFUSED = 12,
  HPLAY_MSG_LINK_LOST = 13,
  HPLAY_MSG_SAVE_FAILED = 16,  // 16 bytes: QK_ERROR_FILE, 1 (the save file), zeros
  HPLAY_MSG_INFO = 25,
  HPLAY_MSG_DATA = 69,
  HPLAY_MSG_MARK = 71,
};

// Stream callback types.
enum { HPLAY_STREAM_HEAD = 0xFFEE, HPLAY_STREAM_MEDIA = 0xFF, HPLAY_STREAM_AGAIN = 18 };

typedef int (*hplay_stream_func)(intptr_t fd, int type, const uint8_t *data, int len, intptr_t usr);
typedef client_slice_func hplay_slice_func;
typedef client_rec_analyze_func hplay_analyze_func;
typedef client_rec_analyze_func_ex hplay_analyze_ex_func;

// One waiting item of the data queue; an empty one is an end mark.
struct hplay_buf {
  uint16_t type = RECV_DATA_TYPE_MEDIA;
  bool fed = false;  // the player took it
  std::vector<uint8_t> data;
};

struct syngroup;

struct NetHardplay : client_object {
  uint8_t module_d = 0;
  uint8_t module_s = MODULE_CLIENT_SDK;
  // Changed under os_main_lock; link events compare it with their link.
  std::atomic<mslink_t *> mslink{nullptr};
  file_info info{};
  // The player and the settings it is made with: changed under os_main_lock.
  std::atomic<handle_qk> playerfd{-1};
  remote_info ri{};
  intptr_t hwnd = 0;

  // Callbacks, set under os_main_lock, read by the deliverer.
  std::atomic<client_hplay_data_func> hdata_func{nullptr};  // head-and-data
  std::atomic<intptr_t> hdata_usr{0};
  std::atomic<client_hplay_data_func> data_func{nullptr};
  std::atomic<intptr_t> data_usr{0};
  std::atomic<hplay_stream_func> stream_func{nullptr};
  std::atomic<intptr_t> stream_usr{0};

  // Saving: the file under save_mu, which the deliverer also takes to write.
  std::mutex save_mu;
  char save_path[MEDIA_FILENAME_LEN] = {};
  FILE *save_fp = nullptr;
  bool save_failed = false;  // the file took a write badly: it gets no more
  // Failures not yet told; thread_play tells them, never under save_mu nor
  // on a link thread that a stop waits for.
  std::atomic<int> save_fail_untold{0};

  // The accept's figures; the head is written once by the accept (under mu)
  // and read by the deliverer after the accept has published it.
  std::recursive_mutex mu;
  std::atomic<uint16_t> video_type{0};
  uint8_t media_head[MAX_VIDEO_HEAD_LEN + 2] = {};
  std::atomic<int32_t> head_len{0};
  std::atomic<uint32_t> total_time{0};
  std::atomic<uint32_t> total_frames{0};
  std::atomic<uint32_t> begin_time{0};
  std::atomic<uint64_t> file_size{0};

  // thread_play: runs while `run`; the release wakes it.
  std::mutex run_mu;
  std::condition_variable run_cv;
  bool run = true;

  // The data queue (oldest first) and the one deliverer at a time.
  std::mutex queue_mu;
  std::deque<hplay_buf> queue;
  std::atomic<bool> delivering{false};

  std::atomic<int32_t> hold{0};
  // The player was paused (code 3) and not resumed or played since.
  std::atomic<int32_t> player_paused{0};

  // Slices.
  std::atomic<int32_t> slice_mode{0};
  char slice_folder[MEDIA_FILENAME_LEN] = {};
  std::atomic<hplay_slice_func> slice_func{nullptr};
  std::atomic<intptr_t> slice_usr{0};
  int32_t iftimes = 0;
  std::mutex slice_mu;  // ls_sliceInfo
  std::deque<slice_info> ls_sliceInfo;
  bool slice_refusing = false;  // the list is full; logged once per burst
  std::atomic<int32_t> blSliceOver{0};
  int32_t slice_count = 0;
  int32_t slice_unchanged = 0;

  std::atomic<int32_t> open_mode{0};

  // Stream state: the deliverer's alone.
  std::atomic<int32_t> stream_mode{0};
  std::atomic<int32_t> frame_parse{0};
  int64_t last_second = 0;
  std::atomic<bool> head_sent{false};  // also set by the head callback's setter
  frame_deliver_param stream_state{};

  std::atomic<int32_t> play_flag{1};

  // Player settings kept for the player made at the accept: changed under
  // os_main_lock and settings_mu, which the accept holds while it makes the
  // player and hands them over (hardplay_settings.cpp).
  std::mutex settings_mu;
  std::mutex regyuv_mu;
  std::vector<std::pair<client_player_yuv_func, intptr_t>> ls_regyuv_func;
  client_player_yuv_func yuv_func = nullptr;  // plain
  intptr_t yuv_usr = 0;
  client_player_yuv_func yuv_ex_func = nullptr;  // from the request
  intptr_t yuv_ex_usr = 0;
  client_player_yuv_func yuv_ex3_func = nullptr;
  intptr_t yuv_ex3_usr = 0;
  client_player_yuv_func yuv_v3_func = nullptr;
  intptr_t yuv_v3_usr = 0;
  client_player_yuv_func reg_yuv_func = nullptr;  // the dispatcher, once installed
  void *draw_func = nullptr;
  intptr_t draw_usr = 0;
  void *draw_ex_func = nullptr;
  intptr_t draw_ex_usr = 0;
  std::vector<uint8_t> draw_user_cmd;
  void *draw_notify_func = nullptr;
  intptr_t draw_notify_usr = 0;
  void *usrdata_notify_func = nullptr;
  intptr_t usrdata_notify_usr = 0;
  int32_t sound = 0;
  int32_t volume = 0;
  int32_t play_mode_rule = -1;
  int32_t player_opt0 = -1;
  int32_t player_opt1 = -1;

  // Record analysis.
  std::atomic<int32_t> is_rec_analyze{0};
  std::atomic<int32_t> analyze_over{0};
  std::atomic<hplay_analyze_func> analyze_func{nullptr};
  std::atomic<hplay_analyze_ex_func> analyze_ex_func{nullptr};
  std::atomic<intptr_t> analyze_usr{0};
  std::mutex analyze_mu;  // ls_rec_analyze
  std::deque<rec_analyze_result> ls_rec_analyze;
  bool analyze_refusing = false;  // the list is full; logged once per burst
  bool analyze_list = false;
  bool analyze_based = false;
  int32_t analyze_base = 0;

  // Position and direction changes, the end.
  std::atomic<int32_t> is_set_pos{0};
  std::atomic<int32_t> is_set_time_pos{0};
  std::atomic<int32_t> set_dirction{0};
  std::atomic<int32_t> play_over{0};
  // Passes of the timer without a package from the platform while data is
  // due (the timer's count).
  client_stall stall;
  std::atomic<uint64_t> played_bytes{0};
  std::atomic<int32_t> played_time{0};
  std::atomic<int32_t> deferred_value{0};
  std::atomic<int32_t> deferred_code{0};
  std::atomic<int32_t> deferred{0};

  std::string json_info;
  std::atomic<syngroup *> syn_group{nullptr};
  std::atomic<int32_t> group_idx{-1};  // set under the groups' lock
};

// ---- objects, lists, release (hardplay_object.cpp) ------------------------

// A new listed object with its thread running, registered (its handle set)
// and a reference for the caller, or NULL with the error set.
NetHardplay *net_hardplay_new();
// The playback of a handle with a reference (release with
// client_obj_release), or NULL with 0x01000015 (logged "hplayfd == -1" for -1).
NetHardplay *net_hardplay_find(handle_qk fd);
// Ends the session: out of its group and the lists, its link stopped, queue
// emptied, player destroyed with `keep`; its thread frees it. Safe to call
// twice; never under a list or queue lock.
void net_hardplay_release(NetHardplay *p, int keep);
// Every listed object with a reference each.
std::vector<NetHardplay *> hardplay_list_snapshot();
void hardplay_notify(NetHardplay *p, int msg, const void *data, int len);
// The save file could not be written, flushed or closed (save_mu held): no
// more goes to it, and message 16 is told once for it.
void hardplay_save_failed(NetHardplay *p, const char *what);
// Registers the playback kind with the player-settings exports.
void client_hardplay_settings_startup();
// Test seam: the period of s_hardplay_tm (1000 ms), which also runs the
// stall bound (kHardplayStallPasses passes).
void client_hardplay_set_timer_period(int ms);
// Passes of the timer without a package on a link that stands while the
// session waits for data (nothing waits to be played, not held, not at its
// end), after which the link counts as lost (message 13).
constexpr int kHardplayStallPasses = 30;

// ---- data path (hardplay_deliver.cpp) -------------------------------------

void hardplay_queue_push(NetHardplay *p, uint16_t type, const uint8_t *data, size_t len);
void hardplay_queue_clear(NetHardplay *p);
size_t hardplay_queue_size(NetHardplay *p);
// Delivers waiting items until the queue is empty, an item is held or the
// session is released; returns at once while another thread delivers.
void hardplay_deliver(NetHardplay *p);
// Reports the waiting count (8000 while held) to module 1; 1 when sent.
int hardplay_flow_report(NetHardplay *p);
int hardplay_flow_report_count(NetHardplay *p, uint32_t n);

// ---- controls (hardplay_control.cpp, hardplay_group.cpp) ------------------

// The control dispatch: wait asks for the platform's reply to a command.
int hardplay_control(NetHardplay *p, int code, int value, bool wait, uint32_t *out);
// The codes that act on the session alone (player actions and queries).
int hardplay_control_single(NetHardplay *p, int code, int value, uint32_t *out);
// Played percent (at most 100), or -1.
int hardplay_position(NetHardplay *p);
// Sends playback_control with a reply wanted: the session, or NULL with the
// error set.
command_session *hardplay_send_control(NetHardplay *p, int code, int value);
// Reads a playback_control reply: 1 "ok" (its value in *value), else 0 with
// the reply's code or 0x0100001B.
int hardplay_read_reply(command_session *s, int *value);
// Waits for the reply (0x0100001A when none comes) and reads it; frees s.
int hardplay_wait_reply(command_session *s, int *value);
int hardplay_group_control(NetHardplay *p, int code, int value, uint32_t *out);

// Runs a position change asked for before playing started, once the played
// time is above 0.
void hardplay_run_deferred(NetHardplay *p);
// Takes the session out of its sync group.
void hardplay_group_leave(NetHardplay *p);
// The index of the session's sync group, -1 for none.
int hardplay_group_index(NetHardplay *p);

// ---- record analysis and slices (hardplay_slice.cpp) ----------------------

// The data package of a slice or analysis session; true when it is done with.
bool hardplay_slice_data(NetHardplay *p, int sub, const uint8_t *payload, int attr_len);
bool hardplay_analyze_data(NetHardplay *p, int sub, const uint8_t *payload, int attr_len);
// The timer's slice and analysis work.
void hardplay_slice_tick();
void hardplay_analyze_tick(NetHardplay *p);
// The slice picture writer the player calls for each decoded picture.
void hardplay_slice_picture(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int width, int height,
                            intptr_t usr);
// Lists a slice session for the timer's end detection; forgets one (the
// release and the slice stop).
void hardplay_slice_list(NetHardplay *p);
void hardplay_slice_unlist(NetHardplay *p);
// Test seam: the free bytes of a folder (statvfs; -1 when unknown).
typedef int64_t (*hardplay_free_space_func)(const char *folder);
void hardplay_set_free_space_func(hardplay_free_space_func f);
// Test seam: the most slice records and analysis results one session keeps
// waiting (0: the default).
void hardplay_set_list_limit(size_t n);

#endif
