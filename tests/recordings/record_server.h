// A login on the platform simulator that answers the recording commands
// from a script: find_file opens session 77, find_next_file takes the next
// scripted reply ("end" once the script is used up), JSON commands take the
// reply set for their name.
#ifndef ZOV_TESTS_RECORD_SERVER_H
#define ZOV_TESTS_RECORD_SERVER_H

#include <deque>
#include <map>
#include <mutex>

#include "client_internal.h"
#include "clientsdk/client_fixture.h"
#include "net_findfile.h"
#include "sim_records.h"

class RecordServer : public ClientWithPlatform {
 protected:
  void SetUp() override {
    ClientWithPlatform::SetUp();
    sim.set_handler([this](const zovsim::SimCommand &c) { return answer(c); });
    log_in_and_wait();
  }
  void script_next(std::initializer_list<std::string> replies) {
    std::lock_guard<std::mutex> g(mu_);
    next_.insert(next_.end(), replies.begin(), replies.end());
  }
  void reply_to(const std::string &name, const std::string &reply) {
    std::lock_guard<std::mutex> g(mu_);
    by_name_[name] = reply;
  }
  // The commands the simulator received with this name, in order.
  std::vector<zovsim::SimCommand> received(const std::string &name) {
    std::vector<zovsim::SimCommand> out;
    for (auto &c : sim.commands())
      if (zovsim::parse_command(c.text).name == name) out.push_back(c);
    return out;
  }
  // The last command's text without its terminating zero (which must be
  // there).
  std::string last_text() {
    auto cmds = sim.commands();
    if (cmds.empty()) return "<none>";
    const std::string &t = cmds.back().text;
    if (t.empty() || t.back() != '\0') return "<not terminated>";
    return t.substr(0, t.size() - 1);
  }

  handle_qk open_search(int days = 1) {
    vod_time a{2024, 3, 1, 0, 0, 0}, b{2024, 3, uint16_t(1 + days), 0, 0, 0};
    if (days >= 30) b = {2024, 3, 31, 0, 0, 0};
    return client_sdk_find_file(login, 1, 0, &a, &b, "");
  }

 private:
  std::string answer(const zovsim::SimCommand &c) {
    zovsim::ParsedCommand p = zovsim::parse_command(c.text);
    std::lock_guard<std::mutex> g(mu_);
    if (p.name == "find_file") return zovsim::find_file_reply("ok", 77);
    if (p.name == "find_next_file") {
      if (next_.empty())
        return p.fields.count("count") ? zovsim::find_page_reply("end", 0, {})
                                       : zovsim::find_next_reply("end", nullptr);
      std::string r = next_.front();
      next_.pop_front();
      return r;
    }
    auto it = by_name_.find(p.name);
    if (it == by_name_.end()) return std::string("{\"ret\":-1}", 11);
    return it->second.find('\0') != std::string::npos ? it->second : it->second + std::string(1, '\0');
  }

  std::mutex mu_;
  std::deque<std::string> next_;
  std::map<std::string, std::string> by_name_;
};

#endif
