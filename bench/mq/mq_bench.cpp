// Throughput of the message-queue layer's producer against a plain
// rabbitmq-c publish loop, all publishing persistent 200-byte texts to the
// same broker. The plain loop waits for confirmations every 1, 100 and 1000
// messages, and every 16: the most that 16 blocking senders can have out.
// The layer is driven through mq_producer_send from one thread and from 16
// threads, whose sends share the broker's round trips.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plain_amqp.h"
#include "zovmq.h"

namespace {

using namespace plain_amqp;
using Clock = std::chrono::steady_clock;

handle_qk LayerProducer(const Broker &b, const std::string &q, handle_qk *mq) {
  if (!mq_set_lib(MQ_TYPE_RABBIT, "zovrabbit.dll")) return INVALID_QK_HANDLE;
  *mq = mq_create_mq(MQ_TYPE_RABBIT);
  mq_conn_info info;
  std::memset(&info, 0, sizeof info);
  std::snprintf(info.ip, sizeof info.ip, "%s", b.host.c_str());
  info.port = b.port;
  info.is_reconnect = 1;
  std::snprintf(info.username, sizeof info.username, "%s", b.user.c_str());
  std::snprintf(info.password, sizeof info.password, "%s", b.pass.c_str());
  if (!mq_connection_create(*mq, &info)) return INVALID_QK_HANDLE;
  std::string spec = "{\"exchange_name\":\"\",\"routing_key\":\"" + q + "\"}";
  return mq_producer_create(*mq, spec.c_str());
}

// Messages per second of `threads` threads sending n texts in all.
double LayerRate(handle_qk producer, const std::string &text, int n, int threads) {
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      mq_msg msg = {{0, 0, 0}, (int32_t)text.size(), text.data()};
      for (int i = t; i < n; i += threads)
        if (mq_producer_send(producer, &msg) != 1) failed++;
    });
  for (auto &th : ts) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return failed.load() ? 0 : n / secs;
}

// Adds up several rounds, so that each side sees the broker's disk under
// the same drifting load.
struct Sum {
  double msgs = 0, secs = 0;
  void add(int n, double rate) {
    msgs += n;
    secs += rate > 0 ? n / rate : 1e9;
  }
  double rate() const { return secs > 0 ? msgs / secs : 0; }
};

}  // namespace

int main(int argc, char **argv) {
  Broker b;
  if (!FromEnv(&b, "bench/mq/run.sh")) return 2;
  const int n = argc > 1 ? std::atoi(argv[1]) : 6000;
  const int rounds = 3;
  const int per_round = n / rounds;
  const int single = std::min(per_round, 500);  // one confirmation per message is slow
  std::string text(200, 'x');
  std::memcpy(&text[0], "{\"event\":10044,\"obj\":", 21);
  std::string q = "bench.zovmq." + std::to_string(getpid());
  handle_qk mq = INVALID_QK_HANDLE;
  handle_qk producer = LayerProducer(b, q, &mq);
  if (producer == INVALID_QK_HANDLE) {
    std::fprintf(stderr, "cannot reach the broker\n");
    return 1;
  }
  // One side alone (for a profiler): "plain16" or "layer16" sends n texts.
  const std::string only = argc > 2 ? argv[2] : "";
  if (only == "plain16" || only == "layer16") {
    double rate = only == "plain16" ? PlainRate(b, text, n, 16) : LayerRate(producer, text, n, 16);
    mq_destroy_mq(mq);
    DeleteQueue(b, q);
    std::printf("%s: %.0f msgs/s\n", only.c_str(), rate);
    return 0;
  }
  Sum w1, w16, w100, w1000, one, sixteen;
  for (int r = 0; r < rounds; r++) {
    w1.add(single, PlainRate(b, text, single, 1));
    one.add(single, LayerRate(producer, text, single, 1));
    w16.add(per_round, PlainRate(b, text, per_round, 16));
    w100.add(per_round, PlainRate(b, text, per_round, 100));
    sixteen.add(per_round, LayerRate(producer, text, per_round, 16));
    w1000.add(per_round, PlainRate(b, text, per_round, 1000));
  }
  mq_destroy_mq(mq);
  DeleteQueue(b, q);
  std::printf("persistent 200-byte texts, same broker, %d rounds\n", rounds);
  std::printf("plain rabbitmq-c, confirm every 1    : %9.0f msgs/s\n", w1.rate());
  // Sixteen senders that each wait for their own confirmation never have
  // more than 16 texts out: the plain loop with 16 in flight is their ceiling.
  std::printf("plain rabbitmq-c, confirm every 16   : %9.0f msgs/s\n", w16.rate());
  std::printf("plain rabbitmq-c, confirm every 100  : %9.0f msgs/s\n", w100.rate());
  std::printf("plain rabbitmq-c, confirm every 1000 : %9.0f msgs/s\n", w1000.rate());
  std::printf("zovmq mq_producer_send, 1 thread     : %9.0f msgs/s  ratio to every-1    %.2f\n", one.rate(),
              one.rate() / w1.rate());
  std::printf("zovmq mq_producer_send, 16 threads   : %9.0f msgs/s  ratio to every-100  %.2f (target 0.7)\n",
              sixteen.rate(), sixteen.rate() / w100.rate());
  std::printf("                                                       ratio to every-16   %.2f\n",
              sixteen.rate() / w16.rate());
  std::printf("                                                       ratio to every-1000 %.2f\n",
              sixteen.rate() / w1000.rate());
  return 0;
}
