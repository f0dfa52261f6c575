// The WG text protocol: commands, stream reassembly, replies and records.
#include "wg_proto.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "zovos.h"

namespace wg {

namespace {

// A block starts only where a line starts with one of these: a pushed
// record's first line, or the echo of a command (the command word, a blank
// and an option). The same letters inside a line, or a line that merely
// begins with them (a door named "Reception" in a door list), are values.
constexpr std::string_view kRec = "Rec:";
constexpr std::string_view kN3000 = "N3000 -";
constexpr size_t kLongestStart = 7;
// "进门" and "出门" in CP936.
constexpr std::string_view kEnter = "\xBD\xF8\xC3\xC5";
constexpr std::string_view kLeave = "\xB3\xF6\xC3\xC5";

std::string_view trim_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Offset just past the end of the n-th line of text that holds something,
// or 0 when text holds fewer. Blank lines count for nothing, as the parser
// (split_lines) passes over them: were they counted here, a read ending
// after a blank line would hand out a record short of its last lines and
// drop them, while the same record read whole keeps them.
size_t end_of_lines(std::string_view text, int n) {
  size_t pos = 0;
  for (int i = 0; i < n;) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return 0;
    if (!trim_cr(text.substr(pos, lf - pos)).empty()) i++;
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
    size_t type_end = end_of_lines(tail, 2);
    if (!type_end) return 0;
    std::string_view head = tail.substr(0, type_end - 1);
    TypeInfo info = record_type(parse_type(trim_cr(head.substr(head.rfind('\n') + 1))));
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

std::string mask_password(std::string_view text, std::string_view password) {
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
    size_t end;
    if (!password.empty() && text.substr(value).starts_with(password)) {
      // The echo of our own command: the value is the password as sent,
      // blanks and all.
      end = value + password.size();
    } else {
      // Any other value runs to the next option or the end of its line, so
      // that no word of a password holding blanks shows.
      end = value;
      while (end < text.size() && text[end] != '\n' && text[end] != '\r') {
        if (text[end] == ' ' && end + 1 < text.size() &&
            (text[end + 1] == '-' || text.substr(end + 1).starts_with(kGetSn)))
          break;
        end++;
      }
      while (end > value && (text[end - 1] == ' ' || text[end - 1] == '\t')) end--;
    }
    out.append(text.substr(pos, value - pos));
    if (end > value) out.append("***");
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

StartKind start_at(std::string_view text, size_t pos, bool line_start_at_0) {
  if (pos >= text.size()) return StartKind::none;
  if (pos == 0 ? !line_start_at_0 : text[pos - 1] != '\n') return StartKind::none;
  std::string_view rest = text.substr(pos);
  if (rest.starts_with(kRec)) return StartKind::record;
  if (rest.starts_with(kN3000)) return StartKind::command;
  if (kRec.starts_with(rest) || kN3000.starts_with(rest)) return StartKind::partial;
  return StartKind::none;
}

namespace {

// Calls fn(offset, kind) for every line start of text at or after `from`
// (offset 0 counts as one when line_start_at_0).
template <typename Fn>
void each_line_start(std::string_view text, size_t from, bool line_start_at_0, Fn fn) {
  if (from == 0 && line_start_at_0 && !text.empty()) fn(size_t{0}, start_at(text, 0, true));
  for (size_t lf = text.find('\n', from == 0 ? 0 : from - 1); lf != std::string_view::npos && lf + 1 < text.size();
       lf = text.find('\n', lf + 1))
    fn(lf + 1, start_at(text, lf + 1, true));
}

}  // namespace

bool line_says_failed(std::string_view line) {
  // Only the words of the service count, not the values it reports: in a
  // field "key=value" only the key is read.
  while (!line.empty()) {
    size_t comma = line.find(',');
    std::string_view field = line.substr(0, comma);
    size_t eq = field.find('=');
    if (field.substr(0, eq).find("Failed") != std::string_view::npos) return true;
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return false;
}

bool reply_failed(std::string_view body) {
  for (std::string_view line : split_lines(body)) {
    if (line.find("DoorStatus:") != std::string_view::npos) return false;
    if (line_says_failed(line)) return true;
  }
  return false;
}

bool reply_head_holds(std::string_view body, std::string_view word) {
  for (std::string_view line : split_lines(body)) {
    // The door entries follow; a door may well be named "Failed...".
    if (line.find("DoorStatus:") != std::string_view::npos) return false;
    if (line.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<size_t> block_starts(std::string_view text, std::vector<size_t> *rec_first) {
  std::vector<size_t> recs, cmds;
  // A failure reply may repeat the command on a line of its own; what
  // follows the first command block from which a failure is still to come
  // belongs to it. A failure counts only in the reply lines in front of a
  // door table, never in an echo, a record or a door entry.
  enum { outside, record, head, table } state = outside;
  size_t last_failure = 0;
  bool any_failure = false;
  size_t line_begin = 0;
  StartKind kind = start_at(text, 0, true);
  while (line_begin < text.size()) {
    size_t lf = text.find('\n', line_begin);
    size_t line_end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(line_begin, line_end - line_begin);
    if (kind == StartKind::record) {
      recs.push_back(line_begin);
      state = record;
    } else if (kind == StartKind::command) {
      cmds.push_back(line_begin);
      state = head;
    } else if (state == head) {
      if (line.find("DoorStatus:") != std::string_view::npos) {
        state = table;
      } else if (line_says_failed(line)) {
        last_failure = line_begin;
        any_failure = true;
      }
    }
    if (lf == std::string_view::npos) break;
    line_begin = lf + 1;
    kind = start_at(text, line_begin, true);
  }
  if (any_failure) {
    auto first_before = std::find_if(cmds.begin(), cmds.end(), [&](size_t c) { return c < last_failure; });
    if (first_before != cmds.end()) cmds.erase(first_before + 1, cmds.end());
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

void Assembler::drop_keeping_partial_start(bool line_start_at_0) {
  // Only the tail can be the beginning of a start whose bytes are still on
  // their way.
  size_t keep_from = pending_.size();
  size_t lowest = pending_.size() > kLongestStart ? pending_.size() - kLongestStart : 0;
  for (size_t p = lowest; p < pending_.size(); p++) {
    if (start_at(pending_, p, line_start_at_0) == StartKind::partial) {
      keep_from = p;
      break;
    }
  }
  if (keep_from == pending_.size()) {
    line_start_ = pending_.empty() ? line_start_at_0 : pending_.back() == '\n';
    pending_.clear();
  } else {
    pending_.erase(0, keep_from);
    line_start_ = true;
  }
  has_start_ = false;
}

std::string Assembler::feed(std::string_view data, int64_t now_ms, int settle_ms) {
  if (settle_ms >= 0 && pending_.empty() && now_ms - last_rx_ms_ >= settle_ms) line_start_ = true;
  size_t old_size = pending_.size();
  pending_.append(data);
  last_rx_ms_ = now_ms;
  std::string out = take_whole(old_size);
  // The bound is for a block that never ends, so it applies to what is left
  // once the whole blocks are out: a backlog of records in one burst is
  // handed out in full however large it is.
  if (pending_.size() > max_pending_) {
    OS_LOG_COUNT_I("received %zu bytes without a whole block, dropped", pending_.size());
    line_start_ = pending_.back() == '\n';
    pending_.clear();
    has_start_ = false;
  }
  return out;
}

std::string Assembler::take_whole(size_t old_size) {
  // pending_ holds at most one block start, at its beginning, so only the new
  // bytes (and a start straddling the old end) need a search.
  size_t from = 1;
  if (!has_start_) {
    size_t first = std::string::npos;
    each_line_start(pending_, 0, line_start_, [&](size_t at, StartKind kind) {
      if (first == std::string::npos && (kind == StartKind::record || kind == StartKind::command)) first = at;
    });
    if (first == std::string::npos) {
      drop_keeping_partial_start(line_start_);
      return {};
    }
    pending_.erase(0, first);
    has_start_ = true;
  } else if (old_size > kLongestStart) {
    from = old_size - kLongestStart;
  }
  size_t last = 0;
  each_line_start(pending_, from, true, [&](size_t at, StartKind kind) {
    if (kind == StartKind::record || kind == StartKind::command) last = at;
  });
  size_t whole = complete_len(std::string_view(pending_).substr(last));
  if (!whole) return take(last);
  std::string out = take(last + whole);
  // Nothing after the last start's block can be another start; a whole
  // block ends with its line.
  drop_keeping_partial_start(true);
  return out;
}

std::string Assembler::flush_idle(int64_t now_ms, int settle_ms) {
  if (pending_.empty() || now_ms - last_rx_ms_ < settle_ms) return {};
  // A line still arriving means more is on its way.
  if (!has_start_ || !std::string_view(pending_).starts_with(kN3000) || pending_.back() != '\n') return {};
  has_start_ = false;
  line_start_ = true;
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

}  // namespace wg
