/* The one description of the client_player_* exports that call a member of a
 * player library's function table. The exports, their declarations and the
 * library's tests are all made from these rows, so a slot's number, failure
 * value, argument order and empty-slot test are stated once.
 *
 * Per-player rows: CLIENT_PLAYER_SLOTS(X), each
 *   X(slot, export, member, result type, failure value,
 *     test, value when the member is empty, text logged then,
 *     process player, text logged for a refused handle, hook,
 *     (export parameters), (member arguments))
 * test: CP_REQ calls the member as every library must fill it; CP_TST returns
 * the empty value when the member is NULL. process player: CP_PV(v) answers v
 * without touching the process; CP_PC(code) sends that command to it. hook:
 * CP_NONE or the name of a step the export adds (see client_player_exports.cpp).
 *
 * Library-level rows: CLIENT_PLAYER_LIB_SLOTS(X), each
 *   X(slot, export, result type, failure value, test, log a missing
 *     get_player_function, exported, (export parameters), (member arguments))
 */
#ifndef ZOV_CLIENT_PLAYER_SLOTS_H
#define ZOV_CLIENT_PLAYER_SLOTS_H

/* Value for the test column of both tables. A CP_REQ row makes no provision for an empty member:
   the call goes straight through the pointer, so a library that leaves it NULL crashes the caller.
   That is why every CP_REQ row in CLIENT_PLAYER_SLOTS just repeats its failure value as the empty
   value and has NULL for the log text, for example -1, -1 and NULL for get_speed. When a member
   may be absent in some library, its row needs CP_TST and a deliberate choice of those two
   columns. */
#define CP_REQ 0
/* The test reads a member through player->func, which is a function table only for an in-process
   player. clientplayer_process_create stores its proc_info record in the same field, so the
   process player column has to be settled before a member is tested or called. The empty value may
   differ from the failure value: attach_file fails with -1 but gives -2 for an empty member, and
   its CP_PV(-2) gives process players that same answer. A NULL log text, as in get_mark, means the
   empty member goes unreported. */
#define CP_TST 1
/* Text for the refused handle column, in the form cp_player_ref takes as its second argument. It
   is only a string that looks like a condition: nothing evaluates it, and changing it alters the
   log but not which handles are refused. A row that should stay silent puts NULL here instead, as
   get_played_time does, because cp_player_ref logs only a text that is not NULL. */
#define CP_BAD "playerfd == (handle_qk)-1"
/* Differs from CP_BAD only in the spelling playfd. Slots 62, 63 and 64 log it, although their
   export parameter is called playerfd like the others. The spelling is part of the log output, so
   folding this into CP_BAD would change what those three exports print. */
#define CP_BADV "playfd == (handle_qk)-1"
/* The same message without the cast, logged by the four ve_ rows, slots 65 to 68. Like the other
   texts it describes the refusal and plays no part in it. */
#define CP_BADVE "playfd == -1"
/* Logged by the two segment recording rows, slots 80 and 81. The text mentions handle 0 beside -1,
   but a row has no column for an extra handle condition, so these two rows ask for no check that
   the other rows lack. */
#define CP_BADSEG "playfd == (handle_qk)-1 || playfd == (handle_qk)0"
/* Shared by slots 20, 71 and 72, that is input_data, input_data_ex and reset_playwnd. The export
   name inside the text is fixed, so this message in a log can come from any of the three. */
#define CP_BADIN "client_player_input_data->playerfd == -1"
/* Builds the log text for an empty member at compile time: # turns the argument into a string and
   the neighbouring literals are joined. CP_NUL(get_video_size) becomes
   "player->func->client_player_get_video_size == NULL". The argument is taken as written and is
   not checked against any real member, so a misspelt name still compiles. Where export and member
   names differ, the member's is the useful one: slot 65 exports ve_merge_video and passes
   ve_combine. A row may also give a literal of its own, as slot 82 does. */
#define CP_NUL(m) "player->func->client_player_" #m " == NULL"

/* clang-format off */
#define CLIENT_PLAYER_SLOTS(X) \
  X(2, rigister_draw_func, rigister_draw_func, int, 0, CP_REQ, 0, NULL, CP_PV(1), CP_BAD, CP_NONE, \
    (handle_qk playerfd, void *draw_func, intptr_t draw_usr), (player, draw_func, draw_usr)) \
  X(3, get_speed, get_speed, int, -1, CP_REQ, -1, NULL, CP_PV(player->speed), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(5, open_file, open_file, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, const char *file_path), (player, file_path)) \
  X(6, close, close, int, 0, CP_REQ, 0, NULL, CP_PV(1), CP_BAD, CP_NONE, (handle_qk playerfd), (player)) \
  X(7, play, play, int, 0, CP_REQ, 0, NULL, CP_PC(0), CP_BAD, CP_PLAY, \
    (handle_qk playerfd, intptr_t hwnd), (player, hwnd)) \
  X(8, stop, stop, int, 0, CP_REQ, 0, NULL, CP_PC(1), CP_BAD, CP_NONE, (handle_qk playerfd), (player)) \
  X(9, pause, pause, int, 0, CP_REQ, 0, NULL, CP_PC(27), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int pause), (player, pause)) \
  X(10, fast, fast, int, 0, CP_REQ, 0, NULL, CP_PC(2), CP_BAD, CP_NONE, (handle_qk playerfd), (player)) \
  X(11, max_fast_no_lost_frame, max_fast_no_lost_frame, int, 0, CP_REQ, 0, NULL, CP_PC(36), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(12, normal, normal, int, 0, CP_REQ, 0, NULL, CP_PC(4), CP_BAD, CP_NONE, (handle_qk playerfd), (player)) \
  X(13, slow, slow, int, 0, CP_REQ, 0, NULL, CP_PC(3), CP_BAD, CP_NONE, (handle_qk playerfd), (player)) \
  X(14, set_play_pos, set_play_pos, int, 0, CP_REQ, 0, NULL, CP_PC(5), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int pos), (player, pos)) \
  X(15, get_play_pos, get_play_pos, int, -1, CP_REQ, -1, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(16, set_volume, set_volume, int, 0, CP_REQ, 0, NULL, CP_PC(6), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int volume), (player, volume)) \
  X(17, play_sound, play_sound, int, 0, CP_REQ, 0, NULL, CP_PC(7), CP_BAD, CP_NONE, (handle_qk playerfd), (player)) \
  X(18, stop_sound, stop_sound, int, 0, CP_REQ, 0, NULL, CP_PC(8), CP_BAD, CP_NONE, (handle_qk playerfd), (player)) \
  X(19, open_stream, open_stream, int, 0, CP_REQ, 0, NULL, CP_PC(9), CP_BAD, CP_NONE, \
    (handle_qk playerfd, const void *file_head, int file_head_size, int mode, int stream_type), \
    (player, file_head, file_head_size, mode, stream_type)) \
  X(20, input_data, input_data, int, 0, CP_REQ, 0, NULL, CP_PC(10), CP_BADIN, CP_NONE, \
    (handle_qk playerfd, const void *data, int len), (player, data, len)) \
  X(21, close_stream, close_stream, int, 0, CP_REQ, 0, NULL, CP_PC(11), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(22, get_file_time, get_file_time, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(23, get_played_time, get_played_time, int, 0, CP_REQ, 0, NULL, CP_PV(0), NULL, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(24, get_played_osd, get_played_osd, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, void *osd), (player, osd)) \
  X(25, get_played_frames, get_played_frames, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(26, one_by_one_f, one_by_one_f, int, 0, CP_REQ, 0, NULL, CP_PC(12), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(27, one_by_one_b, one_by_one_b, int, 0, CP_REQ, 0, NULL, CP_PC(13), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(28, get_file_total_frames, get_file_total_frames, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(29, get_current_frame_rate, get_current_frame_rate, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(30, set_played_time, set_played_time, int, 0, CP_REQ, 0, NULL, CP_PC(14), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int time), (player, time)) \
  X(31, set_played_frame, set_played_frame, int, 0, CP_REQ, 0, NULL, CP_PC(15), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int frame), (player, frame)) \
  X(32, set_stream_open_mode, set_stream_open_mode, int, 0, CP_REQ, 0, NULL, CP_PC(16), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int mode), (player, mode)) \
  X(34, set_display_buf, set_display_buf, int, 0, CP_REQ, 0, NULL, CP_PC(17), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int buf_num), (player, buf_num)) \
  X(35, throw_b_frame, throw_b_frame, int, 0, CP_REQ, 0, NULL, CP_PC(18), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int throw_b_frame), (player, throw_b_frame)) \
  X(36, set_color, set_color, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int a, int b, int c, int d), (player, a, b, c, d)) \
  X(37, get_color, get_color, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int *a, int *b, int *c, int *d), (player, a, b, c, d)) \
  X(38, support_change_color, support_change_color, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(39, cap_bmp, cap_bmp, int, 0, CP_REQ, 0, NULL, CP_PC(19), CP_BAD, CP_NONE, \
    (handle_qk playerfd, const char *filename), (player, filename)) \
  X(40, cap_jpeg, cap_jpeg, int, 0, CP_REQ, 0, NULL, CP_PC(20), CP_BAD, CP_NONE, \
    (handle_qk playerfd, const char *filename), (player, filename)) \
  X(41, get_video_size, get_video_size, int, 0, CP_TST, 0, CP_NUL(get_video_size), CP_PC(33), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int *width, int *height), (player, width, height)) \
  X(42, reset_buffer, reset_buffer, int, 0, CP_REQ, 0, NULL, CP_PC(21), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(46, set_yuv_callback, set_yuv_callback, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, client_player_yuv_func func, intptr_t usr), (player, func, usr)) \
  X(47, set_display_device, set_display_device, int, 0, CP_REQ, 0, NULL, CP_PC(22), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int device), (player, device)) \
  X(48, draw_polygon_on_local_video, draw_polygon_on_local_video, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, \
    CP_NONE, (handle_qk playerfd, intptr_t a, intptr_t b, intptr_t c), (player, a, b, c)) \
  X(49, set_mess_callback, set_mess_callback, int, 0, CP_REQ, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, client_player_mess_func mess_func, intptr_t mess_usr), (player, mess_func, mess_usr)) \
  X(50, set_video_decrypt_key, set_video_decrypt_key, int, 0, CP_TST, 0, NULL, CP_PC(23), CP_BAD, CP_NONE, \
    (handle_qk playerfd, const void *key, int len), (player, key, len)) \
  X(51, get_video_decrypt_key, get_video_decrypt_key, int, 0, CP_TST, 0, NULL, CP_PC(28), CP_BAD, CP_NONE, \
    (handle_qk playerfd, char *out, int size), (player, out, size)) \
  X(52, rigister_draw_func_ex, rigister_draw_func_ex, int, 0, CP_TST, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, void *func, intptr_t usr, intptr_t cmd, int len), (player, func, usr, cmd, len)) \
  X(53, add_ezoom, add_ezoom, int, 0, CP_TST, 0, NULL, CP_PC(30), CP_BAD, CP_NONE, \
    (handle_qk playerfd, intptr_t hwnd, const client_player_rect *rect, intptr_t a, int *index), \
    (player, hwnd, rect, a, index)) \
  X(54, set_ezoom, set_ezoom, int, 0, CP_TST, 0, NULL, CP_PC(31), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int index, client_player_rect rect), (player, index, rect)) \
  X(55, remove_ezoom, remove_ezoom, int, 0, CP_TST, 0, NULL, CP_PC(32), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int index), (player, index)) \
  X(56, set_yuv_callback_ex, set_yuv_callback_ex, int, 0, CP_TST, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, client_player_yuv_func func, intptr_t usr), (player, func, usr)) \
  X(57, set_yuv_callback_ex2, set_yuv_callback_ex2, int, 0, CP_TST, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, client_player_yuv_func func, intptr_t usr), (player, func, usr)) \
  X(58, get_begin_end_frame, get_begin_end_frame, int, 0, CP_TST, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, intptr_t a, intptr_t b), (player, a, b)) \
  X(59, get_mark, get_mark, int, -1, CP_TST, -1, NULL, CP_PV(-1), CP_BAD, CP_NONE, \
    (handle_qk playerfd, intptr_t a, intptr_t b), (player, a, b)) \
  X(60, seek_mark, seek_mark, int, 0, CP_TST, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, intptr_t a), (player, a)) \
  X(61, set_play_mode_rule, set_play_mode_rule, int, 0, CP_REQ, 0, NULL, CP_PC(24), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int play_mode_rule), (player, play_mode_rule)) \
  X(62, set_vod_player_over, set_vod_player_over, int, -1, CP_TST, -1, NULL, CP_PV(-1), CP_BADV, CP_NONE, \
    (handle_qk playerfd, intptr_t a), (player, a)) \
  X(63, set_src_rect, set_src_rect, int, -1, CP_TST, -1, NULL, CP_PC(34), CP_BADV, CP_RECT, \
    (handle_qk playerfd, const double *rect), (player, rect)) \
  X(64, set_frame_buf_size, set_frame_buf_size, int, -1, CP_TST, -1, NULL, CP_PC(35), CP_BADV, CP_NONE, \
    (handle_qk playerfd, intptr_t a, intptr_t b), (player, a, b)) \
  X(65, ve_merge_video, ve_combine, int, -1, CP_TST, -1, CP_NUL(ve_combine), CP_PV(-1), CP_BADVE, CP_NONE, \
    (handle_qk playerfd, intptr_t a, intptr_t b, intptr_t c), (player, c, a, 0, 0, b, 0, 0)) \
  X(66, ve_segment_to_file, ve_segment_to_file, int, -1, CP_TST, -1, CP_NUL(ve_segment_to_file), CP_PV(-1), \
    CP_BADVE, CP_NONE, (handle_qk playerfd, intptr_t a, intptr_t b, intptr_t c, intptr_t d), (player, a, b, c, d)) \
  X(67, ve_get_state, ve_get_state, int, -1, CP_TST, -1, CP_NUL(ve_get_state), CP_PV(-1), CP_BADVE, CP_NONE, \
    (handle_qk playerfd, intptr_t a, intptr_t b), (player, a, b)) \
  X(68, ve_stop, ve_stop, int, -1, CP_TST, -1, CP_NUL(ve_stop), CP_PV(-1), CP_BADVE, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(69, get_played_time_ex, get_played_time_ex, int, -1, CP_TST, -1, NULL, CP_PV(-1), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(70, fast_backward, fast_backward, int, 0, CP_TST, 0, CP_NUL(fast_backward), CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(71, input_data_ex, input_data_ex, int, 0, CP_TST, 0, CP_NUL(input_data_ex), CP_PV(0), CP_BADIN, CP_NONE, \
    (handle_qk playerfd, intptr_t a, intptr_t b, intptr_t c), (player, a, b, c)) \
  X(72, reset_playwnd, reset_playwnd, int, 0, CP_TST, 0, CP_NUL(reset_playwnd), CP_PV(0), CP_BADIN, CP_NONE, \
    (handle_qk playerfd, intptr_t hwnd), (player, hwnd)) \
  X(74, get_playerfd, get_playerfd, intptr_t, -1, CP_TST, -1, NULL, CP_PV(-1), CP_BAD, CP_NONE, \
    (handle_qk playerfd), (player)) \
  X(75, attach_file, attach_file, int, -1, CP_TST, -2, CP_NUL(attach_file), CP_PV(-2), \
    "client_player_attach_file->playerfd == -1", CP_NONE, (handle_qk playerfd, intptr_t a), (player, a)) \
  X(76, get_play_cur_real_timestamp, get_play_cur_real_timestamp, int, -1, CP_TST, -1, \
    CP_NUL(get_play_cur_real_timestamp), CP_PV(0), "playerfd == -1", CP_NONE, (handle_qk playerfd), (player)) \
  X(77, set_play_pos_by_real_timestamp, set_play_pos_by_real_timestamp, int, 0, CP_TST, 0, \
    CP_NUL(set_play_pos_by_real_timestamp), CP_PC(37), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int timestamp), (player, timestamp)) \
  X(79, set_play_direction, set_play_direction, int, 0, CP_TST, 0, CP_NUL(set_play_direction), CP_PV(0), \
    "client_player_set_play_direction->playerfd == -1", CP_DIRECTION, \
    (handle_qk playerfd, int direction), (player, direction)) \
  X(80, playback_start_segment_to_file, playback_start_segment_to_file, int, -1, CP_TST, -1, \
    CP_NUL(playback_start_segment_to_file), CP_PV(-1), CP_BADSEG, CP_NONE, \
    (handle_qk playerfd, const char *savefile, int rectype), (player, savefile, rectype)) \
  X(81, playback_stop_segment_to_file, playback_stop_segment_to_file, int, -1, CP_TST, -1, \
    CP_NUL(playback_stop_segment_to_file), CP_PV(-1), CP_BADSEG, CP_NONE, (handle_qk playerfd), (player)) \
  X(82, get_cur_frame_target_data, get_cur_frame_target_data, int, 0, CP_TST, 0, \
    "client_player_get_cur_frame_target_data  not support ", CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, intptr_t a, intptr_t b), (player, a, b)) \
  X(83, play_control, play_control, int, 0, CP_TST, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int code, void *data, int size, void *out), (player, code, data, size, out)) \
  X(84, reg_yuv_callback_ex, reg_yuv_callback_ex, int, 0, CP_TST, 0, NULL, CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, client_player_yuv_func func, intptr_t usr), (player, func, usr)) \
  X(86, syngroup_add, sysgroup_add, int, 0, CP_TST, 0, CP_NUL(sysgroup_add), CP_PV(0), "playerfd == -1", \
    CP_NONE, (int group_index, handle_qk playerfd), (group_index, player)) \
  X(87, syngroup_delete, syngroup_delete, int, 0, CP_TST, 0, CP_NUL(set_play_direction), CP_PV(0), CP_BAD, \
    CP_GROUP, (int group_index, handle_qk playerfd), (group_index, player)) \
  X(88, set_yuv_callback_ex3, set_yuv_callback_ex3, int, 0, CP_TST, 0, CP_NUL(set_yuv_callback_ex3), CP_PV(0), \
    CP_BAD, CP_NONE, (handle_qk playerfd, client_player_yuv_func func, intptr_t usr), (player, func, usr)) \
  X(89, set_yuv_callback_v3, set_yuv_callback_v3, int, 0, CP_TST, 0, CP_NUL(set_yuv_callback_v3), CP_PV(0), \
    CP_BAD, CP_NONE, (handle_qk playerfd, client_player_yuv_func func, intptr_t usr), (player, func, usr)) \
  X(90, set_opt, set_opt, int, 0, CP_TST, 0, CP_NUL(set_opt), CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int opt, int value), (player, opt, value)) \
  X(91, set_display_face, set_display_face, int, 0, CP_TST, 0, CP_NUL(set_display_face), CP_PV(0), CP_BAD, \
    CP_NONE, (handle_qk playerfd, intptr_t a, intptr_t b), (player, a, b)) \
  X(93, set_play_speed, set_play_speed, int, 0, CP_TST, 0, CP_NUL(set_play_speed), CP_PV(0), CP_BAD, CP_NONE, \
    (handle_qk playerfd, int speed), (player, speed))

/* These rows have no player handle: type comes first in each export and is left out of the member
   arguments, since it selects the library and is not passed on. With no player there is no process
   column either. Slots 43, 44, 45, 73, 85 and 92 are gaps in CLIENT_PLAYER_SLOTS, and a number
   must stay unique across both tables. Argument order can change: pc_encode_pcm takes a before pcm
   but passes pcm first. The inner parentheses keep each list one macro argument. Avoid a //
   comment between rows, because the trailing backslash would pull the following rows into it. */
#define CLIENT_PLAYER_LIB_SLOTS(X) \
  X(43, pc_audio_start, int, 0, CP_REQ, 1, 1, \
    (int type, void *audio_param, client_player_pcm_func callback, intptr_t user), (audio_param, callback, user)) \
  X(44, pc_audio_stop, int, 0, CP_REQ, 1, 1, (int type), ()) \
  X(45, pc_audio_push_data, int, 0, CP_REQ, 0, 1, (int type, const void *data, int len), (data, len)) \
  X(73, pc_encode_pcm, int, 0, CP_TST, 0, 1, \
    (int type, intptr_t a, const void *pcm, intptr_t b, intptr_t c, intptr_t d, intptr_t e), (pcm, a, b, c, d, e)) \
  X(85, set_lib_volume, int, 0, CP_REQ, 0, 0, (int type, int volume), (volume)) \
  X(92, set_decoder_type, int, 0, CP_TST, 1, 1, (int type, intptr_t a, intptr_t b), (a, b))
/* clang-format on */

#endif
