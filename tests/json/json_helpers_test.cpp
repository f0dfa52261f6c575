/*
 * Checks the JSON helpers that json.h adds to json-c: readers that fetch one member or fall back
 * to a default, an integer reader with a range, file reading and writing, and parsers for a text
 * of known length. The field tests parse a small text with json-c itself, ask the readers for
 * members and release the object with json_object_put. The file and text tests go through the
 * helpers' own parsers instead and check which inputs give an object and which give null. Most
 * tests run a table of rows, with SCOPED_TRACE naming the row that failed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "json.h"

namespace fs = std::filesystem;

namespace {

// Gives json-c's own lenient parse, so the field tests do not depend on the helpers' parsers. The
// result is null when the text does not parse, and the caller releases it with json_object_put.
json_object *parse(const char *text) {
  return json_tokener_parse(text);
}

// Binary mode keeps the byte order mark and the "\r\n" of the rows as they are. The stream closes
// on return, so the whole content is in the file before a test reads it.
void write_file(const fs::path &p, const std::string &s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

}  // namespace

// The default passed differs from what the member holds, so the result shows which of the two the
// reader gave: "port" holds 9600 and is asked for with 9500.
TEST(JsonFields, ReadersWithDefaults) {
  json_object *o = parse(R"({"port":9600,"big":5000000000,"ratio":2.5,"name":"门1","num_text":"42",
                             "nothing":null,"flag":true,"neg":-3})");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(json_object_get_field_int(o, "port", 9500), 9600);
  EXPECT_EQ(json_object_get_field_int(o, "missing", 9500), 9500);
  EXPECT_EQ(json_object_get_field_int(o, "nothing", -1), -1);  // null counts as missing
  EXPECT_EQ(json_object_get_field_int(o, "num_text", -1), 42);
  EXPECT_EQ(json_object_get_field_int(o, "name", -1), -1);  // a text that is no number
  EXPECT_EQ(json_object_get_field_int(o, "flag", -1), -1);  // a boolean is no number
  EXPECT_EQ(json_object_get_field_int(o, "neg", 0), -3);
  // 5000000000 is above INT32_MAX (2147483647), so only the 64-bit reader can give it.
  EXPECT_EQ(json_object_get_field_int64(o, "big", -1), 5000000000LL);
  EXPECT_EQ(json_object_get_field_int64(o, "missing", -10), -10);
  EXPECT_DOUBLE_EQ(json_object_get_field_double(o, "ratio", -1.0), 2.5);
  EXPECT_DOUBLE_EQ(json_object_get_field_double(o, "port", -1.0), 9600.0);
  EXPECT_DOUBLE_EQ(json_object_get_field_double(o, "missing", -10.0), -10.0);
  EXPECT_STREQ(json_object_get_field_string(o, "name"), "门1");
  // The text reader also takes a number and gives its JSON text.
  EXPECT_STREQ(json_object_get_field_string(o, "port"), "9600");
  EXPECT_EQ(json_object_get_field_string(o, "missing"), nullptr);
  EXPECT_EQ(json_object_get_field_string(o, "nothing"), nullptr);
  // A null object reads like one without the member: the text reader gives null, the integer
  // reader its default.
  EXPECT_EQ(json_object_get_field_string(nullptr, "x"), nullptr);
  EXPECT_EQ(json_object_get_field_int(nullptr, "x", 7), 7);
  json_object *arr = parse("[1,2]");
  EXPECT_EQ(json_object_get_field_int(arr, "x", 7), 7);  // not an object
  json_object_put(arr);
  json_object_put(o);
}

// A member of another type reads as missing: its JSON text or a number made
// of it would pass for a real value.
TEST(JsonFields, WrongTypesReadAsMissing) {
  // One member value and what each of the four readers must make of it. The readers differ: the
  // text "1e2" is 100.0 as a double but no integer, and 5000000000 must give the default as an
  // int, not its low 32 bits (705032704). "0x1A", "nan" and "+1" are refused even by the double
  // reader, though strtod would take them.
  struct {
    const char *value;   // the member's JSON text
    int want_int;        // default -1
    int64_t want_int64;  // default -1
    double want_double;  // default -1.0
    // nullptr where there is no text to give: for booleans, arrays, objects and a text with a zero
    // inside. A text that is no number, such as "0abc", still comes back whole.
    const char *want_text;
  } cases[] = {
      {"7", 7, 7, 7.0, "7"},
      {"\"7\"", 7, 7, 7.0, "7"},
      {"\"-12\"", -12, -12, -12.0, "-12"},
      {"2.5", -1, -1, 2.5, "2.5"},
      {"\"2.5\"", -1, -1, 2.5, "2.5"},
      {"5000000000", -1, 5000000000LL, 5e9, "5000000000"},
      {"\"5000000000\"", -1, 5000000000LL, 5e9, "5000000000"},
      {"true", -1, -1, -1.0, nullptr},
      {"false", -1, -1, -1.0, nullptr},
      {"[1,2]", -1, -1, -1.0, nullptr},
      {"[]", -1, -1, -1.0, nullptr},
      {"{\"x\":1}", -1, -1, -1.0, nullptr},
      {"\"0abc\"", -1, -1, -1.0, "0abc"},
      {"\"1,2\"", -1, -1, -1.0, "1,2"},
      {"\" 1\"", -1, -1, -1.0, " 1"},
      {"\"\"", -1, -1, -1.0, ""},
      {"\"nan\"", -1, -1, -1.0, "nan"},
      {"\"0x1A\"", -1, -1, -1.0, "0x1A"},
      {"\"+1\"", -1, -1, -1.0, "+1"},
      {"\"1e2\"", -1, -1, 100.0, "1e2"},
      {"\"1\\u00002\"", -1, -1, -1.0, nullptr},
  };
  for (auto &c : cases) {
    // The value is pasted in as raw JSON, so the row also picks its type: 7 makes {"k":7}, a
    // number, and "7" in quotes makes {"k":"7"}, a text.
    std::string text = std::string("{\"k\":") + c.value + "}";
    SCOPED_TRACE(text);
    json_object *o = parse(text.c_str());
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(json_object_get_field_int(o, "k", -1), c.want_int);
    EXPECT_EQ(json_object_get_field_int64(o, "k", -1), c.want_int64);
    EXPECT_DOUBLE_EQ(json_object_get_field_double(o, "k", -1.0), c.want_double);
    const char *t = json_object_get_field_string(o, "k");
    // Null and the empty text are different answers: the row holding "" wants an empty text, the
    // row holding true wants null.
    if (c.want_text == nullptr)
      EXPECT_EQ(t, nullptr);
    else
      EXPECT_STREQ(t, c.want_text);
    json_object_put(o);
  }
}

TEST(JsonFiles, ReadAndWrite) {
  // The process id keeps test processes that run at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("json-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A byte order mark and white space around the value are accepted, a second value after the
  // first is not. The top value need not be an object: a bare 5 is taken.
  struct {
    const char *name;
    std::string content;
    bool ok;
  } cases[] = {
      {"plain.json", R"({"id":"a"})", true},
      {"bom.json", "\xEF\xBB\xBF{\"id\":\"a\"}\r\n", true},
      {"spaces.json", "  \n{\"id\" : \"a\"}\n\n", true},
      {"garbage.json", "not json", false},
      {"trailing.json", R"({"id":"a"} {"x":1})", false},
      {"truncated.json", R"({"id":)", false},
      {"empty.json", "", false},
      {"number.json", "5", true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.content);
    json_object *o = json_object_from_file_ex((dir / c.name).c_str());
    EXPECT_EQ(o != nullptr, c.ok);
    // The row "number.json" is taken but has no members, so "id" is looked up only in objects.
    if (o && json_object_is_type(o, json_type_object)) {
      EXPECT_STREQ(json_object_get_field_string(o, "id"), "a");
    }
    if (o) json_object_put(o);
  }
  EXPECT_EQ(json_object_from_file_ex((dir / "absent.json").c_str()), nullptr);

  // A slash and characters outside ASCII may be written escaped, so the round trip compares the
  // values read back, not the file's bytes.
  json_object *o = parse(R"({"id":"门禁/1","port":9500})");
  ASSERT_EQ(json_object_to_file_ex((dir / "out.json").c_str(), o), 0);
  json_object *back = json_object_from_file_ex((dir / "out.json").c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(json_object_get_field_string(back, "id"), "门禁/1");
  EXPECT_EQ(json_object_get_field_int(back, "port", -1), 9500);
  // The directory "no" was never made, so the file cannot be opened for writing.
  EXPECT_EQ(json_object_to_file_ex((dir / "no" / "dir.json").c_str(), o), -1);
  json_object_put(back);
  json_object_put(o);
  fs::remove_all(dir);
}

TEST(JsonFields, CheckedIntegerTakesOnlyIntegersInRange) {
  // The reader tells a bad member from a missing one and gives the default for both. Numbers must
  // not wrap: 4294967297 cut to 32 bits would pass for 1. With flags 0 only JSON integers count,
  // so 1.0 and 1e3 are bad although their values are whole.
  struct {
    const char *value;  // the member's JSON text; nullptr: no member
    // Both ends belong to the range: with 0 to 3, the value 3 is taken and 5 is bad.
    int64_t min, max;
    int flags;
    int want;
    int64_t want_value;
  } cases[] = {
      {"0", INT32_MIN, INT32_MAX, 0, JSON_FIELD_OK, 0},
      {"-7", INT32_MIN, INT32_MAX, 0, JSON_FIELD_OK, -7},
      {"2147483647", INT32_MIN, INT32_MAX, 0, JSON_FIELD_OK, INT32_MAX},
      {"2147483648", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"-2147483649", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"4294967297", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"18446744073709551615", INT64_MIN, INT64_MAX, 0, JSON_FIELD_BAD, -1},
      {"99999999999999999999999", INT64_MIN, INT64_MAX, 0, JSON_FIELD_BAD, -1},
      {"5", 0, 3, 0, JSON_FIELD_BAD, -1},
      {"3", 0, 3, 0, JSON_FIELD_OK, 3},
      {"false", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"true", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"{}", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"[]", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"[1]", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"0.9", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"1.0", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"1e3", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"\"1\"", INT32_MIN, INT32_MAX, 0, JSON_FIELD_BAD, -1},
      {"null", INT32_MIN, INT32_MAX, 0, JSON_FIELD_MISSING, -1},
      {nullptr, INT32_MIN, INT32_MAX, 0, JSON_FIELD_MISSING, -1},
      // Where texts are taken: wholly decimal, in range.
      {"\"12\"", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_OK, 12},
      {"\"-12\"", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_OK, -12},
      {"7", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_OK, 7},
      {"\"1abc\"", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_BAD, -1},
      {"\" 1\"", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_BAD, -1},
      {"\"+1\"", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_BAD, -1},
      {"\"\"", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_BAD, -1},
      {"\"-\"", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_BAD, -1},
      {"\"1.5\"", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_BAD, -1},
      {"\"1\\u00002\"", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_BAD, -1},
      {"\"99999999999999999999\"", INT64_MIN, INT64_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_BAD, -1},
      {"\"2147483648\"", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_BAD, -1},
      {"false", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, JSON_FIELD_BAD, -1},
  };
  for (auto &c : cases) {
    // A nullptr row makes "{}", with no member at all, while the row "null" makes a member that
    // holds null. Both must read as missing.
    std::string text = c.value ? std::string("{\"k\":") + c.value + "}" : "{}";
    // The value false stands in two rows that differ only in flags, so the trace names the flags
    // too.
    SCOPED_TRACE(text + " flags " + std::to_string(c.flags));
    json_object *o = parse(text.c_str());
    ASSERT_NE(o, nullptr);
    // No row wants 12345, so a reader that left the output unwritten would be caught, also when it
    // refuses.
    int64_t v = 12345;
    EXPECT_EQ(json_object_get_field_int_checked(o, "k", c.min, c.max, c.flags, -1, &v), c.want);
    EXPECT_EQ(v, c.want_value);
    json_object_put(o);
  }
  int64_t v = 0;
  // The default 9 lies outside the range 0 to 1 and is still given: the range binds only the
  // member's value.
  EXPECT_EQ(json_object_get_field_int_checked(nullptr, "k", 0, 1, 0, 9, &v), JSON_FIELD_MISSING);
  EXPECT_EQ(v, 9);
}

TEST(JsonFields, TextsHoldingAZeroAreRefused) {
  json_object *o = parse(R"({"id":"gate-a\u0000evil","end":"gate-a\u0000","ok":"gate-a"})");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(json_object_get_field_string(o, "id"), nullptr);
  EXPECT_EQ(json_object_get_field_string(o, "end"), nullptr);
  EXPECT_STREQ(json_object_get_field_string(o, "ok"), "gate-a");
  json_object_put(o);
}

TEST(JsonText, WholeTextMustBeOneValue) {
  using namespace std::string_literals;
  // The text is a std::string so that a zero byte counts: {"a":1} with a zero after it is 8 bytes,
  // and a C string would end after the valid 7.
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},   {" \r\n\t{\"a\":1} \n", true}, {"5", true},
      {"[1,2]", true},        {R"({"a":1} garbage)", false}, {R"({"a":1}{"a":2})", false},
      {R"({"a":1},)", false}, {"{\"a\":1}\0"s, false},       {"{\"a\":1}\0garbage"s, false},
      {"5 6", false},         {R"({"a":1)", false},          {"", false},
      {"   ", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    json_object *o = json_object_from_text_ex(c.text.data(), c.text.size());
    EXPECT_EQ(o != nullptr, c.ok);
    if (o) json_object_put(o);
  }
  // Only `len` bytes are read, with no terminating zero needed.
  const char buf[] = {'{', '}', 'x'};
  json_object *o = json_object_from_text_ex(buf, 2);
  EXPECT_NE(o, nullptr);
  json_object_put(o);
  // With length 3 the 'x' belongs to the text and follows the complete value {}, so the same
  // buffer is refused.
  EXPECT_EQ(json_object_from_text_ex(buf, 3), nullptr);
  EXPECT_EQ(json_object_from_text_ex(nullptr, 0), nullptr);
}

// What json-c takes beyond JSON's grammar, even in its strict mode, is no
// text a peer may send; the same bytes inside a text are only characters.
// A refusal names the rule the text broke.
TEST(JsonText, StrictTextIsJsonGrammarOnly) {
  // These are the beginnings of the reasons expected; the helper may add detail after them.
  const char *const raw = "a raw control character in a text";
  const char *const outside = "a character JSON has not outside a text";
  const char *const twice = "a key twice in an object";
  const char *const after = "bytes after the value";
  const char *const grammar = "";  // json-c's own words
  const char *const lone = "a lone surrogate escape in a text";
  struct {
    std::string text;
    const char *why;  // nullptr: taken
  } cases[] = {
      {R"({"a":"it's /* here */ // too NaN Infinity"})", nullptr},
      {R"({"a":"a \" quote, then 'b'"})", nullptr},
      {R"({"a\\":"b\\\\"})", nullptr},
      {"\t[1, -2.5e3, true, false, null, {}] \r\n", nullptr},
      {R"({"a":"escaped\ttab","b":"\u0001"})", nullptr},
      // Control characters stand in a text only escaped.
      {"{\"a\":\"raw\ttab\"}", raw},
      {"{\"a\":\"raw\nline\"}", raw},
      {"{\"a\":\"\x1f\"}", raw},
      // A key twice, at the top or deeper, also when only its escapes differ.
      {R"({"id":"r1","id":"r2"})", twice},
      {R"({"obj":{"a":1,"b":{"c":1},"a":{"d":2}}})", twice},
      {R"([{"a":1},{"a":2,"a":3}])", twice},
      {R"({"a":1,"\u0061":2})", twice},
      {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":1}],"c":"a","d":[]})", nullptr},
      {R"({"k":"x","v":{"k":"y"}})", nullptr},
      {R"({'a':1})", outside},
      {R"({"a":'b'})", outside},
      {R"({"a":1 /* c */})", outside},
      {R"(/* c */ {"a":1})", outside},
      {R"({"a":1} // c)", outside},
      {R"({"a":NaN})", outside},
      {R"({"a":-Infinity})", outside},
      {R"({"a":1,})", grammar},
      {R"({"a":1}{"b":2})", after},
      {R"({"a":"\"}'")", grammar},
      {std::string("{\"a\":\"x\0y\"}", 11), raw},
      {"", grammar},
      {"null", "the value is null"},
      {std::string(100, '[') + std::string(100, ']'), "nested too deep"},
      // json-c makes a lone surrogate U+FFFD: two record ids would become
      // one. A pair is one character.
      {R"({"id":"r\ud800"})", lone},
      {R"({"id":"r\uDC00x"})", lone},
      {R"({"id":"\ud800\u0041"})", lone},
      {R"({"id":"\ud83d\ude97","b":"\\ud800"})", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    // None of the named reasons begins with "unset", so a refusal that should give one of them and
    // leaves why alone fails below.
    const char *why = "unset";
    json_object *o = json_object_from_text_strict_why(c.text.data(), c.text.size(), &why);
    EXPECT_EQ(o != nullptr, c.why == nullptr);
    if (c.why) {
      // Must stop the test here, since building a std::string from a null pointer is undefined.
      ASSERT_NE(why, nullptr);
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(std::string(why).rfind(c.why, 0), 0u) << why;
    }
    // The variant without a reason must take and refuse the same texts. It makes an object of its
    // own, released apart from the first.
    json_object *plain = json_object_from_text_strict(c.text.data(), c.text.size());
    EXPECT_EQ(plain != nullptr, o != nullptr);
    if (o) json_object_put(o);
    if (plain) json_object_put(plain);
  }
  EXPECT_EQ(json_object_from_text_strict(nullptr, 0), nullptr);
}
