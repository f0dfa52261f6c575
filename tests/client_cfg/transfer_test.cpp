// The buffer transfer: what goes on the wire for requests of every size,
// what the caller gets from each way the platform may answer, and the
// limits that keep a wrong or hostile platform from harming the caller.
#include <string.h>

#include <thread>

#include "cfg_fixture.h"

namespace {

using zovsim::CfgSim;

std::string start_text(int module, long long size, long long ret_size) {
  return "{\"cmd\":\"start_send_buf\",\"param\":{\"module\":" + std::to_string(module) +
         ",\"size\":" + std::to_string(size) + ",\"ret_size\":" + std::to_string(ret_size) + "}}";
}

// Requests of every size go out in 40,960-byte pieces: start_send_buf with
// the first, send_buf idx 1, 2, ... with the rest, then get_ret_buf.
TEST_F(CfgPlatform, RequestsGoOutInPiecesOfOneCommandEach) {
  struct Row {
    int size;
    std::vector<size_t> pieces;
  } rows[] = {
      {0, {0}}, {1, {1}}, {40960, {40960}}, {40961, {40960, 1}}, {81920 + 5, {40960, 40960, 5}},
  };
  cfg.set_reply(135, "", "reply");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.size);
    size_t before = login_commands().size();
    std::string data = pattern(size_t(row.size), row.size);
    char out[64] = {};
    ASSERT_EQ(client_sdk_cfg_send_buf(login, 135, data.data(), row.size, out, sizeof out), 6);
    EXPECT_EQ(std::string(out, 6), z("reply"));
    auto cmds = login_commands();
    ASSERT_EQ(cmds.size() - before, row.pieces.size() + 1);
    size_t at = 0;
    for (size_t i = 0; i < row.pieces.size(); i++) {
      std::string text = i == 0 ? start_text(135, row.size, 64)
                                : "{\"cmd\":\"send_buf\",\"param\":{\"idx\":" + std::to_string(i) + "}}";
      EXPECT_EQ(cmds[before + i].text, z(text, data.substr(at, row.pieces[i])));
      EXPECT_LT(cmds[before + i].text.size(), size_t(MP_MAX_DATA_LEN));
      at += row.pieces[i];
    }
    EXPECT_EQ(cmds.back().text, z("{\"cmd\":\"get_ret_buf\",\"param\":{}}"));
    EXPECT_EQ(last_transfer().body, data);
    EXPECT_TRUE(last_transfer().complete);
  }
}

struct ReplyRow {
  const char *what;
  std::vector<std::string> raw;  // the replies to start_send_buf, then get_ret_buf ...
  int recv_size;
  int result;
  std::string gathered;  // what recv_data holds (result >= 0)
  int code;
  size_t commands;  // commands sent
};

// Every way the platform may answer a one-command request, scripted reply by
// reply.
TEST_F(CfgPlatform, RepliesAreGatheredAsThePlatformSaysOrRefused) {
  std::string big(100, 'b');
  ReplyRow rows[] = {
      {"whole at once", {z("{\"ret\":5}", "hello")}, 64, 5, "hello", k_untouched, 1},
      {"nothing first, all in the last piece",
       {z("{\"ret\":0}"), z("{\"ret\":0}", "abc")},
       64,
       3,
       "abc",
       k_untouched,
       2},
      {"first payload kept in front when ret differs",
       {z("{\"ret\":9}", "xy"), z("{\"ret\":1}", "z"), z("{\"ret\":7}", ""), z("{\"ret\":0}", "w")},
       64,
       4,
       "xyzw",
       k_untouched,
       4},
      {"no payload at all", {z("{\"ret\":0}"), z("{\"ret\":0}")}, 64, 0, "", k_untouched, 2},
      {"exactly recv_size", {z("{\"ret\":0}", "ab"), z("{\"ret\":0}", "cd")}, 4, 4, "abcd", k_untouched, 2},
      {"blanks in the JSON text", {z(" {\t\"ret\" : 2 }\n", "ok")}, 64, 2, "ok", k_untouched, 1},
      {"first ret -1", {z("{\"ret\":-1}", "x")}, 64, -1, "", k_untouched, 1},
      {"first without ret", {z("{\"status\":0}", "x")}, 64, -1, "", k_untouched, 1},
      {"first ret as a text", {z("{\"ret\":\"1\"}", "x")}, 64, -1, "", k_untouched, 1},
      {"first not JSON", {z("ret=0", "x")}, 64, -1, "", k_untouched, 1},
      {"first a JSON array", {z("[0]", "x")}, 64, -1, "", k_untouched, 1},
      {"first without its zero", {"{\"ret\":0}"}, 64, -1, "", QK_ERROR_PARSE, 1},
      {"empty first reply", {""}, 64, -1, "", QK_ERROR_PARSE, 1},
      {"first payload over recv_size", {z("{\"ret\":5}", "hello")}, 4, -1, "", QK_ERROR_PARAM, 1},
      {"pieces over recv_size", {z("{\"ret\":0}", "abc"), z("{\"ret\":0}", "de")}, 4, -1, "", QK_ERROR_PARAM, 2},
      {"piece ret negative", {z("{\"ret\":0}"), z("{\"ret\":-3}", "x")}, 64, -1, "", k_untouched, 2},
      {"piece without ret", {z("{\"ret\":0}"), z("{}", "x")}, 64, -1, "", k_untouched, 2},
      {"piece ret a fraction", {z("{\"ret\":0}"), z("{\"ret\":0.5}", "x")}, 64, -1, "", k_untouched, 2},
      {"piece without its zero", {z("{\"ret\":0}"), "{\"ret\":0}"}, 64, -1, "", QK_ERROR_PARSE, 2},
      {"piece with bytes after its JSON", {z("{\"ret\":0}"), z("{\"ret\":0}x", "a")}, 64, -1, "", k_untouched, 2},
  };
  for (const ReplyRow &row : rows) {
    SCOPED_TRACE(row.what);
    for (const std::string &r : row.raw) cfg.push_raw(r);
    size_t before = login_commands().size();
    std::string out(128, '\x7f');
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_cfg_send_buf(login, 135, "q", 1, out.data(), row.recv_size), row.result);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
    if (row.result >= 0) {
      EXPECT_EQ(out.substr(0, row.gathered.size()), row.gathered);
      EXPECT_EQ(out[size_t(row.result)], '\x7f');  // nothing appended
    }
    EXPECT_EQ(login_commands().size() - before, row.commands);
  }
}

// A refused send_buf ends the transfer before the reply is asked for.
TEST_F(CfgPlatform, RefusedPieceEndsTheTransfer) {
  std::string data = pattern(100000);
  cfg.push_raw(z("{\"ret\":0}"));
  cfg.push_raw(z("{\"ret\":1}"));
  char out[16];
  client_set_error(k_untouched);
  EXPECT_EQ(client_sdk_cfg_send_buf(login, 1, data.data(), int(data.size()), out, sizeof out), -1);
  EXPECT_EQ(client_sdk_get_last_error(), k_untouched);
  EXPECT_EQ(login_texts().size(), 2u);
}

// The reply comes in pieces of any size the platform chooses, or whole.
TEST_F(CfgPlatform, LongRepliesComeBackWhole) {
  std::string reply;
  std::vector<char> out;
  for (int piece : {1000, 40960, 64000}) {
    SCOPED_TRACE(piece);
    reply = pattern(size_t(piece) * 40 + 17, piece);
    out.assign(reply.size(), 0);
    cfg.set_reply_bytes(136, "", reply);
    cfg.set_piece(piece);
    ASSERT_EQ(client_sdk_cfg_send_buf(login, 136, "q", 1, out.data(), int(out.size())), int(reply.size()));
    EXPECT_EQ(std::string(out.data(), out.size()), reply);
  }
  cfg.set_delivery(CfgSim::Delivery::whole_first);
  std::fill(out.begin(), out.end(), 0);
  size_t before = login_commands().size();
  ASSERT_EQ(client_sdk_cfg_send_buf(login, 136, "q", 1, out.data(), int(out.size())), int(reply.size()));
  EXPECT_EQ(std::string(out.data(), out.size()), reply);
  EXPECT_EQ(login_commands().size() - before, 1u);
}

TEST_F(CfgPlatform, ArgumentsAreRefusedBeforeAnythingIsSent) {
  char out[8];
  struct Row {
    const char *what;
    const void *data;
    int size;
    void *recv;
    int recv_size;
    int code;
  } rows[] = {
      {"no request", nullptr, 1, out, 8, k_untouched},
      {"negative size", "q", -1, out, 8, QK_ERROR_PARAM},
      {"negative recv_size", "q", 1, out, -1, QK_ERROR_PARAM},
      {"no reply buffer", "q", 1, nullptr, 8, QK_ERROR_PARAM},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_cfg_send_buf(login, 1, row.data, row.size, row.recv, row.recv_size), -1);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
  }
  void *buf = reinterpret_cast<void *>(1);
  int len = 77;
  client_set_error(k_untouched);
  EXPECT_EQ(client_sdk_cfg_send_buf_ex(login, 1, "q", -5, &buf, &len), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(buf, reinterpret_cast<void *>(1));
  EXPECT_EQ(len, 77);
  EXPECT_TRUE(login_commands().empty());
}

TEST_F(CfgPlatform, ChannelFailuresLeaveTheChannelsCode) {
  char out[8];
  client_set_error(0);
  EXPECT_EQ(client_sdk_cfg_send_buf(login + 1000, 1, "q", 1, out, 8), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  client_sdk_set_conn_time(200);
  cfg.set_silent(1);
  EXPECT_EQ(client_sdk_cfg_send_buf(login, 1, "q", 1, out, 8), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
}

// A platform that drops the link mid-transfer fails the call with the
// channel's code; once the login stands again, transfers work again. The
// login timer runs fast only until the login is requested again (the fixture
// puts it back however the test ends).
TEST_F(CfgPlatform, LostLinkMidTransferFailsAndTheNextTransferWorks) {
  std::string data = pattern(100000);
  const login_pace::Linking before = login_pace::linking(rec, {login});
  client_login_set_timer_period(100);
  // Each part's reply waited for as long as the library's default: a short
  // wait that ran out on a busy machine before the first part's reply came
  // ended the call before its second part went, and the platform never
  // dropped the link. The drop fails the call at once.
  client_sdk_set_conn_time(10000);
  cfg.drop_at(2);
  char out[64];
  client_set_error(0);
  EXPECT_EQ(client_sdk_cfg_send_buf(login, 1, data.data(), int(data.size()), out, sizeof out), -1);
  EXPECT_NE(client_sdk_get_last_error(), 0);
  ASSERT_TRUE(rec.wait(CLIENT_MSG_LINK_LOST, 1, 60000));
  ASSERT_TRUE(login_pace::requested_again(rec, before));
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.logins() >= 2; }, 60000));
  ASSERT_TRUE(logged_in(login));
  cfg.set_reply_bytes(1, "", "back");
  EXPECT_EQ(client_sdk_cfg_send_buf(login, 1, data.data(), int(data.size()), out, sizeof out), 4);
  EXPECT_EQ(last_transfer().body, data);
}

// A platform that always says more is coming, or that sends more than the
// ceiling, ends the call with a failure rather than holding or exhausting it.
TEST_F(CfgPlatform, CeilingsEndEndlessAndOversizedReplies) {
  cfg_set_transfer_limits(0, 50);
  cfg.set_endless(true);
  char out[8];
  client_set_error(0);
  EXPECT_EQ(client_sdk_cfg_send_buf(login, 1, "q", 1, out, 8), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MORE_NUM);
  EXPECT_EQ(last_transfer().get_rounds, 50);
  void *buf = nullptr;
  int len = -7;
  EXPECT_EQ(client_sdk_cfg_send_buf_ex(login, 1, "q", 1, &buf, &len), -1);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, -7);

  cfg.set_endless(false);
  cfg_set_transfer_limits(100000, 0);
  cfg.set_reply_bytes(1, "", pattern(100001));
  client_set_error(0);
  EXPECT_EQ(client_sdk_cfg_send_buf_ex(login, 1, "q", 1, &buf, &len), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  EXPECT_EQ(buf, nullptr);
  cfg.set_reply_bytes(1, "", pattern(100000));
  ASSERT_EQ(client_sdk_cfg_send_buf_ex(login, 1, "q", 1, &buf, &len), 100000);
  EXPECT_EQ(std::string(static_cast<char *>(buf), 100000), pattern(100000));
  client_sdk_free_inner_buf(&buf);
}

TEST_F(CfgPlatform, GatheringVariantAllocatesTheResult) {
  std::string data = pattern(50000);
  std::string reply = pattern(6000000, 9);  // longer than the first reply's capacity
  cfg.set_reply_bytes(134, "", reply);
  void *buf = nullptr;
  int len = 0;
  ASSERT_EQ(client_sdk_cfg_send_buf_ex(login, 134, data.data(), int(data.size()), &buf, &len), int(reply.size()));
  EXPECT_EQ(len, int(reply.size()));
  EXPECT_TRUE(memcmp(buf, reply.data(), reply.size()) == 0);
  EXPECT_EQ(client_sdk_free_inner_buf(&buf), 1);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(last_transfer().start_text, start_text(134, 50000, 5242880));
  EXPECT_EQ(last_transfer().body, data);

  cfg.set_reply_bytes(134, "", "");
  buf = reinterpret_cast<void *>(1);
  len = -1;
  EXPECT_EQ(client_sdk_cfg_send_buf_ex(login, 134, "q", 1, &buf, &len), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0);

  cfg.set_delivery(CfgSim::Delivery::whole_first);
  cfg.set_reply_bytes(134, "", "abc");
  ASSERT_EQ(client_sdk_cfg_send_buf_ex(login, 134, "q", 1, &buf, &len), 3);
  EXPECT_EQ(std::string(static_cast<char *>(buf), 3), "abc");
  client_sdk_free_inner_buf(&buf);
}

// Two threads transferring on one login: the platform sees one whole
// transfer after the other, and each caller gets its own reply.
TEST_F(CfgPlatform, TransfersOnOneLoginDoNotInterleave) {
  cfg.set_service([](int, const std::string &, const std::string &request) { return request.substr(0, 50000); });
  cfg.set_piece(20000);
  auto run = [&](int seed, int *failures) {
    std::string data = pattern(90000, seed);
    std::vector<char> out(50000);
    for (int i = 0; i < 5; i++) {
      int n = client_sdk_cfg_send_buf(login, 1, data.data(), int(data.size()), out.data(), int(out.size()));
      if (n != 50000 || memcmp(out.data(), data.data(), 50000) != 0) ++*failures;
    }
  };
  int f1 = 0, f2 = 0;
  std::thread a(run, 1, &f1), b(run, 2, &f2);
  a.join();
  b.join();
  EXPECT_EQ(f1 + f2, 0);
  EXPECT_FALSE(cfg.interleaved());
  EXPECT_EQ(cfg.transfers().size(), 10u);
}

}  // namespace
