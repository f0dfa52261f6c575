// The module: start-up, its three lists and timer, message delivery, handle
// lookups, link-event routing, the data queue and the chunk reader.
#include <string.h>

#include <algorithm>

#include "client_module_timer.h"
#include "client_modules.h"
#include "upload_internal.h"

// Never destroyed: the timer and link threads walk them until the process
// has gone, also while static objects are torn down at exit.
upload_list<NetUpload> &s_ls_upload_chs = *new upload_list<NetUpload>;
upload_list<NetUpload2> &s_ls_upload2 = *new upload_list<NetUpload2>;
upload_list<NetVsUpload> &s_ls_upload_vs = *new upload_list<NetVsUpload>;

namespace {

client_module_timer s_upload_tm(1000, "s_upload_tm");

// The three passes run one after another in the same call, so a pass that blocks holds up the two
// after it.
void client_upload_on_timer(void *) {
  client_upload_timer_pass();
  client_upload2_timer_pass();
  client_vsupload_timer_pass();
}

}  // namespace

int client_upload_startup() {
  // The lists are static objects; only the timer is made here. A repeated
  // start-up keeps the running timer.
  return s_upload_tm.start(client_upload_on_timer);
}

void client_upload_set_timer_period(int ms) {
  s_upload_tm.set_period(ms);
}

int client_upload_notify(client_object *obj, int msg, void *data, int len) {
  if (obj == nullptr) {
    OS_LOG_E("type == NULL");
    return 0;
  }
  return client_sdk_notify_object(obj, msg, data, len);
}

// On a match the reference taken by the lookup passes to the caller, who must release it; on a
// mismatch it is given back here before the error is set.
client_object *client_upload_acquire(handle_qk upfd, int type) {
  if (upfd == -1) {
    OS_LOG_E("upfd == -1");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return nullptr;
  }
  client_object *obj = client_obj_acquire(upfd);
  if (obj != nullptr && obj->head.type == type) return obj;
  // A stale handle, or one of another kind, is refused like -1.
  client_obj_release(obj);
  OS_LOG_E("upfd names no upload of kind %d", type);
  client_set_error(QK_ERROR_BAD_HANDLE);
  return nullptr;
}

// ---- link events ------------------------------------------------------------

bool upload_link_is_current(upload_common *up, mslink_t *link, const char *text) {
  // Once upload_detach_link or a new request has changed mslink, late events of the old link are
  // turned away here and never reach the upload's state.
  if (up->mslink.load() != link) {
    OS_LOG_E("%s", text);
    return false;
  }
  return true;
}

// The cast does not check the object's kind, so the caller must route by type, as for the two
// handlers below.
void client_upload_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  NetUpload *up = static_cast<NetUpload *>(obj);
  if (!upload_link_is_current(up, link, "((NetUpload*)netup)->mslink != link")) return;
  // Counted after the link check, so an old link's packages are no sign of life for
  // upload_watch_stall, and before the handler runs, whatever the package holds.
  if (event == MS_EVENT_PACKAGE) up->heard++;
  if (event == MS_EVENT_PACKAGE && pkg != nullptr)
    client_upload_on_package(up, pkg);
  else if (event == MS_EVENT_DISCONNECT)
    client_upload_on_disconnect(up);
}

void client_upload2_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  NetUpload2 *up = static_cast<NetUpload2 *>(obj);
  if (!upload_link_is_current(up, link, "((NetUpload2*)netup)->mslink != link")) return;
  if (event == MS_EVENT_PACKAGE) up->heard++;
  if (event == MS_EVENT_PACKAGE && pkg != nullptr)
    client_upload2_on_package(up, pkg);
  else if (event == MS_EVENT_DISCONNECT)
    client_upload2_on_disconnect(up);
}

void client_vsupload_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  NetVsUpload *up = static_cast<NetVsUpload *>(obj);
  if (!upload_link_is_current(up, link, "((NetVsUpload*)netup)->mslink != link")) return;
  if (event == MS_EVENT_PACKAGE) up->heard++;
  if (event == MS_EVENT_PACKAGE && pkg != nullptr)
    client_vsupload_on_package(up, pkg);
  else if (event == MS_EVENT_DISCONNECT)
    client_vsupload_on_disconnect(up);
}

// ---- data queue and chunk reader ------------------------------------------

int upload_queue_push(upload_queue *q, const void *data, int len) {
  // A length of 0 is accepted, even with null data: it queues an empty block, which the reader
  // drops without yielding a byte.
  if (q == nullptr || len < 0 || (len > 0 && data == nullptr)) return -1;
  std::vector<uint8_t> block;
  try {
    // The bytes are copied before the lock is taken, so a large block does not hold up the
    // sender's reads, and the caller may reuse its buffer on return.
    block.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    std::lock_guard<std::mutex> g(q->mu);
    q->blocks.push_back(std::move(block));
  } catch (const std::bad_alloc &) {
    OS_LOG_E("up_data == NULL");
    return -1;
  }
  return len;
}

// Small blocks are joined and large ones split. With two blocks of 10000 bytes the first chunk
// takes 10000 + 6384 and leaves front_used at 6384; the second takes the remaining 3616.
std::vector<uint8_t> upload_read_chunk(FILE *fp, upload_queue *q, uint64_t left) {
  std::vector<uint8_t> chunk;
  // A source that grew after it was sized sends what was announced, no more.
  size_t cap = left < UPLOAD_CHUNK_LEN ? size_t(left) : size_t(UPLOAD_CHUNK_LEN);
  // With nothing left to send, the empty chunk makes upload_push_chunk nap; its short-source case
  // needs left above 0.
  if (cap == 0) return chunk;
  if (fp != nullptr) {
    chunk.resize(cap);
    size_t n = fread(chunk.data(), 1, cap, fp);
    chunk.resize(n);
    return chunk;
  }
  if (q == nullptr) {
    OS_LOG_E("data_lst == NULL");
    return chunk;
  }
  std::lock_guard<std::mutex> g(q->mu);
  while (!q->blocks.empty() && chunk.size() < cap) {
    std::vector<uint8_t> &b = q->blocks.front();
    size_t left_in_block = b.size() - q->front_used;
    size_t n = std::min(left_in_block, cap - chunk.size());
    chunk.insert(chunk.end(), b.begin() + long(q->front_used), b.begin() + long(q->front_used + n));
    q->front_used += n;
    // An empty block also meets this test at once and is popped, so it cannot stall the loop.
    if (q->front_used == b.size()) {
      q->blocks.pop_front();
      q->front_used = 0;
    }
  }
  return chunk;
}

// The chunk must be the last one taken from this source: the file only steps back by its size, and
// the queue puts it ahead of whatever is in front now.
void upload_unread_chunk(FILE *fp, upload_queue *q, std::vector<uint8_t> &&chunk) {
  if (chunk.empty()) return;
  if (fp != nullptr) {
    if (fseeko(fp, -off_t(chunk.size()), SEEK_CUR) != 0) OS_LOG_E("fseeko(src_fp, -chunk) != 0");
    return;
  }
  if (q == nullptr) return;
  std::lock_guard<std::mutex> g(q->mu);
  // front_used applies to whichever block is in front, so the part already taken is cut off first.
  // Otherwise it would skip bytes of the returned chunk, and the old front would be sent again
  // from its start.
  if (!q->blocks.empty() && q->front_used > 0) {
    std::vector<uint8_t> &b = q->blocks.front();
    b.erase(b.begin(), b.begin() + long(q->front_used));
    q->front_used = 0;
  }
  q->blocks.push_front(std::move(chunk));
}

// ---- window of sent, uncounted queued bytes --------------------------------

namespace {

void window_free_below(upload_window *w, uint64_t upto);

}  // namespace

void upload_window_keep(upload_window *w, std::vector<uint8_t> &&chunk) {
  if (w == nullptr || chunk.empty()) return;
  std::lock_guard<std::mutex> g(w->mu);
  // The size is added before the move, which leaves the chunk empty.
  w->to += chunk.size();
  w->chunks.push_back(std::move(chunk));
  // Nothing is waited for on a link that does not count: the oldest bytes
  // go, and a resume below them ends the upload rather than leave a gap.
  if (!w->counted && w->to - w->from > UPLOAD_WINDOW_MAX) window_free_below(w, w->to - UPLOAD_WINDOW_MAX);
}

namespace {

// The caller holds w->mu and must keep upto at or below w->to, or the loop would reach for the
// front of an empty deque. With two full chunks, from at 0 and upto 20000, the first chunk is
// popped and front_done becomes 3616 in the second.
void window_free_below(upload_window *w, uint64_t upto) {
  while (w->from < upto) {
    std::vector<uint8_t> &front = w->chunks.front();
    uint64_t n = std::min<uint64_t>(front.size() - w->front_done, upto - w->from);
    w->front_done += size_t(n);
    w->from += n;
    if (w->front_done == front.size()) {
      w->chunks.pop_front();
      w->front_done = 0;
    }
  }
}

void window_confirm_locked(upload_window *w, uint64_t count) {
  window_free_below(w, std::min(count, w->to));
}

}  // namespace

void upload_window_confirm(upload_window *w, uint64_t count) {
  if (w == nullptr) return;
  std::lock_guard<std::mutex> g(w->mu);
  window_confirm_locked(w, count);
  // Set even when the count frees nothing; from here on the window limits the sender and
  // upload_window_keep no longer discards old bytes.
  w->counted = true;
}

uint64_t upload_window_room(upload_window *w) {
  if (w == nullptr) return UINT64_MAX;
  std::lock_guard<std::mutex> g(w->mu);
  if (!w->counted) return UINT64_MAX;
  uint64_t kept = w->to - w->from;
  // The test keeps the unsigned subtraction from wrapping: 16770000 kept bytes leave room for
  // 7216, and a full window leaves 0.
  return kept < UPLOAD_WINDOW_MAX ? UPLOAD_WINDOW_MAX - kept : 0;
}

uint64_t upload_window_counted(upload_window *w) {
  if (w == nullptr) return 0;
  std::lock_guard<std::mutex> g(w->mu);
  return w->from;
}

// Takes the window's lock and then, through upload_unread_chunk, the queue's; code that needs both
// must keep this order.
bool upload_window_resume(upload_window *w, upload_queue *q, uint64_t count) {
  if (w == nullptr || q == nullptr) return false;
  std::lock_guard<std::mutex> g(w->mu);
  // Both ends are allowed: a count equal to from gives back all that is kept, one equal to to
  // gives back nothing.
  if (count < w->from || count > w->to) return false;
  window_confirm_locked(w, count);
  // Given back from the last chunk to the first, each in front of the one
  // after it, so the queue holds them in the order they were taken.
  while (!w->chunks.empty()) {
    std::vector<uint8_t> chunk = std::move(w->chunks.back());
    w->chunks.pop_back();
    // Only the front chunk can be partly confirmed, and it is the last one reached here. With two
    // full chunks and a count of 20000, its first 3616 bytes are cut and 12768 go back to the
    // queue.
    if (w->chunks.empty() && w->front_done > 0) chunk.erase(chunk.begin(), chunk.begin() + long(w->front_done));
    upload_unread_chunk(nullptr, q, std::move(chunk));
  }
  w->front_done = 0;
  // from already equals count, so the window is empty, and bytes sent again are counted from the
  // same offset.
  w->to = count;
  w->counted = false;
  return true;
}

// ---- data exports -----------------------------------------------------------

extern "C" {

CLIENT_API int client_sdk_upload_data(handle_qk upfd, const void *data, int len) {
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_UPLOAD));
  if (r.obj == nullptr) return -1;
  NetUpload *up = static_cast<NetUpload *>(r.obj);
  if (!up->upload_data_lst) {
    OS_LOG_E("netup->upload_data_lst == NULL");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return -1;
  }
  if (upload_queue_push(up->upload_data_lst.get(), data, len) < 0) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return -1;
  }
  return len;
}

CLIENT_API int client_sdk_upload2_data(handle_qk upfd, const void *data, int len) {
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_UPLOAD2));
  if (r.obj == nullptr) return -1;
  // Checked after the handle, so a bad handle still returns -1, while null data or a length of 0
  // or less returns 0 and queues nothing.
  if (data == nullptr || len <= 0) {
    OS_LOG_E("data == NULL ||size == 0");
    return 0;
  }
  NetUpload2 *up = static_cast<NetUpload2 *>(r.obj);
  if (!up->upload_data_lst) {
    OS_LOG_E("netup->upload_data_lst == NULL");
    return -1;
  }
  return upload_queue_push(up->upload_data_lst.get(), data, len);
}

CLIENT_API int client_sdk_vs_upload_data(handle_qk upfd, const void *data, int len) {
  // A handle of -1 returns 0 here, but other bad handles return -1 below; a caller has to read the
  // error to tell this 0 from an accepted empty block.
  if (upfd == -1) {
    OS_LOG_E("upfd == -1");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_VS_UPLOAD));
  if (r.obj == nullptr) return -1;
  NetVsUpload *up = static_cast<NetVsUpload *>(r.obj);
  if (!up->upload_data_lst || upload_queue_push(up->upload_data_lst.get(), data, len) < 0) {
    OS_LOG_E("netup->upload_data_lst == NULL");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return -1;
  }
  return len;
}

}  // extern "C"
