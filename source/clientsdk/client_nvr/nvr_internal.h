// What the NVR command files share: the two forms of command text (printed
// from a template, built with json-c), the exchange with the login's service
// and the chunked transfer to the NVR service.
#ifndef ZOV_NVR_INTERNAL_H
#define ZOV_NVR_INTERNAL_H

#include <string>

#include "client_internal.h"
#include "client_nvr.h"
#include "json.h"

// A caller's text inside a JSON string of a printed command; max bounds a
// fixed-size field that may lack its zero.
std::string nvr_esc(const char *text, size_t max = size_t(-1));

// Sets the session counter of client_sdk_extract_frame_by_file, so that the
// library's own tests reach its wrap without a billion extractions.
void nvr_set_frame_session(int32_t value);

// Refuses an argument: logs why, leaves QK_ERROR_PARAM.
void nvr_refuse(const char *why);

// A printed command fits the command buffer (64,512 bytes with its zero);
// otherwise logged and, with set_code, QK_ERROR_MEM_OUT.
bool nvr_text_fits(const std::string &text, bool set_code = true);

// {"cmd":name,"param":param} printed by json-c; takes param. False
// (QK_ERROR_MEM_OUT when too long) when it cannot be printed or does not fit.
bool nvr_build(const char *name, json_object *param, std::string *text);

// Sends text on the login with a cleared 64,512-byte reply buffer and parses
// the reply: the reply object (the caller puts it), or NULL after a failed
// send (the channel's code stands) or an unreadable reply.
json_object *nvr_ask(handle_qk loginfd, const std::string &text);

// The reply's "ret" (-1 when missing) for a "ret" export; -1 when nothing
// came back. Logs a nonzero "ret".
int nvr_ask_ret(handle_qk loginfd, const std::string &text);

// The chunked transfer to the NVR service: the reply payload (at most cap
// bytes) in *payload; false when the transfer failed.
bool nvr_transfer(handle_qk loginfd, const std::string &text, int cap, std::string *payload);

// The six integer keys prefix_year .. prefix_second of a time.
void nvr_put_time(json_object *param, const char *prefix, const vod_time &t);

#endif
