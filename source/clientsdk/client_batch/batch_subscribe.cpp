// Subscribe and unsubscribe: the description goes out unchanged as the
// command's "param", parsed when it is JSON, else as a JSON string.
#include <string.h>

#include <string>

#include "client_batch.h"
#include "client_internal.h"
#include "cmdkit.h"
#include "json.h"

namespace {

bool fail(const char *why) {
  OS_LOG_E("%s", why);
  return false;
}

// The command text, NULL-free and shorter than one command.
bool batch_text(const char *cmd, const char *info, std::string *out) {
  json_object *jso = json_object_new_object();
  if (jso == nullptr) OS_LOG_F("jso == NULL");
  json_object *param = json_object_from_text_ex(info, strlen(info));
  if (param == nullptr) param = json_object_new_string(info);
  json_object_object_add(jso, "cmd", json_object_new_string(cmd));
  json_object_object_add(jso, "param", param);
  const char *text = json_object_to_json_string(jso);
  bool ok = text != nullptr;
  if (ok) out->assign(text);
  json_object_put(jso);
  if (!ok) return fail("jso_string == NULL");
  if (out->size() >= size_t(MP_MAX_DATA_LEN)) return fail("size >= MP_MAX_DATA_LEN");
  return true;
}

// The parsed reply of an accepted command ("ret" 0), or NULL.
json_object *batch_exchange(handle_qk loginfd, const char *cmd, const char *info) {
  if (loginfd == -1) return fail("loginfd == (handle_qk)-1"), nullptr;
  if (info == nullptr) return fail("info == NULL"), nullptr;
  std::string text;
  if (!batch_text(cmd, info, &text)) return nullptr;
  std::string reply;
  if (!cmd_send_return(loginfd, text, &reply)) return nullptr;
  json_object *obj = cmd_json_reply(std::string_view(reply.data(), strnlen(reply.data(), reply.size())));
  if (obj == nullptr || !json_object_is_type(obj, json_type_object)) {
    if (obj) json_object_put(obj);
    return fail("is_error(obj)"), nullptr;
  }
  int64_t ret = -1;
  json_object_get_field_int_checked(obj, "ret", INT32_MIN, INT32_MAX, 0, -1, &ret);
  if (ret != 0) {
    json_object_put(obj);
    return fail("ret != 0"), nullptr;
  }
  return obj;
}

// Cancels a subscription the caller is not told about; the failure the
// caller sees is the subscription's, so the code it left is kept.
void cancel(handle_qk loginfd, const char *info, const char *why) {
  int code = client_sdk_get_last_error();
  if (!client_sdk_unsubscribe_to_batch(loginfd, info)) OS_LOG_E("%s", why);
  client_set_error(code);
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_subscribe_to_batch(handle_qk loginfd, const char *info, char *id, int *id_size) {
  if (loginfd != -1 && info != nullptr && (id == nullptr || id_size == nullptr)) {
    OS_LOG_E("id == NULL || id_size == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  json_object *obj = batch_exchange(loginfd, "subscribe", info);
  if (obj == nullptr) return 0;
  json_object *v = nullptr;
  const char *got = nullptr;
  if (json_object_object_get_ex(obj, "id", &v) && json_object_is_type(v, json_type_string) &&
      strlen(json_object_get_string(v)) == size_t(json_object_get_string_len(v)))
    got = json_object_get_string(v);
  int ok = 0;
  if (got == nullptr) {
    fail("id == NULL");
    // Accepted, but with no identifier the caller could name: cancelled, so
    // that a retry does not subscribe twice.
    cancel(loginfd, info, "unsubscribe after a reply without an id failed");
  } else {
    size_t need = strlen(got) + 1;
    if (need <= size_t(*id_size > 0 ? *id_size : 0)) {
      memcpy(id, got, need);
      ok = 1;
    } else {
      OS_LOG_E("strlen(id) + 1 > *id_size");
      // The platform holds the subscription already; without its id the
      // caller could only subscribe again.
      cancel(loginfd, info, "unsubscribe after a refused id failed");
    }
    *id_size = need > size_t(INT32_MAX) ? INT32_MAX : int(need);
  }
  json_object_put(obj);
  return ok;
}

CLIENT_API int client_sdk_unsubscribe_to_batch(handle_qk loginfd, const char *info) {
  json_object *obj = batch_exchange(loginfd, "unsubscribe", info);
  if (obj == nullptr) return 0;
  json_object_put(obj);
  return 1;
}

CLIENT_API int client_sdk_subscribe_to_batch_inquire(handle_qk loginfd, const char *info) {
  return loginfd != -1 && info != nullptr ? 1 : 0;
}

}  // extern "C"
