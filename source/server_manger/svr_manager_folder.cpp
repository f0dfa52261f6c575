// The service folder: every configuration file and library lives there.
#include <mutex>

#include "svr_manager_internal.h"
#include "zovos.h"

namespace {

std::mutex s_dir_lock;
std::string s_dir;
std::string s_dir_override;

}  // namespace

const std::string &svr_manager_service_dir() {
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
