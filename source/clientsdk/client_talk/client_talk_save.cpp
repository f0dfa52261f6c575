// Saving a talk: both directions queued, mixed on the mixer thread and
// written as stream frames after the file head.
#include <string.h>

#include "client_talk_internal.h"
#include "media_info.h"
#include "zovos.h"

namespace {

int default_encode(const void *pcm, int len, uint8_t *out, int slots, int slot_size) {
  return client_player_pc_encode_pcm(3, 1, pcm, len, reinterpret_cast<intptr_t>(out), slots, slot_size);
}

// Atomic because the mixer thread loads it for each frame while another thread may be setting it.
std::atomic<client_talk_encode_func> s_encode{default_encode};
std::atomic<int> s_pause_divisor{1};

// The divisor shortens the wait: 100 ms with a divisor of 10 sleeps 10 ms.
void pause_ms(int ms) {
  if (ms > 0) os_sleep(ms / s_pause_divisor);
}

// The save file could not be written or closed (save_mu held): nothing more
// goes to it, and its login is told once, later, by the login timer.
void save_failed(client_talk_state &t, const char *what) {
  OS_LOG_E("%s failed: the talk's save file takes no more", what);
  // The flag makes this once per save, so one failed save adds one entry to untold. Lock order is
  // save_mu, then untold_mu.
  if (t.save_failed) return;
  t.save_failed = true;
  std::lock_guard<std::mutex> g(t.untold_mu);
  t.untold.push_back(t.save_login);
}

// Writes one frame under the save lock, while the file is open.
void write_frame(client_talk_state &t, const int16_t *pcm, size_t samples) {
  enum { SLOTS = 2, SLOT = 200 };
  uint8_t enc[SLOTS * SLOT] = {};
  s_encode.load()(pcm, int(samples * 2), enc, SLOTS, SLOT);
  uint8_t frame[32 + SLOTS * SLOT];
  // The first 32 bytes are kept free for the header, which can be filled in only after the pieces
  // are packed, since it carries their number, the last one's size and the total.
  size_t at = 32;
  int pieces = 0, last = 0;
  for (int i = 0; i < SLOTS; i++) {
    // The third byte of a slot gives the piece's length: 20 means 2 * 20 + 4 = 44 bytes. 98 gives
    // 200, which just fills the slot; 99 gives 202 and the piece is skipped.
    int size = 2 * enc[i * SLOT + 2] + 4;
    if (size < 1 || size > SLOT) {
      OS_LOG_E("save_audio_to_wave: AFrameSize > 350");
      continue;
    }
    memcpy(frame + at, enc + i * SLOT, size_t(size));
    at += size_t(size);
    pieces++;
    last = size;
  }
  if (pieces == 0) return;
  std::lock_guard<std::mutex> g(t.save_mu);
  if (t.fp == nullptr || t.save_failed) return;
  // The clock moves before the header is built, so frame 1 is stamped 40 and frame 2 is stamped
  // 80. The frame size passed on includes the header: two pieces of 44 bytes give 120.
  t.time_stamp += 40;
  client_talk_frame_header(frame, t.frame_no++, t.time_stamp, pieces, last, uint32_t(at));
  size_t n = fwrite(frame, 1, at, t.fp);
  if (n != at) {
    OS_LOG_E("fwrite ret %d, size %d", int(n), int(at));
    save_failed(t, "fwrite(frame)");
    return;
  }
  t.saved++;
}

// Takes at most one buffer from each queue per pass, mixes them or passes a lone one through, and
// writes the result with both queue locks released, so encoding and disk writes don't hold up
// capture or reception.
void mix_audio_thr_func(client_talk_state *t) {
  int last_pause = 50;
  for (;;) {
    std::unique_lock<std::mutex> m(t->mic_q.mu);
    std::unique_lock<std::mutex> r(t->remote_q.mu);
    bool mic = !t->mic_q.bufs.empty(), rem = !t->remote_q.bufs.empty();
    if (!mic && !rem) {
      // Read with both queue locks held, the same locks under which the flag is cleared. Empty
      // queues and a cleared flag together mean no more audio can come, so leaving here loses
      // nothing; until then queued buffers are still written.
      bool running = t->mixer_running;
      r.unlock();
      m.unlock();
      if (!running) return;
      pause_ms(100);
      continue;
    }
    // Measured before the pops. With one direction silent it is 0, whatever the other queue holds.
    size_t shorter = std::min(t->mic_q.bufs.size(), t->remote_q.bufs.size());
    std::vector<int16_t> out;
    if (mic && rem) {
      auto &a = t->mic_q.bufs.front();
      auto &b = t->remote_q.bufs.front();
      out = client_talk_mix(a.data(), a.size(), b.data(), b.size());
    } else {
      out = std::move(mic ? t->mic_q.bufs.front() : t->remote_q.bufs.front());
    }
    if (mic) t->mic_q.bufs.pop_front();
    if (rem) t->remote_q.bufs.pop_front();
    r.unlock();
    m.unlock();
    write_frame(*t, out.data(), out.size());
    // A backlog above 100 in both queues shortens the pause to 10 ms, and it goes back to 50 ms
    // only below 10. Between the two the last pause stays, so the pace doesn't flip around one
    // threshold.
    if (shorter > 100)
      last_pause = 10;
    else if (shorter < 10)
      last_pause = 50;
    // While stopping there is no pause, so the thread that joins the mixer waits just for the rest
    // of the queues to be written.
    pause_ms(t->mixer_running && t->send_flag ? last_pause : 0);
  }
}

}  // namespace

void client_talk_tell_save_failures(netlogin *l) {
  client_talk_state &t = client_talk_get();
  handle_qk fd = l->head.fd;
  size_t n;
  {
    std::lock_guard<std::mutex> g(t.untold_mu);
    // Takes out this login's entries and counts them, one per failed save. The notices go out
    // after untold_mu is released, so the application is not called with it held.
    n = size_t(std::erase(t.untold, fd));
  }
  for (; n > 0; n--) {
    uint8_t rec[16] = {};
    media_put_u32(media_put_u32(rec, QK_ERROR_FILE), 1);
    client_login_notify(l, CLIENT_TALK_MSG_SAVE_FAILED, rec, int(sizeof rec));
  }
}

void client_talk_set_encoder(client_talk_encode_func f) {
  s_encode = f ? f : default_encode;
}

// Zero and negative values become 1, which keeps the division in pause_ms valid.
void client_talk_set_mixer_pause_divisor(int d) {
  s_pause_divisor = d > 0 ? d : 1;
}

// Copies the caller's samples before taking the lock; an odd last byte is dropped, so 5 bytes give
// 2 samples. len must not be negative, as it would turn into a huge size.
void client_talk_queue(bool mic, const void *pcm, int len) {
  client_talk_state &t = client_talk_get();
  talk_audio_queue &q = mic ? t.mic_q : t.remote_q;
  std::vector<int16_t> buf(size_t(len) / 2);
  memcpy(buf.data(), pcm, buf.size() * 2);
  std::lock_guard<std::mutex> g(q.mu);
  // Tested under the queue's lock, which pairs with client_talk_stop_save clearing it under the
  // same lock. With no mixer running the buffer is discarded.
  if (t.mixer_running) q.bufs.push_back(std::move(buf));
}

void client_talk_stop_save() {
  client_talk_state &t = client_talk_get();
  std::lock_guard<std::mutex> ctl(t.save_ctl_mu);
  if (!t.saving) return;
  {
    // Taken with the queue locks so no buffer is queued after the mixer's last look.
    std::scoped_lock g(t.mic_q.mu, t.remote_q.mu);
    t.mixer_running = false;
  }
  // The queue locks are released by now because the mixer needs them to drain what is left. The
  // file is closed only after the join, or the last frames would find no file.
  if (t.mixer.joinable()) t.mixer.join();
  {
    std::lock_guard<std::mutex> g(t.save_mu);
    // The close writes what the stream still buffers.
    if (t.fp && fclose(t.fp) != 0) save_failed(t, "fclose(save file)");
    t.fp = nullptr;
  }
  std::scoped_lock g(t.mic_q.mu, t.remote_q.mu);
  t.mic_q.bufs.clear();
  t.remote_q.bufs.clear();
  t.saving = false;
}

extern "C" {

CLIENT_API int client_sdk_save_client_talk_data(handle_qk loginfd, const char *path) {
  if (path == nullptr) {
    OS_LOG_E("record_name == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  // The login is looked up just to prove the handle valid, so its reference goes back at once.
  client_obj_release(l);
  client_talk_state &t = client_talk_get();
  {
    std::lock_guard<std::mutex> g(t.mu);
    if (t.holder != loginfd) {
      OS_LOG_E("not start a talk!!!:%d", int(loginfd));
      return 0;
    }
  }
  std::lock_guard<std::mutex> ctl(t.save_ctl_mu);
  if (t.saving) {
    OS_LOG_E("has a talk record!!!");
    // A save already under way counts as success; the new path is not opened.
    return 1;
  }
  FILE *fp = os_own_file_fopen(path, "wb");
  if (fp == nullptr) {
    OS_LOG_E("fopen failed:%s", path);
    return 0;
  }
  uint8_t head[CLIENT_TALK_FILE_HEAD_LEN];
  client_talk_file_head(head);
  size_t n = fwrite(head, 1, sizeof head, fp);
  {
    std::lock_guard<std::mutex> g(t.save_mu);
    t.fp = fp;
    t.frame_no = 1;
    t.time_stamp = 0;
    t.saved = 0;
    t.save_failed = false;
    t.save_login = loginfd;
    // A short head write does not fail the call: the save starts with save_failed set, write_frame
    // drops its frames, and the login tick reports the failure.
    if (n != sizeof head) {
      OS_LOG_E("fwrite ret %d, size %d", int(n), int(sizeof head));
      save_failed(t, "fwrite(head)");
    }
  }
  t.saving = true;
  // Set before the thread exists, because a mixer that found empty queues and a cleared flag would
  // exit at once.
  t.mixer_running = true;
  try {
    t.mixer = std::thread(mix_audio_thr_func, &t);
  } catch (...) {
    OS_LOG_E("!os_thread_create(mix_audio_thr_func)");
    t.mixer_running = false;
    t.saving = false;
    std::lock_guard<std::mutex> g(t.save_mu);
    fclose(t.fp);
    t.fp = nullptr;
    return 0;
  }
  return 1;
}

// Succeeds as well when nothing is being saved. It returns after the mixer has finished and the
// file is closed, so it can block while queued audio is written.
CLIENT_API int client_sdk_stop_save_client_talk_data(handle_qk loginfd) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  client_obj_release(l);
  client_talk_stop_save();
  return 1;
}

}  // extern "C"
