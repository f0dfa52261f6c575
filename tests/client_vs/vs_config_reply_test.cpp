// The config exchange: which answers count, what a read leaves in the
// caller's record, refusals before anything is sent, the address split of
// the IP filter, the encryption key and the text limit.
#include <string.h>

#include <functional>

#include "client_internal.h"
#include "vs_config_fixture.h"

namespace {

// Checks how the config calls judge answers and inputs, as opposed to the texts they send. Tables
// give the simulator a raw reply, or the client a bad argument, and compare the return, the error
// code and the caller's record with what the row expects. The error code is set to the marker
// below before such a call, because several failures must return 0 without touching it. The later
// tests follow data that the client reshapes before sending: filter addresses, the encryption key
// and texts at the size limit.
const int k_untouched = 0x5A5A;

// The type, result and hex are put in as given, so a row can pass "1809x" or "01zz". Leaving the
// item out and passing empty hex are different replies: the first has no out_buffer element, the
// second an empty one.
std::string config_text(const std::string &function, const std::string &type, const std::string &result,
                        const std::string &hex, bool with_item = true) {
  std::string s = "<?xml version=\"1.0\"?><command name=\"config\"><function>" + function +
                  "</function><command_type>" + type + "</command_type><result>" + result + "</result>";
  if (with_item) s += "<out_buffer>" + hex + "</out_buffer>";
  return s + "</command>";
}

struct ReplyRow {
  const char *what;
  std::string reply;
  int result;
  int code;            // k_untouched: the error code is left alone
  std::string record;  // the 8-byte record after the call
};

TEST_F(VsConfig, ReadAnswersChangeTheRecordOnlyWhenWhollyRight) {
  // A pattern that none of the items contains, so that a byte written by a failed read would show.
  const std::string before("\xAA\xAA\xAA\xAA\xAA\xAA\xAA\xAA", 8);
  const std::string G = "get_dvr_config";
  // The failures fall into three groups. A well-formed reply that does not match, or whose item
  // cannot be used, returns 0 and leaves the error code alone. A reply that is not a config
  // command, or that contradicts or repeats itself, sets QK_ERROR_PARSE, and an empty one
  // QK_ERROR_PARAM. In all of them the record must stay whole, which means that nothing may be
  // decoded into it before the full reply has been checked: the result can follow the item.
  ReplyRow rows[] = {
      {"good", config_text(G, "1809", "ok", "0102030405060708"), 1, k_untouched, "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {"upper-case digits", config_text(G, "1809", "ok", "0A0B0C0D0E0F1011"), 1, k_untouched,
       "\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"},
      {"shorter item fills the start", config_text(G, "1809", "ok", "0102"), 1, k_untouched,
       std::string("\x01\x02", 2) + before.substr(2)},
      {"item one byte too long", config_text(G, "1809", "ok", "010203040506070809"), 0, k_untouched, before},
      {"odd digit after a whole item", config_text(G, "1809", "ok", "01020304050607080"), 0, k_untouched, before},
      {"not hex", config_text(G, "1809", "ok", "01zz"), 0, k_untouched, before},
      {"no item", config_text(G, "1809", "ok", "", false), 0, k_untouched, before},
      {"empty item", config_text(G, "1809", "ok", ""), 0, k_untouched, before},
      {"write function", config_text("set_dvr_config", "1809", "ok", "01"), 0, k_untouched, before},
      {"another type", config_text(G, "1812", "ok", "01"), 0, k_untouched, before},
      {"type with trailing text", config_text(G, "1809x", "ok", "01"), 0, k_untouched, before},
      {"refused", config_text(G, "1809", "fail", "01"), 0, k_untouched, before},
      {"refused after the item",
       "<command name=\"config\"><function>get_dvr_config</function><command_type>1809"
       "</command_type><out_buffer>01</out_buffer><result>no</result></command>",
       0, k_untouched, before},
      {"item before the checks",
       "<command name=\"config\"><out_buffer>0102</out_buffer><function>get_dvr_config"
       "</function><command_type>1809</command_type><result>ok</result></command>",
       1, k_untouched, std::string("\x01\x02", 2) + before.substr(2)},
      // A reply that says one thing twice and differently is no answer.
      {"result ok, then not",
       "<command name=\"config\"><function>get_dvr_config</function><command_type>1809"
       "</command_type><result>ok</result><out_buffer>01</out_buffer><result>no</result></command>",
       0, QK_ERROR_PARSE, before},
      {"two items",
       "<command name=\"config\"><function>get_dvr_config</function><command_type>1809"
       "</command_type><result>ok</result><out_buffer>01</out_buffer><out_buffer>02</out_buffer></command>",
       0, QK_ERROR_PARSE, before},
      {"two types",
       "<command name=\"config\"><function>get_dvr_config</function><command_type>1809"
       "</command_type><command_type>1812</command_type><result>ok</result><out_buffer>01</out_buffer></command>",
       0, QK_ERROR_PARSE, before},
      {"root not command", "<command_return name=\"config\"><result>ok</result></command_return>", 0, QK_ERROR_PARSE,
       before},
      {"no name", "<command><result>ok</result></command>", 0, QK_ERROR_PARSE, before},
      {"other name", "<command name=\"conf\"><result>ok</result></command>", 0, QK_ERROR_PARSE, before},
      {"not XML", "garbage", 0, QK_ERROR_PARSE, before},
      {"empty", std::string(1, '\0'), 0, QK_ERROR_PARAM, before},
  };
  for (const ReplyRow &row : rows) {
    SCOPED_TRACE(row.what);
    dev.set_raw(1809, row.reply);
    // A fresh copy for each row, since a good reply changes it.
    std::string rec = before;
    // Set after the reply is prepared and right before the call, so that a changed code can only
    // come from the read.
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_get_config(login, 1809, rec.data(), 8), row.result);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
    EXPECT_EQ(rec, row.record);
  }

  // The ex read decodes into its output buffer the same way.
  uint8_t out[4] = {9, 9, 9, 9};
  // Five bytes for an output of four: the item is refused as a whole and not cut to fit, so the
  // first byte keeps its 9.
  dev.set_raw(40036, config_text(G, "40036", "ok", "0102030405"));
  EXPECT_EQ(client_sdk_get_config_ex(login, 40036, 1, nullptr, 0, out, 4), 0);
  EXPECT_EQ(out[0], 9);
  dev.set_raw(40036, config_text(G, "40036", "ok", "0102"));
  EXPECT_EQ(client_sdk_get_config_ex(login, 40036, 1, nullptr, 0, out, 4), 1);
  EXPECT_EQ(out[1], 2);
  // Two bytes were decoded and the rest of the output is neither cleared nor filled.
  EXPECT_EQ(out[2], 9);
}

TEST_F(VsConfig, SpecialReads) {
  // The alarm history query goes out as a write and is answered as a read.
  uint8_t alarm[400] = {};
  dev.set_item(90001, "\x05");
  EXPECT_EQ(client_sdk_get_config(login, 90001, alarm, int(sizeof alarm)), 1);
  EXPECT_EQ(alarm[0], 5);
  // The same query answered under the name it was sent with must fail, so the expected function of
  // an answer is kept apart from the one in the request.
  dev.set_answer_function(90001, "set_dvr_config");
  EXPECT_EQ(client_sdk_get_config(login, 90001, alarm, int(sizeof alarm)), 0);
  EXPECT_EQ(alarm[0], 5);

  // The device version is asked for channel 0, which the record then says,
  // answered or not.
  int32_t version[4] = {7, 7, 7, 7};
  dev.set_result(20014, "no");
  EXPECT_EQ(client_sdk_get_config(login, 20014, version, int(sizeof version)), 0);
  EXPECT_EQ(version[0], 0);
  EXPECT_EQ(version[1], 7);
  EXPECT_EQ(zovsim::parse_command(last_config()).fields["channel"], "0");
}

TEST_F(VsConfig, WriteAnswers) {
  int32_t rate[3] = {3, 1, 2048};
  const std::string S = "set_dvr_config";
  // A write counts only if function, type and result all match, and a missing type is as bad as a
  // wrong one. No failure here sets an error code, so a caller sees it in the return value alone.
  struct {
    const char *what;
    std::string reply;
    int result;
  } rows[] = {
      {"ok", config_text(S, "107", "ok", "", false), 1},
      {"another type", config_text(S, "108", "ok", "", false), 0},
      {"no type", "<command name=\"config\"><function>set_dvr_config</function><result>ok</result></command>", 0},
      {"read function", config_text("get_dvr_config", "107", "ok", "", false), 0},
      {"refused", config_text(S, "107", "error", "", false), 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    dev.set_raw(107, row.reply);
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_set_config(login, 107, rate, 12), row.result);
    EXPECT_EQ(client_sdk_get_last_error(), k_untouched);
  }
  dev.set_raw(3020, config_text(S, "3020", "ok", "", false));
  EXPECT_EQ(client_sdk_set_config_ex(login, 3020, 1, rate, 4), 1);
  // The ex write returns 0 for a numeric result as well; the device's -5 is not handed on to the
  // caller.
  dev.set_raw(3020, config_text(S, "3020", "-5", "", false));
  EXPECT_EQ(client_sdk_set_config_ex(login, 3020, 1, rate, 4), 0);
}

struct Refusal {
  const char *what;
  std::function<int(handle_qk)> call;
  int code;  // k_untouched: the error code is left alone
};

// Which code a refusal gives depends on the call and the type, and the rows hold that fixed. A
// missing input alone gives QK_ERROR_PARAM for a plain read, QK_ERROR_BAD_HANDLE for types 107 and
// 40007, QK_ERROR_PARSE for 40006, and no change for 114. Making them alike in the client would
// break rows here.
TEST_F(VsConfig, RefusalsSendNothing) {
  // Smaller than some of the sizes passed with it, such as 1327 and 811. Those rows rely on the
  // size being refused before the bytes are read; a size the client accepts would need a larger
  // buffer.
  static uint8_t buf[512];
  // One above the highest scene, 15.
  static int32_t word = 16;
  static int32_t neg = -1;
  // Two words of a valid scene, 0, so the row that uses them can only fail on its size: type 40034
  // takes exactly 4 bytes.
  static int32_t big[2] = {0, 0};
  static int32_t water[15] = {};
  // The first two levels are equal, which breaks the strict rise type 40039 asks for. The size of
  // 60 is right, so the size cannot be the cause.
  water[11] = 10, water[12] = 10, water[13] = 20;
  // The data type is read as a signed byte, so 0xff is -1 and is refused for being too low, as 3
  // is for being too high.
  static const uint8_t camera = 3, camera_neg = 0xff;
  Refusal rows[] = {
      {"get: unknown login", [](handle_qk l) { return client_sdk_get_config(l + 999, 1809, buf, 8); },
       QK_ERROR_BAD_HANDLE},
      {"get: no record", [](handle_qk l) { return client_sdk_get_config(l, 1809, nullptr, 8); }, QK_ERROR_PARAM},
      {"get: record too small", [](handle_qk l) { return client_sdk_get_config(l, 1810, buf, 7); }, QK_ERROR_PARAM},
      {"get: unknown type", [](handle_qk l) { return client_sdk_get_config(l, 12345, buf, 8); }, QK_ERROR_NOT_SUPPORT},
      {"ex: unknown login", [](handle_qk l) { return client_sdk_get_config_ex(l + 999, 40036, 0, nullptr, 0, buf, 8); },
       QK_ERROR_PARAM},
      {"ex: no output", [](handle_qk l) { return client_sdk_get_config_ex(l, 40036, 0, nullptr, 0, nullptr, 8); },
       k_untouched},
      {"ex: output size 0", [](handle_qk l) { return client_sdk_get_config_ex(l, 40036, 0, nullptr, 0, buf, 0); },
       k_untouched},
      {"ex: unknown type", [](handle_qk l) { return client_sdk_get_config_ex(l, 99999, 0, buf, 4, buf, 8); },
       k_untouched},
      {"ex 40034: scene 16", [](handle_qk l) { return client_sdk_get_config_ex(l, 40034, 0, &word, 4, buf, 8); },
       k_untouched},
      {"ex 40034: scene -1", [](handle_qk l) { return client_sdk_get_config_ex(l, 40034, 0, &neg, 4, buf, 8); },
       k_untouched},
      {"ex 40035: scene 16", [](handle_qk l) { return client_sdk_get_config_ex(l, 40035, 0, &word, 4, buf, 8); },
       k_untouched},
      {"ex 40034: 8 bytes", [](handle_qk l) { return client_sdk_get_config_ex(l, 40034, 0, big, 8, buf, 8); },
       k_untouched},
      {"ex 40033: 7 bytes", [](handle_qk l) { return client_sdk_get_config_ex(l, 40033, 0, buf, 7, buf, 8); },
       k_untouched},
      {"ex 40037: no input", [](handle_qk l) { return client_sdk_get_config_ex(l, 40037, 0, nullptr, 20, buf, 8); },
       k_untouched},
      {"ex 40040: 61 bytes", [](handle_qk l) { return client_sdk_get_config_ex(l, 40040, 0, buf, 61, buf, 8); },
       k_untouched},
      {"ex 30002: no input", [](handle_qk l) { return client_sdk_get_config_ex(l, 30002, 0, nullptr, 1, buf, 8); },
       k_untouched},
      {"ex 50001: no input", [](handle_qk l) { return client_sdk_get_config_ex(l, 50001, 0, nullptr, 72, buf, 8); },
       k_untouched},
      {"ex 50001: 4 bytes", [](handle_qk l) { return client_sdk_get_config_ex(l, 50001, 0, buf, 4, buf, 8); },
       QK_ERROR_PARAM},
      {"ex 50002: 31 bytes", [](handle_qk l) { return client_sdk_get_config_ex(l, 50002, 0, buf, 31, buf, 8); },
       QK_ERROR_PARAM},
      {"ex 60001: no input", [](handle_qk l) { return client_sdk_get_config_ex(l, 60001, 0, nullptr, 4, buf, 8); },
       k_untouched},
      {"ex 60002: data type 3", [](handle_qk l) { return client_sdk_get_config_ex(l, 60002, 0, &camera, 1, buf, 8); },
       k_untouched},
      {"ex 60002: data type -1",
       [](handle_qk l) { return client_sdk_get_config_ex(l, 60002, 0, &camera_neg, 1, buf, 8); }, k_untouched},
      {"ex 40019: no input", [](handle_qk l) { return client_sdk_get_config_ex(l, 40019, 0, nullptr, 4, buf, 8); },
       QK_ERROR_PARAM},
      {"ex 40021: negative size", [](handle_qk l) { return client_sdk_get_config_ex(l, 40021, 0, buf, -1, buf, 8); },
       QK_ERROR_PARAM},
      {"set: unknown login", [](handle_qk l) { return client_sdk_set_config(l + 999, 107, buf, 12); },
       QK_ERROR_BAD_HANDLE},
      {"set 107: no record", [](handle_qk l) { return client_sdk_set_config(l, 107, nullptr, 12); },
       QK_ERROR_BAD_HANDLE},
      {"set 147: no record", [](handle_qk l) { return client_sdk_set_config(l, 147, nullptr, 16); },
       QK_ERROR_BAD_HANDLE},
      {"set 107: 8 bytes", [](handle_qk l) { return client_sdk_set_config(l, 107, buf, 8); }, QK_ERROR_PARAM},
      {"set 90004: 1327 bytes", [](handle_qk l) { return client_sdk_set_config(l, 90004, buf, 1327); }, QK_ERROR_PARAM},
      {"set 195: negative size", [](handle_qk l) { return client_sdk_set_config(l, 195, buf, -2); }, QK_ERROR_PARAM},
      {"set 1814: 811 bytes", [](handle_qk l) { return client_sdk_set_config(l, 1814, buf, 811); }, QK_ERROR_PARAM},
      {"set 1817: no record", [](handle_qk l) { return client_sdk_set_config(l, 1817, nullptr, 28); },
       QK_ERROR_BAD_HANDLE},
      {"set_ex: unknown login", [](handle_qk l) { return client_sdk_set_config_ex(l + 999, 40009, 0, nullptr, 0); },
       QK_ERROR_PARAM},
      {"set_ex 40006: no input", [](handle_qk l) { return client_sdk_set_config_ex(l, 40006, 0, nullptr, 4); },
       QK_ERROR_PARSE},
      {"set_ex 40007: no input", [](handle_qk l) { return client_sdk_set_config_ex(l, 40007, 0, nullptr, 4); },
       QK_ERROR_BAD_HANDLE},
      {"set_ex 114: no input", [](handle_qk l) { return client_sdk_set_config_ex(l, 114, 0, nullptr, 16); },
       k_untouched},
      {"set_ex 114: 12 bytes", [](handle_qk l) { return client_sdk_set_config_ex(l, 114, 0, buf, 12); },
       QK_ERROR_PARAM},
      {"set_ex 40003: no input", [](handle_qk l) { return client_sdk_set_config_ex(l, 40003, 0, nullptr, 1); },
       QK_ERROR_PARAM},
      {"set_ex 40010: no input", [](handle_qk l) { return client_sdk_set_config_ex(l, 40010, 0, nullptr, 1); },
       QK_ERROR_PARAM},
      {"set_ex 40015: no input", [](handle_qk l) { return client_sdk_set_config_ex(l, 40015, 0, nullptr, 1); },
       QK_ERROR_PARAM},
      {"set_ex 279: 8 bytes", [](handle_qk l) { return client_sdk_set_config_ex(l, 279, 0, buf, 8); }, k_untouched},
      {"set_ex 40029: 275 bytes", [](handle_qk l) { return client_sdk_set_config_ex(l, 40029, 0, buf, 275); },
       k_untouched},
      {"set_ex 40039: levels 10, 10, 20", [](handle_qk l) { return client_sdk_set_config_ex(l, 40039, 0, water, 60); },
       k_untouched},
      {"set_ex 40001: negative size", [](handle_qk l) { return client_sdk_set_config_ex(l, 40001, 0, buf, -1); },
       QK_ERROR_PARAM},
  };
  for (const Refusal &row : rows) {
    SCOPED_TRACE(row.what);
    client_set_error(k_untouched);
    EXPECT_EQ(row.call(login), 0);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
  }
  // Checked once after all rows, outside the trace of a single one, so a row that does send
  // something fails here without being named.
  EXPECT_EQ(configs_seen(), 0u);
  EXPECT_TRUE(sim.commands().empty());
}

// The entry count and the address text of an ip_filter record.
ip_filter filter(int32_t count, const std::string &addresses) {
  ip_filter f;
  // Gives the bytes outside the count and the addresses a known value, so that a move that strays
  // out of the address area can be noticed.
  memset(&f, 0x33, sizeof f);
  f.count = count;
  memset(f.addr, 0, sizeof f.addr);
  // Cuts the text to the area, 48 slots of 16 bytes. Text that fills it leaves no zero at the end.
  memcpy(f.addr, addresses.data(), std::min(addresses.size(), sizeof f.addr));
  return f;
}

std::string slot(const ip_filter &f, int n) {
  // Bounded by the slot, as a slot need not hold a terminator.
  return std::string(f.addr + 16 * n, strnlen(f.addr + 16 * n, 16));
}

TEST_F(VsConfig, IpFilterAddressesMoveIntoTheirSlots) {
  // Addresses come in packed, each ended by a star: the second starts at byte 9 of the area and
  // has to end up at byte 16, the start of its slot.
  ip_filter f = filter(2, "10.0.0.1*10.0.0.2*");
  ASSERT_EQ(client_sdk_set_config(login, 1814, &f, int(sizeof f)), 1);
  EXPECT_EQ(slot(f, 0), "10.0.0.1");
  EXPECT_EQ(slot(f, 1), "10.0.0.2");
  EXPECT_EQ(f.count, 2);
  EXPECT_EQ(f.head[0], 0x33);
  // What went out is the record as it now stands.
  std::string hex = zovsim::parse_command(last_config()).fields["in_buffer"];
  ASSERT_EQ(hex.size(), 2 * sizeof f);
  // Two digits a byte put byte 44, where the address area begins, at digit 88; the eight
  // characters take 16 digits.
  EXPECT_EQ(hex.substr(88, 16), "31302e302e302e31");  // "10.0.0.1" at byte 44

  // The count ends the scan: later addresses stay where they were written.
  ip_filter one = filter(1, "1.1.1.1*2.2.2.2*");
  ASSERT_EQ(client_sdk_set_config(login, 1814, &one, int(sizeof one)), 1);
  EXPECT_EQ(slot(one, 0), "1.1.1.1");
  // The second address started at byte 8, straight after the first star, and is still there with
  // its own star. Only that first star has turned into a terminator.
  EXPECT_EQ(std::string(one.addr + 8, 8), "2.2.2.2*");

  // 48 addresses of 15 characters fill the area exactly.
  std::string full;
  for (int i = 0; i < 48; i++) {
    // Fifteen characters, the star and the terminator snprintf adds make 17. Only the first 16 go
    // into the area, so each star falls on the last byte of a slot, where the terminator belongs.
    char a[17];
    snprintf(a, sizeof a, "192.168.100.%03d*", i);
    full += a;
  }
  ip_filter most = filter(48, full);
  ASSERT_EQ(client_sdk_set_config(login, 1814, &most, int(sizeof most)), 1);
  EXPECT_EQ(slot(most, 47), "192.168.100.047");

  // An address that cannot fit its slot, or a 49th, is refused with
  // nothing sent or changed.
  size_t sent = configs_seen();
  // In the first row the address before the long one is valid. Since the whole record must stay as
  // it was, all addresses have to be checked before one is moved. Sixteen characters would fill a
  // slot and leave no room for its terminator.
  struct {
    const char *what;
    ip_filter f;
  } bad[] = {
      {"16 characters", filter(2, "10.0.0.1*1234567890123456*")},
      {"49 addresses", filter(49, std::string(49 * 2, '*').replace(0, 2, "1*"))},
  };
  for (auto &b : bad) {
    SCOPED_TRACE(b.what);
    ip_filter copy = b.f;
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_set_config(login, 1814, &b.f, int(sizeof b.f)), 0);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
    EXPECT_EQ(memcmp(&copy, &b.f, sizeof copy), 0);
  }
  EXPECT_EQ(configs_seen(), sent);
}

TEST_F(VsConfig, EncryptionKeyStaysInItsArea) {
  // The hex covers as many bytes as the record has, but at most 28: 56 digits for sizes 28 and
  // 200, and 24 digits for size 12. In that last row only four bytes follow the two leading words,
  // which gives "key" and a zero.
  struct Row {
    const char *key;
    int record_size;
    std::string hex;
  } rows[] = {
      // A key of up to 17 bytes as it is, a longer one cut to 16.
      {"0123456789abcdefg", 28, "3031323334353637383961626364656667" + std::string(22, '0')},
      {"0123456789abcdefgh", 28, "30313233343536373839616263646566" + std::string(24, '0')},
      // A larger record never takes the hex past the 28-byte area.
      {"k", 200, "6b" + std::string(54, '0')},
      // A smaller record gives a shorter run.
      {"key", 12, "6b657900" + std::string(16, '0')},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.key);
    // Larger than the key needs and all zero, so the bytes after the key are defined whichever
    // size is passed.
    uint8_t rec[200] = {};
    rec[0] = 3;
    rec[4] = 1;
    memcpy(rec + 8, row.key, strlen(row.key));
    ASSERT_EQ(client_sdk_set_config(login, 1817, rec, row.record_size), 1);
    auto p = zovsim::parse_command(last_config());
    EXPECT_EQ(p.fields["channel"], "3");
    EXPECT_EQ(p.fields["encrypttype"], "1");
    EXPECT_EQ(p.fields["encryptkey"], row.hex);
  }
}

TEST_F(VsConfig, TextsOfTheLimitAreRefusedOneByteLessIsSent) {
  // Room for the longest input asked for below: under a limit of 64,512 characters, at two digits
  // a byte, it stays below 32,256 bytes.
  static uint8_t bytes[32768];
  static uint8_t out[8];
  dev.set_item(40019, "\x01");
  // A write and a read whose texts carry their input as hex.
  std::function<int(int, int)> calls[] = {
      [this](int ch, int n) { return client_sdk_set_config_ex(login, 40012, ch, bytes, n); },
      [this](int ch, int n) { return client_sdk_get_config_ex(login, 40019, ch, bytes, n, out, 8); },
  };
  for (auto &call : calls) {
    ASSERT_EQ(call(9, 0), 1);
    // The length of the text with no input and a one-digit channel; the lengths wanted below are
    // built up from it.
    size_t base = last_config().size() - 1;  // without its zero
    // Hex grows two characters a byte; a two-digit channel adds one.
    auto text_of = [&](size_t len) {
      size_t n = (len - base) / 2;
      // Were the base 101, a length of 64,512 would leave 64,411, an odd number: 32,205 bytes give
      // 64,410 digits, and channel 10 in place of 9 adds the last character.
      int channel = (len - base) % 2 ? 10 : 9;
      return std::make_pair(channel, int(n));
    };
    auto [ch_limit, n_limit] = text_of(MP_MAX_DATA_LEN);
    client_set_error(k_untouched);
    size_t seen = configs_seen();
    // The limit counts the text without its zero: a text of exactly MP_MAX_DATA_LEN characters is
    // already refused, because the zero would no longer fit.
    EXPECT_EQ(call(ch_limit, n_limit), 0);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
    EXPECT_EQ(configs_seen(), seen);
    auto [ch_below, n_below] = text_of(MP_MAX_DATA_LEN - 1);
    EXPECT_EQ(call(ch_below, n_below), 1);
    ASSERT_EQ(configs_seen(), seen + 1);
    EXPECT_EQ(last_config().size(), size_t(MP_MAX_DATA_LEN));  // 64,511 and the zero
  }
}

}  // namespace
