// RabbitMQ wire helpers over rabbitmq-c: connect and log in, declare, publish
// with a confirmation. One connection is only ever used by one thread at a
// time (rabbitmq-c connections are not thread-safe).
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "mq_internal.h"
#include "zovos.h"

namespace zovmq {
namespace {

// Bounds every blocking step so that a broker that stopped answering turns
// into a lost link instead of a thread stuck forever.
constexpr int kConnectSeconds = 5;
constexpr int kRpcSeconds = 10;
constexpr amqp_channel_t kChannel = 1;

amqp_bytes_t bytes_of(const std::string &s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char *>(s.data());
  return b;
}

// A channel- or connection-level refusal from the broker, as opposed to a
// socket failure.
bool is_server_refusal(const amqp_rpc_reply_t &r) {
  return r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION;
}

// The broker's close text names what it refused, and may repeat what it was
// sent: the configured password is taken out of it.
std::string close_text(const amqp_bytes_t &text, const settings &s) {
  return os_masked(std::string_view(static_cast<const char *>(text.bytes), text.len), {s.pass.c_str()});
}

void log_reply(const char *what, const amqp_rpc_reply_t &r, const settings &s) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      OS_LOG_E("%s: %s", what, amqp_error_string2(r.library_error));
      break;
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto *m = static_cast<amqp_channel_close_t *>(r.reply.decoded);
        OS_LOG_E("%s: channel closed by broker %u %s", what, m->reply_code, close_text(m->reply_text, s).c_str());
      } else if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto *m = static_cast<amqp_connection_close_t *>(r.reply.decoded);
        OS_LOG_E("%s: connection closed by broker %u %s", what, m->reply_code, close_text(m->reply_text, s).c_str());
      } else {
        OS_LOG_E("%s: broker error method 0x%08x", what, r.reply.id);
      }
      break;
    default:
      OS_LOG_E("%s: no reply", what);
      break;
  }
}

}  // namespace

void rabbit_close(amqp_connection_state_t conn, bool polite) {
  if (!conn) return;
  if (polite) {
    amqp_channel_close(conn, kChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(conn);
}

amqp_connection_state_t rabbit_open(const settings &s, open_result *why, bool quiet) {
  *why = open_result::unreachable;
  amqp_connection_state_t conn = amqp_new_connection();
  if (!conn) {
    OS_LOG_E("amqp_new_connection() == NULL");
    return nullptr;
  }
  amqp_socket_t *sock = amqp_tcp_socket_new(conn);
  if (!sock) {
    OS_LOG_E("amqp_tcp_socket_new() == NULL");
    amqp_destroy_connection(conn);
    return nullptr;
  }
  struct timeval tv = {kConnectSeconds, 0};
  amqp_set_handshake_timeout(conn, &tv);
  struct timeval rpc = {kRpcSeconds, 0};
  amqp_set_rpc_timeout(conn, &rpc);
  int rc = amqp_socket_open_noblock(sock, s.ip.c_str(), s.port, &tv);
  if (rc != AMQP_STATUS_OK) {
    if (!quiet) OS_LOG_E("amqp_socket_open %s:%d failed: %s", s.ip.c_str(), s.port, amqp_error_string2(rc));
    amqp_destroy_connection(conn);
    return nullptr;
  }
  // No heartbeats: an idle producer never reads, and the broker would close
  // its link for missed heartbeats; lost links show up on the next send.
  amqp_rpc_reply_t r =
      amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, s.user.c_str(), s.pass.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    if (!quiet) log_reply("amqp_login", r, s);
    // The broker refuses a login with a close naming the reason; a link that
    // just ends during the handshake is a broker that is not there yet.
    if (is_server_refusal(r)) *why = open_result::refused;
    amqp_destroy_connection(conn);
    return nullptr;
  }
  amqp_channel_open(conn, kChannel);
  r = amqp_get_rpc_reply(conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    if (!quiet) log_reply("amqp_channel_open", r, s);
    rabbit_close(conn, false);
    return nullptr;
  }
  *why = open_result::ok;
  return conn;
}

open_result rabbit_declare(amqp_connection_state_t conn, const settings &s, const target &t, bool consumer) {
  amqp_rpc_reply_t r;
  // amq.* exchanges are the broker's own, always there, and may not be
  // declared by clients.
  if (!t.exchange.empty() && t.exchange.rfind("amq.", 0) != 0) {
    amqp_exchange_declare(conn, kChannel, bytes_of(t.exchange), amqp_cstring_bytes("direct"), 0, 1, 0, 0,
                          amqp_empty_table);
    r = amqp_get_rpc_reply(conn);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      log_reply("amqp_exchange_declare", r, s);
      return is_server_refusal(r) ? open_result::refused : open_result::unreachable;
    }
  }
  if (t.exchange.empty() || consumer) {
    amqp_queue_declare(conn, kChannel, bytes_of(t.key), 0, 1, 0, 0, amqp_empty_table);
    r = amqp_get_rpc_reply(conn);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      log_reply("amqp_queue_declare", r, s);
      return is_server_refusal(r) ? open_result::refused : open_result::unreachable;
    }
  }
  if (!t.exchange.empty() && consumer) {
    amqp_queue_bind(conn, kChannel, bytes_of(t.key), bytes_of(t.exchange), bytes_of(t.key), amqp_empty_table);
    r = amqp_get_rpc_reply(conn);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      log_reply("amqp_queue_bind", r, s);
      return is_server_refusal(r) ? open_result::refused : open_result::unreachable;
    }
  }
  return open_result::ok;
}

bool rabbit_confirm_select(amqp_connection_state_t conn, const settings &s) {
  amqp_confirm_select(conn, kChannel);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    log_reply("amqp_confirm_select", r, s);
    return false;
  }
  return true;
}

namespace {

// How long one group may take to leave through a full socket buffer.
constexpr int kWriteSeconds = 10;
constexpr size_t kFrameHeader = 7;  // type, channel, payload size
constexpr size_t kFrameEnd = 1;
constexpr size_t kSendChunk = 256 * 1024;

// Big-endian, as every number on the wire.
void put_be(char *p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--, v >>= 8) p[i] = (char)(v & 0xff);
}

void put_frame(std::string *out, uint8_t type, const char *payload, size_t len) {
  char head[kFrameHeader];
  head[0] = (char)type;
  put_be(head + 1, kChannel, 2);
  put_be(head + 3, len, 4);
  out->append(head, sizeof head);
  out->append(payload, len);
  out->push_back((char)AMQP_FRAME_END);
}

bool send_all(int fd, const char *p, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      int r = poll(&pfd, 1, kWriteSeconds * 1000);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      OS_LOG_E("publishing: the broker took nothing for %d s", kWriteSeconds);
      return false;
    }
    OS_LOG_E("publishing: %s", std::strerror(n < 0 ? errno : EPIPE));
    return false;
  }
  return true;
}

}  // namespace

// rabbitmq-c writes every publish as three sends; a group goes out as one
// buffer of the same frames (method, content header, body frames no larger
// than the link's frame size) in one send, or in sends of about kSendChunk
// when its texts are large. Nothing of the library's own output is ever
// pending between its calls, so the stream stays in step.
bool rabbit_publish_group(amqp_connection_state_t conn, const target &t, const std::string *const *texts, size_t n,
                          std::string *wire) {
  // Method frame payload: method id, then the arguments.
  amqp_basic_publish_t m;
  std::memset(&m, 0, sizeof m);
  m.exchange = bytes_of(t.exchange);
  m.routing_key = bytes_of(t.key);
  m.mandatory = 1;  // a message no queue would take comes back instead of vanishing
  char method[4 + 2 + 2 * 256 + 1];
  put_be(method, AMQP_BASIC_PUBLISH_METHOD, 4);
  int mlen = amqp_encode_method(AMQP_BASIC_PUBLISH_METHOD, &m, amqp_bytes_t{sizeof method - 4, method + 4});
  // Content header payload: class, weight, body size, then the properties.
  amqp_basic_properties_t props;
  std::memset(&props, 0, sizeof props);
  props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.delivery_mode = 2;  // persistent: the queues are durable
  char header[12 + 64];
  put_be(header, AMQP_BASIC_CLASS, 2);
  put_be(header + 2, 0, 2);
  int plen = amqp_encode_properties(AMQP_BASIC_CLASS, &props, amqp_bytes_t{sizeof header - 12, header + 12});
  const int frame_max = amqp_get_frame_max(conn);
  if (mlen < 0 || plen < 0 || frame_max <= (int)(kFrameHeader + kFrameEnd)) {
    OS_LOG_E("publishing: cannot encode the frames");
    return false;
  }
  const size_t body_max = (size_t)frame_max - kFrameHeader - kFrameEnd;
  const int fd = amqp_get_sockfd(conn);
  wire->clear();
  for (size_t i = 0; i < n; i++) {
    const std::string &body = *texts[i];
    put_frame(wire, AMQP_FRAME_METHOD, method, 4 + (size_t)mlen);
    put_be(header + 4, body.size(), 8);
    put_frame(wire, AMQP_FRAME_HEADER, header, 12 + (size_t)plen);
    for (size_t off = 0; off < body.size(); off += body_max) {
      put_frame(wire, AMQP_FRAME_BODY, body.data() + off, std::min(body_max, body.size() - off));
      if (wire->size() >= kSendChunk) {
        if (!send_all(fd, wire->data(), wire->size())) return false;
        wire->clear();
      }
    }
  }
  return wire->empty() || send_all(fd, wire->data(), wire->size());
}

bool rabbit_has_input(amqp_connection_state_t conn) {
  return amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn);
}

broker_event rabbit_next_event(amqp_connection_state_t conn) {
  broker_event ev;
  for (;;) {
    struct timeval zero = {0, 0};
    amqp_frame_t frame;
    if (!amqp_frames_enqueued(conn) && !amqp_data_in_buffer(conn)) amqp_maybe_release_buffers(conn);
    int rc = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) return ev;
    if (rc != AMQP_STATUS_OK) {
      OS_LOG_E("waiting for confirmations: %s", amqp_error_string2(rc));
      ev.kind = broker_event::lost;
      return ev;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        auto *ack = static_cast<amqp_basic_ack_t *>(frame.payload.method.decoded);
        ev.kind = broker_event::ack;
        ev.tag = ack->delivery_tag;
        ev.multiple = ack->multiple != 0;
        return ev;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto *nack = static_cast<amqp_basic_nack_t *>(frame.payload.method.decoded);
        ev.kind = broker_event::nack;
        ev.tag = nack->delivery_tag;
        ev.multiple = nack->multiple != 0;
        return ev;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        // The returned content follows at once; read it so the stream stays
        // in step, and keep its body to tell which message came back.
        amqp_message_t msg;
        amqp_rpc_reply_t r = amqp_read_message(conn, frame.channel, &msg, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
          ev.kind = broker_event::lost;
          return ev;
        }
        ev.kind = broker_event::returned;
        ev.body.assign(static_cast<const char *>(msg.body.bytes), msg.body.len);
        amqp_destroy_message(&msg);
        return ev;
      }
      case AMQP_CHANNEL_CLOSE_METHOD:
      case AMQP_CONNECTION_CLOSE_METHOD:
        OS_LOG_E("broker closed the link while messages waited for their confirmation");
        ev.kind = broker_event::lost;
        return ev;
      default:
        break;
    }
  }
}

}  // namespace zovmq
