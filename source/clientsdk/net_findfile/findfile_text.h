// Command texts built from templates.
//
// A template is printed exactly as written; only its %d and %s places are
// filled. Caller texts go in escaped for the template's language (XML or
// JSON), so that a value can neither end its element or string early nor add
// members of its own, while the layout around it stays byte for byte.
//
// The recording commands (search, NVR download, archive) also escape quotes
// and apostrophes in XML and write every control character as \u00XX in
// JSON, which the command toolkit's forms do not, so they keep these.
#ifndef ZOV_FINDFILE_TEXT_H
#define ZOV_FINDFILE_TEXT_H

#include <initializer_list>
#include <string>
#include <string_view>

std::string cmd_xml_escape(std::string_view s);
std::string cmd_json_escape(std::string_view s);
// The template with each %d and %s replaced, in order, by the next argument.
std::string cmd_fill(std::string_view tmpl, std::initializer_list<std::string_view> args);
// Each line led by `lead`; lines joined by '\n', none after the last.
std::string cmd_lines(std::string_view lead, std::initializer_list<std::string_view> lines);
// Each token led by `lead`, with nothing in between.
std::string cmd_tokens(std::string_view lead, std::initializer_list<std::string_view> tokens);
// A caller's fixed-size text field: its bytes up to the first zero or the
// field's end.
std::string_view cmd_field(const char *field, size_t size);

#endif
