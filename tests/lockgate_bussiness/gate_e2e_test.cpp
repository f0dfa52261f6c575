// The lockgate module started by the service manager, as in production:
// gate records reach a real RabbitMQ broker and a WebDAV file saver.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "../zovmq/broker_fixture.h"
#include "gate_env.h"
#include "gate_queue_text.h"
#include "json.h"
#include "support/counted_log.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/small_disk.h"
#include "support/wait.h"

namespace {

std::string env_or_empty(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}

// A plain rabbitmq-c consumer that reads one queue with basic.get.
class QueueReader {
 public:
  QueueReader(const std::string &host, int port) {
    conn_ = amqp_new_connection();
    amqp_socket_t *sock = amqp_tcp_socket_new(conn_);
    ok_ = sock && amqp_socket_open(sock, host.c_str(), port) == AMQP_STATUS_OK &&
          amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
              AMQP_RESPONSE_NORMAL &&
          amqp_channel_open(conn_, 1) && amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~QueueReader() {
    if (ok_) {
      amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }
  // One message, waiting at most tries * 50 ms.
  bool get(const std::string &queue, std::string *body, int tries) {
    for (int i = 0; i < tries; i++) {
      amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        // The queue does not exist until the service's producer made it. The
        // broker closed the channel for that: it takes no other method on it
        // before the close is acknowledged, and a second open without that
        // ends the whole connection.
        if (!reopen_channel(r)) return false;
      } else if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
        amqp_message_t msg;
        if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) return false;
        body->assign(static_cast<const char *>(msg.body.bytes), msg.body.len);
        amqp_destroy_message(&msg);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool reopen_channel(const amqp_rpc_reply_t &r) {
    if (r.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION || r.reply.id != AMQP_CHANNEL_CLOSE_METHOD) return false;
    amqp_channel_close_ok_t close_ok{};
    if (amqp_send_method(conn_, 1, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok) != AMQP_STATUS_OK) return false;
    amqp_maybe_release_buffers(conn_);
    return amqp_channel_open(conn_, 1) && amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  void delete_queue(const std::string &q) {
    amqp_queue_delete(conn_, 1, amqp_cstring_bytes(q.c_str()), 0, 0);
    amqp_get_rpc_reply(conn_);
  }

 private:
  amqp_connection_state_t conn_;
  bool ok_ = false;
};

// Padded with '=' like the platform plugin's encoder.
std::string b64url_encode(const std::string &raw) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(raw[i])) << 16 | uint32_t(uint8_t(raw[i + 1])) << 8 | uint8_t(raw[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (i < raw.size()) {
    uint32_t v = uint32_t(uint8_t(raw[i])) << 16;
    if (i + 1 < raw.size()) v |= uint32_t(uint8_t(raw[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < raw.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string b64url_decode(const std::string &text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '\0' || ch == '=') break;
    acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(ch));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// A site started by the service manager with one parking platform, its
// file saver at saver_port; run() pushes an exit record until its text
// reaches the queue.
struct Site {
  std::string amqp_host, amqp_port, saver_host, saver_port;
  const std::string queue = "zovgate.e2e." + std::to_string(getpid());
  zovtest::ServiceFolder svc;
  jielinksim::Platform sim{"127.0.0.1"};
  std::string in_pic = std::string(5000, '\0'), out_pic = std::string(7001, '\0');
  json_object *rec = nullptr, *param = nullptr, *pics = nullptr, *parent = nullptr;
  int listener = 0;  // the plugin's listener port, once run

  ~Site() {
    json_object_put(param);
    json_object_put(rec);
  }

  void run(const std::string &saver_port_setting, std::string *text) {
    log_set_path((svc.dir() + "log/").c_str());
    listener = start_http(svc).second;
    for (size_t i = 0; i < in_pic.size(); i++) in_pic[i] = static_cast<char>(i * 31);
    for (size_t i = 0; i < out_pic.size(); i++) out_pic[i] = static_cast<char>(i * 17 + 3);
    sim.set_picture("/pic/in.jpg", {in_pic, 200, "", false});
    sim.set_picture("/pic/out.jpg", {out_pic, 200, "", false});

    svc.write("config.xml", "<?xml version=\"1.0\"?><root><http/><lockgate/><saveserver/></root>");
    svc.write("libs_config.json",
              R"({"mq_libs":{"type":1,"name":"zovrabbit"},"lockgate_libs":[{"type":1,"name":"zovjielink"}]})");
    svc.write("mq_config.json",
              R"({"ip":")" + amqp_host + R"(","port":)" + amqp_port +
                  R"(,"username":"guest","password":"guest","is_reconnect":1,"weather_station_queue_name":")" + queue +
                  "\"}");
    svc.write("save_server.json", R"({"type":1,"ip":")" + saver_host + R"(","port":)" + saver_port_setting +
                                      R"(,"weburl":"http://)" + saver_host + ":" + saver_port_setting + "/\"}");
    svc.write("lockgate_config.json",
              "{\"lockgate_servers\":[" + server_entry("gate-e2e", sim.ip(), sim.port()) + "]}");
    void *mgr = svc.load("zovmgr");
    ASSERT_NE(mgr, nullptr);
    auto startup = gate_sym<int32_t (*)(void)>(mgr, "server_manager_startup");
    ASSERT_EQ(startup(), 1);

    QueueReader reader(amqp_host, atoi(amqp_port.c_str()));
    ASSERT_TRUE(reader.ok());
    const std::string body =
        R"({"outRecordId":"out-9","inRecordId":"in-9","parkId":"P9","outDeviceId":"dev-out","inDeviceId":"dev-in","outDeviceName":"西门","inDeviceName":"东门","outTime":"09:00","inTime":"08:00","inImage":")" +
        sim.url("/pic/in.jpg") + R"(","outImage":")" + sim.url("/pic/out.jpg") +
        R"(","plateNumber":"粤B99999","plateColor":"blue"})";
    // The queue link comes up on its own thread; a record pushed before
    // that is dropped or left with the platform, so push until one arrives.
    bool got = false;
    for (int i = 0; i < 30 && !got; i++) {
      const std::string reply = sim.push(listener, "/api/park/carout", body).body;
      ASSERT_TRUE(reply == R"({"code":0, "msg":""})" || reply.find("SYSTEM_ERROR") != std::string::npos) << reply;
      got = reader.get(queue, text, 20);
    }
    ASSERT_TRUE(got) << zovtest::read_file(svc.dir() + "log/zov.log");
    reader.delete_queue(queue);

    // The record text with its terminating zero, naming the file saver.
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\0');
    rec = json_tokener_parse(text->c_str());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(json_object_get_field_int(rec, "event", 0), 10228);
    json_object *obj = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(rec, "obj", &obj));
    ASSERT_TRUE(json_object_object_get_ex(obj, "parent", &parent));
    param = json_tokener_parse(json_object_get_field_string(obj, "param"));
    ASSERT_NE(param, nullptr);
    ASSERT_TRUE(json_object_object_get_ex(param, "pic_info", &pics));
    ASSERT_EQ(json_object_array_length(pics), 2u);
  }
};

// The site's services, or a reason to skip.
std::string site_services(Site *site) {
  site->amqp_port = env_or_empty("ZOV_AMQP_PORT");
  site->saver_port = env_or_empty("ZOV_SAVER_PORT");
  if (site->amqp_port.empty()) return "ZOV_AMQP_PORT not set: no RabbitMQ broker (scripts/services/rabbitmq.sh)";
  if (site->saver_port.empty()) return "ZOV_SAVER_PORT not set: no file saver (scripts/services/nginx-dav.sh)";
  site->amqp_host = env_or_empty("ZOV_AMQP_HOST").empty() ? "127.0.0.1" : env_or_empty("ZOV_AMQP_HOST");
  site->saver_host = env_or_empty("ZOV_SAVER_HOST").empty() ? "127.0.0.1" : env_or_empty("ZOV_SAVER_HOST");
  return "";
}

}  // namespace

TEST(GateEndToEnd, ExitRecordReachesBrokerAndFileSaver) {
  Site site;
  std::string skip = site_services(&site);
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string text;
  site.run(site.saver_port, &text);
  if (HasFatalFailure()) return;
  EXPECT_EQ(std::string(json_object_get_field_string(site.parent, "ip")), site.saver_host);
  EXPECT_EQ(json_object_get_field_int(site.parent, "port", 0), atoi(site.saver_port.c_str()));
  EXPECT_EQ(std::string(json_object_get_field_string(site.parent, "id")), "gate-e2e");

  // Each picture is stored under its key as exactly its Base64 text: none of
  // the zero bytes that pad the buffer holding it.
  std::string saver_dir = env_or_empty("ZOV_SAVER_DIR");
  if (saver_dir.empty()) GTEST_SKIP() << "ZOV_SAVER_DIR not set: stored files cannot be checked";
  const std::string raw[2] = {site.out_pic, site.in_pic};
  for (size_t i = 0; i < 2; i++) {
    std::string key = json_object_get_field_string(json_object_array_get_idx(site.pics, i), "key");
    std::string stored = zovtest::read_file(saver_dir + "/" + key);
    EXPECT_EQ(stored, b64url_encode(raw[i])) << key;
    EXPECT_EQ(b64url_decode(stored), raw[i]) << key;
  }
}

// With the file saver down the record still reaches the queue, but names
// no picture key that nobody stored.
TEST(GateEndToEnd, RecordNamesNoPictureTheSaverDidNotStore) {
  Site site;
  std::string skip = site_services(&site);
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string text;
  site.run(std::to_string(zovtest::listen_port()), &text);
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < 2; i++)
    EXPECT_EQ(std::string(json_object_get_field_string(json_object_array_get_idx(site.pics, i), "key")), "") << i;
  EXPECT_NE(zovtest::read_file(site.svc.dir() + "log/zov.log").find("not stored"), std::string::npos);
}

namespace {

std::string entry_push(const jielinksim::Platform &sim, int n) {
  return R"({"inRecordId":"in-)" + std::to_string(n) +
         R"(","parkId":"P9","inDeviceId":"dev-in","inDeviceName":"东门","inTime":"08:00","inImage":")" +
         sim.url("/pic/in.jpg") + R"(","plateNumber":"粤B)" + std::to_string(10000 + n) + R"(","plateColor":"blue"})";
}

}  // namespace

namespace {

// The lines of the service's log that hold `what`.
std::vector<std::string> log_lines(const zovtest::ServiceFolder &svc, const std::string &what) {
  return zovtest::log_lines(svc.dir() + "log/zov.log", what);
}

using zovtest::counted;

}  // namespace

// A file saver that is down while records with pictures flow fails every
// picture: each place that says so counts them into at most a line a
// second, and every failed picture is counted.
TEST(GateEndToEnd, PicturesTheSaverDidNotStoreAreCounted) {
  Site site;
  std::string skip = site_services(&site);
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string text;
  site.run(std::to_string(zovtest::listen_port()), &text);
  if (HasFatalFailure()) return;
  // The queue the first record was read from is there again for the rest.
  BrokerAddress broker;
  ASSERT_TRUE(BrokerFromEnv(&broker));
  ASSERT_TRUE(PlainClient(broker).DeclareQueue(site.queue));
  QueueReader reader(site.amqp_host, atoi(site.amqp_port.c_str()));
  ASSERT_TRUE(reader.ok());
  const int n = 200;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++)
    ASSERT_EQ(site.sim.push(site.listener, "/api/park/carin", entry_push(site.sim, 5000 + i)).body,
              R"({"code":0, "msg":""})");
  // Once every record reached the queue its picture was handed to the
  // saver, once for each time it was fetched.
  int arrived = 0;
  for (std::string text; arrived < n && reader.get(site.queue, &text, 600);)
    arrived += text.find("in-5") != std::string::npos;
  reader.delete_queue(site.queue);
  ASSERT_EQ(arrived, n) << zovtest::read_file(site.svc.dir() + "log/zov.log").substr(0, 30000);
  auto fetched = [&] {
    int k = 0;
    for (const auto &r : site.sim.requests()) k += r.path.rfind("/pic/", 0) == 0;
    return k;
  };
  const char *places[] = {"PUT http://", "zovsaver_submit failed", "not stored: the record goes out without it"};
  auto all_counted = [&] {
    for (const char *place : places)
      if (counted(log_lines(site.svc, place)) != fetched()) return false;
    return true;
  };
  EXPECT_TRUE(zovtest::wait_until(all_counted, std::chrono::seconds(30)))
      << zovtest::read_file(site.svc.dir() + "log/zov.log").substr(0, 30000);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  for (const char *place : places) {
    SCOPED_TRACE(place);
    auto lines = log_lines(site.svc, place);
    std::string said;
    for (const auto &line : lines) said += line.substr(0, 300) + "\n";
    EXPECT_EQ(counted(lines), fetched()) << said;
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds.count()) + 3);
    for (const auto &line : lines) EXPECT_LT(line.size(), 600u) << line.substr(0, 300);
  }
}

namespace {

// How the spool (or the plugin's journal) comes to keep no more records.
enum class Refusal {
  kSpoolBound,     // spool_max_bytes reached: the broker refuses every text
  kSpoolDiskFull,  // the spool's file system is full
  kSpoolFileSize,  // the spool is at the process's file-size limit (EFBIG)
  kJournalDiskFull,
};

struct RefusalRow {
  const char *name;
  Refusal refusal;
};

void PrintTo(const RefusalRow &row, std::ostream *os) {
  *os << row.name;
}

class GateRefusals : public ::testing::TestWithParam<RefusalRow> {};

std::string row_name(const ::testing::TestParamInfo<RefusalRow> &info) {
  return info.param.name;
}

}  // namespace

// While the records cannot be kept (the spool at its bound, the spool's or
// the journal's disk full, the spool at a file-size limit), a parking push
// is answered with the platform's error rather than acknowledged and lost.
// The spool gives back the room of records the broker took, so there the
// broker refuses every text meanwhile and records that wait fill it;
// the platform sends it again, and once there is room every acknowledged
// record and the one sent again reach the queue once each, in order.
TEST_P(GateRefusals, PushThatCannotBeKeptIsLeftWithThePlatform) {
  const RefusalRow &row = GetParam();
  BrokerAddress broker;
  REQUIRE_BROKER(broker);
  zovtest::ServiceFolder svc;
  std::unique_ptr<zovtest::SmallDisk> disk;
  if (row.refusal == Refusal::kSpoolDiskFull || row.refusal == Refusal::kJournalDiskFull) {
    disk = std::make_unique<zovtest::SmallDisk>(svc.path("small"), 1024 * 1024);
    if (!disk->mounted()) GTEST_SKIP() << disk->why();
    const char *file = row.refusal == Refusal::kSpoolDiskFull ? "mq_spool.bin" : "jielink_journal.bin";
    ASSERT_EQ(symlink((svc.path("small/") + file).c_str(), svc.path(file).c_str()), 0);
    // Room for some tens of records.
    ASSERT_TRUE(disk->fill_but(row.refusal == Refusal::kSpoolDiskFull ? 40 * 1024 : 12 * 1024));
  }
  log_set_path((svc.dir() + "log/").c_str());
  jielinksim::Platform sim{"127.0.0.1"};
  // The journal refuses only when what waits fills its disk: settled records
  // give their room back. The records wait for a picture that does not come.
  const bool journal_full = row.refusal == Refusal::kJournalDiskFull;
  sim.set_picture("/pic/in.jpg", {std::string(300, 'p'), 200, "", journal_full});
  const std::string exchange = UniqueName("gate_ex"), queue = UniqueName("gate_q");
  PlainClient plain(broker);
  // Smaller than any record text: the broker refuses them all.
  const bool bound = row.refusal == Refusal::kSpoolBound;
  const bool refusing = row.refusal != Refusal::kJournalDiskFull;
  ASSERT_TRUE(plain.DeclareBoundedQueue(queue, exchange, queue, refusing ? 100 : 1 << 20));

  int listener = start_http(svc).second;
  svc.write("config.xml", "<?xml version=\"1.0\"?><root><http/><lockgate/></root>");
  svc.write("libs_config.json",
            R"({"mq_libs":{"type":1,"name":"zovrabbit"},"lockgate_libs":[{"type":1,"name":"zovjielink"}]})");
  svc.write("mq_config.json", R"({"ip":")" + broker.host + R"(","port":)" + std::to_string(broker.port) +
                                  R"(,"username":")" + broker.user + R"(","password":")" + broker.password +
                                  R"(","is_reconnect":1,)" + (bound ? R"("spool_max_bytes":16000,)" : "") +
                                  R"("rabbit_exchange_name":")" + exchange + R"(","weather_station_queue_name":")" +
                                  queue + "\"}");
  svc.write("lockgate_config.json", "{\"lockgate_servers\":[" + server_entry("gate-e2e", sim.ip(), sim.port()) + "]}");
  void *mgr = svc.load("zovmgr");
  ASSERT_NE(mgr, nullptr);
  ASSERT_EQ(gate_sym<int32_t (*)(void)>(mgr, "server_manager_startup")(), 1);
  // The link's thread opens the spool; records before that have none.
  for (int i = 0; i < 500 && access((svc.dir() + "mq_spool.bin").c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(access((svc.dir() + "mq_spool.bin").c_str(), F_OK), 0);

  const char ok[] = R"({"code":0, "msg":""})";
  const char refused[] = R"({"code":"SYSTEM_ERROR", "msg":"系统错误"})";
  int acknowledged = 0;
  if (refusing) {
    // The first record reaches the broker and is refused before the next
    // one comes: from then on the records wait behind the one offered alone
    // until the broker takes it, and no other is on its way when the queue
    // changes below. (Records the general link found waiting all go out at
    // once; one refused while a later one is taken would come out of order,
    // as with any broker that refuses some texts of a window.)
    ASSERT_EQ(sim.push(listener, "/api/park/carin", entry_push(sim, acknowledged)).body, ok);
    acknowledged++;
    const bool refused_once = zovtest::wait_until(
        [&] {
          return zovtest::read_file(svc.dir() + "log/zov.log").find("the broker refuses texts") != std::string::npos;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(refused_once) << zovtest::read_file(svc.dir() + "log/zov.log");
  }
  std::unique_ptr<zovtest::FileSizeLimit> limit;
  if (row.refusal == Refusal::kSpoolFileSize) {
    // A few records first, so that the spool is the largest file the
    // plugin writes: the spool meets the limit, the journal does not yet.
    for (; acknowledged < 5; acknowledged++)
      ASSERT_EQ(sim.push(listener, "/api/park/carin", entry_push(sim, acknowledged)).body, ok);
    auto kept = [&] {
      const std::string spool = zovtest::read_file(svc.path("mq_spool.bin"));
      int n = 0;
      for (size_t at = spool.find("WAIT"); at != std::string::npos; at = spool.find("WAIT", at + 1)) n++;
      return n;
    };
    for (int i = 0; i < 500 && kept() < acknowledged; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(kept(), acknowledged);
    limit = std::make_unique<zovtest::FileSizeLimit>(std::filesystem::file_size(svc.path("mq_spool.bin")));
    ASSERT_TRUE(limit->ok());
  }
  std::string reply;
  while (acknowledged < 500) {
    reply = sim.push(listener, "/api/park/carin", entry_push(sim, acknowledged)).body;
    if (reply != ok) break;
    acknowledged++;
  }
  ASSERT_EQ(reply, refused) << "after " << acknowledged << " records";
  ASSERT_GT(acknowledged, 0);
  // Refused again while there is no room. The answer counts the records
  // still on their way to the message queue at more than most of them take
  // there, so once they are in, a push after a refusal may still be taken
  // (and kept): the answers hold only once every acknowledged record is in
  // the spool, or the one on its way waits there for room. A full journal
  // holds its answer at once: what fills it waits for its picture.
  const auto in_spool = [&](int n) {
    const std::string spool = zovtest::read_file(svc.dir() + "mq_spool.bin"), id = "in-" + std::to_string(n);
    for (size_t at = spool.find(id); at != std::string::npos; at = spool.find(id, at + 1))
      if (at + id.size() < spool.size() && !isdigit(static_cast<unsigned char>(spool[at + id.size()]))) return true;
    return false;
  };
  const auto waits_for_room = [&] {
    const std::string log = zovtest::read_file(svc.dir() + "log/zov.log");
    const size_t waits = log.rfind("records wait:"), again = log.rfind("records are handed over again");
    return waits != std::string::npos && (again == std::string::npos || again < waits);
  };
  for (;;) {
    bool settled = false;
    for (int i = 0; i < 1500 && !settled; i++) {
      settled = journal_full || in_spool(acknowledged - 1) || waits_for_room();
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(settled) << "in-" << acknowledged - 1 << " never reached the spool\n"
                         << zovtest::read_file(svc.dir() + "log/zov.log");
    reply = sim.push(listener, "/api/park/carin", entry_push(sim, acknowledged)).body;
    if (reply != ok) break;
    ASSERT_LT(++acknowledged, 500);
  }
  ASSERT_EQ(reply, refused) << "after " << acknowledged << " records";
  EXPECT_EQ(sim.push(listener, "/api/park/carin", entry_push(sim, acknowledged)).body, refused);

  // Room again.
  const std::string room = UniqueName("gate_room");
  if (refusing) {
    // A queue without the bound takes the bounded one's place. The bounded
    // queue is not deleted: the broker confirms a text on its way to a
    // queue being deleted, and the text goes with the queue. Unbound first,
    // then the new one bound: between the two a text reaches no queue and
    // comes back, it never reaches both.
    ASSERT_TRUE(plain.Unbind(queue, exchange, queue));
    ASSERT_TRUE(plain.DeclareBoundedQueue(room, exchange, queue, 1 << 20));
  }
  switch (row.refusal) {
    case Refusal::kSpoolBound:
      break;
    case Refusal::kSpoolDiskFull:
      disk->empty();
      break;
    case Refusal::kJournalDiskFull:
      disk->empty();
      sim.release_held();
      break;
    case Refusal::kSpoolFileSize:
      limit->end();
      break;
  }
  // The platform sends the refused record again until it is taken.
  bool taken = false;
  for (int i = 0; i < 600 && !taken; i++) {
    taken = sim.push(listener, "/api/park/carin", entry_push(sim, acknowledged)).body == ok;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(taken) << zovtest::read_file(svc.dir() + "log/zov.log");

  std::vector<std::string> want, got;
  for (int i = 0; i <= acknowledged; i++) want.push_back("in-" + std::to_string(i));
  // The broker's refusals made the outbox's pauses grow (up to some
  // seconds): the first record may still wait out its pause.
  const std::string &drained = refusing ? room : queue;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       got.size() < want.size() && std::chrono::steady_clock::now() < until;) {
    for (const std::string &m : plain.Drain(drained, want.size() - got.size(), 1000)) got.push_back(record_id_of(m));
  }
  EXPECT_EQ(got, want) << zovtest::read_file(svc.dir() + "log/zov.log");
  const std::string log = zovtest::read_file(svc.dir() + "log/zov.log");
  // Under the file-size limit the log could not grow either.
  if (row.refusal != Refusal::kSpoolFileSize) {
    EXPECT_NE(log.find(row.refusal == Refusal::kJournalDiskFull ? "pushes get the failure reply"
                                                                : "the message queue keeps no more records now"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find("parking record lost"), std::string::npos) << log;
  plain.DeleteQueue(queue);
  if (refusing) plain.DeleteQueue(room);
  plain.DeleteExchange(exchange);
}

INSTANTIATE_TEST_SUITE_P(GateEndToEnd, GateRefusals,
                         ::testing::Values(RefusalRow{"SpoolBound", Refusal::kSpoolBound},
                                           RefusalRow{"SpoolDiskFull", Refusal::kSpoolDiskFull},
                                           RefusalRow{"SpoolFileSizeLimit", Refusal::kSpoolFileSize},
                                           RefusalRow{"JournalDiskFull", Refusal::kJournalDiskFull}),
                         row_name);
