// Throughput of the message-queue layer's producer against a plain
// rabbitmq-c publish loop, both publishing persistent 200-byte texts one at a
// time and waiting for each confirmation, against the same broker.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plain_amqp.h"
#include "zovmq.h"

namespace {

using namespace plain_amqp;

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

}  // namespace

int main(int argc, char **argv) {
  Broker b;
  if (!FromEnv(&b, "bench/mq/run.sh")) return 2;
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string text(200, 'x');
  std::memcpy(&text[0], "{\"event\":10044,\"obj\":", 21);
  std::string q1 = "bench.plain." + std::to_string(getpid());
  std::string q2 = "bench.zovmq." + std::to_string(getpid());
  PlainProducer plain_producer;
  handle_qk mq = INVALID_QK_HANDLE;
  handle_qk producer = LayerProducer(b, q2, &mq);
  if (!plain_producer.Open(b, q1) || producer == INVALID_QK_HANDLE) {
    std::fprintf(stderr, "cannot reach the broker\n");
    return 1;
  }
  mq_msg msg = {{0, 0, 0}, (int32_t)text.size(), text.data()};
  // The broker's disk decides most of each confirmation's wait, and it drifts
  // with the machine's load: alternate short runs of both so that each sees
  // the same conditions, and add up their times.
  using clock = std::chrono::steady_clock;
  const int chunk = 50;
  clock::duration plain_time{}, layer_time{};
  int done = 0;
  for (int i = 0; i < n / chunk; i++) {
    auto t0 = clock::now();
    for (int k = 0; k < chunk; k++)
      if (!plain_producer.Send(text)) return 1;
    auto t1 = clock::now();
    for (int k = 0; k < chunk; k++)
      if (!mq_producer_send(producer, &msg)) return 1;
    auto t2 = clock::now();
    plain_time += t1 - t0;
    layer_time += t2 - t1;
    done += chunk;
  }
  mq_destroy_mq(mq);
  DeleteQueue(b, q1);
  DeleteQueue(b, q2);
  n = done;
  double plain = n / std::chrono::duration<double>(plain_time).count();
  double layer = n / std::chrono::duration<double>(layer_time).count();
  std::printf("messages: %d x 200 bytes, persistent, one confirmation per message\n", n);
  std::printf("plain rabbitmq-c publish loop : %10.0f msgs/s\n", plain);
  std::printf("zovmq mq_producer_send        : %10.0f msgs/s\n", layer);
  std::printf("ratio zovmq / plain           : %10.3f\n", layer / plain);
  return 0;
}
