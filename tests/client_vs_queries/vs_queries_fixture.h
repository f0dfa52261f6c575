// A login opened for the video-server module (1) on the platform simulator,
// whose module answers the JSON queries, the buffer transfer and the common
// commands as scripted.
#ifndef ZOV_TESTS_VS_QUERIES_FIXTURE_H
#define ZOV_TESTS_VS_QUERIES_FIXTURE_H

#include <string>

#include "client_vs_queries.h"
#include "clientsdk/client_fixture.h"
#include "sim_tv.h"

#define WIRE(lit) std::string(lit, sizeof(lit))

class VsQueries : public ClientWithPlatform {
 protected:
  void SetUp() override {
    ClientWithPlatform::SetUp();
    login = client_sdk_login2_by_id("vs-1", "", "", "vs-1", "vs-1", "127.0.0.1", sim.port(), MODULE_VS);
    ASSERT_NE(login, -1);
    ASSERT_TRUE(logged_in(login));
  }

 public:
  zovsim::TvSim dev{sim, MODULE_VS};

  // The last command the module received.
  zovsim::SimCommand last() {
    auto c = sim.commands();
    return c.empty() ? zovsim::SimCommand{} : c.back();
  }
  size_t command_count() { return sim.commands().size(); }
};

// Pieces of a tab-led text, each behind the lead-in.
inline std::string led(const std::string &lead, std::initializer_list<const char *> pieces) {
  std::string s;
  for (const char *p : pieces) s += lead + p;
  return s + '\0';
}

#endif
