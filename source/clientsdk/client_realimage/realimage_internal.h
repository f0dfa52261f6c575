// Picture streams: the object, the set parsers and the seams of the
// library's tests.
#ifndef ZOV_REALIMAGE_INTERNAL_H
#define ZOV_REALIMAGE_INTERNAL_H

#include <mutex>
#include <vector>

#include "client_modules.h"
#include "client_realimage.h"

struct realimage_head_info {
  uint32_t type;
  int32_t data_len;
  int32_t pic_count;
};

struct netrealimage : client_object {
  std::mutex link_mu;
  mslink_t *mslink = nullptr;  // under link_mu
  realimage_info info{};
  char dev_id[MP_MAX_DEVID_LEN] = {}, dev_sup_id[MP_MAX_DEVID_LEN] = {}, client_sup_id[MP_MAX_DEVID_LEN] = {};
  char username[MP_MAX_DEVID_LEN] = {}, password[MP_MAX_DEVID_LEN] = {};
  char ip[MP_MAX_IP_LEN] = {};
  uint16_t port = 0;
  std::atomic<int> no_data_ticks{0};
  real_image_callback callback = nullptr;
  void *user = nullptr;
  // Reassembly and parsing: the media thread of the current link only.
  int is_receiving = 0;
  realimage_head_info head_info{};
  std::vector<uint8_t> realimage_buf;
  int realimage_data_len = 0;
  face_real_image face{};
  vca_real_image vca{};
  its_real_image its{};
};

// Parses a whole set into the object's record of its kind and hands it to
// the callback; false (logged) when the set breaks a length or a limit.
bool realimage_parse_set(netrealimage *r, const uint8_t *data, int len, const realimage_head_info &head);
// Frees what the records hold and the records' entries.
void realimage_free_sets(netrealimage *r);

// Largest set accepted (64 MiB).
void client_realimage_set_max_set_size(int bytes);
// The period of the re-request timer (1000 ms).
void client_realimage_set_timer_period(int ms);

#endif
