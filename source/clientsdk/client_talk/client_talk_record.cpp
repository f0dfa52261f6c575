// Talk records, the save file's head and frame headers, and the mix.
#include <string.h>

#include "client_talk.h"
#include "media_frames.h"

namespace {

// Copies at most field - 1 bytes so the receiver always finds the end.
void put_text(uint8_t *field, size_t field_len, const char *text) {
  // The caller's field has to be zeroed already, as head() leaves it: no terminator is written
  // here, so the end the receiver finds is a zero that was there before. A null text leaves the
  // field as an empty string.
  if (text == nullptr) return;
  size_t n = strnlen(text, field_len - 1);
  memcpy(field, text, n);
}

// out needs room for field_len bytes. A field with no zero in it is cut to field_len - 1
// characters, so the terminator still fits.
void get_text(char *out, const uint8_t *field, size_t field_len) {
  size_t n = strnlen(reinterpret_cast<const char *>(field), field_len - 1);
  memcpy(out, field, n);
  out[n] = 0;
}

// Every record starts zeroed: no leftover bytes ever reach the peer.
std::vector<uint8_t> head(size_t size, uint32_t type, const char *local_id) {
  std::vector<uint8_t> r(size, 0);
  media_put_u32(r.data(), type);
  put_text(r.data() + CLIENT_TALK_ID_OFF, CLIENT_TALK_ID_LEN, local_id);
  return r;
}

}  // namespace

// A null param leaves its field zero, which the parser reads back as an empty string; the
// keepalive handler relies on that to tell a plain keepalive from one that carries a value.
std::vector<uint8_t> client_talk_control_record(uint32_t type, const char *local_id, const char *param) {
  std::vector<uint8_t> r = head(CLIENT_TALK_CONTROL_LEN, type, local_id);
  put_text(r.data() + CLIENT_TALK_PARAM_OFF, CLIENT_TALK_ID_LEN, param);
  return r;
}

std::vector<uint8_t> client_talk_request_record(const char *local_id, const char *text64, const char *local_name,
                                                const char *local_ip) {
  std::vector<uint8_t> r = head(CLIENT_TALK_REQUEST_LEN, CLIENT_TALK_REQUEST, local_id);
  put_text(r.data() + CLIENT_TALK_PARAM_OFF, CLIENT_TALK_ID_LEN, text64);
  put_text(r.data() + CLIENT_TALK_NAME_OFF, CLIENT_TALK_ID_LEN, local_name);
  put_text(r.data() + CLIENT_TALK_IP_OFF, CLIENT_TALK_IP_LEN, local_ip);
  return r;
}

std::vector<uint8_t> client_talk_audio_record(const char *local_id, const void *audio, int len) {
  // A zero or negative len gives a bare control part, and audio is not read then.
  std::vector<uint8_t> r = head(CLIENT_TALK_CONTROL_LEN + size_t(len > 0 ? len : 0), CLIENT_TALK_DATA, local_id);
  if (len > 0) memcpy(r.data() + CLIENT_TALK_CONTROL_LEN, audio, size_t(len));
  return r;
}

// The view's audio points into data rather than at a copy, so it is good only as long as the
// caller's buffer. On false, out is left untouched; a record of exactly the control length is
// valid and has audio_len 0.
bool client_talk_parse_record(const uint8_t *data, int len, client_talk_record_view *out) {
  if (data == nullptr || len < CLIENT_TALK_CONTROL_LEN) return false;
  media_get_u32(data, &out->type);
  get_text(out->local_client_id, data + CLIENT_TALK_ID_OFF, CLIENT_TALK_ID_LEN);
  get_text(out->param, data + CLIENT_TALK_PARAM_OFF, CLIENT_TALK_ID_LEN);
  out->audio = data + CLIENT_TALK_CONTROL_LEN;
  out->audio_len = len - CLIENT_TALK_CONTROL_LEN;
  return true;
}

void client_talk_file_head(uint8_t out[CLIENT_TALK_FILE_HEAD_LEN]) {
  memset(out, 0xFF, CLIENT_TALK_FILE_HEAD_LEN);
  const uint16_t words[5] = {25, 704, 576, 21, 1};
  // The five words fill bytes 0 to 9. Bytes that no later line sets keep the 0xFF fill.
  for (int i = 0; i < 5; i++) media_put_u16(out + 2 * i, words[i]);
  static const char name[] = "S MULTI-MEDIA STREAM (H.264)";
  // sizeof takes the terminator along: 28 characters plus the zero fill bytes 24 to 52.
  memcpy(out + 24, name, sizeof name);
  out[74] = 1;
  out[75] = 16;
  media_put_u32(out + 76, 8000);
}

void client_talk_frame_header(uint8_t out[32], uint32_t frame_no, uint32_t time_stamp, int pieces, int last_piece,
                              uint32_t frame_size) {
  stream_frame_header h{};
  h.magic = STREAM_FRAME_MAGIC;
  h.frame_size = frame_size;
  // Frames 1, 101, 201 and so on get type 0, the ones between get the audio type. This counts on
  // numbering that starts at 1.
  h.frame_type = (frame_no - 1) % 100 == 0 ? 0 : STREAM_FRAME_TYPE_AUDIO;
  h.frame_no = frame_no;
  h.time_stamp = time_stamp;
  h.video_len = 0;
  h.audio_num[0] = uint8_t(pieces);
  h.audio_frame_size = uint16_t(last_piece);
  h.reserved2[0] = 1;
  stream_frame_header_write(&h, out);
}

std::vector<int16_t> client_talk_mix(const int16_t *a, size_t na, const int16_t *b, size_t nb) {
  size_t n = na > nb ? na : nb;
  std::vector<int16_t> out(n);
  // The gain starts at 1 on each call and carries from sample to sample. Two samples of 30000 add
  // up to 60000: 32767 is stored, f drops to about 0.546, then recovers a sixteenth of its
  // distance from 1, to about 0.574, for the next sample.
  double f = 1.0;
  for (size_t i = 0; i < n; i++) {
    // The shorter input counts as silence past its end, and the sum is taken in int because two
    // 16-bit samples can exceed 16 bits.
    int s = (i < na ? a[i] : 0) + (i < nb ? b[i] : 0);
    int v = int(s * f);
    if (v > 32767) {
      f = 32767.0 / v;
      v = 32767;
    } else if (v < -32768) {
      f = -32768.0 / v;
      v = -32768;
    }
    if (f < 1) f += (1 - f) / 16;
    out[i] = int16_t(v);
  }
  return out;
}
