// Device resources of the platform simulator (net talk, video talk, audio
// talk): a request of a type given an answer is accepted with that answer's
// data instead of a login; the client's pushes are kept and the test sends
// data packages down the link.
#ifndef ZOV_SIM_RESOURCES_H
#define ZOV_SIM_RESOURCES_H

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zovmedia.h"

namespace zovsim {

class ResourceSim {
 public:
  using Send = std::function<void(int conn, const std::vector<uint8_t> &bytes)>;

  // Requests of req_type are answered (code 10) with one data attribute;
  // with no data they are taken and left unanswered.
  void set_answer(uint16_t req_type, std::vector<uint8_t> data);
  // Requests of req_type are left unanswered.
  void clear_answer(uint16_t req_type);
  // A resource request: true when this type is served here.
  bool on_request(int conn, MpPackage &pkg, const Send &send);
  // The client's code 10: true when the link is a resource link.
  bool on_accept(int conn);
  // The client's code 12.
  void on_push(int conn, MpPackage &pkg);
  void on_close(int conn);

  // Links of req_type that confirmed the answer and are still open.
  std::vector<int> accepted(uint16_t req_type) const;
  // Requests of req_type seen (the whole package each).
  std::vector<std::vector<uint8_t>> requests(uint16_t req_type) const;
  // Data pushed on links of req_type, in order.
  std::vector<std::string> pushes(uint16_t req_type) const;

  // A data package (code 13) with the sub code and attributes (type, bytes).
  static std::vector<uint8_t> data_package(uint8_t sub, const std::vector<std::pair<uint8_t, std::string>> &attrs);
  // A refusal (code 11): reason, then a text.
  static std::vector<uint8_t> refuse_package(uint32_t reason);

 private:
  struct Link {
    uint16_t req_type = 0;
    bool accepted = false;
    bool open = true;
  };
  mutable std::mutex mu_;
  std::map<uint16_t, std::vector<uint8_t>> answers_;
  std::map<int, Link> links_;
  std::map<uint16_t, std::vector<std::vector<uint8_t>>> requests_;
  std::map<uint16_t, std::vector<std::string>> pushes_;
};

}  // namespace zovsim

#endif
