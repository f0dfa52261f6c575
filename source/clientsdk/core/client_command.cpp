// Exported command sends: with a reply, without one, in batches, collected
// later; and the link operations on an object's link.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client_internal.h"
#include "json.h"
#include "scratch_buffer.h"

namespace {

// The link, destination module and addressing of an object that can carry
// commands; false when the object has none of these.
bool command_route(client_object *obj, mslink_t **link, uint8_t *module, const remote_info **ri) {
  // Logins are the one object type with a route here. For other types the three outputs stay
  // untouched, so a caller must test the result before reading them. True doesn't promise a link:
  // a login that is not connected gives true with *link null.
  if (obj->head.type == CLIENT_NET_TYPE_LOGIN) {
    netlogin *l = static_cast<netlogin *>(obj);
    *link = l->mslink;
    *module = l->module_d;
    *ri = &l->ri;
    return true;
  }
  return false;
}

// Null means either that the object is not a login or that the login has no link at the moment.
// Callers hold the main lock across this call and their use of the link.
mslink_t *object_link(client_object *obj) {
  mslink_t *link = nullptr;
  uint8_t module;
  const remote_info *ri;
  return command_route(obj, &link, &module, &ri) ? link : nullptr;
}

// Tried while the link's queue is full. Sets the session's link so that
// losing the link fails the session at once. `send` runs under the main lock
// and returns 1 or 0, with *again set when a failure was only a full queue.
template <class Send>
bool send_tries(netlogin *login, command_session *s, Send send, const client_link_pin *pin = nullptr) {
  // Each try takes the main lock afresh and reads login->mslink again, because the link can go
  // away or be replaced while the lock is free between tries.
  for (int i = 0; i < TRY_AGIAN_NUM; i++) {
    os_main_lock();
    mslink_t *link = login->mslink;
    if (link == nullptr) {
      os_main_unlock();
      OS_LOG_E("netlogin->mslink == NULL");
      client_set_error(QK_ERROR_NOT_LINK);
      return false;
    }
    // A caller that needs its text to stay on one link passes the generation it expects in
    // pin->same. A reconnected login has a link but another generation, so the send is refused
    // instead of reaching a server that doesn't know the earlier exchange. The test and the send
    // share one hold of the lock.
    if (pin != nullptr && pin->same != nullptr && login->link_gen != *pin->same) {
      os_main_unlock();
      OS_LOG_E("the link was lost: the server on the new link never opened it");
      client_set_error(QK_ERROR_NOT_LINK);
      return false;
    }
    // Reports to the caller which link generation this try used. It is written before the send, so
    // it is filled in even when the send then fails.
    if (pin != nullptr && pin->gen != nullptr) *pin->gen = login->link_gen;
    command_session_set_link(s, link);
    bool again = false;
    int ok = send(link, &again);
    os_main_unlock();
    if (ok) return true;
    // A failure other than a full queue ends the loop at once, since waiting would not cure it.
    // The caller sees QK_ERROR_SEND_CMD both here and after the last try; just the log tells them
    // apart.
    if (!again) {
      OS_LOG_E("err != QK_ERROR_TRY_AGAIN");
      client_set_error(QK_ERROR_SEND_CMD);
      return false;
    }
    // The lock is already released here; sleeping with it held would stall whatever else needs the
    // main lock.
    os_sleep(10);
    OS_LOG_I("try again!");
  }
  OS_LOG_E("i == TRY_AGIAN_NUM");
  client_set_error(QK_ERROR_SEND_CMD);
  return false;
}

// One package.
bool send_with_tries(netlogin *login, command_session *s, uint16_t pack_num, uint16_t cur_pack, uint32_t total,
                     uint32_t begin, const void *piece, uint16_t len, const void *extra, uint16_t extra_size,
                     bool fragment) {
  // With `fragment` false the four values pack_num, cur_pack, total and begin are ignored, as are
  // extra and extra_size. Both forms carry the session's number and ask for a reply.
  return send_tries(login, s, [&](mslink_t *link, bool *again) {
    int ok = fragment
                 ? send_command_fragment(link, login->module_d, &login->ri, uint32_t(command_session_id(s)), 1,
                                         pack_num, cur_pack, total, begin, piece, len, extra, extra_size)
                 : send_command_str(link, login->module_d, &login->ri, piece, len, uint32_t(command_session_id(s)), 1);
    *again = client_sdk_get_last_error() == QK_ERROR_TRY_AGAIN;
    // *again may hold a leftover error after a success. That does no harm, because send_tries
    // looks at the result first and at *again just on failure.
    return ok;
  });
}

// Packages already built.
bool send_batch_with_tries(netlogin *login, command_session *s, const MpPackage *pkgs, const MsGather *texts, int n,
                           const client_link_pin *pin) {
  return send_tries(
      login, s,
      [&](mslink_t *link, bool *again) {
        // The question is set up before the packages go out and marked as sent only once the link
        // has accepted the batch, so a refused try leaves it unmarked and the next try makes a new
        // one. Failure is read from ms_get_last_error here, as the batch goes straight to the ms
        // layer.
        client_login_question question(link, uint32_t(command_session_id(s)), 1);
        int ok = ms_send_packages_gather(link, pkgs, texts, n);
        if (ok) question.sent();
        *again = !ok && ms_get_last_error() == MS_ERROR_TRY_AGAIN;
        return ok;
      },
      pin);
}

// One package on the object's link; a session, when given, is bound to that
// link before the package leaves, so that its reply is taken from the start.
int send_on_object(handle_qk fd, const void *data, int size, uint32_t session_id, uint16_t need_return,
                   command_session *s) {
  // One package is the limit on this path, and a size of 0 is allowed. Longer texts have to go
  // through client_send_fragments, which splits them.
  if (data == nullptr || size < 0 || size > MP_MAX_DATA_LEN) {
    OS_LOG_E(data == nullptr ? "send_data == NULL" : "send_size > MP_MAX_DATA_LEN");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  client_obj_ref r(client_obj_acquire(fd));
  if (r.obj == nullptr) return 0;
  mslink_t *link;
  uint8_t module;
  const remote_info *ri;
  // This first lookup runs without the main lock and serves to reject objects that can't carry
  // commands and to get module and ri. The link it yields is not used for sending.
  if (!command_route(r.obj, &link, &module, &ri)) {
    // These types report a missing link; for the remaining ones no error code is set here, so the
    // caller gets just the 0.
    switch (r.obj->head.type) {
      case 3:
      case 4:
      case 5:
      case 6:
      case 8:
      case 12:
      case 13:
      case 15:
        client_set_error(QK_ERROR_NOT_LINK);
        break;
      default:
        break;
    }
    return 0;
  }
  os_main_lock();
  // Looked up again now that the lock is held, since the link may have been dropped after
  // command_route read it. The send below uses this value.
  link = object_link(r.obj);
  int ok = 0;
  if (link == nullptr) {
    client_set_error(QK_ERROR_NOT_LINK);
  } else {
    if (s != nullptr) command_session_set_link(s, link);
    netlogin *login = r.obj->head.type == CLIENT_NET_TYPE_LOGIN ? static_cast<netlogin *>(r.obj) : nullptr;
    // Taken before the send, so that a change of `heard` while the send is under way still shows
    // as a difference from app_asked_at.
    uint32_t heard_at = login != nullptr ? login->heard.load() : 0;
    ok = send_command_str(link, module, ri, data, size, session_id, need_return);
    if (!ok) OS_LOG_E("send_command_str faild");
    // A number of the application's own: no session of the library takes
    // the reply, which comes as message 62 whenever the platform sends it.
    if (ok && login != nullptr && s == nullptr && session_id != 0 && need_return != 0) {
      // The three fields are set under the main lock and just after a successful send. A send with
      // a library session, with number 0 or without a wish for a reply leaves them as they were.
      login->app_asked_at = heard_at;
      login->app_asked_pass = client_login_passes();
      login->app_asked = true;
    }
  }
  os_main_unlock();
  return ok;
}

// The login comes back with a reference that the caller must give up, either by handing it to a
// client_obj_ref or by calling client_obj_release. On null the error is already set.
netlogin *resolve_login(handle_qk loginfd) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) client_set_error(QK_ERROR_BAD_HANDLE);
  return l;
}

}  // namespace

// The fragments of a text are built back to back and handed to the link
// together (up to kBatch at a time), so that they leave in one write instead
// of waking the platform once per piece. A busy link is tried again as for
// one package: the link takes a batch whole or not at all.
int client_send_fragments(netlogin *login, command_session *s, const void *data, int size, const void *extra,
                          uint16_t extra_size, const client_link_pin *pin) {
  constexpr int kBatch = 16;
  // Kept per thread, so concurrent senders don't share it and repeated sends reuse its memory.
  static thread_local std::vector<uint8_t> buf;
  const uint8_t *text = static_cast<const uint8_t *>(data);
  // Rounds up, so a short last piece gets its own fragment. If the limit were 1000 bytes, a size
  // of 2500 would give (2500 + 999) / 1000 = 3 pieces of 1000, 1000 and 500 bytes.
  int count = (size + MP_MAX_DATA_LEN - 1) / MP_MAX_DATA_LEN;
  for (int first = 0; first < count; first += kBatch) {
    // 40 fragments leave as batches of 16, 16 and 8.
    int n = std::min(kBatch, count - first);
    // Sized for the whole batch at its largest before the first package is built. Growing the
    // buffer inside the loop could move packages that were already built in it.
    buf.resize(size_t(n) * MP_MAX_PACKAGE_LEN);
    MpPackage pkgs[kBatch];
    MsGather texts[kBatch];
    size_t at = 0;
    for (int k = 0; k < n; k++) {
      int i = first + k;
      int begin = i * MP_MAX_DATA_LEN;
      int len = std::min(MP_MAX_DATA_LEN, size - begin);
      // Each fragment repeats the session number, the fragment count, the full size and the extra
      // data; its index and its offset in the text tell it from the others. The index runs over
      // the whole text, not over the batch. A failed build returns 0 without setting an error
      // here.
      if (!build_command_fragment(buf.data() + at, MP_MAX_PACKAGE_LEN, login->module_d, &login->ri,
                                  uint32_t(command_session_id(s)), 1, uint16_t(count), uint16_t(i), uint32_t(size),
                                  uint32_t(begin), text + begin, uint16_t(len), extra, extra_size, &pkgs[k], &texts[k]))
        return 0;
      // Moves on by the real length, not by MP_MAX_PACKAGE_LEN, which is what puts the packages
      // back to back.
      at += size_t(mp_get_length(&pkgs[k]));
    }
    // A failure in a later batch doesn't take back the earlier ones, so the platform may have
    // received part of the text. The pin is tested again for every batch.
    if (!send_batch_with_tries(login, s, pkgs, texts, n, pin)) return 0;
  }
  return 1;
}

extern "C" {

// The session exists just long enough to yield a number. It is freed before the return, so no
// library session waits on that number when the application passes it to
// client_sdk_send_command_ex2.
CLIENT_API int client_sdk_get_new_session_id(void) {
  command_session *s = new_command_session();
  int id = command_session_id(s);
  free_command_session(s);
  return id;
}

CLIENT_API int client_sdk_send_return_ex3(handle_qk loginfd, const void *data, int size, const void *extra,
                                          uint16_t extra_size, int wait_ms, void *recv, int *recv_size) {
  return client_send_return(loginfd, data, size, extra, extra_size, wait_ms, recv, recv_size, nullptr);
}

}  // extern "C"

int client_send_return(handle_qk loginfd, const void *data, int size, const void *extra, uint16_t extra_size,
                       int wait_ms, void *recv, int *recv_size, const client_link_pin *pin) {
  const char *why = data == nullptr        ? "send_data == NULL"
                    : recv == nullptr      ? "recv_data == NULL"
                    : recv_size == nullptr ? "recv_size == NULL"
                    : size < 0             ? "size < 0"
                                           : nullptr;
  if (why != nullptr) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  netlogin *login = resolve_login(loginfd);
  if (login == nullptr) return 0;
  // Takes over the reference from resolve_login and drops it on every return below, so the login
  // stays alive during the wait.
  client_obj_ref ref(login);
  command_session *s = new_command_session();
  // The target has to be set before the send, as the reply may arrive at once. It lets the session
  // put the reply straight into the caller's buffer, with *recv_size as the room there.
  command_session_set_target(s, recv, *recv_size);
  if (!client_send_fragments(login, s, data, size, extra, extra_size, pin)) {
    free_command_session(s);
    return 0;
  }
  if (!wait_for_command_session(s, wait_ms)) {
    // The code is stored in the session, so it is read before the session is freed. The timeout
    // code is the fallback.
    int code = command_session_error(s, QK_ERROR_RECV_CMD_TIMEOUT);
    free_command_session(s);
    client_set_error(code);
    return 0;
  }
  uint8_t *reply;
  int32_t n;
  command_session_result(s, &reply, &n);
  // On entry *recv_size is the room in recv, on success the reply's length. When the reply is too
  // long it stays unchanged, so the caller doesn't learn the size needed.
  if (n > *recv_size) {
    OS_LOG_E("session->size > *recv_size");
    free_command_session(s);
    client_set_error(QK_ERROR_BUF_SMALL);
    return 0;
  }
  // The reply may already lie in recv because of the target set above; then there is nothing to
  // copy, and memcpy must not be given overlapping areas.
  if (n > 0 && reply != recv) memcpy(recv, reply, size_t(n));
  *recv_size = n;
  free_command_session(s);
  return 1;
}

extern "C" {

CLIENT_API int client_sdk_send_return_ex2(handle_qk loginfd, const void *data, int size, const void *extra,
                                          uint16_t extra_size, void *recv, int *recv_size) {
  return client_sdk_send_return_ex3(loginfd, data, size, extra, extra_size, client_wait_time(), recv, recv_size);
}

CLIENT_API int client_sdk_send_return(handle_qk loginfd, const void *data, int size, void *recv, int *recv_size) {
  return client_sdk_send_return_ex2(loginfd, data, size, nullptr, 0, recv, recv_size);
}

// Sends the whole set of requests first and collects the replies afterwards, so that the waiting
// overlaps. Each reply is matched through its own session, so the order of arrival doesn't matter.
// On failure the result is 0, though buffers with lower indexes may already be filled.
CLIENT_API int client_sdk_send_return_ex(handle_qk loginfd, const void *const send_data[], const int send_size[],
                                         int count, void *const recv_data[], int *const recv_size[],
                                         client_progress_func progress, intptr_t usr) {
  if (send_data == nullptr || send_size == nullptr || recv_data == nullptr || recv_size == nullptr || count <= 0) {
    OS_LOG_E("send_data == NULL || count <= 0");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // The arrays are checked in full before the first send, so a bad entry near the end doesn't
  // leave earlier requests on their way.
  for (int i = 0; i < count; i++) {
    const char *why = send_data[i] == nullptr                              ? "send_data[i] == NULL"
                      : send_size[i] < 0 || send_size[i] > MP_MAX_DATA_LEN ? "send_size[i] > MP_MAX_DATA_LEN"
                      : recv_data[i] == nullptr                            ? "recv_data[i] == NULL"
                      : recv_size[i] == nullptr                            ? "recv_size[i] == NULL"
                                                                           : nullptr;
    if (why != nullptr) {
      OS_LOG_E("%s", why);
      client_set_error(QK_ERROR_PARAM);
      return 0;
    }
  }
  netlogin *login = resolve_login(loginfd);
  if (login == nullptr) return 0;
  client_obj_ref ref(login);
  std::vector<command_session *> sessions;
  bool ok = true;
  for (int j = 0; j < count && ok; j++) {
    command_session *s = new_command_session();
    // Stored before the send, so that a session whose send fails is also freed at the end.
    sessions.push_back(s);
    ok = send_with_tries(login, s, 1, 0, 0, 0, send_data[j], uint16_t(send_size[j]), nullptr, 0, false);
    // Sending covers the first half of the progress: with 4 requests the calls give 0, 12, 25 and
    // 37.
    if (ok && progress) progress(j * 50 / count, usr);
  }
  for (int k = 0; k < count && ok; k++) {
    // Each wait gets the full waiting time, so the whole call can last up to count times as long.
    if (!wait_for_command_session(sessions[size_t(k)], client_wait_time())) {
      client_set_error(command_session_error(sessions[size_t(k)], QK_ERROR_SEND_CMD));
      ok = false;
      break;
    }
    uint8_t *reply;
    int32_t n;
    command_session_result(sessions[size_t(k)], &reply, &n);
    if (n > *recv_size[k]) {
      OS_LOG_E("session->size > *recv_size");
      client_set_error(QK_ERROR_BUF_SMALL);
      ok = false;
      break;
    }
    // No target was set for these sessions, so the reply is copied out here, before the sessions
    // are freed below.
    if (n > 0) memcpy(recv_data[k], reply, size_t(n));
    *recv_size[k] = n;
    // The second half: with 4 requests 50, 62, 75 and 87. The last call stays below 100; the
    // return value marks the end.
    if (progress) progress(k * 50 / count + 50, usr);
  }
  for (command_session *s : sessions) free_command_session(s);
  return ok ? 1 : 0;
}

CLIENT_API int client_sdk_send_command_ex2(handle_qk fd, const void *data, int size, int session_id, int need_return) {
  return send_on_object(fd, data, size, uint32_t(session_id), uint16_t(need_return), nullptr);
}

CLIENT_API int client_sdk_send_command_ex(handle_qk fd, const void *data, int size, int session_id) {
  return client_sdk_send_command_ex2(fd, data, size, session_id, 0);
}

CLIENT_API int client_sdk_send_command(handle_qk fd, const void *data, int size) {
  return client_sdk_send_command_ex(fd, data, size, 0);
}

// A collected-later session's handle is its session number, which no other
// session gets while this one is held; only sessions published to the
// application answer to it.
CLIENT_API handle_qk client_sdk_send_command2(handle_qk fd, const void *data, int size) {
  if (fd == -1) {
    OS_LOG_E("fd == -1");
    return -1;
  }
  if (data == nullptr || size <= 0) {
    OS_LOG_E("send_data == NULL");
    return -1;
  }
  command_session *s = new_command_session();
  // The session is passed along so that it is bound to the link under the same lock as the send.
  // Until it is published it belongs to this function, which frees it on failure.
  if (!send_on_object(fd, data, size, uint32_t(command_session_id(s)), 1, s)) {
    OS_LOG_E("client_sdk_send_command_ex2 faild!!");
    free_command_session(s);
    return -1;
  }
  return app_session_publish(s, APP_SESSION_COMMAND2);
}

// Returns 1 when the reply is there, 0 while it is awaited, 2 when the session failed or can't be
// looked up, and -1 for bad arguments. No copy is made: *data receives the pointer that
// app_session_peek gave.
CLIENT_API int client_sdk_get_command2_status(handle_qk session, void **data, int *size) {
  if (session <= 0 || data == nullptr || size == nullptr) {
    OS_LOG_E(session <= 0 ? "session == NULL" : data == nullptr ? "recvdata == NULL" : "recv_size == NULL");
    return -1;
  }
  uint8_t *d = nullptr;
  int32_t n = 0;
  int code = 0;
  switch (app_session_peek(session, APP_SESSION_COMMAND2, &d, &n, &code)) {
    case -2:
      // Neither *data nor *size is written in this case, unlike the other case that returns 2.
      return 2;
    case 0:
      *size = 0;
      return 0;
    case -1:
      if (code != 0) client_set_error(code);
      *data = d;
      *size = n;
      return 2;
    default:
      *data = d;
      *size = n;
      return 1;
  }
}

CLIENT_API int client_sdk_delete_command2(handle_qk session) {
  if (!app_session_delete(session, APP_SESSION_COMMAND2)) {
    OS_LOG_E("no collected-later session %ld", long(session));
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  return 1;
}

// The platform reads the request as a command text, which ends in a zero;
// the caller's text is taken for its size only and the zero added here.
CLIENT_API handle_qk client_sdk_get_detail_info(handle_qk loginfd, const char *data, int size) {
  // One byte of the package is kept for the added zero, so the longest text accepted is
  // MP_MAX_DATA_LEN - 1 bytes.
  if (data == nullptr || size < 0 || size + 1 > MP_MAX_DATA_LEN) {
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  netlogin *login = resolve_login(loginfd);
  if (login == nullptr) return -1;
  client_obj_ref ref(login);
  std::string text(data, size_t(size));
  os_main_lock();
  mslink_t *link = login->mslink;
  if (link == nullptr) {
    os_main_unlock();
    client_set_error(QK_ERROR_NOT_LINK);
    return -1;
  }
  // Made after the link test, so the early return above has no session to free. Binding and
  // sending share one hold of the lock, and a full queue is not tried again here.
  command_session *s = new_command_session();
  command_session_set_link(s, link);
  int ok =
      send_command_str(link, login->module_d, &login->ri, text.c_str(), size + 1, uint32_t(command_session_id(s)), 1);
  os_main_unlock();
  if (!ok) {
    free_command_session(s);
    client_set_error(QK_ERROR_SEND_CMD);
    return -1;
  }
  return app_session_publish(s, APP_SESSION_DETAIL);
}

// Returns 1 just when the whole information was copied. A 0 covers waiting as well as failure;
// while waiting, no error code is set.
CLIENT_API int client_sdk_is_get_detail_info(handle_qk session, void *buf, int *size) {
  if (session <= 0 || size == nullptr) {
    OS_LOG_E(size == nullptr ? "info_size == NULL" : "find_fd == -1");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  int len = 0;
  int cap = *size;
  // Without a buffer the room counts as 0, whatever *size says, which also keeps the memset below
  // from touching a null pointer.
  if (buf == nullptr) cap = 0;
  int code = 0;
  switch (app_session_copy(session, APP_SESSION_DETAIL, buf, cap, &len, &code)) {
    case -2:
      client_set_error(QK_ERROR_PARAM);
      return 0;
    case -1:
      client_set_error(code != 0 ? code : QK_ERROR_REPLY);
      return 0;
    case 0:
      return 0;
    case 2:
      *size = len;
      client_set_error(QK_ERROR_MEM_OUT);
      return 0;
    default:
      // Clears the unused rest of the buffer: with room for 100 bytes and a reply of 60, bytes 60
      // to 99 become zero.
      if (len < cap) memset(static_cast<uint8_t *>(buf) + len, 0, size_t(cap - len));
      *size = len;
      return 1;
  }
}

CLIENT_API int client_sdk_stop_get_detail_info(handle_qk session) {
  if (!app_session_delete(session, APP_SESSION_DETAIL)) {
    OS_LOG_E("find_fd == -1");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  return 1;
}

CLIENT_API int client_sdk_command_confirm(handle_qk loginfd, int session_id) {
  char text[MP_MAX_DATA_LEN];
  int n = snprintf(text, sizeof text, "{\"cmd\":\"command_confirm\",\"param\":{\"session_id\":%d}}", session_id);
  {
    // The reference is held for the type test alone. client_sdk_send_command looks the handle up
    // again, so a login closed in between is noticed there.
    client_obj_ref r(client_obj_acquire(loginfd));
    if (r.obj == nullptr || r.obj->head.type != CLIENT_NET_TYPE_LOGIN) {
      OS_LOG_E("loginfd:%lx, login==NULL", long(loginfd));
      return 0;
    }
  }
  if (!client_sdk_send_command(loginfd, text, n)) {
    OS_LOG_E("!client_sdk_send_command_ex2");
    return 0;
  }
  return 1;
}

CLIENT_API int client_sdk_cloud_dispatch(handle_qk loginfd, int module_d, const char *src_cloud_dev,
                                         const char *dst_cloud_dev, const char *const dev_ids[], int size) {
  // The platform's refusal may repeat what it was sent: the login's
  // password is taken out of it before it is logged.
  std::string password;
  {
    netlogin *login = resolve_login(loginfd);
    if (login == nullptr) return 0;
    // The field may fill its array without a final zero, hence strnlen. The copy lets the login be
    // released right away.
    password.assign(login->ri.password, strnlen(login->ri.password, sizeof login->ri.password));
    client_obj_release(login);
  }
  if (module_d <= 0 || module_d >= 0xFF) {
    OS_LOG_E("module_d <= 0 || module_d >= 0xFF :%d", module_d);
    return 0;
  }
  if (src_cloud_dev == nullptr || dst_cloud_dev == nullptr || dev_ids == nullptr || size <= 0) {
    OS_LOG_E("src_cloud_dev, dst_cloud_dev, dev_ids or size");
    return 0;
  }
  // Checked before the JSON objects are made, so that these early returns have nothing to free.
  for (int i = 0; i < size; i++) {
    if (dev_ids[i] == nullptr) {
      OS_LOG_E("dev_ids[%d] == NULL", i);
      return 0;
    }
  }
  json_object *root = json_object_new_object();
  json_object *param = json_object_new_object();
  json_object *ids = json_object_new_array();
  if (root == nullptr || param == nullptr || ids == nullptr) OS_LOG_F("json_object_new_object() == NULL");
  json_object_object_add(param, "module_d", json_object_new_int(module_d));
  json_object_object_add(param, "src_cloud_dev", json_object_new_string(src_cloud_dev));
  json_object_object_add(param, "dst_cloud_dev", json_object_new_string(dst_cloud_dev));
  for (int i = 0; i < size; i++) json_object_array_add(ids, json_object_new_string(dev_ids[i]));
  json_object_object_add(param, "dev_ids", ids);
  json_object_object_add(param, "size", json_object_new_int(size));
  json_object_object_add(root, "cmd", json_object_new_string("dispatch_res"));
  json_object_object_add(root, "param", param);
  const char *text = json_object_to_json_string(root);
  zov::scratch_buffer<char, MP_MAX_DATA_LEN + 1> reply;
  int reply_size = MP_MAX_DATA_LEN;
  // The length includes the final zero. A long device list is no problem for this path, as
  // client_send_fragments splits the text.
  int ok = client_sdk_send_return(loginfd, text, int(strlen(text)) + 1, reply.data(), &reply_size);
  // `text` belongs to root, so root may go only after the send. Freeing it also frees param and
  // ids, which were added to it.
  json_object_put(root);
  if (!ok) return 0;
  // reply_size is at most MP_MAX_DATA_LEN and the buffer has one byte more, so the zero fits even
  // after the longest reply.
  reply.data()[reply_size] = 0;
  json_object *jso = json_tokener_parse(reply.data());
  // Only a JSON integer counts: "ret":"0" or [0] is no acceptance.
  int64_t v = -1;
  json_object_get_field_int_checked(jso, "ret", INT32_MIN, INT32_MAX, 0, -1, &v);
  int ret = int(v);
  if (ret != 0) OS_LOG_E("ret != 0 %d %s", ret, os_masked(reply.data(), {password.c_str()}).c_str());
  if (jso) json_object_put(jso);
  return ret == 0 ? 1 : 0;
}

CLIENT_API int client_sdk_free_inner_buf(void **buf) {
  if (buf == nullptr) {
    OS_LOG_E("ret_buf == NULL");
    return 0;
  }
  // The buffer must come from malloc or its relatives. The caller's pointer is cleared afterwards,
  // so a second call on the same variable frees null, which does nothing.
  free(*buf);
  *buf = nullptr;
  return 1;
}

CLIENT_API int client_sdk_set_send_buf_size(handle_qk fd, int n) {
  if (fd == -1) {
    OS_LOG_E("fd == -1");
    return 0;
  }
  client_obj_ref r(client_obj_acquire(fd));
  if (r.obj == nullptr) {
    OS_LOG_E("type == NULL");
    return 0;
  }
  os_main_lock();
  mslink_t *link = object_link(r.obj);
  int ok = link ? mslink_set_send_buf_num(link, n) : 0;
  os_main_unlock();
  return ok;
}

CLIENT_API int64_t client_sdk_get_link_io_bytes(handle_qk fd) {
  client_obj_ref r(client_obj_acquire(fd));
  if (r.obj == nullptr) {
    // The handles -1 and 0 count as no object and give 0 without an error; other unknown handles
    // are reported.
    if (fd != -1 && fd != 0) client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  if (r.obj->head.type != CLIENT_NET_TYPE_REALPLAY && r.obj->head.type != CLIENT_NET_TYPE_HARDPLAY) return 0;
  os_main_lock();
  mslink_t *link = object_link(r.obj);
  int64_t n = link ? mslink_get_io_bytes(link) : 0;
  os_main_unlock();
  return n;
}

// Dropping the link through zovmedia (rather than closing its socket behind
// its back) lets the owner see the disconnect and reconnect.
CLIENT_API int client_sdk_force_disconnect(handle_qk fd) {
  client_obj_ref r(client_obj_acquire(fd));
  if (r.obj == nullptr) return 0;
  if (r.obj->head.type != CLIENT_NET_TYPE_LOGIN) {
    OS_LOG_E("default");
    return 0;
  }
  os_main_lock();
  mslink_t *link = object_link(r.obj);
  if (link != nullptr) ms_timeout(link);
  os_main_unlock();
  // After the unlock the pointer is compared with null and not followed, since the link may be
  // gone by now.
  if (link == nullptr) {
    OS_LOG_E("client == NULL");
    return 0;
  }
  return 1;
}

}  // extern "C"
