// What the TV-wall command files share: the five ways a command reaches the
// TV service or the login's own module, and the pieces of the printed texts.
#ifndef ZOV_TV_INTERNAL_H
#define ZOV_TV_INTERNAL_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "client_internal.h"
#include "client_tv.h"
#include "cmdkit.h"

struct json_object;

// ---- transports -------------------------------------------------------------
//
// Texts go with their zero. Each returns 1 / 0 (tv_send_buf: the reply's
// length or -1) and leaves the core's code on a failed send.

// (A) one package to the module the login was opened for, no reply.
int tv_send_told(handle_qk loginfd, const std::string &text);
// (B) to MODULE_TV with a session, waited for wait_ms; the reply in *reply.
int tv_send_waited(handle_qk loginfd, const std::string &text, int wait_ms, std::string *reply);
// (C) client_sdk_send_return to the login's own module, waited for wait_ms
// (the library's reply wait when 0 or less); at most MP_MAX_DATA_LEN bytes.
int tv_send_return(handle_qk loginfd, const std::string &text, std::string *reply, int wait_ms = 0);
// (D) the buffer transfer to MODULE_TV with a reply of at most cap bytes.
int tv_send_buf(handle_qk loginfd, const std::string &text, int cap, std::string *reply);
// (E) like (A), with the library's own no-link (QK_ERROR_NOT_LINK) and
// send (QK_ERROR_SEND_CMD) codes; -1 and unknown logins give 0 and no code.
int tv_send_own(handle_qk loginfd, const std::string &text);

// ---- texts -------------------------------------------------------------------

// A caller text (at most max bytes, up to its zero) as the inside of a JSON
// string.
std::string tv_esc(const char *text, size_t max = SIZE_MAX);
// Decimal and "%lf" forms.
std::string tv_num(long long v);
std::string tv_dbl(double v);
// False, logged, with code (0: none) when the text does not fit a command.
bool tv_fits(const std::string &text, int code);
// json-c's text of obj (released here) into *text; false when printing
// fails or the text is limit bytes or longer (QK_ERROR_MEM_OUT).
bool tv_print_object(json_object *obj, std::string *text, size_t limit = MP_MAX_DATA_LEN);

// ---- replies -----------------------------------------------------------------

// (C) the text, and the reply's "ret" (-1 when missing) in *ret; false when
// the send or the parsing failed. wait_ms as for tv_send_return.
bool tv_ask_ret(handle_qk loginfd, const std::string &text, int *ret, int wait_ms = 0);
// A layout reply into infos (*size: capacity in, count out); 0 / -1.
int tv_read_layout(json_object *jso, tvlayout_info *infos, int *size);

// The reply as a JSON value, or NULL (logged).
json_object *tv_parse(const std::string &reply);

#endif
