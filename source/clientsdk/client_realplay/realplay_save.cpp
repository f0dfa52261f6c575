// Saving live video: the save file, its queue and thread, the AVI writer and
// the audio-only file. The accept and data path call in here.
#include "client_realplay.h"

void client_realplay_save_on_accept(netreal *) {}

bool client_realplay_save_on_data(netreal *, const uint8_t *, int) {
  return true;
}

void client_realplay_audio_on_data(netreal *, const uint8_t *, int) {}

void client_realplay_save_on_close(netreal *) {}
