// Conversions between vod_time records, texts and seconds since 1970, all
// in local time.
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "comm_func.h"

namespace {

// Converts times between records, texts and seconds, and compares records. The ways to seconds
// meet here in mktime and the ways back use localtime_r, so both follow the time zone of the
// process. The dashed and the compact text share one writer and one parser and differ only in the
// format passed in. Comparing, printing a record and reading fields from text or XML work on the
// plain numbers, with no time zone and no calendar check.
int64_t local_fields_to_seconds(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm_val;
  memset(&tm_val, 0, sizeof(tm_val));
  // struct tm counts years from 1900 and months from 0, so March 2024 is 124 and 2.
  tm_val.tm_year = year - 1900;
  tm_val.tm_mon = month - 1;
  tm_val.tm_mday = day;
  tm_val.tm_hour = hour;
  tm_val.tm_min = minute;
  tm_val.tm_sec = second;
  // A zero would declare standard time and could move a summer time by the daylight saving offset.
  tm_val.tm_isdst = -1;
  // mktime carries fields that are out of range: 31 February 2023 becomes 3 March. Its failure
  // value is -1, which is also the second before 1970.
  return static_cast<int64_t>(mktime(&tm_val));
}

// fmt must take six ints in the order year, month, day, hour, minute, second. A 32-bit time stays
// within the years 1901 to 2038, so the year has four digits and the longer form fits
// MIN_STR_TIME_LEN.
int seconds_to_text(int32_t t, char *strtime, int len, const char *fmt) {
  if (strtime == nullptr) {
    OS_LOG_E("strtime == NULL");
    return 0;
  }
  if (len < MIN_STR_TIME_LEN) {
    OS_LOG_E("len < MIN_STR_TIME_LEN");
    return 0;
  }
  time_t secs = static_cast<time_t>(t);
  struct tm tm_val;
  // Fills the caller's own struct, where localtime would share one static record between threads.
  if (localtime_r(&secs, &tm_val) == nullptr) {
    OS_LOG_E("localtime_r(&secs, &tm_val) == NULL");
    return 0;
  }
  snprintf(strtime, static_cast<size_t>(len), fmt, tm_val.tm_year + 1900, tm_val.tm_mon + 1, tm_val.tm_mday,
           tm_val.tm_hour, tm_val.tm_min, tm_val.tm_sec);
  return 1;
}

int64_t text_to_seconds(const char *time, const char *fmt) {
  if (time == nullptr) {
    OS_LOG_E("time == NULL");
    return -1;
  }
  int f[6] = {0, 0, 0, 0, 0, 0};
  // All six fields must be read, but what follows the sixth is not looked at, so "2024-01-02
  // 03:04:05.678" passes.
  if (sscanf(time, fmt, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6) {
    OS_LOG_E("time text is not in form");
    return -1;
  }
  return local_fields_to_seconds(f[0], f[1], f[2], f[3], f[4], f[5]);
}

// count must not exceed 4, since part holds four characters and a zero. atoi stops at the first
// character that is no digit and gives 0 when there is none at the start.
int digits_at(const char *text, int pos, int count) {
  char part[5] = {0, 0, 0, 0, 0};
  memcpy(part, text + pos, static_cast<size_t>(count));
  return atoi(part);
}

}  // namespace

extern "C" {

ZOV_API int64_t dvr_time_to_time_t(const dvr_time *t) {
  if (t == nullptr) {
    OS_LOG_E("msg: dvr_time_to_time_t dvr_time == NULL");
    return -1;
  }
  return local_fields_to_seconds(t->year, t->month, t->day, t->hour, t->minute, t->second);
}

ZOV_API int time_t_to_dvr_time(int64_t t, dvr_time *out) {
  if (out == nullptr) {
    OS_LOG_E("time_t_to_dvr_time dvr_time == NULL");
    return 0;
  }
  time_t secs = static_cast<time_t>(t);
  struct tm tm_val;
  if (localtime_r(&secs, &tm_val) == nullptr) {
    OS_LOG_E("localtime_r(&secs, &tm_val) == NULL");
    return 0;
  }
  // Undoes the offsets of struct tm: 124 becomes 2024, and month 2 becomes 3 on the next line.
  out->year = static_cast<uint16_t>(tm_val.tm_year + 1900);
  out->month = static_cast<uint16_t>(tm_val.tm_mon + 1);
  out->day = static_cast<uint16_t>(tm_val.tm_mday);
  out->hour = static_cast<uint16_t>(tm_val.tm_hour);
  out->minute = static_cast<uint16_t>(tm_val.tm_min);
  out->second = static_cast<uint16_t>(tm_val.tm_sec);
  return 1;
}

ZOV_API int time_t_to_string(int32_t t, char *strtime, int len) {
  return seconds_to_text(t, strtime, len, "%04d-%02d-%02d %02d:%02d:%02d");
}

ZOV_API int time_t_to_compact_string(int32_t t, char *strtime, int len) {
  return seconds_to_text(t, strtime, len, "%04d%02d%02d%02d%02d%02d");
}

ZOV_API int64_t string_to_time_t(const char *time) {
  return text_to_seconds(time, "%04d-%02d-%02d %02d:%02d:%02d");
}

ZOV_API int64_t compact_string_to_time_t(const char *time) {
  // The widths split the run of digits: "20240102030405" reads as 2024, 1, 2, 3, 4, 5, where a
  // plain %d would take all of it as the year.
  return text_to_seconds(time, "%04d%02d%02d%02d%02d%02d");
}

ZOV_API int string_to_vod_time(const char *szTime, vod_time *t) {
  if (szTime == nullptr || t == nullptr) {
    OS_LOG_E("szTime == NULL || vod_time == NULL");
    return 0;
  }
  // The fields are read by position, so a short text would be read past
  // its end.
  if (strnlen(szTime, 19) < 19) {
    OS_LOG_E("strlen(szTime) < 19");
    return 0;
  }
  // The separators at 4, 7, 10, 13 and 16 are skipped unchecked, so "2024/01/02T03:04:05" gives
  // the same fields.
  t->year = static_cast<uint16_t>(digits_at(szTime, 0, 4));
  t->month = static_cast<uint16_t>(digits_at(szTime, 5, 2));
  t->day = static_cast<uint16_t>(digits_at(szTime, 8, 2));
  t->hour = static_cast<uint16_t>(digits_at(szTime, 11, 2));
  t->minute = static_cast<uint16_t>(digits_at(szTime, 14, 2));
  t->second = static_cast<uint16_t>(digits_at(szTime, 17, 2));
  return 1;
}

ZOV_API int vod_time_to_string(const vod_time *t, char *szTime, int *len) {
  if (t == nullptr) {
    OS_LOG_E("vod_time == NULL");
    return 0;
  }
  if (szTime == nullptr || len == nullptr) {
    OS_LOG_E("szTime == NULL");
    return 0;
  }
  if (*len < MIN_STR_TIME_LEN) {
    OS_LOG_E("len < MIN_STR_TIME_LEN");
    return 0;
  }
  int n = snprintf(szTime, static_cast<size_t>(*len), "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day,
                   t->hour, t->minute, t->second);
  // A 16-bit field can print five digits: the year 12024 makes 20 characters and needs a buffer of
  // 21. On this failure *len is unchanged and szTime holds the cut text.
  if (n < 0 || n >= *len) {
    OS_LOG_E("len < MIN_STR_TIME_LEN");
    return 0;
  }
  *len = n;
  return 1;
}

ZOV_API int vod_time_compare(const vod_time *time1, const vod_time *time2) {
  if (time1 == nullptr || time2 == nullptr) {
    OS_LOG_E("time1 == NULL");
    return -2;
  }
  const uint16_t a[6] = {time1->year, time1->month, time1->day, time1->hour, time1->minute, time1->second};
  const uint16_t b[6] = {time2->year, time2->month, time2->day, time2->hour, time2->minute, time2->second};
  // The most significant field comes first and the first difference decides: 2023-12-31 is before
  // 2024-01-01 although its month is greater.
  for (int i = 0; i < 6; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

ZOV_API int xml_to_vod_time(struct _xmlNode *xml, vod_time *time) {
  if (xml == nullptr) {
    OS_LOG_E("xml == NULL");
    return 0;
  }
  if (time == nullptr) {
    OS_LOG_E("time == NULL");
    return 0;
  }
  static const char *const names[6] = {"year", "month", "day", "hour", "minute", "second"};
  // These point straight into the caller's record, so a failure partway leaves the fields read so
  // far changed.
  uint16_t *fields[6] = {&time->year, &time->month, &time->day, &time->hour, &time->minute, &time->second};
  bool found[6] = {false, false, false, false, false, false};
  for (xmlNode *child = xml->children; child != nullptr; child = child->next) {
    // White space between the elements shows up as text nodes, which are passed over here.
    if (child->type != XML_ELEMENT_NODE) continue;
    for (int i = 0; i < 6; ++i) {
      // Case counts, and elements with other names are ignored. A name that occurs twice keeps its
      // last value.
      if (xmlStrcmp(child->name, reinterpret_cast<const xmlChar *>(names[i])) != 0) continue;
      // The content is a copy owned by this function, so each path below frees it with xmlFree.
      xmlChar *tmp = xmlNodeGetContent(child);
      if (tmp == nullptr || tmp[0] == '\0') {
        xmlFree(tmp);
        OS_LOG_E("tmp == NULL");
        return 0;
      }
      // Base 10 is given outright so that "08" is not taken as octal.
      long val = strtol(reinterpret_cast<const char *>(tmp), nullptr, 10);
      xmlFree(tmp);
      if (val < 0 || val > 0xFFFF) {
        OS_LOG_E("val < 0 || val > 0xFFFF");
        return 0;
      }
      *fields[i] = static_cast<uint16_t>(val);
      found[i] = true;
    }
  }
  // Zero is a valid value, so a missing element shows only in the flags, not in the fields.
  for (bool f : found) {
    if (!f) {
      OS_LOG_E("the time mabey wrong!!!");
      return 0;
    }
  }
  return 1;
}

}  // extern "C"
