// What the PTZ files share: the command texts, the routes to a live video's
// link and to a login's, and the pending sessions the PTZ timer reports.
#ifndef ZOV_PTZ_INTERNAL_H
#define ZOV_PTZ_INTERNAL_H

#include <string>

#include "client_internal.h"
#include "client_ptz.h"
#include "cmdkit.h"

// ---- texts ----------------------------------------------------------------

// A command text with the lead-in the device side expects for it.
cmd_xml ptz_command(const char *name);
// The caller's bytes as upper-case hex into *hex; 0 with QK_ERROR_PARAM when
// size * 2 + 1 exceeds a command.
int ptz_hex(const void *buf, int size, std::string *hex);
// The failure of an argument check: logged, QK_ERROR_PARAM.
int ptz_refuse(const char *why);

// ---- live videos ------------------------------------------------------------

// How a command goes out on a live video's link.
struct ptz_live_send {
  uint32_t session_id = 0;
  bool need_return = false;
  // The code left when the live video has no link (or does not stand).
  int no_link_code = QK_ERROR_NOT_LINK;
  bool needs_ok_status = false;
};

// The live video behind playfd with a reference, or NULL with
// QK_ERROR_BAD_HANDLE.
client_object *ptz_live_acquire(handle_qk playfd);
// Sends text with its zero on the live video's link under os_main_lock;
// 1 sent, 0 with the code set. A session, when given, is bound to the link
// so that losing it fails the session.
int ptz_live_send_text(client_object *live, const std::string &text, const ptz_live_send &how,
                       command_session *session = nullptr);
// Resolve, send without a session.
int ptz_live_tell(handle_qk playfd, const std::string &text, int no_link_code = QK_ERROR_NOT_LINK);
// Resolve, send with a fresh session and wait up to wait_ms for the reply.
int ptz_live_ask(handle_qk playfd, const std::string &text, int wait_ms, std::string *reply, const ptz_live_send &how);

// ---- the PTZ timer ------------------------------------------------------------

// Hands a sent session to the timer, which reports it on playfd and frees it.
void ptz_pending_add(command_session *s, handle_qk playfd);
// Delivers a PTZ message on a live handle: the live video's own callback,
// else the library-wide ones (also for a handle no longer live).
int client_ptz_notify(handle_qk playfd, int msg, void *data, int len);
// One pass of the timer.
void client_ptz_on_timer(void *arg);
// Test seams: the timer's period (1000 ms) and the sessions still pending.
void client_ptz_set_timer_period(int ms);
int client_ptz_pending_count();

#endif
