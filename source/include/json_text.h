/*
 * json_text - escaping for texts that enter the event texts the modules
 * print by format: a quote, backslash or control character in an id or a card
 * number from a device must not break the JSON text for every consumer.
 */
#ifndef ZOV_JSON_TEXT_H
#define ZOV_JSON_TEXT_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace zov {

// The text of s (at most max bytes, up to its zero) as the inside of a JSON
// string.
inline std::string json_escaped(const char *s, size_t max) {
  std::string out;
  if (!s) return out;
  for (size_t i = 0; i < max && s[i]; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace zov

#endif
