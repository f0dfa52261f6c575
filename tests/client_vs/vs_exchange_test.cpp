// The exchange around the device commands: refusals before anything is
// sent, size limits, logins and links that are gone, devices that stay
// silent, answer late or drop the link, and many callers on one login.
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "client_internal.h"
#include "vs_fixture.h"

namespace {

// Marker put in the error slot before each row, so a call that leaves the code alone can be told
// from one that sets it: the marker is then still there to read.
const int k_untouched = 0x5A5A;
// Stands in for both start and stop time in the subscribe rows; those are refused for another
// argument that is null, so the value itself never matters.
const vod_time k_t = {2026, 1, 1, 0, 0, 0};

// One call with its expected return, error code and effect on the device. A refusal is a row with
// result 0 and sent false.
struct CheckRow {
  const char *what;
  // Takes the fixture's login. The row that tests login -1 ignores it and passes its own handle.
  std::function<int(handle_qk)> call;
  int result;
  int code;   // k_untouched: the error code is left alone
  bool sent;  // the command reaches the device
};

TEST_F(VsDevice, ArgumentChecksComeBeforeAnySend) {
  // These are static so that the lambdas, which capture nothing, can still name them.
  static char text[64];
  static int out;
  // Only 4 bytes long, though rows claim sizes of 32256 and 0x7FFFFFFF: the size must be refused
  // before the data is read.
  static uint8_t bytes[4];
  // Limits are tested from both sides where a range exists: quality 0 and 101 are refused while 1
  // and 100 go out, and record type 3 with action 2 goes out while type 4 or action 3 does not.
  // Not every refusal sets a code: the code format calls and dev_query without a buffer return 0
  // and leave the marker in place.
  CheckRow rows[] = {
      {"snapshot quality 0", [](handle_qk l) { return client_sdk_snapshot(l, 1, 0); }, 0, QK_ERROR_PARAM, false},
      {"snapshot quality 101", [](handle_qk l) { return client_sdk_snapshot(l, 1, 101); }, 0, QK_ERROR_PARAM, false},
      {"snapshot quality 1", [](handle_qk l) { return client_sdk_snapshot(l, 1, 1); }, 1, k_untouched, true},
      {"snapshot quality 100", [](handle_qk l) { return client_sdk_snapshot(l, 1, 100); }, 1, k_untouched, true},
      {"snapshot channel -1", [](handle_qk l) { return client_sdk_snapshot(l, -1, 50); }, 0, QK_ERROR_PARAM, false},
      {"record type 0", [](handle_qk l) { return client_sdk_start_remote_record(l, 0, 0, 0); }, 0, QK_ERROR_PARAM,
       false},
      {"record type 4", [](handle_qk l) { return client_sdk_start_remote_record(l, 0, 4, 0); }, 0, QK_ERROR_PARAM,
       false},
      {"record action -1", [](handle_qk l) { return client_sdk_start_remote_record(l, 0, 1, -1); }, 0, QK_ERROR_PARAM,
       false},
      {"record action 3", [](handle_qk l) { return client_sdk_start_remote_record(l, 0, 3, 3); }, 0, QK_ERROR_PARAM,
       false},
      {"record type 3 action 2", [](handle_qk l) { return client_sdk_start_remote_record(l, 0, 3, 2); }, 1, k_untouched,
       true},
      {"record channel -1", [](handle_qk l) { return client_sdk_start_remote_record(l, -1, 1, 0); }, 0, QK_ERROR_PARAM,
       false},
      {"alarm clear channel -1", [](handle_qk l) { return client_sdk_alarm_clear(l, -1, 0); }, 0, QK_ERROR_PARAM,
       false},
      {"guard channel -1", [](handle_qk l) { return client_sdk_set_guard(l, -1, 1); }, 0, QK_ERROR_PARAM, false},
      {"serial without bytes", [](handle_qk l) { return client_sdk_serial_send_ex(l, 0, 0, nullptr, 1); }, 0,
       QK_ERROR_PARAM, false},
      {"serial negative size", [](handle_qk l) { return client_sdk_serial_send(l, 0, bytes, -1); }, 0, QK_ERROR_PARAM,
       false},
      {"serial size 32256", [](handle_qk l) { return client_sdk_serial_send(l, 0, bytes, 32256); }, 0, QK_ERROR_PARAM,
       false},
      {"serial size past 2^31 / 2", [](handle_qk l) { return client_sdk_serial_send(l, 0, bytes, 0x7FFFFFFF); }, 0,
       QK_ERROR_PARAM, false},
      {"set_code_format enctype 4", [](handle_qk l) { return client_sdk_set_code_format(l, 0, 0, 4); }, 0, k_untouched,
       false},
      {"set_code_format enctype -1", [](handle_qk l) { return client_sdk_set_code_format(l, 0, 0, -1); }, 0,
       k_untouched, false},
      {"set_code_format channel -1", [](handle_qk l) { return client_sdk_set_code_format(l, -1, 0, 1); }, 0,
       k_untouched, false},
      {"set_code_format login -1", [](handle_qk) { return client_sdk_set_code_format(-1, 0, 0, 1); }, 0, k_untouched,
       false},
      {"get_code_format without output", [](handle_qk l) { return client_sdk_get_code_format(l, 0, 0, nullptr); }, 0,
       k_untouched, false},
      {"get_code_format channel -1", [](handle_qk l) { return client_sdk_get_code_format(l, -1, 0, &out); }, 0,
       k_untouched, false},
      {"set_pip without channel id", [](handle_qk l) { return client_sdk_set_pip(l, 0, 1, 1, nullptr, 1, 1); }, 0,
       QK_ERROR_PARAM, false},
      {"set_pip_ex without channel id", [](handle_qk l) { return client_sdk_set_pip_ex(l, 0, 1, 1, nullptr, 1, 1, 0); },
       0, QK_ERROR_PARAM, false},
      {"get_pip without enable", [](handle_qk l) { return client_sdk_get_pip(l, 0, &out, &out, text, nullptr); }, 0,
       QK_ERROR_PARAM, false},
      {"get_pip_ex without vo_dev_id",
       [](handle_qk l) { return client_sdk_get_pip_ex(l, 0, &out, &out, text, &out, nullptr); }, 0, QK_ERROR_PARAM,
       false},
      {"subscribe_alarm without method",
       [](handle_qk l) { return client_sdk_subscribe_alarm(l, "h", nullptr, 0, 1, &k_t, &k_t); }, 0, QK_ERROR_PARAM,
       false},
      {"subscribe_alarm without stop time",
       [](handle_qk l) { return client_sdk_subscribe_alarm(l, "h", "m", 0, 1, &k_t, nullptr); }, 0, QK_ERROR_PARAM,
       false},
      {"subscribe_dev_dir without host",
       [](handle_qk l) { return client_sdk_subscribe_dev_dir(l, nullptr, &k_t, &k_t); }, 0, QK_ERROR_PARAM, false},
      {"channel names without a table", [](handle_qk l) { return client_sdk_get_all_channel_name(l, nullptr); }, 0,
       QK_ERROR_PARAM, false},
      {"dev_query without a buffer", [](handle_qk l) { return client_sdk_dev_query(l, 0, nullptr); }, 0, k_untouched,
       false},
      {"serial number without a buffer", [](handle_qk l) { return client_sdk_get_dev_serial_no(l, nullptr, 8); }, 0,
       QK_ERROR_PARAM, false},
      {"serial number size 0", [](handle_qk l) { return client_sdk_get_dev_serial_no(l, text, 0); }, 0, QK_ERROR_PARAM,
       false},
      {"serial number size -5", [](handle_qk l) { return client_sdk_get_dev_serial_no(l, text, -5); }, 0,
       QK_ERROR_PARAM, false},
      {"alarm outputs without a buffer", [](handle_qk l) { return client_sdk_get_alarm_out(l, nullptr); }, 0,
       QK_ERROR_PARAM, false},
      {"customer text without content",
       [](handle_qk l) { return client_sdk_set_customer_text(l, 0, 0, 0, 0, nullptr, 0); }, 0, QK_ERROR_PARAM, false},
      {"customer text ex without content",
       [](handle_qk l) { return client_sdk_set_customer_text_ex(l, 0, 0, 0, 0, nullptr, 0, 1); }, 0, QK_ERROR_PARAM,
       false},
  };
  for (const CheckRow &row : rows) {
    SCOPED_TRACE(row.what);
    // The simulator's list keeps growing over the rows, since all of them share one login, so each
    // row counts from where the last one ended.
    size_t before = sim.commands().size();
    // Set again for each row, because an earlier refusal has left its own code behind.
    client_set_error(k_untouched);
    EXPECT_EQ(row.call(login), row.result);
    // Read before the probe below, which is an SDK call itself and could change the code.
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
    if (row.sent) {
      // This wait is met by before + 1 commands or more, so it proves arrival but not that nothing
      // else was sent.
      EXPECT_TRUE(wait_commands(before + 1));
    } else {
      // A refused call sends nothing; a probe command shows the link is
      // still in order.
      EXPECT_EQ(client_sdk_dev_is_online(login), 1);
      auto cmds = sim.commands();
      // Exactly one more, the probe. Had the refused call sent something on this link ahead of it,
      // the count would be before + 2.
      ASSERT_EQ(cmds.size(), before + 1);
      EXPECT_EQ(command_name(cmds.back().text), "dev_is_online");
    }
  }
}

// The 64,512-byte command limit counts the text without its zero.
TEST_F(VsDevice, TextsOfTheLimitAreRefusedOneByteLessIsSent) {
  // The dev_query text with an empty id, laid out exactly as the library writes it. Indentation
  // counts towards the limit, so a change to the library's text must be repeated here.
  static const char empty_query[] =
      "\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
      "\t\t\t\t\t\t\t   <command name=\"dev_query\">\n"
      "\t\t\t\t\t\t\t   <type>4</type>\n"
      "\t\t\t\t\t\t\t   <dev_id></dev_id>\n"
      "\t\t\t\t\t\t\t   </command>";
  // sizeof counts the terminating zero, which the limit does not, hence the minus one. It comes to
  // 142 bytes.
  const size_t base = sizeof empty_query - 1;
  static char result[CLIENT_VS_QUERY_LEN];

  // Fills the text to one byte below the limit: 64,511 - 142 = 64,369 characters of id, none of
  // which needs escaping.
  std::string id(MP_MAX_DATA_LEN - 1 - base, 'd');
  strcpy(result, id.c_str());
  EXPECT_EQ(client_sdk_dev_query(login, 4, result), 1);
  ASSERT_TRUE(wait_commands(1));
  EXPECT_EQ(sim.commands().back().text.size(), size_t(MP_MAX_DATA_LEN));  // 64,511 and the zero

  // Taken once for the three refusals that follow; the check at the end of the test shows that
  // none of them reached the device.
  size_t before = sim.commands().size();
  // One more character brings the text to 64,512 bytes, which is the limit itself and already too
  // long.
  id.push_back('d');
  strcpy(result, id.c_str());
  EXPECT_EQ(client_sdk_dev_query(login, 4, result), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  // Escaping counts: a short id of markup grows past the limit as well.
  std::string amp((MP_MAX_DATA_LEN - base) / 5 + 1, '&');
  // Each & becomes the five bytes of &amp;, so (64,512 - 142) / 5 + 1 = 12,875 of them grow to
  // 64,375 bytes and the text to 64,517. Unescaped it would be 13,017 bytes and pass.
  strcpy(result, amp.c_str());
  EXPECT_EQ(client_sdk_dev_query(login, 4, result), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  // A buffer with no zero in its stated size is not read past.
  memset(result, 'z', sizeof result);
  EXPECT_EQ(client_sdk_dev_query(login, 4, result), 0);
  // A different code from the two refusals above: the fault is in the argument, not in the length
  // of the finished text.
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(sim.commands().size(), before);
}

// Each byte travels as two hex digits, so the text limit is reached at a little under half as many
// bytes. Two checks are in play: one on the byte count, which refuses 32256 with QK_ERROR_PARAM,
// and one on the finished text, which gives QK_ERROR_MEM_OUT.
TEST_F(VsDevice, SerialDataFillsTheTextUpToItsLimit) {
  // Port 1 must match the port passed below, as its digits are part of the length; serial_send
  // writes -1 as the channel.
  static const char empty_serial[] =
      "\t\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
      "\t\t\t\t\t\t\t\t\t  <command name=\"send_serial_data\">\n"
      "\t\t\t\t\t\t\t\t\t  <ch>-1</ch>\n"
      "\t\t\t\t\t\t\t\t\t  <port>1</port>\n"
      "\t\t\t\t\t\t\t\t\t  <data></data>\n"
      "\t\t\t\t\t\t\t\t\t  </command>";
  const int base = int(sizeof empty_serial - 1);
  std::vector<uint8_t> bytes(32255, 0xA5);
  // With a base of 173 bytes this is (64,511 - 173) / 2 = 32,169, and the text comes to exactly
  // 64,511. One byte more makes 64,513.
  int fits = (MP_MAX_DATA_LEN - 1 - base) / 2;
  ASSERT_EQ(client_sdk_serial_send(login, 1, bytes.data(), fits), 1);
  ASSERT_TRUE(wait_commands(1));
  std::string sent = sim.commands().back().text;
  // The extra one is the terminating zero, which travels with the text.
  EXPECT_EQ(sent.size(), size_t(base + 2 * fits + 1));
  EXPECT_NE(sent.find("<data>A5A5A5"), std::string::npos);
  // Passes the byte check, but the whole text reaches the limit.
  EXPECT_EQ(client_sdk_serial_send(login, 1, bytes.data(), fits + 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  // The largest count the byte check lets through; its text would be 173 + 64,510 = 64,683 bytes,
  // so the second check refuses it.
  EXPECT_EQ(client_sdk_serial_send(login, 1, bytes.data(), 32255), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  EXPECT_EQ(sim.commands().size(), 1u);
}

// Each kind of call on a handle that names no login, and on a login whose
// link is gone.
TEST_F(VsDevice, GoneLoginsAndLinks) {
  // A handle that was good once and is then logged out, while the fixture's own login stays up.
  handle_qk other = log_in("svc-2");
  ASSERT_TRUE(logged_in(other));
  ASSERT_EQ(client_sdk_logout(other), 1);
  // One call for each way of sending. no_link_code is what the call reports when the login still
  // exists but its link is down; the online query alone reports a bad handle there too.
  struct {
    const char *what;
    std::function<int(handle_qk)> call;
    int no_link_code;
  } calls[] = {
      {"told", [](handle_qk l) { return client_sdk_make_key_frame(l, 0); }, QK_ERROR_NOT_LINK},
      {"asked, not awaited", [](handle_qk l) { return client_sdk_set_guard(l, 0, 1); }, QK_ERROR_NOT_LINK},
      {"waited", [](handle_qk l) { return client_sdk_reboot(l); }, QK_ERROR_NOT_LINK},
      {"online query", [](handle_qk l) { return client_sdk_dev_is_online(l); }, QK_ERROR_BAD_HANDLE},
      {"customer text", [](handle_qk l) { return client_sdk_set_customer_text(l, 0, 0, 0, 0, "t", 0); },
       QK_ERROR_NOT_LINK},
      {"customer text ex", [](handle_qk l) { return client_sdk_set_customer_text_ex(l, 0, 0, 0, 0, "t", 0, 1); },
       QK_ERROR_NOT_LINK},
  };
  for (auto &c : calls) {
    // A negative handle, a number this test never got from a login, and the one just logged out
    // must all be treated alike.
    for (handle_qk fd : {handle_qk(-1), handle_qk(0x7777), other}) {
      SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(fd));
      // Cleared each time so that the code left by the previous call cannot pass for this one's.
      client_set_error(0);
      EXPECT_EQ(c.call(fd), 0);
      EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
    }
  }
  EXPECT_TRUE(sim.commands().empty());

  sim.stop();
  // The client has to notice the loss first; a call made earlier could still find the link up and
  // fail in another way.
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, 1, 10000));
  for (auto &c : calls) {
    SCOPED_TRACE(c.what);
    client_set_error(0);
    EXPECT_EQ(c.call(login), 0);
    EXPECT_EQ(client_sdk_get_last_error(), c.no_link_code);
  }
}

// The session of the n-th waited command, found by the number the device
// saw once the device has seen it: a caller that gave up may return before
// the command reached the device.
bool session_gone(const zovsim::PlatformSim &sim, size_t n) {
  // Gives false if the n-th command never shows up, so a missing command fails the test just as a
  // leftover session does.
  if (!zovsim::PlatformSim::wait_until([&] { return sim.commands().size() >= n; }, 30000)) return false;
  return !command_session_exists(int32_t(sim.commands()[n - 1].session));
}

// Commands are counted by position through the whole test: the format is number 1 and the four
// reboots are 2 to 5. A command added in between shifts the numbers given to session_gone.
TEST_F(VsDevice, SilentLateAndDroppingDevices) {
  client_sdk_set_conn_time(100);
  sim.set_responder(MODULE_VS, [](const zovsim::SimCommand &) { return zovsim::SimAnswer::stay_silent(); });
  // A value no step here produces, to show that the output is left alone when no answer comes.
  int h = 77;
  EXPECT_EQ(client_sdk_formatdisk(login, &h), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  EXPECT_EQ(h, 77);
  EXPECT_TRUE(session_gone(sim, 1));

  // An answer after the caller gave up is not taken for the next command's.
  answer(reply_text("reboot", "ok"), 400);
  // The wait is 100 ms and the answer comes after 400, so this reboot gives up first and its "ok"
  // arrives later.
  EXPECT_EQ(client_sdk_reboot(login), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  EXPECT_TRUE(session_gone(sim, 2));
  answer(reply_text("reboot", "5"));
  // Long enough for the late "ok" to arrive while the next reboot waits. Were it taken for that
  // one's reply, the call would return 1 instead of failing with 5.
  client_sdk_set_conn_time(10000);
  EXPECT_EQ(client_sdk_reboot(login), 0);
  // A numeric result in the reply becomes the error code.
  EXPECT_EQ(client_sdk_get_last_error(), 5);
  // The late answer is not dropped in silence but reported as a stray reply.
  EXPECT_TRUE(rec.wait(CLIENT_MSG_STRAY_REPLY, 1, 10000));

  answer(reply_text("reboot", "ok"), 100);
  EXPECT_EQ(client_sdk_reboot(login), 1);
  EXPECT_TRUE(session_gone(sim, 4));

  // A dropped link ends the wait without waiting out the reply time.
  client_sdk_set_conn_time(60000);
  sim.set_responder(MODULE_VS, [](const zovsim::SimCommand &) { return zovsim::SimAnswer::drop_link(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_sdk_reboot(login), 0);
  // Half the reply time of 60 seconds, so running out of time cannot explain the return. The code
  // is still the one for a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  EXPECT_TRUE(session_gone(sim, 5));
}

TEST_F(VsDevice, VcaPictureStreamWaitsTwiceTheReplyTime) {
  // Each reply lies well inside the side of the bound it must be on: a
  // loaded machine delays a reply past its pause by a second or more, so a
  // reply half a second short of the doubled bound came too late.
  client_sdk_set_conn_time(3000);
  // The single bound is 3000 ms and the doubled one 6000. The reboot's reply at 5700 would pass
  // only if its wait were doubled as well; the other at 3900 passes only because its wait is.
  sim.set_responder(MODULE_VS, [](const zovsim::SimCommand &c) {
    std::string name = command_name(c.text);
    return zovsim::SimAnswer::reply_with(reply_text(name, "ok"), name == "reboot" ? 5700 : 3900);
  });
  EXPECT_EQ(client_sdk_reboot(login), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  // Here 0 means success, unlike the reboot above, where it means failure.
  EXPECT_EQ(client_sdk_vca_pic_stream_enable(login, 1), 0);
}

// The value between <tag> and </tag> of a command text.
std::string field(const std::string &text, const std::string &tag) {
  size_t a = text.find("<" + tag + ">");
  size_t b = text.find("</" + tag + ">");
  // A missing tag gives an empty string, the same as an empty element.
  if (a == std::string::npos || b == std::string::npos) return {};
  // Steps over the tag and its two brackets: for "<ch>7</ch>" a moves from 0 to 4, b is 5, and one
  // character is taken.
  a += tag.size() + 2;
  return text.substr(a, b - a);
}

TEST_F(VsDevice, ManyThreadsOnOneLoginEachGetTheirOwnReply) {
  // Counts the commands seen and also staggers the replies by 0, 1 or 2 ms, so that they need not
  // come back in the order asked.
  std::atomic<int> n{0};
  sim.set_responder(MODULE_VS, [&n](const zovsim::SimCommand &c) {
    std::string ch = field(c.text, "ch");
    // The reply carries the asked channel twice, so a reply handed to the wrong caller shows. It
    // is named get_pip_ex because get_pip sends that command.
    return zovsim::SimAnswer::reply_with(
        reply_text("get_pip_ex", "ok", "<pic_num>" + ch + "</pic_num><channel_id>c" + ch + "</channel_id>"), n++ % 3);
  });
  const int threads = 8, calls = 40;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    // t is captured by value, as the loop changes it while the thread runs; the rest is shared by
    // reference and outlives the threads through the join.
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; i++) {
        // Unique over all threads because i stays below 1000: thread 3, call 7 asks for channel
        // 3007 and expects the id "c3007".
        int ch = t * 1000 + i;
        // Every fourth round also sends a command that has no reply, mixed in among the awaited
        // ones.
        if (i % 4 == 0 && client_sdk_make_key_frame(login, ch) != 1) failed++;
        int pic = -1, rec = 0, en = 0;
        char id[CLIENT_VS_PIP_CHANNEL_ID_LEN] = {};
        if (client_sdk_get_pip(login, ch, &pic, &rec, id, &en) != 1) {
          failed++;
          // A failed call is counted once and its outputs are not judged.
          continue;
        }
        if (pic != ch || std::string(id) != "c" + std::to_string(ch)) wrong++;
      }
    });
  }
  for (auto &th : pool) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  // 320 queries and 80 key frames make 400. Each key frame is followed by an awaited query from
  // the same thread, so none is still on its way after the join.
  EXPECT_EQ(n.load(), threads * calls + threads * calls / 4);  // the key frames reach it too
}

}  // namespace
