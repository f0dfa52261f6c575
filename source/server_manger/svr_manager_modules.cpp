// Entry points of the business modules and the client library, found by name
// in the service folder so that a missing module fails only its own start.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "svr_manager_internal.h"
#include "zovos.h"

std::atomic<client_is_login_fn> g_client_is_login{nullptr};
std::atomic<client_broadcast_fn> g_client_broadcast{nullptr};
std::atomic<alarm_confirm_fn> g_alarm_confirm{nullptr};
std::atomic<intptr_t> s_login_midware_fd{-1};

namespace {

std::mutex s_libs_lock;
// Loaded libraries stay loaded for the life of the process: the modules'
// threads keep running after a clean-up.
std::map<std::string, void *> s_libs;
// A library that failed to load is tried once per start-up, not once per
// entry point.
std::set<std::string> s_failed_libs;
std::atomic<svr_resolver_func> s_resolver{nullptr};

void *load_from_service_dir(const char *lib, const char *symbol) {
  void *handle = nullptr;
  {
    std::lock_guard<std::mutex> g(s_libs_lock);
    auto it = s_libs.find(lib);
    if (it != s_libs.end()) {
      handle = it->second;
    } else if (!s_failed_libs.count(lib)) {
      handle = os_lib_load(svr_manager_service_dir().c_str(), lib);
      if (handle) {
        s_libs[lib] = handle;
      } else {
        s_failed_libs.insert(lib);
        OS_LOG_I("os_lib_load(%s) failed", lib);
      }
    }
  }
  if (!handle) return nullptr;
  void *fn = os_lib_symbol(handle, symbol);
  if (!fn) OS_LOG_I("os_lib_symbol(%s, %s) failed", lib, symbol);
  return fn;
}

}  // namespace

void *svr_manager_symbol(const char *lib, const char *symbol) {
  svr_resolver_func r = s_resolver.load();
  return r ? r(lib, symbol) : load_from_service_dir(lib, symbol);
}

void svr_manager_set_resolver(svr_resolver_func resolver) {
  s_resolver.store(resolver);
}

void svr_manager_retry_failed_libs() {
  std::lock_guard<std::mutex> g(s_libs_lock);
  s_failed_libs.clear();
}
