// The WG text protocol: commands, stream reassembly, replies and records.
#include "wg_proto.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "zovos.h"

namespace wg {

namespace {

constexpr std::string_view kRec = "Rec";
constexpr std::string_view kN3000 = "N3000";
// "进门" and "出门" in CP936.
constexpr std::string_view kEnter = "\xBD\xF8\xC3\xC5";
constexpr std::string_view kLeave = "\xB3\xF6\xC3\xC5";

std::string_view trim_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Offset just past the n-th line end of text, or 0 when text holds fewer.
size_t end_of_lines(std::string_view text, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; i++) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return 0;
    pos = lf + 1;
  }
  return pos;
}

// Length of the block at the start of `tail` once it is whole by its own
// shape, else 0.
size_t complete_len(std::string_view tail) {
  size_t lf = tail.find('\n');
  if (lf == std::string_view::npos) return 0;
  std::string_view first = tail.substr(0, lf);
  if (tail.starts_with(kRec)) {
    if (first.find("Rec:") == std::string_view::npos) return lf + 1;
    size_t type_end = end_of_lines(tail, 2);
    if (!type_end) return 0;
    std::string_view type_line = tail.substr(lf + 1, type_end - lf - 1);
    TypeInfo info = record_type(parse_type(trim_cr(type_line.substr(0, type_line.size() - 1))));
    return end_of_lines(tail, 2 + layout_lines(info.layout));
  }
  if (first.find(kGetSn) != std::string_view::npos) return end_of_lines(tail, 2);
  return 0;
}

}  // namespace

std::string cmd_door_status(std::string_view user, std::string_view password) {
  std::string cmd = "N3000 -user ";
  cmd.append(user).append(" -password ").append(password).append(" -GetAllDoorStatus");
  return cmd;
}

std::string cmd_serial(std::string_view user, std::string_view password, std::string_view door_name) {
  std::string cmd = "N3000 -USER ";
  cmd.append(user).append(" -PASSWORD ").append(password).append(" ").append(kGetSn).append(" ").append(door_name);
  return cmd;
}

std::string mask_password(std::string_view text) {
  static constexpr std::string_view key = "-password";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    auto it = std::search(text.begin() + pos, text.end(), key.begin(), key.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (it == text.end()) break;
    size_t at = static_cast<size_t>(it - text.begin()) + key.size();
    size_t value = at;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) value++;
    size_t end = value;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) end++;
    out.append(text.substr(pos, value - pos));
    if (end > value) out.append("***");
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<size_t> block_starts(std::string_view text, std::vector<size_t> *rec_first) {
  std::vector<size_t> recs, cmds;
  for (size_t p = text.find(kRec); p != std::string_view::npos; p = text.find(kRec, p + 1)) recs.push_back(p);
  for (size_t p = text.find(kN3000); p != std::string_view::npos; p = text.find(kN3000, p + 1)) {
    cmds.push_back(p);
    // A failure reply may repeat the command inside its text; what follows
    // belongs to it.
    if (text.find("Failed", p) != std::string_view::npos) break;
  }
  if (rec_first) {
    *rec_first = recs;
    rec_first->insert(rec_first->end(), cmds.begin(), cmds.end());
  }
  std::vector<size_t> all = recs;
  all.insert(all.end(), cmds.begin(), cmds.end());
  std::sort(all.begin(), all.end());
  return all;
}

std::string Assembler::take(size_t n) {
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

// Offset of the last block start at or after `from`, or npos.
size_t last_start_from(std::string_view text, size_t from) {
  size_t last = std::string_view::npos;
  for (std::string_view token : {kRec, kN3000}) {
    for (size_t p = text.find(token, from); p != std::string_view::npos; p = text.find(token, p + 1))
      if (last == std::string_view::npos || p > last) last = p;
  }
  return last;
}

void Assembler::keep_partial_start() {
  size_t keep = 0;
  for (size_t n = std::min<size_t>(pending_.size(), kN3000.size() - 1); n > 0; n--) {
    std::string_view tail = std::string_view(pending_).substr(pending_.size() - n);
    if (kN3000.starts_with(tail) || kRec.starts_with(tail)) {
      keep = n;
      break;
    }
  }
  pending_.erase(0, pending_.size() - keep);
  has_start_ = false;
}

std::string Assembler::feed(std::string_view data, int64_t now_ms) {
  size_t old_size = pending_.size();
  pending_.append(data);
  last_rx_ms_ = now_ms;
  if (pending_.size() > max_pending_) {
    OS_LOG_I("received %zu bytes without a whole block, dropped", pending_.size());
    pending_.clear();
    has_start_ = false;
    return {};
  }
  // pending_ holds at most one block start, at its beginning, so only the new
  // bytes (and a start straddling the old end) need a search.
  size_t last = 0;
  if (has_start_) {
    size_t from = std::max<size_t>(1, old_size >= kN3000.size() ? old_size - (kN3000.size() - 1) : 1);
    size_t found = last_start_from(pending_, from);
    if (found != std::string::npos) last = found;
  } else {
    size_t first = std::min(pending_.find(kRec), pending_.find(kN3000));
    if (first == std::string::npos) {
      keep_partial_start();
      return {};
    }
    pending_.erase(0, first);
    has_start_ = true;
    size_t found = last_start_from(pending_, 1);
    if (found != std::string::npos) last = found;
  }
  size_t whole = complete_len(std::string_view(pending_).substr(last));
  if (!whole) return take(last);
  std::string out = take(last + whole);
  // Nothing after the last start's block can be another start.
  keep_partial_start();
  return out;
}

std::string Assembler::flush_idle(int64_t now_ms, int settle_ms) {
  if (pending_.empty() || now_ms - last_rx_ms_ < settle_ms) return {};
  // A line still arriving means more is on its way.
  if (!std::string_view(pending_).starts_with(kN3000) || pending_.back() != '\n') return {};
  has_start_ = false;
  return take(pending_.size());
}

std::vector<Block> split_blocks(std::string_view text) {
  std::vector<size_t> order;
  std::vector<size_t> starts = block_starts(text, &order);
  std::vector<Block> blocks;
  for (size_t start : order) {
    auto next = std::upper_bound(starts.begin(), starts.end(), start);
    size_t end = next == starts.end() ? text.size() : *next;
    std::string_view block = text.substr(start, end - start);
    size_t lf = block.find('\n');
    Block b;
    if (lf == std::string_view::npos) {
      b.first_line = trim_cr(block);
    } else {
      b.first_line = trim_cr(block.substr(0, lf));
      b.rest = block.substr(lf + 1);
    }
    blocks.push_back(b);
  }
  return blocks;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = trim_cr(text.substr(pos, lf - pos));
    if (!line.empty()) lines.push_back(line);
    pos = lf + 1;
  }
  return lines;
}

std::vector<DoorState> parse_door_states(std::string_view body, bool *ok) {
  std::vector<DoorState> doors;
  std::vector<std::string_view> lines = split_lines(body);
  if (ok) *ok = !lines.empty();
  bool in_list = false;
  for (std::string_view line : lines) {
    if (line.size() < 2) continue;
    if (!in_list) {
      in_list = line.find("DoorStatus:") != std::string_view::npos;
      continue;
    }
    size_t c1 = line.find(',');
    size_t c2 = c1 == std::string_view::npos ? c1 : line.find(',', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    DoorState d;
    d.name = std::string(line.substr(0, std::min<size_t>(c1, kMaxReadBufSize - 1)));
    d.state = atoi(std::string(line.substr(c2 + 1)).c_str());
    doors.push_back(std::move(d));
  }
  return doors;
}

std::string parse_serial(std::string_view body, const char **what) {
  std::vector<std::string_view> lines = split_lines(body);
  if (lines.empty()) {
    if (what) *what = "str == NULL";
    return {};
  }
  std::string_view line = lines.front();
  size_t start = line.find_first_not_of(',');
  if (start == std::string_view::npos) {
    if (what) *what = "str_sn == NULL";
    return {};
  }
  std::string_view field = line.substr(start);
  field = field.substr(0, field.find(','));
  size_t eq = field.find('=');
  if (eq == std::string_view::npos || eq + 1 >= field.size()) {
    if (what) *what = "ctrl_sn == NULL";
    return {};
  }
  return std::string(field.substr(eq + 1));
}

std::string_view serial_echo_name(std::string_view first_line) {
  size_t p = first_line.find(kGetSn);
  if (p == std::string_view::npos) return {};
  std::string_view name = first_line.substr(p + std::string_view(kGetSn).size());
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return name;
}

TypeInfo record_type(int type) {
  switch (type) {
    case 1:
      return {Layout::full_card, 10044};
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 15:
      return {Layout::full_card, 10040};
    case 45:
      return {Layout::full_card, 10405};
    case 20:
      return {Layout::door, 10043};
    case 23:
      return {Layout::door, 10311};
    case 24:
      return {Layout::door, 10313};
    case 25:
      return {Layout::door, 10400};
    case 31:
    case 32:
    case 33:
      return {Layout::door, 10401};
    case 34:
      return {Layout::door, 10049};
    case 37:
      return {Layout::door, 10061};
    case 38:
      return {Layout::door, 10063};
    case 40:
      return {Layout::door, 10402};
    case 41:
      return {Layout::door, 10403};
    case 43:
      return {Layout::door, 10404};
    case 44:
      return {Layout::card_at_door, 10060};
    default:
      return {};
  }
}

int layout_lines(Layout layout) {
  switch (layout) {
    case Layout::full_card:
      return 7;
    case Layout::door:
      return 2;
    case Layout::card_at_door:
      return 3;
    default:
      return 0;
  }
}

int parse_type(std::string_view type_line) {
  size_t colon = type_line.find(':');
  if (colon == std::string_view::npos) return -1;
  return atoi(std::string(type_line.substr(colon + 1)).c_str());
}

Record parse_record(int type, const std::vector<std::string_view> &lines, const char **what) {
  Record rec;
  rec.type = type;
  Layout layout = record_type(type).layout;
  // Each field is a line index and where it goes; nullptr marks a line that
  // must be there but is not used.
  struct Field {
    std::string *out;
  };
  std::vector<Field> fields;
  switch (layout) {
    case Layout::full_card:
      fields = {{&rec.card_no}, {&rec.job_number}, {&rec.name}, {&rec.department}, {nullptr}, {&rec.door_name}};
      break;
    case Layout::door:
      fields = {{nullptr}, {&rec.door_name}};
      break;
    case Layout::card_at_door:
      fields = {{&rec.card_no}, {nullptr}, {&rec.door_name}};
      break;
    default:
      return rec;
  }
  for (size_t i = 0; i < fields.size(); i++) {
    if (i >= lines.size()) {
      if (what) *what = "str_alarm_info == NULL";
      return rec;
    }
    if (!fields[i].out) continue;
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (what) *what = "p == NULL";
      return rec;
    }
    // The value starts after the separator and one blank.
    std::string_view value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string_view();
    if (value.size() >= static_cast<size_t>(kStrLen)) {
      if (what) *what = "strlen(p) >= WG_STR_LEN";
      return rec;
    }
    fields[i].out->assign(value);
  }
  if (layout == Layout::full_card) {
    if (lines.size() < 7) {
      if (what) *what = "str_alarm_info == NULL";
      return rec;
    }
    std::string_view dir = lines[6];
    if (dir.find(kEnter) != std::string_view::npos) {
      rec.in_and_out = 0;
    } else if (dir.find(kLeave) != std::string_view::npos) {
      rec.in_and_out = 1;
    } else if (what) {
      *what = "strstr(in_and_out1, 进出门) == NULL";
    }
  }
  return rec;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace wg
