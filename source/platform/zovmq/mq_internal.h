// Objects of the message-queue layer and the RabbitMQ wire helpers they share.
#ifndef ZOVMQ_INTERNAL_H
#define ZOVMQ_INTERNAL_H

#include <amqp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zovmq.h"

namespace zovmq {

// What every producer and consumer of a link copies at its creation.
struct settings {
  std::string ip;
  int port = 0;
  bool reconnect = false;
  std::string user;
  std::string pass;
  size_t max_pending = MQ_DEFAULT_MAX_PENDING;
  int reconnect_ms = MQ_DEFAULT_RECONNECT_MS;
};

struct target {
  std::string exchange;
  std::string key;
};

// Parses the queue spec text; false (and logs) when it is not usable.
bool spec_parse(const char *spec, bool consumer, target *out);

enum class open_result { ok, unreachable, refused };

// Connects, logs in and opens channel 1; nullptr on failure with the reason.
// quiet: a retry of a failure already logged, so the log does not fill with
// one line per try while a broker stays away.
amqp_connection_state_t rabbit_open(const settings &s, open_result *why, bool quiet);
// Declares what a producer publishes to or a consumer reads from.
open_result rabbit_declare(amqp_connection_state_t conn, const settings &s, const target &t, bool consumer);
// Puts channel 1 into confirm mode.
bool rabbit_confirm_select(amqp_connection_state_t conn, const settings &s);
// Publishes n persistent, mandatory messages back to back without waiting;
// false when the link is lost. wire: the caller's buffer, kept between calls.
bool rabbit_publish_group(amqp_connection_state_t conn, const target &t, const std::string *const *texts, size_t n,
                          std::string *wire);
// What the broker said about published messages.
struct broker_event {
  enum kind_t { none, ack, nack, returned, lost } kind = none;
  uint64_t tag = 0;
  bool multiple = false;
  std::string body;  // of a returned message
};
// True when frames already read wait to be decoded (poll would not see them).
bool rabbit_has_input(amqp_connection_state_t conn);
// The next event among what has arrived; kind none when nothing is there yet.
broker_event rabbit_next_event(amqp_connection_state_t conn);
void rabbit_close(amqp_connection_state_t conn, bool polite);

struct object {
  enum kind_t { link_kind, producer_kind, consumer_kind };
  explicit object(kind_t k) : kind(k) {}
  virtual ~object() = default;
  // Stops threads and closes connections; called once, after the object left
  // the registry.
  virtual void shutdown() {}
  const kind_t kind;
  handle_qk handle = INVALID_QK_HANDLE;
};

struct broker_link : object {
  broker_link() : object(link_kind) {}
  std::mutex m;
  bool connected = false;
  bool destroyed = false;
  bool failed_before = false;
  settings s;
  std::vector<handle_qk> children;
};

// A producer publishes on a connection of its own that only its I/O thread
// touches. Senders hand texts in; what gathers while one group waits for the
// broker goes out back to back as the next group, so concurrent senders share
// the broker's round trips; each entry learns its own result from the
// (multiple) acknowledgement or nack covering it.
class producer : public object {
 public:
  producer(const settings &s, const target &t) : object(producer_kind), s_(s), t_(t) {}
  ~producer() override;
  // Opens the producer's own connection; false when the producer cannot
  // exist (see mq_producer_create).
  bool start();
  int send(const void *data, size_t len);
  int post(const void *data, size_t len, mq_send_done done, intptr_t user);
  int keep(const void *data, size_t len);
  void shutdown() override;

 private:
  struct ticket;
  struct settled_group;
  struct entry {
    std::string text;
    ticket *waiter = nullptr;     // a sender blocked on the result
    mq_send_done done = nullptr;  // or a caller told on the I/O thread
    intptr_t user = 0;
    uint64_t tag = 0;
    bool returned = false;  // came back unroutable; its ack means refused
    bool merges = false;    // from keep: an equal text kept right after it while down is not queued twice
    // Nobody waits: a text kept for the link's return.
    bool is_pending() const { return !waiter && !done; }
  };
  struct finished {
    ticket *waiter;
    mq_send_done done;
    intptr_t user;
    int result;
    bool was_pending;
  };

  amqp_connection_state_t connect_declared(open_result *why, bool quiet);
  // True when the caller completed the group the thread lingers for and is
  // to publish it (publish_for_thread).
  bool enqueue_locked(entry &&e, bool may_publish);
  void publish_for_thread(std::unique_lock<std::mutex> &lk);
  void push_pending_locked(std::string &&text, bool merges);
  void run();
  bool reconnect(std::unique_lock<std::mutex> &lk, bool *reported);
  bool publish_batch(std::unique_lock<std::mutex> &lk);
  bool read_events(std::vector<finished> *out);
  void settle(uint64_t tag, bool multiple, bool taken, std::vector<finished> *out);
  void link_lost(std::vector<finished> *out);
  void deliver(std::unique_lock<std::mutex> &lk, std::vector<finished> &&out);
  void wait_wake(int timeout_ms, bool with_socket);
  void wait_wake_for(const struct timespec *timeout, bool with_socket);
  void linger(std::unique_lock<std::mutex> &lk);
  void wake();

  const settings s_;
  const target t_;
  std::mutex m_;
  int wake_fd_ = -1;
  // Under m_: what waits to be published (texts kept for the link's return
  // come first), whether the link stands, how many kept texts wait.
  std::deque<entry> queue_;
  bool up_ = false;
  size_t pending_ = 0;
  bool stop_ = false;
  size_t released_ = 0;     // senders told by the last confirmations
  size_t linger_base_ = 0;  // texts waiting when the first of them were told
  // What the I/O thread waits for: any text (idle_), or the queue to reach
  // this many texts (linger_want_, 0: not lingering).
  bool idle_ = false;
  size_t linger_want_ = 0;
  // A sender publishes the group in the thread's place; its write failed.
  bool publishing_ = false;
  bool publish_failed_ = false;
  // Only the I/O thread touches these, or a sender publishing in its place
  // while it waits in linger.
  amqp_connection_state_t conn_ = nullptr;
  uint64_t tag_ = 0;
  std::deque<entry> inflight_;
  std::string wire_;  // the frames of the group being published
  std::thread worker_;
};

class consumer : public object {
 public:
  consumer(const settings &s, const target &t) : object(consumer_kind), s_(s), t_(t) {}
  bool start();
  int set_listener(mq_listener fn, intptr_t user, std::shared_ptr<consumer> self);
  void shutdown() override;

 private:
  amqp_connection_state_t connect_declared(open_result *why, bool quiet);
  void run(std::shared_ptr<consumer> self);
  bool consume(amqp_connection_state_t conn);

  const settings s_;
  const target t_;
  std::mutex m_;
  amqp_connection_state_t conn_ = nullptr;  // handed to the thread when it starts
  mq_listener fn_ = nullptr;
  intptr_t user_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zovmq

#endif
