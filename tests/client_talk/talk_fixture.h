// A logged-in library on the platform simulator, which plays the other
// clients of a talk, over the test audio layer.
#ifndef ZOV_TESTS_TALK_FIXTURE_H
#define ZOV_TESTS_TALK_FIXTURE_H

#include <string.h>

#include "../clientsdk/client_fixture.h"
#include "../clientsdk/login_pace.h"
#include "client_talk.h"
#include "wave_sim.h"

class TalkTest : public ClientWithPlatform {
 protected:
  // Each test starts and ends at the login timer's own pace, whatever the
  // test before it set or however it ended.
  void SetUp() override {
    client_login_set_timer_period(login_pace::kOwnPeriod);
    client_player_pc_talk_stop();
    wavesim::reset();
    client_talk_reset();
    ClientWithPlatform::SetUp();
    char id[64] = {};
    ASSERT_EQ(client_sdk_get_local_id(id, sizeof id), 1);
    me = id;
    log_in_and_wait();
  }
  void TearDown() override {
    client_talk_reset();
    ClientWithPlatform::TearDown();
    client_player_pc_talk_stop();
    client_login_set_timer_period(login_pace::kOwnPeriod);
  }

  // A record from client `from` to this library.
  void from(const char *who, uint32_t type, const char *param = nullptr, const std::string &audio = "") {
    std::vector<uint8_t> r = client_talk_control_record(type, who, param);
    r.insert(r.end(), audio.begin(), audio.end());
    // The platform sends to every link logged in; a link the login just let
    // go of (a logout, a link requested again) may not have reached its end
    // at the platform yet.
    zovsim::PlatformSim::wait_until([&] { return sim.open_logins() == 1; }, 5000);
    ASSERT_EQ(sim.send_client_talk(me, r), 1);
  }

  // Records the library sent to `who`, of `type` (0: all).
  std::vector<client_talk_record_view> sent_to(const std::string &who, uint32_t type = 0) {
    talks_ = sim.client_talks();
    std::vector<client_talk_record_view> out;
    for (auto &t : talks_) {
      client_talk_record_view v;
      if (t.to != who || !client_talk_parse_record(t.record.data(), int(t.record.size()), &v)) continue;
      if (type == 0 || v.type == type) out.push_back(v);
    }
    return out;
  }
  bool wait_sent(const std::string &who, uint32_t type, size_t n = 1, int ms = 5000) {
    return zovsim::PlatformSim::wait_until([&] { return sent_to(who, type).size() >= n; }, ms);
  }

  // Brings a talk with peer-b to talking, as the one asked.
  void talking_with_b() { talking_with("peer-b"); }
  // The same with any peer; ex accepts without opening the microphone.
  void talking_with(const char *who, bool ex = false) {
    size_t asked = rec.count(CLIENT_TALK_REQUEST), started = rec.count(CLIENT_TALK_STARTED);
    from(who, CLIENT_TALK_REQUEST);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_REQUEST, asked + 1, 5000));
    ASSERT_EQ(ex ? client_sdk_accept_client_talk_ex(login, who, nullptr, 0) : client_sdk_accept_client_talk(login, who),
              1);
    from(who, CLIENT_TALK_STARTED);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_STARTED, started + 1, 5000));
  }
  // Audio records sent to `who` once the capture has fed its table (a
  // keepalive from the peer behind it shows its audio has reached the
  // platform).
  size_t audio_sent_after_capture(const char *who) {
    EXPECT_TRUE(wavesim::wait_fed(5000));
    size_t k = rec.count(CLIENT_TALK_KEEPALIVE);
    from(who, CLIENT_TALK_KEEPALIVE);
    EXPECT_TRUE(rec.wait(CLIENT_TALK_KEEPALIVE, k + 1, 5000));
    return sent_to(who, CLIENT_TALK_DATA).size();
  }

  std::string me;
  std::vector<zovsim::SimClientTalk> talks_;
};

#endif
