// What the BTK plugin's source files share beyond the public header: the
// four web-service calls. Each makes its own gSOAP context, copies what it
// needs out of the response and ends the context before it returns; no lock
// is held. Results: 0 (SOAP_OK) when the call went through, the gSOAP error
// code when it failed (logged), -1 for missing arguments.
#ifndef DOORSERVER_BTK_INTERNAL_H
#define DOORSERVER_BTK_INTERNAL_H

#include <stddef.h>

#include <vector>

#include "doorserver_btk.h"

// Response texts are kept in buffers of this size (cut without splitting a
// UTF-8 character); an absent text is empty.
enum { BTK_TEXT_LEN = 64 };

struct btk_controller_data {
  char area_id[BTK_TEXT_LEN];
  char area_name[BTK_TEXT_LEN];
  char address[BTK_TEXT_LEN];
  char ctrl_id[BTK_TEXT_LEN];
  char name[BTK_TEXT_LEN];
  bool has_no;
  int ctrl_no;
};

struct btk_door_data {
  char floor_id[BTK_TEXT_LEN];
  char floor_name[BTK_TEXT_LEN];
  char door_no[BTK_TEXT_LEN];
  bool has_floor_no;
  int floor_no;
};

// The device list's bounds. A server's objects hold no more controllers,
// nor doors a controller; the doors in all keep the list's objects (about a
// kilobyte a door while it is built) under 100 MiB and its text under
// 16 MiB. A list past any of them is refused whole.
enum {
  BTK_LIST_MAX_CONTROLLERS = DOOR_SERVER_MAX_CONTROLLERS,
  BTK_LIST_MAX_DOORS = DOOR_SERVER_MAX_DOORS,
  BTK_LIST_MAX_ALL_DOORS = 65536,
};

// *present is false when the response holds no result list. *named is the
// number of entries the response names; past `max` none is copied.
int web_service_get_controller_datas(const char *host, std::vector<btk_controller_data> *out, bool *present, size_t max,
                                     size_t *named);
int web_service_get_door_datas_by_controller_id(const char *host, const char *ctrl_id, std::vector<btk_door_data> *out,
                                                bool *present, size_t max, size_t *named);
// *result: 1 true, 0 false, -1 absent.
int web_service_remote_open(const char *host, const char *ctrl_id, int door_no, const char *remote_action, int *result);
// *present is false when the response holds no result text.
int web_service_get_device_status_by_device_id(const char *host, const char *device_id, char *out, size_t size,
                                               bool *present);

#endif
