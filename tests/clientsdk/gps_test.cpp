// GPS subscriptions against the platform simulator: subscribe, unsubscribe,
// the resubscription after a lost link, and what becomes of resubscriptions
// that fail or stay unanswered.
#include <string.h>

#include <array>
#include <vector>

#include "client_fixture.h"
#include "client_internal.h"
#include "login_pace.h"

namespace {

using Ids = std::vector<std::string>;

// The login timer runs fast while the login stands (quick reconnections,
// resubscriptions and ageing); the login comes up at the timer's own pace
// (login_pace.h).
class Gps : public ClientWithPlatform {
 protected:
  static constexpr int kFastPeriod = 50;

  void SetUp() override {
    client_login_set_timer_period(login_pace::kOwnPeriod);
    ClientWithPlatform::SetUp();
  }
  void TearDown() override {
    ClientWithPlatform::TearDown();
    client_login_set_timer_period(login_pace::kOwnPeriod);
  }

  void gps_login(uint16_t req_type = CLIENT_REQ_TYPE_GPS) {
    login = client_sdk_login3_by_id("gps-1", "", "", "gps-1", "gps-1", "127.0.0.1", uint16_t(sim.port()), MODULE_GPS,
                                    req_type);
    ASSERT_NE(login, -1);
    ASSERT_EQ(client_sdk_set_mess_callback_ex(login, Recorder::callback, reinterpret_cast<intptr_t>(&rec)), 1);
    ASSERT_TRUE(logged_in(login, 30000));
    client_login_set_timer_period(kFastPeriod);
  }

  // The login requested again since `before` comes up, then the timer runs
  // fast again.
  bool back_up(const login_pace::Linking &before) {
    bool up = login_pace::requested_again(rec, before) && logged_in(login, 30000);
    client_login_set_timer_period(kFastPeriod);
    return up;
  }

  static std::vector<std::array<char, 60>> table(const Ids &ids) {
    std::vector<std::array<char, 60>> t(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
      t[i].fill(0);
      memcpy(t[i].data(), ids[i].data(), ids[i].size());
    }
    return t;
  }
  int subscribe(const Ids &ids) {
    auto t = table(ids);
    return client_sdk_gps_subscribe(login, reinterpret_cast<const char(*)[60]>(t.data()), int(ids.size()));
  }
  int unsubscribe(const Ids &ids) {
    auto t = table(ids);
    return client_sdk_gps_unsubscribe(login, reinterpret_cast<const char(*)[60]>(t.data()), int(ids.size()));
  }

  // Drops the link and waits until the login stands again.
  void reconnect() {
    size_t lost = rec.count(CLIENT_MSG_LINK_LOST);
    login_pace::Linking before = login_pace::linking(rec, {login});
    sim.drop_all();
    ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, lost + 1, 10000));
    ASSERT_TRUE(back_up(before));
  }

  bool platform_has(const Ids &ids, int ms = 10000) {
    return zovsim::PlatformSim::wait_until([&] { return sim.gps_subscribed() == ids; }, ms);
  }
};

TEST_F(Gps, SubscriptionsAreKeptAndSubscribedAgainAfterAReconnection) {
  gps_login();
  ASSERT_EQ(subscribe({"car-1", "car-2", "car-3"}), 1);
  EXPECT_TRUE(platform_has({"car-1", "car-2", "car-3"}));
  // Already subscribed: sent, but not listed twice.
  ASSERT_EQ(subscribe({"car-2"}), 1);
  // Not subscribed: sent, nothing removed.
  ASSERT_EQ(unsubscribe({"car-1", "never"}), 1);
  EXPECT_TRUE(platform_has({"car-2", "car-3"}));
  int sent = sim.gps_requests();
  EXPECT_EQ(sent, 3);

  reconnect();
  // The new link knows nothing until the library subscribes again.
  EXPECT_TRUE(platform_has({"car-2", "car-3"}));
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([] { return client_gps_session_count() == 0; }, 10000));
  EXPECT_EQ(sim.gps_requests(), sent + 1);
  auto cmds = sim.commands();
  EXPECT_EQ(cmds.back().module_d, MODULE_GPS);
  EXPECT_EQ(cmds.back().text.back(), '\0');

  // Once is enough: a second pass of the timer sends nothing more.
  reconnect();
  EXPECT_TRUE(platform_has({"car-2", "car-3"}));
  EXPECT_EQ(sim.gps_requests(), sent + 2);
}

TEST_F(Gps, OnlyLoginsThatKeepSubscriptionsResubscribe) {
  gps_login(1);
  ASSERT_EQ(subscribe({"car-1"}), 1);
  int sent = sim.gps_requests();
  reconnect();
  // Ten timer passes later, nothing was sent.
  const uint32_t pass = client_login_passes();
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_login_passes() - pass >= 10; }, 60000));
  EXPECT_EQ(sim.gps_requests(), sent);
  EXPECT_TRUE(sim.gps_subscribed().empty());
}

TEST_F(Gps, FailedResubscriptionIsTriedAgainAndAnUnansweredOneAges) {
  gps_login();
  ASSERT_EQ(subscribe({"car-9"}), 1);

  // The platform drops the link on the resubscription: its session fails,
  // and the next link gets it again.
  sim.set_drop_on_command(true);
  int sent = sim.gps_requests();
  login_pace::Linking before = login_pace::linking(rec, {login});
  reconnect();
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, 2, 10000));
  before[0].second++;  // past the reconnection's own request
  ASSERT_TRUE(back_up(before));
  EXPECT_TRUE(platform_has({"car-9"}));
  EXPECT_GE(sim.gps_requests(), sent + 1);
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([] { return client_gps_session_count() == 0; }, 10000));

  // Unanswered: collected after 10 timer passes, and not sent again.
  sim.set_gps_silent(true);
  reconnect();
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.gps_subscribed() == Ids{"car-9"}; }, 10000));
  int after = sim.gps_requests();
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([] { return client_gps_session_count() == 0; }, 10000));
  EXPECT_EQ(sim.gps_requests(), after);
}

TEST_F(Gps, RefusalsLeaveTheListAlone) {
  gps_login();
  ASSERT_EQ(subscribe({"car-1"}), 1);
  char full[2][60];
  memset(full, 'x', sizeof full);  // no terminating zero inside the 60 bytes
  char one[1][60] = {"car-2"};
  struct {
    const char *name;
    handle_qk fd;
    const char (*ids)[60];
    int count;
    int code;
  } cases[] = {
      {"no login", -1, one, 1, QK_ERROR_PARAM},
      {"made-up login", 0x5555, one, 1, QK_ERROR_BAD_HANDLE},
      {"no ids", login, nullptr, 1, QK_ERROR_PARAM},
      {"none counted", login, one, 0, QK_ERROR_PARAM},
      {"too many", login, one, MAX_DVR_NUM + 1, QK_ERROR_PARAM},
      {"id without its zero", login, full, 2, QK_ERROR_PARAM},
  };
  int sent = sim.gps_requests();
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_sdk_gps_subscribe(c.fd, c.ids, c.count), 0);
    EXPECT_EQ(client_sdk_get_last_error(), c.code);
    EXPECT_EQ(client_sdk_gps_unsubscribe(c.fd, c.ids, c.count), 0);
  }
  EXPECT_EQ(sim.gps_requests(), sent);
  // The platform says no: its ret is the error, and the list is unchanged.
  sim.set_gps_ret(17);
  EXPECT_EQ(subscribe({"car-2"}), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 17);
  EXPECT_EQ(unsubscribe({"car-1"}), 0);
  sim.set_gps_ret(0);
  reconnect();
  EXPECT_TRUE(platform_has({"car-1"}));
}

}  // namespace
