// Packages and fields the simulated media services (playback, download,
// upload, live) build and read alike.
#ifndef ZOV_SIM_PACKAGES_H
#define ZOV_SIM_PACKAGES_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim_platform.h"
#include "sim_playback.h"
#include "zovmedia.h"

namespace zovsim {

std::vector<uint8_t> package_bytes(const MpPackage &p);
// A zero-ended text field of n bytes.
std::string text_field(const uint8_t *p, size_t n);
// The platform's refusal of a resource: the code and the text "refused".
std::vector<uint8_t> refusal_package(uint32_t code);
// A command reply to module_d for a session, the text in one fragment.
std::vector<uint8_t> command_reply_package(uint8_t module_d, uint32_t session, const std::string &text);
// A package of the code with each text as a data attribute; empty when they
// do not fit.
std::vector<uint8_t> attrs_package(uint8_t code, const std::vector<std::string> &attrs);
// A command package's session, need-return flag and text; false when the
// package is too short to be one.
bool read_command(int conn, MpPackage &pkg, SimCommand *cmd);

// A resource request's ids and its attributes after the fixed five.
struct SimRequest {
  int req_type = 0;
  int channel = 0;
  int user_level = 0;
  std::string dev_id, dev_sup_id;
  std::vector<uint8_t> param;
  std::vector<SimAttr> attrs;
};
// False when the package is not a resource request with its record.
bool read_request(MpPackage &req, SimRequest *out);

// Copies of the links a service keeps by connection, read under its lock:
// all of them, the newest, or one (an empty one when there is none).
template <typename L>
std::vector<L> links_copy(std::mutex &mu, const std::map<int, L> &links) {
  std::lock_guard<std::mutex> g(mu);
  std::vector<L> out;
  for (auto &e : links) out.push_back(e.second);
  return out;
}
template <typename L>
L last_link_copy(std::mutex &mu, const std::map<int, L> &links) {
  std::lock_guard<std::mutex> g(mu);
  return links.empty() ? L{} : links.rbegin()->second;
}
template <typename L>
L link_copy(std::mutex &mu, const std::map<int, L> &links, int conn) {
  std::lock_guard<std::mutex> g(mu);
  auto it = links.find(conn);
  return it == links.end() ? L{} : it->second;
}

}  // namespace zovsim

#endif
