/*
 * Plays the receiving side of uploads on the links of a PlatformSim. A hook recognises three
 * request types, records the link and answers it; a peer object per link then passes the client's
 * confirmation, pushes and close on to the shared Impl. A confirmation marks the link accepted
 * and, unless switched off, sends a first data package. Test-side calls change the settings, send
 * further packages or copy out the records. One mutex guards settings and links, and it is
 * released before anything is sent.
 */
#include "sim_upload.h"

#include <string.h>

#include <map>
#include <mutex>

#include "sim_packages.h"
#include "zovmedia.h"

namespace zovsim {

namespace {

constexpr uint8_t kClient = 130;

// Low byte first whatever the host's order: 1000 is stored as e8 03 and six zeros.
void put_u64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// State shared by the UploadSim and the peers of its links; the peers hold it by shared_ptr, so it
// stays valid for them after the UploadSim is gone. mu guards everything here but sim, which is
// set once before the hook is installed.
struct UploadSim::Impl {
  PlatformSim *sim = nullptr;
  mutable std::mutex mu;
  std::map<int, UploadLink> links;
  int order = 0;
  int refusals = 0;
  uint32_t refusal_code = 0;
  Answer answer = Answer::accept;
  std::string answer_text = "server-name.dat";
  uint64_t server_count = 0;
  std::function<uint64_t(int conn)> count_answer;
  bool auto_data = true;

  bool send(int conn, const MpPackage &p) { return sim->send_to(conn, package_bytes(p)); }

  bool refusal(int conn, uint32_t code) { return sim->send_to(conn, refusal_package(code)); }

  // Takes a snapshot of the settings under the lock and acts on it afterwards, because count_fn
  // may wait for other links, whose pushes need the same mutex.
  void answer_request(int conn, int req_type) {
    Answer a;
    uint32_t code = 0;
    std::string text;
    uint64_t count;
    std::function<uint64_t(int conn)> count_fn;
    {
      std::lock_guard<std::mutex> g(mu);
      a = answer;
      // Counted refusals come before the set answer, even a silent one. After refuse_next(2, code)
      // two requests are refused and the third gets the answer in force.
      if (refusals > 0) {
        refusals--;
        a = Answer::refuse;
      }
      code = refusal_code;
      text = answer_text;
      count = server_count;
      count_fn = count_answer;
    }
    if (a == Answer::silent) return;
    // Only an accepted 0x8006 request asks count_fn; the result replaces server_count in this one
    // answer.
    if (count_fn && req_type == 0x8006 && a == Answer::accept) count = count_fn(conn);
    if (a == Answer::refuse) {
      refusal(conn, code);
      return;
    }
    send_answer(conn, req_type, text, count);
  }

  // The attributes depend on the request type: 0x8005 gets the text with its zero, 0x8006 an empty
  // text and a 12-byte block with the count at offset 4, any other type a single zero integer.
  bool send_answer(int conn, int req_type, const std::string &text, uint64_t count) {
    std::vector<uint8_t> buf(1024);
    MpPackage out;
    mp_build_package(buf.data(), int(buf.size()), MP_CODE_GET_RES, kClient, 0, &out);
    if (req_type == 0x8005) {
      mp_add_attr(&out, MP_TYPE_DATA, text.c_str(), int(text.size()) + 1);
    } else if (req_type == 0x8006) {
      mp_add_attr(&out, MP_TYPE_DATA, "", 1);
      uint8_t size[12] = {};
      put_u64(size + 4, count);
      mp_add_attr(&out, MP_TYPE_DATA, size, sizeof size);
    } else {
      mp_add_attr_u32(&out, MP_TYPE_INT, 0);
    }
    return send(conn, out);
  }

  // Copies the switch and the count under the lock and sends after releasing it. The count is
  // server_count, even when count_answer supplied the one in the answer.
  void on_accepted(int conn, int req_type) {
    bool on;
    uint64_t count;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = links.find(conn);
      if (it != links.end()) it->second.accepted = true;
      on = auto_data;
      count = server_count;
    }
    if (on) send_first_data(conn, req_type, count);
  }

  // For 0x8016 neither branch applies, and the package goes out without attributes.
  bool send_first_data(int conn, int req_type, uint64_t count) {
    uint8_t buf[128];
    MpPackage out;
    mp_build_package(buf, sizeof buf, MP_CODE_SEND_RES, kClient, 0, &out);
    if (req_type == 0x8005) {
      mp_add_attr(&out, MP_TYPE_DATA, "", 1);
      mp_add_attr_u32(&out, MP_TYPE_SESSION_ID, 0);
    } else if (req_type == 0x8006) {
      mp_add_attr(&out, MP_TYPE_DATA, "", 1);
      uint8_t size[12] = {};
      put_u64(size + 4, count);
      mp_add_attr(&out, MP_TYPE_DATA, size, sizeof size);
    }
    return send(conn, out);
  }

  // The request type of a link, 0 for none.
  int req_type_of(int conn) const {
    std::lock_guard<std::mutex> g(mu);
    auto it = links.find(conn);
    return it == links.end() ? 0 : it->second.req_type;
  }

  void on_push(int conn, MpPackage &pkg) {
    std::lock_guard<std::mutex> g(mu);
    auto it = links.find(conn);
    if (it == links.end()) return;
    // A push without data is still recorded, as a size of 0, so push_sizes has one entry for each
    // push on the link.
    size_t n = pkg.size > 0 ? size_t(mp_attr_data_len(pkg.attr[0])) : 0;
    if (n > 0) it->second.received.append(reinterpret_cast<char *>(mp_attr_data(pkg.attr[0])), n);
    it->second.received_size = it->second.received.size();
    it->second.push_sizes.push_back(n);
  }

  void on_close(int conn) {
    std::lock_guard<std::mutex> g(mu);
    auto it = links.find(conn);
    if (it != links.end()) it->second.closed = true;
  }
};

namespace {

class UploadPeer : public SimLinkPeer {
 public:
  UploadPeer(std::shared_ptr<UploadSim::Impl> impl, int req_type) : impl_(std::move(impl)), req_type_(req_type) {}
  void on_package(int conn, MpPackage &pkg) override {
    switch (mp_get_code(&pkg)) {
      case MP_CODE_GET_RES:
        impl_->on_accepted(conn, req_type_);
        break;
      case MP_CODE_PUSH_RES:
        impl_->on_push(conn, pkg);
        break;
      default:
        break;
    }
  }
  void on_close(int conn) override { impl_->on_close(conn); }

 private:
  std::shared_ptr<UploadSim::Impl> impl_;
  int req_type_;
};

}  // namespace

UploadSim::UploadSim(PlatformSim &sim) : sim_(sim), impl_(std::make_shared<Impl>()) {
  impl_->sim = &sim;
  // The hook stays with the simulator, so it holds only a weak reference; once Impl is gone it
  // returns null and takes no more requests.
  std::weak_ptr<Impl> weak = impl_;
  sim.add_request_hook([weak](int conn, MpPackage &req) -> std::shared_ptr<SimLinkPeer> {
    std::shared_ptr<Impl> impl = weak.lock();
    // Attributes 3 and 4 are both read below, hence at least five. The first four bytes of
    // attribute 3 are type and channel, low byte first: 06 80 02 00 is type 0x8006 on channel 2.
    if (!impl || req.size < 5 || mp_attr_data_len(req.attr[3]) < 4) return nullptr;
    const uint8_t *r = mp_attr_data(req.attr[3]);
    int type = r[0] | r[1] << 8;
    if (type != 0x8005 && type != 0x8006 && type != 0x8016) return nullptr;
    UploadLink l;
    l.conn = conn;
    l.req_type = type;
    l.channel = r[2] | r[3] << 8;
    l.module_d = mp_get_module_d(&req);
    l.request = package_bytes(req);
    l.param.assign(mp_attr_data(req.attr[4]), mp_attr_data(req.attr[4]) + mp_attr_data_len(req.attr[4]));
    for (int i = 5; i < req.size; i++) l.attrs.emplace_back(req.attr[i], req.attr[i] + mp_attr_len(req.attr[i]));
    {
      std::lock_guard<std::mutex> g(impl->mu);
      // The link has to be in the table before answer_request runs, since count_fn may look it up
      // and the client's confirmation is marked there.
      impl->links[conn] = l;
    }
    auto peer = std::make_shared<UploadPeer>(impl, type);
    impl->answer_request(conn, type);
    return peer;
  });
}

UploadSim::~UploadSim() = default;

// A new call replaces what is left of the previous one. The code also serves the refusals of
// Answer::refuse.
void UploadSim::refuse_next(int n, uint32_t code) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->refusals = n;
  impl_->refusal_code = code;
}
void UploadSim::set_answer(Answer a) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->answer = a;
}
void UploadSim::set_answer_text(const std::string &text) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->answer_text = text;
}
void UploadSim::set_server_count(uint64_t n) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->server_count = n;
}
void UploadSim::set_count_answer(std::function<uint64_t(int conn)> fn) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->count_answer = std::move(fn);
}
void UploadSim::set_auto_data(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->auto_data = on;
}

// Sends the accepting answer whatever set_answer or refuse_next say, with the count from
// server_count and not from count_answer. An unknown link has type 0 and gives false.
bool UploadSim::send_answer(int conn) {
  int type = impl_->req_type_of(conn);
  std::string text;
  uint64_t count;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    text = impl_->answer_text;
    count = impl_->server_count;
  }
  return type != 0 && impl_->send_answer(conn, type, text, count);
}

bool UploadSim::send_first_data(int conn) {
  int type = impl_->req_type_of(conn);
  uint64_t count;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    count = impl_->server_count;
  }
  return type != 0 && impl_->send_first_data(conn, type, count);
}

bool UploadSim::send_record_data(int conn, const std::string &json, uint32_t pos, int speed, uint64_t count,
                                 bool with_count) {
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  MpPackage out;
  mp_build_package(buf.data(), int(buf.size()), MP_CODE_SEND_RES, kClient, 0, &out);
  mp_add_attr(&out, MP_TYPE_DATA, json.c_str(), int(json.size()) + 1);
  mp_add_attr_u32(&out, MP_TYPE_SESSION_ID, pos);
  // With pos 50, speed 2 and count 1000 the attributes are the text, 50, 2 and eight count bytes;
  // a negative speed ends the package after pos.
  if (speed >= 0) {
    mp_add_attr_u32(&out, MP_TYPE_SESSION_ID, uint32_t(speed));
    uint8_t c[8];
    put_u64(c, count);
    if (with_count) mp_add_attr(&out, MP_TYPE_DATA, c, sizeof c);
  }
  return impl_->send(conn, out);
}

bool UploadSim::send_count(int conn, uint64_t count) {
  uint8_t buf[128];
  MpPackage out;
  mp_build_package(buf, sizeof buf, MP_CODE_SEND_RES, kClient, 0, &out);
  mp_add_attr(&out, MP_TYPE_DATA, "", 1);
  uint8_t size[12] = {};
  put_u64(size + 4, count);
  mp_add_attr(&out, MP_TYPE_DATA, size, sizeof size);
  return impl_->send(conn, out);
}

bool UploadSim::send_result(int conn, const std::string &text) {
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  MpPackage out;
  mp_build_package(buf.data(), int(buf.size()), MP_CODE_SEND_RES, kClient, 0, &out);
  mp_add_attr(&out, MP_TYPE_DATA, text.c_str(), int(text.size()) + 1);
  return impl_->send(conn, out);
}

bool UploadSim::send_refusal(int conn, uint32_t code) {
  return impl_->refusal(conn, code);
}

void UploadSim::drop(int conn) {
  sim_.close_link(conn);
}

std::vector<UploadLink> UploadSim::links() const {
  return links_copy(impl_->mu, impl_->links);
}

// Copies field by field so that the mutex is not held while a large received string is copied,
// which would hold up on_push.
std::vector<UploadLink> UploadSim::brief_links() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<UploadLink> out;
  for (auto &e : impl_->links) {
    UploadLink l;
    l.conn = e.second.conn;
    l.req_type = e.second.req_type;
    l.channel = e.second.channel;
    l.module_d = e.second.module_d;
    l.request = e.second.request;
    l.param = e.second.param;
    l.attrs = e.second.attrs;
    l.accepted = e.second.accepted;
    l.closed = e.second.closed;
    l.received_size = e.second.received_size;
    out.push_back(std::move(l));
  }
  return out;
}

UploadLink UploadSim::link(int conn) const {
  return link_copy(impl_->mu, impl_->links, conn);
}

std::string UploadSim::received(int conn, size_t from) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->links.find(conn);
  // The bound is tested first because substr throws when the start lies past the end.
  if (it == impl_->links.end() || from >= it->second.received.size()) return "";
  return it->second.received.substr(from);
}

int UploadSim::link_count() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return int(impl_->links.size());
}

// The map runs in ascending connection number, so the match that remains is the one with the
// highest number.
UploadLink UploadSim::last(int req_type) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  UploadLink out;
  for (auto &e : impl_->links)
    if (e.second.req_type == req_type) out = e.second;
  return out;
}

}  // namespace zovsim
