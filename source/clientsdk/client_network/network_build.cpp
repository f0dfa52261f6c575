// The network build: the router configuration goes to the system service as
// a file, then the build task is asked for on the caller's login; the other
// commands go out in the tab-led texts the platform's side expects.
#include "client_cfg.h"
#include "client_internal.h"
#include "client_network.h"
#include "cmdkit.h"
#include "json.h"

namespace {

constexpr uint16_t REQ_TYPE_SYS_CFG = 0x8009;
constexpr int SYS_LOGIN_WAIT_MS = 10000;

// Logs why and leaves code; the export's failure (0).
int refuse(const char *why, int code) {
  OS_LOG_E("%s", why);
  client_set_error(code);
  return 0;
}

bool fits(const std::string &text) {
  return text.size() < size_t(MP_MAX_DATA_LEN) || refuse("size >= MP_MAX_DATA_LEN", QK_ERROR_MEM_OUT);
}

// Sends a finished text on the login: the reply's "ret" (-1 when missing)
// in *ret; false when nothing readable came back.
bool ask(handle_qk loginfd, const std::string &text, int *ret) {
  if (!fits(text)) return false;
  std::string reply(size_t(MP_MAX_DATA_LEN), '\0');
  int n = MP_MAX_DATA_LEN;
  if (!client_sdk_send_return(loginfd, text.c_str(), int(text.size()) + 1, reply.data(), &n)) {
    OS_LOG_E("!client_sdk_send_return()");
    return false;
  }
  reply.resize(size_t(n));
  json_object *jso = cmd_json_reply(reply);
  if (jso == nullptr) {
    OS_LOG_E("is_error(jso)");
    return false;
  }
  *ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  return true;
}

// A command whose reply must say "ret" 0.
int ask_ok(handle_qk loginfd, const std::string &text) {
  int ret = -1;
  if (!ask(loginfd, text, &ret)) return 0;
  if (ret != 0) {
    OS_LOG_E("ret[%d] != 0", ret);
    return 0;
  }
  return 1;
}

bool login_given(handle_qk loginfd) {
  if (loginfd != -1) return true;
  OS_LOG_E("loginfd == (handle_qk)-1");
  return false;
}

// "{", "cmd", "param":{ and the closing braces, each led by lead; members
// between them.
std::string command(const std::string &lead, const char *name, const std::string &members) {
  return lead + "{" + lead + "\"cmd\":\"" + name + "\"," + lead + "\"param\":{" + members + lead + "}" + lead + "}";
}

std::string member(const std::string &lead, const char *key, const char *value, bool comma) {
  cmd_json m(lead);
  m.str(key, value, comma);
  return m.str();
}

}  // namespace

int start_build_network_task(handle_qk loginfd, const char *id, const char *filename) {
  if (loginfd == -1) {
    OS_LOG_E("loginfd == (handle_qk)-1");
    return 0;
  }
  if (id == nullptr || filename == nullptr) {
    OS_LOG_E("id == NULL ||filename == NULL");
    return 0;
  }
  const std::string lead = cmd_lead(10, 2);
  std::string text =
      command(lead, "start_build_task",
              member(cmd_lead(10, 3), "ms_node_id", id, true) + member(lead, "filename", filename, false));
  int ret = -1;
  if (!ask(loginfd, text, &ret)) return 0;
  if (ret != 0) {
    OS_LOG_E("ret :%d", ret);
    return 0;
  }
  return 1;
}

extern "C" {

CLIENT_API int client_sdk_start_build_network(handle_qk loginfd, const char *ms_node_id, const char *xml_string,
                                              int len) {
  if (loginfd == -1) return refuse("loginfd == (handle_qk)-1", QK_ERROR_PARAM);
  if (xml_string == nullptr || len < 0) {
    OS_LOG_E("xml_string == NULL || len:%d", len);
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // Without a node there is no task to ask for: the file would be sent for
  // nothing.
  if (ms_node_id == nullptr) return refuse("ms_node_id == NULL", QK_ERROR_PARAM);
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) return refuse("netlogin == NULL", QK_ERROR_BAD_HANDLE);
  const remote_info &ri = l->ri;
  handle_qk cfg = client_sdk_login_synchro_by_id(ri.dev_id, ri.username, ri.password, ri.client_sup_id, ri.dev_sup_id,
                                                 ri.by_id ? nullptr : ri.ip, ri.port, MODULE_SYS, REQ_TYPE_SYS_CFG,
                                                 SYS_LOGIN_WAIT_MS);
  client_obj_release(l);
  if (cfg == -1) {
    OS_LOG_E("logincfgid == (handle_qk)-1");
    return 0;
  }
  int sent = client_sdk_cfg_send_file(cfg, NETWORK_ROUTER_CONFIG_FILE, xml_string, len);
  client_sdk_logout(cfg);
  if (!sent) {
    OS_LOG_E("!client_sdk_cfg_send_file");
    return 0;
  }
  int ok = start_build_network_task(loginfd, ms_node_id, NETWORK_ROUTER_CONFIG_FILE);
  if (!ok) OS_LOG_E("start_build_network_task failed");
  return ok;
}

CLIENT_API int client_sdk_stop_build_network(handle_qk loginfd) {
  if (!login_given(loginfd)) return 0;
  const std::string lead = cmd_lead(10, 2);
  return ask_ok(loginfd, command(lead, "stop_build_task", ""));
}

CLIENT_API int client_sdk_net_set_ms_id(handle_qk loginfd, const char *id) {
  if (!login_given(loginfd)) return 0;
  if (id == nullptr) return refuse("id == NULL", QK_ERROR_PARAM);
  const std::string lead = cmd_lead(8, 2);
  return ask_ok(loginfd, command(lead, "set_ms_id", member(lead, "id", id, true)));
}

CLIENT_API int client_sdk_net_reload_static_links(handle_qk loginfd, const char *filename) {
  if (!login_given(loginfd)) return 0;
  if (filename == nullptr) return refuse("filename == NULL", QK_ERROR_PARAM);
  const std::string lead = cmd_lead(9, 2);
  return ask_ok(loginfd, command(lead, "reload_static_link", member(lead, "filename", filename, true)));
}

CLIENT_API int client_sdk_net_get_router_version(handle_qk loginfd) {
  if (loginfd == -1) {
    OS_LOG_E("loginfd == (handle_qk)-1");
    return -1;
  }
  const std::string lead = cmd_lead(9, 2);
  int ret = -1;
  if (!ask(loginfd, command(lead, "get_router_version", ""), &ret)) return -1;
  if (ret == -1) OS_LOG_E("ret == -1");
  return ret;
}

}  // extern "C"
