// Playback control: ending a session, and the hooks the link path runs
// (the deferred position, the sync group).
#include <string.h>

#include "hardplay_internal.h"

namespace {

const char kStopPlayback[] =
    "\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n\t\t\t\t\t\t\t\t   <command name=\"stop_playback\">\n"
    "\t\t\t\t\t\t\t\t   </command>";

}  // namespace

void hardplay_run_deferred(NetHardplay *) {}

void hardplay_group_leave(NetHardplay *) {}

int hardplay_group_index(NetHardplay *) {
  return -1;
}

extern "C" {

CLIENT_API int client_sdk_stop_playback_ex(handle_qk fd, int keep) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  client_obj_ref ref(p);
  os_main_lock();
  mslink_t *link = p->mslink;
  if (link != nullptr && !send_command_str(link, MODULE_VS, &p->ri, kStopPlayback, int(sizeof kStopPlayback), 0, 0))
    OS_LOG_E("!send_command_str(stop_playback)");
  os_main_unlock();
  net_hardplay_release(p, keep);
  return 1;
}

CLIENT_API int client_sdk_stop_playback(handle_qk fd) {
  return client_sdk_stop_playback_ex(fd, 1);
}

}  // extern "C"
