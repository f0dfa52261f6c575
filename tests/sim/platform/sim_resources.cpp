/*
 * Serves resource requests from a table of prepared answers and records what the links do.
 * on_request enters a link under its connection number, on_accept marks it confirmed, on_push
 * files the pushed data under the link's request type, and on_close marks it closed. Connections
 * that on_request did not take are unknown to the later calls, which ignore them. The maps share
 * one mutex and the readers return copies, so a test can poll while links run on other threads.
 */
#include "sim_resources.h"

namespace zovsim {

namespace {

// The type is the first two bytes of the fourth attribute, low byte first: 05 80 reads as 0x8005.
// A package that is too short or has another attribute there gives 0.
uint16_t request_type(MpPackage &pkg) {
  if (pkg.size < 4 || mp_attr_type(pkg.attr[3]) != MP_TYPE_REQUEST || mp_attr_data_len(pkg.attr[3]) < 2) return 0;
  const uint8_t *d = mp_attr_data(pkg.attr[3]);
  return uint16_t(d[0] | d[1] << 8);
}

std::vector<uint8_t> bytes_of(const MpPackage &p) {
  return std::vector<uint8_t>(p.head, p.head + mp_get_length(&p));
}

}  // namespace

void ResourceSim::set_answer(uint16_t req_type, std::vector<uint8_t> data) {
  std::lock_guard<std::mutex> g(mu_);
  answers_[req_type] = std::move(data);
}

void ResourceSim::clear_answer(uint16_t req_type) {
  std::lock_guard<std::mutex> g(mu_);
  answers_.erase(req_type);
}

bool ResourceSim::on_request(int conn, MpPackage &pkg, const Send &send) {
  uint16_t type = request_type(pkg);
  std::vector<uint8_t> answer;
  {
    // The answer is copied out under the lock and sent after its release, so send may call back
    // into this object without a deadlock.
    std::lock_guard<std::mutex> g(mu_);
    auto it = answers_.find(type);
    if (it == answers_.end()) return false;
    answer = it->second;
    links_[conn].req_type = type;
    requests_[type].push_back(bytes_of(pkg));
  }
  if (answer.empty()) return true;
  // Scratch space, one per thread; bytes_of copies the package out before the buffer is used
  // again.
  static thread_local uint8_t buf[MP_MAX_PACKAGE_LEN];
  MpPackage out;
  mp_build_package(buf, sizeof buf, MP_CODE_GET_RES, 0, 128, &out);
  mp_add_attr(&out, MP_TYPE_DATA, answer.data(), int(answer.size()));
  send(conn, bytes_of(out));
  return true;
}

bool ResourceSim::on_accept(int conn) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = links_.find(conn);
  if (it == links_.end()) return false;
  it->second.accepted = true;
  return true;
}

void ResourceSim::on_push(int conn, MpPackage &pkg) {
  if (pkg.size < 1) return;
  std::lock_guard<std::mutex> g(mu_);
  auto it = links_.find(conn);
  if (it == links_.end()) return;
  pushes_[it->second.req_type].emplace_back(reinterpret_cast<char *>(mp_attr_data(pkg.attr[0])),
                                            size_t(mp_attr_data_len(pkg.attr[0])));
}

void ResourceSim::on_close(int conn) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = links_.find(conn);
  // The link is marked, not erased: accepted() leaves it out from now on, while its request type
  // stays known.
  if (it != links_.end()) it->second.open = false;
}

std::vector<int> ResourceSim::accepted(uint16_t req_type) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<int> out;
  for (auto &[id, l] : links_)
    if (l.req_type == req_type && l.accepted && l.open) out.push_back(id);
  return out;
}

std::vector<std::vector<uint8_t>> ResourceSim::requests(uint16_t req_type) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = requests_.find(req_type);
  return it == requests_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}

std::vector<std::string> ResourceSim::pushes(uint16_t req_type) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = pushes_.find(req_type);
  return it == pushes_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<uint8_t> ResourceSim::data_package(uint8_t sub, const std::vector<std::pair<uint8_t, std::string>> &attrs) {
  static thread_local uint8_t buf[MP_MAX_PACKAGE_LEN];
  MpPackage out;
  mp_build_package(buf, sizeof buf, MP_CODE_SEND_RES, 0, 128, &out);
  for (auto &[type, data] : attrs) mp_add_attr(&out, type, data.data(), int(data.size()));
  out.head[4] = sub;
  return bytes_of(out);
}

std::vector<uint8_t> ResourceSim::refuse_package(uint32_t reason) {
  uint8_t buf[64];
  MpPackage out;
  static const char text[] = "refused";
  mp_build_package(buf, sizeof buf, MP_CODE_REFUSE_RES, 0, 128, &out);
  mp_add_attr_u32(&out, MP_TYPE_INT, reason);
  // sizeof counts the terminating zero, so 8 bytes are sent.
  mp_add_attr(&out, MP_TYPE_DATA, text, sizeof text);
  return bytes_of(out);
}

}  // namespace zovsim
