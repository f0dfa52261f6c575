/*
 * Answers service commands on the modules given to serve() and keeps a record of what it saw for
 * the test to read back. A command is offered to transfer_step, then to file_step, and otherwise
 * goes to answer(), which chooses between silence, a scripted reply and a default. A completed
 * buffer transfer feeds its gathered request into the same answer(). The simulator's callbacks and
 * the NvrSim share one State through a shared_ptr, so the callbacks stay valid after the NvrSim is
 * gone. Its mutex is not recursive: answer() and delay_of() lock it themselves and must be called
 * without it.
 */
#include "sim_nvr.h"

#include <stdint.h>

#include <algorithm>
#include <mutex>

#include "sim_records.h"
#include "zovmedia.h"

namespace zovsim {

namespace {

// Pieces of a buffer-transfer reply, well below one command's capacity.
constexpr size_t kPiece = 60000;

// Builds a JSON status, a zero byte and then the raw payload. The zero is there even without a
// payload, so a reader can find where the JSON ends.
std::string with_payload(int ret, const std::string &payload = {}) {
  std::string s = "{\"ret\":" + std::to_string(ret) + "}";
  s.push_back('\0');
  return s + payload;
}

// The default stands in only for an absent key; a key that is present but empty gives the empty
// text. Keys of nested values are paths such as "param/host_id".
std::string field(const ParsedCommand &pc, const std::string &key, const std::string &def = {}) {
  auto it = pc.fields.find(key);
  return it == pc.fields.end() ? def : it->second;
}

// A value read from a command, back inside a JSON string.
std::string esc(const std::string &v) {
  std::string out;
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string channel_status(const std::string &host, int ch, int is_rec) {
  return "{\"host_id\":\"" + esc(host) + "\",\"ch\":" + std::to_string(ch) +
         ",\"data_type\":0,\"vs_id\":\"vs-1\",\"ms_id\":\"ms-1\",\"ms_ip\":\"127.0.0.1\",\"ms_port\":5000,"
         "\"file_type\":1,\"is_rec\":" +
         std::to_string(is_rec) + ",\"rec_error_type\":0}";
}

}  // namespace

// Holds the scripted behaviour, the progress of each link and the recorded traffic. The maps keyed
// by int use the link number, so transfers on different links do not mix.
struct NvrSim::State {
  struct Transfer {
    int module = 0;
    size_t size = 0;
    std::string data;
    // Starts at 1 because start_send_buf already carries the first chunk itself.
    int next_idx = 1;
    std::string pending;  // reply payload not handed out yet
  };
  struct FileUpload {
    std::string name;
    std::string data;
    // Starts at 0, unlike a buffer transfer, because start_send_file brings just the name and the
    // first send_file has index 0.
    int next_idx = 0;
  };

  mutable std::mutex mu;
  std::map<std::string, std::string> replies;
  std::vector<std::string> silent;
  std::map<std::string, int> delays;
  // The expected indexes count up from 0, so -1 makes no piece fail.
  int fail_idx = -1;
  std::vector<std::string> ids_results;
  std::map<int, size_t> ids_pos;  // per link
  std::map<int, Transfer> transfers;
  std::map<int, FileUpload> uploads;
  std::map<std::string, std::string> files;
  std::vector<std::string> file_steps;
  std::vector<SimServiceCommand> seen;
  std::vector<SimLoginRequest> logins;

  // The reply of one command (or transferred request); false: no answer.
  int delay_of(const std::string &text) {
    ParsedCommand pc = parse_command(text);
    std::lock_guard<std::mutex> g(mu);
    auto it = delays.find(pc.name);
    return it == delays.end() ? 0 : it->second;
  }

  bool answer(int conn, int module, bool transferred, const std::string &text, std::string *out) {
    ParsedCommand pc = parse_command(text);
    std::string name = pc.ok ? pc.name : "";
    std::lock_guard<std::mutex> g(mu);
    // Recorded before the reply is chosen, so silenced commands show up in commands() too. Going
    // through c_str() cuts the text at its first zero.
    seen.push_back({conn, module, transferred, name, std::string(text.c_str())});
    // Silence wins over a scripted reply, and a scripted reply wins over the default.
    if (std::find(silent.begin(), silent.end(), name) != silent.end()) return false;
    auto it = replies.find(name);
    if (it != replies.end()) {
      *out = it->second;
      return true;
    }
    *out = default_reply(conn, transferred, pc);
    return true;
  }

  std::string default_reply(int conn, bool transferred, const ParsedCommand &pc) {
    // The caller holds mu, which the search position in ids_pos relies on. A name that matches
    // nothing below ends with "ret" -1.
    const std::string &n = pc.name;
    std::string host = field(pc, "param/host_id", "host-1");
    if (n == "config") return config_item(pc);
    if (n == "start_record") return "{\"ret\":0,\"filename\":\"" + esc(field(pc, "param/devid")) + "_rec.mp4\"}";
    if (n == "nvr_get_rec_path") return "{\"ret\":52,\"file_path\":\"/nvr/" + esc(field(pc, "param/devid")) + ".mp4\"}";
    if (n == "extract_frame_by_file") return "{\"ret\":0,\"session_id\":" + field(pc, "param/session_id") + "}";
    if (n == "get_rec_channel_record_by_chid") {
      // The same command has two reply shapes: an array of channel states when it came through a
      // buffer transfer, a flat object when it came directly on a link.
      if (transferred) return "[" + channel_status(host, atoi(field(pc, "param/ch").c_str()), 1) + "]";
      return "{\"ret\":0,\"is_rec\":1,\"rec_error_type\":0}";
    }
    if (n == "get_rec_channel_record_by_devid" || n == "get_all_rec_channel_status")
      return "[" + channel_status(host, 1, 1) + "," + channel_status(host, 2, 0) + "]";
    if (n == "get_disk_status")
      return "[{\"free_driver\":\"/data1\",\"all_space\":1000,\"free_space\":300},"
             "{\"free_driver\":\"/data2\",\"all_space\":2000,\"free_space\":1500}]";
    if (n == "get_disk_remain_time") return "{\"remain_time\":3600}";
    if (n == "get_record_template") return "{\"ret\":0,\"template\":\"all-day\"}";
    if (n == "ids_get_status") return "{\"ret\":0,\"status\":2,\"progress\":50,\"err\":0}";
    if (n == "ids_find") {
      // A new search rewinds this link alone; searches on other links keep their place.
      ids_pos[conn] = 0;
      return "{\"ret\":1,\"count\":" + std::to_string(ids_results.size()) + "}";
    }
    if (n == "ids_find_next") return next_results(conn, atoi(field(pc, "param/count").c_str()));
    if (n == "ids_create_task") return "{\"ret\":0}";
    if (n == "get_router_version") return "{\"ret\":3}";
    static const char *const k_ok[] = {
        "stop_record",       "stop_record_ex",      "start_back_record", "stop_back_record",   "lock_record",
        "lock_record_batch", "unlock_record_batch", "unlock_record",     "delete_rec_by_time", "delete_rec_by_file",
        "restart_app",       "send_return",         "ids_find_close",    "ids_destroy_task",   "ids_restar_app",
        "start_build_task",  "stop_build_task",     "set_ms_id",         "reload_static_link"};
    for (const char *k : k_ok)
      if (n == k) return "{\"ret\":0}";
    return "{\"ret\":-1}";
  }

  std::string next_results(int conn, int count) {
    size_t &pos = ids_pos[conn];
    if (pos >= ids_results.size()) return "{\"ret\":0}";
    // With five results and a count of 2 the pages are 0-1, 2-3 and 4, and the next call answers
    // "ret" 0. The count is raised to at least 0 before the cast, since a negative one would
    // become a huge size_t; a count of 0 gives an empty page and leaves the position alone.
    size_t end = std::min(ids_results.size(), pos + size_t(std::max(count, 0)));
    std::string s = "{\"ret\":1,\"result\":[";
    for (size_t i = pos; i < end; i++) s += (i > pos ? "," : "") + ids_results[i];
    pos = end;
    return s + "]}";
  }

  // A video server's items 20012 and 20013, filled from the request's
  // channel.
  std::string config_item(const ParsedCommand &pc) {
    int type = atoi(field(pc, "command_type").c_str());
    int32_t ch = atoi(field(pc, "channel").c_str());
    std::string rec;
    // Appends a 32-bit value low byte first, whatever the host's byte order: 258 becomes 2, 1, 0,
    // 0.
    auto put = [&rec](int32_t v) {
      for (int i = 0; i < 4; i++) rec.push_back(char(uint32_t(v) >> (8 * i)));
    };
    if (type == 20012) {
      // Sixty zero bytes and three values make a record of 72 bytes, with the channel at offset
      // 60.
      rec.assign(60, '\0');
      put(ch);
      put(1);
      put(7);
    } else if (type == 20013) {
      put(ch);
      put(atoi(field(pc, "weekday", "0").c_str()));
      // Counting bytes 1 to 140 give each position its own value, so a field read from the wrong
      // offset is noticed. With the two leading values the record is 148 bytes.
      for (int i = 0; i < 140; i++) rec.push_back(char(i + 1));
    } else {
      return config_reply(type, "", "error");
    }
    return config_reply(type, rec);
  }

  // The buffer transfer's commands; false when the command is none of them.
  bool transfer_step(const SimCommand &c, const ParsedCommand &pc, std::string *out) {
    // Splits at the first zero only, because the raw chunk behind the JSON may hold zeros of its
    // own.
    size_t zero = c.text.find('\0');
    std::string chunk = zero == std::string::npos ? std::string() : c.text.substr(zero + 1);
    std::string request;
    int module = 0;
    {
      // This block ends before answer() is called, since answer() takes the same mutex and would
      // deadlock under it. The request is copied out for that reason.
      std::lock_guard<std::mutex> g(mu);
      if (pc.name == "start_send_buf") {
        Transfer &t = transfers[c.conn];
        // Starts afresh, so data, index and unread reply of an earlier transfer on this link are
        // dropped.
        t = Transfer{};
        t.module = atoi(field(pc, "param/module").c_str());
        t.size = size_t(atol(field(pc, "param/size").c_str()));
        t.data = chunk;
      } else if (pc.name == "send_buf") {
        Transfer &t = transfers[c.conn];
        // The expected index moves on even when it did not match: if 1 is expected and 2 arrives,
        // the answer is -1 and 2 is expected next.
        if (atoi(field(pc, "param/idx").c_str()) != t.next_idx++) {
          *out = with_payload(-1);
          return true;
        }
        t.data += chunk;
      } else if (pc.name == "get_ret_buf") {
        Transfer &t = transfers[c.conn];
        // Hands out the waiting reply piece by piece, with "ret" 1 while more remains and 0 on the
        // last piece. A payload of 150001 bytes goes out as 60000, 60000 and 30001.
        size_t n = std::min(kPiece, t.pending.size());
        std::string piece = t.pending.substr(0, n);
        t.pending.erase(0, n);
        *out = with_payload(t.pending.empty() ? 0 : 1, piece);
        return true;
      } else {
        return false;
      }
      Transfer &t = transfers[c.conn];
      // Until the announced size is reached each chunk is just acknowledged. The chunk that
      // reaches it falls through and has the request answered.
      if (t.data.size() < t.size) {
        *out = with_payload(0);
        return true;
      }
      request = t.data;
      module = t.module;
    }
    std::string reply;
    // The transfer itself is still answered for a silenced command: its reply becomes empty, and
    // the payload is the single zero byte added below.
    if (!answer(c.conn, module, true, request, &reply)) reply.clear();
    std::string payload = reply;
    payload.push_back('\0');
    bool first = pc.name == "start_send_buf";
    std::lock_guard<std::mutex> g(mu);
    // Only a request that fitted into start_send_buf can get its reply at once, with "ret" giving
    // the size including the zero: a reply of 5 characters gives 6. Otherwise "ret" is 0 and the
    // payload waits for get_ret_buf.
    if (first && payload.size() <= kPiece) {
      *out = with_payload(int(payload.size()), payload);
    } else {
      transfers[c.conn].pending = payload;
      *out = with_payload(0);
    }
    return true;
  }

  // The file transfer's commands; false when the command is none of them.
  bool file_step(const SimCommand &c, const ParsedCommand &pc, std::string *out) {
    std::lock_guard<std::mutex> g(mu);
    if (pc.name != "start_send_file" && pc.name != "send_file" && pc.name != "stop_send_file") return false;
    file_steps.push_back(pc.name);
    FileUpload &u = uploads[c.conn];
    int ret = 0;
    if (pc.name == "start_send_file") {
      u = FileUpload{};
      u.name = field(pc, "param/filename");
    } else if (pc.name == "send_file") {
      int idx = atoi(field(pc, "param/idx").c_str());
      // The index is compared and advanced first, so a piece failed on purpose still counts. With
      // fail_idx 1, piece 1 gets "ret" 1 and is left out of the data, and piece 2 is accepted
      // next.
      if (idx != u.next_idx++ || idx == fail_idx)
        ret = 1;
      else
        u.data += c.extra;
    } else {
      // The file becomes visible in files() at this point, replacing an earlier one of the same
      // name.
      files[u.name] = u.data;
    }
    *out = "{\"ret\":" + std::to_string(ret) + "}";
    out->push_back('\0');
    return true;
  }
};

NvrSim::NvrSim(PlatformSim &sim) : sim_(sim), st_(std::make_shared<State>()) {
  std::shared_ptr<State> st = st_;
  // Just takes notes: it returns no peer for the link. The request type is read low byte first and
  // stays 0 when the attribute is missing or too short.
  sim_.add_request_hook([st](int conn, MpPackage &req) -> std::shared_ptr<SimLinkPeer> {
    SimLoginRequest r;
    r.conn = conn;
    r.module_d = mp_get_module_d(&req);
    if (req.size >= 4 && mp_attr_data_len(req.attr[3]) >= 2) {
      const uint8_t *t = mp_attr_data(req.attr[3]);
      r.req_type = t[0] | t[1] << 8;
    }
    std::lock_guard<std::mutex> g(st->mu);
    st->logins.push_back(r);
    return nullptr;
  });
}

void NvrSim::serve(int module_d) {
  std::shared_ptr<State> st = st_;
  // Modules served by one NvrSim share its scripts and records. The delay is looked up for plain
  // commands, not for the steps of a buffer or file transfer.
  sim_.set_responder(module_d, [st](const SimCommand &c) {
    ParsedCommand pc = parse_command(c.text);
    std::string out;
    if (st->transfer_step(c, pc, &out) || st->file_step(c, pc, &out)) return SimAnswer::reply_with(out);
    if (!st->answer(c.conn, c.module_d, false, c.text, &out)) return SimAnswer::stay_silent();
    return SimAnswer::reply_with(out, st->delay_of(c.text));
  });
}

void NvrSim::set_reply(const std::string &cmd, const std::string &text) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->replies[cmd] = text;
}

void NvrSim::set_silent(const std::string &cmd) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->silent.push_back(cmd);
}

void NvrSim::set_delay(const std::string &cmd, int ms) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->delays[cmd] = ms;
}

void NvrSim::fail_send_file(int idx) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->fail_idx = idx;
}

void NvrSim::set_ids_results(std::vector<std::string> results) {
  std::lock_guard<std::mutex> g(st_->mu);
  st_->ids_results = std::move(results);
}

std::vector<SimServiceCommand> NvrSim::commands() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->seen;
}

std::vector<SimServiceCommand> NvrSim::commands(const std::string &name) const {
  std::vector<SimServiceCommand> out;
  // Filters the copy that commands() made under the lock, so it takes no lock here; doing so
  // around that call would deadlock.
  for (const SimServiceCommand &c : commands())
    if (c.name == name) out.push_back(c);
  return out;
}

std::vector<SimLoginRequest> NvrSim::login_requests() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->logins;
}

std::map<std::string, std::string> NvrSim::files() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->files;
}

std::vector<std::string> NvrSim::file_steps() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->file_steps;
}

}  // namespace zovsim
