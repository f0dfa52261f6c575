// Platform simulator: the video middleware platform as the client library
// meets it, speaking the media-link protocol (docs/protocols/media-link.md)
// on 127.0.0.1. Usable in-process (this class) and as the program
// zovsim_platform.
//
// It accepts, refuses or ignores logins, checks password proofs, answers
// commands (reassembling fragmented ones and fragmenting long replies),
// answers per destination module through a scripted responder (answer,
// answer late, stay silent, drop the link), records each command with its
// session, reply flag and extra data, pushes events, relays broadcasts
// between logged-in clients (a type-1 text with its zero as a JSON text of
// its own on code 13, which a client delivers as message 29; other data as
// typed data), keeps GPS subscriptions per link, and breaks links on
// request.
#ifndef ZOV_SIM_PLATFORM_H
#define ZOV_SIM_PLATFORM_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct MpPackage;
#include "sim_resources.h"

namespace zovsim {

// A receiver of resource requests other than logins (uploads and the like),
// kept in files of its own.
class SimLinkPeer {
 public:
  virtual ~SimLinkPeer() = default;
  // A package on a link this peer took, on that link's thread.
  virtual void on_package(int conn, MpPackage &pkg) = 0;
  // The client closed the link: everything it sent was handed over before.
  virtual void on_close(int) {}
};

struct SimCommand {
  int conn = 0;          // the link it came on
  uint32_t session = 0;  // 0: no reply wanted
  int module_d = 0;
  std::string text;   // the whole command, fragments joined
  std::string extra;  // extra data bytes, when sent
  int fragments = 1;
  bool need_return = false;  // the command's reply flag
};

// What a module's responder does with one command.
struct SimAnswer {
  enum class Kind { reply, silent, drop };
  Kind kind = Kind::reply;
  std::string text;  // the reply, sent as it stands (no zero added)
  int delay_ms = 0;  // answer late

  static SimAnswer reply_with(std::string text, int delay_ms = 0) { return {Kind::reply, std::move(text), delay_ms}; }
  static SimAnswer stay_silent() { return {Kind::silent, {}, 0}; }
  static SimAnswer drop_link() { return {Kind::drop, {}, 0}; }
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
  // Commands to this module go to the responder instead of the handler. A
  // reply goes out only for a command that carries a session.
  using Responder = std::function<SimAnswer(const SimCommand &)>;
  void set_responder(int module_d, Responder responder);
  // 16 (full reply package) or 18 (short one).
  void set_reply_code(int code);
  // The data of the accept package for a resource request (module and
  // request type as asked); an empty text keeps the login's own data.
  using AcceptData = std::function<std::string(int module_d, int req_type)>;
  void set_accept_data(AcceptData fn);

  // Whether commands() keeps every command (default); a benchmark turns it
  // off so that its memory does not grow.
  void set_record_commands(bool record);

  // Faults.
  void set_reply_delay_ms(int ms);
  // Replies go to session + offset instead of the command's session.
  void set_wrong_session_offset(uint32_t offset);
  // While set, links are not read: their senders fill up and stall.
  void set_stall(bool stall);
  // The same for one link: while held it is not read (what came stays in
  // its socket), other links go on. Released, it is read on.
  void hold_reading(int conn, bool hold);
  // A held link reads `bytes` more, then is held again.
  void let_read(int conn, size_t bytes);
  // The next command closes its link instead of being answered.
  void set_drop_on_command(bool drop);
  // Closes every link now.
  void drop_all();

  // Sends an event text (code 20) to every logged-in link; returns how many.
  int push_event(const std::string &json);
  // Sends a package of any code whose attributes are data attributes with
  // these bytes, to every logged-in link; returns how many.
  int push_package(int code, const std::vector<std::string> &attrs);

  // GPS subscriptions ("subscribe" / "unsubscribe" commands with
  // param.dev_ids) are kept per link and answered {"ret":N} (0 unless set);
  // a silent platform takes them without answering.
  void set_gps_ret(int ret);
  void set_gps_silent(bool silent);
  // The ids subscribed on the newest link, in the order subscribed.
  std::vector<std::string> gps_subscribed() const;
  int gps_requests() const;  // subscribe and unsubscribe commands seen

  int logins() const;       // accepted logins so far
  int open_logins() const;  // logged-in links not closed yet
  int requests() const;     // resource requests seen
  int links() const;        // links accepted so far
  int held_links() const;   // links whose socket and buffers are still held
  // Links given up after a send to them failed (each said on stderr): no
  // package of theirs is handled after that.
  int failed_sends() const;
  std::vector<SimCommand> commands() const;
  std::vector<SimBroadcast> broadcasts() const;
  // The raw bytes of every resource request, as they came.
  std::vector<std::vector<uint8_t>> request_bytes() const;

  // Offered every resource request (after it is counted and recorded),
  // before the login rule; a peer it returns takes the link, and the link's
  // later packages go to that peer. Hooks are tried in the order added.
  using RequestHook = std::function<std::shared_ptr<SimLinkPeer>(int conn, MpPackage &req)>;
  void add_request_hook(RequestHook hook);
  // Sends bytes on a link; false when it is gone.
  bool send_to(int conn, const std::vector<uint8_t> &bytes);
  bool send_to(int conn, const uint8_t *bytes, size_t n);
  // Sends a command reply that no command on that link asked for, as a
  // platform that mixes up its clients would: the reply to `session`, cut
  // into pieces as any reply is, of which only the first `pieces` go out
  // (all when -1). False when the link is gone.
  bool send_reply(int conn, uint32_t session, const std::string &text, int pieces = -1, int module_d = 128);
  // Closes one link.
  void close_link(int conn);
  // Cuts one link as a lost network does: what it has not handled yet, also
  // what a held link left in its socket, is dropped unread.
  void cut_link(int conn);

  // Client talk: the simulator stands in for the other clients. Every code-21
  // package is kept; send_client_talk hands a record to every logged-in link
  // as coming for client `to` (how many links got it).
  std::vector<SimClientTalk> client_talks() const;
  int send_client_talk(const std::string &to, const std::vector<uint8_t> &record);
  // A peer that answers at once: called on the link's thread as each code-21
  // package arrives; the record it returns (none when empty) goes straight
  // back on that link, for the client that sent the package.
  using ClientTalkAnswer = std::function<std::vector<uint8_t>(const SimClientTalk &)>;
  void set_client_talk_answer(ClientTalkAnswer answer);

  // Device resources (net, video and audio talk); send_to reaches their links.
  ResourceSim &resources();

  // Polls pred every millisecond for up to ms; true once it holds.
  static bool wait_until(const std::function<bool()> &pred, int ms);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zovsim

#endif
