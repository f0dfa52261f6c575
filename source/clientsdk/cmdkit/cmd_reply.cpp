// Readers of XML command replies. A reply is bytes with a length, not a C
// text: the parser gets the length and never looks past it.
#include <errno.h>
#include <json-c/json.h>
#include <libxml/parser.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "client_internal.h"
#include "cmdkit.h"
#include "json.h"

// Turns reply bytes into checked values, once for JSON and once for XML. Both halves sort a field
// into good, missing or bad, so a caller can tell an absent field from a wrong one. On the XML
// side parse has to succeed before root() gives the finders a node to search. The nodes and text
// pointers they hand out belong to the document held here and end with it or at the next parse.
// What counts as a value is decided by cmd_xml_value, and the finders build on it.
cmd_xml_reply::~cmd_xml_reply() {
  if (doc_) xmlFreeDoc(doc_);
}

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Exactly one JSON value in text, blanks around it allowed.
json_object *parse_one(std::string_view text, bool strict) {
  // The tokener takes its length as an int, so a longer text is refused instead of being passed
  // with a wrapped length.
  if (text.size() > size_t(INT32_MAX)) return nullptr;
  json_tokener *tok = json_tokener_new();
  if (tok == nullptr) OS_LOG_F("json_tokener_new() == NULL");
  if (strict) json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
  json_object *v = json_tokener_parse_ex(tok, text.data(), int(text.size()));
  bool whole = false;
  if (v != nullptr) {
    // Whatever follows the value would ride along with it.
    whole = true;
    for (size_t i = size_t(tok->char_offset); i < text.size(); i++) whole = whole && blank(text[i]);
  } else if (json_tokener_get_error(tok) == json_tokener_continue) {
    // A bare number is only known to be complete at the end of its text.
    v = json_tokener_parse_ex(tok, "", 1);
    whole = v != nullptr;
  }
  // Freed only now because char_offset was still needed above. The value holds its own reference
  // and outlives the tokener.
  json_tokener_free(tok);
  if (!whole && v != nullptr) {
    json_object_put(v);
    v = nullptr;
  }
  return v;
}

}  // namespace

// The parsed tree serves only as proof and is dropped at once; the caller goes on using its own
// text.
bool cmd_json_is_one_value(std::string_view text) {
  json_object *v = parse_one(text, true);
  if (v == nullptr) return false;
  json_object_put(v);
  return true;
}

namespace {

// A NULL obj, an obj that is no JSON object, an absent key and a null member all give NULL, which
// the getters report as CMD_MISSING. The result is borrowed from obj and must not be put.
json_object *json_member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (obj == nullptr || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v))
    return nullptr;
  return json_object_is_type(v, json_type_null) ? nullptr : v;
}

}  // namespace

// Writes *out only on CMD_OK; cmd_json_int relies on this to keep its default.
cmd_field cmd_json_get_int(json_object *obj, const char *key, int *out) {
  int64_t v = 0;
  int f = json_object_get_field_int_checked(obj, key, INT32_MIN, INT32_MAX, 0, 0, &v);
  if (f == JSON_FIELD_OK) *out = int(v);
  return f == JSON_FIELD_OK ? CMD_OK : f == JSON_FIELD_MISSING ? CMD_MISSING : CMD_BAD;
}

cmd_field cmd_json_get_number(json_object *obj, const char *key, double *out) {
  json_object *v = json_member(obj, key);
  if (v == nullptr) return CMD_MISSING;
  // The type is checked first because json_object_get_double would also convert a text such as
  // "3". An integer is accepted and widened.
  if (!json_object_is_type(v, json_type_double) && !json_object_is_type(v, json_type_int)) return CMD_BAD;
  *out = json_object_get_double(v);
  return CMD_OK;
}

cmd_field cmd_json_get_text(json_object *obj, const char *key, const char **out) {
  json_object *v = json_member(obj, key);
  if (v == nullptr) return CMD_MISSING;
  if (!json_object_is_type(v, json_type_string)) return CMD_BAD;
  const char *s = json_object_get_string(v);
  if (strlen(s) != size_t(json_object_get_string_len(v))) return CMD_BAD;
  *out = s;
  return CMD_OK;
}

int cmd_json_int(json_object *obj, const char *key, int def) {
  int v = def;
  return cmd_json_get_int(obj, key, &v) == CMD_OK ? v : def;
}

json_object *cmd_json_reply(std::string_view data) {
  // Replies are usually sent with their zero; the value ends before it.
  size_t n = data.size();
  while (n > 0 && data[n - 1] == '\0') n--;
  // Only zeros at the end are dropped: {"a":1} with two zeros shrinks from 9 bytes to 7. A zero
  // between two values stays and fails the whole reply, since it is no blank.
  return parse_one(data.substr(0, n), false);
}

// Every check runs only while why is NULL, so the first failure decides and later checks never
// touch a missing node. The return tells whether the reply was understood, not whether the device
// agreed: a result of "5" returns 1 with ok() false and code() 5, while "0" or "abc" returns 0.
int cmd_xml_reply::parse(std::string_view data, const char *name) {
  // The parser's tables are set up once before any thread uses them.
  static const bool parser_ready = (xmlInitParser(), true);
  (void)parser_ready;
  // An object may parse again, which invalidates nodes taken from the earlier reply. The verdict
  // is reset too, so a failed parse cannot show the old one.
  if (doc_) xmlFreeDoc(doc_);
  doc_ = nullptr;
  root_ = nullptr;
  ok_ = false;
  code_ = 0;
  const char *why = nullptr;
  xmlChar *reply_name = nullptr, *result = nullptr;
  if (data.size() > size_t(INT32_MAX)) {
    why = "doc == NULL";
  } else {
    // Recovery can yield a tree even from damaged XML, so a document alone proves little and the
    // checks below decide.
    doc_ = xmlReadMemory(data.data(), int(data.size()), nullptr, nullptr,
                         XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  }
  if (why == nullptr && doc_ == nullptr) why = "doc == NULL";
  if (why == nullptr && (root_ = xmlDocGetRootElement(doc_)) == nullptr) why = "root == NULL";
  if (why == nullptr && xmlStrcmp(root_->name, BAD_CAST "command_return") != 0)
    why = "xmlStrcmp(root->name, BAD_CAST command_return) != 0";
  if (why == nullptr && (reply_name = xmlGetProp(root_, BAD_CAST "name")) == nullptr) why = "name == NULL";
  if (why == nullptr && xmlStrcmp(reply_name, BAD_CAST name) != 0) {
    OS_LOG_E("xmlStrcmp(name, BAD_CAST %s) != 0", name);
    why = "";
  }
  if (why == nullptr && (result = xmlGetProp(root_, BAD_CAST "result")) == nullptr) why = "result == NULL";
  if (why == nullptr) {
    const char *r = reinterpret_cast<const char *>(result);
    if (strcmp(r, "ok") == 0) {
      ok_ = true;
    } else if (cmd_parse_int(r, &code_) && code_ != 0) {
      OS_LOG_E("xmlStrcmp(result, BAD_CAST ok) != 0: %d", code_);
      client_set_error(code_);
    } else {
      // A refusal must leave a code the caller can tell from success.
      why = "result is neither ok nor a device code";
    }
  }
  // Both are copies made by xmlGetProp and owned here; either is still NULL when an earlier check
  // failed.
  xmlFree(reply_name);
  xmlFree(result);
  if (why != nullptr) {
    if (*why) OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARSE);
    // The document stays until the next parse or the destructor, but without a root the finders
    // report everything as missing.
    root_ = nullptr;
    return 0;
  }
  return 1;
}

const char *cmd_xml_value(xmlNodePtr node) {
  if (node == nullptr) return nullptr;
  xmlNodePtr first = node->children;
  // Blank text counts as a value, so a group element whose children stand on lines of their own
  // has the line break before the first child as its value.
  if (first == nullptr || first->type != XML_TEXT_NODE || first->content == nullptr) return nullptr;
  return reinterpret_cast<const char *>(first->content);
}

namespace {

// The first child named tag with a value, and whether a later one disagrees.
xmlNodePtr first_child(xmlNodePtr parent, const char *tag, bool *contradicted) {
  *contradicted = false;
  if (parent == nullptr) return nullptr;
  xmlNodePtr first = nullptr;
  for (xmlNodePtr n = parent->children; n != nullptr; n = n->next) {
    // Elements without a value are passed over, so an empty one never contradicts a filled one.
    // Values are compared as text: 5 and 05 disagree.
    if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST tag) != 0 || cmd_xml_value(n) == nullptr) continue;
    if (first == nullptr) {
      first = n;
    } else if (strcmp(cmd_xml_value(n), cmd_xml_value(first)) != 0) {
      *contradicted = true;
      return nullptr;
    }
  }
  return first;
}

}  // namespace

xmlNodePtr cmd_xml_child(xmlNodePtr parent, const char *tag) {
  bool contradicted;
  return first_child(parent, tag, &contradicted);
}

bool cmd_xml_children_agree(xmlNodePtr parent) {
  std::map<std::string_view, std::string_view> first;
  for (xmlNodePtr n = parent != nullptr ? parent->children : nullptr; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    const char *v = cmd_xml_value(n);
    // The first element of a name is kept and later ones are compared with it. Unlike in
    // first_child, an element without a value takes part here, so an empty one beside a 5
    // disagrees.
    auto [it, fresh] = first.emplace(reinterpret_cast<const char *>(n->name), v != nullptr ? v : "");
    if (!fresh && it->second != (v != nullptr ? v : "")) {
      OS_LOG_E("%s: elements that disagree", reinterpret_cast<const char *>(n->name));
      return false;
    }
  }
  return true;
}

cmd_field cmd_xml_find(xmlNodePtr parent, const char *tag, const char **value) {
  bool contradicted;
  xmlNodePtr n = first_child(parent, tag, &contradicted);
  if (contradicted) {
    OS_LOG_E("%s: elements that disagree", tag);
    return CMD_BAD;
  }
  if (n == nullptr) return CMD_MISSING;
  *value = cmd_xml_value(n);
  return CMD_OK;
}

cmd_field cmd_xml_find_int(xmlNodePtr parent, const char *tag, int *out) {
  const char *v = nullptr;
  cmd_field f = cmd_xml_find(parent, tag, &v);
  if (f != CMD_OK) return f;
  if (!cmd_parse_int(v, out)) {
    OS_LOG_E("%s: \"%.32s\" is no whole number in range", tag, v);
    return CMD_BAD;
  }
  return CMD_OK;
}

bool cmd_xml_store_ints(xmlNodePtr parent, std::initializer_list<cmd_xml_int_out> outs) {
  // Sixteen slots, so a call may list at most sixteen fields.
  int values[16];
  cmd_field found[16];
  if (outs.size() > 16) OS_LOG_F("outs.size() > 16");
  size_t i = 0;
  for (const cmd_xml_int_out &o : outs) {
    // Numbers go to values first. If the first field reads 3 and the second is bad, the return
    // below leaves the first caller variable as it was. An unwanted field is not even read and
    // cannot fail the call.
    found[i] = o.out != nullptr ? cmd_xml_find_int(parent, o.tag, &values[i]) : CMD_MISSING;
    if (found[i++] == CMD_BAD) {
      client_set_error(QK_ERROR_PARSE);
      return false;
    }
  }
  i = 0;
  for (const cmd_xml_int_out &o : outs) {
    // A missing field keeps what the caller had stored, so defaults can be set before the call.
    if (found[i] == CMD_OK) *o.out = values[i];
    i++;
  }
  return true;
}

bool cmd_parse_int(const char *text, int *out) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  // strtoll sets errno only on failure, so a stale ERANGE would reject a good number.
  errno = 0;
  long long n = strtoll(text, &end, 10);
  if (end == text) return false;
  // Devices lay numbers out on lines of their own: blanks after the number
  // count as little as the ones before it (which strtoll passes over).
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') end++;
  // 3000000000 fits a long long and fails only the int bounds; ERANGE catches what is larger
  // still. "12ab" fails because parsing stopped at the a.
  if (errno == ERANGE || *end != '\0' || n > INT32_MAX || n < INT32_MIN) return false;
  *out = int(n);
  return true;
}

bool cmd_copy_text(char *dst, size_t cap, const char *text) {
  size_t n = strlen(text);
  // The zero needs a byte too: a cap of 4 takes "abc" and refuses "abcd".
  if (n >= cap) return false;
  memcpy(dst, text, n + 1);
  return true;
}
