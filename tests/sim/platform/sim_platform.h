// Platform simulator: the video middleware platform as the client library
// meets it, speaking the media-link protocol (docs/protocols/media-link.md)
// on 127.0.0.1. Usable in-process (this class) and as the program
// zovsim_platform.
//
// It accepts, refuses or ignores logins, checks password proofs, answers
// commands (reassembling fragmented ones and fragmenting long replies),
// pushes events, relays broadcasts between logged-in clients (a type-1
// text with its zero as a JSON text of its own on code 13, which a client
// delivers as message 29; other data as typed data), and breaks links on
// request.
#ifndef ZOV_SIM_PLATFORM_H
#define ZOV_SIM_PLATFORM_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_resources.h"

namespace zovsim {

struct SimCommand {
  int conn = 0;          // the link it came on
  uint32_t session = 0;  // 0: no reply wanted
  int module_d = 0;
  std::string text;   // the whole command, fragments joined
  std::string extra;  // extra data bytes, when sent
  int fragments = 1;
};

struct SimBroadcast {
  int conn = 0;
  int code = 0;
  int32_t type = 0;
  std::string data;
};

// A client-talk package (code 21) a client sent: the client it is for and
// the talk record.
struct SimClientTalk {
  int conn = 0;
  std::string to;
  std::vector<uint8_t> record;
};

class PlatformSim {
 public:
  enum class LoginMode { accept, refuse, silent };
  // The reply text of a command; the default echoes the command.
  using Handler = std::function<std::string(const SimCommand &)>;

  PlatformSim();
  ~PlatformSim();
  PlatformSim(const PlatformSim &) = delete;
  PlatformSim &operator=(const PlatformSim &) = delete;

  // Listens on 127.0.0.1:port (0: any free port). False when it cannot.
  bool start(int port = 0);
  void stop();
  int port() const;

  void set_login_mode(LoginMode mode);
  // Logins of this user must prove this password; others are refused with
  // reason 2. Without a call any proof is taken.
  void set_password(const std::string &user, const std::string &password);
  void set_handler(Handler handler);
  // 16 (full reply package) or 18 (short one).
  void set_reply_code(int code);

  // Faults.
  void set_reply_delay_ms(int ms);
  // Replies go to session + offset instead of the command's session.
  void set_wrong_session_offset(uint32_t offset);
  // While set, links are not read: their senders fill up and stall.
  void set_stall(bool stall);
  // The next command closes its link instead of being answered.
  void set_drop_on_command(bool drop);
  // Closes every link now.
  void drop_all();

  // Sends an event text (code 20) to every logged-in link; returns how many.
  int push_event(const std::string &json);

  int logins() const;    // accepted logins so far
  int requests() const;  // resource requests seen
  int links() const;     // links accepted so far
  int open_logins() const;  // logged-in links not yet closed
  std::vector<SimCommand> commands() const;
  std::vector<SimBroadcast> broadcasts() const;
  // The raw bytes of every resource request, as they came.
  std::vector<std::vector<uint8_t>> request_bytes() const;

  // Client talk: the simulator stands in for the other clients. Every code-21
  // package is kept; send_client_talk hands a record to every logged-in link
  // as coming for client `to` (how many links got it).
  std::vector<SimClientTalk> client_talks() const;
  int send_client_talk(const std::string &to, const std::vector<uint8_t> &record);

  // Device resources (net, video and audio talk) and a raw send down one of
  // their links.
  ResourceSim &resources();
  void send_to_conn(int conn, const std::vector<uint8_t> &bytes);
  // Closes one link.
  void drop_conn(int conn);

  // Polls pred every millisecond for up to ms; true once it holds.
  static bool wait_until(const std::function<bool()> &pred, int ms);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zovsim

#endif
