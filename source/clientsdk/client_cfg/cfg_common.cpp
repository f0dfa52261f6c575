// The pieces every configuration command shares: the per-login transfer
// lock, reply readers and the get / set patterns over the buffer transfer.
#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "cfg_internal.h"
#include "client_internal.h"
#include "cmdkit.h"
#include "json.h"

namespace cfgx {

namespace {

// One slot per login that has a transfer running or waiting; the slot goes
// when its last user leaves, so the table holds only logins in use.
struct lock_slot {
  // True while one transfer_lock owns the login; read and written only under g_slots_mu.
  bool busy = false;
  // Counts the holder plus everyone waiting, so a slot that a thread still sleeps on is not
  // erased.
  int users = 0;
  std::condition_variable cv;
};
std::mutex g_slots_mu;
// Allocated once and not deleted, so a lock taken or released while the process shuts down still
// finds the table.
std::map<handle_qk, lock_slot> &g_slots = *new std::map<handle_qk, lock_slot>;

}  // namespace

// Counts itself in users before it waits, which keeps the slot, and the reference s, alive when
// the current holder leaves. With A holding and B waiting, users is 2; A's release makes it 1, and
// B finds busy false. The lock is not recursive: a thread that takes it twice for one login waits
// for itself.
transfer_lock::transfer_lock(handle_qk loginfd) : fd_(loginfd) {
  std::unique_lock<std::mutex> g(g_slots_mu);
  lock_slot &s = g_slots[fd_];
  s.users++;
  s.cv.wait(g, [&] { return !s.busy; });
  s.busy = true;
}

transfer_lock::~transfer_lock() {
  std::lock_guard<std::mutex> g(g_slots_mu);
  auto it = g_slots.find(fd_);
  it->second.busy = false;
  if (--it->second.users == 0) {
    g_slots.erase(it);
  } else {
    // One wake-up is enough because one waiter can take the slot. If a newcomer gets in first, the
    // woken thread sees busy again and goes back to waiting.
    it->second.cv.notify_one();
  }
}

int reply_int(json_object *jso, const char *key, int def) {
  return cmd_json_int(jso, key, def);
}

const char *reply_text(json_object *jso, const char *key) {
  const char *s = nullptr;
  cmd_json_get_text(jso, key, &s);
  return s;
}

// Only the value is escaped, so key must be plain text that needs no escaping. A NULL value is
// written as an empty string.
void put_str(std::string *out, const char *key, const char *value) {
  out->push_back('"');
  out->append(key);
  out->append("\":\"");
  cmd_json_escape(out, value ? value : "");
  out->push_back('"');
}

bool serialise(json_object *jso, const char *what, std::string *out) {
  const char *text = json_object_to_json_string(jso);
  if (text == nullptr) {
    OS_LOG_E("%s", what);
    return false;
  }
  // Copied because json-c owns the printed text and frees it with jso, which callers release right
  // after this.
  out->assign(text);
  return true;
}

// The length passed includes the text's closing zero. Any JSON type is accepted here, while
// set_reply insists on an object; the caller must release the result with json_object_put.
json_object *get_json(handle_qk loginfd, uint8_t module, const std::string &text, const char *what) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[MAX_CMD_BUF_COUNT]);
  if (!buf) OS_LOG_F("recv_buf == NULL");
  int n = client_sdk_cfg_send_buf(loginfd, module, text.c_str(), int(text.size()) + 1, buf.get(), MAX_CMD_BUF_COUNT);
  if (n == -1) {
    OS_LOG_E("ret == -1");
    return nullptr;
  }
  json_object *jso = cmd_json_reply(std::string_view(buf.get(), size_t(n)));
  if (jso == nullptr) OS_LOG_E("%s", what);
  return jso;
}

json_object *set_reply(handle_qk loginfd, uint8_t module, const std::string &text, const char *send_fail,
                       const char *parse_fail) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[MP_MAX_DATA_LEN]);
  if (!buf) OS_LOG_F("recv_data == NULL");
  int n = client_sdk_cfg_send_buf(loginfd, module, text.c_str(), int(text.size()) + 1, buf.get(), MP_MAX_DATA_LEN);
  if (n == -1) {
    OS_LOG_E("%s", send_fail);
    return nullptr;
  }
  json_object *jso = cmd_json_reply(std::string_view(buf.get(), size_t(n)));
  if (jso == nullptr || !json_object_is_type(jso, json_type_object)) {
    OS_LOG_E("%s", parse_fail);
    // A reply may parse and still be an array or a number; that object has to be released here
    // too.
    if (jso) json_object_put(jso);
    return nullptr;
  }
  return jso;
}

int set_cmd(handle_qk loginfd, uint8_t module, const std::string &text) {
  json_object *jso = set_reply(loginfd, module, text, "ret == -1");
  if (jso == nullptr) return 0;
  // A reply without "ret" reads as -1, so it counts as a failure and -1 becomes the error code.
  int ret = reply_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret == 0) return 1;
  client_set_error(ret);
  OS_LOG_E("ret != 0");
  return 0;
}

bool printed_fits(const std::string &text) {
  // Strictly less, since the closing zero is sent as well: a text of MP_MAX_DATA_LEN - 1 bytes
  // plus its zero just fills one command.
  if (text.size() < size_t(MP_MAX_DATA_LEN)) return true;
  OS_LOG_E("size >= MP_MAX_DATA_LEN");
  client_set_error(QK_ERROR_MEM_OUT);
  return false;
}

json_object *send_return_json(handle_qk loginfd, const std::string &text, const char *parse_fail) {
  if (!printed_fits(text)) return nullptr;
  std::string reply;
  if (!cmd_send_return(loginfd, text, &reply)) return nullptr;
  json_object *jso = cmd_json_reply(reply);
  if (jso == nullptr || !json_object_is_type(jso, json_type_object)) {
    OS_LOG_E("%s", parse_fail);
    if (jso) json_object_put(jso);
    return nullptr;
  }
  return jso;
}

int send_return_ok(handle_qk loginfd, const std::string &text) {
  json_object *jso = send_return_json(loginfd, text);
  if (jso == nullptr) return 0;
  int ret = reply_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret == 0) return 1;
  OS_LOG_E("ret != 0");
  return 0;
}

}  // namespace cfgx
