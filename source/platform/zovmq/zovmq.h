/*
 * zovmq - message-queue layer: links to a broker, producers and consumers
 * named by an exchange and a routing key.
 *
 * Handles are intptr_t; -1 (INVALID_QK_HANDLE) means none. Every handle is
 * looked up in a registry of live objects, so a stale or unknown handle is
 * refused like -1. Results: 1 for success, 0 for failure, unless a function
 * says otherwise. Every function may be called from any thread.
 *
 * Back end: the only back end is RabbitMQ (AMQP 0-9-1 over rabbitmq-c),
 * selected by the library name "zovrabbit" (also written "zovrabbit.dll" or
 * "libzovrabbit.so"); it is built into this library.
 */
#ifndef ZOVMQ_H
#define ZOVMQ_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZOVMQ_API __attribute__((visibility("default")))
#else
#define ZOVMQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef intptr_t handle_qk;
#define INVALID_QK_HANDLE ((handle_qk)-1)

/* The library type the service gives the RabbitMQ back end. Types 0 to
 * MQ_MAX_TYPE - 1 may each be bound to a back end with mq_set_lib. */
#define MQ_TYPE_RABBIT 1
#define MQ_MAX_TYPE 16

/* Pending sends kept per producer while its link is down (see
 * mq_producer_send), unless mq_set_max_pending says otherwise. */
#define MQ_DEFAULT_MAX_PENDING 10000
/* Wait between two reconnect tries, unless mq_set_reconnect_period says
 * otherwise. */
#define MQ_DEFAULT_RECONNECT_MS 1000

/* Where the broker is. Texts are zero-terminated within their arrays. */
typedef struct mq_conn_info {
  char ip[16];
  int32_t port;
  int32_t is_reconnect; /* nonzero: dropped links come back by themselves */
  char username[60];
  char password[60];
} mq_conn_info;

/* One message: `len` bytes at `data`. The reserved words are 0. */
typedef struct mq_msg {
  int32_t reserved[3];
  int32_t len;
  const void *data;
} mq_msg;

/* Called on a thread of the layer, once per message, with the consumer's
 * handle, 0, the message bytes followed by a terminating zero (not counted
 * in len; valid only during the call), the length and the user value given
 * to mq_consumer_set_listener. Returns 0 when handled, -1 otherwise; the
 * message is acknowledged once the listener returns, whatever it returned.
 * A message whose acknowledgement was lost with the link (including one
 * whose listener was running) is delivered again after the reconnect. */
typedef int (*mq_listener)(handle_qk consumer, intptr_t reserved, const char *data, int len, intptr_t user);

/* Binds library type `type` to the back end named `lib_name`. 0 for an
 * unknown name, a name with a path, or a type outside 0..MQ_MAX_TYPE-1.
 * Binding a type again to the same back end succeeds. */
ZOVMQ_API int mq_set_lib(int type, const char *lib_name);

/* A new link over the back end bound to `type`, not yet connected;
 * INVALID_QK_HANDLE when the type has no back end. */
ZOVMQ_API handle_qk mq_create_mq(int type);

/* Connects the link to the broker in `info` and logs in (blocking, up to a
 * few seconds). 1 once the broker accepted the login, 0 when it cannot be
 * reached or refuses; a link that failed may be tried again. A link is
 * connected once: a second call on a connected link returns 1. */
ZOVMQ_API int mq_connection_create(handle_qk mq, const mq_conn_info *info);

/* Queue spec text for producers and consumers:
 *   {"exchange_name":"<exchange>","routing_key":"<key>"}
 * An empty exchange is the broker's default exchange: the layer declares a
 * durable queue named by the routing key. A named exchange is declared as a
 * durable direct exchange; a consumer also declares a durable queue named by
 * the routing key and binds it to the exchange with that key. */

/* A producer on a connected link, with a connection of its own;
 * INVALID_QK_HANDLE when the link is not connected, the spec is not valid,
 * the broker refuses the declarations, or (reconnect flag clear) the broker
 * cannot be reached. With the reconnect flag an unreachable broker does not
 * fail the create: the producer connects and declares once it can. */
ZOVMQ_API handle_qk mq_producer_create(handle_qk mq, const char *spec);

/* Sends msg->len bytes as one persistent message and waits for the broker's
 * confirmation. Sends from several threads share the broker's round trips:
 * what is handed in while one group of texts waits for its confirmation goes
 * out back to back as the next group, and one acknowledgement may release
 * them all; each call still returns only with its own text's result, and the
 * texts of one producer keep their order.
 * 1: the broker took the message, or (reconnect flag set) the link is down
 * and the message waits in the producer's pending queue; it goes out, in
 * order and in windows, once the link is back. 0: the broker refused it
 * (nack, or a message that no queue would take), the link is down without
 * the reconnect flag, or the arguments are bad. When the pending queue is
 * full, its oldest message is dropped and logged. A message whose
 * confirmation was lost with the link is sent again after the reconnect (the
 * broker may then hold it twice). */
ZOVMQ_API int mq_producer_send(handle_qk producer, const mq_msg *msg);

/* Told once per posted text, on a thread of the layer: 1 the broker took
 * it, 0 the broker refused it (nack, or no queue took it), -1 the link was
 * lost before the broker confirmed it (the text is not kept: the caller sends
 * it again). Must not wait for long: it holds up the producer's other texts. */
typedef void (*mq_send_done)(intptr_t user, int result);

/* Hands msg->len bytes to the producer as one persistent message, in order
 * with every other send on it, and returns at once. 1: taken in hand, `done`
 * will be called exactly once (also with -1 when the link is destroyed
 * first). -1: the link is down right now; nothing is kept and `done` is not
 * called. 0: bad arguments or handle. For callers that keep the texts
 * themselves until the broker confirmed them. */
ZOVMQ_API int mq_producer_post(handle_qk producer, const mq_msg *msg, mq_send_done done, intptr_t user);

/* Hands msg->len bytes to the producer as one persistent message, in order
 * with every other send on it, and returns at once; the producer keeps the
 * text until the broker confirms it. While the link is down (reconnect flag
 * set) the text waits in the pending queue, and a text whose confirmation was
 * lost with the link goes back there; both go out, in order, once the link is
 * back (the broker may then hold a text twice). While the link is down, a
 * text equal byte for byte to the last text kept this way, which still
 * waits, is not queued again: a sender that repeats a text until it is
 * answered does not fill the pending queue during an outage. An equal text
 * with any other text queued after it is queued again, since the other text
 * may have changed what the first one said (an alarm that started, ended and
 * started again); so several texts repeated in turn each take a place per
 * repeat, and a caller that knows which texts concern the same thing merges
 * those itself. The pending
 * queue's bound (mq_set_max_pending) counts these texts: when full, its
 * oldest text is dropped and logged. A text the broker refuses (nack, or no
 * queue took it) is dropped and logged. 1: kept. 0: bad arguments or handle,
 * or the link is down without the reconnect flag. */
ZOVMQ_API int mq_producer_keep(handle_qk producer, const mq_msg *msg);

/* A consumer on a connected link, with a connection of its own; it receives
 * nothing until a listener is set (messages wait in the queue). Results as
 * for mq_producer_create. With the reconnect flag a lost link comes back by
 * itself; without it the consumer stops receiving. */
ZOVMQ_API handle_qk mq_consumer_create(handle_qk mq, const char *spec);

/* Starts delivering the consumer's messages to `listener` on a thread of the
 * layer. 0 for a bad handle, a NULL listener or a listener already set. */
ZOVMQ_API int mq_consumer_set_listener(handle_qk consumer, mq_listener listener, intptr_t user);

/* Settings of a link, taking effect for producers and consumers created after
 * the call: the size of each producer's pending queue (at least 1) and the
 * wait between reconnect tries in milliseconds (at least 1). */
ZOVMQ_API int mq_set_max_pending(handle_qk mq, int max_pending);
ZOVMQ_API int mq_set_reconnect_period(handle_qk mq, int period_ms);

/* Closes the link with its producers and consumers (waiting for a running
 * listener unless called from one, and for the broker's answer to sends
 * already waiting for it) and frees them; their handles become invalid.
 * Pending messages are dropped and logged. */
ZOVMQ_API int mq_destroy_mq(handle_qk mq);

#ifdef __cplusplus
}
#endif

#endif
