/*
 * The client library from C, built with its pkg-config file only:
 *
 *   cc client_example.c $(pkg-config --cflags --libs zovclient) -o client_c
 *   ./client_c --port N [--ip 127.0.0.1] [--channel N]
 *
 * Logs in to the platform simulator (zovsim_platform --media), searches a
 * channel's recordings, moves the channel's camera and reads its position
 * back, logs out; one line per step. Exit code 0 when every step succeeded.
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "client_download.h"
#include "client_hardplay.h"
#include "client_ptz.h"
#include "client_realplay_api.h"
#include "clientsdk.h"
#include "net_findfile.h"

static int s_step, s_failed;

/* A library call: its error code on failure. */
static int report_call(int ok, const char *what, long long result) {
  s_step++;
  if (ok)
    printf("[%d] %-30s ok     result %lld\n", s_step, what, result);
  else
    printf("[%d] %-30s FAILED result %lld, error code 0x%08x\n", s_step, what, result,
           (unsigned)client_sdk_get_last_error());
  if (!ok) s_failed++;
  fflush(stdout);
  return ok;
}

/* A wait or a check of our own: the thread's error code would belong to some
 * earlier call, so it is not shown. */
static int report_own(int ok, const char *what, const char *detail) {
  s_step++;
  printf("[%d] %-30s %s %s\n", s_step, what, ok ? "ok    " : "FAILED", detail);
  if (!ok) s_failed++;
  fflush(stdout);
  return ok;
}

static void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static int wait_login(handle_qk login, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (client_sdk_is_login(login, NULL) == 1) return 1;
    sleep_ms(20);
  }
  return 0;
}

static void search(handle_qk login, int channel) {
  vod_time start = {2026, 1, 1, 0, 0, 0}, stop = {2026, 1, 1, 23, 59, 59};
  handle_qk find = client_sdk_find_file(login, channel, 0, &start, &stop, "");
  if (!report_call(find != -1, "start a recording search", find)) return;
  int found = 0;
  for (;;) {
    file_info f;
    memset(&f, 0, sizeof f);
    int r = client_sdk_find_next_file(find, &f);
    if (r == 2) { /* still searching */
      sleep_ms(100);
      continue;
    }
    if (r != 1) {
      report_call(r == 0, "end of the search", r);
      break;
    }
    found++;
    printf("    %s, %u bytes\n", f.filename, (unsigned)f.size);
  }
  char detail[32];
  snprintf(detail, sizeof detail, "%d", found);
  report_own(found > 0, "recordings found", detail);
  report_call(client_sdk_find_close(find) == 1, "close the search", 1);
}

static int near(double a, double b) {
  return a - b < 1e-6 && b - a < 1e-6;
}

static void ptz_position(handle_qk login, int channel) {
  report_call(client_sdk_set_ptz_pos(login, channel, 0, 12.5, -3.25, 2.0) == 1, "move the camera", 1);
  double p = 0, t = 0, z = 0;
  int r = client_sdk_get_ptz_pos(login, channel, &p, &t, &z);
  if (report_call(r == 1, "read the camera's position", r)) printf("    pan %.2f, tilt %.2f, zoom %.2f\n", p, t, z);
  if (r == 1) report_own(near(p, 12.5) && near(t, -3.25) && near(z, 2.0), "the position is where it went", "");
}

int main(int argc, char **argv) {
  const char *ip = "127.0.0.1";
  int port = 0, channel = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--ip") == 0)
      ip = argv[i + 1];
    else if (strcmp(argv[i], "--port") == 0)
      port = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--channel") == 0)
      channel = atoi(argv[i + 1]);
  }
  if (port <= 0 || port > 65535 || argc % 2 == 0) {
    fprintf(stderr, "usage: %s --port N [--ip 127.0.0.1] [--channel N]\n", argv[0]);
    return 2;
  }
  if (!report_call(client_sdk_startup() == 1, "start the library", 1)) return 1;
  handle_qk login =
      client_sdk_login2_by_id("sim-dev", "user", "password", "example-c", "sim-platform", ip, port, MODULE_VS);
  if (report_call(login != -1, "log in", login)) {
    int in = wait_login(login, 10000);
    if (report_own(in, "platform answered the login", in ? "in time" : "nothing within 10000 ms")) {
      search(login, channel);
      ptz_position(login, channel);
    }
    report_call(client_sdk_logout(login) == 1, "log out", 1);
  }
  client_sdk_cleanup();
  printf("%s: %d steps, %d failed\n", s_failed ? "FAILED" : "done", s_step, s_failed);
  return s_failed ? 1 : 0;
}
