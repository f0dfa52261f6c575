// Secrets taken out of a peer's text before it is logged (see zovos.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zovos.h"

namespace {

constexpr size_t k_least_piece = 3;

// The secret as a JSON text carries it (json-c's escaping, and the \u form
// others use for every control character): a peer that echoes a request
// echoes it so.
std::string json_escaped(std::string_view secret) {
  std::string out;
  for (unsigned char c : secret) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char u[8];
          snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Marks in `hidden` every byte of text that lies in a run of at least
// `least` bytes that is also a run of `form` (a whole form when it is
// shorter). The longest common runs are found for each start in text at
// once, in time text × form.
void mark(std::string_view text, std::string_view form, std::vector<char> &hidden) {
  if (form.empty()) return;
  const size_t least = form.size() < k_least_piece ? form.size() : k_least_piece;
  // run[j]: the length of the common run starting at text[i] and form[j].
  std::vector<size_t> run(form.size() + 1, 0), next(form.size() + 1, 0);
  for (size_t i = text.size(); i-- > 0;) {
    size_t longest = 0;
    for (size_t j = 0; j < form.size(); j++) {
      run[j] = text[i] == form[j] ? next[j + 1] + 1 : 0;
      if (run[j] > longest) longest = run[j];
    }
    run[form.size()] = 0;
    if (longest >= least)
      for (size_t k = i; k < i + longest; k++) hidden[k] = 1;
    run.swap(next);
  }
}

}  // namespace

extern "C" ZOV_API char *os_mask_secrets(const char *text, size_t len, const char *const *secrets, int count) {
  if (!text) return nullptr;
  const std::string_view t(text, len);
  std::vector<char> hidden(t.size(), 0);
  for (int n = 0; secrets && n < count; n++) {
    if (!secrets[n] || !*secrets[n]) continue;
    const std::string_view s(secrets[n]);
    mark(t, s, hidden);
    const std::string escaped = json_escaped(s);
    if (escaped != s) mark(t, escaped, hidden);
  }
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    if (!hidden[i]) {
      out += t[i++];
      continue;
    }
    while (i < t.size() && hidden[i]) i++;
    out += "***";
  }
  char *copy = static_cast<char *>(malloc(out.size() + 1));
  if (!copy) return nullptr;
  memcpy(copy, out.data(), out.size());
  copy[out.size()] = '\0';
  return copy;
}
