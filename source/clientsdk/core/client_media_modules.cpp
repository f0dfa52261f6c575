// Start-up and link-event entry points of the media and command modules.
// Each module keeps its objects in its own source once it has any; until
// then its start-up only marks it started and its handler has no object
// kinds to serve.
#include <atomic>

#include "client_internal.h"

namespace {

struct module_state {
  std::atomic<bool> started{false};
};

module_state s_hardplay, s_download, s_push_stream, s_realimage;

int start(module_state &m) {
  m.started = true;
  return 1;
}

void ignore_event(const char *module, client_object *obj, int event) {
  OS_LOG_I("%s: no object of kind %d on this link, event %d dropped", module, obj ? obj->head.type : -1, event);
}

}  // namespace

int client_hardplay_startup() {
  return start(s_hardplay);
}
int client_download_startup() {
  return start(s_download);
}
int client_push_stream_startup() {
  return start(s_push_stream);
}
int client_realimage_startup() {
  return start(s_realimage);
}

void client_hardplay_on_link_event(client_object *obj, mslink_t *, int event, MpPackage *) {
  ignore_event("hardplay", obj, event);
}
void client_download_on_link_event(client_object *obj, mslink_t *, int event, MpPackage *) {
  ignore_event("download", obj, event);
}
void client_pushstream_on_link_event(client_object *obj, mslink_t *, int event, MpPackage *) {
  ignore_event("pushstream", obj, event);
}
void client_realimage_on_link_event(client_object *obj, mslink_t *, int event, MpPackage *) {
  ignore_event("realimage", obj, event);
}
