// The TV-wall service (module 134) and the module a login was opened for, as
// the TV-wall commands meet them: replies per command name ("cmd" of the
// JSON text), the TV service's record search with its own session numbers,
// and the buffer transfer (start_send_buf / send_buf / get_ret_buf) whose
// reassembled request is answered by name too.
#ifndef ZOV_SIM_TV_H
#define ZOV_SIM_TV_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim_platform.h"

namespace zovsim {

class TvSim {
 public:
  // Installs the responders of module 134 and of own_module on sim.
  TvSim(PlatformSim &sim, int own_module);

  // The reply (a JSON text, sent with its zero) to commands of that name on
  // the TV service / on the login's own module / behind the transfer. An
  // empty name answers every command not named otherwise. A negative delay
  // keeps the service silent.
  void on_tv(const std::string &cmd, const std::string &reply, int delay_ms = 0);
  void on_own(const std::string &cmd, const std::string &reply, int delay_ms = 0);
  void on_transfer(const std::string &cmd, const std::string &reply);

  // The files the next searches list, each the "param" members of one
  // find_next_file reply other than "result" (JSON text without braces).
  // After the last file a search answers "result" end_result alone.
  void set_files(const std::vector<std::string> &files, int end_result = -1);
  // Sessions the TV service handed out and not closed.
  std::vector<int> open_finds() const;

  struct Transfer {
    int module;
    std::string body;  // the request bytes
  };
  std::vector<Transfer> transfers() const;

 private:
  struct Script {
    std::string reply;
    int delay_ms;
  };
  SimAnswer answer(const std::map<std::string, Script> &table, const std::string &name);
  SimAnswer on_tv_command(const SimCommand &c);
  SimAnswer on_own_command(const SimCommand &c);
  SimAnswer on_transfer_step(const std::string &name, const SimCommand &c);

  mutable std::mutex mu_;
  std::map<std::string, Script> tv_, own_, transfer_;
  std::vector<std::string> files_;
  int end_result_ = -1;
  std::map<int, size_t> finds_;  // session -> next file
  int next_find_ = 100;
  std::vector<Transfer> transfers_;
  // The transfer being received.
  int module_ = 0;
  size_t size_ = 0;
  std::string body_;
  std::string pending_reply_;
};

}  // namespace zovsim

#endif
