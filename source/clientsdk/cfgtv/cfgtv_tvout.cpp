// TV outputs: adding and listing them, what each one shows (a decoder region
// or a matrix output) and the switch schedules that run on it.
#include <string.h>

#include <string>

#include "cfgtv_internal.h"

using namespace cfgtv;

// Edits the TV output part of the configuration document in place, as JSON held by the cfg_tv
// handle. An output is found by its channel through tv_out_of; from there a call works either on
// its link object or on its "switchs" array. Making a link also removes matching links on other
// outputs and matching entries in the routing arrays. Schedules nest as template, time and camera
// list, and template_of, times_of and cameras_of each go one level deeper, with NULL at a level
// ending the call. Listing calls give a count or -1, the others 1 or 0.
#define CHECK_TV(tv, ret)       \
  if (!cfgtv_live(tv)) {        \
    OS_LOG_E("cfg_tv == NULL"); \
    return ret;                 \
  }

// Callers change the returned object in place and never put it: it stays part of the document.
json_object *cfgtv::tv_out_of(cfg_tv *tv, int ch) {
  int idx = 0;
  json_object *o = json_find_tv_tv_out(tv->jso_tv_outs, ch, &idx);
  if (o == nullptr) OS_LOG_E("is_error(jso_tv_out)");
  return o;
}

// A decoder region is looked for first, so it hides a matrix link on the same output. A link that
// is present but incomplete gives false and does not fall through to the other kind. tv_ch is
// written even then, so the result must not be used after false.
bool cfgtv::read_link(json_object *tv_out, int ch, cfgtv_tv_out_link_out *link) {
  link->tv_ch = ch;
  json_object *v = nullptr;
  if (json_object_object_get_ex(tv_out, "link_decoder_region", &v)) {
    const char *id = get_text(v, "decoder_id");
    int out_num = get_int(v, "out_num", CFGTV_MISSING);
    int region_num = get_int(v, "region_num", CFGTV_MISSING);
    // The length is tested before copying: an id as long as link->id leaves no room for the
    // terminator and is refused instead of being cut to a different id.
    if (id == nullptr || strlen(id) >= sizeof link->id || out_num == CFGTV_MISSING || region_num == CFGTV_MISSING) {
      OS_LOG_E("decoder_id == NULL || out_num == -10 || region_num == -10");
      return false;
    }
    link->link_type = CFGTV_LINK_DECODER_REGION;
    copy_text(link->id, sizeof link->id, id);
    link->out_num = out_num;
    link->region_num = region_num;
    return true;
  }
  if (json_object_object_get_ex(tv_out, "link_matrix_out", &v)) {
    const char *id = get_text(v, "matrix_id");
    int out_num = get_int(v, "out_num", CFGTV_MISSING);
    if (id == nullptr || strlen(id) >= sizeof link->id || out_num == CFGTV_MISSING) {
      OS_LOG_E("matrix_id == NULL || out_num == -10");
      return false;
    }
    link->link_type = CFGTV_LINK_MATRIX_OUT;
    copy_text(link->id, sizeof link->id, id);
    link->out_num = out_num;
    return true;
  }
  // An output without a link is a success, not an error. id, out_num and region_num are left as
  // the caller had them, so link_type has to be looked at first.
  link->link_type = CFGTV_LINK_NONE;
  return true;
}

namespace {

// The first element of a routing array whose two keys equal (id, num): its
// index, -1 when none, -2 when an element before it cannot be read.
long find_route(json_object *arr, const char *id_key, std::string_view id, int num) {
  for (size_t i = 0, n = len(arr); i < n; i++) {
    json_object *el = at(arr, i);
    const char *e_id = get_text(el, id_key);
    int e_num = get_int(el, "out_num", CFGTV_MISSING);
    // An unreadable element ends the search, since it might be the very route asked for. With a
    // bad element at 0 and the match at 1 the result is -2; with the match at 0 and the bad one at
    // 1 it is 0.
    if (e_id == nullptr || e_num == CFGTV_MISSING) {
      OS_LOG_E("%s == NULL || out_num == -10", id_key);
      return -2;
    }
    if (text_eq(e_id, id) && e_num == num) return long(i);
  }
  return -1;
}

// Drops `key` from every TV output whose link equals the target; links that
// cannot be read are left as they are.
void unlink_everywhere(cfg_tv *tv, const char *key, const char *id_key, std::string_view id, int out_num,
                       const int *region_num) {
  // The count can be taken once because only keys inside the elements are deleted, never the
  // elements. The output about to be linked is visited as well, so its new link must be added
  // after this loop.
  for (size_t i = 0, n = len(tv->jso_tv_outs); i < n; i++) {
    json_object *link = nullptr;
    if (!json_object_object_get_ex(at(tv->jso_tv_outs, i), key, &link)) continue;
    const char *l_id = get_text(link, id_key);
    int l_out = get_int(link, "out_num", CFGTV_MISSING);
    // Matrix links have no region: the 0 used for them differs from the missing marker, so the
    // check below cannot reject them for it.
    int l_region = region_num ? get_int(link, "region_num", CFGTV_MISSING) : 0;
    if (l_id == nullptr || l_out == CFGTV_MISSING || l_region == CFGTV_MISSING) {
      OS_LOG_E("%s == NULL || out_num == -10", id_key);
      continue;
    }
    // With a region given, only that region is released. If outputs 1 and 2 show regions 0 and 1
    // of the same decoder output, a target of region 1 unlinks output 2 and leaves output 1 alone.
    if (text_eq(l_id, id) && l_out == out_num && (region_num == nullptr || l_region == *region_num))
      json_object_object_del(at(tv->jso_tv_outs, i), key);
  }
}

// The TV output's schedule list: created when missing and create is set;
// NULL when it is missing or not an array.
json_object *switchs_of(json_object *tv_out, bool create) {
  json_object *v = nullptr;
  if (json_object_object_get_ex(tv_out, "switchs", &v)) {
    // A value of another type is refused even when create is set, so it is not overwritten.
    if (!json_object_is_type(v, json_type_array)) {
      OS_LOG_E("is_error(jso_switchs)");
      return nullptr;
    }
    return v;
  }
  if (!create) {
    OS_LOG_E("is_error(jso_switchs)");
    return nullptr;
  }
  v = new_array("is_error(jso_switchs)");
  // The add hands the array over to tv_out; v stays usable as a borrowed pointer.
  json_object_object_add(tv_out, "switchs", v);
  return v;
}

// Looks up without creating, so asking for a template on an output that has no schedules adds
// nothing to the document.
json_object *template_of(cfg_tv *tv, int ch, const char *template_id) {
  if (template_id == nullptr) {
    OS_LOG_E("template_id == NULL");
    return nullptr;
  }
  json_object *tv_out = tv_out_of(tv, ch);
  if (tv_out == nullptr) return nullptr;
  json_object *switchs = switchs_of(tv_out, false);
  if (switchs == nullptr) return nullptr;
  int idx = 0;
  json_object *t = json_find_tv_switch_template(switchs, template_id, &idx);
  if (t == nullptr) OS_LOG_E("is_error(jso_switch)");
  return t;
}

// Relies on template_of to refuse a NULL template_id, which is why its callers do not test for
// that themselves.
json_object *times_of(cfg_tv *tv, int ch, const char *template_id) {
  json_object *t = template_of(tv, ch, template_id);
  if (t == nullptr) return nullptr;
  json_object *times = get_array(t, "switch_times");
  if (times == nullptr) OS_LOG_E("is_error(jso_switch_times)");
  return times;
}

// tm serves as the key here: the entry is found by comparing times, not by a position. The array
// returned is the one inside the document, so appending to it or removing from it takes effect
// directly.
json_object *cameras_of(cfg_tv *tv, int ch, const char *template_id, const tv_switch_time *tm) {
  if (tm == nullptr) {
    OS_LOG_E("tm == NULL");
    return nullptr;
  }
  json_object *times = times_of(tv, ch, template_id);
  if (times == nullptr) return nullptr;
  int idx = 0;
  json_object *t = json_find_tv_switch_time(times, tm, &idx);
  if (t == nullptr) {
    OS_LOG_E("is_error(jso_switch_time)");
    return nullptr;
  }
  json_object *cams = get_array(t, "camera_switch");
  if (cams == nullptr) OS_LOG_E("is_error(jso_camera_switch)");
  return cams;
}

}  // namespace

extern "C" {

// Channels are unique within the list, because later calls find an output by its channel alone; a
// second add of the same channel gives 0 and changes nothing.
CFGTV_API int cfgtv_add_tv_out(cfg_tv *tv, int ch) {
  CHECK_TV(tv, 0);
  if (ch == CFGTV_MISSING) {
    // It would be written as the missing marker and never read back.
    OS_LOG_E("ch == -10");
    return 0;
  }
  int idx = 0;
  if (json_find_tv_tv_out(tv->jso_tv_outs, ch, &idx) != nullptr) {
    OS_LOG_E("json_find_tv_tv_out(cfg_tv->jso_tv_outs, tv_out, &idx) != NULL");
    return 0;
  }
  append(tv->jso_tv_outs, json_create_tv_tv_out(ch));
  return 1;
}

CFGTV_API int cfgtv_del_tv_out(cfg_tv *tv, int ch) {
  CHECK_TV(tv, 0);
  int idx = 0;
  if (json_find_tv_tv_out(tv->jso_tv_outs, ch, &idx) == nullptr) {
    OS_LOG_E("json_find_tv_tv_out(cfg_tv->jso_tv_outs, tv_out, &idx) == NULL");
    return 0;
  }
  // idx comes from the search just above and holds only while the array is unchanged. The link and
  // the schedules are stored inside the element, so they go with it.
  remove_at(tv->jso_tv_outs, size_t(idx));
  return 1;
}

// A list longer than max is refused before anything is written. An unreadable entry also gives -1,
// but by then the channels before it are already in chs. An empty list gives 0, even with max 0.
CFGTV_API int cfgtv_get_all_tv_outs(cfg_tv *tv, int chs[], int max) {
  CHECK_TV(tv, -1);
  // A negative max must be stopped here: cast to size_t below, -1 would become a huge limit.
  if (chs == nullptr || max < 0) {
    OS_LOG_E("chs == NULL");
    return -1;
  }
  size_t n = len(tv->jso_tv_outs);
  if (n > size_t(max)) {
    OS_LOG_E("len > max");
    return -1;
  }
  for (size_t i = 0; i < n; i++)
    if (!json_parse_tv_tv_out(at(tv->jso_tv_outs, i), &chs[i])) return -1;
  return int(n);
}

// An output that shows nothing still gives 1, with link_type set to CFGTV_LINK_NONE; 0 means that
// the output was not found or its link could not be read.
CFGTV_API int cfgtv_tv_out_get_link_out(cfg_tv *tv, int ch, cfgtv_tv_out_link_out *link) {
  CHECK_TV(tv, 0);
  if (link == nullptr) {
    OS_LOG_E("link_out == NULL");
    return 0;
  }
  json_object *tv_out = tv_out_of(tv, ch);
  return tv_out != nullptr && read_link(tv_out, ch, link) ? 1 : 0;
}

// NULL for matrix_out removes the matrix link only and succeeds even if there was none; a decoder
// link stays. Otherwise the matrix output is taken from whatever used it: other TV outputs, a
// camera route and a decoder input route.
CFGTV_API int cfgtv_tv_out_link_matrix_out(cfg_tv *tv, int ch, const tv_matrix_out *matrix_out) {
  CHECK_TV(tv, 0);
  json_object *tv_out = tv_out_of(tv, ch);
  if (tv_out == nullptr) return 0;
  if (matrix_out == nullptr) {
    json_object_object_del(tv_out, "link_matrix_out");
    return 1;
  }
  std::string id(field(matrix_out->matrix_id));
  int idx = 0;
  // The matrix must already be in the document, so a link cannot be made to an unknown id.
  if (!fits(matrix_out->matrix_id) || json_find_tv_matrix(tv->jso_matrixs, id.c_str(), &idx) == nullptr) {
    OS_LOG_E("is_error(jso_matrix)");
    return 0;
  }
  // Both routing arrays are read before anything changes, so a refusal
  // leaves the document as it was.
  long cam = find_route(tv->jso_matrix_out_to_camera, "matrix_id", id, matrix_out->out_num);
  // The second search is skipped when the first has failed, as the call is refused in either case.
  long dec = cam == -2 ? -2 : find_route(tv->jso_matrix_out_to_decoder_in, "matrix_id", id, matrix_out->out_num);
  if (cam == -2 || dec == -2) return 0;
  // Has to run before the new link is added, or it would delete that one too.
  unlink_everywhere(tv, "link_matrix_out", "matrix_id", id, matrix_out->out_num, nullptr);
  // Both positions are still good: the unlinking touched only the TV outputs, and removing from
  // one routing array does not shift the other.
  if (cam >= 0) remove_at(tv->jso_matrix_out_to_camera, size_t(cam));
  if (dec >= 0) remove_at(tv->jso_matrix_out_to_decoder_in, size_t(dec));
  // An output shows one source at a time. A decoder link left here would win in read_link and hide
  // the new matrix link.
  json_object_object_del(tv_out, "link_decoder_region");
  json_object *link = new_object("is_error(jso_matrix_out)");
  add_text(link, "matrix_id", id);
  add_int(link, "out_num", matrix_out->out_num);
  json_object_object_add(tv_out, "link_matrix_out", link);
  return 1;
}

// Works like the matrix form, but there is a single routing array to clear and the target is one
// region of a decoder output. NULL for decoder_out removes just the decoder link, and region_num
// is then ignored.
CFGTV_API int cfgtv_tv_out_link_decoder_region(cfg_tv *tv, int ch, const tv_decoder_out *decoder_out, int region_num) {
  CHECK_TV(tv, 0);
  json_object *tv_out = tv_out_of(tv, ch);
  if (tv_out == nullptr) return 0;
  if (decoder_out == nullptr) {
    json_object_object_del(tv_out, "link_decoder_region");
    return 1;
  }
  std::string id(field(decoder_out->decoder_id));
  int idx = 0;
  if (!fits(decoder_out->decoder_id) || json_find_tv_decoder(tv->jso_decoders, id.c_str(), &idx) == nullptr) {
    OS_LOG_E("is_error(jso_decoder)");
    return 0;
  }
  // The route is matched by decoder and out_num without the region, since it carries the whole
  // output. Linking region 2 of output 0 therefore ends the matrix route of output 0, while TV
  // outputs on its other regions keep their links.
  long route = find_route(tv->jso_decoder_out_to_matrix_in, "decoder_id", id, decoder_out->out_num);
  if (route == -2) return 0;
  unlink_everywhere(tv, "link_decoder_region", "decoder_id", id, decoder_out->out_num, &region_num);
  if (route >= 0) remove_at(tv->jso_decoder_out_to_matrix_in, size_t(route));
  // Keeps the output to one kind of link, as the matrix form does from its side.
  json_object_object_del(tv_out, "link_matrix_out");
  json_object *link = new_object("is_error(jso_decoder_region)");
  add_text(link, "decoder_id", id);
  add_int(link, "out_num", decoder_out->out_num);
  add_int(link, "region_num", region_num);
  json_object_object_add(tv_out, "link_decoder_region", link);
  return 1;
}

// The reverse lookup: from a decoder region to the first TV output that shows it. 0 stands for bad
// arguments, no match and an unreadable entry alike, and *link is written only on a match.
CFGTV_API int cfgtv_get_link_tv_out(cfg_tv *tv, const char *decoder_id, int out_num, int region_num,
                                    cfgtv_tv_out_link_out *link) {
  if (!cfgtv_live(tv) || decoder_id == nullptr || out_num < 0 || region_num < 0 || link == nullptr) return 0;
  for (size_t i = 0, n = len(tv->jso_tv_outs); i < n; i++) {
    json_object *tv_out = at(tv->jso_tv_outs, i);
    if (tv_out == nullptr) continue;
    int ch = 0;
    cfgtv_tv_out_link_out l{};
    // An output that cannot be read ends the search, even if a later one would match.
    if (!json_parse_tv_tv_out(tv_out, &ch) || !read_link(tv_out, ch, &l)) return 0;
    if (l.link_type == CFGTV_LINK_DECODER_REGION && strcmp(l.id, decoder_id) == 0 && l.out_num == out_num &&
        l.region_num == region_num) {
      *link = l;
      return 1;
    }
  }
  return 0;
}

// ---- switch schedules --------------------------------------------------------------

CFGTV_API int cfgtv_add_switch_template(cfg_tv *tv, int ch, const char *template_id) {
  CHECK_TV(tv, 0);
  if (template_id == nullptr) {
    OS_LOG_E("template_id == NULL");
    return 0;
  }
  json_object *tv_out = tv_out_of(tv, ch);
  if (tv_out == nullptr) return 0;
  json_object *switchs = switchs_of(tv_out, true);
  if (switchs == nullptr) return 0;
  int idx = 0;
  if (json_find_tv_switch_template(switchs, template_id, &idx) != nullptr) {
    OS_LOG_E("jso_switch != NULL");
    return 0;
  }
  append(switchs, json_create_tv_switch_template(template_id));
  return 1;
}

CFGTV_API int cfgtv_del_switch_template(cfg_tv *tv, int ch, const char *template_id) {
  CHECK_TV(tv, 0);
  if (template_id == nullptr) {
    OS_LOG_E("template_id == NULL");
    return 0;
  }
  json_object *tv_out = tv_out_of(tv, ch);
  if (tv_out == nullptr) return 0;
  // Creates the list when it is missing, so a delete on an output without schedules gives 0 but
  // leaves an empty array behind.
  json_object *switchs = switchs_of(tv_out, true);
  if (switchs == nullptr) return 0;
  int idx = 0;
  if (json_find_tv_switch_template(switchs, template_id, &idx) == nullptr) {
    OS_LOG_E("is_error(jso_switch)");
    return 0;
  }
  remove_at(switchs, size_t(idx));
  return 1;
}

// The caller supplies at least as many buffers as there are templates, each of
// CFGTV_TEMPLATE_ID_LEN bytes. Pointers beyond the count are not looked at.
CFGTV_API int cfgtv_get_all_switch_templates(cfg_tv *tv, int ch, char *template_ids[], int max) {
  CHECK_TV(tv, -1);
  if (template_ids == nullptr || max < 0) {
    OS_LOG_E("template_ids == NULL");
    return -1;
  }
  json_object *tv_out = tv_out_of(tv, ch);
  if (tv_out == nullptr) return -1;
  json_object *v = nullptr;
  // A missing list counts as empty and is added to the output, so this listing call can change the
  // document.
  if (!json_object_object_get_ex(tv_out, "switchs", &v)) {
    json_object_object_add(tv_out, "switchs", new_array("is_error(jso_switchs)"));
    return 0;
  }
  json_object *switchs = switchs_of(tv_out, false);
  if (switchs == nullptr) return -1;
  size_t n = len(switchs);
  if (n > size_t(max)) {
    OS_LOG_E("len > max");
    return -1;
  }
  // The first pass only checks, so a NULL buffer, a missing id or one that is too long fails the
  // call before any buffer is written. With the limit of 64, an id of 63 characters fits and one
  // of 64 does not.
  for (size_t i = 0; i < n; i++) {
    const char *id = get_text(at(switchs, i), "template_id");
    if (id == nullptr || template_ids[i] == nullptr) {
      OS_LOG_E("template_id == NULL");
      return -1;
    }
    if (strlen(id) >= CFGTV_TEMPLATE_ID_LEN) {
      OS_LOG_E("strlen(template_id) >= 64");
      return -1;
    }
  }
  for (size_t i = 0; i < n; i++)
    copy_text(template_ids[i], CFGTV_TEMPLATE_ID_LEN, get_text(at(switchs, i), "template_id"));
  return int(n);
}

// The template must exist already; unlike the schedule list, it is not created on demand. A time
// that json_find_tv_switch_time already finds is refused, because the time is the key for the
// camera calls.
CFGTV_API int cfgtv_add_switch_time(cfg_tv *tv, int ch, const char *template_id, const tv_switch_time *tm) {
  CHECK_TV(tv, 0);
  if (tm == nullptr || !fits(tm->start) || !fits(tm->end)) {
    OS_LOG_E(tm == nullptr ? "tm == NULL" : "param erro!");
    return 0;
  }
  json_object *times = times_of(tv, ch, template_id);
  if (times == nullptr) return 0;
  int idx = 0;
  if (json_find_tv_switch_time(times, tm, &idx) != nullptr) {
    OS_LOG_E("jso_switch_time != NULL");
    return 0;
  }
  append(times, json_create_tv_switch_time(tm));
  return 1;
}

// Removing the time removes its camera list with it, as that list is stored inside the entry.
CFGTV_API int cfgtv_del_switch_time(cfg_tv *tv, int ch, const char *template_id, const tv_switch_time *tm) {
  CHECK_TV(tv, 0);
  if (tm == nullptr) {
    OS_LOG_E("tm == NULL");
    return 0;
  }
  json_object *times = times_of(tv, ch, template_id);
  if (times == nullptr) return 0;
  int idx = 0;
  if (json_find_tv_switch_time(times, tm, &idx) == nullptr) {
    OS_LOG_E("is_error(jso_switch_time)");
    return 0;
  }
  remove_at(times, size_t(idx));
  return 1;
}

// As with the channel list, a count above max writes nothing, while an unreadable entry gives -1
// after the earlier ones have been filled in.
CFGTV_API int cfgtv_get_all_switch_times(cfg_tv *tv, int ch, const char *template_id, tv_switch_time *tms, int max) {
  CHECK_TV(tv, -1);
  if (tms == nullptr || max < 0) {
    OS_LOG_E("tm == NULL");
    return -1;
  }
  json_object *times = times_of(tv, ch, template_id);
  if (times == nullptr) return -1;
  size_t n = len(times);
  if (n > size_t(max)) {
    OS_LOG_E("len > max");
    return -1;
  }
  for (size_t i = 0; i < n; i++)
    if (!json_parse_tv_switch_time(at(times, i), &tms[i])) return -1;
  return int(n);
}

// Cameras go to the end of the list without a search for duplicates, so the same camera may appear
// more than once in one schedule.
CFGTV_API int cfgtv_add_switch_time_camera(cfg_tv *tv, int ch, const char *template_id, const tv_switch_time *tm,
                                           const tv_switch_camera *camera) {
  CHECK_TV(tv, 0);
  if (camera == nullptr || !fits(camera->host_id) || !fits(camera->sup_id)) {
    OS_LOG_E(camera == nullptr ? "camera == NULL" : "param erro!");
    return 0;
  }
  json_object *cams = cameras_of(tv, ch, template_id, tm);
  if (cams == nullptr) return 0;
  append(cams, json_create_tv_switch_camera(camera));
  return 1;
}

// Cameras have no key, so idx is the position in the list as cfgtv_get_all_switch_time_cameras
// gives it. Later cameras move up after a removal: with three, deleting 0 turns the old 1 into 0.
CFGTV_API int cfgtv_del_switch_time_camera(cfg_tv *tv, int ch, const char *template_id, const tv_switch_time *tm,
                                           int idx) {
  CHECK_TV(tv, 0);
  json_object *cams = cameras_of(tv, ch, template_id, tm);
  if (cams == nullptr) return 0;
  // The last valid idx is the length minus one; on an empty list every idx is refused.
  if (idx < 0 || size_t(idx) >= len(cams)) {
    OS_LOG_E("len <= idx");
    return 0;
  }
  remove_at(cams, size_t(idx));
  return 1;
}

// The array order is kept, so the position in cameras is the idx that the delete call takes. On an
// unreadable entry the ones before it have already been written.
CFGTV_API int cfgtv_get_all_switch_time_cameras(cfg_tv *tv, int ch, const char *template_id, const tv_switch_time *tm,
                                                tv_switch_camera *cameras, int max) {
  CHECK_TV(tv, -1);
  if (cameras == nullptr || max < 0) {
    OS_LOG_E("camera == NULL");
    return -1;
  }
  json_object *cams = cameras_of(tv, ch, template_id, tm);
  if (cams == nullptr) return -1;
  size_t n = len(cams);
  if (n > size_t(max)) {
    OS_LOG_E("len > max");
    return -1;
  }
  for (size_t i = 0; i < n; i++)
    if (!json_parse_tv_switch_camera(at(cams, i), &cameras[i])) return -1;
  return int(n);
}

}  // extern "C"
