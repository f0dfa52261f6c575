// Playback link events against the platform simulator and the test player:
// accepts, refusals, lost links, data by sub byte, the delivery order, flow
// reports, marks and ends, and callbacks that stop their own playback.
#include <string.h>

#include <atomic>
#include <thread>

#include "close_race.h"
#include "playback_fixture.h"

namespace {

using zovsim::PlatformSim;

// Lowest byte first whatever the host's byte order: 42 gives 2A 00 00 00, and 0xFFFFFFFE gives FE
// FF FF FF.
std::string u32le(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[size_t(i)] = char(v >> (8 * i));
  return s;
}

// A silent server and a by-time playback on it whose own messages go to
// the recorder; the link's connection.
struct Session {
  handle_qk fd = -1;
  int conn = 0;
};

class PlaybackDelivery : public PlaybackTest {
 protected:
  // The server is set to silent before the request goes out, so nothing is accepted until the test
  // itself sends an accept or a refusal.
  Session open(int play_flag = 1, int open_mode = 0, const char *password = "pw") {
    server->set_answer(zovsim::PlaybackSim::Answer::silent);
    file_info f = recording();
    Session s;
    s.fd = by_time(f, play_flag, open_mode, nullptr, password);
    EXPECT_NE(s.fd, -1);
    EXPECT_EQ(client_sdk_set_mess_callback_ex(s.fd, Recorder::callback, reinterpret_cast<intptr_t>(&rec)), 1);
    // by_time has just added the handle to opened, so its size numbers this request, also when
    // earlier sessions of the test are already stopped.
    s.conn = link_of(int(opened.size())).conn;
    return s;
  }
  // Returns once message 11 is there, which means the accept has been handled and its head already
  // offered to the sink. A refusal or hold set afterwards therefore meets media first.
  Session open_accepted(int play_flag = 1, const char *password = "pw") {
    Session s = open(play_flag, 0, password);
    EXPECT_TRUE(server->send_accept(s.conn, zovsim::PlaybackAccept{}));
    EXPECT_TRUE(wait_message(s.fd, 11));
    return s;
  }
  // Shows order and answer together: an item "A1" refused once and then taken gives "A1-", "A1+".
  std::vector<std::string> media_offers() {
    std::vector<std::string> out;
    for (auto &o : sink.of(RECV_DATA_TYPE_MEDIA)) out.push_back(o.data + (o.taken ? "+" : "-"));
    return out;
  }
  // Counts an item the sink is refusing as well, because it stays in the queue until it is taken.
  size_t queued(handle_qk fd) {
    return with_object(fd, [](NetHardplay *p) { return hardplay_queue_size(p); });
  }
};

// Each row is one accept, given as video type, sub type and extra attributes, with whether the
// session answers it and whether a player is opened. SetUp gives libraries to types 11, 80 and 83
// only, which decides the player column: 80 with sub type 3 moves to 83 and plays, while 80 with
// sub type 7 is answered but has no player.
TEST_F(PlaybackDelivery, AcceptsAsATable) {
  struct Case {
    const char *name;
    uint16_t video, sub;
    std::vector<std::pair<uint8_t, std::string>> extra;
    int open_mode;
    bool answered;
    bool player;
  } cases[] = {
      {"type 80 with sub type 3 plays on player type 83", 80, 3, {}, 0, true, true},
      {"sub type 0xFFFF keeps type 80", 80, 0xFFFF, {}, 0, true, true},
      {"a type without a library is answered without a player", 80, 7, {}, 0, true, false},
      {"open mode flag opens the stream in mode 2", 11, 0, {}, 1, true, true},
      {"an empty third attribute is not answered", 11, 0, {{8, ""}}, 0, false, false},
      {"file size and information",
       11,
       0,
       {{8, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)}, {104, "info"}},
       0,
       true,
       true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the player calls of the previous row, as the counts below are per row. The sink is
    // not cleared and keeps the offers of earlier rows.
    tp.reset();
    Session s = open(1, c.open_mode);
    zovsim::PlaybackAccept a;
    a.video_type = c.video;
    a.sub_type = c.sub;
    a.head = std::string(40, 'h');
    a.extra = c.extra;
    ASSERT_TRUE(server->send_accept(s.conn, a));
    if (!c.answered) {
      // A good accept after it is the first one answered.
      zovsim::PlaybackAccept good;
      // That something is not answered cannot be waited for, so a second accept marks the point
      // where the first must have been handled. Type 99 has no library: one answer, a stored type
      // of 99 and no call of slot 19 together show that the first accept, of type 11, opened
      // nothing.
      good.video_type = 99;
      ASSERT_TRUE(server->send_accept(s.conn, good));
      ASSERT_TRUE(wait_message(s.fd, 11));
      EXPECT_TRUE(PlatformSim::wait_until([&] { return server->link(s.conn).answers == 1; }, 5000));
      EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return int(p->video_type); }), 99);
      EXPECT_TRUE(calls(19).empty());
      continue;
    }
    ASSERT_TRUE(wait_message(s.fd, 11));
    EXPECT_TRUE(PlatformSim::wait_until([&] { return server->link(s.conn).answers == 1; }, 5000));
    handle_qk player = with_object(s.fd, [](NetHardplay *p) { return p->playerfd.load(); });
    EXPECT_EQ(player != -1, c.player);
    auto open_calls = calls(19);
    if (c.player) {
      ASSERT_EQ(open_calls.size(), 1u);
      // The 40 bytes of the head set above.
      EXPECT_EQ(open_calls[0].args[2], 40);
      EXPECT_EQ(open_calls[0].args[3], 20);
      EXPECT_EQ(open_calls[0].args[4], c.open_mode ? 2 : 1);
      EXPECT_EQ(calls(7).size(), 1u);  // play
    } else {
      EXPECT_TRUE(open_calls.empty());
    }
    // The head reaches the data callback first.
    auto heads = sink.of(RECV_DATA_TYPE_HEAD);
    // The last entry is the one to check, since heads of earlier rows are still listed.
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads.back().data, std::string(40, 'h'));
    if (c.extra.size() == 2) {
      // Attribute 8 holds the bytes 01 to 08 and is read lowest byte first, so 01 ends up as the
      // lowest byte of the size. Only the last row has two extra attributes.
      EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return p->file_size.load(); }), 0x0807060504030201ull);
      auto info = messages(s.fd, 25);
      ASSERT_EQ(info.size(), 1u);
      EXPECT_EQ(info[0].data, "info");
    }
  }
}

// A repeated accept is handled in full apart from the player: it is answered, reported by message
// 11 and its head is offered again, but the stream opened by the first accept stays the only one.
TEST_F(PlaybackDelivery, SecondAcceptMakesNoSecondPlayer) {
  Session s = open_accepted();
  ASSERT_TRUE(server->send_accept(s.conn, zovsim::PlaybackAccept{}));
  ASSERT_TRUE(wait_message(s.fd, 11, 2));
  EXPECT_EQ(calls(19).size(), 1u);
  EXPECT_EQ(sink.of(RECV_DATA_TYPE_HEAD).size(), 2u);
  EXPECT_TRUE(PlatformSim::wait_until([&] { return server->link(s.conn).answers == 2; }, 5000));
}

// Walks one session through its states: data makes the status OK, a refusal drops it to 0 while
// the link is still there, and the lost link then clears mslink. The object stays reachable
// through its handle throughout, because only a stop removes it.
TEST_F(PlaybackDelivery, RefusalAndLostLinkAreReported) {
  Session s = open_accepted();
  ASSERT_TRUE(server->send_data(s.conn, 1, "abcd"));
  ASSERT_TRUE(wait_message(s.fd, 69));
  EXPECT_EQ(client_sdk_get_fd_status(s.fd), CLIENT_NET_STATUS_OK);
  ASSERT_TRUE(server->send_refusal(s.conn, 42));
  ASSERT_TRUE(wait_message(s.fd, 12));
  auto refused = messages(s.fd, 12)[0];
  // Message 12 carries 16 bytes: the code 42 in four bytes, lowest first, then 12 zero bytes.
  EXPECT_EQ(refused.data, u32le(42) + std::string(12, '\0'));
  // The status drops right after the message goes out, on the link's thread.
  EXPECT_TRUE(PlatformSim::wait_until([&] { return client_sdk_get_fd_status(s.fd) == 0; }, 5000));
  server->drop(s.conn);
  ASSERT_TRUE(wait_message(s.fd, 13));
  EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return p->mslink.load(); }), nullptr);
}

// A platform that keeps the link open and sends nothing more while the
// session waits for data: past the stall bound (passes of the playback
// timer) the link is stopped as a lost one (message 13), before and after
// the first data alike.
TEST_F(PlaybackDelivery, SilentPlatformIsALostLinkPastTheStallBound) {
  for (bool data : {true, false}) {
    SCOPED_TRACE(data ? "after data" : "accepted, no data");
    // The bound is counted in timer passes, so an hour between passes keeps the set-up from using
    // any of them up. The 20 ms period set later makes the passes come quickly instead of waiting
    // out the bound at the normal 1000 ms.
    client_hardplay_set_timer_period(3600 * 1000);
    Session s = open_accepted();
    if (data) {
      ASSERT_TRUE(server->send_data(s.conn, 1, "abcd"));
      ASSERT_TRUE(wait_message(s.fd, 69));
      // With an item still queued the session would not yet be waiting for the platform, so the
      // queue has to be empty before the fast passes begin.
      ASSERT_TRUE(PlatformSim::wait_until([&] { return queued(s.fd) == 0; }, 5000));
    }
    client_hardplay_set_timer_period(20);
    ASSERT_TRUE(wait_message(s.fd, 13, 1, 30000)) << "a silent platform held the playback";
    client_hardplay_set_timer_period(1000);
    EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return p->mslink.load(); }), nullptr);
    EXPECT_EQ(client_sdk_get_fd_status(s.fd), 0);
  }
}

// Covers the order in which an item reaches its two receivers. The data callback is asked first,
// and a refusal leaves the item at the front of the queue, so B2 and C3 cannot overtake A1.
TEST_F(PlaybackDelivery, HeldItemIsOfferedAgainFirstAndThePlayerSeesItOnce) {
  Session s = open_accepted();
  sink.refuse(1);
  for (const char *d : {"A1", "B2", "C3"}) ASSERT_TRUE(server->send_data(s.conn, 1, d));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return media_offers().size() >= 4; }, 5000));
  // Three items make four offers, the first one refused by refuse(1).
  EXPECT_EQ(media_offers(), (std::vector<std::string>{"A1-", "A1+", "B2+", "C3+"}));
  // The played bytes are counted after the data callback took the item.
  EXPECT_TRUE(PlatformSim::wait_until(
      [&] { return with_object(s.fd, [](NetHardplay *p) { return p->played_bytes.load(); }) == 6u; }, 5000));
  handle_qk player = with_object(s.fd, [](NetHardplay *p) { return p->playerfd.load(); });
  auto bytes = tp.fn<tp_input_bytes_fn>("tp_input_bytes");
  // Three items of two bytes. Had the refused offer of A1 reached the player too, it would have
  // counted 8.
  EXPECT_EQ(bytes(player_object(player)), 6);
  // Nothing played twice afterwards.
  EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return p->played_bytes.load(); }), 6u);
}

// While the sink holds, the three items stay queued and the reports rise to 3. Setting hold makes
// the report 8000 in place of the count, and once both are released the queue drains and the
// report falls to 0.
TEST_F(PlaybackDelivery, FlowReportsCarryTheWaitingCountAndTheHold) {
  Session s = open_accepted(0);
  sink.hold(true);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(server->send_data(s.conn, 1, "xyz" + std::to_string(i)));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return server->link(s.conn).flow.size() >= 3; }, 5000));
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] {
        auto f = server->link(s.conn).flow;
        return !f.empty() && f.back() == 3;
      },
      5000));
  // Earlier reports may have been sent with fewer items waiting, but no report may exceed the
  // three items sent.
  for (uint32_t n : server->link(s.conn).flow) EXPECT_LE(n, 3u);
  with_object(s.fd, [](NetHardplay *p) { return p->hold = 1; });
  size_t before = server->link(s.conn).flow.size();
  // thread_play reports every 100 ms.
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] {
        auto f = server->link(s.conn).flow;
        return f.size() > before && f.back() == 8000;
      },
      5000));
  sink.hold(false);
  with_object(s.fd, [](NetHardplay *p) { return p->hold = 0; });
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] {
        auto f = server->link(s.conn).flow;
        return f.back() == 0;
      },
      5000));
  EXPECT_EQ(media_offers().back(), "xyz2+");
}

// One session goes through the special packages in turn, and each step relies on the flags and the
// queue left by the one before. The final list of taken items proves that what a position change
// dropped did not arrive later either.
TEST_F(PlaybackDelivery, MarksPositionsInformationAndTheEnd) {
  Session s = open_accepted();
  // A time position waits for the platform's mark; media before it is dropped.
  with_object(s.fd, [](NetHardplay *p) { return p->is_set_time_pos = 1; });
  ASSERT_TRUE(server->send_data(s.conn, 1, "stale"));
  ASSERT_TRUE(server->send_data(s.conn, 238, ""));
  ASSERT_TRUE(wait_message(s.fd, 71));
  ASSERT_TRUE(server->send_data(s.conn, 1, "fresh"));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return media_offers().size() >= 1; }, 5000));
  // The whole list is compared, so "stale" was not even offered and refused.
  EXPECT_EQ(media_offers(), (std::vector<std::string>{"fresh+"}));
  EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return p->is_set_time_pos.load(); }), 0);

  // Position reached: the queue is emptied and the played bytes set.
  sink.hold(true);
  ASSERT_TRUE(server->send_data(s.conn, 1, "waits"));
  // The held sink keeps "waits" in the queue; without an item there, the emptying checked below
  // would show nothing.
  ASSERT_TRUE(PlatformSim::wait_until([&] { return queued(s.fd) == 1; }, 5000));
  ASSERT_TRUE(server->send_data(s.conn, 170, "", {u32le(0xFFFFFFFE)}));
  ASSERT_TRUE(wait_message(s.fd, 71, 2));
  EXPECT_EQ(queued(s.fd), 0u);
  // The four bytes are read as a signed 32-bit number and widened with the sign: 0xFFFFFFFE is -2
  // and becomes 0xFFFFFFFFFFFFFFFE, not 0x00000000FFFFFFFE.
  EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return p->played_bytes.load(); }), uint64_t(-2));
  sink.hold(false);

  // Totals from the information text; a code 18 package changes nothing.
  ASSERT_TRUE(
      server->send_data(s.conn, 220, std::string("{\"total_frame\":77,\"total_time\":\"x\",\"begin_time\":5}", 51)));
  ASSERT_TRUE(server->send_package(s.conn, 18, {"junk"}));
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] {
        // The fields are stored one after another: wait for the last.
        return with_object(s.fd, [](NetHardplay *p) { return p->begin_time.load(); }) == 5;
      },
      5000));
  EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return p->total_frames.load(); }), 77u);
  // The text gives total_time as "x", which is no number and is stored as 0, while the fields
  // around it are still read.
  EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return p->total_time.load(); }), 0u);

  // An end while a byte position is set is ignored; otherwise it ends.
  with_object(s.fd, [](NetHardplay *p) { return p->is_set_pos = 1; });
  // Media with no bytes is the end of the recording. This one only uses up the position flag,
  // which is why the same package sent again below does end the playback.
  ASSERT_TRUE(server->send_data(s.conn, 1, ""));
  ASSERT_TRUE(server->send_data(s.conn, 1, "again"));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return media_offers().back() == "again+"; }, 5000));
  // "again" was sent after the ignored end, so its arrival shows that the end has been passed over
  // and is not just late.
  EXPECT_TRUE(sink.of(VIDEO_DATA_TYPE_PLAYBACKOVER).empty());
  ASSERT_TRUE(server->send_data(s.conn, 1, ""));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return !sink.of(VIDEO_DATA_TYPE_PLAYBACKOVER).empty(); }, 5000));
  auto end = sink.of(VIDEO_DATA_TYPE_PLAYBACKOVER)[0];
  EXPECT_EQ(end.data, "");
  EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return p->play_over.load(); }), 1);
  ASSERT_TRUE(PlatformSim::wait_until([&] { return !calls(62).empty(); }, 5000));
  EXPECT_EQ(calls(62).back().args[1], 1);
  std::vector<std::string> taken;
  for (auto &o : sink.of(RECV_DATA_TYPE_MEDIA))
    if (o.taken) taken.push_back(o.data);
  // "stale" was dropped while waiting for the mark and "waits" when the position emptied the
  // queue.
  EXPECT_EQ(taken, (std::vector<std::string>{"fresh", "again"}));
}

// Media is dropped once the queue is over its limit, but a mark must still clear its flag and the
// end must still be queued, or a slow receiver would wait for ever for a new direction or for the
// end.
TEST_F(PlaybackDelivery, FullQueueDropsMediaButNotMarksOrTheEnd) {
  Session s = open_accepted(0);
  sink.hold(true);
  const int kSent = HPLAY_QUEUE_MAX + 5;
  for (int i = 0; i < kSent; i++) ASSERT_TRUE(server->send_data(s.conn, 1, "m" + std::to_string(i)));
  // The queue settles at one more than HPLAY_QUEUE_MAX: of the items m0 to m(MAX+4), those up to
  // m(MAX) are kept and the last four dropped.
  ASSERT_TRUE(PlatformSim::wait_until([&] { return queued(s.fd) == size_t(HPLAY_QUEUE_MAX) + 1; }, 60000));
  with_object(s.fd, [](NetHardplay *p) { return p->set_dirction = 1; });
  ASSERT_TRUE(server->send_data(s.conn, 238, ""));
  ASSERT_TRUE(wait_message(s.fd, 71, 1, 30000));
  EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return p->set_dirction.load(); }), 0);
  ASSERT_TRUE(server->send_data(s.conn, 1, ""));
  // The end is added although the queue is over its limit, which gives the second extra entry.
  ASSERT_TRUE(PlatformSim::wait_until([&] { return queued(s.fd) == size_t(HPLAY_QUEUE_MAX) + 2; }, 30000));
  // play_over is set when the end is received, not when it is delivered: the sink still holds
  // everything here.
  EXPECT_EQ(with_object(s.fd, [](NetHardplay *p) { return p->play_over.load(); }), 1);
  // Let go: everything held arrives in order, then the end.
  sink.hold(false);
  ASSERT_TRUE(PlatformSim::wait_until([&] { return !sink.of(VIDEO_DATA_TYPE_PLAYBACKOVER).empty(); }, 60000));
  std::vector<std::string> taken;
  for (auto &o : sink.of(RECV_DATA_TYPE_MEDIA))
    if (o.taken) taken.push_back(o.data);
  ASSERT_EQ(taken.size(), size_t(HPLAY_QUEUE_MAX) + 1);
  EXPECT_EQ(taken.front(), "m0");
  // The newest media is what gets dropped, so the kept items run without a gap from m0.
  EXPECT_EQ(taken.back(), "m" + std::to_string(HPLAY_QUEUE_MAX));
}

// Uses no data callback, so the player is the only receiver. Both ends compute a byte count and a
// hash over 200 chunks of 100 to 7463 bytes, 756300 bytes in all. The count finds lost or repeated
// data, and the hash also finds chunks in the wrong order.
TEST_F(PlaybackDelivery, RecordingPlaysEndToEndIntoThePlayer) {
  server->set_answer(zovsim::PlaybackSim::Answer::accept);
  file_info f = recording();
  handle_qk fd = by_file(f, 131, 0x5151);
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(wait_message(fd, 10));
  ASSERT_TRUE(wait_message(fd, 11));
  int conn = server->last().conn;
  uint64_t hash = 1469598103934665603ull;
  int64_t total = 0;
  for (int i = 0; i < 200; i++) {
    std::string chunk(size_t(100 + i * 37), char(i));
    // Read as unsigned, because a plain char from 128 up may be negative and its sign bits would
    // change the hash. The start value and the step, xor and then multiply, have to match those of
    // tp_input_hash.
    for (unsigned char b : chunk) hash = (hash ^ b) * 1099511628211ull;
    total += int64_t(chunk.size());
    ASSERT_TRUE(server->send_data(conn, 1, chunk));
  }
  ASSERT_TRUE(server->send_data(conn, 1, ""));
  // The end is queued behind the data, so this call comes after the last chunk and the totals
  // below are final.
  ASSERT_TRUE(PlatformSim::wait_until([&] { return !calls(62).empty(); }, 10000));
  handle_qk player = with_object(fd, [](NetHardplay *p) { return p->playerfd.load(); });
  intptr_t obj = player_object(player);
  EXPECT_EQ(tp.fn<tp_input_bytes_fn>("tp_input_bytes")(obj), total);
  EXPECT_EQ(tp.fn<tp_input_hash_fn>("tp_input_hash")(obj), hash);
  // The window given to by_file is passed on to the player's play call.
  EXPECT_EQ(calls(7).back().args[1], 0x5151);
  EXPECT_TRUE(wait_message(fd, 69));
  EXPECT_EQ(client_sdk_stop_playback(fd), 1);
  EXPECT_TRUE(PlatformSim::wait_until([&] { return tp.alive() == 0; }, 5000));
}

// The stop command is addressed to module 1, whereas by_time opened the playback on module 131.
// Its text is compared in full, including the zero byte at its end.
TEST_F(PlaybackDelivery, StopSendsStopPlaybackToModuleOne) {
  // Without a password the command needs no sealing by the link's writer and
  // leaves at once on an idle link, before the link closes.
  Session s = open_accepted(1, "");
  ASSERT_TRUE(server->send_data(s.conn, 1, "abcd"));
  ASSERT_TRUE(wait_message(s.fd, 69));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return server->link(s.conn).flow.size() >= 2; }, 5000));
  EXPECT_EQ(client_sdk_stop_playback(s.fd), 1);
  // The simulator keeps the record of a link after it has closed, so the command can still be read
  // once the stop has returned.
  ASSERT_TRUE(PlatformSim::wait_until([&] { return !server->link(s.conn).commands.empty(); }, 5000));
  auto cmd = server->link(s.conn).commands[0];
  EXPECT_EQ(cmd.module_d, 1);
  EXPECT_EQ(cmd.session, 0u);
  EXPECT_EQ(cmd.text, std::string("\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n\t\t\t\t\t\t\t\t   <command "
                                  "name=\"stop_playback\">\n\t\t\t\t\t\t\t\t   </command>") +
                          std::string(1, '\0'));
}

// A stop from inside a callback must not wait for that callback to end, or the thread would wait
// for itself. It has to give 1 even though more data is arriving, and leave neither a listed
// playback nor a live player.
TEST_F(PlaybackDelivery, CallbacksStopTheirOwnPlaybackWhileDataFlows) {
  struct Case {
    const char *name;
    bool head_and_data;
  } cases[] = {{"data callback", false}, {"head-and-data callback", true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Session s = open_accepted();
    std::atomic<int> seen{0}, stopped{0};
    auto stop_at_five = [&](handle_qk fd, int type) {
      // The count equals 5 once only, so offers that follow do not stop the playback again and
      // overwrite the result.
      if (type == RECV_DATA_TYPE_MEDIA && ++seen == 5) stopped = client_sdk_stop_playback(fd);
    };
    // hdata_func is a plain function pointer, so its lambda can capture nothing and reaches the
    // hook through a static. The hook is filled before the pointer is set and before the feeder
    // starts, so no data meets an empty one.
    static std::function<void(handle_qk, int)> hdata_hook;
    if (c.head_and_data) {
      hdata_hook = stop_at_five;
      with_object(s.fd, [](NetHardplay *p) {
        p->hdata_func = [](handle_qk fd, int type, const void *, int, intptr_t) {
          hdata_hook(fd, type);
          return 0;
        };
        return 0;
      });
    } else {
      sink.set_hook(stop_at_five);
    }
    std::atomic<bool> go{true};
    // Sends from its own thread so that data keeps coming during the stop. Sending fails once the
    // link is closed, which ends the loop before its 2000 chunks.
    std::thread feeder([&] {
      for (int i = 0; i < 2000 && go; i++)
        if (!server->send_data(s.conn, 1, std::string(512, char(i)))) break;
    });
    EXPECT_TRUE(PlatformSim::wait_until([&] { return stopped == 1; }, 10000));
    go = false;
    feeder.join();
    sink.set_hook(nullptr);
    EXPECT_EQ(client_sdk_get_fd_type(s.fd), -1);
    EXPECT_TRUE(PlatformSim::wait_until([&] { return tp.alive() == 0; }, 5000));
    // The snapshot hands over a reference to each object in it, so whatever is listed has to be
    // released below even when the check fails.
    auto listed = hardplay_list_snapshot();
    EXPECT_TRUE(listed.empty());
    for (NetHardplay *p : listed) client_obj_release(p);
  }
}

// Two threads stop one playback while its data or message callback runs:
// each stop returns only once that callback has left, none starts after a
// stop returned, and a callback that stops its own playback meanwhile does
// not wait for itself.
TEST_F(PlaybackDelivery, StopsRacingARunningCallbackReturnAfterIt) {
  struct Case {
    const char *name;
    bool message;      // held in the message callback (link lost), else in the data one
    bool stop_inside;  // the held callback stops the playback too
  } cases[] = {
      {"data callback", false, false},
      {"message callback", true, false},
      {"data callback that stops its playback", false, true},
      {"message callback that stops its playback", true, true},
  };
  for (const Case &k : cases) {
    // Which of the stops comes first varies from run to run, so each case is repeated with a new
    // playback.
    for (int round = 0; round < 5; round++) {
      SCOPED_TRACE(std::string(k.name) + " round " + std::to_string(round));
      Session s = open_accepted();
      // Both callbacks reach this object by address, so it has to outlive them: the stops below
      // have returned, and the hook is cleared, before the round ends.
      HeldCallback held;
      handle_qk fd = s.fd;
      if (k.stop_inside) held.close_inside = [fd] { return client_sdk_stop_playback(fd); };
      if (k.message) {
        auto on_message = [](handle_qk, int msg, void *, int, intptr_t usr) {
          // Only the lost link holds the callback; other messages pass straight through. The
          // callback is set before the link is dropped so that message 13 cannot be missed.
          if (msg == 13) reinterpret_cast<HeldCallback *>(usr)->run();
          return 1;
        };
        ASSERT_EQ(client_sdk_set_mess_callback_ex(fd, on_message, reinterpret_cast<intptr_t>(&held)), 1);
        server->drop(s.conn);
      } else {
        sink.set_hook([&held](handle_qk, int type) {
          if (type == RECV_DATA_TYPE_MEDIA) held.run();
        });
        ASSERT_TRUE(server->send_data(s.conn, 1, "abcd"));
      }
      close_twice_while_held(held, [fd] { return client_sdk_stop_playback(fd); });
      sink.set_hook(nullptr);
      // From inside it answers 0 when a stop outside was first.
      if (k.stop_inside) {
        // Checks only that the inner stop gave a result, as both 0 and 1 are right depending on
        // which stop was first.
        EXPECT_NE(held.inside_result.load(), -2);
      }
      EXPECT_EQ(client_sdk_get_fd_type(fd), -1);
    }
  }
}

}  // namespace
