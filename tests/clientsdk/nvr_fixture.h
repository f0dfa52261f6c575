// A login on the platform simulator whose services (the NVR service 136, the
// system service 135, the data server 146 and the login module 128) answer
// the way the platform does unless a test scripts them otherwise.
#ifndef ZOV_TESTS_NVR_FIXTURE_H
#define ZOV_TESTS_NVR_FIXTURE_H

#include <string>

#include "clientsdk/client_fixture.h"
#include "sim_nvr.h"

#define WIRE(lit) std::string(lit, sizeof(lit))

class NvrService : public ClientWithPlatform {
 protected:
  void SetUp() override {
    ClientWithPlatform::SetUp();
    for (int m : {int(MODULE_VS), 128, int(MODULE_SYS), int(MODULE_NVR), int(MODULE_IDS)}) svc.serve(m);
  }

  // A login to module (by address), waited for; the fixture logs it out.
  handle_qk log_in_to(int module, const char *id = "nvr-1") {
    handle_qk fd = client_sdk_login2_by_id(id, "user", "secret", id, id, "127.0.0.1", sim.port(), module);
    EXPECT_NE(fd, -1);
    EXPECT_TRUE(logged_in(fd));
    if (login == -1) login = fd;
    return fd;
  }

  // The last command the platform got on a link, as sent (with its zero).
  std::string last_wire() {
    auto cmds = sim.commands();
    return cmds.empty() ? std::string() : cmds.back().text;
  }

  zovsim::NvrSim svc{sim};
};

#endif
