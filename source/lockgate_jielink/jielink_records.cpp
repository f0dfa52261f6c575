// The record thread: turns each queued push into a gate record with its
// pictures and hands it to the server object's callbacks.
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "jielink_internal.h"

thread_local bool jielink_on_record_thread = false;

namespace {

// Set once the module has made its objects (start_lockgate_lib).
std::atomic<bool> s_handing_over{false};

struct RecordKind {
  const char *parser;  // name in the log texts
  const char *fields[13];
  const char *record_id;  // nullptr: empty
  const char *device_id;
  const char *device_name;
  const char *pass_time;
  bool exit;  // exit picture first, then the entry picture
};

const RecordKind kinds[4] = {
    {"parse_lockgate_server_in_record",
     {"inRecordId", "parkId", "inDeviceId", "inDeviceName", "inTime", "inImage", "plateNumber", "plateColor"},
     "inRecordId",
     "inDeviceId",
     "inDeviceName",
     "inTime",
     false},
    {"parse_lockgate_server_out_record",
     {"outRecordId", "inRecordId", "parkId", "outDeviceId", "inDeviceId", "outDeviceName", "inDeviceName", "outTime",
      "inTime", "inImage", "outImage", "plateNumber", "plateColor"},
     "outRecordId",
     "outDeviceId",
     "outDeviceName",
     "outTime",
     true},
    {"parse_lockgate_server_in_park_record",
     {"parkId", "inDeviceId", "inDeviceName", "recgnitionTime", "inImage", "plateNumber", "plateColor"},
     nullptr,
     "inDeviceId",
     "inDeviceName",
     "recgnitionTime",
     false},
    {"parse_lockgate_server_out_park_record",
     {"parkId", "outDeviceId", "outDeviceName", "inRecordId", "inDeviceId", "inDeviceName", "recogitionTime", "inTime",
      "inImage", "outImage", "plateNumber", "plateColor"},
     nullptr,
     "outDeviceId",
     "outDeviceName",
     "recogitionTime",
     true},
};

const char *field_log_name(const char *field) {
  return strcmp(field, "plateColor") == 0 ? "plate_color" : field;
}

const char *text_or_empty(json_object *jso, const char *key) {
  const char *v = key ? json_object_get_field_string(jso, key) : nullptr;
  return v ? v : "";
}

// A number json-c could not hold: it keeps the nearest 64-bit value, which
// as a text would name another record or device.
bool number_out_of_range(json_object *jso, const char *field) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(jso, field, &v) || !json_object_is_type(v, json_type_int)) return false;
  return json_object_get_int64(v) == INT64_MIN || json_object_get_uint64(v) == UINT64_MAX;
}

// The plate in the national code page (the text is the whole of out, which
// holds 128 bytes); false when it does not convert or does not fit.
bool plate_in_code_page(json_object *jso, char (&out)[128]) {
  const char *plate = text_or_empty(jso, "plateNumber");
  int n = os_code_convert("utf-8", "GB2312", out, sizeof out, plate, static_cast<int>(strlen(plate)));
  if (n < 0) return false;
  if (n == 0) out[0] = '\0';
  return true;
}

// The record's fields, pushed from `from`; false (logged) at the first
// missing one.
bool read_fields(const RecordKind &kind, json_object *jso, const char *from) {
  if (!json_object_is_type(jso, json_type_object)) {
    COMM_BURST_E(from, "err %s body is not an object, from %s", kind.parser, from);
    return false;
  }
  for (const char *field : kind.fields) {
    if (!field) break;
    if (number_out_of_range(jso, field)) {
      COMM_BURST_E(from, "err %s %s out of range, from %s", kind.parser, field_log_name(field), from);
      return false;
    }
    if (json_object_get_field_string(jso, field)) continue;
    if (strcmp(field, "parkId") == 0) {
      COMM_BURST_I(from, "%s parkId == NULL, from %s", kind.parser, from);
      continue;
    }
    COMM_BURST_E(from, "err %s %s, from %s", kind.parser, field_log_name(field), from);
    return false;
  }
  return true;
}

struct Picture {
  lib_curl_data b64{};  // the picture's Base64 text, handed on as it is
  char key[LOCKGATE_PIC_KEY_LEN] = {0};
};

struct Parsed {
  std::string text;
  Picture pics[2];  // in the order of pic_info; a picture not had has no key
  int event = LOCKGATE_EVENT_RECOGNISED;

  ~Parsed() {
    for (auto &p : pics) jielink_curl_data_free(&p.b64);
  }
};

// Fetches one picture of a record, from the platform's host only, and keys
// it. A picture that cannot be had (no address, one that is not the
// platform's, an error answer, a host that is down) costs the record only
// that picture: it goes on with the picture's key empty, as for a picture
// the platform did not give, since the platform was told long ago that the
// record arrived.
void fetch_picture(const char *url, const char *platform_ip, Picture *pic, const char *what) {
  if (!jielink_fetch_picture(url, platform_ip, &pic->b64)) {
    COMM_BURST_E(platform_ip, "err libcurl_web_service_func %s:%s from %s; the record goes without it", what,
                 comm_log_head(url).c_str(), platform_ip);
    return;
  }
  if (creat_new_guid(pic->key, LOCKGATE_PIC_KEY_LEN) <= 0) {
    OS_LOG_E("err creat_new_guid %s; the record goes without it", what);
    jielink_curl_data_free(&pic->b64);
    pic->key[0] = '\0';
  }
}

// The pictures of one record into out: an exit record's exit picture
// first, then its entry picture.
void fetch_pictures(int record_type, json_object *jso, const char *platform_ip, Parsed *out) {
  const char *in_image = json_object_get_field_string(jso, "inImage");
  if (record_type == 1 || record_type == 3) {
    fetch_picture(in_image, platform_ip, &out->pics[0], "url");
    return;
  }
  fetch_picture(json_object_get_field_string(jso, "outImage"), platform_ip, &out->pics[0], "out_image_url");
  fetch_picture(in_image, platform_ip, &out->pics[1], "in_image_url");
}

void add_text(json_object *obj, const char *key, const char *value) {
  json_object_object_add(obj, key, json_object_new_string(value));
}

// Parses one pushed record into out; false (logged) on any failure.
bool parse_record(int record_type, json_object *jso, const char *platform_ip, json_object *jso_dst, Parsed *out) {
  const RecordKind &kind = kinds[record_type - 1];
  if (!read_fields(kind, jso, platform_ip)) return false;
  const char *plate = text_or_empty(jso, "plateNumber");
  char converted[128];
  if (!plate_in_code_page(jso, converted)) {
    COMM_BURST_E(platform_ip, "!os_code_convert, record from %s", platform_ip);
    return false;
  }
  static const char unrecognised_gbk[] = "\xCE\xB4\xCA\xB6\xB1\xF0";  // "未识别" in the national code page
  out->event = strcmp(converted, unrecognised_gbk) == 0 ? LOCKGATE_EVENT_UNRECOGNISED : LOCKGATE_EVENT_RECOGNISED;
  fetch_pictures(record_type, jso, platform_ip, out);

  json_object_object_add(jso_dst, "type", json_object_new_int(1));
  json_object_object_add(jso_dst, "record_type", json_object_new_int(record_type));
  add_text(jso_dst, "record_id", text_or_empty(jso, kind.record_id));
  add_text(jso_dst, "park_id", text_or_empty(jso, "parkId"));
  add_text(jso_dst, "device_id", text_or_empty(jso, kind.device_id));
  add_text(jso_dst, "device_name", text_or_empty(jso, kind.device_name));
  add_text(jso_dst, "pass_time", text_or_empty(jso, kind.pass_time));
  add_text(jso_dst, "plate_number", plate);
  add_text(jso_dst, "plate_color", text_or_empty(jso, "plateColor"));
  json_object *pic_array = json_object_new_array();
  if (!pic_array) {
    OS_LOG_E("err %s jso_pic_array == NULL", kind.parser);
    return false;
  }
  json_object_object_add(jso_dst, "pic_info", pic_array);
  for (int i = 0; i < (kind.exit ? 2 : 1); i++) {
    json_object *pic = json_object_new_object();
    if (!pic) {
      OS_LOG_E("jso_pic == NULL || is_error(jso_pic");
      return false;
    }
    add_text(pic, "key", out->pics[i].key);
    json_object_array_add(pic_array, pic);
  }
  json_object *in_record = json_object_new_object();
  if (!in_record) {
    OS_LOG_E("err %s jso_in_record", kind.parser);
    return false;
  }
  json_object_object_add(jso_dst, "inrecord_info", in_record);
  add_text(in_record, "inrecord_id", kind.exit ? text_or_empty(jso, "inRecordId") : "");
  add_text(in_record, "device_id", kind.exit ? text_or_empty(jso, "inDeviceId") : "");
  add_text(in_record, "device_name", kind.exit ? text_or_empty(jso, "inDeviceName") : "");
  add_text(in_record, "pass_time", kind.exit ? text_or_empty(jso, "inTime") : "");
  const char *text = json_object_to_json_string(jso_dst);
  if (!text) {
    OS_LOG_E("jso_temp == NULL");
    return false;
  }
  out->text = text;
  return true;
}

// The first object whose address is the record's sender, with a reference
// for the delivery.
jielink_server *find_server(const char *ip) {
  jielink_server *found = nullptr;
  adt_dlist_lock(s_record_ls);
  for (adt_dlist_node_t *node = adt_dlist_head(s_record_ls); node; node = adt_dlist_next(node)) {
    auto *js = *static_cast<jielink_server **>(adt_dlist_getdata(node));
    if (js && js->ready.load() && strncmp(js->base.ip, ip, sizeof js->base.ip) == 0) {
      js->refs.fetch_add(1);
      found = js;
      break;
    }
  }
  adt_dlist_unlock(s_record_ls);
  return found;
}

// Whether the object is still in the list (not destroyed meanwhile).
bool still_listed(const jielink_server *js) {
  bool found = false;
  adt_dlist_lock(s_record_ls);
  for (adt_dlist_node_t *node = adt_dlist_head(s_record_ls); node && !found; node = adt_dlist_next(node))
    found = *static_cast<jielink_server **>(adt_dlist_getdata(node)) == js;
  adt_dlist_unlock(s_record_ls);
  return found;
}

void wait_for_room(const lockgate_record *record);

// The module keeps the record's text (0, also where no queue could ever
// keep it) or says it did not now (-1: its spool was full or its write
// failed). The platform was told long ago that the record arrived, so
// a text not kept is handed over again, after 50 ms doubled up to 1 s, and
// the records behind it wait, in order; the module logs the refusals. False
// when the object went meanwhile (the module stops): the record stays in
// the journal for the next start.
bool hand_over(jielink_server *js, lockgate_record *record, vh_info *info) {
  lockgate_server *server = &js->base;
  int pause_ms = 50;
  while (server->data_info_func && server->data_info_func(server, info) != 0) {
    os_sleep(pause_ms);
    pause_ms = std::min(pause_ms * 2, 1000);
    jielink_journal_look();
    if (!still_listed(js)) return false;
    wait_for_room(record);
  }
  return true;
}

// 1 handed over or dropped on purpose, 0 dropped for a failure, -1 left in
// the journal for the next start.
int deliver(jielink_server *js, lockgate_record *record) {
  lockgate_server *server = &js->base;
  const int record_type = record->record_type;
  const int32_t *sw = server->record_enable;
  if (!sw[record_type - 1] && !sw[LOCKGATE_OPEN]) {
    COMM_BURST_E(record->ip,
                 "err not support record_type:%d and record_enable list:in_record:%d, out_record:%d, in_park:%d, "
                 "out_park:%d, record from %s",
                 record_type, sw[0], sw[1], sw[2], sw[3], record->ip);
    return 0;
  }
  json_object *jso_dst = json_object_new_object();
  if (!jso_dst) {
    OS_LOG_E("err deal_lockgate_server_record jso_dst == NULL");
    return 0;
  }
  Parsed parsed;
  // The object's address is the platform's: the sender of this record.
  char platform_ip[sizeof server->ip + 1] = {0};
  memcpy(platform_ip, server->ip, sizeof server->ip);
  if (!parse_record(record_type, record->jso, platform_ip, jso_dst, &parsed)) {
    COMM_BURST_E(record->ip, "err %s, record from %s", kinds[record_type - 1].parser, record->ip);
    json_object_put(jso_dst);
    return 0;
  }
  vh_info info{};
  std::string text = std::move(parsed.text);
  info.jso_buf = text.data();
  info.jso_len = static_cast<int32_t>(text.size());
  // The pictures are lent to the callbacks in the buffers they were
  // received into: no second copy of a picture is made.
  for (const Picture &pic : parsed.pics) {
    if (!pic.key[0]) continue;
    const int i = info.pic_num++;
    info.pic_data[i] = pic.b64.data;
    info.pic_len[i] = jielink_picture_buffer_size(pic.b64.raw_len);
    memcpy(info.pic_key[i], pic.key, LOCKGATE_PIC_KEY_LEN);
  }
  int result = 1;
  info.reserved = 0;
  info.idx = 0;
  info.event = parsed.event;
  info.time = static_cast<int64_t>(time(nullptr));
  if (info.event == LOCKGATE_EVENT_RECOGNISED || sw[LOCKGATE_OPEN]) {
    if (!hand_over(js, record, &info)) {
      result = -1;
    } else {
      // The text is in the message queue's keeping now: the next start
      // must not hand it over again. Only a crash between the two may
      // bring it to the queue twice.
      jielink_journal_settle(record);
      if (server->event_func) server->event_func(server, &info);
    }
  }
  json_object_put(jso_dst);
  return result;
}

}  // namespace

int jielink_sender_is_platform(const char *ip) {
  if (!ip || !ip[0]) return 0;
  int found = 0;
  adt_dlist_lock(s_record_ls);
  for (adt_dlist_node_t *node = adt_dlist_head(s_record_ls); node && !found; node = adt_dlist_next(node)) {
    auto *js = *static_cast<jielink_server **>(adt_dlist_getdata(node));
    found = js && js->ready.load() && strncmp(js->base.ip, ip, sizeof js->base.ip) == 0;
  }
  adt_dlist_unlock(s_record_ls);
  return found;
}

int jielink_record_is_complete(int record_type, json_object *jso, const char *from) {
  if (record_type < 1 || record_type > 4 || !jso) return 0;
  if (!from) from = "";
  if (!read_fields(kinds[record_type - 1], jso, from)) return 0;
  // The plate is converted again when the record is handled; one that
  // cannot be is refused now, while the platform still hears of it.
  char converted[128];
  if (!plate_in_code_page(jso, converted)) {
    COMM_BURST_E(from, "err %s plateNumber does not convert, from %s", kinds[record_type - 1].parser, from);
    return 0;
  }
  return 1;
}

int jielink_record_has_room(const char *ip, int record_type, int64_t bytes) {
  if (!ip || record_type < 1 || record_type > 4) return 1;
  jielink_server *js = find_server(ip);
  if (!js) return 1;  // dropped when handled: nothing to keep
  const lockgate_server &server = js->base;
  int room = 1;
  if ((server.record_enable[record_type - 1] || server.record_enable[LOCKGATE_OPEN]) && server.data_info_func) {
    vh_info ask{};
    ask.jso_len = static_cast<int32_t>(bytes < 0 ? 0 : bytes > INT32_MAX ? INT32_MAX : bytes);
    room = server.data_info_func(&js->base, &ask) == 0;
  }
  jielink_server_release(js);
  return room;
}

namespace {

// The platform was told long ago that the record arrived, so it is handed
// over only once the message queue would keep it: after a start the spool
// may not be open yet, and other senders may have filled it since the push.
// Until then the record waits, and every record behind it with it, in order.
RefusalRun s_waits;

void wait_for_room(const lockgate_record *record) {
  int pause_ms = 50;
  bool waited = false;
  while (!jielink_record_has_room(record->ip, record->record_type, record->bytes)) {
    if (s_waits.refuse())
      OS_LOG_E("records wait: the message queue keeps no more now; the record from %s is handed over once it does",
               record->ip);
    waited = true;
    os_sleep(pause_ms);
    jielink_journal_look();
    pause_ms = pause_ms * 2 > 1000 ? 1000 : pause_ms * 2;
  }
  if (!waited) return;
  if (uint64_t n = s_waits.take())
    OS_LOG_I("records are handed over again; the message queue said no %llu times", static_cast<unsigned long long>(n));
}

}  // namespace

int deal_lockgate_server_record(lockgate_record *record) {
  if (record->record_type < 1 || record->record_type > 4) return 0;
  wait_for_room(record);
  jielink_server *js = find_server(record->ip);
  if (!js) {
    // Pushed before the module made its objects, or its object went since:
    // nobody takes it.
    COMM_BURST_E(record->ip, "err deal_lockgate_server_record !find_server: the record from %s is dropped", record->ip);
    return 1;
  }
  int ok = deliver(js, record);
  jielink_server_release(js);
  return ok;
}

namespace {

// The record thread sleeps until a record is queued or the start comes; it
// wakes once a second besides, for the journal's look. The count of wakes
// tells it whether one came between its look at the queue and its wait.
// Never destroyed: the thread still waits on them while the program ends.
std::mutex &s_wake_lock = *new std::mutex;
std::condition_variable &s_wake_cv = *new std::condition_variable;
uint64_t s_wakes = 0;

uint64_t wakes_so_far() {
  std::lock_guard<std::mutex> g(s_wake_lock);
  return s_wakes;
}

void wait_for_wake(uint64_t seen) {
  std::unique_lock<std::mutex> g(s_wake_lock);
  s_wake_cv.wait_for(g, std::chrono::seconds(1), [seen] { return s_wakes != seen; });
}

}  // namespace

void jielink_records_wake() {
  std::lock_guard<std::mutex> g(s_wake_lock);
  s_wakes++;
  s_wake_cv.notify_one();
}

bool jielink_records_started() {
  return s_handing_over.load();
}

void jielink_records_start() {
  s_handing_over.store(true);
  jielink_records_wake();
}

void *jielink_record_thread(void *) {
  jielink_on_record_thread = true;
  auto looked = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - looked >= std::chrono::seconds(1)) {
      jielink_journal_look();
      looked = std::chrono::steady_clock::now();
    }
    const uint64_t seen = wakes_so_far();
    if (!s_handing_over.load()) {
      wait_for_wake(seen);
      continue;
    }
    // One record at a time leaves the queue under its lock; pictures are
    // fetched and callbacks run without it, so pushes keep coming in.
    lockgate_record *record = nullptr;
    bool taken = false;
    adt_dlist_lock(BrakeRecords);
    adt_dlist_node_t *node = adt_dlist_head(BrakeRecords);
    if (node) {
      record = *static_cast<lockgate_record **>(adt_dlist_getdata(node));
      adt_dlist_delete(BrakeRecords, node);
      taken = true;
    }
    adt_dlist_unlock(BrakeRecords);
    if (!taken) {
      wait_for_wake(seen);
      continue;
    }
    if (!record) continue;
    jielink_queue_release(record->bytes);
    if (!record->jso && !(record->jso = jielink_journal_parse(record))) {
      COMM_BURST_E(record->ip, "err record from %s not read back from the journal; dropped", record->ip);
      jielink_journal_settle(record);
      free(record);
      continue;
    }
    const int dealt = deal_lockgate_server_record(record);
    if (!dealt) COMM_BURST_E(record->ip, "err deal_lockgate_server_record ip:%s port:%d", record->ip, record->port);
    // Handed over or dropped on purpose, the record is done with either
    // way; one whose object went before the module kept it waits in the
    // journal for the next start.
    if (dealt >= 0) jielink_journal_settle(record);
    json_object_put(record->jso);
    free(record);
  }
  return nullptr;
}
