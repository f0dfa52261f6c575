// The search's command texts and the parsing of its replies.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <string.h>

#include "findfile_internal.h"
#include "findfile_text.h"
#include "media_frames.h"

namespace {

// Writes the XML commands of a search and reads the XML replies into records and return codes. The
// findfile_text functions fill fixed layouts that are built once; the findfile_parse functions
// share one path: parse_reply makes the document, reply_root checks which command it answers, the
// result attribute picks the outcome and fill_record copies the fields. Document and attributes
// are held by guards, so an early return frees them. Record pointers come from the caller, and
// elements that a reply does not carry leave the record's contents as they were.
const char kFindFileLead[] = "\t\t\t\t\t\t\t   ";
const char kNextLead[] = "\t\t\t\t\t\t\t\t\t";
const char kCloseLead[] = "\t\t\t\t\t\t\t\t";
const char kFindfileCloseLead[] = "\t\t\t\t\t\t\t\t ";

const std::string &find_file_template() {
  // Built on the first call and kept. The order of the places must match the argument list in
  // findfile_text_find_file, because cmd_fill goes by position and checks neither names nor types;
  // a new element needs its argument at the same spot.
  static const std::string t = cmd_lines(kFindFileLead, {
                                                            "<?xml version=\"1.0\"?>",
                                                            "<command name=\"find_file\">",
                                                            "<ch>%d</ch>",
                                                            "<filetype>%d</filetype>",
                                                            "<start_time>",
                                                            "<year>%d</year>",
                                                            "<month>%d</month>",
                                                            "<day>%d</day>",
                                                            "<hour>%d</hour>",
                                                            "<minute>%d</minute>",
                                                            "<second>%d</second>",
                                                            "</start_time>",
                                                            "<end_time>",
                                                            "<year>%d</year>",
                                                            "<month>%d</month>",
                                                            "<day>%d</day>",
                                                            "<hour>%d</hour>",
                                                            "<minute>%d</minute>",
                                                            "<second>%d</second>",
                                                            "</end_time>",
                                                            "<card>%s</card>",
                                                            "<host_id>%s</host_id>",
                                                            "<atm>",
                                                            "<atm_find_type>%d</atm_find_type>",
                                                            "<card_id>%s</card_id>",
                                                            "<operate>%d</operate>",
                                                            "<quantity>%d</quantity>",
                                                            "<abnormity>%d</abnormity>",
                                                            "<field>%s</field>",
                                                            "</atm>",
                                                            "<data_type>%d</data_type>",
                                                            "<findfile_location>%d</findfile_location>",
                                                            "</command>",
                                                        });
  return t;
}

std::string num(long long v) {
  return std::to_string(v);
}

// Leading white space would put text before the XML declaration, which a
// strict parser refuses; some peers send it.
xmlDocPtr parse_reply(const char *reply, int len) {
  if (reply == nullptr || len <= 0) return nullptr;
  // Cuts the reply at its first zero, as bytes after it would count as content behind the root
  // element and spoil the parse.
  const char *end = static_cast<const char *>(memchr(reply, 0, size_t(len)));
  int n = end ? int(end - reply) : len;
  int skip = 0;
  while (skip < n && (reply[skip] == ' ' || reply[skip] == '\t' || reply[skip] == '\r' || reply[skip] == '\n')) skip++;
  // XML_PARSE_NOBLANKS asks libxml2 to drop the white space between elements. The page loop in
  // findfile_parse_page stops at the first node that is not a file element, so an indent kept as a
  // text node would end the page early. XML_PARSE_NONET keeps a reply from making the parser fetch
  // anything over the network.
  return xmlReadMemory(reply + skip, n - skip, nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS);
}

bool is(const xmlChar *a, const char *b) {
  return a != nullptr && xmlStrcmp(a, BAD_CAST b) == 0;
}

// The element's first child when it is text, else NULL.
const char *text_of(xmlNodePtr n) {
  // An empty element such as <ch></ch> has no child and gives NULL. The text belongs to the
  // document and is gone once doc_guard frees it.
  if (n->children == nullptr || n->children->type != XML_TEXT_NODE) return nullptr;
  return reinterpret_cast<const char *>(n->children->content);
}

long long number(const char *t) {
  // Text without leading digits gives 0 and trailing characters are ignored; callers that must
  // tell 0 from no number, such as findfile_parse_open, call strtoll themselves.
  return strtoll(t, nullptr, 10);
}

void read_time(xmlNodePtr n, vod_time *t) {
  for (xmlNodePtr c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const char *v = text_of(c);
    if (v == nullptr) continue;
    // Kept to 16 bits, the width used for the parts of a vod_time here. A part the reply leaves
    // out or leaves empty keeps its earlier value.
    uint16_t x = uint16_t(number(v));
    if (is(c->name, "year"))
      t->year = x;
    else if (is(c->name, "month"))
      t->month = x;
    else if (is(c->name, "day"))
      t->day = x;
    else if (is(c->name, "hour"))
      t->hour = x;
    else if (is(c->name, "minute"))
      t->minute = x;
    else if (is(c->name, "second"))
      t->second = x;
  }
}

// A text into a fixed field, always terminated: a reply cannot leave a name
// that runs into the next field.
void copy_text(char *field, size_t size, const char *v) {
  // One byte is kept for the zero: with a field of 5, "abcdefg" is cut to "abcd". A size of 0
  // would wrap around, so the field must have at least one byte.
  size_t n = strnlen(v, size - 1);
  memcpy(field, v, n);
  field[n] = 0;
}

void fill_record(xmlNodePtr parent, const file_form &f) {
  file_info *b = f.base;
  for (xmlNodePtr c = parent->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const char *v = text_of(c);
    // The time elements are tested before the check for a null v. Their first child is an element
    // and not text, so v is NULL for them and an earlier check would skip every time.
    if (is(c->name, "start_time")) {
      read_time(c, &b->start_time);
    } else if (is(c->name, "end_time")) {
      read_time(c, &b->end_time);
    } else if (is(c->name, "lock_time")) {
      read_time(c, &b->lock_time);
    } else if (is(c->name, "operate_time")) {
      // A caller whose record has no such field passes NULL, and the element is passed over; level
      // and operate below work the same way.
      if (f.operate_time) read_time(c, f.operate_time);
    } else if (v == nullptr) {
      continue;
    } else if (is(c->name, "ch")) {
      b->ch = uint32_t(number(v));
    } else if (is(c->name, "filename")) {
      copy_text(b->filename, sizeof b->filename, v);
    } else if (is(c->name, "size")) {
      b->size = uint32_t(strtoull(v, nullptr, 10));
    } else if (is(c->name, "driveno")) {
      b->driveno = uint32_t(number(v));
    } else if (is(c->name, "startcluster")) {
      b->startcluster = uint32_t(number(v));
    } else if (is(c->name, "filetype")) {
      b->filetype = uint32_t(number(v));
    } else if (is(c->name, "level")) {
      if (f.level) *f.level = int32_t(number(v));
    } else if (is(c->name, "operate")) {
      if (f.operate) *f.operate = int32_t(number(v));
    } else if (is(c->name, "pbtData")) {
      // Taken from page replies alone; for the single-record forms the field is left untouched.
      if (f.page) copy_text(b->pbtData, sizeof b->pbtData, v);
    } else if (is(c->name, "devid")) {
      if (f.page) copy_text(b->devid, sizeof b->devid, v);
    }
  }
}

// Frees the document on whichever return a parser takes. Nodes and texts obtained from it are
// borrowed, so they must be used up before the guard goes out of scope.
struct doc_guard {
  xmlDocPtr doc;
  ~doc_guard() {
    if (doc) xmlFreeDoc(doc);
  }
};

// Returns -1 so that the int parsers can fail in one statement; reply_root uses it for the log and
// the error and returns NULL itself.
int parse_fail(const char *why) {
  OS_LOG_E("%s", why);
  client_set_error(QK_ERROR_PARSE);
  return -1;
}

// The reply's root when it is command_return named `name`, else NULL (the
// failure logged and left).
xmlNodePtr reply_root(xmlDocPtr doc, const char *name) {
  if (doc == nullptr) {
    parse_fail("doc == NULL");
    return nullptr;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root == nullptr) {
    parse_fail("root == NULL");
    return nullptr;
  }
  if (!is(root->name, "command_return")) {
    parse_fail("xmlStrcmp(root->name, BAD_CAST command_return) != 0");
    return nullptr;
  }
  // xmlGetProp returns a copy that the caller must free, so it is compared first and freed on the
  // one way out below. The root returned still belongs to the document.
  xmlChar *n = xmlGetProp(root, BAD_CAST "name");
  bool ok = is(n, name);
  if (n == nullptr)
    parse_fail("name == NULL");
  else if (!ok)
    parse_fail("xmlStrcmp(name, BAD_CAST ...) != 0");
  xmlFree(n);
  return ok ? root : nullptr;
}

// Owns the attribute's copy and frees it at the end of the scope. v is NULL when the element has
// no such attribute, which the parsers check before they read c() as a number.
struct prop {
  xmlChar *v;
  prop(xmlNodePtr n, const char *name) : v(xmlGetProp(n, BAD_CAST name)) {}
  ~prop() { xmlFree(v); }
  const char *c() const { return reinterpret_cast<const char *>(v); }
};

}  // namespace

std::string findfile_text_find_file(const find_request &r) {
  atm_find_param def{};
  def.atm_find_type = -1;
  const atm_find_param &atm = r.atm ? *r.atm : def;
  // Room for two characters per byte and a zero, after which the resize drops the zero: a card of
  // 6 bytes gets a buffer of 13 and ends as 12 characters. An empty card gives an empty element.
  std::string card(r.card.size() * 2 + 1, 0);
  buf_to_string(reinterpret_cast<const uint8_t *>(r.card.data()), int(r.card.size()), card.data(), int(card.size()));
  card.resize(r.card.size() * 2);
  // The field is written at its full size, including what follows a zero byte, again with two
  // characters per byte. card_id below is instead cut at its first zero by cmd_field.
  char field[sizeof atm.field * 2 + 1];
  int field_len = 0;
  serialize_data(atm.field, int(sizeof atm.field), field, int(sizeof field), &field_len);
  const vod_time &a = r.start, &b = r.stop;
  // The numbers and escaped texts are temporaries that cmd_fill sees through views. They live
  // until the end of this statement, so the list must not be moved into a variable of its own.
  return cmd_fill(find_file_template(), {num(r.ch),
                                         num(r.filetype),
                                         num(a.year),
                                         num(a.month),
                                         num(a.day),
                                         num(a.hour),
                                         num(a.minute),
                                         num(a.second),
                                         num(b.year),
                                         num(b.month),
                                         num(b.day),
                                         num(b.hour),
                                         num(b.minute),
                                         num(b.second),
                                         card,
                                         cmd_xml_escape(r.host_id),
                                         num(atm.atm_find_type),
                                         cmd_xml_escape(cmd_field(atm.card_id, sizeof atm.card_id)),
                                         num(atm.operate),
                                         num(atm.quantity),
                                         num(atm.abnormity),
                                         std::string(field, sizeof atm.field * 2),
                                         num(r.data_type),
                                         num(r.findfile_location)});
}

std::string findfile_text_next(int session, int count) {
  static const std::string one = cmd_lines(kNextLead, {"<?xml version=\"1.0\"?>", "<command name=\"find_next_file\">",
                                                       "<session>%d</session>", "</command>"});
  static const std::string page = cmd_lines(kNextLead, {"<?xml version=\"1.0\"?>", "<command name=\"find_next_file\">",
                                                        "<session>%d</session>", "<count>%d</count>", "</command>"});
  // A negative count asks for one record without a count element, as client_sdk_find_next_file and
  // the batch do with -1; otherwise the server is asked for a page of that many.
  return count < 0 ? cmd_fill(one, {num(session)}) : cmd_fill(page, {num(session), num(count)});
}

std::string findfile_text_close(int session) {
  static const std::string t = cmd_lines(
      kCloseLead, {"<?xml version=\"1.0\"?>", "<command name=\"find_close\">", "<session>%d</session>", "</command>"});
  return cmd_fill(t, {num(session)});
}

// Sent after find_close, from client_findfile_destroy, and differs from it in the command name and
// in the lead of its lines.
std::string findfile_text_findfile_close(int session) {
  static const std::string t = cmd_lines(
      kFindfileCloseLead,
      {"<?xml version=\"1.0\"?>", "<command name=\"findfile_close\">", "<session>%d</session>", "</command>"});
  return cmd_fill(t, {num(session)});
}

int findfile_parse_open(const char *reply, int len) {
  doc_guard d{parse_reply(reply, len)};
  xmlNodePtr root = reply_root(d.doc, "find_file");
  if (root == nullptr) return -1;
  prop result(root, "result");
  if (result.v == nullptr) return parse_fail("result == NULL");
  if (!is(result.v, "ok")) return parse_fail("xmlStrcmp(result, BAD_CAST ok) != 0");
  // The first session_id element decides: when it is empty or unusable the loop stops and the open
  // fails.
  for (xmlNodePtr c = root->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || !is(c->name, "session_id")) continue;
    const char *v = text_of(c);
    if (v == nullptr) break;
    char *end;
    long long id = strtoll(v, &end, 10);
    // end == v means that no digits were read. The range is checked before narrowing, so
    // 4294967296 is refused and not cut to 0, and a negative id cannot be mistaken for the -1 that
    // reports failure.
    if (end == v || id < 0 || id > INT32_MAX) break;
    return int(id);
  }
  return parse_fail("tmp == NULL");
}

// Returns 1 with the record filled, 0 when the search has ended, 2 while the server is still
// searching and -1 on failure. The record's fields are children of the root itself, without a file
// element around them.
int findfile_parse_next(const char *reply, int len, const file_form &form) {
  doc_guard d{parse_reply(reply, len)};
  xmlNodePtr root = reply_root(d.doc, "find_next_file");
  if (root == nullptr) return -1;
  prop result(root, "result");
  if (result.v == nullptr) return parse_fail("result == NULL");
  if (is(result.v, "end")) return 0;
  if (is(result.v, "searching")) return 2;
  if (!is(result.v, "ok")) {
    // Another result is read as a number and becomes the caller's error code.
    client_set_error(int(number(result.c())));
    return -1;
  }
  fill_record(root, form);
  return 1;
}

int findfile_parse_page(const char *reply, int len, file_info_ex3 *infos, int max, int *count) {
  *count = 0;
  doc_guard d{parse_reply(reply, len)};
  xmlNodePtr root = reply_root(d.doc, "find_next_file");
  if (root == nullptr) return -1;
  prop xml_count(root, "count");
  if (xml_count.v == nullptr) return parse_fail("xml_count == NULL");
  prop result(root, "result");
  if (result.v == nullptr) return parse_fail("result == NULL");
  bool end = is(result.v, "end");
  // An end reply may still carry records. With a count of 0 it is finished here; with a count of 3
  // it goes on to the loop and returns 0 with up to 3 records in *count, so a caller must look at
  // *count even when the result is 0.
  if (end && number(xml_count.c()) == 0) return 0;
  if (is(result.v, "searching")) return 2;
  if (!end && !is(result.v, "ok")) {
    client_set_error(int(number(result.c())));
    return -1;
  }
  // The bound is max, the size of the caller's array, and not the count attribute, so a reply with
  // more files than asked for cannot write past infos. The first node that is not a file element
  // with content ends the page.
  for (xmlNodePtr c = root->children; c && *count < max; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || !is(c->name, "file") || c->children == nullptr) break;
    file_info_ex3 &r = infos[*count];
    // The true marks a page record, which lets fill_record take pbtData and devid as well.
    fill_record(c, {&r.base, &r.level, &r.operate, &r.operate_time, true});
    ++*count;
  }
  return end ? 0 : 1;
}
