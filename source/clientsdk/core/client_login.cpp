// Logins: the request, the packages of the login link, the reconnect timer,
// logout, login state and broadcasts.
//
// A link is stopped only outside os_main_lock: stopping waits for the link's
// running event, and event handlers take that lock.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "client_internal.h"
#include "client_module_timer.h"
#include "client_talk.h"
#include "ev_opt.h"
#include "json.h"
#include "media_info.h"
#include "scratch_buffer.h"

namespace {

// Never destroyed: the login timer walks it until the process has gone, also
// while static objects are being torn down at exit.
struct login_list {
  // Guards the list, which holds plain pointers without references of its own. A logout takes its
  // login out under this lock before it leaves the registry, so a login found here under the lock
  // is still alive and can be given a reference.
  std::mutex mu;
  std::vector<netlogin *> logins;
};
login_list &s_login_list = *new login_list;
std::mutex &s_ls_login_hosts_mu = s_login_list.mu;
std::vector<netlogin *> &s_ls_login_hosts = s_login_list.logins;
client_module_timer s_login_tm(1000, "s_login_tm");
std::atomic<uint32_t> s_login_passes{0};

// client_object has no virtual destructor, so the delete has to go through the real type for the
// vectors and mutexes of netlogin to be destroyed.
void client_login_destroy(client_object *obj) {
  delete static_cast<netlogin *>(obj);
}

// Builds the login's request and opens a link for it; NULL when it failed.
mslink_t *request_link(netlogin *l) {
  // Used for the first request as well as for each later one, so it reads nothing but what
  // login_core stored in the login. The link it returns belongs to nobody yet: the caller either
  // makes it the login's link or stops it.
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  const remote_info &ri = l->ri;
  if (!mp_build_package_req_res(buf.data(), buf.size, l->module_d, MODULE_CLIENT_SDK, ri.dev_id, ri.dev_sup_id,
                                client_local_id(), client_local_id(), ri.username, ri.password, l->req_type, 0,
                                l->param.empty() ? nullptr : l->param.data(), int(l->param.size()), &pkg)) {
    OS_LOG_E("!mp_build_package_req_res");
    client_set_error(QK_ERROR_MEM_OUT);
    return nullptr;
  }
  // A login by id carries an empty address and port 0 here; one by address carries the ip and port
  // it was given.
  if (mp_add_attr_network(&pkg, ri.by_id ? "" : ri.ip, ri.by_id ? 0 : ri.port) == nullptr) {
    OS_LOG_E("attr_network == NULL");
    client_set_error(QK_ERROR_MEM_OUT);
    return nullptr;
  }
  // The same choice decides how the link is opened: through the id dev_sup_id, or directly to the
  // given address.
  mslink_t *link =
      ri.by_id ? ms_request_res_by_id_ex(ri.dev_sup_id, &pkg, 0) : ms_request_res_by_addr(ri.ip, ri.port, &pkg, 0);
  if (link == nullptr) OS_LOG_E("mslink == NULL");
  return link;
}

// Makes `link` the login's link unless the login was freed meanwhile.
bool attach_link(netlogin *l, mslink_t *link) {
  // False leaves the link with the caller, who must stop it after the lock is released, as the
  // timer does.
  os_main_lock();
  // A logout clears head.fd under this same lock and takes the link afterwards. So either the link
  // is stored in time for the logout to find it, or the login is seen as closed here and the link
  // is not stored.
  bool alive = l->head.fd != -1;
  if (alive) {
    l->mslink = link;
    l->link_gen++;
    // The user data is the handle's number and not a pointer: a late event or send that reads it
    // has to resolve it first, and gets nothing once the login is gone.
    mslink_set_udata(link, reinterpret_cast<void *>(l->handle));
  }
  os_main_unlock();
  return alive;
}

// The exchange gives the link to one caller even when a logout, a lost link and the timer meet;
// whoever gets it has to stop it. The stop is left to the caller because it must not happen under
// the lock taken here.
mslink_t *detach_link(netlogin *l) {
  os_main_lock();
  mslink_t *link = l->mslink.exchange(nullptr);
  if (link) mslink_set_udata(link, nullptr);
  os_main_unlock();
  return link;
}

// A zero-terminated text filling the attribute's data.
const char *attr_text(uint8_t *attr) {
  // The returned text lies inside the package and lasts no longer than it. Just the final byte is
  // checked, so an earlier zero can make strlen shorter than the attribute's data.
  int n = mp_attr_data_len(attr);
  if (n <= 0 || mp_attr_data(attr)[n - 1] != 0) return nullptr;
  return reinterpret_cast<const char *>(mp_attr_data(attr));
}

// First step of a login coming up: the platform's login data is stored, the acceptance is answered
// on the link and the application is told. The status stays as it is; it turns to OK with the
// first MP_CODE_SEND_RES package. An acceptance for a login already up is dropped.
void on_accept(netlogin *l, MpPackage *pkg) {
  if (l->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_COUNT_E("netlogin->status == CLIENT_NET_STATUS_OK");
    return;
  }
  if (pkg->size < 1 || mp_attr_len(pkg->attr[0]) != 4 + MP_LOGIN_DATA_LEN) {
    OS_LOG_COUNT_E("attr_data->head.len != sizeof(MpAttrData) + sizeof(MPLoginData)");
    return;
  }
  uint8_t data[MP_LOGIN_DATA_LEN];
  memcpy(data, mp_attr_data(pkg->attr[0]), MP_LOGIN_DATA_LEN);
  {
    // Held for the copy alone. The callback below gets the local copy, since it may call
    // client_sdk_is_login, which takes this mutex too.
    std::lock_guard<std::mutex> g(l->login_data_mu);
    memcpy(l->login_data, data, MP_LOGIN_DATA_LEN);
  }
  uint8_t buf[64];
  MpPackage answer;
  if (!mp_build_package_get_res(buf, sizeof buf, 1, MODULE_CLIENT_SDK, &answer)) {
    OS_LOG_COUNT_E("!mp_build_package_get_res");
    return;
  }
  // The link is read and used under one hold of the lock, so that nobody can detach and stop it in
  // the middle of the send. A failed send is logged and the application still gets its message.
  os_main_lock();
  mslink_t *link = l->mslink;
  if (link == nullptr || !ms_send_package(link, &answer))
    OS_LOG_COUNT_E("!ms_send_package(netlogin->mslink, &send_package)");
  os_main_unlock();
  client_login_notify(l, CLIENT_MSG_ACCEPTED, data, MP_LOGIN_DATA_LEN);
}

void on_refuse(netlogin *l, MpPackage *pkg) {
  if (pkg->size < 2) {
    OS_LOG_COUNT_E("package->size < 2");
    return;
  }
  // The callback is given four integers, 16 bytes; the first carries the reason and the other
  // three stay zero.
  int32_t reason[4] = {};
  uint32_t v = 0;
  mp_attr_get_u32(pkg->attr[0], &v);
  reason[0] = int32_t(v);
  if (l->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_COUNT_E("refused while logged in: %d", reason[0]);
    // With the status at 0 the timer starts counting passes for this login, and asks for a new
    // link at the tenth.
    l->head.status = 0;
  }
  client_login_notify(l, CLIENT_MSG_REFUSED, reason, sizeof reason);
}

// Handles the first package that brings a login up as well as the data that follows. One package
// can serve twice: its first attribute is delivered when it is a JSON text, then a package with
// two attributes is also looked at as a type number with data.
void on_send_res(netlogin *l, MpPackage *pkg) {
  if (pkg->size < 1) return;
  const char *text = mp_attr_len(pkg->attr[0]) > 4 ? attr_text(pkg->attr[0]) : nullptr;
  if (text != nullptr) {
    // The parse is just a test. The application receives the original text, with the terminating
    // zero counted in the length.
    json_object *jso = json_tokener_parse(text);
    if (jso != nullptr) {
      client_login_notify(l, CLIENT_MSG_JSON_DATA, const_cast<char *>(text), int(strlen(text)) + 1);
      json_object_put(jso);
    }
  }
  if (pkg->size < 2) return;
  uint32_t type = 0;
  // Attribute lengths include a 4-byte header, so 8 means a header and one 32-bit number. A longer
  // JSON text in this place ends here.
  if (mp_attr_len(pkg->attr[0]) != 8 || !mp_attr_get_u32(pkg->attr[0], &type)) {
    OS_LOG_COUNT_E("attr_type->head.len != sizeof(int) + sizeof(MpAttrData)");
    return;
  }
  uint8_t *data = pkg->attr[1];
  if (mp_attr_type(data) != MP_TYPE_DATA) {
    OS_LOG_COUNT_E("attr_data->head.type != MP_TYPE_DATA");
    return;
  }
  switch (type) {
    case 1:
      // 1704 is the 4-byte header and the 1700 bytes that are passed on; a record of another size
      // is ignored.
      if (mp_attr_len(data) == 1704) client_login_notify(l, 5, mp_attr_data(data), 1700);
      break;
    case 2: {
      uint32_t session = 0;
      if (pkg->size < 3 || mp_attr_type(pkg->attr[2]) != MP_TYPE_SESSION_ID ||
          !mp_attr_get_u32(pkg->attr[2], &session)) {
        OS_LOG_COUNT_E("attr_session->head.type != MP_TYPE_SESSION_ID");
        break;
      }
      // The record sits on this stack and its data pointer leads into the package, so a callback
      // that wants to keep the data has to copy it before it returns.
      struct {
        int32_t session;
        void *data;
        int32_t len;
      } rec = {int32_t(session), mp_attr_data(data), mp_attr_data_len(data)};
      client_login_notify(l, 18, &rec, sizeof rec);
      break;
    }
    case 3:
    case 4:
    case 47: {
      const char *t = attr_text(data);
      // Demands that the text fills the attribute exactly: "abc" has strlen 3, and 3 + 5 = 8 is
      // the 4-byte header, three characters and the zero. A text with a zero in its middle comes
      // out shorter and is dropped.
      if (t != nullptr && int(strlen(t)) + 5 == mp_attr_len(data)) {
        int msg = type == 3 ? 31 : type == 4 ? 68 : 47;
        client_login_notify(l, msg, const_cast<char *>(t), int(strlen(t)) + 1);
      }
      break;
    }
    default:
      break;
  }
}

// Codes 20 and 22: session id 1 (JSON) and a zero-terminated JSON text.
json_object *json_package(MpPackage *pkg, const char **text) {
  // On success the caller owns the returned object and must put it, while *text still points into
  // the package. On failure NULL is returned and *text may not have been set, so it must not be
  // read then.
  uint32_t kind = 0;
  if (pkg->size < 2 || !mp_attr_get_u32(pkg->attr[0], &kind) || kind != 1) {
    OS_LOG_COUNT_E("attr_session_id->session_id != DATA_TYPE_JSON");
    return nullptr;
  }
  *text = attr_text(pkg->attr[1]);
  if (*text == nullptr) {
    OS_LOG_COUNT_E("data without its terminating zero");
    return nullptr;
  }
  json_object *jso = json_tokener_parse(*text);
  // Not the text itself: it is the platform's, as long as a package, and
  // what it carries is not known.
  if (jso == nullptr) OS_LOG_COUNT_E("is_error(jso): a text of %zu bytes", strlen(*text));
  return jso;
}

void on_event(netlogin *l, MpPackage *pkg) {
  const char *text;
  json_object *jso = json_package(pkg, &text);
  if (jso == nullptr) return;
  ev_opt_publish_json(jso, l);
  json_object_put(jso);
}

void on_userdata(netlogin *l, MpPackage *pkg) {
  const char *text;
  json_object *jso = json_package(pkg, &text);
  if (jso == nullptr) return;
  // The object served to prove that the text is JSON. It can go before the message is sent,
  // because the text belongs to the package and not to the object.
  json_object_put(jso);
  client_login_notify(l, 47, const_cast<char *>(text), int(strlen(text)) + 1);
}

// Here the platform picks the message number itself, through the "type" field of a JSON text. The
// package needs two attributes whatever the type, though the second is read for type 1916 alone.
void on_typed(netlogin *l, MpPackage *pkg) {
  if (pkg->size < 2) {
    OS_LOG_COUNT_E("package->size < 2");
    return;
  }
  const char *text = attr_text(pkg->attr[0]);
  json_object *jso = text ? json_tokener_parse(text) : nullptr;
  if (jso == nullptr) {
    OS_LOG_COUNT_E("is_error(jso)");
    return;
  }
  int type = json_object_get_field_int(jso, "type", -1);
  json_object_put(jso);
  // -1 stands for a missing "type". Reserved numbers are refused because the application would
  // take such a message for one of the library's own, with data of another shape.
  if (type == -1 || client_message_reserved(type)) {
    OS_LOG_COUNT_E("typed package with message number %d dropped: the library defines it", type);
    return;
  }
  // Type 1916 delivers the second attribute's data; other types deliver the JSON text itself,
  // including its terminating zero.
  uint8_t *attr = type == 1916 ? pkg->attr[1] : pkg->attr[0];
  if (type == 1916 && mp_attr_type(attr) != MP_TYPE_DATA) {
    OS_LOG_COUNT_E("attr_data == NULL");
    return;
  }
  client_login_notify(l, type, mp_attr_data(attr), mp_attr_data_len(attr));
}

// Sorts the packages of the login's link by code. It is reached from client_login_on_link_event,
// after the package has been counted in heard, so even a package dropped here shows that the
// platform is alive.
void client_login_on_package(netlogin *l, mslink_t *link, MpPackage *pkg) {
  int code = mp_get_code(pkg);
  switch (code) {
    case MP_CODE_GET_RES:
      on_accept(l, pkg);
      break;
    case MP_CODE_REFUSE_RES:
      on_refuse(l, pkg);
      break;
    case MP_CODE_SEND_RES: {
      // Taken under the lock the timer decides a re-request under, and only
      // from the login's current link: a login that the timer has just moved
      // to a new link must not read as up while that link still connects.
      bool now_ok = false;
      os_main_lock();
      if (l->mslink.load() == link && l->head.status != CLIENT_NET_STATUS_OK) {
        l->head.status = CLIENT_NET_STATUS_OK;
        now_ok = true;
      }
      os_main_unlock();
      // Sent once for each change to OK, after the lock is released so that the callback may call
      // the library. It precedes on_send_res so that the application learns of the login before it
      // gets the data of the same package.
      if (now_ok) client_login_notify(l, CLIENT_MSG_LOGIN_OK, nullptr, 0);
      on_send_res(l, pkg);
      break;
    }
    case MP_CODE_RET_COMMAND_CHS:
    case MP_CODE_RET_COMMAND_OLY:
      if (l->head.status == CLIENT_NET_STATUS_OK)
        client_login_on_command_return(l, link, pkg);
      else
        OS_LOG_COUNT_E("netlogin->status != CLIENT_NET_STATUS_OK");
      break;
    case MP_CODE_EVENT:
      on_event(l, pkg);
      break;
    case MP_CODE_BROADCAST_USERDATA:
      on_userdata(l, pkg);
      break;
    case 24: {
      // The callback receives the package itself, and for that time its code is replaced by the
      // sub code. The saved byte is put back afterwards, so that whoever handles the package after
      // the callback finds it as it came.
      uint8_t code24 = pkg->head[5];
      mp_set_code(pkg, uint8_t(mp_get_sub_code(pkg)));
      client_login_notify(l, 24, pkg, int(sizeof *pkg));
      mp_set_code(pkg, code24);
      break;
    }
    case 25:
      on_typed(l, pkg);
      break;
    case MP_CODE_CLIENT_TALK:
      client_login_on_client_talk(l, pkg);
      break;
    default:
      break;
  }
}

// The application's last question with a number of its own has had no
// package since it left and is younger than the bound.
bool app_question_open(const netlogin *l, uint32_t heard, uint32_t pass) {
  // Equal counts mean that no package of any kind came since the question. The unsigned difference
  // stays right when the pass counter wraps: asked at pass 4294967290 and now at pass 5 gives 11,
  // well below the bound of 600.
  return l->app_asked.load() && l->app_asked_at.load() == heard &&
         pass - l->app_asked_pass.load() < CLIENT_LOGIN_APP_QUESTION_PASSES;
}

// One pass over the logins. A login that is up is checked for silence and resubscribes its GPS
// devices; one that is not up is counted towards a new request. The work is done on a copied list,
// because callbacks and link stops must run without the list lock: a logout made from a callback
// takes it.
void client_login_on_timer(void *) {
  uint32_t pass = s_login_passes.fetch_add(1) + 1;
  std::vector<netlogin *> logins;
  {
    std::lock_guard<std::mutex> g(s_ls_login_hosts_mu);
    for (netlogin *l : s_ls_login_hosts) {
      // Counted up while the list lock is held: a logout has to take that lock before it can drop
      // the registry's reference, so the count cannot have reached zero yet. The matching release
      // ends the loop below.
      l->refs++;
      logins.push_back(l);
    }
  }
  for (netlogin *l : logins) {
    // The status is read and the link taken in one step under the lock the
    // login-OK is taken under, so a login that comes up meanwhile is never
    // moved to a second link.
    bool ok = false, retry = false;
    mslink_t *old = nullptr;
    uint32_t heard = l->heard.load();
    bool asked = l->asked.load();
    // A command sent at count 41 with the count still at 41 is silence; any package makes it 42
    // and ends it, whether or not it was the answer.
    bool silent = asked && l->asked_at.load() == heard;
    bool awaited = silent && (command_session_awaited(l->mslink.load()) || app_question_open(l, heard, pass));
    os_main_lock();
    if (l->head.status == CLIENT_NET_STATUS_OK) {
      ok = true;
      l->tick = 0;
      if (!silent) {
        // Silence must be unbroken to count. The awaited case below neither resets nor raises the
        // count: after four silent passes and three awaited ones, the next silent pass is the
        // fifth.
        l->silent_ticks = 0;
      } else if (awaited) {
        // A caller still waits for its reply and judges by its own wait; an
        // application's question has none and may be answered late.
      } else if (++l->silent_ticks >= CLIENT_LOGIN_SILENT_TICKS) {
        // The platform holds the link and answers nothing: TCP would take
        // many minutes to give up, and every command fails after its wait
        // meanwhile. The link is dropped as lost; its loss is handled as
        // any other (message 4, a new request after ten passes).
        OS_LOG_E("login link silent for %d passes after a command: dropped", l->silent_ticks);
        l->silent_ticks = 0;
        l->asked = false;
        l->app_asked = false;
        // The login keeps its link and its status here. The clean-up is left to the disconnect
        // event, which finds the link still current and does it in one place.
        if (mslink_t *link = l->mslink.load()) ms_timeout(link);
      }
    } else {
      // Questions asked of a link that is not up are not the next link's.
      l->silent_ticks = 0;
      l->asked = false;
      l->app_asked = false;
      // Counts whether there is no link or one that has not come up, so a request that stays
      // unanswered is replaced too. At the timer's 1000 ms period that is about ten seconds.
      if (++l->tick >= 10) {
        l->tick = 0;
        retry = true;
        // Taken away under the lock, so later events of the old link fail the comparison in
        // client_login_on_link_event and cannot touch the login.
        old = l->mslink.exchange(nullptr);
        if (old) mslink_set_udata(old, nullptr);
      }
    }
    os_main_unlock();
    if (ok) {
      client_gps_on_login_tick(l);
    } else if (retry) {
      // Commands still waiting on the old link are answered on no other.
      command_session_stop_link(old);
      client_login_notify(l, CLIENT_MSG_LINKING, nullptr, 0);
      // A request that fails needs no handling: the login stays without a link and tick started
      // again at 0, so the next attempt comes ten passes later. A link that attach_link turns down
      // belongs to a login closed meanwhile, and nobody else would stop it.
      mslink_t *link = request_link(l);
      if (link && !attach_link(l, link)) ms_stop_res(link);
    }
    client_talk_on_login_tick(l);
    // May be the last reference when a logout ran during this pass, so the login must not be used
    // after it.
    client_obj_release(l);
  }
  // Runs after the logins, so a resubscription found to have failed here is sent again in the next
  // pass at the earliest.
  client_gps_age_sessions();
}

handle_qk login_core(const char *dev_id, const char *username, const char *password, const char *client_sup_id,
                     const char *dev_sup_id, const char *client_sup_ip, uint16_t port, uint8_t module,
                     uint16_t req_type, const void *param, int param_size) {
  // Each pointer is tested before its strlen. User name, password and address may be NULL. The
  // lengths must stay below the field sizes, since the strcpy calls further down also need room
  // for the terminating zero.
  const char *why = nullptr;
  if (dev_id == nullptr)
    why = "dev_id == NULL";
  else if (client_sup_id == nullptr)
    why = "client_sup_id == NULL";
  else if (client_sup_ip != nullptr && strlen(client_sup_ip) >= MP_MAX_IP_LEN)
    why = "strlen(client_sup_ip) >= MAX_IP_LEN";
  else if (dev_sup_id == nullptr)
    why = "dev_sup_id == NULL";
  else if (strlen(dev_id) >= MP_MAX_DEVID_LEN)
    why = "strlen(dev_id) >= MP_MAX_DEVID_LEN";
  else if (username != nullptr && strlen(username) >= MP_MAX_DEVID_LEN)
    why = "strlen(username) >= MP_MAX_DEVID_LEN";
  else if (password != nullptr && strlen(password) >= MP_MAX_DEVID_LEN)
    why = "strlen(password) >= MP_MAX_DEVID_LEN";
  else if (strlen(dev_sup_id) >= MP_MAX_DEVID_LEN)
    why = "strlen(dev_sup_id) >= MP_MAX_DEVID_LEN";
  else if (strlen(client_sup_id) >= MP_MAX_DEVID_LEN)
    why = "strlen(client_sup_id) >= MP_MAX_DEVID_LEN";
  else if (param_size < 0 || (param_size > 0 && param == nullptr))
    why = "param == NULL";
  if (why != nullptr) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  // The request is built again at every reconnection: one that can never be
  // built (a parameter block too large for a package) is refused now, before
  // a login exists that would retry it for ever.
  {
    // This package is thrown away; building it shows that the login's values fit. No link is
    // opened and no login exists yet, so there is nothing to undo on failure.
    zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
    MpPackage pkg;
    if (!mp_build_package_req_res(buf.data(), buf.size, module, MODULE_CLIENT_SDK, dev_id, dev_sup_id,
                                  client_local_id(), client_local_id(), username, password, req_type, 0, param,
                                  param_size, &pkg) ||
        mp_add_attr_network(&pkg, client_sup_ip ? client_sup_ip : "", port) == nullptr) {
      OS_LOG_E("!mp_build_package_req_res: param_size %d", param_size);
      client_set_error(QK_ERROR_MEM_OUT);
      return -1;
    }
  }
  // The remote_info starts zeroed, so a user name or password that was not given remains an empty
  // string.
  netlogin *l = new netlogin;
  l->destroy = client_login_destroy;
  remote_info &ri = l->ri;
  strcpy(ri.dev_id, dev_id);
  strcpy(ri.dev_sup_id, dev_sup_id);
  strcpy(ri.client_sup_id, client_sup_id);
  if (username) strcpy(ri.username, username);
  if (password) strcpy(ri.password, password);
  // Without an address the login goes by id, and the port argument is not stored.
  ri.by_id = client_sup_ip == nullptr ? 1 : 0;
  if (client_sup_ip != nullptr) {
    strcpy(ri.ip, client_sup_ip);
    ri.port = port;
  }
  l->module_d = module;
  l->req_type = req_type;
  if (param_size > 0)
    l->param.assign(static_cast<const uint8_t *>(param), static_cast<const uint8_t *>(param) + param_size);
  // Registration comes before the request because the new handle becomes the link's user data, by
  // which its events find the login.
  handle_qk fd = client_obj_register(l, CLIENT_NET_TYPE_LOGIN);
  {
    std::lock_guard<std::mutex> g(s_ls_login_hosts_mu);
    s_ls_login_hosts.push_back(l);
  }
  os_main_lock();
  // Failure here does not fail the login: the handle is returned all the same and the timer asks
  // again after ten passes. A valid handle therefore means that the arguments were accepted, not
  // that a link exists.
  mslink_t *link = request_link(l);
  if (link != nullptr) {
    l->mslink = link;
    l->link_gen++;
    mslink_set_udata(link, reinterpret_cast<void *>(fd));
  }
  os_main_unlock();
  if (link != nullptr) client_login_notify(l, CLIENT_MSG_LINKING, nullptr, 0);
  return fd;
}

}  // namespace

// The link's user data names its owner (on_client_event finds it so too);
// only a login that still has this link is asked.
client_login_question::client_login_question(mslink_t *link, uint32_t session_id, uint16_t need_return) {
  // Leaving early keeps login_ at NULL, which turns sent() into a no-op for a package that asks
  // nothing.
  if (link == nullptr || session_id == 0 || need_return == 0) return;
  handle_qk owner = reinterpret_cast<handle_qk>(mslink_get_udata(link));
  login_ = client_obj_acquire_as<netlogin>(owner, CLIENT_NET_TYPE_LOGIN);
  if (login_ == nullptr) return;
  // The login may have moved to another link since the user data was read. Noting the question
  // then would count silence against a link that was never asked.
  if (login_->mslink.load() != link) {
    client_obj_release(login_);
    login_ = nullptr;
    return;
  }
  // With 7 packages heard before the send and the reply arriving during it, heard is 8 while
  // sent() stores 7, so the timer sees an answered question.
  heard_at_ = login_->heard.load();
}

client_login_question::~client_login_question() {
  client_obj_release(login_);
}

// To be called once the send has worked. Without it the destructor just releases the login, and a
// failed send leaves no question behind.
void client_login_question::sent() {
  if (login_ != nullptr) client_login_asked(login_, heard_at_);
}

uint32_t client_login_passes() {
  return s_login_passes.load();
}

void client_login_set_timer_period(int ms) {
  s_login_tm.set_period(ms);
}

int client_login_startup() {
  return s_login_tm.start(client_login_on_timer);
}

bool client_login_route_of(handle_qk loginfd, client_login_route *out) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    // Replaces the QK_ERROR_PARAM that client_login_from_fd has just set; the other callers that
    // report a bad handle do the same.
    client_set_error(QK_ERROR_BAD_HANDLE);
    return false;
  }
  out->ri = l->ri;
  out->module = l->module_d == 132 ? uint8_t(MODULE_VOD) : l->module_d;
  client_obj_release(l);
  return true;
}

bool client_login_time_route(handle_qk loginfd, int ch, const vod_time *start, const vod_time *stop,
                             client_login_route *out, file_info *info) {
  if (start == nullptr || stop == nullptr) {
    OS_LOG_E("start_time == NULL || stop_time == NULL");
    client_set_error(QK_ERROR_PARAM);
    return false;
  }
  // The file record is written after the route is found, so on failure *info keeps what the caller
  // had in it.
  if (!client_login_route_of(loginfd, out)) return false;
  *info = file_info{};
  info->ch = uint32_t(ch);
  snprintf(info->filename, sizeof info->filename, "TIME");
  info->start_time = *start;
  info->end_time = *stop;
  snprintf(info->devid, sizeof info->devid, "%s", out->ri.dev_id);
  return true;
}

netlogin *client_login_from_fd(handle_qk loginfd) {
  if (netlogin *p = client_obj_acquire_as<netlogin>(loginfd, CLIENT_NET_TYPE_LOGIN)) return p;
  OS_LOG_E("loginfd == -1");
  client_set_error(QK_ERROR_PARAM);
  return nullptr;
}

// Returns 1 in every case, also when a close has begun and the message is dropped, so the result
// says nothing about delivery. Call it without os_main_lock or the login's mutexes, since the
// application's callback may call back into the library.
int client_login_notify(client_object *obj, int msg, void *data, int len) {
  if (obj == nullptr) {
    OS_LOG_E("type == NULL");
    return 1;
  }
  client_callback_scope cb(obj);
  if (!cb) return 1;
  // A login's own callback takes the message instead of the library-wide function, not in addition
  // to it. An object of another type goes to the library-wide function even if it has a callback.
  client_mess_callback own = obj->head.type == CLIENT_NET_TYPE_LOGIN ? obj->mess_func.load() : nullptr;
  if (own != nullptr)
    own(obj->handle, msg, data, len, obj->mess_usr);
  else
    client_call_message_func(obj->handle, msg, data, len);
  return 1;
}

void client_login_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  netlogin *l = static_cast<netlogin *>(obj);
  // After a new request the old link can still deliver events; without this test its loss would
  // tear down the new link.
  if (l->mslink != link) {
    OS_LOG_E("netlogin->mslink != link");
    return;
  }
  switch (event) {
    case MS_EVENT_PACKAGE:
      l->heard.fetch_add(1, std::memory_order_relaxed);
      if (pkg != nullptr) client_login_on_package(l, link, pkg);
      break;
    case MS_EVENT_DISCONNECT: {
      // A logout clears the handle under the main lock before it takes the
      // link, so a login being logged out is left to it; one whose logout
      // begins after this check waits for the message below or stops it.
      os_main_lock();
      // Kept from under the lock for client_talk_on_login_gone below, because a logout may set
      // head.fd to -1 in the meantime.
      handle_qk fd = l->head.fd;
      bool current = fd != -1 && l->mslink.load() == link;
      if (current) {
        l->mslink = nullptr;
        mslink_set_udata(link, nullptr);
      }
      os_main_unlock();
      // Whoever took the link also stops it and ends its waiting commands, so doing it here as
      // well would stop it twice.
      if (!current) return;
      l->head.status = 0;
      // The subscriptions were tied to the lost link. The flag waits until the timer finds the
      // login up again and then sends the stored device list.
      if (l->req_type == CLIENT_REQ_TYPE_GPS) l->gps_resubscribe = true;
      command_session_fail_link(link);
      ms_stop_res(link);
      client_login_notify(l, CLIENT_MSG_LINK_LOST, nullptr, 0);
      client_talk_on_login_gone(l, fd, true);
      break;
    }
    default:
      break;
  }
}

extern "C" {

CLIENT_API handle_qk client_sdk_login3_by_id(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, uint8_t module,
                                             uint16_t req_type) {
  return login_core(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port, module, req_type,
                    nullptr, 0);
}

CLIENT_API handle_qk client_sdk_login4_by_id(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, uint8_t module,
                                             uint16_t req_type, const void *param, int param_size) {
  return login_core(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port, module, req_type, param,
                    param_size);
}

CLIENT_API handle_qk client_sdk_login2_by_id(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, int port, int module) {
  // The port is cut to 16 bits and the module to 8; the request type is the ordinary 1.
  return client_sdk_login3_by_id(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, uint16_t(port),
                                 uint8_t(module), 1);
}

CLIENT_API handle_qk client_sdk_login_by_id(const char *dev_id, const char *username, const char *password,
                                            const char *client_sup_id, const char *dev_sup_id) {
  return client_sdk_login2_by_id(dev_id, username, password, client_sup_id, dev_sup_id, nullptr, 0, MODULE_VS);
}

CLIENT_API handle_qk client_sdk_login2_by_ip(const char *ip, int port, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, int client_sup_port, int module) {
  if (ip == nullptr) {
    OS_LOG_E("ip == NULL");
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  char dev_id[96];
  // The ip and port just form the device's id; the link itself still goes to client_sup_ip or
  // through dev_sup_id. An overlong ip is cut to 95 characters here, which is still over the id
  // limit, so login_core refuses it.
  snprintf(dev_id, sizeof dev_id, "%s:%d", ip, int(uint16_t(port)));
  return client_sdk_login2_by_id(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, client_sup_port,
                                 module);
}

CLIENT_API handle_qk client_sdk_login_by_ip(const char *ip, int port, const char *username, const char *password,
                                            const char *client_sup_id, const char *dev_sup_id) {
  return client_sdk_login2_by_ip(ip, port, username, password, client_sup_id, dev_sup_id, nullptr, 0, MODULE_VS);
}

CLIENT_API handle_qk client_sdk_login_synchro_by_id(const char *dev_id, const char *username, const char *password,
                                                    const char *client_sup_id, const char *dev_sup_id,
                                                    const char *client_sup_ip, uint16_t port, uint8_t module,
                                                    uint16_t req_type, int timeout_ms) {
  if (timeout_ms < 0) {
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  handle_qk fd = client_sdk_login3_by_id(dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port,
                                         module, req_type);
  if (fd == -1) return -1;
  // Polls every 10 ms. A timeout of 25 gives left = 25, 15 and 5: checks at about 0, 10 and 20 ms
  // and sleeps of 10, 10 and 5. A timeout of 0 checks once. A refusal does not end the wait early.
  for (int left = timeout_ms; left >= 0; left -= 10) {
    if (client_sdk_is_login(fd, nullptr)) return fd;
    os_sleep(left < 10 ? left : 10);
  }
  // The caller gets no handle on a timeout, so the login has to be closed here or the timer would
  // go on requesting links for it.
  client_sdk_logout(fd);
  return -1;
}

// The order matters: off the timer's list, out of the registry, then the link taken and stopped,
// then the wait for running callbacks. Closing the login before taking the link is what keeps the
// timer from attaching a new one afterwards.
CLIENT_API int client_sdk_logout(handle_qk loginfd) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(s_ls_login_hosts_mu);
    std::erase(s_ls_login_hosts, l);
  }
  os_main_lock();
  // When two logouts run at once, one of them gets true here; that one returns 1 and takes the
  // system-service login with it.
  bool first = client_obj_unregister(l);
  os_main_unlock();
  mslink_t *link = detach_link(l);
  if (link) {
    // Nobody answers a logged-out login: its waits end now.
    command_session_fail_link(link, QK_ERROR_NOT_LINK);
    ms_stop_res(link);
  }
  client_talk_on_login_gone(l, loginfd, false);
  // The link's thread may have taken the link before the logout did and be
  // about to report its loss: the caller frees what its callback uses once
  // this returns.
  client_obj_await_callbacks(l);
  handle_qk sys = first ? l->sys_loginfd.exchange(-1) : -1;
  // The login may be freed here, which is why the service login's handle was copied out first. The
  // logout below runs this whole function again for that handle.
  client_obj_release(l);
  if (sys != -1) client_sdk_logout(sys);
  return first ? 1 : 0;
}

// 0 means a login that is not up as well as a bad handle; the error code is set for the latter
// alone. buf needs room for MP_LOGIN_DATA_LEN bytes.
CLIENT_API int client_sdk_is_login(handle_qk loginfd, void *buf) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  if (buf != nullptr) {
    std::lock_guard<std::mutex> g(l->login_data_mu);
    // Copied whatever the status: zeros before the first acceptance, and the last accepted data
    // while the login is reconnecting.
    memcpy(buf, l->login_data, MP_LOGIN_DATA_LEN);
  }
  int ok = l->head.status == CLIENT_NET_STATUS_OK ? 1 : 0;
  client_obj_release(l);
  return ok;
}

// Shared by the two public broadcasts, which differ just in the package code. It returns once the
// package is handed to the link and waits for no answer.
static int broadcast(handle_qk loginfd, int type, const void *data, int len, uint8_t code) {
  if (data == nullptr || len < 0) {
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  if (len > MP_MAX_DATA_LEN) {
    OS_LOG_E("len > MP_MAX_DATA_LEN");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    OS_LOG_E("login_data==NULL");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  client_obj_ref ref(l);
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  if (!mp_build_package_broadcast_data_ex(buf.data(), buf.size, MODULE_CLIENT_SDK, type, data, len, code, &pkg)) {
    OS_LOG_E(code == MP_CODE_BROADCAST_DATA ? "!mp_build_package_broadcast_data()"
                                            : "!mp_build_package_broadcast_data_ex()");
    return 0;
  }
  os_main_lock();
  mslink_t *link = l->mslink;
  int ok = link ? ms_send_package(link, &pkg) : 0;
  // zovmedia keeps its error per thread, so it is taken over here, on the thread that made the
  // send.
  if (!ok && link) client_take_ms_error();
  os_main_unlock();
  return ok;
}

CLIENT_API int client_sdk_broadcast_data(handle_qk loginfd, int type, const void *data, int len) {
  return broadcast(loginfd, type, data, len, MP_CODE_BROADCAST_DATA);
}

CLIENT_API int client_sdk_broadcast_userdata(handle_qk loginfd, int type, const void *data, int len) {
  return broadcast(loginfd, type, data, len, MP_CODE_BROADCAST_USERDATA);
}

CLIENT_API int client_sdk_send_data(handle_qk loginfd, const void *data, int len) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  client_obj_ref ref(l);
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  if (!mp_build_package_push_res(buf.data(), buf.size, l->module_d, MODULE_CLIENT_SDK, data, len, &pkg)) {
    OS_LOG_E("!mp_build_package_push_res");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  os_main_lock();
  mslink_t *link = l->mslink;
  int ok = 0;
  if (link == nullptr) {
    OS_LOG_E("netlogin->mslink == NULL");
    client_set_error(QK_ERROR_NOT_LINK);
  } else if (!(ok = ms_send_package(link, &pkg))) {
    // Has to come before the test below, which reads the library's last error and would otherwise
    // see an older one.
    client_take_ms_error();
    if (client_sdk_get_last_error() == QK_ERROR_TCP_SEND_ERR) {
      OS_LOG_E("err == QK_ERROR_TCP_SEND_ERR");
      // A TCP send error means the connection is broken, so the link is given up at once and the
      // login can start on its way to a new request.
      ms_timeout(link);
    }
  }
  os_main_unlock();
  return ok;
}

}  // extern "C"
