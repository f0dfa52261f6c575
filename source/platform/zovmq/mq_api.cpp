// The exported operations: back-end choice, the registry of live handles,
// links and the creation of producers and consumers.
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include "mq_internal.h"
#include "zovos.h"

namespace zovmq {
namespace {

// Links live until the process ends and their threads may still run while it
// exits, so the registry is never destroyed: running its destructors at exit
// would tear objects out from under those threads. Every send looks its
// producer up here: lookups share the lock, so that senders released together
// do not queue up on it.
struct registry {
  std::shared_mutex lock;
  std::unordered_map<handle_qk, std::shared_ptr<object>> objects;
  handle_qk next = 1;
  bool types[MQ_MAX_TYPE] = {};
};
registry &reg() {
  static registry *r = new registry;
  return *r;
}

handle_qk add_object(std::shared_ptr<object> obj) {
  std::lock_guard<std::shared_mutex> lk(reg().lock);
  // Handles are never reused, so a stale one can only miss.
  obj->handle = reg().next++;
  reg().objects.emplace(obj->handle, obj);
  return obj->handle;
}

template <typename T>
std::shared_ptr<T> find(handle_qk h, object::kind_t kind) {
  std::shared_lock<std::shared_mutex> lk(reg().lock);
  auto it = reg().objects.find(h);
  if (it == reg().objects.end() || it->second->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(it->second);
}

std::shared_ptr<object> take(handle_qk h) {
  std::lock_guard<std::shared_mutex> lk(reg().lock);
  auto it = reg().objects.find(h);
  if (it == reg().objects.end()) return nullptr;
  auto obj = it->second;
  reg().objects.erase(it);
  return obj;
}

// Copies a fixed-size text field that may lack its terminating zero.
std::string field(const char *p, size_t size) {
  return std::string(p, strnlen(p, size));
}

template <typename T>
handle_qk create_child(handle_qk mq, const char *spec, bool is_consumer) {
  auto l = find<broker_link>(mq, object::link_kind);
  if (!l) {
    OS_LOG_E("mq_fd is not a link");
    return INVALID_QK_HANDLE;
  }
  target t;
  if (!spec_parse(spec, is_consumer, &t)) return INVALID_QK_HANDLE;
  settings s;
  {
    std::lock_guard<std::mutex> lk(l->m);
    if (!l->connected) {
      OS_LOG_E("link not connected");
      return INVALID_QK_HANDLE;
    }
    s = l->s;
  }
  auto child = std::make_shared<T>(s, t);
  if (!child->start()) return INVALID_QK_HANDLE;
  handle_qk h = add_object(child);
  {
    std::lock_guard<std::mutex> lk(l->m);
    if (!l->destroyed) {
      l->children.push_back(h);
      return h;
    }
  }
  // The link went away while the child was being made.
  if (take(h)) child->shutdown();
  return INVALID_QK_HANDLE;
}

// The producer h names, for a message fit to go; logs and gives null otherwise.
std::shared_ptr<producer> producer_for(handle_qk h, const mq_msg *msg) {
  if (!msg || !msg->data || msg->len < 0) {
    OS_LOG_E("msg is not usable");
    return nullptr;
  }
  auto p = find<producer>(h, object::producer_kind);
  if (!p) OS_LOG_E("fd is not a producer");
  return p;
}

}  // namespace
}  // namespace zovmq

using namespace zovmq;

extern "C" ZOVMQ_API int mq_set_lib(int type, const char *lib_name) {
  if (type < 0 || type >= MQ_MAX_TYPE) {
    OS_LOG_E("type = %d", type);
    return 0;
  }
  // Each refusal names what was given: a site whose configuration holds a
  // path ("./libzovrabbit.so") must see which name to mend.
  char file[260];
  if (!lib_name) {
    OS_LOG_E("lib_name == NULL; type %d has no back end", type);
    return 0;
  }
  if (!os_lib_file_name(lib_name, file, sizeof file)) {
    OS_LOG_E(
        "lib_name %.256s is not a library name (a bare name such as zovrabbit, without a path or ..); type %d "
        "has no back end",
        lib_name, type);
    return 0;
  }
  if (std::strcmp(file, "libzovrabbit.so") != 0) {
    OS_LOG_E("no message-queue back end %s (lib_name %.256s); type %d has no back end", file, lib_name, type);
    return 0;
  }
  std::lock_guard<std::shared_mutex> lk(reg().lock);
  reg().types[type] = true;
  return 1;
}

extern "C" ZOVMQ_API handle_qk mq_create_mq(int type) {
  {
    std::lock_guard<std::shared_mutex> lk(reg().lock);
    if (type < 0 || type >= MQ_MAX_TYPE || !reg().types[type]) {
      OS_LOG_E("no back end for type %d", type);
      return INVALID_QK_HANDLE;
    }
  }
  return add_object(std::make_shared<broker_link>());
}

extern "C" ZOVMQ_API int mq_connection_create(handle_qk mq, const mq_conn_info *info) {
  auto l = find<broker_link>(mq, object::link_kind);
  if (!l || !info) {
    OS_LOG_E("bad link or info == NULL");
    return 0;
  }
  std::lock_guard<std::mutex> lk(l->m);
  if (l->connected) return 1;
  settings s = l->s;
  s.ip = field(info->ip, sizeof info->ip);
  s.port = info->port;
  s.reconnect = info->is_reconnect != 0;
  s.user = field(info->username, sizeof info->username);
  s.pass = field(info->password, sizeof info->password);
  if (s.ip.empty() || s.port <= 0 || s.port > 65535) {
    OS_LOG_E("bad broker address");
    return 0;
  }
  // The link proves the broker answers and takes the login; producers and
  // consumers then open connections of their own with the same settings.
  open_result why;
  amqp_connection_state_t conn = rabbit_open(s, &why, l->failed_before);
  if (!conn) {
    if (!l->failed_before)
      OS_LOG_E("broker %s:%d not usable; further tries log nothing until one works", s.ip.c_str(), s.port);
    l->failed_before = true;
    return 0;
  }
  l->failed_before = false;
  rabbit_close(conn, true);
  l->s = s;
  l->connected = true;
  return 1;
}

extern "C" ZOVMQ_API handle_qk mq_producer_create(handle_qk mq, const char *spec) {
  return create_child<producer>(mq, spec, false);
}

extern "C" ZOVMQ_API handle_qk mq_consumer_create(handle_qk mq, const char *spec) {
  return create_child<consumer>(mq, spec, true);
}

extern "C" ZOVMQ_API int mq_consumer_set_listener(handle_qk h, mq_listener listener, intptr_t user) {
  auto c = find<consumer>(h, object::consumer_kind);
  if (!c) {
    OS_LOG_E("fd is not a consumer");
    return 0;
  }
  return c->set_listener(listener, user, c);
}

extern "C" ZOVMQ_API int mq_producer_send(handle_qk h, const mq_msg *msg) {
  auto p = producer_for(h, msg);
  return p ? p->send(msg->data, (size_t)msg->len) : 0;
}

extern "C" ZOVMQ_API int mq_producer_post(handle_qk h, const mq_msg *msg, mq_send_done done, intptr_t user) {
  if (!done) {
    OS_LOG_E("done is not usable");
    return 0;
  }
  auto p = producer_for(h, msg);
  return p ? p->post(msg->data, (size_t)msg->len, done, user) : 0;
}

extern "C" ZOVMQ_API int mq_producer_keep(handle_qk h, const mq_msg *msg) {
  auto p = producer_for(h, msg);
  return p ? p->keep(msg->data, (size_t)msg->len) : 0;
}

extern "C" ZOVMQ_API int mq_set_max_pending(handle_qk mq, int max_pending) {
  auto l = find<broker_link>(mq, object::link_kind);
  if (!l || max_pending < 1) return 0;
  std::lock_guard<std::mutex> lk(l->m);
  l->s.max_pending = (size_t)max_pending;
  return 1;
}

extern "C" ZOVMQ_API int mq_set_reconnect_period(handle_qk mq, int period_ms) {
  auto l = find<broker_link>(mq, object::link_kind);
  if (!l || period_ms < 1) return 0;
  std::lock_guard<std::mutex> lk(l->m);
  l->s.reconnect_ms = period_ms;
  return 1;
}

extern "C" ZOVMQ_API int mq_destroy_mq(handle_qk mq) {
  if (!find<broker_link>(mq, object::link_kind)) return 0;
  auto obj = take(mq);
  if (!obj) return 0;
  auto l = std::static_pointer_cast<broker_link>(obj);
  std::vector<handle_qk> children;
  {
    std::lock_guard<std::mutex> lk(l->m);
    l->destroyed = true;
    children.swap(l->children);
  }
  for (handle_qk h : children) {
    auto child = take(h);
    if (child) child->shutdown();
  }
  return 1;
}
