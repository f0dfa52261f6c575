// Probing the window system before Qt is started: Qt's own platform
// plugins end the process (abort) when the display they are given cannot be
// reached, which a stale DISPLAY in a service unit or after a remote session
// makes common.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "host.h"

namespace {

std::string env(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}

bool x_answers(const std::string &display) {
  xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
  bool ok = c != nullptr && xcb_connection_has_error(c) == 0;
  if (c != nullptr) xcb_disconnect(c);
  return ok;
}

bool wayland_answers(const std::string &display) {
  std::string path = display;
  if (path.empty() || path[0] != '/') {
    std::string dir = env("XDG_RUNTIME_DIR");
    if (dir.empty()) return false;
    path = dir + "/" + (display.empty() ? "wayland-0" : display);
  }
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Runs a probe on a thread of its own; one that hangs (a display on a host
// that drops packets) is given up after timeout_ms and left to finish alone.
bool within(int timeout_ms, bool (*probe)(const std::string &), const std::string &display) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  std::thread([done, probe, display] { done->set_value(probe(display)); }).detach();
  if (result.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) return false;
  return result.get();
}

}  // namespace

bool host_display_reachable(std::string *why, int timeout_ms) {
  std::string platform = env("QT_QPA_PLATFORM");
  std::string x = env("DISPLAY"), wl = env("WAYLAND_DISPLAY");
  bool want_x = platform.empty() || platform.rfind("xcb", 0) == 0;
  bool want_wl = platform.empty() || platform.rfind("wayland", 0) == 0;
  if (want_x && !x.empty() && within(timeout_ms, x_answers, x)) {
    if (platform.empty()) setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
  }
  if (want_wl && !wl.empty() && within(timeout_ms, wayland_answers, wl)) {
    if (platform.empty()) setenv("QT_QPA_PLATFORM", "wayland", 1);
    return true;
  }
  if (!want_x && !want_wl) return true;  // another platform: Qt's to judge
  std::string names;
  if (want_x) names += x.empty() ? "no DISPLAY" : "DISPLAY " + x + " cannot be reached";
  if (want_wl) {
    if (!names.empty()) names += ", ";
    names += wl.empty() ? "no WAYLAND_DISPLAY" : "WAYLAND_DISPLAY " + wl + " cannot be reached";
  }
  if (why) *why = names;
  return false;
}
