// Link events of download objects (kind 3): the accept with the video head,
// a refusal, the data packages with their progress, command replies and a
// lost link.
#include <string.h>

#include "client_media_link.h"
#include "download_internal.h"
#include "zovos.h"

namespace {

// Large writes: the page cache takes a 1 MiB write far faster than sixteen
// of one package each.
constexpr size_t kFileBufferLen = 1 << 20;

enum { SESSION_NEW = 0 };

bool ends_avi(const char *name) {
  size_t n = strlen(name);
  return n >= 4 && (strcmp(name + n - 4, ".avi") == 0 || strcmp(name + n - 4, ".mpg") == 0);
}

bool is_record_head(const uint8_t *d, int len) {
  return len >= DOWNLOAD_RECORD_HEAD_LEN && is_known_frame_type(d);
}

uint16_t video_mode_of(const uint8_t *d) {
  uint16_t v;
  media_get_u16(d + 6, &v);
  return v;
}

// Opens the save file when none is open; false when it cannot be. file_mu
// held.
bool open_file(NetDownload *p, const char *mode) {
  if (p->fp != nullptr) return true;
  p->fp = os_own_file_fopen(p->save_file, mode);
  if (p->fp == nullptr) {
    OS_LOG_E("fopen(%s) failed", p->save_file);
    return false;
  }
  if (!p->file_buf) p->file_buf.reset(new char[kFileBufferLen]);
  setvbuf(p->fp, p->file_buf.get(), _IOFBF, kFileBufferLen);
  return true;
}

// A new-file answer, also to a re-request (a restarted server no longer
// knows the offset): the recording comes again from its start, so the file
// starts again, converted or plain, and every count with it. Keeping a
// running conversion would append the whole recording to what it holds.
void start_again(NetDownload *p) {
  // The writer drains into the old file before the counts are cleared: its
  // frames would count otherwise.
  download_avi_end(p);
  {
    std::lock_guard<std::mutex> g(p->file_mu);
    if (p->fp != nullptr) {
      if (fclose(p->fp) != 0) OS_LOG_E("fclose(%s) failed", p->save_file);  // reopened empty below
      p->fp = nullptr;
    }
    p->file_size = 0;
    p->avi_received = 0;
    p->received = 0;
    p->is_own_record = false;
    p->video_mode = 0;
    p->write_failed = false;
  }
  p->finished = false;
  p->position = 0;
}

void on_accept(NetDownload *p, MpPackage *pkg) {
  if (p->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_E("netdown->status == CLIENT_NET_STATUS_OK");
    return;
  }
  int len0 = pkg->size >= 1 && pkg->attr[0] != nullptr ? mp_attr_len(pkg->attr[0]) : 0;
  if (len0 < 8 || len0 > 8 + MAX_VIDEO_HEAD_LEN) {
    OS_LOG_E(
        "attr_data->head.len < sizeof(MpAttrData) + sizeof(MPRealplayAcceptData)|| attr_data->head.len > "
        "sizeof(MpAttrData) + sizeof(MPRealplayAcceptData) + MAX_VIDEO_HEAD_LEN");
    return;
  }
  const uint8_t *head = mp_attr_data(pkg->attr[0]) + 4;
  int head_len = len0 - 8;
  p->is_avi_file = ends_avi(p->save_file);
  uint32_t session = 0;
  if (pkg->size < 2 || pkg->attr[1] == nullptr || !mp_attr_get_u32(pkg->attr[1], &session)) {
    OS_LOG_E("attr_session == NULL");
    return;
  }
  int kind = int(session & 0xFF);
  if (p->failed) return;
  if (p->finished) {
    // Nothing is asked once the end came; an answer that still arrives must
    // not start the whole recording over it.
    OS_LOG_E("download complete, answer ignored");
    return;
  }
  p->stall.feed();
  if (kind == SESSION_NEW) start_again(p);
  bool opened = true;
  {
    std::unique_lock<std::mutex> g(p->file_mu);
    if (kind == DOWN_TYPE_FILE || kind == DOWN_TYPE_TIME) {
      // A resumed file goes on where it ends: a head that comes with the
      // resume is not part of it.
      if (!download_converting(p)) opened = open_file(p, "ab+");
    } else if (kind == SESSION_NEW) {
      if (head_len > 0) {
        if (p->is_avi_file && head_len == DOWNLOAD_RECORD_HEAD_LEN && is_known_frame_type(head)) {
          p->is_own_record = true;
          p->video_mode = video_mode_of(head);
        }
        if (p->is_own_record && p->video_mode == 21 && download_avi_available()) {
          if (!download_converting(p)) {
            opened = download_avi_start(p, head, head_len) != 0;
            // The head is the stream's first bytes, counted as a plain
            // download counts it in its file: resume offsets agree.
            if (opened) p->avi_received += head_len;
          }
        } else {
          opened = open_file(p, "wb+");
        }
      } else if (!p->is_avi_file) {
        opened = open_file(p, "wb+");
      }
      if (opened && p->fp != nullptr && head_len > 0) {
        size_t t = fwrite(head, 1, size_t(head_len), p->fp);
        p->file_size += int64_t(t);
        opened = t == size_t(head_len);
      }
    }
  }
  if (!opened) {
    download_fail(p);
    return;
  }
  uint8_t buf[64];
  MpPackage out;
  bool sent = false;
  if (!mp_build_package_get_res(buf, sizeof buf, MODULE_VS, MODULE_CLIENT_SDK, &out)) {
    OS_LOG_E("!mp_build_package_get_res");
    return;
  }
  os_main_lock();
  mslink_t *link = p->mslink;
  sent = link != nullptr && ms_send_package(link, &out);
  os_main_unlock();
  if (!sent) {
    OS_LOG_E("!ms_send_package(netdown->mslink, &send_package)");
    return;
  }
  client_download_notify(p, DOWN_MSG_ACCEPTED, nullptr, 0);
}

void on_refuse(NetDownload *p, MpPackage *pkg) {
  if (pkg->size < 2) {
    OS_LOG_E("package->size < 2");
    return;
  }
  uint8_t rec[16] = {};
  if (pkg->attr[0] != nullptr && mp_attr_data_len(pkg->attr[0]) >= 4) memcpy(rec, mp_attr_data(pkg->attr[0]), 4);
  int ok = CLIENT_NET_STATUS_OK;
  p->head.status.compare_exchange_strong(ok, 0);
  client_download_notify(p, DOWN_MSG_REFUSED, rec, sizeof rec);
}

// The bytes of the recording the download holds: what came for a
// conversion, else the file's size once its buffer is flushed.
int64_t stream_bytes(NetDownload *p) {
  if (download_converting(p)) return p->avi_received;
  int64_t n = download_file_len(p->save_file);
  return n >= 0 ? n : p->received.load();
}

// An end that leaves a recording of known size short (a resumed server that
// ends at once, or resumed elsewhere) is no end: the download stays
// unfinished, so its link's loss or stall asks again from the file's end.
bool ends_short(NetDownload *p) {
  if (p->known_size == 0) return false;
  download_flush_file(p);
  if (p->failed) return false;
  int64_t have = stream_bytes(p);
  if (have >= int64_t(p->known_size)) return false;
  OS_LOG_E("end with %lld of %u bytes, not complete", static_cast<long long>(have), unsigned(p->known_size));
  return true;
}

// The download's end: what is buffered reaches the file, and a conversion
// writes out its queue and closes the file; a failure ends the download
// instead, so that 100 is never told for bytes that are not on disk.
void finish_file(NetDownload *p) {
  download_flush_file(p);
  if (p->failed) return;
  if (!download_avi_finish(p)) download_fail(p);
}

// Data after the end never reaches the file: the download is complete.
bool after_end(NetDownload *p, int len) {
  if (!p->finished) return false;
  if (!p->after_end_logged.exchange(true)) OS_LOG_E("data after the download's end, %d bytes dropped", len);
  return true;
}

void write_payload(NetDownload *p, const uint8_t *data, int n, uint32_t progress) {
  bool failed_now = false;
  bool convert = false;
  bool start_failed = false;
  {
    std::lock_guard<std::mutex> g(p->file_mu);
    convert = download_converting(p);
    if (p->is_avi_file && p->fp == nullptr && !convert && !p->failed) {
      if (is_record_head(data, n)) {
        p->is_own_record = true;
        p->video_mode = video_mode_of(data);
      }
      if (p->is_own_record && p->video_mode == 21 && download_avi_available()) {
        convert = download_avi_start(p, nullptr, 0) != 0;
        start_failed = !convert;
      } else {
        start_failed = !open_file(p, "wb+");
      }
    }
    if (p->fp != nullptr && n > 0) {
      size_t t = fwrite(data, 1, size_t(n), p->fp);
      if (t != size_t(n)) {
        OS_LOG_E("t != size");
        failed_now = true;
      }
      p->file_size += int64_t(t);
      if (p->paused && fflush(p->fp) != 0) failed_now = true;
    }
  }
  if (convert && n > 0) {
    download_avi_queue(p, data, n);
    p->avi_received += n;
  }
  if (convert && download_avi_failed(p)) failed_now = true;
  if (start_failed || failed_now) {
    // The file lacks what came: going on would leave a hole in it.
    p->write_failed = true;
    download_fail(p);
    return;
  }
  if (progress != 0) {
    int pos = progress > 100 ? 100 : int(progress);
    if (pos == 100) {
      if (ends_short(p)) {
        p->write_failed = false;
        return;
      }
      finish_file(p);
      if (p->failed) return;
      p->position = pos;
      p->finished = true;
      if (p->is_avi_file) client_download_notify_complete(p);
    } else {
      p->position = pos;
    }
  }
  p->write_failed = false;
}

void on_data(NetDownload *p, MpPackage *pkg) {
  p->stall.feed();
  int ok = 0;
  if (p->head.status.compare_exchange_strong(ok, CLIENT_NET_STATUS_OK))
    client_download_notify(p, DOWN_MSG_DATA, nullptr, 0);
  if (pkg->size < 2 || pkg->attr[0] == nullptr || mp_attr_len(pkg->attr[0]) < 4) {
    OS_LOG_E("attr_data->head.len < sizeof(MpAttrData)");
    return;
  }
  uint32_t progress = 0;
  if (mp_attr_len(pkg->attr[1]) != 8 || !mp_attr_get_u32(pkg->attr[1], &progress)) {
    OS_LOG_E("attr_session->head.len != sizeof(MpAttrSession)");
    return;
  }
  uint32_t err = 0;
  if (pkg->size >= 3) {
    if (pkg->attr[2] == nullptr || mp_attr_len(pkg->attr[2]) != 8 || !mp_attr_get_u32(pkg->attr[2], &err)) {
      OS_LOG_E("attr_error->head.len != 8");
      return;
    }
  }
  p->error_no = int32_t(err);
  if (p->failed) {
    OS_LOG_I("download failed, data dropped.");
    return;
  }
  // A video server holds its pause itself: what still comes (sent behind
  // its reply, or after a resume whose reply was lost) is the recording's
  // next bytes and never comes again.
  if (p->paused && p->module_d != MODULE_VS) {
    OS_LOG_I("download pause.");
    return;
  }
  const uint8_t *data = mp_attr_data(pkg->attr[0]);
  int n = mp_attr_data_len(pkg->attr[0]);
  int capped = progress > 100 ? 100 : int(progress);
  client_download_data_func f;
  intptr_t usr;
  {
    std::lock_guard<std::mutex> g(p->cb_mu);
    f = p->data_func;
    usr = p->data_usr;
    // Kept whether or not a callback is set yet: one set later gets it.
    if (!p->has_first) {
      p->first_data.assign(data, data + n);
      p->has_first = true;
    }
  }
  if (f != nullptr) {
    // A close waits for this call and none starts after it.
    client_callback_scope cb(p);
    if (cb) {
      f(p->handle, 0, data, n, capped, usr);
      p->received += n;
    }
  }
  if (after_end(p, n)) return;
  if (n > 0 || progress < 100) {
    write_payload(p, data, n, progress);
    return;
  }
  // The end: an empty payload at 100.
  if (ends_short(p)) return;
  finish_file(p);
  if (p->failed) return;
  p->finished = true;
  if (!p->write_failed) p->position = 100;
  if (p->is_avi_file) client_download_notify_complete(p);
}

void on_lost(NetDownload *p, mslink_t *link) {
  // Stopped here rather than left to the timer, which no longer knows it.
  if (!media_link_lost(p, link)) return;
  download_flush_file(p);
  client_download_notify(p, DOWN_MSG_LINK_LOST, nullptr, 0);
}

const media_link_handlers<NetDownload> k_events = {on_lost,
                                                   on_accept,
                                                   on_refuse,
                                                   on_data,
                                                   "((NetDownload*)netdown)->mslink != link",
                                                   "netdown->status != CLIENT_NET_STATUS_OK"};

}  // namespace

void download_flush_file(NetDownload *p) {
  bool failed = false;
  {
    std::lock_guard<std::mutex> g(p->file_mu);
    if (p->fp != nullptr && fflush(p->fp) != 0) {
      OS_LOG_E("fflush(%s) failed", p->save_file);
      p->write_failed = true;
      failed = true;
    }
  }
  // Buffered payloads meet the disk here: a failed flush is a failed write,
  // as is a frame the conversion could not write.
  if (failed || download_avi_failed(p)) download_fail(p);
}

void download_fail(NetDownload *p) {
  if (p->failed.exchange(true)) return;
  uint8_t rec[16] = {};
  media_put_u32(rec, QK_ERROR_FILE);
  client_download_notify(p, DOWN_MSG_REFUSED, rec, sizeof rec);
}

bool download_converting(NetDownload *p) {
  std::lock_guard<std::mutex> g(p->conv_mu);
  return p->avi != nullptr;
}

bool download_close_file(NetDownload *p) {
  std::lock_guard<std::mutex> g(p->file_mu);
  bool ok = p->fp == nullptr || fclose(p->fp) == 0;
  p->fp = nullptr;
  if (!ok) {
    OS_LOG_E("fclose(%s) failed", p->save_file);
    p->write_failed = true;
  }
  return ok;
}

void client_download_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  media_link_dispatch(static_cast<NetDownload *>(obj), link, event, pkg, k_events);
}
