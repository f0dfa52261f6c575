// The login timer run fast for the bound a test measures, and the logins it
// requests again meanwhile brought up at the timer's own pace.
//
// A login that is not up is requested anew after ten passes of the timer.
// Ten fast passes are shorter than a busy machine takes to log in, so a
// login made or requested again while the timer runs fast may be requested
// anew time after time and never come up.
#ifndef ZOV_TESTS_LOGIN_PACE_H
#define ZOV_TESTS_LOGIN_PACE_H

#include <initializer_list>
#include <utility>
#include <vector>

#include "client_fixture.h"
#include "client_internal.h"

namespace login_pace {

// The library's own period of the login timer.
constexpr int kOwnPeriod = 1000;

// Puts the timer back to its own pace however a test ends: the next test
// logs in at that pace.
struct PaceBack {
  PaceBack() = default;
  PaceBack(const PaceBack &) = delete;
  PaceBack &operator=(const PaceBack &) = delete;
  ~PaceBack() { client_login_set_timer_period(kOwnPeriod); }
};

using Linking = std::vector<std::pair<handle_qk, size_t>>;

// Each login's count of message 1 (a new request) now, for requested_again.
inline Linking linking(Recorder &rec, std::initializer_list<handle_qk> fds) {
  Linking out;
  for (handle_qk fd : fds) out.emplace_back(fd, rec.count(CLIENT_MSG_LINKING, fd));
  return out;
}

// Waits until each login is up or requested again (message 1 past its count
// in `before`), then puts the timer back to its own pace, which gives the
// new request its ten seconds. False when one was neither within the wait.
inline bool requested_again(Recorder &rec, const Linking &before) {
  bool all = zovsim::PlatformSim::wait_until(
      [&] {
        for (const auto &[fd, n] : before)
          if (rec.count(CLIENT_MSG_LINKING, fd) <= n && client_sdk_is_login(fd, nullptr) != 1) return false;
        return true;
      },
      60000);
  client_login_set_timer_period(kOwnPeriod);
  return all;
}

}  // namespace login_pace

#endif
