// Frames as a stream carries them, built byte by byte for the tests.
#ifndef ZOV_TESTS_STREAM_BYTES_H
#define ZOV_TESTS_STREAM_BYTES_H

#include <cstdint>
#include <string>

inline void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

inline void put_header(uint8_t *h, uint32_t magic, uint32_t fs, uint8_t type, uint32_t vl, uint8_t an0, uint8_t an1,
                       uint16_t afs) {
  for (int i = 0; i < 32; ++i) h[i] = 0;
  put_le32(h, magic);
  put_le32(h + 4, fs);
  h[8] = type;
  put_le32(h + 12, 1234);
  put_le32(h + 16, 5678);
  put_le32(h + 20, vl);
  h[24] = an0;
  h[25] = an1;
  h[26] = (uint8_t)afs;
  h[27] = (uint8_t)(afs >> 8);
  h[28] = 1;
}

struct TestFrame {
  int type;
  std::string video, audio, bytes;  // bytes: header, video, audio
};

// Payload bytes that include runs of zeros and false magics, as real H.264
// and audio do.
inline TestFrame make_frame(int type, uint32_t vl, uint8_t an0, uint8_t an1, uint16_t afs, uint32_t seed) {
  TestFrame f;
  f.type = type;
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x]() {
    x = x * 1664525u + 1013904223u;
    return (char)(x >> 24);
  };
  for (uint32_t i = 0; i < vl; ++i) f.video += (i % 97 < 4) ? (i % 97 == 3 ? '\x02' : '\0') : next();
  for (uint32_t i = 0; i < (uint32_t)(an0 + an1) * afs; ++i) f.audio += next();
  uint8_t h[32];
  put_header(h, 0x02000000, 32 + vl + (uint32_t)(an0 + an1) * afs, (uint8_t)type, vl, an0, an1, afs);
  f.bytes = std::string((const char *)h, 32) + f.video + f.audio;
  return f;
}

#endif
