// Commands whose replies carry values: channel names, device queries, the
// VCA picture stream, disk formatting, PIP settings, coding format, serial
// number and alarm outputs. Outputs are written only from an "ok" reply.
#include <string.h>

#include "vs_internal.h"

namespace {

// The waited exchange and the reply check in one: 1 with r holding an "ok"
// reply, 0 otherwise (a refusal leaves the device's code).
int ask_values(handle_qk loginfd, cmd_xml &text, const char *reply_name, const char *routine, cmd_xml_reply *r,
               int wait_ms) {
  // The exchange, the parse and the device's verdict are tried in that order, and the first that
  // fails gives 0. The parsed document goes into the caller's r because the exports read their
  // values from r.root() after this returns.
  std::string reply;
  if (!vs_ask(loginfd, text, wait_ms, &reply)) return 0;
  if (!vs_parse(r, reply, reply_name, routine)) return 0;
  return r->ok() ? 1 : 0;
}

// Same exchange with the client's ordinary wait time, which is read anew for each command.
int ask_values(handle_qk loginfd, cmd_xml &text, const char *reply_name, const char *routine, cmd_xml_reply *r) {
  return ask_values(loginfd, text, reply_name, routine, r, client_wait_time());
}

// For a reply that arrived but cannot be used: logs why, sets the parse error and gives 0, so that
// an export can return the call directly.
int reply_lacks(const char *why) {
  OS_LOG_E("%s", why);
  client_set_error(QK_ERROR_PARSE);
  return 0;
}

}  // namespace

extern "C" {

// Walks the children of the reply root in document order, filling the count and the name table as
// the elements come. Slots the reply does not name are not touched. When two elements lead to the
// same slot, the later name replaces the earlier one.
CLIENT_API int client_sdk_get_all_channel_name(handle_qk loginfd, client_vs_channel_names *allnames) {
  if (allnames == nullptr) return vs_refuse("allnames == NULL");
  cmd_xml text = vs_command("get_all_channel_name");
  cmd_xml_reply r;
  if (!ask_values(loginfd, text, "get_all_channel_name", "deal_with_get_all_channel_name", &r)) return 0;
  for (xmlNodePtr n = r.root()->children; n != nullptr; n = n->next) {
    // libxml2 also keeps the text between elements as child nodes, and those carry no value of
    // their own here.
    if (n->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcmp(n->name, BAD_CAST "ch_num") == 0) {
      // The count is looked up by name from the root, not read from n. A count that cannot be
      // stored ends the export.
      if (!cmd_xml_store_ints(r.root(), {{"ch_num", &allnames->ch_num}})) return 0;
      continue;
    }
    const char *name = cmd_xml_value(n);
    if (xmlStrcmp(n->name, BAD_CAST "ch_name") != 0 || name == nullptr) continue;
    // xmlGetProp returns an allocated copy, so it is freed right after the parse, before the skips
    // below can leave this pass.
    xmlChar *chno_text = xmlGetProp(n, BAD_CAST "chno");
    // A name without a channel attribute fails the whole call, while a number that is malformed or
    // out of range costs only that one name.
    if (chno_text == nullptr) return reply_lacks("ch_no == NULL");
    int chno = -1;
    bool number = cmd_parse_int(reinterpret_cast<const char *>(chno_text), &chno);
    xmlFree(chno_text);
    // Channel 0 has always gone to the first slot alongside channel 1.
    if (!number || chno < 0 || chno > CLIENT_VS_MAX_CHANNELS) {
      OS_LOG_E("chno %d outside the table, name skipped", chno);
      continue;
    }
    // Channel numbers start at 1 and slots at 0: channel 1 goes to slot 0, channel 2 to slot 1,
    // and channel CLIENT_VS_MAX_CHANNELS to slot CLIENT_VS_MAX_CHANNELS - 1.
    int slot = chno == 0 ? 0 : chno - 1;
    if (!cmd_copy_text(allnames->name[slot], CLIENT_VS_CHANNEL_NAME_LEN, name))
      OS_LOG_E("chno %d: a name of %zu bytes does not fit, skipped", chno, strlen(name));
  }
  return 1;
}

// result works both ways: it comes in holding the device id and goes out holding the JSON text.
// The caller's buffer must therefore have CLIENT_VS_QUERY_LEN bytes, however short the id is.
CLIENT_API int client_sdk_dev_query(handle_qk loginfd, int type, char *result) {
  if (result == nullptr) {
    OS_LOG_E("NULL == result");
    return 0;
  }
  // strnlen gives the full limit only when no terminator lies within it, so an unterminated id is
  // refused without reading past the buffer.
  if (strnlen(result, CLIENT_VS_QUERY_LEN) == CLIENT_VS_QUERY_LEN)
    return vs_refuse("strlen(result) >= MP_MAX_DATA_LEN");
  cmd_xml text = vs_command("dev_query");
  text.num("type", type).text("dev_id", result);
  cmd_xml_reply r;
  if (!ask_values(loginfd, text, "dev_query", "deal_with_dev_query_return", &r)) return 0;
  const char *json = cmd_xml_value(cmd_xml_child(r.root(), "json_data"));
  if (json == nullptr) return reply_lacks("!deal_with_devinfo_query_return: node == NULL");
  // JSON that is too long is reported as a parse error, since a cut text would no longer parse for
  // the caller.
  if (!cmd_copy_text(result, CLIENT_VS_QUERY_LEN, json))
    return reply_lacks("!deal_with_devinfo_query_return: json_data does not fit");
  return 1;
}

// Success is 0 and failure -1 here, unlike the 1 and 0 of the other exports in this group. The
// exchange is written out instead of using ask_values because a refusal by the device is reported
// as a parse error.
CLIENT_API int client_sdk_vca_pic_stream_enable(handle_qk loginfd, int enable) {
  cmd_xml text = vs_command("vca_pic_stream_enable");
  text.num("enable", enable);
  std::string reply;
  // This command is given twice the ordinary wait.
  if (!vs_ask(loginfd, text, 2 * client_wait_time(), &reply)) return -1;
  cmd_xml_reply r;
  if (!vs_parse(&r, reply, "vca_pic_stream_enable", "deal_with_vca_pic_stream_enable_return")) return -1;
  if (!r.ok()) {
    reply_lacks("xmlStrcmp(result, BAD_CAST ok) != 0");
    return -1;
  }
  return 0;
}

// The number stored in format_handle is what client_sdk_get_format_pos takes to ask about the
// progress of this format.
CLIENT_API int client_sdk_formatdisk(handle_qk loginfd, int *format_handle) {
  cmd_xml text = vs_command("format");
  text.num("disknumber", 255);
  cmd_xml_reply r;
  if (!ask_values(loginfd, text, "format", "deal_with_format_disk_return", &r)) return 0;
  return cmd_xml_store_ints(r.root(), {{"format_handle", format_handle}}) ? 1 : 0;
}

CLIENT_API int client_sdk_get_format_pos(handle_qk loginfd, int format_handle, int *disk, int *pos, int *stat) {
  cmd_xml text = vs_command("get_format_pos");
  text.num("format_handle", format_handle);
  cmd_xml_reply r;
  if (!ask_values(loginfd, text, "get_format_pos", "deal_with_close_get_format_pos_return", &r)) return 0;
  // The element is spelled "static" although the output is called stat. The key is matched against
  // the reply, so it has to keep this spelling.
  return cmd_xml_store_ints(r.root(), {{"disk", disk}, {"pos", pos}, {"static", stat}}) ? 1 : 0;
}

// vo_dev_id is read as well as written: its value goes out as vodevid, and the reply's vo_dev_id
// replaces it. The caller must set it before the call.
CLIENT_API int client_sdk_get_pip_ex(handle_qk loginfd, int ch, int *pic_num, int *rec_postion, char *channel_id,
                                     int *enable, int *vo_dev_id) {
  if (pic_num == nullptr || rec_postion == nullptr || channel_id == nullptr || enable == nullptr ||
      vo_dev_id == nullptr)
    return vs_refuse(
        "pic_num == NULL ||rec_postion == NULL ||channel_id == NULL || enable == NULL || vo_dev_id == NULL");
  cmd_xml text = vs_command("get_pip_ex");
  text.num("ch", ch).num("vodevid", *vo_dev_id);
  cmd_xml_reply r;
  if (!ask_values(loginfd, text, "get_pip_ex", "deal_with_get_pip_return_ex", &r)) return 0;
  // The channel id is measured before anything is stored, so that a reply
  // that fails leaves every output as it was.
  const char *id = nullptr;
  if (cmd_xml_find(r.root(), "channel_id", &id) == CMD_BAD)
    return reply_lacks("!deal_with_get_pip_return_ex: channel_id elements disagree");
  // The terminator needs a byte too, so an id of exactly CLIENT_VS_PIP_CHANNEL_ID_LEN characters
  // is already too long.
  if (id != nullptr && strlen(id) >= CLIENT_VS_PIP_CHANNEL_ID_LEN)
    return reply_lacks("!deal_with_get_pip_return_ex: channel_id does not fit");
  if (!cmd_xml_store_ints(
          r.root(), {{"enable", enable}, {"pic_num", pic_num}, {"rec_postion", rec_postion}, {"vo_dev_id", vo_dev_id}}))
    return 0;
  // The length was checked above, so this copy fits. Without an id in the reply, channel_id keeps
  // the caller's text.
  if (id != nullptr) cmd_copy_text(channel_id, CLIENT_VS_PIP_CHANNEL_ID_LEN, id);
  return 1;
}

CLIENT_API int client_sdk_get_pip(handle_qk loginfd, int ch, int *pic_num, int *rec_postion, char *channel_id,
                                  int *enable) {
  if (pic_num == nullptr || rec_postion == nullptr || channel_id == nullptr || enable == nullptr)
    return vs_refuse("pic_num == NULL ||rec_postion == NULL ||channel_id == NULL || enable == NULL");
  // The plain form sends -1 as vodevid and drops the vo_dev_id that comes back.
  int vo_dev_id = -1;
  return client_sdk_get_pip_ex(loginfd, ch, pic_num, rec_postion, channel_id, enable, &vo_dev_id);
}

CLIENT_API int client_sdk_get_code_format(handle_qk loginfd, int ch, int data_type, int *enctype) {
  if (loginfd == -1) {
    OS_LOG_E("loginfd == -1");
    return 0;
  }
  if (ch == -1) {
    OS_LOG_E("ch == -1");
    return 0;
  }
  if (enctype == nullptr) {
    OS_LOG_E("enctype == NULL");
    return 0;
  }
  cmd_xml text = vs_command("get_code_format");
  text.num("ch", ch).num("data_type", data_type);
  cmd_xml_reply r;
  if (!ask_values(loginfd, text, "get_code_format", "deal_with_get_code_format_return", &r)) return 0;
  // Any result other than CMD_OK counts as a reply without a usable enctype.
  if (cmd_xml_find_int(r.root(), "enctype", enctype) != CMD_OK) return reply_lacks("!deal_with_get_code_format_return");
  return 1;
}

CLIENT_API int client_sdk_get_dev_serial_no(handle_qk loginfd, char *serial_no, int size) {
  if (serial_no == nullptr || size <= 0) return vs_refuse("serial_no == NULL || size <= 0");
  cmd_xml text = vs_command("get_dev_serial_no");
  cmd_xml_reply r;
  if (!ask_values(loginfd, text, "get_dev_serial_no", "deal_with_get_dev_serial_no_return", &r)) return 0;
  const char *sn = cmd_xml_value(cmd_xml_child(r.root(), "serial_no"));
  if (sn == nullptr) return reply_lacks("!deal_with_get_dev_serial_no_return");
  // One byte is kept for the terminator, and a longer serial number is cut, not refused. With size
  // 8 and ten characters, n is 7 and the memset below clears the one byte left; with size 1 the
  // result is an empty string.
  size_t n = strnlen(sn, size_t(size) - 1);
  memcpy(serial_no, sn, n);
  memset(serial_no + n, 0, size_t(size) - n);
  return 1;
}

// The reply holds one character per output: "0110" gives 0, 1, 1, 0. Any character except '0'
// counts as on, and entries beyond the end of the text are left as they were.
CLIENT_API int client_sdk_get_alarm_out(handle_qk loginfd, uint8_t *status) {
  if (status == nullptr) return vs_refuse("status == NULL");
  cmd_xml text = vs_command("get_alarm_out");
  cmd_xml_reply r;
  if (!ask_values(loginfd, text, "get_alarm_out", "deal_with_get_alarm_out_return", &r)) return 0;
  const char *states = cmd_xml_value(cmd_xml_child(r.root(), "status"));
  if (states == nullptr) return reply_lacks("!deal_with_get_alarm_out_return");
  // Limits the writes to CLIENT_VS_ALARM_OUTS entries, which status must have room for, however
  // long the text is.
  size_t n = strnlen(states, CLIENT_VS_ALARM_OUTS);
  for (size_t i = 0; i < n; i++) status[i] = states[i] == '0' ? 0 : 1;
  return 1;
}

}  // extern "C"
