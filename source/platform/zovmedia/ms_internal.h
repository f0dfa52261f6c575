// State shared by the link and start-up sources of zovmedia.
#ifndef ZOVMEDIA_MS_INTERNAL_H
#define ZOVMEDIA_MS_INTERNAL_H

#include <string>

#include "zovmedia.h"

void ms_set_error(int code);
bool ms_started();
int ms_max_links();
ms_event_func ms_binding(int module);
// The address of a supervising id from the static route table.
bool ms_route_lookup(const std::string &id, std::string *ip, uint16_t *port);

// Closes every link that is still up; each owner gets its disconnect event
// (on the calling thread) and still stops its link itself.
void ms_drop_all_links();

#endif
