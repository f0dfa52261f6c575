// The exports that call one member of a player library's table, made from the
// rows of client_player_slots.h.
#include <atomic>
#include <type_traits>

#include "clientplayer_internal.h"

namespace {

void cp_log(const char *text) {
  if (text != nullptr) OS_LOG_E("%s", text);
}

// A process command's outcome in the export's own terms: the exports whose
// failure is -1 report success as 0.
template <typename R>
R cp_process_result(int sent, R fail) {
  if (!sent) return fail;
  return fail == R(-1) ? R(0) : R(1);
}

// The table of a loaded slot's library, or NULL (logged as the row asks).
const client_player_func *cp_lib_table(int type, bool log_missing) {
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

}  // namespace

// Process-player column.
#define CP_PV(v) return (v);
#define CP_PC(code)                                                                                            \
  return cp_process_result<std::remove_cv_t<decltype(fail_value)>>(clientplayer_process_command(player, code), \
                                                                   fail_value);

// Hooks: argument checks before the handle, steps before and after the member.
#define CP_ARG_CP_NONE
#define CP_PRE_CP_NONE
#define CP_POST_CP_NONE
#define CP_ARG_CP_PLAY
#define CP_PRE_CP_PLAY                                                                \
  player->hwnd = hwnd;                                                                \
  {                                                                                   \
    int32_t backward = 1;                                                             \
    std::atomic_ref<int32_t>(player->direction).compare_exchange_strong(backward, 0); \
  }
#define CP_POST_CP_PLAY
#define CP_ARG_CP_DIRECTION
#define CP_PRE_CP_DIRECTION
#define CP_POST_CP_DIRECTION \
  if (r != 0) std::atomic_ref<int32_t>(player->direction).store(direction);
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
