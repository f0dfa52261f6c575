/*
 * cfgtv - the TV-wall configuration document: fetched whole from the
 * platform's TV service (module 134), edited in memory, stored back whole.
 *
 * Results: add, delete and link operations give 1 done, 0 refused; get-all
 * operations fill the caller's array from slot 0 and give the number of
 * elements, or -1 (a list longer than max is refused before any copy).
 * A refused operation leaves the document as it was and writes an error line
 * naming the condition; no cfgtv_* operation sets the thread's error code.
 *
 * A document has no lock: one handle must not be used on two threads at once.
 * Handles are checked against the live documents; NULL, unknown and released
 * handles are refused alike. Texts of the records are zero-terminated; a text
 * read from the document that does not fit its record field refuses the
 * element. Numbers of the document equal to -10 count as missing.
 */
#ifndef ZOV_CFGTV_H
#define ZOV_CFGTV_H

#include <stdint.h>

#include "client_mess.h"

#if defined(__GNUC__)
#define CFGTV_API __attribute__((visibility("default")))
#else
#define CFGTV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

#define MAX_REGION_OSD_LEN 64
/* The size of each buffer cfgtv_get_all_switch_templates writes into. */
#define CFGTV_TEMPLATE_ID_LEN 64

/* One document. jso_file owns everything; the other fields point into it and
 * are replaced when cfgtv_move_decoder commits a move. */
typedef struct cfg_tv {
  struct json_object *jso_file;
  struct json_object *jso_tv;
  struct json_object *jso_camera_to_decoder_in;
  struct json_object *jso_camera_to_matrix_in;
  struct json_object *jso_decoder_out_to_matrix_in;
  struct json_object *jso_decoders;
  struct json_object *jso_matrix_out_to_camera;
  struct json_object *jso_matrix_out_to_decoder_in;
  struct json_object *jso_matrixs;
  struct json_object *jso_tv_outs;
  struct json_object *jso_dec_file;
  struct json_object *jso_dec_decoders;
} cfg_tv;

typedef struct tv_matrix {
  char id[60];
  char ip[16];
  uint16_t port;
  uint16_t local_port;
} tv_matrix;

/* Also a decoder unit. */
typedef struct tv_decoder {
  char id[60];
  char ip[16];
  uint16_t port;
  uint16_t type;
} tv_decoder;

typedef struct tv_decoder_out {
  char decoder_id[60];
  int32_t out_num;
} tv_decoder_out;

typedef struct tv_matrix_out {
  char matrix_id[60];
  int32_t out_num;
} tv_matrix_out;

/* Geometry in memory order left, top, height, width. */
typedef struct tv_decoder_out_region {
  char decoder_id[60];
  int32_t out_num;
  int32_t region_num;
  double left;
  double top;
  double height;
  double width;
  char osd[MAX_REGION_OSD_LEN];
  double osd_x;
  double osd_y;
} tv_decoder_out_region;

typedef struct tv_screen_unit {
  char decoder_id[60];
  int32_t out_num;
  char decoder_unit_id[60];
  char unit_id[60];
  int32_t decoder_unit_out;
  int32_t num;
  double left;
  double top;
  double height;
  double width;
} tv_screen_unit;

/* "HH:MM:SS"-sized texts, at most 8 characters. */
typedef struct tv_switch_time {
  char start[9];
  char end[9];
} tv_switch_time;

typedef struct tv_switch_camera {
  char host_id[60];
  char sup_id[60];
  int32_t ch;
  int32_t data_type;
  int32_t time;
} tv_switch_camera;

typedef struct tv_camera_to_decoder_in {
  char host_id[60];
  char sup_id[60];
  int32_t ch;
  char decoder_id[60];
  int32_t in_num;
} tv_camera_to_decoder_in;

typedef struct tv_camera_to_matrix_in {
  char host_id[60];
  char sup_id[60];
  int32_t ch;
  char matrix_id[60];
  int32_t in_num;
} tv_camera_to_matrix_in;

typedef struct tv_matrix_out_to_decoder_in {
  char matrix_id[60];
  int32_t out_num;
  char decoder_id[60];
  int32_t in_num;
} tv_matrix_out_to_decoder_in;

typedef struct tv_decoder_out_to_matrix_in {
  char decoder_id[60];
  int32_t out_num;
  char matrix_id[60];
  int32_t in_num;
} tv_decoder_out_to_matrix_in;

typedef struct tv_matrix_out_to_camera {
  char matrix_id[60];
  int32_t out_num;
  char host_id[60];
  char sup_id[60];
  int32_t ch;
} tv_matrix_out_to_camera;

enum { CFGTV_LINK_NONE = 0, CFGTV_LINK_DECODER_REGION = 1, CFGTV_LINK_MATRIX_OUT = 2 };

/* What a TV output shows: id is the decoder's (kind 1) or the matrix's
 * (kind 2); region_num is written for kind 1 only. */
typedef struct cfgtv_tv_out_link_out {
  int32_t tv_ch;
  int32_t link_type;
  char id[60];
  int32_t out_num;
  int32_t region_num;
} cfgtv_tv_out_link_out;

/* ---- documents ---------------------------------------------------------- */

/* An empty document; never NULL (a failed allocation ends the process). */
CFGTV_API cfg_tv *cfgtv_create(void);
/* Releases the document and the handle: 1, or 0 for an unknown handle. */
CFGTV_API int cfgtv_destory(cfg_tv *tv);
/* The TV service's current document, or NULL (the error code is the
 * transfer's when that failed). */
CFGTV_API cfg_tv *client_sdk_cfg_tv_get_config(handle_qk loginfd);
/* Stores the document as it stands: 1 when the service answered "ret" 0;
 * else 0 with the transfer's code or the reply's "ret" (-1 when missing). */
CFGTV_API int client_sdk_cfg_tv_set_config(handle_qk loginfd, cfg_tv *tv);

/* ---- matrices and decoders ---------------------------------------------- */

CFGTV_API int cfgtv_add_matrix(cfg_tv *tv, const tv_matrix *matrix);
CFGTV_API int cfgtv_del_matrix(cfg_tv *tv, const char *matrix_id);
CFGTV_API int cfgtv_get_all_matrixs(cfg_tv *tv, tv_matrix *matrixs, int max);
/* Adds the connection and a new, empty layout; refused when either part
 * already has the id. */
CFGTV_API int cfgtv_add_decoder(cfg_tv *tv, const tv_decoder *decoder);
/* Removes the connection and the layout; TV outputs showing it stay. */
CFGTV_API int cfgtv_del_decoder(cfg_tv *tv, const char *decoder_id);
CFGTV_API int cfgtv_get_all_decoders(cfg_tv *tv, tv_decoder *decoders, int max);

/* ---- decoder layouts ------------------------------------------------------ */

/* Decoder id first. outs (may be NULL) is a JSON array whose elements' "num"
 * become the unit's outputs, each with an empty "region". */
CFGTV_API int cfgtv_add_decoder_unit(const char *decoder_id, cfg_tv *tv, const tv_decoder *unit,
                                     struct json_object *outs);
CFGTV_API int cfgtv_add_decoder_out(cfg_tv *tv, const tv_decoder_out *decoder_out);
CFGTV_API int cfgtv_del_decoder_out(cfg_tv *tv, const tv_decoder_out *decoder_out);
CFGTV_API int cfgtv_get_all_decoder_outs(cfg_tv *tv, const char *decoder_id, int outs[], int max);
CFGTV_API int cfgtv_add_decoder_out_region(cfg_tv *tv, const tv_decoder_out_region *region);
CFGTV_API int cfgtv_add_screen_unit(cfg_tv *tv, const tv_screen_unit *screen_unit);
/* Uses decoder_id, out_num and region_num. */
CFGTV_API int cfgtv_del_decoder_out_region(cfg_tv *tv, const tv_decoder_out_region *region);
CFGTV_API int cfgtv_get_all_decoder_out_regions(cfg_tv *tv, const char *decoder_id, int out_num,
                                                tv_decoder_out_region *regions, int max);

/* ---- TV outputs and links ------------------------------------------------ */

CFGTV_API int cfgtv_add_tv_out(cfg_tv *tv, int ch);
CFGTV_API int cfgtv_del_tv_out(cfg_tv *tv, int ch);
CFGTV_API int cfgtv_get_all_tv_outs(cfg_tv *tv, int chs[], int max);
CFGTV_API int cfgtv_tv_out_get_link_out(cfg_tv *tv, int ch, cfgtv_tv_out_link_out *link);
/* Shows the matrix output on TV output ch (NULL: unlinks). The matrix output
 * leaves any other TV output and its routing entries; refused without change
 * when the matrix is absent or a routing entry cannot be read. */
CFGTV_API int cfgtv_tv_out_link_matrix_out(cfg_tv *tv, int ch, const tv_matrix_out *matrix_out);
/* Shows region region_num of the decoder output on TV output ch (NULL:
 * unlinks), with the same rules. */
CFGTV_API int cfgtv_tv_out_link_decoder_region(cfg_tv *tv, int ch, const tv_decoder_out *decoder_out, int region_num);
/* The first TV output showing that region: 1, or 0 when none. */
CFGTV_API int cfgtv_get_link_tv_out(cfg_tv *tv, const char *decoder_id, int out_num, int region_num,
                                    cfgtv_tv_out_link_out *link);

/* ---- switch schedules ----------------------------------------------------- */

CFGTV_API int cfgtv_add_switch_template(cfg_tv *tv, int ch, const char *template_id);
CFGTV_API int cfgtv_del_switch_template(cfg_tv *tv, int ch, const char *template_id);
/* Each of template_ids[0..max-1] holds CFGTV_TEMPLATE_ID_LEN bytes; an id that
 * does not fit gives -1 before any copy. A TV output without schedules gains
 * an empty list and gives 0. */
CFGTV_API int cfgtv_get_all_switch_templates(cfg_tv *tv, int ch, char *template_ids[], int max);
CFGTV_API int cfgtv_add_switch_time(cfg_tv *tv, int ch, const char *template_id, const tv_switch_time *tm);
CFGTV_API int cfgtv_del_switch_time(cfg_tv *tv, int ch, const char *template_id, const tv_switch_time *tm);
CFGTV_API int cfgtv_get_all_switch_times(cfg_tv *tv, int ch, const char *template_id, tv_switch_time *tms, int max);
CFGTV_API int cfgtv_add_switch_time_camera(cfg_tv *tv, int ch, const char *template_id, const tv_switch_time *tm,
                                           const tv_switch_camera *camera);
CFGTV_API int cfgtv_del_switch_time_camera(cfg_tv *tv, int ch, const char *template_id, const tv_switch_time *tm,
                                           int idx);
CFGTV_API int cfgtv_get_all_switch_time_cameras(cfg_tv *tv, int ch, const char *template_id, const tv_switch_time *tm,
                                                tv_switch_camera *cameras, int max);

/* ---- routing entries (no check that what they name exists) --------------- */

CFGTV_API int cfgtv_add_camera_to_decoder_in(cfg_tv *tv, const tv_camera_to_decoder_in *e);
CFGTV_API int cfgtv_del_camera_to_decoder_in(cfg_tv *tv, const tv_camera_to_decoder_in *e);
CFGTV_API int cfgtv_get_all_camera_to_decoder_ins(cfg_tv *tv, tv_camera_to_decoder_in *es, int max);
CFGTV_API int cfgtv_add_camera_to_matrix_in(cfg_tv *tv, const tv_camera_to_matrix_in *e);
CFGTV_API int cfgtv_del_camera_to_matrix_in(cfg_tv *tv, const tv_camera_to_matrix_in *e);
CFGTV_API int cfgtv_get_all_camera_to_matrix_ins(cfg_tv *tv, tv_camera_to_matrix_in *es, int max);
CFGTV_API int cfgtv_add_decoder_out_to_matrix_in(cfg_tv *tv, const tv_decoder_out_to_matrix_in *e);
CFGTV_API int cfgtv_del_decoder_out_to_matrix_in(cfg_tv *tv, const tv_decoder_out_to_matrix_in *e);
CFGTV_API int cfgtv_get_all_decoder_out_to_matrix_ins(cfg_tv *tv, tv_decoder_out_to_matrix_in *es, int max);
CFGTV_API int cfgtv_add_matrix_out_to_camera(cfg_tv *tv, const tv_matrix_out_to_camera *e);
CFGTV_API int cfgtv_del_matrix_out_to_camera(cfg_tv *tv, const tv_matrix_out_to_camera *e);
CFGTV_API int cfgtv_get_all_matrix_out_to_cameras(cfg_tv *tv, tv_matrix_out_to_camera *es, int max);
CFGTV_API int cfgtv_add_matrix_out_to_decoder_in(cfg_tv *tv, const tv_matrix_out_to_decoder_in *e);
CFGTV_API int cfgtv_del_matrix_out_to_decoder_in(cfg_tv *tv, const tv_matrix_out_to_decoder_in *e);
CFGTV_API int cfgtv_get_all_matrix_out_to_decoder_ins(cfg_tv *tv, tv_matrix_out_to_decoder_in *es, int max);

/* ---- composites ------------------------------------------------------------ */

/* Removes the decoder and every TV output showing one of its regions. *size
 * is tv_ch's capacity on entry and the number of TV outputs examined (their
 * ch in document order, removed ones included) on return; a document with
 * more TV outputs than the capacity is refused unchanged, *size telling the
 * number needed. */
CFGTV_API int cfgtv_del_decoder_ex(cfg_tv *tv, const char *decoder_id, int tv_ch[], int *size);
/* Moves decoders with their layouts, the TV outputs showing them and those
 * outputs' schedules from src to dst. All or nothing: a refusal leaves both
 * documents as they were. At most 1,024 TV outputs per decoder and template
 * ids below CFGTV_TEMPLATE_ID_LEN characters. */
CFGTV_API int cfgtv_move_decoder(cfg_tv *src, cfg_tv *dst, const char *const dev_ids[], int size);

#ifdef __cplusplus
}
#endif

#endif
