/*
 * gt_sim - a GT door controller for tests: a TCP server (one link at a
 * time) or a UDP peer on 127.0.0.1, speaking GT frames byte for byte.
 *
 * It answers the door commands ',', '-', '.' and '/' with a frame of the
 * same command and door byte and one data byte, 0x06 (done) or 0x15
 * (refused), or not at all, per command as the test sets it, and keeps the
 * door and lock states that the commands it carried out left. It pushes the
 * records a test builds (status, card, alarm, 'R'), whole, split across
 * writes, or as raw bytes. Every frame it receives is checked (start, end
 * and check byte) and kept for the test to inspect.
 *
 * The record builders put the length high byte first, as the controllers
 * do; `data` of a record is the frame's data part.
 */
#ifndef GT_SIM_H
#define GT_SIM_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace gt_sim {

using Bytes = std::vector<uint8_t>;

struct Frame {
  uint8_t seq = 0;
  uint8_t command = 0;
  uint8_t zero = 0;
  uint8_t door = 0;
  Bytes data;
  bool sound = true;  // start, end, length and check byte were right
  Bytes raw;
};

// kDone: carried out and answered; kRefused: answered refused; kSilent:
// neither carried out nor answered; kLost: carried out, but its answer never
// arrives.
enum class Reply { kDone, kRefused, kSilent, kLost };

// How the controller answers one door command.
struct Answer {
  Reply reply = Reply::kDone;
  int delay_ms = 0;    // after receiving the command
  int repeat_ms = -1;  // the same answer again this long after the first; -1: once
  // >= 0: held back until the next door command arrives, and sent this long
  // after that (delay_ms is then not used): an answer that comes late,
  // inside the next command's wait, however long that wait began after.
  int after_next_ms = -1;
};

// A whole frame: 0x02, seq, command, 0, door, length (high byte first),
// data, XOR check byte, 0x03.
Bytes build_frame(uint8_t command, uint8_t door, const Bytes &data, uint8_t seq = 0x11);
// Parses one whole frame (exactly its bytes); sound = false when wrong.
Frame parse_frame(const Bytes &raw);

struct RecordTime {
  int year = 2024, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// TCP records.
Bytes tcp_status(uint8_t door_bits, uint8_t flag = 0);
Bytes tcp_card(uint32_t card, const RecordTime &t, uint8_t type, uint8_t door, uint8_t echo);
Bytes tcp_alarm(const RecordTime &t, uint8_t type, uint8_t door, uint8_t echo);
Bytes r_record(uint8_t echo);
// UDP records.
Bytes udp_status(uint8_t door_bits, uint8_t lock_bits, const std::string &time_text = "2024-01-01 00:00:00");
Bytes udp_card(uint32_t card, uint8_t type, uint8_t door);
Bytes udp_alarm(uint8_t type, uint8_t door, const std::string &serial = "SN0001");

class Controller {
 public:
  Controller();
  ~Controller();
  Controller(const Controller &) = delete;
  Controller &operator=(const Controller &) = delete;

  // Listens (TCP) or binds (UDP) on ip (127.0.0.1 unless given; any
  // 127.x.y.z works on loopback); port 0 picks one. UDP pushes go to
  // 127.0.0.1.
  bool start_tcp(int port = 0);
  bool start_udp(int port = 0, const char *ip = "127.0.0.1");
  void stop();
  int port() const { return port_; }

  // UDP: where pushes go; learnt from the last datagram when not set.
  void set_udp_peer(int port);
  void set_reply(uint8_t command, Reply reply);
  void set_reply_all(Reply reply);
  // The next door commands, in the order received, are answered as planned;
  // once the plan is used up, set_reply rules again.
  void plan_answers(const std::vector<Answer> &plan);
  // Whether answers carry the sequence number of their command (default
  // yes); without, they carry `other`.
  void set_echo_sequence(bool echo, uint8_t other = 0x11);
  // What the controller did to door_no (0..3) so far: door open (1/0) and
  // locked (1/0); -1 until a command changed it.
  std::pair<int, int> door_state(int door_no);

  // TCP: whether a link is up now, and how many were accepted so far.
  bool connected();
  int accepted();
  bool wait_accepted(int count, std::chrono::milliseconds timeout);
  // Closes the current TCP link.
  void drop_link();
  // TCP: from now until stop, pushes a status record with the doors as the
  // commands left them every `period` while a link is up, as a real
  // controller does; the service logs out one silent for 31 s.
  void send_status_every(std::chrono::milliseconds period);

  // Sends bytes as they are: TCP to the current link, UDP as one datagram.
  bool send_raw(const Bytes &bytes);
  // Sends bytes in pieces cut at the given offsets, pausing between them.
  bool send_split(const Bytes &bytes, const std::vector<size_t> &cuts,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(30));

  std::vector<Frame> received();
  void clear_received();
  // Waits until a received frame matches; returns it through *out.
  bool wait_for(const std::function<bool(const Frame &)> &match, std::chrono::milliseconds timeout,
                Frame *out = nullptr);

 private:
  void tcp_loop();
  void udp_loop();
  void on_bytes(const Bytes &bytes, bool datagram);
  void handle_frame(const Frame &f);
  void send_later(const Bytes &bytes, int delay_ms, int repeat_ms);
  bool send_locked(const Bytes &bytes);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint8_t, Reply> replies_;
  std::vector<Answer> plan_;
  bool echo_seq_ = true;
  uint8_t other_seq_ = 0x11;
  // Answers waiting for the next door command, with their delay after it.
  std::vector<std::pair<Bytes, int>> held_;
  int door_open_[4] = {-1, -1, -1, -1};
  int door_locked_[4] = {-1, -1, -1, -1};
  // Answers sent later; joined by stop().
  std::vector<std::thread> later_;
  std::vector<Frame> received_;
  Bytes stream_;
  int listen_fd_ = -1;
  int link_fd_ = -1;
  int udp_fd_ = -1;
  int udp_peer_port_ = 0;
  int port_ = 0;
  int accepted_ = 0;
  std::atomic<bool> running_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::thread status_;
  std::mutex send_mu_;
};

}  // namespace gt_sim

#endif
