// The TCP link to the management service: making and rebuilding the
// client, its callbacks, sends and closing.
#include <cstdlib>
#include <string>

#include "wg_internal.h"

namespace {

// Runs once the connection is really up: wg_link_make leaves the state at connecting even when the
// open succeeds, and only this callback moves it to up. `usr` is the server_wg bound there, so it
// must outlive the client.
void on_connect(os_tcp_client_t *client, void *usr) {
  if (!client) {
    OS_LOG_I("client == NULL");
    return;
  }
  if (!usr) {
    OS_LOG_I("usr == NULL");
    return;
  }
  auto *s = static_cast<server_wg *>(usr);
  Server *server = &s->base;
  {
    // Bytes of an earlier connection never join this one's.
    std::lock_guard<std::mutex> lk(s->priv->rx_lock);
    s->priv->rx.reset();
  }
  s->priv->link_state = WG_LINK_UP;
  doorserver_store(server->started, 1);
  {
    std::lock_guard<std::mutex> lk(s->priv->state_lock);
    doorserver_store(server->handle, 1);
    doorserver_store(server->status, 1);
    wg_set_controllers_status(server, 1);
  }
  OS_LOG_I("wg ctrl connect success ip:%s, port:%d", server->ip, server->port);
}

void on_disconnect(os_tcp_client_t *client, void *usr) {
  if (!client) {
    OS_LOG_I("client == NULL");
    return;
  }
  if (!usr) {
    OS_LOG_I("usr == NULL");
    return;
  }
  auto *s = static_cast<server_wg *>(usr);
  Server *server = &s->base;
  {
    // Counted under reply_lock before the notify, so a waiter that checks link_ends under that
    // lock cannot miss the change between its check and its wait.
    std::lock_guard<std::mutex> lk(s->priv->reply_lock);
    s->priv->link_ends++;
  }
  s->priv->reply_cv.notify_all();
  s->priv->link_state = WG_LINK_DOWN;
  {
    std::lock_guard<std::mutex> lk(s->priv->state_lock);
    doorserver_store(server->handle, 0);
    doorserver_store(server->status, 0);
    // Controllers go to -1 while the server's own status goes to 0.
    wg_set_controllers_status(server, -1);
  }
  OS_LOG_I("wg ctrl disconnect ip:%s, port:%d", server->ip, server->port);
}

// One read per pass, fed to the reassembler at once: only it holds bytes
// between reads, within its bound, so a service (or whatever answers at its
// address) that streams faster than it is read never grows a batch. The
// socket is polled level-triggered: what waits is read at the next pass.
constexpr int kReadChunk = 16 << 10;

void read_once(os_tcp_client_t *client, void *usr);

// Nothing thrown may leave the link's thread; the only thing that throws
// here is a failed allocation, which ends the process like every other.
void on_read(os_tcp_client_t *client, void *usr) {
  try {
    read_once(client, usr);
  } catch (...) {
    OS_LOG_F("on_read: out of memory");
  }
}

void read_once(os_tcp_client_t *client, void *usr) {
  if (!client) {
    OS_LOG_I("client == NULL");
    return;
  }
  if (!usr) {
    OS_LOG_I("usr == NULL");
    return;
  }
  auto *s = static_cast<server_wg *>(usr);
  char buf[kReadChunk];
  int cur_read = os_tcp_client_read(client, buf, sizeof buf);
  // A failed read drops the partial block, so later bytes are not joined to it. The link state
  // stays as it is; on_disconnect changes that.
  if (cur_read < 0) {
    OS_LOG_I("cur_read < 0");
    std::lock_guard<std::mutex> lk(s->priv->rx_lock);
    s->priv->rx.reset();
    return;
  }
  // Feeding zero bytes would still renew the assembler's last-receive time and so put off
  // flush_idle.
  if (cur_read == 0) return;
  std::string whole;
  {
    // Held for the feed only; `whole` owns its bytes, so the handler runs without rx_lock and a
    // reset meanwhile cannot touch its text.
    std::lock_guard<std::mutex> lk(s->priv->rx_lock);
    whole = s->priv->rx.feed(std::string_view(buf, static_cast<size_t>(cur_read)), os_time_ms(), wg_settle_ms());
  }
  // Empty means no block is complete yet: a type 20 record needs 2 + 2 non-blank lines, a type 1
  // record 2 + 7.
  if (!whole.empty()) wg_handle_text(s, whole);
}

}  // namespace

void wg_set_controllers_status(Server *server, int status) {
  int num = doorserver_load(server->controller_num);
  for (int i = 0; i < num; i++) doorserver_store(server->controllers[i]->status, status);
}

// On success the link owns the new client. On failure the client is destroyed, link->ctrlclient is
// left untouched and the state returns to down, which lets a later wg_reconnect_all try again.
bool wg_link_make(server_wg *s, tcplink_wg *link) {
  Server *server = &s->base;
  // Before the open: its connect callback may run at once.
  s->priv->link_state = WG_LINK_CONNECTING;
  os_tcp_client_t *client = os_tcp_client_create();
  if (!client) {
    s->priv->link_state = WG_LINK_DOWN;
    OS_LOG_I("server_wg->tcplink_wg->ctrlclient == NULL, ip:%s, port:%d", server->ip, server->port);
    return false;
  }
  const char *failed = nullptr;
  // The first failing step ends the chain. Callbacks are bound before the open so that no early
  // event is missed.
  if (!os_tcp_client_set_remote(client, server->ip, server->port))
    failed = "os_tcp_client_set_remote() failed,ip:%s,port:%d";
  else if (!os_tcp_client_bind_connect(client, on_connect, s))
    failed = "os_tcp_client_bind_connect() failed,ip:%s,port:%d";
  else if (!os_tcp_client_bind_disconnect(client, on_disconnect, s))
    failed = "os_tcp_client_bind_disconnect() failed,ip:%s,port:%d";
  else if (!os_tcp_client_bind_read(client, on_read, s))
    failed = "os_tcp_client_bind_read() failed,ip:%s,port:%d";
  else if (!os_tcp_client_open(client, -1))
    failed = "os_tcp_client_open() failed,ip:%s,port:%d";
  if (failed) {
    s->priv->link_state = WG_LINK_DOWN;
    OS_LOG_I(failed, server->ip, server->port);
    os_tcp_client_destroy(client);
    return false;
  }
  link->ctrlclient = client;
  return true;
}

bool wg_send(server_wg *s, const std::string &cmd) {
  // Held through the send, so neither a reconnect nor a close can destroy the client in the middle
  // of it.
  std::lock_guard<std::mutex> guard(s->priv->client_lock);
  auto *link = static_cast<tcplink_wg *>(s->base.link);
  if (!link || !link->ctrlclient) return false;
  return os_tcp_client_send(link->ctrlclient, cmd.data(), static_cast<int>(cmd.size())) >= 1;
}

// Takes the list lock for the whole pass and client_lock inside it; code holding client_lock must
// therefore not take the list lock, or the two can deadlock.
void wg_reconnect_all() {
  adt_dlist_t *list = wg_link_list();
  adt_dlist_lock(list);
  for (adt_dlist_node_t *node = adt_dlist_head(list); node;) {
    auto *entry = static_cast<tcplink_wg **>(adt_dlist_getdata(node));
    tcplink_wg *link = entry ? *entry : nullptr;
    if (!link || !link->server) {
      // The delete hands back the node to go on with, so the loop must not step again.
      node = adt_dlist_delete_ex(list, node);
      continue;
    }
    Server *server = link->server;
    server_wg *s = wg_of(server);
    // Handle 0 alone is not enough: it is also 0 while a reconnect is still in progress, and that
    // client must not be torn down.
    if (doorserver_load(server->handle) == 0 && s->priv->link_state == WG_LINK_DOWN) {
      OS_LOG_I("wg reconnect ip:%s, port:%d", server->ip, server->port);
      std::lock_guard<std::mutex> guard(s->priv->client_lock);
      if (link->ctrlclient) os_tcp_client_destroy(link->ctrlclient);
      // Cleared first because a failed wg_link_make does not write it, and a stale pointer would
      // be used by wg_send or destroyed twice.
      link->ctrlclient = nullptr;
      if (!wg_link_make(s, link)) OS_LOG_I("wg reconnect failed ip:%s, port:%d", server->ip, server->port);
    }
    node = adt_dlist_next(node);
  }
  adt_dlist_unlock(list);
}

// The order matters: unlisting first waits out a running reconnect pass and keeps later ones from
// finding the link, then the client goes, and the memory last. A second call finds no link and
// returns.
void wg_link_close(server_wg *s) {
  auto *link = static_cast<tcplink_wg *>(s->base.link);
  if (!link) return;
  adt_dlist_t *list = wg_link_list();
  adt_dlist_lock(list);
  for (adt_dlist_node_t *node = adt_dlist_head(list); node;) {
    auto *entry = static_cast<tcplink_wg **>(adt_dlist_getdata(node));
    // Entries hold pointers to links, so the match is by address; the scan goes on after a hit and
    // removes duplicates too.
    if (entry && *entry == link)
      node = adt_dlist_delete_ex(list, node);
    else
      node = adt_dlist_next(node);
  }
  adt_dlist_unlock(list);
  {
    std::lock_guard<std::mutex> guard(s->priv->client_lock);
    if (link->ctrlclient) os_tcp_client_destroy(link->ctrlclient);
    link->ctrlclient = nullptr;
    // Cleared under client_lock, where wg_send reads it, so a later send returns false instead of
    // reaching the freed link.
    s->base.link = nullptr;
  }
  free(link);
}
