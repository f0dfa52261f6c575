// The configuration files of the last good start, kept aside so that a
// restart whose new files do not start the service can go back to them.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "host.h"
#include "zovos.h"

namespace fs = std::filesystem;

namespace {

const char k_kept_dir[] = "config_last_good";
const char k_refused_dir[] = "config_refused";
// In the refused folder while its files are being replaced by the kept ones.
const char k_unfinished[] = ".unfinished";

// What a start reads and a client may change: every *.json of the folder,
// and config.xml.
bool is_start_file(const fs::directory_entry &e) {
  std::error_code ec;
  if (!e.is_regular_file(ec)) return false;
  std::string name = e.path().filename().string();
  if (name == "config.xml") return true;
  return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

std::set<std::string> start_files(const std::string &dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto &e : fs::directory_iterator(dir, ec))
    if (is_start_file(e)) names.insert(e.path().filename().string());
  return names;
}

// Only a plain file: a fifo put in a start file's place would hold the
// host for good.
bool read_file(const std::string &path, std::string *out) {
  int fd = os_file_open_plain(path.c_str());
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  const int err = errno;
  close(fd);
  errno = err;
  return n == 0;
}

bool copy_atomic(const std::string &from, const std::string &to) {
  std::string data;
  if (!read_file(from, &data)) {
    OS_LOG_E("%s cannot be read: %s", from.c_str(), strerror(errno));
    return false;
  }
  if (!os_file_write_atomic(to.c_str(), data.data(), data.size())) {
    OS_LOG_E("%s cannot be written", to.c_str());
    return false;
  }
  return true;
}

// A fresh folder at path (an old one goes), private like the files it holds.
bool fresh_dir(const std::string &path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (mkdir(path.c_str(), 0700) != 0) {
    OS_LOG_E("mkdir(%s): %s", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// The kept and refused sets are this user's own folders: a link, or a folder
// of another user, planted in a shared service folder before the first keep
// would put that user's files in place. Refused, and said.
bool own_set_dir(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;  // not there: nothing kept
  char why[256] = "";
  if (S_ISLNK(st.st_mode)) {
    snprintf(why, sizeof why, "a link");
  } else if (!S_ISDIR(st.st_mode)) {
    snprintf(why, sizeof why, "not a folder");
  } else {
    int fd = os_own_dir_open(path.c_str(), why, sizeof why);
    if (fd >= 0) {
      close(fd);
      return true;
    }
  }
  OS_LOG_E("%s refused: %s", path.c_str(), why);
  return false;
}

}  // namespace

int host_config_keep(const std::string &folder) {
  std::string kept = folder + k_kept_dir, fresh = kept + ".new";
  std::error_code there;
  if (fs::exists(fs::symlink_status(kept, there)) && !own_set_dir(kept)) return 0;
  if (!fresh_dir(fresh)) return 0;
  for (const std::string &name : start_files(folder)) {
    if (!copy_atomic(folder + name, fresh + "/" + name)) {
      std::error_code ec;
      fs::remove_all(fresh, ec);
      return 0;
    }
  }
  // Swapped in whole: files of two different starts mixed could make a set
  // that never started.
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, kept.c_str(), RENAME_EXCHANGE) != 0 &&
      (errno != ENOENT || rename(fresh.c_str(), kept.c_str()) != 0)) {
    OS_LOG_E("%s not kept: %s", kept.c_str(), strerror(errno));
  }
  std::error_code ec;
  fs::remove_all(fresh, ec);
  return 1;
}

namespace {

// The names a return stages the kept files under beside their places
// (os_file_write_temp: "<name>.tmp" and six more), for the names of the kept
// set only, and only plain files of this user: a kill before the return was
// marked unfinished leaves them for good otherwise.
void clear_staged(const std::string &folder, const std::set<std::string> &good) {
  std::error_code ec;
  std::vector<std::string> cleared;
  for (auto &e : fs::directory_iterator(folder, ec)) {
    std::string other = e.path().filename().string();
    if (other.size() < 11 || other.compare(other.size() - 10, 4, ".tmp") != 0 ||
        !good.count(other.substr(0, other.size() - 10)))
      continue;
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (unlink(e.path().c_str()) == 0) cleared.push_back(other);
  }
  if (cleared.empty()) return;
  std::string names;
  for (const auto &n : cleared) names += (names.empty() ? "" : ", ") + n;
  OS_LOG_I("files a return to the files of the last good start staged, left by a copy that was cut short, removed: %s",
           names.c_str());
}

// A return to the kept files that was cut short after the refused ones were
// copied: the rest of it is done now. A file is replaced, or removed where
// the kept set lacks it, only while it is the refused one (or already the
// kept one): any other content was written after the cut, by the operator
// mending what failed, and stays as it is.
void finish_cut_restore(const std::string &folder) {
  std::string kept = folder + k_kept_dir + "/", refused = folder + k_refused_dir + "/";
  std::string unfinished = refused + k_unfinished;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(unfinished, ec))) return;
  std::set<std::string> good;
  if (own_set_dir(folder + k_kept_dir) && own_set_dir(folder + k_refused_dir)) good = start_files(kept);
  if (good.empty()) {
    OS_LOG_E("a return to the files of the last good start was cut short, and cannot be finished now: %s stays",
             unfinished.c_str());
    return;
  }
  int ok = 1;
  std::vector<std::string> changed;
  for (const std::string &name : start_files(folder)) {
    if (good.count(name)) continue;
    std::string copy, now;
    if (!read_file(refused + name, &copy) || !read_file(folder + name, &now) || copy != now) {
      OS_LOG_E("%s%s is not the refused file (written since the cut?): left in place", folder.c_str(), name.c_str());
      changed.push_back(name);
      continue;
    }
    if (unlink((folder + name).c_str()) != 0) ok = 0;
  }
  for (const std::string &name : good) {
    std::string data, now, copy;
    if (!read_file(kept + name, &data)) {
      OS_LOG_E("%s%s cannot be read: %s", kept.c_str(), name.c_str(), strerror(errno));
      ok = 0;
      continue;
    }
    if (read_file(folder + name, &now)) {
      if (now == data) continue;
      if (!read_file(refused + name, &copy) || copy != now) {
        OS_LOG_E("%s%s is neither the kept nor the refused file (written since the cut?): left in place",
                 folder.c_str(), name.c_str());
        changed.push_back(name);
        continue;
      }
    } else if (errno != ENOENT) {
      OS_LOG_E("%s%s cannot be read: %s: left in place", folder.c_str(), name.c_str(), strerror(errno));
      changed.push_back(name);
      continue;
    }
    if (!os_file_write_atomic((folder + name).c_str(), data.data(), data.size())) {
      OS_LOG_E("%s%s cannot be written", folder.c_str(), name.c_str());
      ok = 0;
    }
  }
  if (!ok) {
    OS_LOG_E("a return to the files of the last good start was cut short, and cannot be finished now: %s stays",
             unfinished.c_str());
    return;
  }
  unlink(unfinished.c_str());
  if (changed.empty()) {
    OS_LOG_E(
        "a return to the files of the last good start was cut short: finished now, the files of the last good start "
        "are back in place, the refused ones are in %s",
        refused.c_str());
    return;
  }
  std::string names;
  for (const auto &n : changed) names += (names.empty() ? "" : ", ") + n;
  OS_LOG_E(
      "a return to the files of the last good start was cut short: finished now, the files of the last good start "
      "are back in place but for %s, changed since the cut and left as they are; the refused ones are in %s",
      names.c_str(), refused.c_str());
}

}  // namespace

int host_config_restore(const std::string &folder) {
  std::string kept = folder + k_kept_dir + "/", refused = folder + k_refused_dir + "/";
  std::string staging = folder + k_refused_dir + ".new";
  std::set<std::string> good;
  if (own_set_dir(folder + k_kept_dir)) good = start_files(kept);
  if (good.empty()) {
    OS_LOG_E(
        "no configuration files of an earlier good start in %s: nothing to go back to, the new files stay in place",
        kept.c_str());
    return 0;
  }
  std::error_code ec;
  // Every file about to be removed or replaced is copied whole first; while
  // the copy is not whole, nothing is touched.
  std::set<std::string> now = start_files(folder);
  bool copied = fresh_dir(staging);
  for (auto it = now.begin(); copied && it != now.end(); ++it) copied = copy_atomic(folder + *it, staging + "/" + *it);
  if (!copied) {
    fs::remove_all(staging, ec);
    OS_LOG_E(
        "the refused configuration files cannot be copied to %s (is the disk full?): nothing was removed or replaced, "
        "the new files stay in place",
        refused.c_str());
    return 0;
  }
  // The kept files wait beside their places, so that a disk that fills up
  // now still leaves every file as it was.
  std::vector<std::pair<std::string, std::string>> staged;  // temporary, place
  auto drop_staged = [&] {
    for (auto &s : staged) unlink(s.first.c_str());
    fs::remove_all(staging, ec);
  };
  for (const std::string &name : good) {
    std::string data, place = folder + name;
    char tmp[4096];
    if (!read_file(kept + name, &data)) {
      OS_LOG_E("%s%s cannot be read: %s", kept.c_str(), name.c_str(), strerror(errno));
    } else if (os_file_write_temp(place.c_str(), data.data(), data.size(), tmp, sizeof tmp)) {
      staged.emplace_back(tmp, place);
      continue;
    } else {
      OS_LOG_E("%s cannot be written beside its place: %s", place.c_str(), strerror(errno));
    }
    drop_staged();
    OS_LOG_E(
        "the files of the last good start cannot be put back (is the disk full?): nothing was removed or replaced, "
        "the new files stay in place");
    return 0;
  }
  // The refused copy replaces an older one whole.
  std::string older = refused.substr(0, refused.size() - 1);
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, older.c_str(), RENAME_EXCHANGE) != 0 &&
      (errno != ENOENT || rename(staging.c_str(), older.c_str()) != 0)) {
    OS_LOG_E("%s cannot take the refused files: %s", older.c_str(), strerror(errno));
    drop_staged();
    OS_LOG_E("nothing was removed or replaced, the new files stay in place");
    return 0;
  }
  fs::remove_all(staging, ec);
  // Cut short from here (kill -9), the folder would hold a mix of both sets
  // and a later return would replace the only copy of the refused files:
  // the next start finishes this one instead.
  std::string unfinished = refused + k_unfinished;
  if (!os_file_write_atomic(unfinished.c_str(), "", 0)) OS_LOG_E("%s cannot be made", unfinished.c_str());
  // From here on only renames and unlinks, which a full disk does not stop;
  // each file has its copy in the refused folder.
  int ok = 1;
  for (const std::string &name : now) {
    if (good.count(name)) continue;
    if (unlink((folder + name).c_str()) != 0) {
      OS_LOG_E("%s%s (not in the last good start) cannot be removed: %s", folder.c_str(), name.c_str(),
               strerror(errno));
      ok = 0;
    }
  }
  for (auto &s : staged) {
    if (rename(s.first.c_str(), s.second.c_str()) != 0) {
      OS_LOG_E("%s cannot be put back: %s", s.second.c_str(), strerror(errno));
      unlink(s.first.c_str());
      ok = 0;
    }
  }
  if (ok) {
    unlink(unfinished.c_str());
    OS_LOG_E(
        "the configuration files did not start the service: the files of the last good start are back in "
        "place, the refused ones are in %s",
        refused.c_str());
  } else
    OS_LOG_E(
        "the files of the last good start are back in place only in part (the next start finishes it); all the "
        "refused ones are in %s",
        refused.c_str());
  return ok;
}

void host_config_clear_leftovers(const std::string &folder) {
  finish_cut_restore(folder);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder + k_kept_dir, ec)) && own_set_dir(folder + k_kept_dir))
    clear_staged(folder, start_files(folder + k_kept_dir + "/"));
  // A copy cut short (kill -9, a power cut) in the middle of one: never
  // taken for a whole set, always made again.
  for (const std::string &dir : {folder + k_kept_dir + ".new", folder + k_refused_dir + ".new"}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    if (fs::remove_all(dir, ec) == static_cast<std::uintmax_t>(-1) || ec)
      OS_LOG_E("%s, left by a copy that was cut short, cannot be removed: %s", dir.c_str(), ec.message().c_str());
    else
      OS_LOG_I("%s, left by a copy that was cut short, removed", dir.c_str());
  }
}
