// A client of the video platform in one file: log in, watch a channel live
// through a player library for a few seconds, search the channel's
// recordings, download the first one, log out; each step is printed with
// its result. It uses the library's public headers only.
//
//   client_example --port N [--ip 127.0.0.1] [--player PATH] [--channel N]
//                  [--seconds S] [--save FILE]
//
// The download goes to FILE, which must not be there yet (the library would
// resume it); by default to a file in a folder of its own under $TMPDIR (or
// /tmp), removed at the end. Tried against the platform simulator, which
// plays a video server when started with --media (see "The client library"
// in the README); --player names the player library for the live video
// (<prefix>/lib/libtestplayer_full.so stands in for a real one). Exit code 0
// when every step succeeded.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "client_download.h"
#include "client_realplay_api.h"
#include "clientsdk.h"
#include "net_findfile.h"

namespace {

// Player type of the simulator's live streams: the slot the player library
// is loaded into.
constexpr int kPlayerType = 5;
// The live-video message that tells the platform took the request.
constexpr int kLiveAccepted = 7;
// The download message that tells the platform took the request.
constexpr int kDownloadAccepted = 15;

const char *const kUser = "user";
const char *const kPassword = "password";
const char *const kClientId = "example-client";
const char *const kPlatformId = "sim-platform";
const char *const kDeviceId = "sim-dev";

struct Options {
  std::string ip = "127.0.0.1";
  int port = 0;
  std::string player;
  int channel = 1;
  int seconds = 3;
  std::string save;  // empty: a file of our own, removed at the end
};

// Messages by handle, as the library delivered them.
std::mutex s_mu;
std::set<std::pair<handle_qk, int>> s_messages;
std::atomic<long long> s_live_packages{0}, s_live_bytes{0};

int on_message(handle_qk fd, int msg, void *, int, intptr_t) {
  std::lock_guard<std::mutex> g(s_mu);
  s_messages.insert({fd, msg});
  return 1;
}

bool got(handle_qk fd, int msg) {
  std::lock_guard<std::mutex> g(s_mu);
  return s_messages.count({fd, msg}) > 0;
}

// Type 1 is the video head, 2 stream data.
int on_live_data(handle_qk, int type, const void *, int len, intptr_t) {
  if (type == 2) {
    s_live_packages++;
    s_live_bytes += len;
  }
  return 1;
}

bool wait_for(const std::function<bool()> &done, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int s_step = 0;
int s_failed = 0;

// One printed line per step: what, its result, and on the failure of a
// library call the error code it left.
bool report(bool ok, const std::string &what, long long result, const std::string &detail = "") {
  s_step++;
  if (ok)
    printf("[%d] %-32s ok     result %lld%s%s\n", s_step, what.c_str(), result, detail.empty() ? "" : "  ",
           detail.c_str());
  else
    printf("[%d] %-32s FAILED result %lld, error code 0x%08x%s%s\n", s_step, what.c_str(), result,
           static_cast<unsigned>(client_sdk_get_last_error()), detail.empty() ? "" : "  ", detail.c_str());
  fflush(stdout);
  if (!ok) s_failed++;
  return ok;
}

// A step that is no library call (a wait of ours, a check of what came): the
// thread's error code would belong to some earlier call, so it is not shown.
bool report_own(bool ok, const std::string &what, const std::string &detail) {
  s_step++;
  printf("[%d] %-32s %s %s\n", s_step, what.c_str(), ok ? "ok    " : "FAILED", detail.c_str());
  fflush(stdout);
  if (!ok) s_failed++;
  return ok;
}

std::string waited(bool ok, int ms) {
  return ok ? "in time" : "nothing within " + std::to_string(ms) + " ms";
}

std::string time_text(const vod_time &t) {
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

bool parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string k = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (k == "--ip")
      o->ip = v;
    else if (k == "--port")
      o->port = atoi(v.c_str());
    else if (k == "--player")
      o->player = v;
    else if (k == "--channel")
      o->channel = atoi(v.c_str());
    else if (k == "--seconds")
      o->seconds = atoi(v.c_str());
    else if (k == "--save")
      o->save = v;
    else
      return false;
  }
  return o->port > 0 && o->port < 65536 && o->seconds >= 0;
}

void live_video(const Options &o) {
  if (!o.player.empty())
    report(client_player_set_lib(kPlayerType, o.player.c_str()) == 1, "load the player library", kPlayerType, o.player);
  // is_decode 1: the library makes a player for the stream itself.
  client_realplay_info info{o.channel, 0, 0};
  handle_qk live = client_sdk_realplay6_ex(kDeviceId, kUser, kPassword, kClientId, kPlatformId, o.ip.c_str(),
                                           static_cast<uint16_t>(o.port), &info, on_live_data, 0, 0, 1, MODULE_VS, 0);
  if (!report(live != -1, "start live video", live, "channel " + std::to_string(o.channel))) return;
  bool accepted = wait_for([&] { return got(live, kLiveAccepted); }, 10000);
  report_own(accepted, "live video accepted", waited(accepted, 10000));
  if (accepted) {
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    long long packages = s_live_packages;
    report_own(packages > 0, "live video received",
               std::to_string(packages) + " packages, " + std::to_string(s_live_bytes.load()) + " bytes in " +
                   std::to_string(o.seconds) + " s");
  }
  report(client_sdk_stop_realplay(live) == 1, "stop live video", 1);
}

// The recordings of the channel on one day; the first one found, if any.
bool search(handle_qk login, const Options &o, file_info *first) {
  vod_time start{2026, 1, 1, 0, 0, 0}, stop{2026, 1, 1, 23, 59, 59};
  handle_qk find = client_sdk_find_file(login, o.channel, 0, &start, &stop, "");
  if (!report(find != -1, "start a recording search", find, time_text(start) + " to " + time_text(stop))) return false;
  int found = 0;
  for (;;) {
    file_info f{};
    int r = client_sdk_find_next_file(find, &f);
    if (r == 2) {  // still searching
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (r != 1) {
      report(r == 0, "end of the search", r, std::to_string(found) + " recordings");
      break;
    }
    if (found++ == 0) *first = f;
    report(true, "recording found", r,
           std::string(f.filename) + ", " + time_text(f.start_time) + " to " + time_text(f.end_time) + ", " +
               std::to_string(f.size) + " bytes");
  }
  report(client_sdk_find_close(find) == 1, "close the search", 1);
  return found > 0;
}

// The save file: the caller's, which must not be there yet, or one in a
// folder of our own; "" when there is none to use.
std::string save_path(const Options &o, std::string *own_dir) {
  struct stat st {};
  if (!o.save.empty()) {
    if (stat(o.save.c_str(), &st) == 0) {
      report_own(false, "choose the save file", o.save + " is there already (a download would resume it)");
      return "";
    }
    return o.save;
  }
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/client_example.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    report_own(false, "choose the save file", "cannot make a folder like " + dir);
    return "";
  }
  *own_dir = dir;
  return dir + "/recording.dat";
}

void download(const Options &o, const file_info &f) {
  std::string own_dir;
  std::string save = save_path(o, &own_dir);
  if (save.empty()) return;
  handle_qk fd = client_sdk_download3_by_file_ex(kDeviceId, kUser, kPassword, kClientId, kPlatformId, &f, save.c_str(),
                                                 MODULE_VOD, o.ip.c_str(), static_cast<uint16_t>(o.port), 0);
  if (report(fd != -1, "start a download", fd, std::string(f.filename) + " into " + save)) {
    bool accepted = wait_for([&] { return got(fd, kDownloadAccepted); }, 10000);
    report_own(accepted, "download accepted", waited(accepted, 10000));
    if (accepted) {
      bool done = wait_for([&] { return client_sdk_get_download_pos(fd) == 100; }, 30000);
      int64_t size = client_sdk_get_download_filesize_ex(fd);
      report_own(done, "download complete",
                 std::to_string(size) + " bytes, " + std::to_string(client_sdk_get_download_pos(fd)) + "%" +
                     (done ? "" : ", " + waited(false, 30000)));
    }
    report(client_sdk_stop_download(fd) == 1, "stop the download", 1);
    struct stat st {};
    bool saved = stat(save.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(f.size);
    report_own(saved, "save file holds the recording",
               std::to_string(st.st_size) + " of " + std::to_string(f.size) + " bytes");
  }
  if (!own_dir.empty()) {
    unlink(save.c_str());
    rmdir(own_dir.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "usage: %s --port N [--ip 127.0.0.1] [--player PATH] [--channel N] [--seconds S] [--save FILE]\n",
            argv[0]);
    return 2;
  }
  if (!report(client_sdk_startup() == 1, "start the library", 1)) return 1;
  client_sdk_set_mess_callback(on_message, 0);

  // The device's video server, reached through the platform at ip:port.
  handle_qk login =
      client_sdk_login2_by_id(kDeviceId, kUser, kPassword, kClientId, kPlatformId, o.ip.c_str(), o.port, MODULE_VS);
  if (report(login != -1, "log in", login, o.ip + ":" + std::to_string(o.port))) {
    bool in = wait_for([&] { return client_sdk_is_login(login, nullptr) == 1; }, 10000);
    if (report_own(in, "platform answered the login", waited(in, 10000))) {
      live_video(o);
      file_info first{};
      if (search(login, o, &first)) download(o, first);
    }
    report(client_sdk_logout(login) == 1, "log out", 1);
  }
  client_sdk_cleanup();
  printf("%s: %d steps, %d failed\n", s_failed ? "FAILED" : "done", s_step, s_failed);
  return s_failed ? 1 : 0;
}
