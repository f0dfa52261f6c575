// Recorded files: locking, unlocking, deleting, their storage path and the
// extraction of frames.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "cmdkit.h"
#include "nvr_internal.h"

namespace {

constexpr int FRAME_TEXT_LEN = 1024;

std::atomic<int32_t> s_frame_session{0};

// The next session id; INT32_MAX is followed by 0.
int32_t next_frame_session() {
  int32_t cur = s_frame_session.load();
  int32_t next;
  do {
    next = cur == INT32_MAX ? 0 : cur + 1;
  } while (!s_frame_session.compare_exchange_weak(cur, next));
  return next;
}

json_object *span_param(int ch, int filetype, const char *host_id, const vod_time &start, const vod_time &stop) {
  json_object *param = json_object_new_object();
  json_object_object_add(param, "ch", json_object_new_int(ch));
  json_object_object_add(param, "filetype", json_object_new_int(filetype));
  json_object_object_add(param, "host_id", json_object_new_string(host_id));
  nvr_put_time(param, "start_time_", start);
  nvr_put_time(param, "stop_time_", stop);
  return param;
}

int ask(handle_qk loginfd, const char *name, json_object *param) {
  std::string text;
  if (!nvr_build(name, param, &text)) return -1;
  return nvr_ask_ret(loginfd, text);
}

std::string time_text(const vod_time &t) {
  char buf[64];
  snprintf(buf, sizeof buf, "%4d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

void nvr_set_frame_session(int32_t value) {
  s_frame_session = value;
}

extern "C" {

CLIENT_API int client_sdk_nvr_lock_file(handle_qk loginfd, const char *filename, const vod_time *lock_time,
                                        int user_level) {
  if (filename == nullptr || lock_time == nullptr) {
    nvr_refuse("filename == NULL || lock_time == NULL");
    return -1;
  }
  json_object *param = json_object_new_object();
  json_object_object_add(param, "filename", json_object_new_string(filename));
  nvr_put_time(param, "lock_", *lock_time);
  json_object_object_add(param, "user_level", json_object_new_int(user_level));
  return ask(loginfd, "lock_record", param);
}

CLIENT_API int client_sdk_nvr_lock_file_batch(handle_qk loginfd, int ch, int filetype, const vod_time *start_time,
                                              const vod_time *stop_time, const char *host_id, const vod_time *lock_time,
                                              int user_level) {
  if (host_id == nullptr || lock_time == nullptr || start_time == nullptr || stop_time == nullptr || user_level < 0) {
    nvr_refuse("host_id == NULL || lock_time == NULL || start_time == NULL || stop_time == NULL || user_level < 0");
    return -1;
  }
  json_object *param = span_param(ch, filetype, host_id, *start_time, *stop_time);
  nvr_put_time(param, "lock_", *lock_time);
  json_object_object_add(param, "user_level", json_object_new_int(user_level));
  return ask(loginfd, "lock_record_batch", param);
}

CLIENT_API int client_sdk_nvr_unlock_file_batch(handle_qk loginfd, int ch, int filetype, const vod_time *start_time,
                                                const vod_time *stop_time, const char *host_id, int user_level) {
  if (host_id == nullptr || start_time == nullptr || stop_time == nullptr || user_level < 0) {
    nvr_refuse("host_id == NULL || start_time == NULL || stop_time == NULL || user_level < 0");
    return -1;
  }
  json_object *param = span_param(ch, filetype, host_id, *start_time, *stop_time);
  json_object_object_add(param, "user_level", json_object_new_int(user_level));
  return ask(loginfd, "unlock_record_batch", param);
}

CLIENT_API int client_sdk_nvr_unlock_file(handle_qk loginfd, const char *filename, int user_level) {
  if (filename == nullptr) {
    nvr_refuse("filename == NULL");
    return -1;
  }
  json_object *param = json_object_new_object();
  json_object_object_add(param, "filename", json_object_new_string(filename));
  json_object_object_add(param, "user_level", json_object_new_int(user_level));
  return ask(loginfd, "unlock_record", param);
}

CLIENT_API int client_sdk_nvr_delete_rec_by_time(handle_qk loginfd, int ch, int filetype, const vod_time *start_time,
                                                 const vod_time *stop_time, const char *host_id, int delete_lock_file) {
  if (host_id == nullptr || start_time == nullptr || stop_time == nullptr) {
    nvr_refuse("host_id == NULL || start_time == NULL || stop_time == NULL");
    return -1;
  }
  json_object *param = span_param(ch, filetype, host_id, *start_time, *stop_time);
  json_object_object_add(param, "delete_lock_file", json_object_new_int(delete_lock_file));
  return ask(loginfd, "delete_rec_by_time", param);
}

CLIENT_API int client_sdk_nvr_delete_rec_by_file(handle_qk loginfd, const char *filename) {
  if (filename == nullptr) {
    nvr_refuse("filename == NULL");
    return -1;
  }
  json_object *param = json_object_new_object();
  json_object_object_add(param, "filename", json_object_new_string(filename));
  return ask(loginfd, "delete_rec_by_file", param);
}

CLIENT_API int client_sdk_nvr_get_rec_file_path(handle_qk loginfd, const file_info *info, char *file_path) {
  if (info == nullptr || file_path == nullptr) {
    nvr_refuse("file_info == NULL || file_path == NULL");
    return 0;
  }
  const vod_time &a = info->start_time;
  const vod_time &b = info->end_time;
  char nums[512];
  snprintf(nums, sizeof nums,
           "\",\"ch\":%d,\"file_type\":%d,\"start_year\":%d,\"start_month\":%d,\"start_day\":%d,\"start_hour\":%d,"
           "\"start_minute\":%d,\"start_second\":%d,\"stop_year\":%d,\"stop_month\":%d,\"stop_day\":%d,"
           "\"stop_hour\":%d,\"stop_minute\":%d,\"stop_second\":%d}}",
           int32_t(info->ch), int32_t(info->filetype), a.year, a.month, a.day, a.hour, a.minute, a.second, b.year,
           b.month, b.day, b.hour, b.minute, b.second);
  std::string text =
      "{\"cmd\":\"nvr_get_rec_path\",\"param\":{\"devid\":\"" + nvr_esc(info->devid, sizeof info->devid) + nums;
  if (!nvr_text_fits(text)) return 0;
  json_object *jso = nvr_ask(loginfd, text);
  if (jso == nullptr) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  const char *path = json_object_get_field_string(jso, "file_path");
  int ok = 0;
  if (ret != MESS_NVR_ERR_START_SUCCESS) {
    OS_LOG_E("ret != MESS_NVR_ERR_START_SUCCESS, ret:%d", ret);
  } else if (path == nullptr) {
    ok = 1;
  } else if (strlen(path) >= MAX_PATH) {
    OS_LOG_E("strlen(file_path) >= MAX_PATH");
  } else {
    memcpy(file_path, path, strlen(path) + 1);
    ok = 1;
  }
  json_object_put(jso);
  return ok;
}

CLIENT_API int client_sdk_extract_frame_by_file(handle_qk loginfd, const file_info *info, int reserved_ratio) {
  netlogin *login = client_login_from_fd(loginfd);
  if (login == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return -1;
  }
  client_obj_release(login);
  if (info == nullptr) {
    nvr_refuse("file_info == NULL");
    return -1;
  }
  if (reserved_ratio < 0 || reserved_ratio > 4) {
    nvr_refuse("reserved_ratio < 0 || reserved_ratio > 4");
    return -1;
  }
  int32_t session = next_frame_session();
  std::string text = "{\"cmd\":\"extract_frame_by_file\",\"param\":{\"session_id\":" + std::to_string(session) +
                     ",\"filename\":\"" + nvr_esc(info->filename, sizeof info->filename) + "\",\"begin_time\":\"" +
                     time_text(info->start_time) + "\",\"end_time\":\"" + time_text(info->end_time) +
                     "\",\"reserved_ratio\":" + std::to_string(reserved_ratio) + ",\"dev_id\":\"" +
                     nvr_esc(info->devid, sizeof info->devid) + "\",\"ch\":" + std::to_string(int32_t(info->ch)) + "}}";
  if (text.size() >= size_t(FRAME_TEXT_LEN)) {
    OS_LOG_E("size >= 1024");
    client_set_error(QK_ERROR_MEM_OUT);
    return -1;
  }
  char reply[FRAME_TEXT_LEN] = {};
  int n = FRAME_TEXT_LEN;
  if (!client_sdk_send_return(loginfd, text.c_str(), int(text.size()) + 1, reply, &n)) {
    OS_LOG_E("!client_sdk_send_return()");
    return -1;
  }
  json_object *jso = cmd_json_reply(std::string_view(reply, size_t(n)));
  if (jso == nullptr) {
    OS_LOG_E("is_error(jso)");
    return -1;
  }
  int got = cmd_json_int(jso, "session_id", -1);
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret != 0) {
    OS_LOG_E("ret:%d", ret);
    return -1;
  }
  if (got != session) {
    OS_LOG_E("session_id:%d != %d", got, session);
    return -1;
  }
  return session;
}

}  // extern "C"
