// Recording uploads (kind 8): a file or queued data with the description of
// the recording it holds, resumed from the server's byte count after a lost
// link when the receiving module keeps one (MODULE_VOD).
#include <json-c/json.h>
#include <string.h>

#include <algorithm>

#include "media_frames.h"
#include "upload_internal.h"

namespace {

// The destructor runs through the type that was allocated, since the object base only holds this
// function as its destroy pointer.
void free_upload(client_object *obj) {
  delete static_cast<NetUpload *>(obj);
}

// The fixed attributes of a request. A resumed request carries the byte
// count and the upload id in its fourth attribute: a request holds at most
// nine attributes, five of them the request's own.
bool add_record_attrs(NetUpload *up, MpPackage *pkg, bool resume) {
  uint8_t info[FILE_INFO_LEN];
  file_info_ex3 whole{};
  whole.base = up->des_info;
  file_info_serialize(&whole, FILE_INFO_LEN, info);

  // The id field may be filled to its last byte with no zero, so its length is bounded by the
  // field. The vector is one byte longer than the id and starts zeroed, which ends the text: a
  // five-letter id travels as six bytes.
  size_t id_len = strnlen(up->des_info.devid, sizeof up->des_info.devid);
  std::vector<uint8_t> a1(id_len + 1, 0);
  memcpy(a1.data(), up->des_info.devid, id_len);
  if (mp_add_attr(pkg, 0, a1.data(), int(a1.size())) == nullptr) return false;

  uint8_t a2[16];
  media_put_u16(a2, UPLOAD_REQ_RECORD);
  media_put_u16(a2 + 2, uint16_t(up->des_info.ch));
  // Only the last 12 bytes of the serialized description travel here, after two bytes of request
  // kind and two of channel: 2 + 2 + 12 fills a2 exactly.
  memcpy(a2 + 4, info + FILE_INFO_LEN - 12, 12);
  if (mp_add_attr(pkg, MP_TYPE_COMMAND, a2, sizeof a2) == nullptr) return false;

  uint8_t a3[4];
  media_put_u16(a3, UPLOAD_REQ_RECORD);
  media_put_u16(a3 + 2, uint16_t(up->option));
  if (mp_add_attr(pkg, MP_TYPE_COMMAND, a3, sizeof a3) == nullptr) return false;

  // A first request carries the total alone, in 8 bytes. A resumed one grows the attribute to
  // total, byte count, id and a closing zero: with the id "abc" that is 16 + 3 + 1 = 20 bytes.
  std::vector<uint8_t> a4(8);
  upload_put_u64(a4.data(), up->total);
  if (resume) {
    char id[UPLOAD_PATH_LEN];
    {
      // The receive path writes upload_id under the same mutex, so the copy is taken whole and the
      // attribute is built from it after the lock is let go.
      std::lock_guard<std::mutex> g(up->mutex);
      memcpy(id, up->upload_id, sizeof id);
    }
    size_t n = strnlen(id, sizeof id - 1);
    a4.resize(16 + n + 1, 0);
    upload_put_u64(a4.data() + 8, up->file_read_size);
    memcpy(a4.data() + 16, id, n);
  }
  return mp_add_attr(pkg, MP_TYPE_DATA, a4.data(), int(a4.size())) != nullptr;
}

// attrs: 0 none, 1 the first request's, 2 a resumed request's.
bool build_record_request(NetUpload *up, int attrs, bool resume_mark, std::vector<uint8_t> &buf, MpPackage *pkg) {
  // The package is laid out in buf, so the caller keeps buf alive and unchanged until pkg has been
  // sent. The description is read from up->des_info at this moment, which lets a caller swap in
  // another one for a single build.
  mp_info mp{};
  copy_media_info(&mp, &up->des_info);
  // The mark replaces the mode copied from the description. The first request never sets it; the
  // timer sets it once the server has reported progress above zero.
  if (resume_mark) mp.mode = 0xF1;
  uint8_t param[MP_INFO_LEN];
  mp_info_serialize(&mp, param);
  buf.assign(MP_MAX_PACKAGE_LEN, 0);
  if (!mp_build_package_req_res(buf.data(), int(buf.size()), up->module, up->module_s, up->dev_id, up->dev_sup_id,
                                client_local_id(), client_local_id(), up->username, up->password, UPLOAD_REQ_RECORD,
                                uint16_t(up->des_info.ch), param, sizeof param, pkg)) {
    OS_LOG_E("!mp_build_package_req_res");
    return false;
  }
  // With attrs 0 the request goes out with its parameters only, which is the form for a repeated
  // request to a module that does not resume.
  if (attrs != 0 && !add_record_attrs(up, pkg, attrs == 2)) {
    OS_LOG_E("!mp_build_package_req_res");
    return false;
  }
  return true;
}

// Sender thread, started by on_answer. It moves file_read_size towards total, one chunk a turn, at
// a pace the receiver sets through up->speed. It ends when running is cleared or when a push
// reports something other than sent or empty.
void *upload_file_thread(void *arg) {
  NetUpload *up = static_cast<NetUpload *>(arg);
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  while (up->running) {
    // All four conditions must allow sending: a live link, a first data reply (started), no pause,
    // and bytes left. Otherwise the thread idles without ending, so a pause or a lost link needs
    // no new thread by itself. It is not waiting for a count then, so the mark is cleared.
    if (up->head.status != CLIENT_NET_STATUS_OK || !up->started || up->paused ||
        up->file_read_size.load() >= up->total) {
      up->waits_on_peer = UPLOAD_WAITS_NONE;
      upload_nap(up, 100);
      continue;
    }
    int speed;
    {
      // client_upload_on_data stores the speed under this mutex, so a new value takes effect from
      // the next turn.
      std::lock_guard<std::mutex> g(up->mutex);
      speed = up->speed;
    }
    // At speed 3 no file data goes out. A fixed speed package is sent about once a second instead,
    // until a reply brings another speed.
    if (speed == 3) {
      MpPackage pkg;
      if (!mp_build_package_push_res(buf.data(), int(buf.size()), up->module, up->module_s, UPLOAD_SPEED_ADJUST,
                                     sizeof UPLOAD_SPEED_ADJUST, &pkg)) {
        OS_LOG_E("!mp_build_package_push_res");
        client_set_error(QK_ERROR_MEM_OUT);
        break;
      }
      if (!ms_send_package(up->mslink.load(), &pkg)) OS_LOG_E("!ms_send_package(netup->mslink, &send_package)");
      upload_nap(up, 1000);
      continue;
    }
    // Speeds 0, 1 and 2 nap 3, 50 and 200 after each chunk, so a higher value is slower. Any other
    // value, 3 being handled above, naps 1.
    int pause = speed == 0 ? 3 : speed == 1 ? 50 : speed == 2 ? 200 : 1;
    // Queued bytes go out only as far as a lost link could resume them.
    uint64_t due = upload_left(up->total, up->file_read_size);
    // The smaller of what remains and what the window admits. With a total of 1000, 400 sent and
    // room for 100, due is 600 and left is 100. With no room left is 0 while due is not, which is
    // the case marked as waiting for a count.
    uint64_t left = std::min(due, upload_window_room(up->sent_window.get()));
    // Held at the window: the next count is the peer's to send.
    up->waits_on_peer = left == 0 && due > 0 ? UPLOAD_WAITS_COUNT : UPLOAD_WAITS_NONE;
    if (left == 0) {
      upload_nap(up, 100);
      continue;
    }
    // Nothing to send now (queue empty): wait.
    size_t len = 0;
    upload_push r = upload_push_chunk(up, buf, 10, left, &len);
    // Going back to the top looks at the stop, pause and link state again before the next try.
    if (r == upload_push::empty) continue;
    if (r != upload_push::sent) break;
    // The count moves only after the chunk was sent, so a chunk that failed is not taken as
    // delivered.
    up->file_read_size += len;
    upload_nap(up, pause);
  }
  return nullptr;
}

// Handles the answer to a request: it takes over the file name the receiver chose, reopens the
// source if the timer closed it, starts the sender and reports the answer. The sender still idles
// until the first data reply sets started. An answer on a link already live is dropped, so it
// cannot rename or restart a running upload.
void on_answer(NetUpload *up, MpPackage *pkg) {
  if (up->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_E("netup->status == CLIENT_NET_STATUS_OK");
    return;
  }
  uint8_t *attr = pkg->size > 0 ? pkg->attr[0] : nullptr;
  if (attr == nullptr) {
    OS_LOG_E("attr_data == NULL");
    return;
  }
  // The length comes from the peer, so it is checked before the text is read; a negative or
  // oversized one ends the handling here.
  int n = mp_attr_data_len(attr);
  if (n < 0 || n > UPLOAD_PATH_LEN) {
    OS_LOG_E("attr_data->head.len < sizeof(MpAttrData)|| attr_data->head.len > sizeof(MpAttrData) + MAX_PATH");
    return;
  }
  const char *text = reinterpret_cast<const char *>(mp_attr_data(attr));
  // The name ends within the attribute, and within the field.
  size_t name_len =
      strnlen(text, size_t(n) < sizeof up->des_info.filename ? size_t(n) : sizeof up->des_info.filename - 1);
  {
    // The lock covers the name, the file and the thread start as one step. An upload that is
    // closing, or whose link was detached meanwhile, gets no new thread.
    std::lock_guard<std::mutex> g(up->thread_mu);
    if (up->mslink.load() == nullptr || up->closing) return;
    memset(up->des_info.filename, 0, sizeof up->des_info.filename);
    memcpy(up->des_info.filename, text, name_len);
    // After the first request the file is still open at its start from being measured, so this
    // branch serves repeated requests. Queued uploads have an empty src_file and skip it. A live
    // thread owns the file position, so the file is left alone then.
    if (!up->thread_live && up->src_fp == nullptr && up->src_file[0] != '\0') {
      up->src_fp = fopen(up->src_file, "rbe");
      if (up->src_fp == nullptr) {
        OS_LOG_E("netup->src_fp == NULL");
        client_set_error(QK_ERROR_FILE);
      } else {
        // The file and the count of bytes sent move together: a resumed
        // upload continues at the server's count, any other starts again.
        uint64_t at = up->reopen_at_read_size ? up->file_read_size.load() : 0;
        // The offset is passed as two halves: 4294967301 is low 5 and high 1. If the seek fails,
        // both the file and the count go back to 0 so that they still agree.
        if (file_fseek(up->src_fp, uint32_t(at), int32_t(at >> 32), SEEK_SET) != 0) {
          OS_LOG_E("file_fseek(netup->src_fp, file_read_size, SEEK_SET) != 0 ");
          client_set_error(QK_ERROR_FILE);
          at = 0;
          rewind(up->src_fp);
        }
        up->file_read_size = at;
      }
    }
    if (!upload_thread_start(up, upload_file_thread)) return;
  }
  if (!upload_accept(up)) return;
  // Sent after thread_mu is let go, so the callback does not run under that lock.
  client_upload_notify(up, UPLOAD_MSG_ANSWERED, mp_attr_data(attr), n);
}

void on_refusal(NetUpload *up, MpPackage *pkg) {
  if (pkg->size < 2) {
    OS_LOG_E("package->size < 2");
    return;
  }
  uint8_t rec[UPLOAD_REFUSAL_LEN];
  upload_refusal_record(pkg, rec);
  uint32_t code;
  media_get_u32(rec, &code);
  // A set refused flag stops the timer from asking again. QK_ERROR_MORE_NUM leaves it as it was,
  // so such an upload is requested again after the usual ticks.
  if (code != QK_ERROR_MORE_NUM) up->refused = 1;
  // The exchange clears the status and tells in one step whether the link was live. Clearing
  // started as well keeps the sender idle until another data reply arrives.
  if (up->head.status.exchange(0) == CLIENT_NET_STATUS_OK) {
    up->started = 0;
    OS_LOG_I("netup->status == CLIENT_NET_STATUS_OK");
  }
  client_upload_notify(up, UPLOAD_MSG_REFUSED, rec, sizeof rec);
}

// Reads the receiver's report: attribute 0 is JSON text, 1 the progress, 2 the speed and 3 the
// byte count. The progress is stored before the longer form is looked for, so a report of only two
// or three attributes still updates it.
void client_upload_on_data(NetUpload *up, MpPackage *pkg) {
  if (mp_get_code(pkg) != MP_CODE_SEND_RES) {
    OS_LOG_E("package->head->code != MP_CODE_SEND_RES");
    return;
  }
  if (pkg->size < 2) {
    OS_LOG_E("package->size < 2");
    return;
  }
  uint32_t v;
  if (mp_attr_len(pkg->attr[1]) != MP_ATTR_SESSION_ID_LEN || !mp_attr_get_u32(pkg->attr[1], &v)) {
    OS_LOG_E("attr_pos->head.len != sizeof(MpAttrSessionId)");
    return;
  }
  // The clamp is made on the unsigned value: 99 stays 99, 100 and 250 both give 100, and a huge
  // value cannot turn negative in the int.
  up->pos = v > 99 ? 100 : int(v);
  if (pkg->size < 4) return;
  if (mp_attr_len(pkg->attr[2]) != MP_ATTR_SESSION_ID_LEN || !mp_attr_get_u32(pkg->attr[2], &v)) {
    OS_LOG_E("attr_speed->head.len != sizeof(MpAttrSessionId)");
    return;
  }
  {
    std::lock_guard<std::mutex> g(up->mutex);
    up->speed = int(v);
  }
  // The count does two jobs: it opens room in the window for the sender, and it is the place the
  // timer resumes from after a lost link. An attribute under 8 bytes leaves both as they were.
  if (mp_attr_data_len(pkg->attr[3]) >= 8) {
    uint64_t count = upload_get_u64(mp_attr_data(pkg->attr[3]));
    upload_window_confirm(up->sent_window.get(), count);
    up->server_size = count;
  }
  uint8_t *a0 = pkg->attr[0];
  int n = mp_attr_data_len(a0);
  // The parser reads up to a zero byte, so the text must end with one inside the attribute. A
  // report without text stops here, with its numbers already taken.
  if (n <= 0 || mp_attr_data(a0)[n - 1] != 0) return;
  json_object *jso = json_tokener_parse(reinterpret_cast<const char *>(mp_attr_data(a0)));
  if (jso == nullptr) {
    OS_LOG_E("is_error(jso_data)");
    return;
  }
  // These three are borrowed from jso and live only as long as it does. The id is therefore copied
  // before the single put at the end, which releases the whole tree on each path.
  json_object *cmd = nullptr, *param = nullptr, *id = nullptr;
  if (!json_object_object_get_ex(jso, "cmd", &cmd) || !json_object_is_type(cmd, json_type_string)) {
    OS_LOG_E("command == NULL");
  } else if (!json_object_object_get_ex(jso, "param", &param) || !json_object_is_type(param, json_type_object)) {
    OS_LOG_E("is_error(jso_param)");
  } else if (strcmp(json_object_get_string(cmd), "upload_param") == 0) {
    if (!json_object_object_get_ex(param, "upload_id", &id) || !json_object_is_type(id, json_type_string)) {
      OS_LOG_E("upload_id == NULL");
    } else {
      std::lock_guard<std::mutex> g(up->mutex);
      // The first id is kept and later ones are ignored, so each resumed request names the same
      // upload.
      if (up->upload_id[0] == '\0') snprintf(up->upload_id, sizeof up->upload_id, "%s", json_object_get_string(id));
    }
  }
  json_object_put(jso);
}

// Runs as the last step of a normal stop. A push with no data is the end marker, which tells the
// receiver that the upload is complete.
void end_with_push(upload_common *c) {
  NetUpload *up = static_cast<NetUpload *>(c);
  uint8_t buf[64];
  MpPackage pkg;
  if (!mp_build_package_push_res(buf, sizeof buf, up->module, up->module_s, nullptr, 0, &pkg)) return;
  mslink_t *link = up->mslink.load();
  int64_t before = mslink_get_io_bytes(link);
  if (!ms_send_package(link, &pkg)) {
    OS_LOG_E("!ms_send_package(netup->mslink, &send_package)");
    return;
  }
  // Stopping the link drops what it has not sent yet: give the end marker
  // its moment on the wire (the link's byte count covers both directions,
  // which a peer silent at the end leaves to this package).
  for (int i = 0; i < 1000 && mslink_get_io_bytes(link) < before + mp_get_length(&pkg); i++) os_sleep(1);
}

// Only the caller that wins upload_begin_close goes on, so the close runs once. The upload leaves
// the list before it is closed, so later timer passes no longer pick it up. The failed starts pass
// false and send no end marker.
void client_upload_destroy(NetUpload *up, bool end) {
  if (!upload_begin_close(up)) return;
  upload_list_remove(s_ls_upload_chs, up);
  upload_close(up, end ? end_with_push : nullptr);
}

}  // namespace

void client_upload_on_package(NetUpload *up, MpPackage *pkg) {
  switch (mp_get_code(pkg)) {
    case MP_CODE_GET_RES:
      on_answer(up, pkg);
      break;
    case MP_CODE_REFUSE_RES:
      on_refusal(up, pkg);
      break;
    case MP_CODE_SEND_RES:
      // Only the reply that turns the link live sets started and notifies, as the exchange returns
      // the old status. This comes before the report is read, so the application hears of the live
      // link first.
      if (up->head.status.exchange(CLIENT_NET_STATUS_OK) != CLIENT_NET_STATUS_OK) {
        up->started = 1;
        client_upload_notify(up, UPLOAD_MSG_OK, nullptr, 0);
      }
      client_upload_on_data(up, pkg);
      break;
    default:
      break;
  }
}

void client_upload_on_disconnect(NetUpload *up) {
  // The link stays with the object until the timer or the stop replaces it.
  up->head.status = 0;
  // With status and started cleared the sender thread idles but stays alive. The timer stops it
  // and asks for a new link once enough ticks have passed.
  up->started = 0;
  client_upload_notify(up, UPLOAD_MSG_LINK_LOST, nullptr, 0);
}

// Requests again after ten ticks without data, unless refused for good.
void client_upload_timer_pass() {
  // The loop runs over a copy of the list, so the list is not locked during callbacks and network
  // work. Each entry comes with a reference that r drops at the end of its turn, also on continue.
  for (NetUpload *up : upload_list_snapshot(s_ls_upload_chs)) {
    client_obj_ref r(up);
    bool gap = false;
    {
      std::lock_guard<std::mutex> op(up->op_mu);
      if (up->closing) continue;
      upload_watch_stall(up);
      if (upload_end_short_source(up)) {
        OS_LOG_E("source file shorter than announced: the upload ends");
        up->refused = 1;
        gap = true;
      } else if (up->head.status == CLIENT_NET_STATUS_OK || up->refused) {
        up->retry_ticks = 0;
        // The count grows by one a pass without a live link. At ten ticks, nine passes end here
        // and the tenth goes on to a new request; a live link sets it back to 0.
        continue;
      } else if (++up->retry_ticks < UPLOAD_RETRY_TICKS) {
        continue;
      } else {
        // The order matters: the link is taken from the object, then the thread is stopped, then
        // the link, and the file is closed last because the sender reads from it until it has
        // ended.
        mslink_t *link = upload_detach_link(up);
        upload_thread_stop(up);
        if (link != nullptr) ms_stop_res(link);
        upload_close_file(up);
        up->retry_ticks = 0;
        // Queued bytes were taken from the queue when sent. Resumed at the
        // server's count, those it has not counted are still kept and go
        // out again; otherwise, or at a count outside them, going on would
        // leave a gap or send bytes twice, so the upload ends.
        uint64_t taken = up->file_read_size;
        if (up->sent_window)
          gap = !upload_window_resume(up->sent_window.get(), up->upload_data_lst.get(), up->server_size);
        else
          gap = up->upload_data_lst && taken != 0;
        // Without a window, queued data can be requested again only while nothing was sent: at
        // taken 0 the queue is still whole, from the first byte on it is not. File uploads can
        // read again and never set gap here.
        if (gap) {
          OS_LOG_E("the server's count lies outside the queued data kept: the upload ends");
          up->refused = 1;
        }
      }
    }
    if (gap) {
      // Sent outside op_mu, like the notice below. Since the lock is open meanwhile, closing is
      // tested again before the new request.
      upload_notify_ended(up, UPLOAD_MSG_REFUSED);
      continue;
    }
    client_upload_notify(up, UPLOAD_MSG_REQUESTED, nullptr, 0);
    std::lock_guard<std::mutex> op(up->op_mu);
    if (up->closing) continue;
    bool resume = up->module == MODULE_VOD;
    // Must be set before the request goes out, because on_answer reads both values when it reopens
    // the file. With 700 bytes sent and 500 counted, a resuming module continues at 500; any other
    // starts from 0.
    up->file_read_size = resume ? up->server_size.load() : 0;
    up->reopen_at_read_size = resume;
    std::vector<uint8_t> buf;
    MpPackage pkg;
    if (build_record_request(up, resume ? 2 : 0, up->pos > 0, buf, &pkg) && upload_request(up, &pkg))
      OS_LOG_I("netup->mslink = mslink  1");
  }
}

extern "C" {

CLIENT_API handle_qk client_sdk_upload3_file_ex(const char *dev_id, const char *, const char *,
                                                const char *client_sup_id, const char *dev_sup_id,
                                                file_info *des_file_info, const char *src_file, uint8_t module,
                                                const char *client_sup_ip, uint16_t port, int option,
                                                uint32_t total_low, uint32_t total_high) {
  // The checks run in order and the first failure names the error. Each text that must be present
  // is tested for null before its length is taken; dev_id, src_file and client_sup_ip may be null.
  // Nothing has been created yet, so a plain return is enough.
  const char *bad = client_sup_id == nullptr                                  ? "client_sup_id == NULL"
                    : dev_sup_id == nullptr                                   ? "dev_sup_id == NULL"
                    : client_sup_ip && strlen(client_sup_ip) >= MP_MAX_IP_LEN ? "strlen(client_sup_ip) >= MAX_IP_LEN"
                    : strlen(client_sup_id) >= MP_MAX_DEVID_LEN       ? "strlen(client_sup_id) >= MP_MAX_DEVID_LEN"
                    : strlen(dev_sup_id) >= MP_MAX_DEVID_LEN          ? "strlen(dev_sup_id) >= MP_MAX_DEVID_LEN"
                    : des_file_info == nullptr                        ? "des_file_info == NULL"
                    : dev_id && strlen(dev_id) >= MP_MAX_DEVID_LEN    ? "strlen(dev_id) >= MP_MAX_DEVID_LEN"
                    : src_file && strlen(src_file) >= UPLOAD_PATH_LEN ? "strlen(src_file) >= MAX_PATH"
                                                                      : nullptr;
  if (bad != nullptr) {
    OS_LOG_E("%s", bad);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  NetUpload *up = new NetUpload;
  up->destroy = free_upload;
  handle_qk fd = client_obj_register(up, CLIENT_NET_TYPE_UPLOAD);
  client_obj_ref r(up);
  up->refs++;  // the reference r lets go of
  upload_list_add(s_ls_upload_chs, up);

  up->des_info = *des_file_info;
  snprintf(up->dev_id, sizeof up->dev_id, "%s", dev_id ? dev_id : "");
  snprintf(up->dev_sup_id, sizeof up->dev_sup_id, "%s", dev_sup_id);
  snprintf(up->client_sup_id, sizeof up->client_sup_id, "%s", client_sup_id);
  // Without an address the request goes by id, and ip and port keep their initial values.
  up->by_id = client_sup_ip == nullptr;
  if (client_sup_ip != nullptr) {
    snprintf(up->ip, sizeof up->ip, "%s", client_sup_ip);
    up->port = port;
  }
  up->option = option;
  if (src_file != nullptr) {
    snprintf(up->src_file, sizeof up->src_file, "%s", src_file);
    const char *fail = nullptr;
    // The file is opened and measured now and then left open at its start, so the first answer
    // finds it ready.
    up->src_fp = fopen(src_file, "rbe");
    int64_t size = -1;
    if (up->src_fp == nullptr)
      fail = "netup->src_fp == NULL";
    else if (fseeko(up->src_fp, 0, SEEK_END) != 0)
      fail = "fseek(netup->src_fp, 0L, SEEK_END) != 0";
    else if ((size = file_ftell(up->src_fp)) == -1)
      fail = "file_size == -1";
    else if (fseeko(up->src_fp, 0, SEEK_SET) != 0)
      fail = "fseek(netup->src_fp, 0L, SEEK_SET) != 0";
    if (fail != nullptr) {
      OS_LOG_E("%s", fail);
      // The cleanup comes before the error is set, so the caller reads the file error and not one
      // left by closing.
      client_upload_destroy(up, false);
      client_set_error(QK_ERROR_FILE);
      return -1;
    }
    up->total = uint64_t(size);
    // The caller's structure gets the low 32 bits only, while total keeps the full size. A file of
    // 5368709120 bytes shows 1073741824 here.
    des_file_info->size = uint32_t(size);
  } else {
    // The cast comes before the shift, so the high half is not lost: high 1 and low 5 give
    // 4294967301. The queue created next is what marks the upload as fed by the caller.
    up->total = uint64_t(total_high) << 32 | total_low;
    up->upload_data_lst = std::make_unique<upload_queue>();
  }
  up->module = module;
  // Only the media server resumes at its count; elsewhere a request made
  // again starts from the start, which queued data cannot.
  if (up->upload_data_lst && module == MODULE_VOD) up->sent_window = std::make_unique<upload_window>();

  // The request describes the file as sized now; the copy kept for requests
  // made again keeps the caller's size.
  std::vector<uint8_t> buf;
  MpPackage pkg;
  file_info kept = up->des_info;
  up->des_info = *des_file_info;
  bool built = build_record_request(up, 1, false, buf, &pkg);
  up->des_info = kept;
  if (!built) {
    client_upload_destroy(up, false);
    client_set_error(QK_ERROR_MEM_OUT);
    return -1;
  }
  mslink_t *link = upload_first_request(up, &pkg);
  if (link == nullptr) {
    client_upload_destroy(up, false);
    return -1;
  }
  client_upload_notify(up, UPLOAD_MSG_REQUESTED, nullptr, 0);
  return fd;
}

// The two zeros are the total for queued data. With a source file they have no effect, as the size
// is measured.
CLIENT_API handle_qk client_sdk_upload2_file_ex(const char *dev_id, const char *username, const char *password,
                                                const char *client_sup_id, const char *dev_sup_id,
                                                file_info *des_file_info, const char *src_file, uint8_t module,
                                                const char *client_sup_ip, uint16_t port, int option) {
  return client_sdk_upload3_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, des_file_info, src_file,
                                    module, client_sup_ip, port, option, 0, 0);
}

CLIENT_API handle_qk client_sdk_upload_file_ex(const char *dev_id, const char *username, const char *password,
                                               const char *client_sup_id, const char *dev_sup_id,
                                               file_info *des_file_info, const char *src_file, uint8_t module,
                                               const char *client_sup_ip, uint16_t port) {
  return client_sdk_upload2_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, des_file_info, src_file,
                                    module, client_sup_ip, port, 0);
}

CLIENT_API handle_qk client_sdk_upload_file(handle_qk loginfd, file_info *des_file_info, const char *src_file) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    OS_LOG_E("netlogin == NULL");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return -1;
  }
  client_obj_ref r(l);
  remote_info ri = l->ri;
  // A login on module 132 uploads to MODULE_VOD, which also gives the upload its resume behaviour.
  // The login data was copied above while r holds the login object.
  uint8_t module = l->module_d == 132 ? uint8_t(MODULE_VOD) : l->module_d;
  return client_sdk_upload_file_ex(ri.dev_id, ri.username, ri.password, ri.client_sup_id, ri.dev_sup_id, des_file_info,
                                   src_file, module, ri.by_id ? nullptr : ri.ip, ri.port);
}

CLIENT_API int client_sdk_stop_upload(handle_qk upfd) {
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_UPLOAD));
  if (r.obj == nullptr) return 0;
  NetUpload *up = static_cast<NetUpload *>(r.obj);
  // Fails if the upload is already being closed, so a second stop returns 0 and does not run the
  // close twice.
  if (!upload_begin_close(up)) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  upload_list_remove(s_ls_upload_chs, up);
  // The sender ends before the end marker goes out, so no chunk follows it.
  // A file that came up short has no end: the receiver must not keep it as
  // whole.
  upload_close(up, up->source_short ? nullptr : end_with_push);
  return 1;
}

CLIENT_API int client_sdk_pause_upload(handle_qk upfd, int flag) {
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_UPLOAD));
  if (r.obj == nullptr) return 0;
  NetUpload *up = static_cast<NetUpload *>(r.obj);
  if (up->head.status != CLIENT_NET_STATUS_OK) {
    OS_LOG_E("netup->status != CLIENT_NET_STATUS_OK");
    client_set_error(QK_ERROR_NOT_LINK);
    return 0;
  }
  // The flag is inverted: 0 pauses and any other value resumes. The sender sees it on its next
  // turn, so a chunk already being pushed still goes out. Both calls need a live link.
  up->paused = flag == 0 ? 1 : 0;
  return 1;
}

CLIENT_API int client_sdk_get_upload_pos(handle_qk upfd) {
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_UPLOAD));
  if (r.obj == nullptr) {
    OS_LOG_E("netup == NULL");
    return -1;
  }
  // The progress last reported by the receiver, 0 to 100, and not the amount read or sent here. -1
  // means that the handle is not an upload.
  return static_cast<NetUpload *>(r.obj)->pos;
}

}  // extern "C"
