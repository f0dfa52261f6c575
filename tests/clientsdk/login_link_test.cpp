// The login link's reconnection and its packages, through the library's seams.
#include <atomic>
#include <functional>
#include <thread>

#include "client_cfg.h"
#include "client_fixture.h"
#include "client_internal.h"
#include "client_ptz.h"
#include "client_tv.h"
#include "client_vs.h"
#include "login_pace.h"

namespace {

// The login timer's period is the library's for the whole process: each
// test starts and ends at the library's own, whatever the test before it set
// or however it ended.
class LoginLink : public ClientWithPlatform {
 protected:
  void SetUp() override {
    client_login_set_timer_period(login_pace::kOwnPeriod);
    ClientWithPlatform::SetUp();
  }
  void TearDown() override {
    ClientWithPlatform::TearDown();
    client_login_set_timer_period(login_pace::kOwnPeriod);
  }

  login_pace::Linking linking(std::initializer_list<handle_qk> fds) { return login_pace::linking(rec, fds); }
  bool requested_again(const login_pace::Linking &before) { return login_pace::requested_again(rec, before); }
};

TEST_F(LoginLink, LostLinkIsRequestedAgainAfterTenTicks) {
  log_in_and_wait();
  auto before = linking({login});
  client_login_set_timer_period(50);
  sim.drop_all();
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, 1, 10000));
  EXPECT_EQ(client_sdk_is_login(login, nullptr), 0);
  ASSERT_TRUE(requested_again(before));
  ASSERT_TRUE(logged_in(login, 30000));
  EXPECT_GE(sim.logins(), 2);
  char buf[8];
  int n = sizeof buf;
  EXPECT_EQ(client_sdk_send_return(login, "again", 5, buf, &n), 1);
}

TEST_F(LoginLink, UnansweredLoginIsRequestedAgain) {
  sim.set_login_mode(zovsim::PlatformSim::LoginMode::silent);
  login = log_in();
  client_login_set_timer_period(50);
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LINKING, 1, 10000));  // a reconnection began
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.requests() >= 2; }, 10000));
  auto before = linking({login});
  sim.set_login_mode(zovsim::PlatformSim::LoginMode::accept);
  ASSERT_TRUE(requested_again(before));
  EXPECT_TRUE(logged_in(login, 30000));
}

TEST_F(LoginLink, ForcedDisconnectIsSeenByTheLogin) {
  log_in_and_wait();
  EXPECT_EQ(client_sdk_force_disconnect(login), 1);
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, 1, 10000));
  EXPECT_EQ(client_sdk_get_fd_status(login), 0);
  EXPECT_EQ(client_sdk_force_disconnect(login), 0);  // no link any more
}

// A link lost while its login is logged out: message 4 names the login or
// does not come, never handle -1.
TEST_F(LoginLink, LinkLostDuringALogoutNeverReportsHandleMinusOne) {
  for (int i = 0; i < 30; i++) {
    SCOPED_TRACE(i);
    handle_qk fd = log_in();
    ASSERT_TRUE(logged_in(fd));
    std::thread drop([this] { sim.drop_all(); });
    EXPECT_EQ(client_sdk_logout(fd), 1);
    drop.join();
  }
  for (const Message &m : rec.of(CLIENT_MSG_LINK_LOST)) EXPECT_NE(m.fd, -1);
}

// The simulator lets go of each link once it is closed, by either side, so
// that it can serve long runs.
TEST_F(LoginLink, SimulatorFreesTheLinksThatClosed) {
  constexpr int kLogins = 20;
  for (int i = 0; i < kLogins; i++) {
    handle_qk fd = log_in();
    ASSERT_TRUE(logged_in(fd));
    if (i % 2 == 1) sim.drop_all();
    EXPECT_EQ(client_sdk_logout(fd), 1);
  }
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.held_links() == 0; }, 10000)) << sim.held_links();
  EXPECT_EQ(sim.links(), kLogins);
}

// A login that requests its link again (here: the platform never answers
// the login, and ten ticks pass) leaves its old link for good: a command
// still waiting on it fails then with the lost-link error, not at the end of
// its 30-second wait (which would leave QK_ERROR_RECV_CMD_TIMEOUT), and one
// collected later, which has no wait of its own, fails instead of staying
// pending for ever.
TEST_F(LoginLink, CommandsOnALinkTheLoginReplacesFailThen) {
  client_login_set_timer_period(600000);  // no pass until the commands wait
  sim.set_login_mode(zovsim::PlatformSim::LoginMode::silent);
  login = log_in();
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.requests() >= 1; }, 10000));
  std::atomic<int> result{-1}, code{0};
  std::thread waiter([&] {
    char buf[16];
    int n = sizeof buf;
    result = client_sdk_send_return_ex3(login, "waits", 5, nullptr, 0, 30000, buf, &n);
    code = client_sdk_get_last_error();
  });
  handle_qk later = client_sdk_send_command2(login, "later", 5);
  // Both left on the first link (the simulator records commands of a login
  // it has not answered, and the library takes no reply there).
  bool sent = zovsim::PlatformSim::wait_until([&] { return sim.commands().size() >= 2; }, 10000);
  client_login_set_timer_period(20);
  waiter.join();
  ASSERT_TRUE(sent);
  ASSERT_NE(later, -1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(code, QK_ERROR_NOT_LINK);
  void *data = nullptr;
  int size = 0;
  ASSERT_TRUE(
      zovsim::PlatformSim::wait_until([&] { return client_sdk_get_command2_status(later, &data, &size) != 0; }, 30000));
  EXPECT_EQ(client_sdk_get_command2_status(later, &data, &size), 2);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(client_sdk_delete_command2(later), 1);
  // The login went on to a new link.
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.requests() >= 2; }, 10000));
}

// A platform that stops answering while it holds the login's link open (a
// stopped process: its socket stays, nothing comes): once a command was
// asked of it and its wait is over, 10 silent passes drop the link as lost,
// message 4 comes, the login reads as down and logs in again once the
// platform is back. A login asked nothing is not judged: an idle platform
// sends nothing either.
TEST_F(LoginLink, PlatformThatStopsAnsweringLosesTheLinkAndIsLoggedInAgain) {
  struct Case {
    const char *name;
    bool reads;  // the stopped platform still takes what is sent
  };
  const Case cases[] = {{"holds the link and reads nothing", false}, {"reads on and answers nothing", true}};
  log_in_and_wait();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(logged_in(login));
    size_t lost = rec.count(CLIENT_MSG_LINK_LOST);
    auto before = linking({login});
    client_login_set_timer_period(20);
    if (c.reads)
      sim.set_responder(128, [](const zovsim::SimCommand &) { return zovsim::SimAnswer::stay_silent(); });
    else
      sim.set_stall(true);
    char buf[8];
    int n = sizeof buf;
    EXPECT_EQ(client_sdk_send_return_ex3(login, "ping", 4, nullptr, 0, 50, buf, &n), 0);
    ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, lost + 1, 30000));
    EXPECT_EQ(client_sdk_is_login(login, nullptr), 0);
    sim.set_stall(false);
    sim.set_responder(128, nullptr);
    ASSERT_TRUE(requested_again(before));
    ASSERT_TRUE(logged_in(login, 30000));
    n = sizeof buf;
    EXPECT_EQ(client_sdk_send_return(login, "again", 5, buf, &n), 1);
  }
}

// The commands the library's modules send on the login's link themselves
// (device, PTZ and TV-wall queries, the record service's settings) are
// questions as much as the plain command exports: a platform that falls
// silent after one loses the link within the bound and is logged in again.
// Packages that ask nothing (a command told, a reply flag without a session
// to take the reply, a broadcast to other clients) leave the link standing:
// a quiet platform is not a silent one. A second login is the clock: it is
// asked after each row's command and judged in the same timer passes, so
// once it is lost the row's login has been silent at least as long.
TEST_F(LoginLink, DirectCommandsOfTheModulesCountAsQuestions) {
  struct Case {
    const char *name;
    std::function<int(handle_qk)> send;
    bool asks;
  };
  const Case cases[] = {
      {"device query", [](handle_qk fd) { return client_sdk_dev_is_online(fd); }, true},
      {"PTZ position on the login",
       [](handle_qk fd) {
         double p, t, z;
         return client_sdk_get_ptz_pos(fd, 0, &p, &t, &z);
       },
       true},
      {"TV-wall snapshot", [](handle_qk fd) { return client_sdk_tv_snapshot(fd, "sup-1", "host-1", 0, 1); }, true},
      {"record service setting",
       [](handle_qk fd) {
         int n;
         return client_sdk_get_vod_link_num(fd, 0, &n);
       },
       true},
      {"key frame told", [](handle_qk fd) { return client_sdk_make_key_frame(fd, 0); }, false},
      {"reply flag without a session", [](handle_qk fd) { return client_sdk_send_command_ex2(fd, "x", 1, 0, 1); },
       false},
      {"broadcast to other clients", [](handle_qk fd) { return client_sdk_broadcast_data(fd, 2, "x", 1); }, false},
  };
  handle_qk clock = -1;
  struct Logout {
    handle_qk &clock;
    ~Logout() {
      if (clock != -1) client_sdk_logout(clock);
    }
  } logout{clock};
  client_sdk_set_conn_time(50);  // the calls' own waits end at once
  log_in_and_wait();
  clock = log_in("svc-2");
  auto lost = [&](handle_qk fd) { return rec.count(CLIENT_MSG_LINK_LOST, fd); };
  size_t asking = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(logged_in(login, 30000));
    ASSERT_TRUE(logged_in(clock, 30000));
    size_t lost_before = lost(login), clock_before = lost(clock);
    auto before = linking({login, clock});
    client_login_set_timer_period(20);
    sim.set_stall(true);
    EXPECT_EQ(c.send(login), c.asks ? 0 : 1);
    char buf[8];
    int n = sizeof buf;
    EXPECT_EQ(client_sdk_send_return_ex3(clock, "tick", 4, nullptr, 0, 50, buf, &n), 0);
    bool clock_lost = zovsim::PlatformSim::wait_until([&] { return lost(clock) > clock_before; }, 30000);
    bool row_lost =
        c.asks && zovsim::PlatformSim::wait_until([&] { return lost(login) > lost_before; }, clock_lost ? 10000 : 0);
    sim.set_stall(false);
    ASSERT_TRUE(clock_lost);
    EXPECT_EQ(row_lost, c.asks);
    asking += c.asks;
    ASSERT_TRUE(requested_again(before));
    ASSERT_TRUE(logged_in(login, 30000));
    ASSERT_TRUE(logged_in(clock, 30000));
    n = sizeof buf;
    // Its own wait: the platform may still be reading what it held back.
    EXPECT_EQ(client_sdk_send_return_ex3(login, "again", 5, nullptr, 0, 10000, buf, &n), 1)
        << std::hex << client_sdk_get_last_error();
    EXPECT_EQ(lost(login), lost_before + (c.asks ? 1 : 0));
  }
  // A loss that was under way when a row ended would show by now.
  EXPECT_EQ(lost(login), asking);
}

// The login timer's passes are the clock of the silence bounds.
bool wait_pass(uint32_t pass, int ms = 120000) {
  return zovsim::PlatformSim::wait_until([&] { return int32_t(client_login_passes() - pass) >= 0; }, ms);
}

// The simulator's record of the command whose text starts with lead.
bool find_command(zovsim::PlatformSim &sim, const std::string &lead, zovsim::SimCommand *out) {
  for (const zovsim::SimCommand &c : sim.commands()) {
    if (c.text.rfind(lead, 0) == 0) {
      *out = c;
      return true;
    }
  }
  return false;
}

size_t lost_of(Recorder &rec, handle_qk fd) {
  return rec.count(CLIENT_MSG_LINK_LOST, fd);
}

// A platform that is alive but slow with the questions an application
// collects later (client_sdk_send_command2, client_sdk_get_detail_info, a
// number of its own with the reply flag, whose answer is message 62) keeps
// the login however late it answers, well past the ten silent passes: each
// answer reaches the application and no message 4 comes. Beside it, a login
// whose platform stalls a waited call is still dropped as lost.
TEST_F(LoginLink, SlowAnswersToQuestionsCollectedLaterKeepTheLogin) {
  // Nothing is answered by the simulator: the test answers the slow login's
  // questions at their pass, the stalled login's never.
  sim.set_responder(128, [](const zovsim::SimCommand &) { return zovsim::SimAnswer::stay_silent(); });
  log_in_and_wait();
  handle_qk stalled = log_in("svc-2");
  ASSERT_TRUE(logged_in(stalled));
  client_login_set_timer_period(20);
  const int own = client_sdk_get_new_session_id();
  handle_qk at12 = client_sdk_send_command2(login, "slow-12", 7);
  handle_qk at25 = client_sdk_get_detail_info(login, "slow-25", 7);
  ASSERT_EQ(client_sdk_send_command_ex2(login, "slow-30", 7, own, 1), 1);
  handle_qk at45 = client_sdk_send_command2(login, "slow-45", 7);
  const uint32_t asked = client_login_passes();
  ASSERT_NE(at12, -1);
  ASSERT_NE(at25, -1);
  ASSERT_NE(at45, -1);
  char buf[16];
  int n = sizeof buf;
  EXPECT_EQ(client_sdk_send_return_ex3(stalled, "stall", 5, nullptr, 0, 50, buf, &n), 0);
  zovsim::SimCommand c12, c25, c30, c45;
  ASSERT_TRUE(zovsim::PlatformSim::wait_until(
      [&] {
        return find_command(sim, "slow-12", &c12) && find_command(sim, "slow-25", &c25) &&
               find_command(sim, "slow-30", &c30) && find_command(sim, "slow-45", &c45);
      },
      10000));
  EXPECT_EQ(c30.session, uint32_t(own));

  ASSERT_TRUE(wait_pass(asked + 12));
  ASSERT_TRUE(sim.send_reply(c12.conn, c12.session, "late-12")) << "the slow login's link was dropped";
  void *data = nullptr;
  int size = 0;
  ASSERT_TRUE(
      zovsim::PlatformSim::wait_until([&] { return client_sdk_get_command2_status(at12, &data, &size) != 0; }, 10000));
  ASSERT_EQ(client_sdk_get_command2_status(at12, &data, &size), 1);
  EXPECT_EQ(std::string(static_cast<char *>(data), size_t(size)), "late-12");
  EXPECT_EQ(client_sdk_delete_command2(at12), 1);

  ASSERT_TRUE(wait_pass(asked + 25));
  ASSERT_TRUE(sim.send_reply(c25.conn, c25.session, "late-25"));
  n = sizeof buf;
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_sdk_is_get_detail_info(at25, buf, &n) == 1; }, 10000))
      << std::hex << client_sdk_get_last_error();
  EXPECT_EQ(std::string(buf, size_t(n)), "late-25");
  EXPECT_EQ(client_sdk_stop_get_detail_info(at25), 1);

  ASSERT_TRUE(wait_pass(asked + 30));
  const size_t stray = rec.count(62);
  ASSERT_TRUE(sim.send_reply(c30.conn, c30.session, "late-30"));
  EXPECT_TRUE(rec.wait(62, stray + 1, 10000));

  ASSERT_TRUE(wait_pass(asked + 45));
  ASSERT_TRUE(sim.send_reply(c45.conn, c45.session, "late-45"));
  ASSERT_TRUE(
      zovsim::PlatformSim::wait_until([&] { return client_sdk_get_command2_status(at45, &data, &size) != 0; }, 10000));
  ASSERT_EQ(client_sdk_get_command2_status(at45, &data, &size), 1);
  EXPECT_EQ(std::string(static_cast<char *>(data), size_t(size)), "late-45");
  EXPECT_EQ(client_sdk_delete_command2(at45), 1);

  EXPECT_EQ(lost_of(rec, login), 0u);
  EXPECT_EQ(client_sdk_is_login(login, nullptr), 1);
  // Its ten passes after the wait are long over.
  EXPECT_GE(lost_of(rec, stalled), 1u) << "a stalled waited call no longer drops its link";
  client_sdk_logout(stalled);
}

// An application's question that nobody answers holds the judgement of the
// link off only while the application may still collect it: once it is
// deleted, ten silent passes drop the link; one never collected holds it
// for CLIENT_LOGIN_APP_QUESTION_PASSES passes, and then the link is dropped
// and the question fails (status 2).
TEST_F(LoginLink, AnUnansweredQuestionOfTheApplicationHoldsTheLinkForItsBound) {
  enum How { deleted, detail_deleted, kept, own_number };
  struct Case {
    const char *name;
    How how;
  };
  const Case cases[] = {{"command2 deleted", deleted},
                        {"detail info stopped", detail_deleted},
                        {"command2 never collected", kept},
                        {"a number of its own", own_number}};
  sim.set_responder(128, [](const zovsim::SimCommand &) { return zovsim::SimAnswer::stay_silent(); });
  log_in_and_wait();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t lost = lost_of(rec, login);
    auto before = linking({login});
    client_login_set_timer_period(5);
    handle_qk q = -1;
    if (c.how == detail_deleted)
      q = client_sdk_get_detail_info(login, "never", 5);
    else if (c.how == own_number)
      ASSERT_EQ(client_sdk_send_command_ex2(login, "never", 5, client_sdk_get_new_session_id(), 1), 1);
    else
      q = client_sdk_send_command2(login, "never", 5);
    ASSERT_TRUE(c.how == own_number || q != -1);
    const uint32_t asked = client_login_passes();
    if (c.how == deleted || c.how == detail_deleted) {
      ASSERT_TRUE(wait_pass(asked + 2 * CLIENT_LOGIN_SILENT_TICKS));
      EXPECT_EQ(lost_of(rec, login), lost) << "dropped while the application may still collect it";
      EXPECT_EQ(c.how == deleted ? client_sdk_delete_command2(q) : client_sdk_stop_get_detail_info(q), 1);
      ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return lost_of(rec, login) > lost; }, 120000));
    } else {
      ASSERT_TRUE(wait_pass(asked + CLIENT_LOGIN_APP_QUESTION_PASSES / 2));
      EXPECT_EQ(lost_of(rec, login), lost) << "dropped within the bound";
      ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return lost_of(rec, login) > lost; }, 120000));
      EXPECT_GE(int32_t(client_login_passes() - asked), CLIENT_LOGIN_APP_QUESTION_PASSES);
      if (c.how == kept) {
        void *data = nullptr;
        int size = 0;
        EXPECT_EQ(client_sdk_get_command2_status(q, &data, &size), 2);
        EXPECT_EQ(client_sdk_delete_command2(q), 1);
      }
    }
    ASSERT_TRUE(requested_again(before));
    ASSERT_TRUE(logged_in(login, 30000));
  }
}

TEST_F(LoginLink, LogoutWhileCommandsAreRunning) {
  log_in_and_wait();
  sim.set_reply_delay_ms(100);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([this] {
      for (int k = 0; k < 20; k++) {
        char buf[8];
        int n = sizeof buf;
        client_sdk_send_return_ex3(login, "x", 1, nullptr, 0, 200, buf, &n);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(client_sdk_logout(login), 1);
  for (auto &t : threads) t.join();
  EXPECT_EQ(client_sdk_get_fd_type(login), -1);
  login = -1;
}

}  // namespace

namespace {

// Events injected by an application go through the event hub like those of a
// login: to the object named, or library-wide; bad input publishes nothing.
TEST_F(LoginLink, InjectedEventsReachTheirObjectOnce) {
  log_in_and_wait();
  // The library keeps its library-wide functions for good.
  static Recorder &wide = *new Recorder;
  client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(&wide));
  // The event table is the library's for the whole process: objects of this
  // round's own, so that a start kept from an earlier round (of a repeated
  // run) is not taken for this one's.
  static int round = 0;
  const std::string n = std::to_string(++round);
  const std::string a = "{\"id\":\"inj-a" + n + "\"}", b = "{\"id\":\"inj-b" + n + "\"}";
  struct {
    const char *name;
    handle_qk fd;
    const char *obj;
    int result;
  } cases[] = {
      {"not JSON", 0, "{\"id\":", 0},
      {"no text", 0, nullptr, 0},
      {"unknown handle", 0x7fffffff, a.c_str(), 0},
      {"to the login", -2, a.c_str(), 1},
      {"again, not newer", -2, a.c_str(), 1},
      {"library-wide", 0, b.c_str(), 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_sdk_test_alarm(c.fd == -2 ? login : c.fd, 7, 1700000100, c.obj), c.result);
  }
  auto mine = [](Recorder &r, const std::string &id) {
    std::vector<Message> out;
    for (auto &m : r.of(CLIENT_MSG_EVENT))
      if (m.data.find(id) != std::string::npos) out.push_back(m);
    return out;
  };
  const std::string ida = "\"inj-a" + n + "\"", idb = "\"inj-b" + n + "\"";
  ASSERT_EQ(mine(rec, ida).size(), 1u);
  EXPECT_EQ(mine(rec, ida)[0].data,
            "{\"event\":7,\"event_sub\":-1,\"time\":1700000100,\"msec_time\":0,\"obj\":{ \"id\": " + ida + " }}" +
                std::string(1, '\0'));
  EXPECT_TRUE(mine(wide, ida).empty());
  ASSERT_EQ(mine(wide, idb).size(), 1u);
  EXPECT_EQ(mine(wide, idb)[0].fd, 0);
}

}  // namespace
