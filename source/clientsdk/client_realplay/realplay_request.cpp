// Live-video requests (the funnel and its variants, the v3 form, RTSP
// objects), stops and the settings exports of the live record itself.
#include <json-c/json.h>
#include <string.h>

#include "client_realplay.h"
#include "scratch_buffer.h"

namespace {

// n counts the closing zero: with n = 4, "abc" passes and "abcd" is too long. A null text is never
// too long, which lets optional texts through.
bool too_long(const char *s, size_t n) {
  return s != nullptr && strlen(s) >= n;
}

// A null source leaves dst as it was, and a longer one is cut to cap - 1 characters plus the zero.
// The "%s" keeps percent signs in the text from being read as a format.
void copy_text(char *dst, size_t cap, const char *src) {
  if (src != nullptr) snprintf(dst, cap, "%s", src);
}

// {"dev_type":50,"rtsp_url":"..."}: the URL, else empty.
std::string rtsp_url_of(const char *dev_id) {
  // An ordinary device id can be valid JSON too: "12345" parses as a number. Hence the test for an
  // object before any member is asked for.
  json_object *o = json_tokener_parse(dev_id);
  std::string url;
  if (o != nullptr && json_object_is_type(o, json_type_object)) {
    json_object *t = nullptr, *u = nullptr;
    // Stays -1 unless dev_type is a JSON integer. {"dev_type":"50"} holds a string, so it is not
    // read and the URL stays empty.
    int dev_type = -1;
    if (json_object_object_get_ex(o, "dev_type", &t) && json_object_is_type(t, json_type_int))
      dev_type = json_object_get_int(t);
    else
      OS_LOG_I("param:[%s], dev_type:%d", "dev_type missing", dev_type);
    if (dev_type == REALPLAY_VIDEO_TYPE_RTSP && json_object_object_get_ex(o, "rtsp_url", &u) &&
        json_object_is_type(u, json_type_string))
      url = json_object_get_string(u);
  }
  // Frees the whole tree, with t and u in it. The URL is already copied into the std::string, and
  // a null o is allowed.
  json_object_put(o);
  return url;
}

// Request and attach; message 6 once a link is there.
void request_and_announce(netreal *r, MpPackage *pkg) {
  // A request that gets no link is not reported to the caller: message 6 is left out, but the
  // record stays and finish_request still returns its handle.
  if (client_realplay_request(r, pkg) != nullptr) client_realplay_notify(r, 6, nullptr, 0);
}

// Steps shared by the funnel and the v3 form once the record is filled.
handle_qk finish_request(netreal *r, const char *build_log) {
  // The package is built in this buffer, so it has to stay in scope until the request has been
  // made.
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  const char *why = nullptr;
  uint16_t channel = client_realplay_channel_word(r->info.ch, r->info.stream_type);
  if (!client_realplay_build_request(r, channel, buf.data(), buf.size, &pkg, &why)) {
    OS_LOG_E("%s", build_log ? build_log : why);
    // The record is already registered and listed, so it has to be closed first. The release then
    // drops the reference that client_realplay_new gave to this caller.
    client_realplay_close(r, 1);
    client_obj_release(r);
    // build_log also decides about the error code: the funnel passes null and gets
    // QK_ERROR_MEM_OUT, while the v3 form passes its own log text and gets no code here.
    if (build_log == nullptr) client_set_error(QK_ERROR_MEM_OUT);
    return -1;
  }
  // Read before message 6 goes out, because the application may stop the video from that callback
  // and the record's own handle is then no longer valid.
  handle_qk fd = r->head.fd;
  request_and_announce(r, &pkg);
  client_obj_release(r);
  return fd;
}

handle_qk realplay_rtsp(const char *rtsp_url, const client_realplay_info *info, client_realdata_func realdata_func,
                        intptr_t realdata_usr, const intptr_t *udata) {
  // info needs its test here, since the funnel turns to RTSP before it has checked info itself.
  if (rtsp_url == nullptr || info == nullptr) {
    OS_LOG_E("rtsp_url == NULL || info == NULL");
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  // The player comes before the record, so a failure up to the conversion has no record to undo.
  handle_qk player = client_player_create(REALPLAY_VIDEO_TYPE_RTSP);
  if (player == -1) {
    OS_LOG_E("playfd == -1");
    return -1;
  }
  char url[260];
  if (os_code_convert("GB18030", "utf-8", url, sizeof url, rtsp_url, int(strlen(rtsp_url))) <= 0) {
    // The URL is masked in the log because an RTSP URL can carry a user name and password.
    OS_LOG_E("!os_code_convert[%s]", client_realplay_mask_url(rtsp_url).c_str());
    // Nobody else holds the player: it would be lost.
    client_player_destroy(player);
    return -1;
  }
  // Play is tried only after a successful open. A failure of either is just logged: the record is
  // still made and its handle returned, so a valid handle does not prove that the stream plays.
  if (!client_player_open_file(player, url))
    OS_LOG_E("!client_player_open_file file_path:%s", client_realplay_mask_url(url).c_str());
  else if (!client_player_play(player, info->hPlayWnd))
    OS_LOG_E("!client_player_play(playfd, NULL)");
  netreal *r = client_realplay_new_rtsp();
  r->info = *info;
  r->realdata_usr = realdata_usr;
  r->realdata_func = realdata_func;
  if (udata != nullptr) r->udata = *udata;
  r->video_type = REALPLAY_VIDEO_TYPE_RTSP;
  // The converted URL is kept, not the caller's text.
  copy_text(r->rtsp_url, sizeof r->rtsp_url, url);
  {
    // playerfd changes hands under player_mu, as in client_realplay_close, which takes it back
    // under the same lock.
    std::lock_guard<std::mutex> g(r->player_mu);
    r->playerfd = player;
  }
  handle_qk fd = r->head.fd;
  // The callback gets the handle instead of the record's address. A message that comes after the
  // close then finds no record, rather than freed memory.
  if (!client_player_set_mess_callback(player, client_realplay_rtsp_on_player_message, fd))
    OS_LOG_E("client_player_set_mess_callback failed");
  // There is no link to wait for, so message 6 goes out in every case, even when the open or play
  // above failed.
  client_realplay_notify(r, 6, nullptr, 0);
  client_obj_release(r);
  return fd;
}

}  // namespace

// Takes the messages of an RTSP player, sets the record's status from them and passes them on to
// the application. usr is the handle given at registration; a handle no longer in the RTSP list
// drops the message, and the result is still 1.
int client_realplay_rtsp_on_player_message(intptr_t, int msg, void *data, int len, intptr_t usr) {
  if (usr == 0) return 0;
  netreal *found = nullptr;
  {
    realplay_list &l = client_rtsp_list();
    std::lock_guard<std::mutex> g(l.mu);
    for (netreal *r : l.objs) {
      if (r->head.fd != usr) continue;
      // Message 7 sets the status to OK; 8, 9 and 0xAA04 set it back to 0. Other messages leave it
      // alone but are delivered too.
      if (msg == 7)
        r->head.status = CLIENT_NET_STATUS_OK;
      else if (msg == 8 || msg == 9 || msg == 0xAA04)
        r->head.status = 0;
      // Taken while the list is locked, so a close on another thread cannot free the record before
      // the message is delivered.
      r->refs++;
      found = r;
      break;
    }
  }
  // Delivered after the list lock is let go: the application may stop the
  // object from its callback.
  if (found) {
    client_realplay_notify(found, msg, data, len);
    client_obj_release(found);
  }
  return 1;
}

// Packs the channel and the stream choice into one 16-bit word, with the choice in the top three
// bits. Channel 3 gives 0x0003 for type 0, 0x8003 for 1, 0xA003 for 2, 0x2003 for 7, 0x4003 for
// 1000 and 0xC003 for 1001. ch has to stay below 0x2000: channel 0x2000 of type 0 would be the
// same word as channel 0 of type 7.
uint16_t client_realplay_channel_word(int ch, int stream_type) {
  switch (stream_type) {
    case 0:
      return uint16_t(ch);
    case 1:
      return uint16_t(ch | 0x8000);
    case 2:
      return uint16_t(ch | 0xA000);
    case 7:
      return uint16_t(ch | 0x2000);
    case 1000:
      return uint16_t(ch | 0x4000);
    case 1001:
      return uint16_t(ch | 0xC000);
    // An unknown stream type gives 0, whatever ch is.
    default:
      return 0;
  }
}

// Builds the request in buf from what the record already holds, so ri, module and info must be
// filled before. On failure it only points why at a fixed text; closing the record and setting the
// error are left to the caller.
bool client_realplay_build_request(netreal *r, uint16_t channel, uint8_t *buf, int buf_size, MpPackage *pkg,
                                   const char **why) {
  const remote_info &ri = r->ri;
  if (!mp_build_package_req_res_ex(buf, buf_size, r->module, MODULE_CLIENT_SDK, ri.dev_id, ri.dev_sup_id,
                                   client_local_id(), client_local_id(), ri.username, ri.password, 0, channel, nullptr,
                                   0, client_user_level(), pkg)) {
    *why = "!mp_build_package_req_res_ex";
    return false;
  }
  // A device asked for by id gets an empty address and port 0; otherwise the record's own address
  // goes in.
  if (mp_add_attr_network(pkg, ri.by_id ? "" : ri.ip, ri.by_id ? 0 : ri.port) == nullptr) {
    *why = "attr_network == NULL";
    return false;
  }
  // Comes last, once the address attribute is in the package.
  mp_commit_package(pkg);
  return true;
}

// Asks for the link and ties it to the record in one step under the main lock. The link belongs to
// the record: a close may take it as soon as the lock is let go, so a caller should only test the
// result for null, as request_and_announce does.
mslink_t *client_realplay_request(netreal *r, MpPackage *pkg) {
  os_main_lock();
  mslink_t *link = nullptr;
  // The handle is -1 once the record has been closed. Asking for a link then would leave one that
  // no later close would stop.
  if (r->head.fd != -1) {
    link = r->ri.by_id ? ms_request_res_by_id_ex(r->ri.dev_sup_id, pkg, 0)
                       : ms_request_res_by_addr(r->ri.ip, r->ri.port, pkg, 0);
    if (link != nullptr) {
      r->mslink = link;
      // The link carries the record's handle, not its address. It is set under the same lock in
      // which client_realplay_close clears it, so a close sees the link with its data in place.
      mslink_set_udata(link, reinterpret_cast<void *>(r->handle));
    }
  }
  os_main_unlock();
  if (link == nullptr) OS_LOG_E("mslink == NULL");
  return link;
}

// udata NULL: the object keeps the pending user value it took when it was
// made (client_sdk_set_fd_udata).
static handle_qk realplay_funnel(const char *dev_id, const char *username, const char *password,
                                 const char *client_sup_id, const char *dev_sup_id, const char *client_sup_ip,
                                 uint16_t port, const client_realplay_info *info, client_realdata_func realdata_func,
                                 intptr_t realdata_usr, const intptr_t *udata, int is_decode, uint8_t module,
                                 int force_process) {
  // The first failing test names the reason. Null ids must be caught here because the RTSP test
  // below reads their first characters; username, password and client_sup_ip may be null.
  const char *why = dev_id == nullptr                        ? "dev_id == NULL"
                    : client_sup_id == nullptr               ? "client_sup_id == NULL"
                    : dev_sup_id == nullptr                  ? "dev_sup_id == NULL"
                    : too_long(client_sup_ip, MP_MAX_IP_LEN) ? "strlen(client_sup_ip) >= MAX_IP_LEN"
                                                             : nullptr;
  // An RTSP address comes in through dev_id as JSON, with the other three texts given but empty.
  // This is looked at before the length checks, since such JSON may be longer than a device id is
  // allowed to be. Without a URL in it, dev_id goes on as an ordinary id.
  if (why == nullptr && client_sup_ip != nullptr && client_sup_id[0] == 0 && client_sup_ip[0] == 0 &&
      dev_sup_id[0] == 0) {
    std::string url = rtsp_url_of(dev_id);
    if (!url.empty()) return realplay_rtsp(url.c_str(), info, realdata_func, realdata_usr, udata);
  }
  if (why == nullptr) {
    why = too_long(dev_id, MP_MAX_DEVID_LEN)          ? "strlen(dev_id) >= MP_MAX_DEVID_LEN"
          : too_long(username, MP_MAX_DEVID_LEN)      ? "strlen(username) >= MP_MAX_DEVID_LEN"
          : too_long(password, MP_MAX_DEVID_LEN)      ? "strlen(password) >= MP_MAX_DEVID_LEN"
          : too_long(client_sup_id, MP_MAX_DEVID_LEN) ? "strlen(client_sup_id) >= MP_MAX_DEVID_LEN"
          : too_long(dev_sup_id, MP_MAX_DEVID_LEN)    ? "strlen(dev_sup_id) >= MP_MAX_DEVID_LEN"
          : info == nullptr                           ? "info == NULL"
                                                      : nullptr;
  }
  if (why != nullptr) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  // All arguments are checked by now, so a refused call never leaves a record to undo.
  netreal *r = client_realplay_new();
  r->is_decode = is_decode;
  r->info = *info;
  r->realdata_usr = realdata_usr;
  r->realdata_func = realdata_func;
  r->force_process = force_process;
  remote_info &ri = r->ri;
  copy_text(ri.dev_id, sizeof ri.dev_id, dev_id);
  copy_text(ri.dev_sup_id, sizeof ri.dev_sup_id, dev_sup_id);
  copy_text(ri.client_sup_id, sizeof ri.client_sup_id, client_sup_id);
  copy_text(ri.username, sizeof ri.username, username);
  copy_text(ri.password, sizeof ri.password, password);
  // A null address, not an empty one, selects the request by id: "" still counts as a request by
  // address.
  ri.by_id = client_sup_ip == nullptr ? 1 : 0;
  if (client_sup_ip != nullptr) {
    copy_text(ri.ip, sizeof ri.ip, client_sup_ip);
    ri.port = port;
  }
  r->module = module;
  if (udata != nullptr) r->udata = *udata;
  {
    std::lock_guard<std::mutex> g(r->player_mu);
    // The v3 form starts with 0/0 instead, so the two forms differ in the display face they begin
    // with.
    r->display_face[0] = r->display_face[1] = -1;
  }
  return finish_request(r, nullptr);
}

extern "C" {

// The full form. It passes the address of udata, so the given value replaces the pending one even
// when it is 0. Forms 5, 4 and 3 end here, each filling in one more default: force_process 0, then
// MODULE_VS, then is_decode 0.
CLIENT_API handle_qk client_sdk_realplay6_ex(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, const client_realplay_info *info,
                                             client_realdata_func realdata_func, intptr_t realdata_usr, intptr_t udata,
                                             int is_decode, uint8_t module, int force_process) {
  return realplay_funnel(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port, info,
                         realdata_func, realdata_usr, &udata, is_decode, module, force_process);
}

CLIENT_API handle_qk client_sdk_realplay5_ex(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, const client_realplay_info *info,
                                             client_realdata_func realdata_func, intptr_t realdata_usr, intptr_t udata,
                                             int is_decode, uint8_t module) {
  return client_sdk_realplay6_ex(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port, info,
                                 realdata_func, realdata_usr, udata, is_decode, module, 0);
}

CLIENT_API handle_qk client_sdk_realplay4_ex(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, const client_realplay_info *info,
                                             client_realdata_func realdata_func, intptr_t realdata_usr, intptr_t udata,
                                             int is_decode) {
  return client_sdk_realplay5_ex(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port, info,
                                 realdata_func, realdata_usr, udata, is_decode, MODULE_VS);
}

CLIENT_API handle_qk client_sdk_realplay3_ex(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, const client_realplay_info *info,
                                             client_realdata_func realdata_func, intptr_t realdata_usr,
                                             intptr_t udata) {
  return client_sdk_realplay4_ex(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port, info,
                                 realdata_func, realdata_usr, udata, 0);
}

// Goes straight to the funnel instead of through form 3, because it has no udata: the null pointer
// keeps the pending user value, where a 0 passed along would overwrite it.
CLIENT_API handle_qk client_sdk_realplay2_ex(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, const client_realplay_info *info,
                                             client_realdata_func realdata_func, intptr_t realdata_usr) {
  return realplay_funnel(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port, info,
                         realdata_func, realdata_usr, nullptr, 0, MODULE_VS, 0);
}

// The null address makes this a request by id.
CLIENT_API handle_qk client_sdk_realplay_ex(const char *dev_id, const char *username, const char *password,
                                            const char *client_sup_id, const char *dev_sup_id,
                                            const client_realplay_info *info, client_realdata_func realdata_func,
                                            intptr_t realdata_usr) {
  return client_sdk_realplay2_ex(dev_id, username, password, client_sup_id, dev_sup_id, nullptr, 0, info, realdata_func,
                                 realdata_usr);
}

CLIENT_API handle_qk client_sdk_realplay(handle_qk loginfd, const client_realplay_info *info,
                                         client_realdata_func realdata_func, intptr_t realdata_usr) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return -1;
  }
  // Keeps the login object alive while its remote_info is read.
  client_obj_ref ref(l);
  if (info == nullptr) {
    OS_LOG_E("info == NULL");
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  remote_info ri = l->ri;
  // A login made by id passes a null address, which the funnel reads as a request by id; otherwise
  // the video is asked for at the login's own address and port.
  return client_sdk_realplay2_ex(ri.dev_id, ri.username, ri.password, ri.client_sup_id, ri.dev_sup_id,
                                 ri.by_id ? nullptr : ri.ip, ri.by_id ? 0 : ri.port, info, realdata_func, realdata_usr);
}

CLIENT_API handle_qk client_sdk_realplay_v3(const client_realplay_v3_param *param, const client_realplay_v3_ext *ext) {
  if (param == nullptr) return -1;
  // Looks at no more than n bytes. With n = 4, "abc" gives 3 and passes, an empty field gives 0,
  // and four characters without a zero give 4; the last two are refused.
  auto bad = [](const char *s, size_t n) {
    size_t len = strnlen(s, n);
    return len == 0 || len >= n;
  };
  // The fields are fixed arrays: a text that fills its field has no zero.
  if (bad(param->dev_id, MP_MAX_DEVID_LEN) || bad(param->client_sup_id, MP_MAX_DEVID_LEN) ||
      bad(param->client_sup_ip, MP_MAX_IP_LEN) || bad(param->dev_sup_id, MP_MAX_DEVID_LEN)) {
    OS_LOG_E("len == 0");
    return -1;
  }
  // User name and password may be empty, unlike the fields above, but need their closing zero
  // within the field, because copy_text reads up to it.
  if (strnlen(param->username, MP_MAX_DEVID_LEN) >= MP_MAX_DEVID_LEN) {
    OS_LOG_E("len >= MAX_USERNAME_LEN");
    return -1;
  }
  if (strnlen(param->password, MP_MAX_DEVID_LEN) >= MP_MAX_DEVID_LEN) {
    OS_LOG_E("len >= MAX_PASSWORD_LEN");
    return -1;
  }
  netreal *r = client_realplay_new();
  r->info.ch = param->ch;
  r->info.stream_type = param->stream_type;
  r->info.hPlayWnd = param->hPlayWnd;
  remote_info &ri = r->ri;
  copy_text(ri.dev_id, sizeof ri.dev_id, param->dev_id);
  copy_text(ri.dev_sup_id, sizeof ri.dev_sup_id, param->dev_sup_id);
  copy_text(ri.client_sup_id, sizeof ri.client_sup_id, param->client_sup_id);
  copy_text(ri.username, sizeof ri.username, param->username);
  copy_text(ri.password, sizeof ri.password, param->password);
  copy_text(ri.ip, sizeof ri.ip, param->client_sup_ip);
  ri.port = param->port;
  // The address was required above, so this form always asks by address and never by id.
  ri.by_id = 0;
  r->module = MODULE_VS;
  // ext is optional. Without it the module stays MODULE_VS and the other fields keep what the new
  // record holds.
  if (ext != nullptr) {
    r->is_decode = ext->is_decode;
    r->force_process = ext->force_process;
    r->module = ext->module == 0 ? uint8_t(MODULE_VS) : uint8_t(ext->module);
    r->udata = ext->udata;
    // This guard ends with the if block. The block below locks the same mutex again, so it must
    // not be moved inside: std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> g(r->player_mu);
    r->yuv_v3_func = ext->yuv_v3_func;
    r->yuv_v3_usr = ext->yuv_v3_usr;
    r->player_opt1 = ext->player_opt1;
  }
  {
    // Left at 0/0: the accept hands that pair to the player.
    std::lock_guard<std::mutex> g(r->player_mu);
    r->display_face[0] = r->display_face[1] = 0;
  }
  // The text replaces the exact reason in the log if the build fails, and no error code is set
  // then.
  return finish_request(r, "mp_build_package_req_res_ex");
}

CLIENT_API handle_qk client_sdk_realplay_rtsp(const char *rtsp_url, const client_realplay_info *info,
                                              client_realdata_func realdata_func, intptr_t realdata_usr,
                                              intptr_t udata) {
  return realplay_rtsp(rtsp_url, info, realdata_func, realdata_usr, &udata);
}

// Acts on the player alone. The lookup takes the handle of any live video, not just an RTSP one.
CLIENT_API int client_sdk_pause_rtsp(handle_qk playfd, int pause) {
  netreal *r = client_realplay_from_fd(playfd);
  if (r == nullptr) return 0;
  client_obj_ref ref(r);
  return client_player_pause(r->playerfd, pause);
}

CLIENT_API int client_sdk_stop_realplay_ex(handle_qk playfd, int flag) {
  netreal *r = client_realplay_from_fd(playfd);
  if (r == nullptr) return 0;
  // Holds the record through the close, which unregisters it and still works on it afterwards. A
  // second stop with the same handle finds nothing and returns 0.
  client_obj_ref ref(r);
  return client_realplay_close(r, flag);
}

CLIENT_API int client_sdk_stop_realplay(handle_qk playfd) {
  return client_sdk_stop_realplay_ex(playfd, 1);
}

}  // extern "C"
