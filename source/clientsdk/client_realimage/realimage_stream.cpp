// Picture-stream objects: the request, link events and set reassembly, the
// re-request timer, the stop.
#include <string.h>

#include <algorithm>

#include "client_module_timer.h"
#include "realimage_internal.h"
#include "scratch_buffer.h"

namespace {

struct image_list {
  std::mutex mu;
  std::vector<netrealimage *> objs;
};
// Never destroyed: the timer walks it until the process ends.
image_list &s_ls_real_image_chs = *new image_list;
client_module_timer s_real_image_tm(1000, "s_real_image_tm");
std::atomic<int> s_max_set{64 << 20};

void destroy_image(client_object *o) {
  netrealimage *r = static_cast<netrealimage *>(o);
  realimage_free_sets(r);
  delete r;
}

void notify(netrealimage *r, int msg, const void *data, int len) {
  client_sdk_notify_object(r, msg, const_cast<void *>(data), len);
}

bool build_request(netrealimage *r, uint8_t *buf, int size, MpPackage *pkg) {
  if (!mp_build_package_req_res_ex(buf, size, MODULE_VS, MODULE_CLIENT_SDK, r->dev_id, r->dev_sup_id, client_local_id(),
                                   client_local_id(), r->username, r->password, 8, r->info.ch, nullptr, 0,
                                   client_user_level(), pkg) ||
      mp_add_attr_network(pkg, r->ip, r->port) == nullptr)
    return false;
  mp_commit_package(pkg);
  return true;
}

// Requests by address and makes the link the stream's; false without one.
bool request(netrealimage *r, const MpPackage *pkg) {
  mslink_t *link = ms_request_res_by_addr(r->ip, r->port, pkg, 0);
  if (link == nullptr) {
    OS_LOG_E("mslink == NULL");
    return false;
  }
  bool alive;
  {
    std::lock_guard<std::mutex> g(r->link_mu);
    alive = r->head.fd != -1;
    if (alive) {
      r->mslink = link;
      mslink_set_udata(link, reinterpret_cast<void *>(r->handle));
    }
  }
  if (!alive) ms_stop_res(link);
  return alive;
}

// A set cut by the end of its link is never completed: the next link starts
// with a head. Only the thread that owns the reception calls this - the
// current link's media thread, or the timer once the old link is stopped and
// before the new one is requested.
void reset_reception(netrealimage *r) {
  r->is_receiving = 0;
  r->realimage_data_len = 0;
}

mslink_t *take_link(netrealimage *r) {
  std::lock_guard<std::mutex> g(r->link_mu);
  mslink_t *link = r->mslink;
  r->mslink = nullptr;
  if (link) mslink_set_udata(link, nullptr);
  return link;
}

void on_timer(void *) {
  std::vector<netrealimage *> snap;
  {
    std::lock_guard<std::mutex> g(s_ls_real_image_chs.mu);
    for (netrealimage *r : s_ls_real_image_chs.objs) {
      r->refs++;
      snap.push_back(r);
    }
  }
  // Messages go out with no list lock held. The set records are left alone:
  // a media thread may be parsing into them until the old link is stopped,
  // and the next set of a kind frees the previous one itself.
  for (netrealimage *r : snap) {
    if (++r->no_data_ticks >= 10 && r->head.fd != -1) {
      mslink_t *old = take_link(r);
      if (old) {
        ms_stop_res(old);
        reset_reception(r);
      }
      r->no_data_ticks = 0;
      notify(r, 26, nullptr, 0);
      zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
      MpPackage pkg;
      if (!build_request(r, buf.data(), buf.size, &pkg))
        OS_LOG_E("!mp_build_package_req_res_ex");
      else
        request(r, &pkg);
    }
    client_obj_release(r);
  }
}

void on_set_head(netrealimage *r, MpPackage *pkg) {
  if (r->is_receiving) return;
  if (mp_attr_len(pkg->attr[0]) <= 4) {
    OS_LOG_E("attr_data->head.len <= sizeof(MpAttrData)");
    return;
  }
  if (mp_attr_data_len(pkg->attr[0]) < 12) {
    OS_LOG_E("set head shorter than 12 bytes");
    return;
  }
  const uint8_t *d = mp_attr_data(pkg->attr[0]);
  realimage_head_info h;
  h.type = uint32_t(d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24);
  h.data_len = int32_t(d[4] | d[5] << 8 | d[6] << 16 | uint32_t(d[7]) << 24);
  h.pic_count = int32_t(d[8] | d[9] << 8 | d[10] << 16 | uint32_t(d[11]) << 24);
  if (h.data_len <= 0 || h.pic_count <= 0) {
    OS_LOG_E("netreal->realimage_head_info.data_len <= 0 || netreal->realimage_head_info.pic_count <= 0");
    return;
  }
  // A device cannot make the library allocate what it likes.
  if (h.data_len > s_max_set) {
    OS_LOG_E("realimage set of %d bytes above the limit of %d", h.data_len, s_max_set.load());
    return;
  }
  r->head_info = h;
  if (r->realimage_buf.size() < size_t(h.data_len)) r->realimage_buf.resize(size_t(h.data_len));
  // The buffer is kept for the next sets: clear only what this set uses.
  std::fill_n(r->realimage_buf.begin(), h.data_len, 0);
  r->realimage_data_len = 0;
  r->is_receiving = 1;
}

void on_set_data(netrealimage *r, MpPackage *pkg) {
  if (!r->is_receiving) return;
  int n = mp_attr_data_len(pkg->attr[0]);
  if (n <= 0) {
    OS_LOG_E("attr_data->head.len <= sizeof(MpAttrData)");
    return;
  }
  if (n > r->head_info.data_len - r->realimage_data_len) {
    OS_LOG_E("realimage send data full");
    r->is_receiving = 0;
    return;
  }
  memcpy(r->realimage_buf.data() + r->realimage_data_len, mp_attr_data(pkg->attr[0]), size_t(n));
  r->realimage_data_len += n;
}

void on_set_end(netrealimage *r) {
  if (!r->is_receiving) return;
  r->is_receiving = 0;
  if (r->realimage_data_len != r->head_info.data_len) {
    OS_LOG_E("netreal->realimage_data_len != netreal->realimage_head_info.data_len");
    return;
  }
  realimage_parse_set(r, r->realimage_buf.data(), r->realimage_data_len, r->head_info);
}

void on_data(netrealimage *r, MpPackage *pkg) {
  if (pkg->size < 2 || mp_attr_data_len(pkg->attr[1]) < 2) {
    OS_LOG_E("attr_datatype == NULL");
    return;
  }
  r->no_data_ticks = 0;
  const uint8_t *t = mp_attr_data(pkg->attr[1]);
  switch (t[0] | t[1] << 8) {
    case 1:
      on_set_head(r, pkg);
      break;
    case 2:
      on_set_data(r, pkg);
      break;
    case 3:
      on_set_end(r);
      break;
    case 4:
      if (r->callback) r->callback(r->handle, 4, nullptr, 0, r->user);
      break;
    default:
      OS_LOG_E("err mackage attrs[1]");
      break;
  }
}

bool fits(const char *s, size_t n) {
  return strnlen(s, n) < n;
}

}  // namespace

void client_realimage_set_max_set_size(int bytes) {
  if (bytes > 0) s_max_set = bytes;
}

void client_realimage_set_timer_period(int ms) {
  s_real_image_tm.set_period(ms);
}

int client_realimage_startup() {
  return s_real_image_tm.start(on_timer);
}

void client_realimage_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  netrealimage *r = static_cast<netrealimage *>(obj);
  {
    std::lock_guard<std::mutex> g(r->link_mu);
    if (r->mslink != link) return;
  }
  if (event == MS_EVENT_DISCONNECT) {
    if (r->head.fd == -1) return;
    // Still this link's thread: the reception is ours until the link is
    // taken, after which the timer may start a new one.
    reset_reception(r);
    if (take_link(r) != link) return;
    r->head.status = 0;
    ms_stop_res(link);
    notify(r, 29, nullptr, 0);
    return;
  }
  if (event != MS_EVENT_PACKAGE || pkg == nullptr) return;
  switch (mp_get_code(pkg)) {
    case MP_CODE_GET_RES:
      if (r->head.status == CLIENT_NET_STATUS_OK)
        OS_LOG_I("netreal->status == CLIENT_NET_STATUS_OK");
      else
        notify(r, 27, nullptr, 0);
      break;
    case MP_CODE_REFUSE_RES: {
      if (pkg->size < 2) {
        OS_LOG_E("package->size < 2");
        break;
      }
      uint8_t rec[16] = {};
      if (mp_attr_data_len(pkg->attr[0]) >= 4) memcpy(rec, mp_attr_data(pkg->attr[0]), 4);
      notify(r, 28, rec, sizeof rec);
      r->head.status = 0;
      break;
    }
    case MP_CODE_SEND_RES:
      if (r->head.status != CLIENT_NET_STATUS_OK) {
        r->head.status = CLIENT_NET_STATUS_OK;
        notify(r, 69, nullptr, 0);
      }
      on_data(r, pkg);
      break;
    default:
      break;
  }
}

extern "C" {

CLIENT_API handle_qk client_sdk_real_image(const realimage_info *info, real_image_callback callback, void *user) {
  if (info == nullptr) {
    OS_LOG_E("info == NULL");
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  // The record's texts are fixed fields: each must end inside its field.
  if (!fits(info->dev_id, 60) || !fits(info->username, 60) || !fits(info->password, 60) ||
      !fits(info->client_sup_id, 60) || !fits(info->dev_sup_id, 60) || !fits(info->ip, MP_MAX_IP_LEN)) {
    OS_LOG_E("realimage_info text without its end");
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  netrealimage *r = new netrealimage;
  r->callback = callback;
  r->user = user;
  r->info = *info;
  memcpy(r->dev_id, info->dev_id, 60);
  memcpy(r->dev_sup_id, info->dev_sup_id, 60);
  memcpy(r->client_sup_id, info->client_sup_id, 60);
  memcpy(r->username, info->username, 60);
  memcpy(r->password, info->password, 60);
  memcpy(r->ip, info->ip, MP_MAX_IP_LEN);
  r->port = info->port;
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  if (!build_request(r, buf.data(), buf.size, &pkg)) {
    OS_LOG_E("!mp_build_package_req_res_ex");
    client_set_error(QK_ERROR_MEM_OUT);
    delete r;
    return -1;
  }
  r->destroy = destroy_image;
  handle_qk fd = client_obj_register(r, CLIENT_NET_TYPE_REALIMAGE);
  r->refs++;
  client_obj_ref ref(r);
  {
    std::lock_guard<std::mutex> g(s_ls_real_image_chs.mu);
    s_ls_real_image_chs.objs.push_back(r);
  }
  os_main_lock();
  bool linked = request(r, &pkg);
  os_main_unlock();
  if (linked) notify(r, 26, nullptr, 0);
  return fd;
}

CLIENT_API int client_sdk_stop_real_image(handle_qk imagefd) {
  client_object *o = imagefd == -1 ? nullptr : client_obj_acquire(imagefd);
  if (o == nullptr || o->head.type != CLIENT_NET_TYPE_REALIMAGE) {
    client_obj_release(o);
    OS_LOG_E("imagefd == -1");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  client_obj_ref ref(o);
  netrealimage *r = static_cast<netrealimage *>(o);
  {
    std::lock_guard<std::mutex> g(s_ls_real_image_chs.mu);
    std::erase(s_ls_real_image_chs.objs, r);
  }
  os_main_lock();
  {
    std::lock_guard<std::mutex> g(r->link_mu);
    client_obj_unregister(r);
  }
  mslink_t *link = take_link(r);
  os_main_unlock();
  // The records go with the last reference, after a running event ends.
  if (link) ms_stop_res(link);
  client_obj_await_callbacks(r);
  return 1;
}

}  // extern "C"
