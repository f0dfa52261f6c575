// zovsim_platform [--port N] [--mode accept|refuse|silent] [--password USER:PASSWORD]
//                 [--delay MS] [--reply-code 16|18] [--media]
// Prints "port N" once it listens and runs until its standard input closes.
// --media adds a video server's live video, recording search and downloads
// (sim_media_site.h).
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "sim_media_site.h"
#include "sim_platform.h"

int main(int argc, char **argv) {
  zovsim::PlatformSim sim;
  int port = 0;
  bool media = false;
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--media") {
      media = true;
      i--;
      continue;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "%s needs a value\n", k.c_str());
      return 2;
    }
    std::string v = argv[i + 1];
    if (k == "--port") {
      port = atoi(v.c_str());
    } else if (k == "--mode") {
      sim.set_login_mode(v == "refuse"   ? zovsim::PlatformSim::LoginMode::refuse
                         : v == "silent" ? zovsim::PlatformSim::LoginMode::silent
                                         : zovsim::PlatformSim::LoginMode::accept);
    } else if (k == "--password") {
      size_t colon = v.find(':');
      if (colon == std::string::npos) {
        fprintf(stderr, "--password USER:PASSWORD\n");
        return 2;
      }
      sim.set_password(v.substr(0, colon), v.substr(colon + 1));
    } else if (k == "--delay") {
      sim.set_reply_delay_ms(atoi(v.c_str()));
    } else if (k == "--reply-code") {
      sim.set_reply_code(atoi(v.c_str()));
    } else {
      fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  std::unique_ptr<zovsim::MediaSite> site;
  if (media) site = std::make_unique<zovsim::MediaSite>(sim);
  if (!sim.start(port)) {
    fprintf(stderr, "cannot listen on port %d\n", port);
    return 1;
  }
  printf("port %d\n", sim.port());
  fflush(stdout);
  char buf[256];
  for (;;) {
    pollfd in{0, POLLIN, 0};
    int n = poll(&in, 1, 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n > 0 && read(0, buf, sizeof buf) <= 0) break;
    if (site) site->tick();
  }
  sim.stop();
  return 0;
}
