// The two printed forms of command texts and the escaping of caller texts.
#include <stdio.h>
#include <string.h>

#include "client_internal.h"
#include "cmdkit.h"

// Builds command texts by appending to one string, with the lead-in put before each line or item.
// Nothing checks nesting, so calls must come in the order the text needs, with each open matched
// by its close and JSON braces and commas supplied by the caller. Text values pass through the
// escapers on the way in. The size limit and a spoilt raw value are reported only by finish, so it
// must come last and return true before str() is sent.
void cmd_xml_escape(std::string *out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      default:
        out->push_back(c);
    }
  }
}

void cmd_json_escape(std::string *out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass for a control
    // character below and give a wrong index into hex.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (u < 0x20) {
          out->append("\\u00");
          out->push_back(hex[u >> 4]);
          out->push_back(hex[u & 15]);
        } else {
          out->push_back(c);
        }
    }
  }
}

// Counts must not be negative, since the cast would turn -1 into a huge length.
std::string cmd_lead(int tabs, int spaces) {
  return std::string(size_t(tabs), '\t') + std::string(size_t(spaces), ' ');
}

// ---- XML ------------------------------------------------------------------

cmd_xml cmd_xml_from_table(const cmd_lead_in *table, size_t rows, const char *name, const char *wire) {
  // The table is searched by name even when another name is sent, so two table rows can share one
  // wire name and differ in their lead-in.
  if (wire == nullptr) wire = name;
  for (size_t i = 0; i < rows; i++) {
    if (strcmp(table[i].command, name) == 0) return cmd_xml(wire, cmd_lead(table[i].tabs, table[i].spaces));
  }
  OS_LOG_F("no lead-in for %s", name);
  return cmd_xml(wire, "");
}

cmd_xml::cmd_xml(std::string_view command, std::string_view lead) : lead_(lead) {
  text_.reserve(512);
  line("<?xml version=\"1.0\"?>");
  // The command name is not escaped, and neither are tags, so both must be plain names.
  line("<command name=\"", command, "\">");
}

void cmd_xml::line(std::string_view a, std::string_view b, std::string_view c) {
  if (!text_.empty()) text_.push_back('\n');
  text_.append(lead_);
  text_.append(a);
  text_.append(b);
  text_.append(c);
}

cmd_xml &cmd_xml::num(const char *tag, long long value) {
  // The longest value, -9223372036854775808, takes 20 characters and a zero.
  char n[24];
  snprintf(n, sizeof n, "%lld", value);
  line("<", tag, ">");
  // Appended directly, because line() would start a new line between the opening tag and its
  // value.
  text_.append(n);
  text_.append("</").append(tag).append(">");
  return *this;
}

cmd_xml &cmd_xml::text(const char *tag, const char *value) {
  line("<", tag, ">");
  // NULL is replaced first, as a string_view cannot be built from it.
  cmd_xml_escape(&text_, value ? value : "");
  text_.append("</").append(tag).append(">");
  return *this;
}

cmd_xml &cmd_xml::open(const char *tag) {
  line("<", tag, ">");
  return *this;
}

cmd_xml &cmd_xml::close(const char *tag) {
  line("</", tag, ">");
  return *this;
}

cmd_xml &cmd_xml::time(const char *tag, const vod_time &t) {
  open(tag);
  // Numbers are not padded: March is written as 3, not 03.
  num("year", t.year).num("month", t.month).num("day", t.day);
  num("hour", t.hour).num("minute", t.minute).num("second", t.second);
  return close(tag);
}

bool cmd_xml::finish(const char *what) {
  // Each call adds the closing line, so finish may run only once per text.
  line("</command>");
  // The text is sent with its zero, so the longest one allowed is MP_MAX_DATA_LEN - 1 characters.
  if (text_.size() >= size_t(MP_MAX_DATA_LEN)) {
    OS_LOG_E("%s", what);
    client_set_error(QK_ERROR_MEM_OUT);
    return false;
  }
  return true;
}

// ---- JSON -----------------------------------------------------------------

cmd_json &cmd_json::item(std::string_view text) {
  text_.append(lead_);
  text_.append(text);
  return *this;
}

cmd_json &cmd_json::str(const char *key, const char *value, bool comma) {
  text_.append(lead_);
  text_.push_back('"');
  cmd_json_escape(&text_, key);
  text_.append("\":\"");
  cmd_json_escape(&text_, value ? value : "");
  text_.push_back('"');
  if (comma) text_.push_back(',');
  return *this;
}

cmd_json &cmd_json::num(const char *key, long long value, bool comma) {
  char n[24];
  snprintf(n, sizeof n, "%lld", value);
  text_.append(lead_);
  text_.push_back('"');
  cmd_json_escape(&text_, key);
  text_.append("\":").append(n);
  if (comma) text_.push_back(',');
  return *this;
}

cmd_json &cmd_json::raw(const char *key, const char *value, bool comma) {
  // Checked before anything is appended. A bad value only sets the flag, so a chain of calls can
  // run on and finish reports it.
  if (value == nullptr || !cmd_json_is_one_value(value)) {
    bad_value_ = true;
    return *this;
  }
  text_.append(lead_);
  text_.push_back('"');
  cmd_json_escape(&text_, key);
  text_.append("\":").append(value);
  if (comma) text_.push_back(',');
  return *this;
}

bool cmd_json::finish() {
  // Tested before the size, so a text that is both spoilt and too long fails with QK_ERROR_PARAM.
  // Nothing is appended here: the closing braces must already be in place.
  if (bad_value_) {
    OS_LOG_E("the value is not one JSON value");
    client_set_error(QK_ERROR_PARAM);
    return false;
  }
  if (text_.size() >= size_t(MP_MAX_DATA_LEN)) {
    OS_LOG_E("isize >= MP_MAX_DATA_LEN");
    client_set_error(QK_ERROR_MEM_OUT);
    return false;
  }
  return true;
}
