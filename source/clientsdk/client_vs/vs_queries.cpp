// JSON device queries: online list, online state, time distance and defence
// areas through the login's own module; alarm control through the buffer
// transfer to the video-server service. The texts are tab-led as the device
// side reads them.
#include <json-c/json.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "cfgsdk.h"
#include "client_cfg.h"
#include "client_internal.h"
#include "client_vs_queries.h"
#include "cmdkit.h"
#include "json.h"

namespace {

// Asks the device or the video-server service in JSON and reduces each reply to a plain return
// value. command() opens the outer object and its "param", the export adds the members, and ask()
// or transfer() closes both, sends the text and parses what comes back. The parsed reply belongs
// to the export, which must take what it needs from it before json_object_put.
// client_sdk_get_online_list fails with -1, the other exports with 0.
constexpr int kMaxCmdBufCount = 5242880;

// A code of 0 leaves the thread's error code untouched. The result is a parameter because the
// exports differ in their failure value.
int refuse(const char *why, int code, int result) {
  OS_LOG_E("%s", why);
  if (code != 0) client_set_error(code);
  return result;
}

// Leaves two braces open on purpose; the text is complete only after ask() or transfer() has
// closed them, so it must go through one of these, once.
cmd_json command(int tabs, int spaces, const char *name) {
  cmd_json j(cmd_lead(tabs, spaces));
  j.item("{").item(std::string("\"cmd\":\"") + name + "\",").item("\"param\":{");
  return j;
}

// The finished text asked through the login's own module; the parsed reply
// or NULL.
json_object *ask(handle_qk loginfd, cmd_json &text) {
  text.item("}").item("}");
  if (!text.finish()) return nullptr;
  std::string reply;
  if (!cmd_send_return(loginfd, text.str(), &reply)) return nullptr;
  json_object *jso = cmd_json_reply(reply);
  if (jso == nullptr) OS_LOG_E("is_error(jso)");
  return jso;
}

// The finished text through the buffer transfer to the video-server
// service; the parsed reply or NULL.
json_object *transfer(handle_qk loginfd, cmd_json &text, int cap) {
  text.item("}").item("}");
  if (!text.finish()) return nullptr;
  // Held by unique_ptr so that the early returns below free it; the capacity can be
  // kMaxCmdBufCount, too much to put on the stack.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size_t(cap)]);
  if (buf == nullptr) OS_LOG_F("recv_buf == NULL");
  memset(buf.get(), 0, size_t(cap));
  const std::string &s = text.str();
  // The size counts the terminating NUL, so the receiver gets a closed string.
  int n = client_sdk_cfg_send_buf(loginfd, MODULE_VS, s.c_str(), int(s.size()) + 1, buf.get(), cap);
  if (n < 0) {
    OS_LOG_E("!client_sdk_cfg_send_buf(loginfd, module, send_data, size + 1, recv_data,recv_size)");
    return nullptr;
  }
  // n is cut to cap so the view stays inside the buffer even if a larger count is reported; a
  // count of 0 gives an empty view.
  json_object *jso = cmd_json_reply(std::string_view(buf.get(), size_t(n > cap ? cap : n)));
  if (jso == nullptr) OS_LOG_E("is_error(jso)");
  return jso;
}

std::string dec(int v) {
  return std::to_string(v);
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_get_online_list(handle_qk loginfd, char *filename) {
  if (filename == nullptr) return refuse("filename == NULL", QK_ERROR_PARAM, -1);
  cmd_json text = command(10, 2, "get_online_list");
  json_object *jso = ask(loginfd, text);
  if (jso == nullptr) return -1;
  int ret = cmd_json_int(jso, "ret", -1);
  const char *name = json_object_get_field_string(jso, "filename");
  int result = -1;
  // Only -1 counts as a refusal; other values of ret, 0 included, become the export's result.
  if (ret == -1 || name == nullptr) {
    OS_LOG_E("ret == -1 || filename == NULL");
  } else if (strlen(name) >= CLIENT_VS_ONLINE_LIST_NAME_LEN) {
    OS_LOG_E("strlen(filename) >= %d", CLIENT_VS_ONLINE_LIST_NAME_LEN);
  } else {
    // The length check above ensures nothing is cut here. The caller's buffer must hold
    // CLIENT_VS_ONLINE_LIST_NAME_LEN bytes, and the copy is made before json_object_put because
    // name may point into the reply.
    snprintf(filename, CLIENT_VS_ONLINE_LIST_NAME_LEN, "%s", name);
    result = ret;
  }
  json_object_put(jso);
  return result;
}

// Returns 1 only when ret is 0 and is_online is 1. A result of 0 covers an offline host, a refusal
// and a failed exchange alike.
CLIENT_API int client_sdk_dev_is_online2(handle_qk loginfd, const char *host_id) {
  if (loginfd == -1) return refuse("loginfd == -1", 0, 0);
  if (host_id == nullptr) return refuse("get_fd == -1", 0, 0);
  cmd_json text = command(9, 0, "send_return");
  // The last argument of str() says whether a comma follows the member, so it is false on the
  // final one.
  text.str("sub_type", "get_is_online", true).str("host_id", host_id, false);
  json_object *jso = ask(loginfd, text);
  if (jso == nullptr) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  int is_online = cmd_json_int(jso, "is_online", -1);
  json_object_put(jso);
  if (ret != 0) return refuse(("ret != 0, " + dec(ret)).c_str(), 0, 0);
  if (is_online != 1) return refuse(("is_online != 0, " + dec(is_online)).c_str(), 0, 0);
  return 1;
}

// *dis_time is written only on success; on every failure it keeps the caller's value.
CLIENT_API int client_sdk_get_dev_time_dis(handle_qk loginfd, const char *host_id, int *dis_time) {
  if (loginfd == -1) return refuse("loginfd == -1", 0, 0);
  if (host_id == nullptr) return refuse("host_id == NULL", 0, 0);
  if (dis_time == nullptr) return refuse("dis_time == NULL", 0, 0);
  cmd_json text = command(8, 3, "send_return");
  text.str("sub_type", "get_dev_time_dis", true).str("host_id", host_id, false);
  json_object *jso = ask(loginfd, text);
  if (jso == nullptr) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  int dis = cmd_json_int(jso, "dis_time", 0);
  json_object_put(jso);
  if (ret != 0) return refuse(("ret != 0, " + dec(ret)).c_str(), 0, 0);
  *dis_time = dis;
  return 1;
}

CLIENT_API int client_sdk_alarm_host_control(handle_qk loginfd, const char *host_id, int ch, int ch_type, int cmd) {
  {
    // An unknown login is refused without a code of its own: the caller's
    // code stays as it was.
    int code = client_sdk_get_last_error();
    // Only a probe: the reference is given back at once, and ask() works from loginfd again.
    netlogin *login = client_login_from_fd(loginfd);
    if (login == nullptr) {
      // Puts back the code saved before the lookup, in case the lookup set one.
      client_set_error(code);
      OS_LOG_E("loginfd:%lx, netlogin==NULL", long(loginfd));
      return 0;
    }
    client_obj_release(login);
  }
  if (host_id == nullptr) return refuse("host_id == NULL", QK_ERROR_PARAM, 0);
  if (ch_type != 0 && ch_type != 1) return refuse("ch_type != 0 && ch_type != 1", QK_ERROR_PARAM, 0);
  // The sign of ch matters only for ch_type 0; with ch_type 1 a ch of -1 is sent as it is.
  if (ch_type == 0 && ch < 0) return refuse("ch_type == 0 && ch < 0", QK_ERROR_PARAM, 0);
  cmd_json text = command(10, 3, "send_return");
  text.str("sub_type", "defence_area_ctrl", true).str("host_id", host_id, true);
  // Numbers go out as JSON strings, 3 as "3". The temporaries from dec() live until the end of the
  // statement, so their c_str() stays valid through each call.
  text.str("ch", dec(ch).c_str(), true).str("ch_type", dec(ch_type).c_str(), true).str("cmd", dec(cmd).c_str(), false);
  json_object *jso = ask(loginfd, text);
  if (jso == nullptr) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret != 0) return refuse(("ret != 0, " + dec(ret)).c_str(), 0, 0);
  return 1;
}

CLIENT_API int client_sdk_alarm_control(handle_qk loginfd, int alarm_type, const char *host_id, int ch, int ch_type,
                                        int cmd) {
  cmd_json text = command(9, 0, "alarm_control");
  text.str("alarm_type", dec(alarm_type).c_str(), true).str("host_id", host_id, true);
  text.str("ch", dec(ch).c_str(), true).str("ch_type", dec(ch_type).c_str(), true).str("cmd", dec(cmd).c_str(), false);
  // Unlike client_sdk_alarm_host_control, this goes to MODULE_VS by buffer transfer.
  json_object *jso = transfer(loginfd, text, MP_MAX_DATA_LEN);
  if (jso == nullptr) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret != 0) return refuse("ret != 0", 0, 0);
  return 1;
}

// *count is the capacity of info on entry and the number of records on success; a failure leaves
// it unchanged.
CLIENT_API int client_sdk_get_alarm_control_info(handle_qk loginfd, const char *host_id, alarm_control_info *info,
                                                 int *count) {
  if (info == nullptr) return refuse("info == NULL", 0, 0);
  if (count == nullptr) return refuse("count == NULL", 0, 0);
  cmd_json text = command(11, 1, "get_alarm_control_info");
  // The comma after the last member is what the service has always read.
  text.str("host_id", host_id, true);
  json_object *jso = transfer(loginfd, text, kMaxCmdBufCount);
  if (jso == nullptr) return 0;
  int result = 0;
  if (!json_object_is_type(jso, json_type_array)) {
    OS_LOG_E("!json_object_is_type(jso_info, json_type_array)");
  } else if (int(json_object_array_length(jso)) > *count) {
    // A list that does not fit is refused whole, not cut: 12 entries against a *count of 10 give
    // QK_ERROR_PARAM, with info still unwritten.
    refuse("len > *count", QK_ERROR_PARAM, 0);
  } else {
    int n = json_parse_alarm_control_infos(jso, info, *count);
    if (n == -1) {
      OS_LOG_E("ret == -1");
    } else {
      *count = n;
      result = 1;
    }
  }
  json_object_put(jso);
  return result;
}

}  // extern "C"
