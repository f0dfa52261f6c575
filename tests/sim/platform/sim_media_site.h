// A video server as the platform simulator program plays it with --media:
// live video of every channel (player type 5, a stream of numbered packages
// 25 times a second), a recording search that finds three recordings of the
// asked channel, and downloads that send the asked recording in ten pieces
// once the client takes the accept. Enough for a client program to try
// every half of the library against.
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

namespace zovsim {

class MediaSite {
 public:
  static constexpr int kPlayerType = 5;
  static constexpr int kRecordings = 3;

  explicit MediaSite(PlatformSim &sim);
  // Sends the pieces of every download whose client took the accept since
  // the last call; called often from the program's loop.
  void tick();

 private:
  std::string answer(const SimCommand &c);

  LiveSim live_;
  DownloadSim download_;
  std::mutex mu_;
  std::map<int, int> next_record_;  // by link: the next recording a search pages to
  std::set<int> sent_;              // download links already sent
};

}  // namespace zovsim

#endif
