// The files of one /config request put in place all or none, and what a
// request cut short by the end of the process leaves for the next start.
//
// Beside a configuration file X a request makes only these names (six
// letters or digits after the dot word, as mkstemp makes them):
//   X.tmpXXXXXX   the new contents, written before anything is replaced
//   X.keepXXXXXX  a second name of the X the request replaced
//   X.newXXXXXX   empty: there was no X before the request
// and while its renames run, the folder holds k_applying. A start that finds
// k_applying puts every kept file back and removes every file the request
// made, so a cut request leaves the folder as one answered -1 does.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "svr_manager_internal.h"
#include "zovos.h"

namespace {

const char k_applying[] = ".config.applying";
const char k_tmp[] = ".tmp";
const char k_keep[] = ".keep";
const char k_new[] = ".new";
constexpr size_t k_unique_len = 6;  // mkstemp's XXXXXX

std::mutex s_recover_lock;
bool s_recovered = false;

// One file of a request on its way into place: written first to `tmp`,
// then renamed over `path`; `keep` holds the file it replaced (a second
// name of it), or names the empty marker of a file that was not there.
struct staged_file {
  std::string path;
  std::string tmp;
  std::string keep;
  bool had_file = false;
  bool first = true;  // the first entry of its name: the one that keeps
  bool placed = false;
  bool stuck = false;  // could not be put back: its kept file stays
};

// A temporary file beside `path` holding `len` bytes, with the mode of the
// file it replaces (a new file stays 0600); empty when it cannot be made.
std::string write_temp(const std::string &path, const char *data, size_t len) {
  std::string tmp(path.size() + 16, '\0');
  if (!os_file_write_temp(path.c_str(), data, len, tmp.data(), tmp.size())) return "";
  tmp.resize(strlen(tmp.c_str()));
  return tmp;
}

// A fresh empty file `path` + `word` + XXXXXX; its name, or "".
std::string fresh_name(const std::string &path, const char *word) {
  std::string name = path + word + "XXXXXX";
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return "";
  close(fd);
  return name;
}

// What puts the file at `f.path` back should the request stop part way: a
// second name of it (a hard link, or a copy where the file system has none),
// or the marker saying there was none. False when neither can be made.
bool keep_old(staged_file &f) {
  struct stat st;
  f.had_file = stat(f.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!f.had_file) {
    f.keep = fresh_name(f.path, k_new);
    return !f.keep.empty();
  }
  f.keep = fresh_name(f.path, k_keep);
  if (f.keep.empty()) return false;
  unlink(f.keep.c_str());
  if (link(f.path.c_str(), f.keep.c_str()) == 0) return true;
  std::ifstream in(f.path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string copy = in.good() || in.eof() ? write_temp(f.path, bytes.data(), bytes.size()) : "";
  if (!copy.empty() && rename(copy.c_str(), f.keep.c_str()) == 0) return true;
  if (!copy.empty()) unlink(copy.c_str());
  f.keep.clear();
  return false;
}

// Removes what the request made; a kept file that could not be put back
// stays, for the next start to put back.
void drop_staged(std::vector<staged_file> &files) {
  for (staged_file &f : files) {
    if (!f.placed && !f.tmp.empty()) unlink(f.tmp.c_str());
    if (!f.keep.empty() && !f.stuck) unlink(f.keep.c_str());
  }
}

// Puts back the first `placed` files, the last first; false when one could
// not be.
bool put_back(std::vector<staged_file> &files, size_t placed) {
  bool all = true;
  for (size_t j = placed; j-- > 0;) {
    staged_file &back = files[j];
    if (!back.first) continue;
    bool ok = back.had_file ? rename(back.keep.c_str(), back.path.c_str()) == 0
                            : unlink(back.path.c_str()) == 0 || errno == ENOENT;
    if (!ok) {
      OS_LOG_E("/config: %s could not be put back (%s)", back.path.c_str(), strerror(errno));
      back.stuck = true;
      all = false;
    } else if (back.had_file) {
      back.keep.clear();
    }
  }
  return all;
}

bool is_unique_part(const char *p) {
  size_t n = 0;
  for (; p[n]; n++)
    if (n >= k_unique_len ||
        !((p[n] >= 'a' && p[n] <= 'z') || (p[n] >= 'A' && p[n] <= 'Z') || (p[n] >= '0' && p[n] <= '9')))
      return false;
  return n == k_unique_len;
}

// The configuration file a leftover name belongs to and its kind (k_tmp,
// k_keep or k_new); false for any name a request does not make.
bool leftover_of(const std::string &name, std::string *file, const char **kind) {
  for (const char *word : {k_tmp, k_keep, k_new}) {
    const size_t tail = strlen(word) + k_unique_len;
    if (name.size() <= tail) continue;
    const size_t at = name.size() - tail;
    if (name.compare(at, strlen(word), word) != 0 || !is_unique_part(name.c_str() + at + strlen(word))) continue;
    std::string base = name.substr(0, at);
    static const char k_json[] = ".json";
    if (base.size() <= sizeof k_json - 1 ||
        base.compare(base.size() - (sizeof k_json - 1), std::string::npos, k_json) != 0)
      return false;
    *file = std::move(base);
    *kind = word;
    return true;
  }
  return false;
}

bool same_file(const struct stat &a, const std::string &path) {
  struct stat b;
  return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string joined(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

void recover(const std::string &dir) {
  struct leftover {
    std::string name, file;
    const char *kind;
  };
  std::vector<leftover> found;
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    leftover l{e->d_name, "", nullptr};
    struct stat st;
    // Only regular files of these exact names are ours; a link or a folder
    // of such a name was put there by someone else and stays.
    if (leftover_of(l.name, &l.file, &l.kind) && lstat((dir + l.name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      found.push_back(std::move(l));
  }
  closedir(d);
  const std::string applying = dir + k_applying;
  struct stat st;
  const bool cut = lstat(applying.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!cut) {
    // A request that had put all its files in place, or a rewrite cut before
    // its rename: nothing of the folder is half changed.
    std::vector<std::string> removed;
    for (const leftover &l : found)
      if (unlink((dir + l.name).c_str()) == 0) removed.push_back(l.name);
    if (!removed.empty()) OS_LOG_I("leftovers of /config or of a rewrite removed: %s", joined(removed).c_str());
    return;
  }
  std::vector<std::string> changed, failed;
  for (const leftover &l : found) {
    const std::string path = dir + l.name, file = dir + l.file;
    struct stat kept;
    if (l.kind == k_keep && stat(path.c_str(), &kept) == 0) {
      // Still the same file: the request was cut before it replaced this one.
      if (same_file(kept, file)) {
        unlink(path.c_str());
      } else if (rename(path.c_str(), file.c_str()) == 0) {
        changed.push_back(l.file);
      } else {
        failed.push_back(l.file + " (" + strerror(errno) + ")");
      }
    } else if (l.kind == k_new) {
      if (unlink(file.c_str()) == 0) {
        changed.push_back(l.file);
      } else if (errno != ENOENT) {
        failed.push_back(l.file + " (" + strerror(errno) + ")");
        continue;  // its marker stays for the next start
      }
      unlink(path.c_str());
    }
  }
  for (const leftover &l : found)
    if (l.kind == k_tmp) unlink((dir + l.name).c_str());
  std::sort(changed.begin(), changed.end());
  if (changed.empty())
    OS_LOG_E(
        "/config: a request cut short by the end of the process had changed no file yet; its leftovers are removed");
  else
    OS_LOG_E(
        "/config: a request cut short by the end of the process had left these files half applied: %s; each is "
        "put back as it was before the request (one made by it removed), so none of the request stays",
        joined(changed).c_str());
  if (!failed.empty()) {
    // The mark stays, so that the next start tries again.
    OS_LOG_E("/config: these files of the cut request could not be put back: %s", joined(failed).c_str());
    return;
  }
  unlink(applying.c_str());
}

}  // namespace

int svr_manager_config_place(const std::vector<std::pair<std::string, std::string>> &entries) {
  std::vector<staged_file> files;
  for (const auto &[name, text] : entries) {
    staged_file f;
    f.path = svr_manager_path(name.c_str());
    for (const staged_file &before : files)
      if (before.path == f.path) f.first = false;
    f.tmp = write_temp(f.path, text.data(), text.size());
    if (f.tmp.empty()) {
      OS_LOG_E("/config: %s cannot be written (%s); no file was changed", name.c_str(), strerror(errno));
      drop_staged(files);
      return -1;
    }
    files.push_back(std::move(f));
  }
  // From here until every file is in place, a start puts the folder back.
  const std::string applying = svr_manager_path(k_applying);
  int fd = os_own_file_open(applying.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, 0);
  if (fd < 0) {
    OS_LOG_E("/config: %s cannot be made (%s); no file was changed", applying.c_str(), strerror(errno));
    drop_staged(files);
    return -1;
  }
  close(fd);
  for (size_t i = 0; i < files.size(); i++) {
    staged_file &f = files[i];
    if ((!f.first || keep_old(f)) && rename(f.tmp.c_str(), f.path.c_str()) == 0) {
      f.placed = true;
      continue;
    }
    OS_LOG_E("/config: %s cannot be put in place (%s); the files before it are put back, no file was changed",
             f.path.c_str(), strerror(errno));
    const bool back = put_back(files, i);
    drop_staged(files);
    if (back) unlink(applying.c_str());
    return -1;
  }
  unlink(applying.c_str());
  drop_staged(files);
  return 0;
}

void svr_manager_config_recover() {
  std::lock_guard<std::mutex> g(s_recover_lock);
  if (s_recovered) return;
  s_recovered = true;
  recover(svr_manager_service_dir());
}

void svr_manager_reset_config_recover_for_test() {
  std::lock_guard<std::mutex> g(s_recover_lock);
  s_recovered = false;
}
