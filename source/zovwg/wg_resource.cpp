// The device list built from the service's replies, and the status cycle
// that keeps the doors' states current.
#include <cstring>

#include "json.h"
#include "wg_internal.h"

namespace {

// Builds the device list from two questions sent over the server's link, and copies door states
// into the doors already loaded. For the list, one command fetches the doors, then a serial-number
// question per door decides which controller entry the door joins. The status cycle sends the same
// door command but waits in its own slot, so it can run beside a list build. Each question follows
// one order: arm the slot, send, wait. A failed send must disarm the slot itself, while a failed
// wait has already done so.
json_object *find_controller(json_object *controllers, const std::string &ctrl_id) {
  size_t n = json_object_array_length(controllers);
  for (size_t i = 0; i < n; i++) {
    json_object *ctrl = json_object_array_get_idx(controllers, i);
    json_object *id = nullptr;
    // The returned pointer is borrowed from the array, so callers must not put it.
    if (json_object_object_get_ex(ctrl, "ctrl_id", &id) && ctrl_id == json_object_get_string(id)) return ctrl;
  }
  return nullptr;
}

json_object *new_door(const std::string &door_id, int door_no) {
  json_object *door = json_object_new_object();
  if (!door) {
    OS_LOG_F("is_error(jso_door)");
    return nullptr;
  }
  json_object_object_add(door, "door_id", json_object_new_string(door_id.c_str()));
  json_object_object_add(door, "door_no", json_object_new_int(door_no));
  return door;
}

// Adds the door to the controller of that serial number, making the
// controller on its first door.
void add_door(json_object *controllers, const std::string &sn, const std::string &door_id) {
  json_object *ctrl = find_controller(controllers, sn);
  if (ctrl) {
    json_object *doors = nullptr;
    if (!json_object_object_get_ex(ctrl, "doors", &doors) || !json_object_is_type(doors, json_type_array)) {
      doors = json_object_new_array();
      json_object_object_add(ctrl, "doors", doors);
    }
    // The length before the append is the new door's number, so the first door gets 0 and the
    // third gets 2.
    int door_no = static_cast<int>(json_object_array_length(doors));
    json_object_array_add(doors, new_door(door_id, door_no));
    return;
  }
  ctrl = json_object_new_object();
  json_object *doors = json_object_new_array();
  if (!ctrl || !doors) {
    OS_LOG_F("is_error(jso_ctrl)");
    return;
  }
  json_object_object_add(ctrl, "ctrl_id", json_object_new_string(sn.c_str()));
  json_object_array_add(doors, new_door(door_id, 0));
  json_object_object_add(ctrl, "doors", doors);
  // Adding hands ownership to the parent at each level, so one put of the root later frees
  // controllers and doors alike.
  json_object_array_add(controllers, ctrl);
}

// The serial number of the controller behind a door; empty on failure.
std::string ask_serial(server_wg *s, const std::string &door_name) {
  Server *server = &s->base;
  // Arming clears the ready flag, so it must come before the send; armed afterwards, it could wipe
  // out a reply that had already arrived. The door name is kept to match the echo in front of the
  // reply.
  wg_reply_arm(s, wg_consumer::serial, door_name);
  if (!wg_send(s, wg::cmd_serial(server->user, server->password, door_name))) {
    OS_LOG_I("os_tcp_client_send() GETSN failed, ip:%s, port:%d", server->ip, server->port);
    wg_reply_disarm(s, wg_consumer::serial);
    return {};
  }
  std::string body;
  if (!wg_reply_wait(s, wg_consumer::serial, &body)) {
    OS_LOG_I("recv ctrl sn timeout! ip:%s, port:%d, name====%s", server->ip, server->port, door_name.c_str());
    return {};
  }
  const char *what = nullptr;
  std::string sn = wg::parse_serial(body, &what);
  if (sn.empty()) OS_LOG_I("%s", what ? what : "ctrl_sn == NULL");
  return sn;
}

}  // namespace

namespace {
char *build_resource(Server *server);
}

// An exception from the strings or vectors below ends here as a null result instead of passing
// through the server's function table.
char *wg_get_resource(Server *server) {
  try {
    return build_resource(server);
  } catch (...) {
    OS_LOG_F("get_resource: out of memory");
    return nullptr;
  }
}

namespace {

char *build_resource(Server *server) {
  if (!server) {
    OS_LOG_I("server == NULL");
    return nullptr;
  }
  if (!wg_server_live(server)) {
    OS_LOG_I("unknown server");
    return nullptr;
  }
  server_wg *s = wg_of(server);
  // There is one door-info slot and one serial slot per server, so a second build would re-arm the
  // first one's question. The lock is held across all the waits: three doors mean four replies, up
  // to about 20 s at a 5 s time-out.
  std::lock_guard<std::mutex> one_at_a_time(s->priv->resource_lock);

  wg_reply_arm(s, wg_consumer::door_info);
  if (!wg_send(s, wg::cmd_door_status(server->user, server->password))) {
    OS_LOG_I("os_tcp_client_send() GetAllDoorStatus failed, ip:%s, port:%d", server->ip, server->port);
    wg_reply_disarm(s, wg_consumer::door_info);
    return nullptr;
  }
  std::string body;
  if (!wg_reply_wait(s, wg_consumer::door_info, &body)) {
    OS_LOG_I("recv door status timeout! ip:%s, port:%d", server->ip, server->port);
    return nullptr;
  }
  if (wg::reply_failed(body)) {
    OS_LOG_I("door_info_buf Failed!!");
    return nullptr;
  }
  bool any_line = false;
  std::vector<wg::DoorState> doors = wg::parse_door_states(body, &any_line);
  if (!any_line) {
    OS_LOG_I("str == NULL, ip:%s, port:%d", server->ip, server->port);
    return nullptr;
  }

  json_object *controllers = nullptr;
  json_object *root = doorserver_devlist_new(server->id, 1, &controllers);
  if (!root) return nullptr;
  // Reply order sets the numbering. Doors A, B, C with serials 1, 2, 1 give controller 1 the doors
  // A (0) and C (1), and controller 2 the door B (0).
  for (const wg::DoorState &door : doors) {
    std::string sn = ask_serial(s, door.name);
    if (sn.empty()) {
      // One door without a serial number drops the whole list, so the caller gets all the doors or
      // null.
      json_object_put(root);
      return nullptr;
    }
    // Texts go into the JSON already in UTF-8, so that no byte of a
    // national-code-page character is taken for JSON syntax.
    std::string sn_utf8, name_utf8;
    if (!wg_to_utf8(sn, &sn_utf8) || !wg_to_utf8(door.name, &name_utf8)) OS_LOG_I("os_code_convert() failed");
    add_door(controllers, sn_utf8, name_utf8);
  }
  return doorserver_devlist_finish(root);
}

}  // namespace

// If the send or the wait fails, the doors keep the states of the last successful cycle.
void wg_status_cycle(server_wg *s) {
  Server *server = &s->base;
  hash_t *table = hash_create();
  if (!table) {
    OS_LOG_F("hash_create() failed");
    return;
  }
  std::string body;
  wg_reply_arm(s, wg_consumer::door_status);
  if (!wg_send(s, wg::cmd_door_status(server->user, server->password))) {
    OS_LOG_I("os_tcp_client_send() GetAllDoorStatus failed, ip:%s, port:%d", server->ip, server->port);
    wg_reply_disarm(s, wg_consumer::door_status);
    hash_destroy(table);
    return;
  }
  if (!wg_reply_wait(s, wg_consumer::door_status, &body)) {
    OS_LOG_I("recv door status timeout! ip:%s, port:%d", server->ip, server->port);
    hash_destroy(table);
    return;
  }
  bool any_line = false;
  std::vector<wg::DoorState> states = wg::parse_door_states(body, &any_line);
  if (!any_line) OS_LOG_I("str == NULL, ip:%s, port:%d", server->ip, server->port);
  char key[wg::kMaxReadBufSize];
  for (const wg::DoorState &st : states) {
    std::string name;
    wg_to_utf8(st.name, &name);
    // The table is given the whole buffer as key, so the bytes after the name must be zero.
    // Without this, "Lab" written over "Gate-10" would leave "Labe-10".
    memset(key, 0, sizeof key);
    // The cut at one byte less than the buffer matches the strncpy below, so an overlong name is
    // shortened the same way on both sides.
    memcpy(key, name.data(), std::min(name.size(), sizeof key - 1));
    int door_status = st.state;
    if (!hash_add(table, key, wg::kMaxReadBufSize, &door_status, sizeof(int)))
      OS_LOG_I("!hash_add(hash_table_door_status, door_name, WG_MAX_READ_BUF_SIZE, &door_status, sizeof(int))");
  }
  int num = doorserver_load(server->controller_num);
  for (int i = 0; i < num; i++) {
    Controller *ctrl = server->controllers[i];
    int count = doorserver_load(ctrl->count);
    for (int j = 0; j < count; j++) {
      Door *door = ctrl->doors[j];
      memset(key, 0, sizeof key);
      strncpy(key, door->door_id, sizeof key - 1);
      // door_id is the UTF-8 door name that the device list gave out, which is why the reply's
      // names were converted before they became keys. A door missing from the reply keeps its
      // status.
      hash_entry_t *entry = hash_find(table, key, wg::kMaxReadBufSize);
      if (entry) {
        int st = 0;
        memcpy(&st, hash_get_value(entry), sizeof st);
        doorserver_store(door->status, st);
      }
    }
  }
  hash_destroy(table);
}
