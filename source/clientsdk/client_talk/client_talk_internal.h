// The talk state shared by the talk's sources.
#ifndef ZOV_CLIENT_TALK_INTERNAL_H
#define ZOV_CLIENT_TALK_INTERNAL_H

#include <stdio.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "client_talk.h"

// Message 16 on the login that started a save whose file could not be
// written: 16 bytes, QK_ERROR_FILE, 1 (the save file), zeros.
#define CLIENT_TALK_MSG_SAVE_FAILED 16

struct talk_audio_queue {
  std::mutex mu;
  std::deque<std::vector<int16_t>> bufs;
};

struct client_talk_state {
  std::mutex mu;  // everything up to the save part
  char remote_client_id[CLIENT_TALK_ID_LEN] = {};
  int32_t talk_status = 0;
  uint32_t play_info[3] = {};
  handle_qk playerfd = -1;
  client_talk_data_func data_callback = nullptr;
  intptr_t user = 0;
  uint8_t file_head[512] = {};
  int file_head_size = 0;
  uint16_t volume = 0;
  int keepalive = 0;
  // Login timer passes since the other client was last heard while talking:
  // each side sends a keepalive every ten silent passes, so one that stays
  // silent for CLIENT_TALK_SILENT_TICKS has gone, and the talk ends as for
  // a lost link.
  int remote_silent = 0;
  handle_qk holder = -1;      // the login whose talk this is
  handle_qk talk_login = -1;  // the login the keepalive goes out on
  bool ex = false;
  // This side sent the request: only the asker takes an accept.
  bool asked = false;
  std::atomic<int> send_flag{0};
  std::atomic<int> recv_raise{2};
  std::atomic<int> mic_raise{2};

  // Saving: the file under save_mu, the queues under their own locks.
  std::mutex save_mu;
  std::mutex save_ctl_mu;  // start and stop of a save
  FILE *fp = nullptr;
  std::atomic<bool> saving{false};
  uint32_t frame_no = 1;
  uint32_t time_stamp = 0;
  uint32_t saved = 0;
  bool save_failed = false;   // the file took a write badly: it gets no more
  handle_qk save_login = -1;  // the login the save was started on
  // Logins still to be told of a failed save file; the login timer tells
  // them, outside the save's locks and off the mixer that a stop joins.
  std::mutex untold_mu;
  std::vector<handle_qk> untold;
  talk_audio_queue mic_q;
  talk_audio_queue remote_q;
  std::atomic<bool> mixer_running{false};
  std::thread mixer;
};

#define CLIENT_TALK_SILENT_TICKS 30

client_talk_state &client_talk_get();
// Queues a copy of PCM while a save runs.
void client_talk_queue(bool mic, const void *pcm, int len);
// Ends a running save: drains the queues, closes the file.
void client_talk_stop_save();
// Message 16 to login l for each failed save file started on it.
void client_talk_tell_save_failures(netlogin *l);

#endif
