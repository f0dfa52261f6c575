// Net talk (kind 5) and video talk (kind 7): requests, the re-request timer,
// link events, PC audio of net talk and the video-talk player.
#include <string.h>

#include "client_module_timer.h"
#include "client_talk_device.h"
#include "scratch_buffer.h"

namespace {

// Runs net and video talks from request to stop. A start builds a request, registers and lists the
// talk, and asks for a link; the device's answer fixes the format, and its first data package
// turns the talk OK. Link events come in through the two handlers, while a timer walks the same
// lists, drops silent links and asks again for talks that are not OK. Net talks share one PC audio
// device, opened by the first answer and closed with the last talk, whereas each video talk may
// own a player. Links change hands under os_main_lock, PC audio under s_audio_mu and players under
// player_mu.
client_module_timer s_talk_tm(1000, "s_talk_tm");

// PC audio of net talk, changed under s_audio_mu.
std::mutex s_audio_mu;
// These are atomic because net_on_data and net_capture read them without taking s_audio_mu.
std::atomic<int> s_is_audio_open{0};
std::atomic<int> s_is_open_audio_type{0};
std::atomic<int> s_open_audio_param{0};
// Shared by all video talks: set once one of them has been accepted, cleared when the last one
// stops. Until then video_on_data feeds no player.
std::atomic<int> s_videotalk_accepted{0};

// Fills the caller's buffer, which must hold MP_MAX_PACKAGE_LEN bytes, since only a pointer is
// passed. On failure the error is set and the caller has nothing to undo in the package.
bool build_request(talk_object *t, uint16_t req_type, bool extra_minus_one, uint8_t *buf, MpPackage *pkg) {
  // As a payload this is four FF bytes, the same in either byte order.
  int32_t minus_one = -1;
  const remote_info &ri = t->ri;
  if (!mp_build_package_req_res(buf, MP_MAX_PACKAGE_LEN, t->module, MODULE_CLIENT_SDK, ri.dev_id, ri.dev_sup_id,
                                client_local_id(), client_local_id(), ri.username, ri.password, req_type, 0,
                                extra_minus_one ? &minus_one : nullptr, extra_minus_one ? 4 : 0, pkg)) {
    OS_LOG_E("mp_build_package_req_res failed!");
    client_set_error(QK_ERROR_MEM_OUT);
    return false;
  }
  // Video requests use type 6 and end here, without the network and session attributes.
  if (req_type == 6) return true;
  if (mp_add_attr_network(pkg, ri.by_id ? "" : ri.ip, ri.port) == nullptr) {
    OS_LOG_E("attr_network == NULL");
    client_set_error(QK_ERROR_MEM_OUT);
    return false;
  }
  // A negative session id means none was given, and the attribute is left out.
  if (t->session_id >= 0 && mp_add_attr_u32(pkg, MP_TYPE_SESSION_ID, uint32_t(t->session_id)) == nullptr) {
    OS_LOG_E("session_id == NULL");
    client_set_error(QK_ERROR_MEM_OUT);
    return false;
  }
  return true;
}

// Declared ahead because net_on_answer hands it to the PC audio, while its body comes after the
// code that feeds the talks.
void net_capture(const void *data, int len, intptr_t);

void destroy_net(client_object *o) {
  delete static_cast<NetTalk *>(o);
}

void destroy_video(client_object *o) {
  delete static_cast<VideoTalk *>(o);
}

// A talk that stands but has heard nothing for TALK_SILENT_TICKS passes has
// its link dropped: the loss is handled as any other (its message, and for
// net and video talk a new request once the talk is not OK for long enough).
void watch_silence(talk_object *t, bool waits = true) {
  // Only a difference from the last mark counts, so a wrap of the counter does no harm.
  uint32_t heard = t->heard.load(std::memory_order_relaxed);
  // A talk that is not OK, or that waits for nothing, has its count cleared, so a later wait
  // starts from zero.
  if (!waits || t->head.status != CLIENT_NET_STATUS_OK || heard != t->heard_seen) {
    t->heard_seen = heard;
    t->silent_ticks = 0;
    return;
  }
  // With the count of packages unchanged, passes one to nine return here and the tenth drops the
  // link, about ten seconds at the timer's initial period of 1000 ms.
  if (++t->silent_ticks < TALK_SILENT_TICKS) return;
  OS_LOG_E("talk link silent for %d passes: dropped", t->silent_ticks);
  // Cleared so that the drop is not repeated on the very next pass.
  t->silent_ticks = 0;
  os_main_lock();
  // Read again under the lock, as the link may have been taken away since the silence was
  // measured.
  if (mslink_t *link = t->mslink.load()) ms_timeout(link);
  os_main_unlock();
}

// An audio talk waits on the device's positions only while it sends.
void watch_audio_talks(talk_list &list) {
  for (talk_object *t : list.snapshot()) {
    // Once the file has ended or the talk was stopped, is_sending is 0 and silence no longer
    // counts.
    watch_silence(t, static_cast<AudioTalk *>(t)->is_sending != 0);
    client_obj_release(t);
  }
}

// Re-requests every talk of the list that has not been OK for `limit` ticks.
void rerequest(talk_list &list, uint16_t req_type, int limit) {
  for (talk_object *t : list.snapshot()) {
    // Runs before the status test, so a talk that stands is still watched although it needs no new
    // request.
    watch_silence(t);
    if (t->head.status == CLIENT_NET_STATUS_OK) {
      t->no_ack_ticks = 0;
    } else if (++t->no_ack_ticks >= limit) {
      // Reset before the attempt, so a failed one waits the full limit again instead of repeating
      // on each pass.
      t->no_ack_ticks = 0;
      os_main_lock();
      // Taking the link out of the talk makes its late events fail the test in talk_link_event. A
      // talk already closed is left alone, because its stop deals with the link.
      mslink_t *old = t->head.fd == -1 ? nullptr : t->mslink.exchange(nullptr);
      if (old) mslink_set_udata(old, nullptr);
      os_main_unlock();
      // Commands still waiting on the old link are answered on no other.
      command_session_stop_link(old);
      // Stopping the old link may have taken time, so the talk is tested again. A stop after this
      // point is caught by talk_attach.
      if (t->head.fd != -1) {
        // Here message 19 goes out before the request and whether or not a link follows; on a
        // start it is sent only once the link is attached.
        client_talk_notify(t, 19, nullptr, 0);
        zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
        MpPackage pkg;
        // A new request carries no extra payload, even if the first one had the -1.
        if (build_request(t, req_type, false, buf.data(), &pkg)) {
          mslink_t *link = talk_request(t, &pkg);
          if (link) talk_attach(t, link);
        } else {
          OS_LOG_E("!mp_build_package_req_res");
        }
      }
    }
    client_obj_release(t);
  }
}

void on_talk_timer(void *) {
  // At the initial period of one second, a net talk is requested again after about 10 seconds
  // without OK, a video talk after about 180.
  rerequest(talk_list_of(CLIENT_NET_TYPE_NETTALK), 0x8004, 10);
  rerequest(talk_list_of(CLIENT_NET_TYPE_VIDEOTALK), 6, 180);
  // Audio talks are not requested again: a silent one loses its link, which
  // ends its sending (message 222, then 201).
  watch_audio_talks(talk_list_of(CLIENT_NET_TYPE_AUDIOTALK));
}

void net_on_answer(NetTalk *t, MpPackage *pkg) {
  if (t->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_E("nettalk->status == CLIENT_NET_STATUS_OK");
    return;
  }
  // The attribute length includes its 4-byte head, so 12 leaves the eight bytes read below.
  if (pkg->size < 1 || mp_attr_len(pkg->attr[0]) < 12) {
    OS_LOG_E("attr_data->head.len < sizeof(MpAttrData) + sizeof(int)*2");
    return;
  }
  const uint8_t *d = mp_attr_data(pkg->attr[0]);
  // Lowest byte first: 03 00 00 00 gives 3. The top byte is made unsigned before the shift, since
  // 0x80 or more shifted by 24 does not fit an int.
  int32_t type = int32_t(d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24);
  int32_t param = int32_t(d[4] | d[5] << 8 | d[6] << 16 | uint32_t(d[7]) << 24);
  // Type 3 with parameter 0 runs with parameter 1; the talk keeps the value
  // it runs with so that its audio matches the open format.
  if (type == 3 && param == 0) param = 1;
  // Stored before PC audio starts, because net_capture compares both values to choose the talks it
  // sends to.
  t->audio_type = type;
  t->audio_param = param;
  talk_send_get_res(t);
  client_talk_notify(t, 20, &param, 4);
  {
    std::lock_guard<std::mutex> g(s_audio_mu);
    // Only the first answer opens the PC audio. A later talk with another format keeps its link
    // and its voice callback but has no part in the PC audio.
    if (!s_is_audio_open) {
      if (client_player_pc_audio_start(type, reinterpret_cast<void *>(intptr_t(param)), net_capture, 0))
        s_is_audio_open = 1;
      else
        OS_LOG_E("!client_player_pc_audio_start()");
      // Recorded even when the start failed. s_is_audio_open then stays 0, so the next answer
      // tries again.
      s_is_open_audio_type = type;
      s_open_audio_param = param;
    }
  }
  // A volume of 0 means none was set for this talk, and the library's volume is left as it is.
  if (t->volume != 0 && !client_player_set_lib_volume(type, t->volume)) OS_LOG_E("!client_player_set_lib_volume()");
}

void net_on_data(NetTalk *t, MpPackage *pkg) {
  if (t->head.status != CLIENT_NET_STATUS_OK) {
    t->head.status = CLIENT_NET_STATUS_OK;
    client_talk_notify(t, 69, nullptr, 0);
  }
  if (pkg->size < 1 || mp_attr_len(pkg->attr[0]) < 4) {
    OS_LOG_E("attr_data->head.len < sizeof(MpAttrData)");
    return;
  }
  uint8_t *data = mp_attr_data(pkg->attr[0]);
  int n = mp_attr_data_len(pkg->attr[0]);
  // An empty package with sub code 0xFF is a signal, not audio: it becomes message 70 and does not
  // reach the voice callback.
  if (n == 0 && mp_get_sub_code(pkg) == 0xFF) {
    client_talk_notify(t, 70, "", 0);
    return;
  }
  if (t->voice_fun) t->voice_fun(t->handle, data, n, mp_attr_type(pkg->attr[0]), t->udata);
  // PC playback needs exactly one listed net talk, whose format matches the open one. With two
  // talks neither is played, though each still gets its voice callback.
  if (n > 0 && s_is_audio_open && talk_list_of(CLIENT_NET_TYPE_NETTALK).size() == 1 &&
      t->audio_type == s_is_open_audio_type && t->audio_param == s_open_audio_param) {
    if (!client_player_pc_audio_push_data(t->audio_type, data, n)) OS_LOG_E("!client_player_pc_audio_push_data()");
  }
}

// Sends captured PC audio to each net talk that has a link and the open format. The snapshot's
// references keep the talks alive while the list lock is free.
void net_capture(const void *data, int len, intptr_t) {
  int type = s_is_open_audio_type, param = s_open_audio_param;
  for (talk_object *o : talk_list_of(CLIENT_NET_TYPE_NETTALK).snapshot()) {
    NetTalk *t = static_cast<NetTalk *>(o);
    // The last error is looked at only after a failed push. A TCP send error marks the talk as not
    // OK, so the timer starts counting towards a new request.
    if (t->mslink.load() != nullptr && t->audio_type == type && t->audio_param == param &&
        !talk_push(t, data, len, "nettalk->mslink == NULL") && client_sdk_get_last_error() == QK_ERROR_TCP_SEND_ERR)
      t->head.status = 0;
    client_obj_release(o);
  }
}

void video_on_answer(VideoTalk *t, MpPackage *pkg) {
  if (t->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_E("videotalk->status == CLIENT_NET_STATUS_OK");
    return;
  }
  // An empty package counts as length 0 and is refused by the range test that follows.
  int len = pkg->size < 1 ? 0 : mp_attr_len(pkg->attr[0]);
  // The length covers the 4-byte attribute head and four fixed bytes before the stream head. At
  // most 520 - 8 = 512 bytes are therefore left, exactly the size of file_head.
  if (len < 8 || len > 520) {
    OS_LOG_E(
        "attr_data->head.len < sizeof(MpAttrData) + sizeof(MPRealplayAcceptData)|| attr_data->head.len > "
        "sizeof(MpAttrData) + sizeof(MPRealplayAcceptData) + MAX_VIDEO_HEAD_LEN");
    return;
  }
  const uint8_t *d = mp_attr_data(pkg->attr[0]);
  {
    std::lock_guard<std::mutex> g(t->player_mu);
    t->video_type = uint16_t(d[0] | d[1] << 8);
    // A length of 48 gives a head of 40 bytes, copied from behind the four fixed bytes.
    t->file_head_size = len - 8;
    memcpy(t->file_head, d + 4, size_t(t->file_head_size));
    // Without a window no player is made and the data goes only to the callback. A repeated answer
    // keeps the player that exists.
    if (t->info.hPlayWnd != 0 && t->playerfd == -1) {
      handle_qk p = client_player_create(t->video_type);
      if (p == -1) OS_LOG_E("client_player_create failed");
      t->playerfd = p;
      if (!client_player_open_stream(p, t->file_head, t->file_head_size, 0, 0)) OS_LOG_E("!client_player_open_stream");
      if (!client_player_set_display_device(p, client_display_device())) OS_LOG_E("!client_player_set_display_device");
      if (!client_player_play(p, t->info.hPlayWnd)) OS_LOG_E("!client_player_play");
      if (!client_player_play_sound(p)) OS_LOG_E("!client_player_play_sound");
      if (t->volume != 0 && !client_player_set_volume(p, t->volume)) OS_LOG_E("!client_player_set_volume");
    }
  }
  // Kind 1 is the stream head, kind 2 the data after it. The call is made outside player_mu, so
  // the callback may stop the talk, which takes that lock.
  if (t->realdata_func) t->realdata_func(t->handle, 1, t->file_head, t->file_head_size, t->realdata_usr);
  // If the get-resource package cannot be sent, message 120 is left out and the talk stays
  // unaccepted until another answer or request.
  if (talk_send_get_res(t)) {
    client_talk_notify(t, 120, nullptr, 0);
    s_videotalk_accepted = 1;
  }
}

void video_on_data(VideoTalk *t, MpPackage *pkg) {
  if (t->head.status != CLIENT_NET_STATUS_OK) {
    t->head.status = CLIENT_NET_STATUS_OK;
    client_talk_notify(t, 69, nullptr, 0);
  }
  // A length of 4 is the bare attribute head, so at least one byte of data is needed.
  if (pkg->size < 1 || mp_attr_len(pkg->attr[0]) <= 4) {
    OS_LOG_E("attr_data->head.len <= sizeof(MpAttrData)");
    return;
  }
  uint8_t *data = mp_attr_data(pkg->attr[0]);
  int n = mp_attr_data_len(pkg->attr[0]);
  if (t->realdata_func) t->realdata_func(t->handle, 2, data, n, t->realdata_usr);
  // Held while the player is fed: the stop takes the player out under the same lock, so it cannot
  // be destroyed in the middle of a call.
  std::lock_guard<std::mutex> g(t->player_mu);
  if (s_videotalk_accepted && t->playerfd != -1 && !client_player_input_data(t->playerfd, data, n))
    OS_LOG_E("==client_player_input_data faild");
}

handle_qk start_object(talk_object *t, int kind) {
  // Registered before it is listed, so the timer and the capture do not meet a talk without a
  // handle.
  handle_qk fd = client_obj_register(t, kind);
  {
    talk_list &l = talk_list_of(kind);
    std::lock_guard<std::mutex> g(l.mu);
    l.objs.push_back(t);
  }
  return fd;
}

// Without a link nothing is announced and no error goes back to the start; the timer asks again
// later.
void link_and_announce(talk_object *t, MpPackage *pkg) {
  mslink_t *link = talk_request(t, pkg);
  if (link && talk_attach(t, link)) client_talk_notify(t, 19, nullptr, 0);
}

}  // namespace

void client_talk_set_timer_period(int ms) {
  s_talk_tm.set_period(ms);
}

int client_talk_startup() {
  return s_talk_tm.start(on_talk_timer);
}

void client_nettalk_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  NetTalk *t = static_cast<NetTalk *>(obj);
  // A null log text means a link lost after the talk was closed is passed over silently. Message
  // 22 reports any other loss.
  if (!talk_link_event(t, link, event, pkg, "((NetTalk*)nettalk)->mslink != link", nullptr, 22)) return;
  switch (mp_get_code(pkg)) {
    case MP_CODE_GET_RES:
      net_on_answer(t, pkg);
      break;
    case MP_CODE_REFUSE_RES:
      talk_on_refuse(t, pkg, 21);
      break;
    case MP_CODE_SEND_RES:
      net_on_data(t, pkg);
      break;
    case MP_CODE_RET_COMMAND_CHS:
      talk_command_reply(t, link, pkg, "nettalk->status != CLIENT_NET_STATUS_OK");
      break;
    default:
      break;
  }
}

void client_videotalk_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  VideoTalk *t = static_cast<VideoTalk *>(obj);
  if (!talk_link_event(t, link, event, pkg, "((VideoTalk*)videotalk)->mslink != link", nullptr, 22)) return;
  switch (mp_get_code(pkg)) {
    case MP_CODE_GET_RES:
      video_on_answer(t, pkg);
      break;
    case MP_CODE_REFUSE_RES:
      talk_on_refuse(t, pkg, 121);
      break;
    case MP_CODE_SEND_RES:
      video_on_data(t, pkg);
      break;
    case MP_CODE_RET_COMMAND_CHS:
      talk_command_reply(t, link, pkg, "videotalk->status != CLIENT_NET_STATUS_OK");
      break;
    default:
      break;
  }
}

int client_talk_set_volume(handle_qk fd, uint16_t volume) {
  talk_object *o = talk_from_fd(fd, CLIENT_NET_TYPE_NETTALK, "nettalk == NULL");
  if (o == nullptr) return 0;
  client_obj_ref r(o);
  NetTalk *t = static_cast<NetTalk *>(o);
  // The volume applies to the type the PC audio was last opened with, not to the talk's own type.
  if (!client_player_set_lib_volume(s_is_open_audio_type, volume)) {
    OS_LOG_E("!client_player_set_volume(s_is_open_audio_type, volume)");
    client_set_error(0x01000016);
    return 0;
  }
  // Kept only after the library took it; net_on_answer applies it again on a later answer.
  t->volume = volume;
  return 1;
}

extern "C" {

// A talk_extra of -1 adds the extra payload to the first request, and any other value has no
// effect. The unnamed int is ignored. Once the talk is registered the handle is returned even if
// the device could not be reached.
CLIENT_API handle_qk client_sdk_start_nettalk_ex(const char *dev_id, const char *username, const char *password,
                                                 const char *client_sup_id, const char *dev_sup_id,
                                                 const char *client_sup_ip, uint16_t port, uint8_t module,
                                                 int talk_extra, client_voice_func voice_fun, int, int session_id) {
  const char *why = talk_check_args(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip);
  if (why) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  NetTalk *t = new NetTalk;
  talk_fill_remote(t, dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port);
  t->module = module;
  t->session_id = session_id >= 0 ? session_id : -1;
  t->voice_fun = voice_fun;
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  // Built before registration, so on failure the talk can simply be deleted.
  if (!build_request(t, 0x8004, talk_extra == -1, buf.data(), &pkg)) {
    delete t;
    return -1;
  }
  t->destroy = destroy_net;
  handle_qk fd = start_object(t, CLIENT_NET_TYPE_NETTALK);
  // The reference is for r, so a stop from another thread cannot destroy the talk while it is
  // being linked.
  t->refs++;
  client_obj_ref r(t);
  link_and_announce(t, &pkg);
  return fd;
}

CLIENT_API handle_qk client_sdk_start_nettalk(const char *dev_id, const char *username, const char *password,
                                              const char *client_sup_id, const char *dev_sup_id,
                                              const char *client_sup_ip, uint16_t port, uint8_t module, int talk_extra,
                                              client_voice_func voice_fun, int unused) {
  return client_sdk_start_nettalk_ex(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port, module,
                                     talk_extra, voice_fun, unused, -1);
}

CLIENT_API int client_sdk_stop_nettalk(handle_qk talkfd) {
  talk_object *o = talk_from_fd(talkfd, CLIENT_NET_TYPE_NETTALK, "nettalk == NULL");
  if (o == nullptr) return 0;
  client_obj_ref r(o);
  // Comes before the count below, which must no longer include this talk.
  talk_destroy(o);
  // PC audio is stopped outside the list lock: its capture thread takes it.
  std::lock_guard<std::mutex> g(s_audio_mu);
  // The check and the stop share the lock with the opening in net_on_answer, so the two cannot
  // overlap.
  if (talk_list_of(CLIENT_NET_TYPE_NETTALK).size() == 0 && s_is_audio_open) {
    client_player_pc_audio_stop(s_is_open_audio_type);
    s_is_audio_open = 0;
  }
  return 1;
}

CLIENT_API int client_sdk_nettalk_send_data(handle_qk talkfd, const void *data, int len) {
  talk_object *o = talk_from_fd(talkfd, CLIENT_NET_TYPE_NETTALK, "nettalk == NULL");
  if (o == nullptr) return 0;
  client_obj_ref r(o);
  return talk_push(o, data, len, "nettalk->mslink == NULL");
}

CLIENT_API handle_qk client_sdk_start_videotalk(const char *dev_id, const char *username, const char *password,
                                                const char *client_sup_id, const char *dev_sup_id,
                                                const char *client_sup_ip, uint16_t port, uint8_t module,
                                                const client_talk_play_info *info, client_realdata_func realdata_func,
                                                intptr_t realdata_usr) {
  // The info pointer is tested here because talk_check_args does not cover it. The two tests ahead
  // of it only decide which fault is logged first.
  const char *why = dev_id == nullptr          ? "dev_id == NULL"
                    : client_sup_id == nullptr ? "client_sup_id == NULL"
                    : info == nullptr
                        ? "info == NULL"
                        : talk_check_args(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip);
  if (why) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  VideoTalk *t = new VideoTalk;
  talk_fill_remote(t, dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port);
  t->module = module;
  // Copied, so the caller's structure need not outlive this call.
  t->info = *info;
  t->realdata_func = realdata_func;
  t->realdata_usr = realdata_usr;
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  if (!build_request(t, 6, false, buf.data(), &pkg)) {
    OS_LOG_E("!mp_build_package_req_res");
    delete t;
    return -1;
  }
  t->destroy = destroy_video;
  // From here on the talk is visible to the timer, which asks for it again if the first request
  // brings no link.
  handle_qk fd = start_object(t, CLIENT_NET_TYPE_VIDEOTALK);
  t->refs++;
  client_obj_ref r(t);
  link_and_announce(t, &pkg);
  return fd;
}

CLIENT_API int client_sdk_stop_videotalk(handle_qk talkfd) {
  talk_object *o = talk_from_fd(talkfd, CLIENT_NET_TYPE_VIDEOTALK, "videotalk == NULL");
  if (o == nullptr) return 0;
  client_obj_ref r(o);
  // Taking the link away first ends the supply of data before the player goes.
  talk_destroy(o);
  VideoTalk *t = static_cast<VideoTalk *>(o);
  handle_qk p;
  {
    // The player goes with its talk.
    std::lock_guard<std::mutex> g(t->player_mu);
    // Swapped for -1 under the lock, so of two stops only one destroys the player. The destruction
    // itself runs outside the lock.
    p = t->playerfd;
    t->playerfd = -1;
  }
  if (p != -1) client_player_destroy(p);
  // The next video talk has to be accepted anew before any player is fed.
  if (talk_list_of(CLIENT_NET_TYPE_VIDEOTALK).size() == 0) s_videotalk_accepted = 0;
  return 1;
}

CLIENT_API int client_sdk_videotalk_send_data(handle_qk talkfd, const void *data, int len) {
  talk_object *o = talk_from_fd(talkfd, CLIENT_NET_TYPE_VIDEOTALK, "videotalk == NULL");
  if (o == nullptr) return 0;
  client_obj_ref r(o);
  // Returns 1 when sent. Sending does not depend on the talk being OK, only on its having a link.
  return talk_push(o, data, len, "videotalk->mslink == NULL");
}

}  // extern "C"
