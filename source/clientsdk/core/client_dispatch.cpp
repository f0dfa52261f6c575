// Link events of module 130, routed to the module that owns the link by the
// kind of the object named in the link's user data (its handle).
#include "client_modules.h"

namespace {

client_link_handler handler_of(int type) {
  switch (type) {
    case CLIENT_NET_TYPE_LOGIN:
      return client_login_on_link_event;
    case CLIENT_NET_TYPE_REALPLAY:
      return client_realplay_on_link_event;
    case CLIENT_NET_TYPE_HARDPLAY:
      return client_hardplay_on_link_event;
    case CLIENT_NET_TYPE_DOWNLOAD:
      return client_download_on_link_event;
    case CLIENT_NET_TYPE_NETTALK:
      return client_nettalk_on_link_event;
    case CLIENT_NET_TYPE_VIDEOTALK:
      return client_videotalk_on_link_event;
    case CLIENT_NET_TYPE_UPLOAD:
      return client_upload_on_link_event;
    case CLIENT_NET_TYPE_PUSH_STREAM:
      return client_pushstream_on_link_event;
    case CLIENT_NET_TYPE_UPLOAD2:
      return client_upload2_on_link_event;
    case CLIENT_NET_TYPE_ARCHIVE:
      return client_archive_on_link_event;
    case CLIENT_NET_TYPE_AUDIOTALK:
      return client_audiotalk_on_link_event;
    case CLIENT_NET_TYPE_VS_UPLOAD:
      return client_vsupload_on_link_event;
    case CLIENT_NET_TYPE_REALIMAGE:
      return client_realimage_on_link_event;
    default:
      return nullptr;
  }
}

}  // namespace

void on_client_event(mslink_t *link, int event, MpPackage *pkg) {
  // The user data is a handle, so an object freed meanwhile is simply not
  // found, and the one found stays alive until its handler returns.
  handle_qk fd = reinterpret_cast<handle_qk>(mslink_get_udata(link));
  client_obj_ref r(client_obj_acquire(fd));
  if (r.obj == nullptr) return;
  client_link_handler h = handler_of(r.obj->head.type);
  if (h == nullptr) {
    OS_LOG_COUNT_E("*type %d", r.obj->head.type);
    return;
  }
  client_event_scope scope(link);
  h(r.obj, link, event, pkg);
}
