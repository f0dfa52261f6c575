// Documents: the registry of live handles, creating and releasing, fetching
// from and storing to the TV service through the buffer transfer.
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <mutex>
#include <unordered_set>

#include "cfgtv_internal.h"
#include "client_internal.h"

using namespace cfgtv;

// The library's buffer transfer, when it is linked in.
extern "C" int client_sdk_cfg_send_buf(handle_qk loginfd, uint8_t module, const void *send_data, int size,
                                       void *recv_data, int recv_size) __attribute__((weak));

namespace {

// Released records stay allocated for a while so that a handle used just
// after its release cannot name a newer document at the same address.
constexpr size_t kRetiredKept = 256;

// The mutex guards both containers. A handle counts as valid only while its address is in live;
// retired is a first-in, first-out queue of records whose addresses are still held back from
// reuse.
struct registry {
  std::mutex mu;
  std::unordered_set<const cfg_tv *> live;
  std::deque<cfg_tv *> retired;
};
// Allocated once and never deleted, so calls that arrive while static objects are being destroyed
// at process exit still find a usable mutex and set.
registry &g_docs = *new registry;

std::atomic<cfgtv_send_buf_func> g_send_buf{nullptr};

// An installed function wins over the library's own. The weak symbol is null when nothing linked
// defines it, hence the second null test. The atomic is loaded once, so a call under way keeps the
// function it started with even if cfgtv_set_send_buf changes it.
int send_buf(handle_qk loginfd, uint8_t module, const void *send_data, int size, void *recv_data, int recv_size) {
  cfgtv_send_buf_func fn = g_send_buf.load();
  if (fn == nullptr) fn = client_sdk_cfg_send_buf;
  if (fn == nullptr) {
    OS_LOG_E("client_sdk_cfg_send_buf == NULL");
    client_set_error(QK_ERROR_NOT_SUPPORT);
    return -1;
  }
  return fn(loginfd, module, send_data, size, recv_data, recv_size);
}

// Index i here and index i in tv_array_field must mean the same array, for example 3 is "decoders"
// and jso_decoders. Attach and create both walk the two lists together, so a new array needs an
// entry in each and a change to the loops' 8.
const char *const kTvArrays[] = {"camera_to_decoder_in",
                                 "camera_to_matrix_in",
                                 "decoder_out_to_matrix_in",
                                 "decoders",
                                 "matrix_out_to_camera",
                                 "matrix_out_to_decoder_in",
                                 "matrixs",
                                 "tv_outs"};

json_object **tv_array_field(cfg_tv *tv, int i) {
  json_object **fields[] = {&tv->jso_camera_to_decoder_in,
                            &tv->jso_camera_to_matrix_in,
                            &tv->jso_decoder_out_to_matrix_in,
                            &tv->jso_decoders,
                            &tv->jso_matrix_out_to_camera,
                            &tv->jso_matrix_out_to_decoder_in,
                            &tv->jso_matrixs,
                            &tv->jso_tv_outs};
  return fields[i];
}

}  // namespace

void cfgtv_set_send_buf(cfgtv_send_buf_func fn) {
  g_send_buf = fn;
}

// The record starts zeroed and is live at once, before its fields point at any JSON; the caller
// fills them in.
cfg_tv *cfgtv_new_handle() {
  cfg_tv *tv = static_cast<cfg_tv *>(calloc(1, sizeof(cfg_tv)));
  if (tv == nullptr) {
    OS_LOG_F("cfg_tv == NULL");
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_docs.mu);
  g_docs.live.insert(tv);
  return tv;
}

// The pointer is only looked up, not dereferenced, so a stale one may be passed. The lock covers
// just the lookup, so a caller must not release a document while another call is still using it.
bool cfgtv_live(const cfg_tv *tv) {
  if (tv == nullptr) return false;
  std::lock_guard<std::mutex> g(g_docs.mu);
  return g_docs.live.count(tv) != 0;
}

static bool retire(cfg_tv *tv) {
  cfg_tv *old = nullptr;
  {
    std::lock_guard<std::mutex> g(g_docs.mu);
    // The erase decides who releases: of two competing calls, one removes the entry and goes on,
    // the other gets 0 and false.
    if (g_docs.live.erase(tv) == 0) return false;
    g_docs.retired.push_back(tv);
    // The 257th retired record pushes the size past 256, so the oldest leaves the queue and is
    // freed after the lock is dropped. Below that, old stays null and free does nothing.
    if (g_docs.retired.size() > kRetiredKept) {
      old = g_docs.retired.front();
      g_docs.retired.pop_front();
    }
  }
  free(old);
  return true;
}

// Everything is collected in locals and checked before the first write to tv, so a failure leaves
// both arguments as they were. The lookups add no references: the stored pointers are borrowed
// from root and live only as long as it does.
bool cfgtv_attach(cfg_tv *tv, json_object *root) {
  json_object *jso_tv = get_object(root, "tv_config.json");
  if (jso_tv == nullptr) {
    OS_LOG_E("jso_tv == NULL");
    return false;
  }
  json_object *arrays[8];
  for (int i = 0; i < 8; i++) {
    json_object *v = nullptr;
    // json-c hands back a JSON null as a null pointer, so a key that is present but null is
    // refused like an absent one.
    if (!json_object_object_get_ex(jso_tv, kTvArrays[i], &v) || v == nullptr) {
      OS_LOG_E("jso_%s == NULL", kTvArrays[i]);
      return false;
    }
    arrays[i] = v;
  }
  json_object *dec_file = get_object(root, "decoder_config.json");
  if (dec_file == nullptr) {
    OS_LOG_E("jso_dec_file == NULL");
    return false;
  }
  json_object *dec_decoders = nullptr;
  if (!json_object_object_get_ex(dec_file, "decoders", &dec_decoders) || dec_decoders == nullptr) {
    OS_LOG_E("jso_dec_decoders == NULL");
    return false;
  }
  bool arrays_ok = json_object_is_type(dec_decoders, json_type_array);
  for (json_object *a : arrays) arrays_ok = arrays_ok && json_object_is_type(a, json_type_array);
  if (!arrays_ok) {
    OS_LOG_E("is not array");
    return false;
  }
  tv->jso_file = root;
  tv->jso_tv = jso_tv;
  for (int i = 0; i < 8; i++) *tv_array_field(tv, i) = arrays[i];
  tv->jso_dec_file = dec_file;
  tv->jso_dec_decoders = dec_decoders;
  return true;
}

extern "C" {

// Builds the smallest document that cfgtv_attach would accept. Each add hands the child's
// reference to its parent, so in the end jso_file holds the whole tree and one put on it frees
// everything.
CFGTV_API cfg_tv *cfgtv_create(void) {
  cfg_tv *tv = cfgtv_new_handle();
  tv->jso_file = new_object("is_error(cfg_tv->jso_file)");
  tv->jso_tv = new_object("is_error(cfg_tv->jso_tv)");
  for (int i = 0; i < 8; i++) *tv_array_field(tv, i) = new_array("is_error(cfg_tv->jso_array)");
  tv->jso_dec_file = new_object("is_error(cfg_tv->jso_dec_file)");
  tv->jso_dec_decoders = new_array("is_error(cfg_tv->jso_dec_decoders)");
  for (int i = 0; i < 8; i++) json_object_object_add(tv->jso_tv, kTvArrays[i], *tv_array_field(tv, i));
  json_object_object_add(tv->jso_dec_file, "decoders", tv->jso_dec_decoders);
  json_object_object_add(tv->jso_file, "tv_config.json", tv->jso_tv);
  json_object_object_add(tv->jso_file, "decoder_config.json", tv->jso_dec_file);
  return tv;
}

CFGTV_API int cfgtv_destory(cfg_tv *tv) {
  if (!cfgtv_live(tv)) {
    OS_LOG_E("cfg_tv == NULL");
    return 0;
  }
  // The root is saved first because the memset below wipes jso_file.
  json_object *root = tv->jso_file;
  if (!retire(tv)) {
    OS_LOG_E("cfg_tv == NULL");
    return 0;
  }
  memset(tv, 0, sizeof *tv);
  json_object_put(root);
  return 1;
}

// Returns a new live handle that the caller releases with cfgtv_destory, or null. The command goes
// out with its terminator: 20 characters, 21 bytes.
CFGTV_API cfg_tv *client_sdk_cfg_tv_get_config(handle_qk loginfd) {
  static const char kCmd[] = "{\"cmd\":\"get_config\"}";
  char *buf = static_cast<char *>(malloc(MAX_CMD_BUF_COUNT));
  if (buf == nullptr) {
    OS_LOG_E("recv_buf == NULL");
    client_set_error(QK_ERROR_MEM_OUT);
    return nullptr;
  }
  int ret = send_buf(loginfd, MODULE_TV, kCmd, int(sizeof kCmd), buf, MAX_CMD_BUF_COUNT);
  // A count above the buffer's size must not reach parse_payload, which would then read past the
  // end.
  if (ret < 0 || ret > MAX_CMD_BUF_COUNT) {
    free(buf);
    OS_LOG_E("ret == -1");
    return nullptr;
  }
  json_object *jso = parse_payload(buf, size_t(ret));
  free(buf);
  if (jso == nullptr) {
    OS_LOG_E("is_error(jso)");
    return nullptr;
  }
  // The reply is checked against a local record, so a malformed document never gets a registered
  // handle and only its JSON has to be put.
  cfg_tv probe{};
  if (!cfgtv_attach(&probe, jso)) {
    json_object_put(jso);
    return nullptr;
  }
  cfg_tv *tv = cfgtv_new_handle();
  *tv = probe;
  return tv;
}

CFGTV_API int client_sdk_cfg_tv_set_config(handle_qk loginfd, cfg_tv *tv) {
  if (!cfgtv_live(tv)) {
    OS_LOG_E("tv == NULL");
    return 0;
  }
  json_object *cmd = new_object("is_error(jso)");
  add_text(cmd, "cmd", "set_config");
  // The add takes over one reference, so an extra one is taken here. Without it, putting cmd would
  // free the tree the handle still uses.
  json_object_object_add(cmd, "param", json_object_get(tv->jso_file));
  size_t text_len = 0;
  const char *text = json_object_to_json_string_length(cmd, JSON_C_TO_STRING_SPACED, &text_len);
  // The terminator is sent too, so text_len + 1 must fit an int: the longest text let through is
  // 2147483646 bytes, giving 2147483647.
  if (text == nullptr || text_len >= size_t(INT32_MAX)) {
    json_object_put(cmd);
    OS_LOG_E("text == NULL");
    client_set_error(QK_ERROR_MEM_OUT);
    return 0;
  }
  char reply[CFGTV_SET_REPLY_LEN];
  int ret = send_buf(loginfd, MODULE_TV, text, int(text_len + 1), reply, int(sizeof reply));
  // The text belongs to cmd, so cmd can be put only after the transfer has returned.
  json_object_put(cmd);
  if (ret < 0 || ret > int(sizeof reply)) {
    OS_LOG_E("ret == -1");
    return 0;
  }
  json_object *jso = parse_payload(reply, size_t(ret));
  if (jso == nullptr) {
    OS_LOG_E("is_error(jso)");
    return 0;
  }
  // A reply without an integer "ret" reads as -1 and so counts as a failure: {"ret":0} returns 1,
  // while {} sets error -1 and returns 0.
  int code = get_int(jso, "ret", -1);
  json_object_put(jso);
  if (code != 0) {
    client_set_error(code);
    OS_LOG_E("ret != 0");
    return 0;
  }
  return 1;
}

}  // extern "C"
