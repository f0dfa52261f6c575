// Several picture functions per media object: the list, and the one
// dispatcher that the object's player calls for every picture.
#include "client_media_settings.h"
#include "client_player.h"

namespace {

// The object with a reference for the scope, or none.
struct media_obj {
  client_object *obj = nullptr;
  const client_media_kind *ops = nullptr;
  media_yuv_ref yuv{};
  media_obj() = default;
  media_obj(const media_obj &) = delete;
  media_obj &operator=(const media_obj &) = delete;
  ~media_obj() {
    if (obj != nullptr) client_obj_release(obj);
  }
  bool find(handle_qk fd, bool log) {
    obj = client_obj_acquire(fd);
    ops = obj != nullptr ? client_media_kind_of(obj->head.type) : nullptr;
    if (ops != nullptr) {
      ops->yuv_list(obj, &yuv);
      if (yuv.mu != nullptr) return true;
    }
    if (log) {
      OS_LOG_E("netreal == NULL");
      client_set_error(QK_ERROR_BAD_HANDLE);
    }
    return false;
  }
};

}  // namespace

void client_yuv_dispatch(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int width, int height, intptr_t usr) {
  media_obj m;
  if (!m.find((handle_qk)usr, false)) return;  // the object is gone; its picture is dropped
  // A copy, so that a function may unregister itself (or register another)
  // while the list is not held; a function removed meanwhile still gets this
  // one picture.
  std::vector<std::pair<client_player_yuv_func, intptr_t>> funcs;
  {
    std::lock_guard<std::mutex> g(*m.yuv.mu);
    funcs = *m.yuv.funcs;
  }
  for (auto &f : funcs) f.first(y, cb, cr, width, height, f.second);
}

extern "C" {

CLIENT_SETTINGS_API int client_sdk_reg_yuv_callback_ex(handle_qk fd, client_player_yuv_func func, intptr_t usr) {
  if (func == nullptr) {
    OS_LOG_E("func == NULL");
    return 1;
  }
  media_obj m;
  if (!m.find(fd, true)) return 0;
  os_main_lock();
  int ret = 1;
  {
    std::lock_guard<std::mutex> settings(*m.ops->settings_mu(m.obj));
    {
      std::lock_guard<std::mutex> g(*m.yuv.mu);
      bool found = false;
      for (auto &f : *m.yuv.funcs)
        if (f.first == func) {
          f.second = usr;
          found = true;
        }
      if (!found) m.yuv.funcs->emplace_back(func, usr);
    }
    if (*m.yuv.dispatcher == nullptr) {
      *m.yuv.dispatcher = client_yuv_dispatch;
      handle_qk player = m.ops->player(m.obj);
      // Like every player member, 0 is the refusal.
      if (player != -1 && client_player_reg_yuv_callback_ex(player, client_yuv_dispatch, fd) == 0) {
        client_set_error(QK_ERROR_PLAYER);
        ret = 0;
      }
    }
  }
  os_main_unlock();
  return ret;
}

CLIENT_SETTINGS_API int client_sdk_unreg_yuv_callback_ex(handle_qk fd, client_player_yuv_func func) {
  if (func == nullptr) {
    OS_LOG_E("func == NULL");
    return 1;
  }
  media_obj m;
  if (!m.find(fd, true)) return 0;
  os_main_lock();
  {
    std::lock_guard<std::mutex> settings(*m.ops->settings_mu(m.obj));
    bool empty;
    {
      std::lock_guard<std::mutex> g(*m.yuv.mu);
      for (auto it = m.yuv.funcs->begin(); it != m.yuv.funcs->end();)
        it = it->first == func ? m.yuv.funcs->erase(it) : it + 1;
      empty = m.yuv.funcs->empty();
    }
    if (empty && *m.yuv.dispatcher == nullptr) {
      OS_LOG_I("ls_regyuv_func == NULL, TRUE");
    } else if (empty) {
      *m.yuv.dispatcher = nullptr;
      handle_qk player = m.ops->player(m.obj);
      if (player != -1) client_player_reg_yuv_callback_ex(player, nullptr, 0);
    }
  }
  os_main_unlock();
  return 1;
}

}  // extern "C"
