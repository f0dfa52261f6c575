// Start-up and clean-up: module switches from config.xml, the fixed start
// order, the platform login.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <csignal>
#include <cstdint>
#include <cstring>

#include "json.h"
#include "server_manager.h"
#include "svr_manager_alarm_spool.h"
#include "svr_manager_internal.h"
#include "zovos.h"

namespace {

enum svr_switch {
  SW_HTTP,
  SW_MIDWARE,
  SW_ALARM,
  SW_TALK,
  SW_DOOR,
  SW_CABINET,
  SW_CARD,
  SW_READER,
  SW_FINGER,
  SW_FINGER2,
  SW_READER_IC,
  SW_READER_IC2,
  SW_DOORSERVER,
  SW_OPTICS_FIBRE,
  SW_WEATHER_STATION,
  SW_LOCKGATE,
  SW_SAVESERVER,
  SW_SWITCH_CONTROL,
  SW_COUNT
};

const char *const k_switch_names[SW_COUNT] = {
    "http",       "midware",      "alarm",           "talk",     "door",       "cabinet",
    "card",       "reader",       "finger",          "finger2",  "reader_ic",  "reader_ic2",
    "doorserver", "optics_fibre", "weather_station", "lockgate", "saveserver", "switch_control",
};

enum cb_kind { CB_NONE, CB_BROADCAST, CB_MQ, CB_RPC };

struct cb_setter {
  cb_kind kind;
  const char *symbol;
  intptr_t user;
};

enum step_kind { STEP_PLAIN, STEP_ALARM, STEP_LOGIN, STEP_LOCKGATE };

struct module_step {
  svr_switch sw;
  svr_switch excluded_by;  // SW_COUNT: none
  step_kind kind;
  const char *lib;
  cb_setter setters[3];
  const char *startup;
  const char *ok_text;
  const char *err_text;
};

// The order is the service's contract with its modules: a module may rely on
// every module above it having started, and the platform login comes after
// the device modules so that their first events find no login yet.
const module_step k_steps[] = {
    {SW_ALARM,
     SW_COUNT,
     STEP_ALARM,
     "zovalarm",
     {{CB_BROADCAST, "alarm_bussiness_set_broadcast_callback", 2}},
     "alarm_bussiness_startup",
     "alarm startup ok",
     "alarm startup err!"},
    {SW_TALK,
     SW_COUNT,
     STEP_PLAIN,
     "zovtalk",
     {{CB_BROADCAST, "talk_bussiness_set_broadcast_callback", 0}},
     "talk_bussiness_startup",
     "talk startup ok",
     "talk startup err!"},
    {SW_DOOR,
     SW_COUNT,
     STEP_PLAIN,
     "zovdoor",
     {{CB_MQ, "door_bussiness_bussiness_set_mq_callback", 0},
      {CB_BROADCAST, "door_bussiness_set_broadcast_callback", 0}},
     "door_bussiness_startup",
     "door startup ok",
     "door startup err!"},
    {SW_CABINET,
     SW_COUNT,
     STEP_PLAIN,
     "zovcabinet",
     {},
     "cabinet_business_startup",
     "cabinet startup ok",
     "cabinet startup err!"},
    {SW_CARD, SW_COUNT, STEP_PLAIN, "zovcard", {}, "card_business_startup", "card startup ok", "card startup err!"},
    {SW_READER,
     SW_COUNT,
     STEP_PLAIN,
     "zovreader",
     {},
     "reader_business_startup",
     "reader startup ok",
     "reader startup err!"},
    {SW_FINGER,
     SW_FINGER2,
     STEP_PLAIN,
     "zovfinger",
     {},
     "finger_business_startup",
     "finger startup ok",
     "finger startup err!"},
    {SW_FINGER2,
     SW_FINGER,
     STEP_PLAIN,
     "zovfinger2",
     {},
     "finger_business2_startup",
     "finger2 startup ok",
     "finger2 startup err!"},
    {SW_READER_IC,
     SW_READER_IC2,
     STEP_PLAIN,
     "zovreaderic",
     {},
     "reader_ic_business_startup",
     "reader_ic startup ok",
     "reader_ic startup err!"},
    {SW_READER_IC2,
     SW_READER_IC,
     STEP_PLAIN,
     "zovreaderic2",
     {},
     "reader_ic_business2_startup",
     "reader_ic2 startup ok",
     "reader_ic2 startup err!"},
    {SW_DOORSERVER,
     SW_COUNT,
     STEP_PLAIN,
     "zovdoorsvr",
     {{CB_BROADCAST, "doorsvr_buss_set_broadcast_callback", 0}},
     "doorsvr_buss_startup",
     "doorsvr_buss startup ok",
     "doorsvr_buss startup err!"},
    {SW_MIDWARE, SW_COUNT, STEP_LOGIN, "zovclient", {}, nullptr, nullptr, nullptr},
    {SW_OPTICS_FIBRE,
     SW_COUNT,
     STEP_PLAIN,
     "zovfibre",
     {{CB_BROADCAST, "optics_fibre_business_set_broadcast_callback", 0}},
     "optics_fibre_business_startup",
     "optics_fibre startup ok",
     "optics_fibre startup err!"},
    {SW_WEATHER_STATION,
     SW_COUNT,
     STEP_PLAIN,
     "zovweather",
     {{CB_MQ, "weather_station_bussiness_set_mq_callback", 0}},
     "weather_station_bussiness_startup",
     "weather_station startup ok",
     "weather_station startup err!"},
    {SW_LOCKGATE,
     SW_COUNT,
     STEP_LOCKGATE,
     "zovgate",
     {{CB_MQ, "lockgate_bussiness_set_mq_callback", 0},
      {CB_RPC, "lockgate_bussiness_set_rpc_callback", 0},
      {CB_BROADCAST, "lockgate_bussiness_set_broadcast_callback", 0}},
     "lockgate_bussiness_startup",
     "lockgate_bussiness startup ok",
     "lockgate_bussiness startup err!"},
    {SW_SWITCH_CONTROL,
     SW_COUNT,
     STEP_PLAIN,
     "zovswitch",
     {{CB_BROADCAST, "switch_bussiness_set_broadcast_callback", 0}},
     "switch_bussiness_startup",
     "switch_bussiness_startup startup ok",
     "switch_bussiness_startup startup err!"},
};

using plain_startup_fn = int32_t (*)(void);
using lockgate_startup_fn = int32_t (*)(const char *ip, int32_t port);
using cleanup_fn = int32_t (*)(void);

std::atomic<int32_t> s_started{0};
std::atomic<int32_t> s_alarm_started{0};
std::atomic<cleanup_fn> s_alarm_cleanup{nullptr};
std::atomic<client_logout_fn> s_client_logout{nullptr};

// 0 when config.xml cannot be used; the switches are set on success. Its
// lines are counted: /restartapp reads the file on every request.
int read_switches(bool sw[SW_COUNT]) {
  std::string path = svr_manager_path("config.xml");
  xmlDocPtr doc =
      xmlReadFile(path.c_str(), nullptr, XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    OS_LOG_COUNT_I("doc == NULL");
    return 0;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) {
    xmlFreeDoc(doc);
    OS_LOG_COUNT_I("root_node == NULL");
    return 0;
  }
  if (xmlStrcmp(root->name, BAD_CAST "root") != 0) {
    xmlFreeDoc(doc);
    OS_LOG_COUNT_I("xmlStrcmp(root_node->name, BAD_CAST\"root\") != 0");
    return 0;
  }
  // Only elements switch modules on: a comment or processing instruction
  // that happens to carry a module's name must not start it.
  // A switch misspelt or lost to a broken file leaves its module off: said
  // at error level, as that is no site without the module.
  if (!(doc->properties & XML_DOC_WELLFORMED))
    OS_LOG_COUNT_E("config.xml is not well-formed: the switches are read as far as it goes");
  for (xmlNodePtr cur = root->children; cur; cur = cur->next) {
    if (cur->type != XML_ELEMENT_NODE) continue;
    bool known = false;
    for (int i = 0; i < SW_COUNT; i++) {
      if (xmlStrcmp(cur->name, BAD_CAST k_switch_names[i]) == 0) sw[i] = known = true;
    }
    if (!known)
      OS_LOG_COUNT_E("config.xml: <%.64s> switches no module, left out", reinterpret_cast<const char *>(cur->name));
  }
  xmlFreeDoc(doc);
  return 1;
}

// Resolves every entry point of the step first, so that a module with a
// missing piece is not half set up.
bool resolve_step(const module_step &step, void *setters[3], void **startup) {
  bool ok = true;
  for (int i = 0; i < 3; i++) {
    setters[i] = nullptr;
    if (step.setters[i].kind == CB_NONE) continue;
    setters[i] = svr_manager_symbol(step.lib, step.setters[i].symbol);
    if (!setters[i]) ok = false;
  }
  *startup = svr_manager_symbol(step.lib, step.startup);
  return ok && *startup;
}

void call_setters(const module_step &step, void *const setters[3]) {
  for (int i = 0; i < 3; i++) {
    const cb_setter &s = step.setters[i];
    if (s.kind == CB_NONE) continue;
    switch (s.kind) {
      case CB_BROADCAST:
        reinterpret_cast<broadcast_cb_setter>(setters[i])(&SendBroadCastFunc, s.user);
        break;
      case CB_MQ:
        reinterpret_cast<mq_cb_setter>(setters[i])(&SendMQFunc, s.user);
        break;
      case CB_RPC:
        reinterpret_cast<rpc_cb_setter>(setters[i])(&SendRPCFunc, s.user);
        break;
      default:
        break;
    }
  }
}

void report(const module_step &step, int32_t result) {
  if (result)
    log_msg("%s", step.ok_text);
  else
    OS_LOG_I("%s", step.err_text);
}

void start_alarm(const module_step &step) {
  void *setters[3];
  void *startup = nullptr;
  bool ok = resolve_step(step, setters, &startup);
  auto cleanup = reinterpret_cast<cleanup_fn>(svr_manager_symbol(step.lib, "alarm_bussiness_cleanup"));
  auto confirm = reinterpret_cast<alarm_confirm_fn>(svr_manager_symbol(step.lib, "alarm_bussiness_alarm_confirm"));
  // The confirmation listener may run as soon as the alarm link stands.
  if (confirm) g_alarm_confirm.store(confirm);
  if (!svr_manager_start_alarm_thread()) {
    OS_LOG_F("os_thread_create fail");
    return;
  }
  if (!ok || !cleanup || !confirm) {
    s_alarm_started.store(0);
    report(step, 0);
    return;
  }
  s_alarm_cleanup.store(cleanup);
  call_setters(step, setters);
  int32_t r = reinterpret_cast<plain_startup_fn>(startup)();
  s_alarm_started.store(r ? 1 : 0);
  report(step, r);
}

void login_midware(const char *lib) {
  json_object *jso = json_object_from_file_ex(svr_manager_path("midware_config.json").c_str());
  // Switched on (<midware/>): a file that cannot be used is a slip, not a
  // site without the platform.
  if (!jso) {
    OS_LOG_E("midware_config.json: is_error(jso): no platform login, broadcasts are not sent");
    return;
  }
  const char *id = json_object_get_field_string(jso, "id");
  const char *ip = json_object_get_field_string(jso, "ip");
  int port = json_object_get_field_int(jso, "port", -1);
  if (!id) {
    OS_LOG_E("midware_config.json: id == NULL: no platform login, broadcasts are not sent");
  } else if (!ip) {
    OS_LOG_E("midware_config.json: ip == NULL: no platform login, broadcasts are not sent");
  } else if (port == -1) {
    OS_LOG_E("midware_config.json: port == -1: no platform login, broadcasts are not sent");
  } else if (svr_manager_port_field(jso, "port") < 0) {
    // Cut to 16 bits it would be a different, valid port.
    OS_LOG_E("midware_config.json: \"port\" not 1..65535");
  } else {
    auto set_max = reinterpret_cast<client_set_max_fn>(svr_manager_symbol(lib, "client_sdk_set_max_client_num"));
    auto startup = reinterpret_cast<client_startup_fn>(svr_manager_symbol(lib, "client_sdk_startup"));
    auto login = reinterpret_cast<client_login2_fn>(svr_manager_symbol(lib, "client_sdk_login2_by_id"));
    auto is_login = reinterpret_cast<client_is_login_fn>(svr_manager_symbol(lib, "client_sdk_is_login"));
    auto logout = reinterpret_cast<client_logout_fn>(svr_manager_symbol(lib, "client_sdk_logout"));
    auto broadcast = reinterpret_cast<client_broadcast_fn>(svr_manager_symbol(lib, "client_sdk_broadcast_data"));
    if (!set_max || !startup || !login || !is_login || !logout || !broadcast) {
      OS_LOG_I("!client_sdk_startup()");
    } else {
      g_client_is_login.store(is_login);
      g_client_broadcast.store(broadcast);
      s_client_logout.store(logout);
      if (!set_max(10)) OS_LOG_I("!client_sdk_set_max_client_num(10) failed");
      if (!startup()) {
        OS_LOG_I("!client_sdk_startup()");
      } else {
        intptr_t fd = login(id, "", "", id, id, ip, static_cast<uint16_t>(port), 128);
        s_login_midware_fd.store(fd);
        if (fd == -1) OS_LOG_I("s_login_midware_fd == -1");
      }
    }
  }
  json_object_put(jso);
}

// The log's size bound and the number of old files kept, from the object
// "log" of other_config.json; the library's defaults when absent. A null
// or a value of another type is a slip, said as one, not taken for absent.
void apply_log_settings() {
  json_object *jso = json_object_from_file_ex(svr_manager_path("other_config.json").c_str());
  json_object *log = nullptr;
  if (jso && json_object_is_type(jso, json_type_object) && json_object_object_get_ex(jso, "log", &log)) {
    json_object *bytes = nullptr, *files = nullptr;
    const bool is_object = json_object_is_type(log, json_type_object);
    const bool has_bytes = is_object && json_object_object_get_ex(log, "max_bytes", &bytes);
    const bool has_files = is_object && json_object_object_get_ex(log, "max_files", &files);
    int64_t max_bytes = 10 * 1024 * 1024;
    int64_t max_files = 5;
    bool ok = is_object;
    if (ok && has_bytes) {
      ok = json_object_is_type(bytes, json_type_int);
      max_bytes = json_object_get_int64(bytes);
    }
    if (ok && has_files) {
      ok = json_object_is_type(files, json_type_int);
      max_files = json_object_get_int64(files);
    }
    if (!ok || max_files < 0 || max_files > INT32_MAX || !log_set_rotate(max_bytes, static_cast<int>(max_files)))
      OS_LOG_E("other_config.json: log.max_bytes (4096 or more) or log.max_files (0..100) unusable, defaults kept");
  }
  json_object_put(jso);
}

void run_step(const module_step &step, const char *gate_ip, int32_t gate_port) {
  switch (step.kind) {
    case STEP_ALARM:
      start_alarm(step);
      return;
    case STEP_LOGIN:
      login_midware(step.lib);
      return;
    default:
      break;
  }
  void *setters[3];
  void *startup = nullptr;
  if (!resolve_step(step, setters, &startup)) {
    report(step, 0);
    return;
  }
  call_setters(step, setters);
  int32_t r = step.kind == STEP_LOCKGATE ? reinterpret_cast<lockgate_startup_fn>(startup)(gate_ip, gate_port)
                                         : reinterpret_cast<plain_startup_fn>(startup)();
  report(step, r);
}

// What a start reads before anything starts; false (logged) when the files
// would not start the service.
bool startup_files(bool sw[SW_COUNT], int *http_port) {
  if (!read_switches(sw)) return false;
  *http_port = -1;
  if (sw[SW_HTTP]) {
    *http_port = svr_manager_config_port(true);
    if (*http_port < 0) return false;
  }
  return true;
}

// What a restart will read besides: the host's settings record and, with the
// http switch, the server's own settings.
bool restart_files(bool http) {
  platform_info info;
  if (!server_manager_read_platform_info(&info)) return false;
  if (!http) return true;
  int timeout = 0, max_thr = 0;
  json_object *jso = json_object_from_file_ex(svr_manager_path("other_config.json").c_str());
  bool ok = svr_manager_http_settings(jso, &timeout, &max_thr);
  json_object_put(jso);
  return ok;
}

int32_t startup() {
  if (s_started.load()) return 1;
  bool sw[SW_COUNT] = {};
  svr_manager_service_dir();
  svr_manager_config_recover();
  svr_manager_retry_failed_libs();
  int http_port = -1;
  if (!startup_files(sw, &http_port)) return 0;
  apply_log_settings();

  if (!svr_mq().set_lib(MQ_TYPE_RABBIT, "zovrabbit.dll")) OS_LOG_E("mq_set_lib() failed MQ_TYPE_RABBIT");
  // Nothing starts without the port: modules would register their routes
  // nowhere, and the host could not tell that nobody serves.
  if (sw[SW_HTTP] && !svr_manager_http_server_startup(http_port)) return 0;
  if (!svr_manager_http_server_func_init()) OS_LOG_I("!svr_manager_http_server_func_init");
  svr_manager_start_mq_thread();

  char gate_ip[16] = {};
  int32_t gate_port = 0;
  if (sw[SW_SAVESERVER]) svr_manager_load_save_server(gate_ip, &gate_port);

  for (const module_step &step : k_steps) {
    if (!sw[step.sw]) continue;
    if (step.excluded_by != SW_COUNT && sw[step.excluded_by]) continue;
    run_step(step, gate_ip, gate_port);
  }
  svr_manager_http_server_accept();
  s_started.store(1);
  return 1;
}

}  // namespace

int svr_manager_startup_files_ok() {
  bool sw[SW_COUNT] = {};
  int http_port = -1;
  return startup_files(sw, &http_port) && restart_files(sw[SW_HTTP]) ? 1 : 0;
}

extern "C" {

ZOV_MGR_API int32_t server_manager_startup(void) {
  // A file that reaches the process's size limit (ulimit -f) fails its write
  // with EFBIG, which every writer takes as a full disk; the signal would end
  // the service instead. A handler the program set itself stays.
  os_signal_ignore_if_default(SIGXFSZ);
  return svr_manager_guard<int32_t>(0, [] { return startup(); });
}

ZOV_MGR_API int32_t server_manager_cleanup(void) {
  intptr_t fd = s_login_midware_fd.exchange(-1);
  client_logout_fn logout = s_client_logout.load();
  if (fd != -1 && logout) logout(fd);
  if (s_alarm_started.load()) {
    cleanup_fn cleanup = s_alarm_cleanup.load();
    if (cleanup && cleanup()) {
      s_alarm_started.store(0);
      log_msg("alarm cleanup ok");
    } else {
      OS_LOG_I("alarm cleanup err!");
    }
  }
  // The host may end the process next: what waits is in the spool's file
  // already, and what could not be written there is named.
  svr_alarm_spool_stopping();
  // The host frees what its callback uses once this returns.
  svr_manager_wait_restart_threads();
  s_started.store(0);
  return 1;
}

}  // extern "C"

void svr_manager_reset_for_test() {
  s_started.store(0);
  s_alarm_started.store(0);
  s_alarm_cleanup.store(nullptr);
  s_client_logout.store(nullptr);
  s_login_midware_fd.store(-1);
  g_client_is_login.store(nullptr);
  g_client_broadcast.store(nullptr);
  g_alarm_confirm.store(nullptr);
  svr_manager_reset_links_for_test();
  svr_manager_reset_saver_for_test();
  svr_manager_reset_routes_for_test();
  svr_manager_reset_config_recover_for_test();
  svr_manager_reset_host_for_test();
}
