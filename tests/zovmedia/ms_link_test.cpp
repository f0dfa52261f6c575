// Media links against the platform simulator and against raw peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_platform.h"
#include "support/listen_port.h"
#include "zovmedia.h"

namespace {

// A stop waits for its queue as long as the drain takes here: the bound is
// for a peer that never reads, not for a loaded machine. Set before main, so
// before the library reads it at its first stop, whether ctest runs the
// program or a developer does.
const bool kLongDrain = setenv("ZOV_TEST_MS_STOP_DRAIN_MS", "600000", 1) == 0;

constexpr int kModule = 77;

struct Event {
  mslink_t *link;
  int event;
  int code;  // package code, -1 for other events
};

std::mutex g_mu;
std::vector<Event> g_events;

void record(mslink_t *link, int event, MpPackage *pkg) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back({link, event, event == MS_EVENT_PACKAGE ? mp_get_code(pkg) : -1});
}

std::vector<Event> events_of(mslink_t *link) {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<Event> out;
  for (auto &e : g_events)
    if (e.link == link) out.push_back(e);
  return out;
}

bool has(mslink_t *link, int event, int code = -1) {
  for (auto &e : events_of(link))
    if (e.event == event && e.code == code) return true;
  return false;
}

class MsLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ms_set_local_devid("tester");
    ASSERT_TRUE(ms_startup());
    ms_bind_client_event(kModule, record);
    ASSERT_TRUE(sim.start());
  }
  void TearDown() override {
    sim.stop();
    ms_cleanup();
  }

  MpPackage request(const char *user, const char *password) {
    MpPackage p;
    EXPECT_TRUE(mp_build_package_req_res(buf, sizeof buf, 128, kModule, "P", "P", "tester", "tester", user, password, 1,
                                         0, nullptr, 0, &p));
    return p;
  }

  // A link whose peer answered its request and then reads nothing, with a
  // send queue of two, and in data a package of the largest size to fill
  // it; nullptr (the failure said) where it cannot be had.
  mslink_t *link_to_a_stalled_peer(MpPackage *data) {
    MpPackage p = request("", "");
    mslink_t *link = ms_request_res_by_addr("127.0.0.1", uint16_t(sim.port()), &p, 0);
    if (link == nullptr) {
      ADD_FAILURE() << "no link";
      return nullptr;
    }
    if (!zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_PACKAGE, MP_CODE_GET_RES); }, 10000)) {
      ADD_FAILURE() << "the request was never answered";
      return link;
    }
    sim.set_stall(true);
    std::vector<uint8_t> big(MP_MAX_DATA_LEN, 'z');
    if (!mslink_set_send_buf_num(link, 2) ||
        !mp_build_package_push_res(buf, sizeof buf, 1, kModule, big.data(), int(big.size()), data)) {
      ADD_FAILURE() << "the queue or the package could not be set up";
      return link;
    }
    return link;
  }

  uint8_t buf[MP_MAX_PACKAGE_LEN];
  zovsim::PlatformSim sim;
};

TEST_F(MsLink, RequestIsSentAfterTheGreetingWithAProofOfThePassword) {
  sim.set_password("admin", "s3cret");
  MpPackage p = request("admin", "s3cret");
  mslink_t *link = ms_request_res_by_addr("127.0.0.1", uint16_t(sim.port()), &p, 0);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_PACKAGE, MP_CODE_GET_RES); }, 10000));
  std::vector<Event> ev = events_of(link);
  EXPECT_EQ(ev.front().event, MS_EVENT_CONNECT);
  auto req = sim.request_bytes();
  ASSERT_EQ(req.size(), 1u);
  const char secret[] = "s3cret";
  EXPECT_EQ(std::search(req[0].begin(), req[0].end(), secret, secret + 6), req[0].end());
  ms_stop_res(link);
}

TEST_F(MsLink, WrongPasswordIsRefused) {
  sim.set_password("admin", "s3cret");
  MpPackage p = request("admin", "guess");
  mslink_t *link = ms_request_res_by_addr("127.0.0.1", uint16_t(sim.port()), &p, 0);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_PACKAGE, MP_CODE_REFUSE_RES); }, 10000));
  ms_stop_res(link);
}

TEST_F(MsLink, FailedConnectIsOneDisconnect) {
  sim.stop();
  const int port = zovtest::listen_port();  // nothing listens there
  MpPackage p = request("", "");
  mslink_t *link = ms_request_res_by_addr("127.0.0.1", uint16_t(port), &p, 0);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_DISCONNECT); }, 8000));
  std::vector<Event> ev = events_of(link);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ms_send_package(link, &p), 0);
  EXPECT_EQ(ms_get_last_error(), MS_ERROR_SEND);
  ms_stop_res(link);
}

void bad_greeting(os_tcp_server_t *, os_tcp_client_t *client, void *user) {
  auto *clients = static_cast<std::vector<os_tcp_client_t *> *>(user);
  clients->push_back(client);
  os_tcp_client_open(client, -1);
  const char text[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
  os_tcp_client_send(client, text, int(sizeof text - 1));
}

TEST_F(MsLink, PeerWithoutGreetingIsDropped) {
  std::vector<os_tcp_client_t *> clients;
  os_tcp_server_t *server = os_tcp_server_create();
  os_tcp_server_set_local(server, "127.0.0.1", 0);
  os_tcp_server_bind_accept(server, bad_greeting, &clients);
  ASSERT_TRUE(os_tcp_server_open(server));
  MpPackage p = request("", "");
  mslink_t *link = ms_request_res_by_addr("127.0.0.1", uint16_t(os_tcp_server_get_port(server)), &p, 0);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_DISCONNECT); }, 10000));
  EXPECT_FALSE(has(link, MS_EVENT_CONNECT));
  ms_stop_res(link);
  os_tcp_server_destroy(server);
  for (auto *c : clients) os_tcp_client_destroy(c);
}

TEST_F(MsLink, FullQueueSaysTryAgain) {
  MpPackage data;
  mslink_t *link = link_to_a_stalled_peer(&data);
  ASSERT_NE(link, nullptr);
  if (HasFailure()) {
    ms_stop_res(link);
    return;
  }
  bool busy = false;
  for (int i = 0; i < 2000 && !busy; i++) {
    if (!ms_send_package(link, &data)) {
      ASSERT_EQ(ms_get_last_error(), MS_ERROR_TRY_AGAIN);
      busy = true;
    }
  }
  EXPECT_TRUE(busy);
  sim.set_stall(false);
  ms_stop_res(link);
}

TEST_F(MsLink, TimeoutDisconnectsAndStopEndsEvents) {
  MpPackage p = request("", "");
  mslink_t *link = ms_request_res_by_addr("127.0.0.1", uint16_t(sim.port()), &p, 0);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_CONNECT); }, 10000));
  ms_timeout(link);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_DISCONNECT); }, 10000));
  ms_stop_res(link);

  mslink_t *second = ms_request_res_by_addr("127.0.0.1", uint16_t(sim.port()), &p, 0);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(second, MS_EVENT_CONNECT); }, 10000));
  ms_stop_res(second);
  size_t n = events_of(second).size();
  sim.push_event("{\"event\":1}");
  sim.drop_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(events_of(second).size(), n);
}

// A peer that reads nothing holds the writer in its send; the owner's time-out
// (an upload's stall bound, say) drops the link at once, where the blocked
// send would give up only after its own 10 s without a byte taken. A peer
// that reads again in time loses nothing.
TEST_F(MsLink, TimeoutGivesWayToAWriterHeldByAPeerThatReadsNothing) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "reads nothing" : "reads again");
    MpPackage data;
    mslink_t *link = link_to_a_stalled_peer(&data);
    ASSERT_NE(link, nullptr);
    if (HasFailure()) {
      ms_stop_res(link);
      return;
    }
    bool full = false;
    for (int i = 0; i < 20000 && !full; i++) full = !ms_send_package(link, &data);
    ASSERT_TRUE(full) << "the writer is held by the full socket";
    if (!silent) {
      int64_t before = mslink_get_io_bytes(link);
      sim.set_stall(false);
      EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return mslink_get_io_bytes(link) > before; }, 30000));
      EXPECT_FALSE(has(link, MS_EVENT_DISCONNECT));
      ms_stop_res(link);
      continue;
    }
    auto t0 = std::chrono::steady_clock::now();
    ms_timeout(link);
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_DISCONNECT); }, 30000));
    // The blocked send's own bound is 10 s; half of it leaves a busy machine
    // its margin.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "dropped when the send gave up";
    sim.set_stall(false);
    ms_stop_res(link);
  }
}

// A stop lets what was handed in before it reach the peer: a closing
// command must not be dropped because the writer had not got to it yet.
// A burst of them is stopped at once.
TEST_F(MsLink, StopSendsWhatWasQueuedBeforeIt) {
  MpPackage p = request("", "");
  mslink_t *link = ms_request_res_by_addr("127.0.0.1", uint16_t(sim.port()), &p, 0);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_PACKAGE, MP_CODE_GET_RES); }, 10000));
  // Closing commands want no reply (session 0), as a stop does.
  const int kCommands = 200;
  for (int i = 0; i < kCommands; i++) {
    uint8_t cbuf[1024];
    MpPackage cmd;
    std::string body = "<command>stop " + std::to_string(i) + "</command>";
    ASSERT_TRUE(mp_build_package_send_cmd_chs(cbuf, sizeof cbuf, 0, 1, kModule, "dev", "sup", "tester", "tester",
                                              "admin", "pw", 0, body.data(), int(body.size()), &cmd));
    ASSERT_TRUE(ms_send_package(link, &cmd)) << i;
  }
  ms_stop_res(link);
  auto stops = [&] {
    std::vector<std::string> out;
    for (auto &c : sim.commands())
      if (c.text.rfind("<command>stop ", 0) == 0) out.push_back(c.text);
    return out;
  };
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return stops().size() == size_t(kCommands); }, 10000))
      << stops().size() << " arrived";
  std::vector<std::string> order = stops();
  for (int i = 0; i < kCommands; i++) EXPECT_EQ(order[size_t(i)], "<command>stop " + std::to_string(i) + "</command>");
}

// Runs fn on a thread of its own; a call that does not return within ms
// fails the test and ends the process, which could not be torn down with a
// thread stuck in it.
void returns_within(int ms, const std::function<void()> &fn, const char *what) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn, done] {
    fn();
    *done = true;
  });
  if (!zovsim::PlatformSim::wait_until([&] { return done->load(); }, ms)) {
    ADD_FAILURE() << what << " did not return within " << ms << " ms";
    fflush(nullptr);
    std::_Exit(1);
  }
  t.join();
}

// The writer closes a link whose send failed or that timed out while its
// owner stops it: both close the same link thread, and both must return,
// round after round, whichever comes first.
TEST_F(MsLink, WriterClosingRacesTheOwnersStop) {
  struct Case {
    const char *name;
    bool drop_peer;  // the peer goes, and the next sends fail
  } cases[] = {{"a time-out closes the link", false}, {"sends fail on a link whose peer left", true}};
  MpPackage p = request("", "");
  uint8_t cbuf[1024];
  MpPackage cmd;
  const std::string body = "<command>ping</command>";
  ASSERT_TRUE(mp_build_package_send_cmd_chs(cbuf, sizeof cbuf, 0, 1, kModule, "dev", "sup", "tester", "tester", "admin",
                                            "pw", 0, body.data(), int(body.size()), &cmd));
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    for (int round = 0; round < 40; round++) {
      mslink_t *link = ms_request_res_by_addr("127.0.0.1", uint16_t(sim.port()), &p, 0);
      ASSERT_NE(link, nullptr);
      ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_CONNECT); }, 10000));
      if (k.drop_peer) sim.drop_all();
      returns_within(
          10000,
          [&] {
            // The writer learns of the failure on its own thread; the stop
            // follows at once or a moment later.
            if (!k.drop_peer) {
              ms_timeout(link);
            } else {
              for (int i = 0; i < 50 && ms_send_package(link, &cmd); i++) {
              }
            }
            if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
            ms_stop_res(link);
          },
          "ms_stop_res racing the writer's close");
    }
  }
}

// A peer that greets with a known nonce, then reads nothing until told to,
// and keeps every byte it gets. Its small receive buffer makes a big send
// meet a full socket early.
class HoldingPeer {
 public:
  HoldingPeer() {
    ls_ = socket(AF_INET, SOCK_STREAM, 0);
    int small = 32 * 1024;
    setsockopt(ls_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(ls_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(ls_, 1) == 0 &&
        getsockname(ls_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    for (int i = 0; i < MS_NONCE_LEN; i++) nonce[i] = uint8_t(0xA0 + i);
    thread_ = std::thread([this] {
      int fd = accept(ls_, nullptr, nullptr);
      if (fd < 0) return;
      uint8_t greeting[MS_GREETING_LEN];
      memcpy(greeting, "ZMLK", 4);
      memcpy(greeting + 4, nonce, MS_NONCE_LEN);
      send(fd, greeting, sizeof greeting, MSG_NOSIGNAL);
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      uint8_t chunk[65536];
      for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(mu_);
        got_.insert(got_.end(), chunk, chunk + n);
      }
      close(fd);
    });
  }
  ~HoldingPeer() {
    release_ = true;
    shutdown(ls_, SHUT_RDWR);
    thread_.join();
    close(ls_);
  }
  int port() const { return port_; }
  void release() { release_ = true; }
  size_t size() {
    std::lock_guard<std::mutex> g(mu_);
    return got_.size();
  }
  std::vector<uint8_t> bytes() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }
  uint8_t nonce[MS_NONCE_LEN];

 private:
  int ls_ = -1, port_ = 0;
  std::atomic<bool> release_{false};
  std::mutex mu_;
  std::vector<uint8_t> got_;
  std::thread thread_;
};

// The bytes a peer must see for a package: the stretch filled in from the
// caller's memory and the credential's key turned into the link's proof.
std::vector<uint8_t> on_wire(const MpPackage &p, const MsGather &g, const uint8_t nonce[MS_NONCE_LEN], int seal_at) {
  std::vector<uint8_t> out(p.head, p.head + mp_get_length(&p));
  if (g.len > 0) memcpy(out.data() + g.offset, g.data, size_t(g.len));
  if (seal_at >= 0) mp_password_proof(nonce, p.head + seal_at, out.data() + seal_at);
  return out;
}

// Command fragments whose text stays in the caller's memory, sent on a link
// whose peer has stopped reading: the socket takes part of a batch, the
// rest waits in the queue, and once the peer reads again (after a stop) every
// byte arrives in order, each credential sealed with the link's proof while
// the caller's packages keep their keys. Stretches that do not lie inside their package
// are refused and send nothing.
TEST_F(MsLink, GatheredSendsArriveByteForByteAcrossAFullSocket) {
  HoldingPeer peer;
  ASSERT_GT(peer.port(), 0);
  MpPackage req = request("admin", "pw");
  std::vector<uint8_t> expect = on_wire(req, MsGather{0, 0, nullptr}, peer.nonce, int(req.attr[2] + 4 - req.head));
  mslink_t *link = ms_request_res_by_addr("127.0.0.1", uint16_t(peer.port()), &req, 0);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_CONNECT); }, 10000));
  ASSERT_TRUE(mslink_set_send_buf_num(link, 8));

  constexpr int kBatch = 3;
  std::vector<uint8_t> text(size_t(kBatch) * MP_MAX_DATA_LEN);
  for (size_t i = 0; i < text.size(); i++) text[i] = uint8_t(i * 7 + i / 251);
  std::vector<uint8_t> bufs(size_t(kBatch) * MP_MAX_PACKAGE_LEN);
  MpPackage pkgs[kBatch];
  MsGather texts[kBatch];
  int seal_at[kBatch];
  auto build = [&](int round) {
    for (int k = 0; k < kBatch; k++) {
      MpPackage &p = pkgs[k];
      ASSERT_TRUE(mp_build_package_send_cmd_chs(bufs.data() + size_t(k) * MP_MAX_PACKAGE_LEN, MP_MAX_PACKAGE_LEN, 1, 1,
                                                kModule, "dev", "sup", "tester", "tester", "admin", "pw",
                                                uint32_t(round + 1), nullptr, 0, &p));
      // Fragments of different lengths, so the socket's cut falls anywhere.
      int n = MP_MAX_DATA_LEN - (round * 131 + k * 977) % 4096;
      uint8_t *frag =
          mp_reserve_attr_fragment(&p, kBatch, uint16_t(k), uint32_t(text.size()), uint32_t(k * MP_MAX_DATA_LEN), n);
      ASSERT_NE(frag, nullptr);
      texts[k] = MsGather{int(frag + MP_ATTR_FRAGMENT_HEAD_LEN - p.head), n, text.data() + size_t(k) * MP_MAX_DATA_LEN};
      seal_at[k] = int(p.attr[2] + 4 - p.head);
    }
  };

  build(0);
  uint8_t key[MP_PASSWORD_KEY_LEN];
  mp_password_key("pw", key);
  int len0 = mp_get_length(&pkgs[0]);
  struct {
    const char *name;
    MsGather bad;
  } refusals[] = {
      {"past the end", {len0 - 10, 11, text.data()}},
      {"before the start", {-1, 5, text.data()}},
      {"no data", {texts[0].offset, 5, nullptr}},
      {"over the credential", {seal_at[0] - 4, 8, text.data()}},
  };
  for (auto &r : refusals) {
    SCOPED_TRACE(r.name);
    MsGather g[kBatch] = {r.bad, texts[1], texts[2]};
    EXPECT_EQ(ms_send_packages_gather(link, pkgs, g, kBatch), 0);
    EXPECT_EQ(ms_get_last_error(), MS_ERROR_SEND);
  }

  bool queue_full = false;
  int round = 0;
  for (; round < 200 && !queue_full; round++) {
    build(round);
    if (!ms_send_packages_gather(link, pkgs, texts, kBatch)) {
      ASSERT_EQ(ms_get_last_error(), MS_ERROR_TRY_AGAIN);
      queue_full = true;
      break;
    }
    for (int k = 0; k < kBatch; k++) {
      EXPECT_EQ(memcmp(pkgs[k].head + seal_at[k], key, sizeof key), 0) << "the caller's key was overwritten";
      std::vector<uint8_t> w = on_wire(pkgs[k], texts[k], peer.nonce, seal_at[k]);
      expect.insert(expect.end(), w.begin(), w.end());
    }
  }
  ASSERT_TRUE(queue_full) << "the peer never held the link back";
  // Stopped while the queue is full: what was handed in still goes out once
  // the peer reads again (kLongDrain).
  ASSERT_TRUE(kLongDrain);
  std::thread stopper([&] { ms_stop_res(link); });
  // The peer reads only once the stop has begun, which the link shows by
  // refusing new packages as closed rather than as full. Until the peer
  // reads, the stop cannot end, so the link is still there to ask.
  bool took_more = false;
  int refused_as = MS_ERROR_TRY_AGAIN;
  while (refused_as == MS_ERROR_TRY_AGAIN) {
    if (ms_send_packages_gather(link, pkgs, texts, kBatch)) {
      took_more = true;
      break;
    }
    refused_as = ms_get_last_error();
    if (refused_as == MS_ERROR_TRY_AGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(took_more) << "the full queue took more";
  EXPECT_EQ(refused_as, MS_ERROR_SEND);
  peer.release();
  stopper.join();
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return peer.size() >= expect.size(); }, 20000))
      << peer.size() << " of " << expect.size();
  std::vector<uint8_t> got = peer.bytes();
  ASSERT_EQ(got.size(), expect.size());
  size_t first_diff = size_t(std::mismatch(got.begin(), got.end(), expect.begin()).first - got.begin());
  EXPECT_EQ(first_diff, got.size()) << "after " << round << " batches";
}

TEST_F(MsLink, RequestsByIdUseTheRouteTable) {
  MpPackage p = request("", "");
  EXPECT_EQ(ms_request_res_by_id_ex("nowhere", &p, 0), nullptr);
  EXPECT_FALSE(ms_add_static_link("no-at-sign", 1));
  EXPECT_FALSE(ms_add_static_link("@127.0.0.1", 1));
  std::string route = "sup1@127.0.0.1";
  ASSERT_TRUE(ms_add_static_link(route.c_str(), uint16_t(sim.port())));
  mslink_t *link = ms_request_res_by_id_ex("sup1", &p, 0);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(link, MS_EVENT_CONNECT); }, 10000));
  ms_stop_res(link);
}

TEST(MsState, LocalIdAndLimits) {
  struct {
    const char *id;
    int ok;
  } cases[] = {{nullptr, 0}, {"", 1}, {"abc", 1}};
  for (auto &c : cases) EXPECT_EQ(ms_set_local_devid(c.id), c.ok);
  EXPECT_FALSE(ms_set_local_devid(std::string(60, 'x').c_str()));
  EXPECT_TRUE(ms_set_local_devid(std::string(59, 'x').c_str()));
  EXPECT_FALSE(ms_set_max_link_num(0));
  EXPECT_FALSE(ms_set_max_link_num(4097));
  EXPECT_TRUE(ms_set_max_link_num(1));
  ASSERT_TRUE(ms_startup());
  EXPECT_FALSE(ms_set_local_devid("later"));  // fixed once started
  char id[MP_MAX_DEVID_LEN];
  ASSERT_TRUE(ms_get_local_devid(id));
  EXPECT_EQ(std::string(id), std::string(59, 'x'));
  // The second link is over the limit of one.
  uint8_t buf[1024];
  MpPackage p;
  ASSERT_TRUE(mp_build_package_get_res(buf, sizeof buf, 1, kModule, &p));
  mslink_t *first = ms_request_res_by_addr("127.0.0.1", 9, &p, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ms_request_res_by_addr("127.0.0.1", 9, &p, 0), nullptr);
  EXPECT_EQ(ms_get_last_error(), MS_ERROR_MORE_NUM);
  ms_stop_res(first);
  ms_cleanup();
}

}  // namespace

namespace {

// ms_cleanup drops what is still open: each owner hears of it, new requests
// are refused until the library is started again, and the owner's stop
// stays valid afterwards.
TEST(MsCleanup, DropsOpenLinksAndRefusesNewOnesUntilStarted) {
  zovsim::PlatformSim sim;
  ASSERT_TRUE(sim.start());
  ms_bind_client_event(kModule, record);
  ms_cleanup();
  ASSERT_TRUE(ms_set_max_link_num(4096));
  ASSERT_TRUE(ms_startup());
  uint8_t buf[MP_MAX_PACKAGE_LEN];
  MpPackage p;
  ASSERT_TRUE(
      mp_build_package_req_res(buf, sizeof buf, 128, kModule, "P", "P", "t", "t", "", "", 1, 0, nullptr, 0, &p));
  mslink_t *links[3];
  for (auto &l : links) {
    l = ms_request_res_by_addr("127.0.0.1", uint16_t(sim.port()), &p, 0);
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(l, MS_EVENT_CONNECT); }, 10000));
  }
  ms_stop_res(links[0]);  // stopped by its owner before: left alone
  ms_cleanup();
  EXPECT_FALSE(has(links[0], MS_EVENT_DISCONNECT));
  for (int i = 1; i < 3; i++) {
    EXPECT_TRUE(has(links[i], MS_EVENT_DISCONNECT)) << i;
    EXPECT_EQ(ms_send_package(links[i], &p), 0);
  }
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.links() == 3; }, 1000));
  EXPECT_EQ(ms_request_res_by_addr("127.0.0.1", uint16_t(sim.port()), &p, 0), nullptr);
  for (int i = 1; i < 3; i++) ms_stop_res(links[i]);
  ASSERT_TRUE(ms_startup());
  mslink_t *again = ms_request_res_by_addr("127.0.0.1", uint16_t(sim.port()), &p, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return has(again, MS_EVENT_CONNECT); }, 10000));
  ms_stop_res(again);
  sim.stop();
  ms_cleanup();
}

}  // namespace
