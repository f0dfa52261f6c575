// Process players: the seam where player processes plug in. Until the pipe
// module serves it, every request for a process player is answered with an
// in-process player (the fallback for a player program that does not answer).
#include <cstdlib>

#include "clientplayer_internal.h"

client_player *clientplayer_process_create(int, const player_lib_slot &) {
  return nullptr;
}

int clientplayer_process_command(client_player *, int code) {
  OS_LOG_E("no player process for command %d", code);
  return 0;
}

int clientplayer_process_destroy(client_player *player, int) {
  free(player);
  return 1;
}

extern "C" CLIENT_PLAYER_API int client_player_release_all_decode_process(int) {
  OS_LOG_E("client_player_release_all_decode_process->s_ls_player_apps == NULL");
  return 0;
}
