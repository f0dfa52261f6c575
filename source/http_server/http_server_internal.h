/* State shared by the source files of the HTTP server library. */
#ifndef ZOV_HTTP_SERVER_INTERNAL_H
#define ZOV_HTTP_SERVER_INTERNAL_H

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http_server.h"

struct bufferevent;
struct evbuffer;
struct evbuffer_iovec;
struct evbuffer_cb_entry;
struct event;
struct event_base;
struct evconnlistener;
struct evhttp;
struct evhttp_connection;
struct http_loop;
struct http_pool;

// Counts events that are logged at most once a second, with their count:
// the first of a burst at once, the rest when their second has ended, by
// the next event or, when none comes, by the library's clock thread. A
// flood must not become a flood of log lines, nor its tail go unsaid.
// A client an event came from: its address, and the port it came to (0:
// the line names none).
struct http_burst_source {
  uint32_t addr = 0;
  int port = 0;
};

class http_burst_count {
 public:
  http_burst_count(const char *file, int line) : file_(file), line_(line) {}
  // Counts n events; text() makes the line's text after the count, called
  // only when the text is needed. With from, the line names the clients of
  // every event it counts (a few, then "others"): a line made from its
  // first event alone would lay the others on that one client.
  template <class F>
  void count(F &&text, int n = 1, const http_burst_source *from = nullptr) {
    std::unique_lock lock(lock_);
    if (from != nullptr) note(*from);
    bool first_pending = pending_ == 0;
    pending_ += n;
    bool now = due(now_s());
    if (!now && !first_pending) return;
    std::string made;
    try {
      made = text();
    } catch (...) {
      // Out of memory: the count goes out without its text.
    }
    if (now) {
      write(made);
      return;
    }
    // Kept for the clock thread, which writes it once the second ends.
    text_ = std::move(made);
    lock.unlock();
    remember();
  }
  // Writes what waits once its second has ended; the clock thread.
  bool flush();

 private:
  static int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool due(int64_t now) const { return pending_ > 0 && now != last_s_; }
  void write(const std::string &text);
  void remember();
  void note(const http_burst_source &from);

  // Clients a line names; those beyond are "others".
  static constexpr int SOURCES_NAMED = 4;

  const char *file_;
  int line_;
  std::mutex lock_;
  int64_t last_s_ = 0;
  int pending_ = 0;
  std::string text_;
  std::array<http_burst_source, SOURCES_NAMED> sources_{};
  int sources_n_ = 0;
  bool sources_more_ = false;
};

// Logs "<count> <text>" for the events of the call site, at most once a
// second. The counter is never destroyed: its clock may write while the
// process exits.
#define HTTP_BURST_LOG(fmt, ...)                                                    \
  do {                                                                              \
    static http_burst_count &s_burst = *new http_burst_count(__FILE__, __LINE__);   \
    s_burst.count([&] { return http_burst_text(fmt __VA_OPT__(, ) __VA_ARGS__); }); \
  } while (0)

// The same for events of one client each, the line naming their clients.
#define HTTP_BURST_LOG_FROM(addr, port, fmt, ...)                                               \
  do {                                                                                          \
    static http_burst_count &s_burst = *new http_burst_count(__FILE__, __LINE__);               \
    const http_burst_source s_from{(addr), (port)};                                             \
    s_burst.count([&] { return http_burst_text(fmt __VA_OPT__(, ) __VA_ARGS__); }, 1, &s_from); \
  } while (0)

std::string http_burst_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Starts the thread that writes the counts of ended seconds; at start-up,
// while descriptors and memory are there for it.
void http_burst_clock_start();

struct http_route {
  http_server_cb cb = nullptr;
  void *arg = nullptr;
  bool quick = false;            // runs on the connection loop, not on a worker
  bool refuse_browsers = false;  // the path acts whatever the method (http_server_refuse_browsers)
};

// One table per port: every server on the port dispatches through it, so a
// route set through one server is served by the workers of all of them.
struct http_routes {
  std::shared_mutex lock;
  std::unordered_map<std::string, http_route> paths;
  http_route general;
  // Paths whose requests a browser sends are refused, whatever handler
  // serves them.
  std::unordered_set<std::string> no_browsers;
};

// The handler of the request's decoded path, the general handler, or none.
http_route http_routes_find(http_routes *routes, struct evhttp_request *req);

// Looks up a live server and returns its port's route table, logging and
// returning null for -1, null and unknown handles.
std::shared_ptr<http_routes> http_server_routes_of(intptr_t svr);

// Open connections per client address of one port, over all its servers.
class http_addr_counts {
 public:
  // Counts one more connection from addr; false (nothing counted) when addr
  // already holds limit of them.
  bool take(uint32_t addr, int limit);
  void give(uint32_t addr);
  // The counts of every address now.
  std::unordered_map<uint32_t, int> counts();

 private:
  std::mutex lock_;
  std::unordered_map<uint32_t, int> counts_;
};

struct http_shed;

// What one client address may hold of something the whole process shares
// (its body budget, its connections): a quarter, so that however hard one
// address tries, three quarters stay for the others; never less than least.
inline int64_t http_addr_share(int64_t whole, int64_t least) {
  return std::max(least, whole / 4);
}

// Bytes of request bodies that the connections of the process hold, over
// all its servers and ports, against one bound: a body is read into memory
// whole before its handler runs, so many unfinished bodies would otherwise
// take the process's memory, and two ports with a bound each would take
// twice it. One client address holds at most a share of it. A body that
// finds the bound reached makes room by closing unfinished bodies: first
// those that keep no pace (less than a floor came in their last few
// seconds), the slowest first, then those of the address that holds the
// most of the budget, the oldest first, but never one of an address that
// holds less than the body's own; a body that keeps no pace itself closes
// none and gives way. Bodies that trickle never refuse one that is being
// sent, a body moving just enough to pass the floor never holds its place
// against a body from a lighter address, a client of a body or two keeps
// its place against any number of newer bodies from a few heavy addresses
// (that reopen each body closed at once, faster than a body's pace is
// judged), one client cannot shut the POST routes for the others, and
// small bodies always find room.
class http_body_budget {
 public:
  // The bound set by http_server_set_body_budget.
  void set_bound(int64_t bytes);
  // A server's body limit: the bound and the share never fall below the
  // largest, so that a lone body within its limit always fits.
  void serve_body_limit(int64_t max_body);
  // Counts n more bytes of the body that shed's connection, from addr,
  // holds. False when its request is to be refused: its address holds more
  // than its share, or the process more than the bound with no body to
  // close for it. Those closed are handed to their loops.
  bool take(const http_shed &shed, uint32_t addr, size_t n, size_t lent = 0);
  // Lends up to want bytes of room to a read of the connection's body that
  // is about to run, within the bound and the address's share as they
  // stand, closing nobody for it: the bytes it reads are held within the
  // budget before they are counted. 0 when there is no room, or the
  // connection is to close. The loan is repaid by the take that counts the
  // bytes read (its lent), or by repay when nothing was read.
  size_t lend(uint64_t id, uint32_t addr, size_t want);
  void repay(uint32_t addr, size_t lent);
  // The connection's request arrived whole: it is no longer one to close.
  void finished(uint64_t id);
  // The connection closed, holding held bytes from addr.
  void give(uint64_t id, uint32_t addr, size_t held);
  int64_t limit();
  int64_t share();
  // Bytes held now.
  int64_t held() const { return held_now_.load(std::memory_order_relaxed); }

 private:
  // The seconds over which a body's pace is judged.
  static constexpr int PACE_SECONDS = 4;
  struct holder {
    http_loop *loop = nullptr;
    struct evhttp_connection *evcon = nullptr;
    uint32_t addr = 0;
    int64_t held = 0;
    bool open = true;                             // its body still arrives
    bool closing = false;                         // refused, or handed to its loop to close
    std::chrono::steady_clock::time_point start;  // when its first bytes came
    std::chrono::steady_clock::time_point last;   // when its last bytes came
    // Bytes that came in each of the last PACE_SECONDS seconds of the
    // steady clock, the newest of them being `second`.
    std::array<int64_t, PACE_SECONDS> came{};
    int64_t second = 0;
    bool listed = false;  // on its address's list of bodies that may be closed
  };
  // Counts bytes that came to h now.
  static void arrived(holder &h, int64_t bytes, std::chrono::steady_clock::time_point now);
  // Bytes that came to h in its last seconds, up to PACE_SECONDS of them.
  static int64_t recent(const holder &h, std::chrono::steady_clock::time_point now);
  // h has been sent long enough to be judged, and keeps no pace.
  static bool slow(const holder &h, std::chrono::steady_clock::time_point now);
  // What one client address holds: all its bytes, and those of its
  // connections about to close.
  struct addr_hold {
    int64_t held = 0;
    int64_t closing = 0;
    // Its bodies still arriving and not about to close, by start and id:
    // the first is the one to close of this address.
    std::set<std::pair<std::chrono::steady_clock::time_point, uint64_t>> open;
  };
  // What addr holds of the budget, less what is about to go.
  int64_t staying(uint32_t addr) const;
  // Marks h, of id, as about to close.
  void close_holder(holder &h, uint64_t id);
  int64_t limit_locked() const { return std::max(bound_, max_body_); }
  int64_t share_locked() const { return http_addr_share(limit_locked(), max_body_); }
  // The unfinished body to close for self, or null.
  holder *victim(uint64_t self_id, const holder &self, std::chrono::steady_clock::time_point now, uint64_t *id);
  // Takes h, of id, off its address's list (it closes, or came whole).
  void unlist(holder &h, uint64_t id);
  // The bodies that keep no pace, the slowest first, made again at most
  // once a second: a walk over every body for each body that needs room,
  // under the budget's lock, took a core with tens of thousands of bodies
  // held, and held every loop reading a body meanwhile. One that keeps
  // pace again, or closes, is passed over when its turn comes.
  void list_slow(std::chrono::steady_clock::time_point now);

  std::mutex lock_;
  int64_t bound_ = 64 * 1024 * 1024;
  int64_t max_body_ = 0;
  int64_t held_ = 0;
  std::atomic<int64_t> held_now_{0};  // held_, read without the lock
  int64_t closing_ = 0;               // held by connections about to close
  std::unordered_map<uint64_t, holder> conns_;
  std::unordered_map<uint32_t, addr_hold> addrs_;
  std::vector<uint64_t> slow_;  // list_slow's, by id
  size_t slow_next_ = 0;        // the first of slow_ not yet passed over
  int64_t slow_second_ = -1;    // the second slow_ was made in
};

// The process's body budget. Never destroyed: loops may still read while
// the process exits.
http_body_budget &http_bodies();

// What a request head costs the process while it arrives, beyond its bytes
// (measured on the release build, glibc): a connection's structures and
// its first input buffer, and each header line libevent keeps (an entry and
// two copies of its name and value), however short. The heads' budget, and
// the bodies' for the head of a body, count these.
inline constexpr int64_t HTTP_HEAD_CONN_COST = 4096;
inline constexpr int64_t HTTP_HEAD_LINE_COST = 128;
// The most a head within libevent's limits (64 KiB, 100 header lines) costs.
inline constexpr int64_t HTTP_HEAD_MAX_COST = HTTP_HEAD_CONN_COST + 64 * 1024 + 101 * HTTP_HEAD_LINE_COST;

// A request's body in one piece, as evbuffer_pullup(body, -1), in a
// mapping of its own when it is large.
unsigned char *http_memory_pullup(struct evbuffer *body);
// The clock thread's check, once a second while watching (the loops' spans
// with no block held, or mappings kept for the next bodies); false once
// the watch has ended.
bool http_memory_tick();
// What libevent allocates on the calling thread, a loop's, comes from a
// pool of spans of our own for the thread, until http_memory_loop_end. A
// block of it goes back with libevent's free (or http_memory_free), never
// with free().
// In the sanitizers' builds every block is malloc's, checked as any other,
// unless the process was started with ZOV_HTTP_OWN_BLOCKS=1 (the tests of
// the give-back).
void http_memory_loop_start();
void http_memory_loop_end();
// Gives back what libevent handed out (a decoded URI), as libevent does.
void http_memory_free(void *p);
// While it lives, what libevent allocates on this thread is malloc's: for
// code that may give libevent's blocks to free(), a handler's.
class http_user_blocks {
 public:
  http_user_blocks();
  ~http_user_blocks();
  http_user_blocks(const http_user_blocks &) = delete;
  http_user_blocks &operator=(const http_user_blocks &) = delete;

 private:
  void *pool_;
};
// How long the loops' spans with no block held, and mappings of bodies
// gone, are kept for what comes next (http_server_set_memory_idle).
void http_memory_set_idle(int ms);
// The room made for a body's rest, kept by its connection.
struct http_body_room {
  size_t end = 0;   // where it ends, in bytes of the body
  size_t last = 0;  // the length of the last mapping made for it (0: none yet)
};
// Makes room for the rest of a body in mappings of its own, once came of
// its bytes are in buf and `coming` more are known to wait in its socket.
void http_memory_body_room(http_body_room &room, size_t came, size_t coming, struct evbuffer *buf);
// evbuffer_reserve_space for a body's bytes: its large blocks are mappings
// of their own, as the room above.
int http_memory_body_reserve(struct evbuffer *buf, size_t n, struct evbuffer_iovec *vec, int n_vec);
// Wakes the clock thread to watch the guards' holdings.
void http_clock_watch_memory();

// One entry per port number, found by direct index. The listening socket is
// shared by every server of the process on that port and closed when the
// last of them lets it go.
struct http_socket {
  std::mutex lock;
  int sfd = -1;
  int ref = 0;
  std::shared_ptr<http_routes> routes;
  std::shared_ptr<http_addr_counts> addrs;
  std::shared_ptr<http_pool> pool;
  // Set while accepting fails for want of descriptors, so that the many
  // failed tries of one shortage are logged once.
  std::atomic<bool> starved{false};
};

enum { MAX_SOCKET_NUM = 65535 };

// Allocates the socket table; false when it cannot.
bool http_socket_table_init();
// Binds port (0: a free port) or shares the socket already bound to it.
// Returns the port's entry with its count raised, or null.
http_socket *bind_http_socket(int port);
// Lowers the entry's count; the last user closes the socket. 0 for a bad port.
int unbind_http_socket(int port);
// The entry of port, or null outside 0..MAX_SOCKET_NUM.
http_socket *http_socket_of(int port);

// Settings a server takes when it is created.
struct http_limits {
  int timeout_s = 60;          // idle time-out, and the longest a request may wait for a worker
  int64_t max_body = 0;        // body limit in bytes
  int deadline_ms = 0;         // head and body must arrive within this from the accept
  int head_ms = 0;             // the head alone within this; never above deadline_ms
  int max_conns_per_addr = 0;  // open connections of one client address
};

struct http_svr {
  int port = 0;
  http_socket *socket = nullptr;
  http_limits limits;
  std::shared_ptr<http_routes> routes;
  std::shared_ptr<http_addr_counts> addrs;
  std::mutex thr_lock;
  std::vector<http_loop *> loops;
  std::shared_ptr<http_pool> pool;  // the port's
  // Accepting begins once the creator has set its routes.
  std::atomic<bool> accepting{false};
  // Set under the pool's lock once its workers were removed: a request its
  // loops finish while they stop is no longer queued, where no worker of
  // its own would run it and one of another server would answer it on a
  // loop already freed.
  bool workers_gone = false;
};

// What a worker may learn of its request's connection. The loop marks it
// gone, under the lock, before libevent closes the socket, so that a worker
// that polls fd under the lock never polls a number reused by another
// connection.
struct http_link {
  std::mutex lock;
  bool gone = false;
  int fd = -1;
};

// What http_server_on_reply_sent asked for: said once, 1 when the reply
// was handed to the socket, 0 when it can no longer be; one dropped unsaid
// says 0.
struct http_sent_notice {
  void (*cb)(void *arg, int sent) = nullptr;
  void *arg = nullptr;
  http_sent_notice(void (*c)(void *, int), void *a) : cb(c), arg(a) {}
  http_sent_notice(const http_sent_notice &) = delete;
  http_sent_notice &operator=(const http_sent_notice &) = delete;
  ~http_sent_notice() { say(0); }
  void say(int sent) {
    auto *c = cb;
    cb = nullptr;
    if (c != nullptr) c(arg, sent);
  }
};
using http_sent_notice_ptr = std::unique_ptr<http_sent_notice>;

// A request handed from its connection loop to the workers. The worker knows
// its request only by the loop and serial: the request itself belongs to the
// loop, which may free it (its connection closed) at any time, and the same
// address may then hold the next request.
struct http_job {
  struct evhttp_request *req = nullptr;  // the handler's argument; never handed to libevent off the loop
  uint64_t serial = 0;                   // the request's number in its loop
  http_route route;
  http_loop *loop = nullptr;
  http_svr *loop_svr = nullptr;  // the server of the loop
  http_pool *pool = nullptr;
  std::shared_ptr<http_link> link;
  std::chrono::steady_clock::time_point arrived;
  // What the handler reads, taken on the loop when the request came.
  int32_t cmd_type = 0;
  std::string query;
  bool has_query = false;
  std::string remote_host;
  uint16_t remote_port = 0;
  unsigned char *body = nullptr;  // the request's own input, alive until the loop answers
  size_t body_len = 0;
  // Touched only by the worker that runs the job.
  bool answered = false;
  std::vector<std::pair<std::string, std::string>> headers;  // added by the handler
  http_sent_notice_ptr sent;                                 // asked for by the handler
  std::string peer;
  // The peer's class and the device within it (a controller, a platform),
  // a zero between them; the key of the device's share.
  std::string peer_device;
  // When the handler took its share.
  std::chrono::steady_clock::time_point peer_since;
  // Set when its handler returned to wait for a full share without a worker
  // (see http_server_peer_enter_device): the share it waits for, and when a
  // holder of it will have held it too long.
  bool parked = false;
  bool rerun = false;  // its handler runs again after waiting
  std::string park_class, park_key;
  std::chrono::steady_clock::time_point park_until;
};

// An answer a worker hands to the loop.
struct http_answer {
  bool close = false;  // close the connection without a reply
  int code = 0;
  bool has_reason = false;
  std::string reason;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  http_sent_notice_ptr sent;
};

// The headers every reply of a route ends with, after those its handler
// added.
inline constexpr std::pair<const char *, const char *> k_reply_headers[] = {
    {"Server", "libevent http server 1.0"},
    {"Content-Type", "text/plain; charset=UTF-8"},
    {"Connection", "close"},
};

/* ---- connection loops (http_server_loop.cpp) ---------------------------- */

// Where a request head ends, found as its bytes arrive, the way libevent
// reads it: a line ends with LF or CRLF, and the first empty line after the
// request line ends the head.
struct http_head_scan {
  bool done = false;
  bool line_seen = false;
  int since_lf = 0;  // bytes since the last LF, counted up to 2
  bool cr = false;   // the one byte since the last LF is a CR
  int lines = 0;     // lines ended so far, the request line among them
  // How many of the len bytes belong to the head: all of them until it ends.
  size_t feed(const char *data, size_t len);
};

// Where a connection's request stands.
enum { HTTP_STAGE_HEAD, HTTP_STAGE_BODY, HTTP_STAGE_DONE };

// A connection of a loop, from its accept to its close; touched only on the
// loop's thread. Every reply closes its connection, so a connection carries
// one request.
struct http_conn {
  http_loop *loop = nullptr;
  struct evhttp_connection *evcon = nullptr;
  uint32_t addr = 0;
  struct event *deadline = nullptr;
  std::vector<uint64_t> jobs;  // its requests that wait on workers
  uint64_t id = 0;             // its place in the order of accepts of the process
  int stage = HTTP_STAGE_HEAD;
  std::chrono::steady_clock::time_point accepted;
  http_head_scan head;
  bool head_refused = false;                  // answered 431; what it sends is dropped
  struct evbuffer_cb_entry *watch = nullptr;  // on its input, until it closes
  size_t body_held = 0;                       // counted against the process's body budget, its head's cost with it
  int64_t head_cost = 0;                      // counted against the heads' budget, until the head ends
  bool over_budget = false;
  size_t body_came = 0;      // bytes of its body arrived so far
  http_body_room body_room;  // made for its body in mappings of its own
  // Bytes of the body budget lent to a read of the body's rest in progress
  // (http_body_budget::lend), repaid when the bytes read are counted.
  size_t body_lent = 0;
  bool reading_ahead = false;  // such a read runs: the bytes it adds are only counted
  http_sent_notice_ptr sent;   // of the reply being written; said 0 if it closes first
};

// A connection to close, by its loop, if its request still stands where it
// stood when it was chosen (stage: HTTP_STAGE_HEAD or HTTP_STAGE_BODY).
struct http_shed {
  http_loop *loop = nullptr;
  struct evhttp_connection *evcon = nullptr;
  uint64_t id = 0;
  int stage = HTTP_STAGE_HEAD;
};

// A request handed to the workers, until it is answered or freed.
struct http_pending {
  struct evhttp_request *req = nullptr;
  http_conn *conn = nullptr;  // null once the connection is gone
  std::shared_ptr<http_link> link;
};

struct http_mail {
  uint64_t serial = 0;
  http_answer answer;
};

struct http_loop {
  std::thread thr;
  http_svr *svr = nullptr;
  struct event_base *base = nullptr;
  struct evhttp *httpd = nullptr;
  struct evconnlistener *listener = nullptr;
  struct event *resume = nullptr;   // sets up the accepted connection, then accepts the next one
  struct event *starved = nullptr;  // ends the pause after accept ran out of descriptors
  bool slot = false;                // holds a slot for its next accept (http_slot_take)
  struct event *mail = nullptr;     // answers posted by workers, connections to close from other loops
  // Sockets of connections let go, which libevent closes later in this
  // turn, and those of them taken to be closed: their slots are given back
  // at the next turn, when settle runs.
  struct event *settle = nullptr;
  int64_t unclosed = 0, unclosed_going = 0;
  struct bufferevent *accepted = nullptr;
  std::unordered_map<struct evhttp_connection *, http_conn *> conns;
  // Touched only on the loop's thread: the requests handed to workers.
  std::unordered_map<uint64_t, http_pending> pending;
  uint64_t next_serial = 0;
  std::mutex mail_lock;
  std::vector<http_mail> mails;
  std::vector<http_shed> sheds;
};

// A loop accepting on svr's socket, started; null (logged) when it cannot.
http_loop *http_loop_start(http_svr *svr);
// Ends the loop's thread and frees it with its connections.
void http_loop_stop(http_loop *loop);
std::thread::id http_loop_thread(http_loop *loop);
// Lets the loop accept once its server's accepting flag is set; callable
// from any thread.
void http_loop_accept(http_loop *loop);
// Hands the loop the answer to its request serial; callable from any thread.
// An answer for a request the loop no longer holds (answered, or freed with
// its connection) is dropped.
void http_loop_post(http_loop *loop, uint64_t serial, http_answer &&answer);
// Hands the loop a connection of its own to close, if its request still
// stands where it stood (see http_shed); callable from any thread.
void http_loop_post_shed(const http_shed &shed);

/* ---- connections (http_server_conn.cpp) --------------------------------- */

// Runs once libevent has made the connection of a socket the loop accepted.
void http_conn_setup(http_loop *loop, struct bufferevent *bev);
// Runs on the loop's thread when accepting failed.
void http_conn_accept_failed(http_loop *loop, int err);
// No slot is free for the loop's next accept: hands the oldest connections
// that have not sent their whole request to their loops to close, as many
// as the slots are short. Returns whether closes that make room are owed.
bool http_conn_make_room(http_loop *loop);
// The socket of a connection libevent let go before the loop set it up, or
// that the loop let go then, is closed this turn: its slot is given back at
// the next.
void http_loop_unclosed(http_loop *loop, bool going);
// The loop's request on conn has arrived whole.
void http_conn_request_done(http_conn *conn);
// conn's reply is on its way (written at the loop's next turn): its body
// no longer counts against the budget, so that the client's next request,
// which may come as soon as it reads the reply, finds the room free.
void http_conn_replying(http_conn *conn);
// Closes the connection if its request still stands where it stood (the
// loop's thread).
bool http_conn_shed(http_loop *loop, const http_shed &shed);
// libevent calls this before it frees the connection and closes its socket.
void http_conn_closed(struct evhttp_connection *evcon, void *arg);
// Ends the connection-loop bookkeeping of requests on a closing connection
// (http_server_loop.cpp).
void http_loop_conn_gone(http_loop *loop, http_conn *conn);

/* ---- descriptors (http_server_shortage.cpp) ----------------------------- */

// Raises the soft descriptor limit to the hard one, once per process, and
// sets the reserve from it.
void http_fd_limit_raise();
// Takes a slot for the socket the calling loop accepts next; false when
// the connections' sockets, and the slots loops hold, are at their cap: the
// limit less the reserve kept for the rest of the process and less what
// that rest holds (counted again now and then). The slot is the socket's
// once accepted, and is given back once the socket is closed
// (http_conns_closed).
bool http_slot_take();
// Gives back a slot its loop holds and no longer accepts with.
void http_slot_give();
// How many connections are still to close, beyond those already taken to
// be closed, before a slot is free.
int64_t http_slots_short();
// True while connections taken to be closed to make room are still open.
bool http_slots_owed();
// A connection is set up around the socket of a slot.
void http_conns_set_up();
// The connection id (0: one never set up) is let go: libevent closes its
// socket once the loop's callbacks of this turn have run. Returns whether
// it was taken to be closed; its slot is taken until http_conns_closed.
bool http_conns_let_go(uint64_t id);
// n sockets of connections let go (or let go by libevent before they were
// set up) have been closed, going of them taken to be closed: their slots
// are free.
void http_conns_closed(int64_t n, int64_t going);
// One more socket is to close this turn (see http_loop_unclosed).
void http_conns_unsettled();
// The connection id, taken to be closed, stays open: it counts again.
void http_conns_stay(uint64_t id);
// How many connections one client address may hold over all the process's
// ports: its share of the cap (http_addr_share).
int64_t http_addr_share_now();
// Counts one more connection from addr; false (nothing counted) when addr
// holds its share already.
bool http_addr_share_take(uint32_t addr);
void http_addr_share_give(uint32_t addr);
// A new connection's place in the order of accepts (never 0).
uint64_t http_conn_new_id();
// The process's connections that have not sent their whole head, oldest
// first, with their client's address and the bytes of head they hold. add
// is false when the connection could not be kept on the list.
bool http_heads_add(uint64_t id, uint32_t addr, http_loop *loop, struct evhttp_connection *evcon);
void http_heads_remove(uint64_t id);
// Counts n more bytes of id's head; while the heads of the process hold
// more than their budget, others are taken off the list and handed to
// their loops to close: those of the address that holds the most bytes of
// heads first, the oldest of them first.
void http_heads_grow(uint64_t id, size_t n);
// The process's connections whose head is whole and whose body still
// arrives, oldest first.
void http_trickles_add(uint64_t id, uint32_t addr, http_loop *loop, struct evhttp_connection *evcon);
void http_trickles_remove(uint64_t id);
// Takes up to n off both lists (heads and trickles), none that has been on
// its list less than a second: those of the address that holds the most
// connections first, the longest on their list first; from here on the room they
// make is not made again (http_slots_short).
// Those of other loops than self are handed to their loops before the
// lists' lock is let go, so that none of those loops ends meanwhile;
// *posted counts them. Those of self are returned, for the caller to close.
std::vector<http_shed> http_sheds_take(size_t n, http_loop *self, int *posted);
// Called by a loop that ends, after its connections have closed: from here
// on no other loop hands it anything.
void http_heads_forget(http_loop *loop);

// Writes a reply with the server's fixed headers at once, on the thread of
// the request's loop; false (logged) when it could not be made.
bool http_reply_now(struct evhttp_request *req, int code, const char *reason, const char *buf, int len);

/* ---- who may call (http_server_guard.cpp) ------------------------------- */

// Answers req itself and returns true when it is one a web page may have
// made (see docs/http_server.md, "Who may call"); before the route lookup.
bool http_guard_refuses(struct evhttp_request *req);
// The same for the route found: a browser's request on a path that acts
// whatever the method.
bool http_guard_refuses_on_route(struct evhttp_request *req, const http_route &route);

/* ---- workers (http_server_pool.cpp) ------------------------------------- */

// An empty pool (no workers yet), or null.
std::shared_ptr<http_pool> http_pool_new();
// Starts count workers of svr in the pool; returns how many started.
int http_pool_add_workers(http_pool *pool, http_svr *svr, int count);
// Ends svr's workers (running handlers finish first), drops the queued
// requests of svr's loops and waits until no worker runs one of them.
void http_pool_remove_server(http_pool *pool, http_svr *svr);
bool http_pool_is_own_thread(http_pool *pool);
// Queues a request for the first free worker; on the loop's thread. False
// when it is not queued (its server's workers are gone, or no room): the
// job is still the caller's.
bool http_pool_push(http_pool *pool, http_job *job);
// Gives back the peer share the job's handler holds, if any.
void http_job_release_peer(http_job *job);
// The job the calling worker runs for req, or null.
http_job *http_job_of(struct evhttp_request *req);
// Marks req as the one the calling loop thread runs a quick handler for
// (null: none any more).
void http_quick_enter(struct evhttp_request *req);
void http_quick_leave();
// True (once) when the calling thread runs a quick handler for req and it
// has not answered yet; the caller then answers it on this thread.
bool http_quick_take(struct evhttp_request *req);
// True when the calling thread runs a quick handler for req.
bool http_quick_of(struct evhttp_request *req);

extern std::atomic<bool> s_is_startup;

#endif
