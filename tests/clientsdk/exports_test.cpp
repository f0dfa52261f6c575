// The plain helpers are carried by libzovclient.so itself: each name
// resolves to code inside the library file, not to another library's copy.
// Settings only tests use are no part of what the package exports or
// declares.
#include <ctype.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>

#include "clientsdk.h"

namespace {

std::string file_of(const void *addr) {
  Dl_info info{};
  if (dladdr(addr, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

TEST(ClientExports, TimeTextAndEncodingHelpersAreTheLibrarysOwn) {
  std::string lib = file_of(reinterpret_cast<const void *>(&client_sdk_startup));
  ASSERT_NE(lib.find("libzovclient.so"), std::string::npos) << lib;
  void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  const char *names[] = {"dvr_time_to_time_t",
                         "time_t_to_dvr_time",
                         "time_t_to_string",
                         "time_t_to_compact_string",
                         "string_to_time_t",
                         "compact_string_to_time_t",
                         "string_to_vod_time",
                         "vod_time_to_string",
                         "vod_time_compare",
                         "xml_to_vod_time",
                         "create_guid_string",
                         "get_system_type",
                         "make_id_filename",
                         "split_id_filename",
                         "check_cmd",
                         "base64_encode_string",
                         "base64url_encode_string",
                         "base64_encode_data",
                         "base64url_encode",
                         "base64_decode_string",
                         "base64url_decode_string",
                         "base64_decode_data",
                         "parse_time_dev_map",
                         "sort_time_dev_map",
                         "comm_crc32"};
  for (const char *n : names) {
    SCOPED_TRACE(n);
    void *sym = dlsym(h, n);
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(file_of(sym), lib);
  }
  // And they work from there.
  auto crc = reinterpret_cast<uint32_t (*)(const void *, size_t)>(dlsym(h, "comm_crc32"));
  EXPECT_EQ(crc("123456789", 9), 0xCBF43926u);
  dlclose(h);
}

// Whether the text names `name` as a whole word.
bool names(const std::string &text, const std::string &name) {
  auto word = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
    if ((at == 0 || !word(text[at - 1])) && (at + name.size() >= text.size() || !word(text[at + name.size()])))
      return true;
  return false;
}

// Settings only tests use (how long a media-link stop waits for its queue,
// the client library's timer periods, the frame-extraction session counter)
// are set through the tests' environment or from the library's own objects:
// a program linking the package finds no call for them, neither exported
// nor declared in a header the package installs, while the calls beside
// them are there.
TEST(ClientExports, TestSettingsStayOutOfTheInterface) {
  std::string installed;
  std::ifstream list(ZOVCLIENT_PUBLIC_HEADERS_LIST);
  ASSERT_TRUE(list.good()) << ZOVCLIENT_PUBLIC_HEADERS_LIST;
  int headers = 0;
  for (std::string path; std::getline(list, path);) {
    if (path.empty()) continue;
    std::ifstream f(path);
    ASSERT_TRUE(f.good()) << path;
    installed += std::string(std::istreambuf_iterator<char>(f), {}) + "\n";
    headers++;
  }
  ASSERT_GT(headers, 0);
  struct {
    const char *lib;
    const char *name;
    bool exported;
    bool declared;  // in the installed headers (zovmedia's own is not one)
  } cases[] = {
      {"libzovmedia.so", "ms_stop_res", true, false},
      {"libzovmedia.so", "ms_set_stop_drain_ms", false, false},
      {"libzovclient.so", "client_sdk_startup", true, true},
      {"libzovclient.so", "client_sdk_set_timer_period", false, false},
      {"libzovclient.so", "client_sdk_extract_frame_by_file", true, true},
      {"libzovclient.so", "nvr_set_frame_session", false, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.lib) + " " + c.name);
    void *h = dlopen(c.lib, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(dlsym(h, c.name) != nullptr, c.exported);
    dlclose(h);
    EXPECT_EQ(names(installed, c.name), c.declared);
  }
}

}  // namespace
