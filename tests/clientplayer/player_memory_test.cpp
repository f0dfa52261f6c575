// The stand-in player library as an application uses it for a long time:
// loaded into a slot and never touched through its test interface. Its
// memory must not grow with the streams it plays or the data it gets, in the
// application and in a pooled player process. A binary of its own, so that
// no other test has switched the library's record on.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clientsdk.h"
#include "player_fixture.h"
#include "support/sanitizer.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

namespace {

// Bytes the process holds from its heap: the sanitizer's count when one runs
// (its allocator replaces malloc's), else malloc's own.
int64_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return int64_t(__sanitizer_get_current_allocated_bytes());
  return int64_t(mallinfo2().uordblks);
}

// The library's record, read as a test would, without switching it on.
int recorded_calls() {
  void *dl = dlopen(variant_path("full").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (dl == nullptr) return -1;
  auto count = reinterpret_cast<tp_trace_count_fn>(dlsym(dl, "tp_trace_count"));
  int n = count != nullptr ? count() : -1;
  dlclose(dl);
  return n;
}

constexpr int kType = 31;
// Far below what one record per call would take for the calls made below
// (tens of megabytes), far above what the library and the client library
// keep for a handful of players.
constexpr int64_t kBound = 2 << 20;

// One stream as the client library plays it: a player (in this process or
// in a player process), its head, a play into a window, data, the end. The
// pid of the player's process, 0 for one in this process, -1 when a step
// failed.
int one_stream(int process, int packages, const std::string &data) {
  handle_qk h = client_player_create_ex(kType, process);
  int pid = 0;
  {
    cp_player_ref ref(h, nullptr);
    if (!ref || clientplayer_is_process(ref.player()) != (process != 0)) {
      ADD_FAILURE() << "no player of the kind asked for";
      if (h != -1) client_player_destroy(h);
      return -1;
    }
    if (process != 0) pid = clientplayer_process_pid(ref.player());
  }
  const char head[TP_HEAD_SIZE] = "stream head";
  bool ok = client_player_open_stream(h, head, TP_HEAD_SIZE, 1, 0) == 1 && client_player_play(h, 0x1234) == 1;
  for (int i = 0; ok && i < packages; i++) ok = client_player_input_data(h, data.data(), int(data.size())) == 1;
  ok = client_player_stop(h) == 1 && ok;
  ok = client_player_close_stream(h) == 1 && ok;
  ok = client_player_destroy(h) == 1 && ok;
  if (!ok) ADD_FAILURE() << "a call of the stream failed";
  return ok ? pid : -1;
}

struct Phase {
  const char *name;
  int streams;
  int packages;
};

TEST(PlayerMemory, ManyStreamsAndALongPushLeaveTheHeapWhereItWas) {
  ASSERT_EQ(client_player_set_lib(kType, variant_path("full").c_str()), 1);
  const std::string data(188, 'd');
  // The first streams set up what the libraries keep for good.
  for (int i = 0; i < 50; i++) one_stream(0, 10, data);
  const int64_t before = heap_in_use();

  const Phase phases[] = {{"open and stop cycles", 20000, 2}, {"one long stream", 1, 300000}};
  for (const Phase &p : phases) {
    SCOPED_TRACE(p.name);
    for (int i = 0; i < p.streams; i++)
      if (one_stream(0, p.packages, data) != 0) return;
    EXPECT_LT(heap_in_use() - before, kBound);
    EXPECT_EQ(recorded_calls(), 0);
  }
}

// The resident size of a process, in kB (-1 when it is gone).
int64_t rss_kb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atoll(line.c_str() + 6);
  return -1;
}

// Under the thread sanitizer each package to a player process costs
// milliseconds; that build looks for races, so it plays a share of the load.
constexpr int kProcessShare = zovtest::k_tsan ? 25 : 1;

// The pooled player process serves one stream after another and one long
// stream: its size stays where the first streams left it. The address
// sanitizer's quarantine, which keeps freed memory for a while by design,
// is switched off in the program so that only what stays in use counts.
TEST(PlayerMemory, APooledPlayerProcessKeepsItsSizeOverStreamsAndData) {
  const char *was = getenv("ASAN_OPTIONS");
  const std::string asan = was != nullptr ? was : "";
  setenv("ASAN_OPTIONS",
         (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  clientplayer_process_set_program((service_dir() + "zovplayer").c_str());
  // A program started on a busy machine may take seconds to connect.
  clientplayer_process_set_wait_ms(60000);
  clientplayer_process_set_random_retire(false);
  ASSERT_EQ(client_player_set_lib(kType, variant_path("full").c_str()), 1);
  const std::string data(188, 'd');
  int pid = 0;
  for (int i = 0; i < 20 && pid >= 0; i++) pid = one_stream(1, 1000 / kProcessShare, data);
  if (was != nullptr)
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  ASSERT_GT(pid, 0);
  const int64_t before = rss_kb(pid);
  ASSERT_GT(before, 0);

  const Phase phases[] = {{"open and stop cycles", 5000 / kProcessShare, 10},
                          {"one long stream", 1, 100000 / kProcessShare}};
  for (const Phase &p : phases) {
    SCOPED_TRACE(p.name);
    for (int i = 0; i < p.streams; i++)
      ASSERT_EQ(one_stream(1, p.packages, data), pid) << "the same process serves every stream";
    EXPECT_LT(rss_kb(pid) - before, kBound / 1024);
  }
  client_player_release_all_decode_process(1);
}

}  // namespace
