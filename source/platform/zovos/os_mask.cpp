// Secrets taken out of a peer's text before it is logged (see zovos.h).
#include <algorithm>
#include <array>
#include <cstdint>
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

// The substrings of one form (a secret, or its escaped text), as a suffix
// automaton: reading the text byte by byte it gives, at each end, the
// longest run ending there that is also a run of the form, in time linear
// in the text.
class form_runs {
 public:
  explicit form_runs(std::string_view form) : least_(form.size() < k_least_piece ? form.size() : k_least_piece) {
    states_.reserve(2 * form.size() + 1);
    states_.emplace_back();
    int last = 0;
    for (unsigned char c : form) {
      const int cur = new_state(states_[last].len + 1);
      int p = last;
      while (p >= 0 && states_[p].next[c] < 0) {
        states_[p].next[c] = cur;
        p = states_[p].link;
      }
      if (p < 0) {
        states_[cur].link = 0;
      } else {
        const int q = states_[p].next[c];
        if (states_[p].len + 1 == states_[q].len) {
          states_[cur].link = q;
        } else {
          const int clone = new_state(states_[p].len + 1);
          states_[clone].next = states_[q].next;
          states_[clone].link = states_[q].link;
          while (p >= 0 && states_[p].next[c] == q) {
            states_[p].next[c] = clone;
            p = states_[p].link;
          }
          states_[q].link = states_[cur].link = clone;
        }
      }
      last = cur;
    }
  }

  // Reads the next byte of the text; the length of the run of the form that
  // ends with it when that run is long enough to be masked, else 0.
  size_t step(unsigned char c) {
    while (at_ > 0 && states_[at_].next[c] < 0) {
      at_ = states_[at_].link;
      run_ = states_[at_].len;
    }
    if (states_[at_].next[c] >= 0) {
      at_ = states_[at_].next[c];
      run_++;
    } else {
      run_ = 0;
    }
    return run_ >= least_ ? run_ : 0;
  }

  // The text's bytes up to here that this form has marked hidden: its runs
  // start no earlier than the one before, so each byte is marked once.
  size_t marked_to = 0;

 private:
  struct state {
    int len = 0;
    int link = -1;
    std::array<int16_t, 256> next;
    state() { next.fill(-1); }
  };
  int new_state(int len) {
    states_.emplace_back();
    states_.back().len = len;
    return static_cast<int>(states_.size() - 1);
  }

  std::vector<state> states_;
  const size_t least_;
  int at_ = 0;
  size_t run_ = 0;
};

}  // namespace

// Streams the text through every form at once: a byte's mask is settled
// once the text has been read a longest form past it, so that only that
// much is held besides the output, and the reading stops once `most` bytes
// of output are had.
extern "C" ZOV_API char *os_mask_secrets_head(const char *text, size_t len, const char *const *secrets, int count,
                                              size_t most, size_t *used) {
  if (used) *used = 0;
  if (!text) return nullptr;
  const std::string_view t(text, len);
  std::vector<form_runs> forms;
  size_t reach = 0;  // the longest form: how far back a run may start
  for (int n = 0; secrets && n < count; n++) {
    if (!secrets[n] || !*secrets[n]) continue;
    const std::string_view s(secrets[n]);
    // A secret longer than the form table's index can hold is not one a
    // setting carries; it is masked by its first part.
    const std::string_view cut = s.substr(0, 4096);
    forms.emplace_back(cut);
    reach = std::max(reach, cut.size());
    const std::string escaped = json_escaped(cut);
    if (escaped != cut) {
      forms.emplace_back(std::string_view(escaped).substr(0, 8192));
      reach = std::max(reach, std::min<size_t>(escaped.size(), 8192));
    }
  }
  std::string out;
  out.reserve(std::min(len, most) + 3);
  // hidden[k - base]: the mask of text[k] for the bytes read; those before
  // `next` are written, and given back now and then.
  std::vector<char> hidden;
  size_t base = 0, next = 0;
  bool in_run = false;
  auto emit_until = [&](size_t end) {
    for (; next < end && out.size() < most; next++) {
      if (!hidden[next - base]) {
        out += t[next];
        in_run = false;
      } else if (!in_run) {
        out += "***";
        in_run = true;
      }
    }
    if (next - base >= 65536) {
      hidden.erase(hidden.begin(), hidden.begin() + static_cast<std::ptrdiff_t>(next - base));
      base = next;
    }
  };
  for (size_t i = 0; i < t.size() && out.size() < most; i++) {
    hidden.push_back(0);
    for (form_runs &f : forms) {
      const size_t run = f.step(static_cast<unsigned char>(t[i]));
      if (run == 0) continue;
      for (size_t k = std::max(i + 1 - run, f.marked_to); k <= i; k++) hidden[k - base] = 1;
      f.marked_to = i + 1;
    }
    // A run ends at most a longest form past its first byte.
    if (i + 1 > reach) emit_until(i + 1 - reach);
  }
  const size_t read = base + hidden.size();
  if (out.size() < most) emit_until(read);
  // A run of "***" cut by `most` still hides its whole run.
  if (out.size() > most) out.resize(most);
  if (used) *used = next;
  char *copy = static_cast<char *>(malloc(out.size() + 1));
  if (!copy) return nullptr;
  memcpy(copy, out.data(), out.size());
  copy[out.size()] = '\0';
  return copy;
}

extern "C" ZOV_API char *os_mask_secrets(const char *text, size_t len, const char *const *secrets, int count) {
  return os_mask_secrets_head(text, len, secrets, count, SIZE_MAX, nullptr);
}
