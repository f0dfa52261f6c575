// Log lines: date, level tag, source position, text; one lock for the line.
#include <dlfcn.h>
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

struct LogState {
  std::recursive_mutex lock;
  std::string folder;  // with trailing '/'
  std::string name = "zov";
  FILE *file = nullptr;
  std::string line;  // the line being built under log_buf_lock
};

LogState &state() {
  static LogState *s = new LogState;  // never destroyed: threads may log during exit
  return *s;
}

bool to_stderr() {
  const char *v = getenv("ZOV_LOG_STDERR");
  return v && *v && strcmp(v, "0") != 0;
}

void ensure_file(LogState &s) {
  if (s.file) return;
  if (s.folder.empty()) {
    char dir[4096];
    if (os_module_dir(reinterpret_cast<const void *>(&ensure_file), dir, sizeof dir) > 0)
      s.folder = std::string(dir) + "log/";
    else
      s.folder = "log/";
  }
  mkdir(s.folder.c_str(), 0755);
  std::string path = s.folder + s.name + ".log";
  s.file = fopen(path.c_str(), "a");
}

void date_text(std::string &out) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &tmv);
  out += buf;
}

void emit(LogState &s, const std::string &line) {
  ensure_file(s);
  if (s.file) {
    fwrite(line.data(), 1, line.size(), s.file);
    fputc('\n', s.file);
    fflush(s.file);
  }
  if (to_stderr()) {
    std::string l = line + "\n";
    ssize_t r = write(2, l.data(), l.size());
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
      return "[error] ";
    case 4:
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
  emit(s, s.line);
  s.line.clear();
}

}  // namespace

extern "C" {

ZOV_API int log_start(const char *name, int /*level*/) {
  LogState &s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (name && *name && os_is_bare_name(name)) s.name = name;
  if (s.file) {
    fclose(s.file);
    s.file = nullptr;
  }
  return 1;
}

ZOV_API int log_set_path(const char *folder) {
  if (!folder || !*folder) return 0;
  LogState &s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.folder = folder;
  if (s.folder.back() != '/') s.folder += '/';
  if (s.file) {
    fclose(s.file);
    s.file = nullptr;
  }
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
    emit(s, text);
  }
  if (level == 4 || level == 5) quit();
}

ZOV_API void log_msg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = zovos::vformat(fmt, ap);
  va_end(ap);
  LogState &s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  emit(s, text);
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
  emit(s, s.line);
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
  emit(s, s.line);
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
  emit(s, text);
  quit();
}

}  // extern "C"
