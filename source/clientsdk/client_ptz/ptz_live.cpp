// The PTZ exports on a live handle.
#include "ptz_internal.h"

namespace {

// The waited exchange and the reply check in one: 1 with r holding an "ok"
// reply; a refusal leaves the device's code, a reply that is not one
// QK_ERROR_PARSE.
int ask_ok(handle_qk playfd, cmd_xml &text, const char *name, int wait_ms, cmd_xml_reply *r,
           const ptz_live_send &how = {}) {
  // All the waited calls of this file pass through here in a fixed order: finish the text,
  // exchange, parse, then check for ok. r is filled only once a reply arrived, so callers read
  // r.root() only after a 1.
  if (!text.finish("size >= MP_MAX_DATA_LEN")) return 0;
  std::string reply;
  if (!ptz_live_ask(playfd, text.str(), wait_ms, &reply, how)) return 0;
  if (!r->parse(reply, name)) {
    OS_LOG_E("!deal_with_%s_return(session->data, session->size)", name);
    return 0;
  }
  return r->ok() ? 1 : 0;
}

// One-way send: no session is made, so a 1 says that the link took the text and nothing about what
// the camera did with it.
int tell(handle_qk playfd, cmd_xml &text, int no_link_code = QK_ERROR_NOT_LINK) {
  if (!text.finish("size >= MP_MAX_DATA_LEN")) return 0;
  return ptz_live_tell(playfd, text.str(), no_link_code);
}

// Lock, unlock and right-level control: sent now, reported by the timer.
// need_return marks the session as answered by the device; lock and unlock
// go without it, and their session is kept even when the send failed.
int send_kept(handle_qk playfd, cmd_xml &text, bool need_return) {
  if (!text.finish("size >= MP_MAX_DATA_LEN")) return 0;
  // The reference lasts until this function returns, so the live video's object stays valid
  // through the send.
  client_obj_ref live(ptz_live_acquire(playfd));
  if (live.obj == nullptr) return 0;
  command_session *session = new_command_session();
  if (session == nullptr) {
    OS_LOG_E("session == NULL");
    client_set_error(QK_ERROR_NO_SESSION);
    return 0;
  }
  ptz_live_send how;
  how.session_id = uint32_t(command_session_id(session));
  how.need_return = need_return;
  int ok = ptz_live_send_text(live.obj, text.str(), how, session);
  // Three outcomes. Sent: the timer owns the session from here on. Lock or unlock not sent: the
  // timer still gets it, so the caller sees 0 now and a message later. Right-level control not
  // sent: the session is freed below, and the return value and error code are the whole report. Do
  // not touch the session after handing it over.
  if (ok || !need_return) {
    ptz_pending_add(session, playfd);
  } else {
    free_command_session(session);
  }
  // This is the result of the send, not of the lock or control itself, which the timer reports.
  return ok;
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_ptz_control(handle_qk playfd, const client_ptz_cmd *cmd) {
  if (cmd == nullptr) return ptz_refuse("cmd == NULL");
  cmd_xml text = ptz_command("ctrl_ptz");
  text.num("cmd", cmd->cmd).num("param", cmd->param).num("start", cmd->start);
  return tell(playfd, text);
}

CLIENT_API int client_sdk_ptz_lock(handle_qk playfd, int rightLevel) {
  cmd_xml text = ptz_command("ctrl_ptz_lock");
  text.num("rightLevel", rightLevel);
  return send_kept(playfd, text, false);
}

CLIENT_API int client_sdk_ptz_unlock(handle_qk playfd, int rightLevel) {
  cmd_xml text = ptz_command("ctrl_ptz_unlock");
  text.num("rightLevel", rightLevel);
  return send_kept(playfd, text, false);
}

CLIENT_API int client_sdk_ptz_control_ex(handle_qk playfd, const client_ptz_cmd *cmd, int rightLevel) {
  if (cmd == nullptr) return ptz_refuse("cmd == NULL");
  cmd_xml text = ptz_command("ctrl_ptz_right");
  text.num("cmd", cmd->cmd).num("param", cmd->param).num("start", cmd->start).num("rightLevel", rightLevel);
  return send_kept(playfd, text, true);
}

CLIENT_API int client_sdk_trans_ptz(handle_qk playfd, const void *ptz_buf, int size) {
  if (ptz_buf == nullptr) return ptz_refuse("ptz_buf == NULL");
  std::string hex;
  // With the 64512 limit, 32255 bytes pass this check (64511 characters with the zero) and 32256
  // do not (64513). The tags around the hex need room too, so finish below can still refuse a size
  // that passed here.
  if (!ptz_hex(ptz_buf, size, &hex)) return 0;
  cmd_xml text = ptz_command("trans_ptz");
  text.text("data", hex.c_str());
  if (!text.finish("xml_size >= MP_MAX_DATA_LEN")) return 0;
  return ptz_live_tell(playfd, text.str());
}

CLIENT_API int client_sdk_ptz_get_last_ctrl_info(handle_qk playfd, client_ptz_cmd *cmd, int *time) {
  if (cmd == nullptr || time == nullptr) return ptz_refuse("cmd == NULL || time == NULL");
  cmd_xml text = ptz_command("ptz_get_last_ctrl_info");
  cmd_xml_reply r;
  if (!ask_ok(playfd, text, "ptz_get_last_ctrl_info", 2 * client_wait_time(), &r)) return 0;
  // An ok reply is not enough for a 1: the call also returns 0 when the four values cannot be
  // stored from it.
  return cmd_xml_store_ints(r.root(),
                            {{"cmd", &cmd->cmd}, {"param", &cmd->param}, {"start", &cmd->start}, {"time", time}})
             ? 1
             : 0;
}

CLIENT_API int client_sdk_track_manual_start(handle_qk playfd, int x, int y) {
  cmd_xml text = ptz_command("track_manual_locked_start");
  text.num("x", x).num("y", y);
  // A live video without a link leaves the same code here as an unknown handle, so the caller
  // cannot tell the two apart by the code. The other tracking calls do likewise.
  return tell(playfd, text, QK_ERROR_BAD_HANDLE);
}

CLIENT_API int client_sdk_track_manual_stop(handle_qk playfd) {
  cmd_xml text = ptz_command("track_manual_locked_stop");
  return tell(playfd, text, QK_ERROR_BAD_HANDLE);
}

CLIENT_API int client_sdk_set_track_zoomx(handle_qk playfd, int rate) {
  cmd_xml text = ptz_command("set_track_zoomx");
  text.num("rate", rate);
  return tell(playfd, text, QK_ERROR_BAD_HANDLE);
}

CLIENT_API int client_sdk_get_track_zoomx(handle_qk playfd, int *rate) {
  // Unlike the calls that go through ptz_refuse, this check sets no error code.
  if (rate == nullptr) {
    OS_LOG_E("rate == NULL");
    return 0;
  }
  cmd_xml text = ptz_command("get_track_zoomx");
  ptz_live_send how;
  how.no_link_code = QK_ERROR_BAD_HANDLE;
  // Makes the send check the status under the same lock as the link. A video that has a link but
  // does not stand is then refused with the code set above, without anything being sent.
  how.needs_ok_status = true;
  cmd_xml_reply r;
  if (!ask_ok(playfd, text, "get_track_zoomx", client_wait_time(), &r, how)) return 0;
  return cmd_xml_store_ints(r.root(), {{"rate", rate}}) ? 1 : 0;
}

}  // extern "C"
