// A login (module 128) on the platform simulator whose TV-wall service and
// login module answer the TV commands, unless a test scripts them otherwise.
#ifndef ZOV_TESTS_TV_FIXTURE_H
#define ZOV_TESTS_TV_FIXTURE_H

#include <json-c/json.h>

#include <string>
#include <vector>

#include "client_tv.h"
#include "clientsdk/client_fixture.h"
#include "sim_tv.h"

// The bytes on the wire: the text and its terminating zero.
#define WIRE(lit) std::string(lit, sizeof(lit))

// A json-c text in json-c's plain form, keys in the order sent; "" when it
// is not JSON.
inline std::string plain(const std::string &text) {
  json_object *jso = json_tokener_parse(text.c_str());
  if (jso == nullptr) return "";
  std::string s = json_object_to_json_string_ext(jso, JSON_C_TO_STRING_PLAIN);
  json_object_put(jso);
  return s;
}

class TvWall : public ClientWithPlatform {
 protected:
  void SetUp() override {
    ClientWithPlatform::SetUp();
    log_in_and_wait();
  }
 public:
  zovsim::TvSim tv{sim, 128};

  size_t command_count() { return sim.commands().size(); }
  // Until the simulator has seen n commands in all.
  bool wait_commands(size_t n) {
    return zovsim::PlatformSim::wait_until([&] { return sim.commands().size() >= n; }, 10000);
  }
  // The commands whose text names cmd.
  std::vector<zovsim::SimCommand> sent(const std::string &cmd) {
    std::vector<zovsim::SimCommand> out;
    std::string key = "\"cmd\":\"" + cmd + "\"";
    std::string spaced = "\"cmd\": \"" + cmd + "\"";
    for (auto &c : sim.commands())
      if (c.text.find(key) != std::string::npos || c.text.find(spaced) != std::string::npos) out.push_back(c);
    return out;
  }
};

#endif
