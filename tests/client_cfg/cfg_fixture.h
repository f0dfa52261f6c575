// A login (module 128) on the platform simulator with its configuration
// side attached: transfers, services, host commands and the VOD service.
#ifndef ZOV_TESTS_CFG_FIXTURE_H
#define ZOV_TESTS_CFG_FIXTURE_H

#include <string>
#include <vector>

#include "cfg_internal.h"
#include "client_batch.h"
#include "client_cfg.h"
#include "client_internal.h"
#include "clientsdk/client_fixture.h"
#include "clientsdk/login_pace.h"
#include "sim_cfg.h"

constexpr int k_untouched = 0x5A5A;  // error code planted before a call

class CfgPlatform : public ClientWithPlatform {
 protected:
  void SetUp() override {
    client_login_set_timer_period(login_pace::kOwnPeriod);
    ClientWithPlatform::SetUp();
    log_in_and_wait();
  }
  void TearDown() override {
    cfg_set_transfer_limits(0, 0);
    ClientWithPlatform::TearDown();
    client_login_set_timer_period(login_pace::kOwnPeriod);
  }

  // The commands the login's module got, as they came.
  std::vector<zovsim::SimCommand> login_commands() {
    std::vector<zovsim::SimCommand> out;
    for (auto &c : sim.commands())
      if (c.module_d == 128) out.push_back(c);
    return out;
  }
  // Their JSON texts (before the zero).
  std::vector<std::string> login_texts() {
    std::vector<std::string> out;
    for (auto &c : login_commands()) out.push_back(zovsim::cfg_split(c.text).text);
    return out;
  }
  // The last whole request a service got through the buffer transfer.
  zovsim::CfgTransfer last_transfer() {
    auto all = cfg.transfers();
    return all.empty() ? zovsim::CfgTransfer{} : all.back();
  }

  zovsim::CfgSim cfg{sim, 128};
};

inline std::string z(const std::string &json, const std::string &payload = {}) {
  std::string out = json;
  out.push_back('\0');
  return out + payload;
}

inline std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + size_t(seed) * 7 + i / 251) & 0xff);
  return s;
}

#endif
