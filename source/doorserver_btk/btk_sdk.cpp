// The soapsdk_* functions: the device list built from the web service, door
// commands and door states.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "btk_internal.h"
#include "doorserver_common.h"
#include "json.h"
#include "zovos.h"

namespace {

json_object *new_or_die(json_object *obj, const char *what) {
  if (obj == NULL) OS_LOG_F("%s", what);
  return obj;
}

void add_string(json_object *obj, const char *key, const char *value, const char *what) {
  json_object_object_add(obj, key, new_or_die(json_object_new_string(value), what));
}

// One controller object with its doors, or NULL when its doors cannot be
// read (the controller is then left out of the list; *over is set when the
// doors would pass the list's bounds, *doors_in_all counts those listed).
// A list names many controllers, each failing alike: counted lines.
json_object *controller_object(const char *host, const btk_controller_data &ctrl, size_t *doors_in_all, bool *over) {
  std::vector<btk_door_data> doors;
  bool present = false;
  size_t named = 0;
  if (web_service_get_door_datas_by_controller_id(host, ctrl.ctrl_id, &doors, &present, BTK_LIST_MAX_DOORS, &named) !=
      0) {
    OS_LOG_COUNT_I("web_service_get_door_datas_by_controller_id faild");
    return NULL;
  }
  if (!present) {
    OS_LOG_COUNT_I("door_data.GetDoorDatasByControllerIDResult == NULL");
    return NULL;
  }
  if (named > BTK_LIST_MAX_DOORS || *doors_in_all + named > BTK_LIST_MAX_ALL_DOORS) {
    OS_LOG_E(
        "device list of %s refused: controller %s names %zu doors, past the bounds of %d a controller and %d in all",
        host, ctrl.ctrl_id, named, BTK_LIST_MAX_DOORS, BTK_LIST_MAX_ALL_DOORS);
    *over = true;
    return NULL;
  }
  *doors_in_all += named;
  json_object *jso_ctrl = new_or_die(json_object_new_object(), "is_error(jso_ctrl)");
  add_string(jso_ctrl, "ctrl_id", ctrl.ctrl_id, "is_error(jso_ctrl)");
  add_string(jso_ctrl, "ip", "", "is_error(jso_ctrl)");
  add_string(jso_ctrl, "name", ctrl.name, "is_error(jso_ctrl)");
  add_string(jso_ctrl, "sn", ctrl.has_no ? std::to_string(ctrl.ctrl_no).c_str() : "", "is_error(jso_ctrl)");
  json_object *jso_doors = new_or_die(json_object_new_array(), "is_error(jso_doors)");
  for (const btk_door_data &door : doors) {
    json_object *jso_door = new_or_die(json_object_new_object(), "is_error(jso_door)");
    add_string(jso_door, "description", door.floor_id, "is_error(jso_door)");
    add_string(jso_door, "name", door.floor_name, "is_error(jso_door)");
    add_string(jso_door, "door_id", door.door_no, "is_error(jso_door)");
    // A door without its number cannot be addressed; -1 makes the list
    // reader pass it over.
    json_object_object_add(
        jso_door, "door_no",
        new_or_die(json_object_new_int(door.has_floor_no ? door.floor_no : -1), "is_error(jso_door)"));
    json_object_array_add(jso_doors, jso_door);
  }
  json_object_object_add(jso_ctrl, "doors", jso_doors);
  return jso_ctrl;
}

const char *remote_action(int type) {
  switch (type) {
    case BTK_DOOR_OPEN:
      return "1";
    case BTK_DOOR_CLOSE:
      return "3";
    case BTK_DOOR_KEEPOPEN:
      return "2";
    case BTK_DOOR_RESTORE:
      return "4";
    default:
      return NULL;
  }
}

bool web_service_control_door(const char *host, const char *ctrl_id, int door_no, const char *action) {
  if (host == NULL || ctrl_id == NULL || action == NULL) {
    OS_LOG_I("srv_ip == NULL || ctrl_id == NULL || remote_action == NULL");
    return false;
  }
  int result = -1;
  if (web_service_remote_open(host, ctrl_id, door_no, action, &result) != 0) {
    OS_LOG_I("web_service_remote_open is failed!");
    return false;
  }
  if (result != 1) {
    OS_LOG_I("FALSE == *result.AddRemoteOpenResult");
    return false;
  }
  return true;
}

// What the restore thread needs, copied: the server may be gone by then.
struct soap_ctrl_data {
  char ip[16];
  char ctrl_id[64];
  int32_t door_no;
  int32_t type;
  int32_t reserved;
};

void *soapsdk_control_thr(void *arg) {
  auto *data = static_cast<soap_ctrl_data *>(arg);
  os_sleep(500);
  if (!soapsdk_control(data->ip, data->ctrl_id, data->door_no, data->type))
    OS_LOG_I("!soapsdk_control soapsdk_control");
  free(data);
  return NULL;
}

}  // namespace

extern "C" {

ZOVBTK_API int soapsdk_startup(void) {
  return 1;
}

ZOVBTK_API int soapsdk_get_resource(const char *server_id, const char *host, char **res, int *size) {
  if (host == NULL) {
    OS_LOG_I("ip == NULL");
    return 0;
  }
  if (res == NULL || size == NULL) {
    OS_LOG_I("res == NULL || size == NULL");
    return 0;
  }
  std::vector<btk_controller_data> ctrls;
  bool present = false;
  try {
    size_t named = 0;
    if (web_service_get_controller_datas(host, &ctrls, &present, BTK_LIST_MAX_CONTROLLERS, &named) != 0) {
      OS_LOG_I("web_service_get_controller_datas faild");
      return 0;
    }
    if (!present) {
      OS_LOG_I("controller_data_response == NULL");
      return 0;
    }
    if (named > BTK_LIST_MAX_CONTROLLERS) {
      OS_LOG_E("device list of %s refused: it names %zu controllers, more than %d", host, named,
               BTK_LIST_MAX_CONTROLLERS);
      return 0;
    }
    json_object *jso_ctrls = NULL;
    json_object *root = doorserver_devlist_new(server_id, 0, &jso_ctrls);
    if (root == NULL) {
      OS_LOG_I("is_error(jso_root || jso_root == NULL)");
      return 0;
    }
    size_t doors_in_all = 0;
    bool over = false;
    for (const btk_controller_data &ctrl : ctrls) {
      json_object *jso_ctrl = controller_object(host, ctrl, &doors_in_all, &over);
      if (over) {
        json_object_put(root);
        return 0;
      }
      if (jso_ctrl != NULL) json_object_array_add(jso_ctrls, jso_ctrl);
    }
    char *text = doorserver_devlist_finish(root);
    if (text == NULL) {
      OS_LOG_I("jso_string == NULL");
      return 0;
    }
    *res = text;
    *size = (int)strlen(text);
    return 1;
  } catch (...) {
    OS_LOG_I("soapsdk_get_resource: exception");
    return 0;
  }
}

ZOVBTK_API int soapsdk_resource_release(char *res) {
  if (res == NULL) {
    OS_LOG_I("res == NULL");
    return 0;
  }
  return doorserver_resource_release(res);
}

ZOVBTK_API int soapsdk_control(const char *host, const char *ctrl_id, int door_no, int type) {
  if (host == NULL || ctrl_id == NULL || door_no < 0) {
    OS_LOG_I("srv_ip == NULL || crl_id == NULL || door_no < 0");
    return 0;
  }
  switch (type) {
    case BTK_DOOR_OPEN:
      if (!web_service_control_door(host, ctrl_id, door_no, remote_action(type))) {
        OS_LOG_I("!web_service_control_door BTK_DOOR_OPEN");
        return 0;
      }
      return 1;
    case BTK_DOOR_KEEPOPEN:
      if (!web_service_control_door(host, ctrl_id, door_no, remote_action(type))) {
        OS_LOG_I("!web_service_control_door BTK_DOOR_KEEPOPEN faild");
        return 0;
      }
      return 1;
    case BTK_DOOR_RESTORE:
      if (!web_service_control_door(host, ctrl_id, door_no, remote_action(type))) {
        OS_LOG_I("web_service_control_door faild BTK_DOOR_RESTORE");
        return 0;
      }
      return 1;
    case BTK_DOOR_CLOSE: {
      if (!web_service_control_door(host, ctrl_id, door_no, remote_action(type))) {
        OS_LOG_I("!web_service_control_door BTK_DOOR_CLOSE");
        return 0;
      }
      auto *data = static_cast<soap_ctrl_data *>(calloc(1, sizeof(soap_ctrl_data)));
      if (data == NULL) {
        OS_LOG_F("soap_ctrl_data == NULL");
        return 0;
      }
      doorserver_copy_text(data->ip, sizeof(data->ip), host);
      doorserver_copy_text(data->ctrl_id, sizeof(data->ctrl_id), ctrl_id);
      data->door_no = door_no;
      data->type = BTK_DOOR_RESTORE;
      os_thread_t thread = 0;
      if (!os_thread_create(&thread, 0, soapsdk_control_thr, data)) {
        OS_LOG_I("!os_thread_create(&s_soapsdk_control_thr, 0, soapsdk_control_thr, NULL)");
        free(data);
        return 0;
      }
      os_thread_detach(thread);
      return 1;
    }
    default:
      return 1;
  }
}

ZOVBTK_API int soapsdk_get_door_status(const char *host, const char *ctrl_id, int door_no, int *online) {
  if (host == NULL || ctrl_id == NULL) {
    OS_LOG_I("svr_ip == NULL || ctrl_id == NULL");
    return -1;
  }
  int ignored = -1;
  if (online == NULL) online = &ignored;
  char device_id[96];
  snprintf(device_id, sizeof(device_id), "%s00%d", ctrl_id, door_no);
  char text[BTK_TEXT_LEN];
  bool present = false;
  if (web_service_get_device_status_by_device_id(host, device_id, text, sizeof(text), &present) != 0) {
    OS_LOG_COUNT_I("web_service_get_device_status_by_device_id faild");
    *online = 0;
    return -1;
  }
  if (!present) {
    *online = 0;
    return -1;
  }
  // The state text is read by position: 36 tells whether the controller is
  // online, 18 the door's state.
  size_t len = strlen(text);
  if (len <= 36 || text[36] != '1') {
    *online = 0;
    return -1;
  }
  if (len > 18 && text[18] == '2') {
    *online = 1;
    return 0;
  }
  if (len > 18 && text[18] == '1') {
    *online = 1;
    return 1;
  }
  return -1;
}

}  // extern "C"
