// Real media tools for tests: H.264 made by ffmpeg (libx264) and split into
// access units, stream frames built around them, and ffprobe's view of a
// file.
#ifndef TESTS_ZOVAVI_MEDIA_TOOLS_H
#define TESTS_ZOVAVI_MEDIA_TOOLS_H

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zovtest {

// Drives ffmpeg and ffprobe through the shell and packs pictures into stream frames. make_h264
// lets run_text wait for the encoder to end, loads the result with read_file and cuts it into
// units, whose data and key flag fit stream_frame's arguments; probe_stream parses the text
// run_text captured. Failures have no channel of their own: a command that prints nothing or a
// file that cannot be opened gives an empty result.
inline std::string run_text(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// One access unit per picture (x264 with access unit delimiters, no B
// frames), key frames every `gop` pictures.
struct h264_unit {
  std::vector<uint8_t> data;
  bool key;
};
inline std::vector<h264_unit> make_h264(const std::string &dir, int frames, int width, int height, int gop) {
  std::string path = dir + "/sample.h264";
  std::ostringstream cmd;
  // Equal -g and -keyint_min with scene cuts turned off put key frames at 0, gop, 2 * gop and so
  // on, so a test can predict them.
  cmd << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" << width << "x" << height << ":rate=25 -frames:v "
      << frames << " -c:v libx264 -bf 0 -g " << gop << " -keyint_min " << gop
      << " -sc_threshold 0 -x264-params aud=1 -pix_fmt yuv420p -f h264 " << path << " 2>&1";
  run_text(cmd.str());
  std::vector<uint8_t> s = read_file(path);
  std::vector<size_t> starts;
  // The low five bits after a start code are the NAL type; 9 is the delimiter that aud=1 puts
  // before each picture.
  for (size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  std::vector<h264_unit> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    h264_unit u{std::vector<uint8_t>(s.begin() + starts[k], s.begin() + end), false};
    // Type 5 is an IDR slice. The three-byte pattern also matches the end of a four-byte start
    // code: 00 00 01 65 gives 0x65 & 0x1F = 5.
    for (size_t i = 0; i + 3 < u.data.size(); ++i)
      if (u.data[i] == 0 && u.data[i + 1] == 0 && u.data[i + 2] == 1 && (u.data[i + 3] & 0x1F) == 5) u.key = true;
    units.push_back(std::move(u));
  }
  return units;
}

// Least significant byte first: 0x02000000 is stored as 00 00 00 02.
inline void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

// A stream frame: header, video, then `audio_frames` audio frames of
// `audio_size` bytes each (filled with `audio_byte`).
inline std::vector<uint8_t> stream_frame(const std::vector<uint8_t> &video, bool key, uint32_t ts, uint32_t no,
                                         int audio_frames = 0, int audio_size = 0, uint8_t audio_byte = 0xD5) {
  size_t audio = (size_t)audio_frames * audio_size;
  // 1000 video bytes and 2 audio frames of 160 make 32 + 1000 + 320 = 1352 bytes. The zero fill
  // covers header bytes not set below.
  std::vector<uint8_t> f(32 + video.size() + audio, 0);
  put32(f.data(), 0x02000000u);
  put32(f.data() + 4, (uint32_t)f.size());
  f[8] = key ? 0 : 1;
  put32(f.data() + 12, no);
  put32(f.data() + 16, ts);
  put32(f.data() + 20, (uint32_t)video.size());
  // The count has one byte and the size two, so they hold at most 255 and 65535.
  f[24] = (uint8_t)audio_frames;
  f[26] = (uint8_t)audio_size;
  f[27] = (uint8_t)(audio_size >> 8);
  std::copy(video.begin(), video.end(), f.begin() + 32);
  std::fill(f.begin() + 32 + (long)video.size(), f.end(), audio_byte);
  return f;
}

// ffprobe's key=value lines for one stream ("v:0", "a:0").
inline std::map<std::string, std::string> probe_stream(const std::string &file, const std::string &stream,
                                                       const std::string &entries, bool count) {
  std::string cmd = "ffprobe -v error -select_streams " + stream + (count ? " -count_frames -count_packets" : "") +
                    " -show_entries stream=" + entries + " -of default=nw=1 '" + file + "' 2>&1";
  std::map<std::string, std::string> out;
  std::istringstream in(run_text(cmd));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Splits at the first '=', so a value may contain more of them; a repeated key keeps its last
    // value.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace zovtest

#endif
