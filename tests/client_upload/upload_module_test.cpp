// The chunk reader over files and queued blocks, and the wire records.
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>

#include "upload_fixture.h"
#include "upload_internal.h"

namespace {

struct ChunkCase {
  const char *name;
  std::vector<int> blocks;     // queued block sizes
  std::vector<size_t> chunks;  // chunk sizes read until none is left
};

TEST(UploadChunk, QueuedBlocksAreDrainedInOrder) {
  const ChunkCase cases[] = {
      {"three blocks of 10000", {10000, 10000, 10000}, {16384, 13616}},
      {"empty blocks are dropped", {0, 5, 0}, {5}},
      {"only empty blocks", {0, 0}, {}},
      {"one block larger than two chunks", {40000}, {16384, 16384, 7232}},
      {"exactly one chunk", {16384}, {16384}},
      {"no blocks", {}, {}},
  };
  for (const ChunkCase &c : cases) {
    SCOPED_TRACE(c.name);
    upload_queue q;
    std::string all;
    unsigned char v = 0;
    for (int n : c.blocks) {
      std::string b(size_t(n), '\0');
      for (auto &ch : b) ch = char(v++);
      all += b;
      ASSERT_EQ(upload_queue_push(&q, b.data(), n), n);
    }
    std::string got;
    std::vector<size_t> sizes;
    for (;;) {
      std::vector<uint8_t> chunk = upload_read_chunk(nullptr, &q);
      if (chunk.empty()) break;
      sizes.push_back(chunk.size());
      got.append(chunk.begin(), chunk.end());
    }
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(got, all);
  }
}

TEST(UploadChunk, FileEndYieldsNoChunkAndNoSourceYieldsNone) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  std::string content(20000, 'x');
  fwrite(content.data(), 1, content.size(), f);
  rewind(f);
  EXPECT_EQ(upload_read_chunk(f, nullptr).size(), 16384u);
  EXPECT_EQ(upload_read_chunk(f, nullptr).size(), 3616u);
  // At the end: nothing, which the senders never turn into an (ending) empty
  // push.
  EXPECT_TRUE(upload_read_chunk(f, nullptr).empty());
  EXPECT_TRUE(upload_read_chunk(f, nullptr).empty());
  fclose(f);
  EXPECT_TRUE(upload_read_chunk(nullptr, nullptr).empty());
}

TEST(UploadWire, UploaderRequestRecordBytes) {
  uint8_t out[UPLOAD2_REQUEST_LEN];
  memset(out, 0xEE, sizeof out);
  upload2_request_serialize("faces.zip", 0x0102030405060708ull, 0x0A0B, 1, 0, 0x11223344, out);
  std::vector<uint8_t> want(UPLOAD2_REQUEST_LEN, 0);
  memcpy(want.data(), "faces.zip", 9);
  const uint8_t size[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  memcpy(want.data() + 264, size, 8);
  want[272] = 0x0B;
  want[273] = 0x0A;
  const uint8_t type[] = {0x44, 0x33, 0x22, 0x11};
  memcpy(want.data() + 276, type, 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), want);

  // A request made again writes the type at 280 only; a name that fills the
  // field keeps its terminating zero.
  std::string long_name(300, 'n');
  upload2_request_serialize(long_name.c_str(), 1, 1, 0, 1, 1, out);
  EXPECT_EQ(out[258], 'n');
  EXPECT_EQ(out[259], 0);
  EXPECT_EQ(le32(std::vector<uint8_t>(out, out + sizeof out), 276), 0u);
  EXPECT_EQ(out[280], 1);
}

TEST(UploadWire, ByteCountAttributeNeedsItsExactLength) {
  const uint8_t attr[16] = {8, 0, 16, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x27, 0, 0, 0, 0, 0, 0};
  uint64_t n = 0;
  EXPECT_EQ(upload_attr_file_size_parse(attr, 16, &n), 1);
  EXPECT_EQ(n, 10000u);
  EXPECT_EQ(upload_attr_file_size_parse(attr, 12, &n), 0);
  EXPECT_EQ(upload_attr_file_size_parse(attr, 20, &n), 0);

  uint8_t rec[UPLOAD_REFUSAL_LEN];
  upload_refusal_serialize(0x01000008, rec);
  const uint8_t want[16] = {0x08, 0, 0, 0x01};
  EXPECT_EQ(memcmp(rec, want, sizeof want), 0);
}

}  // namespace

namespace {

class SourceFile : public UploadTest {
 public:
  using UploadTest::sim;
  using UploadTest::vs_param;
};

// The three kinds that send a file, each as a caller drives it.
struct FileKind {
  const char *name;
  std::function<handle_qk(SourceFile &, const std::string &)> create;
  std::function<bool(zovsim::UploadSim &, int)> go;  // the peer starts taking data
  int refused;                                       // the refusal message
  std::function<int(handle_qk)> stop;
};

std::vector<FileKind> file_kinds() {
  return {
      {"recording",
       [](SourceFile &t, const std::string &path) {
         file_info fi{};
         snprintf(fi.filename, sizeof fi.filename, "rec.dat");
         return client_sdk_upload3_file_ex("dev-7", "", "", "CS", "DS", &fi, path.c_str(), 1, "127.0.0.1",
                                           uint16_t(t.sim.port()), 0, 0, 0);
       },
       [](zovsim::UploadSim &u, int conn) { return u.send_record_data(conn, "", 0); }, UPLOAD_MSG_REFUSED,
       client_sdk_stop_upload},
      {"uploader",
       [](SourceFile &t, const std::string &path) {
         return client_sdk_upload2_file("UPL", "", "", "CS", "127.0.0.1", uint16_t(t.sim.port()), "DS", path.c_str(),
                                        "dest.bin", 0);
       },
       [](zovsim::UploadSim &u, int conn) { return u.send_count(conn, 0); }, UPLOAD2_MSG_REFUSED,
       client_sdk_stop_upload2},
      {"video server",
       [](SourceFile &t, const std::string &path) {
         face_pic_param fp{};
         snprintf(fp.host_id, sizeof fp.host_id, "H1");
         vs_upload_param p = t.vs_param("VS-1", path);
         return client_sdk_vs_upload_file(&p, 1, &fp);
       },
       [](zovsim::UploadSim &u, int conn) { return u.send_result(conn, R"({"ret":0})"); }, UPLOAD_MSG_REFUSED,
       client_sdk_vs_stop_upload},
  };
}

// A file that shrinks after it was sized never brings the bytes announced:
// the upload ends with its refusal message (0x01000019), is not asked for
// again, and its stop sends no end marker, so the receiver does not keep the
// short file as whole.
TEST_F(SourceFile, ThatShrinksEndsTheUploadWithItsRefusal) {
  up.set_auto_data(false);
  for (const FileKind &k : file_kinds()) {
    SCOPED_TRACE(k.name);
    slow_ticks();
    std::string content = pattern(40000, 5);
    // The first link of this upload, whatever links the one before made.
    const int n = up.link_count() + 1;
    std::string path = write_file(std::string("shrink-") + std::to_string(n) + ".bin", content);
    handle_qk fd = k.create(*this, path);
    ASSERT_NE(fd, -1);
    zovsim::UploadLink l = accepted_link(size_t(n));
    ASSERT_EQ(truncate(path.c_str(), 25000), 0);
    ASSERT_TRUE(k.go(up, l.conn));
    ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= 25000; }));
    fast_ticks();
    ASSERT_TRUE(wait_msg(fd, k.refused));
    auto m = msgs(fd, k.refused);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(le32(std::vector<uint8_t>(m[0].data.begin(), m[0].data.end()), 0), uint32_t(QK_ERROR_SEND_CMD));
    usleep(300 * 1000);  // 15 ticks
    EXPECT_EQ(up.link_count(), n) << "not asked for again";
    EXPECT_EQ(msgs(fd, k.refused).size(), 1u);
    ASSERT_EQ(k.stop(fd), 1);
    usleep(100 * 1000);
    l = link_of(l.conn);
    EXPECT_EQ(l.received, content.substr(0, 25000));
    for (size_t s : l.push_sizes) EXPECT_NE(s, 0u) << "no end marker";
  }
}

// A file that grows after it was sized sends what was announced, no more.
TEST_F(SourceFile, ThatGrowsSendsWhatWasAnnounced) {
  up.set_auto_data(false);
  for (const FileKind &k : file_kinds()) {
    SCOPED_TRACE(k.name);
    std::string content = pattern(40000, 6);
    // The first link of this upload, whatever links the one before made.
    const int n = up.link_count() + 1;
    std::string path = write_file(std::string("grow-") + std::to_string(n) + ".bin", content);
    handle_qk fd = k.create(*this, path);
    ASSERT_NE(fd, -1);
    zovsim::UploadLink l = accepted_link(size_t(n));
    {
      FILE *f = fopen(path.c_str(), "ab");
      ASSERT_NE(f, nullptr);
      std::string more = pattern(9152, 7);
      fwrite(more.data(), 1, more.size(), f);
      fclose(f);
    }
    ASSERT_TRUE(k.go(up, l.conn));
    ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= 40000; }));
    usleep(100 * 1000);  // room for a chunk too many
    l = link_of(l.conn);
    EXPECT_EQ(l.received, content);
    EXPECT_EQ(l.push_sizes, (std::vector<size_t>{16384, 16384, 7232}));
    EXPECT_TRUE(msgs(fd, k.refused).empty());
    ASSERT_EQ(k.stop(fd), 1);
  }
}

}  // namespace
