/*
 * client_realimage - picture streams (kind 17): a device's picture sets -
 * face sets, video-analysis (VCA) sets and traffic (ITS) sets - received on
 * a media link of their own, reassembled, parsed into records the stream
 * owns and handed to the caller's callback.
 *
 * client_sdk_real_image returns the handle at once (-1 for bad arguments);
 * messages go to the library-wide message function: 26 requesting, 27
 * answered, 28 refused (16 bytes, the first int32 the reason), 29 link lost,
 * 69 first data. A stream without data for 10 s is requested again.
 *
 * The callback gets (handle, 2, record, sizeof record, user) for a parsed
 * set - the record's first int tells its kind (1 face, 2 VCA, 3 ITS) - and
 * (handle, 4, NULL, 0, user) for the device's type-4 notice. It runs on a
 * media thread; the record and all it points to are valid only during the
 * call. Sets that break their own lengths or the records' limits (32 faces,
 * 32 VCA pictures, 8 snapshots, 1 plate, 3 ITS faces) are dropped whole.
 */
#ifndef ZOV_CLIENT_REALIMAGE_H
#define ZOV_CLIENT_REALIMAGE_H

#include <stdint.h>

#include "clientsdk.h"

#define REALIMAGE_MAX_FACES 32
#define REALIMAGE_MAX_VCA 32
#define REALIMAGE_MAX_SNAPS 8
#define REALIMAGE_MAX_ITS_FACES 3
#define REALIMAGE_SNAP_INFO_LEN 1268

#ifdef __cplusplus
extern "C" {
#endif

/* The request record, copied whole (836 bytes). */
typedef struct realimage_info {
  char dev_id[60];
  char username[60];
  char password[60];
  char client_sup_id[60];
  char dev_sup_id[60];
  char ip[16];
  uint16_t port;
  uint16_t ch; /* the request's channel word, as it stands */
  uint8_t reserved[516];
} realimage_info;

typedef struct realimage_pic {
  uint16_t info[6]; /* the element's picture info, as sent */
  uint32_t size;
  uint8_t *data;
} realimage_pic;

typedef struct realimage_face {
  char *face_info; /* NUL-terminated */
  uint32_t size;
  uint8_t *data;
} realimage_face;

typedef struct face_real_image {
  int32_t type; /* 1 */
  realimage_pic *full_data;
  int32_t pic_num;
  realimage_face *face_data[REALIMAGE_MAX_FACES];
} face_real_image;

typedef struct vca_real_image {
  int32_t type;   /* 2 */
  char *vca_info; /* NUL-terminated, NULL when the set has none */
  int32_t pic_num;
  realimage_pic *vca_data[REALIMAGE_MAX_VCA];
} vca_real_image;

typedef struct its_real_image {
  int32_t type;       /* 3 */
  uint8_t *snap_info; /* the 1268-byte snapshot record */
  int32_t snap_num;
  realimage_pic *snap_data[REALIMAGE_MAX_SNAPS];
  int32_t plat_num;
  realimage_pic *plat_data;
  int32_t face_num;
  realimage_pic *face_data[REALIMAGE_MAX_ITS_FACES];
} its_real_image;

typedef int (*real_image_callback)(handle_qk fd, int type, void *data, int len, void *user);

CLIENT_API handle_qk client_sdk_real_image(const realimage_info *info, real_image_callback callback, void *user);
CLIENT_API int client_sdk_stop_real_image(handle_qk imagefd);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(realimage_info) == 836, "the request record is copied whole");
#endif

#endif
