/*
 * comm_func - plain helpers shared by the client library and the plugins:
 * date-time records, texts and seconds since 1970; GUID and system name
 * texts; Base64 in the standard and the URL-safe alphabet; device-id and
 * file-name texts; time-range lists read from JSON; CRC-32.
 *
 * No helper keeps state. A failure is logged with the condition that failed
 * and reported by the result. Every output buffer comes with its size and
 * nothing is written past it. Times are local times; conversions to seconds
 * leave daylight saving to the C library (tm_isdst -1).
 */
#ifndef COMM_FUNC_H
#define COMM_FUNC_H

#include <stddef.h>
#include <stdint.h>

#include "vod_time.h"
#include "zovos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Smallest buffer for a time text ("YYYY-MM-DD HH:MM:SS" and its zero). */
#define MIN_STR_TIME_LEN 20

/* One element of a time-range list: the list holds pointers to these,
 * allocated by parse_time_dev_map and freed (free) by the list's owner. */
typedef struct time_dev_map {
  vod_time start_time;
  vod_time end_time;
  intptr_t data;  /* the caller's value */
  int32_t status; /* -1 */
} time_dev_map;

/* ---- time -------------------------------------------------------------- */

/* Seconds since 1970 of a local time; -1 for a missing record. */
ZOV_API int64_t dvr_time_to_time_t(const dvr_time *t);
/* Local time of `t` into *out; 1, or 0 for a missing record. */
ZOV_API int time_t_to_dvr_time(int64_t t, dvr_time *out);
/* "YYYY-MM-DD HH:MM:SS" of `t` into strtime (len >= MIN_STR_TIME_LEN); 1/0. */
ZOV_API int time_t_to_string(int32_t t, char *strtime, int len);
/* "YYYYMMDDHHMMSS" of `t`; same rules as time_t_to_string. */
ZOV_API int time_t_to_compact_string(int32_t t, char *strtime, int len);
/* Seconds of a "YYYY-MM-DD HH:MM:SS" text; -1 when missing or not in form. */
ZOV_API int64_t string_to_time_t(const char *time);
/* Seconds of a "YYYYMMDDHHMMSS" text; -1 when missing or not in form. */
ZOV_API int64_t compact_string_to_time_t(const char *time);
/* Reads the fields of a "YYYY-MM-DD HH:MM:SS" text by position; 1, or 0 for
 * a missing argument or a text shorter than 19 characters. */
ZOV_API int string_to_vod_time(const char *szTime, vod_time *t);
/* "YYYY-MM-DD HH:MM:SS" into szTime; *len in: buffer size (>= 20), out: the
 * text's length. 1/0. */
ZOV_API int vod_time_to_string(const vod_time *t, char *szTime, int *len);
/* -1, 0 or 1 comparing year, month, day, hour, minute, second; -2 when
 * either is missing. */
ZOV_API int vod_time_compare(const vod_time *time1, const vod_time *time2);
/* Reads the child elements year, month, day, hour, minute and second (each
 * 0..65535) of an XML element; all six must be there. 1/0. */
struct _xmlNode;
ZOV_API int xml_to_vod_time(struct _xmlNode *xml, vod_time *time);

/* ---- texts and identifiers -------------------------------------------- */

/* A new random GUID as 32 hexadecimal digits (the third group in lower
 * case), with a terminating zero when len leaves room; len >= 32. 1/0. */
ZOV_API int create_guid_string(char *guid, int len);
/* The operating system's name in the form the Windows builds reported;
 * systems without such a version give "未知操作系统". 1/0. */
ZOV_API int get_system_type(char *system_type, int len);
/* "<dev_id>--<filename>" into id_filename; 0 when an argument is missing or
 * the text does not fit. */
ZOV_API int make_id_filename(const char *dev_id, const char *filename, char *id_filename, int len);
/* Splits at the first "--": the part before into dev_id, after into
 * real_filename. Without "--" the outputs are untouched and the result is
 * 1. 0 when an argument is missing or a part does not fit its buffer. */
ZOV_API int split_id_filename(const char *filename, char *dev_id, int dev_id_len, char *real_filename,
                              int real_filename_len);
/* Logs a zero value; always 0. */
ZOV_API int check_cmd(intptr_t cmd);
/* 1 when text[0..len) is well-formed UTF-8: no overlong form, no surrogate
 * (U+D800..U+DFFF), nothing above U+10FFFF, no sequence cut short; else 0.
 * A zero byte counts as a character. */
ZOV_API int text_is_utf8(const char *text, size_t len);

/* ---- Base64 ------------------------------------------------------------ */
/*
 * Encoders return the output, or NULL when an argument is missing, the
 * input is empty (texts) or the text and its zero do not fit `size`.
 * Decoders read groups of four characters (a character outside the alphabet
 * counts as 0xFF), stop after a group padded with '='; a shorter last group
 * counts as padded. They return the number of bytes, or the failure value
 * named below when an argument is missing or the bytes do not fit.
 */
ZOV_API char *base64_encode_string(const char *srcdata, char *base64, int size);
ZOV_API char *base64url_encode_string(const char *srcdata, char *base64, int size);
ZOV_API char *base64_encode_data(const void *bindata, int len, char *base64, int size);
/* URL-safe, padded; len below 0x3FFFFFFF, size at least len * 4 / 3 + 12. */
ZOV_API char *base64url_encode(const void *src, int len, char *dst_buf, int size);
/* Failure: -1. */
ZOV_API int base64_decode_string(const char *base64, char *outdata, int size);
ZOV_API int base64url_decode_string(const char *base64, char *outdata, int size);
/* Failure: 0. */
ZOV_API int base64_decode_data(const char *base64, void *bindata, int size);

/* ---- time-range lists -------------------------------------------------- */

/* Reads {"param": [["start", "end"], ...]} (times as "YYYY-MM-DD HH:MM:SS")
 * and appends one time_dev_map per whole pair, with `data` and -1, to a list
 * of pointers. 0 when the text does not parse or holds no array, or an
 * argument is missing (data 0 counts as missing). */
ZOV_API int parse_time_dev_map(const char *json, adt_dlist_t *ls_pair_time, intptr_t data);
/* Orders the list by start time; equal starts keep their order. 1/0. */
ZOV_API int sort_time_dev_map(adt_dlist_t *lst);

/* ---- CRC ---------------------------------------------------------------- */

/* CRC-32 of IEEE 802.3 (as in zlib); 0 for no bytes. */
ZOV_API uint32_t comm_crc32(const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
