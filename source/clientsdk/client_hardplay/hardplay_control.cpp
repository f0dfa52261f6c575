// Playback control of one session: the control codes (player actions,
// queries, position and direction changes sent to the platform, single
// frames), the platform-driven controls of video types 48 and 49, the
// deferred position, and the exports that end, query, hold and empty a
// session.
#include <string.h>
#include <time.h>

#include "cmdkit.h"
#include "hardplay_internal.h"

namespace {

// An array and not a pointer, because the stop call sends sizeof bytes: the whole text with its
// closing zero. With a pointer, sizeof would give the size of the pointer.
const char kStopPlayback[] =
    "\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n\t\t\t\t\t\t\t\t   <command name=\"stop_playback\">\n"
    "\t\t\t\t\t\t\t\t   </command>";

// The played time of the player, at most the total time (0 when there is
// none); -1 from the player stays -1.
int played_seconds(NetHardplay *p) {
  // With a total of 120 a player that says 125 gives 120; with a total of 0 it stays 125. The test
  // t > 0 must come before the unsigned compare, as -1 would turn into 4294967295 there and be cut
  // to the total.
  int t = client_player_get_played_time(p->playerfd);
  uint32_t total = p->total_time;
  if (t > 0 && total > 0 && uint32_t(t) > total) t = int(total);
  return t;
}

// Empties the queue with the position flags set as the code asks, in one
// step under the queue lock.
void drop_queue_for(NetHardplay *p, int code) {
  // Declared outside the lock so that the swapped-out buffers are freed after queue_mu is
  // released, and other users of the queue do not wait for it.
  std::deque<hplay_buf> old;
  {
    std::lock_guard<std::mutex> g(p->queue_mu);
    // Code 12 has its own flag; the other position codes share is_set_time_pos. Clearing
    // set_dirction ends a direction change still under way, as the new position replaces it.
    if (code == 12)
      p->is_set_pos = 1;
    else
      p->is_set_time_pos = 1;
    p->set_dirction = 0;
    old.swap(p->queue);
  }
}

void reset_player_buffer(NetHardplay *p) {
  // The main lock is held from reading playerfd to the reset, so the handle tested is the one
  // used. No player is no error here.
  os_main_lock();
  handle_qk player = p->playerfd;
  if (player != -1 && !client_player_reset_buffer(player)) OS_LOG_E("!client_player_reset_buffer");
  os_main_unlock();
}

// Position change steps 2 to 6.
int change_position(NetHardplay *p, int code, int value, bool wait, bool clear_direction) {
  // The command goes out first. If it cannot be sent, the queue, flags and player are untouched
  // and playback runs on as before.
  command_session *s = hardplay_send_control(p, code, value);
  if (s == nullptr) return 0;
  if (clear_direction) {
    drop_queue_for(p, code);
  } else {
    // Differs from drop_queue_for in leaving set_dirction alone. Flag and queue still change under
    // one hold of the lock, so nobody who takes it sees the new flag with the old data.
    std::lock_guard<std::mutex> g(p->queue_mu);
    (code == 12 ? p->is_set_pos : p->is_set_time_pos) = 1;
    p->queue.clear();
  }
  // Both calls run after the queue has been emptied and with queue_mu released.
  hardplay_deliver(p);
  hardplay_flow_report(p);
  handle_qk player = p->playerfd;
  if (player != -1) client_player_set_vod_player_over(player, 0);
  reset_player_buffer(p);
  // Without a wait nobody else frees the session, so it is done here. The 1 then means that the
  // command was sent, not that the platform accepted it.
  if (!wait) {
    free_command_session(s);
    return 1;
  }
  int ok = hardplay_wait_reply(s, nullptr);
  // A timeout does not tell whether the platform moved, so the flags stay set. With another
  // failure, such as a refusal in the reply, the new position is not expected, and both flags are
  // taken back.
  if (!ok) {
    int err = client_sdk_get_last_error();
    if (err != QK_ERROR_RECV_CMD_TIMEOUT) {
      p->is_set_time_pos = 0;
      p->is_set_pos = 0;
    }
  }
  return ok;
}

// Before anything has been played, and unless the player runs in direction 1, the request is
// stored and answered with 1 at once. hardplay_run_deferred carries it out later. A second request
// before then replaces the first.
int position(NetHardplay *p, int code, int value, bool wait) {
  handle_qk player = p->playerfd;
  if (p->played_time <= 0 && client_player_get_direction(player) != 1) {
    // Detaches the player from its window until hardplay_run_deferred gives hwnd back.
    if (p->hwnd != 0 && player != -1) client_player_reset_playwnd(player, 0);
    // Value and code are written before the flag, because hardplay_run_deferred reads them as soon
    // as it has claimed the flag.
    p->deferred_value = value;
    p->deferred_code = code;
    p->deferred = 1;
    return 1;
  }
  return change_position(p, code, value, wait, true);
}

// Turns the player and the platform together. Codes 24 and 36 ask for direction 1, codes 31 and 35
// for 0; 35 and 36 count in milliseconds, the other two in seconds. If the player already runs
// that way, the platform is not asked.
int direction(NetHardplay *p, int code, uint32_t *) {
  int target = code == 24 || code == 36 ? 1 : 0;
  handle_qk player = p->playerfd;
  int old = client_player_get_direction(player);
  if (old == target) return client_player_set_play_direction(player, target) ? 1 : 0;
  p->set_dirction = 1;
  p->is_set_time_pos = 0;
  bool ms = code == 35 || code == 36;
  // Read before the buffer reset below, because this is the point from which the platform is told
  // to go on, in the unit the code uses.
  int played = ms ? client_player_get_played_time_ex(player) : client_player_get_played_time(player);
  // Every failure after set_dirction is set must leave through here, or the flag would stay on
  // with no change under way.
  auto fail = [p] {
    p->set_dirction = 0;
    return 0;
  };
  if (played == -1) return fail();
  // Worked out in 64 bits, since a total above 2147483 seconds times 1000 no longer fits an int.
  // With a total of 60 and code 36 the limit is 60000, so 60250 is cut to 60000. A total of 0
  // means no limit.
  int64_t limit = int64_t(p->total_time) * (ms ? 1000 : 1);
  if (limit > 0 && played > limit) played = int(limit);
  if (!client_player_set_play_direction(player, target)) return fail();
  client_player_set_vod_player_over(player, 0);
  // What is queued and buffered belongs to the old direction, so both are emptied before the
  // platform is asked for data the other way.
  hardplay_queue_clear(p);
  os_main_lock();
  int reset = client_player_reset_buffer(player);
  os_main_unlock();
  if (!reset) return fail();
  command_session *s = hardplay_send_control(p, code, played);
  if (s == nullptr) return fail();
  if (!hardplay_wait_reply(s, nullptr)) {
    // Without the platform's word the player must not run the other way
    // while the stream still comes forward.
    client_player_set_play_direction(player, old);
    return fail();
  }
  return 1;
}

// Steps one frame after making sure the player runs the right way. Code 38 needs direction 1: if
// the player is at 0, code 36 is carried out first with a wait for the reply, and a failure there
// means no step.
int single_frame(NetHardplay *p, int code, uint32_t *out) {
  int wanted = code == 8 || code == 37 ? 0 : 1;
  int switching = code == 8 ? 31 : code == 37 ? 35 : code == 32 ? 24 : 36;
  if (client_player_get_direction(p->playerfd) != wanted && !hardplay_control(p, switching, 0, true, out)) return 0;
  return client_player_one_by_one_f(p->playerfd);
}

// Sound and volume are settings the accept hands to a new player.
void keep_setting(NetHardplay *p, int32_t *field, int32_t value) {
  // Main lock before settings_mu, as in make_slice_session.
  os_main_lock();
  {
    std::lock_guard<std::mutex> g(p->settings_mu);
    *field = value;
  }
  os_main_unlock();
}

int64_t recording_start(NetHardplay *p) {
  // A begin_time of 0 counts as not set; the start is then worked out from the start time in info.
  return p->begin_time != 0 ? int64_t(p->begin_time) : vod_time_to_time_t(&p->info.start_time);
}

// The controls of video types 48 and 49, which the platform carries out.
int platform_driven(NetHardplay *p, int code, int value, uint32_t *out) {
  handle_qk player = p->playerfd;
  // Sends one command and waits for the answer. The reply's value goes to out on success alone, so
  // a failed call leaves the caller's variable as it was.
  auto command = [&](int c, int v) -> int {
    command_session *s = hardplay_send_control(p, c, v);
    if (s == nullptr) return 0;
    int reply_value = 0;
    if (!hardplay_wait_reply(s, &reply_value)) {
      if (client_sdk_get_last_error() == QK_ERROR_RECV_CMD_TIMEOUT)
        OS_LOG_E("error: wait_for_command_session: control_code=%d", c);
      return 0;
    }
    if (out != nullptr) *out = uint32_t(reply_value);
    return 1;
  };
  switch (code) {
    // All three go to the platform as code 1, whichever came in.
    case 1:
    case 31:
    case 35: {
      client_player_play(player, p->hwnd);
      // A play ends a pause as a resume does: the stream flows again.
      int r = command(1, value);
      if (r) p->player_paused = 0;
      return r;
    }
    case 2:
      return 1;
    case 3:
    case 4: {
      // As for any playback, a running one has nothing to resume.
      if (code == 4 && !p->player_paused) {
        OS_LOG_E("playback not paused");
        client_set_error(QK_ERROR_PARAM);
        return 0;
      }
      client_player_pause(player, code == 3 ? 1 : 0);
      // The platform holds its stream while paused: no stall to watch.
      int r = command(code, value);
      // The flag follows the platform's answer, not the player's: if the command fails it keeps
      // its old value.
      if (r) p->player_paused = code == 3 ? 1 : 0;
      return r;
    }
    // Sound is switched off for codes 5 and 6 and on again by code 7. These calls go straight to
    // the player, so the setting that keep_setting holds for later players does not change.
    case 5:
    case 6:
      client_player_stop_sound(player);
      code == 5 ? client_player_fast(player) : client_player_slow(player);
      return command(code, value);
    case 7:
      client_player_play_sound(player);
      client_player_normal(player);
      return command(code, value);
    case 8:
      return client_player_one_by_one(player);
    case 9:
    case 10:
    case 11:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 20:
      return hardplay_control_single(p, code, value, out);
    // Always waits for the reply, whatever the caller asked for, and is not deferred. The false
    // keeps set_dirction as it is.
    case 12:
    case 25:
    case 30:
      return change_position(p, code, value, true, false);
    case 39:
      client_player_set_play_speed(player, value);
      return command(code, value);
    default:
      return 0;
  }
}

}  // namespace

// Sends one control command and returns its session, which the caller then owns: it must go to
// hardplay_wait_reply or free_command_session. Null means that nothing is pending, and the error
// code is set.
command_session *hardplay_send_control(NetHardplay *p, int code, int value) {
  char text[512];
  int n =
      snprintf(text, sizeof text,
               "\t\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n\t\t\t\t\t\t\t\t\t  <command "
               "name=\"playback_control\">\n\t\t\t\t\t\t\t\t\t  <control_code>%d</control_code>\n\t\t\t\t\t\t\t\t\t "
               " <value>%d</value>\n\t\t\t\t\t\t\t\t\t  </command>",
               code, value);
  // snprintf returns the length the full text needs, so a result of 512 or more means it was cut.
  // A cut command is not sent.
  if (n < 0 || n >= int(sizeof text)) {
    client_set_error(QK_ERROR_MEM_OUT);
    return nullptr;
  }
  // The link is read and used under one hold of the main lock, so it cannot be changed in between
  // by code that takes the same lock.
  os_main_lock();
  mslink_t *link = p->mslink;
  if (link == nullptr) {
    os_main_unlock();
    OS_LOG_E("netplay->mslink == NULL");
    client_set_error(QK_ERROR_NOT_LINK);
    return nullptr;
  }
  command_session *s = new_command_session();
  if (s == nullptr) {
    os_main_unlock();
    client_set_error(QK_ERROR_NO_SESSION);
    return nullptr;
  }
  // The session gets its link before the send, so it is complete by the time a quick reply comes
  // in.
  command_session_set_link(s, link);
  // n + 1 sends the closing zero as well. The session id goes with the command so that the reply
  // can be matched to it.
  int sent = send_command_str(link, p->module_d, &p->ri, text, n + 1, uint32_t(command_session_id(s)), 1);
  os_main_unlock();
  if (!sent) {
    OS_LOG_E("!send_command_str(playback_control)");
    free_command_session(s);
    client_set_error(QK_ERROR_SEND_CMD);
    return nullptr;
  }
  return s;
}

// Reads the answer of a session that stays the caller's. value is written only when the reply
// parses, reports success and holds a number, so a failure leaves it unchanged.
int hardplay_read_reply(command_session *s, int *value) {
  uint8_t *data = nullptr;
  int32_t size = 0;
  command_session_result(s, &data, &size);
  cmd_xml_reply reply;
  // A negative size counts as empty. The length is passed along, so the data need not end in a
  // zero.
  if (!reply.parse(std::string_view(reinterpret_cast<const char *>(data), size_t(size > 0 ? size : 0)),
                   "playback_control"))
    return 0;
  if (!reply.ok()) {
    client_set_error(reply.code());
    return 0;
  }
  int v = 0;
  // A reply that reports success but has no readable value still counts as failed, with the parse
  // error.
  const char *text = cmd_xml_value(cmd_xml_child(reply.root(), "value"));
  if (text == nullptr || !cmd_parse_int(text, &v)) {
    client_set_error(QK_ERROR_PARSE);
    return 0;
  }
  if (value != nullptr) *value = v;
  return 1;
}

// Takes the session over and frees it on every path, so the caller must not use it afterwards. A
// missed reply sets QK_ERROR_RECV_CMD_TIMEOUT, which change_position tells apart from a refusal.
int hardplay_wait_reply(command_session *s, int *value) {
  int ok = wait_for_command_session(s, client_wait_time());
  if (!ok) {
    client_set_error(QK_ERROR_RECV_CMD_TIMEOUT);
  } else {
    ok = hardplay_read_reply(s, value);
  }
  free_command_session(s);
  return ok;
}

// The controls that need no command to the platform. The first switch acts on the player and does
// without out; the second answers queries and needs it.
int hardplay_control_single(NetHardplay *p, int code, int value, uint32_t *out) {
  handle_qk player = p->playerfd;
  switch (code) {
    case 1: {
      int r = client_player_play(player, p->hwnd);
      if (r) p->player_paused = 0;
      return r;
    }
    case 3:
    case 4: {
      // A resume of a player that runs has nothing to do: refused, as a
      // failure must leave its code, rather than the player's bare 0.
      if (code == 4 && !p->player_paused) {
        OS_LOG_E("playback not paused");
        client_set_error(QK_ERROR_PARAM);
        return 0;
      }
      int r = client_player_pause(player, code == 3 ? 1 : 0);
      if (!r) {
        OS_LOG_E("client_player_pause(%d) failed", code == 3 ? 1 : 0);
        // With no player the handle is to blame; with one, the player itself would not pause or
        // resume.
        client_set_error(player == -1 ? QK_ERROR_BAD_HANDLE : QK_ERROR_NOT_SUPPORT);
        return 0;
      }
      p->player_paused = code == 3 ? 1 : 0;
      return r;
    }
    case 5:
      return client_player_fast(player);
    case 6:
      return client_player_slow(player);
    case 7:
      return client_player_normal(player);
    // Returns 1 even without a player, because the setting is kept and handed to the next one.
    case 9:
    case 10:
      code == 9 ? client_player_play_sound(player) : client_player_stop_sound(player);
      keep_setting(p, &p->sound, code == 9 ? 1 : 0);
      return 1;
    case 11:
      client_player_set_volume(player, value);
      keep_setting(p, &p->volume, value);
      return 1;
    case 20:
      return client_player_throw_b_frame(player, value);
    case 39:
      return client_player_set_play_speed(player, value);
    default:
      break;
  }
  if (out == nullptr) return 0;
  switch (code) {
    // A failure also reaches out: -1 is stored there as 0xFFFFFFFF, with 0 returned.
    case 13: {
      int pos = hardplay_position(p);
      *out = uint32_t(pos);
      return pos != -1;
    }
    case 14: {
      int t = played_seconds(p);
      *out = uint32_t(t);
      // The query also refreshes played_time. position and hardplay_run_deferred test that field,
      // so a first result above 0 ends the time in which positions are deferred.
      if (t >= 0) p->played_time = t;
      return t >= 0;
    }
    case 15: {
      int f = client_player_get_played_frames(player);
      *out = uint32_t(f);
      return f != -1;
    }
    case 16:
      *out = p->total_frames;
      return 1;
    case 17:
      *out = p->total_time;
      return 1;
    case 21:
      *out = uint32_t(recording_start(p));
      return 1;
    // The size comes in two halves: 5000000000 bytes give 1 here and 705032704 from code 23.
    case 22:
      *out = uint32_t(p->file_size >> 32);
      return 1;
    case 23:
      *out = uint32_t(p->file_size);
      return 1;
    default:
      return 0;
  }
}

// Percent played, by time if the total time is known and otherwise by frames. With neither total
// there is nothing to divide by, and the result is -1 with an error.
int hardplay_position(NetHardplay *p) {
  uint32_t total_time = p->total_time, total_frames = p->total_frames;
  int pos;
  if (total_time != 0) {
    int t = client_player_get_played_time(p->playerfd);
    // Played 45 of 180 gives 25; 179 of 180 gives 99, as the division rounds down. The product is
    // 64-bit because large counts times 100 overflow an int. The -1 is tested first, as it would
    // otherwise come out as 0 for a long recording.
    pos = t == -1 ? -1 : int(int64_t(t) * 100 / total_time);
  } else if (total_frames != 0) {
    int f = client_player_get_played_frames(p->playerfd);
    pos = f == -1 ? -1 : int(int64_t(f) * 100 / total_frames);
  } else {
    client_set_error(QK_ERROR_NOT_SUPPORT);
    return -1;
  }
  // A player a little past the platform's figures never reports more than
  // the whole recording.
  return pos > 100 ? 100 : pos;
}

// Picks who carries out a code. Types 48 and 49 go to platform_driven before anything else; then a
// waiting call on a session in a group goes to the whole group; the rest is handled for this
// session alone.
int hardplay_control(NetHardplay *p, int code, int value, bool wait, uint32_t *out) {
  int vt = p->video_type;
  if (vt == 48 || vt == 49) return platform_driven(p, code, value, out);
  if (wait && hardplay_group_index(p) >= 0) return hardplay_group_control(p, code, value, out);
  switch (code) {
    case 12:
    case 25:
    case 30:
    case 34:
      return position(p, code, value, wait);
    case 24:
    case 31:
    case 35:
    case 36:
      return direction(p, code, out);
    case 8:
    case 32:
    case 37:
    case 38:
      return single_frame(p, code, out);
    default:
      return hardplay_control_single(p, code, value, out);
  }
}

void hardplay_run_deferred(NetHardplay *p) {
  // played_time must be above 0 first, or position would just defer the request again.
  if (!p->deferred || p->played_time <= 0) return;
  int expected = 1;
  // Of two threads that get this far, one turns the flag from 1 to 0 and goes on; the other
  // returns, so the request runs once.
  if (!p->deferred.compare_exchange_strong(expected, 0)) return;
  // Passing false for wait also keeps the request away from the group branch of hardplay_control.
  hardplay_control(p, p->deferred_code, p->deferred_value, false, nullptr);
  handle_qk player = p->playerfd;
  if (p->hwnd != 0 && player != -1) client_player_reset_playwnd(player, p->hwnd);
}

extern "C" {

CLIENT_API int client_sdk_playback_control(handle_qk fd, int code, int value, uint32_t *out) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  client_obj_ref ref(p);
  return hardplay_control(p, code, value, true, out);
}

CLIENT_API int client_sdk_stop_playback_ex(handle_qk fd, int keep) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) {
    // A handle that is no longer found may still be closing in another thread, so the call waits
    // for that before it answers 0.
    client_obj_await_closing(fd);
    return 0;
  }
  client_obj_ref ref(p);
  os_main_lock();
  mslink_t *link = p->mslink;
  // No session goes with the stop, so no reply is awaited. A missing link or failed send does not
  // keep the playback from being released.
  if (link != nullptr && !send_command_str(link, MODULE_VS, &p->ri, kStopPlayback, int(sizeof kStopPlayback), 0, 0))
    OS_LOG_E("!send_command_str(stop_playback)");
  os_main_unlock();
  // The guard still holds its own reference, so p stays valid until this function returns.
  net_hardplay_release(p, keep);
  return 1;
}

CLIENT_API int client_sdk_stop_playback(handle_qk fd) {
  return client_sdk_stop_playback_ex(fd, 1);
}

CLIENT_API int client_sdk_is_playback(handle_qk fd) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  client_obj_ref ref(p);
  // A known handle whose status is anything but OK also gives 0.
  return p->head.status == CLIENT_NET_STATUS_OK ? 1 : 0;
}

CLIENT_API int client_sdk_get_playback_pos(handle_qk fd) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return -1;
  client_obj_ref ref(p);
  return hardplay_position(p);
}

CLIENT_API handle_qk client_sdk_get_playbackplayer(handle_qk fd) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return -1;
  client_obj_ref ref(p);
  // The reference is given back on return, so the number is of use only while the playback keeps
  // that player.
  return p->playerfd;
}

CLIENT_API int client_sdk_vod_stream_pause(handle_qk fd, int hold) {
  if (fd == -1) return 0;
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  client_obj_ref ref(p);
  // The hold is recorded before the report goes out. The count reported is HPLAY_HOLD_COUNT to
  // hold the stream and 0 to let it go on.
  p->hold = hold != 0 ? 1 : 0;
  return hardplay_flow_report_count(p, hold != 0 ? HPLAY_HOLD_COUNT : 0);
}

CLIENT_API int client_sdk_free_playback_buf(handle_qk fd) {
  if (fd == -1) {
    OS_LOG_E("client_sdk_free_playback_buf fd == -1");
    return 0;
  }
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  client_obj_ref ref(p);
  std::deque<hplay_buf> old;
  {
    std::lock_guard<std::mutex> g(p->queue_mu);
    // Sets the same flag as a code 12 position change, in one step with emptying the queue, but
    // sends the platform nothing and leaves set_dirction alone. The old buffers are freed after
    // the lock is released.
    p->is_set_pos = 1;
    old.swap(p->queue);
  }
  return 1;
}

}  // extern "C"
