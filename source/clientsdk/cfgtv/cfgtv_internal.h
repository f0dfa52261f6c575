// What the document's source files share: strict field readers, builders,
// readers and lookups of the document's elements, the registry of live
// documents and the transfer the fetch and store go through.
#ifndef ZOV_CFGTV_INTERNAL_H
#define ZOV_CFGTV_INTERNAL_H

#include <stddef.h>

#include <string_view>

#include "cfgtv.h"
#include "json.h"
#include "zovos.h"

static_assert(sizeof(tv_matrix) == 80);
static_assert(sizeof(tv_decoder) == 80);
static_assert(sizeof(tv_decoder_out) == 64);
static_assert(sizeof(tv_matrix_out) == 64);
static_assert(sizeof(tv_decoder_out_region) == 184);
static_assert(offsetof(tv_decoder_out_region, left) == 72 && offsetof(tv_decoder_out_region, width) == 96);
static_assert(sizeof(tv_screen_unit) == 224);
static_assert(offsetof(tv_screen_unit, left) == 192 && offsetof(tv_screen_unit, width) == 216);
static_assert(sizeof(tv_switch_time) == 18);
static_assert(sizeof(tv_switch_camera) == 132);
static_assert(sizeof(tv_camera_to_decoder_in) == 188);
static_assert(sizeof(tv_camera_to_matrix_in) == 188);
static_assert(sizeof(tv_matrix_out_to_decoder_in) == 128);
static_assert(sizeof(tv_decoder_out_to_matrix_in) == 128);
static_assert(sizeof(tv_matrix_out_to_camera) == 188);
static_assert(sizeof(cfgtv_tv_out_link_out) == 76);
static_assert(sizeof(cfg_tv) == 12 * sizeof(void *));

#define CFGTV_MISSING (-10)
#define MAX_CMD_BUF_COUNT 5242880
#define CFGTV_SET_REPLY_LEN 64512

// ---- live documents --------------------------------------------------------

cfg_tv *cfgtv_new_handle();
// False for NULL, unknown and released handles.
bool cfgtv_live(const cfg_tv *tv);
// Points the handle's fields into root, which the handle then owns. False
// (root untouched) when root lacks a part or a part is not an array.
bool cfgtv_attach(cfg_tv *tv, json_object *root);

// ---- the transfer ----------------------------------------------------------

// The buffer transfer's shape: reply payload bytes written, or -1.
typedef int (*cfgtv_send_buf_func)(handle_qk loginfd, uint8_t module, const void *send_data, int size, void *recv_data,
                                   int recv_size);
// Routes fetch and store through fn; NULL goes back to the library's own
// transfer (which fails with QK_ERROR_NOT_SUPPORT while none is linked in).
void cfgtv_set_send_buf(cfgtv_send_buf_func fn);

// ---- strict field readers --------------------------------------------------
// A member of another JSON type, or a text with a NUL inside, counts as
// missing.

namespace cfgtv {

const char *get_text(json_object *o, const char *key);
// def unless the member is a JSON integer within 32 bits.
int get_int(json_object *o, const char *key, int def);
// def unless the member is a JSON number.
double get_double(json_object *o, const char *key, double def);
json_object *get_array(json_object *o, const char *key);
json_object *get_object(json_object *o, const char *key);
size_t len(json_object *arr);
json_object *at(json_object *arr, size_t i);
void remove_at(json_object *arr, size_t i);
// Copies src with its terminator; false (dst untouched) when src is NULL or
// does not fit cap bytes.
bool copy_text(char *dst, size_t cap, const char *src);
// A record's text field, never read past the field.
template <size_t N>
std::string_view field(const char (&a)[N]) {
  size_t n = 0;
  while (n < N && a[n] != '\0') n++;
  return std::string_view(a, n);
}
template <size_t N>
bool fits(const char (&a)[N]) {
  return field(a).size() < N;
}
bool text_eq(const char *doc_text, std::string_view v);

// New JSON values; a failed allocation ends the process naming what.
json_object *new_object(const char *what);
json_object *new_array(const char *what);
void add_text(json_object *o, const char *key, std::string_view v);
void add_int(json_object *o, const char *key, int v);
void add_double(json_object *o, const char *key, double v);
void append(json_object *arr, json_object *v);

// Parses exactly one JSON value from n bytes (a NUL ends the text); NULL
// when anything but whitespace follows it.
json_object *parse_payload(const char *buf, size_t n);

// The "decoder_config.json" layout of a decoder and its output numbered
// out_num: NULL with an error line when either is absent or the output list
// holds an element without "num".
json_object *find_layout_out(cfg_tv *tv, std::string_view decoder_id, int out_num);
// The TV output with that ch, logged as "is_error(jso_tv_out)" when absent.
json_object *tv_out_of(cfg_tv *tv, int ch);
// What a TV output shows, as cfgtv_tv_out_get_link_out reads it.
bool read_link(json_object *tv_out, int ch, cfgtv_tv_out_link_out *link);

}  // namespace cfgtv

// ---- lookups, builders and readers of the document's elements ------------

json_object *json_find_tv_matrix(json_object *arr, const char *id, int *idx);
json_object *json_find_tv_decoder(json_object *arr, const char *id, int *idx);
json_object *json_find_tv_dec_decoder(json_object *arr, const char *id, int *idx);
json_object *json_get_tv_dec_decoder(json_object *arr, const char *id);
json_object *json_find_tv_decoder_unit(json_object *arr, const char *id, int *idx);
json_object *json_find_tv_tv_out(json_object *arr, int ch, int *idx);
json_object *json_find_tv_switch_template(json_object *arr, const char *template_id, int *idx);
json_object *json_find_tv_switch_time(json_object *arr, const tv_switch_time *tm, int *idx);

json_object *json_create_tv_matrix(const tv_matrix *matrix);
json_object *json_create_tv_decoder(const tv_decoder *decoder);
json_object *json_create_tv_dec_decoder(const tv_decoder *decoder);
json_object *json_create_tv_tv_out(int ch);
json_object *json_create_tv_switch_template(const char *template_id);
json_object *json_create_tv_switch_time(const tv_switch_time *tm);
json_object *json_create_tv_switch_camera(const tv_switch_camera *camera);
json_object *json_create_tv_camera_to_decoder_in(const tv_camera_to_decoder_in *e);
json_object *json_create_tv_camera_to_matrix_in(const tv_camera_to_matrix_in *e);
json_object *json_create_tv_decoder_out_to_matrix_in(const tv_decoder_out_to_matrix_in *e);
json_object *json_create_tv_matrix_out_to_camera(const tv_matrix_out_to_camera *e);
json_object *json_create_tv_matrix_out_to_decoder_in(const tv_matrix_out_to_decoder_in *e);

int json_parse_tv_matrix(json_object *jso, tv_matrix *matrix);
int json_parse_tv_decoder(json_object *jso, tv_decoder *decoder);
int json_parse_tv_tv_out(json_object *jso, int *ch);
int json_parse_tv_switch_time(json_object *jso, tv_switch_time *tm);
int json_parse_tv_switch_camera(json_object *jso, tv_switch_camera *camera);

#endif
