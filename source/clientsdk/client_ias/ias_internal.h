// What the analysis and data server files share: the exchange of one JSON
// command with a login and the short logins beside a login.
#ifndef ZOV_IAS_INTERNAL_H
#define ZOV_IAS_INTERNAL_H

#include <string>

#include "client_ias.h"
#include "client_internal.h"
#include "json.h"

// A printed command below MP_MAX_DATA_LEN; otherwise logged with
// QK_ERROR_MEM_OUT.
bool ias_fits(const std::string &text);

// A caller's text inside a JSON string.
std::string ias_esc(const char *text);

// What became of an exchange.
enum class ias_result { ok, not_sent, unreadable };

// Sends text with its zero on loginfd and waits wait_ms for the reply (a
// zeroed buffer of MP_MAX_DATA_LEN bytes); the reply's JSON value in *jso
// (the caller puts it) when ok. Failures are logged under the command's
// name: a task description may carry a stream's credentials.
// With pin, the command is bound to the login's link as client_send_return
// binds it.
ias_result ias_ask(handle_qk loginfd, const char *name, const std::string &text, int wait_ms, json_object **jso,
                   const client_link_pin *pin = nullptr);

// A synchronous login with the addressing of l to another module; -1 when
// it did not stand within timeout_ms.
handle_qk ias_login_beside(const netlogin *l, uint8_t module, uint16_t req_type, int timeout_ms);

#endif
