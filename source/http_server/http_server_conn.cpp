// Connections from their accept to their close: the count per client
// address, the deadlines of the head and of the whole request, the lines
// and bytes of heads, the bytes of bodies held against the process's budget,
// and what a loop does when descriptors run short.
#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <new>
#include <string>

#include "http_server_internal.h"
#include "zovos.h"

bool http_addr_counts::take(uint32_t addr, int limit) {
  std::lock_guard lock(lock_);
  int &n = counts_[addr];
  if (n >= limit) {
    if (n == 0) counts_.erase(addr);
    return false;
  }
  n++;
  return true;
}

std::unordered_map<uint32_t, int> http_addr_counts::counts() {
  std::lock_guard lock(lock_);
  return counts_;
}

void http_addr_counts::give(uint32_t addr) {
  std::lock_guard lock(lock_);
  auto it = counts_.find(addr);
  if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
}

size_t http_head_scan::feed(const char *data, size_t len) {
  for (size_t i = 0; i < len; i++) {
    if (since_lf >= 2) {
      // Inside a line: only its end matters.
      const void *lf = memchr(data + i, '\n', len - i);
      if (lf == nullptr) return len;
      i = static_cast<size_t>(static_cast<const char *>(lf) - data);
    }
    if (data[i] != '\n') {
      cr = since_lf == 0 && data[i] == '\r';
      since_lf++;
      continue;
    }
    bool empty = since_lf == 0 || (since_lf == 1 && cr);
    if (empty && line_seen) {
      done = true;
      return i + 1;
    }
    line_seen = true;
    lines++;
    since_lf = 0;
    cr = false;
  }
  return len;
}

namespace {

// nginx waits this long before it tries to accept again after running out
// of descriptors; trying at once only spins.
constexpr int STARVED_PAUSE_MS = 500;
// Out of descriptors, this many unfinished requests are closed at a time,
// and the loop waits this long for other loops to close theirs.
constexpr size_t SHED_BATCH = 8;
constexpr int SHED_PAUSE_MS = 10;
// Header lines a request may have, as in other servers (Apache's
// LimitRequestFields). libevent keeps about 110 bytes for each, however
// short: 64 KiB of "a:b" lines cost a megabyte.
constexpr int MAX_HEADER_LINES = 100;
// A refused head's connection stays this long after its reply, reading and
// dropping what the client still sends, so that the client reads the reply
// rather than a reset.
constexpr int REFUSED_LINGER_MS = 1000;
// The most libevent 2.1 reads from a socket at a time (EVBUFFER_MAX_READ).
constexpr size_t LIBEVENT_READ_MAX = 4096;
// Reads of a body's rest after one of libevent's, at most, before the loop
// turns to its other connections.
constexpr int READ_AHEAD_TIMES = 4;
// The most such a read takes where the body has no room of its own (its
// mappings could not be made).
constexpr size_t BODY_READ_AHEAD_MAX = 64 * 1024;

// The idle time-out restarts with every byte; these deadlines do not, so a
// client that trickles its head or body cannot hold a connection for long.
void conn_deadline(evutil_socket_t, short, void *arg) {
  evhttp_connection_free(static_cast<http_conn *>(arg)->evcon);
}

void arm_deadline(http_conn *conn, int ms) {
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  evtimer_add(conn->deadline, &tv);
}

http_shed shed_of(http_conn *conn) {
  return http_shed{conn->loop, conn->evcon, conn->id, conn->stage};
}

// From here on the connection holds a request, not a place a client took:
// it is no longer the first to go when descriptors run short, and the rest
// of the request deadline applies.
// A head's cost counts in the heads' budget (per address, for shedding)
// until the head ends.
void head_cost_add(http_conn *conn, int64_t n) {
  conn->head_cost += n;
  http_heads_grow(conn->id, static_cast<size_t>(n));
}

// The head ended: returns its cost.
int64_t head_cost_end(http_conn *conn) {
  const int64_t cost = conn->head_cost;
  conn->head_cost = 0;
  return cost;
}

void head_done(http_conn *conn) {
  conn->head.done = true;
  http_heads_remove(conn->id);
  conn->stage = HTTP_STAGE_BODY;
  http_trickles_add(conn->id, conn->addr, conn->loop, conn->evcon);
  const http_limits &lim = conn->loop->svr->limits;
  if (lim.head_ms >= lim.deadline_ms) return;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - conn->accepted);
  arm_deadline(conn, static_cast<int>(std::max<int64_t>(0, lim.deadline_ms - spent.count())));
}

// Answers 431 itself: libevent would keep every line of the head, and has
// no hook between its lines. The bytes are dropped before libevent parses
// them, here and as they come; the connection closes after a while, or at
// once when the client closes.
void refuse_head(http_conn *conn, struct evbuffer *buf) {
  conn->head_refused = true;
  evbuffer_drain(buf, evbuffer_get_length(buf));
  static const char reply[] =
      "HTTP/1.1 431 Request Header Fields Too Large\r\n"
      "Server: libevent http server 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  int fd = bufferevent_getfd(evhttp_connection_get_bufferevent(conn->evcon));
  // Nothing else was written to the connection, and the reply fits any
  // socket's buffer.
  if (send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL | MSG_DONTWAIT) > 0) shutdown(fd, SHUT_WR);
  arm_deadline(conn, REFUSED_LINGER_MS);
  HTTP_BURST_LOG("request heads of more than %d header lines refused (431)", MAX_HEADER_LINES);
}

// How many of the n bytes from offset from belong to the request head.
size_t scan_head(http_conn *conn, struct evbuffer *buf, size_t from, size_t n) {
  struct evbuffer_ptr at;
  if (evbuffer_ptr_set(buf, &at, from, EVBUFFER_PTR_SET) != 0) return n;
  struct evbuffer_iovec vec[8];
  int got = evbuffer_peek(buf, static_cast<ev_ssize_t>(n), &at, vec, 8);
  std::vector<struct evbuffer_iovec> more;
  struct evbuffer_iovec *v = vec;
  if (got > 8) {
    try {
      more.resize(static_cast<size_t>(got));
    } catch (...) {
      return n;
    }
    got = evbuffer_peek(buf, static_cast<ev_ssize_t>(n), &at, more.data(), got);
    v = more.data();
  }
  size_t head = 0, left = n;
  for (int i = 0; i < got && left > 0 && !conn->head.done; i++) {
    size_t len = std::min(v[i].iov_len, left);
    head += conn->head.feed(static_cast<const char *>(v[i].iov_base), len);
    left -= len;
  }
  return conn->head.done ? head : n;
}

// Reads what has come of a body beyond libevent's read, into room of its
// own (mappings from the size where a body gets them), a few reads at most:
// libevent 2.1 reads 4 KiB at a time, each after a wait of the loop, so a
// body of 64 KiB took sixteen turns of the loop and some fifty system
// calls. The room read into, no more than what has come, is lent by the
// body budget first, so the bytes stay within its bound and its shares
// before they are counted; they are counted, as any libevent reads, by the
// watch below, which the commit runs. What the socket holds beyond the body (a next request) is
// read as libevent would read it.
void read_body_ahead(http_conn *conn, struct evbuffer *buf) {
  int fd = bufferevent_getfd(evhttp_connection_get_bufferevent(conn->evcon));
  if (fd < 0) return;
  http_body_budget &bodies = http_bodies();
  conn->reading_ahead = true;
  for (int i = 0; i < READ_AHEAD_TIMES; i++) {
    if (conn->stage != HTTP_STAGE_BODY || conn->over_budget) break;
    // Only what has come: room lent beyond it would stand in the budget
    // as held while nothing fills it, and refuse other clients' bytes at
    // the bound's edge.
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting < static_cast<int>(LIBEVENT_READ_MAX)) break;
    // Into the body's own room, made first where it runs low: a block
    // libevent made for a read of the moment's size would be of a length
    // the next bodies' reads need not ask again, and kept for nothing.
    http_memory_body_room(conn->body_room, conn->body_came, static_cast<size_t>(waiting), buf);
    size_t room = conn->body_room.end > conn->body_came ? conn->body_room.end - conn->body_came : BODY_READ_AHEAD_MAX;
    size_t lent = bodies.lend(conn->id, conn->addr, std::min(room, static_cast<size_t>(waiting)));
    // Where the budget is short, libevent's reads go on, and their count
    // makes room as a body's bytes do.
    if (lent < LIBEVENT_READ_MAX) {
      bodies.repay(conn->addr, lent);
      break;
    }
    struct evbuffer_iovec vec[2];
    int n = http_memory_body_reserve(buf, lent, vec, 2);
    if (n <= 0) {
      bodies.repay(conn->addr, lent);
      break;
    }
    size_t asked = 0;
    for (int k = 0; k < n; k++) {
      vec[k].iov_len = std::min(vec[k].iov_len, lent - asked);
      asked += vec[k].iov_len;
    }
    struct iovec io[2];
    for (int k = 0; k < n; k++) io[k] = {vec[k].iov_base, vec[k].iov_len};
    ssize_t got = readv(fd, io, n);
    if (got <= 0) {
      // Nothing more yet, the end, or an error: libevent's next read
      // finds the same.
      bodies.repay(conn->addr, lent);
      break;
    }
    size_t left = static_cast<size_t>(got);
    int used = 0;
    for (; used < n && left > 0; used++) {
      vec[used].iov_len = std::min(vec[used].iov_len, left);
      left -= vec[used].iov_len;
    }
    conn->body_lent = lent;
    if (evbuffer_commit_space(buf, vec, used) != 0) {
      // The bytes read are lost to the request (libevent froze the
      // buffer's end, which it does only outside its reads): the
      // connection cannot go on, and closes at the loop's next turn.
      OS_LOG_E("a body's bytes read could not be kept; connection closed");
      arm_deadline(conn, 0);
      conn->over_budget = true;
    }
    // Not counted (the watch did not run): nothing may be held beyond it.
    if (conn->body_lent != 0) {
      bodies.repay(conn->addr, conn->body_lent);
      conn->body_lent = 0;
    }
    if (static_cast<size_t>(got) < asked) break;  // the socket holds no more
  }
  conn->reading_ahead = false;
}

// Watches the bytes libevent reads into the connection, before libevent
// parses them. libevent 2.1 shows a server's request only once it is whole,
// so the lines and the end of the head are found here, and the bytes after
// it are counted against the process's body budget as they arrive.
void conn_input(struct evbuffer *buf, const struct evbuffer_cb_info *info, void *arg) {
  if (info->n_added == 0) return;
  auto *conn = static_cast<http_conn *>(arg);
  if (conn->head_refused) {
    evbuffer_drain(buf, evbuffer_get_length(buf));
    return;
  }
  size_t len = evbuffer_get_length(buf);
  size_t added = std::min(info->n_added, len);
  const bool body_stage = conn->stage == HTTP_STAGE_BODY;
  size_t body = added;
  // The bytes of the body itself, without the head's cost.
  size_t came = added;
  if (conn->stage == HTTP_STAGE_HEAD) {
    int lines_before = conn->head.lines;
    size_t head = scan_head(conn, buf, len - added, added);
    body = added - head;
    came = body;
    // The request line is not a header line.
    if (conn->head.lines - 1 > MAX_HEADER_LINES) {
      refuse_head(conn, buf);
      return;
    }
    head_cost_add(conn, static_cast<int64_t>(head) + (conn->head.lines - lines_before) * HTTP_HEAD_LINE_COST);
    if (conn->head.done) {
      // What the head holds stays until the request is answered: it
      // counts with the body from here on.
      head_done(conn);
      body += static_cast<size_t>(head_cost_end(conn));
    }
  }
  const size_t lent = conn->body_lent;
  conn->body_lent = 0;
  if (body == 0) {
    http_bodies().repay(conn->addr, lent);
    return;
  }
  conn->body_held += body;
  http_body_budget &bodies = http_bodies();
  bool kept = bodies.take(shed_of(conn), conn->addr, body, lent);
  if (kept && conn->stage == HTTP_STAGE_BODY) {
    conn->body_came += came;
    if (!conn->reading_ahead) {
      http_memory_body_room(conn->body_room, conn->body_came, 0, buf);
      // libevent read as much as it reads at a time: more of the body is
      // likely waiting. Not with the head's bytes: libevent has yet to
      // parse the head, and may refuse the body for its declared length.
      if (body_stage && added >= LIBEVENT_READ_MAX) read_body_ahead(conn, buf);
    }
  }
  if (kept || conn->over_budget) return;
  conn->over_budget = true;
  // libevent refuses a body above its connection's limit with 413 at its
  // next check, which comes with these bytes, and closes the connection.
  evhttp_connection_set_max_body_size(conn->evcon, 0);
  HTTP_BURST_LOG_FROM(conn->addr, conn->loop->svr->port,
                      "request bodies refused (413): their address holds more than %lld bytes of bodies, or the "
                      "process more than %lld with none to close",
                      static_cast<long long>(bodies.share()), static_cast<long long>(bodies.limit()));
}

// Makes room for one more connection, or for a few when accept failed: the
// connections of the process that have not sent their whole request (their
// head, or their body, trickles), oldest first; this loop's at once, the
// others' through their loops (*posted). Returns how many this loop closed.
int shed_for_room(http_loop *loop, size_t n, int *posted) {
  int closed = 0;
  for (const http_shed &shed : http_sheds_take(n, loop, posted))
    if (http_conn_shed(loop, shed)) closed++;
  return closed;
}

// A connection set up but not kept: closed, its socket this turn.
void close_unkept(http_loop *loop, struct evhttp_connection *evcon) {
  http_loop_unclosed(loop, http_conns_let_go(0));
  evhttp_connection_free(evcon);
}

}  // namespace

bool http_conn_shed(http_loop *loop, const http_shed &shed) {
  auto it = loop->conns.find(shed.evcon);
  // The address may belong to a newer connection by now, or the request
  // may have moved on meanwhile.
  if (it == loop->conns.end() || it->second->id != shed.id || it->second->stage != shed.stage) {
    http_conns_stay(shed.id);
    return false;
  }
  if (shed.stage == HTTP_STAGE_HEAD) {
    HTTP_BURST_LOG("connections that had not sent their whole request head closed, oldest first");
  } else {
    HTTP_BURST_LOG(
        "connections whose request body had not all arrived closed, to make room for other clients' requests");
  }
  evhttp_connection_free(shed.evcon);
  return true;
}

bool http_conn_make_room(http_loop *loop) {
  int64_t short_by = http_slots_short();
  if (short_by > 0) {
    int posted = 0;
    shed_for_room(loop, static_cast<size_t>(short_by), &posted);
  }
  return http_slots_owed();
}

void http_conn_setup(http_loop *loop, struct bufferevent *bev) {
  bufferevent_data_cb rd = nullptr, wr = nullptr;
  bufferevent_event_cb ev = nullptr;
  void *cbarg = nullptr;
  bufferevent_getcb(bev, &rd, &wr, &ev, &cbarg);
  if (ev == nullptr || cbarg == nullptr) {
    // libevent already let it go; its socket closes this turn.
    http_loop_unclosed(loop, false);
    return;
  }
  auto *evcon = static_cast<struct evhttp_connection *>(cbarg);
  http_conns_set_up();

  struct sockaddr_in peer = {};
  socklen_t len = sizeof(peer);
  uint32_t addr = 0;
  if (getpeername(bufferevent_getfd(bev), reinterpret_cast<struct sockaddr *>(&peer), &len) == 0 &&
      peer.sin_family == AF_INET)
    addr = ntohl(peer.sin_addr.s_addr);
  const http_limits &lim = loop->svr->limits;
  if (!loop->svr->addrs->take(addr, lim.max_conns_per_addr)) {
    HTTP_BURST_LOG_FROM(addr, loop->svr->port, "new connections closed: their address holds %d connections already",
                        lim.max_conns_per_addr);
    close_unkept(loop, evcon);
    return;
  }
  // One address that holds its connections open (requests to a device that
  // does not answer, heads or bodies it never ends) would otherwise take
  // every connection the process may hold, and every other client would
  // wait for one of them to end.
  if (!http_addr_share_take(addr)) {
    HTTP_BURST_LOG_FROM(addr, 0,
                        "new connections closed: their address holds its share of the connections the process may "
                        "hold (%lld)",
                        static_cast<long long>(http_addr_share_now()));
    loop->svr->addrs->give(addr);
    close_unkept(loop, evcon);
    return;
  }
  auto *conn = new (std::nothrow) http_conn;
  bool kept = false;
  if (conn != nullptr) {
    conn->loop = loop;
    conn->evcon = evcon;
    conn->addr = addr;
    conn->id = http_conn_new_id();
    conn->deadline = evtimer_new(loop->base, conn_deadline, conn);
    conn->watch = evbuffer_add_cb(bufferevent_get_input(bev), conn_input, conn);
    try {
      if (conn->deadline != nullptr && conn->watch != nullptr) kept = loop->conns.emplace(evcon, conn).second;
    } catch (...) {
    }
  }
  if (!kept) {
    OS_LOG_E("conn == NULL");
    if (conn != nullptr) {
      if (conn->watch != nullptr) evbuffer_remove_cb_entry(bufferevent_get_input(bev), conn->watch);
      if (conn->deadline != nullptr) event_free(conn->deadline);
    }
    http_addr_share_give(addr);
    loop->svr->addrs->give(addr);
    delete conn;
    close_unkept(loop, evcon);
    return;
  }
  // The loop's clock is read when its wait ends; a busy loop would start the
  // deadline early.
  event_base_update_cache_time(loop->base);
  conn->accepted = std::chrono::steady_clock::now();
  arm_deadline(conn, lim.head_ms);
  evhttp_connection_set_closecb(evcon, http_conn_closed, conn);
  http_heads_add(conn->id, addr, loop, evcon);
  head_cost_add(conn, HTTP_HEAD_CONN_COST);
}

void http_conn_closed(struct evhttp_connection *, void *arg) {
  auto *conn = static_cast<http_conn *>(arg);
  http_loop *loop = conn->loop;
  http_loop_conn_gone(loop, conn);
  http_heads_remove(conn->id);
  http_trickles_remove(conn->id);
  if (conn->watch != nullptr)
    evbuffer_remove_cb_entry(bufferevent_get_input(evhttp_connection_get_bufferevent(conn->evcon)), conn->watch);
  if (conn->body_held > 0) http_bodies().give(conn->id, conn->addr, conn->body_held);
  // Its socket closes once this turn's callbacks have run.
  http_loop_unclosed(loop, http_conns_let_go(conn->id));
  http_addr_share_give(conn->addr);
  loop->svr->addrs->give(conn->addr);
  event_free(conn->deadline);
  loop->conns.erase(conn->evcon);
  delete conn;
}

void http_conn_request_done(http_conn *conn) {
  event_del(conn->deadline);
  int was = conn->stage;
  conn->head.done = true;
  conn->stage = HTTP_STAGE_DONE;
  // libevent may have read the head where the watch did not see it end.
  if (was == HTTP_STAGE_HEAD) {
    http_heads_remove(conn->id);
    head_cost_end(conn);
  }
  http_trickles_remove(conn->id);
  if (conn->body_held > 0) http_bodies().finished(conn->id);
}

void http_conn_replying(http_conn *conn) {
  if (conn->body_held == 0) return;
  http_bodies().give(conn->id, conn->addr, conn->body_held);
  conn->body_held = 0;
}

// Out of descriptors, accepting again at once fails again at once. The
// clients that have not sent their whole request go, oldest first, so that
// a new client is served; with none of them, the loop stops accepting for
// a moment and keeps serving the connections it has.
void http_conn_accept_failed(http_loop *loop, int err) {
  evconnlistener_disable(loop->listener);
  int pause_ms = STARVED_PAUSE_MS;
  if (err == EMFILE || err == ENFILE) {
    int posted = 0;
    if (shed_for_room(loop, SHED_BATCH, &posted) > 0)
      pause_ms = 0;
    else if (posted > 0)
      pause_ms = SHED_PAUSE_MS;
  }
  struct timeval tv = {0, pause_ms * 1000};
  evtimer_add(loop->starved, &tv);
  if (pause_ms < STARVED_PAUSE_MS) return;
  bool was = loop->svr->socket->starved.exchange(true);
  if (!was) OS_LOG_E("accept on port %d failed (%s), pausing %d ms", loop->svr->port, strerror(err), STARVED_PAUSE_MS);
}
