// Throughput of the service manager's message-queue callback (SendMQFunc on
// the general link, set up from its configuration files) against a plain
// rabbitmq-c publish loop; both publish persistent 200-byte texts one at a
// time and wait for each confirmation, against the same broker. SendMQFunc
// returns once the text is in the spool; the bench then waits until the
// spool has it confirmed.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "plain_amqp.h"
#include "svr_manager_internal.h"
#include "svr_manager_outbox.h"

namespace {

using namespace plain_amqp;

void WriteFile(const std::filesystem::path &p, const std::string &text) {
  std::ofstream(p) << text;
}

}  // namespace

int main(int argc, char **argv) {
  Broker b;
  if (!FromEnv(&b, "bench/mgr_mq/run.sh")) return 2;
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string text(200, 'x');
  std::memcpy(&text[0], "{\"event\":10044,\"obj\":", 21);
  std::string q1 = "bench.plain." + std::to_string(getpid());
  std::string q2 = "bench.mgr." + std::to_string(getpid());

  // The general link as the service sets it up from its folder.
  auto dir = std::filesystem::temp_directory_path() / ("zov-mgr-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  WriteFile(dir / "libs_config.json", R"({"mq_libs":{"type":1,"name":"zovrabbit"}})");
  WriteFile(dir / "mq_config.json", "{\"ip\":\"" + b.host + "\",\"port\":" + std::to_string(b.port) +
                                        ",\"username\":\"" + b.user + "\",\"password\":\"" + b.pass +
                                        "\",\"is_reconnect\":1,\"weather_station_queue_name\":\"" + q2 + "\"}");
  svr_manager_set_service_dir(dir.c_str());
  if (!svr_manager_start_mq_thread()) return 1;
  while (svr_manager_links_busy() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  PlainProducer plain_producer;
  if (!plain_producer.Open(b, q1) || !SendMQFunc(1, text.data(), static_cast<int32_t>(text.size()), 0)) {
    std::fprintf(stderr, "cannot reach the broker\n");
    return 1;
  }
  // Both queues are read as they fill, as a service's queue is: the broker
  // then confirms without waiting for its disk, and what is measured is the
  // cost of each side's path.
  const bool drained = std::getenv("ZOV_BENCH_UNDRAINED") == nullptr;
  std::unique_ptr<Drainer> d1, d2;
  if (drained) {
    d1 = std::make_unique<Drainer>(b, q1, n);
    d2 = std::make_unique<Drainer>(b, q2, n + 1);
  }
  // The broker's disk decides most of each confirmation's wait, and it drifts
  // with the machine's load: alternate short runs of both so that each sees
  // the same conditions, and add up their times.
  using clock = std::chrono::steady_clock;
  const int chunk = 50;
  clock::duration plain_time{}, mgr_time{};
  int done = 0;
  for (int i = 0; i < n / chunk; i++) {
    auto t0 = clock::now();
    for (int k = 0; k < chunk; k++)
      if (!plain_producer.Send(text)) return 1;
    auto t1 = clock::now();
    for (int k = 0; k < chunk; k++) {
      if (!SendMQFunc(1, text.data(), static_cast<int32_t>(text.size()), 0)) return 1;
      while (svr_outbox_waiting() > 0) std::this_thread::yield();
    }
    auto t2 = clock::now();
    plain_time += t1 - t0;
    mgr_time += t2 - t1;
    done += chunk;
  }
  svr_manager_reset_links_for_test();
  std::filesystem::remove_all(dir);
  DeleteQueue(b, q1);
  DeleteQueue(b, q2);
  n = done;
  double plain = n / std::chrono::duration<double>(plain_time).count();
  double mgr = n / std::chrono::duration<double>(mgr_time).count();
  std::printf("messages: %d x 200 bytes, persistent, one confirmation per message, queues %s\n", n,
              drained ? "read by a consumer" : "not read (ZOV_BENCH_UNDRAINED)");
  std::printf("plain rabbitmq-c publish loop : %10.0f msgs/s\n", plain);
  std::printf("SendMQFunc (general link)     : %10.0f msgs/s\n", mgr);
  std::printf("ratio SendMQFunc / plain      : %10.3f\n", mgr / plain);
  return 0;
}
