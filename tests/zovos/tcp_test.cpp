#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/listen_port.h"
#include "zovos.h"

namespace {

// Collects what one side of a link sees.
struct Peer {
  std::mutex m;
  std::condition_variable cv;
  std::string data;
  int connects = 0;
  int disconnects = 0;
  std::atomic<int> in_callback{0};
  std::atomic<bool> overlap{false};
  os_tcp_client_t *client = nullptr;
  bool close_after_first_read = false;

  void enter() {
    if (in_callback.fetch_add(1) != 0) overlap = true;
  }
  void leave() { in_callback.fetch_sub(1); }

  template <class Pred>
  bool wait(Pred p, int ms = 5000) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), p);
  }
};

void on_connect(os_tcp_client_t *, void *u) {
  auto *p = static_cast<Peer *>(u);
  p->enter();
  {
    std::lock_guard<std::mutex> g(p->m);
    p->connects++;
  }
  p->cv.notify_all();
  p->leave();
}

void on_disconnect(os_tcp_client_t *, void *u) {
  auto *p = static_cast<Peer *>(u);
  p->enter();
  {
    std::lock_guard<std::mutex> g(p->m);
    p->disconnects++;
  }
  p->cv.notify_all();
  p->leave();
}

void on_read(os_tcp_client_t *c, void *u) {
  auto *p = static_cast<Peer *>(u);
  p->enter();
  char buf[1000];
  int n;
  while ((n = os_tcp_client_read(c, buf, sizeof buf)) > 0) {
    std::lock_guard<std::mutex> g(p->m);
    p->data.append(buf, n);
  }
  p->cv.notify_all();
  p->leave();
}

void bind_all(os_tcp_client_t *c, Peer *p) {
  os_tcp_client_bind_connect(c, on_connect, p);
  os_tcp_client_bind_disconnect(c, on_disconnect, p);
  os_tcp_client_bind_read(c, on_read, p);
}

// A server that keeps every accepted connection in `accepted`.
struct Server {
  os_tcp_server_t *srv = nullptr;
  std::mutex m;
  std::vector<std::pair<os_tcp_client_t *, Peer *>> accepted;
  std::condition_variable cv;
  int port = 0;

  static void on_accept(os_tcp_server_t *, os_tcp_client_t *c, void *u) {
    auto *s = static_cast<Server *>(u);
    auto *p = new Peer;
    p->client = c;
    bind_all(c, p);
    os_tcp_client_open(c, -1);
    std::lock_guard<std::mutex> g(s->m);
    s->accepted.push_back({c, p});
    s->cv.notify_all();
  }
  Server() {
    srv = os_tcp_server_create();
    os_tcp_server_set_local(srv, "127.0.0.1", 0);
    os_tcp_server_bind_accept(srv, on_accept, this);
    EXPECT_TRUE(os_tcp_server_open(srv));
    port = os_tcp_server_get_port(srv);
  }
  Peer *wait_peer(size_t i) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return accepted.size() > i; });
    return accepted.size() > i ? accepted[i].second : nullptr;
  }
  ~Server() {
    os_tcp_server_destroy(srv);
    for (auto &[c, p] : accepted) {
      os_tcp_client_destroy(c);
      delete p;
    }
  }
};

}  // namespace

TEST(Tcp, ConnectSendReceiveBothWays) {
  Server s;
  ASSERT_GT(s.port, 0);
  Peer cp;
  os_tcp_client_t *c = os_tcp_client_create();
  bind_all(c, &cp);
  ASSERT_TRUE(os_tcp_client_set_remote(c, "127.0.0.1", s.port));
  ASSERT_TRUE(os_tcp_client_open(c, -1));
  ASSERT_TRUE(cp.wait([&] { return cp.connects == 1; }));
  EXPECT_TRUE(os_tcp_client_is_connected(c));
  Peer *sp = s.wait_peer(0);
  ASSERT_NE(sp, nullptr);

  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(os_tcp_client_send(c, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  ASSERT_TRUE(sp->wait([&] { return sp->data.size() == big.size(); }));
  EXPECT_EQ(sp->data, big);

  EXPECT_EQ(os_tcp_client_send(sp->client, "pong", 4), 4);
  ASSERT_TRUE(cp.wait([&] { return cp.data == "pong"; }));
  char ip[16];
  int port = 0;
  os_tcp_client_get_peer(sp->client, ip, &port);
  EXPECT_STREQ(ip, "127.0.0.1");

  os_tcp_client_destroy(c);  // the server side sees the link end
  EXPECT_TRUE(sp->wait([&] { return sp->disconnects == 1; }));
  EXPECT_FALSE(cp.overlap.load());
  EXPECT_FALSE(sp->overlap.load());
  EXPECT_EQ(cp.disconnects, 0);  // closing our own side calls nothing
}

TEST(Tcp, FailedConnectIsReportedAsDisconnect) {
  // Nothing listens there.
  int port = zovtest::listen_port();

  Peer cp;
  os_tcp_client_t *c = os_tcp_client_create();
  bind_all(c, &cp);
  os_tcp_client_set_remote(c, "127.0.0.1", port);
  ASSERT_TRUE(os_tcp_client_open(c, 1000));
  ASSERT_TRUE(cp.wait([&] { return cp.disconnects == 1; }));
  EXPECT_EQ(cp.connects, 0);
  EXPECT_LT(os_tcp_client_send(c, "x", 1), 1);
  os_tcp_client_destroy(c);
}

TEST(Tcp, PeerVanishingMidStreamEndsTheLinkOnce) {
  Server s;
  Peer cp;
  os_tcp_client_t *c = os_tcp_client_create();
  bind_all(c, &cp);
  os_tcp_client_set_remote(c, "127.0.0.1", s.port);
  os_tcp_client_open(c, -1);
  Peer *sp = s.wait_peer(0);
  ASSERT_NE(sp, nullptr);
  ASSERT_TRUE(cp.wait([&] { return cp.connects == 1; }));
  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::string chunk(4096, 'z');
    while (!done && os_tcp_client_send(sp->client, chunk.data(), 4096) == 4096) {
    }
  });
  os_sleep(20);
  os_tcp_client_close(sp->client);  // the server drops the link under the client's feet
  ASSERT_TRUE(cp.wait([&] { return cp.disconnects == 1; }));
  done = true;
  sender.join();
  os_sleep(20);
  EXPECT_EQ(cp.disconnects, 1);
  EXPECT_FALSE(os_tcp_client_is_connected(c));
  EXPECT_LT(os_tcp_client_send(c, "x", 1), 1);

  // The same client object connects again.
  ASSERT_TRUE(os_tcp_client_open(c, -1));
  ASSERT_TRUE(cp.wait([&] { return cp.connects == 2; }));
  os_tcp_client_destroy(c);
  EXPECT_FALSE(cp.overlap.load());
}

TEST(Tcp, SendsFromManyThreadsDoNotInterleave) {
  Server s;
  Peer cp;
  os_tcp_client_t *c = os_tcp_client_create();
  bind_all(c, &cp);
  os_tcp_client_set_remote(c, "127.0.0.1", s.port);
  os_tcp_client_open(c, -1);
  ASSERT_TRUE(cp.wait([&] { return cp.connects == 1; }));
  Peer *sp = s.wait_peer(0);
  ASSERT_NE(sp, nullptr);
  const int threads = 6, blocks = 50, size = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      std::string block(size, static_cast<char>('A' + t));
      for (int i = 0; i < blocks; i++) EXPECT_EQ(os_tcp_client_send(c, block.data(), size), size);
    });
  for (auto &t : ts) t.join();
  ASSERT_TRUE(sp->wait([&] { return sp->data.size() == size_t(threads) * blocks * size; }, 10000));
  int per_thread[threads] = {};
  for (size_t off = 0; off < sp->data.size(); off += size) {
    char first = sp->data[off];
    ASSERT_EQ(sp->data.compare(off, size, std::string(size, first)), 0) << "block at " << off << " is mixed";
    per_thread[first - 'A']++;
  }
  for (int t = 0; t < threads; t++) EXPECT_EQ(per_thread[t], blocks);
  os_tcp_client_destroy(c);
}

TEST(Tcp, ReconnectFromInsideDisconnectCallback) {
  struct Re {
    std::atomic<int> connects{0}, disconnects{0};
  } re;
  Server s;
  os_tcp_client_t *c = os_tcp_client_create();
  os_tcp_client_bind_connect(
      c, [](os_tcp_client_t *, void *u) { static_cast<Re *>(u)->connects++; }, &re);
  os_tcp_client_bind_disconnect(
      c,
      [](os_tcp_client_t *cl, void *u) {
        if (++static_cast<Re *>(u)->disconnects < 3) os_tcp_client_open(cl, -1);
      },
      &re);
  os_tcp_client_set_remote(c, "127.0.0.1", s.port);
  os_tcp_client_open(c, -1);
  for (int round = 0; round < 3; round++) {
    Peer *sp = s.wait_peer(round);
    ASSERT_NE(sp, nullptr);
    for (int i = 0; i < 500 && re.connects <= round; i++) os_sleep(5);
    os_tcp_client_close(sp->client);
    for (int i = 0; i < 500 && re.disconnects <= round; i++) os_sleep(5);
  }
  EXPECT_EQ(re.connects.load(), 3);
  EXPECT_EQ(re.disconnects.load(), 3);
  os_tcp_client_destroy(c);
}

TEST(Tcp, ServerHoldsItsPort) {
  Server s;
  os_tcp_server_t *other = os_tcp_server_create();
  os_tcp_server_set_local(other, "127.0.0.1", s.port);
  EXPECT_FALSE(os_tcp_server_open(other));
  os_tcp_server_destroy(other);
  os_tcp_client_t *c = os_tcp_client_create();
  EXPECT_FALSE(os_tcp_client_set_remote(c, "not-an-ip", 80));
  EXPECT_FALSE(os_tcp_client_open(c, -1));  // no remote set
  os_tcp_client_destroy(c);
}

namespace {

// Runs fn on a thread of its own; a call that does not return within ms
// fails the test and ends the process, which could not be torn down with a
// thread stuck in it.
void returns_within(int ms, const std::function<void()> &fn, const char *what) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn, done] {
    fn();
    *done = true;
  });
  for (int waited = 0; !*done && waited < ms; waited += 5) os_sleep(5);
  if (!*done) {
    ADD_FAILURE() << what << " did not return within " << ms << " ms";
    fflush(nullptr);
    std::_Exit(1);
  }
  t.join();
}

// A client whose read callback may close it from the client's own thread,
// after a pause long enough for an outside close to be joining already.
struct SelfCloser {
  os_tcp_client_t *client = nullptr;
  int pause_ms = 0;
  std::atomic<int> running{0};
  std::atomic<bool> closed_inside{false};
  std::atomic<bool> late{false};  // a callback after an outside close returned
  std::atomic<bool> outside_returned{false};

  static void on_read(os_tcp_client_t *c, void *u) {
    auto *s = static_cast<SelfCloser *>(u);
    s->running++;
    if (s->outside_returned) s->late = true;
    char buf[64];
    while (os_tcp_client_read(c, buf, sizeof buf) > 0) {
    }
    if (s->pause_ms > 0) os_sleep(s->pause_ms);
    os_tcp_client_close(c);  // only asks: it runs on the thread it would join
    s->closed_inside = true;
    s->running--;
  }
};

}  // namespace

// A link is closed by several parties at once (an owner, a writer whose send
// failed, a clean-up), also from inside the link's own callback: exactly one
// joins the link's thread, every other close waits for that and returns, and
// once any close has returned no callback of the link runs.
TEST(Tcp, ClosersRacingOneLinkAllReturnOnceItsThreadEnded) {
  struct Case {
    const char *name;
    int outside_closers;
    bool close_inside;
    int pause_ms;  // the callback's pause before it closes
  } cases[] = {
      {"two outside closers", 2, false, 0},
      {"four outside closers", 4, false, 0},
      {"the callback closes while an outside close begins", 1, true, 0},
      {"the callback closes while outside closes join", 3, true, 3},
  };
  Server s;
  size_t peers = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    for (int round = 0; round < 60; round++) {
      SelfCloser sc;
      sc.pause_ms = k.pause_ms;
      os_tcp_client_t *c = os_tcp_client_create();
      sc.client = c;
      if (k.close_inside) os_tcp_client_bind_read(c, SelfCloser::on_read, &sc);
      os_tcp_client_set_remote(c, "127.0.0.1", s.port);
      ASSERT_TRUE(os_tcp_client_open(c, -1));
      Peer *sp = s.wait_peer(peers++);
      ASSERT_NE(sp, nullptr);
      for (int i = 0; i < 1000 && !os_tcp_client_is_connected(c); i++) os_sleep(5);
      ASSERT_TRUE(os_tcp_client_is_connected(c));
      returns_within(
          10000,
          [&] {
            std::atomic<int> ready{0};
            std::vector<std::thread> closers;
            for (int i = 0; i < k.outside_closers; i++)
              closers.emplace_back([&] {
                ready++;
                while (ready < k.outside_closers) {
                }
                // A callback that may still be running is waited for.
                os_tcp_client_close(c);
                if (sc.running != 0) sc.late = true;
              });
            if (k.close_inside) os_tcp_client_send(sp->client, "x", 1);
            for (auto &t : closers) t.join();
            sc.outside_returned = true;
          },
          "os_tcp_client_close");
      EXPECT_FALSE(sc.late.load()) << "round " << round;
      returns_within(
          10000, [&] { os_tcp_client_destroy(c); }, "os_tcp_client_destroy");
    }
  }
}

namespace {

// A client that destroys itself from its connect callback once a close on
// another thread has begun: the callback sends until that close shuts the
// socket down, so its destroy comes while the close is joining the thread.
// With a third thread, the callback only returns and that thread destroys.
struct SelfDestroyer {
  bool on_third_thread = false;
  std::atomic<bool> connected{false};
  std::atomic<bool> close_begun{false};
  std::atomic<bool> destroyed{false};

  static void on_connect(os_tcp_client_t *c, void *u) {
    auto *s = static_cast<SelfDestroyer *>(u);
    s->connected = true;
    while (os_tcp_client_send(c, "x", 1) == 1) {
    }
    s->close_begun = true;
    if (s->on_third_thread) return;
    os_tcp_client_destroy(c);
    s->destroyed = true;
  }
};

}  // namespace

// The client's record outlives every call that joins its thread: a destroy
// made meanwhile, on the client's own thread or a third one, leaves the
// freeing to whoever lets go last.
TEST(Tcp, DestroyWhileAnotherThreadClosesFreesTheClientOnce) {
  struct {
    const char *name;
    bool on_third_thread;
  } cases[] = {{"destroyed from its own callback", false}, {"destroyed on a third thread", true}};
  Server s;
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    for (int round = 0; round < 200; round++) {
      SelfDestroyer sd;
      sd.on_third_thread = k.on_third_thread;
      os_tcp_client_t *c = os_tcp_client_create();
      os_tcp_client_bind_connect(c, SelfDestroyer::on_connect, &sd);
      os_tcp_client_set_remote(c, "127.0.0.1", s.port);
      ASSERT_TRUE(os_tcp_client_open(c, -1));
      for (int i = 0; i < 5000 && !sd.connected; i++) os_sleep(1);
      ASSERT_TRUE(sd.connected);
      std::thread destroyer;
      if (k.on_third_thread)
        destroyer = std::thread([&] {
          while (!sd.close_begun) std::this_thread::yield();
          os_tcp_client_destroy(c);
          sd.destroyed = true;
        });
      returns_within(
          10000, [&] { os_tcp_client_close(c); }, "os_tcp_client_close");
      if (destroyer.joinable()) destroyer.join();
      EXPECT_TRUE(sd.destroyed) << "round " << round;
    }
  }
}
