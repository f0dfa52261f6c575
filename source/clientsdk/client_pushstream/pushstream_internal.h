// Push streams (kind 12): the object and the seams of the library's tests.
#ifndef ZOV_PUSHSTREAM_INTERNAL_H
#define ZOV_PUSHSTREAM_INTERNAL_H

#include <mutex>

#include "client_modules.h"
#include "client_pushstream.h"
#include "push_stream.h"

struct push_stream : client_object {
  std::mutex mutex;  // around every use of the link
  mslink_t *mslink = nullptr;
  uint8_t module = MODULE_DECODER;
  char dev_id[MP_MAX_DEVID_LEN] = {};
  char ip[MP_MAX_IP_LEN] = {};
  uint16_t port = 0;
  int decoder_out = 0, region = 0;
  std::atomic<int> no_ack_ticks{0};
  uint8_t record[PUSH_STREAM_RECORD_LEN] = {};  // as sent
  uint8_t stream_head[PUSH_STREAM_HEAD_MAX] = {};
  int stream_head_len = 0;
  int is_head_sent = 0;
};

// The period of the re-request timer (1000 ms).
void client_pushstream_set_timer_period(int ms);

#endif
