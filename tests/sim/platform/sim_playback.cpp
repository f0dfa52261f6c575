/*
 * Answers playback resource requests on a PlatformSim and keeps one record per link. The hook
 * added by the constructor claims requests of type 0x8001, stores a PlaybackLink, answers as the
 * settings say and returns a peer. Later packages on that link pass through the peer to
 * Impl::on_package, which adds commands, flow counts and accept answers to the same record. One
 * mutex guards the link map and the settings; it is released before anything is sent or a
 * responder runs.
 */
#include "sim_playback.h"

#include <string.h>

#include <map>
#include <mutex>

#include "sim_packages.h"
#include "zovmedia.h"

namespace zovsim {

namespace {

constexpr uint8_t kClient = 130;
constexpr int kReqPlayback = 0x8001;

// Low byte first, whatever the host's byte order: 0x8001 becomes 01 80.
void put_u16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

struct PlaybackSim::Impl {
  // Not owned. Set before the hook is added and left alone after that, so it is read without the
  // mutex.
  PlatformSim *sim = nullptr;
  mutable std::mutex mu;
  // Keyed by link number. Nothing here erases an entry, so a record can still be read after its
  // link has closed.
  std::map<int, PlaybackLink> links;
  Answer answer = Answer::accept;
  PlaybackAccept accept;
  uint32_t refusal_code = 7;
  Responder responder;

  bool send(int conn, const MpPackage &p) { return sim->send_to(conn, package_bytes(p)); }

  bool refusal(int conn, uint32_t code) { return sim->send_to(conn, refusal_package(code)); }

  // Attribute 0 holds the two type numbers and then the media head: with the defaults 4 + 40 = 44
  // bytes, starting 0B 00 00 00. Attribute 1 holds the figures, and the extras follow in the order
  // given. The package is built inside buf, which therefore has to live until the send.
  bool accept_with(int conn, const PlaybackAccept &a) {
    std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
    MpPackage out;
    mp_build_package(buf.data(), int(buf.size()), MP_CODE_GET_RES, kClient, 0, &out);
    std::vector<uint8_t> d(4 + a.head.size());
    put_u16(d.data(), a.video_type);
    put_u16(d.data() + 2, a.sub_type);
    memcpy(d.data() + 4, a.head.data(), a.head.size());
    if (mp_add_attr(&out, MP_TYPE_DATA, d.data(), int(d.size())) == nullptr) return false;
    // Three figures fill 12 of the 16 bytes; the last four stay zero.
    uint8_t info[16] = {};
    put_u32(info, a.total_frames);
    put_u32(info + 4, a.total_time);
    put_u32(info + 8, a.begin_time);
    mp_add_attr(&out, 10, info, sizeof info);
    for (auto &[type, data] : a.extra) mp_add_attr(&out, type, data.data(), int(data.size()));
    return send(conn, out);
  }

  // Copies the settings under the mutex and sends after releasing it, so a slow send does not hold
  // up setters or other links. Answer::silent matches neither test and sends nothing.
  void answer_request(int conn) {
    Answer a;
    PlaybackAccept acc;
    uint32_t code;
    {
      std::lock_guard<std::mutex> g(mu);
      a = answer;
      acc = accept;
      code = refusal_code;
    }
    if (a == Answer::accept) accept_with(conn, acc);
    if (a == Answer::refuse) refusal(conn, code);
  }

  void reply(int conn, const SimCommand &cmd, const std::string &text) {
    sim->send_to(conn, command_reply_package(uint8_t(cmd.module_d), cmd.session, text));
  }

  // The command is recorded before the responder is called, so a responder that looks at links()
  // already finds it there. The responder is copied out and called without the mutex because the
  // PlaybackSim methods it may use lock that same mutex, which is not recursive.
  void on_command(int conn, MpPackage &pkg) {
    SimCommand cmd;
    if (!read_command(conn, pkg, &cmd)) return;
    Responder r;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = links.find(conn);
      if (it != links.end()) it->second.commands.push_back(cmd);
      r = responder;
    }
    SimAnswer a = r ? r(cmd) : SimAnswer::reply_with(cmd.text);
    if (a.kind == SimAnswer::Kind::drop) {
      sim->close_link(conn);
      return;
    }
    // Session 0 means that no reply is wanted, so the responder's text is then dropped.
    if (a.kind == SimAnswer::Kind::reply && cmd.session != 0) reply(conn, cmd, a.text);
  }

  // Commands are passed on before the mutex is taken, since on_command locks it itself.
  void on_package(int conn, MpPackage &pkg) {
    int code = mp_get_code(&pkg);
    if (code == MP_CODE_SEND_COMMAND_CHS) {
      on_command(conn, pkg);
      return;
    }
    if (code != MP_CODE_GET_RES) return;
    std::lock_guard<std::mutex> g(mu);
    auto it = links.find(conn);
    if (it == links.end()) return;
    uint32_t n = 0;
    // Flow reports and accept answers share one code. A leading session-id attribute that yields a
    // number makes it a flow report; anything else, even a package with no attributes, counts as
    // an accept answer. The size test comes first so that attr[0] is not read on an empty package.
    if (pkg.size >= 1 && mp_attr_type(pkg.attr[0]) == MP_TYPE_SESSION_ID && mp_attr_get_u32(pkg.attr[0], &n))
      it->second.flow.push_back(n);
    else
      it->second.answers++;
  }
};

namespace {

// Shares ownership of the Impl, so packages on its link still find valid state once the
// PlaybackSim itself is gone.
class PlaybackPeer : public SimLinkPeer {
 public:
  explicit PlaybackPeer(std::shared_ptr<PlaybackSim::Impl> impl) : impl_(std::move(impl)) {}
  void on_package(int conn, MpPackage &pkg) override { impl_->on_package(conn, pkg); }

 private:
  std::shared_ptr<PlaybackSim::Impl> impl_;
};

}  // namespace

PlaybackSim::PlaybackSim(PlatformSim &sim) : sim_(sim), impl_(std::make_shared<Impl>()) {
  impl_->sim = &sim;
  // The hook stays with the PlatformSim, so it holds only a weak reference. Once the last owner is
  // gone the lock fails and requests are left to the other hooks.
  std::weak_ptr<Impl> weak = impl_;
  sim.add_request_hook([weak](int conn, MpPackage &req) -> std::shared_ptr<SimLinkPeer> {
    std::shared_ptr<Impl> impl = weak.lock();
    SimRequest q;
    if (!impl || !read_request(req, &q) || q.req_type != kReqPlayback) return nullptr;
    PlaybackLink l;
    l.conn = conn;
    l.req_type = q.req_type;
    l.channel = q.channel;
    l.user_level = q.user_level;
    l.module_d = mp_get_module_d(&req);
    l.module_s = mp_get_module_s(&req);
    l.dev_id = q.dev_id;
    l.dev_sup_id = q.dev_sup_id;
    l.request = package_bytes(req);
    l.param = std::move(q.param);
    l.attrs = std::move(q.attrs);
    {
      // Stored before the answer goes out, so whoever sees the client accepted already finds the
      // link in links().
      std::lock_guard<std::mutex> g(impl->mu);
      impl->links[conn] = std::move(l);
    }
    auto peer = std::make_shared<PlaybackPeer>(impl);
    impl->answer_request(conn);
    return peer;
  });
}

PlaybackSim::~PlaybackSim() = default;

void PlaybackSim::set_answer(Answer a) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->answer = a;
}
void PlaybackSim::set_accept(const PlaybackAccept &a) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->accept = a;
}
void PlaybackSim::set_refusal_code(uint32_t code) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->refusal_code = code;
}
// A command already being answered finishes with the copy it took; the new responder serves the
// ones after it.
void PlaybackSim::set_responder(Responder r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->responder = std::move(r);
}

bool PlaybackSim::send_accept(int conn, const PlaybackAccept &a) {
  return impl_->accept_with(conn, a);
}

bool PlaybackSim::send_data(int conn, uint8_t sub, const std::string &payload, const std::vector<std::string> &more) {
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  MpPackage out;
  mp_build_package(buf.data(), int(buf.size()), MP_CODE_SEND_RES, kClient, 0, &out);
  uint8_t *a = mp_add_attr(&out, MP_TYPE_DATA, payload.data(), int(payload.size()));
  if (a == nullptr) return false;
  // The sub byte is the second byte of the attribute's head, so it is patched in place after the
  // attribute is added and before the package is sent.
  a[1] = sub;
  for (auto &m : more)
    if (mp_add_attr(&out, MP_TYPE_DATA, m.data(), int(m.size())) == nullptr) return false;
  return impl_->send(conn, out);
}

bool PlaybackSim::send_package(int conn, uint8_t code, const std::vector<std::string> &attrs) {
  std::vector<uint8_t> bytes = attrs_package(code, attrs);
  // An empty result means the package could not be built; nothing is sent then.
  return !bytes.empty() && sim_.send_to(conn, bytes);
}

bool PlaybackSim::send_refusal(int conn, uint32_t code) {
  return impl_->refusal(conn, code);
}

void PlaybackSim::drop(int conn) {
  sim_.close_link(conn);
}

std::vector<PlaybackLink> PlaybackSim::links() const {
  return links_copy(impl_->mu, impl_->links);
}

int PlaybackSim::count() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return int(impl_->links.size());
}

PlaybackLink PlaybackSim::last() const {
  return last_link_copy(impl_->mu, impl_->links);
}

PlaybackLink PlaybackSim::link(int conn) const {
  return link_copy(impl_->mu, impl_->links, conn);
}

}  // namespace zovsim
