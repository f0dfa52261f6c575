// Connection loops: accepting, reading requests and writing replies. Only
// quick handlers run here, so a loop stays responsive while every worker is
// busy.
#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "http_server_internal.h"
#include "zovos.h"

namespace {

constexpr ev_ssize_t MAX_HEADERS_SIZE = 64 * 1024;
// How often a loop that has no slot for its next accept looks again: soon
// while closes it asked for are owed, less often while the connections all
// hold whole requests, which end on their own.
constexpr int WAIT_ROOM_MS = 2, WAIT_FULL_MS = 20;

// One connection per wake-up: libevent's listener would otherwise accept
// every pending connection at once and leave the other loops idle. The
// bufferevent is held until the resume event, which runs after libevent has
// built the connection around it.
struct bufferevent *loop_accepted(struct event_base *base, void *arg) {
  auto *loop = static_cast<http_loop *>(arg);
  evconnlistener_disable(loop->listener);
  loop->slot = false;  // the accepted socket's now
  event_active(loop->resume, EV_TIMEOUT, 0);
  struct bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  if (bev != nullptr) {
    // A new bufferevent waits to write: its socket would be added to the
    // loop's epoll set for writing, and changed twice more, before
    // libevent turns it to reading the request.
    bufferevent_disable(bev, EV_WRITE);
    bufferevent_incref(bev);
    loop->accepted = bev;
  } else {
    // libevent makes the connection's bufferevent itself: the loop never
    // sees the connection, nor its close. Its socket counts with the rest
    // of the process from the next count on.
    http_loop_unclosed(loop, false);
  }
  return bev;
}

// Accepts the next connection once a slot is free for its socket: the
// loop waits with the next clients in the backlog rather than take a
// descriptor of the reserve, however long other work keeps the loops that
// owe closes from their turn.
void loop_accept_next(http_loop *loop) {
  if (!loop->svr->accepting) return;
  if (!loop->slot) loop->slot = http_slot_take();
  if (!loop->slot) {
    int ms = http_conn_make_room(loop) ? WAIT_ROOM_MS : WAIT_FULL_MS;
    struct timeval tv = {0, ms * 1000};
    evtimer_add(loop->starved, &tv);
    return;
  }
  evconnlistener_enable(loop->listener);
}

void loop_resume(evutil_socket_t, short, void *arg) {
  auto *loop = static_cast<http_loop *>(arg);
  if (loop->accepted != nullptr) {
    http_conn_setup(loop, loop->accepted);
    bufferevent_decref(loop->accepted);
    loop->accepted = nullptr;
    if (loop->svr->socket->starved.load(std::memory_order_relaxed)) loop->svr->socket->starved = false;
  }
  loop_accept_next(loop);
}

// Runs at the turn after sockets were let go, when libevent has closed
// them.
void loop_settle(evutil_socket_t, short, void *arg) {
  auto *loop = static_cast<http_loop *>(arg);
  http_conns_closed(loop->unclosed, loop->unclosed_going);
  loop->unclosed = loop->unclosed_going = 0;
}

// Also how accepting begins, once the server's creator has set its routes.
void loop_starved_end(evutil_socket_t, short, void *arg) {
  loop_accept_next(static_cast<http_loop *>(arg));
}

void forget_job(http_pending &p, uint64_t serial) {
  if (p.conn == nullptr) return;
  auto &jobs = p.conn->jobs;
  jobs.erase(std::remove(jobs.begin(), jobs.end(), serial), jobs.end());
}

void reply_sent(struct evhttp_request *, void *arg) {
  auto *conn = static_cast<http_conn *>(arg);
  if (conn->sent != nullptr) conn->sent->say(1);
  conn->sent.reset();
}

void loop_mail(evutil_socket_t, short, void *arg) {
  auto *loop = static_cast<http_loop *>(arg);
  std::vector<http_mail> mails;
  std::vector<http_shed> sheds;
  {
    std::lock_guard lock(loop->mail_lock);
    mails.swap(loop->mails);
    sheds.swap(loop->sheds);
  }
  for (const http_shed &shed : sheds) http_conn_shed(loop, shed);
  for (http_mail &m : mails) {
    auto it = loop->pending.find(m.serial);
    if (it == loop->pending.end()) continue;  // its connection is gone, and the request with it
    struct evhttp_request *req = it->second.req;
    http_conn *conn = it->second.conn;
    if (conn != nullptr) http_conn_replying(conn);
    forget_job(it->second, m.serial);
    loop->pending.erase(it);
    struct evhttp_connection *evcon = evhttp_request_get_connection(req);
    if (m.answer.close && evcon != nullptr) {
      evhttp_connection_free(evcon);
      continue;
    }
    // Without a connection the reply only frees the request.
    struct evkeyvalq *headers = evhttp_request_get_output_headers(req);
    for (auto &h : m.answer.headers) evhttp_add_header(headers, h.first.c_str(), h.second.c_str());
    struct evbuffer *body = evbuffer_new();
    if (body == nullptr || evbuffer_add(body, m.answer.body.data(), m.answer.body.size()) != 0) {
      OS_LOG_E("reply body of %zu bytes not made", m.answer.body.size());
      if (body != nullptr) evbuffer_free(body);
      if (evcon != nullptr) {
        evhttp_connection_free(evcon);
        continue;
      }
      body = nullptr;
    }
    // Said once libevent has handed the reply's last byte to the socket;
    // a connection that closes before says 0 as it goes.
    if (m.answer.sent != nullptr && evcon != nullptr && conn != nullptr) {
      conn->sent = std::move(m.answer.sent);
      evhttp_request_set_on_complete_cb(req, reply_sent, conn);
    }
    evhttp_send_reply(req, m.answer.code, m.answer.has_reason ? m.answer.reason.c_str() : nullptr, body);
    if (body != nullptr) evbuffer_free(body);
  }
}

// Two lengths that differ leave the body's end to whoever reads the stream:
// a proxy in front may have taken the other one.
bool lengths_disagree(struct evhttp_request *req) {
  const char *first = nullptr;
  struct evkeyvalq *headers = evhttp_request_get_input_headers(req);
  for (struct evkeyval *h = headers->tqh_first; h != nullptr; h = h->next.tqe_next) {
    if (evutil_ascii_strcasecmp(h->key, "Content-Length") != 0) continue;
    if (first == nullptr)
      first = h->value;
    else if (strcmp(first, h->value) != 0)
      return true;
  }
  return false;
}

// libevent keeps a CONNECT's connection open after any reply, even one
// that says "Connection: close"; it is closed once the reply is out.
void close_after_reply(struct evhttp_request *, void *arg) {
  struct timeval now = {0, 0};
  evtimer_add(static_cast<http_conn *>(arg)->deadline, &now);
}

// The general callback of every loop's HTTP object: a complete request.
void loop_request(struct evhttp_request *req, void *arg) {
  auto *loop = static_cast<http_loop *>(arg);
  struct evhttp_connection *evcon = evhttp_request_get_connection(req);
  auto it = loop->conns.find(evcon);
  if (it != loop->conns.end()) http_conn_request_done(it->second);

  if (evhttp_request_get_command(req) == EVHTTP_REQ_CONNECT) {
    if (it != loop->conns.end()) evhttp_request_set_on_complete_cb(req, close_after_reply, it->second);
    evhttp_send_error(req, HTTP_NOTIMPLEMENTED, nullptr);
    return;
  }
  if (lengths_disagree(req)) {
    evhttp_send_error(req, HTTP_BADREQUEST, nullptr);
    return;
  }

  if (http_guard_refuses(req)) return;
  http_route route = http_routes_find(loop->svr->routes.get(), req);
  if (http_guard_refuses_on_route(req, route)) return;
  if (route.cb == nullptr) {
    evhttp_send_error(req, HTTP_NOTFOUND, nullptr);
    return;
  }
  if (route.quick) {
    http_quick_enter(req);
    {
      // A handler may give what libevent hands it to free().
      http_user_blocks user;
      route.cb(req, route.arg);
    }
    http_quick_leave();
    // Found again: the handler's reply may have ended the connection.
    auto still = loop->conns.find(evcon);
    if (still != loop->conns.end()) http_conn_replying(still->second);
    return;
  }
  if (it == loop->conns.end()) {
    // Without its connection's close callback the loop could not tell when
    // the request is freed.
    OS_LOG_E("request on a connection the loop does not hold");
    evhttp_send_error(req, HTTP_SERVUNAVAIL, nullptr);
    return;
  }
  http_conn *conn = it->second;
  auto *job = new (std::nothrow) http_job;
  std::shared_ptr<http_link> link;
  bool queued = false;
  if (job != nullptr) {
    try {
      link = std::make_shared<http_link>();
      link->fd = bufferevent_getfd(evhttp_connection_get_bufferevent(evcon));
      job->req = req;
      job->serial = ++loop->next_serial;
      job->route = route;
      job->loop = loop;
      job->loop_svr = loop->svr;
      job->pool = loop->svr->pool.get();
      job->link = link;
      job->arrived = std::chrono::steady_clock::now();
      job->cmd_type = static_cast<int32_t>(evhttp_request_get_command(req));
      const struct evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
      const char *query = uri != nullptr ? evhttp_uri_get_query(uri) : nullptr;
      if (query != nullptr) {
        job->query = query;
        job->has_query = true;
      }
      char *host = nullptr;
      ev_uint16_t port = 0;
      evhttp_connection_get_peer(evcon, &host, &port);
      if (host != nullptr) job->remote_host = host;
      job->remote_port = port;
      struct evbuffer *in = evhttp_request_get_input_buffer(req);
      job->body_len = in != nullptr ? evbuffer_get_length(in) : 0;
      if (job->body_len > 0) job->body = http_memory_pullup(in);
      if (job->body_len > 0 && job->body == nullptr) throw std::bad_alloc();
      conn->jobs.push_back(job->serial);
      try {
        loop->pending.emplace(job->serial, http_pending{req, conn, link});
      } catch (...) {
        conn->jobs.pop_back();
        throw;
      }
      queued = true;
    } catch (...) {
    }
  }
  if (!queued) {
    OS_LOG_E("job == NULL");
    delete job;
    evhttp_send_error(req, HTTP_SERVUNAVAIL, nullptr);
    return;
  }
  if (!http_pool_push(loop->svr->pool.get(), job)) {
    // The server stops: its workers are gone before its loops.
    forget_job(loop->pending.at(job->serial), job->serial);
    loop->pending.erase(job->serial);
    delete job;
    evhttp_send_error(req, HTTP_SERVUNAVAIL, nullptr);
  }
}

// The loop of each listener, for the accept error callback, whose user value
// belongs to evhttp.
std::mutex s_listeners_lock;
// Never destroyed: loops may still run while the process exits.
auto &s_listeners = *new std::unordered_map<struct evconnlistener *, http_loop *>;

void loop_main(http_loop *loop) {
  http_memory_loop_start();
  event_base_loop(loop->base, EVLOOP_NO_EXIT_ON_EMPTY);
  http_memory_loop_end();
}

void loop_free(http_loop *loop) {
  if (loop->listener != nullptr) {
    std::lock_guard lock(s_listeners_lock);
    s_listeners.erase(loop->listener);
  }
  // Freeing the HTTP object frees its connections and its listener, which was
  // made without close-on-free: the shared socket stays open for the others.
  if (loop->httpd != nullptr) evhttp_free(loop->httpd);
  http_heads_forget(loop);
  if (loop->accepted != nullptr) {
    bufferevent_decref(loop->accepted);
    http_conns_unsettled();
    loop->unclosed++;
  }
  for (struct event *ev : {loop->resume, loop->starved, loop->mail, loop->settle})
    if (ev != nullptr) event_free(ev);
  // Runs what libevent still has to close.
  if (loop->base != nullptr) event_base_free(loop->base);
  http_conns_closed(loop->unclosed, loop->unclosed_going);
  if (loop->slot) http_slot_give();
  delete loop;
}

}  // namespace

void http_loop_unclosed(http_loop *loop, bool going) {
  http_conns_unsettled();
  loop->unclosed++;
  if (going) loop->unclosed_going++;
  if (!evtimer_pending(loop->settle, nullptr)) {
    struct timeval now = {0, 0};
    evtimer_add(loop->settle, &now);
  }
}

void http_loop_conn_gone(http_loop *loop, http_conn *conn) {
  auto &pending = loop->pending;
  for (uint64_t serial : conn->jobs) {
    auto it = pending.find(serial);
    if (it == pending.end()) continue;
    {
      std::lock_guard lock(it->second.link->lock);
      it->second.link->gone = true;
      it->second.link->fd = -1;
    }
    // A request libevent took off its failed connection outlives it, and is
    // freed by the answer; one still on it goes with the connection.
    if (evhttp_request_get_connection(it->second.req) == nullptr)
      it->second.conn = nullptr;
    else
      pending.erase(it);
  }
}

// Runs on the loop's thread when accept fails.
static void loop_accept_failed(struct evconnlistener *lev, void *) {
  int err = EVUTIL_SOCKET_ERROR();
  http_loop *loop = nullptr;
  {
    std::lock_guard lock(s_listeners_lock);
    auto it = s_listeners.find(lev);
    if (it != s_listeners.end()) loop = it->second;
  }
  if (loop != nullptr) http_conn_accept_failed(loop, err);
}

http_loop *http_loop_start(http_svr *svr) {
  auto *loop = new (std::nothrow) http_loop;
  if (loop == nullptr) {
    OS_LOG_F("svr_child == NULL");
    return nullptr;
  }
  loop->svr = svr;
  // No epoll change list: it applies a connection's removal only at the next
  // wait, after libevent has closed the socket. Were the socket still open
  // elsewhere then (a process forked meanwhile holds a copy until its exec),
  // the removal would go to whatever socket another loop opened under the
  // same number, and the old one would stay in this loop's epoll set.
  loop->base = event_base_new();
  if (loop->base == nullptr) {
    OS_LOG_E("base == NULL");
    loop_free(loop);
    return nullptr;
  }
  loop->httpd = evhttp_new(loop->base);
  if (loop->httpd == nullptr) {
    OS_LOG_E("httpd == NULL");
    loop_free(loop);
    return nullptr;
  }
  loop->resume = event_new(loop->base, -1, 0, loop_resume, loop);
  loop->starved = evtimer_new(loop->base, loop_starved_end, loop);
  loop->mail = event_new(loop->base, -1, 0, loop_mail, loop);
  loop->settle = evtimer_new(loop->base, loop_settle, loop);
  // evhttp_accept_socket_with_handle would close the shared socket when this
  // loop ends, so the listener is made here without close-on-free. Accepted
  // connections are close-on-exec: a program we start must never hold a
  // client's connection open after we closed it. It accepts once the
  // server's routes are set (http_loop_accept): a client served before
  // would get 404 from a route that is about to exist.
  loop->listener =
      evconnlistener_new(loop->base, nullptr, nullptr, LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_DISABLED, 0, svr->socket->sfd);
  struct evhttp_bound_socket *handle = nullptr;
  if (loop->listener != nullptr && loop->resume != nullptr && loop->starved != nullptr && loop->mail != nullptr &&
      loop->settle != nullptr)
    handle = evhttp_bind_listener(loop->httpd, loop->listener);
  if (handle == nullptr) {
    OS_LOG_E("handle == NULL");
    if (loop->listener != nullptr) evconnlistener_free(loop->listener);
    loop_free(loop);
    return nullptr;
  }
  try {
    std::lock_guard lock(s_listeners_lock);
    s_listeners[loop->listener] = loop;
  } catch (...) {
    OS_LOG_E("s_listeners full");
  }
  evconnlistener_set_error_cb(loop->listener, loop_accept_failed);
  evhttp_set_bevcb(loop->httpd, loop_accepted, loop);
  evhttp_set_timeout(loop->httpd, svr->limits.timeout_s);
  evhttp_set_max_body_size(loop->httpd, svr->limits.max_body);
  evhttp_set_max_headers_size(loop->httpd, MAX_HEADERS_SIZE);
  evhttp_set_gencb(loop->httpd, loop_request, loop);
  // libevent's own refusal of a CONNECT would leave its connection open.
  evhttp_set_allowed_methods(loop->httpd, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD | EVHTTP_REQ_PUT |
                                              EVHTTP_REQ_DELETE | EVHTTP_REQ_CONNECT);
  try {
    loop->thr = std::thread(loop_main, loop);
  } catch (...) {
    loop_free(loop);
    return nullptr;
  }
  return loop;
}

void http_loop_stop(http_loop *loop) {
  event_base_loopexit(loop->base, nullptr);
  if (loop->thr.joinable()) loop->thr.join();
  loop_free(loop);
}

std::thread::id http_loop_thread(http_loop *loop) {
  return loop->thr.get_id();
}

void http_loop_accept(http_loop *loop) {
  event_active(loop->starved, EV_TIMEOUT, 0);
}

void http_loop_post(http_loop *loop, uint64_t serial, http_answer &&answer) {
  {
    std::lock_guard lock(loop->mail_lock);
    try {
      loop->mails.push_back(http_mail{serial, std::move(answer)});
    } catch (...) {
      OS_LOG_F("mails.push_back failed");
    }
  }
  event_active(loop->mail, EV_TIMEOUT, 0);
}

void http_loop_post_shed(const http_shed &shed) {
  http_loop *loop = shed.loop;
  {
    std::lock_guard lock(loop->mail_lock);
    try {
      loop->sheds.push_back(shed);
    } catch (...) {
      return;  // the connection stays; its deadline ends it
    }
  }
  event_active(loop->mail, EV_TIMEOUT, 0);
}
