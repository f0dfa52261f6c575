// Talk between two clients of the platform: one talk per library, carried as
// client-talk packages (code 21) on a login's link. Records are written and
// read only through the serializers here (docs/client-talk.md).
//
// Exports (clientsdk.h) start, accept, reject, stop and control the talk and
// save both directions mixed into a stream file. The login module hands its
// code-21 packages, its one-second tick and the end of a login in here.
#ifndef ZOV_CLIENT_TALK_H
#define ZOV_CLIENT_TALK_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "client_internal.h"
#include "client_talk_record.h"

// ---- records --------------------------------------------------------------

// A received record; texts are cut at their field and always terminated.
struct client_talk_record_view {
  uint32_t type;
  char local_client_id[CLIENT_TALK_ID_LEN];
  char param[CLIENT_TALK_ID_LEN];
  const uint8_t *audio;  // bytes after the control part (1916 only)
  int audio_len;
};

// A control record (124 bytes) with the sender's id and a parameter text.
std::vector<uint8_t> client_talk_control_record(uint32_t type, const char *local_id, const char *param);
// The 200-byte request (1911).
std::vector<uint8_t> client_talk_request_record(const char *local_id, const char *text64, const char *local_name,
                                                const char *local_ip);
// An audio record (1916): the control part, then the audio.
std::vector<uint8_t> client_talk_audio_record(const char *local_id, const void *audio, int len);
// False for fewer than 124 bytes.
bool client_talk_parse_record(const uint8_t *data, int len, client_talk_record_view *out);

// The 88-byte head of a save file.
void client_talk_file_head(uint8_t out[CLIENT_TALK_FILE_HEAD_LEN]);
// The 32-byte header of saved frame `frame_no` (from 1).
void client_talk_frame_header(uint8_t out[32], uint32_t frame_no, uint32_t time_stamp, int pieces, int last_piece,
                              uint32_t frame_size);

// Mixes two 16-bit PCM buffers with a falling-and-recovering clip factor; the
// result is as long as the longer one, the tail of which is taken unchanged
// (scaled by the factor reached).
std::vector<int16_t> client_talk_mix(const int16_t *a, size_t na, const int16_t *b, size_t nb);

// ---- hooks of the login module -------------------------------------------

// A code-21 package on a login's link.
void client_login_on_client_talk(netlogin *login, MpPackage *pkg);
// Once per login timer tick, for every login.
void client_talk_on_login_tick(netlogin *login);
// The login `fd` logged out (lost == false; its handle is already gone from
// the object) or its link was lost.
void client_talk_on_login_gone(netlogin *login, handle_qk fd, bool lost);

// ---- seams (the library's own tests) --------------------------------------

// Encodes PCM into `slots` slots of `slot_size` bytes; the save's encoder.
typedef int (*client_talk_encode_func)(const void *pcm, int len, uint8_t *out, int slots, int slot_size);
void client_talk_set_encoder(client_talk_encode_func f);
// Divides the mixer's pauses (1 = as in service).
void client_talk_set_mixer_pause_divisor(int d);
// Forgets the talk (no talk, no save running).
void client_talk_reset();
// Keepalive ticks counted so far (for tests).
int client_talk_keepalive_ticks();

#endif
