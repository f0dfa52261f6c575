// Sending frames, and the door commands that wait for the controller's
// answer.
#include <cstdint>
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
    OS_LOG_COUNT_E("send open cmd err ip:%s port:%d door:%d", h->host.ip, h->host.port, door);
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
  OS_LOG_COUNT_E("send open cmd err ip:%s door:%d", h->host.ip, door);
  return 0;
}

// The door commands a client asks for; each has its refusal lines counted
// apart, so that a count line stands for refusals of its own command only.
enum class Asked { open, close, keepopen, lock, unlock };

// A client may repeat a refused command at will: its lines are counted.
template <Asked>
int door_is_valid(door_host *host, int door_no, const char *null_text, const char *range_text) {
  if (host == nullptr) {
    OS_LOG_COUNT_E("%s", null_text);
    return 0;
  }
  if (door_no < 0 || door_no >= GT_DOOR_NUM) {
    OS_LOG_COUNT_E(range_text, door_no);
    return 0;
  }
  return 1;
}

// Answers in a row carrying their command's sequence number after which the
// controller counts as one that echoes it. One that does not echo it matches
// by chance at most once in a row, as the sequence moves on with every
// command.
const int kEchoLearnt = 3;

// Beyond this many, the oldest commands forgotten unanswered on a door are
// taken as never answered: a controller that drops answers for good would
// otherwise cost every later command of their kind.
const uint32_t kOwedForgottenMax = GT_CMD_WAITS;

// Frees an entry nobody waits on. One still owed its answer is counted, so
// that its answer, should it still come, is known for a late one and never
// completes a later command. Called with tmr_mutex held.
void forget_wait(door_host_gt *h, gt_cmd_wait &w) {
  const bool udp = h->host.pro_type == DOOR_HOST_PRO_UDP;
  // The answer of a command sent on an earlier TCP link never comes.
  if (w.state == GT_WAIT_ENDED && w.result == -1 && (udp || w.link == h->link_gen.load())) {
    const int k = w.command - FRAME_COMMAND_OPEN_DOOR;
    uint32_t &count = h->owed_forgotten[w.door - 1][k];
    if (h->owed_link[w.door - 1][k] != w.link) {
      h->owed_link[w.door - 1][k] = w.link;
      count = 0;
    }
    if (count < kOwedForgottenMax) count += 1;
  }
  w.state = GT_WAIT_FREE;
}

// Whether an answer of `command` for door byte d may be that of a command
// forgotten while owed it; that command is then owed nothing more. Called
// with tmr_mutex held.
bool take_forgotten(door_host_gt *h, unsigned char command, int d) {
  const int k = command - FRAME_COMMAND_OPEN_DOOR;
  uint32_t &count = h->owed_forgotten[d - 1][k];
  if (count == 0 || (h->host.pro_type != DOOR_HOST_PRO_UDP && h->owed_link[d - 1][k] != h->session_link)) return false;
  count -= 1;
  return true;
}

// A slot for a new command: a free one, else the oldest entry nobody waits
// on; -1 when every slot has a waiter. Called with tmr_mutex held.
int take_wait_slot(door_host_gt *h, int64_t now) {
  int victim = -1;
  for (int i = 0; i < GT_CMD_WAITS; ++i) {
    gt_cmd_wait &w = h->cmd_waits[i];
    if (w.state != GT_WAIT_WAITING && w.state != GT_WAIT_FREE && now >= w.forget_ms) forget_wait(h, w);
    if (w.state == GT_WAIT_FREE) return i;
    if (w.state != GT_WAIT_WAITING && (victim < 0 || w.order < h->cmd_waits[victim].order)) victim = i;
  }
  if (victim >= 0) forget_wait(h, h->cmd_waits[victim]);
  return victim;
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

// The state a command carried out leaves: the lock state for '/', else the
// door state.
int32_t effect_of(unsigned char command, unsigned char data) {
  if (command == FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR) return data == 1 ? 1 : 0;
  return command == FRAME_COMMAND_CLOSE_DOOR ? 0 : 1;
}

// Sets the state that commands of this kind change on door i, unless the
// answer of a command sent after `order` set it already: answers that
// arrive out of order leave the state of the last command carried out.
// Called with tmr_mutex held.
void set_state(door_host_gt *h, unsigned char command, int i, int32_t value, uint64_t order) {
  door_state &door = h->host.doors[i];
  const bool lock = command == FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR;
  uint64_t &last = lock ? h->lock_order[i] : h->door_order[i];
  if (order < last) return;
  last = order;
  if (lock) {
    gt_set_door(h, i, gt_load(door.door_status), value);
  } else {
    gt_set_door(h, i, value, gt_load(door.lock_status));
  }
}

// What the controller did. Called with tmr_mutex held.
void apply_done(door_host_gt *h, const gt_cmd_wait &w) {
  set_state(h, w.command, w.door - 1, effect_of(w.command, w.data), w.order);
}

// A done answer that may be that of any of `n` commands of one kind on one
// door: the state is set only where each of them leaves the same one, and
// is unknown (-1) where they differ; no command's own state is taken from
// such an answer. Called with tmr_mutex held.
void apply_either(door_host_gt *h, const gt_cmd_wait *const *cands, int n) {
  const unsigned char command = cands[0]->command;
  const int i = cands[0]->door - 1;
  door_state &door = h->host.doors[i];
  const bool lock = command == FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR;
  const uint64_t last = lock ? h->lock_order[i] : h->door_order[i];
  const int32_t now_value = gt_load(lock ? door.lock_status : door.door_status);
  uint64_t oldest = UINT64_MAX;
  int32_t value = 0;
  bool same = true;
  for (int k = 0; k < n; ++k) {
    // A command older than the one that set the state changes nothing now.
    const bool counts = cands[k]->order >= last;
    const int32_t v = counts ? effect_of(command, cands[k]->data) : now_value;
    if (counts && cands[k]->order < oldest) oldest = cands[k]->order;
    if (k == 0) {
      value = v;
    } else if (v != value) {
      same = false;
    }
  }
  if (oldest == UINT64_MAX) return;
  // Kept at the oldest candidate's order, so that the own answer of any of
  // them, should it still come, sets the state.
  set_state(h, command, i, same ? value : -1, oldest);
}

// The answer completes command w: its result, and the state when done.
// Called with tmr_mutex held.
void complete(door_host_gt *h, gt_cmd_wait &w, int32_t r, int64_t now) {
  const char *name = command_name(w.command);
  const int d = w.door;
  if (r == w.command) apply_done(h, w);
  w.result = r;
  if (w.state == GT_WAIT_WAITING) {
    gt_store(h->host.doors[d - 1].cmd_result, r);
  } else {
    // Given up: nobody waits, but the state is what the controller did.
    w.forget_ms = now + g_gt_timing.late_answer_ms.load();
    OS_LOG_COUNT_E("door: %d %s answered late by %s", d - 1, name, h->host.ip);
  }
  if (r == w.command) {
    OS_LOG_I("door: %d %s%sSUCC", d - 1, name, w.command == FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR ? "_DOOR " : " ");
  } else {
    OS_LOG_E("door: %d %s%sFAILD", d - 1, name, w.command == FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR ? "_DOOR " : " ");
  }
}

// Takes an answer ('done' as r == command, else GT_CMD_FAILED) for door
// byte d. Called with tmr_mutex held.
//
// Where the controller echoes the sequence number, the number decides. A
// controller that does not echo it answers in the order of its commands,
// but an answer that never came (lost) and one that comes after its
// command's wait ended (late) look the same on the wire: an answer while
// an older command of the same kind and door is still unanswered may be
// that older one's or the waiting one's. So the damage is bounded: such an
// answer retires the older command and sets no state that either command
// would leave differently; the waiting command completes only when a second
// answer shows that both came, and otherwise reports failure without ever
// becoming an unanswered older command itself. A lost or late answer so
// costs at most the next command of its kind on that door, reported failed,
// and never completes a command the controller did not carry out.
void take_answer(door_host_gt *h, unsigned char command, int d, int32_t r, unsigned char seq, int64_t now) {
  gt_cmd_wait *exact = nullptr;
  gt_cmd_wait *waiting = nullptr;
  gt_cmd_wait *ended[GT_CMD_WAITS];
  int n_ended = 0;
  bool repeat = false;
  const bool udp = h->host.pro_type == DOOR_HOST_PRO_UDP;
  for (gt_cmd_wait &w : h->cmd_waits) {
    if (w.state != GT_WAIT_WAITING && w.state != GT_WAIT_FREE && now >= w.forget_ms) forget_wait(h, w);
    if (w.state == GT_WAIT_FREE || w.command != command || w.door != d) continue;
    // An answer never crosses from one TCP link to the next.
    if (!udp && w.link != h->session_link) continue;
    if (w.result != -1) {
      repeat = repeat || w.seq == seq;
      continue;
    }
    if (w.seq == seq && exact == nullptr) exact = &w;
    if (w.state == GT_WAIT_WAITING) {
      if (waiting == nullptr || w.order < waiting->order) waiting = &w;
    } else {
      int k = n_ended++;
      for (; k > 0 && ended[k - 1]->order > w.order; --k) ended[k] = ended[k - 1];
      ended[k] = &w;
    }
  }
  if (exact != nullptr) {
    if (h->echo_run < kEchoLearnt) h->echo_run += 1;
    h->echo_miss = 0;
    complete(h, *exact, r, now);
    return;
  }
  if (h->echo_run >= kEchoLearnt) {
    // Its number is that of no command kept: one forgotten unanswered.
    if (!repeat && take_forgotten(h, command, d)) {
      OS_LOG_COUNT_E("door: %d answer %c (sequence %d) from %s came after its command was forgotten, dropped", d - 1,
                     command, seq, h->host.ip);
      return;
    }
    if (repeat || (waiting == nullptr && n_ended == 0)) {
      OS_LOG_COUNT_E("door: %d answer %c (sequence %d) from %s %s, dropped", d - 1, command, seq, h->host.ip,
                     repeat ? "repeats one already taken" : "answers no command sent");
      return;
    }
    // A command waits, yet the number is none of its: the controller may
    // have stopped echoing it (another one at the same address, new
    // firmware). After as many such answers in a row as taught the echo,
    // answers are taken in command order again.
    if (++h->echo_miss < kEchoLearnt) {
      // The command that would take it in command order is not left as
      // one still owed an answer: its answer may be this one.
      if (n_ended > 0) {
        ended[0]->result = GT_CMD_FAILED;
        ended[0]->forget_ms = now + g_gt_timing.late_answer_ms.load();
      } else if (waiting->held == -1) {
        waiting->held = r;
        waiting->held_data = waiting->data;
        waiting->held_order = waiting->order;
      }
      OS_LOG_COUNT_E("door: %d answer %c (sequence %d) from %s carries the number of no waiting command, dropped",
                     d - 1, command, seq, h->host.ip);
      return;
    }
    OS_LOG_E("%s no longer echoes the sequence number: its answers are taken in command order", h->host.ip);
    h->echo_miss = 0;
  }
  h->echo_run = 0;
  // Answers come in command order, and a command forgotten unanswered is
  // older than any kept: the answer may be its, come late, as well as the
  // waiting command's. The waiting command then completes only with a
  // second answer, as where the older command is still kept.
  if (take_forgotten(h, command, d)) {
    if (waiting != nullptr && waiting->held == -1) {
      waiting->held = r;
      waiting->held_data = waiting->data;
      // What the forgotten command did is not known: no state is taken
      // from these two answers unless both say done.
      waiting->held_order = 0;
    }
    OS_LOG_COUNT_E("door: %d %s answer from %s may be that of a command forgotten unanswered: dropped", d - 1,
                   command_name(command), h->host.ip);
    return;
  }
  if (waiting == nullptr && n_ended == 0) {
    OS_LOG_COUNT_E("door: %d answer %c from %s answers no waiting command, dropped", d - 1, command, h->host.ip);
    return;
  }
  if (n_ended == 0) {
    if (waiting->held == -1 || (waiting->held == command && r == command)) {
      // Its own answer; or the second of two while an older command was
      // owed one: both came, and both were carried out.
      complete(h, *waiting, r, now);
      return;
    }
    // Two answers for two commands, at least one refused: which one cannot
    // be told.
    if (r == command && waiting->held_order != 0) {
      gt_cmd_wait older = *waiting;
      older.data = waiting->held_data;
      older.order = waiting->held_order;
      const gt_cmd_wait *cands[2] = {&older, waiting};
      apply_either(h, cands, 2);
    }
    waiting->result = GT_CMD_FAILED;
    gt_store(h->host.doors[d - 1].cmd_result, int32_t{GT_CMD_FAILED});
    OS_LOG_E("door: %d %s: one of two answers from %s refused, which one is unknown: reported failed", d - 1,
             command_name(command), h->host.ip);
    return;
  }
  if (waiting == nullptr && n_ended == 1) {
    // The only command owed an answer: a late answer.
    complete(h, *ended[0], r, now);
    return;
  }
  // The answer of any of the commands owed one, or of the waiting one.
  const gt_cmd_wait *cands[GT_CMD_WAITS + 1];
  int n = 0;
  for (int k = 0; k < n_ended; ++k) cands[n++] = ended[k];
  if (waiting != nullptr) cands[n++] = waiting;
  if (r == command) apply_either(h, cands, n);
  gt_cmd_wait &oldest = *ended[0];
  oldest.result = r;
  oldest.forget_ms = now + g_gt_timing.late_answer_ms.load();
  if (waiting != nullptr && waiting->held == -1) {
    waiting->held = r;
    waiting->held_data = oldest.data;
    waiting->held_order = oldest.order;
  }
  OS_LOG_E("door: %d %s answer from %s may be that of an earlier command still unanswered: no state taken from it",
           d - 1, command_name(command), h->host.ip);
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
  // One answer came that may be this command's or an older one's, and no
  // second: one of the two is lost or late. Owing this command an answer
  // too would let every later answer complete the command before its own.
  const bool unknown = r == -1 && w.held != -1;
  if (unknown) w.result = GT_CMD_FAILED;
  os_mutex_unlock(&h->tmr_mutex);
  if (unknown) {
    OS_LOG_E("door: %d %s: one answer from %s for it and an earlier command, which one is unknown: reported failed",
             d - 1, command_name(static_cast<unsigned char>(command)), h->host.ip);
    return 0;
  }
  if (r == command) return 1;
  if (r == -1) log_debug_ex(3, __FILE__, __LINE__, "control door(%s %d) cmd(%x) time out", h->host.ip, d - 1, command);
  return 0;
}

// A command completes only with its own answer: the same command and door,
// and its sequence number where the controller echoes it. Nothing is kept
// for a command that does not go out, so no later answer applies it. The
// lines of a command refused before it reaches the controller are counted:
// a client repeats it at will. Those of an answered command are not: the
// controller's answers pace them.
int gt_send_and_wait(door_host_gt *h, int d, int command, int data) {
  if (gt_load(h->host.online) != 1) {
    OS_LOG_COUNT_E("!door_host_is_login(%s)", h->host.ip);
    return 0;
  }
  if (command != FRAME_COMMAND_OPEN_DOOR && command != FRAME_COMMAND_KEEP_OPEN_DOOR &&
      command != FRAME_COMMAND_CLOSE_DOOR && command != FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR) {
    OS_LOG_COUNT_E("cmd:%x is unknow", command);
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
    w.held = -1;
    w.forget_ms = 0;
  }
  os_mutex_unlock(&h->tmr_mutex);
  if (i < 0) {
    OS_LOG_COUNT_E("%d commands of %s wait for answers, cmd:%x refused", GT_CMD_WAITS, h->host.ip, command);
    return 0;
  }
  const unsigned char byte = static_cast<unsigned char>(data);
  if (!build_and_send_cmd_package_data(h, command, &byte, 1, d, seq)) {
    os_mutex_lock(&h->tmr_mutex);
    h->cmd_waits[i].state = GT_WAIT_FREE;
    os_mutex_unlock(&h->tmr_mutex);
    OS_LOG_COUNT_E("!build_and_send_cmd_package_data ");
    return 0;
  }
  return wait_answer(h, i, command, d);
}

template <Asked asked>
int set_lock_cmd_and_send(door_host *host, int door_no, int lock, const char *range_text) {
  if (!door_is_valid<asked>(host, door_no, "door_host_door_close host == NULL", range_text)) return 0;
  return gt_send_and_wait(reinterpret_cast<door_host_gt *>(host), door_no + 1, FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR,
                          lock ? 1 : 0);
}

}  // namespace

void gt_door_answer(door_host_gt *h, unsigned char command, int d, unsigned char result, unsigned char seq) {
  if (result != GT_REPLY_DONE && result != GT_REPLY_REFUSED) {
    // One line per frame a controller sends: counted, as it may stream them.
    if (command == FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR) {
      OS_LOG_COUNT_E("LOCK_DOOR or UNLOCK_DOOR execution result not identified");
    } else {
      OS_LOG_COUNT_E("%s_DOOR execution result not identified", command_name(command));
    }
    return;
  }
  const int32_t r = result == GT_REPLY_DONE ? int32_t{command} : int32_t{GT_CMD_FAILED};
  os_mutex_lock(&h->tmr_mutex);
  take_answer(h, command, d, r, seq, os_time_ms());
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
  if (!door_is_valid<Asked::open>(host, door_no, "door_host_door_open host == NULL", "door_open door_no %d is wrong"))
    return 0;
  return gt_send_and_wait(reinterpret_cast<door_host_gt *>(host), door_no + 1, FRAME_COMMAND_OPEN_DOOR, door_no + 1);
}

int gt_door_close(door_host *host, int door_no) {
  if (!door_is_valid<Asked::close>(host, door_no, "door_host_door_close host == NULL",
                                   "door_close door_no %d is wrong"))
    return 0;
  return gt_send_and_wait(reinterpret_cast<door_host_gt *>(host), door_no + 1, FRAME_COMMAND_CLOSE_DOOR, door_no + 1);
}

int gt_door_keepopen(door_host *host, int door_no) {
  if (!door_is_valid<Asked::keepopen>(host, door_no, "door_host_door_close host == NULL",
                                      "keepopen door_no %d is wrong"))
    return 0;
  return gt_send_and_wait(reinterpret_cast<door_host_gt *>(host), door_no + 1, FRAME_COMMAND_KEEP_OPEN_DOOR,
                          door_no + 1);
}

int gt_door_lock(door_host *host, int door_no) {
  return set_lock_cmd_and_send<Asked::lock>(host, door_no, 1, "lock door_no %d is wrong");
}

int gt_door_unlock(door_host *host, int door_no) {
  return set_lock_cmd_and_send<Asked::unlock>(host, door_no, 0, "unlock door_no %d is wrong");
}
