#include "upload_internal.h"
void client_upload2_timer_pass() {}
void client_upload2_on_package(NetUpload2 *, MpPackage *) {}
void client_upload2_on_disconnect(NetUpload2 *) {}
extern "C" CLIENT_API int client_sdk_get_upload2_pos(handle_qk upfd) {
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_UPLOAD2));
  return r.obj ? 0 : -1;
}
