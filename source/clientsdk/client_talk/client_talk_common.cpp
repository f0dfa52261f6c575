// What the device talks share: start-up, lists, handle checks, requests,
// sends and destruction.
#include <string.h>

#include "client_talk_device.h"
#include "scratch_buffer.h"

namespace {

// Never destroyed: link threads and the timer walk them until the process ends.
talk_list &s_ls_nettalk = *new talk_list;
talk_list &s_ls_videotalk = *new talk_list;
talk_list &s_ls_nettalkaudio = *new talk_list;

}  // namespace

// The references are taken under the list lock, so no member can be destroyed between the copy and
// its use. Callers walk the copy without the lock and are free to send messages or stop talks
// meanwhile.
std::vector<talk_object *> talk_list::snapshot() {
  std::lock_guard<std::mutex> g(mu);
  std::vector<talk_object *> out;
  for (talk_object *t : objs) {
    t->refs++;
    out.push_back(t);
  }
  return out;
}

// True only for the moment of the call; a talk may be listed or removed right after.
size_t talk_list::size() {
  std::lock_guard<std::mutex> g(mu);
  return objs.size();
}

// Any kind other than net or video talk gets the audio list; there is no failure result.
talk_list &talk_list_of(int kind) {
  return kind == CLIENT_NET_TYPE_NETTALK     ? s_ls_nettalk
         : kind == CLIENT_NET_TYPE_VIDEOTALK ? s_ls_videotalk
                                             : s_ls_nettalkaudio;
}

void client_talk_notify(client_object *obj, int msg, const void *data, int len) {
  client_sdk_notify_object(obj, msg, const_cast<void *>(data), len);
}

talk_object *talk_from_fd(handle_qk fd, int kind, const char *what) {
  // Only logged: the lookup still runs and decides the result.
  if (fd == -1 || fd == 0) OS_LOG_E("talkfd == -1 || talkfd == 0");
  client_object *o = client_obj_acquire(fd);
  // The kind is checked before the cast, so a handle of another object type cannot be used as a
  // talk.
  if (o != nullptr && o->head.type == kind) return static_cast<talk_object *>(o);
  client_obj_release(o);
  OS_LOG_E("%s", what);
  client_set_error(QK_ERROR_BAD_HANDLE);
  return nullptr;
}

// A null user name, password or address is accepted. A null address means the request goes by the
// device's sup id instead.
const char *talk_check_args(const char *dev_id, const char *username, const char *password, const char *client_sup_id,
                            const char *dev_sup_id, const char *client_sup_ip) {
  if (dev_id == nullptr) return "dev_id == NULL";
  if (client_sup_id == nullptr) return "client_sup_id == NULL";
  if (client_sup_ip != nullptr && strlen(client_sup_ip) >= MP_MAX_IP_LEN) return "strlen(client_sup_ip) >= MAX_IP_LEN";
  if (dev_sup_id == nullptr) return "dev_sup_id == NULL";
  if (strlen(dev_id) >= MP_MAX_DEVID_LEN) return "strlen(dev_id) >= MP_MAX_DEVID_LEN";
  if (username != nullptr && strlen(username) >= MP_MAX_DEVID_LEN) return "strlen(username) >= MP_MAX_DEVID_LEN";
  if (password != nullptr && strlen(password) >= MP_MAX_DEVID_LEN) return "strlen(password) >= MP_MAX_DEVID_LEN";
  if (strlen(dev_sup_id) >= MP_MAX_DEVID_LEN) return "strlen(dev_sup_id) >= MP_MAX_DEVID_LEN";
  // Copied into a 60-byte field: a longer one would be cut silently.
  if (strlen(client_sup_id) >= MP_MAX_DEVID_LEN) return "strlen(client_sup_id) >= MP_MAX_DEVID_LEN";
  return nullptr;
}

// Expects arguments that were already checked for null and length. Fields whose argument is null
// keep the zeros ri starts with, and the port is stored only along with an address.
void talk_fill_remote(talk_object *t, const char *dev_id, const char *username, const char *password,
                      const char *client_sup_id, const char *dev_sup_id, const char *client_sup_ip, uint16_t port) {
  remote_info &ri = t->ri;
  snprintf(ri.dev_id, sizeof ri.dev_id, "%s", dev_id);
  snprintf(ri.dev_sup_id, sizeof ri.dev_sup_id, "%s", dev_sup_id);
  snprintf(ri.client_sup_id, sizeof ri.client_sup_id, "%s", client_sup_id);
  if (username) snprintf(ri.username, sizeof ri.username, "%s", username);
  if (password) snprintf(ri.password, sizeof ri.password, "%s", password);
  ri.by_id = client_sup_ip == nullptr ? 1 : 0;
  if (client_sup_ip) {
    snprintf(ri.ip, sizeof ri.ip, "%s", client_sup_ip);
    ri.port = port;
  }
}

// The link returned belongs to no talk yet. The caller has to pass it to talk_attach, which either
// stores it or stops it.
mslink_t *talk_request(talk_object *t, MpPackage *pkg) {
  os_main_lock();
  mslink_t *link = t->ri.by_id ? ms_request_res_by_id_ex(t->ri.dev_sup_id, pkg, 0)
                               : ms_request_res_by_addr(t->ri.ip, t->ri.port, pkg, 0);
  os_main_unlock();
  if (link == nullptr) OS_LOG_E("mslink == NULL");
  return link;
}

bool talk_attach(talk_object *t, mslink_t *link) {
  os_main_lock();
  // The talk may have been stopped while the request ran. Since talk_destroy unregisters and takes
  // the link under this same lock, either this test sees the talk gone or the destruction finds
  // the link stored here.
  bool alive = t->head.fd != -1;
  if (alive) {
    t->mslink = link;
    mslink_set_udata(link, reinterpret_cast<void *>(t->handle));
  }
  os_main_unlock();
  // A link that came too late has no owner, so it is stopped here, after the lock is released.
  if (!alive) ms_stop_res(link);
  return alive;
}

int talk_push(talk_object *t, const void *data, int len, const char *no_link_log) {
  // A length of 0 is allowed, with or without a data pointer.
  if (len < 0 || (len > 0 && data == nullptr)) {
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  // The lock is held from reading mslink to the end of the send, because a stop, a lost link or a
  // re-request replaces mslink under it.
  os_main_lock();
  mslink_t *link = t->mslink;
  int ok = 0;
  if (link == nullptr) {
    OS_LOG_E("%s", no_link_log);
    client_set_error(QK_ERROR_NOT_LINK);
  } else if (!mp_build_package_push_res(buf.data(), buf.size, t->module, MODULE_CLIENT_SDK, data, len, &pkg)) {
    OS_LOG_E("!mp_build_package_push_res");
    client_set_error(QK_ERROR_MEM_OUT);
  } else if (!ms_send_package(link, &pkg)) {
    int err = ms_get_last_error();
    client_set_error(err);
    // A failed TCP send means the link is broken, so it is timed out at once. Other send errors
    // leave it standing, and the caller may try again.
    if (err == QK_ERROR_TCP_SEND_ERR) {
      OS_LOG_E("err == QK_ERROR_TCP_SEND_ERR");
      ms_timeout(link);
    }
  } else {
    ok = 1;
  }
  os_main_unlock();
  return ok;
}

bool talk_send_get_res(talk_object *t) {
  // A small stack buffer is enough because the package carries no payload.
  uint8_t buf[64];
  MpPackage pkg;
  if (!mp_build_package_get_res(buf, sizeof buf, t->module, MODULE_CLIENT_SDK, &pkg)) {
    OS_LOG_E("!mp_build_package_get_res");
    return false;
  }
  os_main_lock();
  mslink_t *link = t->mslink;
  bool ok = link != nullptr && ms_send_package(link, &pkg);
  os_main_unlock();
  if (!ok) OS_LOG_E("!ms_send_package(mslink, &send_package)");
  return ok;
}

// The caller must hold its own reference, since t is still used after it is unregistered. A second
// call finds no link and no list entry and returns false.
bool talk_destroy(talk_object *t) {
  talk_list &l = talk_list_of(t->head.type);
  os_main_lock();
  // Unregistering and taking the link happen in one hold of the lock, so talk_attach cannot store
  // a link in between.
  bool first = client_obj_unregister(t);
  mslink_t *link = t->mslink.exchange(nullptr);
  if (link) mslink_set_udata(link, nullptr);
  os_main_unlock();
  {
    std::lock_guard<std::mutex> g(l.mu);
    std::erase(l.objs, t);
  }
  // Stopped outside os_main_lock: stopping waits for the link's running
  // event, whose handlers take that lock.
  command_session_stop_link(link);
  client_obj_await_callbacks(t);
  return first;
}

bool talk_link_event(talk_object *t, mslink_t *link, int event, MpPackage *pkg, const char *wrong_link,
                     const char *gone_log, int lost_msg) {
  // Drops late events of a link that a re-request replaced or a stop took away.
  if (t->mslink.load() != link) {
    OS_LOG_E("%s", wrong_link);
    return false;
  }
  if (event == MS_EVENT_DISCONNECT) {
    if (t->head.fd == -1) {
      if (gone_log != nullptr) OS_LOG_E("%s", gone_log);
      return false;
    }
    os_main_lock();
    // Tested again under the lock, as the timer or a stop may have taken the link since the first
    // test. Whoever clears mslink is the one that stops the link, so it is not stopped twice.
    bool current = t->mslink.load() == link;
    if (current) {
      t->mslink = nullptr;
      mslink_set_udata(link, nullptr);
    }
    os_main_unlock();
    if (!current) return false;
    // The status falls before the message goes out, so a handler that looks at the talk sees it as
    // not OK.
    t->head.status = 0;
    command_session_fail_link(link);
    ms_stop_res(link);
    client_talk_notify(t, lost_msg, nullptr, 0);
    return false;
  }
  // watch_silence compares this count with its last mark. Only the change matters, so relaxed
  // order is enough.
  if (event == MS_EVENT_PACKAGE) t->heard.fetch_add(1, std::memory_order_relaxed);
  return event == MS_EVENT_PACKAGE && pkg != nullptr;
}

void talk_command_reply(talk_object *t, mslink_t *link, MpPackage *pkg, const char *log) {
  if (t->head.status != CLIENT_NET_STATUS_OK) {
    OS_LOG_E("%s", log);
    return;
  }
  client_login_on_command_return(t, link, pkg);
}

void talk_on_refuse(talk_object *t, MpPackage *pkg, int msg) {
  if (pkg->size < 2) {
    OS_LOG_E("package->size < 2");
    return;
  }
  // The message carries 16 bytes: the first four from the attribute, the rest zero. An attribute
  // with less than four bytes of data leaves the whole record zero.
  uint8_t rec[16] = {};
  if (mp_attr_data_len(pkg->attr[0]) >= 4) memcpy(rec, mp_attr_data(pkg->attr[0]), 4);
  client_talk_notify(t, msg, rec, sizeof rec);
  // For net and video talks, losing OK lets the timer begin counting towards a new request.
  if (t->head.status == CLIENT_NET_STATUS_OK) t->head.status = 0;
}
