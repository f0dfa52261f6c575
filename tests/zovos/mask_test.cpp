#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

namespace {

// The mask as its rule says, by brute force: every byte in a run of at
// least 3 bytes (a whole form when shorter) that is also a run of a form.
std::string reference_mask(const std::string &text, const std::vector<std::string> &forms) {
  std::vector<char> hidden(text.size(), 0);
  for (const std::string &f : forms) {
    if (f.empty()) continue;
    const size_t least = std::min<size_t>(f.size(), 3);
    for (size_t i = 0; i < text.size(); i++)
      for (size_t len = least; i + len <= text.size() && len <= f.size(); len++)
        if (f.find(text.substr(i, len)) != std::string::npos)
          for (size_t k = i; k < i + len; k++) hidden[k] = 1;
  }
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (!hidden[i]) {
      out += text[i++];
      continue;
    }
    while (i < text.size() && hidden[i]) i++;
    out += "***";
  }
  return out;
}

}  // namespace

// Random texts of a small alphabet, full of pieces of the secrets: the
// masked text is the rule's, and a head of it is the head of the whole one
// read no more than a secret past it.
TEST(MaskSecrets, AgreesWithTheRuleAndItsHeadsArePrefixes) {
  srand(7);
  const char alphabet[] = "ab\"c/d";
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    std::string a, b, text;
    for (int i = 0, n = 1 + rand() % 9; i < n; i++) a += alphabet[rand() % 6];
    for (int i = 0, n = 1 + rand() % 4; i < n; i++) b += alphabet[rand() % 6];
    for (int i = 0, n = rand() % 120; i < n; i++) text += alphabet[rand() % 6];
    std::string escaped;
    for (char c : a) escaped += c == '"' ? "\\\"" : c == '/' ? "\\/" : std::string(1, c);
    const char *secrets[] = {a.c_str(), b.c_str()};
    char *m = os_mask_secrets(text.data(), text.size(), secrets, 2);
    ASSERT_NE(m, nullptr);
    const std::string whole = m;
    free(m);
    EXPECT_EQ(whole, reference_mask(text, {a, escaped, b})) << text << " / " << a << " / " << b;
    for (size_t most : {size_t{0}, size_t{1}, size_t{5}, size_t{17}, whole.size(), whole.size() + 3}) {
      size_t used = 99999;
      char *h = os_mask_secrets_head(text.data(), text.size(), secrets, 2, most, &used);
      ASSERT_NE(h, nullptr);
      const std::string head = h;
      free(h);
      EXPECT_EQ(head, whole.substr(0, most));
      EXPECT_LE(used, text.size());
      if (most > whole.size()) {
        EXPECT_EQ(used, text.size());
      }
    }
  }
}

// A long text with the secret throughout, of which a log line takes a head:
// only that head is read, and the whole text is masked in one pass.
TEST(MaskSecrets, AHeadReadsOnlyWhatItNeeds) {
  const std::string pw(59, 'p');
  std::string text;
  while (text.size() < (4u << 20)) text += "x" + pw.substr(0, 20 + text.size() % 30);
  const char *secrets[] = {pw.c_str()};
  size_t used = 0;
  char *h = os_mask_secrets_head(text.data(), text.size(), secrets, 1, 200, &used);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(strlen(h), 200u);
  EXPECT_EQ(std::string(h).find("ppp"), std::string::npos);
  free(h);
  EXPECT_LE(used, 200u * 60);
  char *m = os_mask_secrets(text.data(), text.size(), secrets, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m).find("ppp"), std::string::npos);
  free(m);
}
