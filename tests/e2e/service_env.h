// The real service started by its manager from a private service folder,
// with the broker the test script started.
#ifndef TESTS_E2E_SERVICE_ENV_H
#define TESTS_E2E_SERVICE_ENV_H

#include <string>

#include "../zovmq/broker_fixture.h"
#include "service_start.h"

namespace e2e {

// The general message-queue link of mq_config.json, publishing on the
// default exchange to `queue`.
inline std::string mq_config(const BrokerAddress &b, const std::string &queue) {
  return "{\"ip\":\"" + b.host + "\",\"port\":" + std::to_string(b.port) + ",\"username\":\"" + b.user +
         "\",\"password\":\"" + b.password + "\",\"is_reconnect\":1,\"rabbit_exchange_name\":\"\"," +
         "\"weather_station_queue_name\":\"" + queue + "\"}";
}

// The end of the service's current log file, at most `bytes` of it, for a
// failure's message.
inline std::string log_tail(const zovtest::ServiceFolder &svc, size_t bytes = 4000) {
  const std::string log = zovtest::read_file(svc.path("log/zov.log"));
  return log.substr(log.size() > bytes ? log.size() - bytes : 0);
}

}  // namespace e2e

#endif
