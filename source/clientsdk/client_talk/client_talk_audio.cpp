// Audio talk (kind 15): a file streamed to a device from a sending thread,
// 640 bytes every 40 ms, and the play position the device reports.
#include <string.h>

#include "client_talk_device.h"
#include "scratch_buffer.h"

namespace {

// Streams a local file to a device and tracks how far the device has played it. A start opens the
// file, announces its size in the request and registers the talk. The device's answer then starts
// a thread that reads and pushes pieces, while its data packages report the position. The thread,
// the link handlers and the API calls share the talk through is_sending, pos and thr_mu, and the
// thread holds a reference of its own. A stop clears is_sending and waits for the thread before it
// takes the talk down and closes the file.
std::atomic<int> s_send_pause_divisor{1};

void pause_ms(int ms) {
  // Integer division: 40 ms with a divisor of 100 sleeps 0 ms. The setter keeps the divisor at 1
  // or more, so this cannot divide by zero.
  os_sleep(ms / s_send_pause_divisor);
}

void destroy_audio(client_object *o) {
  // Deletes through the derived type, so the thread and mutex members are destroyed too.
  // Destroying a joinable std::thread ends the process, which is why the stop moves send_thr out
  // first. The file is not closed here.
  delete static_cast<AudioTalk *>(o);
}

// The thread holds a reference to its talk; the stop joins it before the
// talk is destroyed.
void send_audio_loop(AudioTalk *t) {
  uint8_t piece[640];
  for (;;) {
    // Checked once per piece, so a stop takes effect after the pause and push in progress. Message
    // 200 reports this end as well as the end of the file.
    if (t->is_sending == 0) {
      client_talk_notify(t, 200, nullptr, 0);
      return;
    }
    pause_ms(40);
    // The last piece may be short: a file of 1500 bytes goes out as 640, 640 and 220, and the next
    // read gives 0. A missing file and a read error also give 0 and end the sending in the same
    // way.
    size_t n = t->fp ? fread(piece, 1, sizeof piece, t->fp) : 0;
    if (n == 0) {
      client_talk_notify(t, 200, nullptr, 0);
      t->is_sending = 0;
      return;
    }
    bool gave_up = false;
    // Only QK_ERROR_TRY_AGAIN repeats the same piece, 10 ms apart. If all six attempts end that
    // way, gave_up stays false, so the piece is skipped and the next one is read.
    for (int attempt = 0; attempt < 6; attempt++) {
      if (talk_push(t, piece, int(n), "audiotalk->mslink == NULL")) break;
      int err = client_sdk_get_last_error();
      if (err == QK_ERROR_NOT_LINK || err == QK_ERROR_MEM_OUT) {
        OS_LOG_E("QK_ERROR_NOT_LINK || QK_ERROR_MEM_OUT");
        t->is_sending = 0;
        gave_up = true;
        break;
      }
      if (err == QK_ERROR_TRY_AGAIN) {
        OS_LOG_E("QK_ERROR_TRY_AGAIN");
        pause_ms(10);
        continue;
      }
      OS_LOG_E("!client_sdk_nettalk_send_data");
      gave_up = true;
      break;
    }
    // Message 201 sets a broken sending apart from the 200 of a normal end.
    if (gave_up) {
      client_talk_notify(t, 201, nullptr, 0);
      return;
    }
  }
}

void send_audio_thr(AudioTalk *t) {
  send_audio_loop(t);
  // Gives back the reference on_answer took for this thread. It must stay the last use of t, which
  // may be destroyed by it.
  client_obj_release(t);
}

void on_answer(AudioTalk *t, MpPackage *pkg) {
  if (t->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_E("audiotalk->status == CLIENT_NET_STATUS_OK");
    return;
  }
  // The size test comes first so that attr[0] is not looked at in an empty package.
  if (pkg->size < 1 || mp_attr_len(pkg->attr[0]) < 12) {
    OS_LOG_E("attr_data->head.len < sizeof(MpAttrData) + sizeof(int)*2");
    return;
  }
  talk_send_get_res(t);
  client_talk_notify(t, 220, nullptr, 4);
  if (t->fp == nullptr) return;
  std::lock_guard<std::mutex> g(t->thr_mu);
  // A repeated answer starts no second thread.
  if (t->send_thr.joinable() || t->head.fd == -1) return;
  // Set before the thread starts, because the loop tests it first and would otherwise end at once
  // with message 200.
  t->is_sending = 1;
  // Taken here and not in the thread, so the talk cannot vanish before the thread first runs.
  t->refs++;
  try {
    t->send_thr = std::thread(send_audio_thr, t);
  } catch (...) {
    // std::thread throws when no thread can be started; the flag and the reference meant for it
    // are then taken back.
    OS_LOG_E("!os_thread_create(&thr, 0, send_audio_thr, NULL)");
    t->is_sending = 0;
    t->refs--;
  }
}

void on_data(AudioTalk *t, MpPackage *pkg) {
  // The first data package turns the talk OK. From then on, on_answer rejects further answers.
  if (t->head.status != CLIENT_NET_STATUS_OK) {
    t->head.status = CLIENT_NET_STATUS_OK;
    client_talk_notify(t, 69, nullptr, 0);
  }
  uint32_t pos = 0;
  // The value is compared while still unsigned, so 250 and 0xFFFFFFFF both become 100 instead of
  // the latter turning negative; 37 stays 37. Without a second attribute the last position is
  // kept.
  if (pkg->size >= 2 && mp_attr_get_u32(pkg->attr[1], &pos)) t->pos = pos >= 100 ? 100 : int(pos);
}

}  // namespace

void client_talk_set_send_pause_divisor(int d) {
  s_send_pause_divisor = d > 0 ? d : 1;
}

void client_audiotalk_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  AudioTalk *t = static_cast<AudioTalk *>(obj);
  // Link losses are dealt with inside this call, which sends message 222, so only packages of the
  // talk's current link reach the switch.
  if (!talk_link_event(t, link, event, pkg, "((AudioTalk*)nettalk)->mslink != link", "nettalk->fd == (handle_qk)-1",
                       222))
    return;
  switch (mp_get_code(pkg)) {
    case MP_CODE_GET_RES:
      on_answer(t, pkg);
      break;
    case MP_CODE_REFUSE_RES:
      talk_on_refuse(t, pkg, 221);
      break;
    case MP_CODE_SEND_RES:
      on_data(t, pkg);
      break;
    case MP_CODE_RET_COMMAND_CHS:
      talk_command_reply(t, link, pkg, "audiotalk->status != CLIENT_NET_STATUS_OK");
      break;
    default:
      break;
  }
}

extern "C" {

// Everything that can fail with -1 happens before the talk is registered. After that the handle is
// returned even if no link came about, and the missing message 219 is the only sign of it.
CLIENT_API handle_qk client_sdk_audiotalk_start(const char *dev_id, const char *username, const char *password,
                                                const char *client_sup_id, const char *dev_sup_id,
                                                const char *client_sup_ip, uint16_t port, uint8_t module,
                                                int session_id, const char *filename) {
  // A string of exactly n characters is refused as well, which leaves room for the terminator.
  // Unlike talk_check_args, this also refuses a null user name, password or address.
  auto too_long = [](const char *s, size_t n) { return s == nullptr || strlen(s) >= n; };
  const char *why = nullptr;
  if (too_long(dev_id, MP_MAX_DEVID_LEN))
    why = "dev_id == NULL || strlen(dev_id) >= MP_MAX_DEVID_LEN";
  else if (too_long(username, MP_MAX_DEVID_LEN))
    why = "username == NULL || strlen(username) >= MP_MAX_DEVID_LEN";
  else if (too_long(password, MP_MAX_DEVID_LEN))
    why = "password == NULL || strlen(password) >= MP_MAX_DEVID_LEN";
  else if (too_long(client_sup_id, MP_MAX_DEVID_LEN))
    why = "client_sup_id == NULL  || strlen(client_sup_id) >= MP_MAX_DEVID_LEN";
  else if (too_long(dev_sup_id, MP_MAX_DEVID_LEN))
    why = "dev_sup_id == NULL || strlen(dev_sup_id) >= MP_MAX_DEVID_LEN";
  else if (too_long(client_sup_ip, MP_MAX_IP_LEN))
    why = "client_sup_ip == NULL || strlen(client_sup_ip) >= MAX_IP_LEN";
  else if (too_long(filename, 260))
    why = "filename == NULL || strlen(filename) >= MAX_PATH";
  if (why) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  // The "e" asks the C library to close the file on exec, so child processes do not inherit it.
  FILE *fp = fopen(filename, "rbe");
  if (fp == nullptr) {
    OS_LOG_E("fp == NULL:%s", filename);
    client_set_error(QK_ERROR_MEM_OUT);
    return -1;
  }
  AudioTalk *t = new AudioTalk;
  t->fp = fp;
  // Measures the file by seeking to its end, then goes back so that the thread reads from the
  // first byte. A failed ftell gives -1, which is stored as size 0.
  fseek(fp, 0, SEEK_END);
  long size = ftell(fp);
  fseek(fp, 0, SEEK_SET);
  t->file_size = size > 0 ? uint32_t(size) : 0;
  talk_fill_remote(t, dev_id, username, password, client_sup_id, dev_sup_id, client_sup_ip, port);
  t->ri.by_id = 0;
  t->module = module;
  t->session_id = session_id;
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  // The file size, lowest byte first: 1000 (0x3E8) becomes E8 03 00 00.
  uint8_t extra[4] = {uint8_t(t->file_size), uint8_t(t->file_size >> 8), uint8_t(t->file_size >> 16),
                      uint8_t(t->file_size >> 24)};
  const char *fail = nullptr;
  if (!mp_build_package_req_res(buf.data(), buf.size, module, MODULE_CLIENT_SDK, t->ri.dev_id, t->ri.dev_sup_id,
                                client_local_id(), client_local_id(), t->ri.username, t->ri.password, 0x8015, 0, extra,
                                4, &pkg))
    fail = "mp_build_package_req_res failed!";
  else if (mp_add_attr_network(&pkg, t->ri.ip, port) == nullptr)
    fail = "attr_network == NULL";
  else if (session_id >= 0 && mp_add_attr_u32(&pkg, MP_TYPE_SESSION_ID, uint32_t(session_id)) == nullptr)
    fail = "session_id == NULL";
  if (fail) {
    OS_LOG_E("%s", fail);
    client_set_error(QK_ERROR_MEM_OUT);
    // Nobody else knows the talk yet, so it can be deleted directly. Its destructor does not close
    // fp, hence the explicit fclose.
    fclose(fp);
    delete t;
    return -1;
  }
  t->destroy = destroy_audio;
  handle_qk fd = client_obj_register(t, CLIENT_NET_TYPE_AUDIOTALK);
  {
    talk_list &l = talk_list_of(CLIENT_NET_TYPE_AUDIOTALK);
    std::lock_guard<std::mutex> g(l.mu);
    l.objs.push_back(t);
  }
  // This reference belongs to r and keeps the talk alive through the request, even if it is
  // stopped meanwhile.
  t->refs++;
  client_obj_ref r(t);
  mslink_t *link = talk_request(t, &pkg);
  if (link && talk_attach(t, link)) client_talk_notify(t, 219, nullptr, 0);
  return fd;
}

// Sends the caller's own data on the talk's link, independent of the file and its thread. Returns
// 1 when sent, else 0.
CLIENT_API int client_sdk_audiotalk_send_data(handle_qk talkfd, const void *data, int len) {
  talk_object *o = talk_from_fd(talkfd, CLIENT_NET_TYPE_AUDIOTALK, "audiotalk == NULL");
  if (o == nullptr) return 0;
  client_obj_ref r(o);
  return talk_push(o, data, len, "audiotalk->mslink == NULL");
}

// Returns 0 to 100. A failure also gives 0, so only the last error tells it from a talk that has
// not begun to play.
CLIENT_API int client_sdk_audiotalk_get_pos(handle_qk talkfd) {
  if (talkfd == -1 || talkfd == 0) {
    OS_LOG_E("talkfd == -1 || talkfd == 0");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  talk_object *o = talk_from_fd(talkfd, CLIENT_NET_TYPE_AUDIOTALK, "audiotalk == NULL");
  if (o == nullptr) return 0;
  client_obj_ref r(o);
  return static_cast<AudioTalk *>(o)->pos;
}

CLIENT_API int client_sdk_audiotalk_stop(handle_qk talkfd) {
  talk_object *o = talk_from_fd(talkfd, CLIENT_NET_TYPE_AUDIOTALK, "audiotalk == NULL");
  if (o == nullptr) return 0;
  client_obj_ref r(o);
  AudioTalk *t = static_cast<AudioTalk *>(o);
  std::thread thr;
  {
    // Moving the thread out under the lock lets only one of several stops join it. The join waits
    // outside the lock, because a message handler on that thread may itself call stop and need
    // thr_mu.
    std::lock_guard<std::mutex> g(t->thr_mu);
    t->is_sending = 0;
    thr = std::move(t->send_thr);
  }
  if (thr.joinable()) {
    // A stop from the thread's own message leaves it to end by itself.
    if (thr.get_id() == std::this_thread::get_id())
      thr.detach();
    else
      thr.join();
  }
  // False means another stop got here first, and closing the file is left to that one. The result
  // is 1 in both cases.
  if (!talk_destroy(t)) return 1;
  std::lock_guard<std::mutex> g(t->thr_mu);
  if (t->fp) fclose(t->fp);
  // Cleared so that a late answer finds no file and starts no thread.
  t->fp = nullptr;
  return 1;
}

}  // extern "C"
