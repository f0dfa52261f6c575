// Conversion of a download in the makers' record format to AVI through
// zovavi: the link thread queues copies of the payloads, a writer thread of
// the download cuts them into frames and hands whole frames to the library.
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "download_internal.h"
#include "realplay_save.h"

struct download_avi {
  const realplay_avi_api *api = nullptr;
  int id = -1;
  bool head_set = false;
  bool started = false;  // a key frame was seen
  frame_deliver_param frames{};

  std::mutex mu;  // download_buf, running, busy
  std::condition_variable cv;
  std::condition_variable idle_cv;  // the queue is drained
  std::deque<std::vector<uint8_t>> download_buf;
  bool running = true;
  bool busy = false;  // the writer converts a copy
  // A frame or the file's end could not be written: the rest is dropped and
  // the download is told by the link thread or the timer.
  std::atomic<bool> failed{false};
  bool closed = false;  // finished at the download's end (conv_mu)
  // The end drains the writer with conv_mu let go (the timer of every
  // download takes it); a stop meanwhile waits for it before it takes the
  // conversion (conv_mu, finish_cv).
  bool finishing = false;
  std::condition_variable finish_cv;
  bool late_logged = false;
  std::thread writer;
  NetDownload *owner = nullptr;
};

namespace {

int put_frame(intptr_t, int, const uint8_t *frame, int len, intptr_t usr) {
  download_avi *a = reinterpret_cast<download_avi *>(usr);
  stream_frame_header h;
  stream_frame_header_parse(frame, &h);
  // The file must open on a key frame; what comes before it is of no use.
  if (!a->started) {
    if (h.frame_type != 0) return 0;
    a->started = true;
  }
  if (a->failed) return 0;
  int ret = a->api->put(a->id, frame, len);
  if (ret == ZOVAVI_ERR_FRAME) {
    // Refused whole, the file as it was: one picture less, nothing broken.
    OS_LOG_E("RV_AVIPutData refused a frame of %d bytes", len);
    return 0;
  }
  if (ret != 0) {
    OS_LOG_E("RV_AVIPutData failed iret is %d", ret);
    a->failed = true;
    return 0;
  }
  a->owner->file_size += len;
  return 0;
}

void convert(download_avi *a, const std::vector<uint8_t> &copy) {
  if (a->failed) return;
  if (!a->head_set) {
    if (copy.size() < DOWNLOAD_RECORD_HEAD_LEN || !is_known_frame_type(copy.data())) {
      OS_LOG_E("record head missing, %d bytes dropped", int(copy.size()));
      return;
    }
    a->api->set_header(a->id, copy.data(), DOWNLOAD_RECORD_HEAD_LEN);
    a->head_set = true;
  }
  deliver_stream_frames(0, copy.data(), int(copy.size()), put_frame, reinterpret_cast<intptr_t>(a), &a->frames);
}

// Drains the queue until the end asks it to stop; what was queued before the
// end is still converted, so a stop right after the last data loses nothing.
void writer_thread(download_avi *a) {
  std::unique_lock<std::mutex> l(a->mu);
  for (;;) {
    a->cv.wait(l, [a] { return !a->running || !a->download_buf.empty(); });
    if (a->download_buf.empty()) break;
    std::vector<uint8_t> copy = std::move(a->download_buf.front());
    a->download_buf.pop_front();
    a->busy = true;
    l.unlock();
    convert(a, copy);
    l.lock();
    a->busy = false;
    if (a->download_buf.empty()) a->idle_cv.notify_all();
  }
}

}  // namespace

bool download_avi_available() {
  return client_realplay_avi() != nullptr;
}

int download_avi_start(NetDownload *p, const uint8_t *head, int len) {
  const realplay_avi_api *api = client_realplay_avi();
  if (api == nullptr) return 0;
  std::lock_guard<std::mutex> g(p->conv_mu);
  if (p->avi != nullptr) return 1;
  int id = api->create();
  if (id < 0) {
    OS_LOG_E("RV_AVICreatorCreate failed");
    return 0;
  }
  int ret = api->start(id, p->save_file);
  if (ret != 0) {
    OS_LOG_E("RV_AVIStartRecord(%s) failed iret is %d", p->save_file, ret);
    api->destroy(id);
    return 0;
  }
  download_avi *a = new download_avi;
  a->api = api;
  a->id = id;
  a->owner = p;
  a->frames.mode = FRAME_DELIVER_WHOLE;
  if (head != nullptr && len > 0) {
    api->set_header(id, head, len);
    a->head_set = true;
  }
  try {
    a->writer = std::thread(writer_thread, a);
  } catch (const std::system_error &) {
    OS_LOG_E("!create download_save_avi_file_thread fild!");
    api->stop(id);
    api->destroy(id);
    delete a;
    return 0;
  }
  p->avi = a;
  return 1;
}

void download_avi_queue(NetDownload *p, const uint8_t *data, int len) {
  std::lock_guard<std::mutex> g(p->conv_mu);
  download_avi *a = p->avi;
  if (a == nullptr || a->failed) return;
  if (a->closed) {
    if (!a->late_logged) OS_LOG_E("data after the download's end, %d bytes dropped", len);
    a->late_logged = true;
    return;
  }
  {
    std::lock_guard<std::mutex> q(a->mu);
    a->download_buf.emplace_back(data, data + len);
  }
  a->cv.notify_one();
}

bool download_avi_finish(NetDownload *p) {
  download_avi *a;
  {
    std::lock_guard<std::mutex> g(p->conv_mu);
    a = p->avi;
    if (a == nullptr) return true;
    if (a->closed || a->finishing) return !a->failed;
    a->finishing = true;
  }
  // Only this thread (the link's) queues, so the drained queue stays empty
  // and the writer idle through the stop.
  {
    std::unique_lock<std::mutex> l(a->mu);
    a->idle_cv.wait(l, [a] { return a->download_buf.empty() && !a->busy; });
  }
  // The index and the final headers: bytes a put left in the library's
  // buffer meet the disk only here.
  int ret = a->api->stop(a->id);
  if (ret != 0) {
    OS_LOG_E("RV_AVIStopRecord failed iret is %d", ret);
    a->failed = true;
  }
  std::lock_guard<std::mutex> g(p->conv_mu);
  a->closed = true;
  a->finishing = false;
  a->finish_cv.notify_all();
  return !a->failed;
}

bool download_avi_failed(NetDownload *p) {
  std::lock_guard<std::mutex> g(p->conv_mu);
  return p->avi != nullptr && p->avi->failed;
}

void download_avi_end(NetDownload *p) {
  download_avi *a;
  {
    std::unique_lock<std::mutex> g(p->conv_mu);
    a = p->avi;
    if (a != nullptr) a->finish_cv.wait(g, [a] { return !a->finishing; });
    p->avi = nullptr;
  }
  if (a == nullptr) return;
  {
    std::lock_guard<std::mutex> q(a->mu);
    a->running = false;
  }
  a->cv.notify_one();
  a->writer.join();
  if (!a->closed) {
    // A download stopped before its end: nobody is left to tell.
    int ret = a->api->stop(a->id);
    if (ret != 0) OS_LOG_E("RV_AVIStopRecord failed iret is %d", ret);
  }
  a->api->destroy(a->id);
  free(a->frames.v_frame_buf);
  delete a;
}
