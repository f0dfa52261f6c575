// Several picture functions per media object: the list, and the one
// dispatcher that the object's player calls for every picture.
#include "client_media_settings.h"
#include "client_player.h"

namespace {

struct media_obj {
  client_object *obj;
  const client_media_kind *ops;
  media_yuv_list *list;
};

// The object with a reference (release with client_obj_release), or false.
bool find(handle_qk fd, media_obj *m) {
  client_object *o = client_obj_acquire(fd);
  const client_media_kind *k = o != nullptr ? client_media_kind_of(o->head.type) : nullptr;
  media_yuv_list *l = k != nullptr ? k->yuv_list(o) : nullptr;
  if (l == nullptr) {
    if (o != nullptr) client_obj_release(o);
    OS_LOG_E("netreal == NULL");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return false;
  }
  *m = {o, k, l};
  return true;
}

}  // namespace

void client_yuv_dispatch(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int width, int height, intptr_t usr) {
  client_object *o = client_obj_acquire((handle_qk)usr);
  if (o == nullptr) return;  // the object is gone; its picture is dropped
  client_obj_ref hold(o);
  const client_media_kind *k = client_media_kind_of(o->head.type);
  media_yuv_list *l = k != nullptr ? k->yuv_list(o) : nullptr;
  if (l == nullptr) return;
  // A copy, so that a function may unregister itself (or register another)
  // while the list is not held; a function removed meanwhile still gets this
  // one picture.
  std::vector<std::pair<client_player_yuv_func, intptr_t>> funcs;
  {
    std::lock_guard<std::mutex> g(l->mu);
    funcs = l->funcs;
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
  if (!find(fd, &m)) return 0;
  client_obj_ref hold(m.obj);
  os_main_lock();
  bool install;
  {
    std::lock_guard<std::mutex> g(m.list->mu);
    bool found = false;
    for (auto &f : m.list->funcs)
      if (f.first == func) {
        f.second = usr;
        found = true;
      }
    if (!found) m.list->funcs.emplace_back(func, usr);
    install = !m.list->dispatcher_set;
    m.list->dispatcher_set = true;
  }
  int ret = 1;
  handle_qk player = m.ops->player(m.obj);
  // The player library answers 0 for success here.
  if (install && player != -1 && client_player_reg_yuv_callback_ex(player, client_yuv_dispatch, fd) != 0) {
    client_set_error(QK_ERROR_PLAYER);
    ret = 0;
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
  if (!find(fd, &m)) return 0;
  client_obj_ref hold(m.obj);
  os_main_lock();
  bool detach = false;
  {
    std::lock_guard<std::mutex> g(m.list->mu);
    if (!m.list->dispatcher_set && m.list->funcs.empty()) {
      OS_LOG_I("ls_regyuv_func == NULL, TRUE");
    } else {
      for (auto it = m.list->funcs.begin(); it != m.list->funcs.end();)
        it = it->first == func ? m.list->funcs.erase(it) : it + 1;
      if (m.list->funcs.empty() && m.list->dispatcher_set) {
        m.list->dispatcher_set = false;
        detach = true;
      }
    }
  }
  handle_qk player = m.ops->player(m.obj);
  if (detach && player != -1) client_player_reg_yuv_callback_ex(player, nullptr, 0);
  os_main_unlock();
  return 1;
}

}  // extern "C"
