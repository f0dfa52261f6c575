// What the library's modules share: objects and their registry, errors,
// message delivery, command sessions and sends, the login object.
#ifndef ZOV_CLIENT_INTERNAL_H
#define ZOV_CLIENT_INTERNAL_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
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
  // -1 once the object is closed; link, timer and player threads read it
  // while a close writes it.
  std::atomic<handle_qk> fd;
  std::atomic<int32_t> status;
};

// Every object starts with this. The registry holds one reference; each
// user that resolved the handle holds another until it lets go, so an object
// is freed only after the last running call on it has ended.
struct client_object {
  net_object_head head{};
  // The handle the object was registered under. Unlike head.fd it keeps its
  // value after a close: a callback already running still names the object.
  handle_qk handle = -1;
  std::atomic<int> refs{0};
  void (*destroy)(client_object *obj) = nullptr;
  std::atomic<client_mess_callback> mess_func{nullptr};
  std::atomic<intptr_t> mess_usr{0};
  std::atomic<intptr_t> udata{-1};
  // The object's callbacks now running, and whether a close has begun
  // (client_obj_callback_enter).
  std::mutex cb_mu;
  std::condition_variable cb_cv;
  int cb_running = 0;
  bool cb_closed = false;
};

// Enters the object, gives it a fresh handle and takes the pending user value.
handle_qk client_obj_register(client_object *obj, int type);
// The live object behind a handle with a reference, or NULL (-1, 0, unknown
// or freed handles).
client_object *client_obj_acquire(handle_qk fd);
void client_obj_release(client_object *obj);
// The same when the object is of that type (any type for -1); NULL (and no
// reference) when not. An object of another kind is never referenced, so its
// last reference is never let go of (and the object freed) by a caller that
// only looked.
client_object *client_obj_acquire_type(handle_qk fd, int type);
template <typename T>
T *client_obj_acquire_as(handle_qk fd, int type) {
  return static_cast<T *>(client_obj_acquire_type(fd, type));
}
// Takes the object out of the registry; false when it was already out. No
// callback of the object starts after this.
bool client_obj_unregister(client_object *obj);

// Every callback of an object into the application runs between enter and
// leave: enter refuses once the object is being closed, and a close ends with
// client_obj_await_callbacks, which returns when no callback of the object
// runs any more. So once a close has returned, the application may free what
// its callbacks use. A close made from inside one of the object's own
// callbacks does not wait for that one. Call the wait with no lock held: the
// callback it waits for may take any of them.
bool client_obj_callback_enter(client_object *obj);
void client_obj_callback_leave(client_object *obj);
void client_obj_await_callbacks(client_object *obj);
// For a close whose handle no longer resolves because another close took the
// object out: waits as that close does, when the object is still there.
void client_obj_await_closing(handle_qk fd);
class client_callback_scope {
 public:
  explicit client_callback_scope(client_object *obj)
      : obj_(obj != nullptr && client_obj_callback_enter(obj) ? obj : nullptr) {}
  ~client_callback_scope() {
    if (obj_ != nullptr) client_obj_callback_leave(obj_);
  }
  client_callback_scope(const client_callback_scope &) = delete;
  client_callback_scope &operator=(const client_callback_scope &) = delete;
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  client_object *obj_;
};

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
// A number with a meaning of its own in the library, which the platform may
// not choose through a typed package (code 25).
bool client_message_reserved(int msg);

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
// The session's number, 1..INT32_MAX; numbers start again at 1 past the top,
// skipping those of sessions still held.
int32_t command_session_id(const command_session *s);
// Test seam: the number the next session tries first (the library's own
// tests only).
void command_session_set_next_id(int32_t id);
// Whether a session of that number is still waiting for its reply.
bool command_session_exists(int32_t id);
// The link the session's command goes out on, set before it is sent (under
// the lock that keeps the link attached to its object): only replies on that
// link, while the same object owns it, reach the session, and losing the
// link fails it. A session without one takes no reply.
void command_session_set_link(command_session *s, mslink_t *link);
// The same with the owner's handle given rather than read from the link.
void command_session_bind(command_session *s, mslink_t *link, handle_qk owner);
// Fails the sessions waiting on that link; with a code, their callers leave
// it (else each its own).
void command_session_fail_link(mslink_t *link, int code = 0);
// Whether a reply is still awaited on that link: a call of the library
// waits for it, or the application has a collected-later session there that
// it has neither collected nor deleted, younger than
// CLIENT_LOGIN_APP_QUESTION_PASSES passes of the login timer.
bool command_session_awaited(mslink_t *link);
// Stops a link its object has let go of (a re-request, a stop), outside
// os_main_lock: the commands still waiting on it fail now with code, since
// no reply can reach them any more, rather than at the end of their wait.
void command_session_stop_link(mslink_t *link, int code = QK_ERROR_NOT_LINK);
// The code a failed session leaves: its own when it has one, else fallback.
int command_session_error(const command_session *s, int fallback);
// Replies the library gathers itself fail past this many bytes (0: the
// default, 64 MiB) with QK_ERROR_MEM_OUT; the bytes sessions hold now.
void command_session_set_max_reply(int64_t bytes);
int64_t command_session_held_bytes();
// Marks the link whose event this thread runs, for the scope: a wait on a
// reply of that link fails at once, since the reply cannot be read first.
class client_event_scope {
 public:
  explicit client_event_scope(mslink_t *link);
  ~client_event_scope();
  client_event_scope(const client_event_scope &) = delete;
  client_event_scope &operator=(const client_event_scope &) = delete;

 private:
  mslink_t *prev_;
};
int wait_for_command_session(command_session *s, int wait_ms);
// Waits for the reply and takes it into *reply; the session is freed either
// way. 0 with QK_ERROR_RECV_CMD_TIMEOUT when none came in time.
int command_session_await_text(command_session *s, int wait_ms, std::string *reply);
// A piece of the reply to session id that came on link, owned by the object
// of handle owner; 0 when no session of that link has the number.
int append_command_session(mslink_t *link, handle_qk owner, int32_t id, const uint8_t *data, int len, uint16_t pack_num,
                           uint16_t cur_pack);
// The reply goes straight into buf as it arrives (cap bytes at most; a
// longer reply is only counted). Set before the command is sent; the
// caller keeps buf until it frees the session.
void command_session_set_target(command_session *s, void *buf, int cap);
// The reply: the target buffer when one was set, else the session's own.
int command_session_result(const command_session *s, uint8_t **data, int32_t *size);
// 1 complete, 0 pending, -1 failed; data and size as gathered so far.
int command_session_state(const command_session *s, uint8_t **data, int32_t *size);

// Sessions handed to the application. A handle reaches only a session
// published with the same kind; lookups and the deletion each run as one
// locked step, so a guessed, stale or doubled handle finds nothing.
enum app_session_kind { APP_SESSION_COMMAND2 = 1, APP_SESSION_DETAIL = 2 };
// Hands s to the application; its handle. The library no longer frees it.
handle_qk app_session_publish(command_session *s, int kind);
// Takes the session out of every table and frees it; false when none.
bool app_session_delete(handle_qk h, int kind);
// 1 complete, 0 pending, -1 failed (data and size set), -2 no such session.
// *fail_code: the failed session's own code, else 0.
int app_session_peek(handle_qk h, int kind, uint8_t **data, int32_t *size, int *fail_code);
// Copies a complete reply: 1 copied, 2 longer than cap (*len set), 0 pending,
// -1 failed, -2 no such session.
int app_session_copy(handle_qk h, int kind, void *buf, int cap, int *len, int *fail_code);

// Builds one command package into buf (its fragment attribute when
// pack_num > 1); 1, or 0 with the code set. With text_at, the text is not
// copied: its place in the package is left unwritten and described there, for
// ms_send_packages_gather (buf still has room for it).
int build_command_fragment(uint8_t *buf, int buf_size, uint8_t module, const remote_info *ri, uint32_t session_id,
                           uint16_t need_return, uint16_t pack_num, uint16_t cur_pack, uint32_t total_len,
                           uint32_t begin, const void *text, uint16_t len, const void *extra, uint16_t extra_len,
                           MpPackage *pkg, MsGather *text_at = nullptr);
int send_command_fragment(mslink_t *link, uint8_t module, const remote_info *ri, uint32_t session_id,
                          uint16_t need_return, uint16_t pack_num, uint16_t cur_pack, uint32_t total_len,
                          uint32_t begin, const void *text, uint16_t len, const void *extra, uint16_t extra_len);
int send_command_str_ex(mslink_t *link, uint8_t module, const remote_info *ri, const void *text, int size,
                        uint32_t session_id, uint16_t need_return, const void *extra, int extra_len);
int send_command_str(mslink_t *link, uint8_t module, const remote_info *ri, const void *text, int size,
                     uint32_t session_id, uint16_t need_return);
// Reply packages (codes 16 and 18) that came on obj's link; one that is no
// reply to a command of that link goes to obj as message 62.
void client_login_on_command_return(client_object *obj, mslink_t *link, MpPackage *pkg);

// ---- logins ---------------------------------------------------------------

struct netlogin : client_object {
  // Changed under os_main_lock; read there by senders, and by the link's
  // events to tell the current link from an old one.
  std::atomic<mslink_t *> mslink{nullptr};
  // Counts the links the login was given (under os_main_lock): what a
  // platform opened on one link (a search's session) means nothing on a
  // later one.
  std::atomic<uint32_t> link_gen{0};
  remote_info ri{};
  std::mutex login_data_mu;  // written by the link's thread, read by callers
  uint8_t login_data[MP_LOGIN_DATA_LEN]{};
  uint8_t module_d = 0;
  std::atomic<int> tick{0};
  uint16_t req_type = 1;
  handle_qk cfg_loginfd = -1;
  // The system-service login made for this login's data-server tasks (-1
  // until made); it is logged out with this login.
  std::atomic<handle_qk> sys_loginfd{-1};
  std::vector<uint8_t> param;
  // GPS devices subscribed on this login, subscribed again after a
  // reconnection when the login keeps them (request type 0x800B).
  std::mutex gps_mu;
  std::vector<std::string> gps_ids;
  std::atomic<bool> gps_resubscribe{false};
  // A platform that holds the link open and sends nothing is found by the
  // login timer: packages that come on the link count up `heard`; a command
  // that wants an answer notes the count it went out at. Silence since the
  // last question for CLIENT_LOGIN_SILENT_TICKS passes, counted once no
  // call waits for a reply on the link any more, drops the link as lost.
  std::atomic<uint32_t> heard{0};
  std::atomic<uint32_t> asked_at{0};
  std::atomic<bool> asked{false};
  int silent_ticks = 0;  // the timer's
  // The application's last question sent with a number of its own
  // (client_sdk_send_command_ex2 with the reply flag): its reply comes as
  // message 62, whenever the platform sends it. The count heard before it
  // left and the timer's pass then.
  std::atomic<uint32_t> app_asked_at{0};
  std::atomic<uint32_t> app_asked_pass{0};
  std::atomic<bool> app_asked{false};
};

// Login timer passes of silence before the link counts as lost: counted
// after a command that wants an answer went out, and only while no reply is
// awaited on the link (a search's page may rightly wait minutes), so a
// platform that is merely slow is judged by its caller's wait first.
#define CLIENT_LOGIN_SILENT_TICKS 10
// How long an application's question that nobody waits on (collected
// later, or answered as message 62) holds the judgement off: the platform
// may take its time, and only an application that forgot its question
// leaves it pending this long.
#define CLIENT_LOGIN_APP_QUESTION_PASSES 600
// The login timer's passes so far (its own clock: the period seam runs it
// fast).
uint32_t client_login_passes();

// A command that wants an answer went out on the login's link; heard_at is
// the count of packages heard before it left, so that a reply that comes
// before the sender is back still counts as its answer.
inline void client_login_asked(netlogin *l, uint32_t heard_at) {
  l->asked_at.store(heard_at);
  l->asked.store(true);
}

// The one place a command package on a link is judged a question: taken
// before the send, kept once it worked. A command asks when it carries a
// session number and the reply flag (a reply is matched only by its
// session: one without is nobody's answer, and a platform may well send
// none); on a login's current link it is then noted (client_login_asked).
// Acknowledgements, broadcasts, pushed data, client-talk records and
// commands told without the flag never are: an idle platform answers none.
class client_login_question {
 public:
  client_login_question(mslink_t *link, uint32_t session_id, uint16_t need_return);
  ~client_login_question();
  client_login_question(const client_login_question &) = delete;
  client_login_question &operator=(const client_login_question &) = delete;
  void sent();

 private:
  netlogin *login_ = nullptr;
  uint32_t heard_at_ = 0;
};

#define CLIENT_REQ_TYPE_GPS 0x800B
#define MAX_DVR_NUM 2048

int client_login_startup();
// A login with a reference (release with client_obj_release), or NULL with
// QK_ERROR_PARAM for -1 and unknown handles.
netlogin *client_login_from_fd(handle_qk loginfd);
// A login's ids and the module its media requests go to (a login made for
// the record service, 132, asks the VOD service), copied so that the login
// may go meanwhile. False with QK_ERROR_BAD_HANDLE for an unknown login.
struct client_login_route {
  remote_info ri{};
  uint8_t module = 0;
};
bool client_login_route_of(handle_qk loginfd, client_login_route *out);
// The same for a request by time on a login: the route, and a file record
// of the channel and times under the name "TIME" on the login's device.
// False with QK_ERROR_PARAM for a missing time, as above for the login.
struct file_info;
struct vod_time;
bool client_login_time_route(handle_qk loginfd, int ch, const vod_time *start, const vod_time *stop,
                             client_login_route *out, file_info *info);
int client_login_notify(client_object *obj, int msg, void *data, int len);
void client_login_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
// Test seam: the period of the reconnect timer (1000 ms).
void client_login_set_timer_period(int ms);

// What a server keeps for one link (a search it opened) means nothing on a
// later one. gen: the login's link count is read with the link the command
// goes out on; same: a login that is on another link since sends nothing
// (QK_ERROR_NOT_LINK).
struct client_link_pin {
  uint32_t *gen = nullptr;
  const uint32_t *same = nullptr;
};

// Sends a text in fragments on the login's link with the session's number
// (need_return 1), each tried while the link is busy; 1 sent, 0 with the
// code set.
int client_send_fragments(netlogin *login, command_session *s, const void *data, int size, const void *extra,
                          uint16_t extra_size, const client_link_pin *pin = nullptr);
// client_sdk_send_return_ex3 with the link pinned as above (pin may be
// NULL).
int client_send_return(handle_qk loginfd, const void *data, int size, const void *extra, uint16_t extra_size,
                       int wait_ms, void *recv, int *recv_size, const client_link_pin *pin);

// ---- GPS subscriptions ----------------------------------------------------

// Login timer pass for a login that stands: subscribes its GPS devices again
// when the link was lost since.
void client_gps_on_login_tick(netlogin *l);
// Login timer pass over the resubscription sessions: done, failed (its login
// tries again) or unanswered for 10 passes.
void client_gps_age_sessions();
// Resubscription sessions still waiting (tests).
int client_gps_session_count();

// ---- link events ----------------------------------------------------------

void on_client_event(mslink_t *link, int event, MpPackage *pkg);

#endif
