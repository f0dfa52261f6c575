// Reads and writes the general link's spool file as the service does.
#ifndef ZOV_TESTS_SPOOL_FILE_H
#define ZOV_TESTS_SPOOL_FILE_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/wait.h"

// One record of the file: state "WAIT" or "DONE".
inline std::string record_bytes(const std::string &text, const char *state) {
  uint32_t len = static_cast<uint32_t>(text.size());
  std::string r(reinterpret_cast<const char *>(&len), 4);
  r.append(state, 4);
  return r + text;
}

// The texts the file still holds as waiting for the broker, in order.
inline std::vector<std::string> spool_waiting_texts(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  // Zeros ahead of the first record: the room of settled records given back.
  size_t pos = 0;
  while (pos + 8 <= all.size() && all[pos] == '\0' && all.compare(pos + 4, 4, "WAIT") != 0 &&
         all.compare(pos + 4, 4, "DONE") != 0)
    pos++;
  while (pos + 8 <= all.size()) {
    uint32_t len;
    std::memcpy(&len, all.data() + pos, 4);
    if (len > all.size() - pos - 8) break;
    if (all.compare(pos + 4, 4, "WAIT") == 0) out.push_back(all.substr(pos + 8, len));
    pos += 8 + len;
  }
  return out;
}

// Waits (up to `bound`) until `holds` accepts the waiting texts of the file.
template <class Holds>
bool wait_for_spool(const std::string &path, Holds holds, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return zovtest::wait_until([&] { return holds(spool_waiting_texts(path)); }, bound, std::chrono::milliseconds(100));
}

// Waits (up to `bound`) until the file holds no text waiting: the service has
// the broker's confirmation of every text it sent. A text a reader has may
// still wait for it: the broker confirms a persistent text once it is on its
// disk, often after a consumer had it, and a text whose confirmation a cut
// link loses goes out again, as the spool promises.
inline bool spool_settled(const std::string &path, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return wait_for_spool(
      path, [](const std::vector<std::string> &waiting) { return waiting.empty(); }, bound);
}

#endif
