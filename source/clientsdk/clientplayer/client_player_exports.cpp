// The exports that call one member of a player library's table, made from the
// rows of client_player_slots.h.
#include <atomic>
#include <cstdio>
#include <type_traits>

#include "clientplayer_internal.h"

namespace {

// A row may give no text for an empty member, in which case the export fails silently.
void cp_log(const char *text) {
  if (text != nullptr) OS_LOG_E("%s", text);
}

// A process command's outcome in the export's own terms: the exports whose
// failure is -1 report success as 0.
template <typename R>
R cp_process_result(int sent, R fail) {
  // With a failure value of -1 a sent command gives 0, and with a failure value of 0 it gives 1. A
  // command that was not sent gives the failure value itself in both cases.
  if (!sent) return fail;
  return fail == R(-1) ? R(0) : R(1);
}

// The table of a loaded slot's library, or NULL (logged as the row asks).
const client_player_func *cp_lib_table(int type, bool log_missing) {
  // Works on a copy of the slot, so the library's function is called without the slot lock held. A
  // type out of range is logged even when log_missing is false.
  player_lib_slot slot;
  if (!clientplayer_slot(type, &slot)) {
    OS_LOG_E("type < 0 || type >= MAX_PLAYER_LIB_NUM");
    return nullptr;
  }
  if (slot.func_get_player_function == nullptr) {
    if (log_missing) OS_LOG_E("s_player_interfaces[type].func_get_player_function == NULL");
    return nullptr;
  }
  return slot.func_get_player_function();
}

// A NULL head is accepted with size 0, which opens a stream without a header. A NULL head with a
// size, or a negative size, is refused before anything is sent.
int cp_open_stream(client_player *player, const void *head, int head_size, int mode, int stream_type) {
  if (head_size < 0 || (head == nullptr && head_size > 0)) {
    OS_LOG_E("client_player_open_stream->file_head == NULL");
    return 0;
  }
  return clientplayer_process_binary(player, 9, head, head_size, {uint32_t(mode), uint32_t(stream_type)});
}

// Follows the same rule as the stream head: no key with length 0 is allowed, a NULL key with a
// length is not.
int cp_decrypt_key(client_player *player, const void *key, int len) {
  if (len < 0 || (key == nullptr && len > 0)) {
    OS_LOG_E("key == NULL || len < 0");
    return 0;
  }
  return clientplayer_process_binary(player, 23, key, len, {});
}

// Sends the window first and then the rectangle as one text, so left 0, right 100, top 20, bottom
// 80 becomes "0-100-20-80".
int cp_add_ezoom(client_player *player, intptr_t hwnd, const client_player_rect *rect, int *index) {
  if (rect == nullptr) {
    OS_LOG_E("rect == NULL");
    return 0;
  }
  int r = clientplayer_process_texts(
      player, 30,
      {cp_hwnd(hwnd).s,
       cp_fmt("%ld-%ld-%ld-%ld", long(rect->left), long(rect->right), long(rect->top), long(rect->bottom)).s});
  // The exchange reports only success or failure, so a success stores 0 as the index. On failure
  // *index is left alone.
  if (r != 0 && index != nullptr) *index = 0;
  return r;
}

// One decimal number of at most nine digits (no sign); the text after it in
// *end.
bool cp_parse_count(const char *p, int *value, const char **end) {
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the sum below cannot
  // overflow. A tenth digit returns false before *value or *end is written.
  int v = 0, digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (++digits > 9) return false;
    v = v * 10 + (*p - '0');
  }
  *value = v;
  *end = p;
  // Text that does not start with a digit fails here, which is how a leading sign is refused.
  return digits > 0;
}

// "<width>-<height>", both whole non-negative numbers and nothing else: a
// sign, an overflow or a trailing byte is no size.
bool cp_parse_size(const char *text, int *w, int *h) {
  // For "1920-1080" the first count stops at the '-', which is stepped over, and the second must
  // end at the terminator. "1920-1080x" fails on the last test and "-5-10" on the first.
  const char *p = text;
  if (!cp_parse_count(p, w, &p) || *p++ != '-') return false;
  return cp_parse_count(p, h, &p) && *p == '\0';
}

// The size is parsed into locals first, so a malformed reply leaves both outputs unchanged. Either
// output may be NULL when the caller wants only the other.
int cp_video_size(client_player *player, int *width, int *height) {
  char reply[260];
  if (!clientplayer_process_ask(player, 33, reply, sizeof reply)) return 0;
  int w = 0, h = 0;
  if (!cp_parse_size(reply, &w, &h)) {
    OS_LOG_E("client_player_get_video_size->reply %s", reply);
    return 0;
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return 1;
}

}  // namespace

// Process-player column.
#define CP_PV(v) return (v);
// Expands to a return inside the export, where CP_CMD_ picks up the export's own player and
// parameters by name. fail_value is declared const there, so the const is stripped to get the
// plain return type.
#define CP_PC(code) return cp_process_result<std::remove_cv_t<decltype(fail_value)>>(CP_CMD_##code, fail_value);

// Each command with its parameters, made from the export's own arguments.
// Rectangles go left, right, top, bottom.
#define CP_T(code, ...) clientplayer_process_texts(player, code, {__VA_ARGS__})
// The braced word list may contain commas, which the preprocessor takes as argument separators.
// Passing everything through __VA_ARGS__ puts the list together again.
#define CP_B(code, ...) clientplayer_process_binary(player, code, __VA_ARGS__)
// The commands refer to parameters by name, so a row that uses code 0 must call its window
// parameter hwnd. The same holds for the names in the other commands.
#define CP_CMD_0 clientplayer_process_play(player, hwnd)
#define CP_CMD_1 CP_T(1)
#define CP_CMD_2 CP_T(2)
#define CP_CMD_3 CP_T(3)
#define CP_CMD_4 CP_T(4)
// In the text commands numbers travel as decimal text: a pos of 50 is sent as "50".
#define CP_CMD_5 CP_T(5, cp_fmt("%d", pos).s)
#define CP_CMD_6 CP_T(6, cp_fmt("%d", volume).s)
#define CP_CMD_7 CP_B(7, nullptr, 0, {})
#define CP_CMD_8 CP_T(8)
#define CP_CMD_9 cp_open_stream(player, file_head, file_head_size, mode, stream_type)
#define CP_CMD_10 clientplayer_process_input(player, data, len)
#define CP_CMD_11 CP_T(11)
#define CP_CMD_12 CP_B(12, nullptr, 0, {})
#define CP_CMD_13 CP_B(13, nullptr, 0, {})
#define CP_CMD_14 CP_T(14, cp_fmt("%d", time).s)
// The binary commands send numbers as unsigned 32-bit words, so a frame of -1 goes out as
// 0xFFFFFFFF.
#define CP_CMD_15 CP_B(15, nullptr, 0, {uint32_t(frame)})
#define CP_CMD_16 CP_T(16, cp_fmt("%d", mode).s)
#define CP_CMD_17 CP_T(17, cp_fmt("%d", buf_num).s)
#define CP_CMD_18 CP_B(18, nullptr, 0, {uint32_t(throw_b_frame)})
#define CP_CMD_19 CP_T(19, filename)
#define CP_CMD_20 CP_T(20, filename)
#define CP_CMD_21 CP_B(21, nullptr, 0, {})
#define CP_CMD_22 CP_T(22, cp_fmt("%d", device).s)
#define CP_CMD_23 cp_decrypt_key(player, key, len)
#define CP_CMD_24 CP_B(24, nullptr, 0, {uint32_t(play_mode_rule)})
// Codes 25, 26 and 29 have no entry in this list, and a row naming one would not compile. Code 29
// is sent directly by client_player_set_local_osd.
#define CP_CMD_27 CP_T(27, cp_fmt("%d", pause).s)
#define CP_CMD_28 clientplayer_process_ask(player, 28, out, size)
#define CP_CMD_30 cp_add_ezoom(player, hwnd, rect, index)
#define CP_CMD_31 \
  CP_T(31, cp_fmt("%ld-%ld-%ld-%ld", long(rect.left), long(rect.right), long(rect.top), long(rect.bottom)).s)
#define CP_CMD_32 CP_T(32)
#define CP_CMD_33 cp_video_size(player, width, height)
// The array is reordered for sending: {0.1, 0.2, 0.5, 0.6} goes out with 0.5 before 0.2, as left,
// right, top, bottom.
#define CP_CMD_34 CP_T(34, cp_fmt("%f-%f-%f-%f", rect[0], rect[2], rect[1], rect[3]).s)
#define CP_CMD_35 CP_T(35, cp_fmt("%d", int(a)).s, cp_fmt("%d", int(b)).s)
#define CP_CMD_36 CP_T(36)
#define CP_CMD_37 CP_T(37, cp_fmt("%d", timestamp).s)

// Hooks: argument checks before the handle, steps before and after the member.
#define CP_ARG_CP_NONE
#define CP_PRE_CP_NONE
#define CP_POST_CP_NONE
#define CP_ARG_CP_PLAY
// Runs only for in-process players, just before the member is called. Playing turns a backward
// direction (1) into forward (0); the compare-exchange leaves any other value as it is, including
// one stored by another thread meanwhile.
#define CP_PRE_CP_PLAY                                                                \
  player->hwnd = hwnd;                                                                \
  {                                                                                   \
    int32_t backward = 1;                                                             \
    std::atomic_ref<int32_t>(player->direction).compare_exchange_strong(backward, 0); \
  }
#define CP_POST_CP_PLAY
#define CP_ARG_CP_DIRECTION
#define CP_PRE_CP_DIRECTION
// The direction is recorded only after the library accepted it, so a refused change keeps the old
// value that client_player_one_by_one goes by.
#define CP_POST_CP_DIRECTION \
  if (r != 0) std::atomic_ref<int32_t>(player->direction).store(direction);
// Argument hooks come before the handle is looked up, so a group outside 0..3 is refused for
// in-process and process players alike.
#define CP_ARG_CP_GROUP                             \
  if (group_index < 0 || group_index > 3) {         \
    OS_LOG_E("group_index < 0 || group_index > 3"); \
    return fail_value;                              \
  }
#define CP_PRE_CP_GROUP
#define CP_POST_CP_GROUP
#define CP_ARG_CP_RECT        \
  if (rect == NULL) {         \
    OS_LOG_E("rect == NULL"); \
    return fail_value;        \
  }
#define CP_PRE_CP_RECT
#define CP_POST_CP_RECT

// Body of each player export. ref holds the player until the return, so a destroy on another
// thread cannot hand it to the library in the middle of the call. The proc column must return in
// every case, because a process player's func is not a member table and must not reach the cast
// below it. Rows marked CP_TST answer with their empty value when the library leaves the member
// out. fail_value and player are names that the hooks and commands rely on.
#define CP_DEFINE_PLAYER(slot, name, member, ret, fail, test, empty, nulllog, proc, badlog, hook, params, call) \
  extern "C" CLIENT_PLAYER_API ret client_player_##name params {                                                \
    const ret fail_value = (fail);                                                                              \
    CP_ARG_##hook cp_player_ref ref(playerfd, badlog);                                                          \
    if (!ref) return fail_value;                                                                                \
    client_player *player = ref.player();                                                                       \
    if (clientplayer_is_process(player)) {                                                                      \
      if (player->func == nullptr) {                                                                            \
        OS_LOG_E("info == NULL");                                                                               \
        return fail_value;                                                                                      \
      }                                                                                                         \
      proc                                                                                                      \
    }                                                                                                           \
    auto *fn = static_cast<const client_player_func *>(player->func);                                           \
    if (fn == nullptr) return fail_value;                                                                       \
    if ((test) == CP_TST && fn->client_player_##member == nullptr) {                                            \
      cp_log(nulllog);                                                                                          \
      return (empty);                                                                                           \
    }                                                                                                           \
    CP_PRE_##hook ret r = fn->client_player_##member call;                                                      \
    CP_POST_##hook return r;                                                                                    \
  }
// The header expands the same rows into declarations, so both agree on names and parameters. A new
// column has to be added to both macros.
CLIENT_PLAYER_SLOTS(CP_DEFINE_PLAYER)

#define CP_DEFINE_LIB(slot, name, ret, fail, test, logmiss, exported, params, call) \
  extern "C" CP_API_##exported ret client_player_##name params {                    \
    const client_player_func *fn = cp_lib_table(type, (logmiss) != 0);              \
    if (fn == nullptr) return (fail);                                               \
    if ((test) == CP_TST) {                                                         \
      if (fn->client_player_##name == nullptr) return (fail);                       \
      /* The table is asked for again for the call, as libraries expect. */         \
      fn = cp_lib_table(type, false);                                               \
      if (fn == nullptr || fn->client_player_##name == nullptr) return (fail);      \
    }                                                                               \
    return fn->client_player_##name call;                                           \
  }
CLIENT_PLAYER_LIB_SLOTS(CP_DEFINE_LIB)
