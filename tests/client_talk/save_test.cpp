// Saving a talk: the file's head, frames after many blocks, and a stop that
// drains what is still queued.
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "client_talk_internal.h"
#include "media_frames.h"
#include "support/small_disk.h"
#include "talk_fixture.h"

namespace {

std::atomic<int64_t> g_sample_sum{0};

// One valid piece of 24 bytes (byte 2 = 10) and one that is too long.
int fake_encode(const void *pcm, int len, uint8_t *out, int slots, int slot_size) {
  const int16_t *s = static_cast<const int16_t *>(pcm);
  int64_t sum = 0;
  for (int i = 0; i < len / 2; i++) sum += s[i];
  g_sample_sum += sum;
  out[2] = 10;
  if (slots > 1) out[slot_size + 2] = 200;
  return 1;
}

class TalkSave : public TalkTest {
 protected:
  void SetUp() override {
    TalkTest::SetUp();
    g_sample_sum = 0;
    client_talk_set_encoder(fake_encode);
    snprintf(path, sizeof path, "/tmp/talk_save_%d.bin", int(getpid()));
  }
  void TearDown() override {
    TalkTest::TearDown();
    client_talk_set_encoder(nullptr);
    client_talk_set_mixer_pause_divisor(1);
    unlink(path);
  }
  std::vector<uint8_t> file() {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  char path[64];
};

TEST_F(TalkSave, HeadThenFramesWithTypesNumbersAndTimes) {
  EXPECT_EQ(client_sdk_save_client_talk_data(login, path), 0) << "no talk yet";
  EXPECT_EQ(client_sdk_save_client_talk_data(login, nullptr), 0);
  talking_with_b();
  client_talk_set_mixer_pause_divisor(1000);
  ASSERT_EQ(client_sdk_save_client_talk_data(login, path), 1);
  EXPECT_EQ(client_sdk_save_client_talk_data(login, path), 1) << "a running save goes on";
  std::vector<int16_t> block(320, 1);
  for (int i = 0; i < 250; i++) client_talk_queue(true, block.data(), 640);
  ASSERT_EQ(client_sdk_stop_save_client_talk_data(login), 1);
  EXPECT_EQ(client_sdk_stop_save_client_talk_data(login), 1);

  std::vector<uint8_t> f = file();
  uint8_t head[88];
  client_talk_file_head(head);
  ASSERT_GE(f.size(), 88u);
  EXPECT_EQ(memcmp(f.data(), head, 88), 0);
  size_t at = 88;
  uint32_t n = 0;
  while (at + 32 <= f.size()) {
    stream_frame_header h;
    stream_frame_header_parse(f.data() + at, &h);
    n++;
    ASSERT_EQ(h.magic, STREAM_FRAME_MAGIC);
    ASSERT_EQ(h.frame_no, n);
    ASSERT_EQ(h.time_stamp, 40 * n);
    ASSERT_EQ(h.frame_type, (n - 1) % 100 == 0 ? 0 : 5) << n;
    ASSERT_EQ(h.audio_num[0], 1);
    ASSERT_EQ(h.audio_frame_size, 24);
    ASSERT_EQ(h.frame_size, 56u);
    ASSERT_EQ(f[at + 28], 1);
    at += h.frame_size;
  }
  EXPECT_EQ(at, f.size());
  EXPECT_EQ(n, 250u);
  EXPECT_EQ(g_sample_sum, 250 * 320);
}

TEST_F(TalkSave, StopDrainsBothQueues) {
  talking_with_b();
  ASSERT_EQ(client_sdk_save_client_talk_data(login, path), 1);
  // The mixer pauses 50 ms after each frame: most of this is still queued at
  // the stop.
  std::vector<int16_t> mic(320, 100), remote(200, 1000);
  for (int i = 0; i < 5; i++) client_talk_queue(true, mic.data(), 640);
  for (int i = 0; i < 3; i++) client_talk_queue(false, remote.data(), 400);
  ASSERT_EQ(client_sdk_stop_save_client_talk_data(login), 1);
  EXPECT_EQ(g_sample_sum, 5 * 320 * 100 + 3 * 200 * 1000);
  size_t frames = (file().size() - 88) / 56;
  EXPECT_GE(frames, 5u);
  EXPECT_LE(frames, 8u);
  // Nothing is queued once the save is over.
  client_talk_queue(true, mic.data(), 640);
  EXPECT_TRUE(client_talk_get().mic_q.bufs.empty());
}

// A save file on a full disk, where it takes no byte: a frame's write
// once the stream's buffer is full, or the stop's close. The login is told
// once (message 16), nothing more goes to the file, the talk goes on and the
// next save is whole.
TEST_F(TalkSave, AFileThatCannotBeWrittenIsToldOnceAndTheTalkGoesOn) {
  zovtest::FullFolder full_disk(std::string(path) + ".full");
  if (!full_disk.ok()) GTEST_SKIP() << full_disk.why();
  // Passes short enough to tell a failed file soon, long enough that the
  // other client, who sends no keepalive here, is not taken for gone (30
  // silent passes end a talk).
  client_login_set_timer_period(200);
  talking_with_b();
  client_talk_set_mixer_pause_divisor(1000);
  struct {
    const char *name;
    int blocks;
  } cases[] = {{"write", 250}, {"close", 3}};
  std::vector<int16_t> block(320, 1);
  std::string pcm(640, '\1');
  size_t told = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string full = full_disk.path(c.name);
    ASSERT_EQ(client_sdk_save_client_talk_data(login, full.c_str()), 1);
    for (int i = 0; i < c.blocks; i++) client_talk_queue(true, block.data(), 640);
    ASSERT_EQ(client_sdk_stop_save_client_talk_data(login), 1);
    unlink(full.c_str());
    ASSERT_TRUE(rec.wait(16, ++told, 5000));
    // The talk goes on, and a save after the failed one is whole.
    size_t heard = rec.count(CLIENT_TALK_DATA);
    from("peer-b", CLIENT_TALK_DATA, nullptr, pcm);
    EXPECT_TRUE(rec.wait(CLIENT_TALK_DATA, heard + 1, 5000));
    ASSERT_EQ(client_sdk_save_client_talk_data(login, path), 1);
    for (int i = 0; i < 3; i++) client_talk_queue(true, block.data(), 640);
    ASSERT_EQ(client_sdk_stop_save_client_talk_data(login), 1);
    EXPECT_EQ(file().size(), 88u + 3 * 56);
    usleep(300 * 1000);  // several login ticks: time for a late message
    auto failed = rec.of(16);
    ASSERT_EQ(failed.size(), told) << "told once";
    EXPECT_EQ(failed.back().fd, login);
    ASSERT_EQ(failed.back().len, 16);
    EXPECT_EQ(failed.back().data, std::string("\x17\0\0\x01\x01\0\0\0", 8) + std::string(8, '\0'));
  }
}

}  // namespace
