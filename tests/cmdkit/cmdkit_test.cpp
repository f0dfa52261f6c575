// Command texts of the toolkit: escaping, the tab-led JSON form and the
// check of caller JSON values, against texts written out by hand.
#include "cmdkit.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "client_internal.h"

namespace {

// The XML form replaces only the ampersand and the angle brackets. Quotes and control bytes pass
// unchanged, so its result suits element text, not attribute values. The JSON form escapes quotes,
// backslashes and control bytes. Neither looks for earlier escaping, so an ampersand that already
// begins an entity is escaped again, and UTF-8 bytes pass through both.
TEST(CmdText, CallerTextsAreEscapedForTheirForm) {
  struct {
    std::string in, xml, json;
  } rows[] = {
      {"node-1", "node-1", "node-1"},
      {"a&b", "a&amp;b", "a&b"},
      {"<x>", "&lt;x&gt;", "<x>"},
      {"&amp;", "&amp;amp;", "&amp;"},
      {"say \"hi\" 'there'", "say \"hi\" 'there'", "say \\\"hi\\\" 'there'"},
      {"c:\\dir", "c:\\dir", "c:\\\\dir"},
      {"line\nnext\ttab\r", "line\nnext\ttab\r", "line\\nnext\\ttab\\r"},
      {std::string("\x01\x1f", 2), std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {"\xe9\x97\xb8\xe6\x9c\xba", "\xe9\x97\xb8\xe6\x9c\xba", "\xe9\x97\xb8\xe6\x9c\xba"},
      {"", "", ""},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.in);
    std::string xml, json;
    cmd_xml_escape(&xml, r.in);
    cmd_json_escape(&json, r.in);
    EXPECT_EQ(xml, r.xml);
    EXPECT_EQ(json, r.json);
  }
}

TEST(CmdText, TabLedJsonItems) {
  // Members end with the comma their command prints, the last one included.
  cmd_json set_id(cmd_lead(8, 2));
  // The lead, here 8 tabs and 2 spaces, is put before every item, closing braces included. The
  // last argument of str, raw and num says whether a comma follows the value.
  set_id.item("{").item("\"cmd\":\"set_ms_id\",").item("\"param\":{").str("id", "node-1", true);
  set_id.item("}").item("}");
  ASSERT_TRUE(set_id.finish());
  EXPECT_EQ(set_id.str(),
            std::string("\t\t\t\t\t\t\t\t  {\t\t\t\t\t\t\t\t  \"cmd\":\"set_ms_id\",\t\t\t\t\t\t\t\t  "
                        "\"param\":{\t\t\t\t\t\t\t\t  \"id\":\"node-1\",\t\t\t\t\t\t\t\t  }\t\t\t\t\t\t\t\t  }"));

  cmd_json reanalyze(cmd_lead(11, 1));
  reanalyze.item("{").item("\"cmd\":\"send_return\",").item("\"param\":{");
  // raw puts the value in without quotes or escaping, so the list stays a JSON array.
  reanalyze.str("sub_type", "reanalyze_channles", true).raw("chs_id", "[1,2]", false).item("}").item("}");
  ASSERT_TRUE(reanalyze.finish());
  EXPECT_EQ(reanalyze.str(),
            std::string("\t\t\t\t\t\t\t\t\t\t\t {\t\t\t\t\t\t\t\t\t\t\t \"cmd\":\"send_return\",\t\t\t\t\t\t\t\t\t\t\t "
                        "\"param\":{\t\t\t\t\t\t\t\t\t\t\t \"sub_type\":\"reanalyze_channles\",\t\t\t\t\t\t\t\t\t\t\t "
                        "\"chs_id\":[1,2]\t\t\t\t\t\t\t\t\t\t\t }\t\t\t\t\t\t\t\t\t\t\t }"));

  // With a lead of no tabs and no spaces the same calls give compact JSON.
  cmd_json counted(cmd_lead(0, 0));
  counted.item("{").item("\"cmd\":\"find_next\",").item("\"param\":{").num("count", -3, false);
  counted.item("}").item("}");
  ASSERT_TRUE(counted.finish());
  EXPECT_EQ(counted.str(), "{\"cmd\":\"find_next\",\"param\":{\"count\":-3}}");

  // A quote in a caller's text stays inside its string.
  cmd_json quoted(cmd_lead(1, 0));
  quoted.str("id", "x\",\"cmd\":\"reboot", false);
  ASSERT_TRUE(quoted.finish());
  EXPECT_EQ(quoted.str(), "\t\"id\":\"x\\\",\\\"cmd\\\":\\\"reboot\"");
}

// A raw value goes into the command as it stands, so text after a complete value could add members
// of its own. White space around one value is allowed, white space alone is not. Single quotes and
// a trailing comma are refused too, though a lenient parser may take them.
TEST(CmdText, RawJsonValuesMustBeOneValue) {
  struct {
    const char *value;
    bool one;
  } rows[] = {
      {"[1,2]", true},
      {"{\"a\":[1,{\"b\":null}]}", true},
      {"12", true},
      {"-0.5e3", true},
      {" 12 \n", true},
      {"\"text\"", true},
      {"true", true},
      {"", false},
      {"   ", false},
      {"1,2", false},
      {"1 2", false},
      {"[1,2]]", false},
      {"[1,2],\"cmd\":\"reboot\"", false},
      {"{\"a\":1}{}", false},
      {"[1,2", false},
      {"{\"a\":1", false},
      {"'x'", false},
      {"abc", false},
      {"[1,]", false},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(cmd_json_is_one_value(r.value), r.one);
    cmd_json j(cmd_lead(1, 1));
    j.item("{").raw("chs_id", r.value, false).item("}");
    // Cleared after raw and before finish, so the code checked below is the one finish sets. A
    // successful finish leaves it alone, and without this line an error from the row before would
    // still be there.
    client_set_error(0);
    EXPECT_EQ(j.finish(), r.one);
    EXPECT_EQ(client_sdk_get_last_error(), r.one ? 0 : QK_ERROR_PARAM);
  }
  // A null value is held against the builder in the same way: raw can be called with it, and
  // finish returns false.
  cmd_json j(cmd_lead(1, 1));
  j.raw("chs_id", nullptr, false);
  EXPECT_FALSE(j.finish());
}

TEST(CmdText, BothFormsStopAtTheCommandLimit) {
  // {"k":"...."} is 8 bytes around the value.
  for (size_t value : {size_t(MP_MAX_DATA_LEN) - 9, size_t(MP_MAX_DATA_LEN) - 8}) {
    SCOPED_TRACE(value);
    cmd_json j("");
    j.item("{").str("k", std::string(value, 'v').c_str(), false).item("}");
    // The whole text must stay below the limit. The first length gives MP_MAX_DATA_LEN - 1 bytes
    // and fits, the second gives exactly MP_MAX_DATA_LEN and does not.
    bool fits = value + 8 < size_t(MP_MAX_DATA_LEN);
    client_set_error(0);
    EXPECT_EQ(j.finish(), fits);
    EXPECT_EQ(client_sdk_get_last_error(), fits ? 0 : QK_ERROR_MEM_OUT);
  }
  // Escapes count: one quote is two bytes.
  cmd_json j("");
  // Counted before escaping, this value would take only half of the limit. Doubled by its
  // backslashes and with 8 bytes around it, it goes over.
  j.item("{").str("k", std::string(size_t(MP_MAX_DATA_LEN) / 2, '"').c_str(), false).item("}");
  EXPECT_FALSE(j.finish());

  cmd_xml x("c", "");
  // Each bracket grows to four bytes, so a quarter of the limit fills it, and the lines around the
  // value push the text past it.
  x.text("v", std::string(size_t(MP_MAX_DATA_LEN) / 4, '<').c_str());
  EXPECT_FALSE(x.finish());
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
}

// Every line gets the lead, and every line but the last ends in a newline. A time becomes a group
// of six numbers written without leading zeros.
TEST(CmdText, XmlLinesAndGroups) {
  vod_time t = {2026, 2, 3, 4, 5, 6};
  cmd_xml x("probe", cmd_lead(1, 2));
  x.num("n", -2147483648LL).text("s", "a<b").time("at", t);
  ASSERT_TRUE(x.finish());
  EXPECT_EQ(x.str(), std::string("\t  <?xml version=\"1.0\"?>\n"
                                 "\t  <command name=\"probe\">\n"
                                 "\t  <n>-2147483648</n>\n"
                                 "\t  <s>a&lt;b</s>\n"
                                 "\t  <at>\n"
                                 "\t  <year>2026</year>\n"
                                 "\t  <month>2</month>\n"
                                 "\t  <day>3</day>\n"
                                 "\t  <hour>4</hour>\n"
                                 "\t  <minute>5</minute>\n"
                                 "\t  <second>6</second>\n"
                                 "\t  </at>\n"
                                 "\t  </command>"));
}

// Replies are read within their length; the zero they are sent with is not
// part of the value, and nothing else may follow it.
TEST(CmdReply, JsonRepliesAreOneValueWithinTheirLength) {
  // Rows with zeros inside give their length, since a string built from the bare literal would end
  // at the first zero. In the fifth row that is 9 bytes, the zero and 9 more, 19 in all.
  struct {
    std::string data;
    int ret;  // -100: no value
  } rows[] = {
      {"{\"ret\":0}", 0},
      {std::string("{\"ret\":3}\0", 10), 3},
      {std::string("{\"ret\":3}\0\0\0", 12), 3},
      {"{\"ret\":4} \r\n", 4},
      {std::string("{\"ret\":5}\0{\"ret\":0}", 19), -100},
      {"{\"ret\":5}{\"ret\":0}", -100},
      {"{\"ret\":5", -100},
      {"", -100},
      {std::string("\0", 1), -100},
      {"7", -100},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.data);
    json_object *v = cmd_json_reply(r.data);
    if (r.ret == -100) {
      // The row with a bare 7 is valid JSON, so a value may come back for it. Callers have to
      // check for an object as well as for null.
      EXPECT_TRUE(v == nullptr || !json_object_is_type(v, json_type_object));
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(json_object_get_int(json_object_object_get(v, "ret")), r.ret);
    }
    // The reply belongs to the caller, who has to release it.
    if (v) json_object_put(v);
  }
  // A value cut off at the reply's length is not completed from the bytes
  // behind it.
  std::string buf = "{\"ret\":1}";
  // The view ends after the sixth byte, behind the closing quote of the member name. The rest of a
  // valid object follows directly in memory, so a reader that went by the zero would wrongly
  // succeed.
  EXPECT_EQ(cmd_json_reply(std::string_view(buf.data(), 6)), nullptr);
}

}  // namespace
