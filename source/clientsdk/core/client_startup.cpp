// Library start-up and library-wide settings.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "client_modules.h"
#include "client_player.h"
#include "ev_opt.h"

namespace {

// Brings the client library up and keeps the library-wide settings that its other modules read
// through small getters. Start-up runs in a fixed order: the OS layer, the ms layer, the local id,
// a table of module steps, the message list, the event functions, the event hub and a table of
// late steps. s_started is set after the last of these, so a failed start-up leaves it false and
// the next call runs the sequence again from the top. The numeric settings are atomics, while the
// local id is text and is written under s_local_id_mu.
std::atomic<bool> s_started{false};
std::atomic<int> s_max_client_num{4096};
std::atomic<int> s_wait_time{10000};
std::atomic<int> s_display_device_num{0};
std::atomic<uint16_t> s_user_level{0};
std::mutex s_local_id_mu;
char s_local_id[MP_MAX_DEVID_LEN];
void *s_zovstream = nullptr;
void *s_sa_encrypt_one_frame = nullptr;

// The function's own address tells os_module_dir which module's folder to search. Calling it again
// after a success returns at once, so a repeated start-up does not load the library twice.
int load_zovstream_dll() {
  if (s_zovstream != nullptr) return 1;
  char dir[1024];
  if (os_module_dir(reinterpret_cast<const void *>(&load_zovstream_dll), dir, sizeof dir) <= 0) return 0;
  void *lib = os_lib_load_optional(dir, "zovstream");
  if (lib == nullptr) {
    OS_LOG_I("zovstream.dll == NULL");
    return 0;
  }
  void *entry = os_lib_symbol(lib, "SA_EncryptOneFrame");
  if (entry == nullptr) {
    OS_LOG_E("SA_EncryptOneFrame == NULL");
    // Unloaded with s_zovstream still null, so a later start-up tries again from the beginning.
    os_lib_unload(lib);
    return 0;
  }
  // Both pointers are set only once the entry is found: a non-null s_zovstream means
  // s_sa_encrypt_one_frame is usable too.
  s_zovstream = lib;
  s_sa_encrypt_one_frame = entry;
  return 1;
}

// The login timer (a login not answered is asked again after 10 ticks) and
// the event hub's check timer (a condition not renewed ends after 60 ticks)
// tick once a second. A test that reaches them in a program sharing the
// library sets ZOV_TEST_CLIENT_TIMER_MS="<login ms>,<check ms>" (each
// 1..3,600,000) before the first start-up; it is read then, kept out of the
// library's interface, and read only by a build with tests
// (ZOV_TEST_SETTINGS).
void apply_test_periods() {
#ifdef ZOV_TEST_SETTINGS
  const char *v = getenv("ZOV_TEST_CLIENT_TIMER_MS");
  if (v == nullptr) return;
  char *end = nullptr;
  long login = strtol(v, &end, 10);
  // The first number must have digits and end right at the comma. "200,500" gives login 200 and
  // check 500; "200" alone or "200,500x" changes neither period.
  if (end == v || *end != ',') return;
  const char *second = end + 1;
  long check = strtol(second, &end, 10);
  if (end == second || *end != 0) return;
  // Checked while still long, before the casts to int: strtol returns LONG_MAX for a number too
  // large, and the upper bound refuses it.
  if (login < 1 || login > 3600000 || check < 1 || check > 3600000) return;
  client_login_set_timer_period(int(login));
  ev_opt_set_check_period(int(check));
#endif
}

// Kept out of the step tables because run_steps only logs a failure; this step also has to leave
// QK_ERROR_LIST for the caller.
int message_list_step() {
  if (client_message_list_startup()) return 1;
  client_set_error(QK_ERROR_LIST);
  return 0;
}

}  // namespace

// Run from top to bottom. The last field says whether a failure ends start-up; with false it is
// only logged. The entry count is repeated in the run_steps call, so a new entry needs both
// numbers changed.
client_startup_step s_client_module_startups[10] = {
    {"client_session_startup", client_session_startup, true},
    {"client_login_startup", client_login_startup, true},
    {"client_realplay_startup", client_realplay_startup, true},
    {"client_ptz_startup", client_ptz_startup, true},
    {"client_hardplay_startup", client_hardplay_startup, true},
    {"client_talk_startup", client_talk_startup, true},
    {"client_download_startup", client_download_startup, true},
    {"client_upload_startup", client_upload_startup, true},
    {"net_findfile_startup", net_findfile_startup, true},
    {"client_archive_startup", client_archive_startup, false},
};

// Run once the event hub is up. A missing zovstream library does not stop start-up, since its step
// is not required.
client_startup_step s_client_late_startups[3] = {
    {"client_push_stream_startup", client_push_stream_startup, true},
    {"load_zovstream_dll", load_zovstream_dll, false},
    {"client_realimage_startup", client_realimage_startup, true},
};

int client_wait_time() {
  return s_wait_time;
}
uint16_t client_user_level() {
  return s_user_level;
}

int client_display_device() {
  return s_display_device_num;
}

// Returns the library's own buffer, not a copy; the caller must not free it.
const char *client_local_id() {
  return s_local_id;
}

// Clears the flag and tears nothing down, so every step must bear being run again by the next
// start-up.
void client_startup_reset() {
  s_started = false;
}

namespace {

// Stops at the first required step that fails. Steps that ran before it are not undone, and no
// error code is set here.
bool run_steps(client_startup_step *steps, int n) {
  for (int i = 0; i < n; i++) {
    if (steps[i].start()) continue;
    if (steps[i].required) {
      OS_LOG_E("!%s()", steps[i].name);
      return false;
    }
    OS_LOG_I("!%s()", steps[i].name);
  }
  return true;
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_startup(void) {
  if (s_started) return 1;
  if (!os_startup(s_max_client_num, 1)) {
    OS_LOG_E("!os_startup(s_max_client_num, 1)");
    client_set_error(QK_ERROR_OS_STARTUP);
    return 0;
  }
  // The limit is handed over only while the ms layer is not running yet; one already started keeps
  // its own.
  if (!ms_is_startup()) ms_set_max_link_num(s_max_client_num);
  if (!ms_startup()) {
    OS_LOG_E("!ms_startup()");
    client_set_error(QK_ERROR_MS_STARTUP);
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(s_local_id_mu);
    // Read back from the ms layer, so s_local_id holds the id in use even when the application
    // never set one.
    if (!ms_get_local_devid(s_local_id)) {
      OS_LOG_E("!ms_get_local_devid(s_local_id)");
      client_set_error(QK_ERROR_MS_STARTUP);
      return 0;
    }
  }
  // Comes before the login step and ev_opt_startup, so both start with the periods already in
  // place.
  apply_test_periods();
  if (!run_steps(s_client_module_startups, 10)) return 0;
  if (!message_list_step()) return 0;
  client_set_message_func(client_sdk_dispatch_message, 0);
  if (!ms_bind_client_event(MODULE_CLIENT_SDK, on_client_event)) {
    OS_LOG_E("!ms_bind_client_event(MODULE_CLIENT_SDK, on_client_event)");
    client_set_error(QK_ERROR_TIMER);
    return 0;
  }
  // An event waiting behind another of its condition keeps the object it
  // came on alive until it is delivered.
  ev_opt_set_usr_hooks([](void *usr) { static_cast<client_object *>(usr)->refs++; },
                       [](void *usr) { client_obj_release(static_cast<client_object *>(usr)); });
  if (!ev_opt_set_public_event_func(client_sdk_on_public_event)) {
    client_set_error(QK_ERROR_TIMER);
    return 0;
  }
  if (!ev_opt_startup()) {
    OS_LOG_E("!ev_opt_startup()");
    client_set_error(QK_ERROR_LIST);
    return 0;
  }
  if (!run_steps(s_client_late_startups, 3)) return 0;
  s_started = true;
  return 1;
}

CLIENT_API int client_sdk_is_startup(void) {
  return s_started ? 1 : 0;
}

CLIENT_API int client_sdk_cleanup(void) {
  client_player_cleanup();
  return 1;
}

// The number is read by client_sdk_startup; set after a successful start-up, it is stored but not
// passed on.
CLIENT_API int client_sdk_set_max_client_num(int n) {
  if (n < 1 || n > 4096) {
    OS_LOG_E("max:%d", n);
    return 0;
  }
  s_max_client_num = n;
  return 1;
}

CLIENT_API int client_sdk_set_local_id(const char *id) {
  // An id of exactly MP_MAX_DEVID_LEN characters is refused, because the buffer also holds the
  // ending zero.
  if (id == nullptr || strlen(id) >= MP_MAX_DEVID_LEN) {
    OS_LOG_E("id == NULL || strlen(id) >= MP_MAX_DEVID_LEN");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  if (ms_is_startup()) {
    OS_LOG_E("ms_is_startup()");
    client_set_error(QK_ERROR_MS_STARTED);
    return 0;
  }
  std::lock_guard<std::mutex> g(s_local_id_mu);
  // The ms layer takes the id first, so a refusal leaves s_local_id as it was.
  if (!ms_set_local_devid(id)) {
    OS_LOG_E("!ms_set_local_devid(id)");
    client_set_error(QK_ERROR_MS_LOCAL_ID);
    return 0;
  }
  // Clearing the whole buffer supplies the ending zero, which the copy below leaves out.
  memset(s_local_id, 0, sizeof s_local_id);
  memcpy(s_local_id, id, strlen(id));
  return 1;
}

CLIENT_API int client_sdk_get_local_id(char *buf, int size) {
  if (buf == nullptr) {
    OS_LOG_E("id == NULL");
    return 0;
  }
  std::lock_guard<std::mutex> g(s_local_id_mu);
  int len = int(strnlen(s_local_id, sizeof s_local_id));
  // Room for the ending zero is required: an id of 5 characters needs a size of at least 6.
  if (size < len + 1) {
    OS_LOG_E("size(%d) < len(%d)", size, len);
    return 0;
  }
  memcpy(buf, s_local_id, len);
  buf[len] = 0;
  return 1;
}

CLIENT_API int client_sdk_add_sup_dev(const char *route, int port) {
  return ms_add_static_link(route, uint16_t(port));
}

CLIENT_API int client_sdk_test_sup_dev(const char *) {
  client_set_error(QK_ERROR_NOT_SUPPORT);
  return 0;
}

CLIENT_API int client_sdk_set_conn_time(int wait_ms) {
  // Zero passes, but wait_for_command_session fails any wait below 5 ms.
  if (wait_ms < 0) {
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  s_wait_time = wait_ms;
  return 1;
}

CLIENT_API int client_sdk_set_reconnect(int, int) {
  return 1;
}

CLIENT_API int client_sdk_get_sdk_version(void) {
  return 0x02000016;
}

CLIENT_API int client_sdk_set_display_device(int n) {
  s_display_device_num = n;
  return 1;
}

CLIENT_API int client_sdk_set_user_level(uint16_t level) {
  s_user_level = level;
  return 1;
}

CLIENT_API int client_sdk_set_log_manage(const char *name, int level, const char *path) {
  if (level < 1 || level > 5) {
    OS_LOG_E("level < 1 || level > 5");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // A folder, or a file of the new name in it, that the log may not take is
  // refused before anything changes, so that the lines keep going where
  // they went (the log says why, and stderr once).
  if (path != nullptr && !log_set_path_as(path, name)) {
    client_set_error(QK_ERROR_FILE);
    return 0;
  }
  // With a null path only the name and level are applied here.
  return log_start(name, level);
}

}  // extern "C"
