// Card swipes pushed by simulated GT controllers through the door module and
// the service manager's message-queue callback to a real broker: events per
// second that a consumer receives, and how many are lost.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gt_sim.h"
#include "plain_amqp.h"
#include "support/service_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace plain_amqp;

int free_port() {
  os_tcp_server_t *s = os_tcp_server_create();
  os_tcp_server_set_local(s, "127.0.0.1", 0);
  int port = os_tcp_server_open(s) ? os_tcp_server_get_port(s) : 0;
  os_tcp_server_destroy(s);
  return port;
}

// One run: `ctrls` controllers each push `per_ctrl` card records.
struct Result {
  double rate = 0;
  long sent = 0, received = 0;
};

Result run(const Broker &b, int ctrls, int per_ctrl) {
  Result r;
  std::string queue = "door_bench_" + std::to_string(getpid()) + "_" + std::to_string(ctrls);
  amqp_connection_state_t c = plain_amqp::Open(b);
  if (!c) return r;
  amqp_queue_declare(c, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_empty_table);
  amqp_basic_consume(c, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);

  std::vector<std::unique_ptr<gt_sim::Controller>> sims;
  std::string doors = "{\"door_ctrls\":[";
  for (int i = 0; i < ctrls; i++) {
    sims.push_back(std::make_unique<gt_sim::Controller>());
    sims.back()->start_tcp();
    doors += std::string(i ? "," : "") + "{\"ctrl_id\":\"c" + std::to_string(i) +
             "\",\"type\":12,\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sims.back()->port()) +
             ",\"pro_type\":0,\"is_rabbitmq\":1,\"is_broadcast\":0}";
  }
  doors += "]}";
  zovtest::ServiceFolder svc;
  svc.write("config.xml", "<root><http/><door/></root>");
  svc.write("http_svr_config.json", "{\"id\":\"bench\",\"port\":" + std::to_string(free_port()) + "}");
  svc.write("libs_config.json",
            R"({"mq_libs":{"type":1,"name":"zovrabbit"},"door_libs":[{"type":12,"name":"zovgt"}]})");
  svc.write("mq_config.json",
            "{\"ip\":\"" + b.host + "\",\"port\":" + std::to_string(b.port) + ",\"username\":\"" + b.user +
                "\",\"password\":\"" + b.pass +
                "\",\"is_reconnect\":1,\"rabbit_exchange_name\":\"\",\"weather_station_queue_name\":\"" + queue +
                "\"}");
  svc.write("door_config.json", doors);
  void *mgr = svc.load("zovmgr");
  auto startup = reinterpret_cast<int32_t (*)(void)>(os_lib_symbol(mgr, "server_manager_startup"));
  if (!startup || startup() != 1) return r;
  for (auto &s : sims) s->wait_accepted(1, std::chrono::seconds(30));
  sleep(2);  // links up and the message-queue link made

  gt_sim::RecordTime t{2024, 1, 2, 3, 4, 5};
  auto t0 = Clock::now();
  std::vector<std::thread> pushers;
  for (int i = 0; i < ctrls; i++)
    pushers.emplace_back([&, i] {
      for (int k = 0; k < per_ctrl; k++)
        if (sims[i]->send_raw(gt_sim::tcp_card(static_cast<uint32_t>(k), t, 0x0A, 1, 0))) r.sent++;
    });
  for (auto &p : pushers) p.join();
  long expected = static_cast<long>(ctrls) * per_ctrl;
  auto last = t0;
  while (r.received < expected) {
    amqp_envelope_t env;
    amqp_maybe_release_buffers(c);
    struct timeval tv = {5, 0};  // no message for 5 s: the rest is lost
    if (amqp_consume_message(c, &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
    amqp_destroy_envelope(&env);
    r.received++;
    last = Clock::now();
  }
  double secs = std::chrono::duration<double>(last - t0).count();
  r.rate = secs > 0 ? r.received / secs : 0;
  amqp_queue_delete(c, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  Broker b;
  if (!FromEnv(&b, "bench/door/run.sh")) return 1;
  int total = argc > 1 ? atoi(argv[1]) : 2000;
  // One service per process: the door module starts once.
  int ctrls = argc > 2 ? atoi(argv[2]) : 1;
  Result r = run(b, ctrls, total / ctrls);
  printf("controllers %4d: sent %6ld  received %6ld  lost %6ld  %8.0f events/s\n", ctrls, r.sent, r.received,
         r.sent - r.received, r.rate);
  fflush(stdout);
  _exit(r.received == r.sent && r.sent > 0 ? 0 : 1);
}
