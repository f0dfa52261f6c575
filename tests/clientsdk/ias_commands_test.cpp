// Analysis and data server commands against the platform simulator: the
// texts byte for byte, the task results, the system-service login kept for
// the chunked task creation, the restart's short login and search paging.
#include <math.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <thread>

#include "client_ias.h"
#include "client_internal.h"
#include "login_pace.h"
#include "nvr_fixture.h"
#include "zovmedia.h"

namespace {

using zovsim::PlatformSim;

// Builds the run of tabs and then spaces that stands between the members of the ias texts; tabs(9,
// 2) is nine tabs and two spaces, eleven characters with no line break.
std::string tabs(int t, int s) {
  return std::string(size_t(t), '\t') + std::string(size_t(s), ' ');
}

// Makes the terminating zero part of the string's length, so a comparison with last_wire() fails
// if the zero was not sent. Appending a plain "\0" literal would add nothing, since it reads as an
// empty C string.
std::string with_zero(const std::string &s) {
  return s + std::string(1, '\0');
}

// Adds two counters over what the simulators have recorded. Both count from the start of the test,
// so a test that cares about one step takes the count before it and compares afterwards.
class IdsService : public NvrService {
 protected:
  // The commands (on links) whose text starts with this JSON command name.
  size_t count_named(const std::string &name) {
    // The closing quote in the pattern keeps ids_find from also counting ids_find_next. Only the
    // compact form matches: a task creation goes out with a blank after the colon ("cmd":
    // "ids_create_task") and would not be counted here.
    size_t n = 0;
    for (const auto &c : sim.commands())
      if (c.text.find("\"cmd\":\"" + name + "\"") != std::string::npos) n++;
    return n;
  }
  // Counts login requests by the module and request type they carried, not logins that succeeded.
  // The test with the unanswered system login relies on that: it waits for a count of 1 while the
  // request is still pending.
  int requests_to(int module, int req_type) {
    int n = 0;
    for (const auto &r : svc.login_requests())
      if (r.module_d == module && r.req_type == req_type) n++;
    return n;
  }
};

// Pairs each call with the exact text it must put on the link. last_wire() is read straight after
// its call, because the next command replaces what it returns.
TEST_F(IdsService, TextsGoOutByteForByte) {
  handle_qk l = log_in_to(MODULE_IDS);
  // The two ias commands use different indentation, eleven characters for the restart and twelve
  // for the reanalysis. The whitespace belongs to the expected text, so neither run can stand in
  // for the other.
  const std::string ias9 = tabs(9, 2);
  const std::string ias11 = tabs(11, 1);

  EXPECT_EQ(client_sdk_ias_restart_app(l), 1);
  EXPECT_EQ(last_wire(),
            with_zero(ias9 + "{" + ias9 + "\"cmd\":\"restart_app\"," + ias9 + "\"param\":{}" + ias9 + "}"));

  // The ids are placed in the text as the caller wrote them, a string and a number mixed, without
  // being quoted or reformatted.
  EXPECT_EQ(client_sdk_ias_reanalyze_channles(l, "[\"c-1\",2]"), 1);
  EXPECT_EQ(last_wire(), with_zero(ias11 + "{" + ias11 + "\"cmd\":\"send_return\"," + ias11 + "\"param\":{" + ias11 +
                                   "\"sub_type\":\"reanalyze_channles\"," + ias11 + "\"chs_id\":[\"c-1\",2]" + ias11 +
                                   "}" + ias11 + "}"));

  int status, progress, err;
  // A task id is escaped as a JSON string: the quote inside t"1 goes out as \". The values checked
  // next are the simulator's standing answer, as no reply was set.
  EXPECT_EQ(client_sdk_ids_get_status(l, "t\"1", &status, &progress, &err), 1);
  EXPECT_EQ(last_wire(), WIRE("{\"cmd\":\"ids_get_status\",\"param\":{\"task_id\":\"t\\\"1\"}}"));
  EXPECT_EQ(status, 2);
  EXPECT_EQ(progress, 50);
  EXPECT_EQ(err, 0);

  // Starts at a value no search would report, so the 0 below proves that the call wrote it. The
  // null condition goes out as an empty string rather than being left out.
  int count = -5;
  handle_qk f = client_sdk_ids_find_ex(l, "t1", nullptr, &count);
  ASSERT_NE(f, -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(last_wire(), WIRE("{\"cmd\":\"ids_find\",\"param\":{\"task_id\":\"t1\",\"condition\":\"\"}}"));
  ids_record rec[2];
  // The count is both input and output: on the way in it is the page size, and it goes out as the
  // request's "count".
  count = 2;
  EXPECT_EQ(client_sdk_ids_find_next_ex(f, &count, rec), 0);
  EXPECT_EQ(last_wire(), WIRE("{\"cmd\":\"ids_find_next\",\"param\":{\"count\":2}}"));
  EXPECT_EQ(client_sdk_ids_find_close(f), 1);
  EXPECT_EQ(last_wire(), WIRE("{\"cmd\":\"ids_find_close\"}"));

  // The task description is parsed and printed anew, not copied: the outer blanks go, blanks
  // appear after the punctuation, and the slash becomes \/. The expected text depends on that
  // printing style.
  EXPECT_EQ(client_sdk_ids_create_task(l, " {\"name\":\"a/b\",\"ch\":[1,2]} "), 0);
  EXPECT_EQ(last_wire(),
            WIRE("{ \"cmd\": \"ids_create_task\", \"param\": { \"name\": \"a\\/b\", \"ch\": [ 1, 2 ] } }"));

  // The short form asks for the results to be cleaned too (clean_result 1); the _ex form sends the
  // flag it is given.
  EXPECT_EQ(client_sdk_ids_destroy_task(l, "t1"), 0);
  EXPECT_EQ(last_wire(), WIRE("{\"cmd\":\"ids_destroy_task\",\"param\":{\"task_id\":\"t1\",\"clean_result\":1}}"));
  EXPECT_EQ(client_sdk_ids_destroy_task_ex(l, "t2", 0), 0);
  EXPECT_EQ(last_wire(), WIRE("{\"cmd\":\"ids_destroy_task\",\"param\":{\"task_id\":\"t2\",\"clean_result\":0}}"));

  // On a data-server login the restart needs no second login.
  EXPECT_EQ(client_sdk_ids_restart_app(l), 1);
  // The command is spelled ids_restar_app on the wire and carries no param member. The simulator's
  // replies in the restart test are keyed by the same spelling.
  EXPECT_EQ(last_wire(), WIRE("{\"cmd\":\"ids_restar_app\"}"));
  EXPECT_EQ(svc.login_requests().size(), 1u);
  for (const auto &c : sim.commands()) EXPECT_EQ(c.module_d, MODULE_IDS);
}

// The service's ret becomes the return value, negative ones included. A reply without a readable
// ret gives IDS_ERR_READ, and no reply at all gives IDS_ERR_SEND. The second half checks calls
// that must fail before anything is sent.
TEST_F(IdsService, TaskResultsAndRefusals) {
  handle_qk l = log_in_to(MODULE_IDS);
  struct Row {
    const char *reply;  // nullptr: the service stays silent
    int result;
  } rows[] = {
      {"{\"ret\":9}", 9}, {"{\"ret\":-3}", -3}, {"{}", IDS_ERR_READ}, {"nope", IDS_ERR_READ}, {nullptr, IDS_ERR_SEND},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.reply ? row.reply : "silent");
    // Short only for the service that never answers.
    client_sdk_set_conn_time(row.reply ? 10000 : 300);
    zovsim::NvrSim &s = svc;
    for (const char *c : {"ids_create_task", "ids_destroy_task"}) {
      if (row.reply)
        s.set_reply(c, row.reply);
      else
        s.set_silent(c);
    }
    EXPECT_EQ(client_sdk_ids_create_task(l, "{}"), row.result);
    EXPECT_EQ(client_sdk_ids_destroy_task_ex(l, "t", 1), row.result);
  }
  // Taken after the table, so the comparison at the end of the test covers just the refusals. The
  // 300 ms reply time from the silent row still holds here, which is harmless because none of
  // these calls waits for a reply.
  size_t before = sim.commands().size();
  EXPECT_EQ(client_sdk_ids_create_task(l, nullptr), IDS_ERR_ARGUMENT);
  EXPECT_EQ(client_sdk_ids_create_task(l + 1000, "{}"), IDS_ERR_ARGUMENT);
  // Text after the object and a cut-off object both give IDS_ERR_READ, the code of an unreadable
  // reply, although here it is the caller's own JSON that could not be read.
  EXPECT_EQ(client_sdk_ids_create_task(l, "{\"a\":1} x"), IDS_ERR_READ);
  EXPECT_EQ(client_sdk_ids_create_task(l, "{\"a\":"), IDS_ERR_READ);
  EXPECT_EQ(client_sdk_ids_destroy_task_ex(l, nullptr, 1), IDS_ERR_ARGUMENT);
  EXPECT_EQ(client_sdk_ids_destroy_task_ex(-1, "t", 1), IDS_ERR_ARGUMENT);
  // Too long for one command. Each function reports that in its own way (IDS_ERR_ARGUMENT, 0 or
  // -1), so the last error is what tells it from a missing argument.
  std::string huge(70000, 't');
  EXPECT_EQ(client_sdk_ids_destroy_task_ex(l, huge.c_str(), 1), IDS_ERR_ARGUMENT);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  int a, b, c;
  EXPECT_EQ(client_sdk_ids_get_status(l, huge.c_str(), &a, &b, &c), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  EXPECT_EQ(client_sdk_ids_find(l, huge.c_str(), ""), -1);
  EXPECT_EQ(client_sdk_ids_get_status(l, "t", nullptr, &b, &c), 0);
  EXPECT_EQ(client_sdk_ids_find(l, nullptr, ""), -1);
  // The ids go in as one JSON value or not at all.
  for (const char *bad : {"1,2", "[1,2]}{", "", "[1,2", "{\"a\":1} {"}) {
    SCOPED_TRACE(bad);
    // Because the ids are pasted in unchanged, "[1,2]}{" would close param early and open another
    // object. Parsing them as exactly one value first is what keeps the command whole.
    EXPECT_EQ(client_sdk_ias_reanalyze_channles(l, bad), 0);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  }
  EXPECT_EQ(client_sdk_ias_reanalyze_channles(l, nullptr), 0);
  // Well-formed JSON, so it passes the check above and fails on its size alone: QK_ERROR_MEM_OUT,
  // not QK_ERROR_PARAM.
  std::string big_ids = "[\"" + std::string(70000, 'c') + "\"]";
  EXPECT_EQ(client_sdk_ias_reanalyze_channles(l, big_ids.c_str()), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  EXPECT_EQ(sim.commands().size(), before);
}

// With ret -1 the call returns 0, yet status already holds the 2 from the reply, and the absent
// progress and err have become -1. A caller therefore can't count on its old values surviving a
// failure. The second reply shows that a ret of 4 still counts as success.
TEST_F(IdsService, StatusOutputsAreWrittenBeforeRetIsJudged) {
  handle_qk l = log_in_to(MODULE_IDS);
  svc.set_reply("ids_get_status", "{\"ret\":-1,\"status\":2}");
  int status = 0, progress = 0, err = 0;
  EXPECT_EQ(client_sdk_ids_get_status(l, "t", &status, &progress, &err), 0);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(progress, -1);
  EXPECT_EQ(err, -1);
  svc.set_reply("ids_get_status", "{\"ret\":4,\"status\":1,\"progress\":100,\"err\":3}");
  EXPECT_EQ(client_sdk_ids_get_status(l, "t", &status, &progress, &err), 1);
  EXPECT_EQ(err, 3);
}

// One search result with a chosen id and otherwise fixed members. Whatever is passed as extra
// lands just before the closing brace, so it has to bring its own leading comma.
std::string result(int id, const std::string &extra = "") {
  return "{\"id\":" + std::to_string(id) + ",\"alg_type\":3,\"score\":0.5,\"plateno\":\"A1234\",\"pic_path\":\"/p/" +
         std::to_string(id) + ".jpg\",\"target_start_time\":100" + extra + "}";
}

// The request for a page names only a count, so the server keeps the position. Eight results read
// in fives give ids 1 to 5, then 6 to 8, then a return of 0.
TEST_F(IdsService, SearchPagesThroughTheServersPosition) {
  handle_qk l = log_in_to(MODULE_IDS);
  std::vector<std::string> results;
  for (int i = 1; i <= 8; i++) results.push_back(result(i));
  svc.set_ids_results(results);
  // The value waits for the next handle that is opened, so it has to be set before the search. The
  // last search of this test reads -1, which shows it was used up.
  client_sdk_set_fd_udata(77);
  int total = 0;
  handle_qk f = client_sdk_ids_find_ex(l, "t1", "{\"plate\":\"A\"}", &total);
  ASSERT_NE(f, -1);
  EXPECT_EQ(total, 8);
  EXPECT_EQ(client_sdk_get_fd_udata(f), 77);
  EXPECT_EQ(client_sdk_get_fd_type(f), CLIENT_NET_TYPE_FINDFILE);
  EXPECT_NE(last_wire().find("\"condition\":\"{\\\"plate\\\":\\\"A\\\"}\""), std::string::npos);

  std::vector<ids_record> recs(5);
  int count = 5;
  EXPECT_EQ(client_sdk_ids_find_next_ex(f, &count, recs.data()), 1);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(recs[4].id, 5);
  count = 5;
  // A short last page still returns 1, with the count lowered to 3. The end is reported only by
  // the next call.
  EXPECT_EQ(client_sdk_ids_find_next_ex(f, &count, recs.data()), 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(recs[0].id, 6);
  EXPECT_EQ(recs[2].id, 8);
  EXPECT_STREQ(recs[2].pic_path, "/p/8.jpg");
  count = 5;
  // At the end the count stays at the 5 that was asked for, so a caller must go by the return
  // value and not read five records.
  EXPECT_EQ(client_sdk_ids_find_next_ex(f, &count, recs.data()), 0);
  EXPECT_EQ(count, 5);

  // A server that sends more than asked for fills only what fits.
  std::string eight = "{\"ret\":2,\"result\":[";
  // Ids 10 to 17 for a page of five: the fifth record is id 14 and the other three are dropped.
  // The reply's ret of 2 comes back as the return value.
  for (int i = 0; i < 8; i++) eight += (i ? "," : "") + result(i + 10);
  svc.set_reply("ids_find_next", eight + "]}");
  count = 5;
  EXPECT_EQ(client_sdk_ids_find_next_ex(f, &count, recs.data()), 2);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(recs[4].id, 14);
  ids_record one;
  // The single-record form gets the same eight-result reply and keeps its first, id 10.
  EXPECT_EQ(client_sdk_ids_find_next(f, &one), 2);
  EXPECT_EQ(one.id, 10);

  for (const char *bad : {"{\"ret\":1}", "{\"ret\":1,\"result\":{}}", "{\"ret\":1,\"result\":null}", "x"}) {
    SCOPED_TRACE(bad);
    svc.set_reply("ids_find_next", bad);
    count = 5;
    EXPECT_EQ(client_sdk_ids_find_next_ex(f, &count, recs.data()), -1);
  }
  count = 1;
  EXPECT_EQ(client_sdk_ids_find_next_ex(f, &count, nullptr), -1);
  EXPECT_EQ(client_sdk_ids_find_next_ex(f, nullptr, recs.data()), -1);

  EXPECT_EQ(client_sdk_ids_find_close(f), 1);
  EXPECT_EQ(client_sdk_ids_find_next(f, &one), -1);
  EXPECT_EQ(client_sdk_ids_find_close(f), 0);
  // The video server's search close belongs to other searches.
  for (const auto &c : sim.commands()) EXPECT_EQ(c.text.find("findfile_close"), std::string::npos);
  // The pending user value went to the search and nowhere else.
  handle_qk g = client_sdk_ids_find(l, "t1", "");
  EXPECT_EQ(client_sdk_get_fd_udata(g), -1);
  EXPECT_EQ(client_sdk_ids_find_close(g), 1);
}

// A search is the data server's for the link it was opened on, which keeps
// its place there: once that link is lost, the server on the login's next
// link never opened it. Its next page fails at once (QK_ERROR_NOT_LINK)
// and sends nothing, and its close sends nothing either (it would end a
// search of the new link); a search opened on the new link pages there.
TEST_F(IdsService, ASearchWhoseLinkWasLostEndsOnTheNextLink) {
  // The login timer fast until the login is requested again, and back at
  // its own pace however the test ends.
  login_pace::PaceBack pace_back;
  handle_qk l = log_in_to(MODULE_IDS);
  // The recorder has to be attached before the link is dropped, or the wait for
  // CLIENT_MSG_LINK_LOST would have nothing to see.
  ASSERT_EQ(client_sdk_set_mess_callback_ex(l, Recorder::callback, reinterpret_cast<intptr_t>(&rec)), 1);
  std::vector<std::string> results;
  for (int i = 1; i <= 4; i++) results.push_back(result(i));
  svc.set_ids_results(results);
  handle_qk f = client_sdk_ids_find(l, "t1", "");
  ASSERT_NE(f, -1);
  std::vector<ids_record> recs(2);
  int count = 2;
  // Reading two of the four results gives the search a place on the first link, so a page wrongly
  // sent over the next link would be a real continuation.
  ASSERT_EQ(client_sdk_ids_find_next_ex(f, &count, recs.data()), 1);
  // The snapshot comes before the drop because requested_again looks for a login request made
  // after it.
  const login_pace::Linking before = login_pace::linking(rec, {l});
  client_login_set_timer_period(20);
  sim.drop_all();
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, 1, 10000));
  ASSERT_TRUE(login_pace::requested_again(rec, before));
  ASSERT_TRUE(logged_in(l, 60000));
  // Counted once the new link stands. The page already read is included, so the checks below ask
  // for no increase rather than for zero.
  const size_t pages = count_named("ids_find_next");
  const size_t closes = count_named("ids_find_close");
  count = 2;
  EXPECT_EQ(client_sdk_ids_find_next_ex(f, &count, recs.data()), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  ids_record one;
  EXPECT_EQ(client_sdk_ids_find_next(f, &one), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(client_sdk_ids_find_close(f), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(client_sdk_ids_find_close(f), 0);  // the search is gone all the same
  EXPECT_EQ(count_named("ids_find_next"), pages) << "a page went to a server that never opened the search";
  EXPECT_EQ(count_named("ids_find_close"), closes);

  handle_qk g = client_sdk_ids_find(l, "t1", "");
  ASSERT_NE(g, -1);
  // The new search starts from the first result on the new link. Its close is the only one added
  // to the count, which shows that the two closes of the lost search sent nothing.
  count = 2;
  EXPECT_EQ(client_sdk_ids_find_next_ex(g, &count, recs.data()), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(client_sdk_ids_find_close(g), 1);
  EXPECT_EQ(count_named("ids_find_close"), closes + 1);
}

// With a reply time of 1000 ms, opening a search may take 6000 ms, so an answer after 1500 ms
// arrives in time. The same delay is too long for ids_get_status, which waits the plain 1000 ms.
// The close afterwards shows that the timeout did not cost the link.
TEST_F(IdsService, OpeningASearchWaitsSixTimesTheReplyTime) {
  handle_qk l = log_in_to(MODULE_IDS);
  // A reply slower than the reply time, and well inside six of them.
  client_sdk_set_conn_time(1000);
  svc.set_delay("ids_find", 1500);
  svc.set_delay("ids_get_status", 1500);
  handle_qk f = client_sdk_ids_find(l, "t", "");
  EXPECT_NE(f, -1);
  int a, b, c;
  EXPECT_EQ(client_sdk_ids_get_status(l, "t", &a, &b, &c), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  EXPECT_EQ(client_sdk_ids_find_close(f), 1);
}

// A text that doesn't fit its field comes out empty instead of cut: 20 characters of plateno and
// 260 of pic_path are lost, while 19 of gc_plateno and 4095 of features are kept whole. Absent
// numbers become -1, but score and the target times become 0.
TEST_F(IdsService, ResultFieldsTakeTheirDefaultsAndSkippedPositionsAreZeroed) {
  handle_qk l = log_in_to(MODULE_IDS);
  svc.set_ids_results({
      "{\"id\":1,\"plateno\":\"" + std::string(20, 'P') + "\",\"gc_plateno\":\"" + std::string(19, 'G') +
          "\",\"features\":\"" + std::string(4095, 'f') + "\",\"fea_len\":4095,\"npl\":12}",
      "7",
      "{\"score\":1.25,\"pic_path\":\"" + std::string(260, 'p') + "\",\"target_end_time\":5,\"plateno\":\"3\"}",
  });
  handle_qk f = client_sdk_ids_find(l, "t", "");
  ASSERT_NE(f, -1);
  std::vector<ids_record> recs(3);
  // Fills the records with a recognisable byte, so that a field the library leaves alone can't
  // pass for a zero or a default.
  memset(recs.data(), 0x5A, recs.size() * sizeof(ids_record));
  int count = 3;
  EXPECT_EQ(client_sdk_ids_find_next_ex(f, &count, recs.data()), 1);
  // The bare 7 is no object but still takes its place in the count, so record i goes with result i
  // of the reply.
  EXPECT_EQ(count, 3);
  const ids_record &a = recs[0];
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(a.alg_type, -1);
  EXPECT_EQ(a.has_bkg_clr, -1);
  EXPECT_EQ(a.npl, 12);
  EXPECT_EQ(a.score, 0.0f);
  EXPECT_STREQ(a.plateno, "");
  EXPECT_EQ(std::string(a.gc_plateno), std::string(19, 'G'));
  EXPECT_EQ(std::string(a.features), std::string(4095, 'f'));
  EXPECT_EQ(a.fea_len, 4095);
  EXPECT_EQ(a.target_start_time, 0);
  EXPECT_EQ(a.target_end_time, 0);

  // Compares the whole record, padding included, so the skipped position has to be cleared as a
  // block and not field by field.
  ids_record zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(memcmp(&recs[1], &zero, sizeof zero), 0);

  const ids_record &c = recs[2];
  EXPECT_EQ(c.id, -1);
  EXPECT_FLOAT_EQ(c.score, 1.25f);
  EXPECT_STREQ(c.pic_path, "");
  EXPECT_STREQ(c.plateno, "3");
  EXPECT_EQ(c.target_end_time, 5);
  EXPECT_EQ(c.fea_len, -1);
  EXPECT_EQ(client_sdk_ids_find_close(f), 1);
}

// A member of another type than its field fails the page, and the records
// keep what they held: a text is no number, a number or an object no text.
TEST_F(IdsService, WrongTypedResultFieldsFailThePage) {
  handle_qk l = log_in_to(MODULE_IDS);
  handle_qk f = client_sdk_ids_find(l, "t", "");
  ASSERT_NE(f, -1);
  // The first row is the control: the same shape of reply with proper types is accepted, so the
  // other rows fail because of the one member they change. 4294967296 is 2 to the power 32 and
  // would turn into 0 if it were cut to 32 bits.
  struct Row {
    const char *what;
    std::string reply;
    int result;
  } rows[] = {
      {"whole", "{\"ret\":1,\"result\":[{\"id\":4,\"npl\":2,\"score\":0.5,\"plateno\":\"A1\"}]}", 1},
      {"id a text", "{\"ret\":1,\"result\":[{\"id\":\"4\"}]}", -1},
      {"npl a boolean", "{\"ret\":1,\"result\":[{\"id\":4,\"npl\":true}]}", -1},
      {"alg_type a fraction", "{\"ret\":1,\"result\":[{\"alg_type\":1.5}]}", -1},
      {"target_left beyond int", "{\"ret\":1,\"result\":[{\"target_left\":4294967296}]}", -1},
      {"target_end_time an array", "{\"ret\":1,\"result\":[{\"target_end_time\":[5]}]}", -1},
      {"score a text", "{\"ret\":1,\"result\":[{\"score\":\"0.5\"}]}", -1},
      {"plateno a number", "{\"ret\":1,\"result\":[{\"plateno\":3}]}", -1},
      {"pic_path an object", "{\"ret\":1,\"result\":[{\"pic_path\":{\"p\":1}}]}", -1},
      {"features a boolean", "{\"ret\":1,\"result\":[{\"features\":false}]}", -1},
      {"a later result", "{\"ret\":1,\"result\":[{\"id\":4},{\"id\":[5]}]}", -1},
      {"ret a text", "{\"ret\":\"1\",\"result\":[{\"id\":4}]}", -1},
      {"ret an object", "{\"ret\":{},\"result\":[{\"id\":4}]}", -1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.what) + ": " + r.reply);
    svc.set_reply("ids_find_next", r.reply);
    ids_record recs[2];
    // On failure the fill must still be there, alg_type reading 0x5A5A5A5A. The row with a good
    // first result and a bad second one requires the whole page to be checked before any record is
    // written.
    memset(recs, 0x5A, sizeof recs);
    int count = 2;
    EXPECT_EQ(client_sdk_ids_find_next_ex(f, &count, recs), r.result);
    if (r.result == 1) {
      EXPECT_EQ(count, 1);
      EXPECT_EQ(recs[0].id, 4);
      EXPECT_EQ(recs[0].npl, 2);
      EXPECT_STREQ(recs[0].plateno, "A1");
    } else {
      EXPECT_EQ(count, 2);
      EXPECT_EQ(recs[0].alg_type, 0x5A5A5A5A);
      EXPECT_EQ(recs[0].plateno[0], 0x5A);
    }
  }
  EXPECT_EQ(client_sdk_ids_find_close(f), 1);
  // Opening a search: a count or ret of another type fails it.
  for (const char *reply : {"{\"ret\":0,\"count\":\"8\"}", "{\"ret\":\"0\",\"count\":8}", "{\"ret\":[],\"count\":8}"}) {
    SCOPED_TRACE(reply);
    svc.set_reply("ids_find", reply);
    EXPECT_EQ(client_sdk_ids_find(l, "t", ""), -1);
  }
}

// Closing returns 0 in both cases, because no close reached the server, yet the handle is gone
// afterwards and its type reads -1. The last error tells a lost link (QK_ERROR_NOT_LINK) from a
// login that was ended (QK_ERROR_NO_LOGIN).
TEST_F(IdsService, CloseFreesTheSearchEvenWhenItsLoginIsGone) {
  handle_qk l = log_in_to(MODULE_IDS);
  handle_qk f = client_sdk_ids_find(l, "t", "");
  ASSERT_NE(f, -1);
  sim.drop_all();
  // The library notices the drop in its own time; closing before that could still find the login
  // standing and give another result.
  ASSERT_TRUE(PlatformSim::wait_until([&] { return client_sdk_is_login(l, nullptr) == 0; }, 5000));
  EXPECT_EQ(client_sdk_ids_find_close(f), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(client_sdk_get_fd_type(f), -1);

  handle_qk other = client_sdk_login2_by_id("ids-2", "u", "p", "ids-2", "ids-2", "127.0.0.1", sim.port(), MODULE_IDS);
  ASSERT_TRUE(logged_in(other));
  handle_qk g = client_sdk_ids_find(other, "t", "");
  ASSERT_NE(g, -1);
  client_sdk_logout(other);
  EXPECT_EQ(client_sdk_ids_find_close(g), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NO_LOGIN);
  EXPECT_EQ(client_sdk_get_fd_type(g), -1);
}

// The first creation opens a system-service login beside the caller's, and the second reuses it:
// two tasks, but one request of type 0x8009.
TEST_F(IdsService, CreateTask2KeepsOneSystemLoginPerLogin) {
  handle_qk l = log_in_to(128);
  svc.set_reply("ids_create_task", "{\"ret\":11}");
  EXPECT_EQ(client_sdk_ids_create_task2(l, "{\"a\":1}"), 11);
  EXPECT_EQ(client_sdk_ids_create_task2(l, "{\"a\":2}"), 11);
  EXPECT_EQ(requests_to(MODULE_SYS, 0x8009), 1);
  auto made = svc.commands("ids_create_task");
  ASSERT_EQ(made.size(), 2u);
  // Picks out the connection of the system login. The count above has shown there is just one such
  // request, so the loop can't settle on the wrong one.
  int sys_conn = -1;
  for (const auto &r : svc.login_requests())
    if (r.module_d == MODULE_SYS) sys_conn = r.conn;
  // Both tasks must arrive over the system login's connection, as transferred commands addressed
  // to the data server's module, not over the caller's own link.
  for (const auto &c : made) {
    EXPECT_TRUE(c.transferred);
    EXPECT_EQ(c.module_d, MODULE_IDS);
    EXPECT_EQ(c.conn, sys_conn);
  }
  EXPECT_EQ(made[1].text, "{ \"cmd\": \"ids_create_task\", \"param\": { \"a\": 2 } }");
  // The system login goes with its parent.
  EXPECT_EQ(sim.open_logins(), 2);
  client_sdk_logout(l);
  login = -1;
  EXPECT_TRUE(PlatformSim::wait_until([&] { return sim.open_logins() == 0; }, 5000));
}

// The system login of one login is made without holding up the task
// creations of the others: while one waits for a system login that the
// platform leaves unanswered (ten seconds), another login's task is created.
TEST_F(IdsService, CreateTask2WaitsOnlyForItsOwnSystemLogin) {
  // A peer that takes every package and answers none, which leaves the login request pending until
  // the library gives up.
  struct Unanswered : zovsim::SimLinkPeer {
    void on_package(int, MpPackage &) override {}
  };
  // Only the system login of slow-1 gets the silent peer. Returning nullptr leaves other requests
  // to the simulator's usual handling, so both parent logins and the system login of fast-1 come
  // up.
  sim.add_request_hook([](int, MpPackage &req) -> std::shared_ptr<zovsim::SimLinkPeer> {
    char dev[MP_MAX_DEVID_LEN] = {};
    if (req.size > 0) mp_attr_get_text(req.attr[0], 0, dev, sizeof dev);
    if (mp_get_module_d(&req) == MODULE_SYS && strcmp(dev, "slow-1") == 0) return std::make_shared<Unanswered>();
    return nullptr;
  });
  handle_qk slow = log_in_to(128, "slow-1");
  handle_qk fast = log_in_to(128, "fast-1");
  svc.set_reply("ids_create_task", "{\"ret\":11}");
  // Written by the thread and read by the test while that thread still runs, hence atomic.
  std::atomic<bool> slow_done{false};
  std::thread t([&] {
    EXPECT_EQ(client_sdk_ids_create_task2(slow, "{}"), IDS_ERR_ARGUMENT);
    slow_done = true;
  });
  // Without this wait the fast creation could finish before the slow one had asked for its system
  // login, and the test would pass without any overlap.
  ASSERT_TRUE(PlatformSim::wait_until([&] { return requests_to(MODULE_SYS, 0x8009) == 1; }, 10000));
  EXPECT_EQ(client_sdk_ids_create_task2(fast, "{}"), 11);
  // Still false means the fast task was created during the slow wait; one lock held across both
  // logins would have let the slow call finish first.
  EXPECT_FALSE(slow_done);
  t.join();
  client_sdk_logout(fast);
}

// A login that is already on the system service needs no second one: the task goes over its own
// connection and the request count stays at 1.
TEST_F(IdsService, CreateTask2OnASystemLoginUsesThatLogin) {
  handle_qk l = log_in_to(MODULE_SYS);
  EXPECT_EQ(client_sdk_ids_create_task2(l, "{\"a\":1}"), 0);
  EXPECT_EQ(svc.login_requests().size(), 1u);
  auto made = svc.commands("ids_create_task");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].conn, svc.login_requests()[0].conn);
  EXPECT_EQ(client_sdk_ids_create_task2(l, "not json"), IDS_ERR_READ);
  EXPECT_EQ(client_sdk_ids_create_task2(l, nullptr), IDS_ERR_ARGUMENT);
  svc.set_reply("ids_create_task", "{\"x\":1}");
  EXPECT_EQ(client_sdk_ids_create_task2(l, "{}"), IDS_ERR_READ);
  // A refused transfer counts as a missing argument.
  sim.set_responder(MODULE_SYS, [](const zovsim::SimCommand &) {
    // The length of 11 takes in the terminating zero after the ten characters of the text.
    return zovsim::SimAnswer::reply_with(std::string("{\"ret\":-1}", 11));
  });
  EXPECT_EQ(client_sdk_ids_create_task2(l, "{}"), IDS_ERR_ARGUMENT);
}

// The restart opens a data-server login (type 0x8010) for the one command and ends it again. The
// command's ret decides the result: a ret of 2 makes the call return 0.
TEST_F(IdsService, RestartOnAnotherLoginMakesAShortDataServerLogin) {
  handle_qk l = log_in_to(128);
  EXPECT_EQ(client_sdk_ids_restart_app(l), 1);
  EXPECT_EQ(requests_to(MODULE_IDS, 0x8010), 1);
  auto restarts = svc.commands("ids_restar_app");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].module_d, MODULE_IDS);
  // Only the caller's login may remain. The count is polled because the platform can see the short
  // login end a little after the call returns.
  EXPECT_TRUE(PlatformSim::wait_until([&] { return sim.open_logins() == 1; }, 5000));
  svc.set_reply("ids_restar_app", "{\"ret\":2}");
  EXPECT_EQ(client_sdk_ids_restart_app(l), 0);
  EXPECT_EQ(client_sdk_ids_restart_app(-1), 0);
  // A platform that refuses the short login.
  sim.set_login_mode(PlatformSim::LoginMode::refuse);
  // The refusal is switched on when the caller's login already stands, so the short login is the
  // only one it can hit.
  EXPECT_EQ(client_sdk_ids_restart_app(l), 0);
}

}  // namespace
