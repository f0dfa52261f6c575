// The platform's download server, attached to a PlatformSim: it takes the
// resource requests of downloads (0x8002) with their 300-byte record and
// every attribute, accepts them (data attribute with the video head, the
// session attribute whose low byte tells new file or resume), refuses or
// ignores them, sends data packages with progress and error attributes,
// drops links, records the client's accept answers and the commands on the
// link, and answers those (download_control) through a responder.
#ifndef ZOV_SIM_DOWNLOAD_H
#define ZOV_SIM_DOWNLOAD_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_platform.h"
#include "sim_playback.h"

namespace zovsim {

struct DownloadLink {
  int conn = 0;
  int module_d = 0;
  int req_type = 0;
  int channel = 0;
  std::string dev_id, dev_sup_id;
  std::vector<uint8_t> param;  // the 300-byte record
  std::vector<SimAttr> attrs;  // the attributes after the fixed five
  int answers = 0;             // accept answers (code 10)
  std::vector<SimCommand> commands;
};

struct DownloadAccept {
  std::string head;      // the video head after the 4 accept bytes
  uint32_t session = 0;  // its low byte: 0 new file, 240/241 resume
};

class DownloadSim {
 public:
  enum class Answer { accept, refuse, silent };
  using Responder = std::function<SimAnswer(const SimCommand &)>;

  explicit DownloadSim(PlatformSim &sim);
  ~DownloadSim();
  DownloadSim(const DownloadSim &) = delete;
  DownloadSim &operator=(const DownloadSim &) = delete;

  void set_answer(Answer a);
  void set_accept(const DownloadAccept &a);
  // Commands on download links; without one a command is answered with a
  // download_control "ok" reply.
  void set_responder(Responder r);

  bool send_accept(int conn, const DownloadAccept &a);
  // A data package: the payload, the progress (session attribute), and an
  // error attribute when error >= 0.
  bool send_data(int conn, const std::string &payload, uint32_t progress, int64_t error = -1);
  // Any package: code and data attributes.
  bool send_package(int conn, uint8_t code, const std::vector<std::string> &attrs);
  bool send_refusal(int conn, uint32_t code);
  void drop(int conn);

  std::vector<DownloadLink> links() const;
  int count() const;
  DownloadLink last() const;
  DownloadLink link(int conn) const;

  struct Impl;

 private:
  PlatformSim &sim_;
  std::shared_ptr<Impl> impl_;
};

// The 300-byte record's fields.
struct DownloadRecord {
  uint32_t size = 0;
  uint16_t filetype = 0;
  uint16_t down_type = 0;
  std::string filename;
};
DownloadRecord parse_download_record(const std::vector<uint8_t> &param);

}  // namespace zovsim

#endif
