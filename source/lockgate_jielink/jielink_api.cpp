// The platform's API: signing key, device list, gate command, and the
// device states that the platform pushes.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jielink_internal.h"

namespace {

// Talks to the platform over HTTP for one lockgate_server, and answers state queries from pushes
// already received. Device list and gate command go through signed_request, which signs in for an
// appId and key, sends the signed request, wipes the credentials and returns the parsed reply; the
// caller then judges its code and owns the object. The state query sends nothing: it walks the
// DeviceStatus list under that list's lock. Public functions return 1 or 0. Wiping goes through a
// volatile pointer because a compiler may drop plain writes to memory that is about to be
// released.
void wipe(void *p, size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  for (size_t i = 0; i < n; i++) v[i] = 0;
}

// Copies at most 62 characters of text into a 64-byte field.
void copy_field(char (&field)[64], const char *text) {
  // A NULL text leaves the field as it was, so a reply without the text does not clear what the
  // caller put there.
  if (!text) return;
  size_t n = strnlen(text, 62);
  memcpy(field, text, n);
  field[n] = '\0';
}

// Builds the address from the server's ip and port plus a path that starts with a slash. The ip
// array may be filled to its last byte without a terminator, so its length is bounded by the array
// size. No credentials go into the URL, which lets the failure lines log it.
std::string api_url(const lockgate_server *server, const char *path) {
  char url[512];
  snprintf(url, sizeof url, "http://%.*s:%d%s", static_cast<int>(strnlen(server->ip, sizeof server->ip)), server->ip,
           server->port, path);
  return url;
}

// The reply body parsed as UTF-8 JSON; NULL (logged) when it is not. The
// texts stay UTF-8 all the way to the module's reply: a detour through the
// national code page breaks characters whose second byte is a backslash.
json_object *parse_reply(const lib_curl_data &reply) {
  json_tokener *tok = json_tokener_new();
  if (!tok) OS_LOG_F("cvt_result == NULL");
  json_tokener_set_flags(tok, JSON_TOKENER_VALIDATE_UTF8);
  json_object *jso = json_tokener_parse_ex(tok, reply.data, reply.len);
  // The parser stops after the first complete value, so what follows must be checked here:
  // {"code":"0"} with a trailing newline passes, {"code":"0"}x is refused. Setting jso to NULL
  // ends the loop and becomes the result.
  for (size_t i = jso ? json_tokener_get_parse_end(tok) : 0; jso && i < static_cast<size_t>(reply.len); i++) {
    if (!isspace(static_cast<unsigned char>(reply.data[i]))) {
      // more after the value: not a reply of the platform
      json_object_put(jso);
      jso = nullptr;
    }
  }
  json_tokener_free(tok);
  if (!jso) COMM_BURST_E("", "jso_result == NULL || is_error(jso_result): the platform's reply is not JSON");
  return jso;
}

// The first `most` bytes of a text of the platform's reply with the
// configured password taken out: a refusal may repeat the request it
// refused, the sign-in's included. Only what is logged or handed on is
// masked: a reply may be as long as the platform likes. *used: the bytes of
// the text they stand for.
std::string peer_text(const lockgate_server *server, const char *text, size_t most, size_t *used = nullptr) {
  if (used) *used = 0;
  if (!text) return "";
  // The mask call takes C strings, and the configured array may lack a terminator when full, so a
  // terminated copy is made.
  const std::string password(server->password, strnlen(server->password, sizeof server->password));
  const char *secrets[] = {password.c_str()};
  size_t taken = 0;
  char *m = os_mask_secrets_head(text, strlen(text), secrets, 1, most, &taken);
  if (used) *used = taken;
  if (!m) return "";
  std::string out(m);
  free(m);
  return out;
}

// The same, cut for a log line, with the whole length said when it is cut.
std::string peer_log(const lockgate_server *server, const char *text) {
  if (!text) return "(null)";
  constexpr size_t k_most = 200;
  size_t used = 0;
  const std::string head = peer_text(server, text, k_most, &used);
  const size_t len = strlen(text);
  std::string line = comm_log_head_n(head.data(), head.size(), k_most);
  // `used` counts bytes of the original text, while masking can change the length of head, so the
  // cut is detected with `used`. For a 500-byte text without the password, 200 bytes are shown and
  // "... (500 bytes)" follows.
  if (used < len) line += "... (" + std::to_string(len) + " bytes)";
  return line;
}

// Looks at the first character alone: "0" and "0000" are accepted, while "1", an empty text and
// NULL are refusals.
bool code_accepted(const char *code) {
  return code && code[0] == '0';
}

}  // namespace

// Signs in with the configured user and password and copies out the appId and key of the reply,
// which must look like {"code":"0","data":[{"appId":"...","key":"..."}]}. The two buffers are
// written together at the very end, so a return of 0 leaves them untouched.
int lockgate_jielink_get_secret_key(lockgate_server *server, char *appid, int appid_size, char *key, int key_size) {
  if (!server) {
    OS_LOG_E("lockgate_jielink_get_secret_key lockgate_server == NULL");
    return 0;
  }
  if (!appid || !key) {
    OS_LOG_E("appid == NULL || secret_key == NULL");
    return 0;
  }
  if (appid_size <= 0 || key_size <= 0) {
    OS_LOG_E("appid_size(%d) <= 0 || key_size(%d) <=0", appid_size, key_size);
    return 0;
  }
  json_object *body = json_object_new_object();
  if (!body) OS_LOG_F("jso_body == NULL");
  json_object_object_add(
      body, "userName",
      json_object_new_string_len(server->user, static_cast<int>(strnlen(server->user, sizeof server->user))));
  json_object_object_add(body, "password",
                         json_object_new_string_len(
                             server->password, static_cast<int>(strnlen(server->password, sizeof server->password))));
  const char *text = json_object_to_json_string(body);
  std::string url = api_url(server, "/api/internal/sign");
  lib_curl_data reply{};
  // Sent without signature headers, because the key that signing needs is what this request asks
  // for.
  int sent = libcurl_web_service_func(url.c_str(), text, static_cast<int>(strlen(text)), &reply, 1, nullptr);
  // text points into body's own buffer, so body has to live until the request has been sent.
  json_object_put(body);
  // Nothing to free here: when a transfer fails, perform has already released the reply buffer.
  if (!sent) {
    COMM_BURST_E("", "libcurl_web_service_func failed url = %s", url.c_str());
    return 0;
  }
  // A transfer can succeed with an empty body; no buffer is then allocated and data stays NULL.
  if (!reply.data) {
    OS_LOG_E("lib_curl_data.data == NULL");
    return 0;
  }
  json_object *jso = parse_reply(reply);
  // The raw reply holds the key in plain text, so it is overwritten before being freed, even if
  // parsing failed. The parsed object has its own copies of the strings.
  wipe(reply.data, static_cast<size_t>(reply.len));
  jielink_curl_data_free(&reply);
  if (!jso) return 0;
  int ok = 0;
  const char *code = json_object_get_field_string(jso, "code");
  json_object *data = nullptr, *item = nullptr;
  const char *app_id = nullptr, *secret = nullptr;
  if (!code) {
    COMM_BURST_E("", "code == NULL");
  } else if (!code_accepted(code)) {
    const char *msg = json_object_get_field_string(jso, "msg");
    COMM_BURST_E("", "memcmp(%s, 0, 1) != 0; get dev list error msg = %s", peer_log(server, code).c_str(),
                 peer_log(server, msg).c_str());
  } else if (!json_object_object_get_ex(jso, "data", &data) || !json_object_is_type(data, json_type_array)) {
    COMM_BURST_E("", "json_data == NULL || !json_object_is_type(json_data, json_type_array)");
  } else if (json_object_array_length(data) != 1) {
    // An empty array is refused here as well, so element 0 exists for the next check.
    COMM_BURST_E("", "json_object_array_length length[%d]!= 1", static_cast<int>(json_object_array_length(data)));
  } else if (!(item = json_object_array_get_idx(data, 0)) || !json_object_is_type(item, json_type_object)) {
    COMM_BURST_E("", "NULL == jso_item || is_error(jso_item)");
  } else if (!(app_id = json_object_get_field_string(item, "appId"))) {
    COMM_BURST_E("", "app_id == NULL");
  } else if (!(secret = json_object_get_field_string(item, "key"))) {
    COMM_BURST_E("", "key == NULL");
  } else if (strlen(app_id) > static_cast<size_t>(appid_size - 2) ||
             strlen(secret) > static_cast<size_t>(key_size - 2)) {
    // A cut key would only make signatures the platform refuses.
    COMM_BURST_E("", "appId or key longer than %d / %d characters", appid_size - 2, key_size - 2);
  } else {
    // The limit above leaves room for the terminator copied along: with appid_size 64, an appId
    // has at most 62 characters and the copy writes at most 63 bytes.
    memcpy(appid, app_id, strlen(app_id) + 1);
    memcpy(key, secret, strlen(secret) + 1);
    ok = 1;
  }
  // The parsed object still holds the key; it is overwritten in place before the put frees it,
  // also when the key was refused as too long.
  if (secret) wipe(const_cast<char *>(secret), strlen(secret));
  json_object_put(jso);
  return ok;
}

namespace {

// Sends a signed request to `path` of the platform (POST of `body`, or GET
// without one) and parses the reply; NULL (logged) on any failure. The
// credentials never outlive the call.
json_object *signed_request(lockgate_server *server, const char *path, const char *body, const char *no_data_log) {
  // No key is kept between calls, so each call makes two transfers, sign-in and request. Each has
  // its own time limit, 30 seconds by default, so a caller can be held for about a minute.
  jielink_credentials cred{};
  // cred is still zeroed on this failure, since the key is handed over on success alone; there is
  // nothing to wipe before returning.
  if (!lockgate_jielink_get_secret_key(server, cred.appId, sizeof cred.appId, cred.key, sizeof cred.key)) {
    COMM_BURST_E("", "lockgate_jielink_get_secret_key failed");
    return nullptr;
  }
  std::string url = api_url(server, path);
  lib_curl_data reply{};
  int sent =
      jielink_sign_head(url.c_str(), body, body ? static_cast<int>(strlen(body)) : 0, &reply, body ? 1 : 0, &cred);
  // Wiped before the result is looked at, so the failure returns below are covered too.
  wipe(&cred, sizeof cred);
  if (!sent) {
    COMM_BURST_E("", "libcurl_web_service_func failed url = %s", url.c_str());
    return nullptr;
  }
  if (!reply.data) {
    OS_LOG_E("%s", no_data_log);
    return nullptr;
  }
  json_object *jso = parse_reply(reply);
  jielink_curl_data_free(&reply);
  return jso;
}

}  // namespace

// Fetches the device list and adds it to jso_dev_list under "devices"; that object is changed on
// success only. code may be NULL. Otherwise it receives the reply's code, plus msg when the
// platform refuses; if no reply could be parsed it stays as it was.
int lockgate_jielink_get_devlist(lockgate_server *server, json_object *jso_dev_list, http_code *code) {
  if (!server) {
    OS_LOG_E("lockgate_jielink_get_devlist lockgate_server == NULL");
    return 0;
  }
  if (!jso_dev_list) {
    OS_LOG_E("jso_dev_list == NULL || is_error(jso_dev_list)");
    return 0;
  }
  json_object *jso = signed_request(server, "/api/base/devices", nullptr, "lib_curl_data.data == NULL");
  if (!jso) return 0;
  int ok = 0;
  const char *code_text = json_object_get_field_string(jso, "code");
  json_object *data = nullptr, *devices = nullptr;
  if (code) copy_field(code->code, code_text);
  if (!code_accepted(code_text)) {
    const char *msg = json_object_get_field_string(jso, "msg");
    COMM_BURST_E("", "memcmp(%s, 0, 1) != 0; get dev list error msg = %s", peer_log(server, code_text).c_str(),
                 peer_log(server, msg).c_str());
    // msg is handed to the caller, so the password is masked out of it first; 62 is copy_field's
    // own limit.
    if (code && msg) copy_field(code->msg, peer_text(server, msg, 62).c_str());
  } else if (!json_object_object_get_ex(jso, "data", &data) || !data) {
    // A reply with "data": null lands here too, because json-c represents a JSON null as a NULL
    // pointer.
    COMM_BURST_E("", "jso_data == NULL || is_error(jso_data)");
  } else if (!json_object_object_get_ex(data, "devices", &devices) || !json_object_is_type(devices, json_type_array)) {
    COMM_BURST_E("", "jso_devices == NULL || !json_object_is_type(jso_devices, json_type_array)");
  } else {
    // Adding consumes a reference, so an extra one is taken. The array is shared, not copied, and
    // survives the put of the reply below.
    json_object_object_add(jso_dev_list, "devices", json_object_get(devices));
    ok = 1;
  }
  json_object_put(jso);
  return ok;
}

// Asks the platform to operate one gate. A return of 1 means that the platform accepted the
// command by its code. Unlike the device list call, this one requires code; park_id may be NULL.
int lockgate_jielink_control_lockgate(lockgate_server *server, const char *park_id, const char *devce_id,
                                      int open_model, http_code *code) {
  if (!server) {
    OS_LOG_E("lockgate_jielink_control_lockgate lockgate_server == NULL");
    return 0;
  }
  if (!devce_id || !code) {
    OS_LOG_E("devce_id == NULL || http_code == NULL");
    return 0;
  }
  json_object *body = json_object_new_object();
  if (!body) {
    OS_LOG_E("jso_data == NULL || is_error(jso_data)");
    return 0;
  }
  // Without a park id the member is left out rather than sent as null, for example
  // {"deviceId":"A1","openModel":1}.
  if (park_id) json_object_object_add(body, "parkId", json_object_new_string(park_id));
  json_object_object_add(body, "deviceId", json_object_new_string(devce_id));
  json_object_object_add(body, "openModel", json_object_new_int(open_model));
  const char *text = json_object_to_json_string(body);
  if (!text) {
    OS_LOG_E("data == NULL");
    json_object_put(body);
    return 0;
  }
  json_object *jso = signed_request(server, "/api/park/opengate", text,
                                    "lockgate_jielink_control_lockgate lib_curl_data.data == NULL");
  json_object_put(body);
  if (!jso) return 0;
  const char *code_text = json_object_get_field_string(jso, "code");
  // A reply without a code is handled by both calls: copy_field leaves the field alone, and
  // code_accepted reports a refusal.
  copy_field(code->code, code_text);
  int ok = code_accepted(code_text) ? 1 : 0;
  if (!ok) {
    const char *msg = json_object_get_field_string(jso, "msg");
    COMM_BURST_E("", "memcmp(%s, 0, 1) != 0; control lockgate error msg = %s", peer_log(server, code_text).c_str(),
                 peer_log(server, msg).c_str());
    if (msg) copy_field(code->msg, peer_text(server, msg, 62).c_str());
  }
  json_object_put(jso);
  return ok;
}

namespace {

// The zeros are also the answer for a device that no push mentions. A device_status of 0 may
// equally come from the text "52"; device_type tells the two apart, being 22 for a device that was
// found.
struct dev_state {
  int32_t device_status = 0;
  int32_t device_type = 0;
  int32_t deviceio_type = 0;
};

// Translates the platform's status text by exact match. The numbers do not follow the text: "02"
// gives 1 and "01" gives 2. An unknown text such as "1" returns 0 and leaves *status alone.
int parase_dev_status(const char *text, int32_t *status) {
  static const struct {
    const char *text;
    int32_t status;
  } table[] = {{"52", 0}, {"02", 1}, {"01", 2}, {"03", 3}, {"04", 4}};
  for (auto &e : table) {
    if (strcmp(text, e.text) == 0) {
      *status = e.status;
      return 1;
    }
  }
  return 0;
}

// Looks for the device in one pushed array; 1 and *state when found. A
// push may list thousands of devices: entries that are not the one asked
// for, or that are malformed, are counted into one log line, never one each.
int lockgate_jielink_prase_device_status(json_object *arr, const char *guid, dev_state *state) {
  if (!json_object_is_type(arr, json_type_array)) {
    OS_LOG_E("err jielink_prase_device_status is not array");
    return 0;
  }
  size_t n = json_object_array_length(arr), malformed = 0;
  int found = 0;
  for (size_t i = 0; i < n && !found; i++) {
    json_object *item = json_object_array_get_idx(arr, i);
    int type = json_object_get_field_int(item, "deviceType", -1);
    if (type == -1) {
      malformed++;
      continue;
    }
    // Entries of another type are skipped without being counted as malformed.
    if (type != 22) continue;
    const char *device_guid = json_object_get_field_string(item, "deviceGuid");
    if (!device_guid) {
      malformed++;
      continue;
    }
    // Compared before the status is read, so a bad status on some other device is not counted.
    if (strcmp(device_guid, guid) != 0) continue;
    const char *status_text = json_object_get_field_string(item, "deviceStatus");
    int32_t status = 0;
    if (!status_text || !parase_dev_status(status_text, &status)) {
      // The device asked for, but with a status that cannot be read: the search goes on, and a
      // later entry with the same guid can still match.
      malformed++;
      continue;
    }
    int io_type = json_object_get_field_int(item, "deviceIoType", -1);
    // A missing deviceIoType is merely logged; the device counts as found and its deviceio_type is
    // reported as -1.
    if (io_type == -1) COMM_BURST_E("", "err get deviceIoType guid:%s", comm_log_head(guid).c_str());
    state->device_status = status;
    state->device_type = 22;
    state->deviceio_type = io_type;
    found = 1;
  }
  // One line per query, and the queries of a second counted into one.
  if (!found)
    COMM_BURST_E("", "err lockgate_jielink_prase_device_status guid:%s entries:%zu malformed:%zu",
                 comm_log_head(guid).c_str(), n, malformed);
  else if (malformed > 0)
    COMM_BURST_E("", "device status push: %zu of %zu entries before guid:%s malformed", malformed, n,
                 comm_log_head(guid).c_str());
  return found;
}

}  // namespace

// Reports the last known state of a device without contacting the platform. The whole list is
// walked and a later node overrides an earlier one, whereas inside one pushed array the first
// usable entry wins. Returns 1 even when no push names the device, with zeros for the three
// numbers.
int lockgate_get_lockgate_state(lockgate_server *server, const char *guid, json_object *obj, http_code *) {
  if (!server || !guid || !obj) {
    OS_LOG_E("err lockgate_get_lockgate_state param == NULL");
    return 0;
  }
  dev_state state;
  // Held for the whole walk because the arrays still belong to the list nodes. The result is
  // copied into state by value, so the JSON is built after unlocking.
  adt_dlist_lock(DeviceStatus);
  for (adt_dlist_node_t *node = adt_dlist_head(DeviceStatus); node; node = adt_dlist_next(node)) {
    // A node stores a pointer to a json_object pointer, hence the double indirection; the inner
    // pointer may be NULL and is then skipped.
    json_object *arr = *static_cast<json_object **>(adt_dlist_getdata(node));
    dev_state found;
    if (arr && lockgate_jielink_prase_device_status(arr, guid, &found)) state = found;
  }
  adt_dlist_unlock(DeviceStatus);
  json_object_object_add(
      obj, "server_id",
      json_object_new_string_len(server->id, static_cast<int>(strnlen(server->id, sizeof server->id))));
  json_object_object_add(obj, "guid", json_object_new_string(guid));
  json_object_object_add(obj, "device_status", json_object_new_int(state.device_status));
  json_object_object_add(obj, "device_type", json_object_new_int(state.device_type));
  json_object_object_add(obj, "deviceio_type", json_object_new_int(state.deviceio_type));
  return 1;
}
