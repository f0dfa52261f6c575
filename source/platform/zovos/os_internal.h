// Internal helpers shared by the portability layer's source files.
#ifndef ZOVOS_INTERNAL_H
#define ZOVOS_INTERNAL_H

#include <sys/stat.h>

#include <cstdarg>
#include <string>

namespace zovos {

// Formats into a std::string; never truncates.
std::string vformat(const char *fmt, va_list ap);

// Blocks until fd is ready for `events` or timeout_ms passes (-1 waits).
// Returns 1 ready, 0 timed out, -1 error.
int wait_fd(int fd, short events, int timeout_ms);

// Whether users other than the process's may write to the entry: write by
// the group counts as others' unless the group is the process's own (a
// user's private group, root's).
bool others_write(const struct stat &st);

}  // namespace zovos

#endif
