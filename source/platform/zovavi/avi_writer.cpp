// The RIFF AVI file of one conversion: chunks appended as frames come, the
// index kept in memory, headers rewritten with the final counts at the end.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "avi_internal.h"
#include "zovavi.h"
#include "zovos.h"

namespace {

// Writes one AVI file in stages whose order matters: start() opens it and fills the header area,
// put_frame() appends chunks behind that area, and stop() adds the index after the last chunk and
// writes the headers again. pos_ is the offset of the next chunk and moves on once a chunk and its
// index entry are both in place. The counts gathered per frame feed write_headers(). A failed
// chunk, or failed headers in start(), set failed_; from then on frames are refused and stop()
// just closes the file.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t)(uint8_t)s[0] | ((uint32_t)(uint8_t)s[1] << 8) | ((uint32_t)(uint8_t)s[2] << 16) |
         ((uint32_t)(uint8_t)s[3] << 24);
}

constexpr uint32_t k_frame_magic = 0x02000000u;
constexpr uint32_t k_frame_head = 32;
constexpr uint32_t k_frame_max = 0x100000;
constexpr uint32_t k_keyframe = 0x10;  // AVIIF_KEYFRAME
// 25 frames per second, used when the timestamps give no usable period.
constexpr uint32_t k_default_us_per_frame = 40000;
// G.711 A-law, 8000 samples of one byte each per second.
constexpr uint16_t k_audio_format = 6;
constexpr uint32_t k_audio_rate = 8000;

uint32_t get_u32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Little-endian bytes into a growing buffer.
struct le_buf {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    u8((uint8_t)v);
    u8((uint8_t)(v >> 8));
  }
  void u32(uint32_t v) {
    u16((uint16_t)v);
    u16((uint16_t)(v >> 16));
  }
  void bytes(const void *p, size_t n) { b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n); }
  size_t begin_chunk(uint32_t id) {
    u32(id);
    u32(0);
    return b.size();
  }
  // start is the offset begin_chunk returned, just behind the size field, so the size goes into
  // the four bytes before it. The pad byte is not counted: 5 data bytes give size 5 but take 6.
  // Inner chunks must be ended before the outer one, whose size has to cover them.
  void end_chunk(size_t start) {
    uint32_t n = (uint32_t)(b.size() - start);
    for (int i = 0; i < 4; ++i) b[start - 4 + i] = (uint8_t)(n >> (8 * i));
    if (n & 1) u8(0);
  }
};

}  // namespace

avi_writer::~avi_writer() {
  if (fp_ != nullptr) stop();
}

int avi_writer::start(const char *filename) {
  if (filename == nullptr || filename[0] == '\0') return ZOVAVI_ERR_ARG;
  if (fp_ != nullptr) return ZOVAVI_ERR_STATE;
  // A recording often goes to a folder others may write to: only a file of
  // our own is emptied and written (see os_own_file_create).
  const int fd = os_own_file_create(filename, O_RDWR | O_TRUNC, 0644);
  if (fd < 0) return ZOVAVI_ERR_OPEN;
  FILE *fp = fdopen(fd, "r+b");
  if (fp == nullptr) {
    close(fd);
    return ZOVAVI_ERR_OPEN;
  }
  // setvbuf must come before any other use of the stream, and the stream goes on using this memory
  // until fclose, so vbuf_ must not be resized while recording.
  vbuf_.assign(0x40000, 0);
  setvbuf(fp, vbuf_.data(), _IOFBF, vbuf_.size());
  fp_ = fp;
  // head_ is not reset with the rest, because set_head() may have been called before the start.
  failed_ = false;
  index_.clear();
  video_frames_ = video_max_ = audio_max_ = 0;
  audio_bytes_ = 0;
  first_ts_ = last_ts_ = 0;
  width_ = height_ = 0;
  // Headers now, so that a file cut short by a crash still names its format;
  // they are written again with the final counts at the end.
  if (write_headers() != 0) {
    failed_ = true;
    return ZOVAVI_ERR_WRITE;  // the file stays open so that the stop closes it
  }
  pos_ = AVI_MOVI_DATA_POS;
  return 0;
}

// A null or empty head removes the one kept earlier. The bytes reach the file at the next
// write_headers(), so a head set during recording is stored by stop().
void avi_writer::set_head(const uint8_t *head, int size) {
  if (head == nullptr || size <= 0) {
    head_.clear();
    return;
  }
  if (size > ZOVAVI_HEAD_MAX) size = ZOVAVI_HEAD_MAX;
  head_.assign(head, head + size);
}

int avi_writer::put_chunk(uint32_t ckid, const uint8_t *data, uint32_t size, uint32_t flags) {
  uint8_t hdr[8];
  for (int i = 0; i < 4; ++i) {
    hdr[i] = (uint8_t)(ckid >> (8 * i));
    hdr[4 + i] = (uint8_t)(size >> (8 * i));
  }
  static const uint8_t pad = 0;
  if (fseek(fp_, (long)pos_, SEEK_SET) != 0 || fwrite(hdr, 1, 8, fp_) != 8 ||
      (size > 0 && fwrite(data, 1, size, fp_) != size) || ((size & 1) && fwrite(&pad, 1, 1, fp_) != 1)) {
    failed_ = true;
    return ZOVAVI_ERR_WRITE;
  }
  // Offsets count from the 'movi' word at 4092, so the first chunk, at 4096, gets 4. If push_back
  // throws, pos_ has not moved and the next chunk overwrites this one.
  index_.push_back({ckid, flags, (uint32_t)(pos_ - (AVI_MOVI_LIST_POS + 8)), size});
  pos_ += 8 + size + (size & 1);
  return 0;
}

int avi_writer::put_frame(const uint8_t *frame, int size) {
  if (fp_ == nullptr) return ZOVAVI_ERR_STATE;
  if (failed_) return ZOVAVI_ERR_WRITE;
  if (frame == nullptr || size < (int)k_frame_head) return ZOVAVI_ERR_ARG;
  uint32_t fs = get_u32(frame + 4), vl = get_u32(frame + 20);
  // The audio length is the sum of two count bytes times a 16-bit size. With counts 1 and 1, size
  // 160 and 1000 video bytes, the frame must be 32 + 1000 + 320 = 1352 bytes long.
  uint32_t an = (uint32_t)frame[24] + frame[25];
  uint32_t afs = (uint32_t)(frame[26] | (frame[27] << 8));
  if (get_u32(frame) != k_frame_magic || fs != (uint32_t)size || fs > k_frame_max || vl >= fs ||
      (uint64_t)fs != (uint64_t)vl + (uint64_t)an * afs + k_frame_head)
    return ZOVAVI_ERR_FRAME;
  uint32_t audio_len = an * afs;
  // Both chunks, their pads and index entries must fit, or neither goes in.
  uint64_t need = pos_ + (8 + vl + 1) + (audio_len ? 8 + audio_len + 1 : 0) + 8 + (index_.size() + 2) * 16;
  if (need > AVI_FILE_LIMIT) return ZOVAVI_ERR_FULL;

  const uint8_t *video = frame + k_frame_head;
  uint32_t ts = get_u32(frame + 16);
  // A frame with neither video nor audio still gets an empty video chunk and counts as a frame;
  // one with audio alone changes neither the frame count nor the timestamps.
  if (vl > 0 || audio_len == 0) {
    // Tried on each video chunk until one holds a readable parameter set; up to then the size
    // stays 0.
    if (width_ == 0) note_video_size(video, vl);
    int r = put_chunk(fourcc("00dc"), video, vl, frame[8] == 0 ? k_keyframe : 0);
    if (r != 0) return r;
    if (video_frames_ == 0) first_ts_ = ts;
    last_ts_ = ts;
    ++video_frames_;
    if (vl > video_max_) video_max_ = vl;
  }
  if (audio_len > 0) {
    int r = put_chunk(fourcc("01wb"), video + vl, audio_len, k_keyframe);
    if (r != 0) return r;
    audio_bytes_ += audio_len;
    if (audio_len > audio_max_) audio_max_ = audio_len;
  }
  return 0;
}

void avi_writer::note_video_size(const uint8_t *video, uint32_t len) {
  int w = 0, h = 0;
  if (avi_h264_picture_size(video, len, &w, &h)) {
    width_ = w;
    height_ = h;
  }
}

// Builds the whole header area in memory and writes it at offset 0. Its length is the same at each
// call, 4084 bytes plus the 12 of the list head, so a rewrite never touches the first chunk.
int avi_writer::write_headers() {
  uint32_t us_per_frame = k_default_us_per_frame;
  // The stream's own clock (ms) gives the average frame period; AVI has one
  // fixed rate per stream.
  if (video_frames_ >= 2) {
    // The 32-bit subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
    // 101 frames over 4000 ms give 4000000 / 100 = 40000. A period outside 1 ms to 10 s is ignored
    // and the default kept.
    uint64_t span_us = (uint64_t)(uint32_t)(last_ts_ - first_ts_) * 1000;
    uint64_t per = span_us / (video_frames_ - 1);
    if (per >= 1000 && per <= 10000000) us_per_frame = (uint32_t)per;
  }
  bool audio = audio_bytes_ > 0;
  uint32_t streams = audio ? 2 : 1;
  uint64_t movi_bytes = pos_ > AVI_MOVI_DATA_POS ? pos_ - AVI_MOVI_DATA_POS : 0;
  uint64_t seconds_x1e6 = (uint64_t)video_frames_ * us_per_frame;
  // Bytes per second, rounded up; without frames it is 0, which avoids a division by zero.
  uint32_t max_bps = seconds_x1e6 ? (uint32_t)((movi_bytes * 1000000 + seconds_x1e6 - 1) / seconds_x1e6) : 0;
  uint32_t suggested = video_max_ > audio_max_ ? video_max_ : audio_max_;

  le_buf h;
  h.u32(fourcc("RIFF"));
  h.u32(0);  // set below
  h.u32(fourcc("AVI "));
  size_t hdrl = h.begin_chunk(fourcc("LIST"));
  h.u32(fourcc("hdrl"));
  size_t avih = h.begin_chunk(fourcc("avih"));
  h.u32(us_per_frame);
  h.u32(max_bps);
  h.u32(0);              // padding granularity
  h.u32(0x10 | 0x100);   // has index, interleaved
  h.u32(video_frames_);  // total frames
  h.u32(0);              // initial frames
  h.u32(streams);
  h.u32(suggested + 8);
  h.u32((uint32_t)width_);
  h.u32((uint32_t)height_);
  for (int i = 0; i < 4; ++i) h.u32(0);
  h.end_chunk(avih);

  size_t vstrl = h.begin_chunk(fourcc("LIST"));
  h.u32(fourcc("strl"));
  size_t vstrh = h.begin_chunk(fourcc("strh"));
  h.u32(fourcc("vids"));
  h.u32(fourcc("H264"));
  h.u32(0);             // flags
  h.u16(0);             // priority
  h.u16(0);             // language
  h.u32(0);             // initial frames
  // Rate divided by scale is the frame rate: 1000000 / 40000 = 25.
  h.u32(us_per_frame);  // scale
  h.u32(1000000);       // rate
  h.u32(0);             // start
  h.u32(video_frames_);
  h.u32(video_max_ + 8);
  h.u32(0xFFFFFFFFu);  // quality: default
  h.u32(0);            // sample size: frames vary
  h.u16(0);
  h.u16(0);
  h.u16((uint16_t)width_);
  h.u16((uint16_t)height_);
  h.end_chunk(vstrh);
  size_t vstrf = h.begin_chunk(fourcc("strf"));
  h.u32(40);
  h.u32((uint32_t)width_);
  h.u32((uint32_t)height_);
  h.u16(1);
  h.u16(24);
  h.u32(fourcc("H264"));
  h.u32((uint32_t)width_ * (uint32_t)height_ * 3);
  for (int i = 0; i < 4; ++i) h.u32(0);
  h.end_chunk(vstrf);
  if (!head_.empty()) {
    size_t strd = h.begin_chunk(fourcc("strd"));
    h.bytes(head_.data(), head_.size());
    h.end_chunk(strd);
  }
  h.end_chunk(vstrl);

  if (audio) {
    size_t astrl = h.begin_chunk(fourcc("LIST"));
    h.u32(fourcc("strl"));
    size_t astrh = h.begin_chunk(fourcc("strh"));
    h.u32(fourcc("auds"));
    h.u32(0);
    h.u32(0);
    h.u16(0);
    h.u16(0);
    h.u32(0);
    h.u32(1);  // scale
    h.u32(k_audio_rate);
    h.u32(0);
    h.u32(audio_bytes_ > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)audio_bytes_);
    h.u32(audio_max_ + 8);
    h.u32(0xFFFFFFFFu);
    h.u32(1);  // one byte per sample
    for (int i = 0; i < 4; ++i) h.u16(0);
    h.end_chunk(astrh);
    size_t astrf = h.begin_chunk(fourcc("strf"));
    h.u16(k_audio_format);
    h.u16(1);
    h.u32(k_audio_rate);
    h.u32(k_audio_rate);
    h.u16(1);
    h.u16(8);
    h.u16(0);
    h.end_chunk(astrf);
    h.end_chunk(astrl);
  }
  h.end_chunk(hdrl);

  // JUNK up to the movi list, whose size covers the chunks written so far.
  size_t junk = h.begin_chunk(fourcc("JUNK"));
  // The JUNK head is already in the buffer and must end by the list position. The padding is added
  // before end_chunk so that JUNK's size covers it. All chunks before it have even lengths, so no
  // pad byte follows and the list starts at exactly 4084.
  if (h.b.size() > AVI_MOVI_LIST_POS) return ZOVAVI_ERR_WRITE;
  h.b.resize(AVI_MOVI_LIST_POS, 0);
  h.end_chunk(junk);
  h.u32(fourcc("LIST"));
  h.u32((uint32_t)(4 + movi_bytes));
  h.u32(fourcc("movi"));
  // The RIFF size leaves out its own first 8 bytes but includes the index. With pos_ 5000 and two
  // entries it is 4992 + 8 + 32 = 5032, for a file of 5040 bytes.
  uint64_t riff = (pos_ > AVI_MOVI_DATA_POS ? pos_ : AVI_MOVI_DATA_POS) - 8;
  if (!index_.empty() || pos_ > AVI_MOVI_DATA_POS) riff += 8 + index_.size() * 16;
  for (int i = 0; i < 4; ++i) h.b[4 + i] = (uint8_t)(riff >> (8 * i));

  if (fseek(fp_, 0, SEEK_SET) != 0 || fwrite(h.b.data(), 1, h.b.size(), fp_) != h.b.size()) return ZOVAVI_ERR_WRITE;
  return 0;
}

int avi_writer::stop() {
  if (fp_ == nullptr) return ZOVAVI_ERR_STATE;
  int r = failed_ ? ZOVAVI_ERR_WRITE : 0;
  if (r == 0) {
    if (pos_ < AVI_MOVI_DATA_POS) pos_ = AVI_MOVI_DATA_POS;
    le_buf idx;
    idx.u32(fourcc("idx1"));
    idx.u32((uint32_t)(index_.size() * 16));
    for (const index_entry &e : index_) {
      idx.u32(e.ckid);
      idx.u32(e.flags);
      idx.u32(e.offset);
      idx.u32(e.size);
    }
    if (fseek(fp_, (long)pos_, SEEK_SET) != 0 || fwrite(idx.b.data(), 1, idx.b.size(), fp_) != idx.b.size())
      r = ZOVAVI_ERR_WRITE;
    if (r == 0) r = write_headers();
  }
  // fclose flushes what is still buffered, so a full disk may show only here. An earlier error is
  // kept, and the stream is gone either way, so fp_ is cleared in both cases.
  if (fclose(fp_) != 0 && r == 0) r = ZOVAVI_ERR_WRITE;
  fp_ = nullptr;
  vbuf_.clear();
  vbuf_.shrink_to_fit();
  return r;
}
