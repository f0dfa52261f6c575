/*
 * Plays a small video server to client programs. The constructor scripts the live and playback
 * parts and then installs the command handler, so a command that arrives finds them set up. From
 * there two paths run side by side: answer() serves the text commands, and tick() pushes download
 * and playback data to links whose client has answered. Both reach shared maps and sets under mu_.
 * The handler keeps a bare pointer to this object, which therefore has to outlive the simulator's
 * use of it.
 */
#include "sim_media_site.h"

#include <stdio.h>
#include <stdlib.h>

namespace zovsim {

namespace {

constexpr int kPieces = 10;
constexpr size_t kPieceSize = 32 * 1024;  // one data attribute of a package
constexpr size_t kPlaybackPackageSize = 4096;
constexpr uint8_t kSubData = 1;  // the sub byte of plain stream data

// n counts from 0 while the name counts from 1: channel 1 with n = 0 gives "ch01-rec1.dat", 08:00
// to 08:30. The size of 327680 bytes is what tick() sends in its ten pieces.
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

MediaSite::MediaSite(PlatformSim &sim) : live_(sim), download_(sim), playback_(sim) {
  LiveAnswer a;
  a.video_type = kPlayerType;
  a.head = "ZOVSIM VIDEO HEAD";
  a.data_count = 25 * 600;  // ten minutes
  a.data_size = 4096;
  a.data_interval_us = 40000;
  live_.set_answer(a);
  PlaybackAccept pb;
  pb.video_type = kPlayerType;
  pb.head = a.head;
  pb.total_frames = kPlaybackPackages;
  pb.total_time = kPlaybackPackages / 25;
  playback_.set_accept(pb);
  sim.set_handler([this](const SimCommand &c) { return answer(c); });
}

// Positions travel as the device keeps them: set_ptz_pos sends pan and tilt
// times 100 and zoom times 10, get_ptz_pos answers the caller's units.
std::string MediaSite::ptz_answer(const ParsedCommand &p) {
  auto field = [&](const char *name) {
    auto it = p.fields.find(name);
    return it == p.fields.end() ? std::string() : it->second;
  };
  std::string ch = field("ch");
  if (ch.empty()) return "<?xml version=\"1.0\"?><command_return name=\"" + p.name + "\" result=\"2\"/>";
  // Runs with mu_ held by answer(). The first mention of a channel creates its position, so a get
  // before any set reports 0, 0 and zoom 1.
  PtzPosition &pos = ptz_[atoi(ch.c_str())];
  if (p.name == "set_ptz_pos") {
    // A missing field reads as empty text and so as 0. A pos_p of 1250 is kept as 12.5.
    pos.p = atof(field("pos_p").c_str()) / 100;
    pos.t = atof(field("pos_t").c_str()) / 100;
    pos.z = atof(field("pos_z").c_str()) / 10;
    return "<?xml version=\"1.0\"?><command_return name=\"set_ptz_pos\" result=\"ok\"/>";
  }
  char text[256];
  snprintf(text, sizeof text,
           "<?xml version=\"1.0\"?><command_return name=\"get_ptz_pos\" result=\"ok\"><pos_p>%.6f</pos_p>"
           "<pos_t>%.6f</pos_t><pos_z>%.6f</pos_z></command_return>",
           pos.p, pos.t, pos.z);
  return text;
}

std::string MediaSite::answer(const SimCommand &c) {
  ParsedCommand p = parse_command(c.text);
  std::lock_guard<std::mutex> g(mu_);
  if (p.name == "find_file") {
    next_record_[c.conn] = 0;
    return find_file_reply("ok", c.conn);
  }
  if (p.name == "find_next_file") {
    // Each link pages on its own: n runs through 0, 1 and 2, then the reply is "end" until
    // find_file sets it back to 0.
    int &n = next_record_[c.conn];
    if (n >= kRecordings) return find_next_reply("end", nullptr);
    auto ch = p.fields.find("ch");
    SimFile f = recording(ch == p.fields.end() ? 1 : atoi(ch->second.c_str()), n++);
    return find_next_reply("ok", &f);
  }
  if (p.name == "find_close") return "<?xml version=\"1.0\"?><command_return name=\"find_close\" result=\"ok\"/>";
  if (p.name == "get_ptz_pos" || p.name == "set_ptz_pos") return ptz_answer(p);
  return c.text;
}

// True once per link: the first time its client answered the accept.
bool MediaSite::first_answer(std::set<int> &done, int conn, int answers) {
  // A link without an answer is not put in the set, so a later tick can still pick it up.
  if (answers < 1) return false;
  std::lock_guard<std::mutex> g(mu_);
  return done.insert(conn).second;
}

void MediaSite::tick() {
  for (const DownloadLink &l : download_.links()) {
    if (!first_answer(sent_, l.conn, l.answers)) continue;
    std::string piece(kPieceSize, '\0');
    for (int i = 0; i < kPieces; i++) {
      // The pattern shifts by 31 from piece to piece, so a swapped piece shows: piece 0 starts
      // with byte 0, piece 2 with 62.
      for (size_t b = 0; b < piece.size(); b++) piece[b] = char((i * 31 + b) & 0xff);
      // The progress runs 10, 20, up to 100. After a failed send the link stays marked, so its
      // download is not started again.
      if (!download_.send_data(l.conn, piece, uint32_t((i + 1) * 100 / kPieces))) break;
    }
  }
  for (const PlaybackLink &l : playback_.links()) {
    if (!first_answer(played_, l.conn, l.answers)) continue;
    std::string frame(kPlaybackPackageSize, '\0');
    for (int i = 0; i < kPlaybackPackages; i++) {
      // Low byte first: package 49 starts with 49, 0, 0, 0.
      for (int b = 0; b < 4; b++) frame[size_t(b)] = char((i >> (8 * b)) & 0xff);  // the package number
      if (!playback_.send_data(l.conn, kSubData, frame)) break;
    }
  }
}

}  // namespace zovsim
