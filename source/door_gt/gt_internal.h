// State and functions shared by the GT plugin's source files.
#ifndef GT_INTERNAL_H
#define GT_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "door_host.h"
#include "zovos.h"

#define MAX_DOORCTRL_NUM 128
#define GT_DOOR_NUM 4
#define GT_FRAME_HEADER_SIZE 7
#define GT_FRAME_MAX_SIZE 1024
#define DATA_BUF_MAX_SIZE 4096
#define PACKET_LIST_MAX_SIZE 50000
// Socket receive buffer of a UDP link (the system may grant less).
#define GT_UDP_RECV_BUF_SIZE (4 << 20)
#define GT_HOST_TYPE 12

enum gt_frame_command : unsigned char {
  FRAME_COMMAND_OPEN_DOOR = ',',
  FRAME_COMMAND_KEEP_OPEN_DOOR = '-',
  FRAME_COMMAND_CLOSE_DOOR = '.',
  FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR = '/',
  FRAME_COMMAND_CONTROL_STATUS = 'V',
  FRAME_COMMAND_SWIPING_CARD_EVENT = 'S',
  FRAME_COMMAND_ALARM_EVENT = 'T',
  FRAME_COMMAND_R = 'R',
};

enum { GT_REPLY_DONE = 0x06, GT_REPLY_REFUSED = 0x15, GT_CMD_FAILED = 0xFF };

// A door command sent to the controller, kept until its answer came or
// could no longer come. Under the host's tmr_mutex.
// ENDED: nobody waits any more; result tells whether the answer came.
enum { GT_WAIT_FREE, GT_WAIT_WAITING, GT_WAIT_ENDED };
struct gt_cmd_wait {
  int32_t state;
  unsigned char command;
  unsigned char data;
  unsigned char seq;
  int32_t door;  // door byte, from 1
  uint32_t link;
  // Send order on the host: an answer changes a door's state only when no
  // later command's answer changed it already.
  uint64_t order;
  // -1 until answered, then the command (done) or GT_CMD_FAILED.
  int32_t result;
  // Without the sequence echo: an answer that came while this command
  // waited but may as well be that of an older command still unanswered
  // (its result as `result` would hold it, else -1), and that command's data
  // byte and order. A second answer shows that both came.
  int32_t held;
  unsigned char held_data;
  uint64_t held_order;
  // When a given-up or answered entry is forgotten.
  int64_t forget_ms;
};
#define GT_CMD_WAITS 32

// Receive buffer that cuts a byte stream into frames. Positions are offsets
// into `buffer`; -1 means none.
struct tcp_data_session {
  unsigned char buffer[2 * DATA_BUF_MAX_SIZE];
  int frame_start;
  int frame_search;
  int frame_end;
  int cur_recv_len;
};

// Receives each sound frame's header and data (without check and end byte).
typedef void (*gt_frame_sink)(void *ctx, const unsigned char *frame, int len);

void tcp_data_session_reset(tcp_data_session *s);
// Appends bytes of a stream and hands every whole, sound frame to `sink` in
// order. Bytes that fail the frame check are skipped one start byte at a
// time, and a frame whose length claims bytes that have not come yet is
// given up as soon as a later frame checks out.
void gt_session_feed(tcp_data_session *s, const unsigned char *data, int count, gt_frame_sink sink, void *ctx);
// The same for one datagram, parsed on its own: the session starts empty and
// whatever is left at the datagram's end is dropped.
void gt_session_feed_datagram(tcp_data_session *s, const unsigned char *data, int count, gt_frame_sink sink, void *ctx);
// Builds a frame into out (at least GT_FRAME_MAX_SIZE bytes); its length,
// or 0 when the arguments are wrong or the data too long.
// seq -1: any sequence number.
int build_cmd_package_data(unsigned char *out, int command, int door, const unsigned char *data, int n, int seq = -1);

struct door_host_gt {
  door_host host;
  // Read by other hosts' threads while sharing sockets, so atomic; changed
  // under link_mutex.
  std::atomic<os_tcp_client_t *> tcp_client;
  std::atomic<os_udp_client_t *> udp_client;
  std::atomic<int32_t> udp_open;
  int32_t host_index;
  std::atomic<int32_t> parse_state;
  os_thread_t parse_thread;
  adt_dlist_node_t *login_node;
  tcp_data_session session;
  // Counts the TCP links made. Bytes are queued with the link they came
  // from; the parse thread empties `session` when the link changes, so that
  // bytes of a dropped link are never joined to those of the next.
  std::atomic<uint32_t> link_gen;
  uint32_t session_link;
  adt_dlist_t *ls_data_packet;
  os_timer_t *tmr_check_heart_beat;
  // os_mutex_t carries no alignment of its own, but the lock inside needs it.
  alignas(alignof(std::max_align_t)) os_mutex_t tmr_mutex;
  int32_t heart_beat_count;
  // 1 from the TCP connect callback until the link is dropped; under
  // tmr_mutex.
  int32_t link_up;
  // Door commands awaiting their answers, and what tells answers apart
  // (gt_command.cpp); under tmr_mutex.
  gt_cmd_wait cmd_waits[GT_CMD_WAITS];
  uint64_t cmd_order;
  uint32_t cmd_seq;
  // Answers in a row that carried their command's sequence number, and,
  // once that shows a controller that echoes it, answers in a row that
  // carried none of a command still unanswered.
  int32_t echo_run;
  int32_t echo_miss;
  // Commands forgotten while still owed their answer, per door and command
  // byte (',' '-' '.' '/' from 0), and the TCP link they went out on: the
  // next answers of their kind may be theirs, coming late.
  uint32_t owed_forgotten[GT_DOOR_NUM][4];
  uint32_t owed_link[GT_DOOR_NUM][4];
  uint64_t door_order[GT_DOOR_NUM];
  uint64_t lock_order[GT_DOOR_NUM];
  // Records in a row the door module could not keep (left with the
  // controller); the parse thread's own.
  uint64_t unkept;
  // Guards the link handles while a frame is sent through them, so that the
  // login thread never frees a client under a sender. Taken after the list
  // lock, never together with tmr_mutex.
  alignas(alignof(std::max_align_t)) os_mutex_t link_mutex;
};

struct data_packet {
  unsigned char *data;
  int32_t len;
  door_host_gt *udata;
  // 1 for a UDP datagram, parsed on its own.
  int32_t datagram;
  // The host's link_gen when a TCP read took the bytes.
  uint32_t link;
};

// Waits and periods; tests shorten them. A host keeps the heartbeat period
// it was created with.
struct gt_timing {
  std::atomic<int> login_pass_ms{2000};
  std::atomic<int> heart_beat_ms{1000};
  std::atomic<int> cmd_poll_ms{100};
  // How long after its wait ended a command's answer still counts as its
  // own (and a second answer to it as a repeat).
  std::atomic<int> late_answer_ms{10000};
  // Heartbeat ticks without any datagram after which a UDP host counts as
  // offline (as TCP hosts without a status record).
  std::atomic<int> udp_silent_ticks{30};
  // Leaves the passes to whoever calls gt_login_pass.
  std::atomic<bool> login_thread_paused{false};
};
extern gt_timing g_gt_timing;

// Shared fields that the door module reads without a lock.
inline void gt_store(int32_t &field, int32_t v) {
  std::atomic_ref<int32_t>(field).store(v);
}
inline int32_t gt_load(int32_t &field) {
  return std::atomic_ref<int32_t>(field).load();
}

// Sets door i's states and their combined status.
inline void gt_set_door(door_host_gt *h, int i, int32_t door_status, int32_t lock_status) {
  door_state &d = h->host.doors[i];
  gt_store(d.door_status, door_status);
  gt_store(d.lock_status, lock_status);
  gt_store(d.status, door_host_combined_status(door_status, lock_status));
}

// gt_host.cpp
int gt_init_lib();
door_host *gt_create_host();
extern adt_dlist_t *s_ls_door_hosts;

// gt_host.cpp: stops the login thread and every host's threads, timer and
// links (hosts stay allocated); for the end of the process.
void gt_shutdown();

// gt_link.cpp
void *host_login_thr(void *arg);
// Makes the login thread end after its current pass.
void gt_login_thread_stop();
// Closes the host's links, destroys its timer and joins its parse thread.
void gt_stop_host_threads(door_host_gt *h);
// One pass of the login thread over the queued hosts.
void gt_login_pass();
void *thread_parse_data_packet(void *arg);
void on_timer_func(void *arg);
int gt_logout(door_host_gt *h);
void gt_release_links(door_host_gt *h);
void gt_udp_release_sharers(door_host_gt *owner);

// gt_command.cpp
int build_and_send_cmd_package_data(door_host_gt *h, int command, const unsigned char *data, int n, int door,
                                    int seq = -1);
// An answer (',' '-' '.' '/') for door byte d with its result byte and the
// frame's sequence number.
void gt_door_answer(door_host_gt *h, unsigned char command, int d, unsigned char result, unsigned char seq);
int gt_door_open(door_host *host, int door_no, int time);
int gt_door_close(door_host *host, int door_no);
int gt_door_keepopen(door_host *host, int door_no);
int gt_door_lock(door_host *host, int door_no);
int gt_door_unlock(door_host *host, int door_no);

// gt_dispatch.cpp
// Feeds received bytes to the host's session: a datagram on its own, TCP
// bytes after those of the same link.
void gt_feed_session(door_host_gt *h, const unsigned char *data, int count, bool datagram = false, uint32_t link = 0);
void gt_dispatch_tcp(door_host_gt *h, const unsigned char *frame, int len);
void gt_dispatch_udp(door_host_gt *h, const unsigned char *frame, int len);
int gt_event_code(int ev_type);

#endif
