/*
 * zovmedia - platform packages and media links (docs/protocols/media-link.md).
 *
 * Codec (mp_*): builds packages into a caller's buffer and parses received
 * bytes. A package record points into that buffer; attributes are byte views
 * read and written only through the functions below (little-endian).
 *
 * Links (ms_*, mslink_*): TCP connections to the platform, each run on threads
 * of its own. A link's events (MS_EVENT_CONNECT, MS_EVENT_PACKAGE,
 * MS_EVENT_DISCONNECT) go to the function bound to the link's module, the
 * source module of the package that requested it; a failed connect is a
 * disconnect. Events of one link never run at the same time. After
 * ms_stop_res returns, no event of that link runs (unless it is called from
 * one of them).
 *
 * Failures leave a code for the calling thread, read with ms_get_last_error:
 * MS_ERROR_TRY_AGAIN when a link's send queue is full, MS_ERROR_SEND when the
 * link is down or the package is bad.
 */
#ifndef ZOVMEDIA_H
#define ZOVMEDIA_H

#include <stddef.h>
#include <stdint.h>

#include "zovos.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MP_HEAD_LEN 12
#define MP_MAX_PACKAGE_LEN 65535
#define MP_MAX_DATA_LEN 64512
#define MP_MAX_ATTR_NUM 9
#define MP_MAX_DEVID_LEN 60
#define MP_MAX_IP_LEN 16
#define MP_LOGIN_DATA_LEN 100
#define MP_PASSWORD_KEY_LEN 32
#define MS_GREETING_LEN 20
#define MS_NONCE_LEN 16

enum {
  MP_CODE_REQ_RES = 1,
  MP_CODE_GET_RES = 10,
  MP_CODE_REFUSE_RES = 11,
  MP_CODE_PUSH_RES = 12,
  MP_CODE_SEND_RES = 13,
  MP_CODE_SEND_COMMAND_CHS = 15,
  MP_CODE_RET_COMMAND_CHS = 16,
  MP_CODE_RET_COMMAND_OLY = 18,
  MP_CODE_BROADCAST_DATA = 19,
  MP_CODE_EVENT = 20,
  MP_CODE_BROADCAST_USERDATA = 22,
  MP_CODE_CLIENT_TALK = 21,
};

enum {
  MP_TYPE_ROUTE = 1,
  MP_TYPE_USER = 2,
  MP_TYPE_PASSWORD = 3,
  MP_TYPE_SESSION_ID = 4,
  MP_TYPE_REQUEST = 5,
  MP_TYPE_COMMAND = 7,
  MP_TYPE_DATA = 8,
  MP_TYPE_FRAGMENT = 9,
  MP_TYPE_INT = 10,
  MP_TYPE_NETWORK = 101,
};

/* Lengths of fixed attributes, head included. */
enum {
  MP_ATTR_HEAD_LEN = 4,
  MP_ATTR_ROUTE_LEN = 4 + 4 * MP_MAX_DEVID_LEN,
  MP_ATTR_USER_LEN = 4 + MP_MAX_DEVID_LEN,
  MP_ATTR_PASSWORD_LEN = 4 + MP_PASSWORD_KEY_LEN,
  MP_ATTR_SESSION_ID_LEN = 8,
  MP_ATTR_REQUEST_LEN = 12,
  MP_ATTR_COMMAND_LEN = 8,
  MP_ATTR_INT_LEN = 8,
  MP_ATTR_FRAGMENT_HEAD_LEN = 16,
  MP_ATTR_NETWORK_LEN = 32,
};

enum { MS_EVENT_CONNECT = 0, MS_EVENT_PACKAGE = 1, MS_EVENT_DISCONNECT = 2 };

#define MS_ERROR_MORE_NUM 0x01000008
#define MS_ERROR_TRY_AGAIN 0x01000009
#define MS_ERROR_SEND 0x0100000A

/* A package: head, attributes in order, their count. buf_size is what the
 * builder may still use; a parsed package has buf_size 0. */
typedef struct MpPackage {
  uint8_t *head;
  uint8_t *attr[MP_MAX_ATTR_NUM];
  int32_t size;
  int32_t buf_size;
} MpPackage;

/* ---- building ---------------------------------------------------------- */

/* An empty package with the given code; 0 when buf_size < MP_HEAD_LEN. */
ZOV_API int mp_build_package(uint8_t *buf, int buf_size, uint8_t code, uint8_t module_d, uint8_t module_s,
                             MpPackage *pkg);
/* Appends an attribute of `type` with n data bytes (data may be NULL to zero
 * them); returns it, or NULL when it does not fit or the package is full. */
ZOV_API uint8_t *mp_add_attr(MpPackage *pkg, uint8_t type, const void *data, int n);
ZOV_API uint8_t *mp_add_attr_u32(MpPackage *pkg, uint8_t type, uint32_t value);
ZOV_API uint8_t *mp_add_attr_fragment(MpPackage *pkg, uint16_t pack_num, uint16_t cur_pack, uint32_t total_len,
                                      uint32_t begin, const void *data, int n);
/* As mp_add_attr_fragment, but the n data bytes are left as they lie in the
 * buffer: the caller writes them, or sends them from where they are with
 * ms_send_packages_gather. */
ZOV_API uint8_t *mp_reserve_attr_fragment(MpPackage *pkg, uint16_t pack_num, uint16_t cur_pack, uint32_t total_len,
                                          uint32_t begin, int n);
/* Reads the attribute lengths back into the head (count and total length).
 * The builders above already keep the head current, so this is needed only
 * after a caller changed an attribute's length field in place. 1, or 0 when
 * the attributes do not lie back to back inside the buffer (nothing is
 * changed then). */
ZOV_API int mp_commit_package(MpPackage *pkg);
/* ip shorter than 16 bytes (NULL: empty). */
ZOV_API uint8_t *mp_add_attr_network(MpPackage *pkg, const char *ip, uint16_t port);

/* Resource request: route, user, password key, request, parameter data. Texts
 * may be NULL (empty); each must be shorter than its field. */
ZOV_API int mp_build_package_req_res_ex(uint8_t *buf, int buf_size, uint8_t module_d, uint8_t module_s,
                                        const char *dev_id, const char *dev_sup_id, const char *client_id,
                                        const char *client_sup_id, const char *username, const char *password,
                                        uint16_t req_type, uint16_t channel, const void *param, int param_size,
                                        uint16_t user_level, MpPackage *pkg);
ZOV_API int mp_build_package_req_res(uint8_t *buf, int buf_size, uint8_t module_d, uint8_t module_s, const char *dev_id,
                                     const char *dev_sup_id, const char *client_id, const char *client_sup_id,
                                     const char *username, const char *password, uint16_t req_type, uint16_t channel,
                                     const void *param, int param_size, MpPackage *pkg);
ZOV_API int mp_build_package_get_res(uint8_t *buf, int buf_size, uint8_t module_d, uint8_t module_s, MpPackage *pkg);
ZOV_API int mp_build_package_push_res(uint8_t *buf, int buf_size, uint8_t module_d, uint8_t module_s, const void *data,
                                      int len, MpPackage *pkg);
/* Pushed data with its data type: int type, then data. */
ZOV_API int mp_build_package_push_res_ex(uint8_t *buf, int buf_size, uint8_t module_d, uint8_t module_s,
                                         const void *data, int len, int32_t type, MpPackage *pkg);
/* Command: route, user, password key, command, session id, body. */
ZOV_API int mp_build_package_send_cmd_chs(uint8_t *buf, int buf_size, uint16_t need_return, uint8_t module_d,
                                          uint8_t module_s, const char *dev_id, const char *dev_sup_id,
                                          const char *client_sup_id, const char *client_id, const char *username,
                                          const char *password, uint32_t session_id, const void *body, int body_len,
                                          MpPackage *pkg);
/* Broadcast (code 19): int type, data. The _ex form takes the code. */
ZOV_API int mp_build_package_broadcast_data(uint8_t *buf, int buf_size, uint8_t module_s, int32_t type,
                                            const void *data, int len, MpPackage *pkg);
ZOV_API int mp_build_package_broadcast_data_ex(uint8_t *buf, int buf_size, uint8_t module_s, int32_t type,
                                               const void *data, int len, uint8_t code, MpPackage *pkg);

/* Client talk (code 21): user attribute with the other client's id (shorter
 * than 60 bytes), data attribute with the talk record. The platform carries it
 * to that client with the first attribute naming the receiver. */
ZOV_API int mp_build_package_client_talk(uint8_t *buf, int buf_size, const char *remote_client_id, const void *record,
                                         int size, MpPackage *pkg);

/* ---- reading ----------------------------------------------------------- */

/* Looks for the first complete package in bytes[0..count). Returns how many
 * bytes lie before it (garbage and invalid packages are passed over); when
 * one is complete pkg->head points at it, else pkg->head is NULL and the
 * caller keeps the bytes from the returned offset on. */
ZOV_API int mp_parase_package(uint8_t *bytes, int count, MpPackage *pkg);

ZOV_API int mp_get_code(const MpPackage *pkg);
ZOV_API int mp_get_sub_code(const MpPackage *pkg);
ZOV_API void mp_set_code(MpPackage *pkg, uint8_t code);
ZOV_API int mp_get_module_s(const MpPackage *pkg);
ZOV_API int mp_get_module_d(const MpPackage *pkg);
/* Total length from the head. */
ZOV_API int mp_get_length(const MpPackage *pkg);

ZOV_API int mp_attr_type(const uint8_t *attr);
ZOV_API int mp_attr_len(const uint8_t *attr);
ZOV_API uint8_t *mp_attr_data(uint8_t *attr);
ZOV_API int mp_attr_data_len(const uint8_t *attr);
/* The attribute's u32 at data offset 0 (session id, int); 0 when too short. */
ZOV_API int mp_attr_get_u32(const uint8_t *attr, uint32_t *value);
/* A fragment attribute's fields; 0 when attr is not a well-formed fragment. */
ZOV_API int mp_attr_get_fragment(uint8_t *attr, uint16_t *pack_num, uint16_t *cur_pack, uint32_t *total_len,
                                 uint32_t *begin, uint8_t **data, int *n);
/* The text field `index` (0..3) of a route attribute, or the user field. */
ZOV_API int mp_attr_get_text(const uint8_t *attr, int index, char *out, int out_size);

/* ---- passwords --------------------------------------------------------- */

/* 1 when attr is a well-formed password (key or proof) attribute: type
 * MP_TYPE_PASSWORD with exactly MP_PASSWORD_KEY_LEN data bytes. */
ZOV_API int mp_check_attr_password(const uint8_t *attr);

/* key = SHA-256(password); all zero for NULL or "". */
ZOV_API void mp_password_key(const char *password, uint8_t key[MP_PASSWORD_KEY_LEN]);
/* proof = SHA-256(nonce || key); all zero when the key is all zero. */
ZOV_API void mp_password_proof(const uint8_t nonce[MS_NONCE_LEN], const uint8_t key[MP_PASSWORD_KEY_LEN],
                               uint8_t proof[MP_PASSWORD_KEY_LEN]);

/* ---- links ------------------------------------------------------------- */

typedef struct mslink mslink_t;
typedef void (*ms_event_func)(mslink_t *link, int event, MpPackage *pkg);

/* The calling thread's last error code, 0 when none. */
ZOV_API int ms_get_last_error(void);

/* 1..4096; only before ms_startup. */
ZOV_API int ms_set_max_link_num(int n);
ZOV_API int ms_startup(void);
ZOV_API int ms_is_startup(void);
/* Refuses new requests and drops every link still up: its socket is closed
 * and its owner gets MS_EVENT_DISCONNECT on the calling thread (so the
 * caller must hold no lock those events take); the owner still calls
 * ms_stop_res, which stays valid. The library may be started again. */
ZOV_API void ms_cleanup(void);
/* The local id; refused (0) while started or when NULL or 60 bytes or more.
 * Before it is set the host name stands in. */
ZOV_API int ms_set_local_devid(const char *id);
/* Copies the local id into id (MP_MAX_DEVID_LEN bytes); 0 when empty. */
ZOV_API int ms_get_local_devid(char *id);
/* Route "<id>@<ip>" with the port for requests by id; replaces an id that is
 * present. 1, or 0 for a malformed route. */
ZOV_API int ms_add_static_link(const char *route, uint16_t port);
/* The event function of one module (0..255); NULL unbinds. */
ZOV_API int ms_bind_client_event(int module, ms_event_func func);

/* Opens a link and sends the request package once it stands. NULL when the
 * library is not started, the request is malformed, the link limit is
 * reached (MS_ERROR_MORE_NUM) or the id has no route. flags must be 0. */
ZOV_API mslink_t *ms_request_res_by_addr(const char *ip, uint16_t port, const MpPackage *req, int flags);
ZOV_API mslink_t *ms_request_res_by_id_ex(const char *dev_sup_id, const MpPackage *req, int flags);
/* Queues a package for sending; 1 queued. 0 with MS_ERROR_TRY_AGAIN when the
 * queue is full, MS_ERROR_SEND when the link is not connected (yet) or down. */
ZOV_API int ms_send_package(mslink_t *link, const MpPackage *pkg);
/* Sends count packages back to back, all or none: 1 when the link took
 * them all; 0 with MS_ERROR_TRY_AGAIN when its queue has no room for all of
 * them (none is taken), or as ms_send_package. Packages that lie back to
 * back in one buffer leave in one write. */
ZOV_API int ms_send_packages(mslink_t *link, const MpPackage *pkgs, int count);
/* One stretch of a package sent from elsewhere: bytes [offset, offset + len)
 * of the package are taken from data instead of its buffer (len 0: none). */
typedef struct MsGather {
  int offset;
  int len;
  const void *data;
} MsGather;
/* As ms_send_packages, with stretch i of package i taken from the caller's
 * memory (a text too large to copy into each package, say). On a quiet link
 * the pieces leave in one gathered write; only what the socket does not take
 * at once is copied, into the send queue. 0 with MS_ERROR_SEND when a stretch
 * lies outside its package. */
ZOV_API int ms_send_packages_gather(mslink_t *link, const MpPackage *pkgs, const MsGather *stretches, int count);
/* Drops the link as failed: its disconnect event follows. */
ZOV_API void ms_timeout(mslink_t *link);
/* Stops the link and releases it; the caller forgets the pointer. Packages
 * already handed in still go out first, waiting up to a second for a peer
 * that reads slowly; no event of the link reaches its owner meanwhile. */
ZOV_API void ms_stop_res(mslink_t *link);

ZOV_API void mslink_set_udata(mslink_t *link, void *udata);
ZOV_API void *mslink_get_udata(mslink_t *link);
/* Packages the send queue holds (1..65536); 1 on success. */
ZOV_API int mslink_set_send_buf_num(mslink_t *link, int n);
/* Bytes sent and received on the link. */
ZOV_API int64_t mslink_get_io_bytes(mslink_t *link);
ZOV_API os_tcp_client_t *mslink_get_client(mslink_t *link);

#ifdef __cplusplus
}
#endif

#endif
