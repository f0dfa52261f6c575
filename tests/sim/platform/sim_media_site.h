// A video server as the platform simulator program plays it with --media:
// live video of every channel (player type 5, a stream of numbered packages
// 25 times a second), a recording search that finds three recordings of the
// asked channel, downloads that send the asked recording in ten pieces once
// the client takes the accept, playbacks of any recording (accepted with
// player type 5, then a stream of numbered packages) and the PTZ position
// of every channel on a login (get_ptz_pos; set_ptz_pos moves it). Other
// commands on a login get their own text back. Enough for a client program
// to try every half of the library against.
#ifndef ZOV_SIM_MEDIA_SITE_H
#define ZOV_SIM_MEDIA_SITE_H

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "sim_download.h"
#include "sim_live.h"
#include "sim_platform.h"
#include "sim_playback.h"
#include "sim_records.h"

namespace zovsim {

class MediaSite {
 public:
  static constexpr int kPlayerType = 5;
  static constexpr int kRecordings = 3;
  static constexpr int kPlaybackPackages = 50;

  explicit MediaSite(PlatformSim &sim);
  // Sends the pieces of every download and the stream of every playback
  // whose client took the accept since the last call; called often from
  // the program's loop.
  void tick();

 private:
  struct PtzPosition {
    double p = 0, t = 0, z = 1;
  };

  std::string answer(const SimCommand &c);
  std::string ptz_answer(const ParsedCommand &p);
  bool first_answer(std::set<int> &done, int conn, int answers);

  LiveSim live_;
  DownloadSim download_;
  PlaybackSim playback_;
  std::mutex mu_;
  std::map<int, int> next_record_;  // by link: the next recording a search pages to
  std::set<int> sent_;              // download links already sent
  std::set<int> played_;            // playback links already streamed
  std::map<int, PtzPosition> ptz_;  // by channel
};

}  // namespace zovsim

#endif
