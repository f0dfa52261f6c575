#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zovos.h"

namespace {

struct Inbox {
  std::mutex m;
  std::vector<std::string> got;
  std::string from_ip;
  int from_port = 0;
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  }
};

void on_read(os_udp_client_t *c, void *u) {
  auto *in = static_cast<Inbox *>(u);
  char buf[4096];
  char ip[16];
  int port;
  int n;
  while ((n = os_udp_client_read(c, buf, sizeof buf, ip, &port)) > 0) {
    std::lock_guard<std::mutex> g(in->m);
    in->got.emplace_back(buf, n);
    in->from_ip = ip;
    in->from_port = port;
  }
}

bool wait_count(Inbox &in, size_t n) {
  for (int i = 0; i < 1000 && in.count() < n; i++) os_sleep(5);
  return in.count() >= n;
}

}  // namespace

TEST(Udp, DatagramsKeepTheirBoundariesAndSender) {
  Inbox ia, ib;
  os_udp_client_t *a = os_udp_client_create();
  os_udp_client_t *b = os_udp_client_create();
  os_udp_client_set_local(a, "127.0.0.1", 0);
  os_udp_client_set_local(b, "127.0.0.1", 0);
  os_udp_client_bind_read(a, on_read, &ia);
  os_udp_client_bind_read(b, on_read, &ib);
  ASSERT_TRUE(os_udp_client_open(a));
  ASSERT_TRUE(os_udp_client_open(b));
  int pa = os_udp_client_get_port(a), pb = os_udp_client_get_port(b);
  EXPECT_EQ(os_udp_client_send(a, "one", 3, "127.0.0.1", pb), 3);
  EXPECT_EQ(os_udp_client_send(a, "second", 6, "127.0.0.1", pb), 6);
  ASSERT_TRUE(wait_count(ib, 2));
  EXPECT_EQ(ib.got[0], "one");
  EXPECT_EQ(ib.got[1], "second");
  EXPECT_EQ(ib.from_ip, "127.0.0.1");
  EXPECT_EQ(ib.from_port, pa);
  EXPECT_EQ(os_udp_client_send(b, "reply", 5, ib.from_ip.c_str(), ib.from_port), 5);
  ASSERT_TRUE(wait_count(ia, 1));
  EXPECT_EQ(ia.got[0], "reply");
  EXPECT_EQ(os_udp_client_send(a, "x", 1, "bad ip", pb), -1);
  os_udp_client_destroy(a);
  os_udp_client_destroy(b);
}

TEST(Udp, ClosedClientCanReopen) {
  Inbox in;
  os_udp_client_t *a = os_udp_client_create();
  os_udp_client_t *s = os_udp_client_create();
  os_udp_client_set_local(a, "127.0.0.1", 0);
  os_udp_client_set_local(s, "127.0.0.1", 0);
  os_udp_client_bind_read(a, on_read, &in);
  ASSERT_TRUE(os_udp_client_open(s));
  ASSERT_TRUE(os_udp_client_open(a));
  EXPECT_FALSE(os_udp_client_open(a));  // already open
  os_udp_client_close(a);
  EXPECT_EQ(os_udp_client_send(a, "x", 1, "127.0.0.1", 9), -1);  // closed
  ASSERT_TRUE(os_udp_client_open(a));
  int pa = os_udp_client_get_port(a);
  os_udp_client_send(s, "again", 5, "127.0.0.1", pa);
  ASSERT_TRUE(wait_count(in, 1));
  EXPECT_EQ(in.got[0], "again");
  os_udp_client_destroy(a);
  os_udp_client_destroy(s);
}

namespace {

int thread_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    n++;
  return n;
}

// True when nothing holds the UDP port any more: a socket without
// SO_REUSEADDR can bind it.
bool port_free(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

struct SelfDestroy {
  std::atomic<bool> done{false};
};

void destroy_on_read(os_udp_client_t *c, void *u) {
  char buf[64];
  char ip[16];
  int port;
  os_udp_client_read(c, buf, sizeof buf, ip, &port);
  os_udp_client_destroy(c);
  static_cast<SelfDestroy *>(u)->done = true;
}

}  // namespace

TEST(Udp, DestroyedFromItsOwnCallbackReleasesThreadAndPort) {
  os_udp_client_t *s = os_udp_client_create();
  os_udp_client_set_local(s, "127.0.0.1", 0);
  ASSERT_TRUE(os_udp_client_open(s));
  const int before = thread_count();
  SelfDestroy state;
  os_udp_client_t *c = os_udp_client_create();
  os_udp_client_set_local(c, "127.0.0.1", 0);
  os_udp_client_bind_read(c, destroy_on_read, &state);
  ASSERT_TRUE(os_udp_client_open(c));
  const int port = os_udp_client_get_port(c);
  EXPECT_FALSE(port_free(port));
  EXPECT_EQ(thread_count(), before + 1);
  // Only one datagram: nothing else would wake the thread afterwards.
  ASSERT_EQ(os_udp_client_send(s, "x", 1, "127.0.0.1", port), 1);
  for (int i = 0; i < 1000 && !(state.done && port_free(port) && thread_count() == before); i++) os_sleep(5);
  EXPECT_TRUE(state.done);
  EXPECT_TRUE(port_free(port));
  EXPECT_EQ(thread_count(), before);
  os_udp_client_destroy(s);
}

namespace {

// The state letter of one of this process's threads ('S' while it sleeps in
// a wait), as the kernel reports it.
char thread_state(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// Destroys its client from the read callback once a close on another thread
// is waiting for the callback's thread to end.
struct DestroyWhileClosed {
  std::atomic<bool> in_callback{false};
  std::atomic<pid_t> closer{0};
  std::atomic<bool> destroyed{false};

  static void on_read(os_udp_client_t *c, void *u) {
    auto *s = static_cast<DestroyWhileClosed *>(u);
    s->in_callback = true;
    while (s->closer == 0 || thread_state(s->closer) != 'S') std::this_thread::yield();
    os_udp_client_destroy(c);
    s->destroyed = true;
  }
};

}  // namespace

// The client's record outlives the close that is joining its thread when the
// thread destroys the client meanwhile: the close frees it as it lets go.
TEST(Udp, DestroyFromItsCallbackWhileAnotherThreadClosesFreesItOnce) {
  os_udp_client_t *sender = os_udp_client_create();
  os_udp_client_set_local(sender, "127.0.0.1", 0);
  ASSERT_TRUE(os_udp_client_open(sender));
  for (int round = 0; round < 200; round++) {
    DestroyWhileClosed st;
    os_udp_client_t *c = os_udp_client_create();
    os_udp_client_set_local(c, "127.0.0.1", 0);
    os_udp_client_bind_read(c, DestroyWhileClosed::on_read, &st);
    ASSERT_TRUE(os_udp_client_open(c));
    ASSERT_EQ(os_udp_client_send(sender, "x", 1, "127.0.0.1", os_udp_client_get_port(c)), 1);
    for (int i = 0; i < 1000 && !st.in_callback; i++) os_sleep(5);
    ASSERT_TRUE(st.in_callback);
    std::thread closer([&] {
      st.closer = pid_t(gettid());
      os_udp_client_close(c);
    });
    closer.join();
    EXPECT_TRUE(st.destroyed) << "round " << round;
  }
  os_udp_client_destroy(sender);
}
