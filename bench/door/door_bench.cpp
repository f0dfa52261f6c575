// Card swipes pushed by simulated GT controllers through the door module and
// the service manager's message-queue callback to a real broker: events per
// second that a consumer receives, beside the plain rabbitmq-c loop
// (persistent, confirmations every 1, 100 and 1000 messages, its queue read by
// a consumer too) in the same run,
// and every swipe counted by its record (controller and card): lost ones and
// ones that came twice.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gt_sim.h"
#include "plain_amqp.h"
#include "support/listen_port.h"
#include "support/service_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace plain_amqp;

// One run: `ctrls` controllers each push `per_ctrl` card records.
struct Result {
  double rate = 0;
  long sent = 0, received = 0, lost = 0, twice = 0;
};

// The value of "key":"..." in an event text, or "" when it has none.
std::string field(const std::string &text, const char *key) {
  std::string k = std::string("\"") + key + "\":\"";
  size_t p = text.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  size_t e = text.find('"', p);
  return e == std::string::npos ? "" : text.substr(p, e - p);
}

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
  svc.write("http_svr_config.json", "{\"id\":\"bench\",\"port\":" + std::to_string(zovtest::listen_port()) + "}");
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
  // Pushed from many threads at once: counted atomically, and each swipe by
  // its record, so that a swipe counted twice and one never sent cannot
  // cancel out in a difference of totals.
  std::atomic<long> sent{0};
  std::vector<std::vector<char>> pushed(ctrls, std::vector<char>(per_ctrl, 0));
  auto t0 = Clock::now();
  std::vector<std::thread> pushers;
  for (int i = 0; i < ctrls; i++)
    pushers.emplace_back([&, i] {
      for (int k = 0; k < per_ctrl; k++)
        if (sims[i]->send_raw(gt_sim::tcp_card(static_cast<uint32_t>(k), t, 0x0A, 1, 0))) {
          pushed[i][k] = 1;
          sent++;
        }
    });
  for (auto &p : pushers) p.join();
  r.sent = sent.load();
  std::map<std::string, int> seen;  // "c<ctrl>/<card>" -> times received
  auto last = t0;
  for (;;) {
    amqp_envelope_t env;
    amqp_maybe_release_buffers(c);
    // Nothing for 5 s once all came (or 10 s before): the rest is lost.
    struct timeval tv = {r.received < r.sent ? 10 : 5, 0};
    if (r.received >= r.sent) tv = {1, 0};
    if (amqp_consume_message(c, &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
    std::string text(static_cast<const char *>(env.message.body.bytes), env.message.body.len);
    amqp_destroy_envelope(&env);
    seen[field(text, "id") + "/" + field(text, "card_no")]++;
    r.received++;
    last = Clock::now();
  }
  for (int i = 0; i < ctrls; i++)
    for (int k = 0; k < per_ctrl; k++) {
      if (!pushed[i][k]) continue;
      std::string key = "c";
      key += std::to_string(i);
      key += '/';
      key += std::to_string(k);
      auto it = seen.find(key);
      if (it == seen.end())
        r.lost++;
      else if (it->second > 1)
        r.twice += it->second - 1;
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
  int total = argc > 1 ? atoi(argv[1]) : 4000;
  // One service per process: the door module starts once.
  int ctrls = argc > 2 ? atoi(argv[2]) : 1;
  // The baseline publishes texts of a swipe's size.
  const std::string text =
      R"({"event":10044,"time":1704164645,"obj":{"type":50,"idx":1,"param":{"card_no":"1234"},"parent":{"id":"c12"}}})";
  // The loop as an application would run it, its queue filling up, and the
  // same loop with a consumer reading its queue as the swipes' queue is read
  // (the broker then confirms without waiting for its disk). Each window is
  // measured before and after the swipes, as the disk drifts.
  struct Base {
    const char *name;
    int window;
    bool drained;
    double before = 0, after = 0;
    double rate() const { return (before + after) / 2; }
  };
  Base bases[] = {{"every 1   ", 1, false}, {"every 100 ", 100, false}, {"every 1000", 1000, false},
                  {"every 1   ", 1, true},  {"every 100 ", 100, true},  {"every 1000", 1000, true}};
  auto measure = [&](bool after) {
    for (Base &x : bases) {
      double rate = PlainRate(b, text, x.window == 1 ? std::min(total, 300) : total, x.window, x.drained);
      (after ? x.after : x.before) = rate;
    }
  };
  measure(false);
  Result r = run(b, ctrls, total / ctrls);
  measure(true);
  for (const Base &x : bases)
    printf("plain rabbitmq-c %-7s %s : %8.0f msgs/s (%.0f before, %.0f after)\n", x.drained ? "drained" : "", x.name,
           x.rate(), x.before, x.after);
  printf("swipes from %3d controllers (drained)      : %8.0f events/s\n", ctrls, r.rate);
  printf("  ratio to every 1000: %.2f (target 0.5); to every 100: %.2f; to drained every 1000: %.2f\n",
         r.rate / bases[2].rate(), r.rate / bases[1].rate(), r.rate / bases[5].rate());
  printf("  sent %ld  received %ld  lost %ld  twice %ld (by record)\n", r.sent, r.received, r.lost, r.twice);
  fflush(stdout);
  _exit(r.lost == 0 && r.twice == 0 && r.sent > 0 ? 0 : 1);
}
