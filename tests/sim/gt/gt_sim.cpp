// The simulated controller: frames, records, and the socket loop.
#include "gt_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace gt_sim {

namespace {

// Fills six bytes from offset at, seconds first and the year last as its distance from 2000:
// 2024-01-01 00:00:00 becomes 0, 0, 0, 1, 1, 24. The caller must have sized d to at least at + 6.
void put_time(Bytes &d, size_t at, const RecordTime &t) {
  d[at + 0] = static_cast<uint8_t>(t.second);
  d[at + 1] = static_cast<uint8_t>(t.minute);
  d[at + 2] = static_cast<uint8_t>(t.hour);
  d[at + 3] = static_cast<uint8_t>(t.day);
  d[at + 4] = static_cast<uint8_t>(t.month);
  d[at + 5] = static_cast<uint8_t>(t.year - 2000);
}

// Low byte first, unlike the frame's length field: card 10001 (0x2711) is stored as 0x11, 0x27,
// 0x00, 0x00.
void put_card(Bytes &d, uint32_t card) {
  for (int i = 0; i < 4; ++i) d[static_cast<size_t>(i)] = static_cast<uint8_t>(card >> (8 * i));
}

// Sound frames with one of these commands get answers, use up plan entries and release held
// answers; handle_frame only records the others.
bool is_door_command(uint8_t c) {
  return c == ',' || c == '-' || c == '.' || c == '/';
}

}  // namespace

// The length field counts the data alone, so the frame is 9 bytes longer: one data byte makes a
// frame of 10, and 300 data bytes are announced as 0x01, 0x2C.
Bytes build_frame(uint8_t command, uint8_t door, const Bytes &data, uint8_t seq) {
  Bytes f(7 + data.size());
  const uint8_t head[7] = {
      0x02, seq, command, 0, door, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  std::copy(head, head + 7, f.begin());
  std::copy(data.begin(), data.end(), f.begin() + 7);
  uint8_t x = 0;
  // The XOR covers the start byte up to the last data byte, so it has to be complete before the
  // check and end bytes are appended.
  for (uint8_t b : f) x ^= b;
  f.push_back(x);
  f.push_back(0x03);
  return f;
}

Frame parse_frame(const Bytes &raw) {
  Frame f;
  f.raw = raw;
  // Seven header bytes, the check byte and the end byte are the least a frame can have. A shorter
  // input keeps only raw, as the header reads below would run past its end.
  if (raw.size() < 9) {
    f.sound = false;
    return f;
  }
  // Copied before the checks, so an unsound frame still shows which command and door it claimed.
  f.seq = raw[1];
  f.command = raw[2];
  f.zero = raw[3];
  f.door = raw[4];
  size_t n = (size_t{raw[5]} << 8) | raw[6];
  // n comes from the input itself, so it must agree with the real size before it is used to cut
  // out the data and find the check byte.
  if (raw[0] != 0x02 || raw.size() != n + 9 || raw.back() != 0x03) {
    f.sound = false;
    return f;
  }
  f.data.assign(raw.begin() + 7, raw.begin() + 7 + static_cast<long>(n));
  uint8_t x = 0;
  for (size_t i = 0; i < n + 7; ++i) x ^= raw[i];
  f.sound = x == raw[n + 7];
  return f;
}

Bytes tcp_status(uint8_t door_bits, uint8_t flag) {
  Bytes d(16, 0);
  d[7] = door_bits;
  d[10] = flag;
  return build_frame('V', 0, d);
}

// Data layout: card at 0 to 3, time at 4 to 9, then type, door and echo at 10, 11 and 13; the
// other bytes stay zero. The door goes into the frame header as well.
Bytes tcp_card(uint32_t card, const RecordTime &t, uint8_t type, uint8_t door, uint8_t echo) {
  Bytes d(16, 0);
  put_card(d, card);
  put_time(d, 4, t);
  d[10] = type;
  d[11] = door;
  d[13] = echo;
  return build_frame('S', door, d);
}

Bytes tcp_alarm(const RecordTime &t, uint8_t type, uint8_t door, uint8_t echo) {
  Bytes d(12, 0);
  put_time(d, 0, t);
  d[6] = type;
  d[7] = door;
  d[9] = echo;
  return build_frame('T', door, d);
}

Bytes r_record(uint8_t echo) {
  Bytes d(8, 0);
  d[3] = echo;
  return build_frame('R', 0, d);
}

Bytes udp_status(uint8_t door_bits, uint8_t lock_bits, const std::string &time_text) {
  Bytes d(26, 0);
  // Capped at 20 bytes so that a long text cannot run into the door bits at offset 20. The default
  // text has 19 characters, which leaves a zero after it.
  memcpy(d.data(), time_text.data(), std::min<size_t>(time_text.size(), 20));
  d[20] = door_bits;
  d[23] = lock_bits;
  d[25] = 1;
  return build_frame('V', 0, d);
}

Bytes udp_card(uint32_t card, uint8_t type, uint8_t door) {
  Bytes d(42, 0);
  put_card(d, card);
  d[24] = type;
  d[26] = door;
  return build_frame('S', door, d);
}

Bytes udp_alarm(uint8_t type, uint8_t door, const std::string &serial) {
  Bytes d(3, 0);
  d[0] = type;
  d[1] = door;
  d.insert(d.end(), serial.begin(), serial.end());
  // The serial starts at offset 3. "SN0001" fills the record to exactly 9 bytes; a shorter serial
  // is padded with zeros and a longer one makes the record grow.
  d.resize(std::max<size_t>(d.size(), 9), 0);
  return build_frame('T', door, d);
}

Controller::Controller() = default;

Controller::~Controller() {
  stop();
}

bool Controller::start_tcp(int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(a);
  // getsockname reads the bound port back into a, which is how port 0 turns into the real number.
  // The pipe comes last, so a failure before it leaves no pipe ends to close.
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listen_fd_, 8) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  // Set before the thread starts, because tcp_loop tests it first and would otherwise return at
  // once.
  running_ = true;
  thread_ = std::thread([this] { tcp_loop(); });
  return true;
}

// Same steps as start_tcp without the listening. An open udp_fd_ is also what makes send_locked
// send datagrams instead of writing to a link.
bool Controller::start_udp(int port, const char *ip) {
  udp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp_fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    close(udp_fd_);
    udp_fd_ = -1;
    return false;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(a);
  if (bind(udp_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
      getsockname(udp_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    close(udp_fd_);
    udp_fd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  running_ = true;
  thread_ = std::thread([this] { udp_loop(); });
  return true;
}

void Controller::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!running_) return;
  running_ = false;
  char c = 0;
  // Wakes the loop out of poll(). Nobody reads the byte, so the pipe stays readable until it is
  // closed below.
  if (write(wake_[1], &c, 1) < 0) {
  }
  {
    // The empty lock closes a gap: a waiter that has just seen running_ as true holds mu_ until it
    // sleeps, so the notify that follows cannot slip in between and be missed.
    std::lock_guard<std::mutex> g(mu_);
  }
  cv_.notify_all();
  // The loop thread goes first because it is the one that adds to later_; after that the list can
  // be walked without a lock.
  thread_.join();
  if (status_.joinable()) status_.join();
  for (std::thread &t : later_) t.join();
  later_.clear();
  std::lock_guard<std::mutex> g(send_mu_);
  // Closed under send_mu_, so no send is in progress on a descriptor while it goes away. The -1
  // makes later sends return false.
  for (int *fd : {&listen_fd_, &link_fd_, &udp_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void Controller::set_udp_peer(int port) {
  std::lock_guard<std::mutex> g(mu_);
  udp_peer_port_ = port;
}

void Controller::set_reply(uint8_t command, Reply reply) {
  std::lock_guard<std::mutex> g(mu_);
  replies_[command] = reply;
}

// Replaces whatever was left of an earlier plan; an empty plan drops it.
void Controller::plan_answers(const std::vector<Answer> &plan) {
  std::lock_guard<std::mutex> g(mu_);
  plan_ = plan;
}

void Controller::set_echo_sequence(bool echo, uint8_t other) {
  std::lock_guard<std::mutex> g(mu_);
  echo_seq_ = echo;
  other_seq_ = other;
}

// Counts doors from 0 while frames count from 1, so door byte 1 is door_no 0. A number out of
// range gives -1, -1, the same as an untouched door.
std::pair<int, int> Controller::door_state(int door_no) {
  std::lock_guard<std::mutex> g(mu_);
  if (door_no < 0 || door_no > 3) return {-1, -1};
  return {door_open_[door_no], door_locked_[door_no]};
}

void Controller::set_reply_all(Reply reply) {
  for (uint8_t c : {',', '-', '.', '/'}) set_reply(c, reply);
}

bool Controller::connected() {
  std::lock_guard<std::mutex> g(send_mu_);
  return link_fd_ >= 0;
}

int Controller::accepted() {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

// The count runs over the controller's whole life, so to wait for a reconnect pass the earlier
// accepted() plus one.
bool Controller::wait_accepted(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, timeout, [&] { return accepted_ >= count; });
}

void Controller::drop_link() {
  std::lock_guard<std::mutex> g(send_mu_);
  // Only shuts the link down: the loop thread then sees recv() end, closes the descriptor and
  // clears link_fd_. Until then connected() still returns true.
  if (link_fd_ >= 0) shutdown(link_fd_, SHUT_RDWR);
}

// The caller must hold send_mu_. The UDP path takes mu_ inside it, so nothing may send while
// holding mu_, or the two locks could deadlock.
bool Controller::send_locked(const Bytes &bytes) {
  if (udp_fd_ >= 0) {
    int peer;
    {
      std::lock_guard<std::mutex> g(mu_);
      peer = udp_peer_port_;
    }
    if (peer == 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(peer));
    return sendto(udp_fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
           static_cast<ssize_t>(bytes.size());
  }
  if (link_fd_ < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    // May accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // link into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(link_fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Call it once per controller, as assigning over a running thread terminates the process. A door
// at -1 counts as closed; with doors 1 and 3 open the bits are 0b0101.
void Controller::send_status_every(std::chrono::milliseconds period) {
  status_ = std::thread([this, period] {
    std::unique_lock<std::mutex> g(mu_);
    while (running_) {
      uint8_t bits = 0;
      for (int d = 0; d < 4; d++)
        if (door_open_[d] == 1) bits |= uint8_t(1u << d);
      // Released for the send, which may block, so that frames can still be handled meanwhile.
      g.unlock();
      send_raw(tcp_status(bits));
      g.lock();
      // cv_ is also notified for each frame and link; the predicate keeps those from cutting the
      // period short, while stop() ends it at once.
      cv_.wait_for(g, period, [this] { return !running_; });
    }
  });
}

bool Controller::send_raw(const Bytes &bytes) {
  std::lock_guard<std::mutex> g(send_mu_);
  return send_locked(bytes);
}

// Cuts are offsets from the start, in rising order: 10 bytes with cuts 3 and 7 go out as 3, 4 and
// 3 bytes. A bad cut returns false after the earlier pieces have gone. send_mu_ is free during the
// pauses, so other sends can land between pieces.
bool Controller::send_split(const Bytes &bytes, const std::vector<size_t> &cuts, std::chrono::milliseconds pause) {
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    if (end < from || end > bytes.size()) return false;
    if (!send_raw(Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(end)))) return false;
    from = end;
    if (end != bytes.size()) std::this_thread::sleep_for(pause);
  }
  return true;
}

std::vector<Frame> Controller::received() {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

void Controller::clear_received() {
  std::lock_guard<std::mutex> g(mu_);
  received_.clear();
}

// Looks through everything received since the last clear_received(), oldest first, so an earlier
// match returns at once. match runs with mu_ held and must not call controller methods that lock
// it. On a timeout *out is left alone.
bool Controller::wait_for(const std::function<bool(const Frame &)> &match, std::chrono::milliseconds timeout,
                          Frame *out) {
  std::unique_lock<std::mutex> g(mu_);
  bool found = cv_.wait_for(g, timeout, [&] {
    for (const Frame &f : received_) {
      if (match(f)) {
        if (out != nullptr) *out = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

void Controller::handle_frame(const Frame &f) {
  Answer answer;
  uint8_t seq;
  const bool command = f.sound && is_door_command(f.command);
  {
    std::lock_guard<std::mutex> g(mu_);
    received_.push_back(f);
    // A damaged frame or another command leaves the plan untouched, so entries line up with the
    // sound door commands.
    if (command && !plan_.empty()) {
      answer = plan_.front();
      plan_.erase(plan_.begin());
    } else if (auto it = replies_.find(f.command); it != replies_.end()) {
      answer.reply = it->second;
    }
    seq = echo_seq_ ? f.seq : other_seq_;
    // Carried out when received, whenever its answer goes.
    const int i = f.door - 1;
    if (command && i >= 0 && i < 4 && (answer.reply == Reply::kDone || answer.reply == Reply::kLost)) {
      // '/' locks on data byte 1 and unlocks on anything else, including no data; '.' closes,
      // while ',' and '-' open. This shares one lock with received_, so a test that sees the
      // command also sees its effect.
      if (f.command == '/') {
        door_locked_[i] = !f.data.empty() && f.data[0] == 1 ? 1 : 0;
      } else {
        door_open_[i] = f.command == '.' ? 0 : 1;
      }
    }
  }
  cv_.notify_all();
  if (!command) return;
  std::vector<std::pair<Bytes, int>> released;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Taken out before this command's own answer can be held, so an answer is never released by
    // its own command. This happens even when the command itself stays unanswered.
    released.swap(held_);
  }
  for (auto &[bytes, after] : released) send_later(bytes, after, -1);
  if (answer.reply == Reply::kSilent || answer.reply == Reply::kLost) return;
  Bytes bytes = build_frame(f.command, f.door, {answer.reply == Reply::kDone ? uint8_t{0x06} : uint8_t{0x15}}, seq);
  if (answer.after_next_ms >= 0) {
    std::lock_guard<std::mutex> g(mu_);
    held_.emplace_back(bytes, answer.after_next_ms);
    return;
  }
  send_later(bytes, answer.delay_ms, answer.repeat_ms);
}

// Runs on the loop thread. Delay 0 sends right here; any wait gets its own thread. The repeat
// counts from the first answer's due time: delay 50 and repeat 100 send at 50 and 150 ms.
void Controller::send_later(const Bytes &bytes, int delay_ms, int repeat_ms) {
  if (delay_ms == 0) send_raw(bytes);
  if (delay_ms == 0 && repeat_ms < 0) return;
  // Only this loop's thread adds to later_, and stop() joins it first.
  later_.emplace_back([this, bytes, delay_ms, repeat_ms] {
    auto at = std::chrono::steady_clock::now();
    auto send_at = [&](int after_ms) {
      at += std::chrono::milliseconds(after_ms);
      // Sleeps in short steps so that stop(), which joins this thread, need not wait out a long
      // delay.
      while (running_ && std::chrono::steady_clock::now() < at)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return running_ && send_raw(bytes);
    };
    if (delay_ms > 0 && !send_at(delay_ms)) return;
    if (repeat_ms >= 0) send_at(repeat_ms);
  });
}

// Cuts frames out of the bytes received so far; a datagram stands alone.
void Controller::on_bytes(const Bytes &bytes, bool datagram) {
  if (datagram) stream_.clear();
  stream_.insert(stream_.end(), bytes.begin(), bytes.end());
  for (;;) {
    size_t start = 0;
    while (start < stream_.size() && stream_[start] != 0x02) ++start;
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(start));
    // The length sits in bytes 5 and 6, so seven bytes are needed before it can be read.
    if (stream_.size() < 7) break;
    size_t n = (size_t{stream_[5]} << 8) | stream_[6];
    // The rest of the frame may still be on its way; over TCP the bytes stay in stream_ for the
    // next call.
    if (stream_.size() < n + 9) break;
    Frame f = parse_frame(Bytes(stream_.begin(), stream_.begin() + static_cast<long>(n + 9)));
    // After a bad frame only its start byte goes, so a good frame beginning inside it is still
    // found. The bad one is recorded all the same.
    stream_.erase(stream_.begin(), stream_.begin() + (f.sound ? static_cast<long>(n + 9) : 1));
    handle_frame(f);
  }
  if (datagram) stream_.clear();
}

void Controller::tcp_loop() {
  uint8_t buf[4096];
  while (running_) {
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {link_fd_, POLLIN, 0}};
    int count = link_fd_ >= 0 ? 3 : 2;
    if (poll(fds, static_cast<nfds_t>(count), 200) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        {
          std::lock_guard<std::mutex> g(send_mu_);
          // A new link replaces the old one. The swap happens under send_mu_ so that a sender
          // never writes to a closed or reused descriptor.
          if (link_fd_ >= 0) close(link_fd_);
          link_fd_ = fd;
        }
        // Half a frame from the old link must not be joined to the new link's bytes.
        stream_.clear();
        {
          std::lock_guard<std::mutex> g(mu_);
          ++accepted_;
        }
        cv_.notify_all();
      }
      // fds still describes the link as it was before the accept, so poll again before reading.
      continue;
    }
    if (count == 3 && fds[2].revents) {
      ssize_t n = recv(link_fd_, buf, sizeof(buf), 0);
      // Zero means that the peer closed or drop_link() shut the link down.
      if (n <= 0) {
        std::lock_guard<std::mutex> g(send_mu_);
        close(link_fd_);
        link_fd_ = -1;
        continue;
      }
      on_bytes(Bytes(buf, buf + n), false);
    }
  }
}

void Controller::udp_loop() {
  uint8_t buf[65536];
  while (running_) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {udp_fd_, POLLIN, 0}};
    if (poll(fds, 2, 200) < 0) continue;
    if (fds[0].revents) break;
    if (!(fds[1].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(udp_fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0) continue;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Only while no port is known: the first sender is kept, and a port from set_udp_peer is not
      // overwritten.
      if (udp_peer_port_ == 0) udp_peer_port_ = ntohs(from.sin_port);
    }
    on_bytes(Bytes(buf, buf + n), true);
  }
}

}  // namespace gt_sim
