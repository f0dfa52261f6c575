// Publication of events to the library's public-event function.
#include "ev_opt.h"

#include <atomic>

#include "zovos.h"

namespace {
std::atomic<ev_public_event_func> s_pf_public_event{nullptr};
std::atomic<bool> s_started{false};
}  // namespace

int ev_opt_set_public_event_func(ev_public_event_func func) {
  s_pf_public_event = func;
  return 1;
}

int ev_opt_startup(void) {
  if (s_started) {
    OS_LOG_I("ev_opt aready stat up");
    return 1;
  }
  if (s_pf_public_event.load() == nullptr) {
    OS_LOG_E("s_pf_public_event == NULL");
    return 0;
  }
  s_started = true;
  return 1;
}

void ev_opt_publish(int32_t event, int32_t event_sub, int64_t time, struct json_object *obj, void *usr,
                    int32_t msec_time) {
  if (obj == nullptr) {
    OS_LOG_E("jso_obj == NULL");
    return;
  }
  ev_public_event_func f = s_pf_public_event;
  const char *text = json_object_to_json_string(obj);
  if (f == nullptr || text == nullptr) return;
  if (!f(event, event_sub, time, msec_time, text, usr)) OS_LOG_E("!s_pf_public_event(event, usr)");
}
