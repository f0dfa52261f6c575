// The config command texts: each type's elements read from the caller's
// record and printed one per line behind the lead-ins the device side
// expects for that type.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "vs_config_internal.h"

namespace {

// Builds the XML config command for a type out of a table row and the caller's raw record.
// cfg_find picks the row, and cfg_print walks its elements in order, with value() turning each
// into text and the row's leads giving each line its indentation. Reads at fixed offsets are not
// checked against in.size on the way, so cfg_needed_size has to be compared with the input's size
// before cfg_print is called. Text fields and all_hex are bounded by in.size itself.
const char k_hex[] = "0123456789abcdef";

void append_hex(std::string *out, const uint8_t *p, int n) {
  for (int i = 0; i < n; i++) {
    out->push_back(k_hex[p[i] >> 4]);
    out->push_back(k_hex[p[i] & 15]);
  }
}

// "8T3S" -> 8 tabs and 3 spaces; "0" -> nothing.
std::string parse_lead(const char *s, const char *end) {
  std::string out;
  while (s < end) {
    int n = 0;
    while (s < end && *s >= '0' && *s <= '9') n = n * 10 + (*s++ - '0');
    // The count applies to the letter after it; a count with no letter, such as "0", adds nothing.
    if (s < end && *s == 'T') out.append(size_t(n), '\t');
    if (s < end && *s == 'S') out.append(size_t(n), ' ');
    if (s < end) s++;
  }
  return out;
}

// One lead per slash-separated part, empty parts included: "1T//2T" gives three. The result has at
// least one entry even for an empty string, which leads.size() - 1 in cfg_print relies on.
std::vector<std::string> parse_leads(const char *leads) {
  std::vector<std::string> out;
  const char *s = leads;
  for (;;) {
    const char *slash = strchr(s, '/');
    const char *end = slash ? slash : s + strlen(s);
    out.push_back(parse_lead(s, end));
    if (!slash) break;
    s = slash + 1;
  }
  return out;
}

// n counts four-byte words, not bytes: n = 3 reads bytes 12 to 15. memcpy keeps the read valid
// when the record is not aligned.
int32_t word(const cfg_input &in, int n) {
  int32_t v;
  memcpy(&v, in.p + 4 * n, sizeof v);
  return v;
}

// A text field's bytes: up to its NUL, within the field and the input.
std::string_view field_text(const cfg_input &in, int at, int len) {
  // With at = 60, len = 32 and in.size = 70 the room is 10 bytes; an offset at or past the end
  // gives an empty text.
  int room = std::max(0, std::min(len, in.size - at));
  const char *p = reinterpret_cast<const char *>(in.p + at);
  return std::string_view(p, room > 0 ? strnlen(p, size_t(room)) : 0);
}

// The meaning of e.at depends on e.src: a word index for word, the printed number itself for
// literal, a byte offset for text, bytes and time.
std::string value(const cfg_elem &e, const cfg_input &in) {
  std::string v;
  switch (e.src) {
    case cfg_src::word:
      return std::to_string(word(in, e.at));
    case cfg_src::literal:
      return std::to_string(e.at);
    case cfg_src::channel:
      return std::to_string(in.channel);
    case cfg_src::signed_byte:
      // The cast keeps the sign: byte 0xff prints as -1.
      return std::to_string(int(int8_t(in.p[0])));
    case cfg_src::empty:
      return v;
    case cfg_src::text:
      cmd_xml_escape(&v, field_text(in, e.at, e.len));
      return v;
    case cfg_src::text_hex: {
      std::string_view t = field_text(in, e.at, e.len);
      append_hex(&v, reinterpret_cast<const uint8_t *>(t.data()), int(t.size()));
      return v;
    }
    case cfg_src::bytes_hex:
      append_hex(&v, in.p + e.at, e.len);
      return v;
    case cfg_src::all_hex:
      if (in.p != nullptr) append_hex(&v, in.p, in.size);
      return v;
    case cfg_src::time: {
      uint16_t f[6];
      memcpy(f, in.p + e.at, sizeof f);
      char t[64];
      snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d", f[0], f[1], f[2], f[3], f[4], f[5]);
      return t;
    }
  }
  return v;
}

// Bytes the input must have for this element: word 3 needs 4 * 3 + 4 = 16. Text needs only its
// first byte, because field_text stops at the input's end.
int needed(const cfg_elem &e) {
  switch (e.src) {
    case cfg_src::word:
      return 4 * e.at + 4;
    case cfg_src::text:
    case cfg_src::text_hex:
      return e.at + 1;
    case cfg_src::bytes_hex:
      return e.at + e.len;
    case cfg_src::signed_byte:
      return 1;
    case cfg_src::time:
      return e.at + 12;
    default:
      return 0;
  }
}

}  // namespace

const cfg_row *cfg_find(const std::vector<cfg_row> &rows, int type) {
  for (const cfg_row &r : rows) {
    if (std::find(r.types.begin(), r.types.end(), type) != r.types.end()) return &r;
  }
  return nullptr;
}

bool cfg_reads_input(const cfg_row &row) {
  for (const cfg_elem &e : row.elems) {
    // all_hex needs no minimum size yet still reads the input, so it is tested apart.
    if (needed(e) > 0 || e.src == cfg_src::all_hex) return true;
  }
  return false;
}

int cfg_needed_size(const cfg_row &row) {
  int n = 0;
  // Offsets count from the record's start, so the furthest end decides, not the sum: needs of 12
  // and 21 give 21.
  for (const cfg_elem &e : row.elems) n = std::max(n, needed(e));
  return n;
}

std::string cfg_print(const cfg_row *row, const char *function, int type, const cfg_input &in) {
  if (row == nullptr) return {};
  std::vector<std::string> leads = parse_leads(row->leads);
  std::string out;
  size_t line = 0;
  auto put = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    if (line > 0) out.push_back('\n');
    // Lines beyond the last lead reuse it: with three leads, the fourth line and later ones take
    // the third.
    out.append(leads.size() == 1 ? leads[0] : leads[std::min(line, leads.size() - 1)]);
    out.append(a).append(b).append(c);
    line++;
  };
  auto element = [&](const char *tag, const std::string &v) {
    put("<", tag, ">");
    out.append(v).append("</").append(tag).append(">");
  };
  put("<?xml version=\"1.0\"?>");
  put("<command name=\"config\">");
  element("function", function);
  element("command_type", std::to_string(type));
  for (const cfg_elem &e : row->elems) element(e.tag, value(e, in));
  put("</command>");
  return out;
}

bool cfg_fits(const std::string &text, int limit, const char *what) {
  // Strictly less, so that the text and its NUL fit in limit bytes.
  if (text.size() < size_t(limit)) return true;
  OS_LOG_E("%s", what);
  client_set_error(QK_ERROR_MEM_OUT);
  return false;
}

int cfg_refuse(const char *why, int code) {
  OS_LOG_E("%s", why);
  if (code != 0) client_set_error(code);
  return 0;
}
