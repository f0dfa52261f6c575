// CRC-32 of IEEE 802.3 with the usual byte table.
#include <array>

#include "comm_func.h"

namespace {

// Computes a CRC-32 byte by byte through a 256-entry table that make_table fills at compile time,
// so nothing has to be set up before the first call.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

extern "C" ZOV_API uint32_t comm_crc32(const void *data, size_t len) {
  if (data == nullptr) return 0;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  // With no bytes the two inversions cancel out and give 0.
  return crc ^ 0xFFFFFFFFu;
}
