// The platform's playback server, attached to a PlatformSim: it takes the
// resource requests of playbacks (0x8001) with every attribute they carry,
// accepts them with a media head and the hard-play figures (and the optional
// file-size and information attributes), refuses or ignores them, sends data
// packages by sub byte, records the client's accept answers, its flow
// reports and the commands on the link, and answers those commands through
// a responder.
#ifndef ZOV_SIM_PLAYBACK_H
#define ZOV_SIM_PLAYBACK_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_platform.h"

namespace zovsim {

struct SimAttr {
  int type = 0;
  int sub = 0;
  int len = 0;  // the whole attribute, head included
  std::string data;
};

struct PlaybackLink {
  int conn = 0;
  int module_d = 0;
  int module_s = 0;
  int req_type = 0;
  int channel = 0;
  int user_level = 0;
  std::string dev_id, dev_sup_id;  // route fields 0 and 1
  std::vector<uint8_t> request;    // the package as it came
  std::vector<uint8_t> param;      // the mp_info bytes
  std::vector<SimAttr> attrs;      // the attributes after the fixed five
  int answers = 0;                 // accept answers (code 10 to the module)
  std::vector<uint32_t> flow;      // counts of the flow reports, in order
  std::vector<SimCommand> commands;
};

// What an accept carries. attrs_extra are sent as attributes 2 and 3 as
// given (type, data); an empty data makes an attribute of length 4.
struct PlaybackAccept {
  uint16_t video_type = 11;
  uint16_t sub_type = 0;
  std::string head = std::string(40, 'H');
  uint32_t total_frames = 250;
  uint32_t total_time = 10;
  uint32_t begin_time = 1700000000;
  std::vector<std::pair<uint8_t, std::string>> extra;
};

class PlaybackSim {
 public:
  enum class Answer { accept, refuse, silent };
  using Responder = std::function<SimAnswer(const SimCommand &)>;

  explicit PlaybackSim(PlatformSim &sim);
  ~PlaybackSim();
  PlaybackSim(const PlaybackSim &) = delete;
  PlaybackSim &operator=(const PlaybackSim &) = delete;

  // What a new request gets (default: accept with the default record).
  void set_answer(Answer a);
  void set_accept(const PlaybackAccept &a);
  void set_refusal_code(uint32_t code);
  // Commands on playback links go here; without one a command that wants a
  // reply is answered with its own text.
  void set_responder(Responder r);

  bool send_accept(int conn, const PlaybackAccept &a);
  // A data package (code 13): attribute 0 of type 8 with the sub byte and
  // payload, then data attributes with the bytes given.
  bool send_data(int conn, uint8_t sub, const std::string &payload, const std::vector<std::string> &more = {});
  // Any package: code and data attributes.
  bool send_package(int conn, uint8_t code, const std::vector<std::string> &attrs);
  bool send_refusal(int conn, uint32_t code);
  void drop(int conn);

  std::vector<PlaybackLink> links() const;
  int count() const;
  // The newest link, or an empty record.
  PlaybackLink last() const;
  PlaybackLink link(int conn) const;

  struct Impl;

 private:
  PlatformSim &sim_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zovsim

#endif
