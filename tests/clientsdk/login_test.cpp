// Logins through the exported interface of libzovclient.so, the way the
// service manager uses it.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client_fixture.h"
#include "support/listen_port.h"

namespace {

using Login = ClientWithPlatform;

// The steps must stay in this order: the broadcast needs a login that is up, and the last checks
// need the handle that the logout has just made stale.
TEST_F(Login, ServiceManagerSequence) {
  EXPECT_EQ(client_sdk_set_max_client_num(10), 1);
  login = log_in("svc-1");
  ASSERT_TRUE(logged_in(login));
  EXPECT_EQ(client_sdk_get_fd_type(login), CLIENT_NET_TYPE_LOGIN);
  EXPECT_EQ(client_sdk_get_fd_status(login), CLIENT_NET_STATUS_OK);
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LOGIN_OK, 1, 2000));
  ASSERT_EQ(rec.count(CLIENT_MSG_ACCEPTED), 1u);
  EXPECT_EQ(rec.of(CLIENT_MSG_ACCEPTED)[0].len, 100);
  char data[100];
  ASSERT_EQ(client_sdk_is_login(login, data), 1);
  EXPECT_EQ(std::string(data), "sim-login-1");

  const char text[] = "{\"event\":10044}";
  // The length counts the terminating zero: strlen gives 15, so 16 bytes are sent, which equals
  // sizeof text in the comparison below.
  ASSERT_EQ(client_sdk_broadcast_data(login, 1, text, int(strlen(text)) + 1), 1);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return !sim.broadcasts().empty(); }, 10000));
  zovsim::SimBroadcast b = sim.broadcasts()[0];
  EXPECT_EQ(b.type, 1);
  EXPECT_EQ(b.data, std::string(text, sizeof text));  // with its terminating zero

  EXPECT_EQ(client_sdk_logout(login), 1);
  EXPECT_EQ(client_sdk_is_login(login, nullptr), 0);
  // Read before the next call on the stale handle, which may set the error anew.
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_logout(login), 0);
  EXPECT_EQ(client_sdk_broadcast_data(login, 1, text, 2), 0);
  login = -1;
}

TEST_F(Login, UnreachablePlatformStillGivesAHandle) {
  sim.stop();
  const int port = zovtest::listen_port();  // nothing listens there
  login = client_sdk_login2_by_id("svc", "", "", "svc", "svc", "127.0.0.1", port, 128);
  // A handle only means that the arguments were taken. Whether the login is up has to be asked
  // with client_sdk_is_login, and until then a broadcast is refused with 0.
  ASSERT_NE(login, -1);
  EXPECT_EQ(client_sdk_is_login(login, nullptr), 0);
  char text[] = "x";
  EXPECT_EQ(client_sdk_broadcast_data(login, 1, text, 2), 0);
}

TEST_F(Login, RefusedSilentAndWrongPassword) {
  // Set before the login is made, so that its request already meets the refusing platform.
  sim.set_login_mode(zovsim::PlatformSim::LoginMode::refuse);
  login = log_in();
  ASSERT_TRUE(rec.wait(CLIENT_MSG_REFUSED, 1, 10000));
  Message m = rec.of(CLIENT_MSG_REFUSED)[0];
  ASSERT_EQ(m.len, 16);
  int32_t reason;
  // The payload arrives as raw bytes, so the leading four are copied into an aligned integer. The
  // reason is 1 when the platform refuses and 2 for the wrong password further down.
  memcpy(&reason, m.data.data(), 4);
  EXPECT_EQ(reason, 1);
  EXPECT_EQ(client_sdk_is_login(login, nullptr), 0);
  client_sdk_logout(login);

  sim.set_login_mode(zovsim::PlatformSim::LoginMode::accept);
  sim.set_password("op", "right");
  // A fresh recorder starts its counts at zero. The first one already holds a refusal, so waiting
  // there for one message would succeed at once. The callback keeps this recorder's address, so
  // the login is ended before the recorder goes out of scope.
  Recorder r2;
  login = client_sdk_login3_by_id("dev", "op", "wrong", "me", "sup", "127.0.0.1", uint16_t(sim.port()), 1, 1);
  client_sdk_set_mess_callback_ex(login, Recorder::callback, reinterpret_cast<intptr_t>(&r2));
  ASSERT_TRUE(r2.wait(CLIENT_MSG_REFUSED, 1, 10000));
  memcpy(&reason, r2.of(CLIENT_MSG_REFUSED)[0].data.data(), 4);
  EXPECT_EQ(reason, 2);
  client_sdk_logout(login);

  // Only the password differs from the refused attempt, so it alone decides the outcome.
  login = client_sdk_login3_by_id("dev", "op", "right", "me", "sup", "127.0.0.1", uint16_t(sim.port()), 1, 1);
  EXPECT_TRUE(logged_in(login));
  client_sdk_logout(login);

  sim.set_login_mode(zovsim::PlatformSim::LoginMode::silent);
  // Unlike the calls above, the synchronous login hands out no handle when the platform stays
  // silent: it waits for the outcome and returns -1.
  login = client_sdk_login_synchro_by_id("dev", "", "", "me", "sup", "127.0.0.1", uint16_t(sim.port()), 1, 1, 100);
  EXPECT_EQ(login, -1);
  sim.set_login_mode(zovsim::PlatformSim::LoginMode::accept);
  login = client_sdk_login_synchro_by_id("dev", "", "", "me", "sup", "127.0.0.1", uint16_t(sim.port()), 1, 1, 10000);
  EXPECT_NE(login, -1);
  EXPECT_EQ(client_sdk_login_synchro_by_id("dev", "", "", "me", "sup", "127.0.0.1", 1, 1, 1, -1), -1);
}

TEST_F(Login, ArgumentsAreChecked) {
  // Each limit is tried from both sides: 59 bytes pass and 60 fail, and the padded address passes
  // at 15 characters and fails at 16.
  std::string s59(59, 'i'), s60(60, 'i'), ip15 = "127.000.000.001", ip16 = "127.000.000.0001";
  struct {
    const char *name;
    const char *dev_id, *user, *password, *client_sup_id, *dev_sup_id, *ip;
    bool ok;
  } cases[] = {
      {"59-byte id", s59.c_str(), "", "", "c", "s", "127.0.0.1", true},
      {"60-byte id", s60.c_str(), "", "", "c", "s", "127.0.0.1", false},
      {"15-byte address", "d", "", "", "c", "s", ip15.c_str(), true},
      {"16-byte address", "d", "", "", "c", "s", ip16.c_str(), false},
      {"no dev_id", nullptr, "", "", "c", "s", "127.0.0.1", false},
      {"no client_sup_id", "d", "", "", nullptr, "s", "127.0.0.1", false},
      {"no dev_sup_id", "d", "", "", "c", nullptr, "127.0.0.1", false},
      {"60-byte user", "d", s60.c_str(), "", "c", "s", "127.0.0.1", false},
      {"60-byte password", "d", "", s60.c_str(), "c", "s", "127.0.0.1", false},
      {"60-byte client_sup_id", "d", "", "", s60.c_str(), "s", "127.0.0.1", false},
      {"no user or password", "d", nullptr, nullptr, "c", "s", "127.0.0.1", true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing has to answer on this port. The handle comes back before any link is up, so the
    // result depends on the arguments alone.
    handle_qk fd =
        client_sdk_login3_by_id(c.dev_id, c.user, c.password, c.client_sup_id, c.dev_sup_id, c.ip, 9, 128, 1);
    EXPECT_EQ(fd != -1, c.ok);
    if (fd != -1)
      client_sdk_logout(fd);
    else
      EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  }
  EXPECT_EQ(client_sdk_login_by_ip(nullptr, 1, "", "", "c", "s"), -1);
}

TEST_F(Login, BroadcastLimitsRelaysAndEvents) {
  log_in_and_wait();
  // A recorder of its own tells what the second login received from what came back to the sender.
  Recorder other_rec;
  handle_qk other = client_sdk_login2_by_id("svc-2", "", "", "svc-2", "svc-2", "127.0.0.1", sim.port(), 128);
  client_sdk_set_mess_callback_ex(other, Recorder::callback, reinterpret_cast<intptr_t>(&other_rec));
  ASSERT_TRUE(logged_in(other));

  std::string big(64512 + 1, 'x');
  EXPECT_EQ(client_sdk_broadcast_data(login, 1, big.data(), int(big.size())), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_broadcast_data(login, 1, nullptr, 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);

  // Six bytes take in the zero after the five letters. A broadcast of type 3 reaches the other
  // login as message 31.
  ASSERT_EQ(client_sdk_broadcast_data(login, 3, "hello", 6), 1);
  ASSERT_TRUE(other_rec.wait(31, 1, 10000));
  EXPECT_EQ(other_rec.of(31)[0].data, std::string("hello", 6));
  EXPECT_EQ(rec.count(31), 0u);  // not echoed to the sender

  client_sdk_logout(other);  // events below reach this login alone
  // The simulator may notice the closed link a little after the logout returns. The pushes below
  // are expected to return 1, so the second login must be gone first.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.open_logins() == 1; }, 10000));

  // The event table is the library's for the whole process: a camera of
  // this round's own, so that a start kept from an earlier round (of a
  // repeated run) is not taken for this one's.
  static int round = 0;
  // The counter lives as long as the process: the first round uses cam-1, a repeated one cam-2.
  const std::string cam = "cam-" + std::to_string(++round);
  const std::string ev =
      "{\"event\":5,\"event_sub\":1,\"time\":1700000000,\"msec_time\":3,\"obj\":{\"id\":\"" + cam + "\"}}";
  ASSERT_EQ(sim.push_event(ev), 1);
  ASSERT_TRUE(rec.wait(CLIENT_MSG_EVENT, 1, 10000));
  Message m = rec.of(CLIENT_MSG_EVENT)[0];
  EXPECT_EQ(m.fd, login);
  // obj is printed again by json-c, with its spacing.
  const std::string printed =
      "{\"event\":5,\"event_sub\":1,\"time\":1700000000,\"msec_time\":3,\"obj\":{ \"id\": \"" + cam + "\" }}";
  EXPECT_EQ(m.data, printed + std::string(1, '\0'));
  ASSERT_TRUE(sim.push_event("{\"event\":5}"));  // no time: dropped
  ASSERT_TRUE(sim.push_event(ev));               // the same start again: not newer
  // Sent last on the same link, with a later time for the same camera. Once it arrives, the two
  // pushes before it have been read as well, so a total of two events shows that both were
  // dropped.
  ASSERT_TRUE(sim.push_event("{\"event\":6,\"time\":1700000001,\"obj\":{\"id\":\"" + cam + "\"}}"));
  ASSERT_TRUE(rec.wait(CLIENT_MSG_EVENT, 2, 10000));
  // Leaves a moment for a surplus event to turn up before the exact count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto events = rec.of(CLIENT_MSG_EVENT);
  ASSERT_EQ(events.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(events[1].data.rfind("{\"event\":6,", 0), 0u);
}

}  // namespace

// The simulator as a program: what a developer starts by hand.
TEST(SimulatorProgram, ServesALogin) {
  char exe[4096];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  // The program is looked up from the test's own location, one folder above it, so the working
  // directory does not matter.
  std::string program = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/../zovsim_platform";
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // If the child kept this writing end, its input would never reach the end and it would not
    // stop when the parent closes its own copy.
    close(to_child[1]);
    close(from_child[0]);
    // execl returns only when it fails. The child then leaves through _exit, so it neither runs on
    // into the test nor flushes buffers copied from the parent.
    execl(program.c_str(), program.c_str(), "--password", "op:pw", nullptr);
    _exit(127);
  }
  close(to_child[0]);
  // With the parent's copy closed, a child that dies early makes the read below return 0 instead
  // of blocking for good.
  close(from_child[1]);
  char line[64] = {};
  // The last byte stays zero from the initialiser, so sscanf gets a terminated string.
  ssize_t got = read(from_child[0], line, sizeof line - 1);
  int port = 0;
  ASSERT_GT(got, 0);
  ASSERT_EQ(sscanf(line, "port %d", &port), 1);
  // This test has no fixture, so it starts the library itself.
  ASSERT_EQ(client_sdk_startup(), 1);
  handle_qk fd = client_sdk_login3_by_id("dev", "op", "pw", "me", "sup", "127.0.0.1", uint16_t(port), 128, 1);
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_sdk_is_login(fd, nullptr) == 1; }, 10000));
  char reply[16];
  // Goes in as the room in the buffer, 16, and comes back as the length of the reply, 4 for the
  // echoed ping.
  int size = sizeof reply;
  EXPECT_EQ(client_sdk_send_return(fd, "ping", 4, reply, &size), 1);
  EXPECT_EQ(std::string(reply, size_t(size)), "ping");
  client_sdk_logout(fd);
  close(to_child[1]);  // the program ends when its input closes
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(from_child[0]);
}
