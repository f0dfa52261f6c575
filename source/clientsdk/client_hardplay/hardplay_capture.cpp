// Services on top of a playback: the caller's data callbacks, saving the
// stream to a file, pictures, OSD and segments from the player, and the
// entry points of slice and record-analysis sessions.
#include <string.h>

#include "hardplay_internal.h"
#include "zovos.h"

namespace {

constexpr int QK_ERROR_OPEN_FILE = QK_ERROR_FILE;
// The code a picture call leaves when the playback exists but its playerfd is still -1. An unknown
// handle does not get this code from player_for, which returns before that test.
constexpr int QK_ERROR_NO_PLAYER = 0x0100001C;

// Closes the save file (save_mu held). The close writes what the stream
// still buffers: a file that failed there is told too, one that failed
// before is not told again. The next file starts with a clean record.
void close_save(NetHardplay *p) {
  // fclose gives up the stream even when it fails, so the pointer is cleared whatever the result.
  // The failure is reported before save_failed is reset, because resetting it first would lose the
  // record that this file had already failed.
  if (p->save_fp != nullptr && fclose(p->save_fp) != 0) hardplay_save_failed(p, "fclose(save_fp)");
  p->save_fp = nullptr;
  p->save_failed = false;
  p->save_path[0] = '\0';
}

// Shared by both exported setters: data picks the slot, and function and user value change
// together under the main lock. A head that has already arrived is then handed to the new
// function. The result is 0 for an unknown handle and 1 otherwise, whether or not a head was
// delivered.
int set_callback(handle_qk fd, client_hplay_data_func func, intptr_t usr, bool data) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  // The lookup leaves a reference on the object. The guard gives it back on every way out, where
  // the shorter calls below use client_obj_release by hand.
  client_obj_ref ref(p);
  os_main_lock();
  if (data) {
    p->data_usr = usr;
    p->data_func = func;
  } else {
    p->hdata_usr = usr;
    p->hdata_func = func;
  }
  os_main_unlock();
  // A caller who registers after the head has arrived would otherwise miss it, so the stored copy
  // is replayed. A length of 0 means no head is stored yet, and a null function, which clears the
  // slot, gets no call.
  int len = p->head_len;
  if (func != nullptr && len > 0) {
    // The main lock is already released, so a slow callback does not hold up its other users. The
    // scope can refuse the call, and then the head is simply not delivered.
    client_callback_scope cb(p);
    if (cb) func(p->handle, RECV_DATA_TYPE_HEAD, p->media_head, len, usr);
  }
  return 1;
}

// The player of a handle for a picture or segment call; 0 with the code.
handle_qk player_for(handle_qk fd, const char *filename, int no_player_code) {
  // The name is tested before the handle, so a null name gives the parameter error even when the
  // handle is bad too.
  if (filename == nullptr) {
    OS_LOG_E("filename == NULL");
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return -1;
  // The player handle is copied and the reference dropped at once. From here the caller works with
  // the plain handle and must not touch the playback object.
  handle_qk player = p->playerfd;
  client_obj_release(p);
  if (player == -1 && no_player_code != 0) client_set_error(no_player_code);
  return player;
}

// The settings a slice or analysis session takes once it is made, under the
// main lock; a player the accept already made gets the picture writer now.
void make_slice_session(handle_qk fd, const char *folder, int iftimes, client_slice_func func, intptr_t usr,
                        bool listed) {
  // The session is known here by its handle alone, so it is looked up again. If it has gone in the
  // meantime, the settings are dropped without an error and the caller still gets the handle.
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return;
  client_obj_ref ref(p);
  os_main_lock();
  // The main lock comes first and settings_mu second, the same order as in keep_setting. Taking
  // them the other way round in one place could deadlock. A unique_lock is used so that it can be
  // let go before the main lock is.
  std::unique_lock<std::mutex> settings(p->settings_mu);
  // The length was checked in slices, which refuses a folder of MEDIA_FILENAME_LEN - 5 characters
  // or more. The bounded print still keeps the write inside the field.
  snprintf(p->slice_folder, sizeof p->slice_folder, "%s", folder);
  // A listed session starts counting from zero. The other kind leaves both counters as they stand
  // and is not entered in the list below.
  if (listed) {
    p->slice_count = 0;
    p->slice_unchanged = 0;
  }
  p->iftimes = iftimes;
  p->slice_usr = usr;
  p->slice_func = func;
  p->slice_mode = 1;
  p->open_mode = 1;
  p->play_mode_rule = 3;
  // The player is read while both locks are held, after the slice settings are in place. The
  // writer gets fd and not p, so no pointer to the object stays with the player. A refused
  // callback is logged and the session goes on.
  handle_qk player = p->playerfd;
  if (player != -1 && !client_player_set_yuv_callback(player, hardplay_slice_picture, fd))
    OS_LOG_E("!client_player_set_yuv_callback");
  settings.unlock();
  os_main_unlock();
  // Listing comes last, with both locks released, so the session enters the list with its folder,
  // interval and function already set.
  if (listed) hardplay_slice_list(p);
}

// Common body of the two slice entry points: check the arguments, put the interval into info, open
// the playback, then give the session its slice settings. A refused argument or a failed open
// gives -1, and no settings are made.
handle_qk slices(const char *dev_id, const char *username, const char *password, const char *client_sup_id,
                 const char *dev_sup_id, file_info *info, int iftimes, uint8_t module, const char *ip, uint16_t port,
                 const char *folder, client_slice_func func, intptr_t usr, client_hplay_data_func data_func,
                 intptr_t data_usr, bool listed) {
  // The first test that fails names the reason. The order matters: folder[0] and strlen may be
  // reached only once folder is known not to be null. The longest folder accepted has
  // MEDIA_FILENAME_LEN - 6 characters.
  const char *why = iftimes <= 0                               ? "iftimes <= 0"
                    : folder == nullptr                        ? "path == NULL"
                    : folder[0] == '\0'                        ? "path is empty"
                    : strlen(folder) >= MEDIA_FILENAME_LEN - 5 ? "strlen(path) >= MAX_PATH"
                    : info == nullptr                          ? "file_info == NULL"
                                                               : nullptr;
  if (why != nullptr) {
    OS_LOG_E("%s", why);
    client_set_error(QK_ERROR_PARAM);
    return -1;
  }
  // The interval travels in startcluster and overwrites what the caller had there, so it must be
  // set before the open that takes info. As a positive int it is at most 0x7FFFFFFF and so cannot
  // equal 0xFFFFFFFF or 0xFFFEFFFF, which the analysis calls put in the same field.
  info->startcluster = uint32_t(iftimes);
  // The last argument is 1 when a slice function is given and 0 otherwise. The function itself is
  // stored after the open has returned, by which time a player may already exist;
  // make_slice_session handles that case.
  handle_qk fd = client_sdk_playback4_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, 0, module,
                                                 ip, port, data_func, data_usr, func != nullptr ? 1 : 0);
  if (fd != -1) make_slice_session(fd, folder, iftimes, func, usr, listed);
  return fd;
}

// Tells make_analysis_session which field takes the caller's function and to which type the void
// pointer is cast back: analyze_func for result, data_func for data, analyze_ex_func for typed.
enum class analysis_kind { result, data, typed };

// Stores the caller's function once the open has given a handle. The function comes as a void
// pointer, so kind must match the type it had before the cast; a wrong pair would be called
// through the wrong signature.
void make_analysis_session(handle_qk fd, analysis_kind kind, void *func, intptr_t usr, bool list) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return;
  client_obj_ref ref(p);
  os_main_lock();
  switch (kind) {
    case analysis_kind::result:
      p->analyze_usr = usr;
      p->analyze_func = reinterpret_cast<hplay_analyze_func>(func);
      break;
    // This kind answers through the data callback, so the result pair is cleared and analyze_over
    // is left alone.
    case analysis_kind::data:
      p->data_usr = usr;
      p->data_func = reinterpret_cast<client_hplay_data_func>(func);
      p->analyze_func = nullptr;
      p->analyze_usr = 0;
      break;
    case analysis_kind::typed:
      p->analyze_usr = usr;
      p->analyze_ex_func = reinterpret_cast<hplay_analyze_ex_func>(func);
      break;
  }
  if (kind != analysis_kind::data) p->analyze_over = 0;
  {
    // analyze_mu is taken inside the main lock, so code that needs both must keep that order. When
    // list is false the flag keeps its value; it is not cleared.
    std::lock_guard<std::mutex> g(p->analyze_mu);
    if (list) p->analyze_list = true;
  }
  // Set after the callback and still under the main lock, so a holder of that lock who sees the
  // flag also finds the function in place.
  p->is_rec_analyze = 1;
  os_main_unlock();
}

// Checks what the rule-array calls have in common and returns the count to use, or -1. Refusals
// are logged but set no error code, unlike those in slices. A count of 3 stays 3, and 0 or less
// gives -1.
int rule_count(const void *func, const analyze_rule *rules, int count) {
  if (func == nullptr) {
    OS_LOG_E("func == NULL");
    return -1;
  }
  if (rules == nullptr) {
    OS_LOG_E("rules == NULL");
    return -1;
  }
  if (count <= 0) {
    OS_LOG_E("count == 0");
    return -1;
  }
  // Too many rules are no reason to refuse: the count is cut to the maximum, and the rules past it
  // are not used.
  if (count > MAX_REC_ANALYZE_RULE_NUM) {
    OS_LOG_E("count > MAX_REC_ANALYZE_RULE_NUM force to 8");
    count = MAX_REC_ANALYZE_RULE_NUM;
  }
  return count;
}

// Common body of the two by-time calls that take a rule array. It checks, marks info, opens the
// playback and then stores the function according to kind. The count passed on is the one
// rule_count returned, not the caller's.
handle_qk analyze_by_time(const char *dev_id, const char *username, const char *password, const char *client_sup_id,
                          const char *dev_sup_id, file_info *info, uint8_t module, const char *ip, uint16_t port,
                          const analyze_rule *rules, int count, void *func, intptr_t usr, analysis_kind kind) {
  count = rule_count(func, rules, count);
  if (count < 0) return -1;
  if (info == nullptr) {
    OS_LOG_E("file_info == NULL");
    return -1;
  }
  // Written into the caller's own file_info before the open that takes it, so the old value is
  // lost. The calls with typed rules write 0xFFFEFFFF here instead.
  info->startcluster = 0xFFFFFFFFu;
  // The open gets no data callback, even for the data kind: make_analysis_session stores it once
  // there is a handle.
  handle_qk fd = client_sdk_playback5_by_time_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, 0, module,
                                                 ip, port, nullptr, 0, rules, count, usr);
  if (fd != -1) make_analysis_session(fd, kind, func, usr, true);
  return fd;
}

}  // namespace

extern "C" {

// Fills the hdata slot, while the _ex form below fills the data slot. They are separate fields, so
// setting one does not displace the other.
CLIENT_API int client_sdk_set_hplaydata_callback(handle_qk fd, client_hplay_data_func func, intptr_t usr) {
  return set_callback(fd, func, usr, false);
}

CLIENT_API int client_sdk_set_hplaydata_callback_ex(handle_qk fd, client_hplay_data_func func, intptr_t usr) {
  return set_callback(fd, func, usr, true);
}

// Starts saving, or moves a running save to a new file. The result says whether the file could be
// opened. A failed write of the head still returns 1 and is told through hardplay_save_failed.
CLIENT_API int client_sdk_playback_save_file(handle_qk fd, const char *filename) {
  if (filename == nullptr) {
    OS_LOG_E("filename == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // An overlong name is refused, not cut, since a cut one would name another file. The longest
  // accepted has MEDIA_FILENAME_LEN - 1 characters.
  if (strlen(filename) >= MEDIA_FILENAME_LEN) {
    OS_LOG_E("strlen(filename) >= MAX_PATH");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  client_obj_ref ref(p);
  os_main_lock();
  int ok = 1;
  {
    // Held from the close of the old file to the head of the new one, so whoever writes under
    // save_mu never meets a half-made change.
    std::lock_guard<std::mutex> g(p->save_mu);
    // The old file must be closed before the new one is opened. If the same name is given again,
    // "wb" empties the file, and data still buffered in the old stream would land in it
    // afterwards. If the open then fails, no save is running any more.
    close_save(p);
    p->save_fp = os_own_file_fopen(filename, "wb");
    if (p->save_fp == nullptr) {
      OS_LOG_E("fopen(%s) failed", filename);
      client_set_error(QK_ERROR_OPEN_FILE);
      ok = 0;
    } else {
      snprintf(p->save_path, sizeof p->save_path, "%s", filename);
      // The head goes in first so that the file begins with it. With none stored yet the file
      // stays empty for now. The flush brings a write error to light here and not at some later
      // write or at the close.
      int len = p->head_len;
      if (len > 0 && fwrite(p->media_head, 1, size_t(len), p->save_fp) != size_t(len))
        hardplay_save_failed(p, "fwrite(head)");
      else if (fflush(p->save_fp) != 0)
        hardplay_save_failed(p, "fflush(head)");
    }
  }
  os_main_unlock();
  return ok;
}

CLIENT_API int client_sdk_stop_playback_save(handle_qk fd) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  client_obj_ref ref(p);
  os_main_lock();
  {
    // With no file open close_save just resets the record, so a stop without a save also returns
    // 1.
    std::lock_guard<std::mutex> g(p->save_mu);
    close_save(p);
  }
  os_main_unlock();
  return 1;
}

CLIENT_API int client_sdk_get_playback_osd(handle_qk fd, void *osd) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  handle_qk player = p->playerfd;
  client_obj_release(p);
  return client_player_get_played_osd(player, osd) ? 1 : 0;
}

// When there is no player, player_for has already set the error. The && then keeps the player
// layer from being asked at all.
CLIENT_API int client_sdk_playback_capture_bmp(handle_qk fd, const char *filename) {
  handle_qk player = player_for(fd, filename, QK_ERROR_NO_PLAYER);
  return player != -1 && client_player_cap_bmp(player, filename) ? 1 : 0;
}

CLIENT_API int client_sdk_playback_capture_jpeg(handle_qk fd, const char *filename) {
  handle_qk player = player_for(fd, filename, QK_ERROR_NO_PLAYER);
  return player != -1 && client_player_cap_jpeg(player, filename) ? 1 : 0;
}

// Success is 1 and failure is -1, not 0, so a caller must test for a positive value. The matching
// stop call below answers 1 or 0.
CLIENT_API int client_sdk_playback_start_segment_to_file(handle_qk fd, const char *filename, int rectype) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return -1;
  handle_qk player = p->playerfd;
  client_obj_release(p);
  // The player layer answers -1 for no player or no such member: only a
  // positive result is a segment begun.
  return client_player_playback_start_segment_to_file(player, filename, rectype) > 0 ? 1 : -1;
}

CLIENT_API int client_sdk_playback_stop_segment_to_file(handle_qk fd) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  handle_qk player = p->playerfd;
  client_obj_release(p);
  return client_player_playback_stop_segment_to_file(player) > 0 ? 1 : 0;
}

// The listed form: no data callback, counters reset, session entered in the slice list.
CLIENT_API handle_qk client_sdk_slices_by_time(const char *dev_id, const char *username, const char *password,
                                               const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                               int iftimes, uint8_t module, const char *client_sup_ip, uint16_t port,
                                               const char *folder, client_slice_func func, intptr_t usr) {
  return slices(dev_id, username, password, client_sup_id, dev_sup_id, info, iftimes, module, client_sup_ip, port,
                folder, func, usr, nullptr, 0, true);
}

// Takes a data callback beside the slice function. Its session is not listed and its counters are
// not reset.
CLIENT_API handle_qk client_sdk_slices_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                  const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                  int iftimes, uint8_t module, const char *client_sup_ip, uint16_t port,
                                                  const char *folder, client_slice_func func, intptr_t usr,
                                                  client_hplay_data_func data_func, intptr_t data_usr) {
  return slices(dev_id, username, password, client_sup_id, dev_sup_id, info, iftimes, module, client_sup_ip, port,
                folder, func, usr, data_func, data_usr, false);
}

// The session leaves the slice list before its playback is stopped. The reference is given back
// first because client_sdk_stop_playback looks the handle up again and takes its own.
CLIENT_API int client_sdk_slices_stop(handle_qk fd) {
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  hardplay_slice_unlist(p);
  client_obj_release(p);
  return client_sdk_stop_playback(fd);
}

CLIENT_API handle_qk client_sdk_rec_analyze_by_time(const char *dev_id, const char *username, const char *password,
                                                    const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                    uint8_t module, const char *client_sup_ip, uint16_t port,
                                                    const analyze_rule *rules, int count, client_rec_analyze_func func,
                                                    intptr_t usr) {
  return analyze_by_time(dev_id, username, password, client_sup_id, dev_sup_id, info, module, client_sup_ip, port,
                         rules, count, reinterpret_cast<void *>(func), usr, analysis_kind::result);
}

CLIENT_API handle_qk client_sdk_rec_analyze_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                       const char *client_sup_id, const char *dev_sup_id,
                                                       file_info *info, uint8_t module, const char *client_sup_ip,
                                                       uint16_t port, const analyze_rule *rules, int count,
                                                       client_hplay_data_func data_func, intptr_t usr) {
  // rule_count would refuse a null function too, but this test logs the parameter's own name.
  if (data_func == nullptr) {
    OS_LOG_E("data_func == NULL");
    return -1;
  }
  return analyze_by_time(dev_id, username, password, client_sup_id, dev_sup_id, info, module, client_sup_ip, port,
                         rules, count, reinterpret_cast<void *>(data_func), usr, analysis_kind::data);
}

// Runs the same checks as analyze_by_time but opens by file. The open gets 0 as its last argument,
// so usr reaches the session through make_analysis_session alone.
CLIENT_API handle_qk client_sdk_rec_analyze_by_file(const char *dev_id, const char *username, const char *password,
                                                    const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                    uint8_t module, const char *client_sup_ip, uint16_t port,
                                                    const analyze_rule *rules, int count, client_rec_analyze_func func,
                                                    intptr_t usr) {
  count = rule_count(reinterpret_cast<void *>(func), rules, count);
  if (count < 0) return -1;
  if (info == nullptr) {
    OS_LOG_E("file_info == NULL");
    return -1;
  }
  info->startcluster = 0xFFFFFFFFu;
  handle_qk fd = client_sdk_playback3_by_file_ex(dev_id, username, password, client_sup_id, dev_sup_id, info, 0, module,
                                                 client_sup_ip, port, rules, count, 0);
  if (fd != -1) make_analysis_session(fd, analysis_kind::result, reinterpret_cast<void *>(func), usr, true);
  return fd;
}

// The rules come as one block described by rules_type and rules_len, so rule_count and its upper
// limit play no part. A null info is refused by the same test as an empty block. The refusals set
// no error code.
CLIENT_API handle_qk client_sdk_rec_analyze_by_time_new(const char *dev_id, const char *username, const char *password,
                                                        const char *client_sup_id, const char *dev_sup_id,
                                                        file_info *info, uint8_t module, const char *client_sup_ip,
                                                        uint16_t port, client_rec_analyze_func_ex func, intptr_t usr,
                                                        uint16_t rules_type, const void *rules_info, int rules_len) {
  if (func == nullptr) {
    OS_LOG_E("func == NULL");
    return -1;
  }
  if (rules_info == nullptr || rules_len <= 0 || info == nullptr) {
    OS_LOG_E("rules_info == NULL || rules_size <= 0");
    return -1;
  }
  info->startcluster = 0xFFFEFFFFu;
  handle_qk fd = client_sdk_playback_analyze_by_time(dev_id, username, password, client_sup_id, dev_sup_id, info, 0,
                                                     module, client_sup_ip, port, 0, rules_type, rules_info, rules_len);
  if (fd != -1) make_analysis_session(fd, analysis_kind::typed, reinterpret_cast<void *>(func), usr, true);
  return fd;
}

// Takes the same arguments as the by-time call above but opens by file and passes false for list,
// so analyze_list keeps its value.
CLIENT_API handle_qk client_sdk_rec_analyze_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                       const char *client_sup_id, const char *dev_sup_id,
                                                       file_info *info, uint8_t module, const char *client_sup_ip,
                                                       uint16_t port, client_rec_analyze_func_ex func, intptr_t usr,
                                                       uint16_t rules_type, const void *rules_info, int rules_len) {
  if (func == nullptr) {
    OS_LOG_E("func == NULL");
    return -1;
  }
  if (rules_info == nullptr || rules_len <= 0 || info == nullptr) {
    OS_LOG_E("rules_info == NULL || rules_size <= 0");
    return -1;
  }
  info->startcluster = 0xFFFEFFFFu;
  handle_qk fd =
      client_sdk_playback_analyze_by_file(dev_id, username, password, client_sup_id, dev_sup_id, info, 0, module,
                                          client_sup_ip, port, 0, 0, nullptr, 0, rules_type, rules_info, rules_len);
  if (fd != -1) make_analysis_session(fd, analysis_kind::typed, reinterpret_cast<void *>(func), usr, false);
  return fd;
}

// There is no list to leave here, unlike client_sdk_slices_stop, so the ordinary stop is enough.
CLIENT_API int client_sdk_rec_analyze_stop(handle_qk fd) {
  return client_sdk_stop_playback(fd);
}

}  // extern "C"
