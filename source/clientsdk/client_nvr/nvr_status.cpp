// Recording state: the NVR service's channel, disk and remaining-time
// reports through the chunked transfer, and one channel's state and record
// template from the NVR service or a video server.
#include <string.h>

#include <algorithm>

#include "cfgsdk.h"
#include "client_vs_config.h"
#include "cmdkit.h"
#include "nvr_internal.h"

namespace {

constexpr int ALL_STATUS_BUF = 5242880;
constexpr int SERVER_TYPE_VS = 1;
constexpr int SERVER_TYPE_NVR = 136;

// The payload of a status query as JSON: an array for the channel and disk
// reports. NULL when the transfer or the reply fails.
json_object *query(handle_qk loginfd, const std::string &text, int cap, bool array) {
  std::string payload;
  if (!nvr_transfer(loginfd, text, cap, &payload)) return nullptr;
  json_object *jso = cmd_json_reply(payload);
  if (jso == nullptr) {
    OS_LOG_E("is_error(jso)");
    return nullptr;
  }
  if (array && !json_object_is_type(jso, json_type_array)) {
    OS_LOG_E("!json_object_is_type(jso, json_type_array)");
    json_object_put(jso);
    return nullptr;
  }
  return jso;
}

int channel_query(handle_qk loginfd, const std::string &text, int cap, nvr_rec_channel_status *records, int count) {
  json_object *jso = query(loginfd, text, cap, true);
  if (jso == nullptr) return -1;
  int n = json_parse_rec_channel_status(jso, records, count);
  json_object_put(jso);
  return n;
}

bool login_known(handle_qk loginfd) {
  netlogin *login = client_login_from_fd(loginfd);
  if (login == nullptr) return false;
  client_obj_release(login);
  return true;
}

// The login's service answers with a JSON text; the reply as received, with
// zero bytes after its end, and its parsed object. False when the send
// fails or the reply is no JSON.
bool ask_raw(handle_qk loginfd, const std::string &text, std::string *reply, json_object **jso) {
  if (!cmd_send_return(loginfd, text, reply)) return false;
  *jso = cmd_json_reply(*reply);
  if (*jso == nullptr) {
    OS_LOG_E("is_error(jso)");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_nvr_get_rec_channel_status_by_chid(handle_qk loginfd, const char *host_id, int ch,
                                                             nvr_rec_channel_status *records, int count) {
  if (records == nullptr || host_id == nullptr || ch == -1) {
    OS_LOG_E("records == NULL || host_id == NULL || ch == -1");
    return -1;
  }
  std::string text = "{\"cmd\":\"get_rec_channel_record_by_chid\",\"param\":{\"host_id\":\"" + nvr_esc(host_id) +
                     "\",\"ch\":\"" + std::to_string(ch) + "\"}}";
  if (!nvr_text_fits(text)) return -1;
  return channel_query(loginfd, text, MP_MAX_DATA_LEN, records, count);
}

CLIENT_API int client_sdk_nvr_get_rec_channel_status_by_devid(handle_qk loginfd, const char *host_id,
                                                              nvr_rec_channel_status *records, int count) {
  if (records == nullptr || host_id == nullptr) {
    OS_LOG_E("records == NULL || host_id == NULL");
    return -1;
  }
  std::string text =
      "{\"cmd\":\"get_rec_channel_record_by_devid\",\"param\":{\"host_id\":\"" + nvr_esc(host_id) + "\",}}";
  if (!nvr_text_fits(text)) return -1;
  return channel_query(loginfd, text, MP_MAX_DATA_LEN, records, count);
}

CLIENT_API int client_sdk_nvr_get_all_rec_channel_status(handle_qk loginfd, nvr_rec_channel_status *records,
                                                         int count) {
  if (records == nullptr) {
    OS_LOG_E("records == NULL");
    return -1;
  }
  return channel_query(loginfd, "{\"cmd\":\"get_all_rec_channel_status\",\"param\":{}}", ALL_STATUS_BUF, records,
                       count);
}

CLIENT_API int client_sdk_nvr_get_disk_status(handle_qk loginfd, nvr_disk_status *disks, int count) {
  if (disks == nullptr) {
    OS_LOG_E("disks == NULL");
    return -1;
  }
  json_object *jso = query(loginfd, "{\"cmd\":\"get_disk_status\",\"param\":{}}", MP_MAX_DATA_LEN, true);
  if (jso == nullptr) return -1;
  int n = json_parse_disk_status(jso, disks, count);
  json_object_put(jso);
  return n;
}

CLIENT_API int client_sdk_nvr_get_disk_remain_time(handle_qk loginfd) {
  if (!login_known(loginfd)) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return -1;
  }
  json_object *jso = query(loginfd, "{\"cmd\":\"get_disk_remain_time\",\"param\":{}}", MP_MAX_DATA_LEN, false);
  if (jso == nullptr) return -1;
  int remain = json_parse_remain_time(jso);
  json_object_put(jso);
  return remain;
}

CLIENT_API int client_sdk_get_rec_channel_status_by_chid(handle_qk loginfd, const char *host_id, int ch,
                                                         int server_type, cfg_channel_rec_status *status) {
  if (status == nullptr || host_id == nullptr || ch < 0) {
    OS_LOG_E("status == NULL || host_id == NULL || ch < 0");
    return 0;
  }
  // The caller's record keeps the id with its zero.
  if (strlen(host_id) >= NVR_HOST_ID_LEN) {
    nvr_refuse("strlen(host_id) >= MP_MAX_DEVID_LEN");
    return 0;
  }
  if (!login_known(loginfd)) return 0;
  int is_rec = 0;
  int rec_error_type = -1;
  switch (server_type & 0xFFFF) {
    case SERVER_TYPE_NVR: {
      std::string text = "{\"cmd\":\"get_rec_channel_record_by_chid\",\"param\":{\"host_id\":\"" + nvr_esc(host_id) +
                         "\",\"ch\":\"" + std::to_string(ch) + "\"}}";
      if (!nvr_text_fits(text, false)) return 0;
      std::string reply;
      json_object *jso = nullptr;
      if (!ask_raw(loginfd, text, &reply, &jso)) return 0;
      int ret = cmd_json_int(jso, "ret", -1);
      is_rec = cmd_json_int(jso, "is_rec", 0);
      rec_error_type = cmd_json_int(jso, "rec_error_type", -1);
      json_object_put(jso);
      if (ret == -1) {
        OS_LOG_E("ret == -1");
        return 0;
      }
      break;
    }
    case SERVER_TYPE_VS: {
      cfg_channel_rec_status req = {};
      req.ch = ch;
      uint8_t record[CFG_CHANNEL_REC_STATUS_LEN];
      cfg_channel_rec_status_put(record, &req);
      if (!client_sdk_get_config(loginfd, CFG_TYPE_CHANNEL_REC_STATUS, record, sizeof record)) {
        OS_LOG_E("!client_sdk_get_config");
        return 0;
      }
      cfg_channel_rec_status_get(record, &req);
      is_rec = req.is_rec;
      rec_error_type = req.rec_error_type;
      break;
    }
    default:
      return 0;
  }
  memset(status, 0, sizeof *status);
  status->is_rec = is_rec;
  status->rec_error_type = rec_error_type;
  status->ch = ch;
  memcpy(status->host_id, host_id, strlen(host_id) + 1);
  return 1;
}

CLIENT_API int client_sdk_get_rec_templates(handle_qk loginfd, const char *host_id, int ch, int weekday,
                                            int server_type, void *templ) {
  if (host_id == nullptr || ch < 0 || templ == nullptr) {
    OS_LOG_E("host_id == NULL || ch < 0 || template == NULL");
    return 0;
  }
  if (!login_known(loginfd)) return 0;
  uint16_t day = uint16_t(weekday);
  if ((server_type & 0xFFFF) == SERVER_TYPE_VS) {
    record_template req = {};
    req.ch = ch;
    req.weekday = day;
    uint8_t record[RECORD_TEMPLATE_LEN];
    record_template_put(record, &req);
    if (!client_sdk_get_config(loginfd, CFG_TYPE_RECORD_TEMPLATE, record, sizeof record)) {
      OS_LOG_E("!client_sdk_get_config");
      return 0;
    }
    record_template_get(record, &req);
    memcpy(templ, req.templ, NVR_TEMPLATE_LEN);
    return 1;
  }
  std::string text = "{\"cmd\":\"get_record_template\",\"param\":{\"host_id\":\"" + nvr_esc(host_id) +
                     "\",\"ch\":" + std::to_string(ch) + ",\"weekday\":" + std::to_string(day) + "}}";
  if (!nvr_text_fits(text, false)) return 0;
  std::string reply;
  json_object *jso = nullptr;
  if (!ask_raw(loginfd, text, &reply, &jso)) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret != 0) {
    OS_LOG_E("ret:%d", ret);
    return 0;
  }
  // The reply text as received, zero bytes after its end.
  reply.resize(std::max(reply.size(), size_t(NVR_TEMPLATE_LEN)), '\0');
  memcpy(templ, reply.data(), NVR_TEMPLATE_LEN);
  return 1;
}

}  // extern "C"
