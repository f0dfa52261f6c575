// cmdkit - what every command module needs to talk to a device or service
// through a login: the printed command texts (the XML line form and the
// tab-led JSON form), the exchange (waited, or send-only with or without a
// reply asked) and readers of XML replies that never read past the reply.
//
// Texts are bounded by MP_MAX_DATA_LEN: a text of that length or more is
// refused before anything is sent. Caller texts are escaped for the form
// they land in; plain texts pass unchanged. Results are 1 / 0 unless said
// otherwise, and a failure leaves the thread's error code.
#ifndef ZOV_CMDKIT_H
#define ZOV_CMDKIT_H

#include <libxml/tree.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "clientsdk.h"
#include "comm_func.h"
#include "zovmedia.h"

// ---- escaping -------------------------------------------------------------

// Element content: & < > become entities.
void cmd_xml_escape(std::string *out, std::string_view text);
// Inside a JSON string: " \ and control characters become escapes.
void cmd_json_escape(std::string *out, std::string_view text);
// True when text is exactly one strict JSON value (blanks around it
// allowed).
bool cmd_json_is_one_value(std::string_view text);

// A lead-in of n tabs followed by m spaces.
std::string cmd_lead(int tabs, int spaces);

// ---- the XML line form ----------------------------------------------------
//
// Every line, the first included, starts with the lead-in; lines are joined
// by one "\n" and the closing tag has none after it. Sent with its zero.
class cmd_xml {
 public:
  cmd_xml(std::string_view command, std::string_view lead);
  cmd_xml &num(const char *tag, long long value);
  cmd_xml &text(const char *tag, const char *value);  // escaped
  cmd_xml &open(const char *tag);
  cmd_xml &close(const char *tag);
  // year, month, day, hour, minute, second inside a group element.
  cmd_xml &time(const char *tag, const vod_time &t);
  // The whole text; false (QK_ERROR_MEM_OUT, logged with what) when it does
  // not fit.
  bool finish(const char *what = "isize >= MP_MAX_DATA_LEN");
  const std::string &str() const { return text_; }

 private:
  void line(std::string_view a, std::string_view b = {}, std::string_view c = {});
  std::string text_;
  std::string lead_;
};

// A command's lead-in as a module's table gives it.
struct cmd_lead_in {
  const char *command;
  int tabs;
  int spaces;
};
// The XML text of `name` led as its row says, sent as `wire` (the name when
// NULL). A name missing from the table is our own fault: logged as fatal.
cmd_xml cmd_xml_from_table(const cmd_lead_in *table, size_t rows, const char *name, const char *wire = nullptr);
template <size_t N>
cmd_xml cmd_xml_from_table(const cmd_lead_in (&table)[N], const char *name, const char *wire = nullptr) {
  return cmd_xml_from_table(table, N, name, wire);
}

// ---- the tab-led JSON form ------------------------------------------------
//
// Items, each led by the lead-in, with nothing between them: "{",
// "\"cmd\":\"name\",", "\"param\":{", one "\"key\":value" per member with
// its comma where the command has one, "}", "}".
class cmd_json {
 public:
  explicit cmd_json(std::string_view lead) : lead_(lead) {}
  cmd_json &item(std::string_view text);
  cmd_json &str(const char *key, const char *value, bool comma);  // escaped
  cmd_json &num(const char *key, long long value, bool comma);
  // A caller's JSON value inserted as it stands; it must be one value, else
  // the text is spoilt and finish fails with QK_ERROR_PARAM.
  cmd_json &raw(const char *key, const char *value, bool comma);
  bool finish();
  const std::string &str() const { return text_; }

 private:
  std::string text_;
  std::string lead_;
  bool bad_value_ = false;
};

// ---- the exchange ---------------------------------------------------------

struct cmd_route {
  uint8_t module;
  // Codes that some commands leave instead of the usual ones.
  int no_link_code = QK_ERROR_NOT_LINK;
  // A command opening something the server keeps for its link (a search)
  // reads the login's link count with the link it goes out on; one using
  // it later names that count, and a login on another link since sends
  // nothing (0 with QK_ERROR_NOT_LINK): the server there never opened it.
  uint32_t *link_gen = nullptr;
  const uint32_t *same_link = nullptr;
};

// Sends with no session; want_reply marks the command as asking for a reply
// that nobody waits for.
int cmd_send_only(handle_qk loginfd, const cmd_route &route, const std::string &text, bool want_reply);
// Sends with a fresh session and waits up to wait_ms for the whole reply.
// The main lock is held from the link check to the send only; the session
// is freed on every path.
int cmd_exchange(handle_qk loginfd, const cmd_route &route, const std::string &text, int wait_ms, std::string *reply);
// client_sdk_send_return to the module the login was opened for, with a
// reply of at most MP_MAX_DATA_LEN bytes.
int cmd_send_return(handle_qk loginfd, const std::string &text, std::string *reply);

// ---- JSON replies ---------------------------------------------------------

// The one JSON value of a reply (blanks and terminating zeros after it
// allowed), read within its length; NULL for anything else. The caller puts
// the object.
struct json_object *cmd_json_reply(std::string_view data);

// What a reply's member held. A member of another type than its field's is
// a reply that does not check out, never a value read from its JSON text.
enum cmd_field {
  CMD_BAD = -1,     // present, but of another type or out of range
  CMD_MISSING = 0,  // absent or null
  CMD_OK = 1,
};
// A JSON integer within int (no text, boolean or fraction).
cmd_field cmd_json_get_int(struct json_object *obj, const char *key, int *out);
// A JSON number.
cmd_field cmd_json_get_number(struct json_object *obj, const char *key, double *out);
// A JSON string without a zero inside; it belongs to obj.
cmd_field cmd_json_get_text(struct json_object *obj, const char *key, const char **out);
// An integer member, or def when it is missing or of another type: for
// fields whose default already fails the reply (a "ret" that must be 0).
int cmd_json_int(struct json_object *obj, const char *key, int def);

// ---- XML replies ----------------------------------------------------------

// <command_return name="..." result="...">: parsed when the root, the name
// and a result that is "ok" or a nonzero decimal number are there. A refusal
// leaves the device's code; anything else leaves QK_ERROR_PARSE.
class cmd_xml_reply {
 public:
  cmd_xml_reply() = default;
  ~cmd_xml_reply();
  cmd_xml_reply(const cmd_xml_reply &) = delete;
  cmd_xml_reply &operator=(const cmd_xml_reply &) = delete;

  // 1 parsed (ok() tells the verdict), 0 not parsed.
  int parse(std::string_view data, const char *name);
  bool ok() const { return ok_; }
  int code() const { return code_; }
  xmlNodePtr root() const { return root_; }

 private:
  xmlDocPtr doc_ = nullptr;
  xmlNodePtr root_ = nullptr;
  bool ok_ = false;
  int code_ = 0;
};

// The text of an element: its first child node when that is a text node with
// content, else NULL.
const char *cmd_xml_value(xmlNodePtr node);
// The first child element named tag that has a value; NULL also when
// another one disagrees with it (cmd_xml_find tells the two apart).
xmlNodePtr cmd_xml_child(xmlNodePtr parent, const char *tag);
// The value of the child elements named tag: CMD_OK with *value when those
// that have a value agree, CMD_MISSING when none has one, CMD_BAD when two
// disagree (a reply that contradicts itself).
cmd_field cmd_xml_find(xmlNodePtr parent, const char *tag, const char **value);
// The same as a whole decimal number within int, blanks around it allowed;
// CMD_BAD also for a value that is not one (leading digits, blanks only, out
// of range).
cmd_field cmd_xml_find_int(xmlNodePtr parent, const char *tag, int *out);
// False, logged, when two child elements of one name carry different
// values: for replies whose every element says one thing (a result, a
// function name), a reply that says it twice and differently is no answer.
bool cmd_xml_children_agree(xmlNodePtr parent);
struct cmd_xml_int_out {
  const char *tag;
  int *out;  // NULL: not wanted
};
// Stores every listed child's number that the reply has, or none at all
// when one of them is CMD_BAD (then false, logged, with QK_ERROR_PARSE).
bool cmd_xml_store_ints(xmlNodePtr parent, std::initializer_list<cmd_xml_int_out> outs);
// A decimal number with nothing but blanks around it; false otherwise or out
// of range.
bool cmd_parse_int(const char *text, int *out);
// Copies text and its zero into dst of cap bytes; false, dst untouched, when
// it does not fit.
bool cmd_copy_text(char *dst, size_t cap, const char *text);

#endif
