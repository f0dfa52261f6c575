// Download requests: the funnels by file and by time that build the resource
// request (type 0x8002) with its attributes, the re-request of the timer and
// the resume, and the exports that take their route from a login.
#include <string.h>
#include <sys/stat.h>

#include "download_internal.h"
#include "scratch_buffer.h"

namespace {

constexpr uint16_t kReqDownload = 0x8002;
// These numbers go into the package as the attribute types, and the peer reads them, so they must
// not be renumbered. ATTR_DEV_ID being 0 is a real type, not a mark for "none".
enum { ATTR_DEV_ID = 0, ATTR_OFFSET = 4, ATTR_DATATYPE = 102, ATTR_FINDLOCATION = 105 };

// The arguments of one call, gathered so that the file, time and picture entries share a single
// path. Its pointers are borrowed from the caller and hold only until make_request returns;
// keep_request copies what the download needs later.
struct request {
  bool by_time = false;
  const char *dev_id = nullptr, *username = nullptr, *password = nullptr, *client_sup_id = nullptr,
             *dev_sup_id = nullptr;
  const file_info *info = nullptr;
  const char *filename = nullptr;
  uint8_t module = 0;
  const char *ip = nullptr;
  uint16_t port = 0;
  int data_type = 0;
  uint16_t find_location = 0;
  // The recording's size tells where a download by file ends; a picture's
  // record carries the size of the recording it was taken from.
  bool size_known = true;
};

// Returns the reason for a refusal, or NULL when the request is good. The NULL tests of the three
// ids come before the strlen calls that rely on them. A NULL ip is valid and means routing by id.
const char *check(const request &r) {
  if (r.dev_id == nullptr) return "dev_id == NULL)";
  if (r.client_sup_id == nullptr) return "client_sup_id == NULL";
  if (r.dev_sup_id == nullptr) return "dev_sup_id == NULL";
  if (r.ip != nullptr && strlen(r.ip) >= MP_MAX_IP_LEN)
    return r.by_time ? "strlen(%s) >= MAX_IP_LEN" : "strlen(client_sup_ip) >= MAX_IP_LEN";
  // User name and password may be NULL and are measured only when given. The comparison is >=
  // because the terminator needs a place too: a string of exactly MP_MAX_DEVID_LEN characters is
  // refused, one shorter passes.
  if (strlen(r.dev_id) >= MP_MAX_DEVID_LEN || (r.username && strlen(r.username) >= MP_MAX_DEVID_LEN) ||
      (r.password && strlen(r.password) >= MP_MAX_DEVID_LEN) || strlen(r.client_sup_id) >= MP_MAX_DEVID_LEN ||
      strlen(r.dev_sup_id) >= MP_MAX_DEVID_LEN)
    return "strlen(%s) >= MP_MAX_DEVID_LEN";
  if (r.info == nullptr) return "file_info == NULL";
  if (r.filename == nullptr) return "filename == NULL";
  if (strlen(r.filename) >= MEDIA_FILENAME_LEN) return "strlen(filename) >= MAX_PATH";
  return nullptr;
}

// Copies the request into the object, since download_request_again builds later requests from it
// alone, long after the caller's strings may be gone. Expects a request that check has passed: it
// reads r.info and the ids without testing them.
void keep_request(NetDownload *p, const request &r) {
  p->info = *r.info;
  snprintf(p->save_file, sizeof p->save_file, "%s", r.filename);
  remote_info &ri = p->ri;
  snprintf(ri.dev_id, sizeof ri.dev_id, "%s", r.dev_id);
  snprintf(ri.dev_sup_id, sizeof ri.dev_sup_id, "%s", r.dev_sup_id);
  snprintf(ri.client_sup_id, sizeof ri.client_sup_id, "%s", r.client_sup_id);
  if (r.username) snprintf(ri.username, sizeof ri.username, "%s", r.username);
  if (r.password) snprintf(ri.password, sizeof ri.password, "%s", r.password);
  ri.by_id = r.ip == nullptr ? 1 : 0;
  if (r.ip != nullptr) {
    snprintf(ri.ip, sizeof ri.ip, "%s", r.ip);
    ri.port = r.port;
  }
  p->down_type = r.by_time ? DOWN_TYPE_TIME : DOWN_TYPE_FILE;
  // Only the low 16 bits of the caller's int are kept, so 0x10001 would be sent as 1.
  p->data_type = uint16_t(r.data_type);
  p->find_location = r.find_location;
  p->module_d = r.module;
  // A size is kept only for a download by file whose record is the recording itself: with
  // info->size 5000 it is 5000, while by time or for a picture it is 0.
  p->known_size = r.by_time || !r.size_known ? 0 : r.info->size;
}

// Which attributes follow the request, in this order.
struct attr_plan {
  bool dev_id = false;
  bool offset = false;
  bool data_type = false;
  bool find_location = false;
};

// The attribute is always 12 bytes long: the value at the front, the rest zero.
bool add_word(MpPackage *pkg, uint8_t type, uint16_t v) {
  uint8_t word[12] = {};
  media_put_u16(word, v);
  return mp_add_attr(pkg, type, word, sizeof word) != nullptr;
}

// A 64-bit offset travels as one or two 32-bit attributes of the same type, low half first. 4096
// goes as one attribute; 5000000000 goes as 705032704 followed by 1. A negative offset counts as
// 0. On false the low half may already be in the package, so the package must not be sent.
bool add_offset(MpPackage *pkg, int64_t offset) {
  uint64_t v = uint64_t(offset < 0 ? 0 : offset);
  if (mp_add_attr_u32(pkg, ATTR_OFFSET, uint32_t(v)) == nullptr) return false;
  if ((v >> 32) != 0 && mp_add_attr_u32(pkg, ATTR_OFFSET, uint32_t(v >> 32)) == nullptr) return false;
  return true;
}

// Builds the request into buf and sends it; the link, or NULL (logged).
mslink_t *send_request(NetDownload *p, const attr_plan &plan, int64_t offset, uint8_t *buf, int buf_size) {
  // Both callers hold p->op_mu here, and the main lock is taken inside it below.
  // client_download_destroy takes the two in the same order; turning it round in one place could
  // deadlock.
  mp_info mp{};
  copy_media_info(&mp, &p->info);
  mp.mode = uint16_t(p->down_type);
  uint8_t param[MP_INFO_LEN];
  mp_info_serialize(&mp, param);
  MpPackage pkg;
  const remote_info &ri = p->ri;
  if (!mp_build_package_req_res(buf, buf_size, p->module_d, MODULE_CLIENT_SDK, ri.dev_id, ri.dev_sup_id,
                                client_local_id(), client_local_id(), ri.username, ri.password, kReqDownload,
                                uint16_t(p->info.ch), param, sizeof param, &pkg)) {
    OS_LOG_E("!mp_build_package_req_res");
    client_set_error(QK_ERROR_MEM_OUT);
    return nullptr;
  }
  // The length includes the terminator, so "cam1" is sent as 5 bytes. The cap on strnlen keeps the
  // read inside the array even if devid fills it without a terminator.
  if (plan.dev_id && mp_add_attr(&pkg, ATTR_DEV_ID, p->info.devid,
                                 int(strnlen(p->info.devid, sizeof p->info.devid - 1)) + 1) == nullptr) {
    OS_LOG_E("attr_dev_id == NULL");
    return nullptr;
  }
  if (plan.offset && !add_offset(&pkg, offset)) {
    OS_LOG_E("attr_session == NULL");
    return nullptr;
  }
  // This attribute is outside attr_plan because each request carries it; a route by id sends it
  // with no address and port 0.
  if (mp_add_attr_network(&pkg, ri.by_id ? nullptr : ri.ip, ri.by_id ? 0 : ri.port) == nullptr) {
    OS_LOG_E("attr_network == NULL");
    return nullptr;
  }
  if (plan.data_type && !add_word(&pkg, ATTR_DATATYPE, p->data_type)) {
    OS_LOG_E("attr_datatype == NULL");
    return nullptr;
  }
  if (plan.find_location && !add_word(&pkg, ATTR_FINDLOCATION, p->find_location)) {
    OS_LOG_E("attr_findlocation == NULL");
    return nullptr;
  }
  // The request, the store to p->mslink and the link's user data are done under one hold of the
  // main lock. download_detach_link clears the latter two under the same lock, so it cannot meet a
  // link that is only half tied to the download.
  os_main_lock();
  mslink_t *link =
      ri.by_id ? ms_request_res_by_id_ex(ri.dev_sup_id, &pkg, 0) : ms_request_res_by_addr(ri.ip, ri.port, &pkg, 0);
  if (link != nullptr) {
    // The new link is not stored in p yet, so nobody else could stop it; it has to end here. The
    // main lock is let go first, as ms_stop_res is called without it elsewhere too.
    if (p->head.fd == -1) {
      os_main_unlock();
      ms_stop_res(link);  // stopped meanwhile
      return nullptr;
    }
    p->mslink = link;
    mslink_set_udata(link, reinterpret_cast<void *>(p->handle));
  }
  os_main_unlock();
  if (link == nullptr) OS_LOG_E("mslink == NULL");
  return link;
}

// Checks, creates the object, picks the attributes, sends, and returns the handle or -1.
// client_download_new hands over one reference, which ref gives back at each return.
handle_qk make_request(const request &r) {
  if (const char *why = check(r)) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  NetDownload *p = client_download_new();
  client_obj_ref ref(p);
  keep_request(p, r);
  attr_plan plan;
  // A save file that already has content is carried on: 4096 bytes on disk give offset 4096, a
  // missing file gives 0. Whether the offset is sent depends on the plan below.
  int64_t offset = download_file_len(p->save_file);
  if (offset < 0) offset = 0;
  // By file, the offset and the find location are sent. By time, MODULE_VOD gets the device id and
  // the offset, MODULE_VS the data type and the find location, and other modules none of these.
  if (!r.by_time) {
    plan.offset = true;
    plan.find_location = true;
  } else {
    if (r.module == MODULE_VOD) {
      plan.dev_id = true;
      plan.offset = true;
      OS_LOG_I("file_len:%lld", static_cast<long long>(offset));
    }
    if (r.module == MODULE_VS) plan.data_type = plan.find_location = true;
  }
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  // Taken before sending: a stop from another thread or from the callback can set head.fd to -1
  // before this function returns.
  handle_qk fd = p->head.fd;
  bool sent;
  {
    // op_mu covers the sending only. client_download_destroy below locks it again, and so does a
    // stop made from within the notification, so holding it longer would deadlock.
    std::lock_guard<std::mutex> g(p->op_mu);
    sent = send_request(p, plan, offset, buf.data(), buf.size) != nullptr;
  }
  if (!sent) {
    client_download_destroy(p);
    // An error already set, such as QK_ERROR_MEM_OUT from send_request, is more exact and is kept.
    if (client_sdk_get_last_error() == 0) client_set_error(QK_ERROR_NOT_LINK);
    return -1;
  }
  client_download_notify(p, DOWN_MSG_REQUESTED, nullptr, 0);
  return fd;
}

request base(const char *dev_id, const char *username, const char *password, const char *client_sup_id,
             const char *dev_sup_id, const file_info *info, const char *filename, uint8_t module, const char *ip,
             uint16_t port) {
  request r;
  r.dev_id = dev_id;
  r.username = username;
  r.password = password;
  r.client_sup_id = client_sup_id;
  r.dev_sup_id = dev_sup_id;
  r.info = info;
  r.filename = filename;
  r.module = module;
  r.ip = ip;
  r.port = port;
  return r;
}

}  // namespace

// Returns -1 for a path that is missing or no regular file, and 0 for an empty file;
// download_resume_offset relies on that difference. Only bytes already handed to the system count,
// not those in a stdio buffer.
int64_t download_file_len(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

// While converting, the count in avi_received is used and the file is not measured. Otherwise the
// size on disk decides, and p->received stands in only when there is no regular file.
int64_t download_resume_offset(NetDownload *p) {
  if (download_converting(p)) return p->avi_received;
  int64_t n = download_file_len(p->save_file);
  if (n < 0) {
    n = p->received;
    OS_LOG_I("file_len = %lld", static_cast<long long>(n));
  }
  return n;
}

// Replaces the link in two steps under op_mu, with the stop of the old link and the notification
// between them and outside the lock. Returns 1 when a link is in place, 0 when none was asked for
// or the request failed.
int download_request_again(NetDownload *p, bool unless_paused) {
  mslink_t *old;
  {
    std::lock_guard<std::mutex> g(p->op_mu);
    if (p->head.fd == -1 || (unless_paused && p->paused) || p->finished) return 0;
    old = download_detach_link(p);
  }
  // The old link's last event ends before the file is closed and measured,
  // so that the offset counts every byte it wrote.
  download_stop_link(old);
  // With the status no longer OK, the timer counts passes again, so a failed attempt is repeated
  // on the tenth pass, about 10 s later at the 1000 ms period.
  p->head.status = 0;
  download_flush_file(p);
  if (p->failed) return 0;
  client_download_notify(p, DOWN_MSG_REQUESTED, nullptr, 0);
  {
    std::lock_guard<std::mutex> g(p->op_mu);
    // Tested again because a stop or a pause may have come while the lock was free.
    if (p->head.fd == -1 || (unless_paused && p->paused)) return 0;
    if (p->mslink.load() != nullptr) return 1;  // asked again meanwhile
    if (download_close_file(p)) {
      attr_plan plan;
      plan.dev_id = p->down_type == DOWN_TYPE_TIME;
      // Sent on each repeat, even for kinds whose first request had no offset, since data may have
      // been stored by now.
      plan.offset = true;
      plan.data_type = p->module_d == MODULE_VS;
      std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
      return send_request(p, plan, download_resume_offset(p), buf.data(), int(buf.size())) != nullptr ? 1 : 0;
    }
  }
  // Told with no lock held.
  download_fail(p);
  return 0;
}

extern "C" {

CLIENT_API handle_qk client_sdk_download3_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, const char *filename, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     uint16_t findfile_location) {
  // The shorter by-file exports end here, filling in find location 0 and, for the oldest form, a
  // NULL address, which routes by id.
  request r = base(dev_id, username, password, client_sup_id, dev_sup_id, info, filename, module, client_sup_ip, port);
  r.find_location = findfile_location;
  return make_request(r);
}

CLIENT_API handle_qk client_sdk_download2_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, const char *filename, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port) {
  return client_sdk_download3_by_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, filename, module,
                                         client_sup_ip, port, 0);
}

CLIENT_API handle_qk client_sdk_download_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                    const char *client_sup_id, const char *dev_sup_id,
                                                    const file_info *info, const char *filename, uint8_t module) {
  return client_sdk_download2_by_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, filename, module,
                                         nullptr, 0);
}
}  // extern "C"

handle_qk download_picture_file(const char *dev_id, const char *username, const char *password,
                                const char *client_sup_id, const char *dev_sup_id, const file_info *info,
                                const char *filename, const char *ip, uint16_t port) {
  request r = base(dev_id, username, password, client_sup_id, dev_sup_id, info, filename, MODULE_VOD, ip, port);
  r.size_known = false;
  return make_request(r);
}

extern "C" {

CLIENT_API handle_qk client_sdk_download_by_file(handle_qk loginfd, const file_info *info, const char *filename) {
  client_login_route l;
  if (!client_login_route_of(loginfd, &l)) return -1;
  const remote_info &ri = l.ri;
  // For a route by id the address must be passed as NULL, not as an empty string: keep_request
  // decides by the pointer alone. The strings of the local l suffice, as they are copied before
  // the call returns.
  return client_sdk_download2_by_file_ex(ri.dev_id, ri.username, ri.password, ri.client_sup_id, ri.dev_sup_id, info,
                                         filename, l.module, ri.by_id ? nullptr : ri.ip, ri.by_id ? 0 : ri.port);
}

CLIENT_API handle_qk client_sdk_download4_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     const char *filename, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, int data_type, uint16_t findfile_location) {
  request r = base(dev_id, username, password, client_sup_id, dev_sup_id, info, filename, module, client_sup_ip, port);
  r.by_time = true;
  r.data_type = data_type;
  r.find_location = findfile_location;
  // Clears the name in the caller's own struct, before make_request copies it, so that the kept
  // record names no file. The check comes first because info may be NULL, and a refused call
  // leaves the struct untouched; make_request checks again to log and set the error.
  if (check(r) == nullptr) info->filename[0] = '\0';
  return make_request(r);
}

CLIENT_API handle_qk client_sdk_download3_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     const char *filename, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, int data_type) {
  return client_sdk_download4_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, filename, module,
                                         client_sup_ip, port, data_type, 0);
}

CLIENT_API handle_qk client_sdk_download2_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     const char *filename, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port) {
  return client_sdk_download3_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, filename, module,
                                         client_sup_ip, port, 0);
}

CLIENT_API handle_qk client_sdk_download_by_time(handle_qk loginfd, int ch, const vod_time *start, const vod_time *stop,
                                                 const char *filename) {
  client_login_route l;
  file_info info;
  // Fills the local info from channel and times; the clearing of the file name further down
  // touches only this copy.
  if (!client_login_time_route(loginfd, ch, start, stop, &l, &info)) return -1;
  const remote_info &ri = l.ri;
  return client_sdk_download2_by_time_ex(ri.dev_id, ri.username, ri.password, ri.client_sup_id, ri.dev_sup_id, &info,
                                         filename, l.module, ri.by_id ? nullptr : ri.ip, ri.by_id ? 0 : ri.port);
}

}  // extern "C"
