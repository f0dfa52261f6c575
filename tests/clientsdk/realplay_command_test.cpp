// Device commands on a live link: texts byte for byte, replies with "ok",
// numbers, missing children and bad documents, late replies, and the
// password-typed attributes the link leaves unsealed.
#include <string.h>

#include <atomic>
#include <functional>
#include <thread>

#include "realplay_fixture.h"

namespace {

using zovsim::LiveAnswer;
using zovsim::LiveCommand;
using zovsim::SimAnswer;

class LiveCommands : public LiveVideo {
 protected:
  // An accepted live video whose data has started (status OK).
  handle_qk open() {
    // A single data package is enough to bring message 69, which open() waits for as the sign that
    // data has started.
    LiveAnswer a;
    a.video_type = kType;
    a.data_count = 1;
    live->set_answer(a);
    handle_qk h = play(window(6, 0));
    EXPECT_TRUE(LiveLog::get().wait(h, 'm', 69, 1));
    // The accept's own key-frame request.
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->commands().size() == 1; }, 10000));
    return h;
  }
  // The text is captured by value because the responder runs long after this call. A nonzero
  // offset makes the reply carry another session number than the command's.
  void reply_with(std::string text, int delay_ms = 0, uint32_t offset = 0) {
    live->set_responder([text, delay_ms](const LiveCommand &) { return SimAnswer::reply_with(text, delay_ms); },
                        offset);
  }
  // Needs at least one logged command, which open() has already waited for.
  std::string last_text() { return live->commands().back().text; }
};

// Puts the lead before each line, joins the lines with newlines and ends with a zero byte, which
// is part of what is sent. A lead of one tab with "a" and "b" gives tab, a, newline, tab, b, zero.
std::string lines(const std::string &lead, std::initializer_list<const char *> ls) {
  std::string out;
  for (const char *l : ls) {
    if (!out.empty()) out += '\n';
    out += lead + l;
  }
  // Appending the literal "\0" would add nothing, as it reads as an empty C string, so the zero
  // byte is built by length.
  return out + std::string(1, '\0');
}

TEST_F(LiveCommands, TextsByteForByte) {
  handle_qk h = open();
  // The indentation is part of the expected bytes, and the commands differ: the key-frame request
  // has nine tabs, the effect commands two more spaces, the bit-rate command three.
  const std::string t9 = std::string(9, '\t');
  EXPECT_EQ(last_text(),
            lines(t9, {"<?xml version=\"1.0\"?>", "<command name=\"make_key_frame\">", "<ch>6</ch>", "</command>"}));
  // Nobody waits for an answer to a key-frame request, so it carries session 0. A command that
  // needs a reply carries a nonzero session to match it by.
  EXPECT_FALSE(live->commands().back().need_return);
  EXPECT_EQ(live->commands().back().session, 0u);
  EXPECT_EQ(live->commands().back().module_d, MODULE_VS);

  reply_with("<command_return name=\"set_video_effect\" result=\"ok\"/>");
  // A negative value and one above 255 show that the numbers are written as given, without
  // clamping.
  EXPECT_EQ(client_sdk_set_video_effect(h, 1, -2, 300, 4), 1);
  EXPECT_EQ(last_text(), lines(t9 + "  ", {"<?xml version=\"1.0\"?>", "<command name=\"set_video_effect\">",
                                           "<bright>1</bright>", "<contrast>-2</contrast>",
                                           "<saturation>300</saturation>", "<hue>4</hue>", "</command>"}));
  EXPECT_TRUE(live->commands().back().need_return);
  EXPECT_NE(live->commands().back().session, 0u);

  int b = 0, c = 0, s = 0, u = 0;
  // Only the text matters here. The responder still answers under the name of the set command, so
  // the result is not checked.
  client_sdk_get_video_effect(h, &b, &c, &s, &u);
  EXPECT_EQ(last_text(),
            lines(t9 + "  ", {"<?xml version=\"1.0\"?>", "<command name=\"get_video_effect\">", "</command>"}));
  int x, y, e;
  char info[256] = {};
  client_sdk_get_video_rate(h, &x, &y, &e, info);
  EXPECT_EQ(last_text(),
            lines(t9 + "   ", {"<?xml version=\"1.0\"?>", "<command name=\"get_video_bitrate\">", "</command>"}));
  EXPECT_EQ(client_sdk_enable_front_supplement(h, 3), 1);
  // This call does not wait for a reply, so its text may reach the simulator after it returns. The
  // commands above came back only after being answered, so they needed no wait.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return last_text().find("front_supplement") != std::string::npos; },
                                              10000));
  EXPECT_EQ(last_text(), lines(t9 + "  ", {"<?xml version=\"1.0\"?>", "<command name=\"front_supplement\">",
                                           "<param>3</param>", "</command>"}));
  EXPECT_EQ(client_sdk_make_key_frame_ex(h), 1);
}

TEST_F(LiveCommands, RepliesAsATable) {
  handle_qk h = open();
  struct Row {
    const char *reply;
    int ret;
    int error;  // when ret is 0
    // The values expected in the caller's variables afterwards. They start at -9, so -9 means the
    // call did not write that one.
    int b, c, s, u;
  };
  const Row rows[] = {
      {"<command_return name=\"get_video_effect\" result=\"ok\"><bright>1</bright><contrast>2</contrast>"
       "<saturation>3</saturation><hue>4</hue></command_return>",
       1, 0, 1, 2, 3, 4},
      // hue missing: left as it was
      {"<command_return name=\"get_video_effect\" result=\"ok\"><bright>5</bright><contrast>6</contrast>"
       "<saturation>7</saturation></command_return>",
       1, 0, 5, 6, 7, -9},
      {"<command_return name=\"get_video_effect\" result=\"5\"/>", 0, 5, -9, -9, -9, -9},
      {"<command_return name=\"other\" result=\"ok\"/>", 0, QK_ERROR_PARSE, -9, -9, -9, -9},
      {"<command_return name=\"get_video_effect\"/>", 0, QK_ERROR_PARSE, -9, -9, -9, -9},
      {"<reply name=\"get_video_effect\" result=\"ok\"/>", 0, QK_ERROR_PARSE, -9, -9, -9, -9},
      {"not xml at all", 0, QK_ERROR_PARSE, -9, -9, -9, -9},
      // recovered: the children before the break are read
      {"<command_return name=\"get_video_effect\" result=\"ok\"><bright>8</bright><contrast>", 1, 0, 8, -9, -9, -9},
  };
  int n = 0;
  for (const Row &r : rows) {
    reply_with(r.reply);
    int b = -9, c = -9, s = -9, u = -9;
    EXPECT_EQ(client_sdk_get_video_effect(h, &b, &c, &s, &u), r.ret) << n;
    // The last error is compared only after a failure. A numeric result such as 5 becomes the
    // error itself, while a wrong name, a wrong root or a missing result gives the parse error.
    if (r.ret == 0) {
      EXPECT_EQ(client_sdk_get_last_error(), r.error) << n;
    }
    EXPECT_EQ((std::vector<int>{b, c, s, u}), (std::vector<int>{r.b, r.c, r.s, r.u})) << n++;
  }
  reply_with("<command_return name=\"set_video_effect\" result=\"5\"/>");
  EXPECT_EQ(client_sdk_set_video_effect(h, 1, 2, 3, 4), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 5);

  // The bit-rate report: info is copied without its zero, and only below
  // 256 bytes.
  for (int len : {3, 255, 256, 300}) {
    // Lengths 255 and 256 stand on either side of the limit. At 256 and 300 the info is left out,
    // yet the call still succeeds and fills the numbers.
    std::string text(size_t(len), 'i');
    reply_with("<command_return name=\"get_video_bitrate\" result=\"ok\"><x>1</x><y>2</y><enable>1</enable><info>" +
               text + "</info></command_return>");
    int x = 0, y = 0, e = 0;
    char info[300];
    // Because the text is copied without its zero, this fill supplies the end: for 255 characters
    // it is the untouched byte at index 255.
    memset(info, 0, sizeof info);
    EXPECT_EQ(client_sdk_get_video_rate(h, &x, &y, &e, info), 1);
    // The reply holds 1, 2 and 1, which add up to 4.
    EXPECT_EQ(x + y + e, 4);
    EXPECT_EQ(std::string(info), len < 256 ? text : "") << len;
  }
  int x, y, e;
  EXPECT_EQ(client_sdk_get_video_rate(h, &x, &y, &e, nullptr), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
}

TEST_F(LiveCommands, LateAndUnknownRepliesBecomeMessage62) {
  handle_qk h = open();
  client_sdk_set_conn_time(200);
  // The reply comes after 1000 ms and the wait ends after 200, so by then no command is waiting
  // for it.
  reply_with("<command_return name=\"get_video_effect\" result=\"ok\"/>", 1000);
  int b, c, s, u;
  EXPECT_EQ(client_sdk_get_video_effect(h, &b, &c, &s, &u), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 62, 1));
  // The length is that of the package structure, not of the reply text.
  EXPECT_EQ(LiveLog::get().of(h, 'm', 62)[0].len, int(sizeof(MpPackage)));
  client_sdk_set_conn_time(10000);

  reply_with("<command_return name=\"get_video_effect\" result=\"ok\"/>", 0, 1000);  // wrong session
  client_sdk_set_conn_time(200);
  EXPECT_EQ(client_sdk_get_video_effect(h, &b, &c, &s, &u), 0);
  client_sdk_set_conn_time(10000);
  // The log is not cleared in between, so the second stray reply brings the count to 2.
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 62, 2));
}

// A live video's link answering with the number of a login's command: the
// reply is the live video's stray, and the login's command takes only the
// reply that comes on the login's own link.
TEST_F(LiveCommands, ReplyOnTheLiveLinkNeverCompletesALoginsCommand) {
  handle_qk h = open();
  int live_conn = live->commands()[0].conn;
  // The login's command must stay open until the test answers it by hand.
  sim.set_responder(128, [](const zovsim::SimCommand &) { return SimAnswer::stay_silent(); });
  handle_qk login = client_sdk_login2_by_id("svc-live", "", "", "svc-live", "svc-live", "127.0.0.1", sim.port(), 128);
  ASSERT_NE(login, -1);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_sdk_is_login(login, nullptr) == 1; }, 10000));
  handle_qk pending = client_sdk_send_command2(login, "ask", 3);
  EXPECT_NE(pending, -1);
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return !sim.commands().empty(); }, 10000));
  // An empty command stands in if none arrived, since back() on an empty list is undefined. The
  // checks here do not end the test, so the cleanup at its end still runs.
  zovsim::SimCommand cmd = sim.commands().empty() ? zovsim::SimCommand{} : sim.commands().back();

  EXPECT_TRUE(sim.send_reply(live_conn, cmd.session, "not yours"));
  // Once message 62 is seen the stray reply has been handled, so the status of 0 below means still
  // waiting and not merely too early.
  EXPECT_TRUE(LiveLog::get().wait(h, 'm', 62, 1));
  void *data = nullptr;
  int size = -1;
  EXPECT_EQ(client_sdk_get_command2_status(pending, &data, &size), 0);

  EXPECT_TRUE(sim.send_reply(cmd.conn, cmd.session, "mine"));
  EXPECT_TRUE(zovsim::PlatformSim::wait_until(
      [&] { return client_sdk_get_command2_status(pending, &data, &size) != 0; }, 10000));
  EXPECT_EQ(client_sdk_get_command2_status(pending, &data, &size), 1);
  // Exactly the four bytes sent, with no zero added.
  EXPECT_TRUE(size == 4 && memcmp(data, "mine", 4) == 0);
  EXPECT_EQ(LiveLog::get().count(login, 'm', 62), 0u);
  client_sdk_delete_command2(pending);
  client_sdk_logout(login);
}

// A live video that leaves its link, stopped by the application or
// requesting its link again (the platform never answers, and ten ticks
// pass), fails the command still waiting on that link then, with the
// lost-link error, rather than at the end of its 30-second wait (which
// would leave QK_ERROR_RECV_CMD_TIMEOUT).
TEST_F(LiveCommands, CommandOnALinkTheLiveVideoLeavesFailsThen) {
  struct Case {
    const char *name;
    bool answered;  // the platform accepts the live video and streams
    std::function<void(handle_qk)> leave;
    size_t requests;  // live requests the simulator sees in the end
  } cases[] = {
      {"stopped", true,
       [&](handle_qk h) {
         // Taken off the fixture's list because this case stops the handle itself.
         std::erase(handles, h);
         EXPECT_EQ(client_sdk_stop_realplay(h), 1);
       },
       1},
      {"requested again", false, [](handle_qk) { client_realplay_set_timer_period(20); }, 2},
  };
  // Long enough to tell the two ends apart: a command that the leaving did not fail would end with
  // the timeout error instead.
  client_sdk_set_conn_time(30000);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each case starts the request and command lists from nothing and drops
    // the answer set before.
    live = std::make_unique<zovsim::LiveSim>(sim);
    // Ten minutes between passes keeps the timer from replacing the silent link early. The second
    // case then shortens it to 20 ms, so ten ticks take about 200 ms.
    client_realplay_set_timer_period(600000);  // no pass until the command waits
    handle_qk h;
    if (c.answered) {
      h = open();
    } else {
      LiveAnswer a;
      a.kind = LiveAnswer::Kind::silent;
      live->set_answer(a);
      h = play(window(6, 0));
      ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->requests().size() == 1; }, 10000));
    }
    ASSERT_NE(h, -1);
    size_t before = live->commands().size();
    std::atomic<int> result{-1}, code{0};
    // The command blocks until it fails, so it needs its own thread while the test makes the live
    // video leave. The error is read at once, on the thread that made the call.
    std::thread waiter([&] {
      result = client_sdk_set_video_effect(h, 1, 2, 3, 4);
      code = client_sdk_get_last_error();
    });
    // Kept in a variable and asserted only after the join. An assertion that returned here would
    // destroy a running std::thread, which ends the process.
    bool sent = zovsim::PlatformSim::wait_until([&] { return live->commands().size() > before; }, 10000);
    c.leave(h);
    waiter.join();
    client_realplay_set_timer_period(1000);
    ASSERT_TRUE(sent);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(code, QK_ERROR_NOT_LINK);
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->requests().size() >= c.requests; }, 10000));
  }
  client_sdk_set_conn_time(10000);
}

TEST_F(LiveCommands, NoLinkAndBadHandles) {
  client_realplay_info info = window();
  handle_qk h = client_sdk_realplay_ex("dev", "u", "p", "c", "no-such-sup", &info, nullptr, 0);
  // The handle is valid although no link could be found for it, so it is left to the fixture like
  // any other.
  handles.push_back(h);
  int b, c, s, u;
  EXPECT_EQ(client_sdk_get_video_effect(h, &b, &c, &s, &u), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(client_sdk_set_video_effect(h, 1, 2, 3, 4), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_make_key_frame_ex(h), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  // Unlike the key-frame request, this call counts a missing link as success.
  EXPECT_EQ(client_sdk_enable_front_supplement(h, 1), 1);  // nothing to send
  EXPECT_EQ(client_sdk_make_key_frame_ex(-1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  // The null pointer is reported ahead of the missing link, which this same handle gave above.
  EXPECT_EQ(client_sdk_get_video_effect(h, nullptr, &c, &s, &u), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
}

TEST_F(LiveCommands, OnlyTheCredentialSlotIsSealed) {
  handle_qk h = open();
  // A push whose first attribute is password-typed: a decrypt key is data.
  uint8_t buf[128];
  MpPackage pkg;
  uint8_t key[MP_PASSWORD_KEY_LEN];
  for (int i = 0; i < MP_PASSWORD_KEY_LEN; i++) key[i] = uint8_t(0xA0 + i);
  ASSERT_EQ(mp_build_package(buf, sizeof buf, MP_CODE_PUSH_RES, 1, MODULE_CLIENT_SDK, &pkg), 1);
  ASSERT_NE(mp_add_attr(&pkg, MP_TYPE_PASSWORD, key, sizeof key), nullptr);
  // Type 3, then the length 0x24, which is 36: four bytes of attribute head and 32 of key, with
  // the low byte first in both fields.
  const std::vector<uint8_t> want = {0x03, 0x00, 0x24, 0x00, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                     0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3,
                                     0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
  // Copied before the send, so a change made to the package in place while sending would also
  // show.
  std::vector<uint8_t> built(pkg.head, pkg.head + mp_get_length(&pkg));
  ASSERT_EQ(built.size(), MP_HEAD_LEN + want.size());
  EXPECT_EQ(std::vector<uint8_t>(built.begin() + MP_HEAD_LEN, built.end()), want);
  ASSERT_EQ(ms_send_package(rec(h)->mslink.load(), &pkg), 1);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return !live->packages(MP_CODE_PUSH_RES).empty(); }, 10000));
  // Compares the whole package, head included, with what was built: the key must arrive exactly as
  // it was added.
  EXPECT_EQ(live->packages(MP_CODE_PUSH_RES)[0], built);
}

}  // namespace
