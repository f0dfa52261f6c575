#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json.h"
#include "zovos.h"

namespace {

json_object *member(json_object *obj, const char *key) {
  if (!obj || !key || !json_object_is_type(obj, json_type_object)) return nullptr;
  json_object *val = nullptr;
  if (!json_object_object_get_ex(obj, key, &val)) return nullptr;
  if (!val || json_object_is_type(val, json_type_null)) return nullptr;
  return val;
}

bool read_file(const char *path, std::string &out) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// A member's integer value; numeric texts count as numbers.
int64_t field_int64(json_object *obj, const char *key, int64_t def) {
  json_object *v = member(obj, key);
  if (!v) return def;
  if (!json_object_is_type(v, json_type_string)) return json_object_get_int64(v);
  const char *s = json_object_get_string(v);
  char *end = nullptr;
  errno = 0;
  long long x = strtoll(s, &end, 10);
  return (end == s || errno) ? def : x;
}

}  // namespace

extern "C" {

ZOV_JSON_API int json_object_get_field_int(json_object *obj, const char *key, int def) {
  int64_t v = field_int64(obj, key, def);
  // Clamped like json-c's own int reader.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

ZOV_JSON_API int64_t json_object_get_field_int64(json_object *obj, const char *key, int def) {
  return field_int64(obj, key, def);
}

ZOV_JSON_API double json_object_get_field_double(json_object *obj, const char *key, double def) {
  json_object *v = member(obj, key);
  if (!v) return def;
  if (json_object_is_type(v, json_type_string)) {
    const char *s = json_object_get_string(v);
    char *end = nullptr;
    double x = strtod(s, &end);
    return end == s ? def : x;
  }
  return json_object_get_double(v);
}

ZOV_JSON_API const char *json_object_get_field_string(json_object *obj, const char *key) {
  json_object *v = member(obj, key);
  if (!v) return nullptr;
  return json_object_get_string(v);
}

ZOV_JSON_API json_object *json_object_from_file_ex(const char *path) {
  if (!path) return nullptr;
  std::string text;
  if (!read_file(path, text)) return nullptr;
  size_t start = 0;
  if (text.size() >= 3 && memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) start = 3;
  json_tokener *tok = json_tokener_new();
  if (!tok) return nullptr;
  // The length includes the string's terminating zero, so a value that ends
  // the file (a bare number) is known to be complete.
  json_object *obj = json_tokener_parse_ex(tok, text.data() + start, static_cast<int>(text.size() - start + 1));
  bool ok = obj && json_tokener_get_error(tok) == json_tokener_success;
  if (ok) {
    // Only white space may follow the value.
    for (size_t i = start + json_tokener_get_parse_end(tok); i < text.size(); i++) {
      char c = text[i];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\0') {
        ok = false;
        break;
      }
    }
  }
  json_tokener_free(tok);
  if (!ok) {
    if (obj) json_object_put(obj);
    return nullptr;
  }
  return obj;
}

ZOV_JSON_API int json_object_to_file_ex(const char *path, json_object *obj) {
  if (!path || !obj) return -1;
  const char *s = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  if (!s) return -1;
  return os_file_write_atomic(path, s, strlen(s)) ? 0 : -1;
}

}  // extern "C"
