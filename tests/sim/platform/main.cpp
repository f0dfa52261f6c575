// zovsim_platform [--port N] [--mode accept|refuse|silent] [--password USER:PASSWORD]
//                 [--delay MS] [--reply-code 16|18] [--media]
// Prints "port N" once it listens and runs until its standard input closes
// (a pipe, or Ctrl+D on the terminal it runs in the foreground of), or until
// SIGINT or SIGTERM. An input that never closes is not read: /dev/null, a
// file or no input at all, as a program started in the background gets.
// --media adds a video server's live video, recording search, downloads,
// playback and PTZ positions (sim_media_site.h).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "sim_media_site.h"
#include "sim_platform.h"

namespace {

volatile sig_atomic_t s_stop = 0;

void on_stop_signal(int) {
  s_stop = 1;
}

enum class Input { pipe, terminal, none };

// Reading /dev/null gives an end at once; a terminal is read only while the
// program is in its foreground group (a background read would stop it).
// Called first: with no input at all, /dev/null takes descriptor 0, so that
// no socket opened later lands there and is taken for the input.
Input input_kind() {
  struct stat st {};
  if (fstat(0, &st) != 0) {
    int null = open("/dev/null", O_RDONLY);  // the lowest free descriptor: 0
    if (null > 0) close(null);
    return Input::none;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return Input::pipe;
  if (isatty(0)) return Input::terminal;
  return Input::none;
}

// True when the input closed.
bool input_closed(Input kind) {
  bool watch = kind == Input::pipe || (kind == Input::terminal && tcgetpgrp(0) == getpgrp());
  pollfd in{watch ? 0 : -1, POLLIN, 0};
  int n = poll(&in, 1, 20);
  if (n <= 0) return false;  // a signal or nothing to read
  char buf[256];
  ssize_t got = read(0, buf, sizeof buf);
  return got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
}

}  // namespace

int main(int argc, char **argv) {
  Input input = input_kind();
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
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (!s_stop && !input_closed(input)) {
    if (site) site->tick();
  }
  sim.stop();
  return 0;
}
