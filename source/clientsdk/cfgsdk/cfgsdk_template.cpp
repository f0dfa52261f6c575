// NVR record templates, plain (exactly ten ranges) and extended (ranges with
// their own masks, package time and save days).
#include "cfgsdk_field.h"

using namespace cfgsdk;

namespace {

// Defaults for take_mask, 7 and 12 digits long. Their array sizes must equal those of the week_day
// and month fields, otherwise the template argument N cannot be deduced and the call does not
// compile.
constexpr char kAllWeek[] = "1111111";
constexpr char kAllYear[] = "111111111111";

// The result is borrowed from jso. An empty array passes, because the limit on the number of
// ranges differs between the plain and extended parsers and is left to them.
json_object *times_of(json_object *jso) {
  json_object *jso_times = nullptr;
  if (!json_object_object_get_ex(jso, "times", &jso_times) || !is_array(jso_times)) {
    CFG_LOG_E("is_error(jso_times)");
    return nullptr;
  }
  return jso_times;
}

// A time of day, at most MAX_TIME_STRING_LEN characters.
bool take_time(json_object *item, const char *key, char (&dst)[MAX_TIME_STRING_LEN + 1], const char *long_cond) {
  // Taking dst as a reference to an array ties the limit to the buffer at compile time, with one
  // byte kept for the terminator.
  return text<MAX_TIME_STRING_LEN>(item, key, dst, long_cond, __FILE__, __LINE__);
}

// A mask of exactly N - 1 digits, all ones when missing; false for another
// length.
template <size_t N>
bool take_mask(json_object *item, const char *key, char (&dst)[N], const char (&all)[N], const char *cond) {
  const char *s = json_object_get_field_string(item, key);
  // Only a missing mask gets the default. An empty string is not null, so it goes on to the length
  // test and fails there.
  if (s == nullptr) s = all;
  // N counts the terminator: week_day has N = 8 and needs 7 characters, month has N = 13 and needs
  // 12. The length alone is tested, not whether the characters are digits.
  if (strlen(s) != N - 1) {
    CFG_LOG_E("%s", cond);
    return false;
  }
  // Copies the terminator too, as N is one more than the length just checked. On the false path
  // dst keeps what it held.
  memcpy(dst, s, N);
  return true;
}

// Tells the caller how far a bad range reaches: skipped drops that range and keeps the template,
// failed refuses the template. Only stored means that the slot was written.
enum class Range { stored, skipped, failed };

Range parse_time_ex(json_object *item, nvr_rec_time_ex *slot) {
  // Built in a local copy so that slot never holds half a range; for skipped and failed it keeps
  // its earlier content, which the caller has to deal with.
  nvr_rec_time_ex t{};
  // -1 serves as the mark for a missing number, so a range that really carries -1 is treated as
  // missing. The same holds for save_days and package_time below.
  t.enabled = json_object_get_field_int(item, "enabled", -1);
  if (t.enabled == -1) {
    CFG_LOG_E("enable == -1");
    return Range::failed;
  }
  if (!take_time(item, "begin", t.begin, "strlen(begin) > MAX_TIME_STRING_LEN") ||
      !take_time(item, "end", t.end, "strlen(end) > MAX_TIME_STRING_LEN"))
    return Range::failed;
  // The order of the checks decides the outcome. A range with a 6-digit week_day and no
  // package_time is skipped, because this return comes before the package_time test that would
  // fail the whole template.
  if (!take_mask(item, "week_day", t.week_day, kAllWeek, "strlen(week_day) != MAX_WEEKDAY")) return Range::skipped;
  if (!take_mask(item, "month", t.month, kAllYear, "strlen(month) != MAX_MONTH")) return Range::skipped;
  t.save_days = json_object_get_field_int(item, "save_days", -1);
  if (t.save_days == -1) {
    CFG_LOG_E("save_days == -1");
    return Range::skipped;
  }
  t.package_time = json_object_get_field_int(item, "package_time", -1);
  if (t.package_time == -1) {
    CFG_LOG_E("package_time == -1");
    return Range::failed;
  }
  *slot = t;
  return Range::stored;
}

// The ranges that the writer sends.
bool sent(const nvr_rec_time_ex &t) {
  // Stricter than the parser, which accepts a package_time of 0 or an enabled of 2. A zeroed slot
  // has enabled 0 and so is left out, while a save_days of 0 is allowed.
  return t.enabled == 1 && t.package_time > 0 && t.save_days >= 0;
}

}  // namespace

extern "C" {

// The texts and package_time go straight into tmpl before the ranges are checked, so after a
// return of 0 the template may be partly overwritten and must not be used.
int json_parse_nvr_rec_template(json_object *jso, nvr_rec_template *tmpl) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(tmpl)) return 0;
  if (!CFG_TEXT_MAX(jso, tmpl, id, MAX_REC_TEMPLATE_NAME_LEN) || !CFG_TEXT_MAX(jso, tmpl, month, MAX_MONTH) ||
      !CFG_TEXT_MAX(jso, tmpl, week_day, MAX_WEEKDAY) || !CFG_INT(jso, tmpl, package_time))
    return 0;
  json_object *jso_times = times_of(jso);
  if (jso_times == nullptr) return 0;
  // The count must match exactly, which is why the loop below rewrites all slots and none can keep
  // an earlier range.
  if (array_length(jso_times) != MAX_REC_TEMPLATE_TIME_NUM) {
    CFG_LOG_E("json_object_array_length(jso_times) != MAX_REC_TEMPLATE_TIME_NUM");
    return 0;
  }
  for (int i = 0; i < MAX_REC_TEMPLATE_TIME_NUM; i++) {
    json_object *item = element(jso_times, i);
    // A null entry is logged but does not refuse the template; its slot is cleared and later
    // ranges keep their positions.
    if (item == nullptr) {
      CFG_LOG_E("jso_time == NULL, index:%d", i);
      zero(tmpl->times[i]);
      continue;
    }
    nvr_rec_time t{};
    t.enabled = json_object_get_field_int(item, "enabled", -1);
    if (t.enabled == -1) {
      CFG_LOG_E("enable == -1");
      return 0;
    }
    if (!take_time(item, "begin", t.begin, "strlen(begin) > MAX_TIME_STRING_LEN") ||
        !take_time(item, "end", t.end, "strlen(end) > MAX_TIME_STRING_LEN"))
      return 0;
    tmpl->times[i] = t;
  }
  return 1;
}

int json_parse_nvr_rec_templates(json_object *jso, nvr_rec_template *tmpls, int size) {
  if (CFG_NULL(tmpls)) return -1;
  return read_slots(jso, tmpls, size, json_parse_nvr_rec_template, false);
}

// Reads no package_time at template level, unlike the plain parser; the value is taken from the
// ranges.
int json_parse_nvr_rec_template_ex(json_object *jso, nvr_rec_template_ex *tmpl) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(tmpl)) return 0;
  if (!CFG_TEXT_MAX(jso, tmpl, id, MAX_REC_TEMPLATE_NAME_LEN) || !CFG_TEXT_MAX(jso, tmpl, month, MAX_MONTH) ||
      !CFG_TEXT_MAX(jso, tmpl, week_day, MAX_WEEKDAY))
    return 0;
  json_object *jso_times = times_of(jso);
  if (jso_times == nullptr) return 0;
  int len = array_length(jso_times);
  // Fewer ranges than the maximum are fine here, as the writer leaves some out.
  if (len > MAX_REC_TEMPLATE_TIME_NUM) {
    CFG_LOG_E("json_object_array_length(jso_times) > MAX_REC_TEMPLATE_TIME_NUM");
    return 0;
  }
  // Slots without a range of their own must not carry an earlier template's
  // range back to the service.
  for (int i = len; i < MAX_REC_TEMPLATE_TIME_NUM; i++) zero(tmpl->times[i]);
  for (int i = 0; i < len; i++) {
    json_object *item = element(jso_times, i);
    if (item == nullptr) {
      CFG_LOG_E("jso_time == NULL, index:%d", i);
      zero(tmpl->times[i]);
      continue;
    }
    switch (parse_time_ex(item, &tmpl->times[i])) {
      case Range::failed:
        return 0;
      case Range::skipped:
        // parse_time_ex did not touch the slot, so it may still hold a range from an earlier use
        // of tmpl.
        zero(tmpl->times[i]);
        break;
      case Range::stored:
        // The last stored range wins: ranges with 5 and then 10 leave 10 in the template.
        tmpl->package_time = tmpl->times[i].package_time;
        break;
    }
  }
  return 1;
}

int json_parse_nvr_rec_templates_ex(json_object *jso, nvr_rec_template_ex *tmpls, int size) {
  if (CFG_NULL(tmpls)) return -1;
  return read_slots(jso, tmpls, size, json_parse_nvr_rec_template_ex, false);
}

// All texts, including those of the ranges, are checked before anything is allocated, so a refusal
// needs no cleanup.
json_object *json_create_nvr_rec_template(const nvr_rec_template *tmpl) {
  if (CFG_NULL(tmpl) || !CFG_ENDED(tmpl, id) || !CFG_ENDED(tmpl, month) || !CFG_ENDED(tmpl, week_day)) return nullptr;
  for (const nvr_rec_time &t : tmpl->times)
    if (!CFG_ENDED(&t, begin) || !CFG_ENDED(&t, end)) return nullptr;
  json_object *jso = new_object();
  put_text(jso, "id", tmpl->id);
  put_text(jso, "month", tmpl->month);
  put_text(jso, "week_day", tmpl->week_day);
  put_int(jso, "package_time", tmpl->package_time);
  json_object *jso_times = new_array("is_error(jso_times)");
  // Disabled ranges are written as well, because json_parse_nvr_rec_template refuses a list that
  // is not full.
  for (const nvr_rec_time &t : tmpl->times) {
    json_object *jso_time = new_object("is_error(jso_time)");
    put_int(jso_time, "enabled", t.enabled);
    put_text(jso_time, "begin", t.begin);
    put_text(jso_time, "end", t.end);
    append(jso_times, jso_time);
  }
  put(jso, "times", jso_times);
  return jso;
}

json_object *json_create_nvr_rec_templates(const nvr_rec_template *tmpls, int count) {
  if (CFG_NULL(tmpls)) return nullptr;
  return write_array(tmpls, count, json_create_nvr_rec_template);
}

json_object *json_create_nvr_rec_template_ex(const nvr_rec_template_ex *tmpl) {
  if (CFG_NULL(tmpl) || !CFG_ENDED(tmpl, id) || !CFG_ENDED(tmpl, month) || !CFG_ENDED(tmpl, week_day)) return nullptr;
  for (const nvr_rec_time_ex &t : tmpl->times) {
    // Only ranges that pass sent() are checked, so leftover bytes in an unused slot cannot block
    // the template. The writing loop must use the same test, or unchecked texts would be written.
    if (sent(t) && (!CFG_ENDED(&t, begin) || !CFG_ENDED(&t, end) || !CFG_ENDED(&t, month) || !CFG_ENDED(&t, week_day)))
      return nullptr;
  }
  json_object *jso = new_object();
  json_object *jso_times = new_array("is_error(jso_tmp) || is_error(jso_times)");
  for (const nvr_rec_time_ex &t : tmpl->times) {
    // Leaving ranges out closes the gaps: if only slots 0 and 3 are sent, they are read back as
    // slots 0 and 1.
    if (!sent(t)) continue;
    json_object *jso_time = new_object("is_error(jso_time)");
    put_text(jso_time, "begin", t.begin);
    put_int(jso_time, "enabled", t.enabled);
    put_text(jso_time, "end", t.end);
    put_text(jso_time, "month", t.month);
    put_int(jso_time, "package_time", t.package_time);
    put_int(jso_time, "save_days", t.save_days);
    put_text(jso_time, "week_day", t.week_day);
    append(jso_times, jso_time);
  }
  // The template's own package_time is not written; each range carries its own.
  put(jso, "times", jso_times);
  put_text(jso, "id", tmpl->id);
  put_text(jso, "month", tmpl->month);
  put_text(jso, "week_day", tmpl->week_day);
  return jso;
}

json_object *json_create_nvr_rec_templates_ex(const nvr_rec_template_ex *tmpls, int count) {
  if (CFG_NULL(tmpls)) return nullptr;
  return write_array(tmpls, count, json_create_nvr_rec_template_ex);
}

}  // extern "C"
