// The lead-ins of the device commands and the exchange they share.
#include <string.h>

#include <iterator>

#include "vs_internal.h"

namespace {

// The device side's printed texts carry these runs before every line.
const cmd_lead_in k_leads[] = {
    {"make_key_frame", 9, 0},
    {"make_key_frame_sub", 10, 0},
    {"dev_is_online", 8, 3},
    {"get_all_channel_name", 10, 2},
    {"set_customer_text_ex", 10, 2},
    {"dev_query", 7, 3},
    {"subscribe_alarm", 9, 1},
    {"set_customer_text", 9, 3},
    {"alarm_clear", 8, 1},
    {"vca_pic_stream_enable", 10, 3},
    {"format", 8, 1},
    {"get_format_pos", 9, 0},
    {"close_format_handle", 10, 1},
    {"set_pip", 7, 1},
    {"set_pip_ex", 8, 0},
    {"get_pip_ex", 8, 0},
    {"reboot", 7, 0},
    {"shutdown", 7, 2},
    {"send_serial_data", 9, 2},
    {"snapshot", 7, 2},
    {"remote_record", 8, 3},
    {"get_code_format", 9, 2},
    {"set_code_format", 9, 1},
    {"set_guard", 8, 0},
    {"reset_guard", 8, 0},
    {"subscribe_dev_dir", 9, 3},
    {"set_dev_time", 8, 2},
    {"get_dev_serial_no", 9, 3},
    {"get_alarm_out", 8, 3},
    {"set_alarm_out", 8, 3},
    {"clear_connect", 7, 0},
};

}  // namespace

// The name must match a row of k_leads, so a new device command needs its own row there before it
// can be built here.
cmd_xml vs_command(const char *name) {
  return cmd_xml_from_table(k_leads, name);
}

// A text that cannot be finished ends the call with 0 before anything is sent. want_reply is only
// handed on to the send; no reply comes back through this function.
int vs_send_only(handle_qk loginfd, cmd_xml &text, bool want_reply) {
  if (!text.finish()) return 0;
  return cmd_send_only(loginfd, cmd_route{MODULE_VS}, text.str(), want_reply);
}

// A 1 means that the exchange worked, not that the device agreed: the reply is still raw text for
// vs_parse to read and ok() to judge. no_link_code travels in the route.
int vs_ask(handle_qk loginfd, cmd_xml &text, int wait_ms, std::string *reply, int no_link_code) {
  if (!text.finish()) return 0;
  cmd_route route{MODULE_VS};
  route.no_link_code = no_link_code;
  return cmd_exchange(loginfd, route, text.str(), wait_ms, reply);
}

// routine serves only the log line. A reply that parses but carries a refusal still gives 1 here.
int vs_parse(cmd_xml_reply *r, const std::string &reply, const char *reply_name, const char *routine) {
  if (r->parse(reply, reply_name)) return 1;
  OS_LOG_E("!%s(session->data, session->size)", routine);
  return 0;
}

// Exchange, parse and the device's own verdict must all succeed in turn, so a well-formed reply
// that does not say ok gives 0.
int vs_ask_flag(handle_qk loginfd, cmd_xml &text, const char *reply_name, const char *routine, int no_link_code) {
  std::string reply;
  if (!vs_ask(loginfd, text, client_wait_time(), &reply, no_link_code)) return 0;
  cmd_xml_reply r;
  if (!vs_parse(&r, reply, reply_name, routine)) return 0;
  return r.ok() ? 1 : 0;
}

// Returns 0 so that a caller can refuse its arguments in a single return statement.
int vs_refuse(const char *why) {
  OS_LOG_E("%s", why);
  client_set_error(QK_ERROR_PARAM);
  return 0;
}
