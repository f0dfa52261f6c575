// Information records of the platform's system service: adapters, versions,
// time, media-server identity and links, CMS, GPS, DSM and device settings.
#include "cfgsdk_field.h"
#include "client_internal.h"

using namespace cfgsdk;

namespace {

// The chain stops at the first refused member, so the fields before it are already stored when the
// result is 0. Each limit equals the size of its array, and the longest dotted IPv4 text, 15
// characters, just fits MAX_IP_LEN.
int parse_adapter(json_object *jso, net_adapter_info *pAdapter) {
  return CFG_TEXT(jso, pAdapter, IP_Address, MAX_IP_LEN) && CFG_TEXT(jso, pAdapter, IP_Mask, MAX_IP_LEN) &&
                 CFG_TEXT(jso, pAdapter, GateWay, MAX_IP_LEN) &&
                 CFG_TEXT(jso, pAdapter, AdapterName, MP_MAX_DEVID_LEN) &&
                 CFG_TEXT(jso, pAdapter, MAC, MP_MAX_DEVID_LEN) &&
                 CFG_TEXT(jso, pAdapter, AdapterName_Num, MP_MAX_DEVID_LEN) &&
                 CFG_TEXT(jso, pAdapter, AdapterDesc, MAX_PATH) && CFG_INT(jso, pAdapter, Bond_Status)
             ? 1
             : 0;
}

// The port is a plain 32-bit number in this record, so it goes through CFG_INT and only -1 is
// refused.
int parse_link(json_object *jso, link_info *pLinkInfo) {
  return CFG_TEXT(jso, pLinkInfo, id, MP_MAX_DEVID_LEN) && CFG_TEXT(jso, pLinkInfo, ip, MAX_IP_LEN) &&
                 CFG_INT(jso, pLinkInfo, port)
             ? 1
             : 0;
}

// The frame of a whole reply: "ret", "Count" and the array of records under
// items_key. The result is "Count", which never exceeds size.
template <typename T>
int read_reply(json_object *jso, const char *items_key, T *records, int size, int (*one_reader)(json_object *, T *),
               const char *max_name) {
  // A reply without "ret" reads as -1 and is treated as failed. Otherwise the service's own code
  // becomes the calling thread's error.
  int ret = json_object_get_field_int(jso, "ret", -1);
  if (ret != 0) {
    client_set_error(ret);
    CFG_LOG_E("ret != 0, ret:%d", ret);
    return -1;
  }
  // A missing "Count" and any negative one take the same path, and the thread's error becomes -1.
  int count = json_object_get_field_int(jso, "Count", -1);
  if (count < 0) {
    client_set_error(-1);
    CFG_LOG_E("iCount == -1");
    return -1;
  }
  // An empty reply is a success: the thread's error is cleared and the result is 0, which tells it
  // apart from the -1 of a failure. The array is not looked at.
  if (count == 0) {
    client_set_error(0);
    CFG_LOG_E("iCount == 0");
    return 0;
  }
  // This must come before any write, because count bounds the zero-filling below. With size 4, a
  // "Count" of 5 is refused and no record is touched. A negative size ends here too, as count is
  // at least 1.
  if (count > size) {
    client_set_error(QK_ERROR_PARAM);
    CFG_LOG_E("iCount > %s, iCount:%d, %s:%d", max_name, count, max_name, size);
    return -1;
  }
  // The caller takes "Count" records: those the reply does not carry are
  // zero-filled rather than left with whatever the memory held.
  json_object *items = nullptr;
  // A missing array, or a member of another type, is not a failure: with "Count" 3 the caller gets
  // three zeroed records and the result 3.
  if (!json_object_object_get_ex(jso, items_key, &items) || !is_array(items)) {
    for (int i = 0; i < count; i++) zero(records[i]);
    return count;
  }
  // The array's own length is checked separately, since "Count" need not agree with it and the
  // loop below writes one record per element.
  int len = array_length(items);
  if (len > size) {
    CFG_LOG_E("items_len > %s, items_len:%d, %s:%d", max_name, len, max_name, size);
    return -1;
  }
  // A null element keeps its position as a zeroed record, so record i still matches element i. A
  // refused element fails the whole reply, with the earlier records already written.
  for (int i = 0; i < len; i++) {
    json_object *item = element(items, i);
    if (item == nullptr) {
      CFG_LOG_E("jso_item == NULL, index:%d", i);
      zero(records[i]);
      continue;
    }
    if (!one_reader(item, &records[i])) return -1;
  }
  // With "Count" 5 and three elements, records 3 and 4 are zeroed here. When the array is at least
  // as long as "Count", nothing is left to fill.
  for (int i = len; i < count; i++) zero(records[i]);
  return count;
}

}  // namespace

extern "C" {

// The check is written out because CFG_ERROR(jso) would log the name jso instead of jso_net_info.
// The last argument of read_reply only names the limit in log lines; size is what is enforced.
int parse_json_net_info(json_object *jso, net_adapter_info *pAdapter, int size) {
  if (is_error(jso)) {
    CFG_LOG_E("is_error(jso_net_info)");
    return -1;
  }
  if (CFG_NULL(pAdapter)) return -1;
  return read_reply(jso, "IP_items", pAdapter, size, parse_adapter, "iMax_adapter_num");
}

// Same frame as parse_json_net_info, with the records under "links" and parse_link reading each
// one.
int parse_json_link_info(json_object *jso, link_info *pLinkInfo, int size) {
  if (is_error(jso)) {
    CFG_LOG_E("is_error(jso_link_info)");
    return -1;
  }
  if (CFG_NULL(pLinkInfo)) return -1;
  return read_reply(jso, "links", pLinkInfo, size, parse_link, "iMax_link_num");
}

// NULL is accepted when count is 0 or less and gives an empty array. The caller owns the returned
// array.
json_object *json_create_link_info(const link_info *pLinkInfo, int count) {
  if (pLinkInfo == nullptr && count > 0) {
    CFG_LOG_E("pLinkInfo == NULL&&size>0");
    return nullptr;
  }
  json_object *array = new_array();
  for (int i = 0; i < count; i++) {
    // Both texts are tested before the element's object is created, so on refusal only the array
    // has to be released, and that also frees the elements already appended.
    if (!CFG_ENDED(&pLinkInfo[i], id) || !CFG_ENDED(&pLinkInfo[i], ip)) {
      json_object_put(array);
      return nullptr;
    }
    json_object *jso = new_object("is_error(jso_temp)");
    put_text(jso, "id", pLinkInfo[i].id);
    put_text(jso, "ip", pLinkInfo[i].ip);
    put_int(jso, "port", pLinkInfo[i].port);
    // The array owns the object from here on.
    append(array, jso);
  }
  return array;
}

// The two version texts are limited to 16 characters although their arrays hold 260 bytes. devid
// may have the full 60 characters, because its array has one byte more for the terminator.
int parse_json_sys_info(json_object *jso, sys_info *pSystemInfo) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(pSystemInfo)) return 0;
  return CFG_TEXT_MAX(jso, pSystemInfo, versioninfo, MAX_VERSION_TEXT_LEN) &&
                 CFG_TEXT_MAX(jso, pSystemInfo, video_versioninfo, MAX_VERSION_TEXT_LEN) &&
                 CFG_TEXT_MAX(jso, pSystemInfo, devid, MP_MAX_DEVID_LEN)
             ? 1
             : 0;
}

// The function cannot see the size of the two buffers: each must offer MAX_DATE_TIME_LEN bytes,
// which is room for 63 characters and the terminator.
int parse_json_time_info(json_object *jso, char *date, char *time) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(date)) return 0;
  if (CFG_NULL(time)) return 0;
  const char *temp_date = json_object_get_field_string(jso, "date");
  const char *temp_time = json_object_get_field_string(jso, "time");
  if (temp_date == nullptr || temp_time == nullptr) {
    CFG_LOG_E("temp_date == NULL||temp_time == NULL");
    return 0;
  }
  // Both are checked first so that a refusal leaves both buffers as they were.
  if (strlen(temp_date) >= MAX_DATE_TIME_LEN || strlen(temp_time) >= MAX_DATE_TIME_LEN) {
    CFG_LOG_E("strlen(temp_date) >= MAX_DATE_TIME_LEN||strlen(temp_time) >= MAX_DATE_TIME_LEN");
    return 0;
  }
  strcpy(date, temp_date);
  strcpy(time, temp_time);
  return 1;
}

// ms_id must have room for MP_MAX_DEVID_LEN bytes, as its size is not passed in. The id is stored
// before the port is read, so a missing port returns 0 with ms_id already changed.
int json_parse_ms_info(json_object *jso, char *ms_id, int *ms_port) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(ms_id)) return 0;
  if (CFG_NULL(ms_port)) return 0;
  if (!take_text(jso, "id", ms_id, MP_MAX_DEVID_LEN - 1, "strlen(id) >= MP_MAX_DEVID_LEN", __FILE__, __LINE__))
    return 0;
  return take_int(jso, "port", ms_port, -1, "*ms_port == -1", __FILE__, __LINE__) ? 1 : 0;
}

// url is the one text here with an inclusive limit: 64512 characters are accepted, and the array's
// extra byte holds the terminator.
int json_parse_cms_info(json_object *jso, cms_info *pCmsInfo) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(pCmsInfo)) return 0;
  return CFG_TEXT(jso, pCmsInfo, driver, MP_MAX_DEVID_LEN) && CFG_TEXT(jso, pCmsInfo, testTable, MP_MAX_DEVID_LEN) &&
                 CFG_TEXT_MAX(jso, pCmsInfo, url, MP_MAX_DATA_LEN) &&
                 CFG_TEXT(jso, pCmsInfo, username, MAX_USERNAME_LEN) &&
                 CFG_TEXT(jso, pCmsInfo, password, MAX_PASSWORD_LEN)
             ? 1
             : 0;
}

// Both members are required, and an interval of -1 counts as missing.
int json_parse_gps_info(json_object *jso, gps_info *pGpsInfo) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(pGpsInfo)) return 0;
  return CFG_TEXT(jso, pGpsInfo, url, MAX_PATH) && CFG_INT(jso, pGpsInfo, interval) ? 1 : 0;
}

// Every member read here is required whatever the value of enabled, so a disabled entry must still
// carry its address and login. The record's reserved field is not written.
int json_parse_dsm_info(json_object *jso, dsm_info *pDsmInfo) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(pDsmInfo)) return 0;
  return CFG_INT(jso, pDsmInfo, enabled) && CFG_TEXT(jso, pDsmInfo, ip, MAX_IP_LEN) && CFG_INT(jso, pDsmInfo, port) &&
                 CFG_TEXT(jso, pDsmInfo, username, MAX_USERNAME_LEN) &&
                 CFG_TEXT(jso, pDsmInfo, password, MAX_PASSWORD_LEN)
             ? 1
             : 0;
}

// Ten members are required, and a refusal in the middle leaves the earlier fields stored. id is
// bounded by MAX_DEV_ID_LEN, 64 bytes, and not by the 60 bytes used for mac.
int json_parse_dev_info(json_object *jso, dev_info *pDeviceInfo) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(pDeviceInfo)) return 0;
  return CFG_TEXT(jso, pDeviceInfo, ip, MAX_IP_LEN) && CFG_TEXT(jso, pDeviceInfo, mask, MAX_IP_LEN) &&
                 CFG_TEXT(jso, pDeviceInfo, gateway, MAX_IP_LEN) && CFG_TEXT(jso, pDeviceInfo, dns, MAX_IP_LEN) &&
                 CFG_TEXT(jso, pDeviceInfo, mac, MP_MAX_DEVID_LEN) && CFG_TEXT(jso, pDeviceInfo, id, MAX_DEV_ID_LEN) &&
                 CFG_INT(jso, pDeviceInfo, type_used_by_client) && CFG_INT(jso, pDeviceInfo, type) &&
                 CFG_INT(jso, pDeviceInfo, port) && CFG_INT(jso, pDeviceInfo, channel_num)
             ? 1
             : 0;
}

}  // extern "C"
