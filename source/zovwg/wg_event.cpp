// Pushed records turned into door-server events.
#include <cstring>
#include <ctime>
#include <vector>

#include "wg_internal.h"

namespace {

constexpr int kParamExSize = 1024;
constexpr int kDoorNameUtf8Size = 120;

// A value placed inside param_ex: the receiver puts the whole text inside a
// JSON string and parses it again, so values are escaped twice.
std::string param_value(std::string_view raw) {
  std::string utf8;
  wg_to_utf8(raw, &utf8);
  return wg::json_escape(wg::json_escape(utf8));
}

std::string build_param_ex(const wg::Record &rec) {
  std::string text = "{\\\"card_no\\\":\\\"" + param_value(rec.card_no) + "\\\",\\\"job_number\\\":\\\"" +
                     param_value(rec.job_number) + "\\\",\\\"name\\\":\\\"" + param_value(rec.name) +
                     "\\\",\\\"department\\\":\\\"" + param_value(rec.department) + "\\\",\\\"door_name\\\":\\\"" +
                     param_value(rec.door_name) + "\\\",\\\"in_and_out\\\":" + std::to_string(rec.in_and_out) + "}";
  return text;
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

void wg_record_event(server_wg *s, const wg::Record &rec, int event) {
  Server *server = &s->base;
  // Only a full card record names the card in the event itself.
  const std::string &card_no = wg::record_type(rec.type).layout == wg::Layout::full_card ? rec.card_no : std::string();
  if (card_no.size() >= static_cast<size_t>(wg::kDevIdLen)) {
    OS_LOG_I("strlen(card_no) >= MP_MAX_DEVID_LEN");
    return;
  }
  if (rec.door_name.size() >= static_cast<size_t>(wg::kDevIdLen)) {
    OS_LOG_I("strlen(door_name) >= MP_MAX_DEVID_LEN");
    return;
  }
  std::string name_utf8;
  if (!wg_to_utf8(rec.door_name, &name_utf8)) OS_LOG_I("os_code_convert() failed");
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
        OS_LOG_I("strlen(ctrl_id) >= MP_MAX_DEVID_LEN");
      } else {
        strcpy(event_msg.ctrl_id, ctrl->ctrl_id);
      }
      event_msg.idx = door->door_no;
      break;
    }
  }
  char param_ex[kParamExSize];
  doorserver_copy_text(param_ex, sizeof param_ex, build_param_ex(rec).c_str());

  event_msg.event = event;
  event_msg.type = 0;
  event_msg.reserved = 0;
  event_msg.time = static_cast<int>(time(nullptr));
  memcpy(event_msg.door_text, rec.door_name.data(), rec.door_name.size());
  memcpy(event_msg.card_no, card_no.data(), card_no.size());
  event_msg.param_ex = param_ex;
  doorserver_emit(server, &event_msg);
}
