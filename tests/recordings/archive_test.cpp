// Archive tasks and the archive list against the platform simulator.
#include <string.h>

#include "client_archive.h"
#include "record_server.h"

namespace {

class Archive : public RecordServer {
 protected:
  void SetUp() override {
    // The base fixture is set up before the simulator is configured. The four bytes below are
    // 0x1234 in little-endian order, so later commands must carry find_fd 4660; the explicit
    // length keeps the zero bytes.
    RecordServer::SetUp();
    // The archive service answers its resource request with a find handle.
    sim.set_accept_data([](int module_d, int req_type) {
      if (module_d != 149 || req_type != 0x8013) return std::string();
      return std::string("\x34\x12\x00\x00", 4);
    });
  }
  void entries(int n) { reply_to("get_next_archive", entry_bytes(n)); }
  // Each entry is filled with one letter, 'a' for the first and 'b' for the second, so a single
  // byte tells which entry landed where.
  static std::string entry_bytes(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += std::string(ARCHIVE_ENTRY_LEN, char('a' + i % 26));
    return s;
  }
  // Opens the list on a link to the simulator's port, apart from the login. It returns -1 on
  // failure, and the caller must stop any handle it gets.
  handle_qk open_list() {
    return client_sdk_start_get_record_archive("dev1", "sup1", "dsup1", "127.0.0.1", sim.port());
  }
};

// Start and stop succeed only if ret is 0 and the reply names the same uuid. Delete looks at ret
// alone, which is why the two middle rows differ in the last column.
TEST_F(Archive, TaskReplies) {
  struct {
    const char *what, *reply;
    int by_time, stop, del;
  } cases[] = {
      {"ok", R"({"ret":0,"uuid":"u-1"})", 1, 1, 1},
      {"other uuid", R"({"ret":0,"uuid":"u-2"})", 0, 0, 1},
      {"no uuid", R"({"ret":0})", 0, 0, 1},
      {"refused", R"({"ret":5,"uuid":"u-1"})", 0, 0, 0},
      {"not json", "<x/>", 0, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // One reply serves all three commands, so each row shows how they judge the same text.
    for (const char *name : {"start_archive_by_time", "stop_archive", "delete_archive_file"}) reply_to(name, c.reply);
    EXPECT_EQ(client_sdk_start_record_archive_by_time(login, 1, "u-1", "d", 0, "a", "b", "rtsp://x", "s", "i", 1, 0),
              c.by_time);
    EXPECT_EQ(client_sdk_stop_record_archive(login, "u-1"), c.stop);
    EXPECT_EQ(client_sdk_delete_record_archive(login, 3, "f"), c.del);
  }
  EXPECT_EQ(zovsim::parse_command(received("delete_archive_file").back().text).fields["param/type"], "3");
  // Arguments and logins.
  EXPECT_EQ(client_sdk_stop_record_archive(login, nullptr), 0);
  EXPECT_EQ(client_sdk_start_record_archive_by_time(login, 1, "u", nullptr, 0, "a", "b", "u", "s", "i", 1, 0), 0);
  EXPECT_EQ(client_sdk_start_record_archive_by_time_v3(login, nullptr, nullptr), 0);
  // A number that is no login must fail as a bad handle.
  EXPECT_EQ(client_sdk_stop_record_archive(login + 31, "u-1"), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  // A uuid with quotes stays one value.
  const char *uuid = "u\",\"ret\":0,\"x\":\"";
  // Decoded, this uuid equals the one sent. Success needs the quotes escaped on the way out and
  // the comparison made on the parsed value, not on raw text.
  reply_to("stop_archive", std::string("{\"ret\":0,\"uuid\":\"u\\\",\\\"ret\\\":0,\\\"x\\\":\\\"\"}"));
  EXPECT_EQ(client_sdk_stop_record_archive(login, uuid), 1);
  EXPECT_EQ(zovsim::parse_command(received("stop_archive").back().text).fields["param/uuid"], uuid);
}

TEST_F(Archive, BatchesOfEntries) {
  handle_qk fd = open_list();
  ASSERT_NE(fd, -1);
  EXPECT_EQ(client_sdk_get_fd_type(fd), CLIENT_NET_TYPE_ARCHIVE);
  // The result is 1 when the batch was filled and 0 when the list ran out: 1 entry for 10 wanted
  // returns 0 but still delivers that entry.
  struct {
    const char *what;
    int sent, wanted, result, got;
  } cases[] = {
      {"full batch", 10, 10, 1, 10},
      {"last batch", 1, 10, 0, 1},
      {"empty", 0, 4, 0, 0},
      {"more than asked", 20, 2, 1, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    entries(c.sent);
    // One spare entry of '#' follows the requested room. In the last row 20 entries arrive for 2
    // wanted, and the third must not be copied.
    std::vector<char> buf(size_t(c.wanted + 1) * ARCHIVE_ENTRY_LEN, '#');
    // n is the room on the way in and the number of entries delivered on the way out.
    int n = c.wanted;
    EXPECT_EQ(client_sdk_get_next_record_archive(fd, &n, buf.data()), c.result);
    EXPECT_EQ(n, c.got);
    if (c.got > 0) {
      EXPECT_EQ(buf[0], 'a');
    }
    EXPECT_EQ(buf[size_t(c.wanted) * ARCHIVE_ENTRY_LEN], '#');  // nothing past what was asked for
  }
  auto cmd = received("get_next_archive").back();
  EXPECT_EQ(cmd.module_d, 149);
  EXPECT_EQ(zovsim::parse_command(cmd.text).fields["param/find_fd"], "4660");

  int n = 1;
  char one[ARCHIVE_ENTRY_LEN];
  // Misuse returns -1, which callers can tell from 0, the end of the list.
  EXPECT_EQ(client_sdk_get_next_record_archive(fd, nullptr, one), -1);
  EXPECT_EQ(client_sdk_get_next_record_archive(fd, &n, nullptr), -1);
  EXPECT_EQ(client_sdk_get_next_record_archive(login, &n, one), -1);  // not an archive list

  EXPECT_EQ(client_sdk_stop_get_record_archive(fd), 1);
  // The stop call can return before the simulator has the command, so the test waits for it.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return received("stop_record_archive").size() == 1; }, 5000));
  EXPECT_EQ(zovsim::parse_command(received("stop_record_archive")[0].text).fields["param/find_fd"], "4660");
  // The first stop ended the handle, so a second one finds nothing and a fetch fails.
  EXPECT_EQ(client_sdk_stop_get_record_archive(fd), 0);
  EXPECT_EQ(client_sdk_get_next_record_archive(fd, &n, one), -1);
  EXPECT_EQ(client_sdk_stop_get_record_archive(-1), 0);
}

TEST_F(Archive, FailedBatchFreesItsSessionAndALostLinkIsNoticed) {
  handle_qk fd = open_list();
  ASSERT_NE(fd, -1);
  client_sdk_set_conn_time(100);
  // The reply is held back far longer than the client is told to wait, so the batch fails while
  // its command is still unanswered.
  sim.set_reply_delay_ms(1000);
  int n = 1;
  char one[ARCHIVE_ENTRY_LEN];
  EXPECT_EQ(client_sdk_get_next_record_archive(fd, &n, one), -1);
  // The caller may give up before the platform has seen the command.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return !received("get_next_archive").empty(); }, 30000));
  uint32_t session = received("get_next_archive").back().session;
  // A session left behind here would leak with each batch that times out.
  EXPECT_FALSE(command_session_exists(int32_t(session)));

  sim.set_reply_delay_ms(0);
  sim.drop_all();
  // Once the link is gone every batch fails at once with no link.
  EXPECT_TRUE(zovsim::PlatformSim::wait_until(
      [&] {
        // The count is set afresh for each try because the call may change it. Tries repeat
        // because the client notices the dropped link some time later.
        int k = 1;
        return client_sdk_get_next_record_archive(fd, &k, one) == -1 &&
               client_sdk_get_last_error() == QK_ERROR_NOT_LINK;
      },
      30000));
  // Losing the link does not release the handle; the caller still has to stop it, and that
  // succeeds.
  EXPECT_EQ(client_sdk_stop_get_record_archive(fd), 1);
}

TEST_F(Archive, OpenWaitsForTheFirstDataThenGivesUp) {
  EXPECT_EQ(client_sdk_start_get_record_archive(nullptr, "s", "d", "127.0.0.1", sim.port()), -1);
  // This address has 17 characters, more than the 15 a dotted IPv4 address can have.
  EXPECT_EQ(client_sdk_start_get_record_archive("d", "s", "d", "127.0.0.1.127.0.0", sim.port()), -1);
  sim.set_login_mode(zovsim::PlatformSim::LoginMode::silent);
  int requests = sim.requests();
  EXPECT_EQ(open_list(), -1);  // about five seconds
  // Exactly one request was made: giving up does not retry behind the caller's back.
  EXPECT_EQ(sim.requests(), requests + 1);
  // Its link is given up: the simulator sees it close.
  sim.set_login_mode(zovsim::PlatformSim::LoginMode::accept);
  // A normal open afterwards shows that the failed one left nothing in the way.
  handle_qk fd = open_list();
  EXPECT_NE(fd, -1);
  client_sdk_stop_get_record_archive(fd);
}

}  // namespace
