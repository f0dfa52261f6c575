// The document's elements as JSON: strict field readers, lookups, builders and
// readers. The document comes from the TV service, so a member of the wrong
// JSON type is treated as missing rather than converted.
#include <limits.h>
#include <string.h>

#include "cfgtv_internal.h"

namespace cfgtv {

// Turns elements of the JSON document into fixed-size C records and back, on top of json-c. The
// typed getters return a default or NULL for a member that is absent or of another type, and the
// lookups and readers are built on them. Lookups walk an array and hand back a borrowed element
// with its position, which a caller can pass to remove_at. Builders return a new object that the
// caller owns until a container takes it over. Readers return 1 or 0 and log why they refused.
// Parsing a raw buffer is a separate step, in parse_payload.
static json_object *member(json_object *o, const char *key) {
  json_object *v = nullptr;
  if (o == nullptr || !json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, key, &v))
    return nullptr;
  // json-c stores a JSON null as a NULL pointer, so a member that is present with null comes back
  // the same as an absent one.
  return v;
}

// Returns a pointer into the JSON value, not a copy, so it must not be used after the element is
// removed or released. A missing member arrives as NULL, for which json_object_is_type answers
// false here, so it needs no check of its own.
const char *get_text(json_object *o, const char *key) {
  json_object *v = member(o, key);
  if (!json_object_is_type(v, json_type_string)) return nullptr;
  // A text with a NUL inside would compare and copy as its first part only.
  const char *text = json_object_get_string(v);
  return strlen(text) == size_t(json_object_get_string_len(v)) ? text : nullptr;
}

// Gives def for an absent member, a wrong type and a number outside the int range alike. The
// number 3000000000 is read as 64 bits, found to be above INT_MAX and answered with def; a plain
// cast would return some other number instead.
int get_int(json_object *o, const char *key, int def) {
  json_object *v = member(o, key);
  if (!json_object_is_type(v, json_type_int)) return def;
  int64_t n = json_object_get_int64(v);
  // A value past 64 bits parses as the saturated extreme; both are refused.
  if (n < INT_MIN || n > INT_MAX) return def;
  return int(n);
}

// Integers are accepted too, because a JSON number written without a fraction, such as 0, parses
// as an int.
double get_double(json_object *o, const char *key, double def) {
  json_object *v = member(o, key);
  if (!json_object_is_type(v, json_type_double) && !json_object_is_type(v, json_type_int)) return def;
  return json_object_get_double(v);
}

json_object *get_array(json_object *o, const char *key) {
  json_object *v = member(o, key);
  return json_object_is_type(v, json_type_array) ? v : nullptr;
}

json_object *get_object(json_object *o, const char *key) {
  json_object *v = member(o, key);
  return json_object_is_type(v, json_type_object) ? v : nullptr;
}

// Gives 0 for NULL or a non-array, so a loop over a missing list runs zero times without a check
// of its own.
size_t len(json_object *arr) {
  return json_object_is_type(arr, json_type_array) ? json_object_array_length(arr) : 0;
}

// Hands out a borrowed reference, or NULL for a position past the end or an element that is JSON
// null. arr must be a real array, which holds for callers that bound i by len.
json_object *at(json_object *arr, size_t i) {
  return json_object_array_get_idx(arr, i);
}

// Drops the array's reference to the element and shifts the later ones down by one. Pointers to
// the element must not be used afterwards, and a loop that removes has to visit position i again.
void remove_at(json_object *arr, size_t i) {
  json_object_array_del_idx(arr, i, 1);
}

// Copies the whole text or nothing, never a shortened one. cap counts the closing NUL: with cap
// 16, a text of 15 characters gives n = 15 and 16 bytes are copied, while one of 16 characters is
// refused and dst stays unchanged.
bool copy_text(char *dst, size_t cap, const char *src) {
  if (src == nullptr) return false;
  size_t n = strnlen(src, cap);
  if (n >= cap) return false;
  memcpy(dst, src, n + 1);
  return true;
}

// A missing member, read as NULL, equals nothing, not even an empty v. v carries its own length
// and needs no terminator.
bool text_eq(const char *doc_text, std::string_view v) {
  return doc_text != nullptr && std::string_view(doc_text) == v;
}

// The caller owns the result until it is added to a container. Callers don't test for NULL
// themselves, so a failed allocation is dealt with here.
json_object *new_object(const char *what) {
  json_object *o = json_object_new_object();
  if (o == nullptr) OS_LOG_F("%s", what);
  return o;
}

json_object *new_array(const char *what) {
  json_object *o = json_object_new_array();
  if (o == nullptr) OS_LOG_F("%s", what);
  return o;
}

// json-c accepts a NULL value as JSON null, so without this check a failed allocation would enter
// the document as a null member.
static json_object *must(json_object *v, const char *key) {
  if (v == nullptr) OS_LOG_F("is_error(jso) %s", key);
  return v;
}

// The length is passed on, so v may be a part of a larger buffer without a NUL behind it. The
// object takes over the new value, and a value already stored under key is replaced.
void add_text(json_object *o, const char *key, std::string_view v) {
  json_object_object_add(o, key, must(json_object_new_string_len(v.data(), int(v.size())), key));
}

void add_int(json_object *o, const char *key, int v) {
  json_object_object_add(o, key, must(json_object_new_int(v), key));
}

void add_double(json_object *o, const char *key, double v) {
  json_object_object_add(o, key, must(json_object_new_double(v), key));
}

// On success the array takes over the caller's reference, so v must not be released afterwards; it
// may still be used while it stays in the array.
void append(json_object *arr, json_object *v) {
  if (json_object_array_add(arr, v) != 0) OS_LOG_F("json_object_array_add");
}

// Parses one complete JSON value from a buffer that may be padded: the text ends at the first NUL
// or after n bytes, whichever comes first. The caller owns the result. The type of the root isn't
// checked, so an array is returned just like an object.
json_object *parse_payload(const char *buf, size_t n) {
  if (buf == nullptr) return nullptr;
  const void *nul = memchr(buf, '\0', n);
  if (nul != nullptr) n = size_t(static_cast<const char *>(nul) - buf);
  // The tokener takes its length as an int. The test follows the cut at the NUL, so a huge buffer
  // with a short text in it is still accepted.
  if (n > INT_MAX) return nullptr;
  json_tokener *tok = json_tokener_new();
  if (tok == nullptr) OS_LOG_F("json_tokener_new");
  json_object *jso = json_tokener_parse_ex(tok, buf, int(n));
  // The end offset and the error state belong to the tokener, so both are read before it is freed.
  size_t used = json_tokener_get_parse_end(tok);
  bool ok = jso != nullptr && json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  // The tokener stops after the first complete value and doesn't object to what follows. {"a":1}
  // with a newline behind it passes, while {"a":1}x is refused here.
  for (size_t i = used; ok && i < n; i++)
    if (buf[i] != ' ' && buf[i] != '\t' && buf[i] != '\r' && buf[i] != '\n') ok = false;
  if (!ok) {
    // A value may have been parsed in full and then refused for its trailing bytes, so it has to
    // be released. json_object_put accepts NULL for the other failures.
    json_object_put(jso);
    return nullptr;
  }
  return jso;
}

}  // namespace cfgtv

using namespace cfgtv;

// ---- lookups ------------------------------------------------------------------

static json_object *find_by_text(json_object *arr, const char *key, const char *value, int *idx, const char *arr_err,
                                 const char *value_err) {
  if (arr == nullptr || value == nullptr || idx == nullptr) {
    OS_LOG_E("%s", arr == nullptr ? arr_err : value == nullptr ? value_err : "idx == NULL");
    return nullptr;
  }
  // The first match wins. idx is written on a match alone, so callers must test the result before
  // they use it. A non-array has len 0 and ends as not found, without a log line.
  for (size_t i = 0, n = len(arr); i < n; i++) {
    json_object *el = at(arr, i);
    const char *text = get_text(el, key);
    // An element that is null or lacks a readable key is passed over and doesn't end the search.
    if (text != nullptr && strcmp(text, value) == 0) {
      *idx = int(i);
      return el;
    }
  }
  return nullptr;
}

json_object *json_find_tv_matrix(json_object *arr, const char *id, int *idx) {
  return find_by_text(arr, "id", id, idx, "is_error(jso_matrixs)", "matrix == NULL");
}

json_object *json_find_tv_decoder(json_object *arr, const char *id, int *idx) {
  return find_by_text(arr, "id", id, idx, "is_error(jso_decoders)", "decoder == NULL");
}

// Decoders and their layouts sit in two arrays under the same id. The positions can differ, so an
// index found in one must not be used in the other.
json_object *json_find_tv_dec_decoder(json_object *arr, const char *id, int *idx) {
  return find_by_text(arr, "id", id, idx, "is_error(jso_dec_decoders)", "decoder == NULL");
}

// For callers that don't need the position: the lookup refuses a NULL idx, so a local one is
// passed and dropped.
json_object *json_get_tv_dec_decoder(json_object *arr, const char *id) {
  int idx = 0;
  return json_find_tv_dec_decoder(arr, id, &idx);
}

json_object *json_find_tv_decoder_unit(json_object *arr, const char *id, int *idx) {
  return find_by_text(arr, "id", id, idx, "is_error(jso_decoder_units)", "decoder_unit == NULL");
}

json_object *json_find_tv_switch_template(json_object *arr, const char *template_id, int *idx) {
  return find_by_text(arr, "template_id", template_id, idx, "is_error(jso_switchs)", "template_id == NULL");
}

json_object *json_find_tv_tv_out(json_object *arr, int ch, int *idx) {
  if (arr == nullptr || idx == nullptr) {
    OS_LOG_E("%s", arr == nullptr ? "is_error(jso_tv_outs)" : "idx == NULL");
    return nullptr;
  }
  for (size_t i = 0, n = len(arr); i < n; i++) {
    json_object *el = at(arr, i);
    if (el == nullptr) {
      OS_LOG_E("is_error(jso)");
      continue;
    }
    int c = get_int(el, "ch", CFGTV_MISSING);
    // The marker test keeps an element without a readable ch from matching a caller who asks for
    // the marker value itself.
    if (c != CFGTV_MISSING && c == ch) {
      *idx = int(i);
      return el;
    }
  }
  return nullptr;
}

json_object *json_find_tv_switch_time(json_object *arr, const tv_switch_time *tm, int *idx) {
  if (arr == nullptr || tm == nullptr || idx == nullptr) {
    OS_LOG_E("%s", arr == nullptr ? "is_error(jso_switch_times)" : tm == nullptr ? "tm == NULL" : "idx == NULL");
    return nullptr;
  }
  for (size_t i = 0, n = len(arr); i < n; i++) {
    json_object *el = at(arr, i);
    // Start and end together form the key, so two periods with the same start and different ends
    // are separate entries.
    if (text_eq(get_text(el, "start"), field(tm->start)) && text_eq(get_text(el, "end"), field(tm->end))) {
      *idx = int(i);
      return el;
    }
  }
  return nullptr;
}

// ---- builders -------------------------------------------------------------------

json_object *json_create_tv_matrix(const tv_matrix *matrix) {
  if (matrix == nullptr) {
    OS_LOG_E("matrix == NULL");
    return nullptr;
  }
  // json-c keeps members in the order they were added, so the order of these calls is also their
  // order in the written document.
  json_object *o = new_object("is_error(jso_matrix)");
  add_text(o, "id", field(matrix->id));
  add_text(o, "ip", field(matrix->ip));
  add_int(o, "port", matrix->port);
  add_int(o, "local_port", matrix->local_port);
  return o;
}

json_object *json_create_tv_decoder(const tv_decoder *decoder) {
  if (decoder == nullptr) {
    OS_LOG_E("decoder == NULL");
    return nullptr;
  }
  json_object *o = new_object("is_error(jso_decoder)");
  add_text(o, "id", field(decoder->id));
  add_text(o, "ip", field(decoder->ip));
  add_int(o, "port", decoder->port);
  add_int(o, "type", decoder->type);
  return o;
}

// Builds the layout that goes with a decoder. The empty "out" array has to be there from the
// start, because layout_outs refuses a layout without one. "decoder_units" is left out and is
// created when the first unit is added.
json_object *json_create_tv_dec_decoder(const tv_decoder *decoder) {
  if (decoder == nullptr) {
    OS_LOG_E("decoder == NULL");
    return nullptr;
  }
  json_object *o = new_object("is_error(jso_dec_decoder)");
  add_text(o, "id", field(decoder->id));
  add_int(o, "port", decoder->port);
  add_int(o, "max_client_num", 1024);
  json_object_object_add(o, "out", new_array("is_error(jso_out"));
  return o;
}

json_object *json_create_tv_tv_out(int ch) {
  json_object *o = new_object("is_error(jso_tv_out)");
  add_int(o, "ch", ch);
  return o;
}

json_object *json_create_tv_switch_template(const char *template_id) {
  if (template_id == nullptr) {
    OS_LOG_E("template_id == NULL");
    return nullptr;
  }
  json_object *o = new_object("is_error(jso_switch)");
  add_text(o, "template_id", template_id);
  // Starts with an empty list, so the template is complete before it has a period.
  json_object_object_add(o, "switch_times", new_array("is_error(jso_switch_times)"));
  return o;
}

json_object *json_create_tv_switch_time(const tv_switch_time *tm) {
  if (tm == nullptr) {
    OS_LOG_E("tm == NULL");
    return nullptr;
  }
  json_object *o = new_object("is_error(jso_switch_time)");
  add_text(o, "start", field(tm->start));
  add_text(o, "end", field(tm->end));
  // The list is present even when no camera is set; copy_template logs a period that lacks it.
  json_object_object_add(o, "camera_switch", new_array("is_error(jso_camera_switch)"));
  return o;
}

json_object *json_create_tv_switch_camera(const tv_switch_camera *camera) {
  if (camera == nullptr) {
    OS_LOG_E("camera == NULL");
    return nullptr;
  }
  json_object *o = new_object("is_error(jso_camera)");
  add_text(o, "host_id", field(camera->host_id));
  add_text(o, "sup_id", field(camera->sup_id));
  add_int(o, "ch", camera->ch);
  add_int(o, "data_type", camera->data_type);
  add_int(o, "time", camera->time);
  return o;
}

// The link builders store both ends flat in one object: a camera is named by host_id, sup_id and
// ch, a decoder or matrix by its id and an input or output number.
json_object *json_create_tv_camera_to_decoder_in(const tv_camera_to_decoder_in *e) {
  if (e == nullptr) {
    OS_LOG_E("camera_to_decoder_in == NULL");
    return nullptr;
  }
  json_object *o = new_object("is_error(jso_camera_to_decoder_in)");
  add_text(o, "host_id", field(e->host_id));
  add_text(o, "sup_id", field(e->sup_id));
  add_int(o, "ch", e->ch);
  add_text(o, "decoder_id", field(e->decoder_id));
  add_int(o, "in_num", e->in_num);
  return o;
}

json_object *json_create_tv_camera_to_matrix_in(const tv_camera_to_matrix_in *e) {
  if (e == nullptr) {
    OS_LOG_E("camera_to_matrix_in == NULL");
    return nullptr;
  }
  json_object *o = new_object("is_error(jso_camera_to_matrix_in)");
  add_text(o, "host_id", field(e->host_id));
  add_text(o, "sup_id", field(e->sup_id));
  add_int(o, "ch", e->ch);
  add_text(o, "matrix_id", field(e->matrix_id));
  add_int(o, "in_num", e->in_num);
  return o;
}

json_object *json_create_tv_decoder_out_to_matrix_in(const tv_decoder_out_to_matrix_in *e) {
  if (e == nullptr) {
    OS_LOG_E("decoder_out_to_matrix_in == NULL");
    return nullptr;
  }
  json_object *o = new_object("is_error(jso_decoder_out_to_matrix_in)");
  add_text(o, "decoder_id", field(e->decoder_id));
  add_int(o, "out_num", e->out_num);
  add_text(o, "matrix_id", field(e->matrix_id));
  add_int(o, "in_num", e->in_num);
  return o;
}

json_object *json_create_tv_matrix_out_to_camera(const tv_matrix_out_to_camera *e) {
  if (e == nullptr) {
    OS_LOG_E("matrix_out_to_camera == NULL");
    return nullptr;
  }
  json_object *o = new_object("is_error(jso_matrix_out_to_camera)");
  add_text(o, "matrix_id", field(e->matrix_id));
  add_int(o, "out_num", e->out_num);
  add_text(o, "host_id", field(e->host_id));
  add_text(o, "sup_id", field(e->sup_id));
  add_int(o, "ch", e->ch);
  return o;
}

json_object *json_create_tv_matrix_out_to_decoder_in(const tv_matrix_out_to_decoder_in *e) {
  if (e == nullptr) {
    OS_LOG_E("matrix_out_to_decoder_in == NULL");
    return nullptr;
  }
  json_object *o = new_object("is_error(jso_matrix_out_to_decoder_in)");
  add_text(o, "matrix_id", field(e->matrix_id));
  add_int(o, "out_num", e->out_num);
  add_text(o, "decoder_id", field(e->decoder_id));
  add_int(o, "in_num", e->in_num);
  return o;
}

// ---- readers ---------------------------------------------------------------------
// Every check comes before the first store, so a refused element leaves the
// record untouched.

static int parse_device(json_object *jso, char (&id)[60], char (&ip)[16], uint16_t *port, uint16_t *last,
                        const char *last_key, const char *refusal) {
  // i and a point into jso and stay valid until the copies below, as nothing in between changes
  // the element. The array references in the signature keep the sizes 60 and 16 known to sizeof.
  const char *i = get_text(jso, "id");
  const char *a = get_text(jso, "ip");
  int p = get_int(jso, "port", CFGTV_MISSING);
  int l = get_int(jso, last_key, CFGTV_MISSING);
  if (i == nullptr || a == nullptr || p == CFGTV_MISSING || l == CFGTV_MISSING) {
    OS_LOG_E("%s", refusal);
    return 0;
  }
  // The lengths are tested here because the results of the copies below are ignored. An address of
  // 15 characters fits ip with its NUL, one of 16 doesn't.
  if (strlen(i) >= sizeof id || strlen(a) >= sizeof ip) {
    OS_LOG_E("strlen(id) >= %zu || strlen(ip) >= %zu", sizeof id, sizeof ip);
    return 0;
  }
  copy_text(id, sizeof id, i);
  copy_text(ip, sizeof ip, a);
  *port = uint16_t(p);
  *last = uint16_t(l);
  return 1;
}

// Matrix and decoder records differ in their last number alone, so both go through parse_device
// with the name of that member and the matching refusal text.
int json_parse_tv_matrix(json_object *jso, tv_matrix *matrix) {
  if (jso == nullptr || matrix == nullptr) {
    OS_LOG_E("%s", jso == nullptr ? "is_error(jso_matrix)" : "matrix == NULL");
    return 0;
  }
  return parse_device(jso, matrix->id, matrix->ip, &matrix->port, &matrix->local_port, "local_port",
                      "id == NULL || ip == NULL || port == -10 || local_port == -10");
}

int json_parse_tv_decoder(json_object *jso, tv_decoder *decoder) {
  if (jso == nullptr || decoder == nullptr) {
    OS_LOG_E("%s", jso == nullptr ? "is_error(jso_decoder)" : "decoder == NULL");
    return 0;
  }
  return parse_device(jso, decoder->id, decoder->ip, &decoder->port, &decoder->type, "type",
                      "id == NULL || ip == NULL || port == -10 || type == -10");
}

int json_parse_tv_tv_out(json_object *jso, int *ch) {
  if (jso == nullptr || ch == nullptr) {
    OS_LOG_E("%s", jso == nullptr ? "is_error(jso_tv_out)" : "ch == NULL");
    return 0;
  }
  int c = get_int(jso, "ch", CFGTV_MISSING);
  // The marker stands for a missing ch, so an element that really holds that number is refused
  // too.
  if (c == CFGTV_MISSING) {
    OS_LOG_E("ch == -10");
    return 0;
  }
  *ch = c;
  return 1;
}

int json_parse_tv_switch_time(json_object *jso, tv_switch_time *tm) {
  if (jso == nullptr || tm == nullptr) {
    OS_LOG_E("%s", jso == nullptr ? "is_error(jso_switch_time)" : "tm == NULL");
    return 0;
  }
  const char *start = get_text(jso, "start");
  const char *end = get_text(jso, "end");
  if (start == nullptr || end == nullptr) {
    OS_LOG_E("start == NULL || end == NULL");
    return 0;
  }
  // Both texts are measured before either is copied; otherwise a long end could leave the record
  // with a new start and its old end. Eight characters are the most that fit.
  if (strlen(start) >= sizeof tm->start || strlen(end) >= sizeof tm->end) {
    OS_LOG_E("strlen(start) >= 9 || strlen(end) >= 9");
    return 0;
  }
  copy_text(tm->start, sizeof tm->start, start);
  copy_text(tm->end, sizeof tm->end, end);
  return 1;
}

int json_parse_tv_switch_camera(json_object *jso, tv_switch_camera *camera) {
  if (jso == nullptr || camera == nullptr) {
    OS_LOG_E("%s", jso == nullptr ? "is_error(jso_camera)" : "camera == NULL");
    return 0;
  }
  const char *host_id = get_text(jso, "host_id");
  const char *sup_id = get_text(jso, "sup_id");
  int ch = get_int(jso, "ch", CFGTV_MISSING);
  int data_type = get_int(jso, "data_type", CFGTV_MISSING);
  int time = get_int(jso, "time", CFGTV_MISSING);
  // All five members are required; there is no default for a camera without a data_type or time.
  if (host_id == nullptr || sup_id == nullptr || ch == CFGTV_MISSING || data_type == CFGTV_MISSING ||
      time == CFGTV_MISSING) {
    OS_LOG_E("host_id == NULL || sup_id == NULL || ch == -10 || data_type == -10 || time == -10");
    return 0;
  }
  if (strlen(host_id) >= sizeof camera->host_id || strlen(sup_id) >= sizeof camera->sup_id) {
    OS_LOG_E("strlen(host_id) >= 60 || strlen(sup_id) >= 60");
    return 0;
  }
  copy_text(camera->host_id, sizeof camera->host_id, host_id);
  copy_text(camera->sup_id, sizeof camera->sup_id, sup_id);
  camera->ch = ch;
  camera->data_type = data_type;
  camera->time = time;
  return 1;
}
