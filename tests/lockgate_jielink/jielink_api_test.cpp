/*
 * Drives the plugin's function table against a simulated platform and checks what is sent, what
 * comes back and what is logged. A typical test sets the platform's replies, builds a server
 * object for it through the shared JieLinkEnv, calls the table and reads the recorded requests.
 * Device list and gate calls sign in first and then send a signed request, while device states
 * come from pushes to the plugin's listener. The environment, its log and its timeouts last for
 * the whole process, so changed timeouts must be put back and log searches also see the lines of
 * earlier tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "jielink_env.h"
#include "support/wait.h"

using jielinksim::Platform;

namespace {

// The caller owns the returned object and releases it with json_object_put. Text that is not JSON
// gives null.
json_object *parse(const std::string &text) {
  return json_tokener_parse(text.c_str());
}

// A null result becomes a visible marker, because building a std::string from a null pointer is
// undefined.
std::string field(json_object *o, const char *key) {
  const char *v = json_object_get_field_string(o, key);
  return v ? v : "<missing>";
}

}  // namespace

TEST(JieLinkObjects, InitOnceSharedTableAndDestroy) {
  auto &env = JieLinkEnv::get();
  EXPECT_EQ(env.init(), 1);  // already started by the environment
  EXPECT_NE(env.log_text().find("has init_lockgate_lib"), std::string::npos);
  lockgate_server *a = env.create();
  lockgate_server *b = env.create();
  EXPECT_EQ(a->used, 1);
  // The objects share one function table, which is why calls through a's table below can be given
  // b, a stranger or null.
  EXPECT_EQ(a->func, b->func);
  // No address or account has been set on the object yet, so this login cannot depend on a
  // platform's answer.
  EXPECT_EQ(a->func->login(a), 1);
  EXPECT_EQ(a->login_state, 1);
  EXPECT_EQ(a->func->logout(a), 1);
  EXPECT_EQ(a->login_state, 0);
  EXPECT_EQ(a->func->bind_on_event(a, nullptr), 0);
  EXPECT_EQ(a->func->login(nullptr), 0);
  EXPECT_EQ(a->func->destroy(b), 1);

  // An object the plugin did not make is left alone.
  lockgate_server stranger{};
  // The address is filled in only so that the log line about the unknown object can be recognised.
  snprintf(stranger.ip, sizeof stranger.ip, "10.1.2.3");
  stranger.port = 8080;
  EXPECT_EQ(a->func->destroy(&stranger), 0);
  EXPECT_NE(env.log_text().find("err !find_server ip:10.1.2.3, port:8080"), std::string::npos);
  // Destroyed last, since the calls above go through a->func.
  EXPECT_EQ(a->func->destroy(a), 1);
}

TEST(JieLinkApi, DeviceListIsSignedAndPassedOn) {
  auto &env = JieLinkEnv::get();
  Platform sim;
  sim.set_devices(R"([{"deviceId":"d1","deviceName":"东门入口","deviceType":22}])");
  lockgate_server *s = env.make_server(sim);
  json_object *out = json_object_new_object();
  http_code code{};
  ASSERT_EQ(s->func->get_devlist(s, out, &code), 1);
  EXPECT_STREQ(code.code, "0");
  json_object *devices = nullptr;
  // devices is borrowed from out and stays valid only until out is released below.
  ASSERT_TRUE(json_object_object_get_ex(out, "devices", &devices));
  ASSERT_EQ(json_object_array_length(devices), 1u);
  EXPECT_EQ(field(json_object_array_get_idx(devices, 0), "deviceName"), "东门入口");
  json_object_put(out);

  auto reqs = sim.requests();
  // One call makes two requests, the sign-in that fetches the key and then the signed request
  // itself. Logging in during make_server adds none.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/internal/sign");
  json_object *body = parse(reqs[0].body);
  EXPECT_EQ(field(body, "userName"), "admin");
  EXPECT_EQ(field(body, "password"), "secret-pass");
  json_object_put(body);
  EXPECT_EQ(reqs[1].path, "/api/base/devices");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_TRUE(reqs[1].signed_ok);
  EXPECT_EQ(reqs[1].headers["Content-Type"], "application/json;charset=utf-8");

  // Neither the password nor the signing key reaches the log, also when a
  // call fails.
  sim.set_devices_reply(R"({"code":"500","msg":"busy"})");
  out = json_object_new_object();
  EXPECT_EQ(s->func->get_devlist(s, out, &code), 0);
  json_object_put(out);
  // The log is read after both the successful and the failed call, so one search covers the two.
  std::string log = env.log_text();
  EXPECT_EQ(log.find("secret-pass"), std::string::npos);
  EXPECT_EQ(log.find("sim-signing-key"), std::string::npos);
  s->func->destroy(s);
}

// The first piece of 3 bytes or more of `secret` found in `text`.
std::string first_piece_of(const std::string &text, const std::string &secret) {
  // Tries short pieces before long ones: for "abcd" it looks for "abc", "bcd" and then "abcd". A
  // secret of fewer than 3 bytes gives an empty result, the same as no match.
  for (size_t len = 3; len <= secret.size(); len++)
    for (size_t at = 0; at + len <= secret.size(); at++)
      if (text.find(secret.substr(at, len)) != std::string::npos) return secret.substr(at, len);
  return {};
}

// A refusal whose msg repeats the password, at each call that logs one: the
// sign-in repeating its request (the password JSON-escaped there), the
// device list repeating it whole, the gate command cut short. The lines are
// logged with no piece of 3 bytes or more of it, and the msg handed on
// holds none either.
TEST(JieLinkApi, PasswordEchoedInARefusalNeverLogged) {
  auto &env = JieLinkEnv::get();
  // The slash and the quote are spelled differently once JSON-escaped, and the percent sign would
  // act as a conversion if the text were ever used as a printf format.
  const std::string pw = "Qz7/K\"x9%Wv#3";
  json_object *request = json_object_new_object();
  json_object_object_add(request, "userName", json_object_new_string("admin"));
  json_object_object_add(request, "password", json_object_new_string(pw.c_str()));
  // The text belongs to the json object, so it is copied before the object is released.
  const std::string escaped_request = json_object_to_json_string(request);
  json_object_put(request);
  const std::string pw_json = "Qz7\\/K\\\"x9%Wv#3";
  // Confirms that json-c really escapes the password as written by hand above. Otherwise the last
  // search for pw_json could pass without testing anything.
  ASSERT_NE(escaped_request.find(pw_json), std::string::npos) << escaped_request;
  // Building the reply with json-c escapes the message correctly, so the plugin gets back exactly
  // msg after parsing, including the backslashes already in escaped_request.
  auto reply = [](const char *code, const std::string &msg) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "code", json_object_new_string(code));
    json_object_object_add(o, "msg", json_object_new_string(msg.c_str()));
    std::string text = json_object_to_json_string(o);
    json_object_put(o);
    return text;
  };
  struct {
    // Text unique to the case, used to find its line in the shared log.
    const char *marker;
    std::function<void(Platform &)> set;
    // Chooses the call to make: control_lockgate when true, get_devlist otherwise.
    bool gate;
  } cases[] = {
      {"case-sign", [&](Platform &p) { p.set_sign_reply(reply("1001", "case-sign bad password " + escaped_request)); },
       false},
      {"case-devices", [&](Platform &p) { p.set_devices_reply(reply("500", "case-devices bad password " + pw)); },
       false},
      {"case-gate", [&](Platform &p) { p.set_opengate_reply("403", "case-gate '" + pw.substr(0, 8) + "' refused"); },
       true},
      // Only what is logged or handed on is masked: the password across the
      // cut of the field handed on and of the log line, and a long text
      // after them.
      {"case-long",
       [&](Platform &p) {
         // The prefix is 10 + 45 = 55 bytes, so the 13-byte password fills bytes 55 to 67 and
         // straddles the cut at 62 of the message handed on.
         std::string msg = "case-long " + std::string(45, 'a') + pw;
         // The message is 68 bytes long here, so 200 - 4 - 68 = 128 filler bytes bring it to 196
         // and the second copy straddles byte 200. The third copy follows 8 MiB of filler.
         msg += std::string(200 - 4 - msg.size() % 200, 'b') + pw + std::string(8 << 20, 'c') + pw;
         p.set_opengate_reply("403", msg);
       },
       true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.marker);
    Platform sim;
    // The platform knows this password, so in the device and gate cases the sign-in succeeds and
    // the refusal comes from the later request.
    sim.set_account("admin", pw, "app-001", "sim-signing-key");
    c.set(sim);
    lockgate_server *s = env.make_server(sim, {1, 1, 1, 1, 0}, "admin", pw.c_str());
    // A refusal line is written once a second at most, with the text of
    // the second's first: a second of its own for each.
    const time_t began = time(nullptr);
    while (time(nullptr) == began) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    http_code code{};
    if (c.gate) {
      EXPECT_EQ(s->func->control_lockgate(s, nullptr, "gate-7", 2, &code), 0);
    } else {
      json_object *out = json_object_new_object();
      EXPECT_EQ(s->func->get_devlist(s, out, &code), 0);
      json_object_put(out);
    }
    EXPECT_EQ(first_piece_of(code.msg, pw), "") << code.msg;
    // The line must be in the log before the final searches, or finding no password would prove
    // nothing about it.
    EXPECT_TRUE(zovtest::wait_until([&] { return env.log_text().find(c.marker) != std::string::npos; },
                                    std::chrono::seconds(10)));
    s->func->destroy(s);
  }
  // Read once after the loop, so it covers every case, with the plain and the escaped spelling
  // searched separately.
  const std::string log = env.log_text();
  EXPECT_EQ(first_piece_of(log, pw), "") << log;
  EXPECT_EQ(first_piece_of(log, pw_json), "") << log;
}

TEST(JieLinkApi, ReplyCodesAndKeyReplies) {
  auto &env = JieLinkEnv::get();
  struct {
    const char *name;
    const char *sign_reply;     // "" : the normal one
    const char *devices_reply;  // "" : the normal one
    int result;
    // Stays empty when the sign-in fails: the 1001 of a refused key is not passed on to the
    // caller.
    const char *code;
    // Filled only on a refusal; the "ok" of a successful reply is dropped. The long case sends 70
    // digits and keeps 62.
    const char *msg;
  } cases[] = {
      {"code 0", "", R"({"code":"0","msg":"ok","data":{"devices":[]}})", 1, "0", ""},
      {"only the first character counts", "", R"({"code":"01","msg":"ok","data":{"devices":[]}})", 1, "01", ""},
      {"numeric code 1", "", R"({"code":1,"msg":"no","data":{"devices":[]}})", 0, "1", "no"},
      {"refused with a message", "", R"({"code":"E42","msg":"park closed"})", 0, "E42", "park closed"},
      {"no devices array", "", R"({"code":"0","msg":"ok","data":{}})", 0, "0", ""},
      {"long message cut to 62", "",
       R"({"code":"9","msg":"0123456789012345678901234567890123456789012345678901234567890123456789"})", 0, "9",
       "01234567890123456789012345678901234567890123456789012345678901"},
      {"two keys", R"({"code":"0","data":[{"appId":"a","key":"k"},{"appId":"b","key":"l"}]})", "", 0, "", ""},
      {"key refused", R"({"code":"1001","msg":"bad user"})", "", 0, "", ""},
      {"no key", R"({"code":"0","data":[{"appId":"a"}]})", "", 0, "", ""},
      {"key reply not JSON", "<html>", "", 0, "", ""},
  };
  // Success needs both a code that begins with 0 and a devices array: "01" passes, while code "0"
  // with empty data returns 0.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Platform sim;
    sim.set_sign_reply(c.sign_reply);
    sim.set_devices_reply(c.devices_reply);
    lockgate_server *s = env.make_server(sim);
    json_object *out = json_object_new_object();
    http_code code{};
    EXPECT_EQ(s->func->get_devlist(s, out, &code), c.result);
    EXPECT_STREQ(code.code, c.code);
    EXPECT_STREQ(code.msg, c.msg);
    json_object_put(out);
    s->func->destroy(s);
  }
  // Left by the case with two keys, where the sign-in must hold exactly one entry.
  EXPECT_NE(JieLinkEnv::get().log_text().find("json_object_array_length length[2]!= 1"), std::string::npos);
}

TEST(JieLinkApi, GateCommandBodyAndSignature) {
  auto &env = JieLinkEnv::get();
  Platform sim;
  lockgate_server *s = env.make_server(sim);
  http_code code{};
  // With a null park id the body leaves parkId out instead of sending it empty, as the exact
  // comparison below shows.
  ASSERT_EQ(s->func->control_lockgate(s, nullptr, "gate-7", 2, &code), 1);
  ASSERT_EQ(s->func->control_lockgate(s, "park-1", "gate-8", 1, &code), 1);
  auto reqs = sim.requests();
  // Two commands make four requests, because the key is fetched anew for each; the commands are
  // therefore at 1 and 3.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].path, "/api/park/opengate");
  EXPECT_TRUE(reqs[1].signed_ok);
  EXPECT_EQ(reqs[1].body, R"({ "deviceId": "gate-7", "openModel": 2 })");
  EXPECT_TRUE(reqs[3].signed_ok);
  EXPECT_EQ(reqs[3].body, R"({ "parkId": "park-1", "deviceId": "gate-8", "openModel": 1 })");

  sim.set_opengate_reply("GATE_OFFLINE", "设备离线");
  http_code refused{};
  EXPECT_EQ(s->func->control_lockgate(s, nullptr, "gate-7", 2, &refused), 0);
  EXPECT_STREQ(refused.code, "GATE_OFFLINE");
  EXPECT_STREQ(refused.msg, "设备离线");
  // The refusal set above is still in force, so these two calls mainly show that a null device id
  // and a null code are survived.
  EXPECT_EQ(s->func->control_lockgate(s, nullptr, nullptr, 2, &refused), 0);
  EXPECT_EQ(s->func->control_lockgate(s, nullptr, "gate-7", 2, nullptr), 0);

  // A wrong password never gets as far as the gate.
  lockgate_server *wrong = env.make_server(sim, {1, 1, 1, 1, 0}, "admin", "not-the-password");
  // Drops the requests made so far, so the count below belongs to the wrong password alone.
  sim.clear_requests();
  EXPECT_EQ(wrong->func->control_lockgate(wrong, nullptr, "gate-7", 2, &refused), 0);
  ASSERT_EQ(sim.requests().size(), 1u);
  EXPECT_EQ(sim.requests()[0].path, "/api/internal/sign");
  s->func->destroy(s);
  wrong->func->destroy(wrong);
}

TEST(JieLinkApi, UnreachableSlowOrGarbagePlatformFailsInBoundedTime) {
  auto &env = JieLinkEnv::get();
  // Short limits, which the slow platform's 3000 ms delay is meant to exceed.
  env.set_timeouts(300, 800);
  Platform slow, garbage;
  slow.set_delay_ms(3000);
  garbage.set_garbage("\x89PNG\r\n\x1a\n not json at all");
  lockgate_server down_server = {};
  struct {
    const char *name;
    std::string ip;
    int port;
  } cases[] = {
      {"down", "127.0.0.1", zovtest::listen_port()},
      {"slow", slow.ip(), slow.port()},
      {"garbage", garbage.ip(), garbage.port()},
  };
  (void)down_server;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand rather than with make_server, because the down case has no Platform to pass.
    lockgate_server *s = env.create();
    snprintf(s->ip, sizeof s->ip, "%s", c.ip.c_str());
    s->port = static_cast<uint16_t>(c.port);
    s->func->login(s);
    auto start = std::chrono::steady_clock::now();
    json_object *out = json_object_new_object();
    http_code code{};
    EXPECT_EQ(s->func->get_devlist(s, out, &code), 0);
    EXPECT_EQ(s->func->control_lockgate(s, nullptr, "gate", 1, &code), 0);
    json_object_put(out);
    // Generous bound: two calls of at most two requests each.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    s->func->destroy(s);
  }
  // The environment is shared, so later tests need the long limits back. The loop uses only EXPECT
  // checks, which do not return early, so this line is reached after a failed one.
  env.set_timeouts(10000, 30000);
}

TEST(JieLinkApi, DeviceStateFromTheLastPush) {
  auto &env = JieLinkEnv::get();
  Platform sim;
  lockgate_server *s = env.make_server(sim);
  // An unknown guid is still a success with zeros, so the lambda expects 1 for every guid. The
  // plain format has no spaces and allows an exact comparison.
  auto state = [&](const char *guid) {
    json_object *o = json_object_new_object();
    EXPECT_EQ(s->func->get_dev_state(s, guid, o, nullptr), 1);
    std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
    json_object_put(o);
    return text;
  };
  auto expect = [&](const char *guid, int st, int type, int io) {
    return std::string("{\"server_id\":\"") + s->id + "\",\"guid\":\"" + guid +
           "\",\"device_status\":" + std::to_string(st) + ",\"device_type\":" + std::to_string(type) +
           ",\"deviceio_type\":" + std::to_string(io) + "}";
  };
  EXPECT_EQ(state("never-seen"), expect("never-seen", 0, 0, 0));

  auto r = sim.push(env.listener_port, "/api/park/equipmentstatus",
                    R"([{"deviceType":22,"deviceGuid":"g-open","deviceStatus":"03","deviceIoType":1},
                        {"deviceType":21,"deviceGuid":"g-camera","deviceStatus":"02","deviceIoType":1},
                        {"deviceType":22,"deviceGuid":"g-odd","deviceStatus":"05","deviceIoType":2},
                        {"deviceType":22,"deviceGuid":"g-offline","deviceStatus":"52"},
                        {"deviceGuid":"g-untyped","deviceStatus":"01"}])");
  EXPECT_EQ(r.body, R"({"code":0, "msg":""})");
  // A kept entry has its status translated: "03" gives 3, "02" gives 1 further down, and "52"
  // gives 0.
  EXPECT_EQ(state("g-open"), expect("g-open", 3, 22, 1));
  // Type 21 is not kept, so even the type reads 0.
  EXPECT_EQ(state("g-camera"), expect("g-camera", 0, 0, 0));
  // Status "05" drops the whole entry; the type and io type it sent are not reported either.
  EXPECT_EQ(state("g-odd"), expect("g-odd", 0, 0, 0));
  // This entry is kept, and its absent deviceIoType is reported as -1, which sets it apart from
  // the 0 of an unknown guid.
  EXPECT_EQ(state("g-offline"), expect("g-offline", 0, 22, -1));
  EXPECT_EQ(state("g-untyped"), expect("g-untyped", 0, 0, 0));

  // A push that is no array is refused and keeps the last one.
  r = sim.push(env.listener_port, "/api/park/equipmentstatus", R"({"deviceGuid":"g-open"})");
  EXPECT_NE(r.body.find("SYSTEM_ERROR"), std::string::npos);
  EXPECT_EQ(state("g-open"), expect("g-open", 3, 22, 1));

  // A new push replaces the old one.
  sim.push(env.listener_port, "/api/park/equipmentstatus",
           R"([{"deviceType":22,"deviceGuid":"g-new","deviceStatus":"02","deviceIoType":2}])");
  // The new push replaces the whole table, so a device it does not list reads as never seen.
  EXPECT_EQ(state("g-open"), expect("g-open", 0, 0, 0));
  EXPECT_EQ(state("g-new"), expect("g-new", 1, 22, 2));
  EXPECT_EQ(s->func->get_dev_state(s, nullptr, nullptr, nullptr), 0);
  s->func->destroy(s);
}
