// The PTZ timer: lock, unlock and right-level control return once sent; the
// timer turns each of their sessions into a message on the live handle
// that sent it once it is answered, failed or ten passes old, and frees it.
#include <list>
#include <mutex>
#include <vector>

#include "client_module_timer.h"
#include "ptz_internal.h"

namespace {

struct ptz_pending {
  command_session *session;
  int tick;
  handle_qk playfd;
};

struct ptz_message {
  handle_qk playfd;
  int msg;
};

// Never destroyed: the timer thread may still walk it while the process
// exits.
struct ptz_state {
  std::mutex mu;  // the list
  std::list<ptz_pending> sessions;
  client_module_timer tm{1000, "s_ptz_tm"};
};
ptz_state &s_ptz = *new ptz_state;
std::list<ptz_pending> &s_ls_ptz_sessions = s_ptz.sessions;

constexpr int kPassesWithoutReply = 10;

// The message a finished session gives: -1 for none.
int message_for(int state, const uint8_t *data, int32_t size) {
  if (state < 0) return CLIENT_MSG_PTZ_FAILED;
  if (size <= 0 || data == nullptr || data[0] == 'A') return -1;
  switch (data[0]) {
    case 'B':
      return CLIENT_MSG_PTZ_B;
    case 'C':
      return CLIENT_MSG_PTZ_C;
    case 'D':
      return CLIENT_MSG_PTZ_D;
    case 'E':
      return CLIENT_MSG_PTZ_E;
    case 'F':
      return CLIENT_MSG_PTZ_F;
    case 'G':
      return CLIENT_MSG_PTZ_G;
    default:
      return CLIENT_MSG_PTZ_FAILED;
  }
}

}  // namespace

void ptz_pending_add(command_session *s, handle_qk playfd) {
  std::lock_guard<std::mutex> g(s_ptz.mu);
  s_ls_ptz_sessions.push_back({s, 0, playfd});
}

int client_ptz_notify(handle_qk playfd, int msg, void *data, int len) {
  if (playfd == -1) {
    OS_LOG_E("type == NULL");
    return 0;
  }
  // Resolved only now: a live video stopped while its command was pending
  // is gone from the registry, and its message goes to the library-wide
  // callbacks instead of through the freed object.
  client_obj_ref live(client_obj_acquire(playfd));
  if (live.obj != nullptr && live.obj->head.type == CLIENT_NET_TYPE_REALPLAY)
    return client_sdk_notify_object(live.obj, msg, data, len);
  client_call_message_func(playfd, msg, data, len);
  return 1;
}

void client_ptz_on_timer(void *) {
  std::vector<ptz_message> due;
  {
    std::lock_guard<std::mutex> g(s_ptz.mu);
    for (auto it = s_ls_ptz_sessions.begin(); it != s_ls_ptz_sessions.end();) {
      if (it->session == nullptr) {
        it = s_ls_ptz_sessions.erase(it);
        continue;
      }
      uint8_t *data = nullptr;
      int32_t size = 0;
      int state = command_session_state(it->session, &data, &size);
      int msg = -1;
      if (state == 0) {
        if (++it->tick < kPassesWithoutReply) {
          ++it;
          continue;
        }
        msg = CLIENT_MSG_PTZ_FAILED;
      } else {
        // A finished session is no longer written to: its reply is stable.
        msg = message_for(state, data, size);
      }
      if (msg >= 0) due.push_back({it->playfd, msg});
      free_command_session(it->session);
      it = s_ls_ptz_sessions.erase(it);
    }
  }
  // Outside the list's lock: a callback may send PTZ commands again.
  for (const ptz_message &m : due) client_ptz_notify(m.playfd, m.msg, nullptr, 0);
}

void client_ptz_set_timer_period(int ms) {
  s_ptz.tm.set_period(ms);
}

int client_ptz_pending_count() {
  std::lock_guard<std::mutex> g(s_ptz.mu);
  return int(s_ls_ptz_sessions.size());
}

int client_ptz_startup() {
  return s_ptz.tm.start(client_ptz_on_timer);
}
