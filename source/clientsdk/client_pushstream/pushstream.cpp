// Push streams: the request to the decoder unit, pushes with the kept head,
// link events, the re-request timer and the close.
#include <string.h>

#include <algorithm>
#include <vector>

#include "client_module_timer.h"
#include "pushstream_internal.h"
#include "scratch_buffer.h"

namespace {

// Requests a stream on a decoder unit, pushes the application's data over the resulting link, and
// requests again while the unit has not confirmed with data. Starting registers the object, lists
// it for the timer and sends the first request; link events then move head.status, which the timer
// reads to decide whether to ask again. The stream's mutex guards the link pointer and the head
// state, the list's mutex only the list. A link is first taken out under the stream's mutex and
// stopped after it is released. Closing marks the object dead under that mutex, so a request
// running in parallel cannot leave it a new link.
struct push_list {
  std::mutex mu;
  std::vector<push_stream *> objs;
};
// Never destroyed: the timer walks it until the process ends.
push_list &s_ls_push_stream = *new push_list;
client_module_timer s_chk_tm(1000, "s_chk_tm");

// The cast back to push_stream makes delete run the destructor of the full object and not just of
// its client_object part.
void destroy_push(client_object *o) {
  delete static_cast<push_stream *>(o);
}

void notify(push_stream *s, int msg, const void *data, int len) {
  client_sdk_notify_object(s, msg, const_cast<void *>(data), len);
}

// The body comes from s->record, written once at the start, so a repeated request carries the same
// output, region and video head as the first.
bool build_request(push_stream *s, uint8_t *buf, int size, MpPackage *pkg) {
  return mp_build_package_req_res(buf, size, s->module, MODULE_CLIENT_SDK, s->dev_id, s->dev_id, client_local_id(),
                                  client_local_id(), "", "", 0x800F, 0, s->record, PUSH_STREAM_RECORD_LEN, pkg) != 0;
}

// Requests the resource and makes the link the stream's; false without one.
bool request(push_stream *s, const MpPackage *pkg) {
  mslink_t *link = ms_request_res_by_addr(s->ip, s->port, pkg, 0);
  if (link == nullptr) {
    OS_LOG_E("mslink == NULL");
    return false;
  }
  bool alive;
  {
    // The liveness check and the store of the link share one lock with the unregistering in
    // client_sdk_close_push. Either the close comes later and finds this link, or fd is already -1
    // here and the new link is stopped below. Clearing is_head_sent in the same step makes the
    // first push on this link start with a head.
    std::lock_guard<std::mutex> g(s->mutex);
    alive = s->head.fd != -1;
    if (alive) {
      s->is_head_sent = 0;
      s->mslink = link;
      mslink_set_udata(link, reinterpret_cast<void *>(s->handle));
    }
  }
  if (!alive) ms_stop_res(link);
  return alive;
}

// Takes the link out of the stream; the caller stops it outside the mutex
// (stopping waits for the link's running event, which may take the mutex).
mslink_t *take_link(push_stream *s) {
  std::lock_guard<std::mutex> g(s->mutex);
  mslink_t *link = s->mslink;
  s->mslink = nullptr;
  if (link) mslink_set_udata(link, nullptr);
  return link;
}

// Each entry gets its reference while the list is locked, so a close cannot free it during the
// walk. The caller must release every entry.
std::vector<push_stream *> snapshot() {
  std::lock_guard<std::mutex> g(s_ls_push_stream.mu);
  std::vector<push_stream *> out;
  for (push_stream *s : s_ls_push_stream.objs) {
    s->refs++;
    out.push_back(s);
  }
  return out;
}

void on_chk_timer(void *) {
  // A snapshot: messages go out with no list lock held.
  for (push_stream *s : snapshot()) {
    // Passes are counted only while the stream is unconfirmed. At the 1000 ms period the tenth
    // such pass in a row, about 10 s, triggers a new request; the count then restarts at 0, so
    // another ten passes go by before the next one. A closed stream has fd -1 and is only
    // released.
    if (s->head.status == CLIENT_NET_STATUS_OK) {
      s->no_ack_ticks = 0;
    } else if (++s->no_ack_ticks >= 10 && s->head.fd != -1) {
      // The old link has to go first: request() overwrites s->mslink, and the pointer to the old
      // link would be lost.
      mslink_t *old = take_link(s);
      if (old) ms_stop_res(old);
      s->no_ack_ticks = 0;
      notify(s, 106, nullptr, 0);
      zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
      MpPackage pkg;
      if (!build_request(s, buf.data(), buf.size, &pkg))
        OS_LOG_E("!mp_build_package_req_res");
      else
        request(s, &pkg);
    }
    client_obj_release(s);
  }
}

// A push package on the link (mutex held): 0 or the error code.
int send_push(push_stream *s, const void *data, int len, int type) {
  if (s->mslink == nullptr) return QK_ERROR_NOT_LINK;
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  if (!mp_build_package_push_res_ex(buf.data(), buf.size, s->module, MODULE_CLIENT_SDK, data, len, type, &pkg)) {
    OS_LOG_E("!mp_build_package_push_res_ex");
    return QK_ERROR_NOT_LINK;
  }
  if (!ms_send_package(s->mslink, &pkg)) {
    client_take_ms_error();
    return client_sdk_get_last_error();
  }
  return 0;
}

// A handle of another kind gives null too. A stream that is returned carries a reference the
// caller has to release.
push_stream *push_from_fd(handle_qk fd) {
  if (push_stream *p = client_obj_acquire_as<push_stream>(fd, CLIENT_NET_TYPE_PUSH_STREAM)) return p;
  return nullptr;
}

}  // namespace

// The re-request delay is counted in passes, so it scales with the period: 50 ms gives a new
// request after about 500 ms.
void client_pushstream_set_timer_period(int ms) {
  s_chk_tm.set_period(ms);
}

int client_push_stream_startup() {
  return s_chk_tm.start(on_chk_timer);
}

void client_pushstream_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  push_stream *s = static_cast<push_stream *>(obj);
  {
    // Events of a link that was replaced or taken are dropped here. The lock ends before the event
    // is handled because take_link and the answer below lock the same non-recursive mutex.
    std::lock_guard<std::mutex> g(s->mutex);
    if (s->mslink != link) {
      OS_LOG_E("stream->mslink != link");
      return;
    }
  }
  if (event == MS_EVENT_DISCONNECT) {
    if (s->head.fd == -1) return;
    mslink_t *old = take_link(s);
    if (old != link) return;
    s->head.status = 0;
    // Released here; a dropped pointer would leave the link allocated.
    ms_stop_res(link);
    notify(s, 109, nullptr, 0);
    return;
  }
  if (event != MS_EVENT_PACKAGE || pkg == nullptr) return;
  switch (mp_get_code(pkg)) {
    case MP_CODE_GET_RES: {
      // Once data has confirmed the stream, a repeated answer is neither announced nor replied to.
      if (s->head.status == CLIENT_NET_STATUS_OK) {
        OS_LOG_I("stream->status == CLIENT_NET_STATUS_OK");
        break;
      }
      notify(s, 107, nullptr, 0);
      uint8_t buf[64];
      MpPackage out;
      if (!mp_build_package_get_res(buf, sizeof buf, MODULE_VS, MODULE_CLIENT_SDK, &out)) {
        OS_LOG_E("!mp_build_package_get_res");
        break;
      }
      // The link is checked again because the timer or a close may have taken it since the check
      // at the top.
      std::lock_guard<std::mutex> g(s->mutex);
      if (s->mslink == nullptr || !ms_send_package(s->mslink, &out))
        OS_LOG_E("!ms_send_package(stream->mslink, &send_package)");
      break;
    }
    case MP_CODE_REFUSE_RES: {
      if (pkg->size < 2) {
        OS_LOG_E("package->size < 2");
        break;
      }
      // The record starts zeroed, so a refusal with fewer than 4 bytes of data is reported with
      // reason 0.
      uint8_t rec[16] = {};
      if (mp_attr_data_len(pkg->attr[0]) >= 4) memcpy(rec, mp_attr_data(pkg->attr[0]), 4);
      notify(s, 108, rec, sizeof rec);
      // With the status at 0 the timer goes on counting, so a refused stream is requested again
      // too.
      s->head.status = 0;
      break;
    }
    // The first data is the confirmation: from here the timer keeps the count at 0 until the link
    // is lost or refused.
    case MP_CODE_SEND_RES:
      s->head.status = CLIENT_NET_STATUS_OK;
      break;
    default:
      break;
  }
}

extern "C" {

CLIENT_API handle_qk client_sdk_start_push(const char *decode_unit_id, const char *decode_unit_ip, int decode_unit_port,
                                           int decoder_out, int region, const void *vide_head, int size,
                                           int player_type) {
  // The tests run in order and the first that fails supplies the log text, so each null test must
  // stay ahead of the strlen of the same pointer. The length limits also ensure that the copies of
  // the id and address below are not cut short, and the size limit that the head fits its field.
  const char *why = decode_unit_id == nullptr                    ? "decode_unit_id == NULL"
                    : strlen(decode_unit_id) >= MP_MAX_DEVID_LEN ? "strlen(decode_unit_id) >= MP_MAX_DEVID_LEN"
                    : decode_unit_ip == nullptr                  ? "decode_unit_ip == NULL"
                    : strlen(decode_unit_ip) >= MP_MAX_IP_LEN    ? "strlen(decode_unit_ip) >= MAX_IP_LEN"
                    : decode_unit_port < 0 || decoder_out < 0 || region < 0
                        ? "decode_unit_port < 0 || decoder_out < 0 || region"
                    // A port is 16 bits: a larger one would reach another port.
                    : decode_unit_port > 65535 ? "decode_unit_port > 65535"
                    : vide_head == nullptr || size < 0 || size > PUSH_STREAM_HEAD_MAX
                        ? "vide_head == NULL || size < 0 || size > MAX_VIDEO_HEAD_LEN"
                    : player_type < 0 ? "player_type < 0"
                                      : nullptr;
  if (why != nullptr) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  // Zeroed first, so the bytes of vide_head after a short head go out as zeros.
  push_request_record rec{};
  rec.decoder_out = decoder_out;
  rec.region = region;
  rec.player_type = player_type;
  memcpy(rec.vide_head, vide_head, size_t(size));
  rec.size = size;
  push_stream *s = new push_stream;
  push_request_write(&rec, s->record);
  snprintf(s->dev_id, sizeof s->dev_id, "%s", decode_unit_id);
  snprintf(s->ip, sizeof s->ip, "%s", decode_unit_ip);
  s->port = uint16_t(decode_unit_port);
  s->decoder_out = decoder_out;
  s->region = region;
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  // Built before the object is registered: on failure nobody else can hold it, and a plain delete
  // is enough.
  if (!build_request(s, buf.data(), buf.size, &pkg)) {
    OS_LOG_E("mp_build_package_req_res faild");
    client_set_error(QK_ERROR_MEM_OUT);
    delete s;
    return -1;
  }
  s->destroy = destroy_push;
  handle_qk fd = client_obj_register(s, CLIENT_NET_TYPE_PUSH_STREAM);
  client_obj_ref ref(s);
  s->refs++;
  {
    std::lock_guard<std::mutex> g(s_ls_push_stream.mu);
    s_ls_push_stream.objs.push_back(s);
  }
  // Without a link the handle is still returned; the stream is already listed, and the timer tries
  // again after ten passes.
  if (request(s, &pkg)) notify(s, 106, nullptr, 0);
  return fd;
}

CLIENT_API int client_sdk_push_stream(handle_qk pushfd, const void *data, int len, int type) {
  // Every bad handle - -1, 0, unknown, closed or of another kind - gets the
  // one code the checks of the arguments give.
  push_stream *s = push_from_fd(pushfd);
  // A length of 0 is accepted even with null data.
  if (s == nullptr || len < 0 || (len > 0 && data == nullptr)) {
    OS_LOG_E(s == nullptr ? "pushfd == -1 || pushfd == 0" : "data == NULL || len < 0");
    client_obj_release(s);
    client_set_error(QK_ERROR_PARAM);
    return QK_ERROR_PARAM;
  }
  client_obj_ref ref(s);
  // Held across both sends, so no other push can slip between the kept head and the piece it
  // precedes, and the link cannot be taken in the middle.
  std::lock_guard<std::mutex> g(s->mutex);
  if (s->mslink == nullptr) {
    client_set_error(QK_ERROR_NOT_LINK);
    return QK_ERROR_NOT_LINK;
  }
  // For example, a 40-byte type-1 piece opening a link is kept and sent once. If the link is then
  // replaced and a piece of another type comes first, those 40 bytes go out again as type 1,
  // followed by the piece.
  if (!s->is_head_sent) {
    if (type == 1) {
      if (len > PUSH_STREAM_HEAD_MAX) {
        // The kept head is 512 bytes: a longer one could not be sent again.
        OS_LOG_E("len > MAX_VIDEO_HEAD_LEN");
        client_set_error(QK_ERROR_PARAM);
        return QK_ERROR_PARAM;
      }
      memcpy(s->stream_head, data, size_t(len));
      s->stream_head_len = len;
    } else {
      int r = send_push(s, s->stream_head, s->stream_head_len, 1);
      // The flag is still 0 on this return, so the next push tries the head again.
      if (r != 0) {
        client_set_error(r);
        return r;
      }
    }
    s->is_head_sent = 1;
  }
  int r = send_push(s, data, len, type);
  if (r != 0) client_set_error(r);
  return r;
}

CLIENT_API int client_sdk_close_push(handle_qk pushfd) {
  // -1 and 0 count as bad arguments, while a handle that names no push stream gives
  // QK_ERROR_BAD_HANDLE below.
  if (pushfd == -1 || pushfd == 0) {
    OS_LOG_E("pushfd == -1 || pushfd == 0");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  push_stream *s = push_from_fd(pushfd);
  if (s == nullptr) {
    OS_LOG_E("stream == NULL");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  client_obj_ref ref(s);
  {
    // Unlisted first, so later timer passes no longer see the stream; a pass already running holds
    // its own reference.
    std::lock_guard<std::mutex> g(s_ls_push_stream.mu);
    std::erase(s_ls_push_stream.objs, s);
  }
  {
    // Under the stream's mutex to pair with the check in request(): after this no new link can be
    // stored, so the one taken next is the last.
    std::lock_guard<std::mutex> g(s->mutex);
    client_obj_unregister(s);
  }
  mslink_t *link = take_link(s);
  if (link) ms_stop_res(link);
  client_obj_await_callbacks(s);
  return 1;
}

}  // extern "C"
