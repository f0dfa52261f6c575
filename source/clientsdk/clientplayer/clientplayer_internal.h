// What the player files share: the library slots, the registry entry behind a
// player handle, and the process-player seam.
#ifndef ZOV_CLIENTPLAYER_INTERNAL_H
#define ZOV_CLIENTPLAYER_INTERNAL_H

#include <atomic>
#include <initializer_list>

#include "client_internal.h"
#include "client_player.h"

// Players are local objects, not requests; the kind keeps their handles apart
// from the core's kinds in the shared registry.
#define CLIENT_KIND_PLAYER 0x100

struct player_lib_slot {
  client_player_create_fn func_create;
  client_player_head_size_fn func_get_file_head_size;
  client_player_init_fn func_init_player_lib;
  client_player_init_ex_fn func_init_player_lib_ex;
  client_player_get_function_fn func_get_player_function;
  char lib_path[260];
};

// A copy of slot type (all NULL when empty); false for a type out of range.
bool clientplayer_slot(int type, player_lib_slot *out);

// The registry's record of one player. The player object itself is the
// library's (or, for a process player, the seven words of client_player).
struct player_handle : client_object {
  client_player *player = nullptr;
  std::atomic<int> destroy_flag{1};
};

// Registers a player and gives its handle.
handle_qk clientplayer_adopt(client_player *player);

// Resolves a handle to a player with a reference for the scope; logs text
// (when not NULL) for a refused handle.
class cp_player_ref {
 public:
  cp_player_ref(handle_qk fd, const char *text);
  ~cp_player_ref();
  cp_player_ref(const cp_player_ref &) = delete;
  cp_player_ref &operator=(const cp_player_ref &) = delete;
  explicit operator bool() const { return h_ != nullptr; }
  client_player *player() const { return h_->player; }
  player_handle *handle() const { return h_; }

 private:
  player_handle *h_ = nullptr;
};

inline bool clientplayer_is_process(const client_player *p) {
  return (p->type & CLIENT_PLAYER_PROCESS_BIT) != 0;
}

// ---- process players -------------------------------------------------------

// A process player of the slot, or NULL when no player process serves it (the
// caller then makes an in-process player).
client_player *clientplayer_process_create(int type, const player_lib_slot &slot);
// Ends a process player (its object included); 1.
int clientplayer_process_destroy(client_player *player, int flag);

// Commands to a process player's program. Each gives 1 when the command went
// out (and, for those that wait, the reply came), else 0.
// Text parameters, each kept to 259 characters.
int clientplayer_process_texts(client_player *player, int code, std::initializer_list<const char *> texts);
// Binary values: raw bytes (NULL data: none) and then 32-bit integers.
int clientplayer_process_binary(client_player *player, int code, const void *data, int len,
                                std::initializer_list<uint32_t> ints);
int clientplayer_process_input(client_player *player, const void *data, int len);
int clientplayer_process_play(client_player *player, intptr_t hwnd);
// Sends code without parameters and copies the reply's first text into out
// (cut to size); 1 when a reply came.
int clientplayer_process_ask(client_player *player, int code, char *out, int size);

// Text forms of parameters, in 260-byte slots.
struct cp_text {
  char s[260];
};
cp_text cp_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
cp_text cp_hwnd(intptr_t hwnd);

// Test seams: the program started for a process, the wait for connections and
// replies (ms), and whether processes retire at random.
void clientplayer_process_set_program(const char *path);
void clientplayer_process_set_wait_ms(int ms);
void clientplayer_process_set_random_retire(bool on);
// A process record without a process or sockets, as a player finds it once
// its process is gone.
void *clientplayer_process_unstarted_record();
// The process id serving a process player (0 when none).
int clientplayer_process_pid(const client_player *player);

#endif
