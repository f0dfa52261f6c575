// Start-up and link-event entry points of the library's modules.
#ifndef ZOV_CLIENT_MODULES_H
#define ZOV_CLIENT_MODULES_H

#include "client_internal.h"

// Lets code that holds only a pointer to one of these functions start a module or hand it a link
// event, without seeing the module's own types. The start-up functions take no arguments and
// report through an int, while the link handlers share one signature.
int client_realplay_startup();
int client_ptz_startup();
int client_hardplay_startup();
int client_talk_startup();
int client_download_startup();
int client_upload_startup();
int net_findfile_startup();
int client_archive_startup();
int client_push_stream_startup();
int client_realimage_startup();

// The twelve handlers below match this type exactly, so one pointer can stand for any of them. A
// parameter changed here must change in those declarations and their definitions too.
typedef void (*client_link_handler)(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_realplay_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_hardplay_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_download_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_nettalk_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_videotalk_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_upload_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_pushstream_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_upload2_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_archive_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_audiotalk_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_vsupload_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);
void client_realimage_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg);

// Takes neither an object nor a link, so it does not fit client_link_handler and has to be called
// by name or through another pointer type.
int client_sdk_on_public_event(int32_t event, int32_t event_sub, int64_t time, int32_t msec_time, const char *obj_text,
                               void *usr);

#endif
