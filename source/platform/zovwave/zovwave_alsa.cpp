// Capture and playback over ALSA's "default" device, one thread per stream.
#include <alsa/asoundlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zovwave.h"

namespace {

// Blocks waiting for playback; beyond this a push is refused rather than
// letting talk latency grow without bound.
constexpr size_t kMaxQueuedBlocks = 50;

// Held through shared_ptr by g_streams and by the stream's own thread. The device closes when the
// last of these references goes, so it outlasts a stop made from inside the capture callback,
// where the thread still has to return through its loop.
struct stream {
  ~stream() {
    if (pcm != nullptr) snd_pcm_close(pcm);
  }
  snd_pcm_t *pcm = nullptr;
  int frame_bytes = 0;
  std::thread thread;
  // Atomic because both loops also read it without holding mu.
  std::atomic<bool> stop{false};
  // capture
  int block_bytes = 0;
  // Set for captures and null for playback; wave_out_push_data tells the two kinds of stream apart
  // by it.
  wave_in_callback callback = nullptr;
  intptr_t user = 0;
  // playback
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> queue;
};

// Guards g_streams and g_next. It is not held while a thread is joined or a callback runs, so a
// callback may itself push blocks or stop a stream.
std::mutex g_mu;
std::map<int, std::shared_ptr<stream>> g_streams;
int g_next = 1;
std::atomic<bool> g_started{false};

bool valid_format(int channels, int rate, int bits) {
  return (channels == 1 || channels == 2) && rate > 0 && (bits == 8 || bits == 16);
}

// Opens the device in blocking mode (the 0), which is what lets both loops run without polling.
// The 1 in the parameters allows ALSA to resample when the hardware lacks the rate. On failure the
// device is closed here, as no stream owns it yet.
snd_pcm_t *open_pcm(snd_pcm_stream_t dir, int channels, int rate, int bits) {
  snd_pcm_t *pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", dir, 0) < 0) return nullptr;
  snd_pcm_format_t fmt = bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
  // 200 ms of device buffer keeps talk latency low and survives scheduling.
  if (snd_pcm_set_params(pcm, fmt, SND_PCM_ACCESS_RW_INTERLEAVED, unsigned(channels), unsigned(rate), 1, 200000) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

int add_stream(std::shared_ptr<stream> s) {
  std::lock_guard<std::mutex> g(g_mu);
  int id = g_next++;
  g_streams[id] = std::move(s);
  return id;
}

// Finding and erasing under one lock lets just one of two simultaneous stops get the stream; the
// other gets null and does nothing, so no thread is joined twice.
std::shared_ptr<stream> take_stream(int id) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_streams.find(id);
  if (it == g_streams.end()) return nullptr;
  auto s = it->second;
  g_streams.erase(it);
  return s;
}

void capture_loop(int id, std::shared_ptr<stream> s) {
  std::vector<uint8_t> block(size_t(s->block_bytes));
  snd_pcm_uframes_t frames = snd_pcm_uframes_t(s->block_bytes / s->frame_bytes);
  while (!s->stop) {
    snd_pcm_sframes_t got = snd_pcm_readi(s->pcm, block.data(), frames);
    if (got < 0) {
      // Recover prepares the device again after an overrun, a suspend or an interrupted call. Any
      // other error comes back negative and ends the thread, while the handle stays in g_streams
      // until it is stopped.
      if (snd_pcm_recover(s->pcm, int(got), 1) < 0) break;
      continue;
    }
    // A short read is passed on with its real length: 100 frames of 16-bit stereo arrive as 400
    // bytes, whatever block_bytes says.
    if (got > 0) s->callback(id, block.data(), int(got) * s->frame_bytes, s->user);
  }
}

void playback_loop(std::shared_ptr<stream> s) {
  for (;;) {
    std::vector<uint8_t> block;
    {
      std::unique_lock<std::mutex> l(s->mu);
      s->cv.wait(l, [&] { return s->stop || !s->queue.empty(); });
      // Stop is tested before the queue is used, so blocks still waiting at a stop are dropped,
      // not played out.
      if (s->stop) return;
      block = std::move(s->queue.front());
      s->queue.pop_front();
    }
    // The division drops an incomplete last frame: 7 bytes at 2 bytes per frame play as 3 frames.
    snd_pcm_uframes_t frames = block.size() / size_t(s->frame_bytes);
    const uint8_t *p = block.data();
    // A write may take fewer frames than offered, so the rest is offered again from where it
    // ended. Stop is looked at between writes to cut a long block short.
    while (frames > 0 && !s->stop) {
      snd_pcm_sframes_t put = snd_pcm_writei(s->pcm, p, frames);
      if (put < 0) {
        if (snd_pcm_recover(s->pcm, int(put), 1) < 0) return;
        continue;
      }
      frames -= snd_pcm_uframes_t(put);
      p += put * s->frame_bytes;
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int wave_is_startup(void) {
  return g_started ? 1 : 0;
}

__attribute__((visibility("default"))) int wave_startup(void) {
  g_started = true;
  return 1;
}

__attribute__((visibility("default"))) int wave_in_start(int channels, int samples_per_sec, int bits, int block_bytes,
                                                         wave_in_callback callback, intptr_t user) {
  if (!valid_format(channels, samples_per_sec, bits) || callback == nullptr) return -1;
  int frame_bytes = channels * bits / 8;
  if (block_bytes <= 0 || block_bytes % frame_bytes != 0) return -1;
  auto s = std::make_shared<stream>();
  s->pcm = open_pcm(SND_PCM_STREAM_CAPTURE, channels, samples_per_sec, bits);
  if (s->pcm == nullptr) return -1;
  s->frame_bytes = frame_bytes;
  s->block_bytes = block_bytes;
  s->callback = callback;
  s->user = user;
  // The handle has to exist before the thread starts, because capture_loop passes it to the
  // callback.
  int id = add_stream(s);
  s->thread = std::thread(capture_loop, id, s);
  return id;
}

__attribute__((visibility("default"))) int wave_out_start(int channels, int samples_per_sec, int bits) {
  if (!valid_format(channels, samples_per_sec, bits)) return -1;
  auto s = std::make_shared<stream>();
  s->pcm = open_pcm(SND_PCM_STREAM_PLAYBACK, channels, samples_per_sec, bits);
  if (s->pcm == nullptr) return -1;
  s->frame_bytes = channels * bits / 8;
  s->thread = std::thread(playback_loop, s);
  return add_stream(s);
}

__attribute__((visibility("default"))) int wave_out_push_data(int handle, const void *data, int len) {
  if (data == nullptr || len <= 0) return 0;
  std::shared_ptr<stream> s;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_streams.find(handle);
    if (it == g_streams.end() || it->second->callback != nullptr) return 0;
    // This reference keeps the stream alive once g_mu is released, even if it is stopped at that
    // moment.
    s = it->second;
  }
  std::lock_guard<std::mutex> l(s->mu);
  if (s->queue.size() >= kMaxQueuedBlocks) return 0;
  auto *p = static_cast<const uint8_t *>(data);
  s->queue.emplace_back(p, p + len);
  s->cv.notify_one();
  return 1;
}

static void stop_stream(int handle) {
  std::shared_ptr<stream> s = take_stream(handle);
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> l(s->mu);
    // Set under mu so that the change cannot fall between the playback thread's test of its wait
    // condition and its going to sleep; the notification would then be missed and the join would
    // hang.
    s->stop = true;
  }
  s->cv.notify_all();
  // A read ends within one block; a stop from the capture's own callback
  // lets the thread end by itself once the callback returns.
  if (s->thread.get_id() == std::this_thread::get_id()) {
    s->thread.detach();
    return;
  }
  s->thread.join();
}

__attribute__((visibility("default"))) void wave_in_stop(int handle) {
  stop_stream(handle);
}

__attribute__((visibility("default"))) void wave_out_stop(int handle) {
  stop_stream(handle);
}

}  // extern "C"
