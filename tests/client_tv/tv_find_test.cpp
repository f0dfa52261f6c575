// The TV service's record search: the find object's life with its user
// value, the texts, the reply readers and a close on a lost link.
#include <string.h>

#include "client_internal.h"
#include "clientsdk/login_pace.h"
#include "tv_fixture.h"

namespace {

const vod_time k_from = {2026, 1, 2, 3, 4, 5};
const vod_time k_to = {2026, 12, 31, 23, 59, 58};

std::string file_members(const std::string &name, bool with_end_second = true) {
  std::string s = "\"ch\":3,\"filename\":\"" + name +
                  "\",\"filetype\":2,\"size\":4096,\"driveno\":1,\"startcluster\":9,"
                  "\"start_year\":2026,\"start_month\":1,\"start_day\":2,\"start_hour\":3,\"start_minute\":4,"
                  "\"start_second\":5,\"end_year\":2026,\"end_month\":1,\"end_day\":2,\"end_hour\":4,"
                  "\"end_minute\":0,\"end_second\":0";
  if (!with_end_second) s.resize(s.size() - std::string(",\"end_second\":0").size());
  return s;
}

TEST_F(TvWall, FindFileTextGoesToTheTvServiceWithANormalisedRemoteFlag) {
  handle_qk f = client_sdk_tv_find_file(login, 2, "sup\"1", 7, &k_from, &k_to, 0, "host<1>", 5);
  ASSERT_NE(f, -1);
  auto finds = sent("find_file");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].module_d, 134);
  EXPECT_NE(finds[0].session, 0u);
  EXPECT_EQ(finds[0].text,
            WIRE("{\"cmd\":\"find_file\",\"param\":{\"host_id\":\"host<1>\",\"sup_id\":\"sup\\\"1\",\"ch\":2,"
                 "\"start_year\":2026,\"start_month\":1,\"start_day\":2,\"start_hour\":3,\"start_minute\":4,"
                 "\"start_second\":5,\"stop_year\":2026,\"stop_month\":12,\"stop_day\":31,\"stop_hour\":23,"
                 "\"stop_minute\":59,\"stop_second\":58,\"file_type\":7,\"if_remote\":1}}"));
  EXPECT_EQ(client_sdk_tv_find_close(f), 1);
  // The close is sent without a wait: count from after it has arrived.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sent("find_close").size() == 1; }, 10000));
  // Refusals send nothing.
  size_t before = sim.commands().size();
  struct Row {
    const char *what;
    const char *host;
    const char *sup;
    const vod_time *from;
    int code;
  } rows[] = {
      {"start NULL", "h", "s", nullptr, QK_ERROR_PARAM},
      {"host NULL", nullptr, "s", &k_from, QK_ERROR_PARAM},
      {"sup NULL", "h", nullptr, &k_from, QK_ERROR_PARAM},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(client_sdk_tv_find_file(login, 1, r.sup, 0, r.from, &k_to, 0, r.host, 0), -1);
    EXPECT_EQ(client_sdk_get_last_error(), r.code);
  }
  EXPECT_EQ(client_sdk_tv_find_file(-1, 1, "s", 0, &k_from, &k_to, 0, "h", 0), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(sim.commands().size(), before);
}

TEST_F(TvWall, FindLifecycleCarriesTheUserValueAndClosesOnlyOnTheTvService) {
  tv.set_files({file_members("a.mp4"), file_members("b.mp4")});
  client_sdk_set_fd_udata(7);
  handle_qk f = client_sdk_tv_find_file(login, 3, "s", 0, &k_from, &k_to, 0, "h", 0);
  ASSERT_NE(f, -1);
  EXPECT_EQ(client_sdk_get_fd_type(f), CLIENT_NET_TYPE_FINDFILE);
  EXPECT_EQ(client_sdk_get_fd_udata(f), 7);

  record_file_info info;
  memset(&info, 0, sizeof info);
  EXPECT_EQ(client_sdk_tv_find_next_file(f, &info), 0);
  EXPECT_STREQ(info.filename, "a.mp4");
  EXPECT_EQ(info.ch, 3u);
  EXPECT_EQ(info.filetype, 2u);
  EXPECT_EQ(info.size, 4096u);
  EXPECT_EQ(info.driveno, 1u);
  EXPECT_EQ(info.startcluster, 9u);
  EXPECT_EQ(info.start_time.second, 5);
  EXPECT_EQ(info.end_time.hour, 4);
  EXPECT_EQ(client_sdk_tv_find_next_file(f, &info), 0);
  EXPECT_STREQ(info.filename, "b.mp4");
  EXPECT_EQ(client_sdk_tv_find_next_file(f, &info), -1);  // the service's end of the list
  auto nexts = sent("find_next_file");
  ASSERT_EQ(nexts.size(), 3u);
  EXPECT_EQ(nexts[0].module_d, 134);
  EXPECT_EQ(nexts[0].text, WIRE("{\"cmd\":\"find_next_file\",\"param\":{\"session\":100}}"));

  // A second search made now carries no user value.
  handle_qk g = client_sdk_tv_find_file(login, 3, "s", 0, &k_from, &k_to, 0, "h", 0);
  ASSERT_NE(g, -1);
  EXPECT_EQ(client_sdk_get_fd_udata(g), -1);

  size_t before = sim.commands().size();
  EXPECT_EQ(client_sdk_tv_find_close(f), 1);
  ASSERT_TRUE(wait_commands(before + 1));
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return tv.open_finds().size() == 1; }, 5000));
  auto after = sim.commands();
  ASSERT_EQ(after.size(), before + 1);  // no findfile_close to the video server
  EXPECT_EQ(after.back().module_d, 134);
  EXPECT_EQ(after.back().session, 0u);
  EXPECT_EQ(after.back().text, WIRE("{\"cmd\":\"find_close\",\"param\":{\"session\":100}}"));
  // The handle is gone.
  EXPECT_EQ(client_sdk_tv_find_next_file(f, &info), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_tv_find_close(f), 0);
  EXPECT_EQ(client_sdk_tv_find_close(-1), 0);
  EXPECT_EQ(client_sdk_tv_find_close(g), 1);
}

TEST_F(TvWall, FindRepliesThatAreRefused) {
  struct OpenRow {
    const char *reply;
  } opens[] = {{"{}"}, {"{\"find_fd\":-1}"}, {"garbage"}};
  for (const OpenRow &r : opens) {
    SCOPED_TRACE(r.reply);
    tv.on_tv("find_file", r.reply);
    EXPECT_EQ(client_sdk_tv_find_file(login, 1, "s", 0, &k_from, &k_to, 0, "h", 0), -1);
  }
  tv.on_tv("find_file", "{\"find_fd\":55}");
  handle_qk f = client_sdk_tv_find_file(login, 1, "s", 0, &k_from, &k_to, 0, "h", 0);
  ASSERT_NE(f, -1);

  std::string long_name(260, 'n');
  struct NextRow {
    const char *what;
    std::string reply;
    int result;
  } nexts[] = {
      {"another cmd", "{\"cmd\":\"find_next_file_return\",\"param\":{\"result\":0," + file_members("x") + "}}", -1},
      {"no param", "{\"cmd\":\"tv_find_next_file_return\"}", -1},
      {"result -1", "{\"cmd\":\"tv_find_next_file_return\",\"param\":{\"result\":-1}}", -1},
      {"filename of 260",
       "{\"cmd\":\"tv_find_next_file_return\",\"param\":{\"result\":0," + file_members(long_name) + "}}", -1},
      {"no end_second",
       "{\"cmd\":\"tv_find_next_file_return\",\"param\":{\"result\":0," + file_members("partial", false) + "}}", -1},
      {"complete", "{\"cmd\":\"tv_find_next_file_return\",\"param\":{\"result\":4," + file_members("ok") + "}}", 4},
  };
  for (const NextRow &r : nexts) {
    SCOPED_TRACE(r.what);
    tv.on_tv("find_next_file", r.reply);
    record_file_info info;
    memset(&info, 0, sizeof info);
    client_set_error(0x5A5A);
    EXPECT_EQ(client_sdk_tv_find_next_file(f, &info), r.result);
    if (r.result == -1) {
      EXPECT_EQ(client_sdk_get_last_error(), 0x5A5A);
    }
    if (std::string(r.what) == "no end_second") {
      // The fields read before the missing one stay stored.
      EXPECT_STREQ(info.filename, "partial");
      EXPECT_EQ(info.end_time.minute, 0);
      EXPECT_EQ(info.end_time.hour, 4);
    }
    if (std::string(r.what) == "filename of 260") {
      EXPECT_STREQ(info.filename, "");
    }
  }
  EXPECT_EQ(client_sdk_tv_find_next_file(f, nullptr), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  // A failed reading leaves the search open.
  EXPECT_EQ(client_sdk_tv_find_close(f), 1);
}

TEST_F(TvWall, FindTimesOutAfterTwiceTheWait) {
  // Margins of half a wait on either side keep a loaded machine out of it.
  client_sdk_set_conn_time(1000);
  tv.on_tv("find_file", "{\"find_fd\":9}", 1500);
  handle_qk f = client_sdk_tv_find_file(login, 1, "s", 0, &k_from, &k_to, 0, "h", 0);
  EXPECT_NE(f, -1);
  tv.on_tv("find_file", "", -1);
  EXPECT_EQ(client_sdk_tv_find_file(login, 1, "s", 0, &k_from, &k_to, 0, "h", 0), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  EXPECT_EQ(client_sdk_tv_find_close(f), 1);
}

TEST_F(TvWall, CloseOnALostLinkStillEndsTheSearch) {
  handle_qk f = client_sdk_tv_find_file(login, 1, "s", 0, &k_from, &k_to, 0, "h", 0);
  ASSERT_NE(f, -1);
  sim.drop_all();
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_sdk_is_login(login, nullptr) == 0; }, 5000));
  size_t before = sim.commands().size();
  EXPECT_EQ(client_sdk_tv_find_close(f), 1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(client_sdk_tv_find_next_file(f, nullptr), -1);
  record_file_info info;
  EXPECT_EQ(client_sdk_tv_find_next_file(f, &info), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  // The playback commands leave the same code on a login without a link.
  EXPECT_EQ(client_sdk_tv_playback_control(login, 1, 2, 3), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(sim.commands().size(), before);
}

// A search is the TV service's for the link it was opened on: once that
// link is lost, the service on the login's next link never opened it. Its
// next page fails at once (QK_ERROR_NOT_LINK) and sends nothing, and its
// close sends nothing there, where its number may name a search of the new
// link; a search opened on the new link pages there.
TEST_F(TvWall, ASearchWhoseLinkWasLostEndsOnTheNextLink) {
  // The login timer fast until the login is requested again, and back at
  // its own pace however the test ends.
  login_pace::PaceBack pace_back;
  tv.set_files({file_members("a.mp4"), file_members("b.mp4"), file_members("c.mp4")});
  handle_qk f = client_sdk_tv_find_file(login, 3, "s", 0, &k_from, &k_to, 0, "h", 0);
  ASSERT_NE(f, -1);
  record_file_info info;
  memset(&info, 0, sizeof info);
  ASSERT_NE(client_sdk_tv_find_next_file(f, &info), -1);
  const login_pace::Linking before = login_pace::linking(rec, {login});
  client_login_set_timer_period(20);
  sim.drop_all();
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, 1, 10000));
  ASSERT_TRUE(login_pace::requested_again(rec, before));
  ASSERT_TRUE(logged_in(login, 60000));
  const size_t pages = sent("find_next_file").size();
  const size_t closes = sent("find_close").size();
  EXPECT_EQ(client_sdk_tv_find_next_file(f, &info), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(sent("find_next_file").size(), pages) << "a page went to a service that never opened the search";
  client_set_error(0);
  EXPECT_EQ(client_sdk_tv_find_close(f), 1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(client_sdk_tv_find_close(f), 0);

  handle_qk g = client_sdk_tv_find_file(login, 3, "s", 0, &k_from, &k_to, 0, "h", 0);
  ASSERT_NE(g, -1);
  EXPECT_NE(client_sdk_tv_find_next_file(g, &info), -1);
  EXPECT_EQ(sent("find_next_file").size(), pages + 1);
  EXPECT_EQ(client_sdk_tv_find_close(g), 1);
  // Commands of one link arrive in order: once the new search's close is
  // in, a close of the old one would be too.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sent("find_close").size() >= closes + 1; }, 10000));
  EXPECT_EQ(sent("find_close").size(), closes + 1);
}

TEST_F(TvWall, ASearchWhoseLoginIsGoneAnswersNoLogin) {
  handle_qk f = client_sdk_tv_find_file(login, 1, "s", 0, &k_from, &k_to, 0, "h", 0);
  ASSERT_NE(f, -1);
  ASSERT_EQ(client_sdk_logout(login), 1);
  login = -1;
  record_file_info info;
  EXPECT_EQ(client_sdk_tv_find_next_file(f, &info), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NO_LOGIN);
  EXPECT_EQ(client_sdk_tv_find_close(f), 1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NO_LOGIN);
  EXPECT_EQ(client_sdk_tv_find_close(f), 0);
}

}  // namespace
