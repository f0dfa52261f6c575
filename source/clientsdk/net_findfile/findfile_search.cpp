// Record-search objects and the paged search: open, fetch, close.
#include <string.h>

#include <mutex>
#include <set>

#include "findfile_internal.h"
#include "findfile_text.h"
#include "media_frames.h"

namespace {

// Runs a recording search on the server through text commands and gives the caller a handle for
// it. Opening sends find_file and wraps the session id from the reply in a netfind; the fetch
// calls look that object up and ask for records singly, in a batch or as a page; closing tells the
// server and drops the object. Requests pass through findfile_send, which can hold a search to the
// link it was opened on. net_findfile_startup must have made the shared list before a search can
// be opened.
struct findfile_list {
  std::mutex mu;
  std::set<netfind *> objects;
};
findfile_list *s_ls_findfile_chs = nullptr;

// Set as a netfind's destroy function; the cast back to the concrete type makes delete run
// netfind's own destructor.
void findfile_free(client_object *obj) {
  delete static_cast<netfind *>(obj);
}

// Returns false so that a caller can fail in one statement. In the int functions that false
// becomes 0, so those that report failure as -1 return it separately.
bool fail(const char *why, int code) {
  OS_LOG_E("%s", why);
  client_set_error(code);
  return false;
}

bool text_fits(const std::string &text) {
  // Strict, because findfile_send also sends the terminating zero: text and zero together may just
  // fill MP_MAX_DATA_LEN.
  return text.size() < size_t(MP_MAX_DATA_LEN) || fail("size >= MP_MAX_DATA_LEN", QK_ERROR_MEM_OUT);
}

// One more s_wait_time per started ten days of searched time.
int page_wait(const vod_time &start, const vod_time &stop) {
  int64_t d = vod_time_to_time_t(&stop) - vod_time_to_time_t(&start);
  if (d < 0) d = 0;
  // No span gives one wait, 25 days (2160000 s) give 2 + 1 = 3, and exactly ten days already give
  // 2. A reversed range was set to 0 above and gets one wait.
  return int(int64_t(client_wait_time()) * (d / 864000 + 1));
}

// The search's login, or NULL with 0x01000005.
netlogin *search_login(netfind *f) {
  // Looked up from the stored handle for each request, so a login that went away after the open is
  // noticed here and not through a stale pointer.
  netlogin *l = client_login_from_fd(f->loginfd);
  if (l == nullptr) fail("netlogin == NULL", QK_ERROR_NO_LOGIN);
  return l;
}

// The link a search must stay on, or NULL for one that is not bound.
const uint32_t *search_link(const netfind *f) {
  return f->link_bound ? &f->link_gen : nullptr;
}

// Sends without a session or reply on the search's login; nothing when the
// search's link is gone (the server on a later link never opened it).
void send_plain(netfind *f, const std::string &text, int unknown_login_error) {
  // The error for an unknown login is a parameter because find_close reports QK_ERROR_NO_LOGIN and
  // findfile_close QK_ERROR_BAD_HANDLE. The result of the send is dropped, so closing goes on
  // locally even when the server could not be told.
  netlogin *l = client_login_from_fd(f->loginfd);
  if (l == nullptr) {
    fail("netlogin == NULL", unknown_login_error);
    return;
  }
  client_obj_ref ref(l);
  findfile_send(l, MODULE_VS, text, false, nullptr, QK_ERROR_MEM_OUT, nullptr, search_link(f));
}

// One find_next_file exchange on a session of its own: the reply, or false.
bool exchange(netfind *f, const std::string &text, std::string *reply) {
  netlogin *l = search_login(f);
  if (l == nullptr) return false;
  client_obj_ref ref(l);
  command_session *s = nullptr;
  if (!findfile_send(l, MODULE_VS, text, true, &s, QK_ERROR_NO_SESSION, nullptr, search_link(f))) return false;
  // The reply is copied out by the wait, so the session can be freed below whether or not an
  // answer came.
  bool ok = findfile_wait(s, f->wait_time, reply);
  if (!ok) OS_LOG_E("!wait_for_command_session(session, findfile->wait_time)");
  free_command_session(s);
  return ok;
}

// The batch: every request out first (a busy link is waited on a bounded
// number of times), then the replies in order into consecutive records.
template <typename Rec>
int next_batch(handle_qk findfd, int *count, Rec *infos, file_form (*form_of)(Rec &)) {
  if (count == nullptr || infos == nullptr || *count > MAX_FIND_FILE_COUNT) {
    fail("count > MAX_FIND_FILE_COUNT", QK_ERROR_PARAM);
    return -1;
  }
  netfind *f = client_findfile_from_fd(findfd);
  if (f == nullptr) return -1;
  client_obj_ref fref(f);
  // Read before *count turns into the output. From here on a failure reports the records really
  // filled, while the exits above leave the caller's number in place. A negative count passes the
  // upper limit test and is refused below.
  int wanted = *count;
  *count = 0;
  if (wanted <= 0) {
    fail("count <= 0", QK_ERROR_PARAM);
    return -1;
  }
  netlogin *l = search_login(f);
  if (l == nullptr) return -1;
  client_obj_ref lref(l);
  // The count of -1 selects the single-record text. The same text goes out once per wanted record,
  // and the session id sent along tells the replies apart.
  std::string text = findfile_text_next(f->session_id, -1);
  std::vector<command_session *> sessions;
  int send_error = 0;
  for (int i = 0; i < wanted && send_error == 0; i++) {
    command_session *s = nullptr;
    int tries = 0;
    for (;;) {
      int r = findfile_send(l, MODULE_VS, text, true, &s, QK_ERROR_NO_SESSION, nullptr, search_link(f));
      if (r == 1) break;
      // A request is tried at most TRY_AGIAN_NUM times, with no sleep after the last try: a limit
      // of 3 would mean three sends and two sleeps.
      if (r == -1 && ++tries < TRY_AGIAN_NUM) {
        os_sleep(10);
        continue;
      }
      if (r == -1) OS_LOG_E("link stays busy");
      // Ends the sending but not the function; the requests already out still have their replies
      // read below.
      send_error = r == -1 ? QK_ERROR_TRY_AGAIN : client_sdk_get_last_error();
      break;
    }
    if (s != nullptr) sessions.push_back(s);
  }
  // "searching" fills nothing and goes on; the last reply read decides.
  int result = 1;
  for (command_session *s : sessions) {
    std::string reply;
    if (!findfile_wait(s, f->wait_time, &reply)) {
      OS_LOG_E("!wait_for_command_session(session, findfile->wait_time)");
      result = -1;
      break;
    }
    // *count moves on only for a filled record, so a "searching" reply leaves its slot to the next
    // one. With the replies ok, searching, ok, end, infos[0] and infos[1] are filled, *count is 2
    // and the result is 0.
    int r = findfile_parse_next(reply.data(), int(reply.size()), form_of(infos[*count]));
    if (r == 1) ++*count;
    if (r == 0 || r == -1) {
      result = r;
      break;
    }
  }
  // Runs over the whole list, since a break above leaves later sessions unread but still to be
  // freed.
  for (command_session *s : sessions) free_command_session(s);
  // Set again because reading the replies may have stored another error. Records that did arrive
  // stay counted in *count, and an end reply outranks the failed send.
  if (send_error != 0) {
    client_set_error(send_error);
    return result == 0 ? 0 : -1;
  }
  return result;
}

// A null member makes fill_record skip that element, so one parser serves three record layouts.
// The closing false leaves out pbtData and devid, which are taken from page replies alone.
file_form form416(file_info &r) {
  return {&r, nullptr, nullptr, nullptr, false};
}
file_form form420(file_info_ex2 &r) {
  return {&r.base, &r.level, nullptr, nullptr, false};
}
file_form form436(file_info_ex3 &r) {
  return {&r.base, &r.level, &r.operate, &r.operate_time, false};
}

// Sends two commands in a fixed order: find_close here, then findfile_close from
// client_findfile_destroy, which also gives up the object. Returns 0 for a bad handle, otherwise 1
// even if a command could not be sent.
int close_search(handle_qk findfd) {
  netfind *f = client_findfile_from_fd(findfd);
  if (f == nullptr) return 0;
  {
    client_obj_ref ref(f);
    std::string text = findfile_text_close(f->session_id);
    if (text_fits(text)) send_plain(f, text, QK_ERROR_NO_LOGIN);
  }
  client_findfile_destroy(f);
  return 1;
}

}  // namespace

// A repeated call keeps the existing list and what it holds. Creation takes no lock, so the first
// call belongs before threads that open searches.
int net_findfile_startup() {
  if (s_ls_findfile_chs == nullptr) s_ls_findfile_chs = new (std::nothrow) findfile_list;
  if (s_ls_findfile_chs == nullptr) {
    fail("s_ls_findfile_chs == NULL", QK_ERROR_LIST);
    return 0;
  }
  return 1;
}

netfind *client_findfile_new() {
  netfind *f = new (std::nothrow) netfind;
  if (f == nullptr) OS_LOG_F("netfind == NULL");
  f->destroy = findfile_free;
  if (s_ls_findfile_chs == nullptr) {
    OS_LOG_E("netfind->node == NULL");
    // The object is not registered yet, so a plain delete is enough.
    delete f;
    return nullptr;
  }
  client_obj_register(f, CLIENT_NET_TYPE_FINDFILE);
  std::lock_guard<std::mutex> g(s_ls_findfile_chs->mu);
  s_ls_findfile_chs->objects.insert(f);
  return f;
}

// The server is told first because the command needs the session id and login handle held in the
// object. Failing to send does not stop the free.
int client_findfile_destroy(netfind *f) {
  if (f == nullptr) {
    fail("netfind == NULL", QK_ERROR_PARAM);
    return 0;
  }
  std::string text = findfile_text_findfile_close(f->session_id);
  if (text_fits(text)) send_plain(f, text, QK_ERROR_BAD_HANDLE);
  return client_findfile_free(f);
}

int client_findfile_free(netfind *f) {
  if (f == nullptr) {
    fail("netfind == NULL", QK_ERROR_PARAM);
    return 0;
  }
  {
    // The lock covers the erase alone and is released before the wait below, so that wait cannot
    // hold up client_findfile_new. An object not in the list is logged and still let go.
    std::lock_guard<std::mutex> g(s_ls_findfile_chs->mu);
    if (s_ls_findfile_chs->objects.erase(f) == 0) OS_LOG_E("!list_remove(s_ls_findfile_chs)");
  }
  // The registry's reference goes; a call still running on the object keeps
  // it alive until it returns. The wait holds a reference of its own, as the
  // registry's may have been the last one.
  f->refs++;
  client_obj_unregister(f);
  client_obj_await_callbacks(f);
  // Must stay the last use of f: it gives back the reference taken above and may delete the
  // object.
  client_obj_release(f);
  return 1;
}

// On success the caller owns a reference and must give it back, by hand as in
// client_sdk_find_file_ex4 or through a client_obj_ref.
netfind *client_findfile_from_fd(handle_qk findfd) {
  if (findfd == -1) {
    fail("findfd == (handle_qk)-1", QK_ERROR_BAD_HANDLE);
    return nullptr;
  }
  client_object *o = client_obj_acquire(findfd);
  // The type is checked before the cast, since the lookup can yield an object of another kind; its
  // reference is then given back.
  if (o == nullptr || o->head.type != CLIENT_NET_TYPE_FINDFILE) {
    client_obj_release(o);
    fail("netfind == NULL", QK_ERROR_BAD_HANDLE);
    return nullptr;
  }
  return static_cast<netfind *>(o);
}

// Returns 1 with *findfd set, or 0 with it untouched. The wait time and the link binding are
// filled in afterwards by client_sdk_find_file_ex4.
int deal_with_find_file_return(handle_qk loginfd, const char *reply, int len, handle_qk *findfd) {
  int session = findfile_parse_open(reply, len);
  if (session < 0) return 0;
  netfind *f = client_findfile_new();
  if (f == nullptr) return fail("netfind == NULL", QK_ERROR_NO_SESSION);
  f->loginfd = loginfd;
  f->session_id = session;
  *findfd = f->head.fd;
  return 1;
}

// Returns 1 when sent, 0 on failure and -1 when the link is busy, which next_batch retries.
// *session is written on success alone and is then the caller's to free.
int findfile_send(netlogin *login, uint8_t module, const std::string &text, bool want_reply, command_session **session,
                  int no_session_error, uint32_t *link_gen, const uint32_t *same_link) {
  // One hold of the main lock spans reading the link, checking its generation and sending, so the
  // generation checked or reported is that of the link used. Early returns must unlock first.
  os_main_lock();
  mslink_t *link = login->mslink;
  if (link == nullptr) {
    os_main_unlock();
    return fail("netlogin->mslink == NULL", QK_ERROR_NOT_LINK);
  }
  // A search opened at generation 3 is refused once the login is at 4.
  if (same_link != nullptr && login->link_gen != *same_link) {
    os_main_unlock();
    return fail("the search's link was lost: the server on the new link never opened it", QK_ERROR_NOT_LINK);
  }
  if (link_gen != nullptr) *link_gen = login->link_gen;
  command_session *s = nullptr;
  if (want_reply) {
    // Made before the send because its id travels with the command; a command that wants no reply
    // carries id 0.
    s = new_command_session();
    if (s == nullptr) {
      os_main_unlock();
      return fail("session == NULL", no_session_error);
    }
    command_session_set_link(s, link);
  }
  int ok = send_command_str(link, module, &login->ri, text.c_str(), int(text.size()) + 1,
                            s ? uint32_t(command_session_id(s)) : 0, want_reply ? 1 : 0);
  // Fetched before the unlock and the freeing of the session, either of which might replace it.
  int err = client_sdk_get_last_error();
  os_main_unlock();
  if (ok) {
    if (session) *session = s;
    return 1;
  }
  if (s) free_command_session(s);
  if (err == QK_ERROR_TRY_AGAIN) {
    client_set_error(QK_ERROR_TRY_AGAIN);
    return -1;
  }
  return fail("!send_command_str", QK_ERROR_SEND_CMD);
}

bool findfile_wait(command_session *s, int wait_ms, std::string *reply) {
  if (!wait_for_command_session(s, wait_ms)) {
    client_set_error(QK_ERROR_RECV_CMD_TIMEOUT);
    return false;
  }
  uint8_t *data = nullptr;
  int32_t n = 0;
  command_session_result(s, &data, &n);
  // Copied so that the reply outlives the session. A length of zero or less gives an empty string,
  // which parse_reply turns into a parse failure.
  reply->assign(reinterpret_cast<const char *>(data), n > 0 ? size_t(n) : 0);
  return true;
}

extern "C" {

CLIENT_API handle_qk client_sdk_find_file_ex4(handle_qk loginfd, int ch, int filetype, const vod_time *start,
                                              const vod_time *stop, const char *card_num, uint8_t module,
                                              const char *host_id, const atm_find_param *atm, int data_type,
                                              int findfile_location) {
  // atm is not checked, as findfile_text_find_file has defaults for a null one.
  const char *why = start == nullptr      ? "start_time == NULL"
                    : stop == nullptr     ? "stop_time == NULL"
                    : card_num == nullptr ? "card_num == NULL"
                    : host_id == nullptr  ? "host_id == NULL"
                                          : nullptr;
  if (why != nullptr) {
    fail(why, QK_ERROR_PARAM);
    return -1;
  }
  find_request r;
  r.ch = ch;
  r.filetype = filetype;
  r.start = *start;
  r.stop = *stop;
  r.card = card_num;
  r.host_id = host_id;
  r.atm = atm;
  r.data_type = data_type;
  r.findfile_location = findfile_location;
  std::string text = findfile_text_find_file(r);
  if (!text_fits(text)) return -1;
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    fail("netlogin == NULL", QK_ERROR_BAD_HANDLE);
    return -1;
  }
  client_obj_ref ref(l);
  command_session *s = nullptr;
  uint32_t gen = 0;
  int sent = findfile_send(l, module, text, true, &s, QK_ERROR_MEM_OUT, &gen);
  if (sent != 1) {
    // The open is not retried on a busy link, so the caller sees a plain send failure and not
    // QK_ERROR_TRY_AGAIN.
    if (sent == -1) client_set_error(QK_ERROR_SEND_CMD);
    return -1;
  }
  // One command, one wait: a server that does not answer costs the caller
  // the library's reply wait once.
  std::string reply;
  bool got = findfile_wait(s, client_wait_time(), &reply);
  free_command_session(s);
  if (!got) {
    fail("!wait_for_command_session(session, s_wait_time)", QK_ERROR_RECV_CMD_TIMEOUT);
    return -1;
  }
  handle_qk fd = -1;
  if (!deal_with_find_file_return(loginfd, reply.data(), int(reply.size()), &fd)) return -1;
  netfind *f = client_findfile_from_fd(fd);
  // gen was taken at the moment of sending. If the link changed while the reply was awaited, the
  // search stays bound to the old one and its next request is refused.
  if (f != nullptr) {
    f->wait_time = page_wait(*start, *stop);
    f->link_gen = gen;
    f->link_bound = true;
    client_obj_release(f);
  }
  return fd;
}

CLIENT_API handle_qk client_sdk_find_file_ex3(handle_qk loginfd, int ch, int filetype, const vod_time *start,
                                              const vod_time *stop, const char *card_num, uint8_t module,
                                              const char *host_id, const atm_find_param *atm, int data_type) {
  return client_sdk_find_file_ex4(loginfd, ch, filetype, start, stop, card_num, module, host_id, atm, data_type, 0);
}

CLIENT_API handle_qk client_sdk_find_file_ex2(handle_qk loginfd, int ch, int filetype, const vod_time *start,
                                              const vod_time *stop, const char *card_num, uint8_t module,
                                              const char *host_id, const atm_find_param *atm) {
  if (atm == nullptr) {
    fail("atm_find_param == NULL", QK_ERROR_PARAM);
    return -1;
  }
  return client_sdk_find_file_ex3(loginfd, ch, filetype, start, stop, card_num, module, host_id, atm, -1);
}

CLIENT_API handle_qk client_sdk_find_file_ex(handle_qk loginfd, int ch, int filetype, const vod_time *start,
                                             const vod_time *stop, const char *card_num, uint8_t module,
                                             const char *host_id) {
  // Stands in for a null pointer, which client_sdk_find_file_ex2 refuses, with the same values the
  // text builder would use.
  atm_find_param def{};
  def.atm_find_type = -1;
  return client_sdk_find_file_ex2(loginfd, ch, filetype, start, stop, card_num, module, host_id, &def);
}

CLIENT_API handle_qk client_sdk_find_file(handle_qk loginfd, int ch, int filetype, const vod_time *start,
                                          const vod_time *stop, const char *card_num) {
  return client_sdk_find_file_ex(loginfd, ch, filetype, start, stop, card_num, MODULE_VS, "");
}

CLIENT_API handle_qk client_sdk_find_file_v3(handle_qk loginfd, const find_param *p, const find_param2 *p2) {
  if (p == nullptr || p2 == nullptr) {
    fail(p == nullptr ? "find_param == NULL" : "find_param2 == NULL", QK_ERROR_PARAM);
    return -1;
  }
  // The fixed fields may be full to their last byte with no zero; the copies give c_str() a
  // terminated text.
  std::string host(cmd_field(p->host_id, sizeof p->host_id));
  std::string card(cmd_field(p2->card_num, sizeof p2->card_num));
  return client_sdk_find_file_ex4(loginfd, p->ch, p->filetype, &p->start_time, &p->stop_time, card.c_str(), p->module,
                                  host.c_str(), p2->atm, p2->data_type, p2->findfile_location);
}

CLIENT_API int client_sdk_find_next_file(handle_qk findfd, file_info *info) {
  if (info == nullptr) {
    fail("file_info == NULL", QK_ERROR_PARAM);
    return -1;
  }
  netfind *f = client_findfile_from_fd(findfd);
  if (f == nullptr) return -1;
  client_obj_ref ref(f);
  std::string reply;
  if (!exchange(f, findfile_text_next(f->session_id, -1), &reply)) return -1;
  // Gives 1 for a record, 0 at the end, 2 while the server is still searching and -1 on failure;
  // *info is written for 1 alone.
  return findfile_parse_next(reply.data(), int(reply.size()), form416(*info));
}

CLIENT_API int client_sdk_find_next_file_ex(handle_qk findfd, int *count, file_info *infos) {
  return next_batch(findfd, count, infos, form416);
}

CLIENT_API int client_sdk_find_next_file_ex2(handle_qk findfd, int *count, file_info_ex2 *infos) {
  return next_batch(findfd, count, infos, form420);
}

CLIENT_API int client_sdk_find_next_file_ex3(handle_qk findfd, int *count, file_info_ex3 *infos) {
  return next_batch(findfd, count, infos, form436);
}

CLIENT_API int client_sdk_find_next_file_v3(handle_qk findfd, int *count, file_info_ex3 *infos) {
  if (count == nullptr || infos == nullptr || *count > MAX_FIND_FILE_COUNT || *count <= 0) {
    fail("count > MAX_FIND_FILE_COUNT", QK_ERROR_PARAM);
    return -1;
  }
  netfind *f = client_findfile_from_fd(findfd);
  if (f == nullptr) return -1;
  client_obj_ref ref(f);
  int wanted = *count;
  *count = 0;
  std::string reply;
  // One request and one reply carry the whole page, so f->wait_time is spent at most once, where
  // next_batch may wait for each record.
  if (!exchange(f, findfile_text_next(f->session_id, wanted), &reply)) return -1;
  return findfile_parse_page(reply.data(), int(reply.size()), infos, wanted, count);
}

CLIENT_API int client_sdk_find_close(handle_qk findfd) {
  return close_search(findfd);
}

CLIENT_API int client_sdk_find_close_v3(handle_qk findfd) {
  return close_search(findfd);
}

}  // extern "C"
