// What the library's modules share: objects and their registry, errors,
// message delivery, command sessions and sends, the login object.
#ifndef ZOV_CLIENT_INTERNAL_H
#define ZOV_CLIENT_INTERNAL_H

#include <atomic>
#include <mutex>
#include <vector>

#include "clientsdk.h"
#include "zovmedia.h"
#include "zovos.h"

// ---- errors ---------------------------------------------------------------

void client_set_error(int code);
// Takes over the code zovmedia left for this thread.
void client_take_ms_error();

// ---- objects --------------------------------------------------------------

struct net_object_head {
  int32_t type;
  handle_qk fd;
  std::atomic<int32_t> status;
};

// Every object starts with this. The registry holds one reference; each
// user that resolved the handle holds another until it lets go, so an object
// is freed only after the last running call on it has ended.
struct client_object {
  net_object_head head{};
  std::atomic<int> refs{0};
  void (*destroy)(client_object *obj) = nullptr;
  std::atomic<client_mess_callback> mess_func{nullptr};
  std::atomic<intptr_t> mess_usr{0};
  std::atomic<intptr_t> udata{-1};
};

// Enters the object, gives it a fresh handle and takes the pending user value.
handle_qk client_obj_register(client_object *obj, int type);
// The live object behind a handle with a reference, or NULL (-1, 0, unknown
// or freed handles).
client_object *client_obj_acquire(handle_qk fd);
void client_obj_release(client_object *obj);
// Takes the object out of the registry; false when it was already out.
bool client_obj_unregister(client_object *obj);

// Holds a reference for a scope.
struct client_obj_ref {
  client_object *obj;
  explicit client_obj_ref(client_object *o) : obj(o) {}
  ~client_obj_ref() {
    if (obj) client_obj_release(obj);
  }
  client_obj_ref(const client_obj_ref &) = delete;
  client_obj_ref &operator=(const client_obj_ref &) = delete;
};

bool client_kind_has_callback(int type);
bool client_kind_has_udata(int type);
bool client_kind_has_status(int type);

// ---- messages -------------------------------------------------------------

// The library-wide message function (client_sdk_dispatch_message once
// started) with its user value.
void client_set_message_func(client_mess_callback func, intptr_t usr);
void client_call_message_func(handle_qk fd, int msg, void *data, int len);
int client_sdk_dispatch_message(handle_qk fd, int msg, void *data, int len, intptr_t usr);
// The object's own callback when set, else the library-wide function.
int client_sdk_notify_object(client_object *obj, int msg, void *data, int len);
bool client_message_list_startup();

// ---- library state --------------------------------------------------------

int client_wait_time();
const char *client_local_id();
// The display device set with client_sdk_set_display_device (0 at start).
int client_display_device();
uint16_t client_user_level();

// A module start-up step; the table is data so that the order is visible in
// one place.
struct client_startup_step {
  const char *name;
  int (*start)(void);
  bool required;
};
extern client_startup_step s_client_module_startups[10];
extern client_startup_step s_client_late_startups[3];
// Forgets a start-up (the library's own tests only).
void client_startup_reset();

// ---- command sessions -----------------------------------------------------

struct remote_info {
  char dev_id[MP_MAX_DEVID_LEN];
  char dev_sup_id[MP_MAX_DEVID_LEN];
  char client_sup_id[MP_MAX_DEVID_LEN];
  char username[MP_MAX_DEVID_LEN];
  char password[MP_MAX_DEVID_LEN];
  int32_t by_id;
  char ip[MP_MAX_IP_LEN];
  uint16_t port;
};
static_assert(sizeof(remote_info) == 324, "the addressing record is copied whole by the command modules");

#define TRY_AGIAN_NUM 30

struct command_session;

int client_session_startup();
command_session *new_command_session();
int free_command_session(command_session *s);
int32_t command_session_id(const command_session *s);
// The link the session's command went out on; a lost link fails it.
void command_session_set_link(command_session *s, mslink_t *link);
void command_session_fail_link(mslink_t *link);
int wait_for_command_session(command_session *s, int wait_ms);
int append_command_session(int32_t id, const uint8_t *data, int len, uint16_t pack_num, uint16_t cur_pack);
command_session *command_session_find(int32_t id);
// 1 complete, 0 pending, -1 failed (data and size set), -2 no such session.
int command_session_peek(int32_t id, uint8_t **data, int32_t *size);
int command_session_result(const command_session *s, uint8_t **data, int32_t *size);
// Copies a complete reply: 1 copied, 2 longer than cap (*len set), 0 pending,
// -1 failed, -2 no such session.
int command_session_copy(int32_t id, void *buf, int cap, int *len);

int send_command_fragment(mslink_t *link, uint8_t module, const remote_info *ri, uint32_t session_id,
                          uint16_t need_return, uint16_t pack_num, uint16_t cur_pack, uint32_t total_len,
                          uint32_t begin, const void *text, uint16_t len, const void *extra, uint16_t extra_len);
int send_command_str_ex(mslink_t *link, uint8_t module, const remote_info *ri, const void *text, int size,
                        uint32_t session_id, uint16_t need_return, const void *extra, int extra_len);
int send_command_str(mslink_t *link, uint8_t module, const remote_info *ri, const void *text, int size,
                     uint32_t session_id, uint16_t need_return);
// Reply packages (codes 16 and 18) of a link owned by obj.
void client_login_on_command_return(client_object *obj, MpPackage *pkg);

// ---- logins ---------------------------------------------------------------

struct netlogin : client_object {
  // Changed under os_main_lock; read there by senders, and by the link's
  // events to tell the current link from an old one.
  std::atomic<mslink_t *> mslink{nullptr};
  remote_info ri{};
  std::mutex login_data_mu;  // written by the link's thread, read by callers
  uint8_t login_data[MP_LOGIN_DATA_LEN]{};
  uint8_t module_d = 0;
  std::atomic<int> tick{0};
  uint16_t req_type = 1;
  handle_qk cfg_loginfd = -1;
  std::vector<uint8_t> param;
};

int client_login_startup();
// A login with a reference (release with client_obj_release), or NULL with
// QK_ERROR_PARAM for -1 and unknown handles.
netlogin *client_login_from_fd(handle_qk loginfd);
int client_login_notify(client_object *obj, int msg, void *data, int len);
void client_login_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
// Test seam: the period of the reconnect timer (1000 ms).
void client_login_set_timer_period(int ms);

// ---- link events ----------------------------------------------------------

void on_client_event(mslink_t *link, int event, MpPackage *pkg);

#endif
