// Player settings on media handles: each export finds the object through its
// kind's table, calls the player when there is one and keeps the setting for
// the player made later.
#include <atomic>
#include <mutex>

#include "client_media_settings.h"
#include "client_player.h"
#include "client_talk_device.h"

namespace {

// Routes a setting from a handle to whatever player its object has, through a table of per-kind
// operations that the media kinds fill in by registering. Most exports are one call to keep_row,
// which stores the setting once the player has taken it, or to pass_row, which stores nothing.
// Both start with find_media, which takes a reference on the object and sets the error for a bad
// handle. Exports that need another order, such as storing first or calling back outside the
// locks, spell out the same steps themselves.
constexpr int k_max_kinds = 32;
// Static storage starts these as null, so a kind that was never registered reads as no media kind.
// They are atomic because lookups take no lock.
std::atomic<const client_media_kind *> s_kinds[k_max_kinds];

// Scope guard for the main lock, not copyable so that it unlocks once. Where a settings mutex is
// needed as well, the main lock is taken first; the opposite order could deadlock.
struct main_lock {
  main_lock() { os_main_lock(); }
  ~main_lock() { os_main_unlock(); }
  main_lock(const main_lock &) = delete;
  main_lock &operator=(const main_lock &) = delete;
};

// A media object with a reference for the scope.
struct media_ref {
  // find_media sets both pointers together or leaves both null, so callers can use ops without a
  // test once it has returned true.
  client_object *obj = nullptr;
  const client_media_kind *ops = nullptr;
  media_ref() = default;
  media_ref(const media_ref &) = delete;
  media_ref &operator=(const media_ref &) = delete;
  ~media_ref() {
    if (obj != nullptr) client_obj_release(obj);
  }
};

// A dead handle and a live object of an unregistered kind give the same error. On success the
// reference taken here passes to r, whose destructor gives it back; on failure it is released here
// and r stays empty.
bool find_media(handle_qk fd, media_ref &r) {
  client_object *o = client_obj_acquire(fd);
  const client_media_kind *k = o != nullptr ? client_media_kind_of(o->head.type) : nullptr;
  if (k == nullptr) {
    if (o != nullptr) client_obj_release(o);
    OS_LOG_E("netreal == NULL");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return false;
  }
  r.obj = o;
  r.ops = k;
  return true;
}

// A setting that is kept: the player (when there is one, or always for the
// rows a live video sends anyway) must take it first.
template <class Call>
int keep_row(handle_qk fd, const media_setting &s, bool required_row, Call call) {
  // Declared before the guards so that it is destroyed after them: the settings mutex is reached
  // through the object, which must still be referenced when the mutex is unlocked.
  media_ref r;
  if (!find_media(fd, r)) return 0;
  main_lock g;
  // Held from the player lookup to the keep, so that other code taking this mutex cannot slip
  // between the player's answer and the stored value.
  std::lock_guard<std::mutex> settings(*r.ops->settings_mu(r.obj));
  handle_qk player = r.ops->player(r.obj);
  // With no player (-1) the call is normally skipped and the setting just kept. If required_row
  // and the kind's player_required_rows are both set, call(-1) is still made, and its failure ends
  // in QK_ERROR_PLAYER with nothing kept.
  if (player != -1 || (required_row && r.ops->player_required_rows)) {
    if (!call(player)) {
      client_set_error(QK_ERROR_PLAYER);
      return 0;
    }
  }
  r.ops->keep(r.obj, s);
  return 1;
}

// A call passed to the player as it is; nothing kept.
template <class Call>
int pass_row(handle_qk fd, Call call) {
  // The player handle is passed on even when it is -1, so having no player is reported by the
  // player call failing, as QK_ERROR_PLAYER. No setting is stored and neither lock is taken here.
  media_ref r;
  if (!find_media(fd, r)) return 0;
  if (!call(r.ops->player(r.obj))) {
    client_set_error(QK_ERROR_PLAYER);
    return 0;
  }
  return 1;
}

// Fills only the fields shared by the simple rows; a row that carries bytes sets data and len on
// the result afterwards.
media_setting setting(media_setting_id id, void *func, intptr_t usr, int value = 0) {
  media_setting s;
  s.id = id;
  s.func = func;
  s.usr = usr;
  s.value = value;
  return s;
}

int notify_row(handle_qk fd, const client_notify_record *notify, media_setting_id id, int code) {
  if (notify == nullptr) {
    OS_LOG_E("notify == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // The player gets a local copy with the size of the struct as its length, whatever rec.size
  // says. Only func and usr go into the kept setting.
  client_notify_record rec = *notify;
  return keep_row(fd, setting(id, rec.func, rec.usr), false, [&](handle_qk p) {
    return client_player_play_control(p, code, &rec, (int)sizeof rec, nullptr) != 0;
  });
}

}  // namespace

// Stores the pointer, not a copy, so the table must outlive its use. A kind outside 0..31 is
// ignored without an error.
void client_media_kind_register(int kind, const client_media_kind *ops) {
  if (kind >= 0 && kind < k_max_kinds) s_kinds[kind] = ops;
}

// The range test matters because object types may be larger than the table: a type of 0x100 gives
// null here instead of reading past the end.
const client_media_kind *client_media_kind_of(int kind) {
  return kind >= 0 && kind < k_max_kinds ? s_kinds[kind].load() : nullptr;
}

extern "C" {

// Does not use find_media, so a failure returns -1 without logging or changing the thread's last
// error.
CLIENT_SETTINGS_API handle_qk client_sdk_get_realplayer(handle_qk fd) {
  client_object *o = client_obj_acquire(fd);
  if (o == nullptr) return -1;
  client_obj_ref hold(o);
  const client_media_kind *k = client_media_kind_of(o->head.type);
  return k != nullptr ? k->player(o) : -1;
}

CLIENT_SETTINGS_API int client_sdk_rigister_draw_func(handle_qk fd, void *func, intptr_t usr) {
  return keep_row(fd, setting(MEDIA_SET_DRAW, func, usr), false,
                  [&](handle_qk p) { return client_player_rigister_draw_func(p, func, usr) != 0; });
}

CLIENT_SETTINGS_API int client_sdk_rigister_draw2_func(handle_qk fd, const client_notify_record *notify) {
  return notify_row(fd, notify, MEDIA_SET_DRAW_NOTIFY, CTRL_REGIST_DRAW_NOTIFY);
}

CLIENT_SETTINGS_API int client_sdk_rigister_usrdata_func(handle_qk fd, const client_notify_record *notify) {
  return notify_row(fd, notify, MEDIA_SET_USRDATA_NOTIFY, CTRL_REGIST_USERDATA_NOTIFY);
}

CLIENT_SETTINGS_API int client_sdk_rigister_draw_func_ex(handle_qk fd, void *func, intptr_t usr, const void *cmd,
                                                         int cmd_len) {
  // A null cmd is accepted only with length 0: (null, 0) passes, (null, 4) is refused.
  if (cmd_len < 0 || (cmd == nullptr && cmd_len > 0)) {
    OS_LOG_E("_iLen < 0");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  media_setting s = setting(MEDIA_SET_DRAW_EX, func, usr);
  // Borrows the caller's bytes for this call only, so keep has to copy them if they are needed for
  // a later player.
  s.data = cmd;
  s.len = cmd_len;
  return keep_row(fd, s, false, [&](handle_qk p) {
    return client_player_rigister_draw_func_ex(p, func, usr, (intptr_t)cmd, cmd_len) != 0;
  });
}

CLIENT_SETTINGS_API int client_sdk_open_sound(handle_qk fd) {
  // Sound on and off share one setting id with value 1 or 0, so the later call replaces what a
  // future player is told.
  return keep_row(fd, setting(MEDIA_SET_SOUND, nullptr, 0, 1), true,
                  [](handle_qk p) { return client_player_play_sound(p) != 0; });
}

CLIENT_SETTINGS_API int client_sdk_close_sound(handle_qk fd) {
  return keep_row(fd, setting(MEDIA_SET_SOUND, nullptr, 0, 0), true,
                  [](handle_qk p) { return client_player_stop_sound(p) != 0; });
}

CLIENT_SETTINGS_API int client_sdk_volume(handle_qk fd, uint16_t volume) {
  {
    // Device talk is tested first and answered with 1 without going through the media table. The
    // block ends this reference before keep_row takes its own.
    client_object *o = client_obj_acquire(fd);
    client_obj_ref hold(o);
    if (o != nullptr && o->head.type == CLIENT_NET_TYPE_NETTALK) {
      client_talk_set_volume(fd, volume);
      return 1;
    }
  }
  return keep_row(fd, setting(MEDIA_SET_VOLUME, nullptr, 0, volume), true,
                  [&](handle_qk p) { return client_player_set_volume(p, volume) != 0; });
}

CLIENT_SETTINGS_API int client_sdk_set_yuv_callback(handle_qk fd, client_player_yuv_func func, intptr_t usr) {
  return keep_row(fd, setting(MEDIA_SET_YUV, (void *)func, usr), true,
                  [&](handle_qk p) { return client_player_set_yuv_callback(p, func, usr) != 0; });
}

CLIENT_SETTINGS_API int client_sdk_set_yuv_callback_ex(handle_qk fd, client_player_yuv_func func, intptr_t usr) {
  return keep_row(fd, setting(MEDIA_SET_YUV_EX, (void *)func, usr), true,
                  [&](handle_qk p) { return client_player_set_yuv_callback_ex(p, func, usr) != 0; });
}

// Uses the player's ex3 call and setting id despite its own suffix. Its row is not required, so
// unlike the two exports above it is kept on a live video that has no player yet.
CLIENT_SETTINGS_API int client_sdk_set_yuv_callback_ex2(handle_qk fd, client_player_yuv_func func, intptr_t usr) {
  return keep_row(fd, setting(MEDIA_SET_YUV_EX3, (void *)func, usr), false,
                  [&](handle_qk p) { return client_player_set_yuv_callback_ex3(p, func, usr) != 0; });
}

CLIENT_SETTINGS_API int client_sdk_set_play_mode_rule(handle_qk fd, int rule) {
  media_ref r;
  if (!find_media(fd, r)) return 0;
  main_lock g;
  std::lock_guard<std::mutex> settings(*r.ops->settings_mu(r.obj));
  // Stored before the player is asked, the reverse of keep_row: a refusal returns 0, yet a player
  // made later still gets the rule.
  r.ops->keep(r.obj, setting(MEDIA_SET_PLAY_MODE_RULE, nullptr, 0, rule));
  handle_qk player = r.ops->player(r.obj);
  if (player != -1 && client_player_set_play_mode_rule(player, rule) == 0) {
    client_set_error(QK_ERROR_PLAYER);
    return 0;
  }
  return 1;
}

CLIENT_SETTINGS_API int client_sdk_set_video_decrypt_key(handle_qk fd, const void *key, int len) {
  media_ref r;
  if (!find_media(fd, r)) return 0;
  handle_qk player = r.ops->player(r.obj);
  // Tested here rather than left to the player call, so that a missing player gives
  // QK_ERROR_BAD_HANDLE and QK_ERROR_PLAYER is left for a refusal.
  if (player == -1) {
    OS_LOG_E("netreal->playerfd == -1");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  if (client_player_set_video_decrypt_key(player, key, len) == 0) {
    client_set_error(QK_ERROR_PLAYER);
    return 0;
  }
  return 1;
}

CLIENT_SETTINGS_API int client_sdk_get_video_decrypt_key(handle_qk fd, char *buf, int len) {
  media_ref r;
  if (!find_media(fd, r)) return 0;
  handle_qk player = r.ops->player(r.obj);
  if (player == -1) {
    OS_LOG_E("netreal->playerfd == -1");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  if (client_player_get_video_decrypt_key(player, buf, len) == 0) {
    client_set_error(QK_ERROR_PLAYER);
    return 0;
  }
  return 1;
}

CLIENT_SETTINGS_API int client_sdk_add_ezoom(handle_qk fd, intptr_t hwnd, const client_player_rect *rect, intptr_t a,
                                             int *zoom_id) {
  if (fd == -1) {
    OS_LOG_E("handle == -1");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  return pass_row(fd, [&](handle_qk p) { return client_player_add_ezoom(p, hwnd, rect, a, zoom_id) != 0; });
}

CLIENT_SETTINGS_API int client_sdk_set_ezoom(handle_qk fd, int zoom_id, int left, int top, int right, int bottom) {
  if (fd == -1 || zoom_id == -1) {
    OS_LOG_E("fd == -1 || zoom_id == -1");
    // The handle is judged first: if both arguments are -1, the error is QK_ERROR_BAD_HANDLE.
    client_set_error(fd == -1 ? QK_ERROR_BAD_HANDLE : QK_ERROR_PARAM);
    return 0;
  }
  client_player_rect rect{left, top, right, bottom};
  return pass_row(fd, [&](handle_qk p) { return client_player_set_ezoom(p, zoom_id, rect) != 0; });
}

CLIENT_SETTINGS_API int client_sdk_remove_ezoom(handle_qk fd, int zoom_id) {
  if (fd == -1 || zoom_id == -1) {
    OS_LOG_E("fd == -1 || zoom_id == -1");
    client_set_error(fd == -1 ? QK_ERROR_BAD_HANDLE : QK_ERROR_PARAM);
    return 0;
  }
  return pass_row(fd, [&](handle_qk p) { return client_player_remove_ezoom(p, zoom_id) != 0; });
}

CLIENT_SETTINGS_API int client_sdk_get_video_size(handle_qk fd, int *width, int *height) {
  return pass_row(fd, [&](handle_qk p) { return client_player_get_video_size(p, width, height) != 0; });
}

CLIENT_SETTINGS_API int client_sdk_set_local_osd(handle_qk fd, const client_local_osd *osd) {
  if (fd == -1) {
    OS_LOG_E("client_sdk_set_local_osd->playfd == -1");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  media_ref r;
  if (!find_media(fd, r)) return 0;
  if (!r.ops->keeps_osd) {
    OS_LOG_E("not this type");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  if (osd == nullptr) {
    OS_LOG_E("osd == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  client_local_osd copy = *osd;
  // The caller's text may fill all 260 bytes without a terminator; byte 259 is overwritten with
  // zero, leaving at most 259 characters.
  copy.text[sizeof copy.text - 1] = '\0';
  media_setting s = setting(MEDIA_SET_LOCAL_OSD, nullptr, 0);
  // Points at a local variable, so keep must copy the struct before it returns.
  s.data = &copy;
  s.len = (int)sizeof copy;
  std::lock_guard<std::mutex> settings(*r.ops->settings_mu(r.obj));
  r.ops->keep(r.obj, s);
  handle_qk player = r.ops->player(r.obj);
  if (player == -1) return 1;
  if (client_player_set_local_osd(player, copy.value[0], copy.value[1], copy.value[2], copy.text) == 0) {
    client_set_error(QK_ERROR_PLAYER);
    return 0;
  }
  return 1;
}

CLIENT_SETTINGS_API int client_sdk_get_video_type(handle_qk fd, int *type) {
  // A zero handle counts as a parameter error here, whereas -1 goes on to find_media and gives
  // QK_ERROR_BAD_HANDLE.
  if (fd == 0 || type == nullptr) {
    OS_LOG_E("fd_type == NULL || type == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  media_ref r;
  if (!find_media(fd, r)) return 0;
  *type = r.ops->video_type(r.obj);
  return 1;
}

CLIENT_SETTINGS_API int client_sdk_get_head_size(handle_qk fd, int *size) {
  if (fd == 0 || size == nullptr) {
    OS_LOG_E("fd_type == NULL || type == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  media_ref r;
  if (!find_media(fd, r)) return 0;
  *size = r.ops->head_size(r.obj);
  return 1;
}

CLIENT_SETTINGS_API int client_sdk_set_callback_v3(handle_qk fd, const client_callback_item *items, int count) {
  if (fd == 0) {
    OS_LOG_E("type == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  if (items == nullptr || count <= 0) {
    OS_LOG_E("funcs == NULL || num == 0");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    const client_callback_item &it = items[i];
    // Unusable items are passed over and the first usable one decides the result. With types 9, 3,
    // 1, all with functions, 9 is skipped and 3 returns 1, so the picture item is never reached.
    if (it.func == nullptr || it.type < 1 || it.type > 5) continue;
    if (it.type != 1) return 1;  // accepted; only pictures have a player call
    auto func = (client_player_yuv_func)it.func;
    return keep_row(fd, setting(MEDIA_SET_YUV_V3, it.func, it.usr), false,
                    [&](handle_qk p) { return client_player_set_yuv_callback_v3(p, func, it.usr) != 0; });
  }
  return 1;
}

CLIENT_SETTINGS_API int client_sdk_set_h264_callback_ex(handle_qk fd, client_h264_func func, intptr_t usr, int flag) {
  media_ref r;
  if (!find_media(fd, r)) return 0;
  std::vector<uint8_t> head;
  bool now;
  {
    main_lock g;
    std::lock_guard<std::mutex> settings(*r.ops->settings_mu(r.obj));
    r.ops->keep(r.obj, setting(MEDIA_SET_H264, (void *)func, usr, flag));
    // A null func only clears the callback: the short circuit leaves take_head uncalled. Otherwise
    // the head goes into a local vector, which stays valid after the locks are gone, while r still
    // holds the object during the callback.
    now = func != nullptr && r.ops->take_head(r.obj, &head);
  }
  // Outside the lock: callbacks never run under a library lock.
  if (now) func(fd, CLIENT_H264_HEAD_TYPE, head.data(), (int)head.size(), usr);
  return 1;
}

CLIENT_SETTINGS_API int client_sdk_set_h264_callback(handle_qk fd, client_h264_func func, intptr_t usr) {
  return client_sdk_set_h264_callback_ex(fd, func, usr, 0);
}

}  // extern "C"
