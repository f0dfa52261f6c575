// The WG server object and what the plugin's source files share.
#ifndef WG_INTERNAL_H
#define WG_INTERNAL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "door_server.h"
#include "doorserver_common.h"
#include "wg_proto.h"
#include "zovos.h"

struct tcplink_wg {
  os_tcp_client_t *ctrlclient;
  Server *server;
};

struct wg_private;

enum { WG_LINK_DOWN = 0, WG_LINK_CONNECTING = 1, WG_LINK_UP = 2 };

// The door-server object of this plugin: the shared fields, then the reply
// state. The reply state is guarded by wg_private::reply_lock.
struct server_wg {
  Server base;
  char *door_status_buf;
  int door_status_cap;
  int door_status_ready;
  int door_status_waiting;
  char *door_info_buf;
  int door_info_cap;
  int door_info_ready;
  int door_info_waiting;
  char *ctrl_sn_buf;
  int ctrl_sn_cap;
  int ctrl_sn_ready;
  wg_private *priv;
};

struct wg_private {
  std::mutex reply_lock;
  std::condition_variable reply_cv;
  // The door a serial-number request asked about; a reply naming another
  // door (a late answer to an earlier request) is not taken.
  std::string sn_expected;
  bool sn_asking = false;
  // Ends of the link so far, and their count when each consumer was armed:
  // an answer is awaited only while the link its question went over lasts.
  // Another server's status thread may rebuild the link (every thread
  // serves every link) before the waiting thread sees it down.
  uint64_t link_ends = 0;
  uint64_t armed_at[3] = {};

  std::mutex rx_lock;
  wg::Assembler rx;

  // Where the link's client stands; only a client that is down is rebuilt,
  // never one whose connect is still under way.
  std::atomic<int> link_state{0};

  // Orders the link's up and down marks against a device-list load, so that
  // controllers loaded while the link is up read as up.
  std::mutex state_lock;

  // Guards the link's client between sends and rebuilds.
  std::mutex client_lock;
  // One device-list build at a time per server.
  std::mutex resource_lock;

  std::mutex stop_lock;
  std::condition_variable stop_cv;
  std::atomic<bool> stop{false};
  os_thread_t status_thread = 0;
  bool thread_started = false;
};

inline server_wg *wg_of(Server *server) {
  return reinterpret_cast<server_wg *>(server);
}

// Servers are known by address: a pointer that is not (or no longer) one of
// this plugin's servers is refused without being touched (wg_server.cpp).
bool wg_server_live(Server *server);

// Timing (wg_server.cpp).
int wg_status_cycle_ms();
int wg_reply_timeout_ms();
int wg_settle_ms();
adt_dlist_t *wg_link_list();

// Link (wg_link.cpp). wg_link_make builds, binds and opens the link's client;
// the caller holds the server's client_lock.
bool wg_link_make(server_wg *s, tcplink_wg *link);
bool wg_send(server_wg *s, const std::string &cmd);
// Every controller's status; the caller holds the server's state_lock.
void wg_set_controllers_status(Server *server, int status);
void wg_reconnect_all();
void wg_link_close(server_wg *s);

// Replies (wg_reply.cpp).
enum class wg_consumer { door_info, door_status, serial };
void wg_reply_arm(server_wg *s, wg_consumer who, const std::string &sn_name = {});
void wg_reply_disarm(server_wg *s, wg_consumer who);
// Waits for the consumer's reply; its body, or false on time-out, on stop,
// while the link is down or once the link it was armed on has ended.
bool wg_reply_wait(server_wg *s, wg_consumer who, std::string *body);
// Hands complete received text to the consumers and turns records into
// events.
void wg_handle_text(server_wg *s, const std::string &text);

// Events (wg_event.cpp).
// True when the event went out and the receiver refused it.
bool wg_record_event(server_wg *s, const wg::Record &rec, int event);
// CP936 to UTF-8; false (and the input unchanged) when it does not convert.
bool wg_to_utf8(std::string_view in, std::string *out);

// Device list and door states (wg_resource.cpp).
char *wg_get_resource(Server *server);
void wg_status_cycle(server_wg *s);

#endif
