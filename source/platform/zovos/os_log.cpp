// Log lines: date, level tag, source position, text; one lock for the line.
#include <dlfcn.h>
#include <fcntl.h>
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
  // The file ends inside a line whose cut bytes could not be taken back.
  bool cut = false;
  // Why the last turn-over began the file anew in place, for its first line.
  std::string pending_note;
  // The folder the file was opened in, kept while the log's folder stays
  // set: turn-overs rename within it by name, and the file is made again in
  // it, so a folder swapped for a link afterwards does not take the lines.
  int dir = -1;
  // While the folder or the file is refused (another user's, a link, a
  // fifo), lines go to stderr; why is said there once, and the file is
  // tried again at most once a second.
  bool refused = false;
  std::string said;
  time_t next_try = 0;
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

bool lacks_room(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

// Failures that say nothing about who holds the file: the lines are
// counted as lost until it can be made.
bool file_missing(int err) {
  return err == ENOENT || lacks_room(err) || err == EMFILE || err == ENFILE || err == ENOMEM;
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
    s.dir = os_own_dir_open(s.folder.c_str(), why, sizeof why);
  }
  const std::string name = s.name + ".log";
  if (s.dir >= 0)
    s.fd = os_own_file_open_at(s.dir, name.c_str(), O_RDWR | O_APPEND | O_CREAT, 0666, 0, why, sizeof why);
  if (s.fd < 0) {
    const int err = errno;
    // A folder removed since is looked for by its name again.
    if (s.dir >= 0 && err == ENOENT) {
      close(s.dir);
      s.dir = -1;
    }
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
  if (s.dir >= 0) close(s.dir);
  s.dir = -1;
}

std::string rotated_name(const LogState &s, int i) {
  return s.name + ".log." + std::to_string(i);
}

// Within the folder the file was opened in, by bare names: a rename or an
// unlink acts on a link itself, never on where it leads.
int rename_in(const LogState &s, const std::string &from, const std::string &to) {
  return s.dir >= 0 ? renameat(s.dir, from.c_str(), s.dir, to.c_str()) : -1;
}

int unlink_in(const LogState &s, const std::string &name) {
  return s.dir >= 0 ? unlinkat(s.dir, name.c_str(), 0) : -1;
}

// <name>.log becomes <name>.log.1, each older file moves up by one, and the
// one past the count goes; with a count of 0 the file is simply begun anew.
// A name another user holds in a shared folder (a file, link, fifo or
// folder of theirs) is left alone: an older file that cannot move up is
// overwritten by the next, and a file that cannot become <name>.log.1 is
// begun anew in place, so the bound holds whatever the folder holds. False
// when the file could be neither moved nor emptied.
bool rotate(LogState &s) {
  std::string base = s.name + ".log";
  bool moved;
  if (s.max_files == 0) {
    moved = unlink_in(s, base) == 0;
  } else {
    unlink_in(s, rotated_name(s, s.max_files));
    for (int i = s.max_files - 1; i >= 1; i--) rename_in(s, rotated_name(s, i), rotated_name(s, i + 1));
    moved = rename_in(s, base, base + ".1") == 0;
  }
  const int err = errno;
  // Emptied rather than removed: another process that shares the file
  // goes on writing to the file that is seen.
  const bool emptied = !moved && s.fd >= 0 && ftruncate(s.fd, 0) == 0;
  close_file(s);
  if (emptied && s.max_files > 0) {
    char note[512];
    snprintf(note, sizeof note, "[error] log %s%s.1 cannot be taken (%s): the log was begun anew in place\n",
             s.folder.c_str(), base.c_str(), strerror(err));
    s.pending_note = note;
  }
  return moved || emptied;
}

// Makes room for the lines to come out of the log's own files, so that the
// last lines (warnings above all) are kept rather than the oldest: on a full
// disk the oldest turned-over file goes, and once none is left the file
// itself turns over (and goes next); at the file size limit the file turns
// over. False when the log holds nothing more to give.
bool give_way(LogState &s, int err) {
  if (err != EFBIG) {
    // Only the files the count keeps are the log's own: a name past it may
    // be anyone's (a copy someone made beside the log, say).
    for (int i = s.max_files; i >= 1; i--) {
      if (unlink_in(s, rotated_name(s, i)) == 0) return true;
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

// `line` ends with its newline.
void emit_to_file(LogState &s, const std::string &line) {
  ensure_file(s);
  int64_t need = static_cast<int64_t>(line.size());
  if (s.fd >= 0 && s.size > 0 && s.size + need > s.max_bytes) rotate(s);
  bool ok = true;
  if (!s.pending_note.empty()) {
    std::string text;
    date_text(text);
    text += s.pending_note;
    s.pending_note.clear();
    put(s, text);
  }
  if (s.lost) {
    char note[160];
    snprintf(note, sizeof note, "[error] %llu log lines lost: the log file could not be written\n",
             static_cast<unsigned long long>(s.lost));
    std::string text;
    date_text(text);
    text += note;
    ok = put(s, text);
    if (ok) s.lost = 0;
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
  if (!folder || !*folder) return 0;
  std::string dir = folder;
  if (dir.back() != '/') dir += '/';
  // The folder is made here, with any folders above it, so that a folder
  // that cannot be made or written is refused now and the log stays where
  // it was, rather than every later line being lost without a word.
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return 0;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(dir.c_str(), W_OK | X_OK) != 0) return 0;
  // Another user's folder, or one others may write to without the sticky
  // bit, is refused now too: the log stays in a folder of its own.
  char why[256];
  int fd = os_own_dir_open(dir.c_str(), why, sizeof why);
  if (fd < 0) {
    OS_LOG_E("log folder %s refused: %s; the log stays where it is", dir.c_str(), why);
    return 0;
  }
  LogState &s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // So is a log file already in it that is not ours to write (another
  // user's, a link, a fifo): its lines would go nowhere. One not there yet
  // is made at the first line.
  const std::string name = s.name + ".log";
  int file = os_own_file_open_at(fd, name.c_str(), O_RDWR | O_APPEND, 0, 0, why, sizeof why);
  if (file < 0 && !file_missing(errno)) {
    close(fd);
    OS_LOG_E("log file %s%s refused: %s; the log stays where it is", dir.c_str(), name.c_str(), why);
    return 0;
  }
  if (file >= 0) close(file);
  close_file(s);
  close_dir(s);
  // The folder checked is the one the log keeps.
  s.folder = dir;
  s.dir = fd;
  s.next_try = 0;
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
