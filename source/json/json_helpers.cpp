#include <unistd.h>

#include <cerrno>
#include <cmath>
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

// Only a plain file is read: a fifo put in a configuration file's place
// would hold the reader (a start, a restart) for good.
bool read_file(const char *path, std::string &out) {
  int fd = os_file_open_plain(path);
  if (fd < 0) return false;
  FILE *f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// A member's integer value within [min, max]; a text that is wholly a
// decimal integer counts, since some peers print their numbers as texts.
// Anything else (booleans, fractions, objects, arrays, other texts, numbers
// out of range) is no value of the field and reads as def, like a missing
// member: read as a number it would pass for a real value (an array as 0).
int64_t field_int64(json_object *obj, const char *key, int64_t min, int64_t max, int64_t def) {
  int64_t x = def;
  json_object_get_field_int_checked(obj, key, min, max, JSON_FIELD_INT_TEXT, def, &x);
  return x;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape \uXXXX at text[i] (i at the backslash), or -1
// when there is none.
long escaped_unit(const char *text, size_t len, size_t i) {
  if (i + 6 > len || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long u = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    int h = hex_value(text[k]);
    if (h < 0) return -1;
    u = u * 16 + h;
  }
  return u;
}

// Why text[0 .. len) holds, outside its double-quoted texts, something
// JSON's grammar has not there (only structure, white space, numbers, true,
// false and null are), or inside them a raw control character or a lone
// surrogate escape; nullptr when it holds none. json-c's strict mode still
// takes single quotes, NaN, Infinity and raw control characters in a text,
// and makes a lone surrogate U+FFFD, so that two texts that differ there
// become one. Counts into `keys` the texts that stand where an object's key
// does.
const char *not_json_characters(const char *text, size_t len, size_t *keys) {
  bool in_text = false;
  std::string open;  // '{' or '[' for each container the text is in
  char last = '\0';  // the last structural character outside the texts
  *keys = 0;
  for (size_t i = 0; i < len; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (in_text) {
      // A zero byte ends the text for every reader that takes it as a C
      // string (the journal's, the queue's).
      if (c < 0x20) return "a raw control character in a text";
      if (c == '\\') {
        const long u = escaped_unit(text, len, i);
        if (u >= 0xD800 && u <= 0xDBFF) {
          const long low = escaped_unit(text, len, i + 6);
          if (low < 0xDC00 || low > 0xDFFF) return "a lone surrogate escape in a text";
          i += 11;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          return "a lone surrogate escape in a text";
        } else {
          i++;
        }
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
      if (!open.empty() && open.back() == '{' && (last == '{' || last == ',')) ++*keys;
      last = '"';
    } else if (!strchr("{}[],: \t\r\n0123456789+-.eEtrufalsn", c) || c == '\0') {
      return "a character JSON has not outside a text (a quote of another kind, a comment, NaN, a zero byte)";
    } else if (c == '{' || c == '[') {
      open.push_back(static_cast<char>(c));
      last = static_cast<char>(c);
    } else if (c == '}' || c == ']') {
      if (!open.empty()) open.pop_back();
      last = static_cast<char>(c);
    } else if (c == ',' || c == ':') {
      last = static_cast<char>(c);
    }
  }
  return nullptr;
}

// The members of every object of the value; fewer than the keys of its text
// when a key stood twice in an object (json-c keeps the last one).
size_t members_of(json_object *o) {
  size_t n = 0;
  if (json_object_is_type(o, json_type_object)) {
    json_object_object_foreach(o, key, val) {
      (void)key;
      n += 1 + members_of(val);
    }
  } else if (json_object_is_type(o, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(o); i++) n += members_of(json_object_array_get_idx(o, i));
  }
  return n;
}

// Whether a value ends before text[len] with more than white space after
// it: json-c's strict mode refuses such a text as it does a broken one.
bool value_ends_early(const char *text, size_t len) {
  json_tokener *tok = json_tokener_new();
  if (!tok) return false;
  json_object *obj = json_tokener_parse_ex(tok, text, static_cast<int>(len));
  bool early = false;
  if (obj && json_tokener_get_error(tok) == json_tokener_success)
    for (size_t i = json_tokener_get_parse_end(tok); i < len && !early; i++) early = !is_blank(text[i]);
  json_object_put(obj);
  json_tokener_free(tok);
  return early;
}

// Parses text[0 .. len) where text[len] is a zero: the tokener is given the
// zero too, so that a value that could still continue (a bare number) ends
// with the text. `tail_ok` says which bytes may follow the value. On a
// refusal *why (when given) names the rule the text broke.
json_object *parse_whole(const char *text, size_t len, bool (*tail_ok)(char), bool strict = false,
                         const char **why = nullptr) {
  const char *dummy = nullptr;
  if (!why) why = &dummy;
  *why = nullptr;
  if (len > static_cast<size_t>(INT32_MAX) - 1) {
    *why = "too long";
    return nullptr;
  }
  size_t keys = 0;
  if (strict && (*why = not_json_characters(text, len, &keys)) != nullptr) return nullptr;
  json_tokener *tok = json_tokener_new();
  if (!tok) {
    *why = "no memory";
    return nullptr;
  }
  if (strict) json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
  json_object *obj = json_tokener_parse_ex(tok, text, static_cast<int>(len + 1));
  const json_tokener_error err = json_tokener_get_error(tok);
  bool ok = obj && err == json_tokener_success;
  if (!ok) {
    // json-c gives a JSON null as nullptr: no value a caller can take.
    *why = err == json_tokener_success             ? "the value is null"
           : err == json_tokener_error_depth       ? "nested too deep"
           : strict && value_ends_early(text, len) ? "bytes after the value"
                                                   : json_tokener_error_desc(err);
  }
  for (size_t i = ok ? json_tokener_get_parse_end(tok) : len; i < len; i++) {
    if (!tail_ok(text[i])) {
      ok = false;
      *why = "bytes after the value";
      break;
    }
  }
  json_tokener_free(tok);
  // A key twice: readers of the text that take the first one would see
  // another value than this one, which keeps the last.
  if (ok && strict && members_of(obj) != keys) {
    ok = false;
    *why = "a key twice in an object";
  }
  if (!ok) {
    if (obj) json_object_put(obj);
    return nullptr;
  }
  return obj;
}

}  // namespace

extern "C" {

ZOV_JSON_API int json_int_text(const char *s, size_t len, int64_t *out) {
  if (!s) return 0;
  size_t i = len > 0 && s[0] == '-' ? 1 : 0;
  if (i == len) return 0;
  for (size_t k = i; k < len; k++)
    if (s[k] < '0' || s[k] > '9') return 0;
  errno = 0;
  long long x = strtoll(s, nullptr, 10);
  if (errno) return 0;
  *out = x;
  return 1;
}

ZOV_JSON_API int json_object_get_field_int_checked(json_object *obj, const char *key, int64_t min, int64_t max,
                                                   int flags, int64_t def, int64_t *out) {
  int64_t dummy;
  if (!out) out = &dummy;
  *out = def;
  json_object *v = member(obj, key);
  if (!v) return JSON_FIELD_MISSING;
  int64_t x = 0;
  if (json_object_is_type(v, json_type_int)) {
    x = json_object_get_int64(v);
    // json-c keeps integers above INT64_MAX unsigned and clamps them here.
    if (x == INT64_MAX && json_object_get_uint64(v) > static_cast<uint64_t>(INT64_MAX)) return JSON_FIELD_BAD;
  } else if (!(flags & JSON_FIELD_INT_TEXT) || !json_object_is_type(v, json_type_string) ||
             !json_int_text(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)), &x)) {
    return JSON_FIELD_BAD;
  }
  if (x < min || x > max) return JSON_FIELD_BAD;
  *out = x;
  return JSON_FIELD_OK;
}

ZOV_JSON_API json_object *json_object_from_text_ex(const char *text, size_t len) {
  if (!text) return nullptr;
  std::string copy(text, len);
  return parse_whole(copy.c_str(), len, is_blank);
}

ZOV_JSON_API json_object *json_object_from_text_strict(const char *text, size_t len) {
  return json_object_from_text_strict_why(text, len, nullptr);
}

ZOV_JSON_API json_object *json_object_from_text_strict_why(const char *text, size_t len, const char **why) {
  if (!text) {
    if (why) *why = "no text";
    return nullptr;
  }
  std::string copy(text, len);
  return parse_whole(copy.c_str(), len, is_blank, true, why);
}

ZOV_JSON_API int json_object_get_field_int(json_object *obj, const char *key, int def) {
  return static_cast<int>(field_int64(obj, key, INT32_MIN, INT32_MAX, def));
}

ZOV_JSON_API int64_t json_object_get_field_int64(json_object *obj, const char *key, int def) {
  return field_int64(obj, key, INT64_MIN, INT64_MAX, def);
}

ZOV_JSON_API double json_object_get_field_double(json_object *obj, const char *key, double def) {
  json_object *v = member(obj, key);
  if (!v) return def;
  if (json_object_is_type(v, json_type_double) || json_object_is_type(v, json_type_int))
    return json_object_get_double(v);
  if (!json_object_is_type(v, json_type_string)) return def;
  const char *s = json_object_get_string(v);
  char *end = nullptr;
  double x = strtod(s, &end);
  // Decimal notation only: strtod would also take leading blanks, a leading
  // '+', "inf", "nan" and hexadecimal.
  size_t len = static_cast<size_t>(json_object_get_string_len(v));
  bool plain = s[0] != '+' && strspn(s, "0123456789.eE+-") == len;
  bool whole = plain && end != s && static_cast<size_t>(end - s) == len;
  return whole && std::isfinite(x) ? x : def;
}

ZOV_JSON_API const char *json_object_get_field_string(json_object *obj, const char *key) {
  json_object *v = member(obj, key);
  if (!v) return nullptr;
  // A number gives its decimal text; an object, array or boolean gives none,
  // rather than its JSON text standing in for a value.
  if (json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double))
    return json_object_get_string(v);
  if (!json_object_is_type(v, json_type_string)) return nullptr;
  const char *s = json_object_get_string(v);
  if (strlen(s) != static_cast<size_t>(json_object_get_string_len(v))) return nullptr;
  return s;
}

ZOV_JSON_API json_object *json_object_from_file_ex(const char *path) {
  if (!path) return nullptr;
  std::string text;
  if (!read_file(path, text)) return nullptr;
  size_t start = 0;
  if (text.size() >= 3 && memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) start = 3;
  // Zero bytes after the value are taken as the file's padding.
  return parse_whole(text.c_str() + start, text.size() - start, [](char c) { return c == '\0' || is_blank(c); });
}

ZOV_JSON_API int json_object_to_file_ex(const char *path, json_object *obj) {
  if (!path || !obj) return -1;
  const char *s = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  if (!s) return -1;
  return os_file_write_atomic(path, s, strlen(s)) ? 0 : -1;
}

}  // extern "C"
