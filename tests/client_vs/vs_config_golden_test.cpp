// Config command texts byte for byte, one row per type of each export,
// against texts written out by hand.
#include <string.h>

#include <functional>

#include "vs_config_fixture.h"

namespace {

// Pins down the exact bytes the config calls put on the wire. get_rows() and set_rows() build
// tables in which a row pairs a type with a call that fills its own input and with the text
// config_wire() expects for it. Two tests walk the tables, run each call against the simulated
// device and compare the last text it received, tabs and spaces included, so a changed indent in
// the client fails a row. A third test covers two reads whose record holds the question before the
// call and the answer after it.
const char G[] = "get_dvr_config";
// The entry point alone does not settle the function name: type 90001 is called as a read, yet its
// text must carry this name.
const char S[] = "set_dvr_config";

struct ConfigRow {
  int type;
  // Takes the login and the type and gives the client call's own return, 1 when the device's
  // answer was accepted. The type is passed in again so that one callable can serve a whole loop
  // of rows.
  std::function<int(handle_qk, int)> call;
  // Ends in a zero byte that takes part in the comparison, so the text of an unknown type is one
  // byte long rather than zero.
  std::string wire;
};

// Word n of the numbered record holds 1000 + n.
struct Numbered {
  // Distinct values show which word an element was taken from: 1015 in a text means word 15, which
  // starts at byte 60. The highest word the rows look for is 331, in type 90004.
  int32_t w[512];
  Numbered() {
    for (int i = 0; i < 512; i++) w[i] = 1000 + i;
  }
};

int get_numbered(handle_qk l, int type) {
  static Numbered rec;
  // A read writes its answer into the record, so the numbers are laid out afresh for each call.
  // Otherwise the answer bytes 01 02 03 04 of one row would reach the next as 67305985 in word 0.
  rec = Numbered();
  return client_sdk_get_config(l, type, &rec, int(sizeof rec));
}

// The alarm history query: four texts, three words.
int get_alarm_history(handle_qk l, int type) {
  static uint8_t rec[400];
  memset(rec, 0, sizeof rec);
  // The angle brackets must come out escaped, as dev&lt;1&gt;, since this field is sent as text
  // and not as hex.
  strcpy(reinterpret_cast<char *>(rec), "dev<1>");
  memset(rec + 128, 'u', 128);  // fills its field: no terminator of its own
  strcpy(reinterpret_cast<char *>(rec + 256), "2026-01-02 03:04:05");
  strcpy(reinterpret_cast<char *>(rec + 288), "2026-01-03 00:00:00");
  // These words land at bytes 320 to 335, right after the two 32-byte times. Types 90002 and 90003
  // must send the fourth, 99, as findfd, while 90001 must send 0 there.
  int32_t words[] = {7, 3, 0, 99};
  memcpy(rec + 320, words, sizeof words);
  return client_sdk_get_config(l, type, rec, int(sizeof rec));
}

// Channel argument 9 differs from the channel 6 held in the input of type 60001, so the text shows
// which of the two was used. The output only has to be large enough for the answer; the rows do
// not look at it.
int get_ex(handle_qk l, int type, const void *in, int in_size) {
  static uint8_t out[64];
  return client_sdk_get_config_ex(l, type, 9, in, in_size, out, int(sizeof out));
}

// Chosen for its edges: 0xfe is -2 and 0x80 is -128 when read as a signed byte, and the zero in
// the middle would cut the data short if it were handled as a string.
const uint8_t k_bytes[] = {0xfe, 0x01, 0xab, 0x00, 0x10, 0x7f, 0x80, 0xff};

std::vector<uint8_t> counting(int n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  // Steps of 7 wrap past 255, as at index 37, where 259 is stored as 3. The values repeat only
  // after 256 bytes, so a shifted or shortened run shows up in the hex.
  for (int i = 0; i < n; i++) v[size_t(i)] = uint8_t(i * 7);
  return v;
}

std::string hex_of(const std::vector<uint8_t> &v) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  // High half first, in lower case: 0xfe gives "fe" and 0x01 gives "01". The two braced characters
  // form a two-character string.
  for (uint8_t b : v) s += std::string{d[b >> 4], d[b & 15]};
  return s;
}

std::vector<ConfigRow> get_rows() {
  std::vector<ConfigRow> rows;
  // Word 0 of the record holds 1000, yet these types must send channel 0, so the channel does not
  // come from the record.
  for (int t : {63, 64, 1054, 1814, 5000, 72, 73})
    rows.push_back({t, get_numbered, config_wire({ld(7, 3)}, G, t, {el("channel", 0)})});
  rows.push_back({194, get_numbered, config_wire({""}, G, 194, {})});
  rows.push_back({203, get_numbered, config_wire({ld(8, 3)}, G, 203, {})});
  for (int t : {214, 215, 1809, 1812, 20011, 20015})
    rows.push_back({t, get_numbered, config_wire({ld(7, 3)}, G, t, {el("channel", 1000)})});
  rows.push_back({20014, get_numbered, config_wire({ld(7, 3)}, G, 20014, {el("channel", 0)})});
  // The channel sits in the second word here, hence 1001, as it does for type 1810 below.
  rows.push_back({1255, get_numbered, config_wire({ld(7)}, G, 1255, {el("channel", 1001)})});
  rows.push_back({1802, get_numbered, config_wire({ld(8)}, G, 1802, {})});
  rows.push_back({1803, get_numbered, config_wire({ld(7, 3)}, G, 1803, {})});
  rows.push_back({1804, get_numbered, config_wire({ld(7, 3)}, G, 1804, {el("cdromid", 1000)})});
  rows.push_back({1805, get_numbered, config_wire({ld(8, 1)}, G, 1805, {el("cdromid", 1000)})});
  rows.push_back({1810, get_numbered, config_wire({ld(7, 3)}, G, 1810, {el("channel", 1001)})});
  // Seven leads match the four opening lines, two elements and the closing tag. With one too few,
  // config_wire() would put "<missing lead>" into the expected text and the row would fail.
  rows.push_back({1900, get_numbered,
                  config_wire({ld(7, 4), ld(8), ld(9), ld(9), ld(9), ld(9), ld(8)}, G, 1900,
                              {el("channel", 1000), el("stream", 1001)})});
  for (int t : {5102, 5104}) rows.push_back({t, get_numbered, config_wire({ld(8, 1)}, G, t, {el("channel", 1000)})});
  rows.push_back({20008, get_numbered, config_wire({ld(8, 2)}, G, 20008, {})});
  rows.push_back({20009, get_numbered, config_wire({ld(10)}, G, 20009, {})});
  rows.push_back(
      {20012, get_numbered,
       config_wire({"", ld(9, 2), ld(9, 2), ld(9, 2), ld(9, 2), ld(9, 2)}, G, 20012, {el("channel", 1015)})});
  rows.push_back({20013, get_numbered,
                  config_wire({"", ld(10), ld(10), ld(10), ld(10), ld(10), ld(10)}, G, 20013,
                              {el("channel", 1000), el("weekday", 1001)})});
  // The element must be empty even though the record starts with the non-zero bytes e8 03, the low
  // end of 1000.
  for (int t : {90000, 90008, 90009, 90010})
    rows.push_back({t, get_numbered, config_wire({ld(8, 3)}, G, t, {"<code></code>"})});
  auto alarm = [](const char *function, int type, int findfd) {
    return config_wire(
        {ld(11)}, function, type,
        {el("code", "dev&lt;1&gt;"), el("usercode", std::string(128, 'u')), el("start_time", "2026-01-02 03:04:05"),
         el("end_time", "2026-01-03 00:00:00"), el("alarm_type", 7), el("alrm_level", 3), el("findfd", findfd)});
  };
  // The only one of the three alarm queries that goes out under the write name, although it is
  // made through the read call and its answer lands in the record.
  rows.push_back({90001, get_alarm_history, alarm(S, 90001, 0)});
  rows.push_back({90002, get_alarm_history, alarm(G, 90002, 99)});
  rows.push_back({90003, get_alarm_history, alarm(G, 90003, 99)});

  // The ex reads, channel argument 9.
  for (int t : {30001, 30004, 30005, 30006, 40036}) {
    rows.push_back({t, [](handle_qk l, int type) { return get_ex(l, type, nullptr, 0); },
                    config_wire({""}, G, t, {el("channel", 9)})});
  }
  // One input byte, 0xfe, is read as signed and so sent as -2, not 254.
  rows.push_back({30002, [](handle_qk l, int type) { return get_ex(l, type, k_bytes, 1); },
                  config_wire({""}, G, 30002, {el("channel", 9), el("cruise_no", -2)})});
  rows.push_back({30003, [](handle_qk l, int type) { return get_ex(l, type, k_bytes + 6, 1); },
                  config_wire({""}, G, 30003, {el("channel", 9), el("preset_no", -128)})});
  // The three types send the same elements and differ only in the spaces and tabs before their
  // lines.
  const std::pair<int, std::string> hex_leads[] = {{40019, ld(8, 2)}, {40020, ld(8, 1)}, {40021, ld(9, 1)}};
  for (const auto &[t, lead] : hex_leads) {
    rows.push_back({t, [](handle_qk l, int type) { return get_ex(l, type, k_bytes, 8); },
                    config_wire({lead}, G, t, {el("channel", 9), el("in_buffer", "fe01ab00107f80ff")})});
  }
  // Static, like the other inputs below, because the callables run after this function has
  // returned and refer to these objects without holding a copy.
  static const int32_t ability[2] = {5, -6};
  rows.push_back({40033, [](handle_qk l, int type) { return get_ex(l, type, ability, 8); },
                  config_wire({""}, G, 40033, {el("channel", 9), el("main_type", 5), el("sub_type", -6)})});
  // The highest scene these two types accept; the refusal table in the reply test turns down 16
  // and -1.
  static const int32_t scene = 15;
  for (int t : {40034, 40035}) {
    rows.push_back({t, [](handle_qk l, int type) { return get_ex(l, type, &scene, 4); },
                    config_wire({""}, G, t, {el("channel", 9), el("scene_no", 15)})});
  }
  // All 20 bytes are passed, but only the first two words appear in the text.
  static const int32_t timer[5] = {3, 4, 0, 0, 0};
  rows.push_back({40037, [](handle_qk l, int type) { return get_ex(l, type, timer, 20); },
                  config_wire({""}, G, 40037, {el("channel", 9), el("cruise_no", 3), el("scene_no", 4)})});
  static const std::vector<uint8_t> b32 = counting(32), b60 = counting(60);
  rows.push_back({40038, [](handle_qk l, int type) { return get_ex(l, type, b32.data(), 32); },
                  config_wire({""}, G, 40038, {el("channel", 9), el("in_buffer", hex_of(b32))})});
  rows.push_back({40040, [](handle_qk l, int type) { return get_ex(l, type, b60.data(), 60); },
                  config_wire({""}, G, 40040, {el("channel", 9), el("in_buffer", hex_of(b60))})});
  static const int32_t ym[18] = {2026, 4};
  rows.push_back({50001, [](handle_qk l, int type) { return get_ex(l, type, ym, 72); },
                  config_wire({""}, G, 50001, {el("channel", 9), el("year", 2026), el("month", 4)})});
  // Two words and twelve 16-bit values make 32 bytes; the reply test shows 31 being refused. Only
  // the second word is sent, as report_pre, and the times are padded with zeros: 2026, 1, 2, 3, 4,
  // 5 becomes 2026-01-02 03:04:05.
  static struct {
    int32_t w[2];
    uint16_t start[6], end[6];
  } heat = {{1, 2}, {2026, 1, 2, 3, 4, 5}, {2026, 12, 31, 23, 59, 58}};
  for (int t : {50002, 50003}) {
    rows.push_back({t, [](handle_qk l, int type) { return get_ex(l, type, &heat, int(sizeof heat)); },
                    config_wire({""}, G, t,
                                {el("channel", 9), el("report_pre", 2), el("starttime", "2026-01-02 03:04:05"),
                                 el("endtime", "2026-12-31 23:59:58")})});
  }
  // The channel comes from the first input word, so 6 is expected and the channel argument 9 is
  // not sent.
  static const int32_t hutem[4] = {6, 0, 0, 0};
  rows.push_back({60001, [](handle_qk l, int type) { return get_ex(l, type, hutem, 16); },
                  config_wire({"", ld(7, 3), ld(7, 3), ld(7, 3), ld(7, 3), ld(7, 3)}, G, 60001, {el("channel", 6)})});
  // The highest data type accepted; 3 is refused in the reply test.
  static const uint8_t camera = 2;
  rows.push_back({60002, [](handle_qk l, int type) { return get_ex(l, type, &camera, 1); },
                  config_wire({ld(7, 1)}, G, 60002, {el("channel", 9), el("data_type", 2)})});
  return rows;
}

std::string bytes_hex(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return hex_of(std::vector<uint8_t>(b, b + n));
}

int set_numbered(handle_qk l, int type) {
  static Numbered rec;
  // Filled again before each call, so that nothing a call may have written into the record can
  // reach the next row. Type 1814 does rewrite its record.
  rec = Numbered();
  return client_sdk_set_config(l, type, &rec, int(sizeof rec));
}

int set_ex(handle_qk l, int type, const void *in, int in_size) {
  return client_sdk_set_config_ex(l, type, 9, in, in_size);
}

std::vector<ConfigRow> set_rows() {
  std::vector<ConfigRow> rows;
  // Holds the same words as the record set_numbered() sends, for the expected hex of byte ranges.
  static const Numbered num;
  auto w = [](int n) { return std::to_string(1000 + n); };
  rows.push_back({107,
                  [](handle_qk l, int type) {
                    int32_t rate[3] = {3, 1, 2048};
                    return client_sdk_set_config(l, type, rate, 12);
                  },
                  config_wire({ld(8, 3)}, S, 107, {el("channel", 3), el("stream_no", 1), el("byte_rate", 2048)})});
  rows.push_back({111, set_numbered, config_wire({ld(8, 1)}, S, 111, {el("channel", w(0)), el("code_type", w(1))})});
  rows.push_back(
      {113,
       [](handle_qk l, int type) {
         // The channel is at byte 0, the text from byte 4 and the color at byte 264. The text goes
         // out as hex that stops at its terminator, so the brackets of "Cam<1>" appear as 3c and
         // 3e and need no escaping.
         uint8_t rec[268] = {};
         int32_t ch = 2, color = 0xff00;
         memcpy(rec, &ch, 4);
         strcpy(reinterpret_cast<char *>(rec + 4), "Cam<1>");
         memcpy(rec + 264, &color, 4);
         return client_sdk_set_config(l, type, rec, int(sizeof rec));
       },
       config_wire({ld(7)}, S, 113, {el("channel", 2), el("text_word", "43616d3c313e"), el("text_color", 0xff00)})});
  rows.push_back({147, set_numbered,
                  config_wire({"", "", ld(1), ld(2), ld(3), ld(3), ld(3), ld(3), ""}, S, 147,
                              {el("rule", w(0)), el("time_len", w(1)), el("free_disk", w(2)), el("file_size", w(3))})});
  rows.push_back(
      {149, set_numbered,
       config_wire({"", ld(1), ld(2), ld(3), ld(4), ld(4), ld(3)}, S, 149, {el("channel", w(0)), el("enable", w(1))})});
  // No record is needed: a null pointer with size 0 is accepted, and the text has no elements.
  rows.push_back({157, [](handle_qk l, int type) { return client_sdk_set_config(l, type, nullptr, 0); },
                  config_wire({ld(8)}, S, 157, {})});
  // The function_type of 1 is fixed by the type, as there is no record it could come from.
  for (int t : {158, 3001}) {
    rows.push_back({t, [](handle_qk l, int type) { return client_sdk_set_config(l, type, nullptr, 0); },
                    config_wire({ld(8)}, S, t, {el("function_type", 1)})});
  }
  rows.push_back({182, set_numbered, config_wire({ld(9, 3)}, S, 182, {el("cdromid", w(0)), el("flagbits", w(1))})});
  rows.push_back({183, set_numbered, config_wire({ld(9, 2)}, S, 183, {el("cdromid", w(0)), el("flagbits", w(1))})});
  // The positions show two runs of 32 words, at 2 and at 34, of which only the first word is sent.
  // The dvdname takes words 70 to 77, 32 bytes as 64 hex digits, so burnfilemode is word 78.
  rows.push_back(
      {184, set_numbered,
       config_wire({ld(7, 3)}, S, 184,
                   {el("cdromid", w(0)), el("mode", w(1)), el("channelbits", w(2)), el("devicebits", w(34)),
                    el("disktype", w(66)), el("burnspeed", w(67)), el("burnhour", w(68)), el("resspace", w(69)),
                    el("dvdname", bytes_hex(&num.w[70], 32)), el("burnfilemode", w(78))})});
  const std::pair<int, std::string> whole[] = {{195, ""}, {202, ld(7, 1)}};
  for (const auto &[t, lead] : whole) {
    rows.push_back({t,
                    [](handle_qk l, int type) {
                      // The write call takes a record it may modify, as type 1814 does, so the
                      // constant bytes are passed as a copy.
                      uint8_t rec[8];
                      memcpy(rec, k_bytes, 8);
                      return client_sdk_set_config(l, type, rec, 8);
                    },
                    config_wire({lead}, S, t, {el("in_buffer", "fe01ab00107f80ff")})});
  }
  rows.push_back({213, set_numbered, config_wire({ld(8)}, S, 213, {el("channel", w(0)), el("audio_sample", w(1))})});
  rows.push_back({1256,
                  [](handle_qk l, int type) {
                    // The first four bytes, fe 01 ab 00, are also the channel: low byte first they
                    // make 0x00ab01fe, sent as 11207166. The hex still carries all eight bytes,
                    // the channel included.
                    uint8_t rec[8];
                    memcpy(rec, k_bytes, 8);
                    return client_sdk_set_config(l, type, rec, 8);
                  },
                  config_wire({"", ld(1), ld(1), ld(1), ld(1), ld(1), ""}, S, 1256,
                              {el("channel", 0x00ab01fe), el("in_buffer", "fe01ab00107f80ff")})});
  // Despite the element's name, this type sends word 0 as a decimal number, 1000, and not the
  // record as hex.
  rows.push_back({1813, set_numbered, config_wire({ld(7, 1)}, S, 1813, {el("in_buffer", w(0))})});
  rows.push_back({1814,
                  [](handle_qk l, int type) {
                    // The record is 812 bytes, hence 1624 hex digits. With a count of zero there
                    // are no addresses to move, so it goes out as all zeros.
                    ip_filter f = {};
                    return client_sdk_set_config(l, type, &f, int(sizeof f));
                  },
                  config_wire({ld(7, 1)}, S, 1814, {el("in_buffer", std::string(1624, '0'))})});
  rows.push_back({1815, set_numbered, config_wire({ld(9)}, S, 1815, {el("vc_id", w(1)), el("vo_devid", w(2))})});
  rows.push_back(
      {1816,
       [](handle_qk l, int type) {
         // Word 1 is the data type, words 2 to 5 hold the address and word 6 is the channel. The
         // copy stops after "456", leaving no terminator, so the client must stop at 16 bytes and
         // not run on into the channel.
         int32_t rec[8] = {0, 5, 0, 0, 0, 0, 3, 0};
         memcpy(&rec[2], "10.0.0.1&2<3>4567", 16);  // fills its 16 bytes
         return client_sdk_set_config(l, type, rec, int(sizeof rec));
       },
       config_wire({ld(8, 1)}, S, 1816,
                   {el("data_src_ip", "10.0.0.1&amp;2&lt;3&gt;456"), el("data_type", 5), el("channel", 3)})});
  rows.push_back(
      {1817,
       [](handle_qk l, int type) {
         // The key starts at byte 8, after two words. Its element is 28 bytes long as hex: the 12
         // digits of "secret" and 44 zeros, although only 20 bytes of the record follow the two
         // words.
         uint8_t rec[28] = {1, 0, 0, 0, 2, 0, 0, 0};
         strcpy(reinterpret_cast<char *>(rec + 8), "secret");
         return client_sdk_set_config(l, type, rec, int(sizeof rec));
       },
       config_wire({ld(10)}, S, 1817,
                   {el("channel", 1), el("encrypttype", 2), el("encryptkey", "736563726574" + std::string(44, '0'))})});
  rows.push_back({1819, set_numbered,
                  config_wire({ld(7)}, S, 1819, {el("channel", w(0)), el("osd_type", w(2)), el("font_size", w(3))})});
  rows.push_back(
      {1821, set_numbered,
       config_wire({ld(8, 1)}, S, 1821, {el("channel", w(0)), el("osd_type", w(2)), el("font_color", w(3))})});
  // The elements do not follow the record's order: enable is word 2, data_type word 1 and channel
  // word 3. Word 0 is not sent.
  rows.push_back({1824, set_numbered,
                  config_wire({ld(8, 1)}, S, 1824, {el("enable", w(2)), el("data_type", w(1)), el("channel", w(3))})});
  rows.push_back(
      {1830,
       [](handle_qk l, int type) {
         // Laid out like the record of type 113, but the name is sent as escaped text instead of
         // hex.
         uint8_t rec[268] = {4};
         strcpy(reinterpret_cast<char *>(rec + 4), "logo&co.png");
         rec[264] = 7;
         return client_sdk_set_config(l, type, rec, int(sizeof rec));
       },
       config_wire({ld(8, 3)}, S, 1830, {el("channel", 4), el("logo_name", "logo&amp;co.png"), el("bk_color", 7)})});
  rows.push_back({5100, set_numbered, config_wire({""}, S, 5100, {el("volume", w(0))})});
  for (int t : {5101, 5103})
    rows.push_back({t, set_numbered, config_wire({ld(8, 1)}, S, t, {el("channel", w(0)), el("enable", w(1))})});
  // The code is the first 1320 bytes, or 330 words, as hex, so status and exprise are words 330
  // and 331. The record must therefore reach byte 1328; the reply test refuses 1327.
  rows.push_back(
      {90004, set_numbered,
       config_wire({ld(11)}, S, 90004,
                   {el("code", bytes_hex(num.w, 1320)), el("type", 0), el("status", w(330)), el("exprise", w(331))})});
  // The code is shorter here, 1280 bytes or 320 words, and the word after it is exprise; status is
  // sent as 0.
  rows.push_back(
      {90005, set_numbered,
       config_wire({ld(11)}, S, 90005, {el("code", bytes_hex(num.w, 1280)), el("status", 0), el("exprise", w(320))})});
  rows.push_back({90006,
                  [](handle_qk l, int type) {
                    uint8_t rec[232] = {};
                    strcpy(reinterpret_cast<char *>(rec), "34020000001320000001");
                    strcpy(reinterpret_cast<char *>(rec + 128), "1&2");
                    strcpy(reinterpret_cast<char *>(rec + 160), "2026-01-01T00:00:00");
                    // Fills the end time up to byte 224, where the start priority of 1 follows at
                    // once. Reading past the field would add that byte to the text.
                    memset(rec + 192, 'e', 32);
                    rec[224] = 1;
                    rec[228] = 4;
                    return client_sdk_set_config(l, type, rec, int(sizeof rec));
                  },
                  config_wire({ld(11)}, S, 90006,
                              {el("code", "34020000001320000001"), el("alarm_method", "1&amp;2"),
                               el("start_time", "2026-01-01T00:00:00"), el("end_time", std::string(32, 'e')),
                               el("start_priority", 1), el("end_priority", 4)})});
  rows.push_back(
      {90007,
       [](handle_qk l, int type) {
         uint8_t rec[192] = {};
         strcpy(reinterpret_cast<char *>(rec), "dir<x>");
         strcpy(reinterpret_cast<char *>(rec + 128), "a");
         strcpy(reinterpret_cast<char *>(rec + 160), "b");
         return client_sdk_set_config(l, type, rec, int(sizeof rec));
       },
       config_wire({ld(11)}, S, 90007, {el("code", "dir&lt;x&gt;"), el("start_time", "a"), el("end_time", "b")})});
  // A type this library does not know: an empty text for the device.
  rows.push_back({4242, set_numbered, std::string(1, '\0')});

  // The ex writes, channel argument 9.
  static const int32_t four[4] = {1, 2, 3, 4};
  auto four_words = [](handle_qk l, int type) { return set_ex(l, type, four, 16); };
  auto one_word = [](handle_qk l, int type) { return set_ex(l, type, four, 4); };
  auto eight = [](handle_qk l, int type) { return set_ex(l, type, k_bytes, 8); };
  rows.push_back({114, four_words,
                  config_wire({ld(0, 1)}, S, 114,
                              {el("channel", 9), el("osd_type", 1), el("pos_x", 2), el("pos_y", 3), el("enable", 4)})});
  // The channel argument is not sent for types 131, 132 and 133; the first two take their inport
  // from the input.
  rows.push_back({131, four_words, config_wire({""}, S, 131, {el("inport", 1), el("enable", 2)})});
  rows.push_back({132, four_words,
                  config_wire({"", "", ld(0, 4), ld(0, 4), ld(0, 4), ld(0, 4), ""}, S, 132,
                              {el("inport", 1), el("low_or_high", 2)})});
  rows.push_back(
      {133, eight,
       config_wire({"", "", ld(0, 4), ld(0, 4), ld(0, 4), ""}, S, 133, {el("in_buffer", "fe01ab00107f80ff")})});
  rows.push_back({188, eight,
                  config_wire({"", "", ld(0, 4), ld(0, 4), ld(0, 4), ld(0, 4), ""}, S, 188,
                              {el("channel", 9), el("in_buffer", "fe01ab00107f80ff")})});
  rows.push_back({189, eight, config_wire({ld(7)}, S, 189, {el("channel", 9), el("in_buffer", "fe01ab00107f80ff")})});
  // A null input with a non-zero size is no error for this type: the element is sent empty. Types
  // such as 40010 refuse it.
  rows.push_back({189, [](handle_qk l, int type) { return set_ex(l, type, nullptr, 8); },
                  config_wire({ld(7)}, S, 189, {el("channel", 9), "<in_buffer></in_buffer>"})});
  rows.push_back({279, one_word, config_wire({""}, S, 279, {el("channel", 9), el("enable", 1)})});
  rows.push_back({3019, [](handle_qk l, int type) { return set_ex(l, type, four, 8); },
                  config_wire({""}, S, 3019, {el("channel", 9), el("enable", 1), el("light_value", 2)})});
  rows.push_back({3020, one_word, config_wire({""}, S, 3020, {el("channel", 9), el("sample_no", 1)})});
  for (int t : {40001, 40002})
    rows.push_back({t, eight, config_wire({""}, S, t, {el("channel", 9), el("buf", "fe01ab00107f80ff")})});
  // Only the first of the eight bytes is used, as a signed value: 0xfe gives -2. Read as a whole
  // word it would be 11207166.
  rows.push_back({40003, eight, config_wire({""}, S, 40003, {el("channel", 9), el("installation", -2)})});
  rows.push_back({40006, one_word, config_wire({""}, S, 40006, {el("channel", 9), el("threshold", 1)})});
  rows.push_back({40007, one_word, config_wire({ld(0, 1)}, S, 40007, {el("channel", 9), el("enable", 1)})});
  // Neither input nor channel goes into the text; type 40009 below differs in sending the channel.
  rows.push_back({40008, [](handle_qk l, int type) { return set_ex(l, type, nullptr, 0); },
                  config_wire({ld(0, 1)}, S, 40008, {})});
  rows.push_back({40009, [](handle_qk l, int type) { return set_ex(l, type, nullptr, 0); },
                  config_wire({""}, S, 40009, {el("channel", 9)})});
  rows.push_back(
      {40010, eight, config_wire({ld(0, 1)}, S, 40010, {el("channel", 9), el("in_buffer", "fe01ab00107f80ff")})});
  for (int t = 40012; t <= 40018; t++)
    rows.push_back({t, eight, config_wire({""}, S, t, {el("channel", 9), el("in_buffer", "fe01ab00107f80ff")})});
  static const std::vector<uint8_t> b20 = counting(20), b32 = counting(32), b276 = counting(276);
  rows.push_back({40025, [](handle_qk l, int type) { return set_ex(l, type, b20.data(), 20); },
                  config_wire({""}, S, 40025, {el("channel", 9), el("in_buffer", hex_of(b20))})});
  rows.push_back({40026, [](handle_qk l, int type) { return set_ex(l, type, b32.data(), 32); },
                  config_wire({""}, S, 40026, {el("channel", 9), el("in_buffer", hex_of(b32))})});
  rows.push_back({40027,
                  [](handle_qk l, int type) {
                    // Three words, 1, 2 and 3, take the first 12 bytes and the name the other 32.
                    // The name has no terminator, so its length must come from the field.
                    uint8_t face[44] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
                    memset(face + 12, 'n', 32);  // fills its field
                    return set_ex(l, type, face, 44);
                  },
                  config_wire({""}, S, 40027,
                              {el("channel", 9), el("scene_no", 1), el("arithmetic", 2), el("dev_type", 3),
                               el("scene_name", std::string(32, 'n'))})});
  rows.push_back(
      {40028, [](handle_qk l, int type) { return set_ex(l, type, four, 12); },
       config_wire({""}, S, 40028, {el("channel", 9), el("scene_no", 1), el("detect_loop", 2), el("detect_time", 3)})});
  rows.push_back({40029, [](handle_qk l, int type) { return set_ex(l, type, b276.data(), 276); },
                  config_wire({""}, S, 40029, {el("channel", 9), el("in_buffer", hex_of(b276))})});
  rows.push_back({40030, [](handle_qk l, int type) { return set_ex(l, type, four, 8); },
                  config_wire({""}, S, 40030, {el("channel", 9), el("scene_no", 1), el("status", 2)})});
  rows.push_back({40031, one_word, config_wire({""}, S, 40031, {el("channel", 9), el("mode", 1)})});
  static int32_t water[15] = {};
  // The three levels have to rise: 10, 15, 20 is accepted, while the reply test refuses 10, 10,
  // 20.
  water[11] = 10, water[12] = 15, water[13] = 20;
  rows.push_back({40039, [](handle_qk l, int type) { return set_ex(l, type, water, 60); },
                  config_wire({""}, S, 40039, {el("channel", 9), el("in_buffer", bytes_hex(water, 60))})});
  rows.push_back({777, one_word, std::string(1, '\0')});
  return rows;
}

TEST_F(VsConfig, EveryWriteTypeSendsItsText) {
  for (const ConfigRow &row : set_rows()) {
    SCOPED_TRACE(row.type);
    size_t before = configs_seen();
    // The device answers set_dvr_config with the type, also to the empty
    // text of an unknown type (whose answer the simulator gives for type 0).
    dev.set_answer_type(0, std::to_string(row.type));
    EXPECT_EQ(row.call(login, row.type), 1);
    // Stops the test if nothing or more than one text arrived, since the checks below look at the
    // last text and would judge that of an earlier row.
    ASSERT_EQ(configs_seen(), before + 1);
    EXPECT_EQ(last_config(), row.wire);
    auto c = dev.seen("config").back();
    EXPECT_EQ(c.module_d, 128);
    EXPECT_NE(c.session, 0u);
  }
}

TEST_F(VsConfig, EveryReadTypeSendsItsText) {
  for (const ConfigRow &row : get_rows()) {
    SCOPED_TRACE(row.type);
    // The length is given with the bytes, and four bytes fit the smallest output used here, the 64
    // bytes of get_ex().
    dev.set_item(row.type, std::string("\x01\x02\x03\x04", 4));
    size_t before = configs_seen();
    EXPECT_EQ(row.call(login, row.type), 1);
    ASSERT_EQ(configs_seen(), before + 1);
    EXPECT_EQ(last_config(), row.wire);
    // The login's own module, with a session, in one package.
    auto c = dev.seen("config").back();
    EXPECT_EQ(c.module_d, 128);
    EXPECT_NE(c.session, 0u);
    EXPECT_EQ(c.fragments, 1);
  }
}

TEST_F(VsConfig, NvrRecordStatusAndTemplateReadBackIntoTheRecord) {
  // The record status: a 60-byte device id, the channel word, the reply.
  uint8_t status[72];
  memset(status, 0, sizeof status);
  strcpy(reinterpret_cast<char *>(status), "nvr-1");
  // The channel word lies at byte 60, the same place as word 15 in the numbered row for this type.
  int32_t ch = 4;
  memcpy(status + 60, &ch, 4);
  std::string item(72, '\0');
  item.replace(0, 5, "dev-9");
  item[64] = 1;
  dev.set_item(20012, item);
  ASSERT_EQ(client_sdk_get_config(login, 20012, status, 72), 1);
  // The answer covers the whole record, so the channel word written above is replaced too, by
  // zeros. What was asked for can only be checked in the text that was sent.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 72), item);
  zovsim::ParsedCommand p = zovsim::parse_command(last_config());
  EXPECT_EQ(p.fields["channel"], "4");

  // The template: channel and weekday words, then the reply's fields.
  int32_t tmpl[37] = {2, 6};
  std::string item2(148, '\x11');
  dev.set_item(20013, item2);
  ASSERT_EQ(client_sdk_get_config(login, 20013, tmpl, int(sizeof tmpl)), 1);
  // The last of 37 words, bytes 144 to 147, shows that all 148 bytes were decoded.
  EXPECT_EQ(tmpl[36], 0x11111111);
  p = zovsim::parse_command(last_config());
  EXPECT_EQ(p.fields["channel"], "2");
  EXPECT_EQ(p.fields["weekday"], "6");

  // A record too small for the channel word is refused before sending.
  size_t before = configs_seen();
  // Sixty bytes end just where the channel word begins, so it cannot be read.
  EXPECT_EQ(client_sdk_get_config(login, 20012, status, 60), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(configs_seen(), before);
}

}  // namespace
