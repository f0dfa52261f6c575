// The record-search object (kind 4) behind a find handle. Kept out of the
// public header: other modules of the library open and free searches through
// these functions, client programs only see the handle.
#ifndef ZOV_FINDFILE_OBJECT_H
#define ZOV_FINDFILE_OBJECT_H

#include "client_internal.h"
#include "net_findfile.h"

struct netfind : client_object {
  handle_qk loginfd = -1;
  int32_t session_id = -1;
  int wait_time = 0;
  // The login's link the search was opened on (its link_gen), when bound: a
  // session number the server gave on that link is unknown on a later one.
  bool link_bound = false;
  uint32_t link_gen = 0;
};

int net_findfile_startup();
netfind *client_findfile_new();
// Sends findfile_close for the object's session and frees it; 1, or 0 with
// 0x01000002 when no object is given.
int client_findfile_destroy(netfind *f);
// Frees the object without a findfile_close: for searches run by another
// service, or that close their device session themselves, whose session
// number means nothing to the video server's search; 1, or 0 as above.
int client_findfile_free(netfind *f);
// The live object behind a find handle, with a reference (release with
// client_obj_release); NULL with 0x01000015.
netfind *client_findfile_from_fd(handle_qk findfd);
// Opens the object for a find_file reply: 1 with *findfd set, 0.
int deal_with_find_file_return(handle_qk loginfd, const char *reply, int len, handle_qk *findfd);

#endif
