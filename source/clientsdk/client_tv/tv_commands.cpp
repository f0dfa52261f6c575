// Commands told to the login's own module without a reply: cameras and
// switch templates on TV channels, PTZ from the wall, display styles,
// decoder restarts, sound, talk and direct views, matrix macros.
#include "tv_internal.h"

namespace {

// The text told when it fits; 1 sent, else 0.
int tell(handle_qk loginfd, const std::string &text) {
  // The length check comes first, so an oversized text leaves QK_ERROR_MEM_OUT as the error code
  // and never reaches tv_send_told. The functions below that send all end here, which gives them
  // the same 0 for a refused text as for a failed send.
  if (!tv_fits(text, QK_ERROR_MEM_OUT)) return 0;
  return tv_send_told(loginfd, text);
}

// Returns 0 in every case, so an exported function can log and fail in a single return statement.
// With the default code of 0 the thread's error code is left as it was; a caller then learns of
// the refusal only from the 0 result and the log.
int refuse(const char *why, int code = 0) {
  OS_LOG_E("%s", why);
  if (code != 0) client_set_error(code);
  return 0;
}

// The whole text of a command whose only parameter is the channel: "stop_video" with channel 5
// gives {"cmd":"stop_video","param":{"tv_ch":5}}. cmd is inserted without escaping, so pass only
// fixed names that need none.
std::string tv_ch_only(const char *cmd, int tv_ch) {
  return std::string("{\"cmd\":\"") + cmd + "\",\"param\":{\"tv_ch\":" + tv_num(tv_ch) + "}}";
}

// Every field of a decoder's far end under its key, from ser_name to
// address, each led by a comma.
std::string host_fields(const decoder_host_info &h) {
  // Because even the first field starts with a comma, the result can only follow a member already
  // written in the same JSON object; both callers write "tv_ch" before it. The texts are
  // fixed-size arrays, so each one is passed to tv_esc together with its array size.
  std::string s;
  s += ",\"ser_name\":\"" + tv_esc(h.ser_name, sizeof h.ser_name) + "\"";
  s += ",\"ser_ip\":\"" + tv_esc(h.ser_ip, sizeof h.ser_ip) + "\"";
  s += ",\"proxy\":\"" + tv_esc(h.proxy, sizeof h.proxy) + "\"";
  s += ",\"ch\":" + tv_num(h.ch);
  s += ",\"data_type\":" + tv_num(h.data_type);
  s += ",\"net_mode\":" + tv_num(h.net_mode);
  s += ",\"use_dns\":" + tv_num(h.use_dns);
  s += ",\"port\":" + tv_num(h.port);
  s += ",\"is_view\":" + tv_num(h.is_view);
  s += ",\"username\":\"" + tv_esc(h.username, sizeof h.username) + "\"";
  s += ",\"password\":\"" + tv_esc(h.password, sizeof h.password) + "\"";
  s += ",\"hold_time\":" + tv_num(h.hold_time);
  s += ",\"device_type\":\"" + tv_esc(h.device_type, sizeof h.device_type) + "\"";
  s += ",\"address\":" + tv_num(h.address);
  return s;
}

// Both the "param" object and the outer object are left open, so that a caller can append more
// members; it must then add the closing "}}" itself. The outer "cmd" is the command's name, while
// the "cmd" inside "param" is the number from the tv_ptz_cmd.
std::string ptz_text(const char *host_id, const char *sup_id, int ch, int out, const tv_ptz_cmd &cmd) {
  return "{\"cmd\":\"ptz_control\",\"param\":{\"host_id\":\"" + tv_esc(host_id) + "\",\"sup_id\":\"" + tv_esc(sup_id) +
         "\",\"ch\":" + tv_num(ch) + ",\"out\":" + tv_num(out) + ",\"cmd\":" + tv_num(cmd.cmd) +
         ",\"param\":" + tv_num(cmd.param) + ",\"start\":" + tv_num(cmd.start);
}

}  // namespace

extern "C" {

// The unnamed argument is the header's reserved one and is not sent. A null id is refused before
// any text is built, and the error code stays untouched.
CLIENT_API int client_sdk_tv_start_video_ex(handle_qk loginfd, const char *host_id, const char *sup_id, int ch,
                                            int data_type, int tv_ch, int, int play_type) {
  if (host_id == nullptr || sup_id == nullptr) return refuse("host_id == NULL || sup_id == NULL");
  return tell(loginfd, "{\"cmd\":\"start_video\",\"param\":{\"host_id\":\"" + tv_esc(host_id) + "\",\"sup_id\":\"" +
                           tv_esc(sup_id) + "\",\"ch\":" + tv_num(ch) + ",\"data_type\":" + tv_num(data_type) +
                           ",\"tv_ch\":" + tv_num(tv_ch) + ",\"play_type\":" + tv_num(play_type) + "}}");
}

CLIENT_API int client_sdk_tv_start_video(handle_qk loginfd, const char *host_id, const char *sup_id, int ch,
                                         int data_type, int tv_ch, int reserved) {
  // Sends the same command with play_type 0, so the member is present in the text here too.
  return client_sdk_tv_start_video_ex(loginfd, host_id, sup_id, ch, data_type, tv_ch, reserved, 0);
}

CLIENT_API int client_sdk_tv_stop_video(handle_qk loginfd, int tv_ch, int) {
  return tell(loginfd, tv_ch_only("stop_video", tv_ch));
}

CLIENT_API int client_sdk_tv_start_switch(handle_qk loginfd, const char *template_id, int tv_ch, int) {
  if (template_id == nullptr) return refuse("template_id == NULL");
  return tell(loginfd, "{\"cmd\":\"start_switch\",\"param\":{\"tv_ch\":" + tv_num(tv_ch) + ",\"template_id\":\"" +
                           tv_esc(template_id) + "\"}}");
}

CLIENT_API int client_sdk_tv_stop_switch(handle_qk loginfd, int tv_ch, int) {
  return tell(loginfd, tv_ch_only("stop_switch", tv_ch));
}

CLIENT_API int client_sdk_tv_pause_switch(handle_qk loginfd, int tv_ch, int pause, int) {
  // pause is sent as the number given, not reduced to 0 or 1.
  return tell(loginfd,
              "{\"cmd\":\"pause_switch\",\"param\":{\"tv_ch\":" + tv_num(tv_ch) + ",\"pause\":" + tv_num(pause) + "}}");
}

CLIENT_API int client_sdk_tv_ptz_control(handle_qk loginfd, const char *host_id, const char *sup_id, int ch, int out,
                                         const tv_ptz_cmd *cmd) {
  // Must come before *cmd is dereferenced below. Unlike the null id checks in this group, this
  // refusal also sets QK_ERROR_PARAM.
  if (cmd == nullptr) return refuse("cmd == NULL", QK_ERROR_PARAM);
  return tell(loginfd, ptz_text(host_id, sup_id, ch, out, *cmd) + "}}");
}

CLIENT_API int client_sdk_tv_ptz_control_ex(handle_qk loginfd, const char *host_id, const char *sup_id, int ch, int out,
                                            const tv_ptz_cmd *cmd, int right) {
  if (cmd == nullptr) return refuse("cmd == NULL", QK_ERROR_PARAM);
  // "right" is added while "param" is still open, so it becomes a sibling of "start". The plain
  // variant sends no "right" member at all, which differs from sending 0.
  return tell(loginfd, ptz_text(host_id, sup_id, ch, out, *cmd) + ",\"right\":" + tv_num(right) + "}}");
}

CLIENT_API int client_sdk_tv_display_style(handle_qk loginfd, const char *decoder_id, int out, int region, int style) {
  return tell(loginfd, "{\"cmd\":\"display_style\",\"param\":{\"decoder_id\":\"" + tv_esc(decoder_id) + "\",\"out\":" +
                           tv_num(out) + ",\"region\":" + tv_num(region) + ",\"style\":" + tv_num(style) + "}}");
}

CLIENT_API int client_sdk_tv_restart_decoder_app(handle_qk loginfd, int tv_ch) {
  // Same command name as client_sdk_decoder_restart_app, but with the channel in "param"; that
  // function sends an empty "param".
  return tell(loginfd, tv_ch_only("decoderapp_restart", tv_ch));
}

CLIENT_API int client_sdk_tv_restart_decoder_dev(handle_qk loginfd, int tv_ch) {
  return tell(loginfd, tv_ch_only("decoderdev_restart", tv_ch));
}

CLIENT_API int client_sdk_tv_open_sound_decoder_dev(handle_qk loginfd, int tv_ch) {
  return tell(loginfd, tv_ch_only("decoderdev_open_sound", tv_ch));
}

CLIENT_API int client_sdk_tv_close_sound_decoder_dev(handle_qk loginfd, int tv_ch) {
  return tell(loginfd, tv_ch_only("decoderdev_close_sound", tv_ch));
}

CLIENT_API int client_sdk_tv_volume(handle_qk loginfd, int tv_ch, int volume) {
  // The cast wraps instead of clamping: 65536 is sent as 0, 70000 as 4464 and -1 as 65535.
  return tell(loginfd, "{\"cmd\":\"decoderdev_volume\",\"param\":{\"tv_ch\":" + tv_num(tv_ch) +
                           ",\"volume\":" + tv_num(uint16_t(volume)) + "}}");
}

CLIENT_API int client_sdk_tv_start_nettalk(handle_qk loginfd, int tv_ch, const decoder_host_info *host_info) {
  if (host_info == nullptr) return refuse("host_info == NULL");
  // "tv_ch" has to stay ahead of host_fields, whose text begins with a comma.
  return tell(loginfd, "{\"cmd\":\"decoderdev_start_nettalk\",\"param\":{\"tv_ch\":" + tv_num(tv_ch) +
                           host_fields(*host_info) + "}}");
}

CLIENT_API int client_sdk_tv_stop_nettalk(handle_qk loginfd, int tv_ch) {
  return tell(loginfd, tv_ch_only("decoderdev_stop_nettalk", tv_ch));
}

CLIENT_API int client_sdk_tv_macro_control(handle_qk loginfd, const char *host_id, int macro, int monitor, int camera,
                                           int cmd) {
  if (host_id == nullptr) return refuse("host_id == NULL");
  // As with PTZ, "cmd" occurs at two levels: the command's name outside and the caller's number
  // inside "param".
  return tell(loginfd, "{\"cmd\":\"macro_control\",\"param\":{\"host_id\":\"" + tv_esc(host_id) +
                           "\",\"macro\":" + tv_num(macro) + ",\"monitor\":" + tv_num(monitor) +
                           ",\"camera\":" + tv_num(camera) + ",\"cmd\":" + tv_num(cmd) + "}}");
}

CLIENT_API int client_sdk_tv_start_direct_video(handle_qk loginfd, int tv_ch, const decoder_view_info *info) {
  if (info == nullptr) return refuse("info == NULL");
  const decoder_host_info &h = info->host;
  // ser_name goes out twice, first as "rtsp_url" and again under its own key through host_fields.
  // The remaining view fields follow the host's, in the same "param" object.
  return tell(loginfd, "{\"cmd\":\"decoderdev_start_view\",\"param\":{\"rtsp_url\":\"" +
                           tv_esc(h.ser_name, sizeof h.ser_name) + "\",\"tv_ch\":" + tv_num(tv_ch) + host_fields(h) +
                           ",\"encypt_pwd\":\"" + tv_esc(info->encypt_pwd, sizeof info->encypt_pwd) +
                           "\",\"dev_plat_type\":" + tv_num(info->dev_plat_type) + "}}");
}

CLIENT_API int client_sdk_tv_stop_direct_video(handle_qk loginfd, int tv_ch) {
  return tell(loginfd, tv_ch_only("decoderdev_stop_view", tv_ch));
}

CLIENT_API int client_sdk_decoder_restart_app(handle_qk loginfd) {
  // Only the value -1 is caught here, without setting an error code; any other handle goes on to
  // tv_send_told.
  if (loginfd == -1) return refuse("loginfd == -1");
  return tell(loginfd, "{\"cmd\":\"decoderapp_restart\",\"param\":{}}");
}

CLIENT_API int client_sdk_decoder_restart_dev(handle_qk loginfd) {
  if (loginfd == -1) return refuse("loginfd == -1");
  return tell(loginfd, "{\"cmd\":\"decoderdev_restart\",\"param\":{}}");
}

CLIENT_API int client_sdk_decoder_shutdown_dev(handle_qk loginfd, const char *decoder_id) {
  if (loginfd == -1) return refuse("loginfd == -1");
  if (decoder_id == nullptr) return refuse("decoder_id == NULL");
  // The decoder is named by its id here, not by a TV channel as in the
  // client_sdk_tv_restart_decoder calls.
  return tell(loginfd, "{\"cmd\":\"decoderdev_shutdown\",\"param\":{\"decoder_id\":\"" + tv_esc(decoder_id) + "\"}}");
}

}  // extern "C"
