// Commands with a reply: snapshots and remote recordings waited on the TV
// service, display styles, the cameras on the wall, a decoder's background
// and version, and the TV service's configuration reload.
#include <json-c/json.h>
#include <string.h>

#include "json.h"
#include "tv_internal.h"

namespace {

// Each call here checks its arguments, sends one JSON command, waits for the reply and turns it
// into a plain result. Snapshots and remote recordings go through ask_result to the TV service;
// the other commands use the login's own module, except the configuration reload, which uses the
// buffer transfer. Parsed replies are released in the function that parsed them, after any texts
// have been copied out. Success is 1 and failure 0, apart from the decoder version, which gives 0
// and -1, so refuse takes the value to return.
int refuse(const char *why, int code, int result) {
  OS_LOG_E("%s", why);
  if (code != 0) client_set_error(code);
  return result;
}

// (B) the text to the TV service; 1 when the reply's "result" is there and
// not -1.
int ask_result(handle_qk loginfd, const std::string &text) {
  // A text that is too long is turned away before any waiting starts.
  if (!tv_fits(text, QK_ERROR_MEM_OUT)) return 0;
  std::string reply;
  if (!tv_send_waited(loginfd, text, client_wait_time(), &reply)) return 0;
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return 0;
  // A missing "result" reads as -1 and so fails like an explicit -1. Other values, 0 included,
  // count as success.
  int result = cmd_json_int(jso, "result", -1);
  json_object_put(jso);
  if (result == -1) return refuse("result == -1", 0, 0);
  return 1;
}

// A text member shorter than cap characters, else NULL: a longer one would
// not fit the caller's field, and a member of another type is no text.
const char *text_within(json_object *obj, const char *key, size_t cap) {
  // The returned text belongs to obj and is gone once the reply is released, so callers copy it
  // before that.
  const char *s = nullptr;
  if (cmd_json_get_text(obj, key, &s) != CMD_OK) {
    OS_LOG_E("%s is missing or not a text", key);
    return nullptr;
  }
  // cap includes the ending zero: with a field of 8 bytes, 7 characters pass and 8 are refused, so
  // the later snprintf never cuts an id short.
  if (strlen(s) >= cap) {
    OS_LOG_E("strlen(%s) >= %zu", key, cap);
    return nullptr;
  }
  return s;
}

// The cameras of a get_all_tv_cam reply into infos; the count filled or -1.
int read_cams(json_object *jso, const char *login_dev_id, tv_cam_info *infos, int cap) {
  if (cmd_json_int(jso, "ret", -1) != 0) return refuse("ret != 0", 0, -1);
  json_object *param = nullptr;
  if (!json_object_object_get_ex(jso, "param", &param) || !json_object_is_type(param, json_type_array))
    return refuse("param is not an array", 0, -1);
  int n = int(json_object_array_length(param));
  // Cameras beyond the caller's capacity are dropped without an error: a reply with 10 and room
  // for 4 fills 4 and returns 4.
  if (n > cap) n = cap;
  int i = 0;
  for (; i < n; i++) {
    json_object *cam = json_object_array_get_idx(param, size_t(i));
    // A null element ends the list early, and the cameras before it still count.
    if (cam == nullptr) break;
    if (!json_object_is_type(cam, json_type_object)) return refuse("a camera is not an object", 0, -1);
    const char *dev_id = text_within(cam, "dev_id", TV_CAM_ID_LEN);
    const char *dev_sup_id = text_within(cam, "dev_sup_id", TV_CAM_ID_LEN);
    int dev_ch = cmd_json_int(cam, "dev_ch", -1);
    int tv_ch = cmd_json_int(cam, "tv_ch", -1);
    // -1 stands for a missing channel number, so a camera that really sends -1 is refused as well.
    // A refusal part way fails the call although earlier entries have already been written; the
    // caller's count is then left unchanged.
    if (dev_id == nullptr || dev_sup_id == nullptr || dev_ch == -1 || tv_ch == -1)
      return refuse("dev_id, dev_sup_id, dev_ch or tv_ch missing", 0, -1);
    tv_cam_info &c = infos[i];
    snprintf(c.dev_id, sizeof c.dev_id, "%s", dev_id);
    snprintf(c.dev_sup_id, sizeof c.dev_sup_id, "%s", dev_sup_id);
    c.dev_ch = dev_ch;
    // The reply does not supply this id: each camera gets the one of the login that asked.
    snprintf(c.login_dev_id, sizeof c.login_dev_id, "%s", login_dev_id);
    c.tv_ch = tv_ch;
  }
  return i;
}

}  // namespace

extern "C" {

// Channels start at 0 and quality runs from 1 to 100, both ends allowed. Values outside set
// QK_ERROR_PARAM and nothing is sent.
CLIENT_API int client_sdk_tv_snapshot(handle_qk loginfd, const char *sup_id, const char *host_id, int ch, int quality) {
  if (ch < 0) return refuse("ch < 0", QK_ERROR_PARAM, 0);
  if (quality < 1 || quality > 100) return refuse("quality < 1 || quality > 100", QK_ERROR_PARAM, 0);
  return ask_result(loginfd, "{\"cmd\":\"snapshot\",\"param\":{\"host_id\":\"" + tv_esc(host_id) + "\",\"sup_id\":\"" +
                                 tv_esc(sup_id) + "\",\"ch\":" + tv_num(ch) + ",\"quality\":" + tv_num(quality) + "}}");
}

// Accepts type 1 to 3 and action 0 to 2, ends included, and refuses the rest before sending. Note
// that host_id comes before sup_id here, the reverse of client_sdk_tv_snapshot.
CLIENT_API int client_sdk_tv_start_remote_record(handle_qk loginfd, const char *host_id, const char *sup_id, int ch,
                                                 int type, int action) {
  if (ch < 0) return refuse("ch < 0", QK_ERROR_PARAM, 0);
  if (type < 1 || type > 3) return refuse("type < 1 || type > 3", QK_ERROR_PARAM, 0);
  if (action < 0 || action > 2) return refuse("action < 0 || action > 2", QK_ERROR_PARAM, 0);
  return ask_result(loginfd, "{\"cmd\":\"remote_record\",\"param\":{\"host_id\":\"" + tv_esc(host_id) +
                                 "\",\"sup_id\":\"" + tv_esc(sup_id) + "\",\"ch\":" + tv_num(ch) +
                                 ",\"type\":" + tv_num(type) + ",\"action\":" + tv_num(action) + "}}");
}

CLIENT_API int client_sdk_tv_display_style_ex2(handle_qk loginfd, int mon_num, int style, int is_amplify) {
  // mon_num is sent as a quoted string, style and is_amplify as bare numbers.
  std::string text = "{\"cmd\":\"display_style_ex\",\"param\":{\"mon_num\":\"" + tv_num(mon_num) +
                     "\",\"style\":" + tv_num(style) + ",\"is_amplify\":" + tv_num(is_amplify) + "}}";
  if (!tv_fits(text, QK_ERROR_MEM_OUT)) return 0;
  int ret;
  if (!tv_ask_ret(loginfd, text, &ret)) return 0;
  // Only -1 is a failure here, unlike the background and reload commands below, where a nonzero
  // "ret" fails.
  if (ret == -1) return refuse("ret == -1", 0, 0);
  return 1;
}

// The same command with is_amplify sent as 0.
CLIENT_API int client_sdk_tv_display_style_ex(handle_qk loginfd, int mon_num, int style) {
  return client_sdk_tv_display_style_ex2(loginfd, mon_num, style, 0);
}

// *count is the capacity on entry and the number filled on success; on failure it keeps its old
// value.
CLIENT_API int client_sdk_get_tv_cam(handle_qk loginfd, tv_cam_info *infos, int *count) {
  if (infos == nullptr || count == nullptr || *count <= 0)
    return refuse("infos == NULL || *count <= 0", QK_ERROR_PARAM, 0);
  char login_dev_id[TV_CAM_ID_LEN] = "";
  {
    // The login is held just long enough to copy its device id, and is released before the send so
    // that it is not kept during the wait for the reply.
    netlogin *login = client_login_from_fd(loginfd);
    if (login == nullptr) return refuse("netlogin == NULL", QK_ERROR_BAD_HANDLE, 0);
    // The precision limits the read to the size of the field, so a device id that fills it without
    // an ending zero is not read past its end.
    snprintf(login_dev_id, sizeof login_dev_id, "%.*s", int(sizeof login->ri.dev_id), login->ri.dev_id);
    client_obj_release(login);
  }
  std::string reply;
  if (!tv_send_return(loginfd, "{\"cmd\":\"get_all_tv_cam\",\"param\":{}}", &reply)) return 0;
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return 0;
  int n = read_cams(jso, login_dev_id, infos, *count);
  // read_cams has copied the texts by now, so the reply can go before its result is judged.
  json_object_put(jso);
  if (n < 0) return 0;
  *count = n;
  return 1;
}

CLIENT_API int client_sdk_decoder_set_background(handle_qk loginfd, int decoder_out, const char *file_name, double top,
                                                 double left, double width, double height) {
  if (loginfd == -1 || file_name == nullptr) return refuse("loginfd == -1 || file_name == NULL", 0, 0);
  std::string text = "{\"cmd\":\"set_background\",\"param\":{\"decoder_out\":" + tv_num(decoder_out) +
                     ",\"file_name\":\"" + tv_esc(file_name) + "\",\"top\":" + tv_dbl(top) +
                     ",\"left\":" + tv_dbl(left) + ",\"width\":" + tv_dbl(width) + ",\"height\":" + tv_dbl(height) +
                     ",}}";
  // Code 0 means that a text that is too long is logged without setting an error code.
  if (!tv_fits(text, 0)) return 0;
  int ret;
  if (!tv_ask_ret(loginfd, text, &ret)) return 0;
  // "ret" must be exactly 0, and a missing one counts as a failure.
  if (ret != 0) return refuse("ret != 0", 0, 0);
  return 1;
}

CLIENT_API int client_sdk_tv_get_decoder_version(handle_qk loginfd, const char *decoder_id,
                                                 decoder_version_info *version) {
  if (decoder_id == nullptr || version == nullptr) return refuse("decoder_id == NULL || version == NULL", 0, -1);
  if (strlen(decoder_id) >= sizeof version->decoder_id)
    return refuse("strlen(decoder_id) >= sizeof(version->decoder_id)", 0, -1);
  // The id is stored before the request goes out, so it is filled in even when the call later
  // fails; the version text is written only on success.
  snprintf(version->decoder_id, sizeof version->decoder_id, "%s", decoder_id);
  json_object *obj = json_object_new_object();
  json_object *param = json_object_new_object();
  if (obj == nullptr || param == nullptr) OS_LOG_F("json_object_new_object() == NULL");
  json_object_object_add(obj, "cmd", json_object_new_string("get_decoder_version"));
  json_object_object_add(param, "decoder_id", json_object_new_string(decoder_id));
  // From here obj owns param, and tv_print_object releases both, so the early return after it has
  // nothing to free.
  json_object_object_add(obj, "param", param);
  std::string text;
  if (!tv_print_object(obj, &text)) return -1;
  std::string reply;
  if (!tv_send_return(loginfd, text, &reply)) return -1;
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return -1;
  int result = -1;
  const char *v = nullptr;
  // v points into the reply and must be copied before jso is released. Its absence is judged
  // below, after "ret".
  cmd_json_get_text(jso, "version", &v);
  if (cmd_json_int(jso, "ret", -1) != 0) {
    OS_LOG_E("ret != 0");
  } else if (v == nullptr || strlen(v) > 60) {
    OS_LOG_E("version == NULL || strlen(version) > 60");
  } else {
    snprintf(version->version, sizeof version->version, "%s", v);
    result = 0;
  }
  json_object_put(jso);
  return result;
}

CLIENT_API int client_sdk_cfg_tv_reload_config(handle_qk loginfd) {
  std::string reply;
  if (tv_send_buf(loginfd, "{\"cmd\":\"reload_config\",\"param\":{}}", MP_MAX_DATA_LEN, &reply) < 0) return 0;
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  // A nonzero "ret" is also passed on as the library's error code; when the reply has no "ret",
  // that code is -1.
  if (ret != 0) return refuse("ret != 0", ret, 0);
  return 1;
}

}  // extern "C"
