// A login on the platform simulator whose video-server module (1) and login
// module (128) answer PTZ commands the way a camera does, and a recorder of
// the messages that reach the library-wide callbacks.
#ifndef ZOV_TESTS_PTZ_FIXTURE_H
#define ZOV_TESTS_PTZ_FIXTURE_H

#include <string.h>

#include <string>

#include "client_ptz.h"
#include "client_realplay.h"
#include "clientsdk/client_fixture.h"
#include "ptz_internal.h"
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

// Reports and frees whatever PTZ sessions an earlier test left pending, so
// that the next one starts with an empty list.
inline void drain_ptz_sessions() {
  client_ptz_set_timer_period(3600 * 1000);
  for (int i = 0; i < 11 && client_ptz_pending_count() > 0; i++) client_ptz_on_timer(nullptr);
  client_ptz_set_timer_period(1000);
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
    for (handle_qk fd : lives_) {
      netreal *r = client_realplay_from_fd(fd);
      if (r == nullptr) continue;
      client_realplay_close(r, 0);
      client_obj_release(r);
    }
    drain_ptz_sessions();
    ClientWithPlatform::TearDown();
  }

  // A live video of dev_id on its own link to the camera simulator, as a
  // live request leaves it once the platform took it: the record with its
  // addressing, the link and the status OK.
  handle_qk open_live(const char *dev_id) {
    if (!serving_) {
      cam.serve_links(sim, MODULE_VS);
      serving_ = true;
    }
    size_t links = cam.links().size();
    netreal *r = client_realplay_new();
    snprintf(r->ri.dev_id, sizeof r->ri.dev_id, "%s", dev_id);
    snprintf(r->ri.ip, sizeof r->ri.ip, "127.0.0.1");
    r->ri.port = uint16_t(sim.port());
    uint8_t buf[1024];
    MpPackage pkg;
    EXPECT_TRUE(mp_build_package_req_res(buf, sizeof buf, MODULE_VS, MODULE_CLIENT_SDK, dev_id, "", client_local_id(),
                                         client_local_id(), "", "", 1, 0, nullptr, 0, &pkg));
    os_main_lock();
    mslink_t *link = ms_request_res_by_addr("127.0.0.1", uint16_t(sim.port()), &pkg, 0);
    r->mslink = link;
    if (link != nullptr) mslink_set_udata(link, reinterpret_cast<void *>(r->handle));
    r->head.status = CLIENT_NET_STATUS_OK;
    os_main_unlock();
    handle_qk fd = r->head.fd;
    client_obj_release(r);
    lives_.push_back(fd);
    EXPECT_NE(link, nullptr);
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return cam.links().size() > links; }, 10000));
    return fd;
  }
  int live_conn() { return cam.links().back(); }
  // A live video whose request has no link (yet).
  handle_qk bare_live() {
    netreal *r = client_realplay_new();
    handle_qk fd = r->head.fd;
    client_obj_release(r);
    lives_.push_back(fd);
    return fd;
  }
  // Stops a live video as its stop export does.
  void stop_live(handle_qk fd) {
    netreal *r = client_realplay_from_fd(fd);
    ASSERT_NE(r, nullptr);
    client_realplay_close(r, 0);
    client_obj_release(r);
  }

  zovsim::PtzSim cam;

 private:
  bool serving_ = false;
  std::vector<handle_qk> lives_;
};

#endif
