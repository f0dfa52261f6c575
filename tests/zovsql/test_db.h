// Shared by the tests that run against the real database started by
// scripts/services/mariadb.sh: its settings, a database of the test's own,
// a TCP relay to cut the link under a client, and GBK texts.
#ifndef TESTS_ZOVSQL_TEST_DB_H
#define TESTS_ZOVSQL_TEST_DB_H

#include <arpa/inet.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zovsql.h"

namespace testdb {

struct settings {
  std::string dsn, ip, name, user, password;
  uint16_t port = 0;
};

// False when the database service is not running; the test then skips.
inline bool load(settings &s) {
  const char *dsn = getenv("ZOV_ODBC_DSN");
  const char *port = getenv("ZOV_DB_PORT");
  const char *user = getenv("ZOV_DB_USER");
  const char *pw = getenv("ZOV_DB_PASSWORD");
  if (!dsn || !port || !user || !pw || !getenv("ODBCINI")) return false;
  s.dsn = dsn;
  s.ip = getenv("ZOV_DB_IP") ? getenv("ZOV_DB_IP") : "127.0.0.1";
  s.name = getenv("ZOV_DB_NAME") ? getenv("ZOV_DB_NAME") : "";
  s.user = user;
  s.password = pw;
  s.port = (uint16_t)atoi(port);
  return true;
}

#define SKIP_WITHOUT_DATABASE(s)                                               \
  do {                                                                         \
    if (!testdb::load(s))                                                      \
      GTEST_SKIP() << "database not running: run scripts/services/mariadb.sh " \
                      "start and source $ZOV_TEST_STATE/mariadb.env";          \
  } while (0)

inline std::string convert(const char *from, const char *to, const std::string &in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) return std::string();
  std::string out(in.size() * 4 + 4, '\0');
  char *ip = const_cast<char *>(in.data());
  size_t il = in.size();
  char *op = out.data();
  size_t ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == (size_t)-1) return std::string();
  out.resize(out.size() - ol);
  return out;
}
inline std::string gbk(const std::string &utf8) {
  return convert("UTF-8", "GBK", utf8);
}

// Runs one statement with text parameters; true when it ran.
inline bool exec(sqlserver_t *db, const std::string &sql, const std::vector<std::string> &params = {}) {
  for (size_t i = 0; i < params.size(); i++)
    if (!sqlserver_bind_param(db, (int)i + 1, SQLSERVER_TYPE_TEXT, params[i].c_str(), 0)) return false;
  bool ok = sqlserver_query_begin(db, sql.c_str()) != 0;
  sqlserver_query_end(db);
  return ok;
}

// For a test that fills tables of many rows: on a busy machine the database
// takes seconds over them, past the default statement bound, which is not
// what such a test checks. Tables are emptied by TRUNCATE, at once, where a
// DELETE of as many rows (and its rollback once past the bound) costs as
// long again.
// Statements are bound by the library's default (5 s) again at its end.
struct long_statements {
  long_statements() { sqlserver_set_timeouts(0, 120); }
  ~long_statements() { sqlserver_set_timeouts(0, 5); }
};

// A derived table `alias` of one column n holding 0 .. 99,999, so that a
// table of many rows is filled by one statement (INSERT ... SELECT).
inline std::string numbers(const std::string &alias) {
  const std::string digit =
      "(SELECT 0 i UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
      "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9)";
  return "(SELECT a.i + 10 * b.i + 100 * c.i + 1000 * d.i + 10000 * e.i n FROM " + digit + " a, " + digit + " b, " +
         digit + " c, " + digit + " d, " + digit + " e) " + alias;
}

// A database that belongs to this test process alone, so that processes
// running side by side can use the same table names. The data source is
// pointed at it (sqlserver_startup), and it is dropped at the end.
class own_database {
 public:
  explicit own_database(const settings &s) : s_(s) {
    static std::atomic<int> seq{0};
    name_ = "zt_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    if (!sqlserver_startup(s.dsn.c_str(), s.ip.c_str(), s.port, "", s.user.c_str(), s.password.c_str())) return;
    admin_ = sqlserver_create(s.dsn.c_str(), s.user.c_str(), s.password.c_str());
    if (!admin_ || !sqlserver_connect(admin_)) return;
    if (!exec(admin_, "CREATE DATABASE " + name_ + " CHARACTER SET gbk")) return;
    ok_ = sqlserver_startup(s.dsn.c_str(), s.ip.c_str(), s.port, name_.c_str(), s.user.c_str(), s.password.c_str());
  }
  ~own_database() {
    if (admin_) {
      if (ok_) exec(admin_, "DROP DATABASE " + name_);
      sqlserver_destroy(admin_);
    }
  }
  bool ok() const { return ok_; }
  const std::string &name() const { return name_; }
  // A new connected handle on the database, or NULL.
  sqlserver_t *connect() const {
    sqlserver_t *db = sqlserver_create(s_.dsn.c_str(), s_.user.c_str(), s_.password.c_str());
    if (db && !sqlserver_connect(db)) {
      sqlserver_destroy(db);
      return nullptr;
    }
    return db;
  }

 private:
  settings s_;
  std::string name_;
  sqlserver_t *admin_ = nullptr;
  bool ok_ = false;
};

// Forwards loopback TCP connections to the database, so that a test can cut
// every link (the server "goes away") or stop accepting (the server is down)
// without touching the server that other tests share.
class tcp_relay {
 public:
  tcp_relay(const std::string &ip, uint16_t target) : ip_(ip), target_(target) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, (sockaddr *)&a, sizeof(a)) != 0 || listen(listen_fd_, 16) != 0) return;
    socklen_t len = sizeof(a);
    getsockname(listen_fd_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    if (pipe(wake_) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~tcp_relay() {
    stop_ = true;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    drop_all();
    if (listen_fd_ >= 0) close(listen_fd_);
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }
  uint16_t port() const { return port_; }
  // Ends every relayed connection; new ones are still accepted unless
  // refuse() was called.
  void drop_all() {
    std::lock_guard<std::mutex> g(lock_);
    for (auto &p : pairs_) {
      shutdown(p.first, SHUT_RDWR);
      shutdown(p.second, SHUT_RDWR);
    }
  }
  void refuse(bool on) { refuse_ = on; }
  // While held, every link (new ones too) stays open but passes no byte,
  // as a server host that went silent; the bytes flow on once released.
  void hold(bool on) { hold_ = on; }

 private:
  void run() {
    std::vector<std::thread> workers;
    while (!stop_) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || stop_) break;
      int c = accept(listen_fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (refuse_) {
        close(c);
        continue;
      }
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_);
      inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
      if (connect(s, (sockaddr *)&a, sizeof(a)) != 0) {
        close(c);
        close(s);
        continue;
      }
      {
        std::lock_guard<std::mutex> g(lock_);
        pairs_.push_back({c, s});
      }
      workers.emplace_back([this, c, s] { pump(c, s); });
    }
    drop_all();
    for (auto &w : workers) w.join();
    std::lock_guard<std::mutex> g(lock_);
    for (auto &p : pairs_) {
      close(p.first);
      close(p.second);
    }
    pairs_.clear();
  }
  void pump(int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (hold_) {
        if (stop_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      int ready = poll(fds, 2, 100);
      if (ready < 0) return;
      if (ready == 0 || hold_) continue;
      for (int i = 0; i < 2; i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) {
          shutdown(a, SHUT_RDWR);
          shutdown(b, SHUT_RDWR);
          return;
        }
        if (write(fds[1 - i].fd, buf, n) != n) return;
      }
    }
  }

  std::string ip_;
  uint16_t target_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, refuse_{false}, hold_{false};
  std::mutex lock_;
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

}  // namespace testdb

#endif
