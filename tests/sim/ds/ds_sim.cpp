/*
 * Plays a DS system over two loopback UDP sockets, one for status requests and reports, one for
 * door commands. Reading a request stores its sender, and both ways of sending go to that address,
 * so they fail until a request was read. Nothing is locked, so restart() must not overlap other
 * calls.
 */
#include "ds_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/listen_port.h"

namespace dssim {

namespace {

// Port 0 lets the kernel choose; getsockname then gives the real number. *bound is written only on
// success.
int open_udp(int port, int *bound) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr *)&a, &len);
  *bound = ntohs(a.sin_port);
  return fd;
}

// A time-out and a poll error both give false. A timeout of 0 only checks, a negative one waits
// without limit.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

// The controller number goes high byte first, each card word low byte first with the event number
// on top: card 0x123456 with event 7 becomes 56 34 12 07. Bytes 3, 4 and 34 stay zero.
std::vector<uint8_t> report::encode() const {
  std::vector<uint8_t> b(35, 0);
  b[0] = 0x4D;
  b[1] = 0x34;
  b[2] = 0x53;
  b[5] = (uint8_t)(controller_no >> 16);
  b[6] = (uint8_t)(controller_no >> 8);
  b[7] = (uint8_t)controller_no;
  for (int i = 0; i < 6; i++) b[8 + i] = s[i];
  for (int n = 0; n < 4; n++) {
    uint32_t word = (card[n] & 0xFFFFFF) | ((uint32_t)event_no[n] << 24);
    for (int k = 0; k < 4; k++) b[14 + 4 * n + k] = (uint8_t)(word >> (8 * k));
    b[30 + n] = alarm[n];
  }
  return b;
}

// A port the kernel chose for port 0 may be taken by another socket as soon
// as restart() lets go of it: ports of the tests' helper instead, another
// one when some other program took the first before the bind.
system::system(int status_port, int command_port) {
  const auto open = [](int port, int *fd, int *bound) {
    if (port != 0) {
      *fd = open_udp(port, bound);
      return;
    }
    zovtest::start_on_listen_port([&](int p) { return (*fd = open_udp(p, bound)) >= 0; });
  };
  open(status_port, &status_fd_, &status_port_);
  open(command_port, &command_fd_, &command_port_);
}

// Both sockets are closed before the ports are bound again, since the old ones still hold them. If
// a bind fails, ok() turns false and the stored port stays, so another restart tries the same one.
void system::restart() {
  if (status_fd_ >= 0) close(status_fd_);
  if (command_fd_ >= 0) close(command_fd_);
  have_peer_ = false;
  int port = status_port_;
  status_fd_ = open_udp(port, &status_port_);
  port = command_port_;
  command_fd_ = open_udp(port, &command_port_);
}

system::~system() {
  if (status_fd_ >= 0) close(status_fd_);
  if (command_fd_ >= 0) close(command_fd_);
}

bool system::wait_request(std::string *text, int timeout_ms) {
  if (!wait_readable(status_fd_, timeout_ms)) return false;
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  ssize_t n = recvfrom(status_fd_, buf, sizeof(buf), 0, (sockaddr *)&from, &len);
  if (n < 0) return false;
  memcpy(peer_, &from, sizeof(from));
  have_peer_ = true;
  // An empty datagram counts as a request too; one longer than the buffer is cut to 2048 bytes.
  if (text) text->assign(buf, (size_t)n);
  return true;
}

bool system::send(const std::vector<uint8_t> &bytes) {
  if (!have_peer_) return false;
  sockaddr_in to;
  memcpy(&to, peer_, sizeof(to));
  return sendto(status_fd_, bytes.data(), bytes.size(), 0, (sockaddr *)&to, sizeof(to)) == (ssize_t)bytes.size();
}

// Uses a socket of its own, as the status socket is tied to its address. `ip` must belong to this
// machine, or the bind fails and nothing is sent.
bool system::send_from(const char *ip, const std::vector<uint8_t> &bytes) {
  if (!have_peer_) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &from.sin_addr);
  sockaddr_in to;
  memcpy(&to, peer_, sizeof(to));
  bool ok = bind(fd, (sockaddr *)&from, sizeof(from)) == 0 &&
            sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&to, sizeof(to)) == (ssize_t)bytes.size();
  close(fd);
  return ok;
}

// The sender is not kept, so a command does not change where reports go.
bool system::next_command(std::vector<uint8_t> *bytes, int timeout_ms) {
  if (!wait_readable(command_fd_, timeout_ms)) return false;
  uint8_t buf[2048];
  ssize_t n = recv(command_fd_, buf, sizeof(buf), 0);
  if (n < 0) return false;
  bytes->assign(buf, buf + n);
  return true;
}

// Bytes 0x4D and 0x05 give "4D 05"; no bytes give an empty string.
std::string hex(const std::vector<uint8_t> &bytes) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    snprintf(b, sizeof(b), i ? " %02X" : "%02X", bytes[i]);
    out += b;
  }
  return out;
}

}  // namespace dssim
