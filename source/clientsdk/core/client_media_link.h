// The link events that live video, playback and downloads take alike.
#ifndef ZOV_CLIENT_MEDIA_LINK_H
#define ZOV_CLIENT_MEDIA_LINK_H

#include "client_internal.h"
#include "zovmedia.h"
#include "zovos.h"

// A dropped link, when it is still the object's own: taken from the object
// under the main lock, its command waiters failed and the link stopped (a
// lost link that is only forgotten stays allocated; stopping from inside its
// own event is allowed). True when so; the caller then tells its user.
template <typename T>
bool media_link_lost(T *p, mslink_t *link) {
  if (p->head.fd == -1) return false;
  os_main_lock();
  bool current = p->mslink.load() == link;
  if (current) {
    p->mslink = nullptr;
    mslink_set_udata(link, nullptr);
  }
  os_main_unlock();
  if (!current) return false;
  p->head.status = 0;
  command_session_fail_link(link);
  ms_stop_res(link);
  return true;
}

// Each kind's handlers and log texts.
template <typename T>
struct media_link_handlers {
  void (*lost)(T *, mslink_t *);
  void (*accept)(T *, MpPackage *);
  void (*refuse)(T *, MpPackage *);
  void (*data)(T *, MpPackage *);
  const char *stale_link;  // logged for an event of a link the object left
  const char *not_up;      // logged for a command reply before the accept
};

// Events of a link the object no longer holds are dropped; a drop is the
// object's lost link; the platform's packages go by code, command replies
// only once the resource is up.
template <typename T>
void media_link_dispatch(T *p, mslink_t *link, int event, MpPackage *pkg, const media_link_handlers<T> &h) {
  if (p->mslink.load() != link) {
    OS_LOG_E("%s", h.stale_link);
    return;
  }
  if (event == MS_EVENT_DISCONNECT) {
    h.lost(p, link);
    return;
  }
  if (event != MS_EVENT_PACKAGE || pkg == nullptr) return;
  switch (mp_get_code(pkg)) {
    case MP_CODE_GET_RES:
      h.accept(p, pkg);
      break;
    case MP_CODE_REFUSE_RES:
      h.refuse(p, pkg);
      break;
    case MP_CODE_SEND_RES:
      h.data(p, pkg);
      break;
    case MP_CODE_RET_COMMAND_CHS:
      if (p->head.status == CLIENT_NET_STATUS_OK)
        client_login_on_command_return(p, link, pkg);
      else
        OS_LOG_E("%s", h.not_up);
      break;
    default:
      break;
  }
}

#endif
