/*
 * Builds the packages that simulated services send and reads the ones they receive. Builders fill
 * a local buffer through an MpPackage and hand back a copy of the used bytes, so nothing returned
 * points into that buffer. Readers go by the position of each attribute, and therefore check the
 * attribute count before indexing. When a reader returns false it has not touched its output.
 */
#include "sim_packages.h"

#include <string.h>

namespace zovsim {

namespace {
constexpr uint8_t kClient = 130;
}  // namespace

std::vector<uint8_t> package_bytes(const MpPackage &p) {
  // The length comes from the package itself, not from the buffer it was built in, so unused
  // buffer space is left out.
  return std::vector<uint8_t>(p.head, p.head + mp_get_length(&p));
}

std::string text_field(const uint8_t *p, size_t n) {
  // Stops at the first zero or after n bytes, so a field filled to its end needs no zero.
  return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n));
}

std::vector<uint8_t> refusal_package(uint32_t code) {
  uint8_t buf[128];
  MpPackage out;
  static const char text[] = "refused";
  mp_build_package(buf, sizeof buf, MP_CODE_REFUSE_RES, kClient, 0, &out);
  mp_add_attr_u32(&out, MP_TYPE_INT, code);
  // sizeof counts the closing zero, so the text takes 8 bytes.
  mp_add_attr(&out, MP_TYPE_DATA, text, sizeof text);
  return package_bytes(out);
}

std::vector<uint8_t> command_reply_package(uint8_t module_d, uint32_t session, const std::string &text) {
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  MpPackage out;
  mp_build_package(buf.data(), int(buf.size()), MP_CODE_RET_COMMAND_CHS, kClient, module_d, &out);
  // These four attributes hold the places 0 to 3, which puts the session at index 4 and the text
  // at index 5, where read_command looks for them.
  mp_add_attr(&out, MP_TYPE_ROUTE, nullptr, 4 * MP_MAX_DEVID_LEN);
  mp_add_attr(&out, MP_TYPE_USER, nullptr, MP_MAX_DEVID_LEN);
  mp_add_attr(&out, MP_TYPE_PASSWORD, nullptr, MP_PASSWORD_KEY_LEN);
  mp_add_attr(&out, MP_TYPE_COMMAND, nullptr, 4);
  mp_add_attr_u32(&out, MP_TYPE_SESSION_ID, session);
  mp_add_attr_fragment(&out, 1, 0, uint32_t(text.size()), 0, text.data(), int(text.size()));
  return package_bytes(out);
}

std::vector<uint8_t> attrs_package(uint8_t code, const std::vector<std::string> &attrs) {
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  MpPackage out;
  mp_build_package(buf.data(), int(buf.size()), code, kClient, 0, &out);
  for (auto &m : attrs)
    if (mp_add_attr(&out, MP_TYPE_DATA, m.data(), int(m.size())) == nullptr) return {};
  return package_bytes(out);
}

bool read_command(int conn, MpPackage &pkg, SimCommand *cmd) {
  if (pkg.size < 6) return false;
  cmd->conn = conn;
  cmd->module_d = mp_get_module_d(&pkg);
  mp_attr_get_u32(pkg.attr[4], &cmd->session);
  // With fewer than two bytes the flag keeps the value the caller's SimCommand came with.
  if (mp_attr_data_len(pkg.attr[3]) >= 2) cmd->need_return = mp_attr_data(pkg.attr[3])[0] != 0;
  cmd->text.assign(reinterpret_cast<char *>(mp_attr_data(pkg.attr[5])), size_t(mp_attr_data_len(pkg.attr[5])));
  return true;
}

bool read_request(MpPackage &req, SimRequest *out) {
  // Five attributes are needed because index 4 is read below, and six bytes because the record
  // holds three 16-bit values, low byte first.
  if (req.size < 5 || mp_attr_data_len(req.attr[3]) < 6) return false;
  const uint8_t *r = mp_attr_data(req.attr[3]);
  out->req_type = r[0] | r[1] << 8;
  out->channel = r[2] | r[3] << 8;
  out->user_level = r[4] | r[5] << 8;
  // The two ids lie side by side at fixed width. A shorter attribute leaves both as they were.
  if (mp_attr_data_len(req.attr[0]) >= 2 * MP_MAX_DEVID_LEN) {
    out->dev_id = text_field(mp_attr_data(req.attr[0]), MP_MAX_DEVID_LEN);
    out->dev_sup_id = text_field(mp_attr_data(req.attr[0]) + MP_MAX_DEVID_LEN, MP_MAX_DEVID_LEN);
  }
  out->param.assign(mp_attr_data(req.attr[4]), mp_attr_data(req.attr[4]) + mp_attr_data_len(req.attr[4]));
  for (int i = 5; i < req.size; i++) {
    SimAttr a;
    a.type = mp_attr_type(req.attr[i]);
    a.sub = req.attr[i][1];
    a.len = mp_attr_len(req.attr[i]);
    a.data.assign(reinterpret_cast<char *>(mp_attr_data(req.attr[i])), size_t(mp_attr_data_len(req.attr[i])));
    // Appends, so a SimRequest that is used again would keep its earlier attributes.
    out->attrs.push_back(std::move(a));
  }
  return true;
}

}  // namespace zovsim
