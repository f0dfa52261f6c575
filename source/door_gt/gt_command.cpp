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

// Sets door d's pending lock command to `to`, unless another command has
// replaced `from` meanwhile (from 0: always).
void set_lock_pending(door_host_gt *h, int d, int32_t from, int32_t to) {
  os_mutex_lock(&h->tmr_mutex);
  int32_t &pending = h->lock_cmd[d - 1];
  if (from == 0 || pending == from) pending = to;
  os_mutex_unlock(&h->tmr_mutex);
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

// lock_pending (1 lock, 2 unlock) is what a "done" answer for door d will
// apply; it is stored only for a command that really goes out, so a late or
// unsolicited answer never applies a command that was refused here.
int gt_send_and_wait(door_host_gt *h, int d, int command, int data, int32_t lock_pending = 0) {
  if (gt_load(h->host.online) != 1) {
    OS_LOG_E("!door_host_is_login(%s)", h->host.ip);
    return 0;
  }
  if (command != FRAME_COMMAND_OPEN_DOOR && command != FRAME_COMMAND_KEEP_OPEN_DOOR &&
      command != FRAME_COMMAND_CLOSE_DOOR && command != FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR) {
    OS_LOG_E("cmd:%x is unknow", command);
    return 0;
  }
  int32_t &result = h->host.doors[d - 1].cmd_result;
  gt_store(result, -1);
  const unsigned char byte = static_cast<unsigned char>(data);
  // Stored before the send: the answer may come before the send returns.
  if (lock_pending != 0) set_lock_pending(h, d, 0, lock_pending);
  if (!build_and_send_cmd_package_data(h, command, &byte, 1, d)) {
    if (lock_pending != 0) set_lock_pending(h, d, lock_pending, 0);
    OS_LOG_E("!build_and_send_cmd_package_data ");
    return 0;
  }
  for (int i = 0; i < 11; ++i) {
    int32_t r = gt_load(result);
    if (r == command) {
      OS_LOG_I("cmd ok");
      return 1;
    }
    if (r == GT_CMD_FAILED) return 0;
    os_sleep(g_gt_timing.cmd_poll_ms.load());
  }
  log_debug_ex(3, __FILE__, __LINE__, "control door(%s %d) cmd(%x) time out", h->host.ip, d - 1, command);
  return 0;
}

int set_lock_cmd_and_send(door_host *host, int door_no, int lock, const char *range_text) {
  if (!door_is_valid(host, door_no, "door_host_door_close host == NULL", range_text)) return 0;
  return gt_send_and_wait(reinterpret_cast<door_host_gt *>(host), door_no + 1, FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR,
                          lock ? 1 : 0, lock ? 1 : 2);
}

}  // namespace

int build_and_send_cmd_package_data(door_host_gt *h, int command, const unsigned char *data, int n, int door) {
  if (h == nullptr || data == nullptr) {
    OS_LOG_E("build_and_send_cmd_package_data host_gt == NULL || data == NULL");
    return 0;
  }
  unsigned char frame[GT_FRAME_MAX_SIZE];
  int len = build_cmd_package_data(frame, command, door, data, n);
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
