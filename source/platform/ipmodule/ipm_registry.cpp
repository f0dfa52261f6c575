// Providers by class id and live controls by handle. Handles are numbers,
// never addresses, so a stale or forged handle is refused rather than
// dereferenced.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ipm_internal.h"

namespace {

// One lock guards both maps and the handle counter. It is held only for map work, not while a
// provider's create, invoke or destroy runs.
struct registry {
  std::mutex lock;
  std::map<std::string, ipm_provider> providers;
  std::map<intptr_t, std::shared_ptr<ipm_site>> controls;
  // Only counts up, so a handle is not reused: after control 1 is destroyed, the next one is 2.
  intptr_t next_handle = 1;
};

// Never destroyed: a control still alive at exit keeps a dispatcher thread
// whose std::thread must not be destroyed while joinable.
registry &reg() {
  static registry *r = new registry;
  return *r;
}

// The returned reference keeps the site alive if a destroy erases the handle meanwhile;
// ipm_site_invoke then sees closing and returns 0.
std::shared_ptr<ipm_site> find_control(intptr_t control) {
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.controls.find(control);
  return it == r.controls.end() ? nullptr : it->second;
}

}  // namespace

extern "C" IPM_API int ipm_register_provider(const char *clsid, const ipm_provider *provider) {
  if (clsid == nullptr) return 0;
  if (provider != nullptr &&
      (provider->create == nullptr || provider->invoke == nullptr || provider->destroy == nullptr)) {
    return 0;
  }
  try {
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    if (provider == nullptr) {
      r.providers.erase(clsid);
    } else {
      // Replaces an earlier record of the same class id; running controls keep their own copy.
      r.providers[clsid] = *provider;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" IPM_API intptr_t ipm_control_create(const char *clsid, ipm_event_cb cb, void *user) {
  if (clsid == nullptr) return -1;
  try {
    registry &r = reg();
    ipm_provider provider;
    {
      std::lock_guard<std::mutex> g(r.lock);
      auto it = r.providers.find(clsid);
      if (it == r.providers.end()) return -1;
      // Copied so that create can run after the lock is released.
      provider = it->second;
    }
    std::shared_ptr<ipm_site> site = ipm_site_start(provider, cb, user);
    if (!site) return -1;
    // The dispatcher is already running, so an event callback may come before the caller has the
    // handle.
    std::lock_guard<std::mutex> g(r.lock);
    intptr_t handle = r.next_handle++;
    r.controls.emplace(handle, site);
    return handle;
  } catch (...) {
    return -1;
  }
}

extern "C" IPM_API int ipm_control_invoke(intptr_t control, int32_t dispid, const ipm_arg *args, int argc,
                                          int32_t *result) {
  // Cleared before the checks, since ipm_site_invoke writes it only on success.
  if (result != nullptr) *result = 0;
  if (argc < 0 || (argc > 0 && args == nullptr)) return 0;
  try {
    std::shared_ptr<ipm_site> site = find_control(control);
    if (!site) return 0;
    return ipm_site_invoke(*site, dispid, args, argc, result);
  } catch (...) {
    return 0;
  }
}

extern "C" IPM_API void ipm_control_destroy(intptr_t control) {
  std::shared_ptr<ipm_site> site;
  {
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.controls.find(control);
    if (it == r.controls.end()) return;
    site = std::move(it->second);
    r.controls.erase(it);
  }
  // Called without the registry lock: stop may join the dispatcher, whose callback may itself need
  // that lock in find_control.
  ipm_site_stop(site);
}
