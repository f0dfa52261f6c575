/*
 * wg_proto - the WG management service's text protocol: command texts,
 * reassembly of the received stream into blocks, and the parsing of replies
 * and pushed records. No I/O and no server state here.
 *
 * Texts on the wire are in the national code page (CP936). A block begins
 * where a line begins with "Rec:" (a pushed record) or with "N3000 -" (the
 * echo of a command, followed by its reply lines); the same letters anywhere
 * else are part of a value. Lines end with a line feed (a carriage return
 * before it is ignored).
 */
#ifndef WG_PROTO_H
#define WG_PROTO_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wg {

constexpr int kStrLen = 512;           // longest record value plus one
constexpr int kMaxReadBufSize = 1024;  // door names in the status table
constexpr int kDevIdLen = 60;          // card numbers and door names of events
// The en dash before GETSN, as CP936 sends it.
constexpr const char *kGetSn = "\xA8\x43GETSN";

std::string cmd_door_status(std::string_view user, std::string_view password);
std::string cmd_serial(std::string_view user, std::string_view password, std::string_view door_name);

// The received text with every value after "-password" (any letter case)
// replaced by "***", so that logging it leaks no password. A value that
// begins with `password` is hidden to its last byte, blanks included; any
// other runs to the next option or the end of its line.
std::string mask_password(std::string_view text, std::string_view password = {});

enum class StartKind {
  none,
  record,   // a pushed record begins here
  command,  // a command's echo begins here
  partial,  // too few bytes yet to tell; a start may be arriving
};
// What begins at `pos` of text; offset 0 counts as the start of a line when
// line_start_at_0 holds.
StartKind start_at(std::string_view text, size_t pos, bool line_start_at_0);

// Whether a reply line in front of the door table of a body holds `word`
// ("iRet=0"); door names are never read as such words.
bool reply_head_holds(std::string_view body, std::string_view word);
// Whether a reply line says "Failed": outside the values of its "key=value"
// fields (a serial number may hold the word).
bool line_says_failed(std::string_view line);
// Whether a reply body in front of its door table says "Failed".
bool reply_failed(std::string_view body);

// Start offsets of the blocks of a text (which begins with a block): every
// record start, then every command start up to and including the first one
// after which a failure line follows.
// Returned in text order; `rec_first` receives the order in which blocks are
// handled (all "Rec" blocks before the others).
std::vector<size_t> block_starts(std::string_view text, std::vector<size_t> *rec_first = nullptr);

// Reassembles the byte stream of one connection. feed() hands out whole
// blocks only: a block followed by the start of another, a pushed record
// with all the lines its type needs, or a serial-number reply with its line.
// A command reply of open length (the door list) is handed out by
// flush_idle() once the stream has been quiet for the settle period. Text in
// front of the first block start is dropped. Each feed searches only the
// new bytes, so a long block costs time in proportion to its length.
// (Splitting a handed-out text with split_blocks applies the "Failed" rule
// within that text.)
class Assembler {
 public:
  explicit Assembler(size_t max_pending = 256 << 10) : max_pending_(max_pending) {}
  // Appends bytes; returns the text of the whole blocks now complete (may be
  // empty). With settle_ms >= 0, bytes that come after the stream has been
  // quiet that long, with nothing pending, begin a new text (and so a line),
  // which brings the stream back in step after garbage without a line end.
  std::string feed(std::string_view data, int64_t now_ms, int settle_ms = -1);
  // A pending command reply once nothing came for settle_ms and its last
  // line is whole.
  std::string flush_idle(int64_t now_ms, int settle_ms);
  void reset() {
    pending_.clear();
    has_start_ = false;
    line_start_ = true;
  }
  size_t pending_size() const { return pending_.size(); }

 private:
  std::string take(size_t n);
  // The whole blocks of pending_, whose first old_size bytes were searched
  // before.
  std::string take_whole(size_t old_size);
  // Drops pending_ except a tail that may be the beginning of a start.
  void drop_keeping_partial_start(bool line_start_at_0);
  std::string pending_;
  bool has_start_ = false;
  // Whether pending_ begins at a line start of the stream.
  bool line_start_ = true;
  int64_t last_rx_ms_ = 0;
  size_t max_pending_;
};

// One block split into its first line and the rest.
struct Block {
  std::string_view first_line;
  std::string_view rest;
};
// The blocks of a complete text, in handling order.
std::vector<Block> split_blocks(std::string_view text);

// Lines of a text without their line ends.
std::vector<std::string_view> split_lines(std::string_view text);

// One door entry of a door-state reply.
struct DoorState {
  std::string name;  // national code page
  int state = 0;
};
// Entries after the first line containing "DoorStatus:"; lines shorter than 2
// characters and lines without two commas are passed over. `ok` is false
// when the text has no line at all.
std::vector<DoorState> parse_door_states(std::string_view body, bool *ok);

// The serial number from a serial-number reply body; empty when the reply
// has no line, no field or no value (what names the failure).
std::string parse_serial(std::string_view body, const char **what);

// The door name that a serial-number echo line asks about.
std::string_view serial_echo_name(std::string_view first_line);

// A pushed record.
struct Record {
  int type = -1;
  std::string card_no, job_number, name, department, door_name;
  int in_and_out = -1;
};
enum class Layout { none, full_card, door, card_at_door };
struct TypeInfo {
  Layout layout = Layout::none;
  int event = 0;
};
TypeInfo record_type(int type);
// Data lines a layout needs.
int layout_lines(Layout layout);
// The type from the type line; -1 when it has no ':'.
int parse_type(std::string_view type_line);
// Parses the data lines by the type's layout; a missing line or ':' or an
// over-long value stops the parse (`what` names it) and keeps what was read.
Record parse_record(int type, const std::vector<std::string_view> &data_lines, const char **what);

}  // namespace wg

#endif
