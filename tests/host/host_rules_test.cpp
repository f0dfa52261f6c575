// The settings rules and the language texts, without a window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host.h"
#include "host_dialog.h"
#include "zovnls.h"

namespace {

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(HostRules, EveryRefusedCharacterRefusesTheId) {
  const std::string refused = " ~!$%^()=[]{},\":;'<>?*`+/\\&";
  ASSERT_EQ(refused.size(), 27u);
  for (char c : refused) {
    for (const std::string &id : {std::string(1, c), "ab" + std::string(1, c) + "cd", "abcd" + std::string(1, c)})
      EXPECT_EQ(host_id_check(id), HOST_ID_ILLEGAL) << "id \"" << id << "\"";
  }
}

TEST(HostRules, IdsThatFitTheRecord) {
  struct {
    std::string id;
    host_id_fault fault;
  } cases[] = {
      {"zov-01", HOST_ID_OK},
      {"site#2", HOST_ID_OK},
      {"安防-01", HOST_ID_OK},
      {"a.b_c@d|e", HOST_ID_OK},
      {"", HOST_ID_EMPTY},
      // 29 two-byte characters leave room for the terminating zero of the
      // 60-byte record; 30 do not and could never be read back.
      {repeat("站", 29), HOST_ID_OK},
      {repeat("站", 30), HOST_ID_TOO_LONG},
      {repeat("x", 59), HOST_ID_OK},
      {repeat("x", 60), HOST_ID_TOO_LONG},
      // Four bytes each in GB18030.
      {repeat("\xF0\x9F\x98\x80", 14), HOST_ID_OK},
      {repeat("\xF0\x9F\x98\x80", 15), HOST_ID_TOO_LONG},
      // Not UTF-8 at all.
      {"\xff\xfe", HOST_ID_ILLEGAL},
      // Control characters pasted in with the id.
      {"site\t01", HOST_ID_ILLEGAL},
      {"site01\n", HOST_ID_ILLEGAL},
      {"\rsite01", HOST_ID_ILLEGAL},
      {std::string("site\0"
                   "01",
                   7),
       HOST_ID_ILLEGAL},
      {"site\x7f", HOST_ID_ILLEGAL},
      {"site\xC2\x85", HOST_ID_ILLEGAL},  // U+0085, next line
      {"site\xC2\x9F", HOST_ID_ILLEGAL},
      {"site\xC2\xA0", HOST_ID_OK},  // U+00A0, a no-break space: not a control character
      {"\xC2\xB7站", HOST_ID_OK},
  };
  for (const auto &c : cases) EXPECT_EQ(host_id_check(c.id), c.fault) << "id \"" << c.id << "\"";
}

TEST(HostRules, PortTexts) {
  struct {
    const char *text;
    int ok;
    uint16_t port;
  } cases[] = {
      {"1", 1, 1},
      {"9500", 1, 9500},
      {"65535", 1, 65535},
      {"00080", 1, 80},
      {"0", 0, 0},
      {"00000", 0, 0},
      {"65536", 0, 0},
      {"", 0, 0},
      {"80a", 0, 0},
      {"-1", 0, 0},
      {" 80", 0, 0},
      {"+80", 0, 0},
      {"99999999999999999999", 0, 0},
  };
  for (const auto &c : cases) {
    uint16_t port = 7;
    EXPECT_EQ(host_port_parse(c.text, &port), c.ok) << "\"" << c.text << "\"";
    if (c.ok) {
      EXPECT_EQ(port, c.port) << "\"" << c.text << "\"";
    }
  }
}

TEST(HostTexts, TextsAreCutOnCharacterBoundaries) {
  struct {
    int size;
    const char *expect;
    int ret;
  } cases[] = {
      {1024, "保存", 6}, {7, "保存", 6}, {6, "保", 3}, {4, "保", 3}, {3, "", 0}, {1, "", 0}, {0, nullptr, -1},
  };
  for (const auto &c : cases) {
    char buf[1024];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(nls_get_local_value_def("no-such-key", "保存", buf, c.size), c.ret) << c.size;
    if (c.expect) {
      EXPECT_STREQ(buf, c.expect) << c.size;
    }
  }
  char buf[8];
  EXPECT_EQ(nls_get_local_value_def("k", "d", nullptr, 8), -1);
  EXPECT_EQ(nls_get_local_value_def("k", nullptr, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

// The selector picks the file; a key the file lacks keeps the program's text.
TEST(HostTexts, LanguageSelection) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / ("zov-host-lang-" + std::to_string(getpid()))).string() + "/";
  fs::remove_all(dir);
  fs::create_directories(dir + "Lang");
  auto write = [&](const std::string &name, const std::string &text) {
    std::ofstream(dir + "Lang/" + name, std::ios::trunc) << text;
  };
  write("Zovbridge_Chs.json", R"({"IDS_BTN_SET":"chs-save"})");
  write("Zovbridge_En.json", R"({"IDS_BTN_SET":"Save","IDS_MSG_QUIT":7})");

  struct {
    const char *selector;  // nullptr: no language.json
    int loaded;
    const char *button;  // IDS_BTN_SET after the attempt
  } cases[] = {
      {R"({"language":"CHS"})", 1, "chs-save"},
      {R"({"language":"EN"})", 1, "Save"},
      // A failed load keeps the texts of the last one.
      {R"({"language":"FR"})", 0, "Save"},
      {R"({"language":"chs"})", 0, "Save"},
      {R"({})", 0, "Save"},
      {"not json", 0, "Save"},
      {nullptr, 0, "Save"},
  };
  for (const auto &c : cases) {
    fs::remove(dir + "Lang/language.json");
    if (c.selector) write("language.json", c.selector);
    EXPECT_EQ(host_texts_load(dir), c.loaded) << (c.selector ? c.selector : "(none)");
    EXPECT_EQ(host_text(IDS_BTN_SET).toStdString(), c.button) << (c.selector ? c.selector : "(none)");
  }
  // Not a text in the file: the program's own.
  EXPECT_EQ(host_text(IDS_MSG_QUIT).toStdString(), "您要退出应用服务吗？");
  fs::remove_all(dir);
}

TEST(HostService, MessageCallbackCodes) {
  struct {
    int32_t code;
    intptr_t user;
    int32_t ret;
  } cases[] = {{0, 0, 0}, {3, 0, 0}, {3, 1, 3}, {-1, 1, -1}};
  for (const auto &c : cases)
    EXPECT_EQ(host_service::mess_callback(c.code, 0, 0, c.user), c.ret) << c.code << " " << c.user;
}
