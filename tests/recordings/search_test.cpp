// The recording search against the platform simulator: opening, paging,
// batches, closing and the one-shot queries.
#include <string.h>

#include "clientsdk/login_pace.h"
#include "findfile_object.h"
#include "record_server.h"

namespace {

using Search = RecordServer;
using zovsim::SimFile;

SimFile sample(int ch, const std::string &name) {
  SimFile f;
  f.ch = ch;
  f.filename = name;
  f.size = 4000000000u;
  f.start = {2024, 3, 1, 10, 0, 0};
  f.end = {2024, 3, 1, 10, 30, 0};
  f.lock = {2024, 3, 2, 1, 2, 3};
  f.operate_time = {2024, 3, 4, 5, 6, 7};
  f.driveno = 2;
  f.startcluster = 9;
  f.filetype = 1;
  f.level = 5;
  f.operate = 6;
  f.pbtData = "pbt";
  f.devid = "dev-9";
  return f;
}

int wait_of(handle_qk fd) {
  netfind *f = client_findfile_from_fd(fd);
  if (f == nullptr) return -1;
  int w = f->wait_time;
  client_obj_release(f);
  return w;
}

TEST_F(Search, PageWaitGrowsWithTheSearchedSpan) {
  // A period long enough that a loaded machine still opens each search
  // within one wait.
  client_sdk_set_conn_time(3000);
  struct {
    vod_time start, stop;
    int factor;
  } cases[] = {
      {{2024, 3, 1, 0, 0, 0}, {2024, 3, 31, 0, 0, 0}, 4},  // 30 days: three started ten-day spans, plus one
      {{2024, 3, 1, 0, 0, 0}, {2024, 3, 10, 23, 59, 59}, 1},
      {{2024, 3, 1, 0, 0, 0}, {2024, 3, 11, 0, 0, 0}, 2},
      {{2024, 3, 5, 0, 0, 0}, {2024, 3, 1, 0, 0, 0}, 1},  // stop before start
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.factor);
    handle_qk fd = client_sdk_find_file(login, 0, 0, &c.start, &c.stop, "");
    ASSERT_NE(fd, -1);
    EXPECT_EQ(wait_of(fd), 3000 * c.factor);
    EXPECT_EQ(client_sdk_find_close(fd), 1);
  }
  // The longer wait is really waited: a reply slower than one period still
  // reaches a 30-day search, and misses a one-day one (pages wait 12000 and
  // 3000 ms).
  handle_qk longer = open_search(30), shorter = open_search(1);
  ASSERT_NE(longer, -1);
  ASSERT_NE(shorter, -1);
  sim.set_reply_delay_ms(4500);
  file_info fi{};
  EXPECT_EQ(client_sdk_find_next_file(longer, &fi), 0);
  EXPECT_EQ(client_sdk_find_next_file(shorter, &fi), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  client_sdk_find_close(longer);
  client_sdk_find_close(shorter);
}

TEST_F(Search, OneRecordPerReplyInEachForm) {
  handle_qk fd = open_search();
  ASSERT_NE(fd, -1);
  SimFile f = sample(3, std::string(300, 'n'));  // longer than the field
  std::string ok = zovsim::find_next_reply("ok", &f);
  script_next({ok, ok, ok});

  file_info a;
  memset(&a, 0x55, sizeof a);
  ASSERT_EQ(client_sdk_find_next_file(fd, &a), 1);
  EXPECT_EQ(a.ch, 3u);
  EXPECT_EQ(strlen(a.filename), 259u);  // cut and terminated
  EXPECT_EQ(a.size, 4000000000u);
  EXPECT_EQ(a.end_time.minute, 30);
  EXPECT_EQ(a.lock_time.second, 3);
  EXPECT_EQ(a.startcluster, 9u);
  EXPECT_EQ(uint8_t(a.devid[0]), 0x55);  // only the page form fills it

  int n = 1;
  file_info_ex2 b{};
  ASSERT_EQ(client_sdk_find_next_file_ex2(fd, &n, &b), 1);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(b.level, 5);

  file_info_ex3 c{};
  ASSERT_EQ(client_sdk_find_next_file_ex3(fd, &n, &c), 1);
  EXPECT_EQ(c.operate, 6);
  EXPECT_EQ(c.operate_time.day, 4);
  client_sdk_find_close(fd);
}

TEST_F(Search, BatchResults) {
  handle_qk fd = open_search();
  ASSERT_NE(fd, -1);
  SimFile f = sample(1, "a.mp4");
  std::string ok = zovsim::find_next_reply("ok", &f);
  std::string searching = zovsim::find_next_reply("searching", nullptr);
  std::string end = zovsim::find_next_reply("end", nullptr);
  struct {
    const char *what;
    std::vector<std::string> replies;
    int count, result, filled;
  } cases[] = {
      {"ok, searching, end", {ok, searching, end}, 3, 0, 1},
      {"all ok", {ok, ok}, 2, 1, 2},
      {"searching last", {ok, searching}, 2, 1, 1},
      {"server error stops", {ok, zovsim::find_next_reply("17", nullptr), ok}, 3, -1, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (auto &r : c.replies) script_next({r});
    std::vector<file_info> out(size_t(c.count));
    int n = c.count;
    size_t before = received("find_next_file").size();
    EXPECT_EQ(client_sdk_find_next_file_ex(fd, &n, out.data()), c.result);
    EXPECT_EQ(n, c.filled);
    // Every request went out, also those after the one that stopped it.
    EXPECT_TRUE(zovsim::PlatformSim::wait_until(
        [&] { return received("find_next_file").size() - before == size_t(c.count); }, 5000));
    if (c.result == -1) {
      EXPECT_EQ(client_sdk_get_last_error(), 17);
    }
  }
  int n = 1025;
  std::vector<file_info> many(1025);
  size_t before = sim.commands().size();
  EXPECT_EQ(client_sdk_find_next_file_ex(fd, &n, many.data()), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(sim.commands().size(), before);
  client_sdk_find_close(fd);
}

TEST_F(Search, ABatchOnALinkThatStaysBusyGivesUp) {
  // Opened under the library's own wait: a loaded machine answered the open
  // later than a short one. The page wait is fixed by it too, so a request
  // that slips through below is given up after that wait.
  handle_qk fd = open_search();
  ASSERT_NE(fd, -1) << client_sdk_get_last_error();
  // The platform stops reading; the link's queue fills up and is kept full.
  sim.set_stall(true);
  ASSERT_EQ(client_sdk_set_send_buf_size(login, 4), 1);
  std::string big(60000, 'z');
  int busy = 0;
  for (int i = 0; i < 20000 && busy < 200; i++) {
    if (!client_sdk_send_command_ex2(login, big.data(), int(big.size()), 0, 0) &&
        client_sdk_get_last_error() == QK_ERROR_TRY_AGAIN)
      busy++;
  }
  ASSERT_EQ(busy, 200);
  file_info out[3];
  int n = 3;
  // It comes back: either every request found the link busy (the busy
  // error), or one slipped through and its reply is not coming.
  EXPECT_EQ(client_sdk_find_next_file_ex(fd, &n, out), -1);
  int err = client_sdk_get_last_error();
  EXPECT_TRUE(err == QK_ERROR_TRY_AGAIN || err == QK_ERROR_RECV_CMD_TIMEOUT) << err;
  EXPECT_EQ(n, 0);
  sim.set_stall(false);
  client_sdk_find_close(fd);
}

TEST_F(Search, PageReplies) {
  handle_qk fd = open_search();
  ASSERT_NE(fd, -1);
  SimFile f = sample(2, "p.mp4");
  struct {
    const char *what;
    std::string reply;
    int count, result, filled;
  } cases[] = {
      {"end, none", zovsim::find_page_reply("end", 0, {}), 4, 0, 0},
      {"end with two", zovsim::find_page_reply("end", 2, {f, f}), 4, 0, 2},
      {"more than asked", zovsim::find_page_reply("ok", 3, {f, f, f}), 2, 1, 2},
      {"searching", zovsim::find_page_reply("searching", 0, {}), 4, 2, 0},
      {"server error", zovsim::find_page_reply("23", 0, {}), 4, -1, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    script_next({c.reply});
    std::vector<file_info_ex3> out(size_t(c.count) + 1);
    memset(&out[size_t(c.count)], 0x7e, sizeof out[0]);
    int n = c.count;
    EXPECT_EQ(client_sdk_find_next_file_v3(fd, &n, out.data()), c.result);
    EXPECT_EQ(n, c.filled);
    if (c.filled > 0) {
      EXPECT_STREQ(out[0].base.devid, "dev-9");
      EXPECT_STREQ(out[0].base.pbtData, "pbt");
    }
    EXPECT_EQ(uint8_t(out[size_t(c.count)].base.filename[0]), 0x7e);  // nothing past the array
  }
  client_sdk_find_close(fd);
}

TEST_F(Search, ErrorCodesPerPath) {
  vod_time a{2024, 1, 1, 0, 0, 0};
  struct {
    const char *what;
    std::string open_reply;
    int code;
  } opens[] = {
      {"not xml", "garbage", QK_ERROR_PARSE},
      {"wrong root", "<?xml version=\"1.0\"?><command name=\"find_file\" result=\"ok\"/>", QK_ERROR_PARSE},
      {"refused", zovsim::find_file_reply("fail", 1), QK_ERROR_PARSE},
      {"no session id", "<command_return name=\"find_file\" result=\"ok\"/>", QK_ERROR_PARSE},
      {"session id not a number",
       "<command_return name=\"find_file\" result=\"ok\"><session_id>x</session_id>"
       "</command_return>",
       QK_ERROR_PARSE},
  };
  for (auto &c : opens) {
    SCOPED_TRACE(c.what);
    std::string reply = c.open_reply;
    sim.set_handler([reply](const zovsim::SimCommand &) { return reply; });
    EXPECT_EQ(client_sdk_find_file(login, 0, 0, &a, &a, ""), -1);
    EXPECT_EQ(client_sdk_get_last_error(), c.code);
  }
  // Arguments and handles.
  EXPECT_EQ(client_sdk_find_file(login, 0, 0, nullptr, &a, ""), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_find_file_ex2(login, 0, 0, &a, &a, "", 1, "", nullptr), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_find_file(login + 12345, 0, 0, &a, &a, ""), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  file_info fi{};
  EXPECT_EQ(client_sdk_find_next_file(-1, &fi), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_find_next_file(login, &fi), -1);  // a login is no find handle
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_find_close(-1), 0);

  // No reply in time when opening.
  sim.set_handler([](const zovsim::SimCommand &) { return std::string(); });
  sim.set_reply_delay_ms(300);
  client_sdk_set_conn_time(50);
  EXPECT_EQ(client_sdk_find_file(login, 0, 0, &a, &a, ""), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
}

// Opening a search is one command and one wait: a server that does not
// answer costs the library's reply wait once, not twice.
TEST_F(Search, OpeningWaitsTheReplyWaitOnce) {
  client_sdk_set_conn_time(300);
  sim.set_reply_delay_ms(450);  // within two waits, past one
  EXPECT_EQ(open_search(), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  EXPECT_EQ(received("find_file").size(), 1u);
}

// A search is a session of the server on the login's link: once that link
// is lost, the server on the login's next link never opened it. The search
// ends with its failure there (QK_ERROR_NOT_LINK) instead of paging a
// session that server never gave, and its close sends that server nothing.
TEST_F(Search, ASearchWhoseLinkWasLostEndsOnTheNextLink) {
  // The login timer fast until the login is requested again, and back at
  // its own pace however the test ends.
  login_pace::PaceBack pace_back;
  client_login_set_timer_period(20);
  handle_qk fd = open_search();
  ASSERT_NE(fd, -1);
  SimFile f = sample(3, "first");
  script_next({zovsim::find_next_reply("ok", &f)});
  file_info fi{};
  ASSERT_EQ(client_sdk_find_next_file(fd, &fi), 1);
  const login_pace::Linking before = login_pace::linking(rec, {login});
  sim.drop_all();
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, 1, 10000));
  ASSERT_TRUE(login_pace::requested_again(rec, before));
  ASSERT_TRUE(logged_in(login, 60000));
  script_next({zovsim::find_next_reply("ok", &f)});
  const size_t pages = received("find_next_file").size();
  EXPECT_EQ(client_sdk_find_next_file(fd, &fi), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  int n = 2;
  file_info two[2];
  EXPECT_EQ(client_sdk_find_next_file_ex(fd, &n, two), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(client_sdk_find_close(fd), 1);
  EXPECT_EQ(received("find_next_file").size(), pages) << "nothing paged on the new link";
  EXPECT_TRUE(received("find_close").empty());
  EXPECT_TRUE(received("findfile_close").empty());
  // A search opened on the new link pages there.
  handle_qk again = open_search();
  ASSERT_NE(again, -1);
  EXPECT_EQ(client_sdk_find_next_file(again, &fi), 1);
  EXPECT_EQ(client_sdk_find_close(again), 1);
}

TEST_F(Search, ASearchOutlivesItsLogin) {
  handle_qk fd = open_search();
  ASSERT_NE(fd, -1);
  ASSERT_EQ(client_sdk_logout(login), 1);
  login = -1;
  file_info fi{};
  EXPECT_EQ(client_sdk_find_next_file(fd, &fi), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NO_LOGIN);
  int n = 2;
  file_info two[2];
  EXPECT_EQ(client_sdk_find_next_file_ex(fd, &n, two), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NO_LOGIN);
  EXPECT_EQ(client_sdk_find_close(fd), 1);  // freed locally
  EXPECT_EQ(client_sdk_find_close(fd), 0);  // and refused from then on
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
}

TEST_F(Search, CallerTextsCannotChangeTheCommand) {
  // What the platform reads back is what the caller gave, and nothing more.
  const char *host = "h</host_id><card>EVIL</card><host_id>";
  atm_find_param atm{};
  atm.atm_find_type = 2;
  strcpy(atm.card_id, "<&>");
  vod_time a{2024, 1, 1, 0, 0, 0};
  handle_qk fd = client_sdk_find_file_ex4(login, 0, 0, &a, &a, "ab", 1, host, &atm, 0, 0);
  ASSERT_NE(fd, -1);
  auto p = zovsim::parse_command(received("find_file").back().text);
  EXPECT_EQ(p.fields["host_id"], host);
  EXPECT_EQ(p.fields["card"], "6162");
  EXPECT_EQ(p.fields["atm/card_id"], "<&>");
  client_sdk_find_close(fd);

  reply_to("get_record_time_span", R"({"ret":0,"begin_time":"2024-01-02 03:04:05","end_time":"x"})");
  record_timespan span{};
  const char *json_host = "h\",\"ch\":99,\"x\":\"\n";
  EXPECT_EQ(client_sdk_get_record_timespan(login, json_host, 4, 0, &span), 0);
  auto q = zovsim::parse_command(received("get_record_time_span").back().text);
  EXPECT_EQ(q.fields["param/host_id"], json_host);
  EXPECT_EQ(q.fields["param/ch"], "4");
}

TEST_F(Search, OneShotQueries) {
  // Time span from JSON and from the configuration read.
  reply_to("get_record_time_span", R"({"ret":0,"begin_time":"2024-01-02 03:04:05","end_time":"2024-02-03 04:05:06"})");
  record_timespan span{};
  ASSERT_EQ(client_sdk_get_record_timespan(login, "h", 1, 0, &span), 1);
  EXPECT_EQ(span.begin.second, 5);
  EXPECT_EQ(span.end.month, 2);
  reply_to("get_record_time_span", R"({"ret":-1})");
  EXPECT_EQ(client_sdk_get_record_timespan(login, "h", 1, 0, &span), 0);

  record_timespan_info info{};
  info.span.begin = {2020, 1, 1, 1, 1, 1};
  info.span.end = {2021, 2, 2, 2, 2, 2};
  reply_to("config", zovsim::config_reply(20011, std::string(reinterpret_cast<char *>(&info), sizeof info)));
  record_timespan got{};
  ASSERT_EQ(client_sdk_get_record_timespan(login, "h", 1, 1, &got), 1);
  EXPECT_EQ(got.end.year, 2021);
  reply_to("config", zovsim::config_reply(20011, std::string(28, '\0'), "fail"));
  EXPECT_EQ(client_sdk_get_record_timespan(login, "h", 1, 1, &got), 0);

  // Month distribution: never more than 96 values, whatever the reply holds.
  std::string many = "{\"ret\":0,\"result\":[";
  for (int i = 0; i < 120; i++) many += std::to_string(i) + (i < 119 ? "," : "]}");
  reply_to("get_record_month_distribution", many);
  int32_t values[97];
  values[96] = -7;
  ASSERT_EQ(client_sdk_get_record_month_distribution(login, "h", 0, 2024, 2, 0, values), 1);
  EXPECT_EQ(values[95], 95);
  EXPECT_EQ(values[96], -7);
  reply_to("get_record_month_distribution", R"({"ret":0,"result":{}})");
  EXPECT_EQ(client_sdk_get_record_month_distribution(login, "h", 0, 2024, 2, 0, values), 0);
  // From the configuration read: a reply longer than the 384 bytes is refused
  // and writes nothing.
  reply_to("config", zovsim::config_reply(50001, std::string(500, '\x01')));
  values[95] = 5;
  values[96] = -7;
  EXPECT_EQ(client_sdk_get_record_month_distribution(login, "h", 0, 2024, 2, 1, values), 0);
  EXPECT_EQ(values[95], 5);
  reply_to("config", zovsim::config_reply(50001, std::string(384, '\x01')));
  ASSERT_EQ(client_sdk_get_record_month_distribution(login, "h", 0, 2024, 2, 1, values), 1);
  EXPECT_EQ(values[95], 0x01010101);
  EXPECT_EQ(values[96], -7);
  EXPECT_EQ(client_sdk_get_record_month_distribution(login, "h", -1, 2024, 2, 0, values), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_get_record_month_distribution(login + 999, "h", 0, 2024, 2, 0, values), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);

  // Inspection result: the reply text handed over and freed.
  reply_to("rec_inspection_result", R"({"ret":0,"x":1})");
  vod_time a{2024, 1, 2, 3, 4, 5};
  char *text = nullptr;
  ASSERT_EQ(client_sdk_get_rec_inspection_result(login, "h", 1, &a, &a, &text), 0);
  EXPECT_STREQ(text, R"({"ret":0,"x":1})");
  auto p = zovsim::parse_command(received("rec_inspection_result").back().text);
  EXPECT_EQ(p.fields["param/start_time"], "2024-01-02 03:04:05");
  EXPECT_EQ(client_sdk_free_rec_inspection_result(&text), 1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(client_sdk_free_rec_inspection_result(nullptr), 0);
  EXPECT_EQ(client_sdk_get_rec_inspection_result(login, "h", -1, &a, &a, &text), -1);
}

}  // namespace
