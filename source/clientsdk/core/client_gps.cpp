// GPS subscriptions of a login: subscribe and unsubscribe, the list of
// subscribed devices, the resubscription after a reconnection and the
// ageing of its sessions.
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "client_internal.h"
#include "json.h"
#include "scratch_buffer.h"

namespace {

// A resubscription sent without waiting; the login timer collects it.
struct gps_session {
  command_session *s;
  handle_qk loginfd;
  int tick;
};

// Never destroyed: the login timer walks it while the process exits.
struct gps_list {
  std::mutex mu;
  std::vector<gps_session> sessions;
};
gps_list &s_gps = *new gps_list;

constexpr int kGpsSessionTicks = 10;

// The ids of a caller's array of 60-byte entries; false for an entry that
// fills its 60 bytes without a terminating zero.
bool read_ids(const char dev_ids[][MP_MAX_DEVID_LEN], int count, std::vector<std::string> *ids) {
  for (int i = 0; i < count; i++) {
    size_t n = strnlen(dev_ids[i], MP_MAX_DEVID_LEN);
    if (n == MP_MAX_DEVID_LEN) return false;
    ids->emplace_back(dev_ids[i], n);
  }
  return true;
}

// {"cmd": cmd, "param": {"dev_ids": [...]}} as json-c prints it.
std::string gps_text(const char *cmd, const std::vector<std::string> &ids) {
  json_object *root = json_object_new_object();
  json_object *param = json_object_new_object();
  json_object *arr = json_object_new_array();
  if (root == nullptr || param == nullptr || arr == nullptr) OS_LOG_F("json_object_new_object() == NULL");
  for (auto &id : ids) json_object_array_add(arr, json_object_new_string(id.c_str()));
  json_object_object_add(param, "dev_ids", arr);
  json_object_object_add(root, "cmd", json_object_new_string(cmd));
  json_object_object_add(root, "param", param);
  std::string text = json_object_to_json_string(root);
  json_object_put(root);
  return text;
}

// Sends the subscription of ids again without waiting; 1 when sent.
int gps_resubscribe(netlogin *l, const std::vector<std::string> &ids) {
  if (ids.empty() || ids.size() > MAX_DVR_NUM) {
    OS_LOG_E("size <= 0 || size > MAX_DVR_NUM ");
    return 0;
  }
  std::string text = gps_text("subscribe", ids);
  command_session *s = new_command_session();
  if (!client_send_fragments(l, s, text.c_str(), int(text.size()) + 1, nullptr, 0)) {
    free_command_session(s);
    return 0;
  }
  std::lock_guard<std::mutex> g(s_gps.mu);
  s_gps.sessions.push_back({s, l->handle, 0});
  return 1;
}

int gps_change(handle_qk loginfd, const char dev_ids[][MP_MAX_DEVID_LEN], int count, bool subscribe) {
  const char *why = loginfd == -1                       ? "loginfd == -1"
                    : dev_ids == nullptr                ? "dev_id == NULL"
                    : count <= 0 || count > MAX_DVR_NUM ? "size <= 0 || size > MAX_DVR_NUM "
                                                        : nullptr;
  std::vector<std::string> ids;
  if (why == nullptr && !read_ids(dev_ids, count, &ids)) why = "strlen(dev_id) >= MP_MAX_DEVID_LEN";
  if (why != nullptr) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  std::string text = gps_text(subscribe ? "subscribe" : "unsubscribe", ids);
  zov::scratch_buffer<char, MP_MAX_DATA_LEN + 1> reply;
  int n = MP_MAX_DATA_LEN;
  if (!client_sdk_send_return_ex3(loginfd, text.c_str(), int(text.size()) + 1, nullptr, 0, client_wait_time(),
                                  reply.data(), &n))
    return 0;
  reply.data()[n] = 0;
  json_object *jso = json_tokener_parse(reply.data());
  if (jso == nullptr) {
    OS_LOG_E("is_error(jso)");
    client_set_error(QK_ERROR_PARSE);
    return 0;
  }
  // Only a JSON integer counts: "ret":"0" or [0] is no acceptance.
  int64_t v = -1;
  json_object_get_field_int_checked(jso, "ret", INT32_MIN, INT32_MAX, 0, -1, &v);
  int ret = int(v);
  json_object_put(jso);
  if (ret != 0) {
    OS_LOG_E("ret != 0");
    client_set_error(ret);
    return 0;
  }
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(l->gps_mu);
    for (auto &id : ids) {
      auto it = std::find(l->gps_ids.begin(), l->gps_ids.end(), id);
      if (subscribe && it == l->gps_ids.end()) l->gps_ids.push_back(id);
      if (!subscribe && it != l->gps_ids.end()) l->gps_ids.erase(it);
    }
  }
  client_obj_release(l);
  return 1;
}

}  // namespace

void client_gps_on_login_tick(netlogin *l) {
  if (l->req_type != CLIENT_REQ_TYPE_GPS || !l->gps_resubscribe) return;
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> g(l->gps_mu);
    ids = l->gps_ids;
  }
  if (ids.empty()) return;
  // Cleared first: a failure of this resubscription (send or its session)
  // sets it again.
  l->gps_resubscribe = false;
  if (!gps_resubscribe(l, ids)) l->gps_resubscribe = true;
}

void client_gps_age_sessions() {
  std::vector<command_session *> done;
  std::vector<handle_qk> again;
  {
    std::lock_guard<std::mutex> g(s_gps.mu);
    for (auto it = s_gps.sessions.begin(); it != s_gps.sessions.end();) {
      uint8_t *data;
      int32_t size;
      int state = command_session_state(it->s, &data, &size);
      if (state == 0 && ++it->tick < kGpsSessionTicks) {
        ++it;
        continue;
      }
      if (state < 0) again.push_back(it->loginfd);
      done.push_back(it->s);
      it = s_gps.sessions.erase(it);
    }
  }
  for (command_session *s : done) free_command_session(s);
  for (handle_qk fd : again) {
    client_object *obj = client_obj_acquire(fd);
    if (obj != nullptr && obj->head.type == CLIENT_NET_TYPE_LOGIN) static_cast<netlogin *>(obj)->gps_resubscribe = true;
    client_obj_release(obj);
  }
}

int client_gps_session_count() {
  std::lock_guard<std::mutex> g(s_gps.mu);
  return int(s_gps.sessions.size());
}

extern "C" {

CLIENT_API int client_sdk_gps_subscribe(handle_qk loginfd, const char dev_ids[][MP_MAX_DEVID_LEN], int count) {
  return gps_change(loginfd, dev_ids, count, true);
}

CLIENT_API int client_sdk_gps_unsubscribe(handle_qk loginfd, const char dev_ids[][MP_MAX_DEVID_LEN], int count) {
  return gps_change(loginfd, dev_ids, count, false);
}

}  // extern "C"
