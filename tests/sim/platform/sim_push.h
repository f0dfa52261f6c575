// A decoder unit on the platform simulator: push-stream requests (type
// 0x800F to module 133) are recorded with their 528-byte record and
// answered (accepted, refused or left unanswered); once the client confirms
// an accept, the unit confirms the stream with a data package (code 13) when
// told to. Pushes (code 12) are recorded with their type, per link.
#ifndef ZOV_SIM_PUSH_H
#define ZOV_SIM_PUSH_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sim_platform.h"

namespace zovsim {

struct PushRequest {
  int conn = 0;
  int module_d = 0;
  std::string dev_id, dev_sup_id;
  uint16_t req_type = 0;
  std::vector<uint8_t> record;  // the extra data as it came
};

struct SimPush {
  int conn = 0;
  int32_t type = 0;
  std::string data;
};

class DecoderSim {
 public:
  enum class Mode { accept, refuse, silent };
  explicit DecoderSim(PlatformSim &sim);
  ~DecoderSim();
  DecoderSim(const DecoderSim &) = delete;
  DecoderSim &operator=(const DecoderSim &) = delete;

  void set_mode(Mode m, bool confirm = true);
  std::vector<PushRequest> requests() const;
  std::vector<SimPush> pushes() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zovsim

#endif
