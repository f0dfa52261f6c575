// The packages of a live link: accept, refusal, data and command replies.
#include "client_realplay.h"

void client_realplay_on_package(netreal *, MpPackage *) {}
void client_realplay_flush_input(netreal *) {}
void client_realplay_apply_settings(netreal *, handle_qk) {}
std::string client_realplay_mask_url(const char *url) {
  return url ? url : "";
}
void client_realplay_set_input_period(int) {}
