#include "upload_internal.h"
void client_vsupload_timer_pass() {}
void client_vsupload_on_package(NetVsUpload *, MpPackage *) {}
void client_vsupload_on_disconnect(NetVsUpload *) {}
extern "C" CLIENT_API int client_sdk_vs_get_upload_pos(handle_qk upfd) {
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_VS_UPLOAD));
  return r.obj ? 0 : -1;
}
