/*
 * Simulates audio capture and playback behind a C interface: a capture runs a thread that hands
 * preset blocks to the callback, while playback just stores the pushed bytes for inspection. g_mu
 * guards the shared state and is not held during a callback, so a callback may call these
 * functions. Capture blocks must be set before the start that is to use them.
 */
#include "wave_sim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Shared by the feeding thread and g_in, so it lives until both let go. stop is guarded by g_mu.
struct capture {
  std::thread thread;
  bool stop = false;
};

std::mutex g_mu;
std::condition_variable g_cv;
bool g_started = false;
int g_startups = 0;
bool g_fail_startup = false, g_fail_in = false, g_fail_out = false, g_refuse_push = false;
std::vector<std::optional<std::string>> g_blocks;
std::vector<wavesim::capture_start> g_starts;
std::vector<std::string> g_played;
std::map<int, std::shared_ptr<capture>> g_in;
std::map<int, bool> g_out;
// One counter serves captures and players, so a handle never names both. reset() leaves it
// running, so old handles do not match new ones.
int g_next = 1, g_in_stops = 0, g_out_stops = 0;
bool g_fed = false;

void feed(int id, std::shared_ptr<capture> c, std::vector<std::optional<std::string>> blocks, wave_in_callback cb,
          intptr_t user) {
  for (auto &b : blocks) {
    {
      std::lock_guard<std::mutex> g(g_mu);
      if (c->stop) return;
    }
    // A missing block arrives as a null pointer, an empty string as a non-null pointer; both have
    // length 0.
    if (b) {
      cb(id, b->data(), int(b->size()), user);
    } else {
      cb(id, nullptr, 0, user);
    }
  }
  // After the last block the capture stays open until stopped. A stop noticed between blocks
  // returns earlier, without setting g_fed.
  std::unique_lock<std::mutex> l(g_mu);
  g_fed = true;
  g_cv.notify_all();
  g_cv.wait(l, [&] { return c->stop; });
}

}  // namespace

extern "C" {

int wave_is_startup(void) {
  std::lock_guard<std::mutex> g(g_mu);
  return g_started ? 1 : 0;
}

int wave_startup(void) {
  std::lock_guard<std::mutex> g(g_mu);
  g_startups++;
  if (g_fail_startup) return 0;
  g_started = true;
  return 1;
}

int wave_in_start(int channels, int samples_per_sec, int bits, int block_bytes, wave_in_callback callback,
                  intptr_t user) {
  std::lock_guard<std::mutex> g(g_mu);
  // Recorded before the checks, so refused starts show up too.
  g_starts.push_back({channels, samples_per_sec, bits, block_bytes});
  if (g_fail_in || callback == nullptr) return -1;
  int id = g_next++;
  auto c = std::make_shared<capture>();
  g_fed = false;
  // feed needs g_mu before its first callback, so c->thread and the g_in entry are in place before
  // a callback can stop this handle. The thread gets its own copy of g_blocks.
  c->thread = std::thread(feed, id, c, g_blocks, callback, user);
  g_in[id] = c;
  return id;
}

int wave_out_start(int, int, int) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_fail_out) return -1;
  int id = g_next++;
  g_out[id] = true;
  return id;
}

int wave_out_push_data(int handle, const void *data, int len) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_out.count(handle) == 0 || g_refuse_push || data == nullptr || len <= 0) return 0;
  g_played.emplace_back(static_cast<const char *>(data), size_t(len));
  return 1;
}

void wave_in_stop(int handle) {
  std::shared_ptr<capture> c;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_in.find(handle);
    if (it == g_in.end()) return;
    c = it->second;
    // Removing the entry under the mutex leaves one caller to end the thread; a repeated stop
    // finds nothing and is not counted.
    g_in.erase(it);
    c->stop = true;
    g_in_stops++;
  }
  g_cv.notify_all();
  // A stop from the capture's own callback cannot wait for itself.
  if (c->thread.get_id() == std::this_thread::get_id()) {
    // feed holds its own reference, so the capture outlives this call.
    c->thread.detach();
  } else {
    // Joined without g_mu, because feed needs it to see stop and finish.
    c->thread.join();
  }
}

void wave_out_stop(int handle) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_out.erase(handle) != 0) g_out_stops++;
}

}  // extern "C"

namespace wavesim {

void reset() {
  std::vector<int> ins;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Only handles are collected, because wave_in_stop takes g_mu and erases from g_in itself.
    for (auto &[id, c] : g_in) ins.push_back(id);
  }
  for (int id : ins) wave_in_stop(id);
  std::lock_guard<std::mutex> g(g_mu);
  g_started = false;
  g_startups = 0;
  g_fail_startup = g_fail_in = g_fail_out = g_refuse_push = false;
  g_blocks.clear();
  g_starts.clear();
  g_played.clear();
  g_out.clear();
  g_in_stops = g_out_stops = 0;
  g_fed = false;
}

void set_capture_blocks(std::vector<std::optional<std::string>> blocks) {
  std::lock_guard<std::mutex> g(g_mu);
  g_blocks = std::move(blocks);
}

void fail_startup(bool fail) {
  std::lock_guard<std::mutex> g(g_mu);
  g_fail_startup = fail;
}
void fail_in_start(bool fail) {
  std::lock_guard<std::mutex> g(g_mu);
  g_fail_in = fail;
}
void fail_out_start(bool fail) {
  std::lock_guard<std::mutex> g(g_mu);
  g_fail_out = fail;
}
void refuse_push(bool refuse) {
  std::lock_guard<std::mutex> g(g_mu);
  g_refuse_push = refuse;
}

bool wait_fed(int ms) {
  std::unique_lock<std::mutex> l(g_mu);
  // wave_in_start clears g_fed, so call this after the start.
  return g_cv.wait_for(l, std::chrono::milliseconds(ms), [] { return g_fed; });
}

std::vector<capture_start> capture_starts() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_starts;
}
std::vector<std::string> played() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_played;
}
int startups() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_startups;
}
int in_stops() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_in_stops;
}
int out_stops() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_out_stops;
}
int running_in() {
  std::lock_guard<std::mutex> g(g_mu);
  // Captures that have delivered all their blocks still count until stopped.
  return int(g_in.size());
}
int running_out() {
  std::lock_guard<std::mutex> g(g_mu);
  return int(g_out.size());
}

}  // namespace wavesim
