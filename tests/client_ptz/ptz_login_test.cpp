// PTZ commands on a login: texts byte for byte, the replies they read, and
// what they refuse before anything is sent.
#include <math.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <vector>

#include "client_internal.h"
#include "ptz_fixture.h"

namespace {

using zovsim::SimAnswer;

// Tells apart two ways of sending: a waited call carries a nonzero session and asks for a return,
// a told call has neither. The golden test derives both checks from this one value, so a row can't
// ask for one without the other.
enum Transport { told, waited };

// One export call and everything the simulator should see of it. The call takes the login as an
// argument because the table is built without one.
struct GoldenRow {
  const char *what;
  std::function<int(handle_qk)> call;
  int module;
  Transport transport;
  std::string wire;
};

// The table's lambdas capture nothing, so their outputs need namespace scope. The golden test
// never reads what lands here; the values of replies are checked in the position and zoom test.
double d_out;
int i_out;
// 0x01 shows that a leading zero digit is kept, 0xAB and 0xFF show the letter case, and the
// closing 0x00 shows that the length comes from the count and not from a terminator.
const uint8_t k_bytes[] = {0x01, 0xAB, 0xFF, 0x00};

// The indentation differs between commands, in the number of tabs and of the spaces after them,
// and is part of what is compared. Tidying the strings would break the match.
std::vector<GoldenRow> login_rows() {
  return {
      {"get_ptz_pos", [](handle_qk l) { return client_sdk_get_ptz_pos(l, 3, &d_out, &d_out, &d_out); }, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t <command name=\"get_ptz_pos\">\n"
            "\t\t\t\t\t\t\t\t <ch>3</ch>\n"
            "\t\t\t\t\t\t\t\t </command>")},
      {"set_ptz_pos scales p and t by 100, z by 10, and goes to the login's module",
       [](handle_qk l) { return client_sdk_set_ptz_pos(l, 2, 1, 1.5, 2.25, 3.0); }, 128, waited,
       WIRE("\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t <command name=\"set_ptz_pos\">\n"
            "\t\t\t\t\t\t\t\t <ch>2</ch>\n"
            "\t\t\t\t\t\t\t\t <type>1</type>\n"
            "\t\t\t\t\t\t\t\t <pos_p>150.000000</pos_p>\n"
            "\t\t\t\t\t\t\t\t <pos_t>225.000000</pos_t>\n"
            "\t\t\t\t\t\t\t\t <pos_z>30.000000</pos_z>\n"
            "\t\t\t\t\t\t\t\t </command>")},
      {"set_ptz_pos negative and fractional",
       [](handle_qk l) { return client_sdk_set_ptz_pos(l, 0, -1, -0.125, 0.0, 0.00001); }, 128, waited,
       WIRE("\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t <command name=\"set_ptz_pos\">\n"
            "\t\t\t\t\t\t\t\t <ch>0</ch>\n"
            "\t\t\t\t\t\t\t\t <type>-1</type>\n"
            "\t\t\t\t\t\t\t\t <pos_p>-12.500000</pos_p>\n"
            "\t\t\t\t\t\t\t\t <pos_t>0.000000</pos_t>\n"
            "\t\t\t\t\t\t\t\t <pos_z>0.000100</pos_z>\n"
            "\t\t\t\t\t\t\t\t </command>")},
      {"get_camera_max_zoom", [](handle_qk l) { return client_sdk_get_camera_max_zoom(l, &i_out); }, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t <command name=\"get_camera_max_zoom\">\n"
            "\t\t\t\t\t\t\t\t\t </command>")},
      {"ptz_control_other",
       [](handle_qk l) {
         // Three distinct values, so that a mix-up of fields shows in the text: 21 comes out as
         // cmd, -2 as param with its sign, 1 as start.
         client_ptz_cmd c = {21, -2, 1};
         return client_sdk_ptz_control_other(l, 4, &c);
       },
       1, told,
       WIRE("\t\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t   <command name=\"ctrl_ptz_other\">\n"
            "\t\t\t\t\t\t\t\t\t   <ch>4</ch>\n"
            "\t\t\t\t\t\t\t\t\t   <cmd>21</cmd>\n"
            "\t\t\t\t\t\t\t\t\t   <param>-2</param>\n"
            "\t\t\t\t\t\t\t\t\t   <start>1</start>\n"
            "\t\t\t\t\t\t\t\t\t   </command>")},
      {"ptz_control_remote",
       [](handle_qk l) {
         // Counting from 1 to 7 gives every field its own number, so two swapped coordinates can't
         // cancel out.
         client_ptz_remote c = {1, 2, 3, 4, 5, 6, 7};
         return client_sdk_ptz_control_remote(l, 5, &c);
       },
       1, told,
       WIRE("\t\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t <command name=\"ctrl_remote\">\n"
            "\t\t\t\t\t\t\t\t\t <ch>5</ch>\n"
            "\t\t\t\t\t\t\t\t\t <cmd>1</cmd>\n"
            "\t\t\t\t\t\t\t\t\t <start_x>2</start_x>\n"
            "\t\t\t\t\t\t\t\t\t <start_y>3</start_y>\n"
            "\t\t\t\t\t\t\t\t\t <end_x>4</end_x>\n"
            "\t\t\t\t\t\t\t\t\t <end_y>5</end_y>\n"
            "\t\t\t\t\t\t\t\t\t <width>6</width>\n"
            "\t\t\t\t\t\t\t\t\t <height>7</height>\n"
            "\t\t\t\t\t\t\t\t\t </command>")},
      {"trans_ptz_other: upper-case hex, a zero byte included",
       [](handle_qk l) { return client_sdk_trans_ptz_other(l, 6, k_bytes, 4); }, 1, told,
       WIRE("\t\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t <command name=\"trans_ptz_other\">\n"
            "\t\t\t\t\t\t\t\t\t <ch>6</ch>\n"
            "\t\t\t\t\t\t\t\t\t <data>01ABFF00</data>\n"
            "\t\t\t\t\t\t\t\t\t </command>")},
  };
}

using PtzLoginGolden = PtzLogin;

// Runs every row on the same login and compares only the command that row added to the simulator's
// log.
TEST_F(PtzLoginGolden, EveryLoginExportSendsItsTextToItsModule) {
  for (const GoldenRow &row : login_rows()) {
    SCOPED_TRACE(row.what);
    // The log keeps growing from row to row, so each row measures from its own starting count.
    size_t before = sim.commands().size();
    EXPECT_EQ(row.call(login), 1);
    // A told call doesn't wait for a reply, so it may return before the simulator has logged the
    // command. Without this wait the checks below could look at the previous row's command.
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.commands().size() >= before + 1; }, 10000));
    auto cmds = sim.commands();
    // Exactly one more: a call that sent its text twice, or sent something extra beside it, fails
    // here.
    ASSERT_EQ(cmds.size(), before + 1);
    const zovsim::SimCommand &c = cmds.back();
    EXPECT_EQ(c.module_d, row.module);
    EXPECT_EQ(c.session != 0, row.transport == waited);
    EXPECT_EQ(c.need_return, row.transport == waited);
    EXPECT_EQ(c.text, row.wire);
    EXPECT_EQ(c.fragments, 1);
  }
}

// What the waited login commands make of the replies a camera or a careless
// peer sends.
TEST_F(PtzLogin, PositionAndZoomRepliesAreReadOnlyWhenTheyHold) {
  // An output that should stay untouched is listed as -9. In the second case only pos_p is stored,
  // as 1, while the empty pos_t and the nan pos_z leave -9, and the call still returns 1.
  struct {
    const char *what;
    std::string reply;
    int result;
    int error;  // 0: left as it was
    double p, t, z;
  } pos_cases[] = {
      {"all three", ptz_reply("get_ptz_pos", "ok", "<pos_p>12.5</pos_p><pos_t>-3.25</pos_t><pos_z>7</pos_z>"), 1, 0,
       12.5, -3.25, 7},
      {"one missing, one empty, one not a number",
       ptz_reply("get_ptz_pos", "ok", "<pos_p>1</pos_p><pos_t></pos_t><pos_z>nan</pos_z>"), 1, 0, 1, -9, -9},
      {"a refusal leaves the device's code", ptz_reply("get_ptz_pos", "17", "<pos_p>1</pos_p>"), 0, 17, -9, -9, -9},
      {"another command's reply", ptz_reply("set_ptz_pos", "ok", "<pos_p>1</pos_p>"), 0, QK_ERROR_PARSE, -9, -9, -9},
      {"not XML", "B", 0, QK_ERROR_PARSE, -9, -9, -9},
      {"no result", "<?xml version=\"1.0\"?>\n<command_return name=\"get_ptz_pos\"><pos_p>1</pos_p></command_return>",
       0, QK_ERROR_PARSE, -9, -9, -9},
  };
  for (auto &c : pos_cases) {
    SCOPED_TRACE(c.what);
    // Replaces the answer before the call, so that each case reads its own reply over the one
    // login.
    cam.set_answer("get_ptz_pos", SimAnswer::reply_with(c.reply));
    // No reply in the table contains -9, so finding it afterwards proves that nothing was written.
    double p = -9, t = -9, z = -9;
    // A recognisable error left by someone else. A successful call must not clear it, which a
    // starting value of 0 would not reveal.
    client_set_error(0x55);
    EXPECT_EQ(client_sdk_get_ptz_pos(login, 1, &p, &t, &z), c.result);
    EXPECT_EQ(client_sdk_get_last_error(), c.error ? c.error : 0x55);
    // Exact comparison works because 12.5, -3.25 and the whole numbers have exact double forms. A
    // new case with a value such as 0.1 relies on both sides rounding alike.
    EXPECT_EQ(p, c.p);
    EXPECT_EQ(t, c.t);
    EXPECT_EQ(z, c.z);
  }

  // The fraction is cut off, not rounded: 30.9 gives 30 and -2.5 gives -2. A value that can't be
  // stored still returns 1, so the result alone doesn't tell a caller that the zoom was written.
  struct {
    const char *what;
    std::string value;
    int result;
    int zoom;
  } zoom_cases[] = {
      {"integer part", "<max_zoom>30.9</max_zoom>", 1, 30},
      {"negative toward zero", "<max_zoom>-2.5</max_zoom>", 1, -2},
      {"beyond an int is not stored", "<max_zoom>1e20</max_zoom>", 1, -9},
      {"infinity is not stored", "<max_zoom>inf</max_zoom>", 1, -9},
      {"missing", "", 1, -9},
  };
  for (auto &c : zoom_cases) {
    SCOPED_TRACE(c.what);
    cam.set_answer("get_camera_max_zoom", SimAnswer::reply_with(ptz_reply("get_camera_max_zoom", "ok", c.value)));
    int zoom = -9;
    EXPECT_EQ(client_sdk_get_camera_max_zoom(login, &zoom), c.result);
    EXPECT_EQ(zoom, c.zoom);
  }

  // A setter has no outputs, so its reply shows only in the result and the error: the device's 9
  // becomes the last error, and a reply cut short becomes a parse error.
  cam.set_answer("set_ptz_pos", SimAnswer::reply_with(ptz_reply("set_ptz_pos", "9")));
  EXPECT_EQ(client_sdk_set_ptz_pos(login, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 9);
  cam.set_answer("set_ptz_pos", SimAnswer::reply_with("<command_return"));
  EXPECT_EQ(client_sdk_set_ptz_pos(login, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARSE);

  // Shortened only now, after the answered cases, so that those keep the normal wait and the
  // silent one ends soon.
  client_sdk_set_conn_time(200);
  cam.set_answer("get_ptz_pos", SimAnswer::stay_silent());
  double p;
  EXPECT_EQ(client_sdk_get_ptz_pos(login, 1, &p, &p, &p), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
}

// Each case breaks one argument and leaves the rest valid, so the refusal can be put down to that
// argument.
TEST_F(PtzLogin, RefusalsSendNothing) {
  client_ptz_cmd cmd = {1, 1, 1};
  double d;
  int z;
  // One buffer serves both sides of the hex limit. 32256 bytes become 64512 digits and are refused
  // as a bad parameter; 32255 bytes become 64510 digits, pass that check, and fail later when the
  // surrounding text is added.
  std::vector<uint8_t> big(32256, 0x5A);
  // Refusals come in two kinds: some set an error code, while others, such as a login of -1 or a
  // missing output, return 0 and leave the last error alone. Callers can't rely on a fresh code
  // after every 0.
  struct {
    const char *what;
    std::function<int()> call;
    int error;  // 0: left as it was
  } cases[] = {
      {"get_ptz_pos without a login", [&] { return client_sdk_get_ptz_pos(-1, 1, &d, &d, &d); }, 0},
      {"get_ptz_pos on channel -1", [&] { return client_sdk_get_ptz_pos(login, -1, &d, &d, &d); }, 0},
      {"get_ptz_pos without outputs", [&] { return client_sdk_get_ptz_pos(login, 1, &d, nullptr, &d); }, 0},
      {"get_camera_max_zoom without output", [&] { return client_sdk_get_camera_max_zoom(login, nullptr); }, 0},
      {"get_camera_max_zoom without a login", [&] { return client_sdk_get_camera_max_zoom(-1, &z); }, 0},
      {"ptz_control_other without a record", [&] { return client_sdk_ptz_control_other(login, 1, nullptr); },
       QK_ERROR_PARAM},
      {"ptz_control_remote without a record", [&] { return client_sdk_ptz_control_remote(login, 1, nullptr); },
       QK_ERROR_PARAM},
      {"trans_ptz_other without bytes", [&] { return client_sdk_trans_ptz_other(login, 1, nullptr, 1); },
       QK_ERROR_PARAM},
      {"trans_ptz_other with a negative count", [&] { return client_sdk_trans_ptz_other(login, 1, big.data(), -1); },
       QK_ERROR_PARAM},
      {"trans_ptz_other of 32256 bytes: the hex does not fit",
       [&] { return client_sdk_trans_ptz_other(login, 1, big.data(), 32256); }, QK_ERROR_PARAM},
      {"trans_ptz_other of 32255 bytes: the hex fits, the command does not",
       [&] { return client_sdk_trans_ptz_other(login, 1, big.data(), 32255); }, QK_ERROR_MEM_OUT},
      {"told on a made-up handle", [&] { return client_sdk_ptz_control_other(0x7777, 1, &cmd); }, QK_ERROR_BAD_HANDLE},
      {"waited on a made-up handle", [&] { return client_sdk_get_ptz_pos(0x7777, 1, &d, &d, &d); },
       QK_ERROR_BAD_HANDLE},
      {"set_ptz_pos on a made-up handle", [&] { return client_sdk_set_ptz_pos(0x7777, 1, 1, 1, 1, 1); },
       QK_ERROR_BAD_HANDLE},
      {"lock time without a login", [&] { return client_sdk_cfg_set_ptz_lock_time(-1, 5); }, 0},
      {"lock time below 0", [&] { return client_sdk_cfg_set_ptz_lock_time(login, -1); }, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Set again for each case, since the case before may have put its own code there.
    client_set_error(0x55);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(client_sdk_get_last_error(), c.error ? c.error : 0x55);
  }
  // One look at the end covers all the cases, because the log is never emptied in between.
  EXPECT_TRUE(sim.commands().empty());
}

// The largest data that still fits is sent whole.
TEST_F(PtzLogin, TransDataFillsTheCommandUpToItsLimit) {
  // The same text with no data in it, used only for its length. Its channel must have as many
  // digits as the one passed below, or the computed limit shifts.
  static const char empty[] =
      "\t\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
      "\t\t\t\t\t\t\t\t\t <command name=\"trans_ptz_other\">\n"
      "\t\t\t\t\t\t\t\t\t <ch>1</ch>\n"
      "\t\t\t\t\t\t\t\t\t <data></data>\n"
      "\t\t\t\t\t\t\t\t\t </command>";
  const int base = int(sizeof empty - 1);
  // Each byte costs two hex digits, and one byte of the limit is kept for the end of the text. The
  // division rounds down, so an odd byte of room stays unused.
  int fits = (MP_MAX_DATA_LEN - 1 - base) / 2;
  // One byte longer than what fits, so that the refused call below is still given a real buffer of
  // the length it names.
  std::vector<uint8_t> bytes(size_t(fits) + 1, 0xC3);
  ASSERT_EQ(client_sdk_trans_ptz_other(login, 1, bytes.data(), fits), 1);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.commands().size() == 1; }, 10000));
  // The logged text is the frame, two digits for each byte, and one closing byte.
  EXPECT_EQ(sim.commands().back().text.size(), size_t(base + 2 * fits + 1));
  EXPECT_EQ(client_sdk_trans_ptz_other(login, 1, bytes.data(), fits + 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
}

}  // namespace

namespace {

// The lock time rides the chunked transfer: the login's module gets
// start_send_buf with the text behind its zero, and answers with the
// service's reply as the whole payload.
TEST_F(PtzLogin, LockTimeGoesThroughTheTransferToTheVideoServer) {
  // Guards the two logs and the reply, which the responder and the test body share.
  std::mutex mu;
  std::vector<std::string> starts, payloads;
  std::string service_reply;
  // Takes the place of the video server: it splits each command at its first zero into the start
  // text and the payload, logs both, and answers with whatever reply the current case has set.
  sim.set_responder(128, [&](const zovsim::SimCommand &c) {
    size_t zero = c.text.find('\0');
    std::lock_guard<std::mutex> g(mu);
    starts.push_back(c.text.substr(0, zero));
    payloads.push_back(zero == std::string::npos ? "" : c.text.substr(zero + 1));
    // This outer ret is a length, not a verdict. For the service reply {"ret":3} it is 9, the
    // number of bytes behind the zero; the 3 inside is what the service decided.
    std::string head = "{\"ret\":" + std::to_string(service_reply.size()) + "}";
    return SimAnswer::reply_with(head + std::string(1, '\0') + service_reply);
  });
  const std::string S = "\t\t\t\t\t\t\t\t\t   ";
  // The reply is read as JSON, so blanks inside it are accepted, but the whole of it must be one
  // value: a stray x after the brace makes it a failure, even with ret 0.
  struct {
    const char *what;
    int seconds;
    std::string reply;
    int result;
  } cases[] = {
      {"0 seconds is sent", 0, "{\"ret\":0}", 1},
      {"a large time", 2147483647, "{ \"ret\": 0 }", 1},
      {"refused by the service", 30, "{\"ret\":3}", 0},
      {"no ret", 30, "{\"rets\":0}", 0},
      {"not JSON", 30, "ok", 0},
      {"bytes after the JSON value", 30, "{\"ret\":0}x", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The lock has to be let go before the call below. The responder takes it while that call
      // waits for its answer, so holding it here would block both.
      std::lock_guard<std::mutex> g(mu);
      service_reply = c.reply;
    }
    size_t before = starts.size();
    EXPECT_EQ(client_sdk_cfg_set_ptz_lock_time(login, c.seconds), c.result);
    std::lock_guard<std::mutex> g(mu);
    // Refused and unreadable replies count as well: the text has been sent by then, and it is sent
    // once, with no second try.
    ASSERT_EQ(starts.size(), before + 1);
    // The device reads this text as it stands, the comma after the time too.
    std::string text = S + "{" + S + "\"cmd\":\"ptz_lock_time\"," + S + "\"param\":{" + S +
                       "\"time\":" + std::to_string(c.seconds) + "," + S + "}" + S + "}";
    // The payload ends in a zero that belongs to the transfer, which is why the size announced in
    // the start text is one more than the text's length. That size follows the digits of the time:
    // 2147483647 makes it nine larger than 0 does.
    EXPECT_EQ(payloads.back(), text + std::string(1, '\0'));
    // The start text names module 1 although the command itself arrives at module 128, where the
    // responder listens.
    EXPECT_EQ(starts.back(), "{\"cmd\":\"start_send_buf\",\"param\":{\"module\":1,\"size\":" +
                                 std::to_string(text.size() + 1) + ",\"ret_size\":64512}}");
  }
  // A short wait, so that the silent responder below makes the call fail quickly instead of after
  // the usual time.
  client_sdk_set_conn_time(100);
  sim.set_responder(128, [](const zovsim::SimCommand &) { return SimAnswer::stay_silent(); });
  EXPECT_EQ(client_sdk_cfg_set_ptz_lock_time(login, 5), 0);
}

}  // namespace
