// A login on the platform simulator whose video-server module (1) and login
// module (128) answer device commands the way a device does, unless a test
// scripts them otherwise.
#ifndef ZOV_TESTS_VS_FIXTURE_H
#define ZOV_TESTS_VS_FIXTURE_H

#include <string>

#include "client_vs.h"
#include "clientsdk/client_fixture.h"

// The value of attribute name="..." of a command text.
inline std::string command_name(const std::string &text) {
  size_t at = text.find("name=\"");
  if (at == std::string::npos) return {};
  size_t end = text.find('"', at + 6);
  return text.substr(at + 6, end - at - 6);
}

inline std::string reply_text(const std::string &name, const std::string &result, const std::string &children = "") {
  return "<?xml version=\"1.0\"?>\n<command_return name=\"" + name + "\" result=\"" + result + "\">" + children +
         "</command_return>";
}

class VsDevice : public ClientWithPlatform {
 protected:
  void SetUp() override {
    ClientWithPlatform::SetUp();
    auto ok = [](const zovsim::SimCommand &c) {
      std::string name = command_name(c.text);
      if (name == "set_customer_text_ex") name = "set_customer_text";
      return zovsim::SimAnswer::reply_with(reply_text(
          name, "ok", "<json_data>{}</json_data><serial_no>SN</serial_no><enctype>1</enctype><status>10</status>"));
    };
    sim.set_responder(MODULE_VS, ok);
    sim.set_responder(128, ok);
    log_in_and_wait();
  }
 public:
  // Every command to the video server is answered with this text.
  void answer(const std::string &text, int delay_ms = 0) {
    sim.set_responder(MODULE_VS, [text, delay_ms](const zovsim::SimCommand &) {
      return zovsim::SimAnswer::reply_with(text, delay_ms);
    });
  }
  // Until the simulator has seen n commands.
  bool wait_commands(size_t n) {
    return zovsim::PlatformSim::wait_until([&] { return sim.commands().size() >= n; }, 10000);
  }
};

#endif
