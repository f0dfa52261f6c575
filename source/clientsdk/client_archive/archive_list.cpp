// The archive list: a link of its own to the archive service (module 149),
// its find handle from the accept, and batches of entries asked for on it.
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "client_archive.h"
#include "client_modules.h"
#include "findfile_text.h"
#include "scratch_buffer.h"

namespace {

// Runs a list from opening to closing over its own link. The start call registers an object, sends
// the request and polls the status, while client_archive_on_link_event stores the find handle,
// answers the accept and marks the list open. Each batch is then a command session whose reply
// arrives through the same event function. The link pointer is shared between callers and events,
// so it is set, cleared and sent on under os_main_lock. client_archive_startup has to run before a
// list can be opened.
constexpr uint8_t MODULE_ARCHIVE = 149;
constexpr uint16_t REQ_RECORD_ARCHIVE = 0x8013;
// 500 checks 10 ms apart.
constexpr int OPEN_CHECKS = 500;
// Checked every 2 ms, so stopping waits about 200 ms at most for the last command.
constexpr int STOP_FLUSH_CHECKS = 100;

// One open list. Link events and application calls touch it at the same time, hence the atomics;
// the memory is released through destroy.
struct netarchive : client_object {
  std::atomic<mslink_t *> mslink{nullptr};
  // Filled in once by the start call and then passed along with each command as its destination.
  remote_info ri{};
  std::atomic<uint32_t> find_fd{0};
  // Set when the link goes down: later batches fail at once instead of
  // each waiting out its time.
  std::atomic<bool> link_lost{false};
  // Held for a whole batch, including the wait for the reply, so batches on one list run one after
  // another. Stopping does not take it and need not wait for a batch.
  std::recursive_mutex mu;
};

// Guarded by mu. Entering an object takes no reference, so archive_close has to erase it before
// the registry lets go of it.
struct archive_list {
  std::mutex mu;
  std::set<netarchive *> objects;
};
archive_list *s_ls_archive = nullptr;

void archive_free(client_object *obj) {
  delete static_cast<netarchive *>(obj);
}

// On success the caller holds a reference and must release it. The type test comes before the
// cast, as a handle of another kind of object would otherwise be used as a netarchive.
netarchive *archive_from_fd(handle_qk fd) {
  client_object *o = client_obj_acquire(fd);
  if (o == nullptr || o->head.type != CLIENT_NET_TYPE_ARCHIVE) {
    client_obj_release(o);
    OS_LOG_E("archive == NULL");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return nullptr;
  }
  return static_cast<netarchive *>(o);
}

// Off the list, its link stopped, the registry's reference dropped.
void archive_close(netarchive *a) {
  {
    std::lock_guard<std::mutex> g(s_ls_archive->mu);
    s_ls_archive->objects.erase(a);
  }
  os_main_lock();
  // The exchange lets one closer take the link; a second finds NULL and does not stop it again.
  mslink_t *link = a->mslink.exchange(nullptr);
  // Cleared under the main lock so that the link no longer carries the handle of an object being
  // closed.
  if (link) mslink_set_udata(link, nullptr);
  os_main_unlock();
  if (link) {
    // Fails the sessions still waiting on the link, so a batch in progress ends now instead of
    // using up its wait time.
    command_session_fail_link(link);
    ms_stop_res(link);
  }
  client_obj_unregister(a);
}

// Only stores the handle and answers; the list counts as open later, at MP_CODE_SEND_RES. A
// repeated accept on an open list is ignored, so its find handle cannot change under running
// batches.
void on_accept(netarchive *a, MpPackage *pkg) {
  if (a->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_E("archive->status == CLIENT_NET_STATUS_OK");
    return;
  }
  uint32_t fd = 0;
  // Without a handle no answer goes out, the status stays as it was and the start call runs into
  // its time limit.
  if (pkg->size < 1 || !mp_attr_get_u32(pkg->attr[0], &fd)) {
    OS_LOG_E("accept without find handle");
    return;
  }
  a->find_fd = fd;
  uint8_t buf[64];
  MpPackage answer;
  if (!mp_build_package_get_res(buf, sizeof buf, MODULE_ARCHIVE, MODULE_CLIENT_SDK, &answer)) {
    OS_LOG_E("!mp_build_package_get_res");
    return;
  }
  os_main_lock();
  // The link is read again under the lock, because archive_close may have taken it since the event
  // came in.
  mslink_t *link = a->mslink;
  if (link == nullptr || !ms_send_package(link, &answer)) OS_LOG_E("!ms_send_package(archive->mslink, &package)");
  os_main_unlock();
}

// Lets a call log and return in one statement. It sets no client error, so callers that want one
// set it first.
int fail(const char *why) {
  OS_LOG_E("%s", why);
  return -1;
}

}  // namespace

// May be called again: an existing list is kept together with its objects.
int client_archive_startup() {
  if (s_ls_archive == nullptr) s_ls_archive = new (std::nothrow) archive_list;
  if (s_ls_archive == nullptr) {
    OS_LOG_E("s_ls_archive == NULL");
    client_set_error(QK_ERROR_LIST);
    return 0;
  }
  return 1;
}

void client_archive_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  netarchive *a = static_cast<netarchive *>(obj);
  // Events from a link that the object does not hold, or no longer holds, are dropped.
  if (a->mslink != link) {
    OS_LOG_E("archive->mslink != link");
    return;
  }
  // Event 2 is the link going down. The pointer stays in place for archive_close to stop;
  // link_lost is what keeps later commands off it. It is set before the waiting sessions are
  // failed, so a caller they wake already sees it.
  if (event == 2) {
    a->link_lost = true;
    command_session_fail_link(link);
    return;
  }
  if (event != 1 || pkg == nullptr) return;
  switch (mp_get_code(pkg)) {
    case MP_CODE_GET_RES:
      on_accept(a, pkg);
      break;
    case MP_CODE_SEND_RES:
      a->head.status = CLIENT_NET_STATUS_OK;
      break;
    case MP_CODE_RET_COMMAND_CHS:
    case MP_CODE_RET_COMMAND_OLY:
      if (a->head.status == CLIENT_NET_STATUS_OK)
        client_login_on_command_return(a, link, pkg);
      else
        OS_LOG_E("command reply before the list is open");
      break;
    default:
      break;
  }
}

extern "C" {

// Blocks until the list is open, for about 5 seconds at most, and returns a handle to be closed
// with the stop call, or -1. Without an ip the service is reached by client_sup_id, otherwise by
// address and port.
CLIENT_API handle_qk client_sdk_start_get_record_archive(const char *dev_id, const char *client_sup_id,
                                                         const char *dev_sup_id, const char *ip, int port) {
  if (dev_id == nullptr || client_sup_id == nullptr || dev_sup_id == nullptr)
    return fail("dev_id == NULL || client_sup_id == NULL || dev_sup_id == NULL");
  // The length tests make the strcpy calls below fit. With the limit of 16 the longest dotted IPv4
  // address, 15 characters, still has room for its terminator.
  if (ip != nullptr && strlen(ip) >= MP_MAX_IP_LEN) return fail("strlen(ip) >= 16");
  if (strlen(dev_id) >= MP_MAX_DEVID_LEN || strlen(client_sup_id) >= MP_MAX_DEVID_LEN ||
      strlen(dev_sup_id) >= MP_MAX_DEVID_LEN)
    return fail("id too long");
  if (s_ls_archive == nullptr) return fail("s_ls_archive == NULL");
  netarchive *a = new (std::nothrow) netarchive;
  if (a == nullptr) OS_LOG_F("netup == NULL");
  a->destroy = archive_free;
  strcpy(a->ri.dev_id, dev_id);
  strcpy(a->ri.dev_sup_id, dev_sup_id);
  strcpy(a->ri.client_sup_id, client_sup_id);
  a->ri.by_id = ip == nullptr ? 1 : 0;
  if (ip) strcpy(a->ri.ip, ip);
  a->ri.port = uint16_t(port);
  handle_qk fd = client_obj_register(a, CLIENT_NET_TYPE_ARCHIVE);
  // The list keeps no user value: the application's pending one stays for
  // the object it was meant for.
  intptr_t pending = a->udata.exchange(-1);
  if (pending != -1) client_sdk_set_fd_udata(pending);
  {
    std::lock_guard<std::mutex> g(s_ls_archive->mu);
    s_ls_archive->objects.insert(a);
  }
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  if (!mp_build_package_req_res_ex(buf.data(), 0xFFFF, MODULE_ARCHIVE, MODULE_CLIENT_SDK, dev_id, dev_sup_id,
                                   client_local_id(), client_local_id(), "", "", REQ_RECORD_ARCHIVE, 0, nullptr, 0,
                                   client_user_level(), &pkg)) {
    // From the registration on, each failure goes through archive_close, so that the object leaves
    // both the list and the registry.
    archive_close(a);
    return fail("!mp_build_package_req_res_ex");
  }
  mslink_t *link = ip == nullptr ? ms_request_res_by_id_ex(client_sup_id, &pkg, 0)
                                 : ms_request_res_by_addr(ip, uint16_t(port), &pkg, 0);
  if (link == nullptr) {
    archive_close(a);
    return fail("mslink == NULL");
  }
  os_main_lock();
  // The link is stored before the handle is attached to it, both under one lock, because the event
  // function drops events whose link is not the stored one.
  a->mslink = link;
  mslink_set_udata(link, reinterpret_cast<void *>(fd));
  os_main_unlock();
  for (int i = 0; i < OPEN_CHECKS && a->head.status != CLIENT_NET_STATUS_OK; i++) os_sleep(10);
  if (a->head.status != CLIENT_NET_STATUS_OK) {
    archive_close(a);
    return fail("!is_login");
  }
  return fd;
}

// Returns 1 for a full batch, 0 for a short one and -1 on failure. *count goes in as the number
// wanted and comes out as the number delivered; on failure it is unchanged. result must have room
// for *count entries of ARCHIVE_ENTRY_LEN bytes.
CLIENT_API int client_sdk_get_next_record_archive(handle_qk fd, int *count, void *result) {
  if (fd == -1 || result == nullptr || count == nullptr)
    return fail(result == nullptr ? "result == NULL" : count == nullptr ? "count == NULL" : "fd == -1");
  if (*count <= 0) return fail("*count <= 0");
  netarchive *a = archive_from_fd(fd);
  if (a == nullptr) return -1;
  client_obj_ref ref(a);
  std::lock_guard<std::recursive_mutex> g(a->mu);
  int wanted = *count;
  // For 20 entries on handle 5 this gives
  // {"cmd":"get_next_archive","param":{"count":20,"find_fd":5}}. The handle is written as a signed
  // number, so 0xFFFFFFFF becomes -1.
  std::string text = "{\"cmd\":\"get_next_archive\",\"param\":{\"count\":" + std::to_string(wanted) +
                     ",\"find_fd\":" + std::to_string(int32_t(a->find_fd.load())) + "}}";
  // Held from reading the link until the command is sent, so that archive_close cannot take the
  // link away in between.
  os_main_lock();
  mslink_t *link = a->mslink;
  if (link == nullptr || a->link_lost) {
    os_main_unlock();
    client_set_error(QK_ERROR_NOT_LINK);
    return fail("archive->mslink == NULL");
  }
  command_session *s = new_command_session();
  if (s == nullptr) {
    os_main_unlock();
    return fail("session == NULL");
  }
  // Ties the session to the link, which lets command_session_fail_link end the wait when the link
  // goes down.
  command_session_set_link(s, link);
  int sent = send_command_str(link, MODULE_ARCHIVE, &a->ri, text.c_str(), int(text.size()) + 1,
                              uint32_t(command_session_id(s)), 1);
  os_main_unlock();
  if (!sent) {
    free_command_session(s);
    return fail("!ms_send_package");
  }
  if (!wait_for_command_session(s, client_wait_time())) {
    free_command_session(s);
    return fail("!wait_for_command_session(session, s_wait_time)");
  }
  uint8_t *data = nullptr;
  int32_t n = 0;
  command_session_result(s, &data, &n);
  // The platform decides how much it sends; the caller's buffer holds the
  // entries it asked for.
  uint32_t received = uint32_t(n > 0 ? n : 0) / ARCHIVE_ENTRY_LEN;
  if (received > uint32_t(wanted)) received = uint32_t(wanted);
  // Copied before the session that supplied the data is freed.
  if (received > 0) memcpy(result, data, size_t(received) * ARCHIVE_ENTRY_LEN);
  free_command_session(s);
  *count = int(received);
  // Asking for 20 and getting 7 sets *count to 7 and returns 0; getting all 20 returns 1.
  return int(received) >= wanted ? 1 : 0;
}

// Tells the service to end the search if the link is still up, then closes the list whether or not
// that worked. The result is 1 once the handle was valid.
CLIENT_API int client_sdk_stop_get_record_archive(handle_qk fd) {
  if (fd == -1) return 0;
  netarchive *a = archive_from_fd(fd);
  if (a == nullptr) return 0;
  {
    client_obj_ref ref(a);
    std::string text =
        "{\"cmd\":\"stop_record_archive\",\"param\":{\"find_fd\":" + std::to_string(int32_t(a->find_fd.load())) + "}}";
    os_main_lock();
    mslink_t *link = a->mslink;
    // Read before sending, so the loop below measures from there: at 1000 bytes before and a text
    // of 60, it waits for 1060.
    int64_t before = link ? mslink_get_io_bytes(link) : 0;
    bool sent = false;
    if (link != nullptr && !a->link_lost) {
      command_session *s = new_command_session();
      if (s != nullptr) {
        command_session_set_link(s, link);
        sent = send_command_str(link, MODULE_ARCHIVE, &a->ri, text.c_str(), int(text.size()) + 1,
                                uint32_t(command_session_id(s)), 0);
        if (!sent) OS_LOG_E("!ms_send_package");
        // No reply is waited for, so the session can go at once; it was needed only for its id.
        free_command_session(s);
      }
    }
    os_main_unlock();
    // Stopping the link drops what its queue still holds: let the end
    // command leave first (briefly; a stalled link is stopped regardless).
    for (int i = 0; sent && i < STOP_FLUSH_CHECKS && mslink_get_io_bytes(link) < before + int64_t(text.size()); i++)
      os_sleep(2);
    // Runs while ref still holds the object, so the registry dropping its own reference does not
    // free it in the middle of the close.
    archive_close(a);
  }
  return 1;
}

}  // extern "C"
