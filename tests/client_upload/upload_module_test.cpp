// The chunk reader over files and queued blocks, and the wire records.
#include <gtest/gtest.h>
#include <stdio.h>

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
