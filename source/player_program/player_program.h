// The player program's loop, shared by zovplayer and the test program that
// wraps it with knobs of its own.
#ifndef ZOV_PLAYER_PROGRAM_H
#define ZOV_PLAYER_PROGRAM_H

#include <stdint.h>

struct player_program_hooks {
  // Called for every package taken from either socket, before it is carried out.
  void (*on_package)(int code, const uint8_t *const *attrs, int count) = nullptr;
  // Called before a reply of code goes out; may replace its text (out, 260 bytes).
  void (*before_reply)(int fd, int code, char *text) = nullptr;
  // Called after each command package; false ends the program.
  bool (*after_command)() = nullptr;
};

// argv: program, command socket, player library path, player type. Returns
// the program's exit status.
int player_program_run(int argc, char **argv, const player_program_hooks &hooks);

// Writes one package of code with one text attribute to fd: 1 when all of it went.
int player_program_send_text(int fd, int code, const char *text);

#endif
