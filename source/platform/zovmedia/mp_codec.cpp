// Package codec: explicit little-endian writers and readers over byte buffers.
#include <openssl/evp.h>
#include <string.h>

#include "zovmedia.h"

// Builds packages in a caller's buffer and reads received ones in place. A package is a head
// followed by attributes back to back, each with a type, a zero byte and a 16-bit length that
// includes these four bytes. mp_build_package() must come first; each attribute then goes through
// reserve_attr(), which finds the end of the package in the length at head + 10 and moves it on.
// The attr pointers lead into the buffer, for built and parsed packages alike, so it must stay in
// place as long as the MpPackage is used.
static_assert(sizeof(MpPackage) == 88, "the package record is handed to applications with length 88");

namespace {

constexpr uint8_t kMagic0 = 0x5A;
constexpr uint8_t kMagic1 = 0x4D;
constexpr uint8_t kVersion = 1;

void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) {
  return uint16_t(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A text field must keep its terminating zero.
bool put_text(uint8_t *field, int field_len, const char *text) {
  // The whole field is cleared first, so no old buffer bytes follow the text. A null text leaves
  // the field empty and counts as success.
  memset(field, 0, field_len);
  if (text == nullptr) return true;
  size_t n = strlen(text);
  // A text as long as the field is refused too: a field of 16 takes at most 15 characters.
  if (n >= size_t(field_len)) return false;
  memcpy(field, text, n);
  return true;
}

// Puts four texts into one attribute, in fixed slots that mp_attr_get_text() reads back as index 0
// to 3. When a text is too long the attribute has already been added, so the caller must give the
// package up.
bool add_route(MpPackage *pkg, const char *a, const char *b, const char *c, const char *d) {
  uint8_t *attr = mp_add_attr(pkg, MP_TYPE_ROUTE, nullptr, 4 * MP_MAX_DEVID_LEN);
  if (attr == nullptr) return false;
  const char *texts[4] = {a, b, c, d};
  for (int i = 0; i < 4; i++) {
    if (!put_text(attr + 4 + i * MP_MAX_DEVID_LEN, MP_MAX_DEVID_LEN, texts[i])) return false;
  }
  return true;
}

bool add_user_password(MpPackage *pkg, const char *username, const char *password) {
  uint8_t *user = mp_add_attr(pkg, MP_TYPE_USER, nullptr, MP_MAX_DEVID_LEN);
  if (user == nullptr || !put_text(user + 4, MP_MAX_DEVID_LEN, username)) return false;
  // The limit applies to the password itself, although only the key made from it goes into the
  // package.
  if (password != nullptr && strlen(password) >= MP_MAX_DEVID_LEN) return false;
  uint8_t key[MP_PASSWORD_KEY_LEN];
  mp_password_key(password, key);
  return mp_add_attr(pkg, MP_TYPE_PASSWORD, key, sizeof key) != nullptr;
}

void set_length(MpPackage *pkg, int total) {
  put16(pkg->head + 10, uint16_t(total));
}

// Appends an attribute's head; its n data bytes are the caller's to write.
uint8_t *reserve_attr(MpPackage *pkg, uint8_t type, int n) {
  if (pkg == nullptr || pkg->head == nullptr || n < 0 || pkg->size >= MP_MAX_ATTR_NUM) return nullptr;
  int used = get16(pkg->head + 10);
  int len = MP_ATTR_HEAD_LEN + n;
  // The length field holds 16 bits, hence the first test. With 20 bytes used of 100, n = 76 makes
  // an attribute of 80 and just fits; 77 does not. Nothing has been written up to here, so a
  // refusal leaves the package as it was.
  if (len > 0xFFFF || used + len > pkg->buf_size) return nullptr;
  uint8_t *attr = pkg->head + used;
  attr[0] = type;
  attr[1] = 0;
  put16(attr + 2, uint16_t(len));
  pkg->attr[pkg->size++] = attr;
  // The count and the length in the head follow each attribute, so the package is consistent after
  // every successful add, even without mp_commit_package().
  pkg->head[3] = uint8_t(pkg->size);
  set_length(pkg, used + len);
  return attr;
}

uint8_t *add_fragment_head(MpPackage *pkg, uint16_t pack_num, uint16_t cur_pack, uint32_t total_len, uint32_t begin,
                           int n) {
  // Checked before the 12 is added: with n = -1, reserve_attr() would see 11 and accept it.
  if (n < 0) return nullptr;
  uint8_t *attr = reserve_attr(pkg, MP_TYPE_FRAGMENT, 12 + n);
  if (attr == nullptr) return nullptr;
  put16(attr + 4, pack_num);
  put16(attr + 6, cur_pack);
  put32(attr + 8, total_len);
  put32(attr + 12, begin);
  return attr;
}

}  // namespace

extern "C" {

// Starts an empty package and drops whatever pkg described before. Bytes not set here, such as the
// attribute count and the sub code, start as zero. The destination module comes first in the
// parameters but is stored behind the source module. Like the other builders it returns 1 for
// success and 0 for failure.
int mp_build_package(uint8_t *buf, int buf_size, uint8_t code, uint8_t module_d, uint8_t module_s, MpPackage *pkg) {
  if (buf == nullptr || pkg == nullptr || buf_size < MP_HEAD_LEN) return 0;
  if (buf_size > MP_MAX_PACKAGE_LEN) buf_size = MP_MAX_PACKAGE_LEN;
  memset(pkg, 0, sizeof *pkg);
  memset(buf, 0, MP_HEAD_LEN);
  buf[0] = kMagic0;
  buf[1] = kMagic1;
  buf[2] = kVersion;
  buf[5] = code;
  buf[6] = module_s;
  buf[7] = module_d;
  pkg->head = buf;
  pkg->buf_size = buf_size;
  set_length(pkg, MP_HEAD_LEN);
  return 1;
}

// Null data with n above 0 gives zeroed bytes instead of a failure; add_route() and others rely on
// this and fill them in afterwards. Builders that take data from a caller therefore refuse a null
// pointer with a positive length themselves.
uint8_t *mp_add_attr(MpPackage *pkg, uint8_t type, const void *data, int n) {
  uint8_t *attr = reserve_attr(pkg, type, n);
  if (attr != nullptr && n > 0) {
    // memmove, because the source may lie in the same buffer and overlap the destination.
    if (data != nullptr)
      memmove(attr + 4, data, n);
    else
      memset(attr + 4, 0, n);
  }
  return attr;
}

uint8_t *mp_add_attr_u32(MpPackage *pkg, uint8_t type, uint32_t value) {
  uint8_t v[4];
  put32(v, value);
  return mp_add_attr(pkg, type, v, 4);
}

// Here null data with a positive n is refused, and the copy is a memcpy, so data must not overlap
// its place in the package.
uint8_t *mp_add_attr_fragment(MpPackage *pkg, uint16_t pack_num, uint16_t cur_pack, uint32_t total_len, uint32_t begin,
                              const void *data, int n) {
  if (n < 0 || (n > 0 && data == nullptr)) return nullptr;
  uint8_t *attr = add_fragment_head(pkg, pack_num, cur_pack, total_len, begin, n);
  if (attr != nullptr && n > 0) memcpy(attr + 16, data, n);
  return attr;
}

// The n bytes from attr + 16 already count in the package length but keep whatever the buffer
// held, so the caller must fill them before the package is used.
uint8_t *mp_reserve_attr_fragment(MpPackage *pkg, uint16_t pack_num, uint16_t cur_pack, uint32_t total_len,
                                  uint32_t begin, int n) {
  return add_fragment_head(pkg, pack_num, cur_pack, total_len, begin, n);
}

// The data is put together in a local array, address text first, port at 16 and zeros behind, so
// an address that is too long fails before any attribute is added.
uint8_t *mp_add_attr_network(MpPackage *pkg, const char *ip, uint16_t port) {
  uint8_t v[28] = {};
  if (!put_text(v, MP_MAX_IP_LEN, ip)) return nullptr;
  put16(v + 16, port);
  return mp_add_attr(pkg, MP_TYPE_NETWORK, v, sizeof v);
}

// Adds route, user, password, request and data in that order. A failure on the way returns 0 with
// a partly built package in buf, which must be started anew and not sent.
int mp_build_package_req_res_ex(uint8_t *buf, int buf_size, uint8_t module_d, uint8_t module_s, const char *dev_id,
                                const char *dev_sup_id, const char *client_id, const char *client_sup_id,
                                const char *username, const char *password, uint16_t req_type, uint16_t channel,
                                const void *param, int param_size, uint16_t user_level, MpPackage *pkg) {
  if (param_size < 0 || (param_size > 0 && param == nullptr)) return 0;
  if (!mp_build_package(buf, buf_size, MP_CODE_REQ_RES, module_d, module_s, pkg)) return 0;
  if (!add_route(pkg, dev_id, dev_sup_id, client_id, client_sup_id)) return 0;
  if (!add_user_password(pkg, username, password)) return 0;
  uint8_t req[8] = {};
  put16(req, req_type);
  put16(req + 2, channel);
  put16(req + 4, user_level);
  if (mp_add_attr(pkg, MP_TYPE_REQUEST, req, sizeof req) == nullptr) return 0;
  // The data attribute is added even when param_size is 0, so it then consists of its head alone.
  return mp_add_attr(pkg, MP_TYPE_DATA, param, param_size) != nullptr;
}

int mp_build_package_req_res(uint8_t *buf, int buf_size, uint8_t module_d, uint8_t module_s, const char *dev_id,
                             const char *dev_sup_id, const char *client_id, const char *client_sup_id,
                             const char *username, const char *password, uint16_t req_type, uint16_t channel,
                             const void *param, int param_size, MpPackage *pkg) {
  return mp_build_package_req_res_ex(buf, buf_size, module_d, module_s, dev_id, dev_sup_id, client_id, client_sup_id,
                                     username, password, req_type, channel, param, param_size, 0, pkg);
}

int mp_build_package_get_res(uint8_t *buf, int buf_size, uint8_t module_d, uint8_t module_s, MpPackage *pkg) {
  return mp_build_package(buf, buf_size, MP_CODE_GET_RES, module_d, module_s, pkg);
}

int mp_build_package_push_res(uint8_t *buf, int buf_size, uint8_t module_d, uint8_t module_s, const void *data, int len,
                              MpPackage *pkg) {
  if (len < 0 || (len > 0 && data == nullptr)) return 0;
  if (!mp_build_package(buf, buf_size, MP_CODE_PUSH_RES, module_d, module_s, pkg)) return 0;
  return mp_add_attr(pkg, MP_TYPE_DATA, data, len) != nullptr;
}

int mp_build_package_push_res_ex(uint8_t *buf, int buf_size, uint8_t module_d, uint8_t module_s, const void *data,
                                 int len, int32_t type, MpPackage *pkg) {
  if (len < 0 || (len > 0 && data == nullptr)) return 0;
  if (!mp_build_package(buf, buf_size, MP_CODE_PUSH_RES, module_d, module_s, pkg)) return 0;
  // The cast keeps the bits, so a negative type such as -1 travels as 0xFFFFFFFF.
  if (mp_add_attr_u32(pkg, MP_TYPE_INT, uint32_t(type)) == nullptr) return 0;
  return mp_add_attr(pkg, MP_TYPE_DATA, data, len) != nullptr;
}

// Works out the count and the length again from the attributes, each of which must start where the
// one before it ends. A caller can thus reserve a large last fragment, lower the length in its
// head to what was really filled, and commit: lowering it by 100 shortens the package by 100.
int mp_commit_package(MpPackage *pkg) {
  if (pkg == nullptr || pkg->head == nullptr || pkg->size < 0 || pkg->size > MP_MAX_ATTR_NUM) return 0;
  // mp_parase_package() leaves buf_size at 0; such a package is limited by its own length, so it
  // can shrink but not grow.
  int limit = pkg->buf_size > 0 ? pkg->buf_size : get16(pkg->head + 10);
  int off = MP_HEAD_LEN;
  for (int i = 0; i < pkg->size; i++) {
    if (pkg->attr[i] != pkg->head + off || limit - off < MP_ATTR_HEAD_LEN) return 0;
    int len = get16(pkg->attr[i] + 2);
    if (len < MP_ATTR_HEAD_LEN || len > limit - off) return 0;
    off += len;
  }
  pkg->head[3] = uint8_t(pkg->size);
  set_length(pkg, off);
  return 1;
}

int mp_check_attr_password(const uint8_t *attr) {
  return attr != nullptr && attr[0] == MP_TYPE_PASSWORD && get16(attr + 2) == MP_ATTR_PASSWORD_LEN ? 1 : 0;
}

// client_sup_id comes before client_id in this parameter list, the reverse of
// mp_build_package_req_res(). Both are plain strings, so the compiler does not notice a swap; the
// route is written with client_id first in either case.
int mp_build_package_send_cmd_chs(uint8_t *buf, int buf_size, uint16_t need_return, uint8_t module_d, uint8_t module_s,
                                  const char *dev_id, const char *dev_sup_id, const char *client_sup_id,
                                  const char *client_id, const char *username, const char *password,
                                  uint32_t session_id, const void *body, int body_len, MpPackage *pkg) {
  if (body_len < 0 || (body_len > 0 && body == nullptr)) return 0;
  if (!mp_build_package(buf, buf_size, MP_CODE_SEND_COMMAND_CHS, module_d, module_s, pkg)) return 0;
  if (!add_route(pkg, dev_id, dev_sup_id, client_id, client_sup_id)) return 0;
  if (!add_user_password(pkg, username, password)) return 0;
  uint8_t cmd[4] = {};
  put16(cmd, need_return);
  if (mp_add_attr(pkg, MP_TYPE_COMMAND, cmd, sizeof cmd) == nullptr) return 0;
  if (mp_add_attr_u32(pkg, MP_TYPE_SESSION_ID, session_id) == nullptr) return 0;
  return mp_add_attr(pkg, MP_TYPE_DATA, body, body_len) != nullptr;
}

int mp_build_package_broadcast_data_ex(uint8_t *buf, int buf_size, uint8_t module_s, int32_t type, const void *data,
                                       int len, uint8_t code, MpPackage *pkg) {
  if (len < 0 || (len > 0 && data == nullptr)) return 0;
  if (!mp_build_package(buf, buf_size, code, 0, module_s, pkg)) return 0;
  if (mp_add_attr_u32(pkg, MP_TYPE_INT, uint32_t(type)) == nullptr) return 0;
  return mp_add_attr(pkg, MP_TYPE_DATA, data, len) != nullptr;
}

int mp_build_package_broadcast_data(uint8_t *buf, int buf_size, uint8_t module_s, int32_t type, const void *data,
                                    int len, MpPackage *pkg) {
  return mp_build_package_broadcast_data_ex(buf, buf_size, module_s, type, data, len, MP_CODE_BROADCAST_DATA, pkg);
}

int mp_build_package_client_talk(uint8_t *buf, int buf_size, const char *remote_client_id, const void *record, int size,
                                 MpPackage *pkg) {
  if (remote_client_id == nullptr || size < 0 || (size > 0 && record == nullptr)) return 0;
  if (!mp_build_package(buf, buf_size, MP_CODE_CLIENT_TALK, 0, 0, pkg)) return 0;
  // The user attribute carries the id of the receiving client here.
  uint8_t *to = mp_add_attr(pkg, MP_TYPE_USER, nullptr, MP_MAX_DEVID_LEN);
  if (to == nullptr || !put_text(to + 4, MP_MAX_DEVID_LEN, remote_client_id)) return 0;
  return mp_add_attr(pkg, MP_TYPE_DATA, record, size) != nullptr;
}

// Returns the offset of the first whole package, or else the offset from which bytes must be kept
// for the next call. Since 0 can mean either, the caller has to look at pkg->head, which is null
// when no package was found. With 3 stray bytes before a package of 40 it returns 3, and the next
// search starts at 43.
int mp_parase_package(uint8_t *bytes, int count, MpPackage *pkg) {
  if (pkg == nullptr) return 0;
  memset(pkg, 0, sizeof *pkg);
  if (bytes == nullptr || count <= 0) return 0;
  int pos = 0;
  while (pos < count) {
    // A first magic byte at the very end of the data passes this test, so it is kept as a possible
    // start and not skipped.
    if (bytes[pos] != kMagic0 || (pos + 1 < count && bytes[pos + 1] != kMagic1)) {
      pos++;
      continue;
    }
    if (count - pos < MP_HEAD_LEN) return pos;
    uint8_t *head = bytes + pos;
    int total = get16(head + 10);
    int nattr = head[3];
    if (head[2] != kVersion || total < MP_HEAD_LEN || nattr > MP_MAX_ATTR_NUM) {
      pos++;  // not a head after all: resynchronise on the next magic
      continue;
    }
    // The head is complete but its package is not: the caller must come back with more bytes from
    // pos on. total can be as large as 65535, so the receiving buffer has to have room for that
    // much.
    if (count - pos < total) return pos;
    // Filled locally and copied at the end, so *pkg stays zeroed when an attribute turns out to be
    // malformed.
    MpPackage p = {};
    p.head = head;
    int off = MP_HEAD_LEN;
    bool ok = true;
    for (int i = 0; i < nattr; i++) {
      if (total - off < MP_ATTR_HEAD_LEN) {
        ok = false;
        break;
      }
      int len = get16(head + off + 2);
      // A length shorter than the attribute head would make the next attribute overlap this one; a
      // longer one than is left would reach past the package.
      if (len < MP_ATTR_HEAD_LEN || len > total - off) {
        ok = false;
        break;
      }
      p.attr[p.size++] = head + off;
      off += len;
    }
    if (!ok || off != total) {
      pos += total;  // a well-framed but malformed package is dropped whole
      continue;
    }
    *pkg = p;
    return pos;
  }
  return pos;
}

// The head holds a code of 0 to 255, so -1 for a missing package cannot be mistaken for one.
int mp_get_code(const MpPackage *pkg) {
  return pkg && pkg->head ? pkg->head[5] : -1;
}
int mp_get_sub_code(const MpPackage *pkg) {
  return pkg && pkg->head ? pkg->head[4] : -1;
}
void mp_set_code(MpPackage *pkg, uint8_t code) {
  if (pkg && pkg->head) pkg->head[5] = code;
}
int mp_get_module_s(const MpPackage *pkg) {
  return pkg && pkg->head ? pkg->head[6] : -1;
}
int mp_get_module_d(const MpPackage *pkg) {
  return pkg && pkg->head ? pkg->head[7] : -1;
}
int mp_get_length(const MpPackage *pkg) {
  return pkg && pkg->head ? get16(pkg->head + 10) : 0;
}

int mp_attr_type(const uint8_t *attr) {
  return attr ? attr[0] : -1;
}
// The attribute readers see no package bounds and rely on the length in the attribute, so the
// pointer should come from a built or parsed MpPackage.
int mp_attr_len(const uint8_t *attr) {
  return attr ? get16(attr + 2) : 0;
}
uint8_t *mp_attr_data(uint8_t *attr) {
  return attr ? attr + 4 : nullptr;
}
int mp_attr_data_len(const uint8_t *attr) {
  return attr ? get16(attr + 2) - 4 : 0;
}

// Checks the length but not the type, which is left to the caller. A longer attribute is accepted
// and its first four data bytes are read.
int mp_attr_get_u32(const uint8_t *attr, uint32_t *value) {
  if (attr == nullptr || value == nullptr || get16(attr + 2) < 8) return 0;
  *value = get32(attr + 4);
  return 1;
}

// Any output pointer may be null when its value is not wanted. data leads into the attribute
// itself, so it lasts no longer than the package buffer.
int mp_attr_get_fragment(uint8_t *attr, uint16_t *pack_num, uint16_t *cur_pack, uint32_t *total_len, uint32_t *begin,
                         uint8_t **data, int *n) {
  if (attr == nullptr || attr[0] != MP_TYPE_FRAGMENT || get16(attr + 2) < MP_ATTR_FRAGMENT_HEAD_LEN) return 0;
  if (pack_num) *pack_num = get16(attr + 4);
  if (cur_pack) *cur_pack = get16(attr + 6);
  if (total_len) *total_len = get32(attr + 8);
  if (begin) *begin = get32(attr + 12);
  if (data) *data = attr + 16;
  if (n) *n = get16(attr + 2) - MP_ATTR_FRAGMENT_HEAD_LEN;
  return 1;
}

int mp_attr_get_text(const uint8_t *attr, int index, char *out, int out_size) {
  if (attr == nullptr || out == nullptr || out_size <= 0 || index < 0 || index > 3) return 0;
  int off = 4 + index * MP_MAX_DEVID_LEN;
  // The whole slot must lie inside the attribute. A user attribute has one slot, so index 0 works
  // on it and index 1 is refused.
  if (get16(attr + 2) < off + MP_MAX_DEVID_LEN) return 0;
  const uint8_t *f = attr + off;
  int n = 0;
  while (n < MP_MAX_DEVID_LEN && f[n] != 0) n++;
  // A text that does not fit is refused, not cut, and out is left untouched: 10 characters need an
  // out_size of 11.
  if (n >= out_size) return 0;
  memcpy(out, f, n);
  out[n] = 0;
  return 1;
}

void mp_password_key(const char *password, uint8_t key[MP_PASSWORD_KEY_LEN]) {
  memset(key, 0, MP_PASSWORD_KEY_LEN);
  if (password == nullptr || password[0] == 0) return;
  unsigned int n = 0;
  // SHA-256 writes 32 bytes, so MP_PASSWORD_KEY_LEN must not be smaller. The terminating zero of
  // the password is not hashed.
  EVP_Digest(password, strlen(password), key, &n, EVP_sha256(), nullptr);
}

void mp_password_proof(const uint8_t nonce[MS_NONCE_LEN], const uint8_t key[MP_PASSWORD_KEY_LEN],
                       uint8_t proof[MP_PASSWORD_KEY_LEN]) {
  bool zero = true;
  for (int i = 0; i < MP_PASSWORD_KEY_LEN; i++) zero = zero && key[i] == 0;
  // proof is cleared before key is copied below, so the two must not be the same array.
  memset(proof, 0, MP_PASSWORD_KEY_LEN);
  if (zero) return;
  uint8_t in[MS_NONCE_LEN + MP_PASSWORD_KEY_LEN];
  // The nonce comes first and the key second; a peer that checks the proof must hash them in this
  // order to get the same 32 bytes.
  memcpy(in, nonce, MS_NONCE_LEN);
  memcpy(in + MS_NONCE_LEN, key, MP_PASSWORD_KEY_LEN);
  unsigned int n = 0;
  EVP_Digest(in, sizeof in, proof, &n, EVP_sha256(), nullptr);
}

}  // extern "C"
