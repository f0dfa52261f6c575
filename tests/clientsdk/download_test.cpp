// Downloads against the simulator's download server: the request record and
// attributes of each funnel, resume and new file, data with progress and
// errors, the link lost and the timer's re-request, completion, refusals,
// pause and resume with download_control, message 72 and the picture
// download.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "close_race.h"
#include "download_fixture.h"
#include "support/small_disk.h"

namespace {

using zovsim::PlatformSim;

TEST_F(DownloadTest, RequestRecordAndAttributesOfEachFunnel) {
  server->set_answer(zovsim::DownloadSim::Answer::silent);
  // By file: the save file already holds 1000 bytes.
  write_file(path("a.dat"), std::string(1000, 'x'));
  file_info f = recording();
  f.size = 123456;
  ASSERT_NE(by_file(f, path("a.dat"), 131, 7), -1);
  auto l = link_of(1);
  EXPECT_EQ(l.req_type, 0x8002);
  EXPECT_EQ(l.channel, 3);
  EXPECT_EQ(l.module_d, 131);
  auto r = zovsim::parse_download_record(l.param);
  EXPECT_EQ(r.down_type, 240);
  EXPECT_EQ(r.filename, "rec-0001.dat");
  EXPECT_EQ(r.size, 123456u);
  std::vector<int> types;
  for (auto &a : l.attrs) types.push_back(a.type);
  EXPECT_EQ(types, (std::vector<int>{4, 101, 105}));
  EXPECT_EQ(u32_of(attrs_of(l, 4)[0].data), 1000u);
  EXPECT_EQ(attrs_of(l, 4)[0].len, 8);
  EXPECT_EQ(attrs_of(l, 105)[0].len, 16);
  EXPECT_EQ(u32_of(attrs_of(l, 105)[0].data) & 0xFFFF, 7u);

  // By time to module 131: device id, offset, network; the caller's name is
  // emptied.
  file_info t = recording();
  snprintf(t.filename, sizeof t.filename, "TIME");
  ASSERT_NE(by_time(t, path("b.dat"), 131, 5, 9), -1);
  EXPECT_EQ(t.filename[0], '\0');
  l = link_of(2);
  types.clear();
  for (auto &a : l.attrs) types.push_back(a.type);
  EXPECT_EQ(types, (std::vector<int>{0, 4, 101}));
  EXPECT_EQ(attrs_of(l, 0)[0].data, std::string("dev-9", 6));
  EXPECT_EQ(attrs_of(l, 0)[0].len, 5 + 5);
  EXPECT_EQ(zovsim::parse_download_record(l.param).down_type, 241);
  EXPECT_EQ(zovsim::parse_download_record(l.param).filename, "");

  // By time to module 1: network, data type, find location.
  file_info v = recording();
  ASSERT_NE(by_time(v, path("c.dat"), 1, 0x10005, 9), -1);
  l = link_of(3);
  types.clear();
  for (auto &a : l.attrs) types.push_back(a.type);
  EXPECT_EQ(types, (std::vector<int>{101, 102, 105}));
  EXPECT_EQ(u32_of(attrs_of(l, 102)[0].data) & 0xFFFF, 5u);
  EXPECT_EQ(u32_of(attrs_of(l, 105)[0].data) & 0xFFFF, 9u);
  EXPECT_EQ(rec.count(DOWN_MSG_REQUESTED), 3u);
}

TEST_F(DownloadTest, SaveFileOverFourGiBSendsBothHalves) {
  server->set_answer(zovsim::DownloadSim::Answer::silent);
  std::string p = path("big.dat");
  { std::ofstream(p, std::ios::binary); }
  std::filesystem::resize_file(p, (5ull << 32) + 123);  // sparse
  file_info t = recording();
  ASSERT_NE(by_time(t, p, 131), -1);
  auto offs = attrs_of(link_of(1), 4);
  ASSERT_EQ(offs.size(), 2u);
  EXPECT_EQ(u32_of(offs[0].data), 123u);
  EXPECT_EQ(u32_of(offs[1].data), 5u);
}

TEST_F(DownloadTest, BadArgumentsAndHandles) {
  file_info f = recording();
  std::string longpath(300, 'a');
  std::string longid(60, 'i');
  struct {
    const char *dev;
    const char *ip;
    const file_info *info;
    const char *save;
  } cases[] = {
      {nullptr, "127.0.0.1", &f, "x"},       {longid.c_str(), "127.0.0.1", &f, "x"},
      {"d", "127.0.0.1.127.0.0.1", &f, "x"}, {"d", "127.0.0.1", nullptr, "x"},
      {"d", "127.0.0.1", &f, nullptr},       {"d", "127.0.0.1", &f, longpath.c_str()},
  };
  for (auto &c : cases) {
    EXPECT_EQ(client_sdk_download3_by_file_ex(c.dev, "u", "p", "c", "s", c.info, c.save, 131, c.ip, 1, 0), -1);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  }
  EXPECT_EQ(server->count(), 0);
  for (handle_qk h : {handle_qk(-1), handle_qk(12345)}) {
    EXPECT_EQ(client_sdk_stop_download(h), 0);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
    EXPECT_EQ(client_sdk_pause_download(h, 1), 0);
    EXPECT_EQ(client_sdk_get_download_pos(h), -1);
    EXPECT_EQ(client_sdk_get_download_filesize_ex(h), -1);
    EXPECT_EQ(client_sdk_set_download_callback(h, nullptr, 0), 0);
  }
  // A stopped handle is refused like any unknown one.
  server->set_answer(zovsim::DownloadSim::Answer::silent);
  handle_qk fd = by_file(f, path("s.dat"));
  ASSERT_NE(fd, -1);
  EXPECT_EQ(client_sdk_stop_download(fd), 1);
  EXPECT_EQ(client_sdk_get_download_pos(fd), -1);
  EXPECT_EQ(client_sdk_stop_download(fd), 0);
}

TEST_F(DownloadTest, AcceptResumesOrStartsAnew) {
  struct {
    uint32_t session;
    std::string want;
  } cases[] = {
      // Appended; a head that comes with the resume stays out of the file.
      {240, std::string(1000, 'x') + "PAYLOAD"},
      {0x1F1, std::string(1000, 'x') + "PAYLOAD"},
      {0, "HEADPAYLOAD"},  // created anew, head first
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.session);
    std::string p = path("r" + std::to_string(n) + ".dat");
    write_file(p, std::string(1000, 'x'));
    server->set_accept({"HEAD", c.session});
    handle_qk fd = by_file(recording(), p);
    ASSERT_NE(fd, -1);
    auto l = link_of(++n);
    ASSERT_TRUE(accepted(l.conn));
    ASSERT_TRUE(wait_message(fd, DOWN_MSG_ACCEPTED));
    ASSERT_TRUE(server->send_data(l.conn, "PAYLOAD", 40));
    EXPECT_TRUE(file_is(p, c.want));
    EXPECT_TRUE(wait_message(fd, DOWN_MSG_DATA));
    EXPECT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 40; }, 5000));
    EXPECT_EQ(client_sdk_get_download_filesize_ex(fd), int64_t(c.want.size() - (c.session == 0 ? 0 : 1000)));
  }
}

TEST_F(DownloadTest, DataProgressErrorsAndTheEnd) {
  server->set_accept({"", 0});
  std::string p = path("d.dat");
  handle_qk fd = by_file(recording(), p);
  auto l = link_of(1);
  ASSERT_TRUE(accepted(l.conn));
  ASSERT_TRUE(server->send_data(l.conn, "AAAA", 30, 17));
  ASSERT_TRUE(file_is(p, "AAAA"));
  EXPECT_EQ(client_sdk_get_download_error_no(fd), 17);
  // The position moves once the data is in the file: a moment after.
  EXPECT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 30; }, 5000));
  // Malformed packages are dropped whole: no session attribute, a session
  // attribute of the wrong length, an error attribute of the wrong length.
  server->send_package(l.conn, MP_CODE_SEND_RES, {"BBBB"});
  server->send_package(l.conn, MP_CODE_SEND_RES, {"BBBB", "12345678"});
  ASSERT_TRUE(server->send_data(l.conn, "CCCC", 250));  // progress capped
  ASSERT_TRUE(file_is(p, "AAAACCCC"));
  EXPECT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 100; }, 5000));
  EXPECT_EQ(client_sdk_get_download_error_no(fd), 0);
  ASSERT_TRUE(server->send_data(l.conn, "", 100));
  EXPECT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 100; }, 5000));
  EXPECT_EQ(client_sdk_get_download_filesize(fd), 8);
  // Not an AVI or MPG file: no message 72.
  EXPECT_EQ(messages(fd, DOWN_MSG_COMPLETE).size(), 0u);
}

struct Taken {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> got;
  static void callback(handle_qk, int kind, const void *data, int len, int pos, intptr_t usr) {
    Taken *t = reinterpret_cast<Taken *>(usr);
    std::lock_guard<std::mutex> g(t->mu);
    EXPECT_EQ(kind, 0);
    t->got.emplace_back(std::string(static_cast<const char *>(data), size_t(len)), pos);
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return got.size();
  }
};

TEST_F(DownloadTest, CallbackSetLaterGetsTheFirstPayloadOnce) {
  server->set_accept({"", 0});
  handle_qk fd = by_file(recording(), path("cb.dat"));
  auto l = link_of(1);
  ASSERT_TRUE(accepted(l.conn));
  ASSERT_TRUE(server->send_data(l.conn, "FIRST", 10));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 10; }, 5000));
  Taken t;
  ASSERT_EQ(client_sdk_set_download_callback(fd, Taken::callback, reinterpret_cast<intptr_t>(&t)), 1);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.got[0], std::make_pair(std::string("FIRST"), 10));
  ASSERT_TRUE(server->send_data(l.conn, "NEXT", 120));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return t.size() == 2; }, 5000));
  EXPECT_EQ(t.got[1], std::make_pair(std::string("NEXT"), 100));
}

TEST_F(DownloadTest, RefusalGivesMessage16) {
  server->set_answer(zovsim::DownloadSim::Answer::refuse);
  handle_qk fd = by_file(recording(), path("x.dat"));
  ASSERT_TRUE(wait_message(fd, DOWN_MSG_REFUSED));
  auto m = messages(fd, DOWN_MSG_REFUSED)[0];
  ASSERT_EQ(m.len, 16);
  EXPECT_EQ(u32_of(m.data), 7u);
  EXPECT_EQ(m.data.substr(4), std::string(12, '\0'));
}

TEST_F(DownloadTest, LostLinkIsRequestedAgainFromTheFileSize) {
  server->set_accept({"", 0});
  std::string p = path("lost.dat");
  handle_qk fd = by_file(recording(), p);
  auto l = link_of(1);
  ASSERT_TRUE(accepted(l.conn));
  ASSERT_TRUE(server->send_data(l.conn, std::string(777, 'z'), 50));
  ASSERT_TRUE(file_is(p, std::string(777, 'z')));
  server->set_accept({"", 240});
  // Fast ticks only while the link is down: a loaded machine may hold the
  // accept or the first data back longer than ten of them.
  client_download_set_timer_period(20);
  server->drop(l.conn);
  ASSERT_TRUE(wait_message(fd, DOWN_MSG_LINK_LOST));
  link_of(2);
  client_download_set_timer_period(1000);
  auto again = going_on_link(
      1, [&](int conn) { server->send_data(conn, "tail", 100); },
      [&] { return read_all(p) == std::string(777, 'z') + "tail"; });
  EXPECT_EQ(u32_of(attrs_of(again, 4)[0].data), 777u);
  EXPECT_EQ(zovsim::parse_download_record(again.param).down_type, 240);
  EXPECT_GE(messages(fd, DOWN_MSG_REQUESTED).size(), 2u);
}

// Payloads wait in the save file's write buffer; what a drop leaves there
// must reach the file before its size becomes the re-request's offset, or
// the resumed download would skip or repeat bytes.
TEST_F(DownloadTest, BufferedPayloadsAreOnDiskBeforeTheResumeOffsetIsTaken) {
  client_download_set_timer_period(60 * 1000);  // no tick flushes meanwhile
  server->set_accept({"", 0});
  std::string p = path("buffered.dat");
  handle_qk fd = by_file(recording(), p);
  auto l = link_of(1);
  ASSERT_TRUE(accepted(l.conn));
  // Over one buffer's worth, in payloads told apart by their bytes.
  std::string want;
  for (int i = 0; i < 20; i++) {
    std::string payload(64000, char('A' + i));
    payload[i] = '#';
    ASSERT_TRUE(server->send_data(l.conn, payload, 10));
    want += payload;
  }
  ASSERT_TRUE(
      PlatformSim::wait_until([&] { return client_sdk_get_download_filesize_ex(fd) == int64_t(want.size()); }, 5000));
  server->set_accept({"", 240});
  server->drop(l.conn);
  ASSERT_TRUE(wait_message(fd, DOWN_MSG_LINK_LOST));
  EXPECT_EQ(read_all(p), want);
  client_download_set_timer_period(20);
  link_of(2);
  client_download_set_timer_period(1000);
  auto again = going_on_link(
      1, [&](int conn) { server->send_data(conn, "tail", 100); }, [&] { return read_all(p) == want + "tail"; });
  EXPECT_EQ(u32_of(attrs_of(again, 4)[0].data), uint32_t(want.size()));
}

// A by-time download from a video server dropped mid-way: a lost link, asked
// for again.
TEST_F(DownloadTest, ByTimeFromVideoServerDroppedMidWayIsAskedAgain) {
  server->set_accept({"", 0});
  file_info t = recording();
  handle_qk fd = by_time(t, path("t1.dat"), 1);
  auto l = link_of(1);
  ASSERT_TRUE(accepted(l.conn));
  ASSERT_TRUE(server->send_data(l.conn, "part", 40));
  ASSERT_TRUE(file_is(path("t1.dat"), "part"));
  client_download_set_timer_period(20);  // fast ticks only while the link is down
  server->drop(l.conn);
  auto again = link_of(2);
  client_download_set_timer_period(1000);
  EXPECT_EQ(again.module_d, 1);
  EXPECT_NE(client_sdk_get_download_pos(fd), 100);
  ASSERT_EQ(client_sdk_stop_download(fd), 1);
}

// A server that keeps the link open and sends nothing more: past the stall
// bound (passes of the download timer) the link counts as lost (message 17)
// and the download is asked again (message 14) from the file's size, by file
// and by time alike. Whatever answers the re-request, nothing that came is
// lost: a resume goes on, an accept without its session attribute is not
// confirmed and a refusal is told (message 16), and both are asked again.
// The test runs the timer's passes, its own parked: a busy machine that
// starves the simulator cannot let fast passes give up on a link before the
// test answers on it.
TEST_F(DownloadTest, SilentServerIsAskedAgainPastTheStallBound) {
  enum class answer { resume, no_session, refusal };
  struct {
    const char *name;
    bool by_time;
    uint8_t module;
    answer again;
  } cases[] = {
      {"file.dat", false, 131, answer::resume},    {"time-vs.dat", true, 1, answer::resume},
      {"time-vod.dat", true, 131, answer::resume}, {"no-session.dat", false, 131, answer::no_session},
      {"refused.dat", true, 1, answer::refusal},
  };
  client_download_set_timer_period(3600 * 1000);
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    server->set_answer(zovsim::DownloadSim::Answer::accept);
    server->set_accept({"", 0});
    std::string p = path(c.name);
    file_info f = recording();
    handle_qk fd = c.by_time ? by_time(f, p, c.module) : by_file(f, p, c.module);
    auto l = link_of(++n);
    ASSERT_TRUE(accepted(l.conn));
    ASSERT_TRUE(server->send_data(l.conn, std::string(777, 'z'), 30));
    ASSERT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 30; }, 30000));
    server->set_accept({"", 240});
    if (c.again != answer::resume) server->set_answer(zovsim::DownloadSim::Answer::silent);
    // The link stands; only the bound ends the wait (the first pass sees
    // the data that came, the bound's passes follow).
    int passes = 0;
    while (messages(fd, DOWN_MSG_LINK_LOST).empty() && passes < 2 * kDownloadStallPasses) {
      client_download_timer_pass();
      ++passes;
    }
    ASSERT_EQ(messages(fd, DOWN_MSG_LINK_LOST).size(), 1u) << "a silent server held the download";
    EXPECT_GE(passes, kDownloadStallPasses) << "dropped before the stall bound";
    auto again = link_of(n + 1);
    if (c.again == answer::no_session) {
      ASSERT_TRUE(server->send_package(again.conn, 10, {std::string(4, '\0')}));
    } else if (c.again == answer::refusal) {
      ASSERT_TRUE(server->send_refusal(again.conn, 42));
      ASSERT_TRUE(wait_message(fd, DOWN_MSG_REFUSED, 1, 30000));
      EXPECT_EQ(u32_of(messages(fd, DOWN_MSG_REFUSED)[0].data), 42u);
    }
    if (c.again != answer::resume) {
      // Asked again after the lost link's ten passes, and the passes stop
      // there: message 14 is told in the pass that makes the new link. Passes
      // that ran on until a starved simulator saw the request would ask again
      // every ten, and the last of those links would reach the simulator
      // after the row's end, in the place of the next row's first link.
      size_t asked = messages(fd, DOWN_MSG_REQUESTED).size();
      int passes_down = 0;
      ASSERT_TRUE(PlatformSim::wait_until(
          [&] {
            client_download_timer_pass();
            ++passes_down;
            return messages(fd, DOWN_MSG_REQUESTED).size() > asked;
          },
          30000));
      EXPECT_GE(passes_down, 10) << "asked again before the lost link's wait";
      link_of(n + 2);
      EXPECT_EQ(server->link(again.conn).answers, 0) << "confirmed without its session";
      EXPECT_EQ(messages(fd, DOWN_MSG_ACCEPTED).size(), 1u);
    }
    EXPECT_EQ(u32_of(attrs_of(again, 4)[0].data), 777u);
    EXPECT_GE(messages(fd, DOWN_MSG_REQUESTED).size(), 2u);
    EXPECT_EQ(read_all(p), std::string(777, 'z'));
    EXPECT_EQ(client_sdk_get_download_filesize_ex(fd), 777);
    ASSERT_EQ(client_sdk_stop_download(fd), 1);
    n = server->count();
  }
}

// The end came before the drop: complete, not asked for again. (A test of
// its own: a download stopped while it was being asked for again may still
// bring a link to the simulator.)
TEST_F(DownloadTest, ByTimeFromVideoServerCompleteOnlyAfterItsEnd) {
  server->set_accept({"", 0});
  file_info t = recording();
  handle_qk fd = by_time(t, path("t2.dat"), 1);
  auto l = link_of(1);
  ASSERT_TRUE(accepted(l.conn));
  ASSERT_TRUE(server->send_data(l.conn, "all", 100));
  ASSERT_TRUE(file_is(path("t2.dat"), "all"));
  // Twice the lost link's wait, run by the test: a busy machine cannot
  // leave fewer passes than the check counts on.
  client_download_set_timer_period(3600 * 1000);
  server->drop(l.conn);
  ASSERT_TRUE(wait_message(fd, DOWN_MSG_LINK_LOST, 1, 30000));
  for (int i = 0; i < 20; ++i) client_download_timer_pass();
  EXPECT_EQ(client_sdk_get_download_pos(fd), 100);
  EXPECT_EQ(messages(fd, DOWN_MSG_REQUESTED).size(), 1u) << "a complete download was asked for again";
  EXPECT_EQ(server->count(), 1);
}

// A download that has its end is complete: a server that closes the link
// once it is done, and answers any later request with a new file (it
// restarted), never sees another request, and the file stays whole; by file
// and by time, ended by progress 100 or by the end package.
TEST_F(DownloadTest, FinishedDownloadIsNeverAskedAgain) {
  struct {
    const char *name;
    bool by_time;
    uint8_t module;
    bool end_package;
  } cases[] = {
      {"file-100.dat", false, 131, false},
      {"file-end.dat", false, 1, true},
      {"time-vod.dat", true, 131, true},
      {"time-vs.dat", true, 1, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    server->set_accept({"", 0});
    std::string p = path(c.name);
    file_info f = recording();
    f.size = 7;
    f.ch = row_channel(&c - cases);
    int before = server->count();
    handle_qk fd = c.by_time ? by_time(f, p, c.module) : by_file(f, p, c.module);
    ASSERT_NE(fd, -1);
    auto l = link_on(before, f.ch);
    ASSERT_TRUE(accepted(l.conn));
    ASSERT_TRUE(server->send_data(l.conn, "whole", 50));
    ASSERT_TRUE(server->send_data(l.conn, "!!", c.end_package ? 90 : 100));
    if (c.end_package) {
      ASSERT_TRUE(server->send_data(l.conn, "", 100));
    }
    ASSERT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 100; }, 30000));
    ASSERT_TRUE(file_is(p, "whole!!"));
    server->set_accept({"HEAD", 0});
    size_t from = drop_and_wait_ten_passes(fd, l.conn);
    for (auto &name : names_from(from)) EXPECT_EQ(name, "companion.dat") << "a complete download was asked again";
    EXPECT_EQ(read_all(p), "whole!!");
    EXPECT_EQ(client_sdk_get_download_pos(fd), 100);
    EXPECT_EQ(client_sdk_get_download_filesize_ex(fd), 7);
    // A resume has nothing left to ask for either.
    if (c.module == 131) {
      ASSERT_EQ(client_sdk_pause_download(fd, 1), 1);
      ASSERT_EQ(client_sdk_pause_download(fd, 0), 1);
      for (auto &name : names_from(from)) EXPECT_EQ(name, "companion.dat");
    }
    EXPECT_EQ(read_all(p), "whole!!");
    for (handle_qk h : opened) client_sdk_stop_download(h);
    opened.clear();
  }
}

// A by-file download of known size whose end leaves the file short (the
// resumed server ends at once, or ends before the recording's size) is not
// complete: no 100, and once the server lets the link go it is asked again
// from the file's end; the answer that brings the rest completes it. The
// test runs the timer's passes, its own parked: each lost link is asked
// again after its ten passes, and no pass runs while the link stands after
// its end, so it is the server's drop that ends it, not the stall bound.
TEST_F(DownloadTest, EndShortOfTheRecordingsSizeIsAskedAgain) {
  struct {
    const char *name;
    std::string short_run;  // what the resumed server sends before its end
    bool end_package;
  } cases[] = {{"at-once.dat", "", true}, {"short.dat", "12", false}};
  const std::string whole = "0123456789abcdef";
  client_download_set_timer_period(3600 * 1000);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    server->set_accept({"", 0});
    std::string p = path(c.name);
    file_info f = recording();
    f.size = uint32_t(whole.size());
    int before = server->count();
    handle_qk fd = by_file(f, p);
    ASSERT_NE(fd, -1);
    auto l = link_of(before + 1);
    ASSERT_TRUE(accepted(l.conn));
    ASSERT_TRUE(server->send_data(l.conn, whole.substr(0, 10), 60));
    // Written; a pass flushes it.
    ASSERT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_download_filesize_ex(fd) == 10; }, 30000));
    client_download_timer_pass();
    ASSERT_TRUE(file_is(p, whole.substr(0, 10)));
    server->set_accept({"", 240});
    server->drop(l.conn);
    ASSERT_TRUE(wait_message(fd, DOWN_MSG_LINK_LOST, 1, 30000));
    for (int i = 0; i < 10; ++i) client_download_timer_pass();
    auto resumed = link_of(before + 2);
    ASSERT_TRUE(accepted(resumed.conn));
    if (!c.short_run.empty()) {
      ASSERT_TRUE(server->send_data(resumed.conn, c.short_run, 90));
    }
    ASSERT_TRUE(server->send_data(resumed.conn, c.end_package ? "" : "!", 100));
    EXPECT_EQ(u32_of(attrs_of(resumed, 4)[0].data), 10u);
    std::string have = whole.substr(0, 10) + c.short_run + (c.end_package ? "" : "!");
    // The server lets the link go: its loss comes after the end it sent
    // (both on the one link, in order), and the download is asked again
    // from the file's end.
    ASSERT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_download_filesize_ex(fd) == int64_t(have.size()); },
                                        30000));
    size_t lost = messages(fd, DOWN_MSG_LINK_LOST).size();
    int n = server->count();
    server->drop(resumed.conn);
    ASSERT_TRUE(wait_message(fd, DOWN_MSG_LINK_LOST, lost + 1, 30000));
    ASSERT_TRUE(file_is(p, have));
    EXPECT_NE(client_sdk_get_download_pos(fd), 100) << "a short file told complete";
    EXPECT_TRUE(messages(fd, DOWN_MSG_COMPLETE).empty());
    EXPECT_EQ(server->count(), n) << "the link that stood after its end was asked again";
    for (int i = 0; i < 10; ++i) client_download_timer_pass();
    auto last = link_of(n + 1);
    ASSERT_TRUE(accepted(last.conn));
    ASSERT_TRUE(server->send_data(last.conn, whole.substr(have.size()), 100));
    ASSERT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 100; }, 30000));
    EXPECT_EQ(u32_of(attrs_of(last, 4)[0].data), uint32_t(have.size()));
    EXPECT_EQ(read_all(p), have + whole.substr(have.size()));
    for (handle_qk h : opened) client_sdk_stop_download(h);
    opened.clear();
  }
}

TEST_F(DownloadTest, PauseOnVideoServerSendsDownloadControl) {
  std::vector<std::string> texts;
  std::mutex mu;
  server->set_responder([&](const zovsim::SimCommand &c) {
    std::lock_guard<std::mutex> g(mu);
    texts.push_back(c.text);
    return zovsim::SimAnswer::reply_with(
        "<?xml version=\"1.0\"?><command_return name=\"download_control\" "
        "result=\"ok\"><value>0</value></command_return>");
  });
  server->set_accept({"", 0});
  file_info t = recording();
  handle_qk fd = by_time(t, path("p.dat"), 1);
  auto l = link_of(1);
  ASSERT_TRUE(accepted(l.conn));
  ASSERT_TRUE(server->send_data(l.conn, "a", 10));
  ASSERT_TRUE(wait_message(fd, DOWN_MSG_DATA));
  ASSERT_EQ(client_sdk_pause_download(fd, 1), 1);
  std::string lead = std::string(9, '\t') + "  ";
  std::string want = lead + "<?xml version=\"1.0\"?>\n" + lead + "<command name=\"download_control\">\n" + lead +
                     "<control_code>3</control_code>\n" + lead + "<value>1</value>\n" + lead + "</command>";
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], want + std::string(1, '\0'));
  }
  // Paused: what the server still sends is the recording's next bytes.
  ASSERT_TRUE(server->send_data(l.conn, "b", 20));
  EXPECT_TRUE(file_is(path("p.dat"), "ab"));
  // A pause of a paused download is refused and sends nothing.
  EXPECT_EQ(client_sdk_pause_download(fd, 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(texts.size(), 1u);
  }
  // A resume the server refuses, or answers with a bad value, leaves the
  // download paused.
  auto answer = [&](const std::string &result, const std::string &value) {
    server->set_responder([&mu, &texts, result, value](const zovsim::SimCommand &c) {
      std::lock_guard<std::mutex> g(mu);
      texts.push_back(c.text);
      return zovsim::SimAnswer::reply_with(
          "<?xml version=\"1.0\"?><command_return name=\"download_control\" result=\"" + result + "\"><value>" + value +
          "</value></command_return>");
    });
  };
  answer("5", "0");
  EXPECT_EQ(client_sdk_pause_download(fd, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 5);
  answer("ok", "x");
  EXPECT_EQ(client_sdk_pause_download(fd, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARSE);
  answer("ok", "0");
  ASSERT_EQ(client_sdk_pause_download(fd, 0), 1);
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_NE(texts[3].find("<control_code>4</control_code>"), std::string::npos);
  }
  // A pause the server refuses leaves it running.
  answer("5", "0");
  EXPECT_EQ(client_sdk_pause_download(fd, 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 5);
  EXPECT_EQ(client_sdk_pause_download(fd, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  ASSERT_TRUE(server->send_data(l.conn, "c", 30));
  EXPECT_TRUE(file_is(path("p.dat"), "abc"));
}

// A video server holds a pause itself, so the bytes it had in flight behind
// its "ok", and what it sends after a resume whose reply was lost, are the
// recording's next bytes: dropping them left a hole nobody was told of and
// made the next resume offset short.
TEST_F(DownloadTest, PausedVideoServerDownloadKeepsWhatStillComes) {
  std::atomic<bool> answer_resume{true};
  server->set_responder([&](const zovsim::SimCommand &c) {
    if (c.text.find("<control_code>4<") != std::string::npos) {
      server->send_data(c.conn, "R", 40);
      if (!answer_resume) return zovsim::SimAnswer::stay_silent();
    }
    return zovsim::SimAnswer::reply_with(
        "<?xml version=\"1.0\"?><command_return name=\"download_control\" "
        "result=\"ok\"><value>0</value></command_return>");
  });
  server->set_accept({"", 0});
  std::string p = path("held.dat");
  file_info t = recording();
  handle_qk fd = by_time(t, p, 1);
  auto l = link_of(1);
  ASSERT_TRUE(accepted(l.conn));
  std::string want;
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    std::string before = "a" + std::to_string(round);
    ASSERT_TRUE(server->send_data(l.conn, before, 10));
    ASSERT_EQ(client_sdk_pause_download(fd, 1), 1);
    std::string behind = "b" + std::to_string(round);
    ASSERT_TRUE(server->send_data(l.conn, behind, 20));
    ASSERT_EQ(client_sdk_pause_download(fd, 0), 1);
    want += before + behind + "R";
    ASSERT_TRUE(file_is(p, want));
  }
  // A resume whose reply never comes fails, and the download stays paused,
  // but what the server sends meanwhile is kept.
  answer_resume = false;
  ASSERT_EQ(client_sdk_pause_download(fd, 1), 1);
  client_sdk_set_conn_time(300);
  EXPECT_EQ(client_sdk_pause_download(fd, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  client_sdk_set_conn_time(10000);
  ASSERT_TRUE(server->send_data(l.conn, "late", 50));
  want += "Rlate";
  ASSERT_TRUE(file_is(p, want));
  // Lost while paused: the resume asks again from everything that came.
  server->set_accept({"", 241});
  server->drop(l.conn);
  ASSERT_TRUE(wait_message(fd, DOWN_MSG_LINK_LOST));
  ASSERT_EQ(client_sdk_pause_download(fd, 0), 1);
  auto again = link_of(2);
  EXPECT_EQ(u32_of(attrs_of(again, 4)[0].data), uint32_t(want.size()));
  ASSERT_TRUE(accepted(again.conn));
  ASSERT_TRUE(server->send_data(again.conn, "end", 100));
  EXPECT_TRUE(file_is(p, want + "end"));
}

// A download that failed cannot go on: its pause and resume are refused with
// the code it failed with, and nothing is sent or asked for.
TEST_F(DownloadTest, FailedDownloadRefusesPauseAndResume) {
  std::atomic<int> commands{0};
  server->set_responder([&](const zovsim::SimCommand &) {
    commands++;
    return zovsim::SimAnswer::reply_with(
        "<?xml version=\"1.0\"?><command_return name=\"download_control\" "
        "result=\"ok\"><value>0</value></command_return>");
  });
  server->set_accept({"HEAD", 0});
  int n = 0;
  for (uint8_t module : {uint8_t(1), uint8_t(131), uint8_t(7)}) {
    SCOPED_TRACE(int(module));
    file_info t = recording();
    handle_qk fd = by_time(t, path("no/such/" + std::to_string(module) + ".dat"), module);
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(wait_message(fd, DOWN_MSG_REFUSED));
    n++;
    for (int flag : {1, 0, 1}) {
      EXPECT_EQ(client_sdk_pause_download(fd, flag), 0);
      EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_FILE);
    }
    EXPECT_EQ(server->count(), n);
    EXPECT_EQ(messages(fd, DOWN_MSG_REQUESTED).size(), 1u);
  }
  EXPECT_EQ(commands, 0);
}

// Data counts from the moment the resume has gone out: what the server sends
// at once (here even before its reply) is written, not dropped as paused.
// A resume of a download that is not paused is refused and changes nothing.
TEST_F(DownloadTest, ResumeTakesTheDataThatFollowsAtOnce) {
  struct {
    const char *name;
    uint8_t module;
  } cases[] = {{"video server, on its link", 1}, {"record server, asked again", 131}};
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    int conn = 0;
    std::atomic<int> resumes{0};
    server->set_responder([&](const zovsim::SimCommand &cmd) {
      if (cmd.text.find("<control_code>4<") != std::string::npos) {
        resumes++;
        for (int i = 0; i < 5; i++) server->send_data(cmd.conn, "R", 50);
      }
      return zovsim::SimAnswer::reply_with(
          "<?xml version=\"1.0\"?><command_return name=\"download_control\" "
          "result=\"ok\"><value>0</value></command_return>");
    });
    server->set_accept({"", 0});
    std::string p = path("res" + std::to_string(n) + ".dat");
    file_info t = recording();
    handle_qk fd = c.module == 1 ? by_time(t, p, 1) : by_file(t, p, 131);
    auto l = link_of(++n);
    conn = l.conn;
    ASSERT_TRUE(accepted(conn));
    ASSERT_TRUE(server->send_data(conn, "a", 10));
    ASSERT_TRUE(file_is(p, "a"));
    // Not paused: nothing to resume.
    EXPECT_EQ(client_sdk_pause_download(fd, 0), 0);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
    EXPECT_EQ(resumes, 0);
    EXPECT_EQ(server->count(), n);
    ASSERT_TRUE(server->send_data(conn, "b", 20));
    ASSERT_TRUE(file_is(p, "ab"));

    ASSERT_EQ(client_sdk_pause_download(fd, 1), 1);
    server->set_accept({"", 240});
    ASSERT_EQ(client_sdk_pause_download(fd, 0), 1);
    if (c.module == 1) {
      EXPECT_EQ(resumes, 1);
    } else {
      auto again = link_of(++n);
      EXPECT_EQ(u32_of(attrs_of(again, 4)[0].data), 2u);
      ASSERT_TRUE(accepted(again.conn));
      conn = again.conn;
      for (int i = 0; i < 5; i++) ASSERT_TRUE(server->send_data(conn, "R", 50));
    }
    ASSERT_TRUE(server->send_data(conn, "z", 60));
    EXPECT_TRUE(file_is(p, "abRRRRRz"));
  }
}

// A save file that cannot be made, or that stops taking bytes, ends the
// download as the AVI path does: message 16 with 0x01000017, no 100, no
// message 72, and the timer does not ask again.
TEST_F(DownloadTest, SaveFileThatCannotBeWrittenEndsTheDownload) {
  zovtest::FullFolder full(path("full"));
  const std::string on_full = full.path("e.dat");
  struct {
    const char *name;
    std::string save;
    zovsim::DownloadAccept accept;
  } cases[] = {
      {"new file with a head", path("no/such/a.dat"), {"HEAD", 0}},
      {"new file", path("no/such/b.dat"), {"", 0}},
      {"new AVI file of plain data", path("no/such/c.avi"), {"", 0}},
      {"resumed file", path("no/such/d.dat"), {"", 240}},
      {"a full disk", on_full, {"HEAD", 0}},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.save == on_full && !full.ok()) continue;
    client_download_set_timer_period(1000);
    server->set_accept(c.accept);
    handle_qk fd = by_file(recording(), c.save);
    ASSERT_NE(fd, -1);
    auto l = link_of(++n);
    // The accept first: it fails the download, or the client confirms it.
    ASSERT_TRUE(PlatformSim::wait_until(
        [&] { return !messages(fd, DOWN_MSG_REFUSED).empty() || server->link(l.conn).answers >= 1; }, 5000));
    // Over the write buffer, so that a full disk shows while data comes.
    ASSERT_TRUE(server->send_data(l.conn, std::string(60000, 'p'), 50));
    for (int i = 0; i < 20; i++) server->send_data(l.conn, std::string(60000, 'q'), 90);
    server->send_data(l.conn, "", 100);
    ASSERT_TRUE(wait_message(fd, DOWN_MSG_REFUSED));
    auto m = messages(fd, DOWN_MSG_REFUSED);
    EXPECT_EQ(u32_of(m[0].data), uint32_t(QK_ERROR_FILE));
    client_download_set_timer_period(3600 * 1000);
    for (int i = 0; i < 20; ++i) client_download_timer_pass();
    EXPECT_EQ(messages(fd, DOWN_MSG_REFUSED).size(), 1u) << "told once";
    EXPECT_NE(client_sdk_get_download_pos(fd), 100);
    EXPECT_TRUE(messages(fd, DOWN_MSG_COMPLETE).empty());
    if (c.save != on_full) {
      EXPECT_FALSE(std::filesystem::exists(c.save));
    }
    server->drop(l.conn);
    for (int i = 0; i < 20; ++i) client_download_timer_pass();
    EXPECT_EQ(messages(fd, DOWN_MSG_REQUESTED).size(), 1u) << "a download that cannot be saved is not asked for again";
    EXPECT_EQ(server->count(), n);
  }
}

// A message callback runs on the link's thread, and it may stop or pause its
// download while another thread (or the timer) does the same: whoever stops
// the link waits for that callback, so no call may hold what the callback
// needs meanwhile. A deadlock would hang every later call on the download.
struct Racer {
  enum Act { none, stop, pause, resume };
  Act in_handler = none;
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  int hold_ms = 0;  // how long the callback keeps the link's thread first

  static int callback(handle_qk fd, int msg, void *, int, intptr_t usr) {
    Racer *r = reinterpret_cast<Racer *>(usr);
    if (msg != DOWN_MSG_ACCEPTED || r->entered.exchange(true)) return 1;
    usleep(useconds_t(r->hold_ms) * 1000);
    act(fd, r->in_handler);
    r->left = true;
    return 1;
  }
  static void act(handle_qk fd, Act a) {
    if (a == stop) client_sdk_stop_download(fd);
    if (a == pause) client_sdk_pause_download(fd, 1);
    if (a == resume) client_sdk_pause_download(fd, 0);
  }
};

// Fails loudly rather than hanging the test program.
void must_finish(const std::function<bool()> &done, const char *what) {
  if (PlatformSim::wait_until(done, 30000)) return;
  fprintf(stderr, "%s: deadlocked\n", what);
  fflush(stderr);
  std::_Exit(1);
}

TEST_F(DownloadTest, CallbackThatStopsOrPausesItsDownloadWhileAnotherCallDoesNeverDeadlocks) {
  struct {
    const char *name;
    uint8_t module;
    Racer::Act in_handler, other;
    bool timer;  // the timer asks again while the callback runs
  } cases[] = {
      {"callback stops, another thread pauses (record server)", 131, Racer::stop, Racer::pause, false},
      {"callback pauses, another thread stops (record server)", 131, Racer::pause, Racer::stop, false},
      {"callback stops, another thread pauses (video server)", 1, Racer::stop, Racer::pause, false},
      {"callback stops, another thread resumes (other server)", 7, Racer::stop, Racer::resume, false},
      {"callback stops while the timer asks again", 131, Racer::stop, Racer::none, true},
  };
  server->set_answer(zovsim::DownloadSim::Answer::silent);
  server->set_responder([](const zovsim::SimCommand &) { return zovsim::SimAnswer::stay_silent(); });
  int n = 0;
  for (auto &c : cases) {
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      Racer r;
      r.in_handler = c.in_handler;
      r.hold_ms = c.timer ? 400 : 50;
      file_info t = recording();
      std::string save = path("race" + std::to_string(n) + ".dat");
      handle_qk fd = c.module == 1 ? by_time(t, save, 1) : by_file(t, save, c.module);
      ASSERT_NE(fd, -1);
      ASSERT_EQ(client_sdk_set_mess_callback_ex(fd, Racer::callback, reinterpret_cast<intptr_t>(&r)), 1);
      if (c.other == Racer::resume) {
        ASSERT_EQ(client_sdk_pause_download(fd, 1), 1);
      }
      auto l = link_of(++n);
      // The timer's passes come from another thread once the callback
      // runs: fast real passes before it would ask again before a starved
      // simulator sent the accept, and the callback would never run.
      client_download_set_timer_period(3600 * 1000);
      ASSERT_TRUE(server->send_accept(l.conn, {"", 0}));
      ASSERT_TRUE(PlatformSim::wait_until([&] { return r.entered.load(); }, 30000));
      std::atomic<bool> other_done{false};
      std::thread other([&] {
        Racer::act(fd, c.other);
        if (c.timer)
          for (int i = 0; i < 10; ++i) client_download_timer_pass();
        other_done = true;
      });
      must_finish([&] { return r.left && other_done; }, c.name);
      other.join();
      client_download_set_timer_period(1000);
      // Every later call returns.
      client_sdk_pause_download(fd, 1);
      client_sdk_get_download_pos(fd);
      client_sdk_stop_download(fd);
      EXPECT_EQ(client_sdk_get_download_pos(fd), -1);
      n = server->count();
    }
  }
}

TEST_F(DownloadTest, PauseOfRecordServerStopsTheLinkAndResumeAsksFromTheFileSize) {
  server->set_accept({"", 0});
  std::string p = path("v.dat");
  handle_qk fd = by_file(recording(), p, 131);
  auto l = link_of(1);
  ASSERT_TRUE(accepted(l.conn));
  ASSERT_TRUE(server->send_data(l.conn, std::string(321, 'q'), 10));
  ASSERT_TRUE(file_is(p, std::string(321, 'q')));
  ASSERT_EQ(client_sdk_pause_download(fd, 1), 1);
  EXPECT_EQ(client_sdk_get_fd_status(fd), 0);
  ASSERT_EQ(client_sdk_pause_download(fd, 0), 1);
  auto again = link_of(2);
  EXPECT_EQ(u32_of(attrs_of(again, 4)[0].data), 321u);
  EXPECT_TRUE(attrs_of(again, 105).empty());
}

TEST_F(DownloadTest, Message72ForAviFilesOnly) {
  server->set_accept({"", 0});
  struct {
    const char *name;
    bool told;
  } cases[] = {{"m.avi", true}, {"m.mpg", true}, {"m.AVI", false}, {"m.avi.dat", false}};
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    handle_qk fd = by_file(recording(), path(c.name));
    auto l = link_of(++n);
    ASSERT_TRUE(accepted(l.conn));
    // Not the makers' record format: written as it comes.
    ASSERT_TRUE(server->send_data(l.conn, "plain", 100));
    ASSERT_TRUE(file_is(path(c.name), "plain"));
    if (c.told) {
      ASSERT_TRUE(wait_message(fd, DOWN_MSG_COMPLETE));
      auto m = messages(fd, DOWN_MSG_COMPLETE)[0];
      std::string want =
          "{\"is_qk_record\":0,\"download_fd\": " + std::to_string(static_cast<long long>(fd)) + ",\"video_mode\":0}";
      EXPECT_EQ(m.data, want + std::string(1, '\0'));
      EXPECT_EQ(m.len, int(want.size()) + 1);
    } else {
      usleep(50 * 1000);
      EXPECT_TRUE(messages(fd, DOWN_MSG_COMPLETE).empty());
    }
  }
}

TEST_F(DownloadTest, PictureDownloadAsksThePathOnItsOwnLogin) {
  std::vector<std::string> texts;
  std::mutex mu;
  sim.set_responder(1, [&](const zovsim::SimCommand &c) {
    std::lock_guard<std::mutex> g(mu);
    texts.push_back(c.text);
    return zovsim::SimAnswer::reply_with(
        "<?xml version=\"1.0\"?><command_return name=\"download_pic\" "
        "result=\"ok\"><filepath>/pics/a&amp;b.jpg</filepath></command_return>");
  });
  server->set_accept({"", 0});
  file_info f = recording();
  snprintf(f.filename, sizeof f.filename, "a<b>&c.jpg");
  f.size = 123456;  // the recording's: the picture ends where its server says
  int before = sim.open_logins();
  handle_qk fd = client_sdk_download_by_file_pic_ex("dev-1", "u", "p", "client-1", "sup-1", &f, path("pic.jpg").c_str(),
                                                    "127.0.0.1", uint16_t(sim.port()));
  ASSERT_NE(fd, -1);
  opened.push_back(fd);
  auto l = link_of(1);
  EXPECT_EQ(l.module_d, 131);
  EXPECT_EQ(l.dev_id, "sup-1");
  EXPECT_EQ(zovsim::parse_download_record(l.param).filename, "/pics/a&b.jpg");
  std::string lead = std::string(8, '\t') + "  ";
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], lead + "<?xml version=\"1.0\"?>\n" + lead + "<command name=\"download_pic\">\n" + lead +
                            "<filename>a&lt;b&gt;&amp;c.jpg</filename>\n" + lead + "</command>" + std::string(1, '\0'));
  }
  // The login made for the command is closed again.
  EXPECT_TRUE(PlatformSim::wait_until([&] { return sim.open_logins() == before; }, 5000));
  ASSERT_TRUE(accepted(l.conn));
  ASSERT_TRUE(server->send_data(l.conn, "JPEG", 100));
  EXPECT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 100; }, 30000));
  EXPECT_EQ(read_all(path("pic.jpg")), "JPEG");
}

// Two threads stop one download while its data or message callback runs:
// each stop returns only once that callback has left, none starts after a
// stop returned, and a callback that stops its own download meanwhile does
// not wait for itself.
TEST_F(DownloadTest, StopsRacingARunningCallbackReturnAfterIt) {
  struct Case {
    const char *name;
    bool message;      // held in the message callback (link lost), else in the data one
    bool stop_inside;  // the held callback stops the download too
  } cases[] = {
      {"data callback", false, false},
      {"message callback", true, false},
      {"data callback that stops its download", false, true},
      {"message callback that stops its download", true, true},
  };
  for (const Case &k : cases) {
    for (int round = 0; round < 5; round++) {
      SCOPED_TRACE(std::string(k.name) + " round " + std::to_string(round));
      server->set_accept({"", 0});
      int before = server->count();
      handle_qk fd = by_file(recording(), path("race-" + std::to_string(round) + ".dat"));
      ASSERT_NE(fd, -1);
      auto l = link_of(before + 1);
      ASSERT_TRUE(accepted(l.conn));
      HeldCallback held;
      if (k.stop_inside) held.close_inside = [fd] { return client_sdk_stop_download(fd); };
      auto on_data = [](handle_qk, int, const void *, int, int, intptr_t usr) {
        reinterpret_cast<HeldCallback *>(usr)->run();
      };
      auto on_message = [](handle_qk, int msg, void *, int, intptr_t usr) {
        if (msg == DOWN_MSG_LINK_LOST) reinterpret_cast<HeldCallback *>(usr)->run();
        return 1;
      };
      intptr_t usr = reinterpret_cast<intptr_t>(&held);
      if (k.message) {
        ASSERT_EQ(client_sdk_set_mess_callback_ex(fd, on_message, usr), 1);
        server->drop(l.conn);
      } else {
        ASSERT_EQ(client_sdk_set_download_callback(fd, on_data, usr), 1);
        ASSERT_TRUE(server->send_data(l.conn, "payload", 10));
      }
      close_twice_while_held(held, [fd] { return client_sdk_stop_download(fd); });
      // From inside it answers 0 when a stop outside was first.
      if (k.stop_inside) {
        EXPECT_NE(held.inside_result.load(), -2);
      }
      EXPECT_EQ(client_sdk_get_fd_type(fd), -1);
    }
  }
}

}  // namespace
