// The real service started by its manager from a private service folder,
// with the broker the test script started.
#ifndef TESTS_E2E_SERVICE_ENV_H
#define TESTS_E2E_SERVICE_ENV_H

#include <string>

#include "../zovmq/broker_fixture.h"
#include "support/listen_port.h"
#include "support/service_folder.h"
#include "zovos.h"

namespace e2e {

// The general message-queue link of mq_config.json, publishing on the
// default exchange to `queue`.
inline std::string mq_config(const BrokerAddress &b, const std::string &queue) {
  return "{\"ip\":\"" + b.host + "\",\"port\":" + std::to_string(b.port) + ",\"username\":\"" + b.user +
         "\",\"password\":\"" + b.password + "\",\"is_reconnect\":1,\"rabbit_exchange_name\":\"\"," +
         "\"weather_station_queue_name\":\"" + queue + "\"}";
}

template <class T>
T sym(void *lib, const char *name) {
  return reinterpret_cast<T>(os_lib_symbol(lib, name));
}

// Starts the service of the folder; true when server_manager_startup said 1.
inline bool start_service(const zovtest::ServiceFolder &svc) {
  void *mgr = svc.load("zovmgr");
  auto startup = sym<int32_t (*)(void)>(mgr, "server_manager_startup");
  return startup && startup() == 1;
}

}  // namespace e2e

#endif
