/*
 * plugin_libs - the table of plugin libraries that the alarm, door and
 * lockgate modules load by name from libs_config.json.
 *
 * Each module owns one static table of MAX_LIB_NUM slots indexed by plugin
 * type (0..49). Libraries are loaded from the module's folder only (see
 * os_lib_load) and stay loaded until the process ends. The three modules
 * differ in their array key, entry-point names, log texts, and in how they
 * treat a missing array, a duplicate type and a missing name; the kind
 * selects those rules.
 *
 * The tables are written only during the module's start-up and read without
 * a lock afterwards.
 */
#ifndef PLUGIN_LIBS_H
#define PLUGIN_LIBS_H

#define MAX_LIB_NUM 50

#ifdef __cplusplus
extern "C" {
#endif

typedef enum plugin_kind { PLUGIN_KIND_ALARM = 0, PLUGIN_KIND_DOOR = 1, PLUGIN_KIND_LOCKGATE = 2 } plugin_kind_t;

struct alarm_host;
struct door_host;
struct lockgate_server;

/* Each kind's factory keeps the type the plugins define it with: a call
 * through a pointer of another function type is undefined, and clang's
 * -fsanitize=function stops the process on it. */
typedef union plugin_create {
  struct alarm_host *(*alarm)(void);         /* create_host */
  struct door_host *(*door)(void);           /* create_host */
  struct lockgate_server *(*lockgate)(void); /* create_lockgate_server */
} plugin_create_t;

typedef struct plugin_lib {
  void *lib;          /* NULL marks a free slot */
  plugin_kind_t kind; /* the kind it was loaded as: the member of create set */
  plugin_create_t create;
  int (*init_func)(void);   /* init_lib / init_lockgate_lib */
  int (*uninit_func)(void); /* alarm plugins only; optional */
} plugin_lib_t;

/* Reads <module_dir>libs_config.json and loads every entry of the kind's
 * array into the table. 1: start-up goes on; 0: the module's start-up fails. */
int plugin_libs_add_all(plugin_lib_t *table, plugin_kind_t kind, const char *module_dir);

/* Loads one library into slot `type`. 1 on success; on failure the slot is
 * left as it was (empty, or holding the library loaded before). */
int plugin_libs_add(plugin_lib_t *table, plugin_kind_t kind, const char *module_dir, int type, const char *name);

/* Calls the factory of slot `type` through its kind's type; NULL for a bad
 * type, an empty slot, a slot loaded as another kind or a factory that gives
 * NULL. */
void *plugin_libs_create(plugin_lib_t *table, plugin_kind_t kind, int type);

/* Calls every loaded library's uninit_func; libraries stay loaded. Returns 1. */
int plugin_libs_uninit(plugin_lib_t *table);

#ifdef __cplusplus
}
#endif

#endif
