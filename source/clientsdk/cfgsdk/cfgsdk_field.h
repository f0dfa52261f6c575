// Field readers and writers shared by the codec's files. Refusals are logged
// at the caller's source position with the condition that failed.
#ifndef ZOV_CFGSDK_FIELD_H
#define ZOV_CFGSDK_FIELD_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cfgsdk.h"
#include "json.h"
#include "zovos.h"

#define CFG_LOG_E(...) log_debug_ex(OS_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)

namespace cfgsdk {

// Copies the member's text into dst when it has at most max_chars bytes.
bool take_text(json_object *jso, const char *key, char *dst, size_t max_chars, const char *long_cond, const char *file,
               int line);

template <size_t Max, size_t N>
inline bool text(json_object *jso, const char *key, char (&dst)[N], const char *long_cond, const char *file, int line) {
  static_assert(Max < N, "the field must hold the longest text and its terminator");
  return take_text(jso, key, dst, Max, long_cond, file, line);
}

// Stores the member's value unless it equals the missing marker.
bool take_int(json_object *jso, const char *key, int32_t *dst, int marker, const char *cond, const char *file,
              int line);

// A port: the JSON value must lie in 0..65535 before it is cut to 16 bits.
bool take_port(json_object *jso, const char *key, uint16_t *dst, const char *missing_cond, const char *range_cond,
               const char *file, int line);

// The element's object, or NULL for a JSON null.
inline json_object *element(json_object *array, int i) {
  return json_object_array_get_idx(array, static_cast<size_t>(i));
}

// True, and logged at the caller's position, when the check found nothing.
inline bool missing(bool absent, const char *cond, const char *file, int line) {
  if (absent) log_debug_ex(OS_LOG_ERROR, file, line, "%s", cond);
  return absent;
}

inline bool is_array(json_object *jso) {
  return jso != nullptr && json_object_is_type(jso, json_type_array);
}

inline int array_length(json_object *array) {
  return static_cast<int>(json_object_array_length(array));
}

template <typename T>
inline void zero(T &record) {
  memset(&record, 0, sizeof record);
}

// The length of an array that fits size records, else -1: not an array, or
// longer than size (then with QK_ERROR_PARAM for the calling thread).
int fitting_length(json_object *jso, int size);

// Element i into slot i with one_reader. A null element zero-fills its slot,
// or fails the call when null_fails; the first refused element fails it.
// Result: the array's length, or -1.
template <typename T>
int read_slots(json_object *jso, T *records, int size, int (*one_reader)(json_object *, T *), bool null_fails) {
  int len = fitting_length(jso, size);
  if (len < 0) return -1;
  for (int i = 0; i < len; i++) {
    json_object *item = element(jso, i);
    if (item == nullptr) {
      CFG_LOG_E("jso_item == NULL, index:%d", i);
      if (null_fails) return -1;
      zero(records[i]);
      continue;
    }
    if (!one_reader(item, &records[i])) return -1;
  }
  return len;
}

// Writers. A failed allocation ends the process with a fatal line.
json_object *new_object(const char *cond = "is_error(jso)");
json_object *new_array(const char *cond = "is_error(jso)");
void put(json_object *obj, const char *key, json_object *value);
void put_int(json_object *obj, const char *key, int64_t v);
void put_double(json_object *obj, const char *key, double v);
// A caller's text field that fills its array without a terminator is
// refused (QK_ERROR_PARAM) before it is written: the services and this
// codec's readers would refuse it, and cutting it would send another text.
bool ended(const char *text, size_t cap, const char *cond, const char *file, int line);
// Never reads past the field's end; writers check the field with CFG_ENDED first.
void put_text_n(json_object *obj, const char *key, const char *text, size_t cap);
template <size_t N>
inline void put_text(json_object *obj, const char *key, const char (&field)[N]) {
  put_text_n(obj, key, field, N);
}
void append(json_object *array, json_object *value);

// Writes each record with one_writer into a new array: count <= 0 gives an
// empty array; a record the writer refuses releases the array (NULL).
template <typename T>
json_object *write_array(const T *records, int count, json_object *(*one_writer)(const T *)) {
  json_object *array = new_array();
  for (int i = 0; i < count; i++) {
    json_object *obj = one_writer(&records[i]);
    if (!obj) {
      json_object_put(array);
      return nullptr;
    }
    append(array, obj);
  }
  return array;
}

}  // namespace cfgsdk

// Text fields named after their JSON keys. CFG_TEXT: at most LIMIT - 1
// characters; CFG_TEXT_MAX: at most MAXN characters.
#define CFG_TEXT(jso, rec, field, LIMIT) \
  cfgsdk::text<(LIMIT)-1>(jso, #field, (rec)->field, "strlen(" #field ") >= " #LIMIT, __FILE__, __LINE__)
#define CFG_TEXT_MAX(jso, rec, field, MAXN) \
  cfgsdk::text<(MAXN)>(jso, #field, (rec)->field, "strlen(" #field ") > " #MAXN, __FILE__, __LINE__)
// A required number, -1 when missing.
#define CFG_INT(jso, rec, field) \
  cfgsdk::take_int(jso, #field, &(rec)->field, -1, #rec "->" #field " == -1", __FILE__, __LINE__)
// A caller's pointer that must not be NULL; the refusal names the pointer.
#define CFG_NULL(ptr) cfgsdk::missing((ptr) == nullptr, #ptr " == NULL", __FILE__, __LINE__)
// A JSON value that must be present and valid.
#define CFG_ERROR(jso) cfgsdk::missing(is_error(jso), "is_error(" #jso ")", __FILE__, __LINE__)
// A caller's text field that must end within its array.
#define CFG_ENDED(rec, field) \
  cfgsdk::ended((rec)->field, sizeof((rec)->field), "strnlen(" #field ") == sizeof(" #field ")", __FILE__, __LINE__)
#define CFG_PORT(jso, rec, field)                                          \
  cfgsdk::take_port(jso, #field, &(rec)->field, #rec "->" #field " == -1", \
                    #rec "->" #field " < 0 || " #rec "->" #field " > 65535", __FILE__, __LINE__)

#endif
