/*
 * Plays the platform's download server on links that PlatformSim passes to it. The constructor
 * registers a request hook that claims download requests, records each link, sends the configured
 * answer and returns a peer. That peer feeds later packages to the shared Impl, which counts
 * accept answers and passes commands to the responder. The send functions let a test push packages
 * on a link at a moment of its choosing. The PlatformSim must outlive this object, which keeps a
 * reference to it.
 */
#include "sim_download.h"

#include <string.h>

#include <map>
#include <mutex>

#include "sim_packages.h"
#include "zovmedia.h"

namespace zovsim {

namespace {

constexpr uint8_t kClient = 130;
constexpr int kReqDownload = 0x8002;

// Reads little-endian: 78 56 34 12 gives 0x12345678. Widening each byte before the shift keeps the
// top one from overflowing a signed int.
uint32_t get_u32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

DownloadRecord parse_download_record(const std::vector<uint8_t> &param) {
  DownloadRecord r;
  // One check covers all the reads below, as the name field at 40 with its 260 bytes ends exactly
  // at 300. A shorter record returns the defaults.
  if (param.size() < 300) return r;
  r.size = get_u32(param.data() + 24);
  r.filetype = uint16_t(param[36] | param[37] << 8);
  r.down_type = uint16_t(param[38] | param[39] << 8);
  r.filename = text_field(param.data() + 40, 260);
  return r;
}

// mu guards the links and the three settings; sim is set once, before the hook is registered.
// Packages are sent without holding mu.
struct DownloadSim::Impl {
  PlatformSim *sim = nullptr;
  mutable std::mutex mu;
  std::map<int, DownloadLink> links;
  Answer answer = Answer::accept;
  DownloadAccept accept;
  Responder responder;

  bool send(int conn, const MpPackage &p) { return sim->send_to(conn, package_bytes(p)); }

  bool refusal(int conn, uint32_t code) { return sim->send_to(conn, refusal_package(code)); }

  bool accept_with(int conn, const DownloadAccept &a) {
    std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
    MpPackage out;
    mp_build_package(buf.data(), int(buf.size()), MP_CODE_GET_RES, kClient, 0, &out);
    // The vector starts zeroed, so the four bytes before the head are 0; a 10-byte head makes a
    // 14-byte attribute.
    std::vector<uint8_t> d(4 + a.head.size());
    memcpy(d.data() + 4, a.head.data(), a.head.size());
    // A head too large for the package ends here with false, and nothing is sent.
    if (mp_add_attr(&out, MP_TYPE_DATA, d.data(), int(d.size())) == nullptr) return false;
    mp_add_attr_u32(&out, MP_TYPE_SESSION_ID, a.session);
    return send(conn, out);
  }

  void reply(int conn, const SimCommand &cmd, const std::string &text) {
    sim->send_to(conn, command_reply_package(uint8_t(cmd.module_d), cmd.session, text));
  }

  void on_command(int conn, MpPackage &pkg) {
    SimCommand cmd;
    if (!read_command(conn, pkg, &cmd)) return;
    Responder r;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = links.find(conn);
      // A command on an unrecorded link is still answered, just not logged.
      if (it != links.end()) it->second.commands.push_back(cmd);
      // Calling a copy after the lock is released lets the responder use DownloadSim methods that
      // lock mu themselves.
      r = responder;
    }
    SimAnswer a = r ? r(cmd)
                    : SimAnswer::reply_with(
                          "<?xml version=\"1.0\"?><command_return name=\"download_control\" "
                          "result=\"ok\"><value>0</value></command_return>");
    // A drop is carried out whatever the session, before the session check below.
    if (a.kind == SimAnswer::Kind::drop) {
      sim->close_link(conn);
      return;
    }
    // Session 0 gets no reply, even when the responder returned one.
    if (a.kind == SimAnswer::Kind::reply && cmd.session != 0) reply(conn, cmd, a.text);
  }

  void on_package(int conn, MpPackage &pkg) {
    int code = mp_get_code(&pkg);
    if (code == MP_CODE_SEND_COMMAND_CHS) {
      on_command(conn, pkg);
      return;
    }
    if (code != MP_CODE_GET_RES) return;
    std::lock_guard<std::mutex> g(mu);
    auto it = links.find(conn);
    if (it != links.end()) it->second.answers++;
  }
};

namespace {

// Its strong reference keeps Impl alive for a link that is still open after the DownloadSim is
// gone.
class DownloadPeer : public SimLinkPeer {
 public:
  explicit DownloadPeer(std::shared_ptr<DownloadSim::Impl> impl) : impl_(std::move(impl)) {}
  void on_package(int conn, MpPackage &pkg) override { impl_->on_package(conn, pkg); }

 private:
  std::shared_ptr<DownloadSim::Impl> impl_;
};

}  // namespace

DownloadSim::DownloadSim(PlatformSim &sim) : sim_(sim), impl_(std::make_shared<Impl>()) {
  impl_->sim = &sim;
  // The hook stays registered after this object is destroyed. With a weak pointer it then finds
  // nothing and declines requests, instead of keeping the state alive.
  std::weak_ptr<Impl> weak = impl_;
  sim.add_request_hook([weak](int conn, MpPackage &req) -> std::shared_ptr<SimLinkPeer> {
    std::shared_ptr<Impl> impl = weak.lock();
    SimRequest q;
    // q.req_type means something only after read_request() has succeeded, so the order of these
    // tests matters.
    if (!impl || !read_request(req, &q) || q.req_type != kReqDownload) return nullptr;
    DownloadLink l;
    l.conn = conn;
    l.req_type = q.req_type;
    l.channel = q.channel;
    l.module_d = mp_get_module_d(&req);
    l.dev_id = q.dev_id;
    l.dev_sup_id = q.dev_sup_id;
    l.param = std::move(q.param);
    l.attrs = std::move(q.attrs);
    Answer ans;
    DownloadAccept acc;
    {
      std::lock_guard<std::mutex> g(impl->mu);
      // Stored before any answer goes out, so that the client's reaction finds its record. A new
      // request on the same conn replaces the old record.
      impl->links[conn] = std::move(l);
      ans = impl->answer;
      acc = impl->accept;
    }
    auto peer = std::make_shared<DownloadPeer>(impl);
    if (ans == Answer::accept) impl->accept_with(conn, acc);
    // A silent answer sends nothing but still returns the peer, so a test can call send_accept()
    // later.
    if (ans == Answer::refuse) impl->refusal(conn, 7);
    return peer;
  });
}

DownloadSim::~DownloadSim() = default;

// Affects later requests only; links already answered are left as they are.
void DownloadSim::set_answer(Answer a) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->answer = a;
}
void DownloadSim::set_accept(const DownloadAccept &a) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->accept = a;
}
void DownloadSim::set_responder(Responder r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->responder = std::move(r);
}

// Sends this accept once and leaves the one stored by set_accept() unchanged.
bool DownloadSim::send_accept(int conn, const DownloadAccept &a) {
  return impl_->accept_with(conn, a);
}

bool DownloadSim::send_data(int conn, const std::string &payload, uint32_t progress, int64_t error) {
  // Reused between calls to avoid an allocation per data package, with one buffer per thread so
  // that concurrent senders do not overwrite each other.
  thread_local std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  MpPackage out;
  mp_build_package(buf.data(), int(buf.size()), MP_CODE_SEND_RES, kClient, 0, &out);
  if (mp_add_attr(&out, MP_TYPE_DATA, payload.data(), int(payload.size())) == nullptr) return false;
  mp_add_attr_u32(&out, MP_TYPE_SESSION_ID, progress);
  // The 64-bit parameter leaves room for -1 as "none" beside every 32-bit code; an error of 0 is
  // therefore sent.
  if (error >= 0) mp_add_attr_u32(&out, MP_TYPE_INT, uint32_t(error));
  return impl_->sim->send_to(conn, out.head, size_t(mp_get_length(&out)));
}

bool DownloadSim::send_package(int conn, uint8_t code, const std::vector<std::string> &attrs) {
  std::vector<uint8_t> bytes = attrs_package(code, attrs);
  // An empty result from attrs_package() is reported as failure rather than sent.
  return !bytes.empty() && sim_.send_to(conn, bytes);
}

bool DownloadSim::send_refusal(int conn, uint32_t code) {
  return impl_->refusal(conn, code);
}

void DownloadSim::drop(int conn) {
  sim_.close_link(conn);
}

std::vector<DownloadLink> DownloadSim::links() const {
  return links_copy(impl_->mu, impl_->links);
}

// Records are not removed when a link closes, so this counts the links seen, not those still open.
int DownloadSim::count() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return int(impl_->links.size());
}

DownloadLink DownloadSim::last() const {
  return last_link_copy(impl_->mu, impl_->links);
}

DownloadLink DownloadSim::link(int conn) const {
  return link_copy(impl_->mu, impl_->links, conn);
}

}  // namespace zovsim
