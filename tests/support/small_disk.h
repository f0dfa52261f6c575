// A small file system of a test's own (a tmpfs), mounted over a folder of
// its service folder and unmounted when it goes; mounting needs root, so a
// test without it skips.
#ifndef TESTS_SUPPORT_SMALL_DISK_H
#define TESTS_SUPPORT_SMALL_DISK_H

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace zovtest {

class SmallDisk {
 public:
  SmallDisk(const std::string &dir, size_t bytes) : dir_(dir) {
    mkdir(dir.c_str(), 0700);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::string("a tmpfs cannot be mounted here (") + strerror(errno) + "; it needs root)";
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;
  bool mounted() const { return mounted_; }
  const std::string &why() const { return why_; }
  // Puts `name` of the service folder `svc_dir` on this disk, alone.
  bool hold(const std::string &svc_dir, const std::string &name) const {
    return symlink((dir_ + "/" + name).c_str(), (svc_dir + name).c_str()) == 0;
  }
  // Fills the file system but for `room` bytes (a file of its own).
  bool fill_but(size_t room) {
    struct statvfs st;
    if (statvfs(dir_.c_str(), &st) != 0) return false;
    const size_t free_bytes = static_cast<size_t>(st.f_bavail) * st.f_frsize;
    if (free_bytes < room) return false;
    int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0 && posix_fallocate(fd, 0, static_cast<off_t>(free_bytes - room)) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }
  // Gives back what fill_but took.
  void empty() { unlink((dir_ + "/filler").c_str()); }

 private:
  std::string dir_, why_;
  bool mounted_ = false;
};

// A folder where files can be made but take no byte (a full tmpfs of its
// own): a save file that fails as a full disk fails it, while it is a plain
// file of the process's own at its name.
class FullFolder {
 public:
  explicit FullFolder(const std::string &dir) : dir_(dir), disk_(new SmallDisk(dir, 64 * 1024)) {
    full_ = disk_->mounted() && disk_->fill_but(0);
  }
  // Unmounted, and the folder it was mounted over goes with it.
  ~FullFolder() {
    disk_.reset();
    rmdir(dir_.c_str());
  }
  FullFolder(const FullFolder &) = delete;
  FullFolder &operator=(const FullFolder &) = delete;
  bool ok() const { return full_; }
  std::string why() const { return disk_->mounted() ? "the tmpfs cannot be filled" : disk_->why(); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  std::unique_ptr<SmallDisk> disk_;
  bool full_ = false;
};

}  // namespace zovtest

#endif
