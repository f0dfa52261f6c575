// Video-server uploads (kind 16): face libraries, face pictures and
// parameter files with a JSON description; the device answers with result
// texts, per host for face libraries, which make the progress.
#include <json-c/json.h>
#include <string.h>

#include "upload_internal.h"

namespace {

// Runs an upload to a video server from its JSON request to the device's result texts.
// client_sdk_vs_upload_file registers the object, lists it in s_ls_upload_vs and sends the
// request; the device's answer opens the file and starts the sender thread, which sends only while
// head.status is CLIENT_NET_STATUS_OK. Result texts raise result_count towards result_total, and
// the two give the position. The timer pass ends stalled or short uploads and repeats refused ones
// from the description kept in up_param. Closing keeps one order: upload_begin_close, removal from
// the list, upload_close.
void free_vsupload(client_object *obj) {
  delete static_cast<NetVsUpload *>(obj);
}

// The length is bounded by the field, so a record field filled to its last byte without a NUL is
// taken whole and not read past.
json_object *text_of(const char *s, size_t field) {
  return json_object_new_string_len(s, int(strnlen(s, field)));
}

// Each child is handed to its parent when added, so releasing root frees the whole tree.
// hosts_sent receives the number of host entries written, which add_vs_attr turns into the number
// of results to wait for: three hosts give 3.
json_object *facelib_json(const face_lib_param *fp, int64_t filesize, int type, int *hosts_sent) {
  json_object *root = json_object_new_object();
  json_object_object_add(root, "filesize", json_object_new_int64(filesize));
  json_object_object_add(root, "type", json_object_new_int(type));
  json_object *info = json_object_new_object();
  json_object_object_add(info, "faceuuid", text_of(fp->faceuuid, sizeof fp->faceuuid));
  json_object_object_add(info, "checkcode", json_object_new_int(fp->checkcode));
  json_object_object_add(info, "filetype", json_object_new_int(fp->filetype));
  json_object_object_add(info, "name", text_of(fp->name, sizeof fp->name));
  json_object_object_add(info, "sex", json_object_new_int(fp->sex));
  json_object_object_add(info, "birthtime", text_of(fp->birthtime, sizeof fp->birthtime));
  json_object_object_add(info, "nation", json_object_new_int(fp->nation));
  json_object_object_add(info, "place", json_object_new_int(fp->place));
  json_object_object_add(info, "certtype", json_object_new_int(fp->certtype));
  json_object_object_add(info, "certnumber", text_of(fp->certnumber, sizeof fp->certnumber));
  json_object_object_add(info, "verifycode", text_of(fp->verifycode, sizeof fp->verifycode));
  json_object_object_add(root, "faceinfo", info);
  json_object *hosts = json_object_new_array();
  json_object_object_add(root, "hosts", hosts);
  *hosts_sent = 0;
  // A count at the limit or above still yields a description, but with an empty "hosts" array and
  // *hosts_sent at 0. has_host applies the same bound, so both treat such a record as naming no
  // host.
  if (fp->count >= MAX_FACE_DVR_NUM) {
    OS_LOG_E("face_param->count[%d] >= MAX_FACE_DVR_NUM", fp->count);
    return root;
  }
  for (int i = 0; i < fp->count; i++) {
    const face_host_info &h = fp->face_host[i];
    json_object *host = json_object_new_object();
    // Attached before it is filled, so the early continue below leaves a valid entry with an empty
    // "channels" array, and the host still counts as one to wait for.
    json_object_array_add(hosts, host);
    (*hosts_sent)++;
    json_object_object_add(host, "host_id", text_of(h.host_id, sizeof h.host_id));
    json_object *channels = json_object_new_array();
    json_object_object_add(host, "channels", channels);
    // A host record holds 16 channel entries; a count beyond them names
    // nothing that exists.
    if (h.count > MAX_FACE_DEV_CH) {
      OS_LOG_E("face_param->face_host[i].count[%d] >= MAX_DVR_CHANNEL_NUM", h.count);
      continue;
    }
    for (int j = 0; j < h.count; j++) {
      const face_dev_ch &c = h.dev_ch[j];
      json_object *ch = json_object_new_object();
      json_object_array_add(channels, ch);
      json_object_object_add(ch, "ch", json_object_new_int(c.ch));
      json_object *libs = json_object_new_array();
      json_object_object_add(ch, "facelibs", libs);
      // Only this channel loses its libraries: it stays in the array with an empty "facelibs", and
      // the loop goes on with the next one.
      if (c.count >= MP_MAX_FACELIB) {
        OS_LOG_E("face_param->face_host[i].dev_ch[j].count[%d] >= MP_MAX_FACELIB", c.count);
        continue;
      }
      for (int k = 0; k < c.count; k++) {
        const face_lib_info &l = c.facelib[k];
        json_object *lib = json_object_new_object();
        json_object_array_add(libs, lib);
        json_object_object_add(lib, "libuuid", text_of(l.libuuid, sizeof l.libuuid));
        json_object_object_add(lib, "libversion", text_of(l.libversion, sizeof l.libversion));
        json_object_object_add(lib, "model", json_object_new_int(l.model));
        json_object_object_add(lib, "facekey", json_object_new_int(l.facekey));
        json_object_object_add(lib, "libkey", json_object_new_int(l.libkey));
      }
    }
  }
  return root;
}

json_object *face_json(const face_pic_param *fp, int64_t filesize, int type) {
  json_object *root = json_object_new_object();
  json_object_object_add(root, "filesize", json_object_new_int64(filesize));
  json_object_object_add(root, "type", json_object_new_int(type));
  json_object_object_add(root, "faceuuid", text_of(fp->faceuuid, sizeof fp->faceuuid));
  json_object_object_add(root, "checkcode", json_object_new_int(fp->checkcode));
  json_object_object_add(root, "filetype", json_object_new_int(fp->filetype));
  json_object_object_add(root, "host_id", text_of(fp->host_id, sizeof fp->host_id));
  json_object_object_add(root, "ch", json_object_new_int(fp->ch));
  return root;
}

// The request's one attribute: the JSON description of the upload. The
// caller's record or text (given at creation) is kept for requests made
// again; without it the kept copy is used.
bool add_vs_attr(NetVsUpload *up, MpPackage *pkg, const void *param_ex) {
  // src may point into up_param itself, which is why the copy at the end is made only when the
  // caller passed a new record.
  const void *src = param_ex != nullptr ? param_ex : up->up_param.data();
  json_object *root = nullptr;
  // Face pictures and parameter files expect a single result text; only the face library case
  // replaces this with its host count.
  int total = 1;
  int64_t filesize = int64_t(up->file_total_size.load());
  switch (up->upload_type) {
    case 0:
      root = facelib_json(static_cast<const face_lib_param *>(src), filesize, 0, &total);
      break;
    case 1:
      root = face_json(static_cast<const face_pic_param *>(src), filesize, 1);
      break;
    case 2: {
      const char *text = static_cast<const char *>(src);
      // UINT64_MAX stands for a size not known yet, so it is taken from "filesize" in the caller's
      // text. Once stored it also bounds the sender thread, and a repeated request skips this
      // parse.
      if (up->file_total_size == UINT64_MAX) {
        json_object *jp = json_tokener_parse(text);
        json_object *fs = nullptr;
        if (jp == nullptr) {
          OS_LOG_E("is_error(jso_param)");
          return false;
        }
        // Stays -1 when "filesize" is missing or is not a JSON integer, so the string "500" is
        // refused while the number 0 is accepted.
        int64_t size = -1;
        if (json_object_object_get_ex(jp, "filesize", &fs) && json_object_is_type(fs, json_type_int))
          size = json_object_get_int64(fs);
        json_object_put(jp);
        if (size < 0) {
          OS_LOG_E("filesize == -1");
          return false;
        }
        up->file_total_size = uint64_t(size);
        filesize = size;
      }
      root = json_object_new_object();
      json_object_object_add(root, "filesize", json_object_new_int64(filesize));
      json_object_object_add(root, "type", json_object_new_int(2));
      json_object_object_add(root, "host_id", text_of(up->dev_id, sizeof up->dev_id));
      // The caller's text goes in as a JSON string, not as a nested object: {"a":1} is sent as
      // "param":"{\"a\":1}", and the receiver has to parse it a second time.
      json_object_object_add(root, "param", json_object_new_string(text));
      break;
    }
    default:
      OS_LOG_E("Vs Upload Not Support type[%d]", up->upload_type);
      return false;
  }
  const char *printed = json_object_to_json_string(root);
  // The printed text belongs to root, so root may be released only after the attribute has been
  // added. The length includes the closing NUL.
  bool ok = printed != nullptr && mp_add_attr(pkg, MP_TYPE_DATA, printed, int(strlen(printed)) + 1) != nullptr;
  json_object_put(root);
  if (!ok) {
    // A description longer than one package holds is refused whole.
    OS_LOG_E("Build Package attr failed");
    return false;
  }
  // Reached only when the attribute was added; a failed build leaves the previous total and the
  // kept description in place.
  up->result_total = total;
  if (param_ex != nullptr) {
    // The two record types are kept at their full struct size, which has_host relies on when it
    // casts the bytes back. The text of type 2 is kept with its NUL, so a later request can read
    // it as a C string.
    size_t n = up->upload_type == 0   ? sizeof(face_lib_param)
               : up->upload_type == 1 ? sizeof(face_pic_param)
                                      : strlen(static_cast<const char *>(param_ex)) + 1;
    const uint8_t *b = static_cast<const uint8_t *>(param_ex);
    up->up_param.assign(b, b + n);
  }
  return true;
}

// The package is built inside buf, so the caller owns both and must keep buf alive until the
// package has been sent.
bool build_vs_request(NetVsUpload *up, const void *param_ex, std::vector<uint8_t> &buf, MpPackage *pkg) {
  buf.assign(MP_MAX_PACKAGE_LEN, 0);
  if (!mp_build_package_req_res(buf.data(), int(buf.size()), up->module, up->module_s, up->dev_id, up->dev_sup_id,
                                client_local_id(), client_local_id(), up->username, up->password, UPLOAD_REQ_VS,
                                uint16_t(up->upload_type), nullptr, 0, pkg)) {
    OS_LOG_E("mp_build_package_req_res_ex");
    return false;
  }
  return add_vs_attr(up, pkg, param_ex);
}

// Started by on_answer, usually before data may flow, so it idles in naps until the status turns
// OK. It ends when running is cleared or a push fails. Reaching the announced size does not end
// it, because it must go on judging whether the device still owes results.
void *vs_upload_file_thread(void *arg) {
  NetVsUpload *up = static_cast<NetVsUpload *>(arg);
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  while (up->running) {
    bool flows = up->head.status == CLIENT_NET_STATUS_OK;
    // A path that is not local has no source here: it sends nothing, and so
    // has sent all it will at once (rather than ask an absent queue again
    // and again).
    bool source = up->src_fp != nullptr || up->upload_data_lst;
    if (!flows || !source || up->file_read_size >= up->file_total_size) {
      // All sent: only the device's result texts end the upload, so a device
      // that holds the link and sends none is judged as a lost link.
      up->waits_on_peer = flows && up->result_count < up->result_total ? UPLOAD_WAITS_SEND : UPLOAD_WAITS_NONE;
      upload_nap(up, 100);
      continue;
    }
    size_t len = 0;
    // upload_left caps the chunk at what remains of the announced size, so a file that has grown
    // since it was measured does not send more than was announced.
    upload_push r = upload_push_chunk(up, buf, 50, upload_left(up->file_total_size, up->file_read_size), &len);
    // An empty source is not an error: the loop starts over and checks running and the status
    // again.
    if (r == upload_push::empty) continue;
    if (r != upload_push::sent) break;
    // Advanced only after a successful push, so it counts bytes sent. The timer pass also uses it
    // to tell whether queued data has already been consumed.
    up->file_read_size += len;
    upload_nap(up, 10);
  }
  up->waits_on_peer = UPLOAD_WAITS_NONE;  // a sender made again judges afresh
  return nullptr;
}

// on_result calls this with up->mutex held. The size test makes sure a whole face_lib_param is
// there before the cast, and a host count out of range matches no host.
bool has_host(NetVsUpload *up, const char *host_id) {
  if (up->up_param.size() < sizeof(face_lib_param)) return false;
  const face_lib_param *fp = reinterpret_cast<const face_lib_param *>(up->up_param.data());
  int n = fp->count < MAX_FACE_DVR_NUM ? fp->count : 0;
  for (int i = 0; i < n; i++)
    if (strncmp(fp->face_host[i].host_id, host_id, sizeof fp->face_host[i].host_id) == 0) return true;
  return false;
}

// Called for every send response, most of which may carry no result: a package without attributes
// is simply passed over.
void on_result(NetVsUpload *up, MpPackage *pkg) {
  if (pkg->size < 1) return;
  uint8_t *a = pkg->attr[0];
  int n = mp_attr_data_len(a);
  if (n <= 0) {
    OS_LOG_E("attr_data->head.len <= sizeof(MpAttrData)");
    return;
  }
  char *text = reinterpret_cast<char *>(mp_attr_data(a));
  // The text is used as a C string from here on, by the JSON parser among others, so one without
  // its closing NUL is dropped.
  if (text[n - 1] != '\0') return;
  if (up->upload_type == 1 || up->upload_type == 2) {
    // Set rather than increased, so a repeated result cannot push the count past the total of 1.
    up->result_count = 1;
    client_upload_notify(up, UPLOAD_MSG_RESULT, text, n);
    return;
  }
  if (up->upload_type != 0) {
    OS_LOG_E("type[%d]", up->upload_type);
    return;
  }
  json_object *jso = json_tokener_parse(text);
  json_object *host = nullptr;
  if (jso == nullptr) {
    OS_LOG_E("is_error(jso_data)");
    return;
  }
  bool known = false;
  if (!json_object_object_get_ex(jso, "host_id", &host) || !json_object_is_type(host, json_type_string)) {
    OS_LOG_E("host_id == NULL");
  } else {
    std::string id = json_object_get_string(host);
    // Covers the host lookup and the set of hosts that have answered. It is released before the
    // notification below, so the callback does not run under this lock.
    std::lock_guard<std::mutex> g(up->mutex);
    known = has_host(up, id.c_str());
    // A host that answers twice counts once.
    if (known && up->result_hosts.insert(id).second) up->result_count = int(up->result_hosts.size());
  }
  json_object_put(jso);
  // A result from a host that was not in the request is dropped. A known host's second result is
  // still passed on, although it no longer moves the count.
  if (known) client_upload_notify(up, UPLOAD_MSG_RESULT, text, n);
}

// Handles the device's consent to the request. An answer that comes while data already flows is
// ignored, so the file and the thread are set up only before the flow starts.
void on_answer(NetVsUpload *up) {
  if (up->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_E("netup->status == CLIENT_NET_STATUS_OK");
    return;
  }
  {
    // Link check, file opening and thread start form one step under thread_mu, so the thread does
    // not start for an upload already marked as closing or without a link.
    std::lock_guard<std::mutex> g(up->thread_mu);
    if (up->mslink.load() == nullptr || up->closing) return;
    // Opened only with no live thread and no open file, so a second answer reuses the open one.
    // Queued uploads have an empty path, and a pathtype other than 0 names no local file; both go
    // on without src_fp.
    if (!up->thread_live && up->src_fp == nullptr && up->path[0] != '\0' && up->pathtype == 0) {
      up->src_fp = fopen(up->path, "rbe");
      if (up->src_fp == nullptr) {
        OS_LOG_E("netup->send_fp == NULL");
        client_set_error(QK_ERROR_FILE);
        return;
      }
    }
    if (!upload_thread_start(up, vs_upload_file_thread)) return;
  }
  // Outside the thread lock, and only an accepted answer is reported to the caller.
  if (!upload_accept(up)) return;
  client_upload_notify(up, UPLOAD_MSG_ANSWERED, nullptr, 0);
}

void client_vsupload_destroy(NetVsUpload *up) {
  // Closing can be asked for by the timer pass, by a failed creation and by the caller; whoever
  // gets true here does the removal and the rest do nothing.
  if (!upload_begin_close(up)) return;
  upload_list_remove(s_ls_upload_vs, up);
  upload_close(up, nullptr);
}

// n < field means the NUL lies inside the field, so the text can be copied as a C string later.
// With a field of 60, 59 characters pass and 60 fail; need also refuses the empty text.
bool text_ok(const char *s, size_t field, bool need) {
  size_t n = strnlen(s, field);
  return n < field && (!need || n > 0);
}

}  // namespace

void client_vsupload_on_package(NetVsUpload *up, MpPackage *pkg) {
  switch (mp_get_code(pkg)) {
    case MP_CODE_GET_RES:
      on_answer(up);
      break;
    case MP_CODE_REFUSE_RES: {
      if (pkg->size < 2) {
        OS_LOG_E("package->size < 2");
        return;
      }
      // Any reply from the device ends the wait that upload_watch_stall judges in the timer pass.
      up->awaits_device = 0;
      uint8_t rec[UPLOAD_REFUSAL_LEN];
      upload_refusal_record(pkg, rec);
      uint32_t code;
      media_get_u32(rec, &code);
      if (code == QK_ERROR_MORE_NUM) OS_LOG_I("Upload err: QK_ERROR_MORE_NUM");
      // This mark alone makes the timer pass request the upload again. A refusal with any other
      // code clears it, and the upload then stays refused until the caller stops it.
      up->more_num = code == QK_ERROR_MORE_NUM;
      // Clearing the status makes the sender thread idle at its next turn; the thread itself is
      // not stopped here.
      if (up->head.status.exchange(0) == CLIENT_NET_STATUS_OK) OS_LOG_I("netup->status == CLIENT_NET_STATUS_OK");
      client_upload_notify(up, UPLOAD_MSG_REFUSED, rec, sizeof rec);
      break;
    }
    case MP_CODE_SEND_RES:
      up->awaits_device = 0;
      // The exchange reports the old status, so the message goes out only on the change to OK and
      // not with every send response.
      if (up->head.status.exchange(CLIENT_NET_STATUS_OK) != CLIENT_NET_STATUS_OK)
        client_upload_notify(up, UPLOAD_MSG_OK, nullptr, 0);
      on_result(up, pkg);
      break;
    default:
      break;
  }
}

// Clearing the status pauses the sender thread. more_num is left alone, so a lost link does not by
// itself lead to a new request.
void client_vsupload_on_disconnect(NetVsUpload *up) {
  up->awaits_device = 0;
  up->head.status = 0;
  client_upload_notify(up, UPLOAD_MSG_LINK_LOST, nullptr, 0);
}

// An upload the device refused as one too many is requested again every ten
// ticks, with the description it was first sent with. A request the device
// leaves silent for ten ticks (no answer, or no first data package) is a lost
// link: a device that holds the link and never starts the flow would
// otherwise keep the upload waiting with no message at all.
void client_vsupload_timer_pass() {
  // Works on a snapshot, because client_vsupload_destroy below removes entries from the list while
  // the loop is running.
  for (NetVsUpload *up : upload_list_snapshot(s_ls_upload_vs)) {
    client_obj_ref r(up);
    // Decided under op_mu and acted on after it is released, so neither the callbacks nor the
    // destruction run with the lock held. At most one of the three is set for an upload.
    bool requested = false, gap = false, broken = false;
    {
      std::lock_guard<std::mutex> op(up->op_mu);
      if (up->closing) continue;
      upload_watch_stall(up, up->awaits_device != 0);
      if (upload_end_short_source(up)) {
        OS_LOG_E("source file shorter than announced: the upload ends");
        // Without this a refused upload whose source has ended would still be requested again by
        // later passes.
        up->more_num = 0;
        gap = true;
      } else if (up->head.status == CLIENT_NET_STATUS_OK || !up->more_num) {
        // Ticks count only while a refusal stands, so a later refusal waits its full time again.
        up->retry_ticks = 0;
        continue;
      } else if (++up->retry_ticks >= UPLOAD_RETRY_TICKS) {
        // The old link goes before a new request is made. It is detached first, so on_answer finds
        // no link and starts no thread while the old thread is being stopped.
        mslink_t *link = upload_detach_link(up);
        upload_thread_stop(up);  // before its file is closed
        if (link != nullptr) ms_stop_res(link);
        upload_close_file(up);
        up->retry_ticks = 0;
        // The device starts again from the first byte: a file does too; queued
        // bytes already taken cannot be sent again.
        gap = up->upload_data_lst && up->file_read_size != 0;
        if (gap) {
          // The upload is over for the retry logic; otherwise each further round would report the
          // same end again.
          up->more_num = 0;
        } else {
          up->file_read_size = 0;
          std::vector<uint8_t> buf;
          MpPackage pkg;
          // A null param_ex makes add_vs_attr use the description kept from the first request, so
          // the caller's record need not live on.
          if (!build_vs_request(up, nullptr, buf, &pkg)) {
            broken = true;
          } else {
            // Both marks before the request goes: its answer (a refusal as
            // one too many again, say) may come at once.
            up->more_num = 0;
            up->awaits_device = 1;
            if (upload_request(up, &pkg)) {
              OS_LOG_I("vs upload reconnect");
              requested = true;
            } else {
              // The request did not go out, so both marks return to the waiting state. retry_ticks
              // is already 0, which gives the next attempt a full new wait.
              up->more_num = 1;
              up->awaits_device = 0;
            }
          }
        }
      }
    }
    if (broken) {
      // The description could not be built again, so the upload is closed without a message to the
      // caller.
      client_vsupload_destroy(up);
    } else if (gap) {
      upload_notify_ended(up, UPLOAD_MSG_REFUSED);
    } else if (requested) {
      client_upload_notify(up, UPLOAD_MSG_REQUESTED, nullptr, 0);
    }
  }
}

extern "C" {

CLIENT_API handle_qk client_sdk_vs_upload_file(vs_upload_param *param, int type, const void *param_ex) {
  // The tests run in order and stop at the first match, so the null checks must stay ahead of
  // those that read param's fields.
  const char *bad = param == nullptr                                    ? "param == NULL"
                    : param_ex == nullptr                               ? "param_ex == NULL"
                    : !text_ok(param->dev_id, 60, true)                 ? "len == 0"
                    : !text_ok(param->client_sup_id, 60, true)          ? "len == 0"
                    : !text_ok(param->ip, MP_MAX_IP_LEN, false)         ? "len >= MAX_IP_LEN"
                    : !text_ok(param->dev_sup_id, 60, true)             ? "len == 0"
                    : !text_ok(param->username, 60, false)              ? "len >= MAX_USERNAME_LEN"
                    : !text_ok(param->password, 60, false)              ? "len >= MAX_PASSWORD_LEN"
                    : !text_ok(param->filename, UPLOAD_PATH_LEN, false) ? "len == 0 && len >= MAX_PATH"
                    : type < 0 || type > 2                              ? "Vs Upload Not Support type"
                                                                        : nullptr;
  if (bad != nullptr) {
    OS_LOG_E("%s", bad);
    return -1;
  }
  NetVsUpload *up = new NetVsUpload;
  up->destroy = free_vsupload;
  handle_qk fd = client_obj_register(up, CLIENT_NET_TYPE_VS_UPLOAD);
  // An extra reference for this function, handed to r below. It keeps up valid until the return,
  // even when a failure path destroys the upload or the caller stops it from a callback.
  up->refs++;
  client_obj_ref r(up);
  up->module = MODULE_VS;
  upload_list_add(s_ls_upload_vs, up);
  snprintf(up->username, sizeof up->username, "%s", param->username);
  snprintf(up->password, sizeof up->password, "%s", param->password);
  // An empty ip marks the upload as by_id and leaves its address and port untouched.
  up->by_id = param->ip[0] == '\0';
  if (!up->by_id) {
    snprintf(up->ip, sizeof up->ip, "%s", param->ip);
    up->port = param->port;
  }
  snprintf(up->dev_id, sizeof up->dev_id, "%s", param->dev_id);
  snprintf(up->client_sup_id, sizeof up->client_sup_id, "%s", param->client_sup_id);
  snprintf(up->dev_sup_id, sizeof up->dev_sup_id, "%s", param->dev_sup_id);
  if (param->filename[0] != '\0' && param->pathtype == 0) {
    // Opened here only to measure the file and to fail early when it cannot be read; on_answer
    // opens it again for sending. A size that cannot be determined counts as 0.
    FILE *f = fopen(param->filename, "rbe");
    if (f == nullptr) {
      OS_LOG_E("fopen failed [%s]", param->filename);
      client_vsupload_destroy(up);
      // Set after the destruction, so that nothing done while closing can replace the error the
      // caller will read.
      client_set_error(QK_ERROR_FILE);
      return -1;
    }
    int64_t size = fseeko(f, 0, SEEK_END) == 0 ? int64_t(ftello(f)) : -1;
    up->file_total_size = size < 0 ? 0 : uint64_t(size);
    fclose(f);
  } else if (param->filename[0] == '\0') {
    // No file name means the data is handed over piece by piece; the sender thread accepts this
    // queue as its source in place of src_fp.
    up->upload_data_lst = std::make_unique<upload_queue>();
  } else {
    // Not a local path: nothing here reads it, so the upload sends no data.
    OS_LOG_E("Vs upload file pathtype[%d] not supprot", param->pathtype);
  }
  snprintf(up->path, sizeof up->path, "%s", param->filename);
  up->pathtype = param->pathtype;
  // Must be set before build_vs_request, which picks the JSON form by it.
  up->upload_type = type;
  std::vector<uint8_t> buf;
  MpPackage pkg;
  if (!build_vs_request(up, param_ex, buf, &pkg)) {
    client_vsupload_destroy(up);
    return -1;
  }
  up->awaits_device = 1;  // before the request: its answer may come at once
  mslink_t *link = upload_first_request(up, &pkg);
  if (link == nullptr) {
    client_vsupload_destroy(up);
    return -1;
  }
  // Sent before the handle is returned, so the callback can see this message while the caller does
  // not have fd yet.
  client_upload_notify(up, UPLOAD_MSG_REQUESTED, nullptr, 0);
  return fd;
}

CLIENT_API int client_sdk_vs_stop_upload(handle_qk upfd) {
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_VS_UPLOAD));
  if (r.obj == nullptr) {
    OS_LOG_E("netup == NULL");
    return 0;
  }
  NetVsUpload *up = static_cast<NetVsUpload *>(r.obj);
  // False means another call is already closing this upload, so a second stop is reported as a bad
  // handle.
  if (!upload_begin_close(up)) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  upload_list_remove(s_ls_upload_vs, up);
  upload_close(up, nullptr);
  return 1;
}

CLIENT_API int client_sdk_vs_get_upload_pos(handle_qk upfd) {
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_VS_UPLOAD));
  if (r.obj == nullptr) return -1;
  NetVsUpload *up = static_cast<NetVsUpload *>(r.obj);
  int total = up->result_total, count = up->result_count;
  // Also keeps the division below from a zero total, as with a face library request that listed no
  // hosts.
  if (total <= 0) return 0;
  // The fraction is cut, not rounded: 1 result of 3 gives 33 and 2 give 66, so 100 appears only
  // once all have answered.
  int pos = int(double(count) * 100.0 / total);
  return pos > 100 ? 100 : pos;
}

}  // extern "C"
