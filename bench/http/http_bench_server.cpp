// A server for load tests: "/json" answers at once (a quick route, as the
// service's routes that wait on nothing), "/work" answers the same from a
// worker (as routes that wait on a device do), "/slow" holds its worker for
// two seconds first. Prints "port <n>" once it serves and runs until its
// standard input closes.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "http_server.h"

namespace {

const char kReply[] = "{\"ret\":0, \"content\":{}}";

void json_handler(struct evhttp_request *req, void *) {
  httpcmd *cmd = http_sever_request_parse(req);
  http_sever_httpcmd_destroy(cmd);
  http_server_send_reply(req, kReply, sizeof(kReply) - 1, 200, "ok");
}

void slow_handler(struct evhttp_request *req, void *arg) {
  sleep(2);
  json_handler(req, arg);
}

}  // namespace

int main(int argc, char **argv) {
  int workers = argc > 1 ? atoi(argv[1]) : 4;
  int port = argc > 2 ? atoi(argv[2]) : 0;
  http_server_startup();
  intptr_t svr = http_server_svr_create(port, 60, workers);
  if (svr == -1) {
    fprintf(stderr, "cannot create the server\n");
    return 1;
  }
  http_server_set_quick_cb(svr, "/json", json_handler, nullptr);
  http_server_set_cb(svr, "/work", json_handler, nullptr);
  http_server_set_cb(svr, "/slow", slow_handler, nullptr);
  printf("port %d\n", http_server_svr_get_port(svr));
  fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof(buf)) > 0) {
  }
  http_server_svr_destroy(svr);
  return 0;
}
