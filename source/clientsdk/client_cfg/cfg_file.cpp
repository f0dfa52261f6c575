// The file transfer: a named file in 64,000-byte pieces carried as the extra
// data of send_file commands between start_send_file and stop_send_file.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "cfg_internal.h"
#include "client_internal.h"
#include "cmdkit.h"

using namespace cfgx;

namespace {

// One command with its zero (and a piece as extra data); its reply must say
// "ret" 0.
bool step(handle_qk loginfd, const std::string &text, const uint8_t *piece, int piece_len) {
  if (!printed_fits(text)) return false;
  std::string reply(size_t(MP_MAX_DATA_LEN), '\0');
  int n = MP_MAX_DATA_LEN;
  // The piece length travels as 16 bits, at most 65,535, which a CFG_SEND_FILE_CHUNK of 64,000
  // respects; a larger chunk size would be cut by the cast.
  if (!client_sdk_send_return_ex2(loginfd, text.c_str(), int(text.size()) + 1, piece, uint16_t(piece_len), reply.data(),
                                  &n)) {
    OS_LOG_E("!client_sdk_send_return()");
    return false;
  }
  // Cuts the reply at its first zero, so the parser does not see the terminator or the unused rest
  // of the buffer.
  reply.resize(strnlen(reply.data(), size_t(n)));
  json_object *jso = cmd_json_reply(reply);
  if (jso == nullptr || !json_object_is_type(jso, json_type_object)) {
    if (jso) json_object_put(jso);
    OS_LOG_E("is_error(jso)");
    return false;
  }
  int ret = reply_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret != 0) {
    OS_LOG_E("ret != 0");
    return false;
  }
  return true;
}

}  // namespace

extern "C" CLIENT_API int client_sdk_cfg_send_file(handle_qk loginfd, const char *filename, const void *data,
                                                   int size) {
  if (filename == nullptr) {
    OS_LOG_E("filename == NULL");
    return 0;
  }
  // NULL data is accepted with size 0; then only the start and stop commands go out.
  if (size < 0 || (data == nullptr && size > 0)) {
    OS_LOG_E("size < 0 || data == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // Held until the function returns, so the start, every piece and the stop stay together on this
  // login. Callers must not already hold it.
  transfer_lock lock(loginfd);
  std::string text = "{\"cmd\":\"start_send_file\",\"param\":{";
  put_str(&text, "filename", filename);
  text += "}}";
  if (!step(loginfd, text, nullptr, 0)) return 0;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  // For 150,000 bytes, idx 0 and 1 carry 64,000 each and idx 2 the last 22,000. idx counts pieces,
  // not bytes, and n never passes what is left, so sent ends exactly at size.
  for (int idx = 0, sent = 0; sent < size; idx++) {
    int n = std::min(CFG_SEND_FILE_CHUNK, size - sent);
    char t[64];
    snprintf(t, sizeof t, "{\"cmd\":\"send_file\",\"param\":{\"idx\":%d}}", idx);
    if (!step(loginfd, t, bytes + sent, n)) return 0;
    sent += n;
  }
  // The transfer counts as done only when the stop command is accepted too.
  return step(loginfd, "{\"cmd\":\"stop_send_file\",\"param\":{}}", nullptr, 0) ? 1 : 0;
}
