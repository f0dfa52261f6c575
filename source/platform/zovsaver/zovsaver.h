/*
 * zovsaver - file-saver client: stores a block of bytes under a key on the
 * file-saver server.
 *
 * Protocol: HTTP/1.1 PUT of the bytes to http://<ip>:<port>/<key> (the key
 * percent-encoded), with Content-Length equal to the data length; any 2xx
 * answer means stored. A WebDAV server such as nginx with dav_methods PUT
 * receives it as the file <key> in its root.
 *
 * Every function may be called from any thread; submissions run in parallel.
 */
#ifndef ZOVSAVER_H
#define ZOVSAVER_H

#if defined(__GNUC__)
#define ZOVSAVER_API __attribute__((visibility("default")))
#else
#define ZOVSAVER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The one operation of zovsaver_submit: store data under key. */
#define ZOVSAVER_TYPE_STORE 3
/* The size of the result buffer callers hand to zovsaver_submit. */
#define ZOVSAVER_RESULT_SIZE 10240

/* Sets the server, "ip:port" (dotted IPv4, port 1..65535). Nonzero when
 * the text is usable; 0 otherwise, leaving an earlier server in place. Does
 * not contact the server. May be called again to change the server. */
ZOVSAVER_API int zovsaver_init(const char *address);

/* Stores data[0..data_len) under key on the server set by zovsaver_init.
 * group: reserved, must be NULL or empty. type: ZOVSAVER_TYPE_STORE. key: a
 * bare file name (no '/', '\\', "." or "..", no control characters). On
 * success writes the stored file's URL into result (zero-terminated, cut to
 * result_size; result may be NULL) and returns 0; returns -1 for bad
 * arguments, no server set, a server that cannot be reached within 10 s or
 * does not answer within 30 s, or an answer other than 2xx. */
ZOVSAVER_API int zovsaver_submit(const char *group, int type, const void *data, int data_len, const char *key,
                                 char *result, int result_size);

#ifdef __cplusplus
}
#endif

#endif
