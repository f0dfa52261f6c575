/*
 * Answers TV-wall commands from reply tables keyed by command name, with the empty name as
 * fallback. The constructor hooks two responders into the simulator: one runs record searches over
 * a shared file list, the other reassembles a request sent in pieces and then answers it by its
 * own name. Tables, open searches and the transfer in progress share one mutex; the responders
 * take it, and the private helpers they call rely on that and do not lock. There is room for a
 * single transfer at a time, so its steps must come in order, beginning with start_send_buf.
 */
#include "sim_tv.h"

#include <json-c/json.h>
#include <string.h>

namespace zovsim {

namespace {

// The "cmd" of a command text (the JSON up to its zero), or "".
std::string command_name(const std::string &text, json_object **param = nullptr, json_object **root = nullptr) {
  // Copying through c_str() cuts the text at its first zero, so bytes carried behind the command
  // do not reach the parser.
  json_object *jso = json_tokener_parse(std::string(text.c_str()).c_str());
  std::string name;
  json_object *cmd = nullptr;
  if (jso != nullptr && json_object_object_get_ex(jso, "cmd", &cmd) && json_object_is_type(cmd, json_type_string))
    name = json_object_get_string(cmd);
  // param points into the parsed tree without a reference of its own, so a caller that asks for it
  // takes root as well and releases root after the last use of param.
  if (param != nullptr && jso != nullptr) json_object_object_get_ex(jso, "param", param);
  if (root != nullptr)
    *root = jso;
  else if (jso != nullptr)
    json_object_put(jso);
  return name;
}

int param_int(json_object *param, const char *key) {
  json_object *v = nullptr;
  return param != nullptr && json_object_object_get_ex(param, key, &v) ? json_object_get_int(v) : -1;
}

std::string with_zero(const std::string &s) {
  return s + '\0';
}

}  // namespace

// The responders capture this, so the object has to live as long as the simulator may call them.
// The empty-name entries set here are the fallbacks, and on_transfer_step relies on the one in
// transfer_ being there.
TvSim::TvSim(PlatformSim &sim, int own_module) {
  sim.set_responder(134, [this](const SimCommand &c) { return on_tv_command(c); });
  sim.set_responder(own_module, [this](const SimCommand &c) { return on_own_command(c); });
  on_tv("", "{\"result\":0}");
  on_tv("get_templates", "{\"ret\":0,\"templates\":[]}");
  on_own("", "{\"ret\":0}");
  on_transfer("", "{\"ret\":0}");
}

void TvSim::on_tv(const std::string &cmd, const std::string &reply, int delay_ms) {
  std::lock_guard<std::mutex> g(mu_);
  tv_[cmd] = {reply, delay_ms};
}

void TvSim::on_own(const std::string &cmd, const std::string &reply, int delay_ms) {
  std::lock_guard<std::mutex> g(mu_);
  own_[cmd] = {reply, delay_ms};
}

void TvSim::on_transfer(const std::string &cmd, const std::string &reply) {
  std::lock_guard<std::mutex> g(mu_);
  transfer_[cmd] = {reply, 0};
}

void TvSim::set_files(const std::vector<std::string> &files, int end_result) {
  std::lock_guard<std::mutex> g(mu_);
  files_ = files;
  end_result_ = end_result;
}

std::vector<int> TvSim::open_finds() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<int> out;
  for (auto &f : finds_) out.push_back(f.first);
  return out;
}

std::vector<TvSim::Transfer> TvSim::transfers() const {
  std::lock_guard<std::mutex> g(mu_);
  return transfers_;
}

SimAnswer TvSim::answer(const std::map<std::string, Script> &table, const std::string &name) {
  auto it = table.find(name);
  if (it == table.end()) it = table.find("");
  if (it == table.end() || it->second.delay_ms < 0) return SimAnswer::stay_silent();
  return SimAnswer::reply_with(with_zero(it->second.reply), it->second.delay_ms);
}

SimAnswer TvSim::on_tv_command(const SimCommand &c) {
  json_object *param = nullptr, *root = nullptr;
  std::string name = command_name(c.text, &param, &root);
  std::lock_guard<std::mutex> g(mu_);
  SimAnswer a;
  // A script under the exact name replaces the built-in search; the fallback entry does not.
  // find_close is handled below whether scripted or not.
  bool scripted = tv_.count(name) != 0;
  if (name == "find_file" && !scripted) {
    int fd = next_find_++;
    finds_[fd] = 0;
    a = SimAnswer::reply_with(with_zero("{\"find_fd\":" + std::to_string(fd) + "}"));
  } else if (name == "find_next_file" && !scripted) {
    auto it = finds_.find(param_int(param, "session"));
    std::string p;
    if (it == finds_.end()) {
      p = "\"result\":-1";
    } else if (it->second < files_.size()) {
      // With files A and B the first two calls return A and B, and later ones return end_result_.
      // The position belongs to the session, so several searches can run side by side.
      p = "\"result\":0," + files_[it->second++];
    } else {
      p = "\"result\":" + std::to_string(end_result_);
    }
    a = SimAnswer::reply_with(with_zero("{\"cmd\":\"tv_find_next_file_return\",\"param\":{" + p + "}}"));
  } else if (name == "find_close") {
    finds_.erase(param_int(param, "session"));
    a = SimAnswer::stay_silent();
  } else {
    a = answer(tv_, name);
  }
  if (root != nullptr) json_object_put(root);
  return a;
}

SimAnswer TvSim::on_own_command(const SimCommand &c) {
  std::string name = command_name(c.text);
  std::lock_guard<std::mutex> g(mu_);
  // These three names go to the transfer before own_ is consulted.
  if (name == "start_send_buf" || name == "send_buf" || name == "get_ret_buf") return on_transfer_step(name, c);
  return answer(own_, name);
}

// The request arrives in pieces behind the commands' zeros; once whole it
// is answered at once in the reply to its last piece when that is
// start_send_buf, else through get_ret_buf.
SimAnswer TvSim::on_transfer_step(const std::string &name, const SimCommand &c) {
  size_t zero = c.text.find('\0');
  std::string piece = zero == std::string::npos ? std::string() : c.text.substr(zero + 1);
  if (name == "start_send_buf") {
    json_object *param = nullptr, *root = nullptr;
    command_name(c.text, &param, &root);
    module_ = param_int(param, "module");
    size_ = size_t(param_int(param, "size"));
    if (root != nullptr) json_object_put(root);
    body_ = piece;
    pending_reply_.clear();
  } else if (name == "send_buf") {
    body_ += piece;
  } else {
    std::string r = "{\"ret\":0}" + std::string(1, '\0') + pending_reply_;
    // A reply is handed out once; asking again gives the status with nothing behind it.
    pending_reply_.clear();
    return SimAnswer::reply_with(r);
  }
  if (body_.size() < size_) return SimAnswer::reply_with(with_zero("{\"ret\":0}"));
  transfers_.push_back({module_, body_});
  auto it = transfer_.find(command_name(body_));
  if (it == transfer_.end()) it = transfer_.find("");
  std::string reply = with_zero(it->second.reply);
  // ret carries the length of the reply with its zero: a reply of 9 characters is announced as 10
  // and follows behind the separating zero.
  if (name == "start_send_buf")
    return SimAnswer::reply_with("{\"ret\":" + std::to_string(reply.size()) + "}" + std::string(1, '\0') + reply);
  pending_reply_ = reply;
  return SimAnswer::reply_with(with_zero("{\"ret\":0}"));
}

}  // namespace zovsim
