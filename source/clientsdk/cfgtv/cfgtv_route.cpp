// The routing entries between cameras, matrices and decoders: five arrays
// that differ only in their keys, so one description of each drives add,
// delete and get-all.
#include <string.h>

#include "cfgtv_internal.h"

using namespace cfgtv;

namespace {

// Describes one field of a record: its JSON key, where it sits in the struct and, for text, its
// full size including room for the terminator.
struct route_key {
  const char *name;
  bool text;  // else a number
  size_t off;
  size_t cap;  // text fields only
};

// Ties an array of the document to its record layout. The record type is erased to void, so the
// keys, the builder and the caller's struct must all belong to the same type.
struct route_kind {
  json_object *cfg_tv::*arr;
  const route_key *keys;
  size_t nkeys;
  json_object *(*build)(const void *rec);
};

// The field's own name becomes the JSON key, so renaming a struct field would also change which
// key is read from documents.
#define TEXT_KEY(T, f) \
  { #f, true, offsetof(T, f), sizeof(T::f) }
#define INT_KEY(T, f) \
  { #f, false, offsetof(T, f), 0 }

// All listed keys together form an entry's identity, since two entries are equal only when each
// key matches. The first key is also the one find names in its log line when an element cannot be
// read.
const route_key kCamDec[] = {TEXT_KEY(tv_camera_to_decoder_in, host_id), TEXT_KEY(tv_camera_to_decoder_in, sup_id),
                             INT_KEY(tv_camera_to_decoder_in, ch), TEXT_KEY(tv_camera_to_decoder_in, decoder_id),
                             INT_KEY(tv_camera_to_decoder_in, in_num)};
const route_key kCamMat[] = {TEXT_KEY(tv_camera_to_matrix_in, host_id), TEXT_KEY(tv_camera_to_matrix_in, sup_id),
                             INT_KEY(tv_camera_to_matrix_in, ch), TEXT_KEY(tv_camera_to_matrix_in, matrix_id),
                             INT_KEY(tv_camera_to_matrix_in, in_num)};
const route_key kDecMat[] = {
    TEXT_KEY(tv_decoder_out_to_matrix_in, decoder_id), INT_KEY(tv_decoder_out_to_matrix_in, out_num),
    TEXT_KEY(tv_decoder_out_to_matrix_in, matrix_id), INT_KEY(tv_decoder_out_to_matrix_in, in_num)};
const route_key kMatCam[] = {TEXT_KEY(tv_matrix_out_to_camera, matrix_id), INT_KEY(tv_matrix_out_to_camera, out_num),
                             TEXT_KEY(tv_matrix_out_to_camera, host_id), TEXT_KEY(tv_matrix_out_to_camera, sup_id),
                             INT_KEY(tv_matrix_out_to_camera, ch)};
const route_key kMatDec[] = {
    TEXT_KEY(tv_matrix_out_to_decoder_in, matrix_id), INT_KEY(tv_matrix_out_to_decoder_in, out_num),
    TEXT_KEY(tv_matrix_out_to_decoder_in, decoder_id), INT_KEY(tv_matrix_out_to_decoder_in, in_num)};

// Wraps a typed builder in a function with the erased signature, so the table needs no cast
// between function pointer types.
template <typename T, json_object *(*F)(const T *)>
json_object *build_as(const void *rec) {
  return F(static_cast<const T *>(rec));
}

// The number is the length of the key table and must change with it; the loops trust it as their
// bound.
const route_kind kCameraToDecoderIn{&cfg_tv::jso_camera_to_decoder_in, kCamDec, 5,
                                    build_as<tv_camera_to_decoder_in, json_create_tv_camera_to_decoder_in>};
const route_kind kCameraToMatrixIn{&cfg_tv::jso_camera_to_matrix_in, kCamMat, 5,
                                   build_as<tv_camera_to_matrix_in, json_create_tv_camera_to_matrix_in>};
const route_kind kDecoderOutToMatrixIn{&cfg_tv::jso_decoder_out_to_matrix_in, kDecMat, 4,
                                       build_as<tv_decoder_out_to_matrix_in, json_create_tv_decoder_out_to_matrix_in>};
const route_kind kMatrixOutToCamera{&cfg_tv::jso_matrix_out_to_camera, kMatCam, 5,
                                    build_as<tv_matrix_out_to_camera, json_create_tv_matrix_out_to_camera>};
const route_kind kMatrixOutToDecoderIn{&cfg_tv::jso_matrix_out_to_decoder_in, kMatDec, 4,
                                       build_as<tv_matrix_out_to_decoder_in, json_create_tv_matrix_out_to_decoder_in>};

// The text may lack a terminator, so callers measure it with strnlen and the key's cap.
const char *rec_text(const void *rec, const route_key &k) {
  return static_cast<const char *>(rec) + k.off;
}
int rec_int(const void *rec, const route_key &k) {
  int v;
  // Copying the bytes reads the number without assuming anything about the type or alignment
  // behind the untyped pointer.
  memcpy(&v, static_cast<const char *>(rec) + k.off, sizeof v);
  return v;
}

// 1 equal in every key, 0 different, -1 the element cannot be read.
int compare(json_object *el, const route_kind &kind, const void *rec) {
  // A mismatch does not end the loop, because the remaining keys must still be proved readable. An
  // element with another host_id and no in_num gives -1, not 0.
  bool equal = true;
  for (size_t i = 0; i < kind.nkeys; i++) {
    const route_key &k = kind.keys[i];
    if (k.text) {
      const char *v = get_text(el, k.name);
      if (v == nullptr) return -1;
      equal = equal && text_eq(v, std::string_view(rec_text(rec, k), strnlen(rec_text(rec, k), k.cap)));
    } else {
      // CFGTV_MISSING is -10, so a stored number of -10 is also taken as unreadable.
      int v = get_int(el, k.name, CFGTV_MISSING);
      if (v == CFGTV_MISSING) return -1;
      equal = equal && v == rec_int(rec, k);
    }
  }
  return equal ? 1 : 0;
}

// Index of the first element equal to rec, -1 none, -2 an unreadable element
// met first.
long find(json_object *arr, const route_kind &kind, const void *rec) {
  // The order of elements matters: in an array of A, a broken element and B, looking for A gives
  // 0, but looking for B gives -2.
  for (size_t i = 0, n = len(arr); i < n; i++) {
    int c = compare(at(arr, i), kind, rec);
    if (c < 0) {
      OS_LOG_E("%s == NULL", kind.keys[0].name);
      return -2;
    }
    if (c == 1) return long(i);
  }
  return -1;
}

int add(cfg_tv *tv, const route_kind &kind, const void *rec) {
  if (!cfgtv_live(tv) || rec == nullptr) {
    OS_LOG_E(rec == nullptr ? "param == NULL" : "cfg_tv == NULL");
    return 0;
  }
  // A text that fills its field without a terminator is refused before anything reads it as a
  // string. This is the same limit get_all applies, which accepts only texts shorter than the
  // field.
  for (size_t i = 0; i < kind.nkeys; i++)
    if (kind.keys[i].text && strnlen(rec_text(rec, kind.keys[i]), kind.keys[i].cap) >= kind.keys[i].cap) {
      OS_LOG_E("param erro!");
      return 0;
    }
  json_object *arr = tv->*kind.arr;
  long i = find(arr, kind, rec);
  // Only -1 allows the append. With -2 the search stopped early, so a duplicate further on cannot
  // be ruled out; find has already logged that case.
  if (i != -1) {
    if (i >= 0) OS_LOG_E("already exsit");
    return 0;
  }
  append(arr, kind.build(rec));
  return 1;
}

// Removes the first equal entry only. There is no terminator check as in add, because the
// comparison never reads beyond a field's cap.
int del(cfg_tv *tv, const route_kind &kind, const void *rec) {
  if (!cfgtv_live(tv) || rec == nullptr) {
    OS_LOG_E(rec == nullptr ? "param == NULL" : "cfg_tv == NULL");
    return 0;
  }
  json_object *arr = tv->*kind.arr;
  long i = find(arr, kind, rec);
  if (i < 0) {
    if (i == -1) OS_LOG_E("not find");
    return 0;
  }
  remove_at(arr, size_t(i));
  return 1;
}

// Returns the number of entries copied, 0 for an empty array, or -1. When element i is refused,
// the records before it are already filled while record i and those after it are untouched.
int get_all(cfg_tv *tv, const route_kind &kind, void *recs, size_t rec_size, int max) {
  if (!cfgtv_live(tv) || recs == nullptr || max < 0) {
    OS_LOG_E(recs == nullptr ? "param == NULL" : "cfg_tv == NULL");
    return -1;
  }
  json_object *arr = tv->*kind.arr;
  size_t n = len(arr);
  // Too small a buffer is refused outright rather than filled in part: 3 entries with max 2 give
  // -1 and write nothing. The cast is sound because negative values were turned away above.
  if (n > size_t(max)) {
    OS_LOG_E("len > max");
    return -1;
  }
  for (size_t i = 0; i < n; i++) {
    json_object *el = at(arr, i);
    char *rec = static_cast<char *>(recs) + i * rec_size;
    // Check the whole element first so that a refused one is not half copied.
    for (size_t j = 0; j < kind.nkeys; j++) {
      const route_key &k = kind.keys[j];
      // With a cap of N, a text of N - 1 characters passes and one of N does not, which leaves
      // room for the terminator. The null test must come before strlen.
      bool ok = k.text ? get_text(el, k.name) != nullptr && strlen(get_text(el, k.name)) < k.cap
                       : get_int(el, k.name, CFGTV_MISSING) != CFGTV_MISSING;
      if (!ok) {
        OS_LOG_E("%s == NULL", k.name);
        return -1;
      }
    }
    for (size_t j = 0; j < kind.nkeys; j++) {
      const route_key &k = kind.keys[j];
      if (k.text) {
        copy_text(rec + k.off, k.cap, get_text(el, k.name));
      } else {
        int v = get_int(el, k.name, CFGTV_MISSING);
        memcpy(rec + k.off, &v, sizeof v);
      }
    }
  }
  return int(n);
}

}  // namespace

// T and kind have to describe the same struct, as the compiler can no longer check this once the
// pointer becomes void. T also supplies the step between records in get_all.
#define ROUTE_OPS(name, plural, T, kind)                             \
  CFGTV_API int cfgtv_add_##name(cfg_tv *tv, const T *e) {           \
    return add(tv, kind, e);                                         \
  }                                                                  \
  CFGTV_API int cfgtv_del_##name(cfg_tv *tv, const T *e) {           \
    return del(tv, kind, e);                                         \
  }                                                                  \
  CFGTV_API int cfgtv_get_all_##plural(cfg_tv *tv, T *es, int max) { \
    return get_all(tv, kind, es, sizeof(T), max);                    \
  }

extern "C" {

// Each line defines three exported functions; this one gives cfgtv_add_camera_to_decoder_in,
// cfgtv_del_camera_to_decoder_in and cfgtv_get_all_camera_to_decoder_ins. The plural is passed
// separately because it becomes part of the exported name.
ROUTE_OPS(camera_to_decoder_in, camera_to_decoder_ins, tv_camera_to_decoder_in, kCameraToDecoderIn)
ROUTE_OPS(camera_to_matrix_in, camera_to_matrix_ins, tv_camera_to_matrix_in, kCameraToMatrixIn)
ROUTE_OPS(decoder_out_to_matrix_in, decoder_out_to_matrix_ins, tv_decoder_out_to_matrix_in, kDecoderOutToMatrixIn)
ROUTE_OPS(matrix_out_to_camera, matrix_out_to_cameras, tv_matrix_out_to_camera, kMatrixOutToCamera)
ROUTE_OPS(matrix_out_to_decoder_in, matrix_out_to_decoder_ins, tv_matrix_out_to_decoder_in, kMatrixOutToDecoderIn)

}  // extern "C"
