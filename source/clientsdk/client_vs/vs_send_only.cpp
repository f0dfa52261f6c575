// Commands the device is told and not asked: key frames, alarm clears,
// serial data, connection clears, guards and subscriptions.
#include <vector>

#include "media_frames.h"
#include "vs_internal.h"

extern "C" {

// Sends commands to the video-server service without waiting for an answer, so a result speaks of
// the sending and not of what the device did. Argument checks come first, then the text is built
// and handed to vs_send_only, which finishes it. The serial command finishes its own text and
// calls cmd_send_only directly. The last argument asks for a reply: true for guards and
// subscriptions, false for the rest.
CLIENT_API int client_sdk_make_key_frame(handle_qk loginfd, int ch) {
  cmd_xml text = vs_command("make_key_frame");
  text.num("ch", ch);
  return vs_send_only(loginfd, text, false);
}

CLIENT_API int client_sdk_make_key_frame_sub(handle_qk loginfd, int ch) {
  cmd_xml text = vs_command("make_key_frame_sub");
  text.num("ch", ch);
  return vs_send_only(loginfd, text, false);
}

CLIENT_API int client_sdk_alarm_clear(handle_qk loginfd, int ch, int type) {
  if (ch < 0) return vs_refuse("ch < 0");
  cmd_xml text = vs_command("alarm_clear");
  text.num("ch", ch).num("type", type);
  return vs_send_only(loginfd, text, false);
}

CLIENT_API int client_sdk_serial_send_ex(handle_qk loginfd, int ch, int port, const void *buf, int size) {
  if (buf == nullptr) return vs_refuse("buf == NULL");
  // Unsigned, so that a negative size fails here too.
  if (unsigned(size) * 2u + 1u > unsigned(MP_MAX_DATA_LEN) || unsigned(size) > unsigned(MP_MAX_DATA_LEN))
    return vs_refuse("size * 2 + 1 > MP_MAX_DATA_LEN");
  // Two characters per byte and the NUL: 3 bytes need 7, and a size of 0 still leaves room for the
  // NUL.
  std::vector<char> hex(size_t(size) * 2 + 1);
  if (!buf_to_string(static_cast<const uint8_t *>(buf), size, hex.data(), int(hex.size()))) return 0;
  cmd_xml text = vs_command("send_serial_data");
  text.num("ch", ch).num("port", port).text("data", hex.data());
  // The check above counts only the digits; lead-ins and tags come on top, so data that passed it
  // can still make the text too long here.
  if (!text.finish("xml_size >= MP_MAX_DATA_LEN")) return 0;
  return cmd_send_only(loginfd, cmd_route{MODULE_VS}, text.str(), false);
}

CLIENT_API int client_sdk_serial_send(handle_qk loginfd, int port, const void *buf, int size) {
  // Passes -1 as the channel, which client_sdk_serial_send_ex sends on unchecked as "ch".
  return client_sdk_serial_send_ex(loginfd, -1, port, buf, size);
}

CLIENT_API int client_sdk_hardplay_clear_connect(handle_qk loginfd) {
  cmd_xml text = vs_command("clear_connect");
  return vs_send_only(loginfd, text, false);
}

CLIENT_API int client_sdk_subscribe_alarm(handle_qk loginfd, const char *host_id, const char *alarm_method,
                                          int start_priority, int end_priority, const vod_time *start_time,
                                          const vod_time *stop_time) {
  // Both times are dereferenced below, so a null must be caught before the text is started.
  if (host_id == nullptr || alarm_method == nullptr || start_time == nullptr || stop_time == nullptr)
    return vs_refuse("host_id == NULL || alarm_method == NULL || start_time == NULL || stop_time == NULL");
  cmd_xml text = vs_command("subscribe_alarm");
  text.text("host_id", host_id).num("start_priority", start_priority).num("end_priority", end_priority);
  // stop_time travels under the name "end_time".
  text.text("alarm_method", alarm_method).time("start_time", *start_time).time("end_time", *stop_time);
  return vs_send_only(loginfd, text, true);
}

CLIENT_API int client_sdk_set_guard(handle_qk loginfd, int channel, int guard) {
  if (channel < 0) return vs_refuse("channel < 0");
  // The command name carries the state: only 1 sets the guard, while 0, 2 or any other value
  // resets it.
  cmd_xml text = vs_command(guard == 1 ? "set_guard" : "reset_guard");
  text.num("ch", channel);
  return vs_send_only(loginfd, text, true);
}

CLIENT_API int client_sdk_subscribe_dev_dir(handle_qk loginfd, const char *host_id, const vod_time *start_time,
                                            const vod_time *stop_time) {
  if (host_id == nullptr || start_time == nullptr || stop_time == nullptr)
    return vs_refuse("host_id == NULL || start_time == NULL || stop_time == NULL");
  cmd_xml text = vs_command("subscribe_dev_dir");
  // The times are passed on without checking that the start comes before the end.
  text.text("host_id", host_id).time("start_time", *start_time).time("end_time", *stop_time);
  return vs_send_only(loginfd, text, true);
}

}  // extern "C"
