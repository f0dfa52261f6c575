// A server for the tests of descriptor and memory shortage, run as its own
// process so that its limits can be lowered and its memory measured.
// Arguments, all optional: the soft and the hard descriptor limit (128 and
// the soft one), the body budget in bytes (the library's default), "cpu0"
// to run on the first processor only, and "two" for a second server on a
// port of its own, with the same routes, as the service runs its port and
// the parking listener's, and the number of workers of each server (3; the
// service runs 20 on each). Prints "port <n>" ("port <n> <second>") once it
// serves, then
// takes commands on standard input, one per line, answering each:
//   "fill"  opens descriptors until none is left   -> "filled <count>"
//   "free"  closes them again                      -> "freed"
//   "inside"  the requests "/hold" holds          -> "inside <count>"
//   "release" lets the requests on "/hold" answer  -> "released"
//   "idle <ms>"  http_server_set_memory_idle(ms)   -> "idle <result>"
//   "trims"  how often the allocator was asked to give back all it keeps
//            free (malloc_trim, or the sanitizers' purge), which holds
//            each of its arenas while it walks it -> "trims <count>"
// and ends when its input closes. "/a" answers "a", "/b" "b<bytes of the
// body>", "/hold" "held" once released, "/probe" reads one byte past the
// end of its X-Probe header's value, a block libevent made on a loop (the
// sanitizer's report ends the process).
// In its environment, HTTP_STARVE_AS_ROOM_MB=<n> limits its address space
// to what it holds once started plus n MiB before its servers start,
// HTTP_STARVE_TIMEOUT_S=<s> sets its servers' time-out (30 s) and
// HTTP_STARVE_HEAD_MS=<ms> their head deadline.
#include <dlfcn.h>
#include <event2/http.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.h"

namespace {

std::atomic<int> s_trims{0};

}  // namespace

// Counted, and passed on to the allocator's own: this program's
// definitions come before the C library's and the sanitizers' for the
// server library too.
extern "C" int malloc_trim(size_t pad) noexcept {
  s_trims++;
  static auto *next = reinterpret_cast<int (*)(size_t)>(dlsym(RTLD_NEXT, "malloc_trim"));
  return next != nullptr ? next(pad) : 0;
}

extern "C" void __sanitizer_purge_allocator() {
  s_trims++;
  static auto *next = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "__sanitizer_purge_allocator"));
  if (next != nullptr) next();
}

namespace {

void a_handler(struct evhttp_request *req, void *) {
  http_server_send_reply(req, "a", 1, 200, "ok");
}

void b_handler(struct evhttp_request *req, void *) {
  httpcmd *cmd = http_sever_request_parse(req);
  std::string text = "b" + std::to_string(cmd != nullptr ? cmd->in_buffer_len : -1);
  http_sever_httpcmd_destroy(cmd);
  http_server_send_reply(req, text.data(), static_cast<int>(text.size()), 200, "ok");
}

void probe_handler(struct evhttp_request *req, void *) {
  const char *value = evhttp_find_header(evhttp_request_get_input_headers(req), "X-Probe");
  if (value == nullptr) {
    http_server_send_reply(req, "none", 4, 400, "Bad Request");
    return;
  }
  // One byte past the block's end: its own '\0' is the last of it.
  const volatile char *past = value + strlen(value) + 1;
  char c = *past;
  http_server_send_reply(req, &c, 1, 200, "ok");
}

// The process's address space now, in bytes; 0 when unknown.
unsigned long long address_space() {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (fgets(line, sizeof(line), f) != nullptr)
    if (sscanf(line, "VmSize: %llu kB", &kb) == 1) break;
  fclose(f);
  return kb * 1024;
}

std::mutex s_hold_lock;
std::condition_variable s_hold_cv;
bool s_released = false;
int s_inside = 0;

void hold_handler(struct evhttp_request *req, void *) {
  {
    std::unique_lock lock(s_hold_lock);
    s_inside++;
    s_hold_cv.wait(lock, [] { return s_released; });
  }
  http_server_send_reply(req, "held", 4, 200, "ok");
}

}  // namespace

int main(int argc, char **argv) {
  rlim_t soft = argc > 1 ? strtoull(argv[1], nullptr, 10) : 128;
  rlim_t hard = argc > 2 ? strtoull(argv[2], nullptr, 10) : soft;
  struct rlimit lim = {soft, hard};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
  if (argc > 3 && strcmp(argv[3], "-") != 0 && !http_server_set_body_budget(strtoll(argv[3], nullptr, 10))) return 4;
  if (argc > 4 && strcmp(argv[4], "cpu0") == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) return 5;
  }
  int workers = argc > 6 ? atoi(argv[6]) : 3;
  http_server_startup();
  if (const char *room = getenv("HTTP_STARVE_AS_ROOM_MB")) {
    unsigned long long now = address_space();
    struct rlimit as = {now + strtoull(room, nullptr, 10) * 1024 * 1024, RLIM_INFINITY};
    if (now == 0 || setrlimit(RLIMIT_AS, &as) != 0) return 6;
  }
  // The servers' time-out in seconds (30 by default), which is also their
  // request deadline.
  int timeout_s = 30;
  if (const char *s = getenv("HTTP_STARVE_TIMEOUT_S")) timeout_s = atoi(s);
  // The head deadline of the servers made next; never above their time-out.
  if (const char *head_ms = getenv("HTTP_STARVE_HEAD_MS")) {
    if (!http_server_set_head_deadline(atoi(head_ms))) return 7;
  }
  intptr_t svr = http_server_svr_create(0, timeout_s, workers);
  if (svr == -1) return 3;
  intptr_t second = 0;
  if (argc > 5 && strcmp(argv[5], "two") == 0 && (second = http_server_svr_create(0, timeout_s, workers)) == -1)
    return 3;
  for (intptr_t s : {svr, second}) {
    if (s == 0) continue;
    http_server_set_cb(s, "/a", a_handler, nullptr);
    http_server_set_cb(s, "/b", b_handler, nullptr);
    http_server_set_cb(s, "/hold", hold_handler, nullptr);
    http_server_set_cb(s, "/probe", probe_handler, nullptr);
  }
  if (second != 0)
    printf("port %d %d\n", http_server_svr_get_port(svr), http_server_svr_get_port(second));
  else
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
    } else if (strncmp(line, "inside", 6) == 0) {
      std::lock_guard lock(s_hold_lock);
      printf("inside %d\n", s_inside);
    } else if (strncmp(line, "idle ", 5) == 0) {
      printf("idle %d\n", http_server_set_memory_idle(atoi(line + 5)));
    } else if (strncmp(line, "trims", 5) == 0) {
      printf("trims %d\n", s_trims.load());
    } else if (strncmp(line, "release", 7) == 0) {
      {
        std::lock_guard lock(s_hold_lock);
        s_released = true;
      }
      s_hold_cv.notify_all();
      printf("released\n");
    }
    fflush(stdout);
  }
  for (int fd : held) close(fd);
  {
    std::lock_guard lock(s_hold_lock);
    s_released = true;
  }
  s_hold_cv.notify_all();
  if (second != 0) http_server_svr_destroy(second);
  http_server_svr_destroy(svr);
  return 0;
}
