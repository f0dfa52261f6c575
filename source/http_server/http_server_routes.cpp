// Route tables: changed from any thread, read by every worker per request.
#include <stdlib.h>

#include <mutex>

#include "http_server_internal.h"
#include "zovos.h"

// Returns a copy, so the caller can use the route after the lock is released, even if another
// thread replaces or deletes it meanwhile. Paths match whole, without the query: "/a/" does not
// find "/a".
http_route http_routes_find(http_routes *routes, struct evhttp_request *req) {
  const struct evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
  const char *path = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
  if (path == nullptr || *path == '\0') path = "/";

  size_t len = 0;
  // Percent escapes are decoded, so "/a%20b" finds the route set as "/a b"; the 0 leaves a plus
  // sign as it is.
  char *decoded = evhttp_uridecode(path, 0, &len);
  http_route route;
  {
    std::shared_lock lock(routes->lock);
    std::string key;
    if (decoded != nullptr) {
      // Built with the length, so a decoded zero byte stays part of the key instead of cutting it
      // short.
      key.assign(decoded, len);
      auto it = routes->paths.find(key);
      if (it != routes->paths.end()) route = it->second;
    }
    if (route.cb == nullptr) route = routes->general;
    // Set after the route is chosen, as copying a route overwrites the flag. Paths served by the
    // general route are covered too.
    route.refuse_browsers = decoded != nullptr && routes->no_browsers.count(key) != 0;
  }
  // libevent's: a loop's blocks are not malloc's.
  http_memory_free(decoded);
  return route;
}

// Checks in the order callers' logs expect: start-up, -1, then arguments; the
// handle itself is checked last, against the live servers.
static bool http_routes_args_ok(intptr_t svr, bool need_path, const char *path) {
  if (!s_is_startup) {
    OS_LOG_E("!s_is_startup");
    return false;
  }
  if (svr == -1) {
    OS_LOG_E("fd == NULL");
    return false;
  }
  if (need_path && path == nullptr) {
    OS_LOG_E("path == NULL");
    return false;
  }
  return true;
}

static int http_routes_set(intptr_t svr, const char *path, http_server_cb cb, void *arg, bool quick) {
  if (!http_routes_args_ok(svr, true, path)) return 0;
  if (cb == nullptr) {
    OS_LOG_E("cb == NULL");
    return 0;
  }
  // The shared pointer keeps the table alive through the change, even if the server lets go of it
  // meanwhile.
  std::shared_ptr<http_routes> routes = http_server_routes_of(svr);
  if (routes == nullptr) return 0;
  try {
    std::unique_lock lock(routes->lock);
    // Replaces any earlier route for the path. The exclusive lock keeps a reader from pairing the
    // new callback with the old arg.
    routes->paths[path] = http_route{cb, arg, quick};
  } catch (...) {
    OS_LOG_E("routes->paths[path] failed");
    return 0;
  }
  return 1;
}

extern "C" int http_server_set_cb(intptr_t svr, const char *path, http_server_cb cb, void *arg) {
  return http_routes_set(svr, path, cb, arg, false);
}

extern "C" int http_server_set_quick_cb(intptr_t svr, const char *path, http_server_cb cb, void *arg) {
  return http_routes_set(svr, path, cb, arg, true);
}

// Returns 1 even when the path had no route. A request that copied the route earlier may still
// call the callback afterwards, so arg must not be freed on the strength of this return alone.
extern "C" int http_server_del_cb(intptr_t svr, const char *path) {
  if (!http_routes_args_ok(svr, true, path)) return 0;
  std::shared_ptr<http_routes> routes = http_server_routes_of(svr);
  if (routes == nullptr) return 0;
  try {
    std::unique_lock lock(routes->lock);
    routes->paths.erase(path);
  } catch (...) {
    OS_LOG_E("routes->paths.erase(path) failed");
    return 0;
  }
  return 1;
}

// A null cb is accepted here and removes the general route.
extern "C" int http_server_set_general_cb(intptr_t svr, http_server_cb cb, void *arg) {
  if (!http_routes_args_ok(svr, false, nullptr)) return 0;
  std::shared_ptr<http_routes> routes = http_server_routes_of(svr);
  if (routes == nullptr) return 0;
  std::unique_lock lock(routes->lock);
  routes->general = http_route{cb, arg};
  return 1;
}

// Kept apart from the routes, so it may be called before or after the path's callback is set, and
// it outlasts http_server_del_cb.
extern "C" int http_server_refuse_browsers(intptr_t svr, const char *path) {
  if (!http_routes_args_ok(svr, true, path)) return 0;
  std::shared_ptr<http_routes> routes = http_server_routes_of(svr);
  if (routes == nullptr) return 0;
  try {
    std::unique_lock lock(routes->lock);
    routes->no_browsers.insert(path);
  } catch (...) {
    OS_LOG_E("routes->no_browsers.insert(path) failed");
    return 0;
  }
  return 1;
}
