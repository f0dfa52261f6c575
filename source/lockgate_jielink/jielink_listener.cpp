// The listener where the platform pushes its records and device states.
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm_func.h"
#include "http_server.h"
#include "jielink_internal.h"

namespace {

bool s_listener_set = false;

std::atomic<int> s_max_push_bytes{JIELINK_MAX_PUSH_BYTES};
std::atomic<int> s_max_queue_bytes{JIELINK_MAX_QUEUE_BYTES};
// Bytes of the pushed bodies whose records wait in the queue: the parsed
// objects grow with them, so the queue is bounded by this, not by count alone.
std::atomic<int64_t> s_queued_bytes{0};
// Pushes refused because the message queue kept no more: the platform
// repeats them.
RefusalRun s_refusals;

// Takes a share of the queue bound for a push of n bytes; false when the
// queue would pass its bound.
bool queue_reserve(int32_t n) {
  int64_t now = s_queued_bytes.load();
  do {
    if (now + n > s_max_queue_bytes.load()) return false;
  } while (!s_queued_bytes.compare_exchange_weak(now, now + n));
  return true;
}

// The sender's address, for log lines ("" when not known).
const char *sender(const httpcmd *cmd) {
  return cmd->remote_host ? cmd->remote_host : "";
}

// A body larger than a push may be is refused before it is parsed.
bool push_size_ok(const httpcmd *cmd, const char *name) {
  if (cmd->in_buffer_len <= s_max_push_bytes.load()) return true;
  COMM_BURST_E(sender(cmd), "%s push of %d bytes refused (at most %d), from %s", name, cmd->in_buffer_len,
               s_max_push_bytes.load(), sender(cmd));
  return false;
}

// Both replies are JSON texts in UTF-8; the success reply keeps its code a
// number, the failure reply's code is a text.
const char REPLY_OK[] = "{\"code\":0, \"msg\":\"\"}";
const char REPLY_FAIL[] = "{\"code\":\"SYSTEM_ERROR\", \"msg\":\"\xE7\xB3\xBB\xE7\xBB\x9F\xE9\x94\x99\xE8\xAF\xAF\"}";

void send_reply(evhttp_request *req, bool ok) {
  const char *text = ok ? REPLY_OK : REPLY_FAIL;
  http_server_send_reply(req, text, static_cast<int>(strlen(text)), 200, "ok");
}

// The body as JSON, or NULL (logged). A body that is not UTF-8 is no JSON
// text: json-c would pass its bytes on into the queue and the broadcast,
// where a strict reader refuses the whole message. Only one JSON value and
// nothing after it is a push: json-c alone would take what follows the
// first object, texts in single quotes, comments and NaN as a value.
json_object *http_cmd_parse_to_json(const httpcmd *cmd, const char *name) {
  if (cmd->in_buffer_len < 0) {
    COMM_BURST_E(sender(cmd), "http_cmd->in_buffer_len < 0, from %s", sender(cmd));
    return nullptr;
  }
  const char *body = cmd->in_buffer ? reinterpret_cast<const char *>(cmd->in_buffer) : "";
  const size_t len = cmd->in_buffer ? static_cast<size_t>(cmd->in_buffer_len) : 0;
  if (!text_is_utf8(body, len)) {
    COMM_BURST_E(sender(cmd), "err %s push is not UTF-8, from %s", name, sender(cmd));
    return nullptr;
  }
  const char *why = nullptr;
  json_object *jso = json_object_from_text_strict_why(body, len, &why);
  if (!jso)
    COMM_BURST_E(sender(cmd), "err %s push is not one JSON value (%s), from %s", name, why ? why : "refused",
                 sender(cmd));
  return jso;
}

void deal_record(evhttp_request *req, int record_type, const char *name) {
  bool ok = false;
  httpcmd *cmd = http_sever_request_parse(req);
  if (!cmd) {
    COMM_BURST_E("", "%s http_cmd == NULL", name);
  } else if (jielink_records_started() && !jielink_sender_is_platform(cmd->remote_host)) {
    // As device states: a record is delivered only for a configured
    // platform, so a stranger's would be dropped once acknowledged, and
    // until then it took the journal and the queue's room from the
    // platform's records. The failure reply tells a real platform at an
    // address not configured (yet) to send it again, instead of losing it.
    COMM_BURST_E(sender(cmd), "err %s record from %s refused: not a configured platform", name, sender(cmd));
  } else if (adt_dlist_size(BrakeRecords) >= JIELINK_MAX_RECORDS) {
    COMM_BURST_E(sender(cmd), "record list is too much: %d records queued; push from %s refused", JIELINK_MAX_RECORDS,
                 sender(cmd));
  } else if (cmd->cmd_type == EVHTTP_REQ_POST && push_size_ok(cmd, name)) {
    int32_t bytes = cmd->in_buffer_len > 0 ? cmd->in_buffer_len : 0;
    json_object *jso = nullptr;
    if (!queue_reserve(bytes)) {
      COMM_BURST_E(sender(cmd), "record list is too much: %lld bytes queued; push from %s refused",
                   static_cast<long long>(s_queued_bytes.load()), sender(cmd));
    } else {
      jso = http_cmd_parse_to_json(cmd, name);
      if (!jso) jielink_queue_release(bytes);
    }
    if (jso && !jielink_record_is_complete(record_type, jso, sender(cmd))) {
      json_object_put(jso);
      jso = nullptr;
      jielink_queue_release(bytes);
    }
    // The records queued before this one are counted in: each will want
    // its room in the message queue before this one does.
    if (jso && !jielink_record_has_room(cmd->remote_host, record_type, s_queued_bytes.load())) {
      if (s_refusals.refuse())
        OS_LOG_E("%s refused: the message queue keeps no more records now; the platform sends such pushes again", name);
      json_object_put(jso);
      jso = nullptr;
      jielink_queue_release(bytes);
    }
    if (jso) {
      auto *record = static_cast<lockgate_record *>(calloc(1, sizeof(lockgate_record)));
      if (!record) OS_LOG_F("err malloc lockgate_record");
      if (cmd->remote_host) {
        size_t n = strnlen(cmd->remote_host, sizeof record->ip - 1);
        memcpy(record->ip, cmd->remote_host, n);
      }
      record->port = static_cast<uint16_t>(cmd->remote_port);
      record->record_type = record_type;
      record->bytes = bytes;
      // The record waits as the text the journal keeps, parsed again when
      // its turn comes: parsed, a body can take many times its size, and
      // the queue's bound counts bodies.
      json_object_put(jso);
      // Acknowledged only once the next start could take it back.
      if (jielink_journal_keep(record, reinterpret_cast<const char *>(cmd->in_buffer), static_cast<size_t>(bytes))) {
        ok = true;
        if (uint64_t n = s_refusals.take())
          OS_LOG_E("records are taken again; %llu pushes were refused for the platform to send again",
                   static_cast<unsigned long long>(n));
      } else {
        free(record);
        jielink_queue_release(bytes);
      }
    }
  }
  if (cmd) http_sever_httpcmd_destroy(cmd);
  send_reply(req, ok);
}

void deal_vhentry_lockgate_record(evhttp_request *req, void *) {
  deal_record(req, 1, "deal_vhentry_lockgate_record");
}
void deal_vhexit_lockgate_record(evhttp_request *req, void *) {
  deal_record(req, 2, "deal_vhexit_lockgate_record");
}
void deal_vh_in_park_lockgate_record(evhttp_request *req, void *) {
  deal_record(req, 3, "deal_vh_in_park_lockgate_record");
}
void deal_vh_out_park_lockgate_record(evhttp_request *req, void *) {
  deal_record(req, 4, "deal_vh_out_park_lockgate_record");
}

void deal_vh_lockgate_device_status(evhttp_request *req, void *) {
  bool ok = false;
  httpcmd *cmd = http_sever_request_parse(req);
  int size = 0;
  if (!cmd) {
    COMM_BURST_E("", "deal_vh_lockgate_device_status http_cmd == NULL");
  } else if ((size = adt_dlist_size(DeviceStatus)) >= 2) {
    COMM_BURST_E(sender(cmd), "lockgate_device_status list ls_size:%d; push from %s refused", size, sender(cmd));
  } else if (!jielink_sender_is_platform(cmd->remote_host)) {
    // Device states decide what lockgatestatus reports: only the platform
    // may set them, as only its records are delivered.
    COMM_BURST_E(sender(cmd), "err device status from %s: not a configured platform", sender(cmd));
  } else if (push_size_ok(cmd, "deal_vh_lockgate_device_status")) {
    json_object *jso = http_cmd_parse_to_json(cmd, "deal_vh_lockgate_device_status");
    if (jso && !json_object_is_type(jso, json_type_array)) {
      // Only an array of device entries is a device-status push.
      COMM_BURST_E(sender(cmd), "err device status from %s is not an array", sender(cmd));
      json_object_put(jso);
      jso = nullptr;
    }
    if (jso) {
      adt_dlist_lock(DeviceStatus);
      adt_dlist_node_t *node = adt_dlist_head(DeviceStatus);
      while (node) {
        json_object *old = *static_cast<json_object **>(adt_dlist_getdata(node));
        json_object_put(old);
        node = adt_dlist_delete_ex(DeviceStatus, node);
      }
      adt_dlist_add(DeviceStatus, 0, &jso);
      adt_dlist_unlock(DeviceStatus);
      ok = true;
    }
  }
  if (cmd) http_sever_httpcmd_destroy(cmd);
  send_reply(req, ok);
}

}  // namespace

void jielink_queue_release(int32_t bytes) {
  s_queued_bytes.fetch_sub(bytes);
}

void jielink_queue_count(int32_t bytes) {
  s_queued_bytes.fetch_add(bytes);
}

extern "C" JIELINK_API void jielink_set_push_limits(int max_push_bytes, int max_queue_bytes) {
  if (max_push_bytes > 0) s_max_push_bytes.store(max_push_bytes);
  if (max_queue_bytes > 0) s_max_queue_bytes.store(max_queue_bytes);
}

int lockgate_jielink_http_init() {
  if (s_listener_set) return 1;
  int port = 9501, max_thr = 20, timeout = 60;
  std::string dir = jielink_module_dir();
  json_object *cfg = json_object_from_file_ex((dir + "http_svr_jielink_config.json").c_str());
  if (cfg) {
    port = json_object_get_field_int(cfg, "port", 9501);
    json_object_put(cfg);
  }
  cfg = json_object_from_file_ex((dir + "other_config.json").c_str());
  json_object *http = nullptr;
  if (cfg && json_object_object_get_ex(cfg, "http_server", &http) && http) {
    max_thr = json_object_get_field_int(http, "max_thr", 20);
    timeout = json_object_get_field_int(http, "timeout", 60);
  }
  if (cfg) json_object_put(cfg);
  if (!http_server_startup()) {
    OS_LOG_E("!http_server_startup()");
    return 0;
  }
  max_thr = http_server_workers_bound(max_thr, "other_config.json: http_server.max_thr");
  // Accepting only once the routes are set: a push that came before would
  // get libevent's 404, and the platform waits with the first push after
  // each restart.
  intptr_t svr = http_server_svr_create_stopped(port, timeout, max_thr);
  if (svr == -1) {
    OS_LOG_E("http_server_svr_create failed http_port(%d) server_fd == (handle_qk)-1", port);
    return 0;
  }
  http_server_set_cb(svr, "/api/park/carin", deal_vhentry_lockgate_record, nullptr);
  http_server_set_cb(svr, "/api/park/carout", deal_vhexit_lockgate_record, nullptr);
  http_server_set_cb(svr, "/api/park/inrecognition", deal_vh_in_park_lockgate_record, nullptr);
  http_server_set_cb(svr, "/api/park/outrecogintion", deal_vh_out_park_lockgate_record, nullptr);
  http_server_set_cb(svr, "/api/park/equipmentstatus", deal_vh_lockgate_device_status, nullptr);
  http_server_svr_start(svr);
  s_listener_set = true;
  return 1;
}
