/*
 * wg_sim - a WG controller-management service on loopback for tests.
 *
 * Listens on 127.0.0.1 at an ephemeral port and serves any number of
 * connections. Commands arrive without terminator; everything read in one
 * burst is cut in front of each "N3000" and each piece is one command. Each
 * command is answered with its echo on the first line and the reply lines:
 *
 *   door list:  echo, "Count=<n>", "DoorStatus:", then "<name>,<unused>,<state>"
 *   serial:     echo, "SN=<serial>,Port=<n>"
 *   user or password wrong, unknown command or door:  echo, "Failed ..."
 *
 * Commands are told apart by this service's own user and password, which
 * may hold the command word themselves.
 *
 * Pushed records ("Rec:" line, "Type:<n>" line, data lines) are built by the
 * record helpers and sent with push(). Texts are bytes as the service sends
 * them (CP936 for national text). Tests may replace the answer to commands
 * (responder), cut each write into pieces with pauses, or append extra text
 * to the next answer so both leave in one write.
 */
#ifndef WG_SIM_H
#define WG_SIM_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wgsim {

struct Door {
  std::string name;  // CP936
  std::string sn;
  int state = 0;
};

// The wire texts the plugin must send.
std::string door_status_command(const std::string &user, const std::string &password);
std::string serial_command(const std::string &user, const std::string &password, const std::string &door);

// Pushed record blocks. `dir` is the direction line's text (e.g. CP936
// "进门"/"出门").
std::string card_record(int type, const std::string &card, const std::string &job, const std::string &name,
                        const std::string &dept, const std::string &door, const std::string &dir);
std::string door_record(int type, const std::string &door);
std::string card_at_door_record(int type, const std::string &card, const std::string &door);

class Sim {
 public:
  Sim(std::string user, std::string password);
  ~Sim();
  Sim(const Sim &) = delete;
  Sim &operator=(const Sim &) = delete;

  bool start();
  void stop();
  int port() const { return port_; }

  void set_doors(std::vector<Door> doors);
  // Replaces the answer to every command; returns the bytes to write (empty
  // for no answer).
  void set_responder(std::function<std::string(const std::string &command)> responder);
  // Each later write goes out in pieces of `piece` bytes with pause_ms
  // between them (0: whole).
  void set_split(size_t piece, int pause_ms);
  // Each later write goes out in two pieces, cut after `at` bytes, with
  // pause_ms between them (0: not cut); it takes the place of set_split.
  void set_cut(size_t at, int pause_ms);
  // Appended to the next answer, in the same write.
  void join_next_answer(std::string extra);

  // Sends bytes to every open connection; false when none is open.
  bool push(const std::string &bytes);
  // Closes every open connection (the service's side drops the link).
  void drop_connections();
  // While refusing, new connections are closed at once.
  void set_refuse(bool refuse);

  // Waits (bounded) until `n` connections have been accepted in total.
  bool wait_accepted(int n, int timeout_ms);
  // Waits (bounded) until `n` commands have been received in total.
  bool wait_commands(size_t n, int timeout_ms);
  int accepted() const;
  int open_connections() const;
  std::vector<std::string> commands() const;
  int auth_failures() const;

  // The default answer to a command.
  std::string answer(const std::string &command);

 private:
  void run();
  void serve(int fd, std::string &buf);
  void write_all(int fd, const std::string &bytes);

  std::string user_, password_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> running_{false};

  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<int> clients_;
  std::vector<Door> doors_;
  std::function<std::string(const std::string &)> responder_;
  size_t piece_ = 0;
  size_t cut_ = 0;
  int pause_ms_ = 0;
  std::string join_;
  bool refuse_ = false;
  int accepted_ = 0;
  int auth_failures_ = 0;
  std::vector<std::string> commands_;
  std::mutex write_lock_;
};

}  // namespace wgsim

#endif
