/*
 * json - json-c as it is, plus field readers with defaults and file readers
 * and writers. A member whose value is JSON null counts as missing.
 */
#ifndef ZOV_JSON_H
#define ZOV_JSON_H

#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZOV_JSON_API __attribute__((visibility("default")))
#else
#define ZOV_JSON_API
#endif

#ifndef is_error
/* Failed-object check, as older json-c spelled it. */
#define is_error(ptr) ((ptr) == NULL)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The member's value: a JSON integer within the result's range, or a text
 * that is wholly a decimal integer (double: a number, or a text that is
 * wholly one). def when the object or member is missing or null, and when
 * the member holds anything else (a boolean, a fraction for the integer
 * readers, an object, an array, another text, a number out of range): no
 * value of another type passes for a real one. */
ZOV_JSON_API int json_object_get_field_int(struct json_object *obj, const char *key, int def);
ZOV_JSON_API int64_t json_object_get_field_int64(struct json_object *obj, const char *key, int def);
ZOV_JSON_API double json_object_get_field_double(struct json_object *obj, const char *key, double def);
/* The member's text (a number member gives its decimal text), or NULL when
 * missing or null, when it is an object, an array or a boolean, and when
 * the text holds a zero byte: such a text would be read as its part before
 * the zero. The text belongs to obj and lives until obj is released. */
ZOV_JSON_API const char *json_object_get_field_string(struct json_object *obj, const char *key);
/* What json_object_get_field_int_checked found. */
#define JSON_FIELD_BAD (-1)  /* present, but no value the field takes */
#define JSON_FIELD_MISSING 0 /* absent or null */
#define JSON_FIELD_OK 1
/* Flag: a text that is wholly a decimal integer (an optional '-' and
 * digits, nothing else) counts as that integer. */
#define JSON_FIELD_INT_TEXT 1

/* Reads a member that must be an integer: a JSON integer within
 * [min, max] (with JSON_FIELD_INT_TEXT also such a text). JSON_FIELD_OK with
 * *out set; JSON_FIELD_MISSING with *out = def; JSON_FIELD_BAD with
 * *out = def for booleans, fractions, objects, arrays, other texts and
 * numbers out of range. */
ZOV_JSON_API int json_object_get_field_int_checked(struct json_object *obj, const char *key, int64_t min, int64_t max,
                                                   int flags, int64_t def, int64_t *out);
/* 1 with *out set when s[0 .. len) is wholly a decimal integer (an optional
 * '-' and digits, nothing else) within int64; 0 otherwise. s[len] must be
 * the text's terminating zero. */
ZOV_JSON_API int json_int_text(const char *s, size_t len, int64_t *out);
/* Parses exactly `len` bytes (no terminating zero needed) as one JSON value
 * with nothing but white space around it; NULL for anything else, trailing
 * bytes included. */
ZOV_JSON_API struct json_object *json_object_from_text_ex(const char *text, size_t len);
/* As json_object_from_text_ex, but NULL also for what json-c takes beyond
 * JSON's grammar (texts in single quotes, comments, NaN and Infinity, a
 * comma before a closing bracket, a zero byte or another raw control
 * character inside a text) and for an object that holds a key twice (json-c
 * keeps the last, a reader of the text that takes the first sees another
 * value).
 * An escape of a lone surrogate (\ud800 without its pair) is refused too:
 * json-c makes it U+FFFD, so that two texts that differ there become one.
 * For bodies that a peer sends. */
ZOV_JSON_API struct json_object *json_object_from_text_strict(const char *text, size_t len);
/* As json_object_from_text_strict; on NULL, *why (when why is not NULL) is
 * a static text naming the rule the text broke, for the line that refuses
 * it. */
ZOV_JSON_API struct json_object *json_object_from_text_strict_why(const char *text, size_t len, const char **why);
/* Parses the whole file (a leading UTF-8 byte-order mark is skipped). NULL
 * when the file cannot be read or holds anything but one JSON value. */
ZOV_JSON_API struct json_object *json_object_from_file_ex(const char *path);
/* Writes the object's pretty JSON text through a temporary file renamed into
 * place. Returns 0 on success, -1 on failure. */
ZOV_JSON_API int json_object_to_file_ex(const char *path, struct json_object *obj);

#ifdef __cplusplus
}
#endif

#endif
