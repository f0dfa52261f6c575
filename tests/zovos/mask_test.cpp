#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zovos.h"

namespace {

// The first piece of 3 bytes or more of `secret` found in `text`.
std::string first_piece_of(const std::string &text, const std::string &secret) {
  for (size_t len = 3; len <= secret.size(); len++)
    for (size_t at = 0; at + len <= secret.size(); at++)
      if (text.find(secret.substr(at, len)) != std::string::npos) return secret.substr(at, len);
  return {};
}

}  // namespace

// A peer's text with the configured secrets in it, whole, cut short, cut
// at its start, JSON-escaped, or side by side with another secret: no piece
// of 3 bytes or more of any secret (or of its escaped form) is left, and
// the text around them is.
TEST(MaskSecrets, Table) {
  const std::string pw = "Qz7/K\"x9%Wv#3";
  const std::string pw_json = "Qz7\\/K\\\"x9%Wv#3";
  struct row {
    const char *what;
    std::string text;
    std::vector<const char *> secrets;
    std::string want;  // "" : only the pieces are checked
  } rows[] = {
      {"whole", "bad password " + pw + " for admin", {pw.c_str()}, "bad password *** for admin"},
      {"cut short", "refused: '" + pw.substr(0, 5) + "'", {pw.c_str()}, "refused: '***'"},
      {"cut at its start", pw.substr(8) + " and more", {pw.c_str()}, "*** and more"},
      {"JSON-escaped in an echoed request",
       R"({"userName":"admin","password":")" + pw_json + "\"}",
       {pw.c_str()},
       R"({"userName":"admin","password":"***"})"},
      {"two secrets side by side", "k=sig-key-42 p=" + pw, {"sig-key-42", pw.c_str()}, "k=*** p=***"},
      {"a piece of 2 bytes stays", "Qz then x9", {pw.c_str()}, "Qz then x9"},
      {"a short secret only whole", "ab abc xab", {"ab"}, "*** ***c x***"},
      {"no secret configured", "text " + pw, {nullptr, ""}, "text " + pw},
      {"no secret in the text", "nothing here", {pw.c_str()}, "nothing here"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    char *m = os_mask_secrets(r.text.data(), r.text.size(), r.secrets.data(), static_cast<int>(r.secrets.size()));
    ASSERT_NE(m, nullptr);
    const std::string out = m;
    free(m);
    EXPECT_EQ(out, r.want);
    for (const char *s : r.secrets) {
      if (s && std::string(s).size() >= 3) {
        EXPECT_EQ(first_piece_of(out, s), "") << out;
      }
    }
    if (r.secrets.size() && r.secrets.back() == pw.c_str()) {
      EXPECT_EQ(first_piece_of(out, pw_json), "") << out;
    }
  }
  EXPECT_EQ(os_masked("a " + pw, {pw.c_str()}), "a ***");
  EXPECT_EQ(os_mask_secrets(nullptr, 0, nullptr, 0), nullptr);
}
