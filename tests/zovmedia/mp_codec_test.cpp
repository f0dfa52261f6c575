// Fixed byte vectors of the media-link package format. The client and the
// simulator share the codec, so only these vectors catch a change of format.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "zovmedia.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the length from the package itself, so a wrong total changes the size of the result and
// fails the comparison too.
Bytes bytes_of(const MpPackage &p) {
  return Bytes(p.head, p.head + mp_get_length(&p));
}

// Turns digit pairs into bytes and skips spaces between pairs, so vectors can be grouped by field:
// "5A4D 01" gives 5A, 4D, 01. A single digit left at the end is ignored.
Bytes hex(const std::string &text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Does no range check: off + n must not pass the end of b. The layout tests assert the total size
// before they slice.
Bytes slice(const Bytes &b, size_t off, size_t n) {
  return Bytes(b.begin() + long(off), b.begin() + long(off + n));
}

TEST(MpCodec, SmallPackagesByteForByte) {
  uint8_t buf[512];
  MpPackage p;

  ASSERT_TRUE(mp_build_package_get_res(buf, sizeof buf, 1, 130, &p));
  // The 12-byte head: magic, version 1, attribute count 0, a zero, code 0x0A, then 130 and 1 as
  // single bytes, two zeros and the total length, low byte first (0C00 is 12).
  EXPECT_EQ(bytes_of(p), hex("5A4D 01 00 00 0A 82 01 0000 0C00"));

  static const char ab[] = "ab";
  ASSERT_TRUE(mp_build_package_broadcast_data(buf, sizeof buf, 130, 1, ab, 3, &p));
  // An attribute's length counts its own 4-byte head: 0800 is 4 + 4 for the number, 0700 is 4 + 3
  // for "ab" with its zero. The total is 12 + 8 + 7 = 27, or 1B00.
  EXPECT_EQ(bytes_of(p), hex("5A4D 01 02 00 13 82 00 0000 1B00"
                             "0A00 0800 01000000"
                             "0800 0700 616200"));

  ASSERT_TRUE(mp_build_package(buf, sizeof buf, 16, 128, 130, &p));
  ASSERT_NE(mp_add_attr_fragment(&p, 3, 1, 0x12345, 0xFC00, "xy", 2), nullptr);
  ASSERT_NE(mp_add_attr_network(&p, "10.1.2.3", 8080), nullptr);
  // The fragment takes 4 + 2 + 2 + 4 + 4 + 2 = 18 bytes (1200). The network attribute takes 32:
  // its head, 16 bytes of zero-padded address, the port (8080 is 901F) and 10 zeros. With the head
  // that makes 62, or 3E00.
  EXPECT_EQ(bytes_of(p), hex("5A4D 01 02 00 10 82 80 0000 3E00"
                             "0900 1200 0300 0100 45230100 00FC0000 7879"
                             "6500 2000 31302E312E322E3300000000 00000000 901F 00000000000000000000"));
}

TEST(MpCodec, TypedPushAndCommit) {
  uint8_t buf[512];
  MpPackage p;
  static const char ab[] = "ab";
  ASSERT_TRUE(mp_build_package_push_res_ex(buf, sizeof buf, 128, 130, ab, 2, 7, &p));
  EXPECT_EQ(bytes_of(p), hex("5A4D 01 02 00 0C 82 80 0000 1A00"
                             "0A00 0800 07000000"
                             "0800 0600 6162"));
  // A null body with a length of 2 is refused, not sent as empty data.
  EXPECT_FALSE(mp_build_package_push_res_ex(buf, sizeof buf, 128, 130, nullptr, 2, 7, &p));

  // A caller that shortens its last attribute in place commits the change.
  ASSERT_TRUE(mp_build_package(buf, sizeof buf, 12, 128, 130, &p));
  // Null data with a length still takes up the room, here 4 + 10 bytes, for the caller to fill.
  uint8_t *a = mp_add_attr(&p, MP_TYPE_DATA, nullptr, 10);
  ASSERT_NE(a, nullptr);
  // Writes only the low byte of the length, which is enough since the high byte is already zero
  // for 14. The package then shrinks from 26 to 19 bytes at the commit.
  a[2] = 4 + 3;  // only 3 of the 10 bytes are used
  ASSERT_TRUE(mp_commit_package(&p));
  EXPECT_EQ(mp_get_length(&p), MP_HEAD_LEN + 7);
  EXPECT_EQ(mp_commit_package(&p), 1);  // nothing left to take in
  // Lengths that leave a gap, overlap or run past the buffer are refused and
  // change nothing.
  struct {
    const char *name;
    // An attribute cannot be shorter than its 4-byte head, and one of 512 bytes that starts after
    // the package head would end beyond the 512-byte buffer.
    int len;
  } bad[] = {{"shorter than its head", 3}, {"past the buffer", int(sizeof buf)}};
  for (auto &b : bad) {
    SCOPED_TRACE(b.name);
    a[2] = uint8_t(b.len);
    a[3] = uint8_t(b.len >> 8);
    EXPECT_EQ(mp_commit_package(&p), 0);
    EXPECT_EQ(mp_get_length(&p), MP_HEAD_LEN + 7);
  }
  MpPackage none = {};
  EXPECT_EQ(mp_commit_package(&none), 0);
  EXPECT_EQ(mp_commit_package(nullptr), 0);

  // A password attribute is exactly a type-3 attribute of 32 data bytes.
  uint8_t key[2 * MP_PASSWORD_KEY_LEN] = {1};
  struct {
    uint8_t type;
    int n;
    // One byte to either side of 32 fails, and so does the right size under another type, so both
    // the type and the length are checked.
    int ok;
  } attrs[] = {{MP_TYPE_PASSWORD, 32, 1}, {MP_TYPE_PASSWORD, 31, 0}, {MP_TYPE_PASSWORD, 33, 0}, {MP_TYPE_DATA, 32, 0}};
  for (auto &c : attrs) {
    uint8_t one[64];
    MpPackage q;
    ASSERT_TRUE(mp_build_package(one, sizeof one, 1, 128, 130, &q));
    uint8_t *at = mp_add_attr(&q, c.type, key, c.n);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(mp_check_attr_password(at), c.ok) << int(c.type) << " " << c.n;
  }
  EXPECT_EQ(mp_check_attr_password(nullptr), 0);
}

// A reserved fragment is the copied one with its data left to the caller:
// the same head and attribute bytes, the same length, no data written; and
// it needs the same room in the buffer.
TEST(MpCodec, ReservedFragmentMatchesTheCopiedOne) {
  const char text[] = "fragment text";
  const int n = int(sizeof text - 1);
  uint8_t a[128], b[128];
  // The filler differs from every byte of the text, so a write to the reserved data would show.
  memset(b, 0xEE, sizeof b);
  MpPackage pa, pb;
  ASSERT_TRUE(mp_build_package(a, sizeof a, MP_CODE_RET_COMMAND_OLY, 1, 2, &pa));
  ASSERT_TRUE(mp_build_package(b, sizeof b, MP_CODE_RET_COMMAND_OLY, 1, 2, &pb));
  ASSERT_NE(mp_add_attr_fragment(&pa, 3, 1, 300, 100, text, n), nullptr);
  uint8_t *frag = mp_reserve_attr_fragment(&pb, 3, 1, 300, 100, n);
  ASSERT_NE(frag, nullptr);
  int len = mp_get_length(&pa);
  ASSERT_EQ(mp_get_length(&pb), len);
  // The returned pointer is the attribute's head. Its data starts MP_ATTR_FRAGMENT_HEAD_LEN later
  // and ends exactly where the package does.
  EXPECT_EQ(frag + MP_ATTR_FRAGMENT_HEAD_LEN + n - b, len);
  for (int i = len - n; i < len; i++) EXPECT_EQ(b[i], 0xEE) << "data byte " << i << " was written";
  memcpy(frag + MP_ATTR_FRAGMENT_HEAD_LEN, text, size_t(n));
  EXPECT_EQ(memcmp(a, b, size_t(len)), 0);

  MpPackage small;
  ASSERT_TRUE(mp_build_package(b, 64, MP_CODE_RET_COMMAND_OLY, 1, 2, &small));
  // With a 12-byte package head and a 16-byte fragment head, 64 bytes leave 36 for data. 37 is
  // refused first, and the exact fit after it shows that the refusal used up no room.
  EXPECT_EQ(mp_reserve_attr_fragment(&small, 1, 0, 100, 0, 64 - MP_HEAD_LEN - MP_ATTR_FRAGMENT_HEAD_LEN + 1), nullptr);
  EXPECT_NE(mp_reserve_attr_fragment(&small, 1, 0, 100, 0, 64 - MP_HEAD_LEN - MP_ATTR_FRAGMENT_HEAD_LEN), nullptr);
  EXPECT_EQ(mp_reserve_attr_fragment(&pb, 1, 0, 1, 0, -1), nullptr);
}

TEST(MpCodec, RequestLayout) {
  uint8_t buf[MP_MAX_PACKAGE_LEN];
  MpPackage p;
  ASSERT_TRUE(
      mp_build_package_req_res(buf, sizeof buf, 128, 130, "P1", "P1", "C1", "C1", "", "", 1, 0, nullptr, 0, &p));
  ASSERT_NE(mp_add_attr_network(&p, "127.0.0.1", 9000), nullptr);
  Bytes b = bytes_of(p);
  // 12 head + 244 ids + 64 user + 36 password + 12 + 4 empty data + 32 network = 404, or 9401. The
  // offsets below are the running sums of these lengths.
  ASSERT_EQ(b.size(), 404u);
  EXPECT_EQ(slice(b, 0, 12), hex("5A4D 01 06 00 01 82 80 0000 9401"));
  EXPECT_EQ(slice(b, 12, 6), hex("0100 F400 5031"));
  // The id fields are 60 bytes each and start at 16, after the attribute's head, hence 76, 136 and
  // 196.
  EXPECT_EQ(slice(b, 76, 3), hex("503100"));   // dev_sup_id
  EXPECT_EQ(slice(b, 136, 3), hex("433100"));  // client id
  EXPECT_EQ(slice(b, 196, 3), hex("433100"));  // client supervising id
  EXPECT_EQ(slice(b, 256, 4), hex("0200 4000"));
  EXPECT_EQ(slice(b, 320, 36), hex("0300 2400" + std::string(64, '0')));  // no password: zeros
  EXPECT_EQ(slice(b, 356, 12), hex("0500 0C00 0100 0000 0000 0000"));
  // A request without a body still carries a data attribute, with nothing but its head.
  EXPECT_EQ(slice(b, 368, 4), hex("0800 0400"));
  EXPECT_EQ(slice(b, 372, 4), hex("6500 2000"));
}

TEST(MpCodec, CommandLayoutAndPasswordKey) {
  uint8_t buf[MP_MAX_PACKAGE_LEN];
  MpPackage p;
  // The four ids differ, so a swap of two fields can be seen, which the repeated ids in
  // RequestLayout would hide.
  ASSERT_TRUE(mp_build_package_send_cmd_chs(buf, sizeof buf, 1, 128, 130, "D", "S", "CS", "C", "admin", "secret", 7,
                                            "hi", 2, &p));
  Bytes b = bytes_of(p);
  // 12 + 244 + 64 + 36 + 8 + 8 + 6 = 378, or 7A01.
  ASSERT_EQ(b.size(), 378u);
  EXPECT_EQ(slice(b, 0, 12), hex("5A4D 01 06 00 0F 82 80 0000 7A01"));
  EXPECT_EQ(slice(b, 196, 3), hex("435300"));  // client supervising id sits in the fourth field
  EXPECT_EQ(slice(b, 256, 10), hex("0200 4000 61646D696E00"));
  EXPECT_EQ(slice(b, 320, 36), hex("0300 2400 2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b"));
  EXPECT_EQ(slice(b, 356, 8), hex("0700 0800 0100 0000"));
  EXPECT_EQ(slice(b, 364, 8), hex("0400 0800 07000000"));
  EXPECT_EQ(slice(b, 372, 6), hex("0800 0600 6869"));
  // No clear password anywhere in the package.
  const std::string_view clear = "secret";
  EXPECT_EQ(std::search(b.begin(), b.end(), clear.begin(), clear.end()), b.end());
}

TEST(MpCodec, PasswordProof) {
  uint8_t nonce[MS_NONCE_LEN], key[MP_PASSWORD_KEY_LEN], proof[MP_PASSWORD_KEY_LEN];
  // A fixed nonce makes the proof repeatable, so it can be compared with a constant.
  for (int i = 0; i < MS_NONCE_LEN; i++) nonce[i] = uint8_t(i);
  mp_password_key("secret", key);
  // The proof is made from the key, not from the password, so mp_password_key has to run first.
  mp_password_proof(nonce, key, proof);
  EXPECT_EQ(Bytes(proof, proof + 32), hex("c1080fbb09bb25518fa4b39d6801e870296a2db4f5b8a64e64e4984cc5c69202"));
  mp_password_key("", key);
  mp_password_proof(nonce, key, proof);
  EXPECT_EQ(Bytes(proof, proof + 32), Bytes(32, 0));  // no password stays "no password"
}

TEST(MpCodec, BuildRefusals) {
  uint8_t buf[MP_MAX_PACKAGE_LEN];
  MpPackage p;
  // An id field holds 60 bytes including the closing zero, so 59 characters are the most that fit.
  std::string id60(60, 'x'), id59(59, 'x');
  EXPECT_FALSE(
      mp_build_package_req_res(buf, sizeof buf, 1, 130, id60.c_str(), "S", "C", "C", "", "", 1, 0, nullptr, 0, &p));
  EXPECT_TRUE(
      mp_build_package_req_res(buf, sizeof buf, 1, 130, id59.c_str(), "S", "C", "C", "", "", 1, 0, nullptr, 0, &p));
  ASSERT_TRUE(mp_build_package(buf, sizeof buf, 15, 1, 130, &p));
  EXPECT_EQ(mp_add_attr_network(&p, "1234567890123456", 1), nullptr);  // 16 bytes: no room for the zero
  // A body of the largest size fits with the fixed attributes; one more byte
  // than a package holds does not.
  std::string big(MP_MAX_DATA_LEN, 'a');
  EXPECT_TRUE(mp_build_package_send_cmd_chs(buf, sizeof buf, 1, 1, 130, "D", "S", "CS", "C", "", "", 1, big.data(),
                                            int(big.size()), &p));
  std::string huge(MP_MAX_PACKAGE_LEN, 'a');
  EXPECT_FALSE(mp_build_package_send_cmd_chs(buf, sizeof buf, 1, 1, 130, "D", "S", "CS", "C", "", "", 1, huge.data(),
                                             int(huge.size()), &p));
  ASSERT_TRUE(mp_build_package(buf, sizeof buf, 15, 1, 130, &p));
  // Empty attributes cost 4 bytes each, so this loop tests the limit on their number and not the
  // room for data.
  for (int i = 0; i < MP_MAX_ATTR_NUM; i++) ASSERT_NE(mp_add_attr(&p, MP_TYPE_DATA, nullptr, 0), nullptr);
  EXPECT_EQ(mp_add_attr(&p, MP_TYPE_DATA, nullptr, 0), nullptr);
}

// One input and what the parser makes of it; code and attrs are compared only where complete is
// true.
struct ParseCase {
  const char *name;
  std::string input;
  int skipped;  // bytes before the first complete package
  bool complete;
  int code;
  int attrs;
};

TEST(MpCodec, ParseTable) {
  // The broadcast package from SmallPackagesByteForByte: 27 bytes, code 0x13, two attributes.
  // Placed after a broken one, it shows that the parser finds its way back to a good package.
  const std::string pkg = "5A4D 01 02 00 13 82 00 0000 1B00 0A00 0800 01000000 0800 0700 616200";
  // A lone 5A at the end is not skipped, since the next read may bring the 4D: "0102 5A" skips 2.
  // In "bad attribute" the attribute claims 9 bytes where 16 - 12 = 4 are left; in "short
  // attributes" it covers 4 of 6. Both are skipped by their stated total, 16 and 18.
  const ParseCase cases[] = {
      {"whole", pkg, 0, true, 0x13, 2},
      {"garbage first", "0102 5A00 " + pkg, 4, true, 0x13, 2},
      {"head only", "5A4D 01 02 00 13 82 00 0000 1B00", 0, false, 0, 0},
      {"one byte short", pkg.substr(0, pkg.size() - 2), 0, false, 0, 0},
      {"magic at the end", "0102 5A", 2, false, 0, 0},
      // attribute lengths that overrun the package: dropped whole
      {"bad attribute", "5A4D 01 01 00 13 82 00 0000 1000 0800 0900 " + pkg, 16, true, 0x13, 2},
      // attribute lengths that fall short of the total: dropped whole
      {"short attributes", "5A4D 01 01 00 13 82 00 0000 1200 0800 0400 0000 " + pkg, 18, true, 0x13, 2},
      {"wrong version", "5A4D 02 00 00 0A 82 00 0000 0C00 " + pkg, 12, true, 0x13, 2},
      {"too many attributes", "5A4D 01 0A 00 0A 82 00 0000 0C00 " + pkg, 12, true, 0x13, 2},
      {"length below head", "5A4D 01 00 00 0A 82 00 0000 0400 " + pkg, 12, true, 0x13, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = hex(c.input);
    MpPackage p;
    // The result is the count of bytes to drop, whether or not a package follows; a null head
    // tells that none is complete yet.
    EXPECT_EQ(mp_parase_package(b.data(), int(b.size()), &p), c.skipped);
    ASSERT_EQ(p.head != nullptr, c.complete);
    if (!c.complete) continue;
    EXPECT_EQ(mp_get_code(&p), c.code);
    EXPECT_EQ(p.size, c.attrs);
  }
}

TEST(MpCodec, ReadersRoundTrip) {
  uint8_t buf[MP_MAX_PACKAGE_LEN];
  MpPackage p;
  ASSERT_TRUE(mp_build_package(buf, sizeof buf, 16, 130, 128, &p));
  // As long as the data of the id attribute in RequestLayout (244 - 4), and first in the package,
  // so the number and the fragment are read at indexes 1 and 2.
  mp_add_attr(&p, MP_TYPE_ROUTE, nullptr, 240);
  mp_add_attr_u32(&p, MP_TYPE_SESSION_ID, 0xA1B2C3D4);
  // 70000 does not fit in 16 bits, so a total cut to that width would be noticed.
  mp_add_attr_fragment(&p, 2, 1, 70000, MP_MAX_DATA_LEN, "tail", 4);
  // Parsing a copy means that q is built from the bytes alone, with no help from the builder's p.
  Bytes b = bytes_of(p);
  MpPackage q;
  ASSERT_EQ(mp_parase_package(b.data(), int(b.size()), &q), 0);
  ASSERT_EQ(q.size, 3);
  uint32_t v = 0;
  ASSERT_TRUE(mp_attr_get_u32(q.attr[1], &v));
  EXPECT_EQ(v, 0xA1B2C3D4u);
  uint16_t pack_num, cur;
  uint32_t total, begin;
  uint8_t *data;
  int n;
  ASSERT_TRUE(mp_attr_get_fragment(q.attr[2], &pack_num, &cur, &total, &begin, &data, &n));
  EXPECT_EQ(pack_num, 2);
  EXPECT_EQ(cur, 1);
  EXPECT_EQ(total, 70000u);
  EXPECT_EQ(begin, uint32_t(MP_MAX_DATA_LEN));
  // The data has no closing zero, so the string is made with the length the reader returned.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size_t(n)), "tail");
  // The session attribute is not a fragment, and the reader refuses it instead of reading fields
  // past its 4 data bytes.
  EXPECT_FALSE(mp_attr_get_fragment(q.attr[1], &pack_num, &cur, &total, &begin, &data, &n));
}

}  // namespace
