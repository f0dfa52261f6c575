/*
 * bussiness_common - what the alarm, door and lockgate modules share around
 * their routes and callbacks: registering a module's routes on the service's
 * HTTP server, the fixed command reply, and the callback slots the service
 * manager fills.
 */
#ifndef BUSSINESS_COMMON_H
#define BUSSINESS_COMMON_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// What the callback holders of one module share: the lock of every holder,
// and which threads are in a call and which wait in a swap, on any holder.
// Never destroyed (see bussiness_callback::s_).
struct bussiness_callback_shared {
  std::mutex m;
  std::condition_variable cv;
  // Calls running, by thread, on any holder.
  std::map<std::thread::id, int> calling;
  // Threads waiting in a set() or clear() made from inside a call.
  std::map<std::thread::id, int> swapping;
};
bussiness_callback_shared &bussiness_callback_shared_state();

// A callback the service manager sets on a module, with its user value. Set
// before start-up, called by route, plugin and timer threads. Once set() or
// clear() made outside any call has returned, the callback it replaced is
// never called again and no call of it still runs, so the host may free what
// the old user value points to. A set() or clear() made from inside a call
// (of any holder of the module) waits for every other call but its own
// thread's and those whose thread itself waits in such a set() or clear():
// two threads that each swap from inside a call would otherwise wait for
// each other for good. Such a swap is never waited on in turn, so none of
// them waits for long.
template <class F>
class bussiness_callback {
 public:
  // 1; 0 and `null_log` logged for a null callback (the stored one stays).
  int set(F fn, intptr_t user, const char *null_log);
  void clear() { swap(nullptr, 0); }
  bool is_set() const {
    std::lock_guard<std::mutex> g(sh_.m);
    return s_.fn != nullptr;
  }
  // Calls the callback with args and the user value: true with *result set,
  // false when none is set.
  template <class... A>
  bool call(int32_t *result, A... args) {
    F fn;
    intptr_t user;
    const std::thread::id me = std::this_thread::get_id();
    std::multimap<uint64_t, std::thread::id>::iterator running;
    {
      std::lock_guard<std::mutex> g(sh_.m);
      if (!s_.fn) return false;
      fn = s_.fn;
      user = s_.user;
      running = s_.busy.emplace(s_.gen, me);
      sh_.calling[me]++;
    }
    int32_t r = fn(args..., user);
    {
      std::lock_guard<std::mutex> g(sh_.m);
      s_.busy.erase(running);
      auto it = sh_.calling.find(me);
      if (--it->second == 0) sh_.calling.erase(it);
    }
    sh_.cv.notify_all();
    if (result) *result = r;
    return true;
  }

 private:
  // The calls of this thread are not waited for: a swap made from inside a
  // call would wait for itself. The calling thread is kept with each call
  // rather than in a thread_local, which in a library loaded by name lives
  // in dynamic TLS that a leak check at exit may walk while a thread sets
  // its own up.
  void swap(F fn, intptr_t user) {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> g(sh_.m);
    s_.fn = fn;
    s_.user = user;
    const uint64_t now = ++s_.gen;
    const bool inside = sh_.calling.count(me) > 0;
    auto waits_for = [&](const std::thread::id &caller) {
      return caller != me && !(inside && sh_.swapping.count(caller) > 0);
    };
    auto none_left = [&] {
      for (const auto &[gen, caller] : s_.busy)
        if (gen < now && waits_for(caller)) return false;
      return true;
    };
    if (none_left()) return;
    if (inside) {
      sh_.swapping[me]++;
      // Another swap from inside a call may wait for this thread's call.
      sh_.cv.notify_all();
    }
    sh_.cv.wait(g, none_left);
    if (inside) {
      auto it = sh_.swapping.find(me);
      if (--it->second == 0) sh_.swapping.erase(it);
    }
  }

  struct state {
    F fn = nullptr;
    intptr_t user = 0;
    uint64_t gen = 0;
    // Calls running: the generation of the callback each called, and its
    // thread.
    std::multimap<uint64_t, std::thread::id> busy;
  };
  bussiness_callback_shared &sh_ = bussiness_callback_shared_state();
  // Never destroyed: the holders are a module's statics, and the plugins'
  // threads (a parking listener's record thread, a poll) live with the
  // process, so a call may come while the process exits, after its statics'
  // destructors ran.
  state &s_ = *new state;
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
  swap(fn, user);
  return 1;
}

#endif
