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

// A request handed from its connection loop to the workers.
struct http_job {
  struct evhttp_request *req = nullptr;
  http_route route;
  http_loop *loop = nullptr;
  http_svr *loop_svr = nullptr;  // the server of the loop
  http_pool *pool = nullptr;
  int fd = -1;
  std::chrono::steady_clock::time_point arrived;
  // Touched only by the worker that runs the job.
  std::thread::id worker;
  bool answered = false;
  std::string peer;
  // The peer's class and the device within it (a controller, a platform),
  // a zero between them; the key of the device's share.
  std::string peer_device;
  // When the handler took its share.
  std::chrono::steady_clock::time_point peer_since;
};

/* ---- connection loops (http_server_loop.cpp) ---------------------------- */

// A loop accepting on svr's socket, started; null (logged) when it cannot.
http_loop *http_loop_start(http_svr *svr);
// Ends the loop's thread and frees it with its connections.
void http_loop_stop(http_loop *loop);
std::thread::id http_loop_thread(http_loop *loop);
// Hands the loop the answer to one of its requests: body null closes the
// connection without a reply. Takes body; callable from any thread.
void http_loop_post(http_loop *loop, struct evhttp_request *req, int code, const char *reason, struct evbuffer *body);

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

extern std::atomic<bool> s_is_startup;

#endif
