// Picture streams against the simulator: requests, sets as a table (whole,
// in pieces, spoilt), limits, refusal and silence, and random and mutated
// sets.
#include <string.h>

#include <random>

#include "realimage_internal.h"
#include "realplay_fixture.h"
#include "sim_picture.h"

namespace {

using zovsim::PictureSim;

// What a callback saw, copied during the call.
struct SeenSet {
  // Kind stays 0 for any message other than type 2, because only set payloads begin with a kind.
  int type = 0, len = 0, kind = 0;
  std::vector<std::string> items;  // pictures and texts, in record order
};

// Held by the callback when it appends and by the test whenever it reads or clears g_seen. It is
// not recursive, so notices() and sets() must not be called while holding it.
std::mutex g_mu;
std::vector<SeenSet> g_seen;

// Turns a picture into one comparable string: every info word followed by a comma, then exactly
// size bytes of data. Words 1 to 6 with data FULL give "[1,2,3,4,5,6,]FULL". A null picture
// becomes a marker, so it shows up as a mismatch and not as a crash.
std::string pic(const realimage_pic *p) {
  if (p == nullptr) return "<null>";
  std::string info;
  for (uint16_t w : p->info) info += std::to_string(w) + ",";
  return "[" + info + "]" + std::string(reinterpret_cast<char *>(p->data), p->size);
}

// Flattens a payload into strings while the call lasts and keeps none of its pointers, so later
// checks do not depend on how long the client keeps the memory.
int on_set(handle_qk, int type, void *data, int len, void *) {
  SeenSet s;
  s.type = type;
  s.len = len;
  if (type == 2) {
    // The first 32-bit word of a set payload tells which of the three structures follows: 1 is
    // face, 2 is vca, and the rest are read as its.
    s.kind = *static_cast<int32_t *>(data);
    if (s.kind == 1) {
      auto *f = static_cast<face_real_image *>(data);
      s.items.push_back(pic(f->full_data));
      for (int i = 0; i < f->pic_num; i++)
        s.items.push_back(std::string(reinterpret_cast<char *>(f->face_data[i]->data), f->face_data[i]->size) + "|" +
                          f->face_data[i]->face_info);
    } else if (s.kind == 2) {
      auto *v = static_cast<vca_real_image *>(data);
      // Building a std::string from a null pointer is undefined, so absent info gets a marker
      // text.
      s.items.push_back(v->vca_info ? v->vca_info : "<no info>");
      for (int i = 0; i < v->pic_num; i++) s.items.push_back(pic(v->vca_data[i]));
    } else {
      auto *t = static_cast<its_real_image *>(data);
      // Exactly three bytes are taken, so a snapshot record filled with S reads "SSS" in the table
      // below.
      s.items.push_back(std::string(reinterpret_cast<char *>(t->snap_info), 3));
      for (int i = 0; i < t->snap_num; i++) s.items.push_back("snap " + pic(t->snap_data[i]));
      // There is a single plate pointer, not an array. Looping over plat_num still makes a wrong
      // count visible, as a repeated or missing item.
      for (int i = 0; i < t->plat_num; i++) s.items.push_back("plate " + pic(t->plat_data));
      for (int i = 0; i < t->face_num; i++) s.items.push_back("face " + pic(t->face_data[i]));
    }
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_seen.push_back(s);
  return 1;
}

// The head of a set sent by hand: type, length, count.
std::string set_head(uint32_t type, size_t len, uint32_t count) {
  // Builds 12 bytes, three 32-bit values with the lowest byte first. The length occupies bytes 4
  // to 7, so a length of 300 (0x12C) is written as 2C 01 00 00.
  std::string head;
  for (uint32_t v : {type, uint32_t(len), count})
    for (int i = 0; i < 4; i++) head.push_back(char(v >> (8 * i)));
  return head;
}

size_t notices() {
  std::lock_guard<std::mutex> g(g_mu);
  size_t n = 0;
  for (auto &s : g_seen) n += s.type == 4;
  return n;
}

class PictureStream : public LiveVideo {
 protected:
  // The base comes first because PictureSim is built on the simulator it prepares. The list of
  // seen messages is global, so what an earlier test left there has to go.
  void SetUp() override {
    LiveVideo::SetUp();
    pics = std::make_unique<PictureSim>(sim);
    std::lock_guard<std::mutex> g(g_mu);
    g_seen.clear();
  }
  // Streams are stopped while both simulators still exist. The timer period and the size cap
  // belong to the whole process, so both are put back here for the tests that lower them.
  void TearDown() override {
    for (handle_qk h : streams) client_sdk_stop_real_image(h);
    LiveVideo::TearDown();
    pics.reset();
    client_realimage_set_timer_period(1000);
    client_realimage_set_max_set_size(64 << 20);
  }
  handle_qk open() {
    realimage_info info{};
    strcpy(info.dev_id, "cam-1");
    strcpy(info.username, "u");
    strcpy(info.dev_sup_id, "sup");
    strcpy(info.ip, "127.0.0.1");
    info.port = uint16_t(sim.port());
    // This channel is above 0x7FFF. Held in a signed 16-bit value it would turn negative, and the
    // request check would then fail.
    info.ch = 0x8003;
    handle_qk h = client_sdk_real_image(&info, on_set, nullptr);
    // Only real handles are kept for TearDown. A test may also stop its stream itself, since
    // stopping it a second time just returns 0.
    if (h != -1) streams.push_back(h);
    return h;
  }
  // Gives the link of the newest request, not the first. It waits only while there are no requests
  // at all, so a test that opens a second stream cannot use it to find the new link.
  int conn_of() {
    zovsim::PlatformSim::wait_until([&] { return !pics->requests().empty(); }, 10000);
    return pics->requests().back().conn;
  }
  // Sends, then a type-4 notice: every set before it has been handled once
  // the notice is seen.
  void flush(int conn) {
    // Counted before the send. A notice handled before a later count would look old, and the wait
    // would run its full ten seconds.
    size_t n = notices();
    pics->send_typed(conn, 4, "");
    zovsim::PlatformSim::wait_until([&] { return notices() > n; }, 10000);
  }
  std::vector<SeenSet> sets() {
    // Hands back copies, so callers can index the result without holding the lock while the
    // callback goes on appending.
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<SeenSet> out;
    for (auto &s : g_seen)
      if (s.type == 2) out.push_back(s);
    return out;
  }
  std::unique_ptr<PictureSim> pics;
  std::vector<handle_qk> streams;
};

TEST_F(PictureStream, RequestAndMessages) {
  handle_qk h = open();
  ASSERT_NE(h, -1);
  EXPECT_EQ(client_sdk_get_fd_type(h), CLIENT_NET_TYPE_REALIMAGE);
  int conn = conn_of();
  zovsim::PictureRequest r = pics->requests()[0];
  EXPECT_EQ(r.module_d, MODULE_VS);
  EXPECT_EQ(r.dev_id, "cam-1");
  EXPECT_EQ(r.dev_sup_id, "sup");
  EXPECT_EQ(r.username, "u");
  EXPECT_EQ(r.channel, 0x8003);
  EXPECT_EQ(r.net_ip, "127.0.0.1");
  EXPECT_EQ(r.net_port, sim.port());
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 27, 1));
  EXPECT_EQ(LiveLog::get().count(h, 'm', 26), 1u);
  flush(conn);
  EXPECT_EQ(LiveLog::get().count(h, 'm', 69), 1u);
  {
    std::lock_guard<std::mutex> g(g_mu);
    // After the flush the newest message is the notice itself, which carries no data.
    EXPECT_EQ(g_seen.back().type, 4);
    EXPECT_EQ(g_seen.back().len, 0);
  }
  sim.close_link(conn);
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 29, 1));

  EXPECT_EQ(client_sdk_stop_real_image(-1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_real_image(nullptr, on_set, nullptr), -1);
  realimage_info bad{};
  memset(bad.ip, '1', sizeof bad.ip);  // no end inside its field
  EXPECT_EQ(client_sdk_real_image(&bad, on_set, nullptr), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
}

TEST_F(PictureStream, SetsAsATable) {
  handle_qk h = open();
  int conn = conn_of();
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 27, 1));
  using P = PictureSim;
  // One full picture and two faces make the count of 3 in the rows below. The first row rounds its
  // piece size up to get three pieces: 100 bytes would go as 34, 34 and 32, while plain division
  // would leave a fourth piece of one byte.
  std::string face_set = P::full_picture("FULL") + P::face("f1", "alice") + P::face("f2", "bob");
  // The info text sits between the pictures but is expected first, and the head counts only the
  // two pictures.
  std::string vca_set = P::vca_picture("v1") + P::vca_info("speeding") + P::vca_picture("v2", 9);
  // Number 3 becomes a snapshot, 4 a plate, 5 a face, and 9 is passed over. The count of 4 covers
  // the four pictures kept, not the leading record or the skipped one. The last snapshot follows
  // the face here, yet is expected beside the first.
  std::string its_set = P::its_snapshot_record('S') + P::its_picture(3, "s1") + P::its_picture(9, "skip") +
                        P::its_picture(4, "plate") + P::its_picture(5, "face") + P::its_picture(3, "s2");
  struct Row {
    const char *name;
    uint32_t type;
    std::string set;
    int count;
    size_t piece;
    // A value of -1 leaves the true length in the head. The two spoilt rows claim one byte less
    // and one byte more than is sent, and both sets must be dropped.
    int32_t len_override;
    std::vector<std::string> want;  // empty: dropped
    int kind;
  };
  const Row rows[] = {
      {"face set in three pieces",
       1,
       face_set,
       3,
       (face_set.size() + 2) / 3,
       -1,
       {"[1,2,3,4,5,6,]FULL", "f1|alice", "f2|bob"},
       1},
      {"face set whole", 1, face_set, 3, 100000, -1, {"[1,2,3,4,5,6,]FULL", "f1|alice", "f2|bob"}, 1},
      {"overflow past data_len", 1, face_set, 3, 7, int32_t(face_set.size()) - 1, {}, 0},
      {"short end", 1, face_set, 3, 7, int32_t(face_set.size()) + 1, {}, 0},
      {"count above the elements", 1, face_set, 4, 7, -1, {}, 0},
      {"vca with its info, not counted",
       2,
       vca_set,
       2,
       9,
       -1,
       {"speeding", "[2,3,4,5,6,7,]v1", "[9,10,11,12,13,14,]v2"},
       2},
      {"its kinds, other skipped",
       3,
       its_set,
       4,
       50,
       -1,
       {"SSS", "snap [30,31,32,33,34,35,]s1", "snap [30,31,32,33,34,35,]s2", "plate [40,41,42,43,44,45,]plate",
        "face [50,51,52,53,54,55,]face"},
       3},
      {"its without its snapshot record", 3, P::its_picture(3, "s1"), 1, 50, -1, {}, 0},
      {"unknown set type", 9, face_set, 3, 100, -1, {}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one stream and sets pile up, so each row checks only the growth. A dropped
    // row followed by a good one also shows that the stream recovered.
    size_t before = sets().size();
    ASSERT_TRUE(pics->send_set(conn, row.type, row.set, row.count, row.piece, row.len_override));
    // A dropped set leaves nothing to wait for. Only the notice behind it proves that the set was
    // handled and not merely late.
    flush(conn);
    std::vector<SeenSet> s = sets();
    if (row.want.empty()) {
      EXPECT_EQ(s.size(), before);
      continue;
    }
    ASSERT_EQ(s.size(), before + 1);
    EXPECT_EQ(s.back().kind, row.kind);
    EXPECT_EQ(s.back().items, row.want);
    // The length passed to the callback is the size of the structure for that kind, not the number
    // of bytes sent.
    int want_len = row.kind == 1   ? int(sizeof(face_real_image))
                   : row.kind == 2 ? int(sizeof(vca_real_image))
                                   : int(sizeof(its_real_image));
    EXPECT_EQ(s.back().len, want_len);
  }
}

TEST_F(PictureStream, SecondHeadWhileReceivingIsIgnored) {
  handle_qk h = open();
  int conn = conn_of();
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 27, 1));
  std::string set = PictureSim::full_picture("A") + PictureSim::face("b", "c");
  std::string head = set_head(1, set.size(), 2);
  ASSERT_TRUE(pics->send_typed(conn, 1, head));
  // Ten bytes are already in when the second head arrives. If that head were taken, those bytes
  // would be lost and the rest would not fit its length.
  ASSERT_TRUE(pics->send_typed(conn, 2, set.substr(0, 10)));
  std::string other = head;
  other[4] = 1;  // a head of 1 byte, ignored
  ASSERT_TRUE(pics->send_typed(conn, 1, other));
  ASSERT_TRUE(pics->send_typed(conn, 2, set.substr(10)));
  // Type 3 ends the set, and only then can it be delivered.
  ASSERT_TRUE(pics->send_typed(conn, 3, ""));
  flush(conn);
  ASSERT_EQ(sets().size(), 1u);
  EXPECT_EQ(sets()[0].items, (std::vector<std::string>{"[1,2,3,4,5,6,]A", "b|c"}));
}

TEST_F(PictureStream, LimitsOfTheRecordsAndOfTheSetSize) {
  handle_qk h = open();
  int conn = conn_of();
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 27, 1));
  // The full picture is counted too: 33 faces make a count of 34 and 32 faces a count of 33. The
  // head agrees with the content each time, so the drop comes from the number of faces alone.
  std::string faces33 = PictureSim::full_picture("F");
  for (int i = 0; i < 33; i++) faces33 += PictureSim::face("x", "y");
  std::string faces32 = PictureSim::full_picture("F");
  for (int i = 0; i < 32; i++) faces32 += PictureSim::face("x", "y");
  std::string its_plates =
      PictureSim::its_snapshot_record('S') + PictureSim::its_picture(4, "p1") + PictureSim::its_picture(4, "p2");
  ASSERT_TRUE(pics->send_set(conn, 1, faces33, 34, 1000));
  ASSERT_TRUE(pics->send_set(conn, 3, its_plates, 2, 1000));
  ASSERT_TRUE(pics->send_set(conn, 1, faces32, 33, 1000));
  flush(conn);
  // Of the three sets only the last survives, with its full picture and 32 faces as 33 items. The
  // 33 faces and the two plates each lose their whole set.
  ASSERT_EQ(sets().size(), 1u);
  EXPECT_EQ(sets()[0].items.size(), 33u);
  // A head above the cap is refused, not allocated; the stream goes on.
  client_realimage_set_max_set_size(1000);
  // The picture data alone is twice the cap of 1000, whatever its record adds.
  std::string big = PictureSim::full_picture(std::string(2000, 'B'));
  ASSERT_TRUE(pics->send_set(conn, 1, big, 1, 60000));
  ASSERT_TRUE(pics->send_set(conn, 1, PictureSim::full_picture("ok"), 1, 100));
  flush(conn);
  ASSERT_EQ(sets().size(), 2u);
  EXPECT_EQ(sets()[1].items[0], "[1,2,3,4,5,6,]ok");
}

TEST_F(PictureStream, RefusalAndSilenceAreRequestedAgain) {
  // Ten passes of 100 ms: long enough for a loaded machine to see the
  // refusal before the link is replaced.
  client_realimage_set_timer_period(100);
  // Set before the stream opens, so the very first request is refused.
  pics->set_mode(PictureSim::Mode::refuse);
  handle_qk h = open();
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 28, 1));
  // The refusal carries 16 bytes: the reason 0x15, lowest byte first, then twelve zeros. The
  // explicit length 4 is needed because the literal contains zero bytes.
  EXPECT_EQ(LiveLog::get().of(h, 'm', 28)[0].data, std::string("\x15\0\0\0", 4) + std::string(12, '\0'));
  pics->set_mode(PictureSim::Mode::silent);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return pics->requests().size() >= 3; }, 10000));
  EXPECT_GE(LiveLog::get().count(h, 'm', 26), 3u);
  EXPECT_EQ(client_sdk_stop_real_image(h), 1);
  EXPECT_EQ(client_sdk_stop_real_image(h), 0);
}

// A set cut by the end of its link leaves nothing behind: every whole set on
// the next link is delivered, whether the link was lost or replaced for its
// silence.
TEST_F(PictureStream, ASetCutByItsLinkCostsNoSetOnTheNext) {
  // Ten passes of 100 ms without data replace a link: long enough for a
  // loaded machine to send three sets first.
  client_realimage_set_timer_period(100);
  const struct {
    const char *name;
    bool lost;  // the link is lost; otherwise it falls silent
  } cases[] = {{"the link is lost", true}, {"the link falls silent", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_seen.clear();
    }
    // Requests pile up over both cases, so the new stream's link is known only by the count going
    // past this value.
    size_t asked = pics->requests().size();
    handle_qk h = open();
    ASSERT_NE(h, -1);
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return pics->requests().size() > asked; }, 10000));
    int conn = pics->requests().back().conn;
    ASSERT_TRUE(LiveLog::get().wait(h, 'm', 27, 1));
    std::string set = PictureSim::full_picture("cut") + PictureSim::face("f", "g");
    std::string head = set_head(1, set.size(), 2);
    ASSERT_TRUE(pics->send_typed(conn, 1, head));
    ASSERT_TRUE(pics->send_typed(conn, 2, set.substr(0, set.size() / 2)));
    // Makes sure the half set has been handled before the link goes, so there really is something
    // to leave behind.
    flush(conn);
    // In the other case nothing is sent from here on, and ten timer passes without data make the
    // client ask again.
    if (c.lost) sim.close_link(conn);
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return pics->requests().size() > asked + 1; }, 20000));
    int next = -1;
    // Packages that come before the object has taken its new link are not
    // its own: notices go until one is seen. On a busy machine the new link
    // too can fall silent for ten passes before the first notice, and is
    // replaced in turn: the notices go to the newest link.
    bool through = false;
    for (int i = 0; i < 100 && !through; i++) {
      next = pics->requests().back().conn;
      size_t seen = notices();
      if (!pics->send_typed(next, 4, "")) continue;
      through = zovsim::PlatformSim::wait_until([&] { return notices() > seen; }, 500);
    }
    ASSERT_TRUE(through);
    for (const char *name : {"one", "two", "three"})
      ASSERT_TRUE(pics->send_set(next, 1, PictureSim::full_picture(name) + PictureSim::face("x", "y"), 2, 50));
    // A notice sent while the link was being taken may still come late, so
    // the sets themselves are waited for; the flush shows no more follow.
    zovsim::PlatformSim::wait_until([&] { return sets().size() >= 3; }, 10000);
    flush(next);
    std::vector<SeenSet> got = sets();
    // Exactly three: the cut set is not delivered, and its leftovers do not swallow the first
    // whole one.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].items[0], "[1,2,3,4,5,6,]one");
    EXPECT_EQ(got[2].items[0], "[1,2,3,4,5,6,]three");
    EXPECT_EQ(client_sdk_stop_real_image(h), 1);
  }
}

TEST_F(PictureStream, RandomAndMutatedSetsAreSafe) {
  handle_qk h = open();
  int conn = conn_of();
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 27, 1));
  using P = PictureSim;
  const std::string good[] = {
      P::full_picture("FULL") + P::face("f1", "alice") + P::face("f2", "bob"),
      P::vca_picture("v1") + P::vca_info("info") + P::vca_picture("v2"),
      P::its_snapshot_record('S') + P::its_picture(3, "s") + P::its_picture(4, "p") + P::its_picture(5, "f"),
  };
  // The true counts for the sets above. The vca set has 2 because its info is not counted.
  const int counts[] = {3, 2, 3};
  // A fixed seed makes a failing round come up again when the same build is run again.
  std::mt19937 rng(20261213);
  for (int round = 0; round < 300; round++) {
    int k = int(rng() % 3);
    std::string s = good[k];
    int muts = 1 + int(rng() % 4);
    for (int m = 0; m < muts; m++) {
      switch (rng() % 4) {
        case 0:
          s[rng() % s.size()] = char(rng());
          break;
        case 1: {  // a length field made to lie
          // With fewer than four bytes the division below gives 0, and a remainder by 0 is
          // undefined.
          if (s.size() < 4) break;
          // Picks a whole four-byte slot: a set of 10 bytes offers offsets 0 and 4.
          size_t at = (rng() % (s.size() / 4)) * 4;
          uint32_t v = rng() % 3 == 0 ? 0xFFFFFFFFu : uint32_t(rng() % 4096);
          memcpy(s.data() + at, &v, std::min<size_t>(4, s.size() - at));
          break;
        }
        case 2:
          // Leaves between one byte and the present size, never none, since the next mutation
          // takes a remainder by the size.
          s.resize(rng() % s.size() + 1);
          break;
        default:
          s += std::string(rng() % 64, char(rng()));
      }
    }
    // One round in five claims a random count from 1 to 64, so the count is tested against the
    // content as well.
    int count = rng() % 5 == 0 ? int(rng() % 64) + 1 : counts[k];
    ASSERT_TRUE(pics->send_set(conn, uint32_t(k + 1), s, count, 1 + rng() % 700));
  }
  flush(conn);
  // Whatever was parsed, the stream still takes a good set.
  size_t n = sets().size();
  ASSERT_TRUE(pics->send_set(conn, 1, good[0], 3, 100));
  flush(conn);
  // Some mutated sets may still be valid and delivered, so only the growth by one is certain.
  ASSERT_EQ(sets().size(), n + 1);
  EXPECT_EQ(sets().back().items.size(), 3u);
}

}  // namespace
