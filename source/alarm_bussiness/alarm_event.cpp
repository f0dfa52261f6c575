// Alarm events: the table of open alarms, the re-send timer and the
// confirmations that clear open alarms.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "alarm_internal.h"
#include "bussiness_common.h"
#include "comm_burst_log.h"
#include "json.h"
#include "json_text.h"
#include "scratch_buffer.h"
#include "zovos.h"

namespace {

struct EvItem {
  char id[ALARM_HOST_ID_LEN];
  int32_t event;
  int32_t idx;
};
static_assert(sizeof(EvItem) == 68, "open-alarm key is compared byte by byte");

struct EvInfo {
  int32_t time;
  int32_t type;
};

// Every open alarm is sent again each period: a plugin that reports ever
// new zones must not grow the table, nor the re-sends, without end. The
// alarm link's spool keeps a re-send for as many (k_alarm_spool_max_repeats):
// a larger table would have one period's re-sends push out one another.
constexpr int k_max_open_alarms = 20000;

hash_t *s_hash_table = nullptr;
// Under the table's lock: a full table is logged once until it has room.
bool s_table_full = false;
os_timer_t *s_check_event_timer = nullptr;
std::atomic<int32_t> s_check_period_ms{10000};
bussiness_callback<broadcast_cb_func> s_broadcast;

enum class Kind { refused, start, end };

// Folds a plugin's code into a start or an end of an alarm; `code` becomes
// the code sent on, `key` the code of the open alarm.
Kind classify(int32_t in, int32_t *code, int32_t *key) {
  switch (in) {
    case 330:
    case 332:
      *code = 57;
      *key = 57;
      return Kind::start;
    case 231:
    case 232:
      *code = in;
      *key = in;
      return Kind::start;
    case 331:
    case 333:
      *code = 10057;
      *key = 57;
      return Kind::end;
    case 10231:
    case 10232:
      *code = in;
      *key = in - 10000;
      return Kind::end;
    default:
      return Kind::refused;
  }
}

void send_event_text(const alarm_event &ev) {
  zov::scratch_buffer<char, MP_MAX_DATA_LEN> text;
  std::string id = zov::json_escaped(ev.id, sizeof ev.id);
  int size = snprintf(text.data(), text.size,
                      "{\"event\":%d,\"time\":%d,\"obj\":{\"type\":%d,\"idx\":%d,\"parent\":{\"id\":\"%s\"}}}",
                      ev.event, ev.time, ev.type, ev.idx, id.c_str());
  if (size < 0 || size >= MP_MAX_DATA_LEN) {
    OS_LOG_I("size >= MP_MAX_DATA_LEN");
    return;
  }
  s_broadcast.call(nullptr, 1, text.data(), size + 1);
}

// A field of a confirmation: JSON_FIELD_OK with *out set, JSON_FIELD_MISSING,
// or JSON_FIELD_BAD (logged) for a value that is no int.
int confirm_int(json_object *o, const char *key, int *out) {
  int64_t v = -1;
  int got = json_object_get_field_int_checked(o, key, INT32_MIN, INT32_MAX, 0, -1, &v);
  if (got == JSON_FIELD_BAD) OS_LOG_I("%s is not an integer", key);
  *out = static_cast<int>(v);
  return got;
}

bool entry_ok(hash_entry_t *e) {
  int klen = 0;
  return hash_get_key(e, &klen) && klen == sizeof(EvItem) && hash_get_value(e) &&
         hash_get_value_len(e) == sizeof(EvInfo);
}

// An alarm's texts go out in the order its table entry changed: a re-send
// pass that copied an open alarm must not send its start after an end that
// came meanwhile, or the alarm looks open again. Each alarm's change and the
// text sent for it take one of these locks, the alarm's by its key, so an
// event waits at most for one text of a pass, and only for an alarm that
// shares its lock.
constexpr size_t k_send_locks = 64;
std::mutex s_send_locks[k_send_locks];

std::mutex &send_lock(const EvItem &key) {
  // FNV-1a over the key's bytes.
  uint32_t h = 2166136261u;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(&key);
  for (size_t i = 0; i < sizeof key; i++) h = (h ^ p[i]) * 16777619u;
  return s_send_locks[h % k_send_locks];
}

void check_event_timer_cb(void *) {
  std::vector<EvItem> keys;
  hash_lock(s_hash_table);
  for (hash_entry_t *e = hash_head(s_hash_table); e;) {
    if (!entry_ok(e)) {
      e = hash_del(s_hash_table, e);
      continue;
    }
    EvItem key;
    memcpy(&key, hash_get_key(e, nullptr), sizeof key);
    keys.push_back(key);
    e = hash_next(e);
  }
  hash_unlock(s_hash_table);
  // Each alarm is looked up again under its lock: one ended or confirmed
  // since the copy is not sent, one started again goes with its new time.
  for (const EvItem &key : keys) {
    std::lock_guard<std::mutex> turn(send_lock(key));
    alarm_event ev{};
    hash_lock(s_hash_table);
    hash_entry_t *e = hash_find(s_hash_table, &key, sizeof key);
    bool open = e && entry_ok(e);
    if (open) {
      EvInfo info;
      memcpy(&info, hash_get_value(e), sizeof info);
      ev.time = info.time;
      ev.type = info.type;
    }
    hash_unlock(s_hash_table);
    if (!open) continue;
    memcpy(ev.id, key.id, sizeof ev.id);
    ev.event = key.event;
    ev.idx = key.idx;
    ev.reserved = -1;
    send_event_text(ev);
  }
}

// Whoever may publish to the confirmation queue can send refused
// confirmations at will: one counted line a second, naming why the first
// of them was refused and the start of its bytes.
void refused_confirmation(const char *why, const char *data, size_t len) {
  COMM_BURST_I("", "alarm confirmations refused, the first (%s): %s", why, comm_log_head_n(data, len).c_str());
}

}  // namespace

int alarm_event_table_create(void) {
  if (!s_hash_table) {
    s_hash_table = hash_create();
    if (!s_hash_table) {
      OS_LOG_I("s_hash_table == NULL");
      return 0;
    }
  }
  if (!s_check_event_timer) {
    s_check_event_timer = os_timer_create(check_event_timer_cb, s_check_period_ms.load(), nullptr);
    if (!s_check_event_timer) {
      OS_LOG_I("s_check_event_timer == NULL");
      alarm_event_table_destroy();
      return 0;
    }
  }
  return 1;
}

void alarm_event_table_destroy(void) {
  // The timer goes first: after destroy returns none of its callbacks runs,
  // so the table can go.
  os_timer_destroy(s_check_event_timer);
  s_check_event_timer = nullptr;
  hash_destroy(s_hash_table);
  s_hash_table = nullptr;
}

void alarm_event_stop(void) {
  os_timer_destroy(s_check_event_timer);
  s_check_event_timer = nullptr;
  s_broadcast.clear();
}

void alarm_event_resume(void) {
  if (s_check_event_timer || !s_hash_table) return;
  s_check_event_timer = os_timer_create(check_event_timer_cb, s_check_period_ms.load(), nullptr);
  if (!s_check_event_timer) OS_LOG_E("s_check_event_timer == NULL: open alarms are not sent again");
}

int alarm_event_cb(alarm_event *ev) {
  if (!ev) {
    OS_LOG_I("event == NULL");
    return -1;
  }
  if (!s_hash_table) return -1;
  EvItem key{};
  memcpy(key.id, ev->id, sizeof key.id);
  key.id[sizeof key.id - 1] = '\0';
  key.idx = ev->idx;
  int32_t code = 0;
  Kind kind = classify(ev->event, &code, &key.event);
  if (kind == Kind::refused) {
    OS_LOG_I("err type %d", ev->event);
    return -1;
  }
  ev->event = code;
  // Ids are compared as texts: bytes after the first zero never count.
  size_t idlen = strnlen(key.id, sizeof key.id);
  memset(key.id + idlen, 0, sizeof key.id - idlen);
  std::lock_guard<std::mutex> turn(send_lock(key));
  hash_lock(s_hash_table);
  hash_entry_t *e = hash_find(s_hash_table, &key, sizeof key);
  if (kind == Kind::start) {
    if (e) {
      if (!hash_get_value(e) || hash_get_value_len(e) != sizeof(EvInfo)) {
        OS_LOG_I("event_info == NULL");
        hash_unlock(s_hash_table);
        return -1;
      }
      // The re-sends carry the newest report: a start with another type
      // while the alarm is open is no older news than its time.
      EvInfo *info = static_cast<EvInfo *>(hash_get_value(e));
      info->time = ev->time;
      info->type = ev->type;
    } else if (hash_size(s_hash_table) >= k_max_open_alarms) {
      // Still sent once, as an end without an open alarm is.
      if (!s_table_full)
        OS_LOG_E("open-alarm table full (%d alarms): new alarms are sent once and not again until it has room",
                 k_max_open_alarms);
      s_table_full = true;
    } else {
      s_table_full = false;
      EvInfo info{ev->time, ev->type};
      if (!hash_add(s_hash_table, &key, sizeof key, &info, sizeof info)) {
        OS_LOG_I("!hash_add(s_hash_table, &ev_item, sizeof(EvItem), &ev_info, sizeof(EvInfo))");
        hash_unlock(s_hash_table);
        return -1;
      }
    }
  } else if (e) {
    hash_del(s_hash_table, e);
  }
  hash_unlock(s_hash_table);
  send_event_text(*ev);
  return 0;
}

extern "C" {

ALARM_BUSSINESS_API int32_t alarm_bussiness_set_broadcast_callback(broadcast_cb_func func, intptr_t user) {
  return s_broadcast.set(func, user, "func == NULL");
}

ALARM_BUSSINESS_API int32_t alarm_bussiness_set_check_period(int32_t ms) {
  if (ms < 1) return 0;
  s_check_period_ms.store(ms);
  return 1;
}

ALARM_BUSSINESS_API int32_t alarm_bussiness_alarm_confirm(int32_t /*reserved*/, const char *data, int32_t size) {
  if (!data) {
    OS_LOG_I("confirm_event == NULL");
    return -1;
  }
  if (size <= 0) {
    refused_confirmation("size <=0", data, 0);
    return -1;
  }
  // The service sends its texts with their terminating zero (the length
  // counts it), so a receiver that echoes a text back byte for byte sends
  // that zero too. Only the given bytes are read, and apart from that one
  // zero all of them must be the one JSON value.
  size_t len = static_cast<size_t>(size);
  if (len > 1 && data[len - 1] == '\0') len--;
  json_object *jso_rabbitmq_tem = json_object_from_text_ex(data, len);
  if (is_error(jso_rabbitmq_tem)) {
    refused_confirmation("is_error(jso_rabbitmq_tem)", data, static_cast<size_t>(size));
    return -1;
  }
  int ret = -1;
  // The service sends any int for time, type and idx, -1 included, so only a
  // missing field counts as missing; no event code it sends is -1.
  int event = -1, time = -1, type = -1, idx = -1;
  bool typed = confirm_int(jso_rabbitmq_tem, "event", &event) != JSON_FIELD_BAD;
  const int got_time = confirm_int(jso_rabbitmq_tem, "time", &time);
  json_object *obj = nullptr, *parent = nullptr;
  json_object_object_get_ex(jso_rabbitmq_tem, "obj", &obj);
  const bool obj_ok = obj && json_object_is_type(obj, json_type_object);
  int got_type = JSON_FIELD_MISSING, got_idx = JSON_FIELD_MISSING;
  const char *id = nullptr;
  if (obj_ok) {
    got_type = confirm_int(obj, "type", &type);
    got_idx = confirm_int(obj, "idx", &idx);
    json_object_object_get_ex(obj, "parent", &parent);
    if (parent && json_object_is_type(parent, json_type_object)) id = json_object_get_field_string(parent, "id");
  }
  typed = typed && got_time != JSON_FIELD_BAD && got_type != JSON_FIELD_BAD && got_idx != JSON_FIELD_BAD;
  const char *missing = !typed                      ? "confirmation field of a wrong type"
                        : event == -1               ? "event_type == -1"
                        : got_time != JSON_FIELD_OK ? "time == -1"
                        : !obj_ok                   ? "confirm_parent_type == NULL"
                        : got_type != JSON_FIELD_OK ? "parent_type == -1"
                        : got_idx != JSON_FIELD_OK  ? "ch == -1"
                        : !parent || !json_object_is_type(parent, json_type_object) ? "confirm_parent == NULL"
                        : !id                                                       ? "id == NULL"
                                                                                    : nullptr;
  if (missing) {
    refused_confirmation(missing, data, static_cast<size_t>(size));
  } else if (s_hash_table) {
    ret = 0;
    // The confirmation names the alarm's key: looked up, not searched for,
    // so that a flood of confirmations holds events up only briefly. An id
    // too long for a key names no open alarm.
    const size_t idlen = strlen(id);
    if (idlen < sizeof(EvItem::id)) {
      EvItem key{};
      memcpy(key.id, id, idlen);
      key.event = event;
      key.idx = idx;
      hash_lock(s_hash_table);
      hash_entry_t *e = hash_find(s_hash_table, &key, sizeof key);
      EvInfo info{};
      if (e && !entry_ok(e)) e = nullptr;
      if (e) memcpy(&info, hash_get_value(e), sizeof info);
      if (e && info.type == type && info.time == time) {
        hash_del(s_hash_table, e);
        OS_LOG_I("hash_del is success");
      }
      hash_unlock(s_hash_table);
    }
  } else {
    ret = 0;
  }
  json_object_put(jso_rabbitmq_tem);
  return ret;
}

}  // extern "C"
