// Command sessions: the table that matches replies to the commands waiting
// for them, reply reassembly and the building of command packages.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "client_internal.h"
#include "scratch_buffer.h"

struct command_session {
  int32_t session_id = 0;
  bool complete = false;
  bool is_error = false;
  uint8_t *data = nullptr;
  int32_t size = 0;
  size_t cap = 0;  // bytes allocated at data
  int32_t pack_num = 0;
  int32_t cur_pack = -1;
  // The link the command went out on and the object that owned it then:
  // only a reply on that link, for that object, is the session's. The owner
  // tells a link from a later one at the same address.
  mslink_t *link = nullptr;
  handle_qk owner = -1;
  // Set with complete or is_error, under s_mu; read without it by a waiter
  // that spins before it sleeps.
  std::atomic<bool> done{false};
  // The caller's reply buffer, when it gave one: pieces are gathered there
  // directly; a reply that outgrows it is only counted.
  uint8_t *target = nullptr;
  int32_t target_cap = 0;
  int app_kind = 0;       // an application's session (app_session_kind), else 0
  uint32_t app_pass = 0;  // the login timer's pass when handed to the application
  // The code a failed session leaves for its caller (0: the caller's own).
  int fail_code = 0;
  // Appends under way outside s_mu: the session is freed only once they are
  // done. piece_mu keeps the appends of one session in order.
  int appenders = 0;
  std::mutex piece_mu;
};

namespace {

// The lock guards every session's fields; waiters sleep on the condition
// instead of polling, so a reply is taken the moment it is complete. Never
// destroyed: link threads still deliver replies while the process exits.
struct session_tables {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<int32_t, command_session *> sessions;
  // The sessions handed to the application, apart from those the library's
  // own calls wait on: a number the application guesses or keeps after
  // deleting it never reaches a session it does not own.
  std::unordered_map<handle_qk, command_session *> app;
};
session_tables &s_tables = *new session_tables;
std::mutex &s_mu = s_tables.mu;
std::condition_variable &s_cv = s_tables.cv;
std::unordered_map<int32_t, command_session *> &s_ls_command_session = s_tables.sessions;
std::unordered_map<handle_qk, command_session *> &s_app_sessions = s_tables.app;
// The next number to try, under s_mu. Numbers run 1..INT32_MAX: callers and
// the application hold them as int, 0 means "no reply wanted" on the wire
// and -1 is no handle.
int32_t s_next_session_id = 1;
constexpr int kSpinUs = 200;
// The platform decides how long a reply is: past this many bytes a reply
// gathered by the library fails its session instead of growing on.
constexpr int64_t kDefaultMaxReply = int64_t(64) << 20;
std::atomic<int64_t> s_max_reply{kDefaultMaxReply};
std::atomic<int64_t> s_held_bytes{0};
// The link whose event this thread is running, if any: its later packages
// wait for the event to return.
thread_local mslink_t *t_event_link = nullptr;

// Fails a session; s_mu held. What it gathered is handed back for freeing
// once the lock is released.
uint8_t *fail_locked(command_session *s, int code) {
  uint8_t *gathered = nullptr;
  if (code == QK_ERROR_MEM_OUT) {
    gathered = s->data;
    s_held_bytes -= int64_t(s->cap);
    s->data = nullptr;
    s->cap = 0;
    s->size = 0;
  }
  if (s->fail_code == 0) s->fail_code = code;
  s->is_error = true;
  s->done = true;
  return gathered;
}

// Takes the session out of the session table once no append runs on it; the
// caller frees it.
void unlink_session(std::unique_lock<std::mutex> &g, command_session *s) {
  s_ls_command_session.erase(s->session_id);
  s_cv.wait(g, [s] { return s->appenders == 0; });
  s_held_bytes -= int64_t(s->cap);
}

}  // namespace

int client_session_startup() {
  return 1;
}

command_session *new_command_session() {
  command_session *s = new command_session;
  std::lock_guard<std::mutex> g(s_mu);
  // Past the top the numbers start again at 1, skipping those still held:
  // a kept command, or an application's handle, is never given to a second
  // session. Every held number is a live session, so far fewer than 2^31
  // of them exist and a free one is always found.
  int32_t id;
  do {
    id = s_next_session_id;
    s_next_session_id = id == INT32_MAX ? 1 : id + 1;
  } while (s_ls_command_session.count(id) != 0);
  s->session_id = id;
  s_ls_command_session[id] = s;
  return s;
}

void command_session_set_next_id(int32_t id) {
  std::lock_guard<std::mutex> g(s_mu);
  s_next_session_id = id >= 1 ? id : 1;
}

void command_session_set_max_reply(int64_t bytes) {
  s_max_reply = bytes > 0 ? std::min<int64_t>(bytes, INT32_MAX) : kDefaultMaxReply;
}

int64_t command_session_held_bytes() {
  return s_held_bytes;
}

int free_command_session(command_session *s) {
  if (s == nullptr) {
    client_set_error(QK_ERROR_PARAM);
    return 1;
  }
  {
    std::unique_lock<std::mutex> g(s_mu);
    unlink_session(g, s);
  }
  free(s->data);
  delete s;
  return 1;
}

int32_t command_session_id(const command_session *s) {
  return s ? s->session_id : 0;
}

bool command_session_exists(int32_t id) {
  std::lock_guard<std::mutex> g(s_mu);
  return s_ls_command_session.count(id) != 0;
}

void command_session_set_link(command_session *s, mslink_t *link) {
  command_session_bind(s, link, link != nullptr ? reinterpret_cast<handle_qk>(mslink_get_udata(link)) : -1);
}

void command_session_bind(command_session *s, mslink_t *link, handle_qk owner) {
  std::lock_guard<std::mutex> g(s_mu);
  s->link = link;
  s->owner = owner;
}

void command_session_fail_link(mslink_t *link, int code) {
  if (link == nullptr) return;
  {
    std::lock_guard<std::mutex> g(s_mu);
    for (auto &e : s_ls_command_session)
      if (e.second->link == link && !e.second->complete) fail_locked(e.second, code);
  }
  s_cv.notify_all();
}

// An application's question has no wait of its own: the platform may answer
// it whenever it likes, so it is awaited until the application collects or
// deletes it, or for a long bound in case it never does.
bool command_session_awaited(mslink_t *link) {
  if (link == nullptr) return false;
  uint32_t pass = client_login_passes();
  std::lock_guard<std::mutex> g(s_mu);
  for (auto &e : s_ls_command_session) {
    const command_session *s = e.second;
    if (s->link != link || s->complete || s->is_error) continue;
    if (s->app_kind == 0 || pass - s->app_pass < CLIENT_LOGIN_APP_QUESTION_PASSES) return true;
  }
  return false;
}

void command_session_stop_link(mslink_t *link, int code) {
  if (link == nullptr) return;
  command_session_fail_link(link, code);
  ms_stop_res(link);
}

int command_session_error(const command_session *s, int fallback) {
  std::lock_guard<std::mutex> g(s_mu);
  return s->fail_code != 0 ? s->fail_code : fallback;
}

client_event_scope::client_event_scope(mslink_t *link) : prev_(t_event_link) {
  t_event_link = link;
}

client_event_scope::~client_event_scope() {
  t_event_link = prev_;
}

int command_session_await_text(command_session *s, int wait_ms, std::string *reply) {
  if (!wait_for_command_session(s, wait_ms)) {
    int code = command_session_error(s, QK_ERROR_RECV_CMD_TIMEOUT);
    free_command_session(s);
    OS_LOG_E("!wait_for_command_session(session, s_wait_time)");
    client_set_error(code);
    return 0;
  }
  uint8_t *data = nullptr;
  int32_t size = 0;
  command_session_result(s, &data, &size);
  reply->assign(reinterpret_cast<const char *>(data), size > 0 ? size_t(size) : 0);
  free_command_session(s);
  return 1;
}

int wait_for_command_session(command_session *s, int wait_ms) {
  if (s == nullptr) {
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // A wait shorter than one 5 ms round is no wait at all: it fails even when
  // the reply happens to be in already, so the result never depends on how
  // fast the platform was.
  if (wait_ms < 5) {
    OS_LOG_E("QK_ERROR_RECV_CMD_TIMEOUT");
    client_set_error(QK_ERROR_RECV_CMD_TIMEOUT);
    return 0;
  }
  // The link's packages are read by the event this thread is running: the
  // reply cannot come before the wait has run out.
  if (t_event_link != nullptr) {
    std::lock_guard<std::mutex> g(s_mu);
    if (s->link == t_event_link && !s->complete && !s->is_error) {
      OS_LOG_E("a reply awaited inside an event of its own link");
      client_set_error(QK_ERROR_RECV_CMD_TIMEOUT);
      return 0;
    }
  }
  // A reply on a quiet link comes within tens of microseconds: watching for
  // it briefly costs less than being put to sleep and woken again.
  // The watch is a pause loop that gives the processor up only now and then:
  // each yield is a system call, and a reply seen a call later is late.
  auto spin_end = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinUs);
  for (unsigned i = 1; !s->done.load(std::memory_order_acquire); i++) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 != 0) continue;
    if (std::chrono::steady_clock::now() >= spin_end) break;
    if (i % 1024 == 0) std::this_thread::yield();
  }
  std::unique_lock<std::mutex> g(s_mu);
  s_cv.wait_for(g, std::chrono::milliseconds(wait_ms), [s] { return s->is_error || s->complete; });
  if (s->is_error) {
    OS_LOG_E("session->is_error");
    if (s->fail_code != 0) client_set_error(s->fail_code);
    return 0;
  }
  if (s->complete) return 1;
  OS_LOG_E("QK_ERROR_RECV_CMD_TIMEOUT");
  client_set_error(QK_ERROR_RECV_CMD_TIMEOUT);
  return 0;
}

// The lookup, the check of the piece and the state change run under s_mu;
// growing and copying the reply run under the session's own lock only, so
// a long reply does not hold up the other sessions.
int append_command_session(mslink_t *link, handle_qk owner, int32_t id, const uint8_t *data, int len, uint16_t pack_num,
                           uint16_t cur_pack) {
  if (link == nullptr || len < 0 || (len > 0 && data == nullptr)) return 0;
  command_session *s;
  {
    std::lock_guard<std::mutex> g(s_mu);
    auto it = s_ls_command_session.find(id);
    // Numbers come from one counter for every link: a peer that answers with
    // another link's number reaches no session of that link.
    if (it == s_ls_command_session.end() || it->second->link != link || it->second->owner != owner) return 0;
    s = it->second;
    s->appenders++;
  }
  uint8_t *dropped = nullptr;
  {
    std::lock_guard<std::mutex> pg(s->piece_mu);
    std::unique_lock<std::mutex> g(s_mu);
    // Pieces of one reply come in order on one link; anything else (a piece
    // missing, a second reply to the same session) would splice two texts.
    bool in_order = pack_num > 0 && cur_pack < pack_num && cur_pack == s->cur_pack + 1 &&
                    (s->cur_pack < 0 || pack_num == s->pack_num);
    bool last = pack_num == cur_pack + 1;
    bool open = !s->complete && !s->is_error;  // a piece after the end is dropped
    if (!open) {
      in_order = false;
    } else if (!in_order) {
      OS_LOG_COUNT_E("session %d: piece %d of %d after %d of %d", id, cur_pack, pack_num, s->cur_pack, s->pack_num);
      fail_locked(s, 0);
    } else if (len > 0 && s->target == nullptr && int64_t(s->size) + len > s_max_reply.load()) {
      OS_LOG_COUNT_E("session %d: reply longer than %lld bytes", id, static_cast<long long>(s_max_reply.load()));
      dropped = fail_locked(s, QK_ERROR_MEM_OUT);
    } else if (len > 0 && s->target != nullptr) {
      int32_t at = s->size;
      bool fits = int64_t(at) + len <= s->target_cap;
      uint8_t *target = s->target;
      g.unlock();
      // The caller's buffer stays until the session is freed, which waits
      // for this append.
      if (fits) memcpy(target + at, data, size_t(len));
      g.lock();
      s->size = int32_t(std::min<int64_t>(int64_t(at) + len, INT32_MAX));
    } else if (len > 0) {
      size_t at = size_t(s->size), need = at + size_t(len);
      uint8_t *old = s->data, *buf = old;
      size_t cap = s->cap;
      g.unlock();
      if (need > cap) {
        // Doubled, so that a reply of many pieces is copied a few times
        // only; readers keep the old buffer until the new one is in place.
        cap = std::max(need, std::min(cap * 2, size_t(s_max_reply.load())));
        buf = static_cast<uint8_t *>(malloc(cap));
        if (buf != nullptr && at > 0) memcpy(buf, old, at);
      }
      if (buf != nullptr) memcpy(buf + at, data, size_t(len));
      g.lock();
      if (buf == nullptr) {
        OS_LOG_E("session->size + size != 0 && session->data == NULL");
        dropped = fail_locked(s, QK_ERROR_MEM_OUT);
      } else if (s->is_error) {
        // Failed meanwhile (its link lost): what a caller may hold stays.
        if (buf != old) dropped = buf;
      } else {
        if (buf != old) {
          s_held_bytes += int64_t(cap) - int64_t(s->cap);
          dropped = old;
          s->data = buf;
          s->cap = cap;
        }
        s->size = int32_t(need);
      }
    }
    if (!s->is_error && !s->complete && in_order) {
      s->pack_num = pack_num;
      s->cur_pack = cur_pack;
      if (last) s->complete = s->done = true;
    }
  }
  free(dropped);
  {
    std::lock_guard<std::mutex> g(s_mu);
    s->appenders--;
  }
  s_cv.notify_all();
  return 1;
}

int command_session_state(const command_session *s, uint8_t **data, int32_t *size) {
  std::lock_guard<std::mutex> g(s_mu);
  *data = s->data;
  *size = s->size;
  return s->is_error ? -1 : s->complete ? 1 : 0;
}

void command_session_set_target(command_session *s, void *buf, int cap) {
  std::lock_guard<std::mutex> g(s_mu);
  s->target = static_cast<uint8_t *>(buf);
  s->target_cap = cap;
}

int command_session_result(const command_session *s, uint8_t **data, int32_t *size) {
  std::lock_guard<std::mutex> g(s_mu);
  *data = s->target ? s->target : s->data;
  *size = s->size;
  return 1;
}

void client_login_on_command_return(client_object *obj, mslink_t *link, MpPackage *pkg) {
  int code = mp_get_code(pkg);
  int si, fi;
  if (code == MP_CODE_RET_COMMAND_CHS) {
    si = 4;
    fi = 5;
  } else if (code == MP_CODE_RET_COMMAND_OLY) {
    si = 0;
    fi = 1;
  } else {
    OS_LOG_COUNT_E("code %d is no command reply", code);
    return;
  }
  uint32_t id = 0;
  uint16_t pack_num = 0, cur_pack = 0;
  uint32_t total = 0, begin = 0;
  uint8_t *piece = nullptr;
  int n = 0;
  if (pkg->size <= fi || mp_attr_type(pkg->attr[si]) != MP_TYPE_SESSION_ID || !mp_attr_get_u32(pkg->attr[si], &id) ||
      !mp_attr_get_fragment(pkg->attr[fi], &pack_num, &cur_pack, &total, &begin, &piece, &n)) {
    OS_LOG_COUNT_E("malformed command reply");
    return;
  }
  if (id != 0 && append_command_session(link, obj->handle, int32_t(id), piece, n, pack_num, cur_pack)) return;
  client_login_notify(obj, CLIENT_MSG_STRAY_REPLY, pkg, int(sizeof *pkg));
}

int build_command_fragment(uint8_t *buf, int buf_size, uint8_t module, const remote_info *ri, uint32_t session_id,
                           uint16_t need_return, uint16_t pack_num, uint16_t cur_pack, uint32_t total_len,
                           uint32_t begin, const void *text, uint16_t len, const void *extra, uint16_t extra_len,
                           MpPackage *pkg, MsGather *text_at) {
  const char *why = nullptr;
  if (ri == nullptr)
    why = "remote_info == NULL";
  else if (text == nullptr)
    why = "str == NULL";
  else if (len > MP_MAX_DATA_LEN)
    why = "len > MP_MAX_DATA_LEN";
  else if (cur_pack > pack_num)
    why = "cur_pack > pack_num";
  else if (begin > total_len)
    why = "begin > total_len";
  if (why != nullptr) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  if (text_at != nullptr) *text_at = MsGather{0, 0, nullptr};
  bool whole = pack_num < 2;
  // A text sent from where it lies gets an empty body here that is then
  // stretched over its length; the bytes stay unwritten.
  bool gather_body = whole && text_at != nullptr && len > 0;
  const void *body = whole && !gather_body ? text : nullptr;
  int body_len = whole && !gather_body ? len : 0;
  if (!mp_build_package_send_cmd_chs(buf, buf_size, need_return, module, MODULE_CLIENT_SDK, ri->dev_id, ri->dev_sup_id,
                                     ri->client_sup_id, client_local_id(), ri->username, ri->password, session_id, body,
                                     body_len, pkg)) {
    OS_LOG_E("!mp_build_package_send_cmd_chs");
    client_set_error(QK_ERROR_MEM_OUT);
    return 0;
  }
  if (gather_body) {
    uint8_t *attr = pkg->attr[pkg->size - 1];
    int attr_len = MP_ATTR_HEAD_LEN + len;
    attr[2] = uint8_t(attr_len);
    attr[3] = uint8_t(attr_len >> 8);
    if (!mp_commit_package(pkg) || mp_get_length(pkg) != int(attr + attr_len - pkg->head)) {
      OS_LOG_E("!mp_commit_package");
      client_set_error(QK_ERROR_MEM_OUT);
      return 0;
    }
    *text_at = MsGather{int(attr + MP_ATTR_HEAD_LEN - pkg->head), len, text};
  }
  if (extra != nullptr && extra_len > 0 && mp_add_attr(pkg, MP_TYPE_DATA, extra, extra_len) == nullptr) {
    OS_LOG_E("attr_data == NULL");
    client_set_error(QK_ERROR_MEM_OUT);
    return 0;
  }
  if (mp_add_attr_network(pkg, ri->ip, ri->port) == nullptr) {
    OS_LOG_E("attr_network == NULL");
    client_set_error(QK_ERROR_MEM_OUT);
    return 0;
  }
  if (pack_num > 1) {
    uint8_t *frag = text_at != nullptr ? mp_reserve_attr_fragment(pkg, pack_num, cur_pack, total_len, begin, len)
                                       : mp_add_attr_fragment(pkg, pack_num, cur_pack, total_len, begin, text, len);
    if (frag == nullptr) {
      OS_LOG_E("attr_fragment == NULL");
      client_set_error(QK_ERROR_MEM_OUT);
      return 0;
    }
    if (text_at != nullptr && len > 0)
      *text_at = MsGather{int(frag + MP_ATTR_FRAGMENT_HEAD_LEN - pkg->head), len, text};
  }
  return 1;
}

int send_command_fragment(mslink_t *link, uint8_t module, const remote_info *ri, uint32_t session_id,
                          uint16_t need_return, uint16_t pack_num, uint16_t cur_pack, uint32_t total_len,
                          uint32_t begin, const void *text, uint16_t len, const void *extra, uint16_t extra_len) {
  if (link == nullptr) {
    OS_LOG_E("link == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  MsGather text_at;
  if (!build_command_fragment(buf.data(), buf.size, module, ri, session_id, need_return, pack_num, cur_pack, total_len,
                              begin, text, len, extra, extra_len, &pkg, &text_at))
    return 0;
  client_login_question question(link, session_id, need_return);
  if (!ms_send_packages_gather(link, &pkg, &text_at, 1)) {
    client_take_ms_error();
    if (client_sdk_get_last_error() != QK_ERROR_TRY_AGAIN) OS_LOG_E("!ms_send_package(link, &send_package)");
    return 0;
  }
  question.sent();
  return 1;
}

int send_command_str_ex(mslink_t *link, uint8_t module, const remote_info *ri, const void *text, int size,
                        uint32_t session_id, uint16_t need_return, const void *extra, int extra_len) {
  if (size < 0 || size > MP_MAX_DATA_LEN) {
    OS_LOG_E("size > MP_MAX_DATA_LEN");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  return send_command_fragment(link, module, ri, session_id, need_return, 1, 0, 0, 0, text, uint16_t(size), extra,
                               uint16_t(extra_len));
}

int send_command_str(mslink_t *link, uint8_t module, const remote_info *ri, const void *text, int size,
                     uint32_t session_id, uint16_t need_return) {
  return send_command_str_ex(link, module, ri, text, size, session_id, need_return, nullptr, 0);
}

handle_qk app_session_publish(command_session *s, int kind) {
  uint32_t pass = client_login_passes();
  std::lock_guard<std::mutex> g(s_mu);
  s->app_pass = pass;
  s->app_kind = kind;
  s_app_sessions[s->session_id] = s;
  return s->session_id;
}

namespace {

// The application's session of that handle and kind; s_mu held.
command_session *app_session_locked(handle_qk h, int kind) {
  auto it = s_app_sessions.find(h);
  return it == s_app_sessions.end() || it->second->app_kind != kind ? nullptr : it->second;
}

}  // namespace

bool app_session_delete(handle_qk h, int kind) {
  command_session *s;
  {
    std::unique_lock<std::mutex> g(s_mu);
    s = app_session_locked(h, kind);
    if (s == nullptr) return false;
    s_app_sessions.erase(h);
    unlink_session(g, s);
  }
  // Out of both tables in one step: no other call can reach it any more.
  free(s->data);
  delete s;
  return true;
}

int app_session_peek(handle_qk h, int kind, uint8_t **data, int32_t *size, int *fail_code) {
  std::lock_guard<std::mutex> g(s_mu);
  command_session *s = app_session_locked(h, kind);
  if (s == nullptr) return -2;
  if (!s->complete && !s->is_error) return 0;
  *fail_code = s->fail_code;
  *data = s->data;
  *size = s->size;
  return s->is_error ? -1 : 1;
}

int app_session_copy(handle_qk h, int kind, void *buf, int cap, int *len, int *fail_code) {
  std::lock_guard<std::mutex> g(s_mu);
  command_session *s = app_session_locked(h, kind);
  if (s == nullptr) return -2;
  *fail_code = s->fail_code;
  if (s->is_error) return -1;
  if (!s->complete) return 0;
  *len = s->size;
  if (s->size > cap) return 2;
  if (s->size > 0) memcpy(buf, s->data, size_t(s->size));
  return 1;
}
