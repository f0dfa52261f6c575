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

// Drops every byte up to and including the start byte of a frame found to
// be wrong, so that the search goes on with the byte after it.
void drop_through_start(tcp_data_session *s) {
  int keep_from = s->frame_start + 1;
  memmove(s->buffer, s->buffer + keep_from, static_cast<size_t>(s->cur_recv_len - keep_from));
  s->cur_recv_len -= keep_from;
  s->frame_start = -1;
  s->frame_end = -1;
  s->frame_search = 0;
}

// 1 when a whole frame lies at frame_start .. frame_end + 1.
int tcp_data_session_find_frame(tcp_data_session *s) {
  for (;;) {
    if (s->frame_start < 0) {
      if (s->cur_recv_len < GT_FRAME_HEADER_SIZE) return 0;
      int found = -1;
      for (int i = s->frame_search; i + 6 < s->cur_recv_len; ++i) {
        if (s->buffer[i] == kStart && is_command(s->buffer[i + 2])) {
          found = i;
          break;
        }
      }
      if (found < 0) {
        // The last bytes may be the beginning of a header still arriving.
        s->frame_search = s->cur_recv_len - 6;
        return 0;
      }
      s->frame_start = found;
    }
    int n = frame_data_len(s->buffer + s->frame_start);
    if (n + 9 > DATA_BUF_MAX_SIZE) {
      // Such a frame could never be held; waiting for it would stall the
      // stream until the buffer overflows.
      OS_LOG_E("frame is error data_len:%d is too long", n);
      drop_through_start(s);
      continue;
    }
    if (s->cur_recv_len - s->frame_start < n + 9) return 0;
    s->frame_end = s->frame_start + GT_FRAME_HEADER_SIZE + n;
    return 1;
  }
}

int check_cs(const tcp_data_session *s) {
  const unsigned char *f = s->buffer + s->frame_start;
  int body = s->frame_end - s->frame_start;
  if (f[0] != kStart || f[body + 1] != kEnd) {
    OS_LOG_E("frame is error");
    return 0;
  }
  if (xor_of(f, body) != f[body]) {
    OS_LOG_E("frame is check error");
    return 0;
  }
  return 1;
}

}  // namespace

void tcp_data_session_reset(tcp_data_session *s) {
  s->cur_recv_len = 0;
  s->frame_start = -1;
  s->frame_end = -1;
  s->frame_search = 0;
}

void gt_session_feed(tcp_data_session *s, const unsigned char *data, int count, gt_frame_sink sink, void *ctx) {
  if (s == nullptr || data == nullptr || count <= 0 || count >= DATA_BUF_MAX_SIZE) {
    OS_LOG_E("NULL == door_host_gt || NULL == tcp_data || tcp_len <= 0");
    return;
  }
  if (s->cur_recv_len + count > DATA_BUF_MAX_SIZE) {
    OS_LOG_E("data_session->cur_recv_len + data_len > DATA_BUF_MAX_SIZE");
    tcp_data_session_reset(s);
  }
  memcpy(s->buffer + s->cur_recv_len, data, static_cast<size_t>(count));
  s->cur_recv_len += count;
  while (tcp_data_session_find_frame(s)) {
    if (!check_cs(s)) {
      OS_LOG_E("check_cs faild,this frame is wrong");
      drop_through_start(s);
      continue;
    }
    sink(ctx, s->buffer + s->frame_start, s->frame_end - s->frame_start);
    int next = s->frame_end + 2;
    memmove(s->buffer, s->buffer + next, static_cast<size_t>(s->cur_recv_len - next));
    s->cur_recv_len -= next;
    s->frame_start = -1;
    s->frame_end = -1;
    s->frame_search = 0;
  }
}

int build_cmd_package_data(unsigned char *out, int command, int door, const unsigned char *data, int n) {
  if (out == nullptr || (data == nullptr && n > 0) || n < 0) {
    OS_LOG_E("build_cmd_package_data param is err");
    return 0;
  }
  if (n + 10 >= GT_FRAME_MAX_SIZE) {
    OS_LOG_E("build_cmd_package_data datais too long:%d", n);
    return 0;
  }
  out[0] = kStart;
  out[1] = static_cast<unsigned char>(rand() % 100);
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
