// Picture streams on the platform simulator: requests of type 8 are
// recorded and accepted, refused or left unanswered; the test then sends
// picture sets in their byte layout - whole, in pieces, or spoilt - as a
// device would: a head (data type 1), pieces (2), an end (3), and the
// type-4 notice.
#ifndef ZOV_SIM_PICTURE_H
#define ZOV_SIM_PICTURE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sim_platform.h"

namespace zovsim {

struct PictureRequest {
  int conn = 0;
  int module_d = 0;
  std::string dev_id, dev_sup_id, username;
  uint16_t channel = 0;
  std::string net_ip;
  uint16_t net_port = 0;
};

class PictureSim {
 public:
  enum class Mode { accept, refuse, silent };
  explicit PictureSim(PlatformSim &sim);
  ~PictureSim();
  PictureSim(const PictureSim &) = delete;
  PictureSim &operator=(const PictureSim &) = delete;

  void set_mode(Mode m);
  std::vector<PictureRequest> requests() const;

  // One data package: payload in the first attribute, the data type (u16)
  // in the second.
  bool send_typed(int conn, uint16_t data_type, const std::string &payload);
  // Head (type, length, count), the set cut into pieces of at most
  // `piece` bytes, the end. len_override, when not -1, is the head's length.
  bool send_set(int conn, uint32_t type, const std::string &set, int32_t pic_count, size_t piece,
                int32_t len_override = -1);

  // Elements of the three set kinds, in the device's layout.
  static std::string full_picture(const std::string &pic, uint16_t info0 = 1);
  static std::string face(const std::string &pic, const std::string &text, uint32_t kind = 1);
  static std::string vca_info(const std::string &text);
  static std::string vca_picture(const std::string &pic, uint16_t info0 = 2);
  static std::string its_snapshot_record(char fill);  // the 1272-byte first element
  static std::string its_picture(uint32_t kind, const std::string &pic);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zovsim

#endif
