// Every export that calls a member of a player library's table, over the test
// player library: the member reached and its arguments, the failure values,
// refused handles, required against tested members, process-player answers.
#include <functional>
#include <optional>

#include "player_fixture.h"

namespace {

// Walks tables of export calls over variants of a test library that logs each table call with its
// slot and arguments. A row of kRows holds one call on a player handle, what the library must
// receive, and the answers due when the handle is refused, the member is empty or the player runs
// in another process; the tests take the same rows through different handles. kLibRows does the
// same for calls that take a library type. Log and planted results live in the library, so loops
// reset them before each call. The placeholder must differ from every real argument in the rows.
constexpr intptr_t kPlayer = INTPTR_MIN;  // stands for the player object
// The types under which the suite loads its two variants: the full one fills the members in the
// tables, the minimal one leaves the tested members empty.
constexpr int kFullType = 10;
constexpr int kMinType = 11;

// These objects have static storage because the rows keep their addresses and the captureless
// lambdas name them directly. The tests compare addresses, not contents, so an export that handed
// the library a copy of a buffer or file name would fail its row.
const char kFile[] = "clip.264";
char kBuf[64];
char kOut[64];
int kW1, kW2, kW3, kW4;
// Four different values show a swapped field: add_ezoom passes the address on, while set_ezoom
// must spread the fields as 1, 2, 3, 4.
const client_player_rect kRect{1, 2, 3, 4};
const double kSrc[4] = {0.1, 0.2, 0.3, 0.4};

// Only the addresses of the two callbacks matter here, as arguments the member has to receive
// unchanged.
void CLIENT_PLAYER_CALL yuv_cb(const uint8_t *, const uint8_t *, const uint8_t *, int, int, intptr_t) {}
int CLIENT_PLAYER_CALL mess_cb(intptr_t, int, void *, int, intptr_t) {
  return 1;
}

// Brings a pointer to the integer form in which the library logs its arguments.
intptr_t P(const void *p) {
  return reinterpret_cast<intptr_t>(p);
}

// One export with its expectations in each situation. A new export needs a row here to be covered
// by all the tests that walk the table.
struct Row {
  // Position of the member in the library's function table; the log identifies a call by this
  // number, not by name.
  int slot;
  const char *name;
  intptr_t fail;  // for a refused handle
  bool tested;    // empty member gives `empty`, not a call
  // Kept apart from `fail` because the two can differ: attach_file gives -1 for a refused handle
  // but -2 for an empty member.
  intptr_t empty;
  std::optional<intptr_t> process;  // a process player's answer; nullopt: a command
  std::function<intptr_t(handle_qk)> call;
  // The player is written as kPlayer, since its address is not known until a test creates one.
  std::vector<intptr_t> args;  // as the member gets them
};

// The cast gives exports of different return types one signature, and an int of -1 stays -1 when
// widened, so it compares equal to the failure values in the rows.
#define CALL(expr) [](handle_qk h) -> intptr_t { return intptr_t(expr); }
// Marks rows with no fixed process-player answer; the process test skips them.
const std::optional<intptr_t> CMD;

// clang-format off
const std::vector<Row> kRows = {
  {2, "rigister_draw_func", 0, false, 0, 1, CALL(client_player_rigister_draw_func(h, kBuf, 77)), {kPlayer, P(kBuf), 77}},
  {3, "get_speed", -1, false, -1, 0, CALL(client_player_get_speed(h)), {kPlayer}},
  {5, "open_file", 0, false, 0, 0, CALL(client_player_open_file(h, kFile)), {kPlayer, P(kFile)}},
  {6, "close", 0, false, 0, 1, CALL(client_player_close(h)), {kPlayer}},
  {7, "play", 0, false, 0, CMD, CALL(client_player_play(h, 0x1234)), {kPlayer, 0x1234}},
  {8, "stop", 0, false, 0, CMD, CALL(client_player_stop(h)), {kPlayer}},
  {9, "pause", 0, false, 0, CMD, CALL(client_player_pause(h, 1)), {kPlayer, 1}},
  {10, "fast", 0, false, 0, CMD, CALL(client_player_fast(h)), {kPlayer}},
  {11, "max_fast_no_lost_frame", 0, false, 0, CMD, CALL(client_player_max_fast_no_lost_frame(h)), {kPlayer}},
  {12, "normal", 0, false, 0, CMD, CALL(client_player_normal(h)), {kPlayer}},
  {13, "slow", 0, false, 0, CMD, CALL(client_player_slow(h)), {kPlayer}},
  {14, "set_play_pos", 0, false, 0, CMD, CALL(client_player_set_play_pos(h, 55)), {kPlayer, 55}},
  {15, "get_play_pos", -1, false, -1, 0, CALL(client_player_get_play_pos(h)), {kPlayer}},
  {16, "set_volume", 0, false, 0, CMD, CALL(client_player_set_volume(h, 66)), {kPlayer, 66}},
  {17, "play_sound", 0, false, 0, CMD, CALL(client_player_play_sound(h)), {kPlayer}},
  {18, "stop_sound", 0, false, 0, CMD, CALL(client_player_stop_sound(h)), {kPlayer}},
  {19, "open_stream", 0, false, 0, CMD, CALL(client_player_open_stream(h, kBuf, 16, 2, 3)), {kPlayer, P(kBuf), 16, 2, 3}},
  {20, "input_data", 0, false, 0, CMD, CALL(client_player_input_data(h, kBuf, 8)), {kPlayer, P(kBuf), 8}},
  {21, "close_stream", 0, false, 0, CMD, CALL(client_player_close_stream(h)), {kPlayer}},
  {22, "get_file_time", 0, false, 0, 0, CALL(client_player_get_file_time(h)), {kPlayer}},
  {23, "get_played_time", 0, false, 0, 0, CALL(client_player_get_played_time(h)), {kPlayer}},
  {24, "get_played_osd", 0, false, 0, 0, CALL(client_player_get_played_osd(h, kBuf)), {kPlayer, P(kBuf)}},
  {25, "get_played_frames", 0, false, 0, 0, CALL(client_player_get_played_frames(h)), {kPlayer}},
  {26, "one_by_one_f", 0, false, 0, CMD, CALL(client_player_one_by_one_f(h)), {kPlayer}},
  {27, "one_by_one_b", 0, false, 0, CMD, CALL(client_player_one_by_one_b(h)), {kPlayer}},
  {28, "get_file_total_frames", 0, false, 0, 0, CALL(client_player_get_file_total_frames(h)), {kPlayer}},
  {29, "get_current_frame_rate", 0, false, 0, 0, CALL(client_player_get_current_frame_rate(h)), {kPlayer}},
  {30, "set_played_time", 0, false, 0, CMD, CALL(client_player_set_played_time(h, 30)), {kPlayer, 30}},
  {31, "set_played_frame", 0, false, 0, CMD, CALL(client_player_set_played_frame(h, 31)), {kPlayer, 31}},
  {32, "set_stream_open_mode", 0, false, 0, CMD, CALL(client_player_set_stream_open_mode(h, 1)), {kPlayer, 1}},
  {34, "set_display_buf", 0, false, 0, CMD, CALL(client_player_set_display_buf(h, 6)), {kPlayer, 6}},
  {35, "throw_b_frame", 0, false, 0, CMD, CALL(client_player_throw_b_frame(h, 1)), {kPlayer, 1}},
  {36, "set_color", 0, false, 0, 0, CALL(client_player_set_color(h, 1, 2, 3, 4)), {kPlayer, 1, 2, 3, 4}},
  {37, "get_color", 0, false, 0, 0, CALL(client_player_get_color(h, &kW1, &kW2, &kW3, &kW4)),
   {kPlayer, P(&kW1), P(&kW2), P(&kW3), P(&kW4)}},
  {38, "support_change_color", 0, false, 0, 0, CALL(client_player_support_change_color(h)), {kPlayer}},
  {39, "cap_bmp", 0, false, 0, CMD, CALL(client_player_cap_bmp(h, kFile)), {kPlayer, P(kFile)}},
  {40, "cap_jpeg", 0, false, 0, CMD, CALL(client_player_cap_jpeg(h, kFile)), {kPlayer, P(kFile)}},
  {41, "get_video_size", 0, true, 0, CMD, CALL(client_player_get_video_size(h, &kW1, &kW2)), {kPlayer, P(&kW1), P(&kW2)}},
  {42, "reset_buffer", 0, false, 0, CMD, CALL(client_player_reset_buffer(h)), {kPlayer}},
  {46, "set_yuv_callback", 0, false, 0, 0, CALL(client_player_set_yuv_callback(h, yuv_cb, 46)), {kPlayer, P((void *)yuv_cb), 46}},
  {47, "set_display_device", 0, false, 0, CMD, CALL(client_player_set_display_device(h, 2)), {kPlayer, 2}},
  {48, "draw_polygon_on_local_video", 0, false, 0, 0, CALL(client_player_draw_polygon_on_local_video(h, 1, 2, 3)),
   {kPlayer, 1, 2, 3}},
  {49, "set_mess_callback", 0, false, 0, 0, CALL(client_player_set_mess_callback(h, mess_cb, 49)), {kPlayer, P((void *)mess_cb), 49}},
  {50, "set_video_decrypt_key", 0, true, 0, CMD, CALL(client_player_set_video_decrypt_key(h, kBuf, 16)), {kPlayer, P(kBuf), 16}},
  {51, "get_video_decrypt_key", 0, true, 0, CMD, CALL(client_player_get_video_decrypt_key(h, kBuf, 32)), {kPlayer, P(kBuf), 32}},
  {52, "rigister_draw_func_ex", 0, true, 0, 0, CALL(client_player_rigister_draw_func_ex(h, kBuf, 5, 6, 7)),
   {kPlayer, P(kBuf), 5, 6, 7}},
  {53, "add_ezoom", 0, true, 0, CMD, CALL(client_player_add_ezoom(h, 0x99, &kRect, 4, &kW1)),
   {kPlayer, 0x99, P(&kRect), 4, P(&kW1)}},
  {54, "set_ezoom", 0, true, 0, CMD, CALL(client_player_set_ezoom(h, 2, kRect)), {kPlayer, 2, 1, 2, 3, 4}},
  {55, "remove_ezoom", 0, true, 0, CMD, CALL(client_player_remove_ezoom(h, 2)), {kPlayer, 2}},
  {56, "set_yuv_callback_ex", 0, true, 0, 0, CALL(client_player_set_yuv_callback_ex(h, yuv_cb, 56)), {kPlayer, P((void *)yuv_cb), 56}},
  {57, "set_yuv_callback_ex2", 0, true, 0, 0, CALL(client_player_set_yuv_callback_ex2(h, yuv_cb, 57)), {kPlayer, P((void *)yuv_cb), 57}},
  {58, "get_begin_end_frame", 0, true, 0, 0, CALL(client_player_get_begin_end_frame(h, 1, 2)), {kPlayer, 1, 2}},
  {59, "get_mark", -1, true, -1, -1, CALL(client_player_get_mark(h, 1, 2)), {kPlayer, 1, 2}},
  {60, "seek_mark", 0, true, 0, 0, CALL(client_player_seek_mark(h, 3)), {kPlayer, 3}},
  {61, "set_play_mode_rule", 0, false, 0, CMD, CALL(client_player_set_play_mode_rule(h, 2)), {kPlayer, 2}},
  {62, "set_vod_player_over", -1, true, -1, -1, CALL(client_player_set_vod_player_over(h, 1)), {kPlayer, 1}},
  {63, "set_src_rect", -1, true, -1, CMD, CALL(client_player_set_src_rect(h, kSrc)), {kPlayer, P(kSrc)}},
  {64, "set_frame_buf_size", -1, true, -1, CMD, CALL(client_player_set_frame_buf_size(h, 1, 2)), {kPlayer, 1, 2}},
  {65, "ve_merge_video", -1, true, -1, -1, CALL(client_player_ve_merge_video(h, 1, 2, 3)), {kPlayer, 3, 1, 0, 0, 2, 0, 0}},
  {66, "ve_segment_to_file", -1, true, -1, -1, CALL(client_player_ve_segment_to_file(h, 1, 2, 3, 4)), {kPlayer, 1, 2, 3, 4}},
  {67, "ve_get_state", -1, true, -1, -1, CALL(client_player_ve_get_state(h, 1, 2)), {kPlayer, 1, 2}},
  {68, "ve_stop", -1, true, -1, -1, CALL(client_player_ve_stop(h)), {kPlayer}},
  {69, "get_played_time_ex", -1, true, -1, -1, CALL(client_player_get_played_time_ex(h)), {kPlayer}},
  {70, "fast_backward", 0, true, 0, 0, CALL(client_player_fast_backward(h)), {kPlayer}},
  {71, "input_data_ex", 0, true, 0, 0, CALL(client_player_input_data_ex(h, 1, 2, 3)), {kPlayer, 1, 2, 3}},
  {72, "reset_playwnd", 0, true, 0, 0, CALL(client_player_reset_playwnd(h, 0x77)), {kPlayer, 0x77}},
  {74, "get_playerfd", -1, true, -1, -1, CALL(client_player_get_playerfd(h)), {kPlayer}},
  {75, "attach_file", -1, true, -2, -2, CALL(client_player_attach_file(h, 5)), {kPlayer, 5}},
  {76, "get_play_cur_real_timestamp", -1, true, -1, 0, CALL(client_player_get_play_cur_real_timestamp(h)), {kPlayer}},
  {77, "set_play_pos_by_real_timestamp", 0, true, 0, CMD, CALL(client_player_set_play_pos_by_real_timestamp(h, 1000)),
   {kPlayer, 1000}},
  {79, "set_play_direction", 0, true, 0, 0, CALL(client_player_set_play_direction(h, 2)), {kPlayer, 2}},
  {80, "playback_start_segment_to_file", -1, true, -1, -1, CALL(client_player_playback_start_segment_to_file(h, kFile, 1)),
   {kPlayer, P(kFile), 1}},
  {81, "playback_stop_segment_to_file", -1, true, -1, -1, CALL(client_player_playback_stop_segment_to_file(h)), {kPlayer}},
  {82, "get_cur_frame_target_data", 0, true, 0, 0, CALL(client_player_get_cur_frame_target_data(h, 1, 2)), {kPlayer, 1, 2}},
  {83, "play_control", 0, true, 0, 0, CALL(client_player_play_control(h, 3, kBuf, 4, &kW1)), {kPlayer, 3, P(kBuf), 4, P(&kW1)}},
  {84, "reg_yuv_callback_ex", 0, true, 0, 0, CALL(client_player_reg_yuv_callback_ex(h, yuv_cb, 84)), {kPlayer, P((void *)yuv_cb), 84}},
  {86, "syngroup_add", 0, true, 0, 0, CALL(client_player_syngroup_add(2, h)), {2, kPlayer}},
  {87, "syngroup_delete", 0, true, 0, 0, CALL(client_player_syngroup_delete(3, h)), {3, kPlayer}},
  {88, "set_yuv_callback_ex3", 0, true, 0, 0, CALL(client_player_set_yuv_callback_ex3(h, yuv_cb, 88)), {kPlayer, P((void *)yuv_cb), 88}},
  {89, "set_yuv_callback_v3", 0, true, 0, 0, CALL(client_player_set_yuv_callback_v3(h, yuv_cb, 89)), {kPlayer, P((void *)yuv_cb), 89}},
  {90, "set_opt", 0, true, 0, 0, CALL(client_player_set_opt(h, 4, 5)), {kPlayer, 4, 5}},
  {91, "set_display_face", 0, true, 0, 0, CALL(client_player_set_display_face(h, 1, 2)), {kPlayer, 1, 2}},
  {93, "set_play_speed", 0, true, 0, 0, CALL(client_player_set_play_speed(h, 4)), {kPlayer, 4}},
};
// clang-format on

std::vector<intptr_t> with_player(const std::vector<intptr_t> &args, intptr_t player) {
  std::vector<intptr_t> out = args;
  // Replaces the placeholder wherever it stands, not just in front: the syngroup members take the
  // group first, so {2, kPlayer} becomes 2 followed by the object.
  for (auto &a : out)
    if (a == kPlayer) a = player;
  return out;
}

// Takes just the arguments the call logged, so a wrong number of them fails the comparison as
// surely as a wrong value.
std::vector<intptr_t> args_of(const tp_call &c) {
  return std::vector<intptr_t>(c.args, c.args + c.nargs);
}

// The libraries are put into their slots once for the suite, while each test opens them again for
// the control functions. Loading the same path twice yields the same image, so a planted result or
// a reset acts on the very library that the exports call.
class PlayerExports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(client_player_set_lib(kFullType, variant_path("full").c_str()), 1);
    ASSERT_EQ(client_player_set_lib(kMinType, variant_path("min").c_str()), 1);
  }
  TestPlayer full{"full"};
  TestPlayer min{"min"};
  void SetUp() override {
    // The log outlasts a test, and some tests check it without a reset of their own.
    full.reset();
    min.reset();
  }
};

TEST_F(PlayerExports, EachExportReachesItsMemberWithItsArgumentsAndPassesTheResultBack) {
  handle_qk h = client_player_create_ex(kFullType, 0);
  ASSERT_NE(h, -1);
  intptr_t player = player_object(h);
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    // Drops the call of the row before, so that a log of one entry proves this export made exactly
    // one table call.
    full.reset();
    // A result no export would make up on its own.
    full.set_result(row.slot, 4000 + row.slot);
    // For play, slot 7, the value is 4007. It must come back unchanged, which rules out an export
    // that turns results into 0 or 1.
    EXPECT_EQ(row.call(h), 4000 + row.slot);
    auto trace = full.trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].slot, row.slot);
    // Some exports reorder or pad: ve_merge_video called with 1, 2, 3 must reach its member as 3,
    // 1, 0, 0, 2, 0, 0 after the player.
    EXPECT_EQ(args_of(trace[0]), with_player(row.args, player));
  }
  EXPECT_EQ(client_player_destroy(h), 1);
}

TEST_F(PlayerExports, RefusedHandlesGiveTheFailureValueAndNeverReachTheLibrary) {
  handle_qk stale = client_player_create_ex(kFullType, 0);
  ASSERT_NE(stale, -1);
  // Has to be read while the player is alive, because player_object returns 0 for a handle that is
  // refused.
  intptr_t stale_object = player_object(stale);
  ASSERT_EQ(client_player_destroy(stale), 1);
  // An object of another kind in the same registry.
  struct other : client_object {};
  auto *obj = new other;
  // The cast back to the allocated type makes the delete match the new above.
  obj->destroy = [](client_object *o) { delete static_cast<other *>(o); };
  // This handle is live and registered, so it can be refused only for the kind of its object, not
  // because the lookup finds nothing.
  handle_qk foreign = client_obj_register(obj, 1);

  // The cases range from plain non-handles to a once valid handle and a raw object address. The
  // address matters because a handle is an integer wide enough to hold one, and it must not be
  // taken as a pointer.
  const std::vector<std::pair<const char *, handle_qk>> refused = {{"none", -1},
                                                                   {"zero", 0},
                                                                   {"destroyed", stale},
                                                                   {"another kind", foreign},
                                                                   {"guessed", 0x7fffffff},
                                                                   {"the object's own address", stale_object}};
  for (const auto &[what, h] : refused) {
    for (const Row &row : kRows) {
      SCOPED_TRACE(std::string(what) + " " + row.name);
      full.reset();
      // The value depends on the export: play gives 0, but get_speed gives -1, so a refusal cannot
      // be mistaken for a speed of 0.
      EXPECT_EQ(row.call(h), row.fail);
      EXPECT_TRUE(full.trace().empty());
    }
  }
  client_obj_unregister(obj);
}

// Shows which members a library may leave out. Exports of tested members look before they call and
// fall back to `empty`; the others call straight through, so even the minimal variant has to
// supply them.
TEST_F(PlayerExports, EmptyTestedMembersGiveTheirValueWhileRequiredOnesAreCalled) {
  handle_qk h = client_player_create_ex(kMinType, 0);
  ASSERT_NE(h, -1);
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    min.reset();
    intptr_t r = row.call(h);
    auto trace = min.trace();
    // The result is compared for tested members alone, since no result is planted for the required
    // ones; for those the logged call is the proof.
    if (row.tested) {
      EXPECT_EQ(r, row.empty);
      EXPECT_TRUE(trace.empty());
    } else {
      ASSERT_EQ(trace.size(), 1u);
      EXPECT_EQ(trace[0].slot, row.slot);
    }
  }
  EXPECT_EQ(client_player_destroy(h), 1);
}

// A process player's object: the seven words, its process record (one whose
// process is gone) that must never be read as a function table.
handle_qk fake_process_player(int type, void *record, int speed) {
  // Zeroed memory leaves every word not set below at 0.
  auto *p = static_cast<client_player *>(calloc(1, sizeof(client_player)));
  p->func = record;
  // The process bit shares the word with the type, so client_player_get_type has to strip it to
  // give back 5.
  p->type = uint32_t(type) | CLIENT_PLAYER_PROCESS_BIT;
  p->speed = speed;
  // The registry takes the object over here; the tests end it through client_player_destroy on the
  // returned handle and do not free it themselves.
  return clientplayer_adopt(p);
}

TEST_F(PlayerExports, ProcessPlayersGetTheirAnswerWithoutTheirRecordBeingUsedAsATable) {
  // Any read of the record as a table would find no members and crash.
  handle_qk h = fake_process_player(5, clientplayer_process_unstarted_record(), 9);
  EXPECT_EQ(client_player_get_type(h), 5);
  for (const Row &row : kRows) {
    // Commands have no fixed answer to compare, so they are left out here; they are still called
    // below, where the record is null.
    if (!row.process) continue;
    SCOPED_TRACE(row.name);
    // Speed is answered from the object's own word, 9 here, and not from the 0 in its row, which
    // would hold for a player whose speed is 0.
    intptr_t expected = row.slot == 3 ? 9 : *row.process;
    EXPECT_EQ(row.call(h), expected);
  }
  EXPECT_TRUE(full.trace().empty());
  // Has no row in the table, so it is checked by hand, as is client_player_set_local_osd below.
  EXPECT_EQ(client_player_get_opt(h, 1, &kW1), -1);
  EXPECT_EQ(client_player_destroy(h), 1);

  // Once its record is gone, every export refuses it.
  handle_qk gone = fake_process_player(5, nullptr, 9);
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(gone), row.fail);
  }
  EXPECT_EQ(client_player_set_local_osd(gone, 1, 2, 3, "osd"), 0);
  EXPECT_EQ(client_player_destroy(gone), 1);
}

// Like Row, but called with a library type. There is no player in the arguments and no failure
// column, because each of these exports gives 0 when it is refused.
struct LibRow {
  int slot;
  const char *name;
  std::function<int(int)> call;
  std::vector<intptr_t> args;
  // Set for members looked up before the call; this decides how many table fetches are expected.
  bool tested;
};

// clang-format off
const std::vector<LibRow> kLibRows = {
  {43, "pc_audio_start", [](int t) { return client_player_pc_audio_start(t, kBuf, nullptr, 43); }, {P(kBuf), 0, 43}, false},
  {44, "pc_audio_stop", [](int t) { return client_player_pc_audio_stop(t); }, {}, false},
  {45, "pc_audio_push_data", [](int t) { return client_player_pc_audio_push_data(t, kBuf, 8); }, {P(kBuf), 8}, false},
  {73, "pc_encode_pcm", [](int t) { return client_player_pc_encode_pcm(t, 8, kBuf, P(kOut), 64, TP_ENCODER_ULAW, 0); },
   {P(kBuf), 8, P(kOut), 64, TP_ENCODER_ULAW, 0}, true},
  {85, "set_lib_volume", [](int t) { return client_player_set_lib_volume(t, 9); }, {9}, false},
  {92, "set_decoder_type", [](int t) { return client_player_set_decoder_type(t, 1, 2); }, {1, 2}, true},
};
// clang-format on

TEST_F(PlayerExports, LibraryLevelExportsCallTheLibraryTableWithoutAPlayer) {
  for (const LibRow &row : kLibRows) {
    SCOPED_TRACE(row.name);
    full.reset();
    // Planting 1 here and 0 further down shows that the answer is the library's own: an export
    // that reported success by itself would fail the second check.
    full.set_result(row.slot, 1);
    EXPECT_EQ(row.call(kFullType), 1);
    auto trace = full.trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].slot, row.slot);
    EXPECT_EQ(args_of(trace[0]), row.args);
    // A tested member is looked up on a fresh table before the call.
    EXPECT_EQ(full.entry_calls("get_player_function"), row.tested ? 2 : 1);

    full.reset();
    full.set_result(row.slot, 0);
    EXPECT_EQ(row.call(kFullType), 0);

    full.reset();
    // The minimal library is loaded, yet it has to give 0 for every row with nothing logged, the
    // rows not marked as tested included. The other types have no library to call.
    for (int type : {-1, 200, 12345, kMinType, 150 /* never loaded */}) {
      EXPECT_EQ(row.call(type), 0) << type;
    }
    EXPECT_TRUE(full.trace().empty());
    EXPECT_TRUE(min.trace().empty());
  }
}

TEST_F(PlayerExports, HeadLengthComesFromTheLibrary) {
  EXPECT_EQ(client_player_get_head_length(kFullType), TP_HEAD_SIZE);
  // A missing library gives -1 here, unlike the 0 of the exports in kLibRows.
  EXPECT_EQ(client_player_get_head_length(-1), -1);
  EXPECT_EQ(client_player_get_head_length(200), -1);
  EXPECT_EQ(client_player_get_head_length(151), -1);
}

TEST_F(PlayerExports, GroupIndexOutsideZeroToThreeIsRefusedBeforeTheLibrary) {
  handle_qk h = client_player_create_ex(kFullType, 0);
  // -1 and 4 lie just outside the range, and the accepted calls below use its two ends, 0 and 3,
  // so a bound that is off by one shows up on either side.
  for (int group : {-1, 4, 100}) {
    EXPECT_EQ(client_player_syngroup_delete(group, h), 0) << group;
  }
  // Nothing was reset after the player was created, so this also relies on creation leaving no
  // entry in the log.
  EXPECT_TRUE(full.trace().empty());
  EXPECT_EQ(client_player_syngroup_delete(0, h), 1);
  EXPECT_EQ(client_player_syngroup_delete(3, h), 1);
  // A null rectangle is refused with -1 before the library, which is why the log below holds just
  // the two accepted deletes.
  EXPECT_EQ(client_player_set_src_rect(h, nullptr), -1);
  EXPECT_EQ(full.trace().size(), 2u);
  client_player_destroy(h);
}

}  // namespace
