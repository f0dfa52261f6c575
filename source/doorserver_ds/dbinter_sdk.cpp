// The DS database: where it is, connections, and the device list read from
// its controller and door tables.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "doorserver_common.h"
#include "ds_internal.h"
#include "json.h"
#include "zovos.h"

namespace {

const char kDevQuery[] = "select DevID, DevIP, DevName, DevMacAddr, DevType from NDr2_Dev";
// The controller's id goes in as a parameter, never into the text.
const char kDoorQuery[] = "select DoorID, DoorName, ReaderNo from NDr2_Door  where DevID = ?";

// A name of 256 bytes in the national code page may grow by half in UTF-8
// (two bytes become three); the device list carries it whole.
const int kUtf8NameLen = 256 * 3 / 2 + 4;

// The name in UTF-8; false when the bytes are not GB18030 text. An empty
// name stays empty.
bool name_to_utf8(const char *name, char *out, int out_size) {
  out[0] = '\0';
  int len = (int)strlen(name);
  if (len == 0) return true;
  return os_code_convert("GB18030", "utf-8", out, out_size, name, len) > 0;
}

bool add_controllers(sqlserver_t *fd, json_object *controllers) {
  if (!sqlserver_query_begin(fd, kDevQuery)) {
    OS_LOG_I("!sqlserver_query_begin");
    return false;
  }
  char dev_id[60], dev_ip[16], dev_name[256], dev_mac[60], dev_type[120];
  if (!sqlserver_bind_result(fd, 1, SQLSERVER_TYPE_TEXT, dev_id, sizeof(dev_id), NULL) ||
      !sqlserver_bind_result(fd, 2, SQLSERVER_TYPE_TEXT, dev_ip, sizeof(dev_ip), NULL) ||
      !sqlserver_bind_result(fd, 3, SQLSERVER_TYPE_TEXT, dev_name, sizeof(dev_name), NULL) ||
      !sqlserver_bind_result(fd, 4, SQLSERVER_TYPE_TEXT, dev_mac, sizeof(dev_mac), NULL) ||
      !sqlserver_bind_result(fd, 5, SQLSERVER_TYPE_TEXT, dev_type, sizeof(dev_type), NULL)) {
    OS_LOG_I("!sqlserver_bind_result");
    sqlserver_query_end(fd);
    return false;
  }
  int r;
  while ((r = sqlserver_fetch_result(fd)) == 1) {
    char name[kUtf8NameLen];
    if (!name_to_utf8(dev_name, name, sizeof(name))) {
      OS_LOG_I("!os_code_convert");
      continue;
    }
    json_object *ctrl = json_object_new_object();
    if (!ctrl) {
      OS_LOG_F("is_error(jso_ctrl)");
      break;
    }
    json_object_object_add(ctrl, "ctrl_id", json_object_new_string(dev_id));
    json_object_object_add(ctrl, "ip", json_object_new_string(dev_ip));
    json_object_object_add(ctrl, "name", json_object_new_string(name));
    json_object_object_add(ctrl, "sn", json_object_new_string(dev_mac));
    json_object_object_add(ctrl, "type", json_object_new_int(atoi(dev_type)));
    json_object_array_add(controllers, ctrl);
  }
  sqlserver_query_end(fd);
  if (r < 0) {
    // A list cut short by a failed read would look complete to the caller.
    OS_LOG_I("!sqlserver_fetch_result");
    return false;
  }
  return true;
}

bool add_doors(sqlserver_t *fd, json_object *ctrl, const char *dev_id) {
  if (!sqlserver_bind_param(fd, 1, SQLSERVER_TYPE_TEXT, dev_id, 0) || !sqlserver_query_begin(fd, kDoorQuery)) {
    OS_LOG_I("!sqlserver_query_begin");
    return false;
  }
  char door_id[60], door_name[256];
  int32_t reader_no = 0;
  if (!sqlserver_bind_result(fd, 1, SQLSERVER_TYPE_TEXT, door_id, sizeof(door_id), NULL) ||
      !sqlserver_bind_result(fd, 2, SQLSERVER_TYPE_TEXT, door_name, sizeof(door_name), NULL) ||
      !sqlserver_bind_result(fd, 3, SQLSERVER_TYPE_INT32, &reader_no, sizeof(reader_no), NULL)) {
    OS_LOG_I("!sqlserver_bind_result");
    sqlserver_query_end(fd);
    return false;
  }
  json_object *doors = json_object_new_array();
  if (!doors) OS_LOG_F("is_error(jso_doors)");
  json_object_object_add(ctrl, "doors", doors);
  int r;
  while ((r = sqlserver_fetch_result(fd)) == 1) {
    char name[kUtf8NameLen];
    if (!name_to_utf8(door_name, name, sizeof(name))) {
      OS_LOG_I("!os_code_convert");
      continue;
    }
    json_object *door = json_object_new_object();
    if (!door) {
      OS_LOG_F("is_error(jso_door)");
      break;
    }
    json_object_object_add(door, "door_id", json_object_new_string(door_id));
    json_object_object_add(door, "name", json_object_new_string(name));
    json_object_object_add(door, "door_no", json_object_new_int(reader_no));
    json_object_array_add(doors, door);
  }
  sqlserver_query_end(fd);
  if (r < 0) {
    OS_LOG_I("!sqlserver_fetch_result");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

ZOVDS_API int db_startup(const char *database, const char *ip, uint16_t port, const char *dsn, const char *user,
                         const char *password) {
  if (dsn == NULL) {
    OS_LOG_I("dsn == NULL");
    return 0;
  }
  if (ip == NULL) {
    OS_LOG_I("ip == NULL");
    return 0;
  }
  if (database == NULL) {
    OS_LOG_I("database == NULL");
    return 0;
  }
  if (user == NULL) {
    OS_LOG_I("user == NULL");
    return 0;
  }
  if (password == NULL) {
    OS_LOG_I("pwd == NULL");
    return 0;
  }
  return sqlserver_startup(dsn, ip, port, database, user, password) ? 1 : 0;
}

ZOVDS_API sqlserver_t *db_create_connect(const char *dsn, const char *user, const char *password) {
  sqlserver_t *db = sqlserver_create(dsn, user, password);
  if (db == NULL) {
    OS_LOG_I("db == NULL");
    return NULL;
  }
  if (!sqlserver_connect(db)) {
    OS_LOG_I("!sqlserver_connect(db)");
    sqlserver_destroy(db);
    return NULL;
  }
  return db;
}

ZOVDS_API int db_get_resource(const char *server_id, sqlserver_t *fd, char **res, int *size) {
  if (fd == NULL || server_id == NULL || res == NULL || size == NULL) {
    OS_LOG_I("fd == NULL || server_id == NULL");
    return 0;
  }
  json_object *controllers = NULL;
  json_object *root = doorserver_devlist_new(server_id, 0, &controllers);
  if (root == NULL) return 0;
  bool ok = add_controllers(fd, controllers);
  // The door query runs once per controller, after the controller query has
  // ended: a handle runs one query at a time.
  size_t n = ok ? json_object_array_length(controllers) : 0;
  for (size_t i = 0; i < n && ok; i++) {
    json_object *ctrl = json_object_array_get_idx(controllers, i);
    ok = add_doors(fd, ctrl, json_object_get_field_string(ctrl, "ctrl_id"));
  }
  if (!ok) {
    json_object_put(root);
    return 0;
  }
  char *text = doorserver_devlist_finish(root);
  if (text == NULL) return 0;
  *res = text;
  *size = (int)strlen(text) + 1;
  return 1;
}

ZOVDS_API int db_resource_release(char *res) {
  if (res == NULL) {
    OS_LOG_I("res == NULL");
    return 0;
  }
  free(res);
  return 1;
}

ZOVDS_API int db_connect_release(sqlserver_t *fd) {
  if (fd == NULL) return 0;
  sqlserver_destroy(fd);
  return 1;
}

}  // extern "C"
