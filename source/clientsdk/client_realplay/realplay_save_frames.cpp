// The two writers that need whole stream frames out of the received bytes:
// the audio-only file and the AVI conversion. Each keeps the bytes that do
// not make a whole frame yet in the record, so a frame may come in any number
// of packages.
#include <string.h>

#include <algorithm>

#include "realplay_save.h"

namespace {

const uint8_t k_magic[4] = {0x00, 0x00, 0x00, 0x02};

// Appends data to the scan buffer and calls on_frame(frame, header) for every
// whole, sound frame in it. A header that does not add up, or whose frame is
// followed by bytes that do not begin the next magic (its length lied), costs
// one byte: the search goes on from the next, so a false header never holds
// the frames behind it back. A frame at the very end is not held back to
// wait for that check.
template <class OnFrame>
void cut_frames(std::vector<uint8_t> &buf, const uint8_t *data, int size, OnFrame on_frame) {
  buf.insert(buf.end(), data, data + size);
  const int len = (int)buf.size();
  const uint8_t *b = buf.data();
  int pos = 0, keep = 0;
  for (;;) {
    int i = pos;
    while (i + STREAM_FRAME_HEADER_LEN <= len && memcmp(b + i, k_magic, 4) != 0) ++i;
    if (i + STREAM_FRAME_HEADER_LEN > len) {
      // A magic whose header is not all here yet lies in the last 31 bytes.
      keep = std::max(pos, len - (STREAM_FRAME_HEADER_LEN - 1));
      break;
    }
    if (!is_valid_frame_header(b + i)) {
      pos = i + 1;
      continue;
    }
    stream_frame_header h;
    stream_frame_header_parse(b + i, &h);
    int fs = (int)h.frame_size;
    if (len - i < fs) {
      keep = i;
      break;
    }
    int after = std::min(4, len - i - fs);
    if (after > 0 && memcmp(b + i + fs, k_magic, (size_t)after) != 0) {
      pos = i + 1;
      continue;
    }
    on_frame(b + i, h);
    pos = i + fs;
  }
  buf.erase(buf.begin(), buf.begin() + keep);
}

}  // namespace

int save_auido_data(netreal *r, const uint8_t *data, int size) {
  if (r == nullptr || size < 0 || (data == nullptr && size > 0)) return -1;
  if (size == 8 && memcmp(data, "FEOF", 4) == 0) return 0;
  if (r->audio_file == nullptr) return -1;
  cut_frames(r->audio_scan, data, size, [&](const uint8_t *frame, const stream_frame_header &h) {
    if (r->audio_failed) return;
    stream_frame_header a = h;
    a.frame_size -= a.video_len;
    a.video_len = 0;
    if (a.frame_type == 1) a.frame_type = STREAM_FRAME_TYPE_AUDIO;
    uint8_t head[STREAM_FRAME_HEADER_LEN];
    stream_frame_header_write(&a, head);
    size_t audio = h.frame_size - STREAM_FRAME_HEADER_LEN - h.video_len;
    size_t put = fwrite(head, 1, sizeof head, r->audio_file);
    if (audio > 0 && put == sizeof head)
      put += fwrite(frame + STREAM_FRAME_HEADER_LEN + h.video_len, 1, audio, r->audio_file);
    r->audio_size += put;
    if (put != sizeof head + audio) {
      OS_LOG_E("fwrite audio file %d of %d", (int)put, (int)(sizeof head + audio));
      client_realplay_audio_failed(r);
    }
  });
  return 1;
}

void client_realplay_avi_reset(netreal *r) {
  r->avi_scan.clear();
  r->avi_scan.shrink_to_fit();
  r->first_key_seen = 0;
}

void client_realplay_audio_failed(netreal *r) {
  if (r->audio_failed) return;
  r->audio_failed = true;
  client_realplay_report_save_failed(r->head.fd, REALPLAY_SAVE_AUDIO);
}

void client_realplay_audio_reset(netreal *r) {
  r->audio_scan.clear();
  r->audio_scan.shrink_to_fit();
}

int client_realplay_put_avi(netreal *r, const uint8_t *data, int size) {
  if (!r->blHasRecHeader) {
    OS_LOG_E("-----------!blHasRecHeader------------");
    return -1;
  }
  const realplay_avi_api *avi = client_realplay_avi();
  cut_frames(r->avi_scan, data, size, [&](const uint8_t *frame, const stream_frame_header &h) {
    // A file starts with a key frame; what comes before it is useless.
    if (!r->first_key_seen && h.frame_type != 0) {
      OS_LOG_I("--------not I");
      return;
    }
    r->first_key_seen = 1;
    if (avi == nullptr || r->izovaviID == -1 || r->avi_failed) return;
    int ret = avi->put(r->izovaviID, frame, (int)h.frame_size);
    if (ret == ZOVAVI_ERR_FRAME) {
      // Refused whole, the file as it was: one picture less, nothing broken.
      OS_LOG_E("RV_AVIPutData refused a frame of %d bytes", (int)h.frame_size);
      return;
    }
    if (ret != 0) {
      OS_LOG_E("RV_AVIPutData failed, iret is %d", ret);
      r->avi_failed = true;
      client_realplay_report_save_failed(r->head.fd, REALPLAY_SAVE_AVI);
      return;
    }
    r->save_size += h.frame_size;
  });
  return 1;
}
