// What the settings dialog lets through to the settings record.
#include <cstring>
#include <vector>

#include "host.h"
#include "zovos.h"

namespace {

// C0 controls, DEL and the C1 controls (U+0080..U+009F, C2 80..C2 9F in
// UTF-8): pasted tabs and line ends would be saved and sent to the
// platform as part of the id.
bool has_control(const std::string &id) {
  for (size_t i = 0; i < id.size(); ++i) {
    auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) < 0xa0) return true;
  }
  return false;
}

}  // namespace

host_id_fault host_id_check(const std::string &id) {
  // An empty id would be saved but could not be read back, and the service
  // would then not start at all.
  if (id.empty()) return HOST_ID_EMPTY;
  static const char k_refused[] = " ~!$%^()=[]{},\":;'<>?*`+/\\&";
  if (id.find_first_of(k_refused, 0, sizeof k_refused - 1) != std::string::npos) return HOST_ID_ILLEGAL;
  if (has_control(id)) return HOST_ID_ILLEGAL;
  // GB18030 takes at most four bytes for any character.
  std::vector<char> gb(id.size() * 4 + 1);
  int len = os_code_convert("utf-8", "GB18030", gb.data(), static_cast<int>(gb.size()), id.data(),
                            static_cast<int>(id.size()));
  if (len < 1) return HOST_ID_ILLEGAL;  // not UTF-8
  // The record keeps a terminating zero.
  return len < PLATFORM_INFO_ID_LEN ? HOST_ID_OK : HOST_ID_TOO_LONG;
}

int host_port_parse(const std::string &text, uint16_t *port) {
  if (text.empty()) return 0;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return 0;
  }
  if (value < 1) return 0;
  if (port) *port = static_cast<uint16_t>(value);
  return 1;
}
