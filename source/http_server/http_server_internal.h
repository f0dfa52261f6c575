/* State shared by the source files of the HTTP server library. */
#ifndef ZOV_HTTP_SERVER_INTERNAL_H
#define ZOV_HTTP_SERVER_INTERNAL_H

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http_server.h"

struct http_loop;
struct http_pool;

struct http_route {
  http_server_cb cb = nullptr;
  void *arg = nullptr;
  bool quick = false;  // runs on the connection loop, not on a worker
};

// One table per port: every server on the port dispatches through it, so a
// route set through one server is served by the workers of all of them.
struct http_routes {
  std::shared_mutex lock;
  std::unordered_map<std::string, http_route> paths;
  http_route general;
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

 private:
  std::mutex lock_;
  std::unordered_map<uint32_t, int> counts_;
};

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
};

// The headers every reply of a route ends with, after those its handler
// added.
inline constexpr std::pair<const char *, const char *> k_reply_headers[] = {
    {"Server", "libevent http server 1.0"},
    {"Content-Type", "text/plain; charset=UTF-8"},
    {"Connection", "close"},
};

/* ---- connection loops (http_server_loop.cpp) ---------------------------- */

// A loop accepting on svr's socket, started; null (logged) when it cannot.
http_loop *http_loop_start(http_svr *svr);
// Ends the loop's thread and frees it with its connections.
void http_loop_stop(http_loop *loop);
std::thread::id http_loop_thread(http_loop *loop);
// Hands the loop the answer to its request serial; callable from any thread.
// An answer for a request the loop no longer holds (answered, or freed with
// its connection) is dropped.
void http_loop_post(http_loop *loop, uint64_t serial, http_answer &&answer);

/* ---- workers (http_server_pool.cpp) ------------------------------------- */

// An empty pool (no workers yet), or null.
std::shared_ptr<http_pool> http_pool_new();
// Starts count workers of svr in the pool; returns how many started.
int http_pool_add_workers(http_pool *pool, http_svr *svr, int count);
// Ends svr's workers (running handlers finish first), drops the queued
// requests of svr's loops and waits until no worker runs one of them.
void http_pool_remove_server(http_pool *pool, http_svr *svr);
bool http_pool_is_own_thread(http_pool *pool);
// Queues a request for the first free worker; on the loop's thread.
void http_pool_push(http_pool *pool, http_job *job);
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
