// Plugin start-up, hosts and the operations of the table other than the
// door commands.
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "gt_internal.h"

// Keeps the plugin's hosts and hands callers a table of operations on them. Start-up creates the
// login queue and its thread; creating a host enters it in an array and starts its parse thread
// and timer. Login only queues the host, and a later pass of the login thread opens the link, so
// start-up must come before login. Destroying a host takes it off both lists before its threads
// are joined and its memory freed, while shutdown stops the threads but leaves hosts allocated.
adt_dlist_t *s_ls_door_hosts = nullptr;
gt_timing g_gt_timing;

namespace {

std::mutex s_plugin_mutex;
// Slots 0 to gt_all_num - 1 are filled without gaps, and each host's host_index is its slot.
door_host_gt *s_gt_hosts[MAX_DOORCTRL_NUM];
int gt_all_num = 0;
door_host_func *s_door_host_func = nullptr;
bool s_initialised = false;
os_thread_t s_login_thr = 0;

// Guards the host array, the table and the start-up flag.
void plugin_lock() {
  s_plugin_mutex.lock();
}
void plugin_unlock() {
  s_plugin_mutex.unlock();
}

door_host_gt *gt_of(door_host *host) {
  // Works because `host` is the first member of door_host_gt, so both share one address.
  return reinterpret_cast<door_host_gt *>(host);
}

int gt_bind_on_event(door_host *host, door_deal_event_func cb) {
  if (host == nullptr || cb == nullptr) {
    OS_LOG_E("host == NULL || func == NULL");
    return 0;
  }
  std::atomic_ref<door_deal_event_func>(host->deal_event_func).store(cb);
  return 1;
}

int door_host_is_login(door_host *host) {
  if (host == nullptr) {
    OS_LOG_E("host == NULL");
    return 0;
  }
  return gt_load(host->online);
}

// A result of 1 means queued or already online; the link itself may still fail later.
int gt_login_op(door_host *host) {
  if (host == nullptr) {
    OS_LOG_E("host == NULL");
    return 0;
  }
  if (door_host_is_login(host)) {
    OS_LOG_I("host:%s is already login", host->ip);
    return 1;
  }
  if (s_ls_door_hosts == nullptr) {
    OS_LOG_E("s_ls_door_hosts == NULL");
    return 0;
  }
  door_host_gt *h = gt_of(host);
  adt_dlist_lock(s_ls_door_hosts);
  os_mutex_lock(&h->tmr_mutex);
  // Zero makes the next pass try at once. From a new host's -1 the passes would first count -2,
  // -3, -4, -5: four passes, about 8 s at 2000 ms each.
  gt_store(host->login_count, 0);
  os_mutex_unlock(&h->tmr_mutex);
  // A host waiting for its link is queued once, however often login is
  // called.
  if (h->login_node == nullptr) h->login_node = adt_dlist_add(s_ls_door_hosts, 0, &h);
  adt_dlist_unlock(s_ls_door_hosts);
  return 1;
}

int gt_logout_op(door_host *host) {
  if (host == nullptr) {
    OS_LOG_E("host_gt == NULL");
    return 0;
  }
  if (s_ls_door_hosts == nullptr) {
    OS_LOG_E("s_ls_door_hosts == NULL");
    return 0;
  }
  door_host_gt *h = gt_of(host);
  if (host->pro_type == DOOR_HOST_PRO_UDP) {
    // Runs with no lock held, because closing the socket may wait for a read callback that needs
    // the list lock and tmr_mutex. The host keeps its queue node.
    gt_logout(h);
    return 1;
  }
  adt_dlist_lock(s_ls_door_hosts);
  if (h->login_node != nullptr) {
    adt_dlist_delete(s_ls_door_hosts, h->login_node);
    h->login_node = nullptr;
    // Also a link still being set up is dropped, so that it cannot mark
    // the host online after it left the queue.
    os_mutex_lock(&h->tmr_mutex);
    // For TCP this unbinds the callbacks and marks the host offline, but leaves the client
    // allocated.
    if (h->tcp_client != nullptr) gt_logout(h);
    os_mutex_unlock(&h->tmr_mutex);
  }
  adt_dlist_unlock(s_ls_door_hosts);
  // Frees the client only now that both locks are released: freeing waits for a running callback,
  // which may itself want tmr_mutex.
  gt_release_links(h);
  return 1;
}

int gt_get_status(door_host *host) {
  return door_host_is_login(host);
}

int gt_destroy(door_host *host) {
  if (host == nullptr) {
    OS_LOG_E("host == NULL");
    return 0;
  }
  door_host_gt *h = gt_of(host);
  // A host queued but not yet online skips this; the loop below unqueues it and
  // gt_stop_host_threads closes its link.
  if (door_host_is_login(host)) gt_logout_op(host);
  if (s_ls_door_hosts != nullptr) {
    adt_dlist_lock(s_ls_door_hosts);
    adt_dlist_node_t *n = adt_dlist_head(s_ls_door_hosts);
    while (n != nullptr) {
      n = *static_cast<door_host_gt **>(adt_dlist_getdata(n)) == h ? adt_dlist_delete_ex(s_ls_door_hosts, n)
                                                                   : adt_dlist_next(n);
    }
    h->login_node = nullptr;
    adt_dlist_unlock(s_ls_door_hosts);
  }
  plugin_lock();
  // Closes the gap. With 5 hosts and index 1 leaving, slots 2, 3, 4 move to 1, 2, 3, then slot 4
  // is cleared and the count becomes 4.
  for (int i = h->host_index; i + 1 < gt_all_num; ++i) {
    s_gt_hosts[i] = s_gt_hosts[i + 1];
    s_gt_hosts[i]->host_index = i;
  }
  if (gt_all_num > 0) s_gt_hosts[--gt_all_num] = nullptr;
  plugin_unlock();

  // Off every list now: only its own link, timer and parse thread still
  // know the host.
  gt_stop_host_threads(h);
  // The timer and link callbacks lock these, so they must have stopped first.
  os_mutex_destroy(&h->link_mutex);
  os_mutex_destroy(&h->tmr_mutex);
  // Packets the parse thread had not reached are still owned by the queue, which holds only
  // pointers to them.
  for (adt_dlist_node_t *n = adt_dlist_head(h->ls_data_packet); n != nullptr; n = adt_dlist_next(n)) {
    auto *packet = *static_cast<data_packet **>(adt_dlist_getdata(n));
    free(packet->data);
    free(packet);
  }
  adt_dlist_destroy(h->ls_data_packet);
  delete h;
  return 1;
}

door_host_func *door_host_func_table() {
  // Built on first use and shared by all hosts; gt_create_host calls this under the plugin lock,
  // so it is built once.
  if (s_door_host_func == nullptr) {
    s_door_host_func = new (std::nothrow) door_host_func{};
    if (s_door_host_func == nullptr) OS_LOG_F("s_door_host_func == NULL)");
    s_door_host_func->bind_on_event = gt_bind_on_event;
    s_door_host_func->login = gt_login_op;
    s_door_host_func->logout = gt_logout_op;
    s_door_host_func->door_open = gt_door_open;
    s_door_host_func->door_close = gt_door_close;
    s_door_host_func->door_stop = nullptr;
    s_door_host_func->door_keepopen = gt_door_keepopen;
    s_door_host_func->door_lock = gt_door_lock;
    s_door_host_func->door_unlock = gt_door_unlock;
    s_door_host_func->get_status = gt_get_status;
    s_door_host_func->destroy = gt_destroy;
    s_door_host_func->bind_on_event_ex = nullptr;
  }
  return s_door_host_func;
}

}  // namespace

int gt_init_lib() {
  plugin_lock();
  if (s_initialised) {
    plugin_unlock();
    OS_LOG_I("gt is allready init");
    return 1;
  }
  // Must exist before the thread starts, since a login pass locks it without a null check.
  s_ls_door_hosts = adt_dlist_create(sizeof(door_host_gt *));
  if (s_ls_door_hosts == nullptr) OS_LOG_F("s_ls_door_hosts == NULL");
  // Joinable, so that the plugin's end can wait for it.
  if (!os_thread_create(&s_login_thr, 0, host_login_thr, nullptr))
    OS_LOG_F("!os_thread_create(&thr, 0, host_login_thr, NULL)");
  s_initialised = true;
  plugin_unlock();
  return 1;
}

void gt_shutdown() {
  plugin_lock();
  bool started = s_initialised;
  // Cleared under the lock, so a repeated call returns early and the thread is joined once.
  s_initialised = false;
  plugin_unlock();
  if (!started) return;
  gt_login_thread_stop();
  os_thread_join(&s_login_thr);
  // No login pass runs now; the hosts' links are closed before any parse
  // thread is joined, so nothing new is queued meanwhile.
  plugin_lock();
  std::vector<door_host_gt *> hosts(s_gt_hosts, s_gt_hosts + gt_all_num);
  plugin_unlock();
  for (door_host_gt *h : hosts) gt_release_links(h);
  for (door_host_gt *h : hosts) gt_stop_host_threads(h);
}

door_host *gt_create_host() {
  plugin_lock();
  if (gt_all_num >= MAX_DOORCTRL_NUM) {
    plugin_unlock();
    OS_LOG_E("gt_all_num is more over MAX_DOORCTRL_NUM(128),creat faild");
    return nullptr;
  }
  // The parentheses zero the host, so login_node and the links start null and every command slot
  // starts as GT_WAIT_FREE.
  auto *h = new (std::nothrow) door_host_gt();
  if (h == nullptr) OS_LOG_F("doorhost_gt == NULL");
  h->host.type = GT_HOST_TYPE;
  h->host.door_num = GT_DOOR_NUM;
  for (int i = 0; i < DOOR_HOST_MAX_DOORS; ++i) h->host.doors[i].door_no = i;
  for (int i = 0; i < GT_DOOR_NUM; ++i) {
    // -1 stands for a state not known yet, as after a lost link.
    h->host.doors[i].door_status = -1;
    h->host.doors[i].lock_status = -1;
    h->host.doors[i].status = -1;
  }
  // Anything not above zero also keeps the heartbeat timer idle.
  h->host.login_count = -1;
  h->host.online = 0;
  h->host.func = door_host_func_table();
  h->host_index = gt_all_num;
  s_gt_hosts[gt_all_num++] = h;
  plugin_unlock();

  h->ls_data_packet = adt_dlist_create(sizeof(data_packet *));
  if (h->ls_data_packet == nullptr) OS_LOG_F("doorhost_gt->ls_data_packet == NULL");
  if (!os_mutex_init(&h->tmr_mutex, 1)) OS_LOG_F("doorhost_gt->tmr_mutex init faild");
  if (!os_mutex_init(&h->link_mutex, 0)) OS_LOG_F("doorhost_gt->tmr_mutex init faild");
  tcp_data_session_reset(&h->session);
  // Set before the thread starts, because its loop ends as soon as it reads a value other than 1.
  h->parse_state = 1;
  if (!os_thread_create(&h->parse_thread, 0, thread_parse_data_packet, h)) {
    OS_LOG_F("!os_thread_create thread_parse_data_packet");
  }
  h->tmr_check_heart_beat = os_timer_create(on_timer_func, g_gt_timing.heart_beat_ms.load(), h);
  if (h->tmr_check_heart_beat == nullptr) OS_LOG_F("doorhost_gt->tmr_check_heart_beat creat faild");
  return &h->host;
}
