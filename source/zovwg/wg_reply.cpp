// Replies to commands: the waiting side (arm, wait) and the receiving side
// (copying a reply body to the consumers that wait for it), and the turning
// of pushed records into events.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wg_internal.h"

namespace {

// Copies body into *buf (zero-terminated), growing it as needed.
void store_body(char **buf, int *cap, std::string_view body, const char *what) {
  size_t need = body.size() + 1;
  if (static_cast<size_t>(*cap) < need) {
    char *grown = static_cast<char *>(realloc(*buf, need));
    if (!grown) {
      OS_LOG_F("%s", what);
      return;
    }
    *buf = grown;
    *cap = static_cast<int>(need);
  }
  memcpy(*buf, body.data(), body.size());
  (*buf)[body.size()] = 0;
}

struct Slot {
  char **buf;
  int *ready;
  int *waiting;  // NULL for the serial number, which has no waiting flag
};

Slot slot_of(server_wg *s, wg_consumer who) {
  switch (who) {
    case wg_consumer::door_info:
      return {&s->door_info_buf, &s->door_info_ready, &s->door_info_waiting};
    case wg_consumer::door_status:
      return {&s->door_status_buf, &s->door_status_ready, &s->door_status_waiting};
    default:
      return {&s->ctrl_sn_buf, &s->ctrl_sn_ready, nullptr};
  }
}

struct PendingEvent {
  wg::Record rec;
  int event;
  std::string head;  // the record's first line, which names it
};

void handle_record(const wg::Block &block, std::vector<PendingEvent> *events) {
  std::vector<std::string_view> lines = wg::split_lines(block.rest);
  int type = lines.empty() ? -1 : wg::parse_type(lines.front());
  wg::TypeInfo info = wg::record_type(type);
  if (info.layout == wg::Layout::none) {
    OS_LOG_COUNT_I("unknown alarm type %d", type);
    return;
  }
  std::vector<std::string_view> data(lines.begin() + 1, lines.end());
  const char *what = nullptr;
  wg::Record rec = wg::parse_record(type, data, &what);
  if (what) OS_LOG_COUNT_I("%s", what);
  // The line names the record in a log line; a peer may make it long.
  events->push_back({std::move(rec), info.event, std::string(block.first_line.substr(0, 64))});
}

// What the service sent, as whole blocks: the service echoes each command,
// password included, and an echo is never cut between two texts handed out,
// wherever its reads ended, so the mask sees every value whole. Only a
// bounded head goes to the log, with the length, and a service that streams
// is counted into one line a second.
void log_received(server_wg *s, const std::string &text) {
  constexpr size_t kHead = 256;
  // Its own echo by the option's word, and any other piece of the password
  // the service repeats wherever it stands. Only the head is logged, so only
  // what may stand in it is masked: a read of a service that streams holds
  // megabytes. A password or a value cut at the end of that piece is masked
  // as one that ends the text.
  const std::string password(s->base.password, strnlen(s->base.password, sizeof s->base.password));
  const std::string_view head(text.data(), std::min(text.size(), 4 * kHead + password.size()));
  std::string masked = os_masked(wg::mask_password(head, password), {password.c_str()});
  bool cut = head.size() < text.size() || masked.size() > kHead;
  if (masked.size() > kHead) masked.resize(kHead);
  OS_LOG_COUNT_I("received %zu bytes from %s:%d: %s%s", text.size(), s->base.ip, s->base.port, masked.c_str(),
                 cut ? "..." : "");
}

}  // namespace

void wg_reply_arm(server_wg *s, wg_consumer who, const std::string &sn_name) {
  std::lock_guard<std::mutex> lk(s->priv->reply_lock);
  Slot slot = slot_of(s, who);
  *slot.ready = 0;
  if (slot.waiting) *slot.waiting = 1;
  s->priv->armed_at[static_cast<int>(who)] = s->priv->link_ends;
  if (who == wg_consumer::serial) {
    s->priv->sn_expected = sn_name;
    s->priv->sn_asking = true;
  }
}

void wg_reply_disarm(server_wg *s, wg_consumer who) {
  std::lock_guard<std::mutex> lk(s->priv->reply_lock);
  Slot slot = slot_of(s, who);
  if (slot.waiting) *slot.waiting = 0;
  if (who == wg_consumer::serial) s->priv->sn_asking = false;
}

bool wg_reply_wait(server_wg *s, wg_consumer who, std::string *body) {
  wg_private *priv = s->priv;
  Slot slot = slot_of(s, who);
  const int64_t deadline = os_time_ms() + wg_reply_timeout_ms();
  std::unique_lock<std::mutex> lk(priv->reply_lock);
  while (!*slot.ready) {
    int64_t now = os_time_ms();
    // No answer comes over a link that is down, nor over one that has
    // ended since the question, whatever has been rebuilt meanwhile.
    if (now >= deadline || priv->stop.load() || doorserver_load(s->base.handle) == 0 ||
        priv->link_ends != priv->armed_at[static_cast<int>(who)]) {
      lk.unlock();
      wg_reply_disarm(s, who);
      return false;
    }
    lk.unlock();
    // A reply of open length is whole once the stream has been quiet.
    std::string whole;
    {
      std::lock_guard<std::mutex> rx(priv->rx_lock);
      whole = priv->rx.flush_idle(now, wg_settle_ms());
    }
    if (!whole.empty()) wg_handle_text(s, whole);
    lk.lock();
    if (*slot.ready) break;
    priv->reply_cv.wait_for(lk, std::chrono::milliseconds(5));
  }
  if (body) body->assign(*slot.buf ? *slot.buf : "");
  return true;
}

void wg_handle_text(server_wg *s, const std::string &text) {
  wg_private *priv = s->priv;
  log_received(s, text);
  std::vector<PendingEvent> events;
  for (const wg::Block &block : wg::split_blocks(text)) {
    // The two commands differ in the case of their first option, so a user
    // name or door name holding the other command's words cannot pass one
    // echo off as the other.
    bool door_list_echo = block.first_line.starts_with("N3000 -user ") &&
                          block.first_line.find("-GetAllDoorStatus") != std::string_view::npos;
    if (block.first_line.starts_with("Rec:")) {
      handle_record(block, &events);
    } else if (!door_list_echo && block.first_line.find(wg::kGetSn) != std::string_view::npos) {
      std::lock_guard<std::mutex> lk(priv->reply_lock);
      if (s->ctrl_sn_ready == 0 && priv->sn_asking && wg::serial_echo_name(block.first_line) == priv->sn_expected) {
        store_body(&s->ctrl_sn_buf, &s->ctrl_sn_cap, block.rest, "server_wg->ctrl_sn_buf == NULL");
        s->ctrl_sn_ready = 1;
        priv->sn_asking = false;
        priv->reply_cv.notify_all();
      }
    } else if (door_list_echo) {
      if (wg::reply_head_holds(block.rest, "iRet=0")) continue;
      std::lock_guard<std::mutex> lk(priv->reply_lock);
      if (s->door_info_waiting == 1 && s->door_info_ready == 0) {
        store_body(&s->door_info_buf, &s->door_info_cap, block.rest, "realloc() failed");
        s->door_info_ready = 1;
        s->door_info_waiting = 0;
      }
      if (s->door_status_waiting == 1 && s->door_status_ready == 0) {
        store_body(&s->door_status_buf, &s->door_status_cap, block.rest, "server_wg->door_status_buf == NULL");
        s->door_status_ready = 1;
        s->door_status_waiting = 0;
      }
      priv->reply_cv.notify_all();
    }
  }
  // Events go out with no lock held.
  int refused = 0;
  const PendingEvent *first = nullptr;
  for (const PendingEvent &e : events) {
    if (!wg_record_event(s, e.rec, e.event)) continue;
    if (refused++ == 0) first = &e;
  }
  // The service never sends a record again, so a record the receiver did
  // not keep (its outbox full) is lost: the line names the first of a read's
  // and counts them all, and a service that streams still writes one a
  // second.
  if (refused > 0) {
    std::string door;
    wg_to_utf8(first->rec.door_name, &door);
    OS_LOG_COUNT_N_E(static_cast<unsigned>(refused), "WG record refused by the receiver and lost: \"%s\" of door %s",
                     first->head.c_str(), door.c_str());
  }
}
