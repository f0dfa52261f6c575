// Status texts: the video server's channel states passed on as they come,
// and the merged report of the video-server, NVR and TV services.
#include <string.h>

#include <memory>
#include <string>

#include "cfg_internal.h"
#include "client_internal.h"
#include "cmdkit.h"

using namespace cfgx;

namespace {

// The reply text of one status query (up to its zero, if it has one).
bool status_text(handle_qk fd, uint8_t module, const char *text, char *buf, std::string_view *out) {
  // The length includes the terminating zero, so the service receives a complete C string. The
  // return value is the number of reply bytes, or -1.
  int n = client_sdk_cfg_send_buf(fd, module, text, int(strlen(text)) + 1, buf, MAX_CMD_BUF_COUNT);
  if (n == -1) {
    OS_LOG_E("ret_send == -1");
    return false;
  }
  // The reply need not end in a zero, so the search stops after n bytes. A reply of 4 bytes 'a',
  // 'b', 0, 'x' gives a length of 2; an empty one gives 0 and is refused. The view set below
  // points into buf, so it holds only until buf is reused or freed.
  size_t len = strnlen(buf, size_t(n));
  if (len == 0) {
    OS_LOG_E("strlen(recv_buf) == 0");
    return false;
  }
  *out = std::string_view(buf, len);
  return true;
}

// The parsed reply of one status query, or NULL.
json_object *status_json(handle_qk fd, uint8_t module, const char *text, char *buf, const char *parse_fail) {
  // The view lives only until the parse below. The caller owns the returned object and must
  // release it or add it to another one.
  std::string_view reply;
  if (!status_text(fd, module, text, buf, &reply)) return nullptr;
  json_object *jso = cmd_json_reply(reply);
  if (jso == nullptr) OS_LOG_E("%s", parse_fail);
  return jso;
}

// The nothrow form gives null instead of an exception, so a failed allocation is logged. The owner
// frees the buffer on each return path of the callers.
std::unique_ptr<char[]> reply_buffer() {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[MAX_CMD_BUF_COUNT]);
  if (!buf) OS_LOG_F("recv_buf == NULL");
  return buf;
}

const char kChannelStatus[] = "{\"cmd\":\"get_all_ch_online_status\"}";

}  // namespace

extern "C" {

CLIENT_API int client_sdk_vs_get_all_channel_status_from_json(handle_qk loginfd, char *buf, int size) {
  if (buf == nullptr) {
    OS_LOG_E("data == NULL");
    return 0;
  }
  std::unique_ptr<char[]> recv = reply_buffer();
  std::string_view text;
  if (!status_text(loginfd, MODULE_VS, kChannelStatus, recv.get(), &text)) return 0;
  // The negative test comes first, since a negative size cast to size_t would be huge and pass.
  // One byte is kept for the zero: a text of 10 characters needs a size of 11. The caller's buffer
  // is untouched on failure.
  if (size < 0 || size_t(size) < text.size() + 1) {
    OS_LOG_E("size < strlen(recv_buf) + 1");
    return 0;
  }
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return 1;
}

CLIENT_API int client_sdk_get_all_status_from_json(handle_qk loginfd, char *buf, int size) {
  if (buf == nullptr) {
    OS_LOG_E("data == NULL");
    return 0;
  }
  std::unique_ptr<char[]> recv = reply_buffer();
  json_object *report = json_object_new_object();
  if (report == nullptr) OS_LOG_F("is_error(jso)");
  json_object *vs = status_json(loginfd, MODULE_VS, kChannelStatus, recv.get(), "is_error(jso_vs)");
  // The video server's part is required: without it there is no report, and the other services are
  // not asked.
  if (vs == nullptr) {
    OS_LOG_E("vs_get_all_ch_online_status() failed");
    json_object_put(report);
    return 0;
  }
  json_object_object_add(report, "vs", vs);
  json_object *nvr = json_object_new_object();
  if (nvr == nullptr) OS_LOG_F("is_error(jso_nvr)");
  // nvr now belongs to report but stays usable as a place to add "record" and "disk". It must not
  // be released on its own.
  json_object_object_add(report, "nvr", nvr);
  struct part {
    json_object *into;
    const char *key;
    uint8_t module;
    const char *text;
    const char *parse_fail;
    const char *failed;
  } parts[] = {
      {nvr, "record", MODULE_NVR, "{\"cmd\":\"get_all_rec_channel_status\",\"param\":{}}", "is_error(jso_nvr_record)",
       "nvr_get_all_rec_channel_status() failed"},
      {nvr, "disk", MODULE_NVR, "{\"cmd\":\"get_disk_status\",\"param\":{}}", "is_error(jso_nvr_disk)",
       "nvr_get_disk_status() failed"},
      {report, "tv", MODULE_TV, "{\"cmd\":\"get_all_decoder_online_status\",\"param\":{}}", "is_error(jso_tv)",
       "tv_get_all_decoder_online_status() failed"},
  };
  // The queries run one after another through the same receive buffer, each parsed before the next
  // overwrites it. A part that fails is logged and its key left out, so "nvr" may be an empty
  // object and the call still return 1.
  for (const part &p : parts) {
    json_object *v = status_json(loginfd, p.module, p.text, recv.get(), p.parse_fail);
    if (v == nullptr) {
      OS_LOG_E("%s", p.failed);
      continue;
    }
    json_object_object_add(p.into, p.key, v);
  }
  std::string text;
  bool ok = serialise(report, "jso_string == NULL", &text);
  json_object_put(report);
  if (!ok) return 0;
  if (size < 0 || size_t(size) < text.size() + 1) {
    OS_LOG_E("size < strlen(jso_string) + 1");
    return 0;
  }
  // Clears the whole caller buffer, which also supplies the terminating zero, as the check above
  // leaves at least one byte after the text.
  memset(buf, 0, size_t(size));
  memcpy(buf, text.data(), text.size());
  return 1;
}

}  // extern "C"
