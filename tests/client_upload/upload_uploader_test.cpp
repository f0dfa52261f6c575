// Uploader uploads against the platform simulator: the request record, the
// resumption from the uploader's count, task uploads with their check and
// stop texts on a short login, and face-library zips that end at 100 %.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "upload_fixture.h"

namespace {

const std::string kPad = "\t\t\t\t\t\t\t\t\t  ";

class UploaderUpload : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    sim.set_handler([this](const zovsim::SimCommand &) { return reply; });
  }
  vs_upload_param param(const std::string &filename) { return vs_param("UPL", filename); }
  // Texts of the commands the uploader's short logins sent.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto &c : sim.commands()) out.push_back(c.text);
    return out;
  }
  std::string reply = R"({"ret":0})";

  // Bytes the uploader took on one link.
  size_t got(int conn) const {
    for (auto &l : up.brief_links())
      if (l.conn == conn) return l.received_size;
    return 0;
  }
  // Cuts a link as a lost network does: what it did not take is gone.
  void cut(int conn) {
    {
      std::lock_guard<std::mutex> g(cut_mu);
      cut_conns.insert(conn);
    }
    sim.cut_link(conn);
  }
  // The count the uploader truly holds when a new link asks: what the links
  // of the upload before it took (from the `first`th link the receivers saw
  // on), one after the other, once those the library ended itself (not cut)
  // have handed over all they carried.
  uint64_t true_count(int conn, size_t first = 0) {
    auto settled = [&] {
      std::lock_guard<std::mutex> g(cut_mu);
      auto ls = up.brief_links();
      for (size_t i = first; i < ls.size(); i++)
        if (ls[i].conn != conn && !ls[i].closed && cut_conns.count(ls[i].conn) == 0) return false;
      return true;
    };
    wait(settled, 20000);
    uint64_t n = 0;
    auto ls = up.brief_links();
    for (size_t i = first; i < ls.size(); i++)
      if (ls[i].conn != conn) n += ls[i].received_size;
    return n;
  }
  // Waits until a link after the first `before` is accepted or the upload
  // ended with its refusal; true for the first.
  bool resumes(handle_qk fd, size_t before) {
    wait(
        [&] {
          auto ls = up.brief_links();
          return (ls.size() > before && ls.back().accepted) || !msgs(fd, UPLOAD2_MSG_REFUSED).empty();
        },
        60000);
    return msgs(fd, UPLOAD2_MSG_REFUSED).empty();
  }
  // What every link took.
  uint64_t held_all() const {
    uint64_t n = 0;
    for (auto &l : up.brief_links()) n += l.received_size;
    return n;
  }
  // The uploader's data package with its count, every 300 ms while called.
  void keep_counting(int conn, uint64_t count) {
    auto now = std::chrono::steady_clock::now();
    if (now < next_count) return;
    up.send_count(conn, count);
    next_count = now + std::chrono::milliseconds(300);
  }
  // What every link took, one after the other.
  std::string held_in_order() const {
    std::string out;
    for (auto &l : up.brief_links()) out += up.received(l.conn);
    return out;
  }
  // A face-library zip of queued data, announced as `size` bytes.
  handle_qk queued_zip(size_t size) {
    vs_upload_param p = param("");
    std::string zip = R"({"filename":"faces.zip","file_size":)" + std::to_string(size) + "}";
    return client_sdk_uploader_upload_file(&p, 1, zip.c_str());
  }
  // Queues data in blocks of an odd size, so that chunks cut across them.
  static bool queue(handle_qk fd, const std::string &data, size_t from, size_t to) {
    for (size_t at = from; at < to; at += 300007) {
      int n = int(std::min<size_t>(300007, to - at));
      if (client_sdk_upload2_data(fd, data.data() + at, n) != n) return false;
    }
    return true;
  }
  // Waits until the sender stands: the count it sent unchanged for a while.
  bool sender_stands(NetUpload2 *u, const std::function<void()> &meanwhile) {
    uint64_t last = UINT64_MAX;
    return wait(
        [&] {
          meanwhile();
          uint64_t now = u->read_size;
          bool still = now == last;
          last = now;
          usleep(200 * 1000);
          return still;
        },
        60000);
  }

  std::mutex cut_mu;
  std::set<int> cut_conns;
  std::chrono::steady_clock::time_point next_count{};
};

TEST_F(UploaderUpload, FileRecordDataAndProgress) {
  std::string content = pattern(40000, 9);
  std::string path = write_file("u.bin", content);
  handle_qk fd = client_sdk_upload2_file("UPL", "", "", "CS", "127.0.0.1", uint16_t(sim.port()), "DS", path.c_str(),
                                         "dest.bin", 4);
  ASSERT_NE(fd, -1);
  zovsim::UploadLink l = accepted_link();
  EXPECT_EQ(l.req_type, 0x8006);
  EXPECT_EQ(l.module_d, 145);
  ASSERT_EQ(l.param.size(), 288u);
  EXPECT_STREQ(reinterpret_cast<const char *>(l.param.data()), "dest.bin");
  EXPECT_EQ(le64(l.param, 264), 40000u);
  EXPECT_EQ(le16(l.param, 272), 0);
  EXPECT_EQ(le32(l.param, 276), 0u);
  EXPECT_EQ(le32(l.param, 280), 0u);
  ASSERT_EQ(l.attrs.size(), 1u);
  EXPECT_EQ(l.attrs[0][0], 101);
  EXPECT_STREQ(reinterpret_cast<const char *>(l.attrs[0].data() + 4), "127.0.0.1");
  EXPECT_EQ(le16(l.attrs[0], 20), sim.port());

  ASSERT_TRUE(wait_msg(fd, UPLOAD2_MSG_ANSWERED));
  ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_OK));
  ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= content.size(); }));
  EXPECT_EQ(link_of(l.conn).received, content);
  EXPECT_EQ(client_sdk_get_upload2_pos(fd), 0);
  ASSERT_TRUE(up.send_count(l.conn, 20000));
  ASSERT_TRUE(wait([&] { return client_sdk_get_upload2_pos(fd) == 50; }));
  ASSERT_TRUE(up.send_count(l.conn, 90000));  // more than the size
  ASSERT_TRUE(wait([&] { return client_sdk_get_upload2_pos(fd) == 100; }));
  EXPECT_TRUE(msgs(fd, UPLOAD2_MSG_REQUESTED).empty());  // none at creation
  EXPECT_EQ(client_sdk_stop_upload2(fd), 1);
  EXPECT_EQ(client_sdk_stop_upload2(fd), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
}

// The test runs the timer's passes: ten ask again once, and none asks again
// meanwhile for a new link a busy machine has not yet brought its request.
TEST_F(UploaderUpload, LostLinkContinuesAtTheUploadersCount) {
  up.set_auto_data(false);
  park_ticks();
  std::string content = pattern(50000, 4);
  std::string path = write_file("r.bin", content);
  handle_qk fd = client_sdk_upload2_file("UPL", "", "", "CS", "127.0.0.1", uint16_t(sim.port()), "DS", path.c_str(),
                                         "dest.bin", 4);
  ASSERT_NE(fd, -1);
  zovsim::UploadLink l = accepted_link();
  ASSERT_TRUE(up.send_count(l.conn, 0));
  ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= content.size(); }));
  up.set_server_count(20000);
  up.drop(l.conn);
  ASSERT_TRUE(wait_msg(fd, UPLOAD2_MSG_LINK_LOST, 1, 60000));
  passes(UPLOAD_RETRY_TICKS);
  ASSERT_EQ(msgs(fd, UPLOAD2_MSG_REQUESTED).size(), 1u) << "asked again once, after ten passes";
  ASSERT_TRUE(wait([&] { return up.link_count() >= 2; }, 60000));
  zovsim::UploadLink l2 = going_on_link(
      1, [&](int conn) { return up.send_count(conn, 20000); }, 30000);
  // Each request made again is told once.
  EXPECT_EQ(msgs(fd, UPLOAD2_MSG_REQUESTED).size(), size_t(up.link_count() - 1));
  EXPECT_EQ(le16(l2.param, 272), 4);  // the option, in a request made again
  EXPECT_EQ(le64(l2.param, 264), 50000u);
  EXPECT_EQ(l2.received, content.substr(20000));
  EXPECT_EQ(client_sdk_stop_upload2(fd), 1);
}

TEST_F(UploaderUpload, TaskCheckAndStopTextsByteForByte) {
  std::string path = write_file("task_a.bin", pattern(1000));
  vs_upload_param p = param(path);
  handle_qk fd = client_sdk_uploader_upload_file(&p, 3, nullptr);
  ASSERT_NE(fd, -1);
  std::string check = kPad + "{" + kPad + "\"cmd\":\"is_allow_upload_zip\"" + kPad + "}";
  ASSERT_EQ(texts().size(), 1u);
  EXPECT_EQ(texts()[0], check + '\0');
  // The short login: module 145, request type 0x8018, the default account.
  bool login_seen = false;
  for (auto &b : sim.request_bytes()) {
    if (b.size() > 370 && le16(b, 360) == 0x8018) {
      login_seen = true;
      EXPECT_EQ(b[7], 145);
      EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 260), "1");
    }
  }
  EXPECT_TRUE(login_seen);

  zovsim::UploadLink l = accepted_link();
  EXPECT_STREQ(reinterpret_cast<const char *>(l.param.data()), "task_a.bin");
  EXPECT_EQ(le32(l.param, 276), 3u);
  EXPECT_EQ(le32(l.param, 280), 0u);

  // The task id is the file name and the supervising id; the uploader hears
  // the part before the first '_' (the temporary folder holds one).
  std::string task = path + "_DS";
  ASSERT_EQ(client_sdk_stop_uploader_upload(&p, task.c_str()), 1);
  std::string head = task.substr(0, task.find('_'));
  std::string stop = kPad + "{" + kPad + "\"cmd\":\"stop_task\"," + kPad + "\"filename\":\"" + head + "\"" + kPad + "}";
  ASSERT_EQ(texts().size(), 2u);
  EXPECT_EQ(texts()[1], stop + '\0');
  EXPECT_EQ(client_sdk_get_upload2_pos(fd), -1);  // the local upload is gone

  // A quote in the id cannot break the text.
  ASSERT_EQ(client_sdk_stop_uploader_upload(&p, "a\"b\\c_DS"), 1);
  std::string escaped =
      kPad + "{" + kPad + "\"cmd\":\"stop_task\"," + kPad + "\"filename\":\"a\\\"b\\\\c\"" + kPad + "}";
  EXPECT_EQ(texts().back(), escaped + '\0');

  // The account is a setting.
  ASSERT_EQ(client_sdk_set_uploader_account("acct", "pw"), 1);
  ASSERT_EQ(client_sdk_stop_uploader_upload(&p, "x_DS"), 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(sim.request_bytes().back().data() + 260), "acct");
  ASSERT_EQ(client_sdk_set_uploader_account("1", "1"), 1);
}

TEST_F(UploaderUpload, RefusedCheckOrStopIsReported) {
  struct Case {
    const char *reply;
  };
  std::string path = write_file("t.bin", pattern(10));
  vs_upload_param p = param(path);
  for (Case c : {Case{R"({"ret":1})"}, Case{R"({"other":0})"}, Case{"not json"}, Case{R"({"ret":"0"})"}}) {
    SCOPED_TRACE(c.reply);
    reply = c.reply;
    EXPECT_EQ(client_sdk_uploader_upload_file(&p, 0, nullptr), -2);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_TRY_AGAIN);
    EXPECT_EQ(client_sdk_stop_uploader_upload(&p, "t_DS"), 0);
  }
  EXPECT_EQ(up.link_count(), 0);
}

TEST_F(UploaderUpload, FaceZipOfQueuedDataStopsItselfAtFullCount) {
  vs_upload_param p = param("");
  const char *zip = R"({"filename":"x/y/faces.zip","file_size":30000})";
  handle_qk fd = client_sdk_uploader_upload_file(&p, 1, zip);
  ASSERT_NE(fd, -1);
  zovsim::UploadLink l = accepted_link();
  EXPECT_STREQ(reinterpret_cast<const char *>(l.param.data()), "faces.zip");
  EXPECT_EQ(le64(l.param, 264), 30000u);
  EXPECT_EQ(le32(l.param, 276), 1u);
  ASSERT_EQ(l.attrs.size(), 2u);
  EXPECT_EQ(std::string(l.attrs[1].begin() + 4, l.attrs[1].end()), std::string(zip) + '\0');
  std::string data = pattern(30000, 2);
  ASSERT_EQ(client_sdk_upload2_data(fd, data.data(), 30000), 30000);
  EXPECT_EQ(client_sdk_upload2_data(fd, nullptr, 5), 0);
  ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= data.size(); }));
  EXPECT_EQ(link_of(l.conn).received, data);
  ASSERT_TRUE(up.send_count(l.conn, 30000));
  ASSERT_TRUE(wait([&] { return client_sdk_get_upload2_pos(fd) == -1; }));
  EXPECT_EQ(client_sdk_stop_upload2(fd), 0);

  // Bad zip parameters fail the export.
  for (const char *bad : {R"({"filename":"a.zip"})", R"({"file_size":5})", "[1]", R"({"filename":7,"file_size":5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client_sdk_uploader_upload_file(&p, 1, bad), -1);
  }
  EXPECT_EQ(client_sdk_uploader_upload_file(&p, 0, zip), -1);  // no file, not a zip
}

// Queued bytes left over once the sender stopped, and the bytes it counted
// as sent: together always everything queued.
uint64_t queued_left(NetUpload2 *u) {
  std::lock_guard<std::mutex> g(u->upload_data_lst->mu);
  uint64_t n = 0;
  for (auto &b : u->upload_data_lst->blocks) n += b.size();
  return n - u->upload_data_lst->front_used;
}

// An uploader that stops reading holds a chunk in the sender's retry; the
// timer then asks again because the uploader is silent. The chunk is not
// lost on the way: it goes on exactly at the count the uploader holds.
// The test runs the timer's passes, its own parked: none takes the stuck
// but counting uploader, starved of the processor, for a silent one before
// the test makes it silent.
TEST_F(UploaderUpload, ChunkHeldInTheSendRetryIsNotLostWhenAskedAgain) {
  up.set_auto_data(false);
  park_ticks();
  vs_upload_param p = param("");
  const size_t total = 24u << 20;  // far over what the link and sockets hold
  std::string zip = R"({"filename":"faces.zip","file_size":)" + std::to_string(total) + "}";
  handle_qk fd = client_sdk_uploader_upload_file(&p, 1, zip.c_str());
  ASSERT_NE(fd, -1);
  zovsim::UploadLink l = accepted_link();
  sim.hold_reading(l.conn, true);
  ASSERT_TRUE(up.send_count(l.conn, 0));
  std::string data = pattern(total, 11);
  for (size_t at = 0; at < total; at += 1 << 20)
    ASSERT_EQ(client_sdk_upload2_data(fd, data.data() + at, 1 << 20), 1 << 20);
  client_obj_ref ref(client_upload_acquire(fd, CLIENT_NET_TYPE_UPLOAD2));
  NetUpload2 *u = static_cast<NetUpload2 *>(ref.obj);
  ASSERT_NE(u, nullptr);
  // The sender is stuck once the count it sent stands still for a while.
  // Meanwhile the uploader goes on counting what it holds (nothing), as a
  // live one does.
  uint64_t last = UINT64_MAX;
  ASSERT_TRUE(wait(
      [&] {
        keep_counting(l.conn, 0);
        uint64_t now = u->read_size;
        bool still = now == last && now > 0;
        last = now;
        usleep(200 * 1000);
        return still;
      },
      30000));
  // Silent now: the passes ask again once the last count is ten passes old.
  up.set_answer(zovsim::UploadSim::Answer::silent);
  ASSERT_TRUE(wait(
      [&] {
        if (msgs(fd, UPLOAD2_MSG_REQUESTED).empty()) passes(1);
        return up.link_count() >= 2;
      },
      60000));
  // The sender is gone; what it took and did not send is queued again.
  uint64_t sent = u->read_size;
  EXPECT_EQ(sent + queued_left(u), total);
  // Asked again past the unanswered request, the uploader holds what was
  // counted, and what the links after it brought: the rest follows from
  // there, without a hole. The count is answered once the link left behind
  // brought all it carried: the counts go to the newest link, and a refusal
  // ends the wait at once.
  const int stuck = l.conn;
  up.set_count_answer([this, sent, stuck](int conn) { return sent + held_after_once_left(stuck, conn); });
  up.set_answer(zovsim::UploadSim::Answer::accept);
  sim.hold_reading(l.conn, false);
  ASSERT_TRUE(wait(
      [&] {
        if (msgs(fd, UPLOAD2_MSG_REQUESTED).size() < 2) passes(1);
        return up.link_count() >= 3;
      },
      60000));
  int on = 0, links_on = 0;
  uint64_t have = 0;
  bool refused = false, counted = true;
  ASSERT_TRUE(wait_moving(
      [&] {
        if ((refused = !msgs(fd, UPLOAD2_MSG_REFUSED).empty())) return true;
        usleep(100 * 1000);
        have = sent + held_after(stuck);
        for (auto &x : up.brief_links())
          if (x.conn > stuck && x.accepted && !x.closed && x.conn != on) {
            on = x.conn;
            links_on++;
          }
        if (on != 0) counted = up.send_count(on, have);
        return have >= total;
      },
      [&] { return held_after(stuck); }))
      << "held " << have << " of " << total << " on link " << on << " (links resumed on: " << links_on
      << "), last count sent: " << counted << ", links given up by the simulator: " << sim.failed_sends();
  up.set_count_answer(nullptr);
  ASSERT_FALSE(refused) << "the uploader found its data behind the count it was given (held " << have << ")";
  std::string got;
  for (auto &x : up.brief_links())
    if (x.conn > stuck) got += up.received(x.conn);
  EXPECT_TRUE(got == data.substr(sent)) << "the resumed links, one after the other, go on from the count";
  std::string first = up.received(stuck);
  EXPECT_TRUE(first == data.substr(0, first.size())) << "the stuck link got what it got in order";
  client_sdk_stop_upload2(fd);  // a zip whose count is full may have ended itself
}

// A link cut while data flows loses what was in its queue and sockets; the
// uploader answers the new link with the count it truly holds. The upload
// goes on from there, also after a second cut, and what the uploader holds
// in the end is what was queued, byte for byte.
// The test runs the timer's passes: ten ask again after each cut, and none
// meanwhile takes an uploader starved of the processor for a silent one.
TEST_F(UploaderUpload, QueuedZipGoesOnAfterLinksCutWithDataInFlight) {
  up.set_auto_data(false);
  park_ticks();
  up.set_count_answer([this](int conn) { return true_count(conn); });
  const size_t total = 24u << 20;
  handle_qk fd = queued_zip(total);
  ASSERT_NE(fd, -1);
  std::string data = pattern(total, 8);
  ASSERT_TRUE(queue(fd, data, 0, total));
  client_obj_ref ref(client_upload_acquire(fd, CLIENT_NET_TYPE_UPLOAD2));
  NetUpload2 *u = static_cast<NetUpload2 *>(ref.obj);
  ASSERT_NE(u, nullptr);
  auto log_dir = std::filesystem::temp_directory_path() / ("upload-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(log_dir);
  log_set_path(log_dir.c_str());
  log_start("upload", 1);
  int conn = accepted_link().conn;
  ASSERT_TRUE(up.send_count(conn, 0));
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    const uint64_t base = true_count(conn);
    // Some data reaches the uploader; then it stops reading, and what
    // follows piles up in the link's queue and the sockets. All along the
    // uploader counts what it holds, as a live one does.
    auto counting = [&] { keep_counting(conn, base + got(conn)); };
    ASSERT_TRUE(wait_moving(
        [&] {
          counting();
          return got(conn) >= (1u << 20);
        },
        [&] { return got(conn); }))
        << "took " << got(conn) << " on link " << conn << ", links given up by the simulator: " << sim.failed_sends();
    sim.hold_reading(conn, true);
    ASSERT_TRUE(wait(
        [&] {
          counting();
          return u->read_size >= base + got(conn) + (2u << 20);
        },
        60000))
        << "in flight: " << u->read_size - base - got(conn);
    // The second time the link's queue is full first, and the sender holds
    // a chunk in its send retry when the link goes.
    if (round == 2) {
      ASSERT_TRUE(sender_stands(u, counting));
    }
    cut(conn);
    ASSERT_TRUE(wait_msg(fd, UPLOAD2_MSG_LINK_LOST, size_t(round), 60000));
    const int before = up.link_count();
    passes(UPLOAD_RETRY_TICKS);
    ASSERT_EQ(msgs(fd, UPLOAD2_MSG_REQUESTED).size(), size_t(round)) << "asked again once, after ten passes";
    ASSERT_TRUE(wait([&] { return up.link_count() > before; }, 60000));
    ASSERT_TRUE(resumes(fd, size_t(before))) << "the uploader's count lies among the bytes kept";
    conn = going_on_link(
               size_t(before), [&](int c) { return up.send_count(c, true_count(c)); }, 0)
               .conn;
  }
  ASSERT_TRUE(wait_moving(
      [&] {
        keep_counting(conn, held_all());
        return held_all() >= total || !msgs(fd, UPLOAD2_MSG_REFUSED).empty();
      },
      [&] { return held_all(); }));
  ASSERT_TRUE(msgs(fd, UPLOAD2_MSG_REFUSED).empty());
  EXPECT_EQ(held_all(), total);
  EXPECT_TRUE(held_in_order() == data) << "the uploader holds what was queued, in order";
  ASSERT_TRUE(up.send_count(conn, total));
  ASSERT_TRUE(wait([&] { return client_sdk_get_upload2_pos(fd) == 100; }, 60000));
  {
    std::lock_guard<std::mutex> g(u->sent_window->mu);
    EXPECT_TRUE(u->sent_window->chunks.empty()) << "counted bytes are given back";
  }
  passes(1);
  EXPECT_EQ(client_sdk_get_upload2_pos(fd), -1) << "full: it ends by itself at the next pass";
  // The sender's tries on the lost link are a line and a count, not a line
  // every 10 ms until the link is replaced.
  std::ifstream f(log_dir / "upload.log");
  std::string line;
  int send_lines = 0;
  while (std::getline(f, line))
    if (line.find("err == QK_ERROR_TCP_SEND_ERR") != std::string::npos) send_lines++;
  std::filesystem::remove_all(log_dir);
  EXPECT_LE(send_lines, 4);
}

// Where the uploader's count may put a new link: anywhere among the queued
// bytes kept, from its last confirmed count to all that went out; outside
// them the upload ends with its refusal (0x01000019). A file seeks to any
// count, as before.
TEST_F(UploaderUpload, ResumedCountMustLieAmongTheQueuedBytesKept) {
  up.set_auto_data(false);
  struct Case {
    const char *name;
    bool file;
    uint64_t count;
    bool goes_on;
  };
  const Case cases[] = {
      {"at the last confirmed count", false, 100000, true},
      {"a byte below it", false, 99999, false},
      {"at all that went out", false, 300000, true},
      {"a byte beyond it", false, 300001, false},
      {"a file, below the last confirmed count", true, 99999, true},
  };
  const size_t total = 400000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The test runs the timer's passes: a link a busy machine accepts late
    // is not asked for again meanwhile.
    park_ticks();
    const int n = up.link_count();
    up.set_count_answer([this, n, c](int) -> uint64_t { return up.link_count() > n + 1 ? c.count : 0; });
    std::string data = pattern(total, unsigned(3 + n));
    handle_qk fd;
    if (c.file) {
      std::string path = write_file("edge-" + std::to_string(n) + ".bin", data);
      fd = client_sdk_upload2_file("UPL", "", "", "CS", "127.0.0.1", uint16_t(sim.port()), "DS", path.c_str(), "d", 0);
    } else {
      fd = queued_zip(total);
      ASSERT_TRUE(queue(fd, data, 0, 300000));
    }
    ASSERT_NE(fd, -1);
    const int conn = accepted_link(size_t(n + 1)).conn;
    ASSERT_TRUE(up.send_count(conn, 0));
    ASSERT_TRUE(wait([&] { return got(conn) >= (c.file ? total : 300000); }));
    ASSERT_TRUE(up.send_count(conn, 100000));
    ASSERT_TRUE(wait([&] { return client_sdk_get_upload2_pos(fd) == 25; }));
    cut(conn);
    ASSERT_TRUE(wait_msg(fd, UPLOAD2_MSG_LINK_LOST, 1, 60000));
    passes(UPLOAD_RETRY_TICKS);
    ASSERT_TRUE(wait([&] { return up.link_count() > n + 1; }, 60000));
    if (!c.goes_on) {
      ASSERT_FALSE(resumes(fd, size_t(n + 1)));
      auto m = msgs(fd, UPLOAD2_MSG_REFUSED);
      EXPECT_EQ(le32(std::vector<uint8_t>(m[0].data.begin(), m[0].data.end()), 0), uint32_t(QK_ERROR_SEND_CMD));
      EXPECT_FALSE(up.last(0x8006).accepted) << "nothing goes on the new link";
      EXPECT_EQ(client_sdk_stop_upload2(fd), 1);
      continue;
    }
    ASSERT_TRUE(resumes(fd, size_t(n + 1)));
    going_on_link(
        size_t(n + 1), [&](int k) { return up.send_count(k, c.count); }, 0);
    if (!c.file) {
      ASSERT_TRUE(queue(fd, data, 300000, total));
    }
    zovsim::UploadLink last;
    ASSERT_TRUE(wait([&] {
      last = up.last(0x8006);
      return last.received_size >= total - c.count;
    }));
    EXPECT_TRUE(last.received == data.substr(c.count)) << "the new link goes on at the count";
    EXPECT_TRUE(msgs(fd, UPLOAD2_MSG_REFUSED).empty());
    EXPECT_EQ(client_sdk_stop_upload2(fd), 1);
  }
  up.set_count_answer(nullptr);
}

// While the uploader counts nothing new, queued data goes out only as far
// as a lost link could resume it; a count lets as much more go as it
// confirms, and what it confirms is given back.
// The timer is parked: the test is about what the counts let go, and 16 MiB
// through a busy machine's simulator takes longer than passes that judge the
// uploader's life should see.
TEST_F(UploaderUpload, UncountedQueuedDataStopsAtTheBoundOfWhatIsKept) {
  up.set_auto_data(false);
  park_ticks();
  up.set_count_answer([this](int conn) { return true_count(conn); });
  const size_t total = UPLOAD_WINDOW_MAX + (4u << 20);
  handle_qk fd = queued_zip(total);
  ASSERT_NE(fd, -1);
  std::string data = pattern(total, 12);
  ASSERT_TRUE(queue(fd, data, 0, total));
  client_obj_ref ref(client_upload_acquire(fd, CLIENT_NET_TYPE_UPLOAD2));
  NetUpload2 *u = static_cast<NetUpload2 *>(ref.obj);
  ASSERT_NE(u, nullptr);
  const int conn = accepted_link().conn;
  // The uploader answers, but holds nothing new: its count stays at 0.
  ASSERT_TRUE(wait_moving(
      [&] {
        keep_counting(conn, 0);
        return got(conn) >= UPLOAD_WINDOW_MAX;
      },
      [&] { return got(conn); }))
      << "took " << got(conn) << ", links given up by the simulator: " << sim.failed_sends();
  ASSERT_TRUE(sender_stands(u, [&] { keep_counting(conn, 0); }));
  EXPECT_EQ(u->read_size.load(), UPLOAD_WINDOW_MAX);
  EXPECT_EQ(got(conn), UPLOAD_WINDOW_MAX);
  const uint64_t more = 1u << 20;
  ASSERT_TRUE(wait(
      [&] {
        keep_counting(conn, more);
        return got(conn) >= UPLOAD_WINDOW_MAX + more;
      },
      60000));
  ASSERT_TRUE(sender_stands(u, [&] { keep_counting(conn, more); }));
  EXPECT_EQ(u->read_size.load(), UPLOAD_WINDOW_MAX + more);
  EXPECT_EQ(got(conn), UPLOAD_WINDOW_MAX + more);
  {
    std::lock_guard<std::mutex> g(u->sent_window->mu);
    EXPECT_EQ(u->sent_window->from, more);
    size_t kept = 0;
    for (auto &ch : u->sent_window->chunks) kept += ch.size();
    EXPECT_LE(kept - u->sent_window->front_done, UPLOAD_WINDOW_MAX);
  }
  ASSERT_TRUE(wait_moving(
      [&] {
        keep_counting(conn, got(conn));
        return got(conn) >= total;
      },
      [&] { return got(conn); }));
  EXPECT_EQ(up.link_count(), 1);
  EXPECT_TRUE(up.received(conn) == data);
  ASSERT_TRUE(up.send_count(conn, total));
  ASSERT_TRUE(wait([&] { return client_sdk_get_upload2_pos(fd) == 100; }, 60000));
  {
    std::lock_guard<std::mutex> g(u->sent_window->mu);
    EXPECT_TRUE(u->sent_window->chunks.empty()) << "counted bytes are given back";
  }
  passes(1);
  EXPECT_EQ(client_sdk_get_upload2_pos(fd), -1) << "full: it ends by itself at the next pass";
}

// An upload closed while it resumes, from its own callback or from another
// thread: the close ends it once, and nothing of it runs on.
TEST_F(UploaderUpload, ClosedWhileItResumes) {
  up.set_auto_data(false);
  struct Case {
    const char *name;
    int at;  // the message the close comes on
    bool other_thread;
  };
  const Case cases[] = {
      {"from the request's callback", UPLOAD2_MSG_REQUESTED, false},
      {"from the answer's callback", UPLOAD2_MSG_ANSWERED, false},
      {"from another thread as the request goes out", UPLOAD2_MSG_REQUESTED, true},
      {"from another thread as the answer comes", UPLOAD2_MSG_ANSWERED, true},
  };
  struct Closer {
    Closer(Recorder *r, int msg, bool other) : rec(r), at(msg), other_thread(other) {}
    Recorder *rec;
    int at;
    bool other_thread;
    std::atomic<bool> armed{false};
    std::atomic<int> result{-1};
    std::atomic<bool> launched{false};
    std::thread th;
    ~Closer() {
      if (th.joinable()) th.join();
    }
    static int cb(handle_qk fd, int msg, void *data, int len, intptr_t usr) {
      Closer *c = reinterpret_cast<Closer *>(usr);
      Recorder::callback(fd, msg, data, len, reinterpret_cast<intptr_t>(c->rec));
      if (msg != c->at || !c->armed.exchange(false)) return 1;
      if (c->other_thread) {
        c->th = std::thread([c, fd] { c->result = client_sdk_stop_upload2(fd); });
        c->launched = true;
      } else {
        c->result = client_sdk_stop_upload2(fd);
      }
      return 1;
    }
  };
  const size_t total = 400000;
  // The test runs the timer's passes: the request is made again once, and
  // its answer is waited for however long a busy machine holds it back.
  park_ticks();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int n = up.link_count();
    up.set_count_answer([this, n](int conn) { return true_count(conn, size_t(n)); });
    handle_qk fd = queued_zip(total);
    ASSERT_NE(fd, -1);
    Closer closer(&rec, c.at, c.other_thread);
    // Stopped before the closer goes, also when the case fails.
    struct StopAtEnd {
      handle_qk fd;
      ~StopAtEnd() { client_sdk_stop_upload2(fd); }
    } stop_at_end{fd};
    ASSERT_EQ(client_sdk_set_mess_callback_ex(fd, Closer::cb, reinterpret_cast<intptr_t>(&closer)), 1);
    std::string data = pattern(total, 20);
    ASSERT_TRUE(queue(fd, data, 0, 300000));
    const int conn = accepted_link(size_t(n + 1)).conn;
    ASSERT_TRUE(up.send_count(conn, 0));
    ASSERT_TRUE(wait([&] { return got(conn) >= 100000; }));
    sim.hold_reading(conn, true);
    closer.armed = true;
    cut(conn);
    ASSERT_TRUE(wait_msg(fd, UPLOAD2_MSG_LINK_LOST, 1, 60000));
    passes(UPLOAD_RETRY_TICKS);
    ASSERT_TRUE(wait([&] { return closer.result != -1 && closer.launched == c.other_thread; }, 60000));
    if (c.other_thread) closer.th.join();
    EXPECT_EQ(closer.result, 1);
    EXPECT_EQ(client_sdk_get_upload2_pos(fd), -1);
    EXPECT_EQ(client_sdk_stop_upload2(fd), 0) << "closed once";
    EXPECT_TRUE(msgs(fd, UPLOAD2_MSG_REFUSED).empty());
  }
  up.set_count_answer(nullptr);
}

TEST_F(UploaderUpload, BadFileArgumentsAreRefused) {
  std::string empty = write_file("empty.bin", "");
  std::string long_name(260, 'n');
  struct Case {
    const char *name;
    const char *ip, *src, *des;
    int err;
  };
  const Case cases[] = {
      {"no address", nullptr, empty.c_str(), "d", QK_ERROR_PARAM},
      {"no source", "127.0.0.1", nullptr, "d", QK_ERROR_PARAM},
      {"no destination", "127.0.0.1", empty.c_str(), nullptr, QK_ERROR_PARAM},
      {"destination too long", "127.0.0.1", empty.c_str(), long_name.c_str(), QK_ERROR_PARAM},
      {"file of 0 bytes", "127.0.0.1", empty.c_str(), "d", 0x01000017},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_sdk_upload2_file("UPL", "", "", "CS", c.ip, 1, "DS", c.src, c.des, 0), -1);
    EXPECT_EQ(client_sdk_get_last_error(), c.err);
  }
}

}  // namespace
