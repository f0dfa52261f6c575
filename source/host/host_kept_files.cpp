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

#include "host.h"
#include "zovos.h"

namespace fs = std::filesystem;

namespace {

const char k_kept_dir[] = "config_last_good";
const char k_refused_dir[] = "config_refused";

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

}  // namespace

int host_config_keep(const std::string &folder) {
  std::string kept = folder + k_kept_dir, fresh = kept + ".new";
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

int host_config_restore(const std::string &folder) {
  std::string kept = folder + k_kept_dir + "/", refused = folder + k_refused_dir + "/";
  std::set<std::string> good = start_files(kept);
  if (good.empty()) {
    OS_LOG_E("no configuration files of an earlier good start in %s: nothing to go back to", kept.c_str());
    return 0;
  }
  // The files that did not start stay where someone can look at them.
  std::set<std::string> now = start_files(folder);
  if (fresh_dir(refused.substr(0, refused.size() - 1))) {
    for (const std::string &name : now) copy_atomic(folder + name, refused + name);
  }
  int ok = 1;
  for (const std::string &name : now) {
    if (good.count(name)) continue;
    if (unlink((folder + name).c_str()) != 0) {
      OS_LOG_E("%s%s (not in the last good start) cannot be removed: %s", folder.c_str(), name.c_str(),
               strerror(errno));
      ok = 0;
    }
  }
  for (const std::string &name : good) {
    if (!copy_atomic(kept + name, folder + name)) ok = 0;
  }
  if (ok)
    OS_LOG_E(
        "the configuration files did not start the service: the files of the last good start are back in "
        "place, the refused ones are in %s",
        refused.c_str());
  return ok;
}
