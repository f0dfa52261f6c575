// A DS system on loopback: the status server that answers
// "MJStatusBeginReadingRequest" with status reports, and the controllers
// that take door commands. Usable in-process from tests and as the program
// ds_sim.
#ifndef TESTS_SIM_DS_SIM_H
#define TESTS_SIM_DS_SIM_H

#include <stdint.h>

#include <string>
#include <vector>

namespace dssim {

// One status report; encode() gives its 35 bytes as the DS system sends it.
struct report {
  uint32_t controller_no = 0;  // 24 bits
  uint8_t s[6] = {0, 0, 0, 0, 0, 0};
  uint32_t card[4] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
  uint8_t event_no[4] = {0, 0, 0, 0};
  uint8_t alarm[4] = {128, 128, 128, 128};  // 128: a value that makes no event
  std::vector<uint8_t> encode() const;
};

class system {
 public:
  // Binds the status port and the controllers' command port on 127.0.0.1
  // (0: a port of zovtest::listen_port(), see support/listen_port.h).
  explicit system(int status_port = 0, int command_port = 0);
  ~system();
  system(const system &) = delete;
  system &operator=(const system &) = delete;

  bool ok() const { return status_fd_ >= 0 && command_fd_ >= 0; }
  // Stops and starts again on the same ports, as a restarted server does:
  // datagrams waiting are lost and no requester is known until the next
  // request.
  void restart();
  int status_port() const { return status_port_; }
  int command_port() const { return command_port_; }

  // The next datagram that reached the status port, as text; its sender
  // becomes where reports go. False when none came within timeout_ms.
  bool wait_request(std::string *text, int timeout_ms);
  // Sends raw bytes (a report, or anything else) to the last requester.
  bool send(const std::vector<uint8_t> &bytes);
  // Sends raw bytes to the last requester from another address (a stranger
  // on the network), bound to `ip` on any free port.
  bool send_from(const char *ip, const std::vector<uint8_t> &bytes);
  // The next datagram that reached the command port.
  bool next_command(std::vector<uint8_t> *bytes, int timeout_ms);

  int status_fd() const { return status_fd_; }
  int command_fd() const { return command_fd_; }

 private:
  int status_fd_ = -1;
  int command_fd_ = -1;
  int status_port_ = 0;
  int command_port_ = 0;
  bool have_peer_ = false;
  unsigned char peer_[16] = {};
};

std::string hex(const std::vector<uint8_t> &bytes);

}  // namespace dssim

#endif
