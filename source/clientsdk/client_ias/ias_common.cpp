// The exchange every analysis and data server command uses.
#include "cmdkit.h"
#include "ias_internal.h"
#include "json_text.h"

// Carries one JSON command over a login: callers escape their texts with ias_esc, check the size
// with ias_fits, and ias_ask then sends, waits and parses the reply.
bool ias_fits(const std::string &text) {
  if (text.size() < size_t(MP_MAX_DATA_LEN)) return true;
  OS_LOG_E("size >= MP_MAX_DATA_LEN");
  client_set_error(QK_ERROR_MEM_OUT);
  return false;
}

std::string ias_esc(const char *text) {
  return zov::json_escaped(text, size_t(-1));
}

ias_result ias_ask(handle_qk loginfd, const char *name, const std::string &text, int wait_ms, json_object **jso,
                   const client_link_pin *pin) {
  std::string reply(size_t(MP_MAX_DATA_LEN), '\0');
  int n = MP_MAX_DATA_LEN;
  // n goes in as the buffer's capacity and comes back as the reply's length, to which the buffer
  // is then cut.
  if (!client_send_return(loginfd, text.c_str(), int(text.size()) + 1, nullptr, 0, wait_ms, reply.data(), &n, pin)) {
    OS_LOG_E("!client_sdk_send_return %s", name);
    return ias_result::not_sent;
  }
  reply.resize(size_t(n));
  *jso = cmd_json_reply(reply);
  if (*jso == nullptr) {
    OS_LOG_E("jso_ret == NULL || is_error(jso_ret)");
    return ias_result::unreadable;
  }
  return ias_result::ok;
}

handle_qk ias_login_beside(const netlogin *l, uint8_t module, uint16_t req_type, int timeout_ms) {
  const remote_info &ri = l->ri;
  // With by_id set the address is passed as null, leaving the device ids to address the login.
  return client_sdk_login_synchro_by_id(ri.dev_id, ri.username, ri.password, ri.client_sup_id, ri.dev_sup_id,
                                        ri.by_id ? nullptr : ri.ip, ri.port, module, req_type, timeout_ms);
}
