/*
 * httpcmd - the command record a route handler makes from a request, and the
 * route handler's shape. Shared by the HTTP server library and every module
 * or plugin that registers routes on it.
 */
#ifndef ZOV_HTTPCMD_H
#define ZOV_HTTPCMD_H

#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A libevent request callback; runs on a worker thread of the server (or on
 * the connection loop for a quick route) and must answer the request exactly
 * once before it returns. */
typedef void (*http_server_cb)(struct evhttp_request *req, void *arg);

/* Made by http_sever_request_parse, freed by http_sever_httpcmd_destroy.
 * Valid until the handler answers the request: remote_host and in_buffer
 * belong to the request and must not be used after the reply. */
typedef struct httpcmd {
  int32_t cmd_type;         /* libevent's method number: 1 GET, 2 POST, ... */
  char *remote_host;        /* peer address text */
  int32_t remote_port;      /* peer port, 0..65535 */
  unsigned char *in_buffer; /* request body, NOT zero-terminated; NULL when empty */
  int32_t in_buffer_len;    /* body length in bytes */
  struct evkeyvalq query;   /* decoded query string; read with evhttp_find_header */
} httpcmd;

#ifdef __cplusplus
}
static_assert(sizeof(void *) != 8 || sizeof(httpcmd) == 56, "httpcmd layout is shared between libraries");
#else
_Static_assert(sizeof(void *) != 8 || sizeof(httpcmd) == 56, "httpcmd layout is shared between libraries");
#endif

#endif
