// Device talks (net talk kind 5, video talk kind 7, audio talk kind 15): the
// objects, lists and helpers their sources share.
#ifndef ZOV_CLIENT_TALK_DEVICE_H
#define ZOV_CLIENT_TALK_DEVICE_H

#include <stdio.h>

#include <mutex>
#include <thread>
#include <vector>

#include "client_modules.h"

struct talk_object : client_object {
  uint8_t module = 0;
  std::atomic<mslink_t *> mslink{nullptr};
  remote_info ri{};
  int no_ack_ticks = 0;
  int32_t session_id = -1;
  // Packages heard on the link, and the talk timer's marks of them: a device
  // that holds the link open and sends nothing for TALK_SILENT_TICKS passes
  // has its link dropped as lost.
  std::atomic<uint32_t> heard{0};
  uint32_t heard_seen = 0;  // talk timer only
  int silent_ticks = 0;     // talk timer only
};

// Talk timer passes without a package on a talk that stands before its link
// counts as lost: a device streams audio (or video, or positions) all along.
#define TALK_SILENT_TICKS 10

struct NetTalk : talk_object {
  std::atomic<int> audio_type{0};
  std::atomic<int> audio_param{0};
  client_voice_func voice_fun = nullptr;
  std::atomic<int> volume{0};
};

struct VideoTalk : talk_object {
  client_talk_play_info info{};
  std::mutex player_mu;
  handle_qk playerfd = -1;
  client_realdata_func realdata_func = nullptr;
  intptr_t realdata_usr = 0;
  uint16_t video_type = 0;
  uint8_t file_head[512] = {};
  int file_head_size = 0;
  uint16_t volume = 80;
};

struct AudioTalk : talk_object {
  FILE *fp = nullptr;
  std::atomic<int> is_sending{0};
  std::thread send_thr;
  std::mutex thr_mu;  // start and join of send_thr
  uint32_t file_size = 0;
  std::atomic<int> pos{0};
};

// A locked list of live talk objects.
struct talk_list {
  std::mutex mu;
  std::vector<talk_object *> objs;
  // Live members with a reference each (release with client_obj_release).
  std::vector<talk_object *> snapshot();
  size_t size();
};

talk_list &talk_list_of(int kind);
// Messages of kinds 5, 7 and 15.
void client_talk_notify(client_object *obj, int msg, const void *data, int len);
// The talk of a handle of `kind` with a reference, or NULL with the error set
// and `what` logged.
talk_object *talk_from_fd(handle_qk fd, int kind, const char *what);
// Validates the shared arguments; NULL on success, else the failed condition.
const char *talk_check_args(const char *dev_id, const char *username, const char *password, const char *client_sup_id,
                            const char *dev_sup_id, const char *client_sup_ip);
void talk_fill_remote(talk_object *t, const char *dev_id, const char *username, const char *password,
                      const char *client_sup_id, const char *dev_sup_id, const char *client_sup_ip, uint16_t port);
// Requests the resource by id or by address; the link or NULL.
mslink_t *talk_request(talk_object *t, MpPackage *pkg);
// Makes `link` the talk's link unless the talk is gone.
bool talk_attach(talk_object *t, mslink_t *link);
// Builds and sends a push package; 1 when sent, else 0 with the error set.
int talk_push(talk_object *t, const void *data, int len, const char *no_link_log);
// Sends a get-resource package on the talk's link; false when not sent.
bool talk_send_get_res(talk_object *t);
// Unlists, unlinks and unregisters the talk (under os_main_lock); false when
// it was already gone.
bool talk_destroy(talk_object *t);
// A refusal (code 11): message with the reason record; an OK talk becomes not OK.
void talk_on_refuse(talk_object *t, MpPackage *pkg, int msg);

// Shared part of the link handlers; false when the event is done with. A
// lost link clears the talk and sends lost_msg; gone_log, when given, is
// logged for a link lost after the talk was closed.
bool talk_link_event(talk_object *t, mslink_t *link, int event, MpPackage *pkg, const char *wrong_link,
                     const char *gone_log, int lost_msg);
// A command's return, taken only while the talk is OK; log otherwise.
void talk_command_reply(talk_object *t, mslink_t *link, MpPackage *pkg, const char *log);

// Test seams.
void client_talk_set_timer_period(int ms);
void client_talk_set_send_pause_divisor(int d);
int client_talk_set_volume(handle_qk fd, uint16_t volume);

#endif
