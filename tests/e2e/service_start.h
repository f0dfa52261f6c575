// Starting the real service of a private service folder through its manager,
// as the host program does.
#ifndef TESTS_E2E_SERVICE_START_H
#define TESTS_E2E_SERVICE_START_H

#include <cctype>
#include <cstdlib>
#include <string>

#include "support/files.h"
#include "support/listen_port.h"
#include "support/service_folder.h"
#include "zovos.h"

namespace e2e {

template <class T>
T sym(void *lib, const char *name) {
  return reinterpret_cast<T>(os_lib_symbol(lib, name));
}

// Starts the service of the folder: the port its HTTP server serves on, or
// 0 when server_manager_startup did not say 1. A start-up that failed while
// another program holds the port of http_svr_config.json (one it took
// between zovtest::listen_port() and the service's bind) runs again on
// another port of the helper, written into the file.
inline int start_service(const zovtest::ServiceFolder &svc) {
  void *mgr = svc.load("zovmgr");
  auto startup = sym<int32_t (*)(void)>(mgr, "server_manager_startup");
  if (!startup) return 0;
  const std::string file = "http_svr_config.json", key = "\"port\":";
  for (int attempt = 0; attempt < 3; attempt++) {
    std::string text = zovtest::read_file(svc.path(file));
    const size_t at = text.find(key);
    size_t end = at == std::string::npos ? at : at + key.size();
    while (end != std::string::npos && end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) end++;
    const int port = at == std::string::npos ? 0 : atoi(text.c_str() + at + key.size());
    if (startup() == 1) return port;
    if (port <= 0 || (zovtest::port_free_now(port, SOCK_STREAM) && zovtest::port_free_now(port, SOCK_DGRAM))) return 0;
    const int next = zovtest::listen_port();
    if (next == 0) return 0;
    svc.write(file, text.replace(at + key.size(), end - at - key.size(), std::to_string(next)));
  }
  return 0;
}

}  // namespace e2e

#endif
