// The service folder, where every configuration file and library lives, and
// the checks its configuration files share.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "json.h"
#include "svr_manager_internal.h"
#include "zovos.h"

namespace {

// Never destroyed: a link thread may still build a path while the process
// runs its exit handlers.
struct service_folder {
  std::mutex lock;
  std::string dir;
  std::string override_dir;
};
service_folder &s_folder = *new service_folder;
std::mutex &s_dir_lock = s_folder.lock;
std::string &s_dir = s_folder.dir;
std::string &s_dir_override = s_folder.override_dir;

}  // namespace

// A copy: the folder may be set again while another thread reads it.
std::string svr_manager_service_dir() {
  std::lock_guard<std::mutex> g(s_dir_lock);
  if (!s_dir_override.empty()) return s_dir_override;
  if (s_dir.empty()) {
    char buf[4096];
    if (os_module_dir(reinterpret_cast<const void *>(&svr_manager_service_dir), buf, sizeof buf) > 0) s_dir = buf;
  }
  return s_dir;
}

std::string svr_manager_path(const char *file) {
  return svr_manager_service_dir() + file;
}

void svr_manager_set_service_dir(const char *dir) {
  std::lock_guard<std::mutex> g(s_dir_lock);
  s_dir_override = dir ? dir : "";
  if (!s_dir_override.empty() && s_dir_override.back() != '/') s_dir_override += '/';
}

int svr_manager_http_port_field(json_object *jso) {
  constexpr int k_default_http_port = 9500;
  if (!jso || !json_object_is_type(jso, json_type_object)) return -1;
  if (!json_object_object_get_ex(jso, "port", nullptr)) return k_default_http_port;
  return svr_manager_port_field(jso, "port");
}

int svr_manager_port_field(json_object *jso, const char *key) {
  // Stored files written by earlier tools hold the port as a decimal text.
  int64_t port = -1;
  return json_object_get_field_int_checked(jso, key, 1, 65535, JSON_FIELD_INT_TEXT, -1, &port) == JSON_FIELD_OK
             ? static_cast<int>(port)
             : -1;
}
