/* The test player program: the player program's own loop, with knobs the
 * tests set through the environment:
 *   TEST_ZOVPLAYER_NO_CONNECT=1     never connects (waits until killed)
 *   TEST_ZOVPLAYER_EXIT_AFTER=N     exits after N command packages
 *   TEST_ZOVPLAYER_STALL_AFTER=N    stops reading after N command packages
 *   TEST_ZOVPLAYER_REPLY_DELAY_MS=N waits before each reply
 *   TEST_ZOVPLAYER_NOISE=N          sends N packages of code 99 before a reply
 *   TEST_ZOVPLAYER_REPLY_33=text    answers 33 with text
 * With TEST_PLAYER_TRACE naming a file, every package taken is appended as
 * "pipe <code>" and "|<value>" per attribute: a text as it is, any other
 * value as "#" and its bytes in hex. */
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "player_program.h"
#include "zovmedia.h"

namespace {

int env_int(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? atoi(v) : 0;
}

bool is_text(const uint8_t *v, int n) {
  if (n < 1 || v[n - 1] != 0) return false;
  for (int i = 0; i < n - 1; i++)
    if (v[i] == 0 || !isprint(v[i])) return false;
  return true;
}

void trace(int code, const uint8_t *const *attrs, int count) {
  const char *path = getenv("TEST_PLAYER_TRACE");
  if (path == nullptr || *path == '\0') return;
  FILE *f = fopen(path, "a");
  if (f == nullptr) return;
  fprintf(f, "pipe %d", code);
  for (int i = 0; i < count; i++) {
    uint8_t *a = const_cast<uint8_t *>(attrs[i]);
    const uint8_t *v = mp_attr_data(a);
    int n = mp_attr_data_len(a);
    if (is_text(v, n)) {
      fprintf(f, "|%s", reinterpret_cast<const char *>(v));
    } else {
      fputs("|#", f);
      for (int k = 0; k < n; k++) fprintf(f, "%02x", v[k]);
    }
  }
  fputc('\n', f);
  fclose(f);
}

void before_reply(int fd, int code, char *text) {
  int delay = env_int("TEST_ZOVPLAYER_REPLY_DELAY_MS");
  if (delay > 0) usleep(useconds_t(delay) * 1000);
  for (int i = env_int("TEST_ZOVPLAYER_NOISE"); i > 0; i--) player_program_send_text(fd, 99, "noise");
  const char *fixed = getenv("TEST_ZOVPLAYER_REPLY_33");
  if (code == 33 && fixed != nullptr) snprintf(text, 260, "%s", fixed);
}

bool after_command() {
  static int left = env_int("TEST_ZOVPLAYER_EXIT_AFTER");
  if (left > 0 && --left == 0) _exit(0);
  static int stall = env_int("TEST_ZOVPLAYER_STALL_AFTER");
  if (stall > 0 && --stall == 0) {
    for (;;) pause();
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (env_int("TEST_ZOVPLAYER_NO_CONNECT") != 0) {
    for (;;) pause();
  }
  player_program_hooks hooks;
  hooks.on_package = trace;
  hooks.before_reply = before_reply;
  hooks.after_command = after_command;
  return player_program_run(argc, argv, hooks);
}
