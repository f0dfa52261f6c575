// zovavi: files that ffprobe reads back (codec, size, frame count, rate,
// audio), the layout byte for byte, refused frames and ids.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "media_tools.h"
#include "zovavi.h"
#include "zovos.h"

namespace {

using zovtest::probe_stream;
using zovtest::read_file;
using zovtest::stream_frame;

uint32_t u32_at(const std::vector<uint8_t> &b, size_t at) {
  return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}
std::string tag_at(const std::vector<uint8_t> &b, size_t at) {
  return std::string((const char *)b.data() + at, 4);
}

class AviTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zovavi-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const char *name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(AviTest, H264WithAudioReadsBackWithItsFramesSizeAndRate) {
  auto units = zovtest::make_h264(dir_.string(), 30, 176, 144, 10);
  ASSERT_EQ(units.size(), 30u) << "ffmpeg with libx264 is needed (scripts/deps.d/avi.txt)";
  std::string file = path("out.avi");
  int id = RV_AVICreatorCreate();
  ASSERT_GT(id, 0);
  ASSERT_EQ(RV_AVIStartRecord(id, file.c_str()), 0);
  uint8_t head[88] = {'Q', 'K', 0, 0, 0, 0, 21, 0};
  ASSERT_EQ(RV_AVISetHeaderInfo(id, head, sizeof head), 0);
  for (size_t i = 0; i < units.size(); ++i) {
    // 40 ms apart from a clock that does not start at 0; two 160-byte audio
    // frames (40 ms of 8 kHz A-law) ride with each picture.
    auto f = stream_frame(units[i].data, units[i].key, 123456 + (uint32_t)i * 40, (uint32_t)i, 2, 160);
    ASSERT_EQ(RV_AVIPutData(id, f.data(), (int)f.size()), 0) << i;
  }
  ASSERT_EQ(RV_AVIStopRecord(id), 0);
  ASSERT_EQ(RV_AVICreatorDelete(id), 0);

  auto v = probe_stream(file, "v:0", "codec_name,width,height,nb_frames,nb_read_frames,r_frame_rate", true);
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], "176");
  EXPECT_EQ(v["height"], "144");
  EXPECT_EQ(v["nb_frames"], "30");
  EXPECT_EQ(v["nb_read_frames"], "30");  // every picture decodes
  EXPECT_EQ(v["r_frame_rate"], "25/1");
  auto a = probe_stream(file, "a:0", "codec_name,sample_rate,channels,nb_read_packets", true);
  EXPECT_EQ(a["codec_name"], "pcm_alaw");
  EXPECT_EQ(a["sample_rate"], "8000");
  EXPECT_EQ(a["channels"], "1");
  EXPECT_EQ(a["nb_read_packets"], "30");
  // Key frames are marked in the index: a seek to 0.5 s lands on picture 10.
  std::string keys = zovtest::run_text("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" +
                                       file + "' | grep -c K");
  EXPECT_EQ(std::stoi(keys), 3);
}

// One video-only frame of 3 bytes: every offset of the layout pinned.
TEST_F(AviTest, LayoutOfAOneFrameFile) {
  std::string file = path("one.avi");
  int id = RV_AVICreatorCreate();
  ASSERT_EQ(RV_AVIStartRecord(id, file.c_str()), 0);
  auto f = stream_frame({0xAA, 0xBB, 0xCC}, true, 1000, 0);
  ASSERT_EQ(RV_AVIPutData(id, f.data(), (int)f.size()), 0);
  ASSERT_EQ(RV_AVIStopRecord(id), 0);
  RV_AVICreatorDelete(id);

  auto b = read_file(file);
  // 4096 of headers, 8 + 3 + 1 pad of chunk, 8 + 16 of index.
  ASSERT_EQ(b.size(), 4096u + 12 + 24);
  EXPECT_EQ(tag_at(b, 0), "RIFF");
  EXPECT_EQ(u32_at(b, 4), b.size() - 8);
  EXPECT_EQ(tag_at(b, 8), "AVI ");
  EXPECT_EQ(tag_at(b, 12), "LIST");
  EXPECT_EQ(tag_at(b, 20), "hdrl");
  EXPECT_EQ(tag_at(b, 24), "avih");
  EXPECT_EQ(u32_at(b, 28), 56u);
  EXPECT_EQ(u32_at(b, 32), 40000u);   // one frame: the default 25 per second
  EXPECT_EQ(u32_at(b, 32 + 16), 1u);  // total frames
  EXPECT_EQ(u32_at(b, 32 + 24), 1u);  // streams
  EXPECT_EQ(tag_at(b, 88), "LIST");
  EXPECT_EQ(tag_at(b, 96), "strl");
  EXPECT_EQ(tag_at(b, 100), "strh");
  EXPECT_EQ(tag_at(b, 108), "vids");
  EXPECT_EQ(tag_at(b, 112), "H264");
  EXPECT_EQ(tag_at(b, 164), "strf");
  EXPECT_EQ(u32_at(b, 168), 40u);
  EXPECT_EQ(tag_at(b, 212), "JUNK");  // no head given: no strd
  EXPECT_EQ(tag_at(b, 4084), "LIST");
  EXPECT_EQ(u32_at(b, 4088), 4u + 12);
  EXPECT_EQ(tag_at(b, 4092), "movi");
  EXPECT_EQ(tag_at(b, 4096), "00dc");
  EXPECT_EQ(u32_at(b, 4100), 3u);
  EXPECT_EQ(b[4104], 0xAA);
  EXPECT_EQ(b[4107], 0);  // pad byte
  EXPECT_EQ(tag_at(b, 4108), "idx1");
  EXPECT_EQ(u32_at(b, 4112), 16u);
  EXPECT_EQ(tag_at(b, 4116), "00dc");
  EXPECT_EQ(u32_at(b, 4120), 0x10u);  // key frame
  EXPECT_EQ(u32_at(b, 4124), 4u);     // from the 'movi' tag
  EXPECT_EQ(u32_at(b, 4128), 3u);
}

TEST_F(AviTest, RefusedFramesLeaveTheFileAsItWas) {
  std::string file = path("refused.avi");
  int id = RV_AVICreatorCreate();
  auto good = stream_frame({1, 2, 3, 4}, true, 0, 0, 1, 8);
  EXPECT_EQ(RV_AVIPutData(id, good.data(), (int)good.size()), ZOVAVI_ERR_STATE);  // before the start
  ASSERT_EQ(RV_AVIStartRecord(id, file.c_str()), 0);
  EXPECT_EQ(RV_AVIStartRecord(id, file.c_str()), ZOVAVI_ERR_STATE);
  struct {
    const char *what;
    size_t at;
    uint8_t value;
    int size_delta;
  } cases[] = {
      {"magic", 3, 0x03, 0},
      {"frame size says one more", 4, (uint8_t)(good.size() + 1), 0},
      {"size given is short", 0, 0, -1},
      {"audio count lies", 24, 2, 0},
      {"video length past the frame", 20, 0xFF, 0},
  };
  for (auto &c : cases) {
    auto f = good;
    if (c.size_delta == 0) f[c.at] = c.value;
    EXPECT_EQ(RV_AVIPutData(id, f.data(), (int)f.size() + c.size_delta), ZOVAVI_ERR_FRAME) << c.what;
  }
  EXPECT_EQ(RV_AVIPutData(id, nullptr, 40), ZOVAVI_ERR_ARG);
  EXPECT_EQ(RV_AVIPutData(id, good.data(), 31), ZOVAVI_ERR_ARG);
  ASSERT_EQ(RV_AVIPutData(id, good.data(), (int)good.size()), 0);
  ASSERT_EQ(RV_AVIStopRecord(id), 0);
  EXPECT_EQ(RV_AVIStopRecord(id), ZOVAVI_ERR_STATE);
  auto b = read_file(file);
  // One video chunk (4), one audio chunk (8), two index entries.
  EXPECT_EQ(b.size(), 4096u + 12 + 16 + 8 + 32);
  EXPECT_EQ(tag_at(b, 4108), "01wb");
  EXPECT_EQ(u32_at(b, 4088), 4u + 12 + 16);
  RV_AVICreatorDelete(id);
}

TEST_F(AviTest, IdsAreCheckedAndNeverReused) {
  int a = RV_AVICreatorCreate(), b = RV_AVICreatorCreate();
  EXPECT_NE(a, b);
  EXPECT_EQ(RV_AVICreatorDelete(a), 0);
  EXPECT_EQ(RV_AVICreatorDelete(a), ZOVAVI_ERR_ID);
  for (int bad : {a, 0, -1, 0x7FFFFFF0}) {
    EXPECT_EQ(RV_AVIStartRecord(bad, path("x.avi").c_str()), ZOVAVI_ERR_ID);
    EXPECT_EQ(RV_AVIPutData(bad, "x", 1), ZOVAVI_ERR_ID);
    EXPECT_EQ(RV_AVIStopRecord(bad), ZOVAVI_ERR_ID);
  }
  EXPECT_NE(RV_AVICreatorCreate(), a);
  EXPECT_EQ(RV_AVIStartRecord(b, (dir_ / "no-such-folder" / "x.avi").c_str()), ZOVAVI_ERR_OPEN);
  EXPECT_EQ(RV_AVIStartRecord(b, nullptr), ZOVAVI_ERR_ARG);
  RV_AVICreatorDelete(b);
}

// A recording often goes to a folder others may write to: what another user
// put at the name (a link to a file of their choice, a file of their own, a
// second name of one of ours, a fifo) is refused at once and left as it
// was; a file of our own at the name is emptied and written.
TEST_F(AviTest, NameThatIsNotOursToWriteIsLeftAsItIs) {
  namespace fs = std::filesystem;
  const std::string victim = path("victim.txt"), kept = "someone's bytes\n";
  auto write_text = [](const std::string &p, const std::string &text) {
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  };
  auto text_of = [](const std::string &p) {
    auto b = read_file(p);
    return std::string(b.begin(), b.end());
  };
  struct {
    const char *name;
    std::function<void(const std::string &)> plant;
    std::string untouched;  // the file that must keep `kept`
  } cases[] = {
      {"a link to another file", [&](const std::string &at) { fs::create_symlink(victim, at); }, victim},
      {"a dangling link", [&](const std::string &at) { fs::create_symlink(path("made-through-link.avi"), at); }, ""},
      {"a second name of a file", [&](const std::string &at) { fs::create_hard_link(victim, at); }, victim},
      {"a fifo", [&](const std::string &at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, ""},
      {"another user's file",
       [&](const std::string &at) {
         write_text(at, kept);
         ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
       },
       "self"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's file" && geteuid() != 0) continue;  // no other user to be
    write_text(victim, kept);
    const std::string at = path("planted.avi");
    c.plant(at);
    int id = RV_AVICreatorCreate();
    EXPECT_EQ(RV_AVIStartRecord(id, at.c_str()), ZOVAVI_ERR_OPEN);
    RV_AVICreatorDelete(id);
    const std::string untouched = c.untouched == "self" ? at : c.untouched;
    if (!untouched.empty()) {
      EXPECT_EQ(text_of(untouched), kept);
    }
    EXPECT_FALSE(fs::exists(path("made-through-link.avi")));
    fs::remove(at);
  }
  // Our own file at the name is ours to write again.
  const std::string own = path("own.avi");
  write_text(own, std::string(100000, 'x'));
  int id = RV_AVICreatorCreate();
  ASSERT_EQ(RV_AVIStartRecord(id, own.c_str()), 0);
  RV_AVICreatorDelete(id);
  auto b = read_file(own);
  ASSERT_GE(b.size(), 12u);
  EXPECT_EQ(tag_at(b, 0), "RIFF");
  EXPECT_LT(b.size(), 100000u);
}

// A delete with the file still open finishes it: the file is whole.
TEST_F(AviTest, DeleteWhileRecordingFinishesTheFile) {
  auto units = zovtest::make_h264(dir_.string(), 5, 64, 48, 5);
  ASSERT_EQ(units.size(), 5u);
  std::string file = path("deleted.avi");
  int id = RV_AVICreatorCreate();
  ASSERT_EQ(RV_AVIStartRecord(id, file.c_str()), 0);
  for (size_t i = 0; i < units.size(); ++i) {
    auto f = stream_frame(units[i].data, units[i].key, (uint32_t)i * 100, (uint32_t)i);
    ASSERT_EQ(RV_AVIPutData(id, f.data(), (int)f.size()), 0);
  }
  ASSERT_EQ(RV_AVICreatorDelete(id), 0);
  auto v = probe_stream(file, "v:0", "width,height,nb_read_frames,r_frame_rate", true);
  EXPECT_EQ(v["width"], "64");
  EXPECT_EQ(v["height"], "48");
  EXPECT_EQ(v["nb_read_frames"], "5");
  EXPECT_EQ(v["r_frame_rate"], "10/1");
}

// The client library resolves the entry points by name from the service
// folder.
TEST(AviLibrary, LoadsByNameWithEveryEntryPoint) {
  char dir[4096];
  ASSERT_GT(os_module_dir(reinterpret_cast<const void *>(&os_startup), dir, sizeof dir), 0);
  void *lib = os_lib_load(dir, "zovavi");
  ASSERT_NE(lib, nullptr);
  for (const char *name : {"RV_AVICreatorInit", "RV_AVICreatorCreate", "RV_AVIStartRecord", "RV_AVISetHeaderInfo",
                           "RV_AVIPutData", "RV_AVIStopRecord", "RV_AVICreatorDelete"})
    EXPECT_NE(os_lib_symbol(lib, name), nullptr) << name;
}

}  // namespace
