#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "jielink_env.h"
#include "support/counted_log.h"
#include "support/wait.h"

using jielinksim::Picture;
using jielinksim::Platform;

namespace {

const char OK_REPLY[] = R"({"code":0, "msg":""})";
const char FAIL_REPLY[] = R"({"code":"SYSTEM_ERROR", "msg":"系统错误"})";

std::string entry_body(const Platform &sim, const std::string &plate = "粤B12345", const char *image = "/pic/in.jpg") {
  return R"({"inRecordId":"in-1","parkId":"P1","inDeviceId":"dev-in","inDeviceName":"东门","inTime":"2026-12-13 08:00:00","inImage":")" +
         (image[0] == '/' ? sim.url(image) : std::string(image)) + R"(","plateNumber":")" + plate +
         R"(","plateColor":"blue"})";
}

std::string exit_body(const Platform &sim, const char *in_image = "/pic/in.jpg") {
  return R"({"outRecordId":"out-1","inRecordId":"in-1","parkId":"P1","outDeviceId":"dev-out","inDeviceId":"dev-in","outDeviceName":"西门","inDeviceName":"东门","outTime":"2026-12-13 09:00:00","inTime":"2026-12-13 08:00:00","inImage":")" +
         sim.url(in_image) + R"(","outImage":")" + sim.url("/pic/out.jpg") +
         R"(","plateNumber":"粤B12345","plateColor":"blue"})";
}

std::string in_park_body(const Platform &sim) {
  return R"({"parkId":"P1","inDeviceId":"dev-in","inDeviceName":"东门","recgnitionTime":"08:00","inImage":")" +
         sim.url("/pic/in.jpg") + R"(","plateNumber":"粤B12345","plateColor":"blue"})";
}

std::string out_park_body(const Platform &sim) {
  return R"({"parkId":"P1","outDeviceId":"dev-out","outDeviceName":"西门","inRecordId":"in-1","inDeviceId":"dev-in","inDeviceName":"东门","recogitionTime":"09:00","inTime":"08:00","inImage":")" +
         sim.url("/pic/in.jpg") + R"(","outImage":")" + sim.url("/pic/out.jpg") +
         R"(","plateNumber":"粤B12345","plateColor":"blue"})";
}

// Raw picture bytes with every byte value, so that the encoding is seen.
std::string picture_bytes(char tag, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(tag)) & 0xff);
  return s;
}

struct Fixture {
  Platform sim{"127.0.0.1"};
  std::string in_pic = picture_bytes('i', 1000), out_pic = picture_bytes('o', 2001);
  Fixture() {
    sim.set_picture("/pic/in.jpg", {in_pic, 200, "", false});
    sim.set_picture("/pic/out.jpg", {out_pic, 200, "", false});
  }
};

json_object *parse(const std::string &text) {
  return json_tokener_parse(text.c_str());
}

std::string field(json_object *o, const char *key) {
  const char *v = json_object_get_field_string(o, key);
  return v ? v : "<missing>";
}

std::string key_at(json_object *rec, size_t i) {
  json_object *arr = nullptr;
  json_object_object_get_ex(rec, "pic_info", &arr);
  return field(json_object_array_get_idx(arr, i), "key");
}

}  // namespace

TEST(JieLinkRecords, EachRecordKindBecomesAGateRecord) {
  auto &env = JieLinkEnv::get();
  // The log is the process's: the tests before this one wrote theirs.
  const size_t logged = env.log_text().size();
  Fixture f;
  lockgate_server *s = env.make_server(f.sim);
  struct {
    const char *path;
    std::string body;
    int record_type;
    const char *record_id, *device_id, *device_name, *pass_time;
    bool exit;
  } cases[] = {
      {"/api/park/carin", entry_body(f.sim), 1, "in-1", "dev-in", "东门", "2026-12-13 08:00:00", false},
      {"/api/park/carout", exit_body(f.sim), 2, "out-1", "dev-out", "西门", "2026-12-13 09:00:00", true},
      {"/api/park/inrecognition", in_park_body(f.sim), 3, "", "dev-in", "东门", "08:00", false},
      {"/api/park/outrecogintion", out_park_body(f.sim), 4, "", "dev-out", "西门", "09:00", true},
  };
  size_t calls = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    int64_t before = time(nullptr);
    EXPECT_EQ(f.sim.push(env.listener_port, c.path, c.body).body, OK_REPLY);
    calls += 2;
    auto got = wait_calls(s, calls);
    ASSERT_EQ(got.size(), calls);
    const Captured &data = got[calls - 2], &event = got[calls - 1];
    EXPECT_EQ(data.cb, "data");
    EXPECT_EQ(event.cb, "event");
    EXPECT_EQ(data.text, event.text);
    EXPECT_EQ(data.event, 10228);
    EXPECT_EQ(data.idx, 0);
    EXPECT_GE(data.time, before);
    EXPECT_LE(data.time, before + 20);

    json_object *rec = parse(data.text);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(json_object_get_field_int(rec, "type", -1), 1);
    EXPECT_EQ(json_object_get_field_int(rec, "record_type", -1), c.record_type);
    EXPECT_EQ(field(rec, "record_id"), c.record_id);
    EXPECT_EQ(field(rec, "park_id"), "P1");
    EXPECT_EQ(field(rec, "device_id"), c.device_id);
    EXPECT_EQ(field(rec, "device_name"), c.device_name);
    EXPECT_EQ(field(rec, "pass_time"), c.pass_time);
    EXPECT_EQ(field(rec, "plate_number"), "粤B12345");
    EXPECT_EQ(field(rec, "plate_color"), "blue");
    json_object *in_rec = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(rec, "inrecord_info", &in_rec));
    EXPECT_EQ(field(in_rec, "inrecord_id"), c.exit ? "in-1" : "");
    EXPECT_EQ(field(in_rec, "device_id"), c.exit ? "dev-in" : "");
    EXPECT_EQ(field(in_rec, "pass_time"), c.exit ? (c.record_type == 2 ? "2026-12-13 08:00:00" : "08:00") : "");

    // Exit picture first, then the entry picture; each keyed as in pic_info
    // and handed over as the whole buffer of raw * 4 / 3 + 12 bytes.
    std::vector<std::string> raw =
        c.exit ? std::vector<std::string>{f.out_pic, f.in_pic} : std::vector<std::string>{f.in_pic};
    ASSERT_EQ(data.pics.size(), raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
      EXPECT_EQ(data.pics[i].size(), raw[i].size() * 4 / 3 + 12);
      EXPECT_EQ(b64url_decode(data.pics[i]), raw[i]);
      EXPECT_EQ(data.keys[i], key_at(rec, i));
      EXPECT_EQ(data.keys[i].size(), 36u);
    }
    if (c.exit) {
      EXPECT_NE(data.keys[0], data.keys[1]);
    }
    json_object_put(rec);
  }
  // Fetching a picture from another port than the service's logs no error.
  EXPECT_EQ(env.log_text().find("[error]", logged), std::string::npos) << env.log_text().substr(logged);
  s->func->destroy(s);
}

// A picture is encoded as its pieces arrive: every size against every
// way the pieces can cut its groups of three, with and without a length
// announced, arrives whole, in a zero-filled buffer of raw * 4 / 3 + 12.
// The large pictures are cut at every place of a group by large pieces: in
// pieces of a few bytes even the 16 KiB one is thousands of answers, which
// on a busy machine outlast the picture's time limit (10 s); the small ones
// are cut by small pieces.
TEST(JieLinkRecords, PicturesOfEverySizeInAnyPiecesArriveWhole) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  lockgate_server *s = env.make_server(f.sim);
  const size_t sizes[] = {1, 2, 3, 4, 5, 6, 16385, 100001};
  // 0: one answer with its length; 16383, 16384 and 16385 end on each place
  // of a group of three.
  const size_t pieces[] = {0, 1, 2, 4, 5, 16383, 16384, 16385};
  size_t calls = 0;
  for (size_t size : sizes) {
    for (size_t piece : pieces) {
      if (size >= 16383 && piece > 0 && piece < 16383) continue;
      SCOPED_TRACE("size " + std::to_string(size) + " piece " + std::to_string(piece));
      const std::string pic = picture_bytes(static_cast<char>(size + piece), size);
      Picture p{pic, 200, "", false};
      p.chunk = piece;
      f.sim.set_picture("/pic/sized.jpg", p);
      EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B12345", "/pic/sized.jpg")).body,
                OK_REPLY);
      calls += 2;
      auto got = wait_calls(s, calls);
      ASSERT_EQ(got.size(), calls);
      ASSERT_EQ(got[calls - 2].pics.size(), 1u);
      const std::string &buf = got[calls - 2].pics[0];
      ASSERT_EQ(buf.size(), size * 4 / 3 + 12);
      const size_t text = (size + 2) / 3 * 4;
      EXPECT_EQ(buf.find('\0'), text);
      EXPECT_EQ(buf.find_first_not_of('\0', text), std::string::npos);
      EXPECT_EQ(b64url_decode(buf), pic);
    }
  }
  s->func->destroy(s);
}

TEST(JieLinkRecords, PicturesAndFieldsThatAreMissing) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  lockgate_server *s = env.make_server(f.sim);

  // The entry picture of an exit record is gone: one picture, empty key 1.
  f.sim.push(env.listener_port, "/api/park/carout", exit_body(f.sim, "/pic/gone.jpg"));
  auto got = wait_calls(s, 2);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].pics.size(), 1u);
  EXPECT_EQ(b64url_decode(got[0].pics[0]), f.out_pic);
  json_object *rec = parse(got[0].text);
  EXPECT_EQ(key_at(rec, 0), got[0].keys[0]);
  EXPECT_EQ(key_at(rec, 1), "");
  json_object_put(rec);

  // An entry record without its picture goes on with an empty key; one
  // without parkId goes through with an empty park id.
  f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B1", "/pic/gone.jpg"));
  std::string no_park = entry_body(f.sim, "粤B2");
  no_park.replace(no_park.find(R"("parkId":"P1",)"), strlen(R"("parkId":"P1",)"), "");
  EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", no_park).body, OK_REPLY);
  got = wait_calls(s, 6);
  ASSERT_EQ(got.size(), 6u);
  rec = parse(got[2].text);
  EXPECT_EQ(field(rec, "plate_number"), "粤B1");
  EXPECT_EQ(key_at(rec, 0), "");
  EXPECT_TRUE(got[2].pics.empty());
  json_object_put(rec);
  rec = parse(got[4].text);
  EXPECT_EQ(field(rec, "plate_number"), "粤B2");
  EXPECT_EQ(field(rec, "park_id"), "");
  json_object_put(rec);
  s->func->destroy(s);
}

namespace {
std::string with(std::string body, const std::string &from, const std::string &to) {
  size_t at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? body : body.replace(at, from.size(), to);
}
}  // namespace

// A picture that cannot be had (no address, an error answer, a host that is
// down) costs its record only that picture, for every kind of record and for
// either picture of an exit record: the platform was told long ago that the
// record arrived, so it arrives, with that picture's key empty.
TEST(JieLinkRecords, PictureThatCannotBeHadLeavesItsKeyEmpty) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  f.sim.set_picture("/pic/missing.jpg", {"no such picture", 404, "", false});
  lockgate_server *s = env.make_server(f.sim);
  const std::string in_url = f.sim.url("/pic/in.jpg"), out_url = f.sim.url("/pic/out.jpg");
  const struct {
    const char *name;
    std::string url;  // stands for the picture under test
    bool had;
  } pictures[] = {
      {"empty address", "", false},
      {"answered 404", f.sim.url("/pic/missing.jpg"), false},
      {"host down", "http://127.0.0.1:" + std::to_string(zovtest::listen_port()) + "/pic/in.jpg", false},
      {"a good picture", in_url, true},
  };
  size_t calls = 0;
  for (const auto &p : pictures) {
    const struct {
      const char *path;
      std::string body;
      size_t slot;  // the picture's place in pic_info
      size_t slots;
    } kinds[] = {
        {"/api/park/carin", with(entry_body(f.sim), in_url, p.url), 0, 1},
        {"/api/park/inrecognition", with(in_park_body(f.sim), in_url, p.url), 0, 1},
        {"/api/park/carout", with(exit_body(f.sim), out_url, p.url), 0, 2},
        {"/api/park/carout", with(exit_body(f.sim), in_url, p.url), 1, 2},
        {"/api/park/outrecogintion", with(out_park_body(f.sim), out_url, p.url), 0, 2},
        {"/api/park/outrecogintion", with(out_park_body(f.sim), in_url, p.url), 1, 2},
    };
    for (const auto &k : kinds) {
      SCOPED_TRACE(std::string(p.name) + " " + k.path + " picture " + std::to_string(k.slot));
      ASSERT_EQ(f.sim.push(env.listener_port, k.path, k.body).body, OK_REPLY);
      calls += 2;
      auto got = wait_calls(s, calls);
      ASSERT_EQ(got.size(), calls);
      const Captured &data = got[calls - 2];
      EXPECT_EQ(got[calls - 1].text, data.text);
      json_object *rec = parse(data.text);
      ASSERT_NE(rec, nullptr);
      // The other picture of an exit record is there; the one under test
      // only when it could be had. Every key handed over is named.
      EXPECT_EQ(data.pics.size(), k.slots - 1 + (p.had ? 1 : 0));
      for (size_t i = 0; i < k.slots; i++) EXPECT_EQ(key_at(rec, i).empty(), i == k.slot && !p.had) << i;
      for (size_t i = 0; i < data.keys.size(); i++) EXPECT_NE(data.keys[i], "");
      if (p.had) {
        EXPECT_EQ(key_at(rec, k.slot).size(), 36u);
      }
      json_object_put(rec);
    }
  }
  s->func->destroy(s);
}

TEST(JieLinkRecords, PictureAddressesOnlyOverHttp) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  env.svc.write("secret.txt", "not a picture");
  f.sim.set_picture("/pic/to-file.jpg", {"", 302, "file://" + env.svc.path("secret.txt"), false});
  f.sim.set_picture("/pic/to-ftp.jpg", {"", 302, "ftp://127.0.0.1/x.jpg", false});
  f.sim.set_picture("/pic/to-in.jpg", {"", 302, f.sim.url("/pic/in.jpg"), false});
  f.sim.set_picture("/pic/missing.jpg", {"no such picture", 404, "", false});
  f.sim.set_picture("/pic/empty.jpg", {"", 200, "", false});
  lockgate_server *s = env.make_server(f.sim);
  const std::string refused[] = {
      "file://" + env.svc.path("secret.txt"),
      "FILE://" + env.svc.path("secret.txt"),
      "ftp://127.0.0.1/x.jpg",
      "gopher://127.0.0.1/x",
      f.sim.url("/pic/to-file.jpg"),
      f.sim.url("/pic/to-ftp.jpg"),
      f.sim.url("/pic/missing.jpg"),
      f.sim.url("/pic/empty.jpg"),
  };
  for (auto &url : refused)
    EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B1", url.c_str())).body, OK_REPLY)
        << url;
  // A redirect to another http address is followed.
  f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B9", "/pic/to-in.jpg"));
  const size_t n = std::size(refused);
  auto got = wait_calls(s, 2 * n + 2);
  ASSERT_EQ(got.size(), 2 * n + 2);
  // Each refused address costs its record the picture only.
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(refused[i]);
    EXPECT_NE(got[2 * i].text.find("粤B1"), std::string::npos);
    EXPECT_TRUE(got[2 * i].pics.empty());
    json_object *rec = parse(got[2 * i].text);
    EXPECT_EQ(key_at(rec, 0), "");
    json_object_put(rec);
  }
  EXPECT_NE(got[2 * n].text.find("粤B9"), std::string::npos);
  ASSERT_EQ(got[2 * n].pics.size(), 1u);
  EXPECT_EQ(b64url_decode(got[2 * n].pics[0]), f.in_pic);
  s->func->destroy(s);
}

TEST(JieLinkRecords, SwitchesAndUnrecognisedPlates) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  struct {
    const char *name;
    int switches[5];
    const char *path;
    const char *plate;
    int event;  // 0: no callback
  } cases[] = {
      {"entry switched off", {0, 1, 1, 1, 0}, "/api/park/carin", "粤B1", 0},
      {"entry switched off, all records on", {0, 0, 0, 0, 1}, "/api/park/carin", "粤B1", 10228},
      {"unrecognised plate", {1, 1, 1, 1, 0}, "/api/park/carin", "未识别", 0},
      {"unrecognised plate, all records on", {1, 1, 1, 1, 1}, "/api/park/carin", "未识别", 10229},
      {"recognition switched off", {1, 1, 0, 1, 0}, "/api/park/inrecognition", "粤B1", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Platform sim("127.0.0.1");
    sim.set_picture("/pic/in.jpg", {f.in_pic, 200, "", false});
    sim.set_picture("/pic/out.jpg", {f.out_pic, 200, "", false});
    lockgate_server *s = env.make_server(sim, c.switches);
    std::string body = std::string(c.path) == "/api/park/inrecognition" ? in_park_body(sim) : entry_body(sim, c.plate);
    EXPECT_EQ(sim.push(env.listener_port, c.path, body).body, OK_REPLY);
    // An exit record pushed after it shows that it was handled.
    sim.push(env.listener_port, "/api/park/carout", exit_body(sim));
    auto got = wait_calls(s, c.event ? 4 : 2);
    ASSERT_EQ(got.size(), c.event ? 4u : 2u);
    if (c.event) {
      EXPECT_EQ(got[0].event, c.event);
      EXPECT_EQ(got[1].event, c.event);
      EXPECT_NE(got[0].text.find(c.plate), std::string::npos);
    }
    EXPECT_NE(got.back().text.find("\"record_type\": 2"), std::string::npos);
    s->func->destroy(s);
  }
}

TEST(JieLinkRecords, MalformedPushesAreRefusedAndChangeNothing) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  lockgate_server *s = env.make_server(f.sim);
  std::string no_plate = entry_body(f.sim);
  no_plate.replace(no_plate.find(R"("plateNumber":"粤B12345",)"), strlen(R"("plateNumber":"粤B12345",)"), "");
  // Refused when pushed, not after the platform was told the record is in.
  auto with_id = [&](const std::string &id) {
    std::string b = entry_body(f.sim);
    return b.replace(b.find(R"("in-1")"), strlen(R"("in-1")"), id);
  };
  std::string long_plate;
  for (int i = 0; i < 70; i++) long_plate += "粤";
  struct {
    const char *name;
    const char *method;
    const char *path;
    std::string body;
  } cases[] = {
      {"GET", "GET", "/api/park/carin", ""},
      {"not JSON", "POST", "/api/park/carin", "{\"inRecordId\":"},
      {"empty body", "POST", "/api/park/carin", ""},
      {"array", "POST", "/api/park/carout", "[1,2,3]"},
      {"missing plate", "POST", "/api/park/carin", no_plate},
      {"entry body on the exit route", "POST", "/api/park/carout", entry_body(f.sim)},
      {"device status not JSON", "POST", "/api/park/equipmentstatus", "garbage"},
      {"record id past 64 bits", "POST", "/api/park/carin", with_id("123456789012345678901234567890")},
      {"record id below -2^63", "POST", "/api/park/carin", with_id("-123456789012345678901234567890")},
      {"plate not UTF-8", "POST", "/api/park/carin", entry_body(f.sim, "\xff\xfe\x41")},
      {"plate longer than its field", "POST", "/api/park/carin", entry_body(f.sim, long_plate)},
      // One JSON value and nothing after it, in JSON's own grammar.
      {"object followed by another", "POST", "/api/park/carin", entry_body(f.sim) + R"({"inRecordId":"in-2"})"},
      {"object followed by other bytes", "POST", "/api/park/carin", entry_body(f.sim) + " x"},
      {"object followed by a zero byte", "POST", "/api/park/carin", entry_body(f.sim) + std::string(1, '\0')},
      {"single quotes", "POST", "/api/park/carin",
       std::regex_replace(entry_body(f.sim), std::regex(R"("plateColor":"blue")"), "'plateColor':'blue'")},
      {"a comment inside", "POST", "/api/park/carin", "{/* c */" + entry_body(f.sim).substr(1)},
      {"a comment after", "POST", "/api/park/carin", entry_body(f.sim) + "// c"},
      {"NaN as the record id", "POST", "/api/park/carin", with_id("NaN")},
      {"Infinity as the record id", "POST", "/api/park/carin", with_id("-Infinity")},
      {"comma before the closing brace", "POST", "/api/park/carin",
       entry_body(f.sim).substr(0, entry_body(f.sim).size() - 1) + ",}"},
      {"device status followed by more", "POST", "/api/park/equipmentstatus",
       R"([{"deviceType":22,"deviceGuid":"g-1","deviceStatus":"02","deviceIoType":1}] [])"},
      // Control characters stand in a text only escaped; a key stands once
      // (a reader of the journal's text that takes the first key would see
      // another record id than the one queued).
      {"a raw tab in the plate", "POST", "/api/park/carin", entry_body(f.sim, "粤B\t1")},
      {"a raw line feed in the record id", "POST", "/api/park/carin", with_id("\"in\n1\"")},
      {"the record id twice", "POST", "/api/park/carin", R"({"inRecordId":"in-0",)" + entry_body(f.sim).substr(1)},
      {"a device state's key twice", "POST", "/api/park/equipmentstatus",
       R"([{"deviceType":22,"deviceGuid":"g-1","deviceGuid":"g-2","deviceStatus":"02","deviceIoType":1}])"},
      // json-c would make it U+FFFD, and "in\ud800" and "in\udfff" one id.
      {"a lone surrogate escape in the record id", "POST", "/api/park/carin", with_id(R"("in\ud800")")},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.sim.push(env.listener_port, c.path, c.body, c.method);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, FAIL_REPLY);
    json_object *reply = parse(r.body);  // a JSON text the platform can read
    EXPECT_NE(reply, nullptr);
    json_object_put(reply);
  }
  // The line says which rule the push broke.
  EXPECT_TRUE(
      zovtest::wait_until([&] { return env.log_text().find("push is not one JSON value (") != std::string::npos; },
                          std::chrono::seconds(10)))
      << env.log_text();
  // White space around the value is JSON too.
  EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", "\r\n " + entry_body(f.sim, "粤B-END") + " \t\r\n").body,
            OK_REPLY);
  auto got = wait_calls(s, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].text.find("粤B-END"), std::string::npos);
  s->func->destroy(s);
}

// A push that is not UTF-8 anywhere (a field the record keeps, one it
// drops, a nested one, a key) is refused before the platform is told it
// arrived, as a plate that is not is; a strict reader of the queue would
// refuse the message built from it.
TEST(JieLinkRecords, PushesThatAreNotUtf8AreRefused) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  lockgate_server *s = env.make_server(f.sim);
  auto with = [](std::string body, const std::string &from, const std::string &to) {
    size_t at = body.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? body : body.replace(at, from.size(), to);
  };
  const std::string entry = entry_body(f.sim), exit = exit_body(f.sim);
  const std::string nested = with(entry, R"("plateColor":"blue")", R"("plateColor":"blue","extra":{"note":[")");
  struct {
    const char *name;
    const char *path;
    std::string body;
  } cases[] = {
      {"invalid byte in the device name", "/api/park/carin", with(entry, "东门", "\xff")},
      {"overlong '/' in the time", "/api/park/carin",
       with(entry, "2026-12-13",
            "2026\xC0\xAF"
            "12")},
      {"overlong three-byte form", "/api/park/carin", with(entry, "P1", "P\xE0\x80\xAF")},
      {"surrogate in the park id", "/api/park/carout", with(exit, "P1", "P\xED\xA0\x80")},
      {"past U+10FFFF in the record id", "/api/park/carout", with(exit, "out-1", "out\xF4\x90\x80\x80")},
      {"sequence cut short in the record id", "/api/park/carin", with(entry, "in-1", "in\xE4\xB8")},
      {"sequence cut short at the end of a value", "/api/park/inrecognition",
       "{\"x\":\"\xE4\"," + in_park_body(f.sim).substr(1)},
      {"lone continuation byte in the exit device name", "/api/park/outrecogintion",
       with(out_park_body(f.sim), "西门", "\x80")},
      {"nested field", "/api/park/carin", with(nested, R"(["})", "[\"a\xC0\xAF\"]}}")},
      {"key", "/api/park/carin", with(entry, R"("parkId")", "\"park\xFFId\"")},
      {"device state", "/api/park/equipmentstatus",
       "[{\"deviceType\":22,\"deviceGuid\":\"g\xED\xBF\xBF\",\"deviceStatus\":\"02\",\"deviceIoType\":1}]"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.sim.push(env.listener_port, c.path, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, FAIL_REPLY);
  }
  EXPECT_NE(env.log_text().find("push is not UTF-8"), std::string::npos);
  // Characters of every length, up to the last code point, pass unchanged.
  const std::string name = "东门\xC3\xA9\xED\x9F\xBF\xF0\x9F\x9A\x97\xF4\x8F\xBF\xBF";
  EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", with(nested, R"(["})", R"(["东"]}})")).body, OK_REPLY);
  EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", with(entry, "东门", name)).body, OK_REPLY);
  auto got = wait_calls(s, 4);
  ASSERT_EQ(got.size(), 4u);
  json_object *rec = parse(got[2].text);
  EXPECT_EQ(field(rec, "device_name"), name);
  json_object_put(rec);
  s->func->destroy(s);
}

// Records are delivered only for a configured platform: a stranger's push
// gets the failure reply (a real platform at an address not configured
// sends it again) and takes neither the journal nor the queue. A flood of
// them from two addresses writes at most one line a second, and every push
// is counted, the last second's too.
TEST(JieLinkRecords, StrangersAreRefusedAndTheirFloodCounted) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  Platform a("127.0.0.77"), b("127.0.0.78");
  lockgate_server *s = env.make_server(f.sim);
  const int pushes = 200;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < pushes; i++) {
    const Platform &stranger = i % 2 ? b : a;
    ASSERT_EQ(stranger.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-STRANGER")).body, FAIL_REPLY);
  }
  const std::string what = "refused: not a configured platform";
  zovtest::expect_counted(env.log_dir + "zov.log", {what}, pushes, begin);
  // The pushes alternate: a line that counts two or more says that some
  // came from another address than the one it names.
  std::istringstream in(env.log_text());
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos && line.find(" 1 err") == std::string::npos) {
      EXPECT_NE(line.find("of them from other addresses"), std::string::npos) << line;
    }
  }

  EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-END")).body, OK_REPLY);
  auto got = wait_calls(s, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].text.find("粤B-END"), std::string::npos);
  s->func->destroy(s);
}

// Records taken while their platform was configured, whose object went
// before they were handled, are dropped on the record thread: counted into
// a line a second, and the records behind them go on.
TEST(JieLinkRecords, RecordsWhoseObjectWentAreDroppedAndCounted) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  Platform gone("127.0.0.79");
  lockgate_server *s = env.make_server(f.sim);
  lockgate_server *g = env.make_server(gone);
  f.sim.set_picture("/pic/slow.jpg", {f.in_pic, 200, "", true});
  EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-SLOW", "/pic/slow.jpg")).body,
            OK_REPLY);
  ASSERT_TRUE(zovtest::wait_until([&] { return f.sim.held_count() == 1; }, std::chrono::seconds(20)));
  const int pushes = 30;
  for (int i = 0; i < pushes; i++)
    ASSERT_EQ(gone.push(env.listener_port, "/api/park/carin", entry_body(gone, "粤B-GONE")).body, OK_REPLY);
  EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-END")).body, OK_REPLY);
  g->func->destroy(g);
  const auto begin = std::chrono::steady_clock::now();
  f.sim.release_held();
  auto got = wait_calls(s, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[2].text.find("粤B-END"), std::string::npos);
  const std::string what = "the record from 127.0.0.79 is dropped";
  zovtest::expect_counted(env.log_dir + "zov.log", {what}, pushes, begin);
  s->func->destroy(s);
}

TEST(JieLinkRecords, SlowPictureDoesNotStopNewPushes) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  f.sim.set_picture("/pic/slow.jpg", {f.in_pic, 200, "", true});
  lockgate_server *s = env.make_server(f.sim);
  EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-SLOW", "/pic/slow.jpg")).body,
            OK_REPLY);
  for (int i = 0; i < 4000 && f.sim.held_count() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(f.sim.held_count(), 1);
  // The record thread waits for the picture; the listener still takes
  // pushes and answers them.
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-" + std::to_string(i))).body,
              OK_REPLY);
  EXPECT_EQ(wait_calls(s, 0).size(), 0u);
  f.sim.release_held();
  auto got = wait_calls(s, 12);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_NE(got[0].text.find("粤B-SLOW"), std::string::npos);
  EXPECT_NE(got[11].text.find("粤B-4"), std::string::npos);
  s->func->destroy(s);
}

namespace {
// An application that keeps the record thread in its callback until the test
// lets it go. The question asked before a push is acknowledged (no record
// text yet) passes.
struct HeldCallback {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
};
HeldCallback &held_callback() {
  static HeldCallback &h = *new HeldCallback;
  return h;
}
int hold_in_callback(lockgate_server *s, vh_info *info) {
  if (info->jso_buf) {
    HeldCallback &h = held_callback();
    std::unique_lock<std::mutex> g(h.mu);
    h.entered = true;
    h.cv.notify_all();
    h.cv.wait(g, [&] { return h.released; });
  }
  return record_data(s, info);
}
}  // namespace

TEST(JieLinkRecords, FullQueueRefusesPushes) {
  auto &env = JieLinkEnv::get();
  // An address of its own: the records left in the queue find no object.
  Platform sim("127.0.0.9");
  lockgate_server *s = env.make_server(sim);
  s->func->bind_data_info(s, hold_in_callback);
  HeldCallback &h = held_callback();
  auto release = [&] {
    std::lock_guard<std::mutex> g(h.mu);
    h.released = true;
    h.cv.notify_all();
  };
  sim.push(env.listener_port, "/api/park/carin", entry_body(sim, "粤B-HELD"));
  {
    std::unique_lock<std::mutex> g(h.mu);
    // Only a guard against a hang: the record arrives in far less.
    ASSERT_TRUE(h.cv.wait_for(g, std::chrono::seconds(30), [&] { return h.entered; }));
  }
  // The record thread holds the first record, off the queue, until it is
  // let go, however long the pushes take: exactly 1000 more fit, and the
  // next is refused.
  std::string body = entry_body(sim, "粤B-Q", "/pic/none.jpg");
  int accepted = 0;
  std::string reply;
  while (accepted < 1100 && (reply = sim.push(env.listener_port, "/api/park/carin", body).body) == OK_REPLY) accepted++;
  EXPECT_EQ(reply, FAIL_REPLY);
  EXPECT_EQ(accepted, 1000);
  EXPECT_NE(env.log_text().find("record list is too much"), std::string::npos);
  release();
  s->func->destroy(s);  // waits for the record being delivered
}

namespace {
int destroy_in_callback(lockgate_server *s, vh_info *info) {
  if (!info->jso_buf) return 0;  // the question before the acknowledgement
  record_data(s, info);
  return s->func->destroy(s) == 1 ? 0 : -1;
}
}  // namespace

TEST(JieLinkRecords, ObjectDestroyedFromItsOwnCallback) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  lockgate_server *s = env.make_server(f.sim);
  s->func->bind_data_info(s, destroy_in_callback);
  f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim));
  // The object is freed once the record is through, after both callbacks.
  auto got = wait_calls(s, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].cb, "data");
  EXPECT_EQ(got[1].cb, "event");
}

// Every hop of a picture's redirects shares one time limit: a platform that
// answers each hop just within it does not hold the record thread longer.
TEST(JieLinkRecords, RedirectsShareOnePictureTimeLimit) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  for (int i = 0; i < 4; i++)
    f.sim.set_picture("/pic/hop" + std::to_string(i) + ".jpg",
                      {"", 302, f.sim.url("/pic/hop" + std::to_string(i + 1) + ".jpg"), false, 400});
  f.sim.set_picture("/pic/hop4.jpg", {f.in_pic, 200, "", false, 400});
  lockgate_server *s = env.make_server(f.sim);
  // Within the 10 s the chain (2 s in all) delivers its picture.
  f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-HOPS", "/pic/hop0.jpg"));
  auto got = wait_calls(s, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(b64url_decode(got[0].pics[0]), f.in_pic);
  // With 1 s for the picture each hop alone would still fit, the whole
  // chain does not: the record goes on without it, and the next one follows.
  env.set_timeouts(10000, 1000);
  f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-HOPS", "/pic/hop0.jpg"));
  f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-NEXT"));
  got = wait_calls(s, 6);
  env.set_timeouts(10000, 30000);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_NE(got[2].text.find("粤B-HOPS"), std::string::npos);
  EXPECT_TRUE(got[2].pics.empty());
  EXPECT_NE(got[4].text.find("粤B-NEXT"), std::string::npos);
  s->func->destroy(s);
}

namespace {
std::atomic<lockgate_server *> s_other{nullptr};
int destroy_other_in_callback(lockgate_server *s, vh_info *info) {
  if (!info->jso_buf) return 0;  // the question before the acknowledgement and the delivery
  record_data(s, info);
  lockgate_server *other = s_other.exchange(nullptr);
  return other && other->func->destroy(other) == 1 ? 0 : -1;
}
}  // namespace

// A destroy from the record thread of another, idle object frees it (the
// leak check at exit sees one that is not); a destroy from another thread
// while a record is being delivered returns after the delivery, and the
// object is freed once.
TEST(JieLinkRecords, DestroyRacingDeliveriesFreesEachObjectOnce) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  lockgate_server *s = env.make_server(f.sim);
  Platform idle_sim("127.0.0.21");
  s_other = env.make_server(idle_sim);
  s->func->bind_data_info(s, destroy_other_in_callback);
  f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim));
  ASSERT_EQ(wait_calls(s, 2).size(), 2u);
  EXPECT_EQ(s_other.load(), nullptr);
  s->func->destroy(s);

  for (int round = 0; round < 40; round++) {
    lockgate_server *r = env.make_server(f.sim);
    f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-R" + std::to_string(round)));
    std::this_thread::sleep_for(std::chrono::microseconds(round * 250));
    EXPECT_EQ(r->func->destroy(r), 1);
  }
}

namespace {

std::atomic<pid_t> s_record_tid{0};

int record_data_noting_thread(lockgate_server *s, vh_info *info) {
  if (info->jso_buf) s_record_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  return record_data(s, info);
}

// What one thread of this process has used so far: the times it went to
// sleep and was woken, and its CPU time.
struct ThreadUse {
  uint64_t wakes = 0;
  int64_t cpu_ns = 0;
};

bool thread_use(pid_t tid, ThreadUse *out) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  bool found = false;
  for (std::string line; std::getline(status, line);) {
    const std::string key = "voluntary_ctxt_switches:";
    if (line.rfind(key, 0) == 0) {
      out->wakes = std::stoull(line.substr(key.size()));
      found = true;
    }
  }
  // Linux's clock of one thread of the calling process (CPUCLOCK_SCHED,
  // per thread), as pthread_getcpuclockid would give it.
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (!found || clock_gettime(clock, &ts) != 0) return false;
  out->cpu_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

}  // namespace

// Once records have come and gone, the record thread of an idle site sleeps
// until the next one: over seconds of idleness it wakes and spends far less
// than a thread that looks at an empty queue every millisecond (measured
// beside it, on this machine as it is now), and the next push is still
// handed over.
TEST(JieLinkRecords, IdleRecordThreadSleepsUntilTheNextPush) {
  auto &env = JieLinkEnv::get();
  Fixture f;
  lockgate_server *s = env.make_server(f.sim);
  s->func->bind_data_info(s, record_data_noting_thread);
  EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-I1")).body, OK_REPLY);
  ASSERT_EQ(wait_calls(s, 2).size(), 2u);
  const pid_t tid = s_record_tid.load();
  ASSERT_GT(tid, 0);

  // The thread the module had before: an empty queue looked at under its
  // lock every millisecond.
  std::atomic<bool> stop{false};
  std::atomic<pid_t> poller_tid{0};
  std::thread poller([&] {
    poller_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    std::mutex m;
    std::vector<int> queue;
    for (int i = 0; i < 600000 && !stop.load(); i++) {
      {
        std::lock_guard<std::mutex> g(m);
        if (!queue.empty()) break;
      }
      os_sleep(1);
    }
  });
  ASSERT_TRUE(zovtest::wait_until([&] { return poller_tid.load() != 0; }, std::chrono::seconds(20)));
  ThreadUse idle_before, idle_after, poll_before, poll_after;
  // Measured from the moment the record thread has ended its work on the
  // first record (on a busy machine it may still be settling it when the
  // callbacks have come): a tenth of a second without a cycle spent.
  ASSERT_TRUE(thread_use(tid, &idle_before));
  ASSERT_TRUE(zovtest::wait_until(
      [&] {
        ThreadUse before = idle_before;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!thread_use(tid, &idle_before)) return false;
        return idle_before.cpu_ns == before.cpu_ns;
      },
      std::chrono::seconds(20)));
  ASSERT_TRUE(thread_use(poller_tid.load(), &poll_before));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(thread_use(tid, &idle_after));
  ASSERT_TRUE(thread_use(poller_tid.load(), &poll_after));
  stop.store(true);
  poller.join();
  const uint64_t idle_wakes = idle_after.wakes - idle_before.wakes, poll_wakes = poll_after.wakes - poll_before.wakes;
  const int64_t idle_cpu = idle_after.cpu_ns - idle_before.cpu_ns, poll_cpu = poll_after.cpu_ns - poll_before.cpu_ns;
  EXPECT_LT(idle_wakes * 10, poll_wakes) << idle_wakes << " wakes idle, " << poll_wakes << " polling";
  EXPECT_LT(idle_cpu * 10, poll_cpu) << idle_cpu << " ns idle, " << poll_cpu << " ns polling";

  EXPECT_EQ(f.sim.push(env.listener_port, "/api/park/carin", entry_body(f.sim, "粤B-I2")).body, OK_REPLY);
  auto got = wait_calls(s, 4);
  ASSERT_EQ(got.size(), 4u);
  json_object *rec = parse(got[2].text);
  EXPECT_EQ(field(rec, "plate_number"), "粤B-I2");
  json_object_put(rec);
  s->func->destroy(s);
}
