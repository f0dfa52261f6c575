// Playback requests: the two funnels (by file, by time) that build the
// resource request (type 0x8001), the analysis requests with a rules text,
// and the _v3 entry points that make an object without a request.
#include <string.h>

#include "hardplay_internal.h"
#include "scratch_buffer.h"

namespace {

constexpr uint16_t kReqPlayback = 0x8001;
// ATTR_DATA is used for two payloads, the structured rules and the JSON text; add_attributes and
// add_rules write the attribute's second byte to mark which it is. ATTR_RES_INFO carries the raw
// rules of the analysis requests instead.
enum { ATTR_DEV_ID = 0, ATTR_RES_INFO = 7, ATTR_DATA = 8, ATTR_DATATYPE = 102, ATTR_FINDLOCATION = 105 };

// Rules and texts ride in one attribute whose length is 16 bits; these keep
// a request inside one package.
constexpr int kMaxRules = (MP_MAX_PACKAGE_LEN - 8) / ANALYZE_RULE_LEN;  // 528
// For JSON the bound includes the terminating NUL, since that byte is sent too.
constexpr int kMaxAttrText = MP_MAX_DATA_LEN;

// The kind selects the mode word, the rules attributes, the supplier id used for routing and
// whether the data callback and player options are kept. A new kind must be placed in analysis(),
// by_time() and mode_word(), whose default branch would otherwise treat it as an analysis.
enum class funnel { by_file, by_time, analyze_by_file, analyze_by_time };

// Arguments of one entry point, gathered so that all of them can share make_request. The pointers
// are borrowed from the caller and are read only while that call runs; what the session needs
// later has to be taken over in keep_request.
struct request {
  funnel kind = funnel::by_file;
  const char *dev_id = nullptr, *username = nullptr, *password = nullptr, *client_sup_id = nullptr,
             *dev_sup_id = nullptr;
  const file_info *info = nullptr;
  intptr_t hwnd = 0;
  uint8_t module = 0;
  const char *ip = nullptr;
  uint16_t port = 0;
  // Structured rules for the by_file and by_time kinds. The analysis kinds ignore these two and
  // use rules_type, rules_info and rules_len below.
  const analyze_rule *rules = nullptr;
  int count = 0;
  int play_flag = 0;
  client_player_yuv_func yuv_func = nullptr;
  intptr_t yuv_usr = 0;
  const char *json = nullptr;
  // Both reach the wire only when module is MODULE_VS; for other modules they are dropped without
  // an error.
  uint16_t data_type = 0, find_location = 0;
  client_hplay_data_func data_func = nullptr;
  intptr_t data_usr = 0;
  int open_mode = 0;
  // -1 is also what the entry points without these parameters pass on.
  int opt0 = -1, opt1 = -1;
  uint16_t rules_type = 0;
  const void *rules_info = nullptr;
  int rules_len = 0;
};

// Overlaps with by_time(): analyze_by_time answers true to both, so it takes its attributes from
// the analysis branch but its routing and callback handling from the by-time one.
bool analysis(const request &r) {
  return r.kind == funnel::analyze_by_file || r.kind == funnel::analyze_by_time;
}
bool by_time(const request &r) {
  return r.kind == funnel::by_time || r.kind == funnel::analyze_by_time;
}

// Returns the text of the first broken rule, or nullptr when the request may go on. It runs before
// any object exists, so a refusal has nothing to undo. The null tests come first because the
// length tests below call strlen on the same pointers.
const char *check(const request &r) {
  if (r.dev_id == nullptr) return "dev_id == NULL";
  if (r.client_sup_id == nullptr) return "client_sup_id == NULL";
  if (r.dev_sup_id == nullptr) return "dev_sup_id == NULL";
  // A null address is allowed and means routing by id. The comparison is >= because the NUL needs
  // a place as well: a text of MP_MAX_IP_LEN - 1 characters is the longest that passes.
  if (r.ip != nullptr && strlen(r.ip) >= MP_MAX_IP_LEN) return "strlen(client_sup_ip) >= MAX_IP_LEN";
  // Only username and password need a null test here, as they are optional; the three ids were
  // found non-null above.
  if (strlen(r.dev_id) >= MP_MAX_DEVID_LEN || (r.username && strlen(r.username) >= MP_MAX_DEVID_LEN) ||
      (r.password && strlen(r.password) >= MP_MAX_DEVID_LEN) || strlen(r.client_sup_id) >= MP_MAX_DEVID_LEN ||
      strlen(r.dev_sup_id) >= MP_MAX_DEVID_LEN)
    return "strlen(...) >= MP_MAX_DEVID_LEN";
  if (r.info == nullptr) return "file_info == NULL";
  // Only the pointer is required. A rules_len of zero or less passes, and the request then goes
  // out without the rules attribute and without the 0xFFFE mode.
  if (analysis(r) && r.rules_info == nullptr) return "rules_info == NULL";
  // Only the upper end is tested: 528 passes and 529 is refused, while zero or a negative count
  // passes and add_rules takes it as no rules. This bound also limits the size of the vector
  // allocated there.
  if (r.count > kMaxRules) return "count > rules that fit a request";
  if (r.json != nullptr && strlen(r.json) + 1 > size_t(kMaxAttrText)) return "json_info longer than a package";
  if (analysis(r) && r.rules_len > kMaxAttrText) return "rules_size longer than a package";
  return nullptr;
}

// Gives the 16-bit mode sent with the media info, taken from startcluster. By file, 0xFFFFFFFF
// becomes 0xFFFF and anything else 0. By time the low 16 bits are sent as they are, so 0x00010002
// gives 2.
uint16_t mode_word(const request &r) {
  uint32_t sc = r.info->startcluster;
  switch (r.kind) {
    case funnel::by_file:
      return sc == 0xFFFFFFFFu ? 0xFFFF : 0;
    case funnel::by_time:
      return uint16_t(sc);
    default:
      // The all-ones startcluster wins over the presence of rules. Otherwise 0xFFFE announces the
      // raw rules, under the same condition that makes add_attributes attach them, so the two
      // tests must be changed together. Without rules bytes the mode is 0.
      return sc == 0xFFFFFFFFu ? 0xFFFF : r.rules_info != nullptr && r.rules_len > 0 ? 0xFFFE : 0;
  }
}

// Puts the rules in one ATTR_DATA attribute: a 32-bit count followed by the records, each
// ANALYZE_RULE_LEN bytes. Having no rules is a success that adds nothing; false means only that
// the attribute did not fit.
bool add_rules(MpPackage *pkg, const request &r) {
  if (r.rules == nullptr || r.count < 1) return true;
  std::vector<uint8_t> payload(4 + size_t(r.count) * ANALYZE_RULE_LEN);
  media_put_u32(payload.data(), uint32_t(r.count));
  // Record i starts at 4 + i * ANALYZE_RULE_LEN, so the third one (i = 2) lies two record lengths
  // past the count.
  for (int i = 0; i < r.count; i++) analyze_rule_serialize(&r.rules[i], payload.data() + 4 + i * ANALYZE_RULE_LEN);
  // The returned pointer addresses the attribute inside the package, so its header can still be
  // changed after it was added.
  uint8_t *a = mp_add_attr(pkg, ATTR_DATA, payload.data(), int(payload.size()));
  if (a == nullptr) return false;
  // By file the sub byte carries the count; by time the payload alone does.
  a[1] = r.kind == funnel::by_file ? uint8_t(r.count) : 0;
  return true;
}

// The attributes after the fixed five; false when one does not fit.
bool add_attributes(NetHardplay *p, MpPackage *pkg, const request &r) {
  // The id sent here is the one in the file_info, not the dev_id argument. strnlen stops one short
  // of the array and the + 1 adds the last byte, so "abc" sends 4 bytes and an array filled
  // without a NUL sends exactly its own size, with no read past its end.
  if (r.module == MODULE_VOD) {
    if (mp_add_attr(pkg, ATTR_DEV_ID, r.info->devid, int(strnlen(r.info->devid, sizeof r.info->devid - 1)) + 1) ==
        nullptr) {
      OS_LOG_E("attr_dev_id == NULL");
      return false;
    }
  }
  // Added for each module and also when routing by id, in which case the address is null.
  if (mp_add_attr_network(pkg, r.ip, r.port) == nullptr) {
    OS_LOG_E("attr_network == NULL");
    return false;
  }
  if (analysis(r)) {
    if (r.rules_info != nullptr && r.rules_len > 0) {
      // Layout: 16-bit type, 16-bit length, then the caller's bytes. Ten bytes of rules make a
      // payload of 14 with 10 in the length field.
      std::vector<uint8_t> payload(4 + size_t(r.rules_len));
      // media_put_u16 returns the position after what it wrote, so q walks through the header and
      // ends at the place for the rules bytes.
      uint8_t *q = media_put_u16(payload.data(), r.rules_type);
      q = media_put_u16(q, uint16_t(r.rules_len));
      memcpy(q, r.rules_info, size_t(r.rules_len));
      if (mp_add_attr(pkg, ATTR_RES_INFO, payload.data(), int(payload.size())) == nullptr) {
        OS_LOG_E("attr_res_info == NULL");
        return false;
      }
    }
  } else {
    // The rules go in before the JSON, so a by-file request with both carries two ATTR_DATA
    // attributes in this order.
    if (!add_rules(pkg, r)) {
      OS_LOG_E("attr_data == NULL");
      return false;
    }
    if (r.kind == funnel::by_file && r.json != nullptr) {
      // The length counts the NUL, matching the + 1 in check(): a text of 20 characters sends 21
      // bytes.
      uint8_t *a = mp_add_attr(pkg, ATTR_DATA, r.json, int(strlen(r.json)) + 1);
      if (a == nullptr) {
        OS_LOG_E("attr_data == NULL");
        return false;
      }
      // The sub byte 0xFF marks the attribute as JSON text, in the place where add_rules puts its
      // count.
      a[1] = 0xFF;
      p->json_info = r.json;
    }
  }
  // Each of the two values travels in a 12-byte attribute of its own, in the first two bytes, with
  // the other ten zero.
  if (r.module == MODULE_VS) {
    uint8_t word[12] = {};
    media_put_u16(word, r.data_type);
    if (mp_add_attr(pkg, ATTR_DATATYPE, word, sizeof word) == nullptr) {
      OS_LOG_E("attr_datatype == NULL");
      return false;
    }
    // The array is used again: only the two leading bytes are overwritten, and the rest is still
    // zero from its initialisation.
    media_put_u16(word, r.find_location);
    if (mp_add_attr(pkg, ATTR_FINDLOCATION, word, sizeof word) == nullptr) {
      OS_LOG_E("attr_findlocation == NULL");
      return false;
    }
  }
  return true;
}

// Moves what the session needs out of the borrowed request into the object. It has to run before
// the package is built, because make_request reads the media info, ids, login and address back
// from p and not from r.
void keep_request(NetHardplay *p, const request &r) {
  p->info = *r.info;
  p->hwnd = r.hwnd;
  // Reduces the flag to 0 or 1. A window forces 1 even when the caller passed 0, so 0 remains only
  // when both are zero; a play_flag of 5 without a window is stored as 1.
  p->play_flag = r.play_flag != 0 ? 1 : r.hwnd != 0 ? 1 : 0;
  p->yuv_ex_func = r.yuv_func;
  p->yuv_ex_usr = r.yuv_usr;
  remote_info &ri = p->ri;
  // check() has already limited the lengths of these texts; snprintf bounds the write by the size
  // of the field in any case and terminates it.
  snprintf(ri.dev_id, sizeof ri.dev_id, "%s", r.dev_id);
  snprintf(ri.dev_sup_id, sizeof ri.dev_sup_id, "%s", r.dev_sup_id);
  snprintf(ri.client_sup_id, sizeof ri.client_sup_id, "%s", r.client_sup_id);
  // A null username or password leaves the field as the new object had it, and that value is what
  // goes into the package.
  if (r.username) snprintf(ri.username, sizeof ri.username, "%s", r.username);
  if (r.password) snprintf(ri.password, sizeof ri.password, "%s", r.password);
  // The address pointer alone decides the routing: null means by id, and then ip and port of the
  // object stay untouched.
  ri.by_id = r.ip == nullptr ? 1 : 0;
  if (r.ip != nullptr) {
    snprintf(ri.ip, sizeof ri.ip, "%s", r.ip);
    ri.port = r.port;
  }
  // Only the by-time entry points accept these values. For the by-file kinds the object keeps its
  // own initial ones instead of being overwritten with the request's defaults.
  if (by_time(r)) {
    p->data_func = r.data_func;
    p->data_usr = r.data_usr;
    p->open_mode = r.open_mode;
    p->player_opt0 = r.opt0;
    p->player_opt1 = r.opt1;
  }
  p->module_d = r.module;
  p->module_s = MODULE_CLIENT_SDK;
}

// The common path of the requests: check, create the object, fill it, build the package, ask for
// the link. time_info is non-null for the by-time kinds and then points to the same struct as
// r.info. Its file name is cleared after check() has proved the pointer non-null and before
// keep_request copies the struct, so neither the session nor the package has a name. Up to the
// link step a failure returns -1 and leaves no session behind.
handle_qk make_request(request &r, file_info *time_info) {
  const char *why = check(r);
  if (why != nullptr) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  // By time the request carries no file name, and the caller sees it emptied.
  if (time_info != nullptr) time_info->filename[0] = '\0';
  NetHardplay *p = net_hardplay_new();
  if (p == nullptr) return -1;
  // Looks after the caller's reference that net_hardplay_new counted, so p can still be used here
  // after net_hardplay_release has dropped the session from the list and the registry.
  client_obj_ref ref(p);
  keep_request(p, r);
  mp_info mp{};
  copy_media_info(&mp, &p->info);
  // Set after copy_media_info, so that the copy cannot replace the mode worked out from
  // startcluster and the kind.
  mp.mode = mode_word(r);
  uint8_t param[MP_INFO_LEN];
  mp_info_serialize(&mp, param);

  // The package is put together in this buffer, so it has to stay in scope until the link request
  // below has been made.
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  const remote_info &ri = p->ri;
  if (!mp_build_package_req_res_ex(buf.data(), buf.size, r.module, MODULE_CLIENT_SDK, ri.dev_id, ri.dev_sup_id,
                                   client_local_id(), client_local_id(), ri.username, ri.password, kReqPlayback,
                                   uint16_t(p->info.ch), param, sizeof param, client_user_level(), &pkg)) {
    OS_LOG_E("!mp_build_package_req_res_ex");
    // The full release is needed even this early: the object is already listed and registered and
    // its worker thread is running, and only the release ends all three.
    net_hardplay_release(p, 1);
    // Set after the release, so that nothing done during the release can replace the error the
    // caller reads.
    client_set_error(QK_ERROR_MEM_OUT);
    return -1;
  }
  // add_attributes has logged which attribute did not fit; here the half-built session only has to
  // be taken down again.
  if (!add_attributes(p, &pkg, r)) {
    net_hardplay_release(p, 1);
    return -1;
  }
  // Copied before a link exists. Once the request is out, the session may be released from
  // elsewhere, which sets head.fd to -1, and the caller must still get the number that was
  // registered.
  handle_qk fd = p->head.fd;
  // Used only when routing by id. Both by-time kinds go to client_sup_id and both by-file kinds to
  // dev_sup_id; with an address given, neither is used to find the way.
  const char *route_id = by_time(r) ? ri.client_sup_id : ri.dev_sup_id;
  // net_hardplay_release takes p->mslink and clears the link's user data under this same lock.
  // Holding it from the request to the last assignment means a release sees either no link or one
  // that is fully tied to the session.
  os_main_lock();
  mslink_t *link =
      ri.by_id ? ms_request_res_by_id_ex(route_id, &pkg, 0) : ms_request_res_by_addr(ri.ip, ri.port, &pkg, 0);
  if (link != nullptr) {
    p->mslink = link;
    // The link is given the handle's number, not the address of p, so an event that arrives after
    // the release holds a stale number and not a pointer to freed memory.
    mslink_set_udata(link, reinterpret_cast<void *>(fd));
  }
  os_main_unlock();
  // A missing link does not fail the call: the caller still receives a valid handle and has to
  // release it. HPLAY_MSG_REQUESTED is sent only when there is a link, and only after the main
  // lock was given up, so the notification does not run under it.
  if (link == nullptr)
    OS_LOG_E("mslink == NULL");
  else
    hardplay_notify(p, HPLAY_MSG_REQUESTED, nullptr, 0);
  return fd;
}

// Fills the fields common to the four kinds. The rest keeps its defaults, among them kind =
// by_file, so the by-time and analysis entry points must set the kind themselves.
request base_request(const char *dev_id, const char *username, const char *password, const char *client_sup_id,
                     const char *dev_sup_id, const file_info *info, intptr_t hwnd, uint8_t module, const char *ip,
                     uint16_t port) {
  request r;
  r.dev_id = dev_id;
  r.username = username;
  r.password = password;
  r.client_sup_id = client_sup_id;
  r.dev_sup_id = dev_sup_id;
  r.info = info;
  r.hwnd = hwnd;
  r.module = module;
  r.ip = ip;
  r.port = port;
  return r;
}

// param is tested for null and not read. The result is a registered session with its worker
// running but no link and no request data.
handle_qk v3_object(const void *param) {
  if (param == nullptr) {
    OS_LOG_E("param == NULL");
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  NetHardplay *p = net_hardplay_new();
  if (p == nullptr) return -1;
  // Read while the caller's reference is still held, because p must not be touched once that has
  // been given back.
  handle_qk fd = p->head.fd;
  client_obj_release(p);  // the list and the registry keep it
  return fd;
}

}  // namespace

extern "C" {

// The by-file call with the most parameters; the older ones end here, each adding a default for
// what it lacks. The unnamed int is ignored. info is const, and the null time_info passed on
// leaves the caller's file name as it is.
CLIENT_API handle_qk client_sdk_playback7_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     const analyze_rule *rules, int count, int, int play_flag,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr,
                                                     const char *json, uint16_t data_type, uint16_t find_location) {
  request r =
      base_request(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module, client_sup_ip, port);
  r.rules = rules;
  r.count = count;
  r.play_flag = play_flag;
  r.yuv_func = yuv_func;
  r.yuv_usr = yuv_usr;
  r.json = json;
  r.data_type = data_type;
  r.find_location = find_location;
  return make_request(r, nullptr);
}

// Without find_location, 0 is sent for it, which matters only for MODULE_VS.
CLIENT_API handle_qk client_sdk_playback6_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     const analyze_rule *rules, int count, int unused, int play_flag,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr,
                                                     const char *json, uint16_t data_type) {
  return client_sdk_playback7_by_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                         client_sup_ip, port, rules, count, unused, play_flag, yuv_func, yuv_usr, json,
                                         data_type, 0);
}

// data_type becomes 0, so a MODULE_VS request still carries both of its attributes, each with the
// value zero.
CLIENT_API handle_qk client_sdk_playback5_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     const analyze_rule *rules, int count, int unused, int play_flag,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr,
                                                     const char *json) {
  return client_sdk_playback6_by_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                         client_sup_ip, port, rules, count, unused, play_flag, yuv_func, yuv_usr, json,
                                         0);
}

// A null json means no text attribute and no length test.
CLIENT_API handle_qk client_sdk_playback4_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     const analyze_rule *rules, int count, int unused, int play_flag,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr) {
  return client_sdk_playback5_by_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                         client_sup_ip, port, rules, count, unused, play_flag, yuv_func, yuv_usr,
                                         nullptr);
}

// With play_flag fixed at 0, the window alone decides: keep_request stores 1 for a non-zero hwnd
// and 0 otherwise.
CLIENT_API handle_qk client_sdk_playback3_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     const analyze_rule *rules, int count, int unused) {
  return client_sdk_playback4_by_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                         client_sup_ip, port, rules, count, unused, 0, nullptr, 0);
}

CLIENT_API handle_qk client_sdk_playback2_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port) {
  return client_sdk_playback3_by_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                         client_sup_ip, port, nullptr, 0, 0);
}

// The null address selects routing by id through dev_sup_id; port 0 then has no effect on the
// route.
CLIENT_API handle_qk client_sdk_playback_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                    const char *client_sup_id, const char *dev_sup_id,
                                                    const file_info *info, intptr_t hwnd, uint8_t module) {
  return client_sdk_playback2_by_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                         nullptr, 0);
}

// Takes the device, login and route from an existing login. The texts passed on point into the
// local l, which works because make_request has finished with them before this returns.
CLIENT_API handle_qk client_sdk_playback_by_file(handle_qk loginfd, const file_info *info, intptr_t hwnd) {
  client_login_route l;
  if (!client_login_route_of(loginfd, &l)) return -1;
  const remote_info &ri = l.ri;
  // Address and port are handed on only if the login itself was made by address. The null
  // otherwise makes keep_request arrive at the same by_id value as the login's.
  return client_sdk_playback2_by_file_ex(ri.dev_id, ri.username, ri.password, ri.client_sup_id, ri.dev_sup_id, info,
                                         hwnd, l.module, ri.by_id ? nullptr : ri.ip, ri.by_id ? 0 : ri.port);
}

// The by-time call with the most parameters, where the others end. info is not const because its
// file name is emptied once the arguments pass check(); the low 16 bits of its startcluster become
// the mode word.
CLIENT_API handle_qk client_sdk_playback11_by_time_ex(
    const char *dev_id, const char *username, const char *password, const char *client_sup_id, const char *dev_sup_id,
    file_info *info, intptr_t hwnd, uint8_t module, const char *client_sup_ip, uint16_t port,
    client_hplay_data_func data_func, intptr_t data_usr, int play_flag, const analyze_rule *rules, int count,
    client_player_yuv_func yuv_func, intptr_t yuv_usr, int open_mode, uint16_t data_type, uint16_t find_location,
    int player_opt0, int player_opt1) {
  request r =
      base_request(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module, client_sup_ip, port);
  r.kind = funnel::by_time;
  r.data_func = data_func;
  r.data_usr = data_usr;
  r.play_flag = play_flag;
  r.rules = rules;
  r.count = count;
  r.yuv_func = yuv_func;
  r.yuv_usr = yuv_usr;
  r.open_mode = open_mode;
  r.data_type = data_type;
  r.find_location = find_location;
  r.opt0 = player_opt0;
  r.opt1 = player_opt1;
  // info goes in twice, as the request's data and as the struct to clear. A null one is refused by
  // check() before anything is written through it.
  return make_request(r, info);
}

CLIENT_API handle_qk client_sdk_playback10_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                      const char *client_sup_id, const char *dev_sup_id,
                                                      file_info *info, intptr_t hwnd, uint8_t module,
                                                      const char *client_sup_ip, uint16_t port,
                                                      client_hplay_data_func data_func, intptr_t data_usr,
                                                      int play_flag, const analyze_rule *rules, int count,
                                                      client_player_yuv_func yuv_func, intptr_t yuv_usr, int open_mode,
                                                      uint16_t data_type, uint16_t find_location, int player_opt0) {
  return client_sdk_playback11_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                          client_sup_ip, port, data_func, data_usr, play_flag, rules, count, yuv_func,
                                          yuv_usr, open_mode, data_type, find_location, player_opt0, -1);
}

CLIENT_API handle_qk client_sdk_playback9_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, intptr_t data_usr,
                                                     int play_flag, const analyze_rule *rules, int count,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr, int open_mode,
                                                     uint16_t data_type, uint16_t find_location) {
  return client_sdk_playback10_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                          client_sup_ip, port, data_func, data_usr, play_flag, rules, count, yuv_func,
                                          yuv_usr, open_mode, data_type, find_location, -1);
}

CLIENT_API handle_qk client_sdk_playback8_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, intptr_t data_usr,
                                                     int play_flag, const analyze_rule *rules, int count,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr, int open_mode,
                                                     uint16_t data_type) {
  return client_sdk_playback9_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                         client_sup_ip, port, data_func, data_usr, play_flag, rules, count, yuv_func,
                                         yuv_usr, open_mode, data_type, 0);
}

CLIENT_API handle_qk client_sdk_playback7_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, intptr_t data_usr,
                                                     int play_flag, const analyze_rule *rules, int count,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr, int open_mode) {
  return client_sdk_playback8_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                         client_sup_ip, port, data_func, data_usr, play_flag, rules, count, yuv_func,
                                         yuv_usr, open_mode, 0);
}

// data_usr stands after count here but directly after data_func in the next version, so the
// arguments are reordered and not just passed along. count and data_usr are both integers, and
// swapping them could compile without an error.
CLIENT_API handle_qk client_sdk_playback6_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, int play_flag,
                                                     const analyze_rule *rules, int count, intptr_t data_usr,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr) {
  return client_sdk_playback7_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                         client_sup_ip, port, data_func, data_usr, play_flag, rules, count, yuv_func,
                                         yuv_usr, 0);
}

CLIENT_API handle_qk client_sdk_playback5_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, int play_flag,
                                                     const analyze_rule *rules, int count, intptr_t data_usr) {
  return client_sdk_playback6_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                         client_sup_ip, port, data_func, play_flag, rules, count, data_usr, nullptr, 0);
}

// The opposite reordering: data_usr comes second to data_func here and is moved to the end for
// version 5, which version 6 then moves back.
CLIENT_API handle_qk client_sdk_playback4_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, intptr_t data_usr,
                                                     int play_flag) {
  return client_sdk_playback5_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                         client_sup_ip, port, data_func, play_flag, nullptr, 0, data_usr);
}

// Goes directly to version 11 and not through the chain. startcluster is cleared in the caller's
// struct, so the mode word is 0; play_flag and open_mode are both 1. A null info is left for
// check() to refuse.
CLIENT_API handle_qk client_sdk_playback3_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port) {
  if (info != nullptr) info->startcluster = 0;
  return client_sdk_playback11_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                          client_sup_ip, port, nullptr, 0, 1, nullptr, 0, nullptr, 0, 1, 0, 0, -1, -1);
}

// Differs from version 3 in two ways: open_mode is 0, and size is cleared where version 3 clears
// startcluster, so here the caller's startcluster still determines the mode word.
CLIENT_API handle_qk client_sdk_playback2_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port) {
  if (info != nullptr) info->size = 0;
  return client_sdk_playback11_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module,
                                          client_sup_ip, port, nullptr, 0, 1, nullptr, 0, nullptr, 0, 0, 0, 0, -1, -1);
}

// info is a local filled from the login, the channel and the two times, so the clearing of its
// size and file name further down does not reach the caller.
CLIENT_API handle_qk client_sdk_palyback_by_time(handle_qk loginfd, int ch, const vod_time *start, const vod_time *stop,
                                                 intptr_t hwnd) {
  client_login_route l;
  file_info info;
  if (!client_login_time_route(loginfd, ch, start, stop, &l, &info)) return -1;
  const remote_info &ri = l.ri;
  return client_sdk_playback2_by_time_ex(ri.dev_id, ri.username, ri.password, ri.client_sup_id, ri.dev_sup_id, &info,
                                         hwnd, l.module, ri.by_id ? nullptr : ri.ip, ri.by_id ? 0 : ri.port);
}

// Sends the raw rules in place of structured ones, and needs a non-null rules_info. The request
// goes by dev_sup_id like the other by-file calls, and the unnamed int is ignored.
CLIENT_API handle_qk client_sdk_playback_analyze_by_file(const char *dev_id, const char *username, const char *password,
                                                         const char *client_sup_id, const char *dev_sup_id,
                                                         const file_info *info, intptr_t hwnd, uint8_t module,
                                                         const char *client_sup_ip, uint16_t port, int, int play_flag,
                                                         client_player_yuv_func yuv_func, intptr_t yuv_usr,
                                                         uint16_t rules_type, const void *rules_info, int rules_len) {
  request r =
      base_request(dev_id, username, password, client_sup_id, dev_sup_id, info, hwnd, module, client_sup_ip, port);
  r.kind = funnel::analyze_by_file;
  r.play_flag = play_flag;
  r.yuv_func = yuv_func;
  r.yuv_usr = yuv_usr;
  r.rules_type = rules_type;
  r.rules_info = rules_info;
  r.rules_len = rules_len;
  return make_request(r, nullptr);
}

// The window argument is ignored and 0 is stored; play_flag is set to 1 so that the session still
// has it without a window. Being also a by-time kind, it is routed by client_sup_id and empties
// the file name in info.
CLIENT_API handle_qk client_sdk_playback_analyze_by_time(const char *dev_id, const char *username, const char *password,
                                                         const char *client_sup_id, const char *dev_sup_id,
                                                         file_info *info, intptr_t, uint8_t module,
                                                         const char *client_sup_ip, uint16_t port, int,
                                                         uint16_t rules_type, const void *rules_info, int rules_len) {
  request r = base_request(dev_id, username, password, client_sup_id, dev_sup_id, info, 0, module, client_sup_ip, port);
  r.kind = funnel::analyze_by_time;
  r.play_flag = 1;
  r.rules_type = rules_type;
  r.rules_info = rules_info;
  r.rules_len = rules_len;
  return make_request(r, info);
}

// The second argument is ignored. The handle stays valid after the return because the list and the
// registry still hold the object, and it has to be released like that of a real request.
CLIENT_API handle_qk client_sdk_playback_by_file_v3(const void *param, intptr_t) {
  return v3_object(param);
}

CLIENT_API handle_qk client_sdk_playback_by_time_v3(const void *param, intptr_t) {
  return v3_object(param);
}

}  // extern "C"
