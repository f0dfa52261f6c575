// Searches of a task's results: open, page, close. The data server keeps
// the position; the library keeps only the login the search runs on.
#include <stddef.h>
#include <string.h>

#include "ias_internal.h"
#include "net_findfile.h"

namespace {

constexpr int FIND_WAIT_FACTOR = 6;

struct int_field {
  const char *key;
  size_t offset;
};

#define IDS_INT(name) \
  { #name, offsetof(ids_record, name) }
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

void put_text(json_object *jso, const char *key, char *field, size_t cap) {
  const char *v = json_object_get_field_string(jso, key);
  size_t n = v == nullptr ? cap : strlen(v);
  if (n < cap)
    memcpy(field, v, n + 1);
  else
    field[0] = '\0';
}

void fill_record(json_object *jso, ids_record *r) {
  for (const int_field &f : k_int_fields) {
    int32_t v = json_object_get_field_int(jso, f.key, -1);
    memcpy(reinterpret_cast<char *>(r) + f.offset, &v, sizeof v);
  }
  r->score = float(json_object_get_field_double(jso, "score", 0.0));
  put_text(jso, "gc_plateno", r->gc_plateno, sizeof r->gc_plateno);
  put_text(jso, "plateno", r->plateno, sizeof r->plateno);
  put_text(jso, "pic_path", r->pic_path, sizeof r->pic_path);
  put_text(jso, "features", r->features, sizeof r->features);
  r->target_start_time = json_object_get_field_int(jso, "target_start_time", 0);
  r->target_end_time = json_object_get_field_int(jso, "target_end_time", 0);
}

}  // namespace

extern "C" {

CLIENT_API handle_qk client_sdk_ids_find_ex(handle_qk loginfd, const char *task_id, const char *condition, int *count) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    OS_LOG_E("loginfd:%lx, login==NULL", long(loginfd));
    return -1;
  }
  client_obj_release(l);
  if (task_id == nullptr) {
    OS_LOG_E("loginfd:%lx, task_id==NULL", long(loginfd));
    return -1;
  }
  std::string text = "{\"cmd\":\"ids_find\",\"param\":{\"task_id\":\"" + ias_esc(task_id) + "\",\"condition\":\"" +
                     ias_esc(condition) + "\"}}";
  if (!ias_fits(text)) return -1;
  json_object *jso = nullptr;
  if (ias_ask(loginfd, "ids_find", text, FIND_WAIT_FACTOR * client_wait_time(), &jso) != ias_result::ok) return -1;
  int ret = json_object_get_field_int(jso, "ret", -1);
  int n = json_object_get_field_int(jso, "count", 0);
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
  f->loginfd = loginfd;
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
  client_obj_release(f);
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    OS_LOG_E("netlogin == NULL");
    client_set_error(QK_ERROR_NO_LOGIN);
    return -1;
  }
  client_obj_release(l);
  std::string text = "{\"cmd\":\"ids_find_next\",\"param\":{\"count\":" + std::to_string(*count) + "}}";
  json_object *jso = nullptr;
  if (ias_ask(loginfd, "ids_find_next", text, client_wait_time(), &jso) != ias_result::ok) return -1;
  int ret = json_object_get_field_int(jso, "ret", -1);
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
  int num = 0;
  for (; num < len; num++) {
    if (num >= *count) {
      OS_LOG_E("num >= *count");
      break;
    }
    json_object *item = json_object_array_get_idx(results, size_t(num));
    // A position without a result leaves nothing of an earlier page behind.
    if (!json_object_is_type(item, json_type_object))
      memset(&records[num], 0, sizeof records[num]);
    else
      fill_record(item, &records[num]);
  }
  *count = num;
  json_object_put(jso);
  return ret;
}

CLIENT_API int client_sdk_ids_find_next(handle_qk findfd, ids_record *record) {
  int count = 1;
  return client_sdk_ids_find_next_ex(findfd, &count, record);
}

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
  json_object *jso = nullptr;
  ias_result r = ias_ask(loginfd, "ids_find_close", "{\"cmd\":\"ids_find_close\"}", client_wait_time(), &jso);
  client_findfile_free(f);
  if (r != ias_result::ok) return 0;
  int ret = json_object_get_field_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret == -1) {
    OS_LOG_E("ret == -1");
    return 0;
  }
  return 1;
}

}  // extern "C"
