// Performance reports of the video-server, NVR and TV services and the NVR
// disk summary.
#include "cfgsdk_field.h"

using namespace cfgsdk;

namespace {

// Follows the 1 or 0 convention that read_slots expects. Only host_id is required; a missing
// number reads as 0 and does not refuse the report.
int parse_vs(json_object *jso, vs_performance *info) {
  if (!CFG_TEXT(jso, info, host_id, MP_MAX_DEVID_LEN)) return 0;
  info->channel_count = json_object_get_field_int(jso, "channel_count", 0);
  info->io_speed = json_object_get_field_int(jso, "io_speed", 0);
  return 1;
}

// As in parse_vs, the text alone decides acceptance; the three numbers fall back to 0.
int parse_nvr(json_object *jso, nvr_performance *info) {
  if (!CFG_TEXT(jso, info, host_id, MP_MAX_DEVID_LEN)) return 0;
  info->ch = json_object_get_field_int(jso, "ch", 0);
  info->data_type = json_object_get_field_int(jso, "data_type", 0);
  info->io_speed = json_object_get_field_int(jso, "io_speed", 0);
  return 1;
}

// The key is decoder_id here, not host_id, because CFG_TEXT uses the field's own name as the JSON
// key.
int parse_tv(json_object *jso, tv_performance *info) {
  if (!CFG_TEXT(jso, info, decoder_id, MP_MAX_DEVID_LEN)) return 0;
  info->io_speed = json_object_get_field_int(jso, "io_speed", 0);
  return 1;
}

// Disk sizes pass 2^31 bytes on any real disk: read the whole 64 bits.
bool take_space(json_object *jso, const char *key, int64_t *dst, const char *cond) {
  *dst = json_object_get_field_int64(jso, key, -1);
  // *dst has already been overwritten with -1 at this point, so callers pass a local and not a
  // field of the record.
  if (*dst == -1) {
    CFG_LOG_E("%s", cond);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Passing true makes a null element fail the whole call. Slots filled before a failure keep their
// data, so the array is usable only when the result is not -1.
int json_parse_vs_performance(json_object *jso, vs_performance *infos, int size) {
  if (CFG_NULL(infos)) return -1;
  return read_slots(jso, infos, size, parse_vs, true);
}

int json_parse_nvr_performance(json_object *jso, nvr_performance *infos, int size) {
  if (CFG_NULL(infos)) return -1;
  return read_slots(jso, infos, size, parse_nvr, true);
}

int json_parse_tv_performance(json_object *jso, tv_performance *infos, int size) {
  if (CFG_NULL(infos)) return -1;
  return read_slots(jso, infos, size, parse_tv, true);
}

// Returns 0 on success and -1 on refusal, unlike the element readers above, where 0 means refused.
int json_parse_nvr_disk_info(json_object *jso, nvr_disk_info *info) {
  if (CFG_ERROR(jso)) return -1;
  if (CFG_NULL(info)) return -1;
  int is_free = json_object_get_field_int(jso, "is_free", -1);
  if (is_free == -1) {
    CFG_LOG_E("is_free == -1");
    return -1;
  }
  // Everything is read and tested before info is touched, so a refusal leaves the caller's record
  // unchanged.
  int64_t all_space, cfg_space, free_space;
  if (!take_space(jso, "all_space", &all_space, "all_space == -1") ||
      !take_space(jso, "cfg_space", &cfg_space, "cfg_space == -1") ||
      !take_space(jso, "free_space", &free_space, "free_space == -1"))
    return -1;
  // This member is optional: when it is absent the report is still accepted and info->free_drive
  // is not written.
  const char *free_drive = json_object_get_field_string(jso, "free_drive");
  if (free_drive != nullptr) {
    // The longest accepted text has 259 characters, which with its terminator fills the 260-byte
    // field.
    if (strlen(free_drive) >= MAX_PATH) {
      CFG_LOG_E("strlen(free_drive) >= MAX_PATH");
      return -1;
    }
    strcpy(info->free_drive, free_drive);
  }
  info->is_free = is_free;
  info->all_space = all_space;
  info->cfg_space = cfg_space;
  info->free_space = free_space;
  return 0;
}

}  // extern "C"
