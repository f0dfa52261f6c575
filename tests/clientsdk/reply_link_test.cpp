// Replies belong to the link their command went out on: two logins on two
// platforms, one of which answers with the other's session numbers.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "client_fixture.h"

namespace {

using zovsim::PlatformSim;
using zovsim::SimAnswer;
using zovsim::SimCommand;

// Login A on the fixture's platform, login B on a second one that never
// answers by itself: its replies are sent by the test.
class TwoPlatforms : public ClientWithPlatform {
 protected:
  void SetUp() override {
    ClientWithPlatform::SetUp();
    ASSERT_TRUE(sim_b.start());
    sim_b.set_responder(128, [](const SimCommand &) { return SimAnswer::stay_silent(); });
    log_in_and_wait();
    login_b = client_sdk_login2_by_id("svc-b", "", "", "svc-b", "svc-b", "127.0.0.1", sim_b.port(), 128);
    ASSERT_NE(login_b, -1);
    ASSERT_EQ(client_sdk_set_mess_callback_ex(login_b, Recorder::callback, reinterpret_cast<intptr_t>(&rec_b)), 1);
    ASSERT_TRUE(logged_in(login_b));
    // A's link, from a command it answers.
    char buf[16];
    int n = sizeof buf;
    ASSERT_EQ(client_sdk_send_return(login, "hello", 5, buf, &n), 1);
    conn_a = sim.commands().back().conn;
  }
  void TearDown() override {
    if (login_b != -1) client_sdk_logout(login_b);
    sim_b.stop();
    ClientWithPlatform::TearDown();
  }

  // B's command number `index` (from 0) once it has come.
  SimCommand command_b(size_t index) {
    EXPECT_TRUE(PlatformSim::wait_until([&] { return sim_b.commands().size() > index; }, 10000));
    auto cmds = sim_b.commands();
    return cmds.size() > index ? cmds[index] : SimCommand{};
  }

  PlatformSim sim_b;
  Recorder rec_b;
  handle_qk login_b = -1;
  int conn_a = 0;
};

// Each kind of command B can wait on, with A answering in B's place first
// (a whole reply, or the first piece of a long one) and B's own platform
// after: A's reply reaches login A as message 62 and leaves B's command
// waiting as under silence, which then takes B's own reply whole.
TEST_F(TwoPlatforms, ReplyOnAnotherLinkNeverCompletesACommand) {
  enum Kind { waited, collected_later, detail_info };
  struct {
    const char *name;
    Kind kind;
    int pieces;  // of A's reply, -1 all
  } cases[] = {
      {"waited, whole reply", waited, -1},
      {"waited, first piece", waited, 1},
      {"collected later, whole reply", collected_later, -1},
      {"collected later, first piece", collected_later, 1},
      {"detail info, whole reply", detail_info, -1},
      {"detail info, first piece", detail_info, 1},
  };
  const std::string theirs = "not yours " + std::string(size_t(MP_MAX_DATA_LEN), 'a');
  size_t sent_b = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t stray_a = rec.count(CLIENT_MSG_STRAY_REPLY);
    std::atomic<int> waited_result{-1};
    char waited_buf[64] = {};
    int waited_size = sizeof waited_buf;
    std::thread waiter;
    handle_qk session = -1;
    switch (c.kind) {
      case waited:
        waiter = std::thread([&] {
          waited_result = client_sdk_send_return_ex3(login_b, "ask", 3, nullptr, 0, 20000, waited_buf, &waited_size);
        });
        break;
      case collected_later:
        session = client_sdk_send_command2(login_b, "ask", 3);
        ASSERT_NE(session, -1);
        break;
      case detail_info:
        session = client_sdk_get_detail_info(login_b, "ask", 3);
        ASSERT_NE(session, -1);
        break;
    }
    SimCommand cmd = command_b(sent_b++);
    EXPECT_NE(cmd.session, 0u);

    EXPECT_TRUE(sim.send_reply(conn_a, cmd.session, theirs, c.pieces));
    EXPECT_TRUE(rec.wait(CLIENT_MSG_STRAY_REPLY, stray_a + 1, 10000));
    std::vector<Message> strays = rec.of(CLIENT_MSG_STRAY_REPLY);
    if (strays.size() > stray_a) {
      EXPECT_EQ(strays.back().fd, login);
    }
    EXPECT_EQ(rec_b.count(CLIENT_MSG_STRAY_REPLY), 0u);
    // Nothing has reached B's command: it is as silent as its platform.
    void *data = nullptr;
    int size = -1;
    char detail[64];
    int detail_size = sizeof detail;
    int pending = c.kind == collected_later ? client_sdk_get_command2_status(session, &data, &size)
                  : c.kind == detail_info   ? client_sdk_is_get_detail_info(session, detail, &detail_size)
                                            : waited_result + 1;
    EXPECT_EQ(pending, 0);

    EXPECT_TRUE(sim_b.send_reply(cmd.conn, cmd.session, "mine"));
    switch (c.kind) {
      case waited:
        waiter.join();
        EXPECT_EQ(waited_result, 1);
        EXPECT_EQ(std::string(waited_buf, size_t(std::clamp(waited_size, 0, int(sizeof waited_buf)))), "mine");
        break;
      case collected_later:
        EXPECT_TRUE(
            PlatformSim::wait_until([&] { return client_sdk_get_command2_status(session, &data, &size) != 0; }, 10000));
        EXPECT_EQ(client_sdk_get_command2_status(session, &data, &size), 1);
        EXPECT_TRUE(size == 4 && memcmp(data, "mine", 4) == 0);
        EXPECT_EQ(client_sdk_delete_command2(session), 1);
        break;
      case detail_info:
        ASSERT_TRUE(PlatformSim::wait_until(
            [&] {
              detail_size = sizeof detail;
              return client_sdk_is_get_detail_info(session, detail, &detail_size) == 1;
            },
            10000));
        EXPECT_EQ(std::string(detail, size_t(detail_size)), "mine");
        EXPECT_EQ(client_sdk_stop_get_detail_info(session), 1);
        break;
    }
  }
}

// A reply that comes after B's caller gave up is B's stray, not A's: the
// number goes back to the link that carried the command.
TEST_F(TwoPlatforms, LateReplyIsStrayOnItsOwnLinkOnly) {
  char buf[16];
  int n = sizeof buf;
  EXPECT_EQ(client_sdk_send_return_ex3(login_b, "ask", 3, nullptr, 0, 50, buf, &n), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  SimCommand cmd = command_b(0);
  size_t stray_a = rec.count(CLIENT_MSG_STRAY_REPLY);
  ASSERT_TRUE(sim_b.send_reply(cmd.conn, cmd.session, "late"));
  EXPECT_TRUE(rec_b.wait(CLIENT_MSG_STRAY_REPLY, 1, 10000));
  EXPECT_EQ(rec_b.of(CLIENT_MSG_STRAY_REPLY)[0].fd, login_b);
  EXPECT_EQ(rec.count(CLIENT_MSG_STRAY_REPLY), stray_a);
}

// The detail-info text is read for exactly its size: a caller's buffer
// without a terminator is never read past, and the platform gets the text
// with the zero a command text ends in.
TEST_F(TwoPlatforms, DetailInfoReadsExactlyItsSize) {
  sim_b.set_responder(128, [](const SimCommand &c) { return SimAnswer::reply_with(c.text); });
  struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"short", "detail"},
      {"zero inside", std::string("a\0b", 3)},
      {"longest", std::string(size_t(MP_MAX_DATA_LEN - 1), 'd')},
  };
  size_t sent_b = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // On the heap at its exact size, so that a read past it is caught.
    std::unique_ptr<char[]> exact(new char[c.text.size()]);
    memcpy(exact.get(), c.text.data(), c.text.size());
    handle_qk d = client_sdk_get_detail_info(login_b, exact.get(), int(c.text.size()));
    ASSERT_NE(d, -1);
    SimCommand cmd = command_b(sent_b++);
    EXPECT_EQ(cmd.text, c.text + std::string(1, '\0'));
    std::vector<char> reply(c.text.size() + 1);
    int n = int(reply.size());
    EXPECT_TRUE(PlatformSim::wait_until(
        [&] {
          n = int(reply.size());
          return client_sdk_is_get_detail_info(d, reply.data(), &n) == 1;
        },
        10000));
    EXPECT_EQ(n, int(c.text.size()) + 1);
    EXPECT_EQ(client_sdk_stop_get_detail_info(d), 1);
  }
  // A text too long for one package with its zero is refused unread.
  std::string too_long(size_t(MP_MAX_DATA_LEN), 'x');
  EXPECT_EQ(client_sdk_get_detail_info(login_b, too_long.data(), int(too_long.size())), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(sim_b.commands().size(), sent_b);
}

}  // namespace
