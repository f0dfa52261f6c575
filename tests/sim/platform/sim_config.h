// A video server's configuration and statistics commands (module 1): the
// "config" command answered from scripted items and results, and the
// statistics search with device sessions that answer from a script of
// "ok", "end", "searching", "null" or a code, or stay silent.
//
// An empty text counts as a config command of type 0.
//
// Install with PlatformSim::set_responder(1, sim.responder()); commands it
// does not know go to the fallback responder when one is given.
#ifndef ZOV_SIM_CONFIG_H
#define ZOV_SIM_CONFIG_H

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim_platform.h"
#include "sim_records.h"

namespace zovsim {

// One config answer: function, command_type, result and the item, hex.
std::string config_answer(const std::string &function, const std::string &command_type, const std::string &result,
                          const std::string *item);

struct SimStatistic {
  uint32_t ch = 0, push = 0, pop = 0;
  SimTime time;
};

// One find_next_statistics answer; silent: no answer at all.
struct SimStatisticsStep {
  std::string result;
  SimStatistic record;
  bool with_record = false;
  bool silent = false;
};

class DeviceConfigSim {
 public:
  explicit DeviceConfigSim(PlatformSim::Responder fallback = nullptr) : fallback_(std::move(fallback)) {}

  PlatformSim::Responder responder();

  // A read of this type answers with the item (default: no out_buffer).
  void set_item(int type, const std::string &bytes);
  // The answer's result (default "ok"), command_type text (default the
  // type asked) and function (default get_dvr_config for reads and for
  // 90001, else set_dvr_config).
  void set_result(int type, const std::string &result);
  void set_answer_type(int type, const std::string &command_type);
  void set_answer_function(int type, const std::string &function);
  // The whole answer, as it stands.
  void set_raw(int type, const std::string &text);

  // Statistics: find_statistics answers this result and the next session
  // number (from 500); find_next_statistics takes the next step (a "null"
  // answer once the script is used up).
  void set_open_result(const std::string &result);
  void script(std::initializer_list<SimStatisticsStep> steps);
  static SimStatisticsStep record(const std::string &result, uint32_t ch, uint32_t push, uint32_t pop,
                                  SimTime t = {2026, 5, 6, 7, 8, 9});
  static SimStatisticsStep plain(const std::string &result);
  static SimStatisticsStep silence();

  // The commands seen, by the root's name attribute.
  std::vector<SimCommand> seen(const std::string &name) const;
  // The config texts seen for a type (each with its terminating zero).
  std::vector<std::string> config_texts(int type) const;

 private:
  SimAnswer answer(const SimCommand &c);
  SimAnswer config(const SimCommand &c, const std::map<std::string, std::string> &f);
  SimAnswer statistics(const std::string &name, const SimCommand &c);

  PlatformSim::Responder fallback_;
  mutable std::mutex mu_;
  std::map<int, std::string> items_, results_, answer_types_, functions_, raws_;
  std::string open_result_ = "ok";
  int next_session_ = 500;
  std::deque<SimStatisticsStep> steps_;
  std::vector<std::pair<std::string, SimCommand>> seen_;
};

}  // namespace zovsim

#endif
