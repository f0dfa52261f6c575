// Recording uploads against the platform simulator: the request's bytes,
// data flow from a file and from queued blocks, refusals, resumption, speed
// classes, pause and stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "upload_fixture.h"

namespace {

file_info sample_info() {
  file_info fi{};
  fi.ch = 0x00050003;  // only the low 16 bits travel
  snprintf(fi.filename, sizeof fi.filename, "rec.dat");
  fi.size = 123;
  fi.start_time = {2026, 12, 13, 1, 2, 3};
  fi.end_time = {2026, 12, 13, 4, 5, 6};
  fi.driveno = 2;
  fi.startcluster = 77;
  fi.filetype = 0x10005;
  snprintf(fi.devid, sizeof fi.devid, "dev-7");
  fi.lock_time = {2026, 1, 2, 3, 4, 5};
  return fi;
}

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

class RecordUpload : public UploadTest {
 protected:
  handle_qk create(const char *src, uint8_t module = 1, uint64_t total = 0) {
    info = sample_info();
    return client_sdk_upload3_file_ex("dev-7", "", "", "CS", "DS", &info, src, module, "127.0.0.1",
                                      uint16_t(sim.port()), 5, uint32_t(total), uint32_t(total >> 32));
  }
  file_info info{};
};

TEST_F(RecordUpload, FileRequestBytesDataAndStop) {
  std::string content = pattern(40000);
  std::string path = write_file("a.bin", content);
  handle_qk fd = create(path.c_str());
  ASSERT_NE(fd, -1);
  EXPECT_EQ(info.size, 40000u);  // the caller's record learns the size
  zovsim::UploadLink l = accepted_link();
  EXPECT_EQ(l.req_type, 0x8005);
  EXPECT_EQ(l.channel, 3);
  EXPECT_EQ(l.module_d, 1);

  ASSERT_EQ(l.param.size(), 300u);
  EXPECT_EQ(le16(l.param, 0), 2026);
  EXPECT_EQ(le16(l.param, 22), 6);  // end second
  EXPECT_EQ(le32(l.param, 24), 40000u);
  EXPECT_EQ(le32(l.param, 28), 2u);
  EXPECT_EQ(le32(l.param, 32), 77u);
  EXPECT_EQ(le16(l.param, 36), 5);
  EXPECT_EQ(le16(l.param, 38), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(l.param.data() + 40), "rec.dat");

  ASSERT_EQ(l.attrs.size(), 4u);
  EXPECT_EQ(l.attrs[0], bytes({0, 0, 10, 0, 'd', 'e', 'v', '-', '7', 0}));
  EXPECT_EQ(l.attrs[1], bytes({7, 0, 20, 0, 0x05, 0x80, 0x03, 0x00, 0xEA, 0x07, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0}));
  EXPECT_EQ(l.attrs[2], bytes({7, 0, 8, 0, 0x05, 0x80, 0x05, 0x00}));
  EXPECT_EQ(l.attrs[3], bytes({8, 0, 12, 0, 0x40, 0x9C, 0, 0, 0, 0, 0, 0}));

  ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_ANSWERED));
  EXPECT_EQ(msgs(fd, UPLOAD_MSG_ANSWERED)[0].data, std::string("server-name.dat", 16));
  ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_OK));
  EXPECT_EQ(msgs(fd, UPLOAD_MSG_REQUESTED).size(), 1u);
  ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= content.size(); }));
  l = link_of(l.conn);
  EXPECT_EQ(l.received, content);
  EXPECT_EQ(l.push_sizes, (std::vector<size_t>{16384, 16384, 7232}));

  // An upload that reads a file takes no queued data.
  EXPECT_EQ(client_sdk_upload_data(fd, "x", 1), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);

  ASSERT_EQ(client_sdk_stop_upload(fd), 1);
  ASSERT_TRUE(wait([&] { return link_of(l.conn).push_sizes.size() == 4; }));
  EXPECT_EQ(link_of(l.conn).push_sizes.back(), 0u);  // the end marker, last
  EXPECT_EQ(client_sdk_stop_upload(fd), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_get_upload_pos(fd), -1);
}

TEST_F(RecordUpload, QueuedBlocksGoOutAsFullChunks) {
  up.set_auto_data(false);
  handle_qk fd = create(nullptr, 1, 30000);
  ASSERT_NE(fd, -1);
  zovsim::UploadLink l = accepted_link();
  EXPECT_EQ(l.attrs[3], bytes({8, 0, 12, 0, 0x30, 0x75, 0, 0, 0, 0, 0, 0}));
  std::string all = pattern(30000, 3);
  for (int i = 0; i < 3; i++) ASSERT_EQ(client_sdk_upload_data(fd, all.data() + i * 10000, 10000), 10000);
  EXPECT_EQ(client_sdk_upload_data(fd, "", 0), 0);
  ASSERT_TRUE(up.send_record_data(l.conn, "", 150));
  ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= all.size(); }));
  EXPECT_EQ(link_of(l.conn).received, all);
  EXPECT_EQ(link_of(l.conn).push_sizes, (std::vector<size_t>{16384, 13616}));
  // The position is taken from the package that also lets the data go: the
  // data may all be out first. Above 99 reads 100.
  EXPECT_TRUE(wait([&] { return client_sdk_get_upload_pos(fd) == 100; })) << client_sdk_get_upload_pos(fd);
  EXPECT_EQ(client_sdk_stop_upload(fd), 1);
}

TEST_F(RecordUpload, OnlyTooManyUploadsIsRequestedAgain) {
  struct Case {
    uint32_t code;
    bool again;
  };
  for (Case c : {Case{QK_ERROR_MORE_NUM, true}, Case{0x01000007, false}}) {
    SCOPED_TRACE(c.code);
    // The real period until the refusal is in: ten fast ticks may pass on a
    // loaded machine before it comes, and ask again first.
    slow_ticks();
    int before = up.link_count();
    up.refuse_next(1, c.code);
    handle_qk fd = create(nullptr);
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_REFUSED));
    fast_ticks();
    std::string want(16, '\0');
    for (int i = 0; i < 4; i++) want[size_t(i)] = char(c.code >> (8 * i));
    EXPECT_EQ(msgs(fd, UPLOAD_MSG_REFUSED)[0].data, want);
    if (c.again) {
      ASSERT_TRUE(wait([&] { return up.link_count() >= before + 2; }));
      ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_REQUESTED, 2));
      // The new request gets the real period for its answer: ten fast ticks
      // may pass on a loaded machine before it comes, and ask once more.
      slow_ticks();
      // Made again to a module other than MODULE_VOD: no attributes.
      EXPECT_TRUE(up.links().back().attrs.empty());
      ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_OK, 1, 60000));
    } else {
      // Thirty ticks: three times the retry count.
      usleep(30 * kTickMs * 1000);
      EXPECT_EQ(up.link_count(), before + 1);
      EXPECT_EQ(msgs(fd, UPLOAD_MSG_REQUESTED).size(), 1u);
    }
    EXPECT_EQ(client_sdk_stop_upload(fd), 1);
  }
}

TEST_F(RecordUpload, ResumesAtTheServersCountWithItsUploadId) {
  up.set_auto_data(false);
  std::string content = pattern(50000, 5);
  std::string path = write_file("r.bin", content);
  handle_qk fd = create(path.c_str(), MODULE_VOD);
  ASSERT_NE(fd, -1);
  zovsim::UploadLink l = accepted_link();
  ASSERT_TRUE(up.send_record_data(l.conn, R"({"cmd":"upload_param","param":{"upload_id":"U-1"}})", 40, 0, 0));
  ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= content.size(); }));
  // A second id does not replace the first; a short package moves only pos.
  ASSERT_TRUE(up.send_record_data(l.conn, R"({"cmd":"upload_param","param":{"upload_id":"U-2"}})", 60, 0, 20000));
  ASSERT_TRUE(up.send_record_data(l.conn, "", 70));
  ASSERT_TRUE(wait([&] { return client_sdk_get_upload_pos(fd) == 70; }));
  fast_ticks();
  up.drop(l.conn);
  ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_LINK_LOST));
  EXPECT_EQ(client_sdk_get_fd_status(fd), 0);

  // Back to the real period as soon as the request is made again: a loaded
  // machine may take longer than ten fast ticks to bring its first data.
  ASSERT_TRUE(wait([&] { return up.link_count() >= 2; }));
  slow_ticks();
  zovsim::UploadLink l2 = going_on_link(
      1, [&](int conn) { return up.send_record_data(conn, "", 40, 0, 20000); }, 30000);
  ASSERT_EQ(l2.attrs.size(), 4u);
  std::vector<uint8_t> a4 =
      bytes({8, 0, 24, 0, 0x50, 0xC3, 0, 0, 0, 0, 0, 0, 0x20, 0x4E, 0, 0, 0, 0, 0, 0, 'U', '-', '1', 0});
  EXPECT_EQ(l2.attrs[3], a4);
  EXPECT_EQ(le16(l2.param, 38), 0xF1);  // the server had reported progress
  EXPECT_STREQ(reinterpret_cast<const char *>(l2.param.data() + 40), "server-name.dat");
  EXPECT_EQ(le32(l2.param, 24), 123u);  // the caller's size, as given
  EXPECT_EQ(l2.received, content.substr(20000));
  EXPECT_EQ(client_sdk_stop_upload(fd), 1);
}

TEST_F(RecordUpload, FileRequestedAgainElsewhereStartsAgainWhole) {
  up.set_auto_data(false);
  std::string content = pattern(40000, 2);
  std::string path = write_file("w.bin", content);
  handle_qk fd = create(path.c_str(), 1);
  ASSERT_NE(fd, -1);
  zovsim::UploadLink l = accepted_link();
  ASSERT_TRUE(up.send_record_data(l.conn, "", 30, 0, 25000));
  ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= content.size(); }));
  fast_ticks();
  up.drop(l.conn);
  // Back to the real period as soon as the request is made again: a loaded
  // machine may take longer than ten fast ticks to bring its first data.
  ASSERT_TRUE(wait([&] { return up.link_count() >= 2; }));
  slow_ticks();
  zovsim::UploadLink l2 = going_on_link(
      1, [&](int conn) { return up.send_record_data(conn, "", 0); }, content.size());
  EXPECT_TRUE(l2.attrs.empty());
  EXPECT_EQ(le16(l2.param, 38), 0xF1);
  EXPECT_EQ(l2.received, content);
  EXPECT_EQ(client_sdk_stop_upload(fd), 1);
}

TEST_F(RecordUpload, QueuedDataTheServerLostEndsTheUpload) {
  up.set_auto_data(false);
  handle_qk fd = create(nullptr, 1, 30000);
  ASSERT_NE(fd, -1);
  zovsim::UploadLink l = accepted_link();
  std::string data = pattern(20000);
  ASSERT_EQ(client_sdk_upload_data(fd, data.data(), int(data.size())), 20000);
  ASSERT_TRUE(up.send_record_data(l.conn, "", 10));
  ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= data.size(); }));
  fast_ticks();
  up.drop(l.conn);
  ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_REFUSED));
  std::string want(16, '\0');
  want[0] = 0x19;
  want[3] = 0x01;
  EXPECT_EQ(msgs(fd, UPLOAD_MSG_REFUSED)[0].data, want);
  usleep(30 * kTickMs * 1000);
  EXPECT_EQ(up.link_count(), 1);
  EXPECT_EQ(msgs(fd, UPLOAD_MSG_REQUESTED).size(), 1u);
  EXPECT_EQ(client_sdk_stop_upload(fd), 1);
}

// Queued data to the media server, which resumes at its count: a link cut
// with data in flight goes on from the count the server last reported, as
// long as the bytes since are still kept; a count beyond what went out ends
// the upload (34, 0x01000019).
TEST_F(RecordUpload, QueuedDataToTheMediaServerResumesAtItsCount) {
  up.set_auto_data(false);
  struct Case {
    const char *name;
    uint64_t count;
    bool goes_on;
  };
  const Case cases[] = {
      {"a count below what went out", 100000, true},
      {"a count of nothing yet", 0, true},
      {"all that went out", 300000, true},
      {"a count beyond what went out", 300001, false},
  };
  const size_t total = 400000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    slow_ticks();
    const size_t n = size_t(up.link_count());
    std::string data = pattern(total, unsigned(n + 1));
    handle_qk fd = create(nullptr, MODULE_VOD, total);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(client_sdk_upload_data(fd, data.data(), 300000), 300000);
    const int conn = accepted_link(n + 1).conn;
    ASSERT_TRUE(up.send_record_data(conn, "", 10, 0, 0));
    ASSERT_TRUE(wait([&] { return up.last(0x8005).received_size >= 300000; }));
    ASSERT_TRUE(up.send_record_data(conn, "", 30, 0, c.count));
    ASSERT_TRUE(up.send_record_data(conn, "", 31));  // handled after the count
    ASSERT_TRUE(wait([&] { return client_sdk_get_upload_pos(fd) == 31; }));
    sim.cut_link(conn);
    fast_ticks();
    ASSERT_TRUE(wait([&] { return size_t(up.link_count()) > n + 1 || !msgs(fd, UPLOAD_MSG_REFUSED).empty(); }));
    slow_ticks();
    if (!c.goes_on) {
      auto m = msgs(fd, UPLOAD_MSG_REFUSED);
      ASSERT_EQ(m.size(), 1u);
      EXPECT_EQ(le32(std::vector<uint8_t>(m[0].data.begin(), m[0].data.end()), 0), uint32_t(QK_ERROR_SEND_CMD));
      EXPECT_EQ(size_t(up.link_count()), n + 1) << "not requested again";
      EXPECT_EQ(client_sdk_stop_upload(fd), 1);
      continue;
    }
    ASSERT_TRUE(msgs(fd, UPLOAD_MSG_REFUSED).empty());
    zovsim::UploadLink l2 = going_on_link(
        n + 1, [&](int k) { return up.send_record_data(k, "", 40, 0, c.count); }, 0);
    EXPECT_EQ(le64(l2.attrs[3], 12), c.count) << "the request made again names the count";
    ASSERT_EQ(client_sdk_upload_data(fd, data.data() + 300000, 100000), 100000);
    zovsim::UploadLink last;
    ASSERT_TRUE(wait([&] {
      last = up.last(0x8005);
      return last.received_size >= total - c.count;
    }));
    EXPECT_TRUE(last.received == data.substr(c.count)) << "the new link goes on at the count";
    EXPECT_EQ(client_sdk_stop_upload(fd), 1);
  }
}

// The bytes a link of the receivers holds, without copying them.
size_t held_on(const zovsim::UploadSim &up, int conn) {
  for (auto &l : up.brief_links())
    if (l.conn == conn) return l.received_size;
  return 0;
}

// A media server may send its data packages without a byte count (two or
// three attributes: progress only). Such a server never frees the window of
// queued bytes kept for a resume: a queued upload larger than the window
// goes on to its end instead of standing still at 16 MiB. The timer is
// parked: passes of the real period, over a receiver starved of the
// processor for seconds, would end the link as silent, and its resume below
// the window kept would end the upload.
TEST_F(RecordUpload, QueuedUploadToAServerThatSendsNoCountGoesPastTheWindow) {
  up.set_auto_data(false);
  park_ticks();
  struct Case {
    const char *name;
    int speed;  // < 0: two attributes
  };
  const Case cases[] = {{"two attributes", -1}, {"three attributes", 0}};
  const size_t total = 25165824, block = 1 << 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = size_t(up.link_count());
    std::string data = pattern(total, unsigned(n + 5));
    handle_qk fd = create(nullptr, MODULE_VOD, total);
    ASSERT_NE(fd, -1);
    const int conn = accepted_link(n + 1).conn;
    ASSERT_TRUE(up.send_record_data(conn, "", 1, c.speed, 0, false));
    for (size_t at = 0; at < total; at += block)
      ASSERT_EQ(client_sdk_upload_data(fd, data.data() + at, int(block)), int(block));
    EXPECT_TRUE(wait_moving([&] { return held_on(up, conn) >= total || !msgs(fd, UPLOAD_MSG_REFUSED).empty(); },
                            [&] { return held_on(up, conn); }))
        << held_on(up, conn) << " bytes arrived";
    EXPECT_TRUE(msgs(fd, UPLOAD_MSG_REFUSED).empty());
    EXPECT_TRUE(up.link(conn).received == data) << "all of it, once, in order";
    EXPECT_EQ(client_sdk_stop_upload(fd), 1);
  }
}

// A link's writer gives up a peer that takes nothing for ten seconds, and
// the test's own steps between the reads it lets a held link make may take a
// busy machine longer: once the link has taken nothing for five seconds,
// this lets it read a block, on a thread of its own, until ended.
class ReadsBeforeTheWriterGivesUp {
 public:
  ReadsBeforeTheWriterGivesUp(zovsim::PlatformSim &sim, zovsim::UploadSim &up, int conn, size_t block) {
    th_ = std::thread([this, &sim, &up, conn, block] {
      size_t seen = held_on(up, conn);
      auto since = std::chrono::steady_clock::now();
      std::unique_lock<std::mutex> g(mu_);
      while (!cv_.wait_for(g, std::chrono::milliseconds(250), [this] { return stop_; })) {
        size_t now = held_on(up, conn);
        auto t = std::chrono::steady_clock::now();
        if (now != seen) {
          seen = now;
          since = t;
        } else if (t - since >= std::chrono::seconds(5)) {
          sim.let_read(conn, block);
          since = t;
        }
      }
    });
  }
  ~ReadsBeforeTheWriterGivesUp() { end(); }
  void end() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

// A server that sends nothing back (no count, as it may) and takes the data
// slowly: the sender waits on a full queue nearly all the time, yet bytes
// move. Runs of passes between which the server took some data never add
// up to the bound, however many; the link is kept and all arrives once. A
// server that takes nothing is still found (below).
TEST_F(RecordUpload, ServerThatTakesDataSlowlyAndSendsNothingKeepsItsLink) {
  up.set_auto_data(false);
  park_ticks();
  const size_t total = 32 << 20, block = 1 << 20;
  std::string data = pattern(total, 13);
  handle_qk fd = create(nullptr, MODULE_VOD, total);
  ASSERT_NE(fd, -1);
  client_obj_ref ref(client_upload_acquire(fd, CLIENT_NET_TYPE_UPLOAD));
  NetUpload *u = static_cast<NetUpload *>(ref.obj);
  ASSERT_NE(u, nullptr);
  const int conn = accepted_link().conn;
  sim.hold_reading(conn, true);
  ASSERT_TRUE(up.send_record_data(conn, "", 1, 0, 0, false));  // starts the flow, no count
  for (size_t at = 0; at < total; at += block)
    ASSERT_EQ(client_sdk_upload_data(fd, data.data() + at, int(block)), int(block));
  ReadsBeforeTheWriterGivesUp keeper(sim, up, conn, block);
  for (int round = 1; round <= 4; round++) {
    SCOPED_TRACE(round);
    // The sender stands on the full queue: what it took stays put.
    uint64_t last = UINT64_MAX;
    ASSERT_TRUE(wait(
        [&] {
          if (!msgs(fd, UPLOAD_MSG_LINK_LOST).empty()) return true;
          uint64_t now = u->file_read_size;
          bool still = now == last && u->waits_on_peer == UPLOAD_WAITS_SEND;
          last = now;
          usleep(200 * 1000);
          return still;
        },
        60000))
        << "taken " << u->file_read_size << ", held " << held_on(up, conn) << ", waits " << u->waits_on_peer;
    ASSERT_TRUE(msgs(fd, UPLOAD_MSG_LINK_LOST).empty()) << "dropped as silent while the server takes the data";
    passes(UPLOAD_RETRY_TICKS - 1);
    // The server takes a little at a time, until the link's writer got rid
    // of some of what it held (the sockets' buffers lie between), and stops
    // reading again.
    const uint64_t took = u->file_read_size;
    ASSERT_TRUE(wait(
        [&] {
          const size_t had = held_on(up, conn);
          sim.let_read(conn, block);
          wait([&] { return held_on(up, conn) > had; }, 60000);
          return u->file_read_size > took;
        },
        60000));
  }
  keeper.end();
  sim.hold_reading(conn, false);
  ASSERT_TRUE(wait_moving([&] { return held_on(up, conn) >= total || !msgs(fd, UPLOAD_MSG_LINK_LOST).empty(); },
                          [&] { return held_on(up, conn); }))
      << held_on(up, conn) << " bytes arrived";
  EXPECT_TRUE(msgs(fd, UPLOAD_MSG_LINK_LOST).empty()) << "a server that takes the data was taken for a silent one";
  EXPECT_EQ(up.link_count(), 1);
  EXPECT_TRUE(up.link(conn).received == data) << "all of it, once, in order";
  EXPECT_EQ(client_sdk_stop_upload(fd), 1);
}

// A media server that stops answering mid-upload while it keeps the link
// open (a stopped process): it counted once, then nothing more comes, so the
// sender waits on it (its window full, or its sends no longer taken). Ten
// such passes drop the link as lost (message 35); the upload is asked for
// again and goes on at the server's count.
TEST_F(RecordUpload, ServerThatStopsAnsweringMidUploadLosesTheLinkAndIsAskedAgain) {
  up.set_auto_data(false);
  struct Case {
    const char *name;
    bool hold;  // reads nothing more either
  };
  const Case cases[] = {{"reads on, counts nothing", false}, {"holds the link unread", true}};
  const size_t total = (size_t(17) << 20) + 12345, block = 1 << 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    slow_ticks();
    const size_t n = size_t(up.link_count());
    std::string data = pattern(total, unsigned(n + 9));
    handle_qk fd = create(nullptr, MODULE_VOD, total);
    ASSERT_NE(fd, -1);
    const int conn = accepted_link(n + 1).conn;
    ASSERT_TRUE(up.send_record_data(conn, "", 1, 0, 0));  // counts once: nothing held yet
    if (c.hold) sim.hold_reading(conn, true);
    for (size_t at = 0; at < total; at += block) {
      int len = int(std::min(block, total - at));
      ASSERT_EQ(client_sdk_upload_data(fd, data.data() + at, len), len);
    }
    fast_ticks();
    EXPECT_TRUE(wait_msg(fd, UPLOAD_MSG_LINK_LOST, 1, 60000));
    if (c.hold) sim.hold_reading(conn, false);
    // Back to the real period as soon as the request is made again: the new
    // link's first megabyte may take a busy machine longer than ten fast
    // passes.
    ASSERT_TRUE(wait([&] { return size_t(up.link_count()) > n + 1; }, 60000));
    slow_ticks();
    zovsim::UploadLink l2 = going_on_link(
        n + 1, [&](int k) { return up.send_record_data(k, "", 2, 0, 0); }, block);
    EXPECT_TRUE(l2.received.compare(0, block, data, 0, block) == 0) << "the new link goes on at the count, 0";
    EXPECT_TRUE(msgs(fd, UPLOAD_MSG_REFUSED).empty());
    EXPECT_EQ(client_sdk_stop_upload(fd), 1);
  }
}

// Sends what a media server reports besides its counts (data packages of
// two or three attributes, progress only) every few milliseconds, until
// stopped.
class ProgressReports {
 public:
  ProgressReports(zovsim::UploadSim &up, int conn, int speed) {
    th_ = std::thread([this, &up, conn, speed] {
      for (uint32_t pos = 2; !stop_; pos = pos % 90 + 2) {
        up.send_record_data(conn, "", pos, speed, 0, false);
        usleep(10 * 1000);
      }
    });
  }
  ~ProgressReports() { end(); }
  void end() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A media server that counts once and then only reports progress: the
// sender stands at the window, past the last count, and progress packages
// do not free it. Ten passes without a count drop the link as lost (message
// 35), and the upload is asked again at that count, which the window holds:
// every byte reaches the server once. The test runs the passes, the timer
// parked: passes of the real period while the window's bytes are still on
// their way to a receiver starved of the processor would drop the link
// before the sender stands at the window, and a new link's 23 MiB may take a
// busy machine longer than ten passes of it.
TEST_F(RecordUpload, ServerThatCountsOnceThenOnlyReportsProgressIsResumedAtItsCount) {
  up.set_auto_data(false);
  park_ticks();
  struct Case {
    const char *name;
    int speed;  // of the progress packages; < 0: two attributes
    uint64_t count;
  };
  const Case cases[] = {{"count 0, two attributes", -1, 0}, {"count 1 MiB, three attributes", 0, 1 << 20}};
  const size_t total = 24 << 20, block = 1 << 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = size_t(up.link_count());
    std::string data = pattern(total, unsigned(n + 3));
    handle_qk fd = create(nullptr, MODULE_VOD, total);
    ASSERT_NE(fd, -1);
    client_obj_ref ref(client_upload_acquire(fd, CLIENT_NET_TYPE_UPLOAD));
    NetUpload *u = static_cast<NetUpload *>(ref.obj);
    ASSERT_NE(u, nullptr);
    const int conn = accepted_link(n + 1).conn;
    ASSERT_TRUE(up.send_record_data(conn, "", 1, 0, 0, c.count == 0));
    // The count comes before the rest is queued: the server counted once.
    ASSERT_EQ(client_sdk_upload_data(fd, data.data(), int(block)), int(block));
    if (c.count != 0) {
      ASSERT_TRUE(wait([&] { return held_on(up, conn) >= c.count; }, 60000));
      ASSERT_TRUE(up.send_record_data(conn, "", 4, 0, c.count));
      ASSERT_TRUE(up.send_record_data(conn, "", 3, 0, 0, false));  // handled after the count
      ASSERT_TRUE(wait([&] { return client_sdk_get_upload_pos(fd) == 3; }));
    }
    for (size_t at = block; at < total; at += block)
      ASSERT_EQ(client_sdk_upload_data(fd, data.data() + at, int(block)), int(block));
    ProgressReports progress(up, conn, c.speed);
    // All the window let out has arrived, and the sender stands there.
    ASSERT_TRUE(wait_moving([&] { return held_on(up, conn) >= c.count + UPLOAD_WINDOW_MAX; },
                            [&] { return held_on(up, conn); }))
        << held_on(up, conn) << " bytes arrived";
    ASSERT_TRUE(wait([&] { return u->waits_on_peer == UPLOAD_WAITS_COUNT; }, 60000));
    passes(UPLOAD_RETRY_TICKS - 1);
    EXPECT_TRUE(msgs(fd, UPLOAD_MSG_LINK_LOST).empty()) << "dropped before ten passes without a count";
    passes(2);
    ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_LINK_LOST, 1, 60000)) << held_on(up, conn) << " bytes arrived";
    progress.end();
    EXPECT_EQ(held_on(up, conn), c.count + UPLOAD_WINDOW_MAX) << "held at the window past the count";
    // Asked again once the lost link is ten passes old. The new link counts
    // nothing: the sender is not held there.
    passes(UPLOAD_RETRY_TICKS);
    ASSERT_TRUE(wait([&] { return size_t(up.link_count()) > n + 1; }, 60000));
    zovsim::UploadLink l2 = going_on_link(
        n + 1, [&](int k) { return up.send_record_data(k, "", 5, c.speed, 0, false); }, total - c.count);
    EXPECT_EQ(size_t(up.link_count()), n + 2) << "asked again once";
    EXPECT_EQ(le64(l2.attrs[3], 12), c.count) << "asked again at the last count";
    EXPECT_TRUE(l2.received == data.substr(c.count)) << "every byte once, in order";
    EXPECT_TRUE(msgs(fd, UPLOAD_MSG_REFUSED).empty());
    EXPECT_EQ(client_sdk_stop_upload(fd), 1);
  }
}

// A server that counts late, but within the bound, while it reports progress
// between its counts: the sender stands at the window until the count comes
// and goes on; never dropped, everything on its one link. The test runs the
// passes: a count that lets part of the window go restarts the watch as one
// that frees it all does.
TEST_F(RecordUpload, SlowButCountingServerWithinTheBoundKeepsItsLink) {
  up.set_auto_data(false);
  park_ticks();
  const size_t total = 24 << 20, block = 1 << 20;
  const size_t n = size_t(up.link_count());
  std::string data = pattern(total, 11);
  handle_qk fd = create(nullptr, MODULE_VOD, total);
  ASSERT_NE(fd, -1);
  client_obj_ref ref(client_upload_acquire(fd, CLIENT_NET_TYPE_UPLOAD));
  NetUpload *u = static_cast<NetUpload *>(ref.obj);
  ASSERT_NE(u, nullptr);
  const int conn = accepted_link(n + 1).conn;
  ASSERT_TRUE(up.send_record_data(conn, "", 1, 0, 0));  // counts 0
  for (size_t at = 0; at < total; at += block)
    ASSERT_EQ(client_sdk_upload_data(fd, data.data() + at, int(block)), int(block));
  ProgressReports progress(up, conn, 0);
  uint64_t counted = 0;
  // At 16 MiB it counts 4 MiB, so the sender stands again at 20 MiB; there
  // it counts all it holds, and the rest goes.
  for (uint64_t count : {uint64_t(4) << 20, (uint64_t(4) << 20) + UPLOAD_WINDOW_MAX}) {
    SCOPED_TRACE(counted);
    // Everything the window let out has arrived: the sender stands there.
    ASSERT_TRUE(wait_moving([&] { return held_on(up, conn) >= counted + UPLOAD_WINDOW_MAX; },
                            [&] { return held_on(up, conn); }))
        << held_on(up, conn) << " bytes arrived";
    ASSERT_TRUE(wait([&] { return u->waits_on_peer == UPLOAD_WAITS_COUNT; }, 60000));
    passes(UPLOAD_RETRY_TICKS - 1);
    ASSERT_EQ(held_on(up, conn), counted + UPLOAD_WINDOW_MAX) << "the sender went past the window";
    ASSERT_TRUE(up.send_record_data(conn, "", 50, 0, count));
    counted = count;
  }
  EXPECT_TRUE(wait_moving([&] { return held_on(up, conn) >= total || !msgs(fd, UPLOAD_MSG_LINK_LOST).empty(); },
                          [&] { return held_on(up, conn); }));
  progress.end();
  passes(UPLOAD_RETRY_TICKS - 1);  // the count of 20 MiB frees the window: nothing is waited for
  EXPECT_TRUE(msgs(fd, UPLOAD_MSG_LINK_LOST).empty()) << "a counting server was taken for a silent one";
  EXPECT_EQ(size_t(up.link_count()), n + 1);
  EXPECT_TRUE(up.link(conn).received == data);
  EXPECT_EQ(client_sdk_stop_upload(fd), 1);
}

TEST_F(RecordUpload, SpeedClassThreeSendsTheNoticeAndPauseHoldsData) {
  up.set_auto_data(false);
  handle_qk fd = create(nullptr, 1, 1000000);
  ASSERT_NE(fd, -1);
  zovsim::UploadLink l = accepted_link();
  EXPECT_EQ(client_sdk_pause_upload(fd, 0), 0);  // no data flows yet
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);

  ASSERT_TRUE(up.send_record_data(l.conn, "", 0, 3, 0));
  ASSERT_TRUE(wait([&] { return link_of(l.conn).push_sizes.size() >= 1; }));
  EXPECT_EQ(link_of(l.conn).received, std::string("Upload Speed Adjust", 20));
  ASSERT_TRUE(up.send_record_data(l.conn, "", 0, 0, 0));

  struct Case {
    int flag;
    bool flows;
  };
  size_t sent = 0;
  for (Case c : {Case{0, false}, Case{1, true}, Case{0, false}, Case{7, true}}) {
    SCOPED_TRACE(c.flag);
    ASSERT_EQ(client_sdk_pause_upload(fd, c.flag), 1);
    usleep(300 * 1000);  // the sender's idle check is 100 ms
    size_t base = link_of(l.conn).received.size();
    std::string block = pattern(100, unsigned(sent));
    ASSERT_EQ(client_sdk_upload_data(fd, block.data(), 100), 100);
    sent += 100;
    if (c.flows) {
      EXPECT_TRUE(wait([&] { return link_of(l.conn).received.size() >= base + 100; }));
    } else {
      usleep(300 * 1000);
      EXPECT_EQ(link_of(l.conn).received.size(), base);
    }
  }
  EXPECT_EQ(client_sdk_stop_upload(fd), 1);
}

TEST_F(RecordUpload, BadArgumentsAreRefused) {
  file_info fi = sample_info();
  std::string long_path(260, 'p');
  std::string long_id(60, 'i');
  struct Case {
    const char *name;
    const char *client_sup_id, *dev_sup_id, *ip, *src;
    file_info *fi;
    int err;
  };
  std::string missing = dir + "/missing.bin";
  std::string empty = write_file("empty.bin", "");
  const Case cases[] = {
      {"no client_sup_id", nullptr, "DS", nullptr, nullptr, &fi, QK_ERROR_PARAM},
      {"no dev_sup_id", "CS", nullptr, nullptr, nullptr, &fi, QK_ERROR_PARAM},
      {"ip too long", "CS", "DS", "1234567890123456", nullptr, &fi, QK_ERROR_PARAM},
      {"client_sup_id too long", long_id.c_str(), "DS", nullptr, nullptr, &fi, QK_ERROR_PARAM},
      {"dev_sup_id too long", "CS", long_id.c_str(), nullptr, nullptr, &fi, QK_ERROR_PARAM},
      {"no description", "CS", "DS", nullptr, nullptr, nullptr, QK_ERROR_PARAM},
      {"path too long", "CS", "DS", nullptr, long_path.c_str(), &fi, QK_ERROR_PARAM},
      {"missing file", "CS", "DS", nullptr, missing.c_str(), &fi, 0x01000017},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_sdk_upload3_file_ex("d", "", "", c.client_sup_id, c.dev_sup_id, c.fi, c.src, 1, c.ip, 1, 0, 0, 0),
              -1);
    EXPECT_EQ(client_sdk_get_last_error(), c.err);
  }
  EXPECT_EQ(up.link_count(), 0);
  // A file of 0 bytes is taken; handles of another kind are refused.
  handle_qk fd = create(empty.c_str());
  ASSERT_NE(fd, -1);
  EXPECT_EQ(client_sdk_get_upload2_pos(fd), -1);
  EXPECT_EQ(client_sdk_vs_get_upload_pos(fd), -1);
  EXPECT_EQ(client_sdk_stop_upload(fd), 1);
  EXPECT_EQ(client_sdk_stop_upload(-1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
}

}  // namespace
