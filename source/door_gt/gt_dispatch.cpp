// Received frames: door state changes, command answers, acknowledgements
// and door events. Runs on the host's parse thread.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "comm_func.h"
#include "gt_internal.h"

namespace {

// Smallest data length of each record kind: one past the last byte read.
const int kTcpStatusLen = 11;
const int kTcpCardLen = 14;
const int kTcpAlarmLen = 10;
const int kTcpRLen = 4;
const int kUdpStatusLen = 26;
const int kUdpCardLen = 27;
const int kUdpAlarmLen = 3;
const int kReplyLen = 1;

bool long_enough(int n, int need, unsigned char command) {
  if (n >= need) return true;
  OS_LOG_COUNT_E("command:%c data_len:%d is shorter than %d", command, n, need);
  return false;
}

uint32_t card_number(const unsigned char *d) {
  return uint32_t{d[0]} | (uint32_t{d[1]} << 8) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 24);
}

// Seconds of a record time: second, minute, hour, day, month, year - 2000.
int64_t record_time(const unsigned char *d) {
  vod_time t;
  t.second = d[0];
  t.minute = d[1];
  t.hour = d[2];
  t.day = d[3];
  t.month = d[4];
  t.year = static_cast<uint16_t>(d[5] + 2000);
  return dvr_time_to_time_t(&t);
}

// Whether the time bytes of a record name a moment that exists.
bool time_possible(const unsigned char *d) {
  static const int k_days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int month = d[4], year = d[5] + 2000;
  if (d[0] > 59 || d[1] > 59 || d[2] > 23 || month < 1 || month > 12 || d[3] < 1) return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return d[3] <= (month == 2 && !leap ? 28 : k_days[month - 1]);
}

// Why a record cannot become an event, or nullptr. Door bytes count from 1.
const char *record_flaw(int event, int door_byte, const unsigned char *time_bytes) {
  if (event == DOOR_EVENT_UNKNOWN) return "an unknown record type";
  if (door_byte < 1 || door_byte > GT_DOOR_NUM) return "a door the controller does not have";
  if (time_bytes != nullptr && !time_possible(time_bytes)) return "a time that does not exist";
  // The year byte reaches 2255, but an event carries its time in 32 bits:
  // a later time would wrap to one long past.
  if (time_bytes != nullptr) {
    int64_t t = record_time(time_bytes);
    if (t < 0 || t > INT32_MAX) return "a time an event cannot hold";
  }
  return nullptr;
}

// Hands a record to the door module. true: done with (kept, or dropped as
// unusable) and to be acknowledged; false: the module could not keep it, so
// it stays with the controller, which sends it again. A bad record (unknown
// type, no such door, impossible time) is dropped, not made into an event
// the platform would take for a real one, and still acknowledged, or the
// controller would send it again and again. `time_bytes` is null for records
// that carry no time (they get the time of receipt).
bool deliver(door_host_gt *h, int event, int door_byte, const unsigned char *time_bytes, const char *card_no) {
  if (const char *flaw = record_flaw(event, door_byte, time_bytes)) {
    OS_LOG_COUNT_E("record (event %d, door %d) from %s holds %s: dropped", event, door_byte, h->host.ip, flaw);
    return true;
  }
  door_event ev;
  memset(&ev, 0, sizeof(ev));
  memcpy(ev.id, h->host.id, strnlen(h->host.id, sizeof(ev.id) - 1));
  ev.event = event;
  ev.idx = door_byte - 1;
  ev.time = static_cast<int32_t>(time_bytes != nullptr ? record_time(time_bytes) : time(nullptr));
  if (card_no != nullptr) snprintf(ev.card_no, sizeof(ev.card_no), "%s", card_no);
  door_deal_event_func cb = std::atomic_ref<door_deal_event_func>(h->host.deal_event_func).load();
  if (cb == nullptr) {
    OS_LOG_COUNT_E("door_host_gt->host.deal_event_func == NULL");
    return true;
  }
  if (cb(&ev) == 0) {
    // One line per run of failures: a full disk fails every record.
    if (h->unkept++ == 0)
      OS_LOG_E("records from %s not kept by the door module: left with the controller to be sent again", h->host.ip);
    return false;
  }
  if (h->unkept != 0) {
    OS_LOG_E("records from %s kept again; %llu were left with the controller meanwhile", h->host.ip,
             static_cast<unsigned long long>(h->unkept));
    h->unkept = 0;
  }
  return true;
}

void heart_beat_seen(door_host_gt *h) {
  h->heart_beat_count = 0;
  gt_store(h->host.online, 1);
}

// Answers to door commands; the same on both link kinds.
void handle_reply(door_host_gt *h, const unsigned char *frame, unsigned char result) {
  const unsigned char command = frame[2];
  const int d = frame[4];
  if (command == FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR && (d < 1 || d > GT_DOOR_NUM)) {
    OS_LOG_COUNT_E("LOCK_OR_UNLOCK_DOOR execution result door_no:%d  not right", d);
    return;
  }
  if (d < 1 || d > GT_DOOR_NUM) return;
  gt_door_answer(h, command, d, result, frame[1]);
}

void ack(door_host_gt *h, unsigned char command, int door, const unsigned char *data, int n, const char *fail_text) {
  if (!build_and_send_cmd_package_data(h, command, data, n, door)) OS_LOG_COUNT_E("%s", fail_text);
}

void frame_sink(void *ctx, const unsigned char *frame, int len) {
  auto *h = static_cast<door_host_gt *>(ctx);
  if (h->host.pro_type == DOOR_HOST_PRO_UDP) {
    gt_dispatch_udp(h, frame, len);
  } else {
    gt_dispatch_tcp(h, frame, len);
  }
}

}  // namespace

int gt_event_code(int ev_type) {
  OS_LOG_COUNT_I("ev_type = %x", ev_type);
  switch (ev_type) {
    case 0x0A:
    case 0x0B:
    case 0x8A:
      return DOOR_EVENT_SWIPE_CARD;
    case 0x3B:
      return DOOR_EVENT_ALARM;
    default:
      OS_LOG_COUNT_E("unkown ev_type = %x", ev_type);
      return DOOR_EVENT_UNKNOWN;
  }
}

void gt_feed_session(door_host_gt *h, const unsigned char *data, int count, bool datagram, uint32_t link) {
  if (h == nullptr) {
    OS_LOG_E("NULL == door_host_gt || NULL == tcp_data || tcp_len <= 0");
    return;
  }
  if (datagram) {
    gt_session_feed_datagram(&h->session, data, count, frame_sink, h);
    return;
  }
  if (link != h->session_link) {
    tcp_data_session_reset(&h->session);
    h->session_link = link;
  }
  gt_session_feed(&h->session, data, count, frame_sink, h);
}

void gt_dispatch_tcp(door_host_gt *h, const unsigned char *frame, int len) {
  if (h == nullptr || frame == nullptr || len < GT_FRAME_HEADER_SIZE) {
    OS_LOG_E("receiver_detector == NULL || msg_data == NULL || msg_len < GT_FRAME_HEADER_SIZE");
    return;
  }
  const unsigned char command = frame[2];
  const unsigned char *d = frame + GT_FRAME_HEADER_SIZE;
  const int n = len - GT_FRAME_HEADER_SIZE;
  char card[16];

  switch (command) {
    case FRAME_COMMAND_CONTROL_STATUS: {
      if (!long_enough(n, kTcpStatusLen, command)) return;
      OS_LOG_COUNT_I("recv heart beat from %s", h->host.ip);
      if (d[10] == 2) OS_LOG_COUNT_E("!!!!!!!!!!!!error need 客户代码");
      os_mutex_lock(&h->tmr_mutex);
      heart_beat_seen(h);
      for (int i = 0; i < GT_DOOR_NUM; ++i) {
        int32_t bit = (d[7] >> i) & 1;
        door_state &door = h->host.doors[i];
        if (bit != gt_load(door.door_status)) {
          gt_set_door(h, i, bit, gt_load(door.lock_status));
          OS_LOG_COUNT_I("gt door %d status has changed %d", i + 1, bit);
        }
      }
      os_mutex_unlock(&h->tmr_mutex);
      const unsigned char zero[2] = {0, 0};
      ack(h, FRAME_COMMAND_CONTROL_STATUS, d[7], zero, 2,
          "!build_and_send_cmd_package_data FRAME_COMMAND_CONTROL_STATUS faild");
      return;
    }
    case FRAME_COMMAND_OPEN_DOOR:
    case FRAME_COMMAND_KEEP_OPEN_DOOR:
    case FRAME_COMMAND_CLOSE_DOOR:
    case FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR:
      if (!long_enough(n, kReplyLen, command)) return;
      handle_reply(h, frame, d[0]);
      return;
    case FRAME_COMMAND_SWIPING_CARD_EVENT: {
      if (!long_enough(n, kTcpCardLen, command)) return;
      snprintf(card, sizeof(card), "%" PRIu32, card_number(d));
      OS_LOG_COUNT_I("card_records->type =%x", d[10]);
      if (!deliver(h, gt_event_code(d[10]), d[11], d + 4, card)) return;
      ack(h, FRAME_COMMAND_SWIPING_CARD_EVENT, 0, d + 13, 1,
          "!build_and_send_cmd_package_data FRAME_COMMAND_SWIPING_CARD_EVENT faild");
      return;
    }
    case FRAME_COMMAND_ALARM_EVENT:
      if (!long_enough(n, kTcpAlarmLen, command)) return;
      if (d[6] == 0x3B) {
        OS_LOG_COUNT_I("FRAME_COMMAND_ALARM_EVENT %x", d[6]);
        if (!deliver(h, DOOR_EVENT_ALARM, d[7], d, nullptr)) return;
      }
      ack(h, FRAME_COMMAND_ALARM_EVENT, 0, d + 9, 1,
          "!build_and_send_cmd_package_data FRAME_COMMAND_ALARM_EVENT faild");
      OS_LOG_COUNT_I("FRAME_COMMAND_ALARM_EVENT %x", d[6]);
      return;
    case FRAME_COMMAND_R:
      if (!long_enough(n, kTcpRLen, command)) return;
      ack(h, FRAME_COMMAND_R, 0, d + 3, 1, "!build_and_send_cmd_package_data FRAME_COMMAND_ALARM_EVENT faild");
      return;
    default:
      OS_LOG_COUNT_E("recv no parse command:0x%08x from %s", command, h->host.ip);
      return;
  }
}

void gt_dispatch_udp(door_host_gt *h, const unsigned char *frame, int len) {
  if (h == nullptr || frame == nullptr || len < GT_FRAME_HEADER_SIZE) {
    OS_LOG_E("receiver_detector == NULL || msg_data == NULL || msg_len < GT_FRAME_HEADER_SIZE");
    return;
  }
  const unsigned char command = frame[2];
  const unsigned char *d = frame + GT_FRAME_HEADER_SIZE;
  const int n = len - GT_FRAME_HEADER_SIZE;
  char text[32];

  switch (command) {
    case FRAME_COMMAND_CONTROL_STATUS: {
      if (!long_enough(n, kUdpStatusLen, command)) return;
      snprintf(text, sizeof(text), "%.20s", reinterpret_cast<const char *>(d));
      OS_LOG_COUNT_I(
          "UDP recv heart beat from %s time = %s door_status = %x lock_status = %x dir = %d msg_len = %d size = %d",
          h->host.ip, text, d[20], d[23], d[25], len, kUdpStatusLen);
      os_mutex_lock(&h->tmr_mutex);
      heart_beat_seen(h);
      for (int i = 0; i < GT_DOOR_NUM; ++i) {
        int32_t door_bit = (d[20] >> i) & 1;
        int32_t lock_bit = (d[23] >> i) & 1;
        door_state &door = h->host.doors[i];
        if (door_bit != gt_load(door.door_status) || lock_bit != gt_load(door.lock_status)) {
          gt_set_door(h, i, door_bit, lock_bit);
          OS_LOG_COUNT_I("gt door %d status has changed door_status = %d lock_status = %d", i + 1, door_bit, lock_bit);
        }
      }
      os_mutex_unlock(&h->tmr_mutex);
      return;
    }
    case FRAME_COMMAND_OPEN_DOOR:
    case FRAME_COMMAND_KEEP_OPEN_DOOR:
    case FRAME_COMMAND_CLOSE_DOOR:
    case FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR:
      // Answers come back over UDP just as over TCP; leaving them unread
      // would report every command as failed although it was carried out.
      if (!long_enough(n, kReplyLen, command)) return;
      handle_reply(h, frame, d[0]);
      return;
    case FRAME_COMMAND_SWIPING_CARD_EVENT: {
      if (!long_enough(n, kUdpCardLen, command)) return;
      snprintf(text, sizeof(text), "%" PRIu32, card_number(d));
      OS_LOG_COUNT_I("udp card_records->type =%x card_no = %s msg_len = %d sizeof = %d", d[24], text, len, 42);
      deliver(h, gt_event_code(d[24]), d[26], nullptr, text);
      return;
    }
    case FRAME_COMMAND_ALARM_EVENT: {
      if (!long_enough(n, kUdpAlarmLen, command)) return;
      int serial_len = n - 3 < static_cast<int>(sizeof(text)) - 1 ? n - 3 : static_cast<int>(sizeof(text)) - 1;
      memcpy(text, d + 3, static_cast<size_t>(serial_len));
      text[serial_len] = '\0';
      if (d[0] == 0x3B) deliver(h, DOOR_EVENT_ALARM, d[1], nullptr, nullptr);
      OS_LOG_COUNT_I("FRAME_COMMAND_ALARM_EVENT %x door_addr = %d serial_number = %s msg_len = %d sizeof = %d", d[0], d[1],
               text, len, 9);
      return;
    }
    default:
      OS_LOG_COUNT_E("door gt unkown command %d", command);
      return;
  }
}
