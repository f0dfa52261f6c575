// Config command texts byte for byte, one row per type of each export,
// against texts written out by hand.
#include <string.h>

#include <functional>

#include "vs_config_fixture.h"

namespace {

const char G[] = "get_dvr_config";
const char S[] = "set_dvr_config";

struct ConfigRow {
  int type;
  std::function<int(handle_qk, int)> call;
  std::string wire;
};

// Word n of the numbered record holds 1000 + n.
struct Numbered {
  int32_t w[512];
  Numbered() {
    for (int i = 0; i < 512; i++) w[i] = 1000 + i;
  }
};

int get_numbered(handle_qk l, int type) {
  static Numbered rec;
  rec = Numbered();
  return client_sdk_get_config(l, type, &rec, int(sizeof rec));
}

// The alarm history query: four texts, three words.
int get_alarm_history(handle_qk l, int type) {
  static uint8_t rec[400];
  memset(rec, 0, sizeof rec);
  strcpy(reinterpret_cast<char *>(rec), "dev<1>");
  memset(rec + 128, 'u', 128);  // fills its field: no terminator of its own
  strcpy(reinterpret_cast<char *>(rec + 256), "2026-01-02 03:04:05");
  strcpy(reinterpret_cast<char *>(rec + 288), "2026-01-03 00:00:00");
  int32_t words[] = {7, 3, 0, 99};
  memcpy(rec + 320, words, sizeof words);
  return client_sdk_get_config(l, type, rec, int(sizeof rec));
}

int get_ex(handle_qk l, int type, const void *in, int in_size) {
  static uint8_t out[64];
  return client_sdk_get_config_ex(l, type, 9, in, in_size, out, int(sizeof out));
}

const uint8_t k_bytes[] = {0xfe, 0x01, 0xab, 0x00, 0x10, 0x7f, 0x80, 0xff};

std::vector<uint8_t> counting(int n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) v[size_t(i)] = uint8_t(i * 7);
  return v;
}

std::string hex_of(const std::vector<uint8_t> &v) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) s += std::string{d[b >> 4], d[b & 15]};
  return s;
}

std::vector<ConfigRow> get_rows() {
  std::vector<ConfigRow> rows;
  for (int t : {63, 64, 1054, 1814, 5000, 72, 73})
    rows.push_back({t, get_numbered, config_wire({ld(7, 3)}, G, t, {el("channel", 0)})});
  rows.push_back({194, get_numbered, config_wire({""}, G, 194, {})});
  rows.push_back({203, get_numbered, config_wire({ld(8, 3)}, G, 203, {})});
  for (int t : {214, 215, 1809, 1812, 20011, 20015})
    rows.push_back({t, get_numbered, config_wire({ld(7, 3)}, G, t, {el("channel", 1000)})});
  rows.push_back({20014, get_numbered, config_wire({ld(7, 3)}, G, 20014, {el("channel", 0)})});
  rows.push_back({1255, get_numbered, config_wire({ld(7)}, G, 1255, {el("channel", 1001)})});
  rows.push_back({1802, get_numbered, config_wire({ld(8)}, G, 1802, {})});
  rows.push_back({1803, get_numbered, config_wire({ld(7, 3)}, G, 1803, {})});
  rows.push_back({1804, get_numbered, config_wire({ld(7, 3)}, G, 1804, {el("cdromid", 1000)})});
  rows.push_back({1805, get_numbered, config_wire({ld(8, 1)}, G, 1805, {el("cdromid", 1000)})});
  rows.push_back({1810, get_numbered, config_wire({ld(7, 3)}, G, 1810, {el("channel", 1001)})});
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
  for (int t : {90000, 90008, 90009, 90010})
    rows.push_back({t, get_numbered, config_wire({ld(8, 3)}, G, t, {"<code></code>"})});
  auto alarm = [](const char *function, int type, int findfd) {
    return config_wire(
        {ld(11)}, function, type,
        {el("code", "dev&lt;1&gt;"), el("usercode", std::string(128, 'u')), el("start_time", "2026-01-02 03:04:05"),
         el("end_time", "2026-01-03 00:00:00"), el("alarm_type", 7), el("alrm_level", 3), el("findfd", findfd)});
  };
  rows.push_back({90001, get_alarm_history, alarm(S, 90001, 0)});
  rows.push_back({90002, get_alarm_history, alarm(G, 90002, 99)});
  rows.push_back({90003, get_alarm_history, alarm(G, 90003, 99)});

  // The ex reads, channel argument 9.
  for (int t : {30001, 30004, 30005, 30006, 40036}) {
    rows.push_back({t, [](handle_qk l, int type) { return get_ex(l, type, nullptr, 0); },
                    config_wire({""}, G, t, {el("channel", 9)})});
  }
  rows.push_back({30002, [](handle_qk l, int type) { return get_ex(l, type, k_bytes, 1); },
                  config_wire({""}, G, 30002, {el("channel", 9), el("cruise_no", -2)})});
  rows.push_back({30003, [](handle_qk l, int type) { return get_ex(l, type, k_bytes + 6, 1); },
                  config_wire({""}, G, 30003, {el("channel", 9), el("preset_no", -128)})});
  const std::pair<int, std::string> hex_leads[] = {{40019, ld(8, 2)}, {40020, ld(8, 1)}, {40021, ld(9, 1)}};
  for (const auto &[t, lead] : hex_leads) {
    rows.push_back({t, [](handle_qk l, int type) { return get_ex(l, type, k_bytes, 8); },
                    config_wire({lead}, G, t, {el("channel", 9), el("in_buffer", "fe01ab00107f80ff")})});
  }
  static const int32_t ability[2] = {5, -6};
  rows.push_back({40033, [](handle_qk l, int type) { return get_ex(l, type, ability, 8); },
                  config_wire({""}, G, 40033, {el("channel", 9), el("main_type", 5), el("sub_type", -6)})});
  static const int32_t scene = 15;
  for (int t : {40034, 40035}) {
    rows.push_back({t, [](handle_qk l, int type) { return get_ex(l, type, &scene, 4); },
                    config_wire({""}, G, t, {el("channel", 9), el("scene_no", 15)})});
  }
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
  static const int32_t hutem[4] = {6, 0, 0, 0};
  rows.push_back({60001, [](handle_qk l, int type) { return get_ex(l, type, hutem, 16); },
                  config_wire({"", ld(7, 3), ld(7, 3), ld(7, 3), ld(7, 3), ld(7, 3)}, G, 60001, {el("channel", 6)})});
  static const uint8_t camera = 2;
  rows.push_back({60002, [](handle_qk l, int type) { return get_ex(l, type, &camera, 1); },
                  config_wire({ld(7, 1)}, G, 60002, {el("channel", 9), el("data_type", 2)})});
  return rows;
}

TEST_F(VsConfig, EveryReadTypeSendsItsText) {
  for (const ConfigRow &row : get_rows()) {
    SCOPED_TRACE(row.type);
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
  int32_t ch = 4;
  memcpy(status + 60, &ch, 4);
  std::string item(72, '\0');
  item.replace(0, 5, "dev-9");
  item[64] = 1;
  dev.set_item(20012, item);
  ASSERT_EQ(client_sdk_get_config(login, 20012, status, 72), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 72), item);
  zovsim::ParsedCommand p = zovsim::parse_command(last_config());
  EXPECT_EQ(p.fields["channel"], "4");

  // The template: channel and weekday words, then the reply's fields.
  int32_t tmpl[37] = {2, 6};
  std::string item2(148, '\x11');
  dev.set_item(20013, item2);
  ASSERT_EQ(client_sdk_get_config(login, 20013, tmpl, int(sizeof tmpl)), 1);
  EXPECT_EQ(tmpl[36], 0x11111111);
  p = zovsim::parse_command(last_config());
  EXPECT_EQ(p.fields["channel"], "2");
  EXPECT_EQ(p.fields["weekday"], "6");

  // A record too small for the channel word is refused before sending.
  size_t before = configs_seen();
  EXPECT_EQ(client_sdk_get_config(login, 20012, status, 60), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(configs_seen(), before);
}

}  // namespace
