// What the device commands make of replies: verdicts, error codes and the
// outputs they write or leave alone, with the device scripted per row.
#include <string.h>

#include <functional>

#include "client_internal.h"
#include "vs_fixture.h"

namespace {

// A call that succeeds is expected to leave the error code alone, so a row that expects success
// expects this value back. It must differ from the codes that the rows use for failures, or a
// write could go unnoticed.
const int k_untouched = 0x5A5A;  // error code planted before each call

// One scripted reply with the return value and the error code expected after the call. Where
// result is 1, code is k_untouched, because success must not write an error.
struct VerdictRow {
  const char *what;
  std::string reply;
  int result;
  int code;
};

// Every answered command judges its reply the same way; reboot stands for
// the flag commands and set_pip for those with fields.
TEST_F(VsDevice, ReplyVerdicts) {
  // To pass, a reply needs the root command_return, the name of the command sent and the exact
  // text "ok". A whole non-zero number such as 5 or -3 becomes the error code itself. Zero cannot
  // report a failure, so it counts as a malformed reply, like "5x" or "OK".
  VerdictRow rows[] = {
      {"ok", reply_text("reboot", "ok"), 1, k_untouched},
      {"device code", reply_text("reboot", "5"), 0, 5},
      {"negative device code", reply_text("reboot", "-3"), 0, -3},
      {"zero is no code", reply_text("reboot", "0"), 0, QK_ERROR_PARSE},
      {"not a number", reply_text("reboot", "busy"), 0, QK_ERROR_PARSE},
      {"number with a tail", reply_text("reboot", "5x"), 0, QK_ERROR_PARSE},
      {"empty result", reply_text("reboot", ""), 0, QK_ERROR_PARSE},
      {"OK in capitals", reply_text("reboot", "OK"), 0, QK_ERROR_PARSE},
      {"another command's name", reply_text("shutdown", "ok"), 0, QK_ERROR_PARSE},
      {"no result", "<command_return name=\"reboot\"/>", 0, QK_ERROR_PARSE},
      {"no name", "<command_return result=\"ok\"/>", 0, QK_ERROR_PARSE},
      {"another root", "<command name=\"reboot\" result=\"ok\"/>", 0, QK_ERROR_PARSE},
      {"not XML", "reboot ok", 0, QK_ERROR_PARSE},
      {"empty", "", 0, QK_ERROR_PARSE},
      {"cut short, recovered", "<command_return name=\"reboot\" result=\"ok\"><a>", 1, k_untouched},
      {"result inside a value only", "<command_return name=\"reboot\"><result>ok</result></command_return>", 0,
       QK_ERROR_PARSE},
  };
  // The checks are EXPECTs, so a failing row does not stop the later ones, and the trace text
  // tells which row failed.
  for (const VerdictRow &row : rows) {
    SCOPED_TRACE(row.what);
    answer(row.reply);
    // The error code outlives a call, so it is planted again for each row. Otherwise the "cut
    // short, recovered" row would still read the QK_ERROR_PARSE left by the "empty" row before it.
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_reboot(login), row.result);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
  }
}

// A reply is bytes with a length: a reply without a terminating zero, or
// with bytes after the document, is read within its length.
TEST_F(VsDevice, RepliesAreReadWithinTheirLength) {
  // The count constructor is needed to put real zero bytes into the string, since a literal
  // converted to std::string ends at its first zero. The bytes after the closing tag must not
  // spoil the "ok".
  answer(reply_text("reboot", "ok") + std::string(3, '\0') + "trailing");
  EXPECT_EQ(client_sdk_reboot(login), 1);
  answer(reply_text("reboot", "7"));
  // Clearing the code first shows that the 7 read below was set by this call.
  client_set_error(0);
  EXPECT_EQ(client_sdk_reboot(login), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 7);
}

TEST_F(VsDevice, ChannelNamesFillTheirSlotsAndSkipWhatDoesNotFit) {
  static client_vs_channel_names names;
  // With "keep" in the slots beforehand, a skipped entry can be told apart from one stored as an
  // empty string. ch_num gets an impossible count for the same reason.
  for (auto &n : names.name) strcpy(n, "keep");
  names.ch_num = -7;
  // One character longer than the longest name that a slot takes together with its terminating
  // zero. The name "fits" is that longest one.
  std::string long_name(CLIENT_VS_CHANNEL_NAME_LEN, 'L');
  std::string fits(CLIENT_VS_CHANNEL_NAME_LEN - 1, 'F');
  // Channel numbers count from 1, so 2 lands in slot 1 and 320 in slot 319, while 0 goes to slot
  // 0. The entries numbered -1 and "x" come after "zero" on purpose: if either were taken as 0, it
  // would overwrite slot 0 and the check on it would fail.
  answer(reply_text("get_all_channel_name", "ok",
                    "<ch_name chno=\"2\">gate &amp; yard</ch_name>"
                    "<ch_name chno=\"0\">zero</ch_name>"
                    "<ch_name chno=\"320\">last</ch_name>"
                    "<ch_name chno=\"321\">beyond</ch_name>"
                    "<ch_name chno=\"-1\">negative</ch_name>"
                    "<ch_name chno=\"x\">not a number</ch_name>"
                    "<ch_name chno=\"5\">" +
                        long_name + "</ch_name><ch_name chno=\"6\">" + fits +
                        "</ch_name>"
                        "<ch_name chno=\"7\"></ch_name>"
                        "<ch_num>3</ch_num>"));
  // An ASSERT, because the slot checks below mean nothing if the call failed.
  ASSERT_EQ(client_sdk_get_all_channel_name(login, &names), 1);
  EXPECT_STREQ(names.name[0], "zero");
  EXPECT_STREQ(names.name[1], "gate & yard");
  EXPECT_STREQ(names.name[319], "last");
  // A name that is too long is dropped whole, not cut to fit, and the call still succeeds.
  EXPECT_STREQ(names.name[4], "keep");
  EXPECT_EQ(std::string(names.name[5]), fits);
  // Number 7 came with an empty name, which leaves the slot as it was instead of clearing it.
  EXPECT_STREQ(names.name[6], "keep");
  // Number 3 was not in the reply, so a slot without an entry is not cleared either.
  EXPECT_STREQ(names.name[2], "keep");
  EXPECT_EQ(names.ch_num, 3);

  // Bad entries among good ones are skipped, but an "ok" reply whose sole entry has no chno fails
  // as a whole.
  answer(reply_text("get_all_channel_name", "ok", "<ch_name>no number</ch_name>"));
  EXPECT_EQ(client_sdk_get_all_channel_name(login, &names), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARSE);
  answer(reply_text("get_all_channel_name", "12"));
  // Gives slot 0 a fresh mark, to show that a refusal with a device code leaves the names from
  // earlier calls in place.
  strcpy(names.name[0], "before");
  EXPECT_EQ(client_sdk_get_all_channel_name(login, &names), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 12);
  EXPECT_STREQ(names.name[0], "before");
}

// Like VerdictRow, but it also covers what the caller's variables hold after the call, joined into
// one text so that a single comparison covers them together.
struct ValueRow {
  const char *what;
  std::string reply;
  int result;
  int code;
  std::string outputs;  // what the call's outputs read afterwards
};

// Runs each row's call with outputs preset to 77 / "was"; the call prints
// its outputs into a text.
void run_value_rows(VsDevice *t, const std::vector<ValueRow> &rows,
                    const std::function<int(std::string *outputs)> &call) {
  // The call has to preset its own variables each time it runs, because nothing is carried over
  // between rows. An output still reading 77 or "was" therefore means that the command did not
  // write it. The error code is read straight after the call, so the call must not run another
  // command after the one under test.
  for (const ValueRow &row : rows) {
    SCOPED_TRACE(row.what);
    t->answer(row.reply);
    client_set_error(k_untouched);
    std::string outputs;
    EXPECT_EQ(call(&outputs), row.result);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
    EXPECT_EQ(outputs, row.outputs);
  }
}

TEST_F(VsDevice, FormatHandleAndPosition) {
  // The handle is optional: an "ok" without it, or with an empty element, still succeeds and
  // leaves the caller's variable at 77. A refusal ignores a handle that came with it, so the 9
  // does not get through.
  run_value_rows(this,
                 {
                     {"handle", reply_text("format", "ok", "<format_handle>9</format_handle>"), 1, k_untouched, "9"},
                     {"no handle", reply_text("format", "ok"), 1, k_untouched, "77"},
                     {"empty handle", reply_text("format", "ok", "<format_handle/>"), 1, k_untouched, "77"},
                     {"refused", reply_text("format", "4", "<format_handle>9</format_handle>"), 0, 4, "77"},
                 },
                 [&](std::string *out) {
                   int h = 77;
                   int r = client_sdk_formatdisk(login, &h);
                   *out = std::to_string(h);
                   return r;
                 });
  // A caller that does not want the handle gets no write through NULL.
  answer(reply_text("format", "ok", "<format_handle>9</format_handle>"));
  EXPECT_EQ(client_sdk_formatdisk(login, nullptr), 1);

  // The three values are independent of each other. With just pos in the reply, the outputs read
  // "77 99 77" and the call still returns 1.
  run_value_rows(this,
                 {
                     {"all three", reply_text("get_format_pos", "ok", "<disk>1</disk><pos>50</pos><static>2</static>"),
                      1, k_untouched, "1 50 2"},
                     {"only pos", reply_text("get_format_pos", "ok", "<pos>99</pos>"), 1, k_untouched, "77 99 77"},
                     {"refused", reply_text("get_format_pos", "8", "<pos>99</pos>"), 0, 8, "77 77 77"},
                 },
                 [&](std::string *out) {
                   int d = 77, p = 77, s = 77;
                   int r = client_sdk_get_format_pos(login, 3, &d, &p, &s);
                   *out = std::to_string(d) + " " + std::to_string(p) + " " + std::to_string(s);
                   return r;
                 });
  // The reply carries all three values while the caller passes no place for them, so each of the
  // three writes has to be skipped.
  answer(reply_text("get_format_pos", "ok", "<disk>1</disk><pos>50</pos><static>2</static>"));
  EXPECT_EQ(client_sdk_get_format_pos(login, 3, nullptr, nullptr, nullptr), 1);
}

// A number a device sends must be a whole decimal number within int, and an
// element it sends twice must say one thing: otherwise the reply fails
// (QK_ERROR_PARSE) before any output is written, instead of giving 0 or the
// value's leading digits.
TEST_F(VsDevice, NumbersThatAreNoWholeNumbersAndContradictionsFail) {
  // Wraps the given elements in an "ok" reply to format, so that the rows differ in nothing but
  // the number's spelling.
  auto handle = [](const std::string &children) { return reply_text("format", "ok", children); };
  // The upper limit is tested on both sides: 2147483647 is accepted and 2147483648 fails. Blanks,
  // tabs and line ends around a number are dropped, but one between digits, as in "9 1", makes it
  // invalid. A repeated element passes if the values agree, as with 9 and 9, and fails with 9 and
  // 8.
  run_value_rows(this,
                 {
                     {"letters", handle("<format_handle>abc</format_handle>"), 0, QK_ERROR_PARSE, "77"},
                     {"leading digits", handle("<format_handle>12abc</format_handle>"), 0, QK_ERROR_PARSE, "77"},
                     {"a fraction", handle("<format_handle>1.5</format_handle>"), 0, QK_ERROR_PARSE, "77"},
                     {"beyond int", handle("<format_handle>2147483648</format_handle>"), 0, QK_ERROR_PARSE, "77"},
                     {"below int", handle("<format_handle>-2147483649</format_handle>"), 0, QK_ERROR_PARSE, "77"},
                     {"a blank inside", handle("<format_handle>9 1</format_handle>"), 0, QK_ERROR_PARSE, "77"},
                     {"blanks only", handle("<format_handle> \n </format_handle>"), 0, QK_ERROR_PARSE, "77"},
                     // Blanks around a number count alike on either side.
                     {"a blank after", handle("<format_handle>9 </format_handle>"), 1, k_untouched, "9"},
                     {"a blank before", handle("<format_handle> 9</format_handle>"), 1, k_untouched, "9"},
                     {"on a line of its own", handle("<format_handle>\n 5\n</format_handle>"), 1, k_untouched, "5"},
                     {"tabs and returns", handle("<format_handle>\t-5\r\n\t</format_handle>"), 1, k_untouched, "-5"},
                     {"two that disagree", handle("<format_handle>9</format_handle><format_handle>8</format_handle>"),
                      0, QK_ERROR_PARSE, "77"},
                     {"two that agree", handle("<format_handle>9</format_handle><format_handle>9</format_handle>"), 1,
                      k_untouched, "9"},
                     {"negative", handle("<format_handle>-3</format_handle>"), 1, k_untouched, "-3"},
                     {"the largest", handle("<format_handle>2147483647</format_handle>"), 1, k_untouched, "2147483647"},
                 },
                 [&](std::string *out) {
                   int h = 77;
                   int r = client_sdk_formatdisk(login, &h);
                   *out = std::to_string(h);
                   return r;
                 });
  // In the second row disk and pos are valid and come before the bad static, yet both stay at 77.
  // The values must therefore all be checked before the first one is stored.
  run_value_rows(
      this,
      {
          {"one of three", reply_text("get_format_pos", "ok", "<disk>1</disk><pos>x</pos><static>2</static>"), 0,
           QK_ERROR_PARSE, "77 77 77"},
          {"a later one", reply_text("get_format_pos", "ok", "<disk>1</disk><pos>5</pos><static>2a</static>"), 0,
           QK_ERROR_PARSE, "77 77 77"},
      },
      [&](std::string *out) {
        int d = 77, p = 77, s = 77;
        int r = client_sdk_get_format_pos(login, 3, &d, &p, &s);
        *out = std::to_string(d) + " " + std::to_string(p) + " " + std::to_string(s);
        return r;
      });
  // The valid pic_num of 4 is held back as well when another field is bad. The second row shows
  // that the rule on contradictions covers texts as well as numbers.
  run_value_rows(
      this,
      {
          {"enable not a number", reply_text("get_pip_ex", "ok", "<pic_num>4</pic_num><enable>yes</enable>"), 0,
           QK_ERROR_PARSE, "77 77 was 77 77"},
          {"two channel ids",
           reply_text("get_pip_ex", "ok", "<pic_num>4</pic_num><channel_id>a</channel_id><channel_id>b</channel_id>"),
           0, QK_ERROR_PARSE, "77 77 was 77 77"},
      },
      [&](std::string *out) {
        int pic = 77, rec = 77, en = 77, vo = 77;
        char id[CLIENT_VS_PIP_CHANNEL_ID_LEN];
        strcpy(id, "was");
        int r = client_sdk_get_pip_ex(login, 1, &pic, &rec, id, &en, &vo);
        *out = std::to_string(pic) + " " + std::to_string(rec) + " " + id + " " + std::to_string(en) + " " +
               std::to_string(vo);
        return r;
      });
  // The same two rules for enctype: trailing letters and differing repeats both fail, and the
  // output keeps its 77.
  run_value_rows(this,
                 {
                     {"enctype with letters", reply_text("get_code_format", "ok", "<enctype>2x</enctype>"), 0,
                      QK_ERROR_PARSE, "77"},
                     {"two enctypes", reply_text("get_code_format", "ok", "<enctype>2</enctype><enctype>3</enctype>"),
                      0, QK_ERROR_PARSE, "77"},
                 },
                 [&](std::string *out) {
                   int e = 77;
                   int r = client_sdk_get_code_format(login, 1, 0, &e);
                   *out = std::to_string(e);
                   return r;
                 });
}

TEST_F(VsDevice, PipSettings) {
  // With its terminating zero this id exactly fills CLIENT_VS_PIP_CHANNEL_ID_LEN bytes. The next
  // one is a single character longer and no longer fits.
  std::string id59(CLIENT_VS_PIP_CHANNEL_ID_LEN - 1, 'c');
  std::string id60(CLIENT_VS_PIP_CHANNEL_ID_LEN, 'c');
  // The outputs are printed in the order of the call's parameters, not of the XML, so enable 1,
  // pic_num 4, rec_postion 2 and vo_dev_id 3 read "4 2 cam<1> 1 3". An id that is too long fails
  // the reply instead of being cut, and pic_num stays unwritten too.
  run_value_rows(
      this,
      {
          {"all values",
           reply_text("get_pip_ex", "ok",
                      "<enable>1</enable><pic_num>4</pic_num><rec_postion>2</rec_postion>"
                      "<vo_dev_id>3</vo_dev_id><channel_id>cam&lt;1&gt;</channel_id>"),
           1, k_untouched, "4 2 cam<1> 1 3"},
          {"only some", reply_text("get_pip_ex", "ok", "<pic_num>9</pic_num>"), 1, k_untouched, "9 77 was 77 77"},
          {"longest id", reply_text("get_pip_ex", "ok", "<channel_id>" + id59 + "</channel_id>"), 1, k_untouched,
           "77 77 " + id59 + " 77 77"},
          {"id too long for the buffer",
           reply_text("get_pip_ex", "ok", "<pic_num>9</pic_num><channel_id>" + id60 + "</channel_id>"), 0,
           QK_ERROR_PARSE, "77 77 was 77 77"},
          {"refused", reply_text("get_pip_ex", "6", "<pic_num>9</pic_num>"), 0, 6, "77 77 was 77 77"},
      },
      [&](std::string *out) {
        int pic = 77, rec = 77, en = 77, vo = 77;
        // The spare bytes keep a write slightly past the id's limit inside this array, so it would
        // show up in the compared text instead of damaging other variables.
        char id[CLIENT_VS_PIP_CHANNEL_ID_LEN + 8];
        strcpy(id, "was");
        int r = client_sdk_get_pip_ex(login, 1, &pic, &rec, id, &en, &vo);
        *out = std::to_string(pic) + " " + std::to_string(rec) + " " + id + " " + std::to_string(en) + " " +
               std::to_string(vo);
        return r;
      });
}

TEST_F(VsDevice, CodeFormatSerialNumberAndAlarmOutputs) {
  // Unlike the format handle, enctype is required: an "ok" without it fails. An empty enctype is
  // passed over and does not count as contradicting the 3 that follows it.
  run_value_rows(this,
                 {
                     {"enctype", reply_text("get_code_format", "ok", "<enctype>2</enctype>"), 1, k_untouched, "2"},
                     {"first enctype with a value",
                      reply_text("get_code_format", "ok", "<enctype/><enctype>3</enctype>"), 1, k_untouched, "3"},
                     {"none", reply_text("get_code_format", "ok"), 0, QK_ERROR_PARSE, "77"},
                     {"refused", reply_text("get_code_format", "11", "<enctype>2</enctype>"), 0, 11, "77"},
                 },
                 [&](std::string *out) {
                   int e = 77;
                   int r = client_sdk_get_code_format(login, 1, 0, &e);
                   *out = std::to_string(e);
                   return r;
                 });

  // The buffer always ends in a zero and the rest of it is cleared.
  run_value_rows(
      this,
      {
          {"cut to size - 1", reply_text("get_dev_serial_no", "ok", "<serial_no>ABCDEFGHIJKL</serial_no>"), 1,
           k_untouched, "ABCDEFG|0"},
          {"shorter", reply_text("get_dev_serial_no", "ok", "<serial_no>AB</serial_no>"), 1, k_untouched, "AB|000000"},
          {"none", reply_text("get_dev_serial_no", "ok"), 0, QK_ERROR_PARSE, "xxxxxxxx|"},
          {"another name", reply_text("get_dev_serial_no_ex", "ok", "<serial_no>AB</serial_no>"), 0, QK_ERROR_PARSE,
           "xxxxxxxx|"},
          // Entities are never fetched nor expanded into values.
          {"outside entity",
           "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
           "<command_return name=\"get_dev_serial_no\" result=\"ok\"><serial_no>&x;</serial_no></command_return>",
           0, QK_ERROR_PARSE, "xxxxxxxx|"},
      },
      [&](std::string *out) {
        char buf[8];
        // Filling with 'x' makes both the clearing and the lack of it visible. On failure the
        // buffer must still hold eight of them.
        memset(buf, 'x', sizeof buf);
        int r = client_sdk_get_dev_serial_no(login, buf, sizeof buf);
        // The untouched buffer has no terminating zero, so the search has to be bounded by its
        // size.
        size_t n = strnlen(buf, sizeof buf);
        *out = std::string(buf, n) + "|";
        // Prints the bytes from the terminating zero onwards, with '0' for a zero byte. The serial
        // "AB" gives "AB|000000", and a leftover 'x' would show. A serial of twelve letters is cut
        // to seven, which leaves room for one zero: "ABCDEFG|0".
        for (size_t i = n; i < sizeof buf; i++) *out += buf[i] == 0 ? '0' : buf[i];
        return r;
      });

  // The digit 2 in "0102" comes out as 1, so outputs are stored as 0 or 1. A status of four digits
  // writes four entries and leaves the other 28 at 7, while one of 40 digits stops after 32.
  run_value_rows(
      this,
      {
          {"four states", reply_text("get_alarm_out", "ok", "<status>0102</status>"), 1, k_untouched,
           "0101" + std::string(28, '7')},
          {"more than 32", reply_text("get_alarm_out", "ok", "<status>" + std::string(40, '1') + "</status>"), 1,
           k_untouched, std::string(32, '1')},
          {"none", reply_text("get_alarm_out", "ok"), 0, QK_ERROR_PARSE, std::string(32, '7')},
      },
      [&](std::string *out) {
        // The four extra entries act as a guard. The first of them is checked below for its preset
        // 7, which the 40-digit row would change if the call wrote one state too many.
        uint8_t st[CLIENT_VS_ALARM_OUTS + 4];
        memset(st, 7, sizeof st);
        int r = client_sdk_get_alarm_out(login, st);
        for (int i = 0; i < CLIENT_VS_ALARM_OUTS; i++) *out += char('0' + st[i]);
        EXPECT_EQ(st[CLIENT_VS_ALARM_OUTS], 7);
        return r;
      });
}

TEST_F(VsDevice, DeviceQueryAnswers) {
  // The longest answer that fits together with its terminating zero. One more "j" makes the reply
  // fail, where a serial number would be cut.
  std::string longest(CLIENT_VS_QUERY_LEN - 1, 'j');
  run_value_rows(
      this,
      {
          {"answer replaces the id", reply_text("dev_query", "ok", "<type>4</type><json_data>{\"a\":1}</json_data>"), 1,
           k_untouched, "{\"a\":1}"},
          {"longest answer", reply_text("dev_query", "ok", "<json_data>" + longest + "</json_data>"), 1, k_untouched,
           longest},
          {"answer too long", reply_text("dev_query", "ok", "<json_data>" + longest + "j</json_data>"), 0,
           QK_ERROR_PARSE, "dev-7"},
          {"no answer", reply_text("dev_query", "ok", "<type>4</type>"), 0, QK_ERROR_PARSE, "dev-7"},
          {"refused", reply_text("dev_query", "3", "<json_data>{}</json_data>"), 0, 3, "dev-7"},
      },
      [&](std::string *out) {
        static char result[CLIENT_VS_QUERY_LEN];
        // The buffer serves both ways: it holds the device id going in and the answer coming out.
        // Being static, it still holds the last row's answer, so the id must be written again
        // before each call. After a failure the id must still be there.
        strcpy(result, "dev-7");
        int r = client_sdk_dev_query(login, 4, result);
        *out = result;
        return r;
      });
}

// This command returns 0 for success and -1 for failure, unlike the 1 and 0 of the others here. It
// also does not pass on the device's own code: a reply of 7 is reported as QK_ERROR_PARSE.
TEST_F(VsDevice, VcaPictureStreamWantsOk) {
  struct {
    std::string reply;
    int result;
    int code;
  } rows[] = {
      {reply_text("vca_pic_stream_enable", "ok"), 0, k_untouched},
      {reply_text("vca_pic_stream_enable", "7"), -1, QK_ERROR_PARSE},
      {reply_text("reboot", "ok"), -1, QK_ERROR_PARSE},
  };
  for (auto &row : rows) {
    // The rows have no label of their own, so the reply text identifies the one that failed.
    SCOPED_TRACE(row.reply);
    answer(row.reply);
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_vca_pic_stream_enable(login, 1), row.result);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
  }
}

// Both variants of the call expect the reply to carry the name set_customer_text. The ex variant
// rejects a reply under its own name as malformed. A reply padded with MP_MAX_DATA_LEN blanks
// exceeds that length once its tags are added, and fails with QK_ERROR_BUF_SMALL instead of a
// parse error.
TEST_F(VsDevice, CustomerTextsAreAnsweredUnderThePlainName) {
  struct {
    const char *what;
    std::string reply;
    bool ex;
    int result;
    int code;
  } rows[] = {
      {"plain ok", reply_text("set_customer_text", "ok"), false, 1, k_untouched},
      {"ex ok under the plain name", reply_text("set_customer_text", "ok"), true, 1, k_untouched},
      {"ex answered under its own name", reply_text("set_customer_text_ex", "ok"), true, 0, QK_ERROR_PARSE},
      {"refused", reply_text("set_customer_text", "9"), false, 0, 9},
      {"longer than a command", reply_text("set_customer_text", "ok", std::string(MP_MAX_DATA_LEN, ' ')), false, 0,
       QK_ERROR_BUF_SMALL},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.what);
    // The responder captures its own copy of the text, so it does not depend on the row once it
    // has been handed to the simulator.
    std::string reply = row.reply;
    sim.set_responder(128, [reply](const zovsim::SimCommand &) { return zovsim::SimAnswer::reply_with(reply); });
    client_set_error(k_untouched);
    // Both calls get the same leading arguments and the ex variant one more, so a differing
    // outcome comes from the variant and the reply.
    int r = row.ex ? client_sdk_set_customer_text_ex(login, 0, 0, 1, 1, "t", 0, 5)
                   : client_sdk_set_customer_text(login, 0, 0, 1, 1, "t", 0);
    EXPECT_EQ(r, row.result);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
  }
}

}  // namespace
