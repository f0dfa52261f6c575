// The library slots, creation and destruction of players, and the exports
// that read the player object's own words.
#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "clientplayer_internal.h"

namespace {

// Slots are loaded rarely and read by every create; the lock keeps a reader
// from seeing half of a reload.
std::mutex s_slots_mu;
// Indexed by player type. A slot whose func_create is NULL counts as empty, and the create exports
// refuse it.
player_lib_slot s_player_interfaces[MAX_PLAYER_LIB_NUM];

bool type_in_range(int type) {
  return type >= 0 && type < MAX_PLAYER_LIB_NUM;
}

template <typename Fn>
Fn resolve(void *lib, const char *name) {
  // dlsym gives NULL for a name the library does not have, so a missing entry shows up as a NULL
  // function pointer that the caller has to test.
  return reinterpret_cast<Fn>(dlsym(lib, name));
}

// Installed by clientplayer_adopt and run when the last reference to a handle is released. A NULL
// player means client_player_destroy_ex has already handed it over, and only the handle itself is
// left to free.
void destroy_player_handle(client_object *obj) {
  auto *h = static_cast<player_handle *>(obj);
  client_player *player = h->player;
  // The last call on a destroyed player has ended: the library gets it now.
  if (player != nullptr) {
    if (clientplayer_is_process(player)) {
      // The flag comes from the handle because the destroy call that chose it may have returned
      // long before.
      clientplayer_process_destroy(player, h->destroy_flag);
    } else {
      auto *fn = static_cast<const client_player_func *>(player->func);
      if (fn != nullptr && fn->client_player_destroy_ex != nullptr)
        fn->client_player_destroy_ex(player, h->destroy_flag);
    }
  }
  delete h;
}

// Shared by both create exports. set_type decides whether the library's own type word survives,
// and range_text is the message each export logs for a bad type.
handle_qk create_in_process(int type, bool set_type, const char *range_text) {
  player_lib_slot slot;
  if (!clientplayer_slot(type, &slot)) {
    OS_LOG_E("%s", range_text);
    return -1;
  }
  if (slot.func_create == nullptr) {
    OS_LOG_E("need player type: %d", type);
    return -1;
  }
  client_player *player = slot.func_create();
  if (player == nullptr) {
    OS_LOG_E("player == NULL");
    return -1;
  }
  // Overwrites what the library wrote, so client_player_get_type gives the slot index for these
  // players.
  if (set_type) player->type = uint32_t(type);
  return clientplayer_adopt(player);
}

}  // namespace

// Hands out a copy, so callers can use the function pointers without holding the lock. A type out
// of range gives false and leaves *out untouched.
bool clientplayer_slot(int type, player_lib_slot *out) {
  if (!type_in_range(type)) return false;
  std::lock_guard<std::mutex> g(s_slots_mu);
  *out = s_player_interfaces[type];
  return true;
}

// Puts the player under a numbered handle. The player and the destroy function are set before
// registering, since other threads can reach the object once it has a number.
handle_qk clientplayer_adopt(client_player *player) {
  auto *h = new player_handle;
  h->player = player;
  h->destroy = destroy_player_handle;
  return client_obj_register(h, CLIENT_KIND_PLAYER);
}

// Takes a reference on the object behind fd, or stays empty, which callers test with !ref. A NULL
// text makes the refusal silent.
cp_player_ref::cp_player_ref(handle_qk fd, const char *text) {
  client_object *obj = client_obj_acquire(fd);
  // Object numbers are shared with other kinds, so a live handle of another kind has to be given
  // back here and treated as unknown.
  if (obj != nullptr && obj->head.type != CLIENT_KIND_PLAYER) {
    client_obj_release(obj);
    obj = nullptr;
  }
  if (obj == nullptr) {
    if (text != nullptr) OS_LOG_E("%s", text);
    return;
  }
  h_ = static_cast<player_handle *>(obj);
}

// This release can be the last one after a destroy, in which case the library receives the player
// here, at the end of the export that was still using it.
cp_player_ref::~cp_player_ref() {
  if (h_ != nullptr) client_obj_release(h_);
}

extern "C" {

// Opens the library, resolves its entries, runs its start-up and only then enters the slot, so
// that no create can use a library that has not been started.
CLIENT_PLAYER_API int client_player_set_lib_ex(int type, const char *path, int is_set_dec, int dec_type,
                                               int dec_maxcont) {
  if (!type_in_range(type)) {
    OS_LOG_E("type < 0 || type >= MAX_PLAYER_LIB_NUM");
    return 0;
  }
  // An equal length is refused as well, because lib_path also has to hold the terminator.
  if (path == nullptr || strlen(path) >= sizeof(player_lib_slot::lib_path)) {
    OS_LOG_E("path == NULL || strlen(path) >= MAX_PATH");
    return 0;
  }
  // RTLD_NOW makes unresolved symbols fail the load here and not in a later call. RTLD_LOCAL keeps
  // the libraries apart, since they all use the same entry names.
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    OS_LOG_E("lib == NULL, %s,%s", path, dlerror());
    return 0;
  }
  // Built aside and entered whole, so that a failed load leaves the slot
  // empty and a later create reports "need player type".
  player_lib_slot slot;
  // The type was checked above, so this copy cannot be refused.
  clientplayer_slot(type, &slot);
  slot.func_create = resolve<client_player_create_fn>(lib, CLIENT_PLAYER_ENTRY_CREATE);
  slot.func_get_file_head_size = resolve<client_player_head_size_fn>(lib, CLIENT_PLAYER_ENTRY_HEAD_SIZE);
  // Keeps the first reason for failure; a value other than NULL leads to the shared clean-up
  // below.
  const char *failed = nullptr;
  if (slot.func_create == nullptr) {
    failed = "s_player_interfaces[type].func_create == NULL";
  } else if (slot.func_get_file_head_size == nullptr) {
    failed = "s_player_interfaces[type].func_get_file_head_size == NULL";
  } else if (is_set_dec != 0) {
    // The start-up entries are optional: a library without the one asked for still loads, and only
    // an entry that exists and returns 0 fails the load.
    slot.func_init_player_lib_ex = resolve<client_player_init_ex_fn>(lib, CLIENT_PLAYER_ENTRY_INIT_EX);
    if (slot.func_init_player_lib_ex != nullptr && !slot.func_init_player_lib_ex(is_set_dec, dec_type, dec_maxcont))
      failed = "!s_player_interfaces[type].func_init_player_lib_ex(is_set_dec, dec_type, dec_maxcont)";
  } else {
    slot.func_init_player_lib = resolve<client_player_init_fn>(lib, CLIENT_PLAYER_ENTRY_INIT);
    if (slot.func_init_player_lib != nullptr && !slot.func_init_player_lib())
      failed = "!s_player_interfaces[type].func_init_player_lib()";
  }
  if (failed != nullptr) {
    OS_LOG_E("%s", failed);
    {
      // Empties the slot even if an earlier load had filled it, so creates of this type are
      // refused until a load succeeds.
      std::lock_guard<std::mutex> g(s_slots_mu);
      s_player_interfaces[type] = player_lib_slot{};
    }
    dlclose(lib);
    return 0;
  }
  // Not required for a load. Without it players can still be created, but the exports that go
  // through cp_lib_table return their failure value.
  slot.func_get_player_function = resolve<client_player_get_function_fn>(lib, CLIENT_PLAYER_ENTRY_GET_FUNCTION);
  snprintf(slot.lib_path, sizeof slot.lib_path, "%s", path);
  std::lock_guard<std::mutex> g(s_slots_mu);
  // The library stays open from here on, because the slot and the players made from it hold
  // pointers into its code.
  s_player_interfaces[type] = slot;
  return 1;
}

// With is_set_dec 0 the start-up goes through init_player_lib, and the two decoder values are not
// used.
CLIENT_PLAYER_API int client_player_set_lib(int type, const char *path) {
  return client_player_set_lib_ex(type, path, 0, 0, 0);
}

CLIENT_PLAYER_API int client_player_get_head_length(int type) {
  player_lib_slot slot;
  if (!clientplayer_slot(type, &slot)) {
    OS_LOG_E("type < 0 || type >= MAX_PLAYER_LIB_NUM");
    return -1;
  }
  if (slot.func_get_file_head_size == nullptr) return -1;
  return slot.func_get_file_head_size();
}

CLIENT_PLAYER_API handle_qk client_player_create(int type) {
  return create_in_process(type, false, "client_player_create 1");
}

CLIENT_PLAYER_API handle_qk client_player_create_ex(int type, int flag) {
  const char *range_text = "type < 0 || type >= MAX_PLAYER_LIB_NUM";
  if (flag != 0) {
    // The slot is checked before a process is asked for, so a type without a loaded library is
    // refused in both modes.
    player_lib_slot slot;
    if (!clientplayer_slot(type, &slot)) {
      OS_LOG_E("%s", range_text);
      return -1;
    }
    if (slot.func_create == nullptr) {
      OS_LOG_E("need player type: %d", type);
      return -1;
    }
    if (client_player *player = clientplayer_process_create(type, slot)) return clientplayer_adopt(player);
    // No player process serves the request: the player is made here instead.
  }
  return create_in_process(type, true, range_text);
}

// The steps depend on their order: take a reference, store the flag, unregister, then see whether
// anyone else still holds the player. Unregistering first keeps new calls from getting in after
// the count is read.
CLIENT_PLAYER_API int client_player_destroy_ex(handle_qk playerfd, int flag) {
  cp_player_ref ref(playerfd, "client_player_destroy_ex->playerfd == -1");
  if (!ref) return 0;
  player_handle *h = ref.handle();
  // Stored before unregistering because a call on another thread may make the last release and
  // read the flag from there.
  h->destroy_flag = flag;
  // Of two destroys of one handle only the first unregisters it; the other is
  // refused like a stale handle.
  if (!client_obj_unregister(h)) {
    OS_LOG_E("client_player_destroy_ex->playerfd == -1");
    return 0;
  }
  // Only our reference left: no other call runs on the player, so the
  // library's result can be given back. Otherwise the last call to end hands
  // the player over (destroy_player_handle).
  if (h->refs.load() != 1) return 1;
  client_player *player = h->player;
  // Stands for process players, and for a player whose library has no destroy member.
  int result = 1;
  if (clientplayer_is_process(player)) {
    // Cleared so that the release made by ref finds no player and does not destroy it a second
    // time.
    h->player = nullptr;
    clientplayer_process_destroy(player, flag);
  } else {
    auto *fn = static_cast<const client_player_func *>(player->func);
    if (fn != nullptr && fn->client_player_destroy_ex != nullptr) {
      // Claim the player so that the last release does not hand it over again.
      h->player = nullptr;
      result = fn->client_player_destroy_ex(player, flag);
    }
  }
  return result;
}

CLIENT_PLAYER_API int client_player_destroy(handle_qk playerfd) {
  return client_player_destroy_ex(playerfd, 1);
}

CLIENT_PLAYER_API int client_player_get_type(handle_qk playerfd) {
  cp_player_ref ref(playerfd, "playerfd == (handle_qk)-1");
  if (!ref) return -1;
  // The process bit shares the word with the type and is masked out: a word of 5 with the bit set
  // is reported as 5.
  return int(ref.player()->type & ~CLIENT_PLAYER_PROCESS_BIT);
}

CLIENT_PLAYER_API int client_player_get_status(handle_qk playerfd) {
  cp_player_ref ref(playerfd, "playerfd == (handle_qk)-1");
  if (!ref) return -1;
  // status is a plain int32_t in the player object, so atomic_ref is what makes this read atomic.
  return std::atomic_ref<int32_t>(ref.player()->status).load();
}

CLIENT_PLAYER_API int client_player_get_direction(handle_qk playerfd) {
  // No text is passed, so a refused handle gives -1 without a log line.
  cp_player_ref ref(playerfd, nullptr);
  if (!ref) return -1;
  return std::atomic_ref<int32_t>(ref.player()->direction).load();
}

CLIENT_PLAYER_API int client_player_one_by_one(handle_qk playerfd) {
  cp_player_ref ref(playerfd, "playerfd == (handle_qk)-1");
  if (!ref) return 0;
  // The export called here takes its own reference on the same handle. Ours is held until it
  // returns, so the player stays alive between the look at the direction and the step.
  if (std::atomic_ref<int32_t>(ref.player()->direction).load() == 1) return client_player_one_by_one_b(playerfd);
  return client_player_one_by_one_f(playerfd);
}

CLIENT_PLAYER_API int client_player_get_opt(handle_qk playerfd, int opt, int *value) {
  cp_player_ref ref(playerfd, "playerfd == (handle_qk)-1");
  if (!ref) return -1;
  if (value == nullptr) {
    OS_LOG_E("value == NULL");
    return -1;
  }
  client_player *player = ref.player();
  // Tested before the option, so a process player gives -1 for every option, including those that
  // would otherwise give 0.
  if (clientplayer_is_process(player)) return -1;
  if (opt != 1) return 0;
  auto *fn = static_cast<const client_player_func *>(player->func);
  if (fn == nullptr || fn->client_player_get_played_time_ex == nullptr) return -1;
  *value = fn->client_player_get_played_time_ex(player);
  return 0;
}

CLIENT_PLAYER_API int client_player_set_local_osd(handle_qk playerfd, int a, int b, int c, const char *text) {
  cp_player_ref ref(playerfd, "playerfd == (handle_qk)-1");
  if (!ref) return 0;
  client_player *player = ref.player();
  // The reverse of the usual split: only a process player has this command, and there is no
  // library member to fall back on.
  if (!clientplayer_is_process(player)) {
    OS_LOG_E("client_player_set_local_osd->not support");
    return 0;
  }
  if (player->func == nullptr) {
    OS_LOG_E("info == NULL");
    return 0;
  }
  // The three numbers go first as decimal texts and the caption last. A NULL caption is sent as an
  // empty text, so the command has four parameters in every case.
  return clientplayer_process_texts(player, 29,
                                    {cp_fmt("%d", a).s, cp_fmt("%d", b).s, cp_fmt("%d", c).s, text ? text : ""});
}

}  // extern "C"
