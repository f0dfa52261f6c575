// Slice sessions and record analysis on top of a playback.
#include "hardplay_internal.h"

bool hardplay_slice_data(NetHardplay *, int, const uint8_t *, int) {
  return false;
}

bool hardplay_analyze_data(NetHardplay *, int, const uint8_t *, int) {
  return false;
}

void hardplay_slice_tick() {}

void hardplay_analyze_tick(NetHardplay *) {}

void hardplay_slice_picture(const uint8_t *, const uint8_t *, const uint8_t *, int, int, intptr_t) {}

void hardplay_slice_unlist(NetHardplay *) {}
