// The chunked buffer transfer: a request longer than one command goes out in
// pieces behind start_send_buf and send_buf, and the reply comes back in
// pieces through get_ret_buf.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client_cfg.h"
#include "client_internal.h"
#include "json.h"

namespace {

constexpr int CFG_SEND_BUF_CHUNK = 40960;
constexpr int MAX_CMD_BUF_COUNT = 0x500000;

struct reply_view {
  json_object *jso = nullptr;
  const uint8_t *payload = nullptr;
  int payload_len = 0;
  ~reply_view() {
    if (jso) json_object_put(jso);
  }
};

// The JSON text and the bytes behind its zero.
bool split_reply(const std::vector<uint8_t> &buf, int n, reply_view *r) {
  const char *text = reinterpret_cast<const char *>(buf.data());
  size_t len = strnlen(text, size_t(n));
  r->jso = json_tokener_parse(std::string(text, len).c_str());
  if (r->jso == nullptr) {
    OS_LOG_E("is_error(jso)");
    return false;
  }
  if (int(len) + 1 <= n) {
    r->payload = buf.data() + len + 1;
    r->payload_len = n - int(len) - 1;
  }
  return true;
}

// One command: the text, its zero and a piece of the request.
bool exchange(handle_qk loginfd, const std::string &text, const uint8_t *piece, int piece_len,
              std::vector<uint8_t> &reply, int cap, reply_view *r) {
  if (text.size() >= size_t(MP_MAX_DATA_LEN)) {
    OS_LOG_E("size >= MP_MAX_DATA_LEN");
    client_set_error(QK_ERROR_MEM_OUT);
    return false;
  }
  std::vector<uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  if (piece_len > 0) out.insert(out.end(), piece, piece + piece_len);
  reply.resize(size_t(cap));
  int n = cap;
  if (!client_sdk_send_return(loginfd, out.data(), int(out.size()), reply.data(), &n)) {
    OS_LOG_E("!client_sdk_send_return()");
    return false;
  }
  return split_reply(reply, n, r);
}

}  // namespace

extern "C" CLIENT_API int client_sdk_cfg_send_buf_ex(handle_qk loginfd, uint8_t module, const void *data, int size,
                                                     void **out, int *out_size) {
  if (data == nullptr || size < 0 || out == nullptr || out_size == nullptr) {
    OS_LOG_E("filename == NULL");
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  char text[160];
  snprintf(text, sizeof text, "{\"cmd\":\"start_send_buf\",\"param\":{\"module\":%d,\"size\":%d,\"ret_size\":%d}}",
           int(module), size, MAX_CMD_BUF_COUNT);
  int sent = std::min(size, CFG_SEND_BUF_CHUNK);
  std::vector<uint8_t> reply;
  std::vector<uint8_t> result;
  {
    reply_view r;
    if (!exchange(loginfd, text, bytes, sent, reply, MAX_CMD_BUF_COUNT, &r)) return -1;
    int ret = json_object_get_field_int(r.jso, "ret", -1);
    if (ret == -1) {
      OS_LOG_E("ret == -1");
      return -1;
    }
    result.assign(r.payload, r.payload + r.payload_len);
    if (r.payload_len > 0 && ret == r.payload_len) {
      *out_size = int(result.size());
      *out = malloc(result.size());
      if (*out == nullptr) OS_LOG_F("ret_buffer_tmp == NULL");
      memcpy(*out, result.data(), result.size());
      return *out_size;
    }
  }
  for (int idx = 1; sent < size; idx++) {
    snprintf(text, sizeof text, "{\"cmd\":\"send_buf\",\"param\":{\"idx\":%d}}", idx);
    int n = std::min(size - sent, CFG_SEND_BUF_CHUNK);
    reply_view r;
    if (!exchange(loginfd, text, bytes + sent, n, reply, MP_MAX_DATA_LEN, &r)) return -1;
    if (json_object_get_field_int(r.jso, "ret", -1) != 0) {
      OS_LOG_E("ret != 0");
      return -1;
    }
    sent += n;
  }
  for (;;) {
    reply_view r;
    if (!exchange(loginfd, "{\"cmd\":\"get_ret_buf\",\"param\":{}}", nullptr, 0, reply, MP_MAX_DATA_LEN, &r)) return -1;
    int ret = json_object_get_field_int(r.jso, "ret", -1);
    if (ret < 0) {
      OS_LOG_E("ret < 0");
      return -1;
    }
    result.insert(result.end(), r.payload, r.payload + r.payload_len);
    if (ret == 0) break;
  }
  *out_size = int(result.size());
  *out = nullptr;
  if (!result.empty()) {
    *out = malloc(result.size());
    if (*out == nullptr) OS_LOG_F("ret_buffer_tmp == NULL");
    memcpy(*out, result.data(), result.size());
  }
  return *out_size;
}
