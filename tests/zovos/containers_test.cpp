/*
 * Exercises the list, hash table and ring buffer from zovos.h, with each test creating its own
 * container and destroying it at the end. Elements, keys and values go in as an address and come
 * back as untyped pointers, so the reader must cast to the type that was stored. Walks that
 * delete, or that run beside other threads, hold the container's lock from the first node to the
 * last; the plain read walks happen when no other thread is using it. The two threaded tests check
 * totals and byte order, not timing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "zovos.h"

TEST(Lists, AddWalkDeleteKeepsOrder) {
  adt_dlist_t *l = adt_dlist_create(sizeof(void *));
  ASSERT_NE(l, nullptr);
  int values[5] = {0, 1, 2, 3, 4};
  for (int &v : values) {
    // The element is the pointer itself, so its address is passed and getdata later yields an int
    // **.
    void *p = &v;
    ASSERT_NE(adt_dlist_add(l, 0, &p), nullptr);
  }
  void *front = &values[4];
  adt_dlist_add(l, 1, &front);  // prepend
  EXPECT_EQ(adt_dlist_size(l), 6);

  // Delete the odd values while walking.
  adt_dlist_lock(l);
  // The loop header has no step because a deleted node cannot be asked for its successor;
  // adt_dlist_delete_ex returns it instead. Here 4 0 1 2 3 4 becomes 4 0 2 4.
  for (adt_dlist_node_t *n = adt_dlist_head(l); n;) {
    int *v = *static_cast<int **>(adt_dlist_getdata(n));
    n = (*v % 2) ? adt_dlist_delete_ex(l, n) : adt_dlist_next(n);
  }
  adt_dlist_unlock(l);
  std::vector<int> seen;
  for (adt_dlist_node_t *n = adt_dlist_head(l); n; n = adt_dlist_next(n))
    seen.push_back(**static_cast<int **>(adt_dlist_getdata(n)));
  EXPECT_EQ(seen, (std::vector<int>{4, 0, 2, 4}));
  adt_dlist_delete(l, adt_dlist_head(l));
  EXPECT_EQ(adt_dlist_size(l), 3);
  adt_dlist_destroy(l);
}

TEST(Lists, LargeElementsAreCopied) {
  struct Rec {
    char id[60];
    int n;
    char pad[212];
  };
  adt_dlist_t *l = adt_dlist_create(sizeof(Rec));
  Rec r{};
  strcpy(r.id, "host-1");
  r.n = 7;
  adt_dlist_add(l, 0, &r);
  r.n = 8;  // the list holds its own copy
  auto *stored = static_cast<Rec *>(adt_dlist_getdata(adt_dlist_head(l)));
  EXPECT_STREQ(stored->id, "host-1");
  EXPECT_EQ(stored->n, 7);
  adt_dlist_destroy(l);
}

TEST(Lists, ConcurrentAddersAndWalkers) {
  adt_dlist_t *l = adt_dlist_create(sizeof(intptr_t));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([l, t] {
      for (intptr_t i = 0; i < 2000; i++) {
        // Each thread gets its own range, such as 30000 to 31999 for t = 3, so a lost add leaves
        // the set below 8000.
        intptr_t v = t * 10000 + i;
        adt_dlist_add(l, 0, &v);
      }
    });
  ts.emplace_back([l] {
    for (int k = 0; k < 200; k++) {
      // Holding the lock across both the walk and the size call stops an adder from changing the
      // count in between.
      adt_dlist_lock(l);
      int n = 0;
      for (adt_dlist_node_t *p = adt_dlist_head(l); p; p = adt_dlist_next(p)) n++;
      EXPECT_EQ(n, adt_dlist_size(l));
      adt_dlist_unlock(l);
    }
  });
  for (auto &t : ts) t.join();
  std::set<intptr_t> all;
  for (adt_dlist_node_t *p = adt_dlist_head(l); p; p = adt_dlist_next(p))
    all.insert(*static_cast<intptr_t *>(adt_dlist_getdata(p)));
  EXPECT_EQ(all.size(), 8000u);
  adt_dlist_destroy(l);
}

TEST(Hash, AddFindReplaceDelete) {
  hash_t *h = hash_create();
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 1000; i++) {
    intptr_t v = i * 3;
    ASSERT_NE(hash_add(h, &i, sizeof i, &v, sizeof v), nullptr);
  }
  EXPECT_EQ(hash_size(h), 1000);
  int k = 77;
  hash_entry_t *e = hash_find(h, &k, sizeof k);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*static_cast<intptr_t *>(hash_get_value(e)), 231);
  intptr_t nv = -5;
  hash_add(h, &k, sizeof k, &nv, sizeof nv);  // same key: value replaced
  EXPECT_EQ(hash_size(h), 1000);
  EXPECT_EQ(*static_cast<intptr_t *>(hash_get_value(hash_find(h, &k, sizeof k))), -5);

  // Delete even keys during a walk; del gives the next entry.
  hash_lock(h);
  for (hash_entry_t *p = hash_head(h); p;) {
    int len = 0;
    int key;
    // The key comes back as raw bytes, so memcpy reads it without assuming int alignment.
    memcpy(&key, hash_get_key(p, &len), sizeof key);
    EXPECT_EQ(len, static_cast<int>(sizeof key));
    p = (key % 2 == 0) ? hash_del(h, p) : hash_next(p);
  }
  hash_unlock(h);
  EXPECT_EQ(hash_size(h), 500);
  int two = 2;
  EXPECT_EQ(hash_find(h, &two, sizeof two), nullptr);
  EXPECT_EQ(hash_find(h, "ab", 2), nullptr);  // key bytes of another length never match
  hash_destroy(h);
}

TEST(Hash, TextKeysCompareAllBytes) {
  hash_t *h = hash_create();
  int a = 1, b = 2;
  // The lengths leave out the terminating zero, making the first key a strict prefix of the
  // second.
  hash_add(h, "door-01", 7, &a, sizeof a);
  hash_add(h, "door-010", 8, &b, sizeof b);
  EXPECT_EQ(*static_cast<int *>(hash_get_value(hash_find(h, "door-01", 7))), 1);
  EXPECT_EQ(*static_cast<int *>(hash_get_value(hash_find(h, "door-010", 8))), 2);
  EXPECT_EQ(hash_find(h, "door-0", 6), nullptr);
  hash_destroy(h);
}

TEST(RingBuffer, WrapsAndRefusesOverflow) {
  ringbuf_t *r = ringbuf_create(8, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ringbuf_write(5, "abcde", r), 5);
  // Five bytes are held, so four more would make 9 in a buffer of 8.
  EXPECT_EQ(ringbuf_write(4, "fghi", r), 0);  // all or nothing
  char out[16] = {};
  EXPECT_EQ(ringbuf_read(3, out, r), 3);
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_EQ(ringbuf_write(6, "fghijk", r), 6);  // wraps around the end
  EXPECT_EQ(ringbuf_datasize(r), 8);
  EXPECT_EQ(ringbuf_freesize(r), 0);
  EXPECT_EQ(ringbuf_copy(4, out, r), 4);
  EXPECT_EQ(std::string(out, 4), "defg");
  EXPECT_EQ(ringbuf_datasize(r), 8);  // copy keeps the data
  EXPECT_EQ(ringbuf_remove(2, r), 2);
  // Unlike a write, a read may be partial: 8 bytes less the 2 removed gives 6 of the 16 asked for.
  EXPECT_EQ(ringbuf_read(16, out, r), 6);
  EXPECT_EQ(std::string(out, 6), "fghijk");
  EXPECT_EQ(ringbuf_read(1, out, r), 0);
  ringbuf_destroy(r);
}

TEST(RingBuffer, ProducerConsumerKeepsByteOrder) {
  ringbuf_t *r = ringbuf_create(1000, 1);
  const int total = 200000;
  std::thread prod([r] {
    for (int i = 0; i < total;) {
      unsigned char chunk[37];
      int n = std::min(37, total - i);
      // The pattern repeats every 251 bytes, which does not divide the 1000-byte capacity, so data
      // one whole lap out of place would not match.
      for (int k = 0; k < n; k++) chunk[k] = static_cast<unsigned char>((i + k) % 251);
      // A refused write leaves i alone, so the same chunk is built and tried again.
      if (ringbuf_write(n, chunk, r) == n)
        i += n;
      else
        std::this_thread::yield();
    }
  });
  int got = 0;
  bool ok = true;
  while (got < total) {
    unsigned char buf[64];
    int n = ringbuf_read(sizeof buf, buf, r);
    // A mismatch is only remembered, so the loop keeps draining and the producer can finish and be
    // joined.
    for (int k = 0; k < n; k++) ok = ok && buf[k] == (got + k) % 251;
    got += n;
    if (!n) std::this_thread::yield();
  }
  prod.join();
  EXPECT_TRUE(ok);
  ringbuf_destroy(r);
}
