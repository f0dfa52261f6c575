#include "sim_media_site.h"

#include <stdio.h>
#include <stdlib.h>

#include "sim_records.h"

namespace zovsim {

namespace {

constexpr int kPieces = 10;
constexpr size_t kPieceSize = 32 * 1024;  // one data attribute of a package

SimFile recording(int ch, int n) {
  SimFile f;
  f.ch = ch;
  char name[64];
  snprintf(name, sizeof name, "ch%02d-rec%d.dat", ch, n + 1);
  f.filename = name;
  f.size = uint32_t(kPieces * kPieceSize);
  f.start = {2026, 1, 1, 8 + n, 0, 0};
  f.end = {2026, 1, 1, 8 + n, 30, 0};
  f.filetype = 1;
  f.devid = "sim-dev";
  return f;
}

}  // namespace

MediaSite::MediaSite(PlatformSim &sim) : live_(sim), download_(sim) {
  LiveAnswer a;
  a.video_type = kPlayerType;
  a.head = "ZOVSIM VIDEO HEAD";
  a.data_count = 25 * 600;  // ten minutes
  a.data_size = 4096;
  a.data_interval_us = 40000;
  live_.set_answer(a);
  sim.set_handler([this](const SimCommand &c) { return answer(c); });
}

std::string MediaSite::answer(const SimCommand &c) {
  ParsedCommand p = parse_command(c.text);
  std::lock_guard<std::mutex> g(mu_);
  if (p.name == "find_file") {
    next_record_[c.conn] = 0;
    return find_file_reply("ok", c.conn);
  }
  if (p.name == "find_next_file") {
    int &n = next_record_[c.conn];
    if (n >= kRecordings) return find_next_reply("end", nullptr);
    auto ch = p.fields.find("ch");
    SimFile f = recording(ch == p.fields.end() ? 1 : atoi(ch->second.c_str()), n++);
    return find_next_reply("ok", &f);
  }
  if (p.name == "find_close") return "<?xml version=\"1.0\"?><command_return name=\"find_close\" result=\"ok\"/>";
  return c.text;
}

void MediaSite::tick() {
  for (const DownloadLink &l : download_.links()) {
    if (l.answers < 1) continue;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!sent_.insert(l.conn).second) continue;
    }
    std::string piece(kPieceSize, '\0');
    for (int i = 0; i < kPieces; i++) {
      for (size_t b = 0; b < piece.size(); b++) piece[b] = char((i * 31 + b) & 0xff);
      if (!download_.send_data(l.conn, piece, uint32_t((i + 1) * 100 / kPieces))) break;
    }
  }
}

}  // namespace zovsim
