/*
 * Serves built-in or scripted answers over loopback sockets from one background thread, which
 * accepts connections, gathers bursts into commands and writes replies, while test threads change
 * settings, push records and wait on counters. lock_ guards the settings, the client list and the
 * counters. write_lock_ keeps the bytes of one text together and its socket open during the write;
 * where both are held, write_lock_ is taken first. Client sockets are closed by the serving
 * thread, or by stop() once that thread has ended.
 */
#include "wg_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

namespace wgsim {

namespace {
// The second hex escape ends at G, which is not a hex digit, so the letters after it stay plain
// text.
const std::string kGetSn = "\xA8\x43GETSN";
}

std::string door_status_command(const std::string &user, const std::string &password) {
  return "N3000 -user " + user + " -password " + password + " -GetAllDoorStatus";
}

std::string serial_command(const std::string &user, const std::string &password, const std::string &door) {
  // An empty door gives the prefix, trailing space included, by which answer() and serve()
  // recognise serial commands. The upper-case switches keep it apart from the door status command,
  // since comparison is case-sensitive.
  return "N3000 -USER " + user + " -PASSWORD " + password + " " + kGetSn + " " + door;
}

std::string card_record(int type, const std::string &card, const std::string &job, const std::string &name,
                        const std::string &dept, const std::string &door, const std::string &dir) {
  // The last field ends with a newline too, so records sent back to back do not run together. The
  // time is fixed, so equal arguments give equal bytes.
  return "Rec: 1001\nType:" + std::to_string(type) + "\nCardNo: " + card + "\nJobNo: " + job + "\nName: " + name +
         "\nDept: " + dept + "\nTime: 2026-12-13 08:00:00\nDoor: " + door + "\nDirection: " + dir + "\n";
}

std::string door_record(int type, const std::string &door) {
  return "Rec: 1002\nType:" + std::to_string(type) + "\nTime: 2026-12-13 08:00:00\nDoor: " + door + "\n";
}

std::string card_at_door_record(int type, const std::string &card, const std::string &door) {
  return "Rec: 1003\nType:" + std::to_string(type) + "\nCardNo: " + card +
         "\nTime: 2026-12-13 08:00:00\nDoor: " + door + "\n";
}

Sim::Sim(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

Sim::~Sim() {
  stop();
}

bool Sim::start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads it back in network byte order,
  // hence ntohs.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(listen_fd_, 16) < 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The pipe and running_ must be ready before the thread starts, because run() polls the one and
  // loops on the other.
  if (pipe(wake_) < 0) return false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void Sim::stop() {
  // Makes the destructor do nothing after an explicit stop.
  if (!running_) return;
  running_ = false;
  // The byte makes the poll in run() return at once instead of after its timeout. The join
  // precedes the closes, so the thread does not poll a closed descriptor.
  char c = 'q';
  (void)!write(wake_[1], &c, 1);
  thread_.join();
  std::lock_guard<std::mutex> lk(lock_);
  for (int fd : clients_) close(fd);
  clients_.clear();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = wake_[0] = wake_[1] = -1;
}

void Sim::set_doors(std::vector<Door> doors) {
  std::lock_guard<std::mutex> lk(lock_);
  doors_ = std::move(doors);
}

void Sim::set_responder(std::function<std::string(const std::string &)> responder) {
  std::lock_guard<std::mutex> lk(lock_);
  responder_ = std::move(responder);
}

void Sim::set_split(size_t piece, int pause_ms) {
  std::lock_guard<std::mutex> lk(lock_);
  piece_ = piece;
  // Shared with set_cut, so the later of the two calls decides the pause.
  pause_ms_ = pause_ms;
}

void Sim::join_next_answer(std::string extra) {
  std::lock_guard<std::mutex> lk(lock_);
  // Replaces text still waiting from an earlier call. serve() uses it once, and sends it even when
  // the answer itself is empty.
  join_ = std::move(extra);
}

void Sim::set_refuse(bool refuse) {
  std::lock_guard<std::mutex> lk(lock_);
  refuse_ = refuse;
}

void Sim::set_cut(size_t at, int pause_ms) {
  std::lock_guard<std::mutex> lk(lock_);
  cut_ = at;
  pause_ms_ = pause_ms;
}

void Sim::write_all(int fd, const std::string &bytes) {
  size_t piece, pause, cut;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Unsplit text is a single piece of its full length. For empty text both are 0 and the loop
    // below does not run.
    piece = piece_ ? piece_ : bytes.size();
    pause = static_cast<size_t>(pause_ms_);
    cut = cut_;
  }
  // Held for the whole text, pauses included, so a pushed record cannot land between the pieces of
  // an answer. lock_ is free while sending, so tests can still read counters.
  std::lock_guard<std::mutex> wl(write_lock_);
  {
    // The serving thread closes sockets under write_lock_; a number taken
    // from the list earlier may be gone by now.
    std::lock_guard<std::mutex> lk(lock_);
    if (std::find(clients_.begin(), clients_.end(), fd) == clients_.end()) return;
  }
  for (size_t off = 0; off < bytes.size(); off += piece) {
    if (off && pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    // With ten bytes and a cut at 4, the first pass sends 4 bytes and the second, at offset 4, the
    // remaining 6. A cut at or beyond the end leaves piece as it was.
    if (cut && off == 0 && cut < bytes.size()) piece = cut;
    if (cut && off == cut) piece = bytes.size() - cut;
    size_t n = std::min(piece, bytes.size() - off);
    size_t sent = 0;
    // send may take fewer bytes than offered, so the rest is offered again. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE, and the remaining text is then dropped.
    while (sent < n) {
      ssize_t w = send(fd, bytes.data() + off + sent, n - sent, MSG_NOSIGNAL);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return;
      }
      sent += static_cast<size_t>(w);
    }
  }
}

bool Sim::push(const std::string &bytes) {
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Copied because write_all takes lock_ itself. The return value tells whether connections were
    // listed, not whether the bytes got through.
    fds = clients_;
  }
  for (int fd : fds) write_all(fd, bytes);
  return !fds.empty();
}

void Sim::drop_connections() {
  // Connections leave the list later, when recv in run() returns, so open_connections() may not
  // fall at once.
  std::lock_guard<std::mutex> lk(lock_);
  // The serving thread sees the end and closes the sockets itself.
  for (int fd : clients_) shutdown(fd, SHUT_RDWR);
}

bool Sim::wait_accepted(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(lock_);
  // Refused connections count too. A total already reached returns at once.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return accepted_ >= n; });
}

bool Sim::wait_commands(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(lock_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return commands_.size() >= n; });
}

int Sim::accepted() const {
  std::lock_guard<std::mutex> lk(lock_);
  return accepted_;
}

int Sim::open_connections() const {
  std::lock_guard<std::mutex> lk(lock_);
  return static_cast<int>(clients_.size());
}

std::vector<std::string> Sim::commands() const {
  std::lock_guard<std::mutex> lk(lock_);
  return commands_;
}

int Sim::auth_failures() const {
  std::lock_guard<std::mutex> lk(lock_);
  return auth_failures_;
}

std::string Sim::answer(const std::string &command) {
  std::vector<Door> doors;
  {
    std::lock_guard<std::mutex> lk(lock_);
    doors = doors_;
  }
  std::string status_cmd = door_status_command(user_, password_);
  std::string sn_prefix = serial_command(user_, password_, "");
  if (command == status_cmd) {
    std::string out = command + "\nCount=" + std::to_string(doors.size()) + "\nDoorStatus:\n";
    // The middle field is fixed: a door named Hall in state 2 gives "Hall,1,2".
    for (const Door &d : doors) out += d.name + ",1," + std::to_string(d.state) + "\n";
    return out;
  }
  if (command.rfind(sn_prefix, 0) == 0) {
    // Everything after the prefix is the door name, so names may contain spaces and must match
    // exactly.
    std::string name = command.substr(sn_prefix.size());
    for (const Door &d : doors)
      if (d.name == name) return command + "\nSN=" + d.sn + ",Port=1\n";
    return command + "\nFailed: no such door\n";
  }
  // Neither of this service's own commands matched. A known command word then counts as an
  // authentication failure, anything else as an unknown command.
  bool is_known = command.find("-GetAllDoorStatus") != std::string::npos || command.find(kGetSn) != std::string::npos;
  if (is_known) {
    std::lock_guard<std::mutex> lk(lock_);
    auth_failures_++;
    return command + "\nFailed: user or password\n";
  }
  return command + "\nFailed: unknown command\n";
}

void Sim::serve(int fd, std::string &buf) {
  // A command has no terminator: whatever arrives in one burst is complete.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // run() has read the first chunk; this reads on until 5 ms pass without data. A closed socket
    // just ends the loop, and run() meets it again in its next round.
    if (poll(&p, 1, 5) <= 0) break;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // Commands are cut in front of the commands this service knows (its own
  // user and password, which may hold "N3000" themselves); a burst holding
  // none of them is cut in front of each command word.
  std::vector<size_t> starts;
  // For user a and password b the status command is 43 bytes long, so that command followed by a
  // serial one gives starts 0 and 43, hence two commands.
  for (const std::string &known : {door_status_command(user_, password_), serial_command(user_, password_, "")})
    for (size_t at = buf.find(known); at != std::string::npos; at = buf.find(known, at + 1)) starts.push_back(at);
  if (starts.empty())
    for (size_t at = buf.find("N3000 -"); at != std::string::npos; at = buf.find("N3000 -", at + 1))
      starts.push_back(at);
  // Each kind of command was searched in its own pass, so positions may be out of order.
  std::sort(starts.begin(), starts.end());
  std::vector<std::string> cmds;
  // A command runs to the next start or to the end of the buffer; bytes before the first start are
  // dropped.
  for (size_t i = 0; i < starts.size(); i++) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : buf.size();
    cmds.push_back(buf.substr(starts[i], end - starts[i]));
  }
  buf.clear();
  for (const std::string &cmd : cmds) {
    std::function<std::string(const std::string &)> responder;
    {
      std::lock_guard<std::mutex> lk(lock_);
      // Recorded and announced before the answer is built, so wait_commands can return before the
      // reply is written.
      commands_.push_back(cmd);
      // Copied so that it runs without lock_ and may use the simulator's methods. It runs on the
      // serving thread, so it must not call stop(), which joins that thread.
      responder = responder_;
    }
    cv_.notify_all();
    std::string out = responder ? responder(cmd) : answer(cmd);
    {
      std::lock_guard<std::mutex> lk(lock_);
      out += join_;
      join_.clear();
    }
    if (!out.empty()) write_all(fd, out);
  }
}

void Sim::run() {
  std::map<int, std::string> bufs;
  while (running_) {
    std::vector<pollfd> fds;
    // Places are fixed: 0 is the wake pipe, 1 the listener, and clients follow from 2.
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lk(lock_);
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 200) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) {
        std::lock_guard<std::mutex> lk(lock_);
        accepted_++;
        if (refuse_) {
          close(fd);
        } else {
          // Not in fds yet, so it is first polled in the next round.
          clients_.push_back(fd);
        }
        cv_.notify_all();
      }
    }
    for (size_t i = 2; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      char chunk[4096];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        {
          std::lock_guard<std::mutex> lk(lock_);
          // Unlisted before it is closed: a later writer no longer finds the number, and one
          // already writing holds write_lock_ until done. Otherwise accept could give the number
          // to a new connection in the middle of a write.
          clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
        }
        {
          std::lock_guard<std::mutex> wl(write_lock_);
          close(fd);
        }
        // A later connection may get the same number and must not inherit this text.
        bufs.erase(fd);
        cv_.notify_all();
        continue;
      }
      std::string &buf = bufs[fd];
      buf.append(chunk, static_cast<size_t>(n));
      serve(fd, buf);
    }
  }
}

}  // namespace wgsim
