// Start-up, plugin libraries and the panels of alarm_config.json.
#include <cstring>

#include "alarm_internal.h"
#include "bussiness_common.h"
#include "json.h"
#include "plugin_libs.h"
#include "zovos.h"

// Brings up the alarm module: startup finds the module's folder, makes the event table, loads the
// plugin libraries, then reads alarm_config.json and turns each usable host entry into a plugin
// object that is logged in and kept in s_hosts. Partitions and their zones are built through the
// function tables the plugins supply and hang off the host as arrays with owner links back up. The
// lookups at the end walk those same structures. The order matters, since hosts come out of s_libs
// and the config path out of s_module_dir.
bussiness_device_table<alarm_host, MAX_DVR_NUM> s_hosts;
std::string s_module_dir;

namespace {

plugin_lib_t s_libs[MAX_LIB_NUM];
// Set once a startup has fully succeeded and not reset by cleanup, so a later startup takes the
// short resume path instead of loading plugins and hosts a second time. A failed startup leaves it
// false, and the next call runs the whole sequence.
bool s_started = false;

// Borrowed pointers for one host entry; nothing here owns or frees the text, so the source must
// outlive the create call. The create function puts the texts it keeps into the host's own
// fixed-size arrays.
struct HostConfig {
  const char *id;
  int type;
  const char *ip;
  int port;
  const char *username;
  const char *password;
  const char *mac;            // may be NULL
  const char *private_param;  // may be NULL
};

void destroy_host(alarm_host *host) {
  if (host->func && host->func->destroy) host->func->destroy(host);
}

// Builds a host in a strict order: check the input, check for room, let the plugin create the
// object, fill its fields, bind the event callback, log in, and list it last. Because listing
// comes last, a failure on the way can destroy the host without having to take it out of s_hosts
// again.
alarm_host *alarm_bussiness_create_host(const HostConfig &c) {
  uint16_t port = static_cast<uint16_t>(c.port);
  if (!c.ip || port == 0 || !c.id || !c.username || !c.password) {
    OS_LOG_I("ip == NULL || port <= 0 || id == NULL || username == NULL || password == NULL");
    return nullptr;
  }
  // The size before adding becomes the host's table_index: with three hosts listed, the new one
  // gets index 3. It is read here because login comes before the add.
  uint32_t n = s_hosts.size();
  if (s_hosts.full()) {
    OS_LOG_E("alarm host table full (%d hosts)", MAX_DVR_NUM);
    return nullptr;
  }
  auto *host = static_cast<alarm_host *>(plugin_libs_create(s_libs, PLUGIN_KIND_ALARM, c.type));
  if (!host) {
    OS_LOG_I("alarm_create_host fail");
    return nullptr;
  }
  if (!host->func) {
    OS_LOG_I("host->func == NULL");
    return nullptr;
  }
  const char *fail = nullptr;
  // Each condition also does the work, so the chain stops at the first setter that fails and
  // `fail` names it. The two plain assignments, port and is_using_sub_system, store non-zero
  // values and so cannot end the chain.
  if (!bussiness_set_text(host->ip, sizeof host->ip, c.ip, "strlen(ip) >= MAX_IP_LEN"))
    fail = "alarm_host_set_ip fail";
  else if (!(host->port = port))
    fail = "alarm_host_set_port fail";
  else if (!bussiness_set_text(host->id, sizeof host->id, c.id, "strlen(id) >= MP_MAX_DEVID_LEN"))
    fail = "alarm_host_set_id fail";
  else if (!bussiness_set_text(host->user, sizeof host->user, c.username, nullptr))
    fail = "alarm_host_set_user fail";
  else if (!bussiness_set_text(host->password, sizeof host->password, c.password, nullptr))
    fail = "alarm_host_set_password fail";
  else if (!(host->is_using_sub_system = 1))
    fail = "alarm_host_set_is_using_sub_system fail";
  else if (c.mac && !bussiness_set_text(host->mac, sizeof host->mac, c.mac, nullptr))
    fail = "alarm_host_set_mac fail";
  if (!fail) {
    // Private parameters are optional: without them, without a setter, or when the setter refuses,
    // a line is logged and the host goes on to login.
    if (!c.private_param || !host->func->set_private_param || !host->func->set_private_param(host, c.private_param))
      OS_LOG_I("alarm_host_set_private_param(host, private_param)");
    // The callback and table_index are in place before login, so an event the plugin raises while
    // logging in already has both. A plugin without bind_on_event or login counts as failed.
    if (!host->func->bind_on_event || !host->func->bind_on_event(host, alarm_event_cb)) {
      fail = "alarm_host_bond_event fail";
    } else {
      host->table_index = static_cast<int32_t>(n);
      if (!host->func->login || !host->func->login(host)) fail = "alarm_host_login fail";
    }
  }
  if (fail) {
    OS_LOG_I("%s", fail);
    destroy_host(host);
    return nullptr;
  }
  host->host_state = 1;
  host->host_counter = 0;
  s_hosts.add(host);
  return host;
}

// Relies on host->func being set, which the host's creation has checked. A setter the plugin
// leaves out is treated like one that returns failure. The new partition is not yet in the host's
// array; list_partition does that.
partition_area *create_partition(alarm_host *host, int num, const char *id, int arm_type) {
  if (num < 0) {
    OS_LOG_I("ch < 0");
    return nullptr;
  }
  partition_area *area = host->func->create_partition_area ? host->func->create_partition_area(host) : nullptr;
  if (!area || !area->func) {
    OS_LOG_I("area == NULL");
    return nullptr;
  }
  partition_area_func *f = area->func;
  if (!f->set_partition_area_ch || !f->set_partition_area_ch(area, num)) {
    OS_LOG_I("set_partition_area_ch error");
    return nullptr;
  }
  if (!f->set_partition_area_id || !f->set_partition_area_id(area, id)) {
    OS_LOG_I("set_partition_area_id error");
    return nullptr;
  }
  if (!f->set_partition_area_type || !f->set_partition_area_type(area, arm_type)) {
    OS_LOG_I("set_partition_area_type error");
    return nullptr;
  }
  return area;
}

// Needs an area from create_partition, which has made sure that area->func is set. The zone is
// handed back unlisted, and list_zone gives it its owner.
defence_area *create_zone(partition_area *area, int num, const char *id) {
  if (num < 0) {
    OS_LOG_I("ch < 0");
    return nullptr;
  }
  defence_area *zone = area->func->create_defence_area ? area->func->create_defence_area(area) : nullptr;
  if (!zone || !zone->func) {
    OS_LOG_I("area == NULL");
    return nullptr;
  }
  if (!zone->func->set_defence_area_ch || !zone->func->set_defence_area_ch(zone, num)) {
    OS_LOG_I("set_defence_area_ch error");
    return nullptr;
  }
  if (!zone->func->set_defence_area_id || !zone->func->set_defence_area_id(zone, id)) {
    OS_LOG_I("set_defence_area_id error");
    return nullptr;
  }
  return zone;
}

// Takes the result of create_zone directly, hence the null check. The count lives in an object the
// plugin made, so both its bounds are checked before it is used as an index; the last usable slot
// is ALARM_MAX_ZONES - 1.
void list_zone(partition_area *area, defence_area *zone) {
  if (!zone || area->defence_num < 0 || area->defence_num >= ALARM_MAX_ZONES) {
    OS_LOG_E("zone not listed: %s", zone ? "partition holds 250 zones" : "no zone");
    return;
  }
  zone->owner = area;
  area->defence_areas[area->defence_num++] = zone;
}

void list_partition(alarm_host *host, partition_area *area) {
  if (!area || host->partition_num < 0 || host->partition_num >= ALARM_MAX_PARTITIONS) {
    OS_LOG_E("partition not listed: %s", area ? "host holds 250 partitions" : "no partition");
    return;
  }
  area->owner = host;
  host->partition_areas[host->partition_num++] = area;
}

// Runs after the host is logged in and listed. A bad entry is logged and skipped without stopping
// the rest.
void load_partitions(alarm_host *host, json_object *jso_host) {
  json_object *jso_partition_areas = nullptr;
  if (!json_object_object_get_ex(jso_host, "partiton_area", &jso_partition_areas) || !jso_partition_areas) {
    OS_LOG_I("jso_partition_areas == NULL");
    return;
  }
  if (!json_object_is_type(jso_partition_areas, json_type_array)) {
    OS_LOG_I("!json_object_is_type(jso_partition_areas, json_type_array)");
    return;
  }
  size_t np = json_object_array_length(jso_partition_areas);
  for (size_t i = 0; i < np; i++) {
    json_object *jp = json_object_array_get_idx(jso_partition_areas, i);
    int num = json_object_get_field_int(jp, "num", -1);
    const char *id = json_object_get_field_string(jp, "id");
    // -1 is the default for an absent number; other negative numbers get past this test and are
    // turned down in create_partition.
    if (num == -1) {
      OS_LOG_I("num == -1");
      continue;
    }
    if (!id) {
      OS_LOG_I("id == NULL");
      continue;
    }
    partition_area *area = create_partition(host, num, id, json_object_get_field_int(jp, "arm_type", 0));
    if (!area) {
      OS_LOG_I("area == NULL");
      continue;
    }
    json_object *jso_defence_areas = nullptr;
    // A partition whose entry has no zone array is not listed on the host, while one with an empty
    // array is listed with no zones.
    if (!json_object_object_get_ex(jp, "defense_area", &jso_defence_areas) || !jso_defence_areas) {
      OS_LOG_I("jso_defence_areas == NULL");
      continue;
    }
    if (!json_object_is_type(jso_defence_areas, json_type_array)) {
      OS_LOG_I("!json_object_is_type(jso_defence_areas, json_type_array)");
      continue;
    }
    size_t nz = json_object_array_length(jso_defence_areas);
    for (size_t k = 0; k < nz; k++) {
      json_object *jz = json_object_array_get_idx(jso_defence_areas, k);
      int znum = json_object_get_field_int(jz, "num", -1);
      const char *zid = json_object_get_field_string(jz, "id");
      if (znum == -1) {
        OS_LOG_I("num == -1");
        continue;
      }
      if (!zid) {
        OS_LOG_I("id == NULL");
        continue;
      }
      list_zone(area, create_zone(area, znum, zid));
    }
    // Listed after its zones, so a search through the host's array meets a partition with its
    // zones already filled in.
    list_partition(host, area);
  }
}

// Returns 0 when the config file cannot be read or parsed, which makes startup fail. A missing
// host list or hosts that cannot be created still give 1, so one unreachable panel does not hold
// up the others.
int alarm_bussiness_load_all_devices() {
  std::string path = s_module_dir + "alarm_config.json";
  json_object *jso = json_object_from_file(path.c_str());
  if (is_error(jso)) {
    OS_LOG_I("is_error(jso)");
    return 0;
  }
  json_object *hosts = nullptr;
  if (json_object_object_get_ex(jso, "hosts", &hosts) && hosts && json_object_is_type(hosts, json_type_array)) {
    size_t n = json_object_array_length(hosts);
    for (size_t i = 0; i < n; i++) {
      json_object *jso_host = json_object_array_get_idx(hosts, i);
      if (!jso_host || !json_object_is_type(jso_host, json_type_object)) {
        OS_LOG_I("jso_host == NULL");
        continue;
      }
      HostConfig c{};
      c.id = json_object_get_field_string(jso_host, "id");
      c.type = json_object_get_field_int(jso_host, "type", -1);
      c.ip = json_object_get_field_string(jso_host, "ip");
      c.port = json_object_get_field_int(jso_host, "port", -1);
      c.username = json_object_get_field_string(jso_host, "username");
      c.password = json_object_get_field_string(jso_host, "password");
      // Picks the first missing field for the log. Type 0 passes, as -1 is what marks an absent
      // type; port 0 passes too and is rejected later by the create function.
      const char *missing = !c.id          ? "id == NULL"
                            : c.type == -1 ? "type == -1"
                            : !c.ip        ? "ip == NULL"
                            : c.port == -1 ? "port == -1"
                            : !c.username  ? "username == NULL"
                            : !c.password  ? "password == NULL"
                                           : nullptr;
      if (missing) {
        OS_LOG_I("%s", missing);
        continue;
      }
      c.mac = json_object_get_field_string(jso_host, "mac");
      if (!c.mac) OS_LOG_I("mac == NULL");
      c.private_param = json_object_get_field_string(jso_host, "private_param");
      if (!c.private_param) OS_LOG_I("private_param == NULL");
      alarm_host *host = alarm_bussiness_create_host(c);
      if (!host) {
        OS_LOG_I("host == NULL");
        continue;
      }
      OS_LOG_I("add host type: %d ip: %s id: %s", c.type, c.ip, c.id);
      // Hosts of this type stay listed, but their partitions are not read from the config.
      if (c.type == 13) continue;
      load_partitions(host, jso_host);
    }
  }
  // Releases the whole parsed tree, so it has to come after the loop, whose HostConfig texts are
  // read from it.
  json_object_put(jso);
  return 1;
}

}  // namespace

alarm_host *alarm_find_host(const char *id) {
  if (!id) {
    OS_LOG_I("host_id == NULL");
    return nullptr;
  }
  return s_hosts.find(id);
}

// Returns the first zone with this channel, in partition order and then zone order: if partitions
// 0 and 2 both hold channel 5, the one in partition 0 wins. Counts are capped at the array sizes,
// and a negative count means no iterations. The host must not be null.
defence_area *alarm_find_defence_area(alarm_host *host, int ch) {
  int np = host->partition_num;
  if (np > ALARM_MAX_PARTITIONS) np = ALARM_MAX_PARTITIONS;
  for (int i = 0; i < np; i++) {
    partition_area *area = host->partition_areas[i];
    if (!area) {
      OS_LOG_I("partition_area == NULL");
      continue;
    }
    int nz = area->defence_num;
    if (nz > ALARM_MAX_ZONES) nz = ALARM_MAX_ZONES;
    for (int k = 0; k < nz; k++) {
      defence_area *zone = area->defence_areas[k];
      if (!zone) {
        OS_LOG_I("defence_area == NULL");
        continue;
      }
      if (zone->ch == ch) return zone;
    }
  }
  return nullptr;
}

extern "C" {

ALARM_BUSSINESS_API int32_t alarm_bussiness_startup(void) {
  if (s_started) {
    // The service manager's restart in one process: the cleanup before it
    // stopped the re-send timer.
    alarm_event_resume();
    return 1;
  }
  // The address of this function identifies the module whose folder is wanted; the plugins and the
  // config are both looked up there.
  if (!bussiness_module_dir(reinterpret_cast<const void *>(&alarm_bussiness_startup), &s_module_dir)) return 0;
  if (!alarm_event_table_create()) return 0;
  const char *fail = nullptr;
  // Plugins are loaded before the devices because each host is created by the library for its
  // type. The event table already exists by then, as hosts can report events from their login on.
  if (!alarm_http_server_func_init())
    fail = "!alarm_http_server_func_init";
  else if (!plugin_libs_add_all(s_libs, PLUGIN_KIND_ALARM, s_module_dir.c_str()))
    fail = "!alarm_bussiness_add_all_libs";
  else if (!alarm_bussiness_load_all_devices())
    fail = "!alarm_bussiness_load_all_devices";
  if (fail) {
    OS_LOG_I("%s", fail);
    alarm_event_table_destroy();
    return 0;
  }
  s_started = true;
  return 1;
}

// Leaves s_started set, which is what sends the next startup down the resume path. The result is
// that of the plugins' shutdown, and the event side is stopped whatever that result is.
ALARM_BUSSINESS_API int32_t alarm_bussiness_cleanup(void) {
  // The plugins first: events they report while they stop still find the
  // table; then nothing of the module runs or calls the host any more.
  int r = plugin_libs_uninit(s_libs);
  alarm_event_stop();
  return r;
}

}  // extern "C"
