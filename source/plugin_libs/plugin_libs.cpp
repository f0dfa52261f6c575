/*
 * Loads the alarm, door and lockgate plugins listed in libs_config.json into a table owned by the
 * caller, and makes their objects from it. plugin_libs_add_all reads the list and sends each
 * element through add_element to plugin_libs_add, which loads the library, looks up its entry
 * points, runs its initialiser and only then fills the slot numbered by type. plugin_libs_create
 * later calls the creator kept in that slot, and plugin_libs_uninit runs the uninitialisers. The
 * table must start zeroed, since a non-null lib marks a slot as taken. No lock guards it, so
 * filling a table must not overlap with other use of it.
 */
#include "plugin_libs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "json.h"
#include "zovos.h"

namespace {

struct KindRules {
  const char *array_key;
  const char *create_symbol;
  const char *init_symbol;
  const char *uninit_symbol;  // NULL: not looked up
};

// Indexed by plugin_kind_t, so the rows must keep the order of the enum's values.
const KindRules kRules[] = {
    {"alarm_libs", "create_host", "init_lib", "uninit_lib"},
    {"door_libs", "create_host", "init_lib", nullptr},
    {"lockgate_libs", "create_lockgate_server", "init_lockgate_lib", nullptr},
};

// Must pass before kRules[kind] is read, as the kind is used there as a bare index.
bool valid_kind(plugin_kind_t kind) {
  return kind >= PLUGIN_KIND_ALARM && kind <= PLUGIN_KIND_LOCKGATE;
}

void log_bad_type(plugin_kind_t kind, int type) {
  if (kind == PLUGIN_KIND_LOCKGATE)
    OS_LOG_E("type < 0 || type(%d) >= MAX_LIB_NUM", type);
  else if (kind == PLUGIN_KIND_DOOR)
    OS_LOG_E("type < 0 || type >= MAX_LIB_NUM");
  else
    OS_LOG_E("alarm plugin type %d out of range", type);
}

// One array element: the per-kind checks before the library is loaded.
void add_element(plugin_lib_t *table, plugin_kind_t kind, const char *dir, json_object *elem) {
  bool is_object = elem && json_object_is_type(elem, json_type_object);
  // An element that is no object, or has no type, gets -1, which plugin_libs_add refuses as out of
  // range.
  int type = is_object ? json_object_get_field_int(elem, "type", -1) : -1;
  const char *name = is_object ? json_object_get_field_string(elem, "name") : nullptr;
  switch (kind) {
    case PLUGIN_KIND_ALARM:
      // Alarm elements have no checks of their own: a malformed one goes on as type -1 and is
      // refused and logged by plugin_libs_add.
      if (plugin_libs_add(table, kind, dir, type, name))
        OS_LOG_I("Alarm bussiness support type (%d, %s)", type, name ? name : "(null)");
      else
        OS_LOG_E("!alarm_bussiness_add_lib(%d, %s)", type, name ? name : "(null)");
      break;
    case PLUGIN_KIND_DOOR:
      if (!is_object) {
        OS_LOG_E("video_lib == NULL");
        return;
      }
      if (!name) {
        OS_LOG_E("name == NULL");
        return;
      }
      if (plugin_libs_add(table, kind, dir, type, name))
        OS_LOG_I("Door control bussiness support type (%d, %s)", type, name);
      else
        OS_LOG_E("!door_bussiness_add_lib(%d, %s)", type, name);
      break;
    case PLUGIN_KIND_LOCKGATE:
      if (!is_object) {
        OS_LOG_E("video_lib == NULL");
        return;
      }
      if (type == -1) {
        OS_LOG_E("type == -1");
        return;
      }
      if (!name) {
        OS_LOG_E("name == NULL");
        return;
      }
      if (!plugin_libs_add(table, kind, dir, type, name)) {
        OS_LOG_E("!lockgate_bussiness_add_lib(%d, %s)", type, name);
        // The range is tested again because the add may have failed for that very reason, and the
        // table must not be indexed then.
        if (type >= 0 && type < MAX_LIB_NUM && table[type].lib)
          OS_LOG_I("lockgate type %d keeps the library loaded before", type);
      }
      break;
  }
}

}  // namespace

extern "C" {

// The result tells whether the configuration was usable, not whether plugins loaded: a list whose
// every library fails still gives 1. A missing file, or one that cannot be parsed, gives 0 for all
// three kinds.
int plugin_libs_add_all(plugin_lib_t *table, plugin_kind_t kind, const char *module_dir) {
  if (!table || !valid_kind(kind) || !module_dir) return 0;
  // The name is appended as it is, so module_dir must end with a separator: "/srv/mod/" gives
  // "/srv/mod/libs_config.json".
  std::string path = std::string(module_dir) + "libs_config.json";
  json_object *jso_libs = json_object_from_file_ex(path.c_str());
  if (is_error(jso_libs)) {
    OS_LOG_E("is_error(jso_libs)");
    return 0;
  }
  json_object *arr = nullptr;
  // json-c gives a JSON null as nullptr: only a missing key is absent.
  bool present = json_object_object_get_ex(jso_libs, kRules[kind].array_key, &arr);
  bool is_array = present && json_object_is_type(arr, json_type_array);
  int result = 1;
  // The kinds differ in strictness. Door needs the key to be present, lockgate needs a list with
  // at least one element, and alarm accepts even a missing key, which loads nothing and logs
  // nothing. The lockgate test must precede the general shape test, which would leave result at 1.
  if (kind == PLUGIN_KIND_DOOR && !present) {
    OS_LOG_E("mj_libs == NULL");
    result = 0;
  } else if (kind == PLUGIN_KIND_LOCKGATE && !is_array) {
    OS_LOG_E("NULL == lockgate_libs || !json_object_is_type(lockgate_libs, json_type_array)");
    result = 0;
  } else if (present && !is_array) {
    // A slip of the shape (null, or an object where a list belongs) loads
    // nothing and is said, but the module still starts: its routes answer,
    // and a site upgraded with such a file keeps them.
    OS_LOG_E(
        "libs_config.json %s refused: it is %s, not a list of objects (\"type\" and \"name\"); no %s plugin is "
        "loaded",
        kRules[kind].array_key, arr ? json_type_to_name(json_object_get_type(arr)) : "null",
        kind == PLUGIN_KIND_ALARM ? "alarm" : "door");
  } else if (kind == PLUGIN_KIND_LOCKGATE && json_object_array_length(arr) == 0) {
    OS_LOG_E("json_object_array_length <= 0!");
    result = 0;
  } else if (is_array) {
    size_t n = json_object_array_length(arr);
    // A failing element is logged and the rest are still tried.
    for (size_t i = 0; i < n; i++) add_element(table, kind, module_dir, json_object_array_get_idx(arr, i));
  }
  // arr belongs to this tree, so the tree is released only after the last element has been
  // handled.
  json_object_put(jso_libs);
  return result;
}

// Everything is gathered in a local entry and copied to the table as the last step, so a failure
// at any point leaves the slot as it was. Failures after the load also unload the library.
int plugin_libs_add(plugin_lib_t *table, plugin_kind_t kind, const char *module_dir, int type, const char *name) {
  if (!table || !valid_kind(kind)) return 0;
  if (type < 0 || type >= MAX_LIB_NUM) {
    log_bad_type(kind, type);
    return 0;
  }
  plugin_lib_t &slot = table[type];
  // Alarm and door: the first entry of a type wins. Lockgate: a later entry
  // of the same type takes the slot, but only once it has loaded and
  // initialised: a broken entry never costs the type its working library.
  if (kind != PLUGIN_KIND_LOCKGATE && slot.lib) {
    if (kind == PLUGIN_KIND_DOOR)
      OS_LOG_E("s_libs[type].lib != NULL");
    else
      OS_LOG_E("alarm plugin type %d already loaded", type);
    return 0;
  }
  if (!name) {
    OS_LOG_E("filename == NULL");
    return 0;
  }
  // Cleared so that the number logged does not stem from an earlier call, and saved right after
  // the load because logging may change it.
  errno = 0;
  void *lib = os_lib_load(module_dir, name);
  if (!lib) {
    int err = errno;
    OS_LOG_E("errno:%d:%s", err, name);
    fprintf(stderr, "err: cannot load %s\n", name);
    return 0;
  }
  const KindRules &r = kRules[kind];
  // Zeroed so that uninit_func stays null for kinds without such a symbol; plugin_libs_uninit
  // skips those.
  plugin_lib_t loaded{};
  void *create = os_lib_symbol(lib, r.create_symbol);
  void *init = os_lib_symbol(lib, r.init_symbol);
  if (!create || !init) {
    if (kind == PLUGIN_KIND_DOOR)
      OS_LOG_E(!create ? "s_libs[type].create_host == NULL" : "s_libs[type].init_func == NULL");
    else
      OS_LOG_E("%s: entry point %s missing", name, !create ? r.create_symbol : r.init_symbol);
    os_lib_unload(lib);
    return 0;
  }
  loaded.kind = kind;
  // The member set here is the one plugin_libs_create calls for the same kind.
  switch (kind) {
    case PLUGIN_KIND_ALARM:
      loaded.create.alarm = reinterpret_cast<alarm_host *(*)(void)>(create);
      break;
    case PLUGIN_KIND_DOOR:
      loaded.create.door = reinterpret_cast<door_host *(*)(void)>(create);
      break;
    case PLUGIN_KIND_LOCKGATE:
      loaded.create.lockgate = reinterpret_cast<lockgate_server *(*)(void)>(create);
      break;
  }
  loaded.init_func = reinterpret_cast<int (*)(void)>(init);
  // Unlike the other two entry points, a missing uninitialiser is only logged and the plugin is
  // still used.
  if (r.uninit_symbol) {
    loaded.uninit_func = reinterpret_cast<int (*)(void)>(os_lib_symbol(lib, r.uninit_symbol));
    if (!loaded.uninit_func) OS_LOG_E("s_libs[%d].uninit_func == NULL", type);
  }
  // Plugins report success with nonzero; 0 rejects the library.
  if (!loaded.init_func()) {
    if (kind == PLUGIN_KIND_ALARM)
      OS_LOG_E("!s_libs[%d].init_func()", type);
    else if (kind == PLUGIN_KIND_DOOR)
      OS_LOG_E("!s_libs[type].init_func()");
    else
      OS_LOG_E("!s_libs[%d].init_lockgate_lib()", type);
    os_lib_unload(lib);
    return 0;
  }
  // The handle goes in last: a slot counts as taken only after a successful
  // initialiser.
  loaded.lib = lib;
  slot = loaded;
  return 1;
}

// Gives the new object as a bare pointer that the caller must cast back to the type of its kind:
// alarm_host, door_host or lockgate_server. Null means a bad argument, an empty slot, or that the
// plugin's own creator returned null.
void *plugin_libs_create(plugin_lib_t *table, plugin_kind_t kind, int type) {
  if (!table || !valid_kind(kind)) return nullptr;
  if (type < 0 || type >= MAX_LIB_NUM) {
    log_bad_type(kind, type);
    return nullptr;
  }
  const plugin_lib_t &slot = table[type];
  // The kind is compared as well, since calling another kind's creator would give an object of the
  // wrong type.
  if (!slot.lib || slot.kind != kind) {
    if (kind == PLUGIN_KIND_DOOR)
      OS_LOG_E("s_libs[type].create_host == NULL");
    else if (kind == PLUGIN_KIND_LOCKGATE)
      OS_LOG_I("s_lockgate_libs[%d].create_lockgate_server == NULL", type);
    else
      OS_LOG_E("alarm plugin type %d not loaded", type);
    return nullptr;
  }
  switch (kind) {
    case PLUGIN_KIND_ALARM:
      return slot.create.alarm();
    case PLUGIN_KIND_DOOR:
      return slot.create.door();
    case PLUGIN_KIND_LOCKGATE:
      return slot.create.lockgate();
  }
  return nullptr;
}

// Returns 1 in every case; a plugin that fails to shut down is logged and the remaining ones still
// get their turn. Slots keep their libraries loaded.
int plugin_libs_uninit(plugin_lib_t *table) {
  if (!table) return 1;
  for (int i = 0; i < MAX_LIB_NUM; i++) {
    if (table[i].lib && table[i].uninit_func && !table[i].uninit_func()) OS_LOG_E("s_libs[%d].uninit_func() failed", i);
  }
  return 1;
}

}  // extern "C"
