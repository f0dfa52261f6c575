// Device lists: reading them into controllers and doors, and building the
// text that get_resource hands out.
#include <cstdlib>
#include <cstring>

#include "doorserver_common.h"
#include "json.h"

namespace {

// Returns a borrowed pointer: json_object_object_get_ex takes no reference, so the value lives
// only as long as the tree obj belongs to. A missing key, a JSON null and an obj that is not an
// object give nullptr alike, so callers need one check.
json_object *member(json_object *obj, const char *key) {
  json_object *val = nullptr;
  if (!obj || !json_object_is_type(obj, json_type_object)) return nullptr;
  if (!json_object_object_get_ex(obj, key, &val)) return nullptr;
  return val;
}

// Each door is judged by itself: a bad one is logged and the loop goes on, so the controller may
// end up with fewer doors than the text lists. It stays on the server even when "doors" is missing
// or is not an array.
void load_doors(Controller *controller, json_object *jso_ctrl, int rules, const door_func *dfunc) {
  json_object *jso_doors = member(jso_ctrl, "doors");
  if (!jso_doors || !json_object_is_type(jso_doors, json_type_array)) {
    OS_LOG_I("is_error(jso_controllers) || !json_object_is_type(jso_doors, json_type_array)");
    return;
  }
  size_t n = json_object_array_length(jso_doors);
  for (size_t i = 0; i < n; i++) {
    json_object *jso_door = json_object_array_get_idx(jso_doors, i);
    // json-c holds a JSON null inside an array as a null pointer.
    if (!jso_door) {
      OS_LOG_I("is_error(jso_door)");
      continue;
    }
    const char *door_id = json_object_get_field_string(jso_door, "door_id");
    if (!door_id) {
      OS_LOG_I("door_id == NULL");
      continue;
    }
    const char *door_name = door_id;
    char wg_name[DOOR_SERVER_ID_LEN];
    if (rules == DOORSERVER_RULES_DS) {
      door_name = json_object_get_field_string(jso_door, "name");
      if (!door_name) {
        OS_LOG_I("door_name == NULL");
        continue;
      }
    } else {
      // The WG service knows a door only by its name; both fields carry it.
      doorserver_copy_text(wg_name, sizeof wg_name, door_id);
      door_name = wg_name;
    }
    int door_no = json_object_get_field_int(jso_door, "door_no", -1);
    // -1 marks a missing number, so a door whose text really says -1 is passed over as well.
    if (door_no == -1) {
      OS_LOG_I("door_no == -1");
      continue;
    }
    // Refused when the id is too long for its field or the controller is full; the doors after it
    // are still tried.
    if (!doorserver_add_door(controller, door_id, door_name, nullptr, door_no, dfunc))
      OS_LOG_I("!add_door, door_id:%s", door_id);
  }
}

Controller *load_controller(Server *server, json_object *jso_ctrl, int rules, const controller_func *cfunc) {
  const char *ctrl_id = json_object_get_field_string(jso_ctrl, "ctrl_id");
  if (!ctrl_id) {
    OS_LOG_I("controller_id == NULL");
    return nullptr;
  }
  // Any rules value other than DS comes this way, so ip, name, sn and type are not even looked up.
  if (rules != DOORSERVER_RULES_DS) return doorserver_add_controller(server, ctrl_id, "", "", "", "", cfunc);

  const char *ip = json_object_get_field_string(jso_ctrl, "ip");
  if (!ip) {
    OS_LOG_I("ip == NULL");
    return nullptr;
  }
  const char *name = json_object_get_field_string(jso_ctrl, "name");
  if (!name) {
    OS_LOG_I("controller_name == NULL");
    return nullptr;
  }
  const char *sn = json_object_get_field_string(jso_ctrl, "sn");
  if (!sn) {
    OS_LOG_I("mac == NULL");
    return nullptr;
  }
  const char *type = json_object_get_field_string(jso_ctrl, "type");
  if (!type) {
    OS_LOG_I("type == NULL");
    return nullptr;
  }
  // The five texts still belong to the parsed tree; doorserver_add_controller copies them into the
  // new controller.
  return doorserver_add_controller(server, ctrl_id, sn, ip, name, type, cfunc);
}

}  // namespace

extern "C" {

// The checks on the text come before the first controller is added, so a result of 0 leaves the
// server unchanged. After them the result is 1 even if every entry was passed over. Ids are not
// compared with those already held: loading one text twice adds its controllers twice, as far as
// the table has room.
DOORSERVER_API int doorserver_load_devlist(Server *server, const char *text, int rules, const controller_func *cfunc,
                                           const door_func *dfunc) {
  if (!server || !text) {
    OS_LOG_I("server == NULL || dev_buf == NULL");
    return 0;
  }
  json_object *jso = json_tokener_parse(text);
  if (!jso) {
    OS_LOG_I("is_error(jso)");
    return 0;
  }
  json_object *jso_devlist = member(jso, "devlist");
  if (!jso_devlist) {
    OS_LOG_I("is_error(jso_devlist)");
    json_object_put(jso);
    return 0;
  }
  json_object *jso_controllers = member(jso_devlist, "controllers");
  if (!jso_controllers) {
    OS_LOG_I("is_error(jso_controllers)");
    json_object_put(jso);
    return 0;
  }
  if (!json_object_is_type(jso_controllers, json_type_array)) {
    OS_LOG_I("!json_object_is_type");
    json_object_put(jso);
    return 0;
  }
  size_t n = json_object_array_length(jso_controllers);
  for (size_t i = 0; i < n; i++) {
    json_object *jso_ctrl = json_object_array_get_idx(jso_controllers, i);
    if (!jso_ctrl) {
      OS_LOG_I("is_error(jso_doorserver)");
      continue;
    }
    Controller *controller = load_controller(server, jso_ctrl, rules, cfunc);
    if (!controller) {
      OS_LOG_I("controller %zu passed over", i);
      continue;
    }
    // The controller is already counted on the server here, so another thread can see it while its
    // doors are still being added.
    load_doors(controller, jso_ctrl, rules, dfunc);
  }
  // Ends the life of everything member() returned, which is why it comes after the last controller
  // is read.
  json_object_put(jso);
  return 1;
}

DOORSERVER_API json_object *doorserver_devlist_new(const char *server_id, int id_beside_devlist,
                                                   json_object **controllers) {
  json_object *root = json_object_new_object();
  json_object *devlist = json_object_new_object();
  json_object *array = json_object_new_array();
  if (!root || !devlist || !array) {
    OS_LOG_F("is_error(jso_root || jso_devlist || jso_ctrls)");
    return nullptr;
  }
  json_object *id = json_object_new_string(server_id ? server_id : "");
  // json_object_object_add takes over the reference, so id must go into exactly one parent. json-c
  // writes members in the order they were added: server_id comes before controllers here, and
  // after devlist in the other form.
  if (!id_beside_devlist) json_object_object_add(devlist, "server_id", id);
  json_object_object_add(devlist, "controllers", array);
  json_object_object_add(root, "devlist", devlist);
  if (id_beside_devlist) json_object_object_add(root, "server_id", id);
  // A borrowed pointer for the caller to fill; it must not be released, nor used after
  // doorserver_devlist_finish.
  if (controllers) *controllers = array;
  return root;
}

// Uses up the root even when the copy fails, so the caller must not release it again.
DOORSERVER_API char *doorserver_devlist_finish(json_object *root) {
  if (!root) return nullptr;
  const char *text = json_object_to_json_string(root);
  // The text belongs to root and would vanish with it, so it is copied before the release below.
  char *copy = text ? strdup(text) : nullptr;
  if (!copy) OS_LOG_E("jso_string == NULL");
  json_object_put(root);
  return copy;
}

}  // extern "C"
