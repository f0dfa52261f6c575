// Command records made from requests, and replies.
#include <event2/buffer.h>
#include <stdlib.h>
#include <string.h>

#include "http_server_internal.h"
#include "zovos.h"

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
  cmd->query.tqh_first = nullptr;
  cmd->query.tqh_last = &cmd->query.tqh_first;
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
    cmd->remote_host = host;
    cmd->remote_port = port;
  }

  // The body limit keeps the length far below INT32_MAX.
  struct evbuffer *in = evhttp_request_get_input_buffer(req);
  if (in != nullptr && evbuffer_get_length(in) > 0) {
    cmd->in_buffer_len = static_cast<int32_t>(evbuffer_get_length(in));
    cmd->in_buffer = evbuffer_pullup(in, -1);
  }
  return cmd;
}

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

static bool has_line_break(const char *text) {
  return strpbrk(text, "\r\n") != nullptr;
}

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
  struct evbuffer *ev_buf = evbuffer_new();
  if (ev_buf == nullptr) {
    OS_LOG_E("ev_buf == NULL");
    return 0;
  }
  if (len > 0 && evbuffer_add(ev_buf, buf, static_cast<size_t>(len)) != 0) {
    OS_LOG_E("evbuffer_add failed");
    evbuffer_free(ev_buf);
    return 0;
  }
  http_job *job = http_job_of(req);
  if (job != nullptr && job->answered) {
    OS_LOG_E("request answered twice");
    evbuffer_free(ev_buf);
    return 0;
  }
  struct evkeyvalq *headers = evhttp_request_get_output_headers(req);
  evhttp_add_header(headers, "Server", "libevent http server 1.0");
  evhttp_add_header(headers, "Content-Type", "text/plain; charset=UTF-8");
  evhttp_add_header(headers, "Connection", "close");
  if (job != nullptr) {
    // The connection belongs to its loop's thread: the loop writes the reply.
    job->answered = true;
    // Given back before the client can have the answer: its next request
    // must find the share free.
    http_job_release_peer(job);
    http_loop_post(job->loop, req, code, reason, ev_buf);
    return 1;
  }
  evhttp_send_reply(req, code, reason, ev_buf);
  evbuffer_free(ev_buf);
  return 1;
}

extern "C" int http_server_add_header(struct evhttp_request *req, const char *key, const char *value) {
  if (req == nullptr) {
    OS_LOG_E("req == NULL");
    return 0;
  }
  struct evkeyvalq *headers = evhttp_request_get_output_headers(req);
  if (headers == nullptr) {
    OS_LOG_E("req->output_headers == NULL");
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
  // libevent refuses names and values that would end the header early.
  if (evhttp_add_header(headers, key, value) != 0) {
    OS_LOG_E("evhttp_add_header(%s) failed", key);
    return 0;
  }
  return 1;
}
