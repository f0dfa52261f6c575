// The general and alarm-queue links over a recording message-queue double,
// the confirmation listener, and the three callbacks.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "mgr_fixture.h"
#include "svr_manager_alarm_spool.h"
#include "svr_manager_outbox.h"

using namespace mgrtest;

namespace {

// The type is handed to both set_lib and create_mq, the name only to set_lib, so this entry shows
// up in the recorder as "set_lib(1,zovrabbit)" and "create_mq(1)".
const char *k_libs = R"({"mq_libs":{"type":1,"name":"zovrabbit"}})";
// The exchange name and the weather queue name end up as exchange_name and routing_key of the
// producer spec. The password is a word that occurs nowhere else in the setting, so a search of
// the log for it is meaningful.
const char *k_mq = R"({"ip":"127.0.0.1","port":5672,"username":"guest","password":"secret","is_reconnect":1,)"
                   R"("weather_station_queue_name":"weather","rabbit_exchange_name":"events"})";

// Compares whole entries, so the wanted text must carry the handles and results as the double
// writes them, for example "destroy(100)".
bool has(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// rfind with position 0 can match at the start only, which makes this a starts-with test: an entry
// that merely contains the prefix further on is not counted.
int count_prefix(const std::vector<std::string> &v, const std::string &p) {
  return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const std::string &s) { return s.rfind(p, 0) == 0; }));
}

// Starts a link from settings in the test's own directory and waits until its thread has ended, so
// that the tests read a recorder that the link no longer changes. An ASSERT that fails inside a
// helper leaves that helper only; the test body goes on.
class LinksTest : public MgrTest {
 protected:
  // The two setting files must be written before this call. The start answers 1 even when the
  // settings are then refused, so a test has to look at the log or the recorder for the outcome.
  void start_general() {
    ASSERT_EQ(svr_manager_start_mq_thread(), 1);
    wait_links();
  }
  // The argument is pasted in as a raw JSON value, not as a quoted text, so a caller can also pass
  // 7 or null to get an alarm_queue of the wrong kind.
  void start_alarm(const std::string &queue) {
    write("alarm_config.json", R"({"hosts":[],"alarm_queue":)" + queue + "}");
    ASSERT_EQ(svr_manager_start_alarm_thread(), 1);
    wait_links();
  }
  // Fills the client function slots and the login handle directly. Calling it again in the same
  // test switches the platform between logged in (1) and logged out (0).
  void login(int32_t standing) {
    // A lambda without captures converts to the plain function pointer the slot takes; that is why
    // it reaches its state through rec() and repeats the handle 0x5000 as a literal.
    g_client_is_login.store([](intptr_t fd, void *) -> int { return fd == 0x5000 ? rec().is_login : 0; });
    g_client_broadcast.store([](intptr_t fd, int type, const void *data, int len) -> int {
      std::lock_guard<std::mutex> g(rec().m);
      rec().broadcasts.emplace_back(type, std::string(static_cast<const char *>(data), len));
      return fd == 0x5000;
    });
    // Set before the handle is stored, so whoever sees the new handle also gets the standing meant
    // for it.
    rec().is_login = standing;
    s_login_midware_fd.store(0x5000);
  }
};

}  // namespace

TEST_F(LinksTest, GeneralLinkFromItsFiles) {
  write("libs_config.json", k_libs);
  write("mq_config.json", k_mq);
  start_general();
  auto mq = rec().mq_snapshot();
  // The whole list is compared, so the order of the calls and the absence of further ones are
  // checked too. Handles come from one counter: the connection gets 100, the producer 101.
  EXPECT_EQ(mq, (std::vector<std::string>{"set_lib(1,zovrabbit)", "create_mq(1)=100", "connect(100)",
                                          R"(producer(100,{"exchange_name":"events","routing_key":"weather"})=101)"}));
  const mq_conn_info &c = rec().last_conn;
  EXPECT_STREQ(c.ip, "127.0.0.1");
  EXPECT_EQ(c.port, 5672);
  EXPECT_EQ(c.is_reconnect, 1);
  EXPECT_STREQ(c.username, "guest");
  EXPECT_STREQ(c.password, "secret");
  EXPECT_EQ(log_text().find("secret"), std::string::npos);

  // The callback sends exactly the given bytes on the general producer.
  const char picture_record[] = "{\"a\":1}\0tail";
  // Seven bytes of JSON, the zero and "tail" make 12, so the length reaches past the embedded zero
  // and stops before the literal's own terminator. A callback that treated the data as a C string
  // would send 7.
  EXPECT_EQ(SendMQFunc(1, picture_record, 12, 0), 1);
  EXPECT_EQ(SendMQFunc(1, "door", 4, 7), 1);
  // An ASSERT, because the two lines below index into the vector.
  ASSERT_EQ(rec().sent.size(), 2u);
  EXPECT_EQ(rec().sent[0], std::make_pair(intptr_t{101}, std::string(picture_record, 12)));
  EXPECT_EQ(rec().sent[1], std::make_pair(intptr_t{101}, std::string("door")));
  // Kept is what the module is told; the broker's refusal comes later, is
  // logged, and the text is offered again.
  rec().send_result = 0;
  EXPECT_EQ(SendMQFunc(1, "x", 1, 0), 1);
  // The double answers a posted text from a thread of its own, so the log line may come after
  // SendMQFunc has returned. The wait is bounded to 1000 rounds of 2 ms, about two seconds.
  for (int i = 0; i < 1000 && !log_has("mq_producer_send() failed"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(log_has("mq_producer_send() failed"));
}

// Without libs_config.json or without the key mq_libs the site has no
// queue: texts are not kept. A queue setting that is there but cannot be used is refused
// at error level and the texts are kept until it is mended; a list of one
// entry, the shape of the other *_libs keys, is taken.
TEST_F(LinksTest, GeneralLinkFailures) {
  // kOff is a site without a queue: no error line, and texts are turned away with -1. kRefused
  // logs an error and keeps the texts in the spool. kUp goes on to create the connection.
  enum outcome { kOff, kRefused, kUp };
  struct row {
    const char *name;
    const char *libs;
    const char *mq;
    const char *log;
    outcome what;
  };
  // A nullptr for libs or mq leaves that file unwritten, and log is a fragment that must occur in
  // the row's part of the log. The third row is invalid JSON because its outer closing brace is
  // left out.
  const row rows[] = {
      {"no libs file", nullptr, k_mq, "is_error(jso_lib)", kOff},
      {"no mq_libs", R"({"alarm_libs":[]})", k_mq, "is_error(json_lib)", kOff},
      {"a libs file that is no JSON", R"({"mq_libs":{"type":1,"name":"zovrabbit"})", k_mq,
       "libs_config.json cannot be read as JSON: no general link", kRefused},
      {"an empty entry", R"({"mq_libs":{}})", k_mq, "mq_libs refused: it names no library and no type", kRefused},
      {"an empty list", R"({"mq_libs":[]})", k_mq,
       "mq_libs refused: it is [], expected an object (\"type\" and \"name\") or a list of one", kRefused},
      {"a list of two", R"({"mq_libs":[{"type":1,"name":"zovrabbit"},{"type":1,"name":"zovrabbit"}]})", k_mq,
       "mq_libs refused: it is [{", kRefused},
      {"a text", R"({"mq_libs":"zovrabbit"})", k_mq, "mq_libs refused: it is \"zovrabbit\"", kRefused},
      // Only a missing key is a site without a queue.
      {"null", R"({"mq_libs":null})", k_mq, "mq_libs refused: it is null", kRefused},
      {"a libs file that is a list", R"([{"mq_libs":{"type":1,"name":"zovrabbit"}}])", k_mq,
       "libs_config.json refused: it is [{", kRefused},
      {"a list of one", R"({"mq_libs":[{"type":1,"name":"zovrabbit"}]})", k_mq, "general link to 127.0.0.1:5672 stands",
       kUp},
      {"no mq file", k_libs, nullptr, "mq_config.json is missing while mq_libs names a queue", kRefused},
      {"an mq file that is no JSON", k_libs, "{\"ip\":", "mq_config.json cannot be read as JSON", kRefused},
      {"no ip", k_libs, R"({"port":1,"username":"u","password":"p","is_reconnect":1})",
       "mq_config.json refused: ip == NULL", kRefused},
      {"no user", k_libs, R"({"ip":"h","port":1,"password":"p","is_reconnect":1})", "username == NULL", kRefused},
      {"no password", k_libs, R"({"ip":"h","port":1,"username":"u","is_reconnect":1})", "password == NULL", kRefused},
      {"no port", k_libs, R"({"ip":"h","username":"u","password":"p","is_reconnect":1})",
       "mq_config.json refused: port is missing, expected a port number", kRefused},
      {"a null port", k_libs, R"({"ip":"h","port":null,"username":"u","password":"p","is_reconnect":1})",
       "mq_config.json refused: port is null, expected a port number", kRefused},
      {"no reconnect flag", k_libs, R"({"ip":"h","port":1,"username":"u","password":"p"})",
       "mq_config.json refused: is_reconnect is missing, expected a number (1: link again when it drops, 0: not)",
       kRefused},
      {"a boolean reconnect flag", k_libs, R"({"ip":"h","port":1,"username":"u","password":"p","is_reconnect":true})",
       "mq_config.json refused: is_reconnect is true, expected a number", kRefused},
      {"a reconnect flag of -1", k_libs, R"({"ip":"h","port":1,"username":"u","password":"p","is_reconnect":-1})",
       "mq_config.json refused: is_reconnect is -1, expected a number", kRefused},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    svr_manager_reset_links_for_test();
    rec().mq_calls.clear();
    rec().sent.clear();
    // With an error_code, remove reports a failure there instead of throwing, and a file that does
    // not exist is no error, which is the case in the first row.
    std::error_code ec;
    fs::remove(dir_ / "libs_config.json", ec);
    fs::remove(dir_ / "mq_config.json", ec);
    // The spool file outlives a reset of the links. Left in place, the texts kept by a refused row
    // would be added to the next row's count of waiting texts.
    fs::remove(dir_ / "mq_spool.bin", ec);
    // The log keeps growing over the rows. This offset cuts out the lines of the current row,
    // without which the check that no error was logged would trip over earlier rows.
    const size_t from = log_text().size();
    if (r.libs) write("libs_config.json", r.libs);
    if (r.mq) write("mq_config.json", r.mq);
    ASSERT_EQ(svr_manager_start_mq_thread(), 1);
    // Settled when the start returns, before any module starts: a module's
    // first text is kept at once, or the site is known to have no queue.
    EXPECT_EQ(SendMQFunc(1, nullptr, 5, 0), 1);
    if (r.what != kOff) {
      EXPECT_EQ(SendMQFunc(1, "first", 5, 0), 1);
    }
    wait_links();
    const std::string log = log_text().substr(from);
    EXPECT_NE(log.find(r.log), std::string::npos) << log;
    // Checked in both directions: a refused row must have an error line, and a row that is off or
    // up must have none.
    EXPECT_EQ(log.find("[error] ") != std::string::npos, r.what == kRefused) << log;
    EXPECT_EQ(count_prefix(rec().mq_snapshot(), "create_mq"), r.what == kUp ? 1 : 0);
    if (r.what == kOff) {
      // No spool will ever keep a text: the sender goes on without it.
      EXPECT_EQ(SendMQFunc(1, "x", 1, 0), -1);
    } else {
      // Kept: sent now, or in the spool for the start that has the setting
      // mended.
      EXPECT_EQ(SendMQFunc(1, "x", 1, 0), 1);
      if (r.what == kRefused) {
        // The two are "first", sent before the link thread had ended, and the "x" above. The call
        // with a null text was only a question and adds nothing.
        EXPECT_EQ(svr_outbox_waiting(), 2u);
        EXPECT_TRUE(rec().sent.empty());
      }
    }
    // A null text asks whether the sender may go on. The answer is 1 in the kOff rows as well,
    // although a real text gets -1 there.
    EXPECT_EQ(SendMQFunc(1, nullptr, 1, 0), 1);
  }
}

// After a minute of tries every second the link keeps trying every 10 s
// (logged once) until the broker answers.
TEST_F(LinksTest, GeneralLinkKeepsTryingAtASlowerPaceAfterSixtyTries) {
  write("libs_config.json", k_libs);
  write("mq_config.json", k_mq);
  // The double refuses calls 1 to 75 and accepts call 76. One pause follows each refusal: 60 of
  // 1000 ms, then 15 of 10000 ms, together 75.
  rec().connect_failures = 75;
  start_general();
  EXPECT_EQ(rec().connect_calls, 76);
  EXPECT_EQ(rec().sleeps, 60);
  EXPECT_EQ(rec().slow_sleeps, 15);
  std::string log = log_text();
  EXPECT_NE(log.find("mq_connection_create() failed, will retry"), std::string::npos);
  // The newline matters: it tells the line that ends after "failed" from the one that goes on with
  // ", will retry".
  EXPECT_NE(log.find("mq_connection_create() failed\n"), std::string::npos);
  const std::string slow = "trying every 10000 ms from now on";
  ASSERT_NE(log.find(slow), std::string::npos) << log;
  // The first and the last occurrence are at the same place only if there is exactly one.
  EXPECT_EQ(log.find(slow), log.rfind(slow)) << "the slower pace is logged once";
  auto mq = rec().mq_snapshot();
  // The retries all use the handle created at the start. Neither the change of pace nor the 75
  // refusals give it up, and the producer is made once, after the connection stands.
  EXPECT_FALSE(has(mq, "destroy(100)"));
  EXPECT_EQ(count_prefix(mq, "producer"), 1);
  EXPECT_EQ(SendMQFunc(1, "x", 1, 0), 1);
  EXPECT_EQ(rec().sent.size(), 1u);
}

// Two starts in one test without a reset between them; the second is possible because
// start_general waits for the first thread to end. The settings stay the same and only the
// double's answers change.
TEST_F(LinksTest, GeneralLinkBackEndAndProducerFailures) {
  write("libs_config.json", R"({"mq_libs":{"type":3,"name":"zovkafka"}})");
  write("mq_config.json", k_mq);
  rec().set_lib_result = 0;
  start_general();
  EXPECT_TRUE(log_has("mq_set_lib() failed lib_name:zovkafka"));
  // A refused back end stops the link before it creates anything. No handle is used up by this
  // start, which is why the next one gets 100 for its connection.
  EXPECT_EQ(count_prefix(rec().mq_snapshot(), "create_mq"), 0);

  rec().set_lib_result = 1;
  rec().producer_fails = true;
  start_general();
  EXPECT_TRUE(log_has("mq_producer_create() failed"));
  // Without a producer the connection is of no use, so the link destroys the one it had already
  // opened.
  EXPECT_TRUE(has(rec().mq_snapshot(), "destroy(100)"));
}

// A message-queue library the real layer refuses or does not have is named
// at error level, by the layer and by the link with what becomes of the
// texts; they are kept meanwhile. An entry that lacks its name or its type
// is such a name too, not a site without a queue.
TEST_F(LinksTest, RefusedLibraryNameIsNamedAtErrorLevel) {
  // Takes the double away, so these rows run against the real layer and its own check of library
  // names. SetUp installs the double again for the next test.
  svr_manager_set_mq_ops(nullptr);
  struct row {
    const char *what;
    std::string entry;       // mq_libs
    const char *layer_says;  // nullptr: the link alone names it
    const char *link_says;
  } rows[] = {
      {"a path", R"({"type":1,"name":"./libzovrabbit.so"})", "is not a library name", "lib_name:./libzovrabbit.so"},
      {"a name with ..", R"({"type":1,"name":"..zovrabbit"})", "is not a library name", "lib_name:..zovrabbit"},
      {"a folder up", R"({"type":1,"name":"../zovrabbit"})", "is not a library name", "lib_name:../zovrabbit"},
      {"a library there is none of", R"({"type":1,"name":"zovkafka"})", "no message-queue back end libzovkafka.so",
       "lib_name:zovkafka"},
      {"a type without a name", R"({"type":1})", nullptr, "lib_name:(none) type:1"},
      {"a name that is no text", R"({"type":1,"name":["zovrabbit"]})", nullptr, "lib_name:(none) type:1"},
      {"a name without a type", R"({"name":"zovrabbit"})", nullptr, "lib_name:zovrabbit type:-1"},
  };
  // All three pieces must stand in one line. A plain search of the log would also be content with
  // fragments spread over different lines, such as an error line about something else.
  auto error_line_with = [this](const std::string &a, const std::string &b) {
    std::istringstream in(log_text());
    for (std::string l; std::getline(in, l);)
      if (l.find("[error] ") != std::string::npos && l.find(a) != std::string::npos && l.find(b) != std::string::npos)
        return true;
    return false;
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    svr_manager_reset_links_for_test();
    write("libs_config.json", R"({"mq_libs":)" + r.entry + "}");
    write("mq_config.json", k_mq);
    start_general();
    // Rows without layer_says lack a usable name or type, and for these only the link's own line
    // is looked for.
    if (r.layer_says) {
      std::string name = r.link_says;
      // The link writes "lib_name:zovkafka" and the layer "lib_name zovkafka", so turning the
      // first colon into a space gives the text to look for in the layer's line.
      name.replace(name.find(':'), 1, " ");
      EXPECT_TRUE(error_line_with(name, r.layer_says)) << log_text();
    }
    EXPECT_TRUE(error_line_with(std::string("mq_set_lib() failed ") + r.link_says, "stay in the spool")) << log_text();
    EXPECT_EQ(SendMQFunc(1, "x", 1, 0), 1) << "kept in the spool";
    EXPECT_EQ(SendMQFunc(1, nullptr, 1, 0), 1);
  }
}

// The name read from the file contains a real quote. Written into the producer spec it has to be
// escaped again, or the spec would no longer be valid JSON; the slash stays as it is.
TEST_F(LinksTest, QueueNamesAreEscapedInTheSpec) {
  write("libs_config.json", k_libs);
  write("mq_config.json",
        R"({"ip":"h","port":1,"username":"u","password":"p","is_reconnect":0,"weather_station_queue_name":"a\"b/c"})");
  start_general();
  // The setting has no rabbit_exchange_name, and the spec then carries an empty exchange_name
  // instead of leaving the key out.
  EXPECT_TRUE(has(rec().mq_snapshot(), R"(producer(100,{"exchange_name":"","routing_key":"a\"b/c"})=101)"))
      << ::testing::PrintToString(rec().mq_snapshot());
  // 0 is a valid value and is passed on as it is, unlike a missing flag, which is refused.
  EXPECT_EQ(rec().last_conn.is_reconnect, 0);
}

// Covers both types that can stand and the settings that cannot. A workqueue sends to the empty
// exchange with the channel as routing key; direct uses the channel as exchange and needs a
// routingKey of its own.
TEST_F(LinksTest, AlarmLinkVariants) {
  struct row {
    const char *name;
    const char *queue;
    // The exact producer and consumer calls expected, with their handles. A row that fails has an
    // empty list, since it must be given up before a producer is made.
    std::vector<std::string> specs;  // producer, then consumer
    bool up;
    const char *log;
  };
  const row rows[] = {
      {"workqueue with confirmations",
       R"({"ip":"127.0.0.1","port":5672,"username":"u","password":"p","channel":"alarms","type":"workqueue",)"
       R"("confirmRoutringKey":"confirm"})",
       {R"(producer(100,{"exchange_name":"","routing_key":"alarms"})=101)",
        R"(consumer(100,{"exchange_name":"alarms","routing_key":"confirm"})=102)"},
       true,
       nullptr},
      {"direct without confirmations",
       R"({"ip":"127.0.0.1","port":5672,"username":"u","password":"p","channel":"ex","type":"direct","routingKey":"rk"})",
       {R"(producer(100,{"exchange_name":"ex","routing_key":"rk"})=101)"},
       true,
       nullptr},
      {"direct without routingKey",
       R"({"ip":"127.0.0.1","port":5672,"username":"u","password":"p","channel":"ex","type":"direct"})",
       {},
       false,
       "routingKey == NULL"},
      {"unknown type",
       R"({"ip":"127.0.0.1","port":5672,"username":"u","password":"p","channel":"ex","type":"fanout"})",
       {},
       false,
       "work_type = fanout"},
      {"no channel",
       R"({"ip":"127.0.0.1","port":5672,"username":"u","password":"p","type":"workqueue"})",
       {},
       false,
       "queue_name == NULL"},
      {"no type",
       R"({"ip":"127.0.0.1","port":5672,"username":"u","password":"p","channel":"c"})",
       {},
       false,
       "work_type == NULL"},
      {"no password",
       R"({"ip":"127.0.0.1","port":5672,"username":"u","channel":"c","type":"workqueue"})",
       {},
       false,
       "password == NULL"},
      {"no queue object", R"(7)", {}, false, "is_error(jso_queue)"},
      {"a null queue object", "null", {}, false, "alarm_queue refused: it is null, expected an object"},
  };
  // Logged out, so the broadcasts below have just the alarm queue as a way out.
  login(0);
  // Counts over the log of the whole test, and is therefore compared with a running total: a row
  // that fails must add exactly one line and a row that stands must add none.
  auto gave_up_lines = [this] {
    const std::string log = log_text();
    size_t n = 0;
    for (size_t at = log.find("alarm link not set up"); at != std::string::npos;
         at = log.find("alarm link not set up", at + 1))
      n++;
    return n;
  };
  size_t gave_up = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    svr_manager_reset_links_for_test();
    rec().mq_calls.clear();
    rec().sent.clear();
    // Puts the counter back so that the literal handles 100, 101 and 102 in the rows hold for
    // every row, not only for the first.
    rec().next_handle = 100;
    start_alarm(r.queue);
    // The connection handle is created before the setting is judged: even the rows with a missing
    // key or a null queue are expected to show destroy(100).
    auto mq = rec().mq_snapshot();
    std::vector<std::string> specs;
    for (const auto &c : mq)
      if (c.rfind("producer", 0) == 0 || c.rfind("consumer", 0) == 0) specs.push_back(c);
    EXPECT_EQ(specs, r.specs);
    // A failed link is destroyed; a link that stands is kept.
    EXPECT_EQ(has(mq, "destroy(100)"), !r.up);
    if (r.log) {
      EXPECT_TRUE(log_has(std::string("[error] ")) && log_has(r.log)) << log_text();
    }
    // A link that gives up says so: alarm texts are not kept from then on.
    if (!r.up) gave_up++;
    EXPECT_EQ(gave_up_lines(), gave_up) << log_text();
    // Alarm texts reach the queue only over a link that stands.
    SendBroadCastFunc(1, "{\"event\":1}", 0, 2);
    // The user value 2 in the call above marks the text as an alarm. When the link was given up,
    // the text must not have reached the double.
    EXPECT_EQ(rec().sent.size(), r.up ? 1u : 0u);
    // Confirmed before the next row's link reads the spool's file.
    for (int i = 0; i < 2500 && svr_alarm_spool_waiting() > 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Holds for the failed rows as well: nothing may be left waiting for a link that will not
    // come.
    EXPECT_EQ(svr_alarm_spool_waiting(), 0u);
  }
}

// The retry here stays within the first pace: 25 refusals give 26 calls and 25 pauses of one
// second. In contrast to the general link, no line is logged for them.
TEST_F(LinksTest, AlarmLinkRetriesUntilTheBrokerAnswers) {
  rec().connect_failures = 25;
  start_alarm(R"({"ip":"127.0.0.1","port":5672,"username":"u","password":"p","channel":"alarms","type":"workqueue"})");
  EXPECT_EQ(rec().connect_calls, 26);
  EXPECT_EQ(rec().sleeps, 25);
  // The alarm setting has no is_reconnect key, yet the link asks for reconnecting.
  EXPECT_EQ(rec().last_conn.is_reconnect, 1);
  EXPECT_TRUE(has(rec().mq_snapshot(), "connect(100)"));
  EXPECT_EQ(log_text().find("mq_connection_create"), std::string::npos) << "the alarm link retries silently";
}

TEST_F(LinksTest, AlarmLinkWithoutAQueueLayer) {
  // A layer that cannot make a link ends the thread at once.
  static const svr_mq_ops no_link = [] {
    // A copy of the usual double with one entry exchanged, so the other calls would still be
    // recorded if the link went on. Being static, the table still exists when TearDown runs.
    svr_mq_ops o = k_double_mq;
    // -1 is what the link recognises as INVALID_QK_HANDLE, the condition named in the log line
    // checked below.
    o.create_mq = [](int) -> intptr_t { return -1; };
    return o;
  }();
  svr_manager_set_mq_ops(&no_link);
  start_alarm(R"({"ip":"h","port":1,"username":"u","password":"p","channel":"c","type":"workqueue"})");
  EXPECT_TRUE(log_has("[error] file: svr_manager_mq.cpp"));
  EXPECT_TRUE(log_has("s_alarm_mq_fd == INVALID_QK_HANDLE"));
  EXPECT_TRUE(log_has("alarm link not set up")) << log_text();
  // No connect was tried, so the thread did not enter its retry loop, which would have gone on
  // with a handle that is no link.
  EXPECT_EQ(rec().connect_calls, 0);
}

// The double only stores the listener that the link registers. The test then calls it directly in
// the broker's place, with good and bad arguments.
TEST_F(LinksTest, ConfirmationConsumer) {
  start_alarm(R"({"ip":"h","port":1,"username":"u","password":"p","channel":"alarms","type":"workqueue",)"
              R"("confirmRoutringKey":"confirm"})");
  mq_listener listener = rec().listener;
  intptr_t consumer = rec().listener_consumer;
  ASSERT_NE(listener, nullptr);
  // The producer took 101, so the consumer is 102; the user value registered with it is 0.
  EXPECT_TRUE(has(rec().mq_snapshot(), "listener(102,0)"));

  const std::string confirmation = R"({"event":10043,"obj":{"parent":{"id":"h1"}}})";
  struct row {
    const char *name;
    intptr_t consumer;
    const char *data;
    int32_t confirm_result;
    int expected;
    const char *log;
  };
  // The listener answers 0 only when the alarm module took the confirmation. A wrong consumer or
  // missing data is turned down before the module is asked, while a refusal by the module is
  // passed on as -1.
  const row rows[] = {
      {"confirmation", consumer, confirmation.c_str(), 0, 0, nullptr},
      {"other consumer", consumer + 1, confirmation.c_str(), 0, -1, "fd != s_alarm_consumer_fd"},
      {"no data", consumer, nullptr, 0, -1, "buf == NULL"},
      {"alarm module refuses", consumer, confirmation.c_str(), -1, -1,
       "alarm_bussiness_alarm_confirm(0, buf, size) < 0"},
  };
  // Fills the module's function slot directly, and records the first argument in front of the
  // text, so that the 0 the listener passes is checked as well.
  g_alarm_confirm.store([](int32_t reserved, const char *data, int32_t len) -> int32_t {
    std::lock_guard<std::mutex> g(rec().m);
    rec().confirms.push_back(std::to_string(reserved) + ":" + std::string(data, len));
    return rec().confirm_result;
  });
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    rec().confirms.clear();
    rec().confirm_result = r.confirm_result;
    int len = r.data ? static_cast<int>(strlen(r.data)) : 0;
    EXPECT_EQ(listener(r.consumer, 0, r.data, len, 0), r.expected);
    // The module must be reached in the first and the last row: being refused by it is still a
    // call, unlike the two rows that stop earlier.
    bool reached = r.consumer == consumer && r.data;
    EXPECT_EQ(rec().confirms, reached ? std::vector<std::string>{"0:" + confirmation} : std::vector<std::string>{});
    if (r.log) {
      EXPECT_TRUE(log_has(r.log)) << log_text();
    }
  }
}

// Confirmations are an extra: when their consumer cannot be made, the link logs it, registers no
// listener and goes on sending alarms over the producer it already has.
TEST_F(LinksTest, ConsumerFailureKeepsTheProducer) {
  rec().consumer_fails = true;
  start_alarm(R"({"ip":"h","port":1,"username":"u","password":"p","channel":"alarms","type":"workqueue",)"
              R"("confirmRoutringKey":"confirm"})");
  EXPECT_TRUE(log_has("mq_consumer_create() failed"));
  EXPECT_EQ(rec().listener, nullptr);
  EXPECT_FALSE(has(rec().mq_snapshot(), "destroy(100)"));
  SendBroadCastFunc(1, "a", 0, 2);
  EXPECT_EQ(rec().sent.size(), 1u);
}

// The user value picks the ways a text takes: 2 goes to the alarm queue and to the platform, 0 to
// the platform alone. The login decides only whether the platform part happens.
TEST_F(LinksTest, BroadcastByUserValueAndLogin) {
  start_alarm(R"({"ip":"h","port":1,"username":"u","password":"p","channel":"alarms","type":"workqueue"})");
  const std::string text = R"({"event":10043,"time":1,"obj":{}})";
  // Both ways send the terminating zero along, so the expected data is one byte longer than the
  // text. c_str() guarantees that this extra byte exists.
  const std::string with_zero(text.c_str(), text.size() + 1);
  struct row {
    const char *name;
    intptr_t user;
    int32_t login;
    bool to_queue;
    bool to_platform;
  };
  const row rows[] = {
      {"alarm while logged in", 2, 1, true, true},
      {"alarm while logged out", 2, 0, true, false},
      {"door event while logged in", 0, 1, false, true},
      {"door event while logged out", 0, 0, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    rec().sent.clear();
    rec().broadcasts.clear();
    login(r.login);
    // The length argument is not relied on: the text is zero-terminated.
    int32_t res = SendBroadCastFunc(1, text.c_str(), 3, r.user);
    // The result speaks for the platform only: an alarm that reached the queue while logged out
    // still returns 0.
    EXPECT_EQ(res, r.to_platform ? 1 : 0);
    using sent_list = std::vector<std::pair<intptr_t, std::string>>;
    using broadcast_list = std::vector<std::pair<int32_t, std::string>>;
    const sent_list queued = r.to_queue ? sent_list{{101, with_zero}} : sent_list{};
    const broadcast_list sent_to_platform = r.to_platform ? broadcast_list{{1, with_zero}} : broadcast_list{};
    EXPECT_EQ(rec().sent, queued);
    EXPECT_EQ(rec().broadcasts, sent_to_platform);
    if (!r.to_platform) {
      EXPECT_TRUE(log_has("!client_sdk_is_login"));
    }
  }
  EXPECT_EQ(SendBroadCastFunc(1, nullptr, 0, 2), 0);
  EXPECT_TRUE(log_has("SendBroadCastFunc data == NULL"));
  // The broker refuses the text: it is dropped, and the log names it.
  rec().send_result = 0;
  SendBroadCastFunc(1, "refused alarm", 1, 2);
  // The broker's answer arrives on another thread, so the spool is given up to 2500 rounds of 2
  // ms, about five seconds, to empty.
  for (int i = 0; i < 2500 && svr_alarm_spool_waiting() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Empty although the broker refused: the alarm spool does not offer a refused text again, as the
  // general link does.
  EXPECT_EQ(svr_alarm_spool_waiting(), 0u);
  EXPECT_TRUE(log_has("mq_producer_send() failed")) << log_text();
  EXPECT_TRUE(log_has("refused alarm")) << log_text();
}

// Broadcasts while the platform is not logged in, from several modules'
// threads at once, announce the run in one line; the first broadcast after
// the login says how many were not sent, once; a later run is announced anew.
TEST_F(LinksTest, BroadcastsWithoutLoginLogOneLineAndTheirCount) {
  auto count = [](const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  };
  const std::string started = "!client_sdk_is_login";
  const std::string ended = "the platform is logged in again; ";
  // The slots and the standing are set before the threads start, so all of them find the platform
  // logged out from their first broadcast on.
  login(0);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; t++)
    senders.emplace_back([] {
      for (int i = 0; i < 250; i++) SendBroadCastFunc(1, "{\"event\":1}", 0, 0);
    });
  // Joined before the log is read, so all 4 times 250 broadcasts, 1000 in all, belong to the run
  // that is counted.
  for (auto &th : senders) th.join();
  std::string log = log_text();
  EXPECT_EQ(count(log, started), 1u) << log;
  EXPECT_EQ(count(log, ended), 0u) << log;
  EXPECT_TRUE(rec().broadcasts.empty());

  login(1);
  EXPECT_EQ(SendBroadCastFunc(1, "{\"event\":2}", 0, 0), 1);
  EXPECT_EQ(SendBroadCastFunc(1, "{\"event\":3}", 0, 0), 1);
  log = log_text();
  // The count is reported by the first broadcast that gets through. The second one must not repeat
  // it, which the next check covers by leaving the number out of the search.
  EXPECT_EQ(count(log, ended + "broadcasts not sent meanwhile: 1000\n"), 1u) << log;
  EXPECT_EQ(count(log, ended), 1u) << log;
  EXPECT_EQ(rec().broadcasts.size(), 2u);

  // A second, shorter run shows that both the announcement and the counter start afresh.
  login(0);
  SendBroadCastFunc(1, "{\"event\":4}", 0, 0);
  login(1);
  SendBroadCastFunc(1, "{\"event\":5}", 0, 0);
  log = log_text();
  EXPECT_EQ(count(log, started), 2u) << log;
  // The newline ends the number: without it "meanwhile: 1" would also match the earlier line with
  // 1000.
  EXPECT_EQ(count(log, ended + "broadcasts not sent meanwhile: 1\n"), 1u) << log;
}

// No link is started here, so each answer is that of a site without a general link.
TEST_F(LinksTest, MessageQueueCallbackRefusals) {
  EXPECT_EQ(SendMQFunc(1, "x", 1, 0), -1) << "no general link";
  EXPECT_TRUE(log_has("no general link is configured: texts for the message queue are given up"));
  // Asked whether a text would be kept: with no general link nothing will
  // ever keep one, so a sender is not held back for it.
  EXPECT_EQ(SendMQFunc(1, nullptr, 1, 0), 1);
  // A negative length is answered with 0 and not with the -1 for a missing link, so a bad call can
  // be told from a site that has no queue.
  EXPECT_EQ(SendMQFunc(1, "x", -1, 0), 0);
  EXPECT_TRUE(rec().sent.empty());
}

// The picture and the key each come with a length that may be larger than the text, equal to it or
// smaller. What is stored ends at the first zero or at the length, whichever comes first.
TEST_F(LinksTest, FileSaverCallback) {
  // A Base64 text in a larger zeroed buffer: only the text is stored.
  const char buffer[] = {'/', '9', 'j', '/', '4', 'A', '=', '=', '\0', '\0', '\0'};
  const std::string text = "/9j/4A==";
  const char *picture = buffer;
  // Before the saver is set up the callback returns 0 and logs why; nothing is submitted, as the
  // count of three further down confirms.
  EXPECT_EQ(SendRPCFunc(0, picture, sizeof buffer, "pic-1.jpg", 9, 0), 0);
  EXPECT_TRUE(log_has("s_rpc_init uninitialized"));
  ASSERT_EQ(svr_manager_rpc_init("10.0.0.9", 81), 1);

  // A key that fills its field has no terminator: its length bounds it.
  char key[9] = {'p', 'i', 'c', '-', '2', '.', 'j', 'p', 'g'};
  EXPECT_EQ(SendRPCFunc(0, picture, sizeof buffer, key, sizeof key, 0), 1);
  // Here the length of 10 counts the terminator, which must not become part of the key: the entry
  // reads "pic-3.jpg" like the nine-byte form.
  EXPECT_EQ(SendRPCFunc(0, picture, sizeof buffer, "pic-3.jpg", 10, 0), 1);
  // A length shorter than the text bounds it.
  EXPECT_EQ(SendRPCFunc(0, picture, 4, "pic-4.jpg", 9, 0), 1);
  ASSERT_EQ(rec().submits.size(), 3u);
  // The double joins name, type, key and data with bars. The leading bar means that the name is
  // empty, and 3 is the type the callback passes.
  EXPECT_EQ(rec().submits[0], "|3|pic-2.jpg|" + text);
  EXPECT_EQ(rec().submits[1], "|3|pic-3.jpg|" + text);
  // The first four characters of "/9j/4A==" are "/9j/".
  EXPECT_EQ(rec().submits[2], "|3|pic-4.jpg|/9j/");

  // A missing picture or a missing key is refused before the saver is asked, so the number of
  // submits stays at three.
  EXPECT_EQ(SendRPCFunc(0, nullptr, 1, "k", 1, 0), 0);
  EXPECT_EQ(SendRPCFunc(0, picture, 1, nullptr, 1, 0), 0);
  EXPECT_EQ(rec().submits.size(), 3u);
  // A result such as 5 from the saver is a failure to the callback, which turns it into 0.
  rec().submit_result = 5;
  EXPECT_EQ(SendRPCFunc(0, picture, 1, "k", 1, 0), 0);
  EXPECT_TRUE(log_has("zovsaver_submit failed"));
}
