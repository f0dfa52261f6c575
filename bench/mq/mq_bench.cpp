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

#include "zovmq.h"

namespace {

struct Broker {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user = "guest";
  std::string pass = "guest";
};

amqp_connection_state_t Open(const Broker &b) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t *s = amqp_tcp_socket_new(c);
  if (amqp_socket_open(s, b.host.c_str(), b.port) != AMQP_STATUS_OK) return nullptr;
  if (amqp_login(c, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, b.user.c_str(), b.pass.c_str())
          .reply_type != AMQP_RESPONSE_NORMAL)
    return nullptr;
  amqp_channel_open(c, 1);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) return nullptr;
  return c;
}

void DeleteQueue(const Broker &b, const std::string &q) {
  amqp_connection_state_t c = Open(b);
  if (!c) return;
  amqp_queue_delete(c, 1, amqp_cstring_bytes(q.c_str()), 0, 0);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

// The baseline: what an application would write directly over rabbitmq-c.
struct PlainProducer {
  amqp_connection_state_t c = nullptr;
  std::string q;
  amqp_basic_properties_t props;

  bool Open(const Broker &b, const std::string &queue) {
    q = queue;
    c = ::Open(b);
    if (!c) return false;
    amqp_queue_declare(c, 1, amqp_cstring_bytes(q.c_str()), 0, 1, 0, 0, amqp_empty_table);
    amqp_confirm_select(c, 1);
    if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) return false;
    std::memset(&props, 0, sizeof props);
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = 2;
    return true;
  }
  bool Send(const std::string &text) {
    amqp_bytes_t body = {text.size(), const_cast<char *>(text.data())};
    if (amqp_basic_publish(c, 1, amqp_empty_bytes, amqp_cstring_bytes(q.c_str()), 1, 0, &props, body) != 0)
      return false;
    for (;;) {
      amqp_frame_t f;
      amqp_maybe_release_buffers(c);
      if (amqp_simple_wait_frame(c, &f) != AMQP_STATUS_OK) return false;
      if (f.frame_type != AMQP_FRAME_METHOD) continue;
      if (f.payload.method.id == AMQP_BASIC_ACK_METHOD) return true;
      if (f.payload.method.id == AMQP_BASIC_NACK_METHOD) return false;
    }
  }
  ~PlainProducer() {
    if (!c) return;
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }
};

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
  const char *port = std::getenv("ZOV_AMQP_PORT");
  if (!port) {
    std::fprintf(stderr, "ZOV_AMQP_PORT not set (bench/mq/run.sh starts a broker)\n");
    return 2;
  }
  b.port = std::atoi(port);
  if (const char *h = std::getenv("ZOV_AMQP_HOST")) b.host = h;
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
