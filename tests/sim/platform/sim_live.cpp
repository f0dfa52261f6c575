/*
 * Acts as the live video source for requests of type 0. The constructor's hook records a request,
 * sends the configured accept or refusal and returns a LiveLink. From then on the client's
 * confirmation starts a stream thread, commands go to the responder, and other packages are
 * stored. The hook, the links and the worker threads all work on one State, whose mutex guards the
 * settings and lists while atomics hold the counters. The PlatformSim must outlive this object,
 * because sends go through a bare pointer to it.
 */
#include "sim_live.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "sim_packages.h"

namespace zovsim {

namespace {

// Little-endian: bytes 02 01 give 0x0102.
uint16_t u16(const uint8_t *p) {
  return uint16_t(p[0] | p[1] << 8);
}

// Returns the text at index within the attribute. The zeroed buffer makes the result empty when
// nothing is written to it.
std::string text_of(uint8_t *attr, int index) {
  char out[MP_MAX_DEVID_LEN] = {};
  mp_attr_get_text(attr, index, out, sizeof out);
  return out;
}

}  // namespace

struct LiveSim::State : std::enable_shared_from_this<LiveSim::State> {
  PlatformSim *sim = nullptr;
  mutable std::mutex mu;
  // Set by the destructor under mu. The request hook and on_confirm() test it under the same lock,
  // so neither begins new work afterwards.
  bool closed = false;
  LiveAnswer answer;
  Responder responder;
  uint32_t offset = 0;
  std::vector<LiveRequest> reqs;
  std::vector<LiveCommand> cmds;
  std::vector<int> confirmed;
  std::vector<std::vector<uint8_t>> packages;
  // Streams and late replies, each on a thread of its own. Threads that
  // have ended are joined whenever a new one starts, so a simulator serving
  // a long soak does not pile up one stack per live video.
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<worker> streams;
  std::atomic<long long> streamed{0};
  // Counts late replies as well as streams. It is raised before the thread starts and lowered at
  // its end, so work just begun is not missed.
  std::atomic<int> running{0};
  std::atomic<bool> stopping{false};

  // The caller must hold mu, since this changes streams. Workers that have finished are removed
  // before the new one is added.
  template <typename F>
  void spawn_locked(F fn) {
    for (auto it = streams.begin(); it != streams.end();) {
      // The flag is set after fn has returned, so this join waits only for the thread to exit and
      // does not hold mu for long.
      if (it->done->load()) {
        it->thread.join();
        it = streams.erase(it);
      } else {
        ++it;
      }
    }
    // Shared between the thread and its record, because the record moves when the vector grows or
    // an earlier entry is erased.
    auto done = std::make_shared<std::atomic<bool>>(false);
    streams.push_back({std::thread([fn = std::move(fn), done] {
                         fn();
                         done->store(true);
                       }),
                       done});
  }

  void stream(int conn, LiveAnswer a) {
    std::string data(size_t(a.data_size), '\0');
    // Starts at 4 to leave room for the package number; the letters follow the index, so byte 4 is
    // 'e' and byte 26 is 'a'.
    for (size_t i = 4; i < data.size(); i++) data[i] = char('a' + i % 26);
    // One package, its number patched in place: the stream costs the
    // simulator no more than a plain sender.
    std::vector<uint8_t> pkg = data_package(data);
    // The attribute's data begins after the package head and the attribute's own head.
    const size_t at = MP_HEAD_LEN + MP_ATTR_HEAD_LEN;
    for (int n = 0; n < a.data_count && !stopping; n++) {
      uint32_t v = uint32_t(n);
      // The minimum keeps the write inside the attribute when data_size is below 4.
      memcpy(pkg.data() + at, &v, std::min<size_t>(4, data.size()));
      // A failed send ends the stream early, yet running is still lowered below.
      if (!sim->send_to(conn, pkg)) break;
      streamed++;
      // stopping is looked at between packages, so shutdown can wait for one full interval.
      if (a.data_interval_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(a.data_interval_us));
    }
    running--;
  }
};

class LiveLink : public SimLinkPeer {
 public:
  LiveLink(std::shared_ptr<LiveSim::State> st) : st_(std::move(st)) {}
  void on_package(int conn, MpPackage &pkg) override {
    switch (mp_get_code(&pkg)) {
      case MP_CODE_GET_RES:
        on_confirm(conn);
        break;
      case MP_CODE_SEND_COMMAND_CHS:
        on_command(conn, pkg);
        break;
      default: {
        std::lock_guard<std::mutex> g(st_->mu);
        st_->packages.push_back(package_bytes(pkg));
        break;
      }
    }
  }

 private:
  // Every confirmation starts its own stream, so a client that confirms twice on one link gets
  // two.
  void on_confirm(int conn) {
    LiveAnswer a;
    {
      std::lock_guard<std::mutex> g(st_->mu);
      if (st_->closed) return;
      st_->confirmed.push_back(conn);
      // The answer in force now decides the stream, not the one in force when the request came.
      // send_accept() relies on this.
      a = st_->answer;
      if (a.data_count <= 0) return;
      st_->running++;
      // A bare pointer is enough here: the destructor joins the stream threads before LiveSim
      // gives up its reference to State.
      LiveSim::State *st = st_.get();
      st_->spawn_locked([st, conn, a] { st->stream(conn, a); });
    }
  }

  void on_command(int conn, MpPackage &pkg) {
    // Attributes 3, 4 and 5 hold the flag, the session and the text, so fewer than six cannot be
    // read.
    if (pkg.size < 6) return;
    LiveCommand c;
    c.conn = conn;
    c.module_d = mp_get_module_d(&pkg);
    mp_attr_get_u32(pkg.attr[4], &c.session);
    if (mp_attr_data_len(pkg.attr[3]) >= 2) c.need_return = u16(mp_attr_data(pkg.attr[3])) != 0;
    // Copied by length, so zeros inside or at the end of the text are kept.
    c.text.assign(reinterpret_cast<char *>(mp_attr_data(pkg.attr[5])), size_t(mp_attr_data_len(pkg.attr[5])));
    LiveSim::Responder r;
    uint32_t offset;
    {
      std::lock_guard<std::mutex> g(st_->mu);
      st_->cmds.push_back(c);
      r = st_->responder;
      offset = st_->offset;
    }
    if (!r) return;
    // Called without mu, so a responder may use LiveSim methods that lock it.
    SimAnswer a = r(c);
    if (a.kind == SimAnswer::Kind::drop) {
      st_->sim->close_link(conn);
    } else if (a.kind == SimAnswer::Kind::reply) {
      // With an offset of 100, a command of session 5 is answered to 105, which lets a test
      // address a session the client does not know. need_return is recorded but does not suppress
      // the reply.
      std::vector<uint8_t> bytes = LiveSim::reply_package(c.session + offset, a.text);
      if (a.delay_ms <= 0) {
        st_->sim->send_to(conn, bytes);
      } else {
        // Late replies go from a thread of their own so the link keeps reading.
        std::lock_guard<std::mutex> g(st_->mu);
        PlatformSim *sim = st_->sim;
        int ms = a.delay_ms;
        st_->running++;
        auto st = st_;
        st_->spawn_locked([st, sim, conn, bytes, ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          // A reply that falls due during shutdown is dropped, but the sleep is not cut short, so
          // joining this thread waits out the delay.
          if (!st->stopping) sim->send_to(conn, bytes);
          st->running--;
        });
      }
    }
  }

  std::shared_ptr<LiveSim::State> st_;
};

LiveSim::LiveSim(PlatformSim &sim) : st_(std::make_shared<State>()) {
  st_->sim = &sim;
  std::weak_ptr<State> weak = st_;
  sim.add_request_hook([weak](int conn, MpPackage &req) -> std::shared_ptr<SimLinkPeer> {
    std::shared_ptr<State> st = weak.lock();
    // The count is tested before attr[3] is touched, and six bytes cover the three 16-bit fields
    // read from it.
    if (!st || req.size < 5 || mp_attr_type(req.attr[3]) != MP_TYPE_REQUEST || mp_attr_data_len(req.attr[3]) < 6)
      return nullptr;
    const uint8_t *rq = mp_attr_data(req.attr[3]);
    if (u16(rq) != 0) return nullptr;  // logins and other resources
    LiveRequest r;
    r.conn = conn;
    r.module_d = mp_get_module_d(&req);
    r.module_s = mp_get_module_s(&req);
    r.dev_id = text_of(req.attr[0], 0);
    r.dev_sup_id = text_of(req.attr[0], 1);
    r.client_id = text_of(req.attr[0], 2);
    r.client_sup_id = text_of(req.attr[0], 3);
    r.username = text_of(req.attr[1], 0);
    r.password.assign(mp_attr_data(req.attr[2]), mp_attr_data(req.attr[2]) + mp_attr_data_len(req.attr[2]));
    r.req_type = u16(rq);
    r.channel = u16(rq + 2);
    r.user_level = u16(rq + 4);
    // Looks only past the five fixed attributes; if several network attributes are present, the
    // last one wins.
    for (int i = 5; i < req.size; i++) {
      if (mp_attr_type(req.attr[i]) != MP_TYPE_NETWORK || mp_attr_data_len(req.attr[i]) < 18) continue;
      const uint8_t *n = mp_attr_data(req.attr[i]);
      // An address that fills all 16 bytes has no terminator, so the length must be bounded. The
      // port follows at byte 16, hence the minimum of 18.
      r.net_ip.assign(reinterpret_cast<const char *>(n), strnlen(reinterpret_cast<const char *>(n), 16));
      r.net_port = u16(n + 16);
    }
    r.bytes = package_bytes(req);
    LiveAnswer a;
    {
      std::lock_guard<std::mutex> g(st->mu);
      if (st->closed) return nullptr;
      // Recorded before the answer is sent, so a test that sees the client react will find the
      // request.
      st->reqs.push_back(r);
      a = st->answer;
    }
    static thread_local uint8_t buf[MP_MAX_PACKAGE_LEN];
    MpPackage out;
    if (a.kind == LiveAnswer::Kind::refuse) {
      mp_build_package(buf, sizeof buf, MP_CODE_REFUSE_RES, 0, 128, &out);
      mp_add_attr_u32(&out, MP_TYPE_INT, a.reason);
      static const char text[] = "refused";
      // sizeof counts the terminating zero, making this attribute 8 bytes long.
      mp_add_attr(&out, MP_TYPE_DATA, text, sizeof text);
      st->sim->send_to(conn, package_bytes(out));
    } else if (a.kind == LiveAnswer::Kind::accept) {
      st->sim->send_to(conn, LiveSim::accept_package(a));
    }
    // Returned for refused and silent requests too; a silent one can still be accepted through
    // send_accept().
    return std::make_shared<LiveLink>(st);
  });
}

LiveSim::~LiveSim() {
  std::vector<State::worker> ts;
  {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->closed = true;
    st_->stopping = true;
    // Taken out under the lock but joined after it is released, so link handlers waiting for mu
    // are not held up by a slow worker.
    ts.swap(st_->streams);
  }
  for (auto &w : ts) w.thread.join();
}

void LiveSim::set_answer(LiveAnswer a) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->answer = std::move(a);
}

void LiveSim::set_responder(Responder r, uint32_t session_offset) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->responder = std::move(r);
  st_->offset = session_offset;
}

std::vector<LiveRequest> LiveSim::requests() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->reqs;
}

std::vector<LiveCommand> LiveSim::commands() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->cmds;
}

std::vector<int> LiveSim::confirmed() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->confirmed;
}

std::vector<std::vector<uint8_t>> LiveSim::packages(int code) const {
  std::lock_guard<std::mutex> g(st_->mu);
  std::vector<std::vector<uint8_t>> out;
  for (auto &p : st_->packages)
    if (p.size() > 5 && p[5] == code) out.push_back(p);
  return out;
}

long long LiveSim::streamed() const {
  return st_->streamed;
}

// Also true before any stream has begun. Wait until confirmed() lists the link first: its entry
// and the raised count are made under one lock.
bool LiveSim::streams_done() const {
  return st_->running == 0;
}

std::vector<uint8_t> LiveSim::accept_package(const LiveAnswer &a) {
  // A non-empty raw replaces the type bytes and the head altogether.
  std::string d = a.raw;
  if (d.empty()) {
    d.resize(4);
    // Low byte first: the default types 1 and 0 give 01 00 00 00, followed by the head.
    d[0] = char(a.video_type & 0xFF), d[1] = char(a.video_type >> 8);
    d[2] = char(a.sub_type & 0xFF), d[3] = char(a.sub_type >> 8);
    d += a.head;
  }
  static thread_local uint8_t buf[MP_MAX_PACKAGE_LEN];
  MpPackage out;
  mp_build_package(buf, sizeof buf, MP_CODE_GET_RES, 0, 128, &out);
  mp_add_attr(&out, MP_TYPE_DATA, d.data(), int(d.size()));
  if (!a.key.empty()) {
    // The added zero is sent as part of the attribute, so a 16-character key takes 17 bytes.
    std::string k = a.key + '\0';
    mp_add_attr(&out, MP_TYPE_PASSWORD, k.data(), int(k.size()));
  }
  return package_bytes(out);
}

bool LiveSim::send_accept(int conn, const LiveAnswer &a) {
  {
    std::lock_guard<std::mutex> g(st_->mu);
    // Must come before the send, as the confirmation can arrive at once and on_confirm() reads its
    // stream settings from here.
    st_->answer = a;
  }
  return st_->sim->send_to(conn, accept_package(a));
}

bool LiveSim::send_data(int conn, const std::string &data) {
  return st_->sim->send_to(conn, data_package(data));
}

bool LiveSim::send_reply(int conn, uint32_t session, const std::string &text) {
  return st_->sim->send_to(conn, reply_package(session, text));
}

std::vector<uint8_t> LiveSim::data_package(const std::string &data, uint8_t attr_type) {
  // One buffer per thread, reused by each call; package_bytes() hands back a separate vector, so a
  // later call does not change an earlier result.
  static thread_local uint8_t buf[MP_MAX_PACKAGE_LEN];
  MpPackage out;
  mp_build_package(buf, sizeof buf, MP_CODE_SEND_RES, 0, 128, &out);
  mp_add_attr(&out, attr_type, data.data(), int(data.size()));
  return package_bytes(out);
}

std::vector<uint8_t> LiveSim::reply_package(uint32_t session, const std::string &text) {
  return command_reply_package(1, session, text);
}

}  // namespace zovsim
