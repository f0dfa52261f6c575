// Pause and resume (the download_control command of video servers) and the
// picture download (the download_pic command on a login of its own).
#include <string.h>

#include "cmdkit.h"
#include "download_internal.h"

namespace {

const std::string &lead9() {
  static const std::string s = cmd_lead(9, 2);
  return s;
}

// Sends download_control on the download's link and reads its reply; 1 "ok",
// else 0 with the code.
int download_control(NetDownload *p, int code, int value) {
  cmd_xml x("download_control", lead9());
  x.num("control_code", code).num("value", value);
  if (!x.finish()) return 0;
  const std::string &text = x.str();
  os_main_lock();
  mslink_t *link = p->mslink;
  if (link == nullptr) {
    os_main_unlock();
    OS_LOG_E("netdown->mslink == NULL");
    client_set_error(QK_ERROR_NOT_LINK);
    return 0;
  }
  command_session *s = new_command_session();
  if (s == nullptr) {
    os_main_unlock();
    client_set_error(QK_ERROR_NO_SESSION);
    return 0;
  }
  command_session_set_link(s, link);
  int sent = send_command_str(link, p->module_d, &p->ri, text.c_str(), int(text.size()) + 1,
                              uint32_t(command_session_id(s)), 1);
  os_main_unlock();
  if (!sent) {
    OS_LOG_E("!send_command_str(download_control)");
    free_command_session(s);
    client_set_error(QK_ERROR_SEND_CMD);
    return 0;
  }
  if (!wait_for_command_session(s, client_wait_time())) {
    OS_LOG_E("wait_for_command_session(download_control)");
    free_command_session(s);
    client_set_error(QK_ERROR_RECV_CMD_TIMEOUT);
    return 0;
  }
  uint8_t *data = nullptr;
  int32_t size = 0;
  command_session_result(s, &data, &size);
  std::string reply_text(reinterpret_cast<const char *>(data), size_t(size > 0 ? size : 0));
  free_command_session(s);
  cmd_xml_reply reply;
  if (!reply.parse(reply_text, "download_control")) return 0;
  if (!reply.ok()) {
    client_set_error(reply.code());
    return 0;
  }
  int v = 0;
  const char *vt = cmd_xml_value(cmd_xml_child(reply.root(), "value"));
  if (vt == nullptr || !cmd_parse_int(vt, &v)) {
    client_set_error(QK_ERROR_PARSE);
    return 0;
  }
  return 1;
}

// Refuses what a download in this state cannot do; true when it may go on.
// op_mu held.
bool may_control(NetDownload *p) {
  if (p->head.fd == -1) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return false;
  }
  if (p->failed) {
    // Its data has nowhere to go: a new request would never be confirmed.
    OS_LOG_E("download failed");
    client_set_error(QK_ERROR_FILE);
    return false;
  }
  return true;
}

// A video server holds the pause itself: what it sends behind its "ok" is
// the recording's next bytes and is kept, so the flag only tells the timer
// and the resume that the download waits. A pause of a paused download is
// refused: the server would stay paused while the flag said it runs.
int pause_video_server(NetDownload *p, int flag) {
  {
    std::lock_guard<std::mutex> g(p->op_mu);
    if (!may_control(p)) return 0;
    if (p->paused) {
      OS_LOG_E("download already paused");
      client_set_error(QK_ERROR_PARAM);
      return 0;
    }
  }
  if (!download_control(p, 3, flag)) return 0;
  std::lock_guard<std::mutex> g(p->op_mu);
  if (!may_control(p)) return 0;
  p->paused = 1;
  return 1;
}

// Elsewhere the pause is the client's: a record server's link is stopped
// (the resume asks again from the file's size), other servers' data is
// dropped while paused. Both toggle.
int pause_here(NetDownload *p) {
  mslink_t *link = nullptr;
  {
    std::lock_guard<std::mutex> g(p->op_mu);
    if (!may_control(p)) return 0;
    if (p->module_d == MODULE_VOD) {
      link = download_detach_link(p);
      p->head.status = 0;
    }
    p->paused = p->paused ? 0 : 1;
  }
  if (p->module_d == MODULE_VOD) {
    download_stop_link(link);
    download_flush_file(p);
    if (!download_close_file(p)) download_fail(p);
  }
  return 1;
}

int pause(NetDownload *p, int flag) {
  int ok = p->module_d == MODULE_VS ? pause_video_server(p, flag) : pause_here(p);
  // A paused download's file holds everything received so far.
  if (ok) download_flush_file(p);
  return ok;
}

int resume(NetDownload *p) {
  bool on_link;
  {
    std::lock_guard<std::mutex> g(p->op_mu);
    if (!may_control(p)) return 0;
    if (!p->paused) {
      // A pause flag that flipped here would hold the download without a word.
      OS_LOG_E("download not paused");
      client_set_error(QK_ERROR_PARAM);
      return 0;
    }
    on_link = p->module_d == MODULE_VS && p->mslink.load() != nullptr;
    // Data on a new link is taken from the moment the request has gone out.
    if (!on_link) p->paused = 0;
    // A complete download has nothing left to ask for.
    if (!on_link && p->finished) return 1;
  }
  if (on_link) {
    if (!download_control(p, 4, 0)) return 0;
    p->paused = 0;
    return 1;
  }
  if (download_request_again(p, false)) return 1;
  p->paused = 1;
  return 0;
}

const std::string &lead8() {
  static const std::string s = cmd_lead(8, 2);
  return s;
}

// The picture's path on the server, asked on a login of its own that is
// closed again; 1, or 0 with the code.
int ask_picture_path(const char *dev_id, const char *username, const char *password, const char *client_sup_id,
                     const char *dev_sup_id, const file_info *info, const char *ip, uint16_t port, char *path) {
  cmd_xml x("download_pic", lead8());
  x.text("filename", info->filename);
  if (!x.finish()) return 0;
  // The command needs the login to stand, so the login is waited for.
  handle_qk login = client_sdk_login_synchro_by_id(dev_id, username, password, client_sup_id, dev_sup_id, ip, port,
                                                   MODULE_VS, 1, client_wait_time());
  if (login == -1) {
    OS_LOG_E("client_sdk_login2_by_id == -1");
    return 0;
  }
  std::string reply_text;
  int ok = cmd_exchange(login, cmd_route{MODULE_VS}, x.str(), client_wait_time(), &reply_text);
  int err = client_sdk_get_last_error();
  client_sdk_logout(login);
  if (!ok) {
    client_set_error(err);
    return 0;
  }
  cmd_xml_reply reply;
  if (!reply.parse(reply_text, "download_pic")) return 0;
  if (!reply.ok()) {
    client_set_error(reply.code());
    return 0;
  }
  const char *v = cmd_xml_value(cmd_xml_child(reply.root(), "filepath"));
  if (v == nullptr || !cmd_copy_text(path, MEDIA_FILENAME_LEN, v)) {
    client_set_error(QK_ERROR_PARSE);
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_pause_download(handle_qk fd, int flag) {
  NetDownload *p = client_download_from_fd(fd);
  if (p == nullptr) return 0;
  client_obj_ref r(p);
  return flag != 0 ? pause(p, flag) : resume(p);
}

CLIENT_API handle_qk client_sdk_download_by_file_pic_ex(const char *dev_id, const char *username, const char *password,
                                                        const char *client_sup_id, const char *dev_sup_id,
                                                        const file_info *info, const char *filename,
                                                        const char *client_sup_ip, uint16_t port) {
  const char *why = nullptr;
  if (dev_id == nullptr || client_sup_id == nullptr || dev_sup_id == nullptr || info == nullptr || filename == nullptr)
    why = "argument == NULL";
  else if (client_sup_ip != nullptr && strlen(client_sup_ip) >= MP_MAX_IP_LEN)
    why = "strlen(%s) >= MAX_IP_LEN";
  else if (strlen(dev_id) >= MP_MAX_DEVID_LEN || (username && strlen(username) >= MP_MAX_DEVID_LEN) ||
           (password && strlen(password) >= MP_MAX_DEVID_LEN) || strlen(client_sup_id) >= MP_MAX_DEVID_LEN ||
           strlen(dev_sup_id) >= MP_MAX_DEVID_LEN)
    why = "strlen(%s) >= MP_MAX_DEVID_LEN";
  else if (strlen(filename) >= MEDIA_FILENAME_LEN)
    why = "strlen(%s) >= MAX_PATH";
  if (why != nullptr) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  file_info pic = *info;
  if (!ask_picture_path(dev_id, username, password, client_sup_id, dev_sup_id, info, client_sup_ip, port, pic.filename))
    return -1;
  return download_picture_file(dev_sup_id, username, password, client_sup_id, dev_sup_id, &pic, filename, client_sup_ip,
                               port);
}

CLIENT_API handle_qk client_sdk_download_by_file_pic(handle_qk loginfd, const file_info *info, const char *filename) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return -1;
  }
  remote_info ri = l->ri;
  uint32_t first;
  {
    std::lock_guard<std::mutex> g(l->login_data_mu);
    media_get_u32(l->login_data, &first);
  }
  client_obj_release(l);
  const char *ip = ri.by_id ? nullptr : ri.ip;
  uint16_t port = ri.by_id ? 0 : ri.port;
  if (first == 1)
    return client_sdk_download_by_file_pic_ex(ri.dev_id, ri.username, ri.password, ri.client_sup_id, ri.dev_sup_id,
                                              info, filename, ip, port);
  return client_sdk_download2_by_file_ex(ri.dev_id, ri.username, ri.password, ri.client_sup_id, ri.dev_sup_id, info,
                                         filename, MODULE_VS, ip, port);
}

}  // extern "C"
