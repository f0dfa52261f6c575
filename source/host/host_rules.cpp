// What the settings dialog lets through to the settings record.
#include <cstring>

#include "host.h"
#include "zovos.h"

int host_id_is_legal(const std::string &id) {
  // An empty id would be saved but could not be read back, and the service
  // would then not start at all.
  if (id.empty()) return 0;
  static const char k_refused[] = " ~!$%^()=[]{},\":;'<>?*`+/\\&";
  if (id.find_first_of(k_refused, 0, sizeof k_refused - 1) != std::string::npos) return 0;
  char gb[PLATFORM_INFO_ID_LEN];
  return os_code_convert("utf-8", "GB18030", gb, sizeof gb, id.data(), static_cast<int>(id.size())) > 0 ? 1 : 0;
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
