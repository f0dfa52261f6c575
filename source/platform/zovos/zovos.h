/*
 * zovos - portability layer: logging, threads, locks, timers, containers,
 * sockets, code conversion and service-folder helpers.
 *
 * Results: nonzero or a handle for success, 0 or NULL for failure, unless a
 * function says otherwise. Every function may be called from any thread.
 */
#ifndef ZOVOS_H
#define ZOVOS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/uio.h>

#if defined(__GNUC__)
#define ZOV_API __attribute__((visibility("default")))
#define ZOV_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ZOV_API
#define ZOV_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- start-up ---------------------------------------------------------- */

/* Prepares the layer. May be called several times, with any sizes; the
 * largest link capacity wins. Always returns 1. */
ZOV_API int os_startup(int link_capacity, int seconds);

/* ---- logging ----------------------------------------------------------- */
/*
 * One line: "YYYY-MM-DD HH:MM:SS " level tag ("[info] ", "[error] ",
 * "[fatal] "), "file: %s line: %d ", then the text. Lines go to
 * <log folder>/<name>.log (log_start/log_set_path; default: the folder of the
 * zovos library plus "log/"). ZOV_LOG_STDERR copies lines to stderr: "warn" those above info (warnings, errors, fatal
 * lines, pieced lines whose text has "[error] " or "[fatal] "), any other non-empty value but "0" every line. A fatal
 * line ends the process with exit code 1 once it is written.
 *
 * A line is always one line: control characters in it (a CR or LF that came
 * from a request, a device or a peer) are written as "\r", "\n", "\t" or
 * "\xHH". When the file would grow past its size bound it is renamed to
 * <name>.log.1 (older ones move up to .2, .3, ...; the oldest beyond the
 * count is deleted) and a new file is begun. A turn-over moves a file only
 * onto a free name: one a kill left free during a turn-over is filled at
 * the next without losing a file. In a folder others may write to (open to
 * all with the sticky bit) the turned-over files are kept in a folder of
 * the process's own beside the file, <name>.log.old.XXXXXXXX (mode 0700,
 * found again after a restart), where no other user can take their names;
 * another user's entries at <name>.log.1 ... are left alone. A file its
 * owner or a log rotation moved aside (or removed) is left whole: the
 * turn-over begins a new one at its name. Only while the file is still at
 * its name and cannot be moved (a name the turn-over needs that is not ours
 * to take, a folder of our own that cannot be made) is it emptied in place,
 * its first line saying why; the file never passes its bound, and the log
 * never holds more than max_bytes * (max_files + 1).
 *
 * A line the file does not take (a full disk; a file at the process's size
 * limit, which fails its write with EFBIG once the program ignores SIGXFSZ,
 * as the service manager and the host do) is dropped at once, never waited
 * for; once the file takes lines again, one "[error] " line tells how many
 * were lost. A line longer than max_bytes is never written: one "[error] "
 * line before the next line written tells how many were dropped.
 *
 * log_start(name, level): the file's name (a bare name; others are ignored)
 * and the least level (1..5, see log_debug_ex; others keep the current one)
 * of the levelled lines written: a line of a lower level is left out, a
 * fatal line is always written. Plain lines and lines built in pieces carry
 * no level and are always written. log_set_path(folder) makes the folder,
 * with any folders above it; 0, and the log stays where it was, when the
 * folder cannot be made or written, or is another user's or writable by
 * others without the sticky bit, or a <name>.log already there (of the
 * name in use) is not one this process may take and write (another
 * user's, a link, a fifo); the refusal is an "[error] " line in the log
 * that stays and, once for each reason, on stderr. log_set_path_as(folder,
 * name) is log_set_path for the log of that name (a bare name; NULL or
 * another keeps the current one): the file checked is the one of the new
 * name, and on success the log takes both.
 *
 * The file is one of the process's own (os_own_file_open): a folder of
 * another user (or writable by others, not sticky), a link, a fifo or a file
 * of another user in the file's place is refused; the lines then go to
 * stderr, one "[error] " line there says why (once for each reason), and the
 * file is tried again at most once a second; so does a file this process
 * cannot open (another user's, not writable by it). The folder is opened
 * once, when it is set (log_set_path, log_start): turn-overs rename and
 * remove by name within it, never through a link, and the file is made
 * again in it, so a folder swapped for a link afterwards takes no line. A
 * full disk gives away the log's own turned-over files, then the file
 * itself, a bounded number of times: a logging thread never waits for room.
 */
enum { OS_LOG_INFO = 1, OS_LOG_ERROR = 2, OS_LOG_WARN = 3, OS_LOG_SERIOUS = 4, OS_LOG_FATAL = 5 };

ZOV_API int log_start(const char *name, int level);
ZOV_API int log_set_path(const char *folder);
ZOV_API int log_set_path_as(const char *folder, const char *name);
/* Size bound of one log file in bytes (at least 4096) and the number of old
 * files kept (0..100). Defaults: 10 MiB and 5. 0 for values out of range,
 * and the bounds stay as they were. */
ZOV_API int log_set_rotate(int64_t max_bytes, int max_files);
/* level 1 info, 2 error, 3 info, 4 serious (an "[error] " line; the caller
 * goes on and fails its call), 5 fatal (ends the process). */
ZOV_API void log_debug_ex(int level, const char *file, int line, const char *fmt, ...) ZOV_PRINTF(4, 5);
/* A plain line without date or tag. */
ZOV_API void log_msg(const char *fmt, ...) ZOV_PRINTF(1, 2);

/* One line in pieces under the log lock: lock, date, any number of msg,
 * then one of the *_unlock calls, which appends its text, ends the line and
 * releases the lock. The quit forms end the process with exit code 1. */
ZOV_API void log_buf_lock(void);
ZOV_API void log_buf_date(void);
ZOV_API void log_buf_msg(const char *fmt, ...) ZOV_PRINTF(1, 2);
ZOV_API void log_buf_msg_unlock(const char *fmt, ...) ZOV_PRINTF(1, 2);
ZOV_API void err_buf_msg_unlock(const char *fmt, ...) ZOV_PRINTF(1, 2);
ZOV_API void log_buf_quit_unlock(const char *fmt, ...) ZOV_PRINTF(1, 2);
ZOV_API void err_buf_quit_unlock(const char *fmt, ...) ZOV_PRINTF(1, 2);
/* Writes an error line and ends the process with exit code 1. */
ZOV_API void err_quit(const char *fmt, ...) ZOV_PRINTF(1, 2);

#define OS_LOG_I(...) log_debug_ex(1, __FILE__, __LINE__, __VA_ARGS__)
#define OS_LOG_E(...) log_debug_ex(2, __FILE__, __LINE__, __VA_ARGS__)
#define OS_LOG_F(...) log_debug_ex(5, __FILE__, __LINE__, __VA_ARGS__)

/* Counted lines, for what outside input can repeat at will (a peer that
 * streams, a flood of datagrams): the lines of one site are written at most
 * once a second. The first of a burst goes out at once; the others of its
 * second are counted, and once that second has ended one line (the text of
 * the first of them with their count) is written by the site's next line
 * or, when none comes, by the one clock thread of this library. Only the
 * lines that are written are formatted. log_count_site makes a site that is
 * never freed (NULL when out of memory: its lines then go out uncounted);
 * OS_LOG_COUNT_I and OS_LOG_COUNT_E make one per place in the code.
 * log_count_n counts n events at once (n things one input brought, the text
 * naming the first of them). */
typedef struct os_log_counter log_count_t;
ZOV_API log_count_t *log_count_site(int level, const char *file, int line);
ZOV_API void log_count_ex(log_count_t *site, const char *fmt, ...) ZOV_PRINTF(2, 3);
ZOV_API void log_count_n(log_count_t *site, unsigned n, const char *fmt, ...) ZOV_PRINTF(3, 4);
/* How a site's lines say their count. LOG_COUNT_MORE (log_count_site's):
 * "<text> (and <n> more like it)", a line of one event plain.
 * LOG_COUNT_LEAD: "<count> <text>" on every line, the text cut at 511 bytes,
 * then "(<n> of them from other addresses)" when events from another
 * address than the line's first were counted into it. */
enum { LOG_COUNT_MORE = 0, LOG_COUNT_LEAD = 1 };
ZOV_API log_count_t *log_count_site_as(int level, const char *file, int line, int form);
/* One event that came from `from` (an address; NULL or "" for none). */
ZOV_API void log_count_from(log_count_t *site, const char *from, const char *fmt, ...) ZOV_PRINTF(3, 4);

#ifdef __cplusplus
#define OS_LOG_COUNT(level, ...)                                                                  \
  do {                                                                                            \
    static log_count_t *const zov_log_count_site_ = log_count_site(level, __FILE__, __LINE__);   \
    log_count_ex(zov_log_count_site_, __VA_ARGS__);                                              \
  } while (0)
#define OS_LOG_COUNT_I(...) OS_LOG_COUNT(1, __VA_ARGS__)
#define OS_LOG_COUNT_E(...) OS_LOG_COUNT(2, __VA_ARGS__)
#define OS_LOG_COUNT_N_E(n, ...)                                                                \
  do {                                                                                          \
    static log_count_t *const zov_log_count_site_ = log_count_site(2, __FILE__, __LINE__);     \
    log_count_n(zov_log_count_site_, n, __VA_ARGS__);                                          \
  } while (0)
#endif

/* ---- secrets in a peer's text ------------------------------------------ */
/*
 * A peer may echo what it was sent (a refusal that repeats the request, a
 * close text naming the value it choked on), and the log is readable by
 * other users: every text from a peer that goes into a log line is masked
 * first with the secrets the link was configured with (passwords, keys).
 * Every run of 3 or more bytes of the text that is also a run of a secret,
 * or of the secret as a JSON text escapes it, becomes "***"; a secret of 1
 * or 2 bytes is masked where it stands whole. So an echo cut short, or one
 * that ends a piece of the text, shows no piece of 3 bytes or more.
 *
 * os_mask_secrets: the len bytes of text masked with the count secrets
 * (zero-ended; NULL or "" ones are skipped), as a zero-ended text to
 * free(); NULL for a NULL text or no memory. os_masked (C++) is the same
 * for a string. Time and memory grow with the text, not with text times
 * secret.
 *
 * os_mask_secrets_head: the same, but only the first `most` bytes of the
 * masked text, read no further than they need (about a secret's length past
 * them); *used (when not NULL) is the number of bytes of text they stand
 * for, len when the whole text was masked. For a text that is cut for a
 * log line or a field anyway.
 */
ZOV_API char *os_mask_secrets(const char *text, size_t len, const char *const *secrets, int count);
ZOV_API char *os_mask_secrets_head(const char *text, size_t len, const char *const *secrets, int count, size_t most,
                                   size_t *used);

/* ---- threads ----------------------------------------------------------- */

typedef uintptr_t os_thread_t;
typedef void *(*os_thread_func)(void *arg);

/* Starts fn(arg); stores the thread in *thread. attr must be 0. */
ZOV_API int os_thread_create(os_thread_t *thread, int attr, os_thread_func fn, void *arg);
ZOV_API int os_thread_join(os_thread_t *thread);
ZOV_API int os_thread_detach(os_thread_t thread);
ZOV_API void os_sleep(int ms);
/* Ignores a signal whose action is still the default one; an action the
 * program set itself stays. For the signals a library turns into failed
 * calls: SIGPIPE (a write to a peer that left), SIGXFSZ (a write past the
 * file size limit). */
ZOV_API void os_signal_ignore_if_default(int sig);
/* Milliseconds of a monotonic clock. */
ZOV_API int64_t os_time_ms(void);

/* ---- locks ------------------------------------------------------------- */

/* A mutex that lives in the caller's record (os_mutex_init/destroy) or on the
 * heap (os_mutex_create/free). */
typedef struct os_mutex {
  unsigned char opaque[64];
} __attribute__((aligned(16))) os_mutex_t;

ZOV_API int os_mutex_init(os_mutex_t *m, int recursive);
ZOV_API void os_mutex_destroy(os_mutex_t *m);
ZOV_API os_mutex_t *os_mutex_create(int recursive);
ZOV_API void os_mutex_free(os_mutex_t *m);
ZOV_API void os_mutex_lock(os_mutex_t *m);
ZOV_API void os_mutex_unlock(os_mutex_t *m);

/* One recursive lock for the whole process; taken before any list lock. */
ZOV_API void os_main_lock(void);
ZOV_API void os_main_unlock(void);

/* ---- timers ------------------------------------------------------------ */

typedef struct os_timer os_timer_t;
typedef void (*os_timer_func)(void *arg);

/* Runs fn(arg) every period_ms on a thread of the layer, first after one
 * period. NULL on failure. */
ZOV_API os_timer_t *os_timer_create(os_timer_func fn, int period_ms, void *arg);
/* After it returns no callback of the timer runs any more; called from inside
 * the timer's own callback it stops the timer without waiting. */
ZOV_API void os_timer_destroy(os_timer_t *timer);

/* ---- locked lists ------------------------------------------------------ */
/*
 * A doubly linked list of fixed-size elements, each a copy of what was added.
 * Lists of records hold pointers: create them with sizeof(void *). Every
 * operation takes the list's own recursive lock; a walk holds it with
 * adt_dlist_lock/unlock around head/next/getdata.
 */
typedef struct adt_dlist adt_dlist_t;
typedef struct adt_dlist_node adt_dlist_node_t;

ZOV_API adt_dlist_t *adt_dlist_create(int element_size);
ZOV_API void adt_dlist_destroy(adt_dlist_t *list);
ZOV_API void adt_dlist_lock(adt_dlist_t *list);
ZOV_API void adt_dlist_unlock(adt_dlist_t *list);
/* pos 0 appends, 1 prepends. Returns the new node. */
ZOV_API adt_dlist_node_t *adt_dlist_add(adt_dlist_t *list, int pos, const void *element);
ZOV_API adt_dlist_node_t *adt_dlist_head(adt_dlist_t *list);
ZOV_API adt_dlist_node_t *adt_dlist_next(adt_dlist_node_t *node);
ZOV_API void *adt_dlist_getdata(adt_dlist_node_t *node);
ZOV_API void adt_dlist_delete(adt_dlist_t *list, adt_dlist_node_t *node);
/* Deletes node and returns the node that followed it. */
ZOV_API adt_dlist_node_t *adt_dlist_delete_ex(adt_dlist_t *list, adt_dlist_node_t *node);
ZOV_API int adt_dlist_size(adt_dlist_t *list);

/* ---- hash tables ------------------------------------------------------- */
/*
 * Keys and values are byte strings copied in. Keys are unique: adding a key
 * that is present replaces its value. Entries keep insertion order for walks.
 * Every operation takes the table's own recursive lock.
 */
typedef struct hash_table hash_t;
typedef struct hash_entry hash_entry_t;

ZOV_API hash_t *hash_create(void);
ZOV_API void hash_destroy(hash_t *table);
ZOV_API void hash_lock(hash_t *table);
ZOV_API void hash_unlock(hash_t *table);
ZOV_API hash_entry_t *hash_add(hash_t *table, const void *key, int key_len, const void *value, int value_len);
ZOV_API hash_entry_t *hash_find(hash_t *table, const void *key, int key_len);
ZOV_API void *hash_get_value(hash_entry_t *entry);
ZOV_API int hash_get_value_len(hash_entry_t *entry);
ZOV_API const void *hash_get_key(hash_entry_t *entry, int *key_len);
ZOV_API hash_entry_t *hash_head(hash_t *table);
ZOV_API hash_entry_t *hash_next(hash_entry_t *entry);
/* Deletes entry and returns the entry that followed it. */
ZOV_API hash_entry_t *hash_del(hash_t *table, hash_entry_t *entry);
ZOV_API int hash_size(hash_t *table);

/* ---- ring buffers ------------------------------------------------------ */

typedef struct ringbuf ringbuf_t;

/* A byte ring of `size` bytes; with locked 1 every call takes its lock. */
ZOV_API ringbuf_t *ringbuf_create(int size, int locked);
ZOV_API void ringbuf_destroy(ringbuf_t *ring);
/* Writes all `count` bytes or none; returns count or 0 when there is no room. */
ZOV_API int ringbuf_write(int count, const void *data, ringbuf_t *ring);
/* Reads up to count bytes and removes them; returns the bytes read. */
ZOV_API int ringbuf_read(int count, void *out, ringbuf_t *ring);
/* Copies up to count bytes and keeps them. */
ZOV_API int ringbuf_copy(int count, void *out, ringbuf_t *ring);
/* Drops up to count bytes; returns the bytes dropped. */
ZOV_API int ringbuf_remove(int count, ringbuf_t *ring);
ZOV_API int ringbuf_datasize(ringbuf_t *ring);
ZOV_API int ringbuf_freesize(ringbuf_t *ring);
ZOV_API int ringbuf_size(ringbuf_t *ring);

/* ---- TCP --------------------------------------------------------------- */
/*
 * A client runs its callbacks on one thread of its own, so the connect,
 * disconnect and read callbacks of one client never run at the same time.
 * os_tcp_client_open starts the link and returns at once; the connect
 * callback reports success, the disconnect callback a failed connect or a
 * lost link. The read callback is called when data is waiting and may drain
 * with os_tcp_client_read until it gives 0 or less. Sends from several
 * threads go out whole, one after another.
 */
typedef struct os_tcp_client os_tcp_client_t;
typedef struct os_tcp_server os_tcp_server_t;
typedef void (*os_tcp_client_cb)(os_tcp_client_t *client, void *user);
typedef void (*os_tcp_accept_cb)(os_tcp_server_t *server, os_tcp_client_t *client, void *user);

ZOV_API os_tcp_client_t *os_tcp_client_create(void);
/* Closes the link (waiting for a running callback unless called from one)
 * and frees the client. A close or open already running on another thread
 * (joining the client's thread while a callback destroys the client, say)
 * still ends on the live client: whichever call lets go last frees it. No
 * call may begin once destroy has returned. */
ZOV_API void os_tcp_client_destroy(os_tcp_client_t *client);
ZOV_API int os_tcp_client_set_remote(os_tcp_client_t *client, const char *ip, int port);
ZOV_API int os_tcp_client_set_local(os_tcp_client_t *client, const char *ip, int port);
/* A NULL callback unbinds. */
ZOV_API int os_tcp_client_bind_connect(os_tcp_client_t *client, os_tcp_client_cb cb, void *user);
ZOV_API int os_tcp_client_bind_disconnect(os_tcp_client_t *client, os_tcp_client_cb cb, void *user);
ZOV_API int os_tcp_client_bind_read(os_tcp_client_t *client, os_tcp_client_cb cb, void *user);
/* timeout_ms -1: the default connect time-out (5 s). */
ZOV_API int os_tcp_client_open(os_tcp_client_t *client, int timeout_ms);
/* Ends the link without a disconnect callback; after it returns no callback
 * runs (unless it is called from one). The client may be opened again. */
ZOV_API int os_tcp_client_close(os_tcp_client_t *client);
/* Non-blocking: bytes read, 0 when nothing is waiting or the link ended,
 * -1 on error. */
ZOV_API int os_tcp_client_read(os_tcp_client_t *client, void *buf, int size);
/* Sends all bytes; returns len, or below 1 when the link is down or fails. */
ZOV_API int os_tcp_client_send(os_tcp_client_t *client, const void *data, int len);
/* Sends what the socket takes now without waiting (serialised with
 * os_tcp_client_send): bytes sent (0 when it takes none), -1 when the link
 * is down or fails. */
ZOV_API int os_tcp_client_try_send(os_tcp_client_t *client, const void *data, int len);
/* The same for the bytes of count pieces sent as one run, in one system call
 * where the socket takes them: no piece needs copying next to the others. */
ZOV_API int os_tcp_client_sendv(os_tcp_client_t *client, const struct iovec *pieces, int count);
ZOV_API int os_tcp_client_try_sendv(os_tcp_client_t *client, const struct iovec *pieces, int count);
/* A send waiting for a peer that reads nothing gives up at once (below 1),
 * and so does every later send that would wait, until the client's next
 * link: for a link its owner has given up, whose writer must not hold on
 * for the ten seconds a send waits for a peer. */
ZOV_API void os_tcp_client_cancel_send(os_tcp_client_t *client);
ZOV_API int os_tcp_client_is_connected(os_tcp_client_t *client);
/* The peer's address of an accepted or connected client. */
ZOV_API int os_tcp_client_get_peer(os_tcp_client_t *client, char ip[16], int *port);

/* A server accepts on its own thread and hands each connection to the accept
 * callback as a new client, already connected; the callback binds its
 * callbacks and calls os_tcp_client_open (connect callback runs at once), or
 * destroys it. The client then belongs to the callee. */
ZOV_API os_tcp_server_t *os_tcp_server_create(void);
ZOV_API void os_tcp_server_destroy(os_tcp_server_t *server);
ZOV_API int os_tcp_server_set_local(os_tcp_server_t *server, const char *ip, int port);
ZOV_API int os_tcp_server_bind_accept(os_tcp_server_t *server, os_tcp_accept_cb cb, void *user);
/* Binds and listens; an open server holds its port. */
ZOV_API int os_tcp_server_open(os_tcp_server_t *server);
ZOV_API int os_tcp_server_close(os_tcp_server_t *server);
/* The bound port (useful after binding port 0). */
ZOV_API int os_tcp_server_get_port(os_tcp_server_t *server);

/* ---- UDP --------------------------------------------------------------- */

typedef struct os_udp_client os_udp_client_t;
typedef void (*os_udp_client_cb)(os_udp_client_t *client, void *user);

ZOV_API os_udp_client_t *os_udp_client_create(void);
/* Closes and frees the client, also from its own read callback; as for TCP,
 * a close or open already running on another thread still ends on the live
 * client, and the last call to let go frees it. */
ZOV_API void os_udp_client_destroy(os_udp_client_t *client);
/* Local address and port to bind (NULL or "" and 0: any). */
ZOV_API int os_udp_client_set_local(os_udp_client_t *client, const char *ip, int port);
ZOV_API int os_udp_client_bind_read(os_udp_client_t *client, os_udp_client_cb cb, void *user);
/* Socket receive buffer in bytes, applied at open (the system caps it);
 * 0: the system's default. */
ZOV_API int os_udp_client_set_recv_buf(os_udp_client_t *client, int bytes);
/* Binds and starts the receive thread. A closed client may be opened again. */
ZOV_API int os_udp_client_open(os_udp_client_t *client);
ZOV_API int os_udp_client_close(os_udp_client_t *client);
/* Bytes sent or -1. */
ZOV_API int os_udp_client_send(os_udp_client_t *client, const void *data, int len, const char *ip, int port);
/* One datagram per call: bytes read, 0 when none is waiting, -1 on error.
 * ip receives the sender's dotted address (16 bytes). */
ZOV_API int os_udp_client_read(os_udp_client_t *client, void *buf, int size, char ip[16], int *port);
ZOV_API int os_udp_client_get_port(os_udp_client_t *client);

/* ---- text -------------------------------------------------------------- */
/*
 * Converts in[0..in_len) from one code page to another. Names: "utf-8",
 * "GB18030", "gb2312"/"GB2312" (converted as CP936, the code page those
 * peers send), or any name iconv knows. Writes the result and a terminating
 * zero; returns the result's length (above 0), or 0 for empty input, or -1
 * when the input is invalid or the output (with its zero) does not fit.
 * Never writes past out_size.
 */
ZOV_API int os_code_convert(const char *from, const char *to, char *out, int out_size, const char *in, int in_len);

/* ---- service folder, libraries, files --------------------------------- */

/* Folder of the shared object (or program) that holds `address`, with a
 * trailing '/'. Returns the length, 0 on failure. */
ZOV_API int os_module_dir(const void *address, char *out, int out_size);
/* Turns a configured library name ("zovgt", "zovgt.dll", "libzovgt.so")
 * into "lib<base>.so". Refuses (0) names with a path separator or "..". */
ZOV_API int os_lib_file_name(const char *name, char *out, int out_size);
/* Loads a library named as above from folder `dir` only. NULL on failure. */
ZOV_API void *os_lib_load(const char *dir, const char *name);
/* The same for a library the caller can do without: a file that is not there
 * gives NULL without an error line (the caller says what it means); a file
 * that is there and does not load is logged as with os_lib_load. */
ZOV_API void *os_lib_load_optional(const char *dir, const char *name);
ZOV_API void *os_lib_symbol(void *lib, const char *symbol);
ZOV_API void os_lib_unload(void *lib);
/* 1 when name is a bare file name: not empty, no '/' or '\\', not "." or
 * "..", no control characters. */
ZOV_API int os_is_bare_name(const char *name);
/* Writes data to path through a temporary file in the same folder renamed
 * into place. A file that is replaced keeps its mode; a new file is 0600.
 * 1 on success; 0 when a write fails (a full disk, the process's file size
 * limit with SIGXFSZ ignored), and then the file is as it was and no
 * temporary file stays. */
ZOV_API int os_file_write_atomic(const char *path, const void *data, size_t len);
/* Its first half, for a caller that puts several files in place together:
 * writes data to a fresh temporary file beside path (synced, with the mode
 * of the file at path, or 0600) and puts its name in tmp (cap bytes, at
 * least strlen(path) + 11). 1 on success, the caller then renames or
 * unlinks it; 0 when it cannot, and no temporary file stays. */
ZOV_API int os_file_write_temp(const char *path, const void *data, size_t len, char *tmp, size_t cap);
/* Opens path to read when it is a plain file, without waiting: a fifo or a
 * device put in the place of a file that is read (a configuration file)
 * would hold the reader for good. The descriptor (close-on-exec; left
 * non-blocking, which a plain file ignores), or -1 with errno set (EISDIR:
 * a folder; EINVAL: not a plain file). */
ZOV_API int os_file_open_plain(const char *path);

/* ---- files of the process's own --------------------------------------- */

/*
 * The files a process keeps its state in (its log, its stores, the files it
 * puts in place) are opened so that another local user who can write their
 * folder can neither send the writes to a file of their choosing nor make
 * the process wait for good:
 * - the folder (links in its path followed) belongs to this user or root,
 *   and no other user may write to it unless it is sticky (write by the
 *   group counts unless the group is the process's own);
 * - the file's name is not followed when it is a link (with OS_OWN_LINK_OK:
 *   only a link of this user or root is followed), a fifo or a device does
 *   not block the open, and only a plain file of this user is taken (in a
 *   folder others write to, one with a single name);
 * - the descriptor is close-on-exec and blocking.
 */
enum { OS_OWN_LINK_OK = 1 };
/* The folder's descriptor when it is fit for files of our own; -1 with
 * errno set (EPERM: another user's, or writable by others and not sticky)
 * and the reason in words in why (cap bytes; why may be NULL). */
ZOV_API int os_own_dir_open(const char *dir, char *why, size_t cap);
/* Opens the bare name in such a folder with open(2) flags and mode (when
 * created); -1 with errno set (ELOOP: a link; ENXIO or EINVAL: a fifo, a
 * device, not a plain file; EPERM: another user's) and the reason in why. */
ZOV_API int os_own_file_open_at(int dir, const char *name, int flags, int mode, int how, char *why, size_t cap);
/* Both for a path. A refusal is logged at error level ("<path> refused:
 * <why>"), once until the file opens again; a file not there and not to be
 * made is not. */
ZOV_API int os_own_file_open(const char *path, int flags, int mode, int how);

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

/* ---- store files ------------------------------------------------------- */

/*
 * A store file: records a module keeps on disk until they are settled (the
 * spools, the parking journal). The caller keeps its record format and the
 * offsets of its records; this keeps the file: where it lies, where it ends,
 * the room its settled records give back, and whether it is still the file
 * the store left.
 *
 * The file is one of the process's own (os_own_file_open): a link of this
 * user or root is followed, and the file, its rewrites and their temporary
 * file stay on the disk the link points to; a link another user put there, a
 * fifo, another user's file or folder are refused. A rewrite writes the given bytes to "<file>.tmp" (to a new
 * "<file>.tmpXXXXXX" when another user holds that name, which is left alone) and renames it over the file; the
 * open opens a fresh file then. An open removes a "<file>.tmp" a process ended during a
 * rewrite left (one line), as it would hold room for good.
 *
 * Zero bytes are freed room only at the file's start where a punched hole
 * gave back whole blocks: the block the hole ends in may hold zeros up to the
 * first record (os_store_read's *freed), any other zeros are damage.
 *
 * Stores on one disk share its room: a store whose write or reservation
 * failed for want of room on the disk asks the others on that disk to give
 * back the room of their settled records (os_store_room_short). A store
 * answers through the function it registered; it runs on the asking
 * thread with the registry's lock held, so it must not wait for a lock
 * (try it; when it is busy, give the room back at the store's next step).
 *
 * One store is used under its owner's lock; the registry takes its own.
 */
typedef struct os_store os_store_t;

/* Opens (creating, 0600) the store file `path`. NULL with errno set when it
 * cannot. */
ZOV_API os_store_t *os_store_open(const char *path);
ZOV_API void os_store_close(os_store_t *s);
ZOV_API int os_store_fd(const os_store_t *s);
/* Where the next record goes: the file's end as the store left it. */
ZOV_API int64_t os_store_end(const os_store_t *s);
/* The whole file in a buffer of malloc (the caller frees it) and its length;
 * *freed: how many bytes at its start may be zeros of given-back room. 0
 * (errno set) when it cannot be read. */
ZOV_API int os_store_read(os_store_t *s, char **data, size_t *len, size_t *freed);
/* Writes the parts at the end. 0 with errno set when the file does not take
 * all (a full disk, a file-size limit): the file then ends where it ended,
 * as far as it can be cut. */
ZOV_API int os_store_append(os_store_t *s, const struct iovec *parts, int n);
/* Cuts the file at `end` (bytes a write cut short). */
ZOV_API int os_store_cut(os_store_t *s, int64_t end);
/* Puts a fresh file holding the parts in place (temporary file and
 * rename); its end is their length. 0 with errno set, and the store as it
 * was, when it cannot. */
ZOV_API int os_store_rewrite(os_store_t *s, const struct iovec *parts, int n);

enum { OS_STORE_AS_LEFT = 0, OS_STORE_GONE = 1, OS_STORE_CHANGED = 2 };
/* Whether the name still names the open file (GONE: deleted, or another
 * file put in its place) and the file is as the store left it (CHANGED: its
 * size is not its end, as after an older copy was written over it). */
ZOV_API int os_store_check(os_store_t *s);

enum { OS_STORE_KEEP = 0, OS_STORE_EMPTIED = 1, OS_STORE_PUNCHED = 2, OS_STORE_REWRITE = 3 };
/* After a record was settled: `first_live` is the offset of the first record
 * still waiting (-1: none), `live_bytes` the bytes of those waiting. A file
 * with none waiting that has grown past 1 MiB is emptied (EMPTIED); REWRITE
 * when the first waiting record lies past 4 MiB and past `live_bytes`: the
 * caller then writes the waiting records anew (os_store_rewrite). */
ZOV_API int os_store_tidy(os_store_t *s, int64_t first_live, int64_t live_bytes);
/* After a write or a reservation failed for room (`by_size`: the file-size
 * limit; else a full disk): gives back the room of the settled records,
 * whatever the file's size. A file with none waiting is emptied (EMPTIED);
 * on a full disk the blocks ahead of the first waiting record are punched
 * out in place (PUNCHED: a hole needs no temporary file and moves no
 * record); past that, or against a size limit, REWRITE when a rewrite of the
 * waiting records would give bytes back; KEEP when nothing would help. */
ZOV_API int os_store_give_back(os_store_t *s, int64_t first_live, int64_t live_bytes, int by_size);

/* A store's answer to another's shortage of room: gives back what it can;
 * 1 when it gave some. */
typedef int (*os_store_room_fn)(void *user);
/* Registers (fn) or ends (NULL) the store's answer. Close ends it too. */
ZOV_API void os_store_on_room_short(os_store_t *s, os_store_room_fn fn, void *user);
/* The store's write failed with `err`: when that is a disk's want of room
 * (ENOSPC, EDQUOT), every other registered store on the same disk is asked
 * to give its room back. The number of stores that gave some. */
ZOV_API int os_store_room_short(os_store_t *s, int err);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

inline std::string os_masked(std::string_view text, std::initializer_list<const char *> secrets) {
  char *m = os_mask_secrets(text.data(), text.size(), secrets.begin(), static_cast<int>(secrets.size()));
  if (!m) return {};
  std::string out(m);
  std::free(m);
  return out;
}
#endif

#endif
