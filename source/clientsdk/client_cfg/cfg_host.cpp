// Host commands on the login's own module (restart, device scan, router
// reload, alarm control, load figures, queue settings, channel angles) and
// the VOD service's link count, an XML command to module 131.
#include <string.h>

#include <string>

#include "cfg_internal.h"
#include "cfgsdk.h"
#include "client_internal.h"
#include "cmdkit.h"
#include "json.h"

using namespace cfgx;

namespace {

// Logs and hands back result without setting an error code; callers that want one set it
// themselves.
int refuse(const char *why, int result) {
  OS_LOG_E("%s", why);
  return result;
}

// cmd is pasted in unescaped, so it must be a fixed command name. "restart_app" gives
// {"cmd":"restart_app","param":{}}.
std::string printed(const char *cmd) {
  return std::string("{\"cmd\":\"") + cmd + "\",\"param\":{}}";
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_cfg_restart_app(handle_qk loginfd) {
  return send_return_ok(loginfd, printed("restart_app"));
}

CLIENT_API int client_sdk_cfg_restart_dev(handle_qk loginfd) {
  return send_return_ok(loginfd, printed("restart_dev"));
}

CLIENT_API int client_sdk_cfg_restart_network(handle_qk loginfd) {
  return send_return_ok(loginfd, printed("restart_network"));
}

// Only the reply's "ret" is looked at here. The records are read afterwards, one a call, with
// client_sdk_cfg_get_next_dev_info.
CLIENT_API int client_sdk_cfg_get_all_dev_info(handle_qk loginfd) {
  return send_return_ok(loginfd, printed("req_all_dev_info"));
}

// Returns 1 only when info was filled from the reply. A failed send, a nonzero "ret" and a record
// that does not parse all give 0, and the log line tells them apart.
CLIENT_API int client_sdk_cfg_get_next_dev_info(handle_qk loginfd, dev_info *info) {
  if (info == nullptr) return refuse("pDeviceInfoClient == NULL", 0);
  json_object *jso = send_return_json(loginfd, printed("req_next_dev_info"));
  if (jso == nullptr) return 0;
  int ret = reply_int(jso, "ret", -1);
  int ok = 0;
  if (ret != 0) {
    OS_LOG_E("ret != 0");
  } else if (!json_parse_dev_info(jso, info)) {
    OS_LOG_E("!json_parse_dev_info(jso,pDeviceInfoClient)");
  } else {
    ok = 1;
  }
  // Reached on every path after a parsed reply, so the object is released whether or not the
  // record was usable.
  json_object_put(jso);
  return ok;
}

CLIENT_API int client_sdk_cfg_stop_get_all_dev_info(handle_qk loginfd) {
  return send_return_ok(loginfd, printed("stop_req_all_dev_info"));
}

CLIENT_API int client_sdk_cfg_reload_router(handle_qk loginfd, const char *filename) {
  if (filename == nullptr) return refuse("filename == NULL", 0);
  std::string t = "{\"cmd\":\"reload_router\",\"param\":{";
  // The name goes through put_str, so quotes and backslashes in it cannot break the command text.
  put_str(&t, "filename", filename);
  return send_return_ok(loginfd, t + "}}");
}

// Works in two steps: the data is stored under filename through client_sdk_cfg_send_file, then a
// reload command without parameters follows. The file transfer's lock is already released by the
// time the reload goes out.
CLIENT_API int client_sdk_cfg_set_alarm_control(handle_qk loginfd, const char *filename, const void *buf, int len) {
  if (loginfd == -1) return refuse("loginfd == -1", 0);
  // Stricter than the file transfer itself: a NULL buf is refused even when len is 0.
  if (filename == nullptr || buf == nullptr) return refuse("filename == NULL || buf == NULL", 0);
  // The reload is sent only after the whole file was accepted, so the host is not told to load a
  // partial one.
  if (!client_sdk_cfg_send_file(loginfd, filename, buf, len)) return refuse("set_alarm_control - send_file faild!!", 0);
  json_object *jso = send_return_json(loginfd, printed("send_alarm_control_reload"), "is_error(jso_ret)");
  if (jso == nullptr) return 0;
  int ret = reply_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret != 0) return refuse("ret != 0", 0);
  return 1;
}

CLIENT_API int client_sdk_get_sys_use_percent(handle_qk loginfd, int *cpu_use, int *mem_use, int64_t *mem_total_size,
                                              int64_t *disk_total_size, int64_t *disk_free_size, int *handle_count,
                                              char *system_type) {
  if (loginfd == -1) return refuse("loginfd == -1", 0);
  if (cpu_use == nullptr || mem_use == nullptr || mem_total_size == nullptr || disk_total_size == nullptr ||
      disk_free_size == nullptr || handle_count == nullptr || system_type == nullptr)
    return refuse(
        "cpu_use==NULL || mem_use==NULL || mem_total_size==NULL || disk_total_size==NULL || disk_free_size==NULL || "
        "handle_count==NULL || system_type==NULL",
        0);
  json_object *jso = send_return_json(loginfd, printed("get_sys_per_ex"));
  if (jso == nullptr) return 0;
  json_object *param = nullptr;
  // param is borrowed from jso, and so is the system_type text below; both stay valid only until
  // jso is released.
  if (!json_object_object_get_ex(jso, "param", &param) || !json_object_is_type(param, json_type_object)) {
    json_object_put(jso);
    return refuse("is_error(jso_param)", 0);
  }
  const char *type = reply_text(param, "system_type");
  // The caller's system_type buffer must hold CFG_SYSTEM_TYPE_LEN bytes, and the longest accepted
  // text is one shorter to leave room for its zero. Checking before the first output is written
  // leaves all of them untouched on refusal.
  if (type != nullptr && strlen(type) >= CFG_SYSTEM_TYPE_LEN) {
    json_object_put(jso);
    return refuse("strlen(system_type) >= CFG_SYSTEM_TYPE_LEN", 0);
  }
  int64_t sizes[3];
  const char *keys[] = {"mem_total_size", "disk_total_size", "disk_free_size"};
  // These three use the full 64-bit range because reply_int stops at int32: a size above
  // 2,147,483,647 would not fit.
  for (int i = 0; i < 3; i++) json_object_get_field_int_checked(param, keys[i], INT64_MIN, INT64_MAX, 0, -1, &sizes[i]);
  *cpu_use = reply_int(param, "cpu_use", -1);
  *mem_use = reply_int(param, "mem_use", -1);
  *mem_total_size = sizes[0];
  *disk_total_size = sizes[1];
  *disk_free_size = sizes[2];
  *handle_count = reply_int(param, "handle_count", -1);
  // A reply without system_type still succeeds and leaves the caller's buffer as it was, so it
  // should be initialised before the call. The plain integer figures become -1 when missing.
  if (type != nullptr) memcpy(system_type, type, strlen(type) + 1);
  json_object_put(jso);
  return 1;
}

CLIENT_API int client_sdk_update_msg_proxy_mq_config(handle_qk loginfd, const char *content) {
  if (content == nullptr) {
    OS_LOG_E("param == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  json_object *jso = json_object_new_object();
  if (jso == nullptr) OS_LOG_F("jso == NULL");
  json_object *param = json_object_new_object();
  if (param == nullptr) OS_LOG_F("jso_param == NULL");
  json_object_object_add(jso, "cmd", json_object_new_string("update_msg_proxy_mq_config"));
  // Building the text with json-c escapes whatever content holds, so it need not be JSON itself.
  json_object_object_add(param, "content", json_object_new_string(content));
  // The add hands param over to jso, so the single json_object_put below frees both.
  json_object_object_add(jso, "param", param);
  std::string text;
  bool ok = serialise(jso, "so_string == NULL", &text);
  json_object_put(jso);
  if (!ok) return 0;
  // Caught here, ahead of the same limit in send_return_json, so content that is too long gives 0
  // without an error code.
  if (text.size() >= size_t(MP_MAX_DATA_LEN)) return refuse("size >= MP_MAX_DATA_LEN", 0);
  return send_return_ok(loginfd, text);
}

CLIENT_API int client_sdk_cfg_get_channels_angle(handle_qk loginfd, const char *str_ch_list) {
  if (str_ch_list == nullptr) return refuse("str_ch_list == NULL", 0);
  // The list is pasted into the command as it stands, so it must be exactly one complete JSON
  // value; a stray brace or comma would change the command around it. [1,2] gives "param":[1,2].
  if (!cmd_json_is_one_value(str_ch_list)) {
    OS_LOG_E("str_ch_list is not one JSON value");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // Returns only whether the command was accepted; no angles are handed back through this call.
  return send_return_ok(loginfd, std::string("{\"cmd\":\"get_channels_angle\",\"param\":") + str_ch_list + "}");
}

CLIENT_API int client_sdk_get_vod_link_num(handle_qk loginfd, int type, int *link_num) {
  if (loginfd == -1) return refuse("loginfd == -1", 0);
  if (link_num == nullptr) return refuse("link_num == NULL", 0);
  cmd_xml x("get_vod_link_num", cmd_lead(1, 0));
  x.num("type", type);
  if (!x.finish()) return 0;
  std::string reply;
  // Goes to the VOD module by an explicit route, not through send_return_json like the JSON
  // commands above, and waits for at most the client's configured time.
  if (!cmd_exchange(loginfd, cmd_route{MODULE_VOD}, x.str(), client_wait_time(), &reply)) return 0;
  cmd_xml_reply r;
  if (!r.parse(reply, "get_vod_link_num"))
    return refuse("!deal_with_get_vod_link_num(session->data, session->size, &success, link_num)", 0);
  // A reply can parse and still report failure, so its status is checked before the number is
  // read. The result is 1 only when link_num could be stored as well.
  if (!r.ok()) return 0;
  return cmd_xml_store_ints(r.root(), {{"link_num", link_num}}) ? 1 : 0;
}

}  // extern "C"
