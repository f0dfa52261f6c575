// Gate records from the plugins: pictures to the file saver, the record
// text to the message queue, the event text to the broadcast.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "comm_burst_log.h"
#include "json.h"
#include "lockgate_internal.h"
#include "zovos.h"

namespace {

json_object *new_text(const char *field, size_t size) {
  return json_object_new_string_len(field, static_cast<int>(strnlen(field, size)));
}

// {"ip": file saver, "port": its port, "id": server id}
json_object *new_parent(const lockgate_server *server) {
  json_object *parent = json_object_new_object();
  if (!parent) return nullptr;
  json_object_object_add(parent, "ip", new_text(server->rpcip, sizeof server->rpcip));
  json_object_object_add(parent, "port", json_object_new_int(server->rpcport));
  json_object_object_add(parent, "id", new_text(server->id, sizeof server->id));
  return parent;
}

int32_t low_time(int64_t t) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t)));
}

// What both callbacks need before they read a record (logged when missing).
bool record_usable(const lockgate_server *server, const vh_info *info) {
  if (!server) {
    OS_LOG_I("NULL == lockgate_server");
    return false;
  }
  if (!info) {
    OS_LOG_I("NULL == data_info");
    return false;
  }
  if (!info->jso_buf) {
    OS_LOG_I("err vh_info.jso_buf == NUL");
    return false;
  }
  return true;
}

// Empties, in the record text and in the record, the key of each picture
// that was not stored, so that neither the queue nor the broadcast names a
// picture nobody can fetch; an empty key already stands for a picture the
// platform did not give. The text only gets shorter, so it is rewritten in
// its own buffer, where the event callback that follows reads it.
void forget_unstored(vh_info *info, const bool *stored, int num) {
  json_object *rec = json_tokener_parse(info->jso_buf);
  json_object *pics = nullptr;
  if (rec && json_object_object_get_ex(rec, "pic_info", &pics) && json_object_is_type(pics, json_type_array)) {
    size_t n = json_object_array_length(pics);
    for (int i = 0; i < num; i++) {
      if (stored[i] || !info->pic_key[i][0]) continue;
      for (size_t k = 0; k < n; k++) {
        json_object *pic = json_object_array_get_idx(pics, k);
        const char *key = json_object_get_field_string(pic, "key");
        if (key && strncmp(key, info->pic_key[i], LOCKGATE_PIC_KEY_LEN) == 0)
          json_object_object_add(pic, "key", json_object_new_string(""));
      }
    }
    const char *text = json_object_to_json_string(rec);
    size_t len = text ? strlen(text) : 0;
    if (text && len <= static_cast<size_t>(info->jso_len)) {
      memcpy(info->jso_buf, text, len + 1);
      info->jso_len = static_cast<int32_t>(len);
    }
  }
  json_object_put(rec);
  for (int i = 0; i < num; i++)
    if (!stored[i]) memset(info->pic_key[i], 0, LOCKGATE_PIC_KEY_LEN);
}

// What the message queue did with a record text.
enum class queued { kept, refused, lost };

// A record text the queue refused is handed over again by the plugin until
// it is kept: its platform was told long ago that it arrived. The first of a
// run is named (at most once a second), the count follows once the queue
// takes one again. A site with no queue at all loses every text alike: the
// first is named, once.
std::mutex s_refused_lock;
uint64_t s_refused = 0;
bool s_refusal_told = false;
bool s_loss_told = false;
std::chrono::steady_clock::time_point s_refusal_line;

void count_queue_result(const lockgate_server *server, const vh_info *info, queued result) {
  std::lock_guard<std::mutex> g(s_refused_lock);
  if (result == queued::kept) {
    if (s_refused > 0)
      OS_LOG_E("the message queue keeps parking records again; %llu were refused and handed over again",
               static_cast<unsigned long long>(s_refused));
    s_refused = 0;
    s_loss_told = false;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (result == queued::lost) {
    if (s_loss_told) return;
    s_loss_told = true;
  } else {
    if (s_refused++ > 0 || (s_refusal_told && now - s_refusal_line < std::chrono::seconds(1))) return;
    s_refusal_told = true;
    s_refusal_line = now;
  }
  json_object *rec = json_tokener_parse(info->jso_buf);
  auto text = [rec](const char *key) {
    const char *v = rec ? json_object_get_field_string(rec, key) : nullptr;
    return v ? v : "";
  };
  OS_LOG_E("%s: server %.*s record_type %d record_id \"%s\" plate \"%s\" time \"%s\"; %s",
           result == queued::lost ? "parking record lost, no message queue is configured to keep it"
                                  : "parking record not kept, the message queue refused it",
           static_cast<int>(strnlen(server->id, sizeof server->id)), server->id,
           rec ? json_object_get_field_int(rec, "record_type", 0) : 0, text("record_id"), text("plate_number"),
           text("pass_time"),
           result == queued::lost ? "later ones are lost alike and not named"
                                  : "it is handed over again until it is kept, later refusals are counted");
  json_object_put(rec);
}

// Keys of the pictures stored for records whose text the queue refused: the
// plugin hands such a record over again with the same keys, and a picture
// already in the saver is not sent there again. Keys are GUIDs, new for each
// picture fetched, so a key stands for one picture of one record. Bounded:
// only the record being handed over again is looked up.
constexpr size_t k_stored_keys_max = 8 * LOCKGATE_PIC_MAX;
// Never destroyed: the plugin's threads may still hand records over while
// the process exits.
std::mutex &s_stored_lock = *new std::mutex;
std::deque<std::string> &s_stored_keys = *new std::deque<std::string>;

bool stored_before(const char *key) {
  std::string k(key, strnlen(key, LOCKGATE_PIC_KEY_LEN));
  std::lock_guard<std::mutex> g(s_stored_lock);
  return std::find(s_stored_keys.begin(), s_stored_keys.end(), k) != s_stored_keys.end();
}

void remember_stored(const char *key) {
  std::lock_guard<std::mutex> g(s_stored_lock);
  s_stored_keys.emplace_back(key, strnlen(key, LOCKGATE_PIC_KEY_LEN));
  if (s_stored_keys.size() > k_stored_keys_max) s_stored_keys.pop_front();
}

// The record is done with: it is not handed over again.
void forget_stored(const vh_info *info, int num) {
  std::lock_guard<std::mutex> g(s_stored_lock);
  for (int i = 0; i < num; i++) {
    std::string k(info->pic_key[i], strnlen(info->pic_key[i], LOCKGATE_PIC_KEY_LEN));
    auto it = std::find(s_stored_keys.begin(), s_stored_keys.end(), k);
    if (!k.empty() && it != s_stored_keys.end()) s_stored_keys.erase(it);
  }
}

// Stores the record's pictures in the file saver, each once however often
// the record is handed over; false for each that is not stored.
void store_pictures(const vh_info *info, int num, bool *stored) {
  for (int i = 0; i < num; i++) {
    const char *key = info->pic_key[i];
    // Stored by an earlier hand-over of the record, or (an empty key) not
    // stored then and taken out of its text.
    if (!key[0] || stored_before(key)) {
      stored[i] = true;
      continue;
    }
    int32_t r = 0;
    stored[i] = s_rpc.call(&r, 0, info->pic_data[i], info->pic_len[i], key,
                           static_cast<int32_t>(strnlen(key, LOCKGATE_PIC_KEY_LEN))) &&
                r == 1;
    if (stored[i]) {
      remember_stored(key);
    } else {
      // A saver that is down fails every picture while records flow.
      COMM_BURST_E("", "picture %s not stored: the record goes out without it",
                   comm_log_head(std::string(key, strnlen(key, LOCKGATE_PIC_KEY_LEN)).c_str()).c_str());
    }
  }
}

// Records come from pushed bodies; their texts reach the queue escaped once
// more inside the message, so a body's bytes count twice, beside room for
// the fields the module adds.
constexpr size_t k_record_room = 2048;

// Whether the queue would keep the records of `bytes` pushed bytes now.
int queue_has_room(const lockgate_server *server, int32_t bytes) {
  if (!s_mq.is_set() || !server->is_rabbitmq) return 0;
  size_t want = 2 * static_cast<size_t>(bytes < 0 ? 0 : bytes) + k_record_room;
  if (want > INT32_MAX) want = INT32_MAX;
  // A site with no queue at all (-1) keeps nothing, and holds nothing back.
  int32_t r = 1;
  return s_mq.call(&r, 1, nullptr, static_cast<int32_t>(want)) && r == 0 ? -1 : 0;
}

}  // namespace

int lockgate_data_info_cb(lockgate_server *server, vh_info *info) {
  if (server && info && !info->jso_buf) return queue_has_room(server, info->jso_len);
  if (!record_usable(server, info)) return -1;
  json_object *obj_param = json_tokener_parse(info->jso_buf);
  if (!obj_param) {
    // Handed over again it would fail again, and hold every later record.
    OS_LOG_E("parking record dropped: its text is not JSON");
    return 0;
  }
  json_object_put(obj_param);
  // Pictures go to the file saver first: the texts name only those stored.
  int num = info->pic_num < 0 ? 0 : info->pic_num > LOCKGATE_PIC_MAX ? LOCKGATE_PIC_MAX : info->pic_num;
  bool stored[LOCKGATE_PIC_MAX] = {};
  store_pictures(info, num, stored);
  if (std::find(stored, stored + num, false) != stored + num) forget_unstored(info, stored, num);
  json_object *jso = json_object_new_object();
  json_object *obj = json_object_new_object();
  json_object *parent = new_parent(server);
  if (!jso || !obj || !parent) {
    OS_LOG_I("NULL == jso || NULL == obj || NULL == parent");
    json_object_put(jso);
    json_object_put(obj);
    json_object_put(parent);
    return -1;
  }
  json_object_object_add(jso, "event", json_object_new_int(info->event));
  json_object_object_add(jso, "time", json_object_new_int(low_time(info->time)));
  json_object_object_add(jso, "obj", obj);
  json_object_object_add(obj, "param", json_object_new_string(info->jso_buf));
  json_object_object_add(obj, "parent", parent);
  const char *event_info = json_object_to_json_string(jso);
  if (!event_info) {
    OS_LOG_I("NULL == event_info");
    json_object_put(jso);
    return -1;
  }
  queued result = queued::kept;
  int32_t r = 1;
  const bool asked = server->is_rabbitmq && s_mq.call(&r, 1, event_info, static_cast<int32_t>(strlen(event_info) + 1));
  if (asked) result = r == 1 ? queued::kept : r < 0 ? queued::lost : queued::refused;
  json_object_put(jso);
  if (asked) count_queue_result(server, info, result);
  if (result == queued::refused) return -1;
  forget_stored(info, num);
  return 0;
}

int lockgate_event_info_cb(lockgate_server *server, vh_info *info) {
  if (!record_usable(server, info)) return -1;
  json_object *obj_param = json_tokener_parse(info->jso_buf);
  if (!obj_param || !json_object_is_type(obj_param, json_type_object)) {
    OS_LOG_I("NULL == obj_param || is_error(obj_param)");
    json_object_put(obj_param);
    return -1;
  }
  json_object *jso = json_object_new_object();
  if (!jso) OS_LOG_F("NULL == jso || is_error(jso)");
  json_object *parent = new_parent(server);
  if (!parent) OS_LOG_F("NULL == parent || is_error(parent)");
  json_object_object_add(jso, "event", json_object_new_int(info->event));
  json_object_object_add(jso, "time", json_object_new_int(low_time(info->time)));
  json_object_object_add(obj_param, "parent", parent);
  json_object_object_add(obj_param, "idx", json_object_new_int(info->idx));
  json_object_object_add(jso, "obj", obj_param);
  const char *event_info = json_object_to_json_string(jso);
  if (!event_info) {
    OS_LOG_I("NULL == event_info");
    json_object_put(jso);
    return -1;
  }
  if (server->is_broadcast) s_broadcast.call(nullptr, 1, event_info, static_cast<int32_t>(strlen(event_info) + 1));
  json_object_put(jso);
  return 0;
}
