// Time-range lists read from JSON and kept ordered by start time.
#include <json-c/json.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "comm_func.h"

namespace {

// Fills a list with time ranges read from JSON and puts such a list in order of start time. The
// list stores pointers to records, not the records, so its data is read through one more level
// here. Parsing adds ranges in the order of the text and does not sort; that takes a separate
// call, which moves the same records around without copying them.
time_dev_map *node_map(adt_dlist_node_t *node) {
  return *static_cast<time_dev_map **>(adt_dlist_getdata(node));
}

}  // namespace

extern "C" {

ZOV_API int parse_time_dev_map(const char *json, adt_dlist_t *ls_pair_time, intptr_t data) {
  if (json == nullptr) {
    OS_LOG_E("json == NULL");
    return 0;
  }
  if (data == 0) {
    OS_LOG_E("data == NULL");
    return 0;
  }
  if (ls_pair_time == nullptr) {
    OS_LOG_E("ls_pair_time == NULL");
    return 0;
  }
  json_object *root = json_tokener_parse(json);
  if (root == nullptr) {
    OS_LOG_E("json_object_from_file is_error !!!");
    return 0;
  }
  json_object *jso_param = nullptr;
  // jso_param is borrowed from root, so releasing root is enough on every way out.
  if (!json_object_object_get_ex(root, "param", &jso_param) || jso_param == nullptr) {
    OS_LOG_E("jso_param == NULL");
    json_object_put(root);
    return 0;
  }
  if (!json_object_is_type(jso_param, json_type_array)) {
    OS_LOG_E("!json_object_is_type(jso_param, json_type_array)");
    json_object_put(root);
    return 0;
  }
  size_t count = json_object_array_length(jso_param);
  for (size_t i = 0; i < count; ++i) {
    json_object *pair = json_object_array_get_idx(jso_param, i);
    json_object *json_start_time = nullptr;
    json_object *json_end_time = nullptr;
    // An entry that is no array leaves both null, and an index past the end gives null, so
    // ["start"] alone is skipped while the other pairs are still read.
    if (json_object_is_type(pair, json_type_array)) {
      json_start_time = json_object_array_get_idx(pair, 0);
      json_end_time = json_object_array_get_idx(pair, 1);
    }
    if (json_start_time == nullptr) {
      OS_LOG_E("json_start_time == NULL");
      continue;
    }
    if (json_end_time == nullptr) {
      OS_LOG_E("json_end_time == NULL");
      continue;
    }
    // The zeros remain in a time whose text is shorter than 19 characters, as the range is added
    // all the same.
    auto *map = static_cast<time_dev_map *>(calloc(1, sizeof(time_dev_map)));
    if (map == nullptr) OS_LOG_F("time_dev_map == NULL!!!");
    string_to_vod_time(json_object_get_string(json_start_time), &map->start_time);
    string_to_vod_time(json_object_get_string(json_end_time), &map->end_time);
    map->data = data;
    map->status = -1;
    // The address of the pointer is passed because the list's data is the pointer itself, as
    // node_map reads it.
    adt_dlist_add(ls_pair_time, 0, &map);
  }
  // The time texts belong to root, so it is released only after they have been read into the
  // records.
  json_object_put(root);
  return 1;
}

ZOV_API int sort_time_dev_map(adt_dlist_t *lst) {
  if (lst == nullptr) {
    OS_LOG_E("lst == NULL");
    return 0;
  }
  // Held from emptying to refilling, so others who take this lock do not find the list half empty.
  adt_dlist_lock(lst);
  std::vector<time_dev_map *> maps;
  // Each step removes a node and moves on to the next; meanwhile the vector keeps the pointers to
  // the records.
  for (adt_dlist_node_t *n = adt_dlist_head(lst); n != nullptr; n = adt_dlist_delete_ex(lst, n)) {
    maps.push_back(node_map(n));
  }
  // The -2 for a missing record cannot arise, as both arguments are addresses of members.
  std::stable_sort(maps.begin(), maps.end(), [](const time_dev_map *a, const time_dev_map *b) {
    return vod_time_compare(&a->start_time, &b->start_time) < 0;
  });
  for (time_dev_map *map : maps) adt_dlist_add(lst, 0, &map);
  adt_dlist_unlock(lst);
  return 1;
}

}  // extern "C"
