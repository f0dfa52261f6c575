// Servers, controllers and doors: making, adding, the shared table
// operations and freeing.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "doorserver_common.h"
#include "zovos.h"

namespace {

// An id is the key a door command, an event or a status report is matched
// by: cut, two controllers (or doors) would become one.
bool key_fits(const char *id, size_t field, const char *what) {
  // strnlen stops at field, so an unterminated or very long id is not read further. With a field
  // of 60, an id of 59 bytes fits and leaves room for the terminator; one of 60 or more gives 60
  // and is refused.
  if (strnlen(id, field) < field) return true;
  OS_LOG_I("%s id of %zu bytes or more does not fit: passed over", what, field);
  return false;
}

// Adding is rare (device lists) and may come from several loader threads;
// one lock keeps two writers from taking the same array slot. Readers walk
// without it, relying on the count being raised last.
std::mutex g_add_lock;

// The acquire pairs with the release store in doorserver_bind_on_event: a thread that sees the new
// callback also sees what the binding thread wrote before it. Callers keep the result in a local,
// so the pointer they test is the one they call.
server_event_cb load_callback(Server *server) {
  return std::atomic_ref<server_event_cb>(server->callback).load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

// The outputs are to be used only when the result is 1: on failure *controller may have been set
// to NULL, and *server is left untouched if the door or its controller is missing.
DOORSERVER_API int doorserver_door_owner(Door *door, Controller **controller, Server **server) {
  if (door == NULL) {
    OS_LOG_I("door == NULL");
    return 0;
  }
  *controller = door->controller;
  if (*controller == NULL) {
    OS_LOG_I("controller == NULL");
    return 0;
  }
  *server = (*controller)->server;
  if (*server == NULL) {
    OS_LOG_I("server == NULL");
    return 0;
  }
  return 1;
}

DOORSERVER_API void doorserver_copy_text(char *dst, size_t size, const char *src) {
  if (!dst || size == 0) return;
  if (!src) {
    dst[0] = 0;
    return;
  }
  // Looks at no more than size bytes of src; a result equal to size means there is no room for the
  // terminator.
  size_t n = strnlen(src, size);
  if (n >= size) {
    n = size - 1;
    // Back off over continuation bytes so a multi-byte character is kept
    // whole or dropped whole.
    size_t lead = n;
    while (lead > 0 && (static_cast<unsigned char>(src[lead]) & 0xC0) == 0x80) lead--;
    // With size 5 and the bytes 61 62 63 C3 A9, n starts at 4, where A9 is a continuation byte;
    // lead moves back to C3 at 3, and "abc" is copied without half a character.
    n = lead;
  }
  memcpy(dst, src, n);
  dst[n] = 0;
}

DOORSERVER_API Server *doorserver_server_create(adt_dlist_t *list, size_t size, int type, const server_func *func,
                                                int started, const char *what) {
  // Keeps the field writes below inside the block when the caller asks for too little; a larger
  // size gives a plugin room of its own behind the Server.
  if (size < sizeof(Server)) size = sizeof(Server);
  auto *server = static_cast<Server *>(calloc(1, size));
  if (!server) {
    OS_LOG_F("%s", what ? what : "server == NULL");
    return nullptr;
  }
  server->type = type;
  server->func = func;
  server->started = started;
  server->handle = 0;
  // Listed only after its fields are set, so a thread walking the list under the lock does not
  // meet a half-made server.
  if (list) {
    adt_dlist_lock(list);
    adt_dlist_add(list, 0, &server);
    adt_dlist_unlock(list);
  }
  return server;
}

// The server pointer is only compared, never followed. The walk does not stop at the first match,
// so a server listed twice is taken off completely.
DOORSERVER_API int doorserver_server_unlist(adt_dlist_t *list, Server *server) {
  if (!list || !server) return 0;
  int found = 0;
  adt_dlist_lock(list);
  for (adt_dlist_node_t *node = adt_dlist_head(list); node;) {
    auto *entry = static_cast<Server **>(adt_dlist_getdata(node));
    if (entry && *entry == server) {
      // The node is gone after this call, so the walk goes on from the one it returns.
      node = adt_dlist_delete_ex(list, node);
      found = 1;
    } else {
      node = adt_dlist_next(node);
    }
  }
  adt_dlist_unlock(list);
  return found;
}

// Unlisting comes first so that no thread can newly find the server through the list while it is
// taken apart. A thread that already holds the pointer is not waited for here. The server block
// goes last, since the controllers array is read from it.
DOORSERVER_API int doorserver_server_destroy(adt_dlist_t *list, Server *server) {
  if (!server) {
    OS_LOG_I("server == NULL");
    return 0;
  }
  doorserver_server_unlist(list, server);
  int num = doorserver_load(server->controller_num);
  for (int i = 0; i < num; i++) doorserver_controller_destroy(server->controllers[i]);
  free(server);
  return 1;
}

DOORSERVER_API int doorserver_get_controller_num(Server *server) {
  if (!server) {
    OS_LOG_I("server == NULL");
    return -1;
  }
  return doorserver_load(server->controller_num);
}

// The acquire load of the count pairs with the release store in doorserver_add_controller, so a
// slot below the count is already filled and can be read without the lock.
DOORSERVER_API Controller *doorserver_get_controller(Server *server, int index) {
  if (!server || index < 0 || index >= doorserver_load(server->controller_num)) {
    OS_LOG_I("server == NULL || index < 0");
    return nullptr;
  }
  return server->controllers[index];
}

// NULL is refused, so a bound callback can be replaced but not removed this way.
DOORSERVER_API int doorserver_bind_on_event(Server *server, server_event_cb callback) {
  if (!server || !callback) {
    OS_LOG_I("server == NULL || func == NULL");
    return 0;
  }
  std::atomic_ref<server_event_cb>(server->callback).store(callback, std::memory_order_release);
  return 1;
}

DOORSERVER_API int doorserver_resource_release(char *res) {
  if (!res) {
    OS_LOG_I("res == NULL");
    return 0;
  }
  free(res);
  return 1;
}

// Doors go first because their pointers are held in the controller's block. The server's table and
// count are not changed; doorserver_server_destroy frees the server itself right afterwards.
DOORSERVER_API int doorserver_controller_destroy(Controller *controller) {
  if (!controller) {
    OS_LOG_I("controller == NULL");
    return 0;
  }
  int count = doorserver_load(controller->count);
  for (int i = 0; i < count; i++) doorserver_door_destroy(controller->doors[i]);
  free(controller);
  return 1;
}

DOORSERVER_API int doorserver_door_destroy(Door *door) {
  if (!door) {
    OS_LOG_I("door == NULL");
    return 0;
  }
  int num = doorserver_load(door->reader_num);
  // Keeps the loop inside the readers array whatever count the door carries.
  if (num > DOOR_SERVER_MAX_READERS) num = DOOR_SERVER_MAX_READERS;
  for (int i = 0; i < num; i++) {
    if (!door->readers[i]) {
      OS_LOG_I("reader == NULL");
      continue;
    }
    free(door->readers[i]);
  }
  free(door);
  return 1;
}

// The id is checked before the lock is taken, the room in the table under it. Ids already on the
// server are not searched, so adding the same id again makes a second controller.
DOORSERVER_API Controller *doorserver_add_controller(Server *server, const char *ctrl_id, const char *sn,
                                                     const char *ip, const char *name, const char *type,
                                                     const controller_func *func) {
  if (!server || !ctrl_id) {
    OS_LOG_I("server == NULL || ctrl_id == NULL");
    return nullptr;
  }
  if (!key_fits(ctrl_id, sizeof(Controller::ctrl_id), "controller")) return nullptr;
  std::lock_guard<std::mutex> guard(g_add_lock);
  int num = doorserver_load(server->controller_num);
  // The count is also the next free slot, so a full table must be refused before that slot is
  // written.
  if (num >= DOOR_SERVER_MAX_CONTROLLERS) {
    OS_LOG_I("controller_num >= %d, ctrl_id:%s", DOOR_SERVER_MAX_CONTROLLERS, ctrl_id);
    return nullptr;
  }
  auto *controller = static_cast<Controller *>(calloc(1, sizeof(Controller)));
  if (!controller) {
    OS_LOG_F("controller == NULL");
    return nullptr;
  }
  doorserver_copy_text(controller->ctrl_id, sizeof controller->ctrl_id, ctrl_id);
  doorserver_copy_text(controller->sn, sizeof controller->sn, sn);
  doorserver_copy_text(controller->ip, sizeof controller->ip, ip);
  doorserver_copy_text(controller->name, sizeof controller->name, name);
  doorserver_copy_text(controller->type, sizeof controller->type, type);
  controller->server = server;
  controller->func = func;
  server->controllers[num] = controller;
  // Must stay the last step: the release store makes the filled slot visible together with the
  // count. With num 3, the pointer goes into slot 3 and the count becomes 4; a reader that loads 4
  // finds a complete controller there.
  doorserver_store(server->controller_num, num + 1);
  return controller;
}

// Works as doorserver_add_controller does, under the same lock, with the controller as owner.
// Neither door_no nor door_id is compared with the doors already held.
DOORSERVER_API Door *doorserver_add_door(Controller *controller, const char *door_id, const char *name,
                                         const char *description, int door_no, const door_func *func) {
  if (!controller || !door_id) {
    OS_LOG_I("controller == NULL || door_id == NULL");
    return nullptr;
  }
  if (!key_fits(door_id, sizeof(Door::door_id), "door")) return nullptr;
  std::lock_guard<std::mutex> guard(g_add_lock);
  int count = doorserver_load(controller->count);
  if (count >= DOOR_SERVER_MAX_DOORS) {
    OS_LOG_I("count >= %d, door_id:%s", DOOR_SERVER_MAX_DOORS, door_id);
    return nullptr;
  }
  auto *door = static_cast<Door *>(calloc(1, sizeof(Door)));
  if (!door) {
    OS_LOG_F("door == NULL");
    return nullptr;
  }
  doorserver_copy_text(door->door_id, sizeof door->door_id, door_id);
  doorserver_copy_text(door->name, sizeof door->name, name);
  doorserver_copy_text(door->description, sizeof door->description, description);
  door->door_no = door_no;
  // doorserver_door_owner climbs from a door to its server through this pointer.
  door->controller = controller;
  door->func = func;
  controller->doors[count] = door;
  // Raised after the slot is filled, for the same reason as the controller count.
  doorserver_store(controller->count, count + 1);
  return door;
}

// The callback's own answer is dropped: 1 says that it was called, not that it kept the record. It
// runs on the calling thread.
DOORSERVER_API int doorserver_emit(Server *server, door_server_event *event_msg) {
  if (!server || !event_msg) return 0;
  server_event_cb cb = load_callback(server);
  if (!cb) return 0;
  cb(event_msg);
  return 1;
}

DOORSERVER_API int doorserver_emit_taken(Server *server, door_server_event *event_msg) {
  if (!server || !event_msg) return -1;
  server_event_cb cb = load_callback(server);
  if (!cb) return -1;
  // Folded to 1 or 0 so that a callback returning -1 is not mistaken for having no callback.
  return cb(event_msg) != 0 ? 1 : 0;
}

}  // extern "C"

DOORSERVER_API int doorserver_key_to_utf8(const char *raw, int raw_len, int read_size, char *out, int out_size) {
  // A buffer of 256 holds 255 bytes and the terminator, so a length of 255 may be a cut value and
  // is refused, while 254 is known to be whole. A negative length is refused too. On each -1 path
  // out is left unwritten.
  if (raw_len < 0 || raw_len >= read_size - 1 || out_size < 1) return -1;
  if (raw_len == 0) {
    out[0] = '\0';
    return 0;
  }
  // Two GB18030 bytes can become three in UTF-8, so twice the read size holds the whole result.
  // Converting here rather than into out lets the full length be checked before anything is
  // copied.
  std::string utf8(static_cast<size_t>(read_size) * 2, '\0');
  int n = os_code_convert("GB18030", "utf-8", utf8.data(), static_cast<int>(utf8.size()), raw, raw_len);
  // With an out_size of 60, 19 Chinese characters of three UTF-8 bytes each make 57 bytes and fit;
  // 20 make 60, leave no room for the terminator and are refused.
  if (n < 0 || n >= out_size) return -1;
  memcpy(out, utf8.data(), static_cast<size_t>(n));
  out[n] = '\0';
  return n;
}
