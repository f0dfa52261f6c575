/*
 * The date-time record of recordings, searches and commands: six 16-bit
 * fields, local time. A record of its own so that the client library's
 * public headers can name it without the helpers that work on it
 * (comm_func.h).
 */
#ifndef ZOV_VOD_TIME_H
#define ZOV_VOD_TIME_H

#include <stdint.h>

typedef struct vod_time {
  uint16_t year;
  uint16_t month; /* 1..12 */
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
} vod_time;
typedef vod_time dvr_time;

#endif
