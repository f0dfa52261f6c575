// The /alarmserver/ routes: partition and zone commands by POST, state
// queries by any method.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "alarm_internal.h"
#include "bussiness_common.h"
#include "comm_burst_log.h"
#include "http_server.h"
#include "json.h"
#include "zovos.h"

namespace {

// Turns true only after registration has succeeded, so a repeated start-up does not register the
// routes twice, while a failed one can try again.
bool s_routes_set = false;

// The client's address, for log lines: a client may repeat any request at
// will, so the lines of refused or failed requests are counted
// (comm_burst_log.h).
const char *client(const httpcmd *cmd) {
  // Gives an empty text rather than NULL, because the result goes straight into %s and serves as
  // the key of the counted log lines. The pointer belongs to cmd, so it is used only until
  // http_sever_httpcmd_destroy.
  return cmd && cmd->remote_host ? cmd->remote_host : "";
}

// Takes over content: it is either released here or handed to the reply object, whose release
// frees it too. A caller must not touch content afterwards. A good answer looks like
// {"content":[...],"ret":0}.
void reply_state(evhttp_request *req, json_object *content, int ret) {
  json_object *jso_ret = json_object_new_object();
  if (!jso_ret) {
    json_object_put(content);
    bussiness_reply_command(req, -1);
    return;
  }
  json_object_object_add(jso_ret, "content", content);
  json_object_object_add(jso_ret, "ret", json_object_new_int(ret));
  // The text lives inside jso_ret, so the reply has to go out before the object is released.
  bussiness_reply_text(req, json_object_to_json_string(jso_ret));
  json_object_put(jso_ret);
}

// The host of a partition or zone command; NULL (logged) for a missing id, a
// negative number or command, or an unknown host.
alarm_host *command_host(const char *host_id, int ch, int cmd, const char *from) {
  // Number 0 passes this check; whether such a partition or zone exists is decided by the lookup
  // that follows.
  if (!host_id || ch < 0) {
    COMM_BURST_I(from, "host_id == NULL || ch < 0, request from %s", from);
    return nullptr;
  }
  if (cmd < 0) {
    COMM_BURST_I(from, "ch <0 || cmd < 0, request from %s", from);
    return nullptr;
  }
  alarm_host *host = alarm_find_host(host_id);
  if (!host) COMM_BURST_I(from, "host == NULL (host_id %s), request from %s", comm_log_head(host_id).c_str(), from);
  return host;
}

// Asks the plugin for the partition through get_partition_area instead of scanning the host's own
// list, so the plugin decides which numbers exist. The plugin's control function reports success
// as non-zero; this turns it into the 0 or -1 of the reply.
int alarm_partition_area_control(const char *host_id, int ch, int cmd, const char *from) {
  alarm_host *host = command_host(host_id, ch, cmd, from);
  if (!host) return -1;
  partition_area *area = host->func->get_partition_area ? host->func->get_partition_area(host, ch) : nullptr;
  if (!area || !area->func || !area->func->partition_area_control) {
    COMM_BURST_I(from, "area == NULL, request from %s", from);
    return -1;
  }
  if (!area->func->partition_area_control(area, cmd)) {
    COMM_BURST_I(from, "!alarm_partition_area_control, request from %s", from);
    return -1;
  }
  return 0;
}

// Unlike the partition command, this finds the zone in the host's own partition lists. When two
// partitions list the same zone number, the command reaches the first one only.
int alarm_defence_area_control(const char *host_id, int ch, int cmd, const char *from) {
  alarm_host *host = command_host(host_id, ch, cmd, from);
  if (!host) return -1;
  defence_area *zone = alarm_find_defence_area(host, ch);
  if (!zone || !zone->func || !zone->func->defence_area_control) {
    COMM_BURST_I(from, "defence_area == NULL, request from %s", from);
    return -1;
  }
  if (!zone->func->defence_area_control(zone, cmd)) {
    COMM_BURST_I(from, "!alarm_defence_area_control, request from %s", from);
    return -1;
  }
  return 0;
}

enum class Target { partition, zone };

// Shared path of the arm, disarm, clear and bypass commands. ret stays -1 until the plugin has
// accepted the command, and each way through sends exactly one reply. For example, a POST of
// {"host_id":"p1","ch":3} to /alarmserver/bypass ends in defence_area_control for zone 3 of host
// p1 with ALARM_ZONE_BYPASS.
void command_route(evhttp_request *req, Target target, int cmd_code) {
  httpcmd *cmd = http_sever_request_parse(req);
  if (!cmd) {
    OS_LOG_I("http_cmd == NULL");
    bussiness_reply_command(req, -1);
    return;
  }
  int ret = -1;
  const char *from = client(cmd);
  // Any other method skips the body and is answered with -1, without a log line.
  if (cmd->cmd_type == EVHTTP_REQ_POST) {
    // The length is signed; a negative one cast to size_t would become a huge length and the
    // parser would read far past the buffer.
    if (cmd->in_buffer_len < 0) {
      COMM_BURST_I(from, "http_cmd->in_buffer_len < 0, request from %s", from);
    } else {
      json_object *jso_param = json_object_from_text_ex(reinterpret_cast<const char *>(cmd->in_buffer),
                                                        static_cast<size_t>(cmd->in_buffer_len));
      if (is_error(jso_param)) {
        COMM_BURST_I(from, "is_error(jso_param), request from %s", from);
      } else {
        const char *host_id = json_object_get_field_string(jso_param, "host_id");
        int ch = -1;
        // -1 is both the start value and the default, so it stands for a missing field below. A
        // client that sends -1 itself is refused the same way: "all partitions" exists for state
        // queries, not for commands.
        bool typed = bussiness_int_field(jso_param, "ch", -1, &ch, from);
        if (!typed) {
        } else if (!host_id)
          COMM_BURST_I(from, "host_id == NULL, request from %s", from);
        else if (ch == -1)
          COMM_BURST_I(from, "ch == -1, request from %s", from);
        else
          ret = target == Target::partition ? alarm_partition_area_control(host_id, ch, cmd_code, from)
                                            : alarm_defence_area_control(host_id, ch, cmd_code, from);
        // host_id may point into this object, so it is released only after the command has run.
        json_object_put(jso_param);
      }
    }
  }
  // The client address used in the log lines belongs to cmd, so the command goes only after the
  // last of them. The reply needs just req and ret.
  http_sever_httpcmd_destroy(cmd);
  bussiness_reply_command(req, ret);
}

// Lists the hosts all or nothing: if one entry cannot be created, the answer carries ret -1 and an
// empty object instead of a partial list.
void onlinestatus_cb(evhttp_request *req, void *) {
  uint32_t n = s_hosts.size();
  json_object *content = json_object_new_object();
  // Without any host no array is made, so ret stays -1 and the answer is {"content":{},"ret":-1},
  // not a success with an empty list.
  json_object *hosts = n ? json_object_new_array() : nullptr;
  int ret = -1;
  if (!content) OS_LOG_I("is_error(jso_online)");
  if (n && !hosts) OS_LOG_I("is_error(hosts_jso)");
  if (content && hosts) {
    ret = 0;
    for (uint32_t i = 0; i < n && ret == 0; i++) {
      json_object *host_jso = json_object_new_object();
      if (!host_jso) {
        OS_LOG_I("is_error(host_jso)");
        ret = -1;
        break;
      }
      alarm_host *h = s_hosts.at(i);
      // A plugin without this function has its hosts reported with status 0.
      int status = h->func->get_online_status ? h->func->get_online_status(h) : 0;
      json_object_object_add(host_jso, "host_id", json_object_new_string(h->id));
      json_object_object_add(host_jso, "status", json_object_new_int(status));
      json_object_array_add(hosts, host_jso);
    }
    if (ret == 0) {
      json_object_object_add(content, "hosts", hosts);
      // content owns the array from here on; clearing the pointer keeps the release below from
      // freeing it a second time.
      hosts = nullptr;
    } else {
      json_object_put(content);
      content = json_object_new_object();
    }
  }
  // Frees the array only when it was not handed over; for NULL this does nothing.
  json_object_put(hosts);
  if (!content) {
    bussiness_reply_command(req, -1);
    return;
  }
  reply_state(req, content, ret);
}

// Query arguments of the two state routes; false (logged) when one is
// missing or a number is no whole decimal integer.
struct StateQuery {
  const char *from;  // the client's address
  // Points into the parsed request, so it is valid only until that is destroyed. An empty text
  // selects every host.
  const char *host_id;
  // -1 selects all listed partitions of a host.
  int partion_ch;
  // Passed to the plugin's get_zone_status unchanged; 0 for the partition route, which does not
  // read it.
  int defence_type;
};

// The fields are filled one after another and reading stops at the first bad argument, so the
// caller may use q only after true. A host_id that is present but empty is accepted, since only an
// absent one counts as missing.
bool read_query(httpcmd *cmd, bool with_type, StateQuery *q) {
  const char *from = q->from = client(cmd);
  q->host_id = evhttp_find_header(&cmd->query, "host_id");
  if (!q->host_id) {
    COMM_BURST_I(from, "host_id == NULL, request from %s", from);
    return false;
  }
  const char *partion_ch_str = evhttp_find_header(&cmd->query, "partion_ch");
  if (!partion_ch_str) {
    COMM_BURST_I(from, "partion_ch_str == NULL, request from %s", from);
    return false;
  }
  if (!bussiness_int_text(partion_ch_str, "partion_ch", &q->partion_ch, from)) return false;
  q->defence_type = 0;
  if (with_type) {
    const char *defence_type_str = evhttp_find_header(&cmd->query, "defence_type");
    if (!defence_type_str) {
      COMM_BURST_I(from, "defence_type_str == NULL, request from %s", from);
      return false;
    }
    if (!bussiness_int_text(defence_type_str, "defence_type", &q->defence_type, from)) return false;
  }
  return true;
}

// A plugin's state text for one partition, parsed; NULL (logged) on failure.
json_object *partition_state(alarm_host *h, int ch, const char *from) {
  // The caller owns the returned object. The plugin's JSON is passed on as it is, without a check
  // of its shape, so its content reaches the client directly.
  if (!h->func->get_partition_status) {
    COMM_BURST_I(from, "!alarm_get_partition_status, request from %s", from);
    return nullptr;
  }
  // The plugin is not told the buffer's size, so its text has to fit ALARM_STATUS_BUF_LEN. The
  // buffer starts zeroed, which ends a shorter text even if the plugin writes no terminator.
  std::unique_ptr<char[]> buf(new char[ALARM_STATUS_BUF_LEN]());
  if (!h->func->get_partition_status(h, ch, buf.get())) {
    COMM_BURST_I(from, "!alarm_get_partition_status, request from %s", from);
    return nullptr;
  }
  buf[ALARM_STATUS_BUF_LEN - 1] = '\0';  // a plugin that fills the buffer never makes us read past it
  json_object *jso_status = json_tokener_parse(buf.get());
  if (is_error(jso_status)) COMM_BURST_I(from, "is_error(jso_status), request from %s", from);
  return jso_status;
}

// The zones of partition ch with their state, or NULL (logged).
json_object *partition_zones(alarm_host *h, int ch, int defence_type, const char *from) {
  // The plugin's text is an array of the zone numbers that are in the asked state; it is matched
  // against the partition's own zone list. With [2,5] and listed zones 1, 2 and 5, the result has
  // status 0 for zone 1 and status 1 for zones 2 and 5. The caller owns the result.
  partition_area *area = h->func->get_partition_area ? h->func->get_partition_area(h, ch) : nullptr;
  if (!area || !area->func) {
    COMM_BURST_I(from, "area == NULL, request from %s", from);
    return nullptr;
  }
  if (!area->func->get_zone_status) {
    COMM_BURST_I(from, "!alarm_get_partition_status, request from %s", from);
    return nullptr;
  }
  std::unique_ptr<char[]> buf(new char[ALARM_STATUS_BUF_LEN]());
  if (!area->func->get_zone_status(area, defence_type, buf.get())) {
    COMM_BURST_I(from, "!alarm_get_partition_status, request from %s", from);
    return nullptr;
  }
  buf[ALARM_STATUS_BUF_LEN - 1] = '\0';
  json_object *jso_status = json_tokener_parse(buf.get());
  if (is_error(jso_status)) {
    COMM_BURST_I(from, "is_error(jso_status), request from %s", from);
    return nullptr;
  }
  if (!json_object_is_type(jso_status, json_type_array)) {
    COMM_BURST_I(from, "!json_object_is_type, request from %s", from);
    json_object_put(jso_status);
    return nullptr;
  }
  // One slot more than MAX_ZONE_CH, so that a zone number is its own index; slot 0 stays unused. A
  // number given twice just sets its flag again.
  bool flags[MAX_ZONE_CH + 1] = {};
  size_t n = json_object_array_length(jso_status);
  for (size_t i = 0; i < n; i++) {
    json_object *jso_zone_ch = json_object_array_get_idx(jso_status, i);
    // A JSON null in the array comes back as a null pointer. One bad element fails the whole
    // partition, so no half-read state is reported.
    if (!jso_zone_ch) {
      COMM_BURST_I(from, "is_error(jso_zone_ch), request from %s", from);
      json_object_put(jso_status);
      return nullptr;
    }
    int zone_ch = json_object_get_int(jso_zone_ch);
    // Guards the index into flags. A text that is no number converts to 0 and is refused here as
    // well.
    if (zone_ch < 1 || zone_ch > MAX_ZONE_CH) {
      COMM_BURST_I(from, "zone_ch < 0, request from %s", from);
      json_object_put(jso_status);
      return nullptr;
    }
    flags[zone_ch] = true;
  }
  json_object_put(jso_status);
  json_object *zones = json_object_new_array();
  if (!zones) return nullptr;
  int nz = area->defence_num;
  // The count is held to ALARM_MAX_ZONES, so that a larger one does not carry the loop past the
  // zone list.
  if (nz > ALARM_MAX_ZONES) nz = ALARM_MAX_ZONES;
  for (int k = 0; k < nz; k++) {
    defence_area *zone = area->defence_areas[k];
    if (!zone) continue;
    json_object *z = json_object_new_object();
    json_object_object_add(z, "ch", json_object_new_int(zone->ch));
    // This number comes from the zone list, not from the checked text, so its range is tested
    // before it is used as an index. A listed zone outside 1 to MAX_ZONE_CH is still reported,
    // with status 0.
    bool on = zone->ch >= 1 && zone->ch <= MAX_ZONE_CH && flags[zone->ch];
    json_object_object_add(z, "status", json_object_new_int(on ? 1 : 0));
    json_object_array_add(zones, z);
  }
  return zones;
}

// Wraps the zones as {"ch":2,"zones":[...]}, so that a client can tell the partitions of one host
// apart.
json_object *zone_entry(alarm_host *h, int ch, int defence_type, const char *from) {
  json_object *zones = partition_zones(h, ch, defence_type, from);
  if (!zones) return nullptr;
  json_object *o = json_object_new_object();
  json_object_object_add(o, "ch", json_object_new_int(ch));
  json_object_object_add(o, "zones", zones);
  return o;
}

// One host's entry: its partitions (all listed ones for -1). NULL when the
// named partition fails.
json_object *host_entry(alarm_host *h, const StateQuery &q, bool zones) {
  json_object *partions = json_object_new_array();
  if (!partions) return nullptr;
  // For all partitions a failing one is logged and left out, so the entry may hold fewer
  // partitions than the host has, or none. A single named partition that fails makes the whole
  // entry fail instead.
  if (q.partion_ch == -1) {
    int np = h->partition_num;
    if (np > ALARM_MAX_PARTITIONS) np = ALARM_MAX_PARTITIONS;
    for (int i = 0; i < np; i++) {
      partition_area *area = h->partition_areas[i];
      if (!area) continue;
      json_object *p = zones ? zone_entry(h, area->ch, q.defence_type, q.from) : partition_state(h, area->ch, q.from);
      if (!p) {
        if (zones) COMM_BURST_I(q.from, "is_error(jso_zones), request from %s", q.from);
        continue;
      }
      json_object_array_add(partions, p);
    }
  } else {
    // The number is not looked up in the host's list first; it goes to the plugin, which accepts
    // or refuses it.
    json_object *p =
        zones ? zone_entry(h, q.partion_ch, q.defence_type, q.from) : partition_state(h, q.partion_ch, q.from);
    if (!p) {
      json_object_put(partions);
      return nullptr;
    }
    json_object_array_add(partions, p);
  }
  json_object *entry = json_object_new_object();
  json_object_object_add(entry, "host_id", json_object_new_string(h->id));
  json_object_object_add(entry, "partions", partions);
  return entry;
}

// Shared path of both state routes; zones chooses between zone lists and the plugin's partition
// state, and makes defence_type a required argument. fail_text answers only when the request could
// not be parsed or no array could be made; other failures go through reply_state.
void state_route(evhttp_request *req, bool zones) {
  const char *fail_text = zones ? "{\"ret\":-1, \"content\":{}}" : "{\"ret\":-1, \"content\":[]}";
  httpcmd *cmd = http_sever_request_parse(req);
  if (!cmd) {
    OS_LOG_I("http_cmd == NULL");
    bussiness_reply_text(req, fail_text);
    return;
  }
  StateQuery q;
  json_object *content = json_object_new_array();
  int ret = -1;
  if (content && read_query(cmd, zones, &q)) {
    if (q.host_id[0] == '\0') {
      // A query for every host succeeds even when some hosts fail or none exist: failed ones are
      // logged and left out. A query for one named host gives ret 0 only if its entry could be
      // built.
      ret = 0;
      uint32_t n = s_hosts.size();
      for (uint32_t i = 0; i < n; i++) {
        json_object *e = host_entry(s_hosts.at(i), q, zones);
        if (!e) {
          COMM_BURST_I(q.from, "get_zone_status failed host_id[%s], request from %s", s_hosts.at(i)->id, q.from);
          continue;
        }
        json_object_array_add(content, e);
      }
    } else {
      alarm_host *h = alarm_find_host(q.host_id);
      json_object *e = h ? host_entry(h, q, zones) : nullptr;
      if (!h)
        COMM_BURST_I(q.from, "host == NULL (host_id %s), request from %s", comm_log_head(q.host_id).c_str(), q.from);
      if (e) {
        json_object_array_add(content, e);
        ret = 0;
      }
    }
  }
  // q.from and q.host_id point into cmd, so it is destroyed only after their last use. The
  // collected content holds its own copies of the texts.
  http_sever_httpcmd_destroy(cmd);
  if (!content) {
    bussiness_reply_text(req, fail_text);
    return;
  }
  if (ret != 0) {
    json_object_put(content);
    content = json_object_new_array();
  }
  reply_state(req, content, ret);
}

// Each of these small callbacks fixes the target and the command code for one path; the second
// parameter belongs to the HTTP server's callback shape and is not used.
void arm_cb(evhttp_request *r, void *) {
  command_route(r, Target::partition, ALARM_PARTITION_ARM);
}
void disarm_cb(evhttp_request *r, void *) {
  command_route(r, Target::partition, ALARM_PARTITION_DISARM);
}
void alarmclear_cb(evhttp_request *r, void *) {
  command_route(r, Target::partition, ALARM_PARTITION_CLEAR);
}
void bypass_cb(evhttp_request *r, void *) {
  command_route(r, Target::zone, ALARM_ZONE_BYPASS);
}
void unbypass_cb(evhttp_request *r, void *) {
  command_route(r, Target::zone, ALARM_ZONE_UNBYPASS);
}
void defence_arm_cb(evhttp_request *r, void *) {
  command_route(r, Target::zone, ALARM_ZONE_ARM);
}
void defence_disarm_cb(evhttp_request *r, void *) {
  command_route(r, Target::zone, ALARM_ZONE_DISARM);
}
void partition_status_cb(evhttp_request *r, void *) {
  state_route(r, false);
}
void defence_status_cb(evhttp_request *r, void *) {
  state_route(r, true);
}
// Registered without an operation behind them; they answer so that no client
// is left waiting.
void no_operation_cb(evhttp_request *r, void *) {
  bussiness_reply_command(r, -1);
}

}  // namespace

int alarm_http_server_func_init(void) {
  if (s_routes_set) return 1;
  static const bussiness_route routes[] = {
      {"/alarmserver/arm", arm_cb, "alarm", "host_id"},
      {"/alarmserver/disarm", disarm_cb, "alarm", "host_id"},
      {"/alarmserver/alarmclear", alarmclear_cb, "alarm", "host_id"},
      {"/alarmserver/bypass", bypass_cb, "alarm", "host_id"},
      {"/alarmserver/unbypass", unbypass_cb, "alarm", "host_id"},
      {"/alarmserver/defence_arm", defence_arm_cb, "alarm", "host_id"},
      {"/alarmserver/defence_disarm", defence_disarm_cb, "alarm", "host_id"},
      {"/alarmserver/onlinestatus", onlinestatus_cb, "alarm"},
      {"/alarmserver/partition_status", partition_status_cb, "alarm", "host_id", bussiness_route::query},
      {"/alarmserver/defence_status", defence_status_cb, "alarm", "host_id", bussiness_route::query},
      {"/alarmserver/find_notes", no_operation_cb},
      {"/alarmserver/find_next", no_operation_cb},
      {"/alarmserver/find_close", no_operation_cb},
  };
  // s_module_dir is read here, so start-up has to set it before calling this function. On failure
  // the flag stays false and 0 is returned.
  if (!bussiness_register_routes(s_module_dir, routes, std::size(routes))) return 0;
  s_routes_set = true;
  return 1;
}
