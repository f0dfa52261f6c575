// PTZ commands on a live handle: each goes on the live video's own link,
// addressed with the live video's device, to the video-server service.
#include <string.h>

#include <functional>
#include <vector>

#include "client_internal.h"
#include "ptz_fixture.h"
#include "sim_live.h"

namespace {

using zovsim::SimAnswer;

// How a command travels: told (no session), kept (a session, no reply
// flag: lock and unlock), asked (session and reply flag).
enum Transport { told, kept, asked };

// One export on a live handle and what the camera must receive for it. The call takes the handle
// as an argument because the table is built without knowing which live video it will run on.
struct LiveRow {
  const char *what;
  std::function<int(handle_qk)> call;
  Transport transport;
  // The whole payload, compared byte for byte. WIRE takes sizeof of the literal, so the
  // terminating zero is part of the expected text.
  std::string wire;
};

// Outputs for the two query rows. They sit at namespace scope because the row lambdas capture
// nothing and run after live_rows() has returned; the values themselves are not checked.
client_ptz_cmd g_last;
int g_int;
// Picked for the hex form: 0x00 must keep both digits, 0x7F shows that letters are upper case and
// 0xC8 has its top bit set, which together give 007FC8 in the trans_ptz row.
const uint8_t k_bytes[] = {0x00, 0x7F, 0xC8};

// The leading tabs and blanks differ from command to command and are part of what is compared, so
// reindenting these literals breaks the test.
std::vector<LiveRow> live_rows() {
  return {
      {"ptz_control",
       [](handle_qk p) {
         // The fields are cmd, param and start in that order, as the wire text below shows: 7, 3,
         // 1.
         client_ptz_cmd c = {7, 3, 1};
         return client_sdk_ptz_control(p, &c);
       },
       told,
       WIRE("\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t <command name=\"ctrl_ptz\">\n"
            "\t\t\t\t\t\t\t\t <cmd>7</cmd>\n"
            "\t\t\t\t\t\t\t\t <param>3</param>\n"
            "\t\t\t\t\t\t\t\t <start>1</start>\n"
            "\t\t\t\t\t\t\t\t </command>")},
      {"ptz_lock", [](handle_qk p) { return client_sdk_ptz_lock(p, 5); }, kept,
       WIRE("\t\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t  <command name=\"ctrl_ptz_lock\">\n"
            "\t\t\t\t\t\t\t\t\t  <rightLevel>5</rightLevel>\n"
            "\t\t\t\t\t\t\t\t\t  </command>")},
      {"ptz_unlock", [](handle_qk p) { return client_sdk_ptz_unlock(p, -1); }, kept,
       WIRE("\t\t\t\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t\t<command name=\"ctrl_ptz_unlock\">\n"
            "\t\t\t\t\t\t\t\t\t\t<rightLevel>-1</rightLevel>\n"
            "\t\t\t\t\t\t\t\t\t\t</command>")},
      {"ptz_control_ex",
       [](handle_qk p) {
         // Zero fields are still written out as elements, and the separate argument 2 becomes the
         // rightLevel element that plain control does not send.
         client_ptz_cmd c = {8, 0, 0};
         return client_sdk_ptz_control_ex(p, &c, 2);
       },
       asked,
       WIRE("\t\t\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t\t  <command name=\"ctrl_ptz\">\n"
            "\t\t\t\t\t\t\t\t\t\t  <cmd>8</cmd>\n"
            "\t\t\t\t\t\t\t\t\t\t  <param>0</param>\n"
            "\t\t\t\t\t\t\t\t\t\t  <start>0</start>\n"
            "\t\t\t\t\t\t\t\t\t\t  <rightLevel>2</rightLevel>\n"
            "\t\t\t\t\t\t\t\t\t\t  </command>")},
      {"trans_ptz", [](handle_qk p) { return client_sdk_trans_ptz(p, k_bytes, 3); }, told,
       WIRE("\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t   <command name=\"trans_ptz\">\n"
            "\t\t\t\t\t\t\t   <data>007FC8</data>\n"
            "\t\t\t\t\t\t\t   </command>")},
      {"ptz_get_last_ctrl_info", [](handle_qk p) { return client_sdk_ptz_get_last_ctrl_info(p, &g_last, &g_int); },
       asked,
       WIRE("\t\t\t\t\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t\t\t<command name=\"ptz_get_last_ctrl_info\">\n"
            "\t\t\t\t\t\t\t\t\t\t\t</command>")},
      {"track_manual_start", [](handle_qk p) { return client_sdk_track_manual_start(p, 10, -20); }, told,
       WIRE("\t\t\t\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t\t\t   <command name=\"track_manual_locked_start\">\n"
            "\t\t\t\t\t\t\t\t\t\t\t   <x>10</x>\n"
            "\t\t\t\t\t\t\t\t\t\t\t   <y>-20</y>\n"
            "\t\t\t\t\t\t\t\t\t\t\t   </command>")},
      {"track_manual_stop", [](handle_qk p) { return client_sdk_track_manual_stop(p); }, told,
       WIRE("\t\t\t\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t\t\t  <command name=\"track_manual_locked_stop\">\n"
            "\t\t\t\t\t\t\t\t\t\t\t  </command>")},
      {"set_track_zoomx", [](handle_qk p) { return client_sdk_set_track_zoomx(p, 4); }, told,
       WIRE("\t\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t <command name=\"set_track_zoomx\">\n"
            "\t\t\t\t\t\t\t\t\t <rate>4</rate>\n"
            "\t\t\t\t\t\t\t\t\t </command>")},
      {"get_track_zoomx", [](handle_qk p) { return client_sdk_get_track_zoomx(p, &g_int); }, asked,
       WIRE("\t\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t <command name=\"get_track_zoomx\">\n"
            "\t\t\t\t\t\t\t\t\t </command>")},
  };
}

using PtzLive = PtzLogin;

// Runs every row against one live video and checks the link, the addressing, the session, the
// reply flag and the text. The camera stays silent by default, which shows that the other exports,
// even the right-level control that asks for a reply, return 1 without waiting for one.
TEST_F(PtzLive, EveryLiveExportSendsItsTextOnTheLiveLink) {
  cam.set_default_answer(SimAnswer::stay_silent());
  // These two exports wait for their reply inside the call and would return 0 on silence. An ok
  // without any child elements is enough for them to return 1.
  for (const char *name : {"ptz_get_last_ctrl_info", "get_track_zoomx"})
    cam.set_answer(name, SimAnswer::reply_with(ptz_reply(name, "ok")));
  handle_qk live = open_live("cam-7");
  // Taken after the live video is open, so that the comparison at the end covers just the PTZ
  // commands.
  size_t login_cmds = sim.commands().size();
  for (const LiveRow &row : live_rows()) {
    SCOPED_TRACE(row.what);
    size_t before = cam.commands().size();
    EXPECT_EQ(row.call(live), 1);
    // A call may return before the camera has read its command, so wait for it first. The exact
    // count after that catches an export that sends twice.
    ASSERT_TRUE(cam.wait_commands(before + 1));
    auto cmds = cam.commands();
    ASSERT_EQ(cmds.size(), before + 1);
    const zovsim::PtzCommand &c = cmds.back();
    EXPECT_EQ(c.conn, live_conn());
    EXPECT_EQ(c.dev_id, "cam-7");
    EXPECT_EQ(c.module_d, MODULE_VS);
    // Both kept and asked carry a session number; told carries 0. The reply flag on the next line
    // is what separates kept from asked.
    EXPECT_EQ(c.session != 0, row.transport != told);
    EXPECT_EQ(c.need_return, row.transport == asked);
    EXPECT_EQ(c.text, row.wire);
  }
  EXPECT_EQ(sim.commands().size(), login_cmds);  // nothing on the login's link
}

}  // namespace

namespace {

// The passes of the PTZ timer are run by hand in these tests.
class PtzLiveTimer : public PtzLogin {
 protected:
  // A period of 3600 * 1000 ms, one hour, keeps the library's own timer from adding passes to
  // those the tests count. The drain in TearDown puts the period back to 1000.
  void SetUp() override {
    PtzLogin::SetUp();
    client_ptz_set_timer_period(3600 * 1000);
  }
  // Runs n passes on the calling thread. The tests read their recorders right afterwards without
  // waiting, so messages have to be delivered before a pass returns.
  static void passes(int n) {
    for (int i = 0; i < n; i++) client_ptz_on_timer(nullptr);
  }
};

// The live video has a record but no link, so every call returns 0. Lock and unlock nevertheless
// leave a session behind, whose failure reaches the callback later, while the other calls leave
// nothing.
TEST_F(PtzLiveTimer, ALockWithoutALinkFailsAndIsStillReported) {
  Recorder own;
  handle_qk live = bare_live();
  ASSERT_EQ(client_sdk_set_mess_callback_ex(live, Recorder::callback, reinterpret_cast<intptr_t>(&own)), 1);
  client_ptz_cmd cmd = {1, 2, 3};
  int rate = 0;
  struct {
    const char *what;
    std::function<int()> call;
    int error;
    // How many sessions the failed call adds to the pending list.
    int pending;
  } cases[] = {
      {"lock", [&] { return client_sdk_ptz_lock(live, 1); }, QK_ERROR_NOT_LINK, 1},
      {"unlock", [&] { return client_sdk_ptz_unlock(live, 1); }, QK_ERROR_NOT_LINK, 1},
      {"control with a right level is dropped", [&] { return client_sdk_ptz_control_ex(live, &cmd, 1); },
       QK_ERROR_NOT_LINK, 0},
      {"control", [&] { return client_sdk_ptz_control(live, &cmd); }, QK_ERROR_NOT_LINK, 0},
      {"track start", [&] { return client_sdk_track_manual_start(live, 1, 1); }, QK_ERROR_BAD_HANDLE, 0},
      {"track zoom", [&] { return client_sdk_get_track_zoomx(live, &rate); }, QK_ERROR_BAD_HANDLE, 0},
      {"last control", [&] { return client_sdk_ptz_get_last_ctrl_info(live, &cmd, &rate); }, QK_ERROR_NOT_LINK, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Compared as a difference because sessions pile up over the rows: lock takes the count from 0
    // to 1, unlock from 1 to 2, and it stays at 2 for the rest.
    int before = client_ptz_pending_count();
    client_set_error(0);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(client_sdk_get_last_error(), c.error);
    EXPECT_EQ(client_ptz_pending_count(), before + c.pending);
  }
  // Both sessions were made before the first pass, so they age together: nothing is reported after
  // nine passes, and the tenth reports both and empties the list.
  passes(9);
  EXPECT_EQ(own.count(CLIENT_MSG_PTZ_FAILED), 0u);
  passes(1);
  EXPECT_EQ(own.count(CLIENT_MSG_PTZ_FAILED), 2u);
  EXPECT_EQ(client_ptz_pending_count(), 0);
}

// The live video here has a working link, so each refusal comes from the arguments or the handle.
// The checks after the loop make sure that no refused call sent a command or left a session.
TEST_F(PtzLiveTimer, RefusalsOnLiveHandles) {
  handle_qk live = open_live("cam-1");
  // Big enough for both sides of the length limit. 32256 bytes are refused as a parameter; 32255
  // pass that check but fail with another code, as two hex digits per byte already make 64510
  // characters before the XML around them.
  std::vector<uint8_t> big(32256, 0x11);
  int rate = 5;
  client_ptz_cmd cmd{};
  struct {
    const char *what;
    std::function<int()> call;
    int error;  // 0: left as it was
  } cases[] = {
      {"control without a record", [&] { return client_sdk_ptz_control(live, nullptr); }, QK_ERROR_PARAM},
      {"right-level control without a record", [&] { return client_sdk_ptz_control_ex(live, nullptr, 1); },
       QK_ERROR_PARAM},
      {"last control without outputs", [&] { return client_sdk_ptz_get_last_ctrl_info(live, &cmd, nullptr); },
       QK_ERROR_PARAM},
      {"track zoom without output", [&] { return client_sdk_get_track_zoomx(live, nullptr); }, 0},
      {"trans without bytes", [&] { return client_sdk_trans_ptz(live, nullptr, 1); }, QK_ERROR_PARAM},
      {"trans of 32256 bytes", [&] { return client_sdk_trans_ptz(live, big.data(), 32256); }, QK_ERROR_PARAM},
      {"trans of 32255 bytes", [&] { return client_sdk_trans_ptz(live, big.data(), 32255); }, QK_ERROR_MEM_OUT},
      {"lock on -1", [&] { return client_sdk_ptz_lock(-1, 1); }, QK_ERROR_BAD_HANDLE},
      {"lock on a login", [&] { return client_sdk_ptz_lock(login, 1); }, QK_ERROR_BAD_HANDLE},
      {"control on a guessed handle", [&] { return client_sdk_ptz_control(live + 1000, &cmd); }, QK_ERROR_BAD_HANDLE},
      {"track zoom on a guessed handle", [&] { return client_sdk_get_track_zoomx(live + 1000, &rate); },
       QK_ERROR_BAD_HANDLE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A marker no row expects as its own error, so a row with error 0 can prove that the call left
    // the last error alone.
    client_set_error(0x55);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(client_sdk_get_last_error(), c.error ? c.error : 0x55);
  }
  EXPECT_EQ(client_ptz_pending_count(), 0);
  EXPECT_TRUE(cam.commands().empty());
  EXPECT_EQ(rate, 5);

  // The zoom query asks only a live video that stands.
  netreal *r = client_realplay_from_fd(live);
  ASSERT_NE(r, nullptr);
  // open_live set the status to OK. With 0 in its place the record and its link are still there,
  // but the query that was refused above for its arguments is now refused for the state of the
  // video.
  r->head.status = 0;
  // Gives back the reference that client_realplay_from_fd took; the pointer is not used after
  // this.
  client_obj_release(r);
  EXPECT_EQ(client_sdk_get_track_zoomx(live, &rate), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_TRUE(cam.commands().empty());
}

// A live video stopped while its lock waits: the message goes to the
// library-wide callbacks under the old handle, never through the freed
// record.
TEST_F(PtzLiveTimer, ALiveVideoStoppedWhileItsLockIsPending) {
  // Silence keeps the lock's session pending until its passes run out.
  cam.set_default_answer(SimAnswer::stay_silent());
  Recorder own;
  handle_qk live = open_live("cam-2");
  ASSERT_EQ(client_sdk_set_mess_callback_ex(live, Recorder::callback, reinterpret_cast<intptr_t>(&own)), 1);
  ASSERT_EQ(client_sdk_ptz_lock(live, 3), 1);
  passes(3);
  // Read just before the stop, so the exact count below also shows that closing the video adds no
  // message of its own.
  size_t wide_before = wide_recorder().size();
  stop_live(live);
  // Three passes before the stop and seven after it make ten: stopping the video neither ends the
  // session early nor starts its count again.
  passes(7);
  EXPECT_EQ(own.count(CLIENT_MSG_PTZ_FAILED), 0u);
  auto all = wide_recorder().all();
  ASSERT_EQ(all.size(), wide_before + 1);
  EXPECT_EQ(all.back().fd, live);
  EXPECT_EQ(all.back().msg, CLIENT_MSG_PTZ_FAILED);
}

// The application's callback locks again from inside the message: the
// timer delivers outside its list's lock.
struct LockAgain {
  // Counts the failure messages. The result starts at -1, which is neither the 1 nor the 0 that a
  // lock returns, so a callback that never ran can be told apart.
  int calls = 0;
  int result = -1;
  static int callback(handle_qk fd, int msg, void *, int, intptr_t usr) {
    LockAgain *a = reinterpret_cast<LockAgain *>(usr);
    // Other messages leave by the first test and are not counted. The post-increment lets only the
    // first failure through to lock again; otherwise every failed lock would start another.
    if (msg != CLIENT_MSG_PTZ_FAILED || a->calls++ > 0) return 1;
    a->result = client_sdk_ptz_lock(fd, 9);
    return 1;
  }
};

TEST_F(PtzLiveTimer, ACallbackThatLocksAgain) {
  cam.set_default_answer(SimAnswer::stay_silent());
  LockAgain again;
  handle_qk live = open_live("cam-3");
  ASSERT_EQ(client_sdk_set_mess_callback_ex(live, LockAgain::callback, reinterpret_cast<intptr_t>(&again)), 1);
  ASSERT_EQ(client_sdk_ptz_lock(live, 1), 1);
  // The tenth pass reports the first lock, and the callback makes a new session during that pass.
  // The new one must survive it, hence one call but still one pending session.
  passes(10);
  EXPECT_EQ(again.calls, 1);
  EXPECT_EQ(again.result, 1);
  EXPECT_EQ(client_ptz_pending_count(), 1);
  // The first lock and the one from the callback. The level 9 in the last command identifies the
  // second.
  ASSERT_TRUE(cam.wait_commands(2));
  EXPECT_NE(cam.commands().back().text.find("<rightLevel>9</rightLevel>"), std::string::npos);
}

}  // namespace

namespace {

// Covers the two queries that wait for their reply: which replies they accept, what they write to
// the outputs and how long they wait.
TEST_F(PtzLive, WaitedRepliesOnTheLiveLink) {
  handle_qk live = open_live("cam-4");
  struct {
    const char *what;
    std::string reply;
    int result;
    int error;  // 0: left as it was
    // The expected contents of the outputs after the call. Since they start at -1, a -1 here means
    // the call did not write that field.
    client_ptz_cmd cmd;
    int time;
  } last_cases[] = {
      {"all four",
       ptz_reply("ptz_get_last_ctrl_info", "ok", "<cmd>5</cmd><param>-6</param><start>1</start><time>30</time>"),
       1,
       0,
       {5, -6, 1},
       30},
      {"only some", ptz_reply("ptz_get_last_ctrl_info", "ok", "<cmd>5</cmd><time></time>"), 1, 0, {5, -1, -1}, -1},
      {"refused", ptz_reply("ptz_get_last_ctrl_info", "12", "<cmd>5</cmd>"), 0, 12, {-1, -1, -1}, -1},
      {"a status letter is no reply", "B", 0, QK_ERROR_PARSE, {-1, -1, -1}, -1},
      {"another command's reply",
       ptz_reply("get_track_zoomx", "ok", "<cmd>5</cmd>"),
       0,
       QK_ERROR_PARSE,
       {-1, -1, -1},
       -1},
  };
  for (auto &c : last_cases) {
    SCOPED_TRACE(c.what);
    // What the rows show: an empty time element leaves the output as it was, a result of 12
    // becomes the last error 12 with the cmd beside it ignored, and a reply under another
    // command's name counts as a parse error.
    cam.set_answer("ptz_get_last_ctrl_info", SimAnswer::reply_with(c.reply));
    client_ptz_cmd got = {-1, -1, -1};
    int time = -1;
    client_set_error(0x55);
    EXPECT_EQ(client_sdk_ptz_get_last_ctrl_info(live, &got, &time), c.result);
    EXPECT_EQ(client_sdk_get_last_error(), c.error ? c.error : 0x55);
    EXPECT_EQ(got.cmd, c.cmd.cmd);
    EXPECT_EQ(got.param, c.cmd.param);
    EXPECT_EQ(got.start, c.cmd.start);
    EXPECT_EQ(time, c.time);
  }

  int rate = -1;
  cam.set_answer("get_track_zoomx", SimAnswer::reply_with(ptz_reply("get_track_zoomx", "ok", "<rate>3</rate>")));
  EXPECT_EQ(client_sdk_get_track_zoomx(live, &rate), 1);
  EXPECT_EQ(rate, 3);
  // An empty rate element still counts as success but writes nothing, so the 3 from the query
  // before stays.
  cam.set_answer("get_track_zoomx", SimAnswer::reply_with(ptz_reply("get_track_zoomx", "ok", "<rate></rate>")));
  EXPECT_EQ(client_sdk_get_track_zoomx(live, &rate), 1);
  EXPECT_EQ(rate, 3);

  // The last-control query waits twice the command wait.
  client_sdk_set_conn_time(1000);
  // The delay of 1300 ms lies between the command wait of 1000 and twice that, so the query
  // succeeds only if it really waits longer than a single command wait.
  cam.set_answer("ptz_get_last_ctrl_info",
                 SimAnswer::reply_with(ptz_reply("ptz_get_last_ctrl_info", "ok", "<cmd>9</cmd>"), 1300));
  client_ptz_cmd got = {};
  int time = 0;
  EXPECT_EQ(client_sdk_ptz_get_last_ctrl_info(live, &got, &time), 1);
  EXPECT_EQ(got.cmd, 9);
  // With no answer at all the zoom query gives up and reports the timeout.
  cam.set_answer("get_track_zoomx", SimAnswer::stay_silent());
  EXPECT_EQ(client_sdk_get_track_zoomx(live, &rate), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
}

// The timer at its own period, end to end: the camera's status letters come
// back on the live link and reach the live video's own callback, once each.
// A session unanswered for ten passes is reported failed, so a shorter
// period would let a busy machine turn a late answer into a failure.
TEST_F(PtzLive, TheTimerReportsTheCamerasAnswerOnTheLiveVideo) {
  client_ptz_set_timer_period(1000);
  Recorder own;
  handle_qk live = open_live("cam-5");
  ASSERT_EQ(client_sdk_set_mess_callback_ex(live, Recorder::callback, reinterpret_cast<intptr_t>(&own)), 1);
  // The first letter of the answer picks the message, and text after it does no harm: "G: taken"
  // arrives as the G message. The answer for ctrl_ptz serves the right-level control, which goes
  // out under that name.
  cam.set_answer("ctrl_ptz_lock", SimAnswer::reply_with("B"));
  cam.set_answer("ctrl_ptz_unlock", SimAnswer::reply_with("A"));
  cam.set_answer("ctrl_ptz", SimAnswer::reply_with("G: taken"));

  ASSERT_EQ(client_sdk_ptz_lock(live, 1), 1);
  ASSERT_TRUE(own.wait(CLIENT_MSG_PTZ_B, 1, 60000));
  ASSERT_EQ(client_sdk_ptz_unlock(live, 1), 1);
  client_ptz_cmd cmd = {1, 2, 1};
  ASSERT_EQ(client_sdk_ptz_control_ex(live, &cmd, 4), 1);
  ASSERT_TRUE(own.wait(CLIENT_MSG_PTZ_G, 1, 60000));
  // Nothing above waits for the unlock's answer; its end shows only here. The counts below are
  // final only once no session is left to report.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([] { return client_ptz_pending_count() == 0; }, 60000));
  // Every session is freed: nothing more can come.
  EXPECT_EQ(own.count(CLIENT_MSG_PTZ_B), 1u);
  EXPECT_EQ(own.count(CLIENT_MSG_PTZ_G), 1u);
  EXPECT_EQ(own.count(CLIENT_MSG_PTZ_FAILED), 0u);
  // The live module's own timer may speak to the library-wide callbacks
  // about this record; PTZ messages never go there while it lives.
  for (const Message &m : wide_recorder().all()) {
    // B and the failure message are tested by name, and C to G as one range of message numbers.
    bool ptz = m.msg == CLIENT_MSG_PTZ_FAILED || m.msg == CLIENT_MSG_PTZ_B ||
               (m.msg >= CLIENT_MSG_PTZ_C && m.msg <= CLIENT_MSG_PTZ_G);
    // The wide recorder is shared by all tests in the process and may hold PTZ messages from
    // earlier ones, so only those under this handle count.
    EXPECT_FALSE(ptz && m.fd == live) << "message " << m.msg;
  }
}

}  // namespace

namespace {

// A live video made by the live export: the PTZ commands leave on the link
// its request opened.
TEST_F(PtzLogin, CommandsUseTheLinkOfARequestedLiveVideo) {
  // This simulator receives the live request and the commands here, so the checks read its records
  // and not those of cam.
  zovsim::LiveSim streams(sim);
  zovsim::LiveAnswer wait_for_it;
  // The request is recorded but gets no answer, which shows that PTZ commands can leave before the
  // platform has accepted the live video.
  wait_for_it.kind = zovsim::LiveAnswer::Kind::silent;
  streams.set_answer(wait_for_it);
  client_realplay_info info = {3, 0, 0};
  handle_qk live = client_sdk_realplay6_ex("dev-9", "user", "pw", "client-sup", "dev-sup", "127.0.0.1",
                                           uint16_t(sim.port()), &info, nullptr, 0, 0, 0, MODULE_VS, 0);
  ASSERT_NE(live, -1);
  // Once the request has arrived the link is known to be up, and its connection number is there to
  // compare with.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return streams.requests().size() == 1; }, 10000));
  client_ptz_cmd cmd = {2, 1, 1};
  EXPECT_EQ(client_sdk_ptz_control(live, &cmd), 1);
  EXPECT_EQ(client_sdk_ptz_lock(live, 6), 1);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return streams.commands().size() == 2; }, 10000));
  auto cmds = streams.commands();
  // Both commands must come in on the connection that carried the live request. Neither asks for a
  // reply: one is told, the other kept.
  for (const zovsim::LiveCommand &c : cmds) {
    EXPECT_EQ(c.conn, streams.requests()[0].conn);
    EXPECT_EQ(c.module_d, MODULE_VS);
    EXPECT_FALSE(c.need_return);
  }
  // The records follow the order of sending: the control first, without a session, then the lock
  // with one.
  EXPECT_EQ(cmds[0].session, 0u);
  EXPECT_NE(cmds[1].session, 0u);
  EXPECT_NE(cmds[1].text.find("<command name=\"ctrl_ptz_lock\">"), std::string::npos);
  // This handle was not made by the fixture's helpers, so TearDown would not close it. The lock's
  // session may still be pending; the drain in TearDown clears it.
  EXPECT_EQ(client_sdk_stop_realplay(live), 1);
}

}  // namespace
