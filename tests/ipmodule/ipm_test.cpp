/*
 * Tests the control library from both of its ends, with a fake provider below and an event
 * callback above. Calls go through ipm_control_invoke to probe_invoke; events go the other way,
 * from fire through the site saved by probe_create to on_event, which runs on a thread of the
 * library. One Probe, owned by the fixture, serves as context and as instance, so tests read there
 * what both ends saw. Tests wait with wait_seen for events to be recorded, and may set hook to run
 * code inside the callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipmodule.h"

namespace {

// A provider whose methods echo what they were given and whose instances
// can be told to raise events.
struct Probe {
  // Guards seen and the fixture's threads, which the event thread appends to, and is held while an
  // instance is made or destroyed. The two atomics are used without it.
  std::mutex lock;
  std::condition_variable cv;
  ipm_site *site = nullptr;
  int created = 0;
  int destroyed = 0;
  std::vector<std::string> seen;  // "dispid:arg,arg"
  std::atomic<bool> in_callback{false};
  std::atomic<int> invoked_during_callback{0};
  bool refuse_create = false;
};

void *probe_create(void *ctx, ipm_site *site) {
  auto *p = static_cast<Probe *>(ctx);
  std::lock_guard<std::mutex> g(p->lock);
  // A null instance is the provider's refusal, which ipm_control_create must report as -1.
  if (p->refuse_create) return nullptr;
  p->site = site;
  p->created++;
  return p;
}

// Method 7 returns the sum of its integers; method 8 takes one text and
// returns its length (-1 for no text); anything else is unknown.
int probe_invoke(void *instance, int32_t dispid, const ipm_arg *args, int argc, int32_t *result) {
  auto *p = static_cast<Probe *>(instance);
  // Counts calls that arrive while on_event runs, including those the callback makes itself.
  if (p->in_callback) p->invoked_during_callback++;
  if (dispid == 7) {
    int32_t sum = 0;
    for (int i = 0; i < argc; i++) {
      if (args[i].type != IPM_ARG_INT) return 0;
      sum += args[i].num;
    }
    *result = sum;
    return 1;
  }
  if (dispid == 8 && argc == 1 && args[0].type == IPM_ARG_TEXT) {
    *result = args[0].text ? static_cast<int32_t>(std::string(args[0].text).size()) : -1;
    return 1;
  }
  return 0;
}

void probe_destroy(void *instance) {
  auto *p = static_cast<Probe *>(instance);
  std::lock_guard<std::mutex> g(p->lock);
  // Lets a test see that the instance is gone; fire must not be used until another control is
  // made.
  p->site = nullptr;
  p->destroyed++;
}

const char *kClass = "{probe}";

class IpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ipm_provider provider{probe_create, probe_invoke, probe_destroy, &probe};
    ASSERT_EQ(1, ipm_register_provider(kClass, &provider));
  }
  void TearDown() override {
    // Goes first, while the probe and hook that events use still exist. The handle may be -1 or
    // already destroyed here.
    ipm_control_destroy(control);
    ipm_register_provider(kClass, nullptr);
  }

  static void on_event(void *user, int32_t dispid, const ipm_arg *args, int argc) {
    auto *self = static_cast<IpmTest *>(user);
    self->probe.in_callback = true;
    std::string s = std::to_string(dispid) + ":";
    for (int i = 0; i < argc; i++) {
      if (i) s += ",";
      s += args[i].type == IPM_ARG_INT ? std::to_string(args[i].num) : (args[i].text ? args[i].text : "<none>");
    }
    // Runs without probe.lock, because a hook may destroy the control and probe_destroy takes that
    // lock. It also runs before the event is recorded, so once wait_seen returns, the hook of that
    // event has finished.
    if (self->hook) self->hook(dispid);
    self->probe.in_callback = false;
    std::lock_guard<std::mutex> g(self->probe.lock);
    self->probe.seen.push_back(s);
    self->threads.push_back(std::this_thread::get_id());
    self->probe.cv.notify_all();
  }

  // The argument array lives only until this returns, while delivery may come later.
  bool fire(int32_t dispid, std::vector<ipm_arg> args) {
    return ipm_site_fire(probe.site, dispid, args.data(), static_cast<int>(args.size())) == 1;
  }

  bool wait_seen(size_t n) {
    std::unique_lock<std::mutex> g(probe.lock);
    return probe.cv.wait_for(g, std::chrono::seconds(10), [&] { return probe.seen.size() >= n; });
  }

  Probe probe;
  intptr_t control = -1;
  std::function<void(int32_t)> hook;
  std::vector<std::thread::id> threads;
};

ipm_arg I(int32_t v) {
  return ipm_arg{IPM_ARG_INT, v, nullptr};
}
ipm_arg T(const char *t) {
  return ipm_arg{IPM_ARG_TEXT, 0, t};
}

TEST_F(IpmTest, MethodsReachTheProviderAndBadCallsAreRefused) {
  control = ipm_control_create(kClass, on_event, this);
  ASSERT_NE(-1, control);
  struct Case {
    intptr_t control;
    int32_t dispid;
    std::vector<ipm_arg> args;
    int ok;
    int32_t result;
  };
  // The first four rows succeed: 2 + 40 = 42, an empty sum is 0, "abcd" has length 4 and a null
  // text gives -1. The others are refused for a wrong argument type, an unknown method, the handle
  // -1 and a handle that was not given out.
  const std::vector<Case> cases = {
      {control, 7, {I(2), I(40)}, 1, 42},
      {control, 7, {}, 1, 0},
      {control, 8, {T("abcd")}, 1, 4},
      {control, 8, {T(nullptr)}, 1, -1},
      {control, 8, {I(1)}, 0, 0},
      {control, 99, {}, 0, 0},
      {-1, 7, {I(1)}, 0, 0},
      {control + 1000, 7, {I(1)}, 0, 0},
  };
  for (const Case &c : cases) {
    // A value no case expects, which shows that a refused call sets the result to 0 instead of
    // leaving it alone.
    int32_t result = 12345;
    EXPECT_EQ(c.ok, ipm_control_invoke(c.control, c.dispid, c.args.data(), static_cast<int>(c.args.size()), &result))
        << "dispid " << c.dispid;
    EXPECT_EQ(c.result, result) << "dispid " << c.dispid;
  }
  int32_t result = 0;
  // A null array with a count of 1 and a negative count must be refused before the provider reads
  // any argument.
  EXPECT_EQ(0, ipm_control_invoke(control, 7, nullptr, 1, &result));
  EXPECT_EQ(0, ipm_control_invoke(control, 7, nullptr, -1, &result));
}

TEST_F(IpmTest, UnknownClassesAndRefusedInstancesMakeNoControl) {
  EXPECT_EQ(-1, ipm_control_create("{nobody}", on_event, this));
  EXPECT_EQ(-1, ipm_control_create(nullptr, on_event, this));
  probe.refuse_create = true;
  EXPECT_EQ(-1, ipm_control_create(kClass, on_event, this));
  // Without an invoke function the registration itself fails, so the class stays unknown.
  ipm_provider incomplete{probe_create, nullptr, probe_destroy, &probe};
  EXPECT_EQ(0, ipm_register_provider("{incomplete}", &incomplete));
  EXPECT_EQ(-1, ipm_control_create("{incomplete}", on_event, this));
}

TEST_F(IpmTest, EventsArriveInOrderWithCopiedArgumentsOnOneOtherThread) {
  control = ipm_control_create(kClass, on_event, this);
  ASSERT_NE(-1, control);
  {
    std::string text = "first";
    ASSERT_TRUE(fire(5, {T(text.data()), I(-3), T(nullptr)}));
    text = "XXXXX";  // the queued event must hold its own copy
  }
  ASSERT_TRUE(fire(6, {}));
  // An unknown argument type must refuse the whole event when it is fired; the two valid events
  // are then the ones waited for.
  ipm_arg bad{77, 0, nullptr};
  EXPECT_FALSE(fire(6, {bad}));
  ASSERT_TRUE(wait_seen(2));
  EXPECT_EQ("5:first,-3,<none>", probe.seen[0]);
  EXPECT_EQ("6:", probe.seen[1]);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_NE(std::this_thread::get_id(), threads[0]);
}

TEST_F(IpmTest, MethodCallsWaitForARunningCallback) {
  control = ipm_control_create(kClass, on_event, this);
  ASSERT_NE(-1, control);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  hook = [&](int32_t) {
    std::unique_lock<std::mutex> g(m);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  };
  ASSERT_TRUE(fire(1, {}));
  {
    std::unique_lock<std::mutex> g(m);
    // The call may start only once the callback is running, or it could finish before there was
    // anything to wait for.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::thread caller([&] {
    int32_t r = 0;
    ipm_arg a = I(1);
    EXPECT_EQ(1, ipm_control_invoke(control, 7, &a, 1, &r));
  });
  // Gives an unserialised call the chance to slip into the callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  caller.join();
  EXPECT_EQ(0, probe.invoked_during_callback.load());
}

// The call comes from the thread already running the callback, so whatever makes other threads
// wait must let this one through. The hook stores 20 + 22 = 42 before the event is recorded, so
// got is ready after wait_seen.
TEST_F(IpmTest, ACallbackMayCallItsOwnControl) {
  control = ipm_control_create(kClass, on_event, this);
  ASSERT_NE(-1, control);
  std::atomic<int32_t> got{0};
  hook = [&](int32_t) {
    int32_t r = 0;
    ipm_arg a[] = {I(20), I(22)};
    if (ipm_control_invoke(control, 7, a, 2, &r) == 1) got = r;
  };
  ASSERT_TRUE(fire(1, {}));
  ASSERT_TRUE(wait_seen(1));
  EXPECT_EQ(42, got.load());
}

TEST_F(IpmTest, DestroyDropsPendingEventsAndLeavesTheHandleStale) {
  control = ipm_control_create(kClass, on_event, this);
  ASSERT_NE(-1, control);
  std::atomic<bool> gone{false};
  std::atomic<int> late{0};
  hook = [&](int32_t) {
    if (gone) late++;
  };
  // Fires faster than the events are likely to be delivered, so that some are still queued when
  // the control is destroyed.
  for (int i = 0; i < 300; i++) fire(i, {I(i)});
  ipm_control_destroy(control);
  // Set once destroy has returned; a callback starting after that adds to late.
  gone = true;
  EXPECT_EQ(1, probe.destroyed);
  EXPECT_EQ(nullptr, probe.site);
  int32_t r = 0;
  EXPECT_EQ(0, ipm_control_invoke(control, 7, nullptr, 0, &r));
  // Destroying a stale handle must do nothing: destroyed stays at 1.
  ipm_control_destroy(control);
  EXPECT_EQ(1, probe.destroyed);
  EXPECT_EQ(0, late.load());
}

TEST_F(IpmTest, DestroyFromInsideItsCallbackStopsFurtherCallbacks) {
  control = ipm_control_create(kClass, on_event, this);
  ASSERT_NE(-1, control);
  std::atomic<int> calls{0};
  std::atomic<bool> done{false}, second_fired{false};
  hook = [&](int32_t) {
    if (calls++ == 0) {
      // The second event is queued behind this callback before it destroys
      // the control, however soon the dispatcher ran it.
      while (!second_fired) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ipm_control_destroy(control);
      done = true;
    }
  };
  ASSERT_TRUE(fire(1, {}));
  const bool fired = fire(2, {});
  // Set before the result is checked, since a failing ASSERT_TRUE returns at once and would leave
  // the callback looping.
  second_fired = true;
  ASSERT_TRUE(fired);
  ASSERT_TRUE(wait_seen(1));
  ASSERT_TRUE(done.load());
  EXPECT_EQ(1, probe.destroyed);
  // The dispatcher leaves its loop after the first callback; a second
  // control of the same provider still works, proving nothing is stuck.
  {
    std::lock_guard<std::mutex> g(probe.lock);
    // Drops the record of event 1, so that the next wait_seen(1) waits for event 3.
    probe.seen.clear();
  }
  control = ipm_control_create(kClass, on_event, this);
  ASSERT_NE(-1, control);
  ASSERT_TRUE(fire(3, {}));
  ASSERT_TRUE(wait_seen(1));
  // Events 1 and 3 make two calls; a third would mean that event 2 was delivered after the
  // destroy.
  EXPECT_EQ(2, calls.load());
}

TEST_F(IpmTest, ControlsKeepTheProviderTheyWereMadeWith) {
  control = ipm_control_create(kClass, on_event, this);
  ASSERT_NE(-1, control);
  ASSERT_EQ(1, ipm_register_provider(kClass, nullptr));
  // Removing the class stops new controls, while the existing one must still reach its provider
  // and return 5.
  EXPECT_EQ(-1, ipm_control_create(kClass, on_event, this));
  int32_t r = 0;
  ipm_arg a = I(5);
  EXPECT_EQ(1, ipm_control_invoke(control, 7, &a, 1, &r));
  EXPECT_EQ(5, r);
}

}  // namespace
