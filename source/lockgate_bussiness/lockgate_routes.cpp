// The /lockgate_server/ routes: device list and device state by GET, gate
// command by POST.
#include <cstdio>
#include <cstring>
#include <string>

#include "comm_burst_log.h"
#include "comm_func.h"
#include "http_server.h"
#include "json.h"
#include "lockgate_internal.h"
#include "zovos.h"

namespace {

// Turns HTTP requests into calls through the function table of the lockgate_server that server_id
// names. A handler parses the request, checks the HTTP method and the parameters, looks up the
// server and makes sure its func entry exists before calling it. The GET handlers let that call
// fill a JSON object and send it on success; otherwise the answer is -1. They own the parsed
// httpcmd and the reply object and release both after replying. The flag here is set once
// registration has succeeded, so a repeated init does not register the routes again.
bool s_routes_set = false;

// The client's address, for log lines: a client may repeat any request at
// will, so the lines of refused requests are counted (comm_burst_log.h).
const char *client(const httpcmd *cmd) {
  return cmd && cmd->remote_host ? cmd->remote_host : "";
}

// The reply object with an empty content object, or NULL (logged).
json_object *new_reply(json_object **content) {
  json_object *jso_ret = json_object_new_object();
  if (!jso_ret) {
    OS_LOG_I("is_error(jso_ret)");
    return nullptr;
  }
  *content = json_object_new_object();
  if (!*content) {
    OS_LOG_I("NULL == jso_content || is_error(jso_content)");
    json_object_put(jso_ret);
    return nullptr;
  }
  // The reply object takes over the reference to the content object: callers put jso_ret alone,
  // and *content is valid as long as that object lives.
  json_object_object_add(jso_ret, "content", *content);
  return jso_ret;
}

// A query parameter, or NULL when missing or not UTF-8 (logged): replies
// echo some of them, and a reply is a UTF-8 JSON text.
const char *query_param(httpcmd *cmd, const char *name) {
  // The returned pointer belongs to cmd, so a caller must be done with it before
  // http_sever_httpcmd_destroy.
  const char *v = evhttp_find_header(&cmd->query, name);
  if (!v) {
    COMM_BURST_I(client(cmd), "%s == NULL, request from %s", name, client(cmd));
    return nullptr;
  }
  if (!text_is_utf8(v, strlen(v))) {
    COMM_BURST_I(client(cmd), "%s is not UTF-8, request from %s", name, client(cmd));
    return nullptr;
  }
  return v;
}

// Sends the reply object with ret 0.
void reply_object(evhttp_request *req, json_object *jso_ret) {
  // Added after the driver call has succeeded, next to "content" rather than inside it:
  // {"content":{...},"ret":0}.
  json_object_object_add(jso_ret, "ret", json_object_new_int(0));
  // The text lives inside jso_ret, which is why the handlers put the object after this function
  // has returned.
  const char *text = json_object_to_json_string(jso_ret);
  if (!text) {
    OS_LOG_I("NULL == jso_string");
    bussiness_reply_command(req, -1);
    return;
  }
  bussiness_reply_text(req, text);
}

// Device list of one platform. Texts stay UTF-8 from the platform's reply
// to this one, so every character comes back as it was sent.
void lockgate_devlist_cmd(evhttp_request *req, void *) {
  httpcmd *cmd = http_sever_request_parse(req);
  if (!cmd) {
    OS_LOG_I("http_cmd == NULL");
    bussiness_reply_command(req, -1);
    return;
  }
  // Set by a successful driver call and nowhere else, so the refusals with an empty branch below
  // also end in the -1 reply.
  bool ok = false;
  json_object *jso_ret = nullptr, *content = nullptr;
  const char *server_id = nullptr;
  if (cmd->cmd_type != EVHTTP_REQ_GET) {
    // answered -1 without a log
  } else if (!(server_id = query_param(cmd, "server_id"))) {
  } else if ((jso_ret = new_reply(&content))) {
    json_object *devlist = json_object_new_object();
    lockgate_server *server = nullptr;
    if (!devlist) {
      OS_LOG_I("NULL == jso_devlist || is_error(jso_devlist)");
    } else {
      // Attached before it is filled: content owns devlist from here on, so the single put of
      // jso_ret at the end frees it on the failure paths too. The driver adds its entries beside
      // server_id in this same object.
      json_object_object_add(content, "devlist", devlist);
      json_object_object_add(devlist, "server_id", json_object_new_string(server_id));
      if (!(server = lockgate_find_server(server_id))) {
        COMM_BURST_I(client(cmd), "NULL == lockgate_server:%s, not found!!, request from %s",
                     comm_log_head(server_id).c_str(), client(cmd));
      } else if (!server->func || !server->func->get_devlist) {
        COMM_BURST_I(client(cmd),
                     "lockgate_server->func == NULL || lockgate_server->func->get_devlist == NULL, request from %s",
                     client(cmd));
      } else {
        http_code code{};
        if (server->func->get_devlist(server, devlist, &code))
          ok = true;
        else
          COMM_BURST_I(client(cmd), "get_devlist_cmd failed!!, request from %s", client(cmd));
      }
    }
  }
  if (ok)
    reply_object(req, jso_ret);
  else
    bussiness_reply_command(req, -1);
  // jso_ret is still NULL when the method or server_id was refused, hence the check. cmd goes last
  // because server_id points into it.
  if (jso_ret) json_object_put(jso_ret);
  http_sever_httpcmd_destroy(cmd);
}

// Answers the state of one device by GET. The driver writes straight into content, without a
// nested object as in the device list. What an unknown guid means is up to the driver:
// lockgate_get_lockgate_state still returns 1 and fills in zeros, so the client gets ret 0.
void lockgate_lockgatestatus_cmd(evhttp_request *req, void *) {
  httpcmd *cmd = http_sever_request_parse(req);
  if (!cmd) {
    OS_LOG_I("http_cmd == NULL");
    bussiness_reply_command(req, -1);
    return;
  }
  bool ok = false;
  json_object *jso_ret = nullptr, *content = nullptr;
  if (cmd->cmd_type == EVHTTP_REQ_GET) {
    // Both parameters are fetched before either is judged, so a request that lacks both reports
    // each name as well as the common "param err".
    const char *server_id = query_param(cmd, "server_id");
    const char *guid = query_param(cmd, "guid");
    lockgate_server *server = nullptr;
    if (!(jso_ret = new_reply(&content))) {
    } else if (!server_id || !guid) {
      COMM_BURST_I(client(cmd), "get_lockgatestatus_cmd param err, request from %s", client(cmd));
    } else if (!(server = lockgate_find_server(server_id))) {
      COMM_BURST_I(client(cmd), "NULL == lockgate_server server_id:%s, not found!!, request from %s",
                   comm_log_head(server_id).c_str(), client(cmd));
    } else if (!server->func || !server->func->get_dev_state) {
      COMM_BURST_I(client(cmd),
                   "lockgate_server->func == NULL || lockgate_server->func->get_dev_state == NULL, request from %s",
                   client(cmd));
    } else {
      http_code code{};
      if (server->func->get_dev_state(server, guid, content, &code))
        ok = true;
      else
        COMM_BURST_I(client(cmd), "err get_lockgatestatus_cmd server_id:%s, device_id:%s, request from %s",
                     comm_log_head(server_id).c_str(), comm_log_head(guid).c_str(), client(cmd));
    }
  }
  if (ok)
    reply_object(req, jso_ret);
  else
    bussiness_reply_command(req, -1);
  if (jso_ret) json_object_put(jso_ret);
  http_sever_httpcmd_destroy(cmd);
}

// Checks the JSON body of a gate command and passes it to the driver; returns 0 when the driver
// accepted it, else -1, which the handler sends as the answer.
int run_control(const httpcmd *cmd) {
  // The length is signed: cast to size_t below, -1 would become the largest possible size and the
  // parser would read far past the buffer.
  if (cmd->in_buffer_len < 0) {
    COMM_BURST_I(client(cmd), "http_cmd->in_buffer_len < 0, request from %s", client(cmd));
    return -1;
  }
  json_object *jso_param =
      json_object_from_text_ex(reinterpret_cast<const char *>(cmd->in_buffer), static_cast<size_t>(cmd->in_buffer_len));
  if (!jso_param) {
    COMM_BURST_I(client(cmd), "controllockgate_cmd NULL == jso_param || is_error(jso_param), request from %s",
                 client(cmd));
    return -1;
  }
  int ret = -1;
  const char *server_id = json_object_get_field_string(jso_param, "server_id");
  const char *device_id = json_object_get_field_string(jso_param, "deviceId");
  // -1 stands for "no usable openModel" and gets its own log line; 0 and the other negative values
  // are refused one branch later. The smallest value that reaches the driver is 1.
  int open_model = -1;
  bool typed = bussiness_int_field(jso_param, "openModel", -1, &open_model, client(cmd));
  lockgate_server *server = nullptr;
  if (!typed) {
  } else if (!server_id) {
    COMM_BURST_I(client(cmd), "controllockgate_cmd NULL == server_id, request from %s", client(cmd));
  } else if (!device_id) {
    COMM_BURST_I(client(cmd), "controllockgate_cmd NULL == device_id, request from %s", client(cmd));
  } else if (open_model == -1) {
    COMM_BURST_I(client(cmd), "controllockgate_cmd open_model == -1, request from %s", client(cmd));
  } else if (open_model <= 0) {
    COMM_BURST_I(client(cmd), "control_type <= 0, request from %s", client(cmd));
  } else if (!(server = lockgate_find_server(server_id))) {
    COMM_BURST_I(client(cmd), "NULL == lockgate_server %s, not found!!, request from %s",
                 comm_log_head(server_id).c_str(), client(cmd));
  } else if (!server->func || !server->func->control_lockgate) {
    COMM_BURST_I(client(cmd),
                 "lockgate_server->func == NULL || lockgate_server->func->control_lockgate == NULL, request from %s",
                 client(cmd));
  } else {
    http_code code{};
    // No park id is known here; with NULL, lockgate_jielink_control_lockgate leaves parkId out of
    // its request.
    if (server->func->control_lockgate(server, nullptr, device_id, open_model, &code)) {
      ret = 0;
    } else {
      COMM_BURST_I(client(cmd), "lockgate_server_control_lockgate failed!!, request from %s", client(cmd));
    }
  }
  // server_id and device_id point into jso_param, so it is released after the lookup, the driver
  // call and the log lines.
  json_object_put(jso_param);
  return ret;
}

// Answers with a bare result code. The reply needs just req and that number, so cmd can be
// destroyed first. A method other than POST gives -1 without a log line.
void lockgate_controllockgate_cmd(evhttp_request *req, void *) {
  httpcmd *cmd = http_sever_request_parse(req);
  if (!cmd) {
    OS_LOG_I("NULL == http_cmd");
    bussiness_reply_command(req, -1);
    return;
  }
  int ret = cmd->cmd_type == EVHTTP_REQ_POST ? run_control(cmd) : -1;
  http_sever_httpcmd_destroy(cmd);
  bussiness_reply_command(req, ret);
}

}  // namespace

// Returns 1 when the routes are registered, also on a repeated call, and 0 when registration
// fails; the flag then stays false and a later call tries again. The flag is a plain bool, so
// calls must not overlap, and s_module_dir must be filled in beforehand.
int lockgate_http_server_func_init(void) {
  if (s_routes_set) {
    OS_LOG_I("lockgate_http_server_func has already init!!");
    return 1;
  }
  // The two GET routes carry bussiness_route::query, matching handlers that read server_id from
  // the query string; the command route goes without it, as its server_id is in the JSON body.
  static const bussiness_route routes[] = {
      {"/lockgate_server/devlist", lockgate_devlist_cmd, "lockgate", "server_id", bussiness_route::query},
      {"/lockgate_server/controllockgate", lockgate_controllockgate_cmd, "lockgate", "server_id"},
      {"/lockgate_server/lockgatestatus", lockgate_lockgatestatus_cmd, "lockgate", "server_id", bussiness_route::query},
  };
  if (!bussiness_register_routes(s_module_dir, routes, std::size(routes))) return 0;
  s_routes_set = true;
  return 1;
}
