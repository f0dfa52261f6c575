// Uploader uploads (kind 13): files or face-library zips to the uploader
// service, resumed from the byte count the uploader reports; task uploads
// are checked and stopped on a short login of their own.
#include <json-c/json.h>
#include <string.h>

#include <algorithm>

#include "json_text.h"
#include "media_frames.h"
#include "upload_internal.h"

namespace {

#define UPLOADER_PAD "\t\t\t\t\t\t\t\t\t  "
const char kCheckText[] = UPLOADER_PAD "{" UPLOADER_PAD "\"cmd\":\"is_allow_upload_zip\"" UPLOADER_PAD "}";
// The head ends inside the open filename string and the tail closes it. The name put between them
// must therefore be escaped for JSON.
const char kStopHead[] = UPLOADER_PAD "{" UPLOADER_PAD "\"cmd\":\"stop_task\"," UPLOADER_PAD "\"filename\":\"";
const char kStopTail[] = "\"" UPLOADER_PAD "}";
constexpr int kReplyCap = 0xFC00;
constexpr int kLoginWaitMs = 10000;

// Guards the two account texts as a pair, so a login never combines an old user with a new
// password.
std::mutex s_account_mu;
std::string s_account_user = "1";
std::string s_account_password = "1";

void free_upload2(client_object *obj) {
  delete static_cast<NetUpload2 *>(obj);
}

// File names on Linux stay UTF-8: the conversion only refuses bytes that
// are not UTF-8.
bool checked_utf8(const char *in, char out[UPLOAD_PATH_LEN]) {
  return os_code_convert("utf-8", "utf-8", out, UPLOAD_PATH_LEN, in, int(strlen(in))) >= 1;
}

// Returns a pointer into path, so it is valid only as long as path is. "/a/b.zip" gives "b.zip", a
// name without a slash comes back whole.
const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Opens the source and leaves it at its start with file_size set. Each step runs only if the one
// before passed. An empty file is refused, unlike in the recording upload. On failure src_fp may
// stay open: the callers then destroy the upload, which owns it.
bool open_sized(NetUpload2 *up, const char *path) {
  const char *fail = nullptr;
  int64_t size = -1;
  up->src_fp = fopen(path, "rbe");
  if (up->src_fp == nullptr)
    fail = "netup->src_fp == NULL";
  else if (file_fseek(up->src_fp, 0, 0, SEEK_END) != 0)
    fail = "file_fseek(netup->src_fp, 0L, SEEK_END) != 0 ";
  else if ((size = file_ftell(up->src_fp)) <= 0)
    fail = "file_size <= 0";
  else if (file_fseek(up->src_fp, 0, 0, SEEK_SET) != 0)
    fail = "file_fseek(netup->src_fp, 0, SEEK_SET) != 0";
  if (fail != nullptr) {
    OS_LOG_E("%s", fail);
    client_set_error(QK_ERROR_FILE);
    return false;
  }
  up->file_size = uint64_t(size);
  return true;
}

bool build_uploader_request(NetUpload2 *up, bool again, const char *zip_param, std::vector<uint8_t> &buf,
                            MpPackage *pkg) {
  uint8_t rec[UPLOAD2_REQUEST_LEN];
  bool task = up->task_name[0] != '\0';
  // The first request sends 0 in place of the option, and the task mark if the upload has a task
  // name. A repeated one sends the real option and drops the task mark. Both task_name and
  // file_size must thus be set before the first build.
  upload2_request_serialize(up->des_file, up->file_size, again ? uint16_t(up->option) : 0, !again && task, again,
                            up->upload_type, rec);
  buf.assign(MP_MAX_PACKAGE_LEN, 0);
  if (!mp_build_package_req_res(buf.data(), int(buf.size()), up->module, up->module_s, up->dev_id, up->dev_sup_id,
                                client_local_id(), client_local_id(), up->username, up->password, UPLOAD_REQ_UPLOADER,
                                0, rec, sizeof rec, pkg)) {
    OS_LOG_E("mp_build_package_req_res faild");
    client_set_error(QK_ERROR_MEM_OUT);
    return false;
  }
  if (mp_add_attr_network(pkg, up->ip, up->port) == nullptr) {
    OS_LOG_E("attr_network == NULL");
    return false;
  }
  // The length includes the closing zero, so the receiver gets an ended text. Only the first
  // request of a face-library zip passes this text; the timer passes null.
  if (zip_param != nullptr && mp_add_attr(pkg, MP_TYPE_DATA, zip_param, int(strlen(zip_param)) + 1) == nullptr) {
    OS_LOG_E("build_uploader_add_facelibzip_attr() failed");
    return false;
  }
  return true;
}

void *upload2_file_thread(void *arg) {
  NetUpload2 *up = static_cast<NetUpload2 *>(arg);
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  if (up->read_size < up->up_size) {
    OS_LOG_I("netup->read_size < netup->up_size");
    // A file is read from where the count puts it; queued bytes cannot be
    // skipped, so a count ahead of them moves nothing.
    if (!up->upload_data_lst) up->read_size = up->up_size.load();
  }
  while (up->running) {
    // A lost link or a finished upload only idles the thread; it ends when running is cleared or a
    // push fails.
    if (up->head.status != CLIENT_NET_STATUS_OK || up->read_size >= up->file_size) {
      upload_nap(up, 10);
      continue;
    }
    // Queued bytes go out only as far as a lost link could still resume.
    uint64_t due = upload_left(up->file_size, up->read_size);
    uint64_t left = std::min(due, upload_window_room(up->sent_window.get()));
    // Tells a sender held at the window apart from one with nothing left: with 200 bytes due and
    // no room the mark is set, with nothing due it is cleared.
    up->waits_on_peer = left == 0 && due > 0 ? UPLOAD_WAITS_COUNT : UPLOAD_WAITS_NONE;
    if (left == 0) {
      upload_nap(up, 10);
      continue;
    }
    size_t len = 0;
    upload_push r = upload_push_chunk(up, buf, 10, left, &len);
    // A package that could not be built is tried again, as is an empty queue. The other failures
    // end the thread.
    if (r == upload_push::empty || r == upload_push::build_failed) continue;
    if (r != upload_push::sent) break;
    up->read_size += len;
    upload_nap(up, 3);
  }
  return nullptr;
}

// Handles the answer to a request. The uploader's count decides where sending goes on: the window
// puts queued bytes back, while a file is opened again and moved to the count. Then the sender is
// started. An answer on a live link is ignored, as it would move the position under a running
// sender.
void on_answer(NetUpload2 *up, MpPackage *pkg) {
  if (up->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_E("netup->status == CLIENT_NET_STATUS_OK");
    return;
  }
  uint64_t count = 0;
  if (pkg->size < 2) {
    OS_LOG_E("package->size < 2");
    return;
  }
  if (!upload_attr_file_size_parse(pkg->attr[1], mp_attr_len(pkg->attr[1]), &count)) {
    OS_LOG_E("data_size == NULL");
    return;
  }
  bool gap = false;
  {
    std::lock_guard<std::mutex> g(up->thread_mu);
    if (up->mslink.load() == nullptr || up->closing) return;
    if (up->upload_data_lst) {
      // Queued bytes were taken when sent; those the uploader has not
      // counted are still kept, and the upload goes on from its count
      // among them. A count outside them would leave a gap or send bytes
      // twice.
      if (!up->thread_live) {
        if (upload_window_resume(up->sent_window.get(), up->upload_data_lst.get(), count)) {
          // The answer is the new link's first count.
          upload_window_confirm(up->sent_window.get(), count);
          up->read_size = count;
          up->up_size = count;
        } else {
          gap = true;
        }
      }
    } else if (!up->thread_live && up->src_fp == nullptr) {
      char path[UPLOAD_PATH_LEN];
      if (!checked_utf8(up->src_file, path)) {
        OS_LOG_E("os_code_convert utf8 faild");
        return;
      }
      up->src_fp = fopen(path, "rbe");
      if (up->src_fp == nullptr) {
        OS_LOG_E("netup->src_fp == NULL");
        client_set_error(QK_ERROR_FILE);
      } else if (count > 0 && file_fseek(up->src_fp, uint32_t(count), int32_t(count >> 32), SEEK_SET) != 0) {
        // The count is split into halves for the seek: 4294967297 is low 1 and high 1. At 0 a
        // freshly opened file already stands right.
        OS_LOG_E("file_fseek(netup->src_fp, data_size->file_size, SEEK_SET) != 0 ");
        client_set_error(QK_ERROR_FILE);
      }
      up->read_size = count;
      up->up_size = count;
    }
    if (gap) {
      // The failed flag keeps the timer from requesting an upload that cannot go on.
      up->failed = 1;
    } else {
      // The answer counts as a sign of life, so the wait for the first count starts from 0.
      up->no_ack_ticks = 0;
      if (!upload_thread_start(up, upload2_file_thread)) return;
    }
  }
  if (gap) {
    OS_LOG_E("the uploader's count lies outside the queued data kept: the upload ends");
    // Notified after thread_mu is let go; the flag was carried out of the block for that.
    upload_notify_ended(up, UPLOAD2_MSG_REFUSED);
    return;
  }
  if (!upload_accept(up)) return;
  client_upload_notify(up, UPLOAD2_MSG_ANSWERED, nullptr, 0);
}

// Sends one command on a login of its own and waits for the reply. True means only that the reply
// was a JSON object whose ret is the integer 0; a failed login, a failed send or an unreadable
// reply all give false.
bool ask_uploader(const vs_upload_param *param, const std::string &text) {
  std::string user, password;
  {
    // The account is copied so that the lock is not held through the login, which may wait up to
    // ten seconds.
    std::lock_guard<std::mutex> g(s_account_mu);
    user = s_account_user;
    password = s_account_password;
  }
  handle_qk loginfd = client_sdk_login_synchro_by_id(
      param->dev_id, user.c_str(), password.c_str(), param->client_sup_id, param->dev_sup_id,
      param->ip[0] ? param->ip : nullptr, param->port, MODULE_UPLOADER, UPLOAD_LOGIN_UPLOADER, kLoginWaitMs);
  if (loginfd == -1) {
    OS_LOG_E("loginfd == (handle_qk)-1");
    return false;
  }
  bool ok = false;
  std::vector<char> reply(kReplyCap);
  int cap = kReplyCap;
  // The closing zero is sent too, so the text itself must stay below the limit: at a limit of 100,
  // 99 characters pass and 100 do not.
  if (text.size() >= size_t(MP_MAX_DATA_LEN)) {
    OS_LOG_E("size >= MP_MAX_DATA_LEN");
    client_set_error(QK_ERROR_MEM_OUT);
  } else if (!client_sdk_send_return(loginfd, text.c_str(), int(text.size()) + 1, reply.data(), &cap)) {
    OS_LOG_E("!client_sdk_send_return()");
  } else {
    json_tokener *tok = json_tokener_new();
    // Parsing by length means the reply needs no closing zero. The object does not depend on the
    // tokener, which can be freed at once.
    json_object *jso = json_tokener_parse_ex(tok, reply.data(), cap);
    json_tokener_free(tok);
    json_object *ret = nullptr;
    if (jso == nullptr) {
      OS_LOG_E("is_error(jso)");
    } else if (!json_object_object_get_ex(jso, "ret", &ret) || !json_object_is_type(ret, json_type_int) ||
               json_object_get_int64(ret) != 0) {
      OS_LOG_E("ret != 0");
    } else {
      ok = true;
    }
    // Also reached with a null jso, which json-c accepts. The logout below runs on each path after
    // a successful login.
    json_object_put(jso);
  }
  client_sdk_logout(loginfd);
  return ok;
}

// Takes name and size from the JSON text, because a queued zip has no local file to measure.
// Fields are written only after both values passed, so a refused text leaves the upload unchanged.
bool parse_upload_facezip_param(NetUpload2 *up, const char *param_ex) {
  json_object *jso = param_ex ? json_tokener_parse(param_ex) : nullptr;
  // A null or unparsable text gives a null object. Valid JSON of another type, such as an array,
  // is refused too, and the put releases it.
  if (jso == nullptr || !json_object_is_type(jso, json_type_object)) {
    OS_LOG_E("is_error(jso_param)");
    json_object_put(jso);
    return false;
  }
  json_object *name = nullptr, *size = nullptr;
  bool ok = false;
  if (!json_object_object_get_ex(jso, "filename", &name) || !json_object_is_type(name, json_type_string) ||
      strlen(json_object_get_string(name)) >= UPLOAD_PATH_LEN) {
    OS_LOG_E("filename == NULL || strlen(filename) >= MAX_PATH");
  } else if (!json_object_object_get_ex(jso, "file_size", &size) || !json_object_is_type(size, json_type_int) ||
             json_object_get_int64(size) < 0) {
    OS_LOG_E("filesize == -1");
  } else {
    // The texts belong to jso, so they are copied before the put. For "/lib/faces.zip" src_file
    // keeps the whole path and des_file becomes "faces.zip".
    snprintf(up->src_file, sizeof up->src_file, "%s", json_object_get_string(name));
    up->file_size = uint64_t(json_object_get_int64(size));
    snprintf(up->des_file, sizeof up->des_file, "%s", base_name(up->src_file));
    ok = true;
  }
  json_object_put(jso);
  return ok;
}

// Closes once, whoever comes first. Unlike a recording, an uploader upload passes no end step, so
// no end marker is sent.
void client_upload2_destroy(NetUpload2 *up) {
  if (!upload_begin_close(up)) return;
  upload_list_remove(s_ls_upload2, up);
  upload_close(up, nullptr);
}

NetUpload2 *client_upload2_new(handle_qk *fd) {
  NetUpload2 *up = new NetUpload2;
  up->destroy = free_upload2;
  *fd = client_obj_register(up, CLIENT_NET_TYPE_UPLOAD2);
  // Both callers hand this reference to a client_obj_ref, which keeps the object valid until they
  // return, even after a failed start has destroyed the upload.
  up->refs++;  // the creator's reference
  up->module = MODULE_UPLOADER;
  upload_list_add(s_ls_upload2, up);
  return up;
}

handle_qk request_first(NetUpload2 *up, handle_qk fd, MpPackage *pkg) {
  // The main lock is taken outside op_mu; keep this order where both are needed. Both are let go
  // before a failed upload is destroyed.
  os_main_lock();
  mslink_t *link;
  {
    std::lock_guard<std::mutex> op(up->op_mu);
    link = upload_request(up, pkg);
  }
  os_main_unlock();
  if (link == nullptr) {
    client_upload2_destroy(up);
    return -1;
  }
  return fd;
}

// Closes the upload and returns the failure value in one expression. The object itself lives on
// until the caller's reference goes.
handle_qk fail(NetUpload2 *up) {
  client_upload2_destroy(up);
  return -1;
}

}  // namespace

void client_upload2_on_package(NetUpload2 *up, MpPackage *pkg) {
  switch (mp_get_code(pkg)) {
    case MP_CODE_GET_RES:
      on_answer(up, pkg);
      break;
    case MP_CODE_REFUSE_RES: {
      if (pkg->size < 2) {
        OS_LOG_E("package->size < 2");
        return;
      }
      uint8_t rec[UPLOAD_REFUSAL_LEN];
      upload_refusal_record(pkg, rec);
      // failed is not set here, so the timer asks again after its ticks, while most refusals end a
      // recording for good.
      if (up->head.status.exchange(0) == CLIENT_NET_STATUS_OK) OS_LOG_I("netup->status == CLIENT_NET_STATUS_OK");
      client_upload_notify(up, UPLOAD2_MSG_REFUSED, rec, sizeof rec);
      break;
    }
    case MP_CODE_SEND_RES: {
      // The first data reply on a link makes it live and is notified once; the sender waits for
      // this status alone.
      if (up->head.status.exchange(CLIENT_NET_STATUS_OK) != CLIENT_NET_STATUS_OK)
        client_upload_notify(up, UPLOAD_MSG_OK, nullptr, 0);
      uint64_t count = 0;
      if (pkg->size < 2) {
        OS_LOG_E("package->size < 2");
      } else if (!upload_attr_file_size_parse(pkg->attr[1], mp_attr_len(pkg->attr[1]), &count)) {
        OS_LOG_E("attr_size->head.len != sizeof(MpAttrFileSize)");
      } else {
        // A readable count opens room for the sender, moves the reported position and restarts the
        // silence count. A reply without one does none of this, so a link that only sends such
        // replies is still treated as silent.
        upload_window_confirm(up->sent_window.get(), count);
        up->up_size = count;
        up->no_ack_ticks = 0;
      }
      break;
    }
    default:
      break;
  }
}

void client_upload2_on_disconnect(NetUpload2 *up) {
  // The sender thread idles on the cleared status. The timer later stops it, drops the link and
  // requests again.
  up->head.status = 0;
  client_upload_notify(up, UPLOAD2_MSG_LINK_LOST, nullptr, 0);
}

// Finished face-library zips end by themselves; a silent or lost upload is
// requested again.
void client_upload2_timer_pass() {
  // Uploads found complete are gathered here and closed after the loop, each with a reference of
  // its own.
  std::vector<NetUpload2 *> finished;
  for (NetUpload2 *up : upload_list_snapshot(s_ls_upload2)) {
    client_obj_ref r(up);
    bool short_source;
    {
      std::lock_guard<std::mutex> op(up->op_mu);
      short_source = !up->closing && upload_end_short_source(up);
      if (short_source) up->failed = 1;
    }
    if (short_source) {
      OS_LOG_E("source file shorter than announced: the upload ends");
      upload_notify_ended(up, UPLOAD2_MSG_REFUSED);
      continue;
    }
    {
      // The lock was open since the short-source check, so closing is tested again before anything
      // is touched.
      std::lock_guard<std::mutex> op(up->op_mu);
      if (up->closing) continue;
      if (up->upload_type == 1) {
        uint64_t size = up->file_size, have = up->up_size;
        // The wide type keeps have * 100 from overflowing for very large counts. The division
        // rounds down: 999 of 1000 gives 99 and goes on, 1000 of 1000 gives 100 and ends. An
        // announced size of 0 never counts as finished.
        uint64_t progress = size == 0 ? 0 : uint64_t((unsigned __int128)have * 100 / size);
        if (progress >= 100) {
          OS_LOG_I("fd:%d", int(up->head.fd));
          // r drops the snapshot's reference at continue, so the finished list needs another one;
          // the last loop releases it.
          up->refs++;
          finished.push_back(up);
          continue;
        }
      }
      if (up->failed) continue;
      // Counts passes since the last answer, count or new request, also while the link is live. A
      // live link that stays silent is thus replaced like a lost one.
      int no_ack = ++up->no_ack_ticks;
      if (up->head.status == CLIENT_NET_STATUS_OK && no_ack < UPLOAD_RETRY_TICKS) {
        up->retry_ticks = 0;
        continue;
      }
      // Whichever count reaches ten first triggers the new request. If the link is lost after
      // seven silent ticks, the third pass from then on asks again, though retry_ticks is only at
      // 3.
      if (++up->retry_ticks < UPLOAD_RETRY_TICKS && no_ack < UPLOAD_RETRY_TICKS) continue;
      // The thread ends before the link is stopped and before the file it reads is closed.
      mslink_t *link = upload_detach_link(up);
      upload_thread_stop(up);
      if (link != nullptr) ms_stop_res(link);
      // A silent link may still be marked live. Without this, on_answer would drop the answer to
      // the new request.
      up->head.status = 0;
      upload_close_file(up);
      up->retry_ticks = 0;
      up->no_ack_ticks = 0;  // a new request gets its own ten ticks
    }
    client_upload_notify(up, UPLOAD2_MSG_REQUESTED, nullptr, 0);
    std::lock_guard<std::mutex> op(up->op_mu);
    if (up->closing) continue;
    std::vector<uint8_t> buf;
    MpPackage pkg;
    // The position is not set here, as it comes with the uploader's answer.
    if (build_uploader_request(up, true, nullptr, buf, &pkg)) upload_request(up, &pkg);
  }
  // Stopped after the list and the object are let go, as the stop export
  // does.
  for (NetUpload2 *up : finished) {
    client_upload2_destroy(up);
    client_obj_release(up);
  }
}

extern "C" {

CLIENT_API int client_sdk_set_uploader_account(const char *username, const char *password) {
  // Both texts are checked before either is stored, so a refused call keeps the old pair. A new
  // account is used from the next check or stop command on.
  if (username == nullptr || password == nullptr || strlen(username) >= MP_MAX_DEVID_LEN ||
      strlen(password) >= MP_MAX_DEVID_LEN) {
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  std::lock_guard<std::mutex> g(s_account_mu);
  s_account_user = username;
  s_account_password = password;
  return 1;
}

CLIENT_API handle_qk client_sdk_upload2_file(const char *dev_id, const char *, const char *, const char *client_sup_id,
                                             const char *client_sup_ip, uint16_t port, const char *dev_sup_id,
                                             const char *src_file, const char *des_file, int option) {
  // The null checks all stand before the first strlen, since only the first matching condition is
  // evaluated. All seven texts are required here, the address too.
  const char *bad = dev_id == nullptr                           ? "dev_id == NULL"
                    : client_sup_id == nullptr                  ? "client_sup_id == NULL"
                    : client_sup_ip == nullptr                  ? "client_sup_ip == NULL"
                    : dev_sup_id == nullptr                     ? "dev_sup_id == NULL"
                    : src_file == nullptr                       ? "src_file == NULL"
                    : des_file == nullptr                       ? "des_file == NULL"
                    : strlen(src_file) >= UPLOAD_PATH_LEN       ? "strlen(src_file) >= MAX_PATH"
                    : strlen(des_file) >= UPLOAD_PATH_LEN       ? "strlen(des_file) >= MAX_PATH"
                    : strlen(dev_id) >= MP_MAX_DEVID_LEN        ? "strlen(dev_id) >= MP_MAX_DEVID_LEN"
                    : strlen(client_sup_id) >= MP_MAX_DEVID_LEN ? "strlen(client_sup_id) >= MP_MAX_DEVID_LEN"
                    : strlen(dev_sup_id) >= MP_MAX_DEVID_LEN    ? "strlen(dev_sup_id) >= MP_MAX_DEVID_LEN"
                    : strlen(client_sup_ip) >= MP_MAX_IP_LEN    ? "strlen(client_sup_ip) >= MAX_IP_LEN"
                                                                : nullptr;
  if (bad != nullptr) {
    OS_LOG_E("%s", bad);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  handle_qk fd;
  NetUpload2 *up = client_upload2_new(&fd);
  client_obj_ref r(up);
  snprintf(up->dev_id, sizeof up->dev_id, "%s", dev_id);
  snprintf(up->dev_sup_id, sizeof up->dev_sup_id, "%s", dev_sup_id);
  snprintf(up->client_sup_id, sizeof up->client_sup_id, "%s", client_sup_id);
  snprintf(up->src_file, sizeof up->src_file, "%s", src_file);
  snprintf(up->des_file, sizeof up->des_file, "%s", des_file);
  up->option = option;
  up->by_id = 0;
  snprintf(up->ip, sizeof up->ip, "%s", client_sup_ip);
  up->port = port;
  char path[UPLOAD_PATH_LEN];
  if (!checked_utf8(src_file, path)) {
    OS_LOG_E("os_code_convert utf8 faild %s", src_file);
    return fail(up);
  }
  // Opened before the request is built, because the request announces the measured size.
  if (!open_sized(up, path)) return fail(up);
  std::vector<uint8_t> buf;
  MpPackage pkg;
  if (!build_uploader_request(up, false, nullptr, buf, &pkg)) return fail(up);
  return request_first(up, fd, &pkg);
}

CLIENT_API handle_qk client_sdk_uploader_upload_file(vs_upload_param *param, int type, const char *param_ex) {
  if (param == nullptr) {
    OS_LOG_E("param == NULL");
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  // The fields of param are fixed arrays that need not hold a zero. If none is found within the
  // field the call is refused, so the code below can read them as plain C strings.
  if (strnlen(param->dev_id, 60) >= 60 || strnlen(param->client_sup_id, 60) >= 60 ||
      strnlen(param->dev_sup_id, 60) >= 60 || strnlen(param->ip, 16) >= 16 ||
      strnlen(param->filename, UPLOAD_PATH_LEN) >= UPLOAD_PATH_LEN) {
    OS_LOG_E("param texts must end within their fields");
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  // Asked before an object exists, so a refusal needs no cleanup. It returns -2, which lets the
  // caller tell "try again later" from the -1 of the other failures.
  if (!ask_uploader(param, kCheckText)) {
    OS_LOG_E("!is_allow_upload_zip()");
    client_set_error(QK_ERROR_TRY_AGAIN);
    return -2;
  }
  handle_qk fd;
  NetUpload2 *up = client_upload2_new(&fd);
  client_obj_ref r(up);
  up->upload_type = type;
  up->option = 1;
  snprintf(up->dev_id, sizeof up->dev_id, "%s", param->dev_id);
  snprintf(up->dev_sup_id, sizeof up->dev_sup_id, "%s", param->dev_sup_id);
  snprintf(up->client_sup_id, sizeof up->client_sup_id, "%s", param->client_sup_id);
  up->by_id = param->ip[0] == '\0';
  if (!up->by_id) {
    snprintf(up->ip, sizeof up->ip, "%s", param->ip);
    up->port = param->port;
  }
  const char *zip_param = nullptr;
  // Three cases: a name with pathtype 0 is a local file; otherwise type 1 takes its data from the
  // queue and its name and size from param_ex; anything else has no source and fails.
  if (param->filename[0] != '\0' && param->pathtype == 0) {
    snprintf(up->src_file, sizeof up->src_file, "%s", param->filename);
    char path[UPLOAD_PATH_LEN];
    if (!checked_utf8(up->src_file, path)) {
      OS_LOG_E("os_code_convert utf8 faild %s", up->src_file);
      return fail(up);
    }
    if (!open_sized(up, path)) return fail(up);
    snprintf(up->des_file, sizeof up->des_file, "%s", base_name(path));
  } else if (type == 1) {
    if (!parse_upload_facezip_param(up, param_ex)) {
      OS_LOG_E("!parse_upload_facezip_param(netup, param_ex)");
      return fail(up);
    }
    // The queue and its window are created together, as on_answer resumes each queued upload
    // through the window.
    up->upload_data_lst = std::make_unique<upload_queue>();
    up->sent_window = std::make_unique<upload_window>();
  } else {
    OS_LOG_E("strlen(param->filename) < = 0");
    return fail(up);
  }
  // This also applies to a zip read from a local file: its param_ex is not parsed here, but it
  // must be present to be sent along.
  if (type == 1) {
    if (param_ex == nullptr) {
      OS_LOG_E("param_ex == NULL");
      OS_LOG_E("build_uploader_add_facelibzip_attr() failed");
      return fail(up);
    }
    zip_param = param_ex;
  }
  // The file name and the superior id make the name a later stop looks for: "faces.zip" and "sup1"
  // give "faces.zip_sup1". A longer text is cut one byte short of the field, leaving the last byte
  // untouched.
  std::string task = std::string(param->filename) + "_" + param->dev_sup_id;
  memcpy(up->task_name, task.c_str(), std::min(task.size(), sizeof up->task_name - 1));
  std::vector<uint8_t> buf;
  MpPackage pkg;
  // The network attribute names the caller's address, also when the request
  // goes by id.
  snprintf(up->ip, sizeof up->ip, "%s", param->ip);
  // by_id was settled above and is not changed by filling in the address here.
  up->port = param->port;
  if (!build_uploader_request(up, false, zip_param, buf, &pkg)) return fail(up);
  return request_first(up, fd, &pkg);
}

CLIENT_API int client_sdk_stop_upload2(handle_qk upfd) {
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_UPLOAD2));
  if (r.obj == nullptr) {
    OS_LOG_E("netup == NULL");
    return 0;
  }
  NetUpload2 *up = static_cast<NetUpload2 *>(r.obj);
  if (!upload_begin_close(up)) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  upload_list_remove(s_ls_upload2, up);
  upload_close(up, nullptr);
  return 1;
}

CLIENT_API int client_sdk_stop_uploader_upload(vs_upload_param *param, const char *taskid) {
  if (param == nullptr || taskid == nullptr) {
    OS_LOG_E(param == nullptr ? "param == NULL" : "taskid == NULL");
    return 0;
  }
  NetUpload2 *found = nullptr;
  {
    // The reference is taken while the list is locked, so the upload found cannot be freed before
    // it is closed. The search stops at the first match.
    std::lock_guard<std::mutex> g(s_ls_upload2.mu);
    for (NetUpload2 *up : s_ls_upload2.items) {
      if (strncmp(up->task_name, taskid, sizeof up->task_name) == 0) {
        up->refs++;
        found = up;
        break;
      }
    }
  }
  // Done after the list lock is let go, because the destroy removes the upload from that same
  // list. Finding no local upload is no error: the uploader is still asked to stop the task.
  if (found != nullptr) {
    client_upload2_destroy(found);
    client_obj_release(found);
  }
  char name[UPLOAD_PATH_LEN];
  snprintf(name, sizeof name, "%s", taskid);
  // Cuts the task id at its first underscore, so "faces.zip_sup1" gives "faces.zip". Without an
  // underscore the zero lands on the existing end and changes nothing.
  name[strcspn(name, "_")] = '\0';
  std::string text = std::string(kStopHead) + zov::json_escaped(name, sizeof name) + kStopTail;
  // Checked after the local stop, so the local upload ends even when param is refused and 0 is
  // returned.
  if (strnlen(param->dev_id, 60) >= 60 || strnlen(param->client_sup_id, 60) >= 60 ||
      strnlen(param->dev_sup_id, 60) >= 60 || strnlen(param->ip, 16) >= 16) {
    OS_LOG_E("param texts must end within their fields");
    return 0;
  }
  // The result speaks for the uploader alone: 1 means it accepted the command, whether or not a
  // local upload was found.
  return ask_uploader(param, text) ? 1 : 0;
}

CLIENT_API int client_sdk_get_upload2_pos(handle_qk upfd) {
  client_obj_ref r(client_upload_acquire(upfd, CLIENT_NET_TYPE_UPLOAD2));
  if (r.obj == nullptr) return -1;
  NetUpload2 *up = static_cast<NetUpload2 *>(r.obj);
  uint64_t size = up->file_size, have = up->up_size;
  // Guards the division; an upload announced with size 0 stays at position 0.
  if (size == 0) return 0;
  uint64_t pos = uint64_t((unsigned __int128)have * 100 / size);
  // Worked out from the uploader's count, not from the bytes sent: 250 of 1000 gives 25. A count
  // beyond the announced size is held at 100.
  return pos > 100 ? 100 : int(pos);
}

}  // extern "C"
