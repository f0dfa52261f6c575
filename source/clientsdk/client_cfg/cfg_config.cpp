// Configuration reads: one generic XML config command per item type, the
// reply's out_buffer decoded from hexadecimal over the caller's record.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client_cfg.h"
#include "client_internal.h"
#include "media_frames.h"

namespace {

constexpr int MAX_CMD_BUF_COUNT = 0x500000;
constexpr int TYPE_RECORD_TIMESPAN = 20011;
constexpr int TYPE_RECORD_DISTRIBUTION = 50001;

// Always returns false, which the exported functions pass on as their 0 result.
bool fail(const char *why, int code) {
  OS_LOG_E("%s", why);
  client_set_error(code);
  return false;
}

// Puts lead before every line, the first included, and a newline between lines but none after the
// last.
std::string lines(const char *lead, std::initializer_list<std::string> ls) {
  std::string out;
  for (const std::string &l : ls) {
    if (!out.empty()) out += '\n';
    out += lead;
    out += l;
  }
  return out;
}

std::string element(const char *name, long long v) {
  return std::string("<") + name + ">" + std::to_string(v) + "</" + name + ">";
}

// Looks at direct children only, and the first element of that name decides. An empty element, or
// one that does not start with text, gives NULL. The pointer belongs to the document, so it must
// not be used after xmlFreeDoc.
const char *child_text(xmlNodePtr root, const char *name) {
  for (xmlNodePtr c = root->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || xmlStrcmp(c->name, BAD_CAST name) != 0) continue;
    if (c->children == nullptr || c->children->type != XML_TEXT_NODE) return nullptr;
    return reinterpret_cast<const char *>(c->children->content);
  }
  return nullptr;
}

// Sends the read and decodes the reply's out_buffer into out (at most
// out_size bytes).
bool read_config(handle_qk loginfd, int type, const std::string &text, void *out, int out_size) {
  // The extra byte leaves room for the zero written at reply[n].
  std::vector<char> reply(size_t(MAX_CMD_BUF_COUNT) + 1);
  // Goes in as the buffer's capacity and comes back as the reply's length.
  int n = MAX_CMD_BUF_COUNT;
  if (!client_sdk_send_return(loginfd, text.c_str(), int(text.size()) + 1, reply.data(), &n)) return false;
  // A reply that fills the whole buffer may have been cut short, so it is refused rather than
  // parsed.
  if (n >= MAX_CMD_BUF_COUNT) return fail("recv_size >= MAX_CMD_BUF_COUNT", QK_ERROR_BUF_SMALL);
  reply[size_t(n)] = 0;
  // Leading blanks are skipped because an XML declaration is only valid at the very start of the
  // text.
  const char *p = reply.data();
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  // strlen ends the document at the first zero, so bytes after it are ignored. XML_PARSE_NONET
  // keeps the parser from fetching anything over the network.
  xmlDocPtr doc = xmlReadMemory(p, int(strlen(p)), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS);
  if (doc == nullptr) return fail("doc == NULL", QK_ERROR_PARSE);
  bool ok = false;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  // xmlGetProp returns a copy that has to be freed separately, unlike the child_text results
  // below, which point into doc.
  xmlChar *name = root ? xmlGetProp(root, BAD_CAST "name") : nullptr;
  const char *function = root ? child_text(root, "function") : nullptr;
  const char *ctype = root ? child_text(root, "command_type") : nullptr;
  const char *result = root ? child_text(root, "result") : nullptr;
  const char *hex = root ? child_text(root, "out_buffer") : nullptr;
  // The root is tested for NULL first because the later operands read through it. The checks that
  // follow make sure the reply answers this very request before its result and data are looked at.
  if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "command") != 0 || name == nullptr ||
      xmlStrcmp(name, BAD_CAST "config") != 0) {
    fail("root != command config", QK_ERROR_PARSE);
  } else if (function == nullptr || strcmp(function, "get_dvr_config") != 0) {
    fail("function != get_dvr_config", QK_ERROR_PARSE);
  } else if (ctype == nullptr || atoi(ctype) != type) {
    fail("command_type differs", QK_ERROR_PARSE);
  } else if (result == nullptr || strcmp(result, "ok") != 0) {
    fail("result != ok", QK_ERROR_REPLY);
  } else if (hex == nullptr) {
    fail("out_buffer == NULL", QK_ERROR_PARSE);
  } else {
    int len = int(strlen(hex));
    // Two digits make one byte, so 4 digits need 2 bytes. The one added keeps the vector from
    // being empty when there are fewer than two digits.
    std::vector<uint8_t> bytes(size_t(len / 2) + 1);
    int got = 0;
    if (!unserialize_data(hex, len, bytes.data(), int(bytes.size()), &got)) {
      fail("!unserialize_data", QK_ERROR_PARSE);
    } else {
      // Copies the smaller of the two lengths: 12 decoded bytes into an 8-byte record give 8,
      // while 8 into 12 leave the last 4 as the caller had them. The caller is not told how many
      // were written.
      memcpy(out, bytes.data(), size_t(std::min(got, out_size)));
      ok = true;
    }
  }
  xmlFree(name);
  xmlFreeDoc(doc);
  return ok;
}

}  // namespace

extern "C" {

// The record serves as both input and output: its first four bytes name the channel, and the
// decoded reply is then written over it from the start.
CLIENT_API int client_sdk_get_config(handle_qk loginfd, int command_type, void *record, int size) {
  if (command_type != TYPE_RECORD_TIMESPAN) return fail("command_type not supported", QK_ERROR_NOT_SUPPORT);
  if (record == nullptr || size < int(sizeof(int32_t))) return fail("record_timespan_info == NULL", QK_ERROR_PARAM);
  int32_t channel;
  // memcpy lets the caller's record have any alignment.
  memcpy(&channel, record, sizeof channel);
  std::string text =
      lines("\t\t\t\t\t\t\t   ",
            {"<?xml version=\"1.0\"?>", "<command name=\"config\">", "<function>get_dvr_config</function>",
             element("command_type", command_type), element("channel", channel), "</command>"});
  return read_config(loginfd, command_type, text, record, size) ? 1 : 0;
}

CLIENT_API int client_sdk_get_config_ex(handle_qk loginfd, int command_type, int channel, const void *in, int in_size,
                                        void *out, int out_size) {
  if (command_type != TYPE_RECORD_DISTRIBUTION) return fail("command_type not supported", QK_ERROR_NOT_SUPPORT);
  // The input holds two int32 values, year and then month, so it needs at least 8 bytes. The
  // values 2024 and 5 become the elements year 2024 and month 5.
  if (in == nullptr || in_size < int(2 * sizeof(int32_t)))
    return fail("record_distribution_info  == NULL", QK_ERROR_PARAM);
  if (out == nullptr || out_size <= 0) return fail("out_buf == NULL", QK_ERROR_PARAM);
  int32_t ym[2];
  // Both values are taken out before anything is written to out, so in and out may be the same
  // memory.
  memcpy(ym, in, sizeof ym);
  std::string text =
      lines("", {"<?xml version=\"1.0\"?>", "<command name=\"config\">", "<function>get_dvr_config</function>",
                 element("command_type", command_type), element("channel", channel), element("year", ym[0]),
                 element("month", ym[1]), "</command>"});
  return read_config(loginfd, command_type, text, out, out_size) ? 1 : 0;
}

}  // extern "C"
