// The UDP protocol of the DS system: status requests, status reports and
// door commands.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <new>

#include "ds_internal.h"
#include "zovos.h"

#define DS_CLIENT_EVENT_REQUEST_PORT 18031
#define DS_MJ_RECV_PORT 18011
#define DS_SERVER_STATUS_PORT 18030
#define DS_MJ_SEND_PORT 18001
#define DS_PROTOCOL_HEAD_LEN 5
#define DS_PROTOCOL_READ_STATUS_LEN 30
#define DS_RECV_BUF_LEN 65535

// How long the DS server may stay silent before the status request goes
// out again. The server forgets who asked when it restarts, and a request
// may be lost on the way; a repeated request to a server that still sends
// changes nothing. 30 s keeps a quiet site's traffic negligible while a
// restarted server is served again within half a minute.
#define DS_RESEND_MS 30000

struct udplink_ds {
  os_udp_client_t *dyclient;
  os_udp_client_t *ctrlclient;
  netsdk_status_cb callback;
  intptr_t user;
  // Where the status requests go.
  char ip[64];
  // Repeats the status request; destroyed before the clients.
  os_timer_t *keeper;
  int resend_ms;
  std::atomic<int64_t> last_heard_ms;
  std::atomic<int64_t> last_request_ms;
  // Set by any error on the link: the next tick asks again.
  std::atomic<bool> need_request;
  // Reports are read on the link's own receive thread, one at a time, into
  // this buffer: no allocation per report.
  uint8_t buf[DS_RECV_BUF_LEN];
};

namespace {

const char kBeginRequest[] = "MJStatusBeginReadingRequest";
const char kEndRequest[] = "MJStatusEndReadingRequest";

std::mutex s_startup_lock;
adt_dlist_t *s_list_udplink_ds = nullptr;

std::atomic<int> s_event_local{DS_CLIENT_EVENT_REQUEST_PORT};
std::atomic<int> s_command_local{DS_MJ_RECV_PORT};
std::atomic<int> s_server_remote{DS_SERVER_STATUS_PORT};
std::atomic<int> s_controller_remote{DS_MJ_SEND_PORT};
std::atomic<int> s_resend_ms{DS_RESEND_MS};

adt_dlist_t *link_list() {
  std::lock_guard<std::mutex> guard(s_startup_lock);
  return s_list_udplink_ds;
}

uint16_t checksum(const uint8_t *bytes, int len) {
  unsigned sum = 0;
  for (int i = 0; i < len; i++) sum += bytes[i];
  return (uint16_t)sum;
}

void put_controller_no(uint8_t *at, uint32_t no) {
  at[0] = (uint8_t)(no >> 16);
  at[1] = (uint8_t)(no >> 8);
  at[2] = (uint8_t)no;
}

bool parse_report(const uint8_t *body, int size, door_serverev *ev) {
  if (size != DS_PROTOCOL_READ_STATUS_LEN) {
    OS_LOG_COUNT_I("size != DS_PROTOCOL_READ_STATUS_LEN: a report of %d bytes", size);
    return false;
  }
  memset(ev, 0, sizeof(*ev));
  unsigned no = ((unsigned)body[0] << 16) | ((unsigned)body[1] << 8) | body[2];
  snprintf(ev->mac, sizeof(ev->mac), "%x", no);
  for (int i = 0; i < 6; i++) ev->s[i] = body[3 + i];
  for (int n = 0; n < 4; n++) {
    const uint8_t *w = body + 9 + 4 * n;
    uint32_t word = (uint32_t)w[0] | ((uint32_t)w[1] << 8) | ((uint32_t)w[2] << 16) | ((uint32_t)w[3] << 24);
    ev->card_no[n] = (int)(word & 0xFFFFFF);
    ev->event_no[n] = (uint8_t)(word >> 24);
    ev->alarm[n] = body[25 + n];
  }
  return true;
}

bool send_request(udplink_ds *link) {
  int len = (int)strlen(kBeginRequest);
  if (os_udp_client_send(link->dyclient, kBeginRequest, len, link->ip, s_server_remote.load()) != len) {
    OS_LOG_I("status request to %s not sent", link->ip);
    link->need_request = true;
    return false;
  }
  link->last_request_ms = os_time_ms();
  link->need_request = false;
  return true;
}

void keep_requesting(void *arg) {
  udplink_ds *link = static_cast<udplink_ds *>(arg);
  int64_t now = os_time_ms();
  bool silent =
      now - link->last_heard_ms.load() >= link->resend_ms && now - link->last_request_ms.load() >= link->resend_ms;
  if (!silent && !link->need_request.load()) return;
  if (silent) OS_LOG_I("nothing heard from DS server %s, asking for status again", link->ip);
  send_request(link);
}

// Reports count only from the door server they were asked from: a
// stranger's datagram must neither change door states nor pass for the
// server being heard, which would hold off asking it again.
bool from_server(udplink_ds *link, const char *ip) {
  in_addr want{}, got{};
  bool same = strcmp(link->ip, ip) == 0;
  if (inet_pton(AF_INET, link->ip, &want) == 1 && inet_pton(AF_INET, ip, &got) == 1) same = want.s_addr == got.s_addr;
  // Counted: a flood must not fill the log.
  if (!same) OS_LOG_COUNT_E("datagram from %s on the status link of DS server %s dropped", ip, link->ip);
  return same;
}

void on_read(os_udp_client_t *client, void *arg) {
  udplink_ds *link = static_cast<udplink_ds *>(arg);
  char ip[16];
  int port = 0;
  for (;;) {
    int n = os_udp_client_read(client, link->buf, sizeof(link->buf), ip, &port);
    if (n < 0) {
      OS_LOG_I("read from the status link failed");
      link->need_request = true;
      return;
    }
    if (n == 0) return;
    if (!from_server(link, ip)) continue;
    if (n < 3 || link->buf[0] != 0x4D || link->buf[1] != 0x34 || link->buf[2] != 0x53) continue;
    door_serverev ev;
    if (n < DS_PROTOCOL_HEAD_LEN || !parse_report(link->buf + DS_PROTOCOL_HEAD_LEN, n - DS_PROTOCOL_HEAD_LEN, &ev)) {
      if (n < DS_PROTOCOL_HEAD_LEN) OS_LOG_COUNT_I("size != DS_PROTOCOL_READ_STATUS_LEN: a datagram of %d bytes", n);
      OS_LOG_COUNT_I("!result");
      continue;
    }
    link->last_heard_ms = os_time_ms();
    link->callback(link, &ev, link->user);
  }
}

void free_link(udplink_ds *link) {
  // The keeper sends from dyclient: it goes first. Destroying a client ends
  // its receive thread first, so the handler has returned for good once this
  // is done.
  if (link->keeper) os_timer_destroy(link->keeper);
  os_udp_client_destroy(link->dyclient);
  os_udp_client_destroy(link->ctrlclient);
  delete link;
}

// Runs fn(link) for the link of `user` with the list locked, so that a link
// cannot be released while a command is sent from it. Empty entries are
// taken out on the way.
template <typename Fn>
bool with_link(intptr_t user, Fn fn) {
  adt_dlist_t *list = link_list();
  if (!list) {
    OS_LOG_I("s_list_udplink_ds == NULL");
    return false;
  }
  bool found = false;
  adt_dlist_lock(list);
  for (adt_dlist_node_t *node = adt_dlist_head(list); node;) {
    udplink_ds **entry = static_cast<udplink_ds **>(adt_dlist_getdata(node));
    if (!entry || !*entry) {
      OS_LOG_I("tmp == NULL");
      node = adt_dlist_delete_ex(list, node);
      continue;
    }
    if ((*entry)->user == user) {
      found = true;
      fn(*entry);
      break;
    }
    node = adt_dlist_next(node);
  }
  adt_dlist_unlock(list);
  if (!found) OS_LOG_I("udplink_ds == NULL");
  return found;
}

int send_cmd(udplink_ds *link, const char *ip, const uint8_t *cmd, int len) {
  int ret = os_udp_client_send(link->ctrlclient, cmd, len, ip, s_controller_remote.load());
  if (ret != len) {
    OS_LOG_I("ret != strlen(cmd) : %d, %d", ret, len);
    link->need_request = true;
    return 0;
  }
  return 1;
}

bool check_command(const char *ip, const char *sn, int door_no, intptr_t user) {
  if (ip == NULL || sn == NULL || user == 0) {
    OS_LOG_I("ip == NULL || mac == NULL || usr == NULL");
    return false;
  }
  if (door_no < 0 || door_no > 3) {
    OS_LOG_I("door_no < 0 || door_no > 3");
    return false;
  }
  return true;
}

int mode_command(const char *ip, const char *sn, int door_no, intptr_t user, uint8_t mode) {
  if (!check_command(ip, sn, door_no, user)) return 0;
  uint8_t cmd[DS_MODE_CMD_LEN];
  if (!ds_build_mode_cmd(sn, door_no, mode, cmd)) return 0;
  int ok = 0;
  with_link(user, [&](udplink_ds *link) { ok = send_cmd(link, ip, cmd, sizeof(cmd)); });
  return ok;
}

}  // namespace

int ds_parse_controller_no(const char *text, uint32_t *out) {
  if (text == NULL || text[0] == '\0') return 0;
  char *end = NULL;
  unsigned long v = strtoul(text, &end, 16);
  if (*end != '\0' || v > 0xFFFFFF || text[0] == '-' || text[0] == '+' || text[0] == ' ') return 0;
  *out = (uint32_t)v;
  return 1;
}

int ds_build_open_cmd(const char *sn, int door_no, uint8_t out[DS_OPEN_CMD_LEN]) {
  uint32_t no;
  if (sn == NULL) {
    OS_LOG_I("mac == NULL");
    return 0;
  }
  if (!ds_parse_controller_no(sn, &no)) {
    OS_LOG_I("controller number is not hexadecimal: %s", sn);
    return 0;
  }
  memset(out, 0, DS_OPEN_CMD_LEN);
  out[0] = 0x55;
  out[1] = 0x04;
  put_controller_no(out + 2, no);
  out[5] = 0x2D;
  out[6] = 0x00;
  out[7] = 0x01;
  out[8] = (uint8_t)(1u << door_no);
  out[9] = 0x00;
  uint16_t sum = checksum(out, 10);
  out[10] = (uint8_t)(sum >> 8);
  out[11] = (uint8_t)sum;
  return DS_OPEN_CMD_LEN;
}

int ds_build_mode_cmd(const char *sn, int door_no, uint8_t mode, uint8_t out[DS_MODE_CMD_LEN]) {
  uint32_t no;
  if (sn == NULL) {
    OS_LOG_I("mac == NULL");
    return 0;
  }
  if (!ds_parse_controller_no(sn, &no)) {
    OS_LOG_I("controller number is not hexadecimal: %s", sn);
    return 0;
  }
  memset(out, 0, DS_MODE_CMD_LEN);
  out[0] = 0x55;
  out[1] = 0x04;
  put_controller_no(out + 2, no);
  out[5] = 0x15;
  out[6] = 0x00;
  out[7] = 0x2E;
  out[8] = (uint8_t)door_no;
  out[15] = 0x44;
  out[16] = 0x44;
  memset(out + 17, 0xFF, 6);
  out[25] = mode;
  out[26] = 0x32;
  out[28] = 0x05;
  memset(out + 30, 0xFF, 24);
  uint16_t sum = checksum(out, 55);
  out[55] = (uint8_t)(sum >> 8);
  out[56] = (uint8_t)sum;
  return DS_MODE_CMD_LEN;
}

int netsdk_event_release(intptr_t user) {
  adt_dlist_t *list = link_list();
  if (!list) return 0;
  udplink_ds *found = nullptr;
  adt_dlist_lock(list);
  for (adt_dlist_node_t *node = adt_dlist_head(list); node; node = adt_dlist_next(node)) {
    udplink_ds **entry = static_cast<udplink_ds **>(adt_dlist_getdata(node));
    if (entry && *entry && (*entry)->user == user) {
      found = *entry;
      adt_dlist_delete(list, node);
      break;
    }
  }
  adt_dlist_unlock(list);
  if (!found) return 0;
  free_link(found);
  return 1;
}

extern "C" {

ZOVDS_API void netsdk_set_ports(int event_local, int command_local, int server_remote, int controller_remote) {
  if (event_local >= 0) s_event_local = event_local;
  if (command_local >= 0) s_command_local = command_local;
  if (server_remote >= 0) s_server_remote = server_remote;
  if (controller_remote >= 0) s_controller_remote = controller_remote;
}

ZOVDS_API void netsdk_set_resend_period(int ms) {
  if (ms > 0) s_resend_ms = ms;
}

ZOVDS_API int netsdk_startup(void) {
  std::lock_guard<std::mutex> guard(s_startup_lock);
  if (s_list_udplink_ds == nullptr) s_list_udplink_ds = adt_dlist_create(sizeof(udplink_ds *));
  if (s_list_udplink_ds == nullptr) {
    OS_LOG_I("s_list_udplink_ds == NULL");
    return 0;
  }
  return 1;
}

ZOVDS_API udplink_ds *netsdk_event_request(const char *ip, netsdk_status_cb fun, intptr_t user) {
  if (ip == NULL || fun == NULL) {
    OS_LOG_I("ip == NULL || fun == NULL");
    return NULL;
  }
  adt_dlist_t *list = link_list();
  if (!list) {
    OS_LOG_I("s_list_udplink_ds == NULL");
    return NULL;
  }
  if (strlen(ip) >= sizeof(((udplink_ds *)nullptr)->ip)) {
    OS_LOG_I("ip too long");
    return NULL;
  }
  udplink_ds *link = new (std::nothrow) udplink_ds();
  if (!link) {
    OS_LOG_F("udplink_ds == NULL");
    return NULL;
  }
  link->callback = fun;
  link->user = user;
  snprintf(link->ip, sizeof(link->ip), "%s", ip);
  link->resend_ms = s_resend_ms.load();
  link->dyclient = os_udp_client_create();
  if (!link->dyclient) OS_LOG_F("udplink_ds->dyclient == NULL");
  link->ctrlclient = os_udp_client_create();
  if (!link->ctrlclient) OS_LOG_F("udplink_ds->ctrlclient == NULL");

  const char *failed = NULL;
  if (!os_udp_client_set_local(link->dyclient, "0.0.0.0", s_event_local.load()))
    failed = "os_udp_client_set_local(udplink_ds->dyclient, DS_CLIENT_EVENT_REQUEST_PORT) faild";
  else if (!os_udp_client_set_local(link->ctrlclient, "0.0.0.0", s_command_local.load()))
    failed = "os_udp_client_set_local(udplink_ds->ctrlclient, DS_MJ_RECV_PORT) faild";
  // The read callback is in place before the client opens, so that a report
  // answering the request at once is not missed.
  else if (!os_udp_client_bind_read(link->dyclient, on_read, link))
    failed = "!os_udp_client_bind_read";
  else if (!os_udp_client_open(link->dyclient))
    failed = "!os_udp_client_open(udplink_ds->dyclient)";
  else if (!os_udp_client_open(link->ctrlclient))
    failed = "!os_udp_client_open(udplink_ds->ctrlclient)";
  if (failed) {
    OS_LOG_I("%s", failed);
    free_link(link);
    return NULL;
  }

  // Whether a request arrives is not known here: the keeper asks again
  // while the server stays silent, and at once after an error.
  send_request(link);
  link->keeper = os_timer_create(keep_requesting, link->resend_ms < 1000 ? link->resend_ms : 1000, link);
  if (!link->keeper) {
    OS_LOG_I("!os_timer_create");
    free_link(link);
    return NULL;
  }
  adt_dlist_lock(list);
  adt_dlist_add(list, 0, &link);
  adt_dlist_unlock(list);
  return link;
}

ZOVDS_API int netsdk_event_disable_request(const char *ip, intptr_t user) {
  if (ip == NULL || user == 0) {
    OS_LOG_I("ip == NULL || fd == NULL");
    return 0;
  }
  int ret = 0;
  with_link(user, [&](udplink_ds *link) {
    ret = os_udp_client_send(link->dyclient, kEndRequest, (int)strlen(kEndRequest), ip, s_server_remote.load()) ==
          (int)strlen(kEndRequest);
  });
  return ret;
}

ZOVDS_API int netsdk_door_open(const char *ip, const char *sn, int door_no, intptr_t user) {
  if (!check_command(ip, sn, door_no, user)) return 0;
  uint8_t cmd[DS_OPEN_CMD_LEN];
  if (!ds_build_open_cmd(sn, door_no, cmd)) return 0;
  int ok = 0;
  with_link(user, [&](udplink_ds *link) { ok = send_cmd(link, ip, cmd, sizeof(cmd)); });
  return ok;
}

ZOVDS_API int netsdk_door_keepopen(const char *ip, const char *sn, int door_no, intptr_t user) {
  return mode_command(ip, sn, door_no, user, 0x11);
}

ZOVDS_API int netsdk_door_close(const char *ip, const char *sn, int door_no, intptr_t user) {
  if (!check_command(ip, sn, door_no, user)) return 0;
  uint8_t close_cmd[DS_MODE_CMD_LEN];
  uint8_t auto_cmd[DS_MODE_CMD_LEN];
  if (!ds_build_mode_cmd(sn, door_no, 0x10, close_cmd)) return 0;
  if (!ds_build_mode_cmd(sn, door_no, 0x00, auto_cmd)) {
    OS_LOG_I("!get_reauto_cmd");
    return 0;
  }
  int ok = 0;
  with_link(user, [&](udplink_ds *link) {
    ok = send_cmd(link, ip, close_cmd, sizeof(close_cmd)) && send_cmd(link, ip, auto_cmd, sizeof(auto_cmd));
  });
  return ok;
}

}  // extern "C"
