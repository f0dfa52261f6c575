// Sending frames, and the door commands that wait for the controller's
// answer.
#include <cstring>

#include "gt_internal.h"

namespace {

// The host whose socket a UDP host sends through: itself when it opened
// one, else the host on the same local port that did. Called with the list
// lock held.
door_host_gt *udp_socket_owner(door_host_gt *h) {
  if (h->udp_client != nullptr) return h;
  door_host_gt *owner = nullptr;
  for (adt_dlist_node_t *n = adt_dlist_head(s_ls_door_hosts); n != nullptr; n = adt_dlist_next(n)) {
    auto *other = *static_cast<door_host_gt **>(adt_dlist_getdata(n));
    if (other != nullptr && other != h && other->udp_client != nullptr &&
        other->host.local_port == h->host.local_port && strcmp(other->host.ip, h->host.ip) != 0) {
      owner = other;
      break;
    }
  }
  return owner;
}

int send_udp(door_host_gt *h, const unsigned char *frame, int len, int door) {
  int sent = -1;
  if (s_ls_door_hosts != nullptr) {
    adt_dlist_lock(s_ls_door_hosts);
    door_host_gt *owner = udp_socket_owner(h);
    if (owner != nullptr) {
      os_mutex_lock(&owner->link_mutex);
      if (owner->udp_client != nullptr) {
        sent = os_udp_client_send(owner->udp_client, frame, len, h->host.ip, h->host.port & 0xFFFF);
      }
      os_mutex_unlock(&owner->link_mutex);
    }
    adt_dlist_unlock(s_ls_door_hosts);
  }
  if (sent == -1) {
    OS_LOG_E("send open cmd err ip:%s port:%d door:%d", h->host.ip, h->host.port, door);
    return 0;
  }
  return 1;
}

int send_tcp(door_host_gt *h, const unsigned char *frame, int len, int door) {
  os_mutex_lock(&h->link_mutex);
  os_tcp_client_t *client = h->tcp_client;
  int sent = client != nullptr ? os_tcp_client_send(client, frame, len) : -1;
  os_mutex_unlock(&h->link_mutex);
  if (sent == len) return 1;
  os_mutex_lock(&h->tmr_mutex);
  // Only the link that failed is dropped: the login thread may already
  // have replaced it.
  if (client != nullptr && client == h->tcp_client) gt_logout(h);
  os_mutex_unlock(&h->tmr_mutex);
  OS_LOG_E("send open cmd err ip:%s door:%d", h->host.ip, door);
  return 0;
}

int door_is_valid(door_host *host, int door_no, const char *null_text, const char *range_text) {
  if (host == nullptr) {
    OS_LOG_E("%s", null_text);
    return 0;
  }
  if (door_no < 0 || door_no >= GT_DOOR_NUM) {
    OS_LOG_E(range_text, door_no);
    return 0;
  }
  return 1;
}

// Answers in a row carrying their command's sequence number after which the
// controller counts as one that echoes it. One that does not echo it matches
// by chance at most once in a row, as the sequence moves on with every
// command.
const int kEchoLearnt = 3;

// A slot for a new command: a free one, else the oldest entry nobody waits
// on; -1 when every slot has a waiter. Called with tmr_mutex held.
int take_wait_slot(door_host_gt *h, int64_t now) {
  int victim = -1;
  for (int i = 0; i < GT_CMD_WAITS; ++i) {
    gt_cmd_wait &w = h->cmd_waits[i];
    if (w.state != GT_WAIT_WAITING && now >= w.forget_ms) w.state = GT_WAIT_FREE;
    if (w.state == GT_WAIT_FREE) return i;
    if (w.state != GT_WAIT_WAITING && (victim < 0 || w.order < h->cmd_waits[victim].order)) victim = i;
  }
  return victim;
}

// The command an answer belongs to, or nullptr when it answers none that
// waits (a repeat, or one for a command given up long ago). The sequence
// number decides where the controller echoes it; otherwise answers are
// taken in the order of their commands, a given-up one first, since an
// answer that comes late still comes before the next one's.
gt_cmd_wait *match_answer(door_host_gt *h, unsigned char command, int d, unsigned char seq, int64_t now) {
  gt_cmd_wait *oldest = nullptr;
  bool repeat = false;
  const bool udp = h->host.pro_type == DOOR_HOST_PRO_UDP;
  for (gt_cmd_wait &w : h->cmd_waits) {
    if (w.state != GT_WAIT_WAITING && now >= w.forget_ms) w.state = GT_WAIT_FREE;
    if (w.state == GT_WAIT_FREE || w.command != command || w.door != d) continue;
    // An answer never crosses from one TCP link to the next.
    if (!udp && w.link != h->session_link) continue;
    if (w.result != -1) {
      repeat = repeat || w.seq == seq;
      continue;
    }
    if (w.seq == seq) {
      if (h->echo_run < kEchoLearnt) h->echo_run += 1;
      return &w;
    }
    if (oldest == nullptr || w.order < oldest->order) oldest = &w;
  }
  if (h->echo_run >= kEchoLearnt) {
    OS_LOG_E("door: %d answer %c (sequence %d) from %s %s, dropped", d - 1, command, seq, h->host.ip,
             repeat ? "repeats one already taken" : "answers no command sent");
    return nullptr;
  }
  h->echo_run = 0;
  if (oldest == nullptr)
    OS_LOG_E("door: %d answer %c from %s answers no waiting command, dropped", d - 1, command, h->host.ip);
  return oldest;
}

const char *command_name(unsigned char command) {
  switch (command) {
    case FRAME_COMMAND_OPEN_DOOR:
      return "OPEN";
    case FRAME_COMMAND_KEEP_OPEN_DOOR:
      return "KEEP_OPEN";
    case FRAME_COMMAND_CLOSE_DOOR:
      return "CLOSE";
    default:
      return "LOCK_OR_UNLOCK";
  }
}

// What the controller did, applied unless the answer of a command sent
// later changed that state already. Called with tmr_mutex held.
void apply_done(door_host_gt *h, const gt_cmd_wait &w) {
  const int i = w.door - 1;
  door_state &door = h->host.doors[i];
  if (w.command == FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR) {
    if (w.order < h->lock_order[i]) return;
    h->lock_order[i] = w.order;
    gt_set_door(h, i, gt_load(door.door_status), w.data == 1 ? 1 : 0);
  } else {
    if (w.order < h->door_order[i]) return;
    h->door_order[i] = w.order;
    gt_set_door(h, i, w.command == FRAME_COMMAND_CLOSE_DOOR ? 0 : 1, gt_load(door.lock_status));
  }
}

// Waits for the answer to the command in slot i; the command byte, or 0.
int wait_answer(door_host_gt *h, int i, int command, int d) {
  gt_cmd_wait &w = h->cmd_waits[i];
  for (int n = 0; n < 11; ++n) {
    os_mutex_lock(&h->tmr_mutex);
    int32_t r = w.result;
    if (r != -1) {
      w.state = GT_WAIT_ENDED;
      w.forget_ms = os_time_ms() + g_gt_timing.late_answer_ms.load();
    }
    os_mutex_unlock(&h->tmr_mutex);
    if (r == command) {
      OS_LOG_I("cmd ok");
      return 1;
    }
    if (r != -1) return 0;
    os_sleep(g_gt_timing.cmd_poll_ms.load());
  }
  os_mutex_lock(&h->tmr_mutex);
  // Its answer may still come; until it is forgotten, the answer is taken
  // as this command's and not as that of a later one.
  w.state = GT_WAIT_ENDED;
  w.forget_ms = os_time_ms() + g_gt_timing.late_answer_ms.load();
  int32_t r = w.result;
  os_mutex_unlock(&h->tmr_mutex);
  if (r == command) return 1;
  if (r == -1) log_debug_ex(3, __FILE__, __LINE__, "control door(%s %d) cmd(%x) time out", h->host.ip, d - 1, command);
  return 0;
}

// A command completes only with its own answer: the same command and door,
// and its sequence number where the controller echoes it. Nothing is kept
// for a command that does not go out, so no later answer applies it.
int gt_send_and_wait(door_host_gt *h, int d, int command, int data) {
  if (gt_load(h->host.online) != 1) {
    OS_LOG_E("!door_host_is_login(%s)", h->host.ip);
    return 0;
  }
  if (command != FRAME_COMMAND_OPEN_DOOR && command != FRAME_COMMAND_KEEP_OPEN_DOOR &&
      command != FRAME_COMMAND_CLOSE_DOOR && command != FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR) {
    OS_LOG_E("cmd:%x is unknow", command);
    return 0;
  }
  gt_store(h->host.doors[d - 1].cmd_result, -1);
  // Stored before the send: the answer may come before the send returns.
  os_mutex_lock(&h->tmr_mutex);
  int i = take_wait_slot(h, os_time_ms());
  unsigned char seq = 0;
  if (i >= 0) {
    seq = static_cast<unsigned char>(h->cmd_seq++ % 100);
    gt_cmd_wait &w = h->cmd_waits[i];
    w.state = GT_WAIT_WAITING;
    w.command = static_cast<unsigned char>(command);
    w.data = static_cast<unsigned char>(data);
    w.seq = seq;
    w.door = d;
    w.link = h->link_gen.load();
    w.order = ++h->cmd_order;
    w.result = -1;
    w.forget_ms = 0;
  }
  os_mutex_unlock(&h->tmr_mutex);
  if (i < 0) {
    OS_LOG_E("%d commands of %s wait for answers, cmd:%x refused", GT_CMD_WAITS, h->host.ip, command);
    return 0;
  }
  const unsigned char byte = static_cast<unsigned char>(data);
  if (!build_and_send_cmd_package_data(h, command, &byte, 1, d, seq)) {
    os_mutex_lock(&h->tmr_mutex);
    h->cmd_waits[i].state = GT_WAIT_FREE;
    os_mutex_unlock(&h->tmr_mutex);
    OS_LOG_E("!build_and_send_cmd_package_data ");
    return 0;
  }
  return wait_answer(h, i, command, d);
}

int set_lock_cmd_and_send(door_host *host, int door_no, int lock, const char *range_text) {
  if (!door_is_valid(host, door_no, "door_host_door_close host == NULL", range_text)) return 0;
  return gt_send_and_wait(reinterpret_cast<door_host_gt *>(host), door_no + 1, FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR,
                          lock ? 1 : 0);
}

}  // namespace

void gt_door_answer(door_host_gt *h, unsigned char command, int d, unsigned char result, unsigned char seq) {
  const char *name = command_name(command);
  if (result != GT_REPLY_DONE && result != GT_REPLY_REFUSED) {
    if (command == FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR) {
      OS_LOG_E("LOCK_DOOR or UNLOCK_DOOR execution result not identified");
    } else {
      OS_LOG_E("%s_DOOR execution result not identified", name);
    }
    return;
  }
  os_mutex_lock(&h->tmr_mutex);
  const int64_t now = os_time_ms();
  gt_cmd_wait *w = match_answer(h, command, d, seq, now);
  if (w != nullptr) {
    const int32_t r = result == GT_REPLY_DONE ? int32_t{command} : int32_t{GT_CMD_FAILED};
    if (r == command) apply_done(h, *w);
    if (w->state == GT_WAIT_WAITING) {
      w->result = r;
      gt_store(h->host.doors[d - 1].cmd_result, r);
    } else {
      // Given up: nobody waits, but the state is what the controller did.
      w->result = r;
      w->forget_ms = now + g_gt_timing.late_answer_ms.load();
      OS_LOG_E("door: %d %s answered late by %s", d - 1, name, h->host.ip);
    }
    if (r == command) {
      OS_LOG_I("door: %d %s%sSUCC", d - 1, name, command == FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR ? "_DOOR " : " ");
    } else {
      OS_LOG_E("door: %d %s%sFAILD", d - 1, name, command == FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR ? "_DOOR " : " ");
    }
  }
  os_mutex_unlock(&h->tmr_mutex);
}

int build_and_send_cmd_package_data(door_host_gt *h, int command, const unsigned char *data, int n, int door, int seq) {
  if (h == nullptr || data == nullptr) {
    OS_LOG_E("build_and_send_cmd_package_data host_gt == NULL || data == NULL");
    return 0;
  }
  unsigned char frame[GT_FRAME_MAX_SIZE];
  int len = build_cmd_package_data(frame, command, door, data, n, seq);
  if (len == 0) {
    OS_LOG_E("open door build package err door_addr:%c", door);
    return 0;
  }
  return h->host.pro_type == DOOR_HOST_PRO_UDP ? send_udp(h, frame, len, door) : send_tcp(h, frame, len, door);
}

int gt_door_open(door_host *host, int door_no, int time) {
  (void)time;
  if (!door_is_valid(host, door_no, "door_host_door_open host == NULL", "door_open door_no %d is wrong")) return 0;
  return gt_send_and_wait(reinterpret_cast<door_host_gt *>(host), door_no + 1, FRAME_COMMAND_OPEN_DOOR, door_no + 1);
}

int gt_door_close(door_host *host, int door_no) {
  if (!door_is_valid(host, door_no, "door_host_door_close host == NULL", "door_close door_no %d is wrong")) return 0;
  return gt_send_and_wait(reinterpret_cast<door_host_gt *>(host), door_no + 1, FRAME_COMMAND_CLOSE_DOOR, door_no + 1);
}

int gt_door_keepopen(door_host *host, int door_no) {
  if (!door_is_valid(host, door_no, "door_host_door_close host == NULL", "keepopen door_no %d is wrong")) return 0;
  return gt_send_and_wait(reinterpret_cast<door_host_gt *>(host), door_no + 1, FRAME_COMMAND_KEEP_OPEN_DOOR,
                          door_no + 1);
}

int gt_door_lock(door_host *host, int door_no) {
  return set_lock_cmd_and_send(host, door_no, 1, "lock door_no %d is wrong");
}

int gt_door_unlock(door_host *host, int door_no) {
  return set_lock_cmd_and_send(host, door_no, 0, "unlock door_no %d is wrong");
}
