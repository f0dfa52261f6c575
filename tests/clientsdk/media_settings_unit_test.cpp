// The parts of the player settings that need no stream: the decode table,
// the picture-function list and its dispatcher (on a media kind of the
// test's own), and the BMP file of a picture, read back by ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "../zovavi/media_tools.h"
#include "client_media_settings.h"
#include "client_realplay.h"

namespace {

// ---- a media kind of the test's own ----------------------------------------

constexpr int k_test_kind = 30;

// Holds just what the table below hands to the library: two locks, the function list, the
// dispatcher slot and a record of kept settings. The tests read these members directly to see what
// the exported calls did.
struct FakeMedia : client_object {
  std::mutex settings_mu, yuv_mu;
  // Each function with its user value, in the order in which a dispatch calls them.
  std::vector<std::pair<client_player_yuv_func, intptr_t>> funcs;
  client_player_yuv_func dispatcher = nullptr;
  // Only the ids are noted, in order of arrival; the values of the settings are not.
  std::vector<media_setting_id> kept;
};

// The cast is unchecked. It holds because only FakeMedia objects are registered under k_test_kind.
FakeMedia *fake(client_object *o) {
  return static_cast<FakeMedia *>(o);
}

// The entries are positional and must follow the field order of client_media_kind. The lambdas
// capture nothing, which lets them convert to plain function pointers; each finds its state
// through the object it is given. The last one passes out addresses of members, so the library
// changes the object's own list and dispatcher.
const client_media_kind k_fake_ops = {
    true,
    false,
    [](client_object *o) { return &fake(o)->settings_mu; },
    [](client_object *) -> handle_qk { return -1; },
    [](client_object *o, const media_setting &s) { fake(o)->kept.push_back(s.id); },
    [](client_object *) { return 0; },
    [](client_object *) { return 0; },
    [](client_object *, std::vector<uint8_t> *) { return false; },
    [](client_object *o, media_yuv_ref *out) {
      *out = {&fake(o)->yuv_mu, &fake(o)->funcs, &fake(o)->dispatcher};
    },
};

// Ties a registered object to a scope, so that leaving a test, also through a failed ASSERT, takes
// it out of the registry.
struct FakeHandle {
  FakeMedia *m = new FakeMedia;
  handle_qk fd;
  FakeHandle() {
    client_media_kind_register(k_test_kind, &k_fake_ops);
    // Set before the object can be reached by handle. The cast back to FakeMedia makes the delete
    // destroy the list and the other members, not just the base. Nothing else here deletes the
    // object.
    m->destroy = [](client_object *o) { delete static_cast<FakeMedia *>(o); };
    fd = client_obj_register(m, k_test_kind);
  }
  // Once this has run the handle is stale and m must not be used any more.
  ~FakeHandle() {
    client_obj_unregister(m);  // lets go of the registry's reference
  }
};

struct Calls {
  std::vector<std::pair<int, intptr_t>> seen;  // (function number, usr)
};
// The user value is itself under test, so the functions find their record through this global. A
// test points it at its own Calls before it dispatches.
Calls *g_calls = nullptr;
// Lets f_self name the object it is registered on, since its arguments do not carry the handle.
handle_qk g_fd = -1;

// The planes are ignored, which is why the tests can dispatch null pictures.
void f1(const uint8_t *, const uint8_t *, const uint8_t *, int, int, intptr_t usr) {
  g_calls->seen.emplace_back(1, usr);
}
void f2(const uint8_t *, const uint8_t *, const uint8_t *, int, int, intptr_t usr) {
  g_calls->seen.emplace_back(2, usr);
}
// Takes itself off the list from inside its call.
void f_self(const uint8_t *, const uint8_t *, const uint8_t *, int, int, intptr_t usr) {
  g_calls->seen.emplace_back(3, usr);
  // Works only if the dispatcher holds no lock at this point that the unregister call takes as
  // well.
  EXPECT_EQ(client_sdk_unreg_yuv_callback_ex(g_fd, f_self), 1);
}

TEST(YuvList, RegisterAgainKeepsThePlaceAndTakesTheNewValue) {
  FakeHandle h;
  Calls calls;
  g_calls = &calls;
  EXPECT_EQ(client_sdk_reg_yuv_callback_ex(h.fd, f1, 10), 1);
  EXPECT_EQ(client_sdk_reg_yuv_callback_ex(h.fd, f2, 20), 1);
  // Replaces the value 10 by 11 in place. Appending would give f2 first or a third call, and both
  // would show in the comparison below.
  EXPECT_EQ(client_sdk_reg_yuv_callback_ex(h.fd, f1, 11), 1);
  EXPECT_EQ(h.m->dispatcher, client_yuv_dispatch);
  // The last argument, the user value of a picture function, carries the handle, so the dispatcher
  // looks the object up instead of holding a pointer to it.
  client_yuv_dispatch(nullptr, nullptr, nullptr, 2, 2, h.fd);
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, intptr_t>>{{1, 11}, {2, 20}}));

  // Not registered: the other two stay.
  EXPECT_EQ(client_sdk_unreg_yuv_callback_ex(h.fd, f_self), 1);
  EXPECT_EQ(h.m->funcs.size(), 2u);
  EXPECT_EQ(client_sdk_unreg_yuv_callback_ex(h.fd, f1), 1);
  EXPECT_EQ(client_sdk_unreg_yuv_callback_ex(h.fd, f2), 1);
  EXPECT_EQ(h.m->dispatcher, nullptr);  // the last one detaches the dispatcher
  // A NULL function is no error and changes nothing.
  EXPECT_EQ(client_sdk_reg_yuv_callback_ex(h.fd, nullptr, 1), 1);
  EXPECT_EQ(client_sdk_unreg_yuv_callback_ex(h.fd, nullptr), 1);
  EXPECT_TRUE(h.m->funcs.empty());
}

TEST(YuvList, AFunctionMayUnregisterItselfDuringADispatch) {
  FakeHandle h;
  Calls calls;
  g_calls = &calls;
  g_fd = h.fd;
  ASSERT_EQ(client_sdk_reg_yuv_callback_ex(h.fd, f_self, 30), 1);
  ASSERT_EQ(client_sdk_reg_yuv_callback_ex(h.fd, f2, 20), 1);
  client_yuv_dispatch(nullptr, nullptr, nullptr, 2, 2, h.fd);
  client_yuv_dispatch(nullptr, nullptr, nullptr, 2, 2, h.fd);
  // The first dispatch calls f_self and still reaches f2 although the list shrank meanwhile; the
  // second finds f2 alone.
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, intptr_t>>{{3, 30}, {2, 20}, {2, 20}}));
}

TEST(YuvList, PicturesForAFreedObjectAndBadHandlesAreDropped) {
  Calls calls;
  g_calls = &calls;
  handle_qk gone;
  {
    FakeHandle h;
    // With f1 on the list, silence after the scope ends comes from the missing object and not from
    // an empty list.
    ASSERT_EQ(client_sdk_reg_yuv_callback_ex(h.fd, f1, 1), 1);
    gone = h.fd;
  }
  client_yuv_dispatch(nullptr, nullptr, nullptr, 2, 2, gone);
  EXPECT_TRUE(calls.seen.empty());
  for (handle_qk bad : {gone, handle_qk(-1), handle_qk(0)}) {
    // Cleared in each round, so that an error left by the round before cannot pass for this one's.
    client_set_error(0);
    EXPECT_EQ(client_sdk_reg_yuv_callback_ex(bad, f1, 1), 0);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
    EXPECT_EQ(client_sdk_unreg_yuv_callback_ex(bad, f1), 0);
  }
}

// The rows a live video sends to its player anyway are refused without one;
// the others are kept.
TEST(SettingRows, WithoutAPlayerTheRequiredRowsAreRefusedAndTheOthersKept) {
  FakeHandle h;
  client_set_error(0);
  EXPECT_EQ(client_sdk_open_sound(h.fd), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PLAYER);
  EXPECT_EQ(client_sdk_rigister_draw_func(h.fd, (void *)&f1, 5), 1);
  // The text is valid but its length is -1. The call is refused before anything is kept, so the
  // list below holds only the setting from the call before.
  EXPECT_EQ(client_sdk_rigister_draw_func_ex(h.fd, (void *)&f1, 5, "ab", -1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(h.m->kept, std::vector<media_setting_id>{MEDIA_SET_DRAW});
}

// ---- decode table ----------------------------------------------------------

TEST(DecodeTable, ItemsOutsideTheTableAreSkippedAndTheTableIsReplaced) {
  // The first number is the place in the table, the second switches live video, the third
  // playback. Places 200 and -1 fall outside, 199 is the last one inside, and the 7 shows that a
  // value other than 1 also switches on. Bad items do not fail the call.
  client_process_decode_info items[] = {{3, 1, 0, 0}, {200, 1, 1, 0}, {-1, 1, 1, 0}, {199, 0, 7, 0}};
  ASSERT_EQ(client_sdk_set_process_decode_info(items, 4), 1);
  EXPECT_TRUE(client_decode_live_process(3));
  EXPECT_FALSE(client_decode_playback_process(3));
  EXPECT_TRUE(client_decode_playback_process(199));
  EXPECT_FALSE(client_decode_live_process(199));
  client_process_decode_info other = {5, 0, 1, 0};
  ASSERT_EQ(client_sdk_set_process_decode_info(&other, 1), 1);
  EXPECT_FALSE(client_decode_live_process(3));  // cleared by the new table
  EXPECT_TRUE(client_decode_playback_process(5));
  EXPECT_EQ(client_sdk_set_process_decode_info(nullptr, 1), 0);
  EXPECT_EQ(client_sdk_set_process_decode_info(items, 0), 0);
  EXPECT_TRUE(client_decode_playback_process(5));  // a refused call keeps the table
}

// ---- BMP -------------------------------------------------------------------

// Planes Y, Cr, Cb back to back, all of one colour.
std::vector<uint8_t> flat(int w, int h, uint8_t y, uint8_t cb, uint8_t cr) {
  // One full plane and two quarter planes: 4 by 2 gives 8 + 2 + 2 = 12 bytes. Width and height
  // must be even for the parts to add up.
  std::vector<uint8_t> p((size_t)w * h * 3 / 2);
  std::fill(p.begin(), p.begin() + w * h, y);
  std::fill(p.begin() + w * h, p.begin() + w * h * 5 / 4, cr);
  std::fill(p.begin() + w * h * 5 / 4, p.end(), cb);
  return p;
}

TEST(Bmp, HeadersAndPaddedRowsByteForByte) {
  struct {
    int w, h;
    // Rows are padded to a multiple of four: 4 pixels take 12 bytes as they are, 6 take 18 and
    // become 20, so the second file has 54 + 2 * 20 = 94 bytes.
    uint32_t row, total;
  } cases[] = {{4, 2, 12, 54 + 24}, {6, 2, 20, 54 + 40}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.w);
    auto yuv = flat(c.w, c.h, 81, 90, 240);  // red
    // The eight extra bytes keep their filling unless something is written past the end.
    std::vector<uint8_t> out(c.total + 8, 0xEE);
    // The length goes in as the room available and comes out as the size of the file. One byte too
    // few must fail and leave the buffer untouched at its start.
    uint32_t len = c.total - 1;
    EXPECT_EQ(client_bmp_from_yuv420(yuv.data(), c.w, c.h, out.data(), &len), 0);  // one byte short
    EXPECT_EQ(out[0], 0xEE);
    len = c.total;
    ASSERT_EQ(client_bmp_from_yuv420(yuv.data(), c.w, c.h, out.data(), &len), 1);
    EXPECT_EQ(len, c.total);
    EXPECT_EQ(client_bmp_size(c.w, c.h), c.total);
    // Numbers are little-endian. Sizes this small fit in one byte, so the bytes above are zero.
    // The 38 bytes listed are filled up with zeros to 54 afterwards.
    std::vector<uint8_t> head = {'B',
                                 'M',
                                 (uint8_t)c.total,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 54,
                                 0,
                                 0,
                                 0,
                                 40,
                                 0,
                                 0,
                                 0,
                                 (uint8_t)c.w,
                                 0,
                                 0,
                                 0,
                                 (uint8_t)c.h,
                                 0,
                                 0,
                                 0,
                                 1,
                                 0,
                                 24,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 (uint8_t)(c.row * c.h),
                                 0,
                                 0,
                                 0};
    head.resize(54, 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 54), head);
    for (int r = 0; r < c.h; ++r) {
      const uint8_t *row = out.data() + 54 + r * c.row;
      for (int x = 0; x < c.w; ++x) {
        EXPECT_EQ(row[3 * x], 0);        // B
        EXPECT_EQ(row[3 * x + 1], 0);    // G
        // By the usual video-range formula, 1.164 * (81 - 16) + 1.596 * (240 - 128) is about
        // 254.4, hence 254 and not 255. Green and blue come out just below zero and are cut to 0.
        EXPECT_EQ(row[3 * x + 2], 254);  // R
      }
      for (uint32_t pad = c.w * 3; pad < c.row; ++pad) EXPECT_EQ(row[pad], 0);
    }
    EXPECT_EQ(out[c.total], 0xEE);  // nothing past the file
  }
}

TEST(Bmp, FfmpegReadsTheColoursBack) {
  // The process id keeps runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("zov-bmp-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Two columns red; the other four blue on the top two rows and black below, on
  // a width of 4k + 2.
  int w = 6, h = 4;
  auto yuv = flat(w, h, 81, 90, 240);
  // Cr comes before Cb, as in flat. Each has 24 / 4 = 6 samples, in two rows of three.
  uint8_t *cr = yuv.data() + w * h, *cb = cr + w * h / 4;
  for (int r = 0; r < h; ++r)
    for (int x = 2; x < w; ++x) yuv[r * w + x] = r < 2 ? 41 : 16;
  // One chroma sample covers two by two pixels: columns 1 and 2 colour pixels 2 to 5, and column 0
  // stays red. Adding w / 2 moves to the second chroma row, which covers pixel rows 2 and 3.
  for (int x = 1; x < 3; ++x) {
    cr[x] = 110;  // blue
    cb[x] = 240;
    cr[w / 2 + x] = 128;  // black
    cb[w / 2 + x] = 128;
  }
  std::vector<uint8_t> out(client_bmp_size(w, h));
  uint32_t len = (uint32_t)out.size();
  ASSERT_EQ(client_bmp_from_yuv420(yuv.data(), w, h, out.data(), &len), 1);
  std::string bmp = (dir / "p.bmp").string(), raw = (dir / "p.rgb").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // ffmpeg opens it.
  std::ofstream(bmp, std::ios::binary).write((const char *)out.data(), len);
  zovtest::run_text("ffmpeg -nostdin -v error -y -i " + bmp + " -f rawvideo -pix_fmt rgb24 " + raw);
  auto rgb = zovtest::read_file(raw);
  // The raw output has no header and no padding: 6 * 4 * 3 = 72 bytes, top row first. An absent or
  // failed ffmpeg shows up here as a wrong size.
  ASSERT_EQ(rgb.size(), (size_t)w * h * 3) << "ffmpeg is needed (scripts/deps.d/avi.txt)";
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const uint8_t *p = rgb.data() + (r * w + x) * 3;
      SCOPED_TRACE(testing::Message() << r << "," << x);
      // The bounds are loose because only the place of each colour matters. Blue above black
      // catches rows stored upside down, and red on the left catches swapped red and blue or a
      // wrong row length.
      if (x < 2) {
        EXPECT_GT(p[0], 200);
        EXPECT_LT(p[2], 60);
      } else if (r < 2) {
        EXPECT_GT(p[2], 200);
        EXPECT_LT(p[0], 60);
      } else {
        EXPECT_LT(p[0] + p[2], 60);
      }
      EXPECT_LT(p[1], 60);
    }
  std::filesystem::remove_all(dir);
}

}  // namespace
