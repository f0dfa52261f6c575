#include "sim_platform.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "json.h"
#include "zovmedia.h"
#include "zovos.h"

namespace zovsim {

namespace {

// Grows without zero-filling: read buffers are resized ahead of each read
// and the bytes are overwritten by the socket at once.
template <typename T>
struct uninit_allocator : std::allocator<T> {
  // Keeps a rebound allocator of this kind. A rebind inherited from std::allocator would name
  // std::allocator instead, and the zero-filling construct would be back.
  template <typename U>
  struct rebind {
    using other = uninit_allocator<U>;
  };
  uninit_allocator() = default;
  template <typename U>
  uninit_allocator(const uninit_allocator<U> &) {}
  // Taken by resize(n): without parentheses after U the object is default-initialized, so new
  // bytes hold no defined value until something is written to them.
  template <typename U>
  void construct(U *p) {
    ::new (static_cast<void *>(p)) U;
  }
  // Elements built from a value still get it; just the form without arguments skips the fill.
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

// State of one link. The socket callbacks get a raw pointer to it, so a shared pointer to it must
// be held until os_tcp_client_destroy has returned. The read buffer and the partial commands are
// used by the link's read callback without a lock, while the flags other threads change are
// atomic.
struct Conn {
  int id = 0;
  os_tcp_client_t *client = nullptr;
  PlatformSim::Impl *sim = nullptr;
  // Sent in the greeting and used again in on_request, so a password proof holds for this link's
  // nonce.
  uint8_t nonce[MS_NONCE_LEN] = {};
  std::vector<uint8_t, uninit_allocator<uint8_t>> rbuf;
  size_t rstart = 0;      // rbuf's bytes before this are handled already
  bool accepted = false;  // accept sent, waiting for the client's answer
  std::atomic<bool> logged_in{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> held{false};           // not read while set
  std::atomic<int64_t> budget{-1};         // bytes still read before a hold, -1: no bound
  uint64_t hold_gen = 0;                   // counts the test's holds and lets (under the sim's lock)
  // An entry goes when its last piece arrives in order. One left incomplete stays until a new
  // piece 0 with the same session overwrites it or the link is freed.
  std::map<uint32_t, SimCommand> partial;  // fragmented commands by session
  std::vector<std::string> gps;            // subscribed GPS devices (under the sim's lock)
  std::shared_ptr<SimLinkPeer> peer;       // a receiver that took the link
};

// Holds the link's id and not a pointer, so a waiting reply does not keep a closed link from being
// freed. The id is looked up when the reply is due, and the bytes are dropped if the link has left
// the table.
struct Delayed {
  std::chrono::steady_clock::time_point due;
  int conn;
  std::vector<uint8_t> bytes;
};

}  // namespace

// mu guards the link tables, the records and the plain settings. It is not recursive, and hooks,
// handlers and responders may call the simulator's public methods, so it must not be held while
// they run.
struct PlatformSim::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  os_tcp_server_t *server = nullptr;
  int port = 0;
  // Ids count up and are not reused, so the last entry is the newest link; gps_subscribed() relies
  // on that.
  std::map<int, std::shared_ptr<Conn>> conns;
  // Closed links out of conns, freed by the scheduler once nobody else
  // holds them (a send or a relay may still be under way).
  std::vector<std::shared_ptr<Conn>> closed_conns;
  int next_conn = 1;
  std::atomic<bool> stopping{false};

  LoginMode mode = LoginMode::accept;
  std::map<std::string, std::string> passwords;
  Handler handler;
  std::map<int, Responder> responders;
  PlatformSim::AcceptData accept_data;
  // Also decides the layout of a reply: reply_head adds four more attributes for
  // MP_CODE_RET_COMMAND_CHS.
  int reply_code = MP_CODE_RET_COMMAND_CHS;
  int delay_ms = 0;
  // Added to the session number in reply(), so with an offset of 1 a command of session 7 is
  // answered as session 8. Replies sent through send_reply() are not shifted.
  uint32_t wrong_offset = 0;
  std::atomic<bool> stall{false};
  // Works once: the command that finds it set clears it and closes its link.
  std::atomic<bool> drop_on_command{false};
  int gps_ret = 0;
  std::atomic<bool> gps_silent{false};
  std::atomic<int> n_gps{0};
  bool record = true;

  std::atomic<int> n_logins{0}, n_requests{0}, n_links{0}, n_failed_sends{0};
  std::vector<SimCommand> cmds;
  std::vector<SimBroadcast> bcasts;
  std::vector<std::vector<uint8_t>> reqs;
  std::vector<SimClientTalk> talks;
  PlatformSim::ClientTalkAnswer talk_answer;
  ResourceSim res;

  std::vector<PlatformSim::RequestHook> hooks;
  std::vector<Delayed> delayed;
  std::thread scheduler;

  // A short write counts as a failure too, since the rest of the package would be missing from the
  // stream. Nothing is returned; a caller that needs the outcome looks at c.closed afterwards.
  void send_bytes(Conn &c, const std::vector<uint8_t> &bytes) {
    if (c.closed) return;
    if (os_tcp_client_send(c.client, bytes.data(), int(bytes.size())) != int(bytes.size())) give_up(c);
  }

  // A send that failed ends the link for the simulator: nothing more of it
  // is handled (no push counted, no request answered) while its socket may
  // stay open. Said on stderr and counted, so that a test waiting on the
  // link sees why it stands still.
  void give_up(Conn &c) {
    // The exchange lets one caller through when two threads fail on the same link at once, and a
    // link already closed for another reason is not counted as a failed send.
    if (c.closed.exchange(true)) return;
    n_failed_sends++;
    fprintf(stderr, "platform sim: a send on link %d failed: the link is given up, nothing more on it is handled\n",
            c.id);
  }

  // Must be called without mu, which is taken here when there is a delay. With no delay the bytes
  // go out on the caller's thread.
  void send_later(Conn &c, std::vector<uint8_t> bytes, int ms) {
    if (ms <= 0) {
      send_bytes(c, bytes);
      return;
    }
    std::lock_guard<std::mutex> g(mu);
    delayed.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), c.id, std::move(bytes)});
    // The scheduler may be asleep for up to an hour, so it has to be woken to see the new due
    // time.
    cv.notify_all();
  }

  // Sends what is due, frees closed links, then sleeps until the next due time. Replies still
  // waiting when stopping is set are not sent: they stay in the list, and after a restart their
  // ids match no link, because ids go on counting.
  void run_scheduler() {
    std::unique_lock<std::mutex> g(mu);
    while (!stopping) {
      auto now = std::chrono::steady_clock::now();
      auto next = now + std::chrono::hours(1);
      for (size_t i = 0; i < delayed.size();) {
        if (delayed[i].due <= now) {
          // Taken out of the list before the lock is released, since another thread may add to the
          // vector meanwhile and move its elements.
          Delayed d = std::move(delayed[i]);
          delayed.erase(delayed.begin() + long(i));
          auto it = conns.find(d.conn);
          // This copy keeps the link alive during the unlocked send: reap_closed passes over a
          // link whose count is above 1.
          std::shared_ptr<Conn> c = it == conns.end() ? nullptr : it->second;
          g.unlock();
          if (c) send_bytes(*c, d.bytes);
          g.lock();
          now = std::chrono::steady_clock::now();
          // The list may have changed while the lock was off, so the scan starts over with a fresh
          // time.
          i = 0;
          continue;
        }
        if (delayed[i].due < next) next = delayed[i].due;
        i++;
      }
      // Freeing releases the lock: what came meanwhile is looked at again.
      if (reap_closed(g)) continue;
      // Nobody signals when the last other holder lets go of a closed link, so it is looked at
      // again every 20 ms.
      if (!closed_conns.empty()) next = std::min(next, now + std::chrono::milliseconds(20));
      cv.wait_until(g, next);
    }
  }

  // Frees the closed links that only closed_conns holds; mu held, and
  // released while freeing (which waits for the link's running callback).
  // True when it freed any.
  bool reap_closed(std::unique_lock<std::mutex> &g) {
    std::vector<std::shared_ptr<Conn>> done;
    for (size_t i = 0; i < closed_conns.size();) {
      // A link in this list can no longer be found through conns, so no new copy is handed out by
      // id and a count of 1 stays 1.
      if (closed_conns[i].use_count() == 1) {
        done.push_back(std::move(closed_conns[i]));
        // The last entry fills the gap, as order does not matter here. i stays put so that the
        // entry moved in is checked as well.
        closed_conns[i] = std::move(closed_conns.back());
        closed_conns.pop_back();
      } else {
        i++;
      }
    }
    if (done.empty()) return false;
    // The callback being waited for may itself need mu, for instance in retire(), so destroying
    // with the lock held could deadlock.
    g.unlock();
    for (auto &c : done) os_tcp_client_destroy(c->client);
    done.clear();
    g.lock();
    return true;
  }

  // Takes a closed link out of the table; its memory and socket go soon.
  void retire(Conn &c) {
    // May run twice for a link, from close_conn and again from on_disconnect; the second call
    // finds no entry and does nothing. The shared pointer is moved and not dropped, so c stays
    // valid for the caller.
    std::lock_guard<std::mutex> g(mu);
    auto it = conns.find(c.id);
    if (it == conns.end() || it->second.get() != &c) return;
    closed_conns.push_back(std::move(it->second));
    conns.erase(it);
    cv.notify_all();
  }

  static std::vector<uint8_t> bytes_of(const MpPackage &p) {
    return std::vector<uint8_t>(p.head, p.head + mp_get_length(&p));
  }

  // Snapshot taken under the lock so sends happen without holding it.
  std::vector<std::shared_ptr<Conn>> logged_in_conns() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard<std::mutex> g(mu);
    for (auto &e : conns)
      if (e.second->logged_in && !e.second->closed) out.push_back(e.second);
    return out;
  }

  // Marks the link closed first, so that other threads stop sending on it and on_read stops
  // handling its bytes. The socket is closed here but not freed: the caller may be inside this
  // link's own callback, which the freeing waits for.
  void close_conn(Conn &c) {
    c.closed = true;
    os_tcp_client_close(c.client);
    retire(c);
  }

  // Offers a request to the hooks, then to the resource simulator, and treats what neither takes
  // as a login. It is counted and recorded before that, so requests() and request_bytes() include
  // those taken by others.
  void on_request(Conn &c, MpPackage &pkg) {
    n_requests++;
    {
      std::lock_guard<std::mutex> g(mu);
      reqs.push_back(bytes_of(pkg));
    }
    std::vector<PlatformSim::RequestHook> hs;
    {
      std::lock_guard<std::mutex> g(mu);
      // Copied so that the hooks run unlocked and one of them may add another; the new one is
      // first asked at the next request.
      hs = hooks;
    }
    for (auto &h : hs) {
      // The first hook to return a peer takes the link for good: on_package hands that peer every
      // later package.
      if ((c.peer = h(c.id, pkg)) != nullptr) return;
    }
    if (res.on_request(c.id, pkg, [&](int, const std::vector<uint8_t> &b) { send_bytes(c, b); })) return;
    LoginMode m;
    bool proof_ok = true;
    {
      std::lock_guard<std::mutex> g(mu);
      m = mode;
      char user[MP_MAX_DEVID_LEN] = {};
      if (pkg.size > 2) mp_attr_get_text(pkg.attr[1], 0, user, sizeof user);
      auto it = passwords.find(user);
      // A user without a set password keeps proof_ok true, whatever proof the request carries.
      if (it != passwords.end()) {
        uint8_t key[MP_PASSWORD_KEY_LEN], proof[MP_PASSWORD_KEY_LEN];
        mp_password_key(it->second.c_str(), key);
        mp_password_proof(c.nonce, key, proof);
        // Type and length are checked before the compare, which would otherwise read past a
        // shorter attribute.
        proof_ok = pkg.size > 2 && mp_attr_type(pkg.attr[2]) == MP_TYPE_PASSWORD &&
                   mp_attr_data_len(pkg.attr[2]) == MP_PASSWORD_KEY_LEN &&
                   memcmp(mp_attr_data(pkg.attr[2]), proof, sizeof proof) == 0;
      }
    }
    uint8_t buf[256];
    MpPackage out;
    // The request is already counted and recorded, so a test can see that it came although no
    // answer goes out.
    if (m == LoginMode::silent) return;
    if (m == LoginMode::refuse || !proof_ok) {
      static const char reason[] = "refused";
      mp_build_package(buf, sizeof buf, MP_CODE_REFUSE_RES, MODULE_CLIENT, 128, &out);
      // The number is 2 when the proof was wrong, even in refuse mode, and 1 when the proof was
      // fine and just the mode refuses.
      mp_add_attr_u32(&out, MP_TYPE_INT, proof_ok ? 1 : 2);
      mp_add_attr(&out, MP_TYPE_DATA, reason, sizeof reason);
      send_bytes(c, bytes_of(out));
      return;
    }
    uint8_t login_data[MP_LOGIN_DATA_LEN] = {};
    snprintf(reinterpret_cast<char *>(login_data), sizeof login_data, "sim-login-%d", c.id);
    std::string own = requested_accept_data(pkg);
    mp_build_package(buf, sizeof buf, MP_CODE_GET_RES, MODULE_CLIENT, 128, &out);
    // The test's own data is used up to 192 bytes, 256 less 64 left for the head and attributes.
    // Empty or longer data falls back to the default block, which is zero-filled and of fixed
    // length.
    if (own.empty() || own.size() > sizeof buf - 64)
      mp_add_attr(&out, MP_TYPE_DATA, login_data, sizeof login_data);
    else
      mp_add_attr(&out, MP_TYPE_DATA, own.data(), int(own.size()));
    // Set before the send, so the client's confirmation finds it however soon it comes.
    c.accepted = true;
    send_bytes(c, bytes_of(out));
  }

  // Asks the test's function for the data of an accept. An empty result, also given when no
  // function is set or the request has too few attributes, makes on_request use its default.
  std::string requested_accept_data(MpPackage &pkg) {
    PlatformSim::AcceptData fn;
    {
      std::lock_guard<std::mutex> g(mu);
      fn = accept_data;
    }
    if (!fn || pkg.size < 4 || mp_attr_data_len(pkg.attr[3]) < 2) return {};
    const uint8_t *req = mp_attr_data(pkg.attr[3]);
    // The request number is read low byte first: bytes 0x02 0x01 give 0x0102, which is 258.
    return fn(mp_get_module_d(&pkg), req[0] | (req[1] << 8));
  }

  // The client confirmed the accept: the login stands once it gets data.
  void on_accept_answer(Conn &c) {
    // A confirmation without an accept before it, or a second one, is ignored, so a link counts as
    // one login at most.
    if (!c.accepted || c.logged_in) return;
    c.logged_in = true;
    // Counted before the data below is sent, so a test waiting on logins() may go on before the
    // client has that text.
    n_logins++;
    static const char text[] = "{\"login\":\"ok\"}";
    uint8_t buf[128];
    MpPackage out;
    mp_build_package(buf, sizeof buf, MP_CODE_SEND_RES, MODULE_CLIENT, 128, &out);
    // sizeof counts the terminating zero, so the text arrives as a C string.
    mp_add_attr(&out, MP_TYPE_DATA, text, sizeof text);
    send_bytes(c, bytes_of(out));
  }

  // A reply package up to its session number; its fragment follows.
  static void reply_head(uint8_t *buf, int cap, int code, int module_d, uint32_t session, MpPackage *out) {
    mp_build_package(buf, cap, uint8_t(code), MODULE_CLIENT, uint8_t(module_d), out);
    // The four attributes put the session number at index 4, the place where on_command reads it
    // in a command. They are given a size but no data.
    if (code == MP_CODE_RET_COMMAND_CHS) {
      mp_add_attr(out, MP_TYPE_ROUTE, nullptr, 4 * MP_MAX_DEVID_LEN);
      mp_add_attr(out, MP_TYPE_USER, nullptr, MP_MAX_DEVID_LEN);
      mp_add_attr(out, MP_TYPE_PASSWORD, nullptr, MP_PASSWORD_KEY_LEN);
      mp_add_attr(out, MP_TYPE_COMMAND, nullptr, 4);
    }
    mp_add_attr_u32(out, MP_TYPE_SESSION_ID, session);
  }

  // Answers a command in as many pieces as its text needs. A delay_override of 0 or more replaces
  // the set delay, so 0 sends at once even when a delay is set; -1 uses the setting. Must be
  // called without mu.
  void reply(Conn &c, const SimCommand &cmd, const std::string &text, int delay_override = -1) {
    uint32_t session;
    int code, delay;
    {
      std::lock_guard<std::mutex> g(mu);
      session = cmd.session + wrong_offset;
      code = reply_code;
      delay = delay_override >= 0 ? delay_override : delay_ms;
    }
    int total = int(text.size());
    // Rounds up: a text one byte longer than MP_MAX_DATA_LEN takes two pieces, one of exactly that
    // length takes one. An empty text still takes one piece, or the client would get no answer.
    int count = total == 0 ? 1 : (total + MP_MAX_DATA_LEN - 1) / MP_MAX_DATA_LEN;
    // A reply sent now goes out in one gathered write: each piece's package
    // head and attributes from a buffer of this thread, its text from where
    // it lies. One that waits is built whole, since the text does not.
    bool now = delay <= 0;
    static thread_local std::vector<uint8_t, uninit_allocator<uint8_t>> slab;
    std::vector<uint8_t> bytes;
    uint8_t *buf;
    size_t cap;
    if (now) {
      // The slab never shrinks, so later replies on this thread reuse it. It is sized before any
      // pointer into it is stored in pieces, since growing it afterwards would leave those
      // pointers dangling.
      slab.resize(std::max(slab.size(), size_t(count) * MP_MAX_PACKAGE_LEN));
      buf = slab.data();
      cap = slab.size();
    } else {
      // Allows 512 bytes for each piece's head and attributes on top of the text.
      bytes.resize(size_t(total) + size_t(count) * 512);
      buf = bytes.data();
      cap = bytes.size();
    }
    std::vector<iovec> pieces;
    size_t at = 0;
    for (int i = 0; i < count; i++) {
      int begin = i * MP_MAX_DATA_LEN;
      int n = std::min(MP_MAX_DATA_LEN, total - begin);
      MpPackage out;
      reply_head(buf + at, int(std::min<size_t>(cap - at, MP_MAX_PACKAGE_LEN)), code, cmd.module_d, session, &out);
      if (!now) {
        mp_add_attr_fragment(&out, uint16_t(count), uint16_t(i), uint32_t(total), uint32_t(begin), text.data() + begin,
                             n);
        at += size_t(mp_get_length(&out));
        continue;
      }
      // The package length counts the n bytes of text although they are not copied in. Taking n
      // off gives the part that lies in the buffer, and the text follows as a part of its own.
      mp_reserve_attr_fragment(&out, uint16_t(count), uint16_t(i), uint32_t(total), uint32_t(begin), n);
      size_t head = size_t(mp_get_length(&out) - n);
      pieces.push_back({buf + at, head});
      // iovec has no const pointer, hence the cast; sending only reads the text. An empty text
      // adds no part.
      if (n > 0) pieces.push_back({const_cast<char *>(text.data()) + begin, size_t(n)});
      at += head;  // the next head follows at once: the text is not in the buffer
    }
    if (now) {
      if (!c.closed && os_tcp_client_sendv(c.client, pieces.data(), int(pieces.size())) < 1) give_up(c);
      return;
    }
    // Cut to the bytes written, so the unused allowance is not sent.
    bytes.resize(at);
    send_later(c, std::move(bytes), delay);
  }

  // Puts a command together from its pieces, records it, then lets the first taker answer: the
  // module's responder, the drop flag, the GPS subscriptions, the handler, and last the echo. The
  // attributes used are flag 3, session 4, text 5 and optional ones from 6 on; a package with
  // fewer than six is ignored.
  void on_command(Conn &c, MpPackage &pkg) {
    if (pkg.size < 6) return;
    uint32_t session = 0;
    mp_attr_get_u32(pkg.attr[4], &session);
    SimCommand cmd;
    cmd.conn = c.id;
    cmd.session = session;
    cmd.module_d = mp_get_module_d(&pkg);
    if (mp_attr_data_len(pkg.attr[3]) >= 2) {
      const uint8_t *flag = mp_attr_data(pkg.attr[3]);
      // Either byte being non-zero asks for a return, so their order does not matter.
      cmd.need_return = (flag[0] | flag[1] << 8) != 0;
    }
    uint8_t *frag = nullptr;
    for (int i = 6; i < pkg.size; i++) {
      if (mp_attr_type(pkg.attr[i]) == MP_TYPE_FRAGMENT) frag = pkg.attr[i];
      if (i == 6 && mp_attr_type(pkg.attr[i]) == MP_TYPE_DATA)
        cmd.extra.assign(reinterpret_cast<char *>(mp_attr_data(pkg.attr[i])), size_t(mp_attr_data_len(pkg.attr[i])));
    }
    if (frag != nullptr) {
      uint16_t pack_num, cur;
      uint32_t total, begin;
      uint8_t *piece;
      int n;
      mp_attr_get_fragment(frag, &pack_num, &cur, &total, &begin, &piece, &n);
      // A piece of an unknown session creates an empty entry here. If it is a later piece, its
      // begin does not match the empty text and the check below turns it away.
      SimCommand &p = c.partial[session];
      if (cur == 0) {
        // Piece 0 starts the command afresh and supplies its extra and flag; those of later pieces
        // are dropped when p replaces cmd at the end.
        p = cmd;
        // The reserve is bounded by what the announced number of pieces can hold, so a huge total
        // alone does not allocate that much.
        p.text.reserve(std::min<size_t>(total, size_t(pack_num) * MP_MAX_DATA_LEN));
      }
      if (begin != p.text.size()) return;  // out of order: the command is lost
      p.text.append(reinterpret_cast<char *>(piece), size_t(n));
      p.fragments = pack_num;
      if (cur + 1 != pack_num) return;
      cmd = std::move(p);
      c.partial.erase(session);
      // A command whose pieces add up to another length than announced is neither recorded nor
      // answered.
      if (cmd.text.size() != total) return;
    } else {
      cmd.text.assign(reinterpret_cast<char *>(mp_attr_data(pkg.attr[5])), size_t(mp_attr_data_len(pkg.attr[5])));
    }
    Handler h;
    Responder responder;
    {
      std::lock_guard<std::mutex> g(mu);
      // Recorded before any responder or handler runs, so commands() already shows it to them.
      if (record) cmds.push_back(cmd);
      h = handler;
      auto it = responders.find(cmd.module_d);
      if (it != responders.end()) responder = it->second;
    }
    // A responder outranks the drop flag, which stays set for a later command. A reply is left out
    // when the session is 0, as there is no session to answer.
    if (responder) {
      SimAnswer a = responder(cmd);
      if (a.kind == SimAnswer::Kind::drop) {
        // c is still valid after this: the closed list holds it, and freeing it waits for the
        // callback that is running now.
        close_conn(c);
      } else if (a.kind == SimAnswer::Kind::reply && session != 0) {
        reply(c, cmd, a.text, a.delay_ms);
      }
      return;
    }
    if (drop_on_command.exchange(false)) {
      close_conn(c);
      return;
    }
    std::string gps_reply;
    if (on_gps(c, cmd, &gps_reply)) {
      // A silent subscription is still applied and counted; just its answer is left out.
      if (session != 0 && !gps_silent) reply(c, cmd, gps_reply);
      return;
    }
    if (session == 0) return;
    if (h)
      reply(c, cmd, h(cmd));
    else
      reply(c, cmd, cmd.text);  // echoed where it lies, not copied
  }

  // A GPS subscription command: kept on the link and answered with its ret.
  bool on_gps(Conn &c, const SimCommand &cmd, std::string *answer) {
    // Only a JSON object can be one; other texts skip the parse.
    size_t first = cmd.text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || cmd.text[first] != '{') return false;
    json_object *jso = json_tokener_parse(cmd.text.c_str());
    if (jso == nullptr) return false;
    const char *name = json_object_get_field_string(jso, "cmd");
    json_object *param = nullptr, *ids = nullptr;
    bool sub = name != nullptr && strcmp(name, "subscribe") == 0;
    bool unsub = name != nullptr && strcmp(name, "unsubscribe") == 0;
    // Whatever is not a full subscription command returns false, so on_command passes it on to the
    // handler like other text.
    if ((!sub && !unsub) || !json_object_object_get_ex(jso, "param", &param) ||
        !json_object_object_get_ex(param, "dev_ids", &ids) || !json_object_is_type(ids, json_type_array)) {
      json_object_put(jso);
      return false;
    }
    n_gps++;
    int ret;
    {
      std::lock_guard<std::mutex> g(mu);
      ret = gps_ret;
      // A non-zero ret stops the loop before its first pass, so a refused command is answered but
      // leaves the list as it was.
      for (size_t i = 0; ret == 0 && i < json_object_array_length(ids); i++) {
        std::string id = json_object_get_string(json_object_array_get_idx(ids, i));
        auto it = std::find(c.gps.begin(), c.gps.end(), id);
        // Subscribing twice keeps one entry, and unsubscribing an unknown device changes nothing;
        // both are answered with ret 0.
        if (sub && it == c.gps.end()) c.gps.push_back(id);
        if (unsub && it != c.gps.end()) c.gps.erase(it);
      }
    }
    // param and ids belong to jso, so the list is walked before this release.
    json_object_put(jso);
    *answer = "{\"ret\":" + std::to_string(ret) + "}";
    return true;
  }

  // Records a broadcast and relays it to the other logged-in links, not back to its sender. It is
  // recorded even when there is nobody to relay to.
  void on_broadcast(Conn &c, MpPackage &pkg) {
    if (pkg.size < 2) return;
    SimBroadcast b;
    b.conn = c.id;
    b.code = mp_get_code(&pkg);
    uint32_t type = 0;
    mp_attr_get_u32(pkg.attr[0], &type);
    b.type = int32_t(type);
    b.data.assign(reinterpret_cast<char *>(mp_attr_data(pkg.attr[1])), size_t(mp_attr_data_len(pkg.attr[1])));
    std::vector<std::shared_ptr<Conn>> others;
    {
      std::lock_guard<std::mutex> g(mu);
      bcasts.push_back(b);
      for (auto &e : conns)
        if (e.second->id != c.id && e.second->logged_in) others.push_back(e.second);
    }
    static thread_local uint8_t buf[MP_MAX_PACKAGE_LEN];
    MpPackage out;
    mp_build_package(buf, sizeof buf, MP_CODE_SEND_RES, MODULE_CLIENT, 128, &out);
    // Event texts (type 1 and not the 1700-byte record) go on as a JSON text
    // of their own; the rest as typed data.
    bool event_text = b.type == 1 && b.data.size() != 1700 && !b.data.empty() && b.data.back() == 0;
    // The closing zero byte tells text apart: type 1 data holding {} and a zero goes on alone,
    // while the same two characters without the zero go on after their type number.
    if (event_text) {
      if (mp_add_attr(&out, MP_TYPE_DATA, b.data.data(), int(b.data.size())) == nullptr) return;
    } else {
      mp_add_attr_u32(&out, MP_TYPE_INT, uint32_t(b.type));
      if (mp_add_attr(&out, MP_TYPE_DATA, b.data.data(), int(b.data.size())) == nullptr) return;
    }
    std::vector<uint8_t> bytes = bytes_of(out);
    for (auto &o : others) send_bytes(*o, bytes);
  }

  // Records a talk and, if the test's function gives a non-empty record, sends that back to the
  // link it came from, addressed to the id inside the talk.
  void on_client_talk(Conn &c, MpPackage &pkg) {
    if (pkg.size < 2) return;
    SimClientTalk t;
    t.conn = c.id;
    char to[MP_MAX_DEVID_LEN] = {};
    mp_attr_get_text(pkg.attr[0], 0, to, sizeof to);
    t.to = to;
    uint8_t *d = mp_attr_data(pkg.attr[1]);
    t.record.assign(d, d + mp_attr_data_len(pkg.attr[1]));
    PlatformSim::ClientTalkAnswer answer;
    {
      std::lock_guard<std::mutex> g(mu);
      talks.push_back(t);
      answer = talk_answer;
    }
    std::vector<uint8_t> back = answer ? answer(t) : std::vector<uint8_t>();
    // The sender's own id is at offset 4 of its record.
    if (back.empty() || t.record.size() < 64) return;
    // One byte more than the 60 copied, so the id is terminated even when it fills its whole
    // field. The size check of 64 above covers offset 4 plus those 60.
    char sender[61] = {};
    memcpy(sender, t.record.data() + 4, 60);
    static thread_local uint8_t buf[MP_MAX_PACKAGE_LEN];
    MpPackage out;
    if (!mp_build_package_client_talk(buf, sizeof buf, sender, back.data(), int(back.size()), &out)) return;
    send_bytes(c, bytes_of(out));
  }

  void on_package(Conn &c, MpPackage &pkg) {
    // A link taken by a peer skips the whole dispatch, so its packages reach neither the resource
    // simulator nor the command records.
    if (c.peer) {
      c.peer->on_package(c.id, pkg);
      return;
    }
    switch (mp_get_code(&pkg)) {
      case MP_CODE_REQ_RES:
        on_request(c, pkg);
        break;
      case MP_CODE_GET_RES:
        // The same code confirms a resource accept and a login accept. The resource simulator is
        // asked first, and just what it does not claim can complete a login.
        if (!res.on_accept(c.id)) on_accept_answer(c);
        break;
      case MP_CODE_PUSH_RES:
        res.on_push(c.id, pkg);
        break;
      case MP_CODE_SEND_COMMAND_CHS:
        on_command(c, pkg);
        break;
      case MP_CODE_BROADCAST_DATA:
      case MP_CODE_BROADCAST_USERDATA:
        on_broadcast(c, pkg);
        break;
      case MP_CODE_CLIENT_TALK:
        on_client_talk(c, pkg);
        break;
      default:
        break;
    }
  }

  // Sends four fixed bytes and the nonce, which the client needs before it can work out a password
  // proof. The nonce was filled in on_accept before this callback was bound.
  static void on_connect(os_tcp_client_t *, void *user) {
    Conn *c = static_cast<Conn *>(user);
    uint8_t greeting[MS_GREETING_LEN];
    memcpy(greeting, "ZMLK", 4);
    memcpy(greeting + 4, c->nonce, MS_NONCE_LEN);
    c->sim->send_bytes(*c, std::vector<uint8_t>(greeting, greeting + sizeof greeting));
  }

  // Runs for links closed from either side. The resource simulator and the peer are told before
  // the link is retired, because the scheduler may take it up for freeing from then on.
  static void on_disconnect(os_tcp_client_t *, void *user) {
    Conn *c = static_cast<Conn *>(user);
    c->closed = true;
    c->sim->res.on_close(c->id);
    if (c->peer) c->peer->on_close(c->id);
    c->sim->retire(*c);
  }

  // Waits while reading is stalled or held, does one read, then handles the whole packages in the
  // buffer. Setting stopping ends the wait, without which stop() could not close a held link.
  static void on_read(os_tcp_client_t *client, void *user) {
    Conn *c = static_cast<Conn *>(user);
    Impl *s = c->sim;
    while ((s->stall || c->held) && !s->stopping) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // One read per pass, handled before the next: a server that read all its
    // socket holds before it handled any would take nothing more for as long
    // as handling megabytes takes a busy machine, and a client gives up a peer
    // that takes nothing for seconds. The socket is polled level-triggered, so
    // the rest is read at the next pass.
    {
      // Handled bytes are dropped only when a read would not fit, so the
      // part of a package read so far is not moved after every read.
      if (c->rstart > 0 && c->rbuf.size() + 256 * 1024 > c->rbuf.capacity()) {
        // Moves the unfinished package to the front, which makes room without a larger allocation
        // in the usual case.
        c->rbuf.erase(c->rbuf.begin(), c->rbuf.begin() + long(c->rstart));
        c->rstart = 0;
      }
      size_t want = 256 * 1024;
      int64_t budget;
      uint64_t gen;
      {
        // Budget and generation are read together under the lock, so they belong to the same hold
        // or let.
        std::lock_guard<std::mutex> g(s->mu);
        budget = c->budget;
        gen = c->hold_gen;
      }
      if (budget >= 0 && int64_t(want) > budget) want = size_t(budget);
      size_t used = c->rbuf.size();
      c->rbuf.resize(used + want);
      int n = want > 0 ? os_tcp_client_read(client, c->rbuf.data() + used, int(want)) : 0;
      // Trims the buffer to what arrived; a failed or empty read leaves it as it was.
      c->rbuf.resize(used + size_t(n > 0 ? n : 0));
      // A hold lifted or a new budget given while this read ran stands: the
      // spent budget must not turn a lifted hold back on, or the link would
      // take nothing more and the client rightly give it up.
      if (budget >= 0) {
        std::lock_guard<std::mutex> g(s->mu);
        // With a budget of 300 KiB and enough waiting, the first pass reads 256 KiB and the second
        // 44 KiB; then the budget is spent and the link is held. If the generation changed during
        // the read, the new setting is left untouched.
        if (c->hold_gen == gen && (c->budget -= n > 0 ? n : 0) <= 0) {
          c->budget = -1;
          c->held = true;
        }
      }
    }
    size_t off = c->rstart;
    // closed is checked before each package, since handling one may close the link and the rest
    // must then not be handled.
    while (off < c->rbuf.size() && !c->closed) {
      MpPackage pkg;
      // Returns how many bytes to pass over before the next package. A null head means no whole
      // package is there yet, so the remainder waits for the next read.
      int skip = mp_parase_package(c->rbuf.data() + off, int(c->rbuf.size() - off), &pkg);
      off += size_t(skip);
      if (pkg.head == nullptr) break;
      // Taken before the handling, because the handler gets the package by non-const reference.
      size_t len = size_t(mp_get_length(&pkg));
      s->on_package(*c, pkg);
      off += len;
    }
    if (off >= c->rbuf.size()) {
      // clear() keeps the capacity, so the next read needs no new allocation.
      c->rbuf.clear();
      c->rstart = 0;
    } else {
      c->rstart = off;
    }
  }

  static void on_accept(os_tcp_server_t *, os_tcp_client_t *client, void *user) {
    Impl *s = static_cast<Impl *>(user);
    auto c = std::make_shared<Conn>();
    c->client = client;
    c->sim = s;
    // Shared by every accept and not thread-safe by itself; it is drawn from under mu.
    static std::mt19937 rng{std::random_device{}()};
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (s->stopping) {
        // Such a link has not entered the table, so it is freed on the spot.
        os_tcp_client_destroy(client);
        return;
      }
      c->id = s->next_conn++;
      for (auto &b : c->nonce) b = uint8_t(rng());
      // In the table before the callbacks are bound: they hold just a raw pointer, and this share
      // keeps the link alive.
      s->conns[c->id] = c;
    }
    s->n_links++;
    os_tcp_client_bind_connect(client, on_connect, c.get());
    os_tcp_client_bind_read(client, on_read, c.get());
    os_tcp_client_bind_disconnect(client, on_disconnect, c.get());
    // Opened last, since callbacks may run as soon as the link is open.
    os_tcp_client_open(client, -1);
  }

  // MODULE_CLIENT: the client library's module number, the destination of
  // everything the platform sends.
  static constexpr uint8_t MODULE_CLIENT = 130;
};

PlatformSim::PlatformSim() : impl_(new Impl) {}

PlatformSim::~PlatformSim() {
  stop();
}

// Returns false with no server left when creating or opening fails, so it can be tried again.
// After a success, stop() must come before the next start: assigning to a running std::thread ends
// the program.
bool PlatformSim::start(int port) {
  os_startup(64, 1);
  Impl &s = *impl_;
  s.stopping = false;  // started again after a stop
  s.server = os_tcp_server_create();
  if (s.server == nullptr) return false;
  os_tcp_server_set_local(s.server, "127.0.0.1", port);
  os_tcp_server_bind_accept(s.server, Impl::on_accept, &s);
  if (!os_tcp_server_open(s.server)) {
    os_tcp_server_destroy(s.server);
    s.server = nullptr;
    return false;
  }
  // Asked from the server after opening, so port() gives the port in use and not the argument.
  s.port = os_tcp_server_get_port(s.server);
  s.scheduler = std::thread([&s] { s.run_scheduler(); });
  return true;
}

// Does nothing when no server is running, so the destructor may follow an explicit stop. Settings
// and records are kept and can still be read afterwards.
void PlatformSim::stop() {
  Impl &s = *impl_;
  if (s.server == nullptr) return;
  // Also releases the read callbacks waiting in a stall or hold, which the closing below would
  // otherwise wait for.
  s.stopping = true;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // Notified under mu: the scheduler holds it from its check of stopping until it sleeps, so the
    // wake-up cannot fall in between and be lost.
    s.cv.notify_all();
  }
  if (s.scheduler.joinable()) s.scheduler.join();
  os_tcp_server_destroy(s.server);
  s.server = nullptr;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // Moved out under the lock and closed without it, because the disconnect callbacks take mu in
    // retire(), where they then find no entry.
    for (auto &e : s.conns) conns.push_back(std::move(e.second));
    s.conns.clear();
    for (auto &c : s.closed_conns) conns.push_back(std::move(c));
    s.closed_conns.clear();
  }
  // Every link is closed before any is freed: a link's thread may still be
  // relaying to another.
  for (auto &c : conns) os_tcp_client_close(c->client);
  for (auto &c : conns) os_tcp_client_destroy(c->client);
}

int PlatformSim::port() const {
  return impl_->port;
}

void PlatformSim::set_login_mode(LoginMode mode) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->mode = mode;
}

void PlatformSim::set_password(const std::string &user, const std::string &password) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->passwords[user] = password;
}

// An empty handler brings back the echo of the command's text.
void PlatformSim::set_handler(Handler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->handler = std::move(handler);
}

// An empty responder gives the module's commands back to the usual path.
void PlatformSim::set_responder(int module_d, Responder responder) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->responders[module_d] = std::move(responder);
}

void PlatformSim::set_reply_code(int code) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->reply_code = code;
}

void PlatformSim::set_accept_data(AcceptData fn) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->accept_data = std::move(fn);
}

void PlatformSim::set_reply_delay_ms(int ms) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->delay_ms = ms;
}

void PlatformSim::set_wrong_session_offset(uint32_t offset) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->wrong_offset = offset;
}

void PlatformSim::set_stall(bool stall) {
  impl_->stall = stall;
}

void PlatformSim::hold_reading(int conn, bool hold) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->conns.find(conn);
  if (it != impl_->conns.end()) {
    // Tells a read under way that the setting changed, so it does not put an older budget's hold
    // in place. Dropping the budget makes the hold or release unbounded.
    it->second->hold_gen++;
    it->second->budget = -1;
    it->second->held = hold;
  }
}

// Lets a link read this many bytes and then holds it again. Zero bytes or an unknown link change
// nothing.
void PlatformSim::let_read(int conn, size_t bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->conns.find(conn);
  if (it == impl_->conns.end() || bytes == 0) return;
  it->second->hold_gen++;
  it->second->budget = int64_t(bytes);
  it->second->held = false;
}

void PlatformSim::set_drop_on_command(bool drop) {
  impl_->drop_on_command = drop;
}

void PlatformSim::drop_all() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    for (auto &e : impl_->conns) conns.push_back(e.second);
  }
  // Closed from a copy of the table, since close_conn takes mu and removes entries from it.
  for (auto &c : conns) impl_->close_conn(*c);
}

// Returns how many links were logged in when the push began, not how many sends worked; failures
// show in failed_sends(). It is 0 as well when the text could not be added to the package.
int PlatformSim::push_event(const std::string &json) {
  std::vector<std::shared_ptr<Conn>> conns = impl_->logged_in_conns();
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  MpPackage out;
  mp_build_package(buf.data(), int(buf.size()), MP_CODE_EVENT, Impl::MODULE_CLIENT, 128, &out);
  mp_add_attr_u32(&out, MP_TYPE_SESSION_ID, 1);
  if (mp_add_attr(&out, MP_TYPE_DATA, json.c_str(), int(json.size()) + 1) == nullptr) return 0;
  std::vector<uint8_t> bytes = Impl::bytes_of(out);
  for (auto &c : conns) impl_->send_bytes(*c, bytes);
  return int(conns.size());
}

// Each string becomes one data attribute of exactly its own bytes; unlike push_event, no closing
// zero is added.
int PlatformSim::push_package(int code, const std::vector<std::string> &attrs) {
  std::vector<std::shared_ptr<Conn>> conns = impl_->logged_in_conns();
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  MpPackage out;
  mp_build_package(buf.data(), int(buf.size()), uint8_t(code), Impl::MODULE_CLIENT, 128, &out);
  for (auto &a : attrs)
    if (mp_add_attr(&out, MP_TYPE_DATA, a.data(), int(a.size())) == nullptr) return 0;
  std::vector<uint8_t> bytes = Impl::bytes_of(out);
  for (auto &c : conns) impl_->send_bytes(*c, bytes);
  return int(conns.size());
}

void PlatformSim::set_gps_ret(int ret) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->gps_ret = ret;
}

void PlatformSim::set_record_commands(bool record) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->record = record;
}

void PlatformSim::set_gps_silent(bool silent) {
  impl_->gps_silent = silent;
}

// Looks just at the newest open link, so after a reconnect it is empty until the client subscribes
// again.
std::vector<std::string> PlatformSim::gps_subscribed() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->conns.empty()) return {};
  return impl_->conns.rbegin()->second->gps;
}

// Counts subscribe and unsubscribe commands alike, including those refused by a set ret or left
// unanswered.
int PlatformSim::gps_requests() const {
  return impl_->n_gps;
}

int PlatformSim::logins() const {
  return impl_->n_logins;
}
// Unlike logins(), which counts every login so far, this goes down again when a link closes.
int PlatformSim::open_logins() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  int n = 0;
  for (auto &e : impl_->conns)
    if (e.second->logged_in && !e.second->closed) n++;
  return n;
}

int PlatformSim::requests() const {
  return impl_->n_requests;
}
int PlatformSim::links() const {
  return impl_->n_links;
}
int PlatformSim::failed_sends() const {
  return impl_->n_failed_sends;
}

// Includes closed links still waiting to be freed, so a test can wait for it to fall and see that
// they are let go.
int PlatformSim::held_links() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return int(impl_->conns.size() + impl_->closed_conns.size());
}

std::vector<SimCommand> PlatformSim::commands() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->cmds;
}

std::vector<SimBroadcast> PlatformSim::broadcasts() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->bcasts;
}

std::vector<std::vector<uint8_t>> PlatformSim::request_bytes() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->reqs;
}

void PlatformSim::add_request_hook(RequestHook hook) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->hooks.push_back(std::move(hook));
}

// True means the link was known and still open after the send, not that the client has read the
// bytes.
bool PlatformSim::send_to(int conn, const std::vector<uint8_t> &bytes) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->conns.find(conn);
    if (it == impl_->conns.end()) return false;
    c = it->second;
  }
  if (c->closed) return false;
  impl_->send_bytes(*c, bytes);
  return !c->closed;
}

bool PlatformSim::send_to(int conn, const uint8_t *bytes, size_t n) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->conns.find(conn);
    if (it == impl_->conns.end()) return false;
    c = it->second;
  }
  if (c->closed) return false;
  if (os_tcp_client_send(c->client, bytes, int(n)) != int(n)) impl_->give_up(*c);
  return !c->closed;
}

// Sends the first pieces of a reply and leaves out the rest: for a text of three pieces, pieces =
// 2 sends two whose heads still announce three and the full length. A negative or too large number
// sends the whole text. The set delay and session offset do not apply.
bool PlatformSim::send_reply(int conn, uint32_t session, const std::string &text, int pieces, int module_d) {
  int code;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    code = impl_->reply_code;
  }
  int total = int(text.size());
  int count = total == 0 ? 1 : (total + MP_MAX_DATA_LEN - 1) / MP_MAX_DATA_LEN;
  if (pieces < 0 || pieces > count) pieces = count;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  for (int i = 0; i < pieces; i++) {
    int begin = i * MP_MAX_DATA_LEN;
    int n = std::min(MP_MAX_DATA_LEN, total - begin);
    MpPackage out;
    Impl::reply_head(buf.data(), int(buf.size()), code, module_d, session, &out);
    mp_add_attr_fragment(&out, uint16_t(count), uint16_t(i), uint32_t(total), uint32_t(begin), text.data() + begin, n);
    std::vector<uint8_t> one = Impl::bytes_of(out);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return send_to(conn, bytes);
}

void PlatformSim::close_link(int conn) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->conns.find(conn);
    if (it == impl_->conns.end()) return;
    c = it->second;
  }
  // Called with mu released, since close_conn takes it; the copy in c keeps the link alive until
  // then.
  impl_->close_conn(*c);
}

void PlatformSim::cut_link(int conn) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->conns.find(conn);
    if (it == impl_->conns.end()) return;
    c = it->second;
  }
  // Marked closed before a held read is let go: the bytes it then takes are
  // never handled, and the close waits for that read to end.
  c->closed = true;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    c->hold_gen++;
    c->budget = -1;
    c->held = false;
  }
  impl_->close_conn(*c);
}

ResourceSim &PlatformSim::resources() {
  return impl_->res;
}

std::vector<SimClientTalk> PlatformSim::client_talks() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->talks;
}

void PlatformSim::set_client_talk_answer(ClientTalkAnswer answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->talk_answer = std::move(answer);
}

// Goes to every logged-in link, whichever id to names. Returns their number, or 0 when the package
// could not be built.
int PlatformSim::send_client_talk(const std::string &to, const std::vector<uint8_t> &record) {
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    for (auto &e : impl_->conns)
      if (e.second->logged_in && !e.second->closed) targets.push_back(e.second);
  }
  static thread_local uint8_t buf[MP_MAX_PACKAGE_LEN];
  MpPackage out;
  if (!mp_build_package_client_talk(buf, sizeof buf, to.c_str(), record.data(), int(record.size()), &out)) return 0;
  std::vector<uint8_t> bytes = Impl::bytes_of(out);
  for (auto &c : targets) impl_->send_bytes(*c, bytes);
  return int(targets.size());
}

// Tests the condition before looking at the clock, so even ms = 0 tries it once. It runs on the
// caller's thread without mu, so it may use the simulator's own getters.
bool PlatformSim::wait_until(const std::function<bool()> &pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zovsim
