// The WG wire format without a link: command bytes, reassembly of the
// stream into blocks, replies and records.
#include "wg_proto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Spelled as CP936 bytes, two for each character, because the comparison is with the bytes on the
// wire and not with the encoding of this source.
const std::string kEnter = "\xBD\xF8\xC3\xC5";  // 进门
const std::string kLeave = "\xB3\xF6\xC3\xC5";  // 出门
// The direction with its label in front. The layout tests also pass kEnter bare, since the
// direction is found by searching the line.
const std::string kLeaveLine = "Direction: " + kLeave;

TEST(WgCommand, BytesOnTheWire) {
  EXPECT_EQ(wg::cmd_door_status("u", "p"), "N3000 -user u -password p -GetAllDoorStatus");
  std::string sn = wg::cmd_serial("u", "p", "A1");
  // The escape \x43 ends before GETSN because G is no hex digit. The option names are upper case
  // in this command and lower case in the door status command, so masking has to accept both.
  EXPECT_EQ(sn, std::string("N3000 -USER u -PASSWORD p \xA8\x43GETSN A1"));
  // En dash in CP936 in front of GETSN, nothing after the name.
  EXPECT_EQ(sn.substr(sn.find("GETSN") - 2, 2), "\xA8\x43");
  EXPECT_EQ(sn.back(), '1');
}

// Given the text alone, mask_password must work out where a value ends: at the next option, at the
// CP936 dash before GETSN, or at the line's end, with a \r\n left in place. An option with no
// value after it stays as it is.
TEST(WgMask, PasswordValuesAreHidden) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"N3000 -user u -password s3cret -GetAllDoorStatus\nx", "N3000 -user u -password *** -GetAllDoorStatus\nx"},
      {"N3000 -USER u -PASSWORD s3cret \xA8\x43GETSN A1", "N3000 -USER u -PASSWORD *** \xA8\x43GETSN A1"},
      {"a -password x\nb -Password yy\n", "a -password ***\nb -Password ***\n"},
      {"no secret here", "no secret here"},
      {"ends with -password", "ends with -password"},
      // A password with blanks that is not the one sent runs to the next
      // option or the line's end.
      {"N3000 -user u -password two words -GetAllDoorStatus\n", "N3000 -user u -password *** -GetAllDoorStatus\n"},
      {"N3000 -USER u -PASSWORD a b c \xA8\x43GETSN A1", "N3000 -USER u -PASSWORD *** \xA8\x43GETSN A1"},
      {"x -password a b\r\nnext line", "x -password ***\r\nnext line"},
  };
  for (const Case &c : cases) EXPECT_EQ(wg::mask_password(c.in), c.out) << c.in;

  // The password as sent is hidden to its last byte, whatever it holds.
  struct Known {
    // Each of these but the last would mislead a search for the value's end: blanks inside or in
    // front, something that looks like an option, or the very dash and GETSN that follow a real
    // password.
    std::string password;
  } known[] = {{"my pass"}, {"a -b c"}, {"x \xA8\x43GETSN y"}, {"  lead"}, {"Rec0rd"}};
  for (const Known &k : known) {
    // Covers both commands, so the known password is tried before a plain option and before the
    // dash.
    for (const std::string &cmd : {wg::cmd_door_status("u", k.password), wg::cmd_serial("u", k.password, "A1")}) {
      // The reply line after the command shows that masking stops where the password ends and does
      // not swallow the rest.
      std::string masked = wg::mask_password(cmd + "\nCount=1\n", k.password);
      EXPECT_EQ(masked.find(k.password), std::string::npos) << masked;
      EXPECT_NE(masked.find("***"), std::string::npos) << masked;
      EXPECT_NE(masked.find("Count=1"), std::string::npos) << masked;
    }
  }
  EXPECT_EQ(wg::mask_password("N3000 -user u -password my pass -GetAllDoorStatus", "my pass"),
            "N3000 -user u -password *** -GetAllDoorStatus");
}

// Feeding a stream in pieces gives the same blocks as feeding it whole, and
// never hands out a block before it is whole.
TEST(WgAssembler, BlocksAreWholeWhateverTheCuts) {
  // A door list names no end of its own, and the Count line is not what closes it. This block
  // therefore stands last in the stream, to be released by quiet alone.
  const std::string status = "N3000 -user u -password p -GetAllDoorStatus\nCount=2\nDoorStatus:\nA1,1,1\nA2,1,0\n";
  const std::string sn = "N3000 -USER u -PASSWORD p \xA8\x43GETSN A1\nSN=123,Port=1\n";
  const std::string rec =
      "Rec: 1\nType:1\nCardNo: 42\nJobNo: 7\nName: n\nDept: d\nTime: t\nDoor: A1\nDirection: " + kEnter + "\n";
  // Type 20 has the short layout: after the type, a Time and a Door line complete it.
  const std::string door_rec = "Rec: 2\nType:20\nTime: t\nDoor: A2\n";
  // Values holding the markers, and a door whose name begins a line with
  // "Rec" and "N3000".
  const std::string marked_rec =
      "Rec: 3\nType:5\nCardNo: 1\nJobNo: Rec:\nName: N3000 -user\nDept: Reception\n"
      "Time: t\nDoor: xRec\nDirection: " +
      kEnter + "\n";
  const std::string marked_status =
      "N3000 -user Rec: -password N3000 -GetAllDoorStatus\nDoorStatus:\nReception,1,1\nN3000,1,0\n";
  // Blank lines count for nothing, as in the parser.
  const std::string blank_rec = "Rec: 4\n\nType:20\r\n\r\nTime: t\n\nDoor: A3\n";
  // Puts a door list in the middle too, where the record that follows is what ends it.
  const std::string stream = rec + sn + marked_rec + door_rec + blank_rec + marked_status + rec + status;

  // Pieces of one byte cut every marker and line end apart, while 1000 bytes take in the whole
  // stream at once.
  for (size_t piece : {1u, 2u, 3u, 7u, 13u, 64u, 1000u}) {
    wg::Assembler a;
    std::string out;
    // The caller supplies the time. It moves by one for each piece, far below the quiet time of 50
    // used later, so nothing here counts as a pause.
    int64_t now = 0;
    for (size_t off = 0; off < stream.size(); off += piece) {
      std::string got = a.feed(stream.substr(off, piece), ++now);
      // Whatever comes out ends at a block boundary of the stream.
      out += got;
      // This looks only at how the stream goes on, which a value such as Reception would satisfy
      // too. The comparison after the loop settles the exact bytes.
      if (!got.empty()) {
        EXPECT_TRUE(stream.compare(out.size(), 3, "Rec") == 0 || stream.compare(out.size(), 5, "N3000") == 0)
            << "piece " << piece << " cut at " << out.size();
      }
    }
    // The door list has no end mark: it comes out once the stream is quiet.
    EXPECT_EQ(out, rec + sn + marked_rec + door_rec + blank_rec + marked_status + rec) << "piece " << piece;
    // Five units after the last piece is too early; at exactly 50 the quiet time is reached and
    // the door list comes out.
    EXPECT_EQ(a.flush_idle(now + 5, 50), "");
    out += a.flush_idle(now + 50, 50);
    EXPECT_EQ(out, stream) << "piece " << piece;
  }
}

// A record knows its own length from its type, so it is handed out with its last line and waits
// for that line however long the stream is quiet.
TEST(WgAssembler, IncompleteRecordWaitsForItsLines) {
  wg::Assembler a;
  EXPECT_EQ(a.feed("Rec: 1\nType:20\nTime: t\n", 1), "");
  EXPECT_EQ(a.flush_idle(1000, 10), "") << "records are never taken on quiet";
  // The line end after A1 completes the record. "N30" may yet grow into an echo, so those three
  // bytes stay.
  EXPECT_EQ(a.feed("Door: A1\nN30", 2), "Rec: 1\nType:20\nTime: t\nDoor: A1\n");
  EXPECT_EQ(a.pending_size(), 3u) << "the start of the next block is kept";
}

TEST(WgAssembler, QuietReplyIsTakenOnlyWithItsLastLineWhole) {
  wg::Assembler a;
  EXPECT_EQ(a.feed("N3000 -user u -password p -GetAllDoorStatus\nDoorStatus:\nA1,1,1\nA2,1", 1), "");
  // Quiet for 999 units, but "A2,1" has no line end, and taking it now would lose the state that
  // comes next.
  EXPECT_EQ(a.flush_idle(1000, 10), "") << "the last line is still arriving";
  EXPECT_EQ(a.feed(",0\n", 1001), "");
  // Quiet is measured from the last piece, at 1001: 1005 is 4 units later, below the limit of 10,
  // and 1011 is exactly 10.
  EXPECT_EQ(a.flush_idle(1005, 10), "") << "not quiet long enough";
  EXPECT_EQ(a.flush_idle(1011, 10), "N3000 -user u -password p -GetAllDoorStatus\nDoorStatus:\nA1,1,1\nA2,1,0\n");
  EXPECT_EQ(a.pending_size(), 0u);
}

// The same assembler is fed throughout, so each step depends on whether the text before it ended
// with a line end.
TEST(WgAssembler, TextOutsideBlocksIsDropped) {
  wg::Assembler a;
  EXPECT_EQ(a.feed("garbage\x01\x02 more garbage\n", 1), "");
  EXPECT_EQ(a.pending_size(), 0u);
  // "Re" at the start of a line may become "Rec", so these two bytes are kept and the line before
  // them is not.
  EXPECT_EQ(a.feed("xx\nRe", 2), "");
  EXPECT_EQ(a.pending_size(), 2u);
  EXPECT_EQ(a.feed("c: 1\nType:99\n", 3), "Rec: 1\nType:99\n") << "an unknown type needs no data lines";
  // Inside a line the same letters start nothing, also when a line end
  // comes with later bytes.
  EXPECT_EQ(a.feed("xxRec: 1\nType:20\nTime: t\nDoor: A\n", 4), "");
  // Although "gar" is dropped, the assembler must remember that it is inside a line; otherwise an
  // N3000 in the next piece could pass for a line start.
  EXPECT_EQ(a.feed("gar", 5), "");
  EXPECT_EQ(a.feed("bage N3000 -user u\n", 6), "");
  EXPECT_EQ(a.pending_size(), 0u);
  // The line end of the text before has put the stream back in step, so this record is recognised
  // at once.
  EXPECT_EQ(a.feed("Rec: 2\nType:20\nTime: t\nDoor: B\n", 7), "Rec: 2\nType:20\nTime: t\nDoor: B\n");

  // Garbage without a line end leaves the stream out of step; a burst after
  // a quiet spell begins a new text, but one that follows at once does not.
  EXPECT_EQ(a.feed("no line end", 100, 50), "");
  // Only 20 units after the unfinished text, less than the 50 passed as quiet time, so "Rec: 3"
  // still belongs to that line and is dropped with what follows.
  EXPECT_EQ(a.feed("Rec: 3\nType:20\nTime: t\nDoor: C\n", 120, 50), "");
  EXPECT_EQ(a.feed("junk", 130, 50), "");
  // The junk came at 130 and this at 200. The gap of 70 exceeds 50, so the old line is given up
  // and the record begins a new text.
  EXPECT_EQ(a.feed("Rec: 4\nType:20\nTime: t\nDoor: D\n", 200, 50), "Rec: 4\nType:20\nTime: t\nDoor: D\n");

  // With a bound of 64 bytes, an echo of 106 bytes that has no line end is too long to wait for.
  wg::Assembler small(64);
  EXPECT_EQ(small.feed("N3000 " + std::string(100, 'x'), 1), "");
  EXPECT_EQ(small.pending_size(), 0u) << "an endless block is dropped, not kept";
}

// The bound on what waits for its end is for the incomplete tail: whole
// blocks in the same burst are handed out however many there are.
TEST(WgAssembler, BoundNeverDropsWholeBlocks) {
  // One record is 31 bytes, so three make 93 and two with the 15 bytes of the tail make 77. Both
  // bursts exceed the bound of 64 used below, though what is left waiting does not.
  const std::string rec = "Rec: 2\nType:20\nTime: t\nDoor: B\n";
  const std::string tail = "Rec: 3\nType:20\n", rest = "Time: t\nDoor: C\n";
  struct Case {
    const char *what;
    std::string burst, out;
    // Bytes still pending after the burst: the short tail is kept whole, the endless one not at
    // all.
    size_t left;
    std::string next, next_out;  // what comes after, and what it gives
  } cases[] = {
      {"records only", rec + rec + rec, rec + rec + rec, 0, rec, rec},
      {"records and a short tail", rec + rec + tail, rec + rec, tail.size(), rest, tail + rest},
      {"records and an endless tail", rec + rec + "N3000 " + std::string(100, 'x') + "\n", rec + rec, 0, rec, rec},
  };
  for (const Case &c : cases) {
    wg::Assembler small(64);
    EXPECT_EQ(small.feed(c.burst, 1), c.out) << c.what;
    EXPECT_EQ(small.pending_size(), c.left) << c.what;
    // Shows the state left behind: a kept tail is completed by the next piece, and after a dropped
    // one a new record is still recognised.
    EXPECT_EQ(small.feed(c.next, 2), c.next_out) << c.what;
  }
}

// The serial reply comes first in the text, yet the record is block 0. A block is split into its
// first line and the rest, which keeps its line ends.
TEST(WgBlocks, RecordsFirstThenReplies) {
  std::string text = "N3000 -USER u -PASSWORD p \xA8\x43GETSN A1\nSN=9,x\nRec: 1\nType:20\nTime: t\nDoor: A1\n";
  std::vector<wg::Block> blocks = wg::split_blocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].first_line, "Rec: 1");
  EXPECT_EQ(blocks[1].rest, "SN=9,x\n");
  // The door name is read back from the echo, because the SN line of the reply does not carry it.
  EXPECT_EQ(wg::serial_echo_name(blocks[1].first_line), "A1");
}

// Values may hold the markers of the protocol; only a line that begins with
// a record's or an echo's own start begins a block.
TEST(WgBlocks, MarkersInsideValuesCutNothing) {
  // The echo repeats user and password, so both are filled with markers and with the word of a
  // failure reply.
  const std::string status_echo = wg::cmd_door_status("RecN3000", "pw Rec:1 N3000 -x Failed");
  // Two of these doors put Rec and N3000 at the very start of a line, so those letters alone must
  // not begin a block.
  const std::string table = "Count=4\nDoorStatus:\nReception,1,1\nN3000East,1,0\nFailed Exit,1,2\nMyRec: 4,1,3\n";
  const std::string sn_echo = wg::cmd_serial("RecN3000", "pw Rec:1 N3000 -x Failed", "Reception");
  const std::string record =
      "Rec: 7\nType:1\nCardNo: Rec\nJobNo: N3000 -user\nName: Failed\nDept: Reception\nTime: "
      "t\nDoor: Reception\nDirection: " +
      kEnter + "\n";
  struct Case {
    const char *what;
    std::string text;
    // Records stand before replies here, and replies keep the order of the text, as the row with a
    // record between two replies shows.
    std::vector<std::string> first_lines, rests;  // in handling order
  } cases[] = {
      {"door table with marker names", status_echo + "\n" + table, {status_echo}, {table}},
      {"record with marker values", record, {"Rec: 7"}, {record.substr(record.find('\n') + 1)}},
      {"serial reply after the table",
       status_echo + "\n" + table + sn_echo + "\nSN=9,Port=1\n",
       {status_echo, sn_echo},
       {table, "SN=9,Port=1\n"}},
      {"record between replies",
       sn_echo + "\nSN=Rec,Port=1\n" + record + status_echo + "\n" + table,
       {"Rec: 7", sn_echo, status_echo},
       {record.substr(record.find('\n') + 1), "SN=Rec,Port=1\n", table}},
      // "Failed" in a door name is no failure reply: the next reply is cut.
      {"failed-named door then serial",
       status_echo + "\nDoorStatus:\nFailed,1,1\n" + sn_echo + "\nSN=1\n",
       {status_echo, sn_echo},
       {"DoorStatus:\nFailed,1,1\n", "SN=1\n"}},
      {"serial number holding the word, then a door list",
       sn_echo + "\nSN=Failed1,Port=1\n" + status_echo + "\n" + table,
       {sn_echo, status_echo},
       {"SN=Failed1,Port=1\n", table}},
  };
  for (const Case &c : cases) {
    std::vector<wg::Block> blocks = wg::split_blocks(c.text);
    // Stops the test on a wrong count, since the loop indexes both expected lists by block.
    ASSERT_EQ(blocks.size(), c.first_lines.size()) << c.what;
    for (size_t i = 0; i < blocks.size(); i++) {
      EXPECT_EQ(blocks[i].first_line, c.first_lines[i]) << c.what << " " << i;
      EXPECT_EQ(blocks[i].rest, c.rests[i]) << c.what << " " << i;
    }
  }
  // Door names, echoes and serial numbers never read as a failed or refused
  // reply.
  EXPECT_FALSE(wg::reply_failed(table));
  // The word counts as failure where a line or field starts with it or a plain message ends with
  // it, as in the three cases that follow, but not inside the value of SN.
  EXPECT_FALSE(wg::reply_failed("SN=Failed1,Port=1\n"));
  EXPECT_TRUE(wg::reply_failed("Failed: user or password\n"));
  EXPECT_TRUE(wg::reply_failed("Count=0\nLogin Failed\n"));
  EXPECT_TRUE(wg::reply_failed("x=1,Failed=2\n"));
  // Only the part ahead of the door list is searched, so a door named "iRet=0" does not count.
  EXPECT_FALSE(wg::reply_head_holds("Count=1\nDoorStatus:\niRet=0,1,1\n", "iRet=0"));
  EXPECT_TRUE(wg::reply_head_holds("iRet=0\n", "iRet=0"));
}

// The N3000 within the failure message starts no block: the text stays one block and the message
// is kept whole.
TEST(WgBlocks, FailureReplyKeepsWhatFollows) {
  std::string text = "N3000 -user u -password p -GetAllDoorStatus\nFailed: N3000 refused\n";
  std::vector<wg::Block> blocks = wg::split_blocks(text);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].rest, "Failed: N3000 refused\n");
}

TEST(WgReply, DoorStates) {
  bool ok = false;
  // A line needs two commas: the first field is the name and the third the state. "A3,,7" counts
  // although its middle field is empty, while "A2,x", the blank line and "x" are skipped, which
  // leaves A1, A3 and B.
  auto doors = wg::parse_door_states("Count=4\nDoorStatus:\nA1,x,1\r\nA2,x\n\nA3,,7\nx\nB,1,0\n", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(doors.size(), 3u) << "a line with one comma is passed over";
  EXPECT_EQ(doors[0].name, "A1");
  EXPECT_EQ(doors[0].state, 1);
  EXPECT_EQ(doors[1].name, "A3");
  EXPECT_EQ(doors[1].state, 7);
  EXPECT_EQ(doors[2].name, "B");

  EXPECT_TRUE(wg::parse_door_states("A1,x,1\n", &ok).empty()) << "entries only after DoorStatus:";
  // An empty body is no reply at all, which the caller learns from ok and not from the empty list.
  wg::parse_door_states("", &ok);
  EXPECT_FALSE(ok);
}

// The number comes from the first field that is not empty, so leading commas are skipped, and it
// runs from the first '=', so "SN=a=b" gives "a=b". On failure the result is empty and what names
// the check that failed; a missing '=' and an empty value report the same one.
TEST(WgReply, SerialNumbers) {
  struct Case {
    const char *body, *sn, *what;
  } cases[] = {
      {"SN=223456789,Port=1\n", "223456789", nullptr},
      {"SN=a=b\n", "a=b", nullptr},
      {",,SN=5\n", "5", nullptr},
      {"", "", "str == NULL"},
      {",,,\n", "", "str_sn == NULL"},
      {"SN223,x\n", "", "ctrl_sn == NULL"},
      {"SN=,x\n", "", "ctrl_sn == NULL"},
  };
  for (const Case &c : cases) {
    const char *what = nullptr;
    EXPECT_EQ(wg::parse_serial(c.body, &what), c.sn) << c.body;
    EXPECT_STREQ(what, c.what) << c.body;
  }
}

// Lines are taken in the order of the layout, and a failure keeps the fields read before it: with
// "JobNo 7", which has no colon, the card number 42 remains. A missing line is reported
// differently from a malformed one. In the wanted record the last value is 0 for entering, 1 for
// leaving and -1 when the direction is unknown or was not reached.
TEST(WgRecord, Layouts) {
  struct Case {
    int type;
    // The views point at literals and at the constants above, which outlive the table.
    std::vector<std::string_view> lines;
    wg::Record want;
    const char *what;
  } cases[] = {
      {1,
       {"CardNo: 42", "JobNo: 7", "Name: n", "Dept: d", "Time: 10:00:00", "Door: A1", kLeaveLine},
       {1, "42", "7", "n", "d", "A1", 1},
       nullptr},
      {5,
       {"CardNo: 42", "JobNo: 7", "Name: n", "Dept: d", "Time: t", "Door: A1", kEnter},
       {5, "42", "7", "n", "d", "A1", 0},
       nullptr},
      {1,
       {"CardNo: 42", "JobNo: 7", "Name: n", "Dept: d", "Time: t", "Door: A1", "Direction: ?"},
       {1, "42", "7", "n", "d", "A1", -1},
       "strstr(in_and_out1, 进出门) == NULL"},
      {1, {"CardNo: 42", "JobNo 7"}, {1, "42", "", "", "", "", -1}, "p == NULL"},
      {1, {"CardNo: 42"}, {1, "42", "", "", "", "", -1}, "str_alarm_info == NULL"},
      {20, {"Time: t", "Door: A2"}, {20, "", "", "", "", "A2", -1}, nullptr},
      {44, {"CardNo: 9", "Time: t", "Door: A3"}, {44, "9", "", "", "", "A3", -1}, nullptr},
      {44, {"CardNo:", "Time: t", "Door: A3"}, {44, "", "", "", "", "A3", -1}, nullptr},
  };
  for (const Case &c : cases) {
    const char *what = nullptr;
    wg::Record r = wg::parse_record(c.type, c.lines, &what);
    EXPECT_EQ(r.card_no, c.want.card_no) << c.type;
    EXPECT_EQ(r.job_number, c.want.job_number) << c.type;
    EXPECT_EQ(r.name, c.want.name) << c.type;
    EXPECT_EQ(r.department, c.want.department) << c.type;
    EXPECT_EQ(r.door_name, c.want.door_name) << c.type;
    EXPECT_EQ(r.in_and_out, c.want.in_and_out) << c.type;
    EXPECT_STREQ(what, c.what) << c.type;
  }

  const char *what = nullptr;
  // A value as long as kStrLen is already refused. It is not shortened to fit: the door name stays
  // empty.
  std::string long_value = "Door: " + std::string(wg::kStrLen, 'x');
  wg::Record r = wg::parse_record(20, {"Time: t", long_value}, &what);
  EXPECT_STREQ(what, "strlen(p) >= WG_STR_LEN");
  EXPECT_EQ(r.door_name, "");
}

// Several types may share an event, as 5, 13 and 15 do with 10040, so the event does not lead back
// to the type. A type that is not known gives event 0 and the layout none.
TEST(WgRecord, TypesAndEvents) {
  struct Case {
    int type, event;
    wg::Layout layout;
  } cases[] = {
      {1, 10044, wg::Layout::full_card},  {5, 10040, wg::Layout::full_card},  {13, 10040, wg::Layout::full_card},
      {15, 10040, wg::Layout::full_card}, {45, 10405, wg::Layout::full_card}, {20, 10043, wg::Layout::door},
      {23, 10311, wg::Layout::door},      {24, 10313, wg::Layout::door},      {25, 10400, wg::Layout::door},
      {31, 10401, wg::Layout::door},      {33, 10401, wg::Layout::door},      {34, 10049, wg::Layout::door},
      {37, 10061, wg::Layout::door},      {38, 10063, wg::Layout::door},      {40, 10402, wg::Layout::door},
      {41, 10403, wg::Layout::door},      {43, 10404, wg::Layout::door},      {44, 10060, wg::Layout::card_at_door},
      {2, 0, wg::Layout::none},           {14, 0, wg::Layout::none},          {-1, 0, wg::Layout::none},
  };
  for (const Case &c : cases) {
    wg::TypeInfo info = wg::record_type(c.type);
    EXPECT_EQ(info.event, c.event) << c.type;
    EXPECT_EQ(info.layout, c.layout) << c.type;
  }
  EXPECT_EQ(wg::parse_type("Type:44"), 44);
  EXPECT_EQ(wg::parse_type("Type: 7"), 7);
  // Without a colon the type is -1, which the table above maps to no event and no layout, so a
  // damaged type line ends up like an unknown type.
  EXPECT_EQ(wg::parse_type("Type 7"), -1);
}

}  // namespace
