// A started library, the platform simulator with its playback server, the
// test player in the slots the playbacks use, and a sink for the data
// callbacks.
#ifndef ZOV_TESTS_PLAYBACK_FIXTURE_H
#define ZOV_TESTS_PLAYBACK_FIXTURE_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientplayer/player_fixture.h"
#include "clientsdk/client_fixture.h"
#include "hardplay_internal.h"
#include "sim_playback.h"

// What a data callback was offered, in order, and whether it took it.
struct Offer {
  handle_qk fd;
  int type;
  std::string data;
  bool taken;
};

// The callback can run on other threads while a test reads or changes the sink, so each field is
// used only under mu. It answers 0 to take an item and 1 to refuse it. A refused media item is
// offered again, so one item can leave several entries in offers.
class Sink {
 public:
  static int callback(handle_qk fd, int type, const void *data, int len, intptr_t usr) {
    Sink *s = reinterpret_cast<Sink *>(usr);
    // Null data or a length of 0 or less is kept as an empty string, which is how the end of a
    // playback is recorded.
    std::string bytes(static_cast<const char *>(data), data && len > 0 ? size_t(len) : 0);
    std::function<void(handle_qk, int)> hook;
    bool take;
    {
      std::lock_guard<std::mutex> g(s->mu);
      // Decided before the count goes down: after refuse(1) the next offer, whatever its type, is
      // refused and the one after it is taken.
      take = !s->hold_all && s->refuse_next == 0;
      if (s->refuse_next > 0) s->refuse_next--;
      s->offers.push_back({fd, type, bytes, take});
      // Copied under the lock but called after its release, because a hook that reads the sink
      // would otherwise lock mu twice on one thread. A copy made just before set_hook(nullptr) can
      // still run after that call.
      hook = s->on_offer;
    }
    if (hook) hook(fd, type);
    return take ? 0 : 1;
  }
  std::vector<Offer> all() {
    std::lock_guard<std::mutex> g(mu);
    return offers;
  }
  std::vector<Offer> of(int type) {
    std::vector<Offer> out;
    for (auto &o : all())
      if (o.type == type) out.push_back(o);
    return out;
  }
  void refuse(int n) {
    std::lock_guard<std::mutex> g(mu);
    refuse_next = n;
  }
  void hold(bool on) {
    std::lock_guard<std::mutex> g(mu);
    hold_all = on;
  }
  void set_hook(std::function<void(handle_qk, int)> h) {
    std::lock_guard<std::mutex> g(mu);
    on_offer = std::move(h);
  }
  intptr_t usr() { return reinterpret_cast<intptr_t>(this); }

 private:
  std::mutex mu;
  std::vector<Offer> offers;
  int refuse_next = 0;
  bool hold_all = false;
  std::function<void(handle_qk, int)> on_offer;
};

class PlaybackTest : public ClientWithPlatform {
 protected:
  void SetUp() override {
    ClientWithPlatform::SetUp();
    server = std::make_unique<zovsim::PlaybackSim>(sim);
    for (int type : {11, 80, 83}) ASSERT_EQ(client_player_set_lib(type, variant_path("full").c_str()), 1);
    // Comes after the libraries are set, so that a test's calls() starts from an empty trace.
    tp.reset();
    client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(&rec));
  }
  void TearDown() override {
    // Playbacks end while the server and the sink still exist, since their callbacks hold the
    // sink's raw address. A handle that the test already stopped is stopped again here and the
    // result ignored. The server goes before the base class tears down the simulator it was built
    // on.
    for (handle_qk fd : opened) client_sdk_stop_playback(fd);
    client_hardplay_set_timer_period(1000);
    server.reset();
    ClientWithPlatform::TearDown();
  }

  static file_info recording(uint32_t startcluster = 5) {
    file_info f{};
    f.ch = 3;
    snprintf(f.filename, sizeof f.filename, "rec-0001.dat");
    f.size = 123456;
    f.start_time = {2024, 3, 1, 10, 0, 0};
    f.end_time = {2024, 3, 1, 10, 30, 0};
    f.startcluster = startcluster;
    f.filetype = 1;
    snprintf(f.devid, sizeof f.devid, "dev-9");
    return f;
  }

  // By file with the simulator's address.
  handle_qk by_file(const file_info &f, uint8_t module = 131, intptr_t hwnd = 0, const analyze_rule *rules = nullptr,
                    int count = 0, int play_flag = 1, const char *json = nullptr, uint16_t data_type = 0,
                    uint16_t find_location = 0) {
    handle_qk fd = client_sdk_playback7_by_file_ex("dev-1", "user", "pw", "client-1", "sup-1", &f, hwnd, module,
                                                   "127.0.0.1", uint16_t(sim.port()), rules, count, 0, play_flag,
                                                   nullptr, 0, json, data_type, find_location);
    // Only successful starts are listed, so opened.size() is also the number of the newest
    // request, which tests pass to link_of.
    if (fd != -1) opened.push_back(fd);
    return fd;
  }

  // By time with a data callback into the sink.
  handle_qk by_time(file_info &f, int play_flag = 1, int open_mode = 0, Sink *s = nullptr,
                    const char *password = "pw") {
    Sink *target = s ? s : &sink;
    handle_qk fd = client_sdk_playback11_by_time_ex("dev-1", "user", password, "client-1", "sup-1", &f, 0, 131,
                                                    "127.0.0.1", uint16_t(sim.port()), Sink::callback, target->usr(),
                                                    play_flag, nullptr, 0, nullptr, 0, open_mode, 0, 0, -1, -1);
    if (fd != -1) opened.push_back(fd);
    return fd;
  }

  // The link of the n-th request (1-based), once it is there.
  zovsim::PlaybackLink link_of(int n) {
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return server->count() >= n; }, 5000));
    auto links = server->links();
    // A request that never came has already failed the EXPECT above; the default link avoids an
    // index past the end.
    return links.size() >= size_t(n) ? links[size_t(n) - 1] : zovsim::PlaybackLink{};
  }

  bool accepted(int conn) {
    return zovsim::PlatformSim::wait_until([&] { return server->link(conn).answers >= 1; }, 5000);
  }

  // Messages of one playback.
  std::vector<Message> messages(handle_qk fd, int msg) {
    std::vector<Message> out;
    for (auto &m : rec.of(msg))
      if (m.fd == fd) out.push_back(m);
    return out;
  }
  // Counts from the start of the test and is met by n or more, so waiting for a second message of
  // the same kind needs n = 2.
  bool wait_message(handle_qk fd, int msg, size_t n = 1, int ms = 5000) {
    return zovsim::PlatformSim::wait_until([&] { return messages(fd, msg).size() >= n; }, ms);
  }

  // A field of the live object behind a handle.
  template <typename F>
  auto with_object(handle_qk fd, F f) -> decltype(f(static_cast<NetHardplay *>(nullptr))) {
    // The handle must belong to a playback not yet stopped, as f reads through p. Fields that are
    // atomic cannot be copied, so f returns their loaded value.
    NetHardplay *p = net_hardplay_find(fd);
    EXPECT_NE(p, nullptr);
    client_obj_ref r(p);
    return f(p);
  }

  std::vector<tp_call> calls(int slot) {
    std::vector<tp_call> out;
    for (auto &c : tp.trace())
      if (c.slot == slot) out.push_back(c);
    return out;
  }

  std::unique_ptr<zovsim::PlaybackSim> server;
  TestPlayer tp{"full"};
  Sink sink;
  std::vector<handle_qk> opened;
};

#endif
