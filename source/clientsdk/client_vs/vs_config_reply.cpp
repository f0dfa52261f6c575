// The config exchange and the check of the device's answer. The item is
// decoded aside and handed to the caller only once every part of the answer
// checked out, so a refused or foreign answer leaves the record as it was.
#include <libxml/parser.h>
#include <stdlib.h>
#include <string.h>

#include "media_frames.h"
#include "vs_config_internal.h"

bool cfg_send_return(handle_qk loginfd, const std::string &text, int cap, std::string *reply, const char *what) {
  char *buf = static_cast<char *>(malloc(size_t(cap)));
  if (buf == nullptr) OS_LOG_F("ret_xml_data == NULL");
  // n goes in as the buffer's capacity and comes back as the reply's length, which assign relies
  // on because the reply may hold zero bytes. The size sent includes the text's closing NUL. On
  // failure *reply is left as it was.
  int n = cap;
  bool ok = client_sdk_send_return(loginfd, text.c_str(), int(text.size()) + 1, buf, &n) != 0;
  if (ok) {
    reply->assign(buf, size_t(n));
  } else {
    OS_LOG_E("%s", what);
  }
  free(buf);
  return ok;
}

int cfg_check_reply(const std::string &reply, const char *function, int type, void *target, int cap) {
  // The static initializer runs xmlInitParser once, on the first call, even when several threads
  // arrive together.
  static const bool parser_ready = (xmlInitParser(), true);
  (void)parser_ready;
  // Devices end their answer with a zero; nothing after it counts.
  size_t len = strnlen(reply.data(), reply.size());
  if (len == 0) return cfg_refuse("ret_xml_data == NULL", QK_ERROR_PARAM);
  xmlDocPtr doc = xmlReadMemory(reply.data(), int(len), nullptr, nullptr,
                                XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return cfg_refuse("doc == NULL", QK_ERROR_PARSE);
  const char *why = nullptr;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlChar *name = nullptr;
  if (root == nullptr) {
    why = "root == NULL";
  } else if (xmlStrcmp(root->name, BAD_CAST "command") != 0) {
    why = "xmlStrcmp(root->name, BAD_CAST command) != 0";
  } else if ((name = xmlGetProp(root, BAD_CAST "name")) == nullptr) {
    why = "name == NULL";
  } else if (xmlStrcmp(name, BAD_CAST "config") != 0) {
    why = "xmlStrcmp(name, BAD_CAST config) != 0";
  }
  // The name is still null when an earlier test failed, and freeing null does nothing, so one call
  // serves every branch.
  xmlFree(name);
  if (why != nullptr) {
    xmlFreeDoc(doc);
    return cfg_refuse(why, QK_ERROR_PARSE);
  }
  if (!cmd_xml_children_agree(root)) {
    xmlFreeDoc(doc);
    return cfg_refuse("the reply's elements contradict each other", QK_ERROR_PARSE);
  }
  // Without a target, as in the write calls, the item counts as good from the start and no
  // out_buffer is needed.
  bool function_ok = false, type_ok = false, result_ok = false, item_ok = target == nullptr;
  std::vector<uint8_t> item;
  for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
    const char *v = c->type == XML_ELEMENT_NODE ? cmd_xml_value(c) : nullptr;
    if (v == nullptr) continue;
    if (xmlStrcmp(c->name, BAD_CAST "function") == 0) {
      if (strcmp(v, function) != 0) {
        OS_LOG_E("!!!!!!!!content:%s  error", v);
        break;
      }
      function_ok = true;
    } else if (xmlStrcmp(c->name, BAD_CAST "command_type") == 0) {
      int got = 0;
      type_ok = cmd_parse_int(v, &got) && got == type;
      if (!type_ok) OS_LOG_E("!!!!!cmd_type:%d, command_type:%s", type, v);
    } else if (xmlStrcmp(c->name, BAD_CAST "result") == 0) {
      if (strcmp(v, "ok") != 0) {
        OS_LOG_E("!!!!!!!!result:%s  not ok", v);
        break;
      }
      result_ok = true;
    } else if (target != nullptr && xmlStrcmp(c->name, BAD_CAST "out_buffer") == 0) {
      size_t digits = strlen(v);
      // Two characters make one byte, so a cap of 4 admits up to 8 characters. The extra byte
      // keeps the buffer non-empty when the text is empty.
      item.assign(digits / 2 + 1, 0);
      int got = 0;
      if (digits > size_t(cap) * 2 || !unserialize_data(v, int(digits), item.data(), int(item.size()), &got)) {
        OS_LOG_E("!!!!!!!!unserialize_data not ok");
        item_ok = false;
        break;
      }
      item.resize(size_t(got));
      item_ok = true;
    }
  }
  xmlFreeDoc(doc);
  // An element that never appeared leaves its flag false and fails the answer just like a wrong
  // value. No error code is set here.
  if (!(function_ok && type_ok && result_ok && item_ok)) return 0;
  // An empty out_buffer is still a success, with the target left untouched.
  if (target != nullptr && !item.empty()) memcpy(target, item.data(), item.size());
  return 1;
}
