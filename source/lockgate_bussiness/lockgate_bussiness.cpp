// Start-up, plugin libraries and the platforms of lockgate_config.json.
#include <cstring>

#include "json.h"
#include "lockgate_internal.h"
#include "plugin_libs.h"
#include "zovos.h"

// Brings the module up in a fixed order: its own folder, the HTTP functions, the plugin libraries,
// the configured servers, and last the plugins' start functions. Each usable configuration entry
// becomes a ServerConfig, which a plugin turns into a server object that is filled, bound to the
// two record callbacks and logged in before it enters s_servers. The server table and the callback
// holders have external linkage because code outside this file uses them too: the record callbacks
// send pictures, queue texts and broadcasts through the holders set here.
bussiness_device_table<lockgate_server, MAX_LOCKGATE_SERVER_NUM> s_servers;
std::string s_module_dir;

bussiness_callback<broadcast_cb_func> s_broadcast;
bussiness_callback<mq_cb_func> s_mq;
bussiness_callback<rpc_cb_func> s_rpc;

namespace {

// A slot whose lib is null holds no plugin; both loops in start-up pass over such slots.
plugin_lib_t s_libs[MAX_LIB_NUM];
bool s_started = false;

// One entry's values on their way to a plugin object. The text pointers are borrowed: those read
// from the entry belong to the JSON tree, so the struct must not outlive it.
struct ServerConfig {
  int type;
  const char *server_id;
  const char *ip;
  int port;
  const char *username;
  const char *password;
  int save_file;
  int is_broadcast;
  int is_rabbitmq;
  int record_enable[5];
  const char *rpcip;
  int rpcport;
};

// A text that would fill its field is refused: the plugin reads the fields
// as zero-terminated texts.
template <size_t N>
bool set_text(char (&field)[N], const char *value) {
  // The null check makes a missing text fail like one that is too long.
  return value && bussiness_set_text(field, N, value, nullptr);
}

void destroy_server(lockgate_server *server) {
  if (server->func && server->func->destroy)
    server->func->destroy(server);
  else
    OS_LOG_E("lockgate_server->func == NULL || lockgate_server->func->destroy == NULL");
}

// Returns a server only once it is logged in. The first failing step sets `fail`, which skips
// every later step and leads to the single clean-up path, so a half-prepared object never reaches
// the table.
lockgate_server *lockgate_bussiness_create_server(const ServerConfig &c) {
  if (s_servers.full()) {
    OS_LOG_I("s_server_num >= MAX_LOCKGATE_SERVER_NUM");
    return nullptr;
  }
  auto *server = static_cast<lockgate_server *>(plugin_libs_create(s_libs, PLUGIN_KIND_LOCKGATE, c.type));
  if (!server) {
    OS_LOG_I("NULL == lockgate_server");
    return nullptr;
  }
  const char *fail = nullptr;
  server->port = static_cast<uint16_t>(c.port);  // only the low 16 bits count
  if (!set_text(server->ip, c.ip)) {
    fail = "lockgate_server_set_ip failed!!";
  } else if (!set_text(server->rpcip, c.rpcip)) {
    fail = "lockgate_server_set_rpcip failed!!";
  } else {
    server->rpcport = static_cast<uint16_t>(c.rpcport);
    server->save_file_enable = c.save_file;
    for (int i = 0; i < 5; i++) server->record_enable[i] = c.record_enable[i];
    // These two switches gate the callbacks' output: with is_rabbitmq 0 a record bypasses the
    // queue and still counts as done, and with is_broadcast 0 no event text is sent.
    server->is_rabbitmq = c.is_rabbitmq;
    server->is_broadcast = c.is_broadcast;
    if (!set_text(server->id, c.server_id))
      fail = "lockgate_server_set_id failed!!";
    else if (!set_text(server->user, c.username))
      fail = "lockgate_server_set_user failed!!";
    else if (!set_text(server->password, c.password))
      fail = "lockgate_server_set_password failed!!";
  }
  lockgate_server_func *f = server->func;
  // Both callbacks are bound before login, so a record that arrives as soon as the platform is
  // connected has somewhere to go. This check also rejects a null `f`, which the two checks below
  // rely on.
  if (!fail && (!f || !f->bind_on_event || !f->bind_on_event(server, lockgate_event_info_cb)))
    fail = "lockgate_server_bind_event failed!!";
  if (!fail && (!f->bind_data_info || !f->bind_data_info(server, lockgate_data_info_cb)))
    fail = "lockgate_server_bind_data_info failed!!";
  if (!fail && (!f->login || !f->login(server))) fail = "lockgate_server_login failed!!";
  if (fail) {
    OS_LOG_I("%s", fail);
    destroy_server(server);
    return nullptr;
  }
  s_servers.add(server);
  return server;
}

// Returns 0 only when the file, the array or its entries are missing. A bad entry or a failed
// login costs just that server: of three entries, one without "ip" and one refused at login, the
// third still runs and the result is 1.
int lockgate_bussiness_load_all_server(const char *rpc_ip, int rpc_port) {
  // The name is appended without a separator, so s_module_dir has to end with one.
  std::string path = s_module_dir + "lockgate_config.json";
  json_object *jso = json_object_from_file(path.c_str());
  if (!jso) {
    OS_LOG_I("NULL == jso || is_error(jso)");
    return 0;
  }
  json_object *servers = nullptr;
  if (!json_object_object_get_ex(jso, "lockgate_servers", &servers) || !json_object_is_type(servers, json_type_array)) {
    OS_LOG_I("NULL == lockgate_servers || !json_object_is_type(lockgate_servers, json_type_array)");
    json_object_put(jso);
    return 0;
  }
  size_t n = json_object_array_length(servers);
  if (n == 0) {
    OS_LOG_I("json_object_array_length <= 0");
    json_object_put(jso);
    return 0;
  }
  for (size_t i = 0; i < n; i++) {
    json_object *item = json_object_array_get_idx(servers, i);
    if (!item || !json_object_is_type(item, json_type_object)) {
      OS_LOG_I("NULL == jso_server || !json_object_is_type(jso_server, json_type_object)");
      continue;
    }
    ServerConfig c{};
    c.rpcip = rpc_ip ? rpc_ip : "";
    c.rpcport = rpc_port;
    json_object *record_enable = nullptr;
    // -1 marks a missing value, so a configured -1 is skipped as well. The text "3" reads as 3,
    // while 2.5 or true reads as -1.
    if ((c.type = json_object_get_field_int(item, "type", -1)) == -1) {
      OS_LOG_I("type == -1");
      continue;
    }
    if (!(c.server_id = json_object_get_field_string(item, "server_id"))) {
      OS_LOG_I("server_id == NULL");
      continue;
    }
    if (!(c.ip = json_object_get_field_string(item, "ip"))) {
      OS_LOG_I("ip == NULL");
      continue;
    }
    if ((c.port = json_object_get_field_int(item, "port", -1)) == -1) {
      OS_LOG_I("port == -1");
      continue;
    }
    c.username = bussiness_optional_text(item, "username", "username == NULL");
    c.password = bussiness_optional_text(item, "password", "password == NULL");
    if ((c.save_file = json_object_get_field_int(item, "save_file", -1)) == -1) {
      OS_LOG_I("save_file == -1");
      continue;
    }
    c.is_broadcast = json_object_get_field_int(item, "is_broadcast", 1);
    c.is_rabbitmq = json_object_get_field_int(item, "is_rabbitmq", 1);
    // The object itself is required, but its switches are optional.
    if (!json_object_object_get_ex(item, "record_enable", &record_enable) ||
        !json_object_is_type(record_enable, json_type_object)) {
      OS_LOG_I("NULL == record_enable || is_error(record_enable)");
      continue;
    }
    static const char *const switches[5] = {"entry_record", "leaving_record", "entry_lockgate", "leaving_lockgate",
                                            "lockgateopen"};
    // A missing switch counts as on: {"entry_record": 0} gives 0, 1, 1, 1, 1. A JSON false is no
    // integer and also reads as 1, so switching off takes a 0. The order of `switches` fixes each
    // one's index in record_enable.
    for (int k = 0; k < 5; k++) c.record_enable[k] = json_object_get_field_int(record_enable, switches[k], 1);
    if (!lockgate_bussiness_create_server(c)) OS_LOG_I("lockgate_server == NULL");
  }
  // Released only after the loop, since every ServerConfig points into this tree.
  json_object_put(jso);
  return 1;
}

}  // namespace

lockgate_server *lockgate_find_server(const char *server_id) {
  if (!server_id) {
    OS_LOG_I("NULL == server_id");
    return nullptr;
  }
  return s_servers.find(server_id);
}

extern "C" {

LOCKGATE_BUSSINESS_API int32_t lockgate_bussiness_startup(const char *rpc_ip, int32_t rpc_port) {
  if (s_started) {
    OS_LOG_I("lockgate_bussiness has already startup!!");
    return 1;
  }
  // The address of a function in this module tells which library's folder to look up.
  if (!bussiness_module_dir(reinterpret_cast<const void *>(&lockgate_bussiness_startup), &s_module_dir)) return 0;
  if (!lockgate_http_server_func_init()) {
    OS_LOG_I("lockgate_http_server_func_init failed!!");
    return 0;
  }
  if (!plugin_libs_add_all(s_libs, PLUGIN_KIND_LOCKGATE, s_module_dir.c_str())) {
    OS_LOG_I("lockgate_bussiness_add_all_libs failed!!");
    return 0;
  }
  // A plugin whose start failed (its listener for the platform's pushes
  // could not be made) is not in the table: with none left the module
  // cannot receive a record, and its start-up fails rather than reporting a
  // module that does nothing.
  bool any_plugin = false;
  for (const plugin_lib_t &lib : s_libs) any_plugin = any_plugin || lib.lib != nullptr;
  if (!any_plugin) {
    OS_LOG_E("lockgate startup failed: no lockgate plugin started");
    return 0;
  }
  if (!lockgate_bussiness_load_all_server(rpc_ip, rpc_port)) {
    OS_LOG_I("lockgate_bussiness_load_all_server failed!!");
    return 0;
  }
  // Every configured platform has its object now: a plugin that holds back
  // its records until then (those its journal kept from the last run among
  // them) hands them over from here on.
  for (const plugin_lib_t &lib : s_libs) {
    if (!lib.lib) continue;
    // The symbol is optional: a plugin without it is left as it is, and the result of start() does
    // not affect start-up.
    auto start = reinterpret_cast<int (*)(void)>(os_lib_symbol(lib.lib, "start_lockgate_lib"));
    if (start) start();
  }
  // Set only after every step succeeded, so a call after a failure runs the whole sequence again.
  s_started = true;
  return 1;
}

LOCKGATE_BUSSINESS_API int32_t lockgate_bussiness_set_mq_callback(mq_cb_func func, intptr_t user) {
  return s_mq.set(func, user, "func == NULL");
}

LOCKGATE_BUSSINESS_API int32_t lockgate_bussiness_set_rpc_callback(rpc_cb_func func, intptr_t user) {
  return s_rpc.set(func, user, "func == NULL");
}

LOCKGATE_BUSSINESS_API int32_t lockgate_bussiness_set_broadcast_callback(broadcast_cb_func func, intptr_t user) {
  return s_broadcast.set(func, user, "bussiness set_broacase_callback func == NULL");
}

}  // extern "C"
