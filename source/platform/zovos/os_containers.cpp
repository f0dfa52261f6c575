// Locked lists, hash tables and ring buffers.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "zovos.h"

// ---- lists ----------------------------------------------------------------

struct adt_dlist_node {
  adt_dlist_node *prev;
  adt_dlist_node *next;
  // The element's bytes start here and run past the declared array: adt_dlist_add allocates the
  // offset of data plus element_size, so a 24-byte element has all its bytes in the node's own
  // block. The alignment lets ordinary types be read in place.
  alignas(std::max_align_t) unsigned char data[1];
};

struct adt_dlist {
  // Recursive so that a thread holding adt_dlist_lock around a walk can still call add, delete or
  // size, which lock again.
  std::recursive_mutex lock;
  int element_size;
  int count = 0;
  adt_dlist_node *head = nullptr;
  adt_dlist_node *tail = nullptr;
};

namespace {

// Takes n out of the chain without freeing it or clearing its own links. A missing neighbour means
// n stood at that end, so head or tail moves instead; removing the sole node sets both to null.
// The caller holds the lock.
void unlink(adt_dlist_t *l, adt_dlist_node *n) {
  if (n->prev)
    n->prev->next = n->next;
  else
    l->head = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    l->tail = n->prev;
  l->count--;
}

}  // namespace

extern "C" {

// The size is fixed for the list's life, and adt_dlist_add reads that many bytes from its
// argument. Null for a size of 0 or less, or when memory runs out.
ZOV_API adt_dlist_t *adt_dlist_create(int element_size) {
  if (element_size <= 0) return nullptr;
  auto *l = new (std::nothrow) adt_dlist_t;
  if (l) l->element_size = element_size;
  return l;
}

// Frees the nodes without taking the lock, so no other thread may still use the list. Whatever an
// element points to is left to the caller.
ZOV_API void adt_dlist_destroy(adt_dlist_t *l) {
  if (!l) return;
  adt_dlist_node *n = l->head;
  while (n) {
    adt_dlist_node *next = n->next;
    free(n);
    n = next;
  }
  delete l;
}

ZOV_API void adt_dlist_lock(adt_dlist_t *l) {
  if (l) l->lock.lock();
}
ZOV_API void adt_dlist_unlock(adt_dlist_t *l) {
  if (l) l->lock.unlock();
}

// Copies the element into a new node before locking, so the lock covers just the linking. A pos of
// 1 puts it at the head; any other value, 0 and 2 included, appends it.
ZOV_API adt_dlist_node_t *adt_dlist_add(adt_dlist_t *l, int pos, const void *element) {
  if (!l || !element) return nullptr;
  auto *n = static_cast<adt_dlist_node *>(malloc(offsetof(adt_dlist_node, data) + l->element_size));
  if (!n) return nullptr;
  memcpy(n->data, element, l->element_size);
  std::lock_guard<std::recursive_mutex> g(l->lock);
  if (pos == 1) {
    n->prev = nullptr;
    n->next = l->head;
    if (l->head) l->head->prev = n;
    l->head = n;
    if (!l->tail) l->tail = n;
  } else {
    n->next = nullptr;
    n->prev = l->tail;
    if (l->tail) l->tail->next = n;
    l->tail = n;
    if (!l->head) l->head = n;
  }
  l->count++;
  return n;
}

ZOV_API adt_dlist_node_t *adt_dlist_head(adt_dlist_t *l) {
  if (!l) return nullptr;
  std::lock_guard<std::recursive_mutex> g(l->lock);
  return l->head;
}

// Gets no list and so cannot lock: hold adt_dlist_lock for the whole walk when another thread may
// add or delete nodes.
ZOV_API adt_dlist_node_t *adt_dlist_next(adt_dlist_node_t *n) {
  return n ? n->next : nullptr;
}

ZOV_API void *adt_dlist_getdata(adt_dlist_node_t *n) {
  return n ? n->data : nullptr;
}

ZOV_API void adt_dlist_delete(adt_dlist_t *l, adt_dlist_node_t *n) {
  adt_dlist_delete_ex(l, n);
}

// Returns the node after n, read before n is freed, so a walk can delete as it goes by continuing
// from the result. That n belongs to l is not checked.
ZOV_API adt_dlist_node_t *adt_dlist_delete_ex(adt_dlist_t *l, adt_dlist_node_t *n) {
  if (!l || !n) return nullptr;
  std::lock_guard<std::recursive_mutex> g(l->lock);
  adt_dlist_node *next = n->next;
  unlink(l, n);
  free(n);
  return next;
}

ZOV_API int adt_dlist_size(adt_dlist_t *l) {
  if (!l) return 0;
  std::lock_guard<std::recursive_mutex> g(l->lock);
  return l->count;
}

}  // extern "C"

// ---- hash tables ----------------------------------------------------------

struct hash_entry {
  hash_entry *prev = nullptr;
  hash_entry *next = nullptr;
  std::string key;
  std::vector<unsigned char> value;
};

struct hash_table {
  std::recursive_mutex lock;
  // Finds an entry by its key bytes, while the links from head to tail give walks the order of
  // first insertion. The table owns the entries; hash_destroy frees them through the links.
  std::unordered_map<std::string, hash_entry *> index;
  hash_entry *head = nullptr;
  hash_entry *tail = nullptr;
};

extern "C" {

ZOV_API hash_t *hash_create(void) {
  return new (std::nothrow) hash_t;
}

ZOV_API void hash_destroy(hash_t *t) {
  if (!t) return;
  for (hash_entry *e = t->head; e;) {
    hash_entry *next = e->next;
    delete e;
    e = next;
  }
  delete t;
}

ZOV_API void hash_lock(hash_t *t) {
  if (t) t->lock.lock();
}
ZOV_API void hash_unlock(hash_t *t) {
  if (t) t->lock.unlock();
}

// Keys are raw bytes with a length, so they may contain zeros. Adding a key that exists replaces
// its value but keeps the entry and its place in the order; a pointer taken earlier from
// hash_get_value may then be stale, since the bytes can move.
ZOV_API hash_entry_t *hash_add(hash_t *t, const void *key, int key_len, const void *value, int value_len) {
  if (!t || !key || key_len <= 0 || value_len < 0 || (value_len > 0 && !value)) return nullptr;
  try {
    std::string k(static_cast<const char *>(key), key_len);
    std::lock_guard<std::recursive_mutex> g(t->lock);
    auto it = t->index.find(k);
    hash_entry *e;
    if (it != t->index.end()) {
      e = it->second;
    } else {
      e = new hash_entry;
      e->key = std::move(k);
      t->index.emplace(e->key, e);
      e->prev = t->tail;
      if (t->tail) t->tail->next = e;
      t->tail = e;
      if (!t->head) t->head = e;
    }
    const auto *v = static_cast<const unsigned char *>(value);
    // At least pointer-sized and aligned storage, so values that hold
    // addresses can be read through the returned pointer.
    e->value.assign(v, v + value_len);
    if (e->value.capacity() < sizeof(void *)) e->value.reserve(sizeof(void *));
    return e;
  } catch (...) {
    return nullptr;
  }
}

// The lock is released before the entry is returned. Hold hash_lock across the find and the use of
// the entry when another thread may delete it or replace its value.
ZOV_API hash_entry_t *hash_find(hash_t *t, const void *key, int key_len) {
  if (!t || !key || key_len <= 0) return nullptr;
  std::string k(static_cast<const char *>(key), key_len);
  std::lock_guard<std::recursive_mutex> g(t->lock);
  auto it = t->index.find(k);
  return it == t->index.end() ? nullptr : it->second;
}

ZOV_API void *hash_get_value(hash_entry_t *e) {
  return e ? e->value.data() : nullptr;
}
ZOV_API int hash_get_value_len(hash_entry_t *e) {
  return e ? static_cast<int>(e->value.size()) : 0;
}

ZOV_API const void *hash_get_key(hash_entry_t *e, int *key_len) {
  if (!e) return nullptr;
  if (key_len) *key_len = static_cast<int>(e->key.size());
  return e->key.data();
}

ZOV_API hash_entry_t *hash_head(hash_t *t) {
  if (!t) return nullptr;
  std::lock_guard<std::recursive_mutex> g(t->lock);
  return t->head;
}

ZOV_API hash_entry_t *hash_next(hash_entry_t *e) {
  return e ? e->next : nullptr;
}

ZOV_API hash_entry_t *hash_del(hash_t *t, hash_entry_t *e) {
  if (!t || !e) return nullptr;
  std::lock_guard<std::recursive_mutex> g(t->lock);
  hash_entry *next = e->next;
  // The index is cleared while e still exists, since the key to erase by is stored in the entry
  // itself.
  t->index.erase(e->key);
  if (e->prev)
    e->prev->next = e->next;
  else
    t->head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    t->tail = e->prev;
  delete e;
  return next;
}

ZOV_API int hash_size(hash_t *t) {
  if (!t) return 0;
  std::lock_guard<std::recursive_mutex> g(t->lock);
  return static_cast<int>(t->index.size());
}

}  // extern "C"

// ---- ring buffers ---------------------------------------------------------

struct ringbuf {
  std::mutex lock;
  // Set once at creation. When false, RingGuard skips the mutex and the callers must keep threads
  // apart themselves.
  bool locked;
  std::vector<unsigned char> buf;
  size_t head = 0;  // read position
  // Bytes waiting to be read. The read and write positions coincide both when the buffer is empty
  // and when it is full, and this count tells the two apart.
  size_t used = 0;
};

namespace {

struct RingGuard {
  ringbuf *r;
  explicit RingGuard(ringbuf *rb) : r(rb) {
    if (r->locked) r->lock.lock();
  }
  ~RingGuard() {
    if (r->locked) r->lock.unlock();
  }
};

// Copies up to count waiting bytes without consuming them and returns how many there were to give;
// the caller holds the guard.
size_t ring_copy(ringbuf *r, size_t count, void *out) {
  size_t n = count < r->used ? count : r->used;
  size_t cap = r->buf.size();
  // The part before the end of the storage; the rest continues at its start. With a capacity of 8,
  // head 6 and 4 bytes used, a count of 3 takes 2 bytes from position 6 and 1 from position 0.
  size_t first = n < cap - r->head ? n : cap - r->head;
  if (out) {
    memcpy(out, r->buf.data() + r->head, first);
    memcpy(static_cast<unsigned char *>(out) + first, r->buf.data(), n - first);
  }
  return n;
}

// Consumes n bytes, which must not exceed used or the count would wrap around. With a capacity of
// 8, head 6 and n 3, head becomes 1.
void ring_drop(ringbuf *r, size_t n) {
  r->head = (r->head + n) % r->buf.size();
  r->used -= n;
}

}  // namespace

extern "C" {

ZOV_API ringbuf_t *ringbuf_create(int size, int locked) {
  if (size <= 0) return nullptr;
  auto *r = new (std::nothrow) ringbuf_t;
  if (!r) return nullptr;
  try {
    r->buf.resize(size);
  } catch (...) {
    delete r;
    return nullptr;
  }
  r->locked = locked != 0;
  return r;
}

ZOV_API void ringbuf_destroy(ringbuf_t *r) {
  delete r;
}

// All or nothing: data larger than the free space is refused with 0 and the buffer stays as it
// was, so a message is not stored in part.
ZOV_API int ringbuf_write(int count, const void *data, ringbuf_t *r) {
  if (!r || count < 0 || (count > 0 && !data)) return 0;
  RingGuard g(r);
  size_t cap = r->buf.size();
  if (static_cast<size_t>(count) > cap - r->used) return 0;
  // The first free byte, wrapped. With a capacity of 8, head 6 and 1 byte used, tail is 7, so a
  // write of 3 puts 1 byte there and 2 at the start.
  size_t tail = (r->head + r->used) % cap;
  size_t first = static_cast<size_t>(count) < cap - tail ? count : cap - tail;
  memcpy(r->buf.data() + tail, data, first);
  memcpy(r->buf.data(), static_cast<const unsigned char *>(data) + first, count - first);
  r->used += count;
  return count;
}

ZOV_API int ringbuf_read(int count, void *out, ringbuf_t *r) {
  if (!r || count <= 0 || !out) return 0;
  RingGuard g(r);
  size_t n = ring_copy(r, count, out);
  ring_drop(r, n);
  return static_cast<int>(n);
}

// A read without the drop: the same bytes come again next time, until ringbuf_read or
// ringbuf_remove consumes them.
ZOV_API int ringbuf_copy(int count, void *out, ringbuf_t *r) {
  if (!r || count <= 0 || !out) return 0;
  RingGuard g(r);
  return static_cast<int>(ring_copy(r, count, out));
}

ZOV_API int ringbuf_remove(int count, ringbuf_t *r) {
  if (!r || count <= 0) return 0;
  RingGuard g(r);
  size_t n = static_cast<size_t>(count) < r->used ? count : r->used;
  ring_drop(r, n);
  return static_cast<int>(n);
}

ZOV_API int ringbuf_datasize(ringbuf_t *r) {
  if (!r) return 0;
  RingGuard g(r);
  return static_cast<int>(r->used);
}

ZOV_API int ringbuf_freesize(ringbuf_t *r) {
  if (!r) return 0;
  RingGuard g(r);
  return static_cast<int>(r->buf.size() - r->used);
}

// Needs no guard, as the storage keeps the size it was given at creation.
ZOV_API int ringbuf_size(ringbuf_t *r) {
  return r ? static_cast<int>(r->buf.size()) : 0;
}

}  // extern "C"
