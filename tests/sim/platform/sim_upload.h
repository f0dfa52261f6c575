// The platform's upload receivers, attached to a PlatformSim: they take the
// resource requests of recording uploads (0x8005), uploader uploads (0x8006)
// and video-server uploads (0x8016), answer, refuse or ignore them, collect
// the pushed bytes of every link, and send the data packages a test asks
// for (progress, speed, the server's byte count, upload ids, result texts).
#ifndef ZOV_SIM_UPLOAD_H
#define ZOV_SIM_UPLOAD_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_platform.h"

namespace zovsim {

struct UploadLink {
  int conn = 0;
  int req_type = 0;
  int channel = 0;
  int module_d = 0;
  std::vector<uint8_t> request;             // the request package as it came
  std::vector<uint8_t> param;               // its parameter block
  std::vector<std::vector<uint8_t>> attrs;  // whole attributes after the fixed five
  bool accepted = false;                    // the client confirmed the answer
  bool closed = false;                      // the client ended it (all its bytes are in)
  size_t received_size = 0;                 // received.size(), also in a brief copy
  std::string received;                     // pushed bytes, in order
  std::vector<size_t> push_sizes;           // data bytes of each push
};

class UploadSim {
 public:
  enum class Answer { accept, refuse, silent };

  explicit UploadSim(PlatformSim &sim);
  ~UploadSim();
  UploadSim(const UploadSim &) = delete;
  UploadSim &operator=(const UploadSim &) = delete;

  // The next n requests are refused with code; later ones get the answer.
  void refuse_next(int n, uint32_t code);
  void set_answer(Answer a);
  // The text of a recording upload's answer (the description's file name).
  void set_answer_text(const std::string &text);
  // The byte count of an uploader answer.
  void set_server_count(uint64_t n);
  // The byte count of an uploader answer from fn, asked on the new link's
  // thread as its request comes (it may wait there for what the older links
  // still bring); an empty fn: set_server_count's again.
  void set_count_answer(std::function<uint64_t(int conn)> fn);
  // Once a client accepts, one data package follows so that data flows
  // (default on).
  void set_auto_data(bool on);

  // What a request left silent gets later: the answer an accepted request
  // gets, and the data package that starts the flow once the client took it
  // (as set_auto_data sends at once).
  bool send_answer(int conn);
  bool send_first_data(int conn);

  // Recording data package: JSON text (may be empty), progress, speed class
  // and byte count (speed < 0: only the first two attributes; without
  // with_count: the first three).
  bool send_record_data(int conn, const std::string &json, uint32_t pos, int speed = -1, uint64_t count = 0,
                        bool with_count = true);
  // Uploader data package with its byte count.
  bool send_count(int conn, uint64_t count);
  // A video server's result text.
  bool send_result(int conn, const std::string &text);
  bool send_refusal(int conn, uint32_t code);
  void drop(int conn);

  std::vector<UploadLink> links() const;
  // The same without their bytes (received and push_sizes empty): cheap to
  // take again and again while megabytes flow.
  std::vector<UploadLink> brief_links() const;
  // One link, with its bytes; an empty record when there is none.
  UploadLink link(int conn) const;
  // The bytes one link received, from `from` on.
  std::string received(int conn, size_t from = 0) const;
  int link_count() const;
  // The newest link of the request type, or an empty record.
  UploadLink last(int req_type) const;

  struct Impl;

 private:
  PlatformSim &sim_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zovsim

#endif
