// Recordings and back recordings: start and stop.
#include <string.h>

#include "cmdkit.h"
#include "nvr_internal.h"

namespace {

// A 1/0 export: 1 when the reply's "ret" is 0.
int ask_flag(handle_qk loginfd, const std::string &text) {
  return nvr_ask_ret(loginfd, text) == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_nvr_start_record_ex2(handle_qk loginfd, const char *devid, const char *dev_sup_id,
                                               const char *client_sup_id, const char *client_sup_ip,
                                               int client_sup_port, int ch, int data_type, int file_type, int time,
                                               char *filename, int package_time, const char *user_data) {
  const char *why = devid == nullptr           ? "devid == NULL"
                    : dev_sup_id == nullptr    ? "dev_sup_id == NULL"
                    : client_sup_id == nullptr ? "client_sup_id == NULL"
                    : filename == nullptr      ? "filename == NULL"
                                               : nullptr;
  if (why != nullptr) {
    nvr_refuse(why);
    return 0;
  }
  using std::to_string;
  std::string text = "{\"cmd\":\"start_record\",\"param\":{\"devid\":\"" + nvr_esc(devid) + "\",\"dev_sup_id\":\"" +
                     nvr_esc(dev_sup_id) + "\",\"client_sup_id\":\"" + nvr_esc(client_sup_id) +
                     "\",\"client_sup_ip\":\"" + nvr_esc(client_sup_ip) +
                     "\",\"client_sup_port\":" + to_string(client_sup_port) + ",\"ch\":" + to_string(ch) +
                     ",\"data_type\":" + to_string(data_type) + ",\"file_type\":" + to_string(file_type) +
                     ",\"time\":" + to_string(time) + ",\"package_time\":" + to_string(package_time) +
                     ",\"user_data\":\"" + nvr_esc(user_data) + "\"}}";
  if (!nvr_text_fits(text)) return 0;
  json_object *jso = nvr_ask(loginfd, text);
  if (jso == nullptr) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  const char *name = json_object_get_field_string(jso, "filename");
  int ok = 0;
  if (ret != 0) {
    OS_LOG_E("ret:%d", ret);
  } else if (name == nullptr) {
    OS_LOG_E("filename == NULL");
  } else if (strlen(name) >= MAX_PATH) {
    OS_LOG_E("strlen(filename) >= MAX_PATH");
  } else {
    memcpy(filename, name, strlen(name) + 1);
    ok = 1;
  }
  json_object_put(jso);
  return ok;
}

CLIENT_API int client_sdk_nvr_start_record_ex(handle_qk loginfd, const char *devid, const char *dev_sup_id,
                                              const char *client_sup_id, const char *client_sup_ip, int client_sup_port,
                                              int ch, int data_type, int file_type, int time, char *filename,
                                              int package_time) {
  return client_sdk_nvr_start_record_ex2(loginfd, devid, dev_sup_id, client_sup_id, client_sup_ip, client_sup_port, ch,
                                         data_type, file_type, time, filename, package_time, nullptr);
}

CLIENT_API int client_sdk_nvr_start_record(handle_qk loginfd, const char *devid, const char *dev_sup_id,
                                           const char *client_sup_id, const char *client_sup_ip, int client_sup_port,
                                           int ch, int data_type, int file_type, int time, char *filename) {
  return client_sdk_nvr_start_record_ex(loginfd, devid, dev_sup_id, client_sup_id, client_sup_ip, client_sup_port, ch,
                                        data_type, file_type, time, filename, NVR_DEFAULT_PACKAGE_TIME);
}

CLIENT_API int client_sdk_nvr_stop_record(handle_qk loginfd, const char *filename) {
  if (filename == nullptr) {
    nvr_refuse("filename == NULL");
    return 0;
  }
  json_object *param = json_object_new_object();
  json_object_object_add(param, "filename", json_object_new_string(filename));
  std::string text;
  if (!nvr_build("stop_record", param, &text)) return 0;
  return ask_flag(loginfd, text);
}

CLIENT_API int client_sdk_nvr_stop_record_ex(handle_qk loginfd, const char *user_data) {
  if (user_data == nullptr) {
    nvr_refuse("user_data == NULL");
    return 0;
  }
  json_object *param = json_object_new_object();
  json_object_object_add(param, "user_data", json_object_new_string(user_data));
  std::string text;
  if (!nvr_build("stop_record_ex", param, &text)) return 0;
  return ask_flag(loginfd, text);
}

CLIENT_API int client_sdk_start_back_record(handle_qk loginfd, const char *uuid, const char *dev_id, int ch,
                                            int file_type, const char *start_time, const char *stop_time,
                                            const char *dev_sup_id, const char *client_sup_id,
                                            const char *client_sup_ip, int client_sup_port, const char *url) {
  netlogin *login = client_login_from_fd(loginfd);
  if (login == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return -1;
  }
  client_obj_release(login);
  const char *why = uuid == nullptr                                           ? "uuid == NULL"
                    : dev_id == nullptr                                       ? "dev_id == NULL"
                    : dev_sup_id == nullptr                                   ? "dev_sup_id == NULL"
                    : client_sup_id == nullptr                                ? "client_sup_id == NULL"
                    : client_sup_ip != nullptr && strlen(client_sup_ip) >= 16 ? "strlen(client_sup_ip) >= 16"
                    : strlen(dev_id) >= NVR_HOST_ID_LEN                       ? "strlen(dev_id) >= 60"
                    : strlen(dev_sup_id) >= NVR_HOST_ID_LEN                   ? "strlen(dev_sup_id) >= 60"
                    : start_time == nullptr                                   ? "start_time == NULL"
                    : stop_time == nullptr                                    ? "stop_time == NULL"
                    : ch == -1                                                ? "ch == -1"
                    : file_type == -1                                         ? "file_type == -1"
                    : client_sup_port == -1                                   ? "client_sup_port == -1"
                    : url == nullptr                                          ? "url == NULL"
                    : strlen(url) >= MAX_PATH                                 ? "strlen(url) >= MAX_PATH"
                                                                              : nullptr;
  if (why != nullptr) {
    nvr_refuse(why);
    return -1;
  }
  json_object *param = json_object_new_object();
  json_object_object_add(param, "uuid", json_object_new_string(uuid));
  json_object_object_add(param, "dev_id", json_object_new_string(dev_id));
  json_object_object_add(param, "dev_sup_id", json_object_new_string(dev_sup_id));
  json_object_object_add(param, "client_sup_id", json_object_new_string(client_sup_id));
  json_object_object_add(param, "client_sup_ip", json_object_new_string(client_sup_ip ? client_sup_ip : ""));
  json_object_object_add(param, "client_sup_port", json_object_new_int(client_sup_port));
  json_object_object_add(param, "ch", json_object_new_int(ch));
  json_object_object_add(param, "file_type", json_object_new_int(file_type));
  json_object_object_add(param, "start_time", json_object_new_string(start_time));
  json_object_object_add(param, "stop_time", json_object_new_string(stop_time));
  json_object_object_add(param, "url", json_object_new_string(url));
  std::string text;
  if (!nvr_build("start_back_record", param, &text)) return -1;
  return nvr_ask_ret(loginfd, text);
}

CLIENT_API int client_sdk_stop_back_record(handle_qk loginfd, const char *uuid) {
  netlogin *login = client_login_from_fd(loginfd);
  if (login == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return -1;
  }
  client_obj_release(login);
  if (uuid == nullptr) {
    nvr_refuse("uuid == NULL");
    return -1;
  }
  json_object *param = json_object_new_object();
  json_object_object_add(param, "uuid", json_object_new_string(uuid));
  std::string text;
  if (!nvr_build("stop_back_record", param, &text)) return -1;
  return nvr_ask_ret(loginfd, text);
}

}  // extern "C"
