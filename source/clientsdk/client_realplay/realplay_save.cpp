// Saving live video: the exports that start, change and stop a save, and the
// steps of the accept, the data path and the close that feed them. The record
// fields of saving change under the record's save_mu; the exports also hold
// os_main_lock around it, and never call the application under either.
#include "realplay_save.h"

#include <string.h>

#include "client_realplay_save.h"
#include "zovos.h"

namespace {

struct main_lock {
  main_lock() { os_main_lock(); }
  ~main_lock() { os_main_unlock(); }
  main_lock(const main_lock &) = delete;
  main_lock &operator=(const main_lock &) = delete;
};

// The record of a handle for the scope.
struct live_ref {
  netreal *r;
  explicit live_ref(handle_qk fd) : r(client_realplay_from_fd(fd)) {}
  ~live_ref() {
    if (r != nullptr) client_obj_release(r);
  }
  live_ref(const live_ref &) = delete;
  live_ref &operator=(const live_ref &) = delete;
};

bool check_name(const char *filename) {
  if (filename == nullptr) {
    OS_LOG_E("filename == NULL");
    client_set_error(QK_ERROR_PARAM);
    return false;
  }
  if (strlen(filename) >= REALPLAY_SAVE_NAME_LEN) {
    OS_LOG_E("strlen(filename) >= MAX_PATH");
    client_set_error(QK_ERROR_PARAM);
    return false;
  }
  return true;
}

FILE *open_save(const char *filename) {
  FILE *fp = os_own_file_fopen(filename, "wb+");
  if (fp == nullptr) {
    OS_LOG_E("fopen err %s", filename);
    client_set_error(QK_ERROR_FILE);
  }
  return fp;
}

bool is_avi_name(const char *name) {
  size_t n = strlen(name);
  return n >= 5 && (strcmp(name + n - 4, ".avi") == 0 || strcmp(name + n - 4, ".mpg") == 0);
}

// The video head straight into the file; true when it went whole (an empty
// head counts as written). A short write rewinds the file so that the next
// package tries again from its start.
bool write_head(netreal *r, FILE *fp, uint64_t *size, const char *log) {
  int n = r->file_head_size;
  if (n <= 0) return true;
  if (fwrite(r->file_head, 1, (size_t)n, fp) != (size_t)n) {
    rewind(fp);
    OS_LOG_E("%s", log);
    return false;
  }
  *size += (uint64_t)n;
  return true;
}

// The data path takes save_mu only while something is saved.
void update_saving(netreal *r) {
  r->saving = r->save_file != nullptr || r->izovaviID != -1;
}

// An AVI conversion taken out of the record under save_mu, stopped with or
// without it.
struct taken_avi {
  int id = -1;
  bool failed = false;
  handle_qk fd = -1;
};

// save_mu held.
taken_avi take_avi(netreal *r) {
  taken_avi t;
  if (r->izovaviID == -1) return t;
  t = {r->izovaviID, r->avi_failed, r->head.fd};
  r->izovaviID = -1;
  r->avi_failed = false;
  client_realplay_avi_reset(r);
  update_saving(r);
  return t;
}

void finish_avi(taken_avi &t) {
  if (t.id == -1) return;
  const realplay_avi_api *avi = client_realplay_avi();
  if (avi != nullptr) {
    // The index and the final headers: what a put left buffered meets the
    // disk only here.
    int ret = avi->stop(t.id);
    if (ret != 0) {
      OS_LOG_E("RV_AVIStopRecord failed, iret is %d", ret);
      if (!t.failed) client_realplay_report_save_failed(t.fd, REALPLAY_SAVE_AVI);
    }
    avi->destroy(t.id);
  }
  t.id = -1;
}

// Ends the AVI conversion (save_mu held).
void stop_avi(netreal *r) {
  taken_avi t = take_avi(r);
  finish_avi(t);
}

// A save file taken out of the record under the locks and finished with none
// held: its watermark writer drains the ring into the file, and a wait for
// the disk (a slow one, a read-back's flush) holds no other video's call.
struct taken_file {
  FILE *fp = nullptr;
  realplay_watermark *wm = nullptr;
  char name[REALPLAY_SAVE_NAME_LEN] = "";
};

// save_mu held.
taken_file take_save_file(netreal *r) {
  taken_file t;
  if (r->watermark_on) {
    t.wm = r->water_mark_info;
    r->water_mark_info = nullptr;
    r->watermark_on = 0;
  }
  t.fp = r->save_file;
  snprintf(t.name, sizeof t.name, "%s", r->save_name);
  r->save_file = nullptr;
  update_saving(r);
  return t;
}

// No lock held.
void drain_watermark(taken_file &t) {
  realplay_watermark_stop(t.wm);
  t.wm = nullptr;
}

// No lock held.
void close_taken(taken_file &t) {
  drain_watermark(t);
  if (t.fp != nullptr) client_realplay_queue_close(t.fp, t.name);
  t.fp = nullptr;
}

// Ends the save file: a watermark writer first writes out its ring, then the
// file is queued for closing (save_mu held).
void end_save_file(netreal *r) {
  taken_file t = take_save_file(r);
  close_taken(t);
}

// A new save replaces the record's file: under the locks the old one is taken
// out (name and count cleared) and start makes the new one; the old file goes
// whether or not start succeeds, and is finished once the locks are let go.
template <class Start>
bool replace_save_file(netreal *r, Start start) {
  taken_file old;
  bool started;
  {
    main_lock m;
    std::lock_guard<std::mutex> g(r->save_mu);
    r->save_size = 0;
    old = take_save_file(r);
    r->save_name[0] = '\0';
    started = start();
  }
  close_taken(old);
  return started;
}

void end_audio(netreal *r) {
  if (r->audio_file != nullptr && fclose(r->audio_file) != 0) {
    OS_LOG_E("fclose audio file failed");
    client_realplay_audio_failed(r);
  }
  r->audio_file = nullptr;
  r->audio_failed = false;
  r->audio_name[0] = '\0';
  r->audio_size = 0;
  client_realplay_audio_reset(r);
}

void request_key_frame(handle_qk fd) {
  if (client_sdk_make_key_frame_ex(fd) != 1) OS_LOG_I("client_sdk_make_key_frame_ex failed");
}

}  // namespace

int client_realplay_save_startup() {
  return realplay_save_queue_startup();
}

// ---- accept, data path, close -------------------------------------------------

void client_realplay_save_on_accept(netreal *r) {
  std::lock_guard<std::mutex> g(r->save_mu);
  if (r->save_file != nullptr && r->save_size == 0)
    write_head(r, r->save_file, &r->save_size, "accept realplay write file head failur");
  // An audio-only save made before the accept has no head yet either.
  if (r->audio_file != nullptr && r->audio_size == 0)
    write_head(r, r->audio_file, &r->audio_size, "accept realplay write audio head failur");
  const realplay_avi_api *avi = client_realplay_avi();
  if (r->izovaviID != -1 && avi != nullptr && r->file_head_size > 0)
    avi->set_header(r->izovaviID, r->file_head, r->file_head_size);
}

bool client_realplay_save_on_data(netreal *r, const uint8_t *data, int size) {
  if (!r->saving) return true;
  std::unique_lock<std::mutex> g(r->save_mu);
  if (r->watermark_on && r->save_file != nullptr) {
    if (r->save_size == 0 && !write_head(r, r->save_file, &r->save_size, "accept realplay write file head failure")) {
      // The package is dropped: the ring must start after a whole head. The
      // next package tries the head again.
      return false;
    }
    if (realplay_watermark_put(r->water_mark_info, data, size)) r->save_size += (uint64_t)size;
  } else if (r->save_file != nullptr) {
    if (r->save_size == 0) write_head(r, r->save_file, &r->save_size, "accept realplay write file head failure");
    if (r->save_size + (uint64_t)size >= REALPLAY_SAVE_WARN) {
      // The application may change or stop the save from its handler.
      g.unlock();
      client_realplay_notify(r, REALPLAY_MSG_SAVE_BIG, nullptr, 0);
      g.lock();
    }
    if (r->save_file != nullptr && !r->watermark_on && client_realplay_queue_data(data, size, r->save_file))
      r->save_size += (uint64_t)size;
  }
  if (r->izovaviID != -1) client_realplay_put_avi(r, data, size);
  return true;
}

void client_realplay_audio_on_data(netreal *r, const uint8_t *data, int size) {
  std::lock_guard<std::mutex> g(r->save_mu);
  if (r->audio_file == nullptr) return;
  if (r->audio_size == 0) write_head(r, r->audio_file, &r->audio_size, "write audio file head failur");
  if (save_auido_data(r, data, size) <= 0) OS_LOG_I("save_auido_data(netreal,attr_data->data,size)<=0");
}

void client_realplay_save_on_close(netreal *r) {
  std::lock_guard<std::mutex> g(r->save_mu);
  stop_avi(r);
  end_save_file(r);
  r->save_name[0] = '\0';
  r->save_size = 0;
  end_audio(r);
}

// ---- exports -------------------------------------------------------------------

extern "C" {

CLIENT_SAVE_API int client_sdk_save_realdata(handle_qk playfd, const char *filename) {
  return client_sdk_save_realdata2_ex(playfd, filename, nullptr);
}

CLIENT_SAVE_API int client_sdk_save_realdata2_ex(handle_qk playfd, const char *filename, const uint8_t *watermark) {
  if (!check_name(filename)) return 0;
  live_ref ref(playfd);
  netreal *r = ref.r;
  if (r == nullptr) return 0;
  bool avi_name = is_avi_name(filename);
  const realplay_avi_api *avi = client_realplay_avi();
  if (avi_name && avi == nullptr) {
    OS_LOG_E("zovavi not loaded: no AVI saving");
    client_set_error(QK_ERROR_NOT_SUPPORT);
    return 0;
  }
  bool started = replace_save_file(r, [&] {
    if (avi_name) {
      // A running conversion goes on and the new name is not used; one whose
      // file could not be written (message 16 told it) is ended, so that a
      // save to another disk gets its file.
      if (r->izovaviID != -1 && r->avi_failed) stop_avi(r);
      if (r->izovaviID == -1) {
        int id = avi->create();
        int ret = id == -1 ? ZOVAVI_ERR_ID : avi->start(id, filename);
        if (ret != 0) {
          OS_LOG_E("RV_AVIStartRecord %s failed, iret is %d", filename, ret);
          if (id != -1) avi->destroy(id);
          client_set_error(QK_ERROR_FILE);
          return false;
        }
        avi->set_header(id, r->file_head, r->file_head_size);
        client_realplay_avi_reset(r);
        r->izovaviID = id;
        r->avi_failed = false;
        r->blHasRecHeader = 1;
        update_saving(r);
      }
      r->save_size += (uint64_t)r->file_head_size;
    } else {
      FILE *fp = open_save(filename);
      if (fp == nullptr) return false;
      client_realplay_file_vbuf(fp);
      realplay_watermark *w = nullptr;
      if (watermark != nullptr) {
        w = realplay_watermark_start(fp, filename, watermark);
        if (w == nullptr) {
          // Nothing of this save stays behind: the file goes with its buffer.
          client_realplay_file_close_now(fp);
          return false;
        }
      }
      r->save_file = fp;
      client_realplay_file_track(fp, playfd);
      write_head(r, fp, &r->save_size, "write file head failur");
      r->water_mark_info = w;
      r->watermark_on = w != nullptr;
      update_saving(r);
    }
    snprintf(r->save_name, sizeof r->save_name, "%s", filename);
    return true;
  });
  if (!started) return 0;
  request_key_frame(playfd);
  return 1;
}

CLIENT_SAVE_API int client_sdk_save_realdata_ex(handle_qk playfd, const char *filename, const void *data, int length) {
  if (!check_name(filename)) return 0;
  if (length < 0 || (data == nullptr && length > 0)) {
    OS_LOG_E("data == NULL || length < 0");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  live_ref ref(playfd);
  netreal *r = ref.r;
  if (r == nullptr) return 0;
  bool started = replace_save_file(r, [&] {
    FILE *fp = open_save(filename);
    if (fp == nullptr) return false;
    r->save_file = fp;
    client_realplay_file_track(fp, playfd);
    update_saving(r);
    snprintf(r->save_name, sizeof r->save_name, "%s", filename);
    write_head(r, fp, &r->save_size, "write file head failur");
    if (r->file_head_size > 0 && data != nullptr && length > 0 && client_realplay_queue_data(data, length, fp))
      r->save_size += (uint64_t)length;
    return true;
  });
  return started ? 1 : 0;
}

CLIENT_SAVE_API int64_t client_sdk_change_save_realdata(handle_qk playfd, const char *filename, int unused1,
                                                        int unused2) {
  (void)unused1;
  (void)unused2;
  if (!check_name(filename)) return -1;
  FILE *fp = open_save(filename);
  if (fp == nullptr) return -1;
  client_realplay_file_vbuf(fp);
  live_ref ref(playfd);
  netreal *r = ref.r;
  if (r == nullptr) {
    client_realplay_file_close_now(fp);
    return -1;
  }
  taken_file old;
  uint64_t old_size;
  {
    main_lock m;
    std::lock_guard<std::mutex> g(r->save_mu);
    old_size = r->save_size;
    r->save_size = 0;
    // The new file is a plain save.
    old = take_save_file(r);
    r->save_file = fp;
    client_realplay_file_track(fp, playfd);
    update_saving(r);
    snprintf(r->save_name, sizeof r->save_name, "%s", filename);
    if (r->head.status == CLIENT_NET_STATUS_OK) write_head(r, fp, &r->save_size, "write file head failur");
  }
  request_key_frame(playfd);
  // The count is what the old file holds: its watermark writer and its
  // queued writes are seen through first (no lock held, the data path goes
  // on meanwhile).
  drain_watermark(old);
  if (old.fp != nullptr) {
    client_realplay_queue_flush(old.fp);
    old_size = client_realplay_file_saved(old.fp, old_size);
  }
  close_taken(old);
  return (int64_t)old_size;
}

CLIENT_SAVE_API int client_sdk_stop_save_realdata(handle_qk playfd) {
  live_ref ref(playfd);
  netreal *r = ref.r;
  if (r == nullptr) return 0;
  taken_file old;
  taken_avi conversion;
  {
    main_lock m;
    std::lock_guard<std::mutex> g(r->save_mu);
    conversion = take_avi(r);
    if (r->watermark_on && r->water_mark_info == nullptr) {
      OS_LOG_E("water_mark_info == NULL");
      finish_avi(conversion);
      return 0;
    }
    old = take_save_file(r);
    r->save_name[0] = '\0';
    r->save_size = 0;
  }
  // The index and the file's close meet the disk with no lock held.
  finish_avi(conversion);
  close_taken(old);
  return 1;
}

CLIENT_SAVE_API int64_t client_sdk_stop_save_realdata_ex(handle_qk playfd, int n, int a, void *buffer, int *length) {
  live_ref ref(playfd);
  netreal *r = ref.r;
  if (r == nullptr) return 0;
  // The file is taken out under the locks; the wait for the disk is done
  // with none held, so that calls on other videos go on meanwhile.
  taken_file t;
  uint64_t saved, head;
  {
    main_lock m;
    std::lock_guard<std::mutex> g(r->save_mu);
    saved = r->save_size;
    head = r->file_head_size > 0 ? (uint64_t)r->file_head_size : 0;
    if (r->save_file != nullptr) t = take_save_file(r);
    r->save_name[0] = '\0';
    r->save_size = 0;
  }
  if (t.fp == nullptr) {
    if (length != nullptr) *length = 0;
    return (int64_t)saved;
  }
  // Everything counted must be in the file before the count is told or the
  // file read: the watermark writer's ring and the queue's entries for it.
  drain_watermark(t);
  client_realplay_queue_flush(t.fp);
  saved = client_realplay_file_saved(t.fp, saved);
  if (buffer != nullptr && length != nullptr && n > 0 && a >= 0 && a <= n && saved > head) {
    uint64_t d = saved - head;
    uint64_t count = d * (uint64_t)a / (uint64_t)n;
    // *length is the buffer's room: never more than that is read.
    uint64_t room = *length > 0 ? (uint64_t)*length : 0;
    uint64_t want = room < count ? room : count;
    size_t got = 0;
    if (fseeko(t.fp, (off_t)(d - want), SEEK_SET) == 0) got = fread(buffer, 1, (size_t)want, t.fp);
    *length = (int)got;
  } else if (length != nullptr) {
    *length = 0;
  }
  close_taken(t);
  return (int64_t)saved;
}

CLIENT_SAVE_API int client_sdk_save_real_audio_data(handle_qk playfd, const char *filename) {
  if (!check_name(filename)) return 0;
  live_ref ref(playfd);
  netreal *r = ref.r;
  if (r == nullptr) return 0;
  // Before the accept the type is not known yet; the head (and the check's
  // answer) come with it.
  if (r->head_known) {
    switch (r->video_type.load()) {
      case 3:
      case 7:
      case 8:
      case 10:
      case 19:
        break;
      default:
        OS_LOG_E("not support this videotype audio record");
        client_set_error(QK_ERROR_AUDIO_TYPE);
        return 0;
    }
  }
  main_lock m;
  std::lock_guard<std::mutex> g(r->save_mu);
  end_audio(r);
  FILE *fp = open_save(filename);
  if (fp == nullptr) return 0;
  r->audio_file = fp;
  snprintf(r->audio_name, sizeof r->audio_name, "%s", filename);
  write_head(r, fp, &r->audio_size, "write audio file head failur");
  return 1;
}

CLIENT_SAVE_API int client_sdk_stop_save_real_audio_data(handle_qk playfd) {
  live_ref ref(playfd);
  netreal *r = ref.r;
  if (r == nullptr) return 0;
  main_lock m;
  std::lock_guard<std::mutex> g(r->save_mu);
  end_audio(r);
  return 1;
}

}  // extern "C"
