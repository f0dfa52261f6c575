// Handles, message callbacks and user values.
#include <thread>

#include "client_fixture.h"
#include "client_internal.h"
#include "client_modules.h"

namespace {

// Adds nothing to client_object, so these tests exercise handles and callbacks without a login or
// a link.
struct Plain : client_object {};

void destroy_plain(client_object *obj) {
  delete static_cast<Plain *>(obj);
}

// The destroy function is set before registering, because from then on the object can be reached
// through its handle.
handle_qk make(int type) {
  Plain *p = new Plain;
  p->destroy = destroy_plain;
  return client_obj_register(p, type);
}

// Acquiring first gives this function its own reference, so obj is still valid for the release
// after it has been unregistered. A failed ASSERT here returns from drop only, not from the test
// that called it.
void drop(handle_qk fd) {
  client_object *obj = client_obj_acquire(fd);
  ASSERT_NE(obj, nullptr);
  client_obj_unregister(obj);
  client_obj_release(obj);
}

int fn_a(handle_qk, int, void *, int, intptr_t) {
  return 0;
}

TEST(Objects, AccessorsFollowTheKind) {
  // What each type accepts. Type 4, for example, takes a callback and a user value (1 and 1, then
  // 55 read back) but has no status, so that reads -1.
  struct {
    int type;
    bool callback, udata, status;
  } kinds[] = {{0, true, true, true},     {1, true, true, true},    {4, true, true, false},
               {14, false, false, false}, {16, true, false, false}, {17, false, false, false}};
  for (auto &k : kinds) {
    SCOPED_TRACE(k.type);
    handle_qk fd = make(k.type);
    EXPECT_EQ(client_sdk_get_fd_type(fd), k.type);
    EXPECT_EQ(client_sdk_set_mess_callback_ex(fd, fn_a, 1), k.callback ? 1 : 0);
    EXPECT_EQ(client_sdk_set_fd_udata_ex(fd, 55), k.udata ? 1 : 0);
    EXPECT_EQ(client_sdk_get_fd_udata(fd), k.udata ? 55 : -1);
    EXPECT_EQ(client_sdk_get_fd_status(fd), k.status ? 0 : -1);
    drop(fd);
  }
}

TEST(Objects, StaleAndMadeUpHandlesAreRefusedLikeNone) {
  handle_qk fd = make(1);
  drop(fd);
  handle_qk fresh = make(1);  // never the freed number again
  EXPECT_NE(fresh, fd);
  // The freed number is tried while a live object of the same type exists, so a lookup that fell
  // through to it would show up here.
  for (handle_qk bad : {handle_qk(-1), handle_qk(0), fd, handle_qk(0x12345678), reinterpret_cast<handle_qk>(&fd)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client_sdk_get_fd_type(bad), -1);
    EXPECT_EQ(client_sdk_get_fd_status(bad), -1);
    EXPECT_EQ(client_sdk_get_fd_udata(bad), -1);
    EXPECT_EQ(client_sdk_set_fd_udata_ex(bad, 1), 0);
    EXPECT_EQ(client_sdk_set_mess_callback_ex(bad, fn_a, 0), 0);
    EXPECT_EQ(client_sdk_is_login(bad, nullptr), 0);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
    EXPECT_EQ(client_sdk_logout(bad), 0);
    EXPECT_EQ(client_sdk_send_command(bad, "x", 1), 0);
    EXPECT_EQ(client_sdk_force_disconnect(bad), 0);
  }
  drop(fresh);
}

TEST(Objects, PendingUserValueGoesToTheNextObjectOnly) {
  EXPECT_EQ(client_sdk_set_fd_udata(99), 99);
  // Declarators initialise left to right, so first is registered before second and uses up the
  // pending 99; second then reads -1, the answer for no value.
  handle_qk first = make(1), second = make(1);
  EXPECT_EQ(client_sdk_get_fd_udata(first), 99);
  EXPECT_EQ(client_sdk_get_fd_udata(second), -1);
  drop(first);
  drop(second);
}

TEST(Objects, AnObjectOutlivesItsUnregisterWhileInUse) {
  handle_qk fd = make(1);
  client_object *held = client_obj_acquire(fd);
  ASSERT_NE(held, nullptr);
  // This drop takes and returns a reference of its own, so the one in held remains: the number
  // stops resolving at once while the memory stays.
  drop(fd);
  EXPECT_EQ(client_sdk_get_fd_type(fd), -1);
  EXPECT_EQ(held->head.type, 1);  // still readable: the holder's reference keeps it
  client_obj_release(held);
}

Recorder g_a, g_b;

TEST(Messages, LibraryWideListAndPerObjectDelivery) {
  // The library keeps its callbacks for the process, aimed at these: a run
  // before in it (the binary repeated) left its messages in them.
  g_a.clear();
  g_b.clear();
  ASSERT_EQ(client_sdk_startup(), 1);
  EXPECT_EQ(client_sdk_set_mess_callback(nullptr, 5), 1);
  ASSERT_EQ(client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(&g_b)), 1);
  // Registering the same function again only changes its user value.
  ASSERT_EQ(client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(&g_a)), 1);

  // The length 3 counts the terminating zero of "hi".
  client_call_message_func(7, 100, const_cast<char *>("hi"), 3);
  ASSERT_EQ(g_a.count(100), 1u);
  EXPECT_EQ(g_b.count(100), 0u);
  EXPECT_EQ(g_a.of(100)[0].fd, 7);

  // An event without an object goes library-wide with handle 0; with one, to
  // that object's own callback.
  Recorder own;
  handle_qk fd = make(1);
  client_sdk_set_mess_callback_ex(fd, Recorder::callback, reinterpret_cast<intptr_t>(&own));
  client_sdk_on_public_event(5, -1, 1700000000, 12, "{\"id\":\"d1\"}", nullptr);
  ASSERT_EQ(g_a.count(CLIENT_MSG_EVENT), 1u);
  Message m = g_a.of(CLIENT_MSG_EVENT)[0];
  EXPECT_EQ(m.fd, 0);
  const std::string text =
      "{\"event\":5,\"event_sub\":-1,\"time\":1700000000,\"msec_time\":12,\"obj\":{\"id\":\"d1\"}}";
  EXPECT_EQ(m.data, text + std::string(1, '\0'));
  client_object *obj = client_obj_acquire(fd);
  client_sdk_on_public_event(6, 2, 1, 0, "{}", obj);
  client_obj_release(obj);
  ASSERT_EQ(own.count(CLIENT_MSG_EVENT), 1u);
  EXPECT_EQ(own.of(CLIENT_MSG_EVENT)[0].fd, fd);
  // Still 1: the event given an object did not go library-wide as well.
  EXPECT_EQ(g_a.count(CLIENT_MSG_EVENT), 1u);
  drop(fd);
}

TEST(Messages, RegistrationWhileDeliveringIsSafe) {
  ASSERT_EQ(client_sdk_startup(), 1);
  std::atomic<bool> stop{false};
  std::thread deliver([&] {
    while (!stop) client_call_message_func(1, 200, nullptr, 0);
  });
  // Static, because the registrations are not undone and the library would otherwise keep pointers
  // into a finished test.
  static Recorder many[64];
  // This callback ignores its user value, so many[0] can only fill through the Recorder
  // registration made after the loop.
  auto cb = [](handle_qk, int, void *, int, intptr_t) { return 0; };
  for (auto &r : many) client_sdk_set_mess_callback(cb, reinterpret_cast<intptr_t>(&r));
  client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(&many[0]));
  // EXPECT rather than ASSERT: an early return would skip the join, and destroying a joinable
  // std::thread terminates the process.
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return many[0].count(200) > 0; }, 2000));
  stop = true;
  deliver.join();
}

}  // namespace
