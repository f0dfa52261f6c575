// zovds loaded by name the way the outside door-server module loads it, in
// its calling order, against the real database and the DS simulator.
#include <gtest/gtest.h>

#include "doorserver_loader.h"
#include "ds_sim.h"
#include "zovsql/test_db.h"

namespace {

// Builds a one-controller, one-door database, then drives a server through three checks that share
// that door: the list read from the tables, a status report that must come back as an event and a
// door state, and a command datagram that must reach the simulator. The recorded calls are
// compared last, so that destroy is among them.
TEST(DsLoaded, WholeCallingOrderFromLoadToDestroy) {
  testdb::settings s;
  SKIP_WITHOUT_DATABASE(s);
  testdb::own_database own(s);
  ASSERT_TRUE(own.ok());
  {
    sqlserver_t *db = own.connect();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(testdb::exec(db,
                             "CREATE TABLE [NDr2_Dev] ([DevID] varchar(60), [DevIP] varchar(16), [DevName] "
                             "varchar(256), [DevMacAddr] varchar(60), [DevType] varchar(120))"));
    ASSERT_TRUE(testdb::exec(db,
                             "CREATE TABLE [NDr2_Door] ([DoorID] varchar(60), [DoorName] varchar(256), "
                             "[ReaderNo] int, [DevID] varchar(60))"));
    // The stored number '3c' is hexadecimal and has to match controller_no 0x3C in the report
    // below, or no event would arrive.
    ASSERT_TRUE(
        testdb::exec(db, "INSERT INTO [NDr2_Dev] VALUES (?, '127.0.0.1', ?, '3c', '1')", {"K1", testdb::gbk("西门")}));
    ASSERT_TRUE(testdb::exec(db, "INSERT INTO [NDr2_Door] VALUES ('KD1', ?, 1, 'K1')", {testdb::gbk("西门一")}));
    sqlserver_destroy(db);
  }
  dssim::system sim;
  ASSERT_TRUE(sim.ok());

  dsloader::Loader loader;
  ASSERT_TRUE(loader.load("zovds.dll"));
  auto set_ports = reinterpret_cast<void (*)(int, int, int, int)>(loader.symbol("netsdk_set_ports"));
  ASSERT_NE(set_ports, nullptr);
  // The ports must be set before open_server, whose start-up sends the status request awaited
  // below.
  set_ports(0, 0, sim.status_port(), sim.command_port());

  dsloader::Config cfg;
  cfg.id = "ds-loaded";
  cfg.dsn = s.dsn;
  cfg.db_ip = s.ip;
  cfg.db_port = s.port;
  cfg.database = own.name();
  cfg.db_user = s.user;
  cfg.db_password = s.password;
  std::optional<std::string> devlist;
  Server *server = loader.open_server(cfg, true, &devlist);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(devlist.has_value());
  EXPECT_NE(devlist->find("\"server_id\": \"ds-loaded\""), std::string::npos) << *devlist;
  EXPECT_NE(devlist->find("西门一"), std::string::npos) << *devlist;
  std::string request;
  ASSERT_TRUE(sim.wait_request(&request, 2000));
  EXPECT_EQ(request, "MJStatusBeginReadingRequest");
  ASSERT_EQ(loader.get_controller_num(server), 1);
  Controller *k1 = loader.get_controller(server, 0);
  ASSERT_NE(k1, nullptr);
  ASSERT_EQ(k1->count, 1);
  Door *door = k1->doors[0];

  dsloader::clear_events();
  dssim::report r;
  r.controller_no = 0x3C;
  // Bit n of s[1] belongs to door n, so 0x02 (bit 1) gives door 1 status 1.
  r.s[1] = 0x02;
  r.card[1] = 0x10;
  r.event_no[1] = 0;
  ASSERT_TRUE(sim.send(r.encode()));
  ASSERT_TRUE(dsloader::wait_events(1, 20000));
  auto ev = dsloader::events().at(0);
  EXPECT_EQ(ev.ctrl_id, "K1");
  EXPECT_EQ(ev.event, 10044);
  EXPECT_EQ(ev.idx, 1);
  EXPECT_EQ(ev.door_text, "KD1");
  EXPECT_FALSE(ev.has_param_ex);
  EXPECT_EQ(door->status, 1);

  EXPECT_EQ(loader.door_operation(door, 3), 1);
  std::vector<uint8_t> cmd;
  ASSERT_TRUE(sim.next_command(&cmd, 2000));
  // Door 1 is sent as the bit 1 << 1 = 02, and the last two bytes are the sum, high byte first:
  // 55+04+3C+2D+01+02 = 00C5.
  EXPECT_EQ(dssim::hex(cmd), "55 04 00 00 3C 2D 00 01 02 00 00 C5");
  EXPECT_EQ(loader.door_operation(door, 6), 1);
  EXPECT_EQ(loader.destroy(server), 1);

  // Here resource_release precedes load_devlist, so the list being loaded cannot depend on the
  // released text.
  const std::vector<std::string> want = {"load zovds.dll: ok", "init_lib=1",     "create_server=server",
                                         "bind_on_event=1",    "startup=1",      "get_resource=text",
                                         "resource_release=1", "load_devlist=1", "door 3=1",
                                         "door 6=1",           "destroy=1"};
  std::vector<std::string> got;
  for (const std::string &c : loader.calls())
    if (c.rfind("get_controller", 0) != 0) got.push_back(c);
  EXPECT_EQ(got, want);
}

}  // namespace
