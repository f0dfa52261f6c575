// zovplayer: plays one client library player at a time for the library that
// started it, on the sockets named by that library.
#include "player_program.h"

int main(int argc, char **argv) {
  return player_program_run(argc, argv, player_program_hooks{});
}
