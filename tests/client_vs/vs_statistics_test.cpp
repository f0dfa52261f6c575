// The statistics search against a device that answers from a script: the
// command texts, each fetch status, batches, the wait rule and closes.
#include <stdlib.h>
#include <time.h>

#include "client_internal.h"
#include "clientsdk/login_pace.h"
#include "findfile_object.h"
#include "vs_config_fixture.h"

namespace {

#define WIRE(lit) std::string(lit, sizeof(lit))

using Dev = zovsim::DeviceConfigSim;

class Statistics : public VsConfig {
 protected:
  void SetUp() override {
    // The span of a search is taken in local time.
    const char *tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    VsConfig::SetUp();
  }
  void TearDown() override {
    VsConfig::TearDown();
    if (had_tz_) {
      setenv("TZ", tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string tz_;

 public:
  handle_qk open(const statistics_query &q) { return client_sdk_statistics_find(login, 2, &q); }
  handle_qk open() { return open(query); }
  int wait_of(handle_qk h) {
    netfind *f = client_findfile_from_fd(h);
    if (f == nullptr) return -1;
    int w = f->wait_time;
    client_obj_release(f);
    return w;
  }

  statistics_query query = {0, 3, {2026, 1, 2, 3, 4, 5}, {2026, 1, 3, 0, 0, 0}};
};

TEST_F(Statistics, TextsOfOpenFetchAndClose) {
  handle_qk h = open();
  ASSERT_NE(h, -1);
  statistics_record r{};
  dev.script({Dev::record("ok", 2, 10, 4)});
  ASSERT_EQ(client_sdk_statistics_find_next(h, &r), CLIENT_STATISTICS_MORE);
  ASSERT_EQ(client_sdk_statistics_find_close(h), 1);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return dev.seen("find_statistics_close").size() == 1; }, 10000));

  auto opened = dev.seen("find_statistics");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].module_d, MODULE_VS);
  EXPECT_NE(opened[0].session, 0u);
  EXPECT_EQ(opened[0].text, WIRE("\t\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
                                 "\t\t\t\t\t\t\t\t\t <command name=\"find_statistics\">\n"
                                 "\t\t\t\t\t\t\t\t\t <ch>2</ch>\n"
                                 "\t\t\t\t\t\t\t\t\t <type>3</type>\n"
                                 "\t\t\t\t\t\t\t\t\t <start_time>\n"
                                 "\t\t\t\t\t\t\t\t\t <year>2026</year>\n"
                                 "\t\t\t\t\t\t\t\t\t <month>1</month>\n"
                                 "\t\t\t\t\t\t\t\t\t <day>2</day>\n"
                                 "\t\t\t\t\t\t\t\t\t <hour>3</hour>\n"
                                 "\t\t\t\t\t\t\t\t\t <minute>4</minute>\n"
                                 "\t\t\t\t\t\t\t\t\t <second>5</second>\n"
                                 "\t\t\t\t\t\t\t\t\t </start_time>\n"
                                 "\t\t\t\t\t\t\t\t\t <end_time>\n"
                                 "\t\t\t\t\t\t\t\t\t <year>2026</year>\n"
                                 "\t\t\t\t\t\t\t\t\t <month>1</month>\n"
                                 "\t\t\t\t\t\t\t\t\t <day>3</day>\n"
                                 "\t\t\t\t\t\t\t\t\t <hour>0</hour>\n"
                                 "\t\t\t\t\t\t\t\t\t <minute>0</minute>\n"
                                 "\t\t\t\t\t\t\t\t\t <second>0</second>\n"
                                 "\t\t\t\t\t\t\t\t\t </end_time>\n"
                                 "\t\t\t\t\t\t\t\t\t </command>"));
  auto fetched = dev.seen("find_next_statistics");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_NE(fetched[0].session, 0u);
  EXPECT_EQ(fetched[0].text, WIRE("\t\t\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
                                  "\t\t\t\t\t\t\t\t\t\t  <command name=\"find_next_statistics\">\n"
                                  "\t\t\t\t\t\t\t\t\t\t  <session>500</session>\n"
                                  "\t\t\t\t\t\t\t\t\t\t  </command>"));
  auto closed = dev.seen("find_statistics_close");
  EXPECT_EQ(closed[0].session, 0u);
  EXPECT_FALSE(closed[0].need_return);
  EXPECT_EQ(closed[0].text, WIRE("\t\t\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
                                 "\t\t\t\t\t\t\t\t\t\t   <command name=\"find_statistics_close\">\n"
                                 "\t\t\t\t\t\t\t\t\t\t   <session>500</session>\n"
                                 "\t\t\t\t\t\t\t\t\t\t   </command>"));
  // Closing frees the handle without the recording search's close, which
  // would name a session of another search.
  EXPECT_EQ(client_sdk_statistics_find_next(h, &r), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_statistics_find_close(h), 0);
  for (const auto &c : sim.commands()) EXPECT_EQ(c.text.find("findfile_close"), std::string::npos);
}

TEST_F(Statistics, EachFetchStatus) {
  handle_qk h = open();
  ASSERT_NE(h, -1);
  const statistics_record untouched = {77, 77, 77, {1, 1, 1, 1, 1, 1}};
  struct Row {
    zovsim::SimStatisticsStep step;
    int status;
    int code;  // 0: not checked
    bool stored;
  } rows[] = {
      {Dev::record("ok", 5, 4000000000u, 9, {2026, 5, 6, 7, 8, 9}), CLIENT_STATISTICS_MORE, 0, true},
      {Dev::record("end", 5, 4000000000u, 9, {2026, 5, 6, 7, 8, 9}), CLIENT_STATISTICS_LAST, 0, true},
      {Dev::record("searching", 5, 4000000000u, 9), CLIENT_STATISTICS_SEARCHING, 0, false},
      {Dev::plain("null"), CLIENT_STATISTICS_NONE, 0, false},
      {Dev::plain("1234"), -1, 1234, false},
      {Dev::plain("bogus"), -1, QK_ERROR_PARSE, false},
      {Dev::plain("0"), -1, QK_ERROR_PARSE, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.step.result);
    dev.script({row.step});
    statistics_record r = untouched;
    client_set_error(0);
    EXPECT_EQ(client_sdk_statistics_find_next(h, &r), row.status);
    if (row.code != 0) {
      EXPECT_EQ(client_sdk_get_last_error(), row.code);
    }
    if (row.stored) {
      EXPECT_EQ(r.ch, 5u);
      EXPECT_EQ(r.push_person_num, 4000000000u);
      EXPECT_EQ(r.pop_person_num, 9u);
      EXPECT_EQ(r.occur_time.year, 2026);
      EXPECT_EQ(r.occur_time.second, 9);
    } else {
      EXPECT_EQ(memcmp(&r, &untouched, sizeof r), 0);
    }
  }

  // A reply to another command, or one that cannot be read, is no status.
  for (const char *reply : {"<command_return name=\"find_statistics\" result=\"ok\"/>",
                            "<command name=\"find_next_statistics\" result=\"ok\"/>",
                            "<command_return name=\"find_next_statistics\"/>", "not xml"}) {
    SCOPED_TRACE(reply);
    sim.set_responder(MODULE_VS, [reply](const zovsim::SimCommand &) { return zovsim::SimAnswer::reply_with(reply); });
    statistics_record r = untouched;
    EXPECT_EQ(client_sdk_statistics_find_next(h, &r), -1);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARSE);
    EXPECT_EQ(memcmp(&r, &untouched, sizeof r), 0);
  }
  // Only the elements present are stored.
  sim.set_responder(MODULE_VS, [](const zovsim::SimCommand &) {
    return zovsim::SimAnswer::reply_with(
        "<command_return name=\"find_next_statistics\" result=\"ok\"><ch>4294967295</ch>"
        "<occur_time><year>65535</year><day>3</day></occur_time></command_return>");
  });
  statistics_record part = untouched;
  EXPECT_EQ(client_sdk_statistics_find_next(h, &part), CLIENT_STATISTICS_MORE);
  EXPECT_EQ(part.ch, UINT32_MAX);
  EXPECT_EQ(part.push_person_num, 77u);
  EXPECT_EQ(part.occur_time.year, 65535);
  EXPECT_EQ(part.occur_time.month, 1);
  EXPECT_EQ(part.occur_time.day, 3);
  // A number that is no whole number within its field, or an element said
  // twice and differently, fails the fetch and stores nothing.
  for (const char *children :
       {"<ch>99999999999</ch>", "<ch>-1</ch>", "<ch>5x</ch>", "<ch>x</ch>", "<pop_person_num>1.5</pop_person_num>",
        "<ch>5</ch><ch>6</ch>", "<occur_time><year>70000</year></occur_time>",
        "<ch>5</ch><occur_time><day>3</day><day>4</day></occur_time>"}) {
    SCOPED_TRACE(children);
    std::string reply =
        std::string("<command_return name=\"find_next_statistics\" result=\"ok\">") + children + "</command_return>";
    sim.set_responder(MODULE_VS, [reply](const zovsim::SimCommand &) { return zovsim::SimAnswer::reply_with(reply); });
    statistics_record r = untouched;
    client_set_error(0);
    EXPECT_EQ(client_sdk_statistics_find_next(h, &r), -1);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARSE);
    EXPECT_EQ(memcmp(&r, &untouched, sizeof r), 0);
  }

  EXPECT_EQ(client_sdk_statistics_find_next(h, nullptr), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_statistics_find_close(h), 1);
}

TEST_F(Statistics, OpenRefusals) {
  EXPECT_EQ(client_sdk_statistics_find(login, 0, nullptr), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_statistics_find(login + 4242, 0, &query), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_TRUE(dev.seen("find_statistics").empty());

  dev.set_open_result("1234");
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARSE);
  dev.set_open_result("ok");
  sim.set_responder(MODULE_VS, [](const zovsim::SimCommand &) {
    return zovsim::SimAnswer::reply_with("<command_return name=\"find_statistics\" result=\"ok\"></command_return>");
  });
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARSE);
  sim.set_responder(MODULE_VS, [](const zovsim::SimCommand &) { return zovsim::SimAnswer::stay_silent(); });
  client_sdk_set_conn_time(100);
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
}

TEST_F(Statistics, WaitGrowsWithTheSpanAndStaysBounded) {
  client_sdk_set_conn_time(1000);
  const vod_time start = {2026, 1, 1, 0, 0, 0};
  struct Row {
    vod_time end;
    int wait;
  } rows[] = {
      {{2025, 12, 31, 23, 59, 59}, 1000},  // ends before it starts
      {{2026, 1, 10, 23, 59, 59}, 1000},   // 863,999 s
      {{2026, 1, 11, 0, 0, 0}, 2000},      // 864,000 s
      {{2026, 3, 1, 0, 0, 0}, 6000},       // 59 days
  };
  for (const Row &row : rows) {
    statistics_query q = {0, 1, start, row.end};
    handle_qk h = open(q);
    ASSERT_NE(h, -1);
    EXPECT_EQ(wait_of(h), row.wait) << row.end.year << "-" << row.end.month << "-" << row.end.day;
    EXPECT_EQ(client_sdk_statistics_find_close(h), 1);
  }
  // A span of thousands of years with a long reply time does not overflow.
  client_sdk_set_conn_time(1000000);
  statistics_query q = {0, 1, {1970, 1, 1, 0, 0, 0}, {9999, 12, 31, 0, 0, 0}};
  handle_qk h = open(q);
  ASSERT_NE(h, -1);
  EXPECT_EQ(wait_of(h), INT_MAX);
  EXPECT_EQ(client_sdk_statistics_find_close(h), 1);
}

TEST_F(Statistics, BatchesStopAtTheLastRecordAndKeepTheirOrder) {
  handle_qk h = open();
  ASSERT_NE(h, -1);
  dev.script({Dev::record("ok", 1, 1, 1), Dev::plain("searching"), Dev::record("ok", 2, 2, 2),
              Dev::record("end", 3, 3, 3), Dev::record("ok", 4, 4, 4)});
  statistics_record rs[6] = {};
  rs[3].ch = 99;
  int count = 5;
  EXPECT_EQ(client_sdk_statistics_find_next_ex(h, &count, rs), CLIENT_STATISTICS_LAST);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(rs[0].ch, 1u);
  EXPECT_EQ(rs[1].ch, 2u);
  EXPECT_EQ(rs[2].ch, 3u);
  EXPECT_EQ(rs[3].ch, 99u);
  // All five fetches went out before the first reply was read; the batch
  // ended at the third reply, when the last two may still be on their way
  // to the simulator.
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return dev.seen("find_next_statistics").size() == 5u; }, 60000))
      << dev.seen("find_next_statistics").size() << " of 5";

  // No records at all ends the batch with nothing stored.
  count = 3;
  EXPECT_EQ(client_sdk_statistics_find_next_ex(h, &count, rs), CLIENT_STATISTICS_NONE);
  EXPECT_EQ(count, 0);
  // All three fetches went out before the first reply was read; the other
  // two may still be on their way to the simulator.
  ASSERT_TRUE(
      zovsim::PlatformSim::wait_until([&] { return dev.seen("find_next_statistics").size() == 5u + 3u; }, 60000))
      << dev.seen("find_next_statistics").size() << " of " << 5u + 3u;

  // The largest batch goes out whole before the first reply is read.
  static statistics_record many[MAX_FIND_STATISTICS_COUNT];
  size_t before = dev.seen("find_next_statistics").size();
  count = MAX_FIND_STATISTICS_COUNT;
  EXPECT_EQ(client_sdk_statistics_find_next_ex(h, &count, many), CLIENT_STATISTICS_NONE);
  EXPECT_EQ(count, 0);
  // The simulator answers each of them; under ASan on a loaded machine that
  // takes a while.
  EXPECT_TRUE(zovsim::PlatformSim::wait_until(
      [&] { return dev.seen("find_next_statistics").size() == before + MAX_FIND_STATISTICS_COUNT; }, 60000))
      << dev.seen("find_next_statistics").size() << " of " << before + MAX_FIND_STATISTICS_COUNT;
  EXPECT_EQ(client_sdk_statistics_find_close(h), 1);
}

TEST_F(Statistics, BatchRefusalsAndPartialResults) {
  // The search takes its reply wait when it is opened: long enough for the
  // replies that come on a busy machine, and waited out once for the one
  // that never does.
  client_sdk_set_conn_time(5000);
  handle_qk h = open();
  ASSERT_NE(h, -1);
  statistics_record rs[4] = {};
  int count = MAX_FIND_STATISTICS_COUNT + 1;
  EXPECT_EQ(client_sdk_statistics_find_next_ex(h, &count, rs), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_statistics_find_next_ex(h, nullptr, rs), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  count = 1;
  EXPECT_EQ(client_sdk_statistics_find_next_ex(h, &count, nullptr), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  count = 0;
  EXPECT_EQ(client_sdk_statistics_find_next_ex(h, &count, rs), -1);
  EXPECT_EQ(count, 0);
  count = 2;
  EXPECT_EQ(client_sdk_statistics_find_next_ex(0x7777, &count, rs), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(dev.seen("find_next_statistics").empty());

  // The second reply never comes: the first record stays counted.
  dev.script({Dev::record("ok", 7, 1, 1), Dev::silence(), Dev::record("ok", 8, 1, 1)});
  count = 3;
  EXPECT_EQ(client_sdk_statistics_find_next_ex(h, &count, rs), CLIENT_STATISTICS_MORE);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(rs[0].ch, 7u);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);

  // A refusal in the middle ends the batch with what came before it.
  dev.script({Dev::record("ok", 9, 1, 1), Dev::plain("77")});
  count = 2;
  EXPECT_EQ(client_sdk_statistics_find_next_ex(h, &count, rs), -1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(client_sdk_get_last_error(), 77);
  EXPECT_EQ(client_sdk_statistics_find_close(h), 1);
}

// The statistics search is the device's for the link it was opened on:
// once that link is lost, the device reached through the login's next link
// never opened it. Its pages and batches fail at once (QK_ERROR_NOT_LINK)
// and send nothing there, and its close names nothing there either; a
// search opened on the new link pages there.
TEST_F(Statistics, ASearchWhoseLinkWasLostEndsOnTheNextLink) {
  // The login timer fast until the login is requested again, and back at
  // its own pace however the test ends.
  login_pace::PaceBack pace_back;
  handle_qk h = open();
  ASSERT_NE(h, -1);
  statistics_record r{};
  dev.script({Dev::record("ok", 2, 10, 4)});
  ASSERT_EQ(client_sdk_statistics_find_next(h, &r), CLIENT_STATISTICS_MORE);
  const login_pace::Linking before = login_pace::linking(rec, {login});
  client_login_set_timer_period(20);
  sim.drop_all();
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, 1, 10000));
  ASSERT_TRUE(login_pace::requested_again(rec, before));
  ASSERT_TRUE(logged_in(login, 60000));
  const size_t pages = dev.seen("find_next_statistics").size();
  const size_t closes = dev.seen("find_statistics_close").size();
  dev.script({Dev::record("ok", 2, 10, 4), Dev::record("ok", 2, 10, 4)});
  EXPECT_EQ(client_sdk_statistics_find_next(h, &r), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  statistics_record two[2] = {};
  int count = 2;
  EXPECT_EQ(client_sdk_statistics_find_next_ex(h, &count, two), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(client_sdk_statistics_find_close(h), 1);
  EXPECT_EQ(client_sdk_statistics_find_close(h), 0);
  EXPECT_EQ(dev.seen("find_next_statistics").size(), pages) << "a page went to a device that never opened the search";

  handle_qk again = open();
  ASSERT_NE(again, -1);
  dev.script({Dev::record("ok", 2, 10, 4)});
  EXPECT_EQ(client_sdk_statistics_find_next(again, &r), CLIENT_STATISTICS_MORE);
  EXPECT_EQ(client_sdk_statistics_find_close(again), 1);
  // Commands of one link arrive in order: once the new search's close is
  // in, a close of the old one would be too.
  ASSERT_TRUE(
      zovsim::PlatformSim::wait_until([&] { return dev.seen("find_statistics_close").size() >= closes + 1; }, 10000));
  EXPECT_EQ(dev.seen("find_statistics_close").size(), closes + 1);
}

TEST_F(Statistics, CloseFreesTheSearchWhateverTheLink) {
  handle_qk h = open();
  ASSERT_NE(h, -1);
  handle_qk h2 = open();
  ASSERT_NE(h2, -1);
  EXPECT_EQ(client_sdk_statistics_find_close(-1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  // A recording search's close is not for this search's handles either.
  EXPECT_EQ(client_sdk_find_close(0x7777), 0);

  sim.stop();
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, 1, 10000));
  statistics_record r{};
  EXPECT_EQ(client_sdk_statistics_find_next(h, &r), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  int count = 2;
  EXPECT_EQ(client_sdk_statistics_find_next_ex(h, &count, &r), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(count, 0);
  client_set_error(0);
  EXPECT_EQ(client_sdk_statistics_find_close(h), 1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(client_sdk_statistics_find_close(h), 0);

  // Without its login the search is still freed.
  ASSERT_EQ(client_sdk_logout(login), 1);
  login = -1;
  EXPECT_EQ(client_sdk_statistics_find_next(h2, &r), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NO_LOGIN);
  EXPECT_EQ(client_sdk_statistics_find_close(h2), 1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NO_LOGIN);
  EXPECT_EQ(client_sdk_statistics_find_close(h2), 0);
}

}  // namespace
