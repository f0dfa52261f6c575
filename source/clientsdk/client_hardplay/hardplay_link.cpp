// Link events of playback objects (kind 2): the accept with the media head
// and the player made from it, a refusal, data packages by their sub byte,
// command replies and a lost link.
#include <string.h>

#include <algorithm>

#include "client_media_link.h"
#include "client_realplay.h"
#include "hardplay_internal.h"
#include "json.h"

namespace {

// Values of the second byte of a data package's first attribute, by which on_data tells
// information, marks and positions from media.
enum { SUB_INFO = 220, SUB_MARK = 238, SUB_POSITION = 170 };
enum { ATTR_HARDPLAY_INFO = 10, ATTR_FILE_SIZE = 8, ATTR_ACCEPT_INFO = 104 };
constexpr int kPlaybackStreamType = 20;

// What the platform sent back as a 12-byte notify record; the library's own
// is pointer-sized.
struct hplay_notify_record {
  // Filled with sizeof the record, which is 24 on a 64-bit build: 4 bytes, 4 of padding and two
  // 8-byte fields.
  int32_t size;
  void *func;
  intptr_t usr;
};

// The low word comes first: words 1 and 2 give 2 * 2^32 + 1 = 8589934593. The high word is widened
// before the shift because a 32-bit value cannot be shifted by 32.
uint64_t get_u64(const uint8_t *p) {
  uint32_t lo, hi;
  media_get_u32(p, &lo);
  media_get_u32(p + 4, &hi);
  return uint64_t(hi) << 32 | lo;
}

// Only type 80 is refined by its sub type: 80 with 3 gives 83, while 80 with 0 or 0xFFFF stays 80.
int player_type_of(uint16_t video_type, uint16_t sub_type) {
  if (video_type == 80 && sub_type != 0 && sub_type != 0xFFFF) return 80 + sub_type;
  return video_type;
}

// Makes the player and hands it every setting kept for it; os_main_lock held.
handle_qk make_player(NetHardplay *p, int player_type) {
  int vt = p->video_type;
  handle_qk player =
      client_decode_playback_process(vt) ? client_player_create_ex(player_type, 1) : client_player_create(player_type);
  if (player == -1) {
    OS_LOG_E("netplay->playerfd == -1");
    return -1;
  }
  // -1 means the option was not set, so a value of 0 is still handed over.
  if (p->player_opt1 != -1 && !client_player_set_opt(player, 1, p->player_opt1)) OS_LOG_E("!client_player_set_opt 1");
  if (p->player_opt0 != -1 && !client_player_set_opt(player, 0, p->player_opt0)) OS_LOG_E("!client_player_set_opt 0");
  // Uses the head and its length from the session, so on_accept must have stored both before it
  // makes the player.
  if (!client_player_open_stream(player, p->media_head, p->head_len, kPlaybackStreamType, p->open_mode ? 2 : 1))
    OS_LOG_E("!client_player_open_stream");
  if (p->draw_func != nullptr && !client_player_rigister_draw_func(player, p->draw_func, p->draw_usr))
    OS_LOG_E("!client_player_rigister_draw_func");
  if (p->draw_ex_func != nullptr &&
      !client_player_rigister_draw_func_ex(player, p->draw_ex_func, p->draw_ex_usr,
                                           reinterpret_cast<intptr_t>(p->draw_user_cmd.data()),
                                           int(p->draw_user_cmd.size())))
    OS_LOG_E("!client_player_rigister_draw_func_ex");
  // A player that does not start is still returned and becomes the session's playerfd, but the
  // settings below are not handed to it.
  if (!client_player_play(player, p->hwnd)) {
    OS_LOG_E("!client_player_play");
    return player;
  }
  intptr_t fd = p->handle;
  if (p->yuv_ex_func && !client_player_set_yuv_callback_ex(player, p->yuv_ex_func, p->yuv_ex_usr))
    OS_LOG_E("!client_player_set_yuv_callback_ex");
  if (p->yuv_ex3_func && !client_player_set_yuv_callback_ex3(player, p->yuv_ex3_func, p->yuv_ex3_usr))
    OS_LOG_E("!client_player_set_yuv_callback_ex3");
  if (p->reg_yuv_func && !client_player_reg_yuv_callback_ex(player, p->reg_yuv_func, fd))
    OS_LOG_E("client_player_reg_yuv_callback_ex failed");
  if (p->yuv_v3_func && !client_player_set_yuv_callback_v3(player, p->yuv_v3_func, p->yuv_v3_usr))
    OS_LOG_E("!client_player_set_yuv_callback_v3");
  // A slice session uses the plain picture callback for its own writer, so yuv_func is not
  // installed there.
  if (p->slice_mode) {
    // The writer finds its session by handle, so a picture decoded after the
    // release finds nothing.
    if (!client_player_set_yuv_callback(player, hardplay_slice_picture, fd))
      OS_LOG_E("!client_player_set_yuv_callback");
  } else if (p->yuv_func && !client_player_set_yuv_callback(player, p->yuv_func, p->yuv_usr)) {
    OS_LOG_E("!client_player_set_yuv_callback");
  }
  if (p->sound && !client_player_play_sound(player)) OS_LOG_E("!client_player_play_sound");
  if (p->volume != 0 && !client_player_set_volume(player, p->volume)) OS_LOG_E("!client_player_set_volume");
  if (p->play_mode_rule >= 0 && !client_player_set_play_mode_rule(player, p->play_mode_rule))
    OS_LOG_E("!client_player_set_play_mode_rule");
  // The session may have joined a group before it had a player; the player's share of that join is
  // made up for here.
  int group = hardplay_group_index(p);
  if (group >= 0 && !client_player_syngroup_add(group, player)) OS_LOG_E("!client_player_syngroup_add");
  if (p->draw_notify_func != nullptr) {
    hplay_notify_record rec{int32_t(sizeof rec), p->draw_notify_func, p->draw_notify_usr};
    if (!client_player_play_control(player, 5, &rec, sizeof rec, nullptr)) OS_LOG_E("!CTRL_REGIST_DRAW_NOTIFY");
  }
  if (p->usrdata_notify_func != nullptr) {
    hplay_notify_record rec{int32_t(sizeof rec), p->usrdata_notify_func, p->usrdata_notify_usr};
    if (!client_player_play_control(player, 4, &rec, sizeof rec, nullptr)) OS_LOG_E("!CTRL_REGIST_USERDATA_NOTIFY");
  }
  return player;
}

// Takes in the accept in a fixed order: check the attributes, store the figures and the head, make
// the player, offer the head to the callbacks, answer the platform, tell the application. The
// status is left alone; on_data sets it with the first data package.
void on_accept(NetHardplay *p, MpPackage *pkg) {
  p->stall.feed();
  // Once data has arrived, a further accept is ignored, so it cannot replace a head that the
  // deliverer may be reading.
  if (p->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_E("netplay->status == CLIENT_NET_STATUS_OK");
    return;
  }
  // The length counts the 4-byte attribute header and two 16-bit types before the head: 48 means a
  // head of 40 bytes, and the limits 8 and 520 allow 0 to 512.
  int len0 = pkg->size >= 1 ? mp_attr_len(pkg->attr[0]) : 0;
  if (pkg->size < 2 || pkg->attr[0] == nullptr || len0 < 8 || len0 > 8 + MAX_VIDEO_HEAD_LEN) {
    OS_LOG_E("attr_data->head.len out of 8..520");
    return;
  }
  if (pkg->attr[1] == nullptr || mp_attr_type(pkg->attr[1]) != ATTR_HARDPLAY_INFO || mp_attr_len(pkg->attr[1]) != 20) {
    OS_LOG_E("attr_hardplay_info->head.type != MP_TYPE_HARDPLAY_INFO");
    return;
  }
  hardplay_info hi;
  hardplay_info_parse(mp_attr_data(pkg->attr[1]), &hi);
  p->total_frames = hi.total_frames;
  p->total_time = hi.total_time;
  p->begin_time = hi.begin_time;
  // The third and fourth attributes may be absent, but one that is present and empty ends the
  // accept: no player is made and no answer is sent.
  if (pkg->size >= 3) {
    if (pkg->attr[2] == nullptr || mp_attr_data_len(pkg->attr[2]) == 0) {
      OS_LOG_E("attr_size == NULL");
      return;
    }
    if (mp_attr_type(pkg->attr[2]) == ATTR_FILE_SIZE && mp_attr_len(pkg->attr[2]) == 12)
      p->file_size = get_u64(mp_attr_data(pkg->attr[2]));
  }
  if (pkg->size >= 4) {
    if (pkg->attr[3] == nullptr || mp_attr_data_len(pkg->attr[3]) == 0) {
      OS_LOG_E("attr_info == NULL");
      return;
    }
    client_mess_callback own = p->mess_func;
    if (mp_attr_type(pkg->attr[3]) == ATTR_ACCEPT_INFO && own != nullptr)
      own(p->handle, HPLAY_MSG_INFO, mp_attr_data(pkg->attr[3]), mp_attr_data_len(pkg->attr[3]), p->mess_usr);
  }
  const uint8_t *d = mp_attr_data(pkg->attr[0]);
  uint16_t video_type, sub_type;
  media_get_u16(d, &video_type);
  media_get_u16(d + 2, &sub_type);
  int head_len = len0 - 8;
  {
    std::lock_guard<std::recursive_mutex> g(p->mu);
    // The rest of the buffer is zeroed, so a shorter head leaves no bytes of an earlier one
    // behind: with 40 bytes copied, 474 of the 514 are cleared.
    memcpy(p->media_head, d + 4, size_t(head_len));
    memset(p->media_head + head_len, 0, sizeof p->media_head - size_t(head_len));
    // Stored after the bytes, so a thread that reads the new length finds the head complete.
    p->head_len = head_len;
    p->video_type = video_type;
    // The frame check gets 88 bytes whatever the head's length, the missing ones as zeros. Its
    // result decides whether deliver_stream cuts the media into frames or passes it on as it came.
    uint8_t padded[88] = {};
    memcpy(padded, p->media_head, size_t(std::min(head_len, 88)));
    p->frame_parse = is_known_frame_type(padded);
  }

  handle_qk player;
  os_main_lock();
  {
    std::lock_guard<std::mutex> g(p->settings_mu);
    player = p->playerfd;
    // Tested under both locks: a released session gets no player, a repeated accept makes no
    // second one, and a session that neither plays nor has a window goes without.
    if (p->head.fd != -1 && (p->play_flag || p->hwnd != 0) && player == -1) {
      player = make_player(p, player_type_of(video_type, sub_type));
      p->playerfd = player;
    }
  }
  os_main_unlock();

  handle_qk fd = p->handle;
  // The locks are dropped by now, so a callback may call back into the library. A released session
  // gets no callback.
  if (client_callback_scope cb(p); cb) {
    if (client_hplay_data_func f = p->hdata_func) f(fd, RECV_DATA_TYPE_HEAD, p->media_head, head_len, p->hdata_usr);
    if (client_hplay_data_func f = p->data_func;
        f && f(fd, RECV_DATA_TYPE_HEAD, p->media_head, head_len, p->data_usr)) {
      OS_LOG_E("RECV_DATA_TYPE_HEAD deal err");
      // A data callback that returns non-zero holds the head; it is queued ahead of the media and
      // offered again by deliver_one. An empty head is not queued, since an empty item would count
      // as the end of the stream.
      if (head_len > 0) hardplay_queue_push(p, RECV_DATA_TYPE_HEAD, p->media_head, size_t(head_len));
    }
  }
  if (player != -1) {
    if (client_mess_callback own = p->mess_func;
        own && !client_player_set_mess_callback(player, reinterpret_cast<client_player_mess_func>(own), p->mess_usr))
      OS_LOG_E("!client_player_set_mess_callback");
    if (p->deferred && p->hwnd != 0) client_player_reset_playwnd(player, 0);
  }

  uint8_t buf[64];
  MpPackage out;
  bool sent = false;
  if (mp_build_package_get_res(buf, sizeof buf, p->module_d, MODULE_CLIENT_SDK, &out)) {
    // mslink changes under this lock, so the link cannot be taken away between the test and the
    // send.
    os_main_lock();
    mslink_t *link = p->mslink;
    sent = link != nullptr && ms_send_package(link, &out);
    os_main_unlock();
  }
  // The application hears of the accept only if the answer went out; with the link gone there is
  // no message 11.
  if (sent)
    hardplay_notify(p, HPLAY_MSG_ACCEPTED, nullptr, 0);
  else
    OS_LOG_E("!ms_send_package(accept answer)");
}

void on_refuse(NetHardplay *p, MpPackage *pkg) {
  if (pkg->size < 2) {
    OS_LOG_E("package->size < 2");
    return;
  }
  // The message is 16 bytes long: the first four from the refusal, if it carries that many, and
  // zeros after them.
  uint8_t rec[16] = {};
  if (mp_attr_data_len(pkg->attr[0]) >= 4) memcpy(rec, mp_attr_data(pkg->attr[0]), 4);
  hardplay_notify(p, HPLAY_MSG_REFUSED, rec, sizeof rec);
  int ok = CLIENT_NET_STATUS_OK;
  // Only a session that was receiving goes back to 0; any other status is kept.
  p->head.status.compare_exchange_strong(ok, 0);
}

// Overwrites the three totals that on_accept stored. Trailing zero bytes are cut first because the
// parser is given an explicit length.
void on_info(NetHardplay *p, const uint8_t *text, int n) {
  while (n > 0 && text[n - 1] == '\0') n--;
  json_object *jso = json_object_from_text_ex(reinterpret_cast<const char *>(text), size_t(n));
  if (jso == nullptr) {
    OS_LOG_E("json_tokener_parse failed");
    return;
  }
  int64_t v;
  json_object_get_field_int_checked(jso, "total_frame", 0, UINT32_MAX, 0, 0, &v);
  p->total_frames = uint32_t(v);
  json_object_get_field_int_checked(jso, "total_time", 0, UINT32_MAX, 0, 0, &v);
  p->total_time = uint32_t(v);
  json_object_get_field_int_checked(jso, "begin_time", 0, UINT32_MAX, 0, 0, &v);
  p->begin_time = uint32_t(v);
  json_object_put(jso);
}

void on_data(NetHardplay *p, MpPackage *pkg) {
  p->stall.feed();
  int ok = 0;
  // The exchange succeeds for the first data package alone, so message 69 is told once, until a
  // refusal sets the status back to 0.
  if (p->head.status.compare_exchange_strong(ok, CLIENT_NET_STATUS_OK)) hardplay_notify(p, HPLAY_MSG_DATA, nullptr, 0);
  hardplay_run_deferred(p);
  if (pkg->size < 1 || pkg->attr[0] == nullptr || mp_attr_len(pkg->attr[0]) < 4) {
    OS_LOG_E("attr_data->head.len < sizeof(MpAttrData)");
    return;
  }
  uint8_t *attr = pkg->attr[0];
  int sub = attr[1];
  int attr_len = mp_attr_len(attr);
  const uint8_t *payload = mp_attr_data(attr);
  // The payload without the 4-byte attribute header; for media, 0 bytes mean the end of the
  // stream.
  int n = attr_len - 4;
  if (sub == SUB_INFO) {
    on_info(p, payload, n);
    return;
  }
  // A handler that returns true has used up the package; otherwise it goes on as ordinary data.
  if (p->slice_mode && hardplay_slice_data(p, sub, payload, attr_len)) return;
  if (p->is_rec_analyze && hardplay_analyze_data(p, sub, payload, attr_len)) return;
  // Marks and the end pass whatever waits: dropping one while a callback
  // holds items would leave the session waiting for good.
  if (sub == SUB_MARK) {
    // The mark ends the dropping of media that a position or direction change began. is_set_pos is
    // not touched; the next media item clears it.
    p->is_set_time_pos = 0;
    p->set_dirction = 0;
    hardplay_notify(p, HPLAY_MSG_MARK, nullptr, 0);
    return;
  }
  if (sub == SUB_POSITION) {
    if (pkg->size >= 2 && mp_attr_data_len(pkg->attr[1]) >= 4) {
      // What waits belongs to the old position. It is removed before the byte count restarts from
      // the reported value, to which deliver_one then adds what it plays.
      hardplay_queue_clear(p);
      uint32_t v;
      media_get_u32(mp_attr_data(pkg->attr[1]), &v);
      p->played_bytes = uint64_t(int64_t(int32_t(v)));
    }
    hardplay_notify(p, HPLAY_MSG_MARK, nullptr, 0);
    return;
  }
  // Media that arrives between a change and its mark is still from before the change.
  if (p->is_set_time_pos || p->set_dirction) {
    OS_LOG_I("!!!!!!!netplay %lx ->is_set_time_pos:%d  set_dirction:%d", long(p->head.fd), int(p->is_set_time_pos),
             int(p->set_dirction));
    return;
  }
  if (n == 0) {
    // This end belongs to the position that was left; queued, it would end the playback just after
    // the jump.
    if (p->is_set_pos) {
      OS_LOG_I("netplay->is_set_pos:%d", int(p->is_set_pos));
      return;
    }
    p->play_over = 1;
    // An item without data is the end mark. It is queued behind the waiting media, so the end is
    // told after that media has been delivered.
    hardplay_queue_push(p, RECV_DATA_TYPE_MEDIA, nullptr, 0);
  } else {
    // With 10000 waiting, one more is still taken; at 10001 new media is dropped. The end mark
    // does not pass through this test.
    if (hardplay_queue_size(p) > HPLAY_QUEUE_MAX) {
      OS_LOG_E("size > 10000");
      return;
    }
    p->play_over = 0;
    // Media from the new position has come, so the next end counts again.
    p->is_set_pos = 0;
    hardplay_queue_push(p, RECV_DATA_TYPE_MEDIA, payload, size_t(n));
  }
  hardplay_deliver(p);
  // Reported after the delivery, so the count is what stayed behind: 0 when all was taken, 3 when
  // three items are held back, and 8000 while the stream is on hold.
  hardplay_flow_report(p);
}

void on_lost(NetHardplay *p, mslink_t *link) {
  // The application is told only if media_link_lost accepts the loss for this link.
  if (media_link_lost(p, link)) hardplay_notify(p, HPLAY_MSG_LINK_LOST, nullptr, 0);
}

// Filled by position, so the handlers must stay in the order lost, accept, refuse, data.
const media_link_handlers<NetHardplay> k_events = {on_lost,
                                                   on_accept,
                                                   on_refuse,
                                                   on_data,
                                                   "((NetHardplay*)netplay)->mslink != link",
                                                   "netplay->status != CLIENT_NET_STATUS_OK"};

}  // namespace

// The cast is unchecked: this must be registered for playback objects alone.
void client_hardplay_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  media_link_dispatch(static_cast<NetHardplay *>(obj), link, event, pkg, k_events);
}
