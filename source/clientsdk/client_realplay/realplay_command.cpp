// Device commands on a live video's own link: picture adjustment, the
// bit-rate report, the key-frame request and the front-supplement switch.
#include <string.h>

#include "client_realplay.h"
#include "cmdkit.h"

namespace {

// Sends text (with its zero) on the live link; with a reply, waits for it.
// missing_link: the code for an object without a link.
int live_exchange(handle_qk playfd, const std::string &text, int missing_link, std::string *reply) {
  netreal *r = client_realplay_from_fd(playfd);
  if (r == nullptr) return 0;
  client_obj_ref ref(r);
  // Held from reading the link until the text is sent. client_realplay_close takes the link off
  // the record under the same lock, so it cannot detach it in between.
  os_main_lock();
  mslink_t *link = r->mslink;
  if (link == nullptr) {
    os_main_unlock();
    OS_LOG_E("netreal->mslink == NULL");
    client_set_error(missing_link);
    return 0;
  }
  command_session *s = nullptr;
  // The session has to exist and be tied to the link before the send, because its id travels with
  // the command and the reply can come at once.
  if (reply != nullptr) {
    s = new_command_session();
    if (s == nullptr) {
      os_main_unlock();
      OS_LOG_E("session == NULL");
      client_set_error(QK_ERROR_NO_SESSION);
      return 0;
    }
    command_session_set_link(s, link);
  }
  // size() + 1 takes in the closing zero, so a text of 40 characters goes out as 41 bytes. Without
  // a session the id and the last argument are both 0.
  int ok = send_command_str(link, MODULE_VS, &r->ri, text.c_str(), int(text.size()) + 1,
                            s ? uint32_t(command_session_id(s)) : 0, s ? 1 : 0);
  os_main_unlock();
  if (!ok) {
    // After a failed send nobody waits on the session, so it is freed here.
    if (s) free_command_session(s);
    OS_LOG_E("send_command_str faild");
    client_set_error(QK_ERROR_SEND_CMD);
    return 0;
  }
  // Without a reply, 1 means only that the text was sent, not that the device carried it out.
  if (s == nullptr) return 1;
  // The wait runs without the main lock: the reply comes on a media thread.
  return command_session_await_text(s, client_wait_time(), reply);
}

// The reply's verdict: true on "ok"; else the code is set.
bool read_reply(const std::string &reply, const char *name, cmd_xml_reply *doc) {
  if (!doc->parse(reply, name)) return false;
  // A reply that parses but is not "ok" hands the device's own code on as the error of the call.
  if (!doc->ok()) {
    client_set_error(doc->code());
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// The four values go out as given, with no range check here. The call waits for the device's
// verdict, so 1 means the device answered "ok". A record without a link gives QK_ERROR_BAD_HANDLE,
// where the other exports here give QK_ERROR_NOT_LINK.
CLIENT_API int client_sdk_set_video_effect(handle_qk playfd, int bright, int contrast, int saturation, int hue) {
  cmd_xml x("set_video_effect", cmd_lead(9, 2));
  x.num("bright", bright).num("contrast", contrast).num("saturation", saturation).num("hue", hue);
  if (!x.finish("size >= MP_MAX_DATA_LEN")) return 0;
  std::string reply;
  if (!live_exchange(playfd, x.str(), QK_ERROR_BAD_HANDLE, &reply)) return 0;
  cmd_xml_reply doc;
  return read_reply(reply, "set_video_effect", &doc) ? 1 : 0;
}

CLIENT_API int client_sdk_get_video_effect(handle_qk playfd, int *bright, int *contrast, int *saturation, int *hue) {
  if (bright == nullptr || contrast == nullptr || saturation == nullptr || hue == nullptr) {
    OS_LOG_E("bright == NULL || contrast == NULL || saturation == NULL || hue == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  cmd_xml x("get_video_effect", cmd_lead(9, 2));
  if (!x.finish("size >= MP_MAX_DATA_LEN")) return 0;
  std::string reply;
  if (!live_exchange(playfd, x.str(), QK_ERROR_NOT_LINK, &reply)) return 0;
  cmd_xml_reply doc;
  if (!read_reply(reply, "get_video_effect", &doc)) return 0;
  return cmd_xml_store_ints(doc.root(),
                            {{"bright", bright}, {"contrast", contrast}, {"saturation", saturation}, {"hue", hue}})
             ? 1
             : 0;
}

CLIENT_API int client_sdk_get_video_rate(handle_qk playfd, int *x_out, int *y_out, int *enabled, char *info) {
  if (x_out == nullptr || y_out == nullptr || enabled == nullptr || info == nullptr) {
    OS_LOG_E("x == NULL || y == NULL || enable == NULL || info == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  cmd_xml x("get_video_bitrate", cmd_lead(9, 3));
  if (!x.finish("size >= MP_MAX_DATA_LEN")) return 0;
  std::string reply;
  if (!live_exchange(playfd, x.str(), QK_ERROR_NOT_LINK, &reply)) return 0;
  cmd_xml_reply doc;
  if (!read_reply(reply, "get_video_bitrate", &doc)) return 0;
  const char *text = nullptr;
  // Looked up before the numbers are stored, so a bad "info" ends the call with the caller's
  // outputs untouched.
  if (cmd_xml_find(doc.root(), "info", &text) == CMD_BAD) {
    client_set_error(QK_ERROR_PARSE);
    return 0;
  }
  if (!cmd_xml_store_ints(doc.root(), {{"x", x_out}, {"y", y_out}, {"enable", enabled}})) return 0;
  // The caller's buffer holds 256 bytes and is zero-filled by the caller.
  if (text != nullptr && strlen(text) < 256) memcpy(info, text, strlen(text));
  // The text is copied without its zero and relies on the caller's zero-filled buffer: 255
  // characters fit and leave the last byte as the end. A longer text is left out whole, and the
  // call still succeeds.
  return 1;
}

CLIENT_API int client_sdk_make_key_frame_ex(handle_qk playfd) {
  int ch = 0;
  {
    // Only the channel is needed here, so the reference is given back at once. live_exchange
    // resolves the handle again and fails by itself if the video was closed in between.
    netreal *r = client_realplay_from_fd(playfd);
    if (r == nullptr) return 0;
    ch = r->info.ch;
    client_obj_release(r);
  }
  cmd_xml x("make_key_frame", cmd_lead(9, 0));
  x.num("ch", ch);
  if (!x.finish("size >= MP_MAX_DATA_LEN")) return 0;
  return live_exchange(playfd, x.str(), QK_ERROR_NOT_LINK, nullptr);
}

CLIENT_API int client_sdk_enable_front_supplement(handle_qk playfd, int param) {
  client_object *o = client_obj_acquire(playfd);
  if (o == nullptr) {
    OS_LOG_E("playfd == -1");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  client_obj_ref ref(o);
  // An object of another type is not an error: the call returns 1 and does nothing. That is why
  // the handle is not resolved with client_realplay_from_fd, which would refuse it.
  if (o->head.type != CLIENT_NET_TYPE_REALPLAY) return 1;
  netreal *r = static_cast<netreal *>(o);
  cmd_xml x("front_supplement", cmd_lead(9, 2));
  x.num("param", param);
  if (!x.finish("size >= MP_MAX_DATA_LEN")) return 0;
  // Kept on the record before the link is looked at, so a call without a link still stores the
  // value and returns 1.
  r->front_supplement = param;
  // Only an early test without the main lock. live_exchange reads the link again under it and
  // reports QK_ERROR_NOT_LINK if it has gone by then.
  if (r->mslink.load() == nullptr) {
    OS_LOG_I("netreal->mslink == NULL");
    return 1;
  }
  return live_exchange(playfd, x.str(), QK_ERROR_NOT_LINK, nullptr);
}

}  // extern "C"
