// What the device command files share: the command texts with their
// lead-ins and the exchange with the video-server service.
#ifndef ZOV_VS_INTERNAL_H
#define ZOV_VS_INTERNAL_H

#include <string>

#include "client_internal.h"
#include "client_vs.h"
#include "cmdkit.h"

// A command text with the lead-in the device side expects for it.
cmd_xml vs_command(const char *name);

// Finished text to MODULE_VS without a session.
int vs_send_only(handle_qk loginfd, cmd_xml &text, bool want_reply);
// Finished text to MODULE_VS, waited for; the reply in *reply.
int vs_ask(handle_qk loginfd, cmd_xml &text, int wait_ms, std::string *reply, int no_link_code = QK_ERROR_NOT_LINK);
// A command whose reply is only ok or a refusal; routine names the reply
// check in the failure log.
int vs_ask_flag(handle_qk loginfd, cmd_xml &text, const char *reply_name, const char *routine,
                int no_link_code = QK_ERROR_NOT_LINK);
// The reply of *reply parsed under reply_name; logs "!routine" when it is not
// a reply to that command.
int vs_parse(cmd_xml_reply *r, const std::string &reply, const char *reply_name, const char *routine);

// The export's failure when an argument check fails.
int vs_refuse(const char *why);

#endif
