// Internal helpers shared by the portability layer's source files.
#ifndef ZOVOS_INTERNAL_H
#define ZOVOS_INTERNAL_H

#include <cstdarg>
#include <string>

namespace zovos {

// Formats into a std::string; never truncates.
std::string vformat(const char *fmt, va_list ap);

// Blocks until fd is ready for `events` or timeout_ms passes (-1 waits).
// Returns 1 ready, 0 timed out, -1 error.
int wait_fd(int fd, short events, int timeout_ms);

}  // namespace zovos

#endif
