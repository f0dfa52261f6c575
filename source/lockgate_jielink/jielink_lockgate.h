/*
 * zovjielink - the lockgate plugin for the JieLink parking platform.
 *
 * The platform pushes its entry and exit records and device states to a
 * listener of the plugin's own (the port of http_svr_jielink_config.json in
 * the plugin's folder, 9501 by default). A record is written to the plugin's
 * journal (jielink_journal.bin in that folder) before the platform is told
 * it arrived, and stays there until its text was handed over: a stop, a
 * restart or a crash loses none, the next start takes them back. Each record
 * is matched by its sender's address to a server object, its pictures are
 * fetched (http and https only; a picture that cannot be had leaves its key
 * empty) and the object's record callback and then its event callback are
 * called on the plugin's record thread. Pictures are fetched from the
 * server's own address only; device states are taken from it only. Device
 * lists, device states and gate commands go to the platform's API over HTTP,
 * signed with a key fetched from the platform before each call; the key and
 * the password are never logged.
 *
 * The object, its table and the records are in lockgate_server.h.
 */
#ifndef JIELINK_LOCKGATE_H
#define JIELINK_LOCKGATE_H

#include "lockgate_server.h"

#if defined(__GNUC__)
#define JIELINK_API __attribute__((visibility("default")))
#else
#define JIELINK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the listener, the lists and the record thread once per process.
 * 1 on success (also when already started), 0 when the listener cannot be
 * set up. */
JIELINK_API int init_lockgate_lib(void);
/* Called by the module once it has made and logged in the object of every
 * configured platform: records are handed over from then on. Until then
 * they wait in the queue (and in the journal), the records an earlier run
 * acknowledged and did not hand over among them, so that none meets a
 * platform whose object is not made yet and is dropped. Returns 1; later
 * calls do nothing. */
JIELINK_API int start_lockgate_lib(void);
/* A new server object, entered in the plugin's server list. */
JIELINK_API lockgate_server *create_lockgate_server(void);

/* Writes a new GUID as 36 upper-case characters ("8-4-4-4-12"), cut to
 * size - 1. Returns the length written, 0 for a null buffer or size < 1. */
JIELINK_API int creat_new_guid(char *buf, int size);
/* Base64 (URL-safe alphabet, '=' padding) of len bytes into out, zero-
 * terminated. NULL when len is negative or 1073741823 or more, or when
 * len * 4 / 3 + 12 exceeds out_size. */
JIELINK_API char *base64_encode(const unsigned char *data, int len, char *out, int out_size);

/* Test seam: time limits of every request to the platform, in ms (defaults
 * 10000 to connect, 30000 in all). Values below 1 keep the current ones. */
JIELINK_API void jielink_set_request_timeouts(int connect_ms, int total_ms);
/* Bounds of the listener: one pushed body (default 1 MiB) and the bodies of
 * the records waiting in the queue together (default 16 MiB); a push beyond
 * either gets the failure reply. Values below 1 keep the current ones. */
JIELINK_API void jielink_set_push_limits(int max_push_bytes, int max_queue_bytes);

#ifdef __cplusplus
}
#endif

#endif
