// NVR download commands against the platform simulator.
#include <string.h>

#include "client_nvr_download.h"
#include "record_server.h"

namespace {

using NvrDownload = RecordServer;

// Builds the valid order the tests start from. The empty braces zero every field not set below, so
// a test sees only these values; module 136 is looked for again in the command that goes out.
nvr_download_info order() {
  nvr_download_info i{};
  strcpy(i.devid, "dev1");
  i.ch = 2;
  strcpy(i.storeid, "store");
  strcpy(i.filename, "rec.mp4");
  i.filesize = 1000;
  i.start_time = {2024, 5, 6, 7, 8, 9};
  i.stop_time = {2024, 5, 6, 8, 0, 0};
  i.module = 136;
  return i;
}

TEST_F(NvrDownload, IdsAreTakenByOrdersThatWentOut) {
  reply_to("nvr_download_record", R"({"filename":"nvr/saved.mp4"})");
  char name[NVR_FILENAME_LEN];
  int first = client_sdk_nvr_download_record(login, order(), name);
  // The first id is taken as it comes and later ones are checked relative to it, so the test does
  // not depend on where the numbering starts.
  ASSERT_GE(first, 0);
  EXPECT_STREQ(name, "nvr/saved.mp4");
  EXPECT_EQ(sim.commands().back().module_d, 136);
  // Failures before anything is sent leave the next id free.
  EXPECT_EQ(client_sdk_nvr_download_record(login + 777, order(), name), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_nvr_download_record(-1, order(), name), -1);
  EXPECT_EQ(client_sdk_nvr_download_record(login, order(), nullptr), -1);
  // Had one of the three failed calls used up an id, this would be higher: with a first id of 4,
  // the order must get 5.
  EXPECT_EQ(client_sdk_nvr_download_record(login, order(), name), first + 1);
  auto p = zovsim::parse_command(received("nvr_download_record").back().text);
  EXPECT_EQ(p.fields["param/client_download_id"], std::to_string(first + 1));

  // A reply without a file name fails the order.
  struct {
    const char *what, *reply;
  } bad[] = {{"no filename", R"({"ret":0})"}, {"not a text", R"({"filename":5})"}, {"not json", "<x/>"}};
  for (auto &b : bad) {
    SCOPED_TRACE(b.what);
    // Setting a reply replaces the one before it for this command name, so each row meets its own
    // reply.
    reply_to("nvr_download_record", b.reply);
    EXPECT_EQ(client_sdk_nvr_download_record(login, order(), name), -1);
  }
  // A long name from the NVR is cut to the buffer with its zero.
  reply_to("nvr_download_record", "{\"filename\":\"" + std::string(400, 'f') + "\"}");
  // The 8 extra bytes stand behind the size the call may fill. A text of NVR_FILENAME_LEN - 1
  // characters puts its zero on the last allowed byte, and the next byte must still hold the 0x6b
  // fill.
  char guarded[NVR_FILENAME_LEN + 8];
  memset(guarded, 0x6b, sizeof guarded);
  EXPECT_GE(client_sdk_nvr_download_record(login, order(), guarded), 0);
  EXPECT_EQ(strlen(guarded), size_t(NVR_FILENAME_LEN - 1));
  EXPECT_EQ(guarded[NVR_FILENAME_LEN], 0x6b);
}

TEST_F(NvrDownload, OrderFromJson) {
  reply_to("nvr_download_record", R"({"filename":"x"})");
  // One complete order that the refused texts below are cut from. Some names change on the way
  // out: file_name is sent as filename, and the second inside starttime as start_second.
  std::string good = R"({"param":{"devid":"d","ch":1,"storeid":"s","file_name":"f","size":10,)"
                     R"("starttime":{"year":2024,"month":1,"day":2,"hour":3,"minute":4,"second":5},)"
                     R"("endtime":{"year":2024,"month":1,"day":2,"hour":4,"minute":0,"second":0},)"
                     R"("is_lock":0,"filetype":2,"client_sup_id":"c","client_sup_ip":"127.0.0.1",)"
                     R"("client_sup_port":5000,"dev_sup_id":"ds","lock_level":1,"module":136}})";
  ASSERT_GE(client_sdk_nvr_download_record_ex(login, good.c_str(), int(good.size())), 0);
  auto p = zovsim::parse_command(received("nvr_download_record").back().text);
  EXPECT_EQ(p.fields["param/lock_year"], "0");  // no lock: zeros
  EXPECT_EQ(p.fields["param/filename"], "f");
  EXPECT_EQ(p.fields["param/client_sup_port"], "5000");
  EXPECT_EQ(p.fields["param/start_second"], "5");

  // Edits a copy of the good order at the first match only, so each row differs from an accepted
  // text in one place.
  auto with = [&](const std::string &from, const std::string &to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // The long address has 16 characters, one more than the longest dotted IPv4 text. The row with a
  // number for starttime moves the old object under the key x, so the text stays well-formed JSON
  // and only the type is wrong.
  struct {
    const char *what;
    std::string text;
  } bad[] = {
      {"no ch", with("\"ch\":1,", "")},
      {"ch -1", with("\"ch\":1", "\"ch\":-1")},
      {"storeid too long", with("\"storeid\":\"s\"", "\"storeid\":\"" + std::string(60, 's') + "\"")},
      {"file_name too long", with("\"file_name\":\"f\"", "\"file_name\":\"" + std::string(260, 'f') + "\"")},
      {"client_sup_ip too long", with("127.0.0.1", "127.000.000.0001")},
      {"locked without locktime", with("\"is_lock\":0", "\"is_lock\":1")},
      {"start not an object", with("\"starttime\":{", "\"starttime\":5,\"x\":{")},
      {"no param", "{\"x\":1}"},
      {"trailing bytes", good + "x"},
  };
  // The good order above was already received, so the check compares counts instead of expecting
  // none.
  size_t before = received("nvr_download_record").size();
  for (auto &b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(client_sdk_nvr_download_record_ex(login, b.text.c_str(), int(b.text.size())), -1);
  }
  EXPECT_EQ(received("nvr_download_record").size(), before);  // nothing sent
}

TEST_F(NvrDownload, PositionAndStopFreeTheirSessions) {
  // No reply is scripted for either command, so the simulator answers with ret -1; the expected 1
  // does not depend on a successful answer.
  EXPECT_EQ(client_sdk_nvr_download_get_pos(login, 7), 1);
  EXPECT_EQ(client_sdk_nvr_download_record_stop(login, 7), 1);
  // The stop may reach the simulator after its call has returned, hence the wait; it also
  // guarantees the element read by index below.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return received("nvr_download_stop").size() == 1; }, 5000));
  auto pos = received("nvr_download_get_pos");
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(zovsim::parse_command(pos[0].text).fields["param/downloadfd"], "7");
  for (auto &c : {pos[0], received("nvr_download_stop")[0]}) {
    EXPECT_NE(c.session, 0u);
    // The session number is taken from the command as sent: it was a real one, and it must be gone
    // by now, or each call would leave a session behind.
    EXPECT_FALSE(command_session_exists(int32_t(c.session)));
  }
  // These two calls report failure as 0, unlike the orders, which return -1 because 0 can be an
  // id.
  EXPECT_EQ(client_sdk_nvr_download_get_pos(-1, 7), 0);
  EXPECT_EQ(client_sdk_nvr_download_record_stop(login + 55, 7), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
}

}  // namespace
