// media_frames - what the media modules share about the stream they carry:
// the 32-byte frame header and its checks, splitting received bytes into
// frames, the watermark SEI unit and the save loop that stamps it into a
// recording, hex texts of device records, the request record of a recording,
// and 64-bit file positions.
//
// Results are 1 for success and 0 for failure unless a function says
// otherwise; every failure is logged with the condition that failed. Nothing
// here keeps library-wide state: a stream's splitting state and a save's
// watermark state live in the caller's records.
#ifndef ZOV_MEDIA_FRAMES_H
#define ZOV_MEDIA_FRAMES_H

#include <stdint.h>
#include <stdio.h>

#include "clientsdk.h"
#include "comm_func.h"
#include "media_info.h"
#include "zovos.h"

// ---- frame header ---------------------------------------------------------

#define STREAM_FRAME_HEADER_LEN 32
#define STREAM_FRAME_MAGIC 0x02000000u
#define STREAM_FRAME_MAX 0x100000  // largest frame, header included
#define STREAM_FRAME_TYPE_AUDIO 5
#define STREAM_FRAME_TYPE_PIECE 255

// In memory as on the wire (little-endian fields, no padding); read it with
// stream_frame_header_parse, never by casting received bytes.
struct stream_frame_header {
  uint32_t magic;
  uint32_t frame_size;  // whole frame, header included
  uint8_t frame_type;   // 0 key frame
  uint8_t reserved1[3];
  uint32_t frame_no;
  uint32_t time_stamp;  // ms
  uint32_t video_len;
  uint8_t audio_num[2];  // the audio frame count is their sum
  uint16_t audio_frame_size;
  uint8_t reserved2[4];
};
static_assert(sizeof(stream_frame_header) == STREAM_FRAME_HEADER_LEN, "the frame header is 32 bytes on the wire");

void stream_frame_header_parse(const uint8_t *p, stream_frame_header *h);
void stream_frame_header_write(const stream_frame_header *h, uint8_t *p);

// 1 when the 32 bytes at p hold a frame header whose sizes add up.
int is_valid_frame_header(const uint8_t *p);
// The same check without a log line, for scans over payload bytes, where
// false magics are common.
int frame_header_adds_up(const uint8_t *p);
// 1 when the u16 at offset 6 of a recording's file head names a video type
// whose frames the library takes (11, 21, 23, 31, 32, 41).
int is_known_frame_type(const uint8_t *file_head);
// The frame-header magic of a video type, -1 for an unknown type.
int64_t stream_frame_magic_of_type(int video_type);

// ---- splitting a received stream -----------------------------------------

enum {
  FRAME_DELIVER_SPLIT = 0,   // video, then the audio frames as type 5
  FRAME_DELIVER_PIECES = 1,  // header and received pieces as type 255
  FRAME_DELIVER_WHOLE = 2,   // whole frames, header included
};

typedef int (*stream_frame_func)(intptr_t link, int frame_type, const uint8_t *data, int len, intptr_t usr);

// One per stream, zeroed by its owner, fed from one thread. v_frame_buf is
// allocated on first use (malloc) and freed (free) by the owner.
struct frame_deliver_param {
  int32_t mode;
  uint8_t *v_frame_buf;
  int32_t len;         // bytes held in v_frame_buf
  int32_t frame_left;  // pieces mode: bytes of the running frame still to pass
};

// Feeds received bytes; calls func for every complete frame (split, whole)
// or piece (pieces mode). 0 for bad arguments or a failed allocation.
int deliver_stream_frames(intptr_t link, const uint8_t *buf, int size, stream_frame_func func, intptr_t usr,
                          frame_deliver_param *param);

// ---- watermark --------------------------------------------------------------

#define WATER_MARK_LEN 140
#define WATER_MARK_SEI_MAX 1024

// One per save; zeroed by its owner, who creates the ring and owns the file
// name. The save functions own the SEI, the file and the counters.
struct water_mark_info {
  ringbuf_t *ring_buf;  // received stream bytes not yet saved
  uint8_t sei[WATER_MARK_SEI_MAX];
  int32_t sei_len;
  char filename[MEDIA_FILENAME_LEN];
  FILE *save_fp;          // opened "ab+" on the first frame; closed by the owner
  int32_t sei_written;    // this save's file already carries the watermark
  int64_t written_bytes;  // bytes this record has written to save_fp
};

// Builds the escaped SEI unit of a WATER_MARK_LEN-byte mark into the record.
int set_water_mark_info(water_mark_info *wm, const uint8_t *watermark);
// Writes the next whole frame of the ring to the save file, the first one of
// a save (*written == 0 on entry) with the SEI unit after its header. size is
// the caller's count of bytes in the ring. 1 a frame written, 0 no whole
// frame yet, -1 the save failed (file not opened, not written or not
// flushed, no memory). *written grows by the bytes of each frame that was
// written and flushed whole; a failed frame adds nothing.
int save_frame_with_watermark(water_mark_info *wm, int size, int64_t *written);

// ---- hex texts ------------------------------------------------------------

// Upper-case hex of n bytes and a zero; out_size >= 2n + 1 (else
// QK_ERROR_BUF_SMALL).
int buf_to_string(const uint8_t *buf, int n, char *out, int out_size);
// Lower-case hex and a zero; *out_len = 2n + 1.
int serialize_data(const uint8_t *src, int n, char *out, int out_max, int *out_len);
// len / 2 bytes from pairs of hex digits (an odd last digit is ignored);
// a character that is not a hex digit fails the call.
int unserialize_data(const char *src, int len, uint8_t *out, int out_max, int *out_len);

// ---- records and times ----------------------------------------------------

// The request record of a search result; 0 with QK_ERROR_PARAM for a missing
// record.
int copy_media_info(mp_info *mp, const file_info *c_info);
// Seconds since 1970 of a local time; -1 for none.
int64_t vod_time_to_time_t(const vod_time *t);

// 64-bit positions from two 32-bit halves; fseek's and ftell's results.
int file_fseek(FILE *fp, uint32_t offset_low, int32_t offset_high, int origin);
int64_t file_ftell(FILE *fp);

#endif
