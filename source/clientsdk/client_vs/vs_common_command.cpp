// The free-form common commands, whose replies have a form of their own,
// and a device's batch parameters, whose reply goes to the caller unread.
#include <json-c/json.h>
#include <libxml/parser.h>
#include <string.h>

#include <string>

#include "client_internal.h"
#include "client_vs_queries.h"
#include "cmdkit.h"

namespace {

// A code of 0 leaves the thread's error code untouched, for failures where this file has no code
// of its own to set.
int refuse(const char *why, int code) {
  OS_LOG_E("%s", why);
  if (code != 0) client_set_error(code);
  return 0;
}

// The flags start false and are judged together after the loop, so a missing element fails the
// reply just as a wrong one does.
struct common_reply {
  bool function = false;
  bool command_type = false;
  bool result = false;
  bool out_buffer = false;
  bool too_long = false;
};

// Reads the reply's children in document order. The set command goes on
// past a failed result and asks out_buffer only of a caller that gave a
// buffer; the get command stops at a failed result.
int check_reply(const std::string &reply, const char *function, int command, bool get, char *out_buf,
                int out_buf_size) {
  // Parsing stops at the first zero byte, so a terminator counted in the reply's size does not
  // reach the parser as stray content.
  xmlDocPtr doc = xmlReadMemory(reply.data(), int(strnlen(reply.data(), reply.size())), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
  // An unreadable reply leaves doc and root null, so this one test covers both bad XML and a wrong
  // root element.
  if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "command") != 0) {
    if (doc) xmlFreeDoc(doc);
    return refuse("xmlStrcmp(root->name, BAD_CAST command) != 0", QK_ERROR_PARSE);
  }
  xmlChar *name = xmlGetProp(root, BAD_CAST "name");
  bool named = name != nullptr && xmlStrcmp(name, BAD_CAST "command") == 0;
  xmlFree(name);
  if (!named) {
    xmlFreeDoc(doc);
    return refuse("xmlStrcmp(name, BAD_CAST command) != 0", QK_ERROR_PARSE);
  }
  // This has to come before the loop, which only ever sets flags: a failed result after an ok one
  // would not clear seen.result.
  if (!cmd_xml_children_agree(root)) {
    xmlFreeDoc(doc);
    return refuse("the reply's elements contradict each other", QK_ERROR_REPLY);
  }
  // For a get, common_command has already insisted on a buffer of positive size. A set with no
  // buffer or size 0 skips out_buffer and succeeds without it.
  bool want_out = get || (out_buf != nullptr && out_buf_size > 0);
  common_reply seen;
  for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    const char *value = cmd_xml_value(n);
    const char *v = value ? value : "";
    if (xmlStrcmp(n->name, BAD_CAST "function") == 0) {
      if (strcmp(v, function) != 0) {
        OS_LOG_E("!!!!!!!!content:%s  error", v);
        break;
      }
      seen.function = true;
    } else if (xmlStrcmp(n->name, BAD_CAST "command_type") == 0) {
      int t = 0;
      // A wrong type does not end the loop; the flag stays unset and the final check fails. An
      // out_buffer further on may still be copied, so the buffer's content counts only when the
      // call returns 1.
      if (cmd_parse_int(v, &t) && t == command)
        seen.command_type = true;
      else
        OS_LOG_E("!!!!!cmd_type:%d, command_type:%s", command, v);
    } else if (xmlStrcmp(n->name, BAD_CAST "result") == 0) {
      if (strcmp(v, "ok") == 0) {
        seen.result = true;
      } else {
        OS_LOG_E("!!!!!!!!result:%s  not ok", v);
        // Stopping here keeps an out_buffer that follows a failed result out of the caller's
        // buffer. A set reads on, so text sent along with a failure can still reach its caller.
        if (get) break;
      }
    } else if (xmlStrcmp(n->name, BAD_CAST "out_buffer") == 0) {
      if (!want_out) continue;
      // With out_buf_size 16, a text of 15 bytes fits with its zero and one of 16 is refused,
      // leaving the buffer as it was.
      size_t len = strlen(v);
      // A text that fills the buffer would leave it without its zero.
      if (len >= size_t(out_buf_size)) {
        seen.too_long = true;
        break;
      }
      // strncpy also zeroes the rest of the buffer. An empty text clears the whole buffer for a
      // get, but for a set it leaves the buffer alone and still counts as seen.
      if (get || len > 0) strncpy(out_buf, v, size_t(out_buf_size));
      seen.out_buffer = true;
    } else {
      OS_LOG_E("!!!!!!!!unkown type");
    }
  }
  xmlFreeDoc(doc);
  // Tested first because the early break leaves out_buffer unset, and the next check would report
  // the long text as QK_ERROR_REPLY.
  if (seen.too_long) return refuse("strlen(out_buffer) >= out_buf_size", QK_ERROR_BUF_SMALL);
  if (!seen.function || !seen.command_type || !seen.result || (want_out && !seen.out_buffer))
    return refuse("the reply lacks an element or reports a failure", QK_ERROR_REPLY);
  return 1;
}

// Arguments are checked in a fixed order, login first, so a bad handle is reported even when the
// buffers are wrong too. Nothing is sent until all checks pass.
int common_command(handle_qk loginfd, const char *function, bool get, int command, const char *in_buf, int in_buf_size,
                   char *out_buf, int out_buf_size) {
  {
    // The lookup only proves that the handle names a login. The reference is given back at once,
    // since the send below works from the handle.
    netlogin *login = client_login_from_fd(loginfd);
    if (login == nullptr) return refuse("netlogin == NULL", QK_ERROR_BAD_HANDLE);
    client_obj_release(login);
  }
  if (in_buf == nullptr || in_buf_size <= 0) return refuse("in_buf == NULL || in_buf_size <= 0", QK_ERROR_PARAM);
  if (get && (out_buf == nullptr || out_buf_size <= 0))
    return refuse("out_buf == NULL || out_buf_size <= 0", QK_ERROR_PARAM);
  // in_buf needs no terminator, as the read ends at a zero byte or at in_buf_size. The size
  // element still carries the caller's number: "abc" in a 64-byte buffer goes out as three
  // characters with in_buffer_size 64.
  std::string in(in_buf, strnlen(in_buf, size_t(in_buf_size)));
  cmd_xml text("command", "");
  text.text("function", function).num("command", command).text("in_buffer", in.c_str());
  text.num("in_buffer_size", in_buf_size);
  if (!text.finish("size >= MP_MAX_DATA_LEN")) {
    // Common commands have always reported a text that does not fit so.
    client_set_error(QK_ERROR_PARSE);
    return 0;
  }
  std::string reply;
  if (!cmd_send_return(loginfd, text.str(), &reply)) return refuse("!client_sdk_send_return()", QK_ERROR_SEND_CMD);
  return check_reply(reply, function, command, get, out_buf, out_buf_size);
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_set_common_command(handle_qk loginfd, int command, const char *in_buf, int in_buf_size,
                                             char *out_buf, int out_buf_size) {
  return common_command(loginfd, "set_common_command", false, command, in_buf, in_buf_size, out_buf, out_buf_size);
}

CLIENT_API int client_sdk_get_common_command(handle_qk loginfd, int command, const char *in_buf, int in_buf_size,
                                             char *out_buf, int out_buf_size) {
  return common_command(loginfd, "get_common_command", true, command, in_buf, in_buf_size, out_buf, out_buf_size);
}

// Returns 1 once the exchange succeeds. Whether the device accepted the parameters has to be read
// from recv_buf by the caller.
CLIENT_API int client_sdk_set_batch_info(handle_qk loginfd, const batch_info *info, int wait_time, char *recv_buf,
                                         int *recv_size) {
  {
    netlogin *login = client_login_from_fd(loginfd);
    if (login == nullptr) return refuse("netlogin == NULL", QK_ERROR_BAD_HANDLE);
    client_obj_release(login);
  }
  if (info == nullptr) return refuse("batch_info == NULL", QK_ERROR_BAD_HANDLE);
  // The count bounds the loop over info->channels, so it must be checked before that loop. Zero is
  // allowed and sends an empty list.
  if (info->channel_count < 0 || info->channel_count > CLIENT_VS_BATCH_CHANNELS)
    return refuse("channel_count < 0 || channel_count > 640", QK_ERROR_PARAM);
  json_object *jso = json_object_new_object();
  json_object *chs = json_object_new_array();
  if (jso == nullptr || chs == nullptr) {
    if (jso) json_object_put(jso);
    if (chs) json_object_put(chs);
    return refuse(jso == nullptr ? "jso == NULL" : "jso_chs == NULL", 0);
  }
  for (int i = 0; i < info->channel_count; i++) json_object_array_add(chs, json_object_new_int(info->channels[i]));
  // The array now belongs to jso, so the single put below releases both.
  json_object_object_add(jso, "channels", chs);
  // The printed text is owned by jso and must be copied before the put. Channels 1 and 2 give {
  // "channels": [ 1, 2 ] }, which travels as the content of the ch element.
  std::string channels = json_object_to_json_string(jso);
  json_object_put(jso);
  // An address may fill all 16 bytes without a zero, so the read is bounded by the field.
  std::string ip(info->ntp_svr_ip, strnlen(info->ntp_svr_ip, sizeof info->ntp_svr_ip));
  cmd_xml text("set_batch_info", "");
  text.text("ch", channels.c_str()).num("stream_type", info->stream_type).num("ntp_set", info->ntp_set ? 1 : 0);
  text.text("ntp_svr_ip", ip.c_str()).num("ntp_svr_port", info->ntp_svr_port).num("interval", info->interval);
  text.num("video_param_set", info->video_param_set ? 1 : 0).num("video_size", info->video_size);
  text.num("max_code_rate", info->max_code_rate).num("encode_mode", info->encode_mode);
  if (!text.finish("size >= MP_MAX_DATA_LEN")) return 0;
  const std::string &s = text.str();
  // The length includes the terminating zero. The error code is left as the send set it.
  if (!client_sdk_send_return_ex3(loginfd, s.c_str(), int(s.size()) + 1, nullptr, 0, wait_time, recv_buf, recv_size))
    return refuse("!client_sdk_send_return_ex3()", 0);
  return 1;
}

}  // extern "C"
