// The file-saver link: save_server.json, the client's initialisation and the
// callback that hands pictures to it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm_burst_log.h"
#include "json.h"
#include "svr_manager_internal.h"
#include "zovos.h"
#include "zovsaver.h"

namespace {

std::atomic<int32_t> s_rpc_init{0};

const svr_saver_ops k_real_saver = {zovsaver_init, zovsaver_submit};
std::atomic<const svr_saver_ops *> s_saver_ops{&k_real_saver};

}  // namespace

const svr_saver_ops &svr_saver() {
  return *s_saver_ops.load();
}

void svr_manager_set_saver_ops(const svr_saver_ops *ops) {
  s_saver_ops.store(ops ? ops : &k_real_saver);
}

int svr_manager_rpc_init(const char *ip, int32_t port) {
  if (s_rpc_init.load()) {
    OS_LOG_I("Initialized s_rpc_init == TRUE");
    return 0;
  }
  if (!ip) {
    OS_LOG_I("ip == NULL");
    return 0;
  }
  char address[260];
  snprintf(address, sizeof address, "%s:%d", ip, port);
  if (!svr_saver().init(address)) {
    OS_LOG_I("zovsaver_init failed");
    return 0;
  }
  s_rpc_init.store(1);
  return 1;
}

void svr_manager_load_save_server(char ip[16], int32_t *port) {
  json_object *jso = json_object_from_file_ex(svr_manager_path("save_server.json").c_str());
  if (!jso) {
    // Switched on (<saveserver/>): a file that cannot be used is a slip,
    // not a site without a saver.
    OS_LOG_E("save_server.json: is_error(jso_save_server): no file saver, pictures are not stored");
    return;
  }
  do {
    int type = json_object_get_field_int(jso, "type", -1);
    if (type == -1) {
      OS_LOG_E("save_server.json: type == -1: no file saver, pictures are not stored");
      break;
    }
    const char *addr = json_object_get_field_string(jso, "ip");
    if (!addr) {
      OS_LOG_E("save_server.json: ip == NULL: no file saver, pictures are not stored");
      break;
    }
    // Cut to its 15 characters a longer text can be a different valid
    // address ("100.100.100.1001" -> "100.100.100.100").
    size_t n = strlen(addr);
    if (n > 15) {
      OS_LOG_E("save_server.json: \"ip\" longer than 15 characters");
      break;
    }
    // A missing port read as -1 reaches the lockgate module as 65535, and
    // every gate record would then name a saver that was never set up: such
    // settings mean no saver, like a missing file.
    int saver_port = svr_manager_port_field(jso, "port");
    if (saver_port < 0) {
      OS_LOG_E("save_server.json: \"port\" missing or not 1..65535");
      break;
    }
    memcpy(ip, addr, n);
    ip[n] = '\0';
    *port = saver_port;
    if (!json_object_get_field_string(jso, "weburl")) {
      OS_LOG_E("save_server.json: weburl == NULL: no file saver, pictures are not stored");
      break;
    }
    if (type == 1)
      svr_manager_rpc_init(ip, *port);
    else
      OS_LOG_E("save_server.json: no Unknown save server type type = %d: no file saver, pictures are not stored", type);
  } while (false);
  json_object_put(jso);
}

static int32_t send_rpc(const char *data, int32_t data_len, const char *key, int32_t key_len) {
  if (!data) {
    OS_LOG_I("data == NULL");
    return 0;
  }
  if (!key) {
    OS_LOG_I("key == NULL");
    return 0;
  }
  if (data_len < 0 || key_len < 0) {
    OS_LOG_I("data_len < 0 || key_len < 0");
    return 0;
  }
  // Each picture of each record comes here: without a saver, or with one
  // that fails, one counted line a second.
  if (!s_rpc_init.load()) {
    COMM_BURST_I("", "s_rpc_init uninitialized");
    return 0;
  }
  // The key arrives with its length and need not be terminated.
  std::string key_text(key, strnlen(key, static_cast<size_t>(key_len)));
  // The data is a text (a picture in Base64) in a buffer that may be larger
  // than it: what is stored ends with the text, never with the buffer's
  // zero padding.
  data_len = static_cast<int32_t>(strnlen(data, static_cast<size_t>(data_len)));
  std::vector<char> result(ZOVSAVER_RESULT_SIZE, 0);
  if (svr_saver().submit("", ZOVSAVER_TYPE_STORE, data, data_len, key_text.c_str(), result.data(),
                         static_cast<int>(result.size())) != 0) {
    COMM_BURST_I("", "zovsaver_submit failed");
    return 0;
  }
  return 1;
}

int32_t SendRPCFunc(int32_t, const char *data, int32_t data_len, const char *key, int32_t key_len, intptr_t) {
  return svr_manager_guard<int32_t>(0, [&] { return send_rpc(data, data_len, key, key_len); });
}

void svr_manager_reset_saver_for_test() {
  s_rpc_init.store(0);
}
