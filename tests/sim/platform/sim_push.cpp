/*
 * Plays a decoder unit that takes push-stream requests. The constructor's hook records each
 * request it takes, answers it by the current mode and gives the link to a DecoderLink, which
 * confirms the stream when the client accepts and stores the pushes. Hook, links and DecoderSim
 * work on one State, whose mutex guards the settings and the records.
 */
#include "sim_push.h"

#include <mutex>

namespace zovsim {

namespace {

// Copies the package out of the buffer it was built in, so the result does not depend on that
// buffer.
std::vector<uint8_t> bytes_of(const MpPackage &p) {
  return std::vector<uint8_t>(p.head, p.head + mp_get_length(&p));
}

}  // namespace

struct DecoderSim::State {
  PlatformSim *sim = nullptr;
  mutable std::mutex mu;
  // Needed besides the weak pointer: a DecoderLink still alive keeps the State alive too, so the
  // hook's lock can succeed after the DecoderSim is gone.
  bool closed = false;
  Mode mode = Mode::accept;
  bool confirm = true;
  std::vector<PushRequest> reqs;
  std::vector<SimPush> pushes;
};

class DecoderLink : public SimLinkPeer {
 public:
  explicit DecoderLink(std::shared_ptr<DecoderSim::State> st) : st_(std::move(st)) {}
  void on_package(int conn, MpPackage &pkg) override {
    int code = mp_get_code(&pkg);
    // From the client, this code confirms the accept. The setting is read under the mutex and the
    // data package sent after its release.
    if (code == MP_CODE_GET_RES) {
      bool confirm;
      {
        std::lock_guard<std::mutex> g(st_->mu);
        confirm = st_->confirm && !st_->closed;
      }
      if (!confirm) return;
      uint8_t buf[64];
      MpPackage out;
      mp_build_package(buf, sizeof buf, MP_CODE_SEND_RES, 130, 133, &out);
      mp_add_attr_u32(&out, MP_TYPE_INT, 0);
      st_->sim->send_to(conn, bytes_of(out));
    } else if (code == MP_CODE_PUSH_RES && pkg.size >= 2) {
      SimPush p;
      p.conn = conn;
      uint32_t type = 0;
      mp_attr_get_u32(pkg.attr[0], &type);
      // The type travels unsigned and is kept signed: FFFFFFFF becomes -1.
      p.type = int32_t(type);
      p.data.assign(reinterpret_cast<char *>(mp_attr_data(pkg.attr[1])), size_t(mp_attr_data_len(pkg.attr[1])));
      std::lock_guard<std::mutex> g(st_->mu);
      st_->pushes.push_back(std::move(p));
    }
  }

 private:
  std::shared_ptr<DecoderSim::State> st_;
};

DecoderSim::DecoderSim(PlatformSim &sim) : st_(std::make_shared<State>()) {
  st_->sim = &sim;
  std::weak_ptr<State> weak = st_;
  sim.add_request_hook([weak](int conn, MpPackage &req) -> std::shared_ptr<SimLinkPeer> {
    std::shared_ptr<State> st = weak.lock();
    // The size is tested first because attributes 3 and 4 are read below.
    if (!st || req.size < 5 || mp_attr_type(req.attr[3]) != MP_TYPE_REQUEST || mp_attr_data_len(req.attr[3]) < 2)
      return nullptr;
    const uint8_t *rq = mp_attr_data(req.attr[3]);
    // Low byte first: 0F 80 gives 0x0F + 0x8000 = 0x800F.
    uint16_t type = uint16_t(rq[0] | rq[1] << 8);
    if (type != 0x800F) return nullptr;
    PushRequest r;
    r.conn = conn;
    r.module_d = mp_get_module_d(&req);
    char id[MP_MAX_DEVID_LEN] = {};
    mp_attr_get_text(req.attr[0], 0, id, sizeof id);
    r.dev_id = id;
    mp_attr_get_text(req.attr[0], 1, id, sizeof id);
    r.dev_sup_id = id;
    r.req_type = type;
    r.record.assign(mp_attr_data(req.attr[4]), mp_attr_data(req.attr[4]) + mp_attr_data_len(req.attr[4]));
    Mode mode;
    {
      std::lock_guard<std::mutex> g(st->mu);
      // Tested under the same lock that adds the request, so none is recorded once the destructor
      // has set the flag.
      if (st->closed) return nullptr;
      st->reqs.push_back(r);
      mode = st->mode;
    }
    uint8_t buf[128];
    MpPackage out;
    if (mode == Mode::accept) {
      mp_build_package(buf, sizeof buf, MP_CODE_GET_RES, 130, 133, &out);
      mp_add_attr_u32(&out, MP_TYPE_INT, 0);
      st->sim->send_to(conn, bytes_of(out));
    } else if (mode == Mode::refuse) {
      static const char text[] = "refused";
      mp_build_package(buf, sizeof buf, MP_CODE_REFUSE_RES, 130, 133, &out);
      mp_add_attr_u32(&out, MP_TYPE_INT, 13);
      // sizeof counts the closing zero, so 8 bytes go out for the 7 letters.
      mp_add_attr(&out, MP_TYPE_DATA, text, sizeof text);
      st->sim->send_to(conn, bytes_of(out));
    }
    // The link is taken in refuse and silent mode as well, so pushes sent on it are still
    // recorded.
    return std::make_shared<DecoderLink>(st);
  });
}

DecoderSim::~DecoderSim() {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->closed = true;
}

// The mode is read when a request arrives, confirm only when the client's confirmation does. A
// changed confirm thus also reaches links accepted earlier but not yet confirmed.
void DecoderSim::set_mode(Mode m, bool confirm) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->mode = m;
  st_->confirm = confirm;
}

std::vector<PushRequest> DecoderSim::requests() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->reqs;
}

std::vector<SimPush> DecoderSim::pushes() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->pushes;
}

}  // namespace zovsim
