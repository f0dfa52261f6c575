#include "http_test_util.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "support/http_load.h"
#include "zovos.h"

namespace {

std::once_flag s_curl_once;

// Called once per piece of the body, so it appends. Returning anything but the full count would
// make curl abort the transfer.
size_t collect_body(char *data, size_t size, size_t n, void *user) {
  static_cast<std::string *>(user)->append(data, size * n);
  return size * n;
}

// curl passes one whole line per call, the status line and the closing blank line included; having
// no colon, those are skipped. "X-A: b\r\n" is stored as {"X-A", "b"}.
size_t collect_header(char *data, size_t size, size_t n, void *user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<http_reply *>(user)->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

}  // namespace

std::string http_reply::header(const std::string &name) const {
  for (const auto &[key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

http_reply http_call(int port, const std::string &method, const std::string &target, const std::string &body) {
  std::call_once(s_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  http_reply reply;
  CURL *curl = curl_easy_init();
  if (curl == nullptr) return reply;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  // An Expect header without a value removes the one curl adds for larger bodies, so the body is
  // sent without waiting for a 100 reply.
  struct curl_slist *headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps only the pointer, so body must outlive the perform call; the explicit size lets
    // zero bytes through.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  CURLcode code = curl_easy_perform(curl);
  // After a failure status stays 0, but body and headers may hold what arrived before it.
  reply.error = code;
  if (code == CURLE_OK) {
    reply.ok = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &reply.local_port);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

int raw_connect(int port) {
  return raw_connect_from(nullptr, port);
}

int raw_connect_from(const char *local, int port) {
  return zovtest::load_connect(port, local);
}

std::string raw_read_all(int fd, int timeout_ms, bool *closed) {
  std::string data;
  *closed = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Recomputed on every pass, so slowly arriving data cannot extend the deadline. Less than a
    // whole millisecond left counts as 0 and ends the read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return data;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // A receive error, such as a reset, counts as closed just like an orderly end.
    if (n <= 0) {
      *closed = true;
      return data;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

std::string raw_exchange(int port, const std::string &bytes, int timeout_ms, bool *closed) {
  *closed = false;
  int fd = raw_connect(port);
  // A failed connection looks like a silent server: "" with *closed false.
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before it has read everything
    sent += static_cast<size_t>(n);
  }
  std::string data = raw_read_all(fd, timeout_ms, closed);
  close(fd);
  return data;
}

void text_handler(struct evhttp_request *req, void *arg) {
  const char *text = static_cast<const char *>(arg);
  http_server_send_reply(req, text, static_cast<int>(strlen(text)), 200, "ok");
}

void echo_handler(struct evhttp_request *req, void *) {
  httpcmd *cmd = http_sever_request_parse(req);
  if (cmd == nullptr) {
    http_server_send_reply(req, "no record", 9, 500, "failed");
    return;
  }
  std::string out = "type=" + std::to_string(cmd->cmd_type) +
                    ";host=" + (cmd->remote_host != nullptr ? cmd->remote_host : "(null)") +
                    ";port=" + std::to_string(cmd->remote_port) + ";len=" + std::to_string(cmd->in_buffer_len) + ";q=";
  bool first = true;
  // A query with a=1 and b=2 comes out as "a:1,b:2".
  for (struct evkeyval *kv = cmd->query.tqh_first; kv != nullptr; kv = kv->next.tqe_next) {
    out += (first ? "" : ",") + std::string(kv->key) + ":" + kv->value;
    first = false;
  }
  out += ";body=";
  if (cmd->in_buffer != nullptr) out.append(reinterpret_cast<const char *>(cmd->in_buffer), cmd->in_buffer_len);
  http_sever_httpcmd_destroy(cmd);
  http_server_send_reply(req, out.data(), static_cast<int>(out.size()), 200, "ok");
}

// inside only grows, so n counts entries so far, handlers that have already left included.
bool gate::wait_inside(int n, int timeout_ms) {
  std::unique_lock lk(lock);
  return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return inside >= n; });
}

int gate::count() {
  std::lock_guard lk(lock);
  return inside;
}

void gate::release() {
  std::lock_guard lk(lock);
  open = true;
  cv.notify_all();
}

void gate_handler(struct evhttp_request *req, void *arg) {
  auto *g = static_cast<gate *>(arg);
  {
    std::unique_lock lk(g->lock);
    g->inside++;
    // Tests and handlers wait on the same cv with different conditions, hence notify_all.
    g->cv.notify_all();
    g->cv.wait(lk, [&] { return g->open; });
  }
  http_server_send_reply(req, "done", 4, 200, "ok");
}

void HttpServerTest::SetUp() {
  ASSERT_EQ(http_server_startup(), 1);
}

void HttpServerTest::TearDown() {
  for (gate &g : gates_) g.release();
  for (intptr_t svr : servers_) EXPECT_EQ(http_server_svr_destroy(svr), 1);
  servers_.clear();
}

intptr_t HttpServerTest::make_server(int timeout, int workers) {
  intptr_t svr = http_server_svr_create(0, timeout, workers);
  // Not fatal: the test runs on and may receive -1.
  EXPECT_NE(svr, -1);
  if (svr != -1) {
    servers_.push_back(svr);
    EXPECT_GT(port_of(svr), 0);
  }
  return svr;
}

// For a server the test destroys itself; TearDown would otherwise destroy it again and expect
// success.
void HttpServerTest::forget(intptr_t svr) {
  servers_.erase(std::remove(servers_.begin(), servers_.end(), svr), servers_.end());
}

gate &HttpServerTest::make_gate() {
  // List elements stay in place, so earlier references survive further gates.
  return gates_.emplace_back();
}
