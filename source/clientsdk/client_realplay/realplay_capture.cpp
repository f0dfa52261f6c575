// One picture of a channel as a BMP file: a live video opened for the
// purpose, its first decoded picture, then the video closed again.
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>

#include "client_media_settings.h"
#include "client_realplay.h"

namespace {

// The pictures a capture waits for, by number; the player's thread finds the
// record only while its capture still waits, so a late picture is dropped.
struct capture_record {
  bool got = false;
  int width = 0, height = 0;
  std::vector<uint8_t> yuv;  // Y, then Cr, then Cb: the converter's order
};

std::mutex &s_mu = *new std::mutex;
std::condition_variable &s_cv = *new std::condition_variable;
std::map<intptr_t, capture_record *> &s_captures = *new std::map<intptr_t, capture_record *>;
intptr_t s_next = 1;
std::atomic<int> s_wait_ms{10000};

void on_picture(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int width, int height, intptr_t usr) {
  if (y == nullptr || cb == nullptr || cr == nullptr || width <= 0 || height <= 0 || width > 0x7FFF || height > 0x7FFF)
    return;
  std::lock_guard<std::mutex> g(s_mu);
  auto it = s_captures.find(usr);
  if (it == s_captures.end() || it->second->got) return;
  capture_record *c = it->second;
  size_t luma = (size_t)width * height, chroma = (size_t)(width / 2) * (height / 2);
  c->yuv.resize(luma + 2 * chroma);
  memcpy(c->yuv.data(), y, luma);
  memcpy(c->yuv.data() + luma, cr, chroma);
  memcpy(c->yuv.data() + luma + chroma, cb, chroma);
  c->width = width;
  c->height = height;
  c->got = true;
  s_cv.notify_all();
}

}  // namespace

void client_capture_set_wait_ms(int ms) {
  if (ms >= 0) s_wait_ms = ms;
}

extern "C" {

CLIENT_SETTINGS_API int client_sdk_capture_bmp_ex(const char *dev_id, const char *username, const char *password,
                                                  const char *client_sup_id, const char *dev_sup_id, int channel,
                                                  int stream, int value1, int value2, client_pic_info *pic_info) {
  if (pic_info == nullptr) {
    OS_LOG_E("pic_info == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // channel and stream are numbers, never an address to ask: the video is
  // requested by id with the play information {value1, value2}, decoded
  // without a window.
  OS_LOG_I("capture channel %d stream %d", channel, stream);
  client_realplay_info info{value1, value2, 0};
  handle_qk fd = client_sdk_realplay4_ex(dev_id, username, password, client_sup_id, dev_sup_id, nullptr, 0, &info,
                                         nullptr, 0, -1, 1);
  if (fd == -1) {
    OS_LOG_E("client_sdk_realplay3_ex failed");
    return 0;
  }
  capture_record rec;
  intptr_t id;
  {
    std::lock_guard<std::mutex> g(s_mu);
    id = s_next++;
    s_captures[id] = &rec;
  }
  // Kept by the video until its player is made at the accept; the plain
  // picture callback would be refused while there is no player yet.
  client_sdk_reg_yuv_callback_ex(fd, on_picture, id);
  bool got;
  {
    std::unique_lock<std::mutex> g(s_mu);
    got = s_cv.wait_for(g, std::chrono::milliseconds(s_wait_ms.load()), [&] { return rec.got; });
    s_captures.erase(id);
  }
  client_sdk_stop_realplay(fd);
  if (!got) {
    OS_LOG_E("no picture in time");
    return 0;
  }
  uint32_t need = client_bmp_size(rec.width, rec.height);
  if (need == 0 || pic_info->image_len < need) {
    OS_LOG_E("pic_info->imageLen < bmp_info.width*bmp_info.height*3");
    client_set_error(QK_ERROR_BUF_SMALL);
    return 0;
  }
  uint32_t len = pic_info->image_len;
  if (client_bmp_from_yuv420(rec.yuv.data(), rec.width, rec.height, pic_info->image, &len) != 1) return 0;
  pic_info->flag = 1;
  pic_info->width = (uint32_t)rec.width;
  pic_info->height = (uint32_t)rec.height;
  pic_info->image_len = len;
  return 1;
}

}  // extern "C"
