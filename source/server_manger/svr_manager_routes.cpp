// The service's HTTP server and its two routes: /config rewrites
// configuration files of the service folder, /restartapp asks the host to
// restart.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "http_server.h"
#include "json.h"
#include "svr_manager_internal.h"
#include "zovos.h"

namespace {

constexpr int k_default_port = 9500;

std::mutex s_http_lock;
// The server this library made, kept so that a start-up after a clean-up
// serves on it instead of adding a second server, without our routes, on the
// same shared socket.
intptr_t s_http_svr = -1;
int s_http_port = -1;
// The server that carries our routes.
intptr_t s_routes_svr = -1;

void reply(struct evhttp_request *req, int ret) {
  char buf[256];
  int n = snprintf(buf, sizeof buf, "{\"ret\":%d, \"content\":{}}", ret);
  http_server_send_reply(req, buf, n, 200, "ok");
}

// The whole body must be one JSON value; trailing bytes are refused. The
// terminating zero goes to the tokener too, so that a value that may still
// continue (a bare number) ends with the body.
json_object *parse_body(const char *body, int len) {
  json_tokener *tok = json_tokener_new();
  if (!tok) return nullptr;
  json_object *jso = json_tokener_parse_ex(tok, body, len + 1);
  if (jso && json_tokener_get_error(tok) == json_tokener_success) {
    for (size_t i = json_tokener_get_parse_end(tok); i < static_cast<size_t>(len); i++) {
      if (!body[i] || !strchr(" \t\r\n", body[i])) {
        json_object_put(jso);
        jso = nullptr;
        break;
      }
    }
  } else if (jso) {
    json_object_put(jso);
    jso = nullptr;
  }
  json_tokener_free(tok);
  return jso;
}

int write_files(json_object *jso_param) {
  if (!jso_param) {
    OS_LOG_I("jso_param == NULL");
    return -1;
  }
  json_object *jso_cfg = nullptr;
  if (!json_object_object_get_ex(jso_param, "zovhost_cfg", &jso_cfg) || !jso_cfg) {
    OS_LOG_I("is_error(jso_cfg");
    return -1;
  }
  if (!json_object_is_type(jso_cfg, json_type_array)) {
    OS_LOG_I("!json_object_is_type");
    return -1;
  }
  int ret = 0;
  size_t n = json_object_array_length(jso_cfg);
  for (size_t i = 0; i < n; i++) {
    json_object *jso_file = json_object_array_get_idx(jso_cfg, i);
    if (!jso_file) {
      OS_LOG_I("is_error(jso_file)");
      return -1;
    }
    const char *file_name = json_object_get_field_string(jso_file, "file_name");
    if (!file_name) {
      OS_LOG_I("file_name == NULL");
      continue;
    }
    json_object *jso_data = nullptr;
    if (!json_object_object_get_ex(jso_file, "data", &jso_data) || !jso_data) {
      OS_LOG_I("is_error(jso_data");
      continue;
    }
    // A name from the request never leaves the service folder.
    if (!os_is_bare_name(file_name)) {
      OS_LOG_I("!os_is_bare_name(file_name)");
      ret = -1;
      continue;
    }
    if (json_object_to_file_ex(svr_manager_path(file_name).c_str(), jso_data) != 0) {
      OS_LOG_I("json_object_to_file_ex() failed");
      ret = -1;
    }
  }
  return ret;
}

int config_request(httpcmd *cmd) {
  if (cmd->cmd_type != 2) return -1;
  int len = cmd->in_buffer && cmd->in_buffer_len > 0 ? cmd->in_buffer_len : 0;
  std::string body(len ? reinterpret_cast<const char *>(cmd->in_buffer) : "", static_cast<size_t>(len));
  json_object *jso_param = parse_body(body.c_str(), len);
  if (!jso_param) {
    OS_LOG_I("is_error(jso_param)");
    return -1;
  }
  int ret = write_files(jso_param);
  json_object_put(jso_param);
  return ret;
}

void config_cb(struct evhttp_request *req, void *) {
  int ret = -1;
  httpcmd *cmd = http_sever_request_parse(req);
  if (!cmd) {
    OS_LOG_I("http_cmd == NULL");
  } else {
    ret = svr_manager_guard(-1, [cmd] { return config_request(cmd); });
    http_sever_httpcmd_destroy(cmd);
  }
  reply(req, ret);
}

void restartapp_cb(struct evhttp_request *req, void *) {
  reply(req, svr_manager_start_restart_thread() ? 0 : -1);
}

}  // namespace

int svr_manager_config_port(bool log_unreadable) {
  json_object *jso = json_object_from_file_ex(svr_manager_path("http_svr_config.json").c_str());
  if (!jso) {
    if (log_unreadable) OS_LOG_I("jso == NULL || is_error(jso)");
    return k_default_port;
  }
  int port = json_object_get_field_int(jso, "port", k_default_port);
  json_object_put(jso);
  return port;
}

void svr_manager_http_server_startup() {
  int port = svr_manager_config_port(true);
  int max_thr = 20;
  int timeout = 60;
  json_object *jso = json_object_from_file_ex(svr_manager_path("other_config.json").c_str());
  if (jso) {
    json_object *http = nullptr;
    if (json_object_object_get_ex(jso, "http_server", &http) && http) {
      max_thr = json_object_get_field_int(http, "max_thr", 20);
      timeout = json_object_get_field_int(http, "timeout", 60);
    }
    json_object_put(jso);
  }
  if (!http_server_startup()) {
    OS_LOG_I("!http_server_startup()");
    return;
  }
  std::lock_guard<std::mutex> g(s_http_lock);
  if (s_http_svr != -1 && s_http_port == port && http_server_svr_get(port) == s_http_svr) return;
  intptr_t svr = http_server_svr_create(port, timeout, max_thr);
  if (svr != -1) {
    s_http_svr = svr;
    s_http_port = port;
  }
}

int svr_manager_http_server_func_init() {
  int port = svr_manager_config_port(false);
  intptr_t svr = http_server_svr_get(port);
  if (svr == -1) {
    OS_LOG_I("server_fd == (handle_qk)-1");
    return 0;
  }
  std::lock_guard<std::mutex> g(s_http_lock);
  if (svr == s_routes_svr) return 1;
  http_server_set_cb(svr, "/config", config_cb, nullptr);
  http_server_set_cb(svr, "/restartapp", restartapp_cb, nullptr);
  s_routes_svr = svr;
  return 1;
}

void svr_manager_reset_routes_for_test() {
  std::lock_guard<std::mutex> g(s_http_lock);
  s_http_svr = -1;
  s_http_port = -1;
  s_routes_svr = -1;
}
