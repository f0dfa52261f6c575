// The analysis server: restart and re-analysis of channels, in the tab-led
// texts the server side expects.
#include "cmdkit.h"
#include "ias_internal.h"

namespace {

// Sends a finished text and wants "ret" 0.
int ask_ok(handle_qk loginfd, const char *name, const std::string &text) {
  if (!ias_fits(text)) return 0;
  json_object *jso = nullptr;
  if (ias_ask(loginfd, name, text, client_wait_time(), &jso) != ias_result::ok) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret != 0) {
    OS_LOG_E("ret != 0");
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_ias_restart_app(handle_qk loginfd) {
  const std::string lead = cmd_lead(9, 2);
  std::string text = lead + "{" + lead + "\"cmd\":\"restart_app\"," + lead + "\"param\":{}" + lead + "}";
  return ask_ok(loginfd, "restart_app", text);
}

CLIENT_API int client_sdk_ias_reanalyze_channles(handle_qk loginfd, const char *chs_id) {
  // The ids go in as a JSON value of their own: anything else would change
  // the command around them.
  if (chs_id == nullptr || !cmd_json_is_one_value(chs_id)) {
    OS_LOG_E("chs_id is not one JSON value");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  const std::string lead = cmd_lead(11, 1);
  std::string text = lead + "{" + lead + "\"cmd\":\"send_return\"," + lead + "\"param\":{" + lead +
                     "\"sub_type\":\"reanalyze_channles\"," + lead + "\"chs_id\":" + chs_id + lead + "}" + lead + "}";
  return ask_ok(loginfd, "reanalyze_channles", text);
}

}  // extern "C"
