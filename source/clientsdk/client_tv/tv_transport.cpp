// The ways TV-wall commands travel: told, waited on the TV service, asked of
// the login's own module, sent through the buffer transfer, or told to the
// login's own module with the playback codes.
#include <json-c/json.h>
#include <stdio.h>

#include "client_cfg.h"
#include "json.h"
#include "json_text.h"
#include "tv_internal.h"

// Carries command texts from the client to a login's TV service or own module, and holds the
// helpers that build, bound and read those texts. The senders here that pass a raw length give
// size() + 1, so the closing NUL travels with the text. Return conventions differ: tv_send_buf
// gives a byte count or -1, while tv_send_told, tv_send_return and tv_send_own give 1 or 0.
// tv_ask_ret is the whole round trip: tv_send_return, then tv_parse, then the reply's "ret"
// number.
int tv_send_told(handle_qk loginfd, const std::string &text) {
  if (!client_sdk_send_command(loginfd, text.c_str(), int(text.size()) + 1)) {
    OS_LOG_E("!client_sdk_send_command(loginfd, send_data, size + 1)");
    return 0;
  }
  return 1;
}

int tv_send_waited(handle_qk loginfd, const std::string &text, int wait_ms, std::string *reply) {
  return cmd_exchange(loginfd, cmd_route{MODULE_TV}, text, wait_ms, reply);
}

// A wait of zero or less becomes client_wait_time(). The reply is grown to full capacity first
// because the call writes straight into its storage; n goes in as that capacity and then sets the
// final length.
int tv_send_return(handle_qk loginfd, const std::string &text, std::string *reply, int wait_ms) {
  if (wait_ms <= 0) wait_ms = client_wait_time();
  reply->assign(size_t(MP_MAX_DATA_LEN), '\0');
  int n = MP_MAX_DATA_LEN;
  if (!client_sdk_send_return_ex3(loginfd, text.c_str(), int(text.size()) + 1, nullptr, 0, wait_ms, reply->data(),
                                  &n)) {
    OS_LOG_E("!client_sdk_send_return()");
    reply->clear();
    return 0;
  }
  reply->resize(size_t(n));
  return 1;
}

int tv_send_buf(handle_qk loginfd, const std::string &text, int cap, std::string *reply) {
  reply->assign(size_t(cap), '\0');
  int n = client_sdk_cfg_send_buf(loginfd, MODULE_TV, text.c_str(), int(text.size()) + 1, reply->data(), cap);
  if (n < 0) {
    OS_LOG_E("ret == -1");
    reply->clear();
    return -1;
  }
  // Should n exceed cap, the reply is cut but the return value is not: with cap 100 and n 140 the
  // caller gets 100 bytes and 140.
  reply->resize(size_t(n > cap ? cap : n));
  return n;
}

int tv_send_own(handle_qk loginfd, const std::string &text) {
  if (loginfd == -1) {
    OS_LOG_E("loginfd == -1");
    return 0;
  }
  client_obj_ref ref(client_obj_acquire(loginfd));
  // The type must be checked before the cast below, since a handle can belong to another kind of
  // object.
  if (ref.obj == nullptr || ref.obj->head.type != CLIENT_NET_TYPE_LOGIN) {
    OS_LOG_E("netlogin == NULL");
    return 0;
  }
  netlogin *login = static_cast<netlogin *>(ref.obj);
  // The lock spans both reading the link and sending on it; each way out unlocks before it logs or
  // sets the error.
  os_main_lock();
  mslink_t *link = login->mslink;
  if (link == nullptr) {
    os_main_unlock();
    OS_LOG_E("netlogin->mslink == NULL");
    client_set_error(QK_ERROR_NOT_LINK);
    return 0;
  }
  int ok = send_command_str(link, login->module_d, &login->ri, text.c_str(), int(text.size()) + 1, 0, 0);
  os_main_unlock();
  if (!ok) {
    OS_LOG_E(
        "!send_command_str(netlogin->mslink, netlogin->module_d, &netlogin->remote_info, send_data, size + 1, 0, "
        "FALSE)");
    client_set_error(QK_ERROR_SEND_CMD);
    return 0;
  }
  return 1;
}

std::string tv_esc(const char *text, size_t max) {
  return zov::json_escaped(text, max);
}

std::string tv_num(long long v) {
  return std::to_string(v);
}

std::string tv_dbl(double v) {
  // The largest double prints as 309 digits, a point and 6 decimals, 317 characters with a sign,
  // so 512 holds any value.
  char b[512];
  snprintf(b, sizeof b, "%lf", v);
  return b;
}

bool tv_fits(const std::string &text, int code) {
  // Strictly less, which leaves room for the closing NUL.
  if (text.size() < size_t(MP_MAX_DATA_LEN)) return true;
  OS_LOG_E("size >= MP_MAX_DATA_LEN");
  if (code != 0) client_set_error(code);
  return false;
}

// Takes over the caller's reference to obj and drops it on success and failure alike. The text is
// copied first because the printed string belongs to obj. When the limit is reached, text still
// holds the long string although the result is false.
bool tv_print_object(json_object *obj, std::string *text, size_t limit) {
  const char *s = json_object_to_json_string(obj);
  bool ok = s != nullptr;
  if (!ok) {
    OS_LOG_E("json_object_to_json_string() == NULL");
  } else {
    text->assign(s);
    ok = text->size() < limit;
    if (!ok) {
      OS_LOG_E("size >= MP_MAX_DATA_LEN");
      client_set_error(QK_ERROR_MEM_OUT);
    }
  }
  json_object_put(obj);
  return ok;
}

json_object *tv_parse(const std::string &reply) {
  json_object *jso = cmd_json_reply(reply);
  if (jso == nullptr) OS_LOG_E("is_error(jso)");
  return jso;
}

// True means a reply was parsed, not that the command succeeded: a nonzero *ret is only logged. On
// false *ret is left as it was.
bool tv_ask_ret(handle_qk loginfd, const std::string &text, int *ret, int wait_ms) {
  std::string reply;
  if (!tv_send_return(loginfd, text, &reply, wait_ms)) return false;
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return false;
  *ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  if (*ret != 0) OS_LOG_E("ret != 0, %d", *ret);
  return true;
}
