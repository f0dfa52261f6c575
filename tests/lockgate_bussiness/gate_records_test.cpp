#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "gate_env.h"
#include "json.h"
#include "support/counted_settle.h"
#include "support/files.h"

namespace {

std::string picture_bytes(char tag, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 13 + static_cast<size_t>(tag)) & 0xff);
  return s;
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

std::string exit_body(const jielinksim::Platform &sim) {
  return R"({"outRecordId":"out-1","inRecordId":"in-1","parkId":"P1","outDeviceId":"dev-out","inDeviceId":"dev-in","outDeviceName":"西门","inDeviceName":"东门","outTime":"2026-12-13 09:00:00","inTime":"2026-12-13 08:00:00","inImage":")" +
         sim.url("/pic/in.jpg") + R"(","outImage":")" + sim.url("/pic/out.jpg") +
         R"(","plateNumber":"粤B12345","plateColor":"blue"})";
}

std::string entry_body(const jielinksim::Platform &sim) {
  return R"({"inRecordId":"in-2","parkId":"P2","inDeviceId":"dev-in","inDeviceName":"东门","inTime":"08:00","inImage":")" +
         sim.url("/pic/in.jpg") + R"(","plateNumber":"粤A1","plateColor":"yellow"})";
}

std::string escape_quotes(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

TEST(GateRecords, ExitRecordReachesFileSaverQueueAndBroadcast) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  std::string in_pic = picture_bytes('i', 3000), out_pic = picture_bytes('o', 4097);
  env.east.set_picture("/pic/in.jpg", {in_pic, 200, "", false});
  env.east.set_picture("/pic/out.jpg", {out_pic, 200, "", false});
  clear_callbacks();
  auto r = env.east.push(env.listener, "/api/park/carout", exit_body(env.east));
  EXPECT_EQ(r.body, R"({"code":0, "msg":""})");
  auto calls = wait_callbacks(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].first, "rpc");
  EXPECT_EQ(calls[1].first, "rpc");
  EXPECT_EQ(calls[2].first, "mq");
  EXPECT_EQ(calls[3].first, "broadcast");

  // Each picture with its key and the whole buffer of raw * 4 / 3 + 12 bytes.
  const std::string raw[2] = {out_pic, in_pic};
  for (int i = 0; i < 2; i++) {
    const Sent &p = calls[static_cast<size_t>(i)].second;
    EXPECT_EQ(p.type, 0);
    EXPECT_EQ(p.len, static_cast<int32_t>(raw[i].size() * 4 / 3 + 12));
    EXPECT_EQ(b64url_decode(p.data), raw[i]);
    EXPECT_EQ(p.key_len, 36);
    EXPECT_EQ(p.user, 22);
  }
  const std::string &k0 = calls[0].second.key, &k1 = calls[1].second.key;

  const Sent &mq = calls[2].second;
  EXPECT_EQ(mq.type, 1);
  EXPECT_EQ(mq.user, 11);
  ASSERT_EQ(mq.len, static_cast<int32_t>(strlen(mq.data.c_str()) + 1));  // with its terminating zero
  json_object *parsed = json_tokener_parse(mq.data.c_str());
  ASSERT_NE(parsed, nullptr);
  std::string time_text = std::to_string(json_object_get_field_int64(parsed, "time", -1));
  json_object_put(parsed);

  std::string record =
      R"({ "type": 1, "record_type": 2, "record_id": "out-1", "park_id": "P1", "device_id": "dev-out", "device_name": "西门", "pass_time": "2026-12-13 09:00:00", "plate_number": "粤B12345", "plate_color": "blue", "pic_info": [ { "key": ")" +
      k0 + R"(" }, { "key": ")" + k1 +
      R"(" } ], "inrecord_info": { "inrecord_id": "in-1", "device_id": "dev-in", "device_name": "东门", "pass_time": "2026-12-13 08:00:00" } })";
  std::string parent = R"("parent": { "ip": "10.0.0.5", "port": 8090, "id": "gate-a" })";
  EXPECT_EQ(mq.data.c_str(), R"({ "event": 10228, "time": )" + time_text + R"(, "obj": { "param": ")" +
                                 escape_quotes(record) + R"(", )" + parent + " } }");

  const Sent &bc = calls[3].second;
  EXPECT_EQ(bc.type, 1);
  EXPECT_EQ(bc.user, 33);
  EXPECT_EQ(bc.len, static_cast<int32_t>(strlen(bc.data.c_str()) + 1));
  EXPECT_EQ(bc.data.c_str(), R"({ "event": 10228, "time": )" + time_text + R"(, "obj": )" +
                                 record.substr(0, record.size() - 2) + ", " + parent + R"(, "idx": 0 } })");
}

// A picture the file saver refused is named neither in the queue's text
// nor in the broadcast; the one it stored still is.
TEST(GateRecords, PictureTheSaverRefusedIsNotNamed) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  env.east.set_picture("/pic/in.jpg", {picture_bytes('i', 300), 200, "", false});
  env.east.set_picture("/pic/out.jpg", {picture_bytes('o', 400), 200, "", false});
  clear_callbacks();
  rpc_refused_call() = 1;  // the entry picture, the second one sent
  EXPECT_EQ(env.east.push(env.listener, "/api/park/carout", exit_body(env.east)).body, R"({"code":0, "msg":""})");
  auto calls = wait_callbacks(4);
  rpc_refused_call() = -1;
  ASSERT_EQ(calls.size(), 4u);
  ASSERT_EQ(calls[2].first, "mq");
  ASSERT_EQ(calls[3].first, "broadcast");
  const std::string &stored = calls[0].second.key, &refused = calls[1].second.key;
  ASSERT_EQ(stored.size(), 36u);
  ASSERT_EQ(refused.size(), 36u);
  for (size_t i : {2u, 3u}) {
    const std::string &text = calls[i].second.data;
    EXPECT_NE(text.find(stored), std::string::npos) << calls[i].first;
    EXPECT_EQ(text.find(refused), std::string::npos) << calls[i].first;
  }
  json_object *mq = json_tokener_parse(calls[2].second.data.c_str()), *obj = nullptr, *pics = nullptr;
  ASSERT_NE(mq, nullptr);
  ASSERT_TRUE(json_object_object_get_ex(mq, "obj", &obj));
  json_object *param = json_tokener_parse(json_object_get_field_string(obj, "param"));
  ASSERT_NE(param, nullptr);
  ASSERT_TRUE(json_object_object_get_ex(param, "pic_info", &pics));
  EXPECT_EQ(std::string(json_object_get_field_string(json_object_array_get_idx(pics, 0), "key")), stored);
  EXPECT_EQ(std::string(json_object_get_field_string(json_object_array_get_idx(pics, 1), "key")), "");
  json_object_put(param);
  json_object_put(mq);
}

TEST(GateRecords, QueueAndBroadcastFollowTheServerFlags) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  std::string in_pic = picture_bytes('w', 10);
  env.west.set_picture("/pic/in.jpg", {in_pic, 200, "", false});
  clear_callbacks();
  EXPECT_EQ(env.west.push(env.listener, "/api/park/carin", entry_body(env.west)).body, R"({"code":0, "msg":""})");
  auto calls = wait_callbacks(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "rpc");
  EXPECT_EQ(b64url_decode(calls[0].second.data), in_pic);
  EXPECT_EQ(calls[0].second.len, 10 * 4 / 3 + 12);
  // The west platform sends neither to the queue nor to the broadcast: an
  // east record afterwards is the next thing that arrives.
  env.east.set_picture("/pic/in.jpg", {in_pic, 200, "", false});
  env.east.push(env.listener, "/api/park/carin", entry_body(env.east));
  calls = wait_callbacks(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].first, "rpc");
  EXPECT_EQ(calls[2].first, "mq");
  EXPECT_NE(calls[2].second.data.find(R"(\"record_type\": 1)"), std::string::npos);
  EXPECT_EQ(calls[3].first, "broadcast");
}

TEST(GateRecords, MalformedPushChangesNothing) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  env.east.set_picture("/pic/in.jpg", {"pic", 200, "", false});
  clear_callbacks();
  for (const char *body : {"", "{", "[]", R"({"inRecordId":"x"})"}) {
    auto r = env.east.push(env.listener, "/api/park/carin", body);
    EXPECT_EQ(r.body, R"({"code":"SYSTEM_ERROR", "msg":"系统错误"})") << body;
  }
  env.east.push(env.listener, "/api/park/carin", entry_body(env.east));
  auto calls = wait_callbacks(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[1].second.data.find("粤A1"), std::string::npos);
}

namespace {

std::string gate_log_path() {
  return GateEnv::get().svc.dir() + "log/zov.log";
}

// The log from byte `from` on.
std::string gate_log(size_t from = 0) {
  return zovtest::read_file(gate_log_path(), from);
}

using zovtest::count_of;

}  // namespace

// While the queue says it keeps no more, a push is answered with the
// platform's error (the platform sends it again) and reaches nobody; the
// platform whose records go to no queue is not held back. A record the
// queue refuses after it was acknowledged is handed over again until it is
// kept, in order; it is named in the log, and the run costs one more line
// with its count.
TEST(GateRecords, PushesWhileTheQueueRefuses) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  const char ok[] = R"({"code":0, "msg":""})";
  const char refused[] = R"({"code":"SYSTEM_ERROR", "msg":"系统错误"})";
  env.east.set_picture("/pic/in.jpg", {"pic", 200, "", false});
  env.east.set_picture("/pic/out.jpg", {"pic", 200, "", false});
  env.west.set_picture("/pic/in.jpg", {"pic", 200, "", false});
  struct Restore {
    ~Restore() {
      queue_answers().room = 1;
      queue_answers().keeps = 1;
    }
  } restore;
  const size_t from = gate_log().size();  // earlier tests' lines are not this one's
  clear_callbacks();
  queue_answers().room = 0;
  int asked = queue_answers().asked.load();
  EXPECT_EQ(env.east.push(env.listener, "/api/park/carin", entry_body(env.east)).body, refused);
  EXPECT_EQ(env.east.push(env.listener, "/api/park/carout", exit_body(env.east)).body, refused);
  EXPECT_EQ(queue_answers().asked.load(), asked + 2);
  EXPECT_EQ(env.west.push(env.listener, "/api/park/carin", entry_body(env.west)).body, ok);
  queue_answers().room = 1;
  EXPECT_EQ(env.east.push(env.listener, "/api/park/carin", entry_body(env.east)).body, ok);
  auto calls = wait_callbacks(4);
  ASSERT_EQ(calls.size(), 4u);  // west: rpc; east: rpc, mq, broadcast
  EXPECT_EQ(calls[2].first, "mq");
  EXPECT_NE(calls[2].second.data.find("粤A1"), std::string::npos);
  std::string log = gate_log(from);
  EXPECT_EQ(count_of(log, "the message queue keeps no more records now"), 1u) << log;
  EXPECT_NE(log.find("2 pushes were refused"), std::string::npos) << log;

  // Refused when handed over (a spool write that failed): handed over
  // again, the record after it waiting, and broadcast once kept.
  clear_callbacks();
  queue_answers().keeps = 0;
  EXPECT_EQ(env.east.push(env.listener, "/api/park/carout", exit_body(env.east)).body, ok);
  EXPECT_EQ(env.east.push(env.listener, "/api/park/carin", entry_body(env.east)).body, ok);
  auto of = [](const std::vector<std::pair<std::string, Sent>> &all, const char *cb) {
    std::vector<std::string> out;
    for (const auto &c : all)
      if (c.first == cb) out.push_back(c.second.data);
    return out;
  };
  {
    std::unique_lock<std::mutex> g(callback_log().m);
    EXPECT_TRUE(callback_log().cv.wait_for(g, std::chrono::seconds(10),
                                           [&] { return of(callback_log().all, "mq").size() >= 3; }));
  }
  calls = wait_callbacks(0);
  EXPECT_TRUE(of(calls, "broadcast").empty());
  for (const std::string &text : of(calls, "mq")) EXPECT_NE(text.find("out-1"), std::string::npos) << text;
  queue_answers().keeps = 1;
  {
    std::unique_lock<std::mutex> g(callback_log().m);
    EXPECT_TRUE(callback_log().cv.wait_for(g, std::chrono::seconds(10),
                                           [&] { return of(callback_log().all, "broadcast").size() >= 2; }));
  }
  calls = wait_callbacks(0);
  const auto queued = of(calls, "mq"), broadcast = of(calls, "broadcast");
  ASSERT_EQ(broadcast.size(), 2u);
  EXPECT_NE(broadcast[0].find("out-1"), std::string::npos);
  EXPECT_NE(broadcast[1].find("in-2"), std::string::npos);
  ASSERT_GE(queued.size(), 4u);
  EXPECT_NE(queued[queued.size() - 2].find("out-1"), std::string::npos);
  EXPECT_NE(queued.back().find("in-2"), std::string::npos);
  log = gate_log(from);
  EXPECT_EQ(count_of(log, "parking record not kept"), 1u) << log;
  EXPECT_EQ(count_of(log, "parking record lost"), 0u) << log;
  EXPECT_NE(log.find(R"(server gate-a record_type 2 record_id "out-1" plate "粤B12345" time "2026-12-13 09:00:00")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("keeps parking records again; " + std::to_string(queued.size() - 2) + " were refused"),
            std::string::npos)
      << log;
  // Handed over again, a record's pictures went to the file saver once.
  std::map<std::string, int> stores;
  for (const auto &c : calls)
    if (c.first == "rpc") stores[c.second.key]++;
  EXPECT_EQ(stores.size(), 3u);  // the exit record's two, the entry record's one
  for (const auto &[key, n] : stores) EXPECT_EQ(n, 1) << key;
}

// A site with no queue at all (the callback answers -1: nothing will ever
// keep a text): each record is handed over once and broadcast, and the
// first lost text is named once; the listener is not held back.
TEST(GateRecords, RecordsNoQueueWillKeepAreBroadcastOnce) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  env.east.set_picture("/pic/in.jpg", {"pic", 200, "", false});
  env.east.set_picture("/pic/out.jpg", {"pic", 200, "", false});
  struct Restore {
    ~Restore() { queue_answers().keeps = 1; }
  } restore;
  const size_t lost_before = count_of(gate_log(), "parking record lost");
  clear_callbacks();
  queue_answers().keeps = -1;
  const char ok[] = R"({"code":0, "msg":""})";
  EXPECT_EQ(env.east.push(env.listener, "/api/park/carout", exit_body(env.east)).body, ok);
  EXPECT_EQ(env.east.push(env.listener, "/api/park/carin", entry_body(env.east)).body, ok);
  auto calls = wait_callbacks(7);
  std::vector<std::string> order;
  for (const auto &c : calls) order.push_back(c.first);
  EXPECT_EQ(order, (std::vector<std::string>{"rpc", "rpc", "mq", "broadcast", "rpc", "mq", "broadcast"}));
  const std::string log = gate_log();
  EXPECT_EQ(count_of(log, "parking record lost") - lost_before, 1u) << log;
  EXPECT_NE(log.find(R"(no message queue is configured to keep it: server gate-a record_type 2 record_id "out-1")"),
            std::string::npos)
      << log;
}

// A queue held at its bound takes a push and refuses the next, over and
// over: the listener's lines about it come at most once a second, and every
// refusal is counted in a later line.
TEST(GateRecords, RefusalsOfAQueueHeldAtItsBoundAreLoggedAtMostOnceASecond) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  const char ok[] = R"({"code":0, "msg":""})";
  const char refused[] = R"({"code":"SYSTEM_ERROR", "msg":"系统错误"})";
  env.east.set_picture("/pic/in.jpg", {"pic", 200, "", false});
  struct Restore {
    ~Restore() { queue_answers().room = 1; }
  } restore;
  clear_callbacks();
  uint64_t refusals = 0;
  auto flip = [&] {
    queue_answers().room = 0;
    EXPECT_EQ(env.east.push(env.listener, "/api/park/carin", entry_body(env.east)).body, refused);
    refusals++;
    queue_answers().room = 1;
    EXPECT_EQ(env.east.push(env.listener, "/api/park/carin", entry_body(env.east)).body, ok);
  };
  // The lines of earlier tests' refusals are not this one's.
  const size_t from = zovtest::settle_counted_lines(gate_log_path());
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; i++) flip();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  std::string log = gate_log(from);
  EXPECT_LE(count_of(log, "the message queue keeps no more records now"), static_cast<size_t>(1 + seconds)) << log;
  EXPECT_LE(count_of(log, "pushes were refused"), static_cast<size_t>(1 + seconds)) << log;

  // Once the second is up a refusal is told again, and the push taken after
  // it brings the count of every refusal not yet told.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  flip();
  log = gate_log(from);
  const std::string key = "records are taken again; ";
  uint64_t told = 0;
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
    told += std::stoull(log.substr(at + key.size()));
  EXPECT_EQ(told, refusals) << log;
  // Every record taken reaches the file saver, the queue and the broadcast.
  EXPECT_EQ(wait_callbacks(3 * refusals).size(), 3 * refusals);
}
