// Process players: a pool of zovplayer programs, each serving one player at a
// time over two local stream sockets of ours (commands and replies; media
// data). Every byte on them is a media-link package.
//
// The sockets live in a folder only this process can enter, and each
// connection is taken only from the very process we started, so no other
// local program can receive our commands (decrypt keys among them) or answer
// in the player's place.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "clientplayer_internal.h"
#include "zovmedia.h"

extern char **environ;

namespace {

constexpr int MP_MAX_PACKAGE_NUM = 65535;
constexpr int MS_RECV_BUG_NUM = 163840;
constexpr int kSlot = 260;
constexpr uint8_t kAttrData = 8;

// The player's thread uses the record's sockets without a lock; a thread
// that ends every process (release-all) shuts them under the pool lock. So
// the socket numbers change only under the pool lock, and a number that
// release-all reads is never one that was closed and handed to another
// socket meanwhile.
struct proc_info {
  pid_t pid = 0;
  // The process is killed and waited for once, by whichever thread comes
  // first: after that the pid may belong to someone else.
  std::mutex proc_mu;
  bool reaped = false;   // under proc_mu
  int data_listen = -1;  // bound data socket; lives as long as the process
  int data_pipe = -1;    // the program's data connection, -1 while none
  int command_pipe = -1;
  char command_pipe_name[kSlot] = {};
  char data_pipe_name[kSlot] = {};
  int busy = 1;
  std::atomic<int> dead{0};
  // A socket write timed out or failed, or the program hung up: nothing
  // more reaches it, and every later write fails at once instead of waiting
  // out the time-out again.
  std::atomic<bool> broken{false};
  // One request that waits for a reply at a time; replies come in order, so
  // a reply whose wait ran out is known by its place and is dropped when it
  // comes (never taken for a later request of its code).
  std::mutex ask_mu;
  int late[256] = {};
};

std::mutex s_pool_mu;
std::list<proc_info *> *s_ls_player_apps = nullptr;
std::atomic<int64_t> s_pipe_seq{0};

std::mutex s_cfg_mu;
std::string s_program;  // empty: zovplayer in the service folder
std::atomic<int> s_wait_ms{6000};
std::atomic<bool> s_random_retire{true};

int wait_ms() {
  return s_wait_ms.load();
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The folder our sockets live in: mode 0700, ours alone. Made on first use,
// again after a clean-up removed it; removed at exit by the process that
// made it (a forked child that exits leaves it alone).
// A socket is made in the folder under s_dir_mu, so the exit's clean-up
// never meets one half made; once the clean-up ran, the process makes no
// folder again (a player thread still starting one at exit gets none, where
// it used to leave a fresh folder behind).
std::mutex s_dir_mu;
char s_dir[96];
pid_t s_dir_owner = 0;
pid_t s_dir_closed_in = 0;

void remove_socket_dir_at_exit() {
  std::lock_guard<std::mutex> g(s_dir_mu);
  s_dir_closed_in = getpid();
  if (s_dir[0] == '\0' || s_dir_owner != getpid()) return;
  if (DIR *d = opendir(s_dir)) {
    while (dirent *e = readdir(d))
      if (strncmp(e->d_name, "mutiproc_", 9) == 0) unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
  }
  rmdir(s_dir);
  s_dir[0] = '\0';
}

// s_dir_mu held.
std::string socket_dir_locked() {
  if (s_dir_closed_in == getpid()) return "";
  if (s_dir[0] == '\0' || s_dir_owner != getpid()) {
    const char *base = getenv("XDG_RUNTIME_DIR");
    if (base == nullptr || *base != '/' || strlen(base) > 40) base = "/tmp";
    snprintf(s_dir, sizeof s_dir, "%s/zovplayer-%d-XXXXXX", base, int(getpid()));
    if (mkdtemp(s_dir) == nullptr) {
      OS_LOG_E("mkdtemp %s errno %d", s_dir, errno);
      s_dir[0] = '\0';
    }
    s_dir_owner = getpid();
  }
  return s_dir;
}

// Removes the folder when no socket is left in it: a program still serving
// a player may connect to its data socket again.
void remove_idle_socket_dir() {
  std::lock_guard<std::mutex> g(s_dir_mu);
  if (s_dir[0] == '\0' || s_dir_owner != getpid()) return;
  if (rmdir(s_dir) == 0) s_dir[0] = '\0';
}

std::string program_path() {
  {
    std::lock_guard<std::mutex> g(s_cfg_mu);
    if (!s_program.empty()) return s_program;
  }
  char dir[PATH_MAX];
  if (os_module_dir(reinterpret_cast<const void *>(&program_path), dir, sizeof dir) <= 0) return "";
  return std::string(dir) + "zovplayer";
}

// A listening socket at dir/name; the path goes into out.
int listen_at(const char *name, char *out) {
  static std::once_flag once;
  std::call_once(once, [] { atexit(remove_socket_dir_at_exit); });
  std::lock_guard<std::mutex> g(s_dir_mu);
  std::string dir = socket_dir_locked();
  if (dir.empty()) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", dir.c_str(), name);
  if (n < 0 || size_t(n) >= sizeof addr.sun_path) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(addr.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  snprintf(out, kSlot, "%s", addr.sun_path);
  return fd;
}

bool child_gone(proc_info *info) {
  std::lock_guard<std::mutex> g(info->proc_mu);
  if (info->reaped) return true;
  int status = 0;
  if (waitpid(info->pid, &status, WNOHANG) == info->pid) {
    info->reaped = true;
    return true;
  }
  return false;
}

// Waits up to wait_ms() for the process of info to connect; connections from
// any other process are refused. -1 on time-out or when the process ended.
int accept_from(int listen_fd, proc_info *info, const char *name) {
  int64_t deadline = now_ms() + wait_ms();
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return -1;
    pollfd p{listen_fd, POLLIN, 0};
    int r = poll(&p, 1, int(left < 20 ? left : 20));
    if (r < 0 && errno != EINTR) return -1;
    if (r <= 0) {
      if (child_gone(info)) return -1;
      continue;
    }
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != info->pid) {
      OS_LOG_E("refused a connection from pid %d on %s", int(cred.pid), name);
      close(fd);
      continue;
    }
    return fd;
  }
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void unlink_name(char *name) {
  if (name[0] != '\0') unlink(name);
  name[0] = '\0';
}

// Ends the program: it sees its sockets close, and is then killed and reaped.
void end_process(proc_info *info) {
  std::lock_guard<std::mutex> g(info->proc_mu);
  if (info->pid > 0 && !info->reaped) {
    kill(info->pid, SIGKILL);
    waitpid(info->pid, nullptr, 0);
    info->reaped = true;
  }
}

int destroy_player_process(proc_info *info) {
  if (info == nullptr) {
    OS_LOG_E("destroy_player_process->proc_info == NULL");
    return 0;
  }
  if (info->data_pipe >= 0 || info->data_listen >= 0) {
    close_fd(info->data_pipe);
    close_fd(info->data_listen);
    OS_LOG_E("destroy_player_process->close date pipe,data pipe name %s", info->data_pipe_name);
    unlink_name(info->data_pipe_name);
  }
  if (info->command_pipe >= 0) {
    close_fd(info->command_pipe);
    OS_LOG_E("destroy_player_process->close command pipe,command pipe name %s", info->command_pipe_name);
  }
  end_process(info);
  delete info;
  return 1;
}

int check_player_process(proc_info *info) {
  if (info == nullptr) {
    OS_LOG_E("proc_info == NULL");
    return 0;
  }
  if (!child_gone(info)) return 1;
  OS_LOG_E("***************check_player_process->GetExitCodeProcess exit_code %X,command pipe %s", 0u,
           info->command_pipe_name);
  return 0;
}

// Ends a process whose player may still hold its record: the sockets are
// shut (the player's thread may be using them), the record stays until that
// player is destroyed.
void end_busy_process(proc_info *info) {
  if (info->command_pipe >= 0) shutdown(info->command_pipe, SHUT_RDWR);
  if (info->data_pipe >= 0) shutdown(info->data_pipe, SHUT_RDWR);
  end_process(info);
  info->dead = 1;
}

int mark_player_process(pid_t pid, int value, bool busy) {
  std::lock_guard<std::mutex> g(s_pool_mu);
  if (s_ls_player_apps == nullptr) {
    OS_LOG_E("release_useless_player_process->s_ls_player_apps == NULL");
    return 0;
  }
  for (proc_info *info : *s_ls_player_apps) {
    if (info->pid != pid) continue;
    if (busy)
      info->busy = value;
    else
      info->dead = value;
    return 1;
  }
  return 0;
}

int mark_player_process_busy(pid_t pid, int value) {
  return mark_player_process(pid, value, true);
}
int mark_player_process_dead(pid_t pid, int value) {
  return mark_player_process(pid, value, false);
}

void release_useless_player_process() {
  std::vector<proc_info *> ended;
  {
    std::lock_guard<std::mutex> g(s_pool_mu);
    if (s_ls_player_apps == nullptr) {
      OS_LOG_E("release_useless_player_process->s_ls_player_apps == NULL");
      return;
    }
    for (auto it = s_ls_player_apps->begin(); it != s_ls_player_apps->end();) {
      if ((*it)->dead && !(*it)->busy) {
        ended.push_back(*it);
        it = s_ls_player_apps->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (proc_info *info : ended) destroy_player_process(info);
}

void add_player_process(proc_info *info) {
  std::lock_guard<std::mutex> g(s_pool_mu);
  s_ls_player_apps->push_back(info);
}

void random_relase_player_process() {
  {
    std::lock_guard<std::mutex> g(s_pool_mu);
    if (s_ls_player_apps == nullptr) {
      OS_LOG_E("s_ls_player_apps == NULL");
      return;
    }
    OS_LOG_I("***************random_relase_player_process->s_ls_player_apps size %d ", int(s_ls_player_apps->size()));
    if (s_random_retire.load()) {
      int rand_value = rand() % 200;
      if (rand_value == 0 || rand_value == 1) {
        for (proc_info *info : *s_ls_player_apps) {
          OS_LOG_E("***************random_relase_player_process->rand_value %d , release process", rand_value);
          if (!info->dead) {
            info->dead = 1;
            break;
          }
        }
      }
    }
  }
  release_useless_player_process();
}

bool dead_error(int err) {
  return err == EBADF || err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == EAGAIN || err == EWOULDBLOCK;
}

// The whole package out, or the error that stopped it. A receiver that stops
// reading gets the wait for the whole package, then EAGAIN.
int send_all(int fd, const uint8_t *p, int n) {
  if (fd < 0) return EBADF;
  const int64_t deadline = now_ms() + wait_ms();
  while (n > 0) {
    ssize_t w = send(fd, p, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      int64_t left = deadline - now_ms();
      if (left <= 0) return EAGAIN;
      pollfd pf{fd, POLLOUT, 0};
      poll(&pf, 1, int(left));
      continue;
    }
    p += w;
    n -= int(w);
  }
  return 0;
}

// A program that no longer takes what we write.
void mark_broken(proc_info *info) {
  info->broken = true;
  info->dead = 1;
  mark_player_process_dead(info->pid, 1);
}

int write_package(proc_info *info, int fd, const MpPackage &pkg, const char *what) {
  if (info->broken) return EPIPE;
  int err = send_all(fd, pkg.head, mp_get_length(&pkg));
  if (err == 0) return 0;
  OS_LOG_E("%s->!WriteFile GetLastError %X,command pipe %s", what, unsigned(err), info->command_pipe_name);
  if (dead_error(err)) mark_broken(info);
  return err;
}

int send_command_mp_through_pipe(proc_info *info, int command, const char *params, int param_size) {
  if (info == nullptr || command < 0) {
    OS_LOG_E("send_command_mp_through_pipe->infor == NULL || command < 0");
    return -1;
  }
  if (param_size > 0 && params == nullptr) {
    OS_LOG_E("send_command_mp_through_pipe->param_size > 0 && params == NULL");
    return -1;
  }
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_NUM);
  MpPackage pkg;
  if (!mp_build_package(buf.data(), MP_MAX_PACKAGE_NUM, uint8_t(command), 0, 0, &pkg)) {
    OS_LOG_E("send_command_mp_through_pipe->!mp_build_package,command pipe %s", info->command_pipe_name);
    return -1;
  }
  for (int i = 0; i < param_size; i++) {
    const char *text = params + i * kSlot;
    if (mp_add_attr(&pkg, kAttrData, text, int(strnlen(text, kSlot - 1)) + 1) == nullptr) {
      OS_LOG_E("send_command_mp_through_pipe->attr_data == NULL");
      return -1;
    }
  }
  // A text cut at its slot still ends in a zero.
  for (int i = 0; i < param_size; i++) {
    uint8_t *a = pkg.attr[i];
    a[mp_attr_len(a) - 1] = 0;
  }
  return write_package(info, info->command_pipe, pkg, "send_command_mp_through_pipe");
}

// Waits for a package of code on the command socket; its first count
// attribute values go into out at 260-byte intervals, each cut to its slot.
int get_data_mp_through_pipe(proc_info *info, int code, char *out, int count) {
  if (info == nullptr || code < 0) {
    OS_LOG_E("send_command_mp_through_pipe->infor == NULL || command < 0");
    return 0;
  }
  if (count > 0 && out == nullptr) {
    OS_LOG_E("send_command_mp_through_pipe->param_size > 0 && params == NULL");
    return 0;
  }
  std::vector<uint8_t> buf(MS_RECV_BUG_NUM);
  int recv_len = 0;
  // Silence ends the wait, and so does a program that keeps talking about
  // other things for too long.
  const int64_t overall = now_ms() + 5 * int64_t(wait_ms());
  for (;;) {
    if (recv_len == MS_RECV_BUG_NUM) {
      OS_LOG_E("get_data_mp_through_pipe->recv_len == MS_RECV_BUG_NUM");
      recv_len = 0;
    }
    int64_t left = overall - now_ms();
    pollfd p{info->command_pipe, POLLIN, 0};
    int r = left <= 0 ? 0 : poll(&p, 1, int(left < wait_ms() ? left : wait_ms()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      OS_LOG_E("get_data_mp_through_pipe->no reply %d in time,command pipe %s", code, info->command_pipe_name);
      info->late[code & 0xFF]++;
      return 0;
    }
    ssize_t n = recv(info->command_pipe, buf.data() + recv_len, size_t(MS_RECV_BUG_NUM - recv_len), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      OS_LOG_E(
          "get_data_mp_through_pipe->!ReadFile GetLastError() %X != ERROR_IO_PENDING,data pipe name %s,has "
          "been return",
          unsigned(n == 0 ? ECONNRESET : errno), info->command_pipe_name);
      if (n == 0 || dead_error(errno)) mark_broken(info);
      return 0;
    }
    recv_len += int(n);
    int pos = 0;
    for (;;) {
      MpPackage pkg;
      int skipped = mp_parase_package(buf.data() + pos, recv_len - pos, &pkg);
      pos += skipped;
      if (pkg.head == nullptr) break;
      int got = mp_get_code(&pkg) & 0xFF;
      if (info->late[got] > 0) {
        info->late[got]--;
      } else if (got == code) {
        if (pkg.size == 0) return 0;
        for (int i = 0; i < count && i < 4 && i < pkg.size; i++) {
          const uint8_t *v = mp_attr_data(pkg.attr[i]);
          int len = mp_attr_data_len(pkg.attr[i]);
          if (len > kSlot - 1) len = kSlot - 1;
          char *slot = out + i * kSlot;
          memcpy(slot, v, size_t(len));
          slot[len] = '\0';
        }
        return 1;
      }
      pos += mp_get_length(&pkg);
    }
    if (pos > recv_len) {
      OS_LOG_E("get_data_mp_through_pipe->else");
      return 0;
    }
    memmove(buf.data(), buf.data() + pos, size_t(recv_len - pos));
    recv_len -= pos;
  }
}

proc_info *record_of(client_player *player) {
  if (player == nullptr || player->func == nullptr) {
    OS_LOG_E("info == NULL");
    return nullptr;
  }
  return static_cast<proc_info *>(player->func);
}

// Sends code with texts: 0 when it went out, else the error.
int send_texts(proc_info *info, int code, std::initializer_list<const char *> texts) {
  std::vector<char> slots(texts.size() * kSlot + 1, '\0');
  int i = 0;
  for (const char *t : texts) snprintf(&slots[size_t(i++) * kSlot], kSlot, "%s", t ? t : "");
  return send_command_mp_through_pipe(info, code, slots.data(), int(texts.size()));
}

// Starts the program with nothing of ours or the application's but a
// standard error for its complaints: a descriptor the application left open
// (its own pipe to a child of its own, a socket) would otherwise live on in
// the player and keep the other end from ever seeing the end of it.
int spawn_player(pid_t *pid, const char *program, char *const argv[]) {
  posix_spawn_file_actions_t actions;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return err;
  err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (err == 0) err = posix_spawn(pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

proc_info *start_process(int type, const player_lib_slot &slot) {
  auto *info = new proc_info;
  char name[64];
  snprintf(name, sizeof name, "mutiproc_command_%d", int32_t(++s_pipe_seq));
  int listen_fd = listen_at(name, info->command_pipe_name);
  OS_LOG_I("client_player_create_ex->CreateNamedPipe,command pipe name %s", info->command_pipe_name);
  if (listen_fd < 0) {
    OS_LOG_E("client_player_create_ex->CreateNamedPipe == INVALID_HANDLE_VALUE %X,command pipe name %s",
             unsigned(errno), name);
    delete info;
    return nullptr;
  }
  std::string program = program_path();
  char type_text[16];
  snprintf(type_text, sizeof type_text, "%d", type);
  char *argv[] = {const_cast<char *>("zovplayer"), info->command_pipe_name, const_cast<char *>(slot.lib_path),
                  type_text, nullptr};
  int err = program.empty() || program[0] != '/' ? ENOENT : spawn_player(&info->pid, program.c_str(), argv);
  if (err != 0) {
    OS_LOG_E("client_player_create_ex->CreateProcess !ret GetLastError %X,command pipe name %s", unsigned(err),
             info->command_pipe_name);
    close(listen_fd);
    unlink_name(info->command_pipe_name);
    delete info;
    return nullptr;
  }
  info->command_pipe = accept_from(listen_fd, info, info->command_pipe_name);
  // One connection per socket name: the name goes as soon as it is taken.
  close(listen_fd);
  unlink(info->command_pipe_name);
  if (info->command_pipe < 0) {
    OS_LOG_E("client_player_create_ex->WaitForSingleObjec != WAIT_OBJECT_0,,command pipe name %s",
             info->command_pipe_name);
    destroy_player_process(info);
    return nullptr;
  }
  return info;
}

}  // namespace

cp_text cp_fmt(const char *fmt, ...) {
  cp_text t;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(t.s, sizeof t.s, fmt, ap);
  va_end(ap);
  return t;
}

cp_text cp_hwnd(intptr_t hwnd) {
  return cp_fmt("%0*" PRIXPTR, int(sizeof(uintptr_t) * 2), uintptr_t(hwnd));
}

void clientplayer_process_set_program(const char *path) {
  std::lock_guard<std::mutex> g(s_cfg_mu);
  s_program = path != nullptr ? path : "";
}

void clientplayer_process_set_wait_ms(int ms) {
  s_wait_ms = ms > 0 ? ms : 6000;
}

void clientplayer_process_set_random_retire(bool on) {
  s_random_retire = on;
}

void *clientplayer_process_unstarted_record() {
  return new proc_info;
}

int clientplayer_process_pid(const client_player *player) {
  if (player == nullptr || player->func == nullptr) return 0;
  return static_cast<const proc_info *>(player->func)->pid;
}

client_player *clientplayer_process_create(int type, const player_lib_slot &slot) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Random retirement can be turned off for a site whose players must
    // keep their process.
    const char *retire = getenv("ZOV_PLAYER_RANDOM_RETIRE");
    if (retire != nullptr && strcmp(retire, "0") == 0) s_random_retire = false;
    std::lock_guard<std::mutex> g(s_pool_mu);
    if (s_ls_player_apps == nullptr) s_ls_player_apps = new std::list<proc_info *>;
  });
  char type_text[16];
  snprintf(type_text, sizeof type_text, "%d", type);

  proc_info *taken = nullptr;
  {
    std::lock_guard<std::mutex> g(s_pool_mu);
    for (proc_info *info : *s_ls_player_apps) {
      if (!check_player_process(info)) {
        info->dead = 1;
        continue;
      }
      if (!info->busy && !info->dead) {
        taken = info;
        info->busy = 1;
        break;
      }
    }
  }
  if (taken != nullptr) {
    if (send_texts(taken, 25, {slot.lib_path, type_text}) == 0) {
      auto *player = static_cast<client_player *>(calloc(1, sizeof(client_player)));
      player->func = taken;
      player->type = uint32_t(type) | CLIENT_PLAYER_PROCESS_BIT;
      return player;
    }
    mark_player_process_dead(taken->pid, 1);
    mark_player_process_busy(taken->pid, 0);
    release_useless_player_process();
  }
  proc_info *info = start_process(type, slot);
  if (info == nullptr) return nullptr;
  if (send_texts(info, 25, {slot.lib_path, type_text}) != 0) {
    destroy_player_process(info);
    return nullptr;
  }
  add_player_process(info);
  auto *player = static_cast<client_player *>(calloc(1, sizeof(client_player)));
  player->func = info;
  player->type = uint32_t(type) | CLIENT_PLAYER_PROCESS_BIT;
  return player;
}

int clientplayer_process_texts(client_player *player, int code, std::initializer_list<const char *> texts) {
  proc_info *info = record_of(player);
  return info != nullptr && send_texts(info, code, texts) == 0 ? 1 : 0;
}

int clientplayer_process_binary(client_player *player, int code, const void *data, int len,
                                std::initializer_list<uint32_t> ints) {
  proc_info *info = record_of(player);
  if (info == nullptr) return 0;
  if (code == 9 && info->command_pipe < 0) {
    OS_LOG_E("client_player_open_stream->command_pipe == INVALID_HANDLE_VALUE || command_pipe == NULL");
    return 0;
  }
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_NUM);
  MpPackage pkg;
  if (!mp_build_package(buf.data(), MP_MAX_PACKAGE_NUM, uint8_t(code), 0, 0, &pkg)) {
    OS_LOG_E("!mp_build_package(send_data, MP_MAX_PACKAGE_NUM, &send_package)");
    return 0;
  }
  if (data != nullptr && mp_add_attr(&pkg, kAttrData, data, len) == nullptr) {
    OS_LOG_E(code == 9 ? "client_player_open_stream->attr_data == NULL" : "attr_data == NULL");
    return 0;
  }
  for (uint32_t v : ints) {
    if (mp_add_attr_u32(&pkg, kAttrData, v) == nullptr) {
      OS_LOG_E(code == 9 ? "client_player_open_stream->attr_data == NULL" : "attr_data == NULL");
      return 0;
    }
  }
  return write_package(info, info->command_pipe, pkg, "send_command_mp_through_pipe") == 0 ? 1 : 0;
}

int clientplayer_process_input(client_player *player, const void *data, int len) {
  proc_info *info = record_of(player);
  if (info == nullptr || info->data_pipe < 0 || info->broken) return 0;
  if (data == nullptr || len < 0) {
    OS_LOG_E("client_player_input_data->data == NULL || len < 0");
    return 0;
  }
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_NUM);
  MpPackage pkg;
  if (!mp_build_package(buf.data(), MP_MAX_PACKAGE_NUM, 10, 0, 0, &pkg)) {
    OS_LOG_E("client_player_input_data->!mp_build_package(send_data, MP_MAX_PACKAGE_NUM, &send_package)");
    return 0;
  }
  if (mp_add_attr(&pkg, kAttrData, data, len) == nullptr) {
    OS_LOG_E("client_player_input_data->attr_data == NULL");
    return 0;
  }
  int err = send_all(info->data_pipe, pkg.head, mp_get_length(&pkg));
  if (err == 0) return 1;
  OS_LOG_E("client_player_input_data->!WriteFile GetLastError %X,data pipe %s", unsigned(err), info->data_pipe_name);
  if (dead_error(err)) mark_broken(info);
  return 0;
}

int clientplayer_process_play(client_player *player, intptr_t hwnd) {
  proc_info *info = record_of(player);
  if (info == nullptr) return 0;
  bool made = false;
  if (info->data_listen < 0) {
    char name[64];
    snprintf(name, sizeof name, "mutiproc_%d", int32_t(++s_pipe_seq));
    char path[kSlot];
    int fd = listen_at(name, path);
    if (fd < 0) {
      OS_LOG_E("client_player_play->CreateNamedPipe == INVALID_HANDLE_VALUE GetLastError %X,data pipe name %s",
               unsigned(errno), name);
      return 0;
    }
    info->data_listen = fd;
    memcpy(info->data_pipe_name, path, kSlot);
    made = true;
  }
  {
    std::lock_guard<std::mutex> g(s_pool_mu);
    close_fd(info->data_pipe);
  }
  int ok = send_texts(info, 0, {info->data_pipe_name, cp_hwnd(hwnd).s}) == 0;
  if (ok) {
    int fd = accept_from(info->data_listen, info, info->data_pipe_name);
    if (fd >= 0) {
      std::lock_guard<std::mutex> g(s_pool_mu);
      info->data_pipe = fd;
      return 1;
    }
    OS_LOG_E("client_player_play->WaitForSingleObject != WAIT_OBJECT_0,data pipe name %s", info->data_pipe_name);
  }
  mark_player_process_dead(info->pid, 1);
  if (made) {
    close_fd(info->data_listen);
    unlink_name(info->data_pipe_name);
  } else {
    // The record stays with its player (no other thread may free it under
    // the player's feet); it is ended when that player is destroyed.
    std::lock_guard<std::mutex> g(s_pool_mu);
    end_busy_process(info);
  }
  return 0;
}

int clientplayer_process_ask(client_player *player, int code, char *out, int size) {
  proc_info *info = record_of(player);
  if (info == nullptr || out == nullptr || size <= 0) return 0;
  std::lock_guard<std::mutex> g(info->ask_mu);
  if (send_texts(info, code, {}) != 0) return 0;
  char reply[kSlot];
  if (!get_data_mp_through_pipe(info, code, reply, 1)) return 0;
  snprintf(out, size_t(size), "%s", reply);
  return 1;
}

int clientplayer_process_destroy(client_player *player, int flag) {
  auto *info = static_cast<proc_info *>(player->func);
  if (info != nullptr) {
    bool closed;
    {
      std::lock_guard<std::mutex> g(s_pool_mu);
      closed = info->data_pipe >= 0;
      close_fd(info->data_pipe);
    }
    if (closed) OS_LOG_E("client_player_destroy_ex->close data pipe,data pipe name %s", info->data_pipe_name);
    char flag_text[16];
    snprintf(flag_text, sizeof flag_text, "%d", flag);
    send_texts(info, 26, {flag_text});
    // A record the pool does not hold has no one else to end it.
    if (info->pid <= 0 || !mark_player_process_busy(info->pid, 0))
      destroy_player_process(info);
    else
      random_relase_player_process();
  }
  free(player);
  return 1;
}

extern "C" CLIENT_PLAYER_API int client_player_release_all_decode_process(int flag) {
  std::vector<proc_info *> ended;
  {
    std::lock_guard<std::mutex> g(s_pool_mu);
    if (s_ls_player_apps == nullptr) {
      OS_LOG_E("client_player_release_all_decode_process->s_ls_player_apps == NULL");
      return 0;
    }
    for (auto it = s_ls_player_apps->begin(); it != s_ls_player_apps->end();) {
      proc_info *info = *it;
      if (!info->busy) {
        ended.push_back(info);
        it = s_ls_player_apps->erase(it);
        continue;
      }
      // A busy record stays for its player, which finds it ended.
      if (flag != 0) end_busy_process(info);
      ++it;
    }
  }
  for (proc_info *info : ended) destroy_player_process(info);
  return 1;
}

void client_player_cleanup(void) {
  bool pool;
  {
    std::lock_guard<std::mutex> g(s_pool_mu);
    pool = s_ls_player_apps != nullptr;
  }
  if (pool) client_player_release_all_decode_process(0);
  remove_idle_socket_dir();
}
