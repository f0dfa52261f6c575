// The table of conditions: keys, publication of starts and ends, the check
// timer that ends conditions nobody renewed.
//
// Each path decides under the table's lock what to publish and queues it on
// its key, then calls the public-event function after releasing the lock: a
// message callback may publish again, or wait on a thread that does. One
// key's publications are delivered one at a time in the order decided.
#include "ev_opt.h"

#include <string.h>

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ev_opt_internal.h"
#include "json.h"
#include "zovos.h"

namespace {

constexpr int MP_MAX_DEVID_LEN = 60;
constexpr int EV_TIMEOUT_TICKS = 60;
// Distinct conditions and single events kept at most; a platform decides
// how many keys it sends.
constexpr size_t EV_MAX_ENTRIES = 65536;
// Bytes of keys and obj texts kept at most: an obj text may be as long as a
// package (64 KB), so the entry bound alone would let the store reach GiBs.
constexpr size_t EV_MAX_BYTES = 64u << 20;

// Compared as raw bytes, so it is zero-filled before it is built.
struct event_key {
  char id[MP_MAX_DEVID_LEN];
  char parent_id[MP_MAX_DEVID_LEN];
  char child_id[MP_MAX_DEVID_LEN];
  int32_t obj_type;
  int32_t idx;
  int32_t event;
  int32_t event_sub;
};
static_assert(sizeof(event_key) == 196, "keys are compared as 196 raw bytes");

struct publication {
  int32_t event;
  int32_t event_sub;
  int64_t time;
  int32_t msec_time;
  std::string text;
};

// A publication decided under the table's lock and waiting for its turn.
struct pending {
  publication p;
  void *usr = nullptr;  // held (ev_usr_hold) until delivered
  bool is_end = false;
  int32_t saved_time = 0, saved_msec = 0, saved_tick = 0;  // put back when an end is not taken
};

struct event_value {
  int32_t time = 0;  // 0: the condition is not active
  int32_t msec_time = 0;
  int32_t tick = 0;
  std::string text;  // the last obj of this key
  // Deliveries of one key leave in the order they were decided: each path
  // queues its publication here, and whoever finds nobody delivering this key
  // delivers the queue until it is empty, outside the lock.
  std::deque<pending> queue;
  bool delivering = false;
  bool ended = false;  // its condition was ended (by an end or the timer)
  // Place in the eviction order: quiet entries (single events, ended
  // conditions) and active conditions, each oldest first.
  bool active = false;
  std::list<const std::string *>::iterator place;
};

const int32_t s_excluded[] = {60,    10040, 10041, 10042, 10043, 10044, 10045, 10046, 10047, 10048, 10049, 10050, 10051,
                              10052, 10053, 10058, 10059, 10060, 10061, 10062, 10063, 10064, 10065, 10066, 10067, 10109,
                              10110, 10111, 10112, 10113, 10201, 10213, 10214, 10215, 10216, 10217, 10218, 10219, 10220,
                              10222, 10223, 10224, 10226, 10228, 10229, 10300, 10301, 10302, 10310, 10311, 10312, 10313,
                              10314, 11111, 11112, 11113, 25000, 25001, 25002, 26000, 26001, 26002, 26003, 26004};
static_assert(sizeof s_excluded / sizeof s_excluded[0] == 64, "the exclusion table has 64 codes");

std::atomic<ev_public_event_func> s_pf_public_event{nullptr};
std::atomic<ev_usr_func> s_usr_hold{nullptr};
std::atomic<ev_usr_func> s_usr_release{nullptr};

// Never destroyed: the timer and the library's threads may still publish
// while the process exits.
struct event_table {
  std::mutex mu;
  std::unordered_map<std::string, event_value> map;
  std::list<const std::string *> quiet, active;
  size_t max_entries = EV_MAX_ENTRIES;
  size_t bytes = 0;  // keys and texts of the entries
  size_t max_bytes = EV_MAX_BYTES;
  bool full_logged = false;
};
event_table &s_hash = *new event_table;
std::mutex &s_hash_mu = s_hash.mu;
std::unordered_map<std::string, event_value> &s_hash_events = s_hash.map;

std::mutex s_start_mu;  // started flag, timer and its period
bool s_started = false;
os_timer_t *s_check_tm = nullptr;
int s_check_period = 1000;

// Copies at most `cap` bytes; a text of exactly `cap` bytes fills the field
// without its terminator. False when longer.
bool copy_field(char *field, int cap, const char *text) {
  size_t n = strlen(text);
  if (n > size_t(cap)) return false;
  memcpy(field, text, n);
  return true;
}

bool create_event_key(int32_t key_code, int32_t event_sub, json_object *obj, event_key *key) {
  memset(key, 0, sizeof *key);
  key->event = key_code;
  key->event_sub = event_sub;
  json_object *v = nullptr;
  if (json_object_object_get_ex(obj, "id", &v) && json_object_is_type(v, json_type_string)) {
    const char *id = json_object_get_string(v);
    if (strlen(id) >= size_t(MP_MAX_DEVID_LEN)) {
      OS_LOG_E("strlen(id) >= MP_MAX_DEVID_LEN");
      return false;
    }
    memcpy(key->id, id, strlen(id));
    const char *child = json_object_get_field_string(obj, "child_id");
    if (child != nullptr && !copy_field(key->child_id, MP_MAX_DEVID_LEN, child)) {
      OS_LOG_E("strlen(child_id) > MP_MAX_DEVID_LEN");
      return false;
    }
    return true;
  }
  key->obj_type = json_object_get_field_int(obj, "type", -1);
  if (key->obj_type == -1) {
    OS_LOG_E("event_key->obj_type == -1");
    return false;
  }
  key->idx = json_object_get_field_int(obj, "idx", -1);
  if (key->idx == -1) {
    OS_LOG_E("obj->idx == -1");
    return false;
  }
  json_object *parent = nullptr;
  if (!json_object_object_get_ex(obj, "parent", &parent) || !json_object_is_type(parent, json_type_object)) {
    OS_LOG_E("jso_parent == NULL");
    return false;
  }
  const char *parent_id = json_object_get_field_string(parent, "id");
  if (parent_id == nullptr) {
    OS_LOG_E("parent_id == NULL");
    return true;
  }
  if (!copy_field(key->parent_id, MP_MAX_DEVID_LEN, parent_id)) {
    OS_LOG_E("strlen(parent_id) > MP_MAX_DEVID_LEN");
    return false;
  }
  return true;
}

bool is_active(const event_value &v) {
  return v.time != 0 || v.tick != 0;
}

// Moves the entry to the newest end of its order; s_hash_mu held.
void touch_locked(event_value &v, bool single) {
  bool active = !single && is_active(v);
  std::list<const std::string *> &from = v.active ? s_hash.active : s_hash.quiet;
  std::list<const std::string *> &to = active ? s_hash.active : s_hash.quiet;
  to.splice(to.end(), from, v.place);
  v.active = active;
}

size_t entry_bytes(const std::string &raw, const std::string &text) {
  return raw.size() + text.size();
}

void erase_locked(std::unordered_map<std::string, event_value>::iterator it) {
  (it->second.active ? s_hash.active : s_hash.quiet).erase(it->second.place);
  s_hash.bytes -= entry_bytes(it->first, it->second.text);
  s_hash_events.erase(it);
}

// Replaces an entry's text, keeping the byte count. s_hash_mu held.
void set_text_locked(event_value &v, const char *text) {
  s_hash.bytes -= v.text.size();
  v.text = text;
  s_hash.bytes += v.text.size();
}

// An entry that remembers nothing a later event needs: an ended condition
// with nothing left to deliver.
bool forgettable(const event_value &v, bool single) {
  return !single && v.ended && !is_active(v) && !v.delivering && v.queue.empty();
}

bool over_bound_locked(size_t more_entries, size_t more_bytes) {
  return s_hash_events.size() + more_entries > s_hash.max_entries || s_hash.bytes + more_bytes > s_hash.max_bytes;
}

// Makes room for one more entry, or for more bytes of one (keep, which is
// not dropped): the oldest quiet entry goes first, an active condition only
// when every entry is one (its end is then never published). s_hash_mu held.
void make_room_locked(size_t more_entries, size_t more_bytes, const std::string *keep) {
  if (!over_bound_locked(more_entries, more_bytes)) {
    s_hash.full_logged = false;
    return;
  }
  if (!s_hash.full_logged) {
    OS_LOG_E("event store full (%zu entries, %zu bytes): the oldest entries are dropped", s_hash_events.size(),
             s_hash.bytes);
    s_hash.full_logged = true;
  }
  while (over_bound_locked(more_entries, more_bytes)) {
    bool dropped = false;
    for (auto *order : {&s_hash.quiet, &s_hash.active}) {
      for (const std::string *raw : *order) {
        if (raw == keep) continue;
        auto it = s_hash_events.find(*raw);
        if (it->second.delivering) continue;  // its deliverer still needs it
        erase_locked(it);
        dropped = true;
        break;
      }
      if (dropped) break;
    }
    if (!dropped) return;  // everything is being delivered: grow for now
  }
}

int call_public(const publication &p, void *usr) {
  ev_public_event_func f = s_pf_public_event;
  if (f == nullptr) return 0;
  return f(p.event, p.event_sub, p.time, p.msec_time, p.text.c_str(), usr);
}

// Queues a publication on its key; true when the caller must deliver the
// key's queue. s_hash_mu held.
bool enqueue_locked(event_value &v, pending &&item) {
  if (item.usr != nullptr) {
    if (ev_usr_func hold = s_usr_hold) hold(item.usr);
  }
  v.queue.push_back(std::move(item));
  if (v.delivering) return false;
  v.delivering = true;
  return true;
}

// Delivers the key's queue until it is empty; no lock held while calling.
void deliver_key(const std::string &raw) {
  for (;;) {
    pending item;
    {
      std::lock_guard<std::mutex> g(s_hash_mu);
      // Entries are not removed while they are being delivered.
      auto it = s_hash_events.find(raw);
      event_value &v = it->second;
      if (v.queue.empty()) {
        v.delivering = false;
        event_key key;
        memcpy(&key, raw.data(), sizeof key);
        if (forgettable(v, ev_opt_is_excluded(key.event))) erase_locked(it);
        return;
      }
      item = std::move(v.queue.front());
      v.queue.pop_front();
    }
    if (!call_public(item.p, item.usr)) {
      OS_LOG_E(item.usr ? "!s_pf_public_event(event, usr)" : "!s_pf_public_event(event, 0)");
      if (item.is_end) {
        // Not delivered: the condition stays active unless something renewed
        // it meanwhile.
        std::lock_guard<std::mutex> g(s_hash_mu);
        event_value &v = s_hash_events.at(raw);
        if (v.time == 0 && v.tick == 0) {
          v.time = item.saved_time;
          v.msec_time = item.saved_msec;
          v.tick = item.saved_tick;
          v.ended = false;
          touch_locked(v, false);
        }
      }
    }
    if (item.usr != nullptr) {
      if (ev_usr_func release = s_usr_release) release(item.usr);
    }
  }
}

void destroy_timer_locked() {
  if (s_check_tm != nullptr) {
    os_timer_destroy(s_check_tm);
    s_check_tm = nullptr;
  }
}

bool create_timer_locked() {
  if (s_check_period <= 0) return true;
  s_check_tm = os_timer_create([](void *) { ev_opt_on_check_timer(); }, s_check_period, nullptr);
  return s_check_tm != nullptr;
}

}  // namespace

int ev_opt_is_excluded(int32_t event) {
  for (int32_t code : s_excluded)
    if (code == event) return 1;
  return 0;
}

int ev_opt_is_start_event(int32_t event) {
  return event <= 10000 ? 1 : 0;
}

int ev_opt_set_public_event_func(ev_public_event_func func) {
  s_pf_public_event = func;
  return 1;
}

int ev_opt_startup(void) {
  std::lock_guard<std::mutex> g(s_start_mu);
  if (s_started) {
    OS_LOG_I("ev_opt aready stat up");
    return 1;
  }
  if (s_pf_public_event.load() == nullptr) {
    OS_LOG_E("s_pf_public_event == NULL");
    return 0;
  }
  if (!create_timer_locked()) {
    OS_LOG_E("s_check_tm == NULL");
    return 0;
  }
  if (!ev_opt_worker_startup()) {
    OS_LOG_E("!os_thread_create() ");
    destroy_timer_locked();
    return 0;
  }
  s_started = true;
  return 1;
}

void ev_opt_set_check_period(int ms) {
  std::lock_guard<std::mutex> g(s_start_mu);
  s_check_period = ms;
  if (!s_started) return;
  destroy_timer_locked();
  if (!create_timer_locked()) OS_LOG_E("s_check_tm == NULL");
}

void ev_opt_publish(int32_t event, int32_t event_sub, int64_t time, struct json_object *obj, void *usr,
                    int32_t msec_time) {
  if (obj == nullptr) {
    OS_LOG_E("jso_obj == NULL");
    return;
  }
  bool excluded = ev_opt_is_excluded(event);
  bool single_or_start = excluded || ev_opt_is_start_event(event);
  int32_t key_code = single_or_start ? event : event - 10000;
  event_key key;
  if (!create_event_key(key_code, event_sub, obj, &key)) {
    OS_LOG_E("!create_event_key(ev, ev_sub, jso_obj, &event_key)");
    return;
  }
  const char *text = json_object_to_json_string(obj);
  if (text == nullptr) {
    OS_LOG_E("str_jso == NULL");
    return;
  }
  const int32_t time32 = int32_t(uint32_t(uint64_t(time)));
  std::string raw(reinterpret_cast<const char *>(&key), sizeof key);

  bool deliver = false;
  {
    std::lock_guard<std::mutex> g(s_hash_mu);
    auto it = s_hash_events.find(raw);
    if (it == s_hash_events.end()) {
      if (!single_or_start) return;  // an end without a known start
      event_value v;
      v.time = time32;
      v.msec_time = msec_time;
      v.text = text;
      make_room_locked(1, entry_bytes(raw, v.text), nullptr);
      s_hash.bytes += entry_bytes(raw, v.text);
      it = s_hash_events.emplace(raw, std::move(v)).first;
      event_value &nv = it->second;
      nv.place = s_hash.quiet.insert(s_hash.quiet.end(), &it->first);
      touch_locked(nv, excluded);
      pending item;
      item.p = {event, event_sub, nv.time, nv.msec_time, nv.text};
      item.usr = usr;
      deliver = enqueue_locked(nv, std::move(item));
    } else {
      event_value &v = it->second;
      if (v.text != text) {
        size_t n = strlen(text);
        if (n > v.text.size()) make_room_locked(0, n - v.text.size(), &it->first);
        set_text_locked(v, text);
      }
      if (single_or_start) {
        bool newer = time32 > v.time || (time32 == v.time && (msec_time > v.msec_time || event == 10300));
        v.tick = 0;
        if (newer) {
          v.time = time32;
          v.msec_time = msec_time;
          v.ended = false;
          pending item;
          item.p = {event, event_sub, v.time, v.msec_time, v.text};
          item.usr = usr;
          deliver = enqueue_locked(v, std::move(item));
        }
      } else if (v.time != 0 || v.tick != 0) {
        // Ended when decided, so that two ends racing for one entry publish
        // it once.
        pending item;
        item.p = {event, event_sub, time, msec_time, v.text};
        item.usr = usr;
        item.is_end = true;
        item.saved_time = v.time;
        item.saved_msec = v.msec_time;
        item.saved_tick = v.tick;
        v.time = v.msec_time = v.tick = 0;
        v.ended = true;
        deliver = enqueue_locked(v, std::move(item));
      }
      touch_locked(v, excluded);
    }
  }
  if (deliver) deliver_key(raw);
}

void ev_opt_on_check_timer(void) {
  std::vector<std::string> to_deliver;
  {
    std::lock_guard<std::mutex> g(s_hash_mu);
    for (auto it = s_hash_events.begin(); it != s_hash_events.end();) {
      auto e = it++;
      event_key key;
      memcpy(&key, e->first.data(), sizeof key);
      event_value &v = e->second;
      if (ev_opt_is_excluded(key.event)) {
        // A single event is kept to tell a repeat from a newer one; once
        // none of its key came for as long as a condition lasts, it goes.
        if (++v.tick >= EV_TIMEOUT_TICKS && !v.delivering && v.queue.empty()) erase_locked(e);
        continue;
      }
      if (v.time <= 0) continue;
      if (++v.tick < EV_TIMEOUT_TICKS) continue;
      int32_t end_time = int32_t(uint32_t(v.time) + uint32_t(EV_TIMEOUT_TICKS));
      pending item;
      item.p = {key.event + 10000, key.event_sub, end_time, v.msec_time, v.text};
      v.time = v.msec_time = v.tick = 0;
      v.ended = true;
      touch_locked(v, false);
      if (enqueue_locked(v, std::move(item))) to_deliver.push_back(e->first);
    }
  }
  for (auto &raw : to_deliver) deliver_key(raw);
}

void ev_opt_set_max_entries(size_t n) {
  std::lock_guard<std::mutex> g(s_hash_mu);
  s_hash.max_entries = n > 0 ? n : EV_MAX_ENTRIES;
}

void ev_opt_set_max_bytes(size_t n) {
  std::lock_guard<std::mutex> g(s_hash_mu);
  s_hash.max_bytes = n > 0 ? n : EV_MAX_BYTES;
}

size_t ev_opt_byte_count(void) {
  std::lock_guard<std::mutex> g(s_hash_mu);
  return s_hash.bytes;
}

size_t ev_opt_entry_count(void) {
  std::lock_guard<std::mutex> g(s_hash_mu);
  return s_hash_events.size();
}

int ev_opt_set_usr_hooks(ev_usr_func hold, ev_usr_func release) {
  s_usr_hold = hold;
  s_usr_release = release;
  return 1;
}

void ev_opt_publish_json(json_object *jso, void *usr) {
  int ev = json_object_get_field_int(jso, "event", -1);
  int sub = json_object_get_field_int(jso, "event_sub", -1);
  int64_t time = json_object_get_field_int64(jso, "time", -1);
  int msec = json_object_get_field_int(jso, "msec_time", 0);
  json_object *obj = nullptr;
  if (ev == -1)
    OS_LOG_E("ev == -1");
  else if (time == -1)
    OS_LOG_E("time == -1");
  else if (!json_object_object_get_ex(jso, "obj", &obj) || obj == nullptr)
    OS_LOG_E("jso_obj == NULL");
  else
    ev_opt_publish(ev, sub, time, obj, usr, msec);
}
