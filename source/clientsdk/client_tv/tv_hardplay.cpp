// Playback of a recorded file on a TV channel, and its control: told to the
// login's own module, nothing awaited.
#include <json-c/json.h>
#include <stdio.h>
#include <string.h>

#include "tv_internal.h"

namespace {

// A fixed-size text field up to its zero or its end.
json_object *field_text(const char *s, size_t cap) {
  return json_object_new_string_len(s, int(strnlen(s, cap)));
}

std::string time_text(const vod_time &t) {
  char b[64];
  snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return b;
}

// {"cmd":"start_hardplay","param":{...}}; the keys' order is what the TV
// service reads.
json_object *hardplay_object(const tv_hardplay_info &in, int data_type) {
  const record_file_info &f = in.file;
  json_object *obj = json_object_new_object();
  json_object *p = json_object_new_object();
  if (obj == nullptr || p == nullptr) OS_LOG_F("json_object_new_object() == NULL");
  auto num = [p](const char *key, int32_t v) { json_object_object_add(p, key, json_object_new_int(v)); };
  auto text = [p](const char *key, const char *s, size_t cap) { json_object_object_add(p, key, field_text(s, cap)); };
  num("tv_ch", in.tv_ch);
  text("dev_id", in.dev_id, sizeof in.dev_id);
  text("username", in.username, sizeof in.username);
  text("password", in.password, sizeof in.password);
  text("client_sup_id", in.client_sup_id, sizeof in.client_sup_id);
  text("dev_sup_id", in.dev_sup_id, sizeof in.dev_sup_id);
  text("client_sup_ip", in.client_sup_ip, sizeof in.client_sup_ip);
  num("client_sup_port", in.client_sup_port);
  num("filetype", int32_t(f.filetype));
  text("caption", in.caption, sizeof in.caption);
  text("hostcaption", in.hostcaption, sizeof in.hostcaption);
  num("ch", int32_t(f.ch));
  text("filename", f.filename, sizeof f.filename);
  num("size", int32_t(f.size));
  // A start year of 0xFFFF asks for the live edge, "now" minus the seconds.
  std::string start =
      f.start_time.year == 0xFFFF ? "now:" + std::to_string(f.start_time.second) : time_text(f.start_time);
  json_object_object_add(p, "starttime", json_object_new_string(start.c_str()));
  json_object_object_add(p, "endtime", json_object_new_string(time_text(f.end_time).c_str()));
  num("driveno", int32_t(f.driveno));
  num("startcluster", int32_t(f.startcluster));
  text("pbtData", f.pbtData, sizeof f.pbtData);
  num("play_type", in.play_type);
  text("devid", f.devid, sizeof f.devid);
  num("data_type", data_type == 1 ? 1 : 0);
  json_object_object_add(obj, "cmd", json_object_new_string("start_hardplay"));
  json_object_object_add(obj, "param", p);
  return obj;
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_tv_playback3_by_file_ex(handle_qk loginfd, const tv_hardplay_info *info, int data_type) {
  if (loginfd == -1 || info == nullptr) {
    OS_LOG_E("loginfd == -1 || info == NULL");
    return 0;
  }
  // The text holds the device's password: it is sent, never logged.
  std::string text;
  if (!tv_print_object(hardplay_object(*info, data_type), &text)) return 0;
  return tv_send_own(loginfd, text);
}

CLIENT_API int client_sdk_tv_playback2_by_file_ex(handle_qk loginfd, const tv_hardplay_info *info) {
  return client_sdk_tv_playback3_by_file_ex(loginfd, info, 0);
}

CLIENT_API int client_sdk_tv_playback_control(handle_qk loginfd, int tv_ch, int control_code, int param) {
  if (loginfd == -1) {
    OS_LOG_E("loginfd == -1");
    return 0;
  }
  std::string text = "{\"cmd\":\"control_hardplay\",\"param\":{\"tv_ch\":" + tv_num(tv_ch) +
                     ",\"control_code\":" + tv_num(control_code) + ",\"param\":" + tv_num(param) + "}}";
  if (!tv_fits(text, QK_ERROR_MEM_OUT)) return 0;
  return tv_send_own(loginfd, text);
}

}  // extern "C"
