#include "bussiness_common.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "comm_burst_log.h"
#include "json.h"
#include "zovos.h"

namespace {

// Copies of the peer routes, alive as long as the server may call them:
// never destroyed, since workers may still run while the process exits.
std::mutex s_peer_routes_lock;
auto &s_peer_routes = *new std::deque<bussiness_route>;

// The device a request names in `field`, read where its handler reads it;
// "" when it names none (the handler refuses such a request itself). *from
// is the client's address, for the log.
std::string request_device(evhttp_request *req, const bussiness_route *route, std::string *from) {
  std::string device;
  if (route->device_field == nullptr) return device;
  httpcmd *cmd = http_sever_request_parse(req);
  if (cmd == nullptr) return device;
  if (cmd->remote_host) *from = cmd->remote_host;
  if (route->device_in == bussiness_route::query) {
    if (const char *q = evhttp_find_header(&cmd->query, route->device_field)) device = q;
  } else if (cmd->in_buffer != nullptr && cmd->in_buffer_len > 0) {
    json_object *o = json_object_from_text_ex(reinterpret_cast<const char *>(cmd->in_buffer),
                                              static_cast<size_t>(cmd->in_buffer_len));
    const char *v =
        o && json_object_is_type(o, json_type_object) ? json_object_get_field_string(o, route->device_field) : nullptr;
    if (v) device = v;
    if (o) json_object_put(o);
  }
  http_sever_httpcmd_destroy(cmd);
  return device;
}

void peer_route(evhttp_request *req, void *arg) {
  auto *route = static_cast<const bussiness_route *>(arg);
  std::string device, from;
  try {
    device = request_device(req, route, &from);
  } catch (...) {
    // Any client can send requests at will: counted.
    COMM_BURST_E(from.c_str(), "device of a request to %s not read, request from %s", route->path, from.c_str());
    bussiness_reply_command(req, -1);
    return;
  }
  int entered = http_server_peer_enter_device(req, route->peer, device.c_str());
  if (entered == HTTP_SERVER_PEER_PARKED) return;  // runs again once its share may have room
  if (!entered) {
    bussiness_reply_command(req, -1);
    return;
  }
  route->cb(req, nullptr);
  http_server_peer_leave(req);
}

// The counter of the refusals of one request field: the names are the
// handlers' own, a set fixed in the code, so that each line counts the
// refusals of one field and says which. Sites are never freed (zovos.h).
log_count_t *field_burst(const char *key) {
  static std::mutex &lock = *new std::mutex;
  static auto &bursts = *new std::map<std::string, log_count_t *>;
  static log_count_t *const spare = log_count_site_as(1, __FILE__, __LINE__, LOG_COUNT_LEAD);
  std::lock_guard g(lock);
  try {
    log_count_t *&b = bursts[key];
    if (!b) b = log_count_site_as(1, __FILE__, __LINE__, LOG_COUNT_LEAD);
    return b ? b : spare;
  } catch (...) {
    return spare;  // out of memory: counted with whatever field came first
  }
}

void log_not_integer(const char *key, const char *from) {
  if (!from) from = "";
  log_count_from(field_burst(key), from, "%s is not an integer, request from %s", key, from);
}

}  // namespace

int bussiness_register_routes(const std::string &module_dir, const bussiness_route *routes, size_t count) {
  json_object *cfg = json_object_from_file_ex((module_dir + "http_svr_config.json").c_str());
  int port = json_object_get_field_int(cfg, "port", 9500);
  if (cfg) json_object_put(cfg);
  intptr_t server_fd = http_server_svr_get(port);
  if (server_fd == -1) {
    OS_LOG_I("server_fd == (handle_qk)-1");
    return 0;
  }
  for (size_t i = 0; i < count; i++) {
    http_server_cb cb = routes[i].cb;
    void *arg = nullptr;
    if (routes[i].peer == nullptr) {
      if (!http_server_set_quick_cb(server_fd, routes[i].path, cb, nullptr)) {
        OS_LOG_E("http_server_set_cb(%s) failed", routes[i].path);
        return 0;
      }
      continue;
    }
    if (cb != nullptr) {
      std::lock_guard lock(s_peer_routes_lock);
      try {
        arg = &s_peer_routes.emplace_back(routes[i]);
      } catch (...) {
        OS_LOG_E("peer route %s not kept", routes[i].path);
        return 0;
      }
      cb = peer_route;
    }
    if (!http_server_set_cb(server_fd, routes[i].path, cb, arg)) {
      OS_LOG_E("http_server_set_cb(%s) failed", routes[i].path);
      return 0;
    }
  }
  return 1;
}

bool bussiness_module_dir(const void *address, std::string *dir) {
  char buf[4096];
  if (os_module_dir(address, buf, sizeof buf) <= 0) {
    OS_LOG_E("module folder unknown");
    return false;
  }
  *dir = buf;
  return true;
}

const char *bussiness_optional_text(json_object *o, const char *key, const char *missing_log) {
  const char *v = json_object_get_field_string(o, key);
  if (!v) {
    OS_LOG_I("%s", missing_log);
    return "";
  }
  return v;
}

bool bussiness_int_field(json_object *o, const char *key, int def, int *out, const char *from) {
  int64_t v = def;
  int got = json_object_get_field_int_checked(o, key, INT32_MIN, INT32_MAX, 0, def, &v);
  *out = static_cast<int>(v);
  if (got == JSON_FIELD_BAD) {
    log_not_integer(key, from);
    return false;
  }
  return true;
}

bool bussiness_int_text(const char *text, const char *name, int *out, const char *from) {
  int64_t v = 0;
  if (!json_int_text(text, strlen(text), &v) || v < INT32_MIN || v > INT32_MAX) {
    log_not_integer(name, from);
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

void bussiness_reply_text(evhttp_request *req, const char *text) {
  http_server_send_reply(req, text, static_cast<int>(strlen(text)), 200, "ok");
}

void bussiness_reply_command(evhttp_request *req, int ret) {
  char text[64];
  snprintf(text, sizeof text, "{\"ret\":%d, \"content\":{}}", ret);
  bussiness_reply_text(req, text);
}

bool bussiness_set_text(char *field, size_t size, const char *value, const char *too_long) {
  size_t len = strlen(value);
  if (len >= size) {
    if (too_long) OS_LOG_I("%s", too_long);
    return false;
  }
  memcpy(field, value, len + 1);
  return true;
}

bussiness_callback_shared &bussiness_callback_shared_state() {
  // Never destroyed: calls may come while the process exits.
  static bussiness_callback_shared *shared = new bussiness_callback_shared;
  return *shared;
}

void bussiness_log_null_callback(const char *text) {
  OS_LOG_I("%s", text);
}
