// Commands the device answers with "ok" or its refusal code.
#include "vs_internal.h"

extern "C" {

// Callers of this query tell an unreachable device by 0x01000015, whether
// the login is unknown or has no link.
CLIENT_API int client_sdk_dev_is_online(handle_qk loginfd) {
  cmd_xml text = vs_command("dev_is_online");
  // The last argument replaces the default QK_ERROR_NOT_LINK, which is how a missing link comes to
  // share the unknown login's code.
  return vs_ask_flag(loginfd, text, "dev_is_online", "deal_with_dev_is_online_return", QK_ERROR_BAD_HANDLE);
}

// rec_postion is also the element's name in the text sent, so respelling the string changes what
// the device receives.
CLIENT_API int client_sdk_set_pip(handle_qk loginfd, int ch, int pic_num, int rec_postion, const char *channel_id,
                                  int size, int enable) {
  if (channel_id == nullptr) return vs_refuse("channel_id == NULL");
  cmd_xml text = vs_command("set_pip");
  text.num("ch", ch).num("pic_num", pic_num).num("rec_postion", rec_postion).text("channel_id", channel_id);
  text.num("size", size).num("enable", enable);
  return vs_ask_flag(loginfd, text, "set_pip", "deal_with_set_pip_return");
}

// Same elements as client_sdk_set_pip plus vodevid, but under a command name of its own; the reply
// has to carry that name too.
CLIENT_API int client_sdk_set_pip_ex(handle_qk loginfd, int ch, int pic_num, int rec_postion, const char *channel_id,
                                     int size, int enable, int vodevid) {
  if (channel_id == nullptr) return vs_refuse("channel_id == NULL");
  cmd_xml text = vs_command("set_pip_ex");
  text.num("ch", ch).num("pic_num", pic_num).num("rec_postion", rec_postion).text("channel_id", channel_id);
  text.num("size", size).num("enable", enable).num("vodevid", vodevid);
  // The routine name serves the failure log only; the reply is matched by "set_pip_ex".
  return vs_ask_flag(loginfd, text, "set_pip_ex", "deal_with_set_pip_return_ex");
}

// The handle is passed on as given; whether it names anything is for the device to answer.
CLIENT_API int client_sdk_close_format_handle(handle_qk loginfd, int format_handle) {
  cmd_xml text = vs_command("close_format_handle");
  text.num("format_handle", format_handle);
  return vs_ask_flag(loginfd, text, "close_format_handle", "deal_with_close_format_handle_return");
}

// The command name says it all, so no element is added; the same holds for shutdown.
CLIENT_API int client_sdk_reboot(handle_qk loginfd) {
  cmd_xml text = vs_command("reboot");
  return vs_ask_flag(loginfd, text, "reboot", "deal_with_reboot_return");
}

CLIENT_API int client_sdk_shutdown(handle_qk loginfd) {
  cmd_xml text = vs_command("shutdown");
  return vs_ask_flag(loginfd, text, "shutdown", "deal_with_shutdown_return");
}

CLIENT_API int client_sdk_snapshot(handle_qk loginfd, int channel, int qvalue) {
  if (channel < 0) return vs_refuse("channel < 0");
  // Both ends are allowed: 1 and 100 pass, 0 and 101 are refused before any text is built. The
  // value travels as "quality".
  if (qvalue < 1 || qvalue > 100) return vs_refuse("qvalue < 1 || qvalue > 100");
  cmd_xml text = vs_command("snapshot");
  text.num("ch", channel).num("quality", qvalue);
  return vs_ask_flag(loginfd, text, "snapshot", "deal_with_snapshot_return");
}

CLIENT_API int client_sdk_start_remote_record(handle_qk loginfd, int channel, int recordType, int action) {
  if (channel < 0) return vs_refuse("channel < 0");
  // Types 1, 2 and 3 pass; 0 is refused here, although it is a valid action in the next check.
  if (recordType < 1 || recordType > 3) return vs_refuse("recordType < 1 || recordType > 3");
  if (action < 0 || action > 2) return vs_refuse("action < 0 || action > 2");
  cmd_xml text = vs_command("remote_record");
  text.num("ch", channel).num("type", recordType).num("action", action);
  return vs_ask_flag(loginfd, text, "remote_record", "deal_with_remote_record_return");
}

CLIENT_API int client_sdk_set_code_format(handle_qk loginfd, int ch, int data_type, int enctype) {
  // These three refusals leave the thread's error code as it was.
  if (loginfd == -1) {
    OS_LOG_E("loginfd == -1");
    return 0;
  }
  // Only -1 is refused, whereas the snapshot and remote record commands refuse every negative
  // channel.
  if (ch == -1) {
    OS_LOG_E("ch == -1");
    return 0;
  }
  // Encodings 0 to 3 are accepted. The second log line carries the rejected number, since the
  // first is a fixed text.
  if (enctype < 0 || enctype > 3) {
    OS_LOG_E("Encoding type not supported!");
    OS_LOG_E("enctype = %d", enctype);
    return 0;
  }
  cmd_xml text = vs_command("set_code_format");
  text.num("ch", ch).num("enctype", enctype).num("data_type", data_type);
  return vs_ask_flag(loginfd, text, "set_code_format", "deal_with_set_code_format_return");
}

// The six fields travel as separate numbers with no calendar check and no time zone, so the device
// gets exactly what the caller passed and its answer decides the result.
CLIENT_API int client_sdk_set_dev_time(handle_qk loginfd, int year, int month, int day, int hour, int minute,
                                       int second) {
  cmd_xml text = vs_command("set_dev_time");
  text.num("year", year).num("month", month).num("day", day).num("hour", hour).num("minute", minute);
  text.num("second", second);
  return vs_ask_flag(loginfd, text, "set_dev_time", "deal_with_set_dev_time_return");
}

// Neither number is checked here; a port the device does not accept shows only through its
// refusal.
CLIENT_API int client_sdk_set_alarm_out(handle_qk loginfd, int port, int status) {
  cmd_xml text = vs_command("set_alarm_out");
  text.num("port", port).num("status", status);
  return vs_ask_flag(loginfd, text, "set_alarm_out", "deal_with_set_alarm_out_return");
}

}  // extern "C"
