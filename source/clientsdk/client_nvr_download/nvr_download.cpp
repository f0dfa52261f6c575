// The NVR download commands: their texts, sends and the order's reply.
#include <string.h>

#include <atomic>
#include <string>

#include "client_nvr_download.h"
#include "findfile_internal.h"
#include "findfile_text.h"
#include "json.h"

namespace {

const char kOrderLead[] = "\t\t\t\t\t\t\t\t\t\t  ";
const char kPosLead[] = "\t\t\t\t\t\t\t\t\t\t   ";
const char kStopLead[] = "\t\t\t\t\t\t\t\t\t\t";

// Taken when an order goes out (under os_main_lock, with the send), so two
// orders never carry the same id and an order that never left uses none.
std::atomic<int> client_download_id{0};

bool fail(const char *why, int code) {
  OS_LOG_E("%s", why);
  client_set_error(code);
  return false;
}

std::string num(long long v) {
  return std::to_string(v);
}

std::string esc(const char *field, size_t size) {
  return cmd_json_escape(cmd_field(field, size));
}

const std::string &order_template() {
  static const std::string t = cmd_tokens(kOrderLead, {"{",
                                                       "\"cmd\":\"nvr_download_record\",",
                                                       "\"param\":{",
                                                       "\"client_download_id\":\"%d\",",
                                                       "\"devid\":\"%s\",",
                                                       "\"ch\":%d,",
                                                       "\"storeid\":\"%s\",",
                                                       "\"client_sup_id\":\"%s\",",
                                                       "\"client_sup_ip\":\"%s\",",
                                                       "\"client_sup_port\":\"%d\",",
                                                       "\"dev_sup_id\":\"%s\",",
                                                       "\"filename\":\"%s\",",
                                                       "\"filesize\":\"%d\",",
                                                       "\"module\":\"%d\",",
                                                       "\"start_year\":%d,",
                                                       "\"start_month\":%d,",
                                                       "\"start_day\":%d,",
                                                       "\"start_hour\":%d,",
                                                       "\"start_minute\":%d,",
                                                       "\"start_second\":%d,",
                                                       "\"stop_year\":%d,",
                                                       "\"stop_month\":%d,",
                                                       "\"stop_day\":%d,",
                                                       "\"stop_hour\":%d,",
                                                       "\"stop_minute\":%d,",
                                                       "\"stop_second\":%d,",
                                                       "\"lock_year\":%d,",
                                                       "\"lock_month\":%d,",
                                                       "\"lock_day\":%d,",
                                                       "\"lock_hour\":%d,",
                                                       "\"lock_minute\":%d,",
                                                       "\"lock_second\":%d,",
                                                       "\"lock_level\":%d,",
                                                       "\"is_lock\":%d,",
                                                       "\"file_type\":%d",
                                                       "}",
                                                       "}"});
  return t;
}

std::string order_text(int id, const nvr_download_info &i) {
  const vod_time &a = i.start_time, &b = i.stop_time, &l = i.lock_time;
  return cmd_fill(order_template(), {num(id),
                                     esc(i.devid, sizeof i.devid),
                                     num(i.ch),
                                     esc(i.storeid, sizeof i.storeid),
                                     esc(i.client_sup_id, sizeof i.client_sup_id),
                                     esc(i.client_sup_ip, sizeof i.client_sup_ip),
                                     num(i.client_sup_port),
                                     esc(i.dev_sup_id, sizeof i.dev_sup_id),
                                     esc(i.filename, sizeof i.filename),
                                     num(i.filesize),
                                     num(i.module),
                                     num(a.year),
                                     num(a.month),
                                     num(a.day),
                                     num(a.hour),
                                     num(a.minute),
                                     num(a.second),
                                     num(b.year),
                                     num(b.month),
                                     num(b.day),
                                     num(b.hour),
                                     num(b.minute),
                                     num(b.second),
                                     num(l.year),
                                     num(l.month),
                                     num(l.day),
                                     num(l.hour),
                                     num(l.minute),
                                     num(l.second),
                                     num(i.lock_level),
                                     num(i.is_lock),
                                     num(i.filetype)});
}

std::string session_text(const char *lead, const char *cmd, int id) {
  return cmd_fill(cmd_tokens(lead, {"{", cmd, "\"param\":{", "\"downloadfd\":\"%d\"", "}", "}"}), {num(id)});
}

// Position and stop: sent with a session that is freed at once, since
// nothing waits for their answers here.
int send_no_wait(handle_qk loginfd, const std::string &text) {
  if (loginfd == -1) {
    OS_LOG_E("loginfd == -1");
    return 0;
  }
  if (text.size() >= size_t(MP_MAX_DATA_LEN)) return fail("size >= MP_MAX_DATA_LEN", QK_ERROR_MEM_OUT);
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) return fail("netlogin == NULL", QK_ERROR_BAD_HANDLE);
  client_obj_ref ref(l);
  command_session *s = nullptr;
  int r = findfile_send(l, MODULE_NVR, text, true, &s, QK_ERROR_MEM_OUT);
  if (r == -1) return fail("!send_command_str", QK_ERROR_SEND_CMD);
  if (r == 1) free_command_session(s);
  return r == 1 ? 1 : 0;
}

bool read_string(json_object *p, const char *key, char *field, size_t size, const char *why) {
  const char *v = json_object_get_field_string(p, key);
  if (v == nullptr || strlen(v) >= size) return fail(why, QK_ERROR_PARAM);
  memcpy(field, v, strlen(v) + 1);
  return true;
}

bool read_int(json_object *p, const char *key, int32_t *out, const char *why) {
  *out = json_object_get_field_int(p, key, -1);
  return *out != -1 || fail(why, QK_ERROR_PARAM);
}

bool read_time(json_object *p, const char *key, vod_time *t, const char *why) {
  json_object *o = nullptr;
  if (!json_object_object_get_ex(p, key, &o) || !json_object_is_type(o, json_type_object))
    return fail(why, QK_ERROR_PARAM);
  auto part = [o](const char *k) { return uint16_t(json_object_get_field_int(o, k, -1)); };
  *t = {part("year"), part("month"), part("day"), part("hour"), part("minute"), part("second")};
  return true;
}

bool read_order(json_object *p, nvr_download_info *i) {
  return read_string(p, "devid", i->devid, sizeof i->devid, "devid == NULL") &&
         read_int(p, "ch", &i->ch, "fileinfo.ch == -1") &&
         read_string(p, "storeid", i->storeid, sizeof i->storeid, "storeid == NULL") &&
         read_string(p, "file_name", i->filename, sizeof i->filename, "file_name == NULL") &&
         read_int(p, "size", &i->filesize, "fileinfo.size == -1") &&
         read_time(p, "starttime", &i->start_time, "start_time == NULL") &&
         read_time(p, "endtime", &i->stop_time, "end_time == NULL") &&
         read_int(p, "is_lock", &i->is_lock, "modis_lockule == -1") &&
         (i->is_lock != 1 || read_time(p, "locktime", &i->lock_time, "lock_time == NULL")) &&
         read_int(p, "filetype", &i->filetype, "fileinfo.filetype == -1") &&
         read_string(p, "client_sup_id", i->client_sup_id, sizeof i->client_sup_id, "client_sup_id == NULL") &&
         read_string(p, "client_sup_ip", i->client_sup_ip, sizeof i->client_sup_ip, "client_sup_ip == NULL") &&
         read_int(p, "client_sup_port", &i->client_sup_port, "client_sup_port == -1") &&
         read_string(p, "dev_sup_id", i->dev_sup_id, sizeof i->dev_sup_id, "dev_sup_id == NULL") &&
         read_int(p, "lock_level", &i->lock_level, "fileinfo.lock_level == -1") &&
         read_int(p, "module", &i->module, "fileinfo.module == -1");
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_nvr_download_record(handle_qk loginfd, nvr_download_info info, char *filename) {
  if (filename == nullptr) {
    fail("filename == NULL", QK_ERROR_PARAM);
    return -1;
  }
  if (loginfd == -1) {
    fail("loginfd == -1", QK_ERROR_PARAM);
    return -1;
  }
  if (order_text(client_download_id, info).size() + 16 >= size_t(MP_MAX_DATA_LEN)) {
    fail("size >= MP_MAX_DATA_LEN", QK_ERROR_MEM_OUT);
    return -1;
  }
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    fail("netlogin == NULL", QK_ERROR_BAD_HANDLE);
    return -1;
  }
  client_obj_ref ref(l);
  command_session *s = nullptr;
  os_main_lock();
  int id = client_download_id;
  int sent = findfile_send(l, MODULE_NVR, order_text(id, info), true, &s, QK_ERROR_MEM_OUT);
  if (sent == 1) client_download_id = id + 1;
  os_main_unlock();
  if (sent != 1) {
    if (sent == -1) fail("!send_command_str", QK_ERROR_SEND_CMD);
    return -1;
  }
  std::string reply;
  bool got = findfile_wait(s, client_wait_time(), &reply);
  free_command_session(s);
  if (!got) {
    fail("!wait_for_command_session(session, s_wait_time)", QK_ERROR_RECV_CMD_TIMEOUT);
    return -1;
  }
  json_object *obj = json_tokener_parse(reply.c_str());
  if (obj == nullptr) {
    fail("is_error(obj)", QK_ERROR_PARSE);
    return -1;
  }
  json_object *name = nullptr;
  bool ok = json_object_object_get_ex(obj, "filename", &name) && json_object_is_type(name, json_type_string);
  if (ok) {
    const char *v = json_object_get_string(name);
    size_t n = strnlen(v, NVR_FILENAME_LEN - 1);
    memcpy(filename, v, n);
    filename[n] = 0;
  } else {
    fail("filename == NULL", QK_ERROR_PARSE);
  }
  json_object_put(obj);
  return ok ? id : -1;
}

CLIENT_API int client_sdk_nvr_download_record_ex(handle_qk loginfd, const char *json, int size) {
  if (loginfd == -1 || json == nullptr || size < 0) {
    fail("loginfd == -1 || json == NULL || size < 0", QK_ERROR_PARAM);
    return -1;
  }
  json_object *obj = json_object_from_text_ex(json, strnlen(json, size_t(size)));
  if (obj == nullptr) {
    fail("is_error(obj)", QK_ERROR_PARAM);
    return -1;
  }
  json_object *param = nullptr;
  nvr_download_info info{};
  bool ok = json_object_object_get_ex(obj, "param", &param) && json_object_is_type(param, json_type_object);
  if (!ok) fail("obj_param == NULL", QK_ERROR_PARAM);
  ok = ok && read_order(param, &info);
  json_object_put(obj);
  if (!ok) return -1;
  char filename[NVR_FILENAME_LEN];
  return client_sdk_nvr_download_record(loginfd, info, filename);
}

CLIENT_API int client_sdk_nvr_download_get_pos(handle_qk loginfd, int download_id) {
  return send_no_wait(loginfd, session_text(kPosLead, "\"cmd\":\"nvr_download_get_pos\",", download_id));
}

CLIENT_API int client_sdk_nvr_download_record_stop(handle_qk loginfd, int download_id) {
  return send_no_wait(loginfd, session_text(kStopLead, "\"cmd\":\"nvr_download_stop\",", download_id));
}

}  // extern "C"
