// One-shot queries about a channel's recordings: time span, record types
// over a range, recording days of a month, inspection result.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client_cfg.h"
#include "client_vs_config.h"
#include "cmdkit.h"
#include "findfile_internal.h"
#include "findfile_text.h"
#include "json.h"

namespace {

// Builds requests about a channel's recordings, sends each one on a login and hands back the
// answer. The time span and month queries go through ask() and pick values out of the parsed JSON,
// or, for server_type 1, read a configuration record instead. The inspection and record type
// queries do not parse the reply but return a malloc'ed copy of it. Most refusals pass through
// fail(), which logs the reason and leaves an error code.
const char kTimespanLead[] = "\t\t\t\t\t\t\t\t\t\t   ";
const char kTimeScaleLead[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t  ";
const char kMonthTemplate[] =
    "{\"cmd\":\"get_record_month_distribution\",\"param\":{\"host_id\":\"%s\",\"ch\":%d,\"year\":%d,\"month\":%d,}}";

// Returns false so that a caller can log, set the code and leave in one statement; in the
// functions returning int it becomes 0.
bool fail(const char *why, int code) {
  OS_LOG_E("%s", why);
  client_set_error(code);
  return false;
}

std::string num(long long v) {
  return std::to_string(v);
}

// pad_year matters only for years below 1000: 800 is written as 0800 with it and as 800 without.
// The other fields are padded to two digits either way.
std::string time_text(const vod_time &t, bool pad_year) {
  char buf[48];
  snprintf(buf, sizeof buf, pad_year ? "%04d-%02d-%02d %02d:%02d:%02d" : "%d-%02d-%02d %02d:%02d:%02d", t.year, t.month,
           t.day, t.hour, t.minute, t.second);
  return buf;
}

// The lookup serves only as a check: its reference is dropped at once, and the later send is given
// the handle again, not the object.
bool login_known(handle_qk loginfd) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) return fail("netlogin == NULL", QK_ERROR_BAD_HANDLE);
  client_obj_release(l);
  return true;
}

// A JSON text and its reply, parsed; NULL when either failed.
json_object *ask(handle_qk loginfd, const std::string &text, int reply_cap) {
  // Texts are sent with their terminating zero, so the longest one accepted, MP_MAX_DATA_LEN - 1
  // characters, goes out as exactly MP_MAX_DATA_LEN bytes.
  if (text.size() >= size_t(MP_MAX_DATA_LEN)) {
    fail("size >= MP_MAX_DATA_LEN", QK_ERROR_MEM_OUT);
    return nullptr;
  }
  // The extra byte is not part of the capacity told to the send; it keeps room for the zero at
  // reply[n] when the reply fills the buffer.
  std::vector<char> reply(size_t(reply_cap) + 1);
  int n = reply_cap;
  if (!client_sdk_send_return(loginfd, text.c_str(), int(text.size()) + 1, reply.data(), &n)) return nullptr;
  reply[size_t(n)] = 0;
  json_object *jso = json_tokener_parse(reply.data());
  if (jso == nullptr) fail("is_error(jso)", QK_ERROR_PARSE);
  return jso;
}

// Owns the tree that ask() returns and drops it on every way out, early failures included; null is
// allowed, since ask() returns it on failure. Do not copy one: both copies would drop the same
// tree.
struct json_ref {
  json_object *j;
  ~json_ref() {
    if (j) json_object_put(j);
  }
};

// *t is written only when all six numbers were read. "2024-03-05 08:30:00" gives 2024, 3, 5, 8,
// 30, 0, and text after the seconds is ignored.
bool read_time(json_object *jso, const char *key, vod_time *t) {
  const char *s = json_object_get_field_string(jso, key);
  if (s == nullptr) return false;
  short f[6] = {};
  if (sscanf(s, "%04hd-%02hd-%02hd %02hd:%02hd:%02hd", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6) return false;
  *t = {uint16_t(f[0]), uint16_t(f[1]), uint16_t(f[2]), uint16_t(f[3]), uint16_t(f[4]), uint16_t(f[5])};
  return true;
}

}  // namespace

extern "C" {

// Success is 0 and failure -1 here, where the time span query uses 1 and 0. *out is set only on
// success, and the caller gives the text back through client_sdk_free_rec_inspection_result.
CLIENT_API int client_sdk_get_rec_inspection_result(handle_qk loginfd, const char *host_id, int ch,
                                                    const vod_time *start, const vod_time *stop, char **out) {
  if (host_id == nullptr || start == nullptr || stop == nullptr || out == nullptr || ch < 0) {
    fail("host_id == NULL || ch < 0", QK_ERROR_PARAM);
    return -1;
  }
  json_object *root = json_object_new_object();
  json_object *param = json_object_new_object();
  if (root == nullptr || param == nullptr) OS_LOG_F("json_object_new_object() == NULL");
  json_object_object_add(param, "host_id", json_object_new_string(host_id));
  json_object_object_add(param, "ch", json_object_new_int(ch));
  json_object_object_add(param, "start_time", json_object_new_string(time_text(*start, false).c_str()));
  json_object_object_add(param, "stop_time", json_object_new_string(time_text(*stop, false).c_str()));
  json_object_object_add(root, "cmd", json_object_new_string("rec_inspection_result"));
  // root takes over the reference to param, so the one put of root below releases both.
  json_object_object_add(root, "param", param);
  // json-c keeps the returned string inside root, so it has to be copied before root is put.
  std::string text = json_object_to_json_string(root);
  json_object_put(root);
  if (text.size() >= size_t(MP_MAX_DATA_LEN)) {
    fail("size >= MP_MAX_DATA_LEN", QK_ERROR_MEM_OUT);
    return -1;
  }
  std::vector<char> reply(size_t(MP_MAX_DATA_LEN));
  int n = MP_MAX_DATA_LEN;
  if (!client_sdk_send_return(loginfd, text.c_str(), int(text.size()) + 1, reply.data(), &n)) return -1;
  // The reply buffer has no spare byte for a terminator, so the zero is added in this copy, which
  // is one byte longer than the reply.
  char *copy = static_cast<char *>(malloc(size_t(n) + 1));
  if (copy == nullptr) OS_LOG_F("malloc == NULL");
  memcpy(copy, reply.data(), size_t(n));
  copy[n] = 0;
  *out = copy;
  return 0;
}

// Clears the caller's pointer, so a second call frees NULL, which does nothing. A null *text still
// counts as success; only a null argument returns 0.
CLIENT_API int client_sdk_free_rec_inspection_result(char **text) {
  if (text == nullptr) return 0;
  free(*text);
  *text = nullptr;
  return 1;
}

CLIENT_API int client_sdk_get_record_timespan(handle_qk loginfd, const char *host_id, int ch, int server_type,
                                              record_timespan *span) {
  if (loginfd == -1) return fail("loginfd == -1", QK_ERROR_PARAM);
  if (host_id == nullptr || span == nullptr) return fail("host_id == NULL", QK_ERROR_PARAM);
  if (server_type == 1) {
    record_timespan_info info{};
    info.ch = ch;
    // The caller's own span goes into the record handed to the configuration call, so on this path
    // *span must be initialised beforehand.
    info.span = *span;
    if (!client_sdk_get_config(loginfd, 20011, &info, int(sizeof info))) {
      OS_LOG_E("!client_sdk_get_config");
      return 0;
    }
    *span = info.span;
    return 1;
  }
  std::string text = cmd_fill(cmd_tokens(kTimespanLead, {"{", "\"cmd\":\"get_record_time_span\",", "\"param\":{",
                                                         "\"host_id\":\"%s\",", "\"ch\":%d", "}", "}"}),
                              {cmd_json_escape(host_id), num(ch)});
  json_ref r{ask(loginfd, text, MP_MAX_DATA_LEN)};
  if (r.j == nullptr) return 0;
  if (cmd_json_int(r.j, "ret", -1) == -1) return fail("ret == -1", QK_ERROR_REPLY);
  // Both times are gathered here first, so a reply with a good begin_time and a bad end_time
  // leaves *span as it was.
  record_timespan got{};
  if (!read_time(r.j, "begin_time", &got.begin)) return fail("begin_time_tmp == NULL", QK_ERROR_PARSE);
  if (!read_time(r.j, "end_time", &got.end)) return fail("end_time_tmp == NULL", QK_ERROR_PARSE);
  *span = got;
  return 1;
}

// The full form that the two shorter ones below call. On success *out holds the reply bytes in
// malloc'ed memory that the caller must free. No zero is added, so *out_len is the only bound to
// rely on. An empty reply is still a success, with *out null and *out_len 0.
CLIENT_API int client_sdk_get_record_type_and_time_scale_ex2(handle_qk loginfd, const char *host_id, int ch,
                                                             int data_type, int findfile_location,
                                                             const vod_time *start, const vod_time *stop, int module,
                                                             char **out, int *out_len) {
  if (!login_known(loginfd)) return 0;
  if (host_id == nullptr || ch < 0) return fail("hosts == NULL || ch < 0", QK_ERROR_PARAM);
  if (out == nullptr || out_len == nullptr || start == nullptr || stop == nullptr) {
    OS_LOG_E("out == NULL || start_time == NULL || stop_time == NULL");
    return 0;
  }
  // Built once, on the first call; C++11 makes other threads wait until it is ready. Later calls
  // only fill in the values.
  static const std::string tmpl =
      cmd_tokens(kTimeScaleLead, {"{", "\"cmd\":\"get_record_type_and_time_scale\",", "\"param\":{",
                                  "\"host_id\":\"%s\",", "\"ch\":%d,", "\"start_time\":\"%s\",",
                                  "\"stop_time\":\"%s\",", "\"data_type\":%d,", "\"findfile_location\":%d", "}", "}"});
  std::string text = cmd_fill(tmpl, {cmd_json_escape(host_id), num(ch), time_text(*start, true), time_text(*stop, true),
                                     num(data_type), num(findfile_location)});
  if (text.size() >= size_t(MP_MAX_DATA_LEN)) return fail("size >= MP_MAX_DATA_LEN", QK_ERROR_MEM_OUT);
  void *buf = nullptr;
  int len = 0;
  // module is cut to its low eight bits, so it has to lie in 0 to 255.
  int ret = client_sdk_cfg_send_buf_ex(loginfd, uint8_t(module), text.c_str(), int(text.size()) + 1, &buf, &len);
  if (ret == -1) {
    OS_LOG_E("ret == -1");
    return 0;
  }
  char *copy = nullptr;
  if (len > 0) {
    copy = static_cast<char *>(malloc(size_t(len)));
    if (copy == nullptr) OS_LOG_F("malloc == NULL");
    memcpy(copy, buf, size_t(len));
  }
  // buf came from the configuration call and is released by its matching function, which is why
  // the caller gets a copy and not buf itself.
  client_sdk_free_inner_buf(&buf);
  *out = copy;
  *out_len = len;
  return 1;
}

CLIENT_API int client_sdk_get_record_type_and_time_scale_ex(handle_qk loginfd, const char *host_id, int ch,
                                                            int data_type, const vod_time *start, const vod_time *stop,
                                                            int module, char **out, int *out_len) {
  return client_sdk_get_record_type_and_time_scale_ex2(loginfd, host_id, ch, data_type, 0, start, stop, module, out,
                                                       out_len);
}

// Sends data_type -1 and findfile_location 0, so the request keeps the same fields as the full
// form.
CLIENT_API int client_sdk_get_record_type_and_time_scale(handle_qk loginfd, const char *host_id, int ch,
                                                         const vod_time *start, const vod_time *stop, int module,
                                                         char **out, int *out_len) {
  return client_sdk_get_record_type_and_time_scale_ex2(loginfd, host_id, ch, -1, 0, start, stop, module, out, out_len);
}

// values must have room for RECORD_MONTH_VALUES entries. On the JSON path, entries the reply does
// not supply keep what the caller had there, so clear the array first if that matters.
CLIENT_API int client_sdk_get_record_month_distribution(handle_qk loginfd, const char *host_id, int ch, int year,
                                                        int month, uint8_t server_type, int32_t *values) {
  if (!login_known(loginfd)) return 0;
  if (host_id == nullptr || ch < 0 || values == nullptr)
    return fail("host_id == NULL || ch < 0 || values == NULL", QK_ERROR_PARAM);
  if (server_type == 1) {
    record_distribution_info info{};
    info.year = year;
    info.month = month;
    // The channel travels as an argument of its own here, the size of values is given in bytes,
    // and the call's result is returned unchanged.
    return client_sdk_get_config_ex(loginfd, 50001, ch, &info, int(sizeof info), values,
                                    RECORD_MONTH_VALUES * int(sizeof(int32_t)));
  }
  std::string text = cmd_fill(kMonthTemplate, {cmd_json_escape(host_id), num(ch), num(year), num(month)});
  json_ref r{ask(loginfd, text, 1024)};
  if (r.j == nullptr) return 0;
  if (cmd_json_int(r.j, "ret", -1) == -1) return fail("ret == -1", QK_ERROR_REPLY);
  json_object *result = nullptr;
  if (!json_object_object_get_ex(r.j, "result", &result) || !json_object_is_type(result, json_type_array))
    return fail("!json_object_is_type(jso_result, json_type_array)", QK_ERROR_PARSE);
  // A longer array is cut to what values can hold; a shorter one fills only the front.
  size_t n = std::min(json_object_array_length(result), size_t(RECORD_MONTH_VALUES));
  for (size_t i = 0; i < n; i++) {
    json_object *day = json_object_array_get_idx(result, i);
    if (day == nullptr) {
      OS_LOG_E("is_error(jso_result_day)");
      // A JSON null arrives as a null pointer. Skipping it without moving the index keeps later
      // days in place: [1, null, 0] sets values[0] and values[2] only.
      continue;
    }
    values[i] = json_object_get_int(day);
  }
  return 1;
}

}  // extern "C"
