// Files of the process's own (its log, its stores, the files it puts in
// place): opened so that another local user who can write the folder can
// neither redirect them nor make the process wait (see zovos.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "os_internal.h"
#include "zovos.h"

namespace zovos {

bool others_write(const struct stat &st) {
  return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != getegid());
}

}  // namespace zovos

namespace {

using zovos::others_write;

void tell(char *why, size_t cap, const std::string &text) {
  if (why && cap) snprintf(why, cap, "%s", text.c_str());
}

bool trusted_owner(uid_t uid) {
  return uid == geteuid() || uid == 0;
}

int fail(int fd, int err) {
  if (fd >= 0) close(fd);
  errno = err;
  return -1;
}

// A call that failed with errno: says `what` failed and why.
int fail_errno(int fd, char *why, size_t cap, const char *what) {
  const int err = errno;
  tell(why, cap, std::string(what) + ": " + strerror(err));
  return fail(fd, err);
}

// "<path>\n<why>" of the refusals said, until the file opens again: a store
// tried again with every text says why once.
std::mutex &said_lock() {
  static std::mutex *m = new std::mutex;
  return *m;
}

std::set<std::string> &said() {
  static std::set<std::string> *s = new std::set<std::string>;
  return *s;
}

}  // namespace

extern "C" {

ZOV_API int os_own_dir_open(const char *dir, char *why, size_t cap) {
  if (!dir || !*dir) {
    tell(why, cap, "no folder");
    return fail(-1, EINVAL);
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail_errno(-1, why, cap, "the folder cannot be opened");
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return fail_errno(fd, why, cap, "the folder cannot be read");
  }
  if (!trusted_owner(st.st_uid)) {
    tell(why, cap, "the folder belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    return fail(fd, EPERM);
  }
  if (others_write(st) && !(st.st_mode & S_ISVTX)) {
    tell(why, cap, "the folder is writable by other users and not sticky");
    return fail(fd, EPERM);
  }
  return fd;
}

ZOV_API int os_own_file_open_at(int dir, const char *name, int flags, int mode, int how, char *why, size_t cap) {
  if (!name || !os_is_bare_name(name)) {
    tell(why, cap, "not a bare file name");
    return fail(-1, EINVAL);
  }
  struct stat dst;
  if (fstat(dir, &dst) != 0) {
    return fail_errno(-1, why, cap, "the folder cannot be read");
  }
  const bool shared = others_write(dst);
  // Never wait for a reader (a fifo) or a device; cleared once the file is
  // known to be a plain one.
  const int safe = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Emptied only once the file is known to be ours: another user's file
  // open to writing (or any file, for root) is refused whole.
  const bool empty = (flags & O_TRUNC) != 0;
  flags &= ~O_TRUNC;
  int fd = openat(dir, name, flags | safe, static_cast<mode_t>(mode));
  if (fd < 0 && errno == ELOOP && (how & OS_OWN_LINK_OK)) {
    // A link the owner put there (a store moved to a disk of its own) is
    // followed; one another user put in a shared folder is not.
    struct stat lst;
    if (fstatat(dir, name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode) && trusted_owner(lst.st_uid))
      fd = openat(dir, name, flags | (safe & ~O_NOFOLLOW), static_cast<mode_t>(mode));
    else
      errno = ELOOP;
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      tell(why, cap, "it is a link (of another user, or where no link is taken)");
    else if (err == ENXIO)
      tell(why, cap, "it is a fifo or a device");
    else
      tell(why, cap, std::string("it cannot be opened: ") + strerror(err));
    return fail(-1, err);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return fail_errno(fd, why, cap, "it cannot be read");
  }
  if (!S_ISREG(st.st_mode)) {
    tell(why, cap, S_ISFIFO(st.st_mode) ? "it is a fifo" : "it is not a plain file");
    return fail(fd, EINVAL);
  }
  if (st.st_uid != geteuid()) {
    tell(why, cap, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    return fail(fd, EPERM);
  }
  // In a folder others write to, a second name may be another user's
  // hard link to a file of ours elsewhere.
  if ((shared || (how & OS_OWN_ONE_NAME)) && st.st_nlink != 1) {
    tell(why, cap, shared ? "it has more than one name in a folder other users write to" : "it has more than one name");
    return fail(fd, EPERM);
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return fail_errno(fd, why, cap, "it cannot be set to wait");
  }
  if (empty && st.st_size > 0 && ftruncate(fd, 0) != 0) {
    return fail_errno(fd, why, cap, "it cannot be emptied");
  }
  return fd;
}

ZOV_API int os_own_file_open(const char *path, int flags, int mode, int how) {
  if (!path || !*path) return fail(-1, EINVAL);
  const std::string p = path;
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  char why[256] = "";
  int fd = -1;
  const int d = os_own_dir_open(dir.c_str(), why, sizeof why);
  if (d >= 0) {
    fd = os_own_file_open_at(d, name.c_str(), flags, mode, how, why, sizeof why);
    const int err = errno;
    close(d);
    errno = err;
  }
  const int err = errno;
  bool say = false;
  {
    // Kept by file and reason: a reason that changes is said again.
    std::lock_guard<std::mutex> g(said_lock());
    auto &set = said();
    if (fd >= 0) {
      for (auto it = set.lower_bound(p + '\n'); it != set.end() && it->compare(0, p.size() + 1, p + '\n') == 0;)
        it = set.erase(it);
    } else {
      say = set.insert(p + '\n' + why).second;
    }
  }
  // A file that is simply not there (and not to be made) is its caller's to
  // tell.
  if (say && !(err == ENOENT && !(flags & O_CREAT))) OS_LOG_E("%s refused: %s", path, why);
  errno = err;
  return fd;
}

ZOV_API int os_own_file_create(const char *path, int flags, int mode) {
  if (!path || !*path) return fail(-1, EINVAL);
  const std::string p = path;
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // The folder is the application's to choose (links in its path
  // followed); only a path to it is needed, not the right to list it.
  const int d = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return -1;
  char why[256] = "";
  const int fd = os_own_file_open_at(d, name.c_str(), flags | O_CREAT, mode, OS_OWN_ONE_NAME, why, sizeof why);
  const int err = errno;
  close(d);
  // What the checks refused, not what open(2) could not do (no room, no
  // right, a folder in the name's place), which the caller tells as before.
  if (fd < 0 && (err == ELOOP || err == ENXIO || err == EPERM || err == EINVAL)) OS_LOG_E("%s refused: %s", path, why);
  errno = err;
  return fd;
}

ZOV_API FILE *os_own_file_fopen(const char *path, const char *mode) {
  if (!mode || (mode[0] != 'w' && mode[0] != 'a')) {
    errno = EINVAL;
    return nullptr;
  }
  const bool both = strchr(mode, '+') != nullptr;
  const int flags = (both ? O_RDWR : O_WRONLY) | (mode[0] == 'w' ? O_TRUNC : O_APPEND);
  const int fd = os_own_file_create(path, flags, 0666);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, mode);
  if (!fp) fail(fd, errno);
  return fp;
}

}  // extern "C"
