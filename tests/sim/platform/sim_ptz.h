// The camera side of PTZ control: command packages that reach the platform
// on a live video's link (or on a login, through a PlatformSim responder)
// are recorded with their module, session, reply flag and bytes, and
// answered with a status letter (or any text) chosen per command name.
//
// A command is answered whenever it carries a session, with or without its
// reply flag: the PTZ lock and unlock go without the flag, and yet the
// client's PTZ timer waits for their answer under the session they carry.
#ifndef ZOV_SIM_PTZ_H
#define ZOV_SIM_PTZ_H

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim_platform.h"

struct MpPackage;

namespace zovsim {

// A command as it came, with the device id its route names.
struct PtzCommand : SimCommand {
  std::string dev_id;
};

class PtzSim {
 public:
  using Send = std::function<void(const std::vector<uint8_t> &bytes)>;

  // The answer to commands named name (the command element's name
  // attribute); without one a command gets "A". stay_silent() leaves it
  // unanswered.
  void set_answer(const std::string &name, SimAnswer answer);
  // Every command gets this answer, unless its name has one of its own.
  void set_default_answer(SimAnswer answer);

  // A package on a link the caller serves: true when it was a command
  // (code 15), recorded and, when it carries a session, answered through
  // send (late answers from a thread of their own).
  bool on_package(int conn, MpPackage &pkg, const Send &send);
  // The same responder for a PlatformSim login module.
  SimAnswer respond(const SimCommand &cmd);

  // Takes the links of resource requests to module_d on sim (live videos
  // ask module 1) and serves their commands here. The links taken, in
  // order, through links().
  void serve_links(PlatformSim &sim, int module_d);
  std::vector<int> links() const;

  std::vector<PtzCommand> commands() const;
  // Until n commands came (up to ms).
  bool wait_commands(size_t n, int ms = 10000) const;

  // A full command reply (code 16) to session from module_s, in one piece.
  static std::vector<uint8_t> reply_package(uint32_t session, int module_s, const std::string &text);
  // The name attribute of an XML command text.
  static std::string command_name(const std::string &text);

 private:
  SimAnswer answer_for(const PtzCommand &cmd);
  mutable std::mutex mu_;
  std::map<std::string, SimAnswer> answers_;
  SimAnswer default_ = SimAnswer::reply_with("A");
  std::vector<PtzCommand> cmds_;
  std::vector<int> links_;
};

}  // namespace zovsim

#endif
