// A login whose device answers the config and statistics commands from a
// script (tests/sim/platform/sim_config.h), and the config texts written
// out line by line.
#ifndef ZOV_TESTS_VS_CONFIG_FIXTURE_H
#define ZOV_TESTS_VS_CONFIG_FIXTURE_H

#include <initializer_list>
#include <string>
#include <vector>

#include "client_vs_config.h"
#include "sim_config.h"
#include "sim_records.h"
#include "vs_fixture.h"

// n tabs and m spaces.
inline std::string ld(int tabs, int spaces = 0) {
  return std::string(size_t(tabs), '\t') + std::string(size_t(spaces), ' ');
}

inline std::string el(const std::string &tag, const std::string &value) {
  return "<" + tag + ">" + value + "</" + tag + ">";
}
inline std::string el(const std::string &tag, long long value) {
  return el(tag, std::to_string(value));
}

// The wire bytes of a config command: declaration, command, function and
// command_type lines, the elements, the closing tag, each behind its lead
// (one lead for every line, or one per line), and the terminating zero.
inline std::string config_wire(const std::vector<std::string> &leads, const std::string &function, int type,
                               const std::vector<std::string> &elements) {
  std::vector<std::string> lines = {"<?xml version=\"1.0\"?>", "<command name=\"config\">", el("function", function),
                                    el("command_type", type)};
  lines.insert(lines.end(), elements.begin(), elements.end());
  lines.push_back("</command>");
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += leads.size() == 1 ? leads[0] : (i < leads.size() ? leads[i] : "<missing lead>");
    out += lines[i];
  }
  return out + std::string(1, '\0');
}

class VsConfig : public VsDevice {
 protected:
  void SetUp() override {
    VsDevice::SetUp();
    // The config exchange goes to the login's own module, the statistics
    // search to the video-server module.
    sim.set_responder(128, dev.responder());
    sim.set_responder(MODULE_VS, dev.responder());
  }

 public:
  // The last config text the device received.
  std::string last_config() {
    auto all = dev.seen("config");
    return all.empty() ? std::string("<none>") : all.back().text;
  }
  size_t configs_seen() { return dev.seen("config").size(); }

  zovsim::DeviceConfigSim dev;
};

#endif
