// What the zovavi files share: the writer of one AVI file and the reader of
// an H.264 sequence parameter set.
#ifndef ZOVAVI_INTERNAL_H
#define ZOVAVI_INTERNAL_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

// Offset of the 'movi' list: the headers are written into a fixed area in
// front of it (JUNK-padded), so they can be rewritten at the end whatever
// streams turned up.
#define AVI_MOVI_LIST_POS 4084
#define AVI_MOVI_DATA_POS 4096
// AVI 1.0 offsets are 32-bit and many readers take them as signed.
#define AVI_FILE_LIMIT 0x7FFF0000u

class avi_writer {
 public:
  avi_writer() = default;
  ~avi_writer();
  avi_writer(const avi_writer &) = delete;
  avi_writer &operator=(const avi_writer &) = delete;

  int start(const char *filename);
  void set_head(const uint8_t *head, int size);
  int put_frame(const uint8_t *frame, int size);
  int stop();
  bool recording() const { return fp_ != nullptr; }

 private:
  struct index_entry {
    uint32_t ckid, flags, offset, size;
  };
  int put_chunk(uint32_t ckid, const uint8_t *data, uint32_t size, uint32_t flags);
  int write_headers();
  void note_video_size(const uint8_t *video, uint32_t len);

  FILE *fp_ = nullptr;
  std::vector<char> vbuf_;
  bool failed_ = false;
  uint64_t pos_ = 0;  // where the next chunk goes
  std::vector<index_entry> index_;
  std::vector<uint8_t> head_;
  uint32_t video_frames_ = 0, video_max_ = 0;
  uint64_t audio_bytes_ = 0;
  uint32_t audio_max_ = 0;
  uint32_t first_ts_ = 0, last_ts_ = 0;
  int width_ = 0, height_ = 0;
};

// Picture size from the first sequence parameter set in an Annex B buffer;
// false when there is none or it cannot be read.
bool avi_h264_picture_size(const uint8_t *data, uint32_t len, int *width, int *height);

#endif
