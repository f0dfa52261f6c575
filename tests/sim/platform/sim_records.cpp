/*
 * Turns command texts into flat maps of leaf values and builds the reply texts for searches and
 * configuration reads. parse_command picks XML or JSON by the first character that is not white
 * space, and both walkers fill the map in the same path form, so a caller looks up a field without
 * caring which format came in. The replies are put together as strings; file_body holds the fields
 * of one record and serves both the single-record reply and the page. Nothing is kept between
 * calls.
 */
#include "sim_records.h"

#include <json-c/json.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdio.h>

namespace zovsim {

namespace {

// Descends through element children only; attributes, and text standing beside child elements, are
// dropped. Paths start below n, so the root's name is not part of them, and a repeated path keeps
// its last value.
void walk_xml(xmlNodePtr n, const std::string &path, std::map<std::string, std::string> &out) {
  for (xmlNodePtr c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    std::string p =
        path.empty() ? reinterpret_cast<const char *>(c->name) : path + "/" + reinterpret_cast<const char *>(c->name);
    bool leaf = true;
    for (xmlNodePtr g = c->children; g; g = g->next)
      if (g->type == XML_ELEMENT_NODE) leaf = false;
    if (leaf) {
      // xmlNodeGetContent returns an allocated copy, which has to be released with xmlFree once
      // the map holds its own string.
      xmlChar *v = xmlNodeGetContent(c);
      out[p] = v ? reinterpret_cast<const char *>(v) : "";
      xmlFree(v);
    } else {
      walk_xml(c, p, out);
    }
  }
}

// Only objects are descended into. An array is a leaf stored as its JSON text, so
// {"param":{"ch":3,"ids":[1,2]}} gives param/ch as 3 and param/ids as the text of the array.
void walk_json(json_object *o, const std::string &path, std::map<std::string, std::string> &out) {
  json_object_object_foreach(o, key, val) {
    std::string p = path.empty() ? key : path + "/" + key;
    // A JSON null arrives as a null pointer, which is not an object, so it falls to the leaf
    // branch and is stored as an empty string.
    if (json_object_is_type(val, json_type_object))
      walk_json(val, p, out);
    else
      out[p] = val ? json_object_get_string(val) : "";
  }
}

std::string time_xml(const char *name, const SimTime &t) {
  char buf[256];
  snprintf(
      buf, sizeof buf,
      "<%s><year>%d</year><month>%d</month><day>%d</day><hour>%d</hour><minute>%d</minute><second>%d</second></%s>",
      name, t.year, t.month, t.day, t.hour, t.minute, t.second, name);
  return buf;
}

std::string file_body(const SimFile &f) {
  std::string s = "<ch>" + std::to_string(f.ch) + "</ch><filename>" + f.filename + "</filename><size>" +
                  std::to_string(f.size) + "</size>" + time_xml("start_time", f.start) + time_xml("end_time", f.end) +
                  "<driveno>" + std::to_string(f.driveno) + "</driveno><startcluster>" +
                  std::to_string(f.startcluster) + "</startcluster><filetype>" + std::to_string(f.filetype) +
                  "</filetype>" + time_xml("lock_time", f.lock) + "<level>" + std::to_string(f.level) +
                  "</level><operate>" + std::to_string(f.operate) + "</operate>" +
                  time_xml("operate_time", f.operate_time);
  // These two elements are left out altogether when they have no value, rather than sent empty.
  if (!f.pbtData.empty()) s += "<pbtData>" + f.pbtData + "</pbtData>";
  if (!f.devid.empty()) s += "<devid>" + f.devid + "</devid>";
  return s;
}

}  // namespace

ParsedCommand parse_command(const std::string &text) {
  ParsedCommand pc;
  std::string t(text.c_str());  // up to the terminating zero
  size_t first = t.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return pc;
  if (t[first] == '<') {
    // The declaration after white space is an error that recovery mode
    // passes over badly (it loses entities); the platform reads from the
    // first '<'.
    xmlDocPtr doc = xmlReadMemory(t.data() + first, int(t.size() - first), nullptr, nullptr,
                                  XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET);
    if (doc == nullptr) return pc;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // Recovery mode can build a tree from a damaged text, so ok says only that a root element was
    // found, not that the text was well formed.
    if (root != nullptr) {
      xmlChar *name = xmlGetProp(root, BAD_CAST "name");
      pc.name = name ? reinterpret_cast<const char *>(name) : "";
      xmlFree(name);
      walk_xml(root, "", pc.fields);
      pc.ok = true;
    }
    xmlFreeDoc(doc);
    return pc;
  }
  json_object *j = json_tokener_parse(t.c_str());
  if (j == nullptr || !json_object_is_type(j, json_type_object)) {
    if (j) json_object_put(j);
    return pc;
  }
  walk_json(j, "", pc.fields);
  // operator[] adds an empty cmd entry when the object has none; name is then empty while ok is
  // still true.
  pc.name = pc.fields["cmd"];
  pc.ok = true;
  json_object_put(j);
  return pc;
}

std::string find_file_reply(const std::string &result, int session_id) {
  return "<?xml version=\"1.0\"?><command_return name=\"find_file\" result=\"" + result + "\"><session_id>" +
         std::to_string(session_id) + "</session_id></command_return>";
}

std::string find_next_reply(const std::string &result, const SimFile *file) {
  return "<?xml version=\"1.0\"?><command_return name=\"find_next_file\" result=\"" + result + "\">" +
         (file ? file_body(*file) : "") + "</command_return>";
}

std::string find_page_reply(const std::string &result, int count, const std::vector<SimFile> &files) {
  std::string s = "<?xml version=\"1.0\"?>\n<command_return name=\"find_next_file\" count=\"" + std::to_string(count) +
                  "\" result=\"" + result + "\">\n";
  for (const SimFile &f : files) s += "  <file>" + file_body(f) + "</file>\n";
  return s + "</command_return>";
}

std::string config_reply(int command_type, const std::string &record, const std::string &result) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Reading the bytes as unsigned keeps the shifted index within 0 to 15; the byte 0xa7 becomes
  // the digits a and 7.
  for (unsigned char c : record) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return "<?xml version=\"1.0\"?><command name=\"config\"><function>get_dvr_config</function><command_type>" +
         std::to_string(command_type) + "</command_type><result>" + result + "</result><out_buffer>" + hex +
         "</out_buffer></command>";
}

}  // namespace zovsim
