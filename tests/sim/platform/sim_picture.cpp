/*
 * Plays the sending side of a picture stream. A request hook records each matching request and
 * answers it according to the mode; the test then pushes data on that link with send_set, which
 * sends a head, the pieces and an end through send_typed. The static functions build the bytes of
 * single elements, which a test can join into a set. Numbers are written low byte first
 * throughout. The hook and the PictureSim share a State whose mutex guards the mode, the requests
 * and the closed flag.
 */
#include "sim_picture.h"

#include <string.h>

#include <mutex>

namespace zovsim {

namespace {

std::vector<uint8_t> bytes_of(const MpPackage &p) {
  return std::vector<uint8_t>(p.head, p.head + mp_get_length(&p));
}

void put32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(char(v >> (8 * i)));
}

// Makes 12 bytes from six consecutive 16-bit numbers, so that each field differs: a first value of
// 2 gives 2 to 7.
std::string info12(uint16_t first) {
  std::string s;
  for (int i = 0; i < 6; i++) {
    uint16_t v = uint16_t(first + i);
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
  }
  return s;
}

}  // namespace

struct PictureSim::State {
  // Not owned; the simulator has to be alive whenever something is sent.
  PlatformSim *sim = nullptr;
  mutable std::mutex mu;
  bool closed = false;
  Mode mode = Mode::accept;
  std::vector<PictureRequest> reqs;
};

// Ignores what the client sends after its request, as the test decides what goes out on the link.
class PictureLink : public SimLinkPeer {
 public:
  void on_package(int, MpPackage &) override {}
};

PictureSim::PictureSim(PlatformSim &sim) : st_(std::make_shared<State>()) {
  st_->sim = &sim;
  // The hook stays with the simulator, so it holds the state weakly and turns requests down once
  // the state is gone. The closed flag covers a hook that had already locked the pointer when the
  // destructor ran.
  std::weak_ptr<State> weak = st_;
  sim.add_request_hook([weak](int conn, MpPackage &req) -> std::shared_ptr<SimLinkPeer> {
    std::shared_ptr<State> st = weak.lock();
    if (!st || req.size < 5 || mp_attr_type(req.attr[3]) != MP_TYPE_REQUEST || mp_attr_data_len(req.attr[3]) < 4)
      return nullptr;
    const uint8_t *rq = mp_attr_data(req.attr[3]);
    if ((rq[0] | rq[1] << 8) != 8) return nullptr;
    PictureRequest r;
    r.conn = conn;
    r.module_d = mp_get_module_d(&req);
    char t[MP_MAX_DEVID_LEN] = {};
    mp_attr_get_text(req.attr[0], 0, t, sizeof t);
    r.dev_id = t;
    mp_attr_get_text(req.attr[0], 1, t, sizeof t);
    r.dev_sup_id = t;
    mp_attr_get_text(req.attr[1], 0, t, sizeof t);
    r.username = t;
    r.channel = uint16_t(rq[2] | rq[3] << 8);
    for (int i = 5; i < req.size; i++) {
      // The address attribute is optional: 16 bytes of text, then the port in bytes 16 and 17,
      // hence the minimum of 18. If several match, the last one counts.
      if (mp_attr_type(req.attr[i]) != MP_TYPE_NETWORK || mp_attr_data_len(req.attr[i]) < 18) continue;
      const uint8_t *n = mp_attr_data(req.attr[i]);
      r.net_ip.assign(reinterpret_cast<const char *>(n), strnlen(reinterpret_cast<const char *>(n), 16));
      r.net_port = uint16_t(n[16] | n[17] << 8);
    }
    Mode mode;
    {
      std::lock_guard<std::mutex> g(st->mu);
      if (st->closed) return nullptr;
      // Recorded before the answer is sent, so a client that has its answer can already be found
      // in requests(). The lock is released before sending.
      st->reqs.push_back(r);
      mode = st->mode;
    }
    uint8_t buf[128];
    MpPackage out;
    if (mode == Mode::accept) {
      mp_build_package(buf, sizeof buf, MP_CODE_GET_RES, 130, 1, &out);
      mp_add_attr_u32(&out, MP_TYPE_INT, 0);
      st->sim->send_to(conn, bytes_of(out));
    } else if (mode == Mode::refuse) {
      static const char text[] = "refused";
      mp_build_package(buf, sizeof buf, MP_CODE_REFUSE_RES, 130, 1, &out);
      mp_add_attr_u32(&out, MP_TYPE_INT, 21);
      mp_add_attr(&out, MP_TYPE_DATA, text, sizeof text);
      st->sim->send_to(conn, bytes_of(out));
    }
    // Silent mode also takes the link; it merely sends nothing.
    return std::make_shared<PictureLink>();
  });
}

PictureSim::~PictureSim() {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->closed = true;
}

void PictureSim::set_mode(Mode m) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->mode = m;
}

std::vector<PictureRequest> PictureSim::requests() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->reqs;
}

bool PictureSim::send_typed(int conn, uint16_t data_type, const std::string &payload) {
  // One buffer per thread keeps a full-size package off the stack and lets threads send at the
  // same time. bytes_of copies the result out before the next use.
  static thread_local uint8_t buf[MP_MAX_PACKAGE_LEN];
  MpPackage out;
  mp_build_package(buf, sizeof buf, MP_CODE_SEND_RES, 130, 1, &out);
  mp_add_attr(&out, MP_TYPE_DATA, payload.data(), int(payload.size()));
  uint8_t t[2] = {uint8_t(data_type), uint8_t(data_type >> 8)};
  mp_add_attr(&out, MP_TYPE_INT, t, 2);
  return st_->sim->send_to(conn, bytes_of(out));
}

bool PictureSim::send_set(int conn, uint32_t type, const std::string &set, int32_t pic_count, size_t piece,
                          int32_t len_override) {
  std::string head;
  put32(head, type);
  put32(head, uint32_t(len_override != -1 ? len_override : int32_t(set.size())));
  put32(head, uint32_t(pic_count));
  if (!send_typed(conn, 1, head)) return false;
  // A set of 2500 bytes with piece 1000 goes out as 1000, 1000 and 500; an empty set is just head
  // and end. piece must be above 0, or the loop would not advance.
  for (size_t at = 0; at < set.size(); at += piece)
    if (!send_typed(conn, 2, set.substr(at, piece))) return false;
  return send_typed(conn, 3, "");
}

std::string PictureSim::full_picture(const std::string &pic, uint16_t info0) {
  std::string s;
  put32(s, 0);
  // The length counts the 24 bytes ahead of the picture too: three 32-bit values and the 12 info
  // bytes.
  put32(s, uint32_t(24 + pic.size()));
  s += info12(info0);
  put32(s, uint32_t(pic.size()));
  return s + pic;
}

std::string PictureSim::face(const std::string &pic, const std::string &text, uint32_t kind) {
  std::string s;
  put32(s, kind);
  // Four 32-bit values make the 16 bytes of header, then picture and text follow.
  put32(s, uint32_t(16 + pic.size() + text.size()));
  put32(s, uint32_t(pic.size()));
  put32(s, uint32_t(text.size()));
  return s + pic + text;
}

std::string PictureSim::vca_info(const std::string &text) {
  std::string s;
  put32(s, 7);
  // At least 21 bytes: the element's length must pass 20.
  size_t len = std::max<size_t>(12 + text.size(), 21);
  put32(s, uint32_t(len));
  put32(s, uint32_t(text.size()));
  s += text;
  // Zeros fill up to the stated length: a text of 5 bytes gives 12 + 5 = 17, padded to 21, while
  // the text length field still says 5.
  s.resize(len, '\0');
  return s;
}

std::string PictureSim::vca_picture(const std::string &pic, uint16_t info0) {
  std::string s;
  put32(s, 1);
  put32(s, uint32_t(24 + pic.size()));
  // Here the picture size comes before the info bytes, the reverse of full_picture, though the
  // header is again 24 bytes.
  put32(s, uint32_t(pic.size()));
  s += info12(info0);
  return s + pic;
}

std::string PictureSim::its_snapshot_record(char fill) {
  std::string s;
  put32(s, 6);
  return s + std::string(1268, fill);
}

std::string PictureSim::its_picture(uint32_t kind, const std::string &pic) {
  std::string s;
  put32(s, kind);
  // This element has no total length, so a reader must work it out as 20 bytes plus the picture
  // size. The info numbers follow the kind: kind 2 gives 20 to 25.
  s += info12(uint16_t(kind * 10));
  put32(s, uint32_t(pic.size()));
  return s + pic;
}

}  // namespace zovsim
