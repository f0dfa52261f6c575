/*
 * bussiness_common - what the alarm, door and lockgate modules share around
 * their routes and callbacks: registering a module's routes on the service's
 * HTTP server, the fixed command reply, and the callback slots the service
 * manager fills.
 */
#ifndef BUSSINESS_COMMON_H
#define BUSSINESS_COMMON_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "http_server.h"

struct bussiness_route {
  const char *path;
  http_server_cb cb;
  // The outside party the handler waits on ("door", "alarm", "lockgate"):
  // the handler runs on a worker, within the peer's share of the workers and
  // only for a request that is still wanted; otherwise the command reply -1
  // goes out at once. NULL for a handler that waits on nothing: it runs as a
  // quick handler on the connection loop.
  const char *peer = nullptr;
  // The request field naming the device the handler waits on ("ctrl_id",
  // "host_id", "server_id"): each device has a share of its own within the
  // peer's, so that one hanging device does not hold off the commands to the
  // others.
  const char *device_field = nullptr;
  // Where the handler reads that field: the share must be the one of the
  // device it acts on, whatever the other place names.
  enum device_place { body, query };
  device_place device_in = body;
};

// Registers routes on the server of the `port` of
// <module_dir>http_svr_config.json (9500 when the file or key is missing);
// the handlers get a NULL argument. 0, logged "server_fd == (handle_qk)-1",
// when no server serves that port.
int bussiness_register_routes(const std::string &module_dir, const bussiness_route *routes, size_t count);

// The folder of the module's own library (`address` lies in it), with its
// trailing '/'; false (logged) when it cannot be found.
bool bussiness_module_dir(const void *address, std::string *dir);

// A configuration text that may be missing: the member's text, or "" with
// `missing_log` logged.
const char *bussiness_optional_text(struct json_object *o, const char *key, const char *missing_log);

// An integer field of a request: a JSON integer in the int range, or
// missing (then *out = def). false, logged "<key> is not an integer", for any
// other value: booleans, fractions, texts, objects, arrays, numbers out of
// range. A request with such a field fails and touches no device. `from` is
// the client's address: a client may repeat a request at will, so the line
// is counted, one a second for each key (comm_burst_log.h). `key` is a text
// of the code, never one a client sent.
bool bussiness_int_field(struct json_object *o, const char *key, int def, int *out, const char *from);

// An integer given as text (a query argument): an optional '-' and decimal
// digits, nothing else, in the int range. false, logged "<name> is not an
// integer" and counted as bussiness_int_field's, for anything else.
bool bussiness_int_text(const char *text, const char *name, int *out, const char *from);

// Sends text with status 200 and reason "ok".
void bussiness_reply_text(evhttp_request *req, const char *text);
// The command reply: {"ret":<ret>, "content":{}}.
void bussiness_reply_command(evhttp_request *req, int ret);

// Copies value into a fixed text field; false (and `too_long` logged when
// given) when it does not fit with its terminating zero.
bool bussiness_set_text(char *field, size_t size, const char *value, const char *too_long);

// A callback the service manager sets on a module, with its user value. Set
// before start-up, read by route and plugin threads.
template <class F>
class bussiness_callback {
 public:
  // 1; 0 and `null_log` logged for a null callback (the stored one stays).
  int set(F fn, intptr_t user, const char *null_log);
  F get(intptr_t *user) const {
    *user = user_.load();
    return fn_.load();
  }

 private:
  std::atomic<F> fn_{nullptr};
  std::atomic<intptr_t> user_{0};
};

void bussiness_log_null_callback(const char *text);

// A module's devices in configuration order. Filled only during start-up and
// read afterwards by route and plugin threads without a lock: add() writes
// the slot before it publishes the new count. T has a zero-terminated `id`
// text field.
template <class T, uint32_t N>
class bussiness_device_table {
 public:
  uint32_t size() const { return count_.load(); }
  bool full() const { return size() >= N; }
  T *at(uint32_t i) const { return items_[i]; }
  // false when the table is full.
  bool add(T *item) {
    uint32_t n = count_.load();
    if (n >= N) return false;
    items_[n] = item;
    count_.store(n + 1);
    return true;
  }
  // The first device whose id equals `id`, or NULL.
  T *find(const char *id) const {
    if (!id) return nullptr;
    uint32_t n = size();
    for (uint32_t i = 0; i < n; i++)
      if (std::strncmp(items_[i]->id, id, sizeof items_[i]->id) == 0 && std::strlen(id) < sizeof items_[i]->id)
        return items_[i];
    return nullptr;
  }

 private:
  T *items_[N] = {};
  std::atomic<uint32_t> count_{0};
};

template <class F>
int bussiness_callback<F>::set(F fn, intptr_t user, const char *null_log) {
  if (!fn) {
    bussiness_log_null_callback(null_log);
    return 0;
  }
  user_.store(user);
  fn_.store(fn);
  return 1;
}

#endif
