// The link to a controller: the login thread, opening and dropping TCP and
// UDP links, their callbacks, the queue of received bytes, the parse thread
// and the heartbeat timer.
//
// Lock order: the list lock of s_ls_door_hosts, then a host's tmr_mutex or
// link_mutex. No client is closed or freed while tmr_mutex or the list lock
// is held where one of its callbacks could be waiting for that lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gt_internal.h"

namespace {

door_host_gt *node_host(adt_dlist_node_t *n) {
  return *static_cast<door_host_gt **>(adt_dlist_getdata(n));
}

void queue_packet(door_host_gt *h, const unsigned char *bytes, int len, bool datagram, uint32_t link) {
  if (h == nullptr || bytes == nullptr) {
    OS_LOG_E("host_gt == NULL || tcp_data == NULL");
    return;
  }
  if (h->ls_data_packet == nullptr) {
    OS_LOG_E("host_gt->ls_tcp_packet == NULL");
    return;
  }
  auto *packet = static_cast<data_packet *>(calloc(1, sizeof(data_packet)));
  if (packet == nullptr) OS_LOG_F("NULL == data_packet");
  packet->data = static_cast<unsigned char *>(malloc(static_cast<size_t>(len)));
  if (packet->data == nullptr) OS_LOG_F("NULL == data_packet->data");
  memcpy(packet->data, bytes, static_cast<size_t>(len));
  packet->len = len;
  packet->udata = h;
  packet->datagram = datagram ? 1 : 0;
  packet->link = link;
  adt_dlist_lock(h->ls_data_packet);
  if (adt_dlist_size(h->ls_data_packet) >= PACKET_LIST_MAX_SIZE) {
    adt_dlist_unlock(h->ls_data_packet);
    // A controller that streams comes here once a read: counted.
    OS_LOG_COUNT_E("adt_dlist_size(host_gt->ls_data_packet) >= PACKET_LIST_MAX_SIZE: %d bytes from %s dropped", len,
                   h->host.ip);
    free(packet->data);
    free(packet);
    return;
  }
  adt_dlist_add(h->ls_data_packet, 0, &packet);
  adt_dlist_unlock(h->ls_data_packet);
}

void on_tcp_connect(os_tcp_client_t *client, void *udata) {
  auto *h = static_cast<door_host_gt *>(udata);
  if (client == nullptr || h == nullptr) {
    OS_LOG_E("NULL == client || NULL == udata");
    return;
  }
  os_mutex_lock(&h->tmr_mutex);
  // A replaced client may still report; only the current link counts.
  bool current = h->tcp_client == client;
  if (current) {
    h->link_up = 1;
    gt_store(h->host.online, 1);
    gt_store(h->host.login_count, 255);
  }
  os_mutex_unlock(&h->tmr_mutex);
  if (current) OS_LOG_I("login success door! %s %d", h->host.ip, h->host.port);
}

void on_tcp_disconnect(os_tcp_client_t *client, void *udata) {
  auto *h = static_cast<door_host_gt *>(udata);
  if (client == nullptr || h == nullptr) {
    OS_LOG_E("NULL == client || NULL == udata");
    return;
  }
  os_mutex_lock(&h->tmr_mutex);
  bool current = h->tcp_client == client;
  bool was_up = current && h->link_up;
  // A connect that failed is no lost link: the login thread's pacing
  // decides when to try again.
  if (was_up) gt_logout(h);
  os_mutex_unlock(&h->tmr_mutex);
  if (was_up) {
    OS_LOG_I("client door gt disconnected");
  } else if (current) {
    OS_LOG_E("connect ip:%s:port:%d door faild", h->host.ip, h->host.port);
  }
}

void on_tcp_read(os_tcp_client_t *client, void *udata) {
  auto *h = static_cast<door_host_gt *>(udata);
  if (client == nullptr || h == nullptr) {
    OS_LOG_E("NULL == client || NULL == udata");
    return;
  }
  unsigned char buf[2048];
  for (;;) {
    // The link is read before the client is checked: a new link is counted
    // only after the old client stopped being the host's, so bytes tagged
    // with the new link all come from it.
    uint32_t link = h->link_gen.load();
    int n = os_tcp_client_read(client, buf, sizeof(buf));
    if (n <= 0) return;
    if (h->tcp_client.load() != client) continue;
    queue_packet(h, buf, n, false, link);
  }
}

// Datagrams from senders no host has are logged at most once a second, with
// how many came since the last line: a line for each, or for each burst,
// would let any sender flood the log.
struct stranger_log {
  std::mutex mx;
  int64_t last_ms = INT64_MIN / 2;
  uint64_t pending = 0;
  char ip[16] = "";
  int port = 0;
};
stranger_log s_strangers;
const int64_t kStrangerLogMs = 1000;

// Writes the line when one is due: `count` more datagrams came from `ip`
// (none when flushing).
void log_strangers(uint64_t count, const char *ip, int port) {
  uint64_t n = 0;
  char last_ip[16];
  int last_port = 0;
  {
    std::lock_guard<std::mutex> g(s_strangers.mx);
    if (count != 0) {
      s_strangers.pending += count;
      memcpy(s_strangers.ip, ip, sizeof(s_strangers.ip));
      s_strangers.ip[sizeof(s_strangers.ip) - 1] = '\0';
      s_strangers.port = port;
    }
    const int64_t now = os_time_ms();
    if (s_strangers.pending == 0 || now - s_strangers.last_ms < kStrangerLogMs) return;
    s_strangers.last_ms = now;
    n = s_strangers.pending;
    s_strangers.pending = 0;
    memcpy(last_ip, s_strangers.ip, sizeof(last_ip));
    last_port = s_strangers.port;
  }
  OS_LOG_E("on_udp_client_read host_gt == NULL ip = %s, port = %d (%llu datagrams from no known controller)", last_ip,
           last_port, static_cast<unsigned long long>(n));
}

void on_udp_client_read(os_udp_client_t *client, void *udata) {
  if (client == nullptr || udata == nullptr) {
    OS_LOG_E("NULL == client || NULL == udata");
    return;
  }
  unsigned char buf[DATA_BUF_MAX_SIZE];
  char ip[16];
  char stranger_ip[16] = "";
  int stranger_port = 0, strangers = 0;
  // Every datagram that is ready is taken at once: UDP records are never
  // sent again, and the socket holds only so many.
  for (;;) {
    int port = 0;
    memset(ip, 0, sizeof(ip));
    int n = os_udp_client_read(client, buf, sizeof(buf), ip, &port);
    if (n <= 0) break;
    // Every host sharing this socket gets its datagrams here; the sender
    // tells which host they belong to.
    adt_dlist_lock(s_ls_door_hosts);
    door_host_gt *h = nullptr;
    for (adt_dlist_node_t *node = adt_dlist_head(s_ls_door_hosts); node != nullptr; node = adt_dlist_next(node)) {
      door_host_gt *candidate = node_host(node);
      if (candidate != nullptr && strcmp(candidate->host.ip, ip) == 0 && candidate->host.port == port) {
        h = candidate;
        break;
      }
    }
    if (h == nullptr) {
      adt_dlist_unlock(s_ls_door_hosts);
      if (strangers++ == 0) {
        memcpy(stranger_ip, ip, sizeof(stranger_ip));
        stranger_port = port;
      }
      continue;
    }
    // Any datagram from the controller shows it is there.
    os_mutex_lock(&h->tmr_mutex);
    h->heart_beat_count = 0;
    gt_store(h->host.online, 1);
    os_mutex_unlock(&h->tmr_mutex);
    queue_packet(h, buf, n, true, 0);
    adt_dlist_unlock(s_ls_door_hosts);
  }
  if (strangers != 0) log_strangers(static_cast<uint64_t>(strangers), stranger_ip, stranger_port);
}

void unbind_tcp(os_tcp_client_t *client) {
  os_tcp_client_bind_connect(client, nullptr, nullptr);
  os_tcp_client_bind_disconnect(client, nullptr, nullptr);
  os_tcp_client_bind_read(client, nullptr, nullptr);
}

// Takes the host's TCP client away for the caller to free outside the
// host lock. Called with tmr_mutex held.
os_tcp_client_t *take_tcp_client(door_host_gt *h) {
  os_mutex_lock(&h->link_mutex);
  os_tcp_client_t *old = h->tcp_client;
  h->tcp_client = nullptr;
  os_mutex_unlock(&h->link_mutex);
  h->link_up = 0;
  return old;
}

// Called with the list lock and tmr_mutex held.
int gt_login_tcp(door_host_gt *h) {
  os_tcp_client_t *client = os_tcp_client_create();
  if (client == nullptr) {
    OS_LOG_E("os_tcp_client_create failed!!");
    return 0;
  }
  os_tcp_client_bind_connect(client, on_tcp_connect, h);
  os_tcp_client_bind_disconnect(client, on_tcp_disconnect, h);
  os_tcp_client_bind_read(client, on_tcp_read, h);
  os_tcp_client_set_remote(client, h->host.ip, h->host.port & 0xFFFF);
  h->link_gen.fetch_add(1);
  // A new link may lead to another controller: what its answers tell is
  // learnt again.
  h->echo_run = 0;
  // Published before the open: its callbacks may run at once and check it.
  os_mutex_lock(&h->link_mutex);
  h->tcp_client = client;
  os_mutex_unlock(&h->link_mutex);
  if (!os_tcp_client_open(client, -1)) {
    OS_LOG_E("os_tcp_client_open %s:%d failed!", h->host.ip, h->host.port);
    take_tcp_client(h);
    // No connect has started, so no callback of this client can be waiting
    // for the host lock.
    os_tcp_client_destroy(client);
    return 0;
  }
  return 1;
}

// Called with the list lock and tmr_mutex held. An open socket is no sign
// of a controller: the host comes online with the first datagram from it.
int gt_login_udp(door_host_gt *h) {
  h->heart_beat_count = 0;
  if (h->udp_client != nullptr) {
    gt_store(h->host.login_count, 255);
    return 1;
  }
  for (adt_dlist_node_t *n = adt_dlist_head(s_ls_door_hosts); n != nullptr; n = adt_dlist_next(n)) {
    door_host_gt *other = node_host(n);
    if (other != nullptr && other != h && other->host.local_port == h->host.local_port &&
        strcmp(other->host.ip, h->host.ip) != 0 && other->udp_open && other->udp_client != nullptr) {
      h->udp_open = 1;
      gt_store(h->host.login_count, 255);
      return 1;
    }
  }
  if (h->host.local_port == -1) {
    OS_LOG_E("gt_host->host.local_port == -1");
    return 0;
  }
  os_udp_client_t *client = os_udp_client_create();
  if (client == nullptr) {
    OS_LOG_E("!os_udp_client_create faild");
    return 0;
  }
  os_udp_client_bind_read(client, on_udp_client_read, h);
  // Room for a burst of records while the reader is busy: what overflows
  // the socket is lost for good.
  os_udp_client_set_recv_buf(client, GT_UDP_RECV_BUF_SIZE);
  os_udp_client_set_local(client, h->host.local_ip, h->host.local_port & 0xFFFF);
  if (!os_udp_client_open(client)) {
    OS_LOG_E("os_udp_client_open %s:%d failed!", h->host.local_ip, h->host.local_port);
    os_udp_client_destroy(client);
    return 0;
  }
  os_mutex_lock(&h->link_mutex);
  h->udp_client = client;
  os_mutex_unlock(&h->link_mutex);
  gt_store(h->host.login_count, 255);
  h->udp_open = 1;
  return 1;
}

int gt_login(door_host_gt *h) {
  if (h == nullptr) {
    OS_LOG_E("gt_host == NULL");
    return 0;
  }
  int ok = h->host.pro_type == DOOR_HOST_PRO_TCP ? gt_login_tcp(h) : gt_login_udp(h);
  if (ok) OS_LOG_I("gt_login ip:%s", h->host.ip);
  return ok;
}

// One attempt, made by the login thread with the list lock held.
void login_attempt(door_host_gt *h) {
  os_tcp_client_t *old = take_tcp_client(h);
  if (old != nullptr) {
    // Freed without the host lock: one of its callbacks may be waiting for
    // it, and freeing waits for that callback.
    os_mutex_unlock(&h->tmr_mutex);
    unbind_tcp(old);
    os_tcp_client_destroy(old);
    os_mutex_lock(&h->tmr_mutex);
  }
  if (gt_load(h->host.online) == 1) return;
  if (!gt_login(h)) OS_LOG_E("connect ip:%s:port:%d door faild", h->host.ip, h->host.port);
}

}  // namespace

void gt_login_pass() {
  adt_dlist_lock(s_ls_door_hosts);
  adt_dlist_node_t *n = adt_dlist_head(s_ls_door_hosts);
  while (n != nullptr) {
    door_host_gt *h = node_host(n);
    if (h == nullptr) {
      n = adt_dlist_delete_ex(s_ls_door_hosts, n);
      continue;
    }
    os_mutex_lock(&h->tmr_mutex);
    int32_t count = gt_load(h->host.login_count);
    if (count == 0) {
      gt_store(h->host.login_count, -1);
      if (gt_load(h->host.online) != 1) login_attempt(h);
    } else if (count < 0) {
      count -= 1;
      gt_store(h->host.login_count, count);
      if (count <= -5) {
        gt_store(h->host.login_count, 0);
        if (gt_load(h->host.online) != 1) login_attempt(h);
      }
    }
    os_mutex_unlock(&h->tmr_mutex);
    n = adt_dlist_next(n);
  }
  adt_dlist_unlock(s_ls_door_hosts);
}

namespace {

// Ends the login thread's wait at once when the plugin shuts down.
std::mutex s_login_mx;
std::condition_variable s_login_cv;
bool s_login_stop = false;

}  // namespace

void *host_login_thr(void *) {
  std::unique_lock<std::mutex> lk(s_login_mx);
  while (!s_login_stop) {
    lk.unlock();
    if (!g_gt_timing.login_thread_paused.load()) gt_login_pass();
    lk.lock();
    s_login_cv.wait_for(lk, std::chrono::milliseconds(g_gt_timing.login_pass_ms.load()), [] { return s_login_stop; });
  }
  return nullptr;
}

void gt_login_thread_stop() {
  {
    std::lock_guard<std::mutex> g(s_login_mx);
    s_login_stop = true;
  }
  s_login_cv.notify_all();
}

void gt_stop_host_threads(door_host_gt *h) {
  gt_release_links(h);
  if (h->tmr_check_heart_beat != nullptr) {
    os_timer_destroy(h->tmr_check_heart_beat);
    h->tmr_check_heart_beat = nullptr;
  }
  if (h->parse_state.exchange(2) != 2) os_thread_join(&h->parse_thread);
}

namespace {

// At exit (or when the library is unloaded) the plugin's threads are
// stopped and joined before the statics they use, and those of the door
// module they call, are destroyed. Defined after the login thread's lock so
// that it goes first.
struct gt_exit_guard {
  ~gt_exit_guard() { gt_shutdown(); }
} s_exit_guard;

}  // namespace

int gt_logout(door_host_gt *h) {
  if (h == nullptr) {
    OS_LOG_E("gt_logout gt_host == NULL");
    return 0;
  }
  if (h->host.pro_type == DOOR_HOST_PRO_UDP) {
    os_mutex_lock(&h->link_mutex);
    os_udp_client_t *client = h->udp_client;
    h->udp_client = nullptr;
    os_mutex_unlock(&h->link_mutex);
    if (client == nullptr) {
      OS_LOG_E("gt_logout gt_host->udp_client maybe already gt_logout");
      return 0;
    }
    os_udp_client_bind_read(client, nullptr, nullptr);
    os_udp_client_close(client);
    os_udp_client_destroy(client);
    os_mutex_lock(&h->tmr_mutex);
    gt_store(h->host.online, 0);
    os_mutex_unlock(&h->tmr_mutex);
    gt_udp_release_sharers(h);
  } else {
    os_mutex_lock(&h->link_mutex);
    os_tcp_client_t *client = h->tcp_client;
    os_mutex_unlock(&h->link_mutex);
    if (client == nullptr) {
      OS_LOG_E("gt_logout gt_host->tcp_client maybe already gt_logout");
      return 0;
    }
    // The client itself is freed by the next login, outside the host lock.
    unbind_tcp(client);
    h->link_up = 0;
    gt_store(h->host.login_count, 0);
    gt_store(h->host.online, 0);
    for (int i = 0; i < h->host.door_num; ++i) {
      gt_store(h->host.doors[i].door_status, -1);
      gt_store(h->host.doors[i].lock_status, -1);
      gt_store(h->host.doors[i].status, -1);
    }
  }
  OS_LOG_I("gt_logout ip:%s", h->host.ip);
  return 1;
}

void gt_udp_release_sharers(door_host_gt *owner) {
  if (s_ls_door_hosts == nullptr) return;
  // Hosts that used this socket log in again; one of them opens its own.
  adt_dlist_lock(s_ls_door_hosts);
  for (adt_dlist_node_t *n = adt_dlist_head(s_ls_door_hosts); n != nullptr; n = adt_dlist_next(n)) {
    door_host_gt *other = node_host(n);
    if (other == nullptr || other == owner || other->host.pro_type != DOOR_HOST_PRO_UDP) continue;
    if (other->udp_client != nullptr || other->host.local_port != owner->host.local_port) continue;
    os_mutex_lock(&other->tmr_mutex);
    if (other->udp_open) {
      other->udp_open = 0;
      gt_store(other->host.online, 0);
      gt_store(other->host.login_count, 0);
    }
    os_mutex_unlock(&other->tmr_mutex);
  }
  adt_dlist_unlock(s_ls_door_hosts);
}

void gt_release_links(door_host_gt *h) {
  os_mutex_lock(&h->tmr_mutex);
  os_tcp_client_t *tcp = take_tcp_client(h);
  os_mutex_unlock(&h->tmr_mutex);
  if (tcp != nullptr) {
    unbind_tcp(tcp);
    os_tcp_client_destroy(tcp);
  }
  if (h->host.pro_type == DOOR_HOST_PRO_UDP && h->udp_client != nullptr) gt_logout(h);
}

void *thread_parse_data_packet(void *arg) {
  auto *h = static_cast<door_host_gt *>(arg);
  while (h->parse_state.load() == 1) {
    adt_dlist_lock(h->ls_data_packet);
    adt_dlist_node_t *head = adt_dlist_head(h->ls_data_packet);
    data_packet *packet = nullptr;
    if (head != nullptr) {
      packet = *static_cast<data_packet **>(adt_dlist_getdata(head));
      adt_dlist_delete(h->ls_data_packet, head);
    }
    adt_dlist_unlock(h->ls_data_packet);
    if (packet == nullptr) {
      os_sleep(1);
      continue;
    }
    if (packet->udata == nullptr) {
      OS_LOG_E("data_packet->udata == NULL");
    } else {
      gt_feed_session(packet->udata, packet->data, packet->len, packet->datagram != 0, packet->link);
    }
    free(packet->data);
    free(packet);
  }
  return nullptr;
}

// A UDP host whose controller stays silent for the heartbeat's count of
// ticks goes offline (its door states unknown); its socket stays open, and
// the next datagram brings it back.
static void udp_heart_beat(door_host_gt *h) {
  int limit = g_gt_timing.udp_silent_ticks.load();
  os_mutex_lock(&h->tmr_mutex);
  if (h->heart_beat_count <= limit) h->heart_beat_count += 1;
  bool offline = h->heart_beat_count > limit && gt_load(h->host.online) == 1;
  if (offline) {
    gt_store(h->host.online, 0);
    for (int i = 0; i < h->host.door_num; ++i) {
      gt_store(h->host.doors[i].door_status, -1);
      gt_store(h->host.doors[i].lock_status, -1);
      gt_store(h->host.doors[i].status, -1);
    }
  }
  os_mutex_unlock(&h->tmr_mutex);
  if (offline) OS_LOG_E("ip: %s %d sent nothing for %d heart beats, offline", h->host.ip, h->host.port, limit);
}

void on_timer_func(void *arg) {
  auto *h = static_cast<door_host_gt *>(arg);
  if (h == nullptr) {
    OS_LOG_E("on_timer_func host_gt is NULL");
    return;
  }
  if (gt_load(h->host.login_count) <= 0) return;
  if (h->host.pro_type == DOOR_HOST_PRO_UDP) {
    // Strangers counted since the last line are logged once the second is
    // up, also when no more come.
    log_strangers(0, nullptr, 0);
    udp_heart_beat(h);
    return;
  }
  os_mutex_lock(&h->tmr_mutex);
  h->heart_beat_count += 1;
  if (h->heart_beat_count > 30) {
    OS_LOG_E("ip: %s %d heart beat count over %d,hasbeen disconnect", h->host.ip, h->host.port, 30);
    // The link's own state, not `online`, which the door module may clear.
    if (h->link_up) gt_logout(h);
    h->heart_beat_count = 0;
  }
  os_mutex_unlock(&h->tmr_mutex);
}
