// Live video on the platform simulator: resource requests of type 0 are
// recorded and answered as a device's stream would be - accepted with a
// video type, sub-type, video head and optional decrypt key, refused, or
// left unanswered. Once the client confirms the accept, data packages follow
// at a set pace or as fast as the client reads. Device commands on the live
// link are recorded and answered (late, to an unknown session, or not at
// all), and links can be dropped.
#ifndef ZOV_SIM_LIVE_H
#define ZOV_SIM_LIVE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_platform.h"

namespace zovsim {

struct LiveRequest {
  int conn = 0;
  int module_d = 0, module_s = 0;
  std::string dev_id, dev_sup_id, client_id, client_sup_id, username;
  std::vector<uint8_t> password;  // the credential slot as it came
  uint16_t req_type = 0, channel = 0, user_level = 0;
  std::string net_ip;  // attribute 101
  uint16_t net_port = 0;
  std::vector<uint8_t> bytes;
};

struct LiveAnswer {
  enum class Kind { accept, refuse, silent };
  Kind kind = Kind::accept;
  uint16_t video_type = 1, sub_type = 0;
  std::string head;          // the video head
  std::string raw;           // when set, the accept attribute's whole data instead
  std::string key;           // when set, a second (password-typed) attribute: key, then one byte
  uint32_t reason = 0;       // refusals
  int data_count = 0;        // data packages after the client's confirmation
  int data_size = 1000;      // bytes of each (first 4: the package number)
  int data_interval_us = 0;  // 0: as fast as the client reads
};

struct LiveCommand {
  int conn = 0;
  uint32_t session = 0;
  bool need_return = false;
  int module_d = 0;
  std::string text;
};

class LiveSim {
 public:
  explicit LiveSim(PlatformSim &sim);
  ~LiveSim();
  LiveSim(const LiveSim &) = delete;
  LiveSim &operator=(const LiveSim &) = delete;

  void set_answer(LiveAnswer a);
  // Replies to device commands on live links; without one, commands are only
  // recorded. A reply goes to the command's session plus session_offset.
  using Responder = std::function<SimAnswer(const LiveCommand &)>;
  void set_responder(Responder r, uint32_t session_offset = 0);

  std::vector<LiveRequest> requests() const;
  std::vector<LiveCommand> commands() const;
  // Links whose client confirmed the accept, in order.
  std::vector<int> confirmed() const;
  // Other packages the client sent on live links (pushes and the like), of
  // one code, as they came.
  std::vector<std::vector<uint8_t>> packages(int code) const;
  // Data packages sent so far by the streams.
  long long streamed() const;
  // Every stream has sent all it was to send.
  bool streams_done() const;

  // Sends an accept now (a silent answer leaves the request waiting for
  // one); it becomes the answer whose stream follows the confirmation.
  bool send_accept(int conn, const LiveAnswer &a);
  static std::vector<uint8_t> accept_package(const LiveAnswer &a);
  // A data package (code 13) with one attribute of these bytes.
  bool send_data(int conn, const std::string &data);
  // A command reply (code 16) for session.
  bool send_reply(int conn, uint32_t session, const std::string &text);
  static std::vector<uint8_t> data_package(const std::string &data, uint8_t attr_type = MP_TYPE_DATA);
  static std::vector<uint8_t> reply_package(uint32_t session, const std::string &text);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zovsim

#endif
