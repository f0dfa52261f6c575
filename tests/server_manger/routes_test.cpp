// /config and /restartapp over real HTTP on the service's own server.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "json.h"
#include "mgr_fixture.h"
#include "support/counted_log.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/wait.h"

using namespace mgrtest;

namespace {

const std::string k_ok = R"({"ret":0, "content":{}})";
const std::string k_fail = R"({"ret":-1, "content":{}})";

std::mutex g_m;
std::condition_variable g_cv;
int g_restarts = 0;
std::atomic<int32_t> g_host_result{1};

int32_t host_callback(int32_t code, int32_t, int32_t, intptr_t user) {
  std::lock_guard<std::mutex> g(g_m);
  if (code == 0 && user == 5) g_restarts++;
  g_cv.notify_all();
  return g_host_result.load();
}

class RoutesTest : public MgrTest {
 protected:
  void SetUp() override {
    MgrTest::SetUp();
    write("other_config.json", R"({"http_server":{"timeout":5}})");
    write("config.xml", "<root><http/></root>");
    port_ = zovtest::start_on_listen_port([&](int port) {
      write("http_svr_config.json", R"({"id":"svc","port":)" + std::to_string(port) + R"(,"reboot":0})");
      return server_manager_startup() == 1;
    });
    ASSERT_NE(port_, 0) << log_text();
  }
  http_reply post(const std::string &body) { return http_request("POST", port_, "/config", body); }
  int port_ = 0;
};

}  // namespace

TEST_F(RoutesTest, ConfigWritesBareNamesIntoTheServiceFolder) {
  struct row {
    const char *name;
    std::string body;
    std::string reply;
    std::vector<std::string> written;    // files that must hold their data afterwards
    std::vector<std::string> untouched;  // paths that must not exist afterwards
    const char *log;
  };
  const fs::path outside = dir_.parent_path() / (dir_.filename().string() + "-outside.json");
  const row rows[] = {
      {"two files",
       R"({"zovhost_cfg":[{"file_name":"a.json","data":{"k":1}},{"file_name":"b.json","data":[1,2]}]})",
       k_ok,
       {"a.json", "b.json"},
       {},
       nullptr},
      {"element without file_name or data is skipped",
       R"({"zovhost_cfg":[{"data":{"k":1}},{"file_name":"c.json"},{"file_name":"d.json","data":"text"}]})",
       k_ok,
       {"d.json"},
       {"c.json"},
       "file_name == NULL"},
      {"a path name refuses the whole request",
       R"({"zovhost_cfg":[{"file_name":"e.json","data":2},{"file_name":"../)" + outside.filename().string() +
           R"(","data":1},{"file_name":")" + outside.string() + R"(","data":1}]})",
       k_fail,
       {},
       {outside.string(), "e.json"},
       "not a configuration file name"},
      {"null element refuses the whole request",
       R"({"zovhost_cfg":[{"file_name":"f.json","data":3},null,{"file_name":"g.json","data":4}]})",
       k_fail,
       {},
       {"f.json", "g.json"},
       "is_error(jso_file)"},
      {"no zovhost_cfg", R"({"other":[]})", k_fail, {}, {}, "is_error(jso_cfg"},
      {"zovhost_cfg not an array",
       R"({"zovhost_cfg":{"file_name":"h.json","data":1}})",
       k_fail,
       {},
       {"h.json"},
       "!json_object_is_type"},
      {"not json", "zovhost_cfg", k_fail, {}, {}, "is_error(jso_param)"},
      {"trailing bytes",
       R"({"zovhost_cfg":[{"file_name":"i.json","data":1}]} x)",
       k_fail,
       {},
       {"i.json"},
       "is_error(jso_param)"},
      {"empty body", "", k_fail, {}, {}, "is_error(jso_param)"},
      // Bytes that are not UTF-8, wherever they stand, refuse the whole
      // request: the modules would carry them into routes and events.
      {"a name in GBK",
       "{\"zovhost_cfg\":[{\"file_name\":\"k.json\",\"data\":1},{\"file_name\":\"\xB4\xF3\xC3\xC5.json\",\"data\":1}]}",
       k_fail,
       {},
       {"k.json", "\xB4\xF3\xC3\xC5.json"},
       "/config refused: the body is not UTF-8"},
      {"a text in GBK",
       "{\"zovhost_cfg\":[{\"file_name\":\"l.json\",\"data\":{\"name\":\"\xB4\xF3\xC3\xC5\"}}]}",
       k_fail,
       {},
       {"l.json"},
       "/config refused: the body is not UTF-8"},
      {"an overlong form of '/'",
       "{\"zovhost_cfg\":[{\"file_name\":\"m.json\",\"data\":[\"a\xC0\xAF\"]}]}",
       k_fail,
       {},
       {"m.json"},
       "/config refused: the body is not UTF-8"},
      {"a surrogate written out",
       "{\"zovhost_cfg\":[{\"file_name\":\"n.json\",\"data\":\"\xED\xA0\x80\"}]}",
       k_fail,
       {},
       {"n.json"},
       "/config refused: the body is not UTF-8"},
      {"a member name cut short",
       "{\"zovhost_cfg\":[{\"file_name\":\"o.json\",\"data\":{\"\xE5\xA4\":1}}]}",
       k_fail,
       {},
       {"o.json"},
       "/config refused: the body is not UTF-8"},
      {"a byte of no file",
       "{\"zovhost_cfg\":[{\"file_name\":\"p.json\",\"data\":1}],\"note\":\"\xFF\"}",
       k_fail,
       {},
       {"p.json"},
       "/config refused: the body is not UTF-8"},
      {"UTF-8 names and texts, escapes included",
       R"({"zovhost_cfg":[{"file_name":"大门.json","data":{"name":"大门","alias":"\u5927\u95e8","lone":"\ud800"}}]})",
       k_ok,
       {"大门.json"},
       {},
       nullptr},
      {"write that fails",
       R"({"zovhost_cfg":[{"file_name":"taken.json","data":1},{"file_name":"j.json","data":5}]})",
       k_fail,
       {},
       {"j.json"},
       "cannot be put in place"},
  };
  // A folder in the way of a file cannot be replaced by it.
  fs::create_directory(dir_ / "taken.json");
  // Later tests refuse requests at the same places (run repeated, this one
  // follows them).
  settle_log();
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    http_reply reply = post(r.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.reason, "ok");
    EXPECT_EQ(reply.body, r.reply);
    for (const auto &f : r.written) {
      json_object *jso = json_tokener_parse(read(f).c_str());
      EXPECT_NE(jso, nullptr) << f;
      json_object_put(jso);
    }
    for (const auto &f : r.untouched) EXPECT_FALSE(fs::exists(fs::path(f).is_absolute() ? fs::path(f) : dir_ / f)) << f;
    if (r.log) {
      EXPECT_TRUE(log_has(r.log)) << log_text();
    }
  }
  // What was written is the data member itself, and no temporary file stays.
  json_object *a = json_object_from_file_ex((dir_ / "a.json").c_str());
  EXPECT_EQ(json_object_get_field_int(a, "k", -1), 1);
  json_object_put(a);
  json_object *door = json_object_from_file_ex((dir_ / "大门.json").c_str());
  EXPECT_STREQ(json_object_get_field_string(door, "name"), "大门");
  EXPECT_STREQ(json_object_get_field_string(door, "alias"), "大门");
  json_object_put(door);
  for (const auto &e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(RoutesTest, ConfigAnswersOnlyPostAndReplacesFiles) {
  write("mq_config.json", R"({"old":true})");
  for (const char *method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    http_reply reply =
        http_request(method, port_, "/config", R"({"zovhost_cfg":[{"file_name":"mq_config.json","data":{"new":1}}]})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, k_fail);
  }
  EXPECT_EQ(read("mq_config.json"), R"({"old":true})");
  EXPECT_EQ(post(R"({"zovhost_cfg":[{"file_name":"mq_config.json","data":{"new":1}}]})").body, k_ok);
  json_object *jso = json_object_from_file_ex((dir_ / "mq_config.json").c_str());
  EXPECT_EQ(json_object_get_field_int(jso, "new", -1), 1);
  EXPECT_EQ(json_object_get_field_string(jso, "old"), nullptr);
  json_object_put(jso);
}

namespace {

struct disk_file {
  std::string bytes;
  fs::perms mode;
};

std::map<std::string, disk_file> snapshot_folder(const fs::path &dir) {
  std::map<std::string, disk_file> out;
  for (const auto &e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out[e.path().filename().string()] = {ss.str(), fs::status(e.path()).permissions()};
  }
  return out;
}

}  // namespace

TEST_F(RoutesTest, ConfigWritesOnlyConfigurationFiles) {
  // What the service folder holds besides its configuration.
  write("libzovdoor.so", std::string("\x7f"
                                     "ELF\x02\x01\x01",
                                     7));
  write("zovhost", std::string("\x7f"
                               "ELF host",
                               9));
  write("zovhost.lock", "4242\n");
  write("config.xml", "<root><http/></root>");
  write("mq_config.json", R"({"password":"secret"})");
  fs::permissions(dir_ / "libzovdoor.so", fs::perms(0755));
  fs::permissions(dir_ / "zovhost", fs::perms(0755));
  fs::permissions(dir_ / "mq_config.json", fs::perms(0640));
  const auto before = snapshot_folder(dir_);
  // An earlier test refuses names of the same kind at the same place.
  settle_log();

  // Each name is refused, and with it the good entry in front of it.
  const std::string names[] = {
      R"("libzovdoor.so")",
      R"("zovhost")",
      R"("zovhost.lock")",
      R"("config.xml")",
      R"("libzovdoor.so.json.so")",
      R"(".json")",
      R"("mq_config.JSON")",
      R"("a.json\u0000.so")",
      R"("sub/x.json")",
      R"("..\\x.json")",
      R"("new\nline.json")",
      "\"" + std::string(251, 'n') + ".json\"",
      "5",
      "9500.5",
      R"(["mq_config.json"])",
      R"({"name":"mq_config.json"})",
      "true",
  };
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    http_reply reply = post(R"({"zovhost_cfg":[{"file_name":"mq_config.json","data":{"new":1}},{"file_name":)" + name +
                            R"(,"data":{"x":1}}]})");
    EXPECT_EQ(reply.body, k_fail);
    EXPECT_TRUE(log_has("not a configuration file name")) << log_text();
  }
  // Too many entries in one request write nothing either.
  auto entries = [](int n) {
    std::string body = R"({"zovhost_cfg":[)";
    for (int i = 0; i < n; i++)
      body += std::string(i ? "," : "") + R"({"file_name":"many-)" + std::to_string(i) + R"(.json","data":1})";
    return body + "]}";
  };
  EXPECT_EQ(post(entries(65)).body, k_fail);
  EXPECT_TRUE(log_has("zovhost_cfg holds 65 entries, at most 64"));
  const auto after = snapshot_folder(dir_);
  EXPECT_EQ(after.size(), before.size());
  for (const auto &[name, file] : before) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.count(name));
    EXPECT_EQ(after.at(name).bytes, file.bytes);
    EXPECT_EQ(after.at(name).mode, file.mode);
  }

  // The bound itself is allowed; a rewrite keeps the file's mode, a new
  // configuration file is readable by its owner only.
  EXPECT_EQ(post(entries(64)).body, k_ok);
  EXPECT_TRUE(fs::exists(dir_ / "many-63.json"));
  EXPECT_EQ(
      post(R"({"zovhost_cfg":[{"file_name":"mq_config.json","data":{"new":1}},{"file_name":"fresh.json","data":2}]})")
          .body,
      k_ok);
  EXPECT_EQ(fs::status(dir_ / "mq_config.json").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(dir_ / "fresh.json").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir_ / "many-0.json").permissions(), fs::perms(0600));
}

TEST_F(RoutesTest, RestartAppAnswersWithTheHostsResult) {
  // Without a callback nothing can start the new process.
  EXPECT_EQ(http_request("GET", port_, "/restartapp").body, k_fail);
  EXPECT_TRUE(log_has("s_mess_cb_func == NULL"));

  server_manager_set_mess_callback(host_callback, 5);
  struct row {
    const char *method;
    int32_t host_result;  // what the host reports for its new process
    const std::string &reply;
  };
  const row rows[] = {{"GET", 1, k_ok}, {"POST", 1, k_ok}, {"GET", 0, k_fail}};
  int calls;
  {
    // Other tests of the process asked for restarts too.
    std::lock_guard<std::mutex> g(g_m);
    calls = g_restarts;
  }
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + std::to_string(r.host_result));
    g_host_result = r.host_result;
    http_reply reply = http_request(r.method, port_, "/restartapp", "ignored");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, r.reply);
    // The answer came after the host was asked.
    std::lock_guard<std::mutex> g(g_m);
    EXPECT_EQ(g_restarts, ++calls);
  }
  g_host_result = 1;
  EXPECT_TRUE(log_has("the host could not start the new process"));
}

TEST_F(RoutesTest, PortOfTheRunningServiceIsNotUsable) {
  EXPECT_EQ(server_manager_is_port_usable(static_cast<uint16_t>(port_)), 0);
}

TEST_F(RoutesTest, StartAfterCleanupKeepsOneServerWithTheRoutes) {
  server_manager_cleanup();
  ASSERT_EQ(server_manager_startup(), 1);
  // Requests spread over every worker of every server on the port; each must
  // find the routes.
  for (int i = 0; i < 40; i++) {
    http_reply reply = http_request("GET", port_, "/config");
    ASSERT_EQ(reply.status, 200) << "request " << i;
    ASSERT_EQ(reply.body, k_fail) << "request " << i;
  }
}

TEST_F(RoutesTest, RoutesNeedTheServer) {
  // A start-up without the http switch finds no server on its port.
  server_manager_cleanup();
  svr_manager_reset_for_test();
  write("http_svr_config.json", R"({"id":"svc","port":)" + std::to_string(zovtest::listen_port()) + "}");
  write("config.xml", "<root/>");
  ASSERT_EQ(server_manager_startup(), 1);
  EXPECT_TRUE(log_has("!svr_manager_http_server_func_init"));
}

TEST_F(RoutesTest, ConfigNameHoldingAZeroWritesNoFile) {
  // Read up to its zero, the name would be a file of the folder.
  http_reply reply = post(R"({"zovhost_cfg":[{"file_name":"zero.json\u0000.bak","data":{"k":1}}]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(fs::exists(dir_ / "zero.json"));
}

// However many requests come, /config leaves the folder within its bound of
// configuration files and bytes; a request past it writes nothing, and
// rewrites that do not grow the folder still go through.
TEST_F(RoutesTest, ConfigIsBoundedAcrossRequests) {
  write("other_config.json", R"({"http_server":{"timeout":5},"config_files":{"max_files":6,"max_bytes":3000}})");
  server_manager_cleanup();
  ASSERT_EQ(server_manager_startup(), 1);
  auto one = [](const std::string &name, const std::string &data) {
    return R"({"zovhost_cfg":[{"file_name":")" + name + R"(","data":)" + data + "}]}";
  };
  // The folder holds http_svr_config.json and other_config.json: four more fit.
  int written = 0;
  for (int i = 0; i < 20; i++) written += post(one("f-" + std::to_string(i) + ".json", "{\"i\":1}")).body == k_ok;
  EXPECT_EQ(written, 4);
  EXPECT_FALSE(fs::exists(dir_ / "f-4.json"));
  EXPECT_TRUE(log_has("/config refused: the folder would hold 7 configuration files")) << log_text();
  // A rewrite adds no file.
  EXPECT_EQ(post(one("f-0.json", "{\"i\":2}")).body, k_ok);
  // Bytes: one rewrite that would pass the bound writes nothing.
  EXPECT_EQ(post(one("f-1.json", "\"" + std::string(3000, 'x') + "\"")).body, k_fail);
  EXPECT_EQ(read("f-1.json").find('x'), std::string::npos);
  EXPECT_EQ(post(one("f-1.json", "\"" + std::string(1000, 'x') + "\"")).body, k_ok);
}

// The bound of the folder is the owner's: /config cannot raise it (nor
// change it) in other_config.json, and a file sent without it keeps it;
// after a restart the folder fills only up to it.
TEST_F(RoutesTest, ConfigCannotChangeItsOwnBound) {
  auto other = [](const std::string &files) {
    return R"({"zovhost_cfg":[{"file_name":"other_config.json","data":{"http_server":{"timeout":5})" +
           (files.empty() ? "" : R"(,"config_files":)" + files) + "}}]}";
  };
  // Without a bound of the owner's, the defaults hold and none may be added.
  EXPECT_EQ(post(other(R"({"max_files":100000,"max_bytes":1000000000})")).body, k_fail);
  EXPECT_EQ(read("other_config.json"), R"({"http_server":{"timeout":5}})");

  const std::string owners = R"({"max_files":6,"max_bytes":3000})";
  write("other_config.json", R"({"http_server":{"timeout":5},"config_files":)" + owners + "}");
  server_manager_cleanup();
  ASSERT_EQ(server_manager_startup(), 1);
  struct {
    const char *what;
    std::string files;  // "": left out
    const std::string &reply;
  } cases[] = {
      {"more files", R"({"max_files":100000,"max_bytes":3000})", k_fail},
      {"more bytes", R"({"max_files":6,"max_bytes":1000000000})", k_fail},
      {"one key left out", R"({"max_files":6})", k_fail},
      {"as they are", owners, k_ok},
      {"left out", "", k_ok},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post(other(c.files)).body, c.reply);
    json_object *now = json_object_from_file_ex((dir_ / "other_config.json").string().c_str());
    json_object *files = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(now, "config_files", &files));
    EXPECT_EQ(json_object_get_field_int64(files, "max_files", -1), 6);
    EXPECT_EQ(json_object_get_field_int64(files, "max_bytes", -1), 3000);
    json_object_put(now);
  }
  EXPECT_TRUE(log_has("config_files.max_files and max_bytes are changed by hand only")) << log_text();

  server_manager_cleanup();
  ASSERT_EQ(server_manager_startup(), 1);
  int written = 0;
  for (int i = 0; i < 20; i++)
    written += post(R"({"zovhost_cfg":[{"file_name":"g-)" + std::to_string(i) + R"(.json","data":1}]})").body == k_ok;
  EXPECT_EQ(written, 4);  // beside http_svr_config.json and other_config.json
}

// What another local user who can write the service folder puts in the
// place of a file /config makes (its marker, a link of theirs or a fifo), or
// a folder open to all: the request is refused at once with one line, and
// nothing is written where a link leads.
TEST_F(RoutesTest, ConfigWritesNothingThroughWhatAnotherUserPutThere) {
  const fs::path marker = dir_ / ".config.applying",
                 theirs = dir_.parent_path() / (dir_.filename().string() + "-theirs");
  struct {
    const char *what;
    std::function<bool()> plant;
    const char *says;
  } cases[] = {
      {"the marker as a link",
       [&] { return symlink(theirs.c_str(), marker.c_str()) == 0 && lchown(marker.c_str(), 65534, -1) == 0; },
       ".config.applying refused: it is a link"},
      {"the marker as a fifo", [&] { return mkfifo(marker.c_str(), 0666) == 0; },
       ".config.applying refused: it is a fifo"},
      {"the folder open to all", [&] { return chmod(dir_.c_str(), 0777) == 0; },
       "not written: the folder is writable by other users and not sticky"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(theirs, std::ios::binary) << "theirs"; }
    ASSERT_TRUE(c.plant());
    EXPECT_EQ(post(R"({"zovhost_cfg":[{"file_name":"a.json","data":{"k":1}}]})").body, k_fail);
    EXPECT_FALSE(fs::exists(dir_ / "a.json"));
    EXPECT_EQ(zovtest::read_file(theirs), "theirs");
    EXPECT_EQ(zovtest::count_of(log_text(), c.says), 1u) << log_text();
    chmod(dir_.c_str(), 0755);
    fs::remove(marker);
  }
  fs::remove(theirs);
  EXPECT_EQ(post(R"({"zovhost_cfg":[{"file_name":"a.json","data":{"k":1}}]})").body, k_ok) << log_text();
}

// The log's and the spool's bounds guard the same disk as the folder's, the
// HTTP servers' time-out and workers their threads: /config neither raises
// nor changes them, and a file sent without them keeps those in place.
TEST_F(RoutesTest, ConfigCannotChangeTheLogOrSpoolBounds) {
  const std::string log_bounds = R"({"max_bytes":65536,"max_files":2})";
  const std::string mq_rest = R"("ip":"127.0.0.1","port":5672,"username":"guest","password":"p","is_reconnect":1)";
  write("other_config.json", R"({"http_server":{"timeout":5},"log":)" + log_bounds + "}");
  write("mq_config.json", "{" + mq_rest + R"(,"spool_max_bytes":100000})");
  auto entry = [](const std::string &file, const std::string &data) {
    return R"({"zovhost_cfg":[{"file_name":")" + file + R"(","data":)" + data + "}]}";
  };
  auto other = [&](const std::string &log, const std::string &http = R"({"timeout":5})") {
    std::string data = http.empty() ? "" : R"("http_server":)" + http;
    if (!log.empty()) data += (data.empty() ? "" : ",") + std::string(R"("log":)") + log;
    return entry("other_config.json", "{" + data + "}");
  };
  auto mq = [&](const std::string &spool) {
    return entry("mq_config.json", "{" + mq_rest + (spool.empty() ? "" : R"(,"spool_max_bytes":)" + spool) + "}");
  };
  struct {
    const char *what;
    std::string body;
    const std::string &reply;
  } cases[] = {
      {"a log file of 10^15 bytes", other(R"({"max_bytes":1000000000000000,"max_files":2})"), k_fail},
      {"more log files", other(R"({"max_bytes":65536,"max_files":100})"), k_fail},
      {"a smaller log", other(R"({"max_bytes":4096,"max_files":2})"), k_fail},
      {"a log key left out", other(R"({"max_bytes":65536})"), k_fail},
      {"a log bound as a text", other(R"({"max_bytes":"65536","max_files":2})"), k_fail},
      {"log bounds as they are", other(log_bounds), k_ok},
      {"log bounds left out", other(""), k_ok},
      {"a spool of 10^15 bytes", mq("1000000000000000"), k_fail},
      {"a smaller spool", mq("2048"), k_fail},
      {"the spool's bound as it is", mq("100000"), k_ok},
      {"the spool's bound left out", mq(""), k_ok},
      {"a server time-out of a day", other(log_bounds, R"({"timeout":86400})"), k_fail},
      {"a shorter server time-out", other(log_bounds, R"({"timeout":1})"), k_fail},
      {"1,024 workers", other(log_bounds, R"({"timeout":5,"max_thr":1024})"), k_fail},
      {"the time-out left out of http_server", other(log_bounds, R"({"max_thr":4})"), k_fail},
      {"the time-out as a text", other(log_bounds, R"({"timeout":"5"})"), k_fail},
      {"the server's bounds as they are, a name added", other(log_bounds, R"({"timeout":5,"host_names":["a"]})"), k_ok},
      {"http_server left out", other(log_bounds, ""), k_ok},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post(c.body).body, c.reply);
    json_object *now = json_object_from_file_ex((dir_ / "other_config.json").string().c_str());
    json_object *log = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(now, "log", &log));
    EXPECT_EQ(json_object_get_field_int64(log, "max_bytes", -1), 65536);
    EXPECT_EQ(json_object_get_field_int64(log, "max_files", -1), 2);
    json_object *http = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(now, "http_server", &http));
    EXPECT_EQ(json_object_get_field_int64(http, "timeout", -1), 5);
    EXPECT_EQ(json_object_get_field_int64(http, "max_thr", -1), -1);
    json_object_put(now);
    now = json_object_from_file_ex((dir_ / "mq_config.json").string().c_str());
    EXPECT_EQ(json_object_get_field_int64(now, "spool_max_bytes", -1), 100000);
    json_object_put(now);
  }
  // Refusals are counted lines: one refused within the second of another
  // is written once that second has ended.
  for (const char *line : {"other_config.json refused: log.max_bytes and max_files are changed by hand only",
                           "mq_config.json refused: spool_max_bytes is changed by hand only",
                           "other_config.json refused: http_server.timeout and max_thr are changed by hand only"})
    EXPECT_TRUE(zovtest::wait_until([&] { return log_has(line); }, std::chrono::seconds(10))) << line << log_text();

  // Without bounds of the owner's in place, none may be added.
  write("other_config.json", R"({"http_server":{"timeout":5}})");
  fs::remove(dir_ / "mq_config.json");
  EXPECT_EQ(post(other(log_bounds)).body, k_fail);
  EXPECT_EQ(post(mq("100000")).body, k_fail);
  EXPECT_EQ(post(mq("")).body, k_ok) << "a broker's settings without the bound are taken";
  EXPECT_EQ(read("other_config.json"), R"({"http_server":{"timeout":5}})");
}

// A start-up file the service would refuse to start with is never written
// (a lockout over HTTP), and a restart is refused while the folder's files
// would not start the service: the running copy goes on serving.
TEST_F(RoutesTest, NothingOverHttpLeavesAServiceThatCannotStart) {
  const std::string good = read("http_svr_config.json");
  const char *refused[] = {
      R"({"port":9600})",
      R"({"id":true,"port":9600})",
      R"({"id":"svc","port":0})",
      R"({"id":"svc","port":70000})",
      R"({"id":"svc","port":"95x0"})",
      R"({"id":"svc","port":" 9500"})",
      R"({"id":"svc","port":"+9500"})",
      R"({"id":"svc","port":"0"})",
      R"({"id":"svc","port":9500.5})",
      R"([9500])",
      R"("port 9500")",
  };
  for (const char *data : refused) {
    SCOPED_TRACE(data);
    http_reply reply = post(std::string(R"({"zovhost_cfg":[{"file_name":"x-before.json","data":1},)") +
                            R"({"file_name":"http_svr_config.json","data":)" + data + "}]}");
    EXPECT_EQ(reply.body, k_fail);
    EXPECT_EQ(read("http_svr_config.json"), good);
    EXPECT_FALSE(fs::exists(dir_ / "x-before.json"));
  }
  EXPECT_TRUE(log_has("http_svr_config.json refused")) << log_text();
  // The server's own settings: a time-out it cannot take leaves no port.
  const std::string other = read("other_config.json");
  for (const char *data : {R"({"http_server":{"timeout":-1}})", R"({"http_server":{"timeout":"-30"}})",
                           R"({"http_server":{"max_thr":4,"timeout":-2147483648}})"}) {
    SCOPED_TRACE(data);
    EXPECT_EQ(post(std::string(R"({"zovhost_cfg":[{"file_name":"other_config.json","data":)") + data + "}]}").body,
              k_fail);
    EXPECT_EQ(read("other_config.json"), other);
  }
  // A port as a decimal text is one the start takes.
  EXPECT_EQ(post(R"({"zovhost_cfg":[{"file_name":"http_svr_config.json","data":{"id":"svc","port":"9600"}}]})").body,
            k_ok);

  server_manager_set_mess_callback(host_callback, 5);
  int restarts = 0;
  {
    std::lock_guard<std::mutex> g(g_m);
    restarts = g_restarts;
  }
  struct row {
    const char *name, *file, *text;
  };
  const row broken[] = {
      {"port refused", "http_svr_config.json", R"({"id":"svc","port":0})"},
      {"settings not JSON", "http_svr_config.json", R"({"id":)"},
      {"switches unreadable", "config.xml", "<nothing"},
      {"settings without id", "http_svr_config.json", R"({"port":9600})"},
      {"server time-out refused", "other_config.json", R"({"http_server":{"timeout":-1}})"},
  };
  const std::string xml = read("config.xml");
  for (const row &r : broken) {
    SCOPED_TRACE(r.name);
    write("http_svr_config.json", R"({"id":"svc","port":9600})");
    write("config.xml", xml);
    write("other_config.json", other);
    write(r.file, r.text);
    EXPECT_EQ(http_request("GET", port_, "/restartapp").body, k_fail);
    EXPECT_EQ(http_request("GET", port_, "/config").body, k_fail) << "the service still answers";
  }
  EXPECT_TRUE(log_has("/restartapp refused: the service folder's start-up files would not start the service"));
  {
    std::lock_guard<std::mutex> g(g_m);
    EXPECT_EQ(g_restarts, restarts) << "the host was asked to restart";
  }
  write("http_svr_config.json", R"({"id":"svc","port":"9600"})");
  write("config.xml", xml);
  write("other_config.json", other);
  g_host_result = 1;
  EXPECT_EQ(http_request("GET", port_, "/restartapp").body, k_ok);
}

const std::string k_chrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";

TEST_F(RoutesTest, RequestsABrowserSendsForAPageChangeNothing) {
  server_manager_set_mess_callback(host_callback, 5);
  g_host_result = 1;
  const std::string config = R"({"zovhost_cfg":[{"file_name":"page.json","data":{"k":1}}]})";
  struct row {
    const char *name;
    const char *method, *path;
    std::vector<std::string> headers;
    bool served;
  } rows[] = {
      {"text/plain POST from a page",
       "POST",
       "/config",
       {"Content-Type: text/plain", "Origin: http://evil.example"},
       false},
      {"image on another site", "GET", "/restartapp", {"Sec-Fetch-Site: cross-site"}, false},
      {"page of a sibling host", "GET", "/restartapp", {"Sec-Fetch-Site: same-site"}, false},
      {"page rebound to the service's name", "GET", "/restartapp", {"Sec-Fetch-Site: same-origin"}, false},
      {"origin on a plain GET", "GET", "/restartapp", {"Origin: null"}, false},
      {"POST with both", "POST", "/config", {"Origin: http://10.0.0.9", "Sec-Fetch-Site: same-origin"}, false},
      {"typed into the address bar", "GET", "/restartapp", {"Sec-Fetch-Site: none"}, true},
      // Plain HTTP to a LAN address: the browser adds no Sec-Fetch-*, and an
      // image carries no Origin.
      {"image on any page, by the service's address",
       "GET",
       "/restartapp",
       {"User-Agent: " + k_chrome, "Accept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8"},
       false},
      {"form of a browser that sends no Origin",
       "POST",
       "/restartapp",
       {"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:60.0) Gecko/20100101 Firefox/60.0",
        "Content-Type: application/x-www-form-urlencoded"},
       false},
      {"page that rebinds its own name", "GET", "/restartapp", {"Host: evil.example:9500"}, false},
      {"page that rebinds its own name, POST",
       "POST",
       "/config",
       {"Host: evil.example:9500", "Content-Type: text/plain"},
       false},
      {"the platform or curl", "GET", "/restartapp", {}, true},
      {"curl naming itself", "GET", "/restartapp", {"User-Agent: curl/7.88.1", "Accept: */*"}, true},
      {"Qt's own agent", "GET", "/restartapp", {"User-Agent: Mozilla/5.0"}, true},
      {"by another address of the service", "GET", "/restartapp", {"Host: 10.20.30.40:9500"}, true},
      {"by IPv6 address", "GET", "/restartapp", {"Host: [::1]:9500"}, true},
      {"by localhost", "GET", "/restartapp", {"Host: localhost:9500"}, true},
      {"the platform's POST", "POST", "/config", {}, true},
      {"the platform's POST by the service's address",
       "POST",
       "/config",
       {"Host: 10.20.30.40:9500", "User-Agent: Java/17.0.9"},
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(dir_ / "page.json");
    int restarts = 0;
    {
      std::lock_guard<std::mutex> g(g_m);
      restarts = g_restarts;
    }
    std::string body = std::string(r.path) == "/config" ? config : "";
    http_reply reply = http_request(r.method, port_, r.path, body, r.headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, r.served ? k_ok : k_fail);
    std::lock_guard<std::mutex> g(g_m);
    if (std::string(r.path) == "/config")
      EXPECT_EQ(fs::exists(dir_ / "page.json"), r.served);
    else
      EXPECT_EQ(g_restarts, restarts + (r.served ? 1 : 0));
  }
}

// A site that reaches the service by a name lists it in other_config.json;
// names outside the list stay refused.
TEST_F(RoutesTest, HostNamesOfTheSettingAreServed) {
  server_manager_set_mess_callback(host_callback, 5);
  g_host_result = 1;
  write("other_config.json", R"({"http_server":{"timeout":5,"host_names":["svc.site.lan","Gate-PC"]}})");
  server_manager_cleanup();
  ASSERT_EQ(server_manager_startup(), 1);
  struct row {
    const char *host;
    bool served;
  } rows[] = {
      {"Host: svc.site.lan:9500", true},  {"Host: SVC.SITE.LAN", true},   {"Host: gate-pc:9500", true},
      {"Host: svc.site.lan.:9500", true}, {"Host: site.lan:9500", false}, {"Host: svc.site.lan.evil.example", false},
      {"Host: evil.example", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.host);
    int restarts = 0;
    {
      std::lock_guard<std::mutex> g(g_m);
      restarts = g_restarts;
    }
    EXPECT_EQ(http_request("GET", port_, "/restartapp", "", {r.host}).body, r.served ? k_ok : k_fail);
    std::lock_guard<std::mutex> g(g_m);
    EXPECT_EQ(g_restarts, restarts + (r.served ? 1 : 0));
  }
  // A counted line: one within the second of a refusal before it (another
  // test's, in one process) is written once that second has ended.
  EXPECT_TRUE(zovtest::wait_until(
      [&] { return log_has("requests naming a host the service does not answer to refused (Host: "); },
      std::chrono::seconds(10)))
      << log_text();
}

// A request whose later file cannot be put in place (a folder holds its
// name; its bytes do not fit the file-size limit) answers -1 and leaves
// every file as it was, with its mode, a new one not made; no temporary
// file stays. A request that succeeds keeps the modes of the files it
// replaces.
TEST_F(RoutesTest, ConfigPutsAllItsFilesInPlaceOrNone) {
  const std::string big =
      "{\"zovhost_cfg\":[{\"file_name\":\"kept.json\",\"data\":{\"new\":1}},{\"file_name\":"
      "\"new.json\",\"data\":2},{\"file_name\":\"large.json\",\"data\":\"" +
      std::string(64 * 1024, 'x') + "\"}]}";
  struct row {
    const char *name;
    std::string body;
    bool limited;
  };
  const row rows[] = {
      {"a folder in the way of the last file",
       R"({"zovhost_cfg":[{"file_name":"kept.json","data":{"new":1}},{"file_name":"new.json","data":2},)"
       R"({"file_name":"kept.json","data":{"new":3}},{"file_name":"folder.json","data":4}]})",
       false},
      {"the last file past the file-size limit", big, true},
  };
  fs::create_directory(dir_ / "folder.json");
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    write("kept.json", R"({"old":true})");
    fs::permissions(dir_ / "kept.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto before = snapshot_folder(dir_);
    {
      std::unique_ptr<zovtest::FileSizeLimit> limit;
      if (r.limited) limit = std::make_unique<zovtest::FileSizeLimit>(16 * 1024);
      EXPECT_EQ(post(r.body).body, k_fail);
    }
    const auto after = snapshot_folder(dir_);
    EXPECT_EQ(read("kept.json"), R"({"old":true})");
    EXPECT_EQ(fs::status(dir_ / "kept.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(fs::exists(dir_ / "new.json"));
    for (const auto &[name, file] : after) {
      if (name == "zov.log" || before.count(name)) continue;
      ADD_FAILURE() << "left behind: " << name;
    }
  }
  EXPECT_EQ(
      post(R"({"zovhost_cfg":[{"file_name":"kept.json","data":{"new":1}},{"file_name":"new.json","data":2}]})").body,
      k_ok);
  EXPECT_EQ(fs::status(dir_ / "kept.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(dir_ / "new.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(log_has("cannot be put in place")) << log_text();
}

// A client may repeat a refused /config at will: each kind of refusal is
// counted into at most one line a second, every request counted, with the
// client's address, and the reply to each as before.
TEST_F(RoutesTest, RefusedConfigRequestsAreCountedIntoFewLines) {
  struct {
    std::string body;
    const std::string &reply;
    std::vector<std::string> lines;  // each written once per request
    // The lines of the check the start-up shares say their count as
    // "(and <n> more like it)".
    bool more = false;
  } rows[] = {
      {"not json", k_fail, {"is_error(jso_param), request from 127.0.0.1"}},
      {"{\"zovhost_cfg\":[]}\xff", k_fail, {"/config refused: the body is not UTF-8, request from 127.0.0.1"}},
      {R"({"zovhost_cfg":[{"file_name":"../up.json","data":1}]})",
       k_fail,
       {"is not a configuration file name (text ending in .json), request from 127.0.0.1"}},
      {R"({"zovhost_cfg":[{"data":1},{"file_name":"kept.json","data":1}]})",
       k_ok,
       {"file_name == NULL, request from 127.0.0.1"}},
      {R"({"zovhost_cfg":[{"file_name":"other_config.json","data":{"http_server":{"timeout":-1}}}]})",
       k_fail,
       {"http_server.timeout -1 is negative: no server takes it, request from 127.0.0.1",
        "the service would not start its HTTP server, request from 127.0.0.1"}},
      {R"({"zovhost_cfg":[{"file_name":"http_svr_config.json","data":{"port":9600}}]})", k_fail, {"id == NULL"}, true},
      {R"({"zovhost_cfg":[{"file_name":"http_svr_config.json","data":{"id":")" + std::string(61, 'i') +
           R"(","port":9600}}]})",
       k_fail,
       {"!os_code_convert"},
       true},
      {R"({"zovhost_cfg":[{"file_name":"http_svr_config.json","data":{"id":"svc","port":0}}]})",
       k_fail,
       {"http_svr_config.json: \"port\" missing or not 1..65535"},
       true},
  };
  const std::string log = (log_dir_ / "mgr.log").string();
  auto counted = [&](const auto &r, const std::string &line) {
    auto found = zovtest::log_lines(log, line);
    return r.more ? zovtest::counted_more(found) : zovtest::counted(found);
  };
  const int n = 30;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++)
    for (auto &r : rows) ASSERT_EQ(post(r.body).body, r.reply) << r.body;
  // One deadline for all: a line written uncounted fails within it.
  EXPECT_TRUE(zovtest::wait_until(
      [&] {
        for (auto &r : rows)
          for (auto &line : r.lines)
            if (counted(r, line) < n) return false;
        return true;
      },
      std::chrono::seconds(20)));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  for (auto &r : rows)
    for (auto &line : r.lines) {
      SCOPED_TRACE(line);
      auto found = zovtest::log_lines(log, line);
      EXPECT_EQ(counted(r, line), n);
      EXPECT_LE(found.size(), static_cast<size_t>(seconds.count()) + 2);
    }
}

// /restartapp checks the folder's start-up files on every request, and a
// client may repeat it at will while a file is broken: each line of the
// check is counted into at most one line a second, every request counted.
TEST_F(RoutesTest, RestartsRefusedForBrokenFilesAreCountedIntoFewLines) {
  struct {
    const char *name, *file, *text;
    std::vector<std::string> lines;  // each written once per request
  } rows[] = {
      {"settings not JSON",
       "http_svr_config.json",
       R"({"id":)",
       {"jso == NULL || is_error(jso)", "http_svr_config.json: \"port\" missing or not 1..65535"}},
      {"port refused",
       "http_svr_config.json",
       R"({"id":"svc","port":0})",
       {"http_svr_config.json: \"port\" missing or not 1..65535"}},
      {"settings without id", "http_svr_config.json", R"({"port":9600})", {"id == NULL"}},
      {"switches of another root", "config.xml", "<nothing/>", {"xmlStrcmp(root_node->name"}},
  };
  const std::string log = (log_dir_ / "mgr.log").string();
  const std::string settings = read("http_svr_config.json"), xml = read("config.xml");
  const int n = 30;
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    write("http_svr_config.json", settings);
    write("config.xml", xml);
    write(r.file, r.text);
    std::vector<std::pair<int, size_t>> before;  // count and lines
    for (auto &line : r.lines) {
      auto found = zovtest::log_lines(log, line);
      before.emplace_back(zovtest::counted_more(found), found.size());
    }
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) ASSERT_EQ(http_request("GET", port_, "/restartapp").body, k_fail);
    // A line written uncounted fails within the deadline.
    EXPECT_TRUE(zovtest::wait_until(
        [&] {
          for (size_t k = 0; k < r.lines.size(); k++)
            if (zovtest::counted_more(zovtest::log_lines(log, r.lines[k])) - before[k].first < n) return false;
          return true;
        },
        std::chrono::seconds(20)));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    for (size_t k = 0; k < r.lines.size(); k++) {
      SCOPED_TRACE(r.lines[k]);
      auto found = zovtest::log_lines(log, r.lines[k]);
      EXPECT_EQ(zovtest::counted_more(found) - before[k].first, n);
      EXPECT_LE(found.size() - before[k].second, static_cast<size_t>(seconds.count()) + 2);
    }
  }
  write("http_svr_config.json", settings);
  write("config.xml", xml);
}
