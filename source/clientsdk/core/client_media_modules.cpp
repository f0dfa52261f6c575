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

module_state s_download;

int start(module_state &m) {
  m.started = true;
  return 1;
}

void ignore_event(const char *module, client_object *obj, int event) {
  OS_LOG_I("%s: no object of kind %d on this link, event %d dropped", module, obj ? obj->head.type : -1, event);
}

}  // namespace

int client_download_startup() {
  return start(s_download);
}

void client_download_on_link_event(client_object *obj, mslink_t *, int event, MpPackage *) {
  ignore_event("download", obj, event);
}
