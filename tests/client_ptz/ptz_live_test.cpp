// PTZ commands on a live handle: each goes on the live video's own link,
// addressed with the live video's device, to the video-server service.
#include <string.h>

#include <functional>
#include <vector>

#include "client_internal.h"
#include "ptz_fixture.h"

namespace {

using zovsim::SimAnswer;

// How a command travels: told (no session), kept (a session, no reply
// flag: lock and unlock), asked (session and reply flag).
enum Transport { told, kept, asked };

struct LiveRow {
  const char *what;
  std::function<int(handle_qk)> call;
  Transport transport;
  std::string wire;
};

client_ptz_cmd g_last;
int g_int;
const uint8_t k_bytes[] = {0x00, 0x7F, 0xC8};

std::vector<LiveRow> live_rows() {
  return {
      {"ptz_control",
       [](handle_qk p) {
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
      {"get: ptz_get_last_ctrl_info", [](handle_qk p) { return client_sdk_ptz_get_last_ctrl_info(p, &g_last, &g_int); },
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
      {"get: get_track_zoomx", [](handle_qk p) { return client_sdk_get_track_zoomx(p, &g_int); }, asked,
       WIRE("\t\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t <command name=\"get_track_zoomx\">\n"
            "\t\t\t\t\t\t\t\t\t </command>")},
  };
}

using PtzLive = PtzLogin;

TEST_F(PtzLive, EveryLiveExportSendsItsTextOnTheLiveLink) {
  cam.set_default_answer(SimAnswer::stay_silent());
  client_sdk_set_conn_time(100);  // the waited ones are checked for their text only
  handle_qk live = open_live("cam-7");
  size_t login_cmds = sim.commands().size();
  for (const LiveRow &row : live_rows()) {
    SCOPED_TRACE(row.what);
    size_t before = cam.commands().size();
    int result = row.call(live);
    // The waited ones time out here; their replies are tested on their own.
    bool waits = strncmp(row.what, "get:", 4) == 0;
    if (!waits) {
      EXPECT_EQ(result, 1);
    }
    ASSERT_TRUE(cam.wait_commands(before + 1));
    auto cmds = cam.commands();
    ASSERT_EQ(cmds.size(), before + 1);
    const zovsim::PtzCommand &c = cmds.back();
    EXPECT_EQ(c.conn, live_conn());
    EXPECT_EQ(c.dev_id, "cam-7");
    EXPECT_EQ(c.module_d, MODULE_VS);
    EXPECT_EQ(c.session != 0, row.transport != told);
    EXPECT_EQ(c.need_return, row.transport == asked);
    EXPECT_EQ(c.text, row.wire);
  }
  EXPECT_EQ(sim.commands().size(), login_cmds);  // nothing on the login's link
}

}  // namespace
