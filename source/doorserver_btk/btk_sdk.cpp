// The soapsdk_* functions: the device list built from the web service, door
// commands and door states.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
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

// Commands on one door (host, controller, door) go out one at a time, in
// the order they were taken. A close's restore, sent later on a thread of
// its own, is called off by any command on the door after the close: sent
// after a keep-open or an open, it would undo it.
struct door_order {
  std::mutex mu;
  // Counts the commands the service took for the door; a restore goes out
  // only while its close is the last of them.
  uint64_t taken = 0;
  // The callers and restores that use the entry; it goes when none does.
  int users = 0;
};

// Never destroyed: a restore's thread may outlive static destruction.
std::mutex &s_doors_mu = *new std::mutex;
std::map<std::string, door_order *> &s_doors = *new std::map<std::string, door_order *>;

std::string door_key(const char *host, const char *ctrl_id, int door_no) {
  return std::string(host) + '\n' + ctrl_id + '\n' + std::to_string(door_no);
}

door_order *use_door(const std::string &key) {
  std::lock_guard<std::mutex> g(s_doors_mu);
  door_order *&d = s_doors[key];
  if (d == NULL) d = new door_order;
  d->users++;
  return d;
}

void leave_door(const std::string &key, door_order *d) {
  std::lock_guard<std::mutex> g(s_doors_mu);
  if (--d->users > 0) return;
  s_doors.erase(key);
  delete d;
}

// A restore that fails is tried again this many times in all, this far
// apart; a close is followed by its restore this long after it.
const int kRestoreTries = 3;
const int kRestoreDelayMs = 500;

// What the restore thread needs, copied: the server may be gone by then.
struct restore_job {
  std::string host, ctrl_id, key;
  int door_no;
  door_order *door;
  uint64_t close;
};

void *restore_thread(void *arg) {
  std::unique_ptr<restore_job> job(static_cast<restore_job *>(arg));
  const char *host = job->host.c_str(), *ctrl_id = job->ctrl_id.c_str();
  bool restored = false, called_off = false;
  int tries = 0;
  while (tries < kRestoreTries && !restored && !called_off) {
    os_sleep(kRestoreDelayMs);
    std::lock_guard<std::mutex> g(job->door->mu);
    called_off = job->door->taken != job->close;
    if (!called_off) {
      tries++;
      restored = web_service_control_door(host, ctrl_id, job->door_no, remote_action(BTK_DOOR_RESTORE));
    }
  }
  if (called_off)
    OS_LOG_I("restore of door %d of controller %s at %s called off: a newer command was sent", job->door_no, ctrl_id,
             host);
  else if (!restored)
    OS_LOG_E("door %d of controller %s at %s left closed: its restore failed %d times", job->door_no, ctrl_id, host,
             tries);
  leave_door(job->key, job->door);
  return NULL;
}

// Sends a command on a door, in the door's order; a close leaves its
// restore pending. 1 when the service took the command.
int control(const char *host, const char *ctrl_id, int door_no, int type) {
  const char *const kFailed[] = {
      NULL, "!web_service_control_door BTK_DOOR_OPEN", "!web_service_control_door BTK_DOOR_CLOSE",
      "!web_service_control_door BTK_DOOR_KEEPOPEN faild", "web_service_control_door faild BTK_DOOR_RESTORE"};
  const std::string key = door_key(host, ctrl_id, door_no);
  door_order *door = use_door(key);
  std::unique_lock<std::mutex> g(door->mu);
  // Only a command the service took stands over a pending restore: after a
  // refused open the door is still in the close's mode.
  if (!web_service_control_door(host, ctrl_id, door_no, remote_action(type))) {
    OS_LOG_I("%s: door %d of controller %s at %s", kFailed[type], door_no, ctrl_id, host);
    g.unlock();
    leave_door(key, door);
    return 0;
  }
  const uint64_t taken = ++door->taken;
  if (type != BTK_DOOR_CLOSE) {
    g.unlock();
    leave_door(key, door);
    return 1;
  }
  // The entry stays in use by the restore until it went or was called off.
  restore_job *job = NULL;
  try {
    job = new restore_job{host, ctrl_id, key, door_no, door, taken};
  } catch (...) {
  }
  g.unlock();
  os_thread_t thread = 0;
  if (job == NULL || !os_thread_create(&thread, 0, restore_thread, job)) {
    OS_LOG_E("door %d of controller %s at %s left closed: no thread for its restore", door_no, ctrl_id, host);
    delete job;
    leave_door(key, door);
    return 0;
  }
  os_thread_detach(thread);
  return 1;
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
  if (type != BTK_DOOR_OPEN && type != BTK_DOOR_CLOSE && type != BTK_DOOR_KEEPOPEN && type != BTK_DOOR_RESTORE)
    return 1;
  try {
    return control(host, ctrl_id, door_no, type);
  } catch (...) {
    OS_LOG_E("soapsdk_control: out of memory");
    return 0;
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
