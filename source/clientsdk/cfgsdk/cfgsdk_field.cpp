/*
 * Moves single JSON members into fixed-size C fields and back, one helper per kind of value. The
 * take_ readers fetch a member, test it and store it only when it passes, so a refusal leaves the
 * destination as it was and is logged at the position the caller hands in. They leave the thread's
 * error alone, while fitting_length and ended set it for an array or text that does not fit. Every
 * writer goes through put or append, where a failed allocation is fatal, so callers chain writes
 * without checking each one.
 */
#include "cfgsdk_field.h"

#include "client_internal.h"

namespace cfgsdk {

bool take_text(json_object *jso, const char *key, char *dst, size_t max_chars, const char *long_cond, const char *file,
               int line) {
  const char *s = json_object_get_field_string(jso, key);
  if (s == nullptr) {
    log_debug_ex(OS_LOG_ERROR, file, line, "%s == NULL", key);
    return false;
  }
  size_t n = strlen(s);
  // max_chars leaves out the terminator, so dst needs max_chars + 1 bytes: with a limit of 59, a
  // 60-byte field is filled exactly by the n + 1 bytes copied below.
  if (n > max_chars) {
    log_debug_ex(OS_LOG_ERROR, file, line, "%s", long_cond);
    return false;
  }
  memcpy(dst, s, n + 1);
  return true;
}

bool take_int(json_object *jso, const char *key, int32_t *dst, int marker, const char *cond, const char *file,
              int line) {
  // The marker doubles as the default, so a member that really holds the marker value is refused
  // as missing.
  int v = json_object_get_field_int(jso, key, marker);
  if (v == marker) {
    log_debug_ex(OS_LOG_ERROR, file, line, "%s", cond);
    return false;
  }
  *dst = v;
  return true;
}

bool take_port(json_object *jso, const char *key, uint16_t *dst, const char *missing_cond, const char *range_cond,
               const char *file, int line) {
  // Read at full width first: 65536 cut to 16 bits would become port 0. A -1 is reported as
  // missing, a -2 as out of range.
  int v = json_object_get_field_int(jso, key, -1);
  if (v == -1) {
    log_debug_ex(OS_LOG_ERROR, file, line, "%s", missing_cond);
    return false;
  }
  if (v < 0 || v > 65535) {
    log_debug_ex(OS_LOG_ERROR, file, line, "%s", range_cond);
    return false;
  }
  *dst = static_cast<uint16_t>(v);
  return true;
}

int fitting_length(json_object *jso, int size) {
  if (CFG_ERROR(jso)) return -1;
  if (!is_array(jso)) {
    CFG_LOG_E("!json_object_is_type(json_type_array)");
    return -1;
  }
  // A negative size refuses even an empty array, since 0 > -1.
  int len = array_length(jso);
  if (len > size) {
    client_set_error(QK_ERROR_PARAM);
    CFG_LOG_E("len > size, len:%d, size:%d", len, size);
    return -1;
  }
  return len;
}

json_object *new_object(const char *cond) {
  json_object *obj = json_object_new_object();
  if (is_error(obj)) OS_LOG_F("%s", cond);
  return obj;
}

json_object *new_array(const char *cond) {
  json_object *array = json_object_new_array();
  if (is_error(array)) OS_LOG_F("%s", cond);
  return array;
}

// On success obj takes over the caller's reference to value, so the caller must not release it.
void put(json_object *obj, const char *key, json_object *value) {
  if (is_error(value)) OS_LOG_F("is_error(jso_temp)");
  if (json_object_object_add(obj, key, value) != 0) OS_LOG_F("is_error(jso)");
}

void put_int(json_object *obj, const char *key, int64_t v) {
  put(obj, key, json_object_new_int64(v));
}

void put_double(json_object *obj, const char *key, double v) {
  put(obj, key, json_object_new_double(v));
}

bool ended(const char *text, size_t cap, const char *cond, const char *file, int line) {
  // strnlen gives cap when no zero byte lies within cap bytes: in a 60-byte field 59 characters
  // pass and 60 are refused.
  if (strnlen(text, cap) < cap) return true;
  log_debug_ex(OS_LOG_ERROR, file, line, "%s", cond);
  client_set_error(QK_ERROR_PARAM);
  return false;
}

void put_text_n(json_object *obj, const char *key, const char *text, size_t cap) {
  put(obj, key, json_object_new_string_len(text, static_cast<int>(strnlen(text, cap))));
}

void append(json_object *array, json_object *value) {
  if (is_error(value)) OS_LOG_F("is_error(jso_temp)");
  if (json_object_array_add(array, value) != 0) OS_LOG_F("is_error(jso)");
}

}  // namespace cfgsdk
