// The test player library's variants as the tests load them: their paths in
// the service folder and their control functions.
#ifndef ZOV_TESTS_PLAYER_FIXTURE_H
#define ZOV_TESTS_PLAYER_FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "clientplayer_internal.h"
#include "sim/player/test_player.h"

inline std::string service_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, size_t(n));
  std::string dir = exe.substr(0, exe.rfind('/'));  // .../service/tests
  return dir.substr(0, dir.rfind('/') + 1);
}

// How long a test lets a player program take to start and connect. Started
// with sanitizers on a machine busy with a parallel suite, it can take
// seconds; a test that expects a process player must not fall back to an
// in-process one because the machine was slow. Waiting costs nothing when
// the program comes sooner.
constexpr int kProgramStartMs = 60000;

inline std::string variant_path(const char *variant) {
  return service_dir() + "libtestplayer_" + variant + ".so";
}

// One variant, loaded (by the client library) into a slot.
struct TestPlayer {
  void *dl = nullptr;

  explicit TestPlayer(const char *variant) {
    // Opened here too, so that the control functions outlive any slot.
    dl = dlopen(variant_path(variant).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(dl, nullptr) << dlerror();
    // A test that holds the library reads its trace; it stays on for the
    // rest of the process.
    if (dl != nullptr) fn<tp_set_recording_fn>("tp_set_recording")(1);
  }
  template <typename F>
  F fn(const char *name) const {
    void *p = dlsym(dl, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  void reset() const { fn<tp_reset_fn>("tp_reset")(); }
  void set_result(int slot, intptr_t r) const { fn<tp_set_result_fn>("tp_set_result")(slot, r); }
  std::vector<tp_call> trace() const {
    std::vector<tp_call> out;
    int n = fn<tp_trace_count_fn>("tp_trace_count")();
    for (int i = 0; i < n; i++) {
      tp_call c;
      fn<tp_trace_get_fn>("tp_trace_get")(i, &c);
      out.push_back(c);
    }
    return out;
  }
  int alive() const { return fn<tp_alive_fn>("tp_alive")(); }
  int entry_calls(const char *entry) const { return fn<tp_entry_calls_fn>("tp_entry_calls")(entry); }
};

// The library's object behind a player handle (0 when refused).
inline intptr_t player_object(handle_qk fd) {
  cp_player_ref ref(fd, nullptr);
  return ref ? reinterpret_cast<intptr_t>(ref.player()) : 0;
}

#endif
