// Ports for servers a test starts later: the service of a folder, a host
// program, a simulator that comes back after a stop, or a peer that is
// meant to be down. A port the kernel chose for a bind to port 0 comes from
// the range it also hands out as local ports of outgoing connections
// (/proc/sys/net/ipv4/ip_local_port_range): once closed, on a machine that
// runs the suite in parallel, some connection soon holds it or leaves it in
// TIME_WAIT, and the server's later bind fails; a client of the test itself
// may even connect to its own socket there. Servers that bind port 0
// themselves and are asked for their port afterwards need none of this.
#ifndef TESTS_SUPPORT_LISTEN_PORT_H
#define TESTS_SUPPORT_LISTEN_PORT_H

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zovtest {

// The machine-wide leases of test ports: one file per port in a folder every
// user's runs share, locked (flock) by the process that holds the port. A
// run as root and a run as another user take turns on the same files, so
// the files are open to everyone (0666 whatever the umask), and one another
// user holds still counts as taken where it can only be opened for reading.
// Root creates files in a folder others write to: nothing there is followed
// (a link planted in the place of a lease, or of the folder itself), and
// only a plain file of one name is locked. Whichever user's run makes the
// folder first owns it; another user's folder is shared as long as it is
// sticky and open to every user, as /tmp is: its owner may remove or
// rename the leases in it, which costs a lease its hold and no more, as
// what is opened there is checked as in a folder of this user. A folder
// that is no directory, or not sticky, or that not every user may write,
// is not taken; the run leases in a folder of its own user then, and says
// so.
class PortLeases {
 public:
  enum class Lease { leased, taken, unleased };

  // shared: the folder of every user's runs (made 01777 when missing);
  // own: this user's folder (0700) where the shared one is unsafe.
  PortLeases(const std::string &shared, const std::string &own) {
    dir_ = open_shared(shared);
    folder_ = dir_ >= 0 ? shared : own;
    if (dir_ >= 0) return;
    dir_ = open_own(own);
    if (dir_ >= 0)
      say(shared + " is " + why_ + ": ports are leased in " + own + ", against this user's runs only");
    else
      say(shared + " is " + why_ + " and " + own + " cannot be used: ports are not leased");
  }
  ~PortLeases() {
    for (int fd : held_) close(fd);
    if (dir_ >= 0) close(dir_);
  }
  PortLeases(const PortLeases &) = delete;
  PortLeases &operator=(const PortLeases &) = delete;

  // Takes the lease on the port until this object (the process) ends.
  Lease take(int port) {
    std::lock_guard<std::mutex> g(mu_);
    if (dir_ < 0) return Lease::unleased;
    const std::string name = std::to_string(port);
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dir_, name.c_str(), O_RDWR | O_CREAT | flags, 0666);
    if (fd < 0 && errno == EACCES) {
      // Another user's lease (and, with fs.protected_regular, even root's
      // O_CREAT of it) is refused: open to lock it all the same.
      fd = openat(dir_, name.c_str(), O_RDONLY | flags);
      if (fd < 0 && errno == ENOENT) {
        say("a lease in " + folder_ + " cannot be made (" + std::string(strerror(EACCES)) + "): ports are not leased");
        return Lease::unleased;
      }
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == EACCES || errno == ENXIO || errno == EISDIR) return Lease::taken;
      say("a lease in " + folder_ + " cannot be made (" + std::string(strerror(errno)) + "): ports are not leased");
      return Lease::unleased;
    }
    struct stat st {};
    // Only a plain file of one name is ours to lock and open up; a hard
    // link to a file elsewhere is left as it is.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      close(fd);
      return Lease::taken;
    }
    if (st.st_uid == geteuid() && (st.st_mode & 07777) != 0666) fchmod(fd, 0666);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return Lease::taken;
    }
    held_.push_back(fd);
    return Lease::leased;
  }

 private:
  int open_shared(const std::string &path) {
    mkdir(path.c_str(), 01777);  // the umask takes bits away: put back below
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      why_ =
          errno == ELOOP || errno == ENOTDIR ? "no directory (a link?)" : std::string("not open: ") + strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
      why_ = "no directory";
    } else if ((st.st_mode & 01777) != 01777 && (st.st_uid != geteuid() || fchmod(fd, 01777) != 0)) {
      // Only the folder's owner puts the bits back: another user's folder
      // is taken as its owner left it, or not at all.
      why_ = st.st_uid != geteuid() && st.st_uid != 0 ? "another user's folder, not writable by every user or not sticky"
                                                      : "not writable by every user or not sticky";
    } else {
      return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
  }

  static int open_own(const std::string &path) {
    mkdir(path.c_str(), 0700);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

  // One line per object: a run that cannot lease says so, once.
  void say(const std::string &text) {
    if (said_) return;
    said_ = true;
    fprintf(stderr, "listen_port: %s\n", text.c_str());
  }

  std::mutex mu_;
  int dir_ = -1;
  std::vector<int> held_;
  std::string folder_, why_;
  bool said_ = false;
};

// Takes the machine-wide lease on the port for the rest of this process:
// false when another live test process, of any user, holds it.
inline bool lease_port(int port) {
  static PortLeases leases("/tmp/zovtest-ports", "/tmp/zovtest-ports-" + std::to_string(geteuid()));
  return leases.take(port) != PortLeases::Lease::taken;
}

// True when a bind of the port on every address succeeds for `type` now.
// Without SO_REUSEADDR, so that a connection in TIME_WAIT counts as taken.
inline bool port_free_now(int port, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// A port for a server the test starts later (TCP or UDP), or for a peer
// where nothing is to answer:
// - outside the range of outgoing connections and of binds to port 0, so
//   neither a client nor a server asking for any port lands on it, and
//   outside the range of the services the test script starts;
// - free right now for TCP and UDP, TIME_WAIT included;
// - chosen at random, so that tests running in parallel rarely pick the
//   same one, and never handed out twice in one process.
// - leased to this process until it ends (a lock on a file of its own
//   under /tmp/zovtest-ports, see PortLeases), so that no other test
//   process, of this run or of another run on the machine, of any user,
//   picks it before the server binds it.
// Another program may still bind it between this pick and the server's
// bind; start_on_listen_port() takes another port then. 0 when none is
// found.
inline int listen_port() {
  static std::mutex m;
  static std::set<int> handed_out;
  static std::mt19937 pick{std::random_device{}()};
  int lo = 32768, hi = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  // Below the range, above the ports of well-known services and of the
  // services the test script starts (10000-11999, scripts/services/lib/
  // ports.sh); above it when the range leaves more room there.
  const int services_end = 12000;
  const bool below = lo - services_end >= 65535 - hi;
  const int first = below ? services_end : hi + 1;
  const int span = below ? lo - first : 65536 - first;
  std::lock_guard<std::mutex> g(m);
  for (int i = 0; i < 1000 && span > 0; i++) {
    const int port = first + static_cast<int>(pick() % static_cast<unsigned>(span));
    if (handed_out.count(port) || !port_free_now(port, SOCK_STREAM) || !port_free_now(port, SOCK_DGRAM)) continue;
    if (!lease_port(port)) continue;
    handed_out.insert(port);
    return port;
  }
  return 0;
}

// Runs start(port) with a listen_port(). A start that failed while the
// port is held by somebody else lost the race for it: it runs again with
// another port, a few times. A start that fails for any other cause is not
// repeated. Returns the port of the start that worked, or 0.
template <class Start>
int start_on_listen_port(Start &&start) {
  for (int attempt = 0; attempt < 3; attempt++) {
    const int port = listen_port();
    if (port == 0) return 0;
    if (start(port)) return port;
    if (port_free_now(port, SOCK_STREAM) && port_free_now(port, SOCK_DGRAM)) return 0;
  }
  return 0;
}

}  // namespace zovtest

#endif
