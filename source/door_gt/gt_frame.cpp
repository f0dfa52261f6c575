// GT frames: building them, and cutting a received byte stream into them.
//
// 0x02, sequence, command, 0, door byte, length (2 bytes, high byte first),
// data, XOR of everything before it, 0x03. The controllers write the length
// high byte first, and frames we send use the same order.
#include <cstdlib>
#include <cstring>

#include "gt_internal.h"

namespace {

const unsigned char kStart = 0x02;
const unsigned char kEnd = 0x03;

bool is_command(unsigned char c) {
  switch (c) {
    case 'V':
    case ',':
    case '-':
    case '.':
    case '/':
    case 'S':
    case 'T':
    case 'R':
      return true;
    default:
      return false;
  }
}

int frame_data_len(const unsigned char *header) {
  return (header[5] << 8) | header[6];
}

unsigned char xor_of(const unsigned char *p, int n) {
  unsigned char x = 0;
  for (int i = 0; i < n; ++i) x ^= p[i];
  return x;
}

// Drops the first `count` held bytes.
void drop_front(tcp_data_session *s, int count) {
  memmove(s->buffer, s->buffer + count, static_cast<size_t>(s->cur_recv_len - count));
  gt_store(s->cur_recv_len, s->cur_recv_len - count);
  s->frame_start = -1;
  s->frame_end = -1;
  s->frame_search = 0;
}

// Whether a frame may begin at `at`: a start byte, and a command byte
// unless that has not arrived yet.
bool may_start(const tcp_data_session *s, int at) {
  return s->buffer[at] == kStart && (at + 2 >= s->cur_recv_len || is_command(s->buffer[at + 2]));
}

enum class Verdict { incomplete, sound, wrong };

// Judges the frame that would begin at `at`; `log` says whether a wrong one
// is worth a log line (the first candidate is; candidates tried while
// looking past it are not).
Verdict judge(const tcp_data_session *s, int at, bool log) {
  const unsigned char *f = s->buffer + at;
  int held = s->cur_recv_len - at;
  if (held < GT_FRAME_HEADER_SIZE) return Verdict::incomplete;
  int n = frame_data_len(f);
  if (n + 9 > DATA_BUF_MAX_SIZE) {
    // Such a frame could never be held.
    if (log) OS_LOG_COUNT_E("frame is error data_len:%d is too long", n);
    return Verdict::wrong;
  }
  if (held < n + 9) return Verdict::incomplete;
  int body = GT_FRAME_HEADER_SIZE + n;
  if (f[body + 1] != kEnd) {
    if (log) OS_LOG_COUNT_E("frame is error");
    return Verdict::wrong;
  }
  if (xor_of(f, body) != f[body]) {
    if (log) OS_LOG_COUNT_E("frame is check error");
    return Verdict::wrong;
  }
  return Verdict::sound;
}

// Cuts every frame it can out of the held bytes. What stays held, if
// anything, is the beginning of one frame still incomplete, at the
// buffer's start.
void cut_frames(tcp_data_session *s, gt_frame_sink sink, void *ctx) {
  while (s->cur_recv_len > 0) {
    int at = 0;
    while (at < s->cur_recv_len && !may_start(s, at)) ++at;
    if (at > 0) drop_front(s, at);
    if (s->cur_recv_len == 0) return;
    s->frame_start = 0;
    Verdict v = judge(s, 0, true);
    if (v == Verdict::sound) {
      int n = frame_data_len(s->buffer);
      s->frame_end = GT_FRAME_HEADER_SIZE + n;
      sink(ctx, s->buffer, s->frame_end);
      drop_front(s, n + 9);
      continue;
    }
    if (v == Verdict::wrong) {
      OS_LOG_COUNT_E("check_cs faild,this frame is wrong");
      drop_front(s, 1);
      continue;
    }
    // Incomplete. Its length may be false: when a later frame already
    // checks out, this one was no frame, and waiting for it would hold the
    // sound one back.
    int later = 1;
    while (later < s->cur_recv_len && !(may_start(s, later) && judge(s, later, false) == Verdict::sound)) ++later;
    if (later == s->cur_recv_len) return;
    OS_LOG_COUNT_E("frame is error: a later frame checks out, %d bytes skipped", later);
    drop_front(s, later);
  }
}

}  // namespace

void tcp_data_session_reset(tcp_data_session *s) {
  gt_store(s->cur_recv_len, 0);
  s->frame_start = -1;
  s->frame_end = -1;
  s->frame_search = 0;
}

void gt_session_feed(tcp_data_session *s, const unsigned char *data, int count, gt_frame_sink sink, void *ctx) {
  if (s == nullptr || data == nullptr || count <= 0 || count >= DATA_BUF_MAX_SIZE) {
    OS_LOG_E("NULL == door_host_gt || NULL == tcp_data || tcp_len <= 0");
    return;
  }
  // Whatever stays held is shorter than the frame it may begin, which fits
  // the buffer: there is always room for the next byte, and no sound frame
  // is ever dropped to make room.
  while (count > 0) {
    int take = DATA_BUF_MAX_SIZE - s->cur_recv_len;
    if (take > count) take = count;
    memcpy(s->buffer + s->cur_recv_len, data, static_cast<size_t>(take));
    gt_store(s->cur_recv_len, s->cur_recv_len + take);
    data += take;
    count -= take;
    cut_frames(s, sink, ctx);
  }
}

void gt_session_feed_datagram(tcp_data_session *s, const unsigned char *data, int count, gt_frame_sink sink,
                              void *ctx) {
  tcp_data_session_reset(s);
  gt_session_feed(s, data, count, sink, ctx);
  if (s->cur_recv_len > 0) OS_LOG_COUNT_E("datagram ends inside a frame: %d bytes dropped", s->cur_recv_len);
  tcp_data_session_reset(s);
}

int build_cmd_package_data(unsigned char *out, int command, int door, const unsigned char *data, int n, int seq) {
  if (out == nullptr || (data == nullptr && n > 0) || n < 0) {
    OS_LOG_E("build_cmd_package_data param is err");
    return 0;
  }
  if (n + 10 >= GT_FRAME_MAX_SIZE) {
    OS_LOG_E("build_cmd_package_data datais too long:%d", n);
    return 0;
  }
  out[0] = kStart;
  out[1] = static_cast<unsigned char>(seq >= 0 ? seq : rand() % 100);
  out[2] = static_cast<unsigned char>(command);
  out[3] = 0;
  out[4] = static_cast<unsigned char>(door);
  out[5] = static_cast<unsigned char>(n >> 8);
  out[6] = static_cast<unsigned char>(n & 0xFF);
  if (n > 0) memcpy(out + GT_FRAME_HEADER_SIZE, data, static_cast<size_t>(n));
  out[GT_FRAME_HEADER_SIZE + n] = xor_of(out, GT_FRAME_HEADER_SIZE + n);
  out[GT_FRAME_HEADER_SIZE + n + 1] = kEnd;
  return n + 9;
}
