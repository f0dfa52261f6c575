/*
 * Answers a device's "config" and statistics XML commands from tables that a test fills in
 * beforehand. The lambda from responder() calls answer(), which parses and logs each command, then
 * sends it to config(), statistics() or the fallback. Config answers are looked up by numeric
 * command type; statistics answers come off a queue, one step per request. Setters and commands
 * may run on different threads, so mu_ guards the tables, the queue and the log.
 */
#include "sim_config.h"

#include <stdio.h>

#include "sim_records.h"

namespace zovsim {

namespace {

// Writes two lowercase digits per byte, high half first, so 0xAB becomes "ab". The unsigned loop
// variable matters: a signed char of 0x80 or more would give a negative index.
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Unlike config_answer(), this puts name and result in attributes and adds no zero at the end. The
// arguments go in unescaped, so they must already be valid XML.
std::string statistics_reply(const std::string &name, const std::string &result, const std::string &body) {
  return "<?xml version=\"1.0\"?>\n<command_return name=\"" + name + "\" result=\"" + result + "\">" + body +
         "</command_return>";
}

}  // namespace

std::string config_answer(const std::string &function, const std::string &command_type, const std::string &result,
                          const std::string *item) {
  std::string s = "<?xml version=\"1.0\"?>\n<command name=\"config\">\n<function>" + function +
                  "</function>\n<command_type>" + command_type + "</command_type>\n<result>" + result + "</result>\n";
  // A null item leaves the element out, while an empty one still yields an empty out_buffer.
  if (item != nullptr) s += "<out_buffer>" + hex(*item) + "</out_buffer>\n";
  // The terminating zero is part of the string's size. Appending a "\0" literal instead would add
  // nothing.
  return s + "</command>" + std::string(1, '\0');
}

// The lambda holds a bare this, so the simulator must outlive whatever keeps the responder.
PlatformSim::Responder DeviceConfigSim::responder() {
  return [this](const SimCommand &c) { return answer(c); };
}

void DeviceConfigSim::set_item(int type, const std::string &bytes) {
  std::lock_guard<std::mutex> g(mu_);
  items_[type] = bytes;
}
void DeviceConfigSim::set_result(int type, const std::string &result) {
  std::lock_guard<std::mutex> g(mu_);
  results_[type] = result;
}
void DeviceConfigSim::set_answer_type(int type, const std::string &command_type) {
  std::lock_guard<std::mutex> g(mu_);
  answer_types_[type] = command_type;
}
void DeviceConfigSim::set_answer_function(int type, const std::string &function) {
  std::lock_guard<std::mutex> g(mu_);
  functions_[type] = function;
}
void DeviceConfigSim::set_raw(int type, const std::string &text) {
  std::lock_guard<std::mutex> g(mu_);
  raws_[type] = text;
}
void DeviceConfigSim::set_open_result(const std::string &result) {
  std::lock_guard<std::mutex> g(mu_);
  open_result_ = result;
}
void DeviceConfigSim::script(std::initializer_list<SimStatisticsStep> steps) {
  std::lock_guard<std::mutex> g(mu_);
  // Steps are appended, so a second script() call continues the first one.
  steps_.insert(steps_.end(), steps.begin(), steps.end());
}

SimStatisticsStep DeviceConfigSim::record(const std::string &result, uint32_t ch, uint32_t push, uint32_t pop,
                                          SimTime t) {
  SimStatisticsStep s;
  s.result = result;
  s.record = {ch, push, pop, t};
  s.with_record = true;
  return s;
}
SimStatisticsStep DeviceConfigSim::plain(const std::string &result) {
  SimStatisticsStep s;
  s.result = result;
  return s;
}
SimStatisticsStep DeviceConfigSim::silence() {
  SimStatisticsStep s;
  s.silent = true;
  return s;
}

std::vector<SimCommand> DeviceConfigSim::seen(const std::string &name) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<SimCommand> out;
  for (const auto &p : seen_)
    if (p.first == name) out.push_back(p.second);
  return out;
}

// Takes no lock itself because seen() locks mu_, which is not recursive.
std::vector<std::string> DeviceConfigSim::config_texts(int type) const {
  std::vector<std::string> out;
  for (const SimCommand &c : seen("config")) {
    ParsedCommand p = parse_command(c.text);
    // Compares text, not numbers: a command without command_type matches no type here, not even 0,
    // although config() handles it as type 0.
    if (p.fields["command_type"] == std::to_string(type)) out.push_back(c.text);
  }
  return out;
}

SimAnswer DeviceConfigSim::answer(const SimCommand &c) {
  ParsedCommand p = parse_command(c.text);
  // An empty text is what the library sends for a write it has no form for.
  if (c.text.find_first_not_of('\0') == std::string::npos) p.name = "config";
  // Any name containing "statistics" is logged and kept from the fallback, even one that
  // statistics() then leaves unanswered.
  if (p.name == "config" || p.name.find("statistics") != std::string::npos) {
    {
      // This lock must end with the block, since config() and statistics() lock mu_ again.
      std::lock_guard<std::mutex> g(mu_);
      seen_.emplace_back(p.name, c);
    }
    if (p.name == "config") return config(c, p.fields);
    return statistics(p.name, c);
  }
  // Runs without mu_, so a fallback may call this object's setters.
  if (fallback_) return fallback_(c);
  return SimAnswer::stay_silent();
}

SimAnswer DeviceConfigSim::config(const SimCommand &c, const std::map<std::string, std::string> &f) {
  (void)c;
  auto field = [&](const char *k) {
    auto it = f.find(k);
    return it == f.end() ? std::string() : it->second;
  };
  std::string type_text = field("command_type");
  std::string function = field("function");
  // atoi gives 0 for missing or non-numeric text, which is how an empty command ends up as type 0.
  int type = atoi(type_text.c_str());
  std::lock_guard<std::mutex> g(mu_);
  // A raw text overrides every other setting for its type.
  if (raws_.count(type)) return SimAnswer::reply_with(raws_[type]);
  bool read = function == "get_dvr_config" || type == 90001;
  std::string answer_function = read ? "get_dvr_config" : "set_dvr_config";
  // Changes only the name in the answer; whether an item is attached still depends on the request.
  if (functions_.count(type)) answer_function = functions_[type];
  std::string answer_type = answer_types_.count(type) ? answer_types_[type] : type_text;
  std::string result = results_.count(type) ? results_[type] : "ok";
  // Points into the map, so mu_ has to stay held until config_answer() has encoded the bytes.
  const std::string *item = read && items_.count(type) ? &items_[type] : nullptr;
  return SimAnswer::reply_with(config_answer(answer_function, answer_type, result, item));
}

SimAnswer DeviceConfigSim::statistics(const std::string &name, const SimCommand &c) {
  (void)c;
  std::lock_guard<std::mutex> g(mu_);
  if (name == "find_statistics") {
    // The number is used up whatever open_result_ says: the first search gets 500, the second 501.
    std::string body = "<session_id>" + std::to_string(next_session_++) + "</session_id>";
    return SimAnswer::reply_with(statistics_reply(name, open_result_, body));
  }
  if (name != "find_next_statistics") return SimAnswer::stay_silent();
  SimStatisticsStep s = plain("null");
  if (!steps_.empty()) {
    s = steps_.front();
    steps_.pop_front();
  }
  // Checked after the pop, so a silent step uses up its place in the script.
  if (s.silent) return SimAnswer::stay_silent();
  std::string body;
  if (s.with_record) {
    const SimStatistic &r = s.record;
    // The markup takes 111 characters and six ints at most 11 each, 177 in all, so the text is not
    // cut off.
    char t[256];
    snprintf(t, sizeof t,
             "<occur_time><year>%d</year><month>%d</month><day>%d</day><hour>%d</hour><minute>%d</minute>"
             "<second>%d</second></occur_time>",
             r.time.year, r.time.month, r.time.day, r.time.hour, r.time.minute, r.time.second);
    body = "<ch>" + std::to_string(r.ch) + "</ch><push_person_num>" + std::to_string(r.push) +
           "</push_person_num><pop_person_num>" + std::to_string(r.pop) + "</pop_person_num>" + t;
  }
  return SimAnswer::reply_with(statistics_reply(name, s.result, body));
}

}  // namespace zovsim
