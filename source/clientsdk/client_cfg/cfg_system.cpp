// The platform system service (135): stop, clock, account, adapters, media
// server, links, router, CMS, GPS, DSM, Oracle and Tomcat, all through the
// buffer transfer. The GPS and DSM settings also go to modules 2 and 1.
#include <string.h>

#include <string>

#include "cfg_internal.h"
#include "cfgsdk.h"
#include "cfgsdk_field.h"
#include "client_internal.h"
#include "cmdkit.h"

using namespace cfgx;

namespace {

// Logged when the transfer fails. It is the default of sys_reply and sys_set, so only commands
// with a different text pass one.
const char kSendFail[] = "!client_sdk_cfg_send_buf(loginfd,module, send_data, size + 1, recv_data,recv_size)";

// Only logs and returns the given value; the error code stays as it was. Functions that need a
// code set it themselves, as client_sdk_cfg_change_sys_time does.
int refuse(const char *why, int result) {
  OS_LOG_E("%s", why);
  return result;
}

// A text field of a caller's record, checked with CFG_ENDED before the text
// is built: a field that fills its array has no end the service could agree
// on, and cutting it would send another text.
void put_field(std::string *out, const char *key, const char *field, size_t cap) {
  out->push_back('"');
  out->append(key);
  out->append("\":\"");
  cmd_json_escape(out, std::string_view(field, strnlen(field, cap)));
  out->push_back('"');
}

// Writes the number without quotes, so an interval of 30 becomes "interval":30. Like put_field it
// adds no comma; the caller puts one between members.
void put_num(std::string *out, const char *key, long long v) {
  out->push_back('"');
  out->append(key);
  out->append("\":");
  out->append(std::to_string(v));
}

// The member's name becomes the JSON key, so renaming a member of one of these records changes
// what is sent. The member has to be an array: for a pointer, sizeof would give the pointer's size
// instead of the field's capacity.
#define FIELD(out, rec, name) put_field(out, #name, (rec)->name, sizeof((rec)->name))

// Leaves the root and "param" open, so the user must append two closing braces after the members:
// printed("stop_app") + "}}" is {"cmd":"stop_app","param":{}}. cmd is not escaped and has to be a
// plain literal.
std::string printed(const char *cmd) {
  return std::string("{\"cmd\":\"") + cmd + "\",\"param\":{";
}

// The reply of a service command whose "ret" is 0, or NULL (a non-zero
// "ret" left as the thread's code).
json_object *sys_reply(handle_qk fd, uint8_t module, const std::string &text, const char *send_fail = kSendFail,
                       const char *parse_fail = "is_error(jso)") {
  // The size test applies to texts built through json-c as well, since sys_set also comes through
  // here. A text that does not fit is never sent.
  if (!printed_fits(text)) return nullptr;
  json_object *jso = set_reply(fd, module, text, send_fail, parse_fail);
  if (jso == nullptr) return nullptr;
  // ret is copied out before the release below. A reply with ret 0 is passed on and becomes the
  // caller's to release; one with ret 5 is released here, and 5 becomes the error code.
  int ret = reply_int(jso, "ret", -1);
  if (ret == 0) return jso;
  json_object_put(jso);
  client_set_error(ret);
  OS_LOG_E("ret != 0");
  return nullptr;
}

// For commands whose reply matters only for its "ret": the body is dropped and the result is 1 or
// 0.
int sys_set(handle_qk fd, uint8_t module, const std::string &text, const char *send_fail = kSendFail,
            const char *parse_fail = "is_error(jso)") {
  json_object *jso = sys_reply(fd, module, text, send_fail, parse_fail);
  if (jso == nullptr) return 0;
  json_object_put(jso);
  return 1;
}

// A get whose reader fills the caller's record: 1, or 0 (reader_fail logged).
template <class F>
int sys_get(handle_qk fd, const char *cmd, const char *reader_fail, F reader) {
  json_object *jso = sys_reply(fd, MODULE_SYS, printed(cmd) + "}}");
  if (jso == nullptr) return 0;
  // The reader has to copy what it needs, because the reply is released right after it. It reports
  // success as non-zero.
  int ok = reader(jso);
  json_object_put(jso);
  if (!ok) OS_LOG_E("%s", reader_fail);
  return ok ? 1 : 0;
}

// Copies a reply text into a caller buffer of cap bytes; the whole text or
// nothing.
bool copy_reply_text(json_object *jso, const char *key, char *dst, size_t cap) {
  const char *v = reply_text(jso, key);
  if (v == nullptr) {
    OS_LOG_E("%s == NULL", key);
    return false;
  }
  // cap counts the terminating zero, so a buffer of 8 takes at most 7 characters. A longer text is
  // refused, not cut.
  if (!cmd_copy_text(dst, cap, v)) {
    OS_LOG_E("strlen(%s) >= %zu", key, cap);
    return false;
  }
  return true;
}

bool gps_ended(const gps_info *info) {
  return CFG_ENDED(info, url);
}

// Covers the text fields only; enabled and port are numbers and need no end. Must run before
// dsm_text, where a field without a zero would be sent cut at its array size.
bool dsm_ended(const dsm_info *info) {
  return CFG_ENDED(info, username) && CFG_ENDED(info, password) && CFG_ENDED(info, ip);
}

// One text for both the system and the GPS module. A url of "u" with an interval of 30 gives
// {"cmd":"gps_info","param":{"url":"u","interval":30}}.
std::string gps_text(const gps_info *info) {
  std::string t = printed("gps_info");
  FIELD(&t, info, url);
  t += ',';
  put_num(&t, "interval", info->interval);
  return t + "}}";
}

// Shared by the system and video-server setters, so a change to the members reaches both services.
std::string dsm_text(const dsm_info *info) {
  std::string t = printed("dsm_info");
  put_num(&t, "enabled", info->enabled);
  t += ',';
  FIELD(&t, info, username);
  t += ',';
  FIELD(&t, info, password);
  t += ',';
  FIELD(&t, info, ip);
  t += ',';
  put_num(&t, "port", info->port);
  return t + "}}";
}

std::string operate_text(const char *cmd, int operate_type) {
  std::string t = printed(cmd);
  put_num(&t, "operate_type", operate_type);
  return t + "}}";
}

// Returns the service's "status" as it comes. -1 also stands for a failed request or a non-zero
// "ret", in which case sys_reply has left that "ret" as the error code.
int status_get(handle_qk fd, const char *cmd) {
  json_object *jso = sys_reply(fd, MODULE_SYS, printed(cmd) + "}}");
  if (jso == nullptr) return -1;
  int status = reply_int(jso, "status", -1);
  json_object_put(jso);
  return status;
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_cfg_stop_app(handle_qk loginfd) {
  return sys_set(loginfd, MODULE_SYS, printed("stop_app") + "}}");
}

CLIENT_API int client_sdk_cfg_stop_dev(handle_qk loginfd) {
  return sys_set(loginfd, MODULE_SYS, printed("stop_dev") + "}}");
}

CLIENT_API int client_sdk_cfg_change_sys_time(handle_qk loginfd, const char *date, const char *time) {
  // Sets QK_ERROR_PARAM, which the other null checks in this group do not. The two texts are not
  // checked for format.
  if (date == nullptr || time == nullptr) {
    OS_LOG_E("date == NULL || time == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  std::string t = printed("sys_time");
  put_str(&t, "date", date);
  t += ',';
  put_str(&t, "time", time);
  return sys_set(loginfd, MODULE_SYS, t + "}}");
}

CLIENT_API int client_sdk_cfg_set_user_info(handle_qk loginfd, const char *username, const char *old_password,
                                            const char *new_password) {
  // The first failing test gives the logged reason. Each null test stands before the strlen of the
  // same argument, and that order must stay. The limits leave room for a terminating zero: a name
  // may have at most MAX_USERNAME_LEN - 1 characters.
  const char *why = username == nullptr                        ? "username == NULL"
                    : strlen(username) >= MAX_USERNAME_LEN     ? "strlen(username) >= MAX_USERNAME_LEN"
                    : old_password == nullptr                  ? "old_password == NULL"
                    : strlen(old_password) >= MAX_PASSWORD_LEN ? "strlen(old_password) >= MAX_PASSWORD_LEN"
                    : new_password == nullptr                  ? "new_password == NULL"
                    : strlen(new_password) >= MAX_PASSWORD_LEN ? "strlen(new_password) >= MAX_PASSWORD_LEN"
                                                               : nullptr;
  if (why != nullptr) return refuse(why, 0);
  std::string t = printed("user_info");
  put_str(&t, "username", username);
  t += ',';
  put_str(&t, "old_password", old_password);
  t += ',';
  put_str(&t, "new_password", new_password);
  return sys_set(loginfd, MODULE_SYS, t + "}}");
}

CLIENT_API int client_sdk_cfg_get_user_info(handle_qk loginfd, char *username, char *password) {
  // No sizes are passed, so the caller's buffers should hold MAX_USERNAME_LEN and MAX_PASSWORD_LEN
  // bytes, the limits applied to the copies below.
  if (username == nullptr || password == nullptr) return refuse("username == NULL || password == NULL", 0);
  return sys_get(loginfd, "req_user_info", "copy of username / password failed", [&](json_object *jso) {
    // Both are checked before either is written.
    char u[MAX_USERNAME_LEN], p[MAX_PASSWORD_LEN];
    // If the password is missing or too long, the user name already copied stays in the local
    // array and both caller buffers keep their contents.
    if (!copy_reply_text(jso, "username", u, sizeof u) || !copy_reply_text(jso, "password", p, sizeof p)) return 0;
    memcpy(username, u, strlen(u) + 1);
    memcpy(password, p, strlen(p) + 1);
    return 1;
  });
}

CLIENT_API int client_sdk_cfg_set_net_info(handle_qk loginfd, const net_info_modify *ip) {
  if (ip == nullptr) return refuse("ip == NULL", 0);
  // The text fields are checked up front, before any part of the text exists. operate_type is a
  // number and is sent without a range check.
  if (!CFG_ENDED(ip, ip) || !CFG_ENDED(ip, mask) || !CFG_ENDED(ip, gateway) || !CFG_ENDED(ip, mac) ||
      !CFG_ENDED(ip, adapter_name) || !CFG_ENDED(ip, ip_need_to_be_modified))
    return 0;
  std::string t = printed("net_info");
  FIELD(&t, ip, ip);
  t += ',';
  FIELD(&t, ip, mask);
  t += ',';
  FIELD(&t, ip, gateway);
  t += ',';
  FIELD(&t, ip, mac);
  t += ',';
  FIELD(&t, ip, adapter_name);
  t += ',';
  put_num(&t, "operate_type", ip->operate_type);
  t += ',';
  FIELD(&t, ip, ip_need_to_be_modified);
  return sys_set(loginfd, MODULE_SYS, t + "}}");
}

CLIENT_API int client_sdk_cfg_get_net_info(handle_qk loginfd, net_adapter_info *adapters, int max) {
  if (adapters == nullptr) return refuse("pAdapter == NULL", -1);
  json_object *jso = sys_reply(loginfd, MODULE_SYS, printed("req_net_info") + "}}");
  if (jso == nullptr) return -1;
  // n is the number of adapters, with 0 as a valid answer; only a negative value is an error. The
  // reply is released first, so both outcomes share one release.
  int n = parse_json_net_info(jso, adapters, max);
  json_object_put(jso);
  if (n < 0) return refuse("parse_json_net_info(jso_net_info,pAdapter)<0", -1);
  return n;
}

CLIENT_API int client_sdk_cfg_get_sys_info(handle_qk loginfd, sys_info *info) {
  if (info == nullptr) return refuse("pSystemInfo == NULL", 0);
  // The lambda captures info by reference, which is fine because sys_get runs it before returning.
  return sys_get(loginfd, "req_sys_info", "!parse_json_sys_info(jso_sys_info,pSystemInfo)",
                 [&](json_object *jso) { return parse_json_sys_info(jso, info); });
}

CLIENT_API int client_sdk_cfg_get_time_info(handle_qk loginfd, char *date, char *time) {
  // Only the two pointers reach the reader, with no sizes, so the caller must provide buffers
  // large enough for the date and time texts it writes.
  if (date == nullptr || time == nullptr) return refuse("date == NULL || time == NULL", 0);
  return sys_get(loginfd, "req_time_info", "!parse_json_time_info(jso_time_info,date , time)",
                 [&](json_object *jso) { return parse_json_time_info(jso, date, time); });
}

CLIENT_API int client_sdk_cfg_set_ms_info(handle_qk loginfd, const char *ms_id, int port) {
  if (ms_id == nullptr) return refuse("ms_id == NULL", 0);
  std::string t = printed("ms_info");
  // The parameter is called ms_id, but the key sent is "id".
  put_str(&t, "id", ms_id);
  t += ',';
  put_num(&t, "port", port);
  return sys_set(loginfd, MODULE_SYS, t + "}}");
}

CLIENT_API int client_sdk_cfg_get_ms_info(handle_qk loginfd, char *ms_id, int *port) {
  if (ms_id == nullptr || port == nullptr) return refuse("ms_id == NULL || ms_port == NULL", 0);
  return sys_get(loginfd, "req_ms_info", "!json_parse_ms_info(jso_ms_info,ms_id , ms_port)",
                 [&](json_object *jso) { return json_parse_ms_info(jso, ms_id, port); });
}

CLIENT_API int client_sdk_cfg_set_link_info(handle_qk loginfd, const link_info *links, int count) {
  if (count < 0) return refuse("size<0", 0);
  // A null array is accepted when count is 0, so an empty list can be sent without a dummy
  // pointer. With count 2 and a null array the call is refused.
  if (links == nullptr && count > 0) return refuse("pLinkInfo == NULL", 0);
  // Built before the other objects, so a failed writer returns with nothing to free. From the add
  // under "links" on, param owns it.
  json_object *arr = json_create_link_info(links, count);
  if (arr == nullptr) return refuse("jso_ms_array == NULL", 0);
  json_object *jso = json_object_new_object();
  json_object *param = json_object_new_object();
  if (jso == nullptr || param == nullptr) OS_LOG_F("is_error(jso)");
  json_object_object_add(jso, "cmd", json_object_new_string("link_info"));
  json_object_object_add(param, "links", arr);
  // The key has a capital C, unlike the other keys here, and JSON keys are case sensitive.
  json_object_object_add(param, "Count", json_object_new_int(count));
  json_object_object_add(jso, "param", param);
  std::string text;
  bool ok = serialise(jso, "jso_string == NULL", &text);
  // Releases arr and param too, as both hang under jso by now.
  json_object_put(jso);
  if (!ok) return 0;
  return sys_set(loginfd, MODULE_SYS, text, kSendFail, "is_error(jso_ret)");
}

CLIENT_API int client_sdk_cfg_get_link_info(handle_qk loginfd, link_info *links, int max) {
  if (links == nullptr) return refuse("pLinkInfo == NULL", -1);
  json_object *jso = sys_reply(loginfd, MODULE_SYS, printed("req_link_info") + "}}");
  if (jso == nullptr) return -1;
  // max bounds the records written to links. The result is the count, or -1 for any negative value
  // from the parser.
  int n = parse_json_link_info(jso, links, max);
  json_object_put(jso);
  if (n < 0) return refuse("parse_json_link_info(jso_link_info,pAdapter)<0", -1);
  return n;
}

CLIENT_API int client_sdk_cfg_set_router_info(handle_qk loginfd, const char *xml_string) {
  if (xml_string == nullptr) return refuse("xml_string == NULL", 0);
  json_object *jso = json_object_new_object();
  json_object *param = json_object_new_object();
  if (jso == nullptr || param == nullptr) OS_LOG_F("is_error(jso)");
  json_object_object_add(jso, "cmd", json_object_new_string("router_info"));
  // XML is full of quotes, so the text is handed to json-c, which copies the string and escapes it
  // when serialising. The finished text still has to pass the size test in sys_reply.
  json_object_object_add(param, "xml_string", json_object_new_string(xml_string));
  json_object_object_add(jso, "param", param);
  std::string text;
  bool ok = serialise(jso, "jso_string == NULL", &text);
  json_object_put(jso);
  if (!ok) return 0;
  return sys_set(loginfd, MODULE_SYS, text);
}

CLIENT_API int client_sdk_cfg_get_router_info(handle_qk loginfd, char *xml_string) {
  if (xml_string == nullptr) return refuse("xml_string == NULL", 0);
  return sys_get(loginfd, "req_router_info", "copy of xml_string failed", [&](json_object *jso) {
    // The caller's buffer must have MP_MAX_DATA_LEN bytes, as that is the capacity used here. A
    // text that does not fit leaves the call at 0.
    return copy_reply_text(jso, "xml_string", xml_string, MP_MAX_DATA_LEN) ? 1 : 0;
  });
}

CLIENT_API int client_sdk_cfg_set_cms_info(handle_qk loginfd, const cms_info *info) {
  if (info == nullptr) return refuse("pCmsInfo == NULL", 0);
  // All five members are texts, so each one is checked. The first that fills its array ends the
  // call with 0 before anything is sent.
  if (!CFG_ENDED(info, driver) || !CFG_ENDED(info, username) || !CFG_ENDED(info, password) ||
      !CFG_ENDED(info, testTable) || !CFG_ENDED(info, url))
    return 0;
  std::string t = printed("cms_info");
  FIELD(&t, info, driver);
  t += ',';
  FIELD(&t, info, username);
  t += ',';
  FIELD(&t, info, password);
  t += ',';
  FIELD(&t, info, testTable);
  t += ',';
  FIELD(&t, info, url);
  return sys_set(loginfd, MODULE_SYS, t + "}}");
}

CLIENT_API int client_sdk_cfg_get_cms_info(handle_qk loginfd, cms_info *info) {
  if (info == nullptr) return refuse("pCmsInfo == NULL", 0);
  return sys_get(loginfd, "req_cms_info", "!json_parse_cms_info(jso_cms_info,pCmsInfo)",
                 [&](json_object *jso) { return json_parse_cms_info(jso, info); });
}

CLIENT_API int client_sdk_cfg_set_gps_info(handle_qk loginfd, const gps_info *info) {
  if (info == nullptr) return refuse("pGpsInfo == NULL", 0);
  if (!gps_ended(info)) return 0;
  return sys_set(loginfd, MODULE_SYS, gps_text(info));
}

CLIENT_API int client_sdk_cfg_set_gps_info_ex(handle_qk loginfd, const gps_info *info) {
  // Along with the module, this early handle test is what sets the _ex version apart; the check
  // and the text are those of client_sdk_cfg_set_gps_info.
  if (loginfd == -1) return refuse("loginfd == -1", 0);
  if (info == nullptr) return refuse("pGpsInfo == NULL", 0);
  if (!gps_ended(info)) return 0;
  return sys_set(loginfd, MODULE_GPS, gps_text(info));
}

CLIENT_API int client_sdk_cfg_get_gps_info(handle_qk loginfd, gps_info *info) {
  if (info == nullptr) return refuse("pGpsInfo == NULL", 0);
  return sys_get(loginfd, "req_gps_info", "!json_parse_gps_info(jso_gps_info,pGpsInfo)",
                 [&](json_object *jso) { return json_parse_gps_info(jso, info); });
}

CLIENT_API int client_sdk_cfg_set_dsm_info(handle_qk loginfd, const dsm_info *info) {
  if (info == nullptr) return refuse("pCmsInfo == NULL", 0);
  if (!dsm_ended(info)) return 0;
  return sys_set(loginfd, MODULE_SYS, dsm_text(info));
}

CLIENT_API int client_sdk_cfg_set_dsm_info_ex(handle_qk loginfd, const dsm_info *info) {
  if (loginfd == -1) return refuse("loginfd == -1", 0);
  if (info == nullptr) return refuse("pCmsInfo == NULL", 0);
  if (!dsm_ended(info)) return 0;
  // Same text as the plain setter, sent to the video server's module, with a log text of its own
  // for a failed transfer.
  return sys_set(loginfd, MODULE_VS, dsm_text(info),
                 "!client_sdk_cfg_send_buf(loginfd, module, send_data, size + 1, recv_data, recv_size)");
}

CLIENT_API int client_sdk_cfg_get_dsm_info(handle_qk loginfd, dsm_info *info) {
  if (info == nullptr) return refuse("pDsmInfo == NULL", -1);
  std::string text = printed("req_dsm_info") + "}}";
  // Does not go through sys_reply, which would turn a "ret" of 1 into a plain failure. Here 1 is
  // an answer of its own, so the result is 0 with info filled, 1, or -1.
  json_object *jso = set_reply(loginfd, MODULE_SYS, text, kSendFail);
  if (jso == nullptr) return -1;
  int ret = reply_int(jso, "ret", -1);
  int result;
  if (ret == -1) {
    client_set_error(-1);
    result = refuse("ret == -1", -1);
  } else if (ret == 1) {
    // Returns 1 with info untouched and no error code set here, so callers must test for 1
    // separately and not read info then.
    result = refuse("ret == 1", 1);
  } else {
    result = json_parse_dsm_info(jso, info) ? 0 : refuse("!json_parse_dsm_info(jso_dsm_info,pDsmInfo)", -1);
  }
  // The branches only store their result, so this one release serves them all, and the parser has
  // finished with jso by now.
  json_object_put(jso);
  return result;
}

CLIENT_API int client_sdk_cfg_operate_oracle(handle_qk loginfd, int operate_type) {
  // Only 0, 1 and 2 are let through; 3 or -1 is refused here without a request. A value of 1 is
  // sent as {"cmd":"operate_oracle","param":{"operate_type":1}}.
  if (operate_type != 0 && operate_type != 1 && operate_type != 2)
    return refuse("operate_type !=0&&operate_type !=1&&operate_type !=2", 0);
  return sys_set(loginfd, MODULE_SYS, operate_text("operate_oracle", operate_type));
}

CLIENT_API int client_sdk_cfg_operate_tomcat(handle_qk loginfd, int operate_type) {
  // The same range as for Oracle; the two calls differ in the command name alone.
  if (operate_type != 0 && operate_type != 1 && operate_type != 2)
    return refuse("operate_type !=0&&operate_type !=1&&operate_type !=2", 0);
  return sys_set(loginfd, MODULE_SYS, operate_text("operate_tomcat", operate_type));
}

CLIENT_API int client_sdk_cfg_get_oracle_status(handle_qk loginfd) {
  // A status, or -1 when none could be read; unlike the setters, 0 here is not the failure value.
  return status_get(loginfd, "req_oracle_status");
}

CLIENT_API int client_sdk_cfg_get_tomcat_status(handle_qk loginfd) {
  return status_get(loginfd, "req_tomcat_status");
}

}  // extern "C"
