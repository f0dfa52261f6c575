// Status reports: recording state of NVR channels, NVR disks, remaining
// recording time, alarm-control states of video-server hosts.
#include "cfgsdk_field.h"

using namespace cfgsdk;

namespace {

// The && chain stops at the first field that fails, so the fields after it are not read and the
// record must not be used when the result is 0. Texts come before numbers. read_slots gets this
// function as the parser of one element.
int parse_rec_channel_status(json_object *jso, nvr_rec_channel_status *info) {
  return CFG_TEXT(jso, info, host_id, MP_MAX_DEVID_LEN) && CFG_TEXT(jso, info, vs_id, MP_MAX_DEVID_LEN) &&
                 CFG_TEXT(jso, info, ms_id, MP_MAX_DEVID_LEN) && CFG_TEXT(jso, info, ms_ip, MAX_IP_LEN) &&
                 CFG_INT(jso, info, ch) && CFG_INT(jso, info, data_type) && CFG_INT(jso, info, file_type) &&
                 CFG_INT(jso, info, ms_port) && CFG_INT(jso, info, is_rec) && CFG_INT(jso, info, rec_error_type)
             ? 1
             : 0;
}

int parse_disk_status(json_object *jso, nvr_disk_status *info) {
  return CFG_TEXT(jso, info, free_driver, MAX_PATH) && CFG_INT(jso, info, all_space) && CFG_INT(jso, info, free_space)
             ? 1
             : 0;
}

// Returns a pointer borrowed from jso, which callers must not release. An absent key and a value
// of another type are treated alike: cond is logged and nullptr returned. cond is only text for
// the log and is not evaluated. An empty array is accepted.
json_object *required_array(json_object *jso, const char *key, const char *cond) {
  json_object *array = nullptr;
  if (!json_object_object_get_ex(jso, key, &array) || !is_array(array)) {
    CFG_LOG_E("%s", cond);
    return nullptr;
  }
  return array;
}

// Fills dst[0..count) from the JSON array; entries the array does not hold,
// or holds as null, read as 0 rather than as what the slot held before.
void fill_ints(json_object *array, int32_t *dst, int count) {
  // The array's own length limits only the reads; count decides how many slots are written. With
  // count 4 and [1, null, 7], dst becomes 1, 0, 7, 0, while entries from index count on are
  // ignored. The capacity of dst is not known here, so callers check count first.
  int len = array_length(array);
  for (int j = 0; j < count; j++) {
    json_object *item = j < len ? element(array, j) : nullptr;
    // json-c converts here instead of checking the type: the string "5" reads as 5 and a text
    // without a number as 0, so such an entry cannot be told from a real 0.
    dst[j] = item ? json_object_get_int(item) : 0;
  }
}

// Reads exactly count values, so the caller must have checked count against the source array. A
// count of 0 gives an empty array, which required_array accepts when the document is read back.
json_object *int_array(const int32_t *values, int count) {
  json_object *array = new_array("is_error(jso_temp)");
  for (int j = 0; j < count; j++) append(array, json_object_new_int(values[j]));
  return array;
}

}  // namespace

extern "C" {

// A null record array gives -1 rather than the 0 of the single-record parsers, because 0 would
// read as an empty list.
int json_parse_rec_channel_status(json_object *jso, nvr_rec_channel_status *info, int size) {
  if (CFG_NULL(info)) return -1;
  return read_slots(jso, info, size, parse_rec_channel_status, false);
}

// Gives one object per record in input order, or nullptr for the whole list if a single record
// fails its text check. A count of 0 gives an empty array, not nullptr.
json_object *json_create_rec_channel_status(const nvr_rec_channel_status *info, int count) {
  if (CFG_NULL(info)) return nullptr;
  json_object *array = new_array();
  for (int i = 0; i < count; i++) {
    const nvr_rec_channel_status &s = info[i];
    // The four texts are tested before jso_channel exists, so on this path the array is the only
    // object left to release.
    if (!CFG_ENDED(&s, host_id) || !CFG_ENDED(&s, ms_ip) || !CFG_ENDED(&s, ms_id) || !CFG_ENDED(&s, vs_id)) {
      json_object_put(array);
      return nullptr;
    }
    json_object *jso_channel = new_object("is_error(jso_channel)");
    put_text(jso_channel, "host_id", s.host_id);
    put_text(jso_channel, "ms_ip", s.ms_ip);
    put_text(jso_channel, "ms_id", s.ms_id);
    put_text(jso_channel, "vs_id", s.vs_id);
    put_int(jso_channel, "ch", s.ch);
    put_int(jso_channel, "data_type", s.data_type);
    put_int(jso_channel, "file_type", s.file_type);
    put_int(jso_channel, "ms_port", s.ms_port);
    put_int(jso_channel, "is_rec", s.is_rec);
    put_int(jso_channel, "rec_error_type", s.rec_error_type);
    append(array, jso_channel);
  }
  return array;
}

// Has the same return convention as json_parse_rec_channel_status, with parse_disk_status handling
// one element.
int json_parse_disk_status(json_object *jso, nvr_disk_status *info, int size) {
  if (CFG_NULL(info)) return -1;
  return read_slots(jso, info, size, parse_disk_status, false);
}

json_object *json_create_disk_status(const nvr_disk_status *info, int count) {
  if (CFG_NULL(info)) return nullptr;
  json_object *array = new_array();
  for (int i = 0; i < count; i++) {
    // One failing free_driver drops the disks already added as well; callers never get a shortened
    // list that looks complete.
    if (!CFG_ENDED(&info[i], free_driver)) {
      json_object_put(array);
      return nullptr;
    }
    json_object *jso_disk = new_object("is_error(jso_disk)");
    put_text(jso_disk, "free_driver", info[i].free_driver);
    put_int(jso_disk, "all_space", info[i].all_space);
    put_int(jso_disk, "free_space", info[i].free_space);
    append(array, jso_disk);
  }
  return array;
}

// The result -1 stands for both an unusable object and a missing "remain_time", so callers cannot
// tell the two apart.
int json_parse_remain_time(json_object *jso) {
  if (CFG_ERROR(jso)) return -1;
  return json_object_get_field_int(jso, "remain_time", -1);
}

json_object *json_create_remain_time(int remain_time) {
  json_object *jso = new_object();
  put_int(jso, "remain_time", remain_time);
  return jso;
}

// Writes into info step by step, in the order host_id, the three channel lists, then the alarm
// inputs. A return of 0 can therefore leave a mix of new and earlier values, and the caller must
// discard the record.
int json_parse_get_alarm_control_info(json_object *jso, alarm_control_info *info) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(info)) return 0;
  if (!CFG_TEXT(jso, info, host_id, MP_MAX_DEVID_LEN)) return 0;
  json_object *jso_move_array = required_array(jso, "video_channel_move", "is_error(jso_move_array)");
  if (jso_move_array == nullptr) return 0;
  // The length of video_channel_move sets the channel count for all three channel lists. If it has
  // 3 entries and video_channel_lost is [1], the lost states become 1, 0, 0; a fourth lost entry
  // would be ignored.
  int channel_count = array_length(jso_move_array);
  // Must come before the first fill_ints call, which writes as many slots as it is told to.
  if (channel_count > MAX_ALARM_CONTROL_CHANNEL_NUM) {
    CFG_LOG_E("channel_count > MAX_ALARM_CONTROL_CHANNEL_NUM, channel_count:%d", channel_count);
    return 0;
  }
  info->channel_count = channel_count;
  fill_ints(jso_move_array, info->video_channel_move, channel_count);
  json_object *jso_lost_array = required_array(jso, "video_channel_lost", "is_error(jso_lost_array)");
  if (jso_lost_array == nullptr) return 0;
  fill_ints(jso_lost_array, info->video_channel_lost, channel_count);
  json_object *jso_vca_array = required_array(jso, "video_channel_vca", "is_error(jso_vca_array)");
  if (jso_vca_array == nullptr) return 0;
  fill_ints(jso_vca_array, info->video_channel_vca, channel_count);
  // Alarm inputs have a count and a limit of their own, independent of the channel count.
  json_object *jso_alarm_in_array =
      required_array(jso, "alarm_in", "!json_object_is_type(jso_alarm_in_array, json_type_array)");
  if (jso_alarm_in_array == nullptr) return 0;
  int alarm_in_count = array_length(jso_alarm_in_array);
  if (alarm_in_count > MAX_ALARM_CONTROL_IN_NUM) {
    CFG_LOG_E("alarm_in_count > MAX_ALARM_CONTROL_IN_NUM, alarm_in_count:%d", alarm_in_count);
    return 0;
  }
  info->alarm_in_count = alarm_in_count;
  fill_ints(jso_alarm_in_array, info->alarm_in, alarm_in_count);
  return 1;
}

// Returns the number of slots filled, or -1. One element that fails to parse ends the call with
// -1, though the slots before it have already been overwritten. Slots from the returned length on
// are not touched by this loop.
int json_parse_alarm_control_infos(json_object *jso, alarm_control_info *infos, int size) {
  if (CFG_NULL(infos)) return -1;
  int len = fitting_length(jso, size);
  if (len < 0) return -1;
  for (int i = 0; i < len; i++) {
    json_object *item = element(jso, i);
    // A null element keeps its position and is counted: [A, null, B] returns 3 with slot 1 zeroed,
    // so indexes in infos match those in the JSON.
    if (item == nullptr) {
      zero(infos[i]);
      continue;
    }
    if (!json_parse_get_alarm_control_info(item, &infos[i])) return -1;
  }
  return len;
}

json_object *json_create_alarm_control_info(const alarm_control_info *info) {
  if (CFG_NULL(info)) return nullptr;
  // Both ends matter, since the counts drive int_array directly: one that is too large would read
  // beyond the limit, and a negative one would send an empty list as if it were real.
  if (info->channel_count < 0 || info->channel_count > MAX_ALARM_CONTROL_CHANNEL_NUM || info->alarm_in_count < 0 ||
      info->alarm_in_count > MAX_ALARM_CONTROL_IN_NUM) {
    CFG_LOG_E("channel_count or alarm_in_count out of range, channel_count:%d, alarm_in_count:%d", info->channel_count,
              info->alarm_in_count);
    return nullptr;
  }
  // Done before new_object, so a refusal has nothing to release.
  if (!CFG_ENDED(info, host_id)) return nullptr;
  json_object *jso = new_object();
  put_text(jso, "host_id", info->host_id);
  put(jso, "video_channel_move", int_array(info->video_channel_move, info->channel_count));
  put(jso, "video_channel_lost", int_array(info->video_channel_lost, info->channel_count));
  put(jso, "video_channel_vca", int_array(info->video_channel_vca, info->channel_count));
  put(jso, "alarm_in", int_array(info->alarm_in, info->alarm_in_count));
  return jso;
}

// A null pointer is refused even when count is 0.
json_object *json_create_alarm_control_infos(const alarm_control_info *infos, int count) {
  if (infos == nullptr) {
    CFG_LOG_E("hosts == NULL");
    return nullptr;
  }
  return write_array(infos, count, json_create_alarm_control_info);
}

}  // extern "C"
