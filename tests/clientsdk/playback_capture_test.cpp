// PlaybackServices on a playback: head-and-data callbacks, saving, pictures from the
// player, slice sessions (decoded with djpeg) and record analysis.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "playback_fixture.h"
#include "support/files.h"
#include "support/small_disk.h"

namespace {

using zovsim::PlatformSim;

std::string u32le(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[size_t(i)] = char(v >> (8 * i));
  return s;
}

std::string slice_record(uint32_t number, const std::string &name) {
  std::string r = u32le(number) + name;
  r.resize(SLICE_INFO_LEN, '\0');
  return r;
}

std::string result_record(uint32_t time, uint32_t offset) {
  rec_analyze_result r{};
  r.a = 1;
  r.d = 4;
  r.time = time;
  r.offset = offset;
  std::string out(REC_ANALYZE_RESULT_LEN, '\0');
  rec_analyze_result_serialize(&r, reinterpret_cast<uint8_t *>(out.data()));
  return out;
}

struct SliceLog {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> events;  // code, path
  static void callback(handle_qk, const slice_info *info, int code, intptr_t usr) {
    auto *l = reinterpret_cast<SliceLog *>(usr);
    std::lock_guard<std::mutex> g(l->mu);
    l->events.push_back({code, info ? info->name : ""});
  }
  std::vector<std::pair<int, std::string>> all() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
};

class PlaybackServices : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    char tmpl[] = "/tmp/zov-playback-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/";
  }
  void TearDown() override {
    hardplay_set_free_space_func(nullptr);
    hardplay_set_list_limit(0);
    client_hardplay_set_timer_period(1000);
    PlaybackTest::TearDown();
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  // Accepts the n-th request (1-based), that of fd.
  int accept_nth(handle_qk fd, int n) {
    int conn = link_of(n).conn;
    EXPECT_TRUE(server->send_accept(conn, zovsim::PlaybackAccept{}));
    EXPECT_TRUE(wait_message(fd, 11));
    return conn;
  }
  // A slice session, one picture per `interval`, accepted by a platform that
  // sends nothing of its own; *conn is its link.
  handle_qk open_slices(SliceLog *log, int interval, int *conn) {
    server->set_answer(zovsim::PlaybackSim::Answer::silent);
    file_info f = recording();
    handle_qk fd = client_sdk_slices_by_time("dev-1", "", "", "client-1", "sup-1", &f, interval, 131, "127.0.0.1",
                                             uint16_t(sim.port()), dir.c_str(), SliceLog::callback,
                                             reinterpret_cast<intptr_t>(log));
    if (fd == -1) return -1;
    opened.push_back(fd);
    *conn = accept_nth(fd, 1);
    return fd;
  }
  // Once fd has played `bytes` media bytes. A package counts only once it has
  // been through the save (which writes it after the data callback saw it),
  // and after every package the link brought before it.
  bool played(handle_qk fd, uint64_t bytes) {
    return PlatformSim::wait_until(
        [&] { return with_object(fd, [](NetHardplay *p) { return p->played_bytes.load(); }) == bytes; }, 10000);
  }
  std::string dir;
};

TEST_F(PlaybackServices, HeadAndDataCallbackGetsTheHeadOnceThenMedia) {
  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  file_info f = recording();
  handle_qk fd = by_time(f);
  Sink hd;
  int conn = accept_nth(fd, 1);
  ASSERT_EQ(client_sdk_set_hplaydata_callback(fd, Sink::callback, hd.usr()), 1);
  ASSERT_EQ(hd.all().size(), 1u);
  EXPECT_EQ(hd.all()[0].type, RECV_DATA_TYPE_HEAD);
  EXPECT_EQ(hd.all()[0].data, std::string(40, 'H'));
  ASSERT_TRUE(server->send_data(conn, 1, "m1"));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return hd.all().size() >= 2; }, 5000));
  EXPECT_EQ(hd.all()[1].type, RECV_DATA_TYPE_MEDIA);
  EXPECT_EQ(hd.of(RECV_DATA_TYPE_HEAD).size(), 1u);
  EXPECT_EQ(client_sdk_set_hplaydata_callback(-1, Sink::callback, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000015);
}

TEST_F(PlaybackServices, SaveWritesTheHeadThenPayloadsAndASecondNameClosesTheFirst) {
  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  file_info f = recording();
  handle_qk fd = by_time(f);
  int conn = accept_nth(fd, 1);
  std::string a = dir + "a.dat", b = dir + "b.dat";
  ASSERT_EQ(client_sdk_playback_save_file(fd, a.c_str()), 1);
  EXPECT_EQ(zovtest::read_file(a), std::string(40, 'H'));
  ASSERT_TRUE(server->send_data(conn, 1, "abc"));
  ASSERT_TRUE(server->send_data(conn, 1, "def"));
  ASSERT_TRUE(played(fd, 6));
  ASSERT_EQ(client_sdk_playback_save_file(fd, b.c_str()), 1);
  EXPECT_EQ(zovtest::read_file(a), std::string(40, 'H') + "abcdef");
  ASSERT_TRUE(server->send_data(conn, 1, "ghi"));
  ASSERT_TRUE(played(fd, 9));
  EXPECT_EQ(sink.of(RECV_DATA_TYPE_MEDIA).size(), 3u);
  EXPECT_EQ(client_sdk_stop_playback_save(fd), 1);
  EXPECT_EQ(client_sdk_stop_playback_save(fd), 1);
  EXPECT_EQ(zovtest::read_file(b), std::string(40, 'H') + "ghi");
  EXPECT_EQ(zovtest::read_file(a), std::string(40, 'H') + "abcdef");

  struct Bad {
    const char *name;
    handle_qk fd;
    std::string file;
    bool null_name;
    int code;
  } bad[] = {
      {"no name", fd, "", true, 0x01000002},
      {"name of 260", fd, std::string(260, 'n'), false, 0x01000002},
      {"no such folder", fd, dir + "none/x.dat", false, 0x01000017},
      {"unknown handle", 12345, a, false, 0x01000015},
      {"a link planted at the name", fd, dir + "link.dat", false, 0x01000017},
      {"a fifo at the name", fd, dir + "fifo.dat", false, 0x01000017},
      {"a second name of a file", fd, dir + "second.dat", false, 0x01000017},
  };
  // What a save file's name may find in a folder others write to; none of
  // it is followed, emptied or waited for.
  { std::ofstream(dir + "target") << "target"; }
  ASSERT_EQ(symlink((dir + "target").c_str(), (dir + "link.dat").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "fifo.dat").c_str(), 0600), 0);
  ASSERT_EQ(link((dir + "target").c_str(), (dir + "second.dat").c_str()), 0);
  for (auto &c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_sdk_playback_save_file(c.fd, c.null_name ? nullptr : c.file.c_str()), 0);
    EXPECT_EQ(client_sdk_get_last_error(), c.code);
  }
  EXPECT_EQ(zovtest::read_file(dir + "target"), "target");
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "link.dat"));
}

// A save file on a full disk, where it takes no byte: the head's flush,
// a write bigger than the stream's buffer, the close by a stop and the close
// by a second name each fail. The failure is told once (message 16), nothing
// more goes to that file, the playback goes on and a next file is whole.
TEST_F(PlaybackServices, ASaveFileThatCannotBeWrittenIsToldOnceAndThePlaybackGoesOn) {
  zovtest::FullFolder full(dir + "full");
  if (!full.ok()) GTEST_SKIP() << full.why();
  enum End { STOP, NEXT_NAME };
  struct {
    const char *name;
    bool after_head;     // saved once the accept brought the head
    size_t first_bytes;  // the first payload
    End end;
  } cases[] = {
      {"head", true, 3, STOP},
      {"write", false, 3 * BUFSIZ, STOP},
      {"close by stop", false, 3, STOP},
      {"close by next name", false, 3, NEXT_NAME},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    server->set_answer(zovsim::PlaybackSim::Answer::silent);
    file_info f = recording();
    handle_qk fd = by_time(f);
    std::string file = full.path(std::to_string(n));
    if (!c.after_head) {
      ASSERT_EQ(client_sdk_playback_save_file(fd, file.c_str()), 1);
    }
    int conn = accept_nth(fd, ++n);
    if (c.after_head) {
      ASSERT_EQ(client_sdk_playback_save_file(fd, file.c_str()), 1);
    }
    size_t media = sink.of(RECV_DATA_TYPE_MEDIA).size();
    ASSERT_TRUE(server->send_data(conn, 1, std::string(c.first_bytes, 'x')));
    ASSERT_TRUE(server->send_data(conn, 1, "more"));
    ASSERT_TRUE(played(fd, c.first_bytes + 4));
    EXPECT_EQ(sink.of(RECV_DATA_TYPE_MEDIA).size(), media + 2);
    std::string next = dir + "next-" + std::to_string(n);
    if (c.end == STOP) {
      EXPECT_EQ(client_sdk_stop_playback_save(fd), 1);
    } else {
      ASSERT_EQ(client_sdk_playback_save_file(fd, next.c_str()), 1);
    }
    ASSERT_TRUE(wait_message(fd, HPLAY_MSG_SAVE_FAILED));
    // The playback goes on, into the next file when there is one.
    ASSERT_TRUE(server->send_data(conn, 1, "on"));
    ASSERT_TRUE(played(fd, c.first_bytes + 6));
    EXPECT_EQ(sink.of(RECV_DATA_TYPE_MEDIA).size(), media + 3);
    if (c.end == NEXT_NAME) {
      EXPECT_EQ(client_sdk_stop_playback_save(fd), 1);
      EXPECT_EQ(zovtest::read_file(next), std::string(40, 'H') + "on");
    }
    usleep(300 * 1000);  // time for a late message to show
    auto failed = messages(fd, HPLAY_MSG_SAVE_FAILED);
    ASSERT_EQ(failed.size(), 1u) << "told once";
    ASSERT_EQ(failed[0].len, 16);
    EXPECT_EQ(failed[0].data, u32le(0x01000017) + u32le(1) + std::string(8, '\0'));
    client_sdk_stop_playback(fd);
  }
}

TEST_F(PlaybackServices, PicturesGoThroughThePlayer) {
  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  file_info f = recording();
  handle_qk none = by_time(f, 0);
  accept_nth(none, 1);
  EXPECT_EQ(client_sdk_playback_capture_bmp(none, "x.bmp"), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 0x0100001C);
  EXPECT_EQ(client_sdk_playback_start_segment_to_file(none, "x.seg", 1), -1);
  file_info g = recording();
  handle_qk fd = by_time(g);
  accept_nth(fd, 2);
  EXPECT_EQ(client_sdk_playback_capture_jpeg(fd, nullptr), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000002);
  ASSERT_EQ(client_sdk_playback_capture_jpeg(fd, "pic.jpg"), 1);
  ASSERT_EQ(calls(40).size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char *>(calls(40)[0].args[1]), "pic.jpg");
  EXPECT_EQ(client_sdk_playback_start_segment_to_file(fd, "x.seg", 2), 1);
  EXPECT_EQ(client_sdk_playback_stop_segment_to_file(fd), 1);
}

int64_t full_disk(const char *) {
  return 209715200;
}

int64_t roomy_disk(const char *) {
  return int64_t(1) << 40;
}

TEST_F(PlaybackServices, SlicesWriteOnePicturePerSliceInfo) {
  SliceLog log;
  file_info f = recording();
  EXPECT_EQ(
      client_sdk_slices_by_time("dev-1", "", "", "client-1", "sup-1", &f, 0, 131, "127.0.0.1", uint16_t(sim.port()),
                                dir.c_str(), SliceLog::callback, reinterpret_cast<intptr_t>(&log)),
      -1);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000002);
  EXPECT_EQ(server->count(), 0);

  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  handle_qk fd =
      client_sdk_slices_by_time("dev-1", "", "", "client-1", "sup-1", &f, 5, 131, "127.0.0.1", uint16_t(sim.port()),
                                dir.c_str(), SliceLog::callback, reinterpret_cast<intptr_t>(&log));
  ASSERT_NE(fd, -1);
  opened.push_back(fd);
  auto l = link_of(1);
  EXPECT_EQ(l.param[38] | l.param[39] << 8, 5);  // the interval as mode word
  int conn = accept_nth(fd, 1);
  handle_qk player = client_sdk_get_playbackplayer(fd);
  ASSERT_NE(player, -1);
  auto emit = tp.fn<tp_emit_yuv_fn>("tp_emit_yuv");

  ASSERT_TRUE(server->send_data(conn, 221, slice_record(1, "s001")));
  ASSERT_TRUE(server->send_data(conn, 221, slice_record(2, "../evil")));
  ASSERT_TRUE(server->send_data(conn, 221, slice_record(3, "s003")));
  ASSERT_TRUE(server->send_data(conn, 221, slice_record(4, "s004")));
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] {
        return with_object(fd, [](NetHardplay *p) {
                 std::lock_guard<std::mutex> g(p->slice_mu);
                 return p->ls_sliceInfo.size();
               }) == 4;
      },
      5000));
  EXPECT_EQ(emit(player_object(player), 64, 48), 1);
  EXPECT_EQ(emit(player_object(player), 64, 48), 1);  // the traversal name: nothing written
  hardplay_set_free_space_func(full_disk);
  EXPECT_EQ(emit(player_object(player), 64, 48), 1);
  // Room by the count, but a link planted at the picture's name (to a file
  // of ours elsewhere): not followed, the file it leads to is left whole.
  hardplay_set_free_space_func(roomy_disk);
  { std::ofstream(dir + "target") << "target"; }
  ASSERT_EQ(symlink((dir + "target").c_str(), (dir + "s004.jpg").c_str()), 0);
  EXPECT_EQ(emit(player_object(player), 64, 48), 1);
  EXPECT_EQ(zovtest::read_file(dir + "target"), "target");
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "s004.jpg"));
  auto events = log.all();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], std::make_pair(0, dir + "s001.jpg"));
  EXPECT_EQ(events[1].first, 2);
  EXPECT_EQ(events[2].first, 2) << "a picture that could not be written is told as a full disk";
  EXPECT_EQ(system(("djpeg -strict -outfile /dev/null " + dir + "s001.jpg").c_str()), 0);
  struct stat st;
  EXPECT_NE(stat((dir + "../evil.jpg").c_str(), &st), 0);
  EXPECT_NE(stat((dir + "s003.jpg").c_str(), &st), 0);

  // The platform's end with no slice left.
  ASSERT_TRUE(server->send_data(conn, 0, ""));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return log.all().size() == 4; }, 5000));
  EXPECT_EQ(log.all()[3].first, 1);
  EXPECT_EQ(client_sdk_slices_stop(fd), 1);
  EXPECT_EQ(client_sdk_slices_stop(fd), 0);
}

// A platform that floods slice records faster than pictures are decoded:
// past the limit the newest are dropped, so the pictures already on their
// way keep their own names, and room made by a picture is used again.
TEST_F(PlaybackServices, SliceRecordsPastTheLimitAreDroppedNewestFirst) {
  hardplay_set_list_limit(3);
  SliceLog log;
  int conn = -1;
  handle_qk fd = open_slices(&log, 5, &conn);
  ASSERT_NE(fd, -1);
  handle_qk player = client_sdk_get_playbackplayer(fd);
  ASSERT_NE(player, -1);
  auto emit = tp.fn<tp_emit_yuv_fn>("tp_emit_yuv");
  auto waiting = [&] {
    return with_object(fd, [](NetHardplay *p) {
      std::lock_guard<std::mutex> g(p->slice_mu);
      std::vector<std::string> names;
      for (const slice_info &s : p->ls_sliceInfo) names.push_back(s.name);
      return names;
    });
  };
  for (uint32_t i = 1; i <= 7; i++)
    ASSERT_TRUE(server->send_data(conn, 221, slice_record(i, "s00" + std::to_string(i))));
  // The link takes its packages in order, and a media byte counts as played
  // only after it: once it has, every slice record before it was kept or
  // dropped.
  ASSERT_TRUE(server->send_data(conn, 1, "m"));
  ASSERT_TRUE(played(fd, 1));
  EXPECT_EQ(waiting(), (std::vector<std::string>{"s001", "s002", "s003"}));
  EXPECT_EQ(emit(player_object(player), 64, 48), 1);
  ASSERT_TRUE(PlatformSim::wait_until([&] { return log.all().size() == 1; }, 5000));
  EXPECT_EQ(log.all()[0], std::make_pair(0, dir + "s001.jpg"));
  ASSERT_TRUE(server->send_data(conn, 221, slice_record(8, "s008")));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return waiting().size() == 3; }, 5000));
  EXPECT_EQ(waiting(), (std::vector<std::string>{"s002", "s003", "s008"}));
  EXPECT_EQ(client_sdk_slices_stop(fd), 1);
}

TEST_F(PlaybackServices, SlicesLeftAtTheEndAreEndedByTheTimer) {
  SliceLog log;
  int conn = -1;
  handle_qk fd = open_slices(&log, 2, &conn);
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(server->send_data(conn, 221, slice_record(1, "never-decoded")));
  ASSERT_TRUE(server->send_data(conn, 0, ""));
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] { return with_object(fd, [](NetHardplay *p) { return p->blSliceOver.load(); }) == 1; }, 5000));
  EXPECT_TRUE(log.all().empty());
  // The slice left never changes: after two unchanged ticks the end comes.
  client_hardplay_set_timer_period(20);
  ASSERT_TRUE(PlatformSim::wait_until([&] { return !log.all().empty(); }, 5000));
  EXPECT_EQ(log.all()[0].first, 1);
  EXPECT_EQ(client_sdk_slices_stop(fd), 1);
  size_t after = log.all().size();
  os_sleep(100);
  EXPECT_EQ(log.all().size(), after);  // no tick reaches a stopped session
}

TEST_F(PlaybackServices, DataCallbackSessionsGetSliceAndAnalysisItems) {
  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  // Slices with a data callback: each slice record once as type 205.
  SliceLog log;
  file_info f = recording();
  handle_qk slices = client_sdk_slices_by_time_ex("dev-1", "", "", "client-1", "sup-1", &f, 3, 131, "127.0.0.1",
                                                  uint16_t(sim.port()), dir.c_str(), SliceLog::callback,
                                                  reinterpret_cast<intptr_t>(&log), Sink::callback, sink.usr());
  ASSERT_NE(slices, -1);
  opened.push_back(slices);
  int conn = accept_nth(slices, 1);
  ASSERT_TRUE(server->send_data(conn, 221, slice_record(9, "s009")));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return !sink.of(RECV_DATA_TYPE_SLICE_INFO).empty(); }, 5000));
  EXPECT_EQ(sink.of(RECV_DATA_TYPE_SLICE_INFO)[0].data, slice_record(9, "s009"));

  // Analysis with a data callback: results as type 206, the end as 101.
  Sink results;
  std::vector<analyze_rule> rules(1);
  file_info g = recording();
  handle_qk fd =
      client_sdk_rec_analyze_by_time_ex("dev-1", "", "", "client-1", "sup-1", &g, 131, "127.0.0.1",
                                        uint16_t(sim.port()), rules.data(), 1, Sink::callback, results.usr());
  ASSERT_NE(fd, -1);
  opened.push_back(fd);
  int aconn = accept_nth(fd, 2);
  ASSERT_TRUE(server->send_data(aconn, 255, result_record(100, 5)));
  ASSERT_TRUE(server->send_data(aconn, 0, ""));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return !results.of(VIDEO_DATA_TYPE_PLAYBACKOVER).empty(); }, 5000));
  ASSERT_EQ(results.of(RECV_DATA_TYPE_ANALYZE).size(), 1u);
  EXPECT_EQ(results.of(RECV_DATA_TYPE_ANALYZE)[0].data, result_record(100, 5));
  EXPECT_TRUE(results.of(RECV_DATA_TYPE_MEDIA).empty());
  EXPECT_EQ(client_sdk_rec_analyze_stop(fd), 1);
}

struct AnalysisLog {
  std::mutex mu;
  std::vector<std::pair<int, rec_analyze_result>> results;  // end flag, result
  std::vector<rec_analyze_result_ex> typed;
  static void callback(handle_qk, const rec_analyze_result *r, int end, intptr_t usr) {
    auto *l = reinterpret_cast<AnalysisLog *>(usr);
    std::lock_guard<std::mutex> g(l->mu);
    l->results.push_back({end, r ? *r : rec_analyze_result{}});
  }
  static void typed_callback(handle_qk, const rec_analyze_result_ex *r, int end, intptr_t usr) {
    auto *l = reinterpret_cast<AnalysisLog *>(usr);
    std::lock_guard<std::mutex> g(l->mu);
    if (!end && r) l->typed.push_back(*r);
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return results.size();
  }
};

// Stops an analysis when it goes, also where an assertion ends the test
// early: declared after the log its callback writes, it ends the analysis
// before the log goes (the handle's own stop in TearDown comes later).
struct StopAnalysis {
  handle_qk fd;
  ~StopAnalysis() {
    if (fd != -1) client_sdk_rec_analyze_stop(fd);
  }
};

TEST_F(PlaybackServices, AnalysisSendsEightRulesAndRebasesResults) {
  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  AnalysisLog log;
  std::vector<analyze_rule> rules(12);
  file_info f = recording();
  handle_qk fd =
      client_sdk_rec_analyze_by_time("dev-1", "", "", "client-1", "sup-1", &f, 131, "127.0.0.1", uint16_t(sim.port()),
                                     rules.data(), 12, AnalysisLog::callback, reinterpret_cast<intptr_t>(&log));
  StopAnalysis stop{fd};
  ASSERT_NE(fd, -1);
  opened.push_back(fd);
  auto l = link_of(1);
  EXPECT_EQ(l.param[38] | l.param[39] << 8, 0xFFFF);
  ASSERT_EQ(l.attrs.size(), 3u);
  EXPECT_EQ(l.attrs[2].len, 8 * 124 + 8);
  EXPECT_EQ(l.attrs[2].data.substr(0, 4), u32le(8));
  int conn = accept_nth(fd, 1);
  EXPECT_EQ(client_sdk_get_playbackplayer(fd), -1);
  ASSERT_TRUE(server->send_data(conn, 255, result_record(100, 5)));
  ASSERT_TRUE(server->send_data(conn, 255, result_record(130, 99)));
  client_hardplay_set_timer_period(20);
  ASSERT_TRUE(PlatformSim::wait_until([&] { return log.size() >= 2; }, 5000));
  ASSERT_TRUE(server->send_data(conn, 0, ""));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return log.size() >= 3; }, 5000));
  std::lock_guard<std::mutex> g(log.mu);
  EXPECT_EQ(log.results[0].first, 0);
  EXPECT_EQ(log.results[0].second.offset, 5u);  // base 95
  EXPECT_EQ(log.results[1].second.offset, 35u);
  EXPECT_EQ(log.results[2].first, 1);
}

TEST_F(PlaybackServices, TypedResultsGoStraightToTheirCallback) {
  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  AnalysisLog log;
  file_info f = recording();
  const char rules[] = "{\"r\":1}";
  handle_qk fd = client_sdk_rec_analyze_by_time_new("dev-1", "", "", "client-1", "sup-1", &f, 131, "127.0.0.1",
                                                    uint16_t(sim.port()), AnalysisLog::typed_callback,
                                                    reinterpret_cast<intptr_t>(&log), 2, rules, int(sizeof rules));
  StopAnalysis stop{fd};
  ASSERT_NE(fd, -1);
  opened.push_back(fd);
  int conn = accept_nth(fd, 1);
  std::string plate = u32le(1) + u32le(26) + u32le(11) + u32le(12) + u32le(13) + u32le(14) + u32le(15) + "AB123";
  plate.push_back('\0');
  std::string lying = u32le(1) + u32le(200) + u32le(11);
  ASSERT_TRUE(server->send_data(conn, 254, lying));
  ASSERT_TRUE(server->send_data(conn, 254, plate));
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] {
        std::lock_guard<std::mutex> g(log.mu);
        return !log.typed.empty();
      },
      5000));
  std::lock_guard<std::mutex> g(log.mu);
  ASSERT_EQ(log.typed.size(), 1u);
  EXPECT_EQ(log.typed[0].kind, 3u);
  EXPECT_EQ(log.typed[0].alarm1, 0u);
  EXPECT_EQ(log.typed[0].w1, 11u);
  EXPECT_EQ(log.typed[0].w2, 12);
  EXPECT_EQ(log.typed[0].w5, 15u);
}

}  // namespace
