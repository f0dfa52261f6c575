// Pushed records turned into door-server events.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "comm_func.h"
#include "json.h"
#include "wg_internal.h"

namespace {

constexpr int kDoorNameUtf8Size = 120;

// param_ex has always reached the receiver within 1,024 bytes with its
// terminator, and a receiver may hold it in that room: the text is kept
// within it by cutting the longest values, never by cutting the text.
constexpr size_t kParamExMax = 1023;

// The value's valid UTF-8, every byte that is not part of a character
// replaced by '?': a value that did not convert keeps its text readable and
// the JSON stays UTF-8.
std::string valid_utf8(std::string_view in) {
  if (text_is_utf8(in.data(), in.size())) return std::string(in);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    auto c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len <= in.size() - i && text_is_utf8(in.data() + i, len)) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += '?';
      i++;
    }
  }
  return out;
}

// Bytes the character at s[i] takes in param_ex, where a value is escaped
// once in the object and once more in the string the receiver places the
// object in; *len receives the character's length.
size_t escaped_size(const std::string &s, size_t i, size_t *len) {
  auto c = static_cast<unsigned char>(s[i]);
  *len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (c == '"' || c == '\\') return 4;
  if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 3;
  if (c < 0x20) return 7;
  return *len;
}

// The longest start of value, whole characters, that takes at most limit
// bytes in param_ex.
std::string_view value_within(const std::string &value, size_t limit) {
  size_t used = 0, i = 0;
  while (i < value.size()) {
    size_t len;
    size_t cost = escaped_size(value, i, &len);
    if (used + cost > limit) break;
    used += cost;
    i += len;
  }
  return std::string_view(value).substr(0, i);
}

const char *const kKeys[] = {"card_no", "job_number", "name", "department", "door_name"};
constexpr size_t kValues = sizeof kKeys / sizeof kKeys[0];

// The object as json-c prints it, placed inside a JSON string as json-c
// escapes it, without the string's quotation marks: what the receiver
// expects. Each value is cut to at most limit bytes of the result.
bool build_param_ex(const std::string (&values)[kValues], int in_and_out, size_t limit, std::string *out) {
  json_object *obj = json_object_new_object();
  if (obj == nullptr) return false;
  for (size_t i = 0; i < kValues; i++) {
    std::string_view v = value_within(values[i], limit);
    json_object_object_add(obj, kKeys[i], json_object_new_string_len(v.data(), static_cast<int>(v.size())));
  }
  json_object_object_add(obj, "in_and_out", json_object_new_int(in_and_out));
  const int flags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
  const char *inner = json_object_to_json_string_ext(obj, flags);
  json_object *wrap = inner != nullptr ? json_object_new_string(inner) : nullptr;
  json_object_put(obj);
  if (wrap == nullptr) return false;
  size_t len = 0;
  const char *text = json_object_to_json_string_length(wrap, flags, &len);
  bool ok = text != nullptr && len >= 2;
  if (ok) out->assign(text + 1, len - 2);
  json_object_put(wrap);
  return ok;
}

// Values up to the reader's limit, escaped twice, can take several times the
// room: the longest values are cut alike (on character boundaries) to the
// largest share that lets the whole text fit.
bool param_ex_of(const wg::Record &rec, std::string *out) {
  const std::string *raw[kValues] = {&rec.card_no, &rec.job_number, &rec.name, &rec.department, &rec.door_name};
  std::string values[kValues];
  size_t longest = 0;
  for (size_t i = 0; i < kValues; i++) {
    std::string utf8;
    wg_to_utf8(*raw[i], &utf8);
    values[i] = valid_utf8(utf8);
    longest = std::max(longest, values[i].size() * 7);
  }
  if (!build_param_ex(values, rec.in_and_out, longest, out)) return false;
  if (out->size() <= kParamExMax) return true;
  size_t fits = 0, too_long = longest;
  while (too_long - fits > 1) {
    size_t mid = fits + (too_long - fits) / 2;
    if (!build_param_ex(values, rec.in_and_out, mid, out)) return false;
    (out->size() <= kParamExMax ? fits : too_long) = mid;
  }
  return build_param_ex(values, rec.in_and_out, fits, out) && out->size() <= kParamExMax;
}

}  // namespace

bool wg_to_utf8(std::string_view in, std::string *out) {
  if (in.empty()) {
    out->clear();
    return true;
  }
  std::vector<char> buf(in.size() * 3 + 1);
  int n = os_code_convert("gb2312", "utf-8", buf.data(), static_cast<int>(buf.size()), in.data(),
                          static_cast<int>(in.size()));
  if (n <= 0) {
    out->assign(in);
    return false;
  }
  out->assign(buf.data(), static_cast<size_t>(n));
  return true;
}

bool wg_record_event(server_wg *s, const wg::Record &rec, int event) {
  Server *server = &s->base;
  // Only a full card record names the card in the event itself.
  const std::string &card_no = wg::record_type(rec.type).layout == wg::Layout::full_card ? rec.card_no : std::string();
  if (card_no.size() >= static_cast<size_t>(wg::kDevIdLen)) {
    OS_LOG_COUNT_I("strlen(card_no) >= MP_MAX_DEVID_LEN");
    return false;
  }
  if (rec.door_name.size() >= static_cast<size_t>(wg::kDevIdLen)) {
    OS_LOG_COUNT_I("strlen(door_name) >= MP_MAX_DEVID_LEN");
    return false;
  }
  std::string name_utf8;
  if (!wg_to_utf8(rec.door_name, &name_utf8)) OS_LOG_COUNT_I("os_code_convert() failed");
  if (name_utf8.size() >= static_cast<size_t>(kDoorNameUtf8Size)) name_utf8.resize(kDoorNameUtf8Size - 1);

  door_server_event event_msg;
  memset(&event_msg, 0, sizeof event_msg);
  event_msg.idx = -1;
  int num = doorserver_load(server->controller_num);
  for (int i = 0; i < num && event_msg.idx == -1; i++) {
    Controller *ctrl = server->controllers[i];
    int count = doorserver_load(ctrl->count);
    for (int j = 0; j < count; j++) {
      Door *door = ctrl->doors[j];
      if (name_utf8 != door->name) continue;
      if (strlen(ctrl->ctrl_id) >= sizeof event_msg.ctrl_id) {
        OS_LOG_COUNT_I("strlen(ctrl_id) >= MP_MAX_DEVID_LEN");
      } else {
        strcpy(event_msg.ctrl_id, ctrl->ctrl_id);
      }
      event_msg.idx = door->door_no;
      break;
    }
  }
  std::string param_ex;
  if (!param_ex_of(rec, &param_ex)) {
    OS_LOG_COUNT_E("param_ex cannot be built: event %d of door %s not sent", event, name_utf8.c_str());
    return false;
  }

  event_msg.event = event;
  event_msg.type = 0;
  event_msg.reserved = 0;
  event_msg.time = static_cast<int>(time(nullptr));
  memcpy(event_msg.door_text, rec.door_name.data(), rec.door_name.size());
  memcpy(event_msg.card_no, card_no.data(), card_no.size());
  event_msg.param_ex = param_ex.c_str();
  return doorserver_emit_taken(server, &event_msg) == 0;
}
