// Log lines: date, level tag, source position, text; one lock for the line.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "os_internal.h"
#include "zovos.h"

namespace zovos {

std::string vformat(const char *fmt, va_list ap) {
  if (!fmt) return {};
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(n);
  return out;
}

}  // namespace zovos

namespace {

constexpr int64_t k_min_log_bytes = 4096;
constexpr int k_max_log_files = 100;

struct LogState {
  std::recursive_mutex lock;
  std::string folder;  // with trailing '/'
  std::string name = "zov";
  int level = OS_LOG_INFO;  // levelled lines below it are left out
  int fd = -1;
  int64_t size = 0;  // bytes in the open file
  int64_t max_bytes = 10 * 1024 * 1024;
  int max_files = 5;
  std::string line;  // the line being built under log_buf_lock
  // Lines that could not be written even after the log gave its own room
  // away (a line longer than the file size limit, a disk filled by others):
  // each is tried and dropped, and the count goes into the file once it
  // takes lines again. A logging thread never waits for room.
  uint64_t lost = 0;
  // Lines longer than a whole file may be: never written, counted apart.
  uint64_t too_long = 0;
  // The file ends inside a line whose cut bytes could not be taken back.
  bool cut = false;
  // Why the last turn-over began the file anew in place, for its first line.
  std::string pending_note;
  // The folder the file was opened in, kept while the log's folder stays
  // set: turn-overs rename within it by name, and the file is made again in
  // it, so a folder swapped for a link afterwards does not take the lines.
  int dir = -1;
  // The folder is one other users may write to (sticky: others are
  // refused). Their entries may then stand at any name we have not taken
  // yet, so the turned-over files are kept in a folder of the process's own
  // beside the file (`old_dir`, found again by its owner after a restart).
  bool shared = false;
  int old_dir = -1;
  bool old_dir_looked = false;  // the folder was searched for it once
  // While the folder or the file is refused (another user's, a link, a
  // fifo), lines go to stderr; why is said there once, and the file is
  // tried again at most once a second.
  bool refused = false;
  std::string said;
  time_t next_try = 0;
  // The last refusal of log_set_path said on stderr: the log it goes to may
  // be the one that loses its lines.
  std::string path_said;
};

LogState &state() {
  static LogState *s = new LogState;  // never destroyed: threads may log during exit
  return *s;
}

// What goes to stderr besides the file. A console that shows every line
// scrolls anything worth reading away within seconds (a controller's
// heartbeat alone is a line a second), so "warn" keeps it to the lines that
// ask for someone's attention.
enum class Console { none, warnings, all };

Console console() {
  const char *v = getenv("ZOV_LOG_STDERR");
  if (!v || !*v || strcmp(v, "0") == 0) return Console::none;
  return strcmp(v, "warn") == 0 ? Console::warnings : Console::all;
}

bool to_stderr(bool needs_attention) {
  Console c = console();
  return c == Console::all || (c == Console::warnings && needs_attention);
}

// Lines built in pieces carry the tag their caller wrote, first or after the
// date; the same text further on is part of the message, not a tag.
bool tagged_for_attention(const std::string &line) {
  constexpr size_t k_date_len = sizeof "YYYY-MM-DD HH:MM:SS " - 1;
  for (size_t at : {size_t{0}, k_date_len})
    for (const char *tag : {"[error] ", "[fatal] "})
      if (line.size() >= at + 8 && line.compare(at, 8, tag) == 0) return true;
  return false;
}

void say_refused(LogState &s, const std::string &why);
void close_dir(LogState &s);

bool lacks_room(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

// Failures that say nothing about who holds the file: the lines are
// counted as lost until it can be made.
bool file_missing(int err) {
  return err == ENOENT || lacks_room(err) || err == EMFILE || err == ENFILE || err == ENOMEM;
}

void use_dir(LogState &s, int dir) {
  s.dir = dir;
  struct stat st;
  s.shared = dir >= 0 && fstat(dir, &st) == 0 && zovos::others_write(st);
}

void ensure_file(LogState &s) {
  if (s.fd >= 0) return;
  if (s.folder.empty()) {
    char dir[4096];
    if (os_module_dir(reinterpret_cast<const void *>(&ensure_file), dir, sizeof dir) > 0)
      s.folder = std::string(dir) + "log/";
    else
      s.folder = "log/";
  }
  const time_t now = time(nullptr);
  if (s.refused && now < s.next_try) return;
  s.next_try = now + 1;
  s.size = 0;
  s.cut = false;
  // Another local user who can write the folder must not be able to send
  // the lines to a file of theirs, or stop every logging thread with a fifo.
  char why[256] = "";
  if (s.dir < 0) {
    mkdir(s.folder.c_str(), 0755);
    use_dir(s, os_own_dir_open(s.folder.c_str(), why, sizeof why));
  }
  const std::string name = s.name + ".log";
  if (s.dir >= 0)
    s.fd = os_own_file_open_at(s.dir, name.c_str(), O_RDWR | O_APPEND | O_CREAT, 0666, 0, why, sizeof why);
  if (s.fd < 0) {
    const int err = errno;
    // A folder removed since is looked for by its name again.
    if (s.dir >= 0 && err == ENOENT) close_dir(s);
    // A folder that cannot be made, or a disk without room, loses lines as
    // before (they are counted); a file refused or that cannot be written
    // (another user's) keeps them on stderr.
    if (!file_missing(err)) say_refused(s, s.folder + name + " refused: " + why);
    return;
  }
  if (s.refused) say_refused(s, "");
  struct stat st;
  if (fstat(s.fd, &st) != 0) return;
  s.size = st.st_size;
  // A file that ends inside a line (a crash, or bytes that could not be
  // taken back) gets the line ended first, so every later line starts its own.
  char last = '\n';
  if (s.size > 0 && pread(s.fd, &last, 1, s.size - 1) == 1 && last != '\n') s.cut = true;
}

void close_file(LogState &s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.size = 0;
}

void close_dir(LogState &s) {
  if (s.old_dir >= 0) close(s.old_dir);
  s.old_dir = -1;
  s.old_dir_looked = false;
  if (s.dir >= 0) close(s.dir);
  s.dir = -1;
  s.shared = false;
}

std::string file_name(const LogState &s) {
  return s.name + ".log";
}

std::string rotated_name(const LogState &s, int i) {
  return file_name(s) + "." + std::to_string(i);
}

// The file we write is still the one at its name: not moved aside or
// removed by its owner or a log rotation since it was opened.
bool at_its_name(const LogState &s) {
  struct stat ours, there;
  return s.fd >= 0 && s.dir >= 0 && fstat(s.fd, &ours) == 0 && ours.st_nlink > 0 &&
         fstatat(s.dir, file_name(s).c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && ours.st_dev == there.st_dev &&
         ours.st_ino == there.st_ino;
}

// A rename that never replaces what stands at `to`: a turn-over moves a
// file only onto a free name, so that no kept file (nor anyone's entry) is
// lost to it. Where the file system cannot say so itself, the name is
// looked at first; in a folder only we write to nothing comes between.
int move_free(int from_dir, const std::string &from, int to_dir, const std::string &to) {
  if (renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return renameat(from_dir, from.c_str(), to_dir, to.c_str());
}

// A folder of our own: ours, written by no one else, not a link.
bool own_folder(const struct stat &st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && !zovos::others_write(st);
}

std::string old_prefix(const LogState &s) {
  return file_name(s) + ".old.";
}

// Finds the folder of our own that holds the turned-over files in a shared
// folder (the one written last, should a crash have left two).
int find_old_dir(const LogState &s) {
  int scan = openat(s.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return -1;
  DIR *d = fdopendir(scan);
  if (!d) {
    close(scan);
    return -1;
  }
  const std::string prefix = old_prefix(s);
  std::string best;
  struct timespec newest = {};
  while (const struct dirent *e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat st;
    if (fstatat(s.dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !own_folder(st)) continue;
    if (best.empty() || st.st_mtim.tv_sec > newest.tv_sec ||
        (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec)) {
      best = e->d_name;
      newest = st.st_mtim;
    }
  }
  closedir(d);
  if (best.empty()) return -1;
  int fd = openat(s.dir, best.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !own_folder(st))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Makes it under a name no one can have taken beforehand.
int make_old_dir(const LogState &s) {
  static const char k_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 16; attempt++) {
    unsigned char r[8];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return -1;
    std::string name = old_prefix(s);
    for (unsigned char c : r) name += k_chars[c % (sizeof k_chars - 1)];
    if (mkdirat(s.dir, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    int fd = openat(s.dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !own_folder(st))) {
      close(fd);
      fd = -1;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// The folder the turned-over files are kept in: the log's own folder, or
// in a shared one the folder of our own beside the file (made when `make`
// and none is there). -1 when there is none.
int older_dir(LogState &s, bool make) {
  if (s.dir < 0) return -1;
  if (!s.shared) return s.dir;
  if (s.old_dir >= 0) {
    // Removed by its owner since: found or made again.
    struct stat st;
    if (fstat(s.old_dir, &st) == 0 && st.st_nlink > 0) return s.old_dir;
    close(s.old_dir);
    s.old_dir = -1;
    s.old_dir_looked = false;
  }
  // Searched once: a full disk asks with every line.
  if (s.old_dir < 0 && !s.old_dir_looked) {
    s.old_dir = find_old_dir(s);
    s.old_dir_looked = true;
  }
  if (s.old_dir < 0 && make) s.old_dir = make_old_dir(s);
  return s.old_dir;
}

enum class Slot { free, ours, held };

Slot slot_at(int dir, const std::string &name) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Slot::free : Slot::held;
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() ? Slot::ours : Slot::held;
}

// Frees <name>.log.1 for the file: the older files move up by one into the
// first free name, so a turn-over a kill cut short (which leaves a name
// free) loses no file at the next one; only when every name the count
// keeps is taken does the oldest go. A name that holds anything but a plain
// file of ours (the owner's folder there, say) is left alone and bounds the
// files kept below it. 0, or -1 with errno.
int free_first_name(const LogState &s, int od) {
  int limit = s.max_files;
  int gap = 0;
  for (int i = 1; i <= s.max_files && !gap; i++) {
    const Slot at = slot_at(od, rotated_name(s, i));
    if (at == Slot::free) gap = i;
    if (at == Slot::held) limit = i - 1;
    if (at == Slot::held) break;
  }
  if (!gap) {
    if (limit == 0 || unlinkat(od, rotated_name(s, limit).c_str(), 0) != 0) {
      errno = EEXIST;
      return -1;
    }
    gap = limit;
  }
  for (int i = gap - 1; i >= 1; i--)
    if (move_free(od, rotated_name(s, i), od, rotated_name(s, i + 1)) != 0) return -1;
  return 0;
}

// <name>.log becomes <name>.log.1 (in a shared folder, in the folder of our
// own), each older file moves up by one, and the one past the count goes;
// with a count of 0 the file is simply begun anew. A file its owner or a log
// rotation moved aside or removed is left as it is: a new one is begun at
// its name. Only while our file is still at its name and cannot be moved
// (a name the turn-over needs that is not ours to take) is it emptied in
// place, with a first line saying why, so the bound holds whatever the
// folder holds. False when the file could be neither moved nor emptied.
bool rotate(LogState &s) {
  if (!at_its_name(s)) {
    close_file(s);
    return true;
  }
  const std::string base = file_name(s);
  int err = 0;
  if (s.max_files == 0) {
    if (unlinkat(s.dir, base.c_str(), 0) == 0) {
      close_file(s);
      return true;
    }
    err = errno;
  } else {
    const int od = older_dir(s, true);
    if (od >= 0 && free_first_name(s, od) == 0 && move_free(s.dir, base, od, rotated_name(s, 1)) == 0) {
      close_file(s);
      return true;
    }
    err = errno;
  }
  // Moved aside meanwhile: kept whole as well.
  if (!at_its_name(s)) {
    close_file(s);
    return true;
  }
  // Emptied rather than removed: another process that shares the file
  // goes on writing to the file that is seen.
  const bool emptied = ftruncate(s.fd, 0) == 0;
  close_file(s);
  if (emptied && s.max_files > 0) {
    char note[512];
    snprintf(note, sizeof note, "[error] log %s%s cannot be turned over (%s): the log was begun anew in place\n",
             s.folder.c_str(), base.c_str(), strerror(err));
    s.pending_note = note;
  }
  return emptied;
}

// Makes room for the lines to come out of the log's own files, so that the
// last lines (warnings above all) are kept rather than the oldest: on a full
// disk the oldest turned-over file goes, and once none is left the file
// itself turns over (and goes next); at the file size limit the file turns
// over. False when the log holds nothing more to give.
bool give_way(LogState &s, int err) {
  const int od = older_dir(s, false);
  if (err != EFBIG && od >= 0) {
    // Only the files the count keeps are the log's own: a name past it may
    // be anyone's (a copy someone made beside the log, say).
    for (int i = s.max_files; i >= 1; i--) {
      if (slot_at(od, rotated_name(s, i)) == Slot::ours && unlinkat(od, rotated_name(s, i).c_str(), 0) == 0)
        return true;
    }
  }
  if (s.size <= 0) return false;
  return rotate(s);
}

// Appends bytes whole or not at all: the bytes of a write the disk cut part
// way are taken back, so no broken line stays in the file. The errno of the
// failed write, or 0.
int append(LogState &s, const std::string &bytes) {
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = write(s.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err) {
    s.size += static_cast<int64_t>(bytes.size());
    s.cut = false;
    return 0;
  }
  if (done > 0) {
    // Only our own bytes are taken back: another writer's lines since stay.
    struct stat st;
    bool ours = fstat(s.fd, &st) == 0 && st.st_size == s.size + static_cast<int64_t>(done);
    if (!ours || ftruncate(s.fd, s.size) != 0) {
      s.cut = true;
      s.size = ours ? s.size + static_cast<int64_t>(done) : st.st_size;
    }
  }
  return err;
}

// Writes lines, giving the log's own room away as long as that helps.
bool put(LogState &s, const std::string &lines) {
  // Each round gives a file of the log away; the bound keeps a file that
  // others fill as fast as it is emptied from holding the lock for good.
  for (int round = 0; round <= s.max_files + 2; round++) {
    ensure_file(s);
    if (s.fd < 0) return false;
    // A line cut short before is ended first, so that this one starts a line.
    int err = s.cut ? append(s, "\n" + lines) : append(s, lines);
    if (!err) return true;
    if (!lacks_room(err) || !give_way(s, err)) return false;
  }
  return false;
}

// Text from outside (a query, a device's reply) must not be able to start a
// line of its own or hide the rest of one.
std::string one_line(const std::string &line) {
  size_t i = 0;
  while (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x20 && line[i] != 0x7f) i++;
  if (i == line.size()) return line;
  std::string out(line, 0, i);
  for (; i < line.size(); i++) {
    unsigned char ch = static_cast<unsigned char>(line[i]);
    if (ch >= 0x20 && ch != 0x7f) {
      out += static_cast<char>(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", ch);
      out += hex;
    }
  }
  return out;
}

void date_text(std::string &out) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &tmv);
  out += buf;
}

// The log's own notes, dated, for the head of the next line: why the file
// was begun anew in place, and the lines that could not be written.
std::string notes(LogState &s) {
  std::string text;
  auto add = [&](const char *note) {
    date_text(text);
    text += note;
  };
  if (!s.pending_note.empty()) add(s.pending_note.c_str());
  char note[192];
  if (s.lost) {
    snprintf(note, sizeof note, "[error] %llu log lines lost: the log file could not be written\n",
             static_cast<unsigned long long>(s.lost));
    add(note);
  }
  if (s.too_long) {
    snprintf(note, sizeof note, "[error] %llu log lines dropped: longer than the log file's bound of %lld bytes\n",
             static_cast<unsigned long long>(s.too_long), static_cast<long long>(s.max_bytes));
    add(note);
  }
  return text;
}

// Turns the file over before `need` more bytes would take it past its bound.
void keep_bound(LogState &s, int64_t need) {
  if (s.fd >= 0 && s.size > 0 && s.size + need > s.max_bytes) rotate(s);
}

// `line` ends with its newline.
void emit_to_file(LogState &s, const std::string &line) {
  ensure_file(s);
  const int64_t need = static_cast<int64_t>(line.size());
  // A line no file may hold would take the turned-over files' room and
  // still not fit: dropped, and said with the next line that is written.
  if (need > s.max_bytes) {
    if (!s.refused) s.too_long++;  // a refused file's lines went to stderr
    return;
  }
  keep_bound(s, need + static_cast<int64_t>(notes(s).size()));
  bool ok = true;
  const std::string head = notes(s);  // a turn-over just now may have one to say
  if (!head.empty()) {
    ok = put(s, head);
    s.pending_note.clear();  // said, or lost with the line it came with
    if (ok) s.lost = s.too_long = 0;
    ensure_file(s);
    keep_bound(s, need);
  }
  if (ok && put(s, line)) return;
  // Opened again for the next line: the folder or the file may come back.
  close_file(s);
  if (!s.refused) s.lost++;  // a refused file's lines went to stderr
}

// Said on stderr, once for each reason (and once when the file is taken
// again): the file refused is the one place that line cannot go.
void say_refused(LogState &s, const std::string &why) {
  s.refused = !why.empty();
  if (why == s.said) return;
  std::string text;
  date_text(text);
  if (s.refused)
    text += "[error] log " + why + "; log lines go to stderr only until it is mended\n";
  else
    text += "[info] log " + s.folder + s.name + ".log taken again\n";
  s.said = why;
  ssize_t r = write(2, text.data(), text.size());
  (void)r;
}

void emit(LogState &s, const std::string &raw, bool needs_attention) {
  std::string line = one_line(raw);
  line += '\n';
  emit_to_file(s, line);
  if (s.refused || to_stderr(needs_attention)) {
    ssize_t r = write(2, line.data(), line.size());
    (void)r;
  }
}

[[noreturn]] void quit() {
  fflush(nullptr);
  _exit(1);
}

const char *tag(int level) {
  switch (level) {
    case 2:
    case 4:
      return "[error] ";
    case 5:
      return "[fatal] ";
    default:
      return "[info] ";
  }
}

const char *base_name(const char *file) {
  if (!file) return "";
  const char *slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

void finish_line(const char *fmt, va_list ap) {
  LogState &s = state();
  s.line += zovos::vformat(fmt, ap);
  emit(s, s.line, tagged_for_attention(s.line));
  s.line.clear();
}

// A refusal of log_set_path: in the log that stays, and said once on
// stderr as well, since that log may be one that loses its lines (a folder
// this user cannot make). 0.
int refuse_path(const std::string &what) {
  LogState &s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  OS_LOG_E("%s; the log stays where it is", what.c_str());
  if (what == s.path_said) return 0;
  s.path_said = what;
  // Already there when the lines go to stderr.
  if (s.refused || to_stderr(true)) return 0;
  std::string text;
  date_text(text);
  text += "[error] " + one_line(what) + "; the log stays where it is\n";
  ssize_t r = write(2, text.data(), text.size());
  (void)r;
  return 0;
}

}  // namespace

extern "C" {

ZOV_API int log_start(const char *name, int level) {
  LogState &s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (name && *name && os_is_bare_name(name)) s.name = name;
  if (level >= OS_LOG_INFO && level <= OS_LOG_FATAL) s.level = level;
  s.next_try = 0;
  close_file(s);
  close_dir(s);
  return 1;
}

ZOV_API int log_set_path(const char *folder) {
  return log_set_path_as(folder, nullptr);
}

ZOV_API int log_set_path_as(const char *folder, const char *name) {
  if (!folder || !*folder) return 0;
  std::string dir = folder;
  if (dir.back() != '/') dir += '/';
  // The folder is made here, with any folders above it, so that a folder
  // that cannot be made or written is refused now and the log stays where
  // it was, rather than every later line being lost without a word.
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return refuse_path("log folder " + dir + " refused: " + part + " cannot be made: " + strerror(errno));
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse_path("log folder " + dir + " refused: it is not a folder");
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    return refuse_path("log folder " + dir + " refused: it cannot be written: " + strerror(errno));
  // Another user's folder, or one others may write to without the sticky
  // bit, is refused now too: the log stays in a folder of its own.
  char why[256];
  int fd = os_own_dir_open(dir.c_str(), why, sizeof why);
  if (fd < 0) return refuse_path("log folder " + dir + " refused: " + why);
  LogState &s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // So is a log file already in it that is not ours to write (another
  // user's, a link, a fifo): its lines would go nowhere. One not there yet
  // is made at the first line. The file checked is the one of the name the
  // log is to have.
  const std::string base = (name && *name && os_is_bare_name(name) ? std::string(name) : s.name) + ".log";
  int file = os_own_file_open_at(fd, base.c_str(), O_RDWR | O_APPEND, 0, 0, why, sizeof why);
  if (file < 0 && !file_missing(errno)) {
    close(fd);
    return refuse_path("log file " + dir + base + " refused: " + why);
  }
  if (file >= 0) close(file);
  close_file(s);
  close_dir(s);
  // The folder checked is the one the log keeps.
  s.folder = dir;
  s.name = base.substr(0, base.size() - 4);
  use_dir(s, fd);
  s.next_try = 0;
  s.path_said.clear();
  return 1;
}

ZOV_API int log_set_rotate(int64_t max_bytes, int max_files) {
  if (max_bytes < k_min_log_bytes || max_files < 0 || max_files > k_max_log_files) return 0;
  LogState &s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.max_bytes = max_bytes;
  s.max_files = max_files;
  return 1;
}

ZOV_API void log_debug_ex(int level, const char *file, int line, const char *fmt, ...) {
  std::string text;
  date_text(text);
  text += tag(level);
  char pos[512];
  snprintf(pos, sizeof pos, "file: %s line: %d ", base_name(file), line);
  text += pos;
  va_list ap;
  va_start(ap, fmt);
  text += zovos::vformat(fmt, ap);
  va_end(ap);
  LogState &s = state();
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (level >= s.level || level == OS_LOG_FATAL) emit(s, text, level != OS_LOG_INFO);
  }
  // Level 4 reports a resource that could not be made; its caller fails the
  // call and the process goes on.
  if (level == 5) quit();
}

ZOV_API void log_msg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = zovos::vformat(fmt, ap);
  va_end(ap);
  LogState &s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  emit(s, text, false);
}

ZOV_API void log_buf_lock(void) {
  LogState &s = state();
  s.lock.lock();
  s.line.clear();
}

ZOV_API void log_buf_date(void) {
  date_text(state().line);
}

ZOV_API void log_buf_msg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  state().line += zovos::vformat(fmt, ap);
  va_end(ap);
}

ZOV_API void log_buf_msg_unlock(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  finish_line(fmt, ap);
  va_end(ap);
  state().lock.unlock();
}

ZOV_API void err_buf_msg_unlock(const char *fmt, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, fmt);
  LogState &s = state();
  s.line += zovos::vformat(fmt, ap);
  va_end(ap);
  if (err) {
    s.line += ": ";
    s.line += strerror(err);
  }
  emit(s, s.line, true);
  s.line.clear();
  s.lock.unlock();
}

ZOV_API void log_buf_quit_unlock(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  finish_line(fmt, ap);
  va_end(ap);
  quit();
}

ZOV_API void err_buf_quit_unlock(const char *fmt, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, fmt);
  LogState &s = state();
  s.line += zovos::vformat(fmt, ap);
  va_end(ap);
  if (err) {
    s.line += ": ";
    s.line += strerror(err);
  }
  emit(s, s.line, true);
  quit();
}

ZOV_API void err_quit(const char *fmt, ...) {
  std::string text;
  date_text(text);
  text += "[fatal] ";
  va_list ap;
  va_start(ap, fmt);
  text += zovos::vformat(fmt, ap);
  va_end(ap);
  LogState &s = state();
  s.lock.lock();
  emit(s, text, true);
  quit();
}

}  // extern "C"
