// Matrices, decoders and the decoders' layouts: outputs, regions, screen
// units and decoder units.
#include <string.h>

#include <string>

#include "cfgtv_internal.h"

using namespace cfgtv;

// Adds, deletes and lists matrices, decoders and the parts of a decoder's layout in the live
// document. A call first tests the handle, then its arguments, then finds the parent element by id
// and output number, and changes the document after the last check, so a refused call leaves it as
// it was. A decoder is kept in two lists, one for its connection and one for its layout, which are
// added to and removed from together. Functions that change something return 1 or 0; those that
// list return a count or -1, which is why the macro takes the value to return.
#define CHECK_TV(tv, ret)       \
  if (!cfgtv_live(tv)) {        \
    OS_LOG_E("cfg_tv == NULL"); \
    return ret;                 \
  }

namespace {

// The output list of a decoder's layout, or NULL with the reason logged.
json_object *layout_outs(cfg_tv *tv, const char *decoder_id) {
  // A NULL decoder_id is caught and logged inside the lookup, and comes back as a missing layout.
  json_object *layout = json_get_tv_dec_decoder(tv->jso_dec_decoders, decoder_id);
  if (layout == nullptr) {
    OS_LOG_E("jso_dec_decoder == NULL");
    return nullptr;
  }
  json_object *outs = get_array(layout, "out");
  if (outs == nullptr) OS_LOG_E("is_error(jso_out)");
  return outs;
}

// Index of the element whose key (read with the missing marker def) equals
// num: -1 when none, -2 when an element before it is NULL or lacks the key.
long find_num(json_object *arr, const char *key, int num, int def) {
  // With the numbers 1, 2, 3 a search for 3 gives 2 and one for 7 gives -1. If the second element
  // has no number, a search for 3 gives -2, but one for 1 still gives 0, since the loop returns
  // before it gets there. Callers that add refuse on -2, as the number can't be shown to be free.
  for (size_t i = 0, n = len(arr); i < n; i++) {
    int v = get_int(at(arr, i), key, def);
    if (v == def) {
      OS_LOG_E("num == %d", def);
      return -2;
    }
    if (v == num) return long(i);
  }
  return -1;
}

json_object *out_of(cfg_tv *tv, const std::string &decoder_id, int out_num) {
  json_object *outs = layout_outs(tv, decoder_id.c_str());
  if (outs == nullptr) return nullptr;
  long i = find_num(outs, "num", out_num, CFGTV_MISSING);
  if (i < 0) {
    // For -2 find_num has already logged the reason, so a message is added for -1 alone.
    if (i == -1) OS_LOG_E("not find");
    return nullptr;
  }
  return at(outs, size_t(i));
}

template <typename Rec>
int get_all(json_object *arr, Rec *recs, int max, int (*parse)(json_object *, Rec *)) {
  // A negative max has to be refused here, because the cast to size_t below would turn it into a
  // huge limit.
  if (recs == nullptr || max < 0) {
    OS_LOG_E("param erro!");
    return -1;
  }
  size_t n = len(arr);
  // A list that doesn't fit is refused as a whole and not cut short. An empty list with max 0
  // passes and gives 0.
  if (n > size_t(max)) {
    OS_LOG_E("len > max");
    return -1;
  }
  for (size_t i = 0; i < n; i++)
    if (!parse(at(arr, i), &recs[i])) return -1;
  return int(n);
}

}  // namespace

// Makes out_of reachable from outside its unnamed namespace. The id is copied to a std::string
// because the lookup below needs a terminated text, which a view doesn't promise.
json_object *cfgtv::find_layout_out(cfg_tv *tv, std::string_view decoder_id, int out_num) {
  return out_of(tv, std::string(decoder_id), out_num);
}

extern "C" {

// ---- matrices -------------------------------------------------------------------

CFGTV_API int cfgtv_add_matrix(cfg_tv *tv, const tv_matrix *matrix) {
  CHECK_TV(tv, 0);
  if (matrix == nullptr || !fits(matrix->id) || !fits(matrix->ip)) {
    OS_LOG_E(matrix == nullptr ? "matrix == NULL" : "param erro!");
    return 0;
  }
  int idx = 0;
  // The id is the key of the list, so a second matrix with the same id is refused, even with
  // another address.
  if (json_find_tv_matrix(tv->jso_matrixs, matrix->id, &idx) != nullptr) {
    OS_LOG_E("json_find_tv_matrix(cfg_tv->jso_matrixs, matrix, &idx) != NULL");
    return 0;
  }
  append(tv->jso_matrixs, json_create_tv_matrix(matrix));
  return 1;
}

CFGTV_API int cfgtv_del_matrix(cfg_tv *tv, const char *matrix_id) {
  CHECK_TV(tv, 0);
  int idx = 0;
  // Covers a NULL matrix_id as well, which the lookup logs and answers with NULL.
  if (json_find_tv_matrix(tv->jso_matrixs, matrix_id, &idx) == nullptr) {
    OS_LOG_E("json_find_tv_matrix(cfg_tv->jso_matrixs, matrix, &idx) == NULL");
    return 0;
  }
  remove_at(tv->jso_matrixs, size_t(idx));
  return 1;
}

CFGTV_API int cfgtv_get_all_matrixs(cfg_tv *tv, tv_matrix *matrixs, int max) {
  CHECK_TV(tv, -1);
  return get_all(tv->jso_matrixs, matrixs, max, json_parse_tv_matrix);
}

// ---- decoders -------------------------------------------------------------------

CFGTV_API int cfgtv_add_decoder(cfg_tv *tv, const tv_decoder *decoder) {
  CHECK_TV(tv, 0);
  if (decoder == nullptr || !fits(decoder->id) || !fits(decoder->ip)) {
    OS_LOG_E(decoder == nullptr ? "decoder == NULL" : "param erro!");
    return 0;
  }
  int idx = 0;
  if (json_find_tv_decoder(tv->jso_decoders, decoder->id, &idx) != nullptr) {
    OS_LOG_E("json_find_tv_decoder(cfg_tv->jso_decoders, decoder, &idx) != NULL");
    return 0;
  }
  // Both lists are checked before either is changed. A layout left under this id would otherwise
  // be paired with the new decoder.
  if (json_find_tv_dec_decoder(tv->jso_dec_decoders, decoder->id, &idx) != nullptr) {
    OS_LOG_E("json_find_tv_dec_decoder(cfg_tv->jso_dec_decoders, decoder, &idx) != NULL");
    return 0;
  }
  append(tv->jso_decoders, json_create_tv_decoder(decoder));
  append(tv->jso_dec_decoders, json_create_tv_dec_decoder(decoder));
  return 1;
}

CFGTV_API int cfgtv_del_decoder(cfg_tv *tv, const char *decoder_id) {
  CHECK_TV(tv, 0);
  // Two positions are needed because the lists may be ordered differently. A decoder without a
  // layout isn't removed, so neither list changes alone.
  int idx = 0, idx2 = 0;
  if (json_find_tv_decoder(tv->jso_decoders, decoder_id, &idx) == nullptr) {
    OS_LOG_E("json_find_tv_decoder(cfg_tv->jso_decoders, decoder, &idx) == NULL");
    return 0;
  }
  if (json_find_tv_dec_decoder(tv->jso_dec_decoders, decoder_id, &idx2) == nullptr) {
    OS_LOG_E("json_find_tv_dec_decoder(cfg_tv->jso_dec_decoders, decoder, &idx2) == NULL");
    return 0;
  }
  remove_at(tv->jso_decoders, size_t(idx));
  // The layout takes its outputs, regions and units with it. TV outputs that show the decoder are
  // not touched here; cfgtv_del_decoder_ex removes those too.
  remove_at(tv->jso_dec_decoders, size_t(idx2));
  return 1;
}

CFGTV_API int cfgtv_get_all_decoders(cfg_tv *tv, tv_decoder *decoders, int max) {
  CHECK_TV(tv, -1);
  return get_all(tv->jso_decoders, decoders, max, json_parse_tv_decoder);
}

// ---- layouts ----------------------------------------------------------------------

CFGTV_API int cfgtv_add_decoder_unit(const char *decoder_id, cfg_tv *tv, const tv_decoder *unit, json_object *outs) {
  CHECK_TV(tv, 0);
  if (decoder_id == nullptr || unit == nullptr) {
    OS_LOG_E("decoder_id == NULL || cfg_tv == NULL || unit == NULL");
    return 0;
  }
  // outs may be NULL, which gives a unit without outputs, but a value that isn't an array is
  // refused.
  if (!fits(unit->id) || !fits(unit->ip) || (outs != nullptr && !json_object_is_type(outs, json_type_array))) {
    OS_LOG_E("param erro!");
    return 0;
  }
  json_object *layout = json_get_tv_dec_decoder(tv->jso_dec_decoders, decoder_id);
  if (layout == nullptr) {
    OS_LOG_E("jso_dec_decoder == NULL");
    return 0;
  }
  json_object *units = nullptr;
  // An absent member passes with units still NULL and is created below. One that holds JSON null
  // or another type is refused, so existing data isn't overwritten.
  if (json_object_object_get_ex(layout, "decoder_units", &units) && !json_object_is_type(units, json_type_array)) {
    OS_LOG_E("jso_decoder_units is not array");
    return 0;
  }
  json_object *el = json_create_tv_decoder(unit);
  // Takes over nothing but the number of each entry in outs, with -1 where it is missing, and
  // gives it an empty region list. New objects are built because the entries in outs belong to the
  // caller.
  json_object *unit_outs = new_array("is_error(jso_out");
  for (size_t i = 0, n = len(outs); i < n; i++) {
    json_object *o = at(outs, i);
    if (o == nullptr) continue;
    json_object *out = new_object("is_error(jso_out");
    add_int(out, "num", get_int(o, "num", -1));
    json_object_object_add(out, "region", new_array("is_error(jso_region"));
    append(unit_outs, out);
  }
  json_object_object_add(el, "out", unit_outs);
  // Created after the last check and handed to the layout at once; units stays usable because the
  // layout now holds it.
  if (units == nullptr) {
    units = new_array("jso_decoder_units == NULL");
    json_object_object_add(layout, "decoder_units", units);
  }
  append(units, el);
  return 1;
}

// Looks up decoder_out's entry in its decoder's layout; false when the call
// must be refused before any lookup result is meaningful.
static bool locate_decoder_out(cfg_tv *tv, const tv_decoder_out *decoder_out, json_object **outs, long *i) {
  // Tested before field reads decoder_id from the record.
  if (decoder_out == nullptr) {
    OS_LOG_E("decoder_out == NULL");
    return false;
  }
  *outs = layout_outs(tv, std::string(field(decoder_out->decoder_id)).c_str());
  if (*outs == nullptr) return false;
  *i = find_num(*outs, "num", decoder_out->out_num, CFGTV_MISSING);
  // True says that outs is usable, not that the output exists. The caller still has to read i: a
  // position, -1 for none or -2 for an unreadable entry.
  return true;
}

CFGTV_API int cfgtv_add_decoder_out(cfg_tv *tv, const tv_decoder_out *decoder_out) {
  CHECK_TV(tv, 0);
  json_object *outs = nullptr;
  long i = 0;
  if (!locate_decoder_out(tv, decoder_out, &outs, &i)) return 0;
  // Refuses both a number already in use and -2; a number is free when the whole list was readable
  // and held no match.
  if (i != -1) {
    if (i >= 0) OS_LOG_E("decoder_out->out_num == num");
    return 0;
  }
  json_object *out = new_object("is_error(jso_out");
  add_int(out, "num", decoder_out->out_num);
  // Has to exist from the start, since cfgtv_add_decoder_out_region refuses an output without a
  // region list.
  json_object_object_add(out, "region", new_array("is_error(jso_region"));
  append(outs, out);
  return 1;
}

CFGTV_API int cfgtv_del_decoder_out(cfg_tv *tv, const tv_decoder_out *decoder_out) {
  CHECK_TV(tv, 0);
  json_object *outs = nullptr;
  long i = 0;
  if (!locate_decoder_out(tv, decoder_out, &outs, &i)) return 0;
  if (i < 0) {
    if (i == -1) OS_LOG_E("not find");
    return 0;
  }
  // The regions and screen units are part of the output element and go with it.
  remove_at(outs, size_t(i));
  return 1;
}

CFGTV_API int cfgtv_get_all_decoder_outs(cfg_tv *tv, const char *decoder_id, int outs[], int max) {
  CHECK_TV(tv, -1);
  if (decoder_id == nullptr || outs == nullptr || max < 0) {
    OS_LOG_E("decoder_id == NULL || outs == NULL");
    return -1;
  }
  json_object *arr = layout_outs(tv, decoder_id);
  if (arr == nullptr) return -1;
  size_t n = len(arr);
  // Tested before the loop, so outs is never written past max entries.
  if (n > size_t(max)) {
    OS_LOG_E("len > max");
    return -1;
  }
  for (size_t i = 0; i < n; i++) {
    int num = get_int(at(arr, i), "num", CFGTV_MISSING);
    // Earlier entries of outs have been written when this fails, so they mean nothing after -1.
    if (num == CFGTV_MISSING) {
      OS_LOG_E("num == -10");
      return -1;
    }
    outs[i] = num;
  }
  return int(n);
}

CFGTV_API int cfgtv_add_decoder_out_region(cfg_tv *tv, const tv_decoder_out_region *region) {
  CHECK_TV(tv, 0);
  if (region == nullptr || !fits(region->osd)) {
    OS_LOG_E(region == nullptr ? "decoder_out_region == NULL" : "strlen(osd) >= MAX_REGION_OSD_LEN");
    return 0;
  }
  json_object *out = out_of(tv, std::string(field(region->decoder_id)), region->out_num);
  // out_of has logged the reason, whether the layout, its list or the output is missing.
  if (out == nullptr) return 0;
  json_object *regions = get_array(out, "region");
  if (regions == nullptr) {
    OS_LOG_E("is_error(jso_region)");
    return 0;
  }
  // Region numbers are unique within one output, so two outputs of a decoder may both have a
  // region 1.
  long i = find_num(regions, "num", region->region_num, CFGTV_MISSING);
  if (i != -1) {
    if (i >= 0) OS_LOG_E("decoder_out_region->region_num == num");
    return 0;
  }
  json_object *el = new_object("is_error(jso_region");
  add_int(el, "num", region->region_num);
  add_double(el, "left", region->left);
  add_double(el, "top", region->top);
  add_double(el, "width", region->width);
  add_double(el, "height", region->height);
  add_text(el, "osd", field(region->osd));
  add_double(el, "osd_x", region->osd_x);
  add_double(el, "osd_y", region->osd_y);
  append(regions, el);
  return 1;
}

CFGTV_API int cfgtv_add_screen_unit(cfg_tv *tv, const tv_screen_unit *screen_unit) {
  CHECK_TV(tv, 0);
  if (screen_unit == nullptr || !fits(screen_unit->decoder_unit_id) || !fits(screen_unit->unit_id)) {
    OS_LOG_E(screen_unit == nullptr ? "screen_unit == NULL" : "param erro!");
    return 0;
  }
  json_object *out = out_of(tv, std::string(field(screen_unit->decoder_id)), screen_unit->out_num);
  if (out == nullptr) return 0;
  json_object *units = nullptr;
  // Follows the same rule as "decoder_units": absent is fine, anything but an array is refused.
  if (json_object_object_get_ex(out, "screen_units", &units) && !json_object_is_type(units, json_type_array)) {
    OS_LOG_E("jso_screen_units is not array");
    return 0;
  }
  // Here -1 is both the missing marker and the answer for a free number. With units 1 and 2,
  // adding 2 finds position 1 and is refused, while adding 3 gives -1 and goes on. An entry
  // without a number gives -2 and is refused too.
  if (units != nullptr && find_num(units, "num", screen_unit->num, -1) != -1) {
    OS_LOG_E("screen_unit->num == num");
    return 0;
  }
  // The list is made with the first screen unit and after the checks, so a refused call doesn't
  // leave an empty one behind.
  if (units == nullptr) {
    units = new_array("is_error(jso_screen");
    json_object_object_add(out, "screen_units", units);
  }
  json_object *el = new_object("is_error(jso_screen");
  add_text(el, "decoder_unit_id", field(screen_unit->decoder_unit_id));
  add_text(el, "unit_id", field(screen_unit->unit_id));
  add_int(el, "decoder_unit_out", screen_unit->decoder_unit_out);
  add_int(el, "num", screen_unit->num);
  add_double(el, "left", screen_unit->left);
  add_double(el, "top", screen_unit->top);
  add_double(el, "width", screen_unit->width);
  add_double(el, "height", screen_unit->height);
  append(units, el);
  return 1;
}

CFGTV_API int cfgtv_del_decoder_out_region(cfg_tv *tv, const tv_decoder_out_region *region) {
  CHECK_TV(tv, 0);
  if (region == nullptr) {
    OS_LOG_E("decoder_out_region == NULL");
    return 0;
  }
  json_object *out = out_of(tv, std::string(field(region->decoder_id)), region->out_num);
  if (out == nullptr) return 0;
  json_object *regions = get_array(out, "region");
  // A missing region list is treated as not found, so it ends in the same message as an unknown
  // number.
  long i = regions == nullptr ? -1 : find_num(regions, "num", region->region_num, CFGTV_MISSING);
  if (i < 0) {
    if (i == -1) OS_LOG_E("not find");
    return 0;
  }
  remove_at(regions, size_t(i));
  return 1;
}

CFGTV_API int cfgtv_get_all_decoder_out_regions(cfg_tv *tv, const char *decoder_id, int out_num,
                                                tv_decoder_out_region *regions, int max) {
  CHECK_TV(tv, -1);
  // The id is measured because it is copied into each record below, where the result of copy_text
  // is ignored.
  if (decoder_id == nullptr || regions == nullptr || max < 0 || strlen(decoder_id) >= sizeof regions->decoder_id) {
    OS_LOG_E("param erro!");
    return -1;
  }
  json_object *out = out_of(tv, decoder_id, out_num);
  if (out == nullptr) return -1;
  json_object *arr = get_array(out, "region");
  if (arr == nullptr) {
    OS_LOG_E("is_error(jso_region)");
    return -1;
  }
  size_t n = len(arr);
  if (n > size_t(max)) {
    OS_LOG_E("len2 > max");
    return -1;
  }
  for (size_t j = 0; j < n; j++) {
    json_object *r = at(arr, j);
    // The integer marker converts exactly to double and get_double returns it unchanged, so
    // comparing with == is reliable here.
    const double kMissing = CFGTV_MISSING;
    int num = get_int(r, "num", CFGTV_MISSING);
    double left = get_double(r, "left", kMissing), top = get_double(r, "top", kMissing);
    double width = get_double(r, "width", kMissing), height = get_double(r, "height", kMissing);
    double osd_x = get_double(r, "osd_x", kMissing), osd_y = get_double(r, "osd_y", kMissing);
    const char *osd = get_text(r, "osd");
    // A region needs all its members, and one bad region fails the whole call instead of being
    // skipped as in a move.
    if (num == CFGTV_MISSING || left == kMissing || top == kMissing || width == kMissing || height == kMissing ||
        osd_x == kMissing || osd_y == kMissing || osd == nullptr) {
      OS_LOG_E("param erro!");
      return -1;
    }
    if (strlen(osd) >= MAX_REGION_OSD_LEN) {
      OS_LOG_E("strlen(osd) >= MAX_REGION_OSD_LEN");
      return -1;
    }
    // Record j is filled after its checks, so a refused region is never half written, though the
    // records before it already are.
    tv_decoder_out_region &rec = regions[j];
    copy_text(rec.decoder_id, sizeof rec.decoder_id, decoder_id);
    rec.out_num = out_num;
    rec.region_num = num;
    rec.left = left;
    rec.top = top;
    rec.height = height;
    rec.width = width;
    copy_text(rec.osd, sizeof rec.osd, osd);
    rec.osd_x = osd_x;
    rec.osd_y = osd_y;
  }
  return int(n);
}

}  // extern "C"
