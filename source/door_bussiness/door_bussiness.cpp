// Start-up, plugin libraries and the controllers of door_config.json.
#include <cstring>

#include "door_internal.h"
#include "json.h"
#include "plugin_libs.h"
#include "zovos.h"

// Brings the door module up and holds the state its other sources share. Start-up finds the
// module's folder, registers the HTTP routes, loads the plugin libraries and then turns each
// usable entry of door_config.json into a host that its plugin creates and logs in. The folder
// comes first because the later steps read from it, and the libraries come before the hosts
// because a plugin makes each host. A host enters s_hosts only once its login was accepted;
// commands and events find it there through door_find_host.
bussiness_device_table<door_host, MAX_DVR_NUM> s_hosts;
std::string s_module_dir;

bussiness_callback<broadcast_cb_func> s_broadcast;
bussiness_callback<mq_cb_func> s_mq;

namespace {

plugin_lib_t s_libs[MAX_LIB_NUM];
// Set only after the last start-up step, so a start-up that failed part-way runs again from the
// top.
bool s_started = false;

// One entry of door_ctrls as read. The texts are needed only while door_bussiness_create_host puts
// them into the host's own arrays; the JSON tree is released after the last host is made.
struct HostConfig {
  const char *id;
  int type;
  const char *ip;
  int port;
  int pro_type;
  const char *username;
  const char *password;
  const char *mac;
  const char *local_ip;
  int local_port;
  int is_broadcast;
  int is_rabbitmq;
};

// Only the plugin that made a host can free it. Callers must have checked host->func first when it
// may be missing; a plugin without destroy leaves the host allocated.
void destroy_host(door_host *host) {
  if (host->func && host->func->destroy)
    host->func->destroy(host);
  else
    OS_LOG_E("host->func->destroy == NULL");
}

door_host *door_bussiness_create_host(const HostConfig &c) {
  // The check works on the low 16 bits: 65536 becomes 0 and is refused, while 65616 becomes 80 and
  // is accepted.
  uint16_t port16 = static_cast<uint16_t>(c.port);
  if (!c.ip || port16 == 0 || !c.id || !c.mac || !c.username || !c.password || !c.local_ip) {
    OS_LOG_I(
        "ip == NULL || port <= 0 || id == NULL || mac == NULL || username == NULL || password == NULL || "
        "local_ip == NULL");
    return nullptr;
  }
  // Checked before the plugin is asked, so that no host is created and logged in that the table
  // cannot hold.
  if (s_hosts.full()) {
    OS_LOG_E("s_host_num >= MAX_DVR_NUM");
    return nullptr;
  }
  auto *host = static_cast<door_host *>(plugin_libs_create(s_libs, PLUGIN_KIND_DOOR, c.type));
  if (!host) {
    OS_LOG_E("door_create_host fail");
    return nullptr;
  }
  // This returns directly instead of taking the common failure path below, because destroy_host
  // needs the function table.
  if (!host->func) {
    OS_LOG_E("host->func == NULL");
    return nullptr;
  }
  host->type = c.type;
  host->pro_type = c.pro_type;
  // The first step that fails names itself here and the later ones are skipped, so one block at
  // the end logs and destroys for all of them.
  const char *fail = nullptr;
  if (!bussiness_set_text(host->ip, sizeof host->ip, c.ip, "strlen(ip) >= MAX_IP_LEN"))
    fail = "door_host_set_ip fail";
  else if (!(host->port = port16))  // only the low 16 bits count
    fail = "door_host_set_port fail";
  else if (!bussiness_set_text(host->id, sizeof host->id, c.id, "strlen(id) >= MP_MAX_DEVID_LEN"))
    fail = "door_host_set_id fail";
  else if (!bussiness_set_text(host->user, sizeof host->user, c.username, nullptr))
    fail = "door_host_set_user fail";
  else if (!bussiness_set_text(host->password, sizeof host->password, c.password, nullptr))
    fail = "door_host_set_password fail";
  else if (!bussiness_set_text(host->mac, sizeof host->mac, c.mac, nullptr))
    fail = "door_host_set_mac fail";
  else if (!host->func->bind_on_event) {
    OS_LOG_E("host->func->bind_on_event == NULL");
    fail = "door_host_bind_event fail";
  } else if (!host->func->bind_on_event(host, door_event_cb))
    fail = "door_host_bind_event fail";
  if (!fail) {
    // Set before login, since events may arrive from then on and door_event_cb reads both flags.
    host->is_broadcast = c.is_broadcast;
    host->is_rabbitmq = c.is_rabbitmq;
    host->local_port = c.local_port;
    if (!bussiness_set_text(host->local_ip, sizeof host->local_ip, c.local_ip, "strlen(local_ip) >= MAX_IP_LEN"))
      fail = "door_host_set_local_ip fail";
  }
  if (!fail) {
    // Login comes last because the plugin needs the address, credentials and callback in place.
    // Success need not mean a live link: the GT plugin only queues the host and connects later.
    if (!host->func->login) {
      OS_LOG_E("host->func->login == NULL");
      fail = "door_host_login fail";
    } else if (!host->func->login(host)) {
      fail = "door_host_login fail";
    }
  }
  if (fail) {
    OS_LOG_E("%s", fail);
    destroy_host(host);
    return nullptr;
  }
  // `online` is the plugin's: its link may already stand by now.
  s_hosts.add(host);
  return host;
}

// Returns 0 only when the file cannot be read or door_ctrls is missing, both before any host
// exists, so a repeated start-up does not add hosts twice. A bad entry is skipped alone, and a
// door_ctrls that is no array counts as an empty list.
int door_bussiness_load_all_devices() {
  // Joined without a separator, so s_module_dir must already end with one.
  std::string path = s_module_dir + "door_config.json";
  json_object *jso = json_object_from_file(path.c_str());
  if (is_error(jso)) {
    OS_LOG_I("is_error(jso)");
    return 0;
  }
  json_object *jso_ctrl_ls = nullptr;
  if (!json_object_object_get_ex(jso, "door_ctrls", &jso_ctrl_ls) || !jso_ctrl_ls) {
    OS_LOG_I("jso_ctrl_ls == NULL");
    json_object_put(jso);
    return 0;
  }
  if (json_object_is_type(jso_ctrl_ls, json_type_array)) {
    size_t n = json_object_array_length(jso_ctrl_ls);
    for (size_t i = 0; i < n; i++) {
      json_object *jso_host = json_object_array_get_idx(jso_ctrl_ls, i);
      if (!jso_host || !json_object_is_type(jso_host, json_type_object)) {
        OS_LOG_I("jso_host == NULL");
        continue;
      }
      HostConfig c{};
      c.id = json_object_get_field_string(jso_host, "ctrl_id");
      // -1 stands for a missing number, so a configured -1 is skipped as well. Port 0 passes here
      // and is refused in door_bussiness_create_host.
      c.type = json_object_get_field_int(jso_host, "type", -1);
      c.ip = json_object_get_field_string(jso_host, "ip");
      c.port = json_object_get_field_int(jso_host, "port", -1);
      if (!c.id) {
        OS_LOG_I("id == NULL");
        continue;
      }
      if (c.type == -1) {
        OS_LOG_I("type == -1");
        continue;
      }
      if (!c.ip) {
        OS_LOG_I("ip == NULL");
        continue;
      }
      if (c.port == -1) {
        OS_LOG_I("port == -1");
        continue;
      }
      // Number fields from here on may be left out: such an entry gets pro_type 1 and local_port
      // 8000, and its events are broadcast but not queued.
      c.pro_type = json_object_get_field_int(jso_host, "pro_type", 1);
      c.username = bussiness_optional_text(jso_host, "username", "username == NULL");
      c.password = bussiness_optional_text(jso_host, "password", "password == NULL");
      c.mac = bussiness_optional_text(jso_host, "mac", "mac == NULL");
      c.local_ip = bussiness_optional_text(jso_host, "local_ip", "local_ip == NULL");
      c.local_port = json_object_get_field_int(jso_host, "local_port", 8000);
      c.is_broadcast = json_object_get_field_int(jso_host, "is_broadcast", 1);
      c.is_rabbitmq = json_object_get_field_int(jso_host, "is_rabbitmq", 0);
      if (!door_bussiness_create_host(c)) OS_LOG_I("host == NULL");
    }
  }
  json_object_put(jso);
  return 1;
}

}  // namespace

door_host *door_find_host(const char *id) {
  return s_hosts.find(id);
}

extern "C" {

DOOR_BUSSINESS_API int32_t door_bussiness_startup(void) {
  if (s_started) return 1;
  // The address of a function in this module is what ties the search to the module's own folder.
  if (!bussiness_module_dir(reinterpret_cast<const void *>(&door_bussiness_startup), &s_module_dir)) return 0;
  if (!door_http_server_func_init()) {
    OS_LOG_E("!door_http_server_func_init");
    return 0;
  }
  if (!plugin_libs_add_all(s_libs, PLUGIN_KIND_DOOR, s_module_dir.c_str())) {
    OS_LOG_E("!door_bussiness_add_all_libs");
    return 0;
  }
  if (!door_bussiness_load_all_devices()) {
    OS_LOG_E("!door_bussiness_load_all_devices");
    return 0;
  }
  s_started = true;
  return 1;
}

// Leaves s_started set, so a start-up after it returns 1 at once and keeps the existing hosts.
DOOR_BUSSINESS_API int32_t door_bussiness_cleanup(void) {
  return 1;
}

DOOR_BUSSINESS_API int32_t door_bussiness_set_broadcast_callback(broadcast_cb_func func, intptr_t user) {
  return s_broadcast.set(func, user, "func == NULL");
}

DOOR_BUSSINESS_API int32_t door_bussiness_bussiness_set_mq_callback(mq_cb_func func, intptr_t user) {
  return s_mq.set(func, user, "func == NULL");
}

}  // extern "C"
