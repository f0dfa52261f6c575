// Command records made from requests, and replies.
#include <event2/buffer.h>
#include <stdlib.h>
#include <string.h>

#include "http_server_internal.h"
#include "zovos.h"

// The record owns only its query list. remote_host and in_buffer are borrowed from the job, or
// from the request and its connection, so they must not be used once those are gone. A query that
// fails to parse is logged, and the record is still returned. The caller ends it with
// http_sever_httpcmd_destroy.
extern "C" httpcmd *http_sever_request_parse(struct evhttp_request *req) {
  if (!s_is_startup) {
    OS_LOG_E("!s_is_startup");
    return nullptr;
  }
  if (req == nullptr) {
    OS_LOG_E("req == NULL");
    return nullptr;
  }
  auto *cmd = static_cast<httpcmd *>(calloc(1, sizeof(httpcmd)));
  if (cmd == nullptr) {
    OS_LOG_F("cmd == NULL");
    return nullptr;
  }
  // An empty libevent list keeps its last pointer on its own first field, which the zeroes of
  // calloc do not give. As that pointer leads back into the record, a plain copy of the struct
  // would still point into the old one.
  cmd->query.tqh_first = nullptr;
  cmd->query.tqh_last = &cmd->query.tqh_first;
  // A worker reads what its loop took from the request; only the loop's own
  // thread reads the request itself.
  if (http_job *job = http_job_of(req)) {
    cmd->cmd_type = job->cmd_type;
    if (job->has_query && evhttp_parse_query_str(job->query.c_str(), &cmd->query) != 0) {
      OS_LOG_E("evhttp_parse_query_str failed");
    }
    // An unknown peer is null, not an empty string, just as in the branch below when the request
    // has no connection.
    cmd->remote_host = job->remote_host.empty() ? nullptr : job->remote_host.data();
    cmd->remote_port = job->remote_port;
    // The body limit keeps the length far below INT32_MAX.
    if (job->body_len > 0) {
      cmd->in_buffer_len = static_cast<int32_t>(job->body_len);
      cmd->in_buffer = job->body;
    }
    return cmd;
  }
  // Without a job, only a request whose handler is running here may be read. The query list is
  // still empty, so free alone is enough.
  if (!http_quick_of(req)) {
    OS_LOG_E("request parsed outside its handler");
    free(cmd);
    return nullptr;
  }
  cmd->cmd_type = static_cast<int32_t>(evhttp_request_get_command(req));

  const struct evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
  const char *query = uri != nullptr ? evhttp_uri_get_query(uri) : nullptr;
  if (query != nullptr && evhttp_parse_query_str(query, &cmd->query) != 0) {
    OS_LOG_E("evhttp_parse_query_str failed");
  }

  struct evhttp_connection *con = evhttp_request_get_connection(req);
  if (con != nullptr) {
    char *host = nullptr;
    ev_uint16_t port = 0;
    evhttp_connection_get_peer(con, &host, &port);
    // The host string stays the connection's, so the record must not free it.
    cmd->remote_host = host;
    cmd->remote_port = port;
  }

  struct evbuffer *in = evhttp_request_get_input_buffer(req);
  if (in != nullptr && evbuffer_get_length(in) > 0) {
    cmd->in_buffer_len = static_cast<int32_t>(evbuffer_get_length(in));
    cmd->in_buffer = http_memory_pullup(in);
  }
  return cmd;
}

// Clears the query pairs before the record, since the head of their list lies inside it. The
// borrowed host and body are left to their owners, and null counts as done.
extern "C" int http_sever_httpcmd_destroy(httpcmd *cmd) {
  if (!s_is_startup) {
    OS_LOG_E("!s_is_startup");
    return 0;
  }
  if (cmd == nullptr) return 1;
  evhttp_clear_headers(&cmd->query);
  free(cmd);
  return 1;
}

// One CR or LF is enough: "OK\nX: 1" is caught as surely as a full line end. The text must not be
// null, so callers check that first.
static bool has_line_break(const char *text) {
  return strpbrk(text, "\r\n") != nullptr;
}

// A worker's reply is packed into an answer and posted to the loop; a quick handler's is written
// at once. For a job, 1 means the answer was posted, not that the client has it.
extern "C" int http_server_send_reply(struct evhttp_request *req, const char *buf, int len, int code,
                                      const char *reason) {
  if (!s_is_startup) {
    OS_LOG_E("!s_is_startup");
    return 0;
  }
  if (req == nullptr) {
    OS_LOG_E("req == NULL");
    return 0;
  }
  // A null buf with len 0 passes and gives an empty body; a null buf with len 5 is refused.
  if (len < 0 || (buf == nullptr && len > 0)) {
    OS_LOG_E("buf == NULL || len < 0");
    return 0;
  }
  // The status line is written as given: a reason with a line break would
  // let the caller's text become headers.
  if (code < 100 || code > 599 || (reason != nullptr && has_line_break(reason))) {
    OS_LOG_E("bad status %d or reason", code);
    return 0;
  }
  http_job *job = http_job_of(req);
  if (job != nullptr) {
    if (job->answered) {
      OS_LOG_E("request answered twice");
      return 0;
    }
    // The connection belongs to its loop's thread: the loop writes the reply.
    http_answer a;
    try {
      a.code = code;
      // A null reason and an empty one both leave a.reason empty; the flag lets the loop tell them
      // apart.
      a.has_reason = reason != nullptr;
      if (reason != nullptr) a.reason = reason;
      // Copied, because the loop writes the reply later, when the caller's buffer may be gone.
      if (len > 0) a.body.assign(buf, static_cast<size_t>(len));
      a.headers = std::move(job->headers);
      for (const auto &h : k_reply_headers) a.headers.emplace_back(h.first, h.second);
      a.sent = std::move(job->sent);
    } catch (...) {
      OS_LOG_E("reply of %d bytes not made", len);
      return 0;
    }
    // Set only once the answer is complete, so a failure above leaves the job open to another
    // reply. From here on a second reply, a further header or a sent notice is refused.
    job->answered = true;
    // Given back before the client can have the answer: its next request
    // must find the share free.
    http_job_release_peer(job);
    http_loop_post(job->loop, job->serial, std::move(a));
    return 1;
  }
  // Anywhere else than the thread that runs the request's handler, the
  // request may be answered or freed already.
  if (!http_quick_take(req)) {
    OS_LOG_E("reply outside its request's handler, or a second one");
    return 0;
  }
  return http_reply_now(req, code, reason, buf, len) ? 1 : 0;
}

// Writes to the request directly, so it must run on the thread that owns the connection. The body
// is copied into its buffer before any header is added: a false return leaves the request's
// headers untouched and nothing sent.
bool http_reply_now(struct evhttp_request *req, int code, const char *reason, const char *buf, int len) {
  struct evbuffer *ev_buf = evbuffer_new();
  if (ev_buf == nullptr) {
    OS_LOG_E("ev_buf == NULL");
    return false;
  }
  if (len > 0 && evbuffer_add(ev_buf, buf, static_cast<size_t>(len)) != 0) {
    OS_LOG_E("evbuffer_add failed");
    evbuffer_free(ev_buf);
    return false;
  }
  struct evkeyvalq *headers = evhttp_request_get_output_headers(req);
  for (const auto &h : k_reply_headers) evhttp_add_header(headers, h.first, h.second);
  evhttp_send_reply(req, code, reason, ev_buf);
  evbuffer_free(ev_buf);
  return true;
}

// Works only for requests that have a job, once for each, and before the reply, because
// http_server_send_reply moves the notice into the answer. On 0 the callback was not registered,
// so arg remains the caller's to deal with.
extern "C" int http_server_on_reply_sent(struct evhttp_request *req, void (*cb)(void *arg, int sent), void *arg) {
  if (cb == nullptr) {
    OS_LOG_E("cb == NULL");
    return 0;
  }
  http_job *job = http_job_of(req);
  if (job == nullptr || job->answered || job->sent != nullptr) {
    OS_LOG_E("reply notice outside its request's handler, after its reply, or a second one");
    return 0;
  }
  try {
    job->sent = std::make_unique<http_sent_notice>(cb, arg);
  } catch (...) {
    OS_LOG_E("reply notice not made");
    return 0;
  }
  return 1;
}

extern "C" int http_server_add_header(struct evhttp_request *req, const char *key, const char *value) {
  if (req == nullptr) {
    OS_LOG_E("req == NULL");
    return 0;
  }
  if (key == nullptr) {
    OS_LOG_E("key == NULL");
    return 0;
  }
  if (value == nullptr) {
    OS_LOG_E("value == NULL");
    return 0;
  }
  // Done before the two paths part, since the job path merely stores the text for later. A value
  // such as "a\r\nB: c" would otherwise reach the client as two headers.
  if (has_line_break(key) || has_line_break(value)) {
    OS_LOG_E("header %s would break the reply's head", key);
    return 0;
  }
  if (http_job *job = http_job_of(req)) {
    if (job->answered) {
      OS_LOG_E("header %s after the reply", key);
      return 0;
    }
    try {
      // Appended, never replaced: the same key added twice gives two entries, which stay with the
      // job until its reply takes them.
      job->headers.emplace_back(key, value);
    } catch (...) {
      OS_LOG_E("header %s not kept", key);
      return 0;
    }
    return 1;
  }
  if (!http_quick_of(req)) {
    OS_LOG_E("header added outside its request's handler");
    return 0;
  }
  // libevent refuses names and values that would end the header early.
  if (evhttp_add_header(evhttp_request_get_output_headers(req), key, value) != 0) {
    OS_LOG_E("evhttp_add_header(%s) failed", key);
    return 0;
  }
  return 1;
}
