/*
 * doorserver_loader - stands in for the outside door-server module that
 * loads door-server plugins, for tests of every such plugin.
 *
 * It calls a plugin in the order the plugins expect: load the library by
 * name from the service folder, init_lib (once per library), create_server,
 * write the configuration fields, bind_on_event, startup, get_resource /
 * load_devlist / resource_release, door operations through each door's
 * table, destroy. Every call and its result is written to calls(); slots are
 * checked before use and a NULL slot is recorded as "<name>: no slot".
 *
 * Events reach one recorder per process (the callback has no user value):
 * each is copied, param_ex included, with the number of the sink (0 or 1)
 * whose callback received it.
 */
#ifndef DOORSERVER_LOADER_H
#define DOORSERVER_LOADER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "door_server.h"

namespace dsloader {

struct Config {
  std::string id = "ds-1";
  std::string ip = "127.0.0.1";
  uint16_t port = 0;
  std::string dsn, db_ip, database, db_user, db_password;
  uint16_t db_port = 0;
  std::string user, password;
};

struct Event {
  int sink = 0;
  std::string ctrl_id;
  int event = 0, idx = 0, type = 0, reserved = 0, time = 0;
  std::string door_text, card_no;
  bool has_param_ex = false;
  std::string param_ex;
};

// The folder that holds the service's libraries (the test programs live in
// its tests/ sub-folder).
std::string service_dir();

class Loader {
 public:
  // The library stays loaded for the life of the process, as the real
  // loader keeps it.
  // Loads lib<name>.so from the service folder and finds the entry points.
  bool load(const std::string &name);
  void *symbol(const char *name);
  int init_lib();
  Server *create_server(const Config &cfg);
  // Binds the recorder's callback of `sink` (0 or 1).
  int bind_on_event(Server *server, int sink = 0);
  int startup(Server *server);
  // get_resource's text (copied), given back through resource_release.
  std::optional<std::string> get_resource(Server *server);
  int load_devlist(Server *server, const std::string &devlist);
  int get_controller_num(Server *server);
  Controller *get_controller(Server *server, int index);
  // Door slot 3 open, 4 close, 5 keep open, 6 state; -2 when the slot is NULL.
  int door_operation(Door *door, int slot);
  int destroy(Server *server);
  // init_lib, create_server, bind, startup, and with `fetch` the device-list
  // round trip; nullptr when create_server gives none.
  Server *open_server(const Config &cfg, bool fetch, std::optional<std::string> *devlist = nullptr);

  const std::vector<std::string> &calls() const { return calls_; }

 private:
  void *lib_ = nullptr;
  door_server_init_lib_fn init_lib_ = nullptr;
  door_server_create_server_fn create_server_ = nullptr;
  bool inited_ = false;
  std::vector<std::string> calls_;
};

// The events recorded so far, and a bounded wait for at least n of them.
std::vector<Event> events();
bool wait_events(size_t n, int timeout_ms);
void clear_events();
// Called with each event once it is recorded, on the plugin's thread that
// delivered it, before the callback returns (none: an empty function).
void set_on_event(std::function<void(const Event &)> fn);
// What the recorder's callbacks return from now on: 1 (taken, the default)
// or 0 (refused, as the service does when its outbox does not keep a text).
void set_callback_result(int result);

}  // namespace dsloader

#endif
