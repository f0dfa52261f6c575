// An application that ends without cleaning up, for PlayerProcess tests:
//   player_exit_child OUT MODE PROGRAM LIBRARY
// makes a process player of LIBRARY in PROGRAM, writes the player's socket
// folder and the program's pid to OUT (a line each), plays, destroys the player when MODE is "idle" (keeps it for
// "busy") and returns from main. Exit code 0 once the folder is written.
#include <cstring>
#include <fstream>
#include <string>

#include "clientplayer_internal.h"
#include "clientsdk.h"

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  const int type = 12;
  clientplayer_process_set_program(argv[3]);
  clientplayer_process_set_random_retire(false);
  // The player program may take long to start on a busy machine (the
  // tests' fixture gives it as long).
  clientplayer_process_set_wait_ms(60000);
  if (client_player_set_lib(type, argv[4]) != 1) return 3;
  handle_qk h = client_player_create_ex(type, 1);
  std::string folder;
  int pid = 0;
  {
    cp_player_ref ref(h, nullptr);
    if (!ref || !clientplayer_is_process(ref.player())) return 4;
    pid = clientplayer_process_pid(ref.player());
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string program, command;
    std::getline(cmd, program, '\0');
    std::getline(cmd, command, '\0');
    folder = command.substr(0, command.rfind('/'));
  }
  if (folder.empty()) return 5;
  std::ofstream(argv[1]) << folder << '\n' << pid << '\n';
  client_player_play(h, 1);
  if (strcmp(argv[2], "idle") == 0) client_player_destroy(h);
  return 0;
}
