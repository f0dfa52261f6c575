// The command forms and exchanges every NVR export uses.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "client_cfg.h"
#include "cmdkit.h"
#include "json_text.h"
#include "nvr_internal.h"

std::string nvr_esc(const char *text, size_t max) {
  return zov::json_escaped(text, max);
}

void nvr_refuse(const char *why) {
  OS_LOG_E("%s", why);
  client_set_error(QK_ERROR_PARAM);
}

bool nvr_text_fits(const std::string &text, bool set_code) {
  if (text.size() < size_t(MP_MAX_DATA_LEN)) return true;
  OS_LOG_E("size >= MP_MAX_DATA_LEN");
  if (set_code) client_set_error(QK_ERROR_MEM_OUT);
  return false;
}

bool nvr_build(const char *name, json_object *param, std::string *text) {
  json_object *cmd = json_object_new_object();
  if (cmd == nullptr) OS_LOG_F("jso == NULL");
  json_object_object_add(cmd, "cmd", json_object_new_string(name));
  json_object_object_add(cmd, "param", param);
  const char *printed = json_object_to_json_string_ext(cmd, JSON_C_TO_STRING_SPACED);
  bool ok = printed != nullptr;
  if (!ok) {
    OS_LOG_E("jso_str == NULL");
  } else {
    text->assign(printed);
    ok = nvr_text_fits(*text);
  }
  json_object_put(cmd);
  return ok;
}

json_object *nvr_ask(handle_qk loginfd, const std::string &text) {
  std::string reply;
  if (!cmd_send_return(loginfd, text, &reply)) return nullptr;
  json_object *jso = cmd_json_reply(reply);
  if (jso == nullptr) OS_LOG_E("is_error(jso)");
  return jso;
}

int nvr_ask_ret(handle_qk loginfd, const std::string &text) {
  json_object *jso = nvr_ask(loginfd, text);
  if (jso == nullptr) return -1;
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret != 0) OS_LOG_E("ret:%d", ret);
  return ret;
}

bool nvr_transfer(handle_qk loginfd, const std::string &text, int cap, std::string *payload) {
  // The largest reply buffer comes from the heap.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size_t(cap)]);
  if (!buf) OS_LOG_F("recv_buf == NULL");
  int n = client_sdk_cfg_send_buf(loginfd, MODULE_NVR, text.c_str(), int(text.size()) + 1, buf.get(), cap);
  if (n < 0) {
    OS_LOG_E("!client_sdk_cfg_send_buf");
    return false;
  }
  payload->assign(buf.get(), size_t(n));
  return true;
}

void nvr_put_time(json_object *param, const char *prefix, const vod_time &t) {
  static const char *const k_parts[] = {"year", "month", "day", "hour", "minute", "second"};
  const int values[] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  for (int i = 0; i < 6; i++) {
    std::string key = std::string(prefix) + k_parts[i];
    json_object_object_add(param, key.c_str(), json_object_new_int(values[i]));
  }
}
