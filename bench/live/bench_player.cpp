// A player library that takes every call and only counts the bytes given to
// input_data, so that the benchmark measures the live path, not a decoder.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "client_player_lib.h"
#include "clientplayer/client_player_slots.h"

#define BP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int64_t> g_bytes{0};
std::atomic<int64_t> g_packages{0};

// R(1) converts to whatever the slot returns and is also valid when R is void, so one template can
// answer every signature.
template <typename R, typename... A>
R CLIENT_PLAYER_CALL ok(A...) {
  return R(1);
}
// R and A are deduced from the slot's own type, so each slot gets a stub of exactly its signature
// without a cast.
template <typename R, typename... A>
void fill(R(CLIENT_PLAYER_CALL *&slot)(A...)) {
  slot = ok<R, A...>;
}

int CLIENT_PLAYER_CALL input(client_player *, const void *, int len) {
  g_bytes += len;
  g_packages++;
  return 1;
}
int CLIENT_PLAYER_CALL destroy(client_player *p, int) {
  delete p;
  return 1;
}

client_player_func make_table() {
  client_player_func t;
  memset(&t, 0, sizeof t);
// The generic stubs go in first; the two assignments after them must stay last so that no stub
// overwrites them.
#define BP_FILL(slot, name, member, ...) fill(t.client_player_##member);
  CLIENT_PLAYER_SLOTS(BP_FILL)
#undef BP_FILL
  t.client_player_destroy_ex = destroy;
  t.client_player_input_data = input;
  return t;
}

const client_player_func g_table = make_table();

}  // namespace

BP_EXPORT client_player *CLIENT_PLAYER_CALL create_player(void) {
  client_player *p = new client_player{};
  p->func = const_cast<client_player_func *>(&g_table);
  return p;
}
BP_EXPORT int CLIENT_PLAYER_CALL get_file_head_size(void) {
  return 40;
}
BP_EXPORT const client_player_func *CLIENT_PLAYER_CALL get_player_function(void) {
  return &g_table;
}
// Counts for the whole process and is never reset, so a caller measures a run by the difference of
// two readings.
BP_EXPORT int64_t bp_input_bytes(void) {
  return g_bytes;
}
BP_EXPORT int64_t bp_input_packages(void) {
  return g_packages;
}
