/*
 * Drives a door-server plugin through its entry points and function tables, and collects the
 * events it sends back. A Loader keeps the entry points and a log of calls, while the events go to
 * one list shared by the whole process. An event arrives through one of two callbacks, is copied
 * into the list, wakes the waiters and is then given to the test's hook. The list and the hook
 * have separate locks, neither held while the hook runs, so a hook may read or clear the events.
 * The log has no lock, so calls on one Loader must not overlap.
 */
#include "doorserver_loader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "zovos.h"

namespace dsloader {

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<Event> g_events;
std::atomic<int> g_result{1};
std::mutex g_hook_lock;
std::function<void(const Event &)> g_on_event;

void record(int sink, door_server_event *msg) {
  Event e;
  e.sink = sink;
  // strnlen bounds the copy, so a field that fills its whole array with no closing NUL is still
  // read correctly.
  e.ctrl_id.assign(msg->ctrl_id, strnlen(msg->ctrl_id, sizeof msg->ctrl_id));
  e.event = msg->event;
  e.idx = msg->idx;
  e.type = msg->type;
  e.reserved = msg->reserved;
  e.time = msg->time;
  e.door_text.assign(msg->door_text, strnlen(msg->door_text, sizeof msg->door_text));
  e.card_no.assign(msg->card_no, strnlen(msg->card_no, sizeof msg->card_no));
  // The flag tells a NULL param_ex from an empty text, which both leave the string empty.
  e.has_param_ex = msg->param_ex != nullptr;
  if (msg->param_ex) e.param_ex = msg->param_ex;
  // The hook is copied out so that it runs without the lock and may itself call set_on_event.
  std::function<void(const Event &)> hook;
  {
    std::lock_guard<std::mutex> lk(g_hook_lock);
    hook = g_on_event;
  }
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_events.push_back(e);
  }
  // Waiters wake before the hook runs, so a test can return from wait_events while the hook for
  // that event is still at work.
  g_cv.notify_all();
  if (hook) hook(e);
}

int sink0(door_server_event *msg) {
  // Read first: once recorded, a test may already change it.
  int result = g_result.load();
  record(0, msg);
  return result;
}
int sink1(door_server_event *msg) {
  // Read first: once recorded, a test may already change it.
  int result = g_result.load();
  record(1, msg);
  return result;
}

// Cuts the text to size - 1 bytes so that a NUL always remains: 20 characters into a 16-byte field
// leave the first 15. The size must be at least 1, or size - 1 wraps around.
void copy_field(char *dst, size_t size, const std::string &src) {
  memset(dst, 0, size);
  memcpy(dst, src.data(), std::min(src.size(), size - 1));
}

}  // namespace

std::string service_dir() {
  // The portability library lives in the service folder itself.
  char dir[4096];
  if (!os_module_dir(reinterpret_cast<const void *>(&os_startup), dir, sizeof dir)) return {};
  return dir;
}

// False also when the library loaded but lacks an entry point; the handle is kept then, so
// symbol() still works.
bool Loader::load(const std::string &name) {
  lib_ = os_lib_load(service_dir().c_str(), name.c_str());
  if (!lib_) {
    calls_.push_back("load " + name + ": failed");
    return false;
  }
  init_lib_ = reinterpret_cast<door_server_init_lib_fn>(os_lib_symbol(lib_, "init_lib"));
  create_server_ = reinterpret_cast<door_server_create_server_fn>(os_lib_symbol(lib_, "create_server"));
  calls_.push_back("load " + name + (init_lib_ && create_server_ ? ": ok" : ": entry points missing"));
  return init_lib_ && create_server_;
}

void *Loader::symbol(const char *name) {
  return lib_ ? os_lib_symbol(lib_, name) : nullptr;
}

// Any nonzero answer counts as success. After one, further calls return 1 without reaching the
// plugin or adding to the log; after a 0 the next call tries again.
int Loader::init_lib() {
  if (!init_lib_) return 0;
  if (inited_) return 1;
  int r = init_lib_();
  inited_ = r != 0;
  calls_.push_back("init_lib=" + std::to_string(r));
  return r;
}

Server *Loader::create_server(const Config &cfg) {
  if (!create_server_) return nullptr;
  Server *s = create_server_();
  // Logs a fixed word and not the pointer, so the line is the same from run to run.
  calls_.push_back(std::string("create_server=") + (s ? "server" : "NULL"));
  if (!s) return nullptr;
  copy_field(s->id, sizeof s->id, cfg.id);
  copy_field(s->ip, sizeof s->ip, cfg.ip);
  s->port = cfg.port;
  copy_field(s->dsn, sizeof s->dsn, cfg.dsn);
  copy_field(s->db_ip, sizeof s->db_ip, cfg.db_ip);
  copy_field(s->database, sizeof s->database, cfg.database);
  copy_field(s->db_user, sizeof s->db_user, cfg.db_user);
  copy_field(s->db_password, sizeof s->db_password, cfg.db_password);
  s->db_port = cfg.db_port;
  copy_field(s->user, sizeof s->user, cfg.user);
  copy_field(s->password, sizeof s->password, cfg.password);
  return s;
}

// The -2 for an empty slot could also be a plugin's own answer; the log tells them apart,
// "bind_on_event: no slot" against "bind_on_event=-2". Any sink other than 0 binds the second
// callback.
int Loader::bind_on_event(Server *server, int sink) {
  if (!server || !server->func || !server->func->bind_on_event) {
    calls_.push_back("bind_on_event: no slot");
    return -2;
  }
  int r = server->func->bind_on_event(server, sink == 0 ? sink0 : sink1);
  calls_.push_back("bind_on_event=" + std::to_string(r));
  return r;
}

int Loader::startup(Server *server) {
  if (!server || !server->func || !server->func->startup) {
    calls_.push_back("startup: no slot");
    return -2;
  }
  int r = server->func->startup(server);
  calls_.push_back("startup=" + std::to_string(r));
  return r;
}

std::optional<std::string> Loader::get_resource(Server *server) {
  if (!server || !server->func || !server->func->get_resource) {
    calls_.push_back("get_resource: no slot");
    return std::nullopt;
  }
  char *res = server->func->get_resource(server);
  calls_.push_back(std::string("get_resource=") + (res ? "text" : "NULL"));
  if (!res) return std::nullopt;
  // Copied before the release, after which the plugin's pointer must not be read. A NULL result is
  // not released.
  std::string text = res;
  if (server->func->resource_release) {
    int r = server->func->resource_release(res);
    calls_.push_back("resource_release=" + std::to_string(r));
  } else {
    calls_.push_back("resource_release: no slot");
  }
  return text;
}

int Loader::load_devlist(Server *server, const std::string &devlist) {
  if (!server || !server->func || !server->func->load_devlist) {
    calls_.push_back("load_devlist: no slot");
    return -2;
  }
  int r = server->func->load_devlist(server, devlist.c_str());
  calls_.push_back("load_devlist=" + std::to_string(r));
  return r;
}

// Only an empty slot is logged here and in get_controller, so walking the controllers adds nothing
// else to calls().
int Loader::get_controller_num(Server *server) {
  if (!server || !server->func || !server->func->get_controller_num) {
    calls_.push_back("get_controller_num: no slot");
    return -2;
  }
  return server->func->get_controller_num(server);
}

Controller *Loader::get_controller(Server *server, int index) {
  if (!server || !server->func || !server->func->get_controller) {
    calls_.push_back("get_controller: no slot");
    return nullptr;
  }
  return server->func->get_controller(server, index);
}

int Loader::door_operation(Door *door, int slot) {
  // Stays null for a missing door or table, an empty slot and an unknown number alike; slot 7 logs
  // "door 7: no slot".
  int (*op)(Door *) = nullptr;
  if (door && door->func) {
    switch (slot) {
      case 3:
        op = door->func->door_open;
        break;
      case 4:
        op = door->func->door_close;
        break;
      case 5:
        op = door->func->door_keepopen;
        break;
      case 6:
        op = door->func->get_status;
        break;
      default:
        break;
    }
  }
  if (!op) {
    calls_.push_back("door " + std::to_string(slot) + ": no slot");
    return -2;
  }
  int r = op(door);
  calls_.push_back("door " + std::to_string(slot) + "=" + std::to_string(r));
  return r;
}

int Loader::destroy(Server *server) {
  if (!server || !server->func || !server->func->destroy) {
    calls_.push_back("destroy: no slot");
    return -2;
  }
  int r = server->func->destroy(server);
  calls_.push_back("destroy=" + std::to_string(r));
  return r;
}

// The results of the steps are not checked: the server is returned even if bind, startup or the
// device list failed, and a test finds that in calls(). Without `fetch`, *devlist is left
// untouched.
Server *Loader::open_server(const Config &cfg, bool fetch, std::optional<std::string> *devlist) {
  init_lib();
  Server *s = create_server(cfg);
  if (!s) return nullptr;
  bind_on_event(s);
  startup(s);
  if (fetch) {
    std::optional<std::string> text = get_resource(s);
    if (text) load_devlist(s, *text);
    if (devlist) *devlist = text;
  }
  return s;
}

std::vector<Event> events() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_events;
}

// Counts all events since the last clear, not new ones: with 2 recorded, n = 2 returns at once and
// waiting for one more takes n = 3.
bool wait_events(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(g_lock);
  return g_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [n] { return g_events.size() >= n; });
}

void set_callback_result(int result) {
  g_result.store(result);
}

// Does not wait for a hook already running on a plugin thread, so what the old one captured must
// outlive that run.
void set_on_event(std::function<void(const Event &)> fn) {
  std::lock_guard<std::mutex> lk(g_hook_lock);
  g_on_event = std::move(fn);
}

void clear_events() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_events.clear();
}

}  // namespace dsloader
