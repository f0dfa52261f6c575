// The /doorserver/ routes: door commands by POST, state queries by GET.
#include <mutex>
#include <cstring>
#include <string>

#include "bussiness_common.h"
#include "comm_burst_log.h"
#include "door_internal.h"
#include "http_server.h"
#include "json.h"
#include "zovos.h"

namespace {

// Serves door commands and state queries over HTTP. A command goes from its callback through
// command_route to run_command, which checks the JSON body and finds the host, and on to call_op,
// which calls the plugin; the client gets 0 or -1. A query goes through state_route to a builder
// that turns the host table into JSON from the states last stored there, without asking the
// controllers. Plugin threads may change those states meanwhile, so they are read atomically. The
// routes are registered once, after s_module_dir is filled.
bool s_routes_set = false;

// The client's address, for log lines: a client may repeat any request at
// will, so the lines of refused or failed requests are counted
// (comm_burst_log.h).
const char *client(const httpcmd *cmd) {
  // Falls back to an empty text rather than null, because the result is printed with %s.
  return cmd && cmd->remote_host ? cmd->remote_host : "";
}

// The values index the second dimension of the table in op_burst, so a new operation needs a wider
// table there as well as its own case in op_info and call_op.
enum class DoorOp { open, close, keepopen, stop, lock, unlock };

// missing_log is for a plugin that lacks the function, failed_log for one whose function returned
// 0.
struct OpInfo {
  const char *missing_log;
  const char *failed_log;
};

OpInfo op_info(DoorOp op) {
  switch (op) {
    case DoorOp::open:
      return {"host->func->door_open == NULL", "!door_open(door_host, door_no, time)"};
    case DoorOp::close:
      return {"host->func->door_close == NULL", "!door_close(door_host, door_no)"};
    case DoorOp::keepopen:
      return {"host->func->door_keepopen == NULL", "!door_keepopen(door_host, door_no)"};
    case DoorOp::stop:
      return {"host->func->door_stop == NULL", "!door_stop(door_host, door_no)"};
    case DoorOp::lock:
      return {"host->func->door_lock == NULL", "!door_lock(door_host, door_no)"};
    case DoorOp::unlock:
      return {"host->func->door_unlock == NULL", "!door_unlock(door_host, door_no)"};
  }
  return {"", ""};
}

// The counter of one operation's line of each kind, so that a line counts
// the requests of its own operation only.
log_count_t *op_burst(DoorOp op, bool failed) {
  // The first index is the kind of line, the second the operation: a failed stop uses sites[1][3].
  // All twelve counters are made on first use, and call_once keeps requests running at the same
  // time from making them twice or reading a half-filled table.
  static log_count_t *sites[2][6];
  static std::once_flag made;
  std::call_once(made, [] {
    for (auto &kind : sites)
      for (log_count_t *&site : kind) site = log_count_site_as(1, __FILE__, __LINE__, LOG_COUNT_LEAD);
  });
  return sites[failed ? 1 : 0][static_cast<int>(op)];
}

void log_op(DoorOp op, bool failed, const char *from) {
  const OpInfo info = op_info(op);
  log_count_from(op_burst(op, failed), from, "%s, request from %s", failed ? info.failed_log : info.missing_log,
                 from ? from : "");
}

// Returns 1 when the plugin reports success, 0 when it reports failure and -1 when it lacks the
// function. The last case is logged here, so the caller logs only 0.
int call_op(door_host *host, DoorOp op, int door_no, int time, const char *from) {
  door_host_func *f = host->func;
  // Five of the operations share this signature; open also takes a time and is therefore called
  // inside the switch.
  int (*two)(door_host *, int) = nullptr;
  switch (op) {
    case DoorOp::open:
      // Leaves `two` null, so a missing door_open ends in the same branch as any other missing
      // function.
      if (!f->door_open) break;
      return f->door_open(host, door_no, time) ? 1 : 0;
    case DoorOp::close:
      two = f->door_close;
      break;
    case DoorOp::keepopen:
      two = f->door_keepopen;
      break;
    case DoorOp::stop:
      two = f->door_stop;
      break;
    case DoorOp::lock:
      two = f->door_lock;
      break;
    case DoorOp::unlock:
      two = f->door_unlock;
      break;
  }
  if (!two) {
    log_op(op, false, from);
    return -1;
  }
  return two(host, door_no) ? 1 : 0;
}

// Runs one door command; 0 on success, -1 on any failure.
int run_command(httpcmd *cmd, DoorOp op) {
  const char *from = client(cmd);
  // Must come before the cast to size_t below, which would turn -1 into the largest possible
  // length.
  if (cmd->in_buffer_len < 0) {
    COMM_BURST_I(from, "http_cmd->in_buffer_len < 0, request from %s", from);
    return -1;
  }
  json_object *jso_param =
      json_object_from_text_ex(reinterpret_cast<const char *>(cmd->in_buffer), static_cast<size_t>(cmd->in_buffer_len));
  if (is_error(jso_param)) {
    COMM_BURST_I(from, "is_error(jso_param), request from %s", from);
    return -1;
  }
  // Stays -1 through every refusal below; only a plugin's success changes it.
  int ret = -1;
  const char *ctrl_id = json_object_get_field_string(jso_param, "ctrl_id");
  // -1 doubles as "not given", so a client that sends -1 is treated like one that left the field
  // out.
  int door_no = -1;
  int time = -1;
  // A field of the wrong type is no number at all: taken as some number it
  // would act on a door nobody named.
  bool typed = bussiness_int_field(jso_param, "door_no", -1, &door_no, from) &&
               (op != DoorOp::open || bussiness_int_field(jso_param, "time", -1, &time, from));
  door_host *host = nullptr;
  if (!typed) {
  } else if (!ctrl_id) {
    COMM_BURST_I(from, "ctrl_id == NULL, request from %s", from);
  } else if (door_no == -1) {
    COMM_BURST_I(from, "door_no == -1, request from %s", from);
  } else {
    // An open without a time is not refused: it is logged and goes on with 0. Another negative
    // value, such as -5, is kept and refused further down.
    if (op == DoorOp::open && time == -1) {
      COMM_BURST_I(from, "time == -1, request from %s", from);
      time = 0;
    }
    host = door_find_host(ctrl_id);
    if (!host) {
      COMM_BURST_I(from, "door_host == NULL (ctrl_id %s), request from %s", comm_log_head(ctrl_id).c_str(), from);
    } else if (door_no < 0) {
      COMM_BURST_I(from, "door_no < 0, request from %s", from);
    } else if (op == DoorOp::open && time < 0) {
      COMM_BURST_I(from, "time < 0, request from %s", from);
    } else {
      // Only negative door numbers are refused before this point. The upper limit is the plugin's
      // to check, as GT does for its doors 0 to 3. The call also holds the thread serving the
      // request: GT may wait about 1.1 s for the controller's answer.
      int r = call_op(host, op, door_no, time, from);
      if (r == 1)
        ret = 0;
      else if (r == 0)
        log_op(op, true, from);
    }
  }
  // Released only here because ctrl_id is text of this tree and is used up to the lookup and its
  // log line.
  json_object_put(jso_param);
  return ret;
}

// Each path sends exactly one reply. A request that cannot be parsed, or that is not a POST, is
// answered with -1 and no door is touched.
void command_route(evhttp_request *req, DoorOp op) {
  httpcmd *cmd = http_sever_request_parse(req);
  if (!cmd) {
    OS_LOG_I("http_cmd == NULL");
    bussiness_reply_command(req, -1);
    return;
  }
  int ret = -1;
  if (cmd->cmd_type == EVHTTP_REQ_POST) ret = run_command(cmd, op);
  http_sever_httpcmd_destroy(cmd);
  bussiness_reply_command(req, ret);
}

// Builds the content of one state route; NULL (logged) when an object
// cannot be made. *ret is 0 or -1.
using StateBuilder = json_object *(*)(int *ret);

json_object *new_object(const char *what) {
  json_object *o = json_object_new_object();
  if (!o) OS_LOG_I("is_error(%s)", what);
  return o;
}

json_object *new_array(const char *what) {
  json_object *o = json_object_new_array();
  if (!o) OS_LOG_I("is_error(%s)", what);
  return o;
}

// With no hosts it returns null, which the client sees as ret -1 with an empty content. The caller
// owns a returned object.
json_object *online_content(int *ret) {
  uint32_t n = s_hosts.size();
  if (n == 0) return nullptr;
  json_object *jso_online = new_object("jso_online");
  json_object *jso_doorctrls = new_array("jso_doorctrls");
  if (!jso_online || !jso_doorctrls) {
    // Either pointer may be null here; json_object_put accepts that.
    json_object_put(jso_online);
    json_object_put(jso_doorctrls);
    return nullptr;
  }
  for (uint32_t i = 0; i < n; i++) {
    json_object *jso_ctr = new_object("jso_ctr");
    if (!jso_ctr) {
      // The list is not yet part of jso_online, so both are released; the entries already added go
      // with the list that owns them.
      json_object_put(jso_online);
      json_object_put(jso_doorctrls);
      return nullptr;
    }
    json_object_object_add(jso_ctr, "ctrl_id", json_object_new_string(s_hosts.at(i)->id));
    json_object_object_add(jso_ctr, "status",
                           json_object_new_int(std::atomic_ref<int32_t>(s_hosts.at(i)->online).load()));
    json_object_array_add(jso_doorctrls, jso_ctr);
  }
  // Passes the list to jso_online, after which releasing the outer object frees everything.
  json_object_object_add(jso_online, "doorctrls", jso_doorctrls);
  *ret = 0;
  return jso_online;
}

// One host's doors, with the combined status or the two single states.
json_object *doors_of(door_host *h, bool split) {
  json_object *jso_doors = new_array("jso_doors");
  if (!jso_doors) return nullptr;
  int num = std::atomic_ref<int32_t>(h->door_num).load();
  // door_num is set by the plugin, so it is limited before it is used as an index into h->doors. A
  // negative number gives an empty list, not a failure.
  if (num < 0) num = 0;
  if (num > DOOR_HOST_MAX_DOORS) num = DOOR_HOST_MAX_DOORS;
  for (int d = 0; d < num; d++) {
    json_object *jso_door = new_object("jso_door");
    if (!jso_door) {
      json_object_put(jso_doors);
      return nullptr;
    }
    door_state &st = h->doors[d];
    // Doors count from 0, the same numbering the GT plugin takes in its commands.
    json_object_object_add(jso_door, "door_no", json_object_new_int(d));
    if (split) {
      // The two states are loaded one after the other, so a change in between can pair an older
      // door state with a newer lock state.
      json_object_object_add(jso_door, "door_status",
                             json_object_new_int(std::atomic_ref<int32_t>(st.door_status).load()));
      json_object_object_add(jso_door, "lock_status",
                             json_object_new_int(std::atomic_ref<int32_t>(st.lock_status).load()));
    } else {
      json_object_object_add(jso_door, "status", json_object_new_int(std::atomic_ref<int32_t>(st.status).load()));
    }
    json_object_array_add(jso_doors, jso_door);
  }
  return jso_doors;
}

// Builds the whole list or nothing: if one host's object cannot be made, all is released and *ret
// keeps the caller's -1. `split` selects the door and lock states instead of the combined one, and
// `empty_ok` decides whether having no hosts is a failure.
json_object *hosts_content(const char *list_key, bool split, bool empty_ok, int *ret) {
  uint32_t n = s_hosts.size();
  if (n == 0 && !empty_ok) return nullptr;
  json_object *content = new_object("jso_doors_status");
  json_object *list = new_array(split ? "jso_ctrls" : "jso_hosts");
  if (!content || !list) {
    json_object_put(content);
    json_object_put(list);
    return nullptr;
  }
  for (uint32_t i = 0; i < n; i++) {
    json_object *jso_host = new_object("jso_host");
    // Skipped when jso_host is null, so there is never a door list without an owner to release in
    // the branch below.
    json_object *jso_doors = jso_host ? doors_of(s_hosts.at(i), split) : nullptr;
    if (!jso_host || !jso_doors) {
      json_object_put(jso_host);
      json_object_put(content);
      json_object_put(list);
      return nullptr;
    }
    json_object_object_add(jso_host, "ctrl_id", json_object_new_string(s_hosts.at(i)->id));
    json_object_object_add(jso_host, "doors", jso_doors);
    json_object_array_add(list, jso_host);
  }
  json_object_object_add(content, list_key, list);
  *ret = 0;
  return content;
}

// Without hosts this query fails with ret -1, unlike the next one.
json_object *doorstatus_content(int *ret) {
  return hosts_content("hosts", false, false, ret);
}
// Without hosts this query succeeds with ret 0 and an empty ctrls_status array.
json_object *all_doorstatus_content(int *ret) {
  return hosts_content("ctrls_status", true, true, ret);
}

void state_route(evhttp_request *req, StateBuilder build) {
  httpcmd *cmd = http_sever_request_parse(req);
  if (!cmd) {
    OS_LOG_I("http_cmd == NULL");
    bussiness_reply_command(req, -1);
    return;
  }
  json_object *jso_ret = json_object_new_object();
  if (is_error(jso_ret)) {
    OS_LOG_I("is_error(jso_ret)");
    http_sever_httpcmd_destroy(cmd);
    bussiness_reply_command(req, -1);
    return;
  }
  int ret = -1;
  json_object *content = nullptr;
  // Any other method leaves content null and so ends in the failure reply below.
  if (cmd->cmd_type == EVHTTP_REQ_GET) content = build(&ret);
  // The reply keeps its shape on failure: content is then an empty object, and ret is forced to -1
  // whatever the builder left in it.
  if (!content) {
    ret = -1;
    content = json_object_new_object();
  }
  json_object_object_add(jso_ret, "content", content);
  json_object_object_add(jso_ret, "ret", json_object_new_int(ret));
  http_sever_httpcmd_destroy(cmd);
  // The text belongs to jso_ret, so the object may be released only after the reply has been made
  // from it.
  bussiness_reply_text(req, json_object_to_json_string(jso_ret));
  json_object_put(jso_ret);
}

// The server passes a callback just the request and an unused pointer, so each route has a small
// function of its own that fixes the operation or builder.
void open_cb(evhttp_request *req, void *) {
  command_route(req, DoorOp::open);
}
void close_cb(evhttp_request *req, void *) {
  command_route(req, DoorOp::close);
}
void keepopen_cb(evhttp_request *req, void *) {
  command_route(req, DoorOp::keepopen);
}
void stop_cb(evhttp_request *req, void *) {
  command_route(req, DoorOp::stop);
}
void lock_cb(evhttp_request *req, void *) {
  command_route(req, DoorOp::lock);
}
void unlock_cb(evhttp_request *req, void *) {
  command_route(req, DoorOp::unlock);
}
void onlinestatus_cb(evhttp_request *req, void *) {
  state_route(req, online_content);
}
void doorstatus_cb(evhttp_request *req, void *) {
  state_route(req, doorstatus_content);
}
void all_doorstatus_cb(evhttp_request *req, void *) {
  state_route(req, all_doorstatus_content);
}

}  // namespace

int door_http_server_func_init(void) {
  // Start-up may be repeated after a later step failed; the routes registered the first time are
  // then kept and not registered again.
  if (s_routes_set) return 1;
  static const bussiness_route routes[] = {
      {"/doorserver/open", open_cb, "door", "ctrl_id"},
      {"/doorserver/close", close_cb, "door", "ctrl_id"},
      {"/doorserver/keepopen", keepopen_cb, "door", "ctrl_id"},
      {"/doorserver/onlinestatus", onlinestatus_cb},
      {"/doorserver/doorstatus", doorstatus_cb},
      {"/doorserver/stop", stop_cb, "door", "ctrl_id"},
      {"/doorserver/lock", lock_cb, "door", "ctrl_id"},
      {"/doorserver/unlock", unlock_cb, "door", "ctrl_id"},
      {"/doorserver/all_doorstatus", all_doorstatus_cb},
  };
  // The flag below is set only after success, so a failed registration is tried again at the next
  // start-up.
  if (!bussiness_register_routes(s_module_dir, routes, std::size(routes))) return 0;
  s_routes_set = true;
  return 1;
}
