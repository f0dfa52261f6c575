// Amplification of 16-bit blocks, shared by every build of the audio layer.
#include <cstdint>
#include <cstring>

#include "zovwave.h"

extern "C" __attribute__((visibility("default"))) void wave_raise_volume(void *data, int len, int times) {
  if (data == nullptr || len < 2) return;
  auto *bytes = static_cast<uint8_t *>(data);
  for (int i = 0; i + 1 < len; i += 2) {
    int16_t sample;
    memcpy(&sample, bytes + i, 2);  // the block need not be aligned
    int32_t v = int32_t(sample) * times;
    if (v > INT16_MAX) v = INT16_MAX;
    if (v < INT16_MIN) v = INT16_MIN;
    sample = int16_t(v);
    memcpy(bytes + i, &sample, 2);
  }
}
