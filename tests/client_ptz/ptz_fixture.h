// A login on the platform simulator whose video-server module (1) and login
// module (128) answer PTZ commands the way a camera does, and a recorder of
// the messages that reach the library-wide callbacks.
#ifndef ZOV_TESTS_PTZ_FIXTURE_H
#define ZOV_TESTS_PTZ_FIXTURE_H

#include <string>

#include "client_ptz.h"
#include "clientsdk/client_fixture.h"
#include "sim_ptz.h"

// The bytes on the wire: the text and its terminating zero.
#define WIRE(lit) std::string(lit, sizeof(lit))

inline std::string ptz_reply(const std::string &name, const std::string &result, const std::string &children = "") {
  return "<?xml version=\"1.0\"?>\n<command_return name=\"" + name + "\" result=\"" + result + "\">" + children +
         "</command_return>";
}

// Every message the PTZ tests' library-wide callback got, in order. The
// library keeps one user value per function, so this function is the PTZ
// tests' own.
class PtzMessages {
 public:
  static int callback(handle_qk fd, int msg, void *data, int len, intptr_t usr) {
    PtzMessages *r = reinterpret_cast<PtzMessages *>(usr);
    std::lock_guard<std::mutex> g(r->mu_);
    std::string bytes;
    if (data != nullptr && len > 0) bytes.assign(static_cast<const char *>(data), size_t(len));
    r->all_.push_back({fd, msg, bytes, len, usr});
    return 1;
  }
  std::vector<Message> all() {
    std::lock_guard<std::mutex> g(mu_);
    return all_;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu_);
    return all_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Message> all_;
};

inline PtzMessages &wide_recorder() {
  static PtzMessages *r = new PtzMessages;
  return *r;
}
inline void listen_wide() {
  client_sdk_set_mess_callback(PtzMessages::callback, reinterpret_cast<intptr_t>(&wide_recorder()));
}

class PtzLogin : public ClientWithPlatform {
 protected:
  void SetUp() override {
    ClientWithPlatform::SetUp();
    listen_wide();
    auto respond = [this](const zovsim::SimCommand &c) { return cam.respond(c); };
    sim.set_responder(MODULE_VS, respond);
    sim.set_responder(128, respond);
    for (const char *name : {"get_ptz_pos", "set_ptz_pos", "get_camera_max_zoom"})
      cam.set_answer(name, zovsim::SimAnswer::reply_with(ptz_reply(name, "ok")));
    log_in_and_wait();
  }
  void TearDown() override {
    client_sdk_set_conn_time(10000);
    ClientWithPlatform::TearDown();
  }

  zovsim::PtzSim cam;
};

#endif
