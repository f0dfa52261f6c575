// Live videos against the platform simulator's live streams, with the test
// player library loaded into the slots the accepts ask for, and a recorder
// of messages and callbacks in arrival order.
#ifndef ZOV_TESTS_REALPLAY_FIXTURE_H
#define ZOV_TESTS_REALPLAY_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_realplay.h"
#include "clientplayer/player_fixture.h"
#include "clientsdk.h"
#include "sim_live.h"
#include "sim_platform.h"

// What the library handed to the application, in order: messages, raw data
// and frames, each with its handle.
struct LiveEvent {
  handle_qk fd;
  char what;  // 'm' message, 'r' raw data, 'h' frame callback
  int type;
  std::string data;
  int len;
};

class LiveLog {
 public:
  static LiveLog &get() {
    static LiveLog *l = new LiveLog;
    return *l;
  }
  void add(LiveEvent e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(e));
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    events_.clear();
  }
  std::vector<LiveEvent> of(handle_qk fd, char what, int type = -1) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<LiveEvent> out;
    for (auto &e : events_)
      if (e.fd == fd && e.what == what && (type == -1 || e.type == type)) out.push_back(e);
    return out;
  }
  std::vector<LiveEvent> all(handle_qk fd) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<LiveEvent> out;
    for (auto &e : events_)
      if (e.fd == fd) out.push_back(e);
    return out;
  }
  size_t count(handle_qk fd, char what, int type = -1) { return of(fd, what, type).size(); }
  bool wait(handle_qk fd, char what, int type, size_t n, int ms = 10000) {
    return zovsim::PlatformSim::wait_until([&] { return count(fd, what, type) >= n; }, ms);
  }

  static int on_message(handle_qk fd, int msg, void *data, int len, intptr_t) {
    std::string d = data && len > 0 ? std::string(static_cast<const char *>(data), size_t(len)) : std::string();
    get().add({fd, 'm', msg, d, len});
    return 1;
  }
  static int on_realdata(handle_qk fd, int type, const void *data, int len, intptr_t) {
    std::string d = data && len > 0 ? std::string(static_cast<const char *>(data), size_t(len)) : std::string();
    get().add({fd, 'r', type, d, len});
    return 1;
  }
  static int on_frame(intptr_t fd, int type, const uint8_t *data, int len, intptr_t) {
    std::string d = data && len > 0 ? std::string(reinterpret_cast<const char *>(data), size_t(len)) : std::string();
    get().add({fd, 'h', type, d, len});
    return 1;
  }

 private:
  std::mutex mu_;
  std::vector<LiveEvent> events_;
};

class LiveVideo : public ::testing::Test {
 protected:
  static constexpr int kType = 5;  // in-process player slot the plain accepts use

  TestPlayer full{"full"};
  TestPlayer min{"min"};
  zovsim::PlatformSim sim;
  std::unique_ptr<zovsim::LiveSim> live;
  std::vector<handle_qk> handles;

  void SetUp() override {
    ASSERT_EQ(client_sdk_startup(), 1);
    static bool registered = false;
    if (!registered) client_sdk_set_mess_callback(LiveLog::on_message, 0);
    registered = true;
    LiveLog::get().clear();
    ASSERT_TRUE(sim.start());
    live = std::make_unique<zovsim::LiveSim>(sim);
    full.reset();
    min.reset();
    for (int t : {kType, 80, REALPLAY_VIDEO_TYPE_RTSP})
      ASSERT_EQ(client_player_set_lib(t, variant_path("full").c_str()), 1);
    ASSERT_EQ(client_player_set_lib(83, variant_path("min").c_str()), 1);
    client_decode_table_clear();
    client_realplay_set_input_period(10);
    clientplayer_process_set_program((service_dir() + "test_zovplayer").c_str());
    // A player program may take long to start on a busy machine.
    clientplayer_process_set_wait_ms(kProgramStartMs);
    client_sdk_add_sup_dev(("sup-live@127.0.0.1"), sim.port());
  }
  void TearDown() override {
    for (handle_qk h : handles) client_sdk_stop_realplay(h);
    sim.stop();
    live.reset();
    client_player_release_all_decode_process(1);
  }

  static client_realplay_info window(int ch = 3, int stream = 0) { return {ch, stream, 0x1234}; }

  // By address on the simulator.
  handle_qk play(client_realplay_info info, int is_decode = 0, int force_process = 0, uint8_t module = 1) {
    handle_qk h =
        client_sdk_realplay6_ex("dev-1", "user", "pw", "client-sup", "dev-sup", "127.0.0.1", uint16_t(sim.port()),
                                &info, LiveLog::on_realdata, 7, 11, is_decode, module, force_process);
    if (h != -1) handles.push_back(h);
    return h;
  }

  // The record behind a handle (the test keeps the handle alive).
  static netreal *rec(handle_qk h) {
    netreal *r = client_realplay_from_fd(h);
    if (r) client_obj_release(r);
    return r;
  }
  static handle_qk player_of(handle_qk h) { return rec(h)->playerfd; }

  // The accept's message comes once the player is made. A process player is
  // made only when its program started, connected and took its set-up: on a
  // busy machine that takes as long as the program's start, far longer than a
  // plain accept.
  static constexpr int kProcessAcceptMs = 2 * kProgramStartMs;
  bool accepted(handle_qk h, int ms = 10000) { return LiveLog::get().wait(h, 'm', 7, 1, ms); }

  // Slots the player library was called at, in order, from index `from`.
  static std::vector<int> slots(const TestPlayer &p, size_t from = 0) {
    std::vector<int> out;
    auto t = p.trace();
    for (size_t i = from; i < t.size(); i++) out.push_back(t[i].slot);
    return out;
  }
};

#endif
