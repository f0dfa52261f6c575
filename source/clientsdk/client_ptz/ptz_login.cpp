// The PTZ exports on a login handle: commands that name their channel, the
// PTZ position and zoom, and the lock time.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client_cfg.h"
#include "json.h"
#include "ptz_internal.h"

namespace {

// The live handle's tell has a counterpart here for logins: the channel is part of the text, and
// the route is always MODULE_VS. A 1 again means sent, not carried out.
int tell(handle_qk loginfd, cmd_xml &text, const char *what = "size >= MP_MAX_DATA_LEN") {
  if (!text.finish(what)) return 0;
  return cmd_send_only(loginfd, cmd_route{MODULE_VS}, text.str(), false);
}

// Waited exchange on the login's link, bounded by client_wait_time(). It returns 1 only when the
// reply parsed under name and says ok; r must not be read after a 0.
int ask_ok(handle_qk loginfd, cmd_xml &text, const char *name, cmd_xml_reply *r) {
  if (!text.finish("size >= MP_MAX_DATA_LEN")) return 0;
  std::string reply;
  if (!cmd_exchange(loginfd, cmd_route{MODULE_VS}, text.str(), client_wait_time(), &reply)) return 0;
  if (!r->parse(reply, name)) {
    OS_LOG_E("!deal_with_%s_return(session->data, session->size)", name);
    return 0;
  }
  return r->ok() ? 1 : 0;
}

// A child's value as a finite decimal floating-point number; false, *out
// untouched, when it is missing or not one.
bool child_double(xmlNodePtr root, const char *tag, double *out) {
  const char *text = cmd_xml_value(cmd_xml_child(root, tag));
  if (text == nullptr) return false;
  char *end = nullptr;
  double v = strtod(text, &end);
  // strtod stops at the first character that does not fit, so "12.5x" yields 12.5, while "abc"
  // consumes nothing and is refused. "nan", "inf" and an overflowing "1e999" are refused by
  // isfinite.
  if (end == text || !isfinite(v)) {
    OS_LOG_E("%s: \"%s\" is no number", tag, text);
    return false;
  }
  *out = v;
  return true;
}

std::string fixed6(double v) {
  // Large enough for every finite double: the longest has a sign, 309 digits, the point, 6
  // decimals and the zero, 318 characters in all.
  char n[512];
  snprintf(n, sizeof n, "%lf", v);
  return n;
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_get_ptz_pos(handle_qk loginfd, int ch, double *pos_p, double *pos_t, double *pos_z) {
  if (loginfd == -1) {
    OS_LOG_E("loginfd == -1");
    return 0;
  }
  if (ch == -1) {
    OS_LOG_E("ch == -1");
    return 0;
  }
  if (pos_p == nullptr || pos_t == nullptr || pos_z == nullptr) {
    OS_LOG_E("pos_p == NULL || pos_t == NULL || pos_z == NULL");
    return 0;
  }
  cmd_xml text = ptz_command("get_ptz_pos");
  text.num("ch", ch);
  cmd_xml_reply r;
  if (!ask_ok(loginfd, text, "get_ptz_pos", &r)) return 0;
  // Each position is stored on its own and the results are not looked at: one that is missing or
  // no number leaves its output as the caller set it, and the call still returns 1. Preset the
  // outputs to notice that. The values are stored as they come, without scaling.
  child_double(r.root(), "pos_p", pos_p);
  child_double(r.root(), "pos_t", pos_t);
  child_double(r.root(), "pos_z", pos_z);
  return 1;
}

CLIENT_API int client_sdk_set_ptz_pos(handle_qk loginfd, int ch, int type, double pos_p, double pos_t, double pos_z) {
  {
    // Only a test of the handle, so that a bad one gets its error code before any text is built.
    // The reference is dropped at once because the exchange below takes the handle, not this
    // object.
    netlogin *login = client_login_from_fd(loginfd);
    if (login == nullptr) {
      OS_LOG_E("netlogin == NULL");
      client_set_error(QK_ERROR_BAD_HANDLE);
      return 0;
    }
    client_obj_release(login);
  }
  cmd_xml text = ptz_command("set_ptz_pos");
  text.num("ch", ch).num("type", type);
  // For example, pos_p 12.5 goes out as "1250.000000" and pos_z 2.5 as "25.000000". The factors
  // differ, so keep each with its own axis.
  text.text("pos_p", fixed6(pos_p * 100).c_str());
  text.text("pos_t", fixed6(pos_t * 100).c_str());
  text.text("pos_z", fixed6(pos_z * 10).c_str());
  if (!text.finish("isize >= MP_MAX_DATA_LEN")) return 0;
  std::string reply;
  // ask_ok cannot serve here, since it fixes the route to MODULE_VS; cmd_send_return is given no
  // route.
  if (!cmd_send_return(loginfd, text.str(), &reply)) {
    OS_LOG_E("client_sdk_send_return failed");
    return 0;
  }
  cmd_xml_reply r;
  if (!r.parse(reply, "set_ptz_pos")) {
    OS_LOG_E("!deal_with_set_ptz_pos_return(recv_data, recv_size)");
    return 0;
  }
  return r.ok() ? 1 : 0;
}

CLIENT_API int client_sdk_get_camera_max_zoom(handle_qk loginfd, int *max_zoom) {
  if (loginfd == -1 || max_zoom == nullptr) {
    OS_LOG_E("loginfd == -1 || max_zoom == NULL");
    return 0;
  }
  cmd_xml text = ptz_command("get_camera_max_zoom");
  cmd_xml_reply r;
  if (!ask_ok(loginfd, text, "get_camera_max_zoom", &r)) return 0;
  double v;
  // Only a value an int holds: the integer part of anything larger is not
  // a number this call can give.
  if (child_double(r.root(), "max_zoom", &v)) {
    // The conversion cuts toward zero, so 30.7 gives 30, and 2147483647.9 still fits as
    // 2147483647. Beyond these bounds converting to int is undefined in C++, so *max_zoom is left
    // alone there, as it is for a missing value, and the call still returns 1.
    if (v > -2147483649.0 && v < 2147483648.0)
      *max_zoom = int(v);
    else
      OS_LOG_E("max_zoom %g outside int", v);
  }
  return 1;
}

CLIENT_API int client_sdk_ptz_control_other(handle_qk loginfd, int ch, const client_ptz_cmd *cmd) {
  if (cmd == nullptr) return ptz_refuse("cmd == NULL");
  cmd_xml text = ptz_command("ctrl_ptz_other");
  text.num("ch", ch).num("cmd", cmd->cmd).num("param", cmd->param).num("start", cmd->start);
  return tell(loginfd, text);
}

CLIENT_API int client_sdk_ptz_control_remote(handle_qk loginfd, int ch, const client_ptz_remote *cmd) {
  if (cmd == nullptr) return ptz_refuse("cmd == NULL");
  cmd_xml text = ptz_command("ctrl_remote");
  // The corners are sent unscaled, as drawn; width and height go along because the coordinates
  // mean nothing without the picture size.
  text.num("ch", ch).num("cmd", cmd->cmd).num("start_x", cmd->start_x).num("start_y", cmd->start_y);
  text.num("end_x", cmd->end_x).num("end_y", cmd->end_y).num("width", cmd->width).num("height", cmd->height);
  return tell(loginfd, text);
}

CLIENT_API int client_sdk_trans_ptz_other(handle_qk loginfd, int ch, const void *ptz_buf, int size) {
  if (ptz_buf == nullptr) return ptz_refuse("ptz_buf == NULL");
  std::string hex;
  if (!ptz_hex(ptz_buf, size, &hex)) return 0;
  cmd_xml text = ptz_command("trans_ptz_other");
  text.num("ch", ch).text("data", hex.c_str());
  return tell(loginfd, text, "xml_size >= MP_MAX_DATA_LEN");
}

CLIENT_API int client_sdk_cfg_set_ptz_lock_time(handle_qk loginfd, int seconds) {
  if (loginfd == -1) {
    OS_LOG_E("loginfd == -1");
    return 0;
  }
  // 0 is accepted; negative values end here without a request.
  if (seconds <= -1) {
    OS_LOG_E("ptz_lck_tm <= -1");
    return 0;
  }
  // The device side reads exactly this text, trailing comma included.
  cmd_json text(cmd_lead(9, 3));
  // Put together piece by piece because a JSON library would not write the comma after the time
  // value.
  text.item("{").item("\"cmd\":\"ptz_lock_time\",").item("\"param\":{").num("time", seconds, true);
  text.item("}").item("}");
  // Refusing equality as well leaves room for the closing zero that the send below counts: at most
  // 64511 characters plus one.
  if (text.str().size() >= size_t(MP_MAX_DATA_LEN)) {
    OS_LOG_E("len >= MP_MAX_DATA_LEN");
    return 0;
  }
  std::string reply(size_t(MP_MAX_DATA_LEN), '\0');
  int n = client_sdk_cfg_send_buf(loginfd, MODULE_VS, text.str().c_str(), int(text.str().size()) + 1, reply.data(),
                                  MP_MAX_DATA_LEN);
  if (n == -1) {
    OS_LOG_E("!client_sdk_cfg_send_buf faild !!");
    return 0;
  }
  // A count outside the buffer cannot be used as a length, so the text is measured instead, which
  // works because the buffer started out filled with zeros.
  if (n < 0 || n > MP_MAX_DATA_LEN) n = int(strnlen(reply.data(), reply.size()));
  json_object *jso = cmd_json_reply(std::string_view(reply.data(), size_t(n)));
  if (jso == nullptr) {
    OS_LOG_E("is_error(jso)");
    return 0;
  }
  // A reply without ret reads as -1 and so counts as a failure. The value is taken out before
  // json_object_put gives the object up.
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret != 0) {
    OS_LOG_E("ret != 0");
    return 0;
  }
  return 1;
}

}  // extern "C"
