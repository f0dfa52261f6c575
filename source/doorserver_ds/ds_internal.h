// What the DS plugin's source files share beyond the public header.
#ifndef DOORSERVER_DS_INTERNAL_H
#define DOORSERVER_DS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "doorserver_ds.h"

// Closes the link of `user` and takes it off the list of links, so that a
// server can be freed: after it returns, the link's handler is not running
// and never runs again. 0 when user has no link.
int netsdk_event_release(intptr_t user);

// The 12-byte open command and the 57-byte door-mode command for the
// controller numbered by sn (hexadecimal text, at most 24 bits) and door
// 0..3. Return the length, or 0 when sn is not such a number.
enum { DS_OPEN_CMD_LEN = 12, DS_MODE_CMD_LEN = 57 };
int ds_build_open_cmd(const char *sn, int door_no, uint8_t out[DS_OPEN_CMD_LEN]);
int ds_build_mode_cmd(const char *sn, int door_no, uint8_t mode, uint8_t out[DS_MODE_CMD_LEN]);

// A controller number given as hexadecimal text (what the database keeps as
// DevMacAddr): 1 with *out set when the whole text is such a number of at
// most 24 bits.
int ds_parse_controller_no(const char *text, uint32_t *out);

#endif
