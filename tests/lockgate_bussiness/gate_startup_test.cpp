/*
 * Checks how the gate module reads its server list, takes its callbacks and starts its push
 * listener. The cases that start it keep one order inside the child process: start the HTTP
 * server, write the configuration files, load the module, call startup, then ask over HTTP or push
 * an event to see what was built. Results leave the child as its exit code, so a nonzero return
 * value tells which check failed and 0 means success.
 */
#include <gtest/gtest.h>

#include "gate_env.h"
#include "json.h"

// Each case starts the module in a fresh process: its state is one per
// process.
class GateStartup : public ::testing::Test {
 protected:
  // In the threadsafe style the child re-executes the test program and runs up to the chosen
  // EXPECT_EXIT, instead of being forked with whatever threads and libraries the parent holds by
  // then. The style must be set before the test body reaches its first EXPECT_EXIT.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(GateStartup, ConfigurationVariants) {
  // Builds s0 to s10, one entry more than the module keeps: the case below expects s0 and s9 to
  // answer and s10 to be unknown, while startup still succeeds.
  std::string eleven;
  for (int i = 0; i < 11; i++) eleven += (i ? "," : "") + server_entry("s" + std::to_string(i), "127.0.0.1", 1);
  struct {
    const char *name;
    std::string config;  // "" : no file
    int startup;
    // Ids that must, or must not, be known after startup. In the skipping case the bad entries are
    // each wrong in one way, such as ip-too-long with 16 characters where a dotted IPv4 address
    // has at most 15. The good entry comes last, so finding it shows that the bad ones did not end
    // the reading of the list.
    std::vector<std::string> present, absent;
  } cases[] = {
      {"no file", "", 0, {}, {}},
      {"no array", R"({"lockgate_servers":{}})", 0, {}, {}},
      {"empty array", R"({"lockgate_servers":[]})", 0, {}, {}},
      {"eleven servers", "{\"lockgate_servers\":[" + eleven + "]}", 1, {"s0", "s9"}, {"s10"}},
      {"entries with a key missing are skipped",
       R"({"lockgate_servers":[{"server_id":"no-type","ip":"127.0.0.1","port":1,"save_file":1,"record_enable":{}},
                               {"type":1,"ip":"127.0.0.1","port":1,"save_file":1,"record_enable":{}},
                               {"type":1,"server_id":"no-ip","port":1,"save_file":1,"record_enable":{}},
                               {"type":1,"server_id":"no-port","ip":"127.0.0.1","save_file":1,"record_enable":{}},
                               {"type":1,"server_id":"no-save","ip":"127.0.0.1","port":1,"record_enable":{}},
                               {"type":1,"server_id":"no-switches","ip":"127.0.0.1","port":1,"save_file":1},
                               {"type":7,"server_id":"no-plugin","ip":"127.0.0.1","port":1,"save_file":1,"record_enable":{}},
                               {"type":1,"server_id":"ip-too-long","ip":"127.000.000.0001","port":1,"save_file":1,"record_enable":{}},
                               "not an object",
                               {"type":1,"server_id":"ok","ip":"127.0.0.1","port":1,"save_file":1,"record_enable":{}}]})",
       1,
       {"ok"},
       {"no-type", "no-ip", "no-port", "no-save", "no-switches", "no-plugin", "ip-too-long"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda returns before _exit runs, so its locals are destroyed first; _exit itself skips
    // static destructors and atexit handlers.
    EXPECT_EXIT(_exit([&] {
                  zovtest::ServiceFolder svc;
                  int port = start_http(svc).first;
                  if (!c.config.empty()) svc.write("lockgate_config.json", c.config);
                  GateModule m = load_gate(svc);
                  // The three configurations without a server entry must give 0; the other two
                  // give 1 even though some of their entries are dropped.
                  if (m.startup("", 0) != c.startup) return 2;
                  auto state = [&](const std::string &id) {
                    return zovtest::http_request("GET", "http://127.0.0.1:" + std::to_string(port) +
                                                            "/lockgate_server/lockgatestatus?guid=g&server_id=" + id)
                        .body;
                  };
                  // Present means configured, not reachable: the entries name port 1, where the
                  // test starts no platform, and the status request must still give ret 0.
                  for (auto &id : c.present)
                    if (state(id).find("\"ret\": 0") == std::string::npos) return 3;
                  for (auto &id : c.absent)
                    if (state(id) != R"({"ret":-1, "content":{}})") return 4;
                  return 0;
                }()),
                ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(GateStartup, WithoutFileSaverTheTextsNameNone) {
  EXPECT_EXIT(_exit([&] {
                zovtest::ServiceFolder svc;
                log_set_path((svc.dir() + "log/").c_str());
                // The second port of the pair is the one for pushes; the first, used in the test
                // above, takes requests to the service.
                int listener = start_http(svc).second;
                jielinksim::Platform sim("127.0.0.1");
                sim.set_picture("/pic/in.jpg", {"picture", 200, "", false});
                svc.write("lockgate_config.json",
                          "{\"lockgate_servers\":[" + server_entry("gate-x", sim.ip(), sim.port()) + "]}");
                GateModule m = load_gate(svc);
                // Both callbacks are set before startup, so they are in place before the listener
                // can deliver a push.
                m.set_mq(record_mq, 0);
                m.set_broadcast(record_broadcast, 0);
                if (m.startup("", 0) != 1) return 2;
                if (m.startup("", 0) != 1) return 3;  // a second start-up changes nothing
                sim.push(listener, "/api/park/inrecognition",
                         R"({"parkId":"P","inDeviceId":"d","inDeviceName":"n","recgnitionTime":"t","inImage":")" +
                             sim.url("/pic/in.jpg") + R"(","plateNumber":"粤B1","plateColor":"blue"})");
                auto calls = wait_callbacks(2);
                if (calls.size() != 2) return 4;
                // The ip is empty and the port 0, but the id still names the server, and both
                // recorded texts must carry exactly this.
                const char parent[] = R"("parent": { "ip": "", "port": 0, "id": "gate-x" })";
                for (auto &c : calls)
                  if (c.second.data.find(parent) == std::string::npos) return 5;
                return 0;
              }()),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(GateStartup, NullCallbacksAreRefused) {
  EXPECT_EXIT(
      _exit([&] {
        zovtest::ServiceFolder svc;
        GateModule m = load_gate(svc);
        // Null goes first, so the accepted calls after it also show that a refusal leaves the
        // setters usable. Neither needs startup.
        if (m.set_mq(nullptr, 0) != 0 || m.set_rpc(nullptr, 0) != 0 || m.set_broadcast(nullptr, 0) != 0) return 2;
        if (m.set_mq(record_mq, 0) != 1 || m.set_rpc(record_rpc, 0) != 1 || m.set_broadcast(record_broadcast, 0) != 1)
          return 3;
        return 0;
      }()),
      ::testing::ExitedWithCode(0), "");
}

// The listener takes its worker count through the same bound as every
// server of the service: a count above the cap still gives a listener that
// answers pushes. A listener that cannot be made fails the module's start.
TEST_F(GateStartup, ListenerWorkerCountIsBoundedAndItsFailureFailsTheStart) {
  struct {
    const char *name;
    const char *other;
    int startup;
  } cases[] = {
      {"above the cap", R"({"http_server":{"max_thr":5000,"timeout":5}})", 1},
      {"no listener", R"({"http_server":{"max_thr":4,"timeout":-1}})", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(_exit([&] {
                  zovtest::ServiceFolder svc;
                  log_set_path((svc.dir() + "log/").c_str());
                  int listener = start_http(svc).second;
                  // Written once the test's own HTTP server is up and before the module is loaded,
                  // so that server did not start from these values.
                  svc.write("other_config.json", c.other);
                  svc.write("lockgate_config.json",
                            "{\"lockgate_servers\":[" + server_entry("gate-x", "127.0.0.1", 1) + "]}");
                  GateModule m = load_gate(svc);
                  if (m.startup("", 0) != c.startup) return 2;
                  // A failed start is the expected end of this case, so the listener is not asked.
                  if (c.startup == 0) return 0;
                  // Answered by the plugin's route (a stranger's state push is
                  // refused with the platform's failure reply).
                  std::string reply =
                      zovtest::http_request(
                          "POST", "http://127.0.0.1:" + std::to_string(listener) + "/api/park/equipmentstatus", "[]")
                          .body;
                  return reply.find("\"code\"") != std::string::npos ? 0 : 3;
                }()),
                ::testing::ExitedWithCode(0), "");
  }
}
