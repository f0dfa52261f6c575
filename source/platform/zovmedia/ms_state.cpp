// Library-wide state: start-up, local id, event bindings, routes, error codes.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "ms_internal.h"

namespace {

// A success does not reset this, so the code is meaningful only right after a call that reported
// failure on the same thread.
thread_local int t_error = 0;
std::atomic<bool> g_started{false};
std::atomic<int> g_max_links{4096};
// Atomic slots let link threads fetch a handler for each event without taking g_mu.
std::atomic<ms_event_func> g_bindings[256];
std::mutex g_mu;  // local id and routes
char g_local_id[MP_MAX_DEVID_LEN];
// Never destroyed: link threads may look a route up during exit.
std::map<std::string, std::pair<std::string, uint16_t>> &g_routes =
    *new std::map<std::string, std::pair<std::string, uint16_t>>;

}  // namespace

void ms_set_error(int code) {
  t_error = code;
}
bool ms_started() {
  return g_started.load();
}
int ms_max_links() {
  return g_max_links.load();
}

ms_event_func ms_binding(int module) {
  return module >= 0 && module < 256 ? g_bindings[module].load() : nullptr;
}

bool ms_route_lookup(const std::string &id, std::string *ip, uint16_t *port) {
  // The address is copied out under the lock, so a route replaced later cannot change what the
  // caller holds.
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_routes.find(id);
  if (it == g_routes.end()) return false;
  *ip = it->second.first;
  *port = it->second.second;
  return true;
}

extern "C" {

int ms_get_last_error(void) {
  return t_error;
}

int ms_set_max_link_num(int n) {
  if (n < 1 || n > 4096 || g_started) return 0;
  g_max_links = n;
  return 1;
}

int ms_startup(void) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_local_id[0] == 0) {
    char host[256] = {};
    // One byte is held back because gethostname may leave a cut name unterminated.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return 0;
    // At most 59 bytes are copied; the field is all zero here, so the last byte still ends the
    // text.
    memcpy(g_local_id, host, std::min(strlen(host), size_t(MP_MAX_DEVID_LEN - 1)));
  }
  g_started = true;
  return 1;
}

int ms_is_startup(void) {
  return g_started ? 1 : 0;
}

// New requests are refused from here on; links already open are closed and
// their owners told, but each link's memory stays theirs until ms_stop_res.
void ms_cleanup(void) {
  // Cleared before the drop, so a disconnect handler that asks for a new link is refused.
  g_started = false;
  ms_drop_all_links();
}

int ms_set_local_devid(const char *id) {
  if (id == nullptr || strlen(id) >= MP_MAX_DEVID_LEN || g_started) return 0;
  std::lock_guard<std::mutex> g(g_mu);
  // Readers copy all 60 bytes, so no tail of a longer earlier id may remain.
  memset(g_local_id, 0, sizeof g_local_id);
  memcpy(g_local_id, id, strlen(id));
  return 1;
}

int ms_get_local_devid(char *id) {
  if (id == nullptr) return 0;
  std::lock_guard<std::mutex> g(g_mu);
  memcpy(id, g_local_id, MP_MAX_DEVID_LEN);
  return g_local_id[0] != 0;
}

int ms_add_static_link(const char *route, uint16_t port) {
  if (route == nullptr) return 0;
  const char *at = strchr(route, '@');
  // Both sides of the first '@' must be non-empty.
  if (at == nullptr || at == route || at[1] == 0) return 0;
  std::string id(route, at - route), ip(at + 1);
  if (id.size() >= MP_MAX_DEVID_LEN || ip.size() >= MP_MAX_IP_LEN || port == 0) return 0;
  std::lock_guard<std::mutex> g(g_mu);
  g_routes[id] = {ip, port};
  return 1;
}

int ms_bind_client_event(int module, ms_event_func func) {
  if (module < 0 || module > 255) return 0;
  // Open links use the new function from their next event; a call already running finishes in the
  // old one.
  g_bindings[module] = func;
  return 1;
}

}  // extern "C"
