/*
 * Checks the plugin's exported Base64 encoder and GUID maker directly, without a platform. Both
 * write into a caller's buffer, so the tests also cover buffer sizes and refused arguments.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "jielink_env.h"

TEST(JieLinkCodec, Base64UsesTheUrlSafeAlphabetWithPadding) {
  auto &env = JieLinkEnv::get();
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc", "YWJj"}, {"\xFB\xFF", "-_8="},     {"", ""},
      {"a", "YQ=="},   {"\xFB\xEF\xBE", "----"}, {"\xFF\xFF\xFF\xFF", "_____w=="},
  };
  for (auto &c : cases) {
    char out[64];
    // Filled with x so that a missing terminator shows, above all for the empty input.
    memset(out, 'x', sizeof out);
    ASSERT_EQ(
        env.b64(reinterpret_cast<const unsigned char *>(c.in.data()), static_cast<int>(c.in.size()), out, sizeof out),
        out);
    // For FB FF the six-bit groups are 62, 63 and 60, which give "-", "_" and "8", plus one "=" of
    // padding.
    EXPECT_EQ(std::string(out), c.out) << c.in;
  }
}

TEST(JieLinkCodec, Base64RefusesOutputsTooSmallAndBadCounts) {
  auto &env = JieLinkEnv::get();
  unsigned char in[300] = {0};
  char out[512];
  // count * 4 / 3 + 12 is the smallest output accepted
  EXPECT_EQ(env.b64(in, 300, out, 300 * 4 / 3 + 12 - 1), nullptr);
  EXPECT_EQ(env.b64(in, 300, out, 300 * 4 / 3 + 12), out);
  EXPECT_EQ(std::string(out).size(), 400u);
  EXPECT_EQ(env.b64(in, -1, out, sizeof out), nullptr);
  // Four times this count exceeds a 32-bit int.
  EXPECT_EQ(env.b64(in, 1073741823, out, sizeof out), nullptr);
}

TEST(JieLinkCodec, GuidsAreUpperCaseAndDistinct) {
  auto &env = JieLinkEnv::get();
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    char buf[64];
    // 32 hex digits and 4 dashes.
    ASSERT_EQ(env.guid(buf, sizeof buf), 36);
    std::string g = buf;
    for (size_t p = 0; p < g.size(); p++) {
      if (p == 8 || p == 13 || p == 18 || p == 23)
        EXPECT_EQ(g[p], '-') << g;
      else
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(g[p])) && !islower(static_cast<unsigned char>(g[p]))) << g;
    }
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 50u);
  char small[10];
  EXPECT_EQ(env.guid(small, sizeof small), 9);  // cut to the buffer
  EXPECT_EQ(strlen(small), 9u);
  EXPECT_EQ(env.guid(nullptr, 64), 0);
  EXPECT_EQ(env.guid(small, 0), 0);
}
