// The platform services behind the NVR, analysis and network-build commands:
// the NVR service (136), the analysis and data servers, the system service
// (135) with its file store, on any modules a test names. It speaks the
// chunked buffer transfer (start_send_buf, send_buf, get_ret_buf: the
// request is answered as a command of the module it names) and the file
// transfer (start_send_file, send_file, stop_send_file: the file is kept by
// name), answers every command by its "cmd" with a default or scripted
// reply, keeps the position of each data-server search per link, answers
// the configuration items 20012 and 20013 of a video server, and records
// the resource requests (module, request type) it sees.
#ifndef ZOV_SIM_NVR_H
#define ZOV_SIM_NVR_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim_platform.h"

namespace zovsim {

struct SimLoginRequest {
  int conn = 0;
  int module_d = 0;
  int req_type = 0;
};

// One command as the service read it: a command on a link, or the request
// of a buffer transfer (transferred true, module_d the module it names).
struct SimServiceCommand {
  int conn = 0;
  int module_d = 0;
  bool transferred = false;
  std::string name;  // "cmd"; "config" for a configuration item
  std::string text;  // the command text without its zero
};

class NvrSim {
 public:
  explicit NvrSim(PlatformSim &sim);

  // Answers the commands sent to this module.
  void serve(int module_d);
  // Replies to commands named cmd (on a link or transferred) with text
  // instead of the default; the text goes out as it stands.
  void set_reply(const std::string &cmd, const std::string &text);
  // Commands named cmd get no answer.
  void set_silent(const std::string &cmd);
  // Commands named cmd are answered this late.
  void set_delay(const std::string &cmd, int ms);
  // The send_file of this index is answered with "ret" 1.
  void fail_send_file(int idx);
  // The results of every data-server search: JSON values, one per position
  // (a value that is no object stands for a position without a result).
  void set_ids_results(std::vector<std::string> results);

  std::vector<SimServiceCommand> commands() const;
  std::vector<SimServiceCommand> commands(const std::string &name) const;
  std::vector<SimLoginRequest> login_requests() const;
  // Files completed by stop_send_file, by name.
  std::map<std::string, std::string> files() const;
  // File-transfer commands seen, in order ("start_send_file", "send_file",
  // "stop_send_file").
  std::vector<std::string> file_steps() const;

  struct State;

 private:
  PlatformSim &sim_;
  std::shared_ptr<State> st_;
};

}  // namespace zovsim

#endif
