// The configuration side of the platform simulator: transfer state per
// simulator, services answered from tables, replies scripted by the tests.
#include "sim_cfg.h"

#include <json-c/json.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace zovsim {

// Plays the platform's configuration services for one login module and answers VOD commands on
// module 131. The responder set in the constructor applies the scripted faults first, then hands
// the command to on_command(), which collects request pieces through take_piece(). Once the
// announced size has come, serve() picks the payload that get_ret_buf then hands out. Here a
// message is split at its first zero byte into JSON text and raw bytes. The test's setters and the
// responders share one Impl under one mutex.
CfgParts cfg_split(const std::string &bytes) {
  CfgParts p;
  size_t zero = bytes.find('\0');
  if (zero == std::string::npos) {
    p.text = bytes;
    return p;
  }
  p.text = bytes.substr(0, zero);
  p.rest = bytes.substr(zero + 1);
  p.has_zero = true;
  return p;
}

namespace {

std::string with_zero(const std::string &json, const std::string &payload = {}) {
  std::string out = json;
  out.push_back('\0');
  out += payload;
  return out;
}

std::string ret_reply(long long ret, const std::string &payload = {}) {
  return with_zero("{\"ret\":" + std::to_string(ret) + "}", payload);
}

// Owns the parsed tree; param is only borrowed from it. Text that is not JSON leaves name empty
// and param null, so num() and str() fall back to their defaults.
struct parsed {
  json_object *jso = nullptr;
  std::string name;
  json_object *param = nullptr;
  explicit parsed(const std::string &text) {
    jso = json_tokener_parse(text.c_str());
    json_object *v = nullptr;
    if (jso && json_object_object_get_ex(jso, "cmd", &v) && json_object_is_type(v, json_type_string))
      name = json_object_get_string(v);
    if (jso) json_object_object_get_ex(jso, "param", &param);
  }
  ~parsed() {
    if (jso) json_object_put(jso);
  }
  long long num(const char *key, long long def = -1) const {
    json_object *v = nullptr;
    if (param && json_object_object_get_ex(param, key, &v) && json_object_is_type(v, json_type_int))
      return json_object_get_int64(v);
    return def;
  }
  std::string str(const char *key) const {
    json_object *v = nullptr;
    if (param && json_object_object_get_ex(param, key, &v) && json_object_is_type(v, json_type_string))
      return json_object_get_string(v);
    return {};
  }
};

}  // namespace

// mu guards every field. The methods here expect it to be held already, so a Service function runs
// under the lock and must not call back into CfgSim, which would deadlock.
struct CfgSim::Impl {
  mutable std::mutex mu;
  // Shared, so that a long canned reply is not copied per transfer.
  std::map<std::pair<int, std::string>, std::shared_ptr<const std::string>> replies;
  Service service;
  Delivery delivery = Delivery::pieces;
  size_t piece = 40960;
  bool endless = false;
  std::deque<std::string> raw;
  int silent = 0;
  // Counts down to the command that drops the link; 0 means off.
  int drop_in = 0;
  std::map<std::string, std::string> command_replies;
  // JSON text pasted into the reply as it stands, so a string needs its own quotes.
  std::string sub_id = "\"sub-1\"";
  // A multiset, since the same description may be subscribed twice and then takes two
  // cancellations.
  std::multiset<std::string> subs;
  std::string vod_xml =
      "<?xml version=\"1.0\"?>\n<command_return name=\"get_vod_link_num\" result=\"ok\"><link_num>3</link_num>"
      "</command_return>";
  bool keep = true;
  std::vector<CfgTransfer> transfers;
  std::vector<CfgFile> files;
  // One flag for buffer and file transfers alike, so either kind starting during the other counts
  // as interleaved.
  bool open = false;
  bool interleaved = false;
  std::shared_ptr<const std::string> payload = std::make_shared<const std::string>();
  // payload and pos belong to the latest transfer only; a new start_send_buf resets both.
  size_t pos = 0;

  // A service function wins over the table, and the table over the plain {"ret":0}.
  std::shared_ptr<const std::string> serve(int module, const std::string &request) {
    std::string name = parsed(cfg_split(request).text).name;
    if (service) return std::make_shared<const std::string>(service(module, name, request));
    auto it = replies.find({module, name});
    if (it != replies.end()) return it->second;
    return std::make_shared<const std::string>(with_zero("{\"ret\":0}"));
  }

  void take_piece(CfgTransfer &t, const std::string &bytes) {
    t.piece_sizes.push_back(bytes.size());
    t.received += bytes.size();
    if (keep) t.body += bytes;
    // Served once, when the last byte arrives: size 100000 in pieces of 40960 completes on the
    // third, at 40960 + 40960 + 18080. Size 0 completes at once; a missing size is -1 and never
    // completes.
    if (!t.complete && t.size >= 0 && t.received >= size_t(t.size)) {
      t.complete = true;
      payload = serve(t.module, t.body);
      pos = 0;
    }
  }

  std::string on_command(const SimCommand &cmd) {
    CfgParts parts = cfg_split(cmd.text);
    parsed p(parts.text);
    const std::string &n = p.name;
    std::string out;
    if (n == "start_send_buf") {
      if (open) interleaved = true;
      open = true;
      CfgTransfer t;
      t.module = int(p.num("module"));
      t.size = p.num("size");
      t.ret_size = p.num("ret_size");
      t.start_text = parts.text;
      payload = std::make_shared<const std::string>();
      pos = 0;
      transfers.push_back(t);
      // With keep off only the newest transfer stays, so long runs do not pile up records.
      if (!keep && transfers.size() > 1) transfers.erase(transfers.begin());
      take_piece(transfers.back(), parts.rest);
      // Works only if the whole request came with this first command; otherwise the reply goes out
      // in pieces. ret then carries the payload's length, and pos moves to the end so that a later
      // get_ret_buf sends no byte twice.
      if (delivery == Delivery::whole_first && transfers.back().complete && !payload->empty()) {
        out = ret_reply((long long)payload->size(), *payload);
        pos = payload->size();
        open = false;
      } else {
        out = ret_reply(0);
      }
    } else if (n == "send_buf") {
      if (!transfers.empty()) {
        transfers.back().idxs.push_back(int(p.num("idx")));
        take_piece(transfers.back(), parts.rest);
      }
      out = ret_reply(0);
    } else if (n == "get_ret_buf") {
      if (!transfers.empty()) transfers.back().get_rounds++;
      if (endless) {
        out = ret_reply(1);
      } else {
        // A payload of 100000 with pieces of 40960 goes out as 40960 and 40960 with ret 1, then
        // 18080 with ret 0. An empty payload gives ret 0 at once, which also ends the transfer.
        size_t at = std::min(pos, payload->size());
        size_t take = std::min(piece, payload->size() - at);
        pos = at + take;
        bool more = pos < payload->size();
        if (!more) open = false;
        out = ret_reply(more ? 1 : 0);
        out.append(*payload, at, take);
      }
    } else if (n == "start_send_file") {
      if (open) interleaved = true;
      open = true;
      CfgFile f;
      f.start_text = parts.text;
      f.filename = p.str("filename");
      files.push_back(f);
      out = ret_reply(0);
    } else if (n == "send_file") {
      if (!files.empty()) {
        files.back().idxs.push_back(int(p.num("idx")));
        // File bytes come in the command's extra part, not after the zero in its text as with
        // send_buf.
        files.back().piece_sizes.push_back(cmd.extra.size());
        files.back().bytes += cmd.extra;
      }
      out = ret_reply(0);
    } else if (n == "stop_send_file") {
      if (!files.empty()) files.back().stopped = true;
      open = false;
      out = ret_reply(0);
    } else if (n == "subscribe" || n == "unsubscribe") {
      // The description is compared as json-c prints it: spacing in the command does not matter,
      // the order of keys does.
      std::string key = p.param ? json_object_to_json_string(p.param) : "";
      auto it = command_replies.find(n);
      if (it != command_replies.end()) {
        out = it->second;
      } else if (n == "subscribe") {
        out = with_zero("{\"ret\":0,\"id\":" + sub_id + "}");
      } else {
        out = ret_reply(0);
      }
      // The reply is read back, so a scripted refusal such as {"ret":5} leaves the subscriptions
      // unchanged.
      parsed r(cfg_split(out).text);
      json_object *ret = nullptr;
      bool ok = r.jso != nullptr && json_object_object_get_ex(r.jso, "ret", &ret) && json_object_get_int(ret) == 0;
      if (ok && n == "subscribe") subs.insert(key);
      // Erasing by iterator removes one entry; erasing by key would remove all equal ones.
      if (ok && n == "unsubscribe" && subs.count(key)) subs.erase(subs.find(key));
    } else {
      auto it = command_replies.find(n);
      out = it != command_replies.end() ? it->second : ret_reply(0);
    }
    return out;
  }
};

CfgSim::CfgSim(PlatformSim &sim, int login_module)
    : sim_(sim), impl_(std::make_shared<Impl>()), login_module_(login_module) {
  // The responders hold only a weak pointer: after this object is gone they stay silent, and
  // lock() keeps the state alive during a call already running.
  std::weak_ptr<Impl> weak = impl_;
  sim_.set_responder(login_module, [weak](const SimCommand &cmd) {
    auto impl = weak.lock();
    if (!impl) return SimAnswer::stay_silent();
    std::lock_guard<std::mutex> g(impl->mu);
    // Tested before silent, so silenced commands count too: after drop_at(3) two commands pass and
    // the third closes the link. Dropped and silenced commands never reach on_command() and leave
    // the transfers untouched.
    if (impl->drop_in > 0 && --impl->drop_in == 0) return SimAnswer::drop_link();
    if (impl->silent > 0) {
      impl->silent--;
      return SimAnswer::stay_silent();
    }
    std::string out = impl->on_command(cmd);
    // on_command() has already run, so transfer state moves on even when a queued reply replaces
    // its answer.
    if (!impl->raw.empty()) {
      out = impl->raw.front();
      impl->raw.pop_front();
    }
    return SimAnswer::reply_with(out);
  });
  sim_.set_responder(131, [weak](const SimCommand &) {
    auto impl = weak.lock();
    if (!impl) return SimAnswer::stay_silent();
    std::lock_guard<std::mutex> g(impl->mu);
    return SimAnswer::reply_with(impl->vod_xml);
  });
}

// Uses sim_, so the PlatformSim must outlive this object.
CfgSim::~CfgSim() {
  sim_.set_responder(login_module_, nullptr);
  sim_.set_responder(131, nullptr);
}

// Held to the end of the method, so the getters finish copying their result before the lock is
// released.
#define LOCKED std::lock_guard<std::mutex> g(impl_->mu)

void CfgSim::set_reply(int module, const std::string &cmd, const std::string &text) {
  LOCKED;
  impl_->replies[{module, cmd}] = std::make_shared<const std::string>(with_zero(text));
}
void CfgSim::set_reply_bytes(int module, const std::string &cmd, const std::string &bytes) {
  LOCKED;
  impl_->replies[{module, cmd}] = std::make_shared<const std::string>(bytes);
}
// An empty function brings the reply table back into use.
void CfgSim::set_service(Service fn) {
  LOCKED;
  impl_->service = std::move(fn);
}
void CfgSim::set_delivery(Delivery d) {
  LOCKED;
  impl_->delivery = d;
}
void CfgSim::set_piece(int bytes) {
  LOCKED;
  // At least 1: with pieces of 0 bytes get_ret_buf would never advance and would answer ret 1 for
  // ever.
  impl_->piece = size_t(bytes > 0 ? bytes : 1);
}
void CfgSim::set_endless(bool on) {
  LOCKED;
  impl_->endless = on;
}
void CfgSim::push_raw(const std::string &bytes) {
  LOCKED;
  impl_->raw.push_back(bytes);
}
void CfgSim::set_silent(int n) {
  LOCKED;
  impl_->silent = n;
}
void CfgSim::drop_at(int n) {
  LOCKED;
  impl_->drop_in = n;
}
// Not consulted for the transfer commands, which on_command() answers itself.
void CfgSim::set_command_reply(const std::string &cmd, const std::string &text) {
  LOCKED;
  impl_->command_replies[cmd] = with_zero(text);
}
void CfgSim::set_subscription_id(const std::string &json_value) {
  LOCKED;
  impl_->sub_id = json_value;
}
std::vector<std::string> CfgSim::subscriptions() const {
  LOCKED;
  return {impl_->subs.begin(), impl_->subs.end()};
}
void CfgSim::set_vod_reply(const std::string &xml) {
  LOCKED;
  impl_->vod_xml = xml;
}
void CfgSim::set_keep(bool keep) {
  LOCKED;
  impl_->keep = keep;
}
std::vector<CfgTransfer> CfgSim::transfers() const {
  LOCKED;
  return impl_->transfers;
}
std::vector<CfgFile> CfgSim::files() const {
  LOCKED;
  return impl_->files;
}
bool CfgSim::interleaved() const {
  LOCKED;
  return impl_->interleaved;
}

}  // namespace zovsim
