// The road of a PTZ command on a live video: the live video's own link,
// addressed with its remote_info, to the video-server service.
#include "client_realplay.h"
#include "ptz_internal.h"

client_object *ptz_live_acquire(handle_qk playfd) {
  return client_realplay_from_fd(playfd);
}

int ptz_live_send_text(client_object *live, const std::string &text, const ptz_live_send &how,
                       command_session *session) {
  // The cast relies on live coming from ptz_live_acquire, which looks up live videos only; no
  // other kind of client_object may be passed in.
  netreal *real = static_cast<netreal *>(live);
  // The link and its addressing change only under the main lock.
  os_main_lock();
  mslink_t *link = real->mslink;
  if (link == nullptr) {
    os_main_unlock();
    OS_LOG_E("netreal->mslink == NULL");
    client_set_error(how.no_link_code);
    return 0;
  }
  if (how.needs_ok_status && live->head.status != CLIENT_NET_STATUS_OK) {
    os_main_unlock();
    OS_LOG_E("netreal->status != CLIENT_NET_STATUS_OK");
    client_set_error(how.no_link_code);
    return 0;
  }
  // Bound before the send, so a loss of the link right after it already finds the session. A
  // failed check above leaves the session unbound. On no failure path is the session freed here;
  // that stays with the caller.
  if (session != nullptr) command_session_set_link(session, link);
  // The + 1 counts the closing zero: a text of 100 characters travels as 101 bytes.
  int ok = send_command_str(link, MODULE_VS, &real->ri, text.c_str(), int(text.size()) + 1, how.session_id,
                            how.need_return ? 1 : 0);
  os_main_unlock();
  if (!ok) {
    OS_LOG_E("!send_command_str(netreal->mslink, MODULE_VS, &netreal->remote_info, xml_data, size + 1, %u, %s)",
             how.session_id, how.need_return ? "TRUE" : "FALSE");
    client_set_error(QK_ERROR_SEND_CMD);
    return 0;
  }
  return 1;
}

int ptz_live_tell(handle_qk playfd, const std::string &text, int no_link_code) {
  client_obj_ref live(ptz_live_acquire(playfd));
  if (live.obj == nullptr) return 0;
  // The defaults stay for the rest: session id 0 and no return wanted.
  ptz_live_send how;
  how.no_link_code = no_link_code;
  return ptz_live_send_text(live.obj, text, how);
}

int ptz_live_ask(handle_qk playfd, const std::string &text, int wait_ms, std::string *reply, const ptz_live_send &how) {
  command_session *session;
  {
    // The inner block drops the reference before the wait, so a waiting thread does not hold on to
    // the live video for up to wait_ms.
    client_obj_ref live(ptz_live_acquire(playfd));
    if (live.obj == nullptr) return 0;
    session = new_command_session();
    if (session == nullptr) {
      OS_LOG_E("session == NULL");
      client_set_error(QK_ERROR_NO_SESSION);
      return 0;
    }
    // Copied so that the caller's link code and status rule are kept, while the id and the wish
    // for a reply are set here whatever the caller passed.
    ptz_live_send with = how;
    with.session_id = uint32_t(command_session_id(session));
    with.need_return = true;
    if (!ptz_live_send_text(live.obj, text, with, session)) {
      free_command_session(session);
      return 0;
    }
  }
  return command_session_await_text(session, wait_ms, reply);
}
