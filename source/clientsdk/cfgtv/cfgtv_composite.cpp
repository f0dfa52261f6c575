// Operations made of several others: removing a decoder with the TV outputs
// that show it, and moving decoders with all that belongs to them between
// two documents.
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "cfgtv_internal.h"

using namespace cfgtv;

namespace {

// Combines the single-step functions into two larger operations on whole documents. A move works
// on copies of source and destination: for each id it first carries over the decoder's record,
// outputs, regions, screen units and decoder units, then the TV outputs linked to it with their
// switch templates. The order matters, since each part is added under a parent that must already
// exist in the destination. Elements leave the source copy after they have been carried over.
// Deleting with TV outputs works on the live document and therefore tests the caller's buffer
// before it changes anything.
constexpr size_t kMaxMovedTvOuts = 1024;

// Drops the result of copy_text, so a text that is too long leaves dst as it was. Texts from the
// document go through fits_field or a length check first.
template <size_t N>
void set_text(char (&dst)[N], const char *src) {
  copy_text(dst, N, src);
}

// cap is the full array size with room for the NUL, so a text of exactly cap characters doesn't
// fit.
bool fits_field(const char *s, size_t cap) {
  return s != nullptr && strlen(s) < cap;
}

// Reads the placement every region and screen unit carries; a side that is
// absent reads as -1 and makes the whole placement unusable.
template <class Rec>
bool read_rect(json_object *o, Rec &rec) {
  rec.left = get_double(o, "left", -1.0);
  rec.top = get_double(o, "top", -1.0);
  rec.width = get_double(o, "width", -1.0);
  rec.height = get_double(o, "height", -1.0);
  // The exact comparison works because get_double returns the default unchanged. A side that
  // really is -1 is refused as well. rec has been written by now, so callers must drop it on
  // false.
  return rec.left != -1.0 && rec.top != -1.0 && rec.width != -1.0 && rec.height != -1.0;
}

// Copies the outputs of a source layout, with their regions and screen
// units, into the destination's layout of the same decoder.
bool move_layout_outs(cfg_tv *dst, const char *id, json_object *layout) {
  json_object *outs = get_array(layout, "out");
  for (size_t i = 0, n = len(outs); i < n; i++) {
    json_object *out = at(outs, i);
    int num = get_int(out, "num", CFGTV_MISSING);
    // An unreadable entry is logged and skipped, while a refusal by the destination ends the move
    // with false. The same split holds for regions, screen units and decoder units.
    if (num == CFGTV_MISSING) {
      OS_LOG_E("num == -10");
      continue;
    }
    tv_decoder_out d{};
    set_text(d.decoder_id, id);
    d.out_num = num;
    if (!cfgtv_add_decoder_out(dst, &d)) return false;
    json_object *regions = get_array(out, "region");
    // An output without a region list arrives with an empty one, and its screen units are not read
    // either.
    if (regions == nullptr) {
      OS_LOG_E("is_error(jso_region)");
      continue;
    }
    for (size_t j = 0, m = len(regions); j < m; j++) {
      json_object *r = at(regions, j);
      tv_decoder_out_region rec{};
      int rnum = get_int(r, "num", -1);
      const char *osd = get_text(r, "osd");
      bool placed = read_rect(r, rec);
      rec.osd_x = get_double(r, "osd_x", -1.0);
      rec.osd_y = get_double(r, "osd_y", -1.0);
      if (rnum == -1 || !placed || rec.osd_x == -1.0 || rec.osd_y == -1.0 || !fits_field(osd, sizeof rec.osd)) {
        OS_LOG_E("param erro!");
        continue;
      }
      set_text(rec.decoder_id, id);
      rec.out_num = num;
      rec.region_num = rnum;
      set_text(rec.osd, osd);
      // The destination refuses a region number it already holds for this output, so a duplicate
      // in the source ends the whole move.
      if (!cfgtv_add_decoder_out_region(dst, &rec)) return false;
    }
    json_object *units = get_array(out, "screen_units");
    for (size_t j = 0, m = len(units); j < m; j++) {
      json_object *u = at(units, j);
      tv_screen_unit rec{};
      const char *unit_dec = get_text(u, "decoder_unit_id");
      const char *unit_id = get_text(u, "unit_id");
      rec.num = get_int(u, "num", -1);
      bool placed = read_rect(u, rec);
      if (!fits_field(unit_dec, sizeof rec.decoder_unit_id) || !fits_field(unit_id, sizeof rec.unit_id) ||
          rec.num == -1 || !placed) {
        OS_LOG_E("param erro!");
        continue;
      }
      set_text(rec.decoder_id, id);
      rec.out_num = num;
      set_text(rec.decoder_unit_id, unit_dec);
      set_text(rec.unit_id, unit_id);
      // This number may be missing: it is passed on as -1 and doesn't cause a skip, unlike num
      // above.
      rec.decoder_unit_out = get_int(u, "decoder_unit_out", -1);
      if (!cfgtv_add_screen_unit(dst, &rec)) return false;
    }
  }
  return true;
}

bool move_decoder_units(cfg_tv *dst, const char *id, json_object *layout) {
  json_object *units = get_array(layout, "decoder_units");
  for (size_t i = 0, n = len(units); i < n; i++) {
    json_object *u = at(units, i);
    tv_decoder rec{};
    const char *uid = get_text(u, "id");
    const char *ip = get_text(u, "ip");
    int port = get_int(u, "port", -1);
    // The list stays owned by the source. cfgtv_add_decoder_unit builds new output objects from
    // its numbers, so the two documents share no nodes.
    json_object *outs = get_array(u, "out");
    if (!fits_field(uid, sizeof rec.id) || !fits_field(ip, sizeof rec.ip) || port == -1 || outs == nullptr) {
      OS_LOG_E("id == NULL || ip == NULL || port == -1 || out == NULL");
      continue;
    }
    set_text(rec.id, uid);
    set_text(rec.ip, ip);
    rec.port = uint16_t(port);
    if (!cfgtv_add_decoder_unit(id, dst, &rec, outs)) return false;
  }
  return true;
}

// Step one of a move: the decoder's connection and layout.
bool move_decoder_record(cfg_tv *src, cfg_tv *dst, const char *id) {
  // len is read again on each pass because the loop removes elements. An id that isn't in the
  // source is no refusal: nothing matches and the result is true.
  for (size_t i = 0; i < len(src->jso_decoders); i++) {
    json_object *el = at(src->jso_decoders, i);
    tv_decoder d{};
    if (!text_eq(get_text(el, "id"), id) || !json_parse_tv_decoder(el, &d)) continue;
    // Fails when the destination already has a decoder or a layout with this id, which ends the
    // move.
    if (!cfgtv_add_decoder(dst, &d)) {
      OS_LOG_E("cfgtv_add_decoder faild!");
      return false;
    }
    json_object *layout = nullptr;
    for (size_t j = 0, n = len(src->jso_dec_decoders); j < n; j++)
      if (text_eq(get_text(at(src->jso_dec_decoders, j), "id"), id)) layout = at(src->jso_dec_decoders, j);
    if (layout == nullptr) {
      OS_LOG_E("jso_dec_decoder == NULL");
      continue;
    }
    // A layout without decoder units moves with none: the destination's
    // layout keeps no "decoder_units" and the decoder leaves the source.
    if (!move_layout_outs(dst, id, layout) || !move_decoder_units(dst, id, layout)) return false;
    // The removal has to come last, since el and layout point into the source and are released by
    // it.
    if (!cfgtv_del_decoder(src, id)) {
      OS_LOG_E("cfgtv_del_decoder faild !");
      return false;
    }
    // Stays on the same position, where the next decoder has moved. At i = 0 the unsigned value
    // wraps and the loop's i++ brings it back to 0.
    i--;
  }
  return true;
}

// Adds the template, then a period, then that period's cameras, since each call names its parent
// by ch, tid and tm. An unreadable period or camera ends the copy with false instead of being
// skipped.
bool copy_template(cfg_tv *dst, int ch, const char *tid, json_object *tmpl) {
  if (!cfgtv_add_switch_template(dst, ch, tid)) return false;
  json_object *times = get_array(tmpl, "switch_times");
  for (size_t i = 0, n = len(times); i < n; i++) {
    json_object *t = at(times, i);
    tv_switch_time tm{};
    if (!json_parse_tv_switch_time(t, &tm) || !cfgtv_add_switch_time(dst, ch, tid, &tm)) return false;
    json_object *cams = get_array(t, "camera_switch");
    if (cams == nullptr) {
      OS_LOG_E("is_error(jso_camera_switch)");
      continue;
    }
    for (size_t j = 0, m = len(cams); j < m; j++) {
      tv_switch_camera cam{};
      if (!json_parse_tv_switch_camera(at(cams, j), &cam) || !cfgtv_add_switch_time_camera(dst, ch, tid, &tm, &cam))
        return false;
    }
  }
  return true;
}

// Step two and three: the TV outputs showing the decoder, their schedules.
bool move_tv_outs(cfg_tv *src, cfg_tv *dst, const char *id) {
  // Channels are collected here and deleted from the source after the loop. Deleting inside it
  // would shift the list under i and release the tv_out still being read.
  std::vector<int> moved;
  for (size_t i = 0, n = len(src->jso_tv_outs); i < n; i++) {
    json_object *tv_out = at(src->jso_tv_outs, i);
    int ch = 0;
    cfgtv_tv_out_link_out link{};
    // Runs before the link is compared, so an unreadable TV output ends the move even if it shows
    // another decoder.
    if (!json_parse_tv_tv_out(tv_out, &ch) || !read_link(tv_out, ch, &link)) return false;
    if (link.link_type != CFGTV_LINK_DECODER_REGION || strcmp(link.id, id) != 0) continue;
    int idx = 0;
    // A channel the destination already has is reused and gets its link set below.
    if (json_find_tv_tv_out(dst->jso_tv_outs, ch, &idx) == nullptr && !cfgtv_add_tv_out(dst, ch)) return false;
    if (moved.size() >= kMaxMovedTvOuts) {
      OS_LOG_E("tv_out_num > 1024");
      return false;
    }
    moved.push_back(ch);
    tv_decoder_out d{};
    set_text(d.decoder_id, id);
    d.out_num = link.out_num;
    if (!cfgtv_tv_out_link_decoder_region(dst, ch, &d, link.region_num)) return false;
    json_object *switchs = get_array(tv_out, "switchs");
    for (size_t j = 0, m = len(switchs); j < m; j++) {
      json_object *tmpl = at(switchs, j);
      if (tmpl == nullptr) continue;
      const char *tid = get_text(tmpl, "template_id");
      if (tid == nullptr || strlen(tid) >= CFGTV_TEMPLATE_ID_LEN) {
        OS_LOG_E("template_id == NULL || strlen(template_id) >= 64");
        return false;
      }
      // Looked up again for each template, because "switchs" may be absent at first and exist
      // after copy_template has run once.
      json_object *dst_out = json_find_tv_tv_out(dst->jso_tv_outs, ch, &idx);
      json_object *dst_switchs = get_array(dst_out, "switchs");
      // On equal template ids the destination's own template is kept and the source's is not
      // merged into it.
      if (dst_switchs != nullptr && json_find_tv_switch_template(dst_switchs, tid, &idx) != nullptr) continue;
      if (!copy_template(dst, ch, tid, tmpl)) return false;
    }
  }
  for (int ch : moved)
    if (!cfgtv_del_tv_out(src, ch)) {
      OS_LOG_E("cfgtv_del_tv_out  faild!!");
      return false;
    }
  return true;
}

// A registered working copy of a document.
cfg_tv *working_copy(cfg_tv *tv) {
  // The copy needs a handle of its own because the add and delete functions refuse one that fails
  // cfgtv_live.
  json_object *copy = nullptr;
  if (json_object_deep_copy(tv->jso_file, &copy, nullptr) != 0) {
    OS_LOG_E("json_object_deep_copy");
    return nullptr;
  }
  cfg_tv *w = cfgtv_new_handle();
  if (!cfgtv_attach(w, copy)) {
    // After a failed attach the copy still belongs to this function, so it is released apart from
    // the handle.
    json_object_put(copy);
    cfgtv_destory(w);
    return nullptr;
  }
  return w;
}

}  // namespace

extern "C" {

CFGTV_API int cfgtv_del_decoder_ex(cfg_tv *tv, const char *decoder_id, int tv_ch[], int *size) {
  if (tv_ch == nullptr || size == nullptr) {
    OS_LOG_E("tv_ch == NULL || size == NULL");
    return 0;
  }
  if (!cfgtv_live(tv) || decoder_id == nullptr) {
    OS_LOG_E("cfg_tv == NULL || decoder == NULL!");
    return 0;
  }
  // Counts the outputs with a readable ch, which are the ones the second loop writes to tv_ch.
  // cfgtv_del_decoder doesn't touch this list, so the count still holds there.
  int needed = 0;
  for (size_t i = 0, n = len(tv->jso_tv_outs); i < n; i++)
    if (get_int(at(tv->jso_tv_outs, i), "ch", CFGTV_MISSING) != CFGTV_MISSING) needed++;
  // Nothing has been removed yet, so the caller can enlarge the array to the returned size and
  // call again. With 5 outputs and room for 3, *size becomes 5.
  if (needed > *size) {
    OS_LOG_E("*size < tv_out_num");
    *size = needed;
    return 0;
  }
  if (!cfgtv_del_decoder(tv, decoder_id)) {
    OS_LOG_E("cfgtv_del_decoder faild !");
    return 0;
  }
  int count = 0;
  for (size_t i = 0; i < len(tv->jso_tv_outs); i++) {
    json_object *tv_out = at(tv->jso_tv_outs, i);
    int ch = 0;
    if (!json_parse_tv_tv_out(tv_out, &ch)) continue;
    // The channel is stored before the link is looked at, so the list holds outputs that stay as
    // well as those removed.
    tv_ch[count++] = ch;
    cfgtv_tv_out_link_out link{};
    if (!read_link(tv_out, ch, &link)) continue;
    if (link.link_type == CFGTV_LINK_DECODER_REGION && strcmp(link.id, decoder_id) == 0) {
      remove_at(tv->jso_tv_outs, i);
      i--;
    }
  }
  *size = count;
  return 1;
}

CFGTV_API int cfgtv_move_decoder(cfg_tv *src, cfg_tv *dst, const char *const dev_ids[], int size) {
  if (!cfgtv_live(src) || !cfgtv_live(dst)) {
    OS_LOG_E("src_cfg_tv == NULL || dst_cfg_tv == NULL");
    return 0;
  }
  if (dev_ids == nullptr || size <= 0) {
    OS_LOG_E("dev_ids == NULL || size <= 0");
    return 0;
  }
  // With one document on both sides, the second swap would replace the result of the first.
  if (src == dst) {
    OS_LOG_E("src_cfg_tv == dst_cfg_tv");
    return 0;
  }
  // The move runs on copies and replaces the documents only when every id
  // moved, so a refusal half way leaves both as they were.
  cfg_tv *s = working_copy(src);
  cfg_tv *d = s ? working_copy(dst) : nullptr;
  bool ok = s != nullptr && d != nullptr;
  for (int i = 0; ok && i < size; i++) {
    // A NULL id is skipped and doesn't count as a failure, so the other ids still move.
    if (dev_ids[i] == nullptr) {
      OS_LOG_E("dev_ids[%d] == NULL", i);
      continue;
    }
    ok = move_decoder_record(s, d, dev_ids[i]) && move_tv_outs(s, d, dev_ids[i]);
  }
  if (ok) {
    // The contents are exchanged, not the handles, so the caller's pointers stay valid. The old
    // documents end up in s and d and are released below; after a failure the half-moved copies
    // are released there instead.
    std::swap(*src, *s);
    std::swap(*dst, *d);
  }
  if (s) cfgtv_destory(s);
  if (d) cfgtv_destory(d);
  return ok ? 1 : 0;
}

}  // extern "C"
