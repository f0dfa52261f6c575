/*
 * Records PTZ commands and picks an answer by command name. They arrive by two ways: on_package
 * reads a raw package and sends the reply itself, while respond takes a command already read and
 * returns the answer for its caller to send. Both go through answer_for, which uses the same mutex
 * as the setters and the readers. serve_links hands this object to a PlatformSim by reference, so
 * it has to outlive the links served.
 */
#include "sim_ptz.h"

#include <chrono>
#include <memory>
#include <thread>

#include "sim_packages.h"
#include "zovmedia.h"

namespace zovsim {

void PtzSim::set_answer(const std::string &name, SimAnswer answer) {
  std::lock_guard<std::mutex> g(mu_);
  answers_[name] = std::move(answer);
}

void PtzSim::set_default_answer(SimAnswer answer) {
  std::lock_guard<std::mutex> g(mu_);
  default_ = std::move(answer);
}

// Takes what stands between the first name=" and the next quote. In x name="up" the match is at 2,
// the value starts at 2 + 6 = 8 and the quote is at 10, giving 10 - 2 - 6 = 2 characters. With no
// match or no closing quote the name is empty.
std::string PtzSim::command_name(const std::string &text) {
  size_t at = text.find("name=\"");
  if (at == std::string::npos) return {};
  size_t end = text.find('"', at + 6);
  if (end == std::string::npos) return {};
  return text.substr(at + 6, end - at - 6);
}

// Records the command whatever its answer will be, so silent ones show up in commands() too.
SimAnswer PtzSim::answer_for(const PtzCommand &cmd) {
  std::lock_guard<std::mutex> g(mu_);
  cmds_.push_back(cmd);
  auto it = answers_.find(command_name(cmd.text));
  return it != answers_.end() ? it->second : default_;
}

// Only the SimCommand part is copied; dev_id stays empty, as a SimCommand carries none.
SimAnswer PtzSim::respond(const SimCommand &cmd) {
  PtzCommand c;
  static_cast<SimCommand &>(c) = cmd;
  return answer_for(c);
}

namespace {

class PtzLinkPeer : public SimLinkPeer {
 public:
  PtzLinkPeer(PlatformSim &sim, PtzSim &cam) : sim_(sim), cam_(cam) {}
  void on_package(int conn, MpPackage &pkg) override {
    cam_.on_package(conn, pkg, [this, conn](const std::vector<uint8_t> &bytes) { sim_.send_to(conn, bytes); });
  }

 private:
  PlatformSim &sim_;
  PtzSim &cam_;
};

}  // namespace

void PtzSim::serve_links(PlatformSim &sim, int module_d) {
  sim.add_request_hook([this, &sim, module_d](int conn, MpPackage &req) -> std::shared_ptr<SimLinkPeer> {
    // Only the module decides, not the request type. The hook sends no answer to the request;
    // links() gives the number on which one can be sent.
    if (mp_get_module_d(&req) != module_d) return nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      links_.push_back(conn);
    }
    return std::make_shared<PtzLinkPeer>(sim, *this);
  });
}

std::vector<int> PtzSim::links() const {
  std::lock_guard<std::mutex> g(mu_);
  return links_;
}

// Reads attribute 0 as the route, 3 as the reply flag, 4 as the session and 5 as the text. With
// fewer than six attributes it returns false and records nothing.
bool PtzSim::on_package(int conn, MpPackage &pkg, const Send &send) {
  if (mp_get_code(&pkg) != MP_CODE_SEND_COMMAND_CHS || pkg.size < 6) return false;
  PtzCommand cmd;
  cmd.conn = conn;
  char dev_id[MP_MAX_DEVID_LEN] = {};
  if (mp_attr_get_text(pkg.attr[0], 0, dev_id, sizeof dev_id)) cmd.dev_id = dev_id;
  cmd.module_d = mp_get_module_d(&pkg);
  mp_attr_get_u32(pkg.attr[4], &cmd.session);
  if (mp_attr_data_len(pkg.attr[3]) >= 2) {
    const uint8_t *flag = mp_attr_data(pkg.attr[3]);
    // Two bytes, low one first; any non-zero value counts, so 00 01 (256) is true. The flag is
    // only recorded: the session decides whether a reply goes out.
    cmd.need_return = (flag[0] | flag[1] << 8) != 0;
  }
  uint16_t pack_num, cur;
  uint32_t total, begin;
  uint8_t *piece = nullptr;
  int n = 0;
  if (mp_attr_type(pkg.attr[5]) == MP_TYPE_FRAGMENT &&
      mp_attr_get_fragment(pkg.attr[5], &pack_num, &cur, &total, &begin, &piece, &n)) {
    // PTZ texts fit one package; a piece is kept as it came.
    cmd.fragments = pack_num;
    cmd.text.assign(reinterpret_cast<char *>(piece), size_t(n));
  } else {
    cmd.text.assign(reinterpret_cast<char *>(mp_attr_data(pkg.attr[5])), size_t(mp_attr_data_len(pkg.attr[5])));
  }
  SimAnswer a = answer_for(cmd);
  if (a.kind != SimAnswer::Kind::reply || cmd.session == 0) return true;
  std::vector<uint8_t> bytes = reply_package(cmd.session, cmd.module_d, a.text);
  if (a.delay_ms <= 0) {
    send(bytes);
  } else {
    // Sleeping here would hold up the caller's thread, so the thread gets its own copies of send
    // and bytes. A reply delayed by 200 ms can therefore go out after the reply to a later
    // command.
    std::thread([send, bytes, ms = a.delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      send(bytes);
    }).detach();
  }
  return true;
}

std::vector<PtzCommand> PtzSim::commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return cmds_;
}

bool PtzSim::wait_commands(size_t n, int ms) const {
  // n counts all commands since construction, not those arriving after the call.
  return PlatformSim::wait_until([&] { return commands().size() >= n; }, ms);
}

std::vector<uint8_t> PtzSim::reply_package(uint32_t session, int module_s, const std::string &text) {
  return command_reply_package(uint8_t(module_s), session, text);
}

}  // namespace zovsim
