// The DS database: where it is, connections, and the device list read from
// its controller and door tables.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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

// How many of the len bytes form whole GB18030 characters: a name longer
// than its buffer comes cut at a byte, which may fall inside a character
// (two or four bytes), and the conversion would refuse the whole name.
size_t gb18030_whole_len(const char *text, size_t len) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  size_t i = 0;
  while (i < len) {
    size_t n = 1;
    if (s[i] >= 0x81 && s[i] <= 0xFE) n = (i + 1 < len && s[i + 1] >= 0x30 && s[i + 1] <= 0x39) ? 4 : 2;
    if (i + n > len) break;
    i += n;
  }
  return i;
}

// The name in UTF-8, cut on a character boundary. A name that is not
// GB18030 text becomes empty (with a log line): the row it names is kept.
void name_to_utf8(const char *name, char *out, int out_size, const char *what, const char *id) {
  out[0] = '\0';
  int len = (int)gb18030_whole_len(name, strlen(name));
  if (len == 0) return;
  if (os_code_convert("GB18030", "utf-8", out, out_size, name, len) <= 0) {
    OS_LOG_COUNT_I("!os_code_convert: %s %s listed without its name", what, id);
    out[0] = '\0';
  }
}

// A row without its key would become a controller without an id or a door
// numbered 0, which receives what is meant for the real door 0.
bool key_missing(int length, const char *what, const char *column, const char *id) {
  if (length >= 0) return false;
  OS_LOG_COUNT_I("%s %s has no %s: skipped", what, id, column);
  return true;
}

// Keys are read into room well beyond any key the objects can hold, so that
// a value filling it shows it was cut rather than passing as a shorter key.
const int kKeyReadSize = 256;

// The key in UTF-8, whole, as the objects hold it (DOOR_SERVER_ID_LEN with
// its terminator). A key cut anywhere would name another controller or door
// (one whose id is the cut text) and take its doors and commands, so a key
// that does not fit whole leaves its row out.
bool key_to_utf8(const char *raw, int raw_len, char out[DOOR_SERVER_ID_LEN], const char *what, const char *column,
                 const char *owner) {
  if (doorserver_key_to_utf8(raw, raw_len, kKeyReadSize, out, DOOR_SERVER_ID_LEN) >= 0) return true;
  OS_LOG_COUNT_I("%s of %s: %s of %d bytes does not fit %d bytes whole: skipped", what, owner, column, raw_len,
                 DOOR_SERVER_ID_LEN - 1);
  return false;
}

// The device list's bounds, as the BTK plugin's: a server's objects hold no
// more controllers, nor doors a controller, and the doors in all keep the
// list's objects under 100 MiB and its text under 16 MiB. Rows are counted
// as they are fetched, read or not; a list past a bound is refused whole.
// Each statement stops one row past its bound, so that a table far past it
// is refused without the driver fetching all of it.
const size_t kMaxControllers = DOOR_SERVER_MAX_CONTROLLERS;
const size_t kMaxDoors = DOOR_SERVER_MAX_DOORS;
const size_t kMaxAllDoors = 65536;

// raw_ids receives each listed controller's DevID as the database holds it:
// its doors are asked for by that value.
bool add_controllers(sqlserver_t *fd, json_object *controllers, std::vector<std::string> *raw_ids) {
  if (!sqlserver_query_begin_rows(fd, kDevQuery, (int64_t)kMaxControllers + 1)) {
    OS_LOG_I("!sqlserver_query_begin");
    return false;
  }
  char dev_id[kKeyReadSize], dev_ip[16], dev_name[256], dev_mac[60], dev_type[120];
  int dev_id_len = -1;
  if (!sqlserver_bind_result(fd, 1, SQLSERVER_TYPE_TEXT, dev_id, sizeof(dev_id), &dev_id_len) ||
      !sqlserver_bind_result(fd, 2, SQLSERVER_TYPE_TEXT, dev_ip, sizeof(dev_ip), NULL) ||
      !sqlserver_bind_result(fd, 3, SQLSERVER_TYPE_TEXT, dev_name, sizeof(dev_name), NULL) ||
      !sqlserver_bind_result(fd, 4, SQLSERVER_TYPE_TEXT, dev_mac, sizeof(dev_mac), NULL) ||
      !sqlserver_bind_result(fd, 5, SQLSERVER_TYPE_TEXT, dev_type, sizeof(dev_type), NULL)) {
    OS_LOG_I("!sqlserver_bind_result");
    sqlserver_query_end(fd);
    return false;
  }
  int r;
  size_t rows = 0;
  // A row with a value that cannot be read is left out like a row without
  // its key; failing the list for it would fail it on every read.
  while ((r = sqlserver_fetch_result(fd)) == 1 || r == -2) {
    if (++rows > kMaxControllers) {
      OS_LOG_E("device list refused: NDr2_Dev holds more than %zu controllers", kMaxControllers);
      sqlserver_query_end(fd);
      return false;
    }
    if (r == -2) {
      OS_LOG_COUNT_I("controller %s cannot be read: skipped", dev_id_len >= 0 ? dev_id : "");
      continue;
    }
    char ctrl_id[DOOR_SERVER_ID_LEN];
    if (key_missing(dev_id_len, "controller", "DevID", dev_ip) ||
        !key_to_utf8(dev_id, dev_id_len, ctrl_id, "controller", "DevID", dev_ip))
      continue;
    char name[kUtf8NameLen];
    name_to_utf8(dev_name, name, sizeof(name), "controller", ctrl_id);
    json_object *ctrl = json_object_new_object();
    if (!ctrl) {
      OS_LOG_F("is_error(jso_ctrl)");
      break;
    }
    json_object_object_add(ctrl, "ctrl_id", json_object_new_string(ctrl_id));
    json_object_object_add(ctrl, "ip", json_object_new_string(dev_ip));
    json_object_object_add(ctrl, "name", json_object_new_string(name));
    json_object_object_add(ctrl, "sn", json_object_new_string(dev_mac));
    json_object_object_add(ctrl, "type", json_object_new_int(atoi(dev_type)));
    json_object_array_add(controllers, ctrl);
    raw_ids->emplace_back(dev_id, (size_t)dev_id_len);
  }
  sqlserver_query_end(fd);
  if (r < 0) {
    // A list cut short by a failed read would look complete to the caller.
    OS_LOG_I("!sqlserver_fetch_result");
    return false;
  }
  return true;
}

// *doors_in_all counts the door rows of the list so far.
bool add_doors(sqlserver_t *fd, json_object *ctrl, const std::string &raw_dev_id, size_t *doors_in_all) {
  const char *dev_id = json_object_get_field_string(ctrl, "ctrl_id");
  if (!sqlserver_bind_param(fd, 1, SQLSERVER_TYPE_TEXT, raw_dev_id.c_str(), 0) ||
      !sqlserver_query_begin_rows(
          fd, kDoorQuery, (int64_t)std::min(kMaxDoors, kMaxAllDoors - std::min(*doors_in_all, kMaxAllDoors)) + 1)) {
    OS_LOG_I("!sqlserver_query_begin");
    return false;
  }
  char door_id[kKeyReadSize], door_name[256];
  int32_t reader_no = 0;
  int door_id_len = -1, reader_no_len = -1;
  if (!sqlserver_bind_result(fd, 1, SQLSERVER_TYPE_TEXT, door_id, sizeof(door_id), &door_id_len) ||
      !sqlserver_bind_result(fd, 2, SQLSERVER_TYPE_TEXT, door_name, sizeof(door_name), NULL) ||
      !sqlserver_bind_result(fd, 3, SQLSERVER_TYPE_INT32, &reader_no, sizeof(reader_no), &reader_no_len)) {
    OS_LOG_I("!sqlserver_bind_result");
    sqlserver_query_end(fd);
    return false;
  }
  json_object *doors = json_object_new_array();
  if (!doors) OS_LOG_F("is_error(jso_doors)");
  json_object_object_add(ctrl, "doors", doors);
  int r;
  size_t rows = 0;
  while ((r = sqlserver_fetch_result(fd)) == 1 || r == -2) {
    if (++rows > kMaxDoors || ++*doors_in_all > kMaxAllDoors) {
      OS_LOG_E("device list refused: controller %s has more than %zu doors, or the list more than %zu", dev_id,
               kMaxDoors, kMaxAllDoors);
      sqlserver_query_end(fd);
      return false;
    }
    if (r == -2) {
      OS_LOG_COUNT_I("door %s of controller %s cannot be read: skipped", door_id_len >= 0 ? door_id : "", dev_id);
      continue;
    }
    char id[DOOR_SERVER_ID_LEN];
    if (key_missing(door_id_len, "door of controller", "DoorID", dev_id) ||
        !key_to_utf8(door_id, door_id_len, id, "door", "DoorID", dev_id) ||
        key_missing(reader_no_len, "door", "ReaderNo", id))
      continue;
    char name[kUtf8NameLen];
    name_to_utf8(door_name, name, sizeof(name), "door", id);
    json_object *door = json_object_new_object();
    if (!door) {
      OS_LOG_F("is_error(jso_door)");
      break;
    }
    json_object_object_add(door, "door_id", json_object_new_string(id));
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
  std::vector<std::string> raw_ids;
  bool ok;
  try {
    ok = add_controllers(fd, controllers, &raw_ids);
  } catch (...) {
    OS_LOG_I("db_get_resource: out of memory");
    sqlserver_query_end(fd);
    json_object_put(root);
    return 0;
  }
  // The door query runs once per controller, after the controller query has
  // ended: a handle runs one query at a time.
  size_t n = ok ? json_object_array_length(controllers) : 0;
  size_t doors_in_all = 0;
  for (size_t i = 0; i < n && ok; i++) {
    json_object *ctrl = json_object_array_get_idx(controllers, i);
    ok = add_doors(fd, ctrl, raw_ids[i], &doors_in_all);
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
