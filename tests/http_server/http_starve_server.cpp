// A server for the descriptor-shortage test, run as its own process so that
// its descriptor limit can be lowered. Prints "port <n>" once it serves, then
// takes commands on standard input, one per line, answering each:
//   "fill"  opens descriptors until none is left   -> "filled <count>"
//   "free"  closes them again                      -> "freed"
// and ends when its input closes. "/a" answers "a".
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http_server.h"

namespace {

void a_handler(struct evhttp_request *req, void *) {
  http_server_send_reply(req, "a", 1, 200, "ok");
}

}  // namespace

int main() {
  struct rlimit lim = {128, 128};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
  http_server_startup();
  intptr_t svr = http_server_svr_create(0, 30, 3);
  if (svr == -1) return 3;
  http_server_set_cb(svr, "/a", a_handler, nullptr);
  printf("port %d\n", http_server_svr_get_port(svr));
  fflush(stdout);

  std::vector<int> held;
  char line[64];
  while (fgets(line, sizeof(line), stdin) != nullptr) {
    if (strncmp(line, "fill", 4) == 0) {
      for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
      }
      printf("filled %zu\n", held.size());
    } else if (strncmp(line, "free", 4) == 0) {
      for (int fd : held) close(fd);
      held.clear();
      printf("freed\n");
    }
    fflush(stdout);
  }
  for (int fd : held) close(fd);
  http_server_svr_destroy(svr);
  return 0;
}
