// What the three upload kinds share inside the module: the objects, the
// module's lists, the data queue and the chunk reader, message delivery and
// the timer passes.
#ifndef ZOV_UPLOAD_INTERNAL_H
#define ZOV_UPLOAD_INTERNAL_H

#include <stdio.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_internal.h"
#include "client_upload.h"

#define UPLOAD_CHUNK_LEN 16384
#define UPLOAD_RETRY_TICKS 10
#define UPLOAD_SPEED_ADJUST "Upload Speed Adjust"

enum {
  UPLOAD_MSG_REQUESTED = 32,
  UPLOAD_MSG_ANSWERED = 33,
  UPLOAD_MSG_REFUSED = 34,
  UPLOAD_MSG_LINK_LOST = 35,
  UPLOAD_MSG_RESULT = 36,
  UPLOAD2_MSG_REQUESTED = 63,
  UPLOAD2_MSG_ANSWERED = 64,
  UPLOAD2_MSG_REFUSED = 65,
  UPLOAD2_MSG_LINK_LOST = 66,
  UPLOAD_MSG_OK = 69,
};

enum {
  UPLOAD_REQ_RECORD = 0x8005,
  UPLOAD_REQ_UPLOADER = 0x8006,
  UPLOAD_REQ_VS = 0x8016,
  UPLOAD_LOGIN_UPLOADER = 0x8018
};
enum { MODULE_UPLOADER = 145 };

// What an upload's sender waits on: nothing, the link to take its sends, or
// a count of the peer to free the window.
enum { UPLOAD_WAITS_NONE = 0, UPLOAD_WAITS_SEND = 1, UPLOAD_WAITS_COUNT = 2 };

// Data handed over by the data exports, taken from the front.
struct upload_queue {
  std::mutex mu;
  std::deque<std::vector<uint8_t>> blocks;
  size_t front_used = 0;  // bytes of the front block already taken
};

// len, or -1 when the block cannot be kept.
int upload_queue_push(upload_queue *q, const void *data, int len);

// The next chunk of an upload: up to UPLOAD_CHUNK_LEN bytes, and never more
// than `left`, from the file's position, or drained from the queue's blocks.
// Empty when there is nothing to send now: a file at its end never yields an
// empty chunk, since an empty push is the stop marker.
std::vector<uint8_t> upload_read_chunk(FILE *fp, upload_queue *q, uint64_t left = UINT64_MAX);
// Gives back a chunk that did not go out: to the queue's front, or the file's
// position moves back over it, so that the next chunk holds it again.
void upload_unread_chunk(FILE *fp, upload_queue *q, std::vector<uint8_t> &&chunk);

// Queued bytes that went out and that the peer has not counted yet. Once a
// chunk is in the link's queue or the sockets it is gone from the data
// queue, and a lost link drops what had not reached the peer: a new link
// goes on from any count the peer holds among these bytes.
struct upload_window {
  std::mutex mu;
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t from = 0;      // the highest count confirmed: the first byte kept
  uint64_t to = 0;        // the end of what went out
  size_t front_done = 0;  // bytes of the front chunk below `from`
  // A count came on the current link. A peer that sends none (data packages
  // of two or three attributes are allowed to) never frees the window: it
  // is not waited for, and only the last UPLOAD_WINDOW_MAX bytes sent are
  // kept, so a request made again resumes only a count among those.
  bool counted = false;
};
// The most a window keeps: what can be in flight, the link's queue (256
// packages of a chunk, 4 MiB) and the socket buffers of both ends (Linux's
// default ceilings: 4 MiB to send, 6 MiB to receive). Once the peer counts
// on the link the sender waits at it for the next count, so what cannot be
// resumed is never sent.
#define UPLOAD_WINDOW_MAX (uint64_t(16) << 20)

// Keeps a chunk that went out (before any count on the link, the oldest
// bytes past UPLOAD_WINDOW_MAX go).
void upload_window_keep(upload_window *w, std::vector<uint8_t> &&chunk);
// The peer holds `count` bytes: what lies below it is freed (never more than
// went out; a count below one confirmed before frees nothing). The link has
// counted from then on.
void upload_window_confirm(upload_window *w, uint64_t count);
// Bytes the sender may still send before the peer counts more: no bound
// before the link's first count.
uint64_t upload_window_room(upload_window *w);
// The highest count confirmed: it moves only when the peer counts more.
uint64_t upload_window_counted(upload_window *w);
// A new link goes on at `count`: false when the window does not hold it.
// Else the bytes from `count` on go back to the queue's front, in order,
// and the window starts again at `count`, with no count on the new link.
bool upload_window_resume(upload_window *w, upload_queue *q, uint64_t count);

// ---- objects --------------------------------------------------------------

// What every upload kind keeps about its link and sender.
struct upload_common : client_object {
  uint8_t module = 0;
  uint8_t module_s = MODULE_CLIENT_SDK;
  std::atomic<mslink_t *> mslink{nullptr};
  char dev_id[MP_MAX_DEVID_LEN]{};
  char dev_sup_id[MP_MAX_DEVID_LEN]{};
  char client_sup_id[MP_MAX_DEVID_LEN]{};
  char username[MP_MAX_DEVID_LEN]{};
  char password[MP_MAX_DEVID_LEN]{};
  int by_id = 0;
  char ip[MP_MAX_IP_LEN]{};
  uint16_t port = 0;
  // Opened and closed only while no sending thread runs (thread_mu).
  FILE *src_fp = nullptr;
  // Serialises the timer's work on the object with its teardown.
  std::mutex op_mu;
  std::mutex thread_mu;  // the link's hand-over and the sending thread's start
  os_thread_t thread_id = 0;
  bool thread_live = false;
  std::atomic<int> running{0};
  bool closing = false;  // under thread_mu: no sender starts any more
  // The sender met the end of its file before the announced total; the
  // upload ends with its refusal message and sends no end marker.
  std::atomic<int> source_short{0};
  bool short_told = false;  // op_mu
  std::mutex mutex;
  int retry_ticks = 0;  // timer thread only
  // A peer that holds the link open and sends nothing while the sender
  // waits on it (its sends do not go out, or a video-server upload all sent
  // waits for its results; a video-server upload also while it waits for
  // the device's answer or first data) is found by the timer: `heard`
  // counts the link's packages, and with the link's bytes moved either way
  // marks the peer's life (a peer that takes data slowly is not silent);
  // `waits_on_peer` is the sender's state. A
  // sender held at the window waits for a count, not for any package: a
  // peer that reports only progress meanwhile never frees it. Such
  // UPLOAD_RETRY_TICKS passes drop the link as lost. The marks are the
  // timer's (op_mu).
  std::atomic<uint32_t> heard{0};
  std::atomic<int> waits_on_peer{UPLOAD_WAITS_NONE};
  int watched = UPLOAD_WAITS_NONE;
  uint64_t mark_seen = 0;
  int stall_ticks = 0;
  std::unique_ptr<upload_queue> upload_data_lst;
  // With a data queue whose sent bytes can be resumed: chunks that went out
  // are kept here until the peer counts them.
  std::unique_ptr<upload_window> sent_window;
};

struct NetUpload : upload_common {
  file_info des_info{};
  uint64_t total = 0;
  char src_file[UPLOAD_PATH_LEN]{};
  std::atomic<int> pos{0};
  std::atomic<int> started{0};
  std::atomic<int> paused{0};
  std::atomic<uint64_t> file_read_size{0};
  int speed = 0;  // under mutex
  std::atomic<int> refused{0};
  int option = 0;
  std::atomic<uint64_t> server_size{0};
  char upload_id[UPLOAD_PATH_LEN]{};  // under mutex
  // The file position the next answer starts from (file_read_size then).
  std::atomic<bool> reopen_at_read_size{false};
};

struct NetUpload2 : upload_common {
  char des_file[UPLOAD_PATH_LEN]{};
  char src_file[UPLOAD_PATH_LEN]{};
  std::atomic<uint64_t> file_size{UINT64_MAX};
  std::atomic<uint64_t> read_size{0};
  std::atomic<uint64_t> up_size{0};
  int option = 0;
  std::atomic<int> no_ack_ticks{0};
  int upload_type = 0;
  char task_name[UPLOAD_PATH_LEN]{};
  std::atomic<int> failed{0};  // ended for good: never requested again
};

struct NetVsUpload : upload_common {
  int pathtype = 0;
  char path[UPLOAD_PATH_LEN]{};
  std::atomic<uint64_t> file_total_size{UINT64_MAX};
  std::atomic<uint64_t> file_read_size{0};
  int upload_type = 0;
  std::vector<uint8_t> up_param;  // the caller's record, or its text and zero
  std::atomic<int> result_total{0};
  std::set<std::string> result_hosts;  // under mutex: hosts that answered
  std::atomic<int> result_count{0};
  std::atomic<int> more_num{0};
  // Requested, and neither the first data package, a refusal nor the link's
  // loss came since: the upload waits on the device, with no sender to tell.
  std::atomic<int> awaits_device{0};
};

// ---- module ---------------------------------------------------------------

template <class T>
struct upload_list {
  std::mutex mu;
  std::vector<T *> items;
};
extern upload_list<NetUpload> &s_ls_upload_chs;
extern upload_list<NetUpload2> &s_ls_upload2;
extern upload_list<NetVsUpload> &s_ls_upload_vs;

template <class T>
void upload_list_add(upload_list<T> &l, T *obj) {
  std::lock_guard<std::mutex> g(l.mu);
  l.items.push_back(obj);
}
template <class T>
void upload_list_remove(upload_list<T> &l, T *obj) {
  std::lock_guard<std::mutex> g(l.mu);
  std::erase(l.items, obj);
}
// The list's objects, each with a reference the caller releases: the timer
// works on them after the list's lock is released.
template <class T>
std::vector<T *> upload_list_snapshot(upload_list<T> &l) {
  std::lock_guard<std::mutex> g(l.mu);
  std::vector<T *> out;
  for (T *o : l.items) {
    o->refs++;
    out.push_back(o);
  }
  return out;
}

int client_upload_notify(client_object *obj, int msg, void *data, int len);
// The live object of that kind behind a handle, with a reference; NULL with
// QK_ERROR_BAD_HANDLE for -1, unknown, freed or other kinds.
client_object *client_upload_acquire(handle_qk upfd, int type);

// Sending threads.
bool upload_thread_start(upload_common *up, os_thread_func fn);
void upload_thread_stop(upload_common *up);
// Detaches the link from the object; the caller stops it outside any lock.
mslink_t *upload_detach_link(upload_common *up);
void upload_close_file(upload_common *up);
// Takes the handle out of use (under os_main_lock); false when it already
// was, so an upload is ended once.
bool upload_begin_close(upload_common *up);
// Ends the sender, calls end (when given) while the link still stands, then
// stops the link and closes the file.
void upload_close(upload_common *up, void (*end)(upload_common *));
// Sleeps up to ms while the sender is to run.
void upload_nap(upload_common *up, int ms);
// Sends a package until it goes out or running is cleared; false then.
bool upload_send_until_out(upload_common *up, MpPackage *pkg, int retry_ms);
// What became of the next chunk of an upload.
enum class upload_push { sent, empty, build_failed, stopped, source_short };
// Takes the next chunk, at most `left` bytes, and pushes it as a data package
// until it goes out; *len is its size once sent, also when the sender was
// stopped right after. A chunk that did not go out is given back. Nothing to
// send now naps a little and never pushes an empty package, which would end
// the upload. A file that ends while `left` (known: not UINT64_MAX) bytes are
// still due sets source_short.
upload_push upload_push_chunk(upload_common *up, std::vector<uint8_t> &buf, int retry_ms, uint64_t left, size_t *len);
// Bytes still due of an upload of `total` (UINT64_MAX: not known).
inline uint64_t upload_left(uint64_t total, uint64_t sent) {
  return total == UINT64_MAX ? UINT64_MAX : total > sent ? total - sent : 0;
}
// A timer pass over an upload: after UPLOAD_RETRY_TICKS passes in which it
// waited on a peer that neither sent nor took a byte (its sender, on a
// standing link; or,
// with `awaits_answer`, the request), or whose sender stood at the window
// while no count moved it, the link is dropped, and its loss is handled as
// any other. op_mu held.
void upload_watch_stall(upload_common *up, bool awaits_answer = false);
// Ends an upload whose file came up short, once: the sender and the link are
// stopped, the file closed. op_mu held; true when the caller is to tell it.
bool upload_end_short_source(upload_common *up);
// An upload that cannot go on: its refusal message with QK_ERROR_SEND_CMD.
void upload_notify_ended(upload_common *up, int msg);
// Sends the get-resource package that accepts the peer's answer.
bool upload_accept(upload_common *up);
// Requests the object's resource: by id or by address; stores the link.
mslink_t *upload_request(upload_common *up, MpPackage *pkg);
// The request a new upload starts with, under the locks the timer and the
// link events take.
mslink_t *upload_first_request(upload_common *up, MpPackage *pkg);
// Common checks of a link event; false when it is for another link.
bool upload_link_is_current(upload_common *up, mslink_t *link, const char *text);
void upload_refusal_record(MpPackage *pkg, uint8_t out[UPLOAD_REFUSAL_LEN]);

// Kind passes of the module's timer.
void client_upload_timer_pass();
void client_upload2_timer_pass();
void client_vsupload_timer_pass();

// Object handlers.
void client_upload_on_package(NetUpload *up, MpPackage *pkg);
void client_upload_on_disconnect(NetUpload *up);
void client_upload2_on_package(NetUpload2 *up, MpPackage *pkg);
void client_upload2_on_disconnect(NetUpload2 *up);
void client_vsupload_on_package(NetVsUpload *up, MpPackage *pkg);
void client_vsupload_on_disconnect(NetVsUpload *up);

// Test seam: the period of the module's timer (1000 ms).
void client_upload_set_timer_period(int ms);

#endif
