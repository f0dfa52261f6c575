// Loading player libraries into slots, creating and destroying players, the
// player's own words (type, direction) and what the test player library does
// with its input.
#include <fstream>
#include <sstream>

#include "player_fixture.h"

namespace {

class PlayerLib : public ::testing::Test {
 protected:
  TestPlayer full{"full"};
  void SetUp() override { full.reset(); }
};

TEST_F(PlayerLib, TypesOutsideTheSlotsAreRefusedByEveryTypeTakingExport) {
  std::string path = variant_path("full");
  struct Case {
    int type;
    bool ok;
  };
  for (Case c : {Case{-1, false}, Case{0, true}, Case{199, true}, Case{200, false}, Case{INT32_MIN, false}}) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(client_player_set_lib(c.type, path.c_str()), c.ok ? 1 : 0);
    EXPECT_EQ(client_player_get_head_length(c.type), c.ok ? TP_HEAD_SIZE : -1);
    handle_qk a = client_player_create(c.type);
    handle_qk b = client_player_create_ex(c.type, 0);
    handle_qk p = client_player_create_ex(c.type, 1);
    EXPECT_EQ(a != -1, c.ok);
    EXPECT_EQ(b != -1, c.ok);
    EXPECT_EQ(p != -1, c.ok);
    if (c.ok) {
      EXPECT_EQ(client_player_get_type(b), c.type);
      EXPECT_EQ(client_player_get_type(p), c.type);
    }
    EXPECT_EQ(client_player_pc_audio_stop(c.type), c.ok ? 1 : 0);
    for (handle_qk h : {a, b, p})
      if (h != -1) client_player_destroy(h);
  }
  EXPECT_EQ(full.alive(), 0);
}

TEST_F(PlayerLib, EachVariantLoadsOrIsRefusedAsItsEntryPointsAllow) {
  struct Case {
    const char *variant;
    int is_set_dec;
    int loaded;
    const char *init_called;  // the start-up that ran, if any
  };
  const Case cases[] = {
      {"full", 0, 1, "init_player_lib"},
      {"full", 1, 1, "init_player_lib_ex"},
      {"min", 0, 1, nullptr},
      {"min", 1, 1, nullptr},
      {"noinit", 0, 1, nullptr},
      {"noinit", 1, 1, nullptr},
      {"initexfail", 0, 1, "init_player_lib"},
      {"initexfail", 1, 0, "init_player_lib_ex"},
      {"nohead", 0, 0, nullptr},
      {"nohead", 1, 0, nullptr},
  };
  const int type = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " is_set_dec " + std::to_string(c.is_set_dec));
    TestPlayer lib(c.variant);
    lib.reset();
    EXPECT_EQ(client_player_set_lib_ex(type, variant_path(c.variant).c_str(), c.is_set_dec, 7, 16), c.loaded);
    if (c.init_called != nullptr) {
      EXPECT_EQ(lib.entry_calls(c.init_called), 1);
    }
    EXPECT_EQ(lib.entry_calls("init_player_lib") + lib.entry_calls("init_player_lib_ex"), c.init_called ? 1 : 0);
    if (c.is_set_dec && c.init_called) {
      int d[3];
      lib.fn<tp_init_ex_args_fn>("tp_init_ex_args")(&d[0], &d[1], &d[2]);
      EXPECT_EQ(d[0], 1);
      EXPECT_EQ(d[1], 7);
      EXPECT_EQ(d[2], 16);
    }
    // A refused load leaves the slot empty, whatever it held before.
    handle_qk h = client_player_create_ex(type, 0);
    EXPECT_EQ(h != -1, c.loaded == 1);
    EXPECT_EQ(client_player_get_head_length(type), c.loaded ? TP_HEAD_SIZE : -1);
    if (h != -1) {
      EXPECT_EQ(client_player_destroy(h), 1);
    }
  }
}

TEST_F(PlayerLib, MissingFilesAndOverlongPathsLeaveTheSlotEmpty) {
  const int type = 21;
  ASSERT_EQ(client_player_set_lib(type, variant_path("full").c_str()), 1);
  EXPECT_EQ(client_player_set_lib(type, (service_dir() + "libno_such_player.so").c_str()), 0);
  std::string longpath = service_dir() + std::string(300, 'x') + ".so";
  EXPECT_EQ(client_player_set_lib(22, longpath.c_str()), 0);
  EXPECT_EQ(client_player_set_lib(22, nullptr), 0);
  EXPECT_EQ(client_player_create(22), -1);
  // An unopenable file does not clear what the slot held.
  handle_qk kept = client_player_create_ex(type, 0);
  EXPECT_NE(kept, -1);
  client_player_destroy(kept);
}

TEST_F(PlayerLib, CreateKeepsTheLibrarysTypeWordAndCreateExSetsTheSlot) {
  const int type = 23;
  ASSERT_EQ(client_player_set_lib(type, variant_path("full").c_str()), 1);
  handle_qk own = client_player_create(type);
  handle_qk slot = client_player_create_ex(type, 0);
  handle_qk fallback = client_player_create_ex(type, 1);
  EXPECT_EQ(client_player_get_type(own), TP_OWN_TYPE);
  EXPECT_EQ(client_player_get_type(slot), type);
  EXPECT_EQ(client_player_get_type(fallback), type);
  EXPECT_NE(own, slot);
  EXPECT_EQ(full.alive(), 3);
  for (handle_qk h : {own, slot, fallback}) EXPECT_EQ(client_player_destroy(h), 1);
  EXPECT_EQ(full.alive(), 0);
  EXPECT_EQ(client_player_create(49), -1);  // a slot no test loads
}

TEST_F(PlayerLib, CreatingAPlayerLeavesThePendingUserValueForTheNextRequest) {
  const int type = 30;
  ASSERT_EQ(client_player_set_lib(type, variant_path("full").c_str()), 1);
  client_sdk_set_fd_udata(5150);
  handle_qk h = client_player_create_ex(type, 0);
  ASSERT_NE(h, -1);
  struct request : client_object {};
  auto *obj = new request;
  obj->destroy = [](client_object *o) { delete static_cast<request *>(o); };
  client_obj_register(obj, 1);
  EXPECT_EQ(obj->udata.load(), 5150);
  client_obj_unregister(obj);
  client_player_destroy(h);
}

TEST_F(PlayerLib, DestroyPassesTheFlagAndTheResultAndTheHandleDiesWithThePlayer) {
  const int type = 24;
  ASSERT_EQ(client_player_set_lib(type, variant_path("full").c_str()), 1);
  handle_qk a = client_player_create_ex(type, 0);
  handle_qk b = client_player_create_ex(type, 0);
  intptr_t obj_a = player_object(a);
  full.reset();
  full.set_result(1, 77);
  EXPECT_EQ(client_player_destroy_ex(a, 5), 77);
  EXPECT_EQ(client_player_destroy(b), 77);
  auto trace = full.trace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].slot, 1);
  EXPECT_EQ(trace[0].args[0], obj_a);
  EXPECT_EQ(trace[0].args[1], 5);
  EXPECT_EQ(trace[1].args[1], 1);
  // A second destroy is refused, not a second free.
  EXPECT_EQ(client_player_destroy(a), 0);
  EXPECT_EQ(client_player_destroy_ex(-1, 1), 0);
  EXPECT_EQ(client_player_get_type(a), -1);
  EXPECT_EQ(client_player_get_status(a), -1);
  EXPECT_EQ(client_player_get_direction(a), -1);
  EXPECT_EQ(client_player_one_by_one(a), 0);
  EXPECT_EQ(full.trace().size(), 2u);
}

TEST_F(PlayerLib, ADestroyDuringACallOnThePlayerWaitsForThatCallToEnd) {
  const int type = 31;
  ASSERT_EQ(client_player_set_lib(type, variant_path("full").c_str()), 1);
  static handle_qk h;
  static int destroy_result;
  h = client_player_create_ex(type, 0);
  destroy_result = -5;
  // The message callback, run by the library inside play_control, destroys
  // the player that play_control is still working on.
  ASSERT_EQ(client_player_set_mess_callback(
                h,
                [](intptr_t, int, void *, int, intptr_t) -> int {
                  destroy_result = client_player_destroy(h);
                  return 1;
                },
                0),
            1);
  full.reset();
  int msg = 8;
  EXPECT_EQ(client_player_play_control(h, TP_CONTROL_EMIT, &msg, 4, nullptr), 1);
  EXPECT_EQ(destroy_result, 1);
  auto trace = full.trace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].slot, 83);
  EXPECT_EQ(trace[1].slot, 1);  // handed over once play_control had returned
  EXPECT_EQ(full.alive(), 0);
  EXPECT_EQ(client_player_get_type(h), -1);
}

TEST_F(PlayerLib, PlayResetsABackwardDirectionBeforeTheLibraryPlays) {
  const int type = 25;
  ASSERT_EQ(client_player_set_lib(type, variant_path("full").c_str()), 1);
  handle_qk h = client_player_create_ex(type, 0);
  auto play_state = full.fn<tp_play_state_fn>("tp_play_state");

  // A failed direction change is not stored.
  full.set_result(79, 0);
  EXPECT_EQ(client_player_set_play_direction(h, 1), 0);
  EXPECT_EQ(client_player_get_direction(h), 0);
  full.set_result(79, 1);
  ASSERT_EQ(client_player_set_play_direction(h, 1), 1);
  EXPECT_EQ(client_player_get_direction(h), 1);

  full.reset();
  EXPECT_EQ(client_player_one_by_one(h), 1);
  EXPECT_EQ(full.trace().back().slot, 27);

  full.set_result(7, 0);  // even a refused play has reset the direction
  EXPECT_EQ(client_player_play(h, 0xABCD), 0);
  int direction;
  intptr_t hwnd;
  play_state(&direction, &hwnd);
  EXPECT_EQ(direction, 0);
  EXPECT_EQ(hwnd, 0xABCD);
  EXPECT_EQ(client_player_get_direction(h), 0);
  full.reset();
  EXPECT_EQ(client_player_one_by_one(h), 1);
  EXPECT_EQ(full.trace().back().slot, 26);

  // Only 1 means backward; other directions are stored and kept by play.
  ASSERT_EQ(client_player_set_play_direction(h, 2), 1);
  EXPECT_EQ(client_player_play(h, 1), 1);
  EXPECT_EQ(client_player_get_direction(h), 2);
  full.reset();
  client_player_one_by_one(h);
  EXPECT_EQ(full.trace().back().slot, 26);
  client_player_destroy(h);
}

TEST_F(PlayerLib, GetOptReadsThePlayedTimeOnlyForOptionOne) {
  const int type = 26;
  ASSERT_EQ(client_player_set_lib(type, variant_path("full").c_str()), 1);
  handle_qk h = client_player_create_ex(type, 0);
  full.set_result(69, 1234);
  int value = -7;
  EXPECT_EQ(client_player_get_opt(h, 2, &value), 0);
  EXPECT_EQ(value, -7);
  EXPECT_TRUE(full.trace().empty());
  EXPECT_EQ(client_player_get_opt(h, 1, &value), 0);
  EXPECT_EQ(value, 1234);
  EXPECT_EQ(client_player_get_opt(h, 1, nullptr), -1);
  EXPECT_EQ(client_player_get_opt(-1, 1, &value), -1);
  EXPECT_EQ(client_player_set_local_osd(h, 1, 2, 3, "text"), 0);
  client_player_destroy(h);

  ASSERT_EQ(client_player_set_lib(type, variant_path("min").c_str()), 1);
  h = client_player_create_ex(type, 0);
  EXPECT_EQ(client_player_get_opt(h, 1, &value), -1);
  EXPECT_EQ(value, 1234);
  client_player_destroy(h);
}

TEST_F(PlayerLib, StreamHeadInputMessagesAndPicturesReachTheLibraryIntact) {
  const int type = 27;
  ASSERT_EQ(client_player_set_lib(type, variant_path("full").c_str()), 1);
  handle_qk h = client_player_create_ex(type, 0);
  intptr_t obj = player_object(h);

  std::string head(TP_HEAD_SIZE, '\0');
  for (size_t i = 0; i < head.size(); i++) head[i] = char(i * 7);
  ASSERT_EQ(client_player_open_stream(h, head.data(), int(head.size()), 1, 2), 1);
  char kept[64];
  int n = full.fn<tp_head_fn>("tp_head")(obj, kept, sizeof kept);
  EXPECT_EQ(std::string(kept, size_t(n)), head);

  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 31 + 5);
  uint64_t expect = 1469598103934665603ull;
  for (unsigned char ch : data) expect = (expect ^ ch) * 1099511628211ull;
  ASSERT_EQ(client_player_input_data(h, data.data(), 4000), 1);
  ASSERT_EQ(client_player_input_data(h, data.data() + 4000, 6000), 1);
  EXPECT_EQ(full.fn<tp_input_bytes_fn>("tp_input_bytes")(obj), 10000);
  EXPECT_EQ(full.fn<tp_input_hash_fn>("tp_input_hash")(obj), expect);

  struct Got {
    std::vector<int> messages;
    std::vector<std::string> planes;
  };
  static Got got;
  got = {};
  ASSERT_EQ(client_player_set_mess_callback(
                h, [](intptr_t, int msg, void *, int, intptr_t) -> int { return got.messages.push_back(msg), 1; }, 0),
            1);
  for (int msg : {7, 8, 9, 0xAA04}) full.fn<tp_emit_message_fn>("tp_emit_message")(obj, msg);
  EXPECT_EQ(got.messages, (std::vector<int>{7, 8, 9, 0xAA04}));

  ASSERT_EQ(client_player_set_yuv_callback(
                h,
                [](const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int w, int hh, intptr_t) {
                  got.planes = {std::string((const char *)y, size_t(w * hh)),
                                std::string((const char *)cb, size_t(w * hh / 4)),
                                std::string((const char *)cr, size_t(w * hh / 4))};
                },
                0),
            1);
  EXPECT_EQ(full.fn<tp_emit_yuv_fn>("tp_emit_yuv")(obj, 16, 8), 1);
  ASSERT_EQ(got.planes.size(), 3u);
  EXPECT_EQ(got.planes[0], std::string(128, char(0x10)));
  EXPECT_EQ(got.planes[1], std::string(32, char(0x80)));
  EXPECT_EQ(got.planes[2], std::string(32, char(0xF0)));
  client_player_destroy(h);
}

TEST_F(PlayerLib, TheTraceFileNamedInTheEnvironmentHoldsEveryCall) {
  const int type = 28;
  ASSERT_EQ(client_player_set_lib(type, variant_path("full").c_str()), 1);
  std::string file = testing::TempDir() + "player_trace_" + std::to_string(getpid()) + ".txt";
  unlink(file.c_str());
  setenv("TEST_PLAYER_TRACE", file.c_str(), 1);
  handle_qk h = client_player_create_ex(type, 0);
  intptr_t obj = player_object(h);
  client_player_set_play_pos(h, 42);
  client_player_ve_merge_video(h, 1, 2, 3);
  client_player_destroy_ex(h, 0);
  unsetenv("TEST_PLAYER_TRACE");
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string o = std::to_string(obj);
  EXPECT_EQ(ss.str(), "14 " + o + " 42\n65 " + o + " 3 1 0 0 2 0 0\n1 " + o + " 0\n");
  unlink(file.c_str());
}

TEST_F(PlayerLib, LibraryCaptureDeliversBlocksUntilStoppedAndEncodesMuLaw) {
  const int type = 29;
  ASSERT_EQ(client_player_set_lib(type, variant_path("full").c_str()), 1);
  static std::atomic<int> blocks{0};
  static std::atomic<int> bad_len{0};
  blocks = 0;
  ASSERT_EQ(client_player_pc_audio_start(
                type, nullptr,
                [](const void *, int len, intptr_t user) {
                  if (len != 640 || user != 99) bad_len++;
                  blocks++;
                },
                99),
            1);
  for (int i = 0; i < 400 && blocks < 2; i++) usleep(5000);
  EXPECT_EQ(client_player_pc_audio_stop(type), 1);
  int after_stop = blocks;
  EXPECT_GE(after_stop, 2);
  EXPECT_EQ(bad_len, 0);
  usleep(60000);
  EXPECT_EQ(blocks, after_stop);

  const int16_t pcm[4] = {0, 32767, -32768, 1000};
  uint8_t out[2 + 2] = {0, 0, 0, 0};
  int out_len = -1;
  EXPECT_EQ(client_player_pc_encode_pcm(type, sizeof pcm, pcm, intptr_t(out), sizeof out, TP_ENCODER_ULAW,
                                        intptr_t(&out_len)),
            1);
  EXPECT_EQ(out_len, 4);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x80);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(client_player_pc_encode_pcm(type, sizeof pcm, pcm, intptr_t(out), sizeof out, 1, 0), 0);
}

}  // namespace
