// Searches of a task's results: open, page, close. The data server keeps
// the position; the library keeps only the login the search runs on.
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "cmdkit.h"
#include "findfile_object.h"
#include "ias_internal.h"

namespace {

// Runs a search as a series of JSON commands on one login. client_sdk_ids_find_ex opens it and
// stores the login handle and the link's generation in a find object, whose handle the caller
// keeps. client_sdk_ids_find_next_ex and client_sdk_ids_find_close look that object up and pin
// their command to the stored generation, so a search is not continued on a later link. Each page
// is converted through a table of integer fields plus a few separate readers, and reaches the
// caller only when all of it was readable.
constexpr int FIND_WAIT_FACTOR = 6;

// One JSON member and the place of its value in ids_record.
struct int_field {
  const char *key;
  size_t offset;
};

// The key and the offset come from the same name, so renaming a field also changes the key looked
// up in the reply. fill_record copies four bytes to the offset, so only int32_t fields may be
// listed.
#define IDS_INT(name) \
  { #name, offsetof(ids_record, name) }
// These fields all default to -1. The two target times default to 0 and are therefore read apart,
// in fill_record.
const int_field k_int_fields[] = {
    IDS_INT(id),
    IDS_INT(alg_type),
    IDS_INT(alarm_type),
    IDS_INT(target_id),
    IDS_INT(image_id),
    IDS_INT(hx_image_id),
    IDS_INT(video_frameno),
    IDS_INT(video_frametime),
    IDS_INT(video_width),
    IDS_INT(video_height),
    IDS_INT(target_color),
    IDS_INT(target_direction),
    IDS_INT(target_size),
    IDS_INT(target_type),
    IDS_INT(target_left),
    IDS_INT(target_top),
    IDS_INT(target_right),
    IDS_INT(target_bottom),
    IDS_INT(target_center_x),
    IDS_INT(target_center_y),
    IDS_INT(image_size),
    IDS_INT(has_plate_no),
    IDS_INT(plate_type),
    IDS_INT(plate_color),
    IDS_INT(has_red_clr),
    IDS_INT(has_green_clr),
    IDS_INT(has_blue_clr),
    IDS_INT(has_yellow_clr),
    IDS_INT(has_orange_clr),
    IDS_INT(has_white_clr),
    IDS_INT(has_gray_clr),
    IDS_INT(has_black_clr),
    IDS_INT(has_purple_clr),
    IDS_INT(has_brown_clr),
    IDS_INT(has_pink_clr),
    IDS_INT(has_cyan_clr),
    IDS_INT(has_unkn_clr),
    IDS_INT(has_bkg_clr),
    IDS_INT(brand_type),
    IDS_INT(illgal_type),
    IDS_INT(npl),
    IDS_INT(fea_len),
};
#undef IDS_INT

// Each reader: false when the member has another type than its field; a
// missing member gives the field's default.
bool take_int(json_object *jso, const char *key, int32_t def, int32_t *out) {
  // Starts as the default because a missing member leaves it untouched. On a wrong type *out is
  // not written.
  int v = def;
  if (cmd_json_get_int(jso, key, &v) == CMD_BAD) {
    OS_LOG_E("%s is not an integer", key);
    return false;
  }
  *out = v;
  return true;
}

// A text that does not fit its field leaves it empty.
bool take_text(json_object *jso, const char *key, char *field, size_t cap) {
  const char *v = nullptr;
  if (cmd_json_get_text(jso, key, &v) == CMD_BAD) {
    OS_LOG_E("%s is not a text", key);
    return false;
  }
  // A missing text is given the length cap, which sends it to the empty branch. A field of 20
  // bytes takes at most 19 characters, as the copy includes the closing zero.
  size_t n = v == nullptr ? cap : strlen(v);
  if (n < cap)
    memcpy(field, v, n + 1);
  else
    field[0] = '\0';
  return true;
}

// The result into *r; false when a member has another type than its field.
bool fill_record(json_object *jso, ids_record *r) {
  for (const int_field &f : k_int_fields) {
    int32_t v = -1;
    if (!take_int(jso, f.key, -1, &v)) return false;
    memcpy(reinterpret_cast<char *>(r) + f.offset, &v, sizeof v);
  }
  double score = 0.0;
  if (cmd_json_get_number(jso, "score", &score) == CMD_BAD) {
    OS_LOG_E("score is not a number");
    return false;
  }
  r->score = float(score);
  // The chain stops at the first member of a wrong type, so *r may be partly filled when this
  // returns false; the caller must then discard it.
  return take_text(jso, "gc_plateno", r->gc_plateno, sizeof r->gc_plateno) &&
         take_text(jso, "plateno", r->plateno, sizeof r->plateno) &&
         take_text(jso, "pic_path", r->pic_path, sizeof r->pic_path) &&
         take_text(jso, "features", r->features, sizeof r->features) &&
         take_int(jso, "target_start_time", 0, &r->target_start_time) &&
         take_int(jso, "target_end_time", 0, &r->target_end_time);
}

}  // namespace

extern "C" {

CLIENT_API handle_qk client_sdk_ids_find_ex(handle_qk loginfd, const char *task_id, const char *condition, int *count) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    OS_LOG_E("loginfd:%lx, login==NULL", long(loginfd));
    return -1;
  }
  // The lookup only proves that the login exists. The reference can go at once, because ias_ask
  // works with the handle.
  client_obj_release(l);
  if (task_id == nullptr) {
    OS_LOG_E("loginfd:%lx, task_id==NULL", long(loginfd));
    return -1;
  }
  std::string text = "{\"cmd\":\"ids_find\",\"param\":{\"task_id\":\"" + ias_esc(task_id) + "\",\"condition\":\"" +
                     ias_esc(condition) + "\"}}";
  if (!ias_fits(text)) return -1;
  json_object *jso = nullptr;
  uint32_t gen = 0;
  client_link_pin pin;
  // Receives the generation of the link the command went out on, which is stored in the find
  // object below.
  pin.gen = &gen;
  // Opening a search is given six times the normal wait; paging and closing use the normal one.
  if (ias_ask(loginfd, "ids_find", text, FIND_WAIT_FACTOR * client_wait_time(), &jso, &pin) != ias_result::ok)
    return -1;
  int ret = cmd_json_int(jso, "ret", -1);
  int n = 0;
  // A count of the wrong type fails the whole search, while a missing one leaves n at 0 and the
  // search still opens.
  if (cmd_json_get_int(jso, "count", &n) == CMD_BAD) ret = -1;
  json_object_put(jso);
  if (ret == -1) {
    OS_LOG_E("ret == -1");
    return -1;
  }
  netfind *f = client_findfile_new();
  if (f == nullptr) {
    OS_LOG_E("netfind == NULL");
    client_set_error(QK_ERROR_NO_SESSION);
    return -1;
  }
  // These three fields tie the handle to this login and this link; the later commands compare
  // against link_gen.
  f->loginfd = loginfd;
  f->link_gen = gen;
  f->link_bound = true;
  if (count != nullptr) *count = n;
  return f->head.fd;
}

CLIENT_API handle_qk client_sdk_ids_find(handle_qk loginfd, const char *task_id, const char *condition) {
  return client_sdk_ids_find_ex(loginfd, task_id, condition, nullptr);
}

CLIENT_API int client_sdk_ids_find_next_ex(handle_qk findfd, int *count, ids_record *records) {
  if (records == nullptr || count == nullptr) {
    OS_LOG_E("%s", records == nullptr ? "record == NULL" : "count == NULL");
    return -1;
  }
  netfind *f = client_findfile_from_fd(findfd);
  if (f == nullptr) {
    OS_LOG_E("findfd:%lx, findfile==NULL", long(findfd));
    return -1;
  }
  handle_qk loginfd = f->loginfd;
  // The data server keeps the search's place for the link it was opened on.
  client_link_pin pin;
  // Points into the find object, so the object must outlive the exchange; fref below holds it
  // until the return.
  pin.same = &f->link_gen;
  client_obj_ref fref(f);
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    OS_LOG_E("netlogin == NULL");
    client_set_error(QK_ERROR_NO_LOGIN);
    return -1;
  }
  client_obj_release(l);
  std::string text = "{\"cmd\":\"ids_find_next\",\"param\":{\"count\":" + std::to_string(*count) + "}}";
  json_object *jso = nullptr;
  if (ias_ask(loginfd, "ids_find_next", text, client_wait_time(), &jso, &pin) != ias_result::ok) return -1;
  int ret = -1;
  if (cmd_json_get_int(jso, "ret", &ret) == CMD_BAD) {
    OS_LOG_E("ret is not an integer");
    json_object_put(jso);
    return -1;
  }
  // Zero means no more results and returns before anything is written, so *count and the records
  // keep their values.
  if (ret == 0) {
    OS_LOG_E("ret == 0");
    json_object_put(jso);
    return 0;
  }
  json_object *results = nullptr;
  if (!json_object_object_get_ex(jso, "result", &results) || results == nullptr) {
    OS_LOG_E("jso_results == NULL");
    json_object_put(jso);
    return -1;
  }
  if (!json_object_is_type(results, json_type_array)) {
    OS_LOG_E("!json_object_is_type(jso_results, json_type_array)");
    json_object_put(jso);
    return -1;
  }
  int len = int(json_object_array_length(results));
  // The server may send more than was asked for. With room for 5 and 8 results in the reply, the
  // first 5 are used and the other 3 are ignored.
  if (len > *count) {
    OS_LOG_E("num >= *count");
    len = *count;
  }
  // The page is read aside: one that does not check out leaves the caller's
  // records as they were.
  std::vector<ids_record> page(records, records + (len > 0 ? len : 0));
  int num = 0;
  for (; num < len; num++) {
    json_object *item = json_object_array_get_idx(results, size_t(num));
    // A position without a result leaves nothing of an earlier page behind.
    if (!json_object_is_type(item, json_type_object)) {
      memset(&page[size_t(num)], 0, sizeof page[size_t(num)]);
    } else if (!fill_record(item, &page[size_t(num)])) {
      // One unreadable member rejects the whole page, including the items already converted,
      // because they exist only in the copy.
      json_object_put(jso);
      return -1;
    }
  }
  // Reached only after every item was converted. With room for 10 and 3 results, records 0 to 2
  // are overwritten, the others stay as they were and *count becomes 3.
  std::copy(page.begin(), page.end(), records);
  *count = num;
  json_object_put(jso);
  return ret;
}

// Asks for a page of one. The filled count stays local, so the caller has only the return value to
// go by.
CLIENT_API int client_sdk_ids_find_next(handle_qk findfd, ids_record *record) {
  int count = 1;
  return client_sdk_ids_find_next_ex(findfd, &count, record);
}

// Every path past the lookup frees the find object, also when the login or its link is gone or the
// server refuses, so the handle must not be used again.
CLIENT_API int client_sdk_ids_find_close(handle_qk findfd) {
  netfind *f = client_findfile_from_fd(findfd);
  if (f == nullptr) {
    OS_LOG_E("findfd:%lx, findfile==NULL", long(findfd));
    return 0;
  }
  client_obj_ref fref(f);
  handle_qk loginfd = f->loginfd;
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    OS_LOG_E("netlogin == NULL");
    client_findfile_free(f);
    client_set_error(QK_ERROR_NO_LOGIN);
    return 0;
  }
  // The link pointer is read under the main lock, and the login's reference is kept until that is
  // done.
  os_main_lock();
  bool linked = l->mslink.load() != nullptr;
  os_main_unlock();
  client_obj_release(l);
  if (!linked) {
    client_findfile_free(f);
    OS_LOG_E("netlogin->mslink == NULL");
    client_set_error(QK_ERROR_NOT_LINK);
    return 0;
  }
  // A search whose link was lost is closed on no other: the data server
  // there never opened it, and would end a search of the new link instead.
  client_link_pin pin;
  pin.same = &f->link_gen;
  json_object *jso = nullptr;
  ias_result r = ias_ask(loginfd, "ids_find_close", "{\"cmd\":\"ids_find_close\"}", client_wait_time(), &jso, &pin);
  // Freed only after the exchange, because pin.same points to a field of this object.
  client_findfile_free(f);
  if (r != ias_result::ok) return 0;
  // A reply without "ret" reads as -1 and counts as a failure; any other value, 0 included, counts
  // as closed.
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret == -1) {
    OS_LOG_E("ret == -1");
    return 0;
  }
  return 1;
}

}  // extern "C"
