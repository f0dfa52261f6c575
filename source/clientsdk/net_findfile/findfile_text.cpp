// Template filling and the escaping of caller texts.
#include "findfile_text.h"

#include <string.h>

#include "json_text.h"

// Builds command texts from templates and makes caller texts fit to stand in them. A caller's
// field is first cut by cmd_field, then escaped, and cmd_fill puts it in its place in a layout
// made by cmd_lines or cmd_tokens. The functions share no state.
std::string cmd_xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Callers pass texts cut at their first zero, so the shared escaping (which
// also stops there) yields the same bytes.
std::string cmd_json_escape(std::string_view s) {
  return zov::json_escaped(s.data(), s.size());
}

std::string cmd_fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  auto arg = args.begin();
  for (size_t i = 0; i < tmpl.size(); i++) {
    // %d and %s are treated alike, as arguments arrive already printed. An inserted text is not
    // scanned again, so a "%d" inside it stays; a place with no argument left is copied as
    // written.
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && (tmpl[i + 1] == 'd' || tmpl[i + 1] == 's') && arg != args.end()) {
      out += *arg++;
      i++;
      continue;
    }
    out += tmpl[i];
  }
  return out;
}

std::string cmd_lines(std::string_view lead, std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view l : lines) {
    if (!first) out += '\n';
    first = false;
    out += lead;
    out += l;
  }
  return out;
}

std::string cmd_tokens(std::string_view lead, std::initializer_list<std::string_view> tokens) {
  std::string out;
  for (std::string_view t : tokens) {
    out += lead;
    out += t;
  }
  return out;
}

std::string_view cmd_field(const char *field, size_t size) {
  if (field == nullptr) return {};
  const void *z = memchr(field, 0, size);
  // The view points into the caller's buffer, so it must not outlive it.
  return std::string_view(field, z ? size_t(static_cast<const char *>(z) - field) : size);
}
