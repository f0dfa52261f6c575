// The platform's configuration side, attached to a PlatformSim: the buffer
// transfer (start_send_buf / send_buf / get_ret_buf) and the file transfer
// (start_send_file / send_file / stop_send_file) on the login's module, the
// plain host commands and "subscribe" / "unsubscribe" there too, and the VOD
// service's XML commands on module 131.
//
// A whole transfer request goes to the service of the module it names (1,
// 2, 134, 135, 136): a reply set per command name ("cmd" of the request),
// else {"ret":0}. The reply payload travels back as the script says: in
// get_ret_buf pieces (default) or whole in the first reply. Tests can also
// queue raw replies, sent as they stand to the next commands, to play a
// platform that answers wrongly.
#ifndef ZOV_SIM_CFG_H
#define ZOV_SIM_CFG_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_platform.h"

namespace zovsim {

struct CfgTransfer {
  int module = -1;      // "module" of start_send_buf
  long long size = -1;  // "size"
  long long ret_size = -1;
  std::string start_text;           // the start_send_buf JSON text
  std::vector<size_t> piece_sizes;  // request bytes per command, in order
  std::vector<int> idxs;            // idx of each send_buf
  std::string body;                 // the request bytes, joined (when kept)
  size_t received = 0;              // request bytes that came
  bool complete = false;            // size bytes came
  int get_rounds = 0;               // get_ret_buf commands answered
};

struct CfgFile {
  std::string start_text;  // the start_send_file JSON text
  std::string filename;
  std::vector<int> idxs;
  std::vector<size_t> piece_sizes;
  std::string bytes;
  bool stopped = false;
};

class CfgSim {
 public:
  enum class Delivery { pieces, whole_first };

  // Takes the responders of login_module and of module 131.
  CfgSim(PlatformSim &sim, int login_module);
  ~CfgSim();
  CfgSim(const CfgSim &) = delete;
  CfgSim &operator=(const CfgSim &) = delete;

  // The payload a service answers a command with (a zero is added).
  void set_reply(int module, const std::string &cmd, const std::string &text);
  // The same without the zero: bytes as they stand.
  void set_reply_bytes(int module, const std::string &cmd, const std::string &bytes);
  // Any service's answer: (module, cmd, request) -> payload bytes; replaces
  // the replies set per command.
  using Service = std::function<std::string(int module, const std::string &cmd, const std::string &request)>;
  void set_service(Service fn);

  void set_delivery(Delivery d);
  // Payload bytes per get_ret_buf reply (default 40,960).
  void set_piece(int bytes);
  // get_ret_buf answers {"ret":1} with nothing, for ever.
  void set_endless(bool on);
  // Replies (JSON text, zero, payload) sent as they stand to the next
  // commands on the login's module, one each, before the script.
  void push_raw(const std::string &bytes);
  // The next n commands on the login's module get no answer.
  void set_silent(int n);
  // The n-th next command on the login's module (1: the next) closes its
  // link instead of being answered.
  void drop_at(int n);

  // Replies of the plain commands, by name (with their zero).
  void set_command_reply(const std::string &cmd, const std::string &text);
  // The identifier a subscription gets (default "sub-1").
  void set_subscription_id(const std::string &json_value);
  // Descriptions subscribed and not cancelled.
  std::vector<std::string> subscriptions() const;

  // The VOD service's answer to get_vod_link_num (a whole reply text).
  void set_vod_reply(const std::string &xml);

  // Keep the bodies of transfers and files (default on).
  void set_keep(bool keep);
  std::vector<CfgTransfer> transfers() const;
  std::vector<CfgFile> files() const;
  // A start_send_buf or start_send_file came while a transfer was open.
  bool interleaved() const;

  struct Impl;

 private:
  PlatformSim &sim_;
  std::shared_ptr<Impl> impl_;
  int login_module_;
};

// Splits a two-layer reply or command: the JSON text before the first zero
// and the bytes after it (npos-free: no zero gives the whole as text).
struct CfgParts {
  std::string text;
  std::string rest;
  bool has_zero = false;
};
CfgParts cfg_split(const std::string &bytes);

}  // namespace zovsim

#endif
