// Files the application names for the process to write (recordings,
// pictures, downloads' save files), beside the files of the process's own
// that zovos.h describes (os_own_file_open).
#ifndef ZOVOS_OWN_FILE_H
#define ZOVOS_OWN_FILE_H

#include <stdio.h>

#include "zovos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* os_own_file_open_at's `how`: a file with a second name is refused in any
 * folder, not only in one other users write to. */
enum { OS_OWN_ONE_NAME = 2 };

/*
 * A file the application names, often in a shared or temporary folder: made
 * when it is not there; when it is, taken only as a plain file of this user
 * with one name. A link at the name (dangling or not, whoever made it), a
 * fifo or a device, another user's file or a second name of a file are
 * refused and left as they are, and the open never waits for a reader. The
 * folder is the application's choice and is not checked. A file is emptied
 * (O_TRUNC) only once it is known to be ours; O_APPEND keeps writing at its
 * end. flags: open(2) access and O_TRUNC or O_APPEND (O_CREAT is implied);
 * the descriptor is close-on-exec and blocking. -1 with errno set as
 * os_own_file_open_at sets it; a refusal is logged at error level ("<path>
 * refused: <why>"), a file that cannot be made (no folder, no room, no
 * right) is left to the caller to tell.
 */
ZOV_API int os_own_file_create(const char *path, int flags, int mode);
/* The same as a stream, for fopen's "w" or "a" with "+" and "b" ("wb+",
 * "ab+"), made with mode 0666 less the umask as fopen makes files; NULL with
 * errno set (EINVAL for a mode that does not write). */
ZOV_API FILE *os_own_file_fopen(const char *path, const char *mode);

#ifdef __cplusplus
}
#endif

#endif
